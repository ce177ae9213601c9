#include "app/photo_thumbnails.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <QColor>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include "analyzer/image_state.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "base/temp_folder.h"
#include "base/text.h"
#include "decode/exiftool.h"
#include "decode/finding.h"
#include "decode/flir_native.h"
#include "decode/radiometric.h"
#include "decode/reader_registry.h"
#include "report/marker_overlay.h"
#include "report/pairing.h"

namespace kvr::app {
namespace fs = std::filesystem;

namespace {

// Going through UTF-16 keeps characters that the local 8-bit code page of a Windows system could
// not hold.
fs::path to_path(const QString& s) { return fs::path(s.toStdU16String()); }

// The first COM segment of a JPEG, walked segment by segment up to the image
// data; "" when there is none or the file is no JPEG.
std::string jpeg_comment(const QString& photo)
{
    QFile file(photo);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    uchar head[4];
    if (file.read(reinterpret_cast<char*>(head), 2) != 2 || head[0] != 0xFF || head[1] != 0xD8)
        return {};
    // Each segment starts with FF, a marker byte and a big-endian length that counts its own two
    // bytes but not the marker. FF FE 00 0A therefore means a comment of 10 - 2 = 8 bytes.
    while (file.read(reinterpret_cast<char*>(head), 4) == 4) {
        if (head[0] != 0xFF)
            return {};
        const uchar marker = head[1];
        const int length = (head[2] << 8) | head[3];
        // Start of scan (DA) or end of image (D9) ends the search, since compressed data follows
        // no segment layout. A length below 2 is malformed and would move the walk backwards.
        if (marker == 0xDA || marker == 0xD9 || length < 2)
            return {};
        if (marker == 0xFE) {
            const QByteArray body = file.read(length - 2);
            return std::string(body.constData(), static_cast<std::size_t>(body.size()));
        }
        // The four header bytes are already read, so the next segment lies length - 2 bytes
        // further on. A target past the end of the file shows up as a short read in the loop
        // condition.
        if (!file.seek(file.pos() + length - 2))
            return {};
    }
    return {};
}

QImage scaled_to_tray(const QImage& picture)
{
    // Null is passed on because own_picture() takes it as the sign to draw the placeholder.
    if (picture.isNull())
        return picture;
    return picture.scaled(TRAY_ICON_W, TRAY_ICON_H, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The JPEG decoder scales while decoding, which is several times faster
// than decoding the full picture and shrinking it; at a half, quarter or
// eighth it runs libjpeg-turbo's vector code and nothing is resampled in
// between, while any other fraction runs plain C and Qt resamples its
// result once more. So: the smallest such fraction still half as large
// again as the tray icon, which is then shrunk once; that last smoothing
// shrink keeps fine detail from coming out sharper, or aliased, than in a
// picture shrunk whole.
QSize quick_decode_size(const QSize& full)
{
    QSize best = full;
    for (int n = 2; n <= 8; n *= 2) {
        const QSize size((full.width() + n - 1) / n, (full.height() + n - 1) / n);
        if (size.width() * 2 < TRAY_ICON_W * 3 || size.height() * 2 < TRAY_ICON_H * 3)
            break;
        best = size;
    }
    return best;
}

QImage quick_decode(const QString& photo)
{
    QImageReader reader(photo);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid()) {
        const QSize size = quick_decode_size(full);
        if (size != full)
            reader.setScaledSize(size);
    }
    QImage picture = reader.read();
    if (picture.isNull()) {
        // Container files (.is2, .bmt, .irg) are no pictures: their reader
        // renders one from the photo's own temperatures.
        const std::filesystem::path path(photo.toStdString());
        const decode::CameraReader& camera = decode::reader_for(path);
        if (camera.picture)
            picture = camera.picture(path);
    }
    return scaled_to_tray(picture);
}

}  // namespace

QImage make_thumb(const QString& file_name)
{
    const uint seed = qHash(file_name);
    QImage image(TRAY_ICON_W, TRAY_ICON_H, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(QPointF(0, TRAY_ICON_H), QPointF(TRAY_ICON_W, 0));
    gradient.setColorAt(0.0, QColor(QStringLiteral("#1a0b2e")));
    // The 64-bit factor keeps the product from wrapping, and the remainder is a valid hue from 0
    // to 359. A seed of 10 gives 470 % 360 = 110.
    gradient.setColorAt(0.5, QColor::fromHsv(static_cast<int>((seed * 47ULL) % 360), 200, 180));
    gradient.setColorAt(1.0, QColor(QStringLiteral("#fff6cc")));
    painter.fillRect(image.rect(), gradient);
    return image;
}

QImage add_edit_badge(QImage picture)
{
    if (picture.isNull())
        return picture;
    // QPainter cannot draw on indexed images, and the antialiased edges need blending, so the
    // picture is first brought to a format that supports both.
    picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // This is the badge's diameter, not its radius. A picture 104 wide gets 17, placed at x = 104
    // - 3 - 17 = 84; one 58 wide would get 9 and is raised to 12.
    const int r = std::max(12, picture.width() / 6);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF circle(picture.width() - 3 - r, 3, r, r);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(QColor(QStringLiteral("#2e9fde")));
    painter.drawEllipse(circle);
    QFont font(QStringLiteral("Segoe UI"));
    font.setBold(true);
    font.setPointSizeF(std::max(6.0, r / 2.0));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(circle, Qt::AlignCenter, QStringLiteral("✎"));
    return picture;
}

QImage add_not_radiometric_tag(QImage picture)
{
    if (picture.isNull())
        return picture;
    picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font;
    font.setBold(true);
    font.setPixelSize(10);
    painter.setFont(font);
    // The tag sits 3 pixels from the left and bottom edges: in a picture 78 high it spans y = 61
    // to 75. Its size is fixed to suit the 10-pixel text and does not follow the picture.
    const QRectF tag(3, picture.height() - 17, 38, 14);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(40, 40, 40, 210));
    painter.drawRoundedRect(tag, 3, 3);
    painter.setPen(QColor(QStringLiteral("#e6edf5")));
    painter.drawText(tag, Qt::AlignCenter, QStringLiteral("no IR"));
    return picture;
}

QString tray_png_path(const QString& photo)
{
    // The editor's private folder: in the shared temporary folder a name
    // anyone can work out could be planted, or read, by another user.
    const fs::path dir = base::process_temp_folder("kvr_editor_");
    if (dir.empty())
        return {};
    const QByteArray hash =
        QCryptographicHash::hash(photo.toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    return QString::fromStdString(
        (dir / ("kvr_tray_" + hash.toStdString() + ".png")).string());
}

namespace {

// Picks the place to read the editor state from. It catches nothing itself, so callers must handle
// exceptions.
analyzer::EditorState saved_state(const QString& photo)
{
    const fs::path path = to_path(photo);
    if (analyzer::state_in_sidecar_only(path))
        return analyzer::read_state_sidecar(path);
    std::error_code ec;
    const fs::path side = analyzer::_state_sidecar(path);
    if (fs::exists(side, ec)) {
        const auto side_time = fs::last_write_time(side, ec);
        const auto photo_time = fs::last_write_time(path, ec);
        // Equal times count in favour of the sidecar, as does a photo time that cannot be read. An
        // empty sidecar state does not end the search; the JPEG comment is tried next.
        if (ec || side_time >= photo_time) {
            analyzer::EditorState state = analyzer::read_state_sidecar(path);
            if (!state.empty())
                return state;
        }
    }
    if (auto state = analyzer::state_from_comment(jpeg_comment(photo)))
        return *state;
    // Last resort: the photo is newer than its sidecar but carries no usable comment, so the older
    // sidecar still counts.
    return analyzer::read_state_sidecar(path);
}

}  // namespace

std::size_t saved_marker_count(const QString& photo)
{
    try {
        const analyzer::EditorState state = saved_state(photo);
        return state.markers ? state.markers->size() : 0;
    } catch (...) {
        return 0;
    }
}

namespace {

bool has_markers(const QString& photo)
{
    const analyzer::EditorState state = saved_state(photo);
    return state.markers && !state.markers->empty();
}

// The placeholder stands in for an undecodable file, so the badge and tag functions have a real
// picture to draw on.
QImage own_picture(const QString& photo)
{
    QImage image = quick_decode(photo);
    return image.isNull() ? make_thumb(QFileInfo(photo).fileName()) : image;
}

}  // namespace

// Decoding comes before the marker look-up, so a failure while reading the markers still leaves
// the decoded picture in the report.
ThumbReport quick_thumbnail(const QString& photo)
{
    ThumbReport report;
    report.path = photo;
    try {
        report.image = own_picture(photo);
        if (has_markers(photo)) {
            report.edited = true;
            report.complete = false;
            report.image = add_edit_badge(report.image);
        }
    } catch (...) {
        // Reporting the photo as complete stops a marked task from being queued, and lets the
        // tray's pending count for this photo go down now.
        report.edited = false;
        report.complete = true;
    }
    return report;
}

ThumbReport marked_thumbnail(const QString& photo)
{
    ThumbReport report;
    report.path = photo;
    try {
        const analyzer::EditorState state = saved_state(photo);
        if (!state.markers || state.markers->empty()) {
            // The markers were removed since the quick picture was made.
            report.image = own_picture(photo);
            return report;
        }
        report.edited = true;

        analyzer::RenderOptions render;
        render.labels = false;
        render.overlay_scale = 1.0;
        analyzer::OverlayShow show;
        show.box = true;
        show.spot = true;
        show.max = true;
        show.min = false;
        show.avg = false;
        show.panel = false;
        show.scale = false;
        show.logo = false;
        render.show = show;
        try {
            // The PNG goes through a temporary sibling and a rename, so two
            // tasks for one photo never leave a half-written one; the icon
            // is shrunk here, off the GUI thread, from the picture just drawn
            // rather than from the file read back.
            const QString png = tray_png_path(photo);
            if (png.isEmpty())
                throw std::runtime_error("no private temporary folder");
            const QImage marked =
                report::draw_photo_overlay(to_path(photo), *state.markers, render, std::nullopt);
            // Rows unfiltered, which deflate faster, and not flushed to disk:
            // a picture drawn afresh by every task need not be the smallest
            // file, nor outlive a power cut.
            const std::string bytes = report::encode_png(marked, 1, report::PngRows::unfiltered);
            std::string reason;
            if (bytes.empty() || !base::write_scratch_file_atomic(to_path(png), bytes, &reason))
                throw std::runtime_error("cannot write the tray picture: " + reason);
            if (!marked.isNull()) {
                report.png = png;
                report.image = scaled_to_tray(marked);
            }
        } catch (...) {
            // A photo without temperatures keeps its own picture.
        }
        if (report.image.isNull())
            report.image = own_picture(photo);
        report.image = add_edit_badge(report.image);
    } catch (...) {
        report.edited = false;
        report.png.clear();
        report.image = QImage();
    }
    return report;
}

ThumbReport make_thumbnail(const QString& photo)
{
    ThumbReport report = quick_thumbnail(photo);
    // When markers exist the quick picture is discarded, so the caller gets one final report.
    return report.complete ? report : marked_thumbnail(photo);
}

ThumbSignalsPtr make_thumb_signals()
{
    // The last reference may be dropped on a pool thread. deleteLater() hands the deletion to the
    // event loop of the thread the object lives in, which is the one that called this function.
    return ThumbSignalsPtr(new _ThumbSignals, [](_ThumbSignals* s) { s->deleteLater(); });
}

QThreadPool& thumbnail_pool()
{
    // Owned by the application object so that its end waits for the
    // running tasks instead of leaving them to static destruction. While
    // ExifTool reads the FLIR photographs one core is left to it, which the
    // pairing look-ups keep busy meanwhile; read in-process, they leave
    // ExifTool idle and every core draws.
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        const int for_exiftool = decode::flir_native::enabled() ? 0 : 1;
        pool->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - for_exiftool));
    }
    return *pool;
}

namespace {
// Every quick picture goes before any marked one.
constexpr int QUICK_PRIORITY = 1;
constexpr int MARKED_PRIORITY = 0;
}  // namespace

void _ThumbTask::run()
{
    // Cancelling drops tasks that have not started. One already past this test runs to its end and
    // emits on the signal object it helps keep alive.
    if (m_signals->cancelled.load())
        return;
    if (m_marked) {
        emit m_signals->ready(marked_thumbnail(m_photo));
        return;
    }
    ThumbReport report = quick_thumbnail(m_photo);
    // The second pass needs a new task object, since the pool deletes this one after run()
    // returns.
    if (!report.complete)
        m_pool->start(new _ThumbTask(m_photo, m_signals, m_pool, true), MARKED_PRIORITY);
    emit m_signals->ready(report);
}

void start_thumbnail(const QString& photo, const ThumbSignalsPtr& signals_)
{
    QThreadPool& pool = thumbnail_pool();
    // The pool takes ownership of the task. Its pointer goes along so that a worker can queue the
    // second pass without calling thumbnail_pool(), which is for the GUI thread only.
    pool.start(new _ThumbTask(photo, signals_, &pool), QUICK_PRIORITY);
}

namespace {

PhotoKeys keys_from_object(const nlohmann::json& tags)
{
    PhotoKeys keys;
    if (!tags.is_object())
        return keys;
    keys.radiometric = tags.contains("RawThermalImage") || tags.contains("RawThermalImageType");
    auto text = [&](const std::string& name) -> std::string {
        const auto it = tags.find(name);
        if (it == tags.end() || it->is_null())
            return {};
        // ExifTool's JSON may hold a value as a number, which dump() turns into text: 1234 becomes
        // "1234".
        return base::trim(it->is_string() ? it->get<std::string>() : it->dump());
    };
    // The same fields, and the same asset-number rule, as the FLIR reader's.
    decode::Fields fields;
    for (int i = 0; i < 8; ++i) {
        // Each slot is a pair: the text of Label0 names a field and Value0 fills it. Slots without
        // a label are skipped; an empty value is still stored.
        const std::string label = text("Label" + std::to_string(i));
        if (!label.empty())
            fields.set(label, text("Value" + std::to_string(i)));
    }
    keys.asset = QString::fromStdString(decode::kvr_from_fields(fields));
    // This looks for a slot whose label text is "Label", not for the numbered tags. Label2 =
    // "Label" with Value2 = "B12" gives "B12".
    if (const std::string* label = fields.find("Label"))
        keys.label = QString::fromStdString(*label);
    return keys;
}

// A photo another make's reader claims: its own record, as the build reads
// it. A reader that refuses the photo leaves it unusable.
PhotoKeys keys_from_reader(const decode::CameraReader& reader, const fs::path& path)
{
    PhotoKeys keys;
    try {
        const decode::Finding f = reader.analyze(path);
        keys.asset = QString::fromStdString(f.kvr);
        if (const std::string* label = f.fields.find("Label"))
            keys.label = QString::fromStdString(*label);
        // Reached only when analyze() did not throw, so a refused photo keeps the default of
        // false.
        keys.radiometric = true;
    } catch (...) {
    }
    return keys;
}

// The analyzer's sidecar over the camera's keys, as the build lays it.
PhotoKeys with_sidecar(const QString& photo, PhotoKeys keys)
{
    // The camera's values go in and the merged ones come out; `radiometric` is left as it was.
    const report::PhotoKey key =
        report::photo_key(to_path(photo), keys.asset.toStdString(), keys.label.toStdString());
    keys.asset = QString::fromStdString(key.kvr);
    keys.label = QString::fromStdString(key.label);
    return keys;
}

bool claimed_by_other_make(const fs::path& path)
{
    // Compares addresses, not contents: the default reader is recognised by being the same object.
    return &decode::reader_for(path) != &decode::default_reader();
}

}  // namespace

PhotoKeys keys_from_tags(const QByteArray& json_text)
{
    try {
        const nlohmann::json parsed = base::parse_json<nlohmann::json>(json_text.toStdString());
        return keys_from_object(parsed.is_array() && !parsed.empty() ? parsed.front() : parsed);
    } catch (...) {
        return PhotoKeys{};
    }
}

PhotoKeys extract_keys(const QString& photo) { return extract_keys(QStringList{photo}).front(); }

std::vector<PhotoKeys> extract_keys(const QStringList& photos)
{
    std::vector<PhotoKeys> result(static_cast<std::size_t>(photos.size()));
    if (photos.isEmpty())
        return result;
    std::vector<std::string> args{"-s", "-j", "-FLIR:all", "-XPComment"};
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < photos.size(); ++i) {
        const fs::path path = to_path(photos[i]);
        if (claimed_by_other_make(path)) {
            result[static_cast<std::size_t>(i)] = keys_from_reader(decode::reader_for(path), path);
            continue;
        }
        args.push_back(decode::exiftool_path_arg(path));
        index.insert(QString::fromStdString(args.back()), i);
    }
    if (!index.isEmpty()) {
        try {
            const std::string out = decode::exiftool_run(args);
            // ExifTool leaves out the files it cannot read, so every object
            // is matched back to its photo by the path it names.
            const nlohmann::json parsed = base::parse_json<nlohmann::json>(out);
            for (const nlohmann::json& tags : parsed.is_array() ? parsed : nlohmann::json::array()) {
                const auto source = tags.find("SourceFile");
                if (source == tags.end() || !source->is_string())
                    continue;
                const auto it = index.constFind(QString::fromStdString(source->get<std::string>()));
                if (it != index.constEnd())
                    result[static_cast<std::size_t>(*it)] = keys_from_object(tags);
            }
        } catch (const std::exception& e) {
            // Not the photos' fault: they are not to be taken for plain ones.
            const QString why = QString::fromUtf8(e.what());
            for (const qsizetype i : index)
                result[static_cast<std::size_t>(i)].unread = why;
        }
    }
    for (qsizetype i = 0; i < photos.size(); ++i)
        result[static_cast<std::size_t>(i)] = with_sidecar(photos[i], result[static_cast<std::size_t>(i)]);
    return result;
}

}  // namespace kvr::app
