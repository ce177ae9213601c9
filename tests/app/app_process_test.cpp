/*
 * Starts the real program as a child process in a private temporary folder, then checks from
 * outside what it deletes and how it dies. The order matters: the folders exist before the start,
 * and the list of children is taken while the program is still alive.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <QProcess>
#include <QProcessEnvironment>

#include "support/processes.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using kvr::test::TempDir;

namespace {

// Keeps only direct children; grandchildren are filtered out by asking for each descendant's
// parent.
std::set<pid_t> children_of(pid_t root)
{
    std::set<pid_t> found;
    for (pid_t pid : kvr::test::process_descendants(root))
        if (kvr::test::process_parent(pid) == root)
            found.insert(pid);
    return found;
}

}  // namespace

// The desktop program sweeps the work folders a dead run left at start, and
// ends on SIGTERM, its children with it.
TEST(DesktopProcess, SweepsDeadRunsFoldersAtStartAndEndsOnSigterm)
{
    TempDir dir;
    fs::create_directories(dir / "tmp");
    const fs::path dead = dir / "tmp" / "kvr_build_dead01";
    const fs::path young = dir / "tmp" / "kvr_build_young2";
    for (const auto& p : {dead, young}) {
        fs::create_directories(p / "_templates");
        kvr::test::write_file(p / "_templates" / "front.docx", "piece");
    }
    // Set after the files are written, because adding an entry to the folder would renew its time.
    fs::last_write_time(dead, fs::file_time_type::clock::now() - std::chrono::hours(25));

    QProcess app;
    auto env = QProcessEnvironment::systemEnvironment();
    // Points the program at the prepared folders, away from the user's own temporary files and
    // settings.
    env.insert("TMPDIR", QString::fromStdString((dir / "tmp").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    app.setProcessEnvironment(env);
    app.start(KVR_APP_EXE, {});
    ASSERT_TRUE(app.waitForStarted());
    // Waits at most 15 seconds (1500 × 10 ms).
    for (int i = 0; i < 1500 && fs::exists(dead); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(dead)) << "a dead run's day-old work folder was not swept";
    EXPECT_TRUE(fs::exists(young)) << "a young work folder may belong to a run in progress";
    ASSERT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();

    const pid_t pid = static_cast<pid_t>(app.processId());
    // Once the parent is dead its children get another parent and could no longer be found through
    // it.
    const std::set<pid_t> children = children_of(pid);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(app.waitForFinished(10000)) << "SIGTERM did not end the program";
    // Qt reports death by a signal as a crash exit, so the program must not turn SIGTERM into a
    // normal exit.
    EXPECT_EQ(app.exitStatus(), QProcess::CrashExit);
    for (pid_t child : children) {
        bool gone = false;
        // Each child gets up to five seconds to disappear.
        for (int i = 0; i < 250 && !gone; ++i) {
            gone = !kvr::test::process_running(child);
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone) << "child " << child << " outlived the program";
    }
}
