// The merged draft of the Sample Job saved again by a real LibreOffice (as a
// user who opens and saves it there does), then read by our own package code
// and converted to PDF once more: the sheets, their bookmarks and pictures,
// the inventory links and the running footer must all survive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>
#include <regex>
#include <set>

#include "base/user_error.h"
#include "office/zip_package.h"
#include "office/ooxml.h"
#include "report/report_build.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;
using namespace kvr::office::ooxml;
using kvr::test::TempDir;
using ::testing::HasSubstr;

namespace {

const fs::path kBin = KVR_BIN_DIR;
const fs::path kSampleJob = kBin / "Sample Job";
const char* const kStems[] = {"IR_0101", "IR_0102", "IR_0103", "IR_0104", "IR_0105", "IR_0106"};

// LibreOffice's own "Save as Word" of `docx` into `out_dir`, with a private
// profile, under coreutils' timeout (which ends the whole process group).
// Returns the converter's output when no file came out.
std::string libreoffice_save_as_docx(const fs::path& docx, const fs::path& out_dir, const fs::path& profile)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("timeout", {"-k", "5", "150", "soffice", QString::fromStdString("-env:UserInstallation=file://" + profile.string()),
                        "--headless", "--norestore", "--nolockcheck", "--convert-to", "docx:MS Word 2007 XML",
                        "--outdir", QString::fromStdString(out_dir.string()), QString::fromStdString(docx.string())});
    if (!p.waitForFinished(170000)) {
        p.kill();
        p.waitForFinished();
        return "soffice did not finish";
    }
    const fs::path out = out_dir / docx.filename();
    return fs::exists(out) ? "" : "no file written: " + p.readAll().toStdString();
}

std::string text_of(const fs::path& docx)
{
    WordPackage pkg = WordPackage::open(docx);
    return w_text(body_of(pkg.document.get()));
}

}  // namespace

TEST(LibreOfficeRoundTrip, MergedDraftSurvivesSavingInLibreOffice)
{
    test::ensure_gui_app();
    if (!fs::exists(kSampleJob / "Riverside Inventory.xlsx"))
        GTEST_SKIP() << "the Sample Job was not built (" << kSampleJob << ")";
    if (QStandardPaths::findExecutable("soffice").isEmpty())
        GTEST_SKIP() << "LibreOffice is not installed";

    test::PrivateTempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "saved");

    // The draft itself needs no converter: its front pages are estimated.
    BuildOptions options;
    options.templates = locate_templates(kBin);
    options.log = [](const std::string&) {};
    options.pdf.soffice = "kvr-no-such-soffice";
    const fs::path draft =
        build_parts(kSampleJob / "Riverside Inventory.xlsx", kSampleJob / "Photos", {}, dir / "out" / "Site Report.pdf",
                    options);
    ASSERT_TRUE(fs::exists(draft));

    const std::string problem = libreoffice_save_as_docx(draft, dir / "saved", dir / "profile");
    ASSERT_EQ(problem, "");
    const fs::path saved = dir / "saved" / draft.filename();

    // Our own reading of LibreOffice's package: it opens, every part it
    // refers to is there, the content types cover every member.
    office::ZipPackage zip = office::ZipPackage::open(saved);
    WordPackage pkg = WordPackage::open(saved);
    const ContentTypes types = ContentTypes::from(zip.get(CONTENT_TYPES));
    for (const auto& name : zip.names()) {
        if (name != CONTENT_TYPES && name.back() != '/') {
            EXPECT_FALSE(types.type_of(name).empty()) << "no content type for " << name;
        }
    }
    const std::string& document = zip.get(DOCUMENT_PART);
    static const std::regex ref(R"re(r:(?:id|embed|link)="([^"]*)")re");
    int pictures = 0;
    for (auto it = std::sregex_iterator(document.begin(), document.end(), ref); it != std::sregex_iterator(); ++it) {
        const Relationship* rel = pkg.rels.find((*it)[1]);
        ASSERT_NE(rel, nullptr) << "document.xml refers to missing " << (*it)[1];
        if (!rel->external) {
            EXPECT_TRUE(zip.contains(resolve_target("word", rel->target))) << rel->target;
        }
        pictures += rel->type.ends_with("/image");
    }
    EXPECT_GE(pictures, 6) << "a sheet lost its thermal picture";

    // Every sheet, in order, with the bookmark the inventory links land on.
    const std::string text = text_of(saved);
    std::size_t at = 0;
    for (const char* stem : kStems) {
        SCOPED_TRACE(stem);
        const std::size_t found = text.find(std::string(stem) + ".jpg", at);
        ASSERT_NE(found, std::string::npos);
        at = found;
    }
    for (const char* heading : {"Table of Contents", "Report Conclusion", "Asset Inventory List"})
        EXPECT_THAT(text, HasSubstr(heading));
    std::set<std::string> bookmarks, anchors;
    for (xmlNode* b : descendants_w(body_of(pkg.document.get()), "bookmarkStart"))
        bookmarks.insert(attr(b, W_NS, "name").value_or(""));
    for (xmlNode* h : descendants_w(body_of(pkg.document.get()), "hyperlink"))
        if (auto a = attr(h, W_NS, "anchor"))
            anchors.insert(*a);
    for (int i = 1; i <= 6; ++i) {
        const std::string name = "irsheet_" + std::to_string(i);
        EXPECT_TRUE(bookmarks.count(name)) << name;
    }
    for (const auto& a : anchors) {
        if (a.rfind("irsheet_", 0) == 0) {
            EXPECT_TRUE(bookmarks.count(a)) << "link to a missing bookmark " << a;
        }
    }
    EXPECT_FALSE(anchors.empty()) << "the inventory's page links are gone";

    // And the saved copy still makes the whole report: one page per sheet,
    // each with its photograph's name, and the live "Page X of Y".
    fs::path pdf;
    try {
        pdf = docx_to_pdf(saved, dir / "saved");
    } catch (const UserError& e) {
        FAIL() << e.what();
    }
    const auto pages = read_pdf_pages(pdf);
    ASSERT_TRUE(pages.has_value());
    // The front matter's length depends on the analytics section; the
    // sheets, the conclusion and the inventory close the report.
    const int sheets = 6;
    const int front = static_cast<int>(pages->size()) - sheets - 2;
    ASSERT_GE(front, 5) << "the front matter lost pages";
    for (int i = 0; i < sheets; ++i) {
        SCOPED_TRACE(kStems[i]);
        EXPECT_THAT((*pages)[static_cast<std::size_t>(front + i)], HasSubstr(std::string(kStems[i]) + ".jpg"));
    }
    const std::string total = std::to_string(pages->size());
    for (std::size_t i = 3; i < pages->size(); ++i)
        EXPECT_THAT((*pages)[i], HasSubstr("Page " + std::to_string(i + 1) + " of " + total)) << "page " << i + 1;
}
