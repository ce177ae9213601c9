/*
 * Decodes a thermal photograph whose values lie in one binary block at the end of the file,
 * described by a tagged text schema ahead of it. The schema walk turns item sizes into file
 * offsets, the container step uses those offsets to pick out the 16-bit counts, scale temperatures
 * and surroundings, and a linear mapping turns counts into °C. Functions that take a path prefer
 * an exported temperature table and fall back on the photograph itself. Missing or malformed input
 * gives an empty result rather than an error. No state is kept between calls, so each one reads
 * the file again.
 */
#include "decode/testo.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <QByteArray>

#include "decode/dispatch.h"
#include "decode/frame_limits.h"
#include "decode/fluke.h"

namespace kvr::decode::testo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchemaStart = "<ToFo";
constexpr std::string_view kRootGroup = "name=\"BmtMetaData\"";
// Offsets stop growing here: a schema declaring absurd sizes cannot wrap
// an offset back into the file.
constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 50;

// Reads four bytes with the lowest first: 10 27 00 00 gives 0x2710, or 10000. The index is not
// checked here, so callers must first make sure that at + 4 lies within the data.
std::uint32_t u32(std::string_view b, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Returns the value between the quotes as a view into the tag, valid only as long as the tag's
// bytes are. The separator in the key keeps "size" from matching the tail of a longer attribute
// name.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name)
{
    const std::string key = " " + std::string(name) + "=\"";
    std::size_t at = tag.find(key);
    // The tag name itself is followed by a blank, so an attribute first in
    // the tag is found too; a tab or line end before it is also allowed.
    if (at == std::string_view::npos) {
        for (char sep : {'\t', '\n', '\r'}) {
            const std::string alt = std::string(1, sep) + std::string(name) + "=\"";
            at = tag.find(alt);
            if (at != std::string_view::npos)
                break;
        }
    }
    if (at == std::string_view::npos)
        return std::nullopt;
    // Right for the tab and line-end variants too, since each differs from the key only in its
    // one-character separator.
    const std::size_t from = at + key.size();
    const std::size_t to = tag.find('"', from);
    if (to == std::string_view::npos)
        return std::nullopt;
    return tag.substr(from, to - from);
}

// Zero stands for a missing, empty, negative, overflowing or partly numeric size, so "12" gives 12
// but "12 " gives 0. Larger numbers are capped at kMaxOffset.
std::uint64_t parse_size(std::optional<std::string_view> text)
{
    if (!text)
        return 0;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size())
        return 0;
    return std::min(v, kMaxOffset);
}

// The pointer refers into the schema's own table, so the schema must outlive it; null means the
// path is not there.
const SchemaItem* item(const Schema& s, const std::string& path)
{
    const auto it = s.items.find(path);
    return it == s.items.end() ? nullptr : &it->second;
}

// A 32-bit float item, or nothing when the item is missing, runs past the
// end of the file or holds no finite number.
std::optional<double> float_item(std::string_view b, const Schema& s, const std::string& path)
{
    const SchemaItem* i = item(s, path);
    // The offset is compared with the file size before the subtraction, which would otherwise wrap
    // to a huge unsigned number and let the check pass.
    if (!i || i->offset > b.size() || b.size() - i->offset < 4)
        return std::nullopt;
    const std::uint32_t bits = u32(b, static_cast<std::size_t>(i->offset));
    float f;
    // Copies the bit pattern instead of converting the number: 0x43960000 becomes 300.0.
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f))
        return std::nullopt;
    return static_cast<double>(f);
}

// Kelvin to °C, for temperatures a camera can have measured.
std::optional<double> celsius(std::optional<double> kelvin)
{
    if (!kelvin || *kelvin <= 0.0 || *kelvin > 10'000.0)
        return std::nullopt;
    return *kelvin - 273.15;
}

// Formats in the time zone of the computer running the program, and gives an empty string when the
// conversion fails.
std::string local_time(long long unix_seconds)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return "";
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "";
    return buf;
}

std::optional<Container> container_of(const fs::path& path)
{
    const auto bytes = read_photo_bytes(path);
    return bytes ? _container(*bytes) : std::nullopt;
}

// Maps counts linearly onto the scale: with counts from 1000 to 3000 and a scale of 20 to 40 °C, a
// count of 1500 becomes 20 + 500 × 0.01 = 25 °C. The emptiness check must come first, because the
// minimum and maximum are dereferenced below.
std::optional<TempMatrix> native_of(const Container& c)
{
    if (!c.tmin_c || !c.tmax_c || c.raw.empty())
        return std::nullopt;
    const auto [lo, hi] = std::minmax_element(c.raw.data.begin(), c.raw.data.end());
    const double rmin = *lo, rmax = *hi;
    // Every pixel starts at the lowest temperature, so a frame with one single count can be
    // returned as it is, before the division by a zero range.
    TempMatrix m{c.raw.W, c.raw.H, std::vector<double>(c.raw.data.size(), *c.tmin_c)};
    if (rmax - rmin < 0.000001)
        return m;
    // The camera's own coldest and hottest temperatures are exact; pixels in
    // between are interpolated on the counts.
    const double scale = (*c.tmax_c - *c.tmin_c) / (rmax - rmin);
    for (std::size_t i = 0; i < m.data.size(); ++i)
        m.data[i] = *c.tmin_c + (c.raw.data[i] - rmin) * scale;
    return m;
}

}  // namespace

// Items carry sizes but no positions, so each starts where the one before it ended. In a file of
// 1000 bytes with a data size of 600 the block starts at 400; items of 4 and 8 bytes then sit at
// 400 and 404, and the next at 412. Skipping an item without counting its size would shift all
// later ones.
std::optional<Schema> _walk_schema(std::string_view b)
{
    const std::size_t h = b.find(kSchemaStart);
    if (h == std::string_view::npos)
        return std::nullopt;
    constexpr std::string_view data_tag = "<data size=\"";
    const std::size_t d = b.find(data_tag, h);
    if (d == std::string_view::npos)
        return std::nullopt;
    const std::size_t num = d + data_tag.size();
    const std::size_t quote = b.find('"', num);
    if (quote == std::string_view::npos)
        return std::nullopt;
    const std::uint64_t data_size = parse_size(b.substr(num, quote - num));
    // Tested in this order so that the subtraction cannot wrap; the last condition rejects a block
    // that would begin before the schema does.
    if (data_size == 0 || data_size > b.size() || b.size() - data_size < h)
        return std::nullopt;
    Schema s;
    s.data_start = b.size() - data_size;
    // The schema's own size, where the header gives it, tells where the data
    // block should start: a copy cut short starts its data block early, so
    // every item would be read from the wrong place.
    const std::size_t header_end = b.find("</ToFo>", h);
    constexpr std::string_view xml_tag = "<xml size=\"";
    const std::size_t x = b.find(xml_tag, h);
    if (header_end != std::string_view::npos && x != std::string_view::npos && x < header_end) {
        const std::size_t xq = b.find('"', x + xml_tag.size());
        // The 7 is the length of "</ToFo>", so this finds the first tag after the header. If that
        // tag is at 200 and the declared size is 300, a data block starting before 500 is refused.
        const std::size_t schema = b.find('<', header_end + 7);
        const std::uint64_t xml_size = xq == std::string_view::npos
                                           ? 0
                                           : parse_size(b.substr(x + xml_tag.size(), xq - x - xml_tag.size()));
        if (xml_size > 0 && schema != std::string_view::npos && s.data_start < schema + xml_size)
            return std::nullopt;
    }
    // Ends where the data block starts, so that binary values that happen to look like tags are
    // not walked.
    const std::string_view text = b.substr(h, static_cast<std::size_t>(s.data_start) - h);
    std::vector<std::string> groups;
    std::uint64_t offset = s.data_start;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::size_t close = text.find('>', at);
        if (close == std::string_view::npos)
            break;
        const std::string_view tag = text.substr(at, close - at + 1);
        at = close + 1;
        const bool closing = tag.size() > 1 && tag[1] == '/';
        const std::string_view name = tag.substr(closing ? 2 : 1);
        // Matches whole tag names only: the word must be followed by a blank, a slash or the
        // closing bracket, so "group" does not match "groups".
        auto named = [&](std::string_view word) {
            return name.substr(0, word.size()) == word &&
                   (name.size() == word.size() || std::strchr(" \t\r\n/>", name[word.size()]) != nullptr);
        };
        if (named("group")) {
            if (closing) {
                // A stray closing tag with no open group is ignored; popping an empty vector would
                // be undefined.
                if (!groups.empty())
                    groups.pop_back();
            } else if (tag.size() < 2 || tag[tag.size() - 2] != '/') {
                // A self-closing group is not pushed, since no closing tag would remove it. A
                // group without a name is pushed as empty text to keep the nesting in step.
                groups.emplace_back(attribute(tag, "name").value_or(""));
            }
        } else if (named("item")) {
            if (closing)
                continue;  // <item ...></item>: the opening tag counted it
            // Joins the open groups and the item's name with slashes, giving the form the lookups
            // use, such as "BmtMetaData/Images/Ir".
            std::string path;
            for (const auto& g : groups)
                path += g + "/";
            path += std::string(attribute(tag, "name").value_or(""));
            const std::uint64_t size = parse_size(attribute(tag, "size"));
            s.items.emplace(path, SchemaItem{offset, size, std::string(attribute(tag, "type").value_or(""))});
            // Offsets may run past the end of the file here, so whoever reads an item must check
            // its range first. Both operands are at most kMaxOffset, so the sum cannot overflow.
            offset = std::min(offset + size, kMaxOffset);
        }
    }
    return s;
}

// The schema and a complete frame of counts are required; temperatures, surroundings and date are
// optional and stay empty when unusable. A frame without a scale is therefore still returned.
std::optional<Container> _container(std::string_view b)
{
    try {
        const auto s = _walk_schema(b);
        if (!s)
            return std::nullopt;
        const SchemaItem* ir = item(*s, "BmtMetaData/Images/Ir");
        if (!ir || ir->offset > b.size() || b.size() - ir->offset < 24)
            return std::nullopt;
        const auto o = static_cast<std::size_t>(ir->offset);
        const auto rows = static_cast<std::int32_t>(u32(b, o + 4));
        const auto cols = static_cast<std::int32_t>(u32(b, o + 8));
        // A size with its top bit set turns negative in the signed conversion and fails the first
        // tests, before it is widened. The size limit is applied before the multiplication and the
        // allocation that depend on it.
        if (rows < 1 || cols < 1 || !frame_size_ok(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols)))
            return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        if (b.size() - o - 24 < 2 * n)
            return std::nullopt;
        Container c;
        // The matrix takes width before height, whereas the item stores rows before columns.
        c.raw = TempMatrix{cols, rows, std::vector<double>(n)};
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = o + 24 + 2 * i;
            // Two bytes, low one first: 34 12 gives 0x1234, or 4660. The unsigned casts keep bytes
            // above 0x7F from turning negative.
            c.raw.data[i] = static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
        }
        c.tmin_c = celsius(float_item(b, *s, "BmtMetaData/Scaling/TempMin"));
        c.tmax_c = celsius(float_item(b, *s, "BmtMetaData/Scaling/TempMax"));
        if (c.tmin_c && c.tmax_c && *c.tmax_c < *c.tmin_c)
            c.tmin_c = c.tmax_c = std::nullopt;  // no scale a camera would write
        const auto e = float_item(b, *s, "BmtMetaData/Environment/EmissivityValue");
        // Emissivity always has a value: a missing one, or one outside the range above 0.01 up to
        // 1, becomes 0.95.
        c.emiss = e && *e > 0.01 && *e <= 1.0 ? *e : 0.95;
        c.ambient_c = celsius(float_item(b, *s, "BmtMetaData/Environment/Temperature"));
        c.reflected_c = celsius(float_item(b, *s, "BmtMetaData/Environment/ReflectedTemperature"));
        if (const SchemaItem* dt = item(*s, "BmtMetaData/FileInfo/DateTime");
            dt && dt->size >= 8 && dt->offset <= b.size() && b.size() - dt->offset >= 8) {
            const auto lo = u32(b, static_cast<std::size_t>(dt->offset));
            const auto hi = u32(b, static_cast<std::size_t>(dt->offset) + 4);
            // The high half is widened before the shift, as shifting a 32-bit value by 32 places
            // is undefined.
            const std::uint64_t secs = (std::uint64_t{hi} << 32) | lo;
            // A capture between 1990 and 2200; anything else is no date.
            if (secs >= 631'152'000ULL && secs < 7'258'118'400ULL)
                c.datetime = static_cast<long long>(secs);
        }
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The extension alone is enough, without opening the file. Other names are accepted only by
// content, and any failure while reading counts as no match.
bool is_testo(const fs::path& path)
{
    try {
        if (has_extension(path, ".bmt"))
            return true;
        // The schema follows the preview JPEG, so its place depends on the
        // preview's size (10 kB and 25 kB into real files): the whole file is
        // searched, and the root group must follow the schema's start.
        const auto bytes = read_photo_bytes(path);
        if (!bytes)
            return false;
        const auto h = bytes->find(kSchemaStart);
        return h != std::string::npos && bytes->find(kRootGroup, h) != std::string::npos;
    } catch (...) {
        return false;
    }
}

std::optional<TempMatrix> native_matrix(std::string_view bytes)
{
    const auto c = _container(bytes);
    return c ? native_of(*c) : std::nullopt;
}

std::optional<TempMatrix> read_export_matrix(const fs::path& path)
{
    const auto found = fluke::_find_export_for(path);
    return found ? fluke::read_export_matrix(*found) : std::nullopt;
}

std::optional<TempMatrix> extract_raw(const fs::path& path)
{
    auto c = container_of(path);
    if (!c)
        return std::nullopt;
    // The explicit move hands over the pixel buffer; returning a member of a local object would
    // otherwise copy it.
    return std::move(c->raw);
}

// An exported table wins over the temperatures worked out from the photograph's own scale. An
// exception from either source ends in an empty result.
std::optional<TempMatrix> decode_matrix(const fs::path& path)
{
    try {
        if (auto m = read_export_matrix(path))
            return m;
        const auto bytes = read_photo_bytes(path);
        return bytes ? native_matrix(*bytes) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// With bytes alone there is no path to look for an export by, so the result can differ from that
// of the path overload.
std::optional<TempMatrix> decode_matrix(std::string_view bytes) { return native_matrix(bytes); }

std::optional<MatrixMeasurements> matrix_measurements(const fs::path& path)
{
    // The decode:: prefix picks the shared function of the enclosing namespace rather than this
    // one of the same name.
    return decode::matrix_measurements(decode_matrix(path));
}

QImage render_thermal(const fs::path& path, const std::string& palette, double lo_pct, double hi_pct)
{
    if (const auto m = decode_matrix(path))
        return decode::render_thermal(*m, palette, lo_pct, hi_pct);
    // Without scaling temperatures the counts still show the scene.
    if (const auto raw = extract_raw(path))
        return decode::render_thermal(*raw, palette, lo_pct, hi_pct);
    return {};
}

// Tries each JPEG start marker and keeps the decodable picture with the most pixels; on a tie the
// earlier one stays.
std::optional<fs::path> extract_visible(const fs::path& path, const fs::path& out)
{
    try {
        const auto bytes = read_photo_bytes(path);
        if (!bytes)
            return std::nullopt;
        const std::string_view b(*bytes);
        // Inside the data block only: the file's own start is the small
        // preview, not the daylight photograph.
        const auto schema = _walk_schema(b);
        std::size_t from = schema ? static_cast<std::size_t>(schema->data_start) : 0;
        constexpr std::string_view soi("\xFF\xD8\xFF", 3), eoi("\xFF\xD9", 2);
        QImage best;
        qint64 best_pixels = 0;
        while ((from = b.find(soi, from)) != std::string_view::npos) {
            const std::size_t end_marker = b.find(eoi, from + 3);
            const std::size_t end = end_marker == std::string_view::npos ? b.size() : end_marker + 2;
            // The byte array only borrows the file's bytes, so they must stay alive while the
            // picture is decoded.
            const QImage candidate = QImage::fromData(QByteArray::fromRawData(
                b.data() + from, static_cast<qsizetype>(end - from)));
            if (!candidate.isNull()) {
                const qint64 pixels = qint64(candidate.width()) * candidate.height();
                if (pixels > best_pixels) {
                    best = candidate;
                    best_pixels = pixels;
                }
            }
            // Moves on by two bytes, not past the end marker, because the last FF of one start
            // marker may begin the next, and a false start must not hide a real picture behind it.
            from += 2;
        }
        return save_jpeg(best, out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Temperatures may come from an export while emissivity, surroundings and date come from the
// photograph. When the photograph cannot be decoded, those fields keep what frame_finding gave
// them and the date is the file's.
Finding analyze(const fs::path& path)
{
    const auto c = container_of(path);
    Finding f = frame_finding("Testo", "Testo", decode_matrix(path));
    if (c) {
        f.emissivity = c->emiss;
        f.atmospheric = c->ambient_c.value_or(0.0);
        // The camera records the reflected temperature apart from the air's.
        f.reflected = c->reflected_c.value_or(c->ambient_c.value_or(0.0));
    }
    f.date = c && c->datetime ? local_time(*c->datetime) : file_date(path.string());
    return f;
}

CameraReader reader()
{
    CameraReader r;
    r.make = "Testo";
    r.extensions = {".bmt"};
    r.probe = is_testo;
    r.analyze = analyze;
    // The lambda selects the path overload of decode_matrix and ignores the second argument.
    r.temperatures = [](const fs::path& path, std::optional<double>) { return decode_matrix(path); };
    r.daylight = extract_visible;
    r.picture = [](const fs::path& path) { return render_thermal(path); };
    r.no_temperatures =
        "Testo .bmt photo — showing the thermal image. To measure temperatures, open it in Testo IRSoft "
        "(free) and export the temperature values (Save as ▸ .csv) beside this .bmt, then reopen.";
    return r;
}

}  // namespace kvr::decode::testo
