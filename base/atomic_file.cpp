#include "base/atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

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
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string out;
    uint64_t v = rng();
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

std::optional<std::string> read_file_bytes(const std::filesystem::path& path)
{
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad())
            return std::nullopt;
        return ss.str();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kvr::base
