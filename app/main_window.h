#pragma once

#include <functional>

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include "app/app_settings.h"

class QCloseEvent;
class QMenu;

namespace kvr::app {

class JobView;

// The shipped files a sample job consists of: its workbooks (".xlsm" before
// ".xlsx", each in name order) and its photographs sorted by path, without
// visible-light companions. Empty lists when the folder holds none.
struct SampleJobFiles {
    QStringList workbooks;
    QStringList photos;
};
SampleJobFiles collect_sample_job(const QString& folder);

// The folders the template shortcuts search, in order: for each shipped
// folder its "Templates - Edit These" subfolder, then the folder itself.
QStringList template_search_dirs(const QStringList& shipped);
// The editable Word report template, or empty when none exists.
QString find_report_template(const QStringList& shipped);
// The editable Excel inventory template ("Asset Inventory List*.xlsm" before
// "*.xlsx" in each folder), or empty when none exists.
QString find_inventory_template(const QStringList& shipped);
// True when "scan_history.json" at `path` holds no site at all (missing,
// unreadable or not a JSON object count as empty).
bool scan_history_empty(const QString& path);

// The application's single workspace: menus, status bar and the embedded
// Import & Pair view. GUI thread only.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Start-up's splash gets these percentages while the window is built.
    using Progress = std::function<void(int percent, const QString& text)>;
    using ViewFactory = std::function<JobView*(QWidget* parent, bool embedded)>;

    explicit MainWindow(Progress progress = {}, ViewFactory view_factory = {},
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    // The embedded Import & Pair view.
    JobView* pair() const { return m_pair; }
    AppSettings& settings() { return m_settings; }
    QMenu* recent_menu() const { return m_recent_menu; }
    QString default_palette() const { return m_default_palette; }

    // Set by the update flow while an update is installed: closing then asks
    // nothing.
    void set_updating(bool updating) { m_updating = updating; }
    bool updating() const { return m_updating; }

    // What follows the Options dialog: when accepted, the new theme and
    // palette (and a warning in the status bar when the store could not be
    // written); the tour when it was left through its tutorial button.
    void on_options_closed(bool accepted, bool tutorial_requested, bool written = true);

public slots:
    void start_tutorial();
    void _build_sample_job();
    void show_welcome();
    void open_options();
    void open_company_info();
    void open_texttable_editor();
    void open_site_history();
    void edit_report_template();
    void edit_inventory_template();
    void open_user_guide();
    void open_faq();
    void check_for_updates();
    void silent_update_check();
    void send_feedback();
    void show_about();
    // File ▸ Open Recent: the recent job files, those gone dropped with a note.
    void fill_recent_menu();
    void open_recent_job(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_menus();
    void open_template(const QString& path, const QString& kind);

    AppSettings m_settings;
    QString m_default_palette;
    JobView* m_pair = nullptr;
    QMenu* m_recent_menu = nullptr;
    ViewFactory m_view_factory;
    bool m_updating = false;
};

}  // namespace kvr::app
