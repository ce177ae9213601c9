/*
 * Turns rows of severity and criticality text into markers and paints them over a ten by ten grid
 * coloured by risk. _severity_matrix_markers parses and filters the rows, then spreads markers
 * that share a cell; severity_matrix_png draws the result in layers, from grid to axes, dots,
 * numbered markers and legend. The RISKS table feeds both the grid colours and the legend, and its
 * order matters to both. Each marker keeps the index of its row, which is how the plotted rows are
 * collected for the return value.
 */
#include "report/severity_matrix.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numbers>
#include <stdexcept>

#include "analytics/chart_canvas.h"
#include "report/marker_overlay.h"

namespace kvr::report {

namespace fs = std::filesystem;

namespace {

// Half a unit beyond 1 and 10, so that each whole score sits in the middle of a square one unit
// wide.
constexpr double AXIS_LO = 0.5;
constexpr double AXIS_HI = 10.5;

// One risk level: the highest score it covers, inclusive, its colour and its legend text.
struct Risk {
    double upto;
    const char* colour;
    const char* legend;
};
// Must stay in ascending order, as the first limit that isn't exceeded wins. The legend code also
// finds a colour by position in this table. INFINITY lets the last level take every higher score.
constexpr Risk RISKS[] = {{3, "#548235", "Low (\u2264 3)"},
                          {4.5, "#9bbf3a", "Guarded (\u2264 4.5)"},
                          {6, "#f2d600", "Elevated (\u2264 6)"},
                          {7.5, "#ED7D31", "High (\u2264 7.5)"},
                          {INFINITY, "#C00000", "Critical (> 7.5)"}};

// A value that can be placed on the chart: a finite real within the axes.
std::optional<double> scale_value(const std::string& text)
{
    const auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::nullopt;
    const auto e = text.find_last_not_of(" \t\r\n");
    // Trimmed so that the check below can demand that strtod used up the whole text: " 7 " passes,
    // while "7/10" stops at the slash and is refused.
    const std::string t = text.substr(b, e - b + 1);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // NaN is neither below nor above a limit, so the range tests alone would let it through;
    // isfinite stops it.
    if (end != t.c_str() + t.size() || !std::isfinite(v) || v < AXIS_LO || v > AXIS_HI)
        return std::nullopt;
    return v;
}

// Halves to the even neighbour (2.5 -> 2, 3.5 -> 4), as the cells are
// defined.
long long cell_of(double v)
{
    // llrint follows the thread's current rounding mode, so the mode is set for this one call and
    // then put back for the caller.
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const long long r = std::llrint(v);
    std::fesetround(mode);
    return r;
}

// The grid and its legend swatches both use an opacity of 0.55, so their colours match.
QColor alpha(const char* hex, double a)
{
    QColor c(hex);
    c.setAlphaF(static_cast<float>(a));
    return c;
}

}  // namespace

std::pair<std::string, std::string> _matrix_risk(double score)
{
    // Limits are inclusive: 4.5 is Guarded and 5 is Elevated.
    for (const Risk& r : RISKS)
        if (score <= r.upto)
            return {r.colour, r.legend};
    // Reached only by NaN, which fails every comparison above.
    return {RISKS[4].colour, RISKS[4].legend};
}

std::vector<std::string> _severity_matrix_legend(const std::vector<MatrixMarker>& markers)
{
    std::vector<std::string> out;
    for (const Risk& r : RISKS)
        out.push_back(r.legend);
    // Must come after the risk levels, because severity_matrix_png treats any entry past them as
    // the round reference dot.
    if (std::any_of(markers.begin(), markers.end(), [](const MatrixMarker& m) { return !m.repair; }))
        out.push_back("Reference only");
    return out;
}

std::vector<MatrixMarker> _severity_matrix_markers(const std::vector<InventoryRow>& flagged,
                                                   const std::optional<std::vector<std::string>>& labels,
                                                   const std::vector<InventoryRow>& extra)
{
    // Repair markers go in first and reference markers after them, both in row order. This is also
    // the order of the rows severity_matrix_png returns.
    std::vector<MatrixMarker> out;
    int plotted_repairs = 0;
    for (std::size_t i = 0; i < flagged.size(); ++i) {
        const auto s = scale_value(flagged[i].sev);
        const auto k = scale_value(flagged[i].crit);
        // Both values are needed; a row with only one of them has no place on the chart.
        if (!s || !k)
            continue;
        // Counted even when a label is used, so a row past the end of a short label list continues
        // the count: with two labels and three plotted rows, the third shows "3".
        ++plotted_repairs;
        MatrixMarker m{*s, *k, *s, *k, true, {}, 8, i};
        m.text = labels && i < labels->size() ? (*labels)[i] : std::to_string(plotted_repairs);
        // Measured after conversion to QString, so that one accented letter counts as one
        // character and not as its two UTF-8 bytes.
        m.text_pt = QString::fromStdString(m.text).size() == 1 ? 8 : 7;
        out.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        const auto s = scale_value(extra[i].sev);
        const auto k = scale_value(extra[i].crit);
        if (s && k)
            out.push_back(MatrixMarker{*s, *k, *s, *k, false, {}, 0, i});
    }
    // Markers sharing a cell form a ring of radius 0.3 around their values.
    std::map<std::pair<long long, long long>, std::vector<std::size_t>> cells;
    // Grouped by rounded values, so 3.8 and 4.2 on one axis fall together in 4. Repair and
    // reference markers share the same groups.
    for (std::size_t i = 0; i < out.size(); ++i)
        cells[{cell_of(out[i].sev), cell_of(out[i].crit)}].push_back(i);
    for (const auto& [cell, members] : cells) {
        const std::size_t m = members.size();
        // A lone marker stays exactly on its values.
        if (m < 2)
            continue;
        for (std::size_t j = 0; j < m; ++j) {
            // Angles are spread evenly from 0. With two markers at severity 5, the first is drawn
            // at 5.3 and the second at 4.7. Only x and y move; sev and crit keep the real values.
            const double a = 2 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(m);
            MatrixMarker& mk = out[members[j]];
            mk.x = mk.sev + 0.3 * std::cos(a);
            mk.y = mk.crit + 0.3 * std::sin(a);
        }
    }
    return out;
}

std::pair<fs::path, std::vector<InventoryRow>> severity_matrix_png(const std::vector<InventoryRow>& flagged,
                                                                   const fs::path& out,
                                                                   const std::optional<std::vector<std::string>>& labels,
                                                                   const std::vector<InventoryRow>& extra)
{
    const auto markers = _severity_matrix_markers(flagged, labels, extra);
    const OverlayFonts& of = overlay_fonts();
    analytics::ChartCanvas cv(7.6, 5.4, 150, {of.regular, of.bold});
    QPainter& p = cv.painter();

    // The plot is centred on the picture, so the chart sits in the middle
    // of its centred paragraph without widening the picture afterwards.
    const double side = cv.px(7.2) + cv.text_size("10", 10, false).height() + cv.px(4) +
                        cv.text_size("10", 10, false).width() + cv.px(6);
    const double top = cv.px(7.2) + cv.text_size("A", 12, true).height() + cv.px(8);
    // The legend starts 0.11 of the plot's height below the plot, so plot and gap together take
    // 1.11 times that height. Dividing by it leaves room at the bottom for the legend's title and
    // row. A change to 0.11 further down must be made here too.
    const double h = (cv.height() - top - cv.px(40)) / 1.11 - cv.px(8);
    analytics::ChartAxes ax;
    // The side margin is taken off twice, left and right, although only the left side carries tick
    // labels; this keeps the plot centred.
    ax.area = QRectF(side, top, cv.width() - 2 * side, h);
    ax.x0 = ax.y0 = AXIS_LO;
    ax.x1 = ax.y1 = AXIS_HI;

    const QPen white_edge(Qt::white, cv.px(0.5));
    for (int s = 1; s <= 10; ++s)
        for (int k = 1; k <= 10; ++k) {
            // Divided by 2.0 to keep the halves: severity 6 with criticality 7 scores 6.5, which
            // is High, where whole-number division would give 6, Elevated.
            const auto [hex, legend] = _matrix_risk((s + k) / 2.0);
            p.setPen(white_edge);
            p.setBrush(alpha(hex.c_str(), 0.55));
            // QRectF takes the top left corner first, hence the lower severity with the higher
            // criticality.
            p.drawRect(QRectF(ax.map(s - 0.5, k + 0.5), ax.map(s + 0.5, k - 0.5)));
        }
    const QColor axis(0x33, 0x33, 0x33);
    p.setPen(QPen(axis, cv.px(0.8)));
    // Without this the outline would be filled with the brush of the last square and cover the
    // grid.
    p.setBrush(Qt::NoBrush);
    p.drawRect(ax.area);
    for (int v = 1; v <= 10; ++v) {
        const QPointF bx = ax.map(v, AXIS_LO);
        const QPointF ly = ax.map(AXIS_LO, v);
        p.setPen(QPen(axis, cv.px(0.8)));
        p.drawLine(bx, bx + QPointF(0, cv.px(3.5)));
        p.drawLine(ly, ly - QPointF(cv.px(3.5), 0));
        cv.text(QString::number(v), bx + QPointF(0, cv.px(5)), 10, false, Qt::black, Qt::AlignHCenter | Qt::AlignTop);
        cv.text(QString::number(v), ly - QPointF(cv.px(5), 0), 10, false, Qt::black, Qt::AlignRight | Qt::AlignVCenter);
    }
    const double tick_h = cv.text_size("10", 10, false).height();
    cv.text(QStringLiteral("Severity Scale"), QPointF(ax.area.center().x(), ax.area.bottom() + cv.px(8) + tick_h), 10,
            true, Qt::black, Qt::AlignHCenter | Qt::AlignTop);
    // Turned by -90 degrees to run along the vertical axis, and set left of the widest tick label,
    // "10".
    cv.text(QStringLiteral("Criticality Scale"),
            QPointF(ax.area.left() - cv.px(10) - cv.text_size("10", 10, false).width() - tick_h, ax.area.center().y()),
            10, true, Qt::black, Qt::AlignHCenter | Qt::AlignTop, -90);
    cv.text(QStringLiteral("Asset Severity Matrix"), QPointF(ax.area.center().x(), ax.area.top() - cv.px(6)), 12,
            true, QColor("#1b3a5f"), Qt::AlignHCenter | Qt::AlignBottom);

    // Reference dots below the numbered markers.
    p.setClipRect(ax.area);
    for (const MatrixMarker& m : markers)
        if (!m.repair)
            cv.disc(ax.map(m.x, m.y), 120, QColor("#d9d9d9"), QColor("#7f7f7f"), 1.0);
    for (const MatrixMarker& m : markers)
        if (m.repair) {
            const QPointF c = ax.map(m.x, m.y);
            cv.disc(c, 240, Qt::white, Qt::black, 1.1);
            cv.text(QString::fromStdString(m.text), c, m.text_pt, true, Qt::black, Qt::AlignCenter);
        }
    // The legend lies outside the plot area and would not appear while the clip is on.
    p.setClipping(false);

    // Legend: one row below the plot, centred on it.
    struct Entry {
        // One legend item; round ones are drawn as a disc, the others as a rectangle.
        QString text;
        QColor fill;
        bool round;
    };
    std::vector<Entry> entries;
    for (const std::string& text : _severity_matrix_legend(markers)) {
        // The number of entries so far is also the index of the matching risk level, since the
        // texts arrive in table order.
        const std::size_t i = entries.size();
        if (i < std::size(RISKS))
            entries.push_back({QString::fromStdString(text), alpha(RISKS[i].colour, 0.55), false});
        else
            entries.push_back({QString::fromStdString(text), QColor("#d9d9d9"), true});
    }
    // The legend's spacing is in multiples of its 7.5 text size, so it scales with the text.
    const double em = cv.px(7.5);
    const double handle = 1.4 * em, pad = 0.8 * em / 2, spacing = 1.1 * em;
    double row_w = 0;
    for (const Entry& e : entries)
        row_w += handle + pad + cv.text_size(e.text, 7.5, false).width();
    // One gap fewer than entries. The risk levels are always listed, so the unsigned subtraction
    // can't wrap below zero.
    row_w += spacing * (entries.size() - 1);
    const double legend_top = ax.area.bottom() + 0.11 * ax.area.height();
    const QRectF title = cv.text(QString::fromUtf8("Risk level  \u2014  (Severity + Criticality) \u00F7 2"),
                                 QPointF(ax.area.center().x(), legend_top), 8, false, Qt::black,
                                 Qt::AlignHCenter | Qt::AlignTop);
    const double row_y = title.bottom() + cv.px(3) + cv.text_size("A", 7.5, false).height() / 2;
    // The row's full width had to be measured first to find where a centred row begins.
    double x = ax.area.center().x() - row_w / 2;
    for (const Entry& e : entries) {
        if (e.round) {
            cv.disc(QPointF(x + handle / 2, row_y), 64, e.fill, QColor("#7f7f7f"), 1.0);
        } else {
            p.setPen(QPen(Qt::white, cv.px(0.5)));
            p.setBrush(e.fill);
            p.drawRect(QRectF(x, row_y - em * 0.35, handle, em * 0.7));
        }
        x += handle + pad;
        const QRectF t = cv.text(e.text, QPointF(x, row_y), 7.5, false, Qt::black, Qt::AlignLeft | Qt::AlignVCenter);
        // Continues from where the text really ended, so long and short labels get the same gap.
        x = t.right() + spacing;
    }

    if (!cv.save(out, false))
        throw std::runtime_error("couldn't write the severity matrix chart " + out.string());
    std::vector<InventoryRow> plotted;
    // source counts within flagged for a repair marker and within extra for a reference one, so
    // the flag decides which list to read. Both lists must be the ones the markers were built
    // from.
    for (const MatrixMarker& m : markers)
        plotted.push_back(m.repair ? flagged[m.source] : extra[m.source]);
    return {out, plotted};
}

}  // namespace kvr::report
