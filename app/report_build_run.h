#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/app_settings.h"
#include "report/report_build.h"
#include "report/workbook_reader.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// Building the report from the application: the checks before a build, the
// client-information confirmation, the draft on a worker thread, the
// progress dialog with its log, then "Finalize" to a PDF where the user
// chooses. GUI thread only; the engine runs on BuildWorker threads.
namespace kvr::app {

class BuildWorker;

// ExifTool on PATH (which start-up begins with the program's folders) or
// "exiftool.exe" in a program folder.
bool _exiftool_available();
// The PDF converter of this platform: LibreOffice's "soffice" on PATH.
bool _word_available();

// The title the report gets: the confirmed override, else the workbook's
// title, else one made from the workbook's file name.
QString report_title_for(const QString& override_title, const QString& workbook_title,
                         const QString& workbook_path);
// A file name made of the title: forbidden characters to blanks, at most
// 120 characters, ".pdf" appended; "IR Report.pdf" when nothing is left.
QString default_file_name(const QString& title);
// Opens a file the build wrote with the desktop's program for it; when none
// opens it (no viewer, no xdg-open), says so in a box that names the file's
// path, so the user can open it another way. `what`: "PDF", "Word file".
bool open_for_user(QWidget* parent, const QString& path, const QString& what);
// Runs the desktop's opener (xdg-open) on the file and waits up to
// answer_ms for its answer: false when it fails, true when it succeeds or
// is still running (showing the file). Under the wait cursor.
bool desktop_opener_opens(const QString& opener, const QString& path, int answer_ms = 1500);
// Minutes, a colon and two-digit seconds ("1:15"); never negative.
QString format_duration(double seconds);

// The client-information confirmation. Its edits apply to one build only.
class ClientInfoDialog : public QDialog {
    Q_OBJECT
public:
    // `job_type_default`: the Company Info job type, used when the workbook
    // has none. `standard`: the settings' re-inspection standard.
    ClientInfoDialog(QWidget* parent, const report::ReportProperties& props,
                     const QString& job_type_default, const QString& standard);
    // Every field as typed under its key, plus "reporting_standard" and
    // "job_type".
    std::map<std::string, std::string> overrides() const;
    QLineEdit* field(const QString& key) const;

    // The job's earlier confirmed details (edits() of a former build) and
    // its sheet order, shown as the starting values.
    void apply_saved(const std::map<std::string, std::string>& client, report::SheetOrder order);
    // What differs from the workbook's values and the preset choices: the
    // details the job keeps for its next build.
    std::map<std::string, std::string> edits() const;
    report::SheetOrder sheet_order() const;
    QComboBox* sheet_order_box() const { return m_sheet_order; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::map<QString, QLineEdit*> m_fields;
    std::map<QString, QString> m_initial;
    QComboBox* m_job_type = nullptr;
    QComboBox* m_standard = nullptr;
    QComboBox* m_sheet_order = nullptr;
    int m_initial_job = 0;
    int m_initial_standard = 0;
    int m_initial_order = 0;
    // As the workbook and the settings preset them, for edits().
    std::map<QString, QString> m_workbook;
    int m_preset_job = 0;
    int m_preset_standard = 0;
};

class BuildProgressDialog : public QDialog {
    Q_OBJECT
public:
    enum class State { Building, DraftReady, Finalizing, Done, Failed };

    explicit BuildProgressDialog(QWidget* parent = nullptr);

    State state() const { return m_state; }
    QString log_text() const;
    int progress_value() const;
    QPushButton* main_button() const { return m_main; }
    QPushButton* second_button() const { return m_second; }
    QString draft_path() const { return m_draft; }
    QString pdf_path() const { return m_pdf; }

public slots:
    void append(const QString& text);
    void set_progress(int percent);
    void finish_draft(const QString& draft_path, const QString& output_path);
    void start_finalizing();
    void finish_ok(int pages, const QString& pdf_path);
    void finish_err(const QString& failure);
    void reject() override;

signals:
    void finalize_requested();
    void open_words_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool running() const { return m_state == State::Building || m_state == State::Finalizing; }
    bool confirm_abandon();
    void on_main();
    void on_second();

    State m_state = State::Building;
    QPlainTextEdit* m_log = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_second = nullptr;
    QPushButton* m_main = nullptr;
    QElapsedTimer m_clock;
    std::optional<double> m_draft_seconds;
    qint64 m_finalize_start_ms = 0;
    QString m_draft;
    QString m_output;
    QString m_pdf;
    QString m_details;
    bool m_details_shown = false;
};

// What a build needs from the Import & Pair view.
struct BuildRequest {
    QString workbook;
    QStringList photos;
    QString photo_folder;
    // Workbook row indices of the ticked rows, ascending.
    std::vector<long long> include;
    // Pairings made by hand: row index -> photo file name. The build pairs
    // every other photo by the same rule Import & Pair shows.
    std::map<int, QString> links;
    report::ReportProperties props;
    // The job's confirmed client details (applied even when the
    // confirmation is switched off) and its sheet order.
    std::map<std::string, std::string> client;
    report::SheetOrder sheet_order = report::SheetOrder::PhotoName;
};

// One view's builds: the pre-flight checks, the draft, the final step, and
// what is remembered between them until a new job.
class ReportBuildRun : public QObject {
    Q_OBJECT
public:
    // The "Save report as" chooser; tests replace it. "" on cancel.
    using SaveChooser = std::function<QString(QWidget*, const QString& title,
                                              const QString& proposed, const QString& filter)>;
    static SaveChooser& save_chooser();

    explicit ReportBuildRun(QWidget* view, QObject* parent = nullptr);

    // The whole run; returns once the progress dialog has closed (or a check
    // stopped the build).
    void build_report(const BuildRequest& request);
    // New job: forget the draft and the proposed path.
    void forget();

    bool build_active() const { return m_build_active; }
    // Called with true when a draft starts, false when its dialog closes.
    std::function<void(bool)> on_build_active;
    // Called when the user confirms the client information: the details
    // and the sheet order the job keeps.
    std::function<void(const std::map<std::string, std::string>& client, report::SheetOrder order)>
        on_client_confirmed;

    QString proposed_path() const { return m_proposed_path; }
    QString default_name() const { return m_default_name; }
    QString draft_path() const { return m_draft_path; }
    BuildProgressDialog* dialog() const { return m_dialog; }

    // LibreOffice's program for the workers; "soffice" on PATH when empty.
    void set_soffice(const QString& soffice) { m_soffice = soffice; }

    void _finalize_report();

private:
    BuildWorker* start_worker(bool draft, const QString& out_pdf);

    QWidget* m_view;
    AppSettings m_settings;
    QPointer<BuildProgressDialog> m_dialog;
    BuildRequest m_request;
    std::map<std::string, std::string> m_overrides;
    report::SheetOrder m_sheet_order = report::SheetOrder::PhotoName;
    QString m_proposed_path;
    QString m_default_name;
    QString m_save_hint_dir;
    QString m_draft_path;
    QString m_soffice;
    bool m_build_active = false;
    // The running step's abandon flag; a new one per step.
    std::shared_ptr<std::atomic_bool> m_abandoned;
};

}  // namespace kvr::app
