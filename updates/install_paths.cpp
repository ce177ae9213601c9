#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "updates/kvr_signing.h"
#include "updates/updates.h"
#include "base/data_folder.h"

namespace fs = std::filesystem;

namespace kvr::updates {

namespace {

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Makes `dir` a folder of this user that nobody else can enter.
void ensure_private_dir(const fs::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw UpdateError("The folder " + dir.string() + " could not be created: " + std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw UpdateError("The folder " + dir.string() +
                          " is not a folder of this user; remove it and try again.");
    if ((st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), 0700);
}

fs::path executable_path()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

struct FlagContent {
    long helper_pid = 0;
    fs::path script;
};

FlagContent read_flag(const fs::path& flag)
{
    FlagContent content;
    std::ifstream in(flag);
    std::string line;
    std::getline(in, line);  // "updating"
    if (std::getline(in, line))
        content.helper_pid = std::strtol(line.c_str(), nullptr, 10);
    if (std::getline(in, line))
        content.script = line;
    return content;
}

// True when pid runs the helper script (not just any process that got the
// number after the helper ended).
bool helper_alive(const FlagContent& flag)
{
    if (flag.helper_pid <= 0 || flag.script.empty())
        return false;
    if (::kill(static_cast<pid_t>(flag.helper_pid), 0) != 0 && errno == ESRCH)
        return false;
    std::ifstream in("/proc/" + std::to_string(flag.helper_pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find(flag.script.string()) != std::string::npos;
}

double age_seconds(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return std::difftime(std::time(nullptr), st.st_mtime);
}

}  // namespace

fs::path updates_dir()
{
    // Inside the per-user data folder, so one place holds all that the
    // program keeps for a user.
    fs::path data;
    try {
        data = kvr::base::user_data_folder();
    } catch (const std::exception& e) {
        throw UpdateError(e.what());
    }
    std::error_code ec;
    fs::create_directories(data, ec);
    const fs::path dir = data / "updates";
    ensure_private_dir(dir);
    return dir;
}

fs::path install_dir() { return executable_path().parent_path(); }

std::string exe_name() { return executable_path().filename().string(); }

bool can_self_update()
{
    const fs::path dir = install_dir();
    if (dir.empty())
        return false;
    // A program run from its build tree (build/bin beside CMakeCache.txt) is
    // a development run: replacing it would replace the developer's build.
    std::error_code ec;
    return !fs::exists(dir.parent_path() / "CMakeCache.txt", ec) &&
           !fs::exists(dir / "CMakeCache.txt", ec);
}

bool dir_is_writable(const fs::path& path)
{
    const fs::path probe = path / ".kvr_write_test";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, "ok", 2) == 2;
    ::close(fd);
    return ::unlink(probe.c_str()) == 0 && written;
}

fs::path flag_path(const fs::path& install)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(install, ec).lexically_normal();
    std::string key = absolute.string();
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return updates_dir() / ("kvr_update_" + sha256_hex(key).substr(0, 12) + ".flag");
}

fs::path ok_mark_path(const fs::path& install)
{
    fs::path mark = flag_path(install);
    mark.replace_extension(".ok");
    return mark;
}

bool update_in_progress(int max_age, const fs::path& install)
{
    try {
        if (!can_self_update() && install == install_dir())
            return false;
        const fs::path flag = flag_path(install);
        const double age = age_seconds(flag);
        if (age < 0)
            return false;
        if (age > max_age) {
            ::unlink(flag.c_str());
            return false;
        }
        return true;
    } catch (const UpdateError&) {
        // Without a data folder there is no flag: no update is under way.
        return false;
    }
}

GuardAction update_guard(const fs::path& install)
{
    try {
        if (install == install_dir() && !can_self_update())
            return GuardAction::Start;
        const fs::path flag = flag_path(install);
        const double age = age_seconds(flag);
        if (age < 0)
            return GuardAction::Start;
        const FlagContent content = read_flag(flag);
        // The helper starts the new version itself while the flag stands;
        // that start must run to confirm the update.
        if (content.helper_pid > 0 && content.helper_pid == static_cast<long>(::getppid()))
            return GuardAction::Start;
        if (content.helper_pid > 0 && !helper_alive(content)) {
            // The helper died (killed, power cut) somewhere in the swap. Its
            // script finds from the folders where it stopped and finishes or
            // reverts the swap; this start only hands over to it.
            std::error_code ec;
            if (fs::is_regular_file(content.script, ec) && start_helper(content.script, 0))
                return GuardAction::Exit;
            ::unlink(flag.c_str());
            return GuardAction::Start;
        }
        if (age > UPDATE_FLAG_MAX_AGE) {
            ::unlink(flag.c_str());
            return GuardAction::Start;
        }
        return GuardAction::Exit;
    } catch (...) {
        return GuardAction::Start;
    }
}

void confirm_started(const fs::path& install)
{
    try {
        const fs::path flag = flag_path(install);
        std::error_code ec;
        if (!fs::exists(flag, ec))
            return;
        if (read_flag(flag).helper_pid != static_cast<long>(::getppid()))
            return;
        const fs::path mark = ok_mark_path(install);
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const auto n = ::write(fd, "ok\n", 3);
            ::close(fd);
        }
    } catch (const UpdateError&) {
        // Without a data folder there is no flag, so no update to confirm.
    }
}

bool start_helper(const fs::path& script, long app_pid)
{
    // Everything the child needs is made before fork: in a process with
    // threads only async-signal-safe calls may follow it.
    const std::string pid_text = std::to_string(app_pid);
    const std::string script_text = script.string();
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // First child: a session of its own, so the helper outlives the
        // application and its terminal; the grandchild is the helper.
        ::setsid();
        const pid_t helper = ::fork();
        if (helper != 0)
            ::_exit(helper < 0 ? 1 : 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        if (::close_range(3, ~0U, 0) != 0) {
            const long max_fd = ::sysconf(_SC_OPEN_MAX);
            for (long fd = 3; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd)
                ::close(static_cast<int>(fd));
        }
        ::execl("/bin/sh", "sh", script_text.c_str(), pid_text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kvr::updates
