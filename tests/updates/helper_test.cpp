/*
 * Runs the generated update script with sh and checks the installation it leaves. make_install
 * builds the old version, release and prepare turn a list of entries into a zip and a prepared
 * swap, and the script then swaps the folders, starts the program and keeps the new version or
 * restores the old one. Results are read from files: release.txt tells which version is in place,
 * update.log what the script did, and launches.txt which version ran. The started program can
 * outlive the script, so each case has a folder of its own.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"
#include "update_fixture.h"
#include "updates/helper_script.h"
#include "updates/updates.h"

namespace fs = std::filesystem;

namespace kvr::updates {
namespace {

using testing::Entry;

// The real helper script, swap tool and start-up guard on an installation of
// a small program (fake_app) in a temporary folder.
class HelperTest : public testing::UpdateTest {
protected:
    // The name gives each installation its own parent folder, because fake_app writes launches.txt
    // beside the installation and a test counts what lies there.
    fs::path make_install(const std::string& name)
    {
        const fs::path install = m_tmp / name / "KVR Suite";
        fs::create_directories(install / "Templates - Edit These");
        fs::copy_file(FAKE_APP_EXE, install / "kvr");
        fs::copy_file(SWAP_TOOL_EXE, install / SWAP_TOOL);
        kvr::test::write_file(install / "release.txt", "old");
        // No release in these tests contains this file, so it survives an update only if it is
        // carried over.
        kvr::test::write_file(install / "Templates - Edit These" / "mine.docx", "user's");
        return install;
    }
    std::vector<Entry> release(const std::string& program, const std::string& name = "new")
    {
        // 0100755 is a regular file with mode 0755, so it can be run once unpacked. An empty
        // program leaves kvr out of the archive altogether.
        std::vector<Entry> entries{{"release.txt", name}, {SWAP_TOOL, kvr::test::read_file(SWAP_TOOL_EXE), 0100755}};
        if (!program.empty())
            entries.push_back({"kvr", program, 0100755});
        return entries;
    }
    PreparedSwap prepare(const fs::path& install, const std::vector<Entry>& entries)
    {
        const std::string zip = testing::make_zip(entries);
        m_archive = ArchiveFile::create("1.32.0");
        EXPECT_EQ(::write(m_archive->fd(), zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
        // The digest comes from the file just written, so the integrity check passes and the test
        // gets as far as the swap.
        return _prepare_swap(*m_archive, install, "kvr", sha256_of(m_archive->path()), {5, UNPACKED_MAX_BYTES});
    }
    // Blocks until the script ends and returns the status from std::system, which is 0 only when
    // the script exits with 0. The id names the application the script should wait for.
    static int run(const fs::path& script, long pid = 0)
    {
        const std::string command =
            "sh " + internal::sh_quote(script.string()) + " " + std::to_string(pid);
        return std::system(command.c_str());
    }
    static std::string log_of(const PreparedSwap& p) { return kvr::test::read_file(p.script.parent_path() / "update.log"); }
    // Waits for the relaunched program's line (it may still be starting).
    static std::string launches(const fs::path& install, size_t lines)
    {
        std::string text;
        // Up to 100 tries 100 ms apart, about 10 seconds. After that the text read so far is
        // returned, and the caller's check fails on it.
        for (int i = 0; i < 100; ++i) {
            if (fs::exists(install.parent_path() / "launches.txt"))
                text = kvr::test::read_file(install.parent_path() / "launches.txt");
            // fake_app ends each line with a newline, so counting newlines leaves out a line that
            // is still being written.
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return text;
    }
    std::shared_ptr<ArchiveFile> m_archive;
};

// The first row keeps the new version; the other two must end with the old one in place and
// running again. Their archives hold no program that writes to launches.txt, so the line found
// there comes from the restored version.
TEST_F(HelperTest, InstallsTheNewVersionOrRollsBack)
{
    const std::string program = kvr::test::read_file(FAKE_APP_EXE);
    struct Case {
        const char* what;
        std::string program;
        std::string installed;
        std::string log_line;
    } cases[] = {
        {"starts", program, "new", "[KVR update] new version started"},
        {"no program in the archive", "", "old", "[KVR update] new exe missing after swap"},
        {"exits at start", "#!/bin/sh\nexit 1\n", "old", "[KVR update] new version did not start"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path install = make_install("case" + std::to_string(n++));
        const PreparedSwap p = prepare(install, release(c.program));
        ASSERT_TRUE(p.ok) << p.message;
        // A rollback also exits with 0, so the outcome has to be read from the log and the files.
        EXPECT_EQ(run(p.script), 0);
        const std::string log = log_of(p);
        EXPECT_NE(log.find("[KVR update] started "), std::string::npos) << log;
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        EXPECT_NE(log.find("[KVR update] finished "), std::string::npos) << log;
        EXPECT_EQ(kvr::test::read_file(install / "release.txt"), c.installed);
        EXPECT_EQ(kvr::test::read_file(install / "Templates - Edit These" / "mine.docx"), "user's");
        EXPECT_FALSE(fs::exists(flag_path(install)));
        EXPECT_TRUE(fs::exists(install / "update.log"));
        const bool failed = c.installed == "old";
        EXPECT_EQ(fs::exists(install / "update_failed.txt"), failed);
        // The version that stays is the one running afterwards.
        EXPECT_NE(launches(install, 1).find(c.installed), std::string::npos);
        if (!failed) {
            EXPECT_FALSE(fs::exists(m_archive->path())) << "the archive is cleaned up";
            // A staging folder or a kept previous version left behind would raise this count above
            // 2.
            size_t siblings = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(install.parent_path()))
                ++siblings;
            EXPECT_EQ(siblings, 2u) << "only the installation and launches.txt remain";
        } else {
            EXPECT_NE(log.find("previous version restored"), std::string::npos) << log;
        }
    }
}

// After the helper was killed, the next start hands over to a new helper
// that finishes (or reverts) the swap, wherever the first one stopped.
TEST_F(HelperTest, NextStartFinishesAnInterruptedSwap)
{
    // A child that exits at once and is reaped leaves an id that no longer names a process, like
    // that of a killed helper. It leaves through _exit so that it doesn't run the exit handlers
    // inherited from the test.
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    struct Case {
        const char* what;
        bool swapped;
        const char* log_line;
    } cases[] = {
        {"killed before the swap", false, "swapped - the previous version is kept in"},
        {"killed after the swap", true, "resuming: the new version is already in place"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path install = make_install("resume" + std::to_string(n++));
        const PreparedSwap p = prepare(install, release(kvr::test::read_file(FAKE_APP_EXE)));
        ASSERT_TRUE(p.ok) << p.message;
        // Does by hand the swap that the first helper had finished before it was killed, using the
        // staged path written in the script.
        if (c.swapped) {
            const std::string staged = kvr::test::read_file(p.script);
            // The searched text is 9 characters long: a newline, the six letters of STAGED, the
            // equals sign and the quote. Adding 9 gives the first character of the path.
            const auto at = staged.find("\nSTAGED='") + 9;
            const std::string staged_dir = staged.substr(at, staged.find("'\n", at) - at);
            ASSERT_EQ(std::system(("'" + (install / SWAP_TOOL).string() + "' '" + staged_dir + "' '" +
                                   install.string() + "'").c_str()), 0);
        }
        // The flag holds three lines: the state, the helper's process id and the script to run
        // again. With a dead id, nobody is still working on the swap.
        kvr::test::write_file(flag_path(install), "updating\n" + std::to_string(dead) + "\n" + p.script.string() + "\n");
        EXPECT_EQ(update_guard(install), GuardAction::Exit);
        std::string log;
        // The new helper runs apart from this process, so its log is polled for up to 300 x 100 ms
        // = 30 seconds. The finished line comes before the files are checked.
        for (int i = 0; i < 300 && log.find("finished") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            log = log_of(p);
        }
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        EXPECT_NE(log.find("new version started"), std::string::npos) << log;
        EXPECT_EQ(kvr::test::read_file(install / "release.txt"), "new");
        EXPECT_FALSE(fs::exists(flag_path(install)));
    }
}

// The helper waits for and ends only the application it was given, and
// only when that process runs the installed program.
TEST_F(HelperTest, NeverEndsAnotherProgram)
{
    const fs::path install = make_install("other");
    const pid_t other = ::fork();
    // If exec fails, the child must leave here, or it would go on as a second copy of the test
    // program.
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const PreparedSwap p = prepare(install, release(kvr::test::read_file(FAKE_APP_EXE)));
    ASSERT_TRUE(p.ok) << p.message;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(p.script, other), 0);
    // The stranger sleeps for 60 seconds, so a script that waited for it to end would go well past
    // 25.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << "it waited for a stranger";
    EXPECT_EQ(::kill(other, 0), 0) << "a process that is not the application was ended";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(kvr::test::read_file(install / "release.txt"), "new");
}

}  // namespace
}  // namespace kvr::updates
