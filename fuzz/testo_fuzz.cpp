// libFuzzer entry point for the Testo .bmt reader: schema walk, container
// and native temperatures from the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode/dispatch.h"
#include "decode/testo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)kvr::decode::testo::_walk_schema(bytes);
    if (const auto m = kvr::decode::testo::decode_matrix(bytes))
        (void)kvr::decode::matrix_measurements(*m);
    return 0;
}
