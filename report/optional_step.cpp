#include "report/optional_step.h"

#include <algorithm>
#include <exception>
#include <iostream>

namespace kvr::report {

void log_note(const NoteLogFn& log, const std::string& text) noexcept
{
    try {
        const std::string line = "Note: " + text;
        if (log)
            log(line);
        else
            std::cout << line << std::endl;
    } catch (...) {
        // The log itself failing must not end the build it only reports on.
    }
}

bool optional_step(const NoteLogFn& log, const std::string& what,
                   const std::function<void()>& step) noexcept
{
    std::string reason;
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown error";
    }
    // One line per note: a multi-line reason would read as several entries.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    log_note(log, what + " was skipped (" + reason + ").");
    return false;
}

}  // namespace kvr::report
