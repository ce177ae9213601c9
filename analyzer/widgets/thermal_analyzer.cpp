/*
 * Runs an editor dialog for one thermal photo at a time: open_path loads the photo and its stored
 * edits, the controls and canvas change them, and _save writes them into the photo and into a
 * sidecar beside it. The canvas holds the markers, span, palette and isotherm that undo works on,
 * and the handlers record an undo step before they touch it, then mark the photo dirty. m_loading
 * mutes both undo and dirty marking from the start of open_path until the queued _end_load runs.
 * Opening another photo or closing the window first goes through a silent save, and asks the user
 * when that fails. Neighbouring photos are read ahead on the thread pool; the rest of the dialog
 * works on the GUI thread.
 */
#include "analyzer/widgets/thermal_analyzer.h"

#include "analyzer/texttable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSlider>
#include <QSplitter>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "analyzer/widgets/analyzer_prefs.h"
#include "analyzer/widgets/temp_spin.h"
#include "base/temp_folder.h"
#include "base/units.h"
#include "decode/dispatch.h"
#include "report/marker_overlay.h"

namespace kvr::analyzer {

namespace {

// Number of undo steps kept. Recording a 61st step drops the oldest one.
constexpr int MAX_UNDO = 60;
// Longest pause between two changes with the same tag that still counts as one undo step. The
// window slides, because record_undo renews the time on each merged change.
constexpr auto COALESCE_WINDOW = std::chrono::milliseconds(450);
const QString TITLE = QStringLiteral("KVR Suite - Editor");
const QString DIRTY_MARK = QStringLiteral(" ●");
const QString SAVE_FAILED_TITLE = QStringLiteral("Couldn't save this photo's edits");
const QString SAVE_FAILED_TEXT = QStringLiteral(
    "The edits on this photo could not be saved (the file may be locked by another program or "
    "cloud sync).");

// The push button rules match on the object name "tool", which the button helper in build_toolbar
// sets. A toolbar button made without that name keeps the plain style.
const char* TOOL_STYLE =
    "QToolButton, QPushButton#tool { background: #1d3550; color: #e8eef6; border: 1px solid "
    "#33526f; border-radius: 6px; padding: 5px 14px; font-weight: 600; }"
    "QToolButton:hover, QPushButton#tool:hover { background: #244062; }"
    "QToolButton:checked, QPushButton#tool:checked { background: #2f9be0; color: white; "
    "border: 1px solid #2f9be0; }"
    "QToolButton:disabled, QPushButton#tool:disabled { color: #6f8499; }";

// Goes through Qt's own file name encoding rather than QString::toStdString, which is UTF-8
// whatever the system uses for names on disk.
std::filesystem::path to_fs(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// With the default rounding mode, halves go to the even neighbour: 2.5 gives 2 and 277.5 gives
// 278.
double round_even(double v) { return std::nearbyint(v); }

// Paints the pointer arrow at run time, so no image file is needed. The dark outline keeps the
// white shape visible on both the plain and the checked button colour.
QIcon select_icon()
{
    QPixmap pm(20, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath arrow;
    arrow.moveTo(5, 2);
    arrow.lineTo(5, 17);
    arrow.lineTo(8.5, 13.5);
    arrow.lineTo(11, 19);
    arrow.lineTo(13.5, 18);
    arrow.lineTo(11, 12.5);
    arrow.lineTo(16, 12.5);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(QStringLiteral("#0d2236")), 1.4));
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    return QIcon(pm);
}

// Turns one metadata value into display text by its JSON type. Numbers pass through double and
// QString::number, which keeps six significant digits, so 12.3456789 shows as 12.3457. Null gives
// an empty string, and arrays or objects are shown as their JSON text.
QString meta_text(const nlohmann::ordered_json& v)
{
    if (v.is_string())
        return qs(v.get<std::string>());
    if (v.is_number())
        return QString::number(v.get<double>());
    if (v.is_boolean())
        return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.is_null())
        return QString();
    return qs(v.dump());
}

std::optional<double> meta_number(const nlohmann::ordered_json& meta, const char* key)
{
    // The key is tested first because operator[] on a const JSON object must not be used with a
    // key that is absent.
    if (!meta.is_object() || !meta.contains(key))
        return std::nullopt;
    const auto& v = meta[key];
    if (v.is_number())
        return v.get<double>();
    if (v.is_string()) {
        bool ok = false;
        const double d = qs(v.get<std::string>()).trimmed().toDouble(&ok);
        if (ok)
            return d;
    }
    return std::nullopt;
}

}  // namespace

// ================================================================ building

ThermalAnalyzer::ThermalAnalyzer(QWidget* parent, const QString& path) : QDialog(parent)
{
    setWindowTitle(TITLE);
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    resize(1180, 760);
    const AnalyzerPrefs& prefs = analyzer_prefs();
    m_ov_show = prefs.overlay_show;
    m_ov_scale = prefs.overlay_scale;
    // The general choice lists go in before the template is loaded: load_active_template replaces
    // or adds entries in this list, and assigning it afterwards would wipe the template's choices.
    m_tcf_options = TCF_OPTIONS();
    load_active_template();
    build_ui();
    // The filter sits on the application because wheel events are delivered to the child controls,
    // not to this dialog. It has to be taken off again when the window goes, which closeEvent,
    // reject and the destructor do.
    qApp->installEventFilter(this);
    // Deferred to the event loop so that the caller has had the chance to show the dialog. The
    // visibility tests keep a dialog that was not shown from popping up maximised or putting up a
    // modal box.
    QTimer::singleShot(0, this, [this] {
        if (isVisible())
            showMaximized();
        if (isVisible() && !m_template_problem.isEmpty())
            QMessageBox::warning(this, QStringLiteral("Text template not used"),
                                 QStringLiteral("The active text template can't be used, so the annotation "
                                                "fields are free-form.\n\n%1\n\nChoose another template in "
                                                "the TextTable Editor.")
                                     .arg(m_template_problem));
    });
    // Comes last because open_path writes to the canvas, the status label and the controls that
    // build_ui creates.
    if (!path.isEmpty())
        open_path(path);
}

ThermalAnalyzer::~ThermalAnalyzer()
{
    // qApp is null once the application object is gone, and a dialog can outlive it.
    if (qApp)
        qApp->removeEventFilter(this);
}

// Reads the active template into two things: the ordered field names for the annotation form and
// the choice lists in m_tcf_options. With no template set, or no such file, both stay as they were
// and the form follows each photo's own fields.
void ThermalAnalyzer::load_active_template()
{
    try {
        const auto& fn = analyzer_prefs().active_template;
        const QString file = fn ? fn() : QString();
        if (file.isEmpty() || !QFileInfo(file).isFile())
            return;
        // The library keeps HikMicro .json; a .tcf chosen by hand works too.
        // A file that cannot be read leaves the form free-form, and the
        // user is told once the window is up.
        std::vector<std::string> fields;
        for (const texttable::Field& field : texttable::load(to_fs(file))) {
            const std::string folded = canon_field(field.name);
            // Names are compared in their canonical form, so two template fields that fold to the
            // same name make one form row. If both bring choices, those of the later field win.
            if (std::find(fields.begin(), fields.end(), folded) == fields.end())
                fields.push_back(folded);
            std::vector<std::string> choices;
            for (const std::string& o : field.options)
                if (!o.empty())
                    choices.push_back(o);
            // The field name is already in the form by now. A field with no usable choice keeps
            // whatever general list exists for its name instead of replacing it with an empty one.
            if (choices.empty())
                continue;
            bool replaced = false;
            // There is no break, so each entry with this name gets the template's choices. A name
            // not found at all is appended below.
            for (auto& [list, options] : m_tcf_options)
                if (list == folded) {
                    options = choices;
                    replaced = true;
                }
            if (!replaced)
                m_tcf_options.emplace_back(folded, choices);
        }
        m_template_fields = fields;
        m_ann_field_order = fields;
    } catch (const std::exception& e) {
        // An empty field list is what open_path and _apply_state take as "no template". The
        // message is kept for the constructor's deferred warning, since no window is up yet.
        m_template_fields.clear();
        m_template_problem = QString::fromUtf8(e.what());
    }
}

// Builds the widget tree from top to bottom, then connects the canvas and the shortcuts. The
// toolbar is created before the canvas exists, so nothing in build_toolbar may fire a handler that
// uses m_canvas while it is being built.
void ThermalAnalyzer::build_ui()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 6, 8, 6);
    root->setSpacing(6);

    m_severity_header = new QLabel(this);
    m_severity_header->hide();
    root->addWidget(m_severity_header);
    root->addWidget(build_toolbar());

    auto* split = new QSplitter(Qt::Horizontal, this);
    m_canvas = new ThermalCanvas(split);
    split->addWidget(m_canvas);
    m_side_scroll = new QScrollArea(split);
    m_side_scroll->setWidgetResizable(true);
    m_side_scroll->setFrameShape(QFrame::NoFrame);
    m_side_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_side_scroll->setMinimumWidth(430);
    m_side_scroll->setMaximumWidth(640);
    m_side_scroll->setWidget(build_side_panel());
    split->addWidget(m_side_scroll);
    split->setSizes({780, 380});
    // Only the canvas side has a stretch factor, so extra window width goes to the picture. The
    // side panel stays within its 430 to 640 pixel limits.
    split->setStretchFactor(0, 1);
    root->addWidget(split, 1);

    m_status = new QLabel(QStringLiteral("—"), this);
    m_status->setObjectName(QStringLiteral("editor_status"));
    m_status->setProperty("hint", true);
    root->addWidget(m_status);

    // Canvas wiring.
    connect(m_canvas, &ThermalCanvas::hover, m_status, &QLabel::setText);
    // Placing one marker drops back to select mode, so the next click on the image selects or
    // moves instead of placing a second marker.
    connect(m_canvas, &ThermalCanvas::markerPlaced, this, [this] { _set_mode(QStringLiteral("select")); });
    connect(m_canvas, &ThermalCanvas::measurementsChanged, this, [this] {
        _refresh_measurements();
        mark_dirty();
    });
    connect(m_canvas, &ThermalCanvas::selChanged, this, &ThermalAnalyzer::_sync_table_selection);
    // record_undo copies the canvas as it stands at that moment, so this hook has to be called
    // before a change to the markers, not after it.
    m_canvas->undo_hook = [this](const QString& tag, bool coalesce) { record_undo(tag, coalesce); };

    // Window-wide keys.
    const auto shortcut = [this](const QKeySequence& keys, auto fn) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, fn);
    };
    shortcut(QKeySequence(QStringLiteral("Ctrl+Z")), [this] { undo(); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+Y")), [this] { redo(); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+Shift+Z")), [this] { redo(); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+0")), [this] { m_canvas->reset_view(); });
    // Both Ctrl+= and Ctrl++ zoom in, since plus shares a key with the equals sign on many
    // keyboards. Zooming out divides by the same 1.25, so one step in and one step out return to
    // the starting zoom.
    shortcut(QKeySequence(QStringLiteral("Ctrl+=")), [this] { m_canvas->set_zoom(m_canvas->zoom() * 1.25); });
    shortcut(QKeySequence(QStringLiteral("Ctrl++")), [this] { m_canvas->set_zoom(m_canvas->zoom() * 1.25); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+-")), [this] { m_canvas->set_zoom(m_canvas->zoom() / 1.25); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+S")), [this] { _save(false); });
    shortcut(QKeySequence(Qt::Key_PageUp), [this] { go_prev(); });
    shortcut(QKeySequence(Qt::Key_PageDown), [this] { go_next(); });

    // No push button is a default button: Enter in a field never presses one.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        // QDialog gives its push buttons the auto-default property. The loop runs after the
        // toolbar and side panel are built because findChildren sees only the buttons that exist
        // by then.
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    // The tools stay off until open_path finds a photo that has temperatures.
    set_tools_enabled(false);
    update_nav();
}

// Creates the toolbar and its menus and connects them. Initial values are set before the matching
// signals are connected, because the handlers use m_canvas, which build_ui creates afterwards.
QWidget* ThermalAnalyzer::build_toolbar()
{
    auto* bar = new QWidget(this);
    bar->setStyleSheet(QString::fromLatin1(TOOL_STYLE));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const auto button = [bar](const QString& text, const QString& tip = QString()) {
        auto* b = new QPushButton(text, bar);
        b->setObjectName(QStringLiteral("tool"));
        if (!tip.isEmpty())
            b->setToolTip(tip);
        return b;
    };
    m_open_btn = button(QStringLiteral("Open…"), QStringLiteral("Open another thermal photo"));
    m_prev = button(QStringLiteral("◀ Prev"));
    m_next = button(QStringLiteral("Next ▶"));
    m_prev->setAccessibleName(QStringLiteral("Previous photo"));
    m_next->setAccessibleName(QStringLiteral("Next photo"));
    row->addWidget(m_open_btn);
    row->addWidget(m_prev);
    row->addWidget(m_next);
    row->addSpacing(14);

    const auto tool = [bar](const QString& text) {
        auto* b = new QToolButton(bar);
        b->setText(text);
        b->setCheckable(true);
        // Auto-exclusive buttons with the same parent act as one group, so select, spot and box
        // uncheck each other. The checkable Digital and IR+DV buttons do not have this property
        // and stay outside the group.
        b->setAutoExclusive(true);
        return b;
    };
    m_select_btn = tool(QString());
    m_select_btn->setIcon(select_icon());
    m_select_btn->setIconSize(QSize(18, 18));
    m_select_btn->setToolTip(QStringLiteral("Select / move markers"));
    m_select_btn->setAccessibleName(QStringLiteral("Select / move markers"));
    m_spot_btn = tool(QStringLiteral("Spot"));
    m_spot_btn->setToolTip(QStringLiteral("Place a spot (click on the image)"));
    m_box_btn = tool(QStringLiteral("Box"));
    m_box_btn->setToolTip(QStringLiteral("Draw a box (drag on the image)"));
    m_select_btn->setChecked(true);
    row->addWidget(m_select_btn);
    row->addWidget(m_spot_btn);
    row->addWidget(m_box_btn);
    m_delta_btn = button(QStringLiteral("ΔT"), QStringLiteral("Default delta-T pair (Bx1 max − Sp1)"));
    m_delta_btn->setAccessibleName(QStringLiteral("Default delta-T pair"));
    m_clear_btn = button(QStringLiteral("Clear"), QStringLiteral("Remove all markers"));
    row->addWidget(m_delta_btn);
    row->addWidget(m_clear_btn);
    row->addSpacing(14);
    row->addWidget(new QLabel(QStringLiteral("Palette:"), bar));
    m_pal = new QComboBox(bar);
    // The first item added moves the current index from -1 to 0. on_palette_chosen is connected
    // further down, so this does not reach a canvas that is not there yet.
    for (const std::string& name : PALETTES())
        m_pal->addItem(qs(name));
    m_pal->setAccessibleName(QStringLiteral("Palette"));
    row->addWidget(m_pal);

    m_digital = button(QStringLiteral("Digital"),
                       QStringLiteral("Show the camera's digital (visible-light) photo — press D to flip back"));
    m_digital->setCheckable(true);
    m_digital->setShortcut(QKeySequence(Qt::Key_D));
    m_split = button(QStringLiteral("IR+DV"), QStringLiteral("Side-by-side: thermal + digital photo (press S). "
                                                             "Tools stay live on the IR side."));
    m_split->setCheckable(true);
    m_split->setShortcut(QKeySequence(Qt::Key_S));
    row->addWidget(m_digital);
    row->addWidget(m_split);
    connect(m_digital, &QPushButton::toggled, this, &ThermalAnalyzer::_toggle_visual);
    connect(m_split, &QPushButton::toggled, this, &ThermalAnalyzer::_toggle_split);

    m_overlays_btn = button(QStringLiteral("Overlays"));
    auto* ov = new QMenu(m_overlays_btn);
    m_show_markers = ov->addAction(QStringLiteral("Show markers"));
    m_show_markers->setCheckable(true);
    m_show_markers->setChecked(true);
    m_show_labels = ov->addAction(QStringLiteral("Show readings"));
    m_show_labels->setCheckable(true);
    m_show_labels->setChecked(true);
    connect(m_show_markers, &QAction::toggled, this, [this](bool on) {
        m_canvas->set_show_markers(on);
        mark_dirty();
    });
    connect(m_show_labels, &QAction::toggled, this, [this](bool on) {
        m_canvas->set_show_labels(on);
        mark_dirty();
    });
    ov->addSeparator();
    QMenu* report = ov->addMenu(QStringLiteral("Show on report"));
    // Each row ties a menu entry to a member of OverlayShow, so the loop below can serve them all.
    // Readings are not listed: render_options takes that flag from the "Show readings" action.
    const std::pair<const char*, std::optional<bool> OverlayShow::*> toggles[] = {
        {"Box", &OverlayShow::box},         {"Spot", &OverlayShow::spot},
        {"Max marker", &OverlayShow::max},  {"Min marker", &OverlayShow::min},
        {"Average", &OverlayShow::avg},     {"Measurements panel", &OverlayShow::panel},
        {"Temperature scale bar", &OverlayShow::scale}, {"Logo", &OverlayShow::logo},
    };
    for (const auto& [name, member] : toggles) {
        QAction* a = report->addAction(QString::fromUtf8(name));
        a->setCheckable(true);
        // A setting that was left unset shows as off but stays unset. It gets an explicit true or
        // false only when the user toggles the entry.
        a->setChecked((m_ov_show.*member).value_or(false));
        connect(a, &QAction::toggled, this, [this, member](bool on) {
            m_ov_show.*member = on;
            mark_dirty();
        });
    }
    QMenu* size = ov->addMenu(QStringLiteral("Overlay size"));
    auto* sizes = new QActionGroup(size);
    sizes->setExclusive(true);
    for (const auto& [name, factor] : {std::pair{"Small", 0.8}, std::pair{"Medium", 1.0},
                                       std::pair{"Large", 1.3}, std::pair{"Extra large", 1.6}}) {
        QAction* a = size->addAction(QString::fromUtf8(name));
        a->setCheckable(true);
        // The scale is a double from the preferences, so it is compared with a small tolerance. A
        // scale between the steps, such as 1.15, leaves all four entries unchecked and stays in
        // use until one is picked.
        a->setChecked(std::abs(factor - m_ov_scale) < 1e-9);
        sizes->addAction(a);
        const double f = factor;
        // Uses triggered, not toggled: the exclusive group also toggles the entry that loses its
        // check mark, and that one would then set its own factor.
        connect(a, &QAction::triggered, this, [this, f] {
            m_ov_scale = f;
            mark_dirty();
        });
    }
    m_overlays_btn->setMenu(ov);
    row->addWidget(m_overlays_btn);
    m_apply_all = button(QStringLiteral("Apply to all…"),
                         QStringLiteral("Copy this photo's palette, isotherm, range or emissivity to the other "
                                        "photos of the job"));
    row->addWidget(m_apply_all);
    connect(m_apply_all, &QPushButton::clicked, this, &ThermalAnalyzer::_batch_apply);
    row->addStretch(1);

    m_export_btn = button(QStringLiteral("Export"));
    auto* ex = new QMenu(m_export_btn);
    ex->addAction(QStringLiteral("Photo with markers (PNG)…"), this, &ThermalAnalyzer::export_png);
    ex->addAction(QStringLiteral("Temperature grid (CSV)…"), this, &ThermalAnalyzer::export_csv);
    ex->addSeparator();
    m_burn_action = ex->addAction(QStringLiteral("Save with markers burned into the photo (HikMicro)"), this,
                                  &ThermalAnalyzer::save_burning_markers);
    m_burn_action->setToolTip(QStringLiteral(
        "The file browser's thumbnail then shows the markers; the camera's own picture is kept beside the "
        "photo and comes back when every marker is removed"));
    // Decided each time the menu opens, because the answer depends on the photo that is open at
    // that moment.
    connect(ex, &QMenu::aboutToShow, this, [this] {
        m_burn_action->setEnabled(!m_path.isEmpty() && can_burn(to_fs(m_path)));
    });
    m_export_btn->setMenu(ex);
    m_save_btn = button(QStringLiteral("Save"), QStringLiteral("Save the edits with the photo (Ctrl+S)"));
    m_save_close_btn = button(QStringLiteral("Save && Close"));
    m_close_btn = button(QStringLiteral("Close"));
    row->addWidget(m_export_btn);
    row->addWidget(m_save_btn);
    row->addWidget(m_save_close_btn);
    row->addWidget(m_close_btn);

    connect(m_open_btn, &QPushButton::clicked, this, &ThermalAnalyzer::on_open_clicked);
    connect(m_prev, &QPushButton::clicked, this, &ThermalAnalyzer::go_prev);
    connect(m_next, &QPushButton::clicked, this, &ThermalAnalyzer::go_next);
    connect(m_select_btn, &QToolButton::clicked, this, [this] { _set_mode(QStringLiteral("select")); });
    connect(m_spot_btn, &QToolButton::clicked, this, [this] { _set_mode(QStringLiteral("spot")); });
    connect(m_box_btn, &QToolButton::clicked, this, [this] { _set_mode(QStringLiteral("box")); });
    connect(m_delta_btn, &QPushButton::clicked, this, &ThermalAnalyzer::_delta_default);
    connect(m_clear_btn, &QPushButton::clicked, this, &ThermalAnalyzer::on_clear);
    // Connected after the palette box has been filled. From here on a change of index counts as a
    // user's choice, so code that sets the box itself blocks its signals.
    connect(m_pal, &QComboBox::currentIndexChanged, this, &ThermalAnalyzer::on_palette_chosen);
    connect(m_save_btn, &QPushButton::clicked, this, [this] { _save(false); });
    connect(m_save_close_btn, &QPushButton::clicked, this, &ThermalAnalyzer::on_save_close);
    connect(m_close_btn, &QPushButton::clicked, this, &QWidget::close);
    return bar;
}

// ================================================================ opening

void ThermalAnalyzer::open_path(const QString& path)
{
    // Set before anything else: filling the controls below changes values, and mark_dirty and
    // record_undo ignore changes while this flag is on.
    m_loading = true;
    m_dirty = false;
    _uncheck_digital();
    // Takes the previous photo's daylight picture off the canvas. _uncheck_digital blocks the
    // toggle handlers that would otherwise do it.
    m_canvas->set_visual(QImage(), false, false);
    _set_visual_ui(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_status->setText(QStringLiteral("Reading radiometric data…"));
    // load_image blocks the GUI thread, so the label is painted at once; a normal update would
    // appear only after the load was over.
    m_status->repaint();
    // Posted rather than called, so it runs after open_path has returned to the event loop.
    // Everything the rest of this method sets is then still covered by m_loading.
    QTimer::singleShot(0, this, &ThermalAnalyzer::_end_load);

    QElapsedTimer timer;
    timer.start();
    m_info = load_image(to_fs(path));
    QApplication::restoreOverrideCursor();
    if (qEnvironmentVariableIsSet("KVR_TIMING")) {
        std::printf("[timing] open %s: %lld ms\n", QFileInfo(path).fileName().toUtf8().constData(),
                    static_cast<long long>(timer.elapsed()));
        std::fflush(stdout);
    }
    // disk_stamp reads m_path, so the path is set first. The stamp is what _save later compares to
    // notice a change made by another program.
    m_path = path;
    m_stamp = disk_stamp();
    m_ann_edits = canon_fields(m_info.fields);
    update_title();

    m_canvas->set_data(m_info.temp, m_info.rgb);
    const bool field = m_info.temp.has_value();
    set_tools_enabled(field);
    // Emissivity can be changed only where raw data exists to recompute the temperatures from.
    // Having temperatures alone is not enough.
    const bool raw = field && m_info.raw != nullptr;
    m_emis->setEnabled(raw);
    m_emis_presets->setEnabled(raw);
    const QString emis_tip = raw ? QString()
                                 : QStringLiteral(
                                       "Adjusting emissivity here needs the camera's raw thermal data "
                                       "(FLIR radiometric JPEGs). For this camera, set emissivity on the "
                                       "camera before capturing — the photo's temperatures already "
                                       "include it.");
    m_emis->setToolTip(emis_tip);
    m_emis_presets->setToolTip(emis_tip);
    if (field) {
        // The camera's own range is preferred and a span worked out from the temperatures is the
        // fallback. on_auto_span makes the same choice, so "auto" returns to this view.
        const auto [lo, hi] = m_info.cam_range ? *m_info.cam_range : auto_span(*m_info.temp);
        set_span_controls(lo, hi);
        {
            // Blocked because the change would run on_emissivity_changed and recompute
            // temperatures that already match this value. Photos that give no emissivity show
            // 0.95.
            const QSignalBlocker block(m_emis);
            m_emis->setValue(meta_number(m_info.meta, "Emissivity").value_or(0.95));
        }
        m_canvas->set_span(lo, hi);
    }
    fill_capture_parameters();

    // Without a template the form shows the photo's own fields in their stored order. With one,
    // the template decides which rows come first and in what order.
    if (m_template_fields.empty()) {
        m_ann_field_order.clear();
        for (const auto& [label, value] : m_ann_edits)
            m_ann_field_order.push_back(label);
    } else {
        m_ann_field_order = m_template_fields;
    }
    m_delta_user_set = false;
    _rebuild_annotations();

    // The stored state is read for every photo: annotations typed on a photo
    // without temperatures are saved too and must come back. A store that
    // cannot be read is not the same as none: the photo opens without the
    // edits, and nothing is saved over them until they can be read.
    const StoredJson stored = read_state_json(to_fs(path));
    m_state_unread = stored.ok() ? std::nullopt : std::optional<QString>(qs(*stored.error));
    const EditorState state = editor_state_from_json(stored.value);
    // Only a stored marker list (even an empty one: the user cleared
    // them) replaces the camera's markers; a state "Apply to all" gave a
    // never-edited photo holds display settings alone.
    if (field && !state.markers)
        m_canvas->load_markers(camera_markers(m_info.tags));
    // Comes after the canvas has its temperatures and the camera's markers, because _apply_state
    // reads the current canvas and controls as the starting point for the stored values.
    if (!state.empty())
        _apply_state(state);
    // Done after the stored state, since a stored emissivity can change the temperature field and
    // the slider limits are taken from that field.
    if (field) {
        set_slider_ranges();
        sync_sliders();
    }
    _set_mode(QStringLiteral("select"));
    update_nav();
    _refresh_measurements();
    QString status = m_info.error ? qs(*m_info.error) : QString();
    if (m_state_unread) {
        if (!status.isEmpty())
            status += QLatin1Char(' ');
        status += QStringLiteral("The saved edits could not be read: saving is off for this photo.");
        // After the load has settled, so navigating never stops half-way.
        QTimer::singleShot(0, this, [this, path] {
            if (isVisible() && m_path == path && m_state_unread)
                QMessageBox::warning(this, QStringLiteral("Saved edits not read"), state_unread_text());
        });
    }
    m_status->setText(status.isEmpty() ? QStringLiteral("—") : status);
}

QString ThermalAnalyzer::state_unread_text() const
{
    return QStringLiteral("The edits saved with %1 could not be read (%2), so the photo is shown without "
                          "them.\n\nSaving is off for this photo so they are not overwritten. Check that "
                          "ExifTool works and that the photo and the files beside it can be read, then open "
                          "the photo again.")
        .arg(QFileInfo(m_path).fileName(), m_state_unread.value_or(QString()));
}

// Ends the load: what happened so far counts as the starting point, not as edits. The undo and
// redo lists are emptied, since their snapshots belong to the previous photo and its temperature
// field.
void ThermalAnalyzer::_end_load()
{
    m_loading = false;
    m_dirty = false;
    m_undo.clear();
    m_redo.clear();
    m_last_tag.clear();
    // The spin box value becomes the emissivity that snapshots record and that apply_snapshot
    // compares against.
    m_emis_applied = m_emis->value();
    show_iso_in_controls();
    update_title();
    _prefetch_neighbors();
}

void ThermalAnalyzer::fill_capture_parameters()
{
    // Removing row 0 deletes its widgets and moves the next row up, so the loop repeats on row 0.
    // It runs before the test for metadata, so a photo without any shows an empty form and not the
    // last photo's values.
    while (m_capture_form->rowCount() > 0)
        m_capture_form->removeRow(0);
    if (!m_info.meta.is_object())
        return;
    for (const auto& [label, value] : m_info.meta.items()) {
        auto* edit = new QLineEdit(meta_text(value));
        edit->setReadOnly(true);
        m_capture_form->addRow(qs(label), edit);
    }
}

void ThermalAnalyzer::set_tools_enabled(bool on)
{
    for (QWidget* w : std::initializer_list<QWidget*>{
             m_select_btn, m_spot_btn, m_box_btn, m_delta_btn, m_clear_btn, m_min, m_max, m_level,
             m_span, m_auto_span, m_iso_mode})
        w->setEnabled(on);
    // The two isotherm limits are only switched off here. Whether they may be on also depends on
    // the isotherm mode, which show_iso_in_controls and on_iso_controls_changed work out.
    if (!on) {
        m_iso_t1->setEnabled(false);
        m_iso_t2->setEnabled(false);
    }
}

void ThermalAnalyzer::update_title()
{
    QString title = TITLE;
    if (!m_path.isEmpty())
        title += QStringLiteral("  —  ") + QFileInfo(m_path).fileName();
    if (m_dirty)
        title += DIRTY_MARK;
    setWindowTitle(title);
}

// Changes made while loading, or with no photo open, do not count. A dirty window therefore has a
// path, which the saving code relies on. The title is rebuilt only on the step from clean to
// dirty.
void ThermalAnalyzer::mark_dirty()
{
    if (m_loading || m_path.isEmpty())
        return;
    if (!m_dirty) {
        m_dirty = true;
        update_title();
    }
}

void ThermalAnalyzer::set_clean()
{
    m_dirty = false;
    update_title();
}

void ThermalAnalyzer::_set_mode(const QString& mode)
{
    m_canvas->set_mode(mode);
    // A mode that is neither "spot" nor "box" shows the select button. setChecked does not emit
    // clicked, so the button's handler does not call back into this method.
    QToolButton* b = mode == QLatin1String("spot")  ? m_spot_btn
                     : mode == QLatin1String("box") ? m_box_btn
                                                    : m_select_btn;
    b->setChecked(true);
}

// ================================================================ navigation

void ThermalAnalyzer::set_nav(const QStringList& paths)
{
    m_nav_list = paths;
    update_nav();
    // While a photo is loading its neighbours are left to _end_load, which starts the read-ahead
    // once the load has settled.
    if (!m_loading)
        _prefetch_neighbors();
}

void ThermalAnalyzer::update_nav()
{
    const int n = static_cast<int>(m_nav_list.size());
    // The index is -1 when the open photo is not in the list, and both buttons are then disabled.
    // The match is by exact string, so the list must spell paths the way open_path gets them. The
    // third of five photos has index 2 and reads "Photo 3 of 5".
    const int i = m_nav_list.indexOf(m_path);
    m_prev->setVisible(n > 1);
    m_next->setVisible(n > 1);
    m_apply_all->setVisible(n > 1);
    m_prev->setEnabled(i > 0);
    m_next->setEnabled(i >= 0 && i < n - 1);
    const QString tip = (n > 1 && i >= 0) ? QStringLiteral("Photo %1 of %2").arg(i + 1).arg(n) : QString();
    m_prev->setToolTip(tip.isEmpty() ? QString() : tip + QStringLiteral(" (PgUp)"));
    m_next->setToolTip(tip.isEmpty() ? QString() : tip + QStringLiteral(" (PgDn)"));
}

void ThermalAnalyzer::go_prev()
{
    // The bounds are tested again here because the PgUp shortcut calls this even while the button
    // is disabled or hidden. The test also covers -1 for a photo outside the list.
    const int i = m_nav_list.indexOf(m_path);
    if (i > 0)
        open_in_place(m_nav_list[i - 1]);
}

void ThermalAnalyzer::go_next()
{
    const int i = m_nav_list.indexOf(m_path);
    if (i >= 0 && i + 1 < m_nav_list.size())
        open_in_place(m_nav_list[i + 1]);
}

// Replaces the open photo after its edits have been dealt with, and returns false when the window
// stays where it is. A clean photo goes straight to open_path.
bool ThermalAnalyzer::open_in_place(const QString& path)
{
    if (m_dirty && m_state_unread) {
        // Saving cannot help here; the user decides whether to drop the edits.
        if (!warn_unsaved(QStringLiteral("Open the other photo anyway and lose the edits made here?")))
            return false;
    } else if (m_dirty) {
        bool saved = _save(true);
        // One more try, meant for a file that was locked for a moment. The stamp must still match:
        // if it differs, _save has already asked about overwriting, and the retry would put the
        // same question again.
        if (!saved && m_dirty && !m_path.isEmpty() && QFileInfo::exists(m_path) && m_stamp == disk_stamp())
            saved = _save(true);
        if (!saved) {
            QMessageBox::warning(this, SAVE_FAILED_TITLE,
                                 SAVE_FAILED_TEXT + QStringLiteral("\n\nStaying on this photo so nothing "
                                                                   "is lost — try Save again in a moment."));
            return false;
        }
    }
    open_path(path);
    raise();
    activateWindow();
    return true;
}

void ThermalAnalyzer::on_open_clicked()
{
    const QString dir = m_path.isEmpty() ? QString() : QFileInfo(m_path).absolutePath();
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open thermal image"), dir,
                                                      open_filter());
    if (path.isEmpty())
        return;
    // Going through the save-or-ask path: opening another photo must not
    // drop the edits of this one.
    open_in_place(path);
}

QString ThermalAnalyzer::open_filter()
{
    // File names on Linux are matched case-sensitively: every letter of an
    // extension is given in both cases, so IR_1.Jpg is offered too.
    QStringList patterns;
    for (const char* ext : {"jpg", "jpeg", "is2", "bmt", "irg"}) {
        QString p = QStringLiteral("*.");
        // Letters become a two-case set and digits stay as they are: "jpg" gives *.[jJ][pP][gG]
        // and "is2" gives *.[iI][sS]2.
        for (const QChar c : QString::fromLatin1(ext))
            p += c.isLetter() ? QStringLiteral("[%1%2]").arg(c, c.toUpper()) : QString(c);
        patterns << p;
    }
    return QStringLiteral("Thermal images (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

// Extracts the photo's daylight picture to a temporary file and returns its path, or nothing when
// there is none. Both answers are cached by path for as long as the window lives, so switching
// views does not extract again.
std::optional<QString> ThermalAnalyzer::_visual_for(const QString& path)
{
    if (const auto it = m_visual_cache.find(path); it != m_visual_cache.end())
        return it->second;
    std::optional<QString> found;
    try {
        // The hash only turns a path into a short, valid file name. Twelve hex digits keep photos
        // of the same name from different folders apart.
        const QByteArray digest = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha1).toHex();
        // A private folder: in the shared temporary folder a predictable
        // name could be planted by another user.
        const std::filesystem::path dir = base::process_temp_folder("kvr_editor_");
        if (!dir.empty()) {
            const std::filesystem::path out = dir / ("kvr_vis_" + digest.left(12).toStdString() + ".jpg");
            const auto written = decode::embedded_visual(to_fs(path), out);
            if (written && std::filesystem::exists(*written))
                found = QString::fromStdString(written->string());
        }
    } catch (...) {
        // A daylight picture that can't be read counts as none: the user is
        // told the photo has none and the toggle stays off.
    }
    m_visual_cache[path] = found;
    return found;
}

// Shows the daylight picture alone, or goes back to the thermal one. Digital and side-by-side
// exclude each other, and each handler switches the other off through its button, so the two
// handlers can run nested.
void ThermalAnalyzer::_toggle_visual(bool on)
{
    if (on) {
        // _toggle_split(false) runs inside this call. The digital button is already checked by
        // then, so it leaves the canvas picture alone and only resets the view.
        if (m_split->isChecked())
            m_split->setChecked(false);  // its handler runs
        const auto file = _visual_for(m_path);
        const QImage img = file ? QImage(*file) : QImage();
        if (img.isNull()) {
            QMessageBox::information(this, QStringLiteral("Digital photo"),
                                     QStringLiteral("This photo has no embedded digital (visible-light) image."));
            // Blocked so that putting the button back does not run this handler again with false.
            const QSignalBlocker block(m_digital);
            m_digital->setChecked(false);
            return;
        }
        m_canvas->set_visual(img, true, false);
    } else {
        // Switching off can come from _toggle_split(true), where the split button is already
        // checked. The picture is then handed over in side-by-side form instead of being cleared.
        const auto file = m_split->isChecked() ? _visual_for(m_path) : std::nullopt;
        m_canvas->set_visual(file ? QImage(*file) : QImage(), false, m_split->isChecked());
    }
    _set_visual_ui(on);
}

void ThermalAnalyzer::_toggle_split(bool on)
{
    if (on) {
        if (m_digital->isChecked())
            m_digital->setChecked(false);
        const auto file = _visual_for(m_path);
        const QImage img = file ? QImage(*file) : QImage();
        if (img.isNull()) {
            QMessageBox::information(this, QStringLiteral("Side-by-side"),
                                     QStringLiteral("This photo has no embedded digital (visible-light) image."));
            const QSignalBlocker block(m_split);
            m_split->setChecked(false);
            return;
        }
        // Unlike the digital view this does not go through _set_visual_ui(true), so the marker
        // tools stay usable on the thermal half.
        m_canvas->set_visual(img, false, true);
    } else if (!m_digital->isChecked()) {
        m_canvas->set_visual(QImage(), false, false);
    }
    m_canvas->reset_view();
}

void ThermalAnalyzer::_uncheck_digital()
{
    // With signals blocked neither handler runs, so the canvas keeps its picture until the caller
    // clears it.
    const QSignalBlocker b1(m_digital);
    const QSignalBlocker b2(m_split);
    m_digital->setChecked(false);
    m_split->setChecked(false);
}

void ThermalAnalyzer::_set_visual_ui(bool viewing)
{
    // Marker and span tools need temperatures and the thermal picture on screen. Leaving the
    // digital view of a photo without temperatures therefore does not turn them on.
    const bool field = m_info.temp.has_value() && !viewing;
    for (QWidget* w : std::initializer_list<QWidget*>{m_select_btn, m_spot_btn, m_box_btn, m_delta_btn,
                                                       m_clear_btn, m_min, m_max, m_level, m_span})
        w->setEnabled(field);
    m_overlays_btn->setEnabled(!viewing);
    m_pal->setEnabled(!viewing);
}

// Reads the previous and next photo on the shared thread pool and drops the result. A photo
// outside the list or a list of one starts nothing, and at either end of the list the index
// without a photo is skipped.
void ThermalAnalyzer::_prefetch_neighbors()
{
    if (m_path.isEmpty() || m_nav_list.size() < 2)
        return;
    const int i = m_nav_list.indexOf(m_path);
    if (i < 0)
        return;
    for (const int j : {i - 1, i + 1}) {
        if (j < 0 || j >= m_nav_list.size())
            continue;
        const QString neighbour = m_nav_list[j];
        {
            std::lock_guard<std::mutex> guard(m_in_flight->lock);
            // insert reports false when the path is already in the set, which means a task for
            // that photo is still running and a second one would repeat its work.
            if (!m_in_flight->paths.insert(neighbour).second)
                continue;
        }
        // The task owns a share of the in-flight set and nothing of the
        // window, so closing the window while it runs is safe.
        std::shared_ptr<InFlight> flight = m_in_flight;
        const std::filesystem::path file = to_fs(neighbour);
        QThreadPool::globalInstance()->start([flight, file, neighbour] {
            // Nothing may escape a pool task; a photo that fails here is
            // read again, and its error shown, when it is opened.
            try {
                (void)load_image(file);
            } catch (...) {
            }
            // Reached after success and failure alike, since the handler above swallows
            // exceptions. If the path stayed in the set, that photo could not be read ahead again.
            std::lock_guard<std::mutex> guard(flight->lock);
            flight->paths.erase(neighbour);
        });
    }
}

int ThermalAnalyzer::prefetch_in_flight() const
{
    std::lock_guard<std::mutex> guard(m_in_flight->lock);
    return static_cast<int>(m_in_flight->paths.size());
}

// ================================================================ saving

ThermalAnalyzer::DiskStamp ThermalAnalyzer::disk_stamp() const
{
    // Size and modification time in milliseconds stand for the file's contents. A missing file
    // gives the default stamp. The file info is made afresh on each call, so it does not answer
    // from older cached values.
    const QFileInfo fi(m_path);
    if (!fi.exists())
        return {};
    return {fi.size(), fi.lastModified().toMSecsSinceEpoch()};
}

// Collects the display settings that the sidecar, the PNG export and the burned picture share, so
// the three draw the markers alike.
RenderOptions ThermalAnalyzer::render_options() const
{
    RenderOptions r;
    r.palette = m_pal->currentText().toStdString();
    r.lo = m_min->value();
    r.hi = m_max->value();
    r.emissivity = m_emis->value();
    r.isotherm = m_canvas->iso();
    r.labels = m_show_labels->isChecked();
    r.overlay_scale = m_ov_scale;
    OverlayShow show = m_ov_show;
    // The readings flag goes into both places from the one action, so the two cannot disagree.
    show.labels = m_show_labels->isChecked();
    r.show = show;
    return r;
}

// Copies the whole editing state out of the canvas and controls. _apply_state is the way back, so
// a new setting has to be added to both to survive closing the photo.
EditorState ThermalAnalyzer::_gather_state() const
{
    EditorState s;
    // An empty list is stored as well. On the next open it tells open_path that the user removed
    // the camera's markers, which would otherwise come back.
    s.markers = m_canvas->export_markers();
    s.annotations = m_ann_edits;
    s.ann_order = m_ann_field_order;
    s.overlays = Overlays{m_show_markers->isChecked(), m_show_labels->isChecked()};
    s.lo = m_min->value();
    s.hi = m_max->value();
    s.emissivity = m_emis->value();
    s.palette = m_pal->currentText().toStdString();
    s.delta = DeltaChoice{m_delta_a->currentText().toStdString(), m_delta_b->currentText().toStdString(),
                          m_delta_user_set};
    s.isotherm = m_canvas->iso();
    return s;
}

// Writes the file beside the photo from what is on screen. Values are trimmed and blank ones are
// left out: " Pump 3 " is written as "Pump 3" and a field of spaces is not written. m_ann_edits
// itself keeps the text as typed.
bool ThermalAnalyzer::_write_annotation_sidecar(const QString& path)
{
    AnnotationSidecar s;
    for (const auto& [label, value] : m_ann_edits) {
        const QString v = qs(value).trimmed();
        if (!v.isEmpty())
            s.annotations.set(label, v.toStdString());
    }
    s._markers = m_canvas->export_markers();
    s._render = render_options();
    return write_annotation_sidecar(to_fs(path), s);
}

// Writes the photo first, then the sidecar, then the burned picture where one is wanted, and
// returns true only when the first two worked. `silent` drops the messages, but the question about
// a photo changed on disk is still asked.
bool ThermalAnalyzer::_save(bool silent)
{
    if (m_path.isEmpty()) {
        if (!silent)
            QMessageBox::information(this, QStringLiteral("Save"), QStringLiteral("Open a photo first."));
        return false;
    }
    if (m_state_unread) {
        if (!silent)
            QMessageBox::warning(this, QStringLiteral("Save"), state_unread_text());
        return false;
    }
    // A photo moved or deleted while open: writing would leave a sidecar
    // beside nothing and report success.
    if (!QFileInfo::exists(m_path)) {
        if (!silent)
            QMessageBox::warning(
                this, QStringLiteral("Save"),
                QStringLiteral("This photo is no longer at\n%1\n(it was moved, renamed or deleted).\n\n"
                               "Your edits are kept in this window — put the photo back, then Save again.")
                    .arg(QDir::toNativeSeparators(m_path)));
        return false;
    }
    if (disk_stamp() != m_stamp) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Photo changed on disk"),
            QStringLiteral("%1 was changed by another program (or another editor window) since you "
                           "opened it.\n\nSave your edits over it?")
                .arg(QFileInfo(m_path).fileName()),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return false;
    }
    std::string why;
    if (!write_state_to_jpeg(to_fs(m_path), _gather_state(), &why)) {
        if (!silent)
            QMessageBox::warning(this, QStringLiteral("Save"),
                                 QStringLiteral("Could not write to the photo: %1.\nMake sure exiftool is "
                                                "present and the file isn't open elsewhere.")
                                     .arg(qs(why)));
        return false;
    }
    // The write above changed the file, so the stamp is taken again. If the sidecar then fails, a
    // second save does not mistake this program's own write for someone else's.
    m_stamp = disk_stamp();
    // The report reads annotations and markers from this file: a photo whose
    // sidecar could not be written is not saved.
    if (!_write_annotation_sidecar(m_path)) {
        if (!silent)
            QMessageBox::warning(
                this, QStringLiteral("Save"),
                QStringLiteral("The edits could not be written beside the photo:\n%1\n\nThe report "
                               "reads them from there. Check that the folder is writable, then Save "
                               "again.")
                    .arg(QDir::toNativeSeparators(QString::fromStdString(annotation_sidecar(to_fs(m_path)).string()))));
        return false;
    }
    // The result does not decide the save: the edits are stored by now, and a failed burn leaves
    // the picture as it was. The stamp is taken once more below because burning can rewrite the
    // photo.
    _burn_marked_thumbnail(m_path);
    m_stamp = disk_stamp();
    set_clean();
    // Sent after the window is clean and the files are written, so a listener that reads the photo
    // or sidecar finds the new contents.
    emit stateSaved(m_path);
    if (!silent) {
        m_status->setText(QStringLiteral("✓ Saved — markers, readings and tags are stored with the photo"));
        flash_toast(QStringLiteral("Saved ✓"));
    }
    return true;
}

// Brings the photo's ordinary picture in line with its markers, when the user asked for it or the
// photo was burned before. Other photos are left untouched and report not_applicable.
BurnResult ThermalAnalyzer::_burn_marked_thumbnail(const QString& path)
{
    try {
        const std::filesystem::path photo = to_fs(path);
        if (!can_burn(photo))
            return BurnResult::not_applicable;
        // A photo burned once keeps its picture in step with its markers.
        if (!m_burn_once && !is_burned(photo))
            return BurnResult::not_applicable;
        // Stays a null image when there are no markers, which is how burn_marked_picture is called
        // for a photo whose markers have all been removed.
        QImage picture;
        const std::vector<Marker> markers = m_canvas->export_markers();
        if (!markers.empty()) {
            const std::filesystem::path dir = base::process_temp_folder("kvr_editor_");
            if (dir.empty())
                return BurnResult::failed;
            const std::filesystem::path png = dir / ("kvr_burn_" + std::to_string(QCoreApplication::applicationPid()) + ".png");
            units::Units u;
            u.temp = _disp_temp_unit();
            report::render_marker_overlay(photo, markers, render_options(), png, u);
            // The picture is read into memory, so the temporary PNG can be deleted before the
            // burn. The error code makes a failed delete harmless, where the throwing form would
            // end in the handler below and report a failed burn.
            picture = QImage(QString::fromStdString(png.string()));
            std::error_code ec;
            std::filesystem::remove(png, ec);
            if (picture.isNull())
                return BurnResult::failed;
        }
        return burn_marked_picture(photo, picture, _gather_state());
    } catch (...) {
        // Reported by the caller: the edits are saved, the picture not burned.
        return BurnResult::failed;
    }
}

void ThermalAnalyzer::save_burning_markers()
{
    if (m_path.isEmpty() || !can_burn(to_fs(m_path)))
        return;
    // No markers is still worth a save when the photo was burned earlier, because that brings the
    // camera's picture back. Without either there is nothing to do.
    if (m_canvas->export_markers().empty() && !is_burned(to_fs(m_path))) {
        QMessageBox::information(this, QStringLiteral("Burn markers"),
                                 QStringLiteral("Place a spot or box first: there is nothing to burn in."));
        return;
    }
    // Set for this one save. Left on, it would make each later save burn markers into photos the
    // user never asked to change.
    m_burn_once = true;
    const bool saved = _save(true);
    m_burn_once = false;
    if (!saved) {
        QMessageBox::warning(this, QStringLiteral("Save"),
                             QStringLiteral("Could not write to the photo.\nMake sure exiftool is present and the "
                                            "file isn't open elsewhere."));
        return;
    }
    if (is_burned(to_fs(m_path)))
        flash_toast(QStringLiteral("Saved — markers burned into the photo ✓"), m_export_btn);
    else if (m_canvas->export_markers().empty())
        flash_toast(QStringLiteral("Saved — the camera's picture is back ✓"), m_export_btn);
    else
        QMessageBox::warning(this, QStringLiteral("Burn markers"),
                             QStringLiteral("The edits were saved, but the markers could not be burned into the "
                                            "photo's picture. The photo keeps its previous picture."));
}

// Asks whether to give up the edits, with No as the default. The reason shown depends on whether
// the stored edits could not be read or the save itself failed.
bool ThermalAnalyzer::warn_unsaved(const QString& tail)
{
    const QString why = m_state_unread ? state_unread_text() : SAVE_FAILED_TEXT;
    const auto answer = QMessageBox::warning(this, SAVE_FAILED_TITLE, why + QStringLiteral("\n\n") + tail,
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return false;
    // Yes means the edits are dropped, so the window counts as clean from here. A later check
    // while closing then passes without a second question.
    set_clean();
    return true;
}

// Returns true when the window may close: nothing was changed, the save worked, or the user gave
// up the edits. The second attempt follows the same rule as in open_in_place, so a refused
// overwrite is not asked twice.
bool ThermalAnalyzer::settle_unsaved(const QString& question_tail)
{
    if (!m_dirty)
        return true;
    bool saved = _save(true);
    if (!saved && m_dirty && QFileInfo::exists(m_path) && m_stamp == disk_stamp())
        saved = _save(true);
    return saved || warn_unsaved(question_tail);
}

void ThermalAnalyzer::closeEvent(QCloseEvent* event)
{
    if (!settle_unsaved(QStringLiteral("Close anyway and lose the edits?"))) {
        event->ignore();
        return;
    }
    qApp->removeEventFilter(this);
    // QDialog's own handler calls reject() on a visible dialog, which settles the edits again.
    // That passes at once because the photo is clean by now.
    QDialog::closeEvent(event);
}

// Escape ends here without a close event, so the unsaved edits have to be settled on this path
// too.
void ThermalAnalyzer::reject()
{
    if (!settle_unsaved(QStringLiteral("Close anyway and lose the edits?")))
        return;
    qApp->removeEventFilter(this);
    QDialog::reject();
}

void ThermalAnalyzer::keyPressEvent(QKeyEvent* event)
{
    // Escape during a gesture belongs to the canvas (it cancels the drag).
    if (event->key() == Qt::Key_Escape && m_canvas->dragging()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ThermalAnalyzer::on_save_close()
{
    if (!m_path.isEmpty())
        _save(true);
    close();
}

void ThermalAnalyzer::on_clear()
{
    const auto answer = QMessageBox::question(this, QStringLiteral("Clear markers"),
                                              QStringLiteral("Remove ALL spot and box markers from this photo?"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Recorded before the markers go, so the snapshot still holds them. Without merging, one undo
    // brings all of them back.
    record_undo(QStringLiteral("clear"), false);
    m_canvas->clear();
}

bool ThermalAnalyzer::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Wheel || !watched->isWidgetType())
        return QDialog::eventFilter(watched, event);
    // A wheel over a value control of the side panel scrolls the panel and
    // never changes the value under the pointer.
    for (auto* w = static_cast<QWidget*>(watched); w; w = w->parentWidget()) {
        if (w == m_side_scroll || w == this || w->isWindow())
            break;
        if (qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) ||
            qobject_cast<QAbstractSlider*>(w)) {
            if (w->window() != this)
                break;
            // A scroll bar is also a QAbstractSlider, but it has to keep its own wheel handling.
            if (qobject_cast<QScrollBar*>(w))
                break;
            auto* wheel = static_cast<QWheelEvent*>(event);
            QScrollBar* sb = m_side_scroll->verticalScrollBar();
            // One notch of a common mouse wheel is 120 units, so it moves the panel by 60 pixels.
            // Turning the wheel up gives a positive delta and lowers the scroll value.
            sb->setValue(sb->value() - static_cast<int>(std::floor(wheel->angleDelta().y() / 2.0)));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ================================================================ undo

ThermalAnalyzer::Snapshot ThermalAnalyzer::snapshot() const
{
    return Snapshot{m_canvas->markers(), m_canvas->lo(),    m_canvas->hi(),
                    m_canvas->palette(), m_emis_applied,   m_canvas->iso()};
}

// Saves the state before a change; the caller must not have touched the canvas yet. Nothing is
// recorded while a photo loads or a snapshot is being applied.
void ThermalAnalyzer::record_undo(const QString& tag, bool coalesce)
{
    if (m_loading || m_applying)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Slider events at 0, 300 and 600 ms make one step, because each renews the time and no gap
    // reaches 450 ms. A pause of 500 ms or another tag starts a new step.
    if (coalesce && tag == m_last_tag && now - m_last_time < COALESCE_WINDOW) {
        m_last_time = now;
        return;
    }
    m_undo.push_back(snapshot());
    if (m_undo.size() > MAX_UNDO)
        m_undo.erase(m_undo.begin());
    // A new edit leaves the old line of changes, so the steps that had been undone can no longer
    // be redone.
    m_redo.clear();
    m_last_tag = tag;
    m_last_time = now;
}

// Text fields have their own history: with the focus in one, the key undoes typing there and the
// markers stay as they are. Otherwise the current state moves to the redo list and the last
// snapshot comes back.
void ThermalAnalyzer::undo()
{
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        line->undo();
        return;
    }
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        plain->undo();
        return;
    }
    if (m_undo.empty()) {
        flash_toast(QStringLiteral("Nothing to undo"));
        return;
    }
    m_redo.push_back(snapshot());
    const Snapshot s = m_undo.back();
    m_undo.pop_back();
    apply_snapshot(s);
    // Forgetting the tag makes the next edit start a step of its own. Otherwise a quick edit after
    // an undo could merge into the earlier one and leave the redo list standing.
    m_last_tag.clear();
}

void ThermalAnalyzer::redo()
{
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        line->redo();
        return;
    }
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        plain->redo();
        return;
    }
    if (m_redo.empty()) {
        flash_toast(QStringLiteral("Nothing to redo"));
        return;
    }
    m_undo.push_back(snapshot());
    const Snapshot s = m_redo.back();
    m_redo.pop_back();
    apply_snapshot(s);
    m_last_tag.clear();
}

// Puts a saved state back into both the canvas and the controls. m_applying keeps the changes made
// on the way from being recorded as new undo steps, and the photo counts as changed afterwards
// even if this is the state last saved.
void ThermalAnalyzer::apply_snapshot(const Snapshot& s)
{
    m_applying = true;
    m_canvas->set_markers(s.markers);
    set_span_controls(s.lo, s.hi);
    {
        const QSignalBlocker block(m_pal);
        // An empty palette name stands for "Iron", and a name not in the box falls back to the
        // first entry. The canvas is then given the name the box really shows.
        const int i = m_pal->findText(s.palette.empty() ? QStringLiteral("Iron") : qs(s.palette));
        m_pal->setCurrentIndex(i < 0 ? 0 : i);
    }
    m_canvas->set_palette(m_pal->currentText().toStdString());
    // The temperatures are recomputed only when the emissivity really differs, so undoing a marker
    // move does not redo the whole field.
    if (std::abs(s.emissivity - m_emis_applied) > 1e-9) {
        {
            const QSignalBlocker block(m_emis);
            m_emis->setValue(s.emissivity);
        }
        apply_emissivity(s.emissivity);
        // The snapshot's markers carry the readings of their own field.
        m_canvas->set_markers(s.markers);
    }
    m_canvas->set_iso(s.iso);
    show_iso_in_controls();
    m_canvas->set_span(s.lo, s.hi);
    sync_sliders();
    _refresh_measurements();
    _sync_table_selection();
    m_canvas->update();
    m_applying = false;
    mark_dirty();
}

// ================================================================ display controls

void ThermalAnalyzer::set_span_controls(double lo, double hi)
{
    const QSignalBlocker b1(m_min);
    const QSignalBlocker b2(m_max);
    m_min->setValue(lo);
    m_max->setValue(hi);
}

void ThermalAnalyzer::set_slider_ranges()
{
    const auto& t = m_canvas->temp();
    if (!t)
        return;
    double tmin = std::numeric_limits<double>::infinity();
    double tmax = -std::numeric_limits<double>::infinity();
    for (const double v : t->data)
        if (std::isfinite(v)) {
            tmin = std::min(tmin, v);
            tmax = std::max(tmax, v);
        }
    // With no finite temperature in the field the range becomes 0 to 1. A nearly even picture is
    // widened to one degree, so the level slider has room to move.
    if (!std::isfinite(tmin)) {
        tmin = 0;
        tmax = 1;
    }
    if (tmax - tmin < 1)
        tmax = tmin + 1;
    const QSignalBlocker b1(m_level);
    const QSignalBlocker b2(m_span);
    m_level->setRange(static_cast<int>(std::trunc(tmin * 10)), static_cast<int>(std::trunc(tmax * 10)));
    m_span->setRange(5, std::max(10, static_cast<int>(std::trunc((tmax - tmin) * 10))));
}

// Moves the sliders to match the number fields. A span of 20 to 35.5 has its centre at 27.75, so
// the level becomes 278 and the width 155. The sliders limit themselves to their range, while the
// number fields keep the exact values.
void ThermalAnalyzer::sync_sliders()
{
    const double lo = m_min->value();
    const double hi = m_max->value();
    const QSignalBlocker b1(m_level);
    const QSignalBlocker b2(m_span);
    m_level->setValue(static_cast<int>(round_even((lo + hi) / 2.0 * 10.0)));
    m_span->setValue(static_cast<int>(round_even(std::max(0.5, hi - lo) * 10.0)));
}

void ThermalAnalyzer::on_span_edited()
{
    record_undo(QStringLiteral("span"), true);
    m_canvas->set_span(m_min->value(), m_max->value());
    sync_sliders();
    mark_dirty();
}

// Turns the sliders' tenths back into limits: level 278 and width 155 give 27.8 plus and minus
// 7.75, so 20.05 to 35.55. The width does not go below half a degree. It shares the "span" tag
// with typed limits, so a drag becomes one undo step.
void ThermalAnalyzer::on_slider_moved()
{
    record_undo(QStringLiteral("span"), true);
    const double centre = m_level->value() / 10.0;
    const double width = std::max(0.5, m_span->value() / 10.0);
    set_span_controls(centre - width / 2.0, centre + width / 2.0);
    m_canvas->set_span(centre - width / 2.0, centre + width / 2.0);
    mark_dirty();
}

void ThermalAnalyzer::on_auto_span()
{
    const auto& t = m_canvas->temp();
    if (!t)
        return;
    // A single press is a step of its own and is not merged with a slider drag just before it.
    record_undo(QStringLiteral("span"), false);
    const auto [lo, hi] = m_info.cam_range ? *m_info.cam_range : auto_span(*t);
    set_span_controls(lo, hi);
    m_canvas->set_span(lo, hi);
    sync_sliders();
    mark_dirty();
}

// Recomputes the field from the raw data and not from the present temperatures, so repeated
// changes do not build up errors. Without raw data, or when the recompute gives nothing, the
// temperatures stay and only the value is noted.
void ThermalAnalyzer::apply_emissivity(double value)
{
    if (m_info.raw) {
        if (auto field = recompute_temp(m_info.raw, m_info.tags, value)) {
            // Copied here first, because the next line moves the field into the canvas and leaves
            // this one empty.
            m_info.temp = *field;
            m_canvas->set_temp_field(std::move(*field));
        }
    }
    m_emis_applied = value;
}

void ThermalAnalyzer::on_emissivity_changed(double value)
{
    if (!m_applying)
        record_undo(QStringLiteral("emis"), true);
    apply_emissivity(value);
    mark_dirty();
}

void ThermalAnalyzer::on_palette_chosen(int)
{
    record_undo(QStringLiteral("palette"), false);
    m_canvas->set_palette(m_pal->currentText().toStdString());
    mark_dirty();
}

// Builds the isotherm from the three controls. "Off" clears it, "Between" uses both limits, and
// other modes use the first limit alone and leave the second unset.
void ThermalAnalyzer::on_iso_controls_changed()
{
    if (m_syncing_iso)
        return;
    const QString mode = m_iso_mode->currentText().toLower();
    m_iso_t1->setEnabled(mode != QLatin1String("off"));
    m_iso_t2->setEnabled(mode == QLatin1String("between"));
    record_undo(QStringLiteral("iso"), true);
    std::optional<Isotherm> iso;
    if (mode != QLatin1String("off")) {
        Isotherm i;
        i.mode = mode.toStdString();
        i.t1 = m_iso_t1->value();
        if (mode == QLatin1String("between"))
            i.t2 = m_iso_t2->value();
        iso = i;
    }
    m_canvas->set_iso(iso);
    mark_dirty();
}

// The opposite direction: shows the canvas's isotherm in the controls. The flag and the signal
// blockers keep on_iso_controls_changed from reading half-filled controls and sending them back.
void ThermalAnalyzer::show_iso_in_controls()
{
    m_syncing_iso = true;
    const auto& iso = m_canvas->iso();
    {
        const QSignalBlocker b0(m_iso_mode);
        const QSignalBlocker b1(m_iso_t1);
        const QSignalBlocker b2(m_iso_t2);
        QString mode = QStringLiteral("Off");
        if (iso && !iso->mode.empty()) {
            mode = qs(iso->mode).toLower();
            // Modes are stored in lower case and listed with a capital, so "between" is looked up
            // as "Between". A mode not in the list shows the first entry.
            mode[0] = mode[0].toUpper();
        }
        const int i = m_iso_mode->findText(mode);
        m_iso_mode->setCurrentIndex(i < 0 ? 0 : i);
        if (iso && iso->t1)
            m_iso_t1->setValue(*iso->t1);
        if (iso && iso->t2)
            m_iso_t2->setValue(*iso->t2);
        const QString lower = m_iso_mode->currentText().toLower();
        // The limits follow the mode only while the mode box itself is enabled, so a photo without
        // temperatures keeps them off.
        const bool tools = m_iso_mode->isEnabled();
        m_iso_t1->setEnabled(tools && lower != QLatin1String("off"));
        m_iso_t2->setEnabled(tools && lower == QLatin1String("between"));
    }
    m_syncing_iso = false;
}

// ================================================================ state

void ThermalAnalyzer::_apply_state(const EditorState& state)
{
    EditorSettings e;
    e.markers = m_canvas->markers();
    e.annotations = m_ann_edits;
    e.form_order = m_ann_field_order;
    e.template_active = !m_template_fields.empty();
    e.palette = m_pal->currentText().toStdString();
    e.emissivity = m_emis->value();
    e.lo = m_min->value();
    e.hi = m_max->value();
    e.isotherm = m_canvas->iso();
    e.show_markers = m_show_markers->isChecked();
    e.show_labels = m_show_labels->isChecked();
    e.delta_user_set = m_delta_user_set;
    apply_state(state, e, m_info.temp);

    m_ann_edits = e.annotations;
    m_ann_field_order = e.form_order;
    _rebuild_annotations();
    // With signals blocked the box does not tell the canvas, so the canvas is told directly and no
    // undo step is made.
    if (qs(e.palette) != m_pal->currentText()) {
        const QSignalBlocker block(m_pal);
        m_pal->setCurrentText(qs(e.palette));
        m_canvas->set_palette(e.palette);
    }
    if (state.emissivity && m_info.temp) {
        {
            const QSignalBlocker block(m_emis);
            m_emis->setValue(e.emissivity);
        }
        if (m_info.raw && std::abs(m_emis->value() - m_emis_applied) > 1e-9)
            apply_emissivity(m_emis->value());
    }
    // Markers after the emissivity, so they are measured on the final field.
    if (state.markers && !state.markers->empty())
        m_canvas->load_markers(*state.markers);
    // The span is taken over only when both limits were stored. One limit alone could cross the
    // other one already shown.
    if (state.lo && state.hi) {
        set_span_controls(e.lo, e.hi);
        m_canvas->set_span(e.lo, e.hi);
    }
    m_canvas->set_iso(e.isotherm);
    show_iso_in_controls();
    {
        const QSignalBlocker b1(m_show_markers);
        const QSignalBlocker b2(m_show_labels);
        m_show_markers->setChecked(e.show_markers);
        m_show_labels->setChecked(e.show_labels);
    }
    m_canvas->set_show_markers(e.show_markers);
    m_canvas->set_show_labels(e.show_labels);
    m_delta_user_set = e.delta_user_set;
    // Filled after the markers are in place and before the stored pair is picked, since a choice
    // can be selected only once it is in the list.
    _fill_delta_combos();
    if (state.delta) {
        const auto pick = [](QComboBox* combo, const std::optional<std::string>& text) {
            if (!text)
                return;
            const int i = combo->findText(qs(*text));
            // A stored name that is no longer offered leaves the box at its present choice.
            if (i >= 0) {
                const QSignalBlocker block(combo);
                combo->setCurrentIndex(i);
            }
        };
        pick(m_delta_a, state.delta->a);
        pick(m_delta_b, state.delta->b);
    }
    _refresh_delta();
    m_canvas->update();
}

// ================================================================ toast and exports

void ThermalAnalyzer::flash_toast(const QString& text, QWidget* anchor)
{
    QWidget* a = anchor ? anchor : m_save_btn;
    auto* toast = new QLabel(text, this);
    toast->setStyleSheet(QStringLiteral("color: white; font-weight: bold; background: #2e7d4f; "
                                        "border-radius: 7px; padding: 5px 13px;"));
    toast->adjustSize();
    QPoint at = a->mapTo(this, a->rect().bottomLeft()) + QPoint(0, 6);
    // Keeps the note inside the window: 1000 pixels wide with a 200 pixel note, an anchor at 950
    // gives 796. The left margin of 4 wins when the note is wider than the window.
    at.setX(std::max(4, std::min(at.x(), width() - toast->width() - 4)));
    toast->move(at);
    auto* effect = new QGraphicsOpacityEffect(toast);
    effect->setOpacity(1.0);
    toast->setGraphicsEffect(effect);
    toast->show();
    toast->raise();
    // The toast is the timer's context object, so the call is dropped if the window and its toast
    // are destroyed first.
    QTimer::singleShot(780, toast, [toast, effect] {
        auto* fade = new QPropertyAnimation(effect, "opacity", toast);
        fade->setDuration(520);
        fade->setStartValue(1.0);
        fade->setEndValue(0.0);
        QObject::connect(fade, &QPropertyAnimation::finished, toast, &QObject::deleteLater);
        fade->start();
    });
}

// Draws the photo with the markers and settings as they are on screen, saved or not, into a file
// the user picks. The suggested name keeps inner dots: IR.001.jpg gives IR.001_marked.png.
void ThermalAnalyzer::export_png()
{
    if (m_path.isEmpty() || !m_info.temp) {
        QMessageBox::information(this, QStringLiteral("Export"), QStringLiteral("Open a radiometric photo first."));
        return;
    }
    const QFileInfo fi(m_path);
    const QString out = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export photo with markers"),
        fi.absoluteDir().filePath(fi.completeBaseName() + QStringLiteral("_marked.png")),
        QStringLiteral("PNG image (*.png)"));
    if (out.isEmpty())
        return;
    try {
        units::Units u;
        u.temp = _disp_temp_unit();
        report::render_marker_overlay(to_fs(m_path), m_canvas->export_markers(), render_options(),
                                      to_fs(out), u);
        flash_toast(QStringLiteral("Exported ✓"), m_export_btn);
    } catch (const std::exception& e) {
        QMessageBox::warning(this, QStringLiteral("Export"),
                             QStringLiteral("Could not export the image:\n") + QString::fromUtf8(e.what()));
    }
}

// Writes the temperatures the canvas holds, including an emissivity changed but not yet saved. A
// comment line with source, emissivity and size comes first, then one line for each image row.
void ThermalAnalyzer::export_csv()
{
    const auto& t = m_canvas->temp();
    if (m_path.isEmpty() || !t) {
        QMessageBox::information(this, QStringLiteral("Export"), QStringLiteral("Open a radiometric photo first."));
        return;
    }
    const QFileInfo fi(m_path);
    const QString out = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export temperature grid"),
        fi.absoluteDir().filePath(fi.completeBaseName() + QStringLiteral("_temps.csv")),
        QStringLiteral("CSV file (*.csv)"));
    if (out.isEmpty())
        return;
    QFile f(out);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QMessageBox::warning(this, QStringLiteral("Export"),
                             QStringLiteral("Could not export the CSV:\n") + f.errorString());
        return;
    }
    QByteArray text = QStringLiteral("# KVR Suite temperature grid (degC), source=%1, emissivity=%2, %3 rows x %4 cols\n")
                          .arg(fi.fileName(), qs(units::fixed(m_emis->value(), 2)))
                          .arg(t->H)
                          .arg(t->W)
                          .toLatin1();
    for (int y = 0; y < t->H; ++y) {
        for (int x = 0; x < t->W; ++x) {
            if (x)
                text += ',';
            // Values have two decimals and are not converted to the display unit; the header line
            // names degrees Celsius.
            text += units::fixed(t->at(x, y), 2).c_str();
        }
        text += '\n';
    }
    // QFile buffers its output, so a full disk may show up only at the flush. Both results are
    // tested before the success note appears.
    if (f.write(text) != text.size() || !f.flush()) {
        QMessageBox::warning(this, QStringLiteral("Export"),
                             QStringLiteral("Could not export the CSV:\n") + f.errorString());
        return;
    }
    f.close();
    flash_toast(QStringLiteral("Exported ✓"), m_export_btn);
}

}  // namespace kvr::analyzer
