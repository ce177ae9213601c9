// libFuzzer entry point for the Fluke export parser: the bytes are an export
// file as the camera software might have written it, in any encoding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "decode/dispatch.h"
#include "decode/fluke.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)kvr::decode::fluke::_unit_is_fahrenheit(text);
    (void)kvr::decode::fluke::_export_header_params(text);
    if (const auto m = kvr::decode::fluke::_parse_matrix(text))
        (void)kvr::decode::matrix_measurements(*m);

    // The file path: encoding detection and the Fahrenheit conversion.
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kvr_fluke_fuzz_" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    (void)kvr::decode::fluke::read_export_matrix(file);
    return 0;
}
