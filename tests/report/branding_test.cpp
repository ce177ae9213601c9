/*
 * Checks how report branding is stored and read back, and how pictures are resampled. The folder
 * tests point APPDATA, XDG_CONFIG_HOME and HOME at temporary folders and see which one wins. The
 * BrandingTest fixture sets APPDATA once per test, so a test can save settings or pictures and
 * then inspect the resulting files on disk. That folder is the state the calls share, so a save
 * must come before the load or fallback it is meant to influence. The Lanczos tests do not use the
 * branding folder; they compare pixels with ImageMagick's result and with known values on
 * synthetic edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

#include "report/branding.h"
#include "report/lanczos.h"
#include "support/test_support.h"

namespace kvr::report {
namespace {

namespace fs = std::filesystem;
using kvr::test::read_file;
using kvr::test::ScopedEnv;
using kvr::test::TempDir;
using kvr::test::write_file;

Branding named(const std::string& company)
{
    Branding b;
    b.company_name = company;
    return b;
}

// The data folder inside a fresh temporary folder for every test.
class BrandingTest : public ::testing::Test {
protected:
    // Only composes the expected path and creates nothing. It is spelled out here rather than
    // taken from branding_dir(), so a wrong folder in the tested code shows up as a missing file.
    fs::path data() const { return m_tmp.path() / "appdata" / "QuillfenInfraredReporting"; }

    // A picture with a transparent corner, so that alpha is exercised.
    fs::path make_image(int w, int h, const char* format = "PNG", const std::string& name = {})
    {
        QImage img(w, h, QImage::Format_ARGB32);
        img.fill(QColor(30, 90, 200, 255));
        QPainter p(&img);
        p.fillRect(0, 0, std::max(1, w / 4), std::max(1, h / 4), QColor(255, 0, 0, 0));
        p.end();
        // Without a name the file is called after its size and format, for example 1400x350.jpeg.
        // Two calls with the same size and format therefore write to the same path.
        const fs::path path =
            m_tmp.path() / (name.empty() ? std::to_string(w) + "x" + std::to_string(h) + "." +
                                               QString(format).toLower().toStdString()
                                         : name);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does
        // not compile in a function that returns a path.
        EXPECT_TRUE(img.save(QString::fromStdString(path.string()), format));
        return path;
    }

    // Must stay declared before m_appdata, whose initializer calls m_tmp.path(). Members are
    // destroyed in reverse order, so the environment override also goes away before the folder
    // object does.
    TempDir m_tmp;
    ScopedEnv m_appdata{"APPDATA", (m_tmp.path() / "appdata").string()};
};

TEST(BrandingDir, BaseFolderComesFromTheEnvironment)
{
    TempDir tmp;
    const std::string a = (tmp.path() / "a").string();
    const std::string x = (tmp.path() / "x").string();
    const std::string h = (tmp.path() / "home").string();
    // An absent value means the variable is not set, which is a different input from an empty
    // string. Both have to fall through to the next candidate.
    struct Case {
        const char* name;
        std::optional<std::string> appdata, xdg;
        fs::path want;
    } cases[] = {
        {"APPDATA wins", a, x, fs::path(a) / "QuillfenInfraredReporting"},
        {"empty APPDATA", "", x, fs::path(x) / "QuillfenInfraredReporting"},
        {"XDG only", std::nullopt, x, fs::path(x) / "QuillfenInfraredReporting"},
        {"neither", std::nullopt, std::nullopt, fs::path(h) / ".config/QuillfenInfraredReporting"},
        {"both empty", "", "", fs::path(h) / ".config/QuillfenInfraredReporting"},
    };
    // Set for the whole loop, so that the cases falling back to HOME create their .config folder
    // below the temporary folder and not in the real home of whoever runs the tests.
    ScopedEnv home("HOME", h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to one round of the loop, so that no case inherits the variables of the one
        // before it.
        ScopedEnv e1("APPDATA", c.appdata);
        ScopedEnv e2("XDG_CONFIG_HOME", c.xdg);
        // This call has to come before the is_directory check, since asking for the folder is what
        // creates it.
        EXPECT_EQ(branding_dir(), c.want);
        EXPECT_TRUE(fs::is_directory(c.want));  // made with its missing parents
        EXPECT_EQ(branding_file(), c.want / "branding.json");
        EXPECT_EQ(branding_logo(), c.want / "logo.png");
        EXPECT_EQ(overlay_logo_path(), c.want / "overlay_logo.png");
        EXPECT_EQ(signature_path(), c.want / "signature.png");
    }
}

// APPDATA names a regular file here, so no folder can be created below it, whatever rights the
// user has. The path is still returned, saving reports false, and loading gives empty branding
// instead of throwing.
TEST(BrandingDir, UncreatableFolderIsNotAnError)
{
    TempDir tmp;
    write_file(tmp / "file", "not a folder");
    ScopedEnv e("APPDATA", (tmp / "file").string());
    EXPECT_EQ(branding_dir(), tmp / "file" / "QuillfenInfraredReporting");
    EXPECT_FALSE(save_branding(named("X")));
    EXPECT_EQ(load_branding(), Branding{});
    EXPECT_FALSE(save_logo(tmp / "file"));
    // An empty path means there is no logo to draw; the caller does not get the path of a file
    // that does not exist.
    EXPECT_EQ(active_logo(), fs::path{});
}

// Checks the raw text as well as the round trip, because a reader and writer that share the same
// mistake would still agree with each other.
TEST_F(BrandingTest, SavedFileIsIndentedLiteralUtf8AndReadsBack)
{
    Branding b;
    b.company_name = "Ångström Thermografie — Zürich";
    b.company_address = "Bahnhofstraße 1\n8001 Zürich";
    b.creator_credentials = "Level II \"ITC\"";
    b.job_type = "Annual Inspection";
    ASSERT_TRUE(save_branding(b));

    const std::string text = read_file(data() / "branding.json");
    // Pins three things at once: the indent of two spaces, company_name as the first key, and
    // non-ASCII letters written as they are.
    EXPECT_TRUE(text.starts_with("{\n  \"company_name\": \"Ångström Thermografie — Zürich\",\n"))
        << text;
    EXPECT_NE(text.find("\"company_address\": \"Bahnhofstraße 1\\n8001 Zürich\",\n"),
              std::string::npos);
    EXPECT_NE(text.find("\"creator_credentials\": \"Level II \\\"ITC\\\"\""), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_EQ(load_branding(), b);

    // Replaced whole, through a sibling that does not stay behind.
    Branding c;
    // The other fields of c stay empty, so the comparison after loading fails if the address or
    // job type of the earlier save survives.
    c.company_name = "Other";
    ASSERT_TRUE(save_branding(c));
    EXPECT_EQ(load_branding(), c);
    for (const auto& entry : fs::directory_iterator(data()))
        EXPECT_EQ(entry.path().filename(), "branding.json");
}

TEST_F(BrandingTest, UnusableFileReadsAsEmpty)
{
    struct Case {
        const char* name;
        std::optional<std::string> content;
        Branding want;
    } cases[] = {
        {"missing", std::nullopt, {}},
        {"invalid JSON", "{\"company_name\": \"Acme\",", {}},
        {"array", "[{\"company_name\": \"Acme\"}]", {}},
        {"string", "\"Acme\"", {}},
        {"empty file", "", {}},
        {"not UTF-8", "{\"company_name\": \"Acme \xff\"}", {}},
        {"partial object", "{\"company_name\": \"Acme\", \"extra\": 1}",
         named("Acme")},
        {"null and number values", "{\"company_name\": null, \"company_phone\": 5551234}",
         [] {
             // A JSON number is taken over as its digits, so 5551234 becomes the text "5551234",
             // while null leaves the field empty. Built in a lambda because named() fills in the
             // company name only.
             Branding b;
             b.company_phone = "5551234";
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a path that does not exist returns false and does not throw, so the first round
        // works although nothing has been saved yet. Later rounds need the removal so that no
        // content is left from the case before.
        fs::remove(data() / "branding.json");
        if (c.content)
            write_file(branding_file(), *c.content);
        EXPECT_EQ(load_branding(), c.want);
    }
}

TEST_F(BrandingTest, FailedSaveKeepsTheEarlierFile)
{
    ASSERT_TRUE(save_branding(named("Kept")));
    // A folder squatting on the temporary sibling's place cannot block the
    // write, but a read-only data folder can; as root permissions are moot,
    // so replace the file by a folder instead.
    fs::remove(branding_file());
    // A regular file cannot be renamed over a folder, so the last step of the save fails for root
    // as well.
    fs::create_directory(branding_file());
    EXPECT_FALSE(save_branding(named("New")));
    // The failed save must not have cleared away what stood in its place.
    EXPECT_TRUE(fs::is_directory(branding_file()));
}

TEST_F(BrandingTest, ImagesAreStoredAsRgbaPngWithinTheWidthLimit)
{
    using Saver = std::optional<fs::path> (*)(const fs::path&, int);
    struct Case {
        const char* name;
        int w, h;
        const char* format;
        Saver save;
        // Passed explicitly because a call through a function pointer cannot use default
        // arguments; other tests rely on the default of save_logo.
        int limit;
        fs::path (*target)();
        int want_w, want_h;
    } cases[] = {
        {"wide logo", 1800, 600, "PNG", save_logo, 900, branding_logo, 900, 300},
        {"narrow logo kept", 600, 200, "PNG", save_logo, 900, branding_logo, 600, 200},
        {"logo at the limit", 900, 451, "PNG", save_logo, 900, branding_logo, 900, 451},
        {"signature", 1400, 350, "JPEG", save_signature, 700, signature_path, 700, 175},
        {"one pixel high", 3000, 1, "PNG", save_logo, 900, branding_logo, 900, 1},
        {"height never 0", 3000, 2, "PNG", save_overlay_logo, 900, overlay_logo_path, 900, 1},
        {"half rounds to even (300.5)", 1800, 601, "PNG", save_overlay_logo, 900,
         overlay_logo_path, 900, 300},
        {"half rounds to even (301.5)", 1800, 603, "JPEG", save_logo, 900, branding_logo, 900,
         302},
        {"rounds to nearest", 1000, 333, "PNG", save_logo, 900, branding_logo, 900, 300},
        {"tall signature", 701, 1000, "PNG", save_signature, 700, signature_path, 700, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = c.save(make_image(c.w, c.h, c.format), c.limit);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, c.target());
        const std::string bytes = read_file(*stored);
        // Guards the access to bytes[25] below, and has to be fatal for that reason.
        ASSERT_GT(bytes.size(), 26u);
        // Byte 0 of the PNG signature is not a letter; the format name follows in bytes 1 to 3.
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        // The colour type sits at offset 25: 8 bytes of signature, 4 of chunk length, 4 of chunk
        // name, 4 each for width and height, and 1 for the bit depth. Type 6 is true colour with
        // alpha, expected even when the source was a JPEG, which has no alpha.
        EXPECT_EQ(int(static_cast<unsigned char>(bytes[25])), 6) << "PNG colour type RGBA";
        QImage back(QString::fromStdString(stored->string()));
        EXPECT_EQ(back.width(), c.want_w);
        EXPECT_EQ(back.height(), c.want_h);
        EXPECT_TRUE(back.hasAlphaChannel());
    }
}

TEST_F(BrandingTest, UnreadableSourceKeepsTheEarlierImage)
{
    ASSERT_TRUE(save_logo(make_image(400, 100)));
    const std::string before = read_file(branding_logo());
    const fs::path text = m_tmp / "notes.png";
    write_file(text, "this is not an image\n");
    const fs::path truncated = m_tmp / "cut.png";
    // The first 60 bytes hold the complete signature and header, 33 bytes together, but not the
    // complete pixel data. The size can thus be read while decoding fails, which a check of the
    // header alone would miss.
    write_file(truncated, read_file(make_image(300, 300)).substr(0, 60));

    // The last entry is a folder, so opening something that exists but is not a file is covered
    // too.
    for (const fs::path& bad : {text, truncated, m_tmp / "missing.png", m_tmp.path()}) {
        SCOPED_TRACE(bad.string());
        EXPECT_FALSE(save_logo(bad));
        EXPECT_EQ(read_file(branding_logo()), before);
    }
    // A JPEG under a misleading name is still an image.
    const fs::path jpeg = make_image(1200, 400, "JPEG", "photo.png");
    const auto stored = save_logo(jpeg);
    ASSERT_TRUE(stored);
    // 1200x400 scaled to the default limit of 900 gives 900x300, so the picture was decoded by its
    // content and not by its extension.
    EXPECT_EQ(QImage(QString::fromStdString(stored->string())).size(), QSize(900, 300));
}

// The fallback runs one way: the overlay logo falls back to the branding logo, but the branding
// logo never falls back to the overlay one.
TEST_F(BrandingTest, ActiveLogosFallBack)
{
    EXPECT_EQ(active_logo(), fs::path{});
    EXPECT_EQ(active_overlay_logo(), fs::path{});
    ASSERT_TRUE(save_logo(make_image(100, 50)));
    EXPECT_EQ(active_logo(), branding_logo());
    EXPECT_EQ(active_overlay_logo(), branding_logo());
    ASSERT_TRUE(save_overlay_logo(make_image(80, 40)));
    EXPECT_EQ(active_overlay_logo(), overlay_logo_path());
    // Deleting the file behind the functions' back shows that they look at the disk on each call
    // and do not remember an earlier answer.
    fs::remove(branding_logo());
    EXPECT_EQ(active_logo(), fs::path{});
    EXPECT_EQ(active_overlay_logo(), overlay_logo_path());
}

// Takes the worst single channel, not a sum, so that a limit of 2 means no channel of a pixel is
// off by more than 2 of 255.
int max_channel_diff(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// Busy content: blocks, a sine ramp and a gradient, where resampling filters
// differ clearly.
QImage test_pattern(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    // Red alternates between 20 and 230 in blocks of 7x5 pixels, green swings from about 7 to 247
    // with a period near 21 pixels, and blue climbs from left to right.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb((x / 7 + y / 5) % 2 ? 230 : 20,
                                    int(127 + 120 * std::sin(x * 0.3)), x * 255 / w));
    return img;
}

TEST(Lanczos, MatchesImageMagicksLanczosFilter)
{
    QString im = QStandardPaths::findExecutable("convert-im6.q16");
    QStringList args;
    if (im.isEmpty()) {
        im = QStandardPaths::findExecutable("magick");
    }
    if (im.isEmpty())
        GTEST_SKIP() << "ImageMagick (convert-im6.q16 or magick) not installed";
    TempDir tmp;
    const QImage src = test_pattern(301, 97);
    const QString in = QString::fromStdString((tmp / "in.png").string());
    const QString out = QString::fromStdString((tmp / "out.png").string());
    ASSERT_TRUE(src.save(in));

    // The first two sizes shrink both directions; 37x97 keeps the height, so only the columns are
    // resampled.
    for (const QSize size : {QSize(120, 39), QSize(200, 64), QSize(37, 97)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        // The exclamation mark makes ImageMagick take the size literally. Without it the aspect
        // ratio would be kept and 37x97 would come out as about 37x12.
        const QString geometry = QString("%1x%2!").arg(size.width()).arg(size.height());
        ASSERT_EQ(QProcess::execute(im, {in, "-filter", "Lanczos", "-resize", geometry, out}), 0);
        const QImage ref = QImage(out).convertToFormat(QImage::Format_ARGB32);
        const QImage got = lanczos_resize(src, size.width(), size.height());
        // A control: Qt's own smooth scaling has to miss the reference clearly, otherwise a small
        // error of lanczos_resize would prove nothing about its filter.
        const QImage smooth = src.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        ASSERT_EQ(got.size(), size);
        int worst = 0, worst_smooth = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                worst = std::max(worst, max_channel_diff(got.pixel(x, y), ref.pixel(x, y)));
                worst_smooth =
                    std::max(worst_smooth, max_channel_diff(smooth.pixel(x, y), ref.pixel(x, y)));
            }
        EXPECT_LE(worst, 2);
        EXPECT_GT(worst_smooth, 10) << "the pattern no longer tells filters apart";
    }
}

TEST(Lanczos, EdgesRingAndTransparentColourDoesNotBleed)
{
    // A grey step shrunk by 3: the negative lobes dip below the dark level
    // and rise above the light one next to the edge, which no bilinear or
    // box filter does.
    QImage step(300, 4, QImage::Format_ARGB32);
    for (int x = 0; x < 300; ++x)
        for (int y = 0; y < 4; ++y)
            step.setPixel(x, y, x < 150 ? qRgb(64, 64, 64) : qRgb(192, 192, 192));
    // The height stays at 4, so only the columns are resampled and the step at source column 150
    // lands at output column 50.
    const QImage s = lanczos_resize(step, 100, 4);
    int lo = 255, hi = 0;
    for (int x = 0; x < 100; ++x) {
        lo = std::min(lo, qRed(s.pixel(x, 2)));
        hi = std::max(hi, qRed(s.pixel(x, 2)));
    }
    EXPECT_LT(lo, 64);
    EXPECT_GT(hi, 192);
    EXPECT_EQ(qRed(s.pixel(10, 2)), 64);  // flat areas stay exact
    EXPECT_EQ(qRed(s.pixel(90, 2)), 192);

    // Fully transparent red beside opaque blue: the blended edge must stay
    // blue, only its alpha fades.
    QImage half(200, 10, QImage::Format_ARGB32);
    for (int x = 0; x < 200; ++x)
        for (int y = 0; y < 10; ++y)
            half.setPixel(x, y, x < 100 ? qRgba(255, 0, 0, 0) : qRgba(0, 0, 255, 255));
    const QImage h = lanczos_resize(half, 50, 10);
    for (int x = 0; x < 50; ++x) {
        const QRgb p = h.pixel(x, 5);
        // Nearly transparent pixels are left out, because with so little alpha the stored colour
        // is dominated by rounding.
        if (qAlpha(p) > 8) {
            SCOPED_TRACE(x);
            EXPECT_LE(qRed(p), 2);
            EXPECT_GE(qBlue(p), 250);
        }
    }
    // Far from the edge, alpha must stay at exactly 0 and 255.
    EXPECT_EQ(qAlpha(h.pixel(0, 5)), 0);
    EXPECT_EQ(qAlpha(h.pixel(49, 5)), 255);

    // A null source or a zero target size gives a null image, which callers have to check for.
    EXPECT_TRUE(lanczos_resize(QImage(), 10, 10).isNull());
    EXPECT_TRUE(lanczos_resize(half, 0, 10).isNull());
}

}  // namespace
}  // namespace kvr::report
