#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::base {

// Writes `bytes` to `path` through a temporary sibling that is flushed to
// disk and renamed over `path`, so a reader sees the old file or the new
// one, never half of one. The folder must exist. On failure returns false
// with the operating system's reason in `reason` when asked; `path` is then
// as it was and the temporary sibling is gone. Any thread may call; never
// throws.
[[nodiscard]] bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                     std::string* reason = nullptr);

// As write_file_atomic, for a file the program makes again whenever it is
// missing (a private cache): renamed into place the same way, so a reader
// still never sees half of it, but not flushed to disk first, which would
// make the writer wait on the disk for a file that need not outlive a power
// cut.
[[nodiscard]] bool write_scratch_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             std::string* reason = nullptr);

// The whole content of a file, or its first `limit` bytes; nothing when it
// cannot be opened or read. Only what the file holds is allocated, however
// high the limit. Any thread may call; never throws.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path,
                                           std::size_t limit = static_cast<std::size_t>(-1));

// The whole file when it holds at most `max_bytes`; nothing when it is
// larger (judged by its size before anything is read, and by what was read
// for a file that grows meanwhile) or cannot be read. Never throws.
std::optional<std::string> read_file_bytes_at_most(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Twelve random hexadecimal digits, to name a temporary sibling that no
// other writer picks at the same time. Any thread may call.
std::string random_tag();

}  // namespace kvr::base
