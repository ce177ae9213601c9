/*
 * Checks how photographs are matched to inventory rows, first one photo at a time and then for a
 * whole set. A photo is reduced to a key of file name, asset number and label, and the rules are
 * tried in the order manual pairing, photo name, asset number, label. The later tests cover what
 * feeds those rules: the key itself, where saved annotations replace the camera's values, and the
 * file name stripped of its digit prefix and extension. Rows and photos are referred to by their
 * index in the input lists, and an empty optional means no match.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "analyzer/image_state.h"
#include "report/pairing.h"
#include "support/test_support.h"

namespace kvr::report {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Leaving out the photo gives a row with an empty photo cell, which can be reached only by asset
// number, label or a manual pairing.
InventoryRow row(std::string kvr, std::string label, std::string photo = {})
{
    InventoryRow r;
    r.kvr = std::move(kvr);
    r.label = std::move(label);
    r.photo = std::move(photo);
    return r;
}

// Turns the rule into a word so that a failed expectation is readable. The switch has no default,
// which lets the compiler warn when an enumerator is added without a name here.
const char* rule_name(PairedBy by)
{
    switch (by) {
    case PairedBy::None: return "none";
    case PairedBy::Manual: return "manual";
    case PairedBy::PhotoName: return "photo name";
    case PairedBy::AssetNumber: return "asset number";
    case PairedBy::Label: return "label";
    }
    return "?";
}

// Every rule, its precedence and the tie-breaks, each case one photograph
// against its own small inventory.
TEST(Pairing, FirstRuleThatFindsARowWins)
{
    struct Case {
        const char* name;
        std::vector<InventoryRow> rows;
        // Filled in the order file name, asset number, label; parts left out stay empty and take
        // no part in the matching.
        PhotoKey photo;
        // Maps a lower-case full file name to a row index: {"ir_0042.jpg", 1} sends IR_0042.jpg to
        // the second row.
        ManualPairs manual;
        // Index into this case's rows, from 0; nullopt when the photo must stay unpaired.
        std::optional<std::size_t> want;
        PairedBy by;
    } const cases[] = {
        {"digit prefix and extension dropped from the photo",
         {row("1", "A", "Panel-4")}, {"003_Panel-4.jpg"}, {}, 0, PairedBy::PhotoName},
        {"cell with the extension, any case",
         {row("1", "A", "panel-4.JPG")}, {"003_Panel-4.jpg"}, {}, 0, PairedBy::PhotoName},
        {"cell with a Windows folder",
         {row("1", "A", "DCIM\\100FLIR\\IR_0042.jpg")}, {"IR_0042.jpg"}, {}, 0, PairedBy::PhotoName},
        {"cell padded with no-break spaces",
         {row("1", "A", "\u00A0IR_0042 ")}, {"IR_0042.jpg"}, {}, 0, PairedBy::PhotoName},
        {"cell naming the camera file, digit prefix and all",
         {row("1", "A", "012_IR_0042.jpg")}, {"012_IR_0042.jpg"}, {}, 0, PairedBy::PhotoName},
        {"a dot inside the name is not an extension",
         {row("1", "A", "Panel 4.5")}, {"Panel 4.5.jpg"}, {}, 0, PairedBy::PhotoName},
        {"photo name before asset number",
         {row("1", "A", "IR_0042"), row("2", "B")}, {"IR_0042.jpg", "2"}, {}, 0, PairedBy::PhotoName},
        {"two rows name one photo: the later row",
         {row("1", "A", "IR_0042"), row("2", "B", "IR_0042.jpg")}, {"IR_0042.jpg"}, {}, 1, PairedBy::PhotoName},
        {"camera 101 and the cell's real number 101.0",
         {row("x", "A"), row("101.0", "B")}, {"IR_1.jpg", "101"}, {}, 1, PairedBy::AssetNumber},
        {"asset text 12.00 and the camera's 12",
         {row("12.00", "A")}, {"IR_1.jpg", "12"}, {}, 0, PairedBy::AssetNumber},
        {"asset number trimmed",
         {row("MCC-1", "A")}, {"IR_1.jpg", " MCC-1 "}, {}, 0, PairedBy::AssetNumber},
        {"two rows share an asset number: the first row",
         {row("7", "A"), row("7", "B")}, {"IR_1.jpg", "7"}, {}, 0, PairedBy::AssetNumber},
        {"asset number before label",
         {row("1", "Feeder"), row("2", "B")}, {"IR_1.jpg", "2", "Feeder"}, {}, 1, PairedBy::AssetNumber},
        {"an unknown asset number falls through to the label",
         {row("1", "Feeder")}, {"IR_1.jpg", "99", " FEEDER "}, {}, 0, PairedBy::Label},
        {"two rows share a label: the first row",
         {row("1", "NA"), row("2", "NA")}, {"IR_1.jpg", "", "na"}, {}, 0, PairedBy::Label},
        {"manual pairing wins over every rule",
         {row("1", "A", "IR_0042"), row("2", "B")}, {"IR_0042.jpg", "1", "A"}, {{"ir_0042.jpg", 1}}, 1,
         PairedBy::Manual},
        {"manual key is the full file name, digit prefix included",
         {row("1", "A"), row("2", "B")}, {"012_IR_0042.JPG"}, {{"012_ir_0042.jpg", 1}}, 1, PairedBy::Manual},
        {"manual key without the prefix does not match",
         {row("1", "A"), row("2", "B")}, {"012_IR_0042.jpg"}, {{"ir_0042.jpg", 1}}, std::nullopt, PairedBy::None},
        {"manual pairing to a row that is not there is ignored",
         {row("1", "A", "IR_0042")}, {"IR_0042.jpg"}, {{"ir_0042.jpg", 5}}, 0, PairedBy::PhotoName},
        {"nothing in common",
         {row("1", "A", "IR_0001")}, {"IR_0042.jpg", "2", "B"}, {}, std::nullopt, PairedBy::None},
        {"blank keys never pair with blank cells",
         {row("", "", "")}, {"IR_0042.jpg", " ", " "}, {}, std::nullopt, PairedBy::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh index, so no rows or manual pairs carry over from the case
        // before.
        const Pairing got = RowIndex(c.rows, c.manual).pair(c.photo);
        EXPECT_EQ(got.row, c.want);
        // The row alone would not tell the rules apart: in a one-row inventory each successful
        // rule gives row 0.
        EXPECT_STREQ(rule_name(got.by), rule_name(c.by));
    }
}

// The tray's view of the same rule: every photo gets its row, and a row
// several photos pair with shows the first of them.
TEST(Pairing, AllPhotosAtOnceForTheTray)
{
    // Only the first row names a photo; the other two have to be found by asset number and by
    // label.
    const std::vector<InventoryRow> rows = {row("1", "A", "IR_0001"), row("2", "B"), row("3", "Feeder")};
    const std::vector<PhotoKey> photos = {
        {"IR_0009.jpg", "2"},           // asset number
        {"001_IR_0001.jpg"},            // photo name
        {"IR_0010.jpg", "2.0"},         // same asset: same row, not shown
        {"IR_0011.jpg", "", "feeder"},  // label
        {"IR_0012.jpg", "99"},          // unpaired
    };
    const PairingResult r = pair_photos(rows, photos);
    // Asserted because results are matched to photos by position.
    ASSERT_EQ(r.of_photo.size(), photos.size());
    std::vector<std::optional<std::size_t>> got;
    for (const Pairing& p : r.of_photo)
        got.push_back(p.row);
    // Photos 0 and 2 both reach row 1, since "2" and "2.0" are the same asset number. Photo 4
    // carries an unknown number and no label, so it stays empty but keeps its place.
    EXPECT_EQ(got, (std::vector<std::optional<std::size_t>>{1, 0, 1, 2, std::nullopt}));
    // Pairs of row and photo. Row 1 shows photo 0, the first of its two, and the unpaired photo 4
    // does not appear.
    EXPECT_THAT(r.photo_of_row, ElementsAre(Pair(0u, 1u), Pair(1u, 0u), Pair(2u, 3u)));
}

// The tray must key a photo as the build does: what the analyzer saved
// beside the photo wins over the camera's annotation.
TEST(Pairing, PhotoKeyTakesTheSidecarOverTheCamera)
{
    const kvr::test::TempDir dir;
    const auto photo = dir / "012_IR_0042.jpg";
    // The content is not a picture: the camera's values are handed to photo_key as arguments, so
    // the image need not be decodable.
    kvr::test::write_file(photo, "not read");

    // With no sidecar yet, the camera's values come through unchanged. The file name keeps its
    // digit prefix because manual pairings are keyed by the full name.
    PhotoKey k = photo_key(photo, "101", "Panel A");
    EXPECT_EQ(k.file_name, "012_IR_0042.jpg");
    EXPECT_EQ(k.kvr, "101");
    EXPECT_EQ(k.label, "Panel A");

    // The padded number must come out trimmed, as "202", and the extra "_markers" entry must not
    // disturb the reading.
    kvr::test::write_file(analyzer::annotation_sidecar(photo),
                          R"({"Asset No.": " 202 ", "Label": "Feeder 3", "_markers": []})");
    k = photo_key(photo, "101", "Panel A");
    EXPECT_EQ(k.kvr, "202");
    EXPECT_EQ(k.label, "Feeder 3");

    // A sidecar that cannot be parsed counts as none: the camera's 101 returns, and the empty
    // label stays empty instead of keeping "Feeder 3".
    kvr::test::write_file(analyzer::annotation_sidecar(photo), "{ broken");
    k = photo_key(photo, "101", "");
    EXPECT_EQ(k.kvr, "101");
    EXPECT_EQ(k.label, "");
}

TEST(PhotoStem, DropsOneDigitPrefixAndTheExtension)
{
    // Folders are dropped as well. "12_.jpg" shows the order of the steps: losing the prefix first
    // leaves ".jpg", whose leading dot does not start an extension, while the other order would
    // leave nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"012_IR_0042.jpg", "IR_0042"},
        {"/job/photos/003_Panel-4.JPG", "Panel-4"},
        {"IR_0042.jpg", "IR_0042"},
        {"2024_05_01_IR.jpg", "05_01_IR"},  // only the first run goes
        {"0042.jpg", "0042"},               // digits without "_" stay
        {"_x.jpeg", "_x"},
        {"12_.jpg", ".jpg"},
        {"a.b.jpg", "a.b"},
    };
    for (const auto& [path, stem] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(photo_stem(path), stem);
    }
}

}  // namespace
}  // namespace kvr::report
