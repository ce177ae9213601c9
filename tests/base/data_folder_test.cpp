#include "base/data_folder.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets or clears one environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* expected;
};

// The updater and the branding store both keep their files here, so a
// change of rule would split one user's data over two folders.
TEST(UserDataFolder, FollowsTheEnvironmentInOrder)
{
    const Case cases[] = {
        {"/a", "/x", "/h", "/a/QuillfenInfraredReporting"},
        {nullptr, "/x", "/h", "/x/QuillfenInfraredReporting"},
        {"", "/x", "/h", "/x/QuillfenInfraredReporting"},
        {nullptr, nullptr, "/h", "/h/.config/QuillfenInfraredReporting"},
        {"", "", "/h", "/h/.config/QuillfenInfraredReporting"},
    };
    for (const Case& c : cases) {
        EnvGuard a("APPDATA", c.appdata), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(kvr::base::user_data_folder().string(), c.expected)
            << "APPDATA=" << (c.appdata ? c.appdata : "(unset)") << " XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)");
    }
}

}  // namespace
