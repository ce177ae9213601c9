#include "base/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kvr::base {
namespace {

namespace fs = std::filesystem;

bool write_through_temp(const fs::path& path, std::string_view bytes, bool to_disk, std::string* reason)
{
    // Written by hand rather than with QSaveFile: its commit() reports
    // success for a file cut short by a full disk.
    const fs::path tmp = path.parent_path() /
                         (path.filename().native() + fs::path(".tmp-" + random_tag()).native());
    auto fail = [&](int err) {
        if (reason)
            *reason = std::strerror(err);
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return false;
    };
#ifdef _WIN32
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(errno ? errno : EIO);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            return fail(errno ? errno : EIO);
    }
#else
    // O_EXCL: a sibling someone else left or planted is never written through.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Not ours: nothing to remove.
        if (reason)
            *reason = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(err);
        }
        done += static_cast<size_t>(n);
    }
    if (to_disk && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0)
        return fail(errno);
#endif
    std::error_code ec;
    if (fs::file_size(tmp, ec) != bytes.size() || ec)
        return fail(ec ? ec.value() : EIO);
    fs::rename(tmp, path, ec);
    if (ec)
        return fail(ec.value());
    return true;
}

bool write_guarded(const fs::path& path, std::string_view bytes, bool to_disk, std::string* reason)
{
    try {
        return write_through_temp(path, bytes, to_disk, reason);
    } catch (const std::exception& e) {
        if (reason)
            *reason = e.what();
        return false;
    }
}

}  // namespace

std::string random_tag()
{
    // One generator per thread, so concurrent callers need no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string out;
    uint64_t v = rng();
    // Uses the low 48 bits, lowest digit first: a value ending in 2f starts the tag with "f2".
    for (int i = 0; i < 12; ++i, v >>= 4)
        out += hex[v & 15];
    return out;
}

bool write_file_atomic(const fs::path& path, std::string_view bytes, std::string* reason)
{
    return write_guarded(path, bytes, true, reason);
}

bool write_scratch_file_atomic(const fs::path& path, std::string_view bytes, std::string* reason)
{
    return write_guarded(path, bytes, false, reason);
}

namespace {

std::optional<std::uintmax_t> size_of(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? std::nullopt : std::optional(size);
}

// Reads `path` whose size, when known, is `size`: the whole file, or its
// first `limit` bytes.
std::optional<std::string> read_sized(const fs::path& path, std::optional<std::uintmax_t> size, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes;
    if (limit == static_cast<std::size_t>(-1)) {
        // One read of the size the file has, then whatever it grew by
        // meanwhile: a character at a time would take longer than the
        // readers' own work on a big photograph.
        if (size) {
            bytes.resize(static_cast<std::size_t>(*size));
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            bytes.resize(static_cast<std::size_t>(in.gcount()));
        }
        if (in)
            bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (size) {
        // Only what the file holds is allocated, however high the limit.
        const std::size_t want = *size < limit ? static_cast<std::size_t>(*size) : limit;
        bytes.resize(want);
        in.read(bytes.data(), static_cast<std::streamsize>(want));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        // No size to go by (a folder or a pipe): a piece at a time, so the
        // limit is never allocated for a few bytes or none.
        constexpr std::size_t piece = std::size_t{1} << 20;
        while (in && bytes.size() < limit) {
            const std::size_t at = bytes.size();
            bytes.resize(at + std::min(piece, limit - at));
            in.read(bytes.data() + at, static_cast<std::streamsize>(bytes.size() - at));
            bytes.resize(at + static_cast<std::size_t>(in.gcount()));
        }
    }
    if (in.bad())
        return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit)
{
    try {
        return read_sized(path, size_of(path), limit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> read_file_bytes_at_most(const std::filesystem::path& path, std::uintmax_t max_bytes)
{
    try {
        // Refused before anything is allocated; the read is capped too.
        const auto size = size_of(path);
        if (size && *size > max_bytes)
            return std::nullopt;
        // One byte past the cap tells a file that grew past it while read.
        const auto limit = static_cast<std::size_t>(std::min<std::uintmax_t>(max_bytes, SIZE_MAX - 1) + 1);
        auto bytes = read_sized(path, size, limit);
        if (!bytes || bytes->size() > max_bytes)
            return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kvr::base
