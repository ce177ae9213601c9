// The Sample Job's photographs as the report reads them: each carries a
// daylight picture of its own scene at a camera's visual size, and the
// thermal side is exactly what its scene description makes.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QStringList>

#include "decode/dispatch.h"
#include "decode/radiometric.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kPhotos = fs::path(KVR_BIN_DIR) / "Sample Job" / "Photos";
const fs::path kScenes = KVR_SAMPLE_SCENES_DIR;

std::vector<fs::path> scenes()
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(kScenes))
        if (e.path().extension() == ".json")
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Median HSV saturation (0..255): a grey-and-beige switchroom photograph
// sits low, a thermal palette rendering high.
int median_saturation(const QImage& img)
{
    std::vector<int> sat;
    for (int y = 0; y < img.height(); y += 4)
        for (int x = 0; x < img.width(); x += 4)
            sat.push_back(img.pixelColor(x, y).hsvSaturation());
    std::nth_element(sat.begin(), sat.begin() + sat.size() / 2, sat.end());
    return sat[sat.size() / 2];
}

double mean_difference(const QImage& a, const QImage& b)
{
    const QImage sa = a.scaled(64, 48).convertToFormat(QImage::Format_RGB888);
    const QImage sb = b.scaled(64, 48).convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const QColor ca = sa.pixelColor(x, y), cb = sb.pixelColor(x, y);
            sum += std::abs(ca.red() - cb.red()) + std::abs(ca.green() - cb.green()) + std::abs(ca.blue() - cb.blue());
        }
    return sum / (64.0 * 48 * 3);
}

class SampleJobPhotos : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::is_directory(kPhotos))
            GTEST_SKIP() << "the Sample Job was not built (" << kPhotos << ")";
    }
    kvr::test::TempDir m_dir;
};

TEST_F(SampleJobPhotos, EveryPhotoCarriesItsOwnDaylightPicture)
{
    const auto all = scenes();
    ASSERT_FALSE(all.empty());
    std::vector<QImage> seen;
    for (const auto& scene : all) {
        const std::string name = scene.stem().string();
        SCOPED_TRACE(name);
        const fs::path photo = kPhotos / (name + ".jpg");
        ASSERT_TRUE(fs::exists(photo));
        const auto vis = kvr::decode::embedded_visual(photo, m_dir / ("vis_" + name + ".jpg"));
        ASSERT_TRUE(vis) << "no daylight picture in " << photo;
        const QImage day(QString::fromStdString(vis->string()));
        ASSERT_FALSE(day.isNull());
        // a FLIR E8's visual camera: twice the thermal sensor's size, same aspect
        const auto raw = kvr::decode::raw_thermal(photo);
        ASSERT_TRUE(raw);
        EXPECT_EQ(day.size(), QSize(2 * raw->W, 2 * raw->H));
        EXPECT_LT(median_saturation(day), 70) << "looks like a thermal rendering, not daylight";
        for (size_t k = 0; k < seen.size(); ++k)
            EXPECT_GT(mean_difference(day, seen[k]), 12.0) << "same picture as " << all[k].stem();
        seen.push_back(day);
    }
}

// The daylight step goes through a copy of each scene; the thermal data must
// be exactly what the scene alone makes.
TEST_F(SampleJobPhotos, ThermalDataIsTheScenesOwn)
{
    for (const auto& scene : scenes()) {
        const std::string name = scene.stem().string();
        SCOPED_TRACE(name);
        const fs::path alone = m_dir / (name + ".jpg");
        QProcess make;
        make.start(QStringLiteral(KVR_MAKE_FLIR),
                   {QString::fromStdString(scene.string()), QString::fromStdString(alone.string())});
        ASSERT_TRUE(make.waitForFinished(60000));
        ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();

        const fs::path photo = kPhotos / (name + ".jpg");
        const auto shipped = kvr::decode::raw_thermal(photo);
        const auto expected = kvr::decode::raw_thermal(alone);
        ASSERT_TRUE(shipped && expected);
        EXPECT_EQ(shipped->data, expected->data);
        const auto a = kvr::decode::analyze(photo), b = kvr::decode::analyze(alone);
        EXPECT_EQ(a.kvr, b.kvr);
        EXPECT_EQ(a.fields, b.fields);
        EXPECT_EQ(a.sp1, b.sp1);
        EXPECT_EQ(a.deltaT, b.deltaT);
    }
}

}  // namespace
