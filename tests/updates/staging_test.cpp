/*
 * Checks what _prepare_swap does with an archive before any swap: it verifies the digest, unpacks
 * beside the installation, carries over the user's files and writes a script. The tests read the
 * staged folder's path back from that script and look inside the folder. A refusal must leave
 * nothing beside the installation, which siblings() shows. No test here runs the script; one moves
 * the staged folder into place by hand to act as a finished update. The start-up guard's handling
 * of a flag's age is tested separately at the end.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"
#include "update_fixture.h"
#include "updates/updates.h"

namespace fs = std::filesystem;

namespace kvr::updates {
namespace {

using testing::Entry;

class StagingTest : public testing::UpdateTest {
protected:
    void SetUp() override
    {
        UpdateTest::SetUp();
        // The installation gets a parent folder to itself, so whatever staging leaves beside it is
        // not mixed with other files in m_tmp.
        m_install = m_tmp / "parent" / "KVR Suite";
        fs::create_directories(m_install / "Templates - Edit These");
        kvr::test::write_file(m_install / "kvr", "old program");
        kvr::test::write_file(m_install / SWAP_TOOL, "#!/bin/sh\n");
        fs::permissions(m_install / SWAP_TOOL, fs::perms(0755));
    }
    std::shared_ptr<ArchiveFile> archive_of(const std::string& bytes)
    {
        auto archive = ArchiveFile::create("1.32.0");
        EXPECT_EQ(::write(archive->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return archive;
    }
    PreparedSwap prepare(const std::vector<Entry>& entries, std::int64_t max_unpacked = UNPACKED_MAX_BYTES)
    {
        auto archive = archive_of(testing::make_zip(entries));
        m_last_archive = archive;
        // The digest is computed from the same bytes, so the integrity check passes and a refusal
        // comes from the entries or the size limit.
        return _prepare_swap(*archive, m_install, "kvr", sha256_of(archive->path()), {90, max_unpacked});
    }
    // Folders the staging left beside the installation.
    std::vector<fs::path> siblings()
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(m_install.parent_path()))
            if (e.path() != m_install)
                out.push_back(e.path());
        return out;
    }
    // Reads a line of the form NAME='value' from the script, so the name must be one that the
    // script sets. The value ends at a quote followed by a newline.
    std::string script_value(const PreparedSwap& p, const std::string& name)
    {
        const std::string script = kvr::test::read_file(p.script);
        const auto at = script.find("\n" + name + "='");
        // Skips the newline, the name, the equals sign and the quote: for UNPACK that is 6 + 3 = 9
        // characters.
        const auto start = at + name.size() + 3;
        return script.substr(start, script.find("'\n", start) - start);
    }
    fs::path m_install;
    std::shared_ptr<ArchiveFile> m_last_archive;
};

// Each archive also holds a good kvr, so the refusal is due to the second entry. One bad entry
// rejects the whole archive; it is not just skipped.
TEST_F(StagingTest, RefusesUnsafeEntriesAndChangesNothing)
{
    struct Case {
        const char* what;
        // The path a/../../kvr goes one folder down and two up, so it ends one level above the
        // target. For the symlink the contents are the path it points to, and the S_IF values give
        // the entry's file type.
        Entry entry;
    } cases[] = {
        {"absolute path", {"/etc/kvr", "x"}},
        {"parent step", {"../kvr", "x"}},
        {"parent step inside", {"a/../../kvr", "x"}},
        {"backslash", {"a\\..\\kvr", "x"}},
        {"dot", {"./kvr", "x"}},
        {"empty piece", {"a//kvr", "x"}},
        {"drive letter", {"C:/kvr", "x"}},
        {"symlink", {"link", "/etc/passwd", S_IFLNK | 0777}},
        {"device", {"dev", "", S_IFCHR | 0644}},
        {"fifo", {"fifo", "", S_IFIFO | 0644}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PreparedSwap p = prepare({{"kvr", "new program"}, c.entry});
        EXPECT_FALSE(p.ok);
        EXPECT_NE(p.message.find("Not installed"), std::string::npos) << p.message;
        EXPECT_TRUE(siblings().empty());
        EXPECT_EQ(kvr::test::read_file(m_install / "kvr"), "old program");
    }
    EXPECT_FALSE(fs::exists(m_tmp / "etc"));
}

TEST_F(StagingTest, ChecksTheBytesItUnpacks)
{
    const std::string zip = testing::make_zip({{"kvr", "new program"}});
    auto archive = archive_of(zip);
    const std::string digest = sha256_of(archive->path());
    std::string upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The listed digest may be in capitals and have blanks or a newline around it.
    EXPECT_TRUE(verify_download(archive->fd(), " " + upper + "\n"));

    std::string flipped = zip;
    // Flips the lowest bit of the middle byte. The length stays the same, so the digest is what
    // gives the change away.
    flipped[flipped.size() / 2] ^= 1;
    auto bad = archive_of(flipped);
    const PreparedSwap p = _prepare_swap(*bad, m_install, "kvr", digest);
    EXPECT_EQ(p.message, "The downloaded update failed its integrity check. Please try again.");
    auto not_zip = archive_of("not a zip at all");
    // The digest is right for these bytes, so this one is refused for not being a zip.
    EXPECT_FALSE(_prepare_swap(*not_zip, m_install, "kvr", sha256_of(not_zip->path())).ok);
    // The archive itself is good; a blank digest counts as none and must not let it through
    // unchecked.
    EXPECT_EQ(_prepare_swap(*archive, m_install, "kvr", "  ").message,
              "This update has no checksum, so it can't be verified. Not installed.");
    EXPECT_TRUE(siblings().empty());
}

TEST_F(StagingTest, StopsAZipBomb)
{
    // The zeros take 1 << 20 = 1048576 bytes, twice the limit of 1 << 19 = 524288. The limit
    // applies to the unpacked size, whatever the size of the zip.
    const PreparedSwap p = prepare({{"kvr", "new"}, {"zeros", std::string(1 << 20, '\0')}}, 1 << 19);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.message.find("unpacks to more than"), std::string::npos) << p.message;
    EXPECT_TRUE(siblings().empty());
}

TEST_F(StagingTest, StagesTheOnlyTopFolderOrTheTopLevel)
{
    // Everything lies in one top folder, so that folder is staged and kvr ends up directly inside
    // the new installation.
    const PreparedSwap inner = prepare({{"KVR Suite 1.32/", ""}, {"KVR Suite 1.32/kvr", "new"}});
    ASSERT_TRUE(inner.ok) << inner.message;
    EXPECT_EQ(fs::path(script_value(inner, "STAGED")).filename(), "KVR Suite 1.32");
    EXPECT_EQ(kvr::test::read_file(fs::path(script_value(inner, "STAGED")) / "kvr"), "new");

    // With two files at the top there is no single folder to step into, so the unpack folder
    // itself is staged.
    const PreparedSwap flat = prepare({{"kvr", "new"}, {"readme.txt", "r"}});
    ASSERT_TRUE(flat.ok) << flat.message;
    EXPECT_EQ(script_value(flat, "STAGED"), script_value(flat, "UNPACK"));
    // The executable runs even when the archive kept no modes; the staged
    // folder is as open as the installation, not private.
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(script_value(flat, "STAGED")) / "kvr").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    struct stat install_st {};
    ::stat(m_install.c_str(), &install_st);
    ::stat(script_value(flat, "STAGED").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, install_st.st_mode & 0777);
}

TEST_F(StagingTest, CarriesTheUsersFilesAndEditedTemplates)
{
    // Only a path, so it stays valid when the installation is removed and v2 is moved to the same
    // place.
    const fs::path templates = m_install / "Templates - Edit These";
    // The first update from a release records what it shipped ...
    kvr::test::write_file(m_install / "user notes.txt", "mine");
    const PreparedSwap first = prepare({{"kvr", "v2"},
                                        {"Templates - Edit These/report.docx", "report v2"},
                                        {"Templates - Edit These/inventory.xlsx", "inventory v2"},
                                        {"dropped.dll", "only in v2"}});
    ASSERT_TRUE(first.ok) << first.message;
    const fs::path v2 = script_value(first, "STAGED");
    EXPECT_EQ(kvr::test::read_file(v2 / "user notes.txt"), "mine");
    // ... so that once it is installed, the next update can tell edits apart.
    fs::remove_all(m_install);
    // Acts as the finished swap: the staged folder becomes the installation, together with the
    // record of what v2 shipped.
    fs::rename(v2, m_install);
    // report.docx now differs from what v2 shipped while inventory.xlsx does not, so the next
    // update must keep the first and replace the second.
    kvr::test::write_file(templates / "report.docx", "report v2, edited by the user");
    fs::create_directories(templates / "My clients");
    kvr::test::write_file(templates / "My clients" / "acme.docx", "acme");
    // Moved back an hour so that a copy which took the current time instead of the file's own
    // would show.
    const auto edited_time = fs::last_write_time(templates / "report.docx") - std::chrono::hours(1);
    fs::last_write_time(templates / "report.docx", edited_time);

    const PreparedSwap second = prepare({{"kvr", "v3"},
                                         {"Templates - Edit These/report.docx", "report v3"},
                                         {"Templates - Edit These/inventory.xlsx", "inventory v3"},
                                         {"Templates - Edit These/new.docx", "new in v3"}});
    ASSERT_TRUE(second.ok) << second.message;
    const fs::path v3 = script_value(second, "STAGED");
    struct Expect {
        const char* path;
        const char* contents;
    } expected[] = {
        {"kvr", "v3"},
        {"Templates - Edit These/report.docx", "report v2, edited by the user"},
        {"Templates - Edit These/inventory.xlsx", "inventory v3"},
        {"Templates - Edit These/new.docx", "new in v3"},
        {"Templates - Edit These/My clients/acme.docx", "acme"},
        {"user notes.txt", "mine"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(kvr::test::read_file(v3 / e.path), e.contents);
    }
    EXPECT_EQ(fs::last_write_time(v3 / "Templates - Edit These/report.docx"), edited_time);
    // dropped.dll came with v2 and is not in v3, so it goes. user notes.txt is in no release
    // either, but was never shipped, so it is carried over.
    EXPECT_FALSE(fs::exists(v3 / "dropped.dll")) << "a file of the old release is not the user's";
}

// Without a flag the program starts. A flag 5 minutes old still holds it back, while one of 11
// minutes is past the limit and is removed, so an update that died can't block the program for
// good.
TEST_F(StagingTest, GuardFollowsTheFlagsAge)
{
    const fs::path flag = flag_path(m_install);
    EXPECT_EQ(flag.parent_path(), updates_dir());
    EXPECT_EQ(update_guard(m_install), GuardAction::Start);
    kvr::test::write_file(flag, "updating\n");
    struct Case {
        int age_minutes;
        GuardAction action;
        bool flag_kept;
    } cases[] = {{5, GuardAction::Exit, true}, {11, GuardAction::Start, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age_minutes);
        kvr::test::write_file(flag, "updating\n");
        fs::last_write_time(flag, fs::file_time_type::clock::now() - std::chrono::minutes(c.age_minutes));
        EXPECT_EQ(update_in_progress(UPDATE_FLAG_MAX_AGE, m_install), c.flag_kept);
        // Written again because update_in_progress removes an old flag. Otherwise the guard would
        // find none in the 11-minute row and start for that reason. Writing also resets the time,
        // so the age is set once more.
        kvr::test::write_file(flag, "updating\n");
        fs::last_write_time(flag, fs::file_time_type::clock::now() - std::chrono::minutes(c.age_minutes));
        EXPECT_EQ(update_guard(m_install), c.action);
        EXPECT_EQ(fs::exists(flag), c.flag_kept);
    }
}

}  // namespace
}  // namespace kvr::updates
