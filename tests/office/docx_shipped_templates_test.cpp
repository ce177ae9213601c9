// The shipped templates, filled with realistic values and laid out by a real
// word processor: the page structure the rest of the build counts on (five
// front pages, a one-page sheet, a portrait conclusion then a landscape
// inventory) and every variable the report engine provides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <poppler-document.h>
#include <poppler-page.h>

#include <cstdlib>
#include <memory>

#include "office/docx_template.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

namespace kvr::office {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The build must define this macro as the directory that holds the .docx templates.
const fs::path k_templates = KVR_TEMPLATE_DIR;

// ---------------------------------------------------------------- contexts

RichText tier_run(const std::string& label, const std::string& color, int size)
{
    return RichText(RichRun{.text = label, .color = color, .bold = true, .size = size, .font = "Calibri"});
}

// The keys are a contract: TemplatesReadExactlyTheVariablesTheReportProvides compares them with
// the names the template reads, so a key added or dropped here needs the same change there.
// Entries such as sev_matrix stay in with an empty value for that reason. The pictures are only
// named here, not created; make_pictures has to write them before a render uses them.
Context front_context(const fs::path& pics)
{
    List toc;
    int page = 1;
    for (const char* name : {"Report Properties", "Cover Letter", "Certificate of Inspection", "Table of Contents",
                             "IR Report Summary", "Executive Dashboard", "Severity Matrix", "IR Inspection Sheets",
                             "Report Conclusion", "Asset Inventory List"}) {
        toc.push_back(Map{{"name_rt", RichText(RichRun{.text = name, .size = 21})}, {"page", std::to_string(page)}});
        // Numbers run 1 to 7 for the first seven names and then jump by 20, so the last three
        // entries get 27, 47 and 67. This gives the contents table one- and two-digit page
        // numbers.
        page += page < 7 ? 1 : 20;
    }
    return Context{
        {"brand_company", "Northwind Thermal Services"},
        {"brand_address", "12 Harbour Road, Unit 4, Port Ellis, NS B2Y 4K1"},
        {"brand_email", "reports@northwind-thermal.example"},
        {"brand_phone", "+1 902 555 0142"},
        {"brand_web", "northwind-thermal.example"},
        {"brand_about", "Northwind Thermal Services has inspected electrical distribution equipment for industry "
                        "and utilities since 2009."},
        {"creator_name", "Dana Okafor"},
        {"creator_credentials", "Level II Thermographer"},
        {"report_author", "Dana Okafor"},
        {"report_author_credentials", "Level II Thermographer, CET"},
        {"creator_cert", "L2-20417"},
        {"creator_cert_line", "ASNT Level II (Cert. L2-20417)"},
        {"report_title", "Infrared Electrical Inspection Report"},
        {"company", "Smith & Sons <Holdings> Ltd"},
        {"contact", "Plant Manager Jo Reyes"},
        {"contact_first", "Plant"},
        {"phone", "+1 902 555 0199"},
        {"email", "jo.reyes@smithsons.example"},
        {"site_name", "Riverside Bottling Plant"},
        {"site_location", "400 Quay Street, Port Ellis"},
        {"thermographer_name", "Dana Okafor"},
        {"thermographer_cert", "ASNT T/IRT Level I (Cert. 20417733)"},
        {"inspection_date", "2026-06-01"},
        {"tech_notes", List{"Loads were between 40% and 70% of rating during the scan.",
                            "MCC-2 was de-energised for maintenance and not inspected."}},
        {"total_assets", 148},
        {"toc_rows", toc},
        {"flagged_count", 9},
        {"documented_count", 23},
        {"reference_count", 14},
        {"repaired_on_site", 1},
        {"requiring_repair", 6},
        {"logo", InlineImage{pics / "logo.png", 3.4 * 25.4}},
        {"signature", InlineImage{pics / "signature.png", 1.7 * 25.4}},
        {"cert_name_line", "Dana Okafor  \xE2\x80\x94  ASNT T/IRT Level I (Cert. 20417733)"},
        {"cert_logo", InlineImage{pics / "logo.png", 2.0 * 25.4}},
        {"sev_matrix", ""},
        {"matrix_legend", List{}},
        {"rr_rows", List{}},
    };
}

// A real camera photograph when the shared samples are here, else a
// synthetic one of the same size.
fs::path thermal_photo(const fs::path& pics)
{
    // With no samples directory this becomes the relative path flir/FLIR0132.jpg, which could
    // match something in the working directory. The test for an empty directory below rules that
    // out.
    const fs::path real = kvr::test::samples_dir() / "flir" / "FLIR0132.jpg";
    return !kvr::test::samples_dir().empty() && fs::exists(real) ? real : pics / "thermal.jpg";
}

// Gives the two extremes of a sheet from one common base. With `full` false many names stay unset
// or empty, so the template must cope with gaps; with `full` true every name the template reads is
// present, which is why the contract test uses that form.
Context sheet_context(const fs::path& pics, bool full)
{
    // The degree sign is written as two hex escapes, and the literal is closed before the C.
    // Written together, C would be taken as a further hex digit of the escape. The adjacent
    // literals are joined again by the compiler.
    Context c{
        {"report_title", "Infrared Electrical Inspection Report"},
        {"company_name", "Smith & Sons <Holdings> Ltd"},
        {"inspection_date", "2026-06-01"},
        {"site_location", "400 Quay Street, Port Ellis"},
        {"kvr_no", "KVR-0412"},
        {"fault_rating", tier_run("Repair Immediately", "C00000", 32)},
        {"image_title", "FLIR0132.jpg"},
        {"image_date", "2026-06-01 10:42:17"},
        {"camera_model", "FLIR E5"},
        {"sp1", "58.1 \xC2\xB0""C"},
        {"bx_max", "80.2 \xC2\xB0""C"},
        {"delta_t", "22.1 \xC2\xB0""C"},
        {"emissivity", "0.95"},
        {"distance", "1.00 m"},
        {"atmospheric_temp", "20.0 \xC2\xB0""C"},
        {"relative_humidity", "50%"},
        {"reference_temp", "20.0 \xC2\xB0""C"},
        {"ext_optics_temp", "20.0 \xC2\xB0""C"},
        {"ext_optics_trans", "1.00"},
        {"lens", "FOL7"},
        {"footer_line", "Confidential: prepared for Smith & Sons Holdings"},
        {"ir_image", InlineImage{thermal_photo(pics), 88}},
        {"n_rated", ""},
        {"n_recorded", ""},
    };
    // The empty strings stand where the full sheet has pictures, so the same tags must accept text
    // as well as an InlineImage.
    if (!full) {
        c["fault_rating"] = tier_run("Potential Problem", "BF9000", 32);
        c["equipment_label"] = "Spare breaker";
        c["digital_image"] = "";
        c["trend_spark"] = "";
        return c;
    }
    // The longest texts a sheet must hold on its one page.
    c["equipment_label"] =
        std::string("Main switchboard MSB-1 feeder 7 to MCC-3 (bottling line 2)").substr(0, 50) + "\xE2\x80\xA6";
    c["location"] = "Building 2, electrical room E-214, north wall behind the transformer enclosure";
    c["label"] = "Main switchboard MSB-1 feeder 7 to MCC-3 (bottling line 2 conveyors and palletiser)";
    c["equipment_type"] = "Molded case circuit breaker, 3-pole, bolted connections";
    c["rating"] = "800A 600V";
    c["problem"] = "Phase B line-side lug 22.1 \xC2\xB0""C above phases A and C under similar load.";
    c["recommendation"] = "De-energise, clean and re-torque the phase B lug to the manufacturer's value; "
                          "inspect the conductor insulation for heat damage and replace the lug if pitted.";
    c["action"] = "Work order WO-88213 raised with site maintenance";
    c["technician_notes"] =
        "Load at the time of the scan was about 55% of rating. The phase B conductor insulation shows slight "
        "discolouration 5 cm from the lug. Customer asked for a re-scan after the repair during the next "
        "shutdown; the same anomaly was recorded last year at a lower delta-T (14 \xC2\xB0""C), so the "
        "condition is getting worse. Phase A 612A, phase B 640A, phase C 598A measured with a clamp meter.";
    c["sp2"] = "57.4 \xC2\xB0""C";
    c["pa_rated"] = c["pb_rated"] = c["pc_rated"] = "800A";
    c["pa_recorded"] = "612A";
    c["pb_recorded"] = "640A";
    c["pc_recorded"] = "598A";
    c["digital_image"] = InlineImage{pics / "visible.jpg", 88};
    c["trend_spark"] = InlineImage{pics / "trend.png", 2.4 * 25.4};
    return c;
}

// Makes `rows` records numbered from KVR-1001, so 60 rows end at KVR-1060 and zero rows give an
// empty list. Each record has twelve fields, one per column of the inventory table.
Context back_context(int rows)
{
    List inv;
    // The remainders mix filled and blank cells. Row 15, for example, has photo FLIR0115, a
    // comment, severity 5, criticality 45 % 10 = 5 and page 6 + 15 / 3 = 11, while row 7 has label
    // NA and no photo, comment or page.
    for (int i = 1; i <= rows; ++i)
        inv.push_back(Map{{"kvr", "KVR-" + std::to_string(1000 + i)},
                          {"loc", "Building 2, room E-2" + std::to_string(i % 10)},
                          {"label", i % 7 == 0 ? "NA" : "Panel LP-" + std::to_string(i) + " main breaker"},
                          {"equip", "Panelboard"},
                          {"make", "Square D"},
                          {"model", "NQOD 442"},
                          {"rating", "225A"},
                          {"photo", i % 3 == 0 ? "FLIR0" + std::to_string(100 + i) : ""},
                          {"comments", i % 5 == 0 ? "Loose cover screw; phase A 120A" : ""},
                          {"sev", std::to_string(i % 10)},
                          {"crit", std::to_string((i * 3) % 10)},
                          {"page", i % 3 == 0 ? std::to_string(6 + i / 3) : ""}});
    return Context{{"inv_rows", inv},
                   {"site_name", "Riverside Bottling Plant"},
                   {"site_location", "400 Quay Street, Port Ellis"},
                   {"brand_company", "Northwind Thermal Services"},
                   {"creator_name", "Dana Okafor"},
                   {"creator_credentials", "Level II Thermographer"}};
}

// Writes the picture files that the contexts refer to by name. File names here and in
// front_context, sheet_context and thermal_photo must agree.
void make_pictures(const fs::path& dir)
{
    // ASSERT_TRUE returns from the lambda alone, so after a failed save the remaining pictures are
    // still written and the test is marked as failed.
    auto save = [&](const QImage& img, const char* name) {
        ASSERT_TRUE(img.save(QString::fromStdString((dir / name).string()))) << name;
    };
    QImage thermal(640, 480, QImage::Format_RGB32);
    {
        // The inner block ends the painter before the image is saved, because a QPainter must be
        // finished before its device is used elsewhere.
        QPainter p(&thermal);
        QLinearGradient g(0, 0, 640, 480);
        g.setColorAt(0, QColor(20, 0, 80));
        g.setColorAt(0.6, QColor(200, 40, 40));
        g.setColorAt(1, QColor(255, 240, 120));
        p.fillRect(thermal.rect(), g);
    }
    save(thermal, "thermal.jpg");
    QImage visible(640, 480, QImage::Format_RGB32);
    visible.fill(QColor(120, 130, 140));
    save(visible, "visible.jpg");
    QImage trend(720, 300, QImage::Format_RGB32);
    trend.fill(QColor(240, 244, 250));
    save(trend, "trend.png");
    QImage logo(600, 200, QImage::Format_ARGB32);
    logo.fill(QColor(31, 56, 100));
    save(logo, "logo.png");
    QImage sig(500, 150, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so it is cleared before the line is drawn. The
    // transparent ground needs a format with alpha and PNG, as JPEG stores none.
    sig.fill(Qt::transparent);
    {
        QPainter p(&sig);
        p.setPen(QPen(Qt::darkBlue, 4));
        p.drawLine(20, 120, 480, 30);
    }
    save(sig, "signature.png");
}

// ---------------------------------------------------------------- LibreOffice

struct PdfPage {
    std::string text;
    double width = 0, height = 0;  // points
};

// Returns an empty list when the file is absent or cannot be loaded. The caller takes that as a
// failed conversion, so no separate error is needed.
std::vector<PdfPage> read_pdf(const fs::path& pdf)
{
    std::vector<PdfPage> pages;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
    if (!doc)
        return pages;
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        const auto bytes = page->text().to_utf8();
        const auto rect = page->page_rect();
        pages.push_back({std::string(bytes.begin(), bytes.end()), rect.width(), rect.height()});
    }
    return pages;
}

// LibreOffice lays out all four documents in one run (it takes seconds to
// start), so the layout checks share one test.
TEST(ShippedTemplates, LayOutAsTheBuildExpects)
{
    if (QStandardPaths::findExecutable("soffice").isEmpty())
        GTEST_SKIP() << "LibreOffice (soffice) is not installed; install libreoffice-writer-nogui";
    kvr::test::TempDir tmp;
    const fs::path dir = tmp.path();
    make_pictures(dir);
    // The first name becomes the base name of the .docx and the .pdf. It must be unique, since
    // both sheet jobs use the same template and would otherwise overwrite each other.
    const std::vector<std::pair<std::string, std::pair<std::string, Context>>> jobs = {
        {"front", {"report_front.docx", front_context(dir)}},
        {"sheet_full", {"report_page1.docx", sheet_context(dir, true)}},
        {"sheet_min", {"report_page1.docx", sheet_context(dir, false)}},
        {"back", {"report_back.docx", back_context(60)}},
    };
    // A private profile keeps this run apart from a LibreOffice the user has open; with a shared
    // profile the new process would pass its work to the running one and exit.
    QStringList args{"-env:UserInstallation=file://" + QString::fromStdString((dir / "lo_profile").string()),
                     "--headless", "--norestore", "--convert-to", "pdf", "--outdir",
                     QString::fromStdString(dir.string())};
    for (const auto& [name, job] : jobs) {
        ZipPackage pkg = DocxTemplate::open(k_templates / job.first).render(job.second);
        // The merged report's footer carries one more line, "Page X of Y";
        // a sheet must still fit on its page with it.
        if (const std::string* footer = pkg.find("word/footer1.xml")) {
            // Edits a copy, because `footer` points into the package whose part is replaced below.
            std::string f = *footer;
            // Inserted just before the last closing tag, so the line becomes the footer's final
            // paragraph. If the tag were absent, rfind would give npos and insert would throw.
            f.insert(f.rfind("</w:ftr>"), "<w:p><w:pPr><w:pStyle w:val=\"Footer\"/><w:jc w:val=\"right\"/></w:pPr>"
                                          "<w:r><w:t>Page 7 of 90</w:t></w:r></w:p>");
            pkg.set("word/footer1.xml", f);
        }
        pkg.save(dir / (name + ".docx"));
        args << QString::fromStdString((dir / (name + ".docx")).string());
    }
    QProcess lo;
    // Error output is merged in so that the log printed on a failed conversion holds both streams.
    lo.setProcessChannelMode(QProcess::MergedChannels);
    lo.start("soffice", args);
    // Allows five minutes for the four documents. The outcome is judged by whether each PDF can be
    // read afterwards.
    lo.waitForFinished(300000);
    const std::string log = lo.readAll().toStdString();
    std::map<std::string, std::vector<PdfPage>> pdfs;
    for (const auto& [name, job] : jobs) {
        pdfs[name] = read_pdf(dir / (name + ".pdf"));
        ASSERT_FALSE(pdfs[name].empty()) << name << " was not converted:\n" << log;
    }
    // Keep the PDFs for a look when asked (pdftoppm -png them).
    if (const char* keep = std::getenv("KVR_KEEP_RENDERS"))
        for (const auto& [name, job] : jobs)
            fs::copy_file(dir / (name + ".pdf"), fs::path(keep) / (name + ".pdf"), fs::copy_options::overwrite_existing);

    {
        SCOPED_TRACE("front matter: five pages in order");
        const auto& pages = pdfs["front"];
        // Stops the test on a wrong count, because the checks below index pages 0 to 4 directly.
        ASSERT_EQ(pages.size(), 5u);
        // "Dear Plant," comes from contact_first and marks the cover letter, which is recognised
        // by its greeting instead of a heading.
        const char* expected[] = {"Report Properties", "Dear Plant,", "Certificate of Inspection", "Table of Contents",
                                  "IR Report Summary"};
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(expected[i]);
            EXPECT_THAT(pages[i].text, HasSubstr(expected[i]));
            EXPECT_THAT(pages[i].text, Not(HasSubstr("{{")));
            EXPECT_THAT(pages[i].text, Not(HasSubstr("{%")));
        }
        EXPECT_THAT(pages[0].text, HasSubstr("Smith & Sons <Holdings> Ltd"));
        EXPECT_THAT(pages[1].text, HasSubstr("Dana Okafor"));
        // (poppler reads the two blanks around the dash as one)
        EXPECT_THAT(pages[2].text, HasSubstr("Dana Okafor \xE2\x80\x94 ASNT T/IRT Level I (Cert. 20417733)"));
        EXPECT_THAT(pages[3].text, HasSubstr("Asset Inventory List"));
        // This text is the second item of tech_notes, so it also shows that the list was written
        // past its first entry.
        EXPECT_THAT(pages[4].text, HasSubstr("MCC-2 was de-energised"));
    }
    for (const char* name : {"sheet_full", "sheet_min"}) {
        SCOPED_TRACE(std::string("inspection sheet on exactly one page: ") + name);
        const auto& pages = pdfs[name];
        // The full sheet shows that the longest texts do not spill over, the sparse one that gaps
        // add no page. Both are measured with the extra footer line in place.
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_THAT(pages[0].text, HasSubstr("KVR-0412"));
        EXPECT_THAT(pages[0].text, Not(HasSubstr("{{")));
        EXPECT_LT(pages[0].width, pages[0].height);
    }
    {
        SCOPED_TRACE("the full sheet shows its values, running header and footer");
        const std::string& text = pdfs["sheet_full"][0].text;
        EXPECT_THAT(text, HasSubstr("Repair Immediately"));
        EXPECT_THAT(text, HasSubstr("22.1 \xC2\xB0""C"));
        EXPECT_THAT(text, HasSubstr("640A"));
        // A phrase matches only while its words come out with one blank between them, so a change
        // of text or layout that wraps the line here would break the check.
        EXPECT_THAT(text, HasSubstr("next shutdown"));
        EXPECT_THAT(text, HasSubstr("Smith & Sons <Holdings> Ltd"));
        EXPECT_THAT(text, HasSubstr("Confidential: prepared for Smith & Sons Holdings"));
        EXPECT_THAT(text, HasSubstr("Page 7 of 90"));
    }
    {
        SCOPED_TRACE("back matter: a portrait conclusion, then the landscape inventory");
        const auto& pages = pdfs["back"];
        // One conclusion page plus at least two of inventory, so the table really crosses a page
        // break and the landscape check covers a continuation page.
        ASSERT_GE(pages.size(), 3u);
        EXPECT_THAT(pages[0].text, HasSubstr("Report Conclusion"));
        EXPECT_LT(pages[0].width, pages[0].height);
        EXPECT_THAT(pages[1].text, HasSubstr("Asset Inventory List"));
        // The pages are joined because a record may land on any of them. The search below runs to
        // 60, the row count given to back_context.
        std::string inventory;
        for (size_t i = 1; i < pages.size(); ++i) {
            EXPECT_GT(pages[i].width, pages[i].height) << "page " << i + 1;
            inventory += pages[i].text;
        }
        for (int i = 1; i <= 60; ++i)
            EXPECT_THAT(inventory, HasSubstr("KVR-" + std::to_string(1000 + i)));
    }
}

// ---------------------------------------------------------------- contract

TEST(ShippedTemplateContract, TemplatesReadExactlyTheVariablesTheReportProvides)
{
    // Stays empty: this test asks only for variable names and renders nothing, so the pictures
    // named in the contexts need not exist.
    kvr::test::TempDir dir;
    struct Case {
        const char* file;
        Context ctx;
    } const cases[] = {
        {"report_front.docx", front_context(dir.path())},
        {"report_page1.docx", sheet_context(dir.path(), true)},
        {"report_back.docx", back_context(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> provided;
        for (const auto& [k, v] : c.ctx)
            provided.push_back(k);
        // Comparing vectors makes order count too: variables() has to list the names in the
        // iteration order of the context, without repeats.
        EXPECT_EQ(DocxTemplate::open(k_templates / c.file).variables(), provided);
    }
}

TEST(ShippedTemplateContract, InventoryTableHasTheHeaderCellsTheLaterStepsLookFor)
{
    const ZipPackage out = DocxTemplate::open(k_templates / "report_back.docx").render(back_context(3));
    const auto texts = kvr::test::paragraph_texts(out.get("word/document.xml"));
    // The header row's cells, then one row per record.
    const auto at = std::find(texts.begin(), texts.end(), "Asset No.");
    ASSERT_NE(at, texts.end());
    // The twelve header cells are followed by twelve per record, so the records start at offsets
    // 12, 24 and 36. This holds because paragraph_texts also returns blank paragraphs: record 1
    // has no photo, comment or page, yet those cells keep their places. The assertion above guards
    // the iterator arithmetic when the heading is not found.
    const std::vector<std::string> header(at, at + 12);
    EXPECT_EQ(header.back(), "Page");
    EXPECT_NE(std::find(header.begin(), header.end(), "Severity"), header.end());
    EXPECT_NE(std::find(header.begin(), header.end(), "Criticality"), header.end());
    EXPECT_EQ(*(at + 12), "KVR-1001");
    EXPECT_EQ(*(at + 24), "KVR-1002");
    EXPECT_EQ(*(at + 36), "KVR-1003");
    // The logo the build swaps for the contractor's is where it expects it.
    EXPECT_TRUE(DocxTemplate::open(k_templates / "report_front.docx").render({}).contains("word/media/image1.png"));
    // Rendered with an empty context, so the picture found must come from the template itself and
    // not from an inserted image.
    EXPECT_TRUE(DocxTemplate::open(k_templates / "report_page1.docx").render({}).contains("word/media/image1.png"));
}

}  // namespace
}  // namespace kvr::office
