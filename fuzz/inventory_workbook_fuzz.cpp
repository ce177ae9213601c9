// libFuzzer entry point for the inventory reading over a workbook: the header
// row search, column mapping, job details, hidden rows and the prior-year
// sheets the analytics read. The bytes are a whole .xlsx file; the only
// failure allowed is a kvr::UserError.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "analytics/analytics.h"
#include "base/user_error.h"
#include "fuzz/scratch_file.h"
#include "office/xlsx_reader.h"
#include "report/workbook_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto path = kvr::fuzz::write_scratch("inventory.xlsx", data, size);
    try {
        auto wb = kvr::office::XlsxWorkbook::open(path);
        std::ostringstream quiet;
        kvr::report::ReadExcelOptions options;
        options.current_year = 2026;
        options.diagnostics = &quiet;
        try {
            const auto book = kvr::report::read_excel(wb, options);
            for (const auto& row : book.rows)
                (void)kvr::report::fault_label(row.sev, row.crit, row.comments);
        } catch (const kvr::UserError&) {
        }
        (void)kvr::analytics::read_prior_year(wb);
        (void)kvr::analytics::read_year_asset_sevs(wb);
    } catch (const kvr::UserError&) {
    }
    return 0;
}
