#pragma once

#include <optional>

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QListWidget>
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/photo_thumbnails.h"

// The photo tray of Import & Pair: one item per photo in the order added, its
// thumbnail drawn on a pool, the pairing keys ExifTool reads for it, its
// "edited" flag and its paired mark. GUI thread only; thumbnails and ExifTool
// look-ups run on pools and arrive by queued signals.
namespace kvr::app {

// The photographs of one folder (not of its subfolders): the files the
// reader registry takes as photos, whatever the case of their extension,
// sorted by name ignoring case. Empty for a folder without photos or one
// that cannot be read.
QStringList photos_in_folder(const QString& folder);

class PhotoTray : public QListWidget {
    Q_OBJECT
public:
    // Values of a tray item.
    enum Role { PathRole = Qt::UserRole + 1, EditedRole };

    explicit PhotoTray(QWidget* parent = nullptr);
    ~PhotoTray() override;

    // Full paths, in tray order, no duplicates.
    QStringList paths() const { return m_paths; }
    bool empty() const { return m_paths.isEmpty(); }
    // Adds the photos not listed yet (replace: empties the tray first), each
    // with a blank icon until its thumbnail arrives, and asks ExifTool for
    // their keys. Returns the absolute paths added.
    QStringList add(const QStringList& paths, bool replace);
    // Takes the selected photos out; returns their paths.
    QStringList remove_selected();
    void clear_all();

    // The item of a photo, or nullptr.
    QListWidgetItem* item_of(const QString& photo_path) const;
    // An item's file name without the paired mark.
    static QString file_name(const QListWidgetItem* item);
    // Puts the paired mark on exactly the photos whose paths are in the set.
    void set_paired(const QSet<QString>& photo_paths);
    bool is_marked(const QString& photo_path) const;

    int edited_count() const;

    // What ExifTool said about a photo; absent while its answer is pending.
    std::optional<PhotoKeys> keys(const QString& photo_path) const;
    bool keys_pending() const { return !m_keys_pending.isEmpty(); }
    // No thumbnail and no ExifTool look-up outstanding.
    bool idle() const { return m_thumbs_pending.isEmpty() && m_keys_pending.isEmpty(); }
    int thumbnails_pending() const { return static_cast<int>(m_thumbs_pending.size()); }

public slots:
    // A photo's saved edits changed: redraw its thumbnail and read its keys
    // again (the editor may have typed an asset number).
    void refresh_thumbnail(const QString& photo_path);

signals:
    // The last outstanding ExifTool answer arrived.
    void keysSettled();
    // A photo's edited flag changed.
    void editedChanged();

private:
    void request_keys(const QStringList& paths);
    void run_key_batches(const QStringList& paths);
    void on_thumb(const ThumbReport& report);
    void on_keys(const QString& photo, const PhotoKeys& keys);
    void refresh_item_icon(QListWidgetItem* item);
    void forget(const QString& path);

    ThumbSignalsPtr m_signals;
    QStringList m_paths;
    // Photo path -> its item, so an arriving report costs no tray walk.
    QHash<QString, QListWidgetItem*> m_items;
    // Photo -> thumbnail tasks whose last report has not arrived.
    QHash<QString, int> m_thumbs_pending;
    QSet<QString> m_keys_pending;
    QHash<QString, PhotoKeys> m_keys;
    QHash<QString, QImage> m_thumb_images;
    // The icon of an item until its picture arrives.
    QIcon m_blank_icon;
};

}  // namespace kvr::app
