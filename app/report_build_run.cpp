/*
 * Runs a report build in two steps, an editable Word draft and then the PDF, with the user's
 * review between them. build_report checks the request, confirms the client details, picks the
 * draft folder and starts a draft worker, then blocks in the progress dialog until that closes.
 * Worker signals reach the dialog queued and drive its state, which decides what its two buttons
 * do. Finalize leads to _finalize_report, which puts the Word file beside the chosen PDF and
 * starts a second worker from the same stored request. The stored request, overrides, sheet order
 * and dialog must therefore be set before a worker starts.
 */
#include "app/report_build_run.h"

#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app_startup.h"
#include "app/build_worker.h"
#include "app/company_info_dialog.h"
#include "app/draft_guard.h"
#include "base/temp_folder.h"
#include "base/user_error.h"
#include "report/analytics_section.h"
#include "report/branding.h"
#include "report/pdf_convert.h"
#include "report/report_build.h"
#include "report/report_output.h"

namespace kvr::app {

namespace {

// The choices for the re-inspection standard. The first entry is also the fallback for an unknown
// value, and the texts themselves go into the overrides and are matched again later, so rewording
// one makes a value saved under the old wording unrecognised.
const QStringList& standards()
{
    static const QStringList s{QStringLiteral("NFPA 70B & CSA Z463"), QStringLiteral("CSA Z463"),
                               QStringLiteral("NFPA 70B")};
    return s;
}

// Decodes the string as UTF-8, which is what fromStdString expects.
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Runs the opener on the path and judges by its exit: code 0 within answer_ms means opened, any
// other code or a crash means not. An opener still running after answer_ms counts as opened. False
// is also returned when the opener cannot be started.
bool desktop_opener_opens(const QString& opener, const QString& path, int answer_ms)
{
    // No parent: a program still showing the file when KVR Suite quits
    // must not be ended with it.
    auto* process = new QProcess;
    process->setProgram(opener);
    // The path goes over as one argument with no shell between, so spaces and quotes in a file
    // name need no escaping.
    process->setArguments({path});
    // It lists every program it tried on the way; none of that is for the user.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // This frees the process whenever it ends, even long after this function has returned. The
    // deletion waits for the event loop, so the exit status can still be read below after finished
    // has been emitted.
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->start();
    if (!process->waitForStarted(3000)) {
        // A program that failed to start emits no finished signal, so the deleteLater above would
        // not run and the object is deleted by hand.
        delete process;
        return false;
    }
    if (!busy_cursor([&] { return process->waitForFinished(answer_ms); }))
        return true;  // still running: it started a program that shows the file
    return process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}

// Opens the file in the desktop's program for it and tells the user with a message box when that
// fails. `what` is the noun put into those messages, such as "PDF" or "Word file". True means
// something took the file, and the progress dialog closes itself on that answer.
bool open_for_user(QWidget* parent, const QString& path, const QString& what)
{
    const QString shown = QDir::toNativeSeparators(path);
    // A missing file gets its own message, because the remedy differs: build again, rather than
    // install a program.
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        QMessageBox::warning(parent, QStringLiteral("Could not open the ") + what,
                             QStringLiteral("The ") + what + QStringLiteral(" is no longer there:\n") +
                                 shown + QStringLiteral("\n\nIt was moved or deleted; build again "
                                                        "to make a new one."));
        return false;
    }
    // On X11 and Wayland, Qt hands the file to xdg-open and counts it as
    // opened once xdg-open starts, even when xdg-open then finds no program
    // for it and gives up: the user would see nothing happen. Asked
    // directly, xdg-open answers within a moment.
    const QString platform = QGuiApplication::platformName();
    const QString xdg_open = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // The direct call is used on xcb or any wayland platform name, and only when xdg-open was
    // found; every other case goes through Qt.
    const bool opened =
        (platform == QStringLiteral("xcb") || platform.startsWith(QStringLiteral("wayland"))) &&
                !xdg_open.isEmpty()
            ? desktop_opener_opens(xdg_open, path)
            : QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    if (opened)
        return true;
    QMessageBox::warning(parent, QStringLiteral("Could not open the ") + what,
                         QStringLiteral("No program on this computer opened the ") + what +
                             QStringLiteral(":\n") + shown +
                             QStringLiteral("\n\nOpen it from your file manager, or install a program "
                                            "for it (LibreOffice for Word and Excel files, a PDF "
                                            "viewer for PDFs) and the desktop's opener xdg-open "
                                            "(package xdg-utils)."));
    return false;
}

namespace {

// The draft copied beside the chosen PDF through a temporary sibling, so an
// earlier Word file there survives a failed copy. `before_replacing` runs
// once the copy is staged, so nothing is asked while the folder cannot take
// the file; returning false cancels. "" on success or cancel (`placed`
// tells which); else why, naming the PDF the user chose (the Word file
// beside it is ours to place).
QString copy_draft(const QString& from, const QString& to, const QString& pdf,
                   const std::function<bool()>& before_replacing, bool* placed)
{
    *placed = false;
    const QString folder = QDir::toNativeSeparators(QFileInfo(to).absolutePath());
    // Builds the one message shape used for each failure here: the PDF's name, the folder, the
    // reason in brackets, and what to do next.
    const auto cannot = [&](const QString& reason) {
        return QFileInfo(pdf).fileName() + QStringLiteral(" can't be saved in ") + folder +
               QStringLiteral(" (") + reason +
               QStringLiteral(").\nChoose a folder you can write to, then finalize again.");
    };
    // mkpath also succeeds when the folder already exists, so this fails only when the folder
    // really cannot be made.
    if (!QDir().mkpath(QFileInfo(to).absolutePath()))
        return cannot(QStringLiteral("the folder could not be created"));
    // Copied beside the destination and flushed before it replaces
    // anything: a full disk fails here with its reason, and a Word file
    // already there stays whole.
    const std::filesystem::path target(QFile::encodeName(to).toStdString());
    try {
        report::StagedCopy staged(std::filesystem::path(QFile::encodeName(from).toStdString()), target);
        // An empty text with `placed` still false is how the caller recognises a cancel and shows
        // no error box.
        if (!before_replacing())
            return {};
        // place_as reports failure as an error number, 0 meaning success, while a failure to stage
        // the copy arrives as the exception caught below. Both end in the same kind of message.
        if (const int err = staged.place_as(target))
            return cannot(QStringLiteral("its Word file ") + QFileInfo(to).fileName() +
                          QStringLiteral(" there can't be replaced: ") +
                          QString::fromStdString(report::reason_text(err)));
    } catch (const std::system_error& e) {
        return cannot(QString::fromStdString(report::reason_text(e.code().value())));
    }
    *placed = true;
    return {};
}

}  // namespace

// ---------------------------------------------------------------- checks

bool _exiftool_available()
{
    // Looks on the PATH first, then for a bundled exiftool.exe in the program's folders.
    if (!QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
        return true;
    // Empty folder names are skipped because QDir treats an empty path as the current directory,
    // which would let an exiftool.exe lying there count as found.
    for (const QString& dir : {EXE_DIR(), APP_DIR(), bundle_dir()})
        if (!dir.isEmpty() && QFileInfo::exists(QDir(dir).filePath(QStringLiteral("exiftool.exe"))))
            return true;
    return false;
}

bool _word_available()
{
    // Looks for LibreOffice's soffice on the PATH, not for Microsoft Word. A miss leads to a
    // warning in build_report, from which the draft can still be built.
    return !QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty();
}

QString report_title_for(const QString& override_title, const QString& workbook_title,
                         const QString& workbook_path)
{
    // The first title that is not blank wins: the override, then the workbook's own, then one made
    // from the workbook's file name. Text of spaces alone counts as blank.
    QString title = override_title.trimmed();
    if (title.isEmpty())
        title = workbook_title.trimmed();
    if (!title.isEmpty())
        return title;
    static const QRegularExpression lead(
        QStringLiteral("^\\s*asset\\s+inventory\\s+list\\s*[-_,:\\s]*"),
        QRegularExpression::CaseInsensitiveOption);
    QString base = QFileInfo(workbook_path).completeBaseName();
    // The pattern is anchored at the start, so the phrase is removed there and nowhere else.
    // "Asset Inventory List - Plant 7.xlsx" becomes "Plant 7" and gives "Plant 7 - IR Report"; a
    // file named just "Asset Inventory List.xlsx" leaves nothing and gives "IR - IR Report".
    base.remove(lead);
    base = base.trimmed();
    return (base.isEmpty() ? QStringLiteral("IR") : base) + QStringLiteral(" - IR Report");
}

QString default_file_name(const QString& title)
{
    // These are the characters Windows forbids in file names, the slash among them, so a title
    // cannot turn into a path with folders.
    static const QRegularExpression bad(QStringLiteral("[\\\\/:*?\"<>|]+"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString name = QString(title).replace(bad, QStringLiteral(" ")).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("IR Report");
    // The cut comes after the spaces are folded, so the 120 characters are spent on real text;
    // with the extension a name has at most 124.
    name = name.replace(space, QStringLiteral(" ")).left(120);
    return name + QStringLiteral(".pdf");
}

QString format_duration(double seconds)
{
    // Rounds to whole seconds before splitting into minutes, so 59.6 gives "1:00" and not "0:60".
    // 125.4 gives "2:05", a negative time gives "0:00", and hours are not split off: 3725 gives
    // "62:05".
    const long long whole = std::max(0LL, std::llround(std::max(0.0, seconds)));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// ---------------------------------------------------------------- client info

ClientInfoDialog::ClientInfoDialog(QWidget* parent, const report::ReportProperties& props,
                                   const QString& job_type_default, const QString& standard)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Confirm client information"));
    setMinimumWidth(490);
    auto* root = new QVBoxLayout(this);
    root->addWidget(new QLabel(QStringLiteral(
        "Confirm or edit the details from the workbook.\nAny changes here apply to this job's report only; the workbook is not changed.")));
    auto* form = new QFormLayout;
    // The keys are the object names, the map keys of the fields and the names used in the
    // overrides. Every key here must also be in `values` below, or its at() throws while the
    // dialog is being built.
    const std::pair<const char*, const char*> rows[] = {
        {"site_name", "Site / Client name"}, {"site_location", "Site location / address"},
        {"company", "Company"},               {"contact", "Contact"},
        {"phone", "Phone"},                   {"email", "Email"},
        {"inspection_date", "Inspection date"}, {"thermographer", "Thermographer"},
        {"report_title", "Report title"}};
    const std::map<std::string, const std::string*> values{
        {"site_name", &props.site_name},     {"site_location", &props.site_location},
        {"company", &props.company},         {"contact", &props.contact},
        {"phone", &props.phone},             {"email", &props.email},
        {"inspection_date", &props.inspection_date}, {"thermographer", &props.thermographer},
        {"report_title", &props.report_title}};
    for (const auto& [key, label] : rows) {
        const QString k = QString::fromLatin1(key);
        auto* edit = new QLineEdit(q(*values.at(key)));
        edit->setObjectName(k);
        m_fields[k] = edit;
        // Two starting points are kept for each field. m_initial moves when apply_saved loads the
        // job's details and answers "did the user change something here?"; m_workbook stays as it
        // is and answers "does this differ from the workbook?".
        m_initial[k] = edit->text();
        m_workbook[k] = edit->text();
        form->addRow(QString::fromLatin1(label) + QLatin1Char(':'), edit);
    }
    m_job_type = new QComboBox;
    m_job_type->setObjectName(QStringLiteral("job_type"));
    m_job_type->addItems(JOB_TYPES());
    QString job;
    // A report type given in the workbook goes before the caller's default; one that is blank
    // after trimming counts as not given.
    if (auto it = props.extra.find("job_type"); it != props.extra.end())
        job = q(it->second).trimmed();
    if (job.isEmpty())
        job = job_type_default;
    // indexOf returns -1 for a type not in the list, and the max turns that into 0, the first
    // entry, so the box is not left without a choice. The standard below is handled the same way.
    m_job_type->setCurrentIndex(int(std::max<qsizetype>(0, JOB_TYPES().indexOf(job))));
    form->addRow(QStringLiteral("Report type:"), m_job_type);
    m_standard = new QComboBox;
    m_standard->setObjectName(QStringLiteral("reporting_standard"));
    m_standard->addItems(standards());
    m_standard->setCurrentIndex(int(std::max<qsizetype>(0, standards().indexOf(standard))));
    form->addRow(QStringLiteral("Re-inspection standard:"), m_standard);
    m_sheet_order = new QComboBox;
    m_sheet_order->setObjectName(QStringLiteral("sheet_order"));
    // The positions matter: apply_saved and sheet_order() treat index 1 as workbook row order and
    // anything else as photo name order.
    m_sheet_order->addItems({QStringLiteral("Photo name order"), QStringLiteral("Workbook row order")});
    m_sheet_order->setToolTip(QStringLiteral(
        "The order of the inspection sheets: by the photos' file names, or in the order the "
        "assets are listed in the workbook (photos paired with no asset come last)"));
    form->addRow(QStringLiteral("Sheet order:"), m_sheet_order);
    root->addLayout(form);
    // The preset values play the part of m_workbook for the two boxes: edits() compares with them,
    // and apply_saved leaves them alone while it moves the initial ones.
    m_initial_job = m_preset_job = m_job_type->currentIndex();
    m_initial_standard = m_preset_standard = m_standard->currentIndex();

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    auto* build = new QPushButton(QStringLiteral("Build report"));
    build->setObjectName(QStringLiteral("build"));
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(build);
    root->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(build, &QPushButton::clicked, this, &QDialog::accept);
    _dlg_defaults(this, build);
}

QLineEdit* ClientInfoDialog::field(const QString& key) const
{
    // Returns null for a key that has no text field. apply_saved relies on this to pass over
    // entries such as job_type, which belong to the boxes.
    auto it = m_fields.find(key);
    return it == m_fields.end() ? nullptr : it->second;
}

// Lays the job's saved details over the workbook's values. Call it after construction and before
// the dialog is shown, since it also resets what counts as unchanged.
void ClientInfoDialog::apply_saved(const std::map<std::string, std::string>& client,
                                   report::SheetOrder order)
{
    for (const auto& [key, value] : client) {
        if (QLineEdit* edit = field(q(key)))
            edit->setText(q(value));
    }
    // The boxes are found by their object names, which equal the saved keys. A saved text that is
    // no longer among the choices is ignored, and the box keeps the selection the constructor
    // made.
    for (QComboBox* box : {m_job_type, m_standard}) {
        const auto it = client.find(box->objectName().toStdString());
        if (it != client.end() && box->findText(q(it->second)) >= 0)
            box->setCurrentIndex(box->findText(q(it->second)));
    }
    m_sheet_order->setCurrentIndex(order == report::SheetOrder::WorkbookRows ? 1 : 0);
    // What the job brought is the starting point, not a change to discard.
    for (const auto& [key, edit] : m_fields)
        m_initial[key] = edit->text();
    m_initial_job = m_job_type->currentIndex();
    m_initial_standard = m_standard->currentIndex();
    m_initial_order = m_sheet_order->currentIndex();
}

// Gives the differences from the workbook, including those that were already saved with the job.
// If the workbook says "Plant 1" and the job had "Plant 2", accepting without a change still
// returns "Plant 2", so the saved edit is kept; typing "Plant 1" back drops the entry.
std::map<std::string, std::string> ClientInfoDialog::edits() const
{
    std::map<std::string, std::string> out;
    for (const auto& [key, edit] : m_fields)
        if (edit->text() != m_workbook.at(key))
            out[key.toStdString()] = edit->text().toStdString();
    if (m_job_type->currentIndex() != m_preset_job)
        out["job_type"] = m_job_type->currentText().toStdString();
    if (m_standard->currentIndex() != m_preset_standard)
        out["reporting_standard"] = m_standard->currentText().toStdString();
    return out;
}

report::SheetOrder ClientInfoDialog::sheet_order() const
{
    return m_sheet_order->currentIndex() == 1 ? report::SheetOrder::WorkbookRows
                                              : report::SheetOrder::PhotoName;
}

// Gives the value of every text field and of both boxes, changed or not, blank ones included.
// These go into the build, while edits() is what the job is told. A report title left blank makes
// report_title_for go on to the workbook's title.
std::map<std::string, std::string> ClientInfoDialog::overrides() const
{
    std::map<std::string, std::string> out;
    for (const auto& [key, edit] : m_fields)
        out[key.toStdString()] = edit->text().toStdString();
    out["reporting_standard"] = m_standard->currentText().toStdString();
    out["job_type"] = m_job_type->currentText().toStdString();
    return out;
}

void ClientInfoDialog::closeEvent(QCloseEvent* event)
{
    // Compares with the state after apply_saved, so details that came with the job do not trigger
    // the question by themselves.
    bool changed = m_job_type->currentIndex() != m_initial_job ||
                   m_standard->currentIndex() != m_initial_standard ||
                   m_sheet_order->currentIndex() != m_initial_order;
    for (const auto& [key, edit] : m_fields)
        changed = changed || edit->text() != m_initial.at(key);
    if (changed) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Discard changes?"),
                        QStringLiteral("Discard your edits and cancel this report build?"),
                        QMessageBox::Discard | QMessageBox::Cancel, this);
        // Enter on the question keeps the dialog open; discarding takes a deliberate choice.
        box.setDefaultButton(QMessageBox::Cancel);
        if (box.exec() != QMessageBox::Discard) {
            event->ignore();
            return;
        }
    }
    QDialog::closeEvent(event);
}

// ---------------------------------------------------------------- progress

BuildProgressDialog::BuildProgressDialog(QWidget* parent) : QDialog(parent)
{
    // The draft time is counted from here, the creation of the dialog, which build_report does
    // shortly before it starts the worker.
    m_clock.start();
    setWindowTitle(QStringLiteral("Building report…"));
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    resize(620, 380);
    auto* root = new QVBoxLayout(this);
    m_log = new QPlainTextEdit;
    m_log->setReadOnly(true);
    root->addWidget(m_log, 1);
    m_bar = new QProgressBar;
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setTextVisible(true);
    root->addWidget(m_bar);
    auto* row = new QHBoxLayout;
    m_second = new QPushButton;
    m_second->setObjectName(QStringLiteral("second"));
    m_second->hide();
    m_main = new QPushButton(QStringLiteral("Building…"));
    m_main->setObjectName(QStringLiteral("main"));
    // Disabled until finish_draft, so finalizing cannot be asked for while there is no draft.
    m_main->setEnabled(false);
    row->addStretch(1);
    row->addWidget(m_second);
    row->addWidget(m_main);
    root->addLayout(row);
    connect(m_main, &QPushButton::clicked, this, &BuildProgressDialog::on_main);
    connect(m_second, &QPushButton::clicked, this, &BuildProgressDialog::on_second);
    _dlg_defaults(this, nullptr);
}

QString BuildProgressDialog::log_text() const { return m_log->toPlainText(); }
int BuildProgressDialog::progress_value() const { return m_bar->value(); }

void BuildProgressDialog::append(const QString& text) { m_log->appendPlainText(text); }

// QProgressBar ignores a value outside its range, so without the clamp a report of 103 would leave
// the bar where it was instead of at 100.
void BuildProgressDialog::set_progress(int percent) { m_bar->setValue(std::clamp(percent, 0, 100)); }

// Called when the draft worker is done. Moves the dialog to DraftReady, where the second button
// opens the Word file and the main one asks for the PDF. The dialog can stay in this state as long
// as the review takes.
void BuildProgressDialog::finish_draft(const QString& draft_path, const QString& output_path)
{
    m_state = State::DraftReady;
    m_draft = draft_path;
    m_output = output_path;
    m_draft_seconds = double(m_clock.elapsed()) / 1000.0;
    append(QString());
    append(QString::fromUtf8("✓ Draft ready in ") + format_duration(*m_draft_seconds) +
           QStringLiteral(". Open the Word file to review the whole report, front to back — "
                          "including the photo pages — then click Finalize."));
    if (!draft_path.isEmpty())
        append(QStringLiteral("Saved: ") + draft_path);
    set_progress(100);
    m_second->setText(QStringLiteral("Open Word file…"));
    m_second->setEnabled(true);
    m_second->show();
    m_main->setText(QString::fromUtf8("Finalize → PDF"));
    m_main->setEnabled(true);
    _dlg_defaults(this, m_main);
}

void BuildProgressDialog::start_finalizing()
{
    m_state = State::Finalizing;
    // Marks where the PDF time begins, so the time spent reviewing the draft and choosing a file
    // name is left out of the total.
    m_finalize_start_ms = m_clock.elapsed();
    append(QString());
    append(QStringLiteral("Finalizing…"));
    set_progress(0);
    m_second->setEnabled(false);
    m_main->setEnabled(false);
}

void BuildProgressDialog::finish_ok(int pages, const QString& pdf_path)
{
    m_state = State::Done;
    m_pdf = pdf_path;
    const double finalize = double(m_clock.elapsed() - m_finalize_start_ms) / 1000.0;
    // Adds up the two working times only. With a draft ready after 95 s, Finalize started at 600 s
    // and the end at 640 s, the PDF took 40 s and the line reads "2:15  (draft 1:35 + PDF 0:40)".
    const double total = m_draft_seconds.value_or(0.0) + finalize;
    append(QString());
    append(QString::fromUtf8("✓ Done — %1 pages.").arg(pages));
    append(pdf_path);
    QString line = QStringLiteral("Report built in ") + format_duration(total);
    // With no draft time recorded, the total is the PDF time alone and the split in brackets is
    // left out.
    if (m_draft_seconds)
        line += QStringLiteral("  (draft ") + format_duration(*m_draft_seconds) +
                QStringLiteral(" + PDF ") + format_duration(finalize) + QLatin1Char(')');
    append(line);
    set_progress(100);
    m_second->hide();
    m_main->setText(QStringLiteral("Open PDF"));
    m_main->setEnabled(true);
    _dlg_defaults(this, m_main);
}

// Ends either step with an error. The text may carry technical details after DETAILS_SEPARATOR:
// the part before the first separator is shown at once, the rest waits behind "Show details".
// Without a separator the second button is hidden.
void BuildProgressDialog::finish_err(const QString& failure)
{
    m_state = State::Failed;
    const qsizetype cut = failure.indexOf(DETAILS_SEPARATOR());
    const QString friendly = cut < 0 ? failure : failure.left(cut);
    m_details = cut < 0 ? QString() : failure.mid(cut + DETAILS_SEPARATOR().size());
    // The second button is shared with the draft step, where it opened the Word file. Its new text
    // goes with the new state, by which on_second decides what a click does.
    m_details_shown = false;
    append(QString());
    append(QString::fromUtf8("⚠ ") + friendly.trimmed());
    set_progress(0);
    if (cut >= 0) {
        m_second->setText(QStringLiteral("Show details"));
        m_second->setEnabled(true);
        m_second->show();
    } else {
        m_second->hide();
    }
    m_main->setText(QStringLiteral("Close"));
    m_main->setEnabled(true);
    _dlg_defaults(this, m_main);
}

void BuildProgressDialog::on_main()
{
    // The same button means finalize, open the PDF or close, depending on the state. While a
    // worker is running it is disabled, and the default branch ignores a click.
    switch (m_state) {
    case State::DraftReady:
        emit finalize_requested();
        break;
    case State::Done:
        // The dialog stays when nothing opened: its log shows the path too.
        if (open_for_user(this, m_pdf, QStringLiteral("PDF")))
            accept();
        break;
    case State::Failed:
        accept();
        break;
    default:
        break;
    }
}

void BuildProgressDialog::on_second()
{
    if (m_state == State::DraftReady) {
        emit open_words_requested();
    } else if (m_state == State::Failed && !m_details_shown) {
        // The details are written to the log once; the flag and the hidden button both stop them
        // from being added again.
        m_details_shown = true;
        append(QString());
        append(QStringLiteral("--- technical details ---"));
        append(m_details.isEmpty() ? QStringLiteral("(none)") : m_details);
        m_second->hide();
    }
}

// Asks only while a build is running; in the other states closing goes ahead at once. No is the
// default, so Enter keeps the build going.
bool BuildProgressDialog::confirm_abandon()
{
    if (!running())
        return true;
    return QMessageBox::question(this, QStringLiteral("Report is still building"),
                                 QStringLiteral("The report is still building. Close anyway and "
                                                "abandon this build?"),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

// The one place where leaving early is decided: Escape comes here by way of QDialog, and the
// window's close button through closeEvent. accept() does not pass through here, but on_main calls
// it only once the run is done or has failed.
void BuildProgressDialog::reject()
{
    if (confirm_abandon())
        QDialog::reject();
}

void BuildProgressDialog::closeEvent(QCloseEvent* event)
{
    // reject() asks; a second question from the close event would repeat it.
    event->ignore();
    // With the event ignored, the window stays unless reject() itself closes the dialog, which
    // then ends exec() in build_report.
    reject();
}

// ---------------------------------------------------------------- the run

ReportBuildRun::SaveChooser& ReportBuildRun::save_chooser()
{
    // Returned by reference so that a caller can put another chooser in its place. The static is
    // shared by all runs in the process, so a replacement holds until it is set back.
    static SaveChooser chooser = [](QWidget* parent, const QString& title,
                                    const QString& proposed, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, proposed, filter);
    };
    return chooser;
}

ReportBuildRun::ReportBuildRun(QWidget* view, QObject* parent)
    : QObject(parent), m_view(view)
{
}

// Drops the names and folders worked out for the last build. The stored request, overrides and
// sheet order stay until the next build_report replaces them.
void ReportBuildRun::forget()
{
    m_proposed_path.clear();
    m_default_name.clear();
    m_save_hint_dir.clear();
    m_draft_path.clear();
}

// Starts one worker, for the draft or for the PDF. Everything except the output path and the mode
// comes from members, so both steps build from the same request, and m_dialog must already point
// at the open dialog.
BuildWorker* ReportBuildRun::start_worker(bool draft, const QString& out_pdf)
{
    BuildArgs args;
    args.workbook = m_request.workbook;
    args.photos = m_request.photos;
    args.out_pdf = out_pdf;
    args.include = m_request.include;
    args.links = m_request.links;
    args.units = m_settings.units();
    args.prop_overrides = m_overrides;
    args.sheet_order = m_sheet_order;
    args.soffice = m_soffice;
    // Each worker gets a flag of its own. A worker that was abandoned keeps its set flag through
    // the shared pointer, and a later one starts with a clear flag.
    m_abandoned = std::make_shared<std::atomic_bool>(false);
    args.abandoned = m_abandoned;
    auto* worker = new BuildWorker(draft ? BuildWorker::Mode::Draft : BuildWorker::Mode::Finalize,
                                   std::move(args));
    BuildProgressDialog* dialog = m_dialog;
    // The receivers live on this thread: every signal arrives queued. A
    // dialog closed early is gone and its connections with it, while the
    // worker finishes what it writes.
    const auto queued = Qt::QueuedConnection;
    connect(worker, &BuildWorker::line, dialog, &BuildProgressDialog::append, queued);
    connect(worker, &BuildWorker::progress, dialog, &BuildProgressDialog::set_progress, queued);
    connect(worker, &BuildWorker::failed, dialog, &BuildProgressDialog::finish_err, queued);
    if (draft) {
        // Copied here so that the lambda has the path as it was when the worker started, even if
        // m_proposed_path changes before the signal is handled.
        const QString proposed = m_proposed_path;
        connect(worker, &BuildWorker::drafted, dialog,
                [this, dialog, proposed](const QString& docx) {
                    m_draft_path = docx;
                    dialog->finish_draft(docx, proposed);
                }, queued);
    } else {
        connect(worker, &BuildWorker::done, dialog, &BuildProgressDialog::finish_ok, queued);
    }
    // Comes after all the connections, so no signal sent early by the worker is missed.
    start_detached(worker);
    return worker;
}

// Each check returns before a worker is started, so a refused or cancelled build writes no draft.
// Once the dialog is open the call blocks until it closes, and finalizing happens inside that
// wait.
void ReportBuildRun::build_report(const BuildRequest& request)
{
    QWidget* parent = m_view;
    // 1-3: the engine, a workbook, photos.
    if (!engine_status().report_error.isEmpty()) {
        QMessageBox::critical(parent, QStringLiteral("Missing packages"),
                              QStringLiteral("Could not load the report engine:\n") +
                                  engine_status().report_error);
        return;
    }
    if (request.workbook.isEmpty()) {
        QMessageBox::warning(parent, QStringLiteral("Select a workbook"),
                             QStringLiteral("Choose the inspection Excel file first."));
        return;
    }
    if (request.photos.isEmpty()) {
        QMessageBox::warning(parent, QStringLiteral("Select photos"),
                             QStringLiteral("Choose your radiometric JPEGs first."));
        return;
    }
    // A build closed early may still be writing; a second one could write
    // the same draft and PDF at the same time.
    if (BuildWorker::running() > 0) {
        QMessageBox::information(parent, QStringLiteral("Report is still building"),
                                 QStringLiteral("The build you closed is still finishing in the "
                                                "background. Build again in a moment."));
        return;
    }
    if (!_exiftool_available()) {
        QMessageBox::critical(
            parent, QStringLiteral("exiftool not found"),
            QStringLiteral("KVR Suite can't find exiftool, which it uses to read temperatures and "
                           "camera details from your radiometric photos. Building now would "
                           "produce a report with no measurements.\n\nFix: make sure exiftool.exe "
                           "is in the KVR Suite program folder (it ships inside the download). If "
                           "you moved or copied the program, re-extract the original zip so "
                           "exiftool.exe sits next to the app."));
        return;
    }
    if (!_word_available()) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("LibreOffice not found"),
                        QStringLiteral("KVR Suite uses LibreOffice to turn the report into a PDF, "
                                       "and LibreOffice doesn't appear to be installed on this PC."),
                        QMessageBox::NoButton, parent);
        box.setInformativeText(QStringLiteral(
            "You can still build and review the Word draft (.docx), but the final PDF step will "
            "fail until LibreOffice is installed."));
        QPushButton* anyway = box.addButton(QStringLiteral("Build draft anyway"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(anyway);
        box.exec();
        // Closing the box in any way other than the "Build draft anyway" button ends here and
        // cancels the build.
        if (box.clickedButton() != anyway)
            return;
    }
    const report::Branding branding = report::load_branding();
    // The reminder appears while the company name is empty and the user has not yet passed it by.
    // Going on with the build stores the skip flag, so it is not asked again; choosing the setup
    // ends this build and leaves the flag unset.
    if (branding.company_name.empty() &&
        !m_settings.get_bool(QStringLiteral("general/skip_brand_prompt"))) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Add your company details?"),
                        QStringLiteral("Your company details aren't set up yet, so this report "
                                       "will have no company name and a placeholder logo on the "
                                       "cover."),
                        QMessageBox::NoButton, parent);
        box.setInformativeText(QStringLiteral("Set them once and every report is branded automatically."));
        QPushButton* setup = box.addButton(QStringLiteral("Set up Company Info…"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Build anyway"), QMessageBox::RejectRole);
        box.exec();
        if (box.clickedButton() == setup) {
            open_company_info(parent);
            return;
        }
        m_settings.set(QStringLiteral("general/skip_brand_prompt"), true);
        m_settings.sync();
    }
    // The job's confirmed details hold also when the confirmation is off.
    std::map<std::string, std::string> overrides = request.client;
    report::SheetOrder sheet_order = request.sheet_order;
    // With the confirmation off, the job's saved details go into the build as they are, and the
    // standard is filled in from the settings below if they lack one. With it on, the dialog's
    // full set of values replaces them.
    if (m_settings.get_bool(QStringLiteral("general/confirm_client_info"))) {
        ClientInfoDialog info(parent, request.props, q(branding.job_type),
                              m_settings.get_string(QStringLiteral("reporting/standard")));
        info.apply_saved(request.client, request.sheet_order);
        info.setStyleSheet(current_qss());
        if (info.exec() != QDialog::Accepted)
            return;
        overrides = info.overrides();
        sheet_order = info.sheet_order();
        // The callback gets only the differences from the workbook, while the build uses the full
        // set. It runs before the remaining checks, so the confirmed details have been handed over
        // even if the build stops further down.
        if (on_client_confirmed)
            on_client_confirmed(info.edits(), sheet_order);
    }

    // Preparing the run.
    if (!overrides.count("reporting_standard"))
        overrides["reporting_standard"] =
            m_settings.get_string(QStringLiteral("reporting/standard")).toStdString();
    const QString title = report_title_for(q(overrides.count("report_title") ? overrides["report_title"] : ""),
                                           q(request.props.report_title), request.workbook);
    m_default_name = default_file_name(title);
    // The folder of the last PDF chosen in _finalize_report, empty until there has been one.
    const QString remembered = m_settings.get_string(QStringLiteral("folders/last_dir"));
    const QString workbook_dir = QFileInfo(request.workbook).absolutePath();
    // The draft is the user's, so a folder chosen instead stays after the run.
    const DraftFolder draft_folder = choose_draft_folder(request.workbook, remembered);
    const QString job_folder = draft_folder.folder;
    // A PDF path, though only the draft is made in this step: the Word file's name and folder are
    // derived from it by review_docx_for.
    m_proposed_path = QDir(job_folder).filePath(m_default_name);
    // A workbook folder the draft may not use (the program's own, which an
    // update replaces, or one that takes no files) is no place to propose
    // for the PDF either.
    m_save_hint_dir = !draft_folder.why.isEmpty() ? job_folder
                      : !workbook_dir.isEmpty()   ? workbook_dir
                                                  : remembered;

    if (request.include.empty()) {
        QMessageBox::warning(parent, QStringLiteral("No assets selected"),
                             QStringLiteral("No assets are checked, so the report would be "
                                            "empty.\n\nCheck at least one asset in the list "
                                            "before building."));
        return;
    }
    // The user was told to edit the draft in Word: an edited draft is kept.
    QString kept_draft;
    // Finalizing derives the Word file's path with the same function, which is what lets it tell
    // whether the chosen PDF belongs beside this draft or needs a copy.
    const QString draft_path =
        q(report::review_docx_for(std::filesystem::path(m_proposed_path.toStdString())).string());
    // Must come before the worker starts, since the worker writes to this same path. False means
    // the build is not to go on.
    if (!keep_edited_draft(parent, draft_path, &kept_draft))
        return;
    // Stored only now that nothing further can cancel the build, because both workers read these
    // members. Finalizing thus uses what was confirmed here, even if the caller's request has
    // changed since.
    m_request = request;
    m_overrides = overrides;
    m_sheet_order = sheet_order;

    auto* dialog = new BuildProgressDialog(parent);
    dialog->setStyleSheet(current_qss());
    // Set before start_worker, which connects the worker's signals to it.
    m_dialog = dialog;
    dialog->append(QStringLiteral("Workbook : ") + QFileInfo(request.workbook).fileName());
    dialog->append(QStringLiteral("Photos   : %1 selected from %2")
                       .arg(request.photos.size())
                       .arg(QDir::toNativeSeparators(request.photo_folder)));
    if (!draft_folder.why.isEmpty())
        dialog->append(QStringLiteral("Draft folder: ") + QDir::toNativeSeparators(job_folder) +
                       QStringLiteral("  (") + draft_folder.why +
                       QStringLiteral("; you choose where the PDF goes when you finalize)"));
    if (!kept_draft.isEmpty())
        dialog->append(QStringLiteral("Your edited draft was kept as: ") +
                       QDir::toNativeSeparators(kept_draft));
    dialog->append(QString());
    dialog->append(QString::fromUtf8("Step 1 of 2 — building an editable draft…"));
    dialog->append(QString());
    connect(dialog, &BuildProgressDialog::finalize_requested, this, &ReportBuildRun::_finalize_report);
    connect(dialog, &BuildProgressDialog::open_words_requested, this, [this, dialog] {
        open_for_user(dialog, m_draft_path, QStringLiteral("Word file"));
    });
    // The worker can start before the dialog is shown, because its queued signals wait until
    // exec() runs the event loop.
    start_worker(true, m_proposed_path);
    m_build_active = true;
    if (on_build_active)
        on_build_active(true);
    // Stays here through the draft, the review and the PDF; _finalize_report runs from inside this
    // loop.
    dialog->exec();
    // Only these two states mean that a worker was still busy when the dialog closed. Closing at
    // DraftReady leaves the finished draft where it is, with nothing to stop.
    if (dialog->state() == BuildProgressDialog::State::Building ||
        dialog->state() == BuildProgressDialog::State::Finalizing) {
        // Abandoned: the conversion stops now, and the engine leaves the
        // earlier draft and PDF alone when it notices.
        if (m_abandoned)
            m_abandoned->store(true);
        // Comes after the flag is set, so a worker whose conversion is cut short finds the build
        // already marked as abandoned.
        report::stop_converters();
    }
    m_build_active = false;
    if (on_build_active)
        on_build_active(false);
    // Cleared before the delete so that the member does not point at a deleted dialog;
    // _finalize_report returns at once when it is null.
    m_dialog = nullptr;
    delete dialog;
}

// Asks where the PDF goes, puts the Word file beside it and starts the second worker. Every early
// return leaves the dialog in DraftReady, so the user can correct the problem and click Finalize
// again.
void ReportBuildRun::_finalize_report()
{
    BuildProgressDialog* dialog = m_dialog;
    if (!dialog)
        return;
    const QString proposed = QDir(m_save_hint_dir).filePath(
        m_default_name.isEmpty() ? QStringLiteral("IR Report.pdf") : m_default_name);
    QString chosen = save_chooser()(dialog, QStringLiteral("Save report as"), proposed,
                                    QStringLiteral("PDF (*.pdf)"));
    if (chosen.isEmpty())
        return;
    // Remembered as soon as a name is chosen, so the folder is kept for next time even if the
    // checks below refuse this save.
    m_settings.set(QStringLiteral("folders/last_dir"), QFileInfo(chosen).absolutePath());
    // Added before the paths are checked and paired, so all that follows works with the final
    // name: "report" becomes "report.pdf", and "report.PDF" stays as it is.
    if (!chosen.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive))
        chosen += QStringLiteral(".pdf");
    const QString paired =
        q(report::review_docx_for(std::filesystem::path(chosen.toStdString())).string());
    // Both paths come from the same drafted signal; the dialog's copy serves when forget() has
    // cleared the run's own.
    const QString draft = m_draft_path.isEmpty() ? dialog->draft_path() : m_draft_path;
    // The draft is copied beside the chosen PDF: neither may land on one of
    // the job's own files.
    try {
        std::vector<std::filesystem::path> photos;
        for (const QString& p : m_request.photos)
            photos.emplace_back(QFile::encodeName(p).toStdString());
        const report::PhotoSource source = photos;
        // Reports a bad destination by throwing, and runs before any file is copied or moved
        // aside, so a refusal leaves the folder as it was.
        report::check_report_output(std::filesystem::path(QFile::encodeName(chosen).toStdString()),
                                    std::filesystem::path(QFile::encodeName(m_request.workbook).toStdString()),
                                    &source, report::template_files());
    } catch (const report::BadOutputPath& e) {
        QMessageBox::critical(dialog, QStringLiteral("Save failed"),
                              QStringLiteral("Could not save the report there:\n") + QString::fromUtf8(e.what()));
        return;
    }
    // When the PDF goes to the place the draft was built for, the paired Word file is the draft
    // itself. Copying is skipped then, as it would ask about replacing the very file the user has
    // just reviewed.
    if (QFileInfo(paired).absoluteFilePath() != QFileInfo(draft).absoluteFilePath()) {
        // A Word file already beside the chosen PDF may hold the user's
        // edits: the same rule as a rebuild keeps it.
        QString kept;
        bool placed = false;
        const QString error = copy_draft(draft, paired, chosen, [&] {
            return keep_edited_draft(dialog, paired, &kept, Replacing::Finalize);
        }, &placed);
        // Nothing was placed, by failure or by cancel, so an edited Word file already moved aside
        // gets its old name back. An empty error means a cancel, which needs no message.
        if (!placed) {
            if (!kept.isEmpty())
                QFile::rename(kept, paired);
            if (!error.isEmpty())
                QMessageBox::critical(dialog, QStringLiteral("Save failed"),
                                      QStringLiteral("Could not save the report there:\n") + error);
            return;
        }
        // The copy is recorded as the engine records a draft, so the next
        // finalize here replaces it without asking while it is untouched.
        remember_built_draft(paired);
        if (!kept.isEmpty())
            dialog->append(QStringLiteral("Your edited Word file was kept as: ") +
                           QDir::toNativeSeparators(kept));
        // The report's calendar download link points beside the report.
        const QString report_folder = QFileInfo(paired).absolutePath();
        // Returns the names that could not be copied. This does not stop the PDF: the log names
        // the files and both folders, so the user can copy them by hand.
        const std::vector<std::string> not_carried = report::carry_calendar_files(
            std::filesystem::path(draft.toStdString()), std::filesystem::path(report_folder.toStdString()));
        if (!not_carried.empty()) {
            QStringList names;
            for (const std::string& name : not_carried)
                names << q(name);
            dialog->append(QStringLiteral("⚠ Could not copy %1 beside the report, so its calendar download "
                                          "link will not open there. Copy it from %2 into %3.")
                               .arg(names.join(QStringLiteral(", ")),
                                    QDir::toNativeSeparators(QFileInfo(draft).absolutePath()),
                                    QDir::toNativeSeparators(report_folder)));
        }
    }
    m_proposed_path = chosen;
    // Called before the worker starts, so the buttons are disabled and the PDF time is running
    // before any result can come in.
    dialog->start_finalizing();
    // The worker is given the PDF's path but not the draft's, which is why the Word file had to be
    // in place beside it first.
    start_worker(false, chosen);
}

}  // namespace kvr::app
