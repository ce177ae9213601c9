/*
 * Builds the main window around one embedded job view and routes each menu choice to that view, to
 * a dialog or to a file shipped beside the program. The constructor reads the settings, builds the
 * menus, creates the view through the factory, then leaves the welcome and the update check to
 * timers. The free functions ahead of the class only search folders or read the history, so they
 * work without a window. Menu entries look up the view when they are chosen, and m_settings
 * carries the preferences between the dialogs and the window.
 */
#include "app/main_window.h"

#include <algorithm>
#include <filesystem>

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "app/analyzer_launch.h"
#include "app/app_startup.h"
#include "app/company_info_dialog.h"
#include "app/feedback_dialog.h"
#include "app/help_tour.h"
#include "app/job_view.h"
#include "app/texttable_library.h"
#include "app/options_dialog.h"
#include "app/recent_jobs.h"
#include "app/report_build_run.h"
#include "app/site_history.h"
#include "app/update_flow.h"
#include "decode/reader_registry.h"
#include "report/branding.h"

namespace kvr::app {

// ================================================================ helpers

SampleJobFiles collect_sample_job(const QString& folder)
{
    // A folder that does not exist gives two empty lists, the same result as an empty folder, so
    // callers need only test the lists.
    SampleJobFiles files;
    const QDir dir(folder);
    if (!dir.exists())
        return files;
    // The pattern order decides which workbook comes first, and the sample job loads only the
    // first. With "A.xlsx" and "B.xlsm" in the folder the list is B.xlsm, A.xlsx, so B.xlsm is
    // loaded. Unlike the photo search below, this one does not enter subfolders.
    for (const char* pattern : {"*.xlsm", "*.xlsx"})
        for (const QString& name :
             dir.entryList({QString::fromLatin1(pattern)}, QDir::Files, QDir::Name))
            files.workbooks << dir.filePath(name);

    // The shipped job keeps its photographs in a "Photos" folder beside the
    // workbook, as a thermographer's own job folder usually does.
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        // The tests run on a lower-cased copy, so "IMG_1.VIS.JPG" is skipped like "img_1.vis.jpg",
        // while the path that is kept retains its own spelling for file systems that tell case
        // apart. Only the file name is tested, never the folders above it.
        const QString lower = name.toLower();
        if (!decode::is_photo_name(std::filesystem::path(lower.toStdString())))
            continue;
        // The cameras' visible-light companions are not thermal photographs.
        if (lower.contains(QStringLiteral(".vis.")) || lower.startsWith(QStringLiteral("vis_")))
            continue;
        files.photos << path;
    }
    // QDirIterator promises no order, so sorting gives the same list on each run. The comparison
    // is by character code and over the whole path, which puts "B.jpg" before "a.jpg" within one
    // folder.
    std::sort(files.photos.begin(), files.photos.end());
    return files;
}

// For shipped folders A and B the result is A's edit folder, A, B's edit folder, B. Nothing is
// checked for existence here; the two finders below do that. The order is what makes a user's
// edited copy win over the plain one in the same shipped folder.
QStringList template_search_dirs(const QStringList& shipped)
{
    QStringList dirs;
    for (const QString& dir : shipped) {
        dirs << QDir(dir).filePath(QStringLiteral("Templates - Edit These"));
        dirs << dir;
    }
    return dirs;
}

QString find_report_template(const QStringList& shipped)
{
    // The folder is the outer loop, so place counts before name: "report_front.docx" in an earlier
    // folder is chosen over "Report Template.docx" in a later one.
    for (const QString& dir : template_search_dirs(shipped))
        for (const char* name : {"Report Template.docx", "report_front.docx"}) {
            const QString path = QDir(dir).filePath(QString::fromLatin1(name));
            // A folder that happens to carry the template's name is passed over, since the result
            // is meant to be opened as a document.
            if (QFileInfo(path).isFile())
                return path;
        }
    return {};
}

QString find_inventory_template(const QStringList& shipped)
{
    for (const QString& dir : template_search_dirs(shipped)) {
        const QDir d(dir);
        if (!d.exists())
            continue;
        // Both patterns are tried in one folder before the next folder is looked at. With "Asset
        // Inventory List 1.xlsx" and "Asset Inventory List 2.xlsm" side by side the second is
        // returned, because the extension decides before the name does.
        for (const char* pattern : {"Asset Inventory List*.xlsm", "Asset Inventory List*.xlsx"}) {
            const QStringList names =
                d.entryList({QString::fromLatin1(pattern)}, QDir::Files, QDir::Name);
            if (!names.isEmpty())
                return d.filePath(names.first());
        }
    }
    return {};
}

bool scan_history_empty(const QString& path)
{
    // The same reading as the dialog's: what it would show decides.
    return history_sites(load_site_history(path)).empty();
}

namespace {

// File ▸ Save Job and Save Job As… on the view `view` returns when chosen:
// the main window's menu and the sample job's window, whose job is a job
// like any other, share them.
void add_save_job_entries(QMenu* file, QObject* context, const std::function<JobView*()>& view)
{
    // The view is asked for at the moment of the click, not when the entry is made, so the main
    // window can add these entries before its view exists. The connections end with `context`; the
    // sample window passes the view itself, so its captured pointer is not used after the view is
    // gone.
    QAction* save = file->addAction(QStringLiteral("Save Job"));
    save->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
    QObject::connect(save, &QAction::triggered, context, [view] { view()->save_job_file(); });
    QAction* save_as = file->addAction(QStringLiteral("Save Job As…"));
    save_as->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+S")));
    QObject::connect(save_as, &QAction::triggered, context, [view] { view()->save_job_as(); });
}

}  // namespace

// ================================================================ window

MainWindow::MainWindow(Progress progress, ViewFactory view_factory, QWidget* parent)
    : QMainWindow(parent),
      m_view_factory(view_factory ? std::move(view_factory) : ViewFactory(create_job_view))
{
    // Turns into a no-op when no progress function was given. It holds `progress` by reference, so
    // it must not be stored or called after the constructor returns. The texts are decoded as
    // UTF-8 because they contain "…".
    const auto report = [&progress](int percent, const char* text) {
        if (progress)
            progress(percent, QString::fromUtf8(text));
    };

    m_default_palette = m_settings.get_string(QStringLiteral("appearance/default_palette"));
    setWindowTitle(QStringLiteral("KVR Suite  v") + QString::fromLatin1(VERSION));
    fit_window(this, 1200, 760);

    report(35, "Building menus…");
    // m_pair is still null here. That is harmless for the menu lambdas, which capture `this` and
    // read the member when triggered, but nothing in build_menus may use the view directly.
    build_menus();

    report(50, "Loading the workspace…");
    m_pair = m_view_factory(this, true);
    m_pair->set_embedded(true);
    // A dialog starts as a hidden window of its own; as a plain child it
    // must be shown explicitly or the workspace stays empty.
    m_pair->setWindowFlags(Qt::Widget);
    setCentralWidget(m_pair);
    m_pair->show();

    report(90, "Applying theme…");
    statusBar()->showMessage(QStringLiteral("Ready  ·  KVR Suite"));
    setStyleSheet(current_qss());

    // Both timers need a running event loop, so neither dialog can hold up construction, and
    // having `this` as the receiver drops them if the window is destroyed first. The welcome is
    // due at 1200 ms, ahead of the update check at 1500 ms.
    if (m_settings.get_bool(QStringLiteral("updates/auto_check")))
        QTimer::singleShot(1500, this, &MainWindow::silent_update_check);
    // The flag is written as a boolean but read as text: only an empty string brings up the
    // welcome, and any stored text counts as shown.
    if (m_settings.get_string(QStringLiteral("general/onboarding_shown")).isEmpty())
        QTimer::singleShot(1200, this, &MainWindow::show_welcome);
}

MainWindow::~MainWindow() = default;

void MainWindow::build_menus()
{
    QMenuBar* bar = menuBar();
    // `slot` is generic so that both lambdas and member functions fit; Qt drops the `checked`
    // argument of the signal for slots that take none. An empty key sequence leaves the entry
    // without a shortcut.
    const auto add = [this](QMenu* menu, const QString& text, auto slot,
                            const QKeySequence& keys = {}) {
        QAction* action = menu->addAction(text);
        action->setShortcut(keys);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    // The first four act on the embedded view whatever has focus.
    add(file, QStringLiteral("New Job…"), [this] { m_pair->new_job(); },
        QKeySequence(QStringLiteral("Ctrl+N")));
    add(file, QStringLiteral("Open Inventory (Excel)…"), [this] { m_pair->load_excel(); },
        QKeySequence(QStringLiteral("Ctrl+O")));
    add(file, QStringLiteral("Add Photos…"), [this] { m_pair->add_photos(); },
        QKeySequence(QStringLiteral("Ctrl+Shift+O")));
    add(file, QStringLiteral("Build Report"), [this] { m_pair->build_report(); },
        QKeySequence(QStringLiteral("Ctrl+B")));
    file->addSeparator();
    add(file, QStringLiteral("Open Job…"), [this] { m_pair->open_job(); });
    m_recent_menu = file->addMenu(QStringLiteral("Open Recent"));
    m_recent_menu->setObjectName(QStringLiteral("recent_jobs"));
    // Listed afresh each time, so a job file deleted meanwhile is dropped.
    connect(m_recent_menu, &QMenu::aboutToShow, this, &MainWindow::fill_recent_menu);
    add_save_job_entries(file, this, [this] { return m_pair; });
    file->addSeparator();
    add(file, QStringLiteral("Company Info…"), &MainWindow::open_company_info);
    add(file, QStringLiteral("Options…"), &MainWindow::open_options);
    file->addSeparator();
    add(file, QStringLiteral("Exit"), &MainWindow::close, QKeySequence(QStringLiteral("Ctrl+Q")));

    // An action placed straight on the menu bar opens the dialog with one click, without a
    // submenu. It shares its slot with the File entry, so the two cannot drift apart.
    QAction* company = bar->addAction(QStringLiteral("Company Info"));
    connect(company, &QAction::triggered, this, &MainWindow::open_company_info);

    QMenu* tools = bar->addMenu(QStringLiteral("&Tools"));
    add(tools, QStringLiteral("Build Sample Job…"), &MainWindow::_build_sample_job);
    add(tools, QStringLiteral("TextTable Editor…"), &MainWindow::open_texttable_editor);
    add(tools, QStringLiteral("Site History…"), &MainWindow::open_site_history);
    tools->addSeparator();
    QMenu* templates = tools->addMenu(QStringLiteral("Edit Templates"));
    add(templates, QStringLiteral("Report Template (Word)…"), &MainWindow::edit_report_template);
    add(templates, QStringLiteral("Inventory Template (Excel)…"),
        &MainWindow::edit_inventory_template);

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    add(help, QStringLiteral("▶  Get Started — Tutorial"), &MainWindow::start_tutorial);
    help->addSeparator();
    add(help, QStringLiteral("User Guide…"), &MainWindow::open_user_guide);
    add(help, QStringLiteral("FAQ"), &MainWindow::open_faq);
    help->addSeparator();
    add(help, QStringLiteral("Check for Updates…"), &MainWindow::check_for_updates);
    add(help, QStringLiteral("Send Feedback / User Request…"), &MainWindow::send_feedback);
    help->addSeparator();
    add(help, QStringLiteral("About"), &MainWindow::show_about);
}

void MainWindow::fill_recent_menu()
{
    // Clearing deletes the actions the menu owns, and their connections with them, so repeated
    // openings do not pile up entries. Pruning has to come before recent_jobs() is read, otherwise
    // the list could still hold the files reported as gone.
    m_recent_menu->clear();
    const QStringList gone = prune_recent_jobs();
    const QStringList jobs = recent_jobs();
    // Raised in the condition before the text is built, so numbering starts at 1: the ninth entry
    // gets "&9" and the tenth a plain "10" with no keyboard mnemonic.
    int n = 0;
    for (const QString& path : jobs) {
        const QFileInfo info(path);
        // "&1" to "&9" let the keyboard pick the first nine.
        const QString number = ++n < 10 ? QStringLiteral("&%1  ").arg(n) : QStringLiteral("%1  ").arg(n);
        QAction* action = m_recent_menu->addAction(
            number + info.fileName() + QStringLiteral("   —   ") +
            QDir::toNativeSeparators(info.absolutePath()));
        action->setToolTip(QDir::toNativeSeparators(path));
        action->setData(path);
        // The path is captured by value, because the list it comes from ends with this call while
        // the action stays until the menu is next filled.
        connect(action, &QAction::triggered, this, [this, path] { open_recent_job(path); });
    }
    if (jobs.isEmpty()) {
        m_recent_menu->addAction(QStringLiteral("No recent jobs"))->setEnabled(false);
    }
    // The note goes both into the menu, as a disabled entry, and into the status bar, where it can
    // still be read once the menu has closed.
    if (!gone.isEmpty()) {
        QStringList names;
        for (const QString& path : gone)
            names.append(QFileInfo(path).fileName());
        const QString note = QStringLiteral("Removed from the list (file no longer there): ") +
                             names.join(QStringLiteral(", "));
        m_recent_menu->addSeparator();
        m_recent_menu->addAction(note)->setEnabled(false);
        statusBar()->showMessage(note);
    }
}

void MainWindow::open_recent_job(const QString& path)
{
    // The file can disappear between the filling of the menu and the click. Returning before
    // m_pair is touched is what keeps the promise in the message that the open job is left as it
    // is.
    if (!QFileInfo(path).isFile()) {
        forget_recent_job(path);
        QMessageBox::warning(this, QStringLiteral("Could not open the job"),
                             QDir::toNativeSeparators(path) +
                                 QStringLiteral("\nno longer exists, so it was removed from the "
                                                "recent jobs.\n\nThe job you have open was left as "
                                                "it is."));
        return;
    }
    m_pair->open_job_path(path);
}

// The checks run in a fixed order: unsettled photo edits can stop the close first, then the exit
// question is asked if the preference wants it. While an update is being installed the && skips
// settle_analyzers and the next test accepts at once, so no question can block the installer.
void MainWindow::closeEvent(QCloseEvent* event)
{
    // Edits still open in the photo editor are saved (or the user is asked)
    // before anything else: the program must not end with them unsaved.
    if (!m_updating && !settle_analyzers(this, QStringLiteral("Exit anyway and lose the edits?"))) {
        event->ignore();
        return;
    }
    if (m_updating || !m_settings.get_bool(QStringLiteral("general/confirm_on_exit"))) {
        event->accept();
        return;
    }
    // "No" is the default button, so pressing Enter keeps the program open, and any answer other
    // than "Yes" ignores the event.
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Exit KVR Suite"), QStringLiteral("Are you sure you want to exit?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}

void MainWindow::show_welcome()
{
    // Recorded before anything shows, so a program closed or killed while
    // the welcome is open never shows it again.
    m_settings.set(QStringLiteral("general/onboarding_shown"), true);
    m_settings.sync();

    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Welcome to KVR Suite"),
                    QStringLiteral("Welcome! KVR Suite turns your Asset Inventory List and "
                                   "radiometric photos into a finished inspection report."),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("welcome_box"));
    box.setInformativeText(QStringLiteral(
        "New here? The 2-minute tour walks you through your first report, step by step."));
    QPushButton* tour = box.addButton(QStringLiteral("▶  Take the 2-minute tour"),
                                      QMessageBox::AcceptRole);
    QPushButton* company = box.addButton(QStringLiteral("Set up Company Info…"),
                                         QMessageBox::ActionRole);
    box.addButton(QStringLiteral("Skip for now"), QMessageBox::RejectRole);
    box.exec();
    // The follow-up starts only after exec() has returned, so the tour or the dialog does not open
    // beneath a modal box. Skipping or closing the box matches neither button and does nothing
    // more.
    if (box.clickedButton() == tour)
        start_tutorial();
    else if (box.clickedButton() == company)
        open_company_info();
}

// Acceptance and the tour request are independent: leaving by the tutorial button can come with
// saved options or without. `written` changes only the status text, because the values apply to
// this session even when the disk refused them.
void MainWindow::on_options_closed(bool accepted, bool tutorial_requested, bool written)
{
    // Options saved on the way to the tour (the unsaved-changes question)
    // take effect too.
    if (accepted) {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            apply_theme(*app);
        // The copy taken in the constructor would otherwise stay at the old palette, and
        // default_palette() hands out this member rather than reading the store.
        m_default_palette = m_settings.get_string(QStringLiteral("appearance/default_palette"));
        statusBar()->showMessage(written ? QStringLiteral("Options saved")
                                         : QStringLiteral("Options not saved to disk — they "
                                                          "apply until you close KVR Suite"));
    }
    // The delay lets this call return and the closing dialog disappear before the overlay is laid
    // over the view.
    if (tutorial_requested)
        QTimer::singleShot(200, this, &MainWindow::start_tutorial);
}

void MainWindow::open_site_history()
{
    // The history is loaded once and the same data serves both the emptiness test and the dialog,
    // so the two cannot disagree if the file changes in between.
    const auto history = load_site_history(
        QString::fromStdString((kvr::report::branding_dir() / "scan_history.json").string()));
    if (history_sites(history).empty()) {
        QMessageBox::information(this, QStringLiteral("Site History"),
                                 QStringLiteral("No scan history yet — it builds automatically "
                                                "each time you build a report. Come back after "
                                                "your first job."));
        return;
    }
    SiteHistoryDialog dialog(this, history, m_settings.units());
    dialog.setStyleSheet(current_qss());
    dialog.exec();
}

void MainWindow::open_template(const QString& path, const QString& kind)
{
    // An empty path is how the finders report that no template exists. `kind` is worded to fit
    // before " template" in each message, as in "Word report".
    if (path.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Edit Template"),
                             QStringLiteral("Couldn't find the ") + kind +
                                 QStringLiteral(" template. It should be in the “Templates - "
                                                "Edit These” folder next to the program."));
        return;
    }
    // Opened as the build's PDF and Word file are: when no program opens
    // it, the user is told so with the file's place.
    if (!open_for_user(this, path, kind + QStringLiteral(" template")))
        return;
    statusBar()->showMessage(QStringLiteral("Opened ") + QFileInfo(path).fileName() +
                             QStringLiteral(" — changes here affect all future reports"));
}

void MainWindow::edit_report_template()
{
    open_template(find_report_template(shipped_dirs()), QStringLiteral("Word report"));
}

void MainWindow::edit_inventory_template()
{
    open_template(find_inventory_template(shipped_dirs()), QStringLiteral("Excel inventory"));
}

void MainWindow::_build_sample_job()
{
    QString folder;
    // The first shipped folder with a "Sample Job" subfolder settles the choice; later ones are
    // not tried, even if this one turns out to lack files.
    for (const QString& dir : shipped_dirs()) {
        const QString candidate = QDir(dir).filePath(QStringLiteral("Sample Job"));
        if (QFileInfo(candidate).isDir()) {
            folder = candidate;
            break;
        }
    }
    if (folder.isEmpty()) {
        QMessageBox::information(
            this, QStringLiteral("Sample Job"),
            QStringLiteral("The bundled Sample Job folder wasn't found next to the program.\n\n"
                           "It should sit in the KVR Suite folder as 'Sample Job'. Re-extract "
                           "the download if it's missing."));
        return;
    }
    const SampleJobFiles files = collect_sample_job(folder);
    // Both lists are required: files.workbooks.first() further down must not be called on an empty
    // list, and a report without photos would show nothing.
    if (files.workbooks.isEmpty() || files.photos.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Sample Job"),
                                 QStringLiteral("The Sample Job folder is missing its example "
                                                "files."));
        return;
    }

    QMessageBox ask(QMessageBox::Information, QStringLiteral("Build a Sample Job"),
                    QStringLiteral("Let's build a sample report together."), QMessageBox::NoButton,
                    this);
    ask.setObjectName(QStringLiteral("sample_job_box"));
    // The tags make Qt show this as rich text, which is why the ampersand is written as "&amp;"
    // and the line breaks as "<br>".
    ask.setInformativeText(QStringLiteral(
        "KVR Suite comes with an example Asset Inventory List and a few sample FLIR &amp; "
        "HikMicro photos. I'll load them for you — then you just click <b>Build Report</b>."
        "<br><br><b>Tip:</b> the client details on the report cover (company, contact, site, "
        "dates, thermographer) all come from the <b>Asset Inventory List</b> — open it and edit "
        "those cells to change them."));
    QPushButton* start = ask.addButton(QStringLiteral("Start"), QMessageBox::AcceptRole);
    ask.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    ask.exec();
    if (ask.clickedButton() != start)
        return;

    // A second view made by the same factory, so the sample is loaded into a job of its own and
    // the one in m_pair is not touched.
    JobView* view = m_view_factory(this, false);
    view->set_embedded(false);
    view->setAttribute(Qt::WA_DeleteOnClose);
    // Qt::Window makes the view a top-level window although it has a parent. Changing the flags
    // hides a widget that is already visible, so this has to come before the view is shown.
    view->setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    view->setWindowTitle(QStringLiteral("Import & Pair  -  build the report from your Excel"));
    view->setStyleSheet(current_qss());
    view->setWindowModality(Qt::ApplicationModal);
    // Modal, it keeps the main window's menu out of reach: it carries the
    // entries that keep its job as a job file.
    auto* bar = new QMenuBar(view);
    bar->setObjectName(QStringLiteral("sample_menu"));
    add_save_job_entries(bar->addMenu(QStringLiteral("&File")), view, [view] { return view; });
    if (view->layout())
        view->layout()->setMenuBar(bar);
    fit_window(view, 1180, 720);
    // The lambda writes `loaded` by reference and the test after it relies on the value, so
    // busy_cursor must run the lambda before it returns. Photos are added only once the inventory
    // has loaded, as they are paired against it.
    bool loaded = false;
    busy_cursor([&] {
        loaded = view->load_excel_path(files.workbooks.first(), false);
        if (loaded)
            view->add_photo_paths(files.photos);
    });
    // exec() has not been reached, so no closing will trigger WA_DeleteOnClose; the view has to be
    // deleted explicitly or it would linger as a hidden child of the main window.
    if (!loaded) {
        // The view has said why; without its inventory the sample has
        // nothing to be ready for.
        view->deleteLater();
        return;
    }
    // Set before exec(), which blocks, so the message appears from the view's own event loop about
    // a third of a second after it starts. With the view as receiver the timer lapses if the view
    // is destroyed sooner.
    QTimer::singleShot(350, view, [view] {
        QMessageBox::information(
            view, QStringLiteral("You're ready — click Build Report"),
            QStringLiteral("The sample inventory and photos are loaded and paired for you.\n\n"
                           "• Double-click any photo to open the editor and try the Spot / Box / "
                           "ΔT tools.\n"
                           "• Click Build Report to generate the Word + PDF report.\n\n"
                           "Remember: the client info on the cover comes from the Asset "
                           "Inventory List."));
    });
    view->setWindowState(Qt::WindowMaximized);
    // WA_DeleteOnClose deletes the view when this returns, so nothing after it may use `view`.
    view->exec();
}

void MainWindow::start_tutorial()
{
    // The view is null until the constructor has created it, and the overlay has nothing to point
    // at without it.
    if (!m_pair)
        return;
    // One tour at a time: a second start replaces a tour still showing.
    for (auto* running : m_pair->findChildren<TutorialOverlay*>(Qt::FindDirectChildrenOnly))
        running->finish();
    // No pointer to the tour is kept. The search above finds it again only as a direct child of
    // m_pair, so the overlay must keep that parent.
    new TutorialOverlay(m_pair, tour_steps());
}

void MainWindow::open_options()
{
    // The outcome is a set of plain values, so the dialog is already gone when the theme is
    // applied and the tour is scheduled.
    const OptionsOutcome outcome = run_options_dialog(this, m_settings);
    on_options_closed(outcome.accepted, outcome.tutorial, outcome.written);
}

// The qualification is needed: inside the class the bare name finds this member, which takes no
// argument, and hides the free function.
void MainWindow::open_company_info() { kvr::app::open_company_info(this); }

void MainWindow::open_texttable_editor()
{
    open_texttable_library(this);
}

void MainWindow::open_user_guide()
{
    // The dialog lives on the stack because exec() blocks until it is closed. The style sheet is
    // fetched at each opening, so a theme changed in the options is picked up.
    HelpDialog dialog(this);
    dialog.setStyleSheet(current_qss());
    dialog.exec();
}

void MainWindow::open_faq()
{
    FaqDialog dialog(this);
    dialog.setStyleSheet(current_qss());
    dialog.exec();
}

// The flag is the only difference from the silent check below: true for a check the user asked
// for, false for the one started by the timer.
void MainWindow::check_for_updates() { run_update_check(this, true); }

void MainWindow::silent_update_check() { run_update_check(this, false); }

void MainWindow::send_feedback() { open_feedback(this); }

void MainWindow::show_about()
{
    // The callback runs the same check as the Help menu entry. Capturing `this` is sound because
    // the dialog ends before this method returns.
    AboutDialog dialog(this, [this] { check_for_updates(); });
    dialog.setStyleSheet(current_qss());
    dialog.exec();
}

}  // namespace kvr::app
