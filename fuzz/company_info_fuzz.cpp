// libFuzzer entry point for the company-info export reader: any bytes must
// give a record or kvr::UserError, never a crash or another exception.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/user_error.h"
#include "fuzz/scratch_file.h"
#include "report/company_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path dir = kvr::fuzz::scratch_dir();
    try {
        (void)kvr::report::parse_company_info(std::string(reinterpret_cast<const char*>(data), size), "fuzz.json",
                                              dir);
    } catch (const kvr::UserError&) {
    }
    return 0;
}
