/*
 * Turns year sheets of an inspection workbook, delta-T readings and findings into comparable
 * maintenance data. A sheet name gives the year, a header search finds the columns, and the
 * visible rows below it yield normalised asset keys; those keys join this year's rows to the prior
 * year's in the trend. Dates typed in many spellings go through one parser, which both the due
 * date and the scan history use. No state is kept between calls apart from the constant default
 * interval table. The scan history is a load, change and rewrite of one JSON file, so calls on the
 * same file must not overlap.
 */
#include "analytics/analytics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include <QString>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"

namespace kvr::analytics {
namespace {

using base::lower_ascii;

using base::trim;

using ojson = nlohmann::ordered_json;

// ASCII digits only, whatever the locale. Empty text is false, so callers that pass the result on
// to std::stoi or std::stoll never hand them an empty string.
bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number written the way a person or Python would accept it,
// independent of the process locale.
std::optional<double> parse_real(std::string_view text)
{
    // The trimmed copy must stay alive as long as v, which is a view into it.
    std::string t = trim(text);
    std::string_view v = t;
    // std::from_chars takes a leading minus but not a plus, so "+5" has to lose its sign first.
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    if (v.empty() || v.find_first_of("xX") != std::string_view::npos)
        return std::nullopt;
    double d = 0;
    // from_chars also reads "inf" and "nan", so the result may be non-finite; truncate() and
    // severity_from_deltaT() do their own checks for that.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // The end check makes the whole text count: "12 A" stops after the 2 and is refused. A number
    // too large for a double, such as "1e999", is refused through ec.
    if (ec != std::errc() || end != v.data() + v.size())
        return std::nullopt;
    return d;
}

std::optional<long long> truncate(double v)
{
    // Converting a double outside the range of long long is undefined, and the bound sits just
    // under 2^63 (about 9.223e18). Inside it the fraction is dropped toward zero: 7.9 gives 7 and
    // -7.9 gives -7.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
        return std::nullopt;
    return static_cast<long long>(std::trunc(v));
}

std::string whole_digits(double v)
{
    // The largest double has 309 digits before the point, so sign, digits and terminator fit.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

std::string key_of_text(std::string_view text)
{
    std::string t = trim(text);
    // "12.00" is how some sheets spell the asset 12.
    const auto dot = t.find('.');
    // Digits are required before the point and at least one zero, with nothing else, after it.
    // "12.00" becomes "12", while "12.", ".0", "12.50" and "A1.0" stay as they are.
    if (dot != std::string::npos && dot > 0 && dot + 1 < t.size() &&
        all_digits(std::string_view(t).substr(0, dot)) &&
        std::all_of(t.begin() + dot + 1, t.end(), [](char c) { return c == '0'; }))
        t.resize(dot);
    return t;
}

std::string key_of_float(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    // Infinity also equals its own truncation, so the tests above have to come first. Whole values
    // print without a point or exponent, which makes 12.0 give "12", the same key as the text
    // "12.00".
    if (std::trunc(v) == v)
        return whole_digits(v);
    return ojson(v).dump();  // shortest text that reads back, as Python prints it
}

std::string cell_text(const office::Cell& cell)
{
    return cell.empty() ? std::string() : trim(office::to_text(cell));
}

// ---- dates ----

constexpr const char* MONTHS[] = {"january", "february", "march",     "april",   "may",      "june",
                                  "july",    "august",   "september", "october", "november", "december"};

// A fixed ASCII set, so matching does not shift with the process locale.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// -1 marks a field the format has not filled yet. The struct is passed by value down the recursion
// in match_date(), so a failed attempt leaves nothing behind for the next one.
struct DateFields {
    int y = -1, m = -1, d = -1;
};

// A strptime-like match of the whole text: %Y four digits, %m and %d one or
// two digits, %B / %b English month names in any case, a blank in the
// format matches one or more blanks, anything else itself (any case).
bool match_date(std::string_view fmt, std::string_view s, DateFields f, DateFields& out)
{
    // Format and text must run out together, which refuses trailing text. out is written only
    // here, on a complete match.
    if (fmt.empty()) {
        if (!s.empty())
            return false;
        out = f;
        return true;
    }
    // Takes the whole run of blanks at once; no other length needs trying, since the formats in
    // use have no two blanks in a row and no field begins with one. At least one is required, so
    // "March 5,2024" does not fit "%B %d, %Y".
    if (fmt[0] == ' ') {
        size_t n = 0;
        while (n < s.size() && is_space(s[n]))
            ++n;
        return n > 0 && match_date(fmt.substr(1), s.substr(n), f, out);
    }
    // std::tolower is undefined for negative values, hence the casts for bytes above 127.
    if (fmt[0] != '%' || fmt.size() < 2) {
        if (s.empty() || std::tolower((unsigned char)s[0]) != std::tolower((unsigned char)fmt[0]))
            return false;
        return match_date(fmt.substr(1), s.substr(1), f, out);
    }
    const char code = fmt[1];
    const std::string_view rest = fmt.substr(2);
    if (code == 'Y') {
        if (s.size() < 4 || !all_digits(s.substr(0, 4)))
            return false;
        f.y = std::stoi(std::string(s.substr(0, 4)));
        return match_date(rest, s.substr(4), f, out);
    }
    if (code == 'm' || code == 'd') {
        // Two digits are tried before one, backing off if the value is out of range or the rest
        // fails to match. For "1/5/2024" the first two characters are "1/", not digits, so the
        // month is read as 1. The unsigned counter ends safely because the loop stops when it
        // reaches 0.
        for (size_t len = 2; len >= 1; --len) {
            if (s.size() < len || !all_digits(s.substr(0, len)))
                continue;
            const int v = std::stoi(std::string(s.substr(0, len)));
            if (v < 1 || v > (code == 'm' ? 12 : 31))
                continue;
            DateFields g = f;
            (code == 'm' ? g.m : g.d) = v;
            if (match_date(rest, s.substr(len), g, out))
                return true;
        }
        return false;
    }
    if (code == 'B' || code == 'b') {
        // Nine characters are enough for the longest month name, "september".
        const std::string low = lower_ascii(std::string(s.substr(0, std::min<size_t>(s.size(), 9))));
        for (int i = 0; i < 12; ++i) {
            const std::string_view name = code == 'B' ? std::string_view(MONTHS[i])
                                                      : std::string_view(MONTHS[i]).substr(0, 3);
            // Only the matched name is consumed, so the rest of the format must fit what follows:
            // with "%b %d %Y", "Sept 5 2024" matches "sep" and then fails, because the format
            // wants a blank where the "t" stands.
            if (std::string_view(low).starts_with(name)) {
                DateFields g = f;
                g.m = i + 1;
                if (match_date(rest, s.substr(name.size()), g, out))
                    return true;
            }
        }
        return false;
    }
    return false;
}

// ---- workbook ----

constexpr std::size_t HEADER_ROWS = 60;
// Narrower than MAP_COLS: columns 23 and 24 do not help to recognise a header row, but once it is
// found their texts are mapped too.
constexpr std::size_t HEADER_COLS = 22;
constexpr std::size_t MAP_COLS = 24;

// Order is priority in ColumnMap::find(). The bare "kvr" stands last because it also matches
// inside longer header texts.
constexpr const char* ASSET_NAMES[] = {"kvr infrared no.", "asset tag no.", "asset tag", "asset no.",
                                       "asset number",     "tag no.",       "kvr"};
// Counted by _find_header() as substrings of the joined row, so one cell "equipment label" scores
// both "equipment label" and "equipment".
constexpr const char* HEADER_HINTS[] = {"equipment label", "equipment", "make",        "model",
                                        "rating",          "ir photo",  "comments",    "severity",
                                        "criticality",     "room",      "location",    "building"};

// Header texts in order of first appearance; a repeated text points at its
// last column.
class ColumnMap {
public:
    ColumnMap(const office::Sheet& sheet, std::size_t header_row)
    {
        const std::size_t last = std::min(MAP_COLS, sheet.max_col());
        for (std::size_t c = 1; c <= last; ++c) {
            // Lower-cased here, so the names given to find() must be lower case as well.
            const std::string t = lower_ascii(cell_text(sheet.cell(header_row, c)));
            if (t.empty())
                continue;
            auto it = std::find_if(m_cols.begin(), m_cols.end(), [&](const auto& e) { return e.first == t; });
            if (it == m_cols.end())
                m_cols.emplace_back(t, c);
            else
                it->second = c;
        }
    }

    // Names are tried in order, each first as an exact header and then as part of one. An earlier
    // name's partial hit therefore beats a later name's exact hit: for {"equipment label",
    // "label"}, a column "equipment label (new)" is chosen over a column "label".
    template <class Names>
    std::optional<std::size_t> find(const Names& names) const
    {
        for (std::string_view name : names) {
            for (const auto& [text, col] : m_cols)
                if (text == name)
                    return col;
            for (const auto& [text, col] : m_cols)
                if (text.find(name) != std::string::npos)
                    return col;
        }
        return std::nullopt;
    }

private:
    // A vector rather than a map, so that a partial match picks the header text that appeared
    // first in the row.
    std::vector<std::pair<std::string, std::size_t>> m_cols;
};

// index is the position in the workbook's sheet list and is what sheet_at() expects.
struct YearSheet {
    std::size_t index;
    int year;
};

// Keeps workbook order and does not merge years, so two sheets may carry the same one; callers
// sort or deduplicate as they need.
std::vector<YearSheet> year_sheets(const office::XlsxWorkbook& wb)
{
    std::vector<YearSheet> out;
    const auto& sheets = wb.sheets();
    for (std::size_t i = 0; i < sheets.size(); ++i)
        if (const int y = _year_in(sheets[i].name); y > 0)
            out.push_back({i, y});
    return out;
}

// A year sheet's header and columns; nothing when the sheet is unusable.
struct YearColumns {
    // Row and column numbers count from 1; year_columns() fills header and asset before it returns
    // a value.
    std::size_t header = 0;
    std::size_t asset = 0;
    std::optional<std::size_t> sev, crit, label, loc;
};

// The asset column is required, as no row can be keyed without it. The other columns may be
// absent, and callers must test them before use. A row accepted by _find_header() on hints alone
// can still end here with nothing.
std::optional<YearColumns> year_columns(const office::Sheet& sheet)
{
    const auto h = _find_header(sheet);
    if (!h)
        return std::nullopt;
    const ColumnMap map(sheet, *h);
    const auto asset = map.find(ASSET_NAMES);
    if (!asset)
        return std::nullopt;
    YearColumns yc;
    yc.header = *h;
    yc.asset = *asset;
    yc.sev = map.find(std::initializer_list<const char*>{"severity"});
    yc.crit = map.find(std::initializer_list<const char*>{"criticality"});
    yc.label = map.find(std::initializer_list<const char*>{"equipment label", "label"});
    yc.loc = map.find(std::initializer_list<const char*>{"room / location", "location", "room"});
    return yc;
}

// Calls fn(row number, asset key) for every visible row below the header
// with an asset number.
template <class Fn>
void for_each_asset_row(const office::Sheet& sheet, const YearColumns& yc, Fn fn)
{
    for (const auto& row : sheet.rows()) {
        if (row.number <= yc.header)
            continue;
        const office::Cell& asset = sheet.cell(row.number, yc.asset);
        if (cell_text(asset).empty() || _row_hidden(sheet, row.number))
            continue;
        const std::string key = _kvr_key(asset);
        // A cell with content can still have no key, since _kvr_key() gives "" for cell types it
        // does not treat as asset numbers.
        if (!key.empty())
            fn(row.number, key);
    }
}

// The pointer is borrowed from the workbook, so wb must outlive its use. Callers skip the sheet on
// null and carry on with the others.
const office::Sheet* sheet_at(office::XlsxWorkbook& wb, std::size_t index)
{
    try {
        return &wb.sheet(index);
    } catch (...) {
        return nullptr;  // a damaged sheet takes no part
    }
}

// Nothing when the workbook cannot be opened; the readers that take a path
// then read as empty, as they say. The build opens the workbook itself and
// reports that failure.
std::optional<office::XlsxWorkbook> open_workbook(const fs::path& path)
{
    try {
        return office::XlsxWorkbook::open(path);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// ---- asset keys ----

std::string _kvr_key(const nlohmann::json& value)
{
    // JSON stores 12 and 12.0 as different types; both end as "12". Integers are printed directly
    // rather than through a double, which would lose digits above 2^53.
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return std::to_string(value.get<long long>());
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(value.get<unsigned long long>());
    case nlohmann::json::value_t::number_float:
        return key_of_float(value.get<double>());
    case nlohmann::json::value_t::string:
        return key_of_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        return trim(value.dump());
    default:  // null, boolean, discarded
        return "";
    }
}

std::string _kvr_key(const office::Cell& cell)
{
    using T = office::Cell::Type;
    // Follows the same rules as the JSON overload, so a number cell 12 and a text cell "12.00"
    // share the key "12". Error cells are keyed by their text, date cells by their printed form.
    switch (cell.type) {
    case T::Number:
        if (cell.integral && !cell.text.empty())
            return cell.text;  // more digits than a double holds
        return key_of_float(cell.number);
    case T::Text:
    case T::Error:
        return key_of_text(cell.text);
    case T::DateTime:
        return trim(office::to_text(cell));
    default:
        return "";
    }
}

// ---- severity ----

void to_json(nlohmann::json& j, const SeverityResult& s)
{
    j = nlohmann::json{{"p", s.p},         {"severity", s.severity}, {"label", s.label},
                       {"color", s.color}, {"deltaT", s.deltaT}};
}

std::optional<SeverityResult> severity_from_deltaT(std::optional<double> dt)
{
    if (!dt || std::isnan(*dt))
        return std::nullopt;
    // The first row whose threshold is strictly exceeded wins, so the table must stay sorted from
    // high to low. A delta-T of 20 fails 40 and 20 and passes 10, giving P3; 20.5 gives P4.
    for (const auto& row : P_SCALE)
        if (*dt > row.threshold)
            return SeverityResult{row.p, row.severity, row.label, row.color, *dt};
    return std::nullopt;  // unreachable: the last row takes everything else
}

std::optional<SeverityResult> severity_from_deltaT(std::string_view dt)
{
    return severity_from_deltaT(parse_real(dt));
}

std::string sev_band_color(double v)
{
    return std::string("#") + band_color(v);
}

// ---- intervals ----

const NfpaTable& NFPA_DEFAULTS()
{
    // Built on first use and shared afterwards; initialisation of a local static is thread-safe.
    // load_nfpa_config() copies it before merging, so the defaults themselves never change.
    static const NfpaTable table = {
        {REPAIR_IMMEDIATELY, {"Immediate", 0}},
        {REPAIR_REQUIRED, {"3 months", 90}},
        {POTENTIAL_PROBLEM, {"6 months", 180}},
        {REFERENCE_ONLY, {"12 months (next annual)", 365}},
        {NORMAL, {"12 months (next annual)", 365}},
    };
    return table;
}

fs::path nfpa_config_file(const fs::path& data_dir)
{
    return data_dir / "nfpa_intervals.json";
}

NfpaTable load_nfpa_config(const fs::path& file)
{
    NfpaTable table = NFPA_DEFAULTS();
    const auto bytes = base::read_file_bytes(file);
    if (!bytes)
        return table;
    const auto j = base::parse_json_or_discarded<nlohmann::json>(*bytes);
    // Bad JSON arrives as a discarded value instead of an exception, and the defaults then stand.
    if (j.is_discarded() || !j.is_object())
        return table;
    for (const auto& item : j.items()) {
        const std::string& tier = item.key();
        const auto& v = item.value();
        // Searched afresh for each item, because erasing or appending to the vector invalidates
        // iterators from earlier rounds.
        auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == tier; });
        // Null, {}, [] and "" all clear the tier. This has to be tested before the shape check
        // below, which would skip them as malformed and leave the default in place.
        const bool blank = v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()) ||
                           (v.is_string() && v.get_ref<const std::string&>().empty());
        if (blank) {
            // An emptied tier falls back to "Reference Only" on lookup.
            if (it != table.end())
                table.erase(it);
            continue;
        }
        // The contains() tests must come before the lookups: operator[] on a const JSON object is
        // undefined for a missing key.
        if (!v.is_object() || !v.contains("label") || !v["label"].is_string() || !v.contains("days") ||
            !v["days"].is_number())
            continue;
        // Read as a double so that both 90 and 90.0 are accepted, while 90.5 and negative values
        // are ignored. The upper limit keeps the conversion to long long exact.
        const double days = v["days"].get<double>();
        if (!std::isfinite(days) || days < 0 || std::trunc(days) != days || days > 1e7)
            continue;
        NfpaInterval entry{v["label"].get<std::string>(), static_cast<long long>(days)};
        // A known tier keeps its place in the table and a new one goes to the end.
        if (it != table.end())
            it->second = std::move(entry);
        else
            table.emplace_back(tier, std::move(entry));
    }
    return table;
}

NfpaInterval nfpa_interval(std::string_view tier, const NfpaTable& table)
{
    // Searches the whole table for the tier before trying the fallback name. Names must match
    // exactly, including case. The fixed interval below is reached when the configuration has
    // cleared the fallback tier too.
    for (std::string_view name : {tier, std::string_view("Reference Only")})
        for (const auto& [t, entry] : table)
            if (t == name)
                return entry;
    return {"12 months", 365};
}

// ---- dates ----

std::optional<QDate> _parse_date(std::string_view text)
{
    // The first spelling that gives a real date wins, so order settles ambiguity. "03/04/2026"
    // fits month first and is 4 March. For "20/01/2024", %m refuses 20, then tries 2 and finds "0"
    // where "/" should be; the day-first format then gives 20 January.
    static constexpr std::string_view FORMATS[] = {
        "%Y-%m-%d", "%m/%d/%Y", "%d/%m/%Y", "%B %d, %Y", "%b %d, %Y", "%B %d %Y",
        "%b %d %Y", "%Y/%m/%d", "%m-%d-%Y", "%d %B %Y",  "%d %b %Y",
    };
    const std::string t = trim(text);
    if (t.empty())
        return std::nullopt;
    for (std::string_view fmt : FORMATS) {
        DateFields f;
        if (!match_date(fmt, t, {}, f))
            continue;
        // A day the month does not have (02/30) tries the next spelling.
        const QDate d(f.y, f.m, f.d);
        if (f.y >= 1 && d.isValid())
            return d;
    }
    return std::nullopt;
}

std::optional<QDate> _parse_date(const office::Cell& cell)
{
    // A date cell with an impossible date gives nothing; its text is not tried instead.
    if (const auto p = office::date_parts(cell)) {
        const QDate d(p->year, p->month, p->day);
        if (d.isValid())
            return d;
        return std::nullopt;
    }
    if (cell.type == office::Cell::Type::Text)
        return _parse_date(cell.text);
    return std::nullopt;
}

std::string next_due(std::string_view inspection_date, const nlohmann::json& days)
{
    long long add = 0;
    switch (days.type()) {
    case nlohmann::json::value_t::null:
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        add = days.get<long long>();
        break;
    case nlohmann::json::value_t::number_float: {
        // Fractions are cut, not rounded: 90.9 adds 90 days. NaN, infinity and values outside long
        // long give "".
        const auto t = truncate(days.get<double>());
        if (!t)
            return "";
        add = *t;
        break;
    }
    case nlohmann::json::value_t::string: {
        std::string t = trim(days.get_ref<const std::string&>());
        // Blank text counts as no days, like null, and so returns the inspection date itself.
        if (t.empty())
            break;
        std::string_view v = t;
        const bool neg = v.front() == '-';
        if (v.front() == '-' || v.front() == '+')
            v.remove_prefix(1);
        // Twelve digits at most keep std::stoll from overflowing. A lone sign leaves v empty,
        // which all_digits() refuses.
        if (!all_digits(v) || v.size() > 12)
            return "";
        add = std::stoll(std::string(v)) * (neg ? -1 : 1);
        break;
    }
    default:
        return "";
    }
    // Without a readable inspection date the result depends on the local clock.
    const QDate base = _parse_date(inspection_date).value_or(QDate::currentDate());
    const QDate due = base.addDays(add);
    if (!due.isValid())
        return "";
    return due.toString(Qt::ISODate).toStdString();
}

// ---- workbook ----

int _year_in(std::string_view name)
{
    int best = 0;
    // Tests a four-character window, moving one step after a miss and four after a hit. "20242025"
    // reads 2024 and then 2025 and gives 2025. Digits inside a longer number count too: "120245"
    // contains 2024.
    for (size_t i = 0; i + 4 <= name.size();) {
        const std::string_view four = name.substr(i, 4);
        if ((four.starts_with("19") || four.starts_with("20")) && all_digits(four)) {
            best = std::max(best, std::stoi(std::string(four)));
            i += 4;  // non-overlapping, left to right
        } else {
            ++i;
        }
    }
    return best;
}

std::optional<std::size_t> _find_header(const office::Sheet& sheet)
{
    const std::size_t rows = std::min(HEADER_ROWS, sheet.max_row());
    const std::size_t cols = std::min(HEADER_COLS, sheet.max_col());
    for (std::size_t r = 1; r <= rows; ++r) {
        std::string joined;
        for (std::size_t c = 1; c <= cols; ++c) {
            // The blank keeps texts of neighbouring cells apart, yet lets "asset" and "tag" in
            // adjacent cells match "asset tag". An empty cell between them adds a second blank,
            // and that phrase then no longer matches.
            if (c > 1)
                joined += ' ';
            const office::Cell& cell = sheet.cell(r, c);
            if (!cell.empty())
                joined += lower_ascii(office::to_text(cell));
        }
        auto has = [&](const char* s) { return joined.find(s) != std::string::npos; };
        // Any of these asset wordings settles the row at once; the hint count below serves headers
        // that name the column differently.
        if ((has("kvr") && has("infrared")) || has("asset tag") || has("tag no") || has("asset no") ||
            has("asset number"))
            return r;
        int hints = 0;
        for (const char* hint : HEADER_HINTS)
            hints += has(hint) ? 1 : 0;
        if (hints >= 5)
            return r;
    }
    return std::nullopt;
}

bool _row_hidden(const office::Sheet& sheet, std::size_t row)
{
    // A row the sheet does not store counts as visible, and so does one without a set height.
    const auto* r = sheet.row(row);
    return r && (r->hidden || (r->height && *r->height <= 0));
}

std::optional<long long> _num(const office::Cell& cell)
{
    if (cell.type == office::Cell::Type::Number)
        return truncate(cell.number);
    if (cell.type == office::Cell::Type::Text)
        return _num(std::string_view(cell.text));
    return std::nullopt;
}

std::optional<long long> _num(std::string_view text)
{
    const auto v = parse_real(text);
    return v ? truncate(*v) : std::nullopt;
}

PriorMap read_prior_year(const fs::path& workbook)
{
    auto wb = open_workbook(workbook);
    return wb ? read_prior_year(*wb) : PriorMap{};
}

PriorMap read_prior_year(office::XlsxWorkbook& wb_ref)
{
    office::XlsxWorkbook* wb = &wb_ref;
    auto years = year_sheets(*wb);
    // Newest first; the stable sort leaves sheets of the same year in workbook order.
    std::stable_sort(years.begin(), years.end(),
                     [](const YearSheet& a, const YearSheet& b) { return a.year > b.year; });
    // Starts at 1 to pass over the newest sheet. Older sheets are tried in turn until one yields
    // assets, so an unreadable or empty one does not end the search.
    for (std::size_t i = 1; i < years.size(); ++i) {
        const office::Sheet* sheet = sheet_at(*wb, years[i].index);
        if (!sheet)
            continue;
        const auto yc = year_columns(*sheet);
        if (!yc)
            continue;
        PriorMap map;
        for_each_asset_row(*sheet, *yc, [&](std::size_t r, const std::string& key) {
            PriorEntry e;
            if (yc->sev)
                e.sev = _num(sheet->cell(r, *yc->sev));
            if (yc->crit)
                e.crit = _num(sheet->cell(r, *yc->crit));
            if (yc->label)
                e.label = cell_text(sheet->cell(r, *yc->label));
            if (yc->loc)
                e.loc = cell_text(sheet->cell(r, *yc->loc));
            // When an asset repeats, its first row wins and later rows fill only what is still
            // missing. A row with no severity and label "Panel A", followed by one with severity 4
            // and "Panel B", ends as severity 4 with label "Panel A".
            auto [it, fresh] = map.try_emplace(key, e);
            if (fresh)
                return;
            PriorEntry& old = it->second;
            if (!old.sev)
                old.sev = e.sev;
            if (!old.crit)
                old.crit = e.crit;
            if (old.label.empty())
                old.label = e.label;
            if (old.loc.empty())
                old.loc = e.loc;
        });
        if (!map.empty())
            return map;
    }
    return {};
}

AssetYears read_year_asset_sevs(const fs::path& workbook)
{
    auto wb = open_workbook(workbook);
    return wb ? read_year_asset_sevs(*wb) : AssetYears{};
}

AssetYears read_year_asset_sevs(office::XlsxWorkbook& wb_ref)
{
    office::XlsxWorkbook* wb = &wb_ref;
    AssetYears out;
    for (const auto& ys : year_sheets(*wb)) {
        const office::Sheet* sheet = sheet_at(*wb, ys.index);
        if (!sheet)
            continue;
        const auto yc = year_columns(*sheet);
        if (!yc || !yc->sev)
            continue;
        for_each_asset_row(*sheet, *yc, [&](std::size_t r, const std::string& key) {
            // The asset is created only once a severity has been read, so no key in the result has
            // an empty year map. try_emplace keeps the first value when an asset repeats within a
            // year.
            if (const auto sev = _num(sheet->cell(r, *yc->sev)))
                out[key].try_emplace(ys.year, double(*sev));
        });
    }
    return out;
}

std::pair<std::optional<int>, std::optional<int>> year_pair(const fs::path& workbook)
{
    auto wb = open_workbook(workbook);
    return wb ? year_pair(*wb) : std::pair<std::optional<int>, std::optional<int>>{};
}

std::pair<std::optional<int>, std::optional<int>> year_pair(const office::XlsxWorkbook& wb_ref)
{
    const office::XlsxWorkbook* wb = &wb_ref;
    // The descending set merges sheets of the same year and puts the newest first: 2023, 2025 and
    // 2025 give (2023, 2025).
    std::set<int, std::greater<>> years;
    for (const auto& ys : year_sheets(*wb))
        years.insert(ys.year);
    if (years.empty())
        return {};
    auto it = years.begin();
    const int newest = *it;
    if (++it == years.end())
        return {std::nullopt, newest};
    return {*it, newest};
}

// ---- trend ----

void to_json(nlohmann::json& j, const TrendItem& t)
{
    j = nlohmann::json{{"kvr", t.kvr},       {"loc", t.loc},       {"label", t.label},  {"prev", t.prev},
                       {"cur", t.cur},       {"change", t.change}, {"status", t.status}};
}

void to_json(nlohmann::json& j, const Trend& t)
{
    j = nlohmann::json{{"counts",
                        {{"worsened", t.counts.worsened},
                         {"improved", t.counts.improved},
                         {"unchanged", t.counts.unchanged},
                         {"new", t.counts.new_}}},
                       {"watchlist", t.watchlist},
                       {"compared_list", t.compared_list},
                       {"compared", t.compared},
                       {"has_prior", t.has_prior}};
}

Trend compute_trend(const std::vector<TrendRow>& rows, const PriorMap& prior)
{
    Trend t;
    t.has_prior = !prior.empty();
    std::set<std::string> seen;
    for (const TrendRow& row : rows) {
        // Goes through the same key rules as the workbook reader; otherwise a row "12.00" would
        // miss the prior entry "12".
        const std::string key = _kvr_key(nlohmann::json(row.kvr));
        const auto cur = _num(std::string_view(row.sev));
        // The insert must stay last in this test. A row without a usable severity then does not
        // claim the key, and a later row of the same asset can still be counted.
        if (key.empty() || !cur || !seen.insert(key).second)
            continue;
        const auto p = prior.find(key);
        if (p == prior.end() || !p->second.sev) {
            ++t.counts.new_;
            continue;
        }
        TrendItem item;
        item.kvr = key;
        // Current texts take precedence; the prior year's fill in where they are blank.
        item.loc = !row.loc.empty() ? row.loc : p->second.loc;
        item.label = !row.label.empty() ? row.label : p->second.label;
        item.prev = *p->second.sev;
        item.cur = *cur;
        // A higher severity is worse, so a rise from 4 to 8 is a change of 4 and counts as
        // worsened.
        item.change = item.cur - item.prev;
        if (item.change > 0) {
            item.status = "worsened";
            ++t.counts.worsened;
            // Copied here because the same item is moved into compared_list at the end of the
            // round.
            t.watchlist.push_back(item);
        } else if (item.change < 0) {
            item.status = "improved";
            ++t.counts.improved;
        } else {
            item.status = "unchanged";
            ++t.counts.unchanged;
        }
        t.compared_list.push_back(std::move(item));
    }
    auto rank = [](const std::string& s) { return s == "worsened" ? 0 : s == "unchanged" ? 1 : 2; };
    std::stable_sort(t.watchlist.begin(), t.watchlist.end(),
                     [](const TrendItem& a, const TrendItem& b) { return a.change > b.change; });
    // Within a status the largest change comes first, so among improved assets -2 stands before
    // -6. Equal changes keep the order of the input rows.
    std::stable_sort(t.compared_list.begin(), t.compared_list.end(), [&](const TrendItem& a, const TrendItem& b) {
        if (rank(a.status) != rank(b.status))
            return rank(a.status) < rank(b.status);
        return a.change > b.change;
    });
    // New assets have nothing to be compared with and are left out of this total.
    t.compared = t.counts.worsened + t.counts.improved + t.counts.unchanged;
    return t;
}

// ---- scan history ----

void to_json(nlohmann::ordered_json& j, const ScanEntry& e)
{
    j = ojson::object();
    j["date"] = e.date;
    // An absent reading is written as null rather than dropped; load_scan_history() reads null
    // back as absent, so a rewrite loses nothing.
    j["deltaT"] = e.deltaT ? ojson(*e.deltaT) : ojson(nullptr);
    j["maxt"] = e.maxt ? ojson(*e.maxt) : ojson(nullptr);
}

nlohmann::ordered_json scan_history_json(const ScanHistory& history)
{
    ojson j = ojson::object();
    for (const auto& [site, assets] : history) {
        ojson s = ojson::object();
        for (const auto& [kvr, entries] : assets)
            s[kvr] = entries;
        j[site] = std::move(s);
    }
    return j;
}

fs::path scan_history_file(const fs::path& data_dir)
{
    return data_dir / "scan_history.json";
}

ScanHistory load_scan_history(const fs::path& file)
{
    // Nothing here throws on a damaged file (the parser is asked not to), so
    // only a fault of the program itself could escape, and that is not "no
    // history".
    ScanHistory history;
    const auto bytes = base::read_file_bytes(file);
    if (!bytes)
        return {};
    const ojson j = base::parse_json_or_discarded<ojson>(*bytes);
    if (j.is_discarded() || !j.is_object())
        return {};
    // A missing key, null or a value of another type all read as absent, and the entry itself is
    // kept.
    auto number = [](const ojson& e, const char* key) -> std::optional<double> {
        const auto it = e.find(key);
        if (it == e.end() || !it->is_number())
            return std::nullopt;
        return it->get<double>();
    };
    for (const auto& [site, assets] : j.items()) {
        if (!assets.is_object())
            continue;
        // ordered_map stores its items in a vector, so this reference holds only until the next
        // site is added. It is used within this round alone.
        AssetScans& out = history[site];
        for (const auto& [kvr, entries] : assets.items()) {
            if (!entries.is_array())
                continue;
            auto& list = out[kvr];
            for (const auto& e : entries) {
                if (!e.is_object())
                    continue;
                const auto d = e.find("date");
                list.push_back({d != e.end() && d->is_string() ? d->get<std::string>() : std::string(),
                                number(e, "deltaT"), number(e, "maxt")});
            }
        }
    }
    return history;
}

ScanHistory record_scan_history(std::string_view site, const std::vector<decode::Finding>& findings,
                                std::string_view date, const fs::path& file)
{
    ScanHistory history = load_scan_history(file);
    std::string site_key = trim(site);
    if (site_key.empty())
        site_key = "Unknown Site";
    // Workbooks spell the inspection date many ways ("20/01/2024");
    // the history keeps one spelling so its entries order as dates.
    const auto iso = [](std::string_view text) {
        const auto d = _parse_date(text);
        // Text that is no known date is kept trimmed, so a repeat of the same text still compares
        // equal and replaces its earlier entry.
        return d ? d->toString(Qt::ISODate).toStdString() : trim(text);
    };
    const std::string day =
        trim(date).empty() ? QDate::currentDate().toString(Qt::ISODate).toStdString() : iso(date);
    // Stays valid because no further site is added to history below; an insertion could move the
    // stored items.
    AssetScans& assets = history[site_key];
    for (const auto& f : findings) {
        const std::string kvr = base::trim(f.kvr);
        if (kvr.empty())
            continue;
        // Fetched anew for each finding, since adding an asset can move the lists. If two findings
        // share an asset number, the later one replaces the earlier, as both carry the same day.
        auto& list = assets[kvr];
        // A second build on the same day replaces that day's readings.
        std::erase_if(list, [&](const ScanEntry& e) { return iso(e.date) == day; });
        // Appended after the erase, so a replaced day moves to the end of the list. Without a box
        // (bx) the maximum temperature is absent, not zero.
        list.push_back({day, f.deltaT, f.bx ? std::optional<double>(f.bx->max) : std::nullopt});
    }
    // The replace handler substitutes invalid UTF-8 in names or dates; the default handler would
    // throw and the history would not be saved.
    const std::string text =
        scan_history_json(history).dump(2, ' ', /*ensure_ascii=*/true, ojson::error_handler_t::replace);
    std::error_code ec;
    // The error_code form does not throw. Its result is ignored because the write that follows
    // reports failure with its own reason.
    fs::create_directories(file.parent_path(), ec);
    std::string reason;
    if (!base::write_file_atomic(file, text, &reason))
        throw std::runtime_error("the site history " + file.string() + " could not be written: " + reason);
    return history;
}

}  // namespace kvr::analytics
