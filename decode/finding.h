#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::decode {

// Temperatures in °C, H rows by W columns, row-major: at(x, y) is pixel (x, y),
// x to the right, y downwards. Pixels outside a camera's calibration may be
// non-finite; every statistic skips them.
struct TempMatrix {
    int W = 0;
    int H = 0;
    std::vector<double> data;

    bool empty() const { return W <= 0 || H <= 0 || data.empty(); }
    double at(int x, int y) const { return data[static_cast<size_t>(y) * W + x]; }
    double& at(int x, int y) { return data[static_cast<size_t>(y) * W + x]; }
};

// Whole-frame statistics, temperatures rounded to one decimal.
struct MatrixMeasurements {
    double t_max = 0;
    double t_min = 0;
    double t_mean = 0;
    double deltaT = 0;
    std::pair<int, int> hot_xy{0, 0};  // first maximum in row-major order
};

// The value of `bx`. `avg` only where a real box was averaged.
struct BoxStats {
    double max = 0;
    std::optional<double> min;  // absent when the camera or the user gave none
    std::optional<double> avg;
};

// A HikMicro measurement rule as the camera stores it.
struct RuleRecord {
    std::string name;
    std::string type;
    std::vector<int> coord;
};

// On-camera annotation fields, label -> value, in the camera's order. A label
// written again keeps its first position (as a dictionary would).
class Fields {
public:
    using Item = std::pair<std::string, std::string>;

    void set(const std::string& label, const std::string& value);
    // nullptr when the label is absent.
    const std::string* find(std::string_view label) const;
    bool empty() const { return m_items.empty(); }
    size_t size() const { return m_items.size(); }
    const std::vector<Item>& items() const { return m_items; }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }
    bool operator==(const Fields&) const = default;

private:
    std::vector<Item> m_items;
};

// The result of reading one photograph, whatever the camera make.
// Optional members are null or absent where the camera does not supply them.
struct Finding {
    Fields fields;
    std::string kvr;
    std::optional<double> sp1;
    std::optional<BoxStats> bx;
    std::optional<double> deltaT;
    // Where the camera's own tools measured `sp1` (column, row) and `bx`
    // (x0, y0, x1, y1, both ends included), in temperature-matrix pixels;
    // absent when the reading came without a place (or there is none).
    std::optional<std::pair<int, int>> sp1_xy;
    std::optional<std::array<int, 4>> bx_rect;
    double emissivity = 0.98;
    double distance = 0.0;
    double atmospheric = 20.0;
    double humidity = 50.0;
    double reflected = 20.0;
    double extoptemp = 19.0;
    double extoptrans = 1.0;
    std::string lens;
    std::string camera;
    std::string date;
    // Absent for FLIR, set by every other reader.
    std::optional<std::string> make;
    std::optional<std::string> serial;
    std::optional<std::string> palette;
    std::optional<std::vector<RuleRecord>> rules;
    std::optional<bool> needs_export;
};

// The asset-number aliases, first present and non-empty wins (trimmed);
// "" when none matches.
std::string kvr_from_fields(const Fields& fields);

// "YYYY:MM:DD HH:MM:SS[zone]" -> "YYYY-MM-DD HH:MM:SS"; "" stays "".
std::string capture_date(std::string_view exif_time);

// The local modification date of a file, YYYY-MM-DD; "" on failure.
std::string file_date(const std::string& path);

}  // namespace kvr::decode
