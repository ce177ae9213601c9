/*
 * Keeps one ordered table of camera readers and derives from it which reader takes a file, which
 * extensions count as photographs and which files go into the report. A lookup walks the table
 * from the front, runs the probes that are set and falls back to the last entry, so the order
 * decides both cost and priority. The extension queries gather their lists from the same table, so
 * a reader added there also reaches the file dialog patterns and the messages.
 */
#include "decode/reader_registry.h"

#include <algorithm>
#include <cctype>

#include "decode/dispatch.h"
#include "decode/fluke.h"
#include "decode/hikmicro.h"
#include "decode/infiray.h"
#include "decode/radiometric.h"
#include "decode/testo.h"

namespace kvr::decode {
namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holding a non-ASCII byte can have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string upper_ascii(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::string extension_of(const fs::path& path) { return lower_ascii(path.extension().string()); }

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// FLIR takes every photograph that no make test claims: its radiometric
// JPEGs carry no byte signature cheaper to test than reading them.
CameraReader flir_reader()
{
    // The probe stays unset, so reader_for passes over this entry in its loop and reaches it only
    // as the fallback.
    CameraReader r;
    r.make = "FLIR";
    r.extensions = {".jpg", ".jpeg"};
    r.report_extensions = r.extensions;
    r.analyze = [](const fs::path& path) { return analyze(path); };
    r.temperatures = flir_temperatures;
    r.daylight = exiftool_daylight;
    r.no_temperatures =
        "No radiometric data found in this photo, so temperatures can't be measured on screen. "
        "Showing the picture only.";
    return r;
}

// HikMicro JPEGs: the camera's Make tag, or the make's own blocks. The
// daylight picture is ExifTool's embedded image first, then the reader's own
// search (a "_VIS" sibling, embedded JPEGs).
CameraReader hikmicro_reader()
{
    CameraReader r;
    r.make = "HikMicro";
    r.extensions = {".jpg", ".jpeg"};
    r.report_extensions = r.extensions;
    // The tag search is case-sensitive and matches anywhere in the make; the test for the make's
    // own blocks runs only when it fails.
    r.probe = [](const fs::path& path) {
        return _camera_make(path).find("HIKMICRO") != std::string::npos || hikmicro::is_hikmicro(path);
    };
    r.analyze = [](const fs::path& path) { return hikmicro::analyze(path); };
    r.temperatures = [](const fs::path& path, std::optional<double>) { return hikmicro::decode_matrix(path); };
    r.daylight = [](const fs::path& path, const fs::path& out) {
        if (auto embedded = exiftool_daylight(path, out))
            return embedded;
        return hikmicro::extract_visible(path, out);
    };
    r.no_temperatures =
        "HikMicro photo — tags and capture settings loaded, but this file has no readable thermal matrix, so "
        "on-screen temperature tools are off; the camera's own measurements are used in the report.";
    return r;
}

std::vector<CameraReader> make_registry()
{
    // The order is the order of the make tests: cheap byte tests first, the
    // default reader last.
    std::vector<CameraReader> all;
    all.push_back(fluke::reader());
    all.push_back(testo::reader());
    all.push_back(infiray::reader());
    all.push_back(hikmicro_reader());
    // Must stay last, because default_reader takes the back of the list.
    all.push_back(flir_reader());
    return all;
}

}  // namespace

const std::vector<CameraReader>& camera_readers()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the vector is constant afterwards, so references to its elements stay valid.
    static const std::vector<CameraReader> all = make_registry();
    return all;
}

const CameraReader& default_reader() { return camera_readers().back(); }

const CameraReader& reader_for(const fs::path& path)
{
    for (const CameraReader& r : camera_readers())
        if (r.probe && r.probe(path))
            return r;
    return default_reader();
}

std::vector<std::string> photo_extensions()
{
    // The linear search keeps registry order and drops repeats: ".jpg" is listed by both HikMicro
    // and FLIR but comes out once.
    std::vector<std::string> out;
    for (const CameraReader& r : camera_readers())
        for (const std::string& ext : r.extensions)
            if (!contains(out, ext))
                out.push_back(ext);
    return out;
}

std::vector<std::string> report_extensions()
{
    std::vector<std::string> out;
    for (const CameraReader& r : camera_readers())
        for (const std::string& ext : r.report_extensions)
            if (!contains(out, ext))
                out.push_back(ext);
    return out;
}

// Judges the name alone; the file is not opened.
bool is_photo_name(const fs::path& path) { return contains(photo_extensions(), extension_of(path)); }

bool goes_in_report(const fs::path& path) { return contains(report_extensions(), extension_of(path)); }

std::string photo_name_patterns()
{
    std::string out;
    for (const std::string& ext : photo_extensions()) {
        // ".jpg" adds "*.jpg" and then "*.JPG", separated by blanks.
        for (const std::string& spelling : {ext, upper_ascii(ext)}) {
            if (!out.empty())
                out += ' ';
            out += "*" + spelling;
        }
    }
    return out;
}

std::string photo_extension_list()
{
    std::string out;
    for (const std::string& ext : photo_extensions()) {
        if (!out.empty())
            out += ", ";
        // Dropping the first character relies on extensions being stored with their dot; substr(1)
        // throws on an empty string.
        out += ext.substr(1);
    }
    return out;
}

std::optional<std::string> left_out_of_report(const fs::path& path)
{
    if (goes_in_report(path))
        return std::nullopt;
    std::string why = "only JPEG photographs go into the report";
    // The partner is tried first, so a file with a JPEG beside it names that JPEG instead of
    // giving the editor hint. A file that is no photograph gets the opening reason alone.
    if (const auto jpeg = infiray::_jpeg_partner(path))
        why += "; its temperatures reach the report through " + jpeg->filename().string();
    else if (is_photo_name(path))
        why += "; open it in the editor to measure it";
    return why;
}

}  // namespace kvr::decode
