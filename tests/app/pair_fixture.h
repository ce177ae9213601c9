#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QString>

#include "synth/flir_writer.h"

// Small jobs for the Import & Pair tests: an inventory workbook and FLIR
// photographs written by our own writers.
namespace kvr::app {

QString qstr(const std::filesystem::path& p);

struct Asset {
    const char* kvr;
    const char* loc;
    const char* label;
    const char* photo;
    const char* sev;
};

// Three assets: 101 names its photo IR_0001, 102 and 103 name none; 103's
// severity is no number.
inline const std::vector<Asset> kAssets = {
    {"101", "Boiler room", "LP-1", "IR_0001", "9"},
    {"102", "Main panel room", "MCC-2", "", "2"},
    {"103", "Roof", "Panel RTU-3", "", "abc"},
};

// A small inventory: the job block, the header and one row per asset, then
// `hidden` hidden rows. Written beside and renamed over, as a spreadsheet
// program saves.
void write_inventory(const std::filesystem::path& path, const std::vector<Asset>& assets, int hidden = 0);

// A FLIR photograph; `asset` goes into the camera's text annotation.
void write_photo(const std::filesystem::path& path, const std::string& asset = {},
                 synth::RawFormat raw = synth::RawFormat::Png);

}  // namespace kvr::app
