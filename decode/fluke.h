#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>

#include "decode/camera_reader.h"
#include "decode/finding.h"
#include "decode/frame_reader.h"

// Fluke thermal photographs (.is2). The container's radiometric layout
// differs between camera models, so temperatures come from the table that
// Fluke's desktop software exports beside the photograph (all temperatures as
// a text grid, "<name>_tempexport.txt" and the like). The export parser is
// generic (any delimiter, decimal point or comma, UTF-8 or UTF-16, °C or °F)
// and the Testo reader shares it. Any thread may call these.
namespace kvr::decode::fluke {

// ".is2" in any case, or a file starting 00 01 00 01. Never throws.
bool is_fluke(const std::filesystem::path& path);
// The export's temperatures in °C; nothing without a readable export.
std::optional<TempMatrix> decode_matrix(const std::filesystem::path& path);
// Whole-frame statistics of decode_matrix; nothing without temperatures.
std::optional<MatrixMeasurements> matrix_measurements(const std::filesystem::path& path);
// The shared iron rendering of the temperatures; a null image without them.
QImage render_thermal(const std::filesystem::path& path, const std::string& palette = "iron",
                      double lo_pct = 1.0, double hi_pct = 99.5);
// Saves render_thermal to `out` (format from its extension); nothing when
// there are no temperatures or the save fails. Fluke files carry no daylight
// picture that we read.
std::optional<std::filesystem::path> extract_visible(const std::filesystem::path& path,
                                                     const std::filesystem::path& out);
// .is2 files are never rewritten: always false (frame_reader.h).
using frame_reader::write_display_over_raw;
// The finding record: whole-frame readings from the export, capture
// parameters from its header, `needs_export` when there is none. Never throws.
Finding analyze(const std::filesystem::path& path);

// Pairs a photograph with its export by hand (both dropped together). No
// effect when the export is empty or missing. A pairing made by name only
// ("stem:") never wins over an export lying beside the photograph. Any thread.
void register_sidecar(const std::filesystem::path& photo, const std::filesystem::path& export_path);
// The photograph's export: its own registered pairing, an export beside it
// named after it, a pairing registered for its name elsewhere; nothing
// otherwise.
std::optional<std::filesystem::path> find_export(const std::filesystem::path& path);
// The export's temperatures in °C, `path` being a photograph (its export is
// looked up) or an export itself; nothing on any failure.
std::optional<TempMatrix> read_export_matrix(const std::filesystem::path& path);

// This make's entry in the reader registry.
CameraReader reader();

// --- The export format, shared with the Testo reader. ---

// The whole file as UTF-8: BOM FF FE / FE FF is UTF-16 in that order, EF BB
// BF UTF-8 (dropped); many zero bytes early on means UTF-16LE. Nothing when
// the file cannot be read or is larger than any export (kMaxExportTextBytes).
std::optional<std::string> _read_text(const std::filesystem::path& path);
// True when the header names Fahrenheit ("in F", "°F", "fahrenheit", in
// several languages) anywhere before the first data row.
bool _unit_is_fahrenheit(std::string_view text);
// The rows of the widest width, in the file's own unit; nothing without a
// line of at least 10 cells, or when the rows make a larger frame than any
// camera's (frame_size_ok).
std::optional<TempMatrix> _parse_matrix(std::string_view text);

// Capture parameters from the export header, already in °C and metres.
struct ExportParams {
    std::optional<double> emissivity;
    std::optional<double> reflected;
    std::optional<double> distance;
};
ExportParams _export_header_params(std::string_view text);

// The export search shared with Testo: registered pairings, the name
// suffixes and extensions, then any matching file of the folder.
std::optional<std::filesystem::path> _find_export_for(const std::filesystem::path& photo);

}  // namespace kvr::decode::fluke
