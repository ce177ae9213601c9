/*
 * Exercises the conversion of a Word report to PDF, first with shell scripts in place of
 * LibreOffice and then with the real program. The scripts make failures and hangs repeatable, so
 * the tests can check the error text, the time limit and the killing of processes. The real
 * conversions read the PDF back page by page and are skipped where LibreOffice is not found. The
 * fixture's private temporary folder runs through all of this: after a conversion, failed or not,
 * no staging files may be left in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "assembly_fixture.h"
#include "base/user_error.h"
#include "report/docx_assembly.h"
#include "report/pdf_convert.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;
using kvr::test::TempDir;
using ::testing::HasSubstr;

namespace {

// Every conversion in these tests stages below a private TMPDIR, so a
// leftover staging folder shows.
class PdfConvert : public ::testing::Test {
protected:
    bool staging_left() const { return m_tmp.tmp_left(); }
    // Writes an executable shell script and returns its path for use as the converter. There is
    // one fixed file name, so a second call in the same test replaces the first script.
    fs::path fake_soffice(const std::string& body)
    {
        const fs::path p = m_tmp / "fake-soffice";
        test::write_file(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    // Converts a small report and hands back the error text. A conversion that succeeds returns
    // "no error", which then fails the caller's text checks with a readable value. Progress lines
    // collect in m_log.
    std::string convert_error(const PdfConvertOptions& options)
    {
        write_docx(m_tmp / "report.docx", test::front_desc());
        try {
            docx_to_pdf(m_tmp / "report.docx", m_tmp.path(), "auto", [this](const std::string& l) { m_log += l + "\n"; },
                        options);
        } catch (const UserError& e) {
            return e.what();
        }
        return "no error";
    }

    test::PrivateTempDir m_tmp;
    std::string m_log;
};

// Reads the process state from Linux's /proc; a stat file that cannot be read means that the
// process has ended.
bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // A killed child of an exited shell waits as a zombie for its reaper.
    const auto close = line.rfind(')');
    // The line looks like "123 (sleep) Z 1 ...". The state letter is two places after the last
    // closing bracket; searching from the end matters because the program name may itself contain
    // brackets.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

TEST_F(PdfConvert, FailureMessageListsEveryRouteTried)
{
    struct Case {
        const char* name;
        std::string script;  // empty: no soffice at all
        const char* reason;
    } cases[] = {
        {"LibreOffice missing", "", "was not found; install LibreOffice Writer"},
        {"LibreOffice fails", "echo 'Error: source file could not be loaded' >&2\nexit 3\n",
         "no PDF was written (exit status 3): Error: source file could not be loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PdfConvertOptions options;
        // An empty script stands for a missing program: the name given instead is one that no
        // installation provides.
        options.soffice = c.script.empty() ? "kvr-no-such-soffice" : fake_soffice(c.script).string();
        const std::string message = convert_error(options);
        // The expected message has a fixed shape: a heading, two Word attempts, the LibreOffice
        // attempt with its reason, and a closing hint. The Word attempts are listed too because
        // the "auto" mode is used.
        EXPECT_THAT(message, ::testing::StartsWith("Could not convert the Word report to PDF.\nTried:\n"
                                                   "  - Word(COM) try1: "));
        EXPECT_THAT(message, HasSubstr("\n  - Word(COM) try2: "));
        EXPECT_THAT(message, HasSubstr("\n  - LibreOffice: "));
        EXPECT_THAT(message, HasSubstr(c.reason));
        EXPECT_THAT(message, ::testing::EndsWith(
                                 "\n\nMake sure LibreOffice is installed and not stuck on an open dialog, then try again."));
        EXPECT_THAT(message, ::testing::Not(HasSubstr("Microsoft Word is installed")));
        EXPECT_FALSE(staging_left());
        // A failed conversion must not leave a PDF that could be taken for the result.
        EXPECT_FALSE(fs::exists(m_tmp / "report.pdf"));
    }
}

TEST_F(PdfConvert, HangingConverterIsKilledWithItsChildren)
{
    const fs::path pids = m_tmp / "pids";
    // The launcher starts a helper and waits, as LibreOffice's does.
    PdfConvertOptions options;
    // Both process numbers go into the file before the script blocks: $! is the background sleep
    // and $$ the shell itself. The wait keeps the shell alive, so the time limit meets a parent
    // with a running child.
    options.soffice = fake_soffice("sleep 300 &\necho $! >> '" + pids.string() + "'\necho $$ >> '" + pids.string() +
                                   "'\nwait\n")
                          .string();
    // The messages give the limit in whole seconds, so 700 ms appears as "0s" below.
    options.time_limit = std::chrono::milliseconds(700);
    const std::string message = convert_error(options);
    EXPECT_THAT(message, HasSubstr("LibreOffice: LibreOffice took longer than 0s and was stopped"));
    EXPECT_THAT(m_log, HasSubstr("(LibreOffice took longer than 0s -- stopping it)"));
    std::ifstream in(pids);
    pid_t pid = 0;
    int seen = 0;
    while (in >> pid) {
        ++seen;
        // Processes may take a moment to disappear after being killed, so each gets up to 100
        // checks 20 ms apart, about two seconds.
        for (int i = 0; i < 100 && !process_gone(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(process_gone(pid)) << "process " << pid << " survived the time-out";
    }
    // Proves that both the shell and its helper were recorded; with an empty file the loop above
    // would have checked nothing.
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(staging_left());
}

// A big document (a long asset inventory) gets more time before the
// converter is stopped: the limit grows by its base per MiB.
TEST_F(PdfConvert, TimeLimitGrowsWithTheDocument)
{
    PdfConvertOptions options;
    // With exec the sleep takes the shell's place, so there is a single process to stop.
    options.soffice = fake_soffice("exec sleep 300\n").string();
    options.time_limit = std::chrono::milliseconds(1000);
    // With a base of one second, a document below 1 MiB gets 1 s and one of 2 MiB gets 1 + 2 x 1 =
    // 3 s.
    const struct {
        std::size_t mib;
        const char* limit;
    } cases[] = {{0, "took longer than 1s"}, {2, "took longer than 3s"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mib);
        const fs::path docx = m_tmp / "big.docx";
        // The extra byte keeps the first file from being empty and does not raise the limit, as
        // only whole MiB count. The content need not be a real document because the script never
        // reads it.
        test::write_file(docx, std::string(c.mib * 1024 * 1024 + 1, 'x'));
        std::string message;
        try {
            docx_to_pdf(docx, m_tmp.path(), "auto", [](const std::string&) {}, options);
        } catch (const UserError& e) {
            message = e.what();
        }
        EXPECT_THAT(message, HasSubstr("LibreOffice: LibreOffice " + std::string(c.limit) + " and was stopped"));
        EXPECT_FALSE(staging_left());
    }
}

// One real LibreOffice conversion of a merged report, read back with poppler:
// cover pages without running header, "Page X of Y" on the others, every
// piece on its own pages.
TEST_F(PdfConvert, MergedReportConvertsWithRunningHeaderAndPageNumbers)
{
    std::vector<fs::path> sheets;
    write_docx(m_tmp / "front.docx", test::front_desc());
    for (int i = 1; i <= 3; ++i) {
        sheets.push_back(m_tmp / ("s" + std::to_string(i) + ".docx"));
        write_docx(sheets.back(), test::sheet_desc(i));
    }
    // 5, 6 and 7 are the pages where the three sheets land, after four pages of front matter.
    write_docx(m_tmp / "back.docx", test::back_desc({"5", "6", "7"}));
    fs::create_directories(m_tmp / "out");
    const fs::path merged = merge_docx(m_tmp / "front.docx", sheets, m_tmp / "back.docx", m_tmp / "out" / "Report.docx");
    // An earlier PDF of the same name is replaced.
    test::write_file(m_tmp / "out" / "Report.pdf", "old");

    fs::path pdf;
    try {
        pdf = docx_to_pdf(merged, m_tmp / "out");
    } catch (const UserError& e) {
        // Only a missing LibreOffice skips the test, recognised by the same words that the failure
        // test above expects; another conversion error is a real failure.
        if (std::string(e.what()).find("was not found") != std::string::npos)
            GTEST_SKIP() << "LibreOffice is not installed";
        FAIL() << e.what();
    }
    EXPECT_EQ(pdf, m_tmp / "out" / "Report.pdf");
    EXPECT_FALSE(staging_left());
    auto pages = read_pdf_pages(pdf);
    ASSERT_TRUE(pages.has_value());
    // Title, letter, certificate, contents+summary, three sheets, conclusion, inventory.
    ASSERT_EQ(pages->size(), 9u);
    const char* first_words[] = {"Report Properties", "Cover Letter", "Certificate of Inspection",
                                 "Table of Contents", "Inspection sheet 1", "Inspection sheet 2",
                                 "Inspection sheet 3", "Report Conclusion", "Asset Inventory List"};
    // The phrases are in page order, so a piece that shares a page with its neighbour or spills
    // onto another shifts the rest and fails here.
    for (std::size_t i = 0; i < pages->size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const std::string& text = (*pages)[i];
        EXPECT_THAT(text, HasSubstr(first_words[i]));
        // The first three pages are the covers. They still count in the numbering: the contents
        // page after them reads "Page 4 of 9".
        if (i < 3) {
            EXPECT_THAT(text, ::testing::Not(HasSubstr("RUNNING HEADER")));
            EXPECT_THAT(text, ::testing::Not(HasSubstr("Page ")));
        } else {
            EXPECT_THAT(text, HasSubstr("RUNNING HEADER"));
            EXPECT_THAT(text, HasSubstr("RUNNING FOOTER"));
            EXPECT_THAT(text, HasSubstr("Page " + std::to_string(i + 1) + " of 9"));
        }
    }
    // A file that is not a PDF gives an empty result, not an exception.
    EXPECT_EQ(read_pdf_pages(m_tmp / "front.docx"), std::nullopt);
}

// The private profile lives in the temporary folder, whose name may hold
// anything a file name can: the conversion must still land where asked.
TEST_F(PdfConvert, TemporaryFolderNamesThatNeedEscapingStillConvert)
{
    // The names hold a space, a "#" that would start a fragment in a URL, a valid percent escape
    // ("%41" is "A") and an invalid one.
    for (const char* name : {"with space", "hash#mark", "percent%41", "bad%zz escape"}) {
        SCOPED_TRACE(name);
        const fs::path tmp = m_tmp.tmp() / name;
        fs::create_directories(tmp);
        // Points the temporary folder at this name for one pass of the loop only; it is declared
        // inside the loop so that the next name starts from the fixture's setting.
        test::ScopedEnv tmpdir("TMPDIR", tmp.string());
        write_docx(m_tmp / "report.docx", test::front_desc());
        fs::path pdf;
        PdfConvertOptions options;
        options.time_limit = std::chrono::seconds(60);
        try {
            pdf = docx_to_pdf(m_tmp / "report.docx", m_tmp.path(), "auto", {}, options);
        } catch (const UserError& e) {
            // The skip returns from the whole test, so the remaining names are not tried either.
            if (std::string(e.what()).find("was not found") != std::string::npos)
                GTEST_SKIP() << "LibreOffice is not installed";
            FAIL() << e.what();
        }
        auto pages = read_pdf_pages(pdf);
        ASSERT_TRUE(pages.has_value());
        EXPECT_THAT(pages->front(), HasSubstr("Report Properties"));
        EXPECT_TRUE(fs::is_empty(tmp)) << "the work folder was left behind";
        // The test's own folder has to go first, or the check below would report it as a leftover.
        fs::remove_all(tmp);
        // "%41" read as an escape would have put the profile under "percentA".
        EXPECT_FALSE(m_tmp.tmp_left()) << "something was written beside the temporary folder";
    }
}
