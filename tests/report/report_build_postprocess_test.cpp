/*
 * Checks branding properties, inventory cell colours and the Calibri theme font, each through the
 * step that produces it. The branding and colour-scale tests work on plain values. The others
 * write a small .docx into a temporary folder, run the step on that path, then reopen the package
 * to look at its XML or compare its bytes with those read before. Each test builds its own input,
 * so they share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assembly_fixture.h"
#include "report/docx_postprocess.h"
#include "office/ooxml.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;
using namespace kvr::office::ooxml;
using kvr::test::TempDir;

namespace {
// Reads a property wherever branding left it: an entry in extra wins, and the thermographer field
// answers only when extra has none. A missing key gives "<unset>", so a property deliberately set
// to "" can be told from one never set.
std::string prop(const ReportProperties& p, const std::string& key)
{
    if (key == "thermographer" && !p.extra.count(key))
        return p.thermographer;
    auto it = p.extra.find(key);
    return it == p.extra.end() ? "<unset>" : it->second;
}
}  // namespace

TEST(PostprocessBranding, CompanyAndSignerProperties)
{
    Branding acme;
    acme.company_name = "Acme Thermal";
    acme.company_phone = "555-0100";
    ReportProperties p = _apply_branding({}, acme);
    EXPECT_EQ(prop(p, "footer_line"), "Acme Thermal   |   555-0100");
    EXPECT_EQ(prop(p, "brand_about"), "Acme Thermal provides infrared thermographic inspection of electrical systems.");
    EXPECT_EQ(prop(p, "job_type"), "Insurance");

    // The signer's details fill in only where the workbook names nobody. With "Sam Okafor
    // (#20231187)" the name and number are split into creator_name and creator_cert, and
    // creator_credentials is emptied so that "Level II" is not credited to the wrong person. The
    // report author stays A. Tech in both cases.
    Branding tech;
    tech.creator_name = "A. Tech";
    tech.creator_credentials = "Level II";
    tech.creator_cert = "L2-77";
    struct Case {
        const char* name;
        std::string thermographer;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"no thermographer in the workbook", "",
         {{"creator_cert_line", "A. Tech | Level II (Cert. L2-77)"},
          {"thermographer", "A. Tech, Level II (Cert. L2-77)"},
          {"creator_name", "A. Tech"},
          {"report_author", "A. Tech"},
          {"report_author_credentials", "Level II"}}},
        {"the workbook's thermographer wins", "Sam Okafor (#20231187)",
         {{"creator_name", "Sam Okafor"},
          {"creator_credentials", ""},
          {"creator_cert", "20231187"},
          {"creator_cert_line", "ASNT T/IRT Level I (Cert. 20231187)"},
          {"report_author", "A. Tech"},
          {"report_author_credentials", "Level II"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportProperties in;
        in.thermographer = c.thermographer;
        const ReportProperties out = _apply_branding(in, tech);
        for (const auto& [k, v] : c.want)
            EXPECT_EQ(prop(out, k), v) << k;
    }
    // Empty branding must add no keys at all, not even empty ones.
    ReportProperties untouched;
    untouched.site_name = "Plant";
    EXPECT_TRUE(_apply_branding(untouched, Branding{}).extra.empty());
}

TEST(PostprocessInventory, ColourScale)
{
    // The values sit on both sides of a limit: 7.9 is still ED7D31 while 8 turns C00000.
    // Surrounding spaces are ignored and a negative number takes the lowest colour, but text after
    // the number, as in "5 kA", gives no colour.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"7.9", "ED7D31"}, {"8", "C00000"}, {"5", "BF9000"}, {" 3 ", "548235"}, {"0", "548235"},
        {"-2", "548235"},  {"10", "C00000"}, {"n/a", std::nullopt}, {"", std::nullopt}, {"5 kA", std::nullopt}};
    for (const auto& [in, want] : cases)
        EXPECT_EQ(_inv_color(in), want) << in;
}

TEST(PostprocessInventory, HeaderRepeatsAndCellsAreColoured)
{
    TempDir dir;
    auto row = [](std::vector<std::string> cells) {
        std::string r = "<w:tr>";
        for (auto& c : cells)
            r += "<w:tc>" + test::para(c) + "</w:tc>";
        return r + "</w:tr>";
    };
    test::DocxDesc desc;
    // The data rows cover numbers, cells without a usable number, and a row of one cell that ends
    // before the coloured columns. The second table has a header and no data.
    desc.body = "<w:tbl>" + row({"Asset No.", "Severity", "Criticality"}) + row({"1", "5", "8"}) +
                row({"2", "n/a", ""}) + row({"3"}) + "</w:tbl>" + "<w:tbl>" + row({"Severity", "Criticality"}) +
                "</w:tbl>" + test::sect("");
    write_docx(dir / "back.docx", desc);
    _color_inventory(dir / "back.docx");
    auto zip = office::ZipPackage::open(dir / "back.docx");
    // The node pointers used below belong to this document, so it has to stay alive until the last
    // check.
    auto doc = parse_xml(zip.get("word/document.xml"), "doc");
    auto tables = descendants_w(body_of(doc.get()), "tbl");
    ASSERT_EQ(tables.size(), 2u);
    auto rows = children(tables[0], W_NS, "tr");
    // The repeat flag counts only inside the row's trPr; the next check makes sure it was not put
    // directly under the row.
    EXPECT_NE(first_w(first_w(rows[0], "trPr"), "tblHeader"), nullptr);
    EXPECT_EQ(first_w(rows[0], "tblHeader"), nullptr);
    EXPECT_EQ(first_w(tables[1]->children ? children(tables[1], W_NS, "tr")[0] : nullptr, "trPr"), nullptr)
        << "a one-row table is left alone";
    auto cells = children(rows[1], W_NS, "tc");
    auto shd = [](xmlNode* tc) { return first_w(first_w(tc, "tcPr"), "shd"); };
    // Severity 5 gets the BF9000 fill with black text, criticality 8 the darker C00000 with white
    // bold text.
    ASSERT_NE(shd(cells[1]), nullptr);
    EXPECT_EQ(attr(shd(cells[1]), W_NS, "fill").value_or(""), "BF9000");
    EXPECT_EQ(attr(descendants_w(cells[1], "color")[0], W_NS, "val").value_or(""), "000000");
    EXPECT_EQ(attr(shd(cells[2]), W_NS, "fill").value_or(""), "C00000");
    EXPECT_EQ(attr(descendants_w(cells[2], "color")[0], W_NS, "val").value_or(""), "FFFFFF");
    EXPECT_FALSE(descendants_w(cells[2], "b").empty());
    auto plain = children(rows[2], W_NS, "tc");
    EXPECT_EQ(shd(plain[1]), nullptr);
    EXPECT_EQ(shd(plain[2]), nullptr);
}

TEST(PostprocessFonts, ThemeRetargetedOnlyWhenNeeded)
{
    // An empty font name leaves its whole element out, which gives a theme without a heading font.
    auto theme = [](const std::string& major, const std::string& minor) {
        std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a:theme "
                        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:themeElements><a:fontScheme>";
        if (!major.empty())
            t += "<a:majorFont><a:latin typeface=\"" + major + "\"/></a:majorFont>";
        if (!minor.empty())
            t += "<a:minorFont><a:latin typeface=\"" + minor + "\"/></a:minorFont>";
        return t + "</a:fontScheme></a:themeElements></a:theme>";
    };
    struct Case {
        const char* name;
        std::string major, minor;
        bool changed;
    } cases[] = {
        {"both fonts other", "Cambria", "Times New Roman", true},
        {"already Calibri", "Calibri", "Calibri", false},
        {"only a body font", "", "Arial", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::DocxDesc desc = test::front_desc();
        desc.parts["word/theme/theme1.xml"] = theme(c.major, c.minor);
        const fs::path path = dir / "d.docx";
        write_docx(path, desc);
        // Kept to show that a theme already in Calibri leaves the package byte for byte as it was.
        const std::string before = test::read_file(path);
        EXPECT_EQ(force_calibri(path), c.changed);
        // The temporary file beside the document must be gone whether or not the font changed.
        EXPECT_FALSE(fs::exists(dir / "d.docx.fonttmp"));
        if (!c.changed) {
            EXPECT_EQ(test::read_file(path), before);
            continue;
        }
        const std::string t = office::ZipPackage::open(path).get("word/theme/theme1.xml");
        EXPECT_EQ(t.find("Cambria"), std::string::npos);
        EXPECT_EQ(t.find("Arial"), std::string::npos);
        EXPECT_NE(t.find("typeface=\"Calibri\""), std::string::npos);
    }
}

// The build logs a "Note: " line for these; a plain false read as "already
// Calibri" and the failure vanished.
TEST(PostprocessFonts, UnreadablePackageOrThemeThrowsAndLeavesTheFile)
{
    TempDir dir;
    // The two files fail at different depths: this one is a readable package whose theme XML is
    // cut off, the other cannot be opened as a zip.
    test::DocxDesc damaged_theme = test::front_desc();
    damaged_theme.parts["word/theme/theme1.xml"] = "<a:theme";
    write_docx(dir / "theme.docx", damaged_theme);
    test::write_file(dir / "x.docx", "not a zip");
    for (const char* name : {"x.docx", "theme.docx"}) {
        SCOPED_TRACE(name);
        const std::string before = test::read_file(dir / name);
        EXPECT_ANY_THROW((void)force_calibri(dir / name));
        EXPECT_EQ(test::read_file(dir / name), before);
        EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".fonttmp")));
    }
}
