// kvr-report --company-info: the company details of one build from a file
// exported by the application, the stored profile left untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvr_report_run.h"
#include "office/zip_package.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using kvr::test::Outcome;
using kvr::test::q;

namespace {
Outcome run(const QStringList& args, const kvr::test::TempDir& dir) { return kvr::test::run_kvr_report(args, dir); }
}  // namespace

TEST(KvrReportCompanyInfo, RefusedFilesEndWithStatusTwo)
{
    kvr::test::TempDir dir;
    // The program is given dir/tmp as its temporary folder and the runner does not create it, so
    // the test has to.
    fs::create_directories(dir / "tmp");
    kvr::test::write_file(dir / "broken.json", "{\"_type\": ");
    kvr::test::write_file(dir / "other.json", R"({"_type": "KVR settings"})");
    // The test creates no a.xlsx, so the option has to be refused before the workbook matters; a
    // build that fails on its workbook ends with 1 instead. The option stands before the other
    // arguments in one case and after them in the rest.
    const struct {
        const char* name;
        QStringList args;
        const char* err;
    } cases[] = {
        {"broken JSON", {"--company-info", q(dir / "broken.json"), "a.xlsx", "p", "x", "o.pdf"}, "not valid JSON"},
        {"another type", {"a.xlsx", "p", "x", "o.pdf", "--company-info", q(dir / "other.json")},
         "is not a company-info export"},
        {"missing file", {"a.xlsx", "p", "x", "o.pdf", "--company-info", q(dir / "none.json")}, "Can't read"},
        {"no file named", {"a.xlsx", "p", "x", "o.pdf", "--company-info"}, "needs the path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(c.args, dir);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
}

TEST(KvrReportCompanyInfo, DraftNamesTheFilesCompanyAndLeavesTheProfile)
{
    const fs::path job = fs::path(KVR_BIN_DIR) / "Sample Job";
    if (!fs::exists(job / "Riverside Inventory.xlsx"))
        GTEST_SKIP() << "the Sample Job was not built";
    kvr::test::TempDir dir;
    fs::create_directories(dir / "tmp");
    // dir/config, where the stored profile would be, starts out empty, so these names can reach
    // the report only through this file.
    kvr::test::write_file(dir / "acme.json", R"({"_type": "KVR company info", "company_info": {
        "company_name": "Acme Thermal Services", "creator_name": "Ari Author", "company_phone": "555-0100"}})");
    // The draft is written beside the PDF under the same stem, which is why Acme.docx is read
    // below.
    const fs::path pdf = dir / "out" / "Acme.pdf";
    const Outcome r = run({q(job / "Riverside Inventory.xlsx"), q(job / "Photos"), "ignored", q(pdf), "--draft",
                           "--company-info", q(dir / "acme.json")},
                          dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The warning about unset details must stay away although no profile is stored.
    EXPECT_THAT(r.out, Not(HasSubstr("Company Info is not set")));
    // A missing member becomes an empty string, so the two text checks below fail instead of an
    // empty optional being read.
    const std::string xml =
        kvr::office::read_zip_member(dir / "out" / "Acme.docx", "word/document.xml").value_or("");
    EXPECT_THAT(xml, HasSubstr("Thank you for choosing Acme Thermal Services."));
    EXPECT_THAT(xml, HasSubstr("Ari Author"));
    // The stored profile was neither used nor written.
    EXPECT_FALSE(fs::exists(dir / "config" / "QuillfenInfraredReporting" / "branding.json"));
}
