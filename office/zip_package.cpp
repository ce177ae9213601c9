/*
 * Loads a zip archive through libzip into memory, lets its parts be changed, and writes it back to
 * a file or a byte string. Loading runs from a libzip source through open_source() and load_all()
 * to read_member(), which counts inflated bytes against one limit per member and another shared by
 * the package. Writing goes through write_members() for both targets. The map holds the bytes and
 * the vector the order, so set() and remove() have to keep the two in step.
 */
#include "office/zip_package.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kvr::office {
namespace {

// Discarding closes an archive without writing anything, which suits one opened for reading.
struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

std::string describe_open_error(int code)
{
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

// Takes over the source: on success the archive owns it, and on failure it is freed here, so the
// caller must not free it in either case.
Archive open_source(zip_source_t* src, const std::string& name)
{
    zip_error_t err;
    zip_error_init(&err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) {
        // The code is taken out before the error object is finished, and describe_open_error()
        // builds a new one from it.
        const int code = zip_error_code_zip(&err);
        zip_error_fini(&err);
        zip_source_free(src);
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)
            throw ZipError("'" + name + "' is not a valid Office file (it is not a zip package, or it is damaged)");
        throw ZipError("'" + name + "' cannot be opened: " + describe_open_error(code));
    }
    zip_error_fini(&err);
    return Archive(z);
}

// Sizes recorded in a zip can lie, so the bytes actually inflated are
// counted: no member past 256 MiB or 250 times its packed size (which libzip
// never reads past), and no package past 1 GiB in all. Office XML packs at
// most some tens to one; a crafted "zip bomb" packs a thousand to one.
constexpr zip_uint64_t kMaxMemberBytes = 256ull * 1024 * 1024;
constexpr zip_uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;
constexpr zip_uint64_t kMaxRatio = 250;
// Lets small members exceed the ratio, since a tiny repetitive part can pack very well. One packed
// to 1,000 bytes may grow to 250,000 bytes plus 4 MiB.
constexpr zip_uint64_t kRatioSlack = 4ull * 1024 * 1024;

[[noreturn]] void fail_bomb(const std::string& archive_name, const std::string& member, const std::string& how)
{
    throw ZipError("'" + archive_name + "' cannot be read: its part " + member + " " + how +
                   ", far more than any Office file holds (a crafted \"zip bomb\" does this)");
}

std::string read_member(zip_t* z, zip_int64_t index, const std::string& archive_name, zip_uint64_t& package_left)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0)
        throw ZipError("'" + archive_name + "' is damaged: " + zip_strerror(z));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        throw ZipError("'" + archive_name + "' is encrypted; save an unprotected copy and use that");
    const std::string member = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "#" + std::to_string(index);
    // Above (256 - 4) MiB / 250, about 1.05 million packed bytes, the ratio would allow more than
    // 256 MiB, so the plain member limit applies. The test also keeps the multiplication below
    // from overflowing on a huge recorded size.
    const bool ratio_known = (st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size <= (kMaxMemberBytes - kRatioSlack) / kMaxRatio;
    const zip_uint64_t member_budget = ratio_known ? st.comp_size * kMaxRatio + kRatioSlack : kMaxMemberBytes;
    // The smaller limit counts, and this flag remembers which one it was so that refuse() can name
    // it.
    const bool package_bound = package_left < member_budget;
    const zip_uint64_t budget = package_bound ? package_left : member_budget;
    auto refuse = [&] {
        if (package_bound)
            fail_bomb(archive_name, member, "brings the package past 1 GiB");
        fail_bomb(archive_name, member, "inflates to more than 256 MiB or 250 times its packed size");
    };
    // A recorded size over the budget is refused before inflating anything. This also bounds the
    // reserve() below.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > budget)
        refuse();
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (!f)
        throw ZipError("'" + archive_name + "' is damaged: " + zip_strerror(z));
    std::string out;
    if (st.valid & ZIP_STAT_SIZE)
        out.reserve(static_cast<size_t>(st.size));
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
        // Checked before the append, so the string never grows past the budget. Reaching it
        // exactly is allowed.
        if (out.size() + static_cast<size_t>(n) > budget) {
            zip_fclose(f);
            refuse();
        }
        out.append(buf, static_cast<size_t>(n));
    }
    package_left -= std::min<zip_uint64_t>(package_left, out.size());
    // Kept before closing: a negative count means a read error, while zero is the normal end.
    const bool failed = n < 0;
    zip_fclose(f);
    if (failed)
        throw ZipError("'" + archive_name + "' is damaged (a member cannot be read)");
    return out;
}

ZipPackage load_all(Archive z, const std::string& name, ZipPackage pkg)
{
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    zip_uint64_t left = kMaxPackageBytes;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* member = zip_get_name(z.get(), i, 0);
        // Entries without a readable name are skipped, as are folder entries, whose names end in a
        // slash.
        if (!member)
            continue;
        std::string mname(member);
        if (!mname.empty() && mname.back() == '/')
            continue;
        // The remaining allowance is passed by reference and shrinks with each member. When a name
        // occurs twice, the later bytes replace the earlier ones but keep the first position.
        pkg.set(mname, read_member(z.get(), i, name, left));
    }
    return pkg;
}

bool is_compressed_media(const std::string& name)
{
    // Just the name is lowered, so an extension passed in must be lower case: ".PNG" in a name
    // matches ".png".
    auto ends_with = [&](const char* ext) {
        const std::string e(ext);
        if (name.size() < e.size())
            return false;
        for (size_t i = 0; i < e.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[name.size() - e.size() + i])) != e[i])
                return false;
        return true;
    };
    return ends_with(".png") || ends_with(".jpg") || ends_with(".jpeg") || ends_with(".gif");
}

}  // namespace

ZipPackage ZipPackage::open(const std::filesystem::path& path)
{
    const std::string name = path.filename().string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw ZipError("'" + path.string() + "' was not found");
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &err);
    if (!src) {
        zip_error_fini(&err);
        throw ZipError("'" + name + "' cannot be read");
    }
    zip_error_fini(&err);
    return load_all(open_source(src, name), name, ZipPackage{});
}

ZipPackage ZipPackage::from_bytes(const std::string& bytes, const std::string& name_for_errors)
{
    zip_error_t err;
    zip_error_init(&err);
    // The buffer is not copied, so the bytes must stay in place while the archive is read; loading
    // finishes before this function returns.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_error_fini(&err);
    if (!src)
        throw ZipError("'" + name_for_errors + "' cannot be read");
    return load_all(open_source(src, name_for_errors), name_for_errors, ZipPackage{});
}

// The pointer stays valid while other parts are added or removed, because map entries do not move.
// Removing this part ends it, and set() on the same name changes the string it points to.
const std::string* ZipPackage::find(const std::string& name) const
{
    auto it = m_parts.find(name);
    return it == m_parts.end() ? nullptr : &it->second;
}

const std::string& ZipPackage::get(const std::string& name) const
{
    if (const std::string* p = find(name))
        return *p;
    throw ZipError("the package has no part '" + name + "'");
}

void ZipPackage::set(const std::string& name, std::string bytes)
{
    auto [it, inserted] = m_parts.insert_or_assign(name, std::move(bytes));
    // A replaced part keeps its place in the order; a second entry here would make write_members()
    // add the same name twice.
    if (inserted)
        m_order.push_back(name);
}

void ZipPackage::remove(const std::string& name)
{
    if (m_parts.erase(name))
        std::erase(m_order, name);
}

namespace {

// Adds every member to `z` (pictures stored, the rest deflated) and closes
// it; `z` is discarded on failure.
void write_members(zip_t* z, const std::vector<std::string>& order, const std::map<std::string, std::string>& parts)
{
    // Each ordered name must exist in the map, or at() throws. The sources point into the map's
    // strings without copying, and libzip reads them when the archive is closed, so the parts must
    // not change before then.
    for (const auto& name : order) {
        const std::string& data = parts.at(name);
        zip_source_t* part = zip_source_buffer(z, data.data(), data.size(), 0);
        const zip_int64_t index = part ? zip_file_add(z, name.c_str(), part, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            // The archive owns a source once it has been added, so it is freed here just when
            // adding failed.
            if (part)
                zip_source_free(part);
            zip_discard(z);
            throw ZipError("cannot add '" + name + "' to the package");
        }
        // Pictures are already compressed: deflating them again gains nothing
        // (a PNG comes out a few bytes larger) and took most of a report's
        // save and of every later read, so they are stored as they are.
        if (is_compressed_media(name))
            zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // A failed close leaves the archive open, so it still has to be discarded.
    if (zip_close(z) != 0) {
        zip_discard(z);
        throw ZipError("cannot write the zip package");
    }
}

}  // namespace

std::string ZipPackage::to_bytes() const
{
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src) {
        zip_error_fini(&err);
        throw ZipError("cannot create a zip package in memory");
    }
    // Closing the archive drops its own reference to the source. This extra one keeps the source
    // alive so the finished bytes can be read back from it.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (!z) {
        zip_source_free(src);
        throw ZipError("cannot create a zip package in memory");
    }
    try {
        write_members(z, m_order, m_parts);
    } catch (...) {
        // write_members() has already discarded the archive, so what remains is the reference kept
        // above.
        zip_source_free(src);
        throw;
    }
    std::string out;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src, &st) == 0 && zip_source_open(src) == 0) {
        out.resize(static_cast<size_t>(st.size));
        zip_source_read(src, out.data(), st.size);
        zip_source_close(src);
    }
    zip_source_free(src);
    return out;
}

void ZipPackage::save(const std::filesystem::path& path) const
{
    // Written straight to a temporary sibling: a report of a hundred photos
    // would otherwise be held in memory a second time as one block.
    std::random_device rd;
    // The suffix is added to the whole file name, as in report.docx.tmp4711. Staying in the same
    // folder lets the rename replace the target without copying across file systems.
    auto tmp = path;
    tmp += ".tmp" + std::to_string(rd() % 1000000);
    int code = 0;
    zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z)
        throw ZipError("cannot write '" + path.string() + "' (disk full or no permission?)");
    try {
        write_members(z, m_order, m_parts);
    } catch (const ZipError&) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        // Replaces the lower-level message with one that names the file the user asked for, after
        // the partial temporary file is removed.
        throw ZipError("cannot write '" + path.string() + "' (disk full or no permission?)");
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw ZipError("cannot replace '" + path.string() + "': " + ec.message());
    }
}

std::optional<std::string> read_zip_member(const std::filesystem::path& path,
                                           const std::string& name)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &err);
    zip_error_fini(&err);
    if (!src)
        return std::nullopt;
    Archive z = open_source(src, path.filename().string());
    const zip_int64_t index = zip_name_locate(z.get(), name.c_str(), 0);
    if (index < 0)
        return std::nullopt;
    // The package allowance starts fresh here. It is larger than the limit for a single member, so
    // the member limit is the one that decides.
    zip_uint64_t left = kMaxPackageBytes;
    return read_member(z.get(), index, path.filename().string(), left);
}

}  // namespace kvr::office
