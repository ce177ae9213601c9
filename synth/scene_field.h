#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <QDateTime>
#include <QImage>

#include <nlohmann/json.hpp>

// The temperature scene of a photo description shared by the kvr-make-*
// programs:
//
//   "background": 24.0,                        // °C
//   "gradient": {"x": 2.0, "y": -1.0},         // °C added across the width / height
//   "noise": 0.05,                             // ± °C, the same on every run
//   "hot_spots": [{"x": 52, "y": 40, "radius": 9, "temp": 86.5}],
//   "rects": [{"x": 10, "y": 70, "w": 60, "h": 6, "temp": 31.0}]
//
// A hot spot peaks at its temperature in its centre and falls smoothly to
// the scene around it at its radius; a rectangle holds its temperature;
// where features overlap the hotter one shows.
namespace kvr::synth {

// °C at pixel (x, y) of a width × height photo. Throws std::runtime_error
// for a missing background, an unknown key in a hot spot or rectangle, or
// a radius not above 0.
std::function<double(int x, int y)> scene_field(const nlohmann::json& description, int width, int height);

// The description's "daylight" picture, its path taken relative to `folder`;
// a null image when the key is absent. Throws std::runtime_error when the
// named file cannot be read as a picture.
QImage daylight_picture(const nlohmann::json& description, const std::filesystem::path& folder);

// The description in `file`. Throws std::runtime_error when it cannot be
// read, nlohmann::json::exception when it is not JSON.
nlohmann::json read_description(const std::filesystem::path& file);

// Throws std::runtime_error naming the first key of `obj` that is not in
// `known` ("unknown key \"k\" in <where>").
void reject_unknown_keys(const nlohmann::json& obj, const std::set<std::string>& known, const std::string& where);

// The description's "date" (YYYY-MM-DD HH:MM:SS, local time); nothing when
// the key is absent. Throws std::runtime_error for another form.
std::optional<QDateTime> description_date(const nlohmann::json& description);

}  // namespace kvr::synth
