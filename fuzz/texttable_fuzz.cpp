// libFuzzer entry point for the annotation-template readers: the HikMicro
// tag-note JSON, the FLIR .tcf line format and the ".disabled.json" sidecar.
// A reader may refuse the bytes with a UserError; anything else (a crash,
// another exception) is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analyzer/texttable.h"
#include "base/user_error.h"
#include "fuzz/scratch_file.h"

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
    // The same bytes as the ".disabled.json" sidecar of a template.
    const auto template_file = kvr::fuzz::scratch_dir() / "fuzz.json";
    kvr::fuzz::write_scratch(tt::disabled_path(template_file).filename().string(), data, size);
    try {
        (void)tt::load_disabled(template_file);
    } catch (const kvr::UserError&) {
    }
    return 0;
}
