/*
 * Turns the bytes of a thermal photo into a matrix of °C, with emissivity, distance and a daylight
 * JPEG where the container supplies them. `_parse` picks the JPEG or .irg parser from the leading
 * bytes, not from the file name, and both parsers drop a frame whose temperatures look
 * implausible. `parse_path` adds the fallback to an .irg beside a plain JPEG, and the path-based
 * entry points other than `is_infiray` go through it. Nothing is kept here between calls, so each
 * starts from the file again. `reader` bundles the entry points for the registry.
 */
#include "decode/infiray.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <QByteArray>

#include "decode/dispatch.h"
#include "decode/frame_limits.h"

namespace kvr::decode::infiray {
namespace fs = std::filesystem;

namespace {

// The handheld cameras' frame slot when the JPEG carries no IJPEG header
// to size it: 256 x 192 counts of two bytes.
constexpr std::size_t kJpgFrame = 98'304;
constexpr int kJpgW = 256;

// Little-endian, whatever the host's byte order. The caller must have checked that `at + 1` lies
// inside `b`, since indexing a string_view is unchecked; the same holds for `u64` and `f32` with
// their 8 and 4 bytes.
std::uint16_t u16(std::string_view b, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint64_t u64(std::string_view b, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

float f32(std::string_view b, std::size_t at)
{
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i)
        bits = (bits << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    float f;
    // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

bool starts_jpeg(std::string_view b)
{
    return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8;
}

// Which .irg variant the two magic bytes name, as the divisor of its counts:
// CA AC counts 1/16 K, BA AB (an OEM variant) 0.1 K. 0 for neither.
double irg_divisor(std::string_view b)
{
    if (b.size() < 2)
        return 0;
    const auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
    if (b0 == 0xCA && b1 == 0xAC)
        return 16.0;
    if (b0 == 0xBA && b1 == 0xAB)
        return 10.0;
    return 0;
}

// The header segments of a JPEG up to the scan, as (marker, payload).
std::vector<std::pair<unsigned char, std::string_view>> jpeg_segments(std::string_view b)
{
    // The payloads are views into `b`, so the caller must keep those bytes alive while using the
    // list.
    std::vector<std::pair<unsigned char, std::string_view>> out;
    if (!starts_jpeg(b))
        return out;
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[i]) != 0xFF)
            break;
        const auto m = static_cast<unsigned char>(b[i + 1]);
        // These markers stand alone, with no length field after them; reading one would misplace
        // every later segment.
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        if (m == 0xDA)
            break;
        const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(b[i + 2])) << 8) |
                                static_cast<unsigned char>(b[i + 3]);
        // The length counts its own two bytes, so 2 means an empty payload. A smaller value would
        // put `end` before the payload and make the subtraction below wrap around.
        if (len < 2)
            break;
        // A segment that claims to run past the data is kept, cut at the end of the file. The
        // frame size checks in the callers then decide whether enough is left.
        const std::size_t end = std::min(b.size(), i + 2 + len);
        out.emplace_back(m, b.substr(i + 4, end - (i + 4)));
        i += 2 + len;
    }
    return out;
}

// The frame layout the camera declares in its APP2 "IJPEG" header: the
// preview slot's size, the temperature slot's size and the temperature
// image's width. The fixed 256 x 192 slots when the header is missing or
// makes no sense.
struct FrameLayout {
    std::size_t preview = kJpgFrame;
    std::size_t temps = kJpgFrame;
    int width = kJpgW;
};

FrameLayout frame_layout(const std::vector<std::pair<unsigned char, std::string_view>>& segments)
{
    for (const auto& [marker, p] : segments) {
        // The size test covers the last field read: the width at 0x3a occupies bytes 0x3a and
        // 0x3b.
        if (marker != 0xE2 || p.size() < 0x3c || p.substr(4, 5) != "IJPEG")
            continue;
        const std::uint64_t preview = u64(p, 0x20);
        const std::uint64_t temps = u64(p, 0x30);
        const int width = u16(p, 0x3a);
        // The 2^30 caps keep the later sum of both slots from overflowing, and the two remainder
        // tests guarantee whole samples and whole rows. A header that fails ends the search, so
        // the defaults apply even if another "IJPEG" segment follows.
        if (preview == 0 || preview > (1u << 30) || temps == 0 || temps > (1u << 30) || temps % 2 != 0 ||
            width <= 0 || (temps / 2) % static_cast<std::uint64_t>(width) != 0)
            break;
        return {static_cast<std::size_t>(preview), static_cast<std::size_t>(temps), width};
    }
    return {};
}

// Mean absolute step between vertical neighbours plus that between horizontal ones; lower is
// smoother. For 1, 2, 3, 4 at width 2 the vertical mean is 2 and the horizontal 1, giving 3. A
// direction with a single row or column adds 0 instead of dividing by zero.
double smoothness(const std::vector<double>& v, int w, int h)
{
    if (w < 1 || h < 1)
        return 0;
    double vert = 0, horiz = 0;
    for (int y = 0; y + 1 < h; ++y)
        for (int x = 0; x < w; ++x)
            vert += std::abs(v[static_cast<std::size_t>(y + 1) * w + x] - v[static_cast<std::size_t>(y) * w + x]);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x + 1 < w; ++x)
            horiz += std::abs(v[static_cast<std::size_t>(y) * w + x + 1] - v[static_cast<std::size_t>(y) * w + x]);
    const double nv = h > 1 ? static_cast<double>(h - 1) * w : 0;
    const double nh = w > 1 ? static_cast<double>(w - 1) * h : 0;
    return (nv > 0 ? vert / nv : 0) + (nh > 0 ? horiz / nh : 0);
}

// The stored dimensions are not trusted to be (rows, columns): the same
// values read as `cols` rows of `rows` (not transposed) win when that is
// markedly smoother.
TempMatrix oriented(std::vector<double> v, int rows, int cols)
{
    TempMatrix m{cols, rows, std::move(v)};
    // Only W and H are exchanged; the samples stay in their order. Demanding less than half the
    // roughness keeps the declared shape when the two readings are close.
    if (rows != cols && smoothness(m.data, rows, cols) < smoothness(m.data, cols, rows) / 2) {
        m.W = rows;
        m.H = cols;
    }
    return m;
}

// Most pixels of a real frame lie in the cameras' range; a misread layout
// gives values far outside it.
bool plausible(const TempMatrix& m)
{
    std::size_t inside = 0;
    for (double t : m.data)
        if (t > -60.0 && t < 1000.0)
            ++inside;
    // More than 90 % must be inside, so a few dead or saturated pixels don't reject a frame: of
    // 49152 samples at least 44237 must pass. NaN fails both comparisons and counts as outside.
    return !m.data.empty() && static_cast<double>(inside) > 0.9 * static_cast<double>(m.data.size());
}

std::optional<Parsed> parse_jpeg(std::string_view b)
{
    const auto segments = jpeg_segments(b);
    // One JPEG segment holds under 64 KiB, less than a default slot of 98304 bytes, so the frame
    // is joined from all APP3 payloads in file order before any offset is applied.
    std::string blob;
    for (const auto& [marker, p] : segments)
        if (marker == 0xE3)
            blob.append(p);
    const FrameLayout layout = frame_layout(segments);
    if (blob.size() < layout.preview + layout.temps)
        return std::nullopt;
    const std::size_t n = layout.temps / 2;
    const int cols = layout.width;
    // Checked before the row count is narrowed to int and before the matrix is allocated. The
    // division is exact, as `frame_layout` accepts only whole rows.
    if (!frame_size_ok(static_cast<std::uint64_t>(cols), n / static_cast<std::size_t>(cols)))
        return std::nullopt;
    const int rows = static_cast<int>(n / static_cast<std::size_t>(cols));
    std::vector<double> v(n);
    // Counts are 1/64 K and start right after the preview slot: 19200 gives 300 K, or 26.85 °C.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = u16(blob, layout.preview + 2 * i) / 64.0 - 273.15;
    Parsed out;
    out.temp = oriented(std::move(v), rows, cols);
    if (!plausible(out.temp))
        return std::nullopt;
    // The capture parameters ride in APP5 (environment, distance, emissivity
    // as little-endian floats).
    for (const auto& [marker, p] : segments) {
        // Twelve bytes reach the end of the emissivity float at offset 8.
        if (marker != 0xE5 || p.size() < 12)
            continue;
        const double distance = f32(p, 4), emissivity = f32(p, 8);
        if (std::isfinite(emissivity) && emissivity > 0.0 && emissivity <= 1.0)
            out.emissivity = emissivity;
        if (std::isfinite(distance) && distance >= 0.0 && distance < 1e5)
            out.distance = distance;
        // The first APP5 segment that is long enough settles the matter, even when its values were
        // rejected; those fields then stay empty.
        break;
    }
    return out;
}

std::optional<Parsed> parse_irg(std::string_view b)
{
    const double divisor = irg_divisor(b);
    // Sixteen bytes cover the header fields read before the frame size is known, the last being
    // the column count at offset 10.
    if (b.size() < 16 || divisor == 0)
        return std::nullopt;
    // A stored header length of 0 stands for 128 bytes.
    std::size_t header = u16(b, 2);
    if (header == 0)
        header = 128;
    const int rows = u16(b, 8), cols = u16(b, 10);
    if (!frame_size_ok(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols)))
        return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const std::size_t start = header + n;  // after the 8-bit preview
    // The order matters: `b.size() - start` is unsigned and would wrap if `start` had not first
    // been found to lie inside the data.
    if (header > b.size() || start > b.size() || 2 * n > b.size() - start)
        return std::nullopt;
    std::vector<double> v(n);
    // count / 10 - 273.15 in double, so that exact halves round as the
    // camera shows them.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = u16(b, start + 2 * i) / divisor - 273.15;
    Parsed out;
    out.temp = TempMatrix{cols, rows, std::move(v)};
    if (rows != cols)
        out.temp = oriented(std::move(out.temp.data), rows, cols);
    if (!plausible(out.temp))
        return std::nullopt;
    // The distance field at offset 42 ends at byte 44, so a shorter header would yield preview
    // pixels instead. Both values are in ten-thousandths: 9500 reads as 0.95.
    if (header >= 44) {
        const double emissivity = u16(b, 30) / 1e4, distance = u16(b, 42) / 1e4;
        if (emissivity > 0.0 && emissivity <= 1.0)
            out.emissivity = emissivity;
        out.distance = distance;
    }
    const std::size_t end = start + 2 * n;
    constexpr std::string_view soi("\xFF\xD8\xFF", 3);
    // Searching from near the end of the samples first avoids taking a chance FF D8 FF among the
    // counts for the picture. Only if that finds nothing is the whole file searched; the result
    // runs from the marker to the end of the file.
    std::size_t jpeg = b.find(soi, end >= 8 ? end - 8 : 0);
    if (jpeg == std::string_view::npos)
        jpeg = b.find(soi);
    if (jpeg != std::string_view::npos)
        out.daylight = std::string(b.substr(jpeg));
    return out;
}

// The file whose temperatures a path stands for: the path itself, or for a
// plain JPEG the .irg of the same name beside it.
std::optional<Parsed> parse_path(const fs::path& path)
{
    const auto bytes = read_photo_bytes(path);
    if (!bytes)
        return std::nullopt;
    // The photo's own frame wins; the partner is read only when a JPEG has none that can be used.
    if (auto p = _parse(*bytes))
        return p;
    if (starts_jpeg(*bytes))
        if (const auto irg = _irg_partner(path))
            if (const auto partner = read_photo_bytes(*irg))
                return parse_irg(*partner);
    return std::nullopt;
}

}  // namespace

std::string _app3_blob(std::string_view bytes)
{
    std::string blob;
    for (const auto& [marker, p] : jpeg_segments(bytes))
        if (marker == 0xE3)
            blob.append(p);
    return blob;
}

// Exceptions derived from std::exception, such as a failed allocation, become an empty result, so
// callers handle one kind of failure.
std::optional<Parsed> _parse(std::string_view bytes)
{
    try {
        return starts_jpeg(bytes) ? parse_jpeg(bytes) : parse_irg(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<fs::path> _irg_partner(const fs::path& jpeg)
{
    if (!has_extension(jpeg, ".jpg") && !has_extension(jpeg, ".jpeg"))
        return std::nullopt;
    return sibling_named(jpeg.parent_path(), jpeg.stem().string() + ".irg");
}

std::optional<fs::path> _jpeg_partner(const fs::path& irg)
{
    if (!has_extension(irg, ".irg"))
        return std::nullopt;
    // With both present, .jpg is preferred to .jpeg.
    for (const char* ext : {".jpg", ".jpeg"})
        if (auto p = sibling_named(irg.parent_path(), irg.stem().string() + ext))
            return p;
    return std::nullopt;
}

bool is_infiray(const fs::path& path)
{
    try {
        // The extension alone is enough, so an .irg is claimed without being opened, even if its
        // content later fails to parse.
        if (has_extension(path, ".irg"))
            return true;
        const auto bytes = read_photo_bytes(path);
        if (!bytes)
            return false;
        if (irg_divisor(*bytes) != 0)
            return true;
        if (!starts_jpeg(*bytes))
            return false;
        const auto segments = jpeg_segments(*bytes);
        std::size_t app3 = 0;
        for (const auto& [marker, p] : segments)
            if (marker == 0xE3)
                app3 += p.size();
        const FrameLayout layout = frame_layout(segments);
        // Only the sizes are compared here; plausibility is left to the parser, so a claimed file
        // can still give no matrix.
        if (app3 >= layout.preview + layout.temps)
            return true;
        // A Vevor-style pair: the camera saves <stem>.jpg beside the
        // radiometric <stem>.irg.
        return _irg_partner(path).has_value();
    } catch (...) {
        return false;
    }
}

std::optional<TempMatrix> decode_matrix(const fs::path& path)
{
    auto p = parse_path(path);
    if (!p)
        return std::nullopt;
    return std::move(p->temp);
}

std::optional<TempMatrix> decode_matrix(std::string_view bytes)
{
    auto p = _parse(bytes);
    if (!p)
        return std::nullopt;
    return std::move(p->temp);
}

std::optional<MatrixMeasurements> matrix_measurements(const fs::path& path)
{
    return decode::matrix_measurements(decode_matrix(path));
}

QImage render_thermal(const fs::path& path, const std::string& palette, double lo_pct, double hi_pct)
{
    return decode::render_thermal(decode_matrix(path), palette, lo_pct, hi_pct);
}

std::optional<fs::path> extract_visible(const fs::path& path, const fs::path& out)
{
    const auto p = parse_path(path);
    if (!p || !p->daylight)
        return std::nullopt;
    // `fromRawData` doesn't copy, so `p` must stay alive until the image has been decoded. For a
    // JPEG with an .irg partner, the picture comes from the partner.
    const QImage image = QImage::fromData(
        QByteArray::fromRawData(p->daylight->data(), static_cast<qsizetype>(p->daylight->size())));
    return save_jpeg(image, out);
}

Finding analyze(const fs::path& path)
{
    auto p = parse_path(path);
    // An unreadable frame still produces a finding, built from an empty matrix. The matrix is
    // copied, not moved, because `p` is used again below.
    Finding f = frame_finding("InfiRay", "Raytron / InfiRay",
                              p ? std::optional<TempMatrix>(p->temp) : std::nullopt);
    if (p && p->emissivity)
        f.emissivity = *p->emissivity;
    if (p && p->distance)
        f.distance = *p->distance;
    f.date = file_date(path.string());
    return f;
}

CameraReader reader()
{
    CameraReader r;
    r.make = "InfiRay";
    r.extensions = {".irg", ".jpg", ".jpeg"};
    r.report_extensions = {".jpg", ".jpeg"};
    r.probe = is_infiray;
    r.analyze = analyze;
    // The optional number is ignored: counts become temperatures through fixed divisors, with no
    // parameter to adjust.
    r.temperatures = [](const fs::path& path, std::optional<double>) { return decode_matrix(path); };
    r.daylight = extract_visible;
    // An .irg is no picture of its own; a JPEG is.
    r.picture = [](const fs::path& path) { return has_extension(path, ".irg") ? render_thermal(path) : QImage(); };
    r.no_temperatures = "InfiRay photo — could not read the thermal matrix.";
    return r;
}

}  // namespace kvr::decode::infiray
