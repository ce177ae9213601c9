#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <QImage>
#include <QObject>
#include <QRunnable>
#include <QSize>
#include <QString>
#include <QStringList>

class QThreadPool;

// The pictures of the Import & Pair photo tray and the per-photo facts read
// in the background: the first icon, the placeholder, the marked thumbnail
// with its edit badge, and the asset number the camera recorded.
namespace kvr::app {

inline constexpr int TRAY_ICON_W = 104;
inline constexpr int TRAY_ICON_H = 78;

// The placeholder: a 104 x 78 gradient whose middle colour is seeded by the
// file name, so photos that cannot be decoded still look apart. Any thread.
QImage make_thumb(const QString& file_name);

// The picture with the blue pencil badge in its top-right corner; a null
// picture comes back unchanged. Any thread.
QImage add_edit_badge(QImage picture);

// The small grey "no IR" tag for photos without temperatures. Any thread.
QImage add_not_radiometric_tag(QImage picture);

// The temporary PNG a marked thumbnail is rendered to:
// "kvr_tray_" + 12 hex digits of SHA-1(full path, UTF-8) + ".png", in the
// program's private temporary folder (mode 0700, removed at exit); empty
// when that folder cannot be made. Any thread.
QString tray_png_path(const QString& photo);

// The markers stored with the photo (sidecar first when it is newer, else the
// JPEG comment read straight from the file, else the sidecar). Reading the
// comment ourselves keeps ExifTool free for the pairing look-ups. Empty on
// any failure. Any thread.
std::size_t saved_marker_count(const QString& photo);

// What one background thumbnail task found.
struct ThumbReport {
    QString path;
    QImage image;   // tray-sized (aspect kept), badge drawn when edited
    QString png;    // the rendered marker PNG, empty when none was made
    bool edited = false;
    // False when a second report with the marked picture follows; the
    // first one already carries the photo's own picture with the badge.
    bool complete = true;
};

// The whole work for one photo: a fast scaled decode (placeholder when the
// file is no picture); when the photo carries saved markers, the marker
// overlay rendered to tray_png_path() and shrunk, with the badge. Never
// throws. Any thread.
ThumbReport make_thumbnail(const QString& photo);
// The first, fast half of make_thumbnail(): the decoded picture and the edit
// flag, the badge on the photo's own picture; `complete` is false when markers
// are to be drawn by marked_thumbnail(). Never throws. Any thread.
ThumbReport quick_thumbnail(const QString& photo);
// The second half: the marker overlay rendered and shrunk, with the badge;
// the photo's own picture when rendering fails. Never throws. Any thread.
ThumbReport marked_thumbnail(const QString& photo);

// What pairing needs of a photo, read as the report build reads it: the
// camera's annotation with the analyzer's sidecar laid over it.
struct PhotoKeys {
    QString asset;             // the annotated asset number, "" when none
    QString label;             // the annotation's "Label" field, "" when none
    // The report can use the photo: it holds temperatures (a FLIR photo with
    // a raw thermal image; another make whose reader takes it).
    bool radiometric = false;
    // Why the photo could not be read at all (ExifTool failed), "" when it
    // was: such a photo is unknown, not a plain one.
    QString unread;
    // Read, and no temperatures in it: a plain photo the report leaves out.
    bool plain() const { return !radiometric && unread.isEmpty(); }
};

// Carries reports from the pool to the GUI thread (queued delivery).
class _ThumbSignals : public QObject {
    Q_OBJECT
public:
    // Set when the receiving view goes away: queued work for it is dropped.
    std::atomic_bool cancelled{false};
signals:
    void ready(const kvr::app::ThumbReport& report);
    // A photo's pairing keys (see extract_keys).
    void keys(const QString& photo, const kvr::app::PhotoKeys& keys);
};

// Shares the signal object so a view closed while tasks still run leaves
// them a live object to emit on; it is deleted on its own thread.
using ThumbSignalsPtr = std::shared_ptr<_ThumbSignals>;
ThumbSignalsPtr make_thumb_signals();

// The pool thumbnail tasks run on, owned by the application object. Not
// Qt's global pool: Qt's raster painter hands large fills of the GUI thread
// to the global pool and waits for them, so a global pool queued full of
// thumbnails would freeze every repaint until the last thumbnail is done.
// GUI thread only.
QThreadPool& thumbnail_pool();

// One photo's thumbnail in two reports when it carries markers: the quick
// picture first, then (queued behind every quick picture) the marked one.
class _ThumbTask : public QRunnable {
public:
    _ThumbTask(QString photo, ThumbSignalsPtr signals_, QThreadPool* pool, bool marked = false)
        : m_photo(std::move(photo)), m_signals(std::move(signals_)), m_pool(pool), m_marked(marked)
    {
    }
    void run() override;

private:
    QString m_photo;
    ThumbSignalsPtr m_signals;
    QThreadPool* m_pool;
    bool m_marked;
};

// Queues the thumbnail of `photo` on thumbnail_pool(). GUI thread only.
void start_thumbnail(const QString& photo, const ThumbSignalsPtr& signals_);

// Pairing keys of a photo. FLIR photos: the text annotation from ExifTool
// -s -j -FLIR:all -XPComment (slots Label0..7 / Value0..7), the asset number
// by the decoder's own field rule. Photos another reader claims: that
// reader's record, as the report build reads it. Then the analyzer's
// sidecar is laid over both (report::photo_key). Nothing found gives empty
// keys; ExifTool failing gives empty keys with the reason in `unread`. Any
// thread; the ExifTool gateway serialises the calls.
PhotoKeys extract_keys(const QString& photo);
// The same for many photos, the FLIR ones in one ExifTool request; the keys
// come in the order of `photos`. Any thread.
std::vector<PhotoKeys> extract_keys(const QStringList& photos);
// The camera's part from ExifTool's JSON object for the photo (no sidecar);
// empty keys when the text is not such JSON.
PhotoKeys keys_from_tags(const QByteArray& json_text);

}  // namespace kvr::app

Q_DECLARE_METATYPE(kvr::app::ThumbReport)
Q_DECLARE_METATYPE(kvr::app::PhotoKeys)
