#pragma once

#include <map>
#include <optional>
#include <string>

#include <QHash>
#include <QString>
#include <QStringList>

#include "app/job_view.h"

// The Import & Pair job as the settings store keeps it under "session/last":
// the workbook, the photos, and the ticks, pairs and filter keyed by asset
// number. Saving and parsing never throw. GUI thread only.
namespace kvr::app {

// Ticks, pairs and filter keyed by asset number, as saved and as kept over a
// live reload.
struct JobSession {
    QHash<QString, int> checks;     // asset number -> 0 unticked, 2 ticked
    QHash<QString, QString> pairs;  // asset number -> "IR Photo" text
    // Pairings made by hand: asset number -> photo file name. Jobs saved
    // before these were kept apart have none (has_manual false).
    QHash<QString, QString> manual;
    bool has_manual = false;
    QString filter;
};

// What the job decided beyond ticks and pairs: the client details confirmed
// for its report (edits over the workbook's values), the sheet order, and
// the job file it was opened from or saved as.
struct JobChoices {
    std::map<std::string, std::string> client;
    QString sheet_order;  // as the report engine spells it; "" = default
    QString job_file;
};

struct SavedJob {
    QString excel;
    QStringList photos;  // as saved, existing or not
    JobSession session;
    JobChoices choices;
};

// The stored text of a job; "" when neither a workbook nor photos are loaded.
QString job_text(const QString& excel, const QStringList& photos, const JobSession& session,
                 const JobChoices& choices = {});
// Absent when the text is empty, no JSON object, or not readable as a job.
std::optional<SavedJob> parse_job(const QString& text);

// The saved job of the settings store.
class SessionStore {
public:
    // Stores the text and syncs the store unless it is what this store saved
    // last; true when it wrote.
    bool save(const QString& text);
    // Absent when nothing is saved or the text cannot be read.
    std::optional<SavedJob> load() const;
    // Absent also when the saved workbook no longer exists.
    std::optional<SessionSummary> summary() const;

private:
    QString m_last_saved;
};

}  // namespace kvr::app
