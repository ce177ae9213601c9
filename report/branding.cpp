/*
 * Turns Branding into JSON text and back, and keeps that text and three PNG images in one per-user
 * folder. Both JSON directions walk the same key-to-member list through each_field, so reading and
 * writing agree on the keys. The three image savers share store_image, which decodes, shrinks and
 * encodes in memory before it replaces the target file. The active_ functions look at the disk on
 * each call, so a newly saved image is picked up without any cached state to refresh.
 */
#include "report/branding.h"

#include <cstdlib>
#include <system_error>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>

#include "base/atomic_file.h"
#include "base/data_folder.h"
#include "base/json.h"
#include "report/lanczos.h"

namespace kvr::report {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;


// Every stored key: the company fields, then the job type.
template <class F>
void each_field(F&& f)
{
    for (const CompanyField& c : COMPANY_FIELDS)
        f(c.key, c.member);
    f("job_type", &Branding::job_type);
}

// Goes through UTF-8 with an explicit length, so non-ASCII folder names do not depend on the
// narrow encoding of the platform.
QString qpath(const fs::path& p)
{
    const std::u8string s = p.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(s.data()), qsizetype(s.size()));
}

bool is_file(const fs::path& p)
{
    // With the error_code overload a failed lookup yields false instead of throwing; a directory
    // of that name does not count either.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> store_image(const fs::path& source, const fs::path& target, int max_width)
{
    try {
        QImageReader reader(qpath(source));
        // A JPEG saved under a .png name (or no extension) still opens.
        reader.setDecideFormatFromContent(true);
        QImage image = reader.read();
        if (image.isNull() || max_width <= 0)
            return std::nullopt;
        // Gives the resampler and the PNG encoder one 32-bit layout with alpha, whatever format
        // the decoder returned.
        image = image.convertToFormat(QImage::Format_ARGB32);
        if (image.width() > max_width) {
            const auto [w, h] = stored_image_size(image.width(), image.height(), max_width);
            image = lanczos_resize(image, w, h);
            if (image.isNull())
                return std::nullopt;
        }
        // The picture is encoded in memory first, so a failing encoder never touches the target,
        // and the source may even be the target itself.
        QByteArray png;
        QBuffer buffer(&png);
        if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
            return std::nullopt;
        // A failed write keeps the earlier image.
        if (!base::write_file_atomic(target, std::string_view(png.constData(), size_t(png.size()))))
            return std::nullopt;
        return target;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Branding& b)
{
    j = ojson::object();
    // An ordered_json keeps insertion order, so the walk order becomes the key order in the file.
    each_field([&](const char* key, std::string Branding::*member) { j[key] = b.*member; });
}

std::string branding_text(const nlohmann::ordered_json& value)
{
    if (value.is_null())
        return {};
    // Compact dump: the number 42 reads as "42" and true as "true". The replace handler
    // substitutes invalid UTF-8 where the default one would throw.
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void from_json(const nlohmann::ordered_json& j, Branding& b)
{
    // Clearing first makes absent keys end as "" instead of keeping what the caller's object held.
    b = Branding{};
    if (!j.is_object())
        return;
    each_field([&](const char* key, std::string Branding::*member) {
        // Keys outside the list are ignored here, so loading and then saving drops them from the
        // file.
        if (const auto it = j.find(key); it != j.end())
            b.*member = branding_text(*it);
    });
}

fs::path branding_dir()
{
    fs::path dir;
    try {
        dir = kvr::base::user_data_folder();
    } catch (const std::exception&) {
        // Without any home folder the files land beside the working folder,
        // where the next write reports its own error.
        dir = fs::path(".config") / "QuillfenInfraredReporting";
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

fs::path branding_file()
{
    return branding_dir() / "branding.json";
}

fs::path branding_logo()
{
    return branding_dir() / "logo.png";
}

fs::path overlay_logo_path()
{
    return branding_dir() / "overlay_logo.png";
}

fs::path signature_path()
{
    return branding_dir() / "signature.png";
}

Branding load_branding()
{
    try {
        QFile f(qpath(branding_file()));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = f.readAll();
        const ojson j = base::parse_json_or_discarded<ojson>(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (j.is_discarded() || !j.is_object())
            return {};
        return j.get<Branding>();
    } catch (...) {
        return {};
    }
}

bool save_branding(const Branding& branding)
{
    try {
        // The conversion runs through to_json above. Invalid UTF-8 in a field is stored as
        // replacement characters rather than making the save fail.
        const std::string text = ojson(branding).dump(2, ' ', /*ensure_ascii=*/false,
                                                      ojson::error_handler_t::replace);
        return base::write_file_atomic(branding_file(), text);
    } catch (...) {
        return false;
    }
}

std::optional<fs::path> save_logo(const fs::path& source, int max_width)
{
    return store_image(source, branding_logo(), max_width);
}

std::optional<fs::path> save_overlay_logo(const fs::path& source, int max_width)
{
    return store_image(source, overlay_logo_path(), max_width);
}

std::optional<fs::path> save_signature(const fs::path& source, int max_width)
{
    return store_image(source, signature_path(), max_width);
}

fs::path active_logo()
{
    fs::path p = branding_logo();
    return is_file(p) ? p : fs::path{};
}

fs::path active_overlay_logo()
{
    fs::path p = overlay_logo_path();
    return is_file(p) ? p : active_logo();
}

std::pair<int, int> stored_image_size(int width, int height, int max_width)
{
    if (width <= max_width || width <= 0)
        return {width, height};
    // height * max_width / width in exact integers, halves to even.
    const long long num = 1LL * height * max_width;
    // For 1000 x 333 at 900, num is 299700: q is 299 with rest 700, and 1400 > 1000 rounds it up
    // to 300.
    long long q = num / width;
    // Doubling the rest compares it with one half without fractions. At 1800 wide and max 900,
    // height 5 gives 2.5 and stays 2, while height 7 gives 3.5 and becomes 4.
    const long long twice_rest = 2 * (num % width);
    if (twice_rest > width || (twice_rest == width && (q % 2) != 0))
        ++q;
    // A very flat image could round to no height: 5000 x 2 at 900 gives q = 0, stored as 1.
    return {max_width, int(std::max(q, 1LL))};
}

}  // namespace kvr::report
