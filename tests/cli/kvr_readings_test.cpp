/*
 * Runs the kvr-readings program as a separate process and checks what a caller sees: its exit
 * code, one output line per photo, and one error line per failure. Every test goes through run(),
 * which starts the program, waits, and returns both streams as lines. The expected codes are 0
 * when all photos were read, 1 when at least one failed, and 2 for wrong usage. Most tests use
 * sample photos; the last puts a stub in place of ExifTool and then searches /proc for surviving
 * processes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The exit code starts at -1, which none of the tests expects, so an unfilled Outcome cannot pass
// for a finished run.
struct Outcome {
    int exit_code = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

std::vector<std::string> lines(const QByteArray& bytes)
{
    std::vector<std::string> result;
    // Empty parts are dropped, so the newline at the end of the output adds no extra line and the
    // sizes checked below count lines with text.
    for (const auto& line : QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts))
        result.push_back(line.toStdString());
    return result;
}

// Arguments go to the program as a list with no shell between, so sample names with blanks arrive
// whole. A test that needs other variables passes its own environment.
Outcome run(const std::vector<std::string>& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QStringList list;
    for (const auto& a : args)
        list << QString::fromStdString(a);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(KVR_READINGS_EXE, list);
    // EXPECT rather than ASSERT, because an ASSERT can only be used in a function returning void.
    // A run longer than 60 seconds fails the test, but the Outcome is still returned.
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), lines(p.readAllStandardOutput()), lines(p.readAllStandardError())};
}

std::string flir(const std::string& name)
{
    return (kvr::test::samples_dir() / "flir" / name).string();
}

TEST(KvrReadings, OneLinePerPhotoAndAReasonForEachFailure)
{
    KVR_REQUIRE_SAMPLES("flir");
    // The two unreadable photos stand first and fifth, with good ones after each, so the run also
    // shows that a failure does not stop the photos that follow.
    const Outcome r = run({flir("no-raw/FLIR.jpg"), flir("FLIR_E40.jpg"), flir("02 - IRWaterCooler.jpg"),
                       flir("FLIR0132.jpg"), flir("truncated-raw/FLIR.jpg"), flir("flir_example.jpg")});
    // One failure is enough for exit code 1, although four photos were read.
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> expected = {
        "FLIR_E40.jpg KVR  | Sp1 20.9 | BxMax None | BxMin None | dT None",
        "02 - IRWaterCooler.jpg KVR  | Sp1 20.4 | BxMax None | BxMin None | dT None",
        "FLIR0132.jpg KVR  | Sp1 None | BxMax 73.7 | BxMin 19.1 | dT None",
        "flir_example.jpg KVR  | Sp1 None | BxMax None | BxMin None | dT None",
    };
    // Compared as a whole list, so the lines must also keep the order of the arguments.
    EXPECT_EQ(r.out, expected);
    ASSERT_EQ(r.err.size(), 2u);
    // Both failing photos have the same file name in different folders, and the message quotes the
    // name, so the same check serves for both.
    for (const auto& line : r.err) {
        EXPECT_NE(line.find("\"FLIR.jpg\""), std::string::npos) << line;
        EXPECT_NE(line.find("no radiometric data"), std::string::npos) << line;
    }
}

TEST(KvrReadings, StatsOfTheWholeFrame)
{
    KVR_REQUIRE_SAMPLES("flir");
    // Figures from an independent decoding of the same files.
    const Outcome r = run({"--stats", flir("flir_example.jpg"), flir("02 - IRWaterCooler.jpg"),
                       flir("24 - Thermographie_photovoltaique.jpg"), flir("FLIR0356.jpg")});
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<std::string> expected = {
        "flir_example.jpg t_max 62.2 | t_min 25.9 | t_mean 29.1 | hot_xy 99 215",
        "02 - IRWaterCooler.jpg t_max 24.4 | t_min 10.8 | t_mean 18.4 | hot_xy 503 193",
        "24 - Thermographie_photovoltaique.jpg t_max 17.6 | t_min -48.7 | t_mean -10.0 | hot_xy 28 88",
        "FLIR0356.jpg t_max 322.7 | t_min 2.7 | t_mean 49.6 | hot_xy 18 38",
    };
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(r.err.empty());
}

TEST(KvrReadings, EveryPhotoWithRawDataDecodesAndNothingReadsNan)
{
    KVR_REQUIRE_SAMPLES("flir");
    std::vector<std::string> photos;
    // The iterator does not enter subfolders, so the no-raw and truncated-raw photos, which are
    // meant to fail, are left out. That is why exit code 0 can be expected. Its order is
    // unspecified, so only counts are compared.
    for (const auto& entry : fs::directory_iterator(kvr::test::samples_dir() / "flir"))
        if (entry.path().extension() == ".jpg")
            photos.push_back(entry.path().string());
    ASSERT_FALSE(photos.empty());
    // The empty string stands for the default mode. It is not passed on, since an empty argument
    // would be one more thing for the program to read.
    for (const char* mode : {"", "--stats"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = photos;
        if (*mode)
            args.insert(args.begin(), mode);
        const Outcome r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.size(), photos.size());
        // GoogleTest evaluates the streamed message only when the check fails, and then err has at
        // least one line, so front() is not called on an empty list.
        EXPECT_TRUE(r.err.empty()) << r.err.front();
        for (const auto& line : r.out)
            EXPECT_EQ(line.find("nan"), std::string::npos) << line;
    }
}

TEST(KvrReadings, OtherMakesReadTheirOwnFiles)
{
    KVR_REQUIRE_SAMPLES("testo");
    KVR_REQUIRE_SAMPLES("infiray");
    const fs::path s = kvr::test::samples_dir();
    // Figures from an independent parse of the same layouts.
    const Outcome stats = run({"--stats", (s / "testo/IR_EXAMPLE.BMT").string(), (s / "infiray/test.jpg").string(),
                               (s / "infiray/example.irg").string()});
    EXPECT_EQ(stats.exit_code, 0);
    const std::vector<std::string> expected = {
        "IR_EXAMPLE.BMT t_max 45.6 | t_min 23.1 | t_mean 25.6 | hot_xy 143 126",
        "test.jpg t_max 27.7 | t_min 24.2 | t_mean 25.0 | hot_xy 181 105",
        "example.irg t_max 49.2 | t_min 25.9 | t_mean 37.9 | hot_xy 36 179",
    };
    EXPECT_EQ(stats.out, expected);
    EXPECT_TRUE(stats.err.empty());

    // The box figures equal the extremes of the whole frame above, and dT is their difference:
    // 45.6 − 23.1 = 22.5.
    const Outcome readings = run({(s / "testo/IR_EXAMPLE.BMT").string()});
    EXPECT_EQ(readings.exit_code, 0);
    EXPECT_EQ(readings.out,
              std::vector<std::string>{"IR_EXAMPLE.BMT KVR  | Sp1 45.6 | BxMax 45.6 | BxMin 23.1 | dT 22.5"});
}

TEST(KvrReadings, ACameraOfNoSupportedMakeFailsWithOneLine)
{
    KVR_REQUIRE_SAMPLES("hti");
    for (const char* mode : {"", "--stats"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {(kvr::test::samples_dir() / "hti" / "p1.jpg").string()};
        if (*mode)
            args.insert(args.begin(), mode);
        const Outcome r = run(args);
        EXPECT_EQ(r.exit_code, 1);
        // Nothing may reach standard output, so a script that reads it cannot take a failed photo
        // for a reading.
        EXPECT_TRUE(r.out.empty());
        ASSERT_EQ(r.err.size(), 1u);
        EXPECT_NE(r.err[0].find("\"p1.jpg\""), std::string::npos) << r.err[0];
    }
}

TEST(KvrReadings, UsageAndMissingFiles)
{
    const Outcome none = run({});
    EXPECT_EQ(none.exit_code, 2);
    ASSERT_FALSE(none.err.empty());
    // rfind with position 0 can only match at the start, so the first error line has to begin with
    // the usage text.
    EXPECT_EQ(none.err.front().rfind("Usage: kvr-readings", 0), 0u);

    kvr::test::TempDir dir;
    const Outcome missing = run({"--", (dir / "-absent.jpg").string()});
    // A file that is not there counts as a failed photo, code 1, not as wrong usage, code 2.
    EXPECT_EQ(missing.exit_code, 1);
    ASSERT_EQ(missing.err.size(), 1u);
    EXPECT_NE(missing.err[0].find("does not exist"), std::string::npos) << missing.err[0];
}

// Processes whose command line names `marker`.
std::vector<std::string> processes_naming(const std::string& marker)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        QFile f(QString::fromStdString((entry.path() / "cmdline").string()));
        // Some entries in /proc are not processes, and a process may end between the listing and
        // this call. Neither can be opened, and both are passed over.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QByteArray cmd = f.readAll();
        // The kernel separates the arguments with NUL bytes; blanks make the command line readable
        // in a failure message.
        cmd.replace('\0', ' ');
        if (cmd.contains(QByteArray::fromStdString(marker)))
            found.push_back(entry.path().filename().string() + ": " + cmd.toStdString());
    }
    return found;
}

TEST(KvrReadings, AnExifToolThatNeverAnswersCostsOneLimitPerPhotoAndLeavesNothingRunning)
{
    // An ExifTool that reads nothing and answers nothing, through a child of
    // its own so the whole process group has to go.
    kvr::test::TempDir dir;
    // The stub gets a folder of its own, whose path serves as the marker in the last check. The
    // photos lie outside it, so a command line that names only photos does not match.
    fs::create_directory(dir / "stub");
    const fs::path stub = dir / "stub" / "exiftool";
    {
        // The braces close the file before it is run: the text could otherwise still be in the
        // stream's buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream out(stub);
        // Called without the word child, the script starts itself again in the background and
        // waits. That second copy sleeps for 600 seconds, far beyond the limit, and since it is
        // started through $0 its command line still names the stub folder.
        out << "#!/bin/sh\n[ \"$1\" = child ] && { sleep 600; exit; }\n\"$0\" child &\nwait\n";
    }
    fs::permissions(stub, fs::perms::owner_all);
    // Plain JPEGs that no built-in reader takes, so ExifTool is asked.
    std::vector<std::string> photos;
    for (const char* name : {"a.jpg", "b.jpg"}) {
        std::ofstream out(dir / name, std::ios::binary);
        // The header contains NUL bytes, so its length of 11 is given; without it the string would
        // end after the first 4 bytes. The file name in the middle makes the two photos differ.
        out << std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) << name << std::string("\xFF\xD9", 2);
        photos.push_back((dir / name).string());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Placed first, the stub hides an installed ExifTool. The rest of PATH stays, because the
    // script needs sleep from it.
    env.insert("PATH", QString::fromStdString((dir / "stub").string()) + ":" + env.value("PATH"));
    // A limit of one second keeps the test short and appears in the message as 1.0 s.
    env.insert("KVR_EXIFTOOL_TIMEOUT", "1");

    const Outcome r = run(photos, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    ASSERT_EQ(r.err.size(), 2u);
    // Each photo needs its own message, in argument order, so a timeout on the first must not
    // swallow the second.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(r.err[i].find("\"" + fs::path(photos[i]).filename().string() + "\""), std::string::npos) << r.err[i];
        EXPECT_NE(r.err[i].find("did not answer within 1.0 s"), std::string::npos) << r.err[i];
    }
    // If the background copy outlived the run, the failure message would show its process number
    // and command line.
    EXPECT_EQ(processes_naming((dir / "stub").string()), std::vector<std::string>{});
}

}  // namespace
