/*
 * Turns a photograph into temperatures, a Finding, a daylight picture, or a copy of itself with a
 * new display picture in front of the untouched raw block. The file is loaded whole into one
 * string, and the parsers hand out offsets and views into it, so that string must outlive whatever
 * they return. Temperatures come from a CSV export beside the photograph when one parses,
 * otherwise from the raw samples behind the "HDRI" mark put through a quadratic calibration.
 * analyze ranks its sources: readings typed into the sidecar, then the temperature matrix, then
 * OCR of the display picture; capture parameters come from the embedded JSON first and the raw
 * block second. OCR results stay in a cache shared by all calls, keyed by the file's state.
 */
#include "decode/hikmicro.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImageReader>
#include <QStandardPaths>
#include <QString>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/lru_cache.h"
#include "base/temp_folder.h"
#include "base/text.h"
#include "base/units.h"
#include "base/user_error.h"
#include "decode/dispatch.h"
#include "decode/frame_limits.h"
#include "decode/radiometric.h"

// POSIX leaves this declaration to the program. run_limited copies the list to build the child's
// environment.
extern char** environ;

namespace kvr::decode::hikmicro {

namespace fs = std::filesystem;
using json = nlohmann::json;
using base::trim;
using base::write_file_atomic;

namespace {

// Larger files are not photographs; reading them would only cost memory.
constexpr std::uintmax_t kMaxFileBytes = 512ull * 1024 * 1024;
// 64 MiB, the ceiling shared by all text exports and an eighth of the limit for photographs.
constexpr std::uintmax_t kMaxCsvBytes = kMaxExportTextBytes;

// The size is tested before the buffer is allocated, so an oversized file costs nothing. An empty
// file gives an empty string, which is not the same as nothing: callers still have to check
// lengths before they index.
std::optional<std::string> read_file(const fs::path& path, std::uintmax_t limit = kMaxFileBytes)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > limit)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // Keeps what was really read: a file that shrank after the size was taken gives a shorter
    // string, without a tail of zero bytes.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Little-endian and unchecked: the caller guarantees that at + 3 lies inside the data. The bytes
// 80 02 00 00 give 0x280, which is 640. Going through unsigned char keeps a byte of 0x80 or more
// from being sign-extended over the higher bits.
uint32_t u32le(std::string_view b, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Plain char may be signed, and then 0xFF would compare as -1 and no marker test would match. The
// offset is not checked here.
unsigned byte_at(std::string_view b, size_t at) { return static_cast<unsigned char>(b[at]); }

// --- JPEG structure -------------------------------------------------------

struct Segment {
    unsigned marker = 0;
    size_t start = 0;  // offset of the 0xFF
    // Clipped at the end of the data, so a truncated file gives less than the length field says.
    size_t size = 0;   // marker, length and payload
    // Points into the scanned buffer and is valid only as long as that buffer.
    std::string_view payload;
};

// The header segments of the JPEG at the start of `b`, up to start of scan.
std::vector<Segment> app_segments(std::string_view b)
{
    std::vector<Segment> out;
    // Skips the two bytes of the start marker without looking at them; callers test for FF D8
    // first.
    size_t i = 2;
    while (i + 1 < b.size()) {
        if (byte_at(b, i) != 0xFF) {
            ++i;
            continue;
        }
        const unsigned m = byte_at(b, i + 1);
        if (m == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        // These markers have no length field. Reading one here would take the following bytes for
        // a size and throw the walk off course.
        if (m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        // From start of scan on there is compressed picture data, not segments. With fewer than
        // four bytes left there is no room for a marker and its length.
        if (m == 0xDA || i + 4 > b.size())
            break;
        // The length is big-endian and counts its own two bytes: 00 10 is 16, which leaves 14
        // bytes of payload.
        const size_t len = byte_at(b, i + 2) << 8 | byte_at(b, i + 3);
        // A length of 0 or 1 would put `end` before the payload's start, and the unsigned
        // subtraction below would wrap to a huge size.
        if (len < 2)
            break;
        const size_t end = std::min(b.size(), i + 2 + len);
        out.push_back({m, i, end - i, b.substr(i + 4, end - (i + 4))});
        // Moves on by the stated length, not the clipped one, so a segment that runs off the data
        // also ends the loop.
        i += 2 + len;
    }
    return out;
}

// Offset just past the end of the JPEG starting at `start`; the end of the
// data when it runs off.
size_t jpeg_end(std::string_view b, size_t start)
{
    // Segments are jumped by their length instead of searching for FF D9, because a thumbnail
    // inside an EXIF segment has an end marker of its own, which would cut the picture short.
    size_t i = start + 2;
    while (i + 1 < b.size()) {
        if (byte_at(b, i) != 0xFF) {
            ++i;
            continue;
        }
        const unsigned m = byte_at(b, i + 1);
        if (m == 0xD9)
            return i + 2;
        // Scan data has no length, so it is read byte by byte up to the next real marker. FF 00 is
        // an escaped data byte and FF D0 to FF D7 are restart marks inside the scan, so neither
        // ends it. A progressive JPEG has several scans, hence the return to the outer loop and
        // not to the caller.
        if (m == 0xDA) {
            i += 2;
            while (i + 1 < b.size()) {
                if (byte_at(b, i) == 0xFF) {
                    const unsigned n = byte_at(b, i + 1);
                    if (n != 0x00 && !(n >= 0xD0 && n <= 0xD7))
                        break;
                }
                ++i;
            }
            continue;
        }
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m >= 0xD0 && m <= 0xD8) {
            i += 2;
            continue;
        }
        if (i + 4 > b.size())
            break;
        // Even a length of 0 moves two bytes forward, so damaged data cannot stall the loop.
        i += 2 + (byte_at(b, i + 2) << 8 | byte_at(b, i + 3));
    }
    return b.size();
}

// Makes a deep copy, so what Qt holds does not depend on the viewed buffer.
QByteArray qbytes(std::string_view b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); }

// Gives a null image when the bytes do not decode; callers test isNull.
QImage decode_jpeg(std::string_view b)
{
    QImage image;
    image.loadFromData(qbytes(b), "JPEG");
    return image;
}

// --- SDMP zip members -----------------------------------------------------

// The member's bytes, never more than the limit however large the archive
// says it is (sizes in a zip can lie; what counts is what inflates).
std::optional<std::string> zip_member(std::string_view zip, const std::string& name)
{
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer. It belongs to the caller and has to stay in place
    // until the archive is discarded below.
    zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return std::nullopt;
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!z) {
        // Only a failed open leaves the source with us. After a successful one the archive owns
        // it, and freeing it here as well would free it twice.
        zip_source_free(src);
        return std::nullopt;
    }
    std::optional<std::string> out;
    zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
    if (index < 0) {
        // Some firmware files the documents in a folder of the archive.
        const zip_int64_t n = zip_get_num_entries(z, 0);
        // Takes the first entry whose path ends in "/" plus the name: "doc/Radiometric.json"
        // matches, "MyRadiometric.json" does not, because the character before the name must be
        // the slash.
        for (zip_int64_t i = 0; i < n && index < 0; ++i) {
            const char* member = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
            const std::string m = member ? member : "";
            if (m.size() > name.size() && m.compare(m.size() - name.size(), name.size(), name) == 0 &&
                m[m.size() - name.size() - 1] == '/')
                index = i;
        }
    }
    if (index >= 0) {
        zip_stat_t st;
        zip_stat_init(&st);
        const bool sized = zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) == 0;
        // The declared size serves only to refuse early. A member that declares no size, or a
        // small one, is still counted while it inflates.
        const bool too_big = sized && (st.valid & ZIP_STAT_SIZE) && st.size > _ZIP_MEMBER_LIMIT;
        zip_file_t* f = too_big ? nullptr : zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
        if (f) {
            std::string data;
            char buf[65536];
            zip_int64_t got;
            bool ok = true;
            while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
                data.append(buf, static_cast<size_t>(got));
                // Tested after each block, so the string passes the limit by at most one buffer of
                // 65536 bytes before it is dropped.
                if (data.size() > _ZIP_MEMBER_LIMIT) {
                    ok = false;
                    break;
                }
            }
            // A negative count is a read or checksum error. The part inflated so far is thrown
            // away, so callers get a whole member or nothing.
            if (got < 0)
                ok = false;
            zip_fclose(f);
            if (ok)
                out = std::move(data);
        }
    }
    // Closes the archive without writing anything and frees the source with it.
    zip_discard(z);
    return out;
}

// The named JSON document of the first SDMP segment that mentions it;
// nothing on any failure there.
std::optional<json> load_json(std::string_view bytes, const std::string& name)
{
    if (bytes.size() < 4 || byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8)
        return std::nullopt;
    // Zip keeps member names uncompressed, so a plain search of the payload tells whether this
    // segment's archive has the document without opening it.
    for (const Segment& s : app_segments(bytes)) {
        if (s.payload.substr(0, 4) != "SDMP" || s.payload.find(name) == std::string_view::npos)
            continue;
        // The archive begins at the first local file header; whatever stands between "SDMP" and it
        // is skipped.
        const size_t pk = s.payload.find(std::string_view("PK\x03\x04", 4));
        if (pk == std::string_view::npos)
            continue;
        const auto member = zip_member(s.payload.substr(pk), name);
        // Once a segment names the document and holds an archive, its failure ends the search.
        // Only segments without the name or without an archive are passed over.
        if (!member)
            return std::nullopt;
        json j = base::parse_json_or_discarded<json>(*member);
        if (j.is_discarded())
            return std::nullopt;
        return j;
    }
    return std::nullopt;
}

// Walks down nested objects and returns a pointer into `j`, so `j` must stay alive and unchanged
// while the result is used. A key that is absent, or a step through something that is not an
// object, gives null; a JSON null at the end of the path is returned like any other value.
const json* at_path(const json& j, std::initializer_list<const char*> keys)
{
    const json* cur = &j;
    for (const char* k : keys) {
        if (!cur->is_object())
            return nullptr;
        auto it = cur->find(k);
        if (it == cur->end())
            return nullptr;
        cur = &*it;
    }
    return cur;
}

// Takes a null pointer, so a result of at_path can be passed straight in. A string counts only
// when all of it is a number: " 12.5 " gives 12.5, "12.5 m" gives nothing. from_chars ignores the
// locale, so the decimal sign is a point on every system.
std::optional<double> number_of(const json* v)
{
    if (!v)
        return std::nullopt;
    if (v->is_number())
        return v->get<double>();
    if (v->is_string()) {
        const std::string s = trim(v->get<std::string>());
        double d = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty())
            return d;
    }
    return std::nullopt;
}

// Reads the member "d3" of the object and divides it by S. Nothing when the pointer is null, the
// value is not an object, or the member is absent or no number.
std::optional<double> d3(const json* v)
{
    if (auto n = number_of(v ? at_path(*v, {"d3"}) : nullptr))
        return *n / S;
    return std::nullopt;
}

std::string text_of(const json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number_integer())
        return std::to_string(v.get<long long>());
    if (v.is_number_unsigned())
        return std::to_string(v.get<unsigned long long>());
    if (v.is_number_float()) {
        std::ostringstream s;
        s << v.get<double>();
        return s.str();
    }
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    return "";
}

// Fields of an annotation template object, label -> value, in order.
std::vector<std::pair<std::string, std::string>> fields_from_template(const json& t)
{
    std::vector<std::pair<std::string, std::string>> out;
    const json* fields = at_path(t, {"Fields"});
    if (!fields || !fields->is_array())
        return out;
    for (const json& f : *fields) {
        if (!f.is_object())
            continue;
        const std::string key = trim(f.contains("Key") ? text_of(f["Key"]) : "");
        if (key.empty())
            continue;
        const json* values = at_path(f, {"Values"});
        const json* checked = at_path(f, {"IndexesOfChecked"});
        if (!values || !values->is_array())
            continue;
        std::vector<const json*> picked;
        // Ticked entries are indexes into Values: with Values "Low", "Mid", "High" and ticks 0 and
        // 2 the field reads "Low, High". An index that is negative, too large or not a whole
        // number is passed over, as the element is then looked up unchecked.
        if (checked && checked->is_array() && !checked->empty()) {
            for (const json& i : *checked)
                if (i.is_number_integer() && i.get<long long>() >= 0 &&
                    i.get<long long>() < static_cast<long long>(values->size()))
                    picked.push_back(&(*values)[static_cast<size_t>(i.get<long long>())]);
        } else if (values->size() == 1) {
            // A free-text field keeps the typed text as its one value. A
            // choice field with nothing ticked has its whole option list
            // here, which is no answer at all.
            picked.push_back(&(*values)[0]);
        }
        std::string value;
        for (const json* v : picked) {
            if (v->is_null())
                continue;
            const std::string t = trim(text_of(*v));
            if (t.empty())
                continue;
            if (!value.empty())
                value += ", ";
            value += t;
        }
        // A label without any text is left out altogether, so it cannot occupy the place of the
        // same label from another source.
        if (!value.empty())
            out.emplace_back(key, value);
    }
    return out;
}

// --- appended HDRI block --------------------------------------------------

struct BlockParams {
    // Each is set on its own: one value out of range leaves only that one empty.
    std::optional<double> emissivity, reflected, humidity;
};

// `off` is what _hdri_offset returned, where a negative number means there is no raw block.
BlockParams hdri_params(std::string_view b, long long off)
{
    BlockParams p;
    if (off < 0)
        return p;
    // The search begins at the raw block, so the same four letters occurring by chance in the
    // picture data before it are not taken for the tag. The tag must be followed by 48 bytes, the
    // twelve 4-byte floats read below.
    const size_t at = b.find("HIPT", static_cast<size_t>(off));
    if (at == std::string_view::npos || at + 4 + 48 > b.size())
        return p;
    float v[12];
    for (int i = 0; i < 12; ++i) {
        const uint32_t u = u32le(b, at + 4 + 4 * static_cast<size_t>(i));
        // Copies the bit pattern into the float; a pointer cast would break the aliasing rules.
        std::memcpy(&v[i], &u, sizeof u);
    }
    // Values outside a physically sensible range are dropped. Rounding removes the noise of
    // widening a float: 0.95 is stored as 0.94999999 and would otherwise show up as that.
    if (std::isfinite(v[9]) && v[9] >= 0.05 && v[9] <= 1.0)
        p.emissivity = units::round_to(v[9], 2);
    if (std::isfinite(v[10]) && v[10] >= -50 && v[10] <= 250)
        p.reflected = units::round_to(v[10], 1);
    if (std::isfinite(v[11]) && v[11] >= 0 && v[11] <= 100)
        p.humidity = units::round_to(v[11], 0);
    return p;
}

// The annotation template written as plain JSON text after the raw block:
// found through its last "IndexesOfChecked" key, the "Version" key before
// it and the brace before that.
std::optional<json> hdri_template(std::string_view b)
{
    const size_t idx = b.rfind("\"IndexesOfChecked\"");
    if (idx == std::string_view::npos)
        return std::nullopt;
    const size_t ver = b.substr(0, idx).rfind("\"Version\"");
    if (ver == std::string_view::npos)
        return std::nullopt;
    const size_t open = b.substr(0, ver).rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    // Counts braces from the opening one, so nested objects stay inside and the text ends where
    // the depth returns to 0. Data that ends before that gives nothing.
    int depth = 0;
    for (size_t i = open; i < b.size(); ++i) {
        if (b[i] == '{')
            ++depth;
        else if (b[i] == '}' && --depth == 0) {
            // The trip through QString replaces invalid UTF-8 with the replacement character; the
            // JSON parser would reject the whole document for a single bad byte.
            const QString text = QString::fromUtf8(b.data() + open, static_cast<qsizetype>(i + 1 - open));
            json j = base::parse_json_or_discarded<json>(text.toStdString());
            if (j.is_discarded() || !j.is_object())
                return std::nullopt;
            return j;
        }
    }
    return std::nullopt;
}

// --- CSV export -----------------------------------------------------------

std::optional<fs::path> csv_for(const fs::path& photo)
{
    // For IR_7.jpg this tries IR_7.csv and then IR_7-1.csv. The suffix is appended instead of
    // using replace_extension, which would turn the stem "A.B" into "A.csv".
    const fs::path base = photo.parent_path() / photo.stem();
    for (const char* suffix : {".csv", "-1.csv"}) {
        fs::path p = base;
        p += suffix;
        std::error_code ec;
        if (fs::is_regular_file(p, ec))
            return p;
    }
    return std::nullopt;
}

// from_chars accepts neither leading blanks nor a plus sign, so both are taken off first. The
// whole cell must then be used up: "21.5" counts, "21.5 C" does not, and "nan" or "inf" is refused
// although from_chars would parse it.
std::optional<double> parse_real(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d))
        return std::nullopt;
    return d;
}

// Tells a possible row index from a temperature: 12 passes, 12.4 does not.
bool integral(double d) { return std::floor(d) == d && std::fabs(d) < 1e9; }

// One line's cells as numbers, up to the first cell that is not a number.
struct CsvLine {
    std::vector<double> values;
};

CsvLine parse_csv_line(std::string_view line)
{
    CsvLine out;
    // The separator is chosen per line, the semicolon first and the comma last, because a file
    // with decimal commas has commas in its cells: "0;21,5;22,0" splits at ";" into 0, 21.5 and
    // 22.0.
    char sep = ',';
    if (line.find(';') != std::string_view::npos)
        sep = ';';
    else if (line.find('\t') != std::string_view::npos)
        sep = '\t';
    // Cells are read in place; only a cell with doubled quotes or a decimal
    // comma is copied (exports run to hundreds of thousands of cells).
    std::string scratch;
    size_t i = 0;
    for (;;) {
        // A tab is skipped as blank space only when it is not the separator. Otherwise an empty
        // cell would vanish and the later values would move one column to the left.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t') && line[i] != sep)
            ++i;
        std::string_view cell;
        if (i < line.size() && line[i] == '"') {
            // Quoted cells may hold the separator; "" is a quote.
            const size_t start = ++i;
            bool copied = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        // At the first doubled quote the text so far is copied once, and from then
                        // on characters are added to the copy. A cell without one remains a view
                        // into the line.
                        if (!copied)
                            scratch.assign(line.substr(start, i - start));
                        copied = true;
                        scratch += '"';
                        i += 2;
                        continue;
                    }
                    break;
                }
                if (copied)
                    scratch += line[i];
                ++i;
            }
            cell = copied ? std::string_view(scratch) : line.substr(start, i - start);
            if (i < line.size())
                ++i;  // the closing quote
            // Looks for the next separator after the closing quote, so separators inside the
            // quotes have already been passed.
            const size_t end = std::min(line.find(sep, i), line.size());
            if (!trim(line.substr(i, end - i)).empty())
                break;  // text after the quotes: not a number
            i = end;
        } else {
            const size_t end = std::min(line.find(sep, i), line.size());
            cell = line.substr(i, end - i);
            i = end;
        }
        // With ";" between cells a "," inside one is the decimal comma.
        if (sep != ',' && cell.find(',') != std::string_view::npos) {
            // `cell` may be a view of `scratch` at this point, so the text is changed in a string
            // of its own and then moved in. The view has to be set again afterwards because the
            // old one no longer points at valid text.
            std::string fixed(cell);
            std::replace(fixed.begin(), fixed.end(), ',', '.');
            scratch = std::move(fixed);
            cell = scratch;
        }
        const auto v = parse_real(cell);
        if (!v)
            break;  // only the leading run of numbers counts
        out.values.push_back(*v);
        if (i >= line.size())
            break;
        // A trailing separator leads to one more, empty cell, which is not a number and ends the
        // run without adding a value.
        ++i;  // the separator
    }
    return out;
}

// Turns the text into a matrix in three steps: parse every line, keep those with enough numbers,
// then decide whether the first column is a row index. `known_w` is the width found in the
// photograph's raw block, and it settles cases the text alone leaves open.
std::optional<TempMatrix> csv_matrix(std::string_view text, std::optional<int> known_w)
{
    std::vector<CsvLine> lines;
    size_t pos = 0;
    // A byte order mark would make the first cell of the first line unreadable as a number and
    // lose that row.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        pos = 3;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(parse_csv_line(line));
        pos = nl + 1;
    }
    // Data lines: 16 numbers or more (short numeric header lines such as
    // "Width,160" stay out). The camera's form leads every row with its
    // index 0, 1, 2... (or 1, 2, 3...); the spreadsheet form has none.
    std::vector<const CsvLine*> data;
    // A known width below 16 lowers the bar to that width, so for a frame 8 wide 8 numbers are
    // enough. `data` holds pointers into `lines`, which must not grow from here on.
    for (const auto& l : lines)
        if (l.values.size() >= (known_w ? static_cast<size_t>(std::min(*known_w, 16)) : 16u))
            data.push_back(&l);
    if (data.empty())
        return std::nullopt;
    // The first column is an index only if every row starts with a whole number exactly one above
    // the row before. A single temperature such as 21.5 in that column is enough to rule it out.
    bool indexed = true;
    for (size_t i = 0; i < data.size(); ++i) {
        const double first = data[i]->values[0];
        if (!integral(first) || (i > 0 && first != data[i - 1]->values[0] + 1)) {
            indexed = false;
            break;
        }
    }
    if (data.size() == 1)  // one row proves nothing; take the camera's form by its width
        indexed = known_w ? data[0]->values.size() >= static_cast<size_t>(*known_w) + 1 && integral(data[0]->values[0])
                          : integral(data[0]->values[0]);
    if (known_w && indexed) {
        const size_t with_index = static_cast<size_t>(std::count_if(data.begin(), data.end(), [&](const CsvLine* l) {
            return l->values.size() >= static_cast<size_t>(*known_w) + 1;
        }));
        // No row is longer than the frame is wide, so there is no room for an index. This catches
        // rows of 160 temperatures for a width of 160 whose first values happen to run 20, 21, 22.
        if (with_index == 0)
            indexed = false;
    }
    const size_t skip = indexed ? 1 : 0;
    // Without a known width the first data row sets it: 161 numbers with an index make a frame 160
    // wide.
    const size_t w = known_w ? static_cast<size_t>(*known_w) : data[0]->values.size() - skip;
    if (!frame_size_ok(w, 1))
        return std::nullopt;
    TempMatrix m;
    m.W = static_cast<int>(w);
    for (const CsvLine* l : data) {
        // A row that is too short is left out whole, and a longer one is cut at the width, so the
        // data holds exactly W values for each counted row.
        if (l->values.size() < w + skip)
            continue;
        // Tested before the row is added, so the matrix stops growing at the largest height
        // allowed; one row more gives nothing instead of a cut frame.
        if (m.H >= kMaxFrameSide)
            return std::nullopt;
        m.data.insert(m.data.end(), l->values.begin() + static_cast<std::ptrdiff_t>(skip),
                      l->values.begin() + static_cast<std::ptrdiff_t>(skip + w));
        ++m.H;
    }
    if (m.H == 0)
        return std::nullopt;
    return m;
}

// --- daylight picture -----------------------------------------------------

struct Candidate {
    // Byte range in the scanned data, `end` being one past the last byte.
    size_t start, end;
    long long pixels;
};

// The embedded JPEG with the most pixels, when it has more than the first
// (display) one; nothing otherwise.
QImage largest_visible_impl(std::string_view b)
{
    std::vector<Candidate> found;
    // The third byte is the start of the marker that has to follow. Asking for it rules out many
    // chance pairs of FF D8 in compressed data.
    const std::string_view soi("\xFF\xD8\xFF", 3);
    // Goes on just after each start marker, not after the end of the picture, so a JPEG nested
    // inside another one's segments is found too.
    for (size_t at = b.find(soi); at != std::string_view::npos; at = b.find(soi, at + 2)) {
        const size_t end = jpeg_end(b, at);
        QByteArray data = qbytes(b.substr(at, end - at));
        QBuffer buf(&data);
        buf.open(QIODevice::ReadOnly);
        QImageReader reader(&buf, "jpeg");
        // Only the header is read for the size; decoding every candidate would be far slower. The
        // reader works on `buf` and `buf` on `data`, so all three must live until here.
        const QSize size = reader.size();
        if (size.isValid() && !size.isEmpty())
            found.push_back({at, end, static_cast<long long>(size.width()) * size.height()});
    }
    if (found.size() < 2)
        return {};
    // The first JPEG with a readable size is taken as the display picture, and a daylight picture
    // has to have more pixels than it.
    const long long primary = found.front().pixels;
    std::vector<Candidate> bigger(found.begin() + 1, found.end());
    // Largest first, and stable, so pictures of the same size keep their order in the file. The
    // loop can then stop at the first one that is not larger than the display picture.
    std::stable_sort(bigger.begin(), bigger.end(),
                     [](const Candidate& a, const Candidate& c) { return a.pixels > c.pixels; });
    for (const Candidate& c : bigger) {
        if (c.pixels <= primary)
            break;
        // Only a picture that decodes completely counts.
        QImage image = decode_jpeg(b.substr(c.start, c.end - c.start));
        if (!image.isNull())
            return image;
    }
    return {};
}

// Recognises flat grey filler: the picture is shrunk to 64 x 64, and more than 40 % of the 4096
// points, so at least 1639, must be neutral and of middle brightness. (128, 128, 128) counts,
// while white, black and coloured points do not. A null image gives false, so callers test for
// that separately.
bool mostly_grey(const QImage& image)
{
    const QImage small = image.convertToFormat(QImage::Format_RGB888)
                             .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int grey = 0;
    for (int y = 0; y < small.height(); ++y) {
        const uchar* line = small.constScanLine(y);
        for (int x = 0; x < small.width(); ++x) {
            const int r = line[3 * x], g = line[3 * x + 1], bl = line[3 * x + 2];
            const double mean = (r + g + bl) / 3.0;
            if (std::abs(r - g) < 6 && std::abs(g - bl) < 6 && mean > 110 && mean < 150)
                ++grey;
        }
    }
    return grey > 0.4 * 64 * 64;
}

QImage embedded_daylight(const fs::path& path)
{
    const auto bytes = read_file(path);
    return bytes ? largest_visible_impl(*bytes) : QImage();
}

// --- sidecar readings -----------------------------------------------------

std::optional<double> sidecar_value(const json& side, std::initializer_list<const char*> keys)
{
    // The keys are spellings of one reading in order of preference. Absent, null and blank ones
    // are passed over.
    for (const char* k : keys) {
        auto it = side.find(k);
        if (it == side.end() || it->is_null())
            continue;
        std::string v = text_of(*it);
        std::string cleaned;
        for (size_t i = 0; i < v.size(); ++i) {
            // The degree sign is two bytes in UTF-8; this skips one and the loop the other.
            // Together with the dropped letter C, "45.2 °C" is reduced to 45.2.
            if (v.compare(i, 2, "\xC2\xB0") == 0) {  // "°"
                ++i;
                continue;
            }
            if (v[i] == 'C' || v[i] == 'c')
                continue;
            cleaned += v[i];
        }
        cleaned = trim(cleaned);
        if (cleaned.empty())
            continue;
        // The first key with a value counts, parsable or not.
        return parse_real(cleaned);
    }
    return std::nullopt;
}

// An empty member means the user typed nothing for it. In analyze one filled member is enough to
// leave out both the matrix and OCR.
struct SidecarReadings {
    std::optional<double> sp1, bx_max, bx_min, deltaT;
};

SidecarReadings sidecar_readings(const fs::path& photo)
{
    SidecarReadings r;
    fs::path side = photo;
    // IR_7.jpg has its typed readings in IR_7.kvr.json. A sidecar that is absent, too large or not
    // a JSON object gives no readings and no error.
    side.replace_extension(".kvr.json");
    const auto text = read_file(side, 16u * 1024 * 1024);
    if (!text)
        return r;
    const json j = base::parse_json_or_discarded<json>(*text);
    if (!j.is_object())
        return r;
    r.sp1 = sidecar_value(j, {"SP1", "Sp1", "P1", "P1 Max"});
    r.bx_max = sidecar_value(j, {"BXMAX", "BxMax", "Bx Max", "R1 Max", "R1Max", "R1.Max"});
    r.bx_min = sidecar_value(j, {"BXMIN", "BxMin", "Bx Min", "R1 Min", "R1Min", "R1.Min"});
    r.deltaT = sidecar_value(j, {"DeltaT", "dT", "DELTA T", "Delta", "DELTA"});
    return r;
}

// --- OCR ------------------------------------------------------------------

bool is_file(const fs::path& p)
{
    // The error_code overload reports a failure as false instead of throwing.
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

// Runs `argv` with no input or output, in a process group of its own that
// is killed when it outlives `seconds`. True when it ran and exited 0.
bool run_limited(const std::vector<std::string>& args, int seconds)
{
    // The pointers refer to the strings in `args`, which must stay unchanged until the spawn and
    // must have at least one entry, the program. The cast only serves the signature of
    // posix_spawn.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Tesseract's OpenMP threads only fight each other over a small image.
    std::vector<std::string> env_store;
    // An inherited setting is left out, so the one added below is the only one the child finds.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0)
            env_store.emplace_back(*e);
    env_store.emplace_back("OMP_THREAD_LIMIT=1");
    // The pointers are taken only once `env_store` is complete, because a vector that grows moves
    // its strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // With the outputs on /dev/null there is no pipe that could fill up and block the child. Its
    // result comes back through a file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // Blocked and ignored signals are inherited by a new program. An empty mask and default
    // handling for these three make the child react to them whatever this process has set.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group numbered like the child itself, which lets the kill below reach
    // its helpers too.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without its flag each attribute set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // The path is used as given, with no search along PATH; _tesseract_cmd has already done that.
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;
    // The steady clock is not affected when the system time is changed during the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // WNOHANG gives 0 while the child runs and its pid once it has ended. An end by signal is
        // no success, even without an exit code.
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR)
            return false;
        // Comes after the check for the child's end, so one that finishes right at the limit still
        // counts. The negative pid addresses the whole process group.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            // Waits for the killed child so that no zombie is left, and tries again when a signal
            // interrupts the wait.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        ::usleep(5000);
    }
}

// Lists what an OCR token can mean, the likelier reading first: "29.7" gives only 29.7, "297"
// gives 29.7 and then 297, and "1.2.3" gives nothing. The order matters, as _overlay_from_text
// keeps the earlier of two equally good values.
std::vector<double> candidates(const std::string& token)
{
    std::vector<double> out;
    if (token.find('.') != std::string::npos) {
        if (auto v = parse_real(token))
            out.push_back(units::round_to(*v, 1));
        return out;
    }
    long long n = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    if (ec != std::errc() || p != token.data() + token.size())
        return out;
    // A dropped decimal point turns 29.7 into 297.
    out.push_back(units::round_to(static_cast<double>(n) / 10.0, 1));
    out.push_back(static_cast<double>(n));
    return out;
}

// Patterns run from strict to loose. The first one that matches decides, even when its token
// yields no number. Each pattern must have one capture group for the number.
std::vector<double> first_match(const std::string& text, const std::vector<std::regex>& patterns)
{
    for (const auto& re : patterns) {
        std::smatch m;
        if (std::regex_search(text, m, re))
            return candidates(m[1].str());
    }
    return {};
}

// Up to 512 results, created on first use. The stored value is itself optional, so "OCR found
// nothing" is remembered as well.
base::LruCache<std::optional<OverlayReadings>>& ocr_cache()
{
    static base::LruCache<std::optional<OverlayReadings>> cache(512);
    return cache;
}

}  // namespace

// --- public operations ----------------------------------------------------

std::optional<TempMatrix> _csv_matrix(std::string_view text, std::optional<int> width)
{
    // Running out of memory on a huge text counts as having no matrix.
    try {
        return csv_matrix(text, width);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QImage _largest_visible(std::string_view bytes) { return largest_visible_impl(bytes); }

bool is_hikmicro(const fs::path& path)
{
    try {
        const auto bytes = read_file(path);
        if (!bytes)
            return false;
        // The camera's name and metadata are looked for only near the start, so the same words
        // deeper in another file do not count. The raw block follows the pictures, so it is
        // searched for in the whole file.
        const std::string_view head = std::string_view(*bytes).substr(0, 4096);
        if (head.find("HIKMICRO") != std::string_view::npos)
            return true;
        if (head.find("SDMP") != std::string_view::npos && head.find("Radiometric") != std::string_view::npos)
            return true;
        return _hdri_offset(*bytes) >= 0;
    } catch (...) {
        return false;
    }
}

// Offset of the first "HDRI" when its width and height are believable, else -1. The 20 bytes reach
// from the tag to the end of the height field at +16. Only the low 16 bits of each size are looked
// at, and the samples are not checked, so a valid offset does not yet mean a readable matrix;
// raw_width decides that.
long long _hdri_offset(std::string_view bytes)
{
    const size_t at = bytes.find("HDRI");
    if (at == std::string_view::npos || at + 20 > bytes.size())
        return -1;
    const uint32_t w = u32le(bytes, at + 12) & 0xFFFF, h = u32le(bytes, at + 16) & 0xFFFF;
    if (w < 1 || w > _MAX_DIM || h < 1 || h > _MAX_DIM)
        return -1;
    return static_cast<long long>(at);
}

namespace {

// The width of the raw matrix raw_matrix would read, without reading it.
std::optional<int> raw_width(std::string_view bytes)
{
    const long long off = _hdri_offset(bytes);
    if (off < 0)
        return std::nullopt;
    const size_t at = static_cast<size_t>(off);
    const uint32_t w = u32le(bytes, at + 12), h = u32le(bytes, at + 16);
    if (!frame_size_ok(w, h))
        return std::nullopt;
    // Each sample takes two bytes, so a 160 x 120 frame needs 38400 after the header. The header
    // is tested first because otherwise the second subtraction could wrap, and comparing what is
    // left avoids adding untested sizes to an offset.
    if (bytes.size() - at < _HDRI_HDR_LEN || bytes.size() - at - _HDRI_HDR_LEN < 2 * static_cast<size_t>(w) * h)
        return std::nullopt;
    return static_cast<int>(w);
}

}  // namespace

std::optional<TempMatrix> raw_matrix(std::string_view bytes)
{
    // Passing this test guarantees a valid offset, an allowed frame size and all samples present,
    // which the unchecked reads below depend on.
    if (!raw_width(bytes))
        return std::nullopt;
    const size_t at = static_cast<size_t>(_hdri_offset(bytes));
    const uint32_t w = u32le(bytes, at + 12), h = u32le(bytes, at + 16);
    const size_t n = static_cast<size_t>(w) * h;
    TempMatrix m;
    m.W = static_cast<int>(w);
    m.H = static_cast<int>(h);
    m.data.resize(n);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at + _HDRI_HDR_LEN;
    // Samples are 16-bit little-endian, row after row: 10 27 gives 0x2710, which is 10000. These
    // are sensor counts, not degrees, until raw_to_temp is applied.
    for (size_t i = 0; i < n; ++i)
        m.data[i] = static_cast<double>(p[2 * i] | p[2 * i + 1] << 8);
    return m;
}

std::optional<TempMatrix> raw_matrix(const fs::path& path)
{
    const auto bytes = read_file(path);
    return bytes ? raw_matrix(std::string_view(*bytes)) : std::nullopt;
}

// Quadratic in nested form. With a2 = 0.5, a1 = 2 and a0 = 1 a count of 4 gives (0.5 * 4 + 2) * 4
// + 1 = 17.
double raw_to_temp(double raw, const Calibration& cal) { return (cal.a2 * raw + cal.a1) * raw + cal.a0; }

TempMatrix raw_to_temp(const TempMatrix& raw, const Calibration& cal)
{
    TempMatrix t = raw;
    for (double& v : t.data)
        v = raw_to_temp(v, cal);
    return t;
}

std::optional<TempMatrix> read_csv_matrix(const fs::path& path)
{
    try {
        // The export is looked for first, so the photograph is not read for its width when there
        // is none.
        const auto csv = csv_for(path);
        if (!csv)
            return std::nullopt;
        // Stays empty when the photograph cannot be read or has no complete raw block; the export
        // is then parsed by its own shape.
        std::optional<int> w;
        if (const auto bytes = read_file(path))
            w = raw_width(*bytes);
        const auto text = read_file(*csv, kMaxCsvBytes);
        if (!text)
            return std::nullopt;
        return csv_matrix(*text, w);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<TempMatrix> decode_matrix(const fs::path& path, std::optional<Calibration> cal)
{
    try {
        // The export already holds temperatures, so `cal` is not applied to it. An export that
        // does not parse falls through to the raw block.
        if (auto m = read_csv_matrix(path))
            return m;
        const auto bytes = read_file(path);
        return bytes ? decode_matrix(std::string_view(*bytes), cal) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Works on the bytes alone: without a path an export beside the photograph plays no part, so the
// result can differ from the overload above.
std::optional<TempMatrix> decode_matrix(std::string_view bytes, std::optional<Calibration> cal)
{
    try {
        const auto raw = raw_matrix(bytes);
        if (!raw)
            return std::nullopt;
        // _G60_CAL applies to every file for which the caller gives no calibration.
        return raw_to_temp(*raw, cal.value_or(_G60_CAL));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<MatrixMeasurements> matrix_measurements(const fs::path& path, std::optional<Calibration> cal)
{
    return decode::matrix_measurements(decode_matrix(path, cal));
}

std::optional<MatrixMeasurements> matrix_measurements(std::string_view bytes, std::optional<Calibration> cal)
{
    return decode::matrix_measurements(decode_matrix(bytes, cal));
}

std::optional<fs::path> extract_visible(const fs::path& path, const fs::path& out_path)
{
    try {
        // Three sources are tried in turn: a separate daylight file beside the photograph, the
        // picture embedded in it, and the one embedded in the photograph it was copied from.
        const fs::path base = path.parent_path() / path.stem();
        for (const char* suffix : {"_VIS", ".VIS", "-VIS", " _VIS", "_vis", ".vis"}) {
            // File names are case-sensitive here, so both spellings of each extension are tried.
            for (const char* ext : {".jpeg", ".jpg", ".JPEG", ".JPG"}) {
                fs::path sibling = base;
                sibling += std::string(suffix) + ext;
                if (!is_file(sibling))
                    continue;
                QImage image(QString::fromStdString(sibling.string()));
                // A sibling that does not decode is passed over, and the search goes on with the
                // next name.
                if (image.isNull())
                    continue;
                return save_jpeg(image, out_path, 88);
            }
        }
        QImage image = embedded_daylight(path);
        if (image.isNull() || mostly_grey(image)) {
            // HikMicro Analyzer saves an edited copy as NAME-1 whose daylight
            // picture is grey filler; the uncopied NAME still has the real one.
            static const std::regex copy_suffix(R"(^(.*)-\d+$)");
            std::smatch m;
            const std::string stem = path.stem().string();
            // IR_0042-1 leads to IR_0042. The first group is greedy, so only the last number is
            // taken off: A-1-2 leads to A-1.
            if (std::regex_match(stem, m, copy_suffix)) {
                for (const char* ext : {".jpeg", ".jpg", ".JPEG", ".JPG"}) {
                    const fs::path original = path.parent_path() / (m[1].str() + ext);
                    std::error_code ec;
                    // Skips a name that is only a link to the photograph itself, whose picture has
                    // just been turned down.
                    if (!is_file(original) || fs::equivalent(original, path, ec))
                        continue;
                    QImage other = embedded_daylight(original);
                    if (!other.isNull() && !mostly_grey(other)) {
                        image = other;
                        break;
                    }
                }
            }
        }
        // Filler is not saved even when nothing better was found; no picture is the more honest
        // answer.
        if (image.isNull() || mostly_grey(image))
            return std::nullopt;
        return save_jpeg(image, out_path, 88);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool write_display_over_raw(const fs::path& path, const QImage& display, int quality)
{
    try {
        if (display.isNull())
            return false;
        // A rename replaces a read-only file too (and root may write any
        // file): a camera original the user marked read-only stays as it is.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
            ::access(path.c_str(), W_OK) != 0)
            return false;
        const auto bytes = read_file(path);
        if (!bytes)
            return false;
        const std::string_view b = *bytes;
        // Without a raw block there are no readings to preserve, and the file is left as it is.
        const long long hdri = _hdri_offset(b);
        if (hdri < 0 || b.size() < 4 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8)
            return false;

        const auto encoded = encode_jpeg(display, quality);
        if (!encoded)
            return false;
        const std::string_view fresh = *encoded;
        // The new picture is spliced at its markers, so it has to begin with FF D8 and end with FF
        // D9. A cut-off one would run into the bytes placed after it.
        if (fresh.size() < 4 || byte_at(fresh, 0) != 0xFF || byte_at(fresh, 1) != 0xD8 ||
            byte_at(fresh, fresh.size() - 2) != 0xFF || byte_at(fresh, fresh.size() - 1) != 0xD9)
            return false;

        // The camera's metadata (EXIF with model, serial and date; the SDMP
        // zip with emissivity, rules and annotations; the comment) travels
        // with the new picture, and so does everything between the display
        // JPEG and the raw block (the daylight JPEG).
        const std::string_view old_jpeg = b.substr(0, static_cast<size_t>(hdri));
        // In a damaged picture the walk may run past the raw block. Clipping keeps the subtraction
        // below from wrapping and the raw block from being taken for picture data.
        const size_t old_end = std::min(jpeg_end(b, 0), static_cast<size_t>(hdri));
        // Put together in this order: start marker, the old metadata segments, the new tables and
        // scan, the bytes between the old picture and the raw block, and the raw block to the end
        // of the file, unchanged.
        std::string out;
        out.reserve(b.size() + fresh.size());
        out.append("\xFF\xD8", 2);
        // The old tables and frame header are left behind, as they describe the old scan. The
        // offsets hold for `b` too, because the scanned view starts at its first byte.
        for (const Segment& s : app_segments(old_jpeg.substr(0, old_end)))
            if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE)
                out.append(b.substr(s.start, s.size));
        // The new JPEG's own tables and scan, without its JFIF/APP segments.
        size_t body = 2;
        for (const Segment& s : app_segments(fresh)) {
            // Only the unbroken run of metadata at the front is skipped. With one 18-byte JFIF
            // segment `body` goes from 2 to 20, and everything from there on is kept.
            if (s.start != body)
                break;
            if (!(s.marker >= 0xE0 && s.marker <= 0xEF) && s.marker != 0xFE)
                break;
            body = s.start + s.size;
        }
        out.append(fresh.substr(body));
        out.append(b.substr(old_end, static_cast<size_t>(hdri) - old_end));
        out.append(b.substr(static_cast<size_t>(hdri)));

        std::error_code ec;
        // Read before the write, because the atomic write puts a new file in the place of the old
        // one, with permissions of its own.
        const auto perms = fs::status(path, ec).permissions();
        if (!write_file_atomic(path, out))
            return false;
        // Restored only if they could be read. A failure here does not change the result, since
        // the picture is already in place.
        if (!ec)
            fs::permissions(path, perms, ec);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool write_display_over_raw(const fs::path& path, const fs::path& display, int quality)
{
    // A display file that cannot be loaded gives a null image, which the other overload turns down
    // before it touches the photograph.
    QImage image(QString::fromStdString(display.string()));
    return write_display_over_raw(path, image, quality);
}

std::string _tesseract_cmd()
{
    // The order is: the environment variable if it names a file, a folder beside the application,
    // a folder beside the running executable, and last the search path. An empty string means
    // there is none, and callers then do without OCR.
    if (const char* env = std::getenv("TESSERACT_CMD"); env && is_file(env))
        return env;
    // applicationDirPath needs an application object. Without one, the link under /proc below
    // gives the same kind of location.
    if (QCoreApplication::instance()) {
        const fs::path here = QCoreApplication::applicationDirPath().toStdString();
        for (const char* folder : {"tesseract", "Tesseract-OCR"})
            if (is_file(here / folder / "tesseract"))
                return (here / folder / "tesseract").string();
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        for (const char* folder : {"tesseract", "Tesseract-OCR"})
            if (is_file(self.parent_path() / folder / "tesseract"))
                return (self.parent_path() / folder / "tesseract").string();
    const QString found = QStandardPaths::findExecutable(QStringLiteral("tesseract"));
    return found.toStdString();
}

bool tesseract_available() { return !_tesseract_cmd().empty(); }

std::optional<OverlayReadings> _overlay_from_text(const std::string& text)
{
    using std::regex;
    constexpr auto f = regex::ECMAScript | regex::icase;
    // OCR often takes the digit 1 for t, i, l or a bar, so the place of the number after the
    // letter accepts those as well. The patterns are static because compiling a regex is slow.
    static const std::vector<regex> box{regex(R"(R[0-9til|]\s*Max\s*([0-9.]+))", f),
                                        regex(R"(Bx\s*Max\s*([0-9.]+))", f)};
    static const std::vector<regex> spot{regex(R"(P[0-9til|]\s*([0-9.]{2,5}))", f)};
    static const std::vector<regex> delta{regex(R"(P[0-9til|][._ ]?Min\s*([0-9.]+))", f),
                                          regex(R"(Dt\d?\D{0,12}([0-9.]+)\s*$)", f),
                                          regex(R"(Dt\d?\D*([0-9.]+))", f)};
    const auto rs = first_match(text, box);
    const auto ps = first_match(text, spot);
    const auto ds = first_match(text, delta);

    // Every box value is paired with every spot value, and the pair that agrees best with the
    // printed difference wins. From "R1 Max 452 P1 297 Dt 15.5" come 45.2 or 452 and 29.7 or 297;
    // 45.2 - 29.7 = 15.5 leaves no residual, which restores both decimal points.
    std::optional<std::tuple<int, double, double, double, double>> best;  // plaus, resid, r, p, calc
    for (double r : rs) {
        for (double p : ps) {
            const double calc = units::round_to(r - p, 1);
            // With no printed difference to compare, the residual stays 0, and plausibility and
            // then order decide between the pairs.
            double resid = 0;
            if (!ds.empty()) {
                resid = INFINITY;
                for (double d : ds)
                    resid = std::min(resid, std::fabs(calc - d));
            }
            const bool plausible =
                p >= -40 && p <= 300 && r >= -40 && r <= 300 && r >= p - 0.3 && calc >= 0 && calc <= 200;
            const int rank = plausible ? 0 : 1;
            // Plausibility is compared before the residual, so an implausible pair wins only if no
            // plausible one exists. A tie keeps the earlier pair.
            if (!best || std::tie(rank, resid) < std::tie(std::get<0>(*best), std::get<1>(*best)))
                best = std::make_tuple(rank, resid, r, p, calc);
        }
    }
    // With one of the two readings absent, the other and the difference give it: a spot of 29.7
    // and a difference of 15.5 make a box maximum of 45.2. The residual is 0 because the numbers
    // fit by construction.
    if (!best && !ds.empty()) {
        if (!ps.empty())
            best = std::make_tuple(0, 0.0, units::round_to(ps[0] + ds[0], 1), ps[0], ds[0]);
        else if (!rs.empty())
            best = std::make_tuple(0, 0.0, rs[0], units::round_to(rs[0] - ds[0], 1), ds[0]);
    }
    // A full degree or more between the calculated and the printed difference means a number was
    // misread, and then none of them is used.
    if (!best || std::get<1>(*best) >= 1.0)
        return std::nullopt;
    OverlayReadings out;
    out.box_max = std::get<2>(*best);
    out.sp1 = std::get<3>(*best);
    out.deltaT = std::get<4>(*best);
    out.resid = units::round_to(std::get<1>(*best), 2);
    // The values have one decimal, so a gap of 0.3 still counts as consistent. From 0.4 up to
    // below 1.0 the readings are returned with this flag off.
    out.consistent = std::get<1>(*best) < 0.35;
    return out;
}

std::optional<OverlayReadings> _overlay_measurements(std::string_view bytes)
{
    try {
        const std::string cmd = _tesseract_cmd();
        if (cmd.empty())
            return std::nullopt;
        const size_t start = bytes.find(std::string_view("\xFF\xD8\xFF", 3));
        if (start == std::string_view::npos)
            return std::nullopt;
        // The conversion gives three bytes a pixel, which the threshold loop below relies on.
        const QImage display = decode_jpeg(bytes.substr(start, jpeg_end(bytes, start) - start))
                                   .convertToFormat(QImage::Format_RGB888);
        if (display.isNull())
            return std::nullopt;
        // The overlay text is white: keep it, black on white, as OCR likes.
        QImage mask(display.size(), QImage::Format_Grayscale8);
        for (int y = 0; y < display.height(); ++y) {
            const uchar* in = display.constScanLine(y);
            uchar* out = mask.scanLine(y);
            for (int x = 0; x < display.width(); ++x)
                out[x] = (in[3 * x] > 200 && in[3 * x + 1] > 200 && in[3 * x + 2] > 200) ? 0 : 255;
        }
        // Small letters read better at double size. The fast transformation repeats pixels, so the
        // mask stays pure black and white.
        mask = mask.scaled(mask.width() * 2, mask.height() * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);

        // Private (0700) and removed when it goes out of scope.
        std::optional<base::TempFolder> dir;
        try {
            dir.emplace("kvr_ocr_");
        } catch (const UserError&) {
            return std::nullopt;
        }
        const std::string folder = dir->path().string();
        const std::string png = folder + "/ov.png";
        if (!mask.save(QString::fromStdString(png), "PNG"))
            return std::nullopt;
        std::vector<std::string> lines;
        // Page modes of Tesseract: 11 looks for scattered text, 6 for one uniform block. The lines
        // of both are put together, so a label lost in one can be found in the other, and one
        // failing run does not spoil the result.
        for (const char* mode : {"11", "6"}) {
            const std::string base = folder + "/out_" + mode;
            // Tesseract adds ".txt" to the output name itself. With 30 seconds for each run, a
            // call can take about a minute at worst.
            if (!run_limited({cmd, png, base, "--psm", mode}, 30))
                continue;
            const auto text = read_file(base + ".txt", 4u * 1024 * 1024);
            if (!text)
                continue;
            std::istringstream in(QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).toStdString());
            std::string line;
            while (std::getline(in, line)) {
                line = trim(line);
                if (!line.empty())
                    lines.push_back(line);
            }
        }
        if (lines.empty())
            return std::nullopt;
        // Joined by spaces into one line, so a label and its number still match when OCR put them
        // on different lines.
        std::string joined;
        for (const auto& l : lines)
            joined += (joined.empty() ? "" : " ") + l;
        return _overlay_from_text(joined);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// `bytes` must be the content of `path`, since the result is stored under that file's path, size
// and time.
std::optional<OverlayReadings> overlay_readings(const fs::path& path, std::string_view bytes)
{
    const std::string cmd = _tesseract_cmd();
    if (cmd.empty())
        return std::nullopt;
    struct stat st {};
    // Without size and time a change could not be noticed, so the result is not cached.
    if (::stat(path.c_str(), &st) != 0)
        return _overlay_measurements(bytes);
    // Any change of the file, or another Tesseract, makes a new key, so an old result is not found
    // again. The line breaks keep neighbouring numbers from running together.
    const std::string key = fs::absolute(path).string() + '\n' + std::to_string(st.st_size) + '\n' +
                            std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + '\n' +
                            cmd;
    // The outer optional says whether there was an entry, the inner one whether it holds readings.
    // A remembered failure is returned too, which saves repeating a slow run.
    if (auto hit = ocr_cache().get(key))
        return *hit;
    // No lock spans the lookup and this store, so two threads may both run OCR for the same
    // photograph; the later result then stays.
    auto result = _overlay_measurements(bytes);
    ocr_cache().put(key, result);
    return result;
}

BlockData _read_blocks(std::string_view bytes)
{
    BlockData d;
    const BlockParams block = hdri_params(bytes, _hdri_offset(bytes));
    d.block_emissivity = block.emissivity;
    d.block_reflected = block.reflected;
    d.block_humidity = block.humidity;
    // References bound to the members of `meta` in the order of their declaration. A member added
    // or moved there has to be matched here and in analyze, or the names would refer to the wrong
    // values.
    auto& [fields, rules, palette, atmospheric, humidity, extoptemp, extoptrans, emissivity, distance, reflected] = d.meta;
    if (const auto rad = load_json(bytes, "Radiometric.json")) {
        const json* ta = at_path(*rad, {"Radiometric", "TA"});
        if (ta) {
            atmospheric = d3(at_path(*ta, {"EnvironmentalParameters", "AtmosphericTemperature"}));
            // Humidity is a plain number, unlike its neighbours, which are read through d3.
            humidity = number_of(at_path(*ta, {"EnvironmentalParameters", "Humidity"}));
            extoptemp = d3(at_path(*ta, {"IRWindow", "OpticsTemperature"}));
            extoptrans = d3(at_path(*ta, {"IRWindow", "OpticsTransmittance"}));
            if (const json* rs = at_path(*ta, {"Rules"}); rs && rs->is_array()) {
                for (const json& r : *rs) {
                    if (!r.is_object())
                        continue;
                    RuleRecord rec;
                    if (const json* n = at_path(r, {"Rule_Attributes", "Name"}))
                        rec.name = text_of(*n);
                    if (const json* t = at_path(r, {"Rule_Attributes", "Region", "Type"}))
                        rec.type = text_of(*t);
                    // Entries that are no number are skipped. The bound of 2e9 keeps the cast
                    // within an int, where a larger value would be undefined behaviour.
                    if (const json* c = at_path(r, {"Rule_Attributes", "Region", "RegionCoord", "Coord_int"});
                        c && c->is_array())
                        for (const json& v : *c)
                            if (auto n = number_of(&v); n && std::fabs(*n) < 2e9)
                                rec.coord.push_back(static_cast<int>(*n));
                    // The rule named "Image" supplies the parameters for the whole photograph.
                    // Those of other rules are not read, and a value it lacks leaves the member as
                    // it was.
                    if (rec.name == "Image") {
                        const json* ep = at_path(r, {"Rule_ExpertParameters"});
                        if (ep) {
                            if (auto v = d3(at_path(*ep, {"Emissivity"})))
                                emissivity = v;
                            if (auto v = d3(at_path(*ep, {"Distance"})))
                                distance = v;
                            if (auto v = d3(at_path(*ep, {"ReflectedTemperature"})))
                                reflected = v;
                        }
                    }
                    rules.push_back(std::move(rec));
                }
            }
        }
        if (const json* p = at_path(*rad, {"Radiometric", "IA", "PseudoColor", "PseudoColorType"}))
            palette = text_of(*p);
    }

    if (const auto tags = load_json(bytes, "TagNote.json")) {
        if (const json* items = at_path(*tags, {"BuildIn_TagNote", "Result"}); items && items->is_array()) {
            for (const json& it : *items) {
                if (!it.is_object())
                    continue;
                std::string name;
                // An entry goes by its Name when that has text, otherwise by its Key. Entries
                // without a label or a value are dropped.
                if (it.contains("Name") && !text_of(it["Name"]).empty())
                    name = text_of(it["Name"]);
                else if (it.contains("Key"))
                    name = text_of(it["Key"]);
                const std::string value = it.contains("Value") ? text_of(it["Value"]) : "";
                if (!name.empty() && !value.empty())
                    fields.set(name, value);
            }
        }
    }
    // Fills gaps only: a label that is already set keeps its value. With the order of the calls
    // below, TagNote.json comes before NonBuiltInTagNote.json and that before the template after
    // the raw block. It goes through d.meta.fields because a lambda cannot capture a structured
    // binding before C++20.
    auto add_template = [&](const std::optional<json>& t) {
        if (!t)
            return;
        for (const auto& [label, value] : fields_from_template(*t))
            if (!d.meta.fields.find(label))
                d.meta.fields.set(label, value);
    };
    add_template(load_json(bytes, "NonBuiltInTagNote.json"));
    add_template(hdri_template(bytes));

    return d;
}

Finding analyze(const fs::path& path)
{
    const auto read = read_file(path);
    // A file that is gone is told apart from one that cannot be read, so the message tells the
    // user the right thing to check.
    if (!read) {
        std::error_code ec;
        if (!fs::exists(path, ec))
            throw UserError("The photo \"" + path.filename().string() +
                            "\" was not found. Check that it was not moved or deleted, then try again.");
        throw UserError("The photo \"" + path.filename().string() +
                        "\" cannot be read. Check that it is readable and not held by another program.");
    }
    const std::string_view bytes = *read;
    const BlockData blocks = _read_blocks(bytes);
    const auto& [fields, rules, palette, atmospheric, humidity, extoptemp, extoptrans, emissivity, distance, reflected] =
        blocks.meta;

    // Stays an empty object when exiftool fails. Each lookup then gives an empty text and the
    // defaults further down apply, so the photograph is still analysed.
    json exif = json::object();
    try {
        const json arr = base::parse_json_or_discarded<json>(
            exiftool_run({"-json", "-Make", "-Model", "-SerialNumber", "-LensModel", "-FocalLength",
                          "-DateTimeOriginal", exiftool_path_arg(path)}));
        // With -json exiftool prints an array with one object for each file, here a single one.
        if (arr.is_array() && !arr.empty() && arr[0].is_object())
            exif = arr[0];
    } catch (const std::exception&) {
    }
    auto exif_text = [&](const char* key) {
        auto it = exif.find(key);
        return it == exif.end() ? std::string() : trim(text_of(*it));
    };

    Finding f;
    f.fields = fields;
    const SidecarReadings side = sidecar_readings(path);
    f.sp1 = side.sp1;
    f.deltaT = side.deltaT;
    if (side.bx_max) {
        // A minimum the user did not type stays absent rather than 0.0 °C
        // printed as a reading; a minimum alone is no box reading.
        f.bx = BoxStats{*side.bx_max, side.bx_min, std::nullopt};
    }
    // One typed value switches off both automatic sources, so a finding does not mix the user's
    // numbers with measured ones. A lone minimum counts as typed, although it makes no box.
    const bool typed = side.sp1 || side.bx_max || side.bx_min || side.deltaT;
    if (!typed) {
        // The same temperatures the analyzer shows (the CSV export first),
        // so the report's readings match what the user measured on screen.
        if (const auto m = matrix_measurements(path)) {
            // The hottest point of the frame serves as the spot reading and as the box maximum.
            f.sp1 = m->t_max;
            f.deltaT = m->deltaT;
            f.bx = BoxStats{m->t_max, m->t_min, std::nullopt};
        }
    }
    // OCR comes last because it starts an outside program and is the slowest source. It runs only
    // when nothing was typed and the matrix gave no reading.
    if (!typed && !f.sp1 && !f.bx && !f.deltaT) {
        if (const auto ov = overlay_readings(path, bytes)) {
            f.sp1 = ov->sp1;
            f.deltaT = ov->deltaT;
            // The overlay shows no box minimum; none is made up.
            f.bx = BoxStats{ov->box_max, std::nullopt, std::nullopt};
        }
    }

    f.lens = exif_text("LensModel");
    if (f.lens.empty())
        f.lens = exif_text("FocalLength");
    // Works from the annotation fields, so it has to come after they are copied into `f`.
    f.kvr = kvr_from_fields(f.fields);
    f.camera = exif_text("Model");
    if (f.camera.empty())
        f.camera = "HIKMICRO";
    const std::string when = exif_text("DateTimeOriginal");
    f.date = when.empty() ? file_date(path.string()) : capture_date(when);
    // The embedded JSON comes first, then the raw block, then a fixed default. With no value in
    // the JSON and 0.93 in the block the result is 0.93; with neither it is 0.95.
    f.emissivity = emissivity.value_or(blocks.block_emissivity.value_or(0.95));
    f.distance = distance.value_or(0.0);
    f.reflected = reflected.value_or(blocks.block_reflected.value_or(0.0));
    f.humidity = humidity.value_or(blocks.block_humidity.value_or(0.0));
    // The raw block gives no atmospheric temperature, so its reflected temperature is used when
    // the JSON has none.
    f.atmospheric = atmospheric.value_or(blocks.block_reflected.value_or(0.0));
    f.extoptemp = extoptemp.value_or(0.0);
    // A transmittance of 1.0 means a window that absorbs nothing, which is the neutral value here;
    // 0 would mean that it lets nothing through.
    f.extoptrans = extoptrans.value_or(1.0);
    const std::string make = exif_text("Make");
    f.make = make.empty() ? "HIKMICRO" : make;
    f.serial = exif_text("SerialNumber");
    f.palette = palette;
    f.rules = rules;
    return f;
}

}  // namespace kvr::decode::hikmicro
