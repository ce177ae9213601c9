#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>

#include "decode/finding.h"

// Picks the reader for a photograph through the reader registry
// (decode/reader_registry.h), and the pieces the readers share.
namespace kvr::decode {

// ExifTool's Make tag, trimmed and upper-cased; "" on any failure.
std::string _camera_make(const std::filesystem::path& path);
// The finding record from the make's reader; the reader's failure reaches
// the caller unchanged.
Finding analyze_any(const std::filesystem::path& path);
// The temperature matrix of the reader the make tests choose, or nothing.
// `emissivity`, when given and non-zero, replaces the FLIR tag's.
std::optional<TempMatrix> _temp_field(const std::filesystem::path& path,
                                      std::optional<double> emissivity = std::nullopt);
// Writes the daylight photograph to `out` as JPEG (quality 88); `out` or
// nothing (also when the embedded picture cannot be decoded).
std::optional<std::filesystem::path> embedded_visual(const std::filesystem::path& path,
                                                     const std::filesystem::path& out);

// FLIR: the raw thermal image converted with the photograph's tags, the
// emissivity replaced when given and non-zero; nothing without raw data.
// Never throws.
std::optional<TempMatrix> flir_temperatures(const std::filesystem::path& path,
                                            std::optional<double> emissivity);
// The picture ExifTool finds embedded in the photograph (EmbeddedImage),
// saved to `out` as JPEG (quality 88); nothing when there is none or it does
// not decode. Never throws.
std::optional<std::filesystem::path> exiftool_daylight(const std::filesystem::path& path,
                                                       const std::filesystem::path& out);
// Saves a picture as an RGB JPEG through a temporary sibling; `out` or
// nothing when the picture is null or the save fails.
std::optional<std::filesystem::path> save_jpeg(const QImage& image, const std::filesystem::path& out,
                                               int quality = 88);
// A picture encoded as an RGB JPEG; nothing when it is null or the encoder
// fails.
std::optional<std::string> encode_jpeg(const QImage& image, int quality = 88);

// The whole file when it is no larger than a photograph can be
// (kMaxPhotoFileBytes); nothing when it is larger or cannot be read.
std::optional<std::string> read_photo_bytes(const std::filesystem::path& path);
// True when the file name's extension is `ext` (lower-case, with the dot) in
// any letter case.
bool has_extension(const std::filesystem::path& path, std::string_view ext);

// The regular files of a folder, sorted by name; empty when it cannot be
// read. Kept per folder until the folder changes, because make tests look
// for sibling files on every photograph; shared, as a folder of hundreds of
// photographs is asked for once per photograph.
std::shared_ptr<const std::vector<std::filesystem::path>> sorted_listing(const std::filesystem::path& dir);
// The file of `dir` named `name` in any letter case (an exact match wins);
// nothing when there is none.
std::optional<std::filesystem::path> sibling_named(const std::filesystem::path& dir, const std::string& name);

// The record of a make whose readings are whole-frame statistics of its
// matrix (Fluke, Testo, InfiRay): sp1 = t_max, bx = {t_max, t_min}, deltaT;
// null readings without temperatures. Capture parameters take the neutral
// values (emissivity 0.95, everything else 0, transmission 1, palette
// "iron", no rules, needs_export false) for the reader to overwrite.
Finding frame_finding(const std::string& camera, const std::string& make, const std::optional<TempMatrix>& m);

// Statistics of a matrix in one pass, skipping non-finite pixels; nothing
// when there is no matrix or no pixel is finite.
std::optional<MatrixMeasurements> matrix_measurements(const TempMatrix& m);
std::optional<MatrixMeasurements> matrix_measurements(const std::optional<TempMatrix>& m);

// The shared iron palette of the reader modules, 256 RGB entries.
const std::array<std::array<uint8_t, 3>, 256>& _iron_lut();
// Percentile-stretched iron rendering (palette argument accepted, always
// iron); a null image for an empty matrix, or none (the form a reader
// hands its own arguments to).
QImage render_thermal(const TempMatrix& m, const std::string& palette = "iron",
                      double lo_pct = 1.0, double hi_pct = 99.5);
QImage render_thermal(const std::optional<TempMatrix>& m, const std::string& palette, double lo_pct, double hi_pct);

// Linear-interpolation percentile of the finite values (0..100), like numpy's
// default; nothing for an empty input.
std::optional<double> percentile(std::vector<double> values, double pct);

}  // namespace kvr::decode
