/*
 * Turns the temperature table that was exported as text for a Fluke photograph into a grid of
 * Celsius values, with the emissivity, reflected temperature and distance named above it. A
 * photograph is first matched to its export, by a pairing made by hand or by a search of its
 * folder; the export is then decoded to UTF-8, split into header and data rows, and parsed. The
 * search, the finding, the matrix and the rendered picture go through one small cache of parsed
 * files, so a table accepted by the search is normally not parsed again. That cache and the table
 * of hand-made pairings are the shared state, each behind its own lock. A pairing counts only for
 * lookups made after it was registered.
 */
#include "decode/fluke.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <QString>

#include "base/atomic_file.h"
#include "decode/dispatch.h"
#include "decode/frame_limits.h"

namespace kvr::decode::fluke {
namespace fs = std::filesystem;

namespace {

// Tried in this order after the photograph's name, each with every
// extension in turn.
constexpr std::string_view kExportSuffixes[] = {"_tempexport",   "_temp export", "_temperatures",
                                                "_temperature",  "_temp",        "_export",
                                                " temperatures", "-temperatures", ""};
// Lower case, because the folder walk in beside() lowers a file's extension before comparing.
constexpr std::string_view kExportExts[] = {".txt", ".csv", ".tsv"};
// A file needs this many rows to be taken for an export by name alone.
constexpr std::size_t kMinExportRows = 8;
// Values a row must hold beside its index, so data_row asks for at least 11 cells. _parse_matrix
// uses the same number as the least width of a line that may decide the delimiter.
constexpr std::size_t kMinCells = 10;

// Works byte by byte, so the result has the length of the input. The unsigned char parameter
// matters: UTF-8 bytes above 0x7F could otherwise reach std::tolower as negative values, which is
// undefined.
std::string lower_ascii(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Photographs paired with their export by hand: by absolute path, and by
// "stem:" + lower-cased name for a copy of the photograph elsewhere. Written
// from the GUI thread, read from workers.
struct SidecarRegistry {
    // Held shared by registered() and exclusively by register_sidecar().
    std::shared_mutex lock;
    std::map<std::string, fs::path> entries;
};

SidecarRegistry& registry()
{
    static SidecarRegistry r;
    return r;
}

// The path is copied out under the lock, so the caller keeps no reference into the map. An entry
// whose file has gone is passed over but not erased, and it works again when the file comes back.
std::optional<fs::path> registered(const std::string& key)
{
    auto& r = registry();
    std::shared_lock guard(r.lock);
    const auto it = r.entries.find(key);
    if (it == r.entries.end())
        return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(it->second, ec))
        return std::nullopt;
    return it->second;
}

// Normalises the text of the path only: "a/../b.is2" and "b.is2" give one key, while a symbolic
// link and its target give two. When the absolute path cannot be formed, the path as given is
// used.
std::string absolute_key(const fs::path& p)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().string();
}

std::string stem_key(const fs::path& photo)
{
    // QString lowers letters outside ASCII too, which lower_ascii is not meant for. "/a/Panel
    // 1.IS2" and "/b/panel 1.is2" both give "stem:panel 1".
    return "stem:" + QString::fromStdString(photo.stem().string()).toLower().toStdString();
}

// One export read and parsed: the search, the finding and the matrix all
// ask for the same file, and a 640 x 480 table is megabytes of text.
struct ParsedExport {
    // Empty when the file could not be read or holds no usable table; params may still be filled
    // in the latter case.
    std::optional<TempMatrix> celsius;
    ExportParams params;
};

// Empty for a file changed in the last moments: file times tick coarsely,
// so such a file could change again without its stamp moving.
std::string file_stamp(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec)
        return {};
    const auto mtime = fs::last_write_time(file, ec);
    // A modification time in the future gives a negative age, which is also below two seconds, so
    // such a file gets no stamp and is parsed anew at each request.
    if (ec || fs::file_time_type::clock::now() - mtime < std::chrono::seconds(2))
        return {};
    // A zero byte cannot occur in a path, so the three parts cannot run into each other and make
    // two files share a stamp.
    return absolute_key(file) + '\0' + std::to_string(mtime.time_since_epoch().count()) + '\0' +
           std::to_string(size);
}

// The pointer is never null: an unreadable file gives an object with nothing in it, which callers
// rely on when they dereference the result unchecked.
std::shared_ptr<const ParsedExport> parse_export_uncached(const fs::path& file)
{
    auto out = std::make_shared<ParsedExport>();
    const auto text = _read_text(file);
    if (!text)
        return out;
    out->params = _export_header_params(*text);
    auto m = _parse_matrix(*text);
    // Only the cells are converted here, since _export_header_params has already converted its own
    // temperature. A cell of 98.6 becomes (98.6 - 32) / 1.8 = 37.
    if (m && !m->empty()) {
        if (_unit_is_fahrenheit(*text))
            for (double& v : m->data)
                v = (v - 32.0) / 1.8;
        out->celsius = std::move(m);
    }
    return out;
}

// Keeps the last few parsed files, most recently used first. The lock is not held while a file is
// read, so a large table does not hold up other threads; two of them may then parse the same file
// at once, and both results are equally valid.
std::shared_ptr<const ParsedExport> parsed_export(const fs::path& file)
{
    static std::mutex lock;
    static std::list<std::pair<std::string, std::shared_ptr<const ParsedExport>>> recent;
    constexpr std::size_t kKept = 4;
    const std::string stamp = file_stamp(file);
    if (!stamp.empty()) {
        std::lock_guard guard(lock);
        for (auto it = recent.begin(); it != recent.end(); ++it)
            if (it->first == stamp) {
                // Splicing moves the list node without copying it, so the iterator is still valid
                // for the return below.
                recent.splice(recent.begin(), recent, it);
                return it->second;
            }
    }
    auto parsed = parse_export_uncached(file);
    // A file still being written may keep its stamp while it grows: only a
    // stamp that held through the read is kept.
    if (!stamp.empty() && stamp == file_stamp(file)) {
        std::lock_guard guard(lock);
        // The entry dropped from the back is the one unused for longest. Callers still holding its
        // shared pointer keep the data alive.
        recent.emplace_front(stamp, parsed);
        while (recent.size() > kKept)
            recent.pop_back();
    }
    return parsed;
}

// Parses the whole file, which the cache makes worthwhile because the accepted file is usually
// asked for next. The minimum number of rows applies only to files found by the folder search, not
// to one paired by hand or opened directly.
bool looks_like_matrix(const fs::path& file)
{
    const auto parsed = parsed_export(file);
    return parsed->celsius && static_cast<std::size_t>(parsed->celsius->H) >= kMinExportRows;
}

std::string_view trim_view(std::string_view s)
{
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto a = s.find_first_not_of(blanks);
    if (a == std::string_view::npos)
        return {};
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Empty cells are kept, so cell 0 is always the start of the line: "a;;b" gives three cells and an
// empty line gives one. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view line, char delim)
{
    std::vector<std::string_view> cells;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = line.find(delim, from);
        cells.push_back(line.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            break;
        from = at + 1;
    }
    return cells;
}

// Accepts LF, CR LF and a lone CR as line ends. The views must point into `text` itself, because
// header_of turns a line's address back into an offset.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t at = text.find_first_of("\r\n", from);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(from));
            break;
        }
        out.push_back(text.substr(from, at - from));
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            ++at;
        from = at + 1;
    }
    return out;
}

// The comma comes last because it may be a decimal mark: "0;21,5;21,7" is split at the semicolons.
// A line with none of the three also gives a comma and then counts as a single cell.
char delimiter_of(std::string_view line)
{
    if (line.find('\t') != std::string_view::npos)
        return '\t';
    if (line.find(';') != std::string_view::npos)
        return ';';
    return ',';
}

// With a decimal comma, points are taken as thousands separators and dropped, so "1.234,5" is read
// as 1234.5. The same rule reads "21.5" as 215, so the flag must fit the table.
std::optional<double> number(std::string_view cell, bool decimal_comma)
{
    cell = trim_view(cell);
    // Declared outside the branch because `cell` is made to point into it and is read until the
    // end of the function.
    std::string buf;
    if (decimal_comma) {
        buf.reserve(cell.size());
        for (char c : cell) {
            if (c == '.')
                continue;
            buf.push_back(c == ',' ? '.' : c);
        }
        cell = buf;
    }
    // std::from_chars accepts a minus sign but no plus sign.
    if (!cell.empty() && cell.front() == '+')
        cell.remove_prefix(1);
    if (cell.empty())
        return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    // The number must fill the cell, so "21.5C" is refused, as are the "inf" and "nan" that
    // std::from_chars would accept.
    if (ec != std::errc() || end != cell.data() + cell.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Checks the form only and never computes the value, so a long run of digits cannot overflow.
// "3.0" is not an index.
bool integer(std::string_view cell)
{
    cell = trim_view(cell);
    if (!cell.empty() && (cell.front() == '+' || cell.front() == '-'))
        cell.remove_prefix(1);
    return !cell.empty() && std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One data row: a row index, then at least 10 numbers (blank cells skipped).
std::optional<std::vector<double>> data_row(std::string_view line, char delim, bool decimal_comma)
{
    const auto cells = split(line, delim);
    if (cells.size() < kMinCells + 1 || !integer(cells[0]))
        return std::nullopt;
    std::vector<double> row;
    row.reserve(cells.size() - 1);
    // A delimiter at the end of a line leaves an empty last cell, which must not count towards the
    // width. One cell that holds text turns the whole line away, which is how headings and remarks
    // are kept out of the grid.
    for (std::size_t i = 1; i < cells.size(); ++i) {
        if (trim_view(cells[i]).empty())
            continue;
        const auto v = number(cells[i], decimal_comma);
        if (!v)
            return std::nullopt;
        row.push_back(*v);
    }
    // Counted again because the skipped blanks may have left fewer values than the number of cells
    // promised.
    if (row.size() < kMinCells)
        return std::nullopt;
    return row;
}

std::vector<std::vector<double>> collect_rows(const std::vector<std::string_view>& lines, char delim,
                                              bool decimal_comma)
{
    std::vector<std::vector<double>> rows;
    for (const auto line : lines)
        if (auto row = data_row(line, delim, decimal_comma))
            rows.push_back(std::move(*row));
    return rows;
}

// The text before the first data row: where the unit and the capture
// parameters are written.
std::string_view header_of(std::string_view text)
{
    // The table's delimiter is not known here, so each line is tried with its own, under both
    // decimal readings. Without any data row the whole text counts as header.
    for (const auto line : lines_of(text))
        if (data_row(line, delimiter_of(line), false) || data_row(line, delimiter_of(line), true))
            return text.substr(0, static_cast<std::size_t>(line.data() - text.data()));
    return text;
}

// Bytes from 0x80 up count as letters, so a word is not cut at an accented letter in UTF-8. The
// bytes of the degree sign count as well, which is why header_says_fahrenheit handles "°f" before
// it asks whether the "f" stands alone.
bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Fahrenheit when a line says "in F" (or "en", "di" in other languages,
// with up to 12 characters between), names a standalone "°F" or "F" in
// brackets or after a colon, or says "fahrenheit".
bool header_says_fahrenheit(std::string_view header)
{
    const std::string text = lower_ascii(header);
    if (text.find("fahrenheit") != std::string::npos)
        return true;
    const std::string degree = "\xc2\xb0";  // UTF-8 "°"
    auto ends_word = [&](std::size_t at) { return at >= text.size() || !word_char(text[at]); };
    auto starts_word = [&](std::size_t at) { return at == 0 || !word_char(text[at - 1]); };
    for (std::size_t at = 0; (at = text.find('f', at)) != std::string::npos; ++at) {
        // An "f" that begins or sits inside a longer word, as in "fluke", is no unit.
        if (!ends_word(at + 1))
            continue;
        std::size_t before = at;
        if (before >= degree.size() && text.compare(before - degree.size(), degree.size(), degree) == 0) {
            before -= degree.size();
            // starts_word comes first and is true at offset 0, so the byte before the text is
            // never read.
            if (starts_word(before) || text[before - 1] == ' ' || text[before - 1] == '(' ||
                std::isdigit(static_cast<unsigned char>(text[before - 1])))
                return true;  // "°F", "(°F)", "21.5°F"
        }
        if (!starts_word(at))
            continue;
        // A lone "f": after "in"/"en"/"di" on the same line, or set off as a
        // unit ("(F)", "[F]", "unit: F").
        std::size_t p = before;
        while (p > 0 && text[p - 1] == ' ')
            --p;
        const char prev = p > 0 ? text[p - 1] : '\n';
        if (prev == '(' || prev == '[' || prev == ':' || prev == '=')
            return true;
        const std::size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        // Twelve characters may lie between, plus two for the word itself, and the search never
        // starts before the line does. In "values in degrees f" the "f" is at 18, the search
        // starts at 4 and finds "in" at 7, leaving a gap of 9, so the answer is yes.
        const std::size_t window = before > line_start + 12 + 2 ? before - 12 - 2 : line_start;
        for (const char* word : {"in", "en", "di"}) {
            for (std::size_t w = text.find(word, window); w != std::string::npos && w + 2 <= before;
                 w = text.find(word, w + 1)) {
                // The word tests reject the "in" inside "min".
                if (starts_word(w) && ends_word(w + 2) && before - (w + 2) <= 12)
                    return true;
            }
        }
    }
    return false;
}

// Returns the number that follows a label, with the offset just past it so that feet_follow can
// look at the unit. The names are tried in order, and each occurrence of a name is tried before
// the next name. The header must already be lower case.
std::optional<std::pair<double, std::size_t>> param_after(std::string_view lower_header,
                                                          std::initializer_list<std::string_view> names)
{
    for (const auto name : names) {
        for (std::size_t at = lower_header.find(name); at != std::string_view::npos;
             at = lower_header.find(name, at + 1)) {
            std::size_t p = at + name.size();
            std::size_t skipped = 0;
            // Up to 20 characters may separate label and number. The end of the line stops the
            // scan, so a label without a value does not take one from the next line.
            while (p < lower_header.size() && skipped <= 20 && !std::isdigit(static_cast<unsigned char>(lower_header[p])) &&
                   lower_header[p] != '-' && lower_header[p] != '\n') {
                ++p;
                ++skipped;
            }
            if (skipped > 20 || p >= lower_header.size() || lower_header[p] == '\n')
                continue;
            const std::size_t start = p;
            if (lower_header[p] == '-')
                ++p;
            const std::size_t digits = p;
            while (p < lower_header.size() && std::isdigit(static_cast<unsigned char>(lower_header[p])))
                ++p;
            // A dash is taken only as a sign and needs a digit right after it; otherwise the next
            // occurrence of the label is tried.
            if (p == digits)
                continue;
            // The mark belongs to the number only when a digit follows: "0,95" is read whole,
            // while "2, indoor" gives 2 and leaves the comma.
            if (p + 1 < lower_header.size() && (lower_header[p] == '.' || lower_header[p] == ',') &&
                std::isdigit(static_cast<unsigned char>(lower_header[p + 1]))) {
                ++p;
                while (p < lower_header.size() && std::isdigit(static_cast<unsigned char>(lower_header[p])))
                    ++p;
            }
            std::string num(lower_header.substr(start, p - start));
            std::replace(num.begin(), num.end(), ',', '.');
            if (const auto v = number(num, false))
                return std::make_pair(*v, p);
        }
    }
    return std::nullopt;
}

bool feet_follow(std::string_view lower_header, std::size_t at)
{
    while (at < lower_header.size() && lower_header[at] == ' ')
        ++at;
    const std::string_view rest = lower_header.substr(at, 4);
    return rest.substr(0, 2) == "ft" || rest == "feet" || rest.substr(0, 1) == "'";
}

// Tries the 27 exact names first, then walks the folder and takes the first match in listing
// order. In both passes a file whose name fits but whose table does not is passed over and the
// search goes on. The photograph's own path is excluded because it may itself carry one of the
// export extensions.
std::optional<fs::path> beside(const fs::path& photo)
{
    const fs::path dir = photo.parent_path();
    const std::string stem = photo.stem().string();
    const std::string self = absolute_key(photo);
    for (const auto suffix : kExportSuffixes)
        for (const auto ext : kExportExts)
            if (auto f = sibling_named(dir, stem + std::string(suffix) + std::string(ext));
                f && absolute_key(*f) != self && looks_like_matrix(*f))
                return f;
    // Any other export named after the photograph, when what follows its
    // name is a listed suffix or starts with a separator: "Panel 1.is2"
    // must not take "Panel 10_tempexport.txt".
    const QString qstem = QString::fromStdString(stem);
    const auto listing = sorted_listing(dir);
    for (const auto& file : *listing) {
        const std::string ext = lower_ascii(file.extension().string());
        if (std::find(std::begin(kExportExts), std::end(kExportExts), ext) == std::end(kExportExts))
            continue;
        const QString name = QString::fromStdString(file.stem().string());
        if (!name.startsWith(qstem, Qt::CaseInsensitive) || absolute_key(file) == self)
            continue;
        const QString rest = name.mid(qstem.size());
        const bool listed = std::any_of(std::begin(kExportSuffixes), std::end(kExportSuffixes), [&](auto s) {
            return rest.compare(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())), Qt::CaseInsensitive) == 0;
        });
        if (!listed && !rest.isEmpty() && rest.front().isLetterOrNumber())
            continue;
        if (looks_like_matrix(file))
            return file;
    }
    return std::nullopt;
}

}  // namespace

// Returns UTF-8 whatever the file's encoding, or nothing when it cannot be read or is too large.
// One byte more than the limit is requested, so an oversized file is recognised and refused
// instead of being parsed in part.
std::optional<std::string> _read_text(const fs::path& path)
{
    const auto bytes = base::read_file_bytes(path, kMaxExportTextBytes + 1);
    if (!bytes || bytes->size() > kMaxExportTextBytes)
        return std::nullopt;
    const std::string& b = *bytes;
    auto utf16 = [&](std::size_t from, bool little) {
        // The division drops an odd byte at the end, so the loop never reads past the buffer.
        const std::size_t n = (b.size() - from) / 2;
        std::u16string units(n, u'\0');
        for (std::size_t i = 0; i < n; ++i) {
            const auto lo = static_cast<unsigned char>(b[from + 2 * i + (little ? 0 : 1)]);
            const auto hi = static_cast<unsigned char>(b[from + 2 * i + (little ? 1 : 0)]);
            units[i] = static_cast<char16_t>(lo | (hi << 8));
        }
        return QString::fromUtf16(units.data(), static_cast<qsizetype>(n)).toStdString();
    };
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE)
        return utf16(2, true);
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFE && static_cast<unsigned char>(b[1]) == 0xFF)
        return utf16(2, false);
    if (b.size() >= 3 && b.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return QString::fromUtf8(b.data() + 3, static_cast<qsizetype>(b.size() - 3)).toStdString();
    // Catches UTF-16 without a byte order mark: plain Latin text in it has a zero in every second
    // byte, about 200 in the first 400, whereas UTF-8 text has practically none. Low byte first is
    // assumed.
    const std::size_t head = std::min<std::size_t>(400, b.size());
    if (std::count(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(head), '\0') > 40)
        return utf16(0, true);
    // Replaces undecodable sequences, as a text editor would show them.
    return QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())).toStdString();
}

bool _unit_is_fahrenheit(std::string_view text) { return header_says_fahrenheit(header_of(text)); }

// Settles the delimiter, then the decimal mark, then the width, and keeps the rows of full width.
// Values stay in the unit of the file; parse_export_uncached converts them.
std::optional<TempMatrix> _parse_matrix(std::string_view text)
{
    const auto lines = lines_of(text);
    char delim = 0;
    // The line with the most cells decides the delimiter for the whole table, and the first one
    // wins a tie, so a short remark containing another delimiter has no say.
    std::size_t widest = 0;
    for (const auto line : lines) {
        const char d = delimiter_of(line);
        const std::size_t cells = split(line, d).size();
        if (cells >= kMinCells && cells > widest) {
            widest = cells;
            delim = d;
        }
    }
    if (delim == 0)
        return std::nullopt;
    auto rows = collect_rows(lines, delim, false);
    // The comma reading can only win when the point reading turned lines
    // away; a table read whole with points is not read a second time.
    std::size_t candidates = 0;
    for (const auto line : lines) {
        // Counts the lines data_row would consider by their shape: an integer first cell and at
        // least 10 delimiters, hence 11 cells. In a table of "21,5" cells the point reading yields
        // no rows against, say, 480 candidates, and that starts the second reading.
        const std::size_t first = line.find(delim);
        if (first != std::string_view::npos && integer(line.substr(0, first)) &&
            static_cast<std::size_t>(std::count(line.begin(), line.end(), delim)) >= kMinCells)
            ++candidates;
    }
    if (delim != ',' && rows.size() < candidates) {
        // The comma reading must win by more rows, not by an equal number: it also accepts "21.5",
        // but as 215. Where the comma is the delimiter it cannot be a decimal mark, so this step
        // is left out.
        auto comma = collect_rows(lines, delim, true);
        if (comma.size() > rows.size())
            rows = std::move(comma);
    }
    if (rows.empty())
        return std::nullopt;
    std::size_t w = 0;
    for (const auto& r : rows)
        w = std::max(w, r.size());
    // The size is checked before the cells are copied. This count equals the height the loop below
    // arrives at.
    const auto full_width = static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(),
                                                                   [&](const auto& r) { return r.size() == w; }));
    if (!frame_size_ok(w, full_width))
        return std::nullopt;
    TempMatrix m;
    m.W = static_cast<int>(w);
    for (const auto& r : rows) {
        if (r.size() != w)
            continue;  // a shorter summary line, not part of the grid
        m.data.insert(m.data.end(), r.begin(), r.end());
        ++m.H;
    }
    return m;
}

// A field stays empty when its label is absent or its value is out of range, leaving the default
// to the caller. Temperatures follow the unit of the header, while the distance goes by the unit
// written after it.
ExportParams _export_header_params(std::string_view text)
{
    ExportParams p;
    const std::string header = lower_ascii(header_of(text));
    const bool fahrenheit = header_says_fahrenheit(header);
    // The shorter stem also matches endings other than the English one. Zero, negative values and
    // values above 1 are ignored.
    if (const auto e = param_after(header, {"emissivity", "emissivit"}); e && e->first > 0.0 && e->first <= 1.0)
        p.emissivity = e->first;
    // In a Fahrenheit header, 68 becomes 20.
    if (const auto r = param_after(header, {"reflected", "background", "rifless", "reflejada"}))
        p.reflected = fahrenheit ? (r->first - 32.0) / 1.8 : r->first;
    // "10 ft" becomes 3.048; without a sign of feet the number is taken as metres.
    if (const auto d = param_after(header, {"distance", "distanza", "distancia"}); d && d->first >= 0.0)
        p.distance = feet_follow(header, d->second) ? d->first * 0.3048 : d->first;
    return p;
}

// The extension settles it without opening the file; otherwise the first four bytes decide. Any
// failure means no.
bool is_fluke(const fs::path& path)
{
    try {
        if (has_extension(path, ".is2"))
            return true;
        const auto head = base::read_file_bytes(path, 4);
        // The length has to be given because the literal begins with a zero byte and would
        // otherwise make an empty string.
        return head && *head == std::string("\x00\x01\x00\x01", 4);
    } catch (...) {
        return false;
    }
}

// A path that is empty or not a regular file is ignored silently. Both keys are set under one
// lock, so no reader sees half a pairing. A later pairing replaces the earlier one, also for
// another photograph of the same name.
void register_sidecar(const fs::path& photo, const fs::path& export_path)
{
    std::error_code ec;
    if (export_path.empty() || !fs::is_regular_file(export_path, ec))
        return;
    // Made absolute so that the pairing survives a change of working directory.
    const fs::path target = fs::absolute(export_path, ec);
    auto& r = registry();
    std::unique_lock guard(r.lock);
    r.entries[absolute_key(photo)] = ec ? export_path : target;
    r.entries[stem_key(photo)] = ec ? export_path : target;
}

std::optional<fs::path> _find_export_for(const fs::path& photo)
{
    try {
        if (auto own = registered(absolute_key(photo)))
            return own;
        // An export lying beside the photograph wins over a pairing made for
        // another photograph of the same name: camera numbering restarts
        // between jobs.
        if (auto near = beside(photo))
            return near;
        // The pairing by name alone is the weakest evidence and therefore comes last.
        return registered(stem_key(photo));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<fs::path> find_export(const fs::path& path) { return _find_export_for(path); }

// Takes either a photograph, whose export is looked up, or the path of an export, which is read
// directly. The result is a copy, so a caller may change it without touching the cached table.
std::optional<TempMatrix> read_export_matrix(const fs::path& path)
{
    try {
        std::optional<fs::path> file = path;
        if (is_fluke(path))
            file = find_export(path);
        if (!file)
            return std::nullopt;
        return parsed_export(*file)->celsius;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<TempMatrix> decode_matrix(const fs::path& path) { return read_export_matrix(path); }

std::optional<MatrixMeasurements> matrix_measurements(const fs::path& path)
{
    return decode::matrix_measurements(decode_matrix(path));
}

QImage render_thermal(const fs::path& path, const std::string& palette, double lo_pct, double hi_pct)
{
    return decode::render_thermal(decode_matrix(path), palette, lo_pct, hi_pct);
}

// The picture saved is the one rendered from the exported temperatures, so without a readable
// export nothing is written.
std::optional<fs::path> extract_visible(const fs::path& path, const fs::path& out)
{
    const QImage picture = render_thermal(path);
    if (picture.isNull() || !picture.save(QString::fromStdString(out.string())))
        return std::nullopt;
    return out;
}

// Matrix and parameters come from the same parsed object, so they describe one state of the file.
// Unlike read_export_matrix, this looks up exports for photographs only; given an export's own
// path it reports none found.
Finding analyze(const fs::path& path)
{
    const auto found = is_fluke(path) ? find_export(path) : std::nullopt;
    std::optional<TempMatrix> m;
    ExportParams params;
    if (found) {
        const auto parsed = parsed_export(*found);
        m = parsed->celsius;
        params = parsed->params;
    }
    Finding f = frame_finding("Fluke", "Fluke", m);
    // Used when the header names no value: emissivity 0.95, and zero for distance and
    // temperatures.
    f.emissivity = params.emissivity.value_or(0.95);
    f.distance = params.distance.value_or(0.0);
    // The header search looks for no air temperature, so the reflected one serves for both.
    f.atmospheric = f.reflected = params.reflected.value_or(0.0);
    f.date = file_date(path.string());
    // Tells whether an export was found, not whether it held a table: a file paired by hand that
    // does not parse leaves this false and the matrix empty.
    f.needs_export = !found.has_value();
    return f;
}

CameraReader reader()
{
    CameraReader r;
    r.make = "Fluke";
    r.extensions = {".is2"};
    r.probe = is_fluke;
    r.analyze = analyze;
    // The optional number is ignored, because the values come from the export as they are.
    r.temperatures = [](const fs::path& path, std::optional<double>) { return decode_matrix(path); };
    // Fluke files hold no daylight picture we read; ExifTool may still find
    // an embedded one.
    r.daylight = exiftool_daylight;
    // Wrapped in a lambda because default arguments do not apply when a function is called through
    // a stored pointer.
    r.picture = [](const fs::path& path) { return render_thermal(path); };
    r.no_temperatures =
        "Fluke .is2 photo — to read temperatures, export the temperature table from Fluke SmartView / "
        "Connect Desktop (File ▸ Export ▸ all temperatures) and save it beside this .is2 (e.g. "
        "\"<name>_tempexport.txt\"). Then reopen the photo.";
    return r;
}

}  // namespace kvr::decode::fluke
