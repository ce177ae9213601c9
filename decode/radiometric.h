#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "decode/finding.h"

// FLIR radiometric JPEGs, read through ExifTool, and the system's one
// gateway to ExifTool (a stay-open daemon shared by every thread).
namespace kvr::decode {

// FLIR tags of one photograph as ExifTool prints them (JSON object, tag name
// without group prefix -> text or number).
using TagMap = nlohmann::json;

// Sensor counts, H rows by W columns (the sensor's size, not the JPEG's).
struct RawThermal {
    int W = 0;
    int H = 0;
    std::vector<uint16_t> data;
    uint16_t at(int x, int y) const { return data[static_cast<size_t>(y) * W + x]; }
};

// --- ExifTool gateway. Every function here may be called from any thread. ---

// Standard output of ExifTool for `args` (UTF-8 text, invalid sequences
// replaced, trailing line ends removed). Falls back to a one-shot run when
// the daemon fails; throws std::runtime_error when ExifTool cannot be
// started at all, or does not answer within the request's time limit (30 s,
// KVR_EXIFTOOL_TIMEOUT seconds when set, plus a second per 16 MiB of the
// files named; ExifTool is then killed and that file fails at once from then
// on). Pass paths through exiftool_path_arg.
std::string exiftool_run(const std::vector<std::string>& args);
// The same, as the exact bytes ExifTool wrote (nothing stripped).
std::string exiftool_run_binary(const std::vector<std::string>& args);
// Runs a writing command (never with -q, which hides the tally); true only
// when ExifTool reports at least one file updated. Throws
// std::runtime_error when ExifTool cannot be started at all.
bool exiftool_write(const std::vector<std::string>& args);
// Stops the daemon (also done at program exit). The next request restarts it.
void exiftool_stop();
// Kills the daemon at once, without waiting for a request in progress; for a
// program that is being stopped by a signal.
void exiftool_kill();
// The program started for ExifTool: a copy beside the executable, else
// "exiftool" from the search path.
std::string _exiftool_cmd();
// A path as handed to ExifTool: absolute, so never one that could read as an
// option ("-x.jpg").
std::string exiftool_path_arg(const std::filesystem::path& path);

// --- FLIR reading. ---

// The photograph's FLIR tags (a copy the caller may change), cached by file
// stamp. Throws kvr::UserError for a missing file, std::runtime_error when
// ExifTool gives nothing readable.
TagMap _tags(const std::filesystem::path& path);
// The raw thermal image (cached by file stamp and shared, read-only). Throws
// kvr::UserError when the photograph holds no radiometric data (no raw image,
// or one that is not single-channel grey), when that data is damaged, or
// when the file is missing.
std::shared_ptr<const RawThermal> raw_thermal(const std::filesystem::path& path);
// Counts to °C with the camera's Planck and atmosphere constants. Counts the
// calibration cannot convert give NaN or infinity.
TempMatrix raw2temp(const RawThermal& raw, const TagMap& tags);
double raw2temp(double raw, const TagMap& tags);
// The camera's own display window (lo, hi) in °C, or nothing (also when an
// end has no finite temperature).
std::optional<std::pair<double, double>> camera_display_range(const TagMap& tags);
// The finding record: `sp1` from the first Spot tool, `bx` from the first
// Area tool (an untyped tool 1 or 2 counts as spot or box); pixels without a
// finite temperature are skipped. Throws as raw_thermal does.
Finding analyze(const std::filesystem::path& path);
// First white-space-separated piece of the value as a number, else `def`.
double _num(const nlohmann::json& value, double def);

}  // namespace kvr::decode
