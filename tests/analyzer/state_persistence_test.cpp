#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/image_loader.h"
#include "analyzer/image_state.h"
#include "decode/flir_native.h"
#include "decode/radiometric.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace kvr::analyzer {
namespace {

namespace fs = std::filesystem;
using kvr::test::read_file;
using kvr::test::ScopedEnv;
using kvr::test::TempDir;
using kvr::test::write_file;

// The FLIR APP1 segments of a JPEG, concatenated: the camera's whole
// radiometric record (raw image, calibration, tools, annotations).
std::string flir_segments(const fs::path& photo)
{
    const std::string b = read_file(photo);
    std::string out;
    // Skips the two-byte start-of-image marker. From here on, i is at the 0xFF of a segment.
    size_t i = 2;
    while (i + 4 <= b.size() && static_cast<unsigned char>(b[i]) == 0xFF) {
        const unsigned char marker = static_cast<unsigned char>(b[i + 1]);
        if (marker == 0xDA)  // start of scan: no more metadata
            break;
        // The length is big-endian and counts its own two bytes but not the marker. With bytes 00
        // 10 it is 16: the payload is 14 bytes from i + 4, and the next segment starts at i + 18.
        const size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) |
                           static_cast<unsigned char>(b[i + 3]);
        // The explicit 5 keeps the terminating NUL in the search text. Built from the literal
        // alone, the string would end after four characters and never equal the five bytes
        // compared.
        if (marker == 0xE1 && b.compare(i + 4, 5, std::string("FLIR\0", 5)) == 0)
            out += b.substr(i + 4, len - 2);
        i += 2 + len;
    }
    return out;
}

// Three views of one photo's thermal data: the stored bytes, the raw image ExifTool extracts from
// them, and the decoded tags. Taken before and after a save, they must be equal.
struct ThermalPrint {
    std::string segments;
    std::string raw;
    nlohmann::json tags;
};

ThermalPrint print_of(const fs::path& photo)
{
    ThermalPrint p;
    p.segments = flir_segments(photo);
    p.raw = decode::exiftool_run_binary({"-b", "-RawThermalImage", decode::exiftool_path_arg(photo)});
    // ExifTool's JSON output is an array with one object per file, hence the [0].
    p.tags = nlohmann::json::parse(decode::exiftool_run(
        {"-j", "-FLIR:all", "-XPComment", "-Make", "-Model", decode::exiftool_path_arg(photo)}))[0];
    // SourceFile is the path given to ExifTool, not something stored in the photo.
    p.tags.erase("SourceFile");
    return p;
}

// With -s3 ExifTool prints the bare value without a tag name, so callers can test how the comment
// starts.
std::string comment_of(const fs::path& photo)
{
    return decode::exiftool_run({"-s3", "-Comment", decode::exiftool_path_arg(photo)});
}

// ASSERT_TRUE needs a void function and returns from this helper only: a failed write is recorded,
// but the calling test goes on.
void set_comment(const fs::path& photo, const std::string& text)
{
    ASSERT_TRUE(decode::exiftool_write(
        {"-overwrite_original", "-Comment=" + text, decode::exiftool_path_arg(photo)}));
}

// Fills many different fields so that an equality check after a round trip means something. Only
// the location varies, which makes states distinct and controls their length.
EditorState some_state(const std::string& location)
{
    EditorState s;
    s.markers = std::vector<Marker>{Marker::spot(5, 7), Marker::box(1.0, 2.0, 30.0, 20.0)};
    decode::Fields ann;
    ann.set("Asset No.", "KVR-0042");
    ann.set("Location", location);
    s.annotations = ann;
    s.ann_order = std::vector<std::string>{"Asset No.", "Location"};
    s.overlays = Overlays{true, true};
    s.lo = 20.5;
    s.hi = 44.0;
    s.emissivity = 0.95;
    s.palette = "Arctic";
    s.delta = DeltaChoice{"Image Max", "Sp1", false};
    s.isotherm = Isotherm{"above", 40.0, std::nullopt};
    return s;
}

// Counts direct entries of any kind, so a leftover sidecar or temporary copy shows up as a higher
// number.
size_t files_in(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

fs::path writer_photo(const fs::path& dir, const std::string& name, synth::RawFormat format)
{
    synth::FlirPhotoDesc desc;
    desc.width = 120;
    desc.height = 90;
    // A sloping plane, so neighbouring pixels differ. At the spot (60, 45) it gives 18 + 18 - 2.25
    // = 33.75.
    desc.field = [](int x, int y) { return 18.0 + 0.3 * x - 0.05 * y; };
    desc.tools = {synth::MeasurementTool::spot(60, 45)};
    desc.annotations = {{"Asset No.", "A-1"}, {"Bemerkung", "Kabelschuh überhitzt"}};
    desc.raw_format = format;
    const fs::path p = dir / name;
    synth::write_flir_jpeg(desc, p);
    return p;
}

// Every photo we can lay hands on: our writer's (both raw formats) and the
// real camera files when they are here.
std::vector<fs::path> photos_into(const fs::path& dir)
{
    // These two must stay first: ThermalDataSurvivesEverySave saves the photos at index 0 and 1
    // twice.
    std::vector<fs::path> out = {writer_photo(dir, "writer png.jpg", synth::RawFormat::Png),
                                 writer_photo(dir, "writer tiff.jpg", synth::RawFormat::Tiff)};
    const fs::path samples = kvr::test::samples_dir() / "flir";
    // Without the empty check, the path would be a relative "flir" looked up in the working
    // directory.
    if (!kvr::test::samples_dir().empty() && fs::exists(samples))
        for (const auto& e : fs::directory_iterator(samples))
            if (e.is_regular_file() && e.path().extension() == ".jpg") {
                const fs::path copy = dir / e.path().filename();
                fs::copy_file(e.path(), copy);
                // The copy takes over the sample's permissions. A read-only one would send the
                // state to the sidecar instead of the comment.
                fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
                out.push_back(copy);
            }
    return out;
}

TEST(StateInComment, ThermalDataSurvivesEverySave)
{
    TempDir tmp;
    // The space and the non-ASCII letters also test how paths are handed to ExifTool.
    const fs::path dir = tmp / "Inspektion März 検査";
    fs::create_directories(dir);
    const std::vector<fs::path> photos = photos_into(dir);
    if (photos.size() <= 2)
        std::cerr << "note: shared samples absent, checking writer photos only\n";
    for (size_t i = 0; i < photos.size(); ++i) {
        const fs::path& photo = photos[i];
        SCOPED_TRACE(photo.filename().string());
        const ThermalPrint before = print_of(photo);
        EXPECT_FALSE(before.segments.empty());
        // The writer's photos are saved twice: the second comment replaces the first.
        std::vector<std::string> locations = {"Raum 1 – Süd ✓"};
        if (i < 2)
            locations.push_back("Room 2");
        for (const std::string& location : locations) {
            const EditorState state = some_state(location);
            ASSERT_TRUE(write_state_to_jpeg(photo, state));
            EXPECT_FALSE(fs::exists(_state_sidecar(photo)));
            const std::string comment = comment_of(photo);
            EXPECT_THAT(comment, testing::StartsWith("KVRSTATE1:{\"markers\":"));
            EXPECT_EQ(comment.find('\n'), std::string::npos);
            EXPECT_EQ(read_state_from_jpeg(photo), state);
        }
        const ThermalPrint after = print_of(photo);
        // Compared through EXPECT_TRUE so that a failure does not print the binary data.
        EXPECT_TRUE(after.segments == before.segments) << "FLIR segments changed";
        EXPECT_TRUE(after.raw == before.raw) << "raw thermal image changed";
        EXPECT_EQ(after.tags, before.tags);
    }
    EXPECT_EQ(files_in(dir), photos.size()) << "temporary files left behind";
}

TEST(StateInComment, OtherCommentsAndSidecars)
{
    TempDir dir;
    const fs::path photo = writer_photo(dir.path(), "p.jpg", synth::RawFormat::Png);
    EXPECT_TRUE(read_state_from_jpeg(photo).empty()) << "no comment, no sidecar";

    // The older comment form is a bare marker list. It yields markers only, and the other settings
    // stay unset.
    set_comment(photo, R"(KVRMARKERS1:[{"type":"spot","x":4,"y":9},{"type":"box","rect":[1,1,9,9]}])");
    const EditorState legacy = read_state_from_jpeg(photo);
    EXPECT_EQ(legacy.markers, (std::vector<Marker>{Marker::spot(4, 9), Marker::box(1, 1, 9, 9)}));
    EXPECT_FALSE(legacy.palette);
    EXPECT_FALSE(legacy.lo);

    // Plain text, truncated JSON, and valid JSON that is not an object must each read as an empty
    // state rather than throw.
    for (const char* foreign : {"Taken with a FLIR camera", "KVRSTATE1:{\"markers\":[{",
                                "KVRSTATE1:\"just text\""}) {
        SCOPED_TRACE(foreign);
        set_comment(photo, foreign);
        EXPECT_TRUE(read_state_from_jpeg(photo).empty());
    }

    // A sidecar beside a photo with a camera comment is the state until the
    // next save moves it into the comment.
    const EditorState beside = some_state("beside");
    ASSERT_TRUE(write_state_sidecar(photo, beside));
    EXPECT_EQ(read_state_from_jpeg(photo), beside);
    const EditorState saved = some_state("saved");
    ASSERT_TRUE(write_state_to_jpeg(photo, saved));
    EXPECT_FALSE(fs::exists(_state_sidecar(photo)));
    EXPECT_EQ(read_state_from_jpeg(photo), saved);
}

TEST(StateInComment, ReadOnlyPhotoKeepsItsBytesAndUsesTheSidecar)
{
    TempDir dir;
    const fs::path photo = writer_photo(dir.path(), "locked.jpg", synth::RawFormat::Tiff);
    const std::string bytes = read_file(photo);
    // The directory stays writable, so replacing the file by a rename would still be possible. The
    // checks below show that the photo's own mode is respected.
    fs::permissions(photo, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const EditorState state = some_state("read-only");
    ASSERT_TRUE(write_state_to_jpeg(photo, state));
    EXPECT_EQ(read_file(photo), bytes);
    EXPECT_TRUE(fs::exists(_state_sidecar(photo)));
    EXPECT_EQ(read_state_from_jpeg(photo), state);
    EXPECT_EQ(fs::status(photo).permissions() & fs::perms::owner_write, fs::perms::none);
}

void ignore_signal(int) {}

// Runs `body` with a cap on the size of any file written by this process
// and the ExifTool processes it starts. A handler (rather than SIG_IGN) for
// the size signal keeps this process alive but lets ExifTool, which gets the
// default action after exec, be killed when it writes past the cap.
template <typename F>
void with_file_size_cap(rlim_t cap, F&& body)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    decode::exiftool_stop();  // the next daemon starts under the cap
    struct sigaction sa {}, old_sa{};
    sa.sa_handler = ignore_signal;
    sigaction(SIGXFSZ, &sa, &old_sa);
    rlimit capped = old;
    // Only the soft limit is lowered. An unprivileged process could not raise the hard limit again
    // afterwards.
    capped.rlim_cur = cap;
    setrlimit(RLIMIT_FSIZE, &capped);
    body();
    // The limit goes back before the signal handler, so this process is never under the cap with
    // the previous signal action in place.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &old_sa, nullptr);
    // A daemon started inside body() inherited the cap and would keep it, so the next call must
    // start a new one.
    decode::exiftool_stop();
}

TEST(StateInComment, FullDiskOrKilledExifToolLeavesThePhotoIntact)
{
    TempDir dir;
    const fs::path photo = writer_photo(dir.path(), "p.jpg", synth::RawFormat::Png);
    const std::string bytes = read_file(photo);
    const EditorState old_state = some_state("old");
    ASSERT_TRUE(write_state_to_jpeg(photo, old_state));
    const std::string saved = read_file(photo);
    // Proves that the old state went into the photo itself, which the cases below rely on when no
    // sidecar can be written.
    ASSERT_NE(saved, bytes);
    // Longer than the old state, so ExifTool's rewrite outgrows the photo.
    const EditorState state = some_state("new, and a good deal longer than before");
    const size_t sidecar_size = compact_json(to_json(state)).size();
    // The caps stop the save at different stages. Half the photo's size is too small for a copy.
    // With 8 spare bytes a copy fits, but the new location is 36 characters longer than "old", so
    // the rewrite does not. Half the sidecar's size leaves no room even for that.
    struct Case {
        const char* name;
        rlim_t cap;
        bool stored;  // in the sidecar
    } cases[] = {
        {"no room for the copy", saved.size() / 2, true},
        {"ExifTool killed while writing", saved.size() + 8, true},
        {"no room for anything", sidecar_size / 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the old state in the comment and nothing beside the photo.
        fs::remove(_state_sidecar(photo));
        bool ok = false;
        with_file_size_cap(c.cap, [&] { ok = write_state_to_jpeg(photo, state); });
        EXPECT_EQ(ok, c.stored);
        EXPECT_TRUE(read_file(photo) == saved) << "photo changed";
        EXPECT_EQ(fs::exists(_state_sidecar(photo)), c.stored);
        // The photo still carries the old comment in every case, so reading the new state back
        // also shows that a sidecar takes precedence over it.
        EXPECT_EQ(read_state_from_jpeg(photo), c.stored ? state : old_state);
        EXPECT_EQ(files_in(dir.path()), c.stored ? 2u : 1u) << "temporary files left behind";
    }
    // The photo still opens with its temperatures.
    clear_load_cache();
    EXPECT_TRUE(load_image(photo).temp);
}

// While it lives, "exiftool" on the search path is a wrapper whose
// stay-open daemon cannot start (so every request runs once) and whose tag
// listings ("-j") come back as garbage; everything else goes to the real
// ExifTool. The in-process FLIR reader is off, so tags go through it.
class GarbledTagListings {
public:
    // The ExifTool the search path finds now, or nothing.
    static std::optional<fs::path> real_exiftool()
    {
        std::string_view rest = std::getenv("PATH") ? std::getenv("PATH") : "";
        while (!rest.empty()) {
            const size_t colon = std::min(rest.find(':'), rest.size());
            const fs::path candidate = fs::path(rest.substr(0, colon)) / "exiftool";
            if (!rest.substr(0, colon).empty() && fs::is_regular_file(candidate))
                return candidate;
            rest.remove_prefix(std::min(colon + 1, rest.size()));
        }
        return std::nullopt;
    }
    GarbledTagListings(const fs::path& bin, const fs::path& real)
    {
        write_file(bin / "exiftool", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in\n"
                                     "-stay_open) exit 1;;\n-j) echo 'not a tag listing'; exit 0;;\n"
                                     "esac; done\nexec '" + real.string() + "' \"$@\"\n");
        fs::permissions(bin / "exiftool", fs::perms::owner_all);
        m_path.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
        decode::flir_native::set_enabled(false);
        decode::exiftool_stop();
    }
    ~GarbledTagListings()
    {
        decode::flir_native::set_enabled(m_native);
        m_path.reset();
        decode::exiftool_stop();
    }

private:
    bool m_native = decode::flir_native::enabled();
    std::optional<ScopedEnv> m_path;
};

// Tags that cannot be read do not prove there is no radiometric data to
// protect: the photo is not rewritten unchecked, the state goes beside it.
TEST(StateInComment, ARewriteThatCannotBeCheckedLeavesThePhotoAndUsesTheSidecar)
{
    const auto real = GarbledTagListings::real_exiftool();
    if (!real)
        GTEST_SKIP() << "exiftool is not installed";
    TempDir dir, bin;
    const fs::path photo = writer_photo(dir.path(), "p.jpg", synth::RawFormat::Tiff);
    const std::string bytes = read_file(photo);
    const EditorState state = some_state("unchecked");
    {
        GarbledTagListings garbled(bin.path(), *real);
        EXPECT_TRUE(write_state_to_jpeg(photo, state));
    }
    EXPECT_TRUE(read_file(photo) == bytes) << "photo rewritten without the check";
    EXPECT_TRUE(fs::exists(_state_sidecar(photo)));
    EXPECT_EQ(read_state_from_jpeg(photo), state);
    EXPECT_EQ(files_in(dir.path()), 2u) << "temporary files left behind";
}

// When nothing can be stored, the caller learns why from both stores.
TEST(StateInComment, AStateThatCannotBeStoredSaysWhy)
{
    TempDir dir, empty_bin;
    const fs::path photo = writer_photo(dir.path(), "p.jpg", synth::RawFormat::Tiff);
    fs::create_directory(_state_sidecar(photo));
    std::string why;
    {
        const ScopedEnv path("PATH", empty_bin.path().string());
        decode::exiftool_stop();
        EXPECT_FALSE(write_state_to_jpeg(photo, some_state("nowhere"), &why));
    }
    decode::exiftool_stop();
    EXPECT_THAT(why, ::testing::StartsWith("the photo's comment could not be written (ExifTool could "
                                           "not write it ("));
    EXPECT_THAT(why, ::testing::HasSubstr(") and neither could p.kvrstate.json ("));
}

}  // namespace
}  // namespace kvr::analyzer
