/*
 * Makes the inputs of a draft build and takes its output apart. A test sets up its options and
 * log, writes a workbook and photographs into its own folder, builds the draft, then hands the
 * document XML to the splitter to look at one sheet at a time. The workbook holds bare photo names
 * while the photo writer adds ".jpg", so both must be given the same names.
 */
#include "draft_fixture.h"

#include "synth/workbook_builder.h"

namespace kvr::test {

namespace fs = std::filesystem;

void DraftJob::SetUp()
{
    ensure_gui_app();  // sheet pictures draw text
    m_options.templates = report::locate_templates(m_bin);
    // Either template is enough to go on. The skip returns from SetUp at once, so the log and the
    // converter name below stay unset.
    if (!fs::exists(m_options.templates->combined) && !fs::exists(m_options.templates->front))
        GTEST_SKIP() << "the templates were not built beside " << m_bin;
    m_options.log = [this](const std::string& l) { m_log += l + "\n"; };
    // No converter: the draft is still made, with an estimated front.
    m_options.pdf.soffice = "kvr-no-such-soffice";
}

std::vector<std::string> sheets_of(const std::string& xml)
{
    std::vector<std::string> out;
    // Counting stops at the first number without a bookmark. The closing quote in the pattern
    // keeps sheet 1 from matching sheet 10.
    for (int n = 1;; ++n) {
        const auto at = xml.find("w:name=\"irsheet_" + std::to_string(n) + "\"");
        if (at == std::string::npos)
            break;
        const auto next = xml.find("w:name=\"irsheet_" + std::to_string(n + 1) + "\"", at);
        out.push_back(xml.substr(at, next == std::string::npos ? std::string::npos : next - at));
    }
    return out;
}

void write_photo_inventory(const fs::path& xlsx, const std::string& site,
                           const std::vector<std::pair<std::string, std::string>>& assets)
{
    synth::WorkbookBuilder b;
    auto& s = b.add_sheet("Inventory");
    s.row(1, {std::string("Site Name:"), site});
    s.row(3, {std::string("KVR Infrared No."), std::string("Room / Location"), std::string("Equipment Label"),
              std::string("IR Photo"), std::string("Comments"), std::string("Severity"), std::string("Criticality")});
    // Assets start directly below the header in row 3.
    std::size_t r = 4;
    for (const auto& [kvr, photo] : assets)
        s.row(r++, {kvr, std::string("Hall"), "Panel-" + kvr, photo, std::string(""), std::string("3"),
                    std::string("3")});
    b.save(xlsx);
}

void write_flir_photos(const fs::path& dir, const std::vector<std::string>& names,
                       const std::function<double(int, int)>& field,
                       const std::vector<synth::MeasurementTool>& tools)
{
    fs::create_directories(dir);
    for (const std::string& name : names) {
        synth::FlirPhotoDesc d;
        d.width = 80;
        d.height = 60;
        d.field = field;
        d.tools = tools;
        synth::write_flir_jpeg(d, dir / (name + ".jpg"));
    }
}

}  // namespace kvr::test
