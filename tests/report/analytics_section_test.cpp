/*
 * Renders an analytics section from a made-up inspection job into a temporary folder, then reads
 * the saved .docx back to check it. A Job fills the input with matching findings, repair rows and
 * trend data, and a test alters that input before it renders. The results are checked as raw text
 * in the package's document and relationship parts, through the section's own heading and calendar
 * helpers, or as PDF text from LibreOffice. Charts go to the same temporary folder as the
 * document, so a test can look for them or block one there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <QGuiApplication>

#include "office/zip_package.h"
#include "report/analytics_section.h"
#include "report/pdf_convert.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;
using kvr::test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so both are
// static here. The instance check lets each test call this while one application is created per
// process, and it is left alive until the process ends.
void gui()
{
    static int argc = 1;
    static char name[] = "analytics_section_test";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance())
        new QGuiApplication(argc, argv);
}

ReportFinding finding(const std::string& kvr, double dt)
{
    ReportFinding f;
    f.kvr = kvr;
    f.deltaT = dt;
    f.stem = "IR_" + kvr;
    return f;
}

// The asset number goes into both the row and its nested _row, so the two copies agree. Page and
// anchor come from no: repair(3, ...) gives page "11" and anchor "irsheet_3".
RepairRow repair(int no, const std::string& kvr, const std::string& tier, const std::string& sev = "7",
                 const std::string& crit = "6")
{
    RepairRow r;
    r.no = no;
    r._row.kvr = kvr;
    r._row.sev = sev;
    r._row.crit = crit;
    r.kvr = kvr;
    r.label = "Panel " + kvr;
    r.loc = "Room " + kvr;
    r.maxt = "61.2 \u00B0C";
    r.problem = "Loose lug";
    r.recommend = "Re-torque";
    r.severity = tier;
    r.page = std::to_string(8 + no);
    r.anchor = "irsheet_" + std::to_string(no);
    return r;
}

// A job of `repairs` repair findings and two reference findings, with a
// prior year in which asset 1 was better.
struct Job {
    // in.findings points at this vector, so the Job has to outlive the render call. A copied Job
    // would still point at the findings of the one it was copied from.
    std::vector<ReportFinding> findings;
    AnalyticsSectionInput in;

    explicit Job(int repairs, const fs::path& dir)
    {
        for (int i = 1; i <= repairs; ++i)
            findings.push_back(finding(std::to_string(i), i == 1 ? 45 : 12));
        findings.push_back(finding("R1", 2));
        findings.push_back(finding("R2", 3));
        // Asset 1 is the single immediate repair and has the 45 degree finding above; later assets
        // are plain repairs at 12. With zero repairs just the two reference findings remain.
        for (int i = 1; i <= repairs; ++i)
            in.repair_rows.push_back(repair(i, std::to_string(i), i == 1 ? REPAIR_IMMEDIATELY : REPAIR_REQUIRED));
        in.findings = &findings;
        in.assets_scanned = repairs + 4;
        in.parts_dir = dir;
        in.nfpa_rows = repairs;
        in.props.company = "Acme / Plant #2";
        in.props.inspection_date = "2026-11-18";
        in.props.extra["job_type"] = "Insurance";
        auto& at = in.trend;
        at.trend.has_prior = true;
        // The counts add up to the number of findings: 1 + (repairs + 1) equals the repairs plus
        // R1 and R2.
        at.trend.counts = {1, 0, 0, repairs + 1};
        // Watch-list and chart-list entries order their fields differently. This one has location
        // before label and 4 (2025) before 10 (2026); the chart entry below has label first and 10
        // before 4. Both carry the difference, 6.
        at.trend.watchlist.push_back({"1", "Room 1", "Panel 1", 4, 10, 6, "worsened"});
        at.prior_year = 2025;
        at.cur_year = 2026;
        at.asset_years = {{"1", {{2025, 4}, {2026, 10}}}};
        at.chartlist.push_back({"1", "Panel 1", "Room 1", 10, 4, 6, "irsheet_1"});
        at.anchors = {{"1", "irsheet_1"}};
    }
};

std::string document_xml(const fs::path& docx) { return office::ZipPackage::open(docx).get("word/document.xml"); }
std::string rels_xml(const fs::path& docx)
{
    return office::ZipPackage::open(docx).get("word/_rels/document.xml.rels");
}

// The search resumes one character after a hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count(const std::string& s, const std::string& what)
{
    int n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

// The XML of the table that follows the heading paragraph with this text.
std::string table_after(const std::string& xml, const std::string& heading)
{
    // The angle brackets make the heading match a whole text element, so a sentence that merely
    // contains the words is passed over.
    const auto h = xml.find(">" + heading + "<");
    if (h == std::string::npos)
        return {};
    // The closing bracket in the search text keeps w:tblPr and w:tblGrid from matching. The slice
    // ends at the first closing tag, so it suits tables without nested ones. With no table after
    // the heading the result is empty.
    const auto b = xml.find("<w:tbl>", h);
    const auto e = xml.find("</w:tbl>", b);
    return b == std::string::npos ? std::string() : xml.substr(b, e - b);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary folder.
class AnalyticsSection : public ::testing::Test {
protected:
    void SetUp() override { gui(); }
    TempDir m_dir;
};

}  // namespace

TEST_F(AnalyticsSection, HeadingsFollowTheJob)
{
    struct Case {
        const char* name;
        int repairs;
        std::string job_type, standard;
        bool prior;
        std::vector<std::string> headings;
        std::string recommendation;
    };
    // An empty standard leaves reporting_standard unset, and the heading then names both
    // standards. From 2026-11-18, the 12-month date is 365 days on, 2027-11-18. The 24-month date
    // is 730 days on, which the leap day in 2028 turns into 2028-11-17.
    const Case cases[] = {
        {"repairs, insurance", 2, "Insurance", "", true,
         {"Findings at a Glance", "Severity Matrix", "Repair Summary", "Year-over-Year Comparison",
          "Risk Prioritization", "Recommended Re-inspection (NFPA 70B / CSA Z463)", "Company Summary",
          "Severity Model", "What Insurance Companies Require"},
         "recommended within 12 months (next due 2027-11-18)"},
        {"no repairs, annual, CSA only", 0, "Annual Inspection", "CSA Z463", false,
         {"Findings at a Glance", "Repair Summary", "Year-over-Year Comparison",
          "Recommended Re-inspection (CSA Z463)", "Company Summary", "Severity Model"},
         "recommended within 24 months (next due 2028-11-17)"},
        // NFPA 70B calls for a scan at least every 12 months.
        {"no repairs, NFPA", 0, "Routine Inspection", "NFPA 70B", false,
         {"Findings at a Glance", "Repair Summary", "Year-over-Year Comparison",
          "Recommended Re-inspection (NFPA 70B)", "Company Summary", "Severity Model",
          "The Value of Routine Inspection"},
         "recommended within 12 months (next due 2027-11-18)"},
        {"preventative", 1, "Preventative Maintenance", "", true,
         {"Findings at a Glance", "Severity Matrix", "Repair Summary", "Year-over-Year Comparison",
          "Risk Prioritization", "Recommended Re-inspection (NFPA 70B / CSA Z463)", "Company Summary",
          "Severity Model", "Preventative Maintenance: Downtime & Failure Risk"},
         "recommended within 12 months"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job(c.repairs, m_dir.path());
        job.in.props.extra["job_type"] = c.job_type;
        if (!c.standard.empty())
            job.in.props.extra["reporting_standard"] = c.standard;
        job.in.trend.trend.has_prior = c.prior;
        // Job fills the trend lists for asset 1 even when it has no repairs, so they are emptied
        // here to keep the trend in step with the findings.
        if (c.repairs == 0) {
            job.in.trend.trend.watchlist.clear();
            job.in.trend.chartlist.clear();
        }
        const fs::path out = m_dir / "a.docx";
        ASSERT_TRUE(render_analytics_section(out, job.in));
        EXPECT_THAT(_analytics_headings(out), ElementsAreArray(c.headings));
        const std::string xml = document_xml(out);
        EXPECT_THAT(xml, HasSubstr(c.recommendation));
        // Nothing is attributed to NETA or NFPA that they do not say.
        EXPECT_THAT(xml, Not(HasSubstr("published NETA")));
        EXPECT_THAT(xml, Not(HasSubstr("Neither standard prescribes")));
        EXPECT_THAT(xml, Not(HasSubstr("\U0001F4C5")));
    }
}

// A chart that cannot be drawn leaves its table standing and says so.
TEST_F(AnalyticsSection, UnwritableChartIsNoted)
{
    Job job(2, m_dir.path());
    fs::create_directory(m_dir / "sevmatrix.png");  // nothing can replace a folder
    std::vector<std::string> notes;
    job.in.log = [&](const std::string& line) { notes.push_back(line); };
    const fs::path out = m_dir / "a.docx";
    ASSERT_TRUE(render_analytics_section(out, job.in));
    // ElementsAre with one matcher demands exactly one note, so the other charts must be drawn
    // without complaint.
    EXPECT_THAT(notes, ElementsAre(HasSubstr("Note: The severity matrix chart was skipped (couldn't write the "
                                             "severity matrix chart " + (m_dir / "sevmatrix.png").string())));
    EXPECT_THAT(table_after(document_xml(out), "Repair Summary"), HasSubstr("Loose lug"));
}

// The findings pointer is set but its vector is empty, and the rest of the input keeps its
// defaults. The renderer reports this by returning false and must leave no file behind.
TEST_F(AnalyticsSection, NothingToSayWritesNothing)
{
    AnalyticsSectionInput in;
    const std::vector<ReportFinding> none;
    in.findings = &none;
    EXPECT_FALSE(render_analytics_section(m_dir / "a.docx", in));
    EXPECT_FALSE(fs::exists(m_dir / "a.docx"));
}

TEST_F(AnalyticsSection, TablesFitThePageAndKeepTogetherUpToTwelveRows)
{
    // Twelve is the last row count kept together and thirteen the first that may break, so the
    // pair pins the limit from both sides.
    for (int rows : {12, 13}) {
        SCOPED_TRACE(rows);
        Job job(rows, m_dir.path());
        const fs::path out = m_dir / "a.docx";
        ASSERT_TRUE(render_analytics_section(out, job.in));
        const std::string table = table_after(document_xml(out), "Repair Summary");
        ASSERT_FALSE(table.empty());
        int width = 0;
        std::smatch m;
        std::string rest = table;
        while (std::regex_search(rest, m, std::regex(R"re(<w:gridCol w:w="(\d+)"/>)re"))) {
            // The match holds iterators into rest, so the width has to be read before rest is
            // replaced by the suffix.
            width += std::stoi(m[1]);
            rest = m.suffix();
        }
        // Word measures in twentieths of a point, 1440 to the inch. The columns together must come
        // to more than 9216 and at most 9360.
        EXPECT_LE(width, 6.5 * 1440);
        EXPECT_GT(width, 6.4 * 1440);
        EXPECT_EQ(count(table, "<w:keepNext/>") > 0, rows == 12);
        // The extra one is the heading row, which must not split across pages either.
        EXPECT_EQ(count(table, "<w:cantSplit/>"), rows + 1);
        // No., asset and page of every row link to its sheet.
        EXPECT_EQ(count(table, "w:anchor=\"irsheet_"), 3 * rows);
    }
}

TEST_F(AnalyticsSection, CalendarLinkOnlyWhenWritten)
{
    Job job(1, m_dir.path());
    job.in.ics_name = "Re-Inspection - Acme  Plant #2.ics";
    const fs::path out = m_dir / "a.docx";
    ASSERT_TRUE(render_analytics_section(out, job.in));
    // A relationship target is a URI, where a bare # would start a fragment. It is therefore
    // written as %23 and each space as %20, while linked_calendar_files below gives back the plain
    // file name.
    EXPECT_THAT(rels_xml(out), HasSubstr("Target=\"Re-Inspection%20-%20Acme%20%20Plant%20%232.ics\""));
    EXPECT_THAT(linked_calendar_files(out), ElementsAreArray({"Re-Inspection - Acme  Plant #2.ics"}));
    EXPECT_THAT(document_xml(out), HasSubstr("Download calendar file (.ics)"));

    // Rendering again to the same path also shows that the earlier link does not survive in the
    // replaced file.
    job.in.ics_name.reset();
    ASSERT_TRUE(render_analytics_section(out, job.in));
    EXPECT_THAT(rels_xml(out), Not(HasSubstr(".ics")));
    EXPECT_THAT(document_xml(out), Not(HasSubstr(".ics")));
    EXPECT_THAT(document_xml(out), HasSubstr("Add to Google Calendar"));
    EXPECT_TRUE(linked_calendar_files(out).empty());
}

TEST_F(AnalyticsSection, WatchListCaptionsAndLegendLinks)
{
    Job job(1, m_dir.path());
    // A new repair-level asset with one year only, and a window that reaches
    // a future year.
    job.in.trend.asset_years = {{"1", {{2025, 4}}}, {"9", {{2025, 8}}}};
    // Asset 9 has no earlier value, so the optional field is empty and the change is 0.
    job.in.trend.chartlist.push_back({"9", "Panel 9", "Room 9", 8, std::nullopt, 0, "irsheet_9"});
    const fs::path out = m_dir / "a.docx";
    ASSERT_TRUE(render_analytics_section(out, job.in));
    const std::string xml = document_xml(out);
    EXPECT_THAT(xml, HasSubstr("a single dot is a new asset first recorded this year."));
    EXPECT_THAT(xml, HasSubstr("The chart extends as future scans are completed."));
    EXPECT_THAT(xml, HasSubstr("w:anchor=\"irsheet_9\""));
    // LibreOffice drops links from the PDF unless their runs carry the
    // hyperlink character style.
    const std::regex styled(R"re(<w:hyperlink [^>]*><w:r><w:rPr><w:rStyle w:val="Hyperlink"/>)re");
    // The pattern wants the style as the first property of the link's first run. Equal counts mean
    // that no link lacks it, and the minimum checked next keeps zero against zero from passing.
    EXPECT_EQ(std::distance(std::sregex_iterator(xml.begin(), xml.end(), styled), std::sregex_iterator()),
              count(xml, "<w:hyperlink "));
    EXPECT_GT(count(xml, "<w:hyperlink "), 3);
    EXPECT_TRUE(fs::exists(m_dir / "yoy_trend.png"));
    EXPECT_TRUE(fs::exists(m_dir / "sevmatrix.png"));
    EXPECT_TRUE(fs::exists(m_dir / "exec_dashboard.png"));
}

TEST_F(AnalyticsSection, LibreOfficePrintsTheHeadingsInOrder)
{
    Job job(3, m_dir.path());
    job.in.props.tech_notes = "Panel 3 door interlock broken.\n\n  Loads were 60% of rating.  ";
    const fs::path out = m_dir / "a.docx";
    ASSERT_TRUE(render_analytics_section(out, job.in));
    std::string why;
    fs::create_directories(m_dir / "pdf");
    // No result means the conversion could not be done here, so the test is skipped with the
    // reason instead of failing.
    const auto pdfs = test::libreoffice_convert({out}, "pdf", m_dir / "pdf", why);
    if (!pdfs)
        GTEST_SKIP() << why;
    const auto pages = read_pdf_pages(pdfs->front());
    ASSERT_TRUE(pages);
    std::string all;
    for (const auto& p : *pages)
        all += p + "\n";
    // Each search starts where the previous heading ended, so a heading printed out of order is
    // not found, even if its words occur earlier.
    std::size_t at = 0;
    for (const auto& h : _analytics_headings(out)) {
        SCOPED_TRACE(h);
        const auto found = all.find(h, at);
        ASSERT_NE(found, std::string::npos);
        at = found + h.size();
    }
    EXPECT_THAT(all, HasSubstr("Loads were 60% of rating."));
    EXPECT_THAT(all, HasSubstr("\u2713"));
}

TEST_F(AnalyticsSection, CalendarFileTravelsWithTheDraft)
{
    Job job(1, m_dir.path());
    job.in.ics_name = "Re-Inspection - Acme #2.ics";
    fs::create_directories(m_dir / "draft");
    fs::create_directories(m_dir / "elsewhere");
    const fs::path draft = m_dir / "draft" / "Report.docx";
    ASSERT_TRUE(render_analytics_section(draft, job.in));
    // The test writes the calendar file itself, next to the draft, because the link holds just a
    // file name.
    test::write_file(m_dir / "draft" / "Re-Inspection - Acme #2.ics", "BEGIN:VCALENDAR\r\n");
    EXPECT_TRUE(carry_calendar_files(draft, m_dir / "elsewhere").empty());
    EXPECT_EQ(test::read_file(m_dir / "elsewhere" / "Re-Inspection - Acme #2.ics"), "BEGIN:VCALENDAR\r\n");
    // carry_calendar_files returns the names it could not bring along. That was none above; with
    // the source gone, the linked name comes back.
    fs::remove(m_dir / "draft" / "Re-Inspection - Acme #2.ics");
    EXPECT_THAT(carry_calendar_files(draft, m_dir / "draft2"), ElementsAreArray({"Re-Inspection - Acme #2.ics"}));
}
