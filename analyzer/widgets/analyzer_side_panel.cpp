// The analyzer window's side panel: display controls, the measurement table
// with its delta-T read-out and severity suggestion, capture parameters and
// the editable annotation form.
#include <algorithm>
#include <cmath>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSlider>
#include <QTableWidget>
#include <QVBoxLayout>

#include "analytics/analytics.h"
#include "analyzer/widgets/analyzer_prefs.h"
#include "analyzer/widgets/temp_spin.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "base/units.h"

namespace kvr::analyzer {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::filesystem::path to_fs(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Shared by the Min, Max and both isotherm boxes, so they accept the same range. StrongFocus takes
// focus by click and Tab but not by the wheel, so scrolling the panel does not move the focus into
// a box.
TempSpin* temp_spin(QWidget* parent, double step)
{
    auto* s = new TempSpin(parent);
    s->setRange(-50, 1500);
    s->setSingleStep(step);
    s->setFocusPolicy(Qt::StrongFocus);
    return s;
}

// Serves as the combo entry and as the key in m_delta_map, so both must use this one text. It
// starts with neither "Sp" nor "Bx", so it does not count as a marker reading in _refresh_delta.
const QString REFERENCE = QStringLiteral("Reference (reflected)");

}  // namespace

// Creates the controls, keeps those needed later in members and connects them. The panel is
// returned without a parent, so the caller has to place it in a layout or window that takes
// ownership. The capture and annotation forms stay empty here; _rebuild_annotations fills the
// latter.
QWidget* ThermalAnalyzer::build_side_panel()
{
    auto* panel = new QWidget;
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(4, 0, 4, 0);

    // Display
    auto* display = new QGroupBox(QStringLiteral("Display"), panel);
    auto* df = new QFormLayout(display);
    m_min = temp_spin(display, 0.5);
    m_max = temp_spin(display, 0.5);
    m_min->setAccessibleName(QStringLiteral("Minimum temperature"));
    m_max->setAccessibleName(QStringLiteral("Maximum temperature"));
    df->addRow(QStringLiteral("Min"), m_min);
    df->addRow(QStringLiteral("Max"), m_max);
    m_level = new QSlider(Qt::Horizontal, display);
    m_span = new QSlider(Qt::Horizontal, display);
    m_level->setAccessibleName(QStringLiteral("Level"));
    m_span->setAccessibleName(QStringLiteral("Span"));
    df->addRow(QStringLiteral("Level"), m_level);
    df->addRow(QStringLiteral("Span"), m_span);
    m_auto_span = new QPushButton(QStringLiteral("Auto span"), display);
    df->addRow(QString(), m_auto_span);
    auto* emis_row = new QHBoxLayout;
    m_emis = new QDoubleSpinBox(display);
    m_emis->setRange(0.1, 1.0);
    m_emis->setSingleStep(0.01);
    m_emis->setDecimals(2);
    // valueChanged then comes when an entry is finished and not at each key, so typing 0.95 does
    // not run on_emissivity_changed for 0.9 on the way.
    m_emis->setKeyboardTracking(false);
    m_emis->setFocusPolicy(Qt::StrongFocus);
    m_emis->setAccessibleName(QStringLiteral("Emissivity"));
    m_emis_presets = new QPushButton(QStringLiteral("Presets"), display);
    auto* presets = new QMenu(m_emis_presets);
    for (const auto& [name, value] :
         {std::pair{"Electrical tape (0.95)", 0.95}, std::pair{"Painted metal (0.94)", 0.94},
          std::pair{"Rubber / insulation (0.94)", 0.94}, std::pair{"Concrete (0.92)", 0.92},
          std::pair{"Oxidized steel (0.79)", 0.79}, std::pair{"Oxidized copper (0.78)", 0.78},
          std::pair{"Anodized aluminum (0.77)", 0.77}, std::pair{"Galvanized steel (0.28)", 0.28},
          std::pair{"Polished aluminum (0.05)", 0.05}}) {
        // A copy of the number, because the menu action runs long after the list this loop walks
        // over is gone.
        const double v = value;
        presets->addAction(QString::fromUtf8(name), this, [this, v] { m_emis->setValue(v); });
    }
    m_emis_presets->setMenu(presets);
    emis_row->addWidget(m_emis, 1);
    emis_row->addWidget(m_emis_presets);
    df->addRow(QStringLiteral("Emissivity"), emis_row);
    auto* iso_row = new QHBoxLayout;
    m_iso_mode = new QComboBox(display);
    m_iso_mode->addItems({QStringLiteral("Off"), QStringLiteral("Above"), QStringLiteral("Below"),
                          QStringLiteral("Between")});
    m_iso_mode->setFocusPolicy(Qt::StrongFocus);
    m_iso_mode->setAccessibleName(QStringLiteral("Isotherm mode"));
    m_iso_t1 = temp_spin(display, 1.0);
    m_iso_t2 = temp_spin(display, 1.0);
    m_iso_t1->setAccessibleName(QStringLiteral("Isotherm temperature"));
    m_iso_t2->setAccessibleName(QStringLiteral("Isotherm upper temperature"));
    iso_row->addWidget(m_iso_mode);
    iso_row->addWidget(m_iso_t1);
    iso_row->addWidget(m_iso_t2);
    df->addRow(QStringLiteral("Isotherm"), iso_row);
    col->addWidget(display);

    // Connected after the ranges and items are set. Setting a range can move a value, and the
    // first item added to a combo selects itself, so earlier connections would run these handlers
    // on a half-built panel.
    connect(m_min, &QDoubleSpinBox::valueChanged, this, [this] { on_span_edited(); });
    connect(m_max, &QDoubleSpinBox::valueChanged, this, [this] { on_span_edited(); });
    connect(m_level, &QSlider::valueChanged, this, [this] { on_slider_moved(); });
    connect(m_span, &QSlider::valueChanged, this, [this] { on_slider_moved(); });
    connect(m_auto_span, &QPushButton::clicked, this, [this] { on_auto_span(); });
    connect(m_emis, &QDoubleSpinBox::valueChanged, this, [this](double v) { on_emissivity_changed(v); });
    connect(m_iso_mode, &QComboBox::currentIndexChanged, this, [this] { on_iso_controls_changed(); });
    connect(m_iso_t1, &QDoubleSpinBox::valueChanged, this, [this] { on_iso_controls_changed(); });
    connect(m_iso_t2, &QDoubleSpinBox::valueChanged, this, [this] { on_iso_controls_changed(); });

    // Measurements
    auto* meas = new QGroupBox(QStringLiteral("Measurements"), panel);
    auto* mv = new QVBoxLayout(meas);
    m_table = new QTableWidget(0, 3, meas);
    m_table->setHorizontalHeaderLabels({QString(), QStringLiteral("Reading"), QStringLiteral("Detail")});
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->verticalHeader()->hide();
    m_table->setMinimumHeight(150);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // One row at most, because the canvas selection it is matched with is a single optional index.
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // The cells are output only; _refresh_measurements rewrites their text from the markers.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setAccessibleName(QStringLiteral("Measurements"));
    mv->addWidget(m_table);
    auto* delta_row = new QHBoxLayout;
    delta_row->addWidget(new QLabel(QStringLiteral("ΔT:"), meas));
    m_delta_a = new QComboBox(meas);
    m_delta_b = new QComboBox(meas);
    for (QComboBox* c : {m_delta_a, m_delta_b}) {
        c->setMinimumContentsLength(8);
        // Sizes the combos by the minimum length set above and not by their longest entry, so long
        // labels do not widen the panel.
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        c->setFocusPolicy(Qt::StrongFocus);
    }
    m_delta_a->setAccessibleName(QStringLiteral("Delta-T first reading"));
    m_delta_b->setAccessibleName(QStringLiteral("Delta-T second reading"));
    delta_row->addWidget(m_delta_a, 1);
    delta_row->addWidget(new QLabel(QStringLiteral("−"), meas));
    delta_row->addWidget(m_delta_b, 1);
    mv->addLayout(delta_row);
    m_delta_label = new QLabel(QStringLiteral("ΔT: —"), meas);
    m_delta_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
    m_delta_label->setWordWrap(true);
    mv->addWidget(m_delta_label);
    auto* suggest_row = new QHBoxLayout;
    m_suggest_label = new QLabel(meas);
    m_suggest_label->setWordWrap(true);
    m_use_btn = new QPushButton(QStringLiteral("Use"), meas);
    m_use_btn->setToolTip(QStringLiteral("Write the suggested severity into the Severity field"));
    m_use_btn->hide();
    suggest_row->addWidget(m_suggest_label, 1);
    suggest_row->addWidget(m_use_btn);
    mv->addLayout(suggest_row);
    col->addWidget(meas);

    connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] { _table_sel_changed(); });
    auto* del = new QShortcut(QKeySequence(Qt::Key_Delete), m_table);
    // Works only while the table itself has the focus. With a wider context, Delete pressed in a
    // text field of this window could remove a marker.
    del->setContext(Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, [this] { _delete_selected_marker(); });
    // Remembers that the user chose the pair, which stops _fill_delta_combos from putting the
    // default pair back at each refresh.
    const auto picked = [this] {
        m_delta_user_set = true;
        _refresh_delta();
        mark_dirty();
    };
    // `activated` is sent for a choice by the user and not for changes made by code, so refilling
    // the combos never sets m_delta_user_set.
    connect(m_delta_a, &QComboBox::activated, this, picked);
    connect(m_delta_b, &QComboBox::activated, this, picked);
    connect(m_use_btn, &QPushButton::clicked, this, [this] { _apply_suggested_severity(); });

    // Capture parameters
    auto* capture = new QGroupBox(QStringLiteral("Capture Parameters"), panel);
    m_capture_form = new QFormLayout(capture);
    col->addWidget(capture);

    // Annotation form
    auto* ann = new QGroupBox(QStringLiteral("Camera Annotation  (editable)"), panel);
    auto* av = new QVBoxLayout(ann);
    // A widget of its own for the rows, so that rebuilding the fields leaves the buttons below
    // them alone.
    m_ann_host = new QWidget(ann);
    m_ann_form = new QFormLayout(m_ann_host);
    m_ann_form->setContentsMargins(0, 0, 0, 0);
    av->addWidget(m_ann_host);
    auto* ann_buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Add field…"), ann);
    auto* imp = new QPushButton(QStringLiteral("Import template…"), ann);
    auto* exp = new QPushButton(QStringLiteral("Export template…"), ann);
    ann_buttons->addWidget(add);
    ann_buttons->addWidget(imp);
    ann_buttons->addWidget(exp);
    av->addLayout(ann_buttons);
    auto* save_ann = new QPushButton(QStringLiteral("Save annotations to photo"), ann);
    av->addWidget(save_ann);
    col->addWidget(ann);
    col->addStretch(1);

    connect(add, &QPushButton::clicked, this, [this] { _add_annotation_field(); });
    connect(imp, &QPushButton::clicked, this, [this] { _import_tcf(); });
    connect(exp, &QPushButton::clicked, this, [this] { _export_tcf(); });
    connect(save_ann, &QPushButton::clicked, this, [this] { _save_annotations(); });
    return panel;
}

// ================================================================ measurements

void ThermalAnalyzer::_refresh_measurements()
{
    // Writes one row per marker in the canvas's order, so a row number is also the marker's index,
    // which the selection code relies on. The ΔT choices and read-out are renewed at the end
    // because they draw on the same readings.
    const std::string unit = _disp_temp_unit();
    const auto& markers = m_canvas->markers();
    // Makes _table_sel_changed return at once. Otherwise clearSelection() below would clear the
    // canvas selection as well, before it is read to select the row again.
    m_syncing_table = true;
    m_table->setRowCount(static_cast<int>(markers.size()));
    for (int r = 0; r < static_cast<int>(markers.size()); ++r) {
        const Marker& m = markers[r];
        QString name, reading, detail;
        if (m.is_spot()) {
            name = QStringLiteral("Sp%1").arg(m.n);
            reading = qs(units::fmt_temp(m.t, unit));
            detail = QStringLiteral("(%1,%2)").arg(m.x).arg(m.y);
        } else {
            name = QStringLiteral("Bx%1").arg(m.n);
            reading = QStringLiteral("max ") + qs(units::fmt_temp(m.max, unit));
            detail = QStringLiteral("min ") + qs(units::fmt_temp(m.min, unit, 1, false)) +
                     QStringLiteral(" / avg ") + qs(units::fmt_temp(m.avg, unit, 1, false));
        }
        const QString cells[] = {name, reading, detail};
        for (int c = 0; c < 3; ++c) {
            // Cells of rows that already existed are reused; only new rows need new items, which
            // the table then owns.
            auto* item = m_table->item(r, c);
            if (!item) {
                item = new QTableWidgetItem;
                m_table->setItem(r, c, item);
            }
            item->setText(cells[c]);
        }
    }
    m_table->clearSelection();
    if (const auto sel = m_canvas->selection())
        m_table->selectRow(*sel);
    m_syncing_table = false;
    // The order matters: this refills m_delta_map, which _refresh_delta looks the readings up in.
    _fill_delta_combos();
    _refresh_delta();
}

// Rebuilds the label-to-value map and both combo lists from the canvas's readings, plus the
// reflected temperature when the metadata has it as a number. The label list is kept beside the
// map so that the combos show the canvas's order.
void ThermalAnalyzer::_fill_delta_combos()
{
    m_delta_map.clear();
    QStringList labels;
    for (const auto& [label, value] : m_canvas->value_options()) {
        m_delta_map[label] = value;
        labels << qs(label);
    }
    // The lambda runs at once, so a missing key or a value that is not a number simply adds no
    // reference entry.
    if (const auto reflected = [this]() -> std::optional<double> {
            if (!m_info.meta.is_object() || !m_info.meta.contains("Reflected °C"))
                return std::nullopt;
            const auto& v = m_info.meta["Reflected °C"];
            if (v.is_number())
                return v.get<double>();
            return std::nullopt;
        }()) {
        m_delta_map[REFERENCE.toStdString()] = *reflected;
        labels << REFERENCE;
    }
    for (QComboBox* combo : {m_delta_a, m_delta_b}) {
        // The choice is kept by its text, because the index can shift when markers come or go. A
        // label that has vanished falls back to the first entry, and an empty list to no
        // selection.
        const QString previous = combo->currentText();
        const QSignalBlocker block(combo);
        combo->clear();
        combo->addItems(labels);
        const int i = combo->findText(previous);
        combo->setCurrentIndex(i >= 0 ? i : (labels.isEmpty() ? -1 : 0));
    }
    // Applies until the user picks a reading. With a box and a spot present the pair is "Bx1 max"
    // − "Sp1"; without markers it is "Image Max" − "Image Min", as far as those labels are listed.
    if (!m_delta_user_set) {
        _select_combo(m_delta_a, {QStringLiteral("Bx1 max"), QStringLiteral("Image Max")});
        _select_combo(m_delta_b, {QStringLiteral("Sp1"), QStringLiteral("Image Min")});
    }
}

void ThermalAnalyzer::_select_combo(QComboBox* combo, const QStringList& preferred)
{
    // The first label found wins, so the list runs from most to least wanted. If none is there,
    // the current choice stays.
    for (const QString& label : preferred) {
        const int i = combo->findText(label);
        if (i >= 0) {
            const QSignalBlocker block(combo);
            combo->setCurrentIndex(i);
            return;
        }
    }
}

// Looks both chosen labels up in m_delta_map, shows the signed difference A − B and passes it on
// for the severity rating.
void ThermalAnalyzer::_refresh_delta()
{
    const std::string a = m_delta_a->currentText().toStdString();
    const std::string b = m_delta_b->currentText().toStdString();
    const auto ia = m_delta_map.find(a);
    const auto ib = m_delta_map.find(b);
    // Happens with empty combos, for instance, whose text is empty. The old suggestion is
    // withdrawn too, so that it does not outlive its readings.
    if (ia == m_delta_map.end() || ib == m_delta_map.end()) {
        m_delta_label->setText(QStringLiteral("ΔT: —"));
        _update_severity_suggestion(std::nullopt, false);
        return;
    }
    const double dt = ia->second - ib->second;
    // Uses fmt_delta and not fmt_temp, since a difference converts to °F without the 32 degree
    // offset: 10 °C apart is 18 °F apart.
    m_delta_label->setText(QStringLiteral("ΔT: ") + qs(units::fmt_delta(dt, _disp_temp_unit())) +
                           QStringLiteral("   (") + qs(a) + QStringLiteral(" − ") + qs(b) +
                           QStringLiteral(")"));
    // The difference is rated when at least one side comes from a spot or box. "Image Max" −
    // "Image Min" alone only describes the scene and gets no severity.
    const auto marker_reading = [](const std::string& l) {
        return l.rfind("Sp", 0) == 0 || l.rfind("Bx", 0) == 0;
    };
    _update_severity_suggestion(dt, marker_reading(a) || marker_reading(b));
}

QString ThermalAnalyzer::delta_text() const { return m_delta_label->text(); }

// Puts the default pair back even after the user has picked another. m_delta_user_set is left as
// it is, so if it was set, later refills keep this pair by its labels.
void ThermalAnalyzer::_delta_default()
{
    _fill_delta_combos();
    _select_combo(m_delta_a, {QStringLiteral("Bx1 max"), QStringLiteral("Image Max")});
    _select_combo(m_delta_b, {QStringLiteral("Sp1"), QStringLiteral("Image Min")});
    _refresh_delta();
}

// Sets the banner and the suggestion row together. A difference without a marker gives a neutral
// hint and no rating; otherwise the banner follows the severity result, and is hidden when there
// is none.
void ThermalAnalyzer::_update_severity_suggestion(std::optional<double> dt, bool rated)
{
    // Value, text and button are cleared together, so the Use button is never on show without a
    // value behind it.
    const auto clear_suggestion = [this] {
        m_suggested_severity.reset();
        m_suggest_label->clear();
        m_use_btn->hide();
    };
    if (dt && !rated) {
        m_severity_header->setText(
            QStringLiteral("Scene contrast — place a spot or box on the target to rate severity"));
        m_severity_header->setStyleSheet(QStringLiteral(
            "background: #233c58; color: #c7d5e5; font-weight: 600; font-size: 13px; padding: 7px; "
            "border-radius: 6px;"));
        m_severity_header->show();
        clear_suggestion();
        return;
    }
    // A difference taken the other way round (A colder than B) is rated by
    // its size: −30 °C is as serious as +30 °C.
    const std::optional<double> size = dt ? std::optional<double>(std::abs(*dt)) : std::nullopt;
    const std::optional<analytics::SeverityResult> result = analytics::severity_from_deltaT(size);
    if (result) {
        m_severity_header->setText(qs(result->label));
        m_severity_header->setStyleSheet(
            QStringLiteral("background: #%1; color: white; font-weight: 800; font-size: 15px; "
                           "padding: 7px; border-radius: 6px;")
                .arg(qs(result->color)));
        m_severity_header->show();
    } else {
        m_severity_header->hide();
    }
    // The banner appears for any rated result, but the suggestion only above 5.0: a difference of
    // exactly 5.0 offers nothing to apply, while −8 is taken as 8 and does.
    if (result && size && *size > 5.0) {
        m_suggested_severity = result->severity;
        m_suggest_label->setText(QStringLiteral("Suggested severity: %1  (%2 · %3)")
                                     .arg(result->severity)
                                     .arg(qs(result->p), qs(result->label)));
        m_use_btn->show();
    } else {
        clear_suggestion();
    }
}

void ThermalAnalyzer::_apply_suggested_severity()
{
    // Goes through _set_ann_field, which adds the Severity field if it is missing and marks the
    // photo as changed.
    if (m_suggested_severity)
        _set_ann_field(QStringLiteral("Severity"), QString::number(*m_suggested_severity));
}

void ThermalAnalyzer::_table_sel_changed()
{
    // Set while code changes the table's selection, so only a change made by the user passes on to
    // the canvas.
    if (m_syncing_table)
        return;
    const auto rows = m_table->selectionModel()->selectedRows();
    // While this is set, a call to _sync_table_selection made in response to the canvas change
    // returns at once, instead of clearing the selection the user is just making.
    m_syncing_table = true;
    m_canvas->set_selection(rows.isEmpty() ? std::nullopt : std::optional<int>(rows.first().row()));
    m_syncing_table = false;
}

void ThermalAnalyzer::_sync_table_selection()
{
    // The opposite direction to _table_sel_changed: the canvas selection is copied to the table
    // under the same flag, so the two cannot call each other in a circle.
    if (m_syncing_table)
        return;
    m_syncing_table = true;
    m_table->clearSelection();
    // The canvas can hold a marker whose row _refresh_measurements has not added yet; such an
    // index is passed over.
    if (const auto sel = m_canvas->selection(); sel && *sel < m_table->rowCount())
        m_table->selectRow(*sel);
    m_syncing_table = false;
}

// Needs no row number, because _table_sel_changed has already made the selected row the canvas's
// selection.
void ThermalAnalyzer::_delete_selected_marker() { m_canvas->delete_selected(); }

// ================================================================ annotations

QStringList ThermalAnalyzer::_options_for(const QString& label) const
{
    // Labels match without regard to letter case or surrounding blanks, so " rating" finds the
    // list of "Rating". Entries with no options are passed over, and an empty result makes
    // _rebuild_annotations use a plain text field.
    const QString key = label.trimmed().toLower();
    for (const auto& [name, options] : m_tcf_options) {
        if (options.empty() || qs(name).trimmed().toLower() != key)
            continue;
        QStringList out;
        for (const std::string& o : options)
            out << qs(o);
        return out;
    }
    return {};
}

// Recreates the whole form from m_ann_field_order, m_ann_edits and m_tcf_options. Nothing typed is
// lost, because the handlers below store each change in m_ann_edits as it is made.
void ThermalAnalyzer::_rebuild_annotations()
{
    // removeRow() also deletes the row's widgets, so a pointer to a field's editor must not be
    // kept across this call.
    while (m_ann_form->rowCount() > 0)
        m_ann_form->removeRow(0);
    for (const std::string& label_s : m_ann_field_order) {
        const QString label = qs(label_s);
        const std::string* stored = m_ann_edits.find(label_s);
        const QString value = stored ? qs(*stored) : QString();
        const QStringList options = _options_for(label);
        if (!options.isEmpty()) {
            auto* combo = new QComboBox(m_ann_host);
            // The list only offers values: other text can be typed too, and NoInsert keeps it from
            // being added to the list.
            combo->setEditable(true);
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setFocusPolicy(Qt::StrongFocus);
            combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            combo->setMinimumContentsLength(10);
            for (int i = 0; i < options.size(); ++i) {
                combo->addItem(options[i]);
                // Shows the full text of an entry that is cut off in the list.
                combo->setItemData(i, options[i], Qt::ToolTipRole);
            }
            const QScreen* screen = QGuiApplication::primaryScreen();
            const int avail = screen ? screen->availableGeometry().width() : 1400;
            const int widest = combo->view()->sizeHintForColumn(0);
            // Widens the drop-down to its longest entry, but to no more than 90 % of the screen:
            // an entry of 1900 pixels on a 1920 pixel screen gives 1728 instead of 1960. Without a
            // screen, 1400 is assumed.
            combo->view()->setMinimumWidth(std::min(widest + 60, static_cast<int>(avail * 0.9)));
            const int exact = combo->findText(value.trimmed());
            if (!value.isEmpty() && exact >= 0)
                combo->setCurrentIndex(exact);
            else {
                // Adding the first item has selected it, so the selection is taken back. This must
                // come before setEditText(), because changing the index also resets the text.
                combo->setCurrentIndex(-1);
                combo->setEditText(value);
            }
            combo->setToolTip(value);
            // Connected after the initial text is set, so building the form does not mark the
            // photo as changed. The label is captured by value, since the list it comes from can
            // grow and move its strings while the field exists.
            connect(combo, &QComboBox::editTextChanged, this, [this, combo, label_s](const QString& text) {
                m_ann_edits.set(label_s, text.toStdString());
                combo->setToolTip(text);
                mark_dirty();
            });
            combo->setAccessibleName(label);
            m_ann_form->addRow(label, combo);
        } else {
            auto* edit = new QLineEdit(value, m_ann_host);
            edit->setAccessibleName(label);
            // The same order and capture as for the combo above.
            connect(edit, &QLineEdit::textChanged, this, [this, label_s](const QString& text) {
                m_ann_edits.set(label_s, text.toStdString());
                mark_dirty();
            });
            m_ann_form->addRow(label, edit);
        }
    }
}

void ThermalAnalyzer::_add_annotation_field()
{
    bool ok = false;
    const QString name = QInputDialog::getText(this, QStringLiteral("Add annotation field"),
                                               QStringLiteral("Field name:"), QLineEdit::Normal,
                                               QString(), &ok)
                             .trimmed();
    if (!ok || name.isEmpty())
        return;
    if (name.startsWith(QLatin1Char('_'))) {
        QMessageBox::warning(this, QStringLiteral("Add annotation field"),
                             QStringLiteral("Field names can't start with \"_\": those names are kept "
                                            "for the editor's own data beside the photo."));
        return;
    }
    const std::string n = name.toStdString();
    // An exact comparison, letter case included; a name already in the form ends the call without
    // a message.
    if (std::find(m_ann_field_order.begin(), m_ann_field_order.end(), n) != m_ann_field_order.end())
        return;
    m_ann_field_order.push_back(n);
    // A value may be stored under a name that has no field yet; it is kept and shows up in the new
    // field.
    if (!m_ann_edits.find(n))
        m_ann_edits.set(n, "");
    _rebuild_annotations();
}

void ThermalAnalyzer::_import_tcf()
{
    const QString dir = m_path.isEmpty() ? QString() : QFileInfo(m_path).absolutePath();
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("Import annotation template"), dir,
        QStringLiteral("Annotation template (*.tcf *.TCF *.Tcf);;All files (*)"));
    if (file.isEmpty())
        return;
    // A file that cannot be read returns below before any field or list has been touched.
    const Tcf tcf = parse_tcf(to_fs(file));
    if (tcf.error) {
        QMessageBox::warning(this, QStringLiteral("Import template"),
                             QStringLiteral("Could not read:\n") + qs(*tcf.error));
        return;
    }
    // Merges the template into the form: new fields go to the end, while existing fields keep
    // their place and value.
    for (const std::string& name : tcf.order) {
        const auto it = tcf.options.find(name);
        // A field that comes without options leaves a list already known for it in place.
        if (it != tcf.options.end() && !it->second.empty()) {
            // Lists are looked up whatever their letter case, so an imported
            // "rating" replaces the built-in "Rating" instead of hiding behind it.
            const QString key = qs(name).trimmed().toLower();
            bool replaced = false;
            for (auto& [list, options] : m_tcf_options)
                if (qs(list).trimmed().toLower() == key) {
                    options = it->second;
                    replaced = true;
                    break;
                }
            if (!replaced)
                m_tcf_options.emplace_back(name, it->second);
        }
        // Names starting with an underscore get no field, the same rule _add_annotation_field
        // applies to typed names.
        if (!name.empty() && name[0] != '_' &&
            std::find(m_ann_field_order.begin(), m_ann_field_order.end(), name) == m_ann_field_order.end()) {
            m_ann_field_order.push_back(name);
            if (!m_ann_edits.find(name))
                m_ann_edits.set(name, "");
        }
    }
    _rebuild_annotations();
    // Counts the names in the file, including those that were in the form already.
    QMessageBox::information(this, QStringLiteral("Import template"),
                             QStringLiteral("Loaded %1 field(s) from\n%2.")
                                 .arg(tcf.order.size())
                                 .arg(QFileInfo(file).fileName()));
}

void ThermalAnalyzer::_export_tcf()
{
    // Tested before the file dialog, so the user is not asked for a name when there is nothing to
    // write.
    if (m_ann_field_order.empty()) {
        QMessageBox::information(this, QStringLiteral("Export template"),
                                 QStringLiteral("No annotation fields to export."));
        return;
    }
    const QString dir = m_path.isEmpty() ? QDir::homePath() : QFileInfo(m_path).absolutePath();
    QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Export annotation template"),
                                                QDir(dir).filePath(QStringLiteral("annotations.tcf")),
                                                QStringLiteral("Annotation template (*.tcf)"));
    if (file.isEmpty())
        return;
    // The test ignores letter case: "site" becomes "site.tcf", while "SITE.TCF" stays as it is.
    if (!file.endsWith(QStringLiteral(".tcf"), Qt::CaseInsensitive))
        file += QStringLiteral(".tcf");
    std::string reason;
    const bool ok = write_tcf(
        to_fs(file), m_ann_field_order,
        [this](const std::string& name) {
            std::vector<std::string> out;
            for (const QString& o : _options_for(qs(name)))
                out.push_back(o.toStdString());
            return out;
        },
        "Annotation template", &reason);
    if (!ok) {
        QMessageBox::warning(this, QStringLiteral("Export template"),
                             QStringLiteral("Could not save:\n") + qs(reason));
        return;
    }
    QMessageBox::information(this, QStringLiteral("Export template"),
                             QStringLiteral("Saved %1 field(s) to\n%2.")
                                 .arg(m_ann_field_order.size())
                                 .arg(QFileInfo(file).fileName()));
}

// Writes only the annotations beside the photo. Each of the checks ends the call with its own
// message before the success message can appear.
void ThermalAnalyzer::_save_annotations()
{
    if (m_path.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("No photo"), QStringLiteral("Open a photo first."));
        return;
    }
    // Stops before the write below, whatever the fields contain.
    if (m_state_unread) {
        QMessageBox::warning(this, QStringLiteral("Save annotations"), state_unread_text());
        return;
    }
    // The photo is checked first, so that no annotation file is written beside one that has been
    // moved or deleted.
    if (!QFileInfo::exists(m_path) || !_write_annotation_sidecar(m_path)) {
        QMessageBox::warning(this, QStringLiteral("Save annotations"),
                             QStringLiteral("Could not save the annotations."));
        return;
    }
    int count = 0;
    // Fields left blank or holding only spaces are not counted, so the number can be lower than
    // that of the fields shown.
    for (const auto& [label, value] : m_ann_edits)
        if (!qs(value).trimmed().isEmpty())
            ++count;
    QMessageBox::information(this, QStringLiteral("Annotations saved"),
                             QStringLiteral("Saved %1 field(s) beside\n%2.")
                                 .arg(count)
                                 .arg(QFileInfo(m_path).fileName()));
}

// Sets a field from code. An existing field is found whatever its letter case, so "Severity"
// updates one named "severity" instead of adding a second; only when none matches is a field added
// at the end.
void ThermalAnalyzer::_set_ann_field(const QString& name, const QString& value)
{
    const QString key = name.trimmed().toLower();
    std::string target;
    for (const std::string& label : m_ann_field_order)
        if (qs(label).trimmed().toLower() == key) {
            target = label;
            break;
        }
    if (target.empty()) {
        target = name.toStdString();
        m_ann_field_order.push_back(target);
    }
    // Stored before the rebuild, because the form takes its texts from m_ann_edits.
    m_ann_edits.set(target, value.toStdString());
    _rebuild_annotations();
    // Needed here because the rebuild fills the fields before connecting their handlers, so none
    // of them reports the change.
    mark_dirty();
}

}  // namespace kvr::analyzer
