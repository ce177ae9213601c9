/*
 * Checks the Ed25519 signing code against known vectors, against altered input that must be
 * refused, and against the openssl program. Keys and signatures are passed as hexadecimal text, so
 * a 32-byte key has 64 characters and a 64-byte signature 128. For a release, the signed message
 * is the text canonical() builds from version, url and digest, and the comparison with OpenSSL
 * uses that same text on both sides. That comparison starts external programs and needs openssl on
 * the path.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include "support/test_support.h"
#include "updates/kvr_signing.h"

namespace kvr::updates {
namespace {

// RFC 8032, section 7.1, test 1 (empty message) and test 2 (one byte 0x72).
TEST(Signing, MatchesTheRfcVectors)
{
    struct Vector {
        const char* seed;
        const char* pub;
        // Raw bytes, unlike the hexadecimal fields around it: "\x72" is the single letter r.
        std::string message;
        const char* signature;
    } vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.pub);
        EXPECT_EQ(public_key_of(v.seed), v.pub);
        // Ed25519 signing uses no random input, so the same seed and message give the same
        // signature and it can be compared whole.
        EXPECT_EQ(sign_message(v.seed, v.message), v.signature);
    }
}

TEST(Signing, VerifiesOnlyTheExactCanonicalMessage)
{
    const auto [seed, pub] = generate_keypair();
    EXPECT_EQ(public_key_of(seed), pub);
    const std::string url = "https://example.invalid/KVR.zip", sha(64, 'a');
    const std::string sig = sign_manifest(seed, "1.32.0", url, sha);
    // The version loses its outer blanks, while url and digest go in unchanged. Newlines stand
    // between the parts and none follows the last.
    EXPECT_EQ(canonical(" 1.32.0 ", url, sha), "1.32.0\n" + url + "\n" + sha);
    EXPECT_TRUE(verify_manifest(pub, sig, "1.32.0", url, sha));
    EXPECT_TRUE(verify_manifest(pub, sig, "  1.32.0\t", url, sha)) << "blanks around the version";

    const std::string other_pub = generate_keypair().second;
    // Each row changes one argument of the call accepted above, so the refusal is due to that
    // change. The digest in capitals names the same bytes, but the signature covers the text.
    struct Case {
        const char* what;
        // 126 characters make 63 bytes and 62 make 31, each one byte short. The zz row keeps all
        // 128 characters, so it fails on its digits and not on its length.
        std::string pub, sig, version, url, sha;
    } refused[] = {
        {"other version", pub, sig, "1.32.1", url, sha},
        {"url letter case", pub, sig, "1.32.0", "https://example.invalid/kvr.zip", sha},
        {"digest letter case", pub, sig, "1.32.0", url, std::string(64, 'A')},
        {"other key", other_pub, sig, "1.32.0", url, sha},
        {"63-byte signature", pub, sig.substr(0, 126), "1.32.0", url, sha},
        {"not hexadecimal", pub, "zz" + sig.substr(2), "1.32.0", url, sha},
        {"31-byte key", pub.substr(0, 62), sig, "1.32.0", url, sha},
        {"empty signature", pub, "", "1.32.0", url, sha},
        // y = 2 has no x on the curve.
        {"key off the curve", "02" + std::string(62, '0'), sig, "1.32.0", url, sha},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Malformed keys and signatures must give false; an exception would fail the test.
        EXPECT_FALSE(verify_manifest(c.pub, c.sig, c.version, c.url, c.sha));
    }
    // Signing differs from verifying here: a seed that is not 64 hexadecimal digits throws.
    EXPECT_THROW(sign_manifest("abc", "1", "u", "s"), std::invalid_argument);
}

// The publisher's tool and OpenSSL agree byte for byte on the same key and
// message, and each verifies the other's signature.
TEST(SignManifestTool, MatchesOpenSsl)
{
    kvr::test::TempDir tmp;
    // Arguments go to the program as a list, without a shell, so the blanks in the url need no
    // quoting. A program that crashes gives -1, which differs from the 0 expected of every run.
    const auto run = [](const QString& program, const QStringList& args, QByteArray* out = nullptr) {
        QProcess p;
        p.start(program, args);
        p.waitForFinished(30000);
        if (out)
            *out = p.readAllStandardOutput();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    const QString key = QString::fromStdString((tmp / "key.pem").string());
    ASSERT_EQ(run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key}), 0) << "openssl missing?";

    const std::string version = "1.40.2", url = "https://example.invalid/KVR Suite 1.40.2.zip",
                      sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const auto message = tmp / "message";
    // openssl signs the bytes of this file as they are, so one more byte, such as a closing
    // newline, would give a different signature.
    kvr::test::write_file(message, canonical(version, url, sha));
    const QString sig_file = QString::fromStdString((tmp / "sig.bin").string());
    // Ed25519 takes the message itself and not a digest made beforehand, which is what -rawin asks
    // for.
    ASSERT_EQ(run("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key, "-in",
                              QString::fromStdString(message.string()), "-out", sig_file}), 0);
    const std::string openssl_sig = to_hex(kvr::test::read_file(tmp / "sig.bin"));

    QByteArray ours;
    // Here the tool gets the three parts and has to join them as canonical() does. The sign-file
    // call further down gets the finished message, and both must give OpenSSL's signature.
    ASSERT_EQ(run(KVR_SIGN_MANIFEST_EXE, {"sign", key, QString::fromStdString(version),
                                         QString::fromStdString(url), QString::fromStdString(sha)}, &ours), 0);
    EXPECT_EQ(ours.trimmed().toStdString(), openssl_sig);
    QByteArray ours_raw;
    ASSERT_EQ(run(KVR_SIGN_MANIFEST_EXE, {"sign-file", key, QString::fromStdString(message.string())}, &ours_raw), 0);
    EXPECT_EQ(ours_raw.trimmed().toStdString(), openssl_sig);

    // OpenSSL's public key (the last 32 bytes of its DER form) verifies it.
    const QString pub_der = QString::fromStdString((tmp / "pub.der").string());
    ASSERT_EQ(run("openssl", {"pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub_der}), 0);
    const std::string der = kvr::test::read_file(tmp / "pub.der");
    QByteArray pub;
    ASSERT_EQ(run(KVR_SIGN_MANIFEST_EXE, {"public", key}, &pub), 0);
    // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and the key, so substr
    // starts at 44 - 32 = 12.
    EXPECT_EQ(pub.trimmed().toStdString(), to_hex(der.substr(der.size() - 32)));
    EXPECT_TRUE(verify_manifest(pub.trimmed().toStdString(), openssl_sig, version, url, sha));

    // -sigfile reads the raw 64 bytes, so the tool's hexadecimal output is turned back first.
    kvr::test::write_file(tmp / "ours.bin", *from_hex(ours.trimmed().toStdString()));
    const QString pub_pem = QString::fromStdString((tmp / "pub.pem").string());
    ASSERT_EQ(run("openssl", {"pkey", "-in", key, "-pubout", "-out", pub_pem}), 0);
    // With -verify, exit code 0 means that OpenSSL accepted the tool's signature.
    EXPECT_EQ(run("openssl", {"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pub_pem, "-in",
                              QString::fromStdString(message.string()), "-sigfile",
                              QString::fromStdString((tmp / "ours.bin").string())}), 0);
}

}  // namespace
}  // namespace kvr::updates
