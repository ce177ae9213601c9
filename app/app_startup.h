#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include "base/version.h"

class QDateTime;
class QLabel;
class QProgressBar;
class QPushButton;

// Start-up of the desktop application and the small GUI helpers every window
// of the application shares: themes, icons, window fitting, the wait cursor,
// the Enter-key rule, the unsaved-changes guard, severity colours and the
// crash net. Everything here belongs to the GUI thread unless said otherwise.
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

// ---------------------------------------------------------------- themes

struct Palette {
    const char* bg;
    const char* panel;
    const char* accent;
    const char* field;
    const char* text;
    const char* disabled_text;
    const char* btn_bg;
    const char* btn_text;
    const char* btn_hover;
};

inline constexpr Palette DARK{"#102a43", "#1d3a5f", "#2e9fde", "#16263c", "#e6edf5",
                              "#9fb3c8", "#234a72", "#ffffff", "#2d5d8f"};
inline constexpr Palette LIGHT{"#e7ecf2", "#b3c4d8", "#1b6fb0", "#ffffff", "#0f2742",
                               "#7c8ca0", "#1d3a5f", "#ffffff", "#27507e"};

// Colours of the dark theme used by hand-drawn parts (splash, badges).
inline constexpr const char* NAVY = "#102a43";
inline constexpr const char* NAVY_LIGHT = "#1d3a5f";
inline constexpr const char* ACCENT = "#2e9fde";
inline constexpr const char* PANEL_BG = "#16263c";
inline constexpr const char* TEXT_LIGHT = "#e6edf5";

// The application style sheet for one palette.
QString build_style(const Palette& palette);
// LIGHT when "appearance/theme" is "Light", else DARK.
const Palette& current_palette();
QString current_qss();
// Sets the chosen sheet on the application, then on every top-level window
// that carries a sheet of its own, so a theme change shows at once.
void apply_theme(QApplication& app);

// ---------------------------------------------------------------- icons

// SVG bodies on a 24 x 24 view box, drawn as 2-unit round strokes.
extern const char* const ICON_EXCEL;
extern const char* const ICON_PHOTO;
extern const char* const ICON_BUILD;

// The body rendered as a transparent size x size line icon in the colour;
// an empty icon on any failure.
QIcon _svg_icon(const QString& body, const QString& colour = QStringLiteral("#102a43"),
                int size = 18);

// ---------------------------------------------------------------- windows

// Where fit_window puts a window asking for width x height on a screen
// whose available area is `available`: at most the area less the margin, at
// least 640 x 480, centred (never left of or above the area's corner).
QRect fit_rect(const QRect& available, int width, int height, int margin = 60);
// Sizes and centres the window on the screen under the pointer, else the
// primary screen; without a screen it is only resized.
void fit_window(QWidget* window, int width, int height, int margin = 60);

// Clears the minimised state, shows, raises and activates the window.
void _force_foreground(QWidget* window);

// Runs fn under the wait cursor, restoring the cursor also when fn throws.
template <class Fn>
decltype(auto) busy_cursor(Fn&& fn);

// Every push button of the dialog stops being default and auto-default, then
// `default_button` (if any) becomes both. Enter would otherwise press the
// first button of a row, which in these dialogs is often Cancel.
void _dlg_defaults(QDialog* dialog, QPushButton* default_button = nullptr);

// "… is not available in this build yet." for entries whose feature lands
// in a later release.
void show_not_available(QWidget* parent, const QString& feature);

// ---------------------------------------------------------------- guard

// Asks before a dialog with unsaved edits is closed by Cancel, Escape or the
// window's close button. The dialog calls allow_reject() from reject().
class _UnsavedGuard {
public:
    struct Options {
        // Any comparable value describing the editable content; a throw
        // counts as "nothing changed".
        std::function<QVariant()> snapshot;
        QString phrase = QStringLiteral("your changes");
        // Saves and closes; false when saving failed (the dialog stays open).
        // Empty: close the dialog as accepted.
        std::function<bool()> commit;
        bool can_save = true;
    };

    _UnsavedGuard(QDialog* dialog, Options options);

    // The clean state; call once the dialog's widgets are filled.
    void take_baseline();
    // A set bypass makes the dialog count as clean (its own Save path).
    void set_bypass(bool bypass) { m_bypass = bypass; }
    bool bypass() const { return m_bypass; }
    bool is_dirty() const;
    // True when the dialog may close as rejected now; otherwise the user was
    // asked and chose to keep it open, or saved through the commit (which
    // closed the dialog itself).
    bool allow_reject();

private:
    QDialog* m_dialog;
    Options m_options;
    QVariant m_baseline;
    bool m_bypass = false;
};

// A dialog whose Cancel, Escape and close button go through an
// _UnsavedGuard once install_guard() was called.
class GuardedDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    ~GuardedDialog() override;
    // Creates the guard and takes its baseline; call after the widgets are
    // filled.
    _UnsavedGuard& install_guard(_UnsavedGuard::Options options);
    _UnsavedGuard* guard() const { return m_guard.get(); }

public slots:
    void reject() override;

private:
    std::unique_ptr<_UnsavedGuard> m_guard;
};

// ---------------------------------------------------------------- severity

// Traffic-light band of a 1-to-10 value; nothing when the text is not a
// finite number.
std::optional<QColor> severity_colour(const QString& value);
inline std::optional<QColor> criticality_colour(const QString& value)
{
    return severity_colour(value);
}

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

// The frameless start-up splash with a real percentage.
class StartupSplash : public QWidget {
    Q_OBJECT
public:
    explicit StartupSplash(const QString& logo_path = {});
    // Clamps to 0…100; a text replaces the status line. Lets pending events
    // run so the splash repaints while the GUI thread builds the window.
    void step(int percent, const QString& text = {});
    int percent() const;
    QString status_text() const;

private:
    QProgressBar* m_bar;
    QLabel* m_status;
};

// ---------------------------------------------------------------- start-up

class JobView;
class MainWindow;

// "Pick up where you left off?" for the view's saved job; nothing when the
// view has none or already has a workbook. Restores under the wait cursor
// on Yes. Never throws.
void offer_resume(JobView* view, QWidget* parent);
// The question's text for a workbook name and saved photo count.
QString resume_question(const QString& workbook_name, int photo_count);

// Start-up once the application exists: splash, main window shown
// maximised, foreground requests and the resume offer 700 ms later.
std::unique_ptr<MainWindow> open_main_window();
// The whole start-up; returns the event loop's exit code.
int run_application(int argc, char** argv);

// ---------------------------------------------------------------- inline

namespace internal {
void push_wait_cursor();
void pop_wait_cursor();
}  // namespace internal

template <class Fn>
decltype(auto) busy_cursor(Fn&& fn)
{
    struct Restore {
        Restore() { internal::push_wait_cursor(); }
        ~Restore() { internal::pop_wait_cursor(); }
    } restore;
    return std::forward<Fn>(fn)();
}

}  // namespace kvr::app
