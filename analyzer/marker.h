#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Spot and box markers: the editable form with readings, and the stored form
// (type and position only) kept in the editor state and the sidecars.
namespace kvr::analyzer {

struct Marker {
    std::string type;             // "spot" or "box"
    int x = 0;                    // spot: pixel column
    int y = 0;                    // spot: pixel row
    std::array<double, 4> rect{};  // box: two opposite corners x0, y0, x1, y1, any order
    int n = 0;                    // display number (spots and boxes counted apart)
    // Readings, measured from the field; never stored.
    std::optional<double> t;      // spot
    std::optional<double> max;    // box
    std::optional<double> min;
    std::optional<double> avg;
    std::optional<std::pair<int, int>> max_xy;  // column, row of the box maximum

    static Marker spot(int x, int y);
    static Marker box(double x0, double y0, double x1, double y1);
    bool is_spot() const { return type == "spot"; }
    bool is_box() const { return type == "box"; }
    bool operator==(const Marker&) const = default;
};

// Stored form: {"type":"spot","x":int,"y":int} or {"type":"box","rect":[4 reals]}.
nlohmann::ordered_json to_json(const Marker& m);
nlohmann::ordered_json markers_to_json(const std::vector<Marker>& markers);

// One stored marker, or nothing when the entry is malformed (unknown type,
// coordinates that are not finite numbers). Spot coordinates are truncated
// to integers. Never throws.
std::optional<Marker> marker_from_json(const nlohmann::json& j);
std::optional<Marker> marker_from_json(const nlohmann::ordered_json& j);
// A stored marker list with its malformed entries skipped; nothing when `j`
// is not an array. Never throws.
std::optional<std::vector<Marker>> markers_from_json(const nlohmann::json& j);
std::optional<std::vector<Marker>> markers_from_json(const nlohmann::ordered_json& j);

// Numbers spots 1, 2, … and boxes 1, 2, … separately, in list order.
void renumber(std::vector<Marker>& markers);

}  // namespace kvr::analyzer
