#include "decode/radiometric.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

#include "decode/exiftool.h"
#include "decode/lru_cache.h"
#include "decode/radiometric_internal.h"
#include "decode/raw_image.h"
#include "decode/units.h"
#include "decode/user_error.h"

namespace kvr::decode {
namespace {

using cache_internal::LruCache;

LruCache<TagMap>& tag_cache()
{
    static LruCache<TagMap> cache(64);
    return cache;
}

LruCache<std::shared_ptr<const RawThermal>>& raw_cache()
{
    static LruCache<std::shared_ptr<const RawThermal>> cache(48);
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
    const std::string t = trim(text);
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
                kind = trim(tag_text(tags, key));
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

std::optional<double> read_spot(const TagMap& tags, int tool, const TempMatrix& m)
{
    auto p = tool_params(tags, "Meas" + std::to_string(tool) + "Params");
    if (!p || p->size() < 2)
        return std::nullopt;
    const long long x = (*p)[0], y = (*p)[1];
    if (x < 0 || y < 0 || x >= m.W || y >= m.H)
        return std::nullopt;
    const double t = m.at(static_cast<int>(x), static_cast<int>(y));
    if (!std::isfinite(t))
        return std::nullopt;
    return t;
}

// The tool's rectangle, both ends included and clamped to the image.
std::optional<BoxStats> read_box(const TagMap& tags, int tool, const TempMatrix& m)
{
    auto p = tool_params(tags, "Meas" + std::to_string(tool) + "Params");
    if (!p || p->size() < 4)
        return std::nullopt;
    const long long x = (*p)[0], y = (*p)[1], w = (*p)[2], h = (*p)[3];
    const long long x1 = std::max(0LL, x), y1 = std::max(0LL, y);
    const long long x2 = std::min<long long>(m.W - 1, x + w), y2 = std::min<long long>(m.H - 1, y + h);
    if (x2 < x1 || y2 < y1)
        return std::nullopt;
    double mx = -INFINITY, mn = INFINITY, sum = 0;
    size_t count = 0;
    for (long long yy = y1; yy <= y2; ++yy) {
        for (long long xx = x1; xx <= x2; ++xx) {
            const double t = m.at(static_cast<int>(xx), static_cast<int>(yy));
            if (!std::isfinite(t))
                continue;
            mx = std::max(mx, t);
            mn = std::min(mn, t);
            sum += t;
            ++count;
        }
    }
    if (count == 0)
        return std::nullopt;
    return BoxStats{mx, mn, sum / static_cast<double>(count)};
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
    auto parsed = nlohmann::json::parse(out, nullptr, false);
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
    const Model model(tags);
    TempMatrix m;
    m.W = raw.W;
    m.H = raw.H;
    m.data.resize(raw.data.size());
    if (raw.data.empty())
        return m;
    // The temperature depends on the count alone, so each distinct count in
    // the frame's range is converted once.
    const auto [lo_it, hi_it] = std::minmax_element(raw.data.begin(), raw.data.end());
    const uint16_t lo = *lo_it;
    const size_t span = static_cast<size_t>(*hi_it) - lo + 1;
    if (span <= raw.data.size()) {
        std::vector<double> table(span);
        for (size_t i = 0; i < span; ++i)
            table[i] = model.temp(static_cast<double>(lo + i));
        for (size_t i = 0; i < raw.data.size(); ++i)
            m.data[i] = table[raw.data[i] - lo];
    } else {
        for (size_t i = 0; i < raw.data.size(); ++i)
            m.data[i] = model.temp(raw.data[i]);
    }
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
    return radiometric_internal::finding_from(tags, raw2temp(*raw, tags));
}

Finding radiometric_internal::finding_from(const TagMap& tags, const TempMatrix& m)
{
    Finding f;
    for (int i = 0; i < 8; ++i) {
        const std::string label = trim(tag_text(tags, "Label" + std::to_string(i)));
        if (!label.empty())
            f.fields.set(label, trim(tag_text(tags, "Value" + std::to_string(i))));
    }
    f.kvr = kvr_from_fields(f.fields);

    const ToolChoice tools = choose_tools(tags);
    if (tools.spot)
        f.sp1 = read_spot(tags, *tools.spot, m);
    if (tools.box)
        f.bx = read_box(tags, *tools.box, m);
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

}  // namespace kvr::decode
