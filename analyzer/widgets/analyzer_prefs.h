#pragma once

#include <functional>
#include <string>

#include <QString>

#include "analyzer/image_state.h"

// The user's preferences the editor reads. The editor knows nothing of the
// settings store: the application fills this once at start-up (the unit is
// asked again at every use, so a change in the options shows at the next
// repaint). GUI thread only.
namespace kvr::analyzer {

struct AnalyzerPrefs {
    // "C" or "F"; nothing set reads as "C".
    std::function<std::string()> temp_unit;
    // The report overlay switches and size a photo never edited starts with.
    OverlayShow overlay_show{true, true, true, false, false, true, true, true, true};
    double overlay_scale = 1.0;
    // The active annotation template file; empty means free-form.
    std::function<QString()> active_template;
};

void set_analyzer_prefs(AnalyzerPrefs prefs);
const AnalyzerPrefs& analyzer_prefs();

// The display unit every temperature control, label and read-out of the
// editor uses; "C" when nothing is set.
std::string _disp_temp_unit();

}  // namespace kvr::analyzer
