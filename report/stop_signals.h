#pragma once

// How a program of this suite ends on Ctrl-C, SIGTERM or a closed terminal:
// the converters' process groups and the ExifTool daemon are killed and the
// work folders removed, then the program ends by that signal as it would
// have. (kill -9 leaves no time for this: the children die with the program
// through the kernel, and the next start sweeps the folders.)
namespace kvr::report {

// Call first thing in main, before any other thread exists: the signals are
// blocked in every thread and taken by one watcher.
void end_cleanly_on_stop_signals();

}  // namespace kvr::report
