#include "updates/kvr_signing.h"

#include <stdexcept>

#include <sodium.h>

namespace kvr::updates {

namespace {

void init_sodium()
{
    // sodium_init is idempotent and thread-safe; a failure means no usable
    // random source, which only key generation needs.
    static const int status = sodium_init();
    (void)status;
}

std::string_view trim_blanks(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string seed_or_throw(std::string_view private_hex)
{
    auto seed = from_hex(private_hex);
    if (!seed || seed->size() != crypto_sign_SEEDBYTES)
        throw std::invalid_argument("the private key must be 64 hexadecimal characters (a 32-byte Ed25519 seed)");
    return *seed;
}

}  // namespace

std::optional<std::string> from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::string to_hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string canonical(std::string_view version, std::string_view url, std::string_view sha256)
{
    std::string message(trim_blanks(version));
    message += '\n';
    message += url;
    message += '\n';
    message += sha256;
    return message;
}

bool verify_manifest(std::string_view public_hex, std::string_view signature_hex,
                     std::string_view version, std::string_view url,
                     std::string_view sha256) noexcept
{
    try {
        init_sodium();
        const auto key = from_hex(public_hex);
        const auto signature = from_hex(signature_hex);
        if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !signature ||
            signature->size() != crypto_sign_BYTES)
            return false;
        const std::string message = canonical(version, url, sha256);
        // libsodium rejects keys and R values off the curve or of small order
        // and non-canonical S, so a malformed signature is simply invalid.
        return crypto_sign_verify_detached(
                   reinterpret_cast<const unsigned char*>(signature->data()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                   reinterpret_cast<const unsigned char*>(key->data())) == 0;
    } catch (...) {
        return false;
    }
}

std::string sign_message(std::string_view private_hex, std::string_view message)
{
    init_sodium();
    const std::string seed = seed_or_throw(private_hex);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    sodium_memzero(sk, sizeof sk);
    return to_hex(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

std::string sign_manifest(std::string_view private_hex, std::string_view version,
                          std::string_view url, std::string_view sha256)
{
    return sign_message(private_hex, canonical(version, url, sha256));
}

std::optional<std::string> public_key_of(std::string_view private_hex)
{
    init_sodium();
    const auto seed = from_hex(private_hex);
    if (!seed || seed->size() != crypto_sign_SEEDBYTES)
        return std::nullopt;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed->data()));
    sodium_memzero(sk, sizeof sk);
    return to_hex(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
}

std::string random_hex(std::size_t bytes)
{
    if (sodium_init() < 0)
        throw std::runtime_error("no cryptographic random source is available");
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return to_hex(raw);
}

std::pair<std::string, std::string> generate_keypair()
{
    if (sodium_init() < 0)
        throw std::runtime_error("no cryptographic random source is available");
    unsigned char seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    std::string seed_hex = to_hex(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
    sodium_memzero(seed, sizeof seed);
    return {seed_hex, *public_key_of(seed_hex)};
}

}  // namespace kvr::updates
