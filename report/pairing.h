#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/workbook_reader.h"

// The one rule that pairs a photograph with its inventory row. The report
// build, the report's look-ups from a row to its photograph and the Import &
// Pair tray all ask here, so a photo the tray shows as paired is the one the
// build pairs, and the other way round.
//
// A photograph pairs with the first row that one of these finds, in order:
//  1. a pairing the user made by hand (by the photo's file name, any case);
//  2. the photo name: the row's photo value, without folder and with or
//     without extension, equals the photo's stem (digit prefix removed) or its
//     file name without extension; when two rows name the same photo, the
//     later row wins;
//  3. the asset number the camera (or the analyzer) recorded, compared as an
//     asset key (12, 12.0 and "12.00" are one asset); the first row wins;
//  4. the photo's "Label" field against the rows' labels, trimmed and in any
//     case; the first row wins.
namespace kvr::report {

// What pairing knows of one photograph; plain values so that any caller can
// fill it (the build from the decoded photo and its sidecar, the tray from
// its ExifTool answer).
struct PhotoKey {
    std::string file_name;  // without folder: "012_IR_0042.jpg"
    std::string kvr;        // asset number recorded with the photo, "" when none
    std::string label;      // the photo's "Label" field, "" when none
};

// The key of a photograph as the report build sees it: the asset number and
// "Label" field the camera recorded, with the analyzer's annotation sidecar
// ("<photo>.kvr.json") laid over them, the sidecar winning. A missing or
// unreadable sidecar leaves the camera's values. Never throws; any thread.
PhotoKey photo_key(const std::filesystem::path& photo, std::string camera_kvr, std::string camera_label);

// Pairings made by hand: file name, lower-cased (digit prefix included) ->
// position of the row. Positions outside the rows are ignored.
using ManualPairs = std::map<std::string, std::size_t>;

// Which rule paired a photograph with its row.
enum class PairedBy { None, Manual, PhotoName, AssetNumber, Label };

struct Pairing {
    std::optional<std::size_t> row;  // position in the rows; absent when unpaired
    PairedBy by = PairedBy::None;
};

// The indexes over the inventory, built once per job and then asked once per
// photograph. Keeps no reference to `rows`. Safe to share between threads
// once built.
class RowIndex {
public:
    explicit RowIndex(const std::vector<InventoryRow>& rows, ManualPairs manual = {});

    // The row `photo` pairs with and the rule that found it; no row when none
    // of the rules finds one.
    Pairing pair(const PhotoKey& photo) const;

private:
    std::size_t m_count = 0;
    ManualPairs m_manual;
    std::map<std::string, std::size_t> m_by_photo;
    std::map<std::string, std::size_t> m_by_kvr;
    std::map<std::string, std::size_t> m_by_label;
};

// Every photograph paired at once, for a view that shows pairs from both
// sides (the tray marks photos, the grid shows a photo per row).
struct PairingResult {
    // One entry per photo, in the order given.
    std::vector<Pairing> of_photo;
    // Row position -> position of the first photo (in the order given) that
    // pairs with the row. A row several photos pair with still shows one;
    // give the photos sorted by name to show the one whose sheet comes first.
    std::map<std::size_t, std::size_t> photo_of_row;
};
PairingResult pair_photos(const std::vector<InventoryRow>& rows, const std::vector<PhotoKey>& photos,
                          const ManualPairs& manual = {});

// The file name without a leading run of digits followed by "_" and without
// its extension: "012_IR_0042.jpg" gives "IR_0042". Case is kept.
std::string photo_stem(std::string_view file_name);

// The names a row's photo value pairs by, lower-cased: as typed without its
// folder, and also without its extension when it has one ("Cam/Panel-4.jpg"
// gives "panel-4.jpg" and "panel-4"). Empty for a blank value.
std::vector<std::string> photo_value_keys(std::string_view photo_value);

// The names a photograph answers to, lower-cased: its stem, then its file
// name without extension when a digit prefix makes that differ.
std::vector<std::string> photo_file_keys(std::string_view file_name);

// An asset number as pairing compares it: whole numbers in any spelling give
// one key ("12", "12.0", "12.00" give "12"); other texts are trimmed. "" for
// a blank number.
std::string asset_key(std::string_view kvr);

// A label as pairing compares it: trimmed and lower-cased.
std::string label_key(std::string_view label);

}  // namespace kvr::report
