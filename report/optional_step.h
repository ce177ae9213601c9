#pragma once

#include <functional>
#include <string>

// Steps of a report build that the report can do without (the analytics
// section, the scan history, logo swaps, colouring, font retargeting,
// running headers, links): when one fails, the build goes on and the log
// says so in one "Note: " line instead of the failure vanishing.
namespace kvr::report {

using NoteLogFn = std::function<void(const std::string&)>;

// Runs `step`. When it throws, logs "Note: <what> was skipped (<reason>)."
// (standard output when `log` is empty) and returns false; never throws
// itself. Any thread that may call `log`.
bool optional_step(const NoteLogFn& log, const std::string& what,
                   const std::function<void()>& step) noexcept;

// One "Note: " line for a step that noticed by itself that it could not do
// its part; `text` without the prefix.
void log_note(const NoteLogFn& log, const std::string& text) noexcept;

}  // namespace kvr::report
