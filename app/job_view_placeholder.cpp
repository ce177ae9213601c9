// Stands in for the Import & Pair view until it ships: the main window and
// start-up are complete around it, and every command says plainly that the
// workspace is not there yet. Replace create_job_view() with the real view's.

#include <QLabel>
#include <QVBoxLayout>

#include "app/app_startup.h"
#include "app/job_view.h"

namespace kvr::app {
namespace {

class PlaceholderJobView : public JobView {
public:
    explicit PlaceholderJobView(QWidget* parent) : JobView(parent)
    {
        setObjectName(QStringLiteral("import_pair_placeholder"));
        setWindowTitle(QStringLiteral("Import & Pair  -  build the report from your Excel"));
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel(QStringLiteral("Import & Pair is not available in this build yet."),
                                 this);
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(QStringLiteral("color: #8fa7bf; font-size: 14px;"));
        layout->addWidget(label);
    }

    void new_job() override {}  // nothing is ever loaded here
    void load_excel() override { not_available(); }
    void add_photos() override { not_available(); }
    void build_report() override { not_available(); }
    bool load_excel_path(const QString&, bool) override { return false; }
    void add_photo_paths(const QStringList&) override {}
    bool has_workbook() const override { return false; }
    std::optional<SessionSummary> saved_session_summary() const override { return std::nullopt; }
    bool restore_last_session() override { return false; }

private:
    void not_available() { show_not_available(this, QStringLiteral("Import & Pair")); }
};

}  // namespace

JobView* create_job_view(QWidget* parent, bool embedded)
{
    auto* view = new PlaceholderJobView(parent);
    view->set_embedded(embedded);
    return view;
}

}  // namespace kvr::app
