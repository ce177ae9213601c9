#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/app_gui.h"
#include "base/version.h"

class QDateTime;

// Start-up of the desktop application: the process environment, the crash
// net, the splash and the main window, and the offer to resume the last job.
// The GUI helpers every window shares live in gui/ (app/app_gui.h).
// Everything here belongs to the GUI thread unless said otherwise.
namespace kvr::app {

// Shown in the window title, the splash and the crash log; the build's one
// version number.
inline constexpr const char* VERSION = kvr::VERSION;
// Version of the licence agreement recorded as accepted.
inline constexpr const char* EULA_VERSION = "1.0";

// ---------------------------------------------------------------- folders

// Folder of the executable (EXE_DIR), of the program's own files (APP_DIR)
// and of an unpacked bundle (empty on Linux, where nothing unpacks).
QString EXE_DIR();
QString APP_DIR();
QString bundle_dir();
// Replaces the three folders above; start-up derives them from the running
// executable, tests point them at fixture folders.
void set_program_dirs(const QString& exe_dir, const QString& app_dir, const QString& bundle);
// The folders searched for shipped files (icons, templates, "Sample Job"), in
// order EXE_DIR, APP_DIR, bundle folder: existing ones only, no duplicates.
QStringList shipped_dirs();

// "Missing packages" / "Analyzer unavailable" texts are built from these
// when a feature that needs the component is used. Empty when it started.
struct EngineStatus {
    QString report_error;
    QString analyzer_error;
};
const EngineStatus& engine_status();

// Done before anything else in start-up: puts APP_DIR (and the bundle folder
// in front of it) at the front of PATH so that tools shipped beside the
// program win over installed copies, runs the update guard and initialises
// the engines without letting them stop start-up.
void prepare_process();
// Ends the process while an update is being installed over this program.
void run_update_guard();
// Records, never throws, why an engine could not start (see engine_status).
void init_engines();

// ---------------------------------------------------------------- crash net

// The handler of last resort for exceptions nobody caught. Each one appends a
// block to the log; the first one in the process (when a QApplication
// exists) also shows "KVR Suite hit a problem". Nothing in it throws and it
// never calls itself.
class CrashNet {
public:
    explicit CrashNet(QString log_path);
    const QString& log_path() const { return m_log_path; }
    bool box_shown() const { return m_box_shown; }

    // `context` says where the exception was caught (one line).
    void handle(std::exception_ptr error, const QString& context) noexcept;
    // The log block's header line, for `when` (no trailing newline).
    static QString header_line(const QDateTime& when);
    // One line about the running system, e.g. "Linux 6.1.0 (Debian GNU/Linux 12)".
    static QString system_description();

private:
    void append(const QString& block) noexcept;
    void show_box() noexcept;

    QString m_log_path;
    bool m_box_shown = false;
    bool m_busy = false;
};

// "crash.log" in the per-user data folder, or in the home folder when the
// report engine did not start.
QString crash_log_path();
// Installs the process's crash net: std::terminate and fatal signals append
// to crash.log before the process ends; KvrApplication routes exceptions
// escaping event handlers to it. Idempotent.
void _install_crash_net();
// The process's crash net, or nullptr before _install_crash_net().
CrashNet* crash_net();
// "Send crash report…": the feedback sender with the log attached.
void send_crash_report(QWidget* parent, const QString& log_path);

// A QApplication whose event delivery hands escaping exceptions to the crash
// net instead of letting them unwind through Qt.
class KvrApplication : public QApplication {
    Q_OBJECT
public:
    KvrApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// ---------------------------------------------------------------- splash

// Looked up in the shipped folders; empty when there is none.
QString _app_icon_path();
QString _splash_logo_path();

// ---------------------------------------------------------------- start-up

class JobView;
class MainWindow;

// "Pick up where you left off?" for the view's saved job; nothing when the
// view has none or already has a workbook. Restores under the wait cursor
// on Yes; a restore that throws is shown in a warning. Never throws.
void offer_resume(JobView* view, QWidget* parent);
// The question's text for a workbook name and saved photo count.
QString resume_question(const QString& workbook_name, int photo_count);

// Start-up once the application exists: splash, main window shown
// maximised, foreground requests and the resume offer 700 ms later.
std::unique_ptr<MainWindow> open_main_window();
// The whole start-up; returns the event loop's exit code.
int run_application(int argc, char** argv);

}  // namespace kvr::app
