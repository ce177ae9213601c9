/*
 * Picks the first base folder the environment offers, falls back to the password database, and
 * appends the program's folder name without touching the disk.
 */
#include "base/data_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/user_error.h"

namespace kvr::base {

namespace fs = std::filesystem;

namespace {

const char* env_value(const char* name)
{
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so the search moves on instead of yielding a
    // relative path.
    return (v && *v) ? v : nullptr;
}

}  // namespace

fs::path user_data_folder()
{
    fs::path base;
    // The first two are used as they stand, while a home folder gets ".config" added: /home/user
    // becomes /home/user/.config.
    if (const char* appdata = env_value("APPDATA"))
        base = appdata;
    else if (const char* xdg = env_value("XDG_CONFIG_HOME"))
        base = xdg;
    else if (const char* home = env_value("HOME"))
        base = fs::path(home) / ".config";
    else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir)
        base = fs::path(pw->pw_dir) / ".config";
    else
        throw UserError("No home folder is known for this user, so nothing can be kept for them.\n"
                        "Set HOME (or XDG_CONFIG_HOME) and try again.");
    return base / "QuillfenInfraredReporting";
}

}  // namespace kvr::base
