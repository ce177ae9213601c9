// Writes the blank Asset Inventory List users copy for each client: the
// job-details block the reader looks for, the header row it maps, drop-down
// lists for severity and criticality, and a note on every header that says
// what the column expects.
//
//   kvr-make-inventory-template OUT.xlsx

#include <iostream>
#include <string>
#include <vector>

#include "analytics/severity.h"
#include "report/workbook_reader.h"
#include "synth/workbook_builder.h"

using kvr::synth::WorkbookBuilder;
using kvr::synth::XValue;

namespace {

// The job details, each label followed by the cell its value goes in.
const char* const kDetails[] = {"Site Name:",      "Site Location:", "Company:",
                                "Contact:",        "Phone:",         "Email:",
                                "Inspection Date:", "Thermographer:", "Certification No.:"};

constexpr std::size_t kHeaderRow = 15;
// Drop-downs and notes cover this many asset rows below the header.
constexpr std::size_t kListRows = 2000;

// "8-10 Repair Immediately, 6-7 Repair Required, ...": the report's own
// tiers of the 1-to-10 severity.
std::string severity_tiers()
{
    std::string out;
    for (int hi = 10; hi >= 1;) {
        const std::string tier = kvr::analytics::tier_of_level(hi);
        int lo = hi;
        while (lo > 1 && kvr::analytics::tier_of_level(lo - 1) == tier)
            --lo;
        out += (out.empty() ? "" : ", ") + std::to_string(lo) + (lo == hi ? "" : "-" + std::to_string(hi)) + " " + tier;
        hi = lo - 1;
    }
    return out;
}

// What each column expects, by InventoryRow key.
std::string note_for(std::string_view key)
{
    if (key == "kvr")
        return "The asset number (required). Type the same number into the camera's text annotation: photos "
               "pair with their row by it.";
    if (key == "photo")
        return "The thermal photo's file name, with or without .jpg (IR_0123). Leave it blank to pair by the "
               "asset number the camera recorded.";
    if (key == "rating")
        return "Voltage and current rating, such as 480V, 200A.";
    if (key == "comments")
        return "Findings for the report, such as the phase currents. \"Repaired on site\" marks a fault fixed "
               "during the visit.";
    if (key == "sev")
        return "Severity found on this inspection, 1 to 10: " + severity_tiers() + ".";
    if (key == "crit")
        return "Criticality 1 (minor) to 10 (critical to the site), how much the site depends on the asset.";
    if (key == "label")
        return "The label on the equipment, as the client knows it (MCC-2, LP-1).";
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: kvr-make-inventory-template OUT.xlsx\n";
        return 2;
    }
    try {
        WorkbookBuilder wb;
        auto& s = wb.add_sheet("Asset Inventory");
        s.set(1, 1, std::string("Asset Inventory List - Infrared Inspection")).bold_row(1);
        std::size_t r = 2;
        for (const char* label : kDetails)
            s.set(r++, 1, std::string(label));
        // Notes, not cells: text beside a blank value would be read as it.
        s.note(2, 2, "Fill in the job details in column B: they go on the report's cover and certificate.");
        s.note(8, 2, "The day of the scan, as a date (2027-03-14).");
        s.set(11, 1, std::string("Technician Notes:"));
        s.merge(12, 1, 13, 8, "");

        const auto& headers = kvr::report::inventory_headers();
        std::vector<XValue> head;
        for (auto h : headers)
            head.emplace_back(std::string(h));
        s.row(kHeaderRow, head).bold_row(kHeaderRow);

        std::vector<std::string> scale;
        for (int v = 1; v <= 10; ++v)
            scale.push_back(std::to_string(v));
        for (std::size_t i = 0; i < headers.size(); ++i) {
            const std::string_view key = kvr::report::InventoryRow::keys[i];
            const std::size_t col = i + 1;
            if (const std::string n = note_for(key); !n.empty())
                s.note(kHeaderRow, col, n);
            if (key == "sev")
                s.dropdown(kHeaderRow + 1, kHeaderRow + kListRows, col, scale, "Severity", severity_tiers());
            if (key == "crit")
                s.dropdown(kHeaderRow + 1, kHeaderRow + kListRows, col, scale, "Criticality",
                           "1 (minor) to 10 (critical to the site)");
        }
        s.column_width(1, 1, 18).column_width(2, 8, 16).column_width(9, 9, 14).column_width(10, 10, 36)
            .column_width(11, 12, 11);
        wb.save(argv[1]);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kvr-make-inventory-template: " << e.what() << "\n";
        return 1;
    }
}
