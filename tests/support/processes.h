#pragma once

#include <sys/types.h>

#include <set>
#include <string>

// What /proc says of other processes. Any of them may end while it is read,
// so a process that is gone reads as ended; nothing here throws.
namespace kvr::test {

// Parent pid, or -1 when the process is gone.
pid_t process_parent(pid_t pid);
// False for a process that is gone or a zombie (it has ended and only waits
// to be reaped).
bool process_running(pid_t pid);
// The command line with its arguments joined by blanks; "" when gone.
std::string process_command(pid_t pid);
// Every process below `root`, however deep (not `root` itself).
std::set<pid_t> process_descendants(pid_t root);

}  // namespace kvr::test
