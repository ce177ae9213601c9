/*
 * Streams a release archive into a newly created file and checks what arrived.
 * ArchiveFile::create() makes the file and keeps its descriptor open; download_update() empties
 * it, lets internal::http_get() fill it through a sink and turns byte counts into percentages;
 * verify_download() tests zip structure and digest through a descriptor. Download and hashing
 * failures are thrown as UpdateError, while verify_download() answers false instead. Writes
 * advance the descriptor's file position, so truncate() also rewinds it; hashing reads at explicit
 * offsets and does not depend on that position.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zip.h>

#include "base/temp_folder.h"
#include "updates/http_get.h"
#include "updates/kvr_signing.h"
#include "updates/updates.h"

namespace fs = std::filesystem;

namespace kvr::updates {

namespace {

// The version goes into a file name; anything but a plain version text
// becomes "update".
std::string file_safe(std::string_view version)
{
    // Other characters are dropped, not replaced: "1.32.0 beta" becomes "1.32.0beta".
    std::string out;
    for (const char c : version)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
            out += c;
    // Slashes are gone by now, so "../x" has become "..x"; its leading dot selects the fallback,
    // as do an empty result and one longer than 40 characters.
    if (out.empty() || out.front() == '.' || out.size() > 40)
        return "update";
    return out;
}

std::string lower_trimmed(std::string_view s)
{
    // Leading spaces are skipped while out is still empty, inner ones stay, and the second loop
    // strips trailing ones: " AB12\n" gives "ab12".
    std::string out;
    for (const char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)) || !out.empty())
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back())))
        out.pop_back();
    return out;
}

}  // namespace

std::shared_ptr<ArchiveFile> ArchiveFile::create(std::string_view version)
{
    std::shared_ptr<ArchiveFile> file(new ArchiveFile);
    file->m_work = kvr::base::make_temp_folder("kvr_update_", updates_dir());
    file->m_path = file->m_work / ("KVR Suite " + file_safe(version) + ".zip");
    // O_EXCL and O_NOFOLLOW make this fail if the name already exists, even as a link. O_RDWR lets
    // one descriptor serve both the download's writes and the later reads for the digest.
    file->m_fd = ::open(file->m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file->m_fd < 0)
        throw UpdateError("The download file " + file->m_path.string() + " could not be created: " +
                          std::strerror(errno));
    return file;
}

ArchiveFile::~ArchiveFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void ArchiveFile::truncate()
{
    // ftruncate does not move the file position; without the seek, a retry would start writing
    // beyond a gap of zero bytes.
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0)
        throw UpdateError(std::string("The download file could not be emptied: ") + std::strerror(errno));
}

std::int64_t ArchiveFile::size() const
{
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 ? st.st_size : -1;
}

void download_update(const std::string& url, ArchiveFile& archive, const ProgressFn& progress,
                     const CancelledFn& cancelled, int timeout_s,
                     std::optional<std::int64_t> expected_size, std::int64_t max_size)
{
    // A download that failed before leaves its part behind; never append to it.
    archive.truncate();
    internal::HttpOptions options;
    options.timeout_s = timeout_s;
    options.max_bytes = max_size;
    options.expected_size = expected_size;
    options.cancelled = cancelled;
    int last = -1;
    options.on_progress = [&](std::int64_t received, std::int64_t total) {
        if (total <= 0 || !progress)
            return;
        // Held at 99 even when 1000 of 1000 bytes are in, because http_get still has its final
        // checks to make; 100 is reported only after they succeed. Comparing with last drops
        // repeats of the same percentage.
        const int percent = static_cast<int>(std::min<std::int64_t>(99, received * 100 / total));
        if (percent != last)
            progress(last = percent);
    };
    const int fd = archive.fd();
    const auto outcome = internal::http_get(
        url,
        [fd](const char* data, std::size_t size, std::string& error) {
            // write may accept fewer bytes than asked, so the rest is offered again until the
            // whole piece is stored.
            while (size > 0) {
                const ssize_t n = ::write(fd, data, size);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    error = std::string("The update could not be saved: ") + std::strerror(errno);
                    return false;
                }
                data += n;
                size -= static_cast<std::size_t>(n);
            }
            return true;
        },
        options);
    // A cancelled transfer also lands here, and is thrown as an UpdateError with the text
    // "cancelled".
    if (!outcome.ok) {
        // The download's own failure is the one to report.
        try {
            archive.truncate();
        } catch (...) {
        }
        throw UpdateError(outcome.error);
    }
    if (progress)
        progress(100);
}

std::string sha256_of(int fd)
{
    // OpenSSL's SHA-256 uses the processor's SHA instructions, several times
    // faster than a portable implementation on a release-sized archive.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw UpdateError("SHA-256 is not available.");
    std::vector<char> block(1048576);
    off_t offset = 0;
    while (true) {
        // pread takes its own offset, so a descriptor left at the end of the file by a download is
        // still hashed from the first byte.
        const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw UpdateError(std::string("The update could not be read: ") + std::strerror(errno));
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_of(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw UpdateError("The file " + path.string() + " could not be opened: " + std::strerror(errno));
    try {
        std::string digest = sha256_of(fd);
        ::close(fd);
        return digest;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

bool verify_download(int fd, std::string_view sha256)
{
    try {
        // The stream gets a duplicate because libzip closes it together with the source; the
        // caller's fd must stay open for the digest below. Until a source exists, each failure
        // path has to close the copy itself.
        const int copy = ::dup(fd);
        if (copy < 0)
            return false;
        FILE* stream = ::fdopen(copy, "rb");
        if (!stream) {
            ::close(copy);
            return false;
        }
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
        if (!source) {
            std::fclose(stream);
            zip_error_fini(&error);
            return false;
        }
        // On success the archive owns the source, and zip_discard releases both; on failure the
        // source still belongs to this function. ZIP_CHECKCONS adds stricter consistency checks to
        // the opening.
        zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
        zip_error_fini(&error);
        if (!zip) {
            zip_source_free(source);
            return false;
        }
        zip_discard(zip);
        // With no digest given, the zip check alone decides the result.
        if (sha256.empty())
            return true;
        return sha256_of(fd) == lower_trimmed(sha256);
    } catch (...) {
        return false;
    }
}

}  // namespace kvr::updates
