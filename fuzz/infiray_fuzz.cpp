// libFuzzer entry point for the InfiRay reader: .irg containers (both
// magics) and radiometric JPEGs with APP3 frame slots.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode/dispatch.h"
#include "decode/infiray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)kvr::decode::infiray::_app3_blob(bytes);
    if (const auto p = kvr::decode::infiray::_parse(bytes))
        (void)kvr::decode::matrix_measurements(p->temp);
    return 0;
}
