/*
 * Points check_for_updates at a local test server and checks what it offers, refuses or reports.
 * The fixture makes a fresh key pair for each test and sets a channel with the server's URL and
 * the public key; manifest() signs with the matching seed, and check() sets the route before it
 * asks. An accepted release is remembered on disk between calls, so the order of checks within a
 * test matters. Version comparison is tested on its own at the end.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_channel.h"
#include "test_server.h"
#include "update_fixture.h"
#include "updates/kvr_signing.h"
#include "updates/updates.h"

namespace kvr::updates {
namespace {

using testing::Reply;

class CheckTest : public testing::UpdateTest {
protected:
    void SetUp() override
    {
        UpdateTest::SetUp();
        std::tie(m_seed, m_pub) = generate_keypair();
        // The key pair has to exist before this line, as the channel takes its public half. The
        // third value is the beginning of the URL that manifest() signs.
        testing::set_channel({m_server.url("/version.json"), m_pub, "http://127.0.0.1"});
    }
    // Puts back the empty channel, under which a check reports configured as false, so one test's
    // server address and key don't reach the next.
    void TearDown() override { testing::set_channel({}); }

    // A manifest signed by the test key; `edit` changes it after signing.
    std::string manifest(const std::string& version,
                         const std::function<void(nlohmann::json&)>& edit = {}) const
    {
        const std::string url = "http://127.0.0.1/KVR Suite " + version + ".zip", sha(64, 'b');
        nlohmann::json m{{"version", version}, {"url", url}, {"notes", "Fixes."}, {"sha256", sha},
                         {"signature", sign_manifest(m_seed, version, url, sha)}};
        // Setting version to 1.33.0 here, for example, keeps the signature made over 1.32.0, so
        // the two no longer match. The default is an empty function, which tests false and leaves
        // the manifest whole.
        if (edit)
            edit(m);
        return m.dump();
    }
    CheckResult check(const std::string& body, Reply::Mode mode = Reply::Mode::Normal, int status = 200,
                      int timeout = 8)
    {
        m_server.route("/version.json", {status, body, mode});
        return check_for_updates(timeout);
    }

    testing::TestServer m_server;
    std::string m_seed, m_pub;
};

// The running version is 1.31.11, so 1.32.0 is newer and 1.31.9 older. Rows that are not newer
// expect no error, even unsigned; a newer release with a missing or mismatched signature must say
// why it was refused.
TEST_F(CheckTest, OffersOnlyNewerCorrectlySignedReleases)
{
    struct Case {
        const char* what;
        std::string body;
        bool available;
        std::string error;  // empty: none
    } cases[] = {
        {"newer, signed", manifest("1.32.0"), true, ""},
        {"blanks around the version", manifest(" 1.32.0 "), true, ""},
        {"same version, unsigned", R"({"version":"1.31.11"})", false, ""},
        {"older version", manifest("1.31.9"), false, ""},
        {"signature missing", manifest("1.32.0", [](auto& m) { m.erase("signature"); }), false, SIGNATURE_REFUSED},
        {"signature empty", manifest("1.32.0", [](auto& m) { m["signature"] = ""; }), false, SIGNATURE_REFUSED},
        {"digest missing", manifest("1.32.0", [](auto& m) { m.erase("sha256"); }), false, SIGNATURE_REFUSED},
        {"url letter case changed", manifest("1.32.0", [](auto& m) { m["url"] = "http://127.0.0.1/kvr suite 1.32.0.zip"; }),
         false, SIGNATURE_REFUSED},
        {"digest replaced", manifest("1.32.0", [](auto& m) { m["sha256"] = std::string(64, 'c'); }), false,
         SIGNATURE_REFUSED},
        {"version raised", manifest("1.32.0", [](auto& m) { m["version"] = "1.33.0"; }), false, SIGNATURE_REFUSED},
    };
    // Without the reset in this loop, the 1.32.0 accepted in the first row would be remembered,
    // and the later 1.31.11 row would give an error instead of none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row on a computer that has seen no release yet.
        std::filesystem::remove(updates_dir() / "highest_verified");
        const CheckResult r = check(c.body);
        EXPECT_TRUE(r.configured);
        EXPECT_EQ(r.available, c.available);
        EXPECT_EQ(r.error.value_or(""), c.error);
        EXPECT_EQ(r.current, "1.31.11");
    }
    EXPECT_EQ(m_server.last_user_agent(), "KVRSuite/1.31.11");
}

TEST_F(CheckTest, WithoutAPublicKeyNothingIsTrusted)
{
    testing::set_channel({m_server.url("/version.json"), "", ""});
    const CheckResult r = check(manifest("1.32.0"));
    EXPECT_FALSE(r.available);
    // The manifest is correctly signed with m_seed, so the error has to name the missing key and
    // not a bad signature.
    EXPECT_EQ(r.error.value_or(""), NO_PUBLIC_KEY);
}

TEST_F(CheckTest, NeverGoesBackBelowAVerifiedRelease)
{
    // Accepting the manifest is enough to record 1.40.0; nothing is downloaded or installed. The
    // rest of the test depends on that mark.
    ASSERT_TRUE(check(manifest("1.40.0")).available);
    EXPECT_EQ(highest_verified_version(), "1.40.0");
    // An older, correctly signed manifest replayed by the server.
    const CheckResult replay = check(manifest("1.35.0"));
    // 1.35.0 is newer than the running 1.31.11 and its signature is good, so the recorded 1.40.0
    // is what keeps it out.
    EXPECT_FALSE(replay.available);
    EXPECT_NE(replay.error.value_or("").find("older than version 1.40.0"), std::string::npos);
    // A frozen server that still lists the running version.
    EXPECT_FALSE(check(R"({"version":"1.31.11"})").error.value_or("").empty());
    // The release that set the mark is still offered, so it can be installed at a later check.
    EXPECT_TRUE(check(manifest("1.40.0")).available);
}

TEST_F(CheckTest, NetworkAndServerFaultsEndInAnError)
{
    struct Case {
        const char* what;
        Reply reply;
        // An empty part is found in every string, so the truncated row only asks for some error.
        // The oversized bodies are blanks followed by valid JSON, which would parse if no size
        // limit stopped them.
        std::string error_part;
    } cases[] = {
        {"not found", {404, "nope", Reply::Mode::Normal}, "404"},
        {"not JSON", {200, "<html>", Reply::Mode::Normal}, "not readable"},
        {"oversized", {200, std::string(70000, ' ') + "{}", Reply::Mode::Normal}, "allowed"},
        {"oversized without length", {200, std::string(70000, ' ') + "{}", Reply::Mode::NoLength}, "allowed"},
        {"truncated", {200, manifest("1.32.0"), Reply::Mode::Truncate}, ""},
        {"stalled", {200, manifest("1.32.0"), Reply::Mode::Stall}, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CheckResult r = check(c.reply.body, c.reply.mode, c.reply.status, 1);
        EXPECT_FALSE(r.available);
        ASSERT_TRUE(r.error);
        EXPECT_NE(r.error->find(c.error_part), std::string::npos) << *r.error;
        // A timeout must not be reported as a cancellation that nobody asked for.
        EXPECT_EQ(r.error->find("cancel"), std::string::npos) << *r.error;
    }
    testing::set_channel({"http://127.0.0.1:1/version.json", m_pub, ""});
    const CheckResult offline = check_for_updates(2);
    EXPECT_FALSE(offline.available);
    EXPECT_FALSE(offline.error.value_or("").empty());

    testing::set_channel({});
    EXPECT_FALSE(check_for_updates().configured);
}

// Pieces compare as numbers, so 1.31.11 is above 1.31.9 although it sorts lower as text. When one
// version continues the other, the longer is greater: 1.31.0 is above 1.31. Blanks don't count,
// and the piece x counts as 0.
TEST(Versions, CompareAsIntegerSequences)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.31.11", "1.31.9", 1}, {"1.32", "1.31.11", 1}, {"1.31.0", "1.31", 1},
        {"2.0-beta", "2.0", 0},   {" 1 . 2 ", "1.2", 0},  {"1.x", "1.0", 0},
        {"1.31.11", "1.31.11", 0}, {"0.9", "1", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int got = compare_versions(c.a, c.b);
        // Only the sign of the result matters: a value of -7 becomes 0 - 1 = -1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
    }
}

}  // namespace
}  // namespace kvr::updates
