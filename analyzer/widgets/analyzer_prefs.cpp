/*
 * Holds one process-wide set of editor preferences, built on first use and replaced whole.
 */
#include "analyzer/widgets/analyzer_prefs.h"

namespace kvr::analyzer {

namespace {
AnalyzerPrefs& prefs_store()
{
    static AnalyzerPrefs prefs;
    return prefs;
}
}  // namespace

void set_analyzer_prefs(AnalyzerPrefs prefs) { prefs_store() = std::move(prefs); }

const AnalyzerPrefs& analyzer_prefs() { return prefs_store(); }

std::string _disp_temp_unit()
{
    const auto& fn = prefs_store().temp_unit;
    // Any answer but exactly "F" reads as "C".
    return fn && fn() == "F" ? "F" : "C";
}

}  // namespace kvr::analyzer
