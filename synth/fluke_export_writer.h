#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A writer of the temperature tables Fluke's desktop software exports beside
// an .is2 photograph, in the layouts found in the field (tab, semicolon or
// comma cells; decimal point or comma; UTF-8 or UTF-16; °C or °F; a header
// in English or Italian), with known ground truth. Keeps no state; any
// thread.
namespace kvr::synth {

enum class TextEncoding { Utf8, Utf8Bom, Utf16LeBom, Utf16BeBom, Utf16LeNoBom };

struct FlukeExportDesc {
    int W = 0;
    int H = 0;
    std::vector<double> celsius;  // H rows of W, row-major
    char delimiter = '\t';
    bool decimal_comma = false;
    bool fahrenheit = false;
    bool italian = false;  // "Tutte le temperature in F." instead of "All temperatures in F."
    TextEncoding encoding = TextEncoding::Utf8;
    int decimals = 2;
    // Header parameters, written in °C or °F as the table is and the
    // distance in metres or feet; absent ones are left out.
    std::optional<double> emissivity;
    std::optional<double> reflected_c;
    std::optional<double> distance_m;
    bool distance_in_feet = false;
    // Blank lines and header text between the unit line and the grid,
    // pushing the unit far into the file.
    int padding_lines = 0;
};

// The export's bytes.
std::string fluke_export_bytes(const FlukeExportDesc& desc);
// Writes the export; throws std::runtime_error when the file can't be written.
void write_fluke_export(const std::filesystem::path& path, const FlukeExportDesc& desc);
// A stand-in .is2 photograph (Fluke's 00 01 00 01 start, no readable data):
// the system reads Fluke temperatures from the export only.
void write_fluke_photo(const std::filesystem::path& path);
// The °C values the reader must give back: each value rounded as written,
// through °F and back when the table is in °F.
std::vector<double> fluke_read_back(const FlukeExportDesc& desc);

}  // namespace kvr::synth
