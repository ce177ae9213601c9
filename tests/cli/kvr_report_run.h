/*
 * Starts the program under test, waits up to five minutes for it and hands back its exit status
 * with both output streams.
 */
#pragma once

// Runs the real kvr-report with its temporary folder and data folder inside
// a test's folder (dir/tmp, dir/config), headless.
#include <filesystem>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "support/test_support.h"

namespace kvr::test {

struct Outcome {
    // -1 when the program crashed or a signal ended it.
    int status;
    std::string out;
    std::string err;
};

inline Outcome run_kvr_report(const QStringList& args, const TempDir& dir)
{
    QProcess p;
    // The rest of the caller's environment, PATH included, is passed on, so an inherited APPDATA
    // has to be taken out below.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", QString::fromStdString((dir / "tmp").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
    env.remove("APPDATA");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(KVR_REPORT_EXE, args);
    p.waitForFinished(300000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

inline QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

}  // namespace kvr::test
