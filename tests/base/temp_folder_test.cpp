#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <filesystem>
#include <fstream>

#include "base/temp_folder.h"
#include "base/user_error.h"

namespace kvr::base {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, PrivateFreshAndRemovedWithItsContents)
{
    fs::path where;
    // A folder from make_temp_folder has no owning object here, so the test removes it itself at
    // the end.
    const fs::path outside = make_temp_folder("kvr_test_outside_");
    std::ofstream(outside / "keep.txt") << "y";
    {
        // Two folders with one prefix must still get different paths. The braces end their lives
        // before the checks below, which look at what the destructors left.
        const TempFolder a("kvr_test_");
        const TempFolder b("kvr_test_");
        where = a.path();
        ASSERT_TRUE(fs::is_directory(where));
        EXPECT_NE(where, b.path());
        EXPECT_EQ(where.parent_path(), fs::temp_directory_path());
        EXPECT_EQ(where.filename().string().rfind("kvr_test_", 0), 0u);

        struct stat st {};
        ASSERT_EQ(::stat(where.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions; 0700 is full access for the
        // owner and none for anyone else.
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

TEST(TempFolder, ProcessFolderIsOneAndComesBackWhenRemoved)
{
    const fs::path first = process_temp_folder("kvr_test_proc_");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(process_temp_folder("kvr_test_proc_"), first);
    EXPECT_NE(process_temp_folder("kvr_test_other_"), first);
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A cleaner removed it: the next call makes a fresh private one.
    fs::remove_all(first);
    const fs::path again = process_temp_folder("kvr_test_proc_");
    EXPECT_TRUE(fs::is_directory(again));
    ASSERT_EQ(::stat(again.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder that must sit on another file system than the temporary one (the
// updater's staging, beside the installation) is made in the given parent,
// as private; a parent that cannot take it is named in the error.
TEST(TempFolder, MadeInTheGivenParentFolder)
{
    const TempFolder parent("kvr_test_parent_");
    const fs::path made = make_temp_folder(".app.kvr-new-", parent.path());
    EXPECT_EQ(made.parent_path(), parent.path());
    EXPECT_EQ(made.filename().string().rfind(".app.kvr-new-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path missing = parent.path() / "gone";
    try {
        make_temp_folder("x_", missing);
        ADD_FAILURE() << "no error for a missing parent";
    } catch (const kvr::UserError& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
}

// Work folders that a run which died left behind go at the next start; what
// is young, in use, someone else's, not a folder or not a work folder stays.
TEST(TempFolder, StartUpSweepRemovesOnlyDeadRunsOldWorkFolders)
{
    // The sweep is given this folder, so the system's real temporary folder is not touched by the
    // test.
    const TempFolder root("kvr_test_sweep_");
    // Each folder gets a subfolder with a file in it, so sweeping it takes a recursive removal.
    auto folder = [&](const std::string& name) {
        fs::create_directories(root.path() / name / "sub");
        std::ofstream(root.path() / name / "sub" / "piece.docx") << "x";
        return root.path() / name;
    };
    struct Case {
        const char* name;
        fs::path path;
        bool aged;
        bool swept;
    };
    std::vector<Case> cases = {
        {"a dead build's folder, a day old", folder("kvr_build_dead01"), true, true},
        {"a dead conversion's staging", folder("kvr_pdf_dead02"), true, true},
        {"a dead run's daylight pictures", folder("kvr_ir_vis_dead03"), true, true},
        {"a dead build's folder, an hour old", folder("kvr_final_young4"), false, false},
        {"the user's draft folder", folder("kvr_draft_keep05"), true, false},
        {"another program's folder", folder("build_other6"), true, false},
    };
    // A link with a work folder's name is never followed.
    const fs::path target = folder("link_target");
    fs::create_directory_symlink(target, root.path() / "kvr_build_link07");
    cases.push_back({"a link named like a work folder", root.path() / "kvr_build_link07", true, false});
    cases.push_back({"the link's target", target, true, false});
    // In use by a program that has run for more than a day.
    const char* old_tmp = std::getenv("TMPDIR");
    ::setenv("TMPDIR", root.path().c_str(), 1);
    // Made while TMPDIR points at the sweep root, so it lies among the dead folders. The object
    // must stay alive through the sweep, as that is what makes its folder count as in use.
    auto live = std::make_unique<TempFolder>("kvr_build_");
    if (old_tmp)
        ::setenv("TMPDIR", old_tmp, 1);
    else
        ::unsetenv("TMPDIR");
    cases.push_back({"a running build's folder, a day old", live->path(), true, false});
    // Only root can give a folder to another user, so other accounts run without this case.
    if (::geteuid() == 0) {
        const fs::path theirs = folder("kvr_build_theirs8");
        ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
        cases.push_back({"another user's folder", theirs, true, false});
    }
    for (const auto& c : cases)
        if (c.aged) {
            // Sets the modification time 25 hours back, an hour beyond a day, and leaves the
            // access time alone. AT_SYMLINK_NOFOLLOW ages the link itself instead of its target.
            // Ageing comes last because adding an entry to a folder renews its modification time.
            struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 25 * 3600, 0}};
            ::utimensat(AT_FDCWD, c.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }

    // Counted from the table, three here, so a new case adjusts the expected number by itself.
    const int expected = static_cast<int>(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.swept; }));
    EXPECT_EQ(sweep_stale_work_folders(root.path()), expected);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // symlink_status looks at the link itself, so a remaining link counts even if its target
        // were gone.
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.swept);
    }
    EXPECT_TRUE(fs::exists(live->path() / "."));
    live.reset();
}

}  // namespace
}  // namespace kvr::base
