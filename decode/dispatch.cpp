/*
 * Sends a photograph to the camera reader chosen by reader_for() and supplies shared steps for
 * turning temperature data into figures and pictures. A missing reader function, or one that
 * throws, becomes an empty result, while analyze_any() lets the exception through. Temperatures
 * travel as a TempMatrix: matrix_measurements() reduces it to statistics that frame_finding()
 * copies into a record, and render_thermal() colours it between two percentiles. Pictures for disk
 * go through encode_jpeg() before save_jpeg() writes them. Make tags and folder listings are kept
 * in process-wide caches, whose entries are matched against file times so that changed files are
 * looked at again.
 */
#include "decode/dispatch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>
#include <QSaveFile>
#include <QString>

#include "base/atomic_file.h"
#include "base/lru_cache.h"
#include "base/text.h"
#include "base/units.h"
#include "decode/frame_limits.h"
#include "decode/radiometric.h"
#include "decode/reader_registry.h"

namespace kvr::decode {
namespace {

// The make sniff costs an ExifTool request and every dispatch point asks it
// again for the same photograph (finding, temperature field, daylight
// picture), so answers are kept by file stamp.
std::string file_stamp(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return {};
    const auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec)
        return {};
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec)
        abs = path;
    // The NUL separators cannot occur in a path, so the three fields cannot run together into the
    // same key for two files. A photo rewritten with another time or size gets a new key, and its
    // old answer is no longer found.
    return abs.lexically_normal().string() + '\0' + std::to_string(mtime.time_since_epoch().count()) + '\0' +
           std::to_string(size);
}

base::LruCache<std::string>& make_cache()
{
    static base::LruCache<std::string> cache(512);
    return cache;
}

}  // namespace

std::string _camera_make(const std::filesystem::path& path)
{
    const std::string stamp = file_stamp(path);
    // An empty stamp means the size or time could not be read, so ExifTool is not asked at all.
    if (stamp.empty())
        return "";
    // This tests whether an entry exists, not whether it has text: a photo without a Make tag is
    // remembered as "" and costs no second request.
    if (auto hit = make_cache().get(stamp))
        return *hit;
    try {
        // With -s3 ExifTool prints the bare value without the tag name, so only the surrounding
        // blanks need removing.
        std::string make = base::trim(exiftool_run({"-s3", "-Make", exiftool_path_arg(path)}));
        std::transform(make.begin(), make.end(), make.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        make_cache().put(stamp, make);
        return make;
    } catch (const std::exception&) {
        return "";  // not kept: ExifTool may be back for the next request
    }
}

Finding analyze_any(const std::filesystem::path& path) { return reader_for(path).analyze(path); }

std::optional<TempMatrix> _temp_field(const std::filesystem::path& path, std::optional<double> emissivity)
{
    // The reader the make tests chose reads the field: trying each make in
    // turn would let one make's export beside the photo (a "<name>.csv")
    // stand in for another's temperatures.
    const CameraReader& reader = reader_for(path);
    // A reader may have no temperature function; the caller sees that the same way as a reader
    // that throws, as no matrix.
    if (!reader.temperatures)
        return std::nullopt;
    try {
        return reader.temperatures(path, emissivity);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> embedded_visual(const std::filesystem::path& path,
                                                     const std::filesystem::path& out)
{
    const CameraReader& reader = reader_for(path);
    if (!reader.daylight)
        return std::nullopt;
    try {
        return reader.daylight(path, out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<TempMatrix> flir_temperatures(const std::filesystem::path& path, std::optional<double> emissivity)
{
    try {
        const auto raw = raw_thermal(path);
        // Tested before _tags(), so a photo without raw data does not have its tags read for
        // nothing.
        if (!raw || raw->data.empty())
            return std::nullopt;
        TagMap tags = _tags(path);
        // The override goes into the tag map ahead of the conversion, so raw2temp() works with it
        // while the other tags stay the photo's own.
        if (emissivity && *emissivity != 0.0)
            tags["Emissivity"] = *emissivity;
        return raw2temp(*raw, tags);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> exiftool_daylight(const std::filesystem::path& path,
                                                       const std::filesystem::path& out)
{
    // Declared outside the try block because QByteArray::fromRawData() below borrows this memory
    // without copying it; it has to live until the picture is decoded.
    std::string bytes;
    try {
        bytes = exiftool_run_binary({"-b", "-EmbeddedImage", exiftool_path_arg(path)});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.empty())
        return std::nullopt;
    // A damaged daylight picture only costs the photo its daylight view.
    return save_jpeg(QImage::fromData(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))),
                     out);
}

std::optional<std::filesystem::path> save_jpeg(const QImage& image, const std::filesystem::path& out, int quality)
{
    // Encoded in memory and written by path bytes: a file name that is not
    // UTF-8 would not survive a trip through QString.
    const auto encoded = encode_jpeg(image, quality);
    // The encoding is checked first, so a picture that cannot be encoded never touches a file
    // already at `out`.
    if (!encoded || !base::write_file_atomic(out, *encoded))
        return std::nullopt;
    return out;
}

std::optional<std::string> encode_jpeg(const QImage& image, int quality)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    // The conversion brings whatever pixel format comes in to three 8-bit channels and drops any
    // alpha.
    if (!writer.write(image.convertToFormat(QImage::Format_RGB888)))
        return std::nullopt;
    return std::string(encoded.constData(), static_cast<size_t>(encoded.size()));
}

std::optional<std::string> read_photo_bytes(const std::filesystem::path& path)
{
    return base::read_file_bytes_at_most(path, kMaxPhotoFileBytes);
}

bool has_extension(const std::filesystem::path& path, std::string_view ext)
{
    const std::string e = path.extension().string();
    // Only the file's side is lower-cased, so ".JPG" in the path matches ".jpg" but an `ext` of
    // ".JPG" matches nothing. The size test must come first: std::equal reads `ext` for as many
    // characters as `e` has.
    return e.size() == ext.size() && std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
           });
}

std::shared_ptr<const std::vector<std::filesystem::path>> sorted_listing(const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    using Files = std::vector<fs::path>;
    struct Listing {
        fs::file_time_type mtime;
        std::shared_ptr<const Files> files;
    };
    static base::LruCache<Listing> cache(64);
    // Failures return this shared empty vector rather than a null pointer, so callers such as
    // sibling_named() can dereference the result unchecked.
    static const auto none = std::make_shared<const Files>();
    std::error_code ec;
    // An empty `dir`, which is what parent_path() gives for a bare file name, is read as the
    // current folder.
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    // Taken before the folder is listed: if a file arrives during the listing, the kept time is
    // older than the folder's and the next call lists again.
    const auto mtime = fs::last_write_time(folder, ec);
    if (ec)
        return none;
    const std::string key = fs::absolute(folder, ec).lexically_normal().string();
    // File times tick coarsely: a folder changed within the last moments
    // may change again without its time moving, so it is listed afresh.
    const bool settled = fs::file_time_type::clock::now() - mtime > std::chrono::seconds(2);
    // A folder changed one second ago is listed on every call, one changed ten seconds ago only
    // until its listing is kept. A time in the future gives a negative age and so also counts as
    // unsettled.
    if (auto hit = cache.get(key); settled && hit && hit->mtime == mtime)
        return hit->files;
    auto files = std::make_shared<Files>();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Each entry has its own error code, so one that cannot be examined is skipped without
        // ending the loop through `ec`.
        std::error_code fec;
        if (it->is_regular_file(fec))
            files->push_back(dir.empty() ? it->path().filename() : it->path());
    }
    // A listing broken off halfway is dropped and not kept, so the next call tries the folder
    // again.
    if (ec)
        return none;
    std::sort(files->begin(), files->end());
    if (settled)
        cache.put(key, Listing{mtime, files});
    return files;
}

namespace {

bool ascii(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Letter case ignored as Qt ignores it; plain ASCII names (nearly all)
// without building a QString for each file of the folder.
bool same_name_any_case(const std::string& own, const std::string& wanted, const QString& wanted_q)
{
    if (ascii(own) && ascii(wanted))
        return own.size() == wanted.size() &&
               std::equal(own.begin(), own.end(), wanted.begin(), [](char a, char b) {
                   // Folds A to Z by hand so the result does not depend on the C locale, as
                   // std::tolower would.
                   auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                   return fold(a) == fold(b);
               });
    return QString::fromStdString(own).compare(wanted_q, Qt::CaseInsensitive) == 0;
}

}  // namespace

std::optional<std::filesystem::path> sibling_named(const std::filesystem::path& dir, const std::string& name)
{
    const QString wanted = QString::fromStdString(name);
    std::optional<std::filesystem::path> folded;
    // Held in a variable because this pointer may be the vector's only owner, when the folder was
    // too recently changed to be cached.
    const auto listing = sorted_listing(dir);
    for (const auto& file : *listing) {
        const std::string own = file.filename().string();
        if (own == name)
            return file;
        // Remembers the first inexact match in sorted order and keeps looking. For "img.csv" in a
        // folder with "IMG.CSV" and "img.csv", the former comes first and is noted, then the exact
        // name is returned.
        if (!folded && same_name_any_case(own, name, wanted))
            folded = file;
    }
    return folded;
}

Finding frame_finding(const std::string& camera, const std::string& make, const std::optional<TempMatrix>& m)
{
    Finding f;
    f.camera = camera;
    f.make = make;
    f.emissivity = 0.95;
    f.distance = 0.0;
    f.atmospheric = 0.0;
    f.humidity = 0;
    f.reflected = 0.0;
    f.extoptemp = 0.0;
    f.extoptrans = 1.0;
    f.serial = "";
    f.palette = "iron";
    f.rules = std::vector<RuleRecord>{};
    f.needs_export = false;
    if (const auto s = matrix_measurements(m)) {
        f.sp1 = s->t_max;
        f.bx = BoxStats{s->t_max, s->t_min, std::nullopt};
        f.deltaT = s->deltaT;
    }
    return f;
}

std::optional<MatrixMeasurements> matrix_measurements(const std::optional<TempMatrix>& m)
{
    return m ? matrix_measurements(*m) : std::nullopt;
}

std::optional<MatrixMeasurements> matrix_measurements(const TempMatrix& m)
{
    if (m.empty())
        return std::nullopt;
    double mx = -INFINITY, mn = INFINITY, sum = 0;
    size_t count = 0, hot = 0;
    // Bounds the loop by both the stored values and the stated dimensions, so a short matrix is
    // measured as far as it goes.
    const size_t n = std::min(m.data.size(), static_cast<size_t>(m.W) * static_cast<size_t>(m.H));
    for (size_t i = 0; i < n; ++i) {
        const double t = m.data[i];
        if (!std::isfinite(t))
            continue;
        // The strict comparison leaves hot_xy at the first of several equally hot pixels, in row
        // order.
        if (t > mx) {
            mx = t;
            hot = i;
        }
        mn = std::min(mn, t);
        sum += t;
        ++count;
    }
    // Without a finite pixel the extremes are still infinite and the mean would divide by zero.
    if (count == 0)
        return std::nullopt;
    MatrixMeasurements r;
    r.t_max = units::round_to(mx, 1);
    r.t_min = units::round_to(mn, 1);
    r.t_mean = units::round_to(sum / static_cast<double>(count), 1);
    // Rounded from the exact extremes, so it may differ from t_max - t_min: at one decimal, 30.14
    // and 20.06 give 30.1 and 20.1, but a difference of 10.1.
    r.deltaT = units::round_to(mx - mn, 1);
    // Pixels are stored row by row: index 650 in a matrix 640 wide is x 10, y 1.
    r.hot_xy = {static_cast<int>(hot % static_cast<size_t>(m.W)), static_cast<int>(hot / static_cast<size_t>(m.W))};
    return r;
}

const std::array<std::array<uint8_t, 3>, 256>& _iron_lut()
{
    static const auto lut = [] {
        static constexpr double anchors[16][3] = {
            {0, 0, 12},     {0, 0, 40},      {20, 0, 90},     {60, 0, 120},   {110, 0, 130},  {160, 10, 110},
            {200, 30, 80},  {230, 60, 40},   {245, 100, 20},  {255, 140, 10}, {255, 175, 20}, {255, 200, 50},
            {255, 225, 100}, {255, 240, 165}, {255, 250, 215}, {255, 255, 255}};
        std::array<std::array<uint8_t, 3>, 256> table{};
        for (int k = 0; k < 256; ++k) {
            const double x = k / 255.0;
            // The 16 anchors lie 1/15 apart. The cap of 14 keeps anchor j + 1 inside the table
            // when x is 1, and the two loops correct a guess that floating-point rounding put in
            // the neighbouring interval. For k = 20, x * 15 is about 1.18, so j is 1 and the
            // colour lies about 18% of the way from anchor 1 to anchor 2, stored as (3, 0, 48)
            // after truncation.
            int j = std::min(14, static_cast<int>(x * 15));
            while (j > 0 && j / 15.0 > x)
                --j;
            while (j < 14 && (j + 1) / 15.0 <= x)
                ++j;
            const double x0 = j / 15.0, x1 = (j + 1) / 15.0;
            for (int c = 0; c < 3; ++c) {
                double v = x == x0 ? anchors[j][c]
                                   : (anchors[j + 1][c] - anchors[j][c]) / (x1 - x0) * (x - x0) + anchors[j][c];
                v = std::clamp(v, 0.0, 255.0);
                table[k][c] = static_cast<uint8_t>(v);
            }
        }
        return table;
    }();
    return lut;
}

std::optional<double> percentile(std::vector<double> values, double pct)
{
    // NaN has to go before the partial sort, which needs a consistent ordering. `values` is a
    // copy, so the caller's data keeps its order.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty())
        return std::nullopt;
    // The rank is a fractional position in sorted order: for 10, 20, 30, 40 and pct 50 it is 1.5,
    // so the result lies halfway between 20 and 30, at 25.
    const double rank = std::clamp(pct, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(std::floor(rank));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below), values.end());
    const double lo = values[below];
    if (below + 1 >= values.size())
        return lo;
    // nth_element leaves nothing smaller than `lo` behind it, so the smallest value there is the
    // next in sorted order and no full sort is needed.
    const double hi = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1, values.end());
    return lo + (hi - lo) * (rank - static_cast<double>(below));
}

QImage render_thermal(const std::optional<TempMatrix>& m, const std::string& palette, double lo_pct, double hi_pct)
{
    return m ? render_thermal(*m, palette, lo_pct, hi_pct) : QImage();
}

QImage render_thermal(const TempMatrix& m, const std::string& palette, double lo_pct, double hi_pct)
{
    // Every pixel is read below, so unlike matrix_measurements() this refuses a matrix with fewer
    // values than its dimensions call for.
    if (m.empty() || m.data.size() < static_cast<size_t>(m.W) * static_cast<size_t>(m.H))
        return {};
    const auto lo_p = percentile(m.data, lo_pct);
    const auto hi_p = percentile(m.data, hi_pct);
    if (!lo_p || !hi_p)
        return {};
    const double lo = *lo_p;
    double hi = *hi_p;
    // Keeps the division below away from zero: a uniform frame at 21.5 is stretched over 21.5 to
    // 22.5 and comes out wholly in the first palette colour.
    if (hi <= lo)
        hi = lo + 1.0;
    const auto& lut = _iron_lut();
    QImage image(m.W, m.H, QImage::Format_RGB888);
    for (int y = 0; y < m.H; ++y) {
        // QImage pads each row to a multiple of four bytes, so every row's start is asked for
        // instead of computed from the width.
        uchar* line = image.scanLine(y);
        for (int x = 0; x < m.W; ++x) {
            const double t = m.at(x, y);
            // A non-finite pixel keeps index 0 and looks like the coldest ones.
            int index = 0;
            if (std::isfinite(t)) {
                // Values outside the percentiles saturate at the palette's ends. With lo 20 and hi
                // 40, 25 gives 0.25 and index 63, and 50 is held at 1 and index 255.
                const double n = std::clamp((t - lo) / (hi - lo), 0.0, 1.0);
                index = static_cast<int>(n * 255);
            }
            line[3 * x] = lut[index][0];
            line[3 * x + 1] = lut[index][1];
            line[3 * x + 2] = lut[index][2];
        }
    }
    return image;
}

}  // namespace kvr::decode
