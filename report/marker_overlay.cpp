/*
 * Draws a temperature matrix as a false-colour picture with scale bar, reading panel, logo and
 * labelled markers, and packs the result into a PNG. A photograph's matrix and tags are gathered
 * into an OverlaySource, the markers are measured once, and the picture, its colour window, the
 * panel and the labels all take their numbers from those readings. Drawing goes from back to
 * front, collecting the areas that later labels must avoid. Fonts are loaded once per process, the
 * last prepared logo is shared behind a mutex, and the PNG writer keeps its buffers per thread. A
 * QGuiApplication must exist before anything is drawn.
 */
#include "report/marker_overlay.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <libdeflate.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSaveFile>

#include "analyzer/image_loader.h"
#include "analyzer/thermal_render.h"
#include "decode/dispatch.h"
#include "decode/radiometric.h"
#include "report/branding.h"
#include "report/lanczos.h"

namespace kvr::report {
namespace fs = std::filesystem;

namespace {

const QColor WHITE(255, 255, 255, 255);
const QColor HOT_DOT(225, 40, 40, 255);
const QColor COLD_DOT(60, 120, 255, 255);
// The fourth number is opacity out of 255, so the picture shows through: 150 is about 59 % for the
// label pills, 110 about 43 % for the panel and 105 about 41 % for the scale bar's backdrop.
const QColor PILL_BG(0, 0, 0, 150);
const QColor PANEL_BG(10, 8, 20, 110);
const QColor SCALE_BG(10, 8, 20, 105);
const QColor SCALE_FRAME(220, 220, 230, 255);
const QColor TICK(235, 235, 240);

// Folders in order of preference: the one named by KVR_FONT_DIR, then the system folders, then the
// user's own under HOME. None is checked for existence here, since load_first tests each file it
// tries.
std::vector<fs::path> font_dirs()
{
    std::vector<fs::path> dirs;
    if (const char* d = std::getenv("KVR_FONT_DIR"); d && *d)
        dirs.emplace_back(d);
    for (const char* d : {"/usr/share/fonts/truetype/msttcorefonts", "/usr/share/fonts/truetype/liberation2",
                          "/usr/share/fonts/truetype/liberation", "/usr/share/fonts/liberation",
                          "/usr/share/fonts/TTF", "/usr/share/fonts/truetype", "/usr/local/share/fonts",
                          "C:/Windows/Fonts"})
        dirs.emplace_back(d);
    if (const char* home = std::getenv("HOME"); home && *home) {
        dirs.emplace_back(fs::path(home) / ".fonts");
        dirs.emplace_back(fs::path(home) / ".local/share/fonts");
    }
    return dirs;
}

// The family of the first of `names` found in the font folders that Qt can
// load; "" when none.
QString load_first(std::initializer_list<const char*> names)
{
    const auto dirs = font_dirs();
    // Names are the outer loop, so a preferred face in the last folder beats a second choice in
    // the first one.
    for (const char* name : names) {
        for (const auto& dir : dirs) {
            // The error code keeps a missing or unreadable folder from throwing; the file just
            // counts as not found.
            std::error_code ec;
            const fs::path file = dir / name;
            if (!fs::is_regular_file(file, ec))
                continue;
            const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
            // A file Qt cannot load is passed over and the search goes on, so a damaged font does
            // not hide a good one further down the list.
            if (id < 0)
                continue;
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty())
                return families.first();
        }
    }
    return {};
}

// The size is in pixels of the canvas, not points, so the layout does not depend on the screen's
// resolution. Without a font of our own the application's font stands in.
QFont make_font(bool bold, int pixel_size)
{
    const OverlayFonts& f = overlay_fonts();
    QFont font;
    if (!f.found)
        font = QGuiApplication::font();
    else
        font = QFont(bold ? f.bold : f.regular);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(std::max(1, pixel_size));
    // The loader hands back only a family name, which the bold and regular files of a family can
    // share, so the weight has to be asked for here.
    font.setBold(bold);
    return font;
}

// A text drawn the way the picture places its texts: `top` is the top of
// the font's ascent, `x` the start of the pen.
void draw_text(QPainter& p, const QFont& font, double x, double top, const QString& text, const QColor& colour)
{
    p.setFont(font);
    p.setPen(colour);
    p.drawText(QPointF(x, top + QFontMetricsF(font).ascent()), text);
}

// The box of the ink that draw_text would put down for the same arguments. Qt measures it from the
// baseline, so it is moved down by the ascent, just as draw_text moves the pen; the two must
// change together or pills no longer fit their text.
QRectF text_box(const QFont& font, double x, double top, const QString& text)
{
    const QFontMetricsF fm(font);
    QRectF ink = fm.tightBoundingRect(text);
    // Text without ink, such as blanks, has an empty tight box; its advance width and the font's
    // height are used instead so that the pill still has a size.
    if (ink.isEmpty())
        ink = QRectF(0, -fm.ascent(), fm.horizontalAdvance(text), fm.height());
    return ink.translated(x, top + fm.ascent());
}

// Moves `r` by the least amount that puts it inside `bounds` (left/top win
// when it is larger).
QPointF shift_inside(const QRectF& r, const QRectF& bounds)
{
    // With bounds from 0 to 640, a box from 600 to 700 moves by -60. One from 100 to 800 first
    // gets -160, which puts its left edge at -60, and the second test then corrects the shift to
    // -100 so that it starts at 0.
    double dx = 0, dy = 0;
    if (r.right() > bounds.right())
        dx = bounds.right() - r.right();
    if (r.left() + dx < bounds.left())
        dx = bounds.left() - r.left();
    if (r.bottom() > bounds.bottom())
        dy = bounds.bottom() - r.bottom();
    if (r.top() + dy < bounds.top())
        dy = bounds.top() - r.top();
    return {dx, dy};
}

// A label with its position, in the same pen terms as draw_text. The box is worked out from the
// current x and top on request, so a copy can be moved by changing those alone.
struct Pill {
    QString text;
    QFont font;
    double x = 0, top = 0;
    QRectF rect() const { return text_box(font, x, top, text).adjusted(-6, -4, 6, 4); }
};

void draw_pill(QPainter& p, const Pill& pill)
{
    p.setPen(Qt::NoPen);
    p.setBrush(PILL_BG);
    p.drawRoundedRect(pill.rect(), 5, 5);
    p.setBrush(Qt::NoBrush);
    draw_text(p, pill.font, pill.x, pill.top, pill.text, WHITE);
}

// A pill moved inside the picture, whose edges would otherwise cut its text.
Pill keep_inside(Pill pill, const QRectF& bounds)
{
    const QPointF d = shift_inside(pill.rect(), bounds);
    pill.x += d.x();
    pill.top += d.y();
    return pill;
}

// The first candidate that lies inside the picture and overlaps none of
// `keep_out` and no label placed before; else the first one moved inside the
// picture. The chosen pill's box joins `placed`.
Pill place_pill(const std::vector<Pill>& candidates, const QRectF& bounds, const std::vector<QRectF>& keep_out,
                std::vector<QRectF>& placed)
{
    // The candidates are in order of preference and there must be at least one, because the
    // fallback takes the front one.
    std::optional<Pill> chosen;
    for (const Pill& c : candidates) {
        const QRectF box = c.rect();
        auto hits = [&](const QRectF& r) { return r.intersects(box); };
        if (bounds.contains(box) && std::none_of(keep_out.begin(), keep_out.end(), hits) &&
            std::none_of(placed.begin(), placed.end(), hits)) {
            chosen = c;
            break;
        }
    }
    // The fallback is only kept inside the picture; it may cover another label or a kept-out area,
    // since a reading that overlaps is preferred to one that is missing.
    if (!chosen)
        chosen = keep_inside(candidates.front(), bounds);
    // The box is taken after any shift, so later labels avoid the place where the pill really is.
    placed.push_back(chosen->rect());
    return *chosen;
}

// Formats with the same arguments as the panel's rows, so that a label and the panel print one
// reading alike.
QString num(double celsius, const std::string& unit)
{
    return QString::fromStdString(units::fmt_temp(celsius, unit, 1, false));
}

// One measured box: its outline as the marker gives it, unclamped, with the statistics of the
// block it covers and the position of its minimum, which coldest looks up separately.
struct BoxDraw {
    double x0, y0, x1, y1;  // sorted corners, matrix pixels
    analyzer::BoxMeasure stats;
    std::pair<int, int> min_xy;
};

// The pixels a box covers, corners in either order, inside the frame: the
// block box_stats measures (first and last column, first and last row).
std::array<int, 4> clamped_block(const decode::TempMatrix& t, const std::array<double, 4>& r)
{
    // The cast drops the fraction before the clamp: in a frame 320 wide, 12.9 becomes column 12,
    // and 400 becomes 319. A box wholly outside the frame therefore shrinks to pixels on its edge
    // rather than to nothing.
    const auto clamp_to = [](double v, int last) { return std::clamp(static_cast<int>(v), 0, last); };
    return {clamp_to(std::min(r[0], r[2]), t.W - 1), clamp_to(std::max(r[0], r[2]), t.W - 1),
            clamp_to(std::min(r[1], r[3]), t.H - 1), clamp_to(std::max(r[1], r[3]), t.H - 1)};
}

// First minimum in row-major order of the block box_stats measured.
std::pair<int, int> coldest(const decode::TempMatrix& t, const std::array<double, 4>& r)
{
    const auto [xa, xb, ya, yb] = clamped_block(t, r);
    std::pair<int, int> at{xa, ya};
    double best = std::numeric_limits<double>::infinity();
    for (int y = ya; y <= yb; ++y)
        for (int x = xa; x <= xb; ++x) {
            const double v = t.at(x, y);
            // Strictly less, so the first of equal minima stays. A NaN compares false and is
            // skipped; if the block holds nothing else, the answer remains its top left pixel.
            if (v < best) {
                best = v;
                at = {x, y};
            }
        }
    return at;
}

// Copies the covered pixels, both end rows and columns included, for the percentiles in window_of.
// Columns 2 to 4 and rows 5 to 6 give 3 * 2 = 6 values.
std::vector<double> region_values(const decode::TempMatrix& t, const std::array<double, 4>& r)
{
    const auto [xa, xb, ya, yb] = clamped_block(t, r);
    std::vector<double> v;
    v.reserve(static_cast<size_t>(xb - xa + 1) * static_cast<size_t>(yb - ya + 1));
    for (int y = ya; y <= yb; ++y)
        for (int x = xa; x <= xb; ++x)
            v.push_back(t.at(x, y));
    return v;
}

// A spot's position in matrix pixels and its reading.
struct SpotDraw {
    int x, y;
    double value;
};

// Everything measured from the markers, in marker order. Positions in these lists give the numbers
// in Sp1 and Bx1, both in the panel and on the picture, so neither list may be reordered or
// filtered between the two.
struct Readings {
    std::vector<SpotDraw> spots;
    std::vector<BoxDraw> boxes;  // measurable ones only
};

// Reads the matrix at the markers. A marker that is neither spot nor box is ignored.
Readings measure(const decode::TempMatrix& temp, const std::vector<analyzer::Marker>& markers)
{
    Readings r;
    for (const auto& m : markers) {
        if (m.is_spot()) {
            r.spots.push_back({m.x, m.y, analyzer::spot_temp(temp, m.x, m.y)});
        } else if (m.is_box()) {
            const auto& c = m.rect;
            auto st = analyzer::box_stats(temp, c[0], c[1], c[2], c[3]);
            // A box without statistics is dropped and takes no number: if the first of two boxes
            // cannot be measured, the second one is shown as Bx1.
            if (!st)
                continue;
            r.boxes.push_back({std::min(c[0], c[2]), std::min(c[1], c[3]), std::max(c[0], c[2]),
                               std::max(c[1], c[3]), *st, coldest(temp, c)});
        }
    }
    return r;
}

// Without display choices all fields are unset, and the code that reads each one applies its own
// default.
analyzer::OverlayShow show_of(const analyzer::RenderOptions& render)
{
    return render.show.value_or(analyzer::OverlayShow{});
}

// Chooses the temperatures at the two ends of the palette, from the most explicit source to the
// least: the caller's window, the camera's, the first box, the whole matrix.
std::pair<double, double> window_of(const OverlaySource& source, const Readings& readings,
                                    const analyzer::RenderOptions& render)
{
    // Both ends are needed; a single one is ignored and the choice moves on.
    if (render.lo && render.hi)
        return {*render.lo, *render.hi};
    if (source.camera_range)
        return *source.camera_range;
    // Percentiles rather than the extremes keep a few stray pixels in the box from stretching the
    // window.
    if (!readings.boxes.empty()) {
        const auto& b = readings.boxes.front();
        const auto values = region_values(source.temp, {b.x0, b.y0, b.x1, b.y1});
        const auto plo = decode::percentile(values, 2.0);
        const auto phi = decode::percentile(values, 99.5);
        // A nearly even box would blow noise up to full contrast. Percentiles of 20.0 and 20.6 are
        // only 0.6 apart, so the window then comes from the whole matrix.
        if (plo && phi && *phi - *plo >= 1.0)
            return {*plo, *phi};
    }
    return analyzer::auto_span(source.temp);
}

// Builds the panel's text from the readings: boxes, then spots, then the difference, then the
// capture time. An empty second text marks a row without a value, which the drawing code relies on
// when it measures and draws rows.
std::vector<PanelRow> panel_rows(const OverlaySource& source, const Readings& rd,
                                 const analyzer::RenderOptions& render, const std::string& unit)
{
    const auto show = show_of(render);
    auto num = [&](double c) { return units::fmt_temp(c, unit, 1, false); };
    std::vector<PanelRow> rows;
    for (size_t i = 0; i < rd.boxes.size(); ++i) {
        const auto& b = rd.boxes[i].stats;
        rows.push_back({PanelRow::Heading, "Bx" + std::to_string(i + 1), ""});
        rows.push_back({PanelRow::Line, "Max", num(b.max)});
        // Minimum and average appear only when asked for, while the maximum is listed for any
        // measured box.
        if (show.min.value_or(false))
            rows.push_back({PanelRow::Line, "Min", num(b.min)});
        if (show.avg.value_or(false))
            rows.push_back({PanelRow::Line, "Avg", num(b.avg)});
    }
    for (size_t i = 0; i < rd.spots.size(); ++i) {
        rows.push_back({PanelRow::Heading, "Sp" + std::to_string(i + 1), ""});
        rows.push_back({PanelRow::Line, "Value", num(rd.spots[i].value)});
    }
    // Compares the first box with the first spot only: a maximum of 85.0 and a spot of 60.0 give
    // 25.0. A difference is formatted by fmt_delta because it must not pick up the offset between
    // temperature scales: 10 °C apart is 18 °F apart, not 50.
    if (!rd.boxes.empty() && !rd.spots.empty()) {
        rows.push_back({PanelRow::Heading, "Bx1.Max-Sp1", ""});
        rows.push_back({PanelRow::Line, "Delta",
                        units::fmt_delta(rd.boxes[0].stats.max - rd.spots[0].value, unit, 1, false)});
    }
    if (std::string when = capture_time_text(source.date_time_original); !when.empty())
        rows.push_back({PanelRow::Small, std::move(when), ""});
    return rows;
}

// The logo as blended: scaled to `width`, its opacity at 55 %. The last one
// is kept, since every page of a report uses the same file.
QImage prepared_logo(const fs::path& path, int width)
{
    // Identifies one prepared logo. Modification time and size are part of it so that a replaced
    // file is prepared again, and the width because the overlay scale changes it.
    struct Key {
        std::string path;
        long long mtime = 0, size = 0;
        int width = 0;
        bool operator==(const Key&) const = default;
    };
    static std::mutex mutex;
    // The initial key has an empty path and width 0; draw_canvas asks only for widths above 0, so
    // the first lookup cannot match it.
    static Key cached_key;
    static QImage cached;

    struct stat st {};
    // A logo that cannot be found gives a null image, which the caller takes as no logo, and the
    // picture is drawn without it.
    if (::stat(path.c_str(), &st) != 0)
        return {};
    const Key key{path.string(), static_cast<long long>(st.st_mtime), static_cast<long long>(st.st_size), width};
    {
        // The lock covers only the lookup, and the one further down only the store. Loading and
        // scaling run outside it, so threads do not wait for each other's work; two of them may
        // prepare the same logo, and the later result stays.
        std::lock_guard lock(mutex);
        if (key == cached_key)
            return cached;
    }
    QImage logo(QString::fromStdString(path.string()));
    if (logo.isNull() || logo.width() <= 0)
        return {};
    // Keeps the proportions: 400 by 100 at width 200 becomes 50 high. At least one row, because
    // lanczos_resize returns a null image for a height of 0.
    const int height = std::max(1, static_cast<int>(static_cast<double>(logo.height()) * width / logo.width()));
    QImage scaled = lanczos_resize(logo, width, height);
    if (scaled.isNull())
        return {};
    // An opaque logo comes back as RGB32, which has no usable alpha; the opacity written below
    // needs a format that keeps it.
    scaled = scaled.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < scaled.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(scaled.scanLine(y));
        // Only alpha is reduced, 255 becoming 140, and the colours stay, since ARGB32 holds them
        // unmultiplied.
        for (int x = 0; x < scaled.width(); ++x)
            line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]),
                            static_cast<int>(qAlpha(line[x]) * 0.55));
    }
    std::lock_guard lock(mutex);
    cached_key = key;
    cached = scaled;
    return scaled;
}

}  // namespace

// Loads the fonts on the first call and returns the same families from then on. call_once makes
// threads that arrive during loading wait until it is done.
const OverlayFonts& overlay_fonts()
{
    static OverlayFonts fonts;
    static std::once_flag once;
    std::call_once(once, [] {
        // The bold list ends with regular faces: with no bold file at hand, make_font still asks
        // Qt for bold in that family.
        fonts.bold = load_first({"arialbd.ttf", "LiberationSans-Bold.ttf", "arial.ttf", "LiberationSans-Regular.ttf"});
        fonts.regular = load_first({"arial.ttf", "LiberationSans-Regular.ttf", "segoeui.ttf"});
        // Either weight stands in for the other, so after these two steps both are set or both are
        // empty, and testing one is enough for `found`.
        if (fonts.regular.isEmpty())
            fonts.regular = fonts.bold;
        if (fonts.bold.isEmpty())
            fonts.bold = fonts.regular;
        fonts.found = !fonts.regular.isEmpty();
    });
    return fonts;
}

// Turns a "YYYY:MM:DD HH:MM:SS" tag into dashes and a 12-hour clock without seconds. Anything
// after the seconds is ignored, and a tag of another shape gives "", which leaves the row out of
// the panel.
std::string capture_time_text(const std::string& tag)
{
    static const QRegularExpression rx(QStringLiteral("^(\\d{4}):(\\d{2}):(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})"));
    const auto m = rx.match(QString::fromStdString(tag));
    if (!m.hasMatch())
        return {};
    const int hour = m.captured(4).toInt();
    // Hours 0 and 12 both leave remainder 0 and are shown as 12: 00:30 is 12:30 AM, 12:30 is 12:30
    // PM and 14:07 is 2:07 PM.
    const int h12 = hour % 12 == 0 ? 12 : hour % 12;
    return QStringLiteral("%1-%2-%3  %4:%5 %6")
        .arg(m.captured(1), m.captured(2), m.captured(3))
        .arg(h12)
        .arg(m.captured(5), hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"))
        .toStdString();
}

// The window the picture would be drawn with, found by the same two steps as in draw_canvas, so a
// caller can show the limits without drawing. An empty matrix gives a fixed window, as there is
// nothing to measure.
std::pair<double, double> overlay_window(const OverlaySource& source, const std::vector<analyzer::Marker>& markers,
                                         const std::optional<analyzer::RenderOptions>& render)
{
    if (source.temp.empty())
        return {0.0, 0.5};
    return window_of(source, measure(source.temp, markers), render.value_or(analyzer::RenderOptions{}));
}

// The panel's rows as draw_canvas would draw them. Whether the panel is switched on is not looked
// at here; only the drawing code does that.
std::vector<PanelRow> overlay_panel_rows(const OverlaySource& source, const std::vector<analyzer::Marker>& markers,
                                         const std::optional<analyzer::RenderOptions>& render,
                                         const std::optional<units::Units>& units)
{
    if (source.temp.empty())
        return {};
    return panel_rows(source, measure(source.temp, markers), render.value_or(analyzer::RenderOptions{}),
                      units::norm_units(units).temp);
}

namespace {

// The picture as drawn, in the 32-bit format it is drawn in.
QImage draw_canvas(const OverlaySource& source, const std::vector<analyzer::Marker>& markers,
                   const std::optional<analyzer::RenderOptions>& render_opt,
                   const std::optional<units::Units>& units_opt)
{
    const decode::TempMatrix& temp = source.temp;
    if (temp.empty())
        return {};
    // Qt cannot lay out text without a QGuiApplication, so its absence is reported as a
    // programming error before any drawing starts.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw std::logic_error("the thermal picture needs a QGuiApplication for its text");

    const analyzer::RenderOptions render = render_opt.value_or(analyzer::RenderOptions{});
    const std::string unit = units::norm_units(units_opt).temp;
    const analyzer::OverlayShow show = show_of(render);
    const bool show_box = show.box.value_or(true), show_spot = show.spot.value_or(true);
    const bool show_max = show.max.value_or(true), show_min = show.min.value_or(false);
    const bool show_panel = show.panel.value_or(true);
    const bool show_scale = show.scale.value_or(true), show_logo = show.logo.value_or(true);
    // The setting on the render options themselves wins over the one among the display choices;
    // with neither, labels are drawn.
    const bool labels = render.labels ? *render.labels : show.labels.value_or(true);

    double S = render.overlay_scale.value_or(1.0);
    // Zero and non-finite scales count as not given. NaN has to go before the clamp, which would
    // let it through into the integer conversions in L.
    if (S == 0.0 || !std::isfinite(S))
        S = 1.0;
    S = std::clamp(S, 0.5, 3.0);
    // Scales a length and drops the fraction: L(7) is 7 at scale 1 and 3 at scale 0.5. Where a
    // line or a font must not become too small, the use of L adds its own lower limit.
    auto L = [S](double k) { return static_cast<int>(k * S); };
    auto font = [&](bool bold, int size) { return make_font(bold, std::max(8, L(size))); };

    const Readings readings = measure(temp, markers);
    const auto& spots = readings.spots;
    const auto& boxes = readings.boxes;
    const auto [lo, hi] = window_of(source, readings, render);

    // Picture.
    const std::string palette = render.palette.value_or("Iron");
    const QImage rgb = analyzer::temp_to_rgb(temp, palette, lo, hi, true, render.isotherm);
    const int DW = OVERLAY_WIDTH;
    const double sc = static_cast<double>(DW) / temp.W;
    // The height follows from the matrix's proportions, so 320 by 240 gives three quarters of the
    // fixed width. It is at least 1, as the resize needs a positive size.
    const int DH = std::max(1, static_cast<int>(std::nearbyint(temp.H * sc)));
    QImage canvas = lanczos_resize(rgb, DW, DH);
    canvas.convertTo(QImage::Format_ARGB32_Premultiplied);  // in place: opaque pixels keep their bits
    const QRectF bounds(0, 0, DW, DH);

    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);

    // Logo, bottom right, under everything else.
    std::optional<QRectF> logo_rect;
    if (show_logo && !source.logo.empty()) {
        // The cap of 260 applies before the scale, so at scale 2 a logo may be up to 520 wide.
        const int width = static_cast<int>(std::min(0.24 * DW, 260.0) * S);
        if (width > 0) {
            const QImage logo = prepared_logo(source.logo, width);
            if (!logo.isNull()) {
                const QPoint at(DW - L(16) - logo.width(), DH - L(14) - logo.height());
                p.drawImage(at, logo);
                logo_rect = QRectF(at, logo.size());
            }
        }
    }

    const int lw = std::max(2, L(3));
    const int dot = L(7);
    // From matrix pixels to canvas pixels, with the same factor in both directions.
    auto disp = [sc](double v) { return v * sc; };

    // The scale bar, the panel and the logo go down first and the markers
    // over them, and every label is put where none of those covers it, so a
    // measured point and its reading always show (a hottest pixel at the
    // left edge sits where the scale bar is).
    std::vector<QRectF> keep_out = logo_rect ? std::vector<QRectF>{*logo_rect} : std::vector<QRectF>{};
    // Boxes are labelled before spots and share this list, so a spot's label gives way to those of
    // the boxes.
    std::vector<QRectF> placed;

    if (show_scale) {
        // At scale 1 and a height of 480, the bar runs from 54 to 426 and bh is 372. A very low
        // picture still gets two rows, so the image below can be created.
        const int bw = L(30), x0 = L(16), yt = L(54), yb = DH - L(54);
        const int bh = std::max(2, yb - yt);
        p.setPen(Qt::NoPen);
        p.setBrush(SCALE_BG);
        // Larger than the bar, to hold the end temperatures above and below it and the tick values
        // on its right; the whole area is kept free of labels.
        const QRectF backdrop(QPointF(x0 - 6, yt - L(42)), QPointF(x0 + bw + L(70), yb + L(42)));
        p.drawRoundedRect(backdrop, L(8), L(8));
        keep_out.push_back(backdrop);
        p.setBrush(Qt::NoBrush);

        // Each row takes the colour its temperature has in this picture, so
        // the bar follows the equalisation rather than a linear palette. The
        // frame's top line covers row 0, so the visible rows 1..bh-1 run from
        // hi down to lo: only hi itself (and everything clipped to it) gets
        // the hottest colour, and it must show. The isotherm is a highlight,
        // not part of the palette, and does not colour the bar.
        const analyzer::ColourScale colours(temp, palette, lo, hi);
        QImage bar(std::max(1, bw), bh, QImage::Format_RGB32);
        for (int k = 0; k < bh; ++k) {
            // With bh at 372, rows 0 and 1 both give 1, and row 371 gives 1 - 370/370 = 0. The
            // inner limits keep row 0 from exceeding 1 and a bar of two rows from dividing by
            // zero.
            const double f = 1.0 - static_cast<double>(std::max(k - 1, 0)) / std::max(bh - 2, 1);
            const auto c = colours.colour(colours.lo() + f * (colours.hi() - colours.lo()));
            const QRgb px = qRgb(c[0], c[1], c[2]);
            auto* line = reinterpret_cast<QRgb*>(bar.scanLine(k));
            std::fill(line, line + bar.width(), px);
        }
        p.drawImage(QPoint(x0, yt), bar);
        // Smoothing would spread the one-pixel frame over two pixels at half strength, so it is
        // off for this rectangle and must be turned on again for the rounded and slanted shapes
        // after it.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(SCALE_FRAME, 1));
        p.drawRect(QRect(x0, yt, bw, yb - yt));
        p.setRenderHint(QPainter::Antialiasing, true);

        const QFont ends = font(true, 18);
        draw_text(p, ends, x0, yt - L(40), QString::fromStdString(units::fmt_temp(hi, unit)), WHITE);
        draw_text(p, ends, x0, yb + L(8), QString::fromStdString(units::fmt_temp(lo, unit)), WHITE);
        const QFont tick = font(false, 13);
        // f counts from the cold end, so 0.25 stands three quarters of the way down. With a window
        // of 20 to 60 it reads 30; with yt at 54 and bh at 372 its text starts at 54 + 279 - 9 =
        // 324.
        for (double f : {0.25, 0.5, 0.75})
            draw_text(p, tick, x0 + bw + L(6), static_cast<int>(yt + (1 - f) * bh) - L(9),
                      num(lo + f * (hi - lo), unit), TICK);
    }
    if (show_panel) {
        const std::vector<PanelRow> rows = panel_rows(source, readings, render, unit);
        if (!rows.empty()) {
            // Indexed by a row's kind, as are the sizes below, so both must follow the order of
            // the PanelRow kinds: heading, line, small.
            const QFont fonts[3] = {font(true, 22), font(false, 19), font(false, 15)};
            // Repeats the limit that the font lambda applies. If the two differ, the row spacing
            // no longer fits the text.
            const int sizes[3] = {std::max(8, L(22)), std::max(8, L(19)), std::max(8, L(15))};
            const int valx = L(118);
            double widest = 0;
            for (const auto& row : rows) {
                const QFontMetricsF fm(fonts[row.kind]);
                // A value starts at the fixed column valx whatever the length of its text, so such
                // a row is as wide as valx plus the value; a heading or the time counts with its
                // own text.
                widest = std::max(widest, row.value.empty() ? fm.horizontalAdvance(QString::fromStdString(row.text))
                                                            : valx + fm.horizontalAdvance(QString::fromStdString(row.value)));
            }
            const int pad = L(10);
            const int width = std::max(L(150), static_cast<int>(widest) + L(20));
            // At scale 1, one box with only its maximum takes 20 for the padding, 28 for the
            // heading and 25 for the line, 73 in all. The loop that draws the rows advances by the
            // same steps.
            int height = 2 * pad;
            for (const auto& row : rows)
                height += sizes[row.kind] + L(6);
            // Anchored at the right edge, so wider text makes the panel grow to the left.
            const int x = DW - width - L(14);
            const int y = L(14);
            p.setPen(Qt::NoPen);
            p.setBrush(PANEL_BG);
            p.drawRoundedRect(QRectF(x, y, width, height), L(8), L(8));
            keep_out.push_back(QRectF(x, y, width, height));
            p.setBrush(Qt::NoBrush);
            int top = y + pad;
            for (const auto& row : rows) {
                draw_text(p, fonts[row.kind], x + pad, top, QString::fromStdString(row.text), WHITE);
                if (!row.value.empty())
                    draw_text(p, fonts[row.kind], x + pad + valx, top, QString::fromStdString(row.value), WHITE);
                top += sizes[row.kind] + L(6);
            }
        }
    }

    if (show_box) {
        for (size_t i = 0; i < boxes.size(); ++i) {
            const auto& b = boxes[i];
            const QRectF r(QPointF(disp(b.x0), disp(b.y0)), QPointF(disp(b.x1), disp(b.y1)));
            // Square caps and mitred joins keep the corners of the thick outline sharp.
            p.setPen(QPen(WHITE, lw, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            p.setBrush(Qt::NoBrush);
            p.drawRect(r);
            auto dot_at = [&](std::pair<int, int> xy, const QColor& colour) {
                p.setPen(QPen(WHITE, 1));
                p.setBrush(colour);
                p.drawEllipse(QPointF(disp(xy.first), disp(xy.second)), dot, dot);
                p.setBrush(Qt::NoBrush);
            };
            if (show_max)
                dot_at(b.stats.max_xy, HOT_DOT);
            // Drawn second, so where both dots meet the cold one lies on top.
            if (show_min)
                dot_at(b.min_xy, COLD_DOT);
            if (labels) {
                Pill below{QStringLiteral("Bx%1:  Max %2").arg(i + 1).arg(num(b.stats.max, unit)), font(true, 19),
                           r.left(), r.bottom() + 4};
                // Below the box, else above it, else inside its top edge.
                Pill above = below;
                // Subtracts the distance from the pen's top to the pill's lower edge, so that edge
                // ends 4 above the box. With the box's top at 200 and a pill reaching 25 below its
                // pen top, the text goes to 171 and the pill ends at 196.
                above.top = r.top() - 4 - (below.rect().bottom() - below.top);
                Pill inner = below;
                // Clears the outline's thickness and the pill's own padding of 6, so the pill sits
                // just inside the top left corner.
                inner.x = r.left() + lw + 6;
                inner.top = r.top() + lw + 4;
                draw_pill(p, place_pill({below, above, inner}, bounds, keep_out, placed));
            }
        }
    }

    if (show_spot) {
        const int r = L(10);
        const int cw = std::max(2, L(2));
        // The cross-hair's arms reach past the ring by 6 at scale 1, so they stay visible outside
        // it.
        const double arm = r + 6 * S;
        for (size_t i = 0; i < spots.size(); ++i) {
            const auto& s = spots[i];
            const QPointF c(disp(s.x), disp(s.y));
            p.setPen(QPen(WHITE, cw, Qt::SolidLine, Qt::FlatCap));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(c, r, r);
            p.drawLine(QPointF(c.x() - arm, c.y()), QPointF(c.x() + arm, c.y()));
            p.drawLine(QPointF(c.x(), c.y() - arm), QPointF(c.x(), c.y() + arm));
            if (labels) {
                Pill right{QStringLiteral("Sp%1: %2").arg(i + 1).arg(num(s.value, unit)), font(true, 20),
                           c.x() + r + 8, c.y() - 13 * S};
                // Right of the cross-hair, else on its left, else below or
                // above it: wherever nothing else covers it.
                const double w = right.rect().width(), h = right.rect().height();
                Pill left = right;
                // Mirrors the gap on the other side: the pill's right edge ends 2 before the ring.
                // With the spot at 300, r at 10 and an edge 80 past the pen, the text starts at
                // 288 - 80 = 208.
                left.x = (c.x() - r - 2) - (right.rect().right() - right.x);
                Pill below = right;
                // Centres the pill on the spot; the 6 is its left padding, because x is the start
                // of the text and not of the box.
                below.x = c.x() - w / 2 + 6;
                below.top = c.y() + arm + 6;
                Pill above = below;
                // h includes the padding of 4 above the text, which is added back because top
                // refers to the text.
                above.top = c.y() - arm - 6 - h + 4;
                draw_pill(p, place_pill({right, left, below, above}, bounds, keep_out, placed));
            }
        }
    }

    // Painting has to end before the canvas is returned, while the painter's target is still in
    // place.
    p.end();
    return canvas;
}

}  // namespace

// The overlay for callers that want 24-bit pixels. An empty matrix gives a null image here too.
QImage draw_marker_overlay(const OverlaySource& source, const std::vector<analyzer::Marker>& markers,
                           const std::optional<analyzer::RenderOptions>& render,
                           const std::optional<units::Units>& units)
{
    return draw_canvas(source, markers, render, units).convertToFormat(QImage::Format_RGB888);
}

namespace {

// Appends the number with its highest byte first, as PNG stores integers: 640 becomes 00 00 02 80.
void put_be32(std::string& out, std::uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

// Appends one PNG chunk: length, four-letter type, data, checksum. The length counts the data
// alone, while the checksum covers type and data, hence the start after the length and the size +
// 4.
void put_chunk(std::string& out, const char* type, const char* data, std::size_t size)
{
    put_be32(out, static_cast<std::uint32_t>(size));
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(data, size);
    // Taken only after both appends, since growing the string may move its bytes.
    const auto* p = reinterpret_cast<const Bytef*>(out.data() + start);
    put_be32(out, static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), p, size + 4)));
}

// Owns one libdeflate compressor and frees it with the thread's table. c is null when the
// allocation failed, which encode_png tests before use.
struct DeflateCompressor {
    libdeflate_compressor* c;
    explicit DeflateCompressor(int level) : c(libdeflate_alloc_compressor(level)) {}
    ~DeflateCompressor() { libdeflate_free_compressor(c); }
};

}  // namespace

// Returns the whole PNG file as bytes, or "" when the picture is null or compression fails. Rows
// are filtered into one buffer, compressed in one go and wrapped in three chunks; alpha is kept
// when the picture has it.
std::string encode_png(const QImage& picture, int compression, PngRows rows)
{
    // A picture of a thousand pixels' width spends most of its saving time
    // compressing: Qt's writer tries every row filter and deflates with zlib.
    // The "Up" filter alone suits these smooth renderings as well, and
    // libdeflate compresses the same data several times faster.
    const bool alpha = picture.hasAlphaChannel();
    // An opaque 32-bit picture (the overlay as drawn) is read row by row as
    // it stands: converting it whole first would hold and fill another
    // megabytes-large picture.
    const bool rgb32 = picture.format() == QImage::Format_RGB32;
    const QImage img = rgb32 ? picture
                             : picture.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (img.isNull() || img.width() <= 0 || img.height() <= 0)
        return {};
    const int w = img.width();
    const int h = img.height();
    const std::size_t row = static_cast<std::size_t>(w) * (alpha ? 4 : 3);
    // Working buffers stay with the thread for its next picture: fresh
    // megabytes cost a page fault every 4 KB.
    const std::size_t filtered_size = (row + 1) * static_cast<std::size_t>(h);
    thread_local std::vector<uchar> filtered;
    // The buffers only grow and may be larger than this picture, so the code below passes the
    // computed sizes and not those of the vectors.
    filtered.resize(std::max(filtered.size(), filtered_size));
    thread_local std::vector<uchar> lines;
    if (rgb32)
        lines.resize(std::max(lines.size(), 2 * row));
    auto line = [&](int y) -> const uchar* {
        if (!rgb32)
            return img.constScanLine(y);
        // Two row buffers take turns, so the row above is still intact while the current one is
        // written. This holds only while rows are asked for in order, one call for each.
        uchar* out = lines.data() + (y % 2) * row;
        const auto* px = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            out[3 * x] = static_cast<uchar>(qRed(px[x]));
            out[3 * x + 1] = static_cast<uchar>(qGreen(px[x]));
            out[3 * x + 2] = static_cast<uchar>(qBlue(px[x]));
        }
        return out;
    };
    const uchar* up = nullptr;
    for (int y = 0; y < h; ++y) {
        uchar* out = &filtered[(row + 1) * static_cast<std::size_t>(y)];
        const uchar* cur = line(y);
        if (y == 0 || rows == PngRows::unfiltered) {
            out[0] = 0;  // None (the first row has nothing above it)
            std::memcpy(out + 1, cur, row);
        } else {
            out[0] = 2;  // Up
            for (std::size_t i = 0; i < row; ++i)
                out[1 + i] = static_cast<uchar>(cur[i] - up[i]);
        }
        up = cur;
    }

    // A compressor holds hundreds of kilobytes of tables: one per level
    // stays with the thread.
    thread_local std::array<std::unique_ptr<DeflateCompressor>, 10> compressors;
    // The clamp maps any level onto the table's ten places, so a level out of range neither misses
    // the table nor reaches the library.
    auto& kept = compressors[static_cast<std::size_t>(std::clamp(compression, 0, 9))];
    if (!kept)
        kept = std::make_unique<DeflateCompressor>(std::clamp(compression, 0, 9));
    const DeflateCompressor& compressor = *kept;
    if (!compressor.c)
        return {};
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.c, filtered_size);
    thread_local std::vector<char> idat;
    idat.resize(std::max(idat.size(), bound));
    // Returns 0 when the result does not fit, so the buffer is sized by the library's own upper
    // bound first.
    const std::size_t packed =
        libdeflate_zlib_compress(compressor.c, filtered.data(), filtered_size, idat.data(), bound);
    if (packed == 0)
        return {};

    std::string png("\x89PNG\r\n\x1a\n", 8);
    // Beside the packed data the file holds 8 bytes of signature, 25 for IHDR and 12 each for the
    // frames of IDAT and IEND, 57 in all, so 64 spare bytes avoid a second allocation.
    png.reserve(packed + 64);
    std::string ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(w));
    put_be32(ihdr, static_cast<std::uint32_t>(h));
    const char tail[5] = {8, static_cast<char>(alpha ? 6 : 2), 0, 0, 0};  // depth, colour type, methods, no interlace
    ihdr.append(tail, 5);
    put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    put_chunk(png, "IDAT", idat.data(), packed);
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

// Encodes first and opens the file only when there is something to write. QSaveFile writes beside
// the target and puts the file in place on commit, so a failure throws and leaves an earlier
// picture as it was.
void save_overlay_png(const QImage& picture, const fs::path& out_png, int compression)
{
    const std::string png = encode_png(picture, compression);
    QSaveFile file(QString::fromStdString(out_png.string()));
    if (png.empty() || !file.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write the picture " + out_png.string() + ": " +
                                 (png.empty() ? std::string("the picture is empty")
                                              : file.errorString().toStdString()));
    // A short write stops before the commit, and the unfinished file is then discarded.
    if (file.write(png.data(), static_cast<qint64>(png.size())) != static_cast<qint64>(png.size()) || !file.commit())
        throw std::runtime_error("Cannot write the picture " + out_png.string() + ": " +
                                 file.errorString().toStdString());
}

// Reads the photograph's temperatures, with the caller's emissivity if there is one, and draws the
// overlay as an opaque 32-bit picture that encode_png can read without converting it first. Throws
// NoRadiometricData when there are no temperatures.
QImage draw_photo_overlay(const fs::path& path, const std::vector<analyzer::Marker>& markers,
                          const std::optional<analyzer::RenderOptions>& render,
                          const std::optional<units::Units>& units, const std::optional<fs::path>& logo)
{
    OverlaySource source;
    auto temp = decode::_temp_field(path, render ? render->emissivity : std::nullopt);
    if (!temp || temp->empty())
        throw NoRadiometricData();
    source.temp = std::move(*temp);
    // The tags only add the camera's window and the capture time. Failing to read them leaves
    // those fields unset, and window_of and panel_rows manage without them.
    try {
        const decode::TagMap tags = decode::_tags(path);
        source.camera_range = decode::camera_display_range(tags);
        if (const auto it = tags.find("DateTimeOriginal"); it != tags.end() && it->is_string())
            source.date_time_original = it->get<std::string>();
    } catch (const std::exception&) {
        // Not a FLIR photograph: no camera window, no capture time.
    }
    // No value means the active logo, while an empty path means no logo at all, because
    // draw_canvas skips an empty one.
    source.logo = logo ? *logo : active_overlay_logo();
    // Drawn over an opaque picture, so every pixel stays opaque and the
    // premultiplied pixels are plain RGB as they stand. Kept 32-bit: the PNG
    // writer and the tray's shrinking each convert it their own way, and a
    // conversion to RGB888 between would cost both a pass over a megapixel.
    QImage picture = draw_canvas(source, markers, render, units);
    picture.reinterpretAsFormat(QImage::Format_RGB32);
    return picture;
}

// Goes from photograph to PNG file in one call and returns the path it was given. Errors from
// reading, drawing and saving all reach the caller as exceptions.
fs::path render_marker_overlay(const fs::path& path, const std::vector<analyzer::Marker>& markers,
                               const std::optional<analyzer::RenderOptions>& render, const fs::path& out_png,
                               const std::optional<units::Units>& units, const std::optional<fs::path>& logo)
{
    save_overlay_png(draw_photo_overlay(path, markers, render, units, logo), out_png);
    return out_png;
}

}  // namespace kvr::report
