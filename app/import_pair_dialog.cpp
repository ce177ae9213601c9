/*
 * Turns an inspection workbook and a set of thermal photos into a report job: a sortable grid of
 * asset rows, a photo tray, and the pairing between them. load_excel_path and set_photo_paths
 * bring in the data and lead to auto_match, which pairs at once and again when the tray has
 * finished reading asset numbers and labels. The pairing maps hold positions in the workbook's row
 * list, not grid rows, because sorting moves the latter. update_status redraws the status line and
 * saves the job, refresh_status only redraws. m_filling and m_syncing mark changes made by code,
 * so signal handlers do not answer them.
 */
#include "app/import_pair_dialog.h"

#include "app/report_build_run.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QSplitter>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "analytics/analytics.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "app/analyzer_launch.h"
#include "app/app_startup.h"
#include "app/texttable_library.h"
#include "decode/reader_registry.h"
#include "gui/tick_box_delegate.h"

namespace kvr::app {
namespace {

// Why a plain photo stays out of the report, in the user's words.
const QString NO_TEMPERATURE_DATA =
    QStringLiteral("holds no temperature data (a plain photo, not a radiometric thermal image)");

// Lower case and without the dot, because drop_files compares them with the lower-cased suffix:
// "List.XLSX" is looked up as "xlsx".
const QStringList WORKBOOK_EXTS{QStringLiteral("xlsx"), QStringLiteral("xlsm")};
// A dropped file with one of these endings that is not a photo name is passed over silently:
// drop_files neither loads it nor lists it among the files that were not added.
const QStringList EXPORT_EXTS{QStringLiteral("txt"), QStringLiteral("csv"), QStringLiteral("tsv")};

// The photo choosers' filter: every extension the camera readers open.
QString photo_dialog_filter()
{
    return QStringLiteral("Thermal images (") + QString::fromStdString(decode::photo_name_patterns()) +
           QStringLiteral(");;All files (*.*)");
}

QString plural(int n, const QString& word)
{
    // Only an "s" is appended, so the word must form its plural that way: 1 gives "1 photo", 0
    // gives "0 photos", 3 gives "3 photos".
    return QString::number(n) + QLatin1Char(' ') + word + (n == 1 ? QString() : QStringLiteral("s"));
}

// Goes through UTF-16 so that accented or non-Latin file names survive on Windows, where a path
// made from a narrow string is read in the system code page.
std::filesystem::path to_path(const QString& s) { return std::filesystem::path(s.toStdU16String()); }

// How a photo found its asset, in the user's words.
QString paired_by_words(report::PairedBy by)
{
    // There is no default branch, so a compiler that checks enum switches can point at a value
    // added later. None ends in the empty string below; refresh_status does not ask for it.
    switch (by) {
    case report::PairedBy::Manual: return QStringLiteral("by hand");
    case report::PairedBy::PhotoName: return QStringLiteral("by photo name");
    case report::PairedBy::AssetNumber: return QStringLiteral("by asset number");
    case report::PairedBy::Label: return QStringLiteral("by equipment label");
    case report::PairedBy::None: break;
    }
    return {};
}

// The tooltip's longer form: which value matched which.
QString paired_by_explained(report::PairedBy by)
{
    // Used per photo in the IR Photo tooltip, where a row can list several photos that were each
    // matched by a different rule.
    switch (by) {
    case report::PairedBy::Manual: return QStringLiteral("paired by hand");
    case report::PairedBy::PhotoName:
        return QStringLiteral("paired by photo name (the workbook's IR Photo names this file)");
    case report::PairedBy::AssetNumber:
        return QStringLiteral("paired by asset number (the number recorded with the photo)");
    case report::PairedBy::Label:
        return QStringLiteral("paired by equipment label (the label recorded with the photo)");
    case report::PairedBy::None: break;
    }
    return {};
}

// Text colour for an IR Photo cell that still shows the workbook's own name because no loaded
// photo was paired with the row. apply_pairing sets it and removes it again as pairings come and
// go.
const QColor UNMATCHED_NAME(0x8a, 0x9b, 0xb0);

}  // namespace

ImportPairDialog::ImportPairDialog(QWidget* parent) : JobView(parent)
{
    setObjectName(QStringLiteral("import_pair"));
    setWindowTitle(QStringLiteral("Import & Pair  -  build the report from your Excel"));
    setAcceptDrops(true);
    // Runs before the widgets exist.
    seed_texttable_library();
    build_ui();

    // Both signals carry the workbook's path, and the handlers compare it with m_workbook, so a
    // late signal about a workbook that has since been replaced is dropped.
    m_watch = new WorkbookWatch(this);
    connect(m_watch, &WorkbookWatch::reloadDue, this, &ImportPairDialog::on_reload_due);
    connect(m_watch, &WorkbookWatch::workbookMissing, this,
            &ImportPairDialog::on_workbook_missing);
    // Single-shot, started by schedule_status_refresh and stopped by refresh_status. The timeout
    // passes the stored note back in, so a redraw caused by an arriving picture keeps a message
    // such as "asset list refreshed from Excel".
    m_status_timer.setSingleShot(true);
    connect(&m_status_timer, &QTimer::timeout, this,
            [this] { refresh_status(m_status_extra); });
}

ImportPairDialog::~ImportPairDialog() = default;

// ---------------------------------------------------------------- layout

void ImportPairDialog::build_ui()
{
    // Four bands from top to bottom: file choosers, filter and bulk ticks, the splitter with grid
    // and tray, then status and build button. The signal connections come last because they need
    // the widgets of all the bands.
    auto* outer = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    m_select_excel = new QPushButton(QStringLiteral("Select Excel file…"), this);
    set_line_icon(m_select_excel, QString::fromUtf8(ICON_EXCEL));
    m_workbook_label = new QLabel(QStringLiteral("no file loaded"), this);
    m_edit_excel = new QPushButton(QStringLiteral("Edit in Excel"), this);
    m_edit_excel->setToolTip(QStringLiteral(
        "Open the asset list in Excel — your saved edits refresh here automatically"));
    // Shown by load_excel_path once a workbook has been read, and hidden again by new_job.
    m_edit_excel->hide();
    m_select_photos = new QPushButton(QStringLiteral("Select Photos…"), this);
    set_line_icon(m_select_photos, QString::fromUtf8(ICON_PHOTO));
    m_photo_label = new QLabel(QStringLiteral("no photos loaded"), this);
    m_new_job = new QPushButton(QStringLiteral("New job…"), this);
    m_new_job->setToolTip(
        QStringLiteral("Clear the asset list and photos to start a report for a new client"));
    m_company = new QPushButton(QStringLiteral("Company Info…"), this);
    m_company->setToolTip(QStringLiteral("Edit your company name, logo and credentials — changes "
                                         "apply to the next report you build"));
    top->addWidget(m_select_excel);
    top->addWidget(m_workbook_label, 1);
    top->addWidget(m_edit_excel);
    top->addSpacing(24);
    top->addWidget(m_select_photos);
    top->addWidget(m_photo_label, 1);
    top->addSpacing(24);
    top->addWidget(m_new_job);
    top->addSpacing(24);
    top->addWidget(m_company);
    outer->addLayout(top);

    auto* filter_row = new QHBoxLayout;
    m_filter = new QLineEdit(this);
    m_filter->setPlaceholderText(QStringLiteral("Filter assets — type to search every column…"));
    m_filter->setClearButtonEnabled(true);
    m_all = new QPushButton(QStringLiteral("All"), this);
    m_all->setToolTip(QStringLiteral("Tick every visible row"));
    m_none = new QPushButton(QStringLiteral("None"), this);
    m_none->setToolTip(QStringLiteral("Untick every visible row"));
    m_with_photos = new QPushButton(QStringLiteral("With photos"), this);
    m_with_photos->setToolTip(
        QStringLiteral("Tick only the visible rows that have a paired photo"));
    filter_row->addWidget(m_filter, 1);
    filter_row->addSpacing(16);
    filter_row->addWidget(new QLabel(QStringLiteral("Include:"), this));
    filter_row->addWidget(m_all);
    filter_row->addWidget(m_none);
    filter_row->addWidget(m_with_photos);
    outer->addLayout(filter_row);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_grid = new QTableWidget(0, ColumnCount, m_splitter);
    // Headers are placed by position but cells by the Col… values, so the order here must stay the
    // order of those values. apply_proportions also relies on it for its list of shares.
    m_grid->setHorizontalHeaderLabels({QStringLiteral("Include"), QStringLiteral("IR Photo"),
                                       QStringLiteral("Asset Number"),
                                       QStringLiteral("Room / Location"),
                                       QStringLiteral("Equipment Label"),
                                       QStringLiteral("Severity"), QStringLiteral("Criticality"),
                                       QStringLiteral("Comments")});
    m_grid->verticalHeader()->hide();
    m_grid->setWordWrap(true);
    m_grid->setTextElideMode(Qt::ElideNone);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A sort by the user reorders the grid rows, so a grid row number says nothing about the
    // workbook row. The Include cell carries that position in RowIndexRole, and code that changes
    // many cells turns sorting off first.
    m_grid->setSortingEnabled(true);
    // One tab stop: Tab leaves the grid for the tray and the buttons instead
    // of walking its cells; the arrows move inside it.
    m_grid->setTabKeyNavigation(false);
    // Setting a delegate does not hand over its ownership, so the grid is made its parent to have
    // it deleted with the grid.
    m_grid->setItemDelegateForColumn(ColInclude, new gui::TickBoxDelegate(m_grid));
    QHeaderView* header = m_grid->horizontalHeader();
    header->setDefaultAlignment(Qt::Alignment(Qt::AlignCenter) | Qt::Alignment(Qt::TextWordWrap));
    header->setFixedHeight(46);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    // The filter serves two purposes: it resizes the guide along with the grid, and it takes the
    // Space key for ticking all selected rows.
    m_grid->installEventFilter(this);

    // The guide lies on top of the grid as its child and belongs to no layout, so its geometry
    // must be set by hand: update_guide does so on a content change, eventFilter on a resize.
    m_guide = new QLabel(m_grid);
    m_guide->setObjectName(QStringLiteral("empty_guide"));
    m_guide->setAttribute(Qt::WA_TranslucentBackground);
    m_guide->setStyleSheet(QStringLiteral("background: transparent; font-size: 14px;"));
    m_guide->setAlignment(Qt::AlignCenter);
    m_guide->setWordWrap(true);
    m_guide->setTextFormat(Qt::RichText);
    // Links react to the mouse but are not opened by the label itself: external opening is off by
    // default, so a click arrives as linkActivated with "sample" or "tour".
    m_guide->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    refresh_guide_text();
    // A theme change re-styles the label; its text carries the colours.
    m_guide->installEventFilter(this);
    connect(m_guide, &QLabel::linkActivated, this, &ImportPairDialog::on_guide_link);

    // A single ampersand in a group box title marks a shortcut letter; the doubled one shows as
    // one "&".
    auto* group = new QGroupBox(
        QStringLiteral("Photos  (double-click to open && edit  ·  right-click to pair)"),
        m_splitter);
    auto* group_layout = new QVBoxLayout(group);
    m_tray = new PhotoTray(group);
    group_layout->addWidget(m_tray, 1);
    auto* tray_buttons = new QHBoxLayout;
    m_add = new QPushButton(QStringLiteral("Add photos…"), group);
    m_remove = new QPushButton(QStringLiteral("Remove"), group);
    m_add_folder = new QPushButton(QStringLiteral("Add folder…"), group);
    m_add_folder->setToolTip(
        QStringLiteral("Add every thermal photo of one folder (its subfolders are not searched)"));
    tray_buttons->addWidget(m_add);
    tray_buttons->addWidget(m_add_folder);
    tray_buttons->addWidget(m_remove);
    group_layout->addLayout(tray_buttons);
    // Both were created with the splitter as parent. Adding them in this order fixes the grid on
    // the left and the photos on the right, which is the order of the two sizes in
    // apply_proportions.
    m_splitter->addWidget(m_grid);
    m_splitter->addWidget(group);
    outer->addWidget(m_splitter, 1);

    auto* bottom = new QHBoxLayout;
    auto* hint = new QLabel(QStringLiteral("Double-click a photo to edit it"), this);
    hint->setProperty("hint", true);
    m_status = new QLabel(QStringLiteral("0 of 0 rows flagged for the report"), this);
    m_status->setObjectName(QStringLiteral("pair_status"));
    m_status->setStyleSheet(QStringLiteral("font-weight: bold;"));
    // Centred in the free width. With every part present the line is wider
    // than a 1280 px screen: it wraps rather than widen the window.
    m_status->setWordWrap(true);
    m_status->setAlignment(Qt::AlignCenter);
    m_build = new QPushButton(QStringLiteral("Build report  →"), this);
    set_line_icon(m_build, QString::fromUtf8(ICON_BUILD));
    bottom->addWidget(hint);
    bottom->addWidget(m_status, 1);
    bottom->addWidget(m_build);
    outer->addLayout(bottom);

    connect(m_select_excel, &QPushButton::clicked, this, &ImportPairDialog::load_excel);
    connect(m_edit_excel, &QPushButton::clicked, this, &ImportPairDialog::edit_in_excel);
    connect(m_select_photos, &QPushButton::clicked, this, &ImportPairDialog::load_photos);
    connect(m_new_job, &QPushButton::clicked, this, &ImportPairDialog::new_job);
    connect(m_company, &QPushButton::clicked, this, &ImportPairDialog::open_company_info);
    // Any change of the text filters the rows, also one made by code. reapply_session makes use of
    // that, while new_job blocks the signal during its clearing.
    connect(m_filter, &QLineEdit::textChanged, this, &ImportPairDialog::apply_filter);
    connect(m_all, &QPushButton::clicked, this, [this] { bulk_include(Bulk::All); });
    connect(m_none, &QPushButton::clicked, this, [this] { bulk_include(Bulk::None); });
    connect(m_with_photos, &QPushButton::clicked, this,
            [this] { bulk_include(Bulk::WithPhotos); });
    connect(m_add, &QPushButton::clicked, this, &ImportPairDialog::add_photos);
    connect(m_add_folder, &QPushButton::clicked, this, &ImportPairDialog::add_photo_folder);
    connect(m_remove, &QPushButton::clicked, this, &ImportPairDialog::remove_selected_photos);
    connect(m_build, &QPushButton::clicked, this, &ImportPairDialog::build_report);
    // Handles ticks set one at a time in the grid. Bulk changes hold m_filling, because otherwise
    // each changed cell would recount the rows and save the whole job.
    connect(m_grid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (!m_filling && item->column() == ColInclude)
            update_status();
    });
    // The photo is known by its path in PathRole, the same key the pairing maps use, so the item's
    // visible text plays no part.
    connect(m_tray, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        open_photo(item->data(PathRole).toString());
    });
    connect(m_tray, &QListWidget::customContextMenuRequested, this,
            &ImportPairDialog::show_tray_menu);
    // The tray has read the keys of its photos. If auto_match is waiting, this starts its second
    // pass, which may tick newly paired rows; otherwise the pairing is only worked out again and
    // the ticks stay as they are.
    connect(m_tray, &PhotoTray::keysSettled, this, [this] {
        if (m_asset_pass_waiting) {
            finish_asset_pass();
        } else if (m_grid->rowCount() > 0) {
            // An edit saved in the analyzer may have changed a photo's
            // asset number or label.
            apply_pairing(false);
            update_status();
        }
    });
    // A photo and its asset find each other: a click on either side
    // selects the other. Only a left click or the keyboard follows, so a
    // right click for "Pair with selected row" keeps the row selected.
    connect(m_tray, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (!m_syncing && QApplication::mouseButtons() == Qt::NoButton)
            sync_grid_to_photo(item->data(PathRole).toString());
    });
    // Covers the arrow keys. A mouse press changes the current item while the button is still
    // down, so it is passed over here and left to itemClicked, which comes on release. The focus
    // test keeps changes made by code from moving the grid's selection.
    connect(m_tray, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item && !m_syncing && m_tray->hasFocus() && QApplication::mouseButtons() == Qt::NoButton)
            sync_grid_to_photo(item->data(PathRole).toString());
    });
    // The focus test leaves out current-cell changes caused by filling or clearing the grid, and
    // m_syncing those caused by sync_grid_to_photo, which would otherwise bounce back to the tray.
    connect(m_grid, &QTableWidget::currentCellChanged, this, [this](int row) {
        if (row >= 0 && !m_syncing && m_grid->hasFocus())
            sync_tray_to_row(row);
    });
    // A picture arriving is no change of the job: the status follows, the
    // saved job stays as it is.
    connect(m_tray, &PhotoTray::editedChanged, this, &ImportPairDialog::schedule_status_refresh);
    auto* del = new QShortcut(QKeySequence::Delete, m_tray);
    // Widget context limits the key to the tray having the focus; with a wider context, Delete
    // pressed in the filter box would compete with the removal of photos.
    del->setContext(Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, &ImportPairDialog::remove_selected_photos);
    m_tray->installEventFilter(this);
    m_build_key = new QShortcut(QKeySequence(QStringLiteral("Ctrl+B")), this);
    m_build_key->setContext(Qt::WindowShortcut);
    connect(m_build_key, &QShortcut::activated, this, &ImportPairDialog::build_report);

    // Enter must not press a button: the grid and the filter box take it.
    _dlg_defaults(this, nullptr);
    update_guide();
}

// Divides the width between grid and tray, then the grid's width between its columns. It runs on
// every resize of the view and once after the first show.
void ImportPairDialog::apply_proportions()
{
    const int total = m_splitter->width();
    if (total > 0) {
        // The tray gets 23 percent, rounded down, and the grid the rest, so both add up to the
        // total: a width of 1300 gives 299 and 1001.
        const int tray = total * 23 / 100;
        m_splitter->setSizes({total - tray, tray});
    }
    // Read after the split has been set, so the column shares are taken from the grid's new width
    // and not from its former one.
    const int width = m_grid->viewport()->width();
    // Percentages for the seven columns before Comments. They add up to 71.9, so on a viewport
    // 1000 px wide about 281 px are left for Comments, which the header stretches over the
    // remainder.
    static constexpr double SHARE[] = {7.8, 9.2, 10.4, 15.8, 13.4, 7.3, 8.0};
    const QHeaderView* header = m_grid->horizontalHeader();
    for (int c = 0; c < 7; ++c) {
        // A header of one word cannot wrap, so a narrower column cuts it off;
        // the tray's buttons and title keep the grid narrower than its share
        // on small screens and with wide fonts. The last column gives way.
        int least = 40;
        // Titles with a space, such as "Asset Number", can wrap and need only the 40 px minimum.
        // "Include", "Severity" and "Criticality" cannot, so the header's own size hint becomes
        // their lower limit.
        const QTableWidgetItem* title = m_grid->horizontalHeaderItem(c);
        if (title && !title->text().contains(QLatin1Char(' ')))
            least = std::max(least, header->sectionSizeHint(c));
        m_grid->setColumnWidth(c, std::max(least, static_cast<int>(width * SHARE[c] / 100.0)));
    }
}

void ImportPairDialog::resizeEvent(QResizeEvent* event)
{
    // Each resize computes the column widths and the split afresh, so widths the user has dragged
    // last only until the next one.
    JobView::resizeEvent(event);
    apply_proportions();
}

void ImportPairDialog::showEvent(QShowEvent* event)
{
    JobView::showEvent(event);
    // On the first show the layout may not have given the splitter its final width yet. The zero
    // timer puts the division off until the event loop has run, and the flag keeps later shows
    // from repeating it.
    if (!m_shown_once) {
        m_shown_once = true;
        QTimer::singleShot(0, this, [this] { apply_proportions(); });
    }
}

bool ImportPairDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Watches three widgets: the grid, the guide on top of it and the tray. Returning true takes
    // the event away from the widget; everything not handled here goes on to the base class.
    if (watched == m_grid && event->type() == QEvent::Resize)
        m_guide->setGeometry(m_grid->rect());
    if (watched == m_guide && event->type() == QEvent::StyleChange)
        refresh_guide_text();
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's keys come with KeypadModifier set, so it is masked out; otherwise the
        // keypad's Enter would not count as plain. Combinations with Shift, Ctrl or Alt are left
        // to the view.
        const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        // The view's own Space would tick only the current cell, and only
        // when that is the Include cell of the row.
        if (watched == m_grid && plain && key->key() == Qt::Key_Space) {
            toggle_selected_includes();
            return true;
        }
        // Enter on a thumbnail is the keyboard's double-click.
        if (watched == m_tray && plain &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            // The current item can be one that is no longer selected, for instance after
            // sync_tray_to_row has cleared the selection. Enter then opens nothing.
            if (const QListWidgetItem* item = m_tray->currentItem(); item && item->isSelected())
                open_photo(item->data(PathRole).toString());
            // Taken even when no photo was opened, so that Enter in the tray does not travel on to
            // the dialog.
            return true;
        }
    }
    return JobView::eventFilter(watched, event);
}

void ImportPairDialog::set_embedded(bool embedded)
{
    JobView::set_embedded(embedded);
    // Two owners of one key in a window would each make it ambiguous, and
    // Qt then fires neither.
    m_build_key->setEnabled(!embedded);
}

void ImportPairDialog::refresh_guide_text()
{
    // In the theme's colours: fixed light greys vanished on the light
    // theme's white grid.
    const Palette& p = current_palette();
    const QString accent = QString::fromLatin1(p.accent);
    // arg() fills the lowest-numbered marker still open: the accent colour takes %1 here, and %2
    // stays for the step number that each num.arg(n) below puts in. num itself is not changed by
    // that and can be used three times.
    const QString num = QStringLiteral("<b style='color:%1'>%2</b>&nbsp;&nbsp;").arg(accent);
    // arg() binds only to the literal directly before it, so the first and the last piece fill
    // their own %1 before the pieces are joined. In the last piece one argument fills both links,
    // since both use %1.
    m_guide->setText(
        QStringLiteral("<div style='color:%1'><div style='font-size:19px; font-weight:bold; "
                       "color:%2'>Build your first report in 3 steps</div><br>")
            .arg(QString::fromLatin1(p.muted), QString::fromLatin1(p.text)) +
        num.arg(1) +
        QStringLiteral("Select your <b>Asset Inventory List</b> (Excel) — every asset becomes a "
                       "row<br><br>") +
        num.arg(2) +
        QStringLiteral("Select your <b>radiometric photos</b> — they pair to assets "
                       "automatically<br><br>") +
        num.arg(3) +
        QStringLiteral("Click <b>Build report</b> — a finished Word/PDF report in one step<br><br>"
                       "<i>Tip: you can drag the Excel file and photos straight onto this "
                       "window.</i><br><br>"
                       "<a href='sample' style='color:%1'>Try the built-in Sample Job</a>"
                       "&nbsp;&nbsp;·&nbsp;&nbsp;"
                       "<a href='tour' style='color:%1'>Take the 2-minute tour</a></div>")
            .arg(accent));
}

void ImportPairDialog::update_guide()
{
    // The geometry is set here as well as on resize, so the guide covers the grid even if it was
    // resized before the guide was watched. It shows exactly while the grid has no rows.
    m_guide->setGeometry(m_grid->rect());
    m_guide->setVisible(m_grid->rowCount() == 0);
}

void ImportPairDialog::on_guide_link(const QString& link)
{
    // The window offers these only when it is the main window.
    const char* slot = link == QLatin1String("sample") ? "_build_sample_job" : "start_tutorial";
    // When this view is a window of its own, window() returns the view itself, so its parent is
    // asked; when embedded, the enclosing window is. A window without the slot, or no window at
    // all, means that the click does nothing.
    QWidget* top = window() == this ? parentWidget() : window();
    if (top && top->metaObject()->indexOfSlot(QByteArray(slot).append("()").constData()) >= 0)
        QMetaObject::invokeMethod(top, slot, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- workbook

void ImportPairDialog::load_excel()
{
    // No folder is proposed, so the chooser starts in the last folder used, then the default
    // folder, then the home folder.
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Select inspection workbook"), choose_start_dir({}),
        QStringLiteral("Excel files (*.xlsx *.xlsm)"));
    if (path.isEmpty())
        return;
    remember_dir(path);
    load_excel_path(path, false);
}

// Returns false after a message box if the report engine is missing or the workbook cannot be
// read; the grid, the workbook path and the watch are then still the former ones. With `preserve`,
// ticks, hand pairings and the filter are carried over by asset number, because the rows may have
// moved in the file.
bool ImportPairDialog::load_excel_path(const QString& path, bool preserve)
{
    if (!engine_status().report_error.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Missing packages"),
                              QStringLiteral("Could not load the report engine:\n") +
                                  engine_status().report_error);
        return false;
    }
    // Captured before anything is replaced: fill_grid clears m_manual and ticks every row, so
    // afterwards nothing would be left to keep.
    std::optional<JobSession> kept;
    if (preserve)
        kept = capture_session();

    report::WorkbookData data;
    QString error;
    // Exceptions are turned into a text inside the lambda, so none passes through busy_cursor, and
    // the message box opens only after busy_cursor has returned. A partly read `data` is not used,
    // because a set error ends the method before the grid is touched.
    busy_cursor([&] {
        try {
            data = report::read_excel(std::filesystem::path(path.toStdU16String()));
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("The workbook could not be read.");
        }
    });
    if (!error.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Could not read workbook"), error);
        return false;
    }

    const QString absolute = QFileInfo(path).absoluteFilePath();
    // Must be worked out before m_workbook is overwritten on the next line. It separates a reload
    // of the same file, which keeps the client details, from a change to another workbook, which
    // drops them.
    const bool same_workbook = absolute == m_workbook;
    m_workbook = absolute;
    m_props = data.props;
    // The file has just been read, so a former "moved or deleted" notice no longer holds, and
    // on_workbook_missing may report a new loss.
    m_missing_said = false;
    if (!same_workbook) {
        m_reapply_after_pass.reset();
        // Client details confirmed for one workbook's client must not reach
        // another client's report.
        m_client.clear();
    }
    fill_grid(data);
    update_workbook_label();
    update_status();

    if (!m_tray->empty())
        auto_match();
    // Comes after auto_match, which ticks rows that gain a photo; the user's own ticks have to be
    // put on top of that. If asset numbers are still being read, a second pass will tick rows
    // again, so the session is stored for finish_asset_pass to apply once more.
    if (kept) {
        reapply_session(*kept);
        if (m_asset_pass_waiting)
            m_reapply_after_pass = kept;
    }
    m_edit_excel->show();
    // Reached only after a successful read, so the watch follows the workbook the grid really
    // shows.
    m_watch->watch(m_workbook);
    return true;
}

void ImportPairDialog::fill_grid(const report::WorkbookData& data)
{
    // Pairings by hand name rows by position; a kept job maps them anew.
    m_rows = data.rows;
    // These maps hold positions in the former row list, which would point at other assets in the
    // new one.
    m_manual.clear();
    m_pair_of_photo.clear();
    m_photos_of_row.clear();
    m_filling = true;
    // With sorting on, setting a cell in the sorted column could move the row at once, and the
    // cells set after it would land in another asset's row.
    m_grid->setSortingEnabled(false);
    m_grid->clearContents();
    m_grid->setRowCount(0);
    m_grid->setRowCount(static_cast<int>(data.rows.size()));
    auto text_item = [](const std::string& s) {
        auto* item = new QTableWidgetItem(QString::fromStdString(s));
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        return item;
    };
    for (int r = 0; r < static_cast<int>(data.rows.size()); ++r) {
        const report::InventoryRow& row = data.rows[static_cast<std::size_t>(r)];
        // The Include item is the row's identity: it carries the position in m_rows, the
        // workbook's photo name and the asset number, and it travels with the row when the grid is
        // sorted. The photo name is kept apart because apply_pairing overwrites the visible IR
        // Photo text.
        auto* include = new QTableWidgetItem;
        include->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        include->setCheckState(Qt::Checked);
        include->setData(RowIndexRole, r);
        include->setData(WorkbookPhotoRole, QString::fromStdString(row.photo));
        include->setData(AssetRole, QString::fromStdString(row.kvr));
        m_grid->setItem(r, ColInclude, include);
        m_grid->setItem(r, ColPhoto, text_item(row.photo));
        m_grid->setItem(r, ColAsset, text_item(row.kvr));
        m_grid->setItem(r, ColLocation, text_item(row.loc));
        m_grid->setItem(r, ColLabel, text_item(row.label));
        m_grid->setItem(r, ColComments, text_item(row.comments));
        for (auto [col, value] : {std::pair{ColSeverity, &row.sev}, {ColCriticality, &row.crit}}) {
            QTableWidgetItem* item = text_item(*value);
            item->setTextAlignment(Qt::AlignCenter);
            // Only a value that severity_colour knows gets a background, and then the text colour
            // is chosen to be readable on it. Other values keep the theme's colours.
            if (const auto colour = severity_colour(item->text())) {
                item->setBackground(*colour);
                item->setForeground(gui::text_colour_on(*colour));
            }
            m_grid->setItem(r, col, item);
        }
    }
    // Turning sorting back on sorts right away by the header's current column, so from here on
    // grid row r need no longer be data.rows[r].
    m_grid->setSortingEnabled(true);
    m_filling = false;
    // Rows are fitted once per bulk change: fitting them on every cell
    // change costs a full text layout of the grid each time.
    m_grid->resizeRowsToContents();
    // The text in the filter box outlives a reload, so it is applied to the new rows too.
    // m_filling is already off, so this also redraws the status and saves the job.
    apply_filter(m_filter->text());
    update_guide();
}

void ImportPairDialog::update_workbook_label()
{
    if (m_workbook.isEmpty()) {
        m_workbook_label->setText(QStringLiteral("no file loaded"));
        return;
    }
    QString text = QFileInfo(m_workbook).fileName();
    // One hidden row reads "List.xlsx   (1 hidden asset excluded)", four read "(4 hidden assets
    // excluded)", and with none the bracket is left out.
    const int hidden = m_props.hidden_excluded;
    if (hidden > 0)
        text += QStringLiteral("   (") + QString::number(hidden) + QStringLiteral(" hidden asset") +
                (hidden == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" excluded)");
    if (m_missing_said)
        text += QStringLiteral("   (file moved or deleted)");
    m_workbook_label->setText(text);
}

void ImportPairDialog::edit_in_excel()
{
    if (m_workbook.isEmpty() || !QFileInfo::exists(m_workbook)) {
        QMessageBox::information(this, QStringLiteral("Edit in Excel"),
                                 QStringLiteral("Load an asset list first."));
        return;
    }
    // Opened as the build's files are: the desktop's opener is asked
    // directly, so a workbook nothing opens is reported, with its place.
    open_for_user(this, m_workbook, QStringLiteral("workbook"));
}

// ---------------------------------------------------------------- watch

void ImportPairDialog::on_workbook_missing(const QString& workbook)
{
    // Said once per loss: the flag stays set until a workbook is loaded again or a new job starts.
    // A signal about a workbook that is no longer loaded is dropped.
    if (m_missing_said || workbook != m_workbook)
        return;
    // Set before the label is redrawn, since update_workbook_label reads the flag to add "(file
    // moved or deleted)".
    m_missing_said = true;
    update_workbook_label();
    update_status(QFileInfo(m_workbook).fileName() +
                  QStringLiteral(" was moved or deleted — the rows stay as loaded; put "
                                 "it back or load the workbook again"));
}

void ImportPairDialog::on_reload_due(const QString& workbook)
{
    if (workbook != m_workbook)
        return;
    // A save the reader cannot take (often one caught half-written) has had
    // its box; the status line keeps saying that the grid is the old one.
    QString problem = QStringLiteral("the workbook could not be read");
    // Errors from reading the workbook are already handled in load_excel_path, which returns
    // false; the default text in `problem` then goes into the status line. The catch takes
    // exceptions from the steps after reading, such as filling or pairing, and shows their own
    // text.
    try {
        if (load_excel_path(m_workbook, true)) {
            update_status(QStringLiteral("asset list refreshed from Excel"));
            return;
        }
    } catch (const std::exception& e) {
        problem = QString::fromUtf8(e.what());
    }
    update_status(QStringLiteral("asset list not refreshed from Excel: ") + problem +
                  QStringLiteral(" — the rows stay as loaded until the next save"));
}

void ImportPairDialog::set_build_active(bool active)
{
    m_build_active = active;
    m_watch->set_held(active);
}

// ---------------------------------------------------------------- photos

QString ImportPairDialog::choose_start_dir(const QString& proposed) const
{
    // The first candidate that is still an existing folder wins: the caller's proposal, the last
    // folder used, the default folder. An empty proposal, or a folder deleted since, is skipped,
    // so the chooser does not open on a dead path.
    for (const QString& dir : {proposed, m_settings.get_string(QStringLiteral("folders/last_dir")),
                               m_settings.get_string(QStringLiteral("folders/default_dir"))}) {
        if (!dir.isEmpty() && QFileInfo(dir).isDir())
            return dir;
    }
    return QDir::homePath();
}

void ImportPairDialog::remember_dir(const QString& picked)
{
    // Takes a file or a folder: for a picked file its containing folder is stored, for a folder
    // the folder itself.
    const QFileInfo info(picked);
    m_settings.set(QStringLiteral("folders/last_dir"),
                   info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

void ImportPairDialog::load_photos()
{
    // Starts where the present photos came from, or beside the workbook while there are none.
    // Unlike add_photos, this replaces the tray's content.
    const QString proposed =
        !m_photo_folder.isEmpty() ? m_photo_folder
                                  : (m_workbook.isEmpty() ? QString() : QFileInfo(m_workbook).absolutePath());
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, QStringLiteral("Select radiometric JPEGs"), choose_start_dir(proposed),
        photo_dialog_filter());
    if (paths.isEmpty())
        return;
    remember_dir(paths.first());
    set_photo_paths(paths, true);
}

void ImportPairDialog::add_photos()
{
    const QString proposed =
        !m_photo_folder.isEmpty() ? m_photo_folder
                                  : (m_workbook.isEmpty() ? QString() : QFileInfo(m_workbook).absolutePath());
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, QStringLiteral("Add radiometric JPEGs"), choose_start_dir(proposed),
        photo_dialog_filter());
    if (paths.isEmpty())
        return;
    remember_dir(paths.first());
    // `false` keeps the photos already in the tray; apart from that and the title, this chooser
    // works as load_photos does.
    set_photo_paths(paths, false);
}

void ImportPairDialog::add_photo_paths(const QStringList& paths) { set_photo_paths(paths, false); }

void ImportPairDialog::set_photo_paths(const QStringList& paths, bool replace)
{
    // Choosers, drops and a restored job all bring their photos through here. The list is read
    // back from the tray afterwards, since the count, the folder and the pairing concern
    // everything it now holds, not just the new paths.
    m_tray->add(paths, replace);
    const QStringList photos = m_tray->paths();
    // The folder of the first photo stands for the whole tray, even if photos come from several
    // folders. It is proposed to the choosers and handed to the build.
    m_photo_folder = photos.isEmpty() ? QString() : QFileInfo(photos.first()).absolutePath();
    update_photo_label();
    // auto_match ends in update_status itself when there are rows and photos, so the job is saved
    // on either branch.
    if (m_grid->rowCount() > 0 && !photos.isEmpty())
        auto_match();
    else
        update_status();
}

void ImportPairDialog::update_photo_label()
{
    const qsizetype n = m_tray->paths().size();
    m_photo_label->setText(n == 0 ? QStringLiteral("no photos loaded")
                                  : QString::number(n) + QStringLiteral(" photo(s) selected"));
}

void ImportPairDialog::refresh_thumbnail(const QString& photo_path)
{
    m_tray->refresh_thumbnail(photo_path);
}

bool ImportPairDialog::background_idle() const
{
    // The tray can be idle while a delayed status redraw is still due, so all three conditions are
    // needed before nothing more will change by itself.
    return m_tray->idle() && !m_asset_pass_waiting && !m_status_timer.isActive();
}

QListWidgetItem* ImportPairDialog::tray_item(const QString& photo_path) const
{
    return m_tray->item_of(photo_path);
}

void ImportPairDialog::remove_selected_photos()
{
    const QStringList removed = m_tray->remove_selected();
    if (removed.isEmpty())
        return;
    for (const QString& path : removed) {
        // Hand pairings are keyed by the lower-cased file name. Without this, a photo added again
        // later would go straight back to its old row.
        m_manual.remove(QFileInfo(path).fileName().toLower());
        m_plain_warned.remove(path);  // brought back, it is named again
    }
    const QStringList photos = m_tray->paths();
    m_photo_folder = photos.isEmpty() ? QString() : QFileInfo(photos.first()).absolutePath();
    update_photo_label();
    // `false`: removing photos leaves the ticks alone, so a row that loses its photo stays in the
    // report if it was ticked.
    apply_pairing(false);
    update_status();
}

void ImportPairDialog::show_tray_menu(const QPoint& pos)
{
    QListWidgetItem* item = m_tray->itemAt(pos);
    if (!item)
        return;
    // The path is copied out and captured by the actions instead of the item, which a menu action
    // may remove from the tray.
    const QString path = item->data(PathRole).toString();
    QMenu menu(this);
    menu.addAction(QStringLiteral("Open && edit"), this, [this, path] { open_photo(path); });
    menu.addAction(QStringLiteral("Pair with selected row"), this, [this, path] {
        // Several grid rows can be selected, in ranges of any order; the photo goes to the topmost
        // one. Without a selection nothing happens.
        const QList<QTableWidgetSelectionRange> ranges = m_grid->selectedRanges();
        if (ranges.isEmpty())
            return;
        int first = ranges.first().topRow();
        for (const auto& range : ranges)
            first = std::min(first, range.topRow());
        // pair_row_with_photo redraws the status but does not save; the update_status after it
        // writes the new pairing to the saved job.
        pair_row_with_photo(first, path);
        update_status();
    });
    menu.addSeparator();
    // Acts on the whole selection in the tray, which can be more than the one photo under the
    // pointer.
    menu.addAction(QStringLiteral("Remove from list"), this,
                   &ImportPairDialog::remove_selected_photos);
    menu.exec(m_tray->viewport()->mapToGlobal(pos));
}

void ImportPairDialog::open_photo(const QString& photo_path)
{
    if (!engine_status().analyzer_error.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Analyzer unavailable"),
                             QStringLiteral("Could not load the Thermal Image Analyzer:\n") +
                                 engine_status().analyzer_error);
        return;
    }
    analyzer::ThermalAnalyzer* window = open_in_analyzer(this, photo_path, m_tray->paths());
    // If open_in_analyzer returns the same window again for another photo, a plain connect would
    // add a second connection and refresh the thumbnail twice per save. UniqueConnection works
    // here because the receiver is a member function; it cannot recognise a repeated lambda.
    connect(window, &analyzer::ThermalAnalyzer::stateSaved, this, &ImportPairDialog::refresh_thumbnail,
            Qt::UniqueConnection);
}

BuildRequest ImportPairDialog::build_request() const
{
    // Copies the present state into one value, so the build does not read the grid while the user
    // goes on working in it.
    BuildRequest request;
    request.workbook = m_workbook;
    request.photos = m_tray->paths();
    request.photo_folder = m_photo_folder;
    request.props = m_props;
    // Goes through hidden rows as well: the filter only limits what is seen, and a ticked row
    // counts even while it is filtered out.
    for (int row = 0; row < m_grid->rowCount(); ++row) {
        const QTableWidgetItem* cell = m_grid->item(row, ColInclude);
        if (cell && row_ticked(row))
            request.include.push_back(cell->data(RowIndexRole).toLongLong());
    }
    // The rows were gathered in the grid's present sort order. Positions 4, 0, 2 become 0, 2, 4,
    // so sorting the grid on screen does not change the request.
    std::sort(request.include.begin(), request.include.end());
    // The build pairs the rest by the same rule the grid shows.
    for (auto it = m_manual.cbegin(); it != m_manual.cend(); ++it)
        request.links[it.value()] = it.key();
    request.client = m_client;
    request.sheet_order = m_sheet_order;
    return request;
}

void ImportPairDialog::build_report()
{
    // The report reads the edits from the photos: unsaved ones go in first.
    if (!settle_analyzers(this, QStringLiteral("Build the report without them?")))
        return;
    // One ReportBuildRun is kept as a direct child and used for later builds too. That is also how
    // forget_last_build finds it.
    auto* run = findChild<ReportBuildRun*>(QString(), Qt::FindDirectChildrenOnly);
    if (!run) {
        run = new ReportBuildRun(this, this);
        // The callbacks are set once, when the run is created. They hold the workbook watch during
        // a build and store the confirmed client details, so that the next request carries them.
        run->on_build_active = [this](bool active) { set_build_active(active); };
        run->on_client_confirmed = [this](const std::map<std::string, std::string>& client,
                                          report::SheetOrder order) {
            set_client_choices(client, order);
        };
    }
    run->build_report(build_request());
}

void ImportPairDialog::open_company_info()
{
    // The owning window is found as in on_guide_link. Its slot is looked up by name first, so a
    // window that lacks it leads to a message instead of a failed call.
    QWidget* top = window() == this ? parentWidget() : window();
    if (top && top->metaObject()->indexOfSlot("open_company_info()") >= 0)
        QMetaObject::invokeMethod(top, "open_company_info");
    else
        show_not_available(this, QStringLiteral("Company Info"));
}

// ---------------------------------------------------------------- pairing

QString ImportPairDialog::photo_cell(int row) const
{
    const QTableWidgetItem* item = m_grid->item(row, ColPhoto);
    return item ? item->text() : QString();
}

bool ImportPairDialog::row_ticked(int row) const
{
    const QTableWidgetItem* item = m_grid->item(row, ColInclude);
    return item && item->checkState() == Qt::Checked;
}

int ImportPairDialog::row_of_asset(const QString& asset) const
{
    // Compares the whole asset number, case included, and returns the first hit in the present
    // grid order, or -1. If two rows share a number, the sort order decides which one is found.
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        if (m_grid->item(r, ColInclude)->data(AssetRole).toString() == asset)
            return r;
    }
    return -1;
}

void ImportPairDialog::set_row_photo(int row, const QString& name)
{
    m_grid->item(row, ColPhoto)->setText(name);
}

int ImportPairDialog::grid_row_of_index(int workbook_row) const
{
    // Searches, because sorting breaks any fixed relation: workbook position 5 may stand in grid
    // row 0. Returns -1 when no row holds the position.
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        const QTableWidgetItem* item = m_grid->item(r, ColInclude);
        if (item && item->data(RowIndexRole).toInt() == workbook_row)
            return r;
    }
    return -1;
}

report::Pairing ImportPairDialog::pairing_of(const QString& photo_path) const
{
    // An unknown photo gives a default Pairing, whose empty `row` callers must test. apply_pairing
    // stores the tray's own paths as keys, so the lookup depends on the tray keeping absolute
    // paths.
    return m_pair_of_photo.value(QFileInfo(photo_path).absoluteFilePath());
}

QStringList ImportPairDialog::pairable_photos() const
{
    // What the build takes: report photos (JPEGs) it can read, sorted by
    // path as the build sorts them, so the same photo wins a shared row.
    QStringList out;
    for (const QString& path : m_tray->paths()) {
        if (!decode::goes_in_report(to_path(path)))
            continue;
        // Only a photo already read and found plain is left out. One whose keys have not arrived
        // yet stays in and can pair by name; it drops out on the next pass if it proves to be
        // plain.
        if (const auto keys = m_tray->keys(path); keys && keys->plain())
            continue;
        out.append(path);
    }
    // Compares the UTF-8 bytes, not the user's language order: "IR10.jpg" comes before "IR2.jpg",
    // and "Z.jpg" before "a.jpg".
    std::sort(out.begin(), out.end(),
              [](const QString& a, const QString& b) { return a.toStdString() < b.toStdString(); });
    return out;
}

// Ties a photo to a grid row by hand and ticks the row. Returns false for a row out of range, or,
// after a message, for a photo the report cannot take. It does not save the job, so the caller
// follows with update_status.
bool ImportPairDialog::pair_row_with_photo(int row, const QString& photo_path)
{
    if (row < 0 || row >= m_grid->rowCount())
        return false;
    const QString name = QFileInfo(photo_path).fileName();
    QString why;
    // Two grounds for refusal: the kind of file, or a photo already read and found without
    // temperature data. One still being read is accepted, and pairable_photos leaves it out later
    // if it turns out to be plain.
    if (const auto reason = decode::left_out_of_report(to_path(photo_path)))
        why = QString::fromStdString(*reason);
    else if (const auto keys = m_tray->keys(QFileInfo(photo_path).absoluteFilePath());
             keys && keys->plain())
        why = QStringLiteral("it ") + NO_TEMPERATURE_DATA;
    if (!why.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Photo not paired"),
                             name + QStringLiteral(" can't go into the report: ") + why +
                                 QStringLiteral(".\n\nPair a radiometric photo with this asset "
                                                "instead."));
        return false;
    }
    // Stores the workbook position, not the grid row, so the pairing survives sorting. The key is
    // the lower-cased file name, so pairing the same photo with another row replaces its former
    // one.
    m_manual.insert(name.toLower(), m_grid->item(row, ColInclude)->data(RowIndexRole).toInt());
    m_filling = true;
    m_grid->item(row, ColInclude)->setCheckState(Qt::Checked);
    m_filling = false;
    apply_pairing(false);
    return true;
}

void ImportPairDialog::auto_match()
{
    if (m_grid->rowCount() == 0 || m_tray->empty())
        return;
    // First pass with what is known so far, so matches by file name show at once. `true` ticks
    // rows that gain a photo.
    busy_cursor([&] { apply_pairing(true); });
    // Asset numbers and labels come from ExifTool in the background; the
    // pairing runs again when the last answer arrives, so the GUI never
    // waits on ExifTool.
    m_asset_pass_waiting = true;
    // With nothing left to read, the second pass runs right away. Otherwise m_asset_pass_waiting
    // stays set, and the tray's keysSettled signal leads to finish_asset_pass.
    if (!m_tray->keys_pending())
        finish_asset_pass();
    else
        update_status();
}

void ImportPairDialog::finish_asset_pass()
{
    // Cleared first, so a later keysSettled takes the ordinary branch that leaves ticks alone, and
    // does not count as the end of this match again.
    m_asset_pass_waiting = false;
    apply_pairing(true);
    // Ticks the user set in a kept or saved job win over new pairings.
    if (m_reapply_after_pass) {
        // Works on a copy without pairings: those were already put in place by the earlier
        // reapply_session, and the user may have changed them while the photos were being read.
        // Only the ticks and the filter are applied a second time.
        JobSession ticks = *m_reapply_after_pass;
        ticks.pairs.clear();
        ticks.manual.clear();
        m_reapply_after_pass.reset();
        reapply_session(ticks);
    }
    update_status();
    warn_plain_photos();
}

void ImportPairDialog::warn_plain_photos()
{
    // Said once per photo while it stays in the tray: the status line keeps
    // counting them, a box each time would nag.
    const QStringList tray = m_tray->paths();
    // Forgets photos that have left the tray. erase() returns the next valid iterator, which is
    // why the loop header has no step of its own.
    for (auto it = m_plain_warned.begin(); it != m_plain_warned.end();)
        it = tray.contains(*it) ? std::next(it) : m_plain_warned.erase(it);
    QStringList names;
    for (const QString& path : tray) {
        // Skips photos not read yet, those already named, files that would not go into the report
        // anyway, and files no longer on disk.
        const auto keys = m_tray->keys(path);
        if (!keys || !keys->plain() || m_plain_warned.contains(path) ||
            !decode::goes_in_report(to_path(path)) || !QFileInfo::exists(path))
            continue;
        m_plain_warned.insert(path);
        names << QFileInfo(path).fileName();
    }
    if (names.isEmpty())
        return;
    QString text;
    if (names.size() == 1) {
        text = names.first() + QStringLiteral(" can't go into the report: it ") + NO_TEMPERATURE_DATA +
               QStringLiteral(".\n\nIt stays in the list but pairs with no asset. Add the thermal "
                              "camera's own photo of that asset instead.");
    } else {
        // Keeps the box to a readable height: 13 plain photos list ten names and then "… and 3
        // more".
        constexpr int kListed = 10;
        text = QString::number(names.size()) +
               QStringLiteral(" photos can't go into the report: they hold no temperature data "
                              "(plain photos, not radiometric thermal images).\n");
        for (qsizetype i = 0; i < std::min<qsizetype>(names.size(), kListed); ++i)
            text += QStringLiteral("\n• ") + names[i];
        if (names.size() > kListed)
            text += QStringLiteral("\n… and ") + QString::number(names.size() - kListed) +
                    QStringLiteral(" more");
        text += QStringLiteral("\n\nThey stay in the list but pair with no asset. Add the thermal "
                               "camera's own photos of those assets instead.");
    }
    // Not modal to the whole program: the answers of the other photos and
    // the rest of the job carry on behind it.
    auto* box = new QMessageBox(QMessageBox::Warning,
                                names.size() == 1 ? QStringLiteral("Photo not paired")
                                                  : QStringLiteral("Photos not paired"),
                                text, QMessageBox::Ok, this);
    // open() returns at once, so the box has to outlive this method: it lives on the heap and
    // deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void ImportPairDialog::apply_pairing(bool tick_new)
{
    // Works out the whole pairing afresh from the rows, the photo keys and the hand pairings, then
    // writes it to the maps, the grid and the tray. `keys` is built in the order of `photos`, so
    // result.of_photo[p] belongs to photos[p].
    const QStringList photos = pairable_photos();
    std::vector<report::PhotoKey> keys;
    keys.reserve(static_cast<std::size_t>(photos.size()));
    for (const QString& path : photos) {
        const auto k = m_tray->keys(path);
        // A photo whose keys are not there yet goes in with an empty asset number and label, which
        // leaves the file name or a pairing by hand to match it.
        keys.push_back({QFileInfo(path).fileName().toStdString(),
                        k ? k->asset.toStdString() : std::string(),
                        k ? k->label.toStdString() : std::string()});
    }
    report::ManualPairs manual;
    for (auto it = m_manual.cbegin(); it != m_manual.cend(); ++it)
        manual.emplace(it.key().toStdString(), static_cast<std::size_t>(it.value()));
    const report::PairingResult result = report::pair_photos(m_rows, keys, manual);

    // Remembers which rows had a photo before this pass. Only a row that had none is ticked below,
    // so a paired row the user has unticked is not ticked again when the pairing is repeated.
    const QHash<int, QStringList> before = m_photos_of_row;
    m_pair_of_photo.clear();
    m_photos_of_row.clear();
    QSet<QString> paired;
    for (qsizetype p = 0; p < photos.size(); ++p) {
        const report::Pairing& pairing = result.of_photo[static_cast<std::size_t>(p)];
        m_pair_of_photo.insert(photos[p], pairing);
        if (pairing.row) {
            // A row can collect several photos. They keep the sorted order of `photos` here, and
            // the cell lists them separated by commas.
            m_photos_of_row[static_cast<int>(*pairing.row)].append(photos[p]);
            paired.insert(photos[p]);
        }
    }

    // Sorting would move rows under our feet while their cells change.
    const bool sorting = m_grid->isSortingEnabled();
    m_grid->setSortingEnabled(false);
    m_filling = true;
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        QTableWidgetItem* include = m_grid->item(r, ColInclude);
        QTableWidgetItem* cell = m_grid->item(r, ColPhoto);
        if (!include || !cell)
            continue;
        // Translates the grid row into the workbook position that m_photos_of_row is keyed by.
        const int index = include->data(RowIndexRole).toInt();
        const QStringList row_photos = m_photos_of_row.value(index);
        QFont font = cell->font();
        if (!row_photos.isEmpty()) {
            QStringList names, tips;
            for (const QString& path : row_photos) {
                const QString name = QFileInfo(path).fileName();
                names.append(name);
                tips.append(name + QStringLiteral(" — ") +
                            paired_by_explained(m_pair_of_photo.value(path).by));
            }
            cell->setText(names.join(QStringLiteral(", ")));
            cell->setToolTip(tips.join(QLatin1Char('\n')));
            // An empty value removes the grey left from an unpaired state, so the cell goes back
            // to the theme's text colour.
            cell->setData(Qt::ForegroundRole, QVariant());
            font.setItalic(false);
            // Example: with tick_new, a row that was unticked and had no photo is ticked when its
            // first photo arrives; a second photo later leaves the tick as the user has it.
            if (tick_new && !before.contains(index))
                include->setCheckState(Qt::Checked);
        } else {
            // The workbook's own name, shown apart: no loaded photo has it.
            const QString wanted = include->data(WorkbookPhotoRole).toString();
            cell->setText(wanted);
            cell->setToolTip(wanted.trimmed().isEmpty()
                                 ? QString()
                                 : QStringLiteral("The workbook names “") + wanted +
                                       QStringLiteral("”, but no loaded photo matches it"));
            cell->setForeground(UNMATCHED_NAME);
            // Italic marks a name the workbook gives but no loaded photo answers to. An empty cell
            // stays upright and gets no tooltip.
            font.setItalic(!wanted.trimmed().isEmpty());
        }
        cell->setFont(font);
    }
    m_filling = false;
    // Goes back to the state found on entry and not simply to on, so a caller that had sorting off
    // keeps it off.
    m_grid->setSortingEnabled(sorting);
    m_tray->set_paired(paired);
    m_grid->resizeRowsToContents();
    // Redraws without saving and keeps the current note. Callers follow with update_status, so a
    // change made up of several steps is saved when it is complete.
    refresh_status(m_status_extra);
}

void ImportPairDialog::sync_grid_to_photo(const QString& photo_path)
{
    const report::Pairing pairing = pairing_of(photo_path);
    if (!pairing.row)
        return;
    const int r = grid_row_of_index(static_cast<int>(*pairing.row));
    // A row hidden by the filter is left alone: selecting it would change the selection without
    // anything to be seen.
    if (r < 0 || m_grid->isRowHidden(r))
        return;
    // Selecting the row changes the grid's current cell; the flag keeps that from calling
    // sync_tray_to_row, which would select photos in the tray again.
    m_syncing = true;
    m_grid->clearSelection();
    m_grid->selectRow(r);
    m_grid->scrollToItem(m_grid->item(r, ColAsset));
    m_syncing = false;
}

void ImportPairDialog::sync_tray_to_row(int grid_row)
{
    const QTableWidgetItem* include = m_grid->item(grid_row, ColInclude);
    if (!include)
        return;
    const QStringList photos = m_photos_of_row.value(include->data(RowIndexRole).toInt());
    m_syncing = true;
    // Cleared before the lookup result is used, so a row without photos leaves the tray with
    // nothing selected and not with the former row's photos.
    m_tray->clearSelection();
    for (const QString& path : photos) {
        if (QListWidgetItem* item = m_tray->item_of(path)) {
            item->setSelected(true);
            m_tray->scrollToItem(item);
        }
    }
    m_syncing = false;
}

// ---------------------------------------------------------------- filter

void ImportPairDialog::apply_filter(const QString& text)
{
    // The text is searched as one piece within a single cell, ignoring case: "pump room" does not
    // find a row with "pump" in one column and "room" in another. An empty text shows every row.
    const QString needle = text.trimmed().toLower();
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        bool visible = needle.isEmpty();
        // Starts after the Include column, which holds a tick box and no text. Hiding a row does
        // not change its tick.
        for (int c = ColPhoto; c < ColumnCount && !visible; ++c) {
            const QTableWidgetItem* item = m_grid->item(r, c);
            visible = item && item->text().toLower().contains(needle);
        }
        m_grid->setRowHidden(r, !visible);
    }
    if (!m_filling)
        update_status();
}

void ImportPairDialog::bulk_include(Bulk which)
{
    // Collects the changes first and leaves them to set_ticks. Hidden rows are not in the list and
    // keep their ticks; with "With photos", visible rows lacking a photo are unticked.
    QList<std::pair<int, bool>> ticks;
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        if (m_grid->isRowHidden(r))
            continue;
        bool tick = which == Bulk::All;
        if (which == Bulk::WithPhotos)
            tick = m_photos_of_row.contains(m_grid->item(r, ColInclude)->data(RowIndexRole).toInt());
        ticks.append({r, tick});
    }
    set_ticks(ticks);
}

void ImportPairDialog::toggle_selected_includes()
{
    QList<int> rows;
    for (const QModelIndex& index : m_grid->selectionModel()->selectedRows())
        rows.append(index.row());
    // Without a selected row, Space still works on the row that holds the current cell.
    if (rows.isEmpty() && m_grid->currentRow() >= 0)
        rows.append(m_grid->currentRow());
    // A row the filter hides is out of sight, so out of reach, as for "All".
    rows.removeIf([this](int r) { return m_grid->isRowHidden(r); });
    if (rows.isEmpty())
        return;
    // As in a file manager: a mixed selection is ticked first, so one more
    // press unticks it all.
    const bool tick = std::any_of(rows.cbegin(), rows.cend(), [this](int r) { return !row_ticked(r); });
    QList<std::pair<int, bool>> ticks;
    for (int r : rows)
        ticks.append({r, tick});
    set_ticks(ticks);
}

void ImportPairDialog::set_ticks(const QList<std::pair<int, bool>>& ticks)
{
    // With the grid sorted by Include, each tick would move its row at once.
    m_filling = true;
    // The row numbers were taken in the present order, so sorting has to stay off until the last
    // tick is set. update_status then counts and saves once for the whole list.
    m_grid->setSortingEnabled(false);
    for (const auto& [row, tick] : ticks)
        m_grid->item(row, ColInclude)->setCheckState(tick ? Qt::Checked : Qt::Unchecked);
    m_grid->setSortingEnabled(true);
    m_filling = false;
    update_status();
}

// ---------------------------------------------------------------- status

void ImportPairDialog::update_status(const QString& extra)
{
    // `extra` replaces the former note, so a call without one clears it. Use this after a change
    // to the job, and refresh_status when only the display has changed.
    refresh_status(extra);
    // Saved at once rather than after a quiet spell: a process killed right
    // after a change must still offer exactly that job next time.
    save_job();
}

void ImportPairDialog::schedule_status_refresh()
{
    // A running timer is not restarted, so a steady stream of arriving pictures cannot push the
    // redraw back: it comes 100 ms after the first one.
    if (!m_status_timer.isActive())
        m_status_timer.start(100);
}

void ImportPairDialog::refresh_status(const QString& extra)
{
    // This redraw covers whatever was scheduled, so a pending one is dropped. The note is stored
    // for the later redraws that pass it in again.
    m_status_timer.stop();
    m_status_extra = extra;
    const int rows = m_grid->rowCount();
    int ticked = 0;
    for (int r = 0; r < rows; ++r)
        ticked += row_ticked(r) ? 1 : 0;
    QString text = QString::number(ticked) + QStringLiteral(" of ") + QString::number(rows) +
                   QStringLiteral(" assets included in the report  (uncheck to drop)");
    const int photos = m_tray->count();
    // Photos the report cannot use are counted apart: a plain photo among
    // the paired ones would hide that it never reaches the report.
    int left_out = 0, flat = 0, unread = 0;
    QString unread_why;
    for (const QString& path : m_tray->paths()) {
        // The order of the tests puts a photo into at most one group: a file that cannot go into
        // the report counts as that and is not also counted as plain or unread.
        if (!decode::goes_in_report(to_path(path))) {
            ++left_out;
        } else if (const auto keys = m_tray->keys(path); keys && keys->plain()) {
            ++flat;
        } else if (keys && !keys->unread.isEmpty()) {
            ++unread;
            // Only one reason fits the line; with several unread photos it is that of the last one
            // in the tray.
            unread_why = keys->unread;
        }
    }
    // Unread photos stay usable, since they can still pair by name: of 12 photos with 1 non-JPEG
    // and 2 plain ones, 9 are usable.
    const int usable = photos - left_out - flat;
    if (usable > 0 && rows > 0) {
        std::map<report::PairedBy, int> by;
        int paired = 0;
        for (auto it = m_pair_of_photo.cbegin(); it != m_pair_of_photo.cend(); ++it) {
            // Pairings are kept per path, so one whose photo is no longer in the tray is passed
            // over.
            if (it->row && m_tray->item_of(it.key())) {
                ++paired;
                ++by[it->by];
            }
        }
        text += QStringLiteral("   ·   ") + QString::number(paired) + QStringLiteral(" of ") +
                QString::number(usable) + QStringLiteral(" photos paired");
        if (paired < usable)
            text += QStringLiteral("  (") + QString::number(usable - paired) +
                    QStringLiteral(" unpaired)");
        // Lists only the rules that matched something, in a fixed order: "7 of 9 photos paired  (2
        // unpaired): 5 by photo name, 2 by asset number".
        QStringList how;
        for (report::PairedBy rule : {report::PairedBy::PhotoName, report::PairedBy::AssetNumber,
                                      report::PairedBy::Label, report::PairedBy::Manual}) {
            if (by[rule] > 0)
                how.append(QString::number(by[rule]) + QLatin1Char(' ') + paired_by_words(rule));
        }
        if (!how.isEmpty())
            text += QStringLiteral(": ") + how.join(QStringLiteral(", "));
        if (m_tray->keys_pending())
            text += QStringLiteral("  (reading asset numbers from the photos…)");
    }
    if (unread > 0)
        text += QStringLiteral("   ·   ") + QString::number(unread) +
                (unread == 1 ? QStringLiteral(" photo could not be read, so it pairs")
                             : QStringLiteral(" photos could not be read, so they pair")) +
                QStringLiteral(" by file name only: ") + unread_why;
    if (flat > 0)
        text += QStringLiteral("   ·   ") + QString::number(flat) +
                (flat == 1 ? QStringLiteral(" photo has") : QStringLiteral(" photos have")) +
                QStringLiteral(" no temperature data (plain photos, left out of the report)");
    if (left_out > 0)
        text += QStringLiteral("   ·   ") + QString::number(left_out) +
                QStringLiteral(" not in the report (only JPEG photos go into it; the others open in the editor)");
    // Counted against all photos in the tray, not just the usable ones, since photos that stay out
    // of the report can be edited too.
    const int edited = m_tray->edited_count();
    if (edited > 0) {
        text += QStringLiteral("   ·   ") + QString::number(edited) + QStringLiteral(" of ") +
                QString::number(photos) + QStringLiteral(" edited");
        if (edited < photos)
            text += QStringLiteral("  (") + QString::number(photos - edited) +
                    QStringLiteral(" to go)");
    }
    if (!extra.isEmpty())
        text += QStringLiteral("   (") + extra + QLatin1Char(')');
    m_status->setText(text);
}

// ---------------------------------------------------------------- session

JobSession ImportPairDialog::capture_session() const
{
    // Records the state by asset number, because positions change when the workbook is edited.
    // Rows without an asset number cannot be found again and are left out.
    JobSession session;
    QHash<int, QString> asset_of_index;
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        const QTableWidgetItem* include = m_grid->item(r, ColInclude);
        const QString asset = include->data(AssetRole).toString();
        if (asset.isEmpty())
            continue;
        asset_of_index.insert(include->data(RowIndexRole).toInt(), asset);
        // Stored as 2 for ticked and 0 for unticked; reapply_session reads 0 as unticked and any
        // other value as ticked.
        session.checks.insert(asset, row_ticked(r) ? 2 : 0);
        // If two rows share an asset number, the later one in the grid decides. An empty cell
        // therefore removes the entry of the earlier row, so that `pairs` describes the same row
        // as `checks`.
        const QString cell = photo_cell(r).trimmed();
        if (!cell.isEmpty())
            session.pairs.insert(asset, cell);
        else
            session.pairs.remove(asset);
    }
    for (auto it = m_manual.cbegin(); it != m_manual.cend(); ++it) {
        // A hand pairing is stored by its row's asset number; if the row has none, the pairing is
        // not carried over.
        const QString asset = asset_of_index.value(it.value());
        if (asset.isEmpty())
            continue;
        // The file name as the tray shows it, not the lower-cased key.
        QString name = it.key();
        for (const QString& path : m_tray->paths())
            if (QFileInfo(path).fileName().toLower() == it.key())
                name = QFileInfo(path).fileName();
        session.manual.insert(asset, name);
    }
    // Tells reapply_session to go by the `manual` list even when it is empty, instead of deriving
    // hand pairings from the photo names shown.
    session.has_manual = true;
    session.filter = m_filter->text();
    return session;
}

void ImportPairDialog::reapply_session(const JobSession& session)
{
    // Puts a captured or saved state onto the present rows by asset number. Assets the session
    // does not know keep the tick they have, and entries for assets no longer in the workbook are
    // passed over.
    m_filling = true;
    QHash<QString, QString> tray_names;  // lower-cased file name -> as shown
    for (const QString& path : m_tray->paths())
        tray_names.insert(QFileInfo(path).fileName().toLower(), QFileInfo(path).fileName());
    m_grid->setSortingEnabled(false);
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        const QTableWidgetItem* include = m_grid->item(r, ColInclude);
        const QString asset = include->data(AssetRole).toString();
        if (asset.isEmpty())
            continue;
        const int index = include->data(RowIndexRole).toInt();
        // Changes only rows the session mentions, so an asset added to the workbook since then
        // stays ticked as fill_grid left it.
        if (const auto it = session.checks.constFind(asset); it != session.checks.constEnd())
            m_grid->item(r, ColInclude)->setCheckState(*it == 0 ? Qt::Unchecked : Qt::Checked);
        if (session.has_manual) {
            if (const auto it = session.manual.constFind(asset); it != session.manual.constEnd())
                m_manual.insert(it->toLower(), index);
        } else if (const auto it = session.pairs.constFind(asset); it != session.pairs.constEnd()) {
            // A job saved before pairings by hand were kept apart: a photo
            // the row shows that is not the workbook's own name was paired
            // by hand or by the camera's number; as a pairing by hand it
            // stays with the row either way.
            const QString name = it->trimmed().toLower();
            if (tray_names.contains(name) &&
                name != include->data(WorkbookPhotoRole).toString().trimmed().toLower())
                m_manual.insert(name, index);
        }
    }
    m_grid->setSortingEnabled(true);
    m_filling = false;
    // Runs after m_manual is complete and with `false`, so the pairing does not tick rows the
    // session has just unticked.
    apply_pairing(false);
    // setText leads to apply_filter through textChanged, but only when the text really changes. An
    // equal or empty saved filter therefore needs the direct call, with the text now in the box.
    if (!session.filter.isEmpty() && session.filter != m_filter->text())
        m_filter->setText(session.filter);
    else
        apply_filter(m_filter->text());
    update_status();
}

QString ImportPairDialog::session_text() const
{
    // With neither a workbook nor photos there is no job to describe, and the text is empty. One
    // of the two is enough for a job.
    if (m_workbook.isEmpty() && m_tray->empty())
        return {};
    return job_text(m_workbook, m_tray->paths(), capture_session(), job_choices());
}

void ImportPairDialog::save_job()
{
    if (m_store.save(session_text()))
        emit stateSaved();
}

std::optional<SessionSummary> ImportPairDialog::saved_session_summary() const
{
    return m_store.summary();
}

bool ImportPairDialog::restore_last_session()
{
    // Read in full before anything is loaded: loading the workbook below already saves the state
    // of that moment, which does not hold the photos and ticks yet.
    const auto job = m_store.load();
    if (!job)
        return false;
    const QString excel = job->excel;
    // Without its workbook the job is not restored, even if its photos still exist. Missing
    // photos, in contrast, are merely left out below.
    if (excel.isEmpty() || !QFileInfo::exists(excel))
        return false;
    QStringList photos;
    for (const QString& photo : job->photos) {
        if (QFileInfo::exists(photo))
            photos.append(photo);
    }
    const JobSession& session = job->session;

    if (!load_excel_path(excel, false))
        return false;
    // Set only after the workbook is loaded, since load_excel_path clears the client details when
    // the workbook changes.
    m_client = job->choices.client;
    // A stored sheet order that cannot be parsed falls back to PhotoName, the same value new_job
    // sets.
    m_sheet_order = report::parse_sheet_order(job->choices.sheet_order.toStdString())
                        .value_or(report::SheetOrder::PhotoName);
    m_job_file = job->choices.job_file;
    if (!photos.isEmpty())
        set_photo_paths(photos, false);
    // Comes after the photos, whose matching ticks newly paired rows; the saved ticks have to win.
    // If the reading of asset numbers is still going on, the session is kept and applied again
    // after that pass.
    reapply_session(session);
    if (m_asset_pass_waiting)
        m_reapply_after_pass = session;
    return true;
}

// ---------------------------------------------------------------- new job

void ImportPairDialog::forget_last_build()
{
    // Without an earlier build there is no run object and nothing to forget.
    if (auto* run = findChild<ReportBuildRun*>(QString(), Qt::FindDirectChildrenOnly))
        run->forget();
}

void ImportPairDialog::new_job()
{
    const QStringList photos = m_tray->paths();
    // Nothing is loaded, so there is nothing to ask about or clear.
    if (m_workbook.isEmpty() && photos.isEmpty())
        return;
    QStringList what;
    if (!m_workbook.isEmpty())
        what << QStringLiteral("the asset list");
    if (!photos.isEmpty())
        what << plural(static_cast<int>(photos.size()), QStringLiteral("photo"));
    // "No" is the default button, so a hasty Enter keeps the job.
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Start a new job?"),
        QStringLiteral("Clear ") + what.join(QStringLiteral(" and ")) +
            QStringLiteral(" to start a report for a new client?\n\nNothing is deleted from disk "
                           "— this only clears what's loaded in KVR Suite."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Stopped before the workbook path is cleared, so the watch does not go on following a file
    // that no longer belongs to the job.
    m_watch->stop();
    m_workbook.clear();
    m_props = {};
    m_photo_folder.clear();
    m_job_file.clear();
    m_client.clear();
    m_sheet_order = report::SheetOrder::PhotoName;
    forget_last_build();
    m_missing_said = false;
    // Ends a match that is still waiting for asset numbers, together with the session kept for it;
    // otherwise answers for the old photos would start a pass on the new job.
    m_asset_pass_waiting = false;
    m_reapply_after_pass.reset();
    m_rows.clear();
    m_manual.clear();
    m_pair_of_photo.clear();
    m_photos_of_row.clear();
    m_filling = true;
    m_grid->setRowCount(0);
    m_tray->clear_all();
    // Clearing the box would call apply_filter through textChanged. With the signal blocked, the
    // status and the save come once, at the end, when everything is cleared.
    m_filter->blockSignals(true);
    m_filter->clear();
    m_filter->blockSignals(false);
    m_filling = false;
    update_workbook_label();
    update_photo_label();
    m_edit_excel->hide();
    update_guide();
    // Everything is cleared by now, so session_text() returns an empty text, and that is what goes
    // to the store.
    update_status();
}

void ImportPairDialog::keyPressEvent(QKeyEvent* event)
{
    // Accepted here and not passed on, because a QDialog closes on Escape, and a stray key press
    // would take the job view away.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    JobView::keyPressEvent(event);
}

// ---------------------------------------------------------------- drops

void ImportPairDialog::dragEnterEvent(QDragEnterEvent* event)
{
    // Only checks that there are URLs at all; what kind of files they are is sorted out by
    // drop_files after the release.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ImportPairDialog::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ImportPairDialog::dropEvent(QDropEvent* event)
{
    QStringList files;
    for (const QUrl& url : event->mimeData()->urls()) {
        // Links to web pages and other remote URLs have no local path and are left out without a
        // message.
        if (url.isLocalFile())
            files.append(url.toLocalFile());
    }
    if (drop_files(files))
        event->acceptProposedAction();
    else
        event->ignore();
}

bool ImportPairDialog::drop_files(const QStringList& files)
{
    // Sorts the dropped names into three lists and leaves the loading to the event loop. Folders
    // are tested first, so a folder whose name ends in ".xlsx" is not taken for a workbook.
    QStringList workbooks, photos, unknown;
    for (const QString& file : files) {
        const QString ext = QFileInfo(file).suffix().toLower();
        if (QFileInfo(file).isDir()) {
            // A dropped folder brings its photos, as "Add folder…" does.
            const QStringList found = photos_in_folder(file);
            if (found.isEmpty())
                unknown.append(QFileInfo(file).fileName() + QStringLiteral(" (a folder without photos)"));
            photos += found;
        } else if (WORKBOOK_EXTS.contains(ext))
            workbooks.append(file);
        else if (decode::is_photo_name(std::filesystem::path(file.toStdString())))
            photos.append(file);
        else if (!EXPORT_EXTS.contains(ext))
            unknown.append(QFileInfo(file).fileName());
    }
    // Loading and messages wait until the drag has finished, so the source
    // application is not left hanging in its drag loop.
    QTimer::singleShot(0, this, [this, workbooks, photos, unknown] {
        // The workbook goes first so that the photos pair with its rows and not with those of the
        // former one. Of several dropped workbooks only the first is loaded, and the photos are
        // added to those already in the tray.
        if (!workbooks.isEmpty())
            load_excel_path(workbooks.first(), false);
        if (!photos.isEmpty())
            set_photo_paths(photos, false);
        if (!unknown.isEmpty())
            QMessageBox::information(
                this, QStringLiteral("Not a workbook or photo"),
                QStringLiteral("These dropped files were not added:\n\n") +
                    unknown.join(QStringLiteral(", ")) +
                    QStringLiteral("\n\nDrop the asset list (.xlsx, .xlsm) or thermal photos (") +
                    QString::fromStdString(decode::photo_extension_list()) + QStringLiteral(")."));
    });
    // Tells whether something usable was recognised, not whether it loaded, as that happens later.
    // A drop of nothing but unknown files returns false, yet its message still appears.
    return !workbooks.isEmpty() || !photos.isEmpty();
}

// ---------------------------------------------------------------- factory

JobView* create_job_view(QWidget* parent, bool embedded)
{
    // Switched to embedded or not only after construction, since set_embedded enables or disables
    // the build shortcut that build_ui creates.
    auto* view = new ImportPairDialog(parent);
    view->set_embedded(embedded);
    return view;
}

}  // namespace kvr::app
