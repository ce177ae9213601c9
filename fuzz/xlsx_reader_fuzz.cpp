// libFuzzer entry point for the workbook reader: the input is taken as a
// whole .xlsx file (zip container, workbook, relationships, styles, shared
// strings and every sheet). Every failure must be a kvr::UserError.
#include <cstddef>
#include <cstdint>

#include "base/user_error.h"
#include "fuzz/scratch_file.h"
#include "office/xlsx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto path = kvr::fuzz::write_scratch("book.xlsx", data, size);
    try {
        auto wb = kvr::office::XlsxWorkbook::open(path);
        for (std::size_t i = 0; i < wb.sheets().size(); ++i) {
            const auto& sheet = wb.sheet(i);
            for (const auto& row : sheet.rows())
                for (const auto& [col, cell] : row.cells)
                    (void)kvr::office::to_text(cell);
            (void)sheet.cell(sheet.max_row(), sheet.max_col());
        }
    } catch (const kvr::UserError&) {
    }
    return 0;
}
