// libFuzzer entry point for the annotation-template readers: the HikMicro
// tag-note JSON and the FLIR .tcf line format. A reader may refuse the bytes
// with a UserError; anything else (a crash, another exception) is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analyzer/texttable.h"
#include "base/user_error.h"

namespace tt = kvr::analyzer::texttable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        (void)tt::parse_hikmicro_bytes(bytes, "fuzz.json");
    } catch (const kvr::UserError&) {
    }
    try {
        (void)tt::parse_tcf_bytes(bytes, "fuzz.tcf");
    } catch (const kvr::UserError&) {
    }
    (void)tt::name_problem(bytes);
    return 0;
}
