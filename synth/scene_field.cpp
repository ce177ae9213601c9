/*
 * Turns a JSON description into a temperature function over pixels, and reads what goes with it:
 * the file itself, a date and a daylight picture. A caller parses the file with read_description
 * and hands the result to the other functions. scene_field does its parsing and checks up front
 * and returns a closure that holds copies, so the closure can outlive the JSON and evaluating a
 * pixel looks up no keys.
 */
#include "synth/scene_field.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace kvr::synth {
namespace {

using nlohmann::json;

struct HotSpot {
    double x, y, radius, temp;
};
struct Rect {
    int x, y, w, h;
    double temp;
};

// Uniform in [-1, 1], fixed per pixel, so a description always gives the
// same photograph.
double jitter(int x, int y)
{
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The low 16 bits map 0 to -1 and 65535 to exactly 1.
    return (h & 0xffff) / 32767.5 - 1.0;
}

}  // namespace

std::function<double(int, int)> scene_field(const json& d, int w, int h)
{
    const double bg = d.at("background");
    const json grad = d.value("gradient", json::object());
    const double gx = grad.value("x", 0.0), gy = grad.value("y", 0.0);
    const double noise = d.value("noise", 0.0);
    std::vector<HotSpot> spots;
    for (const auto& s : d.value("hot_spots", json::array())) {
        reject_unknown_keys(s, {"x", "y", "radius", "temp"}, "a hot spot");
        spots.push_back({s.at("x"), s.at("y"), s.at("radius"), s.at("temp")});
        if (spots.back().radius <= 0)
            throw std::runtime_error("a hot spot's radius must be above 0");
    }
    std::vector<Rect> rects;
    for (const auto& r : d.value("rects", json::array())) {
        reject_unknown_keys(r, {"x", "y", "w", "h", "temp"}, "a rectangle");
        rects.push_back({r.at("x"), r.at("y"), r.at("w"), r.at("h"), r.at("temp")});
    }
    return [=](int x, int y) {
        // The last column gets the full x gradient: with w = 101 and gx = 2.0, column 50 adds 1.0
        // and column 100 adds 2.0. max(1, ...) keeps a photo one pixel wide or high from dividing
        // by zero.
        double t = bg + gx * x / std::max(1, w - 1) + gy * y / std::max(1, h - 1);
        for (const auto& r : rects)
            if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h)
                t = std::max(t, r.temp);
        // Each spot blends up from this level, not from t, so the order of the spots does not
        // matter and overlaps do not add up. With base 24 and temp 86.5, a pixel half the radius
        // out gets 24 + 62.5 * 0.5 = 55.25.
        const double base = t;
        for (const auto& sp : spots) {
            const double d = std::hypot(x - sp.x, y - sp.y) / sp.radius;
            if (d < 1)  // a raised cosine: the peak in the centre, no edge
                t = std::max(t, base + (sp.temp - base) * 0.5 * (1 + std::cos(std::numbers::pi * d)));
        }
        // noise stays off the peaks, so a spot on a hot spot reads its temperature
        return t + (t == base ? noise * jitter(x, y) : 0.0);
    };
}

QImage daylight_picture(const nlohmann::json& description, const std::filesystem::path& folder)
{
    if (!description.contains("daylight"))
        return {};
    // An absolute name replaces folder here, as operator/ defines.
    const auto path = folder / description.at("daylight").get<std::string>();
    QImage picture(QString::fromStdString(path.string()));
    if (picture.isNull())
        throw std::runtime_error("cannot read the daylight image " + path.string());
    return picture;
}

json read_description(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return json::parse(in);
}

void reject_unknown_keys(const json& obj, const std::set<std::string>& known, const std::string& where)
{
    for (const auto& [key, value] : obj.items())
        if (!known.count(key))
            throw std::runtime_error("unknown key \"" + key + "\" in " + where);
}

std::optional<QDateTime> description_date(const json& description)
{
    if (!description.contains("date"))
        return std::nullopt;
    const QString text = QString::fromStdString(description.at("date").get<std::string>());
    const QDateTime dt = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!dt.isValid())
        throw std::runtime_error("\"date\" must read YYYY-MM-DD HH:MM:SS");
    return dt;
}

}  // namespace kvr::synth
