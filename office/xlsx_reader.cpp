/*
 * Opens an .xlsx package with libzip and turns its XML parts into sheets of typed cells. Opening
 * checks the file on disk, finds the workbook part through the package relationships, and reads
 * the date system, the cell styles and the sheet list. A sheet is parsed when it is first asked
 * for and then kept; the shared strings are loaded just before the first such parse, because cells
 * refer to strings and styles by index. Small parts are read whole into a tree, while sheets and
 * shared strings are streamed, both under the same inflation limits. Unreadable files end in
 * kvr::UserError with advice for the user, and the free functions turn finished cells into dates,
 * text and truth values.
 */
#include "office/xlsx_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include "base/user_error.h"
#include "office/xml_guard.h"

namespace kvr::office {

// Fills a Sheet while its part streams by; a friend of Sheet.
struct SheetBuilder {
    // Returns the same sheet it was given, so the call can be used inside a larger expression.
    static Sheet& named(Sheet& s, std::string name)
    {
        s.m_name = std::move(name);
        return s;
    }
    static std::vector<Sheet::Row>& rows(Sheet& s) { return s.m_rows; }
    static std::vector<CellRange>& merged(Sheet& s) { return s.m_merged; }
    // The extent comes from every <c> element met while parsing, including blank styled ones that
    // are not stored, so it can reach beyond the last kept cell.
    static void extent(Sheet& s, std::size_t max_row, std::size_t max_col)
    {
        s.m_max_row = max_row;
        s.m_max_col = max_col;
    }
};

namespace {

// ---------------------------------------------------------------- messages

const char* const kResave = " Open it in Excel and save it as .xlsx, then load it again.";

// Messages show the bare file name without its folders.
std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.filename().string() + "'";
}

// For readable files of another kind, where copying again would not help; what completes the
// sentence in the parentheses.
[[noreturn]] void fail_not_workbook(const std::filesystem::path& path, const std::string& what)
{
    throw kvr::UserError(quoted(path) + " is not an Excel workbook (" + what + ")." + kResave);
}

// A part that cannot be read for what it is, not for damage: a copy made
// again would be the same, so the user is told what is wrong with it.
[[noreturn]] void fail_refused(const std::filesystem::path& path, const std::string& part, const std::string& why)
{
    throw kvr::UserError(quoted(path) + " cannot be read: its part " + part + " " + why +
                         ". Open it in Excel and save it as a new .xlsx (Excel never writes such a part), "
                         "then load it again.");
}

// Whole MiB, rounded down: 268,435,456 bytes give "256 MiB".
[[nodiscard]] std::string member_size_text(std::uint64_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// For damage a fresh copy may cure: a zip that does not open, a missing required part, or
// malformed XML. Parts refused for their content go to fail_refused, which gives other advice.
[[noreturn]] void fail_damaged(const std::filesystem::path& path, const std::string& detail)
{
    throw kvr::UserError(quoted(path) + " is damaged or incomplete (" + detail +
                         "); an interrupted download or copy does this. Copy or download it again, "
                         "or open it in Excel and save it as .xlsx, then load it again.");
}

// What a file that is not a zip package looks like, from its first bytes.
std::string sniff(const std::string& head)
{
    // compare() clips to the bytes present, so a file shorter than the signature is simply unequal
    // and needs no length check.
    auto starts = [&](std::string_view magic) { return head.compare(0, magic.size(), magic) == 0; };
    if (starts("%PDF"))
        return "it is a PDF document";
    if (starts("\x89PNG") || starts("\xFF\xD8\xFF"))
        return "it is a picture";
    // A byte order mark and leading white space may stand before the first tag, so both are
    // stepped over before looking for '<'.
    std::size_t i = 0;
    if (starts("\xEF\xBB\xBF"))
        i = 3;
    while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i])))
        ++i;
    if (i < head.size() && head[i] == '<')
        return "it is an XML or web page file, such as an old Excel 2003 XML export";
    // One control byte outside 0x09-0x0D rules text out. Bytes from 0x80 up are let through, so
    // UTF-8 and older code pages both count as text.
    bool text = true;
    for (unsigned char ch : head)
        if (ch < 0x09 || (ch > 0x0D && ch < 0x20) || ch == 0x7F)
            text = false;
    if (text)
        return "it is a text file, such as a CSV export";
    return "its contents are not those of an .xlsx file";
}

// ---------------------------------------------------------------- zip

struct ArchiveCloser {
    // Discarding closes the archive without trying to write anything back.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// The most any one part of a workbook may inflate to. Sizes recorded in a
// zip can lie, so the bytes actually inflated are counted. A sheet of
// 100,000 rows of 22 filled columns is well under this.
constexpr std::uint64_t kMaxPartBytes = 256ull * 1024 * 1024;
// XML of real workbooks packs at most some tens to one; a part that inflates
// far beyond that is a "zip bomb", refused long before the size limit.
constexpr std::uint64_t kMaxRatio = 250;
// Added on top of the ratio so that tiny, very repetitive parts pass: a part packed into 1,000
// bytes may inflate to 250,000 bytes plus 4 MiB.
constexpr std::uint64_t kRatioSlack = 4ull * 1024 * 1024;

// The bytes a member may inflate to, from its packed size (which cannot lie:
// libzip reads no more than that from the file).
std::uint64_t inflate_budget(zip_t* zip, zip_int64_t index)
{
    // When libzip does not know the packed size, no ratio can be formed and just the flat limit
    // applies.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE))
        return kMaxPartBytes;
    // Compares by division so that the multiplication below cannot overflow. The threshold is
    // 264,241,152 / 250 = 1,056,964 packed bytes; a larger part gets the flat 256 MiB.
    if (st.comp_size > (kMaxPartBytes - kRatioSlack) / kMaxRatio)
        return kMaxPartBytes;
    return st.comp_size * kMaxRatio + kRatioSlack;
}

// Shared between stream() and the read callback. The callback can tell libxml2 no more than
// "failed", so the two flags keep the reason for stream() to report afterwards.
struct MemberStream {
    zip_file_t* file = nullptr;
    bool failed = false;
    bool too_large = false;
    std::uint64_t total = 0;
    std::uint64_t budget = kMaxPartBytes;
};

// Read callback for xmlReaderForIO: the number of bytes delivered, 0 at the end of the member, -1
// on failure.
int member_read(void* ctx, char* buffer, int len)
{
    auto* s = static_cast<MemberStream*>(ctx);
    if (len <= 0)
        return 0;
    const zip_int64_t n = zip_fread(s->file, buffer, static_cast<zip_uint64_t>(len));
    if (n < 0) {
        s->failed = true;
        return -1;
    }
    // Counts inflated bytes, not the recorded size. The block that crosses the budget is not
    // handed on: -1 makes the parser stop there.
    s->total += static_cast<std::uint64_t>(n);
    if (s->total > s->budget) {
        s->too_large = true;
        return -1;
    }
    return static_cast<int>(n);
}

// Does nothing because stream() closes the zip member itself, after it has fetched the error text
// from it.
int member_close(void*) { return 0; }

// ---------------------------------------------------------------- xml helpers

void init_libxml()
{
    // The flag is shared by the whole process, so opening several workbooks, even from different
    // threads, initialises libxml2 once.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// A null name equals nothing, so callers can pass what libxml2 returns without checking it.
bool is(const xmlChar* a, const char* b)
{
    return a && std::strcmp(reinterpret_cast<const char*>(a), b) == 0;
}

// The view points into libxml2's own memory. Text taken from a reader must be used or copied
// before the reader moves on.
std::string_view sv(const xmlChar* s)
{
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Matches the local name whatever the namespace prefix, which is how "id" finds r:id. A missing
// attribute and an empty one both give "". The string from libxml2 is a fresh allocation, so it is
// copied and then freed here.
std::string attr(xmlNode* node, const char* local)
{
    for (xmlAttr* a = node->properties; a; a = a->next) {
        if (is(a->name, local) && a->children) {
            xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
            std::string out = v ? reinterpret_cast<const char*>(v) : "";
            xmlFree(v);
            return out;
        }
    }
    return {};
}

// Visits direct children in document order, not deeper descendants. A null parent is a quiet
// no-op, so the result of child() can be passed straight in when the element is optional.
template <typename F>
void each_element(xmlNode* parent, const char* local, F&& f)
{
    if (!parent)
        return;
    for (xmlNode* n = parent->children; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && is(n->name, local))
            f(n);
}

// First direct child with that local name, or null; a null parent also gives null, so lookups can
// be chained.
xmlNode* child(xmlNode* parent, const char* local)
{
    if (!parent)
        return nullptr;
    for (xmlNode* n = parent->children; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && is(n->name, local))
            return n;
    return nullptr;
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

struct ReaderFree {
    void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderFree>;

// Options for the streaming reader. XML_PARSE_COMPACT lets libxml2 keep short texts inside their
// nodes, which saves an allocation for each.
const int kParseOptions = xml_guard::options(false) | XML_PARSE_COMPACT;

// Excel holds at most 32,767 characters in a cell; a longer text can only
// come from a crafted file and is cut there, so one cell cannot fill memory.
constexpr std::size_t kMaxCellChars = 32767;

// A coarse limit in bytes while text is still being collected and escapes are undecoded: 32,767 *
// 7 = 229,369 bytes. cap_cell_text() makes the exact cut in characters once decoding is done.
void append_cell_text(std::string& to, std::string_view more)
{
    // Room for the longest escaped form of the longest text ("_xHHHH_" is
    // seven bytes for one character).
    constexpr std::size_t kMaxBytes = kMaxCellChars * 7;
    if (to.size() >= kMaxBytes)
        return;
    to.append(more.substr(0, kMaxBytes - to.size()));
}

// Counts characters by their first byte: UTF-8 continuation bytes have the form 10xxxxxx and are
// passed over. The cut therefore falls just before a character and does not split one; "é" (C3 A9)
// counts as one.
void cap_cell_text(std::string& s)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > kMaxCellChars) {
            s.resize(i);
            return;
        }
}

// Decodes the OOXML escape _xHHHH_ (a UTF-16 code unit) that Excel writes
// for control characters, and _x005F_ for a literal underscore.
void decode_ooxml_escapes(std::string& s)
{
    // Most strings hold no escape, and this returns before any copy is made.
    if (s.find("_x") == std::string::npos)
        return;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // The bound i + 6 < size guarantees that the closing underscore exists before it is read.
        // An escape is seven bytes, such as "_x000D_" for a carriage return.
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned code = 0;
            auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, code, 16);
            // All four places must be hex digits. In "_x00G1_" the conversion stops early, p falls
            // short, and the text is copied as it stands.
            if (ec == std::errc() && p == s.data() + i + 6) {
                // Writes the code as UTF-8 in one, two or three bytes: 0x41 gives "A", 0xE9 gives
                // C3 A9, 0x20AC gives E2 82 AC.
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
                // Jumps over the whole escape so that its result is not scanned again:
                // "_x005F_x000D_" becomes the literal text "_x000D_", not an underscore and a
                // carriage return.
                i += 7;
                continue;
            }
        }
        out += s[i++];
    }
    s.swap(out);
}

// ---------------------------------------------------------------- number formats

// Ids 27-36 and 50-58 are the dates and times of East Asian Excel, which
// writes them without a format code: a Japanese, Chinese or Korean
// workbook's dates carry nothing else that says they are dates.
bool builtin_date_format(int id)
{
    // load_styles() asks this for ids without an entry in the workbook's own numFmts; such an
    // entry takes precedence.
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A custom number format shows a date or time when its first section has a
// date/time code outside quoted text, escapes, padding and bracketed
// colours or conditions ([h], [mm], [ss] elapsed-time codes do count).
bool custom_date_format(std::string_view fmt)
{
    // Finds the first semicolon that is neither quoted nor escaped and ends the format there. In
    // "#,##0;d" just "#,##0" is examined, so the d of the second section does not make it a date.
    const std::size_t semi = [&] {
        bool quoted = false;
        for (std::size_t i = 0; i < fmt.size(); ++i) {
            if (fmt[i] == '"')
                quoted = !quoted;
            else if (fmt[i] == '\\')
                ++i;
            else if (fmt[i] == ';' && !quoted)
                return i;
        }
        return fmt.size();
    }();
    fmt = fmt.substr(0, semi);
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c == '"') {
            // Quoted text is jumped over whole, so the letters in 0 "days" do not count. A quote
            // that is not closed leaves nothing more to examine.
            const std::size_t end = fmt.find('"', i + 1);
            if (end == std::string_view::npos)
                return false;
            i = end;
        } else if (c == '\\' || c == '_' || c == '*') {
            // These three take the next character as an argument (a literal, a width to leave
            // blank, a fill), so it must not be read as a code: "0\d" and "0_d" are plain numbers.
            ++i;
        } else if (c == '[') {
            const std::size_t end = fmt.find(']', i + 1);
            if (end == std::string_view::npos)
                return false;
            // Brackets count just when their whole content is one of the elapsed-time codes.
            // "[h]:mm" returns here, while "[Red]0" is passed over although Red contains a d.
            std::string inner(fmt.substr(i + 1, end - i - 1));
            std::transform(inner.begin(), inner.end(), inner.begin(), ::tolower);
            if (inner == "h" || inner == "hh" || inner == "m" || inner == "mm" || inner == "s" || inner == "ss")
                return true;
            i = end;
        } else {
            // Upper and lower case are treated alike. "General" and "0.00E+00" contain none of
            // these letters and stay numbers.
            switch (std::tolower(static_cast<unsigned char>(c))) {
            case 'd': case 'm': case 'h': case 'y': case 's':
                return true;
            default:
                break;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------- dates

constexpr double kMaxSerial = 2958466.0;  // 10000-01-01

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
void civil_from_days(long long z, int& y, int& m, int& d)
{
    // Shifts the count to start at 0000-03-01. With years that begin in March the leap day comes
    // last, so month lengths follow one formula. Day 0 becomes 719468: era 4, year of era 369, day
    // 306 of that year, which gives 1970-01-01.
    z += 719468;
    // An era is 400 years, or 146,097 days. The adjustment rounds towards minus infinity, so days
    // before the shifted start still get a remainder from 0 to 146,096.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// The inverse of civil_from_days(). The month and day are not checked, so the caller answers for
// their range.
long long days_from_civil(int y, int m, int d)
{
    // January and February belong to the year that began in the previous March. 1970-01-01 is
    // counted as day 306 of 1969, and the sum 4 * 146097 + 135080 - 719468 comes to 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr long long kEpoch1899 = -25569;  // 1899-12-30 in days since 1970-01-01

// Turns a serial of the workbook's date system into a DateTime cell.
bool make_date(Cell& cell, double serial, bool date1904)
{
    // Written as a negated >= so that NaN is turned away as well. On false the cell is untouched,
    // and fill_value() goes on to store a plain number.
    if (!(serial >= 0) || serial >= kMaxSerial)
        return false;  // Excel shows these as ####; keep the number
    cell.type = Cell::Type::DateTime;
    // Must be decided on the serial as written, before the shifts below: 0.5 is noon without a
    // date, but in the 1904 system it becomes 1462.5.
    cell.time_only = serial < 1;
    // Both date systems end up as days since 1899-12-30, so date_parts() needs no knowledge of the
    // workbook. Serial 0 of the 1904 system is 1904-01-01, which is day 1462 on that scale.
    if (date1904)
        serial += 1462;
    else if (serial >= 1 && serial < 60)
        serial += 1;  // before Excel's phantom 1900-02-29
    // With the shift, serial 1 is stored as 2 and reads 1900-01-01, and 59 is stored as 60 and
    // reads 1900-02-28. From 61, which is 1900-03-01, no shift is needed.
    cell.number = serial;
    return true;
}

// ---------------------------------------------------------------- cell refs

// "AB12" → (12, 28); zeros when malformed.
void parse_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col)
{
    // Letters are base 26 without a zero: "AB" is 1 * 26 + 2 = 28. Row and column are judged
    // separately, so a reference with a bad row can still yield a usable column.
    std::uint32_t c = 0, r = 0;
    std::size_t i = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        c = c * 26 + static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        // Holding the value just past the limit keeps a long run of letters from overflowing and
        // still marks it as out of range. The row digits below are treated in the same way.
        if (c > 16384)
            c = 16385;
        ++i;
    }
    while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
        r = r * 10 + static_cast<std::uint32_t>(ref[i] - '0');
        if (r > 1048576)
            r = 1048577;
        ++i;
    }
    row = (r >= 1 && r <= 1048576) ? r : 0;
    col = (c >= 1 && c <= 16384) ? c : 0;
}

// A reference without a colon is a range of one cell. Corners may come in either order: "C3:A1"
// gives rows 1-3 and columns 1-3. One bad corner discards the whole range.
std::optional<CellRange> parse_range(std::string_view ref)
{
    const std::size_t colon = ref.find(':');
    std::uint32_t r1, c1, r2, c2;
    parse_ref(ref.substr(0, colon), r1, c1);
    if (colon == std::string_view::npos) {
        r2 = r1;
        c2 = c1;
    } else {
        parse_ref(ref.substr(colon + 1), r2, c2);
    }
    if (!r1 || !c1 || !r2 || !c2)
        return std::nullopt;
    return CellRange{std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)};
}

// ---------------------------------------------------------------- paths

std::string part_dir(const std::string& part)
{
    const std::size_t slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

std::string rels_of(const std::string& part)
{
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". The empty name gives "_rels/.rels",
    // the relationships of the package itself, because npos + 1 wraps to 0.
    return part_dir(part) + "_rels/" + part.substr(part.rfind('/') + 1) + ".rels";
}

// Resolves a relationship target against the folder of its source part.
std::string resolve(const std::string& base_dir, std::string target)
{
    // A leading slash means the package root, otherwise the base folder applies: "xl/" with
    // "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", and "xl/" with "../a.xml" gives
    // "a.xml".
    std::string joined = (!target.empty() && target[0] == '/') ? target.substr(1) : base_dir + target;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t end = joined.find('/', start);
        if (end == std::string::npos)
            end = joined.size();
        std::string seg = joined.substr(start, end - start);
        if (seg == "..") {
            // A ".." at the root has nothing to remove and is dropped, so the result stays inside
            // the package.
            if (!parts.empty())
                parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

bool ends_with(std::string_view s, std::string_view tail)
{
    // Used on relationship types, whose leading part differs between the transitional and strict
    // forms of the format while the last segment is the same.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ---------------------------------------------------------------- number text

// Python's repr of a float: shortest round-trip digits, fixed notation for
// decimal exponents -4..15, scientific otherwise, ".0" on whole values.
std::string float_text(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    if (v == 0)
        return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // steps below take that text apart into sign, digits and exponent: 1234.5 arrives as
    // "1.2345e+03" and becomes "12345" with exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const std::size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp = std::stoi(sci.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    if (exp >= -4 && exp < 16) {
        std::string out;
        if (exp >= 0) {
            // The integer part takes exp + 1 digits, filled up with zeros when there are fewer.
            // "12345" with exponent 3 gives "1234" and "5"; "1" with exponent 5 gives "100000" and
            // the fraction "0".
            std::string int_part = digits.substr(0, std::min<std::size_t>(digits.size(), exp + 1));
            int_part.append(static_cast<std::size_t>(exp + 1) - int_part.size(), '0');
            std::string frac = digits.size() > static_cast<std::size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
            out = int_part + "." + frac;
        } else {
            // Zeros fill the places between the point and the first digit: 0.00012 has digits "12"
            // and exponent -4, so three zeros come first.
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
        return sign + out;
    }
    // One digit stands before the point, and the point is left out when no digits follow: 1.5e20
    // gives "1.5e+20" and 0.00001 gives "1e-05".
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1)
        out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return sign + out + ebuf;
}

std::string two(int v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// Stands in for cells that were not stored. It lives as long as the program, so Sheet::cell() can
// return a reference to it.
const Cell kEmptyCell{};

}  // namespace

// ================================================================ Cell helpers

std::optional<DateParts> date_parts(const Cell& cell)
{
    if (cell.type != Cell::Type::DateTime)
        return std::nullopt;
    // Rounds to whole seconds before splitting, so the carry reaches every field: 2.9999999 days
    // is 259,199.99 seconds, which becomes 259,200 and so day 3 at 00:00:00 instead of a second
    // numbered 60.
    const long long total = std::llround(cell.number * 86400.0);
    long long days = total / 86400;
    long long secs = total % 86400;
    // Dates before 1899-12-30 are negative, and C++ division rounds towards zero. For -0.25 the
    // remainder -21,600 becomes 64,800 and the day goes back by one: 18:00 on 1899-12-29.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    DateParts p;
    civil_from_days(days + kEpoch1899, p.year, p.month, p.day);
    p.hour = static_cast<int>(secs / 3600);
    p.minute = static_cast<int>(secs / 60 % 60);
    p.second = static_cast<int>(secs % 60);
    return p;
}

std::string to_text(const Cell& cell)
{
    switch (cell.type) {
    case Cell::Type::Empty:
        return {};
    case Cell::Type::Text:
    case Cell::Type::Error:
        return cell.text;
    case Cell::Type::Bool:
        return cell.number != 0 ? "TRUE" : "FALSE";
    case Cell::Type::Number:
        if (cell.integral) {
            // Text on a whole number holds its digits as written, set by fill_value() when there
            // are more than 15 of them; printing the double could change the last ones.
            if (!cell.text.empty())
                return cell.text;
            char b[32];
            std::snprintf(b, sizeof b, "%.0f", cell.number);
            // %.0f prints a negative zero as "-0", which would look wrong as a cell's text.
            return std::strcmp(b, "-0") == 0 ? "0" : b;
        }
        return float_text(cell.number);
    case Cell::Type::DateTime: {
        // Dereferenced without a test because the type was just checked, and that is the one case
        // in which date_parts() gives nothing.
        const DateParts p = *date_parts(cell);
        const std::string time = two(p.hour) + ":" + two(p.minute) + ":" + two(p.second);
        if (cell.time_only)
            return time;
        char d[32];
        std::snprintf(d, sizeof d, "%04d-%02d-%02d ", p.year, p.month, p.day);
        return d + time;
    }
    }
    return {};
}

// Zero and FALSE are false, but a date or time is true even at 00:00:00. An error such as "#N/A"
// is true because its text is not empty.
bool truthy(const Cell& cell)
{
    switch (cell.type) {
    case Cell::Type::Empty:
        return false;
    case Cell::Type::Text:
    case Cell::Type::Error:
        return !cell.text.empty();
    case Cell::Type::Number:
    case Cell::Type::Bool:
        return cell.number != 0 || !cell.text.empty();
    case Cell::Type::DateTime:
        return true;
    }
    return false;
}

// ================================================================ Sheet

const Sheet::Row* Sheet::row(std::size_t number) const
{
    // Binary search, which depends on load_sheet() leaving the rows sorted with no number
    // repeated. Row numbers start at 1; a row that was not stored gives null.
    auto it = std::lower_bound(m_rows.begin(), m_rows.end(), number,
                               [](const Row& r, std::size_t n) { return r.number < n; });
    return (it != m_rows.end() && it->number == number) ? &*it : nullptr;
}

const Cell& Sheet::cell(std::size_t row_number, std::size_t col) const
{
    const Row* r = row(row_number);
    if (!r)
        return kEmptyCell;
    // Cells are sorted by column, starting at 1. If the file gives a column twice, the stable
    // sorts keep file order, so the first one is found.
    auto it = std::lower_bound(r->cells.begin(), r->cells.end(), col,
                               [](const auto& c, std::size_t n) { return c.first < n; });
    return (it != r->cells.end() && it->first == col) ? it->second : kEmptyCell;
}

// ================================================================ Workbook

struct XlsxWorkbook::Impl {
    std::filesystem::path path;
    Archive zip;
    // infos, sheet_parts and parsed run in parallel: one index means the same sheet in all three,
    // so they must grow together.
    std::vector<SheetInfo> infos;
    std::vector<std::string> sheet_parts;  // "" for a sheet without a part
    // Null until the sheet is first asked for. Each sheet has its own allocation, so references
    // handed out stay valid while others are loaded.
    std::vector<std::unique_ptr<Sheet>> parsed;
    bool date1904 = false;
    std::vector<bool> xf_is_date;  // by cell style index
    // Empty when the workbook has no shared strings relationship; load_strings() then leaves the
    // table empty.
    std::string shared_strings_part;
    bool strings_loaded = false;
    std::vector<std::string> strings;

    // Returns a negative index when neither spelling is present. The exact name is tried first, so
    // it wins over a part that differs just in case.
    zip_int64_t locate(const std::string& name) const
    {
        zip_int64_t i = zip_name_locate(zip.get(), name.c_str(), 0);
        if (i < 0)  // some writers differ in case from their relationships
            i = zip_name_locate(zip.get(), name.c_str(), ZIP_FL_NOCASE);
        return i;
    }

    [[noreturn]] void fail_too_large(const std::string& name) const
    {
        fail_refused(path, name, "inflates to more than " + member_size_text(kMaxPartBytes) + " or " +
                                     std::to_string(kMaxRatio) +
                                     " times its packed size, far more than any workbook holds (a crafted "
                                     "\"zip bomb\" does this)");
    }

    // Refused before a byte is inflated when the package itself admits it.
    void refuse_declared_size(zip_int64_t index, const std::string& name) const
    {
        // An early exit based on the recorded size. A missing or understated size passes here and
        // is caught by the count kept while inflating.
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
            st.size > kMaxPartBytes)
            fail_too_large(name);
    }

    // Returns nothing when the part is absent, so callers can decide whether that matters;
    // failures to open or read it throw.
    std::optional<std::string> read_member(const std::string& name) const
    {
        const zip_int64_t index = locate(name);
        if (index < 0)
            return std::nullopt;
        refuse_declared_size(index, name);
        zip_file_t* f = zip_fopen_index(zip.get(), index, 0);
        if (!f)
            fail_damaged(path, "part " + name + " cannot be opened: " + zip_strerror(zip.get()));
        const std::uint64_t budget = inflate_budget(zip.get(), index);
        std::string out;
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
            // Tested before appending, so the string does not grow beyond the budget. The member
            // is closed by hand because nothing else owns it when the exception leaves.
            if (out.size() + static_cast<std::size_t>(n) > budget) {
                zip_fclose(f);
                fail_too_large(name);
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        // The text belongs to the open member and has to be copied before zip_fclose() releases
        // it.
        const std::string err = n < 0 ? zip_file_strerror(f) : "";
        zip_fclose(f);
        if (n < 0)
            fail_damaged(path, "part " + name + " cannot be read: " + err);
        return out;
    }

    [[noreturn]] void fail_xml(const std::string& name, const xml_guard::Problem& problem) const
    {
        // Malformed XML suggests a broken copy, so the user is told to fetch it again; the other
        // faults lie in what the part contains and would survive any copy.
        if (problem.fault == xml_guard::Fault::malformed)
            fail_damaged(path, "part " + name + " " + problem.describe());
        fail_refused(path, name, problem.describe());
    }

    // Loads a whole part as a tree, for parts of modest size. An absent optional part gives null,
    // an absent required one throws, and broken XML throws in both cases.
    Doc parse_small(const std::string& name, bool required) const
    {
        const auto bytes = read_member(name);
        if (!bytes) {
            if (required)
                fail_damaged(path, "part " + name + " is missing");
            return nullptr;
        }
        xml_guard::Problem problem;
        xmlDoc* d = xml_guard::parse(*bytes, name, false, problem);
        if (!d)
            fail_xml(name, problem);
        return Doc(d);
    }

    // Relationship id → (type, resolved target) of a part.
    std::unordered_map<std::string, std::pair<std::string, std::string>> relationships(const std::string& part) const
    {
        std::unordered_map<std::string, std::pair<std::string, std::string>> out;
        // Many parts have no relationships file, so its absence gives an empty map rather than an
        // error.
        Doc doc = parse_small(rels_of(part), false);
        if (!doc)
            return out;
        each_element(xmlDocGetRootElement(doc.get()), "Relationship", [&](xmlNode* rel) {
            // External targets are addresses outside the package and must not be resolved as part
            // names.
            if (attr(rel, "TargetMode") == "External")
                return;
            // Targets are relative to the folder of the source part, not to the _rels folder that
            // holds this file.
            out[attr(rel, "Id")] = {attr(rel, "Type"), resolve(part_dir(part), attr(rel, "Target"))};
        });
        return out;
    }

    void load_styles(const std::string& part)
    {
        Doc doc = parse_small(part, false);
        if (!doc)
            return;
        xmlNode* root = xmlDocGetRootElement(doc.get());
        std::unordered_map<int, bool> custom;
        // Custom formats are collected first because the cell styles below look them up by id.
        each_element(child(root, "numFmts"), "numFmt", [&](xmlNode* nf) {
            custom[std::atoi(attr(nf, "numFmtId").c_str())] = custom_date_format(attr(nf, "formatCode"));
        });
        each_element(child(root, "cellXfs"), "xf", [&](xmlNode* xf) {
            const int id = std::atoi(attr(xf, "numFmtId").c_str());
            auto it = custom.find(id);
            // Each xf adds one entry, in file order, because a cell's s attribute is a position in
            // this list; leaving one out would shift every style after it.
            xf_is_date.push_back(it != custom.end() ? it->second : builtin_date_format(id));
        });
    }

    // Streams a part through xmlTextReader; fn is called with the reader at
    // every node. Damage in the zip or the XML ends in kvr::UserError.
    template <typename F>
    void stream(const std::string& name, F&& fn) const
    {
        // An absent part is passed over without calling fn, so a sheet whose part is missing comes
        // out empty.
        const zip_int64_t index = locate(name);
        if (index < 0)
            return;
        refuse_declared_size(index, name);
        // The reader keeps a pointer to this object, so it is declared first and outlives the
        // reader.
        MemberStream ms;
        ms.budget = inflate_budget(zip.get(), index);
        ms.file = zip_fopen_index(zip.get(), index, 0);
        if (!ms.file)
            fail_damaged(path, "part " + name + " cannot be opened: " + zip_strerror(zip.get()));
        xml_guard::Problem problem;
        xml_guard::Capture capture(problem);
        Reader reader(xmlReaderForIO(member_read, member_close, &ms, name.c_str(), nullptr, kParseOptions));
        if (!reader) {
            zip_fclose(ms.file);
            fail_damaged(path, "part " + name + " cannot be read");
        }
        capture.attach(reader.get());
        int rc;
        while ((rc = xmlTextReaderRead(reader.get())) == 1) {
            // Runs before fn so that a refused node does not reach the caller. Setting rc to -1
            // sends it down the same path as a parser error.
            if (!capture.check_node(reader.get())) {
                rc = -1;
                break;
            }
            fn(reader.get());
        }
        // Fetched while the member is still open. The reader is then released before the file it
        // reads from is closed.
        const std::string zip_err = ms.failed ? zip_file_strerror(ms.file) : "";
        reader.reset();
        zip_fclose(ms.file);
        // Both conditions also make the parser fail, as if the XML ended early. They are tested
        // first so that the message names the real cause and not a supposed XML error.
        if (ms.too_large)
            fail_too_large(name);
        if (ms.failed)
            fail_damaged(path, "part " + name + " cannot be read: " + zip_err);
        if (rc < 0) {
            capture.reader_failed();
            fail_xml(name, problem);
        }
    }

    void load_strings()
    {
        // Set before the part is looked for, so a workbook without shared strings does not come
        // back here for each sheet.
        strings_loaded = true;
        if (shared_strings_part.empty())
            return;
        // Collects the text of one <si> across all its runs: <r><t>Ab</t></r><r><t>c</t></r> gives
        // "Abc". The depths remember which element is open, with -1 for none, so an end tag is
        // matched by level and not just by name.
        std::string current;
        int si_depth = -1, skip_depth = -1;
        bool in_t = false;
        int t_depth = -1;
        stream(shared_strings_part, [&](xmlTextReader* r) {
            const int type = xmlTextReaderNodeType(r);
            const int depth = xmlTextReaderDepth(r);
            if (type == XML_READER_TYPE_ELEMENT) {
                const xmlChar* name = xmlTextReaderConstLocalName(r);
                if (skip_depth >= 0)
                    return;
                if (is(name, "sst")) {
                    // uniqueCount saves the vector's regrowth on large tables
                    while (xmlTextReaderMoveToNextAttribute(r) == 1)
                        if (is(xmlTextReaderConstLocalName(r), "uniqueCount")) {
                            const auto v = sv(xmlTextReaderConstValue(r));
                            std::size_t n = 0;
                            std::from_chars(v.data(), v.data() + v.size(), n);
                            // The count is merely what the file claims, so the reservation stops
                            // at 1,048,576 entries; the table can still grow beyond that.
                            strings.reserve(std::min<std::size_t>(n, 1u << 20));
                        }
                    // Walking the attributes leaves the reader on the last one; it has to return
                    // to the element before reading goes on.
                    xmlTextReaderMoveToElement(r);
                } else if (is(name, "si")) {
                    current.clear();
                    si_depth = depth;
                    // An empty element produces no end event, so the entry is added at once. It
                    // must still take its place, or every later index would name the wrong string.
                    if (xmlTextReaderIsEmptyElement(r)) {
                        strings.emplace_back();
                        si_depth = -1;
                    }
                } else if (si_depth >= 0 && is(name, "rPh")) {
                    // An empty element would set a depth that no end event clears, and all text
                    // after it would be lost.
                    if (!xmlTextReaderIsEmptyElement(r))
                        skip_depth = depth;  // phonetic guide text is not part of the value
                } else if (si_depth >= 0 && is(name, "t") && !xmlTextReaderIsEmptyElement(r)) {
                    in_t = true;
                    t_depth = depth;
                }
            } else if (type == XML_READER_TYPE_END_ELEMENT) {
                if (skip_depth >= 0) {
                    // While skipping, the one event of interest is the end of the element that
                    // started it; nested ends lie deeper and are ignored.
                    if (depth == skip_depth)
                        skip_depth = -1;
                    return;
                }
                if (in_t && depth == t_depth) {
                    in_t = false;
                } else if (si_depth >= 0 && depth == si_depth) {
                    // Decoded after the whole item is collected, because an escape may be split
                    // between text nodes, and capped last so that the limit counts decoded
                    // characters.
                    decode_ooxml_escapes(current);
                    cap_cell_text(current);
                    strings.push_back(std::move(current));
                    current = std::string();
                    si_depth = -1;
                }
            } else if (in_t && skip_depth < 0 &&
                       (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                        type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE)) {
                // White space nodes are accepted too: inside <t> a lone space is part of the
                // value.
                append_cell_text(current, sv(xmlTextReaderConstValue(r)));
            }
        });
    }

    // Turns the raw text of a cell into a typed value according to its t attribute. Where nothing
    // is worth keeping, the cell stays Empty and finish_cell() drops it. The text may be moved out
    // of value, which is cleared again when the next cell starts.
    void fill_value(Cell& cell, std::string_view t, std::uint32_t style, std::string& value, bool have_value)
    {
        // Comes before the have_value test because inline text is collected from <is>, which does
        // not set that flag.
        if (t == "inlineStr") {
            decode_ooxml_escapes(value);
            if (value.empty())
                return;
            cell.type = Cell::Type::Text;
            cell.text = std::move(value);
            return;
        }
        if (!have_value)
            return;
        if (t == "s") {
            unsigned idx = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), idx);
            // An index that is not a number or lies past the table leaves the cell empty. The text
            // is copied, not moved, since many cells may share one entry.
            if (ec == std::errc() && idx < strings.size() && !strings[idx].empty()) {
                cell.type = Cell::Type::Text;
                cell.text = strings[idx];
            }
        } else if (t == "str") {
            decode_ooxml_escapes(value);
            if (!value.empty()) {
                cell.type = Cell::Type::Text;
                cell.text = std::move(value);
            }
        } else if (t == "b") {
            cell.type = Cell::Type::Bool;
            cell.number = (value == "1" || value == "true") ? 1 : 0;
        } else if (t == "e") {
            cell.type = Cell::Type::Error;
            cell.text = std::move(value);
        } else if (t == "d") {
            // ISO 8601 date written by some tools: YYYY-MM-DD[THH:MM[:SS]]
            int y = 0, mo = 0, d = 0, h = 0, mi = 0;
            double s = 0;
            // The number of fields read tells the forms apart: 3 for a date alone, 5 or 6 with a
            // time. Parts not reached keep their zeros.
            const int got = std::sscanf(value.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s);
            if (got >= 3) {
                // Computed straight on the 1899-12-30 scale, so no shift for the 1904 system
                // applies: 2024-03-01T12:00 gives 45352 + 0.5.
                const double serial = static_cast<double>(days_from_civil(y, mo, d) - kEpoch1899) +
                                      (h * 3600 + mi * 60 + s) / 86400.0;
                cell.type = Cell::Type::DateTime;
                cell.number = serial;
            } else if (!value.empty()) {
                // A value that does not start like a date is kept as text, so nothing the file
                // holds is lost.
                cell.type = Cell::Type::Text;
                cell.text = std::move(value);
            }
        } else {
            // Numbers; also cached results of formulas.
            std::size_t b = 0, e = value.size();
            while (b < e && std::isspace(static_cast<unsigned char>(value[b])))
                ++b;
            while (e > b && std::isspace(static_cast<unsigned char>(value[e - 1])))
                --e;
            if (b == e)
                return;
            const char* first = value.data() + b;
            // from_chars does not accept a leading plus sign.
            if (*first == '+')
                ++first;
            double v = 0;
            auto [p, ec] = std::from_chars(first, value.data() + e, v);
            // The whole text must be consumed: "12abc" converts to 12 but stops early, so it is
            // kept as text.
            if (ec != std::errc() || p != value.data() + e) {
                cell.type = Cell::Type::Text;  // not a number after all: keep what is there
                cell.text = value.substr(b, e - b);
                return;
            }
            const std::string_view raw(first, static_cast<std::size_t>(value.data() + e - first));
            // Judged by how the number is written, not by its value: "5" is whole, while "5.0" and
            // "5E0" are not, and to_text() prints those with a decimal part.
            const bool integral = raw.find_first_of(".eE") == std::string_view::npos;
            // A style index past the table counts as no date. When make_date() refuses the serial,
            // a negative one for instance, control falls through and the plain number is kept.
            if (style < xf_is_date.size() && xf_is_date[style] && make_date(cell, v, date1904))
                return;
            cell.type = Cell::Type::Number;
            cell.number = v;
            cell.integral = integral;
            if (integral) {
                std::string_view digits = raw;
                const bool neg = !digits.empty() && digits[0] == '-';
                if (neg)
                    digits.remove_prefix(1);
                // Leading zeros do not count towards the digit limit; the last digit stays so that
                // zero remains "0".
                while (digits.size() > 1 && digits[0] == '0')
                    digits.remove_prefix(1);
                // A double is sure to keep 15 decimal digits. "12345678901234567" would print as
                // 12345678901234568, so such long identifiers also keep their own digits.
                if (digits.size() > 15)
                    cell.text = (neg ? "-" : "") + std::string(digits);
            }
        }
    }

    // Parses one sheet in a single pass. Rows and cells are built in local variables, handed over
    // at their end tags, and put in order once the part has been read.
    std::unique_ptr<Sheet> load_sheet(std::size_t index)
    {
        auto sheet = std::make_unique<Sheet>();
        SheetBuilder::named(*sheet, infos[index].name);
        const std::string& part = sheet_parts[index];
        // Chart sheets and sheets without a part hold no cells; they give a sheet with a name and
        // nothing else.
        if (part.empty() || infos[index].is_chartsheet)
            return sheet;
        // Has to happen before streaming, because fill_value() looks strings up as each cell ends.
        if (!strings_loaded)
            load_strings();

        auto& rows = SheetBuilder::rows(*sheet);
        auto& merged = SheetBuilder::merged(*sheet);
        std::size_t max_row = 0, max_col = 0;

        // Cursor state: a row or cell without its r attribute follows the
        // previous one.
        std::uint32_t row_no = 0, col_no = 0;
        Sheet::Row row;
        bool in_row = false;
        int row_depth = -1;

        bool in_cell = false;
        int cell_depth = -1;
        std::string cell_t;
        std::uint32_t cell_style = 0;
        std::string value;
        bool have_value = false;
        int text_depth = -1;  // depth of the <v> or <t> whose text is being collected
        bool in_is = false;
        // Depth of the element being ignored, a formula or phonetic guide, or -1 when none is.
        int skip_depth = -1;

        std::size_t last_width = 0;
        auto finish_row = [&] {
            last_width = row.cells.size();
            // A row with neither cells nor properties is not stored, and Sheet::row() then gives
            // null for it.
            if (!row.cells.empty() || row.has_properties) {
                // Files usually list cells in column order, so the sort runs just when they do
                // not. Sheet::cell() depends on the order.
                if (!std::is_sorted(row.cells.begin(), row.cells.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; }))
                    std::stable_sort(row.cells.begin(), row.cells.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
                rows.push_back(std::move(row));
            }
            // The row may have been moved from, so it is replaced by a fresh one before the next
            // row fills it.
            row = Sheet::Row();
            in_row = false;
        };

        auto finish_cell = [&] {
            Cell cell;
            fill_value(cell, cell_t, cell_style, value, have_value);
            // The exact character limit is applied here, after decoding, for every cell that
            // carries text or an error.
            if (cell.type == Cell::Type::Text || cell.type == Cell::Type::Error)
                cap_cell_text(cell.text);
            // Blank cells, such as those with a style alone, are not stored; they have already
            // been counted in the extent.
            if (!cell.empty())
                row.cells.emplace_back(col_no, std::move(cell));
            in_cell = false;
        };

        stream(part, [&](xmlTextReader* r) {
            const int type = xmlTextReaderNodeType(r);
            if (type == XML_READER_TYPE_ELEMENT) {
                const int depth = xmlTextReaderDepth(r);
                if (skip_depth >= 0)
                    return;
                const xmlChar* name = xmlTextReaderConstLocalName(r);
                // Has to be asked before the attributes are visited: on an attribute node the
                // reader no longer reports an empty element.
                const bool empty = xmlTextReaderIsEmptyElement(r);
                if (in_cell) {
                    if (is(name, "v") && !in_is) {
                        value.clear();
                        // Even an empty <v/> counts as a value given; fill_value() then decides by
                        // type what an empty text means.
                        have_value = true;
                        if (!empty)
                            text_depth = depth;
                    } else if (is(name, "is")) {
                        // While <is> is open, the text of each <t> is added to value, so several
                        // formatted runs join into one string. A <v> inside it is not taken.
                        in_is = !empty;
                        value.clear();
                    } else if (in_is && is(name, "rPh")) {
                        if (!empty)
                            skip_depth = depth;
                    } else if (in_is && is(name, "t")) {
                        if (!empty)
                            text_depth = depth;
                    } else if (is(name, "f") && !empty) {
                        skip_depth = depth;  // formula text: only the cached value matters
                    }
                    // Anything else inside a cell is ignored, and so cannot be mistaken for a row
                    // or a new cell.
                    return;
                }
                if (is(name, "c") && in_row) {
                    // Assumes the column after the previous cell; a valid r attribute overrides it
                    // below. After a cell in column B, one without r lands in column C.
                    ++col_no;
                    cell_t.clear();
                    cell_style = 0;
                    value.clear();
                    have_value = false;
                    in_is = false;
                    while (xmlTextReaderMoveToNextAttribute(r) == 1) {
                        const xmlChar* an = xmlTextReaderConstLocalName(r);
                        if (is(an, "r")) {
                            std::uint32_t rr, cc;
                            parse_ref(sv(xmlTextReaderConstValue(r)), rr, cc);
                            // Just the column is used. The row comes from the enclosing <row>, and
                            // a malformed reference leaves the assumed column in force.
                            if (cc)
                                col_no = cc;
                        } else if (is(an, "t")) {
                            cell_t = sv(xmlTextReaderConstValue(r));
                        } else if (is(an, "s")) {
                            const auto v = sv(xmlTextReaderConstValue(r));
                            std::from_chars(v.data(), v.data() + v.size(), cell_style);
                        }
                    }
                    xmlTextReaderMoveToElement(r);
                    // Counted for blank cells too, so formatted but empty areas belong to the
                    // sheet's extent.
                    max_row = std::max<std::size_t>(max_row, row_no);
                    max_col = std::max<std::size_t>(max_col, col_no);
                    // An empty <c/> has no end event; marking it as open would make the cells
                    // after it look like its content.
                    if (empty) {
                        in_cell = false;
                        if (cell_t == "inlineStr")
                            finish_cell();
                    } else {
                        in_cell = true;
                        cell_depth = depth;
                    }
                } else if (is(name, "row")) {
                    if (in_row)
                        finish_row();
                    ++row_no;
                    col_no = 0;
                    in_row = true;
                    row_depth = depth;
                    bool has_props = false;
                    while (xmlTextReaderMoveToNextAttribute(r) == 1) {
                        const xmlChar* an = xmlTextReaderConstLocalName(r);
                        const auto v = sv(xmlTextReaderConstValue(r));
                        if (is(an, "r")) {
                            std::uint32_t n = 0;
                            std::from_chars(v.data(), v.data() + v.size(), n);
                            // A number outside Excel's range is ignored, and the row keeps its
                            // place after the previous one.
                            if (n >= 1 && n <= 1048576)
                                row_no = n;
                            continue;
                        }
                        // Neither r nor spans says how a row looks, so they do not count as
                        // properties. Any other attribute keeps the row even when it has no cells.
                        if (is(an, "spans"))
                            continue;
                        has_props = true;
                        if (is(an, "hidden")) {
                            row.hidden = v == "1" || v == "true";
                        } else if (is(an, "ht")) {
                            double h = 0;
                            if (std::from_chars(v.data(), v.data() + v.size(), h).ec == std::errc())
                                row.height = h;
                        } else if (is(an, "customHeight")) {
                            row.custom_height = v == "1" || v == "true";
                        }
                    }
                    xmlTextReaderMoveToElement(r);
                    row.number = row_no;
                    row.has_properties = has_props;
                    // Rows of a table are alike: size for the previous one.
                    row.cells.reserve(last_width);
                    // A self-closing row sends no end event and is finished on the spot.
                    if (empty)
                        finish_row();
                } else if (is(name, "mergeCell")) {
                    while (xmlTextReaderMoveToNextAttribute(r) == 1) {
                        if (is(xmlTextReaderConstLocalName(r), "ref"))
                            if (auto range = parse_range(sv(xmlTextReaderConstValue(r))))
                                merged.push_back(*range);
                    }
                    xmlTextReaderMoveToElement(r);
                }
            } else if (type == XML_READER_TYPE_END_ELEMENT) {
                const int depth = xmlTextReaderDepth(r);
                if (skip_depth >= 0) {
                    if (depth == skip_depth)
                        skip_depth = -1;
                    return;
                }
                // Tested from the inside out: the text element closes before its cell, and the
                // cell before its row.
                if (text_depth >= 0 && depth == text_depth) {
                    text_depth = -1;
                } else if (in_cell && depth == cell_depth) {
                    finish_cell();
                } else if (in_row && depth == row_depth) {
                    finish_row();
                } else if (in_is && is(xmlTextReaderConstLocalName(r), "is")) {
                    // Once <is> is closed, a <v> in the same cell is accepted again.
                    in_is = false;
                }
            } else if (text_depth >= 0 && skip_depth < 0 &&
                       (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                        type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE)) {
                // One value can arrive as several nodes, for example text followed by CDATA, so
                // each is appended.
                append_cell_text(value, sv(xmlTextReaderConstValue(r)));
            }
        });
        if (in_row)
            finish_row();

        // A stable sort keeps repeated row numbers in file order, which makes the first of them
        // the record the others are merged into.
        if (!std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.number < b.number; }))
            std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
        // A row number repeated in the file: merge into the first record.
        for (std::size_t i = 1; i < rows.size();) {
            // Compares with the row before. After a merge i stays where it is, so a third row with
            // the same number is merged as well.
            if (rows[i].number == rows[i - 1].number) {
                auto& keep = rows[i - 1];
                for (auto& c : rows[i].cells)
                    keep.cells.push_back(std::move(c));
                // The added cells stand behind the kept ones and are sorted in. For a column
                // present in both, the first record's cell stays ahead and is the one found.
                std::stable_sort(keep.cells.begin(), keep.cells.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        rows.shrink_to_fit();
        SheetBuilder::extent(*sheet, max_row, max_col);
        return sheet;
    }
};

// These are defined here, where Impl is a complete type, because destroying or replacing a
// unique_ptr<Impl> needs its definition.
XlsxWorkbook::XlsxWorkbook(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook::~XlsxWorkbook() = default;

// The checks run from general to specific, so that each kind of wrong file gets its own advice
// before the zip library is involved.
XlsxWorkbook XlsxWorkbook::open(const std::filesystem::path& path)
{
    init_libxml();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status))
        throw kvr::UserError("Could not find the workbook '" + path.string() +
                             "'. Check that the file is still there (it may have been moved or renamed) "
                             "and load it again.");
    if (std::filesystem::is_directory(status))
        throw kvr::UserError(quoted(path) + " is a folder, not an Excel workbook. Choose the .xlsx or .xlsm file itself.");

    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw kvr::UserError("Could not read " + quoted(path) + " (" + std::generic_category().message(errno) +
                             "). Close any program that has it locked, check that you may read it, "
                             "and load it again.");
    // The first 4,096 bytes are enough to recognise the file's kind; the buffer is then cut to
    // what was really read, so a short file is not padded with zeros.
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    in.close();

    if (head.empty())
        throw kvr::UserError(quoted(path) +
                             " is empty (0 bytes), so it holds no workbook; it may not have finished copying "
                             "or downloading. Copy or download it again, or open the original in Excel and "
                             "save it as .xlsx, then load it again.");
    static const std::string kOle("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    if (head.compare(0, kOle.size(), kOle) == 0) {
        // Excel stores a password-protected workbook as an OLE compound file
        // whose "EncryptedPackage" stream holds the real, encrypted package.
        std::ifstream whole(path, std::ios::binary);
        // The whole file is read because the name of the stream can stand anywhere in it.
        std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
        // Names in a compound file are stored as UTF-16 with the low byte first, so each of these
        // letters is followed by a zero byte.
        const std::string marker = [] {
            std::string s;
            for (char c : std::string("EncryptedPackage")) {
                s += c;
                s += '\0';
            }
            return s;
        }();
        if (bytes.find(marker) != std::string::npos)
            throw kvr::UserError(quoted(path) +
                                 " is password-protected, and a protected workbook cannot be read. Open it in "
                                 "Excel, remove the password (File > Info > Protect Workbook > Encrypt with "
                                 "Password, then clear it), save it as .xlsx, then load it again.");
        throw kvr::UserError(quoted(path) +
                             " is an old-format Excel file (.xls), not an .xlsx workbook." + kResave);
    }

    // Excel keeps "~$<name>" beside an open workbook; a file dialog shows it
    // next to the workbook, and it is easily picked instead.
    if (path.filename().string().rfind("~$", 0) == 0 && head.compare(0, 2, "PK") != 0)
        throw kvr::UserError(quoted(path) +
                             " is the lock file Excel keeps beside a workbook while it is open, not the workbook "
                             "itself. Choose the workbook (the .xlsx or .xlsm file beside it whose name ends the "
                             "same way) and load it again.");

    zip_error_t zerr;
    zip_error_init(&zerr);
    int code = 0;
    zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
    zip_error_fini(&zerr);
    if (!raw) {
        // A file that starts like a zip but does not open is most likely cut short, since a zip
        // keeps its directory at the end. It is reported as damaged, not as another kind of file.
        if (head.compare(0, 2, "PK") == 0) {
            zip_error_t e;
            zip_error_init_with_code(&e, code);
            const std::string why = zip_error_strerror(&e);
            zip_error_fini(&e);
            fail_damaged(path, "the zip package cannot be opened: " + why);
        }
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ)
            throw kvr::UserError("Could not read " + quoted(path) +
                                 ". Close any program that has it locked, check that you may read it, "
                                 "and load it again.");
        fail_not_workbook(path, sniff(head));
    }

    auto impl = std::make_unique<Impl>();
    impl->path = path;
    // From here on the archive is owned by impl and is closed when any of the errors below is
    // thrown.
    impl->zip.reset(raw);

    // The workbook part, through the package relationships.
    std::string workbook_part;
    for (const auto& [id, rel] : impl->relationships("")) {
        if (ends_with(rel.first, "/officeDocument"))
            workbook_part = rel.second;
    }
    // With no relationship, or one that leads nowhere, the name Excel itself uses is tried.
    if (workbook_part.empty() || impl->locate(workbook_part) < 0)
        workbook_part = "xl/workbook.xml";
    // Without a workbook part the package is checked for other known formats, so the message can
    // say what the file is.
    if (impl->locate(workbook_part) < 0) {
        if (impl->locate("xl/workbook.bin") >= 0)
            throw kvr::UserError(quoted(path) + " is an Excel binary workbook (.xlsb), which cannot be read." + kResave);
        if (impl->locate("word/document.xml") >= 0)
            fail_not_workbook(path, "it is a Word document");
        if (const auto mime = impl->read_member("mimetype"); mime && mime->find("opendocument.spreadsheet") != std::string::npos)
            fail_not_workbook(path, "it is an OpenDocument spreadsheet (.ods)");
        fail_not_workbook(path, "it is a zip archive without a workbook inside");
    }

    Doc doc = impl->parse_small(workbook_part, true);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !is(root->name, "workbook"))
        fail_not_workbook(path, "its main part is not a workbook");
    // The date system must be known before a sheet is parsed, because fill_value() bakes it into
    // the stored serials.
    if (xmlNode* pr = child(root, "workbookPr")) {
        const std::string v = attr(pr, "date1904");
        impl->date1904 = v == "1" || v == "true";
    }
    // Needed twice: for the styles and strings just below, and to find the part behind each sheet
    // entry.
    const auto rels = impl->relationships(workbook_part);
    for (const auto& [id, rel] : rels) {
        // The strings part is merely noted, because it can be large and is needed just when a
        // sheet is read. Styles are loaded at once.
        if (ends_with(rel.first, "/sharedStrings"))
            impl->shared_strings_part = rel.second;
        else if (ends_with(rel.first, "/styles"))
            impl->load_styles(rel.second);
    }
    each_element(child(root, "sheets"), "sheet", [&](xmlNode* s) {
        SheetInfo info;
        info.name = attr(s, "name");
        const std::string state = attr(s, "state");
        // Any other state, including a missing one, means visible.
        info.state = state == "hidden" ? SheetState::Hidden
                     : state == "veryHidden" ? SheetState::VeryHidden
                                             : SheetState::Visible;
        const std::string rid = attr(s, "id");  // r:id, whatever the prefix
        std::string part;
        // An id without a relationship leaves the part name empty; the sheet is still listed, and
        // loads as empty.
        if (auto it = rels.find(rid); it != rels.end()) {
            part = it->second.second;
            info.is_chartsheet = ends_with(it->second.first, "/chartsheet");
        }
        impl->infos.push_back(std::move(info));
        impl->sheet_parts.push_back(part);
    });
    if (!child(root, "sheets"))
        fail_damaged(path, "the workbook part lists no sheets");
    // Gives every sheet an empty slot, so that sheet() can test and fill it by index.
    impl->parsed.resize(impl->infos.size());
    return XlsxWorkbook(std::move(impl));
}

const std::vector<SheetInfo>& XlsxWorkbook::sheets() const { return m_impl->infos; }

std::vector<std::string> XlsxWorkbook::sheet_names() const
{
    std::vector<std::string> out;
    for (const auto& s : m_impl->infos)
        out.push_back(s.name);
    return out;
}

bool XlsxWorkbook::date1904() const { return m_impl->date1904; }

// Index from 0 in workbook order. The first call for a sheet parses it and may throw
// kvr::UserError; later calls return the stored one. The reference is valid as long as the
// workbook's data lives. Because it fills the cache, calls from several threads need a lock
// outside.
const Sheet& XlsxWorkbook::sheet(std::size_t index)
{
    if (index >= m_impl->infos.size())
        throw std::out_of_range("sheet index out of range");
    if (!m_impl->parsed[index])
        m_impl->parsed[index] = m_impl->load_sheet(index);
    return *m_impl->parsed[index];
}

// Compares names byte by byte, so case matters. Just the matching sheet is parsed; null means
// there is no such name, while a sheet that cannot be read throws.
const Sheet* XlsxWorkbook::sheet(const std::string& name)
{
    for (std::size_t i = 0; i < m_impl->infos.size(); ++i)
        if (m_impl->infos[i].name == name)
            return &sheet(i);
    return nullptr;
}

}  // namespace kvr::office
