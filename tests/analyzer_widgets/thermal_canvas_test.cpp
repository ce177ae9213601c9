/*
 * Drives a ThermalCanvas with synthetic mouse, key and wheel events and checks the markers,
 * selection, undo requests and pixels that result. Each test starts from a freshly shown canvas
 * holding the same synthetic field, so an expected reading can be worked out from the ramp
 * formula. Pointer positions come from a helper that turns image pixels into widget points, which
 * holds while the canvas has its starting size and zoom. Undo requests are recorded in a list
 * through a hook, and tests that look at later requests clear that list first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "analyzer/image_loader.h"
#include "analyzer/thermal_render.h"
#include "analyzer/widgets/thermal_canvas.h"

namespace kvr::analyzer {
namespace {

using decode::TempMatrix;

// 160 x 120 field: a ramp from 20 °C (left) to 36 °C (right) with one hot
// pixel of 80 °C at (100, 60). In a 640 x 484 canvas every pixel is 4 x 4
// widget pixels, the image starting at (0, 4).
TempMatrix scene()
{
    TempMatrix t;
    t.W = 160;
    t.H = 120;
    t.data.resize(160 * 120);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
            t.at(x, y) = 20.0 + x * 0.1 + y * 0.01;
    // The hot pixel replaces a ramp value of 30.6 (20 + 10 + 0.6), so a reading of 80 proves that
    // exactly this pixel was measured.
    t.at(100, 60) = 80.0;
    return t;
}

// Aims at the centre of an image pixel: four widget pixels per image pixel, plus half of that.
// Pixel (100, 60) gives (402, 246). The result is wrong once a test resizes or zooms the canvas.
QPoint widget_at(int px, int py) { return QPoint(px * 4 + 2, 4 + py * 4 + 2); }

class CanvasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        canvas.resize(640, 484);
        canvas.show();
        // The null image means there is no visible photo, so the thermal picture has the canvas to
        // itself.
        canvas.set_data(scene(), QImage());
        // Stands in for the owner of the undo stack: it only notes the tag and whether the step
        // may merge with the one before.
        canvas.undo_hook = [this](const QString& tag, bool coalesce) {
            undo_calls.emplace_back(tag, coalesce);
        };
    }
    void click(QPoint at, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mousePress(&canvas, button, Qt::NoModifier, at);
        QTest::mouseRelease(&canvas, button, Qt::NoModifier, at);
    }
    void drag(QPoint from, QPoint to)
    {
        // The move goes through the midpoint, so the canvas sees two separate moves before the
        // release, as in a real drag.
        QTest::mousePress(&canvas, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(&canvas, (from + to) / 2);
        QTest::mouseMove(&canvas, to);
        QTest::mouseRelease(&canvas, Qt::LeftButton, Qt::NoModifier, to);
    }
    void add_box(int x0, int y0, int x1, int y1)
    {
        canvas.set_mode(QStringLiteral("box"));
        drag(widget_at(x0, y0), widget_at(x1, y1));
        // Back in select mode, a later drag on the box moves or resizes it instead of drawing
        // another one.
        canvas.set_mode(QStringLiteral("select"));
    }

    ThermalCanvas canvas;
    std::vector<std::pair<QString, bool>> undo_calls;
};

TEST_F(CanvasTest, RendersExactlyWhatTheReportRendersForEveryPaletteWindowAndIsotherm)
{
    struct Case {
        const char* palette;
        double lo, hi;
        std::optional<Isotherm> iso;
    };
    // Besides plain windows, the cases cover an isotherm with a single limit, a window of zero
    // width, and a range isotherm whose name is capitalised and whose limits come high first.
    const Case cases[] = {
        {"Iron", 20, 37, std::nullopt},
        {"Rainbow", 25, 30, Isotherm{"above", 28.0, std::nullopt}},
        {"Arctic", 30, 30, std::nullopt},  // degenerate window
        {"White-hot", 22, 40, Isotherm{"Between", 35.0, 25.0}},
    };
    const TempMatrix t = scene();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.palette);
        canvas.set_palette(c.palette);
        canvas.set_span(c.lo, c.hi);
        canvas.set_iso(c.iso);
        // The expected image comes from the shared render function, so what is pinned is that both
        // agree, not what the colours are.
        EXPECT_EQ(canvas.rendered_image(), temp_to_rgb(t, c.palette, c.lo, c.hi, true, c.iso));
    }
}

TEST_F(CanvasTest, SettersBeforeAPaintRenderOnce)
{
    // Showing the canvas may already have rendered, so the count is compared with this starting
    // value and not with zero.
    const int before = canvas.render_count();
    canvas.set_span(21, 33);
    canvas.set_palette("Rainbow");
    canvas.set_iso(Isotherm{"below", 25.0, std::nullopt});
    // Asking for the image forces the pending render; the three setters before it must have shared
    // this one.
    canvas.rendered_image();
    EXPECT_EQ(canvas.render_count(), before + 1);
}

TEST_F(CanvasTest, SpotToolPlacesOnTheImageButNotInTheMarginOrByRightClick)
{
    canvas.resize(800, 484);  // 80-pixel margins left and right of the image
    QSignalSpy placed(&canvas, &ThermalCanvas::markerPlaced);
    canvas.set_mode(QStringLiteral("spot"));
    click(QPoint(40, 200));                       // left margin
    // With the margin of 80 this is pixel (100, 60) again, at widget x 482; the helper would miss
    // it because it assumes no side margin.
    click(QPoint(80 + 100 * 4 + 2, 4 + 60 * 4 + 2), Qt::RightButton);
    EXPECT_TRUE(canvas.markers().empty());
    click(QPoint(80 + 100 * 4 + 2, 4 + 60 * 4 + 2));
    ASSERT_EQ(canvas.markers().size(), 1u);
    EXPECT_EQ(canvas.markers()[0].x, 100);
    EXPECT_EQ(canvas.markers()[0].y, 60);
    EXPECT_DOUBLE_EQ(*canvas.markers()[0].t, 80.0);
    // The spy was listening during the margin click and the right click too, so a count of one
    // shows that both stayed silent.
    EXPECT_EQ(placed.count(), 1);
    EXPECT_EQ(undo_calls, (std::vector<std::pair<QString, bool>>{{"marker", false}}));
}

TEST_F(CanvasTest, EleventhSpotIsRefusedWithAMessage)
{
    canvas.set_mode(QStringLiteral("spot"));
    // The spots sit at x = 10, 15, … 55, which is 20 widget pixels apart, so no click lands on an
    // earlier spot.
    for (int i = 0; i < 10; ++i)
        click(widget_at(10 + i * 5, 10));
    // Created after the ten placements, so it holds only what the refused click and its pointer
    // events report.
    QSignalSpy hover(&canvas, &ThermalCanvas::hover);
    click(widget_at(100, 100));
    EXPECT_EQ(canvas.markers().size(), 10u);
    ASSERT_GE(hover.count(), 1);
    EXPECT_EQ(hover.last().at(0).toString(), QStringLiteral("Maximum of 10 spots reached"));
}

TEST_F(CanvasTest, BoxBandNeedsTwoByTwoPixels)
{
    canvas.set_mode(QStringLiteral("box"));
    // Press and release on one pixel span a single column and row, which is too small for a box.
    click(widget_at(30, 30));
    EXPECT_TRUE(canvas.markers().empty());
    drag(widget_at(30, 30), widget_at(31, 31));
    ASSERT_EQ(canvas.markers().size(), 1u);
    // Corners are inclusive pixel indices: 30 to 31 covers two columns and two rows, the smallest
    // box accepted.
    EXPECT_EQ(canvas.markers()[0].rect, (std::array<double, 4>{30, 30, 31, 31}));
}

TEST_F(CanvasTest, DraggingACornerPastTheOppositeOneKeepsMeasuringButNeverBelowTwoByTwo)
{
    // The drags below subtract (2, 2) to get from a pixel's centre to its top-left point, where
    // the corner coordinate lies: for (110, 70) that is (442, 286) becoming (440, 284).
    add_box(90, 50, 110, 70);
    ASSERT_EQ(canvas.markers().size(), 1u);
    EXPECT_DOUBLE_EQ(*canvas.markers()[0].max, 80.0);
    // Bottom-right corner dragged up-left past the top-left one: inside out.
    drag(widget_at(110, 70) - QPoint(2, 2), widget_at(80, 40) - QPoint(2, 2));
    const Marker& m = canvas.markers()[0];
    // The corners are kept as dragged and not sorted, so the second pair may be smaller than the
    // first.
    EXPECT_EQ(m.rect, (std::array<double, 4>{90, 50, 80, 40}));
    // The box now covers columns 80 to 90 and rows 40 to 50; the ramp peaks at its far corner (90,
    // 50) with 29.5.
    EXPECT_NEAR(*m.max, 20.0 + 90 * 0.1 + 50 * 0.01, 1e-9);  // the hot pixel is outside now
    // The same corner dragged onto the opposite one: stops at the last
    // rectangle that still spans two columns and rows.
    drag(widget_at(80, 40) - QPoint(2, 2), widget_at(90, 50) - QPoint(2, 2));
    const auto& r = canvas.markers()[0].rect;
    // Statistics exist only for a rectangle that covers enough pixels, so a value here means the
    // box can still be measured.
    EXPECT_TRUE(box_stats(scene(), r[0], r[1], r[2], r[3]).has_value());
    EXPECT_GE(std::abs(r[2] - r[0]), 1);
    EXPECT_GE(std::abs(r[3] - r[1]), 1);
}

TEST_F(CanvasTest, EscapeCancelsADragAndPutsTheMarkerBack)
{
    add_box(10, 10, 30, 30);
    // A copy, because the drag changes the marker inside the canvas.
    const Marker before = canvas.markers()[0];
    QTest::mousePress(&canvas, Qt::LeftButton, Qt::NoModifier, widget_at(20, 20));
    QTest::mouseMove(&canvas, widget_at(60, 60));
    // Makes sure the drag had really moved the box; otherwise the restore check below would pass
    // without proving anything.
    ASSERT_NE(canvas.markers()[0].rect, before.rect);
    QTest::keyClick(&canvas, Qt::Key_Escape);
    EXPECT_EQ(canvas.markers()[0], before);
    EXPECT_FALSE(canvas.dragging());
    // The button is still down after Escape, so its late release must not apply the cancelled
    // move.
    QTest::mouseRelease(&canvas, Qt::LeftButton, Qt::NoModifier, widget_at(60, 60));
    EXPECT_EQ(canvas.markers()[0], before);
}

TEST_F(CanvasTest, ArrowKeysNudgeTheSelectionAndAskForOneCoalescedStep)
{
    canvas.set_mode(QStringLiteral("spot"));
    click(widget_at(50, 50));
    canvas.set_mode(QStringLiteral("select"));
    // Drops the "marker" request that placing the spot has just recorded.
    undo_calls.clear();
    canvas.setFocus();
    QTest::keyClick(&canvas, Qt::Key_Right);
    // Shift makes the step ten pixels, so y goes from 50 to 60, while the plain arrow moved x by
    // one.
    QTest::keyClick(&canvas, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(canvas.markers()[0].x, 51);
    EXPECT_EQ(canvas.markers()[0].y, 60);
    EXPECT_DOUBLE_EQ(*canvas.markers()[0].t, scene().at(51, 60));
    EXPECT_THAT(undo_calls, ::testing::Each(std::make_pair(QStringLiteral("nudge"), true)));
    // At the image edge nothing moves and no step is asked for.
    canvas.set_markers({Marker::spot(159, 0)});
    // Column 159 is the last one, so a step to the right has nowhere to go.
    canvas.set_selection(0);
    undo_calls.clear();
    QTest::keyClick(&canvas, Qt::Key_Right);
    EXPECT_TRUE(undo_calls.empty());
}

TEST_F(CanvasTest, DeletingRenumbersAndABoxWinsOverASpotInsideIt)
{
    canvas.set_mode(QStringLiteral("spot"));
    for (int x : {20, 40, 60})
        click(widget_at(x, 20));
    canvas.set_mode(QStringLiteral("select"));
    click(widget_at(20, 20));
    // The selection is a zero-based index into the marker list, while the number n shown for a
    // marker starts at one.
    ASSERT_EQ(canvas.selection(), std::optional<int>(0));
    QTest::keyClick(&canvas, Qt::Key_Delete);
    ASSERT_EQ(canvas.markers().size(), 2u);
    EXPECT_EQ(canvas.markers()[0].n, 1);
    EXPECT_EQ(canvas.markers()[0].x, 40);
    EXPECT_EQ(canvas.markers()[1].n, 2);

    // The new box is appended behind the two remaining spots, at index 2, and covers both the spot
    // at (40, 20) and the one at (60, 20).
    add_box(30, 10, 70, 30);
    click(widget_at(40, 20));
    EXPECT_EQ(canvas.selection(), std::optional<int>(2));
}

TEST_F(CanvasTest, MakingAMarkerFirstRenumbersItToOne)
{
    canvas.set_mode(QStringLiteral("spot"));
    for (int x : {20, 40, 60})
        click(widget_at(x, 20));
    canvas.set_selection(2);
    EXPECT_TRUE(canvas.make_selected_first());
    EXPECT_EQ(canvas.markers()[0].x, 60);
    EXPECT_EQ(canvas.markers()[0].n, 1);
    // The selection follows the marker to its new place; a second call then has nothing to move
    // and returns false.
    EXPECT_EQ(canvas.selection(), std::optional<int>(0));
    EXPECT_FALSE(canvas.make_selected_first());
}

TEST_F(CanvasTest, WheelZoomKeepsThePixelUnderThePointerAndStopsAtEight)
{
    const QPoint at = widget_at(40, 30);
    const QPointF before = canvas.to_pixel(at);
    // Twenty notches of 120 are more than enough to reach the limit, so the later ones also test
    // that the view stays put there.
    for (int i = 0; i < 20; ++i) {
        QWheelEvent wheel(at, canvas.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&canvas, &wheel);
        // One widget pixel is a quarter of an image pixel at zoom 1, so 0.26 allows the view to be
        // off by one widget pixel.
        EXPECT_NEAR(canvas.to_pixel(at).x(), before.x(), 0.26);
        EXPECT_NEAR(canvas.to_pixel(at).y(), before.y(), 0.26);
    }
    EXPECT_DOUBLE_EQ(canvas.zoom(), 8.0);
    canvas.set_zoom(1.0);
    // At zoom 1 any shift gathered while zooming is dropped.
    EXPECT_EQ(canvas.pan(), QPointF(0, 0));
}

TEST_F(CanvasTest, StoredMarkersLoadMeasuredAndDegenerateBoxesAreDropped)
{
    // The middle box runs from column 5 to column 5, so it is only one column wide and does not
    // survive loading.
    canvas.load_markers({Marker::spot(100, 60), Marker::box(5, 5, 5, 9), Marker::box(95, 55, 105, 65)});
    ASSERT_EQ(canvas.markers().size(), 2u);
    EXPECT_DOUBLE_EQ(*canvas.markers()[0].t, 80.0);
    EXPECT_DOUBLE_EQ(*canvas.markers()[1].max, 80.0);
    // Boxes are numbered apart from spots: this one is second in the list but is box 1.
    EXPECT_EQ(canvas.markers()[1].n, 1);
    const auto stored = canvas.export_markers();
    // Readings are left out of the export, although the live marker holds 80.
    EXPECT_FALSE(stored[0].t.has_value());
}

// The colour scale reads the picture, so it runs along the drawn image and
// never over the empty canvas around it; beside the visible photo both
// pictures sit centred in their halves.
TEST_F(CanvasTest, ScaleBarSpansTheDrawnPictureAndSideBySidePicturesAreCentred)
{
    const QColor background(QStringLiteral("#0c1626"));
    QImage daylight(320, 240, QImage::Format_RGB32);
    daylight.fill(QColor(200, 200, 200));
    struct Case {
        const char* name;
        QSize size;
        bool split;
    };
    const Case cases[] = {
        {"side by side", QSize(640, 484), true},
        {"alone, window taller than the picture", QSize(640, 900), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        canvas.resize(c.size);
        // A null photo together with split off returns the canvas to the thermal picture alone.
        canvas.set_visual(c.split ? daylight : QImage(), false, c.split);
        const QRectF img = canvas.image_rect();
        if (c.split) {
            EXPECT_NEAR(img.top(), c.size.height() - img.bottom(), 1.0);
        } else {
            // Alone, the picture stays at the top and leaves the spare height below: in the
            // 900-pixel window it ends near 484.
            EXPECT_DOUBLE_EQ(img.top(), 4.0);
        }
        const auto bar = canvas.scale_bar_rect();
        ASSERT_TRUE(bar.has_value());
        EXPECT_NEAR(bar->top(), img.top() + 26, 1e-9);
        EXPECT_NEAR(bar->bottom(), img.bottom() - 26, 1e-9);
        EXPECT_NEAR(bar->right(), img.right() - 10, 1e-9);

        // What is painted: the bar's column shows the gradient inside the
        // picture and plain background below it, where the bar used to run on.
        const QImage shot = canvas.render_pixmap().toImage();
        // Samples are taken down the middle of the bar, so its border and labels do not disturb
        // the colours.
        const int x = int(bar->center().x());
        EXPECT_NE(shot.pixelColor(x, int(bar->center().y())), background);
        EXPECT_EQ(shot.pixelColor(x, int(img.bottom()) + 20), background);
        if (c.split) {
            EXPECT_EQ(shot.pixelColor(x, int(img.top()) - 20), background);
            // The visible photo is centred in the right half at the same height.
            const int mid_y = int(img.center().y());
            // Three quarters of the width is the middle of the right half, where the photo is
            // drawn.
            EXPECT_EQ(shot.pixelColor(c.size.width() * 3 / 4, mid_y), QColor(200, 200, 200));
            EXPECT_EQ(shot.pixelColor(c.size.width() * 3 / 4, int(img.top()) - 20), background);
        }
    }
}

}  // namespace
}  // namespace kvr::analyzer
