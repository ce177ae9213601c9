// "Apply to all" reaches the report: a photo the user never opened, given
// another palette by the editor's batch command, is drawn in that palette on
// its inspection sheet, while a photo nobody touched is drawn as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <QByteArray>
#include <QImage>

#include "analyzer/display_batch.h"
#include "decode/dispatch.h"
#include "draft_fixture.h"
#include "office/zip_package.h"
#include "report/marker_overlay.h"
#include "report/report_build.h"
#include "report/report_contexts.h"
#include "support/test_support.h"

namespace kvr::report {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = KVR_BIN_DIR;

// The thermal picture of each sheet of a draft, in sheet order: the
// overlay-wide PNG among the pictures between one sheet's bookmark and the
// next.
std::vector<QImage> sheet_pictures(const fs::path& docx)
{
    const office::ZipPackage pkg = office::ZipPackage::open(docx);
    const std::string xml = pkg.get("word/document.xml");
    const std::string rels = pkg.get("word/_rels/document.xml.rels");
    auto target_of = [&](const std::string& rid) {
        std::smatch m;
        const std::regex rel("<Relationship [^>]*Id=\"" + rid + "\"[^>]*Target=\"([^\"]+)\"");
        const std::regex rel2("<Relationship [^>]*Target=\"([^\"]+)\"[^>]*Id=\"" + rid + "\"");
        if (std::regex_search(rels, m, rel) || std::regex_search(rels, m, rel2))
            return "word/" + m[1].str();
        return std::string();
    };
    std::vector<QImage> out;
    for (const std::string& sheet : test::sheets_of(xml)) {
        QImage found;
        static const std::regex embed("r:embed=\"([^\"]+)\"");
        for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), embed); it != std::sregex_iterator(); ++it) {
            const std::string member = target_of((*it)[1].str());
            if (member.empty())
                continue;
            const std::string& bytes = pkg.get(member);
            QImage img = QImage::fromData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
            if (img.width() == OVERLAY_WIDTH) {
                found = img;
                break;
            }
        }
        out.push_back(found);
    }
    return out;
}

// Mean difference per channel between two pictures of one size; 255 when
// their sizes differ.
double mean_diff(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return 255.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const uchar* p = x.constScanLine(r);
        const uchar* q = y.constScanLine(r);
        for (int i = 0; i < x.width() * 3; ++i)
            sum += std::abs(int(p[i]) - int(q[i]));
    }
    return sum / (double(x.width()) * x.height() * 3);
}

class DisplayBatchReport : public test::DraftJob {
protected:
    DisplayBatchReport() : DraftJob(kBin) {}
    void SetUp() override
    {
        DraftJob::SetUp();
        if (IsSkipped())
            return;
        test::write_photo_inventory(m_dir / "Inventory.xlsx", "Palette Works", {{"101", "IR_0001"}, {"102", "IR_0002"}});
        test::write_flir_photos(
            m_dir / "photos", {"IR_0001", "IR_0002"},
            [](int x, int y) { return 20.0 + x * 0.5 + y * 0.2 + (x == 60 && y == 15 ? 40.0 : 0.0); },
            {synth::MeasurementTool::spot(20, 30), synth::MeasurementTool::area(50, 10, 20, 15)});
    }
    fs::path photo(const char* name) const { return m_dir / "photos" / (std::string(name) + ".jpg"); }

    // What the sheet's picture of a never-edited photo is, drawn with
    // `render`: the camera's tools, on the photo's own temperatures.
    QImage expected(const char* name, const std::optional<analyzer::RenderOptions>& render)
    {
        BuildFindingsOptions quiet;
        quiet.log = [](const std::string&) {};
        const auto found = build_findings(std::vector{photo(name)}, {}, quiet);
        EXPECT_EQ(found.size(), 1u);
        const auto field = decode::_temp_field(photo(name));
        EXPECT_TRUE(field);
        if (found.size() != 1 || !field)
            return {};
        const fs::path out = m_dir / (std::string("expected_") + name + ".png");
        render_marker_overlay(photo(name), unedited_markers(found[0], *field).markers, render, out, std::nullopt);
        return QImage(QString::fromStdString(out.string()));
    }
};

TEST_F(DisplayBatchReport, ABatchAppliedPaletteDrawsTheNeverEditedPhotoAndLeavesTheOtherAlone)
{
    analyzer::DisplayChoices rainbow;
    rainbow.palette = "Rainbow";
    const auto result = analyzer::apply_display_to_photo(photo("IR_0001"), rainbow);
    ASSERT_EQ(result.outcome, analyzer::BatchOutcome::done) << result.reason;

    const fs::path docx = build_parts(m_dir / "Inventory.xlsx", m_dir / "photos", {}, m_dir / "out" / "Report.pdf",
                                      m_options);
    const std::vector<QImage> pictures = sheet_pictures(docx);
    ASSERT_EQ(pictures.size(), 2u) << m_log;
    ASSERT_FALSE(pictures[0].isNull()) << "sheet 1 has no thermal picture";
    ASSERT_FALSE(pictures[1].isNull()) << "sheet 2 has no thermal picture";

    analyzer::RenderOptions rainbow_render;
    rainbow_render.palette = "Rainbow";
    const QImage in_rainbow = expected("IR_0001", rainbow_render);
    const QImage in_iron = expected("IR_0001", std::nullopt);
    ASSERT_GT(mean_diff(in_rainbow, in_iron), 20.0) << "the two palettes must tell apart";
    // The batch-applied photo: the Rainbow picture, markers and all.
    EXPECT_LT(mean_diff(pictures[0], in_rainbow), 0.5);
    EXPECT_GT(mean_diff(pictures[0], in_iron), 20.0);
    // The photo nobody touched: drawn exactly as without any stored state.
    EXPECT_FALSE(fs::exists(photo("IR_0002").replace_extension(".kvr.json")));
    EXPECT_LT(mean_diff(pictures[1], expected("IR_0002", std::nullopt)), 0.5);
}

}  // namespace
}  // namespace kvr::report
