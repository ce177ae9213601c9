#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QThread>

#include "base/units.h"
#include "report/report_build.h"

// The thread a report build step runs on. It gets copies of plain values,
// calls the report engine and reports only through queued signals: it never
// touches a widget.
namespace kvr::app {

class BrandingInUse;

// What the GUI hands to the engine for one step.
struct BuildArgs {
    QString workbook;
    QStringList photos;
    // The proposed report path (draft) or the chosen PDF path (finalize).
    QString out_pdf;
    std::vector<long long> include;
    // Pairings made by hand: row index -> photo file name.
    std::map<int, QString> links;
    kvr::units::Units units;
    std::map<std::string, std::string> prop_overrides;
    report::SheetOrder sheet_order = report::SheetOrder::PhotoName;
    // LibreOffice's program; "soffice" on PATH when empty. Tests point it
    // elsewhere to make the conversion fail for real.
    QString soffice;
    // Set by the GUI when the user abandons the build: the engine then
    // leaves the earlier draft and PDF as they were.
    std::shared_ptr<std::atomic_bool> abandoned;
};

// "What happened" and "what to do" for a failure, from its raw message and
// trace (first matching rule wins).
std::pair<QString, QString> _friendly_build_error(const QString& message, const QString& trace);
// The failure text the progress dialog splits: the two friendly lines, then
// "\0DETAILS\0", the raw message, a blank line and the trace. A user error's
// message takes the place of the friendly lines, unchanged.
QString failure_text(const QString& message, const QString& trace, bool user_error = false);
inline const QString& DETAILS_SEPARATOR()
{
    static const QString s = QString(QChar(0)) + QStringLiteral("DETAILS") + QChar(0);
    return s;
}

class BuildWorker : public QThread {
    Q_OBJECT
public:
    enum class Mode { Draft, Finalize };

    // Holds the branding store against writes for as long as the worker
    // lives. Created on the GUI thread.
    BuildWorker(Mode mode, BuildArgs args, QObject* parent = nullptr);
    ~BuildWorker() override;

    Mode mode() const { return m_mode; }
    const BuildArgs& args() const { return m_args; }

    // Workers started and not yet finished in this process, abandoned ones
    // included. GUI thread.
    static int running();

signals:
    void line(const QString& text);
    void progress(int percent);
    void drafted(const QString& docx);
    void done(int pages, const QString& pdf);
    void failed(const QString& text);

protected:
    void run() override;

private:
    Mode m_mode;
    BuildArgs m_args;
    std::unique_ptr<BrandingInUse> m_branding;
};

// Starts the worker and lets it delete itself once finished, whatever
// becomes of the dialog that started it.
void start_detached(BuildWorker* worker);

// Pages of a PDF; absent when it cannot be read.
std::optional<int> pdf_page_count(const QString& pdf);

}  // namespace kvr::app
