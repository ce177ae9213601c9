#include "base/data_folder.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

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
        const auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        kvr::test::ScopedEnv a("APPDATA", value(c.appdata)), x("XDG_CONFIG_HOME", value(c.xdg)),
            h("HOME", value(c.home));
        EXPECT_EQ(kvr::base::user_data_folder().string(), c.expected)
            << "APPDATA=" << (c.appdata ? c.appdata : "(unset)") << " XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)");
    }
}

}  // namespace
