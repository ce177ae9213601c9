#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "support/test_support.h"

namespace fs = std::filesystem;
using kvr::test::TempDir;
using ::testing::HasSubstr;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome kvr_report(const QStringList& args, const fs::path& tmp)
{
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", QString::fromStdString(tmp.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(tmp.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(KVR_REPORT_EXE, args);
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

}  // namespace

TEST(KvrReport, FormsAndExitStatus)
{
    TempDir dir;
    kvr::test::write_file(dir / "not_a_workbook.xlsx", "plain text");
    const QString pdf = QString::fromStdString((dir / "Report.pdf").string());
    struct Case {
        const char* name;
        QStringList args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"too few arguments", {"a.xlsx", "photos"}, 1,
         "<excel> <photos> <sheet_template_ignored> <out.pdf> [--draft] [--converter word|libreoffice]", ""},
        {"finalise without a path", {"--finalize"}, 1, "<out.pdf> --finalize", ""},
        {"finalise without a draft", {pdf, "--finalize", "--converter", "word"}, 1, "",
         "Missing Report.docx. Build a draft first."},
        {"draft of an unreadable workbook",
         {"--converter", "libreoffice", QString::fromStdString((dir / "not_a_workbook.xlsx").string()),
          QString::fromStdString(dir.path().string()), "ignored.docx", pdf, "--draft"},
         1, "", "ERROR: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = kvr_report(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out));
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind("moxe_", 0), 0u) << e.path();
}
