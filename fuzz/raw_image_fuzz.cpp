// libFuzzer entry point for the decoding of FLIR raw thermal images (16-bit
// PNG or TIFF, as ExifTool or the native reader hands them over): any bytes
// give a frame within its stated size or a problem, never a crash; and where
// the fast PNG path takes a file, libpng must read the very same counts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode/raw_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kvr::decode::raw_image_internal;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto d = decode_raw_image(bytes);
    if (d.problem == RawDecode::Problem::none &&
        d.raw.data.size() != static_cast<std::size_t>(d.raw.W) * static_cast<std::size_t>(d.raw.H))
        __builtin_trap();
    if (const auto fast = decode_plain_png(bytes)) {
        const RawDecode slow = decode_png_with_libpng(bytes);
        if (slow.problem != RawDecode::Problem::none || slow.raw.W != fast->W || slow.raw.H != fast->H ||
            slow.raw.data != fast->data)
            __builtin_trap();
    }
    return 0;
}
