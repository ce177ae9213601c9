#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/workbook_reader.h"

// The severity matrix of the analytics section: every flagged asset by its
// severity (x) against its criticality (y) on the 1-10 scales, over a grid
// coloured by risk. Repair items are numbered white markers whose numbers
// match the repair summary; reference-only anomalies are grey dots. Any
// thread may call (text needs a QGuiApplication).
namespace kvr::report {

// One marker as drawn, in data coordinates.
struct MatrixMarker {
    double x = 0, y = 0;   // where it is drawn (moved onto a ring when its cell is shared)
    double sev = 0, crit = 0;
    bool repair = true;    // numbered white marker; false: grey reference dot
    std::string text;      // the number shown on a repair marker
    double text_pt = 8;    // 8 for one character, 7 otherwise
    std::size_t source = 0;  // index into `flagged` (repair) or `extra` (reference)
};

// The markers of the rows whose severity and criticality are finite numbers
// within the axes (0.5-10.5); other rows (N/A, "nan", 0, 12, ...) are not
// plotted. Labels stay aligned with `flagged`: a row left out does not
// shift the next row's label. Without a label a repair marker shows its
// 1-based position among the plotted repair rows.
std::vector<MatrixMarker> _severity_matrix_markers(const std::vector<InventoryRow>& flagged,
                                                   const std::optional<std::vector<std::string>>& labels,
                                                   const std::vector<InventoryRow>& extra);

// Draws the chart into `out` (1140 x 810 pixels) and returns (out, the
// plotted rows in marker order). Throws std::runtime_error when the file
// cannot be written.
std::pair<std::filesystem::path, std::vector<InventoryRow>> severity_matrix_png(
    const std::vector<InventoryRow>& flagged, const std::filesystem::path& out,
    const std::optional<std::vector<std::string>>& labels = {}, const std::vector<InventoryRow>& extra = {});

// The legend's entries: the five risk levels, and "Reference only" when a
// reference dot is plotted.
std::vector<std::string> _severity_matrix_legend(const std::vector<MatrixMarker>& markers);

// Risk colour (#RRGGBB) and legend text of a grid square by its score
// (severity + criticality) / 2.
std::pair<std::string, std::string> _matrix_risk(double score);

}  // namespace kvr::report
