// libFuzzer entry point for the decoding of FLIR raw thermal images (16-bit
// PNG or TIFF, as ExifTool or the native reader hands them over): any bytes
// give a frame within its stated size or a problem, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode/raw_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using kvr::decode::raw_image_internal::RawDecode;
    const auto d = kvr::decode::raw_image_internal::decode_raw_image(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (d.problem == RawDecode::Problem::none &&
        d.raw.data.size() != static_cast<std::size_t>(d.raw.W) * static_cast<std::size_t>(d.raw.H))
        __builtin_trap();
    return 0;
}
