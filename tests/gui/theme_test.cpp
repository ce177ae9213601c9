/*
 * Checks the themes by painting real widgets and reading back the colours of their pixels, so a
 * style rule that has no effect shows up as a wrong colour. The expected colours come from the
 * DARK and LIGHT palettes and not from literals, which leaves a palette free to change as long as
 * its colours stay distinct and readable. Some tests put build_style on one dialog; others go
 * through apply_style, which changes the whole application and is undone by the fixture. The line
 * icons are rendered from their SVG bodies and sampled on and off their strokes.
 */
#include "gui/theme.h"
#include "gui/icons.h"
#include "gui/widget_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTest>

namespace kvr::gui {
namespace {

// Colour of a pixel of a widget as the style sheet paints it.
QColor painted(QWidget& w, QPoint at)
{
    // Applies the style sheet even to a widget that was never shown; grab then renders it without
    // needing it on screen.
    w.ensurePolished();
    // The point is in the widget's own coordinates, which match the image's at a device pixel
    // ratio of 1.
    return w.grab().toImage().pixelColor(at);
}

using kvr::test::contrast;

class ThemeTest : public ::testing::Test {
protected:
    // The application's sheet outlives a test, so without this the next one would start with
    // whatever theme was applied last.
    void TearDown() override { qApp->setStyleSheet(QString()); }
};

TEST_F(ThemeTest, ThemeNamePicksThePaletteThatWidgetsArePaintedWith)
{
    struct Case {
        const char* name;
        const Palette* palette;
    };
    // Names are matched exactly: "Light" gives the light palette, while "light" and an unknown
    // name fall back to the dark one.
    const Case cases[] = {
        {"Light", &LIGHT}, {"Dark", &DARK}, {"light", &DARK}, {"Solarized", &DARK}, {"", &DARK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Palette& palette = palette_for(QString::fromLatin1(c.name));
        // Compares addresses: palette_for must return the shared palette itself, not an equal
        // copy.
        EXPECT_EQ(&palette, c.palette);

        // A broken rule would leave the widget in Qt's own colours.
        QDialog dialog;
        dialog.setStyleSheet(build_style(palette));
        dialog.resize(200, 120);
        auto* button = new QPushButton(QStringLiteral("Go"), &dialog);
        button->setGeometry(50, 40, 100, 40);
        // The button starts at (50, 40), so (5, 5) is bare dialog. On the button, (3, 20) is
        // half-way down its 40 pixels and left of the centred caption.
        EXPECT_EQ(painted(dialog, {5, 5}), QColor(c.palette->bg));
        EXPECT_EQ(painted(*button, {3, 20}), QColor(c.palette->btn_bg));
        auto* hint = new QLabel(QStringLiteral("Double-click a photo to edit it"), &dialog);
        // Set before the label is polished, because Qt matches property selectors at that point; a
        // later change would need the widget polished again.
        hint->setProperty("hint", true);
        hint->ensurePolished();
        EXPECT_EQ(hint->palette().color(QPalette::WindowText), QColor(c.palette->muted));
    }
}

TEST_F(ThemeTest, StyleSheetParsesWithoutWarnings)
{
    // Static because a Qt message handler is a plain function pointer, so the lambda cannot
    // capture a local. Being static it keeps its contents between runs, hence the clear.
    static QStringList warnings;
    warnings.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& msg) { warnings << msg; });
    for (const Palette* p : {&DARK, &LIGHT}) {
        QWidget w;
        w.setStyleSheet(build_style(*p));
        w.ensurePolished();
        // Painting is included so that warnings raised only while drawing are collected too.
        w.grab();
    }
    // Restored before the check, so that messages from later tests go to the usual handler again.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(ThemeTest, ApplyStyleRestylesOpenWindowsThatCarryTheirOwnSheet)
{
    QDialog themed;
    // A widget's own sheet takes precedence over the application's, so this dialog would stay dark
    // if apply_style changed the application alone.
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
        // The ring has to differ from every colour listed here, both to be visible and because the
        // pixel counts below would otherwise count background as ring.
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
        // A widget has the keyboard focus only in the active window, so the focus rules cannot be
        // tested before this.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        const QSize button_size = button->sizeHint(), field_size = field->sizeHint(),
                    tick_size = tick->sizeHint();

        // Counts exact matches, so blended edge pixels are left out. The area is in the widget's
        // coordinates, and its bottom and right are inclusive, as QRect defines them.
        auto ring_pixels = [&](QWidget* w, QRect area) {
            const QImage img = w->grab().toImage();
            int n = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    n += img.pixelColor(x, y) == ring ? 1 : 0;
            return n;
        };
        // The casts give the braced list a single element type.
        for (QWidget* w : {static_cast<QWidget*>(button), static_cast<QWidget*>(field),
                           static_cast<QWidget*>(tick)}) {
            SCOPED_TRACE(w->metaObject()->className());
            // Focus is parked on the tray first, so that w is measured without focus and must show
            // no ring at all.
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

        // Each view keeps its own current item whether or not it has the focus, so both are set
        // once and only the focus moves afterwards.
        grid->setCurrentCell(1, 1);
        tray->setCurrentRow(0);
        // visualItemRect gives viewport coordinates; grabbing the view itself would shift the area
        // by the frame and headers.
        auto item_ring = [&](QAbstractItemView* view, QRect item) {
            return ring_pixels(view->viewport(), item);
        };
        const QRect cell = grid->visualItemRect(grid->item(1, 1));
        const QRect thumb = tray->visualItemRect(tray->item(0));
        // With the focus on the button neither view has it, although both have a current item.
        button->setFocus();
        EXPECT_EQ(item_ring(grid, cell), 0) << "only the view with focus shows its current item";
        // A 100 by 30 cell with a 2 px border has 504 border pixels, and the check asks for 260.
        // About half may therefore differ from the exact ring colour.
        grid->setFocus();
        // At least the four sides of the cell's 2 px border.
        EXPECT_GE(item_ring(grid, cell), 2 * (cell.width() + cell.height()));
        EXPECT_EQ(item_ring(grid, grid->visualItemRect(grid->item(0, 0))), 0);
        EXPECT_EQ(item_ring(tray, thumb), 0);
        tray->setFocus();
        EXPECT_GE(item_ring(tray, thumb), 2 * (thumb.width() + thumb.height()));
    }
}

// An empty tick box must be as plain to see as a ticked one: outlined in the
// text colour on the theme's background, in both themes; a tick adds to it.
TEST_F(ThemeTest, UntickedIndicatorsAreOutlinedInTheTextColour)
{
    for (const Palette* p : {&DARK, &LIGHT}) {
        SCOPED_TRACE(p == &DARK ? "dark" : "light");
        apply_style(*qApp, build_style(*p));
        const QColor ink(p->text);
        QDialog dialog;
        auto* tick = new QCheckBox(QStringLiteral("Include a blank / N/A choice"), &dialog);
        tick->setGeometry(10, 10, 240, 30);
        dialog.resize(260, 50);
        dialog.show();
        // Asks the style for the indicator's rectangle on each call and counts the pixels near the
        // text colour inside it, so the caption, drawn in the same colour, is not counted.
        auto ink_in_indicator = [&] {
            QStyleOptionButton opt;
            // Copies the widget's rectangle, state and font into the option; without it the style
            // would have no geometry to place the indicator in.
            opt.initFrom(tick);
            const QRect box = tick->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, tick);
            const int n = kvr::test::pixels_near(tick->grab().toImage(), box, ink, 90);
            return std::pair{n, box};
        };
        // A 16 by 16 indicator with a 1 px outline has 60 outline pixels, and 32 are enough to
        // pass, which leaves room for rounded or blended corners.
        const auto [empty, box] = ink_in_indicator();
        // At least most of the outline's perimeter.
        EXPECT_GE(empty, 2 * box.width()) << "indicator " << box.width() << "x" << box.height();
        tick->setChecked(true);
        // The margin of 8 keeps a few pixels of different blending from passing for a tick.
        EXPECT_GT(ink_in_indicator().first, empty + 8);
    }
}

// Enter presses the default button, so it must stand out from its row in
// both themes, and a disabled default must still look disabled.
TEST_F(ThemeTest, TheDefaultButtonStandsOutAndStillLooksDisabled)
{
    for (const Palette* p : {&DARK, &LIGHT}) {
        SCOPED_TRACE(p == &DARK ? "dark" : "light");
        QDialog dialog;
        dialog.setStyleSheet(build_style(*p));
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
        cancel->setGeometry(10, 10, 120, 36);
        // In a dialog an auto-default button becomes the default one while it has the focus, so
        // Cancel could otherwise take the default look from the other button.
        cancel->setAutoDefault(false);
        auto* finalize = new QPushButton(QStringLiteral("Finalize → PDF"), &dialog);
        finalize->setGeometry(140, 10, 160, 36);
        finalize->setDefault(true);
        dialog.resize(320, 60);
        dialog.show();
        const QPoint inside(4, 18);  // button background, clear of the caption
        EXPECT_EQ(painted(*cancel, inside), QColor(p->btn_bg));
        EXPECT_EQ(painted(*finalize, inside), QColor(p->accent));
        EXPECT_NE(QColor(p->accent), QColor(p->btn_bg));
        // Its caption in the field colour, which reads on the accent.
        EXPECT_GT(kvr::test::pixels_near(finalize->grab().toImage(), finalize->rect(),
                                         QColor(p->field), 8),
                  20);
        // Hovered, each button shows it in its own colour, the default one
        // still apart from the others.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        // The hover state follows from events, so each move is followed by a wait for underMouse
        // before the colour is read.
        QTest::mouseMove(cancel, cancel->rect().center());
        EXPECT_TRUE(kvr::test::wait_until([&] { return cancel->underMouse(); }, 2000));
        EXPECT_EQ(painted(*cancel, inside), QColor(p->btn_hover));
        QTest::mouseMove(finalize, finalize->rect().center());
        EXPECT_TRUE(kvr::test::wait_until([&] { return finalize->underMouse(); }, 2000));
        // The pointer has left Cancel, so its plain colour must be back.
        EXPECT_EQ(painted(*cancel, inside), QColor(p->btn_bg));
        EXPECT_EQ(painted(*finalize, inside), QColor(p->default_hover));
        for (const char* other : {p->accent, p->btn_bg, p->btn_hover})
            EXPECT_NE(QColor(p->default_hover), QColor(other)) << other;
        // The pointer was last moved onto this button, so the disabled colour has to win over both
        // the default and the hover colour.
        finalize->setEnabled(false);
        EXPECT_EQ(painted(*finalize, inside), QColor(p->panel));
    }
}

// Every text colour of a theme reads on what it is drawn on at 4.5:1, the
// accessibility guidelines' level for body text. Disabled captions are
// exempt: they are meant to recede.
TEST(ThemeContrast, EveryTextColourReadsOnItsBackgroundInBothThemes)
{
    for (const Palette* p : {&DARK, &LIGHT}) {
        SCOPED_TRACE(p == &DARK ? "dark" : "light");
        // Each row pairs a text colour with the colour behind it. The Enter-key rows turn the
        // usual roles round: the field colour is the text and the accent is the background. A new
        // combination in the style sheet is covered only once it has a row here.
        const struct {
            const char* what;
            const char* ink;
            const char* under;
        } pairs[] = {
            {"text on the window", p->text, p->bg},
            {"text in a field", p->text, p->field},
            {"text on a panel (menus, headers)", p->text, p->panel},
            {"hint on the window", p->muted, p->bg},
            {"hint in a field (the empty grid's guide, the tour card)", p->muted, p->field},
            {"accent text in a field (the tour's step line)", p->accent, p->field},
            {"button", p->btn_text, p->btn_bg},
            {"button hovered", p->btn_text, p->btn_hover},
            {"Enter-key button", p->field, p->accent},
            {"Enter-key button hovered", p->field, p->default_hover},
        };
        for (const auto& pair : pairs)
            EXPECT_GE(contrast(QColor(pair.ink), QColor(pair.under)), 4.5)
                << pair.what << ": " << pair.ink << " on " << pair.under;
    }
}

// ---------------------------------------------------------------- icons

// A button's line icon is drawn in its caption's colour, so it reads on the
// button in both themes, greys out with it, and follows a theme change.
TEST_F(ThemeTest, ButtonLineIconsTakeTheCaptionColourAndFollowTheTheme)
{
    QDialog dialog;
    auto* button = new QPushButton(QStringLiteral("Select Photos…"), &dialog);
    // Set once, before any theme is applied. The loop never sets the icon again, so the right
    // colours in each pass show that the icon follows the theme by itself.
    set_line_icon(button, QString::fromLatin1(ICON_PHOTO));
    dialog.show();
    for (const Palette* p : {&LIGHT, &DARK}) {
        SCOPED_TRACE(p == &DARK ? "dark" : "light");
        apply_style(*qApp, build_style(*p));
        button->ensurePolished();
        struct Mode {
            QIcon::Mode mode;
            const char* colour;
            const char* under;
        };
        // A disabled button is painted on the panel colour, but only its caption colour is checked
        // here; the contrast check after the loop is for the enabled state.
        for (const Mode m : {Mode{QIcon::Normal, p->btn_text, p->btn_bg},
                             Mode{QIcon::Disabled, p->disabled_text, p->panel}}) {
            const QImage img = button->icon().pixmap(18, 18, m.mode).toImage();
            int opaque = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    // Pixels at the edge of a stroke are partly transparent and their colour is
                    // rounded, so only the nearly opaque ones are compared.
                    if (c.alpha() < 250)
                        continue;
                    ++opaque;
                    // rgb leaves the alpha out, so an alpha of 250 against 255 does not fail the
                    // comparison.
                    EXPECT_EQ(c.rgb(), QColor(m.colour).rgb()) << x << "," << y;
                }
            // Without this an empty icon would pass, since no pixel would be compared.
            EXPECT_GT(opaque, 20);
        }
        EXPECT_GE(contrast(QColor(p->btn_text), QColor(p->btn_bg)), 4.5);
    }
}

TEST(LineIcons, DrawTheirShapes)
{
    // Points the strokes must cross and points that must stay clear, so that both a missing line
    // and a filled shape are noticed.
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
        // Pure red is a colour passed in here, so a high red with a low green shows that the
        // stroke took the colour it was given.
        const QIcon icon = _svg_icon(QString::fromLatin1(c.body), QStringLiteral("#ff0000"), 24);
        ASSERT_FALSE(icon.isNull());
        const QImage img = icon.pixmap(24, 24).toImage();
        // Fatal, because the sample points below are valid only in an image of this size.
        ASSERT_EQ(img.size(), QSize(24, 24));
        for (QPoint p : c.stroked) {
            const QColor px = img.pixelColor(p);
            // The limits are loose because a line may cover just part of a pixel.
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
    // Malformed SVG and a size of 0 both give a null icon instead of an exception, so a button
    // would merely go without its picture.
    EXPECT_TRUE(_svg_icon(QStringLiteral("<rect x=")).isNull());
    EXPECT_TRUE(_svg_icon(QString::fromLatin1(ICON_EXCEL), QStringLiteral("#102a43"), 0).isNull());
    // Without a colour and size the icon is 18 pixels square. value returns an invalid size for an
    // empty list, so a null icon fails the comparison without a crash.
    EXPECT_EQ(_svg_icon(QString::fromLatin1(ICON_EXCEL)).availableSizes().value(0), QSize(18, 18));
}

}  // namespace
}  // namespace kvr::gui
