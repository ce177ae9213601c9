// What the three Word templates receive: tiers and their boundaries, the
// matching of findings to inventory rows, the front counts, the sheet's
// values and pictures, and the back matter's inventory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QStandardPaths>

#include <cmath>
#include <limits>

#include "base/user_error.h"
#include "decode/dispatch.h"
#include "office/docx_template.h"
#include "report/marker_overlay.h"
#include "report/pdf_convert.h"
#include "report/report_contexts.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace kvr::report {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// Arguments run in the order number, label, photo, severity, comments, and the last three default
// to empty. A row with severity but no photo therefore needs an explicit "" in between, as in
// row("7", "Feeder", "", "9"). Location, equipment and rating have no argument here, so tests that
// need them set the fields afterwards.
InventoryRow row(std::string kvr, std::string label, std::string photo = {}, std::string sev = {},
                 std::string comments = {})
{
    InventoryRow r;
    r.kvr = std::move(kvr);
    r.label = std::move(label);
    r.photo = std::move(photo);
    r.sev = std::move(sev);
    r.comments = std::move(comments);
    return r;
}

// The path points into a folder meant not to exist, so no picture or temperatures can be read
// unless a test replaces f.path, while the file name still gives the sheet its image title. The
// paired row is the finding's own copy, so a later change to the test's row list doesn't reach it.
// The row and its index are set independently: a finding may have a row without a position.
ReportFinding finding(std::string stem, std::optional<double> dt = {}, std::optional<InventoryRow> paired = {},
                      std::optional<std::size_t> row_index = {})
{
    ReportFinding f;
    f.stem = std::move(stem);
    f.path = "/nonexistent/" + f.stem + ".jpg";
    f.deltaT = dt;
    f.row = std::move(paired);
    f.row_index = row_index;
    return f;
}

// Uses EXPECT rather than ASSERT because the function returns a value, and a fatal assertion can
// only return from a void function. A missing key is recorded as a failure and then read as the
// null value's text, so the end iterator is never dereferenced and the remaining checks still run.
const std::string& text_of(const office::Context& c, const char* key)
{
    const auto it = c.find(key);
    EXPECT_NE(it, c.end()) << key << " is not in the context";
    return it == c.end() ? office::Value::null_value().as_string() : it->second.as_string();
}

// ------------------------------------------------------------ tiers

TEST(FaultTier, DeltaTWinsOverTheWorkbookAndThresholdsAreStrict)
{
    // NaN stands for a delta-T that is present but unusable. It compares false with every
    // threshold, so without its own check it would land in whichever tier the comparisons fall
    // through to instead of handing over to the row.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<double> dt;
        std::optional<InventoryRow> row;
        const char* tier;
    } const cases[] = {
        {"5.0 is still reference", 5.0, std::nullopt, "Reference Only"},
        {"just above 5", 5.1, std::nullopt, "Potential Problem"},
        {"10.0 stays potential", 10.0, std::nullopt, "Potential Problem"},
        {"exactly 20.0", 20.0, std::nullopt, "Repair Required"},
        {"20.1", 20.1, std::nullopt, "Repair Immediately"},
        {"delta-T 3 beats severity 9", 3.0, row("7", "Feeder", "", "9"), "Reference Only"},
        {"no delta-T: the row's severity", std::nullopt, row("7", "Feeder", "", "9"), "Repair Immediately"},
        {"NaN counts as none", nan, row("7", "Feeder", "", "6"), "Repair Required"},
        {"unpaired and unmeasured", std::nullopt, std::nullopt, "Potential Problem"},
        {"repaired on site", std::nullopt, row("7", "Feeder", "", "9", "Lug tightened"), "Repaired on Site"},
    };
    // A value exactly on a threshold stays in the milder tier: 5.0 is reference, 10.0 is potential
    // and 20.0 is repair required, while 5.1 and 20.1 move up one. The severity cases leave the
    // delta-T empty or NaN, because a usable delta-T decides first: 3.0 makes a row of severity 9
    // reference only.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(finding_fault(finding("IR_1", c.dt, c.row)), c.tier);
    }
    // An empty result means "no opinion" rather than a tier, which is what lets finding_fault go
    // on to the row's severity and comments, and to Potential Problem when there is no row either.
    EXPECT_FALSE(fault_from_deltaT(std::nullopt));
    EXPECT_FALSE(fault_from_deltaT(nan));
}

TEST(FaultTier, ColoursAreLookedUpTrimmedAndLowerCased)
{
    // Labels that are empty or unknown get C00000, the same colour as Repair Immediately, so a
    // rating the lookup doesn't recognise shows as the most urgent one. Normal and Reference Only
    // share one colour.
    const std::pair<const char*, const char*> cases[] = {
        {"Repair Immediately", "C00000"}, {"  repair required ", "ED7D31"}, {"POTENTIAL PROBLEM", "BF9000"},
        {"Normal", "548235"},             {"Reference Only", "548235"},    {"Repaired on Site", "2E74B5"},
        {"", "C00000"},                   {"Whatever", "C00000"},
    };
    for (const auto& [label, color] : cases)
        EXPECT_EQ(_fault_color(label), color) << label;
}

// ------------------------------------------------------------ small rules

TEST(EquipmentLabel, CutAfterFiftyTwoCharactersNotBytes)
{
    // One accented letter takes two bytes, so 52 of them make 104 bytes and must still pass uncut.
    // With one more character the text is cut to 50 characters, which is 100 bytes here, hence
    // substr(0, 100). Counting bytes would cut the first string needlessly and could split a
    // letter in half.
    const std::string e_acute = "\xC3\xA9";
    std::string fifty_two_accents;
    for (int i = 0; i < 52; ++i)
        fifty_two_accents += e_acute;
    // The limit and the cut differ: up to 52 characters stay whole, and anything longer keeps 50
    // plus the ellipsis. In the third case the first 50 characters are 48 x and two blanks, and
    // the blanks are dropped, leaving 48 x before the ellipsis.
    struct Case {
        std::string in, out;
    } const cases[] = {
        {std::string(52, 'x'), std::string(52, 'x')},
        {std::string(53, 'x'), std::string(50, 'x') + "\xE2\x80\xA6"},
        // Blanks at the cut go before the ellipsis.
        {std::string(48, 'x') + "   " + std::string(10, 'y'), std::string(48, 'x') + "\xE2\x80\xA6"},
        {fifty_two_accents, fifty_two_accents},
        {fifty_two_accents + "z", fifty_two_accents.substr(0, 100) + "\xE2\x80\xA6"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_cut_label(c.in), c.out) << c.in;
}

TEST(Thermographer, NameAndCertificationLine)
{
    // A filled certification wins over a number inside the name: bare digits gain the "Cert. "
    // prefix and other text is used as typed. With no certification, eight digits after the #
    // build the full line. The parenthesised part leaves the name in either case. Four digits
    // don't count as a certificate, so they stay in the name without the #, and curly quotes
    // become straight ones.
    struct Case {
        const char* thermographer;
        const char* certification;
        const char* name;
        const char* line;
    } const cases[] = {
        {"Dana Okafor (#20417733)", "", "Dana Okafor", "ASNT T/IRT Level I (Cert. 20417733)"},
        {"Dana Okafor (#20417733)", "20417733", "Dana Okafor", "Cert. 20417733"},
        {"Dana Okafor", "ASNT Level II", "Dana Okafor", "ASNT Level II"},
        {"Dana Okafor #1234", "", "Dana Okafor 1234", ""},  // four digits are no certificate
        {"", "", "", ""},
        {"Jo \xE2\x80\x9CJJ\xE2\x80\x9D Reyes (Level II)", "", "Jo \"JJ\" Reyes", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thermographer);
        ReportProperties p;
        p.thermographer = c.thermographer;
        p.certification = c.certification;
        const auto [name, line] = split_thermographer(p);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(line, c.line);
    }
}

// ------------------------------------------------------------ matching

TEST(FindFor, PhotoThenAssetAndLabelThenCameraLabel)
{
    // The first two findings can be reached through their paired rows, the third only through the
    // label its camera stored. The cases use number 99 or 50 and photo IR_9999, which match
    // nothing, so that one rule at a time is left to decide the result.
    std::vector<ReportFinding> f;
    f.push_back(finding("IR_0001", {}, row("10", "Panel A")));
    f.push_back(finding("IR_0002", {}, row("11", "Panel B")));
    f.push_back(finding("IR_0003"));
    f.back().fields.set("Label", "  MCC-3 Feeder ");
    struct Case {
        const char* name;
        InventoryRow r;
        const char* stem;  // nullptr: no finding
    } const cases[] = {
        {"photo name, any case", row("99", "x", "ir_0002"), "IR_0002"},
        {"photo name with its extension", row("99", "x", "IR_0002.jpg"), "IR_0002"},
        {"unknown photo falls back to number and label", row("10", "Panel A", "IR_9999"), "IR_0001"},
        {"number alone is not enough", row("10", "Panel Z", "IR_9999"), nullptr},
        {"camera label, trimmed and case-blind", row("50", "mcc-3 feeder", "IR_9999"), "IR_0003"},
        {"blank label finds nothing", row("50", " ", "IR_9999"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result points into f, so the vector must outlive it and must not grow while the
        // pointer is in use. A null pointer is the normal answer for a row without a photograph.
        const ReportFinding* got = _find_for(c.r, f);
        if (!c.stem)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_TRUE(got && got->stem == c.stem) << (got ? got->stem : "none");
    }
}

TEST(FindingResolver, RepeatedNumbersAndPlaceholderLabelsNeverPairByFallback)
{
    // Thirteen breakers of one panel under one asset number, labels "NA"
    // except one, and photographs paired to three of them.
    std::vector<InventoryRow> rows;
    // Row 5 holds the one label that tells a breaker apart. The other twelve share both number and
    // label, so matching them by number, or by number and label, would give one photograph to many
    // rows.
    for (int i = 0; i < 13; ++i)
        rows.push_back(row("PNL-4", i == 5 ? "Breaker 6 (spare)" : "NA"));
    rows[2].photo = "IR_0203.jpg";
    // The four findings cover the separate ways in: a stored position (row 0), a position plus a
    // photo name (row 2), a camera number with a distinctive label (row 5), and a camera label
    // "NA", which must pair with nothing although twelve rows carry the same text.
    std::vector<ReportFinding> f;
    f.push_back(finding("IR_0101", {}, rows[0], 0));   // paired by hand to row 0
    f.push_back(finding("IR_0203", {}, rows[2], 2));   // named by row 2
    f.push_back(finding("IR_0300"));                   // camera tag only
    f.back().kvr = "PNL-4";
    f.back().fields.set("Label", "Breaker 6 (spare)");
    f.push_back(finding("IR_0400"));
    f.back().fields.set("Label", "NA");

    // Passing the rows lets the resolver see that PNL-4 is repeated thirteen times, which rules
    // out pairing by number alone. The call without rows further down has no such count and
    // accepts the same number.
    const FindingResolver resolver = _finding_resolver(f, &rows);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The index is passed along with the row because the rows of this panel are otherwise
        // almost identical. With index 0 the first row finds IR_0101, while the same row resolved
        // without an index finds nothing.
        const ReportFinding* r = resolver.resolve(rows[i], i);
        got.push_back(r ? r->stem : "-");
    }
    const std::vector<std::string> expected = {"IR_0101", "-", "IR_0203", "-", "-", "IR_0300", "-",
                                               "-",       "-", "-",       "-", "-", "-"};
    EXPECT_EQ(got, expected);
    // Without its position a row is matched by nothing but number, photo
    // and label: row 0 then has none of them.
    EXPECT_EQ(resolver.resolve(rows[0]), nullptr);
    // Positions count from 1 in the order of the findings, so the first gives 1 and the fourth
    // gives 4. That leaves 0 free to mean that the finding is not in the list.
    EXPECT_EQ(resolver.position(f[0]), 1u);
    EXPECT_EQ(resolver.position(f[3]), 4u);
    const ReportFinding stranger;
    EXPECT_EQ(resolver.position(stranger), 0u);

    // Counted over no rows, a number is unique and pairs.
    const FindingResolver loose = _finding_resolver(f);
    // IR_0101 is reached through the number of its paired row, although the label asked for is
    // only the placeholder "NA". The next check has no number and the placeholder in lower case:
    // it must not meet IR_0400, whose camera label is "NA".
    const ReportFinding* by_number = loose.resolve(row("PNL-4", "NA"));
    EXPECT_TRUE(by_number && by_number->stem == "IR_0101");
    EXPECT_EQ(loose.resolve(row("", "na")), nullptr);
}

// A workbook cell holding the real number 12.0 and the camera's text 12 are
// one asset, here as in the pairing of the build; "12" and "12.00" on two
// rows are one number repeated, which never pairs by fallback.
TEST(FindingResolver, AssetNumbersCompareAsOneAssetWhateverTheirSpelling)
{
    std::vector<ReportFinding> f;
    f.push_back(finding("IR_0001"));
    f.back().kvr = "12";
    f.push_back(finding("IR_0002"));
    f.back().kvr = "7";

    // "7" and "7.00" count as the same number twice, so IR_0002 goes to neither row. Comparing the
    // raw text would see two different numbers and pair the first of them. "12.0" occurs once and
    // still meets the camera's "12".
    const std::vector<InventoryRow> rows = {row("12.0", "Panel A"), row("7", "B1"), row("7.00", "B2")};
    const FindingResolver resolver = _finding_resolver(f, &rows);
    const ReportFinding* got = resolver.resolve(rows[0]);
    EXPECT_TRUE(got && got->stem == "IR_0001") << (got ? got->stem : "none");
    EXPECT_EQ(resolver.resolve(rows[1]), nullptr);
    EXPECT_EQ(resolver.resolve(rows[2]), nullptr);
}

TEST(InventoryLinks, PagesAnchorsNumbersAndTagMismatches)
{
    // Each row shows a different outcome: number and camera tag agree, the row has no number, the
    // two disagree, and the row has no finding at all.
    std::vector<InventoryRow> rows = {row("12", "Panel A"), row("", "Panel B"), row("14", "Panel C"),
                                      row("15", "Panel D")};
    std::vector<ReportFinding> f;
    f.push_back(finding("IR_A", {}, rows[0], 0));
    f.back().kvr = "12.0";  // the same asset written as a number
    f.push_back(finding("IR_B", {}, rows[1], 1));
    f.back().kvr = "77";
    f.push_back(finding("IR_C", {}, rows[2], 2));
    f.back().kvr = "41";
    // IR_C gets an empty page on purpose of the data: it is paired with a row but has no page to
    // point to. Its anchor stays empty too, so an inventory row never links to a sheet without a
    // page.
    const SheetPage page = [](const ReportFinding& x) { return x.stem == "IR_A" ? "6" : x.stem == "IR_B" ? "7" : ""; };
    const InventoryLinks links = inventory_links(rows, {0, 1, 2, 3}, f, page);
    EXPECT_EQ(links.pages, (std::vector<std::string>{"6", "7", "", ""}));
    EXPECT_EQ(links.anchors, (std::vector<std::string>{"irsheet_1", "irsheet_2", "", ""}));
    // The row's own number is kept when it has one, even against the camera: the third stays 14
    // although the tag says 41. Only the blank second row takes the camera's 77.
    EXPECT_EQ(links.kvrs, (std::vector<std::string>{"12", "77", "14", "15"}));
    // Just IR_C is reported. "12.0" against "12" is the same asset, and a row without a number has
    // nothing to disagree with, so IR_B is filled in silently.
    ASSERT_EQ(links.mismatches.size(), 1u);
    EXPECT_EQ(links.mismatches[0].stem, "IR_C");
    EXPECT_EQ(links.mismatches[0].photo_kvr, "41");
    EXPECT_EQ(links.mismatches[0].row_kvr, "14");

    // Pages and numbers are lists parallel to the rows, matched by position. The second row prints
    // 77 although its own number is blank, which shows that the resolved numbers win over the raw
    // row.
    const office::Context back = back_context(ReportProperties{}, rows, links.pages, links.kvrs);
    const office::List& inv = back.at("inv_rows").as_list();
    ASSERT_EQ(inv.size(), 4u);
    EXPECT_EQ(inv[1].field("kvr").as_string(), "77");
    EXPECT_EQ(inv[1].field("label").as_string(), "Panel B");
    EXPECT_EQ(inv[3].field("page").as_string(), "");
    // Shorter lists leave the rest to the rows.
    const office::Context short_lists = back_context(ReportProperties{}, rows, {"6"}, {});
    // Index 2 lies past the end of both lists, one page and no numbers, so the number comes from
    // the row itself and the page is blank.
    EXPECT_EQ(short_lists.at("inv_rows").as_list()[2].field("kvr").as_string(), "14");
    EXPECT_EQ(short_lists.at("inv_rows").as_list()[2].field("page").as_string(), "");
}

// ------------------------------------------------------------ repair summary

TEST(RepairSummary, NumberedByUrgencyEachFindingOnce)
{
    // The rows are deliberately not in order of urgency. The eight of them must shrink to four
    // repair lines and one reference line: the second mention of IR_I adds nothing, IR_MISSING has
    // no finding, and the seventh row names no photo.
    std::vector<InventoryRow> rows = {
        row("1", "Potential", "IR_P", "4"),
        row("2", "Immediate", "IR_I"),
        row("3", "Duplicate", "ir_i"),          // names the same photograph again
        row("4", "Required", "IR_R"),
        row("5", "Cool", "IR_C", "9"),          // delta-T 3 wins: reference
        row("6", "", "IR_MISSING"),             // no photograph, blank label
        row("7", "No photo value"),             // not flagged
        row("8", "Second immediate", "IR_I2"),
    };
    std::vector<ReportFinding> f;
    // None of these findings carries a row of its own, so the summary has to join them to the
    // workbook through the photo names. IR_P has no delta-T, while the others are rated by theirs:
    // 25 and 45 are immediate, 15 is required and 3 is reference.
    f.push_back(finding("IR_P"));
    f.push_back(finding("IR_I", 25.0));
    f.back().bx = decode::BoxStats{80.2, 58.1, std::nullopt};
    f.back().fields.set("Problem", "Hot lug");
    f.back().fields.set("Recommendation", "Re-torque");
    f.push_back(finding("IR_R", 15.0));
    f.push_back(finding("IR_C", 3.0));
    f.push_back(finding("IR_I2", 45.0));
    // The row loses its number here while its finding gets one from the camera, so that the
    // summary line has to take the camera's.
    f.back().kvr = "cam-8";
    rows[7].kvr = "";

    // The page function returns the stem with a "p" in front, so a page printed on the wrong line
    // would be visible at once. Fahrenheit is passed to check that the conversion happens while
    // the lines are built.
    const RepairSummary s = _repair_summary_rows(rows, f, [](const ReportFinding& x) { return "p" + x.stem; },
                                                 units::Units{"F", "m"});
    // Number, label and tier are joined into one string so that a single comparison covers
    // sorting, numbering and rating. Within one tier the workbook order holds: the 25.0 finding
    // stays ahead of the 45.0 one, because urgency means the tier and not the size of the delta-T.
    std::vector<std::string> order;
    for (const RepairRow& r : s.repair)
        order.push_back(std::to_string(r.no) + " " + r.label + " " + r.severity);
    EXPECT_EQ(order, (std::vector<std::string>{"1 Immediate Repair Immediately", "2 Second immediate Repair Immediately",
                                               "3 Required Repair Required", "4 Potential Potential Problem"}));
    ASSERT_EQ(s.reference.size(), 1u);
    EXPECT_EQ(s.reference[0].label, "Cool");

    const RepairRow& top = s.repair[0];
    // The box maximum of 80.2 °C becomes 80.2 × 1.8 + 32 = 176.36, printed with one decimal as
    // 176.4.
    EXPECT_EQ(top.maxt, "176.4 \xC2\xB0""F");
    EXPECT_EQ(top.problem, "Hot lug");
    EXPECT_EQ(top.recommend, "Re-torque");
    EXPECT_EQ(top.page, "pIR_I");
    EXPECT_EQ(s.repair[1].kvr, "cam-8");  // the row has no number
    ASSERT_EQ(top.severity_rt.runs.size(), 1u);
    EXPECT_EQ(top.severity_rt.runs[0].color, "C00000");
    EXPECT_EQ(top.severity_rt.runs[0].size, 16);
    EXPECT_TRUE(top.severity_rt.runs[0].bold);

    const office::Value v = top.to_value();
    EXPECT_TRUE(v.field("_row").is_null());
    EXPECT_TRUE(v.field("anchor").is_null());
    EXPECT_EQ(v.field("no").as_number(), 1);

    // Rows alone produce nothing, however severe their rating: with no findings even the row of
    // severity 9 is on neither list.
    const RepairSummary none = _repair_summary_rows(rows, {});
    EXPECT_TRUE(none.repair.empty());
    EXPECT_TRUE(none.reference.empty());
}

// ------------------------------------------------------------ front matter

TEST(FrontContext, PropertiesCountsAndSigner)
{
    kvr::test::TempDir dir;
    ReportProperties p;
    // The company name reaches the context exactly as typed. Escaping the markup characters here
    // as well as at rendering would print "&amp;" in the report.
    p.company = "Smith & Sons <Holdings>";
    p.contact = "Plant Manager";
    p.thermographer = "Dana Okafor (#20417733)";
    // The notes are split at line ends, trimmed, and stripped of blank lines. The stray carriage
    // return and the line holding only a tab must leave no empty entries, so two notes remain.
    p.tech_notes = "  First note \r\n\n\t\nSecond note  ";
    p.extra["brand_company"] = "Northwind Thermal";
    p.extra["creator_name"] = "Lee Creator";
    p.extra["creator_cert_line"] = "Level II (Cert. 5)";

    // The list has four rows and the findings number five, since IR_5 carries a row that isn't in
    // the list. This keeps total_assets, which counts rows, distinct from documented_count, which
    // counts findings.
    std::vector<InventoryRow> rows = {row("1", "A", "IR_1"), row("2", "B", "IR_2"), row("3", "C", "IR_3"),
                                      row("4", "D")};
    std::vector<ReportFinding> f;
    f.push_back(finding("IR_1", 25.0));                     // immediate
    f.push_back(finding("IR_2", 12.0));                     // required
    f.push_back(finding("IR_3", 7.0));                      // potential
    // The phrase must be recognised despite capitals, a hyphen, extra blanks and the exclamation
    // mark. It also overrides the measured 7.0, which alone would make this finding a flagged
    // potential problem.
    f.back().fields.set("Action", "Re-torqued: REPAIRED-on   site!");
    f.push_back(finding("IR_4", 1.0));                      // reference
    f.push_back(finding("IR_5", {}, row("5", "E", "", "", "tightened")));  // repaired: no tier

    // Both image paths are empty, so logo falls back to empty text and cert_logo to the brand's
    // name. Without a report_author entry the author is taken from creator_name, whereas the
    // signer line prefers the thermographer over the creator.
    const office::Context c = front_context(p, rows, f, {{"Report Properties", "1"}}, {}, FrontImages{{}, {}});
    EXPECT_EQ(text_of(c, "company"), "Smith & Sons <Holdings>");
    EXPECT_EQ(text_of(c, "contact_first"), "Plant");
    EXPECT_EQ(text_of(c, "report_author"), "Lee Creator");
    EXPECT_EQ(text_of(c, "thermographer_name"), "Dana Okafor");
    EXPECT_EQ(text_of(c, "cert_name_line"), "Dana Okafor  \xE2\x80\x94  ASNT T/IRT Level I (Cert. 20417733)");
    EXPECT_EQ(text_of(c, "cert_logo"), "Northwind Thermal");
    EXPECT_EQ(text_of(c, "logo"), "");
    EXPECT_EQ(text_of(c, "sev_matrix"), "");
    const office::List& notes = c.at("tech_notes").as_list();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].as_string(), "First note");
    EXPECT_EQ(notes[1].as_string(), "Second note");
    EXPECT_EQ(c.at("toc_rows").as_list()[0].field("page").as_string(), "1");
    EXPECT_EQ(c.at("toc_rows").as_list()[0].field("name_rt").as_rich()->runs[0].size, 21);

    // IR_3 (the camera's Action) and IR_5 (the sheet's rating) were repaired
    // on site; each finding counts on one line only.
    EXPECT_EQ(c.at("total_assets").as_number(), 4);
    // The five findings split into 2 flagged (25.0 and 12.0), 1 reference (1.0) and 2 repaired on
    // site. Both flagged ones also require repair, because the only potential problem was moved to
    // the repaired line.
    EXPECT_EQ(c.at("documented_count").as_number(), 5);
    EXPECT_EQ(c.at("flagged_count").as_number(), 2);
    EXPECT_EQ(c.at("reference_count").as_number(), 1);
    EXPECT_EQ(c.at("requiring_repair").as_number(), 2);
    EXPECT_EQ(c.at("repaired_on_site").as_number(), 2);

    // The signer line without a thermographer, and a blank contact.
    ReportProperties q;
    // A contact made of blanks counts as missing and the greeting becomes "Client". Here
    // report_author is set and wins over creator_name, which still supplies the signer line.
    q.contact = "   ";
    q.extra["creator_name"] = "Lee Creator";
    q.extra["report_author"] = "Ari Author";
    const office::Context d = front_context(q, {}, {}, {}, {}, FrontImages{{}, {}});
    EXPECT_EQ(text_of(d, "contact_first"), "Client");
    EXPECT_EQ(text_of(d, "report_author"), "Ari Author");
    EXPECT_EQ(text_of(d, "cert_name_line"), "Lee Creator");
    // With no rows and no findings the counts must exist as the number 0, so the summary prints
    // zeros instead of gaps.
    for (const char* key : {"flagged_count", "documented_count", "reference_count", "requiring_repair",
                            "repaired_on_site", "total_assets"})
        EXPECT_EQ(d.at(key).as_number(), 0) << key;
    ReportProperties r;
    r.extra["creator_cert_line"] = "Cert. 9";
    EXPECT_EQ(text_of(front_context(r, {}, {}, {}, {}, FrontImages{{}, {}}), "cert_name_line"), "Cert. 9");

    // Pictures when the files exist.
    QImage logo(300, 100, QImage::Format_ARGB32);
    logo.fill(Qt::blue);
    ASSERT_TRUE(logo.save(QString::fromStdString((dir / "logo.png").string())));
    // The first path is the logo and the second the signature. One logo file fills both places at
    // different widths, 3.4 inches (86.36 mm) and 2 inches (50.8 mm), while the missing signature
    // file becomes empty text instead of an error.
    const office::Context e = front_context(p, {}, {}, {}, {}, FrontImages{dir / "logo.png", dir / "none.png"});
    ASSERT_TRUE(e.at("logo").is_image());
    EXPECT_NEAR(e.at("logo").as_image()->width_mm, 3.4 * 25.4, 1e-9);
    EXPECT_NEAR(e.at("cert_logo").as_image()->width_mm, 2.0 * 25.4, 1e-9);
    EXPECT_EQ(text_of(e, "signature"), "");
}

// The summary's lines (flagged, reference only, repaired on site) always add
// up to the findings documented, and a finding whose sheet reads "Repaired on
// Site" is counted as repaired, never as reference.
TEST(FrontCounts, EveryFindingOnExactlyOneLine)
{
    // The severity 6 on the tightened row would mean Repair Required on its own. It is the comment
    // that turns the rating into Repaired on Site, so the cases show the comment beating the
    // severity.
    const InventoryRow tightened = row("7", "Lug", "IR_7", "6", "Lug tightened during the scan");
    const InventoryRow reference = row("8", "Bus", "IR_8", "2");
    const InventoryRow severe = row("9", "Feeder", "IR_9", "9");
    struct Case {
        const char* name;
        std::vector<ReportFinding> findings;
        int flagged, requiring, reference, repaired;
    };
    // A delta-T of 8.0 and a severity of 9 would both flag this finding, yet the camera's
    // Recommendation puts it on the repaired line. The camera's words thus outrank a measurement,
    // which the workbook comment does not: at 12.0 the tightened row is still flagged.
    ReportFinding camera_repaired = finding("IR_9", 8.0, severe, 2);
    camera_repaired.fields.set("Recommendation", "Repaired on site.");
    // The numbers after the findings are flagged, requiring repair, reference and repaired. The
    // unpaired finding shows why the first two differ: a potential problem is flagged but doesn't
    // require repair.
    const std::vector<Case> cases = {
        {"one tightened, one reference", {finding("IR_7", {}, tightened, 0), finding("IR_8", {}, reference, 1)}, 0, 0, 1, 1},
        {"tightened beside a repair", {finding("IR_7", {}, tightened, 0), finding("IR_9", 25.0, severe, 2)}, 1, 1, 0, 1},
        // A measured delta-T rates the sheet, so the comment does not make it repaired.
        {"delta-T wins over the comment", {finding("IR_7", 12.0, tightened, 0)}, 1, 1, 0, 0},
        {"camera says repaired", {camera_repaired, finding("IR_8", 2.0, reference, 1)}, 0, 0, 1, 1},
        {"unpaired finding", {finding("loose", {})}, 1, 0, 0, 0},
    };
    const std::vector<InventoryRow> rows = {tightened, reference, severe};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const FrontCounts c = front_counts(rows, k.findings);
        EXPECT_EQ(c.flagged_count, k.flagged);
        EXPECT_EQ(c.requiring_repair, k.requiring);
        EXPECT_EQ(c.reference_count, k.reference);
        EXPECT_EQ(c.repaired_on_site, k.repaired);
        // These three lines partition the findings, so a new rating must be counted on exactly one
        // of them or the printed summary stops adding up. Requiring repair is left out of the sum
        // because it is a subset of flagged.
        EXPECT_EQ(c.flagged_count + c.reference_count + c.repaired_on_site, c.documented_count);
        int tiers = 0;
        for (const auto& [tier, n] : c.by_tier)
            tiers += n;
        // Findings repaired on site are in no tier, so the tiers add up to less than the
        // documented count whenever something was repaired.
        EXPECT_EQ(tiers, c.flagged_count + c.reference_count);
    }
}

// ------------------------------------------------------------ sheet values

TEST(SheetContext, ValuesFormattedCleanedAndFallingBack)
{
    kvr::test::TempDir dir;
    ReportProperties p;
    p.company = "Smith & Sons";
    p.report_title = "IR Report";
    // No deltaT and no row are set on this finding, so the first context has to work from the
    // readings and the camera's own fields. The second half of the test adds both and watches them
    // take over.
    ReportFinding f = finding("IR_0042");
    f.sp1 = 58.1;
    f.bx = decode::BoxStats{80.2, 40.0, std::nullopt};
    f.emissivity = 0.95;
    f.distance = 2.5;
    f.humidity = 49.6;
    // NaN must print as an empty cell, like the second spot reading that was never set, and not as
    // the text "nan".
    f.extoptrans = std::numeric_limits<double>::quiet_NaN();
    f.kvr = "CAM-42";
    f.camera = "FLIR E5";
    f.fields.set("Label", std::string(60, 'L'));
    f.fields.set("Location", "Room \xE2\x80\x9C" "E-214\xE2\x80\x9D");
    f.fields.set("Rating", "347/600V, 800A");
    f.fields.set("Problem", "Hot lug \xE2\x80\x94 phase B");

    const office::Context c = sheet_context(f, p, SheetOptions{.img_dir = dir.path()});
    // Several values are derived. The delta-T is the box maximum less the spot, 80.2 - 58.1 =
    // 22.1, and 49.6 rounds to 50%. The phase ratings take the 800A out of "347/600V, 800A" and
    // skip the voltage. The notes repeat the problem because no row comment exists. Curly quotes
    // and the long dash become plain ones, and the shortened label leaves the full one untouched.
    const std::map<std::string, std::string> expected = {
        {"company_name", "Smith & Sons"},
        {"kvr_no", "CAM-42"},
        {"image_title", "IR_0042.jpg"},
        {"camera_model", "FLIR E5"},
        {"label", std::string(60, 'L')},
        {"equipment_label", std::string(50, 'L') + "\xE2\x80\xA6"},
        {"location", "Room \"E-214\""},
        {"rating", "347/600V, 800A"},
        {"problem", "Hot lug - phase B"},
        {"technician_notes", "Hot lug - phase B"},
        {"sp1", "58.1 \xC2\xB0""C"},
        {"sp2", ""},
        {"bx_max", "80.2 \xC2\xB0""C"},
        {"delta_t", "22.1 \xC2\xB0""C"},
        {"emissivity", "0.95"},
        {"distance", "2.50 m"},
        {"relative_humidity", "50%"},
        {"ext_optics_trans", ""},
        {"pa_rated", "800A"},
        {"pc_rated", "800A"},
        {"pa_recorded", ""},
        {"n_rated", ""},
        {"ir_image", ""},
        {"digital_image", ""},
        {"trend_spark", ""},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(text_of(c, key.c_str()), value) << key;
    // The tier is taken from the finding's deltaT field, which is unset here, and not from the
    // 22.1 printed in the table. With no row either, the rating is the default Potential Problem.
    EXPECT_EQ(c.at("fault_rating").as_rich()->runs[0].text, "Potential Problem");
    EXPECT_EQ(c.at("fault_rating").as_rich()->runs[0].size, 32);

    // The paired row wins over the camera fields; Fahrenheit and feet.
    InventoryRow r = row("KVR-7", "Row label", "", "8", "Phase A 20A, phase B 21 A, phase C 19A");
    r.loc = "Row room";
    r.rating = "225A";
    f.row = r;
    f.deltaT = 12.3;
    const office::Context d =
        sheet_context(f, p, SheetOptions{.img_dir = dir.path(), .units = units::Units{"F", "ft"}});
    // A temperature difference is converted without the offset: 12.3 × 1.8 = 22.14 gives 22.1 °F,
    // while the spot becomes 58.1 × 1.8 + 32 = 136.58, printed as 136.6. The recorded currents are
    // picked out of the row's comment phase by phase, and "21 A" loses its blank.
    const std::map<std::string, std::string> paired = {
        {"kvr_no", "KVR-7"},           {"label", "Row label"},        {"location", "Row room"},
        {"pb_rated", "225A"},          {"pa_recorded", "20A"},        {"pb_recorded", "21A"},
        {"pc_recorded", "19A"},        {"technician_notes", "Phase A 20A, phase B 21 A, phase C 19A"},
        {"delta_t", "22.1 \xC2\xB0""F"}, {"sp1", "136.6 \xC2\xB0""F"}, {"distance", "8.20 ft"},
    };
    for (const auto& [key, value] : paired)
        EXPECT_EQ(text_of(d, key.c_str()), value) << key;
    // Thresholds apply to the stored Celsius value of 12.3, whatever unit is printed. Using the
    // displayed 22.1 would push the sheet into Repair Immediately.
    EXPECT_EQ(d.at("fault_rating").as_rich()->runs[0].text, "Repair Required");
}

// ------------------------------------------------------------ sheet pictures

// A small synthetic photograph whose hottest pixel is known.
std::filesystem::path hot_photo(const std::filesystem::path& dir, const std::string& name)
{
    synth::FlirPhotoDesc desc;
    desc.width = 80;
    desc.height = 60;
    // The background rises by 0.05 per column and ends at 28.95 in column 79, so the pixel at (61,
    // 17) with 95.0 is the hottest by a wide margin and small losses in the file can't move it.
    desc.field = [](int x, int y) { return x == 61 && y == 17 ? 95.0 : 25.0 + 0.05 * x; };
    desc.daylight = QImage(160, 120, QImage::Format_RGB32);
    desc.daylight.fill(Qt::darkGreen);
    const auto path = dir / name;
    synth::write_flir_jpeg(desc, path);
    return path;
}

TEST(SheetPictures, HottestPixelMarkerWithoutEditsAndPlainCopyWithoutTemperatures)
{
    test::ensure_gui_app();
    kvr::test::TempDir dir;
    // The stem contains a blank and a slash, which must not reach a file name: the slash would
    // point into a folder that doesn't exist. Both become underscores in the overlay's name, which
    // follows the stem and not the photo's file name.
    ReportFinding f = finding("IR 07/hot");
    f.path = hot_photo(dir.path(), "IR_07.jpg");
    const office::Context c = sheet_context(f, {}, SheetOptions{.img_dir = dir.path()});
    ASSERT_TRUE(c.at("ir_image").is_image());
    const auto* ir = c.at("ir_image").as_image();
    EXPECT_EQ(ir->path, dir / "overlay_IR_07_hot.png");
    EXPECT_DOUBLE_EQ(ir->width_mm, 88.0);
    // The overlay is drawn at a fixed width, whatever the size of the thermal image, here only 80
    // pixels. The width in millimetres on the sheet is separate and defaults to 88.
    EXPECT_EQ(QImage(QString::fromStdString(ir->path.string())).width(), OVERLAY_WIDTH);
    // The spot reading comes from the hottest pixel (the writer round-trips
    // to a tenth of a degree).
    EXPECT_EQ(text_of(c, "sp1"), "95.0 \xC2\xB0""C");

    // A spot reading the camera gave is kept.
    f.sp1 = 30.0;
    EXPECT_EQ(text_of(sheet_context(f, {}, SheetOptions{.img_dir = dir.path()}), "sp1"), "30.0 \xC2\xB0""C");

    // A plain JPEG (no temperatures) is placed as its Word-clean copy.
    QImage plain(64, 48, QImage::Format_RGB32);
    plain.fill(Qt::gray);
    ASSERT_TRUE(plain.save(QString::fromStdString((dir / "plain.jpg").string())));
    ReportFinding g = finding("plain");
    g.path = dir / "plain.jpg";
    g.visual = dir / "plain.jpg";
    const office::Context d = sheet_context(g, {}, SheetOptions{.ir_mm = 70, .img_dir = dir.path()});
    ASSERT_TRUE(d.at("ir_image").is_image());
    EXPECT_THAT(d.at("ir_image").as_image()->path.filename().string(), StartsWith("img_plain_"));
    EXPECT_DOUBLE_EQ(d.at("ir_image").as_image()->width_mm, 70.0);
    EXPECT_EQ(text_of(d, "sp1"), "");
    ASSERT_TRUE(d.at("digital_image").is_image());
    // Without temperatures there is nothing to mark, so no overlay is drawn and sp1 stays blank.
    // Leaving a stray overlay file would suggest readings the photo doesn't have.
    EXPECT_FALSE(std::filesystem::exists(dir / "overlay_plain.png"));
}

// A picture whose markers cannot be drawn still goes on the sheet, and the
// log says its markers are missing.
TEST(SheetPictures, OverlayThatCannotBeWrittenIsNoted)
{
    test::ensure_gui_app();
    kvr::test::TempDir dir;
    ReportFinding f = finding("IR 07/hot");
    f.path = hot_photo(dir.path(), "IR_07.jpg");
    std::filesystem::create_directory(dir / "overlay_IR_07_hot.png");  // nothing can replace a folder
    std::vector<std::string> notes;
    // The note callback is the only sign of the failed overlay: the call returns normally and the
    // picture falls back to the clean copy, recognisable by its img_ prefix. Exactly one note is
    // expected, so the user isn't told twice.
    const office::Context c = sheet_context(
        f, {}, SheetOptions{.img_dir = dir.path(), .note = [&](const std::string& l) { notes.push_back(l); }});
    ASSERT_TRUE(c.at("ir_image").is_image());
    EXPECT_THAT(c.at("ir_image").as_image()->path.filename().string(), StartsWith("img_IR_07_"));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0], StartsWith("Note: the thermal picture of IR 07/hot was placed without its markers ("));
}

// What a never-edited photograph's picture marks: the camera's own tools
// where they measured, the hottest pixel only when the camera gave no spot.
TEST(SheetPictures, UneditedPictureMarksWhatTheTableReads)
{
    decode::TempMatrix m{40, 30, std::vector<double>(40 * 30, 25.0)};
    m.at(33, 7) = 90.0;  // the hottest pixel
    // This pixel is the camera's spot. It reads 31.0, well below the 90.0 maximum, so a marker
    // placed at the wrong one of the two is noticed.
    m.at(5, 20) = 31.0;
    using analyzer::Marker;
    struct Case {
        const char* name;
        std::optional<double> sp1;
        std::optional<std::pair<int, int>> sp1_xy;
        std::optional<std::array<int, 4>> bx_rect;
        std::vector<Marker> markers;
        std::optional<double> table_sp1;
    };
    // The last value is the reading the table must take over from the picture. It is filled only
    // where the camera gave no spot reading and the hottest pixel supplies 90.0. A reading without
    // a place gets a marker only if it equals the maximum: 31.0 gets none, although the pixel at
    // (5, 20) holds that value, because its place would be a guess.
    const std::vector<Case> cases = {
        {"camera spot and box", 31.0, std::pair{5, 20}, std::array{2, 2, 12, 12},
         {Marker::box(2, 2, 12, 12), Marker::spot(5, 20)}, {}},
        {"no camera tools", {}, {}, {}, {Marker::spot(33, 7)}, 90.0},
        {"camera box only", {}, {}, std::array{2, 2, 12, 12}, {Marker::box(2, 2, 12, 12), Marker::spot(33, 7)}, 90.0},
        {"spot reading at the hottest pixel, no place", 90.0, {}, {}, {Marker::spot(33, 7)}, {}},
        {"spot reading elsewhere, no place", 31.0, {}, {}, {}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        decode::Finding f;
        f.sp1 = k.sp1;
        f.sp1_xy = k.sp1_xy;
        f.bx_rect = k.bx_rect;
        if (k.bx_rect)
            f.bx = decode::BoxStats{25.0, 25.0, 25.0};
        PictureMarkers got = unedited_markers(f, m);
        std::vector<Marker> want = k.markers;
        // Markers are compared together with their numbering, so the expected list has to go
        // through the same renumbering as the one under test.
        analyzer::renumber(want);
        EXPECT_EQ(got.markers, want);
        EXPECT_EQ(got.sp1, k.table_sp1);
    }
}

// A camera spot away from the hottest pixel (the Sample Job's case): the
// picture's Sp1 and Bx1 read what the sheet's table reads.
TEST(SheetPictures, CameraSpotOffTheHottestPixelAgreesWithTheTable)
{
    test::ensure_gui_app();
    kvr::test::TempDir dir;
    synth::FlirPhotoDesc desc;
    desc.width = 80;
    desc.height = 60;
    // The spot reads 33.0 at (40, 30) and the hottest pixel 92.4 at (61, 17). The 20 by 20 area
    // starting at (50, 10) contains the hot pixel but not the spot, so Sp1 and the box maximum
    // can't be confused.
    desc.field = [](int x, int y) {
        if (x == 61 && y == 17)
            return 92.4;
        return x == 40 && y == 30 ? 33.0 : 24.0 + 0.05 * x;
    };
    desc.tools = {synth::MeasurementTool::spot(40, 30), synth::MeasurementTool::area(50, 10, 20, 20)};
    synth::write_flir_jpeg(desc, dir / "FLIR0001.jpg");
    BuildFindingsOptions opts;
    opts.log = [](const std::string&) {};
    const std::vector<ReportFinding> found = build_findings(std::vector{dir / "FLIR0001.jpg"}, {}, opts);
    ASSERT_EQ(found.size(), 1u);
    const ReportFinding& f = found[0];
    ASSERT_TRUE(f.sp1_xy);
    EXPECT_EQ(*f.sp1_xy, std::make_pair(40, 30));

    const office::Context c = sheet_context(f, {}, SheetOptions{.img_dir = dir.path()});
    ASSERT_TRUE(c.at("ir_image").is_image());
    EXPECT_EQ(text_of(c, "sp1"), "33.0 \xC2\xB0""C");
    EXPECT_EQ(text_of(c, "bx_max"), "92.4 \xC2\xB0""C");

    // The picture's labels and panel are drawn from these markers and rows.
    const auto field = decode::_temp_field(f.path);
    // The temperatures are read again from the photo itself, so the comparison below covers the
    // same file that the sheet was filled from.
    ASSERT_TRUE(field);
    const PictureMarkers pm = unedited_markers(f, *field);
    OverlaySource src;
    src.temp = *field;
    const auto rows = overlay_panel_rows(src, pm.markers, std::nullopt, std::nullopt);
    // A panel section is a heading row followed by its values, and this looks just at the row
    // directly after the heading. When nothing matches it returns a text such as "(no Sp1)", which
    // fails the comparison and names the absent heading. Panel values carry no unit, so the
    // callers append it before comparing.
    auto value_after = [&](const std::string& heading, const std::string& line) {
        for (std::size_t i = 0; i + 1 < rows.size(); ++i)
            if (rows[i].text == heading && rows[i + 1].text == line)
                return rows[i + 1].value;
        return std::string("(no ") + heading + ")";
    };
    EXPECT_EQ(value_after("Sp1", "Value") + " \xC2\xB0""C", text_of(c, "sp1"));
    EXPECT_EQ(value_after("Bx1", "Max") + " \xC2\xB0""C", text_of(c, "bx_max"));
}

TEST(CleanForWord, DropsTheCameraSegmentsAndFallsBackUnchanged)
{
    kvr::test::TempDir dir;
    const auto photo = hot_photo(dir.path(), "FLIR 0132 (copy).jpg");
    const std::string original = kvr::test::read_file(photo);
    // This must hold first: if the source had no camera marker, its absence from the copy would
    // prove nothing.
    ASSERT_NE(original.find("FLIR"), std::string::npos);

    const auto out = _clean_for_word(photo, dir.path());
    EXPECT_EQ(out.parent_path(), dir.path());
    // Blanks and brackets turn into underscores, with the blank and opening bracket together
    // giving one. The closing bracket gives another, followed by the separator before the unique
    // part, hence the two at the end.
    EXPECT_THAT(out.filename().string(), StartsWith("img_FLIR_0132_copy__"));
    const std::string bytes = kvr::test::read_file(out);
    EXPECT_EQ(bytes.find("FLIR"), std::string::npos) << "a camera segment survived";
    // Searching the raw bytes for a segment marker works on a JPEG because an FF inside the
    // compressed data is followed by a zero byte, so picture content can't imitate the marker.
    EXPECT_EQ(bytes.find("\xFF\xE1"), std::string::npos) << "an APP1 segment survived";
    EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos) << "not a baseline JPEG";
    EXPECT_EQ(QImage(QString::fromStdString(out.string())).size(), QSize(80, 60));
    // Two copies of one photograph never overwrite each other.
    EXPECT_NE(_clean_for_word(photo, dir.path()), out);

    kvr::test::write_file(dir / "broken.jpg", "not a picture");
    // When no clean copy can be made, the very path that was passed in comes back and nothing is
    // thrown. Callers can use the result without a check, but must not assume that it lies in the
    // output folder.
    for (const std::filesystem::path& p : {std::filesystem::path(), dir / "missing.jpg", dir / "broken.jpg"})
        EXPECT_EQ(_clean_for_word(p, dir.path()), p);
}

// ------------------------------------------------------------ rendering a sheet

const std::filesystem::path k_sheet = std::filesystem::path(KVR_TEMPLATE_DIR) / "report_page1.docx";

TEST(RenderSheet, BrokenOrForeignTemplatesStopWithAMessageThatNamesThem)
{
    kvr::test::TempDir dir;
    kvr::test::write_file(dir / "notes.docx", "a text file renamed by mistake");
    auto save = [&](const char* name, const std::string& body) {
        kvr::test::make_docx(body).save(dir / name);
        return dir / name;
    };
    // A row loop is closed that was never opened. The tags are put into a real table because the
    // tr form of a tag acts on the table row around it.
    const std::string row_loop = "<w:tbl><w:tr><w:tc>" + kvr::test::para({"{%tr endfor %}"}) + "</w:tc></w:tr></w:tbl>";
    // Neither cell holds a complete tag: one ends in "kvr_" and the next begins with "no }}". The
    // error must still lead to the template's name.
    const std::string split_cell = "<w:tbl><w:tr><w:tc>" + kvr::test::para({"{{ kvr_"}) + "</w:tc><w:tc>" +
                                   kvr::test::para({"no }}"}) + "</w:tc></w:tr></w:tbl>";
    struct Case {
        const char* name;
        std::filesystem::path tpl;
        std::string message;
    } const cases[] = {
        {"missing", dir / "gone.docx", "Missing template: " + (dir / "gone.docx").string()},
        {"not a Word document", dir / "notes.docx", "'notes.docx' is not a Word document"},
        {"deleted brace", save("brace.docx", kvr::test::para({"Asset {{ kvr_no }"})),
         "There's a formatting problem in your report template (brace.docx) that is stopping the report from "
         "building.\n\nProblem: "},
        {"endfor without for", save("loop.docx", row_loop), "(loop.docx)"},
        {"tag split across table cells", save("cells.docx", split_cell), "(cells.docx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { render_sheet_docx(finding("IR_1"), {}, dir / "out.docx", c.tpl); },
                    ThrowsMessage<UserError>(HasSubstr(c.message)));
        // A failed rendering must not leave an output file behind, as a later step could take it
        // for a finished sheet. Since the cases share one output path, a leftover would also
        // disturb the next case.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.docx"));
    }
    // Uses the brace.docx saved by the table above, so this block has to come after it. Catching
    // by hand is needed to reach the nested exception, which the matcher on the message doesn't
    // look at.
    try {
        render_sheet_docx(finding("IR_1"), {}, dir / "out.docx", dir / "brace.docx");
    } catch (const UserError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Open it in Word (Tools \xE2\x96\xB8 Edit Templates), fix or restore that tag"));
        // The template language's own error stays attached.
        EXPECT_THROW(std::rethrow_if_nested(e), office::TemplateError);
    }
    // A sheet cut from the combined template is reported under the file the user edits.
    EXPECT_THAT([&] {
        render_sheet_docx(finding("IR_1"), {}, dir / "out.docx", dir / "brace.docx",
                          SheetOptions{.explain_as = dir / "Report Template.docx"});
    }, ThrowsMessage<UserError>(HasSubstr("(Report Template.docx)")));
}

TEST(RenderSheet, ValuesPrintAsTyped)
{
    kvr::test::TempDir dir;
    const std::string hebrew = "\xD7\x9C\xD7\x95\xD7\x97 \xD7\x97\xD7\xA9\xD7\x9E\xD7\x9C";  // "לוח חשמל"
    const std::string fire = "\xF0\x9F\x94\xA5";
    ReportProperties p;
    p.company = "Smith & Sons <Holdings> \"Ltd\"";
    p.site_location = "O'Brien's yard " + fire;
    // The stem goes into the image title through the path, so the markup characters are tested
    // there too. There is no photo at that path, and the sheet must render without one.
    ReportFinding f = finding("IR_&<1>");
    f.fields.set("Label", hebrew + " 3 & <B>");
    f.fields.set("Problem", "Lug > 80 \xC2\xB0""C & rising " + fire);
    const auto out = render_sheet_docx(f, p, dir / "sheet.docx", k_sheet);
    EXPECT_EQ(out, dir / "sheet.docx");
    // The saved package is opened and its text read back, which shows that the typed characters
    // survive being written as XML. The header is a separate part of the package, so it needs its
    // own check besides the body.
    const office::ZipPackage pkg = office::ZipPackage::open(out);
    const std::string body = kvr::test::joined_text(pkg.get("word/document.xml"));
    const std::string header = kvr::test::joined_text(pkg.get("word/header1.xml"));
    EXPECT_THAT(header, HasSubstr("Smith & Sons <Holdings> \"Ltd\""));
    EXPECT_THAT(header, HasSubstr("O'Brien's yard " + fire));
    EXPECT_THAT(body, HasSubstr(hebrew + " 3 & <B>"));
    EXPECT_THAT(body, HasSubstr("Lug > 80 \xC2\xB0""C & rising " + fire));
    EXPECT_THAT(body, HasSubstr("IR_&<1>.jpg"));
    EXPECT_THAT(body, Not(HasSubstr("{{")));
}

// A real camera photograph on the shipped sheet, laid out by LibreOffice:
// one page with both pictures, the longest texts and the readings.
TEST(RenderSheet, RealPhotographFillsExactlyOnePage)
{
    KVR_REQUIRE_SAMPLES("flir/FLIR0132.jpg");
    if (QStandardPaths::findExecutable("soffice").isEmpty())
        GTEST_SKIP() << "LibreOffice (soffice) is not installed; install libreoffice-writer-nogui";
    test::ensure_gui_app();
    kvr::test::TempDir dir;
    // The photo is named without its extension and must still pair with FLIR0132.jpg. The long
    // label, comment and location are there to press on the layout, so shortening them would
    // weaken the one-page check.
    InventoryRow r = row("KVR-0412",
                         "Main switchboard MSB-1 feeder 7 to MCC-3 (bottling line 2 conveyors and palletiser)",
                         "FLIR0132", "8",
                         "Load at the time of the scan was about 55% of rating. The phase B conductor insulation "
                         "shows slight discolouration 5 cm from the lug. Customer asked for a re-scan after the "
                         "repair during the next shutdown; the same anomaly was recorded last year at a lower "
                         "delta-T, so the condition is getting worse. Phase A 612A, phase B 640A, phase C 598A.");
    r.loc = "Building 2, electrical room E-214, north wall behind the transformer enclosure";
    r.equip = "Molded case circuit breaker, 3-pole";
    r.rating = "600V, 800A";
    const std::vector<std::filesystem::path> photos = {kvr::test::samples_dir() / "flir" / "FLIR0132.jpg"};
    BuildFindingsOptions opts;
    opts.log = [](const std::string&) {};
    const std::vector<ReportFinding> found = build_findings(photos, {r}, opts);
    ASSERT_EQ(found.size(), 1u);
    // These are fatal checks because the rest depends on them: without the row the long texts
    // would be missing, and without the daylight picture the sheet would fit one page too easily.
    ASSERT_TRUE(found[0].row);
    ASSERT_TRUE(found[0].visual) << "FLIR0132.jpg carries a daylight photograph";

    ReportProperties p;
    p.company = "Smith & Sons Holdings Ltd";
    p.report_title = "Infrared Electrical Inspection Report";
    p.inspection_date = "2026-06-01";
    p.site_location = "400 Quay Street, Port Ellis";
    p.extra = {{"brand_company", "Northwind Thermal Services"}, {"brand_phone", "+1 902 555 0142"},
               {"brand_email", "reports@northwind-thermal.example"},
               {"footer_line", "Northwind Thermal Services   |   +1 902 555 0142   |   reports@northwind-thermal.example"}};
    // The folder "sheet" isn't created beforehand, so rendering has to make it. No picture folder
    // is given either, and the overlay is then expected beside the document.
    const auto docx = render_sheet_docx(found[0], p, dir / "sheet" / "_sheet_001_FLIR0132.docx", k_sheet);
    EXPECT_TRUE(std::filesystem::exists(dir / "sheet" / "overlay_FLIR0132.png"));

    const auto pdf = docx_to_pdf(docx, dir.path(), "auto", [](const std::string&) {});
    const auto pages = read_pdf_pages(pdf);
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->size(), 1u) << "the sheet spilled onto a second page";
    const std::string& text = (*pages)[0];
    // The label is longer than 52 characters, so the search text is exactly the 50 that remain
    // before the ellipsis. Looking for more of it could fail on a correct sheet.
    for (const char* expected : {"KVR-0412", "Main switchboard MSB-1 feeder 7 to MCC-3 (bottling", "FLIR0132.jpg",
                                 "FLIR E5", "800A", "640A", "next shutdown", "Northwind Thermal Services",
                                 "Smith & Sons Holdings Ltd"})
        EXPECT_THAT(text, HasSubstr(expected));
    // Setting KVR_KEEP_RENDERS to an existing folder keeps the PDF for inspection after the
    // temporary folder is gone. An earlier copy there is overwritten.
    if (const char* keep = std::getenv("KVR_KEEP_RENDERS"))
        std::filesystem::copy_file(pdf, std::filesystem::path(keep) / "sheet_FLIR0132.pdf",
                                   std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace kvr::report
