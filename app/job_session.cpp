/*
 * Converts the current job to compact JSON text and back, and keeps that text under one key of the
 * application settings. Writing is strict about what it stores, while reading is lenient: a
 * missing or odd field falls back to a default, and only text that is no JSON object gives no job.
 * SessionStore saves text prepared with job_text(), and its load() and summary() both go through
 * parse_job().
 */
#include "app/job_session.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/app_settings.h"

namespace kvr::app {

namespace {
const QString KEY = QStringLiteral("session/last");
}

QString job_text(const QString& excel, const QStringList& photos, const JobSession& session,
                 const JobChoices& choices)
{
    // The empty text reads back as no job in parse_job(), so a job with nothing loaded is not
    // offered again.
    if (excel.isEmpty() && photos.isEmpty())
        return {};
    QJsonObject checks;
    for (auto it = session.checks.cbegin(); it != session.checks.cend(); ++it)
        checks.insert(it.key(), it.value());
    QJsonObject pairs;
    for (auto it = session.pairs.cbegin(); it != session.pairs.cend(); ++it)
        pairs.insert(it.key(), it.value());
    QJsonObject manual;
    for (auto it = session.manual.cbegin(); it != session.manual.cend(); ++it)
        manual.insert(it.key(), it.value());
    QJsonObject job;
    job.insert(QStringLiteral("excel"), excel);
    job.insert(QStringLiteral("photos"), QJsonArray::fromStringList(photos));
    job.insert(QStringLiteral("checks"), checks);
    job.insert(QStringLiteral("pairs"), pairs);
    job.insert(QStringLiteral("manual"), manual);
    job.insert(QStringLiteral("filter"), session.filter);
    QJsonObject client;
    for (const auto& [key, value] : choices.client)
        client.insert(QString::fromStdString(key), QString::fromStdString(value));
    // The client details, order and job file are written only when set; parse_job() reads a
    // missing key as empty, so nothing is lost.
    if (!client.isEmpty())
        job.insert(QStringLiteral("client"), client);
    if (!choices.sheet_order.isEmpty())
        job.insert(QStringLiteral("sheet_order"), choices.sheet_order);
    if (!choices.job_file.isEmpty())
        job.insert(QStringLiteral("job_file"), choices.job_file);
    return QString::fromUtf8(QJsonDocument(job).toJson(QJsonDocument::Compact));
}

std::optional<SavedJob> parse_job(const QString& text)
{
    if (text.trimmed().isEmpty())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject job = doc.object();
    SavedJob out;
    out.excel = job.value(QStringLiteral("excel")).toString();
    for (const QJsonValue& v : job.value(QStringLiteral("photos")).toArray())
        out.photos.append(v.toString());
    const QJsonObject checks = job.value(QStringLiteral("checks")).toObject();
    // A tick that is not a number is read as 2, ticked, so a spoilt entry keeps its asset in the
    // job.
    for (auto it = checks.begin(); it != checks.end(); ++it)
        out.session.checks.insert(it.key(), it.value().toInt(2));
    const QJsonObject pairs = job.value(QStringLiteral("pairs")).toObject();
    for (auto it = pairs.begin(); it != pairs.end(); ++it)
        out.session.pairs.insert(it.key(), it.value().toString());
    // The key's presence counts, not its content: "manual": {} gives true with no pairings, while
    // text without the key gives false. job_text() writes the key even when the table is empty for
    // this reason.
    out.session.has_manual = job.contains(QStringLiteral("manual"));
    const QJsonObject manual = job.value(QStringLiteral("manual")).toObject();
    for (auto it = manual.begin(); it != manual.end(); ++it)
        out.session.manual.insert(it.key(), it.value().toString());
    out.session.filter = job.value(QStringLiteral("filter")).toString();
    const QJsonObject client = job.value(QStringLiteral("client")).toObject();
    // Values that are not text are skipped, since toString() would turn them into empty edits over
    // the workbook's values.
    for (auto it = client.begin(); it != client.end(); ++it)
        if (it.value().isString())
            out.choices.client[it.key().toStdString()] = it.value().toString().toStdString();
    out.choices.sheet_order = job.value(QStringLiteral("sheet_order")).toString();
    out.choices.job_file = job.value(QStringLiteral("job_file")).toString();
    return out;
}

bool SessionStore::save(const QString& text)
{
    // Compared with what this object wrote, not with the settings themselves, so repeated saves of
    // an unchanged job cost no disk access.
    if (text == m_last_saved)
        return false;
    AppSettings settings;
    settings.set(KEY, text);
    settings.sync();
    m_last_saved = text;
    return true;
}

std::optional<SavedJob> SessionStore::load() const
{
    return parse_job(AppSettings().get_string(KEY));
}

std::optional<SessionSummary> SessionStore::summary() const
{
    const auto job = load();
    // A job with photos but no workbook gives no summary, although load() still returns it.
    if (!job || job->excel.isEmpty() || !QFileInfo::exists(job->excel))
        return std::nullopt;
    // Counts the photos as saved, without checking that they still exist.
    return SessionSummary{QFileInfo(job->excel).fileName(), static_cast<int>(job->photos.size())};
}

}  // namespace kvr::app
