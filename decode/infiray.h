#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QImage>

#include "decode/camera_reader.h"
#include "decode/finding.h"
#include "decode/frame_reader.h"

// Raytron / InfiRay thermal files: the .irg container (a header, an 8-bit
// preview, the 16-bit temperature image and the daylight JPEG) and the
// handheld cameras' radiometric JPEG (frame slots in its APP3 segments).
// Both carry absolute temperatures. Any thread may call these.
namespace kvr::decode::infiray {

// ".irg" in any case, an .irg magic (CA AC or BA AB), or a JPEG whose APP3
// segments hold a preview and a temperature frame. Never throws.
bool is_infiray(const std::filesystem::path& path);
std::optional<TempMatrix> decode_matrix(const std::filesystem::path& path);
std::optional<TempMatrix> decode_matrix(std::string_view bytes);
std::optional<MatrixMeasurements> matrix_measurements(const std::filesystem::path& path);
QImage render_thermal(const std::filesystem::path& path, const std::string& palette = "iron",
                      double lo_pct = 1.0, double hi_pct = 99.5);
// The daylight picture of an .irg, saved as JPEG (quality 88); nothing for
// a radiometric JPEG, which is its own picture.
std::optional<std::filesystem::path> extract_visible(const std::filesystem::path& path,
                                                     const std::filesystem::path& out);
// These files are never rewritten: always false (frame_reader.h).
using frame_reader::write_display_over_raw;
// The finding record. Never throws.
Finding analyze(const std::filesystem::path& path);

// The .irg beside a JPEG of the same name (any letter case), as a
// Vevor-style camera saves the pair; nothing otherwise.
std::optional<std::filesystem::path> _irg_partner(const std::filesystem::path& jpeg);
// The reverse: the JPEG beside an .irg; nothing otherwise.
std::optional<std::filesystem::path> _jpeg_partner(const std::filesystem::path& irg);

// This make's entry in the reader registry.
CameraReader reader();

// --- Layout, exposed for tests and the fuzz target. ---

struct Parsed {
    TempMatrix temp;
    std::optional<std::string> daylight;  // JPEG bytes
    std::optional<double> emissivity;
    std::optional<double> distance;
};
std::optional<Parsed> _parse(std::string_view bytes);
// The concatenated APP3 payloads of a JPEG; empty for anything else.
std::string _app3_blob(std::string_view bytes);

}  // namespace kvr::decode::infiray
