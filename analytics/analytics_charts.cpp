/*
 * Draws three severity and findings charts on a ChartCanvas and hands each to one shared save
 * step. Each chart function first filters its input into plain points or bars and leaves with
 * nothing if none remain. It then measures its labels, sets the plot area and axis ranges of a
 * ChartAxes, and only after that draws, because each position goes through that mapping. Later
 * strokes cover earlier ones, so both trend charts paint bands, grid and ticks before lines, discs
 * and rings. The two trend charts share the year window, the band and grid helpers and the point
 * colours.
 */
#include "analytics/analytics_charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include <QPainterPath>

namespace kvr::analytics {

namespace fs = std::filesystem;

namespace {

const QColor AXIS_GREY(0x33, 0x33, 0x33);
const QColor TEXT_DARK(0x26, 0x26, 0x26);

// Background bands of the trend charts: severity range and colour.
struct Band {
    // Limits in axis units, set halfway between whole severities: severity 4 falls in the band
    // from 3.5 to 5.5 and not on an edge.
    double lo, hi;
    const char* colour;
};
// The bands join without gaps from 0.5 to 10.5, the same range both trend charts give their y
// axis. Changing one without the other leaves bare strips or paints outside the plot.
constexpr Band BANDS[] = {{0.5, 3.5, "#6AA84F"}, {3.5, 5.5, "#E6B84C"}, {5.5, 7.5, "#ED7D31"}, {7.5, 10.5, "#C00000"}};

QColor with_alpha(const QColor& c, double alpha)
{
    QColor out = c;
    out.setAlphaF(static_cast<float>(alpha));
    return out;
}

// Points, lines and rings take their colour from sev_band_color, not from the BANDS table, which
// colours the background only.
QColor band_colour(double sev) { return QColor(QString::fromStdString(sev_band_color(sev))); }

void draw_bands(ChartCanvas& cv, const ChartAxes& ax, double alpha)
{
    for (const Band& b : BANDS) {
        // Higher severities lie further up, so the upper limit goes with the left edge to form the
        // top left corner, and the lower limit with the right edge to form the bottom right one.
        const QPointF top = ax.map(ax.x0, b.hi);
        const QPointF bottom = ax.map(ax.x1, b.lo);
        cv.painter().fillRect(QRectF(top, bottom), with_alpha(QColor(b.colour), alpha));
    }
}

// Horizontal grid lines at severities 1-10.
void draw_sev_grid(ChartCanvas& cv, const ChartAxes& ax, double alpha)
{
    QPen pen(with_alpha(QColor("#b0b0b0"), alpha), cv.px(0.8));
    cv.painter().setPen(pen);
    for (int s = 1; s <= 10; ++s) {
        // Only the y of the mapped point is used, so the x value passed in does not matter; the
        // line always spans the whole plot area.
        const double y = ax.map(0, s).y();
        cv.painter().drawLine(QPointF(ax.area.left(), y), QPointF(ax.area.right(), y));
    }
}

void draw_spine(ChartCanvas& cv, QPointF a, QPointF b)
{
    cv.painter().setPen(QPen(AXIS_GREY, cv.px(0.8)));
    cv.painter().drawLine(a, b);
}

// Severity ticks 1-10 on the left of the plot, labels at `pt`.
void sev_ticks(ChartCanvas& cv, const ChartAxes& ax, double pt, bool tick_marks)
{
    for (int s = 1; s <= 10; ++s) {
        const QPointF p = ax.map(ax.x0, s);
        if (tick_marks) {
            cv.painter().setPen(QPen(AXIS_GREY, cv.px(0.8)));
            cv.painter().drawLine(p, p - QPointF(cv.px(3.5), 0));
        }
        // With tick marks the label stands 5 from the axis, which clears the 3.5 long mark by 1.5;
        // without them 2.5 is enough.
        cv.text(QString::number(s), p - QPointF(cv.px(tick_marks ? 5.0 : 2.5), 0), pt, false, TEXT_DARK,
                Qt::AlignRight | Qt::AlignVCenter);
    }
}

// The size is an area whose square root is the diameter: 110 gives about 10.5 across, so a radius
// of about 5.2. Pen and brush are saved and restored, so a caller's settings survive the call.
void ring(ChartCanvas& cv, QPointF c, double area_pt2, const QColor& edge, double width_pt, double alpha)
{
    const double r = cv.px(std::sqrt(area_pt2)) / 2;
    cv.painter().save();
    cv.painter().setBrush(Qt::NoBrush);
    cv.painter().setPen(QPen(with_alpha(edge, alpha), cv.px(width_pt)));
    cv.painter().drawEllipse(c, r, r);
    cv.painter().restore();
}

std::optional<fs::path> saved(ChartCanvas& cv, const fs::path& out, bool trim)
{
    if (!cv.save(out, trim))
        return std::nullopt;
    return out;
}

// Tick step of 1, 2 or 5 times a power of ten giving at most 8 ticks.
double nice_step(double top)
{
    // Tries 1, 2, 5, 10, 20 and so on, and takes the first step that fits at most 8 times into the
    // range. For 23.6, step 2 gives 11.8 and is too fine, step 5 gives 4.72 and is taken. The
    // value must be finite, since the loop ends only through this test.
    double step = 1;
    for (double scale = 1;; scale *= 10)
        for (double m : {1.0, 2.0, 5.0}) {
            step = m * scale;
            if (top / step <= 8)
                return step;
        }
}

// Asset numbers must pass through _kvr_key before they are compared with the keys of AssetYears.
// Both the window filter and the point lookup use this helper, so they agree on which asset is
// meant.
std::string key_of(const std::string& kvr) { return _kvr_key(nlohmann::json(kvr)); }

}  // namespace

std::string _legend_num(double v)
{
    if (!std::isfinite(v))
        return {};
    // Whole numbers are printed in full here, since the %g format below could turn a large one
    // into exponent form.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    // Shortest text that reads back as the same number.
    for (int prec = 1; prec <= 17; ++prec) {
        // 6.5 fails with one digit, because the text reads back as another number, and succeeds
        // with two. 17 significant digits are enough for any double, so the loop finds a match by
        // then.
        char b[32];
        std::snprintf(b, sizeof b, "%.*g", prec, v);
        if (std::strtod(b, nullptr) == v)
            return b;
    }
    return buf;
}

std::vector<int> _trend_year_window(const AssetYears& years, const std::optional<std::set<std::string>>& keys)
{
    std::set<int> found;
    for (const auto& [key, by_year] : years) {
        // A missing key set means all assets, while a set that is present but empty lets none
        // through.
        if (keys && !keys->count(key))
            continue;
        // A year counts whatever its severity is, even one that is not finite; the charts drop
        // such values only when they collect their points.
        for (const auto& [year, sev] : by_year)
            found.insert(year);
    }
    std::vector<int> out(found.begin(), found.end());
    // 2024 alone becomes 2024 and 2025, and 2023 with 2024 gains 2025. Three or more years stay as
    // they are, and an empty result stays empty.
    if (!out.empty() && out.size() <= 2)
        out.push_back(out.back() + 1);
    return out;
}

std::optional<fs::path> _dashboard_png(const std::map<std::string, int>& counts, const fs::path& out,
                                       const ChartFonts& fonts)
{
    std::vector<std::pair<std::string, int>> bars;  // worst first
    // Walking TIER_HEX rather than the map sets the order, as the map is sorted by label text.
    // Tiers with a count of zero get no bar and take no height.
    for (const auto& [tier, hex] : TIER_HEX)
        if (auto it = counts.find(tier); it != counts.end() && it->second > 0)
            bars.emplace_back(tier, it->second);
    if (bars.empty())
        return std::nullopt;
    const int n = static_cast<int>(bars.size());
    // The height grows with the number of bars: three tiers give 0.7 + 1.5 = 2.2.
    ChartCanvas cv(6.4, 0.7 + 0.5 * n, 150, fonts);
    int largest = 0;
    double label_w = 0;
    for (const auto& [tier, count] : bars) {
        largest = std::max(largest, count);
        // The widest label sets the left margin, so all labels must be measured before the plot
        // area is fixed.
        label_w = std::max(label_w, cv.text_size(QString::fromStdString(tier), 9, false).width());
    }
    // The extra 18 percent leaves room for the count printed after the longest bar. With 20
    // findings the axis ends at 23.6.
    const double xmax = 1.18 * largest;
    ChartAxes ax;
    ax.area = QRectF(QPointF(label_w + cv.px(14), cv.px(6)),
                     QPointF(cv.width() - cv.px(10), cv.height() - cv.px(30)));
    // Each bar owns one unit of height centred on a whole number, so the range starts and ends
    // half a unit beyond the outer bars.
    ax.x0 = 0, ax.x1 = xmax, ax.y0 = -0.5, ax.y1 = n - 0.5;
    const double step = nice_step(xmax);
    // The small tolerance keeps a tick that falls exactly on the end of the axis when the
    // multiplication rounded that end slightly down.
    for (double t = 0; t <= xmax + 1e-9; t += step) {
        const QPointF p = ax.map(t, ax.y0);
        cv.painter().setPen(QPen(AXIS_GREY, cv.px(0.8)));
        cv.painter().drawLine(p, p + QPointF(0, cv.px(3.5)));
        cv.text(QString::number(t, 'g', 10), p + QPointF(0, cv.px(5)), 8, false, TEXT_DARK,
                Qt::AlignHCenter | Qt::AlignTop);
    }
    cv.text(QStringLiteral("Number of findings"),
            QPointF(ax.area.center().x(), ax.area.bottom() + cv.px(17)), 8, false, TEXT_DARK,
            Qt::AlignHCenter | Qt::AlignTop);
    for (int i = 0; i < n; ++i) {
        const auto& [tier, count] = bars[static_cast<std::size_t>(i)];
        // With three bars the first gets y = 2 and covers 1.6 to 2.4, which leaves a gap of 0.2
        // between neighbours.
        const double y = n - 1 - i;  // worst at the top
        const QPointF a = ax.map(0, y + 0.4);
        const QPointF b = ax.map(count, y - 0.4);
        QColor fill("#000000");
        for (const auto& [t, hex] : TIER_HEX)
            if (tier == t)
                fill = QColor(hex);
        cv.painter().setBrush(fill);
        cv.painter().setPen(QPen(Qt::white, cv.px(1)));
        cv.painter().drawRect(QRectF(a, b));
        const QPointF mid = ax.map(0, y);
        cv.text(QString::fromStdString(tier), mid - QPointF(cv.px(5), 0), 9, false, TEXT_DARK,
                Qt::AlignRight | Qt::AlignVCenter);
        // The gap after the bar is in findings, not points: with a largest count of 20 the number
        // starts 0.4 past the bar's end.
        cv.text(QString::number(count), ax.map(count + 0.02 * largest, y), 9, true, TEXT_DARK,
                Qt::AlignLeft | Qt::AlignVCenter);
    }
    // Drawn after the bars, whose white outline would otherwise cover the vertical axis where they
    // start.
    draw_spine(cv, ax.area.bottomLeft(), ax.area.bottomRight());
    draw_spine(cv, ax.area.bottomLeft(), ax.area.topLeft());
    return saved(cv, out, true);
}

std::pair<std::optional<fs::path>, ChartLegend> _watchlist_trend_png(const std::vector<ChartItem>& items,
                                                                     const AssetYears& years, const fs::path& out,
                                                                     const std::optional<std::vector<int>>& window,
                                                                     const ChartFonts& fonts)
{
    // The limit applies before the window is worked out, so items past the twelfth add neither
    // lines nor years.
    const std::size_t count = std::min<std::size_t>(items.size(), 12);
    std::vector<int> win;
    if (window && !window->empty()) {
        // A given window is used as it stands. Its first and last entries become the ends of the
        // axis, so it must be in ascending order.
        win = *window;
    } else {
        std::set<std::string> keys;
        for (std::size_t i = 0; i < count; ++i)
            keys.insert(key_of(items[i].kvr));
        win = _trend_year_window(years, keys);
    }
    if (win.empty())
        return {std::nullopt, {}};
    // Points are kept by membership, not by range: a year missing from the window is left out even
    // if it lies between two that are in it.
    const std::set<int> in_window(win.begin(), win.end());

    struct Line {
        std::string kvr;
        std::vector<std::pair<int, double>> points;
    };
    std::vector<Line> lines;
    struct Single {
        std::string kvr;
        int year;
        double sev;
    };
    std::vector<Single> singles;
    for (std::size_t i = 0; i < count; ++i) {
        const auto it = years.find(key_of(items[i].kvr));
        if (it == years.end())
            continue;
        std::vector<std::pair<int, double>> pts;
        for (const auto& [y, s] : it->second)
            if (in_window.count(y) && std::isfinite(s))
                pts.emplace_back(y, s);
        // The year map is in ascending order, so the last point is the latest. Two or more points
        // make a line, one becomes a separate dot, and an asset with none appears neither in the
        // chart nor in the legend.
        if (pts.size() >= 2)
            lines.push_back({items[i].kvr, std::move(pts)});
        else if (pts.size() == 1)
            singles.push_back({items[i].kvr, pts[0].first, pts[0].second});
    }
    if (lines.empty() && singles.empty())
        return {std::nullopt, {}};

    ChartCanvas cv(6.4, 3.1, 150, fonts);
    ChartAxes ax;
    // Makes room for the rotated axis title, the gaps and "10", the widest of the tick labels.
    const double left = cv.px(9) + cv.text_size("10", 9, false).width() + cv.px(8) + cv.px(12);
    ax.area = QRectF(QPointF(left, cv.px(8)), QPointF(cv.width() - cv.px(8), cv.height() - cv.px(34)));
    ax.x0 = win.front() - 0.25, ax.x1 = win.back() + 0.25, ax.y0 = 0.5, ax.y1 = 10.5;
    draw_bands(cv, ax, 0.07);
    draw_sev_grid(cv, ax, 0.2);
    draw_spine(cv, ax.area.bottomLeft(), ax.area.bottomRight());
    draw_spine(cv, ax.area.bottomLeft(), ax.area.topLeft());
    sev_ticks(cv, ax, 9, true);
    for (int y : win) {
        const QPointF p = ax.map(y, ax.y0);
        cv.painter().setPen(QPen(AXIS_GREY, cv.px(0.8)));
        cv.painter().drawLine(p, p + QPointF(0, cv.px(3.5)));
        cv.text(QString::number(y), p + QPointF(0, cv.px(5)), 10, false, TEXT_DARK, Qt::AlignHCenter | Qt::AlignTop);
    }
    cv.text(QStringLiteral("Inspection year"), QPointF(ax.area.center().x(), cv.height() - cv.px(3)), 9, false,
            TEXT_DARK, Qt::AlignHCenter | Qt::AlignBottom);
    cv.text(QString::fromUtf8("Severity (1\u201310, higher = worse)"), QPointF(cv.px(3), ax.area.center().y()), 9,
            false, TEXT_DARK, Qt::AlignHCenter | Qt::AlignTop, -90);

    ChartLegend legend;
    QPainter& p = cv.painter();
    // Must follow the axis labels, which lie outside this rectangle and would be cut off. The
    // margin of 8 keeps discs and rings at the edge of the plot whole.
    p.setClipRect(ax.area.adjusted(-cv.px(8), -cv.px(8), cv.px(8), cv.px(8)));
    for (const Line& line : lines) {
        // The latest severity colours the whole line, its points and its legend entry, so an asset
        // that went from 4 to 8 is shown in the colour of 8 throughout.
        const QColor colour = band_colour(line.points.back().second);
        QPainterPath path;
        path.moveTo(ax.map(line.points[0].first, line.points[0].second));
        for (std::size_t k = 1; k < line.points.size(); ++k)
            path.lineTo(ax.map(line.points[k].first, line.points[k].second));
        QPen pen(with_alpha(colour, 0.95), cv.px(1.0));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
        for (const auto& [y, s] : line.points)
            cv.disc(ax.map(y, s), 25, with_alpha(colour, 0.95), Qt::white, 0.8);
        ring(cv, ax.map(line.points.back().first, line.points.back().second), 110, colour, 1.0, 0.8);
        legend.emplace_back(line.kvr, colour.name(QColor::HexRgb).toUpper().toStdString());
    }
    // Singles on the same spot are spread sideways so each stays visible.
    std::map<std::pair<int, double>, std::vector<std::size_t>> spots;
    // Only dots with the same year and exactly the same severity share a spot.
    for (std::size_t i = 0; i < singles.size(); ++i)
        spots[{singles[i].year, singles[i].sev}].push_back(i);
    std::vector<double> offset(singles.size(), 0);
    for (const auto& [spot, members] : spots)
        for (std::size_t j = 0; j < members.size(); ++j)
            offset[members[j]] = (static_cast<double>(j) - (members.size() - 1) / 2.0) * 0.09;
    for (std::size_t i = 0; i < singles.size(); ++i) {
        const QColor colour = band_colour(singles[i].sev);
        const QPointF c = ax.map(singles[i].year + offset[i], singles[i].sev);
        cv.disc(c, 45, colour, Qt::white, 0.8);
        ring(cv, c, 110, colour, 1.0, 0.8);
        // Dots follow all lines in the legend, so its order can differ from that of the items.
        legend.emplace_back(singles[i].kvr, colour.name(QColor::HexRgb).toUpper().toStdString());
    }
    p.setClipping(false);
    auto path = saved(cv, out, true);
    // A failed save also drops the legend, so a caller never gets entries without a picture.
    if (!path)
        return {std::nullopt, {}};
    return {path, legend};
}

std::string _trend_card_title(const std::string& kvr, const std::string& label)
{
    const QString title = QString::fromStdString(label.empty() ? kvr : kvr + "  \u00B7  " + label);
    // Lengths count UTF-16 units, not bytes. A title of 30 stays whole, while one of 31 becomes 28
    // plus the ellipsis, 29 in all.
    if (title.size() > 30)
        return (title.left(28) + QChar(0x2026)).toStdString();
    return title.toStdString();
}

std::optional<fs::path> _asset_trend_card_png(const std::string& kvr, const std::string& label,
                                              const std::map<int, double>& years, const fs::path& out,
                                              const std::optional<std::vector<int>>& window, const ChartFonts& fonts)
{
    std::vector<std::pair<int, double>> pts;
    for (const auto& [y, s] : years)
        if (std::isfinite(s))
            pts.emplace_back(y, s);
    if (pts.empty())
        return std::nullopt;
    std::vector<int> win;
    if (window && !window->empty()) {
        win = *window;
    } else {
        // Wraps the single history so the shared window rule applies. No key filter is passed, so
        // the key used here has no effect.
        AssetYears own{{"", years}};
        win = _trend_year_window(own);
        if (win.empty())
            for (const auto& [y, s] : pts)
                win.push_back(y);
    }
    ChartCanvas cv(3.2, 1.82, 170, fonts);
    // More than four years get smaller labels so they fit the narrow card; the same size also
    // feeds the bottom margin below.
    const double tick_pt = win.size() > 4 ? 6.5 : 7.5;
    ChartAxes ax;
    const double left = cv.px(8) + cv.px(4) + cv.text_size("10", 7, false).width() + cv.px(6);
    ax.area = QRectF(QPointF(left, cv.px(8.5) + cv.px(6) + cv.px(4)),
                     QPointF(cv.width() - cv.px(8), cv.height() - cv.px(tick_pt) - cv.px(8)));
    ax.x0 = win.front() - 0.5, ax.x1 = win.back() + 0.5, ax.y0 = 0.5, ax.y1 = 10.5;
    draw_bands(cv, ax, 0.1);
    draw_sev_grid(cv, ax, 0.18);
    sev_ticks(cv, ax, 7, false);
    for (int y : win)
        cv.text(QString::number(y), ax.map(y, ax.y0) + QPointF(0, cv.px(2.5)), tick_pt, false, TEXT_DARK,
                Qt::AlignHCenter | Qt::AlignTop);
    cv.text(QStringLiteral("Severity"), QPointF(cv.px(2), ax.area.center().y()), 8, false, TEXT_DARK,
            Qt::AlignHCenter | Qt::AlignTop, -90);
    cv.text(QString::fromStdString(_trend_card_title(kvr, label)), QPointF(ax.area.left(), ax.area.top() - cv.px(6)),
            8.5, true, QColor("#102A43"), Qt::AlignLeft | Qt::AlignBottom);

    QPainter& p = cv.painter();
    // A single point has nothing to connect and shows as a disc with its ring.
    if (pts.size() >= 2) {
        QPainterPath path;
        path.moveTo(ax.map(pts[0].first, pts[0].second));
        for (std::size_t k = 1; k < pts.size(); ++k)
            path.lineTo(ax.map(pts[k].first, pts[k].second));
        QPen pen(with_alpha(QColor("#33475B"), 0.85), cv.px(2.6));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    // Drawn after the line so the discs cover it. Unlike in the watch-list chart, each disc has
    // the colour of its own severity while the line stays neutral.
    for (const auto& [y, s] : pts)
        cv.disc(ax.map(y, s), 90, band_colour(s), Qt::white, 1.4);
    // The points come from a map sorted by year, so the last one is the latest; it alone gets the
    // ring and the printed value.
    const auto& [ly, ls] = pts.back();
    const QPointF last = ax.map(ly, ls);
    const QColor colour = band_colour(ls);
    ring(cv, last, 230, colour, 1.6, 0.85);
    cv.text(QString::fromStdString(_legend_num(ls)), last + QPointF(cv.px(6), -cv.px(8)), 9, true, colour,
            Qt::AlignLeft | Qt::AlignBottom);
    return saved(cv, out, false);
}

}  // namespace kvr::analytics
