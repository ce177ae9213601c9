// libFuzzer entry point for the files of the per-user data folder that the
// user (or a broken disk) may change behind the program's back:
// "branding.json", "scan_history.json" and "nfpa_intervals.json". Their
// readers fall back to defaults and never throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "analytics/analytics.h"
#include "fuzz/scratch_file.h"
#include "report/branding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace fz = kvr::fuzz;
    // The data folder is the scratch folder: APPDATA wins over every other place.
    static const bool data_folder_set = [] {
        std::filesystem::create_directories(fz::scratch_dir() / "QuillfenInfraredReporting");
        return ::setenv("APPDATA", fz::scratch_dir().c_str(), 1) == 0;
    }();
    if (!data_folder_set)
        return 0;
    fz::write_scratch("QuillfenInfraredReporting/branding.json", data, size);
    (void)kvr::report::load_branding();
    (void)kvr::analytics::load_scan_history(fz::write_scratch("scan_history.json", data, size));
    (void)kvr::analytics::load_nfpa_config(fz::write_scratch("nfpa_intervals.json", data, size));
    return 0;
}
