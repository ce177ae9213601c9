/*
 * Downloads from a local test server into a real ArchiveFile and checks both outcomes: the whole
 * body on success, an empty file and a telling message on failure. Each test reuses one archive
 * for all its downloads, so a download has to cope with whatever the one before it left. Failures
 * arrive as UpdateError.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_server.h"
#include "update_fixture.h"
#include "updates/updates.h"

namespace kvr::updates {
namespace {

using testing::Reply;

class DownloadTest : public testing::UpdateTest {
protected:
    std::string contents(const ArchiveFile& a)
    {
        std::string bytes(static_cast<size_t>(a.size()), '\0');
        // pread reads from offset 0 without using or moving the descriptor's own position. EXPECT
        // is used because the ASSERT macros can't be used in a function that returns a value.
        EXPECT_EQ(::pread(a.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    }
    testing::TestServer m_server;
    // 1048576 + 3 = 1048579 bytes; the different ending makes a lost tail show.
    std::string m_body = std::string(1 << 20, 'k') + "end";
};

TEST_F(DownloadTest, StreamsIntoTheArchiveWithProgress)
{
    auto archive = ArchiveFile::create("1.32.0");
    EXPECT_EQ(archive->path().filename(), "KVR Suite 1.32.0.zip");
    EXPECT_EQ(std::filesystem::status(archive->work_dir()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Junk from an earlier, failed attempt must not survive.
    ASSERT_EQ(::write(archive->fd(), "junk", 4), 4);
    // The second pass finds the first body still in the file, and appending to it would double the
    // size.
    for (const auto mode : {Reply::Mode::Normal, Reply::Mode::NoLength}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Release archives are named with spaces.
        m_server.route("/KVR%20Suite%201.32.0.zip", {200, m_body, mode});
        std::vector<int> seen;
        // The URL has plain spaces while the route has %20, so the request only matches once the
        // spaces are encoded.
        download_update(m_server.url("/KVR Suite 1.32.0.zip"), *archive, [&](int p) { seen.push_back(p); },
                        [] { return false; });
        EXPECT_EQ(contents(*archive), m_body);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        if (mode == Reply::Mode::NoLength) {
            EXPECT_EQ(seen.size(), 1u) << "without a length nothing shows before the end";
        }
    }
}

TEST_F(DownloadTest, FailuresEmptyTheFileAndSayWhy)
{
    struct Case {
        const char* what;
        Reply reply;
        // The listed 1000 is below the body's 1048579 bytes and 1 << 21 = 2097152 is above it, so
        // a wrong size is tested from both sides.
        std::optional<std::int64_t> expected;
        std::int64_t cap;
        bool cancel;
        std::string message_part;
    } cases[] = {
        {"not found", {404, "x", Reply::Mode::Normal}, {}, ARCHIVE_MAX_BYTES, false, "404"},
        {"truncated", {200, m_body, Reply::Mode::Truncate}, {}, ARCHIVE_MAX_BYTES, false, ""},
        {"stalled", {200, m_body, Reply::Mode::Stall}, {}, ARCHIVE_MAX_BYTES, false, "timed out"},
        {"over the cap", {200, m_body, Reply::Mode::NoLength}, {}, 4096, false, "allowed"},
        {"length over the cap", {200, m_body, Reply::Mode::Normal}, {}, 4096, false, "allowed"},
        {"past the listed size", {200, m_body, Reply::Mode::NoLength}, 1000, ARCHIVE_MAX_BYTES, false, "lists"},
        {"short of the listed size", {200, m_body, Reply::Mode::NoLength}, 1 << 21, ARCHIVE_MAX_BYTES, false, "lists"},
        {"cancelled", {200, m_body, Reply::Mode::Stall}, {}, ARCHIVE_MAX_BYTES, true, "cancelled"},
    };
    auto archive = ArchiveFile::create("1.32.0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_server.route("/a.zip", c.reply);
        std::string message;
        try {
            // In the cancelled row the server stalls as well, and the message must still say
            // cancelled, not timed out. No progress callback is given here.
            download_update(m_server.url("/a.zip"), *archive, {}, [&] { return c.cancel; }, 1, c.expected, c.cap);
        } catch (const UpdateError& e) {
            message = e.what();
        }
        ASSERT_FALSE(message.empty()) << "no failure";
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        if (!c.cancel) {
            EXPECT_EQ(message.find("cancel"), std::string::npos) << message;
        }
        // Bytes that came in before the failure must be gone, so that part of an archive can't be
        // taken for a whole one.
        EXPECT_EQ(archive->size(), 0);
    }
}

}  // namespace
}  // namespace kvr::updates
