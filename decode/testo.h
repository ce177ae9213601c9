#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>

#include "decode/camera_reader.h"
#include "decode/finding.h"
#include "decode/frame_reader.h"

// Testo thermal photographs (.bmt), read natively. A .bmt is a JPEG preview,
// an XML schema starting "<ToFo" that lists the items of a serialised data
// block with their sizes, and that little-endian data block at the end of
// the file. Any thread may call these.
namespace kvr::decode::testo {

// ".bmt" in any case, or a header holding "<ToFo" and name="BmtMetaData".
// Never throws.
bool is_testo(const std::filesystem::path& path);
// The export beside the photograph when there is one, else the counts
// mapped linearly between the camera's own coldest and hottest temperature.
std::optional<TempMatrix> decode_matrix(const std::filesystem::path& path);
// Bytes give the native matrix only (no export can lie beside them).
std::optional<TempMatrix> decode_matrix(std::string_view bytes);
std::optional<MatrixMeasurements> matrix_measurements(const std::filesystem::path& path);
// The shared iron rendering of the temperatures, or of the raw counts when
// the file has none; a null image when neither can be read.
QImage render_thermal(const std::filesystem::path& path, const std::string& palette = "iron",
                      double lo_pct = 1.0, double hi_pct = 99.5);
// The full-size daylight JPEG of the data block, saved as JPEG (quality 88).
std::optional<std::filesystem::path> extract_visible(const std::filesystem::path& path,
                                                     const std::filesystem::path& out);
// .bmt files are never rewritten: always false (frame_reader.h).
using frame_reader::write_display_over_raw;
// The finding record. Never throws.
Finding analyze(const std::filesystem::path& path);

// The raw infrared counts (W, H and counts as reals); nothing when unreadable.
std::optional<TempMatrix> extract_raw(const std::filesystem::path& path);
std::optional<TempMatrix> native_matrix(std::string_view bytes);
std::optional<TempMatrix> read_export_matrix(const std::filesystem::path& path);

// This make's entry in the reader registry.
CameraReader reader();

// --- Layout, exposed for tests and the fuzz target. ---

struct SchemaItem {
    std::uint64_t offset = 0;  // in the file
    std::uint64_t size = 0;
    std::string type;
};
struct Schema {
    std::map<std::string, SchemaItem> items;  // "BmtMetaData/Images/Ir" -> item
    std::uint64_t data_start = 0;
};
// Nothing when the file has no "<ToFo" schema, no data size, or a data size
// larger than the file. Items reaching past the end keep their offsets; the
// readers check every read against the file length.
std::optional<Schema> _walk_schema(std::string_view bytes);

struct Container {
    TempMatrix raw;  // counts
    std::optional<double> tmin_c, tmax_c;
    double emiss = 0.95;
    std::optional<double> ambient_c;
    std::optional<double> reflected_c;
    std::optional<long long> datetime;  // Unix seconds of the capture
};
std::optional<Container> _container(std::string_view bytes);

}  // namespace kvr::decode::testo
