// libFuzzer entry point for the FLIR text-annotation template (.tcf) reader:
// any bytes give fields and options, never a crash.
#include <cstddef>
#include <cstdint>

#include "analyzer/image_state.h"
#include "fuzz/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto tcf = kvr::analyzer::parse_tcf(kvr::fuzz::write_scratch("template.tcf", data, size));
    for (const auto& name : tcf.order)
        (void)tcf.options.count(name);
    return 0;
}
