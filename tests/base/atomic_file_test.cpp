/*
 * Checks that both atomic writers either put the whole new contents in place or fail with a reason
 * and leave the target as it was. Each case runs once per writer in its own temporary folder.
 * Listing the folder with names_in shows whether a temporary file stayed behind, which reading the
 * target alone would miss. A separate test covers reading a whole file back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "support/test_support.h"

namespace kvr::base {
namespace {

namespace fs = std::filesystem;
using kvr::test::read_file;
using kvr::test::TempDir;
using kvr::test::write_file;

// With the error code, a folder that is missing or is really a file gives an empty list instead of
// an exception. The names are sorted because directory iteration has no fixed order.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The durable writer and the scratch one differ only in the wait on the
// disk: both must keep every other promise.
struct Writer {
    const char* name;
    bool (*write)(const fs::path&, std::string_view, std::string*);
};
const Writer writers[] = {{"write_file_atomic", write_file_atomic},
                          {"write_scratch_file_atomic", write_scratch_file_atomic}};

TEST(WriteFileAtomic, CreatesOrReplacesWholeAndLeavesNoSibling)
{
    // An empty `before` means that no target exists yet, which differs from a target that exists
    // and is empty. The binary text is given its length of 10, since a plain literal would end at
    // the NUL.
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string bytes;
    } cases[] = {
        {"new file", std::nullopt, "{\"a\": 1}"},
        {"longer file replaced by a shorter one", std::string(10000, 'x'), "short"},
        {"emptied", "old", ""},
        {"binary with NUL and CR LF", "old", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
    };
    for (const Writer& writer : writers)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(writer.name) + ": " + c.name);
            TempDir tmp;
            const fs::path target = tmp / "state.json";
            if (c.before)
                write_file(target, *c.before);
            std::string reason;
            ASSERT_TRUE(writer.write(target, c.bytes, &reason)) << reason;
            EXPECT_EQ(read_file(target), c.bytes);
            EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
        }
}

TEST(ReadFileBytes, TheWholeFileOrNothing)
{
    TempDir tmp;
    const std::string binary("\x89PNG\r\n\x1a\n\0\xff", 10);
    write_file(tmp / "photo.bin", binary);
    write_file(tmp / "empty.json", "");
    // An empty file gives an empty string and a missing one gives nullopt, so callers can tell the
    // two apart.
    EXPECT_EQ(read_file_bytes(tmp / "photo.bin"), binary);
    EXPECT_EQ(read_file_bytes(tmp / "empty.json"), std::string());
    EXPECT_EQ(read_file_bytes(tmp / "missing.json"), std::nullopt);
}

TEST(WriteFileAtomic, FailureReportsReasonKeepsTargetAndRemovesTemporary)
{
    struct Case {
        const char* name;
        // Makes the situation and returns the target to write.
        std::function<fs::path(const fs::path& root)> arrange;
        // Checks that what stood at the target still stands.
        std::function<void(const fs::path& target)> check_target;
    } cases[] = {
        {"target is a folder",
         [](const fs::path& root) {
             // The folder has something in it so that the check can see that its contents survived
             // as well as the folder.
             fs::create_directories(root / "branding.json" / "inside");
             return root / "branding.json";
         },
         [](const fs::path& target) {
             EXPECT_TRUE(fs::is_directory(target / "inside"));
         }},
        {"folder is missing",
         [](const fs::path& root) { return root / "no such folder" / "branding.json"; },
         [](const fs::path& target) { EXPECT_FALSE(fs::exists(target.parent_path())); }},
        {"folder is a file",
         [](const fs::path& root) {
             // Here the target's parent is a plain file, so names_in gives an empty list both
             // before and after the write.
             write_file(root / "file", "not a folder");
             return root / "file" / "branding.json";
         },
         [](const fs::path& target) {
             EXPECT_EQ(read_file(target.parent_path()), "not a folder");
         }},
        {"unwritable folder",
         [](const fs::path& root) {
             // Permission bits do not stop root; /proc refuses new files to
             // everyone.
             if (::geteuid() == 0)
                 return fs::path("/proc/self/branding.json");
             // Without write permission on the folder no sibling can be created in it, so the
             // write fails although branding.json itself may be writable. Read and execute stay
             // on, because the checks still have to list the folder and read the old file.
             fs::create_directory(root / "locked");
             write_file(root / "locked" / "branding.json", "old");
             fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
             return root / "locked" / "branding.json";
         },
         [](const fs::path& target) {
             // When run as root the target is under /proc/self, where no old file was laid down to
             // compare with.
             if (target.parent_path() != "/proc/self") {
                 EXPECT_EQ(read_file(target), "old");
             }
         }},
    };
    for (const Writer& writer : writers)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(writer.name) + ": " + c.name);
            TempDir tmp;
            const fs::path target = c.arrange(tmp.path());
            // Taken after arrange, so that the files the case itself put there count as expected.
            const auto before = names_in(target.parent_path());
            std::string reason;
            EXPECT_FALSE(writer.write(target, "new contents", &reason));
            EXPECT_FALSE(reason.empty());
            c.check_target(target);
            EXPECT_EQ(names_in(target.parent_path()), before) << "a temporary sibling stayed behind";
            // Unlocked so the temporary folder can go.
            if (target.parent_path() == tmp / "locked")
                fs::permissions(target.parent_path(), fs::perms::owner_all, fs::perm_options::add);
        }
}

}  // namespace
}  // namespace kvr::base
