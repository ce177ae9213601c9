#pragma once

#include <cstddef>
#include <cstdint>

// The size of a thermal frame any reader will allocate. The largest thermal
// sensors are 1280 x 1024; twice that a side leaves room for any real camera
// while keeping a crafted header from asking for gigabytes. A reader also
// checks that the frame's samples are present in the file before it
// allocates the frame.
namespace kvr::decode {

inline constexpr int kMaxFrameSide = 2048;
inline constexpr std::size_t kMaxFramePixels = std::size_t{kMaxFrameSide} * kMaxFrameSide;

// Exports written as text: a full-size frame at some eight characters a
// value, twice over in UTF-16, fits with room to spare.
inline constexpr std::size_t kMaxExportTextBytes = std::size_t{64} << 20;

// A photograph file a reader takes in whole: a radiometric picture with its
// daylight picture and previews is a few megabytes, so a file past this is
// no photograph, and reading it would only exhaust memory.
inline constexpr std::size_t kMaxPhotoFileBytes = std::size_t{256} << 20;

constexpr bool frame_size_ok(std::uint64_t w, std::uint64_t h)
{
    return w >= 1 && h >= 1 && w <= kMaxFrameSide && h <= kMaxFrameSide;
}

}  // namespace kvr::decode
