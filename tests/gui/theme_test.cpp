#include "gui/theme.h"
#include "gui/icons.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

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
        EXPECT_EQ(&palette, c.palette);

        // A broken rule would leave the widget in Qt's own colours.
        QDialog dialog;
        dialog.setStyleSheet(build_style(palette));
        dialog.resize(200, 120);
        auto* button = new QPushButton(QStringLiteral("Go"), &dialog);
        button->setGeometry(50, 40, 100, 40);
        EXPECT_EQ(painted(dialog, {5, 5}), QColor(c.palette->bg));
        EXPECT_EQ(painted(*button, {3, 20}), QColor(c.palette->btn_bg));
    }
}

TEST_F(ThemeTest, StyleSheetParsesWithoutWarnings)
{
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

// A keyboard user must see where the keyboard is: on buttons, fields, the
// grid's current cell and the tray's current thumbnail, in either theme, and
// the ring must not change a widget's size (the layout would jump).
TEST_F(ThemeTest, TheFocusedWidgetAndItemCarryARingInBothThemes)
{
    for (const Palette* p : {&DARK, &LIGHT}) {
        SCOPED_TRACE(p == &DARK ? "dark" : "light");
        const QColor ring(p->focus);
        for (const char* other : {p->bg, p->panel, p->accent, p->field, p->btn_bg, p->btn_hover})
            EXPECT_NE(ring, QColor(other)) << other;

        QDialog dialog;
        dialog.setStyleSheet(build_style(*p));
        dialog.resize(420, 320);
        auto* button = new QPushButton(QStringLiteral("Build report"), &dialog);
        button->setGeometry(10, 10, 140, 36);
        auto* field = new QLineEdit(&dialog);
        field->setGeometry(10, 60, 140, 30);
        auto* tick = new QCheckBox(QStringLiteral("Confirm client info"), &dialog);
        tick->setGeometry(10, 100, 150, 30);
        auto* grid = new QTableWidget(2, 2, &dialog);
        grid->setGeometry(170, 10, 240, 140);
        grid->setTabKeyNavigation(false);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                grid->setItem(r, c, new QTableWidgetItem(QStringLiteral("cell")));
        auto* tray = new QListWidget(&dialog);
        tray->setGeometry(10, 170, 400, 140);
        tray->setViewMode(QListView::IconMode);
        tray->addItem(QStringLiteral("IR_0101.jpg"));
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        const QSize button_size = button->sizeHint(), field_size = field->sizeHint(),
                    tick_size = tick->sizeHint();

        auto ring_pixels = [&](QWidget* w, QRect area) {
            const QImage img = w->grab().toImage();
            int n = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    n += img.pixelColor(x, y) == ring ? 1 : 0;
            return n;
        };
        for (QWidget* w : {static_cast<QWidget*>(button), static_cast<QWidget*>(field),
                           static_cast<QWidget*>(tick)}) {
            SCOPED_TRACE(w->metaObject()->className());
            tray->setFocus();
            EXPECT_EQ(ring_pixels(w, w->rect()), 0);
            w->setFocus();
            ASSERT_TRUE(w->hasFocus());
            // The left edge, half-way down, is the ring.
            EXPECT_EQ(w->grab().toImage().pixelColor(0, w->height() / 2), ring);
        }
        EXPECT_EQ(button->sizeHint(), button_size);
        EXPECT_EQ(field->sizeHint(), field_size);
        EXPECT_EQ(tick->sizeHint(), tick_size);

        grid->setCurrentCell(1, 1);
        tray->setCurrentRow(0);
        auto item_ring = [&](QAbstractItemView* view, QRect item) {
            return ring_pixels(view->viewport(), item);
        };
        const QRect cell = grid->visualItemRect(grid->item(1, 1));
        const QRect thumb = tray->visualItemRect(tray->item(0));
        button->setFocus();
        EXPECT_EQ(item_ring(grid, cell), 0) << "only the view with focus shows its current item";
        grid->setFocus();
        // At least the four sides of the cell's 2 px border.
        EXPECT_GE(item_ring(grid, cell), 2 * (cell.width() + cell.height()));
        EXPECT_EQ(item_ring(grid, grid->visualItemRect(grid->item(0, 0))), 0);
        EXPECT_EQ(item_ring(tray, thumb), 0);
        tray->setFocus();
        EXPECT_GE(item_ring(tray, thumb), 2 * (thumb.width() + thumb.height()));
    }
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
    EXPECT_EQ(_svg_icon(QString::fromLatin1(ICON_EXCEL)).availableSizes().value(0), QSize(18, 18));
}

}  // namespace
}  // namespace kvr::gui
