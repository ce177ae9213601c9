#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>

#include "decode/finding.h"

// HikMicro radiometric JPEGs. Two layouts, sometimes both in one photo:
// JPEG segments starting "SDMP" that carry a zip of JSON documents (capture
// parameters, rules, annotations), and an "HDRI" block appended after the
// JPEGs with the raw 16-bit sensor counts, a "HIPT" parameter chunk and
// sometimes the annotation template as JSON text.
//
// Every function here may be called from any thread. Readers never throw
// for bad input; `analyze` throws only when the file cannot be read.
namespace kvr::decode::hikmicro {

// T °C = (a2 × raw + a1) × raw + a0.
struct Calibration {
    double a2 = 0.0;
    double a1 = 0.02183;
    double a0 = -89.519;
};

// The fixed G-series calibration used when none is given.
inline constexpr Calibration _G60_CAL{};
// Divisor of the fixed-point "d3" numbers in Radiometric.json.
inline constexpr double S = 8192.0;
// Bytes from "HDRI" to the first raw sample.
inline constexpr size_t _HDRI_HDR_LEN = 44;
// Largest inflated zip member read (a member may claim any size).
inline constexpr size_t _ZIP_MEMBER_LIMIT = 8'388'608;
// Width and height of a valid HDRI block (the byte test); the raw matrix
// read from it is held to the smaller frame cap of decode/frame_limits.h.
inline constexpr int _MAX_DIM = 4096;

// Readings recognised in the display image's burned-in overlay.
struct OverlayReadings {
    double sp1 = 0;
    double box_max = 0;
    double deltaT = 0;
    bool consistent = false;  // the three agree within 0.35 °C
    double resid = 0;         // |box − spot − delta|, 2 decimals
};

// "HIKMICRO" in the first 4096 bytes, both "SDMP" and "Radiometric" there,
// or a valid appended HDRI block. False for any unreadable file.
bool is_hikmicro(const std::filesystem::path& path);

// Offset of the first "HDRI" when its width and height (low 16 bits) both
// lie in 1..4096; -1 otherwise.
long long _hdri_offset(std::string_view bytes);

// The raw counts as reals (W, H from the block), or nothing when there is
// no valid block or the samples run past the end of the data.
std::optional<TempMatrix> raw_matrix(std::string_view bytes);
std::optional<TempMatrix> raw_matrix(const std::filesystem::path& path);

double raw_to_temp(double raw, const Calibration& cal = _G60_CAL);
TempMatrix raw_to_temp(const TempMatrix& raw, const Calibration& cal = _G60_CAL);

// The temperature export beside the photograph ("<stem>.csv", else
// "<stem>-1.csv"), or nothing. Reads the camera's row-indexed form and the
// spreadsheet form (header lines, then rows of values separated by "," or
// ";", quoted or not, without a row index).
std::optional<TempMatrix> read_csv_matrix(const std::filesystem::path& path);

// The best temperatures of the photograph: the CSV export when there is
// one, else the raw counts through `cal` (default _G60_CAL); nothing when
// neither exists. The bytes form never looks for an export.
std::optional<TempMatrix> decode_matrix(const std::filesystem::path& path,
                                        std::optional<Calibration> cal = std::nullopt);
std::optional<TempMatrix> decode_matrix(std::string_view bytes, std::optional<Calibration> cal = std::nullopt);

std::optional<MatrixMeasurements> matrix_measurements(const std::filesystem::path& path,
                                                      std::optional<Calibration> cal = std::nullopt);
std::optional<MatrixMeasurements> matrix_measurements(std::string_view bytes,
                                                      std::optional<Calibration> cal = std::nullopt);

// Writes the daylight photograph (a "_VIS" sibling, else the largest
// embedded daylight JPEG, else that of the uncopied original of a "NAME-1"
// copy) to `out_path` as JPEG, quality 88. Nothing when there is none, it
// is mostly grey filler, or it cannot be written.
std::optional<std::filesystem::path> extract_visible(const std::filesystem::path& path,
                                                     const std::filesystem::path& out_path);

// Replaces the display JPEG of an appended-HDRI photo by `display` (an
// image, or the path of one), encoded at `quality`. Keeps every APPn
// segment of the original display JPEG (EXIF, SDMP, comment), the bytes
// between its end and "HDRI" (the daylight JPEG) and the HDRI block byte
// for byte; writes through a temporary sibling and an atomic rename. False,
// with the file unchanged, when there is no valid HDRI block, the picture
// cannot be encoded or the file cannot be written.
bool write_display_over_raw(const std::filesystem::path& path, const QImage& display, int quality = 90);
bool write_display_over_raw(const std::filesystem::path& path, const std::filesystem::path& display,
                            int quality = 90);

// The OCR program: TESSERACT_CMD when it names an existing file, else
// "tesseract" in a "tesseract" or "Tesseract-OCR" folder beside the
// executable, else "tesseract" on the search path; "" when none.
std::string _tesseract_cmd();
bool tesseract_available();

// Readings picked from OCR text (the rules for what OCR makes of "R1 Max",
// "P1", "Dt1" and dropped decimal points); nothing when the text holds none
// or they cannot be reconciled.
std::optional<OverlayReadings> _overlay_from_text(const std::string& text);
// OCR of the display image's white overlay text (two Tesseract runs, each
// in a private temporary folder that is removed afterwards); nothing when
// Tesseract is missing, fails or finds no readings.
std::optional<OverlayReadings> _overlay_measurements(std::string_view bytes);
// The same for a photograph, cached by path, size, modification time and
// the OCR program, so a photo is recognised once per session.
std::optional<OverlayReadings> overlay_readings(const std::filesystem::path& path, std::string_view bytes);

// What the photo's own bytes hold, without ExifTool or files beside it:
// annotations (tag notes, then the zip's template, then the block's) and
// the JSON capture parameters and rules; the HIPT chunk's values apart.
struct BlockData {
    struct Meta {
        Fields fields;
        std::vector<RuleRecord> rules;
        std::string palette;
        std::optional<double> atmospheric, humidity, extoptemp, extoptrans, emissivity, distance, reflected;
    } meta;
    std::optional<double> block_emissivity, block_reflected, block_humidity;
};
BlockData _read_blocks(std::string_view bytes);

// The CSV export's matrix from its text; `width` is the raw matrix's when
// known. Nothing when no row of temperatures is found.
std::optional<TempMatrix> _csv_matrix(std::string_view text, std::optional<int> width);

// The embedded JPEG with more pixels than the first (display) one, the
// largest that decodes; a null image when there is none.
QImage _largest_visible(std::string_view bytes);

// The finding record. Readings come from the annotation sidecar, else the
// frame statistics of decode_matrix (the CSV export first), else the OCR of
// the burned-in overlay. Throws std::runtime_error when the file cannot be
// read.
Finding analyze(const std::filesystem::path& path);

}  // namespace kvr::decode::hikmicro
