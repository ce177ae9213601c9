/*
 * Fills an icon list with photos whose pictures and pairing keys arrive later from background
 * threads. Adding a photo creates its item with a blank icon, starts its thumbnail and queues its
 * key look-up. Both answers come back through the shared signal object to on_thumb and on_keys,
 * which run on the GUI thread, store them by path and redraw the icon. The list items, m_paths and
 * m_items must change together, while pending entries and keys outlive an item's removal.
 */
#include "app/photo_tray.h"

#include <filesystem>

#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QThreadPool>

#include "gui/window_helpers.h"
#include "decode/reader_registry.h"

namespace kvr::app {

namespace {

const QString PAIRED_MARK = QStringLiteral("✓ ");

// One thread, so the key batches run one after another in the order they were queued.
QThreadPool& exiftool_pool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

}  // namespace

PhotoTray::PhotoTray(QWidget* parent) : QListWidget(parent), m_signals(make_thumb_signals())
{
    // Queued delivery stores copies of the signal arguments until the GUI thread takes them, so
    // Qt's metatype system has to know both types.
    qRegisterMetaType<ThumbReport>();
    qRegisterMetaType<PhotoKeys>();
    QPixmap blank(TRAY_ICON_W, TRAY_ICON_H);
    blank.fill(Qt::transparent);
    m_blank_icon = QIcon(blank);

    setViewMode(QListView::IconMode);
    setIconSize(QSize(TRAY_ICON_W, TRAY_ICON_H));
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setSpacing(10);
    setWordWrap(true);
    // Laid out a slice at a time, so that renaming every item at once (the
    // pairing marks) never holds the window for the whole tray.
    setLayoutMode(QListView::Batched);
    setBatchSize(50);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setContextMenuPolicy(Qt::CustomContextMenu);

    connect(m_signals.get(), &_ThumbSignals::ready, this, &PhotoTray::on_thumb,
            Qt::QueuedConnection);
    connect(m_signals.get(), &_ThumbSignals::keys, this, &PhotoTray::on_keys,
            Qt::QueuedConnection);
}

// Batches still waiting see the flag and end before asking ExifTool; one already past that check
// runs on and emits to nobody. The tasks hold their own share of the signal object, which keeps it
// alive for them.
PhotoTray::~PhotoTray()
{
    m_signals->cancelled.store(true);
    m_signals->disconnect(this);
}

QString PhotoTray::file_name(const QListWidgetItem* item)
{
    QString text = item->text();
    if (text.startsWith(PAIRED_MARK))
        text.remove(0, PAIRED_MARK.size());
    return text;
}

QStringList photos_in_folder(const QString& folder)
{
    QStringList out;
    const QDir dir(folder);
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase))
        if (decode::is_photo_name(std::filesystem::path(info.fileName().toStdU16String())))
            out.append(info.absoluteFilePath());
    return out;
}

// The absolute path identifies a photo, so a relative and a full spelling of one file give one
// item. A path repeated within the list is skipped too, because m_items is filled as the loop
// goes.
QStringList PhotoTray::add(const QStringList& paths, bool replace)
{
    QStringList added;
    gui::busy_cursor([&] {
        if (replace)
            clear_all();
        for (const QString& raw : paths) {
            const QString path = QFileInfo(raw).absoluteFilePath();
            if (m_items.contains(path))
                continue;
            m_paths.append(path);
            added.append(path);
            // A blank of tray size at once; the picture, or the placeholder
            // of a file that is no picture, follows from the pool within
            // moments. Drawing hundreds of placeholders here, or decoding,
            // would hold the window.
            const QString name = QFileInfo(path).fileName();
            auto* item = new QListWidgetItem(m_blank_icon, name);
            item->setData(PathRole, path);
            item->setData(EditedRole, false);
            item->setFlags(item->flags() & ~Qt::ItemIsDragEnabled);
            // The tray opens every make; the build takes only what the
            // reader registry sends to the report, and the tray says so.
            if (const auto why = decode::left_out_of_report(std::filesystem::path(path.toStdString())))
                item->setToolTip(name + QStringLiteral(" — not in the report: ") +
                                 QString::fromStdString(*why) + QLatin1Char('.'));
            addItem(item);
            m_items.insert(path, item);
            // Counts tasks, not photos: a photo removed and added again while its first thumbnail
            // is still being made stands at 2, and idle() stays false until both final reports are
            // in.
            ++m_thumbs_pending[path];
            start_thumbnail(path, m_signals);
        }
    });
    request_keys(added);
    return added;
}

// Leaves deleting the item to the caller. The keys stay, so adding the photo again needs no new
// look-up, and pending entries stay until their answers arrive.
void PhotoTray::forget(const QString& path)
{
    m_paths.removeAll(path);
    m_thumb_images.remove(path);
    m_items.remove(path);
}

QStringList PhotoTray::remove_selected()
{
    QStringList removed;
    for (QListWidgetItem* item : selectedItems()) {
        const QString path = item->data(PathRole).toString();
        removed.append(path);
        // The hash entry goes before the item, so that item_of() cannot return a deleted one.
        forget(path);
        delete item;
    }
    return removed;
}

void PhotoTray::clear_all()
{
    m_paths.clear();
    m_items.clear();
    m_thumb_images.clear();
    clear();
}

QListWidgetItem* PhotoTray::item_of(const QString& photo_path) const
{
    return m_items.value(photo_path, nullptr);
}

void PhotoTray::set_paired(const QSet<QString>& photo_paths)
{
    // Only items whose mark changes are rewritten, so a second call with the same set changes
    // nothing.
    for (int i = 0; i < count(); ++i) {
        QListWidgetItem* it = item(i);
        const bool marked = it->text().startsWith(PAIRED_MARK);
        const bool wanted = photo_paths.contains(it->data(PathRole).toString());
        if (marked != wanted)
            it->setText(wanted ? PAIRED_MARK + file_name(it) : file_name(it));
    }
}

bool PhotoTray::is_marked(const QString& photo_path) const
{
    const QListWidgetItem* item = item_of(photo_path);
    return item && item->text().startsWith(PAIRED_MARK);
}

int PhotoTray::edited_count() const
{
    int edited = 0;
    for (int i = 0; i < count(); ++i)
        edited += item(i)->data(EditedRole).toBool() ? 1 : 0;
    return edited;
}

std::optional<PhotoKeys> PhotoTray::keys(const QString& photo_path) const
{
    const auto it = m_keys.constFind(photo_path);
    if (it == m_keys.constEnd())
        return std::nullopt;
    return *it;
}

// When every path is already known or pending, nothing is queued and no keysSettled follows from
// this call.
void PhotoTray::request_keys(const QStringList& paths)
{
    QStringList wanted;
    for (const QString& path : paths) {
        if (m_keys.contains(path) || m_keys_pending.contains(path))
            continue;
        m_keys_pending.insert(path);
        wanted.append(path);
    }
    run_key_batches(wanted);
}

void PhotoTray::run_key_batches(const QStringList& wanted)
{
    // Several photos to one ExifTool request save a round trip each; the
    // batches stay small so that a marked thumbnail, which needs ExifTool
    // too, gets its turn between them.
    constexpr qsizetype BATCH = 40;
    // 85 photos make batches of 40, 40 and 5. The task captures the signal object, not the tray,
    // which may be gone by the time it runs.
    for (qsizetype from = 0; from < wanted.size(); from += BATCH) {
        const QStringList batch = wanted.mid(from, BATCH);
        ThumbSignalsPtr signals_ = m_signals;
        exiftool_pool().start([batch, signals_] {
            if (signals_->cancelled.load())
                return;
            const std::vector<PhotoKeys> keys = extract_keys(batch);
            for (qsizetype i = 0; i < batch.size(); ++i)
                emit signals_->keys(batch[i], keys[static_cast<std::size_t>(i)]);
        });
    }
}

void PhotoTray::refresh_thumbnail(const QString& photo_path)
{
    if (!m_items.contains(photo_path))
        return;
    ++m_thumbs_pending[photo_path];
    start_thumbnail(photo_path, m_signals);
    // The old keys serve until the new ones arrive.
    if (!m_keys_pending.contains(photo_path)) {
        m_keys_pending.insert(photo_path);
        run_key_batches({photo_path});
    }
}

void PhotoTray::on_thumb(const ThumbReport& report)
{
    // Nothing here may walk the tray: hundreds of these arrive while the
    // user is working.
    if (report.complete) {
        // Counted down before the item is looked up, so a photo taken out meanwhile still leaves
        // the pending list. The incomplete first report of a marked photo changes no count.
        if (const auto it = m_thumbs_pending.find(report.path); it != m_thumbs_pending.end()) {
            if (--*it <= 0)
                m_thumbs_pending.erase(it);
        }
    }
    QListWidgetItem* item = item_of(report.path);
    if (!item)
        return;
    if (!report.image.isNull())
        m_thumb_images.insert(report.path, report.image);
    const bool was_edited = item->data(EditedRole).toBool();
    item->setData(EditedRole, report.edited);
    refresh_item_icon(item);
    if (was_edited != report.edited)
        emit editedChanged();
}

// Serves both kinds of answer in either order: keys that come before the picture find no image and
// return here, and the later thumbnail then draws the tag. The tag goes on a copy, so repeated
// calls never stack it on the stored image.
void PhotoTray::refresh_item_icon(QListWidgetItem* item)
{
    const QString path = item->data(PathRole).toString();
    QImage image = m_thumb_images.value(path);
    if (image.isNull())
        return;
    const auto keys = m_keys.constFind(path);
    const bool flat = keys != m_keys.constEnd() && keys->plain();
    if (flat)
        image = add_not_radiometric_tag(image);
    item->setToolTip(flat ? QStringLiteral("No radiometric data: this photo shows no "
                                           "temperatures and cannot be measured")
                          : QString());
    item->setIcon(QIcon(QPixmap::fromImage(image)));
}

void PhotoTray::on_keys(const QString& photo, const PhotoKeys& keys)
{
    // Both sets are updated before keysSettled, so its receivers already find this photo's keys.
    m_keys_pending.remove(photo);
    m_keys.insert(photo, keys);
    // Only a photo without temperatures looks different for its keys.
    if (!keys.radiometric) {
        if (QListWidgetItem* item = item_of(photo))
            refresh_item_icon(item);
    }
    if (m_keys_pending.isEmpty())
        emit keysSettled();
}

}  // namespace kvr::app
