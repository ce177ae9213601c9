#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "decode/radiometric.h"

// Library-private: decoding of the RawThermalImage bytes that ExifTool
// extracts from a FLIR photograph.
namespace kvr::decode::raw_image_internal {

struct RawDecode {
    enum class Problem { none, empty, not_grey, damaged };
    Problem problem = Problem::none;
    std::string detail;  // why decoding failed, for the message
    RawThermal raw;      // valid when problem is none
};

// Decodes a 16-bit (or 8-bit) single-channel grey PNG or TIFF into counts.
// Most FLIR cameras write their PNGs in little-endian order; the byte order
// in which the frame is smoother is taken (a tie: swapped when the mean as
// read exceeds 30000). Never throws.
[[nodiscard]] RawDecode decode_raw_image(std::string_view bytes);

// The two ways a PNG is read, before the byte-order rule: the fast one takes
// only a plain, undamaged grey PNG (nothing otherwise), libpng any. Where
// the fast one answers, both give the same counts.
[[nodiscard]] std::optional<RawThermal> decode_plain_png(std::string_view bytes);
[[nodiscard]] RawDecode decode_png_with_libpng(std::string_view bytes);

}  // namespace kvr::decode::raw_image_internal
