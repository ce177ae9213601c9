// libFuzzer entry point for the Fluke export parser: the bytes are an export
// file as the camera software might have written it, in any encoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/dispatch.h"
#include "decode/fluke.h"
#include "fuzz/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)kvr::decode::fluke::_unit_is_fahrenheit(text);
    (void)kvr::decode::fluke::_export_header_params(text);
    if (const auto m = kvr::decode::fluke::_parse_matrix(text))
        (void)kvr::decode::matrix_measurements(*m);

    // The file path: encoding detection and the Fahrenheit conversion. The
    // file lives alone in this process's scratch folder: bytes that start
    // like a Fluke photo make the reader search the folder for its export.
    (void)kvr::decode::fluke::read_export_matrix(kvr::fuzz::write_scratch("export.txt", data, size));
    return 0;
}
