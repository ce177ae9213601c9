// kvr-make-flir DESCRIPTION.json OUT.jpg
//
// Makes a FLIR radiometric JPEG with known temperatures from a small JSON
// description of the scene:
//
//   {
//     "width": 160, "height": 120,
//     "background": 24.0,                        // °C
//     "gradient": {"x": 2.0, "y": -1.0},         // °C added across the width / height
//     "noise": 0.05,                             // ± °C, the same on every run
//     "hot_spots": [{"x": 52, "y": 40, "radius": 9, "temp": 86.5}],
//     "rects": [{"x": 10, "y": 70, "w": 60, "h": 6, "temp": 31.0}],
//     "tools": [{"type": "spot", "x": 52, "y": 40},
//               {"type": "area", "x": 40, "y": 30, "w": 24, "h": 20, "label": "Bx1"},
//               {"type": "alarm", "params": [0, 1, 0, 1, 9142, 0, 9142, 0]}],
//     "annotations": [["Asset No.", "1001"], ["Location", "Main switchroom"]],
//     "date": "2024-05-14 10:22:31",
//     "camera": "FLIR E8-XT", "lens": "FOL6", "serial": "72001234",
//     "emissivity": 0.95, "distance": 1.0, "reflected": 20.0, "atmospheric": 20.0,
//     "humidity": 50.0, "extoptemp": 20.0, "extoptrans": 1.0,
//     "display_range": [20.0, 90.0],
//     "raw": "png",                              // "png", "tiff" or "none"
//     "daylight": "panel.jpg"                    // beside the description
//   }
//
// Only "width", "height" and "background" are required. A hot spot peaks at
// its temperature in its centre and falls smoothly to the scene around it
// at its radius; a rectangle holds its temperature; where features overlap
// the hotter one shows.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QTimeZone>

#include "synth/flir_writer.h"
#include "synth/scene_field.h"

namespace {

using nlohmann::json;
using kvr::synth::FlirPhotoDesc;
using kvr::synth::reject_unknown_keys;
using kvr::synth::MeasurementTool;
using kvr::synth::ToolType;

MeasurementTool tool_of(const json& t)
{
    reject_unknown_keys(t, {"type", "x", "y", "w", "h", "x2", "y2", "label", "params"}, "a tool");
    const std::string type = t.at("type").get<std::string>();
    const std::string label = t.value("label", "");
    if (t.contains("params")) {
        static const std::vector<std::pair<std::string, ToolType>> types{
            {"spot", ToolType::Spot},   {"area", ToolType::Area},
            {"ellipse", ToolType::Ellipse}, {"line", ToolType::Line},
            {"alarm", ToolType::Alarm}, {"difference", ToolType::Difference}};
        for (const auto& [name, tt] : types)
            if (name == type)
                return {tt, t.at("params").get<std::vector<int>>(), label};
    } else if (type == "spot") {
        return MeasurementTool::spot(t.at("x"), t.at("y"), t.value("label", "Sp1"));
    } else if (type == "area") {
        return MeasurementTool::area(t.at("x"), t.at("y"), t.at("w"), t.at("h"),
                                     t.value("label", "Bx1"));
    } else if (type == "line") {
        return MeasurementTool::line(t.at("x"), t.at("y"), t.at("x2"), t.at("y2"),
                                     t.value("label", "Li1"));
    }
    throw std::runtime_error("tool type \"" + type + "\" needs \"params\" or is unknown");
}

FlirPhotoDesc desc_of(const json& d, const std::filesystem::path& base)
{
    reject_unknown_keys(d,
                   {"width", "height", "background", "gradient", "noise", "hot_spots", "rects",
                    "tools", "annotations", "date", "camera", "lens", "serial", "emissivity",
                    "distance", "reflected", "atmospheric", "humidity", "extoptemp",
                    "extoptrans", "display_range", "raw", "daylight"},
                   "the description");
    FlirPhotoDesc s;
    s.width = d.at("width");
    s.height = d.at("height");

    s.field = kvr::synth::scene_field(d, s.width, s.height);

    for (const auto& t : d.value("tools", json::array()))
        s.tools.push_back(tool_of(t));
    for (const auto& a : d.value("annotations", json::array()))
        s.annotations.emplace_back(a.at(0).get<std::string>(), a.at(1).get<std::string>());
    if (auto dt = kvr::synth::description_date(d)) {
        dt->setTimeZone(QTimeZone::utc());  // the camera's clock, written as UTC
        s.date = *dt;
    }
    s.camera_model = d.value("camera", s.camera_model);
    s.lens = d.value("lens", s.lens);
    s.serial = d.value("serial", s.serial);
    auto& c = s.constants;
    c.emissivity = d.value("emissivity", c.emissivity);
    c.distance = d.value("distance", c.distance);
    c.reflected = d.value("reflected", c.reflected);
    c.atmospheric = d.value("atmospheric", c.atmospheric);
    c.humidity = d.value("humidity", c.humidity);
    c.extoptemp = d.value("extoptemp", c.extoptemp);
    c.extoptrans = d.value("extoptrans", c.extoptrans);
    if (d.contains("display_range")) {
        const auto r = d.at("display_range").get<std::vector<double>>();
        if (r.size() != 2)
            throw std::runtime_error("\"display_range\" must be [low, high]");
        s.display_range = std::make_pair(r[0], r[1]);
    }
    const std::string raw = d.value("raw", "png");
    if (raw == "png")
        s.raw_format = kvr::synth::RawFormat::Png;
    else if (raw == "tiff")
        s.raw_format = kvr::synth::RawFormat::Tiff;
    else if (raw == "none")
        s.raw_format = kvr::synth::RawFormat::None;
    else
        throw std::runtime_error("\"raw\" must be \"png\", \"tiff\" or \"none\"");
    s.daylight = kvr::synth::daylight_picture(d, base);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: kvr-make-flir DESCRIPTION.json OUT.jpg\n";
        return 2;
    }
    const std::filesystem::path desc(argv[1]);
    try {
        kvr::synth::write_flir_jpeg(desc_of(kvr::synth::read_description(desc), desc.parent_path()), argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "kvr-make-flir: " << desc.string() << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
