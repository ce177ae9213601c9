#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <QProcess>
#include <QProcessEnvironment>

#include "support/test_support.h"

namespace fs = std::filesystem;
using kvr::test::TempDir;
using ::testing::HasSubstr;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome kvr_report(const QStringList& args, const fs::path& tmp)
{
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", QString::fromStdString(tmp.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(tmp.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(KVR_REPORT_EXE, args);
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

}  // namespace

TEST(KvrReport, FormsAndExitStatus)
{
    TempDir dir;
    kvr::test::write_file(dir / "not_a_workbook.xlsx", "plain text");
    const QString pdf = QString::fromStdString((dir / "Report.pdf").string());
    struct Case {
        const char* name;
        QStringList args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"too few arguments", {"a.xlsx", "photos"}, 1,
         "<excel> <photos> <sheet_template_ignored> <out.pdf> [--draft] [--converter word|libreoffice]", ""},
        {"finalise without a path", {"--finalize"}, 1, "<out.pdf> --finalize", ""},
        {"finalise without a draft", {pdf, "--finalize", "--converter", "word"}, 1, "",
         "Missing Report.docx. Build a draft first."},
        {"draft of an unreadable workbook",
         {"--converter", "libreoffice", QString::fromStdString((dir / "not_a_workbook.xlsx").string()),
          QString::fromStdString(dir.path().string()), "ignored.docx", pdf, "--draft"},
         1, "", "ERROR: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = kvr_report(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out));
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind("moxe_", 0), 0u) << e.path();
}

namespace {

// Parent pid of a process, from /proc; -1 when it is gone.
pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// Whether a process still runs (a zombie has ended; it only waits to be reaped).
bool running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Every process below `root`, however deep.
std::set<pid_t> descendants(pid_t root)
{
    std::set<pid_t> found{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const pid_t pid = std::stoi(name);
            if (!found.count(pid) && found.count(parent_of(pid))) {
                found.insert(pid);
                grew = true;
            }
        }
    }
    found.erase(root);
    return found;
}

std::string command_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    return cmd;
}

}  // namespace

TEST(KvrReport, NoChildOutlivesAStoppedOrKilledBuild)
{
    const fs::path job = fs::path(KVR_REPORT_EXE).parent_path() / "Sample Job";
    if (!fs::exists(job / "Riverside Inventory.xlsx"))
        GTEST_SKIP() << "the Sample Job was not built beside kvr-report";
    struct Case {
        const char* name;
        int signal;
        const char* child;  // stop when a child whose command holds this runs
    } cases[] = {
        {"SIGTERM while ExifTool runs", SIGTERM, "exiftool"},
        {"kill -9 while ExifTool runs", SIGKILL, "exiftool"},
        {"SIGTERM while LibreOffice converts", SIGTERM, "soffice"},
        {"kill -9 while LibreOffice converts", SIGKILL, "soffice"},
        {"Ctrl-C while LibreOffice converts", SIGINT, "soffice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", QString::fromStdString(dir.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(dir.path().string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KVR_FLIR_READER", "exiftool");
        p.setProcessEnvironment(env);
        p.start(KVR_REPORT_EXE, {"--converter", "libreoffice", QString::fromStdString((job / "Riverside Inventory.xlsx").string()),
                                 QString::fromStdString((job / "Photos").string()), "ignored.docx",
                                 QString::fromStdString((dir / "Report.pdf").string()), "--draft"});
        ASSERT_TRUE(p.waitForStarted());
        const pid_t pid = static_cast<pid_t>(p.processId());
        std::set<pid_t> children;
        bool seen = false;
        for (int i = 0; i < 12000 && !seen && p.state() == QProcess::Running; ++i) {
            children = descendants(pid);
            for (pid_t child : children)
                seen = seen || command_of(child).find(c.child) != std::string::npos;
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(seen) << "no " << c.child << " child was seen";
        ::kill(pid, c.signal);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
        children.merge(descendants(pid));
        std::set<pid_t> left = children;
        for (int i = 0; i < 500 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::erase_if(left, [](pid_t child) { return !running(child); });
        }
        for (pid_t child : left)
            ADD_FAILURE() << "child " << child << " survived: " << command_of(child);
        if (c.signal != SIGKILL)
            for (const auto& e : fs::directory_iterator(dir.path()))
                EXPECT_NE(e.path().filename().string().rfind("moxe_", 0), 0u) << e.path();
    }
}
