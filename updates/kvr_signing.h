#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Ed25519 signatures over update manifests (RFC 8032, through libsodium).
// Keys and signatures travel as lower-case hexadecimal text. Every function
// may be called from any thread.
namespace kvr::updates {

// The exact bytes that are signed: the trimmed version, a line feed, the
// url as it stands, a line feed, the sha256 text as it stands; no final
// line feed.
std::string canonical(std::string_view version, std::string_view url, std::string_view sha256);

// True exactly when signature_hex is a valid signature by public_hex over
// canonical(version, url, sha256). False, never a throw, for text that is
// not hexadecimal, a key that is not 32 bytes, a signature that is not 64
// bytes, or points that are not on the curve.
[[nodiscard]] bool verify_manifest(std::string_view public_hex, std::string_view signature_hex,
                                   std::string_view version, std::string_view url,
                                   std::string_view sha256) noexcept;

// The deterministic signature (128 hexadecimal characters) by the 32-byte
// seed private_hex over the canonical message. Throws std::invalid_argument
// when the seed is not 64 hexadecimal characters.
std::string sign_manifest(std::string_view private_hex, std::string_view version,
                          std::string_view url, std::string_view sha256);
// Signs arbitrary bytes with the seed; the same contract as sign_manifest.
std::string sign_message(std::string_view private_hex, std::string_view message);

// (private seed, public key) as hexadecimal text; the seed comes from the
// operating system's random source.
std::pair<std::string, std::string> generate_keypair();
// The public key of a seed; nothing when the seed is not 64 hexadecimal
// characters.
std::optional<std::string> public_key_of(std::string_view private_hex);

// `bytes` bytes from the operating system's random source, as hexadecimal.
std::string random_hex(std::size_t bytes);

// Strict hexadecimal decoding (either letter case, nothing else allowed);
// nothing on any other character or an odd length.
std::optional<std::string> from_hex(std::string_view hex);
std::string to_hex(std::string_view bytes);

}  // namespace kvr::updates
