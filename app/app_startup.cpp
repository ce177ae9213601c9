#include "app/app_startup.h"

#include <algorithm>
#include <cmath>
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

#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_settings.h"
#include "app/job_view.h"
#include "app/main_window.h"
#include "app/update_flow.h"
#include "report/branding.h"

namespace kvr::app {

// ================================================================ folders

namespace {

struct ProgramDirs {
    QString exe_dir;
    QString app_dir;
    QString bundle;
    bool set = false;
};

ProgramDirs& program_dirs()
{
    static ProgramDirs dirs;
    if (!dirs.set) {
        // /proc/self/exe works before QCoreApplication exists, which PATH
        // preparation needs.
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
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
        path = path.isEmpty() ? native : native + ':' + path;
    };
    prepend(APP_DIR());
    prepend(bundle_dir());
    qputenv("PATH", path);

    run_update_guard();
    init_engines();
}

// ================================================================ themes

QString build_style(const Palette& p)
{
    const QString bg = p.bg, panel = p.panel, accent = p.accent, field = p.field, text = p.text;
    QString s;
    s += QStringLiteral(
             "QMainWindow, QWidget, QDialog { background: %1; color: %2; "
             "font-family: \"Segoe UI\"; font-size: 12px; }\n")
             .arg(bg, text);
    s += QStringLiteral(
             "QMenuBar, QToolBar { background: %1; color: %2; border: none; padding: 2px; }\n")
             .arg(panel, text);
    s += QStringLiteral(
             "QMenuBar::item:selected, QMenu::item:selected { background: %1; color: %2; }\n")
             .arg(accent, bg);
    s += QStringLiteral("QMenu { background: %1; color: %2; }\n").arg(panel, text);
    s += QStringLiteral("QToolBar QToolButton { padding: 6px 10px; }\n");
    s += QStringLiteral("QToolBar QToolButton:hover { background: %1; color: %2; }\n")
             .arg(accent, bg);
    s += QStringLiteral(
             "QDockWidget::title { background: %1; color: %2; padding: 5px; font-weight: bold; }\n")
             .arg(accent, bg);
    s += QStringLiteral(
             "QGroupBox { border: 1px solid %1; border-radius: 5px; margin-top: 14px; "
             "padding: 8px; }\n")
             .arg(panel);
    s += QStringLiteral(
             "QGroupBox::title { subcontrol-origin: margin; left: 10px; color: %1; "
             "font-weight: bold; }\n")
             .arg(accent);
    s += QStringLiteral(
             "QListWidget, QLineEdit, QComboBox, QTextEdit, QDoubleSpinBox, QTableWidget, "
             "QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 4px; "
             "padding: 4px; color: %3; }\n")
             .arg(field, panel, text);
    s += QStringLiteral(
             "QListWidget::item:selected, QTableWidget::item:selected { background: %1; "
             "color: %2; }\n")
             .arg(accent, bg);
    s += QStringLiteral("QTableWidget { gridline-color: %1; }\n").arg(panel);
    s += QStringLiteral(
             "QHeaderView::section { background: %1; color: %2; padding: 5px; border: none; "
             "font-weight: bold; }\n")
             .arg(panel, text);
    s += QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 5px; "
             "padding: 8px; font-weight: bold; }\n")
             .arg(p.btn_bg, p.btn_text);
    s += QStringLiteral("QPushButton:hover { background: %1; }\n").arg(p.btn_hover);
    s += QStringLiteral("QPushButton:disabled { background: %1; color: %2; }\n")
             .arg(panel, p.disabled_text);
    s += QStringLiteral(
             "QProgressBar { border: 1px solid %1; border-radius: 4px; text-align: center; "
             "background: %2; color: %3; }\n")
             .arg(panel, field, text);
    s += QStringLiteral("QProgressBar::chunk { background: %1; }\n").arg(accent);
    s += QStringLiteral("QTabBar::tab { background: %1; color: %2; padding: 7px 16px; }\n")
             .arg(panel, text);
    s += QStringLiteral("QTabBar::tab:selected { background: %1; color: %2; }\n").arg(accent, bg);
    s += QStringLiteral("QStatusBar { background: %1; color: %2; }\n").arg(panel, text);
    s += QStringLiteral("QLabel { background: transparent; }\n");
    return s;
}

const Palette& current_palette()
{
    QString theme = QStringLiteral("Dark");
    try {
        theme = AppSettings().get_string(QStringLiteral("appearance/theme"));
    } catch (...) {
        theme = QStringLiteral("Dark");
    }
    return theme == QLatin1String("Light") ? LIGHT : DARK;
}

QString current_qss() { return build_style(current_palette()); }

void apply_theme(QApplication& app)
{
    const QString qss = current_qss();
    app.setStyleSheet(qss);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!w->styleSheet().isEmpty())
            w->setStyleSheet(qss);
}

// ================================================================ icons

const char* const ICON_EXCEL =
    "<rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"2\"/>"
    "<line x1=\"3\" y1=\"9\" x2=\"21\" y2=\"9\"/>"
    "<line x1=\"3\" y1=\"15\" x2=\"21\" y2=\"15\"/>"
    "<line x1=\"9\" y1=\"3\" x2=\"9\" y2=\"21\"/>"
    "<line x1=\"15\" y1=\"3\" x2=\"15\" y2=\"21\"/>";

const char* const ICON_PHOTO =
    "<rect x=\"3\" y=\"4\" width=\"18\" height=\"16\" rx=\"2\"/>"
    "<circle cx=\"8.5\" cy=\"9.5\" r=\"1.6\"/>"
    "<polyline points=\"21 16 16 11 8 19\"/>";

const char* const ICON_BUILD =
    "<path d=\"M14 3H8a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z\"/>"
    "<polyline points=\"14 3 14 8 19 8\"/>";

QIcon _svg_icon(const QString& body, const QString& colour, int size)
{
    try {
        if (size <= 0)
            return {};
        const QString svg = QStringLiteral(
                                "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" "
                                "fill=\"none\" stroke=\"%1\" stroke-width=\"2\" "
                                "stroke-linecap=\"round\" stroke-linejoin=\"round\">%2</svg>")
                                .arg(colour, body);
        QSvgRenderer renderer(svg.toUtf8());
        if (!renderer.isValid())
            return {};
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        return QIcon(pixmap);
    } catch (...) {
        return {};
    }
}

// ================================================================ windows

QRect fit_rect(const QRect& available, int width, int height, int margin)
{
    const int w = std::max(640, std::min(width, available.width() - margin));
    const int h = std::max(480, std::min(height, available.height() - margin));
    const int x = available.left() + std::max(0, (available.width() - w) / 2);
    const int y = available.top() + std::max(0, (available.height() - h) / 2);
    return {x, y, w, h};
}

namespace {

QScreen* screen_under_pointer()
{
    if (QScreen* s = QGuiApplication::screenAt(QCursor::pos()))
        return s;
    return QGuiApplication::primaryScreen();
}

}  // namespace

void fit_window(QWidget* window, int width, int height, int margin)
{
    if (!window)
        return;
    QScreen* screen = screen_under_pointer();
    if (!screen) {
        window->resize(width, height);
        return;
    }
    const QRect r = fit_rect(screen->availableGeometry(), width, height, margin);
    window->resize(r.size());
    window->move(r.topLeft());
}

void _force_foreground(QWidget* window)
{
    if (!window)
        return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

namespace internal {
void push_wait_cursor()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}
void pop_wait_cursor()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::restoreOverrideCursor();
}
}  // namespace internal

void _dlg_defaults(QDialog* dialog, QPushButton* default_button)
{
    if (!dialog)
        return;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        b->setDefault(false);
        b->setAutoDefault(false);
    }
    if (default_button) {
        default_button->setAutoDefault(true);
        default_button->setDefault(true);
    }
}

void show_not_available(QWidget* parent, const QString& feature)
{
    QMessageBox::information(parent, feature,
                             feature + QStringLiteral(" is not available in this build yet."));
}

// ================================================================ guard

_UnsavedGuard::_UnsavedGuard(QDialog* dialog, Options options)
    : m_dialog(dialog), m_options(std::move(options))
{
}

void _UnsavedGuard::take_baseline()
{
    try {
        m_baseline = m_options.snapshot ? m_options.snapshot() : QVariant();
    } catch (...) {
        m_baseline = QVariant();
    }
}

bool _UnsavedGuard::is_dirty() const
{
    if (m_bypass || !m_options.snapshot)
        return false;
    try {
        return m_options.snapshot() != m_baseline;
    } catch (...) {
        return false;
    }
}

bool _UnsavedGuard::allow_reject()
{
    if (!is_dirty())
        return true;

    QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsaved changes"), QString(),
                    QMessageBox::NoButton, m_dialog);
    if (m_options.can_save) {
        box.setText(QStringLiteral("You have unsaved changes to ") + m_options.phrase +
                    QStringLiteral("."));
        box.setInformativeText(QStringLiteral("Save them before closing?"));
        QPushButton* save = box.addButton(QStringLiteral("Save"), QMessageBox::AcceptRole);
        QPushButton* discard = box.addButton(QStringLiteral("Don't save"),
                                             QMessageBox::DestructiveRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(save);
        box.exec();
        if (box.clickedButton() == discard)
            return true;
        if (box.clickedButton() == save) {
            m_bypass = true;
            bool saved = false;
            try {
                if (m_options.commit) {
                    saved = m_options.commit();
                } else {
                    if (m_dialog)
                        m_dialog->accept();
                    saved = true;
                }
            } catch (...) {
                saved = false;
            }
            if (!saved)
                m_bypass = false;
        }
        return false;
    }

    box.setText(QStringLiteral("Discard ") + m_options.phrase + QStringLiteral("?"));
    QPushButton* discard = box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(QStringLiteral("Keep editing"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.exec();
    return box.clickedButton() == discard;
}

GuardedDialog::~GuardedDialog() = default;

_UnsavedGuard& GuardedDialog::install_guard(_UnsavedGuard::Options options)
{
    m_guard = std::make_unique<_UnsavedGuard>(this, std::move(options));
    m_guard->take_baseline();
    return *m_guard;
}

void GuardedDialog::reject()
{
    if (!m_guard || m_guard->allow_reject())
        QDialog::reject();
}

// ================================================================ severity

std::optional<QColor> severity_colour(const QString& value)
{
    bool ok = false;
    const double v = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    if (v >= 8)
        return QColor(QStringLiteral("#C00000"));
    if (v >= 6)
        return QColor(QStringLiteral("#ED7D31"));
    if (v >= 4)
        return QColor(QStringLiteral("#BF9000"));
    return QColor(QStringLiteral("#548235"));
}

// ================================================================ crash net

namespace {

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
    char** symbols = backtrace_symbols(frames, n);
    QString out;
    for (int i = 0; i < n; ++i) {
        QString line = symbols ? QString::fromUtf8(symbols[i]) : QStringLiteral("?");
        // "binary(mangled+0x12) [0x...]": show the demangled function name.
        const qsizetype open = line.indexOf(u'('), plus = line.indexOf(u'+', open);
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
char g_signal_header[512];
volatile std::sig_atomic_t g_terminating = 0;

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
    if (!g_terminating && g_signal_log[0]) {
        const int fd = ::open(g_signal_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char when[32] = "";
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            if (localtime_r(&now, &tm))
                std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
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
            backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
            ::close(fd);
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

[[noreturn]] void on_terminate()
{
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

QString CrashNet::header_line(const QDateTime& when)
{
    return QStringLiteral("===== KVR Suite v") + QString::fromLatin1(VERSION) +
           QStringLiteral(" crash ") + when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral(" (") + system_description() + QStringLiteral(") =====");
}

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
        block += QStringLiteral("Stack (innermost first):\n") + stack_trace();
        block += what + QStringLiteral("\n");
        append(block);
        std::fprintf(stderr, "Unhandled exception (%s)\n%s\n", context.toLocal8Bit().constData(),
                     what.toLocal8Bit().constData());
        if (!m_box_shown && qobject_cast<QApplication*>(QCoreApplication::instance()) &&
            context != QLatin1String("std::terminate")) {
            m_box_shown = true;
            show_box();
        }
    } catch (...) {
    }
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
        if (box.clickedButton() == send)
            send_crash_report(QApplication::activeWindow(), m_log_path);
    } catch (...) {
    }
}

QString crash_log_path()
{
    QString folder;
    if (engine_status().report_error.isEmpty()) {
        try {
            folder = QString::fromStdString(kvr::report::branding_dir().string());
        } catch (...) {
        }
    }
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    return QDir(folder).filePath(QStringLiteral("crash.log"));
}

void _install_crash_net()
{
    auto& net = process_crash_net();
    if (net)
        return;
    net = std::make_unique<CrashNet>(crash_log_path());

    const QByteArray path = QFile::encodeName(net->log_path());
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
        action.sa_flags = SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
}

CrashNet* crash_net() { return process_crash_net().get(); }

void send_crash_report(QWidget* parent, const QString& log_path)
{
    // The feedback sender will open here with the subject "KVR Suite — crash
    // report" and the log attached.
    Q_UNUSED(log_path);
    show_not_available(parent, QStringLiteral("Send Feedback"));
}

KvrApplication::KvrApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool KvrApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        QString context;
        try {
            context = QStringLiteral("event %1 to %2")
                          .arg(event ? static_cast<int>(event->type()) : -1)
                          .arg(receiver ? QString::fromLatin1(receiver->metaObject()->className())
                                        : QStringLiteral("nothing"));
        } catch (...) {
        }
        if (CrashNet* net = crash_net())
            net->handle(std::current_exception(), context);
        else
            std::fputs("KVR Suite: unhandled exception in an event handler\n", stderr);
        return false;
    }
}

// ================================================================ splash

namespace {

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
    QString found = first_existing(dirs, {QStringLiteral("splash_logo.png")});
    if (found.isEmpty())
        found = first_existing(dirs, {QStringLiteral("logo.png")});
    return found.isEmpty() ? _app_icon_path() : found;
}

StartupSplash::StartupSplash(const QString& logo_path)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("startup_splash"));
    setAttribute(Qt::WA_StyledBackground);
    setFixedSize(520, 356);
    setStyleSheet(QStringLiteral(
        "#startup_splash { background: #102a43; border: 1px solid #1b75bc; }"
        "#startup_splash QWidget { background: #102a43; }"
        "QProgressBar { background: #0d2137; border: 1px solid #24405f; border-radius: 8px; "
        "color: #e6edf5; font-size: 10px; text-align: center; }"
        "QProgressBar::chunk { background: #2e9fde; border-radius: 7px; }"
        "QLabel#splash_status { color: #9fb3c8; font-size: 11px; }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);

    QPixmap logo;
    if (!logo_path.isEmpty())
        logo.load(logo_path);
    if (!logo.isNull()) {
        auto* image = new QLabel(this);
        image->setPixmap(logo.scaledToWidth(518, Qt::SmoothTransformation));
        image->setAlignment(Qt::AlignCenter);
        layout->addWidget(image);
    }
    layout->addStretch(1);

    auto* strip = new QWidget(this);
    auto* strip_layout = new QVBoxLayout(strip);
    strip_layout->setContentsMargins(34, 6, 34, 16);
    strip_layout->setSpacing(8);
    m_bar = new QProgressBar(strip);
    m_bar->setRange(0, 100);
    m_bar->setFixedHeight(16);
    m_bar->setFormat(QStringLiteral("%p%"));
    m_bar->setAlignment(Qt::AlignCenter);
    m_bar->setValue(0);
    m_status = new QLabel(QStringLiteral("Starting…   ·   v") + QString::fromLatin1(VERSION),
                          strip);
    m_status->setObjectName(QStringLiteral("splash_status"));
    m_status->setAlignment(Qt::AlignCenter);
    strip_layout->addWidget(m_bar);
    strip_layout->addWidget(m_status);
    layout->addWidget(strip);

    if (QScreen* screen = screen_under_pointer()) {
        const QRect area = screen->availableGeometry();
        move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
    }
}

void StartupSplash::step(int percent, const QString& text)
{
    m_bar->setValue(std::clamp(percent, 0, 100));
    if (!text.isEmpty())
        m_status->setText(text + QStringLiteral("   ·   v") + QString::fromLatin1(VERSION));
    QCoreApplication::processEvents();
}

int StartupSplash::percent() const { return m_bar->value(); }
QString StartupSplash::status_text() const { return m_status->text(); }

// ================================================================ start-up

QString resume_question(const QString& workbook_name, int photo_count)
{
    QString text = QStringLiteral("Pick up where you left off?\n\n") + workbook_name;
    if (photo_count > 0)
        text += QStringLiteral("   ·   %1 photo(s)").arg(photo_count);
    text += QStringLiteral("\n\nYour included rows, photo pairings and filter are restored.");
    return text;
}

void offer_resume(JobView* view, QWidget* parent)
{
    try {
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
    } catch (...) {
    }
}

std::unique_ptr<MainWindow> open_main_window()
{
    const QString icon_path = _app_icon_path();
    const QIcon icon = icon_path.isEmpty() ? QIcon() : QIcon(icon_path);
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);

    StartupSplash splash(_splash_logo_path());
    splash.show();
    splash.step(5, QStringLiteral("Starting…"));
    splash.step(15, QStringLiteral("Loading preferences…"));

    auto window = std::make_unique<MainWindow>([&splash](int percent, const QString& text) {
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

    MainWindow* w = window.get();
    _force_foreground(w);
    // Window managers may refuse a process started in the background the
    // focus at first; asking again shortly after usually succeeds.
    QTimer::singleShot(120, w, [w] { _force_foreground(w); });
    QTimer::singleShot(600, w, [w] { _force_foreground(w); });
    QTimer::singleShot(700, w, [w] { offer_resume(w->pair(), w); });
    return window;
}

int run_application(int argc, char** argv)
{
    prepare_process();
    // The application user model id of Windows has no Linux counterpart.
    _install_crash_net();

    KvrApplication app(argc, argv);
    apply_theme(app);
    const std::unique_ptr<MainWindow> window = open_main_window();
    confirm_update_start();
    return app.exec();
}

}  // namespace kvr::app
