#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QImage>

#include "analyzer/marker.h"
#include "decode/finding.h"
#include "decode/radiometric.h"

// Opening one photograph of any supported make for the editor, and the
// measurements the canvas, the findings builder and the overlay share. Plain
// functions; any thread may call them.
namespace kvr::analyzer {

// What the editor shows for one photograph.
struct LoadedImage {
    std::optional<decode::TempMatrix> temp;        // absent: no readable temperatures
    std::shared_ptr<const decode::RawThermal> raw;  // FLIR only; recomputes emissivity
    decode::TagMap tags = decode::TagMap::object();  // FLIR tags; empty for other makes
    decode::Fields fields;                          // on-camera annotation fields
    // Capture parameters for display, in the order "Emissivity",
    // "Distance (m)", "Atmospheric °C", "Humidity %", "Reflected °C",
    // "Camera", "Lens" (each make fills some); numbers or text.
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    QImage rgb;                                     // picture for photos without a field
    std::optional<std::string> error;               // for the status line
    std::filesystem::path path;
    std::optional<std::pair<double, double>> cam_range;  // FLIR camera display window, °C
};

// "Asset No." for the spellings of the asset-number field (trimmed, trailing
// colons dropped, any case), else `name` unchanged.
std::string canon_field(std::string_view name);
// The map with those spellings folded into "Asset No." at the position of
// the first one met; the first non-blank value wins.
decode::Fields canon_fields(const decode::Fields& fields);

// Opens a photograph. Never throws: every problem ends up in `error`. An
// unchanged photo opened again comes from a cache keyed by path,
// modification time and size.
LoadedImage load_image(const std::filesystem::path& path);
// Drops the cached records (tests and benchmarks use it for cold opens).
void clear_load_cache();

// The field recomputed from the raw counts with another emissivity;
// nothing without raw counts.
std::optional<decode::TempMatrix> recompute_temp(const std::shared_ptr<const decode::RawThermal>& raw,
                                                 const decode::TagMap& tags, double emissivity);

// Editable markers seeded from the camera's measurement tools (Meas1..20):
// spots and boxes in the stored form; other tools and malformed entries are
// skipped.
std::vector<Marker> camera_markers(const decode::TagMap& tags);

// °C at a pixel; positions outside the field read the nearest edge pixel.
// NaN for an empty field.
double spot_temp(const decode::TempMatrix& temp, double x, double y);

struct BoxMeasure {
    double max = 0;
    double min = 0;
    double avg = 0;
    std::pair<int, int> max_xy{0, 0};  // column, row; first maximum in row-major order
    bool operator==(const BoxMeasure&) const = default;
};
// Statistics of the inclusive pixel block between two corners (any order,
// truncated, clamped to the field); nothing when the block inside the field
// is not at least two columns by two rows or holds no finite pixel.
// Non-finite pixels are skipped.
std::optional<BoxMeasure> box_stats(const decode::TempMatrix& temp, double x0, double y0,
                                    double x1, double y1);

// Hottest minus coldest over every spot reading and box maximum and minimum;
// nothing with fewer than two readings.
std::optional<double> delta_t(const std::vector<Marker>& markers);

// Measures one marker on the field: a spot's `t`, a box's statistics. False
// (and the marker unchanged) when a box yields no statistics.
bool measure(Marker& marker, const decode::TempMatrix& temp);
// Stored markers made editable: each measured, boxes without statistics
// dropped, then numbered. Empty without a field.
std::vector<Marker> measured_markers(const std::vector<Marker>& stored,
                                     const std::optional<decode::TempMatrix>& temp);

}  // namespace kvr::analyzer
