#include "base/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

TempFolder::TempFolder(const std::string& prefix) : m_path(make_temp_folder(prefix)) {}

TempFolder::~TempFolder()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

}  // namespace kvr::base
