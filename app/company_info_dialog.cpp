/*
 * Shows the stored company details in a form, writes them back on request, and moves them between
 * computers as a JSON file. Text fields and the job type stay in the widgets until save() puts
 * them into the branding store, while uploaded images and an imported logo go to the store at
 * once. Import fills the form only, so its texts still need a save; export takes texts from the
 * form but the logo from the store. BrandingInUse counts the holders that need the store
 * unchanged, and the code here checks it before each write.
 */
#include "app/company_info_dialog.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QVBoxLayout>

#include "report/branding.h"
#include "report/company_info.h"

namespace kvr::app {

namespace {

// A count, not a flag, because holds can overlap: with two workers alive it is 2, and when one is
// destroyed it drops to 1 and the store stays held.
std::atomic<int> g_branding_holders{0};

QString from_path(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }
std::filesystem::path to_path(const QString& s) { return std::filesystem::path(s.toStdString()); }

}  // namespace

BrandingInUse::BrandingInUse() { ++g_branding_holders; }
BrandingInUse::~BrandingInUse() { --g_branding_holders; }
// The answer is a momentary reading and reserves nothing, so code that writes to the store asks
// right before writing.
bool BrandingInUse::held() { return g_branding_holders.load() > 0; }

// Returns a mutable reference to one shared pair of functions. Replacing a member redirects the
// file choice in every dialog of the process, which lets the upload, import and export paths run
// without a native file window. Both defaults return an empty string when the user cancels, and
// callers rely on that.
CompanyInfoDialog::Choosers& CompanyInfoDialog::choosers()
{
    static Choosers c{
        [](QWidget* parent, const QString& title, const QString& filter) {
            return QFileDialog::getOpenFileName(parent, title, QString(), filter);
        },
        [](QWidget* parent, const QString& title, const QString& proposed,
           const QString& filter) {
            return QFileDialog::getSaveFileName(parent, title, proposed, filter);
        }};
    return c;
}

// Builds the form from FIELDS(), so a new entry there gets its input, its saving and its export
// without changes here. The widgets must exist before refresh_status() and the guard's callbacks
// use them, which is why those come last.
CompanyInfoDialog::CompanyInfoDialog(QWidget* parent) : GuardedDialog(parent)
{
    setWindowTitle(QStringLiteral("Company Info"));
    setMinimumWidth(480);

    auto* root = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral(
        "Saved on this computer and used on every report you create. Change it any time."));
    intro->setWordWrap(true);
    root->addWidget(intro);

    const report::Branding stored = report::load_branding();

    auto* form = new QFormLayout;
    for (const CompanyField& f : FIELDS()) {
        const QString key = QString::fromLatin1(f.key);
        const QString value = QString::fromStdString(stored.*f.member);
        const QString label = QString::fromLatin1(f.label) + QLatin1Char(':');
        // Each key lands in exactly one of the two maps, m_texts or m_lines; field_text() and
        // set_field_text() depend on that to find the widget.
        if (f.multi_line) {
            auto* edit = new QPlainTextEdit;
            edit->setObjectName(key);
            edit->setFixedHeight(46);
            // Without this, Tab would insert a tab character into the text instead of moving on to
            // the next field.
            edit->setTabChangesFocus(true);
            edit->setPlainText(value);
            m_texts.insert(key, edit);
            form->addRow(label, edit);
        } else {
            auto* edit = new QLineEdit(value);
            edit->setObjectName(key);
            m_lines.insert(key, edit);
            form->addRow(label, edit);
        }
    }
    m_job_type = new QComboBox;
    m_job_type->setObjectName(QStringLiteral("job_type"));
    m_job_type->addItems(JOB_TYPES());
    const int job_index = JOB_TYPES().indexOf(QString::fromStdString(stored.job_type));
    // A stored job type that isn't in the list gives index -1, and max(0, -1) selects entry 0,
    // "Insurance". The next save then writes that choice over the unknown one.
    m_job_type->setCurrentIndex(std::max(0, job_index));
    form->addRow(QStringLiteral("Job type:"), m_job_type);
    root->addLayout(form);

    // status is a reference to the member pointer, so the call itself sets m_logo_status and its
    // siblings. The name also yields the object names: "logo" gives "logo_status" and
    // "logo_upload".
    auto image_row = [&](QLabel*& status, const QString& button_text, const QString& name,
                         void (CompanyInfoDialog::*slot)()) {
        auto* row = new QHBoxLayout;
        status = new QLabel;
        status->setObjectName(name + QStringLiteral("_status"));
        auto* button = new QPushButton(button_text);
        button->setObjectName(name + QStringLiteral("_upload"));
        connect(button, &QPushButton::clicked, this, slot);
        row->addWidget(status, 1);
        row->addWidget(button);
        root->addLayout(row);
    };
    image_row(m_logo_status, QStringLiteral("Upload logo…"), QStringLiteral("logo"),
              &CompanyInfoDialog::upload_logo);
    image_row(m_overlay_status, QStringLiteral("Upload overlay logo…"), QStringLiteral("overlay"),
              &CompanyInfoDialog::upload_overlay_logo);
    image_row(m_signature_status, QStringLiteral("Upload signature…"),
              QStringLiteral("signature"), &CompanyInfoDialog::upload_signature);
    auto* hint = new QLabel(QStringLiteral(
        "PNG or JPG — resized automatically. The report logo brands the report cover/footer; "
        "the overlay logo is the watermark on each thermal photo (falls back to the report "
        "logo if you don't set one)."));
    hint->setWordWrap(true);
    root->addWidget(hint);

    auto* buttons = new QHBoxLayout;
    auto* import_button = new QPushButton(QStringLiteral("Import…"));
    import_button->setToolTip(
        QStringLiteral("Load company info (and logo) from a file exported on another computer"));
    auto* export_button = new QPushButton(QStringLiteral("Export…"));
    export_button->setToolTip(
        QStringLiteral("Save your company info (and logo) to a file to move to another computer"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    m_save = new QPushButton(QStringLiteral("Save"));
    buttons->addWidget(import_button);
    buttons->addWidget(export_button);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(m_save);
    root->addLayout(buttons);
    connect(import_button, &QPushButton::clicked, this, &CompanyInfoDialog::import_info);
    connect(export_button, &QPushButton::clicked, this, &CompanyInfoDialog::export_info);
    connect(cancel, &QPushButton::clicked, this, &CompanyInfoDialog::reject);
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });

    refresh_status();
    _dlg_defaults(this, m_save);
    // The guard gets the form's state and the save action as callbacks, so both work on what the
    // widgets hold when they are called and not on a copy taken here.
    install_guard({[this] { return snapshot(); }, QStringLiteral("your company info"),
                   [this] { return save(); }, true});
}

// QMap::value() gives a null pointer for a key it lacks, so the two lookups can simply be tried in
// turn. A key in neither map reads as an empty text.
QString CompanyInfoDialog::field_text(const QString& key) const
{
    if (auto* e = m_lines.value(key))
        return e->text();
    if (auto* e = m_texts.value(key))
        return e->toPlainText();
    return {};
}

// An unknown key is ignored. The text goes in untrimmed; trimming happens where the form is read
// for saving, export or comparison.
void CompanyInfoDialog::set_field_text(const QString& key, const QString& text)
{
    if (auto* e = m_lines.value(key))
        e->setText(text);
    else if (auto* t = m_texts.value(key))
        t->setPlainText(text);
}

QString CompanyInfoDialog::job_type() const { return m_job_type->currentText(); }
QString CompanyInfoDialog::logo_status() const { return m_logo_status->text(); }
QString CompanyInfoDialog::overlay_status() const { return m_overlay_status->text(); }
QString CompanyInfoDialog::signature_status() const { return m_signature_status->text(); }

// Flattens the form into "key=value" strings that can be compared for unsaved changes. Values are
// trimmed just as save() trims them, so typing "Acme " over "Acme" is no change. Images are left
// out because an upload is already in the store and leaves nothing to save.
QVariant CompanyInfoDialog::snapshot() const
{
    // QMap iterates in key order, which is the comparison order we want.
    QStringList state;
    QMap<QString, QString> values;
    for (const CompanyField& f : FIELDS())
        values.insert(QString::fromLatin1(f.key), field_text(QString::fromLatin1(f.key)).trimmed());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        state << it.key() + QLatin1Char('=') + it.value();
    state << QStringLiteral("job_type=") + job_type();
    return state;
}

// Reads the state from the files on disk, not from what was last uploaded, so it has to run again
// after each attempt to store an image.
void CompanyInfoDialog::refresh_status()
{
    auto mark = [](const std::filesystem::path& p, const char* otherwise) {
        // With an error code, exists() doesn't throw; a path that can't be examined counts as
        // absent and shows the fallback wording.
        std::error_code ec;
        return std::filesystem::exists(p, ec) ? QStringLiteral("uploaded ✓")
                                              : QString::fromUtf8(otherwise);
    };
    m_logo_status->setText(QStringLiteral("Report logo: ") +
                           mark(report::branding_logo(), "using built-in logo"));
    m_overlay_status->setText(QStringLiteral("Overlay logo: ") +
                              mark(report::overlay_logo_path(), "using report logo"));
    m_signature_status->setText(QStringLiteral("Signature: ") +
                                mark(report::signature_path(), "not set (optional)"));
}

// Returns true only once the store has accepted the values and the dialog has been accepted. The
// guard uses the same method, so the result must stay truthful: on false the dialog remains open
// with the user's input intact.
bool CompanyInfoDialog::save()
{
    report::Branding b;
    for (const CompanyField& f : FIELDS())
        b.*f.member = field_text(QString::fromLatin1(f.key)).trimmed().toStdString();
    b.job_type = job_type().toStdString();
    // The order matters: while the store is held, the short circuit keeps save_branding() from
    // being called at all.
    if (BrandingInUse::held() || !report::save_branding(b)) {
        QMessageBox::warning(this, QStringLiteral("Company Info"),
                             QStringLiteral("Could not save — check folder permissions."));
        return false;
    }
    QMessageBox::information(this, QStringLiteral("Company Info"),
                             QStringLiteral("Saved. It will be used on every report you build."));
    // Set before accept(), since accept() is what closes the dialog. A failed save has returned
    // earlier and leaves the guard in force.
    if (guard())
        guard()->set_bypass(true);
    accept();
    return true;
}

void CompanyInfoDialog::upload_logo() { upload(ImageKind::Logo); }
void CompanyInfoDialog::upload_overlay_logo() { upload(ImageKind::Overlay); }
void CompanyInfoDialog::upload_signature() { upload(ImageKind::Signature); }

// One path serves the three image kinds; only the wording and the store function differ. The
// chosen image takes effect immediately, so cancelling the dialog afterwards doesn't bring the
// earlier one back.
void CompanyInfoDialog::upload(ImageKind kind)
{
    struct Texts {
        const char* chooser;
        const char* title;
        const char* saved;
        const char* failed;
    };
    static const Texts logo{"Choose a logo image", "Logo", "Logo saved.",
                            "Could not read that image. Try a PNG or JPG."};
    static const Texts overlay{"Choose an overlay (watermark) logo", "Overlay logo",
                               "Overlay logo saved.", "Could not save the overlay logo."};
    static const Texts signature{
        "Choose a signature image", "Signature",
        "Signature saved. It will appear on the report cover letter and the Report Conclusion.",
        "Could not save the signature image."};
    const Texts& t = kind == ImageKind::Logo ? logo : kind == ImageKind::Overlay ? overlay : signature;

    const QString picked = choosers().open(this, QString::fromUtf8(t.chooser),
                                           QStringLiteral("Images (*.png *.jpg *.jpeg)"));
    if (picked.isEmpty())
        return;
    // Stays empty when the store is held as well as when the store function fails, so both cases
    // end in the warning below.
    std::optional<std::filesystem::path> stored;
    // Asked after the chooser has closed, not before, because the user may leave it open for a
    // long time and the earlier answer would be stale.
    if (!BrandingInUse::held()) {
        const auto source = to_path(picked);
        stored = kind == ImageKind::Logo      ? report::save_logo(source)
                 : kind == ImageKind::Overlay ? report::save_overlay_logo(source)
                                              : report::save_signature(source);
    }
    refresh_status();
    if (stored)
        QMessageBox::information(this, QString::fromUtf8(t.title), QString::fromUtf8(t.saved));
    else
        QMessageBox::warning(this, QString::fromUtf8(t.title), QString::fromUtf8(t.failed));
}

// Builds the document from the form, so edits that haven't been saved are exported too. The job
// type, overlay logo and signature aren't part of it. The ordered JSON type keeps insertion order,
// which puts "_type" first and the fields in form order.
nlohmann::ordered_json CompanyInfoDialog::export_document() const
{
    nlohmann::ordered_json doc;
    doc["_type"] = report::COMPANY_INFO_TYPE;
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    for (const CompanyField& f : FIELDS())
        info[f.key] = field_text(QString::fromLatin1(f.key)).trimmed().toStdString();
    doc["company_info"] = std::move(info);
    // The logo is the stored file, encoded as Base64 because JSON can't carry raw bytes. If there
    // is none or it can't be opened, the key is left out and the export still succeeds.
    QFile logo(from_path(report::branding_logo()));
    if (logo.exists() && logo.open(QIODevice::ReadOnly))
        doc["logo_png_b64"] = logo.readAll().toBase64().toStdString();
    return doc;
}

// With the company name "Acme" the proposal is "Acme - QIR company info.json"; a blank name gives
// "Company - QIR company info.json".
QString CompanyInfoDialog::proposed_export_name() const
{
    QString name = field_text(QStringLiteral("company_name")).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Company");
    return name + QStringLiteral(" - QIR company info.json");
}

void CompanyInfoDialog::export_info()
{
    QString path = choosers().save(this, QStringLiteral("Export company info"),
                                   proposed_export_name(),
                                   QStringLiteral("Company info (*.json)"));
    if (path.isEmpty())
        return;
    // The test ignores case, so "info.JSON" is kept as it is while "info" becomes "info.json".
    if (!path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive))
        path += QStringLiteral(".json");
    QString error;
    // Serialising can throw, for instance when a string isn't valid UTF-8. Caught here, it ends in
    // the same warning as a write error and doesn't escape from a button's slot.
    try {
        const std::string text = export_document().dump(2) + "\n";
        // QSaveFile writes to a temporary file and replaces the target only in commit(). If any
        // step before that fails, an earlier export under the same name is left as it was.
        QSaveFile out(path);
        // A short write counts as a failure too, hence the comparison of sizes; commit() is
        // reached only after the complete text was accepted.
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(text.data(), qint64(text.size())) != qint64(text.size()) || !out.commit())
            error = out.errorString();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Export"),
                             QStringLiteral("Could not export:\n") + error);
        return;
    }
    QMessageBox::information(this, QStringLiteral("Export"),
                             QStringLiteral("Company info exported.\n\nCopy this file to another "
                                            "computer, open Company Info there, and click Import."));
}

// Replaces the form's texts with those of a file. Nothing in the form changes until the whole file
// has been parsed, so a refused file leaves the user's input alone. The job type isn't in the file
// and keeps its current choice.
void CompanyInfoDialog::import_info()
{
    const QString path =
        choosers().open(this, QStringLiteral("Import company info"),
                        QStringLiteral("Company info (*.json);;All files (*.*)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QMessageBox::warning(this, QStringLiteral("Import"), read_error_text(file.errorString()));
        return;
    }
    QString error;
    const auto imported = parse_company_import(file.readAll(), &error);
    if (!imported) {
        QMessageBox::warning(this, QStringLiteral("Import"), error);
        return;
    }
    // Each field is overwritten, also with an empty text where the file has no value. The store
    // still has the old texts, so cancelling undoes this part of the import.
    for (auto it = imported->fields.cbegin(); it != imported->fields.cend(); ++it)
        set_field_text(it.key(), it.value());
    // The logo goes to the store at once, as an upload does; when it cannot,
    // the earlier logo stays and the user is told, not left to find out on
    // the next report's cover.
    QString logo_problem = imported->logo_problem;
    // Entered only for a logo that could be decoded. For an unreadable one, logo_problem already
    // carries the reason from the parser and the store isn't touched.
    if (imported->logo_png) {
        if (BrandingInUse::held()) {
            logo_problem = QStringLiteral("A report is building right now and reads your logo. "
                                          "Import the file again once the build has finished.");
        } else {
            // The store resizes and re-encodes from a file.
            QTemporaryFile tmp(QDir::tempPath() + QStringLiteral("/kvr_import_logo_XXXXXX.png"));
            // The flush is needed because save_logo() opens the file by name and wouldn't see
            // bytes still in this object's buffer. The temporary file is deleted when tmp goes out
            // of scope, so the logo has to be stored inside this block.
            if (!tmp.open() || tmp.write(*imported->logo_png) != imported->logo_png->size() ||
                !tmp.flush())
                logo_problem = QStringLiteral("It could not be unpacked: ") + tmp.errorString();
            else if (!report::save_logo(to_path(tmp.fileName())))
                logo_problem = QStringLiteral("It could not be saved in your data folder; check "
                                              "that you can write there.");
        }
        refresh_status();
    }
    // A logo problem from either source, the parser or the store, is reported here after the texts
    // are already in the form, so the message has to say that only the logo was left behind.
    if (!logo_problem.isEmpty()) {
        QMessageBox::warning(
            this, QStringLiteral("Import"),
            QStringLiteral("Company info loaded into the form, but its logo was not imported; "
                           "your earlier logo is kept.\n\n") +
                logo_problem +
                QStringLiteral("\n\nReview the form, then click Save to keep it."));
        return;
    }
    QMessageBox::information(
        this, QStringLiteral("Import"),
        QStringLiteral("Company info loaded into the form. Review it, then click Save to keep it."));
}

// Opens the dialog modally and returns true when it was accepted, which in this class happens in
// save() after a successful write. Callers can take false as no saved texts, but images uploaded
// before a cancel are stored all the same.
bool open_company_info(QWidget* parent)
{
    // Refusing up front spares the user from filling in a form that couldn't be saved. The checks
    // at each write remain, as this one covers only the moment of opening.
    if (BrandingInUse::held()) {
        QMessageBox::information(parent, QStringLiteral("Company Info"),
                                 QStringLiteral("A report is building right now and reads your "
                                                "company info. Open Company Info again once "
                                                "the build has finished."));
        return false;
    }
    CompanyInfoDialog dialog(parent);
    dialog.setStyleSheet(current_qss());
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace kvr::app
