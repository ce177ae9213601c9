#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A focused reader of Excel workbooks (.xlsx, .xlsm): sheet names and
// visibility, cell values (the values Excel last computed for formulas, never
// the formulas), row hidden flags and heights, merged ranges. Worksheets and
// shared strings are streamed, and only non-empty cells are kept, so memory
// follows the data, not the size of the XML.
namespace kvr::office {

struct Cell {
    enum class Type : std::uint8_t { Empty, Number, Bool, Text, Error, DateTime };

    Type type = Type::Empty;
    // Number: the value. Bool: 1 or 0. DateTime: days since 1899-12-30
    // 00:00 in the proleptic calendar, whatever the workbook's date system
    // (so 1900-01-01 is 2, 1904 workbooks are shifted, and Excel's phantom
    // 1900-02-29 reads as 1900-02-28).
    double number = 0;
    // Number: the file stored it without '.', 'e' or 'E' (written as an
    // integer), so it reads back as digits without ".0".
    bool integral = false;
    // DateTime: the stored serial was below 1, a time of day without a date.
    bool time_only = false;
    // Text: the string (UTF-8, OOXML _xHHHH_ escapes decoded).
    // Error: the error code as stored ("#DIV/0!", "#N/A"...).
    // Number with integral set and more than 15 digits: the digits as stored.
    std::string text;

    bool empty() const { return type == Type::Empty; }
};

struct DateParts {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
};

// The cell's value as text:
//   Empty → ""; Text and Error → the text;
//   Number → integral: its digits ("101"); otherwise the shortest text that
//     reads back as the same double, with ".0" on whole values ("101.0",
//     "2.5", "1e-05", "1e+16");
//   Bool → "TRUE" or "FALSE";
//   DateTime → "YYYY-MM-DD HH:MM:SS" (rounded to the second), "HH:MM:SS"
//     when time_only.
std::string to_text(const Cell& cell);

// Broken-down date and time of a DateTime cell (rounded to the second);
// nothing for any other type.
std::optional<DateParts> date_parts(const Cell& cell);

// True unless the cell is empty, an empty text, the number zero or false.
bool truthy(const Cell& cell);

enum class SheetState : std::uint8_t { Visible, Hidden, VeryHidden };

struct SheetInfo {
    std::string name;
    SheetState state = SheetState::Visible;
    bool is_chartsheet = false;  // reads as an empty sheet
};

// 1-based, inclusive.
struct CellRange {
    std::size_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
    bool contains(std::size_t row, std::size_t col) const
    {
        return row >= first_row && row <= last_row && col >= first_col && col <= last_col;
    }
};

class Sheet {
public:
    struct Row {
        std::uint32_t number = 0;             // 1-based
        bool hidden = false;                  // hidden by the user or a filter
        std::optional<double> height;         // points, when the file sets one (ht)
        bool custom_height = false;           // customHeight="1"
        bool has_properties = false;          // the row element carries attributes
        std::vector<std::pair<std::uint32_t, Cell>> cells;  // (column, cell), ascending, none empty
    };

    const std::string& name() const { return m_name; }
    // Last row / column holding a cell element (styled empty cells count,
    // as in Excel's used range); 0 for an empty sheet.
    std::size_t max_row() const { return m_max_row; }
    std::size_t max_col() const { return m_max_col; }

    // 1-based; an empty cell when absent or out of range.
    const Cell& cell(std::size_t row, std::size_t col) const;
    // The row's record, nullptr when the file has neither cells nor
    // properties for it.
    const Row* row(std::size_t number) const;
    // Rows present in the file, ascending.
    const std::vector<Row>& rows() const { return m_rows; }
    const std::vector<CellRange>& merged() const { return m_merged; }

private:
    friend class XlsxWorkbook;
    friend struct SheetBuilder;
    std::string m_name;
    std::size_t m_max_row = 0, m_max_col = 0;
    std::vector<Row> m_rows;
    std::vector<CellRange> m_merged;
};

// One open workbook. Not thread-safe: use an object from one thread at a
// time (separate objects on separate threads are fine).
class XlsxWorkbook {
public:
    // Opens the package and reads the workbook part (sheet list, date
    // system, relationships, styles). Throws kvr::UserError with a message
    // that names the file, says what is wrong with it (missing, empty, not a
    // workbook, password-protected, damaged or incomplete) and what to do.
    static XlsxWorkbook open(const std::filesystem::path& path);

    XlsxWorkbook(XlsxWorkbook&&) noexcept;
    XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
    ~XlsxWorkbook();

    // Every sheet in workbook (tab) order, chart sheets included.
    const std::vector<SheetInfo>& sheets() const;
    std::vector<std::string> sheet_names() const;
    // True for the 1904 date system (DateTime cells are already converted).
    bool date1904() const;

    // The sheet at index (0-based), parsed on first use and kept. Throws
    // std::out_of_range for a bad index and kvr::UserError when the sheet's
    // part is damaged.
    const Sheet& sheet(std::size_t index);
    // By exact name; nullptr when there is none.
    const Sheet* sheet(const std::string& name);

private:
    struct Impl;
    explicit XlsxWorkbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kvr::office
