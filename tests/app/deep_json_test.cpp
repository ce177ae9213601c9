// Every reader of JSON that comes from outside, given a file nested a few
// hundred thousand levels deep: each refuses it as it refuses broken JSON.
// Before, such a value parsed, then crashed the program with a stack
// overflow as soon as it was copied, compared or printed.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>

#include "analytics/analytics.h"
#include "analyzer/image_state.h"
#include "analyzer/texttable.h"
#include "app/company_import.h"
#include "app/job_file.h"
#include "base/user_error.h"
#include "report/company_info.h"
#include "support/test_support.h"

namespace kvr::app {
namespace {

namespace fs = std::filesystem;

const std::string& deep_value()
{
    static const std::string v = std::string(300000, '[') + std::string(300000, ']');
    return v;
}

TEST(DeepJson, EveryOutsideReaderRefusesItLikeBrokenJson)
{
    test::TempDir dir;
    const fs::path photo = dir / "IR_0001.jpg";
    test::write_file(photo, "not a photo");
    struct Case {
        const char* reader;
        std::string bytes;
        // Reads `bytes` (already written where the reader looks when it
        // reads a file) and says whether the reader refused them.
        std::function<bool(const std::string&)> refused;
    } cases[] = {
        {"job file", R"({"kind": "KVR Suite job", "photos": )" + deep_value() + "}",
         [&](const std::string& b) {
             const auto read = read_job_file_text(b, dir.path(), "deep.kvrjob");
             return !read.job && read.error.find("not readable JSON") != std::string::npos;
         }},
        {"company info for a build", R"({"_type": "KVR company info", "company_info": {"company_name": )" +
                                         deep_value() + "}}",
         [&](const std::string& b) {
             try {
                 (void)report::parse_company_info(b, "deep.json", dir.path());
                 return false;
             } catch (const UserError& e) {
                 return std::string(e.what()).find("not valid JSON") != std::string::npos;
             }
         }},
        {"company info import", R"({"company_name": )" + deep_value() + "}",
         [&](const std::string& b) {
             QString error;
             return !parse_company_import(QByteArray::fromStdString(b), &error) && !error.isEmpty();
         }},
        {"editor state sidecar", R"({"markers": )" + deep_value() + "}",
         [&](const std::string& b) {
             test::write_file(analyzer::_state_sidecar(photo), b);
             return !analyzer::read_state_sidecar_json(photo).ok();
         }},
        {"annotation sidecar", R"({"fields": )" + deep_value() + "}",
         [&](const std::string& b) {
             test::write_file(analyzer::annotation_sidecar(photo), b);
             return !analyzer::read_annotation_sidecar_object(photo).ok();
         }},
        {"HikMicro annotation template", R"({"Asset No.": )" + deep_value() + "}",
         [&](const std::string& b) {
             test::write_file(dir / "template.json", b);
             try {
                 (void)analyzer::texttable::load_hikmicro(dir / "template.json");
                 return false;
             } catch (const UserError&) {
                 return true;
             }
         }},
        {"scan history", R"({"Site": )" + deep_value() + "}",
         [&](const std::string& b) {
             test::write_file(dir / "scan_history.json", b);
             return analytics::load_scan_history(dir / "scan_history.json").empty();
         }},
        {"maintenance intervals", R"({"Critical": )" + deep_value() + "}",
         [&](const std::string& b) {
             test::write_file(dir / "nfpa_intervals.json", b);
             return analytics::load_nfpa_config(dir / "nfpa_intervals.json") == analytics::NFPA_DEFAULTS();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        EXPECT_TRUE(c.refused(c.bytes));
    }
}

}  // namespace
}  // namespace kvr::app
