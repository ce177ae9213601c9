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

#include <nlohmann/json.hpp>

// A writer of HikMicro radiometric JPEGs with known ground truth, in both
// layouts the cameras use: an SDMP application segment carrying a zip of
// JSON documents ("Radiometric.json", "TagNote.json",
// "NonBuiltInTagNote.json"), and the G-series tail after the JPEGs: an
// "HDRI" block of raw 16-bit counts, a "HIPT" parameter chunk and the
// annotation template as JSON text. Temperatures map to counts through the
// inverse of the fixed G-series calibration (T = 0.02183 × raw − 89.519).
// Every function keeps no state and may be called from any thread.
namespace kvr::synth {

// The raw count the reader's default calibration turns into `t_c` °C,
// rounded and clamped to 0..65535.
uint16_t hikmicro_counts(double t_c);
// The temperature the reader computes from `counts` (the forward model).
double hikmicro_temperature(uint16_t counts);

// One measurement rule as "Radiometric.json" stores it.
struct HikmicroRule {
    std::string name;  // "Image" carries the image-wide parameters
    std::string type;  // region type, e.g. "Point", "Rect"
    std::vector<int> coord;
};

// One field of an annotation template: the label, its values (the options
// of a choice field, or the typed text of a free-text field) and the
// indexes the operator ticked.
struct HikmicroTemplateField {
    std::string key;
    std::vector<std::string> values;
    std::vector<int> checked;
};

struct HikmicroPhotoDesc {
    int width = 160;  // sensor size: the raw matrix and the CSV export
    int height = 120;
    // The scene in °C, row-major; or `field(x, y)` per pixel when empty.
    std::vector<double> temperature;
    std::function<double(int x, int y)> field;
    // Raw counts stored as they are (overrides the temperatures).
    std::vector<uint16_t> counts;

    // EXIF (no EXIF block when `make` is empty).
    std::string make = "HIKMICRO";
    std::string model = "HIKMICRO G60";
    std::string serial = "L12345678";
    std::string lens;  // LensModel; none when empty
    std::optional<QDateTime> date;

    // The SDMP segment with its zip ("Radiometric.json" and the tag notes).
    bool sdmp = true;
    double emissivity = 0.95;
    double distance = 1.0;
    double reflected = 20.0;
    double atmospheric = 20.0;
    int humidity = 50;
    double extoptemp = 20.0;
    double extoptrans = 1.0;
    int palette = 1;  // PseudoColorType
    std::vector<HikmicroRule> rules{{"Image", "Rect", {0, 0, 159, 119}}};
    // TagNote.json: BuildIn_TagNote / Result items, Name -> Value.
    std::vector<std::pair<std::string, std::string>> tag_notes;
    // NonBuiltInTagNote.json (not written when empty).
    std::vector<HikmicroTemplateField> zip_template;

    // The appended HDRI block with the raw counts and the HIPT chunk.
    bool hdri = true;
    bool hipt = true;
    float hipt_emissivity = 0.95f;
    float hipt_reflected = 20.0f;
    float hipt_humidity = 50.0f;
    // The annotation template written as JSON text after the block (not
    // written when empty).
    std::vector<HikmicroTemplateField> hdri_template;

    // The display picture: by default the scene rendered in iron at
    // `display_scale` times the sensor size. White text lines drawn over it
    // (as the camera burns in its readings), top left, one per line; text
    // needs a QGuiApplication (the offscreen platform will do).
    QImage display;
    int display_scale = 2;
    std::vector<std::string> overlay;
    // The daylight picture, stored as a second JPEG after the display one.
    QImage daylight;
    int jpeg_quality = 90;
};

// The counts the writer stores (row-major, width × height).
std::vector<uint16_t> hikmicro_raw_counts(const HikmicroPhotoDesc& desc);

// The whole photograph. Throws std::invalid_argument when the size is not
// 1..4096, the scene has the wrong length or no source, or the SDMP
// segment would exceed one JPEG segment; std::runtime_error when an image
// cannot be encoded.
std::string hikmicro_jpeg_bytes(const HikmicroPhotoDesc& desc);
void write_hikmicro_jpeg(const HikmicroPhotoDesc& desc, const std::filesystem::path& path);

// The JSON documents the SDMP zip holds (for tests that build their own).
nlohmann::json hikmicro_radiometric_json(const HikmicroPhotoDesc& desc);
nlohmann::ordered_json hikmicro_template_json(const std::vector<HikmicroTemplateField>& fields);
// A zip of the named members (deflated), as the cameras pack them.
std::string hikmicro_zip(const std::vector<std::pair<std::string, std::string>>& members);

// Forms of the per-pixel temperature export.
enum class HikmicroCsv {
    Camera,       // "0,t,t,...": each row led by its index, "," between
    Spreadsheet,  // header lines, then "t","t",... without an index
    Semicolon,    // header lines, then t;t;... with decimal commas
};

// The export of a W × H scene (°C, row-major) in `form`, 2 decimals.
std::string hikmicro_csv(int width, int height, const std::vector<double>& temps, HikmicroCsv form);

}  // namespace kvr::synth
