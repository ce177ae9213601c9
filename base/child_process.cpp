/*
 * Starts a program and learns whether its exec worked through a close-on-exec pipe: a successful
 * exec closes the pipe, so the parent reads end-of-file, while a failed one sends errno first. In
 * group mode a supervisor sits between the two, forks the program and then waits for signals. It
 * must close its own copy of the pipe, or the parent would stay blocked in read() for as long as
 * the supervisor runs.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kvr::base {

namespace {

// Everything below runs in the forked child, where only async-signal-safe
// calls are allowed (the parent may have many threads).

void stream_to(int fd, int target)
{
    if (fd < 0) {
        fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0)
            return;
        // If the target was closed, open() may return that very number; closing it then would undo
        // the redirection.
        if (fd != target) {
            ::dup2(fd, target);
            ::close(fd);
        }
        return;
    }
    ::dup2(fd, target);  // clears close-on-exec on the copy
}

[[noreturn]] void exec_program(char* const* argv, int report_fd)
{
    // Blocked and ignored signals survive an exec, so without this reset the program would inherit
    // the mask that supervise() sets.
    sigset_t none;
    sigemptyset(&none);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT})
        ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv);
    const int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

[[noreturn]] void supervise(char* const* argv, int report_fd, pid_t parent)
{
    // Parent death arrives as SIGTERM, which is taken with sigwait below.
    sigset_t wanted;
    // Blocked before the death signal is requested and before the fork, so that an early signal
    // stays pending for sigwait() instead of being lost or ending the supervisor.
    sigemptyset(&wanted);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&wanted, sig);
    ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
    ::signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would reap the program unseen
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl() took effect sends no signal; the changed parent pid
    // reveals it.
    if (::getppid() != parent)
        ::_exit(127);

    const pid_t program = ::fork();
    if (program < 0) {
        const int err = errno;
        (void)!::write(report_fd, &err, sizeof err);
        ::_exit(127);
    }
    if (program == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1)
            ::_exit(127);
        exec_program(argv, report_fd);
    }
    ::close(report_fd);
    // Lets go of the caller's streams, so a reader of the program's output pipe sees its end
    // without waiting for the supervisor.
    for (int fd = 0; fd <= 2; ++fd)
        stream_to(-1, fd);

    for (;;) {
        int sig = 0;
        if (::sigwait(&wanted, &sig) != 0)
            continue;
        if (sig == SIGCHLD) {
            int status = 0;
            // WNOHANG, because SIGCHLD also arrives when the program is merely stopped; the result
            // is then 0 and the loop goes on.
            const pid_t r = ::waitpid(program, &status, WNOHANG);
            // An exit code of 3 is passed on as 3; death by signal 9 becomes 137.
            if (r == program)
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            continue;
        }
        ::kill(0, SIGKILL);  // the whole group, this supervisor included
        ::_exit(128 + SIGKILL);
    }
}

}  // namespace

pid_t spawn_tied(const std::vector<std::string>& args, const ChildStreams& streams, bool own_group, bool lead_group)
{
    if (args.empty())
        throw std::system_error(EINVAL, std::generic_category(), "no program");
    // Built before the fork, as the child may not allocate. The pointers borrow from args.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::system_error(err, std::generic_category(), "fork");
    }
    if (pid == 0) {
        ::close(report[0]);
        // Needed before supervise(), whose kill(0) would otherwise strike the group of the calling
        // process.
        if (own_group || lead_group)
            ::setpgid(0, 0);
        stream_to(streams.in, 0);
        stream_to(streams.out, 1);
        stream_to(streams.err, 2);
        if (own_group)
            supervise(argv.data(), report[1], parent);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        exec_program(argv.data(), report[1]);
    }
    if (own_group || lead_group)
        ::setpgid(pid, pid);  // either side may get there first
    ::close(report[1]);
    int err = 0;
    ssize_t got;
    while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // A full errno means the exec or the supervisor's fork failed, so the child is about to exit
    // and is reaped here before the throw.
    if (got == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(err, std::generic_category(), args[0]);
    }
    return pid;
}

}  // namespace kvr::base
