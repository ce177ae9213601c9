/*
 * Guards the writing of a report in three separate pieces that share no state. check_report_output
 * gathers the files a build reads and refuses an output path that is one of them, before anything
 * is written. ReportLock then keeps a second build away from the same draft for as long as the
 * object lives. StagedCopy writes and flushes a full copy under a temporary name, and place_as
 * renames it over the target, so other programs see either the old file or the complete new one.
 */
#include "report/report_output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/text.h"
#include "report/report_build.h"

namespace kvr::report {

namespace fs = std::filesystem;

namespace {

// Both numbers are needed: an inode number is unique only within its own device.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

// The file a path names, links followed; nothing when it does not exist.
std::optional<FileId> file_id(const fs::path& p)
{
    struct stat st {};
    if (p.empty() || ::stat(p.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The id is taken when the list is built and is empty for a file that does not exist; such an
// entry can still match by name.
struct Input {
    std::string what;  // "the workbook", "the photograph", ...
    fs::path path;
    std::optional<FileId> id;
};

// A path the build is about to write: it may be absent or a plain file
// (possibly reached through a link), nothing else.
void require_plain_file(const fs::path& p, const std::string& role, const std::string& again)
{
    // stat follows links, so a link to a folder is refused as a folder, while a link to a missing
    // file passes as absent.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        throw BadOutputPath("The " + role + " " + p.string() + " is a folder, not a file.\nChoose a file name, "
                            "such as " + (p / "Report.pdf").string() + ", then " + again + ".");
    if (!S_ISREG(st.st_mode))
        throw BadOutputPath("The " + role + " " + p.string() + " is not a plain file.\nChoose another name "
                            "for the report, then " + again + ".");
}

void require_not_input(const fs::path& p, const std::string& role, const std::vector<Input>& inputs,
                       const std::string& again)
{
    const auto id = file_id(p);
    // Made absolute and normalised by text alone, so it also works for a file that does not exist
    // yet: with /w as current folder, "a/../Report.pdf" becomes /w/Report.pdf.
    const fs::path abs = fs::absolute(p).lexically_normal();
    for (const auto& in : inputs) {
        // The ids catch a hard or symbolic link under another name; the names catch a clash when
        // either file is still absent and has no id.
        const bool same = (id && in.id && *id == *in.id) || abs == fs::absolute(in.path).lexically_normal();
        if (same)
            throw BadOutputPath("The " + role + " " + p.string() + " is " + in.what + " " + in.path.string() +
                                ": writing it would destroy that file.\nChoose another name for the report, "
                                "then " + again + ".");
    }
}

}  // namespace

// Copies the text at once, since strerror may reuse its buffer on a later call.
std::string reason_text(int err) { return std::strerror(err); }

bool destination_held(int err)
{
    // EISDIR, ENOTEMPTY and EEXIST cover a folder standing at the target's name. Other values give
    // false, such as ENOSPC, EIO or the 0 that place_as returns on success.
    return err == EBUSY || err == ETXTBSY || err == EACCES || err == EPERM || err == EISDIR || err == ENOTEMPTY ||
           err == EEXIST;
}

void check_report_output(const fs::path& out_pdf, const fs::path& excel, const PhotoSource* photos,
                         const TemplateFiles& templates)
{
    // Without a workbook and photographs this is the finalise stage; it changes the wording and
    // skips the input check on the draft.
    const bool finalise = excel.empty() && !photos;
    const std::string again = finalise ? "finalise again" : "build again";
    // Report.PDF passes because case is folded. A file named just ".pdf" is refused, as a name
    // whose only dot comes first has an empty extension.
    if (out_pdf.empty() || base::lower_ascii(out_pdf.extension().string()) != ".pdf" ||
        out_pdf.filename() == out_pdf.extension())
        throw BadOutputPath("The report must be saved as a PDF file whose name ends in \".pdf\"; \"" +
                            out_pdf.string() + "\" is not one.\nChoose a name such as Report.pdf, then " + again +
                            ".");
    const fs::path draft = review_docx_for(out_pdf);
    require_plain_file(out_pdf, "report", again);
    require_plain_file(draft, "draft report", again);

    std::vector<Input> inputs;
    auto add = [&](const std::string& what, const fs::path& p) {
        // An empty path means that input is not used, as with the workbook when finalising.
        if (!p.empty())
            inputs.push_back({what, p, file_id(p)});
    };
    add("the workbook", excel);
    if (photos) {
        for (const auto& p : list_photos(*photos))
            add("the photograph", p);
        // Photographs left out of the report are still the user's files, so they are protected
        // too.
        for (const auto& [p, why] : left_out_photos(*photos))
            add("the photograph", p);
    }
    for (const auto* t : {&templates.combined, &templates.front, &templates.page1, &templates.back,
                          &templates.skel_front, &templates.skel_page1, &templates.skel_back})
        add("the report template", *t);

    // The draft is written by the draft stage only; the PDF must not be
    // the draft itself (a link between the two), which the first
    // conversion would overwrite with the user's edits in it.
    const std::vector<Input> draft_must_miss = inputs;
    // Added only after the copy for the draft's own check was taken; tested against a list holding
    // itself, the draft would be refused every time.
    add("the draft report", draft);
    require_not_input(out_pdf, "report", inputs, again);
    if (!finalise)
        require_not_input(draft, "draft report", draft_must_miss, again);
}

// ---- lock ---------------------------------------------------------------

fs::path ReportLock::lock_path(const fs::path& draft)
{
    // The draft /r/a.docx gets the lock file /r/.a.docx.lock.
    return draft.parent_path() / ("." + draft.filename().string() + ".lock");
}

ReportLock::ReportLock(const fs::path& draft, const fs::path& report) : m_path(lock_path(draft))
{
    const std::string shown = (report.empty() ? draft : report).filename().string();
    for (;;) {
        // An existing file is opened as it is: the flock decides who holds the report, not the
        // file's presence, so a leftover from a crashed build does no harm. O_CLOEXEC keeps
        // started programs from inheriting the descriptor and with it the lock.
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int err = errno;
            throw UserError("Can't save " + shown + " in " + m_path.parent_path().string() + " (" +
                            reason_text(err) + ").\nChoose a folder you can write to, then try again.");
        }
        // LOCK_NB reports a holder at once instead of waiting. The lock belongs to this open of
        // the file, so a second ReportLock in the same process is refused as well.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                throw UserError("Can't write " + shown +
                                ": another build is writing this report.\nWait for it to finish (or close the "
                                "other window that builds it), then try again.");
            throw UserError("Can't lock " + m_path.string() + " (" + reason_text(err) + ").");
        }
        // The holder before us removes the file when it is done; a lock on
        // a removed file guards nothing, so open the new one.
        struct stat held {}, named {};
        // Holds only if the name still leads to the very file that was locked; otherwise the
        // descriptor is closed and the loop opens the name again.
        if (::fstat(fd, &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_fd = fd;
            return;
        }
        ::close(fd);
    }
}

ReportLock::~ReportLock()
{
    // Removed while still held, so a waiting build notices and starts over.
    ::unlink(m_path.c_str());
    ::close(m_fd);
}

// ---- staged copy ---------------------------------------------------------

StagedCopy::StagedCopy(const fs::path& source, const fs::path& destination)
    : m_path(destination.parent_path() /
             ("." + destination.filename().string() + ".kvrtmp-" + base::random_tag()))
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw std::system_error(errno, std::generic_category(), source.string());
    // O_EXCL makes the open fail if the name is taken, so no existing file is overwritten.
    const int out = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        throw std::system_error(err, std::generic_category(), m_path.string());
    }
    // Does not return. The clean-up is done here because the destructor does not run for an object
    // whose constructor throws.
    auto fail = [&](int err) {
        ::close(in);
        ::close(out);
        ::unlink(m_path.c_str());
        throw std::system_error(err, std::generic_category(), m_path.string());
    };
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in, buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail(errno);
        if (got == 0)
            break;
        // write may take only part of the buffer: if 40000 of 65536 bytes go out, the next turn
        // writes the other 25536 from offset 40000.
        ssize_t done = 0;
        while (done < got) {
            const ssize_t n = ::write(out, buf.data() + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail(n < 0 ? errno : EIO);
            done += n;
        }
    }
    // A full disk may only show here (delayed allocation).
    if (::fsync(out) != 0)
        fail(errno);
    ::close(in);
    // fail() can't be used here, as both descriptors are already given up and must not be closed
    // twice.
    if (::close(out) != 0) {
        const int err = errno;
        ::unlink(m_path.c_str());
        throw std::system_error(err, std::generic_category(), m_path.string());
    }
}

StagedCopy::~StagedCopy()
{
    if (!m_placed)
        ::unlink(m_path.c_str());
}

int StagedCopy::place_as(const fs::path& target)
{
    // rename replaces the target in one step, but only within one file system; hence the temporary
    // name in the destination's own folder.
    if (::rename(m_path.c_str(), target.c_str()) != 0)
        return errno;
    // Set as soon as the rename succeeds, so the destructor no longer removes the old name. A
    // failed flush of the folder below does not change the result.
    m_placed = true;
    // The new name is on disk too, not only the bytes.
    const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

}  // namespace kvr::report
