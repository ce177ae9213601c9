#include "report/draft_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <QCryptographicHash>
#include <QFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/temp_folder.h"
#include "base/user_error.h"
#include "report/branding.h"
#include "report/template_sources.h"

namespace fs = std::filesystem;

namespace kvr::report {
namespace {

bool writable_dir(const fs::path& path)
{
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec))
        return false;
    // Permission bits say little on shares and for root: try for real.
    const fs::path probe = path / ".kvr_write_probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool inside(const fs::path& path, const fs::path& folder)
{
    if (folder.empty())
        return false;
    const fs::path p = fs::absolute(path).lexically_normal();
    const fs::path f = fs::absolute(folder).lexically_normal();
    const auto rel = p.lexically_relative(f);
    return !rel.empty() && *rel.begin() != "..";
}

// What a build knows of the draft it wrote.
struct DraftStamp {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::string sha256;  // lower-case hex; empty until asked for
};

// A real record is a few dozen bytes; anything much larger is not one.
constexpr std::uintmax_t MAX_RECORD_BYTES = 4096;

// Only a plain file: a link or a folder in the draft's place is never a
// draft a build wrote.
std::optional<DraftStamp> stamp_of(const fs::path& docx)
{
    struct stat st {};
    if (::lstat(docx.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return DraftStamp{static_cast<std::uintmax_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, {}};
}

std::string sha256_of(const fs::path& docx)
{
    QFile file(QFile::decodeName(docx.c_str()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex().toStdString();
}

bool is_sha256_hex(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Anything but a whole, well-formed record reads as none.
std::optional<DraftStamp> read_record(const fs::path& record)
{
    struct stat st {};
    // Looked at first: a pipe or a device in its place must not block or
    // flood the read.
    if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > MAX_RECORD_BYTES)
        return std::nullopt;
    const auto bytes = base::read_file_bytes(record);
    if (!bytes || bytes->size() > MAX_RECORD_BYTES)
        return std::nullopt;
    const auto json = base::parse_json_or_discarded<nlohmann::ordered_json>(*bytes);
    if (!json.is_object())
        return std::nullopt;
    const auto size = json.find("size");
    const auto modified = json.find("modified_ns");
    const auto sha = json.find("sha256");
    if (size == json.end() || !size->is_number_unsigned() || modified == json.end() ||
        !modified->is_number_integer() || sha == json.end() || !sha->is_string() ||
        !is_sha256_hex(sha->get_ref<const std::string&>()))
        return std::nullopt;
    return DraftStamp{size->get<std::uintmax_t>(), modified->get<std::int64_t>(), sha->get<std::string>()};
}

}  // namespace

DraftFolder choose_draft_folder(const fs::path& workbook, const fs::path& fallback)
{
    const fs::path own = workbook.empty() ? fallback : fs::absolute(workbook).parent_path();
    std::string why;
    if (!own.empty() && inside(own, program_dir()))
        why = "the workbook is in the program's own folder";
    else if (!writable_dir(own))
        why = "the workbook's folder " + own.string() + " can't be written to";
    else
        return {own, {}};

    const std::string job = workbook.empty() ? std::string("Report") : workbook.stem().string();
    std::vector<fs::path> candidates;
    const std::string documents =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
    std::error_code ec;
    if (!documents.empty() && fs::is_directory(documents, ec))
        candidates.push_back(fs::path(documents) / "KVR Suite" / job);
    candidates.push_back(branding_dir() / "Drafts" / job);
    for (const fs::path& folder : candidates) {
        fs::create_directories(folder, ec);
        if (writable_dir(folder))
            return {folder, why};
    }
    try {
        return {base::make_temp_folder("kvr_draft_"), why};
    } catch (const UserError&) {
        return {fs::temp_directory_path(ec), why};
    }
}

fs::path previous_draft_path(const fs::path& docx)
{
    const fs::path dir = fs::absolute(docx).parent_path();
    const std::string base = docx.stem().string();
    std::error_code ec;
    for (int k = 1;; ++k) {
        const fs::path candidate =
            dir / (base + (k == 1 ? std::string(" (previous)") : " (previous " + std::to_string(k) + ")") + ".docx");
        if (!fs::exists(fs::symlink_status(candidate, ec)))
            return candidate;
    }
}

fs::path built_draft_record_path(const fs::path& docx)
{
    return docx.parent_path() / ("." + docx.filename().string() + ".built.json");
}

bool remember_built_draft(const fs::path& docx)
{
    auto stamp = stamp_of(docx);
    if (!stamp)
        return false;
    stamp->sha256 = sha256_of(docx);
    if (stamp->sha256.empty())
        return false;
    nlohmann::ordered_json record;
    record["size"] = stamp->size;
    record["modified_ns"] = stamp->modified_ns;
    record["sha256"] = stamp->sha256;
    return base::write_file_atomic(built_draft_record_path(docx), record.dump(2) + "\n");
}

bool draft_changed_since_built(const fs::path& docx)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(docx, ec)))
        return false;
    const auto now = stamp_of(docx);
    const auto built = read_record(built_draft_record_path(docx));
    if (!now || !built)
        return true;
    // Any change of size or time counts, as for a file Word saved; the hash
    // catches new content under the old size and time (a copy that kept
    // its time stamps, a restored backup).
    return now->size != built->size || now->modified_ns != built->modified_ns || sha256_of(docx) != built->sha256;
}

}  // namespace kvr::report
