/*
 * Fetches the release manifest, decides whether it offers something newer than the running
 * version, and keeps a record of the highest version whose signature verified. The manifest passes
 * through a fixed sequence: size-limited download, JSON parsing, comparison with the record,
 * comparison with the running version, signature check, update of the record. An early exit at any
 * step leaves the offer unset, and the reason, if there is one, goes into the result's error text.
 * The record is a one-line file in the updater's folder that outlives the process.
 */
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "updates/channel.h"
#include "updates/http_get.h"
#include "updates/kvr_signing.h"
#include "updates/updates.h"

namespace kvr::updates {

namespace {

std::string trimmed(std::string_view s)
{
    // The cast matters because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return std::string(s);
}

// A missing key and a value of another type both give nullopt, so a manifest with a number as its
// version raises no type error.
std::optional<std::string> text_of(const nlohmann::json& manifest, const char* key)
{
    const auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::filesystem::path highest_file() { return updates_dir() / "highest_verified"; }

// Only ever raises the record: an equal or older version leaves the file alone. Throws when the
// updater's folder is unavailable, which the caller swallows.
void remember_verified(const std::string& version)
{
    const std::string known = highest_verified_version();
    if (!known.empty() && compare_versions(version, known) <= 0)
        return;
    const auto target = highest_file();
    // The temporary file sits in the same folder so that the rename replaces the record in one
    // step.
    const auto temp = target.string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string line = version + "\n";
    // A short write counts as failure, and the data is flushed before the rename, so a truncated
    // line does not replace a good record.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (written)
        std::filesystem::rename(temp, target);
    else
        ::unlink(temp.c_str());
}

}  // namespace

std::vector<long long> _parse(std::string_view version)
{
    std::vector<long long> pieces;
    size_t start = 0;
    while (true) {
        const size_t dot = version.find('.', start);
        const std::string piece = trimmed(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        long long value = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The whole piece must be a number: "0-beta" stops at the dash and "99999999999999999999"
        // overflows, so both become 0. An empty text yields the single piece 0.
        if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty())
            value = 0;
        pieces.push_back(value);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return pieces;
}

// Pieces compare as numbers from the left, so 1.10 is newer than 1.9; 2.0 is newer than 2 because
// it has more pieces.
int compare_versions(std::string_view a, std::string_view b)
{
    const auto pa = _parse(a), pb = _parse(b);
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i)
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
    if (pa.size() == pb.size())
        return 0;
    return pa.size() < pb.size() ? -1 : 1;
}

bool is_configured() { return !channel().url.empty(); }

std::string highest_verified_version()
{
    try {
        std::ifstream in(highest_file());
        std::string line;
        std::getline(in, line);
        return trimmed(line);
    } catch (const UpdateError&) {
        // Without a data folder nothing was ever verified here.
        return {};
    }
}

CheckResult check_for_updates(int timeout_s)
{
    CheckResult result;
    result.configured = is_configured();
    if (!result.configured)
        return result;
    try {
        std::string body;
        internal::HttpOptions options;
        options.timeout_s = timeout_s;
        options.max_bytes = MANIFEST_MAX_BYTES;
        const auto got = internal::http_get(
            channel().url,
            [&body](const char* data, std::size_t size, std::string&) {
                body.append(data, size);
                return true;
            },
            options);
        if (!got.ok) {
            result.error = got.error;
            return result;
        }
        const auto manifest = base::parse_json_or_discarded<nlohmann::json>(body);
        if (manifest.is_discarded() || !manifest.is_object()) {
            result.error = "The update information from the server is not readable (not a JSON object).";
            return result;
        }
        // Always set from here on, if only to an empty text, which makes the dereference below
        // valid.
        result.latest = trimmed(text_of(manifest, "version").value_or(""));
        result.url = text_of(manifest, "url");
        result.notes = text_of(manifest, "notes").value_or("");
        result.sha256 = text_of(manifest, "sha256");
        result.signature = text_of(manifest, "signature");
        if (const auto it = manifest.find("size"); it != manifest.end() && it->is_number_integer() &&
                                                   it->get<std::int64_t>() > 0)
            result.size = it->get<std::int64_t>();

        const std::string& latest = *result.latest;
        // A server that goes back to an older manifest than one already
        // verified here is either stale or replaying an old release to keep
        // this computer from a fix.
        const std::string highest = highest_verified_version();
        // An equal version passes, so a verified release that was not installed yet is offered
        // again. An empty version is excluded because it would compare as 0.
        if (!latest.empty() && !highest.empty() && compare_versions(latest, highest) < 0) {
            result.error = "The update server lists version " + latest +
                           ", older than version " + highest +
                           " it listed before, so nothing was offered. (Ignoring for safety.)";
            return result;
        }
        const bool newer = !latest.empty() && compare_versions(latest, VERSION) > 0;
        if (newer) {
            const std::string& key = channel().public_key;
            if (key.empty()) {
                result.error = NO_PUBLIC_KEY;
                return result;
            }
            // The order of the tests guards the dereferences of the optional fields. A missing
            // address is verified as an empty text.
            const bool valid = result.signature && !result.signature->empty() && result.sha256 &&
                               !result.sha256->empty() &&
                               verify_manifest(key, *result.signature, latest,
                                               result.url.value_or(""), *result.sha256);
            if (!valid) {
                result.error = SIGNATURE_REFUSED;
                return result;
            }
            try {
                // Runs only after the signature verified, so an unsigned manifest cannot raise the
                // record and block later releases.
                remember_verified(latest);
            } catch (...) {
                // Not remembering only weakens the replay check; the offer
                // itself is sound.
            }
        }
        result.available = newer;
    } catch (const std::exception& e) {
        result.available = false;
        result.error = e.what();
    } catch (...) {
        result.available = false;
        result.error = "unknown error";
    }
    return result;
}

}  // namespace kvr::updates
