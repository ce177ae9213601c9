#include "support/processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace kvr::test {
namespace {

// A /proc file read with plain read(2): the stream library throws when the
// process vanishes between open and read.
std::string read_proc(pid_t pid, const char* what)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// The state letter and what follows it; the command name in parentheses
// may itself hold blanks and parentheses.
std::string after_name(const std::string& stat)
{
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string{} : stat.substr(close + 2);
}

}  // namespace

pid_t process_parent(pid_t pid)
{
    const std::string rest = after_name(read_proc(pid, "stat"));
    if (rest.size() < 3)
        return -1;
    return static_cast<pid_t>(std::atoi(rest.c_str() + 2));
}

bool process_running(pid_t pid)
{
    const std::string rest = after_name(read_proc(pid, "stat"));
    return !rest.empty() && rest[0] != 'Z' && rest[0] != 'X';
}

std::string process_command(pid_t pid)
{
    std::string cmd = read_proc(pid, "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    return cmd;
}

std::set<pid_t> process_descendants(pid_t root)
{
    namespace fs = std::filesystem;
    std::set<pid_t> found{root};
    bool grew = true;
    while (grew) {
        grew = false;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
            if (!found.count(pid) && found.count(process_parent(pid))) {
                found.insert(pid);
                grew = true;
            }
        }
    }
    found.erase(root);
    return found;
}

}  // namespace kvr::test
