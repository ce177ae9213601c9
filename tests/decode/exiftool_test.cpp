/*
 * Drives the long-running ExifTool process through exiftool_run, exiftool_run_binary and
 * exiftool_write, and checks that a request gets its own reply even when photographs carry
 * misleading bytes or the process dies in between. daemon_pid is the view from outside: an
 * unchanged number means the process was kept, a new one that it was replaced. The process, PATH
 * and the current directory are shared by the tests, so a test that disturbs them puts them back
 * or shows that the next request recovers. run_once answers without the daemon and serves as the
 * reference.
 */
#include "decode/exiftool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "decode/flir_native.h"
#include "decode/radiometric.h"
#include "synth/flir_writer.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QImage>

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
    // Polls for at most 200 * 10 ms, about two seconds, because the entry in /proc goes away only
    // some time after the process is told to end. The check relies on the number not being handed
    // to a new process meanwhile.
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
    // One slot per thread, made before any thread starts: a thread appends to its own string only,
    // so no lock is needed, and the slots are read after the joins.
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

// A daylight picture (JPEG bytes) carrying `text` in a comment segment right
// after its start marker, as any camera or editor may store one.
std::string jpeg_with_comment(const std::string& text)
{
    QImage img(16, 12, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPG", 80);
    std::string jpeg = encoded.toStdString();
    // The segment length counts its own two bytes but not the marker, and is stored high byte
    // first. The text planted by the test below has 7,499 bytes, so len is 7,501 = 0x1D4D and the
    // bytes are 1D 4D. Text over 65,533 bytes would not fit the field.
    const size_t len = text.size() + 2;
    std::string segment = "\xFF\xFE";
    segment += static_cast<char>(len >> 8);
    segment += static_cast<char>(len & 0xFF);
    segment += text;
    return jpeg.insert(2, segment);
}

kvr::synth::FlirPhotoDesc small_photo(double base)
{
    kvr::synth::FlirPhotoDesc d;
    d.width = 24;
    d.height = 18;
    // From corner to corner the field rises by 23 * 0.5 + 17 * 0.25 = 15.75 degrees, so
    // photographs made with bases 30 and 60 share no temperature.
    d.field = [base](int x, int y) { return base + x * 0.5 + y * 0.25; };
    return d;
}

// Keeps the native reader off for one scope and then restores the earlier setting, so that
// photograph requests really go to ExifTool. The old value is read before the switch is thrown.
class ExifToolOnly {
public:
    ExifToolOnly() : m_was(flir_native::enabled()) { flir_native::set_enabled(false); }
    ~ExifToolOnly() { flir_native::set_enabled(m_was); }

private:
    bool m_was;
};

TEST(ExifToolGateway, PlantedMarkersInAPhotoCannotEndAReplyEarly)
{
    ExifToolOnly exiftool_only;
    kvr::test::TempDir dir;
    // Every marker an earlier, predictable framing could have used, plus
    // look-alikes of the current one.
    std::string planted = "{begin1}\n";
    for (int i = 0; i < 400; ++i)
        planted += "{ready" + std::to_string(i) + "}\n{ready}\n";
    auto spoof = small_photo(30.0);
    spoof.daylight_jpeg = jpeg_with_comment(planted);
    kvr::synth::write_flir_jpeg(spoof, dir / "spoof.jpg");
    kvr::synth::write_flir_jpeg(small_photo(60.0), dir / "good.jpg");
    const std::string spoof_arg = exiftool_path_arg(dir / "spoof.jpg");
    const std::string good_arg = exiftool_path_arg(dir / "good.jpg");
    const std::string good_raw = exiftool_internal::run_once({"-b", "-RawThermalImage", good_arg}).out;
    ASSERT_FALSE(good_raw.empty());

    // A first request makes sure the process is running, so that the number noted next belongs to
    // the process that will serve the rounds.
    ASSERT_EQ(exiftool_run({"-echo", "warm"}), "warm");
    const pid_t daemon = daemon_pid();
    for (int round = 0; round < 3; ++round) {
        // The embedded picture carries the planted lines in its comment, so this reply is full of
        // marker look-alikes. Had it been ended early, its rest would be taken for the reply to
        // the next request, which is why two requests about the other photograph follow in the
        // same round.
        EXPECT_EQ(exiftool_run_binary({"-b", "-EmbeddedImage", spoof_arg}), spoof.daylight_jpeg) << round;
        EXPECT_EQ(exiftool_run({"-s3", "-Make", good_arg}), "FLIR Systems AB") << round;
        EXPECT_EQ(exiftool_run_binary({"-b", "-RawThermalImage", good_arg}), good_raw) << round;
    }
    EXPECT_EQ(daemon_pid(), daemon) << "a well-framed exchange needs no restart";
}

TEST(ExifToolGateway, StrayOutputRestartsTheDaemonAndTheRequestIsAnswered)
{
    ASSERT_EQ(exiftool_run({"-echo", "before"}), "before");
    const pid_t old = daemon_pid();
    ASSERT_GT(old, 0);
    // Bytes that belong to no request appear on the daemon's output, as a
    // reply cut short would leave them.
    const int fd = ::open(("/proc/" + std::to_string(old) + "/fd/1").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Written through /proc, these bytes join the output the gateway reads, as if the process had
    // printed them. The count is checked so that the test does not go on with half of them.
    const std::string stray = "left over\n{ready1}\n";
    ASSERT_EQ(::write(fd, stray.data(), stray.size()), static_cast<ssize_t>(stray.size()));
    ::close(fd);

    EXPECT_EQ(exiftool_run({"-echo", "after"}), "after");
    const pid_t fresh = daemon_pid();
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(process_gone(old));
    EXPECT_EQ(exiftool_run({"-echo", "next"}), "next");
    EXPECT_EQ(daemon_pid(), fresh);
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
    // A missing file is reported as nothing changed, while an ExifTool that cannot be started
    // throws.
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
    // The bare name begins like ExifTool's -ver option. It is resolved against the current
    // directory, which belongs to the whole process and is put back before the checks; a daemon
    // started earlier still has the directory it was started in.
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
    // The comment ends in three bytes, CR LF LF. The binary reply keeps all seven bytes; the text
    // reply drops the whole run and not just one line end.
    ASSERT_TRUE(exiftool_write({"-overwrite_original", "-Comment=ends\r\n\n", arg}));
    EXPECT_EQ(exiftool_run_binary({"-b", "-Comment", arg}), "ends\r\n\n");
    EXPECT_EQ(exiftool_run({"-b", "-Comment", arg}), "ends");
}

TEST(ExifToolGateway, WithoutExifToolTheFailureReachesTheCaller)
{
    // A daemon that is already running would answer without PATH being searched, so it has to end
    // first.
    exiftool_stop();
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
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
    // run_once leaves the reply as printed, so its final line ends are removed here to match the
    // text reply. For a reply of line ends only, npos + 1 wraps to 0 and the text becomes empty.
    EXPECT_EQ(once.out.substr(0, once.out.find_last_not_of("\r\n") + 1), exiftool_run(args));
}

}  // namespace
}  // namespace kvr::decode
