/*
 * Brings the program up and records its crashes. run_application prepares PATH, the engines and
 * the crash net before the QApplication exists, then opens either the editor alone or the splash
 * and main window. Folders, engine status and the crash net live in function-local statics that
 * the functions here share. The crash log's place depends on the engine status, so init_engines
 * has to run before _install_crash_net. Exceptions reach CrashNet through KvrApplication::notify
 * or std::terminate; fatal signals write to the same log by a separate path without Qt.
 */
#include "app/app_startup.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>

#include "analyzer/widgets/thermal_analyzer.h"
#include "app/analyzer_launch.h"
#include "app/app_settings.h"
#include "app/feedback_dialog.h"
#include "app/job_view.h"
#include "app/main_window.h"
#include "app/update_flow.h"
#include "base/temp_folder.h"
#include "report/branding.h"
#include "report/stop_signals.h"

namespace kvr::app {

// ================================================================ folders

namespace {

// `set` tells folders already decided from folders still to be derived; an empty string cannot do
// that, because it is a valid value for `bundle`.
struct ProgramDirs {
    QString exe_dir;
    QString app_dir;
    QString bundle;
    bool set = false;
};

// Derives the folders on first use and returns them by reference so that set_program_dirs can
// overwrite them. Once `set` is true they are not derived again.
ProgramDirs& program_dirs()
{
    static ProgramDirs dirs;
    if (!dirs.set) {
        // /proc/self/exe works before QCoreApplication exists, which PATH
        // preparation needs.
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // When the link cannot be read, the current folder stands in for the executable's.
        QString folder = ec ? QDir::currentPath()
                            : QString::fromStdString(exe.parent_path().string());
        dirs.exe_dir = folder;
        dirs.app_dir = folder;
        dirs.set = true;
    }
    return dirs;
}

EngineStatus& mutable_engine_status()
{
    static EngineStatus status;
    return status;
}

}  // namespace

QString EXE_DIR() { return program_dirs().exe_dir; }
QString APP_DIR() { return program_dirs().app_dir; }
QString bundle_dir() { return program_dirs().bundle; }

void set_program_dirs(const QString& exe_dir, const QString& app_dir, const QString& bundle)
{
    auto& dirs = program_dirs();
    dirs.exe_dir = exe_dir;
    dirs.app_dir = app_dir;
    dirs.bundle = bundle;
    dirs.set = true;
}

QStringList shipped_dirs()
{
    QStringList out;
    for (const QString& dir : {EXE_DIR(), APP_DIR(), bundle_dir()}) {
        if (dir.isEmpty() || !QFileInfo(dir).isDir())
            continue;
        // Compared as clean absolute paths, so "/opt/kvr/" and "/opt/kvr" count as one. By default
        // EXE_DIR and APP_DIR are the same folder and give a single entry.
        const QString clean = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
        if (!out.contains(clean))
            out << clean;
    }
    return out;
}

const EngineStatus& engine_status() { return mutable_engine_status(); }

void run_update_guard() { bail_if_updating(); }

void init_engines()
{
    auto& status = mutable_engine_status();
    // The engines are linked in, so the only thing that can fail at start is
    // what they need from the system: the report engine its per-user data
    // folder.
    try {
        const auto dir = kvr::report::branding_dir();
        std::error_code ec;
        // With an error_code a failed check reads as false instead of throwing, so it ends in the
        // same message. A recorded report_error also sends the crash log to the home folder, see
        // crash_log_path.
        if (!std::filesystem::is_directory(dir, ec))
            status.report_error = QStringLiteral("The data folder %1 could not be created.")
                                      .arg(QString::fromStdString(dir.string()));
    } catch (const std::exception& e) {
        status.report_error = QString::fromUtf8(e.what());
    } catch (...) {
        status.report_error = QStringLiteral("unknown error");
    }
}

void prepare_process()
{
    // Child processes on Linux never open a console window, so there is no
    // creation flag to add.
    QByteArray path = qgetenv("PATH");
    const auto prepend = [&path](const QString& dir) {
        if (dir.isEmpty())
            return;
        const QByteArray native = QFile::encodeName(QDir::toNativeSeparators(dir));
        // An empty PATH gets no separator: a trailing ':' would add an empty entry, which means
        // the current folder.
        path = path.isEmpty() ? native : native + ':' + path;
    };
    // The last one prepended is searched first. With APP_DIR /opt/kvr, bundle /tmp/b and PATH
    // /usr/bin the result is /tmp/b:/opt/kvr:/usr/bin.
    prepend(APP_DIR());
    prepend(bundle_dir());
    qputenv("PATH", path);

    run_update_guard();
    init_engines();
}

// ================================================================ crash net

namespace {

// Owns the net for the life of the process. It is null until _install_crash_net fills it, so users
// of crash_net() have to test for that.
std::unique_ptr<CrashNet>& process_crash_net()
{
    static std::unique_ptr<CrashNet> net;
    return net;
}

QString demangle(const char* name)
{
    if (!name)
        return QStringLiteral("unknown exception");
    int status = 0;
    // The result comes from malloc, hence the free below, which also accepts null. A name that
    // cannot be demangled is shown as it is.
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString text = QString::fromUtf8(status == 0 && out ? out : name);
    std::free(out);
    return text;
}

// The frames of the current call stack, innermost first, one per line.
QString stack_trace()
{
    void* frames[64];
    const int n = backtrace(frames, 64);
    // One allocation holds the array and its strings, so a single free releases it. It is null
    // when memory ran out; the frames are then listed as "?".
    char** symbols = backtrace_symbols(frames, n);
    QString out;
    for (int i = 0; i < n; ++i) {
        QString line = symbols ? QString::fromUtf8(symbols[i]) : QStringLiteral("?");
        // "binary(mangled+0x12) [0x...]": show the demangled function name.
        const qsizetype open = line.indexOf(u'('), plus = line.indexOf(u'+', open);
        // In "kvr(_Z3foov+0x12) [0x55]" open is 3 and plus is 11, so the 7 characters between them
        // become "foo()". A frame without a name, "kvr(+0x12)", has plus right after open and
        // stays unchanged.
        if (open >= 0 && plus > open + 1) {
            const QByteArray mangled = line.mid(open + 1, plus - open - 1).toUtf8();
            line = line.left(open + 1) + demangle(mangled.constData()) + line.mid(plus);
        }
        out += QStringLiteral("  #%1 %2\n").arg(i).arg(line);
    }
    std::free(symbols);
    return out;
}

// "<type>: <message>" of an exception.
QString describe(std::exception_ptr error)
{
    if (!error)
        return QStringLiteral("std::terminate called without an active exception");
    try {
        // Throwing it again is how the type behind an exception_ptr is reached. A std::exception
        // gives its dynamic type and message; anything else has only a type name to show.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
        return demangle(abi::__cxa_current_exception_type()
                            ? abi::__cxa_current_exception_type()->name()
                            : nullptr);
    }
}

// Fatal signals cannot run Qt code; what they write is prepared up front.
char g_signal_log[4096];
// Holds the end of the header line, the system description, because on_fatal_signal cannot ask Qt
// for it.
char g_signal_header[512];
// Set by on_terminate once its crash is logged, so that the SIGABRT that follows is not logged
// again.
volatile std::sig_atomic_t g_terminating = 0;

// write() may take only part of the text, so this loops over the rest. It gives up silently at an
// error, as there is nowhere left to report one.
void write_all(int fd, const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void on_fatal_signal(int sig)
{
    // An empty path means that no log was set up; the signal then goes straight to its default
    // action.
    if (!g_terminating && g_signal_log[0]) {
        const int fd = ::open(g_signal_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char when[32] = "";
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            if (localtime_r(&now, &tm))
                std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
            // Together with g_signal_header these pieces form the same line as
            // CrashNet::header_line; change both when the format changes.
            write_all(fd, "\n===== KVR Suite v");
            write_all(fd, VERSION);
            write_all(fd, " crash ");
            write_all(fd, when);
            write_all(fd, g_signal_header);
            write_all(fd, "Fatal signal: ");
            const char* name = strsignal(sig);
            write_all(fd, name ? name : "unknown");
            write_all(fd, "\n");
            void* frames[64];
            // Writes straight to the descriptor. backtrace_symbols would call malloc, which can
            // hang or fail if the crash happened inside the allocator.
            backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
            ::close(fd);
        }
    }
    // With the default action back, raising the signal again ends the process with the true signal
    // status, so a parent or core dump sees the real cause. The signal is blocked while its
    // handler runs, so it takes effect on return.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

[[noreturn]] void on_terminate()
{
    // current_exception is null when terminate was called with nothing in flight; describe has a
    // text for that. The context string is also what keeps handle from showing the box in a
    // process about to abort.
    if (CrashNet* net = crash_net())
        net->handle(std::current_exception(), QStringLiteral("std::terminate"));
    // The abort below must not log the same crash a second time.
    g_terminating = 1;
    std::abort();
}

}  // namespace

CrashNet::CrashNet(QString log_path) : m_log_path(std::move(log_path)) {}

QString CrashNet::system_description()
{
    return QSysInfo::kernelType() + QStringLiteral(" ") + QSysInfo::kernelVersion() +
           QStringLiteral(" (") + QSysInfo::prettyProductName() + QStringLiteral(")");
}

// on_fatal_signal builds the same line from plain C strings, so the two have to stay alike.
QString CrashNet::header_line(const QDateTime& when)
{
    return QStringLiteral("===== KVR Suite v") + QString::fromLatin1(VERSION) +
           QStringLiteral(" crash ") + when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral(" (") + system_description() + QStringLiteral(") =====");
}

// The file is opened and closed for each block, so the text is handed over before the box appears
// and no handle stays open. A log that cannot be written is ignored; handle still prints the
// exception to standard error.
void CrashNet::append(const QString& block) noexcept
{
    try {
        QFile file(m_log_path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write(block.toUtf8());
    } catch (...) {
    }
}

void CrashNet::handle(std::exception_ptr error, const QString& context) noexcept
{
    // The box runs its own event loop, so another handler can throw while it is up and come back
    // here through notify.
    if (m_busy) {
        // A failure while the box is up (or while logging) is only logged to
        // standard error; the handler never runs inside itself.
        std::fputs("KVR Suite: another unhandled exception while handling a crash\n", stderr);
        return;
    }
    m_busy = true;
    try {
        const QString what = describe(error);
        QString block = QStringLiteral("\n") + header_line(QDateTime::currentDateTime()) +
                        QStringLiteral("\n");
        block += QStringLiteral("Unhandled exception (") + context + QStringLiteral(")\n");
        // This is the stack at the time of the call. For an exception caught in notify the frames
        // between the throw and notify are already gone, so the trace shows where the event came
        // from, not the throwing line.
        block += QStringLiteral("Stack (innermost first):\n") + stack_trace();
        block += what + QStringLiteral("\n");
        append(block);
        std::fprintf(stderr, "Unhandled exception (%s)\n%s\n", context.toLocal8Bit().constData(),
                     what.toLocal8Bit().constData());
        // A box needs a running QApplication, and none exists while run_application is still
        // preparing the process. After std::terminate only the log is written.
        if (!m_box_shown && qobject_cast<QApplication*>(QCoreApplication::instance()) &&
            context != QLatin1String("std::terminate")) {
            // Set before the box opens, so a box that fails to appear is not tried again at the
            // next exception.
            m_box_shown = true;
            show_box();
        }
    } catch (...) {
    }
    // Outside the try, so it is reached after a failure too; otherwise every later crash would be
    // turned away as nested.
    m_busy = false;
}

void CrashNet::show_box() noexcept
{
    try {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("KVR Suite hit a problem"),
                        QStringLiteral("Something went wrong inside KVR Suite.\n\n"
                                       "Your photos, spreadsheets and saved edits are safe on "
                                       "disk — the error was recorded in a crash log."),
                        QMessageBox::NoButton, QApplication::activeWindow());
        box.setObjectName(QStringLiteral("crash_box"));
        box.setInformativeText(QStringLiteral("Log: ") + m_log_path);
        QPushButton* send = box.addButton(QStringLiteral("Send crash report…"),
                                          QMessageBox::ActionRole);
        QPushButton* cont = box.addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
        box.setDefaultButton(cont);
        box.exec();
        // Closing the box in another way counts as Continue. The active window is asked for again
        // because it may have changed while the box was up.
        if (box.clickedButton() == send)
            send_crash_report(QApplication::activeWindow(), m_log_path);
    } catch (...) {
    }
}

QString crash_log_path()
{
    QString folder;
    // An empty report_error means the data folder was usable at start, or that init_engines has
    // not run yet. After a recorded failure branding_dir is not tried again.
    if (engine_status().report_error.isEmpty()) {
        // Asked while the program is failing: nothing may escape from here.
        try {
            folder = QString::fromStdString(kvr::report::branding_dir().string());
        } catch (...) {
        }
    }
    // Also covers a data folder that has vanished since start.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    return QDir(folder).filePath(QStringLiteral("crash.log"));
}

void _install_crash_net()
{
    auto& net = process_crash_net();
    if (net)
        return;
    // The path is fixed here for the whole run, for the box and the signal handler alike.
    net = std::make_unique<CrashNet>(crash_log_path());

    const QByteArray path = QFile::encodeName(net->log_path());
    // Copied into a static buffer before the handlers are installed, so a signal finds it ready.
    // snprintf cuts a longer path at 4095 bytes and always ends it with a zero.
    std::snprintf(g_signal_log, sizeof g_signal_log, "%s", path.constData());
    const QByteArray header =
        (QStringLiteral(" (") + CrashNet::system_description() + QStringLiteral(") =====\n"))
            .toUtf8();
    std::snprintf(g_signal_header, sizeof g_signal_header, "%s", header.constData());
    // backtrace() loads libgcc on first use, which is not safe inside a
    // signal handler; warm it up now.
    void* warm[1];
    backtrace(warm, 1);

    std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND restores the default action on entry, so a second fault of the same kind
        // inside the handler ends the process instead of looping.
        action.sa_flags = SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
}

CrashNet* crash_net() { return process_crash_net().get(); }

void send_crash_report(QWidget* parent, const QString& log_path)
{
    open_crash_feedback(parent, log_path);
}

KvrApplication::KvrApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool KvrApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        QString context;
        try {
            // Gives for example "event 2 to QPushButton". The inner try keeps a failure to build
            // this text from hiding the exception being reported; the context then stays empty.
            context = QStringLiteral("event %1 to %2")
                          .arg(event ? static_cast<int>(event->type()) : -1)
                          .arg(receiver ? QString::fromLatin1(receiver->metaObject()->className())
                                        : QStringLiteral("nothing"));
        } catch (...) {
        }
        // The inner try has ended, so current_exception is again the one that escaped the event
        // handler.
        if (CrashNet* net = crash_net())
            net->handle(std::current_exception(), context);
        else
            std::fputs("KVR Suite: unhandled exception in an event handler\n", stderr);
        // Tells Qt the event was not handled; the event loop goes on.
        return false;
    }
}

// ================================================================ splash

namespace {

// Folder order outranks name order: with names x and y, y in the first folder wins over x in the
// second.
QString first_existing(const QStringList& dirs, const QStringList& names)
{
    for (const QString& dir : dirs)
        for (const QString& name : names) {
            const QString path = QDir(dir).filePath(name);
            if (QFileInfo(path).isFile())
                return path;
        }
    return {};
}

}  // namespace

QString _app_icon_path()
{
    static const QStringList names = {
        QStringLiteral("quillfen.ico"), QStringLiteral("quillfeninfrared.ico"),
        QStringLiteral("kvr.ico"),      QStringLiteral("app.ico"),
        QStringLiteral("icon.ico"),     QStringLiteral("logo.ico"),
    };
    // One folder at a time, so whatever icon an earlier folder has wins over a better name in a
    // later one. Within a folder the known names come first, then other .ico files, then .png
    // files by name.
    for (const QString& dir : shipped_dirs()) {
        QStringList candidates = names;
        const QDir d(dir);
        const auto files = [&d](const char* pattern) {
            return d.entryList({QString::fromLatin1(pattern)}, QDir::Files, QDir::Name);
        };
        candidates += files("*.ico");
        candidates += files("*.png");
        const QString found = first_existing({dir}, candidates);
        if (!found.isEmpty())
            return found;
    }
    return {};
}

QString _splash_logo_path()
{
    const QStringList dirs = shipped_dirs();
    // Unlike the icon search, this looks for splash_logo.png in every folder before logo.png in
    // any. The application icon is the last resort.
    QString found = first_existing(dirs, {QStringLiteral("splash_logo.png")});
    if (found.isEmpty())
        found = first_existing(dirs, {QStringLiteral("logo.png")});
    return found.isEmpty() ? _app_icon_path() : found;
}

// ================================================================ start-up

QString resume_question(const QString& workbook_name, int photo_count)
{
    QString text = QStringLiteral("Pick up where you left off?\n\n") + workbook_name;
    // "Roof.xlsx" with 12 photos reads "Roof.xlsx   ·   12 photo(s)"; with a count of 0 the name
    // stands alone.
    if (photo_count > 0)
        text += QStringLiteral("   ·   %1 photo(s)").arg(photo_count);
    text += QStringLiteral("\n\nYour included rows, photo pairings and filter are restored.");
    return text;
}

void offer_resume(JobView* view, QWidget* parent)
{
    // Filled by the catch blocks and shown after them, so the warning's event loop does not run
    // inside an exception handler.
    QString failure;
    try {
        // The offer comes from a timer, so a workbook may have been opened in the meantime;
        // restoring would replace it.
        if (!view || view->has_workbook())
            return;
        const auto summary = view->saved_session_summary();
        if (!summary)
            return;
        const auto answer = QMessageBox::question(
            parent, QStringLiteral("Resume last job?"),
            resume_question(summary->workbook_name, summary->photo_count),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            busy_cursor([view] { view->restore_last_session(); });
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // Start-up goes on without the job; the user asked for it and hears why
    // it did not come back.
    if (!failure.isEmpty())
        QMessageBox::warning(parent, QStringLiteral("Could not resume the last job"),
                             QStringLiteral("The last job could not be reopened (%1).\n\nOpen its workbook "
                                            "again with Select Excel file…")
                                 .arg(failure));
}

std::unique_ptr<MainWindow> open_main_window()
{
    const QString icon_path = _app_icon_path();
    const QIcon icon = icon_path.isEmpty() ? QIcon() : QIcon(icon_path);
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);

    StartupSplash splash(_splash_logo_path(), QString::fromLatin1(VERSION));
    splash.show();
    splash.step(5, QStringLiteral("Starting…"));
    splash.step(15, QStringLiteral("Loading preferences…"));

    // The callback holds a reference to the local splash, so it must not be called after this
    // function returns. Its percentages belong between 15 and 96, or the bar would jump back.
    auto window = std::make_unique<MainWindow>([&splash](int percent, const QString& text) {
        // The splash only shows progress; start-up goes on without it.
        try {
            splash.step(percent, text);
        } catch (...) {
        }
    });
    if (!icon.isNull())
        window->setWindowIcon(icon);
    splash.step(96, QStringLiteral("Opening workspace…"));
    window->showMaximized();
    splash.step(100, QStringLiteral("Ready"));
    splash.close();

    // The timers take the window as their context object, so they are dropped if it is destroyed
    // before they fire. They need the event loop, which run_application starts later.
    MainWindow* w = window.get();
    _force_foreground(w);
    // Window managers may refuse a process started in the background the
    // focus at first; asking again shortly after usually succeeds.
    QTimer::singleShot(120, w, [w] { _force_foreground(w); });
    QTimer::singleShot(600, w, [w] { _force_foreground(w); });
    // Comes after the last foreground request, which could otherwise put the main window in front
    // of the question.
    QTimer::singleShot(700, w, [w] { offer_resume(w->pair(), w); });
    return window;
}

int run_application(int argc, char** argv)
{
    // Before any thread starts: a stop signal ends the converters, ExifTool
    // and the work folders with the program.
    report::end_cleanly_on_stop_signals();
    // Has to precede the crash net, whose log path depends on the engine status set here.
    prepare_process();
    base::sweep_stale_work_folders();
    // The application user model id of Windows has no Linux counterpart.
    _install_crash_net();

    KvrApplication app(argc, argv);
    apply_theme(app);
    // `kvr PHOTO…` opens the editor alone on those photos.
    if (const QStringList photos = photo_arguments(app.arguments()); !photos.isEmpty()) {
        install_analyzer_prefs();
        // Lives on the stack and so must not delete itself on close, unlike the windows
        // open_in_analyzer makes. This branch returns without a main window, resume offer or
        // confirm_update_start.
        analyzer::ThermalAnalyzer editor(nullptr);
        editor.set_nav(photos);
        editor.open_path(photos.first());
        // Ends the event loop when the dialog finishes, and with it the program.
        QObject::connect(&editor, &QDialog::finished, &app, &QCoreApplication::quit);
        editor.show();
        return app.exec();
    }
    // Declared after app, so the window is destroyed first; widgets must not outlive the
    // QApplication.
    const std::unique_ptr<MainWindow> window = open_main_window();
    confirm_update_start();
    return app.exec();
}

}  // namespace kvr::app
