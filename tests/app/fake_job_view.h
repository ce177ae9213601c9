/*
 * Stands in for the real pair view: the action methods do no work but append their name and
 * arguments to one list, in call order, while the two const queries answer from public fields and
 * leave no entry. A test sets the fields first, drives the code that holds the JobView, then
 * compares the list with the calls it expects.
 */
#pragma once

#include <optional>
#include <stdexcept>

#include <QStringList>

#include "app/job_view.h"

namespace kvr::test {

// Records what the main window and start-up ask of the Import & Pair view.
class FakeJobView : public kvr::app::JobView {
public:
    using JobView::JobView;

    QStringList calls;
    std::optional<kvr::app::SessionSummary> summary;
    bool workbook_loaded = false;
    bool restore_throws = false;
    bool load_result = true;  // what load_excel_path answers

    void new_job() override { calls << QStringLiteral("new_job"); }
    void load_excel() override { calls << QStringLiteral("load_excel"); }
    void add_photos() override { calls << QStringLiteral("add_photos"); }
    void build_report() override { calls << QStringLiteral("build_report"); }
    void save_job_file() override { calls << QStringLiteral("save_job_file"); }
    void save_job_as() override { calls << QStringLiteral("save_job_as"); }
    bool load_excel_path(const QString& path, bool preserve) override
    {
        // The bool is written as 1 or 0, so loading /a.xlsx with preserve set records
        // "load_excel_path /a.xlsx 1".
        calls << QStringLiteral("load_excel_path %1 %2").arg(path).arg(preserve);
        return load_result;
    }
    void add_photo_paths(const QStringList& paths) override
    {
        calls << QStringLiteral("add_photo_paths ") + paths.join(QLatin1Char('|'));
    }
    bool has_workbook() const override { return workbook_loaded; }
    std::optional<kvr::app::SessionSummary> saved_session_summary() const override
    {
        return summary;
    }
    bool restore_last_session() override
    {
        // Recorded before the throw, so a restore that fails still shows as tried.
        calls << QStringLiteral("restore_last_session");
        if (restore_throws)
            throw std::runtime_error("saved job unreadable");
        return true;
    }
};

}  // namespace kvr::test
