/*
 * Turns markers into their stored JSON form and back, and numbers them for display. Reading is one
 * template chain, from list to entry to number, instantiated for both nlohmann::json and
 * nlohmann::ordered_json, since these are distinct types. Each step checks the JSON type before it
 * calls get, so malformed input yields nothing instead of an exception. Display numbers and
 * readings are not written out, so markers read back carry n = 0 until renumber() runs.
 */
#include "analyzer/marker.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kvr::analyzer {

namespace {

// Accepts integers and reals, but no numeric strings such as "12". The isfinite test matters for
// values built in memory, which can hold NaN or infinity.
template <typename Json>
std::optional<double> finite_number(const Json& j)
{
    if (!j.is_number())
        return std::nullopt;
    const double v = j.template get<double>();
    if (!std::isfinite(v))
        return std::nullopt;
    return v;
}

template <typename Json>
std::optional<Marker> marker_from(const Json& j)
{
    if (!j.is_object())
        return std::nullopt;
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string())
        return std::nullopt;
    const std::string t = type->template get<std::string>();
    if (t == "spot") {
        const auto x = j.find("x");
        const auto y = j.find("y");
        if (x == j.end() || y == j.end())
            return std::nullopt;
        const auto xv = finite_number(*x);
        const auto yv = finite_number(*y);
        // Far outside any sensor; also keeps the int conversion defined.
        if (!xv || !yv || std::abs(*xv) > 1e9 || std::abs(*yv) > 1e9)
            return std::nullopt;
        // The cast cuts toward zero: 12.9 becomes column 12 and -0.5 becomes 0.
        return Marker::spot(static_cast<int>(*xv), static_cast<int>(*yv));
    }
    if (t == "box") {
        const auto rect = j.find("rect");
        // The size is checked before indexing, because operator[] on a const array does not check
        // its bounds.
        if (rect == j.end() || !rect->is_array() || rect->size() != 4)
            return std::nullopt;
        std::array<double, 4> r{};
        for (size_t i = 0; i < 4; ++i) {
            const auto v = finite_number((*rect)[i]);
            if (!v || std::abs(*v) > 1e9)
                return std::nullopt;
            r[i] = *v;
        }
        return Marker::box(r[0], r[1], r[2], r[3]);
    }
    return std::nullopt;
}

// An empty array gives an empty list and a non-array gives nothing, so callers can tell the two
// apart. [spot, 5, box] gives the spot and the box.
template <typename Json>
std::optional<std::vector<Marker>> markers_from(const Json& j)
{
    if (!j.is_array())
        return std::nullopt;
    std::vector<Marker> out;
    for (const auto& e : j)
        if (auto m = marker_from(e))
            out.push_back(std::move(*m));
    return out;
}

}  // namespace

Marker Marker::spot(int x, int y)
{
    Marker m;
    m.type = "spot";
    m.x = x;
    m.y = y;
    return m;
}

Marker Marker::box(double x0, double y0, double x1, double y1)
{
    Marker m;
    m.type = "box";
    m.rect = {x0, y0, x1, y1};
    return m;
}

nlohmann::ordered_json to_json(const Marker& m)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = m.type;
    if (m.is_box()) {
        j["rect"] = nlohmann::ordered_json::array({m.rect[0], m.rect[1], m.rect[2], m.rect[3]});
    } else {
        j["x"] = m.x;
        j["y"] = m.y;
    }
    return j;
}

nlohmann::ordered_json markers_to_json(const std::vector<Marker>& markers)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const Marker& m : markers)
        j.push_back(to_json(m));
    return j;
}

std::optional<Marker> marker_from_json(const nlohmann::json& j) { return marker_from(j); }
std::optional<Marker> marker_from_json(const nlohmann::ordered_json& j) { return marker_from(j); }
std::optional<std::vector<Marker>> markers_from_json(const nlohmann::json& j) { return markers_from(j); }
std::optional<std::vector<Marker>> markers_from_json(const nlohmann::ordered_json& j)
{
    return markers_from(j);
}

// Spot, box, spot get 1, 1, 2. Since == compares n as well, a renumbered marker differs from the
// same one freshly read.
void renumber(std::vector<Marker>& markers)
{
    int spots = 0;
    int boxes = 0;
    for (Marker& m : markers)
        m.n = m.is_box() ? ++boxes : ++spots;
}

}  // namespace kvr::analyzer
