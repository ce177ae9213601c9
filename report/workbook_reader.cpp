/*
 * Turns the inventory sheet of an Excel workbook into asset rows, job details and a report title.
 * Each sheet is scanned for a plausible header row and scored, and the best candidate is chosen by
 * visibility, score and then the year in its name. The header texts are mapped to known columns
 * through the alias table kColumns, the rows above the header give the properties, notes and
 * title, and the rows below it become inventory records. Text is compared in a normalised form
 * from spaced() and lower(), while stored values pass through clean_text. Problems the user must
 * solve are thrown as kvr::UserError.
 */
#include "report/workbook_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <sstream>
#include <utility>

#include <QDate>
#include <QString>

#include "analytics/severity.h"
#include "base/text.h"
#include "base/user_error.h"

namespace kvr::report {
namespace {

using base::lower;

using base::trim;
using base::trim_view;

using office::Cell;
using office::Sheet;

// Scans look at this many columns at most.
constexpr std::size_t kScanWidth = 22;
// A header further down than this row is not found, so the sheet does not become a candidate.
constexpr std::size_t kHeaderSearchRows = 60;

// ---------------------------------------------------------------- text helpers

// Decodes the UTF-8 code point at s[i], advancing i; invalid bytes read as
// themselves so that nothing is lost.
char32_t next_code_point(std::string_view s, std::size_t& i)
{
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
    // the ASCII test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 110 starts two bytes, 1110 three and 11110 four. Anything
    // else, such as a stray continuation byte, counts as one.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence that would run past the end is read as a single byte, which keeps the loop below
    // inside the string.
    if (i + static_cast<std::size_t>(len) > s.size())
        len = 1;
    // The lead byte keeps only its payload bits, and each further byte adds six. For C3 A9 that is
    // 3, then 3 * 64 + 0x29 = 0xE9, the letter é.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

// Length in characters rather than bytes, so that accented text is not rated longer than it reads:
// "é" counts as one although it takes two bytes.
std::size_t code_points(std::string_view s)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        next_code_point(s, i);
        ++n;
    }
    return n;
}

bool contains(std::string_view hay, std::string_view needle)
{
    return hay.find(needle) != std::string_view::npos;
}

// The size test must come first, because the unsigned subtraction would wrap round for a tail
// longer than the text.
bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A header or label as a reader sees it: cleaned, with every run of white
// space read as one blank and none at the ends. Headers come with line
// breaks typed to wrap them, doubled blanks and no-break spaces (report
// exports put one between the words of every header), and each must match
// the plain spelling.
std::string spaced(std::string_view text)
{
    // Cleaning comes first so that no-break spaces become ordinary blanks and soft hyphens or
    // zero-width characters inside a word vanish before the comparison.
    const std::string cleaned = clean_text(text);
    std::string out;
    out.reserve(cleaned.size());
    // A blank is only remembered here and written when the next visible character arrives. That
    // drops trailing blanks, and the test for an empty result drops leading ones: "  IR \n Photo "
    // becomes "IR Photo".
    bool blank = false;
    for (std::size_t i = 0; i < cleaned.size();) {
        const std::size_t at = i;
        next_code_point(cleaned, i);
        // A view of the whole character, so that a multi-byte one is tested and copied in one
        // piece.
        const std::string_view cp(cleaned.data() + at, i - at);
        if (trim_view(cp).empty()) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += cp;
    }
    return out;
}

std::string spaced(const Cell& cell)
{
    return spaced(office::to_text(cell));
}

// How a name is quoted in the diagnostic line and the failure messages:
// like a printed Python string, so the names read unambiguously (a trailing
// blank shows inside the quotes).
std::string quote(std::string_view s)
{
    const bool has_single = contains(s, "'");
    // Double quotes are used only for text that has a single quote and no double one, such as
    // "O'Brien". Text with both kinds stays in single quotes and has its single quotes escaped.
    const char q = has_single && !contains(s, "\"") ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        // The unsigned value keeps UTF-8 bytes out of the control character test below, so they
        // are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == q || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", u);
            out += b;
        } else {
            out += c;
        }
    }
    out += q;
    return out;
}

// ---------------------------------------------------------------- sheet helpers

std::size_t scan_cols(const Sheet& sheet)
{
    return std::min(kScanWidth, sheet.max_col());
}

// Filled cells of a row within the scan width, left to right.
template <typename F>
void each_filled(const Sheet& sheet, std::size_t row, std::size_t ncols, F&& f)
{
    // A row the sheet does not hold yields no calls of f. The early break further down relies on
    // the cells being stored in ascending column order.
    const Sheet::Row* r = sheet.row(row);
    if (!r)
        return;
    for (const auto& [col, cell] : r->cells) {
        if (col > ncols)
            break;
        if (office::truthy(cell))
            f(static_cast<std::size_t>(col), cell);
    }
}

// ---------------------------------------------------------------- header

const std::vector<std::string_view> kTargetWords = {
    "equipment label", "equipment", "make", "model", "rating", "ir photo",
    "comments", "severity", "criticality", "room", "location", "building"};

// A sheet that seems to hold an inventory, with its header row and the score it competes with.
// find_candidate fills the header part; read_excel adds the index, name and visibility, since only
// it knows the sheet's place in the workbook.
struct Candidate {
    std::size_t sheet_index = 0;
    std::string sheet_name;
    bool visible = true;
    std::size_t header_row = 0;
    // One point for each target word found, 5 for a job details block above the header and 3 for
    // an asset number heading, so at most 12 + 5 + 3 = 20.
    int score = 0;
    // Trimmed header text → column: order of first appearance, rightmost
    // column for a repeated text.
    std::vector<std::pair<std::string, std::size_t>> headers;
};

using HeaderMap = std::vector<std::pair<std::string, std::size_t>>;
// Declared ahead because find_candidate needs it, while its definition depends on kColumns and
// map_column further down.
bool heads_more_than_the_asset_number(const HeaderMap& headers);

// Tests the rows from the top and returns the first acceptable one; a better row further down is
// not considered. Returns nullopt when no row within the search range qualifies.
std::optional<Candidate> find_candidate(const Sheet& sheet)
{
    const std::size_t ncols = scan_cols(sheet);
    const std::size_t last = std::min(kHeaderSearchRows, sheet.max_row());
    for (std::size_t r = 1; r <= last; ++r) {
        // The row's texts in lower case, joined by single blanks. A target word is searched in the
        // whole line, so it may also be made up of neighbouring cells.
        std::string joined;
        each_filled(sheet, r, ncols, [&](std::size_t, const Cell& cell) {
            const std::string text = lower(spaced(cell));
            if (text.empty())
                return;
            if (!joined.empty())
                joined += ' ';
            joined += text;
        });
        // Overlapping words count separately: a row with "Equipment Label" and "Make" scores 3,
        // for "equipment label", "equipment" and "make".
        int score = 0;
        for (auto word : kTargetWords)
            if (contains(joined, word))
                ++score;
        // Wording that points to the asset number column. It lets a row with few known headers
        // through this first test, whereas a row without it needs at least five target words.
        const bool ident = (contains(joined, "kvr") && contains(joined, "infrared")) ||
                           contains(joined, "asset tag") || contains(joined, "tag no");
        if (!ident && score < 5)
            continue;

        Candidate c;
        c.header_row = r;
        each_filled(sheet, r, ncols, [&](std::size_t col, const Cell& cell) {
            std::string text = spaced(cell);
            if (text.empty())
                return;
            // A repeated header keeps its place in the list but takes the later column: "Comments"
            // in columns 10 and 14 ends up as 14. The comparison is case-sensitive, so "Make" and
            // "MAKE" remain two entries.
            auto it = std::find_if(c.headers.begin(), c.headers.end(), [&](const auto& h) { return h.first == text; });
            if (it != c.headers.end())
                it->second = col;
            else
                c.headers.emplace_back(std::move(text), col);
        });
        // A title or a job detail that names the identifier ("KVR Infrared
        // Services - IR Scan 2025", "Prepared by: KVR Infrared") is not the
        // header row: taken for it, it would turn the job details and the
        // real header into asset rows and lose every other column.
        if (score < 5 && !heads_more_than_the_asset_number(c.headers))
            continue;

        // Text of all rows above the header, used to recognise a sheet that starts with job
        // details.
        std::string above;
        for (std::size_t a = 1; a < r; ++a)
            each_filled(sheet, a, ncols, [&](std::size_t, const Cell& cell) {
                above += lower(spaced(cell));
                above += ' ';
            });
        // The bonus is given once, even when both labels are present.
        if (contains(above, "site name") || contains(above, "technician notes"))
            score += 5;
        if (ident)
            score += 3;
        c.score = score;
        return c;
    }
    return std::nullopt;
}

// The largest 19xx or 20xx found anywhere in the name, also inside longer
// runs of digits; 0 when there is none.
int year_in(std::string_view name)
{
    // Every window of four characters is tried, which is how years inside longer digit runs are
    // found: in "12025" the window "1202" is rejected and "2025" accepted.
    int best = 0;
    for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
        const std::string_view four = name.substr(i, 4);
        if (!std::all_of(four.begin(), four.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (four.substr(0, 2) != "19" && four.substr(0, 2) != "20")
            continue;
        best = std::max(best, (four[0] - '0') * 1000 + (four[1] - '0') * 100 + (four[2] - '0') * 10 + (four[3] - '0'));
    }
    return best;
}

// This year's sheet first, then earlier years (most recent first), then
// later years (nearest first), then sheets without a year.
std::pair<int, int> year_rank(std::string_view name, int current_year)
{
    // The pairs compare by group first and distance second. With 2025 as the current year, 2025
    // gives {0, 0}, 2024 gives {1, 1}, 2022 gives {1, 3}, 2026 gives {2, 1} and a name without a
    // year {3, 0}.
    const int y = year_in(name);
    if (y == 0)
        return {3, 0};
    if (y == current_year)
        return {0, 0};
    if (y < current_year)
        return {1, current_year - y};
    return {2, y - current_year};
}

// ---------------------------------------------------------------- columns

struct ColumnRule {
    // Must be one of InventoryRow::keys, because read_excel turns it into an index into that
    // array.
    std::string_view key;
    // In order of preference. The first one is also the heading that inventory_headers returns for
    // the column.
    std::vector<std::string_view> aliases;
    // Whether a header that merely contains an alias is accepted when no header equals one.
    bool substring;
};

// The asset number rule must stay first, as heads_more_than_the_asset_number takes it from the
// front. "Equipment" has to match exactly, or it would also claim "Equipment Label" and "Equipment
// Rating (V, A)".
const std::vector<ColumnRule> kColumns = {
    {"kvr", {"KVR Infrared No.", "Asset Tag No.", "Asset Tag", "Asset No.", "Asset Number", "Tag No.", "KVR Infrared", "KVR"}, true},
    {"bldg", {"Building"}, true},
    {"loc", {"Room / Location", "Location", "Room"}, true},
    {"label", {"Equipment Label"}, true},
    {"equip", {"Equipment"}, false},
    {"make", {"Make"}, true},
    {"model", {"Model"}, true},
    {"rating", {"Equipment Rating (V, A)", "Rating"}, true},
    {"photo", {"IR Photo"}, true},
    {"comments", {"Comments"}, true},
    {"sev", {"Severity"}, true},
    {"crit", {"Criticality"}, true},
};

// Finds the column for a rule in two passes, exact matches before partial ones, ignoring case.
// Different rules may return the same column: a lone "Building Location" header serves both the
// building and the location.
std::optional<std::size_t> map_column(const ColumnRule& rule,
                                      const std::vector<std::pair<std::string, std::size_t>>& headers)
{
    std::vector<std::string> lowered;
    lowered.reserve(headers.size());
    for (const auto& h : headers)
        lowered.push_back(lower(h.first));
    // The alias order outranks the order of the headers: with "Room" and "Location" as separate
    // columns, "Location" is taken even if it stands further right.
    for (auto alias : rule.aliases) {
        const std::string a = lower(alias);
        for (std::size_t i = 0; i < headers.size(); ++i)
            if (lowered[i] == a)
                return headers[i].second;
    }
    if (!rule.substring)
        return std::nullopt;
    // Reached only when no alias equals a header, so a partial match such as "Equipment Make"
    // cannot displace an exact "Make".
    for (auto alias : rule.aliases) {
        const std::string a = lower(alias);
        for (std::size_t i = 0; i < headers.size(); ++i)
            if (contains(lowered[i], a))
                return headers[i].second;
    }
    return std::nullopt;
}

// The asset-number column and, in another cell, at least one more column.
bool heads_more_than_the_asset_number(const HeaderMap& headers)
{
    const auto asset = map_column(kColumns.front(), headers);
    if (!asset)
        return false;
    // A second rule that matches the same cell proves nothing: "Prepared by: KVR Infrared,
    // Building 4" satisfies both the asset number and the building rule, yet it is a single cell
    // of text.
    return std::any_of(kColumns.begin() + 1, kColumns.end(), [&](const ColumnRule& rule) {
        const auto col = map_column(rule, headers);
        return col && *col != *asset;
    });
}

// ---------------------------------------------------------------- job details

struct PropertyRule {
    // A pointer to member lets one loop fill the differently named string fields.
    std::string ReportProperties::*member;
    // Written in lower case and without a closing colon, the form that label_key produces.
    std::vector<std::string_view> labels;
};

const std::vector<PropertyRule> kProperties = {
    {&ReportProperties::site_name, {"site name"}},
    {&ReportProperties::site_location, {"site location"}},
    {&ReportProperties::company, {"company name", "company"}},
    {&ReportProperties::contact, {"contact person", "contact"}},
    {&ReportProperties::phone, {"phone"}},
    {&ReportProperties::email, {"email"}},
    {&ReportProperties::inspection_date, {"inspection date", "date"}},
    {&ReportProperties::thermographer, {"thermographer"}},
    {&ReportProperties::certification, {"certification no", "certification no.", "cert no", "cert no.", "certification"}},
};

// Brings a cell into the form of the labels in kProperties: "Site Name :" loses its colon and then
// the blank before it, giving "site name". Full stops stay, which is why "cert no." is listed
// beside "cert no".
std::string label_key(const Cell& cell)
{
    std::string t = lower(spaced(cell));
    while (!t.empty() && t.back() == ':')
        t.pop_back();
    return trim(t);
}

// A property's value as text: dates lose their (midnight) time.
std::string property_value(const Cell& cell)
{
    // Real date cells are formatted from their parts, for example as 2025-03-07. Cells holding
    // only a time of day go through the text path below.
    if (cell.type == Cell::Type::DateTime && !cell.time_only) {
        const auto p = *office::date_parts(cell);
        char b[16];
        std::snprintf(b, sizeof b, "%04d-%02d-%02d", p.year, p.month, p.day);
        return b;
    }
    std::string text = office::to_text(cell);
    // Handles dates that arrive as text: "2025-03-07 00:00:00" becomes "2025-03-07". At most one
    // ending is removed, and times other than midnight stay.
    for (std::string_view tail : {" 00:00:00", "T00:00:00", " 00:00", "T00:00"}) {
        if (ends_with(text, tail)) {
            text.resize(text.size() - tail.size());
            break;
        }
    }
    return clean_text(trim(text));
}

// Looks for known labels in the rows above the header and takes each value from the same row. The
// first value found for a property stays, so a later "Contact" cannot replace what "Contact
// person" supplied, but it can fill a property that is still empty.
void read_properties(const Sheet& sheet, std::size_t header_row, ReportProperties& props)
{
    const std::size_t ncols = scan_cols(sheet);
    for (std::size_t r = 1; r < header_row; ++r) {
        each_filled(sheet, r, ncols, [&](std::size_t col, const Cell& cell) {
            const std::string key = label_key(cell);
            for (const auto& rule : kProperties) {
                std::string& target = props.*(rule.member);
                if (!target.empty() || std::find(rule.labels.begin(), rule.labels.end(), key) == rule.labels.end())
                    continue;
                // The value is the next cell to the right that is neither
                // blank nor another label.
                for (std::size_t c = col + 1; c <= ncols + 1; ++c) {
                    // The search goes one column past the scan width, so that a label in the last
                    // scanned column still has a neighbour to read.
                    const Cell& v = sheet.cell(r, c);
                    const std::string text = trim(office::to_text(v));
                    if (text.empty() || ends_with(text, ":"))
                        continue;
                    target = property_value(v);
                    break;
                }
            }
        });
    }
}

// Picks the longest text near the "technician notes" label, from the merged ranges first and from
// single cells if those give too little. Returns an empty string when neither holds text.
std::string tech_notes(const Sheet& sheet, std::size_t header_row)
{
    const std::size_t ncols = scan_cols(sheet);
    // Stays at the top row when there is no label, which makes the whole area above the header
    // eligible. With several labels the lowest one counts.
    std::size_t notes_row = 1;
    for (std::size_t r = 1; r < header_row; ++r)
        each_filled(sheet, r, ncols, [&](std::size_t, const Cell& cell) {
            if (contains(lower(spaced(cell)), "technician notes"))
                notes_row = r;
        });

    std::string best;
    // Only a strictly longer text replaces the best one, so the first of two equally long texts is
    // kept.
    std::size_t best_len = 0;
    for (const auto& range : sheet.merged()) {
        if (range.first_row < notes_row || range.first_row > header_row)
            continue;
        // The content of a merged range is held by its top left cell.
        std::string text = office::to_text(sheet.cell(range.first_row, range.first_col));
        const std::size_t len = code_points(text);
        if (len > best_len) {
            best = std::move(text);
            best_len = len;
        }
    }
    // Fewer than 40 characters is taken as a sign that the notes are not in a merged range. The
    // short text stays in the running and is replaced only by a longer one.
    if (best_len < 40) {
        for (std::size_t r = notes_row; r < header_row; ++r)
            each_filled(sheet, r, ncols, [&](std::size_t, const Cell& cell) {
                std::string text = office::to_text(cell);
                // Cells with the label text itself are passed over here, so the label cannot be
                // returned as the notes.
                if (contains(lower(spaced(text)), "technician notes"))
                    return;
                const std::size_t len = code_points(text);
                if (len > best_len) {
                    best = std::move(text);
                    best_len = len;
                }
            });
    }
    return clean_text(trim(best));
}

// "ir scan" or "inspection", optional blanks, then 20 and two digits.
bool looks_like_title(std::string_view lowered)
{
    // Only white space may stand between the word and the year: "ir scan 2025" and
    // "inspection2024" match, "ir scan - 2025" does not.
    for (std::string_view word : {std::string_view("ir scan"), std::string_view("inspection")}) {
        // Later occurrences are tried too, so "inspection report, inspection 2025" is recognised
        // by its second one.
        for (std::size_t pos = lowered.find(word); pos != std::string_view::npos; pos = lowered.find(word, pos + 1)) {
            std::size_t i = pos + word.size();
            while (i < lowered.size() && std::isspace(static_cast<unsigned char>(lowered[i])))
                ++i;
            if (i + 4 <= lowered.size() && lowered[i] == '2' && lowered[i + 1] == '0' &&
                std::isdigit(static_cast<unsigned char>(lowered[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(lowered[i + 3])))
                return true;
        }
    }
    return false;
}

// Returns the first cell that looks like a title, reading from the top down to and including the
// header row, or else a title built from the site name.
std::string report_title(const Sheet& sheet, std::size_t header_row, const std::string& site_name)
{
    const std::size_t ncols = scan_cols(sheet);
    for (std::size_t r = 1; r <= header_row; ++r) {
        std::string found;
        each_filled(sheet, r, ncols, [&](std::size_t, const Cell& cell) {
            // each_filled cannot be stopped from inside, so once a title is found the remaining
            // cells of the row are ignored here.
            if (!found.empty())
                return;
            // The normalised form serves only for the test; the title keeps its own capitals and
            // inner spacing.
            const std::string text = office::to_text(cell);
            if (looks_like_title(lower(spaced(text))))
                found = text;
        });
        if (!found.empty())
            return clean_text(trim(found));
    }
    // Without a site name the text ends in a dangling dash, which the loop below removes to leave
    // "Electrical IR Scan".
    std::string title = "Electrical IR Scan - " + site_name;
    const auto strip = [](char c) { return c == ' ' || c == '-'; };
    while (!title.empty() && strip(title.back()))
        title.pop_back();
    std::size_t b = 0;
    while (b < title.size() && strip(title[b]))
        ++b;
    return title.substr(b);
}

int clock_year()
{
    return QDate::currentDate().year();
}

}  // namespace

// ================================================================ public

std::string* InventoryRow::field(std::string_view key)
{
    // Reuses the const lookup. Casting the const away is valid because this overload runs on a
    // non-const object.
    return const_cast<std::string*>(std::as_const(*this).field(key));
}

// The member list must have the same order as InventoryRow::keys, as the position of the key
// selects the member. An unknown key gives nullptr.
const std::string* InventoryRow::field(std::string_view key) const
{
    const std::string* members[] = {&kvr, &bldg, &loc, &label, &equip, &make, &model, &rating, &photo, &comments, &sev, &crit};
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key)
            return members[i];
    return nullptr;
}

// The preferred heading of each column in the order of InventoryRow::keys, built on the first call
// and shared afterwards. That call must come after kColumns is initialised, so not from another
// file's static initialisers.
const std::array<std::string_view, 12>& inventory_headers()
{
    static const std::array<std::string_view, 12> headers = [] {
        std::array<std::string_view, 12> out{};
        for (std::size_t i = 0; i < InventoryRow::keys.size(); ++i)
            for (const auto& rule : kColumns)
                if (rule.key == InventoryRow::keys[i])
                    out[i] = rule.aliases.front();
        return out;
    }();
    return headers;
}

// Replaces typographic dashes, quotes, ellipses and no-break spaces by plain ASCII and removes
// soft hyphens, byte order marks and zero-width spaces. Other characters, accented letters
// included, stay as they are.
std::string clean_text(std::string_view value)
{
    static const std::vector<std::pair<std::string_view, std::string_view>> kFix = {
        {"\u2010", "-"}, {"\u2011", "-"}, {"\u2012", "-"}, {"\u2013", "-"}, {"\u2014", "-"}, {"\u2015", "-"},
        {"\u2212", "-"},
        {"\u2018", "'"}, {"\u2019", "'"}, {"\u201A", "'"},
        {"\u201C", "\""}, {"\u201D", "\""},
        {"\u2026", "..."},
        {"\u00A0", " "},
        {"\u00AD", ""}, {"\uFEFF", ""}, {"\u200B", ""},
    };
    std::string out(value);
    // Every character to replace is a multi-byte sequence: plain text skips
    // the work.
    if (std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return out;
    for (const auto& [from, to] : kFix) {
        // The search resumes behind the inserted text. After a removal it stays at the same
        // position, so several unwanted characters in a row all go.
        for (std::size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size())
            out.replace(pos, from.size(), to);
    }
    return out;
}

std::string clean_text(const office::Cell& cell)
{
    return clean_text(office::to_text(cell));
}

// Wording about a repair in the comments outranks the severity: severity "3" with "Tightened lugs"
// counts as repaired on site. Otherwise a numeric severity decides, and an empty or unreadable one
// gives the potential problem label. The criticality has no influence.
std::string fault_label(std::string_view sev, std::string_view crit, std::string_view comments)
{
    (void)crit;
    const std::string c = lower(comments);
    if (contains(c, "repaired on site") || contains(c, "tightened"))
        return analytics::REPAIRED_ON_SITE;
    const std::string s = trim(sev);
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // std::from_chars does not accept a leading plus sign, so "+2" is read from the 2 on.
    if (first != last && *first == '+')
        ++first;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole text must be a number: "2 A" stops before its end and is rejected. from_chars also
    // accepts "inf" and "nan", hence the test for a finite value.
    if (s.empty() || ec != std::errc() || ptr != last || !std::isfinite(value))
        return analytics::POTENTIAL_PROBLEM;
    return analytics::tier_of_level(value);
}

std::string fault_color(std::string_view label)
{
    // The workbook's colours show a repair made on site as settled: green,
    // like every label that is not a repair tier.
    const bool repair = label == analytics::REPAIR_IMMEDIATELY || label == analytics::REPAIR_REQUIRED ||
                        label == analytics::POTENTIAL_PROBLEM;
    // tier_color is dereferenced only for the three repair labels, so it must hold a colour for
    // each of them. Any other label gets the reference colour.
    return "#" + (repair ? *analytics::tier_color(label) : std::string(analytics::COLOR_REFERENCE));
}

// A row counts as hidden when it is flagged so or its height is set to zero or less. Rows that are
// absent or carry no properties of their own count as visible.
bool row_hidden(const office::Sheet& sheet, std::size_t row)
{
    const Sheet::Row* r = sheet.row(row);
    if (!r || !r->has_properties)
        return false;
    return r->hidden || (r->height && *r->height <= 0);
}

WorkbookData read_excel(const std::filesystem::path& path, const ReadExcelOptions& options)
{
    auto workbook = office::XlsxWorkbook::open(path);
    return read_excel(workbook, options);
}

// Throws kvr::UserError when no sheet has a header row, when the chosen header has no asset number
// column, and when there are more assets than kMaxAssets.
WorkbookData read_excel(office::XlsxWorkbook& workbook, const ReadExcelOptions& options)
{
    std::ostream& out = options.diagnostics ? *options.diagnostics : std::cout;
    const int current_year = options.current_year.value_or(clock_year());

    const auto& infos = workbook.sheets();

    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        if (auto c = find_candidate(workbook.sheet(i))) {
            c->sheet_index = i;
            c->sheet_name = infos[i].name;
            c->visible = infos[i].state == office::SheetState::Visible;
            candidates.push_back(std::move(*c));
        }
    }
    if (candidates.empty()) {
        std::string names;
        for (const auto& info : infos)
            names += (names.empty() ? "" : ", ") + info.name;
        throw kvr::UserError("Could not find a 'KVR Infrared No.' header in any sheet.\nSheets present: " + names +
                             "\nSend me a screenshot of the inventory sheet's top rows.");
    }
    // Hidden sheets take part only when no visible sheet qualifies, whatever their score.
    if (std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.visible; }))
        std::erase_if(candidates, [](const Candidate& c) { return !c.visible; });
    // The year matters only between equal scores: a sheet from 2023 with 20 points beats this
    // year's with 15. Sheets equal in both keep their workbook order, as the sort is stable.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score)
            return a.score > b.score;
        return year_rank(a.sheet_name, current_year) < year_rank(b.sheet_name, current_year);
    });

    // Refers into the vector, so candidates must not be changed or reordered from here on.
    const Candidate& chosen = candidates.front();
    const Sheet& sheet = workbook.sheet(chosen.sheet_index);
    const std::size_t h = chosen.header_row;
    {
        std::string list;
        for (const auto& c : candidates)
            list += (list.empty() ? "" : ", ") + std::string("(") + quote(c.sheet_name) + ", " + std::to_string(c.score) + ")";
        out << "  using sheet '" << chosen.sheet_name << "', header on row " << h << " (candidates: [" << list
            << "])" << std::endl;
    }

    // Columns without a matching header are left out, and their fields stay empty in every record.
    std::vector<std::pair<std::string_view, std::size_t>> columns;
    for (const auto& rule : kColumns)
        if (auto col = map_column(rule, chosen.headers))
            columns.emplace_back(rule.key, *col);
    // Member offsets looked up once, not per cell.
    std::vector<std::pair<std::size_t, std::size_t>> fields;  // (index into keys, column)
    for (const auto& [key, col] : columns)
        fields.emplace_back(static_cast<std::size_t>(std::find(InventoryRow::keys.begin(), InventoryRow::keys.end(), key) -
                                                     InventoryRow::keys.begin()),
                            col);
    // The column can be missing when a row was accepted for its five or more target words without
    // any asset number heading.
    const auto kvr_col = std::find_if(columns.begin(), columns.end(), [](const auto& c) { return c.first == "kvr"; });
    if (kvr_col == columns.end()) {
        std::string seen;
        for (const auto& hdr : chosen.headers)
            seen += (seen.empty() ? "" : ", ") + quote(hdr.first);
        throw kvr::UserError("Found a header row but no KVR column. Headers seen: [" + seen + "]");
    }

    WorkbookData data;
    data.sheet_name = chosen.sheet_name;
    data.header_row = h;
    ReportProperties& props = data.props;
    // Has to run before report_title, which builds its fallback from the site name read here.
    read_properties(sheet, h, props);
    props.tech_notes = tech_notes(sheet, h);
    props.report_title = report_title(sheet, h, props.site_name);

    // Only this column decides whether a row is an asset; totals, remarks and blank lines without
    // a number are skipped.
    const std::size_t asset_col = kvr_col->second;
    data.rows.reserve(sheet.rows().size());
    for (const auto& row : sheet.rows()) {
        if (row.number <= h)
            continue;
        if (trim_view(office::to_text(sheet.cell(row.number, asset_col))).empty())
            continue;
        // Tested after the asset number, so hidden rows without one are not included in the
        // reported count.
        if (row_hidden(sheet, row.number)) {
            ++props.hidden_excluded;
            continue;
        }
        // Checked before a row is added: exactly kMaxAssets assets are accepted and the next
        // visible one fails. Hidden and unnumbered rows do not use up the limit.
        if (data.rows.size() == kMaxAssets)
            throw kvr::UserError("The inventory sheet '" + chosen.sheet_name + "' lists more than " +
                                 std::to_string(kMaxAssets) +
                                 " assets, more than one report can hold. Split the workbook (by building or "
                                 "area, or hide the rows of other sites) and build one report for each part.");
        InventoryRow rec;
        // Must follow the order of InventoryRow::keys, because the indexes in fields were computed
        // from that array.
        std::string* members[] = {&rec.kvr, &rec.bldg, &rec.loc, &rec.label, &rec.equip, &rec.make,
                                  &rec.model, &rec.rating, &rec.photo, &rec.comments, &rec.sev, &rec.crit};
        for (const auto& [index, col] : fields)
            *members[index] = clean_text(trim_view(office::to_text(sheet.cell(row.number, col))));
        data.rows.push_back(std::move(rec));
    }
    if (props.hidden_excluded > 0)
        out << "  " << props.hidden_excluded << " hidden row(s) in '" << chosen.sheet_name
            << "' excluded from the report" << std::endl;
    return data;
}

}  // namespace kvr::report
