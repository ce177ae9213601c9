#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Library-private parts of the ExifTool gateway (the public calls are in
// decode/radiometric.h). Tests use these to reach the daemon directly.
namespace kvr::decode::exiftool_internal {

// Output of a one-shot ExifTool run and its wait status.
struct OneShot {
    std::string out;
    int status = -1;
};

// Runs ExifTool once with `args` (no charset pair), stdout captured and
// stderr discarded; waits for it to end, at most the request's time limit
// (then its process group is killed). Throws std::runtime_error when the
// program cannot be started or does not end in time.
OneShot run_once(const std::vector<std::string>& args);

// One request on the stay-open daemon: the reply bytes before the {readyN}
// marker (text: trailing CR/LF removed; binary: exactly as written). Starts
// the daemon when needed. Throws std::runtime_error on any failure (the
// daemon is left as it is).
std::string daemon_request(const std::vector<std::string>& args, bool binary = false);

// Process id of the running daemon, or -1 when none is running.
pid_t daemon_pid();

}  // namespace kvr::decode::exiftool_internal
