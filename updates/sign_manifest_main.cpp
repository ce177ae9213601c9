// kvr-sign-manifest: the publisher's tool for update manifests.
//
//   kvr-sign-manifest keygen SEED_FILE
//       writes a new private seed (hexadecimal, mode 0600), prints the public key
//   kvr-sign-manifest public KEY_FILE
//   kvr-sign-manifest sign KEY_FILE VERSION URL SHA256
//       prints the signature over the manifest's canonical message
//   kvr-sign-manifest sign-file KEY_FILE FILE
//       prints the signature over the file's bytes as they are
//   kvr-sign-manifest manifest KEY_FILE VERSION URL ARCHIVE [NOTES]
//       prints a signed manifest for the archive (digest and size computed)
//
// KEY_FILE holds the 32-byte seed as 64 hexadecimal characters, or an
// Ed25519 private key in PEM (PKCS #8, as `openssl genpkey -algorithm
// ed25519` writes). Signatures are printed as 128 hexadecimal characters.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "updates/kvr_signing.h"
#include "updates/updates.h"

namespace {

using kvr::updates::to_hex;

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(std::string s)
{
    const auto blank = " \t\r\n";
    s.erase(0, s.find_first_not_of(blank));
    s.erase(s.find_last_not_of(blank) + 1);
    return s;
}

// The seed of a key file, as hexadecimal.
std::string load_seed(const std::string& path)
{
    const std::string text = read_all(path);
    const std::string begin = "-----BEGIN PRIVATE KEY-----", end = "-----END PRIVATE KEY-----";
    const auto b = text.find(begin), e = text.find(end);
    if (b == std::string::npos) {
        const std::string hex = trim(text);
        const auto seed = kvr::updates::from_hex(hex);
        if (!seed || seed->size() != 32)
            throw std::runtime_error(path + " holds neither a 64-character hexadecimal seed nor a PEM private key");
        return hex;
    }
    if (e == std::string::npos)
        throw std::runtime_error(path + ": unterminated PEM block");
    const std::string body = text.substr(b + begin.size(), e - b - begin.size());
    std::string der(body.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(der.data()), der.size(), body.data(), body.size(),
                          " \t\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error(path + ": the PEM block is not valid Base64");
    der.resize(length);
    // PKCS #8 wrapping of an Ed25519 key (RFC 8410): a fixed 16-byte header,
    // then the 32-byte seed.
    static const std::string header("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    if (der.size() != 48 || der.compare(0, 16, header) != 0)
        throw std::runtime_error(path + " is not an Ed25519 private key");
    return to_hex(der.substr(16));
}

int usage()
{
    std::cerr << "usage: kvr-sign-manifest keygen SEED_FILE | public KEY_FILE |"
                 " sign KEY_FILE VERSION URL SHA256 | sign-file KEY_FILE FILE |"
                 " manifest KEY_FILE VERSION URL ARCHIVE [NOTES]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    try {
        if (command == "keygen" && argc == 3) {
            const auto [seed, pub] = kvr::updates::generate_keypair();
            const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (fd < 0)
                throw std::runtime_error(std::string("cannot create ") + argv[2] + " (it must not exist yet)");
            const std::string line = seed + "\n";
            const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::close(fd);
            if (!ok)
                throw std::runtime_error(std::string("cannot write ") + argv[2]);
            std::cout << pub << "\n";
            return 0;
        }
        if (command == "public" && argc == 3) {
            std::cout << *kvr::updates::public_key_of(load_seed(argv[2])) << "\n";
            return 0;
        }
        if (command == "sign" && argc == 6) {
            std::cout << kvr::updates::sign_manifest(load_seed(argv[2]), argv[3], argv[4], argv[5]) << "\n";
            return 0;
        }
        if (command == "sign-file" && argc == 4) {
            std::cout << kvr::updates::sign_message(load_seed(argv[2]), read_all(argv[3])) << "\n";
            return 0;
        }
        if (command == "manifest" && (argc == 6 || argc == 7)) {
            const std::string seed = load_seed(argv[2]);
            const std::string version = trim(argv[3]);
            const std::string url = argv[4];
            const std::string digest = kvr::updates::sha256_of(std::filesystem::path(argv[5]));
            nlohmann::ordered_json manifest;
            manifest["version"] = version;
            manifest["url"] = url;
            manifest["notes"] = argc == 7 ? argv[6] : "";
            manifest["sha256"] = digest;
            manifest["size"] = static_cast<std::int64_t>(std::filesystem::file_size(argv[5]));
            manifest["signature"] = kvr::updates::sign_manifest(seed, version, url, digest);
            std::cout << manifest.dump(2) << "\n";
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "kvr-sign-manifest: " << e.what() << "\n";
        return 1;
    }
    return usage();
}
