/*
 * Builds a read-only dialog that shows one site's scan history as a sortable grid. The constructor
 * takes its own copy of the history, fills the site box from history_sites() and lays out the
 * widgets. Each change of site runs show_site(), which has site_history_rows() compute the rows
 * and then replaces the grid's contents. Columns whose text would sort wrongly use an item that
 * carries a separate sort key.
 */
#include "app/site_history.h"

#include <limits>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kvr::app {

namespace {

// A cell that sorts by a number or key kept beside its text.
class KeyedItem : public QTableWidgetItem {
public:
    // The key sits under Qt::UserRole, apart from the displayed text, so formatting such as a unit
    // or an arrow never affects sorting.
    KeyedItem(const QString& text, QVariant key) : QTableWidgetItem(text)
    {
        setData(Qt::UserRole, std::move(key));
    }
    bool operator<(const QTableWidgetItem& other) const override
    {
        const QVariant a = data(Qt::UserRole);
        const QVariant b = other.data(Qt::UserRole);
        // Numbers are compared as numbers only when both keys have the same type: scan counts 9
        // and 10 sort in that order, while as text "10" would come first. Anything else falls back
        // to comparing text.
        if (a.typeId() == QMetaType::Double && b.typeId() == QMetaType::Double)
            return a.toDouble() < b.toDouble();
        if (a.typeId() == QMetaType::Int && b.typeId() == QMetaType::Int)
            return a.toInt() < b.toInt();
        return a.toString() < b.toString();
    }
};

}  // namespace

SiteHistoryDialog::SiteHistoryDialog(QWidget* parent, analytics::ScanHistory history,
                                     const units::Units& units)
    : QDialog(parent), m_history(std::move(history)), m_units(units::norm_units(units))
{
    setWindowTitle(QStringLiteral("Site History"));
    resize(860, 520);
    auto* root = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Site:")));
    m_site = new QComboBox;
    m_site->setObjectName(QStringLiteral("site"));
    for (const QString& s : history_sites(m_history))
        m_site->addItem(s);
    top->addWidget(m_site, 1);
    root->addLayout(top);

    m_grid = new QTableWidget(0, 6);
    m_grid->setHorizontalHeaderLabels({QStringLiteral("Asset No."), QStringLiteral("Scans"),
                                       QStringLiteral("First scan"), QStringLiteral("Last scan"),
                                       QStringLiteral("Last ΔT"), QStringLiteral("Trend")});
    m_grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_grid->verticalHeader()->setVisible(false);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    root->addWidget(m_grid, 1);

    auto* hint = new QLabel(QStringLiteral(
        "Trend compares each asset's newest ΔT against its previous scan: ▲ hotter (watch it), "
        "▼ cooler, — steady. History grows automatically with every report you build."));
    hint->setWordWrap(true);
    hint->setProperty("hint", true);
    root->addWidget(hint);

    auto* buttons = new QDialogButtonBox;
    QPushButton* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    root->addWidget(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    _dlg_defaults(this, close);

    // Connected only after the box is filled, so the selection made by the first addItem()
    // triggers nothing. The first site is therefore shown by the explicit call below, and with no
    // sites the grid stays empty.
    connect(m_site, &QComboBox::currentTextChanged, this, &SiteHistoryDialog::show_site);
    if (m_site->count() > 0)
        show_site(m_site->currentText());
}

void SiteHistoryDialog::show_site(const QString& site)
{
    // A site that is not in the history gives no rows, which simply empties the grid.
    const auto it = m_history.find(site.toStdString());
    const std::vector<SiteHistoryRow> rows =
        it == m_history.end() ? std::vector<SiteHistoryRow>{} : site_history_rows(it->second, m_units);

    // Sorting must be off while filling: with it on, setItem() in the sorted column can move the
    // row at once, and the remaining cells of row r would land in another asset's row.
    m_grid->setSortingEnabled(false);
    m_grid->setUpdatesEnabled(false);
    m_grid->clearContents();
    m_grid->setRowCount(static_cast<int>(rows.size()));
    QFont bold = m_grid->font();
    bold.setBold(true);
    // A missing ΔT gets minus infinity as its key, so it sorts below every real reading, negative
    // ones included.
    constexpr double none = -std::numeric_limits<double>::infinity();
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const SiteHistoryRow& row = rows[r];
        m_grid->setItem(r, 0, new QTableWidgetItem(row.kvr));
        m_grid->setItem(r, 1, new KeyedItem(QString::number(row.scans), row.scans));
        m_grid->setItem(r, 2, new QTableWidgetItem(row.first));
        m_grid->setItem(r, 3, new QTableWidgetItem(row.last));
        m_grid->setItem(r, 4, new KeyedItem(row.last_dt_text, row.last_deltaT.value_or(none)));
        // Sorted by the row's order number rather than its text, so ascending gives hotter, steady
        // or none, then cooler.
        auto* trend = new KeyedItem(row.trend, row.order);
        if (row.order == 0) {
            trend->setFont(bold);
            trend->setForeground(QColor(QStringLiteral("#e4572e")));
        }
        m_grid->setItem(r, 5, trend);
    }
    // The order above stands until the user clicks a header.
    m_grid->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // Turning sorting on sorts immediately by the header's indicated column, so the indicator has
    // to be cleared first. This also drops a sort the user chose for the previous site.
    m_grid->setSortingEnabled(true);
    m_grid->setUpdatesEnabled(true);
}

}  // namespace kvr::app
