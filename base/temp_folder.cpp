#include "base/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/user_error.h"

namespace kvr::base {

namespace fs = std::filesystem;

namespace {

fs::path temp_root()
{
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : base;
}

}  // namespace

fs::path make_temp_folder(const std::string& prefix, const fs::path& parent)
{
    const fs::path base = parent.empty() ? temp_root() : parent;
    const std::string templ = (base / (prefix + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp creates a fresh folder with mode 0700 and never reuses an
    // existing name, so nobody else can have planted anything in it.
    if (!::mkdtemp(buf.data()))
        throw UserError("Could not create a work folder in " + base.string() + " (" + std::strerror(errno) +
                        ").\nFree some disk space or check the permissions of that folder, then try "
                        "again.");
    return fs::path(buf.data());
}

namespace {

// Folders of this process now in use, for a program stopped by a signal.
std::mutex g_live_lock;
std::vector<fs::path> g_live;

}  // namespace

TempFolder::TempFolder(const std::string& prefix) : m_path(make_temp_folder(prefix))
{
    // Not inherited by programs started meanwhile; a child forked without
    // a new program shares it, and dies with this process.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_SH);
    std::lock_guard lock(g_live_lock);
    g_live.push_back(m_path);
}

TempFolder::~TempFolder()
{
    {
        std::lock_guard lock(g_live_lock);
        std::erase(g_live, m_path);
    }
    std::error_code ec;
    fs::remove_all(m_path, ec);
    if (m_fd >= 0)
        ::close(m_fd);
}

fs::path process_temp_folder(const std::string& prefix)
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<TempFolder>> folders;
    std::lock_guard guard(lock);
    auto& folder = folders[prefix];
    // A temporary-files cleaner (or a test's private TMPDIR going) may have
    // removed it meanwhile; a new one is made in the current root.
    std::error_code ec;
    if (folder && !fs::is_directory(folder->path(), ec))
        folder.reset();
    if (!folder) {
        try {
            folder = std::make_unique<TempFolder>(prefix);
        } catch (const UserError&) {
            return {};  // asked again next time: the disk may have room by then
        }
    }
    return folder->path();
}

void remove_live_temp_folders()
{
    std::lock_guard lock(g_live_lock);
    for (const auto& path : g_live) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
}

int sweep_stale_work_folders(const fs::path& root_in, std::chrono::hours age)
{
    const fs::path root = root_in.empty() ? temp_root() : root_in;
    const auto now = std::chrono::system_clock::now();
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool ours = std::any_of(WORK_FOLDER_PREFIXES.begin(), WORK_FOLDER_PREFIXES.end(),
                                      [&](std::string_view p) { return name.starts_with(p); });
        if (!ours)
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (now - std::chrono::system_clock::from_time_t(st.st_mtime) < age)
            continue;
        // A folder some running program holds is in use, however old.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code rec;
            if (fs::remove_all(it->path(), rec) > 0 && !rec)
                ++removed;
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace kvr::base
