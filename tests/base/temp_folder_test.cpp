#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/temp_folder.h"

namespace kvr::base {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, PrivateFreshAndRemovedWithItsContents)
{
    fs::path where;
    const fs::path outside = make_temp_folder("kvr_test_outside_");
    std::ofstream(outside / "keep.txt") << "y";
    {
        const TempFolder a("kvr_test_");
        const TempFolder b("kvr_test_");
        where = a.path();
        ASSERT_TRUE(fs::is_directory(where));
        EXPECT_NE(where, b.path());
        EXPECT_EQ(where.parent_path(), fs::temp_directory_path());
        EXPECT_EQ(where.filename().string().rfind("kvr_test_", 0), 0u);

        struct stat st {};
        ASSERT_EQ(::stat(where.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "other users must not read or plant files";

        fs::create_directories(where / "sub");
        std::ofstream(where / "sub" / "f.txt") << "x";
        fs::create_directory_symlink(outside, where / "link");
    }
    EXPECT_FALSE(fs::exists(where));
    EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link inside must be removed, not followed";
    std::error_code ec;
    fs::remove_all(outside, ec);
}

}  // namespace
}  // namespace kvr::base
