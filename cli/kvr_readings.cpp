// kvr-readings: the quickest way to check what the system reads from
// thermal photographs, one line per photo.
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/units.h"
#include "decode/dispatch.h"
#include "decode/reader_registry.h"

namespace {

const char usage[] =
    "Usage: kvr-readings [--stats] FILE...\n"
    "  Prints the readings of each thermal photograph: asset number, spot,\n"
    "  box maximum and minimum and delta-T (\"None\" when the camera recorded none).\n"
    "  --stats  prints the whole-frame maximum, minimum, mean and hottest pixel instead.\n";

// Tests for presence, not value: a reading of 0 degrees still prints as a number, and only an
// empty optional gives "None".
std::string one_decimal(std::optional<double> v)
{
    return v ? kvr::units::fixed(*v, 1) : "None";
}

std::string readings_line(const std::filesystem::path& path)
{
    const kvr::decode::Finding f = kvr::decode::analyze_any(path);
    // Both stay empty when the photo has no box, so the line keeps all its columns and shows
    // "None" in these two.
    std::optional<double> bx_max, bx_min;
    if (f.bx) {
        bx_max = f.bx->max;
        bx_min = f.bx->min;
    }
    return path.filename().string() + " KVR " + f.kvr + " | Sp1 " + one_decimal(f.sp1) + " | BxMax " +
           one_decimal(bx_max) + " | BxMin " + one_decimal(bx_min) + " | dT " + one_decimal(f.deltaT);
}

std::string stats_line(const std::filesystem::path& path)
{
    // The reader's own failure says best why a photo gives no temperatures.
    (void)kvr::decode::analyze_any(path);
    // Reached only if the analysis did not throw. A photo can pass it and still have no field, in
    // which case the error ends with the explanation held by the reader for that file.
    const auto m = kvr::decode::_temp_field(path);
    if (!m)
        throw std::runtime_error("\"" + path.filename().string() + "\" gives no temperature field. " +
                                 kvr::decode::reader_for(path).no_temperatures);
    const auto s = kvr::decode::matrix_measurements(*m);
    if (!s)
        throw std::runtime_error("\"" + path.filename().string() +
                                 "\" has no pixel within the camera's calibration.");
    return path.filename().string() + " t_max " + kvr::units::fixed(s->t_max, 1) + " | t_min " +
           kvr::units::fixed(s->t_min, 1) + " | t_mean " + kvr::units::fixed(s->t_mean, 1) + " | hot_xy " +
           std::to_string(s->hot_xy.first) + " " + std::to_string(s->hot_xy.second);
}

// Works on its own copy and turns each line break character into a space, so a message of several
// lines stays one line on stderr; "\r\n" becomes two spaces.
std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    bool stats = false;
    // Set by the first "--". Everything after it is a file name, so "-- --stats" reads a file
    // called --stats, and a second "--" is a file too.
    bool options_done = false;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!options_done && std::strcmp(a, "--") == 0) {
            options_done = true;
        } else if (!options_done && std::strcmp(a, "--stats") == 0) {
            // Files are handled after the whole command line is parsed, so --stats applies to
            // those named before it as well.
            stats = true;
        } else if (!options_done && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0)) {
            std::cout << usage;
            return 0;
        } else {
            files.emplace_back(a);
        }
    }
    if (files.empty()) {
        std::cerr << usage;
        return 2;
    }

    // A photo that cannot be read is reported and the others still get
    // their line; the exit status tells a script that something failed.
    int status = 0;
    for (const auto& path : files) {
        try {
            // The line is built in full before it is printed, so a photo that throws leaves no
            // partial line. Flushing both streams keeps results and errors in file order when they
            // share a terminal.
            std::cout << (stats ? stats_line(path) : readings_line(path)) << '\n' << std::flush;
        } catch (const std::exception& e) {
            std::cerr << "kvr-readings: " << one_line(e.what()) << '\n' << std::flush;
            // Never reset, so one failed photo gives exit status 1 even if later ones succeed; 2
            // is kept for a call without files.
            status = 1;
        }
    }
    return status;
}
