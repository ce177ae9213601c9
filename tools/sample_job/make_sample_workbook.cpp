// Writes the Sample Job's inventory workbook: a client's asset list as it
// arrives, with a job-details block, technician notes in a merged cell, a
// decommissioned (hidden) row and last year's sheet for the trend.
//
//   kvr-make-sample-workbook OUT.xlsx

#include <iostream>
#include <string>
#include <vector>

#include "synth/workbook_builder.h"

using kvr::synth::WorkbookBuilder;
using kvr::synth::XDate;
using kvr::synth::XValue;

namespace {

// Both sheets write this same list as their header row, and the cells of each data row follow its
// order by position alone. Adding or moving a column here means changing the row lists in both
// loops and the hidden row too.
const std::vector<XValue> kHeader = {"KVR Infrared No.", "Building", "Room / Location", "Equipment Label", "Equipment",
                                     "Make", "Model", "Equipment Rating (V, A)", "IR Photo", "Comments", "Severity",
                                     "Criticality"};

// One asset, kept once and written to both sheets, so number, room and labels agree between the
// two years. The fields follow the header order except that Building is absent, because the loops
// write the same building for every row.
struct Asset {
    const char* kvr;
    const char* room;
    const char* label;
    const char* equip;
    const char* make;
    const char* model;
    const char* rating;
    const char* photo;
    const char* comments;
    double sev;
    double crit;
    // Severity for the earlier sheet only; sev goes to the current one, so 1001 rises from 6 to 9
    // while 1002 stays at 1.
    double prior_sev;
};

// The order here is the row order in both sheets. An empty photo or comments string still takes
// its place in the row, which keeps severity and criticality in their columns.
const Asset kAssets[] = {
    {"1001", "Main Switchroom", "MDB-1 Incomer CB-3", "Moulded-case breaker", "Schneider", "NSX250", "480V, 250A",
     "IR_0101", "Phase A 182A, Phase B 176A, Phase C 180A", 9, 8, 6},
    {"1002", "Main Switchroom", "MDB-1 Busbar chamber", "Switchboard", "Schneider", "Prisma P", "480V, 1600A", "",
     "", 1, 9, 1},
    {"1003", "Pump Hall", "FD-3 Raw Water Pump 2", "Fused disconnect", "Eaton", "DH364", "480V, 400A", "IR_0102",
     "Phase A 210A, Phase B 214A, Phase C 208A", 6, 7, 4},
    {"1004", "Pump Hall", "FD-4 Raw Water Pump 3", "Fused disconnect", "Eaton", "DH364", "480V, 400A", "", "", 2, 7,
     2},
    {"1005", "Main Switchroom", "DB-L2 Lighting", "Distribution board", "Square D", "NQOD", "208/120V, 100A",
     "IR_0103", "", 2, 3, 2},
    {"1006", "Control Room", "UPS-1 Bypass", "UPS", "APC", "Galaxy VS", "480V, 100A", "", "Not scanned - on bypass",
     1, 9, 1},
    {"1007", "Transformer Yard", "TX-2 Secondary", "Dry-type transformer", "ABB", "RESIBLOC", "480/277V, 500kVA",
     "IR_0104", "", 6, 8, 3},
    {"1008", "Transformer Yard", "TX-1 Secondary", "Dry-type transformer", "ABB", "RESIBLOC", "480/277V, 500kVA", "",
     "", 1, 8, 1},
    {"1009", "Pump Hall", "MCC-1 Bucket 3", "Motor control centre", "Allen-Bradley", "CENTERLINE 2100",
     "480V, 60A", "IR_0105", "", 2, 6, 2},
    {"1010", "Blower Room", "VFD-1 Blower 1", "Variable frequency drive", "ABB", "ACS580", "480V, 125A", "", "", 2,
     6, 3},
    {"1011", "Blower Room", "VFD-2 Blower 2", "Variable frequency drive", "ABB", "ACS580", "480V, 125A", "IR_0106",
     "Phase A 96A, Phase B 98A, Phase C 101A", 8, 6, 5},
    {"1012", "Control Room", "PLC-1 Power Supply", "Control panel", "Siemens", "S7-1500", "120V, 15A", "", "", 1, 4,
     1},
};

}  // namespace

int main(int argc, char** argv)
{
    // A wrong argument count returns 2, while an exception during the build returns 1, so a caller
    // can tell them apart.
    if (argc != 2) {
        std::cerr << "usage: kvr-make-sample-workbook OUT.xlsx\n";
        return 2;
    }
    try {
        WorkbookBuilder wb;
        auto& cur = wb.add_sheet("IR Scan 2026");
        cur.set(1, 1, "Riverside Water Treatment Plant - Infrared Inspection");
        cur.row(2, {"Site Name:", "Riverside Water Treatment Plant"});
        cur.row(3, {"Site Location:", "1200 River Road, Millbrook"});
        cur.row(4, {"Company:", "Millbrook Municipal Utilities"});
        cur.row(5, {"Contact:", "Dana Whitfield"});
        cur.row(6, {"Phone:", "555-0142"});
        cur.row(7, {"Email:", "dwhitfield@millbrook.example"});
        cur.set(8, 1, "Inspection Date:");
        // Passed as an XDate rather than as text, unlike the strings around it.
        cur.set(8, 2, XDate{2026, 11, 18});
        cur.row(9, {"Thermographer:", "Sam Okafor (#20231187)"});
        cur.set(10, 1, "Technician Notes:");
        cur.merge(11, 1, 12, 8,
                  "Plant at normal winter load (65-80 % of rating) during the scan. Panels opened by the site "
                  "electrician. UPS-1 was on bypass and could not be scanned; re-scan at the next visit.");
        cur.row(14, kHeader);
        // Directly under the header in row 14; r is the next row to write.
        std::size_t r = 15;
        for (const auto& a : kAssets) {
            cur.row(r++, {a.kvr, "Main Plant", a.room, a.label, a.equip, a.make, a.model, a.rating, a.photo,
                          a.comments, a.sev, a.crit});
            // Wrapped in std::string so that the text is compared, not two pointers. 1001 lands in
            // row 15 and 1006 in row 20, so the extra row takes 21 and 1007 follows in 22.
            if (std::string(a.kvr) == "1006") {
                // A decommissioned panel the client hid rather than deleted.
                cur.row(r, {"0999", "Main Plant", "Old Pump House", "PP-OLD (decommissioned)", "Panelboard", "GE",
                            "AQ", "240V, 100A", "", "Removed 2025", 1.0, 1.0});
                // r moves on only here, so the row just written and the row hidden are the same
                // one.
                cur.hide_row(r++);
            }
        }

        auto& prior = wb.add_sheet("IR Scan 2025");
        prior.set(1, 1, "Riverside Water Treatment Plant - Infrared Inspection 2025");
        prior.row(2, {"Site Name:", "Riverside Water Treatment Plant"});
        prior.set(3, 1, "Inspection Date:");
        prior.set(3, 2, XDate{2025, 11, 12});
        prior.row(5, kHeader);
        // This sheet's header sits in row 5 instead of 14, so counting restarts; with no hidden
        // row in between, 1001 to 1012 fill rows 6 to 17.
        r = 6;
        for (const auto& a : kAssets)
            prior.row(r++, {a.kvr, "Main Plant", a.room, a.label, a.equip, a.make, a.model, a.rating, "", "",
                            a.prior_sev, a.crit});
        wb.save(argv[1]);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kvr-make-sample-workbook: " << e.what() << "\n";
        return 1;
    }
}
