#pragma once

#include "app/app_gui.h"
#include "app/site_history_data.h"

class QComboBox;
class QTableWidget;

// A read-only view over the scan history every report build records: per
// site, each asset's scan count, first and last scan, latest delta-T and its
// trend. GUI thread only.
namespace kvr::app {

class SiteHistoryDialog : public QDialog {
    Q_OBJECT
public:
    SiteHistoryDialog(QWidget* parent, analytics::ScanHistory history, const units::Units& units);

    QComboBox* site_box() const { return m_site; }
    QTableWidget* grid() const { return m_grid; }
    void show_site(const QString& site);

private:
    analytics::ScanHistory m_history;
    units::Units m_units;
    QComboBox* m_site = nullptr;
    QTableWidget* m_grid = nullptr;
};

}  // namespace kvr::app
