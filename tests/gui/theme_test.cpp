/*
 * Renders themed widgets and line icons off screen and reads single pixels back, so a style rule
 * that Qt silently drops shows up as a wrong colour. The theme tests build a sheet from a palette,
 * set it on a widget or the application, and compare painted pixels with that palette. The
 * application sheet is process-wide state, which is why the fixture clears it after each of its
 * tests. The icon tests need no fixture, since they touch only the icon they create.
 */
#include "gui/theme.h"
#include "gui/icons.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPushButton>

namespace kvr::gui {
namespace {

// Colour of a pixel of a widget as the style sheet paints it.
QColor painted(QWidget& w, QPoint at)
{
    w.ensurePolished();
    return w.grab().toImage().pixelColor(at);
}

class ThemeTest : public ::testing::Test {
protected:
    void TearDown() override { qApp->setStyleSheet(QString()); }
};

TEST_F(ThemeTest, ThemeNamePicksThePaletteThatWidgetsArePaintedWith)
{
    struct Case {
        const char* name;
        const Palette* palette;
    };
    const Case cases[] = {
        {"Light", &LIGHT}, {"Dark", &DARK}, {"light", &DARK}, {"Solarized", &DARK}, {"", &DARK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Palette& palette = palette_for(QString::fromLatin1(c.name));
        // Compares addresses, not contents: palette_for must hand out the shared LIGHT or DARK
        // object, and an equal copy would fail.
        EXPECT_EQ(&palette, c.palette);

        // A broken rule would leave the widget in Qt's own colours.
        QDialog dialog;
        dialog.setStyleSheet(build_style(palette));
        dialog.resize(200, 120);
        auto* button = new QPushButton(QStringLiteral("Go"), &dialog);
        button->setGeometry(50, 40, 100, 40);
        // The button starts at (50, 40), so (5, 5) shows bare dialog. The second point is in the
        // button's own coordinates: 3 pixels from its left edge at half of its 40-pixel height,
        // clear of the centred text.
        EXPECT_EQ(painted(dialog, {5, 5}), QColor(c.palette->bg));
        EXPECT_EQ(painted(*button, {3, 20}), QColor(c.palette->btn_bg));
    }
}

TEST_F(ThemeTest, StyleSheetParsesWithoutWarnings)
{
    // Static because the handler must convert to a plain function pointer and so cannot capture a
    // local. It outlives the test run, hence the clear.
    static QStringList warnings;
    warnings.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& msg) { warnings << msg; });
    for (const Palette* p : {&DARK, &LIGHT}) {
        QWidget w;
        w.setStyleSheet(build_style(*p));
        w.ensurePolished();
        w.grab();
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(ThemeTest, ApplyStyleRestylesOpenWindowsThatCarryTheirOwnSheet)
{
    QDialog themed;
    themed.setStyleSheet(build_style(DARK));
    QDialog plain;
    themed.show();
    plain.show();

    apply_style(*qApp, build_style(LIGHT));

    EXPECT_EQ(qApp->styleSheet(), build_style(LIGHT));
    EXPECT_EQ(themed.styleSheet(), build_style(LIGHT));
    EXPECT_TRUE(plain.styleSheet().isEmpty());  // the application sheet covers it
    EXPECT_EQ(painted(plain, {5, 5}), QColor(LIGHT.bg));
}

// ---------------------------------------------------------------- icons

TEST(LineIcons, DrawTheirShapes)
{
    struct Case {
        const char* name;
        const char* body;
        std::vector<QPoint> stroked;  // on a 24-pixel icon, 1 px = 1 view-box unit
        std::vector<QPoint> empty;
    };
    const Case cases[] = {
        {"excel", ICON_EXCEL, {{9, 12}, {15, 6}, {12, 9}, {3, 12}, {12, 21}}, {{6, 6}, {12, 12}}},
        {"photo", ICON_PHOTO, {{3, 12}, {16, 11}, {12, 15}, {10, 9}}, {{12, 8}, {17, 7}}},
        {"build", ICON_BUILD, {{6, 12}, {20, 14}, {14, 6}, {17, 8}, {10, 3}}, {{10, 12}, {18, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QIcon icon = _svg_icon(QString::fromLatin1(c.body), QStringLiteral("#ff0000"), 24);
        ASSERT_FALSE(icon.isNull());
        const QImage img = icon.pixmap(24, 24).toImage();
        ASSERT_EQ(img.size(), QSize(24, 24));
        for (QPoint p : c.stroked) {
            // Anti-aliasing can leave a stroked pixel partly covered, so alpha need only pass 100.
            // pixelColor undoes premultiplication, so red stays high even there.
            const QColor px = img.pixelColor(p);
            EXPECT_GT(px.alpha(), 100) << "(" << p.x() << "," << p.y() << ")";
            EXPECT_GT(px.red(), 200);
            EXPECT_LT(px.green(), 60);
        }
        for (QPoint p : c.empty)
            EXPECT_LT(img.pixelColor(p).alpha(), 10) << "(" << p.x() << "," << p.y() << ")";
    }
}

TEST(LineIcons, BrokenBodyGivesAnEmptyIcon)
{
    EXPECT_TRUE(_svg_icon(QStringLiteral("<rect x=")).isNull());
    EXPECT_TRUE(_svg_icon(QString::fromLatin1(ICON_EXCEL), QStringLiteral("#102a43"), 0).isNull());
    // value(0) yields an invalid size when the icon has none, so a failure is reported instead of
    // reading past an empty list.
    EXPECT_EQ(_svg_icon(QString::fromLatin1(ICON_EXCEL)).availableSizes().value(0), QSize(18, 18));
}

}  // namespace
}  // namespace kvr::gui
