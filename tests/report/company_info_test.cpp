// Company info for one build from an export file, and front matter that
// never prints a sentence with a missing name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <QBuffer>
#include <QImage>

#include "base/user_error.h"
#include "office/docx_template.h"
#include "office/zip_package.h"
#include "report/company_info.h"
#include "report/docx_postprocess.h"
#include "report/report_contexts.h"
#include "support/test_support.h"

namespace kvr::report {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Encodes a solid red picture as base64 PNG text. The format is named in save because a buffer has
// no file suffix to tell it.
std::string png_b64(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::red);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toBase64().toStdString();
}

TEST(CompanyInfoFile, ExportFormatReadOthersRefused)
{
    kvr::test::TempDir dir;
    const std::string logo = png_b64(30, 10);
    // The raw string stops just after the opening quote of the logo value so that the base64 text
    // can be spliced in, and the last literal adds the closing quote and brace. The values
    // exercise conversions: padding is trimmed, the number 77 becomes text and null becomes an
    // empty string.
    const std::string good = R"({"_type": "KVR company info", "company_info": {"company_name": " Acme Thermal ",
        "creator_name": "A. Tech", "creator_cert": 77, "company_web": null, "job_type": "Insurance"},
        "logo_png_b64": ")" + logo + R"("})";
    const CompanyInfo info = parse_company_info(good, "acme.json", dir.path());
    EXPECT_EQ(info.branding.company_name, "Acme Thermal");
    EXPECT_EQ(info.branding.creator_name, "A. Tech");
    EXPECT_EQ(info.branding.creator_cert, "77");
    EXPECT_EQ(info.branding.company_web, "");
    EXPECT_EQ(info.branding.job_type, "");  // not part of the export
    // This has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(info.logo);
    EXPECT_EQ(QImage(QString::fromStdString(info.logo->string())).size(), QSize(30, 10));
    EXPECT_EQ(info.logo_problem, "");

    // A logo that is not a picture is left out with a reason; the rest stands.
    const CompanyInfo bad_logo = parse_company_info(
        R"({"_type": "KVR company info", "company_info": {"company_name": "B"}, "logo_png_b64": "bm90IGEgcGljdHVyZQ=="})",
        "b.json", dir.path());
    // A bad logo must not throw: the name is still filled in, and the problem is reported through
    // logo_problem alone.
    EXPECT_EQ(bad_logo.branding.company_name, "B");
    EXPECT_FALSE(bad_logo.logo);
    EXPECT_THAT(bad_logo.logo_problem, HasSubstr("not a readable picture"));

    struct Refused {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::vector<Refused> refused = {
        {"broken JSON", R"({"_type": "KVR company info", )", "not valid JSON"},
        {"a plain branding.json", R"({"company_name": "Acme"})", "is not a company-info export"},
        {"another type", R"({"_type": "KVR settings", "company_info": {}})", "is not a company-info export"},
        {"an array", R"([1, 2])", "is not a company-info export"},
        {"no company_info object", R"({"_type": "KVR company info", "company_info": "Acme"})",
         "without its \"company_info\""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        // A try block instead of EXPECT_THROW gives access to the message. ADD_FAILURE does not
        // stop the loop, so the remaining rows still run, while an exception of another type
        // leaves the loop and fails the test.
        try {
            parse_company_info(r.bytes, "x.json", dir.path());
            ADD_FAILURE() << "accepted";
        } catch (const UserError& e) {
            EXPECT_THAT(e.what(), HasSubstr(r.message));
            // The name passed as the second argument has to appear in the message, so that the
            // user can tell which file was refused.
            EXPECT_THAT(e.what(), HasSubstr("x.json"));
        }
    }
    EXPECT_THROW(read_company_info(dir / "missing.json", dir.path()), UserError);
}

// The text of every paragraph of a filled document, one per line.
std::string paragraphs(const std::filesystem::path& docx)
{
    // A missing member yields no paragraphs and so an empty result. Checks for absent text would
    // pass on that, which is why the test below also looks for sentences that must be present.
    const std::string xml = office::read_zip_member(docx, "word/document.xml").value_or("");
    std::string out;
    // The character after the tag name matters: "<w:p" alone would also match w:pPr, and "<w:t"
    // would match w:tab or w:tbl. The lazy [\s\S]*? crosses line breaks and stops at the first
    // closing tag.
    static const std::regex para("<w:p[ >][\\s\\S]*?</w:p>"), run("<w:t(?: [^>]*)?>([^<]*)</w:t>");
    for (auto p = std::sregex_iterator(xml.begin(), xml.end(), para); p != std::sregex_iterator(); ++p) {
        // The inner iterator keeps pointers into this string, so it must be a named variable that
        // outlives the loop. Runs are joined without a separator, because one sentence may be
        // split over several runs.
        const std::string px = p->str();
        std::string line;
        for (auto t = std::sregex_iterator(px.begin(), px.end(), run); t != std::sregex_iterator(); ++t)
            line += (*t)[1].str();
        // An empty paragraph still adds its newline, so a label followed by an empty paragraph
        // reads as "Thermographer\n\n", which the test below searches for.
        out += line + "\n";
    }
    return out;
}

TEST(FrontMatter, NoSentenceWithAMissingName)
{
    kvr::test::TempDir dir;
    const std::filesystem::path front = std::filesystem::path(KVR_TEMPLATE_DIR) / "report_front.docx";
    ReportProperties job;
    job.site_name = "Riverside Plant";
    job.company = "Riverside Foods";
    job.inspection_date = "2026-11-18";
    job.report_title = "Infrared Inspection Report";

    // A fresh profile: no company info at all, and no thermographer.
    office::render_docx(front, front_context(_apply_branding(job, Branding{}), {}, {}, {}, {}, FrontImages{{}, {}}),
                        dir / "bare.docx");
    const std::string bare = paragraphs(dir / "bare.docx");
    // The first three entries are gaps left inside a sentence by an empty name, the next three are
    // labels that must go together with their value, and the last two are labels followed by an
    // empty paragraph.
    for (const char* hole : {"choosing .", "choosing  ", " by .", "Prepared by", "Report author", "Inspection by",
                             "Thermographer\n\n", "Certificate\n\n"})
        EXPECT_THAT(bare, Not(HasSubstr(hole))) << bare;
    EXPECT_THAT(bare, HasSubstr("On 2026-11-18 we carried out an infrared thermographic inspection of the "
                                "electrical equipment at Riverside Plant."));
    EXPECT_THAT(bare, HasSubstr("for Riverside Foods was carried out on 2026-11-18."));

    // With company info every name is in its sentence.
    Branding b;
    b.company_name = "Acme Thermal";
    b.creator_name = "A. Tech";
    b.creator_cert = "L2-77";
    office::render_docx(front, front_context(_apply_branding(job, b), {}, {}, {}, {}, FrontImages{{}, {}}),
                        dir / "branded.docx");
    const std::string branded = paragraphs(dir / "branded.docx");
    // The same three labels that had to be absent above must be back once their names are known.
    for (const char* text : {"Thank you for choosing Acme Thermal. On 2026-11-18 we carried out",
                             "for Riverside Foods was carried out on 2026-11-18 by Acme Thermal.", "Prepared by",
                             "Report author", "Inspection by"})
        EXPECT_THAT(branded, HasSubstr(text));
}

}  // namespace
}  // namespace kvr::report
