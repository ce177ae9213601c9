#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <regex>
#include <sstream>

#include "base/user_error.h"
#include "office/zip_package.h"
#include "report/branding.h"
#include "report/optional_step.h"
#include "office/ooxml.h"
#include "report/report_build.h"
#include "support/test_support.h"
#include "synth/workbook_builder.h"

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;
using kvr::test::TempDir;
using ::testing::HasSubstr;

namespace {

const fs::path kBin = KVR_BIN_DIR;
const fs::path kSampleJob = kBin / "Sample Job";

// Each test stages below a private TMPDIR and data folder, so leftovers show
// and the user's scan history is never touched.
class ReportBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensure_gui_app();  // sheet pictures draw text
        if (!fs::exists(kSampleJob / "Riverside Inventory.xlsx"))
            GTEST_SKIP() << "the Sample Job was not built (" << kSampleJob << ")";
        fs::create_directories(m_dir / "out");
        m_options.templates = locate_templates(kBin);
        m_options.log = [this](const std::string& l) { m_log += l + "\n"; };
        m_options.pdf.soffice = "kvr-no-such-soffice";
    }
    // Work folders of the stages, staging folders of the conversions.
    bool work_left() const
    {
        for (const auto& e : fs::directory_iterator(m_dir / "tmp")) {
            const std::string name = e.path().filename().string();
            if (name.rfind("kvr_build_", 0) == 0 || name.rfind("kvr_final_", 0) == 0 ||
                name.rfind("kvr_pdf_", 0) == 0) {
                ADD_FAILURE() << "left behind: " << name;
                return true;
            }
        }
        return false;
    }
    fs::path workbook() const { return kSampleJob / "Riverside Inventory.xlsx"; }
    fs::path photos() const { return kSampleJob / "Photos"; }
    fs::path out_pdf() const { return m_dir / "out" / "Site Report.pdf"; }
    // `first` runs before the conversion (shell commands).
    void fake_converter(const std::string& first = {})
    {
        test::write_file(m_dir / "tiny.pdf", test::one_page_pdf());
        const fs::path script = m_dir / "fake-soffice";
        // Writes <outdir>/in.pdf as LibreOffice would; the folder comes as a
        // file URL.
        test::write_file(script, "#!/bin/sh\n" + first + "while [ \"$1\" != \"--outdir\" ]; do shift; done\ncp '" +
                                     (m_dir / "tiny.pdf").string() + "' \"${2#file://}/in.pdf\"\n");
        fs::permissions(script, fs::perms::owner_all);
        m_options.pdf.soffice = script.string();
    }
    std::string error_of(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const UserError& e) {
            return e.what();
        }
        return "no error";
    }

    test::PrivateTempDir m_dir;
    test::ScopedEnv m_appdata{"APPDATA", std::nullopt};
    BuildOptions m_options;
    std::string m_log;
};

}  // namespace

TEST(ReportBuildSteps, IncludedRows)
{
    struct Case {
        const char* name;
        std::optional<std::vector<long long>> include;
        std::vector<std::size_t> kept;
        const char* note;
    } cases[] = {
        {"absent", std::nullopt, {0, 1, 2, 3}, ""},
        {"empty list", std::vector<long long>{}, {0, 1, 2, 3}, ""},
        {"subset in workbook order", std::vector<long long>{3, 1}, {1, 3}, "Including 2 of 4 assets (2 unchecked excluded)."},
        {"index equal to the row count", std::vector<long long>{0, 4}, {0, 1, 2, 3},
         "Note: asset selection didn't line up with the workbook; including all assets."},
        {"all given", std::vector<long long>{0, 1, 2, 3}, {0, 1, 2, 3}, ""},
        {"only negative indices select none", std::vector<long long>{-1}, {0, 1, 2, 3}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(_filter_included(4, c.include, [&](const std::string& l) { log += l; }), c.kept);
        EXPECT_EQ(log, c.note);
    }
}

// A pairing made by hand is never dropped without a word.
TEST(ReportBuildSteps, ManualLinks)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> links;
        std::map<std::string, std::size_t> kept;
        const char* note;
    } cases[] = {
        {"row positions", {{"0", "/p/IR_1.JPG"}, {" 3 ", "IR_4.jpg"}}, {{"ir_1.jpg", 0}, {"ir_4.jpg", 3}}, ""},
        {"row past the end", {{"4", "IR_5.jpg"}}, {},
         "Note: the manual pairing of IR_5.jpg was skipped (row \"4\" is not in the workbook). Pair it again in "
         "the Import & Pair window."},
        {"not a number", {{"two", "IR_2.jpg"}}, {}, "(row \"two\" is not in the workbook)"},
        {"negative", {{"-1", "IR_2.jpg"}}, {}, "(row \"-1\" is not in the workbook)"},
        {"trailing text", {{"1x", "IR_2.jpg"}}, {}, "(row \"1x\" is not in the workbook)"},
        {"too large for a number", {{"99999999999999999999999", "IR_2.jpg"}}, {}, "is not in the workbook"},
        {"no photo", {{"1", ""}}, {}, "the manual pairing of an unnamed photo was skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(_manual_links(c.links, 4, [&](const std::string& l) { log += l; }), c.kept);
        if (*c.note == 0)
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(c.note), std::string::npos) << log;
    }
}

TEST(ReportBuildSteps, TableOfContentsPages)
{
    // A heading the measuring PDF does not show is listed on page 6.
    auto rows = _toc_rows({"Maintenance Analytics", "Watch List"}, std::map<std::string, int>{{"Watch List", 7}}, 9, 15, 16);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : rows)
        got.emplace_back(r.name, r.page);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Report Properties", "1"}, {"Cover Letter", "2"}, {"Certificate of Inspection", "3"},
        {"Table of Contents", "4"}, {"IR Report Summary", "5"}, {"Maintenance Analytics", "6"},
        {"Watch List", "7"}, {"IR Inspection Sheets", "9"}, {"Report Conclusion", "15"},
        {"Asset Inventory List", "16"}};
    EXPECT_EQ(got, want);
    auto provisional = _toc_rows({"Watch List"}, std::nullopt, 0, 0, 0);
    EXPECT_EQ(provisional[5].page, "0");
    EXPECT_EQ(provisional.back().page, "0");
}

TEST(ReportBuildSteps, PathsAndEstimate)
{
    EXPECT_EQ(review_docx_for("/a/b/Report 2026.pdf"), fs::path("/a/b/Report 2026.docx"));
    TempDir dir;
    office::ZipPackage zip;
    zip.set("word/document.xml", "<w:br w:type=\"page\"/><w:br w:type=\"page\"/>");
    zip.save(dir / "f.docx");
    EXPECT_EQ(_estimate_front_pages(dir / "f.docx"), 3);
    EXPECT_EQ(_estimate_front_pages(dir / "missing.docx"), 6);
    test::write_file(dir / "x", "busy");
    _safe_remove({"", dir / "x", dir / "never-there"});
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// Without LibreOffice the draft is still made, with an estimated front page
// count; the finalise stage then fails and keeps the earlier PDF.
TEST_F(ReportBuild, DraftWithoutConverterThenFinaliseFails)
{
    m_options.include = std::vector<long long>{0, 2, 4, 6, 8, 10};
    const fs::path draft = build_parts(workbook(), photos(), {}, out_pdf(), m_options);
    EXPECT_EQ(draft, m_dir / "out" / "Site Report.docx");
    EXPECT_TRUE(fs::exists(draft));
    EXPECT_THAT(m_log, HasSubstr("Including 6 of 12 assets (6 unchecked excluded)."));
    EXPECT_THAT(m_log, HasSubstr("Read workbook: 6 assets, 6 photo(s)"));
    // The analytics need no converter: the section is in the draft.
    EXPECT_THAT(m_log, HasSubstr("Analytics: 4 worsened / 0 improved vs last year; 4 re-inspection row(s)."));
    EXPECT_THAT(m_log, HasSubstr("Calendar: re-inspection event saved beside the report (Re-Inspection - "));
    EXPECT_THAT(m_log, HasSubstr("Note: couldn't measure the front page count (Could not convert the Word report to PDF."));
    EXPECT_THAT(m_log, HasSubstr("front pages \u2014 check the Table of Contents page numbers in Word."));
    EXPECT_THAT(m_log, HasSubstr("  page 6/6: IR_0106"));
    EXPECT_THAT(m_log, HasSubstr("Draft ready:  " + draft.string()));
    EXPECT_FALSE(work_left());

    test::write_file(out_pdf(), "earlier PDF");
    const std::string message = error_of([&] { assemble(out_pdf(), m_options); });
    EXPECT_THAT(message, HasSubstr("Could not convert the Word report to PDF.\nTried:\n"));
    EXPECT_EQ(test::read_file(out_pdf()), "earlier PDF");
    EXPECT_FALSE(work_left());
}

TEST(OptionalStep, AFailureBecomesOneNoteLineAndNeverEscapes)
{
    struct Case {
        const char* name;
        std::function<void()> step;
        bool ok;
        const char* note;  // "" when nothing is logged
    };
    const Case cases[] = {
        {"done", [] {}, true, ""},
        {"std exception, reason on one line", [] { throw std::runtime_error("cannot open\nbranding.json"); },
         false, "Note: Colouring the cells was skipped (cannot open branding.json).\n"},
        {"anything else", [] { throw 42; }, false, "Note: Colouring the cells was skipped (unknown error).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(optional_step([&](const std::string& l) { log += l + "\n"; }, "Colouring the cells", c.step),
                  c.ok);
        EXPECT_EQ(log, c.note);
    }
    // A log that fails itself does not end the build either.
    EXPECT_FALSE(optional_step([](const std::string&) { throw std::runtime_error("log gone"); }, "x",
                               [] { throw std::runtime_error("y"); }));
}

// A step the report can do without says so in a Note; the draft is made.
TEST_F(ReportBuild, AFailedOptionalStepLeavesANoteAndTheDraft)
{
    m_options.include = std::vector<long long>{0};
    // An uploaded logo that is no picture any more (a sync tool cut it off).
    fs::create_directories(branding_logo().parent_path());
    test::write_file(branding_logo(), "not a picture any more");
    const fs::path draft = build_parts(workbook(), photos(), {}, out_pdf(), m_options);
    EXPECT_TRUE(fs::exists(draft));
    EXPECT_THAT(m_log, HasSubstr("Note: your company logo could not be placed in the report"));
    EXPECT_FALSE(work_left());
}

TEST_F(ReportBuild, BadInputEndsWithItsMessageAndLeavesNothingBehind)
{
    // Fixtures: a workbook without a header row, an empty folder, a plain JPEG,
    // a template with a broken tag, a draft that cannot be replaced, an
    // output folder below a file.
    synth::WorkbookBuilder wb;
    wb.add_sheet("Notes").row(1, {"shopping list"}).row(2, {"milk", "eggs"});
    wb.save(m_dir / "no_header.xlsx");
    fs::create_directories(m_dir / "empty");
    QImage plain(64, 48, QImage::Format_RGB32);
    plain.fill(Qt::gray);
    plain.save(QString::fromStdString((m_dir / "holiday.jpg").string()), "JPEG");
    test::write_file(m_dir / "a_file", "x");

    TemplateFiles broken = locate_templates(kBin);
    broken.combined.clear();
    fs::create_directories(m_dir / "tpl");
    for (auto* p : {&broken.front, &broken.page1, &broken.back}) {
        fs::copy_file(*p, m_dir / "tpl" / p->filename());
        *p = m_dir / "tpl" / p->filename();
    }
    {
        auto zip = office::ZipPackage::open(broken.back);
        std::string xml = zip.get("word/document.xml");
        const auto at = xml.find("{{ site_name }}");
        ASSERT_NE(at, std::string::npos);
        xml.replace(at, 15, "{{ site_name ");
        zip.set("word/document.xml", xml);
        zip.save(broken.back);
    }

    // The combined template the user edits: once no Word document at all,
    // once with a broken tag in its photo page part.
    TemplateFiles not_word = locate_templates(kBin);
    ASSERT_TRUE(not_word.combined_usable());
    fs::create_directories(m_dir / "not_word");
    not_word.combined = m_dir / "not_word" / COMBINED_NAME;
    test::write_file(not_word.combined, "saved as plain text by mistake");
    TemplateFiles bad_tag = locate_templates(kBin);
    fs::create_directories(m_dir / "bad_tag");
    fs::copy_file(bad_tag.combined, m_dir / "bad_tag" / COMBINED_NAME);
    bad_tag.combined = m_dir / "bad_tag" / COMBINED_NAME;
    {
        auto zip = office::ZipPackage::open(bad_tag.combined);
        std::string xml = zip.get("word/document.xml");
        const auto open = xml.find("{{", xml.find(MARK_PHOTO));
        ASSERT_NE(open, std::string::npos);
        xml.erase(xml.find("}}", open), 2);
        zip.set("word/document.xml", xml);
        zip.save(bad_tag.combined);
    }

    struct Case {
        const char* name;
        std::function<void(BuildOptions&)> setup;
        fs::path excel;
        PhotoSource photos;
        fs::path pdf;
        const char* message;
    } cases[] = {
        {"combined template that is no Word document", [&](BuildOptions& o) { o.templates = not_word; },
         workbook(), photos(), out_pdf(), "Your report template Report Template.docx can't be used"},
        {"broken tag in the combined template", [&](BuildOptions& o) { o.templates = bad_tag; }, workbook(),
         photos(), out_pdf(), "There's a formatting problem in your report template (Report Template.docx)"},
        {"workbook without a header", {}, m_dir / "no_header.xlsx", photos(), out_pdf(), "header"},
        {"empty photo folder", {}, workbook(), m_dir / "empty", out_pdf(), "holds no JPEG photos"},
        {"no radiometric photo among those given", {}, workbook(), std::vector<fs::path>{m_dir / "holiday.jpg"},
         out_pdf(),
         "None of the 1 selected photo(s) could be used in the report.\n\nCommon causes: the photos are plain "
         "digital pictures"},
        {"template with a broken tag", [&](BuildOptions& o) { o.templates = broken; }, workbook(), photos(),
         out_pdf(), "There's a formatting problem in your report template (report_back.docx)"},
        {"draft that is a folder", {}, workbook(), photos(), m_dir / "out" / "Locked.pdf",
         "Locked.docx is a folder, not a file."},
        {"output folder that cannot be written", {}, workbook(), photos(), m_dir / "a_file" / "Report.pdf",
         "Choose a folder you can write to, then build again."},
    };
    // The earlier draft of "Locked" is a folder with content: it must survive.
    fs::create_directories(m_dir / "out" / "Locked.docx" / "keep");
    test::write_file(review_docx_for(out_pdf()), "earlier draft");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuildOptions o = m_options;
        if (c.setup)
            c.setup(o);
        m_log.clear();
        const std::string message = error_of([&] { build_parts(c.excel, c.photos, {}, c.pdf, o); });
        EXPECT_THAT(message, HasSubstr(c.message));
        EXPECT_THAT(m_log, ::testing::Not(HasSubstr("using the separate templates instead")));
        EXPECT_FALSE(work_left());
    }
    EXPECT_EQ(test::read_file(review_docx_for(out_pdf())), "earlier draft");
    EXPECT_TRUE(fs::exists(m_dir / "out" / "Locked.docx" / "keep"));
}

// A destination that takes no files is named by the PDF the user chose,
// never by the draft that would go beside it.
TEST_F(ReportBuild, UnwritableDestinationNamesTheChosenPdf)
{
    test::write_file(m_dir / "a_file", "x");
    for (const fs::path& folder : {m_dir / "a_file", test::unwritable_folder(m_dir.path())}) {
        SCOPED_TRACE(folder.string());
        const std::string message =
            error_of([&] { build_parts(workbook(), photos(), {}, folder / "Client Copy.pdf", m_options); });
        EXPECT_THAT(message, HasSubstr("Can't save Client Copy.pdf in " + folder.string() + " ("));
        EXPECT_THAT(message, HasSubstr("Choose a folder you can write to, then build again."));
        EXPECT_THAT(message, ::testing::Not(HasSubstr(".docx")));
    }
    EXPECT_FALSE(work_left());
}

// The command line cannot ask whether a Word file where the draft goes holds
// the user's edits: it keeps each one it did not write, or that changed
// since, under the next free name and says so; its own untouched draft is
// replaced. The application asks first, so without the option the file is
// replaced.
TEST_F(ReportBuild, KeptReplacedDraftsGetTheNextFreeName)
{
    const fs::path draft = review_docx_for(out_pdf());
    test::write_file(draft, "edited in Word");
    m_options.keep_replaced_draft = true;
    build_parts(workbook(), photos(), {}, out_pdf(), m_options);
    const fs::path previous = m_dir / "out" / "Site Report (previous).docx";
    EXPECT_EQ(test::read_file(previous), "edited in Word");
    EXPECT_THAT(m_log, HasSubstr("Kept the earlier Site Report.docx as \u201CSite Report (previous).docx\u201D; "
                                 "the new draft takes its place."));
    EXPECT_NE(test::read_file(draft), "edited in Word");

    build_parts(workbook(), photos(), {}, out_pdf(), m_options);
    EXPECT_FALSE(fs::exists(m_dir / "out" / "Site Report (previous 2).docx")) << "an untouched draft is replaced";

    test::write_file(draft, "edited again");
    build_parts(workbook(), photos(), {}, out_pdf(), m_options);
    EXPECT_EQ(test::read_file(m_dir / "out" / "Site Report (previous 2).docx"), "edited again");
    EXPECT_EQ(test::read_file(previous), "edited in Word");

    test::write_file(draft, "edited once more");
    m_options.keep_replaced_draft = false;
    build_parts(workbook(), photos(), {}, out_pdf(), m_options);
    EXPECT_FALSE(fs::exists(m_dir / "out" / "Site Report (previous 3).docx"));
    EXPECT_FALSE(work_left());
}

namespace {

// Makes a file immutable (nobody may replace it, as Windows treats a PDF a
// viewer holds open) until the object goes. Needs the right to set file
// attributes; held() is false where it is missing.
class HeldFile {
public:
    explicit HeldFile(const fs::path& path) : m_path(path) { m_held = set(true); }
    ~HeldFile()
    {
        if (m_held)
            set(false);
    }
    bool held() const { return m_held; }

private:
    bool set(bool on)
    {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    fs::path m_path;
    bool m_held = false;
};

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST_F(ReportBuild, FinaliseNeedsADraftAndFindsAFreeName)
{
    EXPECT_EQ(error_of([&] { assemble(out_pdf(), m_options); }), "Missing Site Report.docx. Build a draft first.");

    fake_converter();
    test::write_file(review_docx_for(out_pdf()), "draft");
    test::write_file(out_pdf(), "earlier PDF");
    // The PDF cannot be replaced (held open) and neither can its first
    // alternative.
    fs::create_directories(m_dir / "out" / "Site Report (2).pdf" / "held");
    {
        const HeldFile held(out_pdf());
        if (!held.held())
            GTEST_SKIP() << "files cannot be made immutable here (needs CAP_LINUX_IMMUTABLE)";
        const fs::path written = assemble(out_pdf(), m_options);
        EXPECT_EQ(written, m_dir / "out" / "Site Report (3).pdf");
        EXPECT_THAT(m_log, HasSubstr("(\u201CSite Report.pdf\u201D was open, so saved as \u201CSite Report (3).pdf\u201D instead)"));
        EXPECT_THAT(m_log, HasSubstr("Finished: 1 pages -> " + written.string()));
    }
    EXPECT_EQ(test::read_file(out_pdf()), "earlier PDF");
    EXPECT_EQ(test::read_file(m_dir / "out" / "Site Report (3).pdf"), test::one_page_pdf());
    const std::set<std::string> files = {"Site Report.pdf", "Site Report.docx", "Site Report (2).pdf",
                                         "Site Report (3).pdf"};
    EXPECT_EQ(names_in(m_dir / "out"), files);
    EXPECT_FALSE(work_left());

    // A converter that leaves a PDF nobody can read: no "Finished: 0 pages",
    // and the earlier PDF is not replaced by it.
    test::write_file(m_dir / "tiny.pdf", "%PDF-1.4 cut off after the header");
    m_log.clear();
    EXPECT_THAT(error_of([&] { assemble(out_pdf(), m_options); }),
                HasSubstr("cannot be read back, so it is probably damaged; Site Report.pdf was left as it was."));
    EXPECT_THAT(m_log, ::testing::Not(HasSubstr("Finished:")));
    EXPECT_EQ(test::read_file(out_pdf()), "earlier PDF");
    EXPECT_EQ(names_in(m_dir / "out"), files);
    EXPECT_FALSE(work_left());
}

// A second build of a report that a build is writing changes nothing and
// says why; the first one finishes undisturbed.
TEST_F(ReportBuild, OneBuildAtATimePerReport)
{
    // The converter signals that it runs, then takes its time.
    const fs::path started = m_dir / "converter-started";
    fake_converter("touch '" + started.string() + "'\nsleep 2\n");
    test::write_file(review_docx_for(out_pdf()), "draft");
    test::write_file(out_pdf(), "earlier PDF");
    const auto before = names_in(m_dir / "out");

    std::string first_error;
    fs::path first;
    std::thread first_build([&] {
        BuildOptions o = m_options;
        o.log = {};
        try {
            first = assemble(out_pdf(), o);
        } catch (const std::exception& e) {
            first_error = e.what();
        }
    });
    for (int i = 0; i < 1000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started)) << first_error;

    EXPECT_THAT(error_of([&] { assemble(out_pdf(), m_options); }),
                HasSubstr("another build is writing this report"));
    EXPECT_THAT(error_of([&] { build_parts(workbook(), photos(), {}, out_pdf(), m_options); }),
                HasSubstr("another build is writing this report"));
    EXPECT_EQ(test::read_file(out_pdf()), "earlier PDF");
    EXPECT_EQ(test::read_file(review_docx_for(out_pdf())), "draft");
    // Only the first build's lock is there.
    auto during = before;
    during.insert(".Site Report.docx.lock");
    EXPECT_EQ(names_in(m_dir / "out"), during);

    first_build.join();
    EXPECT_EQ(first_error, "");
    EXPECT_EQ(first, out_pdf());
    EXPECT_EQ(test::read_file(out_pdf()), test::one_page_pdf());
    // The lock goes with its build: the next one runs.
    EXPECT_EQ(names_in(m_dir / "out"), before);
    EXPECT_EQ(assemble(out_pdf(), m_options), out_pdf());
    EXPECT_FALSE(work_left());
}

// The whole job through LibreOffice: the page count, the Table of Contents
// against the pages it names, running header and "Page X of Y" only after
// the cover pages.
TEST_F(ReportBuild, SampleJobEndToEnd)
{
    m_options.pdf = {};
    std::vector<int> progress;
    m_options.progress = [&](int p) { progress.push_back(p); };
    fs::path pdf;
    try {
        pdf = build(workbook(), photos(), {}, out_pdf(), m_options);
    } catch (const UserError& e) {
        if (std::string(e.what()).find("was not found") != std::string::npos)
            GTEST_SKIP() << "LibreOffice is not installed";
        FAIL() << e.what() << "\n" << m_log;
    }
    EXPECT_THAT(m_log, ::testing::Not(HasSubstr("couldn't measure")));
    // Two stages, each rising to 100.
    const auto draft_end = std::find(progress.begin(), progress.end(), 100);
    ASSERT_NE(draft_end, progress.end());
    EXPECT_TRUE(std::is_sorted(progress.begin(), draft_end + 1));
    EXPECT_TRUE(std::is_sorted(draft_end + 1, progress.end()));
    EXPECT_EQ(progress.back(), 100);
    EXPECT_FALSE(work_left());

    // The workbook has a prior-year sheet: the analytics run and the
    // calendar file is saved beside the report.
    EXPECT_THAT(m_log, HasSubstr("Analytics: "));
    EXPECT_THAT(m_log, ::testing::Not(HasSubstr("analytics section skipped")));
    std::smatch cal;
    ASSERT_TRUE(std::regex_search(m_log, cal, std::regex(R"(Calendar: re-inspection event saved beside the report \((.+\.ics)\)\.)")))
        << m_log;
    EXPECT_TRUE(fs::exists(out_pdf().parent_path() / cal[1].str()));

    auto pages = read_pdf_pages(pdf);
    ASSERT_TRUE(pages.has_value());
    const int photos_n = 6;
    const int total = static_cast<int>(pages->size());
    const int front = total - photos_n - 2;
    ASSERT_GT(front, 5) << "no analytics pages";

    // Every Table of Contents entry names the page its heading is on.
    const std::string& toc = (*pages)[3];
    const std::pair<const char*, const char*> entries[] = {
        {"Report Properties", "Report Properties"}, {"Cover Letter", "Dear"},
        {"Certificate of Inspection", "Certificate of Inspection"}, {"IR Report Summary", "IR Report Summary"},
        {"IR Inspection Sheets", "MDB-1 Incomer CB-3"}, {"Report Conclusion", "Report Conclusion"},
        {"Asset Inventory List", "Asset Inventory List"}};
    for (const auto& [entry, marker] : entries) {
        SCOPED_TRACE(entry);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(toc, m, std::regex(std::string(entry) + R"([ .\t\n]*(\d+))")));
        const int page = std::stoi(m[1]);
        ASSERT_GE(page, 1);
        ASSERT_LE(page, total);
        EXPECT_THAT((*pages)[page - 1], HasSubstr(marker));
    }
    // The analytics headings are listed between the front matter and the
    // sheets, in order, each on the first page where it is a line of its own.
    const auto toc_start = toc.find("IR Report Summary");
    const auto toc_end = toc.find("IR Inspection Sheets");
    ASSERT_NE(toc_start, std::string::npos);
    ASSERT_NE(toc_end, std::string::npos);
    std::vector<std::pair<std::string, int>> analytics;
    {
        std::istringstream in(toc.substr(toc_start, toc_end - toc_start));
        std::string line;
        std::getline(in, line);  // the IR Report Summary line
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_match(line, m, std::regex(R"(\s*(.*?\S)[ .\t]+(\d+)\s*)")))
                analytics.emplace_back(m[1].str(), std::stoi(m[2].str()));
    }
    std::vector<std::string> names;
    for (const auto& [name, page] : analytics)
        names.push_back(name);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"Findings at a Glance", "Severity Matrix", "Repair Summary",
                                                "Year-over-Year Comparison", "Company Summary", "Severity Model"}));
    EXPECT_EQ(names.front(), "Findings at a Glance");
    auto is_line_on = [&](const std::string& heading, int page) {
        std::istringstream in((*pages)[static_cast<std::size_t>(page - 1)]);
        std::string line;
        while (std::getline(in, line)) {
            const auto b = line.find_first_not_of(" \t");
            const auto e = line.find_last_not_of(" \t\r");
            if (b != std::string::npos && line.substr(b, e - b + 1) == heading)
                return true;
        }
        return false;
    };
    int previous = 5;
    for (const auto& [name, page] : analytics) {
        SCOPED_TRACE(name);
        EXPECT_GE(page, previous);
        EXPECT_LE(page, front);
        EXPECT_TRUE(is_line_on(name, page));
        for (int p = previous; p < page; ++p)
            EXPECT_FALSE(is_line_on(name, p)) << "already on page " << p;
        previous = page;
    }

    // Every link of the section lands on a sheet of its asset, and each
    // repair row's page is the page of that sheet in the PDF.
    const fs::path draft = review_docx_for(out_pdf());
    auto pkg = office::ooxml::WordPackage::open(draft);
    xmlNode* body = office::ooxml::body_of(pkg.document.get());
    std::map<std::string, std::string> sheet_text;
    std::string current;
    for (xmlNode* block : office::ooxml::element_children(body)) {
        for (xmlNode* b : office::ooxml::descendants_w(block, "bookmarkStart"))
            if (auto name = office::ooxml::attr(b, office::ooxml::W_NS, "name"); name && name->rfind("irsheet_", 0) == 0)
                current = *name;
        if (!current.empty())
            sheet_text[current] += office::ooxml::w_text(block) + "\n";
    }
    int asset_links = 0;
    for (xmlNode* link : office::ooxml::descendants_w(body, "hyperlink")) {
        const auto anchor = office::ooxml::attr(link, office::ooxml::W_NS, "anchor");
        if (!anchor || anchor->rfind("irsheet_", 0) != 0)
            continue;
        ASSERT_TRUE(sheet_text.count(*anchor)) << *anchor;
        std::string text = office::ooxml::w_text(link);
        if (!text.empty() && text[0] == '#')
            text.erase(0, 1);
        if (text.size() == 4 && text[0] == '1') {  // asset numbers 1001-1012
            ++asset_links;
            EXPECT_THAT(sheet_text[*anchor], HasSubstr(text)) << *anchor;
        }
    }
    EXPECT_GT(asset_links, 0);
    // LibreOffice leaves out links whose runs lack the hyperlink style: every
    // link of the draft is a link annotation of the PDF.
    const std::string pdf_bytes = test::read_file(pdf);
    int pdf_links = 0;
    for (auto p = pdf_bytes.find("/Subtype/Link"); p != std::string::npos; p = pdf_bytes.find("/Subtype/Link", p + 1))
        ++pdf_links;
    EXPECT_GE(pdf_links, static_cast<int>(office::ooxml::descendants_w(body, "hyperlink").size()));
    const auto tables = office::ooxml::descendants_w(body, "tbl");
    int repair_rows = 0;
    for (xmlNode* tbl : tables) {
        const auto rows = office::ooxml::children(tbl, office::ooxml::W_NS, "tr");
        if (rows.empty() || office::ooxml::w_text(rows[0]).rfind("No.AssetLabel", 0) != 0)
            continue;
        for (std::size_t r = 1; r < rows.size(); ++r) {
            const auto cells = office::ooxml::children(rows[r], office::ooxml::W_NS, "tc");
            ASSERT_EQ(cells.size(), 9u);
            EXPECT_EQ(office::ooxml::w_text(cells[0]), std::to_string(r));  // numbered like the matrix markers
            const int page = std::stoi(office::ooxml::w_text(cells[8]));
            ASSERT_GT(page, front);
            ASSERT_LE(page, total);
            EXPECT_THAT((*pages)[static_cast<std::size_t>(page - 1)], HasSubstr(office::ooxml::w_text(cells[2])));
            ++repair_rows;
        }
    }
    EXPECT_GT(repair_rows, 0);

    for (int i = 0; i < total; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const std::string footer = "Page " + std::to_string(i + 1) + " of " + std::to_string(total);
        if (i < 3)
            EXPECT_THAT((*pages)[i], ::testing::Not(HasSubstr("Page ")));
        else
            EXPECT_THAT((*pages)[i], HasSubstr(footer));
    }
}
