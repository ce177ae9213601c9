#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

// Writers of InfiRay files with known ground truth: the .irg container in
// both variants (CA AC magic, counts in 1/16 K; BA AB, an OEM variant, in
// 0.1 K) and the handheld cameras' radiometric JPEG (frame slots in APP3
// segments, sized by an APP2 "IJPEG" header). Keep no state; any thread.
namespace kvr::synth {

struct IrgDesc {
    int rows = 0;
    int cols = 0;
    std::vector<double> celsius;  // rows x cols, row-major
    bool tenth_kelvin = false;    // the BA AB variant
    double emissivity = 0.95;
    double distance = 1.0;        // metres
    int header_length = 128;
    bool header_length_zero = false;  // the field left 0 (read as 128)
    QImage daylight;                  // appended as JPEG when not null
};

// The container's bytes.
std::string irg_bytes(const IrgDesc& desc);
// The °C values a reader must give back: each count (rounded to the
// variant's step) / 16 or / 10, minus 273.15.
std::vector<double> irg_read_back(const IrgDesc& desc);

struct InfiRayJpegDesc {
    int W = 256;
    int H = 192;
    std::vector<double> celsius;  // H rows of W
    double emissivity = 0.95;
    double distance = 0.25;
    bool ijpeg_header = true;  // without it a reader must assume 256 x 192 slots
    QImage picture;            // the visible JPEG; a grey one of W x H when null
};
std::string infiray_jpeg_bytes(const InfiRayJpegDesc& desc);
std::vector<double> infiray_jpeg_read_back(const InfiRayJpegDesc& desc);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kvr::synth
