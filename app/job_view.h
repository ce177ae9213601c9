#pragma once

#include <optional>

#include <QDialog>
#include <QString>
#include <QStringList>

// What the main window and start-up need from the Import & Pair view: it is
// the main window's central area (embedded) and, for the sample job, a window
// of its own. The view implements this; the main window never needs to know
// the concrete class.
namespace kvr::app {

// The saved job as the resume offer shows it.
struct SessionSummary {
    QString workbook_name;
    int photo_count = 0;
};

class JobView : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;

    // Embedded in the main window: Escape and every reject are ignored, so
    // the workspace cannot be blanked by a key press.
    virtual void set_embedded(bool embedded) { m_embedded = embedded; }
    bool embedded() const { return m_embedded; }

    // File menu commands; each asks the user what it needs.
    virtual void new_job() = 0;
    virtual void load_excel() = 0;
    virtual void add_photos() = 0;
    virtual void build_report() = 0;

    // Loads without asking (drops, sample job, resume). Failures are shown
    // to the user; false when nothing was loaded.
    virtual bool load_excel_path(const QString& path, bool preserve) = 0;
    virtual void add_photo_paths(const QStringList& paths) = 0;

    // Job files: File ▸ Open Job…, Save Job, Save Job As…; each asks what
    // it needs. A view without job files does nothing.
    virtual void open_job() {}
    virtual void save_job_file() {}
    virtual void save_job_as() {}
    // Opens a job file without asking. When it cannot (a broken file,
    // another kind of file, a missing workbook) it says why and leaves the
    // loaded job as it was; false then.
    virtual bool open_job_path(const QString& path) { return false; }

    virtual bool has_workbook() const = 0;
    // Absent when nothing is saved, the saved text cannot be parsed or its
    // workbook no longer exists.
    virtual std::optional<SessionSummary> saved_session_summary() const = 0;
    // Reloads the saved job; false when it could not.
    virtual bool restore_last_session() = 0;

public slots:
    void reject() override
    {
        if (!m_embedded)
            QDialog::reject();
    }

private:
    bool m_embedded = false;
};

// The Import & Pair view. Until it ships, a plain placeholder that says so.
JobView* create_job_view(QWidget* parent, bool embedded);

}  // namespace kvr::app
