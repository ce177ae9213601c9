// kvr-report over a workbook whose XML names a local file through an
// external entity: the build stops with a message saying what is wrong, and
// nothing it writes, prints or leaves behind holds the file's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kvr_report_run.h"
#include "office/zip_package.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using kvr::test::q;

namespace {

// The first line of /etc/passwd, which a leak would carry.
std::string secret_text()
{
    std::ifstream in("/etc/passwd");
    std::string line;
    std::getline(in, line);
    return line;
}

// True when any file under `dir` holds `text`.
bool any_file_holds(const fs::path& dir, const std::string& text)
{
    // The recursive iterator throws on a missing folder, so such a folder counts as holding
    // nothing.
    if (!fs::exists(dir))
        return false;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.find(text) != std::string::npos)
            return true;
        // Office files are zips: look inside them as well.
        if (bytes.rfind("PK", 0) == 0) {
            // A file that starts with "PK" but does not open as a zip is passed over, its raw
            // bytes having been searched already. Members of a real zip are usually compressed, so
            // the raw search alone would miss the text.
            try {
                const auto zip = kvr::office::ZipPackage::open(e.path());
                for (const auto& name : zip.names())
                    if (zip.get(name).find(text) != std::string::npos)
                        return true;
            } catch (const std::exception&) {
            }
        }
    }
    return false;
}

}  // namespace

TEST(KvrReportHostileWorkbook, AnExternalEntityStopsTheBuildAndLeaksNothing)
{
    const fs::path job = fs::path(KVR_BIN_DIR) / "Sample Job";
    if (!fs::exists(job / "Riverside Inventory.xlsx"))
        GTEST_SKIP() << "the Sample Job was not built";
    const std::string secret = secret_text();
    // An empty text is found in every string, so without a first line to look for the leak checks
    // would mean nothing.
    if (secret.empty())
        GTEST_SKIP() << "/etc/passwd cannot be read here";
    // The entity pw stands for the contents of the local file; a parser that resolves external
    // entities would put them where the reference appears.
    const std::string doctype = R"(<!DOCTYPE x [<!ENTITY pw SYSTEM "file:///etc/passwd">]>)";
    const std::string decl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
    struct Case {
        const char* name;
        const char* part;
        const char* replace;  // the text the entity reference takes the place of
    } cases[] = {
        {"shared strings", "xl/sharedStrings.xml", "Riverside Water Treatment Plant"},
        {"the inventory sheet", "xl/worksheets/sheet1.xml", "<v>1</v>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvr::test::TempDir dir;
        fs::create_directories(dir / "tmp");
        auto zip = kvr::office::ZipPackage::open(job / "Riverside Inventory.xlsx");
        std::string xml = zip.get(c.part);
        // The document type has to come after the XML declaration and before the root element, so
        // the insertion point depends on the part starting with exactly this declaration.
        ASSERT_EQ(xml.rfind(decl, 0), 0u);
        xml.insert(decl.size(), doctype);
        const std::size_t at = xml.find(c.replace);
        ASSERT_NE(at, std::string::npos);
        // Shared strings already hold text, so the reference simply replaces some of it. The sheet
        // cell holds a number instead and needs an inline string element to carry text.
        const std::string ref = std::string(c.part).find("sheet1") != std::string::npos
                                    ? std::string("<is><t>&pw;</t></is>")
                                    : std::string("&pw;");
        xml.replace(at, std::string(c.replace).size(), ref);
        // The search runs backwards from the insertion to the nearest cell type before it. The
        // type must say inlineStr, or the new element would not be read as the cell's text.
        if (ref.rfind("<is>", 0) == 0)
            xml.replace(xml.rfind("t=\"s\"", at), 5, "t=\"inlineStr\"");
        zip.set(c.part, xml);
        const fs::path book = dir / "in" / "Inventory.xlsx";
        fs::create_directories(book.parent_path());
        zip.save(book);

        const fs::path pdf = dir / "out" / "Report.pdf";
        const auto r = kvr::test::run_kvr_report({q(book), q(job / "Photos"), "ignored", q(pdf), "--draft"}, dir);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("ERROR: "));
        EXPECT_THAT(r.err, HasSubstr("'Inventory.xlsx' cannot be read: its part " + std::string(c.part)));
        EXPECT_THAT(r.err, HasSubstr("declares a document type or entities"));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
        EXPECT_FALSE(fs::exists(dir / "out" / "Report.docx"));
        EXPECT_FALSE(fs::exists(pdf));
        // The search covers the whole test folder, including the temporary files, the settings and
        // the changed workbook, which holds only the reference and not the text.
        EXPECT_FALSE(any_file_holds(dir.path(), secret)) << "the file's text was written somewhere";
    }
}
