#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QImage>

// A writer of FLIR radiometric JPEGs with known ground truth: a temperature
// field goes in, raw sensor counts come out through the exact inverse of the
// reader's Planck and atmosphere model, packed the way FLIR cameras pack them
// (an FFF record split over APP1 "FLIR" segments) so that ExifTool reads the
// result like a camera's photograph. Every function here keeps no state and
// may be called from any thread.
namespace kvr::synth {

// The values that turn raw counts into temperatures: the camera's
// calibration (Planck and atmosphere constants; defaults of a FLIR E40bx)
// and the capture parameters the thermographer set (names as in the finding
// record).
struct FlirConstants {
    double planck_r1 = 14748.045;
    double planck_b = 1393.3;
    double planck_f = 1.0;
    double planck_o = -5790.0;  // stored as an integer
    double planck_r2 = 0.011027409;
    double atm_alpha1 = 0.006569;
    double atm_alpha2 = 0.01262;
    double atm_beta1 = -0.002276;
    double atm_beta2 = -0.00667;
    double atm_x = 1.9;

    double emissivity = 0.95;
    double distance = 1.0;      // metres
    double reflected = 20.0;    // °C
    double atmospheric = 20.0;  // °C
    double extoptemp = 20.0;    // IR window temperature, °C
    double extoptrans = 1.0;    // IR window transmission, 0..1
    double humidity = 50.0;     // percent
};

// The constants as ExifTool will print them back from a written file
// (single-precision storage, then its rounding: emissivity to 2 decimals,
// temperatures to 0.1 °C, humidity to 0.1 %, ...). The writer computes the
// counts from these, so a reader that works from ExifTool's text gets the
// field back exactly.
FlirConstants as_read_back(const FlirConstants& c);

// Raw counts (unrounded, unclamped) that the reader's model turns into `t_c`
// °C: the analytic inverse of the Planck, atmosphere and IR window model.
// NaN when no count can give that temperature.
double counts_from_temperature(double t_c, const FlirConstants& c);

// Measurement tool types, numbered as FLIR stores them.
enum class ToolType : uint16_t {
    Spot = 1,
    Area = 2,
    Ellipse = 3,
    Line = 4,
    Endpoint = 5,
    Alarm = 6,
    Unused = 7,
    Difference = 8,
};

// One measurement tool. `params` are stored as unsigned 16-bit values:
// Spot x y; Area x y w h; Ellipse xc yc x1 y1 x2 y2; Line x1 y1 x2 y2.
// `label` is printable ASCII (FLIR stores tool labels such as "Sp1", "Bx1").
struct MeasurementTool {
    ToolType type = ToolType::Spot;
    std::vector<int> params;
    std::string label;

    static MeasurementTool spot(int x, int y, std::string label = "Sp1");
    static MeasurementTool area(int x, int y, int w, int h, std::string label = "Bx1");
    static MeasurementTool line(int x1, int y1, int x2, int y2, std::string label = "Li1");
};

enum class RawFormat {
    Png,   // 16-bit grey PNG holding the counts little-endian (FLIR's byte order)
    Tiff,  // bare little-endian counts, which ExifTool hands out as a TIFF
    None,  // no raw thermal image at all (a photograph that is not radiometric)
};

// Everything about one photograph. Only width, height and a temperature
// source are required; the rest has believable defaults.
struct FlirPhotoDesc {
    int width = 160;
    int height = 120;
    // The scene in °C, row-major (height rows of width values). When empty,
    // `field(x, y)` is asked for every pixel instead.
    std::vector<double> temperature;
    std::function<double(int x, int y)> field;

    FlirConstants constants;
    std::vector<MeasurementTool> tools;
    // On-camera text annotations in order (slot 0, 1, ...); any UTF-8 text.
    std::vector<std::pair<std::string, std::string>> annotations;
    std::optional<QDateTime> date;  // DateTimeOriginal; absent when not set

    std::string make = "FLIR Systems AB";  // EXIF Make ("" writes no EXIF block)
    std::string camera_model = "FLIR E40bx";
    std::string lens = "FOL18";
    std::string serial = "49001234";
    double field_of_view = 25.0;                     // degrees
    std::pair<double, double> camera_range{-20.0, 120.0};  // °C, calibrated range

    // The camera's display window in °C (RawValueMedian / RawValueRange);
    // by default the scene's minimum to maximum.
    std::optional<std::pair<double, double>> display_range;

    RawFormat raw_format = RawFormat::Png;
    // The daylight photograph (EmbeddedImage), encoded as JPEG at
    // `jpeg_quality`; none when null and `daylight_jpeg` is empty.
    QImage daylight;
    // A daylight photograph already encoded as JPEG, stored byte for byte as
    // a camera stores its own; `daylight` must then be null.
    std::string daylight_jpeg;
    int jpeg_quality = 90;
};

// The counts the writer stores for `desc`: row-major, clamped to 0..65535.
// Throws std::invalid_argument when the description is unusable (see flir_jpeg_bytes).
std::vector<uint16_t> raw_counts(const FlirPhotoDesc& desc);

// The whole photograph as JPEG bytes. Throws std::invalid_argument when the
// size is not 1..65535 on each side, the temperature vector has the wrong
// length, there is no temperature source, a temperature is not finite, a
// tool label is not printable ASCII or a tool parameter not 0..65535, a text
// does not fit its field, the daylight photograph is given twice or its JPEG
// bytes are not a readable JPEG, or the FLIR block would need more than 256
// segments; std::runtime_error when Qt cannot encode an image.
std::string flir_jpeg_bytes(const FlirPhotoDesc& desc);

// Writes the photograph to `path` (through a temporary sibling). Throws
// std::invalid_argument as flir_jpeg_bytes, std::runtime_error when the
// file cannot be written.
void write_flir_jpeg(const FlirPhotoDesc& desc, const std::filesystem::path& path);

}  // namespace kvr::synth
