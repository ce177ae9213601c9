/*
 * Keeps the list of recent jobs, newest first, as one JSON array in the settings; each change
 * reads the list, edits it and writes it back whole.
 */
#include "app/recent_jobs.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "app/app_settings.h"

namespace kvr::app {

namespace {

const QString KEY = QStringLiteral("jobs/recent");

// JSON rather than the store's own list form: a path may hold any
// character, commas included.
void store(const QStringList& list)
{
    AppSettings settings;
    settings.set(KEY, QString::fromUtf8(
                          QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact)));
    settings.sync();
}

}  // namespace

// A missing or malformed value gives an empty list; entries that are empty, repeated or not
// strings are skipped.
QStringList recent_jobs()
{
    QStringList out;
    const QJsonDocument doc = QJsonDocument::fromJson(AppSettings().get_string(KEY).toUtf8());
    for (const QJsonValue& v : doc.array())
        if (v.isString() && !v.toString().isEmpty() && !out.contains(v.toString()))
            out.append(v.toString());
    return out;
}

void remember_recent_job(const QString& path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList list = recent_jobs();
    // Removing before prepending moves a known job to the front instead of listing it twice.
    list.removeAll(absolute);
    list.prepend(absolute);
    while (list.size() > RECENT_JOBS_MAX)
        list.removeLast();
    store(list);
}

void forget_recent_job(const QString& path)
{
    QStringList list = recent_jobs();
    // Adding the two counts makes both removals run, which || would not.
    if (list.removeAll(QFileInfo(path).absoluteFilePath()) + list.removeAll(path) > 0)
        store(list);
}

// A path that is now a folder counts as gone too.
QStringList prune_recent_jobs()
{
    QStringList kept, gone;
    for (const QString& path : recent_jobs())
        (QFileInfo(path).isFile() ? kept : gone).append(path);
    if (!gone.isEmpty())
        store(kept);
    return gone;
}

}  // namespace kvr::app
