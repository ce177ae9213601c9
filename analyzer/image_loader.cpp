/*
 * Loads a photo into a LoadedImage (picture, temperature matrix, fields, capture parameters) and
 * measures markers on the matrix. load_image asks a cache keyed by the file's stamp and otherwise
 * calls load_uncached, which uses the reader of the photo's make or, for the default make, reads
 * the FLIR data while a second thread decodes the picture. camera_markers turns the camera's own
 * measurement tags into markers, measured_markers fills in their temperatures through measure, and
 * delta_t takes the spread of the results. The cache is shared by all threads behind a mutex.
 */
#include "analyzer/image_loader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>

#include <QImageReader>
#include <QString>

#include "analyzer/internal/qt_path.h"
#include "base/text.h"
#include "base/user_error.h"

#include "decode/dispatch.h"
#include "decode/reader_registry.h"

namespace kvr::analyzer {

namespace fs = std::filesystem;
using decode::TempMatrix;
using ojson = nlohmann::ordered_json;

namespace {

// Compared with a key that canon_field has trimmed, lower-cased and freed of trailing colons, so
// an entry with a capital or a final colon would never match. Full stops are not stripped, hence
// the pairs with and without one.
const char* const kAssetAliases[] = {
    "kvr",          "kvr no",        "kvr no.",         "asset no",         "asset no.",
    "asset number", "asset tag no",  "asset tag no.",   "kvr infrared no",  "kvr infrared no.",
};

// Tag value as text: numbers as ExifTool would print them.
std::string tag_text(const decode::TagMap& tags, const std::string& name)
{
    auto it = tags.find(name);
    if (it == tags.end() || it->is_null())
        return "";
    // Returned bare, because dump() would put the text in quotes.
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<long long>());
    if (it->is_number_unsigned())
        return std::to_string(it->get<unsigned long long>());
    return it->dump();
}

double tag_num(const decode::TagMap& tags, const std::string& name, double def)
{
    auto it = tags.find(name);
    return it == tags.end() ? def : decode::_num(*it, def);
}

// Limits the value to 0..hi before the cast, since casting a double outside the range of int is
// undefined. The negated test also sends NaN to 0. With hi = 319, 12.9 gives 12 and 400 gives 319.
inline int to_index(double v, int hi)
{
    if (!(v >= 0.0))
        return 0;
    if (v >= hi)
        return hi;
    return static_cast<int>(v);
}

// Truncation toward zero that stays defined for any double.
inline long long trunc_ll(double v)
{
    // NaN is caught first because the clamp would let it through to the cast. The limit of 1e15
    // fits a long long with room to spare.
    if (std::isnan(v))
        return 0;
    v = std::clamp(v, -1e15, 1e15);
    return static_cast<long long>(v);
}

// --- Cache of loaded records, keyed by the file stamp. ---

std::string file_stamp(const fs::path& path)
{
    // Joins path, modification time and size, so a file that is replaced or edited gets a new key.
    // An empty result means the file could not be examined; load_image then neither asks nor fills
    // the cache.
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec)
        abs = path;
    const auto size = fs::file_size(abs, ec);
    if (ec)
        return {};
    const auto mtime = fs::last_write_time(abs, ec);
    if (ec)
        return {};
    std::ostringstream s;
    s << abs.lexically_normal().string() << '\0' << mtime.time_since_epoch().count() << '\0'
      << size;
    return s.str();
}

// Keeps the most recently used record in front, so the one dropped at the end is the one unused
// longest. Records are shared and const: one that was handed out outlives its removal by put or
// clear.
class LoadCache {
public:
    std::shared_ptr<const LoadedImage> get(const std::string& key)
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_items.begin(); it != m_items.end(); ++it)
            if (it->first == key) {
                // splice relinks the node without copying it, and `it` stays valid for the return
                // below.
                m_items.splice(m_items.begin(), m_items, it);
                return it->second;
            }
        return nullptr;
    }
    void put(const std::string& key, std::shared_ptr<const LoadedImage> v)
    {
        std::lock_guard lock(m_mutex);
        // Two threads may have loaded the same photo at once; taking out the earlier entry keeps
        // one per key.
        m_items.remove_if([&](const auto& e) { return e.first == key; });
        m_items.emplace_front(key, std::move(v));
        while (m_items.size() > kCapacity)
            m_items.pop_back();
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_items.clear();
    }

private:
    // A few photos around the current one: Prev/Next reopen without ExifTool.
    static constexpr size_t kCapacity = 8;
    std::mutex m_mutex;
    std::list<std::pair<std::string, std::shared_ptr<const LoadedImage>>> m_items;
};

LoadCache& load_cache()
{
    static LoadCache cache;
    return cache;
}

QImage to_rgb(const QImage& img)
{
    return img.isNull() ? img : img.convertToFormat(QImage::Format_RGB888);
}

// False when the photo holds no temperatures; `failure` then says why when
// the reading itself failed (ExifTool not starting or not answering).
bool load_flir(LoadedImage& out, std::string& failure)
{
    try {
        decode::TagMap tags = decode::_tags(out.path);
        auto raw = decode::raw_thermal(out.path);
        // `failure` stays empty here, which load_uncached takes as a photo without temperatures
        // rather than a failed reading.
        if (!raw || raw->data.empty())
            return false;
        TempMatrix temp = decode::raw2temp(*raw, tags);
        decode::Fields fields;
        // Label and value are paired by number, "Label3" with "Value3". A blank label drops its
        // value too, as there is no name to store it under.
        for (int i = 0; i < 8; ++i) {
            const std::string label = base::trim(tag_text(tags, "Label" + std::to_string(i)));
            if (label.empty())
                continue;
            fields.set(label, base::trim(tag_text(tags, "Value" + std::to_string(i))));
        }
        ojson meta = ojson::object();
        meta["Emissivity"] = tag_num(tags, "Emissivity", 0.95);
        meta["Distance (m)"] = tag_num(tags, "ObjectDistance", 0.0);
        meta["Atmospheric °C"] = tag_num(tags, "AtmosphericTemperature", 20.0);
        meta["Humidity %"] = tag_num(tags, "RelativeHumidity", 50.0);
        meta["Reflected °C"] = tag_num(tags, "ReflectedApparentTemperature", 20.0);
        std::string camera = base::trim(tag_text(tags, "CameraModel"));
        if (camera.empty())
            camera = base::trim(tag_text(tags, "Model"));
        meta["Camera"] = camera.empty() ? std::string("FLIR") : camera;
        meta["Lens"] = tag_text(tags, "LensModel");
        // `out` is changed only from here on, so an exception during the reading above leaves it
        // as it was passed in. The display range needs the tags before they are moved away.
        out.cam_range = decode::camera_display_range(tags);
        out.temp = std::move(temp);
        out.raw = std::move(raw);
        out.tags = std::move(tags);
        out.fields = std::move(fields);
        out.meta = std::move(meta);
        return true;
    } catch (const kvr::UserError&) {
        // The photo's own fault (no raw image, damaged data): it has none.
        return false;
    } catch (const std::exception& e) {
        failure = e.what();
        return false;
    }
}

// A photograph of a make other than the default: the reader's finding for
// the fields and capture parameters, its matrix, and its picture (the file
// itself when it is an image, else the reader's rendering).
LoadedImage load_with_reader(const decode::CameraReader& reader, const fs::path& path)
{
    LoadedImage out;
    out.path = path;
    try {
        // The picture comes first so that it can still be shown when the analysis or the
        // temperatures throw.
        if (reader.picture)
            out.rgb = to_rgb(reader.picture(path));
        if (out.rgb.isNull()) {
            QImageReader image(internal::qt_path(path));
            out.rgb = to_rgb(image.read());
        }
        const decode::Finding f = reader.analyze(path);
        out.fields = f.fields;
        out.meta["Emissivity"] = f.emissivity;
        out.meta["Distance (m)"] = f.distance;
        out.meta["Humidity %"] = f.humidity;
        out.meta["Reflected °C"] = f.reflected;
        out.meta["Camera"] = f.camera.empty() ? reader.make : f.camera;
        if (reader.temperatures)
            out.temp = reader.temperatures(path, std::nullopt);
    } catch (const std::exception&) {
        // What was read before the exception is kept. Without a matrix the reader's own text is
        // reported below, not the exception's.
        out.temp.reset();
    }
    if (!out.temp)
        out.error = reader.no_temperatures;
    else if (out.temp->empty())
        out.temp.reset();
    return out;
}

LoadedImage load_uncached(const fs::path& path)
{
    // The readers are compared by address, not by make, so this relies on both functions returning
    // references to the same registered objects.
    const decode::CameraReader& reader = decode::reader_for(path);
    if (&reader != &decode::default_reader())
        return load_with_reader(reader, path);

    LoadedImage out;
    out.path = path;
    // The picture is decoded while ExifTool answers the FLIR requests: an
    // open then costs little more than ExifTool's own time.
    auto picture = std::async(std::launch::async, [qpath = internal::qt_path(path)] {
        QImageReader reader(qpath);
        QImage img = reader.read();
        std::string why = img.isNull() ? reader.errorString().toStdString() : std::string();
        return std::make_pair(to_rgb(img), why);
    });
    // The FLIR data goes into a copy, so `out` stays free of it for the paths that return only a
    // picture or an error.
    LoadedImage flir = out;
    std::string failure;
    const bool radiometric = load_flir(flir, failure);
    // Waits for the decoding thread and rethrows anything it threw.
    auto [rgb, why] = picture.get();
    // A picture that cannot be decoded ends the load even when temperatures were found, because
    // `out` carries none of them.
    if (rgb.isNull()) {
        out.error = "Could not open image: " + why;
        return out;
    }
    if (radiometric) {
        flir.rgb = std::move(rgb);
        return flir;
    }
    out.rgb = std::move(rgb);
    // "No radiometric data" would send the user looking at the camera when
    // it is the reading that failed.
    out.error = failure.empty() ? reader.no_temperatures
                                : "The temperatures in this photo could not be read (" + failure +
                                      "). Showing the picture only.";
    return out;
}

}  // namespace

// Maps the known spellings of the asset number to "Asset No."; any other name comes back exactly
// as given, untrimmed. "KVR No. :" loses its colon, then the blank before it, and matches as "kvr
// no.".
std::string canon_field(std::string_view name)
{
    QString s = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).trimmed();
    while (s.endsWith(QLatin1Char(':')))
        s.chop(1);
    const std::string key = s.trimmed().toLower().toStdString();
    for (const char* alias : kAssetAliases)
        if (key == alias)
            return "Asset No.";
    return std::string(name);
}

// Several labels can fall on one canonical name. The first value wins unless it is blank and a
// later one is not: "KVR No" blank followed by "Asset No" = "17" gives "17", but "12" followed by
// "17" keeps "12".
decode::Fields canon_fields(const decode::Fields& fields)
{
    decode::Fields out;
    for (const auto& [label, value] : fields) {
        const std::string key = canon_field(label);
        const std::string* kept = out.find(key);
        if (!kept)
            out.set(key, value);
        else if (base::trim(*kept).empty() && !base::trim(value).empty())
            out.set(key, value);
    }
    return out;
}

// The stamp is taken before loading and again before storing. If the file changed in between, the
// two differ and the result is not cached under a stamp it may not belong to. A hit is returned as
// a copy.
LoadedImage load_image(const fs::path& path)
{
    const std::string stamp = file_stamp(path);
    if (!stamp.empty())
        if (auto hit = load_cache().get(stamp))
            return *hit;
    LoadedImage img = load_uncached(path);
    // Only radiometric results are kept: a failure may be passing (ExifTool
    // restarting, a file still being copied).
    if (img.temp && !stamp.empty() && stamp == file_stamp(path))
        load_cache().put(stamp, std::make_shared<const LoadedImage>(img));
    return img;
}

void clear_load_cache() { load_cache().clear(); }

// Converts the raw data again with another emissivity. The value is set in a copy of the tags, so
// the caller's tags keep the camera's own. Nothing is returned without raw data.
std::optional<TempMatrix> recompute_temp(const std::shared_ptr<const decode::RawThermal>& raw,
                                         const decode::TagMap& tags, double emissivity)
{
    if (!raw || raw->data.empty())
        return std::nullopt;
    decode::TagMap copy = tags.is_object() ? tags : decode::TagMap::object();
    copy["Emissivity"] = emissivity;
    return decode::raw2temp(*raw, copy);
}

// Reads Meas1 to Meas20, skipping gaps instead of stopping at them. A measurement without
// parameters, with an unreadable number or of an unhandled type gives no marker.
std::vector<Marker> camera_markers(const decode::TagMap& tags)
{
    std::vector<Marker> out;
    if (!tags.is_object())
        return out;
    for (int i = 1; i <= 20; ++i) {
        const std::string params = tag_text(tags, "Meas" + std::to_string(i) + "Params");
        if (base::trim(params).empty())
            continue;
        std::string type = base::trim(tag_text(tags, "Meas" + std::to_string(i) + "Type"));
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string spaced = params;
        // Commas become blanks so that "100,80" and "100 80" split alike.
        std::replace(spaced.begin(), spaced.end(), ',', ' ');
        std::istringstream in(spaced);
        std::vector<double> nums;
        std::string piece;
        bool ok = true;
        while (in >> piece) {
            char* end = nullptr;
            const double v = std::strtod(piece.c_str(), &end);
            // Rejects text without a number, trailing characters, NaN, infinity and values too
            // large for the cast to int below. One bad piece discards the whole measurement, since
            // the remaining numbers would shift position.
            if (end == piece.c_str() || *end != '\0' || !std::isfinite(v) || std::abs(v) > 1e9) {
                ok = false;
                break;
            }
            nums.push_back(v);
        }
        if (!ok)
            continue;
        // The type decides when there is one; otherwise the count does, two numbers for a spot and
        // four for a box.
        const bool spot = type == "spot" || (type.empty() && nums.size() == 2);
        static const std::array<std::string_view, 6> box_types = {"area",   "rectangle", "rect",
                                                                  "box",    "ellipse",   "circle"};
        const bool box = std::find(box_types.begin(), box_types.end(), type) != box_types.end() ||
                         (type.empty() && nums.size() == 4);
        if (spot) {
            if (nums.size() >= 2)
                // nearbyint rounds halves to even in the default rounding mode.
                out.push_back(Marker::spot(static_cast<int>(std::nearbyint(nums[0])),
                                           static_cast<int>(std::nearbyint(nums[1]))));
        } else if (box && nums.size() >= 4) {
            // The tag gives a corner, a width and a height, while the marker takes two corners:
            // "100,80,40,30" becomes 100, 80 to 140, 110. An ellipse or circle is treated as the
            // same kind of box.
            out.push_back(Marker::box(nums[0], nums[1], nums[0] + nums[2], nums[1] + nums[3]));
        }
    }
    return out;
}

// A point outside the matrix reads the nearest edge cell, and fractions are cut off: x = -3 reads
// column 0 and x = 12.9 column 12. NaN is replaced before the clamp, which would pass it on. An
// empty matrix gives NaN.
double spot_temp(const TempMatrix& temp, double x, double y)
{
    if (temp.empty())
        return std::nan("");
    const int xi = to_index(std::clamp(std::isnan(x) ? 0.0 : x, 0.0, temp.W - 1.0), temp.W - 1);
    const int yi = to_index(std::clamp(std::isnan(y) ? 0.0 : y, 0.0, temp.H - 1.0), temp.H - 1);
    return temp.at(xi, yi);
}

std::optional<BoxMeasure> box_stats(const TempMatrix& temp, double x0, double y0, double x1,
                                    double y1)
{
    if (temp.empty())
        return std::nullopt;
    long long xa = trunc_ll(x0), xb = trunc_ll(x1), ya = trunc_ll(y0), yb = trunc_ll(y1);
    // The corners may come in any order, as when a box is drawn from bottom right to top left.
    if (xa > xb)
        std::swap(xa, xb);
    if (ya > yb)
        std::swap(ya, yb);
    xa = std::max(xa, 0LL);
    ya = std::max(ya, 0LL);
    xb = std::min(xb, static_cast<long long>(temp.W - 1));
    yb = std::min(yb, static_cast<long long>(temp.H - 1));
    // Both edges are inclusive, so the clipped box must span at least two columns and two rows. A
    // box outside the matrix ends here too: with W = 320, columns 400 to 500 clip to 400 and 319.
    if (xb <= xa || yb <= ya)
        return std::nullopt;
    double mx = -INFINITY;
    double mn = INFINITY;
    double sum = 0;
    size_t count = 0;
    int mx_x = 0, mx_y = 0;
    for (long long y = ya; y <= yb; ++y) {
        const double* row = temp.data.data() + static_cast<size_t>(y) * temp.W;
        for (long long x = xa; x <= xb; ++x) {
            const double v = row[x];
            // One NaN or infinite cell would spoil the sum, so such cells are left out of the
            // average as well as the extremes.
            if (!std::isfinite(v))
                continue;
            // The strict comparison keeps the first of several equally hot cells, in row order
            // from the top.
            if (v > mx) {
                mx = v;
                mx_x = static_cast<int>(x);
                mx_y = static_cast<int>(y);
            }
            mn = std::min(mn, v);
            sum += v;
            ++count;
        }
    }
    // A box of nothing but non-finite cells has no result, and the division below would be by
    // zero.
    if (count == 0)
        return std::nullopt;
    return BoxMeasure{mx, mn, sum / static_cast<double>(count), {mx_x, mx_y}};
}

// Spread between the hottest and coldest measured values; averages do not count. A single box is
// enough, as it brings two values. A spot at 45 with a box of 80 and 30 gives 50. Markers not yet
// measured add nothing.
std::optional<double> delta_t(const std::vector<Marker>& markers)
{
    std::vector<double> values;
    for (const Marker& m : markers) {
        if (m.is_spot() && m.t)
            values.push_back(*m.t);
        if (m.is_box()) {
            if (m.max)
                values.push_back(*m.max);
            if (m.min)
                values.push_back(*m.min);
        }
    }
    if (values.size() < 2)
        return std::nullopt;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return *hi - *lo;
}

// Writes the temperatures into the marker, or returns false and leaves it unchanged. A spot off
// the matrix still succeeds, since spot_temp moves it to the edge, while a box off the matrix
// fails.
bool measure(Marker& marker, const TempMatrix& temp)
{
    if (marker.is_spot()) {
        if (temp.empty())
            return false;
        marker.t = spot_temp(temp, marker.x, marker.y);
        return true;
    }
    if (marker.is_box()) {
        const auto s = box_stats(temp, marker.rect[0], marker.rect[1], marker.rect[2], marker.rect[3]);
        if (!s)
            return false;
        marker.max = s->max;
        marker.min = s->min;
        marker.avg = s->avg;
        marker.max_xy = s->max_xy;
        return true;
    }
    return false;
}

std::vector<Marker> measured_markers(const std::vector<Marker>& stored,
                                     const std::optional<TempMatrix>& temp)
{
    std::vector<Marker> out;
    if (!temp || temp->empty())
        return out;
    // Each marker is taken by value, so the stored list keeps its old readings. Those that cannot
    // be measured are left out.
    for (Marker m : stored)
        if (measure(m, *temp))
            out.push_back(std::move(m));
    // Runs after the filtering, so that it sees only the markers that were kept.
    renumber(out);
    return out;
}

}  // namespace kvr::analyzer
