/*
 * Checks the blank inventory workbook twice: read untouched, and filled in, read again and built
 * into a draft. The filling is done on the sheet's XML inside the package, so the reader meets
 * cells it did not write itself. Each test works from the template built beside the binaries and
 * is skipped when that is absent. The cell addresses used here follow the template's layout, so
 * moving its header or detail rows means changing them too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "office/zip_package.h"
#include "report/report_build.h"
#include "report/workbook_reader.h"
#include "support/test_support.h"

// The blank inventory shipped in the template folder, as a user fills it
// in: the reader must find its job details and rows, and a report must
// build from it.
namespace {

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;
using ::testing::HasSubstr;

const fs::path kBin = KVR_BIN_DIR;
const fs::path kTemplate = kBin / "Templates - Edit These" / "Asset Inventory List.xlsx";

// Only the two characters that would break element text are replaced; quotes may stand as they are
// because the text never goes into an attribute.
std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    return out;
}

// Types text into cells as a spreadsheet program saves them (inline
// strings), into the rows the template has or new ones below. Rows are
// given top to bottom, each row's cells left to right.
void fill(const fs::path& workbook, const std::vector<std::pair<std::string, std::string>>& cells)
{
    auto pkg = office::ZipPackage::open(workbook);
    std::string xml = pkg.get("xl/worksheets/sheet1.xml");
    for (const auto& [ref, text] : cells) {
        // Dropping the column letters leaves the row number: "A16" gives "16".
        const std::string row = std::regex_replace(ref, std::regex("[A-Z]+"), "");
        const std::string cell = "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + escape(text) + "</t></is></c>";
        std::smatch m;
        // The quote after the number makes the match exact, so looking for row 1 does not stop at
        // row 16.
        if (std::regex_search(xml, m, std::regex("<row r=\"" + row + "\"[^>]*>"))) {
            // The new cell goes in just before the row's end, after the cells already there. This
            // is why a row's cells must be given left to right.
            const std::size_t end = xml.find("</row>", static_cast<std::size_t>(m.position(0)));
            xml.insert(end, cell);
        } else {
            // A new row goes behind all the others, so rows must come top to bottom to stay
            // ascending. Later cells of the same row then find it by the search above.
            xml.insert(xml.find("</sheetData>"), "<row r=\"" + row + "\">" + cell + "</row>");
        }
    }
    pkg.set("xl/worksheets/sheet1.xml", xml);
    pkg.save(workbook);
}

class InventoryTemplate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the bodies may take the template
        // for granted.
        if (!fs::exists(kTemplate))
            GTEST_SKIP() << "the inventory template was not built (" << kTemplate << ")";
    }
    test::PrivateTempDir m_dir;
    test::ScopedEnv m_appdata{"APPDATA", std::nullopt};
};

TEST_F(InventoryTemplate, BlankTemplateHasTheHeaderTheReaderMapsAndNoAssets)
{
    std::ostringstream diag;
    const WorkbookData data = read_excel(kTemplate, {.current_year = 2027, .diagnostics = &diag});
    EXPECT_TRUE(data.rows.empty());
    EXPECT_EQ(data.props.site_name, "");
    EXPECT_EQ(data.props.inspection_date, "");
    EXPECT_EQ(data.props.tech_notes, "");
    // Every column of the reader is there, under the name it looks for first.
    auto book = office::XlsxWorkbook::open(kTemplate);
    std::vector<std::string> header;
    // Cells are counted from 1, hence the inclusive upper bound. The row is the one the reader
    // itself found, not a fixed number.
    for (std::size_t c = 1; c <= inventory_headers().size(); ++c)
        header.push_back(office::to_text(book.sheet(0).cell(data.header_row, c)));
    // Comparing the whole list makes a missing, renamed or reordered column fail.
    EXPECT_EQ(header, std::vector<std::string>(inventory_headers().begin(), inventory_headers().end()));
}

TEST_F(InventoryTemplate, FilledTemplateBuildsAReport)
{
    test::ensure_gui_app();  // sheet pictures draw text
    const fs::path sample_photos = kBin / "Sample Job" / "Photos";
    if (!fs::exists(sample_photos / "IR_0101.jpg"))
        GTEST_SKIP() << "the Sample Job was not built";
    const fs::path wb = m_dir / "Asset Inventory List - Harbour Mill.xlsx";
    // The filling happens on a copy, which leaves the built template blank for the other test.
    fs::copy_file(kTemplate, wb);
    // The ampersand in the company name tests the escaping on the way in and the reading on the
    // way out. Asset 5002 gets no photo in column I, so the report must also cope with a row that
    // has none.
    fill(wb, {{"B2", "Harbour Mill"},
              {"B4", "Harbour & Sons"},
              {"B8", "2027-03-14"},
              {"B9", "R. Tran"},
              {"A12", "Scanned at full load; panel MCC-4 was locked and not scanned."},
              {"A16", "5001"}, {"C16", "Press hall"}, {"D16", "MCC-4 Feeder"}, {"I16", "IR_0101"},
              {"K16", "8"}, {"L16", "7"},
              {"A17", "5002"}, {"C17", "Boiler house"}, {"D17", "LP-9"}, {"K17", "2"}, {"L17", "3"}});

    std::ostringstream diag;
    const WorkbookData data = read_excel(wb, {.current_year = 2027, .diagnostics = &diag});
    EXPECT_EQ(data.props.site_name, "Harbour Mill");
    EXPECT_EQ(data.props.company, "Harbour & Sons");
    EXPECT_EQ(data.props.inspection_date, "2027-03-14");
    EXPECT_EQ(data.props.thermographer, "R. Tran");
    EXPECT_THAT(data.props.tech_notes, HasSubstr("MCC-4 was locked"));
    ASSERT_EQ(data.rows.size(), 2u);
    EXPECT_EQ(data.rows[0].kvr, "5001");
    EXPECT_EQ(data.rows[0].label, "MCC-4 Feeder");
    EXPECT_EQ(data.rows[0].photo, "IR_0101");
    EXPECT_EQ(data.rows[0].sev, "8");
    EXPECT_EQ(data.rows[1].loc, "Boiler house");

    BuildOptions options;
    std::string log;
    options.log = [&log](const std::string& l) { log += l + "\n"; };
    options.templates = locate_templates(kBin);
    options.pdf.soffice = "kvr-no-such-soffice";  // the draft only; no page measuring
    const fs::path draft = build_parts(wb, std::vector<fs::path>{sample_photos / "IR_0101.jpg"}, {},
                                       m_dir / "Harbour Mill.pdf", options);
    // Two assets but one photo, because only row 16 names a picture.
    EXPECT_THAT(log, HasSubstr("Read workbook: 2 assets, 1 photo(s)"));
    const std::string body = office::ZipPackage::open(draft).get("word/document.xml");
    // "LP-9" belongs to the asset without a photo, so finding it shows that such an asset still
    // reaches the document.
    for (const char* text : {"Harbour Mill", "MCC-4 Feeder", "LP-9", "R. Tran"})
        EXPECT_THAT(body, HasSubstr(text)) << text;
}

}  // namespace
