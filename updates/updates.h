#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/version.h"

// The self-updater: the signed manifest check, the download, staging beside
// the installation and the hand-over to the helper script that swaps the
// release in and rolls it back when it does not start.
namespace kvr::updates {

// A failure of the download or the installation, with a message for the
// user.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Larger manifests are refused unread.
inline constexpr std::int64_t MANIFEST_MAX_BYTES = 64 * 1024;
// No release archive is larger than this.
inline constexpr std::int64_t ARCHIVE_MAX_BYTES = std::int64_t(1) << 30;
// Nor does one unpack to more than this.
inline constexpr std::int64_t UNPACKED_MAX_BYTES = std::int64_t(4) << 30;
// A flag older than this was left by a helper that died.
inline constexpr int UPDATE_FLAG_MAX_AGE = 600;
// The user's editable templates inside the installation.
inline constexpr const char* USER_TEMPLATES_DIR = "Templates - Edit These";
// The program that swaps two folders atomically, shipped beside the
// application.
inline constexpr const char* SWAP_TOOL = "kvr-update-swap";

// ---------------------------------------------------------------- versions

// The integer pieces of a dotted version; a piece that is not an integer
// counts as 0 ("2.0-beta" reads as 2.0).
std::vector<long long> _parse(std::string_view version);
// Negative, zero or positive as a is older than, equal to or newer than b;
// of two versions where one is a prefix of the other the shorter is older.
int compare_versions(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- check

struct CheckResult {
    bool configured = false;
    bool available = false;
    std::optional<std::string> latest;
    std::string current = VERSION;
    std::optional<std::string> url;
    std::string notes;
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
    // The archive's size in bytes when the manifest gives one ("size"); not
    // covered by the signature, only used to stop a download early.
    std::optional<std::int64_t> size;
    std::optional<std::string> error;
};

inline constexpr const char* SIGNATURE_REFUSED =
    "An update is listed but its signature could not be verified, so it was not offered. "
    "(Ignoring for safety.)";
inline constexpr const char* NO_PUBLIC_KEY =
    "An update is listed but this build has no key to verify it with, so it was not offered. "
    "(Ignoring for safety.)";

// True when the channel has a manifest address.
bool is_configured();
// Fetches and checks the manifest. Blocks on the network for at most about
// timeout_s seconds without data; call it off the GUI thread (any thread
// may). Never throws: every problem ends in `error`. A newer release is
// offered only with a valid signature by the built-in key, and never when it
// is older than a release already verified on this computer.
CheckResult check_for_updates(int timeout_s = 8);

// The highest version whose manifest ever verified here (empty when none).
std::string highest_verified_version();

// ---------------------------------------------------------------- folders

// The per-user folder for the updater's own files (flag, work folders),
// created private (0700) when missing. Throws UpdateError when it cannot
// be created or is not a private folder of this user.
std::filesystem::path updates_dir();

// The folder of the running executable and its file name.
std::filesystem::path install_dir();
std::string exe_name();
// False for a program run from its build tree.
bool can_self_update();
// True when a probe file ".kvr_write_test" holding "ok" can be created in
// the folder and deleted again.
bool dir_is_writable(const std::filesystem::path& path);

// "kvr_update_<12 hex of the SHA-256 of the folder's absolute path>.flag" in
// updates_dir(); the mark the relaunched version writes is beside it with
// ".ok" instead of ".flag".
std::filesystem::path flag_path(const std::filesystem::path& install = install_dir());
std::filesystem::path ok_mark_path(const std::filesystem::path& install = install_dir());
// True while a fresh flag exists for the installation (never for a run from
// the build tree); a flag older than max_age seconds is removed.
bool update_in_progress(int max_age = UPDATE_FLAG_MAX_AGE,
                        const std::filesystem::path& install = install_dir());

// ---------------------------------------------------------------- download

// The download's file: "KVR Suite <version>.zip" in a new private work
// folder of updates_dir(), held open from creation to installation so that
// the bytes checked are the bytes unpacked.
class ArchiveFile {
public:
    // Throws kvr::UserError when the work folder cannot be made, UpdateError
    // when the file cannot.
    static std::shared_ptr<ArchiveFile> create(std::string_view version);
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    int fd() const { return m_fd; }
    const std::filesystem::path& path() const { return m_path; }
    const std::filesystem::path& work_dir() const { return m_work; }
    // Empties the file, so a retried download starts from nothing.
    void truncate();
    std::int64_t size() const;

private:
    ArchiveFile() = default;
    int m_fd = -1;
    std::filesystem::path m_path;
    std::filesystem::path m_work;
};

using ProgressFn = std::function<void(int percent)>;
using CancelledFn = std::function<bool()>;

// Downloads url into the (emptied) archive. progress gets 0 to 100 (99 at
// most before the end; nothing until the end without a Content-Length);
// cancelled is polled and stops the download with the message "cancelled".
// Stops at max_size bytes, and at the first byte past expected_size when the
// manifest gave one. A transfer with no data for timeout_s seconds fails
// with its own message, never "cancelled". Throws UpdateError; the file is
// then emptied. Blocks; any thread but the GUI's.
void download_update(const std::string& url, ArchiveFile& archive, const ProgressFn& progress,
                     const CancelledFn& cancelled, int timeout_s = 30,
                     std::optional<std::int64_t> expected_size = std::nullopt,
                     std::int64_t max_size = ARCHIVE_MAX_BYTES);

// SHA-256 of the whole file as lower-case hexadecimal, read in 1 MiB blocks
// from the start; throws UpdateError when it cannot be read.
std::string sha256_of(int fd);
std::string sha256_of(const std::filesystem::path& path);
// True when the file is a zip archive and, when sha256 is not empty, its
// digest equals sha256 trimmed, in either letter case. Never throws.
bool verify_download(int fd, std::string_view sha256);

// ---------------------------------------------------------------- install

struct SwapOptions {
    // How long the helper waits for the new version's "ok" mark.
    int confirm_seconds = 90;
    std::int64_t max_unpacked = UNPACKED_MAX_BYTES;
};

struct PreparedSwap {
    bool ok = false;
    std::string message;
    std::filesystem::path script;
};

// Checks the archive, unpacks it into a private folder beside the
// installation, carries the user's files and edited templates over and
// writes the helper script into the archive's work folder. Changes nothing
// in the installation and starts nothing. Never throws.
PreparedSwap _prepare_swap(const ArchiveFile& archive, const std::filesystem::path& install,
                           const std::string& exe, std::string_view sha256,
                           const SwapOptions& options = {});

// Prepares the swap for this installation and starts the helper, detached,
// waiting for this process to exit. On success ("restarting") the caller
// must quit at once. Never throws.
std::pair<bool, std::string> apply_update(const ArchiveFile& archive, std::string_view sha256);

// Starts a helper script detached from this process (own session, no
// inherited descriptors), passing app_pid for it to wait on (0: none).
// Returns false when it could not be started.
bool start_helper(const std::filesystem::path& script, long app_pid);

// ---------------------------------------------------------------- start-up

enum class GuardAction {
    Start,  // no update is running over this installation
    Exit,   // an update is being installed: tell the user and end
};
// The start-up guard's decision; also restarts the helper of an update whose
// helper died, so that the swap is finished or reverted. Never throws: any
// failure lets the application start.
GuardAction update_guard(const std::filesystem::path& install = install_dir());
// Called once the application is up: when the update helper started this
// process, writes the "ok" mark that keeps the new version installed.
void confirm_started(const std::filesystem::path& install = install_dir());

}  // namespace kvr::updates
