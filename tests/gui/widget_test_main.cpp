#include <gtest/gtest.h>

#include <QApplication>

#include "gui/widget_test_support.h"

// Widget tests (the GUI helpers, the editor's widgets) run on real widgets
// without a display.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(kvr::test::box_answer_listener());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
