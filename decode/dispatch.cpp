#include "decode/dispatch.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <QByteArray>
#include <QImageWriter>
#include <QSaveFile>
#include <QString>

#include "base/text.h"
#include "base/units.h"
#include "decode/radiometric.h"

// Optional camera readers join here. Each lives in decode/<make>.{h,cpp},
// namespace kvr::decode::<make>, with is_<make>(path), decode_matrix(path),
// analyze(path) and extract_visible(path, out); decode/CMakeLists.txt
// defines KVR_HAVE_<MAKE> when its source is built. A reader that is not
// built counts as a failed make test.
#ifdef KVR_HAVE_HIKMICRO
#include "decode/hikmicro.h"
#endif
#ifdef KVR_HAVE_FLUKE
#include "decode/fluke.h"
#endif
#ifdef KVR_HAVE_TESTO
#include "decode/testo.h"
#endif
#ifdef KVR_HAVE_INFIRAY
#include "decode/infiray.h"
#endif

namespace kvr::decode {
namespace {

[[maybe_unused]] bool fluke_file([[maybe_unused]] const std::filesystem::path& path)
{
#ifdef KVR_HAVE_FLUKE
    return fluke::is_fluke(path);
#else
    return false;
#endif
}

[[maybe_unused]] bool testo_file([[maybe_unused]] const std::filesystem::path& path)
{
#ifdef KVR_HAVE_TESTO
    return testo::is_testo(path);
#else
    return false;
#endif
}

[[maybe_unused]] bool infiray_file([[maybe_unused]] const std::filesystem::path& path)
{
#ifdef KVR_HAVE_INFIRAY
    return infiray::is_infiray(path);
#else
    return false;
#endif
}

// The make sniff costs an ExifTool request, so it only runs when the
// HikMicro reader is there to use its answer.
[[maybe_unused]] bool hikmicro_file([[maybe_unused]] const std::filesystem::path& path)
{
#ifdef KVR_HAVE_HIKMICRO
    return _camera_make(path).find("HIKMICRO") != std::string::npos || hikmicro::is_hikmicro(path);
#else
    return false;
#endif
}

std::optional<TempMatrix> flir_field(const std::filesystem::path& path, std::optional<double> emissivity)
{
    try {
        const auto raw = raw_thermal(path);
        if (!raw || raw->data.empty())
            return std::nullopt;
        TagMap tags = _tags(path);
        if (emissivity && *emissivity != 0.0)
            tags["Emissivity"] = *emissivity;
        return raw2temp(*raw, tags);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string _camera_make(const std::filesystem::path& path)
{
    try {
        std::string make = base::trim(exiftool_run({"-s3", "-Make", exiftool_path_arg(path)}));
        std::transform(make.begin(), make.end(), make.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return make;
    } catch (const std::exception&) {
        return "";
    }
}

Finding analyze_any(const std::filesystem::path& path)
{
#ifdef KVR_HAVE_FLUKE
    if (fluke_file(path))
        return fluke::analyze(path);
#endif
#ifdef KVR_HAVE_TESTO
    if (testo_file(path))
        return testo::analyze(path);
#endif
#ifdef KVR_HAVE_INFIRAY
    if (infiray_file(path))
        return infiray::analyze(path);
#endif
#ifdef KVR_HAVE_HIKMICRO
    if (hikmicro_file(path))
        return hikmicro::analyze(path);
#endif
    return analyze(path);
}

std::optional<TempMatrix> _temp_field(const std::filesystem::path& path, std::optional<double> emissivity)
{
    if (auto m = flir_field(path, emissivity))
        return m;
#ifdef KVR_HAVE_HIKMICRO
    if (auto m = hikmicro::decode_matrix(path))
        return m;
#endif
#ifdef KVR_HAVE_FLUKE
    if (auto m = fluke::decode_matrix(path))
        return m;
#endif
#ifdef KVR_HAVE_TESTO
    if (auto m = testo::decode_matrix(path))
        return m;
#endif
#ifdef KVR_HAVE_INFIRAY
    if (auto m = infiray::decode_matrix(path))
        return m;
#endif
    return std::nullopt;
}

std::optional<std::filesystem::path> embedded_visual(const std::filesystem::path& path,
                                                     const std::filesystem::path& out)
{
#ifdef KVR_HAVE_TESTO
    if (testo_file(path))
        return testo::extract_visible(path, out);
#endif
#ifdef KVR_HAVE_INFIRAY
    if (infiray_file(path))
        return infiray::extract_visible(path, out);
#endif
    std::string bytes;
    try {
        bytes = exiftool_run_binary({"-b", "-EmbeddedImage", exiftool_path_arg(path)});
    } catch (const std::exception&) {
        bytes.clear();
    }
    if (!bytes.empty()) {
        // A damaged daylight picture only costs the photo its daylight view.
        QImage image = QImage::fromData(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
        if (image.isNull())
            return std::nullopt;
        image = image.convertToFormat(QImage::Format_RGB888);
        QSaveFile file(QString::fromStdString(out.string()));
        if (!file.open(QIODevice::WriteOnly))
            return std::nullopt;
        QImageWriter writer(&file, "jpeg");
        writer.setQuality(88);
        if (!writer.write(image) || !file.commit())
            return std::nullopt;
        return out;
    }
#ifdef KVR_HAVE_HIKMICRO
    return hikmicro::extract_visible(path, out);
#else
    return std::nullopt;
#endif
}

std::optional<MatrixMeasurements> matrix_measurements(const TempMatrix& m)
{
    if (m.empty())
        return std::nullopt;
    double mx = -INFINITY, mn = INFINITY, sum = 0;
    size_t count = 0, hot = 0;
    const size_t n = std::min(m.data.size(), static_cast<size_t>(m.W) * static_cast<size_t>(m.H));
    for (size_t i = 0; i < n; ++i) {
        const double t = m.data[i];
        if (!std::isfinite(t))
            continue;
        if (t > mx) {
            mx = t;
            hot = i;
        }
        mn = std::min(mn, t);
        sum += t;
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    MatrixMeasurements r;
    r.t_max = units::round_to(mx, 1);
    r.t_min = units::round_to(mn, 1);
    r.t_mean = units::round_to(sum / static_cast<double>(count), 1);
    r.deltaT = units::round_to(mx - mn, 1);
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
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty())
        return std::nullopt;
    const double rank = std::clamp(pct, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(std::floor(rank));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below), values.end());
    const double lo = values[below];
    if (below + 1 >= values.size())
        return lo;
    const double hi = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1, values.end());
    return lo + (hi - lo) * (rank - static_cast<double>(below));
}

QImage render_thermal(const TempMatrix& m, const std::string& palette, double lo_pct, double hi_pct)
{
    if (m.empty() || m.data.size() < static_cast<size_t>(m.W) * static_cast<size_t>(m.H))
        return {};
    const auto lo_p = percentile(m.data, lo_pct);
    const auto hi_p = percentile(m.data, hi_pct);
    if (!lo_p || !hi_p)
        return {};
    const double lo = *lo_p;
    double hi = *hi_p;
    if (hi <= lo)
        hi = lo + 1.0;
    const auto& lut = _iron_lut();
    QImage image(m.W, m.H, QImage::Format_RGB888);
    for (int y = 0; y < m.H; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < m.W; ++x) {
            const double t = m.at(x, y);
            int index = 0;
            if (std::isfinite(t)) {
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
