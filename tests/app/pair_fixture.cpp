/*
 * Builds test workbooks and photographs by handing small descriptions to the synth writers. An
 * inventory has the site in row 1, the headers in row 3 and the assets from row 4 on, with hidden
 * rows last.
 */
#include "pair_fixture.h"

#include "synth/workbook_builder.h"

namespace kvr::app {

namespace fs = std::filesystem;
using kvr::synth::WorkbookBuilder;
using kvr::synth::XValue;

namespace {
XValue S(const char* s) { return std::string(s); }
}  // namespace

QString qstr(const fs::path& p) { return QString::fromStdString(p.string()); }

void write_inventory(const fs::path& path, const std::vector<Asset>& assets, int hidden)
{
    WorkbookBuilder b;
    auto& s = b.add_sheet("Inventory");
    s.row(1, {S("Site Name:"), S("Riverside Works")});
    s.row(3, {S("KVR Infrared No."), S("Room / Location"), S("Equipment Label"), S("IR Photo"),
              S("Comments"), S("Severity"), S("Criticality")});
    std::size_t r = 4;
    for (const Asset& a : assets)
        s.row(r++, {S(a.kvr), S(a.loc), S(a.label), S(a.photo), S("ok"), S(a.sev), S("5")});
    for (int i = 0; i < hidden; ++i) {
        s.row(r, {S("900"), S("hidden")});
        s.hide_row(r++);
    }
    const fs::path tmp = path.string() + ".tmp.xlsx";
    b.save(tmp);
    fs::rename(tmp, path);
}

void write_photo(const fs::path& path, const std::string& asset, synth::RawFormat raw)
{
    synth::FlirPhotoDesc desc;
    desc.width = 80;
    desc.height = 60;
    // Rises to the right and downwards, so each corner differs: 20.0 at (0, 0) and 20 + 39.5 + 5.9
    // = 65.4 at (79, 59).
    desc.field = [](int x, int y) { return 20.0 + x * 0.5 + y * 0.1; };
    desc.raw_format = raw;
    if (!asset.empty())
        desc.annotations = {{"Asset No.", asset}};
    synth::write_flir_jpeg(desc, path);
}

}  // namespace kvr::app
