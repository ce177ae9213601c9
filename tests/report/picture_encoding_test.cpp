// The report's own picture encoding and resampling fast paths give what the
// general paths give: PNG bytes that decode to the very same pixels, and an
// opaque Lanczos resize equal to the alpha-aware one.

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "report/lanczos.h"
#include "report/marker_overlay.h"

using namespace kvr::report;

namespace {

// Smooth gradients with a few hard edges, like a thermal picture with markers.
QImage pattern(int w, int h, QImage::Format format)
{
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int edge = (x / 7 + y / 5) % 2 ? 200 : 0;
            img.setPixel(x, y, qRgba((x * 255) / std::max(w - 1, 1), (y * 255) / std::max(h - 1, 1), edge,
                                     format == QImage::Format_ARGB32 ? (x * 37 + y * 11) % 256 : 255));
        }
    return img.convertToFormat(format);
}

int max_diff(const QImage& a, const QImage& b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}

}  // namespace

TEST(PictureEncoding, PngDecodesToTheSamePixels)
{
    struct Case {
        const char* name;
        int w, h;
        QImage::Format format;
        int level;
        PngRows rows = PngRows::up;
    };
    const Case cases[] = {
        {"overlay size, RGB", 1100, 825, QImage::Format_RGB888, 1},
        {"one pixel", 1, 1, QImage::Format_RGB888, 1},
        {"odd width, RGB32 source", 333, 17, QImage::Format_RGB32, 6},
        {"alpha kept", 64, 40, QImage::Format_ARGB32, 1},
        {"stored blocks", 50, 30, QImage::Format_RGB888, 0},
        {"unfiltered, RGB32 source as drawn", 1100, 825, QImage::Format_RGB32, 1, PngRows::unfiltered},
        {"unfiltered, alpha kept", 64, 40, QImage::Format_ARGB32, 1, PngRows::unfiltered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage src = pattern(c.w, c.h, c.format);
        const std::string png = encode_png(src, c.level, c.rows);
        ASSERT_FALSE(png.empty());
        QImage back;
        ASSERT_TRUE(back.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"));
        ASSERT_EQ(back.size(), src.size());
        EXPECT_EQ(back.hasAlphaChannel(), src.hasAlphaChannel());
        EXPECT_EQ(max_diff(back.convertToFormat(QImage::Format_ARGB32), src.convertToFormat(QImage::Format_ARGB32)), 0);
    }
    EXPECT_EQ(encode_png(QImage()), "");
}

// The filter weights are kept with the thread between pictures: a picture
// made after others of other sizes, sharing one axis or none, must come out
// as on a thread that made nothing before it.
TEST(PictureEncoding, OpaqueLanczosKeepsNoStaleWeights)
{
    struct Step {
        QSize from, to;
    } steps[] = {
        {{320, 240}, {1100, 825}}, {{320, 120}, {1100, 825}}, {{160, 240}, {1100, 825}},
        {{320, 240}, {1100, 412}}, {{320, 240}, {550, 825}},  {{320, 240}, {1100, 825}},
        {{97, 61}, {13, 9}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.from.width()) + "x" + std::to_string(s.from.height()) + " to " +
                     std::to_string(s.to.width()) + "x" + std::to_string(s.to.height()));
        const QImage src = pattern(s.from.width(), s.from.height(), QImage::Format_RGB32);
        const QImage here = lanczos_resize(src, s.to.width(), s.to.height());
        QImage fresh;
        std::thread([&] { fresh = lanczos_resize(src, s.to.width(), s.to.height()); }).join();
        ASSERT_EQ(here.size(), s.to);
        EXPECT_EQ(here, fresh);
    }
}

TEST(PictureEncoding, OpaqueLanczosMatchesTheAlphaAwarePath)
{
    // Upscaled like a sensor frame to the picture width, and shrunk.
    for (const QSize to : {QSize(1100, 825), QSize(97, 61)}) {
        SCOPED_TRACE(std::to_string(to.width()));
        const QImage opaque = pattern(320, 240, QImage::Format_RGB32);
        const QImage fast = lanczos_resize(opaque, to.width(), to.height());
        const QImage general = lanczos_resize(opaque.convertToFormat(QImage::Format_ARGB32), to.width(), to.height());
        ASSERT_EQ(fast.size(), to);
        EXPECT_FALSE(fast.hasAlphaChannel());
        EXPECT_LE(max_diff(fast, general), 1);
    }
}
