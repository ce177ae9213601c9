/*
 * Tests the window helpers first as plain geometry, then on live widgets. The table fixes the
 * arithmetic of fit_rect, and fit_window is then held to the same function on the actual screen.
 * The cursor test works on application-wide state and so checks it before and after, while the
 * dialog test sends a real key press through Qt's default-button handling.
 */
#include "gui/window_helpers.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>

namespace kvr::gui {
namespace {

TEST(FitRect, SizesAndCentresWithinTheAvailableArea)
{
    struct Case {
        const char* name;
        QRect area;
        QSize wanted;
        QRect expected;
    };
    // Laptop: the width leaves (1366 - 1200) / 2 = 83, while 760 is cut to 728 - 60 = 668 with 30
    // above. Second screen: 1920 + (1920 - 1180) / 2 = 2290 and 40 + (1040 - 720) / 2 = 200. When
    // the minimum exceeds the area, the origin stays at the corner instead of going negative.
    const Case cases[] = {
        {"laptop", {0, 0, 1366, 728}, {1200, 760}, {83, 30, 1200, 668}},
        {"tiny screen keeps the minimum", {0, 0, 600, 400}, {1200, 760}, {0, 0, 640, 480}},
        {"second screen offset", {1920, 40, 1920, 1040}, {1180, 720}, {2290, 200, 1180, 720}},
        {"odd free space rounds down", {0, 0, 1001, 801}, {700, 500}, {150, 150, 700, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_rect(c.area, c.wanted.width(), c.wanted.height()), c.expected);
    }
}

TEST(WindowHelpers, FitWindowPlacesTheWindowOnTheScreen)
{
    QWidget w;
    fit_window(&w, 1200, 760);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(QRect(w.pos(), w.size()), fit_rect(area, 1200, 760));
}

TEST(WindowHelpers, BusyCursorIsRestoredAlsoWhenTheOperationFails)
{
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    const int got = busy_cursor([] {
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        return 7;
    });
    EXPECT_EQ(got, 7);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // The lambda returns void, so this also covers operations without a result.
    EXPECT_THROW(busy_cursor([]() -> void { throw std::runtime_error("read failed"); }),
                 std::runtime_error);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// Enter in a dialog whose first button is Cancel.
TEST(WindowHelpers, EnterPressesOnlyTheNamedButton)
{
    for (bool name_ok : {true, false}) {
        SCOPED_TRACE(name_ok ? "OK named" : "no default");
        QDialog dialog;
        auto* layout = new QHBoxLayout(&dialog);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"));
        auto* ok = new QPushButton(QStringLiteral("OK"));
        layout->addWidget(cancel);
        layout->addWidget(ok);
        QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        auto* edit = new QLineEdit;
        layout->addWidget(edit);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        // Push buttons in a dialog are auto-default, so Enter would otherwise press Cancel, the
        // first one. Passing null has to switch that off.
        _dlg_defaults(&dialog, name_ok ? ok : nullptr);
        edit->setFocus();

        // The line edit leaves Return unhandled, so the key travels on to the dialog, which looks
        // for a default button.
        QTest::keyClick(edit, Qt::Key_Return);
        if (name_ok) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_FALSE(dialog.isVisible());
        } else {
            EXPECT_TRUE(dialog.isVisible());  // neither Cancel nor OK was pressed
        }
    }
}

}  // namespace
}  // namespace kvr::gui
