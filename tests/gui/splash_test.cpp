/*
 * Shows the startup splash with and without a logo and checks its size, text, percentage and a few
 * painted pixels. The steps build on one another, since a step without text keeps the previous
 * status.
 */
#include "gui/splash.h"

#include <gtest/gtest.h>

#include <QImage>

#include "gui/theme.h"
#include "support/test_support.h"

namespace kvr::gui {
namespace {

QString qstr(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

TEST(Splash, ShowsItsPercentageAndStatus)
{
    kvr::test::TempDir t;
    // With its proportions kept, this logo is halved to 518 x 150, so the pixel probed at (260,
    // 40) lies inside it.
    QImage logo(1036, 300, QImage::Format_RGB32);
    logo.fill(Qt::red);
    ASSERT_TRUE(logo.save(qstr(t / "splash_logo.png")));

    for (bool with_logo : {true, false}) {
        SCOPED_TRACE(with_logo ? "logo" : "no logo");
        StartupSplash splash(with_logo ? qstr(t / "splash_logo.png") : QString(),
                             QStringLiteral("1.31.11"));
        splash.show();
        EXPECT_EQ(splash.size(), QSize(520, 356));
        EXPECT_EQ(splash.status_text(), QStringLiteral("Starting…   ·   v1.31.11"));
        splash.step(35, QStringLiteral("Building menus…"));
        EXPECT_EQ(splash.percent(), 35);
        EXPECT_EQ(splash.status_text(), QStringLiteral("Building menus…   ·   v1.31.11"));
        // Steps out of range are clamped: 140 reads as 100, and -5 below as 0.
        splash.step(140);
        EXPECT_EQ(splash.percent(), 100);
        EXPECT_EQ(splash.status_text(), QStringLiteral("Building menus…   ·   v1.31.11"));
        splash.step(-5);
        EXPECT_EQ(splash.percent(), 0);

        // The logo (scaled to 518 px) sits at the top; without one the
        // splash is its plain navy background there.
        const QImage shot = splash.grab().toImage();
        EXPECT_EQ(shot.pixelColor(260, 40), with_logo ? QColor(Qt::red) : QColor(NAVY));
        EXPECT_EQ(shot.pixelColor(0, 100), QColor(QStringLiteral("#1b75bc")));  // border
    }
}

}  // namespace
}  // namespace kvr::gui
