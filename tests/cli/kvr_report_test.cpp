/*
 * Runs the built kvr-report as a child process and judges it by its exit status, its two output
 * streams and the files it leaves. The tests work in folders of their own and point the program's
 * temporary and settings folders there, so leftovers can be found by name. Where nothing may
 * change, names and bytes are recorded before the run and compared after it. Status 0 is success,
 * 1 a run that failed or lacked arguments, and 2 a refused option value or report path. Tests that
 * need the Sample Job, the templates or private mounts skip themselves when these are not
 * available.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <map>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "support/processes.h"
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

// The program's work folders in a temporary folder.
std::set<std::string> work_folders(const fs::path& tmp)
{
    std::set<std::string> found;
    // Only direct entries count, and only by prefix, so reports, settings and inputs in the same
    // folder do not disturb the result. An empty set means that the program cleaned up.
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("kvr_", 0) == 0)
            found.insert(e.path().filename().string());
    return found;
}

// The folder given serves as both the temporary and the settings folder, and it must exist
// already.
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
    // An exit code means nothing after a crash or a fatal signal, so that case becomes -1, a
    // status none of the tests expects.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

}  // namespace

TEST(KvrReport, FormsAndExitStatus)
{
    TempDir dir;
    // The name passes as a workbook but the content does not, so the run gets past the argument
    // checks and fails on reading, with status 1 rather than 2.
    kvr::test::write_file(dir / "not_a_workbook.xlsx", "plain text");
    const QString pdf = QString::fromStdString((dir / "Report.pdf").string());
    struct Case {
        const char* name;
        QStringList args;
        int status;
        // An empty text is part of any output, so "" in out or err leaves that stream unchecked.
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
        {"an unknown sheet order", {"a.xlsx", "photos", "x", pdf, "--order", "sideways"}, 2, "",
         "ERROR: --order takes photos (sheets by photo name) or rows"},
        {"a sheet order without its value", {"a.xlsx", "photos", "x", pdf, "--order"}, 2, "", "--order takes"},
        // The option and its value leave four arguments: the run goes on.
        {"the row order taken",
         {QString::fromStdString((dir / "not_a_workbook.xlsx").string()), "--order", "rows",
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
    // The cases share one folder, so a work folder left by any of them, failed builds included,
    // shows up here.
    EXPECT_EQ(work_folders(dir.path()), std::set<std::string>{});
}

TEST(KvrReport, NoChildOutlivesAStoppedOrKilledBuild)
{
    const fs::path job = fs::path(KVR_REPORT_EXE).parent_path() / "Sample Job";
    if (!fs::exists(job / "Riverside Inventory.xlsx"))
        GTEST_SKIP() << "the Sample Job was not built beside kvr-report";
    struct Case {
        const char* name;
        // SIGTERM and SIGINT can be caught, which gives the program a chance to stop its children
        // and clean up. SIGKILL cannot, so there the children have to end without any help from
        // their parent's handlers.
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
        // Two cases wait for a child whose command holds "exiftool", so the environment names that
        // reader for the run.
        env.insert("KVR_FLIR_READER", "exiftool");
        p.setProcessEnvironment(env);
        p.start(KVR_REPORT_EXE, {"--converter", "libreoffice", QString::fromStdString((job / "Riverside Inventory.xlsx").string()),
                                 QString::fromStdString((job / "Photos").string()), "ignored.docx",
                                 QString::fromStdString((dir / "Report.pdf").string()), "--draft"});
        // processId() is 0 until the process has started, so the pid may be taken only after this
        // wait.
        ASSERT_TRUE(p.waitForStarted());
        const pid_t pid = static_cast<pid_t>(p.processId());
        std::set<pid_t> children;
        bool seen = false;
        // Polls every 5 ms, up to 12000 times, which is about a minute or more. The loop also ends
        // when the program does, so a build that fails early is reported at once by the assertion
        // below.
        for (int i = 0; i < 12000 && !seen && p.state() == QProcess::Running; ++i) {
            // The set is taken anew in each round, so it ends up holding the whole tree at the
            // moment the wanted child was seen, not just that child.
            children = kvr::test::process_descendants(pid);
            for (pid_t child : children)
                seen = seen || kvr::test::process_command(child).find(c.child) != std::string::npos;
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(seen) << "no " << c.child << " child was seen";
        ::kill(pid, c.signal);
        ASSERT_TRUE(p.waitForFinished(30000));
        // Qt reports CrashExit for a process ended by a signal. A handler that cleaned up and then
        // exited normally would fail here: the program has to die by the signal it was sent.
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
        // A child whose parent has died is handed to another process and can no longer be found
        // from pid. The set taken before the signal is therefore kept, and anything still listed
        // is only added to it.
        children.merge(kvr::test::process_descendants(pid));
        std::set<pid_t> left = children;
        // Children get 500 rounds of 20 ms, about ten seconds, to end. Those that are gone drop
        // out of the set, and the wait is over once it is empty.
        for (int i = 0; i < 500 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::erase_if(left, [](pid_t child) { return !kvr::test::process_running(child); });
        }
        for (pid_t child : left)
            ADD_FAILURE() << "child " << child << " survived: " << kvr::test::process_command(child);
        // After a signal that can be caught the work folders must be gone already, so the sweep
        // below concerns only kill -9.
        if (c.signal != SIGKILL) {
            EXPECT_EQ(work_folders(dir.path()), std::set<std::string>{});
            continue;
        }
        // No time to clean up after kill -9: the next start sweeps what is
        // left once it is a day old.
        const auto left_behind = work_folders(dir.path());
        // Without a leftover the sweep below would have nothing to remove and its check would pass
        // for no reason.
        EXPECT_FALSE(left_behind.empty());
        // 25 hours puts the folders just past the age of a day without waiting for it.
        for (const auto& name : left_behind)
            fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(25));
        // A run without arguments only ends with status 1, yet it has to sweep as any start does.
        const Outcome r = kvr_report({}, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(work_folders(dir.path()), std::set<std::string>{});
    }
}

namespace {

// Every file below the given paths (a file or a folder) with its bytes.
std::map<fs::path, std::string> contents(const std::vector<fs::path>& roots)
{
    std::map<fs::path, std::string> all;
    auto read = [&](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // A file that cannot be opened is recorded with empty bytes instead of being left out, so
        // its path still takes part in the comparison.
        all[p] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (const auto& root : roots) {
        if (fs::is_directory(root)) {
            // The iterator does not descend into linked folders, but is_regular_file() follows a
            // link to a file. Such a link is therefore recorded under its own path with the bytes
            // of its target.
            for (const auto& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file())
                    read(e.path());
        } else {
            read(root);
        }
    }
    return all;
}

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    // Folders, hidden files and links count as well, so this notices an added empty folder, which
    // contents() does not record.
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

// A report path that would overwrite what the build reads, or that is no
// PDF file, is refused with status 2 before anything is written.
TEST(KvrReport, BadReportPathsAreRefusedAndTouchNothing)
{
    const fs::path job = fs::path(KVR_REPORT_EXE).parent_path() / "Sample Job";
    // The template is the real one beside the program, not a copy, so it is part of the recorded
    // contents and a build that wrote through the link would be noticed.
    const fs::path tpl = fs::path(KVR_REPORT_EXE).parent_path() / "Templates - Edit These" / "Report Template.docx";
    if (!fs::exists(job / "Riverside Inventory.xlsx") || !fs::exists(tpl))
        GTEST_SKIP() << "the Sample Job or the templates were not built beside kvr-report";
    TempDir dir;
    const fs::path inv = dir / "inv.xlsx";
    // Some cases name the workbook or a photograph as the report to write, so the test works on
    // copies and keeps the Sample Job out of reach.
    fs::copy_file(job / "Riverside Inventory.xlsx", inv);
    // Without options fs::copy takes the files directly in the folder and leaves its subfolders
    // out.
    fs::copy(job / "Photos", dir / "photos");
    fs::path photo;
    // The iterator gives no fixed order; taking the smallest path picks the same photograph in
    // each run.
    for (const auto& e : fs::directory_iterator(dir / "photos"))
        if (e.path().extension() == ".jpg" && (photo.empty() || e.path() < photo))
            photo = e.path();
    ASSERT_FALSE(photo.empty());
    kvr::test::write_file(dir / "r.docx", "the draft, edited by hand");
    kvr::test::write_file(dir / "d.docx", "another draft");
    // The name ends in ".pdf", so the check of the ending lets it through and the folder itself
    // has to be noticed.
    fs::create_directories(dir / "folder.pdf" / "inside");
    kvr::test::write_file(dir / "folder.pdf" / "inside" / "keep.txt", "keep");
    fs::create_symlink(inv, dir / "workbook link.pdf");
    fs::create_symlink(tpl, dir / "template link.pdf");
    // A hard link is the same file under a second name. Resolving links or comparing paths does
    // not reveal that; only the identity of the file does.
    fs::create_hard_link(photo, dir / "photo.pdf");
    // d.docx is where the draft of d.pdf belongs, and here both names are one file, so writing the
    // PDF would destroy the draft.
    fs::create_hard_link(dir / "d.docx", dir / "d.pdf");
    // A draft whose name is taken by the workbook: "Job.pdf" drafts into
    // "Job.docx", here a link to the workbook.
    fs::create_symlink(inv, dir / "Job.docx");
    // Made before the snapshots, so that the folder is in the listing. It also holds the program's
    // settings and temporary files during the runs, and a file left in it counts as a change.
    fs::create_directories(dir / "tmp");

    const auto before = contents({dir.path(), tpl});
    const auto listing = names_in(dir.path());
    auto build = [&](const fs::path& out) {
        return QStringList{q(inv), q(dir / "photos"), "ignored.docx", q(out), "--draft"};
    };
    struct Case {
        const char* name;
        QStringList args;
        const char* message;
    } cases[] = {
        {"a Word file", build(dir / "r.docx"), "must be saved as a PDF file whose name ends in \".pdf\""},
        {"the workbook itself", build(inv), "must be saved as a PDF file"},
        {"no name before .pdf", build(dir / ".pdf"), "must be saved as a PDF file"},
        {"a folder", build(dir / "folder.pdf"), "folder.pdf is a folder, not a file."},
        {"a link to the workbook", build(dir / "workbook link.pdf"), "is the workbook"},
        {"a link to the template", build(dir / "template link.pdf"), "is the report template"},
        {"a hard link of a photograph", build(dir / "photo.pdf"), "is the photograph"},
        {"a hard link of its own draft", build(dir / "d.pdf"), "is the draft report"},
        {"a draft name taken by the workbook", build(dir / "Job.pdf"), "The draft report"},
        {"finalising into a folder", {q(dir / "folder.pdf"), "--finalize"}, "is a folder, not a file."},
        {"finalising into a Word file", {q(dir / "r.docx"), "--finalize"}, "must be saved as a PDF file"},
        {"finalising over its own draft", {q(dir / "d.pdf"), "--finalize"}, "is the draft report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = kvr_report(c.args, dir / "tmp");
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_THAT(r.err, HasSubstr("Choose "));
        // A plain truth check keeps the bytes of whole workbooks and pictures out of the failure
        // message, which an equality check would print.
        EXPECT_TRUE(contents({dir.path(), tpl}) == before) << "an input changed";
        EXPECT_EQ(names_in(dir.path()), listing);
    }
}

// Finalising onto a full disk keeps the earlier PDF and leaves no stray
// file; a held PDF gets a numbered name instead. A small tmpfs stands for
// the full disk and bind mounts for the held files, in a private mount
// namespace.
TEST(KvrReport, FullDiskKeepsTheEarlierReportAndHeldOnesGetANewName)
{
    // Tries the whole sequence once in a throwaway namespace. Any failing step, a missing unshare
    // included, gives a status other than 0 and skips the test.
    if (std::system("unshare -rm sh -c 'd=$(mktemp -d) && mount -t tmpfs -o size=64k tmpfs \"$d\" && umount \"$d\" "
                    "&& rmdir \"$d\"' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here (unshare -rm failed)";
    TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "small");
    fs::create_directories(dir / "held");
    fs::create_directories(dir / "bin");
    // The two PDFs are made with different sizes, so cmp in the script can tell which of them is
    // at a path.
    kvr::test::write_file(dir / "earlier.pdf", kvr::test::one_page_pdf(100));
    kvr::test::write_file(dir / "new.pdf", kvr::test::one_page_pdf(200 * 1024));
    kvr::test::write_file(dir / "draft.docx", "draft");
    // LibreOffice's stand-in writes the new PDF into --outdir.
    kvr::test::write_file(dir / "bin" / "soffice",
                          "#!/bin/sh\nwhile [ \"$1\" != \"--outdir\" ]; do shift; done\ncp '" +
                              (dir / "new.pdf").string() + "' \"${2#file://}/in.pdf\"\n");
    fs::permissions(dir / "bin" / "soffice", fs::perms::owner_all);

    // The filler is written after the earlier PDF and the draft, so dd stops only when the tmpfs
    // has no room left and the new report cannot fit. Binding a file onto itself makes it a mount
    // point, which Linux refuses to replace by a rename, while its content stays readable for cmp.
    // "r (2).pdf" is taken and held too, so the first free number is 3. Each status is echoed
    // straight after its command, before another one overwrites it, and the unquoted ls puts the
    // names on one line.
    const std::string script = R"(set -u
mount -t tmpfs -o size=128k tmpfs "$SMALL" || { echo NOMOUNT; exit 0; }
cp "$DIR/earlier.pdf" "$SMALL/r.pdf"; cp "$DIR/draft.docx" "$SMALL/r.docx"
dd if=/dev/zero of="$SMALL/filler" bs=4k >/dev/null 2>&1
"$KVR" "$SMALL/r.pdf" --finalize >"$DIR/full.out" 2>"$DIR/full.err"; echo "full status $?"
cmp -s "$DIR/earlier.pdf" "$SMALL/r.pdf" && echo "full earlier kept"
echo "full files:" $(ls -A "$SMALL")
cp "$DIR/earlier.pdf" "$HELD/r.pdf"; cp "$DIR/draft.docx" "$HELD/r.docx"; cp "$DIR/earlier.pdf" "$HELD/r (2).pdf"
mount --bind "$HELD/r.pdf" "$HELD/r.pdf"; mount --bind "$HELD/r (2).pdf" "$HELD/r (2).pdf"
"$KVR" "$HELD/r.pdf" --finalize >"$DIR/held.out" 2>"$DIR/held.err"; echo "held status $?"
cmp -s "$DIR/earlier.pdf" "$HELD/r.pdf" && echo "held earlier kept"
cmp -s "$DIR/new.pdf" "$HELD/r (3).pdf" && echo "held new written"
echo "held files:" $(ls -A "$HELD")
)";
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", q(dir / "tmp"));
    env.insert("XDG_CONFIG_HOME", q(dir / "tmp"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("PATH", q(dir / "bin") + ":" + env.value("PATH"));
    env.insert("LC_ALL", "C");  // the order ls lists in
    env.insert("KVR", KVR_REPORT_EXE);
    // The paths reach the script as variables rather than pasted text, so no character in them can
    // break its quoting.
    env.insert("DIR", q(dir.path()));
    env.insert("SMALL", q(dir / "small"));
    env.insert("HELD", q(dir / "held"));
    p.setProcessEnvironment(env);
    // -r makes the caller root inside the namespace, which mounting needs, and -m keeps the mounts
    // private. They vanish when the shell ends, leaving ordinary folders that can be removed.
    p.start("unshare", {"-rm", "sh", "-c", QString::fromStdString(script)});
    ASSERT_TRUE(p.waitForFinished(120000));
    const std::string out = p.readAllStandardOutput().toStdString();
    // The probe above does not guarantee this mount, so the script reports its failure by a word
    // and the test skips.
    if (out.find("NOMOUNT") != std::string::npos)
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
    const std::string full_err = kvr::test::read_file(dir / "full.err");
    const std::string held_out = kvr::test::read_file(dir / "held.out");

    EXPECT_THAT(out, HasSubstr("full status 1\n")) << full_err;
    // The reason in brackets is the system's text for a full disk, which LC_ALL=C keeps in
    // English.
    EXPECT_THAT(full_err, HasSubstr("Couldn't save r.pdf in " + (dir / "small").string() +
                                    " (No space left on device). The earlier r.pdf is unchanged."));
    EXPECT_THAT(out, HasSubstr("full earlier kept\n"));
    // The exact list shows that no partial or temporary file stays beside the report.
    EXPECT_THAT(out, HasSubstr("full files: filler r.docx r.pdf\n"));

    EXPECT_THAT(out, HasSubstr("held status 0\n")) << kvr::test::read_file(dir / "held.err");
    EXPECT_THAT(held_out, HasSubstr("(\u201Cr.pdf\u201D was open, so saved as \u201Cr (3).pdf\u201D instead)"));
    EXPECT_THAT(out, HasSubstr("held earlier kept\n"));
    EXPECT_THAT(out, HasSubstr("held new written\n"));
    // In the C locale a space sorts before a dot, so the numbered names come before r.docx and
    // r.pdf.
    EXPECT_THAT(out, HasSubstr("held files: r (2).pdf r (3).pdf r.docx r.pdf\n"));
    EXPECT_EQ(work_folders(dir / "tmp"), std::set<std::string>{});
}

// --sample builds where the application would, never into the program's own
// folder, and prints where; a second run keeps the first draft once it was
// edited, since the command line cannot ask.
TEST(KvrReport, SampleGoesWhereTheApplicationPutsItAndKeepsTheEarlierDraft)
{
    const fs::path bin = fs::path(KVR_REPORT_EXE).parent_path();
    if (!fs::exists(bin / "Sample Job" / "Riverside Inventory.xlsx"))
        GTEST_SKIP() << "the Sample Job was not built beside kvr-report";
    TempDir dir;
    fs::create_directories(dir / "home" / "Documents");
    fs::create_directories(dir / "tmp");
    // The program's own folder is listed before the first run, to show afterwards that nothing was
    // added to it.
    const auto before = names_in(bin / "Sample Job");
    // Both runs share one home folder, so the second finds what the first wrote. HOME and the
    // settings folder lie inside the test's folder and an inherited XDG_DOCUMENTS_DIR is dropped,
    // which keeps the report out of the user's own documents.
    auto run = [&] {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", q(dir / "home"));
        env.insert("TMPDIR", q(dir / "tmp"));
        env.insert("XDG_CONFIG_HOME", q(dir / "config"));
        env.remove("APPDATA");
        env.remove("XDG_DOCUMENTS_DIR");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.start(KVR_REPORT_EXE, {"--sample"});
        p.waitForFinished(300000);
        return Outcome{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                       p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
    };
    const fs::path folder = dir / "home" / "Documents" / "KVR Suite" / "Riverside Inventory";
    const Outcome first = run();
    EXPECT_THAT(first.out, HasSubstr("Writing the Sample Job's report into " + folder.string() +
                                     "  (the workbook is in the program's own folder)"));
    // The draft comes before the PDF step, which needs LibreOffice.
    EXPECT_TRUE(fs::exists(folder / "Sample Report.docx")) << first.out << first.err;
    EXPECT_EQ(names_in(bin / "Sample Job"), before);
    // The checks of the folder and the draft have been made by now; only what needs a finished PDF
    // is skipped.
    if (first.status != 0)
        GTEST_SKIP() << "no PDF here (LibreOffice?): " << first.err;
    EXPECT_THAT(first.out, HasSubstr("  PDF:   " + (folder / "Sample Report.pdf").string()));

    // Other content under the same name stands for an edit, and it must come back byte for byte in
    // the "(previous)" file.
    kvr::test::write_file(folder / "Sample Report.docx", "edited in Word");
    const Outcome second = run();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(kvr::test::read_file(folder / "Sample Report (previous).docx"), "edited in Word");
    EXPECT_THAT(second.out, HasSubstr("Kept the earlier Sample Report.docx as \u201CSample Report (previous).docx\u201D"));
}

// The command line cannot ask whether the Word file where the draft goes
// holds edits: it replaces the draft its last build wrote there only while
// that is untouched, and keeps anything else as "(previous)".
TEST(KvrReport, RebuildKeepsTheWordFileOnlyWhenItIsNotTheLastDraftUntouched)
{
    const fs::path job = fs::path(KVR_REPORT_EXE).parent_path() / "Sample Job";
    if (!fs::exists(job / "Riverside Inventory.xlsx"))
        GTEST_SKIP() << "the Sample Job was not built beside kvr-report";
    using Step = std::function<void(const fs::path& docx, const fs::path& record)>;
    // Shifts the time from its present value, so the result differs from the recorded time
    // whatever the clock says.
    const auto retime = [](const fs::path& p, std::chrono::seconds by) {
        fs::last_write_time(p, fs::last_write_time(p) + by);
    };
    const struct Case {
        const char* name;
        bool first_build;  // a build wrote the draft before the one tested
        // Runs after the first build, if there is one, and before the build under test. It may
        // change the draft, the record of it, or both.
        Step between;
        bool kept;
    } cases[] = {
        {"rebuilt untouched", true, [](const fs::path&, const fs::path&) {}, false},
        {"edited in Word", true,
         [](const fs::path& docx, const fs::path&) { kvr::test::write_file(docx, "edited in Word"); }, true},
        {"same bytes, touched", true,
         [&](const fs::path& docx, const fs::path&) { retime(docx, std::chrono::seconds(5)); }, true},
        {"same size and time, other bytes", true,
         [](const fs::path& docx, const fs::path&) {
             // Writing the file gives it a new time, so the old one is saved here and put back at
             // the end.
             const auto when = fs::last_write_time(docx);
             std::string bytes = kvr::test::read_file(docx);
             // Flipping one bit always changes the byte and leaves the size alone. With the time
             // restored as well, only a comparison of the content can find this edit.
             bytes[bytes.size() / 2] ^= 0x20;
             kvr::test::write_file(docx, bytes);
             fs::last_write_time(docx, when);
         },
         true},
        {"record missing", true, [](const fs::path&, const fs::path& record) { fs::remove(record); }, true},
        {"record not JSON", true,
         [](const fs::path&, const fs::path& record) { kvr::test::write_file(record, "\x01\xff{size"); }, true},
        {"record cut short", true,
         [](const fs::path&, const fs::path& record) {
             // Half of the record is broken JSON, as after a write that was interrupted, and must
             // count as no record.
             const std::string whole = kvr::test::read_file(record);
             kvr::test::write_file(record, whole.substr(0, whole.size() / 2));
         },
         true},
        {"record with its numbers as text", true,
         [](const fs::path& docx, const fs::path& record) {
             // Puts quotes around the draft's size in the record, so 1234 would become "1234". The
             // file is still valid JSON with the right digits, but a value of the wrong type must
             // not be accepted.
             std::string text = kvr::test::read_file(record);
             const std::string size = std::to_string(fs::file_size(docx));
             text.replace(text.find(size), size.size(), "\"" + size + "\"");
             kvr::test::write_file(record, text);
         },
         true},
        {"record is a pipe", true,
         [](const fs::path&, const fs::path& record) {
             // Opening a pipe for reading blocks until someone writes to it. A build that opened
             // the record without looking at its type first would hang here.
             fs::remove(record);
             ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
         },
         true},
        {"a Word file no build wrote", false,
         [](const fs::path& docx, const fs::path&) { kvr::test::write_file(docx, "written by hand"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "tmp");
        const fs::path docx = dir / "Site.docx";
        // The record is a hidden file beside the draft and carries the draft's full name, so
        // drafts in one folder do not share it.
        const fs::path record = dir / ".Site.docx.built.json";
        // The photos argument is a single picture here, not a folder.
        const QStringList args{q(job / "Riverside Inventory.xlsx"), q(job / "Photos" / "IR_0101.jpg"), "ignored.docx",
                               q(dir / "Site.pdf"), "--draft"};
        if (c.first_build) {
            const Outcome first = kvr_report(args, dir / "tmp");
            ASSERT_EQ(first.status, 0) << first.out << first.err;
            // Without a record from the first build, the cases that damage it would pass for the
            // wrong reason.
            ASSERT_TRUE(fs::exists(record)) << "the build records the draft it wrote";
        }
        c.between(docx, record);
        // Read after the step, so that it holds the edit which has to survive, not the draft as
        // first built.
        const std::string before = kvr::test::read_file(docx);

        const Outcome second = kvr_report(args, dir / "tmp");
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        // The build has to leave a proper record whatever it found, so the pipe must have given
        // way to a regular file.
        EXPECT_TRUE(fs::is_regular_file(record));
        const std::string now = kvr::test::read_file(docx);
        // A Word file is a zip and starts with "PK", which the hand-written texts of the cases do
        // not.
        EXPECT_EQ(now.substr(0, 2), "PK") << "a new draft";
        std::set<std::string> expected{"Site.docx", ".Site.docx.built.json", "tmp"};
        // Files with this prefix may appear beside the draft; whatever of them is there is
        // accepted, so their number does not matter.
        for (const auto& name : names_in(dir.path()))
            if (name.rfind("Re-Inspection - ", 0) == 0)
                expected.insert(name);
        if (c.kept) {
            expected.insert("Site (previous).docx");
            EXPECT_TRUE(kvr::test::read_file(dir / "Site (previous).docx") == before) << "the kept file is the one before";
            EXPECT_THAT(second.out, HasSubstr("Kept the earlier Site.docx as \u201CSite (previous).docx\u201D; "
                                              "the new draft takes its place."));
        } else {
            EXPECT_THAT(second.out, ::testing::Not(HasSubstr("Kept the earlier")));
        }
        // The full listing catches both mistakes: a "(previous)" file after an untouched draft,
        // and temporary files left beside the report.
        EXPECT_EQ(names_in(dir.path()), expected);
    }
}
