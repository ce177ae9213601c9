// The report agrees with its own PDF: every inspection sheet takes one page
// whatever the shapes of its pictures, and every printed page number (Table
// of Contents, the inventory's Page column, the repair summary) is the page
// where that thing stands, also when a sheet runs over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <QImage>
#include <QPainter>
#include <QStandardPaths>

#include "base/user_error.h"
#include "office/ooxml.h"
#include "office/zip_package.h"
#include "report/page_check.h"
#include "report/report_build.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"
#include "synth/workbook_builder.h"

namespace kvr::report {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kBin = KVR_BIN_DIR;

// Paints a solid picture with a centred white rectangle half as wide and half as high: 1080x1440
// gets a 540x720 rectangle at (270, 360).
QImage daylight(int w, int h, QColor colour)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    QPainter p(&img);
    p.fillRect(w / 4, h / 4, w / 2, h / 2, Qt::white);
    return img;
}

// One test photograph. The name has no extension: make_job adds ".jpg" for the file, and the
// inventory's IR Photo cell repeats the bare name so that the two pair up.
struct Photo {
    const char* name;
    int w, h;          // thermal frame
    QImage visual;     // daylight picture
    // When false, the photo is written without a spot or area of its own, so the job also covers a
    // picture with no camera measurements.
    bool camera_tools;
};

// Long enough to strain the one-page layout of sheet 5. The last word matters: the first test
// looks for "nothing." on that sheet's page to show that the end of the text stayed there.
const std::string kLongNotes =
    "Load at the time of the scan was about 55% of rating and the enclosure door had been open for twenty minutes "
    "before the images were taken. The phase B conductor insulation shows slight discolouration five centimetres "
    "from the lug, and the lug itself is warmer than phases A and C by a margin that has grown since last year. "
    "The customer asked for a re-scan after the repair during the next planned shutdown; the same anomaly was "
    "recorded last year at a lower delta-T, so the condition is getting worse. Check the torque of all three lugs, "
    "clean and inspect the contact surfaces, replace the phase B lug if it is pitted, and re-scan under normal load "
    "once the repair is made. Phase A 612A, phase B 640A, phase C 598A. Access to the rear of the panel needs the "
    "cable tray cover removed; allow an hour for that. The adjacent feeder was checked as well and showed nothing.";

// A job of five photographs of every shape: portrait, landscape, a 2:1
// panorama, a tiny daylight picture, and one with long notes and labels.
void make_job(const fs::path& dir)
{
    const std::vector<Photo> photos = {
        {"IR_0201", 240, 320, daylight(1080, 1440, Qt::darkGreen), true},
        {"IR_0202", 320, 240, daylight(640, 480, Qt::darkBlue), true},
        {"IR_0203", 160, 120, daylight(1600, 800, Qt::darkRed), false},
        {"IR_0204", 160, 120, daylight(40, 30, Qt::darkCyan), true},
        {"IR_0205", 320, 240, daylight(2048, 1536, Qt::darkMagenta), true},
    };
    fs::create_directories(dir / "Photos");
    for (const Photo& ph : photos) {
        synth::FlirPhotoDesc d;
        d.width = ph.w;
        d.height = ph.h;
        // The hot spot sits two thirds across and one third down, in whole pixels: a 240x320 frame
        // puts it at (160, 106).
        const int hx = ph.w * 2 / 3, hy = ph.h / 3;
        // A slight left-to-right rise over 24 degrees plus a narrow bell-shaped peak of 40. At the
        // centre of the 240x320 frame that gives 24 + 3.2 + 40 = 67.2. The centre is captured by
        // value, so the stored function does not depend on this iteration's locals.
        d.field = [hx, hy](int x, int y) {
            const double r2 = (x - hx) * (x - hx) + (y - hy) * (y - hy);
            return 24.0 + 0.02 * x + 40.0 * std::exp(-r2 / 40.0);
        };
        // The spot lies away from the peak and the 20x20 area is centred on it. In the smallest
        // frame, 160x120, the peak is at (106, 40), so the area starts at (96, 30) and stays
        // inside the picture.
        if (ph.camera_tools)
            d.tools = {synth::MeasurementTool::spot(ph.w / 4, ph.h / 2),
                       synth::MeasurementTool::area(hx - 10, hy - 10, 20, 20)};
        d.daylight = ph.visual;
        synth::write_flir_jpeg(d, dir / "Photos" / (std::string(ph.name) + ".jpg"));
    }

    synth::WorkbookBuilder wb;
    auto& s = wb.add_sheet("IR Scan 2026");
    s.row(2, {"Site Name:", "Harbour Cold Store"});
    s.row(3, {"Site Location:", "7 Quay Road"});
    s.row(4, {"Company:", "Harbour Foods"});
    s.set(8, 1, "Inspection Date:");
    s.set(8, 2, synth::XDate{2026, 11, 18});
    s.row(9, {"Thermographer:", "Sam Okafor"});
    // The header row fixes the column order that the asset rows below follow cell by cell; a
    // column added here needs a cell in each of them.
    s.row(14, {"KVR Infrared No.", "Building", "Room / Location", "Equipment Label", "Equipment", "Make", "Model",
               "Equipment Rating (V, A)", "IR Photo", "Comments", "Severity", "Criticality"});
    // Assets 2001 to 2005 name photos IR_0201 to IR_0205 in the same order. The tests rely on
    // this: sheet n must show IR_020n.jpg, and the inventory check searches for exactly these
    // asset numbers.
    s.row(15, {"2001", "Main", "Engine room", "Portrait panel PP-1", "Panelboard", "GE", "AQ", "240V, 100A",
               "IR_0201", "", 6.0, 5.0});
    s.row(16, {"2002", "Main", "Engine room", "Landscape board LB-2", "Switchboard", "ABB", "MNS", "480V, 800A",
               "IR_0202", "", 8.0, 7.0});
    // This comment is the one that the repair summary is expected to count as repaired on site. A
    // similar comment in another row would change the count that the first test checks.
    s.row(17, {"2003", "Main", "Dock", "Panorama feeder PF-3", "Busway", "Siemens", "XL-U", "480V, 1200A", "IR_0203",
               "Lug tightened during the scan", 4.0, 6.0});
    s.row(18, {"2004", "Main", "Dock", "Tiny picture TP-4", "Disconnect", "Eaton", "DH", "480V, 60A", "IR_0204", "",
               2.0, 3.0});
    // The longest location, label and equipment texts are combined with the long notes, so sheet 5
    // is the hardest one to keep on a single page.
    s.row(19, {"2005", "Main",
               "Building 2, electrical room E-214, north wall behind the transformer enclosure and the cable tray",
               "Main switchboard MSB-1 feeder 7 to MCC-3 (bottling line 2 conveyors, palletiser and the shrink "
               "wrapper)",
               "Molded case circuit breaker, 3-pole, electronic trip unit", "Square D", "PowerPact", "600V, 800A",
               "IR_0205", kLongNotes, 9.0, 9.0});
    // An asset without a photo gets no inspection sheet, so the job has six assets but five
    // sheets.
    s.row(20, {"2006", "Main", "Office", "Unphotographed panel", "Panelboard", "GE", "AQ", "120V, 60A", "", "", 1.0,
               1.0});
    wb.save(dir / "Inventory.xlsx");
}

bool has_soffice() { return !QStandardPaths::findExecutable("soffice").isEmpty(); }

class PageTruth : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here and keeps the test body from running, so nothing is built on a
    // machine without LibreOffice. Otherwise each test starts with its own fresh job and output
    // folder.
    void SetUp() override
    {
        if (!has_soffice())
            GTEST_SKIP() << "LibreOffice (soffice) is not installed; install libreoffice-writer-nogui";
        test::ensure_gui_app();
        make_job(m_dir / "job");
        fs::create_directories(m_dir / "out");
        m_options.templates = locate_templates(kBin);
        m_options.log = [this](const std::string& l) { m_log += l + "\n"; };
    }
    // The review draft's path is derived from this one through review_docx_for, so building,
    // editing and assembling must all use the same value.
    fs::path out_pdf() const { return m_dir / "out" / "Cold Store.pdf"; }

    // Checks every printed page number of the PDF against its pages.
    void expect_true_page_numbers(const fs::path& pdf, int sheets)
    {
        const auto pages = read_pdf_pages(pdf);
        // A failed ASSERT leaves only this helper; the calling test carries on after it.
        ASSERT_TRUE(pages);
        const int total = static_cast<int>(pages->size());
        // Pages count from 1 here, as printed, and from 0 in the vector. A printed number outside
        // the document gives false, so it shows up as a failed expectation instead of an access
        // past the end. The text must stand within one extracted line.
        auto is_line_on = [&](const std::string& text, int page) {
            if (page < 1 || page > total)
                return false;
            std::istringstream in((*pages)[static_cast<std::size_t>(page - 1)]);
            std::string line;
            while (std::getline(in, line))
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        };
        // The Table of Contents.
        const std::string& toc = (*pages)[3];
        // The contents are read from index 3, the fourth page, so the front matter must keep three
        // pages before them. The pattern lets spaces, dots, tabs and line breaks stand between
        // title and number: "Report Conclusion ..... 11" yields 11.
        for (const char* entry : {"Report Conclusion", "Asset Inventory List"}) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(toc, m, std::regex(std::string(entry) + R"([ .\t\n]*(\d+))"))) << toc;
            EXPECT_TRUE(is_line_on(entry, std::stoi(m[1]))) << entry << " is not on page " << m[1];
        }
        // This match object is used again for the inventory rows below, so first_sheet is taken
        // out of it before that.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(toc, m, std::regex(R"(IR Inspection Sheets[ .\t\n]*(\d+))")));
        const int first_sheet = std::stoi(m[1]);
        EXPECT_TRUE(is_line_on("IR_0201.jpg", first_sheet));
        // The inventory's Page column: each number is the page where that
        // asset's sheet begins (its "Asset No." heading line).
        int checked = 0;
        // The count passed in is the pages that the sheets take, not the number of sheets. With
        // the first sheet on page 6 and 5 pages of sheets, the search for inventory rows starts on
        // page 11.
        for (int p = first_sheet + sheets; p <= total; ++p) {
            std::istringstream in((*pages)[static_cast<std::size_t>(p - 1)]);
            std::string line;
            static const std::regex row(R"((200[1-5])\s.*\s(\d+)\s*$)");
            // The first group is the asset number and the second the last number on the line:
            // "2003 ... IR_0203 8" gives 2003 and 8. Requiring a photo name keeps out other lines
            // that happen to fit. The match points into the line, so its groups must be used
            // before the next getline.
            while (std::getline(in, line))
                if (std::regex_search(line, m, row) && line.find("IR_02") != std::string::npos) {
                    const int page = std::stoi(m[2]);
                    EXPECT_TRUE(is_line_on("Asset No. " + m[1].str(), page))
                        << "asset " << m[1] << " points to page " << page;
                    ++checked;
                }
        }
        // Without this count the loop would pass even if no row had been recognised or a row had
        // lost its page number.
        EXPECT_EQ(checked, 5) << "inventory rows with a page";
    }

    test::PrivateTempDir m_dir;
    test::ScopedEnv m_appdata{"APPDATA", std::nullopt};
    BuildOptions m_options;
    std::string m_log;
};

TEST_F(PageTruth, EverySheetOnePageWhateverThePictures)
{
    fs::path pdf;
    try {
        pdf = build(m_dir / "job" / "Inventory.xlsx", m_dir / "job" / "Photos", {}, out_pdf(), m_options);
    } catch (const UserError& e) {
        FAIL() << e.what() << "\n" << m_log;
    }
    const auto pages = read_pdf_pages(pdf);
    ASSERT_TRUE(pages);
    // Each sheet is the one page between its neighbours.
    const std::map<int, int> at = sheet_pages(review_docx_for(out_pdf()), *pages);
    // The map goes from sheet number to printed page. The size is asserted first because at()
    // throws for a missing sheet.
    ASSERT_EQ(at.size(), 5u) << m_log;
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("sheet " + std::to_string(n));
        if (n > 1)
            EXPECT_EQ(at.at(n), at.at(n - 1) + 1);
        EXPECT_THAT((*pages)[static_cast<std::size_t>(at.at(n) - 1)],
                    HasSubstr("IR_020" + std::to_string(n) + ".jpg"));
    }
    // The page number of sheet 5, used as a zero-based index, is the page after it: a sheet on
    // page 10 makes index 10 the eleventh page. Finding the conclusion there proves that the last
    // sheet took one page too.
    EXPECT_THAT((*pages)[static_cast<std::size_t>(at.at(5))], HasSubstr("Report Conclusion"));
    // The long notes are on their sheet's page.
    EXPECT_THAT((*pages)[static_cast<std::size_t>(at.at(5) - 1)], HasSubstr("nothing."));
    EXPECT_THAT(m_log, Not(HasSubstr("runs over")));
    // With each sheet on one page the numbers are right at the first attempt, so no correction may
    // be logged.
    EXPECT_THAT(m_log, Not(HasSubstr("Page numbers corrected")));
    expect_true_page_numbers(pdf, 5);

    // The summary's lines add up: the tightened lug counts as repaired on site.
    const std::string& summary = (*pages)[4];
    EXPECT_THAT(summary, testing::ContainsRegex(R"(Repaired on site\s+1)"));
    // Setting KVR_KEEP_RENDERS to an existing folder keeps a copy of the PDF to look at; copy_file
    // does not create the folder.
    if (const char* keep = std::getenv("KVR_KEEP_RENDERS"))
        fs::copy_file(pdf, fs::path(keep) / "mixed_job.pdf", fs::copy_options::overwrite_existing);
}

// A sheet that runs over (here: the user added a page break to sheet 2 in
// the draft) moves every later page; the finished PDF still prints the true
// pages, says what it corrected, and the draft stays as the user left it.
TEST_F(PageTruth, NumbersCorrectedWhenASheetRunsOver)
{
    try {
        build_parts(m_dir / "job" / "Inventory.xlsx", m_dir / "job" / "Photos", {}, out_pdf(), m_options);
    } catch (const UserError& e) {
        FAIL() << e.what() << "\n" << m_log;
    }
    const fs::path draft = review_docx_for(out_pdf());
    {
        auto pkg = office::ooxml::WordPackage::open(draft);
        xmlNode* body = office::ooxml::body_of(pkg.document.get());
        // Stays set once the bookmark is met, so the first table in that block or after it is
        // taken. The bookmark is looked for before the table test because both may belong to the
        // same block.
        bool in_sheet_2 = false;
        for (xmlNode* block : office::ooxml::element_children(body)) {
            for (xmlNode* b : office::ooxml::descendants_w(block, "bookmarkStart"))
                if (office::ooxml::attr(b, office::ooxml::W_NS, "name") == std::optional<std::string>("irsheet_2"))
                    in_sheet_2 = true;
            if (in_sheet_2 && office::ooxml::is_w(block, "tbl")) {
                // A page break right after the sheet's first table.
                xmlNode* p = office::ooxml::new_w(block, "p");
                // The run and the break take over the paragraph's namespace; Word markup is
                // recognised by namespace, not by the bare element name.
                xmlNode* r = xmlNewChild(p, p->ns, BAD_CAST "r", nullptr);
                xmlNode* br = xmlNewChild(r, r->ns, BAD_CAST "br", nullptr);
                office::ooxml::set_w_attr(br, "type", "page");
                xmlAddNextSibling(block, p);
                break;
            }
        }
        // The edited tree is only in memory until it is written back to the document part and the
        // package is saved.
        pkg.zip.set(office::ooxml::DOCUMENT_PART, office::ooxml::serialize_xml(pkg.document.get()));
        pkg.zip.save(draft);
    }
    // Taken after the test's own edit, so the comparison at the end shows only what assemble did
    // to the draft.
    const std::string edited = test::read_file(draft);
    // Drops the messages of build_parts, so the expectations below speak for assemble alone.
    m_log.clear();
    const fs::path pdf = assemble(out_pdf(), m_options);
    EXPECT_THAT(m_log, HasSubstr("sheet 2 of the report runs over 2 pages"));
    EXPECT_THAT(m_log, HasSubstr("Page numbers corrected from the PDF"));
    EXPECT_THAT(m_log, HasSubstr("Table of Contents: Report Conclusion: "));
    EXPECT_THAT(m_log, Not(HasSubstr("still disagree")));
    // Five sheets, one of them on two pages, take six pages.
    expect_true_page_numbers(pdf, 6);
    EXPECT_EQ(test::read_file(draft), edited) << "the draft was changed";
}

}  // namespace
}  // namespace kvr::report
