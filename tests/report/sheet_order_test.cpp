#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "draft_fixture.h"
#include "office/zip_package.h"
#include "report/report_build.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;

namespace {

const fs::path kBin = KVR_BIN_DIR;

// A job whose workbook lists the assets in another order than the photo
// names sort: rows C, A, B hold IR_0003, IR_0001, IR_0002; IR_0009 pairs
// with no row.
class SheetOrderBuild : public test::DraftJob {
protected:
    SheetOrderBuild() : DraftJob(kBin) {}
    void SetUp() override
    {
        DraftJob::SetUp();
        if (IsSkipped())
            return;
        test::write_photo_inventory(m_dir / "Inventory.xlsx", "Order Works",
                                    {{"300", "IR_0003"}, {"100", "IR_0001"}, {"200", "IR_0002"}});
        test::write_flir_photos(m_dir / "photos", {"IR_0001", "IR_0002", "IR_0003", "IR_0009"},
                                [](int x, int y) { return 20.0 + x * 0.3 + y * 0.1; });
    }

    // The photo names of the draft's sheets, in document order: each sheet
    // starts at its bookmark and names its photo before anything else does.
    std::vector<std::string> sheet_photos(report::SheetOrder order)
    {
        m_options.sheet_order = order;
        const fs::path docx = build_parts(m_dir / "Inventory.xlsx", m_dir / "photos", {},
                                          m_dir / "out" / "Report.pdf", m_options);
        std::vector<std::string> out;
        for (const std::string& sheet : test::sheets_of(office::ZipPackage::open(docx).get("word/document.xml"))) {
            // The last sheet runs on into the back matter, whose inventory
            // names every photo: a sheet's own name comes first.
            std::string found;
            std::size_t first = std::string::npos;
            for (const char* name : {"IR_0001", "IR_0002", "IR_0003", "IR_0009"})
                if (const auto pos = sheet.find(name); pos < first)
                    first = pos, found = name;
            out.push_back(found);
        }
        return out;
    }
};

TEST_F(SheetOrderBuild, TheDraftsSheetsFollowTheChosenOrder)
{
    const struct {
        report::SheetOrder order;
        std::vector<std::string> sheets;
    } cases[] = {
        {report::SheetOrder::PhotoName, {"IR_0001", "IR_0002", "IR_0003", "IR_0009"}},
        // The unpaired photo comes after every paired one.
        {report::SheetOrder::WorkbookRows, {"IR_0003", "IR_0001", "IR_0002", "IR_0009"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order == report::SheetOrder::WorkbookRows ? "rows" : "photos");
        m_log.clear();
        EXPECT_EQ(sheet_photos(c.order), c.sheets) << m_log;
        // The log's page lines say the same order.
        std::vector<std::string> logged;
        const std::regex page(R"(  page \d+/\d+: (\S+))");
        for (std::sregex_iterator it(m_log.begin(), m_log.end(), page), end; it != end; ++it)
            logged.push_back((*it)[1].str());
        EXPECT_EQ(logged, c.sheets);
    }
}

TEST(SheetOrderNames, RoundTripAndRefuseOthers)
{
    for (const auto order : {report::SheetOrder::PhotoName, report::SheetOrder::WorkbookRows})
        EXPECT_EQ(parse_sheet_order(sheet_order_name(order)), order);
    for (const char* bad : {"", "Rows", "row", "names", " photos"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_sheet_order(bad), std::nullopt);
    }
}

}  // namespace
