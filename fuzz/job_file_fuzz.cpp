// libFuzzer entry point for the job file reader (File ▸ Open Job…): any bytes
// must give a job or a reason, never a crash or an exception. A job that was
// read must come back the same after being written and read again, so saving
// an opened job never changes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/job_file.h"

namespace {

bool same(const kvr::app::JobFile& a, const kvr::app::JobFile& b)
{
    return a.workbook == b.workbook && a.photos == b.photos && a.include == b.include && a.manual == b.manual &&
           a.filter == b.filter && a.client == b.client && a.sheet_order == b.sheet_order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path dir = "/jobs/site";
    const auto first = kvr::app::read_job_file_text(
        std::string_view(reinterpret_cast<const char*>(data), size), dir, "fuzz.kvrjob");
    if (!first.job) {
        if (first.error.empty())
            __builtin_trap();  // a refusal always says why
        return 0;
    }
    const auto again = kvr::app::read_job_file_text(kvr::app::job_file_text(*first.job, dir), dir, "again.kvrjob");
    if (!again.job || !same(*first.job, *again.job))
        __builtin_trap();
    return 0;
}
