#pragma once

#include <QString>
#include <QStringList>

// The job files opened or saved lately, most recent first, for File ▸ Open
// Recent. Kept in the settings store ("jobs/recent"). GUI thread only.
namespace kvr::app {

inline constexpr int RECENT_JOBS_MAX = 10;

// As stored, existing or not; empty when nothing is stored or the stored
// text cannot be read.
QStringList recent_jobs();
// Puts the job file first (once), keeps at most RECENT_JOBS_MAX, and syncs.
void remember_recent_job(const QString& path);
void forget_recent_job(const QString& path);
// Takes the job files that no longer exist off the list; returns them.
QStringList prune_recent_jobs();

}  // namespace kvr::app
