/*
 * Builds a thermal image file in memory and computes the temperatures its counts stand for.
 * bmt_bytes joins a JPEG preview, a short head with two sizes, an XML schema and the raw data,
 * where schema and data list the same items in the same order. bmt_read_back works from the same
 * description, not from the bytes.
 */
#include "synth/bmt_writer.h"

#include <algorithm>
#include <cstring>

#include <QBuffer>
#include <QByteArray>

namespace kvr::synth {

namespace {

std::string jpeg_of(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 90);
    return bytes.toStdString();
}

// The argument's type sets the number of bytes written, so callers must pass the exact width the
// item needs.
template <class T>
std::string raw(T v)
{
    std::string s(sizeof v, '\0');
    std::memcpy(s.data(), &v, sizeof v);  // the machines we build for are little-endian, as the format
    return s;
}

// The type is placed in the XML as it stands, so it must already be escaped, as in "&lt;".
struct Item {
    std::string group;
    std::string name;
    std::string type;
    std::string bytes;
};

}  // namespace

std::string bmt_bytes(const BmtDesc& d)
{
    QImage preview = d.preview;
    if (preview.isNull()) {
        preview = QImage(160, 120, QImage::Format_RGB888);
        preview.fill(Qt::darkGray);
    }

    // Six 32-bit values, then two bytes per count: 19200 counts give 24 + 38400 = 38424 bytes. A
    // declared_rows of 0 or more replaces H here without changing the counts.
    std::string ir;
    for (std::int32_t v : {2, d.declared_rows >= 0 ? d.declared_rows : d.H, d.W, 2, 1, 2})
        ir += raw(v);
    for (std::uint16_t c : d.counts)
        ir += raw(c);
    // Stays empty without a daylight image; the item is still listed, with size 0.
    std::string vis;
    if (!d.daylight.isNull()) {
        const std::string jpeg = jpeg_of(d.daylight);
        vis = raw(static_cast<std::uint32_t>(jpeg.size())) + jpeg;
    }

    // Items of one group must stand together, since the loop below opens a new group whenever the
    // name changes. The explicit length 10 keeps the device name's closing zero byte.
    std::vector<Item> items = {
        {"DeviceInfo", "DeviceName", "string", std::string("testo 872\0", 10)},
        {"Environment", "EmissivityValue", "float", raw(d.emissivity)},
        {"Environment", "ReflectedTemperature", "Temperature&lt;MarkedFloat&gt;", raw(d.reflected_k)},
        {"Environment", "Temperature", "Temperature&lt;MarkedFloat&gt;", raw(d.ambient_k)},
        {"FileInfo", "DateTime", "uint64", raw(d.datetime)},
        {"Images", "Ir", "cvmat", ir},
        {"Images", "Vis", "vecuint8", vis},
    };
    if (d.temp_max_k)
        items.push_back({"Scaling", "TempMax", "Temperature&lt;MarkedFloat&gt;", raw(*d.temp_max_k)});
    if (d.temp_min_k)
        items.push_back({"Scaling", "TempMin", "Temperature&lt;MarkedFloat&gt;", raw(*d.temp_min_k)});

    std::string data, groups;
    std::string open_group;
    for (const Item& it : items) {
        if (it.group != open_group) {
            if (!open_group.empty())
                groups += "    </group>\n";
            groups += "    <group name=\"" + it.group + "\">\n";
            open_group = it.group;
        }
        groups += "        <item name=\"" + it.name + "\" type=\"" + it.type + "\" size=\"" +
                  std::to_string(it.bytes.size()) + "\" />\n";
        data += it.bytes;
    }
    groups += "    </group>\n";
    const std::string schema_body = "<group name=\"BmtMetaData\">\n" + groups + "</group>\n";
    // Needs the finished schema and data, as it states their sizes.
    const std::string head = "<ToFo version=\"1.0.1\">\n    <xml size=\"" + std::to_string(schema_body.size()) +
                             "\" />\n    <data size=\"" + std::to_string(data.size()) +
                             "\" endianness=\"little\" />\n</ToFo>\n";
    return jpeg_of(preview) + head + schema_body + data;
}

// Scales the counts linearly between the two limits, in Celsius. Counts 100, 150 and 200 with
// limits of 20 and 40 degrees give 20, 30 and 40. Without counts or a limit, the result is zeros,
// one per count.
std::vector<double> bmt_read_back(const BmtDesc& d)
{
    std::vector<double> out(d.counts.size());
    if (d.counts.empty() || !d.temp_min_k || !d.temp_max_k)
        return out;
    const auto [lo, hi] = std::minmax_element(d.counts.begin(), d.counts.end());
    const double tmin = static_cast<double>(*d.temp_min_k) - 273.15, tmax = static_cast<double>(*d.temp_max_k) - 273.15;
    // Equal counts would divide by zero, so they all take the lower limit.
    for (std::size_t i = 0; i < d.counts.size(); ++i)
        out[i] = *hi == *lo ? tmin : tmin + (d.counts[i] - *lo) * (tmax - tmin) / (*hi - *lo);
    return out;
}

}  // namespace kvr::synth
