#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "analyzer/display_batch.h"
#include "analyzer/image_loader.h"
#include "analyzer/image_state.h"
#include "analyzer/marked_burn.h"
#include "analyzer/widgets/thermal_canvas.h"

class QAction;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QSlider;
class QTableWidget;
class QToolButton;

// The thermal photo editor: the canvas with a tool bar, a side panel
// (display, measurements and delta-T, capture parameters, annotation form)
// and a status line. One photo at a time, Prev/Next through a job's photos,
// undo and redo, and every edit saved with the photo whenever it is left.
namespace kvr::analyzer {

class TempSpin;

class ThermalAnalyzer : public QDialog {
    Q_OBJECT

public:
    explicit ThermalAnalyzer(QWidget* parent = nullptr, const QString& path = QString());
    ~ThermalAnalyzer() override;

    // Opens a photo as it is on disk; the current photo's edits are not
    // saved here (callers go through open_in_place).
    void open_path(const QString& path);
    // Saves the open photo if it has edits (asking when that fails), then
    // opens `path`. False when the user chose to stay.
    bool open_in_place(const QString& path);
    void set_nav(const QStringList& paths);
    // Saves the open photo's edits when there are any; when that fails, asks
    // whether to lose them. False when the user wants to keep the photo
    // open (the caller then stops what it was about to do).
    bool settle_unsaved(const QString& question_tail);

    bool is_dirty() const { return m_dirty; }
    const LoadedImage& info() const { return m_info; }
    QString current_path() const { return m_path; }
    ThermalCanvas* canvas() const { return m_canvas; }
    bool _save(bool silent);
    void _set_mode(const QString& mode);
    void undo();
    void redo();
    EditorState _gather_state() const;
    void _apply_state(const EditorState& state);
    bool _write_annotation_sidecar(const QString& path);
    void _set_ann_field(const QString& name, const QString& value);
    QString delta_text() const;
    int undo_depth() const { return static_cast<int>(m_undo.size()); }
    int redo_depth() const { return static_cast<int>(m_redo.size()); }
    // The "Open…" dialog's filter: the photo extensions in any letter case.
    static QString open_filter();
    // Background neighbour reads still running (tests wait for none).
    int prefetch_in_flight() const;

    // Export → "Save with markers burned into the photo (HikMicro)": saves,
    // and replaces the photo's own picture with the marked one, so a file
    // browser's thumbnail shows the markers.
    void save_burning_markers();

    // "Apply to all…": the choice dialog, then run_batch.
    void _batch_apply();
    struct BatchTally {
        int done = 0;
        int skipped = 0;  // untouched, including those left after Cancel
        int failed = 0;   // state written, report settings not
        QString toast;
    };
    // Applies the choices to each target in order under a window-modal
    // progress dialog whose Cancel stops before the next photo; ends with
    // the toast and, for photos left out, their reasons on the status line.
    BatchTally run_batch(const QStringList& targets, const DisplayChoices& choices);

signals:
    void stateSaved(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

private:
    struct Snapshot {
        std::vector<Marker> markers;
        double lo = 0;
        double hi = 1;
        std::string palette;
        double emissivity = 0.95;
        std::optional<Isotherm> iso;
    };
    // What the open photo looked like on disk when it was opened or last
    // saved, so a change by another program is noticed at save.
    struct DiskStamp {
        qint64 size = -1;
        qint64 mtime_ms = -1;
        bool operator==(const DiskStamp&) const = default;
    };

    void build_ui();
    QWidget* build_toolbar();
    QWidget* build_side_panel();
    void _end_load();
    void mark_dirty();
    void set_clean();
    void update_title();
    void update_nav();
    void set_tools_enabled(bool on);
    void record_undo(const QString& tag, bool coalesce);
    Snapshot snapshot() const;
    void apply_snapshot(const Snapshot& s);
    void set_span_controls(double lo, double hi);
    void set_slider_ranges();
    void sync_sliders();
    void on_span_edited();
    void on_slider_moved();
    void on_auto_span();
    void on_emissivity_changed(double value);
    void apply_emissivity(double value);
    void on_palette_chosen(int index);
    void on_iso_controls_changed();
    void show_iso_in_controls();
    void go_prev();
    void go_next();
    void on_open_clicked();
    void on_save_close();
    void on_clear();
    void flash_toast(const QString& text, QWidget* anchor = nullptr);
    void export_png();
    void export_csv();
    void _prefetch_neighbors();
    // The camera's daylight picture: alone ("Digital") or beside the thermal
    // one ("IR+DV").
    std::optional<QString> _visual_for(const QString& path);
    void _toggle_visual(bool on);
    void _toggle_split(bool on);
    void _uncheck_digital();
    void _set_visual_ui(bool viewing);
    // After a save: the marked picture into a HikMicro photo's own picture
    // when this save was asked to (`m_burn_once`) or when it carries one
    // already; with no markers left the camera's picture comes back.
    BurnResult _burn_marked_thumbnail(const QString& path);
    bool warn_unsaved(const QString& tail);
    // The explanation for a photo whose saved edits could not be read: what
    // happened, why saving is off and what to do.
    QString state_unread_text() const;
    DiskStamp disk_stamp() const;
    RenderOptions render_options() const;

    // Side panel: measurements, delta-T and the annotation form.
    void _refresh_measurements();
    void _fill_delta_combos();
    void _select_combo(QComboBox* combo, const QStringList& preferred);
    void _refresh_delta();
    void _delta_default();
    void _table_sel_changed();
    void _sync_table_selection();
    void _delete_selected_marker();
    void _update_severity_suggestion(std::optional<double> dt, bool rated);
    void _apply_suggested_severity();
    void _rebuild_annotations();
    QStringList _options_for(const QString& label) const;
    void _add_annotation_field();
    void _import_tcf();
    void _export_tcf();
    void _save_annotations();
    void fill_capture_parameters();
    void load_active_template();

    // Photo
    LoadedImage m_info;
    QString m_path;
    DiskStamp m_stamp;
    decode::Fields m_ann_edits;
    std::vector<std::string> m_ann_field_order;
    std::vector<std::string> m_template_fields;
    QString m_template_problem;  // why the active text template was not used
    // Why the open photo's saved edits could not be read; saving is refused
    // meanwhile, since it would write over them.
    std::optional<QString> m_state_unread;
    std::vector<std::pair<std::string, std::vector<std::string>>> m_tcf_options;
    bool m_dirty = false;
    bool m_loading = false;
    bool m_applying = false;
    bool m_syncing_iso = false;
    bool m_syncing_table = false;
    double m_emis_applied = 0.95;
    std::vector<Snapshot> m_undo;
    std::vector<Snapshot> m_redo;
    QString m_last_tag;
    std::chrono::steady_clock::time_point m_last_time;
    QStringList m_nav_list;
    bool m_delta_user_set = false;
    std::map<std::string, double> m_delta_map;
    std::optional<int> m_suggested_severity;
    OverlayShow m_ov_show;
    double m_ov_scale = 1.0;
    bool m_burn_once = false;

    // Prefetch: the in-flight set outlives the window, so a task still
    // running when the window closes only touches what it shares.
    struct InFlight {
        std::mutex lock;
        std::set<QString> paths;
    };
    std::shared_ptr<InFlight> m_in_flight = std::make_shared<InFlight>();

    // Widgets
    ThermalCanvas* m_canvas = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_severity_header = nullptr;
    QPushButton* m_open_btn = nullptr;
    QPushButton* m_prev = nullptr;
    QPushButton* m_next = nullptr;
    QToolButton* m_select_btn = nullptr;
    QToolButton* m_spot_btn = nullptr;
    QToolButton* m_box_btn = nullptr;
    QPushButton* m_delta_btn = nullptr;
    QPushButton* m_clear_btn = nullptr;
    QComboBox* m_pal = nullptr;
    QPushButton* m_digital = nullptr;
    QPushButton* m_split = nullptr;
    std::map<QString, std::optional<QString>> m_visual_cache;
    QPushButton* m_overlays_btn = nullptr;
    QPushButton* m_apply_all = nullptr;
    QAction* m_show_markers = nullptr;
    QAction* m_show_labels = nullptr;
    QPushButton* m_export_btn = nullptr;
    QAction* m_burn_action = nullptr;
    QPushButton* m_save_btn = nullptr;
    QPushButton* m_save_close_btn = nullptr;
    QPushButton* m_close_btn = nullptr;
    QScrollArea* m_side_scroll = nullptr;
    TempSpin* m_min = nullptr;
    TempSpin* m_max = nullptr;
    QSlider* m_level = nullptr;
    QSlider* m_span = nullptr;
    QPushButton* m_auto_span = nullptr;
    QDoubleSpinBox* m_emis = nullptr;
    QPushButton* m_emis_presets = nullptr;
    QComboBox* m_iso_mode = nullptr;
    TempSpin* m_iso_t1 = nullptr;
    TempSpin* m_iso_t2 = nullptr;
    QTableWidget* m_table = nullptr;
    QComboBox* m_delta_a = nullptr;
    QComboBox* m_delta_b = nullptr;
    QLabel* m_delta_label = nullptr;
    QLabel* m_suggest_label = nullptr;
    QPushButton* m_use_btn = nullptr;
    QFormLayout* m_capture_form = nullptr;
    QWidget* m_ann_host = nullptr;
    QFormLayout* m_ann_form = nullptr;

    friend class ThermalAnalyzerTestAccess;
};

}  // namespace kvr::analyzer
