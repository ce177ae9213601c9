/*
 * Exercises reading and writing of field templates against real files in temporary folders,
 * comparing raw bytes as well as parsed fields. One sample set of fields goes through the JSON,
 * .tcf and .txt writers, and the expected results show what each format keeps or loses. load and
 * save choose the format from the file name. Switched-off choices travel apart from the template,
 * in a sidecar that has to be loaded and applied after it. The library tests then store, rename,
 * seed and delete templates in one folder, checking that template and sidecar stay together and
 * that a refused or failed step leaves existing files as they were.
 */
#include "analyzer/texttable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/user_error.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace tt = kvr::analyzer::texttable;
using kvr::test::TempDir;
using testing::HasSubstr;

namespace kvr::analyzer::texttable {
// Failures show the field, not its bytes.
void PrintTo(const Field& f, std::ostream* os)
{
    *os << nlohmann::json({{"name", f.name}, {"type", f.type}, {"options", f.options}, {"off", f.options_off}});
}
}  // namespace kvr::analyzer::texttable

namespace {

// Binary mode leaves CR LF pairs and byte order marks as they are on disk. A path that cannot be
// opened gives an empty string, not an error.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes are on disk before the next line reads them. The parent folder must already exist.
void spit(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// Goes through tt::field, so the name is trimmed and an unknown type becomes "text", just as in
// real use. The switched-off choices are set afterwards on the result.
tt::Field with(std::string name, std::string type, std::vector<std::string> options,
               std::vector<std::string> off = {})
{
    tt::Field f = tt::field(name, type, std::move(options));
    f.options_off = std::move(off);
    return f;
}

// One field of each type, with a blank first choice and a non-ASCII one, because the formats treat
// these differently: JSON keeps the blank choice and "multiple", while .tcf reads back without
// either.
const tt::Fields kSample = {
    with("Equipment", "single", {"", "Breaker", "Busbar ü"}),
    with("Phase", "multiple", {"L1", "L2", "L3"}),
    with("Location", "text", {}),
};

// Splits at \n only, so a \r stays on the end of its line: "a\r\nb\r\n" gives "a\r" and "b\r". The
// final line break adds no empty entry.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

}  // namespace

TEST(TextTableModel, FieldNormalisesNameAndType)
{
    EXPECT_EQ(tt::field("  Problem ", "multiple").name, "Problem");
    EXPECT_EQ(tt::field("x", "multiple").type, "multiple");
    // The type has to match exactly here, so the upper-case spelling falls back to "text". The
    // JSON reader is more lenient and accepts "MULTIPLE" as "multiple".
    EXPECT_EQ(tt::field("x", "MULTIPLE").type, "text");
    EXPECT_EQ(tt::field("x", "checkbox").type, "text");
}

TEST(TextTableHikMicro, RoundTripKeepsFieldsAndWritesTheCameraLayout)
{
    TempDir dir;
    const fs::path f = dir / "t.json";
    tt::save_hikmicro(f, kSample);
    // The template file does not carry switched-off choices, so the expected fields have none;
    // they come back only through the sidecar.
    tt::Fields expected = kSample;
    for (auto& x : expected)
        x.options_off.clear();
    EXPECT_EQ(tt::load_hikmicro(f), expected);
    EXPECT_EQ(tt::load(f), expected);

    const std::string bytes = slurp(f);
    // The layout is compared as raw text because parsing would hide it: tabs for indentation, one
    // per level, so a field's keys sit three deep (object, list, field).
    EXPECT_THAT(bytes, HasSubstr("\n\t\"Version\": 0,"));
    EXPECT_THAT(bytes, HasSubstr("\t\t\t\"Key\": \"Equipment\""));
    EXPECT_THAT(bytes, HasSubstr("Busbar ü"));  // written as itself, not \u escaped
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    const auto j = nlohmann::json::parse(bytes);
    EXPECT_EQ(j["Fields"][0]["Values"][0], "");  // the blank choice stays first
    // The layout has no type for free text: it is written as "single" with an empty Values list,
    // and the reader turns a field without values back into "text".
    EXPECT_EQ(j["Fields"][2]["CheckType"], "single");
    EXPECT_TRUE(j["Fields"][2]["Values"].empty());
    EXPECT_TRUE(j["Fields"][1]["IndexesOfChecked"].empty());
}

// Covers input that is unusual but accepted: an upper-case extension, a leading byte order mark,
// CheckType in mixed case, a missing Key, an unknown CheckType and a checked index past the end of
// the values.
TEST(TextTableHikMicro, ReaderRules)
{
    TempDir dir;
    const fs::path f = dir / "r.JSON";
    spit(f, "\xEF\xBB\xBF{\"Fields\": [{\"Key\": \"A\", \"CheckType\": \"Multiple\", \"Values\": []},"
            "{\"CheckType\": \"MULTIPLE\", \"Values\": [\"x\"]},"
            "{\"Key\": \"C\", \"CheckType\": \"odd\", \"Values\": [\"y\"], \"IndexesOfChecked\": [5]}]}");
    const tt::Fields got = tt::load(f);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, "text");  // multiple without values
    EXPECT_EQ(got[1].name, "");
    EXPECT_EQ(got[1].type, "multiple");
    // An unknown CheckType with at least one value counts as "single". Index 5 points past the
    // only value and does not make the load fail.
    EXPECT_EQ(got[2].type, "single");
    // An object without "Fields" is an empty template, whereas a top-level list is refused as no
    // template at all.
    spit(f, "{\"Version\": 3}");
    EXPECT_TRUE(tt::load(f).empty());
}

TEST(TextTableTcf, WritesCrLfAndReadsBackSingleAndText)
{
    TempDir dir;
    const fs::path f = dir / "Panel.tcf";
    tt::save(f, kSample);
    const std::string bytes = slurp(f);
    // rfind from position 0 can only match at the very start, so this is a starts-with test.
    EXPECT_EQ(bytes.rfind("#TextTable template\r\n#", 0), 0u);
    // Every line ends in CR LF, the camera's convention, whatever this system uses.
    size_t lf = 0, crlf = 0;
    // Counts line feeds and those with a \r just before them; equal totals mean no bare \n. For
    // example "a\r\nb\n" would give lf 2 and crlf 1.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n') {
            ++lf;
            crlf += i > 0 && bytes[i - 1] == '\r';
        }
    // Without a minimum, a file with no line breaks would pass the next check as 0 == 0.
    EXPECT_GT(lf, 8u);
    EXPECT_EQ(lf, crlf);
    EXPECT_THAT(bytes, HasSubstr("<Equipment>\r\n\r\nBreaker\r\n"));

    const tt::Fields back = tt::load(f);
    // The round trip through .tcf loses detail: the blank choice is gone from Equipment and Phase
    // comes back as "single" although it was saved as "multiple".
    const tt::Fields expected = {with("Equipment", "single", {"Breaker", "Busbar ü"}),
                                 with("Phase", "single", {"L1", "L2", "L3"}),
                                 with("Location", "text", {})};
    EXPECT_EQ(back, expected);
    // Written again, it reads back the same: the export is stable.
    tt::save_tcf(f, back);
    EXPECT_EQ(tt::load_tcf(f), expected);
}

TEST(TextTableFluke, ListsCategoriesWithoutBlankChoices)
{
    TempDir dir;
    const fs::path f = dir / "notations.txt";
    tt::save(f, kSample);
    const std::string bytes = slurp(f);
    // Starting four bytes from the end confines the search to the tail, so the empty lines that
    // separate categories do not count.
    EXPECT_EQ(bytes.find("\n\r\n", bytes.size() - 4), std::string::npos);  // no trailing empty line
    std::vector<std::string> got = lines_of(bytes);
    for (auto& l : got) {
        // Also guards the calls below: back() and pop_back() are undefined on an empty string, so
        // the test has to stop here.
        ASSERT_FALSE(l.empty()) << "every line ends in CR LF";
        ASSERT_EQ(l.back(), '\r');
        l.pop_back();
    }
    ASSERT_GE(got.size(), 2u);
    // The second line holds the time of writing and differs from run to run. It is matched by
    // pattern, as a whole line, and then removed so the rest can be compared exactly.
    EXPECT_THAT(got[1], testing::MatchesRegex("# [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (AM|PM)"));
    got.erase(got.begin() + 1);
    // Single and multiple choice fields look alike in this list, the blank choice is left out, and
    // a text field gets a placeholder line in place of choices.
    const std::vector<std::string> expected = {
        "# KVR Suite annotation list",
        "# Recreate these categories in Fluke SmartView (Tools > Annotations Editor),",
        "# then save as notations.txt onto the camera's SD card.",
        "",
        "CATEGORY: Equipment",
        "  Breaker",
        "  Busbar ü",
        "",
        "CATEGORY: Phase",
        "  L1",
        "  L2",
        "  L3",
        "",
        "CATEGORY: Location",
        "  (free text - type the value on camera)",
    };
    EXPECT_EQ(got, expected);
}

TEST(TextTableBadFiles, GiveAClearMessage)
{
    // The extension in `file` selects the reader under test. `bytes` is a std::string because the
    // contents may include a zero byte, which would end a C string.
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        const char* says;
    };
    // Messages count fields from 1, so the first list entry is "field 1", and they quote the
    // offending value as JSON. The binary row passes its length, 11, because the literal would
    // otherwise end at its zero byte after 5. The huge row exceeds the limit by the four bytes of
    // "<A>\n".
    const std::vector<Case> cases = {
        {"truncated JSON", "a.json", "{\"a\":", "not valid JSON"},
        {"empty JSON", "a.json", "", "not valid JSON"},
        {"a list, not an object", "a.json", "[1, 2]", "does not hold a template"},
        {"Fields not a list", "a.json", "{\"Fields\": {\"Key\": \"A\"}}", "\"Fields\" must be a list"},
        {"field not an object", "a.json", "{\"Fields\": [\"A\"]}", "field 1 is not an object"},
        {"numeric key", "a.json", "{\"Fields\": [{\"Key\": 5}]}", "\"Key\" that is not text"},
        {"numeric value", "a.json", "{\"Fields\": [{\"Key\": \"A\", \"Values\": [\"x\", 3]}]}",
         "choice that is not text (3)"},
        {"null value", "a.json", "{\"Fields\": [{\"Key\": \"A\", \"Values\": [null]}]}", "not text (null)"},
        {"nested value", "a.json", "{\"Fields\": [{\"Key\": \"A\", \"Values\": [[\"x\"]]}]}",
         "not text ([\"x\"])"},
        {"Values not a list", "a.json", "{\"Fields\": [{\"Key\": \"A\", \"Values\": \"x\"}]}",
         "\"Values\" that are not a list"},
        {"binary .tcf", "a.tcf", std::string("<A>\nx\0\xff\xd8 y\n", 11), "not a text template"},
        {"not UTF-8 .tcf", "a.tcf", "<A>\n\xe9t\xe9\n", "not a text template"},
        {"huge .tcf", "a.tcf", "<A>\n" + std::string(tt::MAX_TEMPLATE_BYTES, 'x'), "too large"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = dir / c.file;
        spit(f, c.bytes);
        // ThrowsMessage calls the lambda itself, so the load must happen inside it; the exception
        // type is checked along with the text.
        EXPECT_THAT([&] { (void)tt::load(f); },
                    testing::ThrowsMessage<kvr::UserError>(HasSubstr(c.says)));
        EXPECT_EQ(slurp(f), c.bytes);  // reading never touches the file
    }
    EXPECT_THAT([&] { (void)tt::load(dir / "missing.tcf"); },
                testing::ThrowsMessage<kvr::UserError>(HasSubstr("missing.tcf")));
}

TEST(TextTableDisabled, SidecarHoldsOnlyFieldsWithExclusionsAndGoesWhenNoneRemain)
{
    TempDir dir;
    const fs::path f = dir / "Electrical Inspection Template.json";
    // Problem has two choices switched off and Phase has none, so only Problem may appear in the
    // sidecar.
    tt::Fields fields = {with("Problem", "single", {"Loose"}, {"Corroded", "Überlast"}),
                         with("Phase", "multiple", {"L1"}, {})};
    tt::save_hikmicro(f, fields);
    tt::save_disabled(f, tt::disabled_of(fields));
    const fs::path side = dir / "Electrical Inspection Template.json.disabled.json";
    ASSERT_EQ(tt::disabled_path(f), side);
    // Compared byte for byte: two-space indentation, non-ASCII text unescaped and no line break at
    // the end.
    EXPECT_EQ(slurp(side), "{\n  \"Problem\": [\n    \"Corroded\",\n    \"Überlast\"\n  ]\n}");

    // Order matters: load gives only the choices in use, and apply_disabled then adds the
    // switched-off ones to those fields in place.
    tt::Fields back = tt::load(f);
    tt::apply_disabled(back, tt::load_disabled(f));
    EXPECT_EQ(back, fields);

    // With no exclusions left, saving removes the sidecar instead of writing an empty object.
    tt::save_disabled(f, {});
    EXPECT_FALSE(fs::exists(side));
    // A damaged file is an error, not "nothing switched off", which would
    // bring the switched-off choices back unnoticed; a folder in its place too.
    for (const char* broken : {"{\"a\":", "[\"x\"]", "3"}) {
        // Three kinds of damage: JSON that stops halfway, and valid JSON that is a list or a
        // number where an object is needed.
        spit(side, broken);
        try {
            (void)tt::load_disabled(f);
            // Reached only if load_disabled returns normally. It records a failure without
            // throwing, so the loop goes on to the next case.
            ADD_FAILURE() << broken << " read without an error";
        } catch (const kvr::UserError& e) {
            EXPECT_THAT(e.what(), testing::StartsWith("“Electrical Inspection Template.json.disabled.json” "))
                << broken;
            EXPECT_THAT(e.what(), testing::EndsWith("Delete it to include every choice again, or put back a "
                                                    "copy from a backup."));
        }
    }
    fs::remove(side);
    fs::create_directory(side);
    EXPECT_THROW((void)tt::load_disabled(f), kvr::UserError);
    fs::remove(side);
    // Writing where it cannot be written is reported, not ignored.
    fs::create_directory(dir / "d.json.disabled.json");
    // A file inside keeps the folder from being empty, so a plain remove or a rename over it
    // cannot clear the way for the sidecar.
    spit(dir / "d.json.disabled.json" / "keep", "x");
    EXPECT_THROW(tt::save_disabled(dir / "d.json", {{"A", {"x"}}}), kvr::UserError);
}

TEST(TextTableLibrary, NamesAndListing)
{
    TempDir data;
    // Asking for the library folder also creates it, which is why the files below can be written
    // straight into it.
    const fs::path lib = tt::library_dir(data.path());
    EXPECT_EQ(lib, data / "texttables");
    EXPECT_TRUE(fs::is_directory(lib));

    struct Name {
        const char* in;
        const char* file;  // nullptr: refused
    };
    // Names are trimmed and get ".json" unless they already end in it, in any case; other dots are
    // part of the name, so "v1.2" becomes "v1.2.json". "x.disabled" is refused because its file,
    // "x.disabled.json", would end like a sidecar.
    for (const Name& n : std::vector<Name>{{"Panel", "Panel.json"},
                                           {" Panel ", "Panel.json"},
                                           {"Panel.JSON", "Panel.JSON"},
                                           {"v1.2", "v1.2.json"},
                                           {"", nullptr},
                                           {"   ", nullptr},
                                           {"a/b", nullptr},
                                           {"../x", nullptr},
                                           {"a\\b", nullptr},
                                           {".json", nullptr},
                                           {"..", nullptr},
                                           {"x.disabled", nullptr},
                                           {"tab\there", nullptr}}) {
        SCOPED_TRACE(n.in);
        if (n.file) {
            EXPECT_EQ(tt::library_path(data.path(), n.in), lib / n.file);
        } else {
            // Both entry points have to agree: name_problem returns the reason as text, and
            // library_path throws for the same name.
            EXPECT_FALSE(tt::name_problem(n.in).empty());
            EXPECT_THROW((void)tt::library_path(data.path(), n.in), kvr::UserError);
        }
    }

    for (const char* f : {"b.json", "Electrical Inspection Template.json",
                          "Electrical Inspection Template.json.disabled.json", "C.JSON", "notes.txt", "x.tcf"})
        spit(lib / f, "{}");
    // Only .json files are listed, in any case, without sidecars. The order is by byte value, so
    // the capitals C and E come before the lower-case b.
    EXPECT_EQ(tt::list_library(data.path()),
              (std::vector<std::string>{"C.JSON", "Electrical Inspection Template.json", "b.json"}));
}

TEST(TextTableLibrary, SeedsOnceAndNeverBringsBackADeletedTemplate)
{
    // `other` stays empty and is passed first, so seeding has to go on to the next folder when one
    // holds no default templates.
    TempDir data, res, other;
    spit(res / "Electrical Inspection Template.json", "{\"Fields\": []}");
    // Lower-case name and upper-case extension: default templates are recognised regardless of
    // case, and the copy keeps the spelling of its source.
    spit(res / "electrical inspection template - motors.JSON", "{\"Fields\": []}");
    spit(res / "Something Else.json", "{}");
    const fs::path lib = tt::library_dir(data.path());
    spit(lib / "Electrical Inspection Template.json", "{\"mine\": 1}");

    const auto copied = tt::seed_default_library(data.path(), {other.path(), res.path()});
    EXPECT_EQ(copied, (std::vector<std::string>{"electrical inspection template - motors.JSON"}));
    EXPECT_EQ(slurp(lib / "Electrical Inspection Template.json"), "{\"mine\": 1}");  // kept
    EXPECT_FALSE(fs::exists(lib / "Something Else.json"));
    // This marker records that seeding is done. Without it the second call below could not tell a
    // deleted template from one that was not yet copied.
    EXPECT_TRUE(fs::exists(lib / ".seeded"));
    EXPECT_EQ(fs::last_write_time(lib / copied[0]),
              fs::last_write_time(res / "electrical inspection template - motors.JSON"));

    fs::remove(lib / copied[0]);
    EXPECT_TRUE(tt::seed_default_library(data.path(), {res.path()}).empty());
    EXPECT_FALSE(fs::exists(lib / copied[0]));
}

// A default template that cannot be copied is told and tried again next
// time, rather than never arriving.
TEST(TextTableLibrary, AFailedCopyIsNotedAndTriedAgain)
{
    TempDir data, res;
    spit(res / "Electrical Inspection Template.json", "{\"Fields\": []}");
    const fs::path lib = tt::library_dir(data.path());
    // Its name in the library is a link into a folder that does not exist.
    const fs::path blocked = lib / "Electrical Inspection Template.json";
    // exists() follows the link and reports nothing there, so the name looks free, yet writing
    // through it fails because the target's folder is missing.
    fs::create_symlink(data / "missing" / "x.json", blocked);
    std::vector<std::string> notes;
    const auto note = [&notes](const std::string& n) { notes.push_back(n); };
    EXPECT_TRUE(tt::seed_default_library(data.path(), {res.path()}, note).empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0], testing::StartsWith("the default text template Electrical Inspection Template.json "
                                              "could not be copied into " + lib.string() + " ("));
    EXPECT_THAT(notes[0], testing::EndsWith("); it will be tried again next time."));
    // The marker is held back after a failed copy; if it were written, the next call would skip
    // seeding and the template would not arrive.
    EXPECT_FALSE(fs::exists(lib / ".seeded"));

    // Removes the link itself, not its target, so the name is really free for the second attempt.
    fs::remove(blocked);
    notes.clear();
    EXPECT_EQ(tt::seed_default_library(data.path(), {res.path()}, note),
              (std::vector<std::string>{"Electrical Inspection Template.json"}));
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(fs::exists(lib / ".seeded"));
}

TEST(TextTableLibrary, StoreWritesTheNewFileBeforeDroppingTheOldAndNeverReplacesUnasked)
{
    TempDir data;
    // The switched-off "3" makes store_template write a sidecar as well, so the steps below can
    // follow both files.
    const tt::Fields a = {with("A", "single", {"1", "2"}, {"3"})};
    const tt::Fields b = {with("B", "text", {})};
    const fs::path old_file = tt::store_template(data.path(), "Old", a);
    ASSERT_TRUE(fs::exists(tt::disabled_path(old_file)));
    const fs::path other = tt::store_template(data.path(), "Other", b);
    const std::string other_bytes = slurp(other);

    // New, Import or Duplicate onto an existing name is refused unless confirmed.
    EXPECT_THAT([&] { (void)tt::store_template(data.path(), "Other", a); },
                testing::ThrowsMessage<kvr::UserError>(HasSubstr("“Other” already exists")));
    EXPECT_EQ(slurp(other), other_bytes);
    // Saving a template under its own name needs no confirmation.
    EXPECT_NO_THROW((void)tt::store_template(data.path(), "Old", a, old_file));

    // The editor renamed it: the new file comes, the old one and its sidecar go.
    const fs::path renamed = tt::store_template(data.path(), "New", a, old_file);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_FALSE(fs::exists(tt::disabled_path(old_file)));
    tt::Fields back = tt::load(renamed);
    tt::apply_disabled(back, tt::load_disabled(renamed));
    EXPECT_EQ(back, a);

    // A write that fails leaves the template being edited where it was.
    fs::create_directory(tt::library_dir(data.path()) / "Blocked.json");
    spit(tt::library_dir(data.path()) / "Blocked.json" / "f", "x");
    // The last argument allows replacing, so this is not the refusal of an existing name: the
    // write itself fails on the non-empty folder. The old template and its sidecar must remain,
    // because they are dropped only after the new file is written.
    EXPECT_THROW((void)tt::store_template(data.path(), "Blocked", b, renamed, true), kvr::UserError);
    EXPECT_TRUE(fs::exists(renamed));
    EXPECT_TRUE(fs::exists(tt::disabled_path(renamed)));
}

TEST(TextTableLibrary, RenameMovesTheSidecarAndNeverOverwrites)
{
    TempDir data;
    // "2" is switched off so that Panel has a sidecar to move; Motor only occupies the name that
    // the rename must not take.
    const fs::path p = tt::store_template(data.path(), "Panel", {with("A", "single", {"1"}, {"2"})});
    const fs::path q = tt::store_template(data.path(), "Motor", {with("B", "text", {})});
    const std::string q_bytes = slurp(q);

    EXPECT_THAT([&] { (void)tt::rename_template(data.path(), p, "Motor"); },
                testing::ThrowsMessage<kvr::UserError>(HasSubstr("“Motor” already exists")));
    EXPECT_EQ(slurp(q), q_bytes);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_THROW((void)tt::rename_template(data.path(), p, "a/b"), kvr::UserError);

    const fs::path moved = tt::rename_template(data.path(), p, "Switchgear");
    EXPECT_EQ(moved, tt::library_dir(data.path()) / "Switchgear.json");
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists(tt::disabled_path(p)));
    // Reading the exclusions through the new path shows that the sidecar moved with its contents,
    // not merely that the old one is gone.
    EXPECT_EQ(tt::load_disabled(moved), (tt::Disabled{{"A", {"2"}}}));

    // Deleting takes the sidecar along; one left behind would apply its exclusions to a later
    // template of the same name.
    tt::delete_template(moved);
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_FALSE(fs::exists(tt::disabled_path(moved)));
}
