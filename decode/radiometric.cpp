#include "decode/radiometric.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/lru_cache.h"
#include "base/text.h"
#include "base/units.h"
#include "base/user_error.h"
#include "decode/exiftool.h"
#include "decode/flir_native.h"
#include "decode/radiometric_internal.h"
#include "decode/raw_image.h"

namespace kvr::decode {
namespace {

using base::LruCache;

// Sized so that a report build, which reads every photograph for its
// findings and again for its sheets, never reads one twice: a tag map is a
// few kilobytes.
LruCache<TagMap>& tag_cache()
{
    static LruCache<TagMap> cache(1024);
    return cache;
}

// Raw images bounded by their total size rather than their number: a
// hundred 640 x 480 photographs take 60 MB, a thousand 160 x 120 ones 38 MB.
struct RawBytes {
    size_t operator()(const std::shared_ptr<const RawThermal>& r) const
    {
        return r->data.size() * sizeof(uint16_t) + 256;
    }
};
using RawCache = LruCache<std::shared_ptr<const RawThermal>, RawBytes>;

RawCache& raw_cache()
{
    static RawCache cache(size_t{256} << 20);
    return cache;
}

std::string display_name(const std::filesystem::path& path)
{
    return "\"" + path.filename().string() + "\"";
}

void require_file(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw UserError("Cannot read " + display_name(path) + ": the file does not exist (" + path.string() +
                        "). Check the photo folder.");
}

// Python-style float(): the whole text (blanks around allowed) must be a number.
std::optional<double> parse_real(std::string_view text)
{
    const std::string t = base::trim(text);
    if (t.empty())
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size())
        return std::nullopt;
    return v;
}

std::optional<double> json_real(const nlohmann::json& v)
{
    if (v.is_number())
        return v.get<double>();
    if (v.is_string())
        return parse_real(v.get_ref<const std::string&>());
    return std::nullopt;
}

const nlohmann::json& tag(const TagMap& tags, const std::string& name)
{
    static const nlohmann::json null_value;
    if (!tags.is_object())
        return null_value;
    auto it = tags.find(name);
    return it == tags.end() ? null_value : *it;
}

// A tag value as text, numbers as Python prints them; "" when absent.
std::string tag_text(const TagMap& tags, const std::string& name)
{
    const auto& v = tag(tags, name);
    if (v.is_null())
        return "";
    if (v.is_string())
        return v.get<std::string>();
    return v.dump();
}

// The Planck and atmosphere model with everything that does not depend on
// the raw count worked out once.
struct Model {
    double E, IRT, R1, R2, B, F, O;
    double tau, ew, r_refl, r_atm, r_wind;

    explicit Model(const TagMap& tags)
    {
        auto num = [&](const char* name, double def) { return _num(tag(tags, name), def); };
        E = num("Emissivity", 0.98);
        const double OD = num("ObjectDistance", 1.0);
        const double RT = num("ReflectedApparentTemperature", 20.0);
        const double AT = num("AtmosphericTemperature", 20.0);
        const double IRWT = num("IRWindowTemperature", 20.0);
        IRT = num("IRWindowTransmission", 1.0);
        double RH = num("RelativeHumidity", 50.0);
        R1 = num("PlanckR1", 21929.0);
        R2 = num("PlanckR2", 0.012);
        B = num("PlanckB", 1500.0);
        F = num("PlanckF", 1.0);
        O = num("PlanckO", -5000.0);
        const double A1 = num("AtmosphericTransAlpha1", 0.006569);
        const double A2 = num("AtmosphericTransAlpha2", 0.01262);
        const double B1 = num("AtmosphericTransBeta1", -0.002276);
        const double B2 = num("AtmosphericTransBeta2", -0.00667);
        const double X = num("AtmosphericTransX", 1.9);

        // Cameras print humidity as a percentage; a value at or below 1 is
        // already a fraction.
        if (RH > 1)
            RH = RH / 100;
        const double h2o =
            RH * std::exp(1.5587 + 0.06939 * AT - 0.00027816 * AT * AT + 0.00000068455 * AT * AT * AT);
        const double d = std::sqrt(OD / 2);
        const double s = std::sqrt(h2o);
        tau = X * std::exp(-d * (A1 + B1 * s)) + (1 - X) * std::exp(-d * (A2 + B2 * s));
        ew = 1 - IRT;
        r_refl = radiance(RT);
        r_atm = radiance(AT);
        r_wind = radiance(IRWT);
    }

    double radiance(double t) const { return R1 / (R2 * (std::exp(B / (t + 273.15)) - F)) - O; }

    // Counts outside the calibration give NaN or infinity; callers skip those.
    double temp(double raw) const
    {
        const double raw_obj = raw / E / tau / IRT - (1 - tau) / E / tau * r_atm - (1 - E) / E * r_refl -
                               ew / E / tau / IRT * r_wind;
        return B / std::log(R1 / (R2 * (raw_obj + O)) + F) - 273.15;
    }
};

// Integer parts of the white-space-separated numbers of a MeasNParams tag;
// nothing when any piece is not a finite number.
std::optional<std::vector<long long>> tool_params(const TagMap& tags, const std::string& name)
{
    const auto& v = tag(tags, name);
    if (v.is_null())
        return std::nullopt;
    std::istringstream in(v.is_string() ? v.get<std::string>() : v.dump());
    std::vector<long long> out;
    std::string piece;
    while (in >> piece) {
        auto r = parse_real(piece);
        if (!r || !std::isfinite(*r) || std::fabs(*r) > 1e15)
            return std::nullopt;
        out.push_back(static_cast<long long>(std::trunc(*r)));
    }
    return out;
}

struct ToolChoice {
    std::optional<int> spot;
    std::optional<int> box;
};

// The camera numbers its measurement tools and names their kind
// (Spot, Area, Alarm, Line...). The first Spot is the spot and the first Area
// the box; a tool the camera gives no kind keeps its place's meaning (tool 1
// a spot, tool 2 a box). Reading tools by place alone turns an Alarm into a
// box at the image corner and an Area into a spot.
ToolChoice choose_tools(const TagMap& tags)
{
    std::map<int, std::string> kinds;  // tool number -> kind ("" when none)
    if (tags.is_object()) {
        for (auto it = tags.begin(); it != tags.end(); ++it) {
            const std::string& key = it.key();
            if (key.size() < 6 || key.compare(0, 4, "Meas") != 0)
                continue;
            size_t end = 4;
            while (end < key.size() && end < 8 && std::isdigit(static_cast<unsigned char>(key[end])))
                ++end;
            if (end == 4)
                continue;
            const std::string rest = key.substr(end);
            if (rest != "Type" && rest != "Params")
                continue;
            const int n = std::stoi(key.substr(4, end - 4));
            std::string& kind = kinds[n];
            if (rest == "Type")
                kind = base::trim(tag_text(tags, key));
        }
    }
    ToolChoice choice;
    for (const auto& [n, kind] : kinds) {
        if (!choice.spot && (kind == "Spot" || (kind.empty() && n == 1)))
            choice.spot = n;
        if (!choice.box && (kind == "Area" || (kind.empty() && n == 2)))
            choice.box = n;
    }
    return choice;
}

struct Rect {
    int x1, y1, x2, y2;  // both ends included
};

std::optional<std::pair<int, int>> spot_position(const TagMap& tags, int tool, int W, int H)
{
    auto p = tool_params(tags, "Meas" + std::to_string(tool) + "Params");
    if (!p || p->size() < 2)
        return std::nullopt;
    const long long x = (*p)[0], y = (*p)[1];
    if (x < 0 || y < 0 || x >= W || y >= H)
        return std::nullopt;
    return std::make_pair(static_cast<int>(x), static_cast<int>(y));
}

// The tool's rectangle clamped to the image; a tool of width w covers w + 1
// columns.
std::optional<Rect> box_rect(const TagMap& tags, int tool, int W, int H)
{
    auto p = tool_params(tags, "Meas" + std::to_string(tool) + "Params");
    if (!p || p->size() < 4)
        return std::nullopt;
    const long long x = (*p)[0], y = (*p)[1], w = (*p)[2], h = (*p)[3];
    const long long x1 = std::max(0LL, x), y1 = std::max(0LL, y);
    const long long x2 = std::min<long long>(W - 1, x + w), y2 = std::min<long long>(H - 1, y + h);
    if (x2 < x1 || y2 < y1)
        return std::nullopt;
    return Rect{static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2), static_cast<int>(y2)};
}

std::optional<BoxStats> stats_of(const std::vector<double>& temps)
{
    double mx = -INFINITY, mn = INFINITY, sum = 0;
    size_t count = 0;
    for (double t : temps) {
        if (!std::isfinite(t))
            continue;
        mx = std::max(mx, t);
        mn = std::min(mn, t);
        sum += t;
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    return BoxStats{mx, mn, sum / static_cast<double>(count)};
}

// The temperature depends on the count alone, so when there are more pixels
// than distinct counts in their range each count is converted once.
std::vector<double> counts_to_temps(const uint16_t* counts, size_t n, const Model& model)
{
    std::vector<double> out(n);
    if (n == 0)
        return out;
    const auto [lo_it, hi_it] = std::minmax_element(counts, counts + n);
    const uint16_t lo = *lo_it;
    const size_t span = static_cast<size_t>(*hi_it) - lo + 1;
    if (span <= n) {
        std::vector<double> table(span);
        for (size_t i = 0; i < span; ++i)
            table[i] = model.temp(static_cast<double>(lo + i));
        for (size_t i = 0; i < n; ++i)
            out[i] = table[counts[i] - lo];
    } else {
        for (size_t i = 0; i < n; ++i)
            out[i] = model.temp(counts[i]);
    }
    return out;
}

// The finding record from the tags and a source of temperatures: `at(x, y)`
// for one pixel, `in(rect)` for the pixels of a rectangle.
template <class At, class In>
Finding finding_with(const TagMap& tags, int W, int H, At at, In in)
{
    Finding f;
    for (int i = 0; i < 8; ++i) {
        const std::string label = base::trim(tag_text(tags, "Label" + std::to_string(i)));
        if (!label.empty())
            f.fields.set(label, base::trim(tag_text(tags, "Value" + std::to_string(i))));
    }
    f.kvr = kvr_from_fields(f.fields);

    const ToolChoice tools = choose_tools(tags);
    if (tools.spot) {
        if (auto xy = spot_position(tags, *tools.spot, W, H)) {
            const double t = at(xy->first, xy->second);
            if (std::isfinite(t)) {
                f.sp1 = t;
                f.sp1_xy = *xy;
            }
        }
    }
    if (tools.box) {
        if (auto r = box_rect(tags, *tools.box, W, H)) {
            f.bx = stats_of(in(*r));
            if (f.bx)
                f.bx_rect = std::array<int, 4>{r->x1, r->y1, r->x2, r->y2};
        }
    }
    if (f.sp1 && f.bx)
        f.deltaT = units::round_to(f.bx->max - *f.sp1, 1);

    f.emissivity = _num(tag(tags, "Emissivity"), 0.98);
    f.distance = _num(tag(tags, "ObjectDistance"), 0.0);
    f.atmospheric = _num(tag(tags, "AtmosphericTemperature"), 20.0);
    f.humidity = _num(tag(tags, "RelativeHumidity"), 50.0);
    f.reflected = _num(tag(tags, "ReflectedApparentTemperature"), 20.0);
    f.extoptemp = _num(tag(tags, "IRWindowTemperature"), 19.0);
    f.extoptrans = _num(tag(tags, "IRWindowTransmission"), 1.0);
    f.lens = tag_text(tags, "LensModel");
    if (f.lens.empty())
        f.lens = "FOL10";
    f.camera = tag_text(tags, "CameraModel");
    if (f.camera.empty())
        f.camera = tag_text(tags, "Model");
    if (f.camera.empty())
        f.camera = "FLIR";
    f.date = capture_date(tag_text(tags, "DateTimeOriginal"));
    return f;
}

std::string no_radiometric_data(const std::filesystem::path& path)
{
    return display_name(path) +
           " holds no radiometric data (no FLIR raw thermal image), so no temperatures can be read "
           "from it. Use the camera's original radiometric JPEG.";
}

}  // namespace

namespace radiometric_internal {

std::string file_stamp(const std::filesystem::path& path)
{
    std::error_code ec;
    std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec)
        abs = path.string();
    struct stat st {};
    long long ns = 0, size = 0;
    if (::stat(abs.c_str(), &st) == 0) {
        ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        size = static_cast<long long>(st.st_size);
    }
    return abs + '\0' + std::to_string(ns) + '\0' + std::to_string(size);
}

void clear_caches()
{
    tag_cache().clear();
    raw_cache().clear();
    flir_native::forget_files();
}

}  // namespace radiometric_internal

double _num(const nlohmann::json& value, double def)
{
    if (value.is_null())
        return def;
    std::string text;
    if (value.is_string())
        text = value.get<std::string>();
    else if (value.is_number())
        return value.get<double>();
    else
        text = value.dump();
    std::istringstream in(text);
    std::string first;
    if (!(in >> first))
        return def;
    return parse_real(first).value_or(def);
}

TagMap _tags(const std::filesystem::path& path)
{
    const std::string stamp = radiometric_internal::file_stamp(path);
    if (auto hit = tag_cache().get(stamp))
        return std::move(*hit);
    require_file(path);
    const std::string out =
        exiftool_run({"-j", "-FLIR:all", "-XPComment", "-Make", "-Model", exiftool_path_arg(path)});
    auto parsed = base::parse_json_or_discarded<nlohmann::json>(out);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.empty() || !parsed[0].is_object())
        throw std::runtime_error("ExifTool could not read the tags of " + display_name(path) + ".");
    TagMap tags = std::move(parsed[0]);
    tag_cache().put(stamp, tags);
    return tags;
}

std::shared_ptr<const RawThermal> raw_thermal(const std::filesystem::path& path)
{
    using raw_image_internal::RawDecode;
    const std::string stamp = radiometric_internal::file_stamp(path);
    if (auto hit = raw_cache().get(stamp))
        return *hit;
    require_file(path);
    const std::string bytes = exiftool_run_binary({"-b", "-RawThermalImage", exiftool_path_arg(path)});
    RawDecode decoded = raw_image_internal::decode_raw_image(bytes);
    switch (decoded.problem) {
    case RawDecode::Problem::none:
        break;
    case RawDecode::Problem::empty:
    case RawDecode::Problem::not_grey:
        // A colour or 8x8 stub in place of the raw image is no sensor data.
        throw UserError(no_radiometric_data(path));
    case RawDecode::Problem::damaged:
        throw UserError("The radiometric data of " + display_name(path) + " is damaged (" + decoded.detail +
                        "), so no temperatures can be read from it. Use an undamaged copy of the photo.");
    }
    auto raw = std::make_shared<const RawThermal>(std::move(decoded.raw));
    raw_cache().put(stamp, raw);
    return raw;
}

double raw2temp(double raw, const TagMap& tags)
{
    return Model(tags).temp(raw);
}

TempMatrix raw2temp(const RawThermal& raw, const TagMap& tags)
{
    TempMatrix m;
    m.W = raw.W;
    m.H = raw.H;
    m.data = counts_to_temps(raw.data.data(), raw.data.size(), Model(tags));
    return m;
}

std::optional<std::pair<double, double>> camera_display_range(const TagMap& tags)
{
    const auto med = json_real(tag(tags, "RawValueMedian"));
    const auto rng = json_real(tag(tags, "RawValueRange"));
    if (!med || !rng || !(*rng > 0))
        return std::nullopt;
    const Model model(tags);
    const double a = model.temp(*med - *rng / 2);
    const double b = model.temp(*med + *rng / 2);
    if (!std::isfinite(a) || !std::isfinite(b))
        return std::nullopt;
    const double lo = std::min(a, b), hi = std::max(a, b);
    if (!(hi - lo >= 0.5))
        return std::nullopt;
    return std::make_pair(lo, hi);
}

Finding analyze(const std::filesystem::path& path)
{
    const TagMap tags = _tags(path);
    const auto raw = raw_thermal(path);
    // Only the tools' pixels are converted: a cached photo is read again
    // and again (analyzer, overlay, report page), and the whole frame is
    // not needed here.
    const Model model(tags);
    const RawThermal& r = *raw;
    auto at = [&](int x, int y) { return model.temp(r.at(x, y)); };
    auto in = [&](const Rect& box) {
        std::vector<uint16_t> counts;
        counts.reserve(static_cast<size_t>(box.x2 - box.x1 + 1) * (box.y2 - box.y1 + 1));
        for (int y = box.y1; y <= box.y2; ++y)
            for (int x = box.x1; x <= box.x2; ++x)
                counts.push_back(r.at(x, y));
        return counts_to_temps(counts.data(), counts.size(), model);
    };
    return finding_with(tags, r.W, r.H, at, in);
}

Finding radiometric_internal::finding_from(const TagMap& tags, const TempMatrix& m)
{
    auto at = [&](int x, int y) { return m.at(x, y); };
    auto in = [&](const Rect& box) {
        std::vector<double> temps;
        for (int y = box.y1; y <= box.y2; ++y)
            for (int x = box.x1; x <= box.x2; ++x)
                temps.push_back(m.at(x, y));
        return temps;
    };
    return finding_with(tags, m.W, m.H, at, in);
}

}  // namespace kvr::decode
