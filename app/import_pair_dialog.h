#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "app/app_settings.h"
#include "app/job_session.h"
#include "app/job_view.h"
#include "app/photo_tray.h"
#include "app/report_build_run.h"
#include "app/workbook_watch.h"
#include "report/pairing.h"
#include "report/workbook_reader.h"

class QLabel;
class QLineEdit;
class QListWidgetItem;
class QPushButton;
class QShortcut;
class QSplitter;
class QTableWidget;
class QTableWidgetItem;

// Import & Pair: the workbook as a grid of assets, the job's photographs as a
// tray of thumbnails (PhotoTray), and the pairing between them. The job is
// saved under "session/last" (SessionStore) after every change so a crash
// never loses it; a WorkbookWatch follows edits made in a spreadsheet
// program. GUI thread only; ExifTool look-ups and thumbnails run on pools.
namespace kvr::app {

class ImportPairDialog : public JobView {
    Q_OBJECT
public:
    // Grid columns.
    enum Column { ColInclude, ColPhoto, ColAsset, ColLocation, ColLabel, ColSeverity,
                  ColCriticality, ColComments, ColumnCount };
    // Hidden values of the Include cell.
    enum Role { RowIndexRole = Qt::UserRole + 1, WorkbookPhotoRole, AssetRole };
    // Values of a tray item.
    enum TrayRole { PathRole = PhotoTray::PathRole, EditedRole = PhotoTray::EditedRole };

    explicit ImportPairDialog(QWidget* parent = nullptr);
    ~ImportPairDialog() override;

    // JobView
    // Embedded, the main window's File menu carries Ctrl+B; a window of its
    // own (the Sample Job) answers Ctrl+B itself.
    void set_embedded(bool embedded) override;
    void new_job() override;
    void load_excel() override;
    void add_photos() override;
    void build_report() override;
    bool load_excel_path(const QString& path, bool preserve) override;
    void add_photo_paths(const QStringList& paths) override;
    bool has_workbook() const override { return !m_workbook.isEmpty(); }
    std::optional<SessionSummary> saved_session_summary() const override;
    bool restore_last_session() override;
    void open_job() override;
    void save_job_file() override;
    void save_job_as() override;
    bool open_job_path(const QString& path) override;

    // Writes the job to a job file (atomically) and makes it the job's
    // file; says why and returns false when it cannot.
    bool save_job_to(const QString& path);
    // The job file opened or saved last; "" when the job has none.
    QString job_file() const { return m_job_file; }
    // The client details confirmed for this job and its sheet order.
    const std::map<std::string, std::string>& client_details() const { return m_client; }
    report::SheetOrder sheet_order() const { return m_sheet_order; }
    void set_client_choices(const std::map<std::string, std::string>& client, report::SheetOrder order);

    // Asks for a folder and adds its photos.
    void add_photo_folder();
    // Adds the photos of a folder; says so when it holds none. False then.
    bool add_photo_folder_path(const QString& folder);

    // Asks for photos and replaces the whole set.
    void load_photos();
    // Pairs the photos with rows by the report build's own rule (pairings
    // made by hand, photo name, the asset number and label recorded with the
    // photo); rows that gain a photo are ticked. Runs again as the photos'
    // keys arrive from ExifTool.
    void auto_match();
    // Refreshes the status line and saves the job.
    void update_status(const QString& extra = {});

    void set_photo_paths(const QStringList& paths, bool replace);
    // By hand: the photo goes with this grid row (and no other), the row is
    // ticked. A photo the report cannot use is refused with a message.
    // False when refused.
    bool pair_row_with_photo(int row, const QString& photo_path);
    // The tray's selected photos out of the job.
    void remove_selected_photos();
    // "All", "None", "With photos" on the visible rows.
    enum class Bulk { All, None, WithPhotos };
    void bulk_include(Bulk which);
    // Space in the grid: the selected visible rows (else the current one)
    // all become ticked when any of them is unticked, else all unticked.
    void toggle_selected_includes();
    void apply_filter(const QString& text);

    JobSession capture_session() const;
    void reapply_session(const JobSession& session);
    // A new or another job must not offer the last job's draft or save path.
    void forget_last_build();
    // The job as saved under "session/last"; "" when nothing is loaded.
    QString session_text() const;
    // Stores session_text() unless it is what is stored already.
    void save_job();

    // While the build's progress dialog is open, live reloads wait.
    void set_build_active(bool active);
    bool build_active() const { return m_build_active; }

    // Dropped local files: the first workbook is loaded and the photos are
    // added (after the drop returns); other types are refused with a
    // message. True when the drop held a workbook or a photo.
    bool drop_files(const QStringList& files);

    // True when no thumbnail or ExifTool look-up is outstanding.
    bool background_idle() const;
    // Photos whose background thumbnail has not arrived yet.
    int thumbnails_pending() const { return m_tray->thumbnails_pending(); }

    // Accessors for the window and for tests.
    QTableWidget* grid() const { return m_grid; }
    PhotoTray* tray() const { return m_tray; }
    WorkbookWatch& watch() const { return *m_watch; }
    QLineEdit* filter_box() const { return m_filter; }
    QLabel* status_label() const { return m_status; }
    QLabel* workbook_label() const { return m_workbook_label; }
    QLabel* photo_label() const { return m_photo_label; }
    QLabel* guide() const { return m_guide; }
    QPushButton* edit_excel_button() const { return m_edit_excel; }
    QPushButton* add_folder_button() const { return m_add_folder; }
    QString workbook_path() const { return m_workbook; }
    QStringList photos() const { return m_tray->paths(); }
    QString photo_folder() const { return m_photo_folder; }
    // The tray item of a photo, or nullptr.
    QListWidgetItem* tray_item(const QString& photo_path) const;
    // The grid row whose asset number is `asset`, or -1.
    int row_of_asset(const QString& asset) const;
    QString photo_cell(int row) const;
    bool row_ticked(int row) const;
    // The workbook row (its index in workbook order) a photo is paired with
    // and the rule that paired it; no row when unpaired or not usable.
    report::Pairing pairing_of(const QString& photo_path) const;
    // The grid row showing a workbook row, or -1.
    int grid_row_of_index(int workbook_row) const;
    // What build_report() hands to the build: ticked rows and the pairings
    // made by hand.
    BuildRequest build_request() const;

public slots:
    // A photo's saved edits changed: redraw its thumbnail.
    void refresh_thumbnail(const QString& photo_path);
    // Opens the photo in the job's editor window.
    void open_photo(const QString& photo_path);
    void edit_in_excel();
    void open_company_info();

signals:
    // After every save of the job (tests and the window's status).
    void stateSaved();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Escape has nothing to cancel in a workspace: it never closes the
    // view, embedded or not (the window's close button still does, and the
    // job is saved either way).
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void build_ui();
    void apply_proportions();
    void fill_grid(const report::WorkbookData& data);
    void set_row_photo(int row, const QString& name);
    // Sets the Include ticks given (grid row -> ticked) without re-sorting
    // under the user, then refreshes the status once.
    void set_ticks(const QList<std::pair<int, bool>>& ticks);
    // The status text alone, without saving: for what the user did not do.
    void refresh_status(const QString& extra);
    void schedule_status_refresh();
    void update_photo_label();
    void update_workbook_label();
    void update_guide();
    void refresh_guide_text();
    void on_reload_due(const QString& workbook);
    void on_workbook_missing(const QString& workbook);
    void finish_asset_pass();
    void warn_plain_photos();
    // Pairs every usable photo with its row and shows the result in the
    // grid, the tray and the status; `tick_new` ticks rows that gain a photo.
    void apply_pairing(bool tick_new);
    // Photos the report can use, in the build's order (sorted by path).
    QStringList pairable_photos() const;
    void sync_grid_to_photo(const QString& photo_path);
    void sync_tray_to_row(int grid_row);
    QString choose_start_dir(const QString& proposed) const;
    void remember_dir(const QString& picked);
    void on_guide_link(const QString& link);
    void show_tray_menu(const QPoint& pos);
    JobChoices job_choices() const;

    AppSettings m_settings;
    SessionStore m_store;
    QString m_workbook;
    report::ReportProperties m_props;
    QString m_photo_folder;
    bool m_build_active = false;
    bool m_filling = false;
    bool m_shown_once = false;
    bool m_missing_said = false;
    // The job file, and what the job decided for its report.
    QString m_job_file;
    std::map<std::string, std::string> m_client;
    report::SheetOrder m_sheet_order = report::SheetOrder::PhotoName;

    // Arrivals change the edited count: the status follows once per burst.
    QTimer m_status_timer;
    QString m_status_extra;
    // An asset-number pass waits for the look-ups; these carry it over.
    bool m_asset_pass_waiting = false;
    std::optional<JobSession> m_reapply_after_pass;
    // Plain photos (no temperature data) the user has been told about.
    QSet<QString> m_plain_warned;

    // The workbook's rows as read, for pairing.
    std::vector<report::InventoryRow> m_rows;
    // Pairings made by hand: photo file name, lower-cased -> workbook row.
    QHash<QString, int> m_manual;
    // The last pairing: photo path -> its pairing; workbook row -> photos.
    QHash<QString, report::Pairing> m_pair_of_photo;
    QHash<int, QStringList> m_photos_of_row;
    bool m_syncing = false;

    WorkbookWatch* m_watch = nullptr;

    QPushButton* m_select_excel = nullptr;
    QLabel* m_workbook_label = nullptr;
    QPushButton* m_edit_excel = nullptr;
    QPushButton* m_select_photos = nullptr;
    QLabel* m_photo_label = nullptr;
    QPushButton* m_new_job = nullptr;
    QPushButton* m_company = nullptr;
    QLineEdit* m_filter = nullptr;
    QPushButton* m_all = nullptr;
    QPushButton* m_none = nullptr;
    QPushButton* m_with_photos = nullptr;
    QSplitter* m_splitter = nullptr;
    QTableWidget* m_grid = nullptr;
    QLabel* m_guide = nullptr;
    PhotoTray* m_tray = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_add_folder = nullptr;
    QPushButton* m_remove = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_build = nullptr;
    QShortcut* m_build_key = nullptr;
};

}  // namespace kvr::app
