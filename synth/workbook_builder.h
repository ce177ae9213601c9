#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Test fixtures: Excel workbooks with known contents, written by
// libxlsxwriter (a second, independent writer of the format). Rows and
// columns are 1-based, as in Excel.
namespace kvr::synth {

struct XDate {
    int year = 1900, month = 1, day = 1;
    int hour = 0, minute = 0;
    double second = 0;
};

// A formula with the result Excel would have cached in the file.
struct XFormula {
    std::string formula;                        // "=A1*2"
    std::variant<double, std::string> cached;   // the stored value
};

// A number written verbatim into the cell's value ("101.0", "1.5E+3"),
// for writers that spell numbers differently from libxlsxwriter.
struct XRawNumber {
    std::string xml;
};

// A string made of formatted runs (every second run bold).
struct XRichText {
    std::vector<std::string> runs;
};

using XValue = std::variant<std::monostate, std::string, double, bool, XDate, XFormula, XRawNumber, XRichText>;

class WorkbookBuilder {
public:
    enum class State { Visible, Hidden, VeryHidden };

    class Sheet {
    public:
        // num_format applies to numbers and dates ("yyyy-mm-dd" for dates
        // when empty).
        Sheet& set(std::size_t row, std::size_t col, XValue value, std::string num_format = {});
        // Writes values left to right from first_col.
        Sheet& row(std::size_t row, const std::vector<XValue>& values, std::size_t first_col = 1);
        Sheet& hide_row(std::size_t row);
        // Height in points; 0 gives a row dragged shut (ht="0", not flagged hidden).
        Sheet& row_height(std::size_t row, double points);
        Sheet& merge(std::size_t first_row, std::size_t first_col, std::size_t last_row, std::size_t last_col,
                     std::string text);
        Sheet& state(State s);
        // What a hand-made template offers its user: bold header cells, a
        // row that stays in view, column widths, a note on a cell and a
        // drop-down list of allowed values over a column's cells.
        Sheet& bold_row(std::size_t row);
        Sheet& freeze_rows(std::size_t rows);
        Sheet& column_width(std::size_t first_col, std::size_t last_col, double width);
        Sheet& note(std::size_t row, std::size_t col, std::string text);
        Sheet& dropdown(std::size_t first_row, std::size_t last_row, std::size_t col,
                        std::vector<std::string> values, std::string title, std::string message);

    private:
        friend class WorkbookBuilder;
        struct Entry {
            XValue value;
            std::string num_format;
        };
        struct Merge {
            std::size_t r1, c1, r2, c2;
            std::string text;
        };
        std::string m_name;
        State m_state = State::Visible;
        std::map<std::pair<std::size_t, std::size_t>, Entry> m_cells;
        std::map<std::size_t, bool> m_hidden_rows;
        std::map<std::size_t, double> m_heights;
        std::vector<Merge> m_merges;
        struct Note {
            std::size_t row, col;
            std::string text;
        };
        struct Dropdown {
            std::size_t r1, r2, col;
            std::vector<std::string> values;
            std::string title, message;
        };
        std::map<std::size_t, bool> m_bold_rows;
        std::size_t m_frozen_rows = 0;
        std::vector<std::pair<std::pair<std::size_t, std::size_t>, double>> m_widths;
        std::vector<Note> m_notes;
        std::vector<Dropdown> m_dropdowns;
    };

    // Sheets appear in the order added. The reference stays valid while the
    // builder lives.
    Sheet& add_sheet(std::string name);
    // Writes dates in the 1904 date system.
    WorkbookBuilder& date1904(bool on = true);

    // Writes the workbook. Throws std::runtime_error on failure.
    void save(const std::filesystem::path& path) const;

private:
    std::vector<std::unique_ptr<Sheet>> m_sheets;
    bool m_date1904 = false;
};

// A client inventory: job details block, header row of 22 columns, then
// `rows` asset rows of distinct texts (shared strings), as a large site's
// workbook looks. For benchmarks and volume tests.
void write_large_inventory(const std::filesystem::path& path, std::size_t rows);
// The same, written once into the temporary folder as
// "kvr-bench-inventory-<rows>.xlsx" and reused by later runs.
std::filesystem::path cached_large_inventory(std::size_t rows);

}  // namespace kvr::synth
