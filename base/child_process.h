#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Outside programs that never outlive this process, however it ends (a crash,
// kill -9 included).
namespace kvr::base {

struct ChildStreams {
    // Descriptors for the child's standard streams; -1 gives /dev/null. They
    // must not be 0..2 themselves.
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts `argv` (argv[0] looked up on PATH when it holds no slash) and
// returns its pid.
//
// Plain mode: the child is the program, and the kernel kills it when the
// thread that started it ends (PR_SET_PDEATHSIG), so start long-lived
// children from a thread that lives as long as they must.
//
// Group mode: the child is a small supervisor that leads a new process group
// and runs the program inside it; when this process ends, the supervisor
// kills the whole group, the program's own helpers included. The returned
// pid is the group id, and the supervisor's exit status is the program's.
//
// Plain mode with lead_group: the program itself leads a new process group
// (its pid is the group id), so kill(-pid, …) also reaches what it started.
//
// Throws std::system_error when the program cannot be started (its errno).
pid_t spawn_tied(const std::vector<std::string>& argv, const ChildStreams& streams, bool own_group,
                 bool lead_group = false);

}  // namespace kvr::base
