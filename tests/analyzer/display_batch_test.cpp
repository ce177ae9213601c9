// The readers that tell "nothing stored" from "cannot be read", and the
// per-photo step of "Apply to all", on writer-made FLIR photos through the
// real ExifTool.
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/display_batch.h"
#include "analyzer/image_state.h"
#include "decode/radiometric.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace kvr::analyzer {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using kvr::test::read_file;
using kvr::test::TempDir;
using kvr::test::write_file;
using testing::HasSubstr;

// Builds a photo whose temperature depends on the column alone, from 20.0 at x = 0 to 35.8 at x =
// 79, so the range 21.0 to 33.5 chosen in a later test lies inside it. Its comment is left to
// set_comment, which has to run after this because it edits the finished file.
fs::path writer_photo(const fs::path& dir, const std::string& name)
{
    synth::FlirPhotoDesc desc;
    desc.width = 80;
    desc.height = 60;
    desc.field = [](int x, int) { return 20.0 + 0.2 * x; };
    const fs::path p = dir / name;
    synth::write_flir_jpeg(desc, p);
    return p;
}

// An ASSERT inside a helper ends only the helper, and gtest allows it only where the return type
// is void. A caller therefore carries on after a failed write and shows further failures. The
// option -overwrite_original stops ExifTool from leaving a backup copy beside the photo.
void set_comment(const fs::path& photo, const std::string& text)
{
    ASSERT_TRUE(decode::exiftool_write({"-overwrite_original", "-Comment=" + text, decode::exiftool_path_arg(photo)}));
}

// The cases fall into three groups: foreign text in the comment counts as nothing stored, a
// readable state comes back with its unknown keys, and damaged data is an error. A damaged sidecar
// is an error even when the comment holds a good state, so the reader must not quietly fall back
// to the comment.
TEST(StoredState, ReadersTellNothingStoredFromUnreadable)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> comment;
        std::optional<std::string> state_sidecar;
        std::optional<ojson> value;   // what the strict reader gives; none = an error
        const char* error_part;       // a piece of the error text
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, ojson::object(), ""},
        {"a camera's own comment", "Taken by J. Smith", std::nullopt, ojson::object(), ""},
        {"state with a key this build does not know", R"(KVRSTATE1:{"palette":"Iron","later":[1,2]})",
         std::nullopt, ojson::parse(R"({"palette":"Iron","later":[1,2]})"), ""},
        {"legacy markers", R"(KVRMARKERS1:[{"type":"spot","x":3,"y":4}])", std::nullopt,
         ojson::parse(R"({"markers":[{"type":"spot","x":3,"y":4}]})"), ""},
        {"damaged state comment", R"(KVRSTATE1:{"markers":[)", std::nullopt, std::nullopt, "comment is damaged"},
        {"damaged legacy comment", "KVRMARKERS1:{}", std::nullopt, std::nullopt, "markers in its comment"},
        {"damaged state sidecar", R"(KVRSTATE1:{"palette":"Iron"})", R"({"a":)", std::nullopt,
         "p.kvrstate.json is damaged"},
        {"state sidecar that is no object", std::nullopt, "[1]", std::nullopt, "is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = writer_photo(dir.path(), "p.jpg");
        // All cases share one folder and one photo name, so a sidecar from the case before would
        // be read here. Removing a file that does not exist is no error.
        fs::remove(_state_sidecar(photo));
        if (c.comment)
            set_comment(photo, *c.comment);
        if (c.state_sidecar)
            write_file(_state_sidecar(photo), *c.state_sidecar);
        const StoredJson got = read_state_json(photo);
        if (c.value) {
            ASSERT_TRUE(got.ok()) << *got.error;
            // Objects of ordered_json compare equal only if their keys also stand in the same
            // order, so this checks order as well as content.
            EXPECT_EQ(got.value, *c.value);
        } else {
            // On an error the value is still an empty object. A caller that looks at the value
            // alone would take damaged data for nothing stored, so ok() has to be asked first.
            ASSERT_FALSE(got.ok());
            EXPECT_THAT(*got.error, HasSubstr(c.error_part));
            EXPECT_EQ(got.value, ojson::object());
        }
        // The lenient reader still just gives a state or nothing.
        (void)read_state_from_jpeg(photo);
    }
}

// The text written here stops after a comma, so it is not valid JSON. The strict reader reports
// that, while the lenient one returns the same empty object as for a missing file.
TEST(StoredState, AnnotationSidecarMissingIsEmptyDamagedIsAnError)
{
    TempDir dir;
    const fs::path photo = dir / "p.jpg";
    EXPECT_TRUE(read_annotation_sidecar_object(photo).ok());
    EXPECT_EQ(read_annotation_sidecar_object(photo).value, ojson::object());
    write_file(annotation_sidecar(photo), R"({"Asset No.": "K-1",)");
    const StoredJson broken = read_annotation_sidecar_object(photo);
    ASSERT_FALSE(broken.ok());
    EXPECT_THAT(*broken.error, HasSubstr("p.kvr.json is damaged"));
    EXPECT_EQ(read_annotation_sidecar_json(photo), ojson::object()) << "the lenient reader is unchanged";
}

// The photo starts with values in both stores that the choices do not mention: the markers,
// "later", "show", "Asset No." and "Problem". They must come through with their content and place
// intact, because the batch step edits the stored objects instead of building new ones.
TEST(DisplayBatch, OnePhotoGetsTheChosenKeysAndNothingElse)
{
    TempDir dir;
    const fs::path photo = writer_photo(dir.path(), "p.jpg");
    set_comment(photo, R"(KVRSTATE1:{"markers":[{"type":"spot","x":3,"y":4}],"palette":"Iron",)"
                       R"("isotherm":{"mode":"above","t1":30.0},"later":true})");
    write_file(annotation_sidecar(photo),
               R"({"Asset No.": "K-1", "_markers": [], "_render": {"palette": "Iron", )"
               R"("isotherm": {"mode": "above", "t1": 30.0}, "show": {"box": false}}, "Problem": "Hot"})");
    DisplayChoices c;
    c.palette = "Rainbow";
    c.copy_isotherm = true;  // the current photo has none: removed
    c.range = std::pair{21.0, 33.5};
    const BatchPhotoResult r = apply_display_to_photo(photo, c);
    ASSERT_EQ(r.outcome, BatchOutcome::done) << r.reason;

    // The removed isotherm leaves no key in the state, "palette" keeps its old position, and the
    // new "lo" and "hi" are added at the end.
    EXPECT_EQ(read_state_json(photo).value,
              ojson::parse(R"({"markers":[{"type":"spot","x":3,"y":4}],"palette":"Rainbow","later":true,)"
                           R"("lo":21.0,"hi":33.5})"));
    // The same removal looks different here: "_render" keeps the "isotherm" key and sets it to
    // null. The range goes inside "_render", not beside the annotations.
    EXPECT_EQ(read_annotation_sidecar_object(photo).value,
              ojson::parse(R"({"Asset No.": "K-1", "_markers": [], "_render": {"palette": "Rainbow", )"
                           R"("isotherm": null, "show": {"box": false}, "lo": 21.0, "hi": 33.5}, "Problem": "Hot"})"));
}

// Both stores have to be read before either is written. In the second case the state is fine and
// only the annotations are damaged, so a step that wrote the state first would already have
// changed the photo.
TEST(DisplayBatch, APhotoWhoseStoresCannotBeReadIsLeftUntouched)
{
    TempDir dir;
    struct Case {
        const char* name;
        const char* state_sidecar;
        const char* annotation_sidecar;
        const char* reason_part;
    } cases[] = {
        {"damaged state sidecar", R"({"a":)", nullptr, "saved edits cannot be read"},
        {"damaged annotation sidecar", nullptr, R"({"Asset No.": "K-1")", "annotations cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a photo name of its own, so its sidecars cannot meet those of the other
        // case. A null pointer in the table means that this sidecar is not created.
        const fs::path photo = writer_photo(dir.path(), std::string(c.name) + ".jpg");
        set_comment(photo, R"(KVRSTATE1:{"markers":[{"type":"spot","x":3,"y":4}]})");
        if (c.state_sidecar)
            write_file(_state_sidecar(photo), c.state_sidecar);
        if (c.annotation_sidecar)
            write_file(annotation_sidecar(photo), c.annotation_sidecar);
        // Taken after set_comment, which itself rewrites the photo.
        const std::string before = read_file(photo);
        const BatchPhotoResult r = apply_display_to_photo(photo, DisplayChoices{std::string("Rainbow")});
        EXPECT_EQ(r.outcome, BatchOutcome::skipped);
        EXPECT_THAT(r.reason, HasSubstr(c.reason_part));
        EXPECT_EQ(read_file(photo), before);
        if (c.state_sidecar)
            EXPECT_EQ(read_file(_state_sidecar(photo)), c.state_sidecar);
        if (c.annotation_sidecar)
            EXPECT_EQ(read_file(annotation_sidecar(photo)), c.annotation_sidecar);
    }
}

// The default action of SIGXFSZ ends the process. With a handler installed, a write beyond the
// limit returns an error instead, which is the path under test.
void ignore_signal(int) {}

TEST(DisplayBatch, StateWrittenButReportSettingsNotIsAFailureNotDone)
{
    TempDir dir;
    // A sidecar-only photo: no ExifTool, so the only files written are the
    // small state sidecar and the annotation sidecar, which its long note
    // makes larger than the file size the process may write.
    const fs::path photo = dir / "IR_1.irg";
    write_file(photo, "not read");
    // With 8192 letters the annotation sidecar is above the 4096-byte limit, while the state
    // {"palette":"Rainbow"} stays far below it. So the first write succeeds and the second fails.
    const std::string note(8192, 'n');
    write_file(annotation_sidecar(photo), R"({"Notes": ")" + note + R"(", "_render": {"palette": "Iron"}})");
    const std::string sidecar_before = read_file(annotation_sidecar(photo));

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction sa {}, old_sa{};
    sa.sa_handler = ignore_signal;
    sigaction(SIGXFSZ, &sa, &old_sa);
    // Starting from the old values keeps the hard limit as it was. Only the soft limit drops, and
    // a process may raise that again without special rights.
    rlimit capped = old;
    capped.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &capped);
    const BatchPhotoResult r = apply_display_to_photo(photo, DisplayChoices{std::string("Rainbow")});
    // Both settings belong to the whole process, so they are put back before any check can write
    // output or leave the test. The limit goes first, so that no write runs under the cap with the
    // default signal action back in place.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &old_sa, nullptr);

    EXPECT_EQ(r.outcome, BatchOutcome::failed);
    EXPECT_THAT(r.reason, HasSubstr("report settings"));
    EXPECT_EQ(read_state_json(photo).value, ojson({{"palette", "Rainbow"}}));
    // The failed write must leave the old sidecar complete, not cut off at the limit.
    EXPECT_EQ(read_file(annotation_sidecar(photo)), sidecar_before);
}

}  // namespace
}  // namespace kvr::analyzer
