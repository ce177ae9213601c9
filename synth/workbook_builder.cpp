/*
 * Collects sheets in memory and writes them as an .xlsx in two passes. The Sheet setters only
 * record what was asked; save() replays it through libxlsxwriter, closes the workbook, then
 * reopens the package to patch in what that pass could not express: raw number spellings, zero row
 * heights, very hidden sheets and the 1904 flag. The passes are tied together by sentinel values
 * and by sheet order, so both must agree on number formatting and part names. The inventory
 * functions at the end use the builder to produce a large, repeatable workbook.
 */
#include "synth/workbook_builder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>

#include <xlsxwriter.h>

#include "office/zip_package.h"

namespace kvr::synth {
namespace {

// libxlsxwriter writes numbers with %.16G and reads a zero row height as
// "hidden", so values it cannot spell are written as sentinels first and
// replaced in the XML afterwards.
constexpr double kRawSentinelBase = 918273000;
// Exactly representable in binary, so it prints as 409.25 with no rounding tail. The patch goes by
// text, so a sheet that has a zero height must not also use this value as a real one.
constexpr double kZeroHeightSentinel = 409.25;

// Must use the same format as libxlsxwriter, since the result is searched for in its XML. The raw
// sentinels have nine digits, well within the 16 of %.16G, so they print as plain integers such as
// 918273000, without an exponent.
std::string sentinel_text(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.16G", v);
    return b;
}

// Spells a sheet name as it stands inside an attribute of workbook.xml, so that save() can find it
// there. Going character by character keeps the & of a new entity from being escaped again.
std::string xml_escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    // Stepping over the inserted text keeps a replacement that contains the search text from being
    // matched again without end. The search text must not be empty, as that would match at every
    // position.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

}  // namespace

// The cell is keyed by its 1-based position, so setting it twice keeps the last value and format.
WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::set(std::size_t row, std::size_t col, XValue value,
                                                    std::string num_format)
{
    m_cells[{row, col}] = Entry{std::move(value), std::move(num_format)};
    return *this;
}

// An empty value (monostate) still uses up its column but leaves the cell as it was: {"a", empty,
// "b"} from column 1 sets columns 1 and 3 only.
WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::row(std::size_t row, const std::vector<XValue>& values,
                                                    std::size_t first_col)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::holds_alternative<std::monostate>(values[i]))
            set(row, first_col + i, values[i]);
    return *this;
}

WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::hide_row(std::size_t row)
{
    m_hidden_rows[row] = true;
    return *this;
}

// A height of 0 is kept as given here; save() swaps in the sentinel.
WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::row_height(std::size_t row, double points)
{
    m_heights[row] = points;
    return *this;
}

WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::merge(std::size_t first_row, std::size_t first_col,
                                                      std::size_t last_row, std::size_t last_col, std::string text)
{
    m_merges.push_back({first_row, first_col, last_row, last_col, std::move(text)});
    return *this;
}

WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::state(State s)
{
    m_state = s;
    return *this;
}

WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::bold_row(std::size_t row)
{
    m_bold_rows[row] = true;
    return *this;
}

WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::freeze_rows(std::size_t rows)
{
    m_frozen_rows = rows;
    return *this;
}

WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::column_width(std::size_t first_col, std::size_t last_col, double width)
{
    m_widths.push_back({{first_col, last_col}, width});
    return *this;
}

WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::note(std::size_t row, std::size_t col, std::string text)
{
    m_notes.push_back({row, col, std::move(text)});
    return *this;
}

WorkbookBuilder::Sheet& WorkbookBuilder::Sheet::dropdown(std::size_t first_row, std::size_t last_row, std::size_t col,
                                                         std::vector<std::string> values, std::string title,
                                                         std::string message)
{
    m_dropdowns.push_back({first_row, last_row, col, std::move(values), std::move(title), std::move(message)});
    return *this;
}

// Each sheet lives in its own allocation, so references handed out earlier survive the vector
// growing.
WorkbookBuilder::Sheet& WorkbookBuilder::add_sheet(std::string name)
{
    m_sheets.push_back(std::make_unique<Sheet>());
    m_sheets.back()->m_name = std::move(name);
    return *m_sheets.back();
}

WorkbookBuilder& WorkbookBuilder::date1904(bool on)
{
    m_date1904 = on;
    return *this;
}

// Only reads the builder, so it can be called again for another path. Rows and columns lose 1 on
// their way into libxlsxwriter, which counts from 0.
void WorkbookBuilder::save(const std::filesystem::path& path) const
{
    lxw_workbook* wb = workbook_new(path.c_str());
    if (!wb)
        throw std::runtime_error("cannot create workbook " + path.string());

    std::map<std::string, lxw_format*> formats;
    // Gives one shared format per distinct code, created on first use. An empty code gives null,
    // which libxlsxwriter takes as the default format.
    auto number_format = [&](const std::string& code) -> lxw_format* {
        if (code.empty())
            return nullptr;
        // operator[] inserts a null pointer for a new code; holding it by reference lets the lines
        // below fill the map entry in place.
        auto& f = formats[code];
        if (!f) {
            f = workbook_add_format(wb);
            format_set_num_format(f, code.c_str());
        }
        return f;
    };
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);

    // Per sheet part: literal replacements to make after libxlsxwriter.
    std::vector<std::vector<std::pair<std::string, std::string>>> patches(m_sheets.size());
    // Counts across all sheets, so each raw number in the workbook gets a sentinel of its own:
    // 918273000, 918273001 and so on.
    int raw_count = 0;
    std::vector<lxw_worksheet*> worksheets;

    for (std::size_t si = 0; si < m_sheets.size(); ++si) {
        const Sheet& s = *m_sheets[si];
        lxw_worksheet* ws = workbook_add_worksheet(wb, s.m_name.c_str());
        if (!ws) {
            // Closing also frees the workbook, so it has to come before the throw.
            workbook_close(wb);
            throw std::runtime_error("libxlsxwriter refused sheet name '" + s.m_name + "'");
        }
        worksheets.push_back(ws);

        // The union of both maps, because a single call sets a row's height and its hidden flag
        // together. With one call per map, the second would undo the first for a row that is both
        // hidden and resized.
        std::map<std::size_t, bool> touched_rows;
        for (const auto& [r, h] : s.m_hidden_rows)
            touched_rows[r] = true;
        for (const auto& [r, h] : s.m_heights)
            touched_rows[r] = true;
        for (const auto& [r, unused] : touched_rows) {
            lxw_row_col_options opt{};
            opt.hidden = s.m_hidden_rows.count(r) ? 1 : 0;
            double height = LXW_DEF_ROW_HEIGHT;
            if (auto it = s.m_heights.find(r); it != s.m_heights.end())
                height = it->second == 0 ? kZeroHeightSentinel : it->second;
            worksheet_set_row_opt(ws, static_cast<lxw_row_t>(r - 1), height, nullptr, &opt);
        }
        // One entry per sheet is enough, since replace_all changes every row that carries the
        // sentinel.
        if (std::any_of(s.m_heights.begin(), s.m_heights.end(), [](const auto& h) { return h.second == 0; }))
            patches[si].push_back({"ht=\"" + sentinel_text(kZeroHeightSentinel) + "\"", "ht=\"0\""});

        for (const auto& [cols, width] : s.m_widths)
            worksheet_set_column(ws, static_cast<lxw_col_t>(cols.first - 1), static_cast<lxw_col_t>(cols.second - 1),
                                 width, nullptr);
        // The library wants the 0-based index of the first scrolling row, which equals the number
        // of frozen rows: 6 freezes rows 1 to 6 and starts scrolling at Excel row 7. Hence no
        // minus 1 here.
        if (s.m_frozen_rows > 0)
            worksheet_freeze_panes(ws, static_cast<lxw_row_t>(s.m_frozen_rows), 0);
        for (const auto& n : s.m_notes)
            worksheet_write_comment(ws, static_cast<lxw_row_t>(n.row - 1), static_cast<lxw_col_t>(n.col - 1),
                                    n.text.c_str());
        for (const auto& d : s.m_dropdowns) {
            // Borrows the strings of d.values, and the closing null marks the end of the list for
            // the C interface. The casts are there because its struct fields are plain char
            // pointers.
            std::vector<char*> list;
            for (const auto& v : d.values)
                list.push_back(const_cast<char*>(v.c_str()));
            list.push_back(nullptr);
            lxw_data_validation dv{};
            dv.validate = LXW_VALIDATION_TYPE_LIST;
            dv.value_list = list.data();
            dv.input_title = const_cast<char*>(d.title.c_str());
            dv.input_message = const_cast<char*>(d.message.c_str());
            // A value off the list is allowed after a warning: clients keep
            // their own scales.
            dv.error_type = LXW_VALIDATION_ERROR_TYPE_WARNING;
            worksheet_data_validation_range(ws, static_cast<lxw_row_t>(d.r1 - 1), static_cast<lxw_col_t>(d.col - 1),
                                            static_cast<lxw_row_t>(d.r2 - 1), static_cast<lxw_col_t>(d.col - 1), &dv);
        }

        // Merges come before the cells: merging writes the text into the top left cell and blanks
        // into the rest, so a cell set inside the range must be written later to show.
        for (const auto& m : s.m_merges)
            worksheet_merge_range(ws, static_cast<lxw_row_t>(m.r1 - 1), static_cast<lxw_col_t>(m.c1 - 1),
                                  static_cast<lxw_row_t>(m.r2 - 1), static_cast<lxw_col_t>(m.c2 - 1),
                                  m.text.c_str(), nullptr);

        for (const auto& [pos, entry] : s.m_cells) {
            const auto row = static_cast<lxw_row_t>(pos.first - 1);
            const auto col = static_cast<lxw_col_t>(pos.second - 1);
            lxw_format* fmt = number_format(entry.num_format);
            const XValue& v = entry.value;
            // Text takes the bold format of its row and ignores num_format. A cell explicitly set
            // to an empty value matches no branch and writes nothing.
            if (const auto* text = std::get_if<std::string>(&v)) {
                worksheet_write_string(ws, row, col, text->c_str(), s.m_bold_rows.count(pos.first) ? bold : nullptr);
            } else if (const auto* num = std::get_if<double>(&v)) {
                worksheet_write_number(ws, row, col, *num, fmt);
            } else if (const auto* b = std::get_if<bool>(&v)) {
                worksheet_write_boolean(ws, row, col, *b, nullptr);
            } else if (const auto* d = std::get_if<XDate>(&v)) {
                lxw_datetime dt{d->year, d->month, d->day, d->hour, d->minute, d->second};
                // The serial must use the same epoch as the flag patched into workbook.xml below,
                // or each date would be read 1462 days off. 14 March 2025 is 45730 in the 1900
                // system and 44268 in the 1904 one.
                const double serial = lxw_datetime_to_excel_date_epoch(&dt, m_date1904 ? 1 : 0);
                worksheet_write_number(ws, row, col, serial,
                                       number_format(entry.num_format.empty() ? "yyyy-mm-dd" : entry.num_format));
            } else if (const auto* f = std::get_if<XFormula>(&v)) {
                if (const auto* cached = std::get_if<double>(&f->cached))
                    worksheet_write_formula_num(ws, row, col, f->formula.c_str(), fmt, *cached);
                else
                    worksheet_write_formula_str(ws, row, col, f->formula.c_str(), fmt,
                                                std::get<std::string>(f->cached).c_str());
            } else if (const auto* raw = std::get_if<XRawNumber>(&v)) {
                // Written as an ordinary number so that the cell gets its type and style, then
                // swapped as text: <v>918273000</v> becomes <v>101.0</v>. Including the tags makes
                // the match cover the whole value. The replacement goes in unescaped, so it has to
                // be valid XML content.
                const double sentinel = kRawSentinelBase + raw_count++;
                worksheet_write_number(ws, row, col, sentinel, fmt);
                patches[si].push_back({"<v>" + sentinel_text(sentinel) + "</v>", "<v>" + raw->xml + "</v>"});
            } else if (const auto* rich = std::get_if<XRichText>(&v)) {
                // Sized up front because ptrs holds addresses of its elements, which growing the
                // vector would invalidate. libxlsxwriter needs at least two runs in a rich string.
                std::vector<lxw_rich_string_tuple> tuples(rich->runs.size());
                std::vector<lxw_rich_string_tuple*> ptrs;
                for (std::size_t i = 0; i < rich->runs.size(); ++i) {
                    tuples[i].format = (i % 2) ? bold : nullptr;
                    tuples[i].string = const_cast<char*>(rich->runs[i].c_str());
                    ptrs.push_back(&tuples[i]);
                }
                ptrs.push_back(nullptr);
                worksheet_write_rich_string(ws, row, col, ptrs.data(), nullptr);
            }
        }
    }

    // libxlsxwriter will not hide the active sheet, which is the first
    // unless another is activated.
    for (std::size_t si = 0; si < m_sheets.size(); ++si) {
        if (m_sheets[si]->m_state == State::Visible) {
            worksheet_activate(worksheets[si]);
            break;
        }
    }
    // Very hidden sheets are written as plain hidden here; the state="hidden" this produces is
    // what the second pass looks for.
    for (std::size_t si = 0; si < m_sheets.size(); ++si)
        if (m_sheets[si]->m_state != State::Visible)
            worksheet_hide(worksheets[si]);

    // Writes the file and frees the workbook with its sheets and formats, so none of those
    // pointers may be used from here on.
    const lxw_error err = workbook_close(wb);
    if (err != LXW_NO_ERROR)
        throw std::runtime_error(std::string("libxlsxwriter: ") + lxw_strerror(err));

    const bool very_hidden = std::any_of(m_sheets.begin(), m_sheets.end(),
                                         [](const auto& s) { return s->m_state == State::VeryHidden; });
    const bool any_patch = std::any_of(patches.begin(), patches.end(), [](const auto& p) { return !p.empty(); });
    // With nothing to patch, the file stays just as libxlsxwriter wrote it.
    if (!m_date1904 && !very_hidden && !any_patch)
        return;

    auto pkg = kvr::office::ZipPackage::open(path);
    for (std::size_t si = 0; si < patches.size(); ++si) {
        if (patches[si].empty())
            continue;
        // Parts are numbered from 1 in the order the sheets were added, which is also the order of
        // patches.
        const std::string part = "xl/worksheets/sheet" + std::to_string(si + 1) + ".xml";
        std::string xml = pkg.get(part);
        for (const auto& [from, to] : patches[si])
            replace_all(xml, from, to);
        pkg.set(part, xml);
    }
    std::string workbook = pkg.get("xl/workbook.xml");
    if (m_date1904)
        workbook = std::regex_replace(workbook, std::regex("<workbookPr"), "<workbookPr date1904=\"1\"");
    for (const auto& s : m_sheets) {
        if (s->m_state != State::VeryHidden)
            continue;
        // The name is escaped twice, first for XML and then for the regex: A&B (2) becomes A&amp;B
        // \(2\). The quote after it stops Data from matching Data2, and [^>]* keeps the match
        // within one sheet tag. Group 1 holds everything up to the state's opening quote and is
        // put back unchanged.
        const std::regex re("(<sheet name=\"" + std::regex_replace(xml_escape(s->m_name), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                            "\"[^>]*state=\")hidden\"");
        workbook = std::regex_replace(workbook, re, "$1veryHidden\"");
    }
    pkg.set("xl/workbook.xml", workbook);
    pkg.save(path);
}

// The name depends on the row count alone, and an existing file is returned without looking
// inside. After a change to write_large_inventory the old files must be deleted, or callers go on
// getting the earlier contents.
std::filesystem::path cached_large_inventory(std::size_t rows)
{
    const auto path =
        std::filesystem::temp_directory_path() / ("kvr-bench-inventory-" + std::to_string(rows) + ".xlsx");
    if (!std::filesystem::exists(path))
        write_large_inventory(path, rows);
    return path;
}

// The content depends only on rows, so the same count gives the same cells on each run. Rows 1 to
// 4 hold the job details, row 5 stays empty, row 6 holds the headers and the assets start at row
// 7. The values below are pushed in the order of headers, so a column added or moved there must
// change in both places.
void write_large_inventory(const std::filesystem::path& path, std::size_t rows)
{
    WorkbookBuilder b;
    auto& s = b.add_sheet("Inventory");
    s.row(1, {std::string("Site Name:"), std::string("Riverside Treatment Works")});
    s.row(2, {std::string("Company:"), std::string("Northgate Utilities")});
    s.row(3, {std::string("Inspection Date:"), XDate{2025, 3, 14}});
    s.row(4, {std::string("Thermographer:"), std::string("A. Example, Level II")});
    const std::vector<std::string> headers = {
        "KVR Infrared No.", "Building", "Room / Location", "Equipment Label", "Equipment", "Make", "Model",
        "Equipment Rating (V, A)", "IR Photo", "Comments", "Severity", "Criticality", "Voltage", "Phase",
        "Panel", "Circuit", "Serial No.", "Year Installed", "Last Service", "Load %", "Ambient", "Notes"};
    std::vector<XValue> head(headers.begin(), headers.end());
    s.row(6, head);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t r = 7 + i;
        const std::string n = std::to_string(i + 1);
        std::vector<XValue> v;
        v.push_back(std::string("KVR-") + n);
        // Columns built from n differ in each row, while the modulo ones repeat with their own
        // period. For i = 40 this gives Building 6, a 140A rating, severity 1, panel MDP-0, the
        // year 1995 and a load of 20.
        v.push_back(std::string("Building ") + std::to_string(i % 17));
        v.push_back(std::string("Room ") + n);
        v.push_back(std::string("Panel LP-") + n);
        v.push_back(std::string(i % 3 ? "Panelboard" : "Switchgear"));
        v.push_back(std::string(i % 2 ? "Square D" : "Eaton"));
        v.push_back(std::string("NQOD-") + n);
        v.push_back(std::string("480V, ") + std::to_string(100 + i % 900) + "A");
        v.push_back(std::string("IR_") + n + ".jpg");
        v.push_back(std::string("Connection on phase B warmer than A and C, asset ") + n);
        v.push_back(static_cast<double>(1 + i % 10));
        v.push_back(std::string(i % 4 ? "Medium" : "High"));
        // Voltage and phase are stored as text, unlike severity, year and load, so the sheet mixes
        // digits in string cells with real numbers.
        v.push_back(std::string("480"));
        v.push_back(std::string("3"));
        v.push_back(std::string("MDP-") + std::to_string(i % 40));
        v.push_back(std::string("CKT ") + n);
        v.push_back(std::string("SN") + std::to_string(1000000 + i));
        v.push_back(static_cast<double>(1990 + i % 35));
        // The day stops at 28, so it exists in every month; i = 40 gives 13 May 2024.
        v.push_back(XDate{2024, static_cast<int>(1 + i % 12), static_cast<int>(1 + i % 28)});
        v.push_back(static_cast<double>(i % 100) / 2.0);
        v.push_back(std::string("22 C"));
        v.push_back(std::string("Note ") + n);
        s.row(r, v);
    }
    b.save(path);
}

}  // namespace kvr::synth
