// kvr-make-hikmicro DESCRIPTION.json OUT.jpg
//
// Makes a HikMicro radiometric JPEG with known temperatures from the same
// scene description kvr-make-flir reads (see synth/scene_field.h for the
// scene keys), so one description gives a photo of either make:
//
//   {
//     "width": 160, "height": 120, "background": 24.0, ...scene keys...,
//     "annotations": [["Asset No.", "1001"], ["Location", "Main switchroom"]],
//     "date": "2024-05-14 10:22:31",
//     "camera": "HIKMICRO G60", "lens": "13 mm", "serial": "L12345678",
//     "emissivity": 0.95, "distance": 1.0, "reflected": 20.0, "atmospheric": 20.0,
//     "humidity": 50, "extoptemp": 20.0, "extoptrans": 1.0,
//     "daylight": "panel.png",                   // beside the description
//     "layout": "both",                          // "both", "hdri" (G-series) or "sdmp"
//     "annotations_in": "tagnote",               // "tagnote", "template" or "block"
//     "overlay": ["R1 Max 29.7", "P1 25.4"],     // readings burned into the picture
//     "display_scale": 1,                        // display picture size / sensor size
//     "csv": "camera"                            // also writes OUT's name + ".csv":
//                                                // "camera", "spreadsheet" or "semicolon"
//   }
//
// FLIR-only keys ("tools", "display_range", "raw") are accepted and ignored.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QString>

#include "synth/hikmicro_writer.h"
#include "synth/scene_field.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kvr::synth::HikmicroPhotoDesc;

HikmicroPhotoDesc desc_of(const json& d, const fs::path& base)
{
    static const std::set<std::string> known{
        "width",     "height",      "background", "gradient",   "noise",     "hot_spots",      "rects",
        "tools",     "annotations", "date",       "camera",     "lens",      "serial",         "emissivity",
        "distance",  "reflected",   "atmospheric", "humidity",  "extoptemp", "extoptrans",     "display_range",
        "raw",       "daylight",    "layout",     "overlay",    "csv",       "annotations_in", "display_scale"};
    kvr::synth::reject_unknown_keys(d, known, "the description");
    HikmicroPhotoDesc s;
    s.width = d.at("width");
    s.height = d.at("height");
    s.field = kvr::synth::scene_field(d, s.width, s.height);
    s.rules = {{"Image", "Rect", {0, 0, s.width - 1, s.height - 1}}};

    const std::string where = d.value("annotations_in", "tagnote");
    for (const auto& a : d.value("annotations", json::array())) {
        const std::string k = a.at(0).get<std::string>(), v = a.at(1).get<std::string>();
        if (where == "tagnote")
            s.tag_notes.emplace_back(k, v);
        else if (where == "template")
            s.zip_template.push_back({k, {v}, {}});
        else if (where == "block")
            s.hdri_template.push_back({k, {v}, {}});
        else
            throw std::runtime_error("\"annotations_in\" must be \"tagnote\", \"template\" or \"block\"");
    }
    if (const auto dt = kvr::synth::description_date(d))
        s.date = *dt;
    s.model = d.value("camera", s.model);
    s.lens = d.value("lens", s.lens);
    s.serial = d.value("serial", s.serial);
    s.emissivity = d.value("emissivity", s.emissivity);
    s.distance = d.value("distance", s.distance);
    s.reflected = d.value("reflected", s.reflected);
    s.atmospheric = d.value("atmospheric", s.atmospheric);
    s.humidity = static_cast<int>(d.value("humidity", static_cast<double>(s.humidity)));
    s.extoptemp = d.value("extoptemp", s.extoptemp);
    s.extoptrans = d.value("extoptrans", s.extoptrans);
    s.hipt_emissivity = static_cast<float>(s.emissivity);
    s.hipt_reflected = static_cast<float>(s.reflected);
    s.hipt_humidity = static_cast<float>(s.humidity);
    const std::string layout = d.value("layout", "both");
    if (layout != "both" && layout != "hdri" && layout != "sdmp")
        throw std::runtime_error("\"layout\" must be \"both\", \"hdri\" or \"sdmp\"");
    s.sdmp = layout != "hdri";
    s.hdri = layout != "sdmp";
    if (!s.sdmp && where == "tagnote")  // tag notes live in the zip
        for (const auto& [k, v] : s.tag_notes)
            s.hdri_template.push_back({k, {v}, {}});
    s.overlay = d.value("overlay", std::vector<std::string>{});
    // The display picture at the sensor's size by default, so a daylight
    // picture from a larger visual camera is told apart from it by size.
    s.display_scale = d.value("display_scale", 1);
    s.daylight = kvr::synth::daylight_picture(d, base);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: kvr-make-hikmicro DESCRIPTION.json OUT.jpg\n";
        return 2;
    }
    const fs::path desc(argv[1]);
    const fs::path out(argv[2]);
    // Burned-in readings are drawn with fonts, which need the GUI
    // application; no window is ever shown.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    try {
        const json d = kvr::synth::read_description(desc);
        const HikmicroPhotoDesc s = desc_of(d, desc.parent_path());
        kvr::synth::write_hikmicro_jpeg(s, out);
        if (d.contains("csv")) {
            const std::string form = d.at("csv");
            const auto f = form == "camera"        ? kvr::synth::HikmicroCsv::Camera
                           : form == "spreadsheet" ? kvr::synth::HikmicroCsv::Spreadsheet
                           : form == "semicolon"   ? kvr::synth::HikmicroCsv::Semicolon
                                                   : throw std::runtime_error("\"csv\" must be \"camera\", "
                                                                              "\"spreadsheet\" or \"semicolon\"");
            std::vector<double> t;
            for (uint16_t c : kvr::synth::hikmicro_raw_counts(s))
                t.push_back(kvr::synth::hikmicro_temperature(c));
            std::ofstream csv(out.parent_path() / (out.stem().string() + ".csv"), std::ios::binary);
            csv << kvr::synth::hikmicro_csv(s.width, s.height, t, f);
            if (!csv)
                throw std::runtime_error("cannot write the CSV export");
        }
    } catch (const std::exception& e) {
        std::cerr << "kvr-make-hikmicro: " << desc.string() << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
