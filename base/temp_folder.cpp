#include "base/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/user_error.h"

namespace kvr::base {

namespace fs = std::filesystem;

fs::path make_temp_folder(const std::string& prefix)
{
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    const std::string templ = (base / (prefix + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp creates a fresh folder with mode 0700 and never reuses an
    // existing name, so nobody else can have planted anything in it.
    if (!::mkdtemp(buf.data()))
        throw UserError("Could not create a temporary folder in " + base.string() + " (" +
                        std::strerror(errno) + ").\nFree some disk space or check the permissions "
                        "of the temporary folder, then try again.");
    return fs::path(buf.data());
}

namespace {

// Folders of this process now in use, for a program stopped by a signal.
std::mutex g_live_lock;
std::vector<fs::path> g_live;

}  // namespace

TempFolder::TempFolder(const std::string& prefix) : m_path(make_temp_folder(prefix))
{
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
}

void remove_live_temp_folders()
{
    std::lock_guard lock(g_live_lock);
    for (const auto& path : g_live) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
}

}  // namespace kvr::base
