#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analyzer/image_state.h"
#include "analyzer/marker.h"
#include "decode/finding.h"
#include "report/pairing.h"
#include "report/workbook_reader.h"

// Turns the photographs of a job into the report's findings: camera data,
// the analyzer's edits laid over it, and the inventory row each one pairs with.
namespace kvr::report {

// A finding of the report: the reader's record plus what pairing and the
// analyzer's sidecar add.
struct ReportFinding : decode::Finding {
    // The paired inventory row; absent when the photograph matched none.
    std::optional<InventoryRow> row;
    // Position of `row` in the rows given to build_findings.
    std::optional<std::size_t> row_index;
    std::filesystem::path path;
    std::string stem;
    // The extracted daylight photograph; absent when the photograph has none.
    std::optional<std::filesystem::path> visual;
    // From the annotation sidecar's "_markers", set only when the markers
    // were measured again on the temperature field; in the stored form (no
    // readings).
    std::optional<std::vector<analyzer::Marker>> edit_markers;
    // The sidecar's "_render", whether or not markers were edited ("Apply to
    // all" stores settings for photos never opened); the defaults when the
    // sidecar has none, absent without a sidecar. The picture is drawn with
    // these.
    std::optional<analyzer::RenderOptions> render;
    // The second spot the user placed (the picture's "Sp2"), measured like
    // `sp1`; the cameras' own readings never carry one.
    std::optional<double> sp2;
};

// Where the photographs come from: a folder (its own photographs, not those
// of subfolders) or an explicit list of paths. Only the photographs the
// report takes are built (see list_photos); the others are logged.
using PhotoSource = std::variant<std::filesystem::path, std::vector<std::filesystem::path>>;

struct BuildFindingsOptions {
    // One line at a time; standard output when empty. Called on the caller's
    // thread.
    std::function<void(const std::string&)> log;
    // (done, total) once per photograph, skipped ones included.
    std::function<void(int, int)> on_progress;
    // Positions in `rows` of the rows left checked; absent means all.
    std::optional<std::set<std::size_t>> keep_rows;
    // Pairings made by hand: lower-cased file name (digit prefix included)
    // -> position in `rows`. Positions outside `rows` are ignored.
    ManualPairs manual_by_photo;
};

// The findings in the order of the sorted photograph paths. Unreadable
// photographs and those paired with an unchecked row are logged and left
// out. Throws only what extracting a daylight photograph lets through.
std::vector<ReportFinding> build_findings(const PhotoSource& photo_dir,
                                          const std::vector<InventoryRow>& rows,
                                          const BuildFindingsOptions& options = {});

// The photographs build_findings takes from `photo_dir` (those the reader
// registry sends to the report: the JPEGs): sorted as text, each file once
// (the same file under two spellings counts once).
std::vector<std::filesystem::path> list_photos(const PhotoSource& photo_dir);
// The photographs of `photo_dir` the report leaves out, sorted, each with the
// reason to tell the user.
std::vector<std::pair<std::filesystem::path, std::string>> left_out_photos(const PhotoSource& photo_dir);

// The folder daylight photographs are written to: private to this user and
// this program run (mode 0700, fresh name beginning "kvr_ir_vis"), created on
// first use and removed at exit. Empty path when it cannot be created.
std::filesystem::path daylight_dir();

// Lays the sidecar's annotation labels (and the asset number among them) over
// the finding. A missing or malformed sidecar changes nothing.
void _merge_sidecar(const std::filesystem::path& path, decode::Finding& finding);

// Takes the sidecar's render options (markers or not) into `render`, and
// measures its first spot and first usable box again on the photograph's
// temperature field, setting sp1, bx, deltaT, emissivity and edit_markers.
// Without edited markers a stored non-zero emissivity reads the camera's
// placed spot and box again at that emissivity. The readings stay as they are
// when the sidecar has neither, or the photograph no temperatures.
void _apply_marker_edits(const std::filesystem::path& path, ReportFinding& finding);

// Phase letter "A", "B", "C" -> current text such as "20A", from the
// comments' recorded phase currents; an empty map when none is recorded.
std::map<std::string, std::string> parse_amps(std::string_view comments);

// The rated current of an equipment rating ("347/600V, 800A" gives "800A");
// "" when the rating states none.
std::string rated_amps(std::string_view rating);

}  // namespace kvr::report
