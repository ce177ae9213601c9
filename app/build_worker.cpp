#include "app/build_worker.h"

#include <exception>
#include <filesystem>
#include <typeinfo>

#include <poppler-document.h>

#include <QPointer>
#include <QRegularExpression>

#include "app/company_info_dialog.h"
#include "base/user_error.h"
#include "report/report_build.h"

namespace kvr::app {

namespace {

int g_running = 0;  // GUI thread only

std::filesystem::path to_path(const QString& s) { return std::filesystem::path(s.toStdString()); }

bool has_any(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (text.contains(QLatin1String(w)))
            return true;
    return false;
}

// "com" and "word" are looked for as words: as parts of words they turn up
// in every other message ("company", "password") and would blame the PDF.
bool has_word(const QString& text, const char* word)
{
    const QRegularExpression re(QStringLiteral("\\b%1\\b").arg(QLatin1String(word)));
    return re.match(text).hasMatch();
}

}  // namespace

std::pair<QString, QString> _friendly_build_error(const QString& message, const QString& trace)
{
    const QString text = (message + QLatin1Char(' ') + trace).toLower();
    // "LibreOffice" is how the converter names its own route in the list of
    // routes tried, so its failures read as a PDF failure too.
    if ((has_word(text, "word") &&
         (has_word(text, "com") || has_any(text, {"convert", "dispatch"}))) ||
        text.contains(QLatin1String("libreoffice")))
        return {QStringLiteral("Couldn't create the PDF."),
                QStringLiteral("Make sure LibreOffice is installed on this PC and isn't stuck on "
                               "an open dialog box, then build again. Your Word draft is "
                               "unaffected.")};
    if (has_any(text, {"permission", "being used by another process", "winerror 32"}))
        return {QStringLiteral("A file the report needs is locked by another program."),
                QStringLiteral("Close the report PDF/Word document if it's open, pause "
                               "Dropbox/OneDrive sync for the job folder, then build again.")};
    if (text.contains(QLatin1String("memory")))
        return {QStringLiteral("The computer ran out of memory while building."),
                QStringLiteral("Close other large programs and build again. Very large jobs "
                               "build more reliably right after restarting KVR Suite.")};
    return {QStringLiteral("Something went wrong while building the report."),
            QString::fromUtf8("Try building again. If it happens twice, use Help ▸ Send Feedback "
                              "(the crash details attach automatically) and we'll get you going.")};
}

QString failure_text(const QString& message, const QString& trace, bool user_error)
{
    // A user error already says what went wrong and what to do, in words
    // written for the user; a guess from keywords could only blur it.
    if (user_error)
        return message.trimmed() + QLatin1Char('\n') + DETAILS_SEPARATOR() + message +
               QStringLiteral("\n\n") + trace;
    const auto [what, todo] = _friendly_build_error(message, trace);
    return what + QLatin1Char('\n') + todo + QLatin1Char('\n') + DETAILS_SEPARATOR() + message +
           QStringLiteral("\n\n") + trace;
}

BuildWorker::BuildWorker(Mode mode, BuildArgs args, QObject* parent)
    : QThread(parent), m_mode(mode), m_args(std::move(args)),
      m_branding(std::make_unique<BrandingInUse>())
{
}

BuildWorker::~BuildWorker() = default;

int BuildWorker::running() { return g_running; }

void BuildWorker::run()
{
    report::BuildOptions options;
    // Plain emits: the receivers live on the GUI thread, so delivery is
    // queued there.
    options.log = [this](const std::string& text) { emit line(QString::fromStdString(text)); };
    options.progress = [this](int percent) { emit progress(percent); };
    options.units = m_args.units;
    options.prop_overrides = m_args.prop_overrides;
    options.sheet_order = m_args.sheet_order;
    options.pdf.soffice = m_args.soffice.toStdString();
    if (const auto flag = m_args.abandoned)
        options.abandoned = [flag] { return flag->load(); };
    const char* stage = m_mode == Mode::Draft ? "draft" : "finalize";
    try {
        if (m_mode == Mode::Draft) {
            options.include = m_args.include;
            for (const auto& [row, photo] : m_args.links)
                options.links[std::to_string(row)] = photo.toStdString();
            std::vector<std::filesystem::path> photos;
            photos.reserve(std::size_t(m_args.photos.size()));
            for (const QString& p : m_args.photos)
                photos.push_back(to_path(p));
            const auto docx = report::build_parts(to_path(m_args.workbook), photos, {},
                                                  to_path(m_args.out_pdf), options);
            emit drafted(QString::fromStdString(docx.string()));
        } else {
            const auto pdf = report::assemble(to_path(m_args.out_pdf), options);
            const QString written = QString::fromStdString(pdf.string());
            const std::optional<int> pages = pdf_page_count(written);
            if (!pages || *pages < 1) {
                // A PDF nobody can read back is no finished report, whatever
                // the converter said.
                emit failed(failure_text(
                    QStringLiteral("The PDF was written to %1, but it cannot be read back, so "
                                   "it is probably damaged.\nOpen it to check; if it does not "
                                   "open, build again.")
                        .arg(written),
                    QStringLiteral("unreadable PDF after the finalize step"), true));
                return;
            }
            emit done(*pages, written);
        }
    } catch (const std::exception& e) {
        // C++ exceptions carry no stack; the kind of error and the stage are
        // what there is to report besides the message.
        const bool user = dynamic_cast<const kvr::UserError*>(&e) != nullptr;
        emit failed(failure_text(QString::fromUtf8(e.what()),
                                 QStringLiteral("%1 during the %2 step")
                                     .arg(QString::fromLatin1(user ? "kvr::UserError"
                                                                   : typeid(e).name()),
                                          QString::fromLatin1(stage)),
                                 user));
    } catch (...) {
        emit failed(failure_text(QStringLiteral("unknown error"),
                                 QStringLiteral("non-standard exception during the %1 step")
                                     .arg(QString::fromLatin1(stage))));
    }
}

void start_detached(BuildWorker* worker)
{
    QObject::connect(worker, &QThread::finished, worker, [worker] {
        --g_running;
        worker->deleteLater();
    });
    ++g_running;
    worker->start();
}

std::optional<int> pdf_page_count(const QString& pdf)
{
    // Poppler reports what it cannot parse as a null document; it does not
    // throw.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.toStdString()));
    if (!doc || doc->is_locked())
        return std::nullopt;
    return doc->pages();
}

}  // namespace kvr::app
