#include "decode/exiftool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "decode/radiometric.h"
#include "support/test_support.h"

namespace kvr::decode {
namespace {

namespace fs = std::filesystem;
using exiftool_internal::daemon_pid;

fs::path sample(const std::string& name)
{
    return kvr::test::samples_dir() / "flir" / name;
}

// A child that is gone from the process table has been reaped (a zombie
// would still have its /proc entry).
bool process_gone(pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        if (!fs::exists("/proc/" + std::to_string(pid)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ExifToolGateway, ConcurrentRequestsEachGetTheirOwnReply)
{
    KVR_REQUIRE_SAMPLES("flir");
    const std::string make = exiftool_run({"-s3", "-Make", exiftool_path_arg(sample("FLIR_E40.jpg"))});
    ASSERT_EQ(make, "FLIR Systems AB");
    const std::string raw = exiftool_run_binary({"-b", "-RawThermalImage", exiftool_path_arg(sample("FLIR_E40.jpg"))});
    ASSERT_EQ(raw.size(), 38604u);

    constexpr int threads = 6, rounds = 8;
    std::vector<std::string> errors(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Text and binary requests interleave across threads; each
                // reply must be the one for its own request.
                const std::string token = "reply-" + std::to_string(t) + "-" + std::to_string(i);
                const std::string echoed = exiftool_run({"-echo", token});
                if (echoed != token)
                    errors[t] += "expected " + token + ", got " + echoed + "; ";
                if (t % 2 == 0) {
                    const std::string bytes =
                        exiftool_run_binary({"-b", "-RawThermalImage", exiftool_path_arg(sample("FLIR_E40.jpg"))});
                    if (bytes != raw)
                        errors[t] += "raw image differs; ";
                }
            }
        });
    }
    for (auto& th : pool)
        th.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(errors[t], "") << "thread " << t;
}

TEST(ExifToolGateway, KilledDaemonIsReplacedAndReaped)
{
    ASSERT_EQ(exiftool_run({"-echo", "first"}), "first");
    const pid_t old = daemon_pid();
    ASSERT_GT(old, 0);
    ASSERT_EQ(::kill(old, SIGKILL), 0);

    EXPECT_EQ(exiftool_run({"-echo", "after kill"}), "after kill");
    EXPECT_EQ(exiftool_run({"-echo", "next"}), "next");
    const pid_t fresh = daemon_pid();
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(process_gone(old)) << "the killed daemon was not reaped";
}

TEST(ExifToolGateway, StopEndsTheDaemonAndTheNextRequestStartsAnother)
{
    ASSERT_EQ(exiftool_run({"-echo", "x"}), "x");
    const pid_t old = daemon_pid();
    ASSERT_GT(old, 0);
    exiftool_stop();
    EXPECT_EQ(daemon_pid(), -1);
    EXPECT_TRUE(process_gone(old));
    exiftool_stop();  // stopping twice is harmless
    EXPECT_EQ(exiftool_run({"-echo", "y"}), "y");
    EXPECT_GT(daemon_pid(), 0);
}

TEST(ExifToolGateway, ArgumentsReachExifToolExactlyAsGiven)
{
    // The daemon reads arguments one a line and trims or drops some; these
    // must arrive as a one-shot command line would deliver them.
    const std::string cases[] = {
        "plain text",
        "  leading blanks",
        "#not a comment",
        "trailing blanks  ",
        "quote \" and backslash \\ here",
        "dollar $x and at @y",
        "Größe 温度 ✓",
    };
    for (const auto& arg : cases) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(exiftool_run({"-echo", arg}), arg);
    }
}

TEST(ExifToolGateway, WriteReportsWhetherAFileChanged)
{
    KVR_REQUIRE_SAMPLES("flir");
    kvr::test::TempDir dir;
    const fs::path photo = dir / "Schaltschrank Größe 温度.jpg";  // non-ASCII name
    fs::copy_file(sample("FLIR_E40.jpg"), photo);
    const std::string arg = exiftool_path_arg(photo);

    EXPECT_TRUE(exiftool_write({"-overwrite_original", "-Comment=KVRSTATE1:{\"a\": 1}", arg}));
    EXPECT_EQ(exiftool_run({"-s3", "-Comment", arg}), "KVRSTATE1:{\"a\": 1}");
    EXPECT_TRUE(exiftool_write({"-overwrite_original", "-Comment=", arg}));
    // Deleting what is no longer there changes nothing: "0 image files updated".
    EXPECT_FALSE(exiftool_write({"-overwrite_original", "-Comment=", arg}));
    EXPECT_FALSE(exiftool_write({"-overwrite_original", "-Comment=x", exiftool_path_arg(dir / "missing.jpg")}));

    // A value with a line break and "$" cannot travel through the daemon's
    // argument lines; it still arrives whole.
    EXPECT_TRUE(exiftool_write({"-overwrite_original", "-Comment= two\nlines $HOME", arg}));
    EXPECT_EQ(exiftool_run({"-b", "-Comment", arg}), " two\nlines $HOME");
}

TEST(ExifToolGateway, PathsNeverReadAsOptions)
{
    KVR_REQUIRE_SAMPLES("flir");
    kvr::test::TempDir dir;
    fs::copy_file(sample("FLIR_E40.jpg"), dir / "-ver.jpg");
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    const std::string arg = exiftool_path_arg("-ver.jpg");
    const std::string make = exiftool_run({"-s3", "-Make", arg});
    fs::current_path(here);
    EXPECT_NE(arg.front(), '-');
    EXPECT_EQ(make, "FLIR Systems AB");
}

TEST(ExifToolGateway, BinaryRepliesKeepTrailingLineEnds)
{
    KVR_REQUIRE_SAMPLES("flir");
    // Binary data (a raw image) may end in CR or LF bytes that belong to it;
    // only text replies lose their final line end.
    kvr::test::TempDir dir;
    const fs::path photo = dir / "tail.jpg";
    fs::copy_file(sample("FLIR_E40.jpg"), photo);
    const std::string arg = exiftool_path_arg(photo);
    ASSERT_TRUE(exiftool_write({"-overwrite_original", "-Comment=ends\r\n\n", arg}));
    EXPECT_EQ(exiftool_run_binary({"-b", "-Comment", arg}), "ends\r\n\n");
    EXPECT_EQ(exiftool_run({"-b", "-Comment", arg}), "ends");
}

TEST(ExifToolGateway, WithoutExifToolTheFailureReachesTheCaller)
{
    exiftool_stop();
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_THAT([] { exiftool_run({"-ver"}); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("cannot start ExifTool")));
    EXPECT_THROW(exiftool_write({"-Comment=x", "/nonexistent/x.jpg"}), std::runtime_error);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(exiftool_run({"-echo", "back"}), "back");
}

TEST(ExifToolGateway, OneShotRunAnswersLikeTheDaemon)
{
    KVR_REQUIRE_SAMPLES("flir");
    const std::vector<std::string> args = {"-j", "-FLIR:all", exiftool_path_arg(sample("IR_2412.jpg"))};
    const auto once = exiftool_internal::run_once(args);
    EXPECT_EQ(once.status, 0);
    EXPECT_EQ(once.out.substr(0, once.out.find_last_not_of("\r\n") + 1), exiftool_run(args));
}

}  // namespace
}  // namespace kvr::decode
