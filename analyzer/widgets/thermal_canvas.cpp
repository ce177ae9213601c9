/*
 * Draws a thermal photo with its spot and box markers and turns mouse, wheel and key input into
 * edits of them. Temperatures become tones, tones become palette colours in a cached picture, and
 * paintEvent lays markers, scale and the rubber band over it. Markers live in image pixels; fit()
 * gives the one mapping to widget positions that painting, hit testing and zooming share. Setters
 * only mark the picture stale, and it is rendered when next painted or asked for. Edits call the
 * undo hook before they change the markers and then emit signals. set_data has to come before
 * markers are loaded, because it clears them and supplies the matrix they are measured on.
 */
#include "analyzer/widgets/thermal_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include "analyzer/image_loader.h"
#include "analyzer/image_state.h"
#include "analyzer/widgets/analyzer_prefs.h"
#include "base/units.h"

namespace kvr::analyzer {

namespace {

const QColor SPOT_COL(QStringLiteral("#ffffff"));
const QColor BOX_COL(QStringLiteral("#39d0ff"));
const QColor SEL_COL(QStringLiteral("#ffd23c"));
const QColor BACKGROUND(QStringLiteral("#0c1626"));
// Translucent dark stroke drawn 3 wide beneath a 1 wide coloured line, so markers stay visible on
// light and dark palette colours alike.
const QColor OUTLINE(0, 0, 0, 170);

QFont canvas_font(int points, bool bold)
{
    QFont f(QStringLiteral("Segoe UI"));
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

// Halves to even, as the stored coordinates are rounded everywhere else.
double round_even(double v) { return std::nearbyint(v); }

// Boxes are not counted; the result is compared with MAX_SPOTS before a spot is added.
int spot_count(const std::vector<Marker>& markers)
{
    return static_cast<int>(
        std::count_if(markers.begin(), markers.end(), [](const Marker& m) { return m.is_spot(); }));
}

// Draws the text four times in black, one pixel off in each direction, then once in colour. The
// coloured copy has to come last or the black ones would cover it.
void draw_outlined_text(QPainter& p, QPointF at, const QString& text, const QColor& colour)
{
    p.setPen(Qt::black);
    for (const QPointF d : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
        p.drawText(at + d, text);
    p.setPen(colour);
    p.drawText(at, text);
}

// Two passes, outline first and colour second. The arms reach 7 widget pixels whatever the zoom;
// the circle sets a box's hottest point apart from a spot.
void draw_cross(QPainter& p, QPointF c, const QColor& colour, bool circle)
{
    for (int pass = 0; pass < 2; ++pass) {
        p.setPen(pass == 0 ? QPen(OUTLINE, 3) : QPen(colour, 1));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(c.x() - 7, c.y()), QPointF(c.x() + 7, c.y()));
        p.drawLine(QPointF(c.x(), c.y() - 7), QPointF(c.x(), c.y() + 7));
        if (circle)
            p.drawEllipse(c, 4, 4);
    }
}

}  // namespace

ThermalCanvas::ThermalCanvas(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(420, 320);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Without tracking, Qt sends move events only while a button is held, and the hover readout
    // and cursor shapes need them all the time.
    setMouseTracking(true);
    // Accepts focus by click and by Tab, so that Delete, the arrows, Space and Escape reach
    // keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Thermal image"));
}

// ---------------------------------------------------------------- data

void ThermalCanvas::set_data(std::optional<decode::TempMatrix> temp, QImage rgb_fallback)
{
    // An empty matrix counts as none, so code that finds m_temp set can rely on there being pixels
    // to index and a size to divide by.
    if (temp && temp->empty())
        temp.reset();
    m_temp = std::move(temp);
    m_rgb_fallback = std::move(rgb_fallback);
    // Selection and gestures hold marker indexes and pixel positions of the previous photo, so
    // they go together with its markers. The palette and the show flags stay as they are.
    m_markers.clear();
    m_sel.reset();
    m_drag.reset();
    m_band.reset();
    m_panning.reset();
    m_iso.reset();
    m_zoom = 1.0;
    m_pan = QPointF(0, 0);
    // Without a matrix the old span simply stays; it is not shown then, since the scale is drawn
    // only when there are temperatures.
    if (m_temp)
        std::tie(m_lo, m_hi) = auto_span(*m_temp);
    invalidate_tones();
    rebuild();
    emit measurementsChanged();
}

// Needed whenever the matrix changes: the tone cache is keyed by the span alone, so a new matrix
// with the same span would otherwise be shown with the old tones.
void ThermalCanvas::invalidate_tones()
{
    m_tone_index.clear();
    m_render_stale = true;
}

// Keeps the tone index, so a palette or isotherm change repeats only the colour lookup. Several
// changes before the next paint cost one render.
void ThermalCanvas::rebuild()
{
    m_render_stale = true;
    update();
}

// Does nothing until something has marked the picture stale. The costly step, tones from
// temperatures, is redone only when the index is empty or the span differs from the one it was
// made for.
void ThermalCanvas::ensure_rendered()
{
    if (!m_render_stale)
        return;
    m_render_stale = false;
    // The camera's own picture has no temperatures, so palette, span and isotherm do not affect
    // it.
    if (!m_temp) {
        m_rendered = m_rgb_fallback.isNull() ? QImage()
                                             : m_rgb_fallback.convertToFormat(QImage::Format_RGB888);
        return;
    }
    const decode::TempMatrix& t = *m_temp;
    double lo = m_lo;
    double hi = m_hi;
    // Guards against an empty or reversed span: 20 to 20 is rendered as 20 to 20.000001. Only the
    // local copies change, so the scale labels still show the span that was set.
    if (!(hi > lo))
        hi = lo + 1e-6;
    if (m_tone_index.empty() || m_tone_window != std::make_pair(lo, hi)) {
        const std::vector<double> tones = _plateau_norm(t, lo, hi);
        m_tone_index.resize(tones.size());
        for (size_t i = 0; i < tones.size(); ++i) {
            const double v = tones[i] * 255.0;
            // Truncates and clamps to a palette index: 0.5 gives 127.5 and so 127, 1.0 gives 255,
            // and a tone that is not a number fails both comparisons and gives 0.
            m_tone_index[i] = static_cast<uint8_t>(v >= 255.0 ? 255 : (v > 0 ? static_cast<int>(v) : 0));
        }
        m_tone_window = {lo, hi};
    }
    const Lut& lut = palette_lut(m_palette);
    QImage img(t.W, t.H, QImage::Format_RGB888);
    for (int y = 0; y < t.H; ++y) {
        // Rows are addressed through scanLine because QImage pads them to four bytes: 161 pixels
        // take 483 bytes but occupy 484. The tone index has no padding, hence y * W.
        uchar* line = img.scanLine(y);
        const uint8_t* idx = m_tone_index.data() + static_cast<size_t>(y) * t.W;
        for (int x = 0; x < t.W; ++x)
            std::memcpy(line + 3 * x, lut[idx[x]].data(), 3);
    }
    // Has to follow the palette loop, which writes every pixel and would wipe out the isotherm's
    // colours.
    if (m_iso)
        apply_isotherm(img, t, m_iso);
    m_rendered = std::move(img);
    ++m_render_count;
}

// Renders first if needed, so a span or palette set just before is included without waiting for a
// paint event. The reference is to the member, whose content changes with the next render.
const QImage& ThermalCanvas::rendered_image()
{
    ensure_rendered();
    return m_rendered;
}

void ThermalCanvas::set_palette(const std::string& name)
{
    if (name == m_palette)
        return;
    m_palette = name;
    rebuild();
}

// Stores the bounds unchecked, even equal or reversed; ensure_rendered widens its own copy when it
// needs to.
void ThermalCanvas::set_span(double lo, double hi)
{
    if (lo == m_lo && hi == m_hi)
        return;
    m_lo = lo;
    m_hi = hi;
    rebuild();
}

void ThermalCanvas::set_iso(const std::optional<Isotherm>& iso)
{
    // An isotherm with an empty mode is stored as none. With a single form for "off", the
    // comparison below sees that nothing changed and skips the render.
    std::optional<Isotherm> copy = iso;
    if (copy && copy->mode.empty())
        copy.reset();
    if (copy == m_iso)
        return;
    m_iso = std::move(copy);
    rebuild();
}

void ThermalCanvas::set_mode(const QString& mode)
{
    m_mode = mode;
    // A half-drawn band is dropped, so releasing the button after a change of tool does not place
    // a box.
    m_band.reset();
    tool_cursor();
}

void ThermalCanvas::tool_cursor()
{
    setCursor(m_mode == QLatin1String("select") ? Qt::ArrowCursor : Qt::CrossCursor);
}

// Replaces the temperatures beneath the existing markers: each is measured again, while selection,
// span and zoom stay. An empty matrix is ignored.
void ThermalCanvas::set_temp_field(decode::TempMatrix temp)
{
    if (temp.empty())
        return;
    m_temp = std::move(temp);
    for (Marker& m : m_markers)
        measure(m, *m_temp);  // a box without statistics keeps its readings
    invalidate_tones();
    update();
    emit measurementsChanged();
}

// Unlike delete_selected, this neither calls the undo hook nor emits selChanged; a caller that
// needs either has to see to it.
void ThermalCanvas::clear()
{
    m_markers.clear();
    m_sel.reset();
    m_drag.reset();
    update();
    emit measurementsChanged();
}

// Builds new markers from the coordinates alone, so readings and numbers are not carried over;
// load_markers measures again from those coordinates.
std::vector<Marker> ThermalCanvas::export_markers() const
{
    std::vector<Marker> out;
    out.reserve(m_markers.size());
    for (const Marker& m : m_markers)
        out.push_back(m.is_spot() ? Marker::spot(m.x, m.y)
                                  : Marker::box(m.rect[0], m.rect[1], m.rect[2], m.rect[3]));
    return out;
}

void ThermalCanvas::load_markers(const std::vector<Marker>& stored)
{
    // Measures against the current matrix, so set_data must have run for this photo first.
    m_markers = measured_markers(stored, m_temp);
    m_sel.reset();
    m_drag.reset();
    update();
    emit measurementsChanged();
}

void ThermalCanvas::set_markers(std::vector<Marker> markers)
{
    // Takes the markers with the readings they already hold and only renumbers them. Nothing is
    // measured and no signal is sent, so the caller refreshes whatever depends on them.
    m_markers = std::move(markers);
    renumber(m_markers);
    m_sel.reset();
    m_drag.reset();
    update();
}

// An index outside the list clears the selection. No selChanged is emitted, so a slot that answers
// that signal can call this without starting a loop.
void ThermalCanvas::set_selection(std::optional<int> index)
{
    if (index && (*index < 0 || *index >= static_cast<int>(m_markers.size())))
        index.reset();
    m_sel = index;
    update();
}

// Grabs the widget as painted, so the result has the widget's size and includes the background,
// markers and scale.
QPixmap ThermalCanvas::render_pixmap() { return grab(); }

std::vector<std::pair<std::string, double>> ThermalCanvas::value_options() const
{
    return analyzer::value_options(m_markers, m_temp);
}

void ThermalCanvas::set_visual(QImage visual, bool alone, bool split)
{
    m_visual = std::move(visual);
    // Both views need an actual picture; with a null one the flags stay off and the canvas goes on
    // showing the thermal image alone.
    m_show_visual = alone && !m_visual.isNull();
    m_split_visual = split && !m_visual.isNull();
    m_drag.reset();
    m_band.reset();
    update();
}

void ThermalCanvas::set_show_markers(bool on)
{
    m_show_markers = on;
    update();
}

void ThermalCanvas::set_show_labels(bool on)
{
    m_show_labels = on;
    update();
}

// The daylight picture does not count: with only that loaded, mouse input is ignored.
bool ThermalCanvas::has_image() const { return m_temp.has_value() || !m_rgb_fallback.isNull(); }

// The unit is looked up on each call, so a changed preference shows at the next paint.
QString ThermalCanvas::fmt(double c) const
{
    return QString::fromStdString(units::fmt_temp(c, _disp_temp_unit()));
}

// Must run before the markers are touched, so that the hook can still capture the state to return
// to. `coalesce` is set only by nudging, where a run of key presses may count as one step.
void ThermalCanvas::call_undo(const QString& tag, bool coalesce)
{
    if (undo_hook)
        undo_hook(tag, coalesce);
}

// ---------------------------------------------------------------- geometry

ThermalCanvas::Geometry ThermalCanvas::fit() const
{
    // Screen position is offset plus pixel times scale. Zoom 1 means the whole image fits under
    // the top margin and, in the split view, inside the left half.
    Geometry g;
    if (m_temp) {
        g.iw = m_temp->W;
        g.ih = m_temp->H;
    } else if (!m_rgb_fallback.isNull()) {
        g.iw = m_rgb_fallback.width();
        g.ih = m_rgb_fallback.height();
    }
    // Each half gives up 6 pixels beside the dividing line: a widget 1000 wide leaves 494 for the
    // thermal picture.
    g.avail_w = (m_split_visual && !m_visual.isNull()) ? std::max(1, width() / 2 - 6) : width();
    const double h = height();
    // The tighter direction decides: a 160 x 120 image in 640 x 400 of free space gives min(4,
    // 3.33) = 3.33, and zoom 2 doubles that to 6.67.
    const double base = std::min(g.avail_w / g.iw, (h - TOP_MARGIN) / g.ih);
    // The base turns negative when the widget is lower than the top margin; the floor keeps the
    // scale positive, as to_pixel and set_zoom divide by it.
    g.scale = std::max(1e-6, base * m_zoom);
    const double dw = g.iw * g.scale;
    const double dh = g.ih * g.scale;
    // The limited offset is written back to m_pan although the method is const. set_zoom adds to
    // m_pan, so it has to start from the offset really in use and not from one beyond the edge.
    auto* self = const_cast<ThermalCanvas*>(this);
    if (dw <= g.avail_w) {
        g.ox = (g.avail_w - dw) / 2.0;
    } else {
        // Keeps the image edges from coming inside the view: 1000 drawn in 600 available allows
        // offsets from -400 to 0.
        g.ox = std::max(g.avail_w - dw, std::min(0.0, m_pan.x()));
        self->m_pan.setX(g.ox);
    }
    if (dh <= h - TOP_MARGIN) {
        // Beside the visible photo, which is centred in its half, the thermal
        // picture is centred too so the two line up; alone it keeps to the top.
        g.oy = (m_split_visual && !m_visual.isNull()) ? std::max(double(TOP_MARGIN), (h - dh) / 2.0)
                                                       : double(TOP_MARGIN);
    } else {
        g.oy = std::max(h - dh, std::min(double(TOP_MARGIN), m_pan.y()));
        self->m_pan.setY(g.oy);
    }
    return g;
}

QRectF ThermalCanvas::image_rect() const
{
    const Geometry g = fit();
    return QRectF(g.ox, g.oy, g.iw * g.scale, g.ih * g.scale);
}

QPointF ThermalCanvas::to_pixel(QPointF pos) const
{
    // With offset 20 and scale 4, widget x 62 becomes pixel 10.5. Positions outside the picture
    // are clamped to its edge, so a gesture can leave the image and still yield valid pixels.
    const Geometry g = fit();
    const double x = std::clamp((pos.x() - g.ox) / g.scale, 0.0, double(g.iw - 1));
    const double y = std::clamp((pos.y() - g.oy) / g.scale, 0.0, double(g.ih - 1));
    return {x, y};
}

QPointF ThermalCanvas::to_widget(QPointF pixel) const
{
    // Not clamped, so pixels scrolled out of view land outside the widget. A whole coordinate maps
    // to the pixel's top left corner, not to its centre.
    const Geometry g = fit();
    return {g.ox + pixel.x() * g.scale, g.oy + pixel.y() * g.scale};
}

// Ask this before to_pixel where the margins must not count, since to_pixel would turn a click
// there into an edge pixel. The drawn picture is cut to its own area because, zoomed in, it
// extends past it.
bool ThermalCanvas::inside_thermal(QPointF pos) const
{
    const Geometry g = fit();
    const QRectF drawn(g.ox, g.oy, g.iw * g.scale, g.ih * g.scale);
    const QRectF area(0, 0, g.avail_w, height());
    return drawn.intersected(area).contains(pos);
}

std::optional<ThermalCanvas::Hit> ThermalCanvas::hit(QPointF pos) const
{
    // The tolerance is in widget pixels, so handles are equally easy to grab at any zoom.
    const auto near = [&pos](QPointF c, double tol) {
        return std::abs(pos.x() - c.x()) <= tol && std::abs(pos.y() - c.y()) <= tol;
    };
    // Searched from the end because later markers are painted on top. Within a box the corners are
    // tried before the body, or a corner could never be grabbed from inside; spots are tried after
    // all boxes.
    for (int i = static_cast<int>(m_markers.size()) - 1; i >= 0; --i) {
        const Marker& m = m_markers[i];
        if (!m.is_box())
            continue;
        const auto& r = m.rect;
        const std::pair<const char*, QPointF> corners[] = {
            {"tl", to_widget({r[0], r[1]})},
            {"tr", to_widget({r[2], r[1]})},
            {"bl", to_widget({r[0], r[3]})},
            {"br", to_widget({r[2], r[3]})},
        };
        for (const auto& [name, c] : corners)
            if (near(c, HANDLE))
                return Hit{i, QString::fromLatin1(name)};
        const QRectF body = QRectF(corners[0].second, corners[3].second).normalized();
        if (pos.x() >= body.left() && pos.x() <= body.right() && pos.y() >= body.top() &&
            pos.y() <= body.bottom())
            return Hit{i, QStringLiteral("body")};
    }
    for (int i = static_cast<int>(m_markers.size()) - 1; i >= 0; --i) {
        const Marker& m = m_markers[i];
        if (m.is_spot() && near(to_widget({double(m.x), double(m.y)}), HANDLE + 3))
            return Hit{i, QStringLiteral("spot")};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- view

void ThermalCanvas::set_zoom(double z, std::optional<QPointF> anchor)
{
    // The lower limit of 1 is the fitted image, so it cannot be zoomed out further.
    z = std::clamp(z, 1.0, MAX_ZOOM);
    if (std::abs(z - m_zoom) < 1e-9)
        return;
    const QPointF a = anchor.value_or(QPointF(width() / 2.0, height() / 2.0));
    const Geometry g = fit();
    // Keeps the image point under the anchor in place. With offset 0 and scale 4, anchor x 200 is
    // pixel 50; at scale 8 that pixel would be at 400, so the pan gets 200 - 400 = -200 and it is
    // back at 200. The pixel is taken before m_zoom changes and is not clamped, so anchors off the
    // picture work too.
    const QPointF pixel((a.x() - g.ox) / g.scale, (a.y() - g.oy) / g.scale);
    m_zoom = z;
    const Geometry g2 = fit();
    m_pan += a - QPointF(g2.ox + pixel.x() * g2.scale, g2.oy + pixel.y() * g2.scale);
    // Back at the fitted size the pan is dropped, so that a leftover does not shift the next zoom.
    // The tolerance absorbs rounding from repeated zoom steps.
    if (m_zoom <= 1.001)
        m_pan = QPointF(0, 0);
    update();
}

void ThermalCanvas::reset_view()
{
    m_zoom = 1.0;
    m_pan = QPointF(0, 0);
    update();
}

// ---------------------------------------------------------------- editing

void ThermalCanvas::add_spot(const QPointF& px)
{
    // Truncation picks the pixel under the pointer: 10.9 is still pixel 10. The spot limit is not
    // checked here, so callers check it beforehand.
    place_marker(Marker::spot(static_cast<int>(px.x()), static_cast<int>(px.y())));
    update();
}

// Requires m_temp, which is dereferenced unchecked. The new marker goes last in the list and
// becomes the selection; repainting is left to the caller.
void ThermalCanvas::place_marker(Marker m)
{
    call_undo(QStringLiteral("marker"));
    measure(m, *m_temp);
    m_markers.push_back(std::move(m));
    renumber(m_markers);
    m_sel = static_cast<int>(m_markers.size()) - 1;
    emit measurementsChanged();
    emit selChanged();
}

bool ThermalCanvas::delete_selected()
{
    if (!m_sel || *m_sel >= static_cast<int>(m_markers.size()))
        return false;
    call_undo(QStringLiteral("del"));
    m_markers.erase(m_markers.begin() + *m_sel);
    m_sel.reset();
    // A drag refers to its marker by index, which after the erase could mean a different one.
    m_drag.reset();
    renumber(m_markers);
    update();
    emit measurementsChanged();
    emit selChanged();
    return true;
}

bool ThermalCanvas::make_selected_first()
{
    if (!m_sel || *m_sel >= static_cast<int>(m_markers.size()))
        return false;
    const int i = *m_sel;
    const std::string type = m_markers[i].type;
    const auto first = std::find_if(m_markers.begin(), m_markers.end(),
                                    [&type](const Marker& m) { return m.type == type; });
    const int j = static_cast<int>(first - m_markers.begin());
    // Already the first of its type: returns before the undo hook, so no empty step is recorded.
    if (j >= i)
        return false;
    call_undo(QStringLiteral("front"));
    // Moves one marker forward and keeps the order of the rest, where a swap would not. From Bx1,
    // Sp1, Sp2, Sp3 with Sp3 selected, i is 3 and j is 1; the old Sp3 lands before the old Sp1 and
    // is renumbered to Sp1.
    std::rotate(m_markers.begin() + j, m_markers.begin() + i, m_markers.begin() + i + 1);
    renumber(m_markers);
    m_sel = j;
    update();
    emit measurementsChanged();
    emit selChanged();
    return true;
}

bool ThermalCanvas::nudge_selected(int dx, int dy)
{
    if (!m_temp || !m_sel || *m_sel >= static_cast<int>(m_markers.size()))
        return false;
    // The move is tried on a copy, so a refused one changes nothing and records no undo step.
    Marker moved = m_markers[*m_sel];
    if (moved.is_spot()) {
        // A spot stops at the image edge, and counts as unmoved only when neither coordinate
        // changed.
        moved.x = std::clamp(moved.x + dx, 0, m_temp->W - 1);
        moved.y = std::clamp(moved.y + dy, 0, m_temp->H - 1);
        if (moved.x == m_markers[*m_sel].x && moved.y == m_markers[*m_sel].y)
            return false;
    } else {
        auto& r = moved.rect;
        r = {r[0] + dx, r[1] + dy, r[2] + dx, r[3] + dy};
        // A box moves as a whole and is not clamped; the step is refused when the new place yields
        // no statistics.
        if (!box_stats(*m_temp, r[0], r[1], r[2], r[3]))
            return false;
    }
    call_undo(QStringLiteral("nudge"), true);
    measure(moved, *m_temp);
    m_markers[*m_sel] = moved;
    update();
    emit measurementsChanged();
    return true;
}

// Works from the marker as it was at the press, not from its last position, so rounding does not
// add up and a box that stopped at a limit follows again once the pointer returns. The undo step
// was recorded at the press, which makes a whole drag one step.
void ThermalCanvas::apply_drag(QPointF p)
{
    if (!m_drag || !m_temp || m_drag->index >= static_cast<int>(m_markers.size()))
        return;
    Marker& m = m_markers[m_drag->index];
    const Marker& before = m_drag->before;
    if (m.is_spot()) {
        // The offset keeps the spot from jumping to the pointer: a spot at 10 grabbed at 10.6 has
        // offset -0.6, so a pointer at 13.2 gives 12.6 and the spot goes to 13.
        const double nx = std::clamp(p.x() + m_drag->spot_offset.x(), 0.0, double(m_temp->W - 1));
        const double ny = std::clamp(p.y() + m_drag->spot_offset.y(), 0.0, double(m_temp->H - 1));
        m.x = static_cast<int>(round_even(nx));
        m.y = static_cast<int>(round_even(ny));
        measure(m, *m_temp);
    } else {
        const double dx = p.x() - m_drag->grab.x();
        const double dy = p.y() - m_drag->grab.y();
        auto r = before.rect;
        const QString& part = m_drag->part;
        if (part == QLatin1String("body")) {
            r = {r[0] + dx, r[1] + dy, r[2] + dx, r[3] + dy};
        } else if (part == QLatin1String("tl")) {
            r[0] += dx;
            r[1] += dy;
        } else if (part == QLatin1String("tr")) {
            r[2] += dx;
            r[1] += dy;
        } else if (part == QLatin1String("bl")) {
            r[0] += dx;
            r[3] += dy;
        } else if (part == QLatin1String("br")) {
            r[2] += dx;
            r[3] += dy;
        }
        for (double& v : r)
            v = round_even(v);
        // A box must keep at least 2 x 2 pixels inside the image: below that
        // its readings would go stale and the box would vanish at the next
        // open, so the gesture stops at the last size that measures.
        if (!box_stats(*m_temp, r[0], r[1], r[2], r[3]))
            return;
        m.rect = r;
        measure(m, *m_temp);
    }
    update();
    emit measurementsChanged();
}

// ---------------------------------------------------------------- events

void ThermalCanvas::mousePressEvent(QMouseEvent* event)
{
    // While the daylight picture is shown alone the markers are hidden, so a press must not change
    // them.
    if (!has_image() || m_show_visual)
        return;
    const QPointF pos = event->position();
    // Right-click opens the context menu (contextMenuEvent) and places nothing.
    if (event->button() == Qt::RightButton)
        return;
    const bool zoomed = m_zoom > 1.001;
    // Tested before the tools, so that Space with the left button pans in spot and box mode too
    // instead of placing something.
    if (zoomed && (event->button() == Qt::MiddleButton ||
                   (event->button() == Qt::LeftButton && m_space_down))) {
        m_panning = std::make_pair(event->globalPosition(), m_pan);
        setCursor(Qt::ClosedHandCursor);
        return;
    }
    if (m_mode == QLatin1String("spot") || m_mode == QLatin1String("box")) {
        // Letterbox margins and the daylight half are not part of the image.
        if (!m_temp || !inside_thermal(pos))
            return;
        const QPointF px = to_pixel(pos);
        if (m_mode == QLatin1String("spot")) {
            if (spot_count(m_markers) >= MAX_SPOTS) {
                emit hover(QStringLiteral("Maximum of 10 spots reached"));
                return;
            }
            add_spot(px);
            emit markerPlaced();
        } else {
            // Both ends start at the same point and are kept in image pixels, so the band stays on
            // the same part of the picture if the zoom changes meanwhile.
            m_band = std::make_pair(px, px);
            update();
        }
        return;
    }
    const std::optional<Hit> h = hit(pos);
    // A press on empty image clears the selection.
    const std::optional<int> new_sel = h ? std::optional<int>(h->index) : std::nullopt;
    if (new_sel != m_sel) {
        m_sel = new_sel;
        emit selChanged();
    }
    if (h) {
        call_undo(QStringLiteral("drag"));
        Drag d;
        d.index = h->index;
        d.part = h->part;
        d.grab = to_pixel(pos);
        // This copy is the base for every step of the drag and what Escape restores.
        d.before = m_markers[h->index];
        if (d.before.is_spot())
            d.spot_offset = QPointF(d.before.x, d.before.y) - d.grab;
        m_drag = d;
    }
    update();
}

void ThermalCanvas::mouseMoveEvent(QMouseEvent* event)
{
    if (m_show_visual)
        return;
    const QPointF pos = event->position();
    if (m_panning) {
        // Always start pan plus total movement; fit() limits the result to the image edges at the
        // next paint.
        m_pan = m_panning->second + (event->globalPosition() - m_panning->first);
        update();
        return;
    }
    if (m_temp && inside_thermal(pos)) {
        const QPointF px = to_pixel(pos);
        emit hover(QStringLiteral("x=%1, y=%2    %3")
                       .arg(static_cast<int>(px.x()))
                       .arg(static_cast<int>(px.y()))
                       .arg(fmt(spot_temp(*m_temp, px.x(), px.y()))));
    }
    if (m_band) {
        m_band->second = to_pixel(pos);
        update();
    } else if (m_drag) {
        apply_drag(to_pixel(pos));
    } else if (m_mode == QLatin1String("select")) {
        // Only the select tool changes the cursor by what lies under it; the other tools keep the
        // cross set by tool_cursor.
        const std::optional<Hit> h = hit(pos);
        if (!h)
            setCursor(m_space_down && m_zoom > 1.001 ? Qt::OpenHandCursor : Qt::ArrowCursor);
        else if (h->part == QLatin1String("tl") || h->part == QLatin1String("br"))
            setCursor(Qt::SizeFDiagCursor);
        else if (h->part == QLatin1String("tr") || h->part == QLatin1String("bl"))
            setCursor(Qt::SizeBDiagCursor);
        else
            setCursor(Qt::SizeAllCursor);
    }
}

void ThermalCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_panning) {
        m_panning.reset();
        tool_cursor();
        return;
    }
    if (m_band) {
        const auto band = *m_band;
        // Cleared before place_marker emits its signals, so slots do not find a gesture still in
        // progress.
        m_band.reset();
        if (m_temp) {
            const double x0 = std::trunc(band.first.x()), y0 = std::trunc(band.first.y());
            const double x1 = std::trunc(band.second.x()), y1 = std::trunc(band.second.y());
            // Ends at 10.7 and 40.2 become pixels 10 and 40. A band too small to measure, such as
            // a plain click, places nothing.
            if (box_stats(*m_temp, x0, y0, x1, y1)) {
                place_marker(Marker::box(x0, y0, x1, y1));
                emit markerPlaced();
            }
        }
        update();
    }
    // The marker already holds its final position from the last move, so ending the drag needs
    // nothing more.
    m_drag.reset();
}

void ThermalCanvas::wheelEvent(QWheelEvent* event)
{
    if (!has_image() || m_show_visual) {
        event->ignore();
        return;
    }
    // A usual wheel notch is 120 units and zooms by 1.25. Finer devices send parts of it: 60 units
    // zoom by the square root, about 1.118, so two of them equal one notch.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0)
        set_zoom(m_zoom * std::pow(1.25, steps), event->position());
    event->accept();
}

void ThermalCanvas::keyPressEvent(QKeyEvent* event)
{
    if (m_show_visual) {
        QWidget::keyPressEvent(event);
        return;
    }
    const int key = event->key();
    if (key == Qt::Key_Escape && (m_drag || m_band)) {
        // Escape ends the gesture, not the window: the marker goes back to
        // where the press found it.
        if (m_drag && m_drag->index < static_cast<int>(m_markers.size())) {
            m_markers[m_drag->index] = m_drag->before;
            m_drag.reset();
            emit measurementsChanged();
        }
        m_band.reset();
        update();
        event->accept();
        return;
    }
    if ((key == Qt::Key_Delete || key == Qt::Key_Backspace) && m_sel) {
        delete_selected();
        event->accept();
        return;
    }
    // Not during a drag, because the next mouse move would recompute the marker from its state at
    // the press and lose the nudge.
    if (m_sel && !m_drag &&
        (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down)) {
        const int step = (event->modifiers() & Qt::ShiftModifier) ? 10 : 1;
        const int dx = key == Qt::Key_Left ? -step : key == Qt::Key_Right ? step : 0;
        const int dy = key == Qt::Key_Up ? -step : key == Qt::Key_Down ? step : 0;
        nudge_selected(dx, dy);
        // Accepted even when the nudge was refused, so an arrow key at the image edge does not go
        // on to the parent window.
        event->accept();
        return;
    }
    if (key == Qt::Key_Space) {
        // A held key repeats its press event; only the first one sets the state, but the repeats
        // are consumed as well.
        if (!event->isAutoRepeat()) {
            m_space_down = true;
            if (m_zoom > 1.001)
                setCursor(Qt::OpenHandCursor);
        }
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ThermalCanvas::keyReleaseEvent(QKeyEvent* event)
{
    // Auto-repeat can also send releases while the key is still down; those must not end panning
    // mode.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        m_space_down = false;
        // During a pan the closed hand stays until the button is released, which restores the
        // tool's cursor.
        if (!m_panning)
            tool_cursor();
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void ThermalCanvas::focusOutEvent(QFocusEvent* event)
{
    // Without focus the release of Space goes elsewhere, and the key would seem held from then on.
    m_space_down = false;
    QWidget::focusOutEvent(event);
}

void ThermalCanvas::contextMenuEvent(QContextMenuEvent* event)
{
    // No menu during a gesture: deleting or reordering markers would change what the drag's index
    // refers to.
    if (!has_image() || m_show_visual || m_drag || m_band)
        return;
    const QPointF pos = event->pos();
    QMenu menu(this);
    const std::optional<Hit> h = hit(pos);
    if (h) {
        // The marker is selected first because both menu actions work on the selection.
        if (m_sel != h->index) {
            m_sel = h->index;
            emit selChanged();
            update();
        }
        const Marker& m = m_markers[h->index];
        const QString name = QStringLiteral("%1%2").arg(m.is_spot() ? "Sp" : "Bx").arg(m.n);
        menu.addAction(QStringLiteral("Delete %1").arg(name), this, [this] { delete_selected(); });
        QAction* first = menu.addAction(
            m.is_spot() ? QStringLiteral("Make this Sp1 (the report's spot)")
                        : QStringLiteral("Make this Bx1 (the report's box)"),
            this, [this] { make_selected_first(); });
        first->setEnabled(m.n > 1);
    } else if (m_temp && inside_thermal(pos)) {
        QAction* add = menu.addAction(QStringLiteral("Add spot here"), this, [this, pos] {
            add_spot(to_pixel(pos));
        });
        // The same limit as for a click, checked here because add_spot does not.
        add->setEnabled(spot_count(m_markers) < MAX_SPOTS);
    }
    if (m_zoom > 1.001) {
        menu.addSeparator();
        menu.addAction(QStringLiteral("Fit image to window"), this, [this] { reset_view(); });
    }
    if (!menu.isEmpty())
        menu.exec(event->globalPos());
    event->accept();
}

// ---------------------------------------------------------------- painting

void ThermalCanvas::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), BACKGROUND);
    if (m_show_visual && !m_visual.isNull()) {
        const QSize s = m_visual.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, m_visual);
        return;
    }
    if (!has_image()) {
        p.setPen(QColor(QStringLiteral("#9fb3c8")));
        p.setFont(canvas_font(12, false));
        p.drawText(rect(), Qt::AlignCenter,
                   QStringLiteral("Open a thermal image to begin (FLIR, HikMicro, Fluke, Testo)"));
        return;
    }
    // From here on m_rendered is current; this is where changes that were only marked stale take
    // effect.
    ensure_rendered();
    const Geometry g = fit();
    p.save();
    // In the split view a zoomed picture is wider than its half and would otherwise run into the
    // daylight photo.
    p.setClipRect(QRectF(0, 0, g.avail_w, height()));
    p.drawImage(QRectF(g.ox, g.oy, g.iw * g.scale, g.ih * g.scale), m_rendered);
    p.restore();

    if (m_split_visual && !m_visual.isNull()) {
        const int mid = width() / 2;
        p.setPen(QColor(255, 255, 255, 60));
        p.drawLine(mid, 0, mid, height());
        // Mirrors the width fit() uses: in a widget 1000 wide this starts at 506 and is 494 wide,
        // the same as the thermal side.
        const QRect area(mid + 6, 4, std::max(1, width() - mid - 6), std::max(1, height() - 8));
        const QSize s = m_visual.size().scaled(area.size(), Qt::KeepAspectRatio);
        const QRect target(area.x() + (area.width() - s.width()) / 2,
                           area.y() + (area.height() - s.height()) / 2, s.width(), s.height());
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, m_visual);
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    }
    p.save();
    p.setClipRect(QRectF(0, 0, g.avail_w, height()));
    if (m_show_markers)
        paint_markers(p, g);
    p.restore();
    paint_scale(p);
    if (m_band) {
        // Converted from pixels at each paint, so the band follows zoom and pan.
        const QRectF r(to_widget(m_band->first), to_widget(m_band->second));
        for (int pass = 0; pass < 2; ++pass) {
            p.setPen(pass == 0 ? QPen(OUTLINE, 3) : QPen(BOX_COL, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRect(r.normalized());
        }
    }
}

// Positions follow the zoom, while line widths, crosses and text keep their size on screen. List
// order is paint order, which hit() searches in reverse.
void ThermalCanvas::paint_markers(QPainter& p, const Geometry&)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(canvas_font(9, true));
    for (int i = 0; i < static_cast<int>(m_markers.size()); ++i) {
        const Marker& m = m_markers[i];
        const bool selected = m_sel && *m_sel == i;
        if (m.is_spot()) {
            const QColor colour = selected ? SEL_COL : SPOT_COL;
            const QPointF c = to_widget({double(m.x), double(m.y)});
            draw_cross(p, c, colour, false);
            if (m_show_labels)
                draw_outlined_text(p, c + QPointF(8, -8),
                                   QStringLiteral("Sp%1 %2").arg(m.n).arg(m.t ? fmt(*m.t) : QString()),
                                   colour);
            continue;
        }
        const QColor colour = selected ? SEL_COL : BOX_COL;
        const auto& r = m.rect;
        const QRectF box = QRectF(to_widget({r[0], r[1]}), to_widget({r[2], r[3]})).normalized();
        for (int pass = 0; pass < 2; ++pass) {
            p.setPen(pass == 0 ? QPen(OUTLINE, 3) : QPen(colour, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRect(box);
        }
        if (m.max_xy)
            draw_cross(p, to_widget({double(m.max_xy->first), double(m.max_xy->second)}), colour,
                       true);
        if (m_show_labels)
            draw_outlined_text(
                p, box.topLeft() + QPointF(0, -8),
                QStringLiteral("Bx%1 max %2").arg(m.n).arg(m.max ? fmt(*m.max) : QString()), colour);
        if (selected) {
            // The squares sit on the same four corners that hit() tests for resizing.
            for (const QPointF c : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()})
                p.fillRect(QRectF(c.x() - 3, c.y() - 3, 6, 6), SEL_COL);
        }
    }
    p.setRenderHint(QPainter::Antialiasing, false);
}

std::optional<QRectF> ThermalCanvas::scale_bar_rect() const
{
    if (!m_temp || m_show_visual)
        return std::nullopt;
    // The scale belongs to the picture it reads: it runs along the visible
    // part of the drawn image, not the whole widget, which in the side-by-side
    // view is much taller than the picture.
    const Geometry g = fit();
    const double top = std::max(0.0, g.oy);
    const double bottom = std::min(double(height()), g.oy + g.ih * g.scale);
    // 26 pixels at each end are reserved for the labels: a visible height of 300 leaves a bar of
    // 248. At 120 or less there is no scale at all.
    if (bottom - top <= 120)
        return std::nullopt;
    const double right = std::min(g.avail_w, g.ox + g.iw * g.scale) - 10;
    return QRectF(right - 13, top + 26, 13, bottom - top - 52);
}

void ThermalCanvas::paint_scale(QPainter& p)
{
    const std::optional<QRectF> where = scale_bar_rect();
    if (!where)
        return;
    const QRectF bar = *where;
    const double right = bar.right();
    // Runs from bottom to top, so palette position 0 lies at the low end, beside the label for
    // m_lo.
    QLinearGradient grad(bar.bottomLeft(), bar.topLeft());
    for (const PaletteStop& s : palette_stops(m_palette))
        grad.setColorAt(s.pos, QColor(s.r, s.g, s.b));
    p.fillRect(bar, grad);
    p.setPen(QPen(QColor(255, 255, 255, 90), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(bar);
    p.setFont(canvas_font(8, true));
    p.setPen(QColor(QStringLiteral("#e8eef6")));
    // Each label is 16 high with a gap of 4, so it takes 20 of the 26 pixels that scale_bar_rect
    // leaves above and below the bar.
    p.drawText(QRectF(right - 74, bar.top() - 4 - 16, 74, 16), Qt::AlignRight | Qt::AlignVCenter,
               fmt(m_hi));
    p.drawText(QRectF(right - 74, bar.bottom() + 4, 74, 16), Qt::AlignRight | Qt::AlignVCenter,
               fmt(m_lo));
}

}  // namespace kvr::analyzer
