#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <QImage>

#include "decode/finding.h"

// Picks the reader for a photograph. Only the FLIR reader is always built;
// the other makes join through the KVR_HAVE_<MAKE> switches, and a reader
// that is not built counts as a failed make test.
namespace kvr::decode {

// ExifTool's Make tag, trimmed and upper-cased; "" on any failure.
std::string _camera_make(const std::filesystem::path& path);
// The finding record from the make's reader; the reader's failure reaches
// the caller unchanged.
Finding analyze_any(const std::filesystem::path& path);
// The temperature matrix from the first reader that gives one, or nothing.
// `emissivity`, when given and non-zero, replaces the FLIR tag's.
std::optional<TempMatrix> _temp_field(const std::filesystem::path& path,
                                      std::optional<double> emissivity = std::nullopt);
// Writes the daylight photograph to `out` as JPEG (quality 88); `out` or
// nothing (also when the embedded picture cannot be decoded).
std::optional<std::filesystem::path> embedded_visual(const std::filesystem::path& path,
                                                     const std::filesystem::path& out);

// Statistics of a matrix in one pass, skipping non-finite pixels; nothing
// when no pixel is finite.
std::optional<MatrixMeasurements> matrix_measurements(const TempMatrix& m);

// The shared iron palette of the reader modules, 256 RGB entries.
const std::array<std::array<uint8_t, 3>, 256>& _iron_lut();
// Percentile-stretched iron rendering (palette argument accepted, always iron).
QImage render_thermal(const TempMatrix& m, const std::string& palette = "iron",
                      double lo_pct = 1.0, double hi_pct = 99.5);

// Linear-interpolation percentile of the finite values (0..100), like numpy's
// default; nothing for an empty input.
std::optional<double> percentile(std::vector<double> values, double pct);

}  // namespace kvr::decode
