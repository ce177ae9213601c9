#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "office/zip_package.h"
#include "report/report_build.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"
#include "synth/workbook_builder.h"

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;

namespace {

const fs::path kBin = KVR_BIN_DIR;

// A job whose workbook lists the assets in another order than the photo
// names sort: rows C, A, B hold IR_0003, IR_0001, IR_0002; IR_0009 pairs
// with no row.
class SheetOrderBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensure_gui_app();  // sheet pictures draw text
        m_options.templates = locate_templates(kBin);
        if (!fs::exists(m_options.templates->combined) && !fs::exists(m_options.templates->front))
            GTEST_SKIP() << "the templates were not built beside " << kBin;
        m_options.log = [this](const std::string& l) { m_log += l + "\n"; };
        // No converter: the draft is still made, with an estimated front.
        m_options.pdf.soffice = "kvr-no-such-soffice";

        synth::WorkbookBuilder b;
        auto& s = b.add_sheet("Inventory");
        s.row(1, {std::string("Site Name:"), std::string("Order Works")});
        s.row(3, {std::string("KVR Infrared No."), std::string("Room / Location"), std::string("Equipment Label"),
                  std::string("IR Photo"), std::string("Comments"), std::string("Severity"),
                  std::string("Criticality")});
        const std::pair<const char*, const char*> rows[] = {
            {"300", "IR_0003"}, {"100", "IR_0001"}, {"200", "IR_0002"}};
        std::size_t r = 4;
        for (const auto& [kvr, photo] : rows)
            s.row(r++, {std::string(kvr), std::string("Hall"), std::string("Panel-") + kvr, std::string(photo),
                        std::string(""), std::string("3"), std::string("3")});
        b.save(m_dir / "Inventory.xlsx");
        fs::create_directories(m_dir / "photos");
        for (const char* name : {"IR_0001", "IR_0002", "IR_0003", "IR_0009"}) {
            synth::FlirPhotoDesc d;
            d.width = 80;
            d.height = 60;
            d.field = [](int x, int y) { return 20.0 + x * 0.3 + y * 0.1; };
            synth::write_flir_jpeg(d, m_dir / "photos" / (std::string(name) + ".jpg"));
        }
    }

    // The photo names of the draft's sheets, in document order: each sheet
    // starts at its bookmark and names its photo before anything else does.
    std::vector<std::string> sheet_photos(report::SheetOrder order)
    {
        m_options.sheet_order = order;
        const fs::path docx = build_parts(m_dir / "Inventory.xlsx", m_dir / "photos", {},
                                          m_dir / "out" / "Report.pdf", m_options);
        const std::string xml = office::ZipPackage::open(docx).get("word/document.xml");
        std::vector<std::string> out;
        for (int n = 1;; ++n) {
            const auto at = xml.find("w:name=\"irsheet_" + std::to_string(n) + "\"");
            if (at == std::string::npos)
                break;
            const auto next = xml.find("w:name=\"irsheet_" + std::to_string(n + 1) + "\"", at);
            const std::string sheet = xml.substr(at, next == std::string::npos ? std::string::npos : next - at);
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

    test::PrivateTempDir m_dir;
    test::ScopedEnv m_appdata{"APPDATA", std::nullopt};
    BuildOptions m_options;
    std::string m_log;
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
