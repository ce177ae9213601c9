#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include "base/temp_folder.h"
#include "updates/helper_script.h"
#include "updates/kvr_signing.h"
#include "updates/updates.h"

namespace fs = std::filesystem;

namespace kvr::updates {

namespace {

// Holds the random token of one prepared update. It is written into the staged folder and also
// handed to the helper script's values, so both sides carry the same text.
constexpr const char* TOKEN_FILE = ".kvr_update_token";
// Files of the release as installed, one relative path a line: what is not
// listed is the user's and is carried into the next release.
constexpr const char* RELEASE_LIST = ".kvr_release_files";
// "<sha256>  <path>" of every template as shipped, to tell the user's
// edits from untouched copies.
constexpr const char* SHIPPED_TEMPLATES = ".kvr_shipped_templates";

std::string errno_text() { return std::strerror(errno); }

// Refuses entry names that could land outside the unpack folder or mean
// something else on another system.
std::optional<std::string> bad_name(const std::string& name)
{
    // Tested first because front() and back() below need at least one character. An entry whose
    // name libzip can't return also arrives here as an empty string.
    if (name.empty())
        return "an empty name";
    if (name.front() == '/')
        return "an absolute path";
    if (name.find('\\') != std::string::npos)
        return "a backslash separator";
    // Folder entries end in a slash, so one is dropped before splitting: "a/b/" is checked as "a"
    // and "b".
    std::string body = name;
    if (body.back() == '/')
        body.pop_back();
    size_t start = 0;
    bool first = true;
    // The bound is <= so that an empty last piece is seen too: "a//" is cut to "a/", start becomes
    // 2, equal to the size, and the empty piece is refused.
    while (start <= body.size()) {
        const size_t slash = body.find('/', start);
        const std::string piece = body.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." )
            return "an empty or \".\" name";
        if (piece == "..")
            return "a \"..\" step";
        // Checked on the leading piece alone, where a drive letter has its meaning: "C:/x" is
        // refused, "x/C:" passes.
        if (first && piece.size() >= 2 && piece[1] == ':')
            return "a drive letter";
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and names
        // in UTF-8 would be refused as control characters.
        for (const char c : piece)
            if (static_cast<unsigned char>(c) < 0x20)
                return "a control character";
        first = false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return std::nullopt;
}

// Discarding closes the archive without writing anything back, which suits one opened read-only.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Opens the archive through the descriptor the caller already holds, not through its path, so the
// file read is the one that was verified. Ownership moves stepwise: descriptor to stream, stream
// to source, source to archive, and each failure branch releases what the last successful step
// produced.
std::unique_ptr<zip_t, ZipCloser> open_zip(int fd)
{
    // libzip closes the stream it is given, and the caller's descriptor must outlive that, so the
    // stream gets a duplicate.
    const int copy = ::dup(fd);
    if (copy < 0)
        throw UpdateError("The update could not be read: " + errno_text());
    FILE* stream = ::fdopen(copy, "rb");
    if (!stream) {
        ::close(copy);
        throw UpdateError("The update could not be read: " + errno_text());
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    if (!source) {
        std::fclose(stream);
        zip_error_fini(&error);
        throw UpdateError("The update could not be read.");
    }
    // On success the archive owns the source and frees it with itself; on failure the source is
    // still ours to free.
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!zip) {
        zip_source_free(source);
        throw UpdateError("The downloaded update failed its integrity check. Please try again.");
    }
    return std::unique_ptr<zip_t, ZipCloser>(zip);
}

// Creates each level of relative below root in turn, accepting folders that exist already, since
// many entries share them. Expects a name that bad_name let through.
void make_dirs(const fs::path& root, const std::string& relative)
{
    fs::path at = root;
    for (const auto& piece : fs::path(relative)) {
        at /= piece;
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            throw UpdateError("The folder " + at.string() + " could not be created: " + errno_text());
        // EEXIST is also reported for a file or a link of that name. lstat doesn't follow links,
        // so a link to a folder is refused as well and nothing is unpacked through it.
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw UpdateError("The update archive uses " + relative + " both as a file and as a folder. Not installed.");
    }
}

// Unpacks every entry of the archive under dest; returns the files'
// relative paths.
std::vector<std::string> unpack(int fd, const fs::path& dest, std::int64_t max_unpacked)
{
    // A throw below leaves a partly filled dest behind; _prepare_swap removes the whole folder.
    auto zip = open_zip(fd);
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || count > 200000)
        throw UpdateError("The update archive holds too many entries. Not installed.");
    std::vector<std::string> files;
    std::int64_t total = 0;
    std::vector<char> buffer(262144);
    for (zip_int64_t i = 0; i < count; ++i) {
        // The raw bytes of the name are taken, without conversion, so the name checked is exactly
        // the name used for the path.
        const char* raw = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        const std::string name = raw ? raw : "";
        if (const auto why = bad_name(name))
            throw UpdateError("The update archive holds an entry with " + *why + " (\"" + name +
                              "\"). Not installed.");
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
        mode_t mode = 0;
        // Unix archives keep st_mode in the upper 16 bits: 0100755 there means a regular file with
        // mode 0755. Type 0 is accepted for archives that store permissions alone. Entries from
        // other systems keep mode 0.
        if (opsys == ZIP_OPSYS_UNIX) {
            mode = static_cast<mode_t>(attributes >> 16);
            const mode_t type = mode & S_IFMT;
            if (type != 0 && type != S_IFREG && type != S_IFDIR)
                throw UpdateError("The update archive holds a link or device entry (\"" + name +
                                  "\"). Not installed.");
        }
        // Folder entries are made and not added to the returned list, so the release records name
        // files alone.
        if (name.back() == '/') {
            make_dirs(dest, name.substr(0, name.size() - 1));
            continue;
        }
        // An archive need not list a folder before the files in it, so the parents are made here
        // as well.
        const auto slash = name.find_last_of('/');
        if (slash != std::string::npos)
            make_dirs(dest, name.substr(0, slash));
        const fs::path target = dest / name;
        // Just the execute bit survives from the archive: 0700 becomes 0755 and 0600 becomes 0644,
        // so setuid or world-writable modes are never taken over.
        const mode_t file_mode = (mode & 0111) ? 0755 : 0644;
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and
        // a link at the target is not followed.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
        if (out < 0)
            throw UpdateError("The update archive entry \"" + name + "\" could not be unpacked (" +
                              errno_text() + "). Not installed.");
        zip_file_t* entry = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0);
        if (!entry) {
            ::close(out);
            throw UpdateError("The update archive entry \"" + name + "\" could not be read. Not installed.");
        }
        bool ok = true;
        std::string failure;
        while (true) {
            // A negative count covers read and decompression errors as well as a checksum
            // mismatch, which libzip reports once the entry's end is reached.
            const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
            if (n < 0) {
                ok = false;
                failure = "The update archive entry \"" + name + "\" is damaged. Not installed.";
                break;
            }
            if (n == 0)
                break;
            // Counted as written, not as the archive declares: a zip bomb
            // may lie about its sizes.
            total += n;
            if (total > max_unpacked) {
                ok = false;
                failure = "The update unpacks to more than " + std::to_string(max_unpacked >> 20) +
                          " MiB, far more than a release. Not installed.";
                break;
            }
            // A short write counts as a failure too, so no truncated file is staged.
            if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) {
                ok = false;
                failure = "The update could not be unpacked: " + errno_text();
                break;
            }
        }
        // The loop only notes its failure, so that the entry and the descriptor are closed before
        // the throw.
        zip_fclose(entry);
        ::close(out);
        if (!ok)
            throw UpdateError(failure);
        files.push_back(name);
    }
    return files;
}

// "new" itself, or its only entry when that is a folder and nothing else
// sits at the top.
fs::path choose_staged(const fs::path& unpack)
{
    std::vector<fs::directory_entry> top;
    for (const auto& e : fs::directory_iterator(unpack))
        top.push_back(e);
    // An archive holding just "KVR/app" and "KVR/data" yields "new/KVR"; with a "readme" beside
    // "KVR" it yields "new". is_directory() follows links, hence the separate test for one.
    if (top.size() == 1 && top.front().is_directory() && !top.front().is_symlink())
        return top.front().path();
    return unpack;
}

// A missing file gives an empty set. For an installation without a release list, carry_user_files
// then keeps every file the new release doesn't have itself.
std::set<std::string> read_lines(const fs::path& path)
{
    std::set<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.insert(line);
    return lines;
}

// Maps each template's path inside the templates folder to its shipped digest. The digest fills
// columns 0 to 63, two spaces follow and the path starts at 66; other lines are skipped. A missing
// file gives an empty map, so all templates count as the user's.
std::map<std::string, std::string> read_shipped(const fs::path& path)
{
    std::map<std::string, std::string> shipped;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 66 && line.compare(64, 2, "  ") == 0)
            shipped[line.substr(66)] = line.substr(0, 64);
    return shipped;
}

// Replaces whatever file is at the target, creating parent folders as needed.
void copy_keeping_times(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    if (fs::is_symlink(fs::symlink_status(from))) {
        // Links are copied as links, and copy_symlink fails on an existing target, so that goes
        // first. remove() accepts a missing one.
        fs::remove(to);
        fs::copy_symlink(from, to);
        return;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
}

// The slash in the prefix keeps out the folder itself and neighbours whose names merely begin
// alike.
bool is_under_templates(const std::string& relative)
{
    const std::string prefix = std::string(USER_TEMPLATES_DIR) + "/";
    return relative.compare(0, prefix.size(), prefix) == 0;
}

// Carries into the staged release what belongs to the user: files in the
// installation that neither the old nor the new release ships, and every
// template the user changed or added. A template still as shipped gives way
// to the new release's copy.
void carry_user_files(const fs::path& install, const fs::path& staged, const std::string& exe)
{
    const auto old_release = read_lines(install / RELEASE_LIST);
    const auto shipped = read_shipped(install / SHIPPED_TEMPLATES);
    // The updater's own files describe the old release or a past run, so they are not carried;
    // _prepare_swap writes the token and both records anew.
    static const std::set<std::string> ours{"update_failed.txt", "update.log", ".kvr_write_test",
                                            TOKEN_FILE, RELEASE_LIST, SHIPPED_TEMPLATES};
    for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path from = it->path();
        const std::string relative = fs::relative(from, install).generic_string();
        if (ours.count(relative))
            continue;
        // The status of the entry itself, not of its target: a link to a folder is thus copied as
        // a link below, and the iterator doesn't descend into it by default.
        const fs::file_status status = it->symlink_status();
        // Folders are recreated even when empty. Whatever the new release has at that path stays.
        if (fs::is_directory(status)) {
            if (!fs::exists(fs::symlink_status(staged / relative)))
                fs::create_directories(staged / relative);
            continue;
        }
        try {
            if (is_under_templates(relative)) {
                const std::string inner = relative.substr(std::string(USER_TEMPLATES_DIR).size() + 1);
                // Here the user wins over the release: an edited template overwrites the new copy,
                // and one without a record counts as added. For all other files the release wins,
                // as the test further down skips paths already staged.
                const auto record = shipped.find(inner);
                if (record != shipped.end() && fs::is_regular_file(status) &&
                    sha256_of(from) == record->second)
                    continue;
                copy_keeping_times(from, staged / relative);
                continue;
            }
            // The program itself is never the user's: an archive without it
            // must fail the helper's check, not inherit the old one.
            if (relative == exe || fs::exists(fs::symlink_status(staged / relative)) ||
                old_release.count(relative))
                continue;
            copy_keeping_times(from, staged / relative);
        } catch (const std::exception& e) {
            throw UpdateError("Your file " + from.string() +
                              " could not be carried into the update (" + e.what() +
                              "). Nothing was changed.");
        }
    }
}

// Returns only once the text is flushed to disk. The mode applies just when the file is created;
// an existing file is emptied and keeps its own.
void write_text(const fs::path& path, const std::string& text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw UpdateError("The file " + path.string() + " could not be written: " + errno_text());
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        throw UpdateError("The file " + path.string() + " could not be written: " + errno_text());
}

// The finished text of the two record files, in the formats read_lines and read_shipped parse.
struct ReleaseRecords {
    std::string files;
    std::string templates;
};

// What this release installs, for the update after it; taken from the
// archive alone, before anything of the user's joins the staged folder.
ReleaseRecords release_records(const fs::path& staged, const fs::path& unpack,
                               const std::vector<std::string>& unpacked)
{
    ReleaseRecords records;
    for (const std::string& name : unpacked) {
        const fs::path file = unpack / name;
        // Paths are recorded as they will be once installed: with "new/KVR" staged, the entry
        // "KVR/app" becomes "app".
        const std::string relative = fs::relative(file, staged).generic_string();
        if (relative.compare(0, 2, "..") == 0)
            continue;
        // The digest has to be taken now, since carry_user_files may replace this template with
        // the user's edited copy.
        if (is_under_templates(relative))
            records.templates += sha256_of(file) + "  " +
                                 relative.substr(std::string(USER_TEMPLATES_DIR).size() + 1) + "\n";
        else
            records.files += relative + "\n";
    }
    return records;
}

// Beside the installation, on its file system, so that the swap is one
// rename; hidden, and named after the installation it belongs to.
fs::path make_sibling_dir(const fs::path& install, const char* what)
{
    return kvr::base::make_temp_folder("." + install.filename().string() + ".kvr-" + what + "-",
                                       install.parent_path());
}

}  // namespace

PreparedSwap _prepare_swap(const ArchiveFile& archive, const fs::path& install_in, const std::string& exe,
                           std::string_view sha256, const SwapOptions& options)
{
    PreparedSwap result;
    // verify_download accepts an empty checksum as nothing to compare, so a blank one has to be
    // refused before it.
    if (sha256.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        result.message = "This update has no checksum, so it can't be verified. Not installed.";
        return result;
    }
    if (!verify_download(archive.fd(), sha256)) {
        result.message = "The downloaded update failed its integrity check. Please try again.";
        return result;
    }
    // Declared outside the try so that the handler can delete it; it stays empty until the folder
    // exists.
    fs::path unpack_dir;
    try {
        // Links are resolved first, so that the sibling folder is made beside the real
        // installation and not beside a link to it.
        const fs::path install = fs::canonical(install_in);
        if (exe.empty() || exe.find('/') != std::string::npos || install.string().find('\n') != std::string::npos)
            throw UpdateError("This installation's path can't be updated automatically.");
        // Checked before anything is created, since the swap can't be done without the tool.
        const fs::path swap_tool = install / SWAP_TOOL;
        if (::access(swap_tool.c_str(), X_OK) != 0)
            throw UpdateError(std::string("This installation lacks ") + SWAP_TOOL +
                              ", so it can't update itself. Please reinstall KVR Suite.");

        unpack_dir = make_sibling_dir(install, "new");
        const auto unpacked = unpack(archive.fd(), unpack_dir, options.max_unpacked);
        const fs::path staged = choose_staged(unpack_dir);
        // Must come before carry_user_files, or the user's files would be recorded as shipped and
        // dropped by the next update.
        const ReleaseRecords records = release_records(staged, unpack_dir, unpacked);
        carry_user_files(install, staged, exe);
        // Archives made on Windows carry no modes; the program must run.
        if (fs::is_regular_file(staged / exe))
            fs::permissions(staged / exe, fs::perms(0755), fs::perm_options::replace);
        const std::string token = random_hex(16);
        write_text(staged / RELEASE_LIST, records.files, 0644);
        write_text(staged / SHIPPED_TEMPLATES, records.templates, 0644);
        write_text(staged / TOKEN_FILE, token, 0644);
        // mkdtemp's 0700 would otherwise become the installed folder's mode. The mask drops the
        // file type: 040755 gives 0755. This follows the writes above, which a mode without owner
        // write permission could block.
        struct stat st {};
        if (::stat(install.c_str(), &st) == 0)
            ::chmod(staged.c_str(), st.st_mode & 07777);

        // The helper gets its own copy of the tool in the work folder, whose path stays valid
        // while the installation's folder is exchanged.
        const fs::path work = archive.work_dir();
        const fs::path private_tool = work / SWAP_TOOL;
        fs::copy_file(swap_tool, private_tool, fs::copy_options::overwrite_existing);
        fs::permissions(private_tool, fs::perms(0700), fs::perm_options::replace);

        internal::HelperValues values;
        values.exe = exe;
        values.install = install;
        values.staged = staged;
        values.unpack = unpack_dir;
        values.archive = archive.path();
        values.log = work / "update.log";
        values.flag = flag_path(install);
        values.ok_mark = ok_mark_path(install);
        values.swap_tool = private_tool;
        values.work = work;
        values.script = work / "apply_update.sh";
        values.token = token;
        values.confirm_seconds = options.confirm_seconds;
        // Written last, so a script exists only for a completely staged release, and ok is set
        // only after it.
        write_text(values.script, internal::helper_script(values), 0700);
        result.ok = true;
        result.message = "ready";
        result.script = values.script;
    } catch (const std::exception& e) {
        // The error_code form keeps a failed clean-up from throwing out of the handler and hiding
        // the first error.
        std::error_code ec;
        if (!unpack_dir.empty())
            fs::remove_all(unpack_dir, ec);
        result.message = e.what();
    }
    return result;
}

// Runs the cheap checks first, then staging, the flag and the helper. Each refusal comes back as
// false with its message.
std::pair<bool, std::string> apply_update(const ArchiveFile& archive, std::string_view sha256)
{
    try {
        if (!can_self_update())
            return {false, "In-app update only works in the installed app."};
        // The parent needs to be writable too: the staged folder is created there, and the
        // exchange changes its entries.
        const fs::path install = install_dir();
        if (!dir_is_writable(install) || !dir_is_writable(install.parent_path()))
            return {false, "This copy is in a read-only location (e.g. /opt or /usr). Move KVR Suite to a "
                           "normal folder, or reinstall, to enable one-click updates."};
        const PreparedSwap prepared = _prepare_swap(archive, install, exe_name(), sha256);
        if (!prepared.ok)
            return {false, prepared.message};
        // Set before the helper runs, so that no start slips in between this
        // process ending and the helper taking over.
        write_text(flag_path(install), "updating\n0\n" + prepared.script.string() + "\n", 0600);
        // Without a helper nobody would clear the flag, and the installation would look as if it
        // were being updated until the flag aged out.
        if (!start_helper(prepared.script, static_cast<long>(::getpid()))) {
            ::unlink(flag_path(install).c_str());
            return {false, "The update helper could not be started. Nothing was changed."};
        }
        return {true, "restarting"};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

}  // namespace kvr::updates
