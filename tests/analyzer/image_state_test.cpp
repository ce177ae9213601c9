/*
 * Checks how the editor's state is stored and taken up again, and how .tcf option lists are read
 * and written. A state goes either into the photo's comment, as a signature followed by one line
 * of JSON, or into a sidecar file for formats that are not JPEG. A second sidecar carries the
 * annotations, markers and render settings. Readers take over each usable key and skip the rest,
 * so damaged data yields less state, not an exception. From there apply_state merges the result
 * into the live settings and measures the markers again on the loaded field.
 */
#include "analyzer/image_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/image_loader.h"
#include "analyzer/texttable.h"
#include "base/user_error.h"
#include "support/test_support.h"

namespace kvr::analyzer {
namespace {

namespace fs = std::filesystem;
using kvr::test::read_file;
using kvr::test::TempDir;
using kvr::test::write_file;
using ojson = nlohmann::ordered_json;

// Sets values that are easy to lose on the way: text outside ASCII, a box with a fractional
// corner, a comment of blanks only, and an overlay switch that is false. The tests compare the
// whole struct after a round trip, so a new field of EditorState should get a value here too, or
// its loss would go unnoticed.
EditorState full_state()
{
    EditorState s;
    s.markers = std::vector<Marker>{Marker::spot(12, 40), Marker::box(10.0, 20.0, 40.5, 60.0)};
    decode::Fields ann;
    ann.set("Asset No.", "A-17");
    ann.set("Location", "Salle électrique – niveau 2 ✓");
    ann.set("Comments", "   ");
    s.annotations = ann;
    s.ann_order = std::vector<std::string>{"Asset No.", "Location", "Comments"};
    s.overlays = Overlays{true, false};
    s.lo = 21.5;
    s.hi = 48.25;
    s.emissivity = 0.93;
    s.palette = "Rainbow";
    s.delta = DeltaChoice{"Bx1 max", "Sp1", true};
    s.isotherm = Isotherm{"between", 30.0, 40.0};
    return s;
}

// The text is compared literally because the key order and the number format are part of the
// stored form: spots have whole numbers, box corners keep their ".0". The blank "Comments" stays
// in the state, unlike in the annotation sidecar.
TEST(EditorState, CommentIsOneAsciiLineInKeyOrderAndReadsBack)
{
    const EditorState s = full_state();
    const std::string c = state_comment(s);
    ASSERT_THAT(c, testing::StartsWith("KVRSTATE1:{\"markers\":[{\"type\":\"spot\",\"x\":12,\"y\":40},"
                                       "{\"type\":\"box\",\"rect\":[10.0,20.0,40.5,60.0]}],"
                                       "\"annotations\":{\"Asset No.\":\"A-17\","));
    EXPECT_THAT(c, testing::HasSubstr(R"("ann_order":["Asset No.","Location","Comments"],)"
                                      R"("overlays":{"markers":true,"labels":false},)"
                                      R"("lo":21.5,"hi":48.25,"emissivity":0.93,"palette":"Rainbow",)"
                                      R"("delta":{"a":"Bx1 max","b":"Sp1","user_set":true},)"
                                      R"("isotherm":{"mode":"between","t1":30.0,"t2":40.0}})"));
    // As unsigned char, a byte from 0x80 upwards stays large. Where plain char is signed it would
    // be negative, and the check would pass for it.
    for (unsigned char ch : c) {
        EXPECT_LT(ch, 0x80) << "non-ASCII byte in the comment";
        EXPECT_NE(ch, '\n');
    }
    // Characters outside ASCII are written as JSON escapes, so the comment does not depend on the
    // text encoding of the tool that stores it.
    EXPECT_THAT(c, testing::HasSubstr(R"(\u00e9lectrique \u2013 niveau 2 \u2713)"));
    const auto back = state_from_comment(c);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

// A signature counts only at the start, after optional blanks; in the middle of a note it is plain
// text. The legacy form is a bare list, so it yields markers and nothing else. No value at all
// means that the comment is not a state, which differs from a state without content.
TEST(EditorState, CommentsOfOtherKinds)
{
    struct Case {
        const char* name;
        std::string comment;
        bool readable;
        size_t markers;
    } cases[] = {
        {"legacy markers", R"(KVRMARKERS1:[{"type":"spot","x":3,"y":4},{"type":"box","rect":[1,2,8,9]}])",
         true, 2},
        {"state with blanks around", "  KVRSTATE1:{\"palette\":\"Arctic\"}\r\n", true, 0},
        {"camera comment", "FLIR Systems AB", false, 0},
        {"empty", "", false, 0},
        {"state not JSON", "KVRSTATE1:{\"markers\":[", false, 0},
        {"state not an object", "KVRSTATE1:[1,2,3]", false, 0},
        {"legacy not a list", "KVRMARKERS1:{\"type\":\"spot\"}", false, 0},
        {"signature inside text", "note: KVRSTATE1:{}", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = state_from_comment(c.comment);
        ASSERT_EQ(s.has_value(), c.readable);
        if (s && c.markers) {
            ASSERT_TRUE(s->markers);
            EXPECT_EQ(s->markers->size(), c.markers);
            EXPECT_FALSE(s->palette);
        }
    }
}

// A key of the wrong type is treated as absent and does not spoil its neighbours. An isotherm with
// mode "off" counts as none. An empty marker list, on the other hand, is a stored value, so that
// state is not empty.
TEST(EditorState, KeysOfTheWrongTypeAreSkippedOneByOne)
{
    struct Case {
        const char* json;
        bool empty;
    } cases[] = {
        {R"({"markers":"abc","annotations":[1],"ann_order":"A","overlays":3,"lo":"1",)"
         R"("hi":null,"emissivity":true,"palette":7,"delta":[],"isotherm":5})",
         true},
        {R"({"isotherm":{"mode":"off","t1":3}})", true},
        {R"(not json at all)", true},
        {R"([{"type":"spot","x":1,"y":2}])", true},
        {R"("KVRSTATE1")", true},
        {R"({})", true},
        {R"({"markers":[]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(editor_state_from_text(c.json).empty(), c.empty);
    }
    // Two of the seven markers survive. A coordinate given as text, a rectangle with three numbers
    // or a null, an unknown type and a bare number are each dropped. The spot 5.9, -2.5 is cut
    // towards zero to (5, -2), and the box keeps its corners in the stored order, even though they
    // run backwards.
    const EditorState mixed = editor_state_from_text(
        R"({"markers":[{"type":"spot","x":"1","y":2},{"type":"spot","x":5.9,"y":-2.5},)"
        R"({"type":"box","rect":[1,2,3]},{"type":"box","rect":[1,2,3,null]},{"type":"ellipse"},)"
        R"({"type":"box","rect":[9,8,7,6]},7],)"
        R"("lo":"cold","hi":40,"palette":"Iron","annotations":{"A":"x","B":2,"C":null,"D":[1]}})");
    ASSERT_TRUE(mixed.markers);
    ASSERT_EQ(mixed.markers->size(), 2u);
    EXPECT_EQ((*mixed.markers)[0], Marker::spot(5, -2));
    EXPECT_EQ((*mixed.markers)[1], Marker::box(9, 8, 7, 6));
    // The bad "lo" is skipped alone; "hi" is still read.
    EXPECT_FALSE(mixed.lo);
    EXPECT_EQ(mixed.hi, 40.0);
    EXPECT_EQ(mixed.palette, "Iron");
    ASSERT_TRUE(mixed.annotations);
    // The number 2 becomes the text "2", while null and a list have no text form and are left out.
    EXPECT_EQ(mixed.annotations->items(),
              (std::vector<decode::Fields::Item>{{"A", "x"}, {"B", "2"}}));
}

// Only the part after the last dot is replaced, so "a.b.JPG" keeps its "a.b". The two sidecars end
// differently and can lie beside the same photo. The check for formats that use only a sidecar
// ignores case.
TEST(StateSidecar, PathsReplaceTheLastExtension)
{
    EXPECT_EQ(_state_sidecar("/p/IR_0042.is2"), fs::path("/p/IR_0042.kvrstate.json"));
    EXPECT_EQ(_state_sidecar("/p/a.b.JPG"), fs::path("/p/a.b.kvrstate.json"));
    EXPECT_EQ(annotation_sidecar("/p/FLIR0132.jpg"), fs::path("/p/FLIR0132.kvr.json"));
    EXPECT_TRUE(state_in_sidecar_only("x/IR.IS2"));
    EXPECT_TRUE(state_in_sidecar_only("x/IR.bmt"));
    EXPECT_TRUE(state_in_sidecar_only("x/IR.Irg"));
    EXPECT_FALSE(state_in_sidecar_only("x/IR.jpg"));
}

// For these formats the photo itself must not change by a byte, since the state is kept beside it.
// The folder name outside ASCII checks that paths are passed on intact.
TEST(StateSidecar, NonJpegFormatsKeepTheirStateBesideThePhoto)
{
    TempDir dir;
    const fs::path folder = dir / "Überprüfung 日本";
    fs::create_directories(folder);
    const fs::path photo = folder / "IR_0042.is2";
    // The length is given because the content starts with a zero byte, where a plain C string
    // would end. The 22 includes the closing zero of the literal.
    write_file(photo, std::string("\x00\x01\x00\x01 not really fluke", 22));
    const EditorState s = full_state();
    ASSERT_TRUE(write_state_to_jpeg(photo, s));
    EXPECT_EQ(read_file(photo), std::string("\x00\x01\x00\x01 not really fluke", 22));
    const std::string stored = read_file(folder / "IR_0042.kvrstate.json");
    // The signature marks a state among other comments. The sidecar needs no such mark, because
    // its file name tells what it is, so it holds the bare JSON.
    EXPECT_EQ(stored.find("KVRSTATE1"), std::string::npos);
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    EXPECT_EQ(read_state_from_jpeg(photo), s);
    // Only the state file changed hands: no temporary siblings remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(StateSidecar, BrokenSidecarsReadAsEmpty)
{
    TempDir dir;
    const fs::path photo = dir / "IR_1.bmt";
    write_file(photo, "x");
    EXPECT_TRUE(read_state_from_jpeg(photo).empty()) << "no sidecar";
    // The last two texts are valid JSON objects whose values all have the wrong type, so nothing
    // usable is left. The others fail earlier, as JSON or as an object.
    for (const char* content : {"", "{", "\xff\xfe{}", "[]", "{\"markers\":{\"type\":\"spot\"}}",
                                "{\"lo\":\"12\",\"isotherm\":\"above\"}"}) {
        SCOPED_TRACE(content);
        write_file(_state_sidecar(photo), content);
        EXPECT_TRUE(read_state_from_jpeg(photo).empty());
    }
    // The missing folder is not created; the caller learns of the failure from the return value.
    EXPECT_FALSE(write_state_to_jpeg(dir / "missing folder" / "IR_2.irg", full_state()));
}

// The exact text is compared, so the indentation, the key order and the missing line end at the
// close are all fixed. An unset isotherm is written as null instead of being left out.
TEST(AnnotationSidecar, WritesNonBlankTrimmedLabelsThenMarkersAndRender)
{
    TempDir dir;
    const fs::path photo = dir / "Büro 3.jpg";
    AnnotationSidecar s;
    s.annotations.set("Asset No.", "  A-17 ");
    s.annotations.set("Comments", "   ");
    s.annotations.set("Location", "Schaltschrank Süd");
    // A label with the name of a reserved key would put the same key into the object twice, so it
    // is not written. The real markers follow after the annotations.
    s.annotations.set("_markers", "must not shadow the markers");
    s._markers = {Marker::spot(3, 4)};
    s._render.palette = "Iron";
    s._render.lo = 20.0;
    s._render.hi = 40.5;
    s._render.emissivity = 0.95;
    s._render.labels = true;
    s._render.overlay_scale = 1.3;
    // The values are positional, in the order in which "show" lists its keys below: the two false
    // ones are "min" and "avg".
    s._render.show = OverlayShow{true, true, true, false, false, true, true, true, true};
    // An older sidecar is replaced as a whole: "Old" must not appear in the result. The typed
    // writer does not merge, unlike a caller that edits the raw object.
    write_file(annotation_sidecar(photo), R"({"Old":"gone"})");
    ASSERT_TRUE(write_annotation_sidecar(photo, s));
    EXPECT_EQ(read_file(annotation_sidecar(photo)),
              "{\n"
              "  \"Asset No.\": \"A-17\",\n"
              "  \"Location\": \"Schaltschrank Süd\",\n"
              "  \"_markers\": [\n"
              "    {\n"
              "      \"type\": \"spot\",\n"
              "      \"x\": 3,\n"
              "      \"y\": 4\n"
              "    }\n"
              "  ],\n"
              "  \"_render\": {\n"
              "    \"palette\": \"Iron\",\n"
              "    \"lo\": 20.0,\n"
              "    \"hi\": 40.5,\n"
              "    \"emissivity\": 0.95,\n"
              "    \"isotherm\": null,\n"
              "    \"labels\": true,\n"
              "    \"overlay_scale\": 1.3,\n"
              "    \"show\": {\n"
              "      \"box\": true,\n"
              "      \"spot\": true,\n"
              "      \"max\": true,\n"
              "      \"min\": false,\n"
              "      \"avg\": false,\n"
              "      \"panel\": true,\n"
              "      \"scale\": true,\n"
              "      \"logo\": true,\n"
              "      \"labels\": true\n"
              "    }\n"
              "  }\n"
              "}");
    const AnnotationSidecar back = read_annotation_sidecar(photo);
    // What comes back is the stored form, not the input: "A-17" has lost its blanks, and neither
    // the blank comment nor the reserved label returns.
    EXPECT_EQ(back.annotations.items(),
              (std::vector<decode::Fields::Item>{{"Asset No.", "A-17"},
                                                 {"Location", "Schaltschrank Süd"}}));
    EXPECT_EQ(back._markers, s._markers);
    EXPECT_EQ(back._render, s._render);
}

TEST(AnnotationSidecar, WrongTypesAndGarbageReadAsEmpty)
{
    TempDir dir;
    const fs::path photo = dir / "p.jpg";
    EXPECT_EQ(read_annotation_sidecar(photo), AnnotationSidecar{});
    write_file(annotation_sidecar(photo), "{ this is not json");
    EXPECT_EQ(read_annotation_sidecar(photo), AnnotationSidecar{});
    EXPECT_EQ(read_annotation_sidecar_json(photo), ojson::object());
    // The rules are stricter than for a state: the number under "Label" is dropped here, not
    // turned into text. Inside "_render" each value is again judged alone, so "hi" and the
    // isotherm survive the bad "lo".
    write_file(annotation_sidecar(photo),
               R"({"Label":5,"Loc":"R1","_markers":"none","_render":{"lo":"x","hi":30,)"
               R"("isotherm":{"mode":"above","t1":45},"show":{"box":"yes","logo":false}}})");
    const AnnotationSidecar s = read_annotation_sidecar(photo);
    EXPECT_EQ(s.annotations.items(), (std::vector<decode::Fields::Item>{{"Loc", "R1"}}));
    EXPECT_TRUE(s._markers.empty());
    EXPECT_FALSE(s._render.lo);
    EXPECT_EQ(s._render.hi, 30.0);
    EXPECT_EQ(s._render.isotherm, (Isotherm{"above", 45.0, std::nullopt}));
    ASSERT_TRUE(s._render.show);
    // The text "yes" is not taken as true, while the real false under "logo" is kept.
    EXPECT_FALSE(s._render.show->box);
    EXPECT_EQ(s._render.show->logo, false);
}

// Reading the raw object, changing one value and writing it back is the way to edit a sidecar
// without losing keys that the typed struct has no place for, such as "_x".
TEST(AnnotationSidecar, RawObjectKeepsForeignKeys)
{
    TempDir dir;
    const fs::path photo = dir / "p.jpg";
    write_file(annotation_sidecar(photo), R"({"Zone":"B","_render":{"palette":"Iron"},"_x":1})");
    ojson j = read_annotation_sidecar_json(photo);
    j["_render"]["palette"] = "Arctic";
    ASSERT_TRUE(write_annotation_sidecar_json(photo, j));
    EXPECT_EQ(read_annotation_sidecar_json(photo),
              ojson::parse(R"({"Zone":"B","_render":{"palette":"Arctic"},"_x":1})"));
}

// A line in angle brackets opens a section, and the lines up to the next one are its options,
// without outer blanks, empty lines and lines starting with "#". The byte order mark, both kinds
// of line end and the blanks within "< Location >" must not get into a name. A repeated header
// appears twice in the order, but its options are those of the last section.
TEST(Tcf, ParsesHeadersOptionsAndComments)
{
    TempDir dir;
    const fs::path f = dir / "t.tcf";
    write_file(f,
               "\xEF\xBB\xBF<Problem>\r\n"
               "# comment after the header\r\n"
               "orphan?\r\n"
               "\tLoose lug  \r\n"
               "\r\n"
               "   Hot \xff fuse\n"
               "< Location >\n"
               "<Repeated>\n"
               "first\n"
               "<Repeated>\n"
               "second\n"
               "<Empty>\r\n");
    const Tcf t = parse_tcf(f);
    ASSERT_FALSE(t.error);
    EXPECT_EQ(t.order,
              (std::vector<std::string>{"Problem", "Location", "Repeated", "Repeated", "Empty"}));
    // The byte 0xFF is not valid UTF-8 and becomes the replacement character, so one bad byte does
    // not cost the whole line.
    EXPECT_EQ(t.options.at("Problem"),
              (std::vector<std::string>{"orphan?", "Loose lug", "Hot \xEF\xBF\xBD fuse"}));
    EXPECT_TRUE(t.options.at("Location").empty());
    EXPECT_EQ(t.options.at("Repeated"), (std::vector<std::string>{"second"}));
    EXPECT_TRUE(t.options.at("Empty").empty());

    // Reuses the same file. The line before the first header belongs to no section and is dropped.
    const Tcf before_header = [&] {
        write_file(f, "ignored\n<A>\nx\n");
        return parse_tcf(f);
    }();
    EXPECT_EQ(before_header.order, (std::vector<std::string>{"A"}));
    EXPECT_EQ(before_header.options.at("A"), (std::vector<std::string>{"x"}));

    const Tcf missing = parse_tcf(dir / "nope.tcf");
    ASSERT_TRUE(missing.error);
    EXPECT_THAT(*missing.error, testing::HasSubstr("nope.tcf"));
}

// The analyzer's import and the template library read a .tcf file the same
// way up to its bytes: what is far too large to be a template is refused
// before it is read whole, and so is a folder.
TEST(Tcf, BothReadersTakeTheSameFiles)
{
    namespace tt = texttable;
    TempDir dir;
    // The head ends by opening a comment line, so the filler makes the file longer without adding
    // an option. With the length of the head subtracted, the first file has exactly
    // MAX_TEMPLATE_BYTES bytes.
    const std::string head = "<A>\nx\n#";
    const struct {
        const char* name;
        std::string bytes;  // empty: a folder
        const char* refusal;  // "" when read
    } cases[] = {
        {"largest template", head + std::string(tt::MAX_TEMPLATE_BYTES - head.size(), 'p'), ""},
        {"one byte more", head + std::string(tt::MAX_TEMPLATE_BYTES - head.size() + 1, 'p'), "far too large"},
        {"a folder", "", "Could not open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = dir / (std::string(c.name) + ".tcf");
        if (c.bytes.empty())
            fs::create_directory(f);
        else
            write_file(f, c.bytes);
        const Tcf analyzer = parse_tcf(f);
        // Looks at the first character: an empty refusal starts with the closing zero, which means
        // that the file must be read.
        if (*c.refusal) {
            ASSERT_TRUE(analyzer.error);
            EXPECT_THAT(*analyzer.error, testing::HasSubstr(c.refusal));
            EXPECT_THAT([&] { (void)tt::load_tcf(f); },
                        testing::ThrowsMessage<UserError>(testing::HasSubstr(c.refusal)));
        } else {
            ASSERT_FALSE(analyzer.error) << *analyzer.error;
            EXPECT_EQ(analyzer.order, (std::vector<std::string>{"A"}));
            EXPECT_EQ(tt::load_tcf(f), (tt::Fields{tt::field("A", "single", {"x"})}));
        }
    }

    // A character cut off at the end is undecodable like any other bytes:
    // replaced in the analyzer, refused by the library, never dropped.
    const fs::path cut = dir / "cut.tcf";
    // These are the first two bytes of a three-byte character, and the file ends without a line
    // break. Each byte is replaced separately, which gives two replacement characters after the
    // "x".
    write_file(cut, "<A>\nx\xE2\x82");
    EXPECT_EQ(parse_tcf(cut).options.at("A"), (std::vector<std::string>{"x\xEF\xBF\xBD\xEF\xBF\xBD"}));
    EXPECT_THAT([&] { (void)tt::load_tcf(cut); },
                testing::ThrowsMessage<UserError>(testing::HasSubstr("not a text template")));
}

// The second line holds the current time, so the bytes cannot be compared in one piece. The test
// checks the fixed text before it, the fixed text after it, and the time itself against a pattern.
TEST(Tcf, WritesCrLfLinesWithoutATrailingEmptyLine)
{
    TempDir dir;
    const fs::path f = dir / "Feld ü.tcf";
    auto options = [](const std::string& name) {
        return name == "A" ? std::vector<std::string>{"x", "y"} : std::vector<std::string>{};
    };
    ASSERT_TRUE(write_tcf(f, {"A", "B"}, options));
    const std::string bytes = read_file(f);
    const std::string head = "#Annotation template\r\n#";
    ASSERT_THAT(bytes, testing::StartsWith(head));
    // The search starts behind the head, because the head already contains a line end. It finds
    // the end of the time line, and the + 2 steps over its "\r\n".
    const std::string rest = bytes.substr(bytes.find("\r\n", head.size()) + 2);
    // An empty line stands between the sections, and a name without options still gets its header.
    // Nothing follows the line end of the last line.
    EXPECT_EQ(rest, "\r\n\r\n<A>\r\nx\r\ny\r\n\r\n<B>\r\n");
    const std::string time = bytes.substr(head.size(), bytes.find("\r\n", head.size()) - head.size());
    EXPECT_THAT(time, testing::MatchesRegex(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9] (0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM))"));
    // The hour is written on a 12-hour clock with two digits, so 14 becomes 02 PM and the hour
    // after midnight becomes 12 AM, not 00.
    EXPECT_EQ(tcf_timestamp(QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9))), "2026-03-05 02:07:09 PM");
    EXPECT_EQ(tcf_timestamp(QDateTime(QDate(2026, 3, 5), QTime(0, 30, 0))), "2026-03-05 12:30:00 AM");

    const Tcf back = parse_tcf(f);
    EXPECT_EQ(back.order, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(back.options.at("A"), (std::vector<std::string>{"x", "y"}));

    std::string reason;
    // A failed write returns false and puts the cause into the string, if the caller passes one.
    EXPECT_FALSE(write_tcf(dir / "no such dir" / "t.tcf", {"A"}, options, "T", &reason));
    EXPECT_FALSE(reason.empty());
}

TEST(Tcf, BuiltInOptionListsRoundTripThroughAFile)
{
    const auto& lists = TCF_OPTIONS();
    std::vector<std::string> names;
    for (const auto& [name, options] : lists)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Recommendation", "Rating", "Action",
                                               "Equipment Type / Description", "Problem"}));
    // The sizes, and the entries picked out below, guard the built-in lists against an option lost
    // or added by accident. A deliberate change to a list has to be made here too.
    const std::vector<size_t> sizes = {20, 161, 7, 18, 21};
    for (size_t i = 0; i < lists.size(); ++i)
        EXPECT_EQ(lists[i].second.size(), sizes[i]) << lists[i].first;
    const auto& rating = lists[1].second;
    EXPECT_EQ(rating.front(), "120/208V, 1000A");
    EXPECT_EQ(rating[21], "120/208V, 90A");
    EXPECT_EQ(rating.back(), "600V:208Y/120V, 150kVA");
    // Most ratings contain a comma as part of their text. It must not be taken for a separator
    // between options, which the round trip below would show.
    EXPECT_EQ(std::count_if(rating.begin(), rating.end(),
                            [](const std::string& r) { return r.find(',') == std::string::npos; }),
              10);

    TempDir dir;
    // The writer asks for the options of one name at a time, so the lookup goes through the list
    // and answers an unknown name with an empty one. Both returns must give the same type, since
    // the lambda declares none.
    ASSERT_TRUE(write_tcf(dir / "all.tcf", names, [&](const std::string& n) {
        for (const auto& [name, options] : lists)
            if (name == n)
                return options;
        return std::vector<std::string>{};
    }));
    const Tcf back = parse_tcf(dir / "all.tcf");
    EXPECT_EQ(back.order, names);
    for (const auto& [name, options] : lists)
        EXPECT_EQ(back.options.at(name), options) << name;
}


// Each step to the right adds 1 and each step down 0.5, from 20.0 at the top left to 43.5 at the
// bottom right. These values are exact in binary, so the tests can compare them without tolerance.
decode::TempMatrix small_field()
{
    decode::TempMatrix m;
    m.W = 20;
    m.H = 10;
    m.data.resize(200);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            m.at(x, y) = 20.0 + x + 0.5 * y;
    return m;
}

// The starting values differ from those in the states that the tests apply, so a value that was
// taken over can be told from one that was left alone.
EditorSettings editor_before()
{
    EditorSettings e;
    e.markers = {Marker::spot(1, 1)};
    e.annotations.set("Location", "R1");
    e.form_order = {"Location"};
    e.palette = "White-hot";
    e.emissivity = 0.9;
    e.lo = 10;
    e.hi = 30;
    e.isotherm = Isotherm{"above", 25.0, std::nullopt};
    return e;
}

TEST(ApplyState, TakesOverEachUsableKey)
{
    const auto temp = std::optional(small_field());
    EditorSettings e = editor_before();
    const EditorState s = editor_state_from_text(
        R"({"markers":[{"type":"box","rect":[2,2,2,8]},{"type":"spot","x":3,"y":4},)"
        R"({"type":"box","rect":[2,2,6,8]}],)"
        R"("annotations":{"KVR":"A-17","Location":"R2","Note":"  "},"ann_order":["KVR","Note","Location"],)"
        R"("overlays":{"labels":false},"lo":21.5,"hi":33,"emissivity":0.97,"palette":"Arctic",)"
        R"("delta":{"a":"Bx1 max","b":"Sp7","user_set":true}})");
    // The stored markers carry only positions; their readings come from the field passed here.
    // That is why the temperatures are an argument and why a box without statistics drops out.
    apply_state(s, e, temp);
    ASSERT_EQ(e.markers.size(), 2u) << "the one-column box is not loaded";
    // The spot (3, 4) reads 20 + 3 + 2 = 25, and the box has its maximum at its corner (6, 8): 20
    // + 6 + 4 = 30.
    EXPECT_EQ(e.markers[0].t, 23.0 + 2.0);
    EXPECT_EQ(e.markers[1].max, 26.0 + 4.0);
    // Names already in the form keep their place. The others follow in the order of "ann_order",
    // after "KVR" has been folded to "Asset No.".
    EXPECT_EQ(e.form_order, (std::vector<std::string>{"Location", "Asset No.", "Note"}));
    EXPECT_EQ(e.annotations.items(), (std::vector<decode::Fields::Item>{
                                         {"Location", "R2"}, {"Asset No.", "A-17"}, {"Note", "  "}}));
    EXPECT_EQ(e.palette, "Arctic");
    EXPECT_EQ(e.emissivity, 0.97);
    EXPECT_EQ(std::make_pair(e.lo, e.hi), std::make_pair(21.5, 33.0));
    EXPECT_FALSE(e.isotherm) << "a state without an isotherm turns the old one off";
    // The state mentions only the labels, so the markers stay visible.
    EXPECT_TRUE(e.show_markers);
    EXPECT_FALSE(e.show_labels);
    EXPECT_TRUE(e.delta_user_set);
    EXPECT_EQ(e.delta_a, "Bx1 max");
    // After loading there is one spot, so the choices end at Sp1. An operand that is not among
    // them is cleared, while the valid one and the user's flag are kept.
    EXPECT_EQ(e.delta_b, "") << "Sp7 is not offered";
}

// Here an empty marker list leaves the old markers in place, and an unknown palette name or an
// emissivity given as text changes nothing. The isotherm in the same state is usable and is still
// applied.
TEST(ApplyState, UnusableKeysLeaveTheEditorAlone)
{
    const auto temp = std::optional(small_field());
    EditorSettings e = editor_before();
    e.template_active = true;
    e.form_order = {"Asset No.", "Problem"};
    apply_state(editor_state_from_text(
                    R"({"markers":[],"palette":"Sepia","lo":5,"hi":"x","emissivity":"high",)"
                    R"("annotations":{"Asset Number":"B-2","Extra":"kept"},"isotherm":{"mode":"below","t1":22}})"),
                e, temp);
    EXPECT_EQ(e.markers, editor_before().markers);
    EXPECT_EQ(e.palette, "White-hot");
    // The range is taken over only as a pair. The 5 is a valid lower end, but without an upper one
    // it is ignored, since mixing it with the old 30 would give a range that nobody chose.
    EXPECT_EQ(std::make_pair(e.lo, e.hi), std::make_pair(10.0, 30.0));
    EXPECT_EQ(e.emissivity, 0.9);
    // While a template is active it decides the form, so "Extra" is added to the annotations but
    // not to the form order. "Location" is not in the state and keeps its value.
    EXPECT_EQ(e.form_order, (std::vector<std::string>{"Asset No.", "Problem"}));
    EXPECT_EQ(e.annotations.items(), (std::vector<decode::Fields::Item>{
                                         {"Location", "R1"}, {"Asset No.", "B-2"}, {"Extra", "kept"}}));
    EXPECT_EQ(e.isotherm, (Isotherm{"below", 22.0, std::nullopt}));
}

// The box is stored first but listed last, so the order comes from the kind of value and not from
// the marker list. Both corners of the box differ in column and row, so it has statistics and
// offers three values.
TEST(ValueOptions, ImageThenSpotsThenBoxes)
{
    const auto temp = std::optional(small_field());
    std::vector<Marker> m = measured_markers(
        {Marker::box(0, 0, 1, 1), Marker::spot(2, 0), Marker::spot(0, 9)}, temp);
    std::vector<std::string> labels;
    for (const auto& [label, value] : value_options(m, temp))
        labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Image Max", "Image Min", "Sp1", "Sp2", "Bx1 max",
                                                "Bx1 min", "Bx1 avg"}));
    // The image maximum is at the last pixel, (19, 9): 20 + 19 + 4.5 = 43.5.
    EXPECT_EQ(value_options(m, temp)[0].second, 39.0 + 4.5);
    EXPECT_TRUE(value_options({}, std::nullopt).empty());
}

}  // namespace
}  // namespace kvr::analyzer
