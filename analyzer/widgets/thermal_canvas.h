#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "analyzer/marker.h"
#include "analyzer/thermal_render.h"
#include "decode/finding.h"

// The interactive thermal picture of the editor: paints the rendered field,
// places, selects, moves, resizes and deletes spot and box markers, zooms
// and pans, and measures every marker. It knows nothing of files: the window
// feeds it a field and stored markers and reads its markers back.
namespace kvr::analyzer {

class ThermalCanvas : public QWidget {
    Q_OBJECT

public:
    static constexpr int TOP_MARGIN = 4;
    static constexpr int HANDLE = 7;
    static constexpr int MAX_SPOTS = 10;
    static constexpr double MAX_ZOOM = 8.0;

    explicit ThermalCanvas(QWidget* parent = nullptr);

    // A new photo: markers, selection, gestures, isotherm, zoom and pan are
    // cleared; the window becomes the field's automatic one.
    void set_data(std::optional<decode::TempMatrix> temp, QImage rgb_fallback);
    // Renders again at the next paint (or at once for rendered_image()).
    void rebuild();
    void set_palette(const std::string& name);
    void set_span(double lo, double hi);
    void set_iso(const std::optional<Isotherm>& iso);
    void set_zoom(double z, std::optional<QPointF> anchor = std::nullopt);
    void reset_view();
    // "select", "spot" or "box".
    void set_mode(const QString& mode);
    // A field recomputed with another emissivity: every marker is measured
    // again (a box without statistics keeps its readings).
    void set_temp_field(decode::TempMatrix temp);
    void clear();
    std::vector<Marker> export_markers() const;
    void load_markers(const std::vector<Marker>& stored);
    QPixmap render_pixmap();
    std::vector<std::pair<std::string, double>> value_options() const;

    // The visible-light photo, alone or beside the thermal picture; a null
    // image with both off returns to the thermal picture alone.
    void set_visual(QImage visual, bool alone, bool split);

    // Measured markers as they are (undo snapshots replace them whole).
    const std::vector<Marker>& markers() const { return m_markers; }
    void set_markers(std::vector<Marker> markers);
    std::optional<int> selection() const { return m_sel; }
    // Selects a marker (or nothing) without emitting selChanged.
    void set_selection(std::optional<int> index);
    // Removes the selected marker as the Delete key does.
    bool delete_selected();
    // Moves the selected marker to the first place of its kind (it becomes
    // Sp1 or Bx1, the reading the report takes).
    bool make_selected_first();
    // Moves the selected marker by whole pixels; false when nothing moved.
    bool nudge_selected(int dx, int dy);

    const std::optional<decode::TempMatrix>& temp() const { return m_temp; }
    const std::string& palette() const { return m_palette; }
    double lo() const { return m_lo; }
    double hi() const { return m_hi; }
    const std::optional<Isotherm>& iso() const { return m_iso; }
    const QString& mode() const { return m_mode; }
    double zoom() const { return m_zoom; }
    QPointF pan() const { return m_pan; }
    bool show_markers() const { return m_show_markers; }
    bool show_labels() const { return m_show_labels; }
    void set_show_markers(bool on);
    void set_show_labels(bool on);
    bool has_image() const;
    bool showing_visual() const { return m_show_visual; }
    bool split_visual() const { return m_split_visual; }
    bool dragging() const { return m_drag.has_value(); }
    // The picture as last rendered (rendering first if a setting changed).
    const QImage& rendered_image();
    // How many times the field was rendered (the benchmark and tests check
    // that one open renders once).
    int render_count() const { return m_render_count; }

    // Widget <-> image pixel mapping of the thermal picture.
    QRectF image_rect() const;
    // Where the colour scale is painted; absent without a field or when the
    // drawn picture is too short to carry one.
    std::optional<QRectF> scale_bar_rect() const;
    QPointF to_pixel(QPointF widget_pos) const;
    QPointF to_widget(QPointF pixel) const;

    // Called with (tag, coalesce) just before a marker edit: "marker",
    // "drag", "del", "nudge", "front".
    std::function<void(const QString& tag, bool coalesce)> undo_hook;

signals:
    void measurementsChanged();
    void hover(const QString& text);
    void markerPlaced();
    void selChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Places a measured spot at image pixel `px` as one undo step and
    // selects it; the caller has checked the field and the spot limit.
    void add_spot(const QPointF& px);
    // Adds a new marker measured on the frame, selected, as one undo step.
    void place_marker(Marker m);

    struct Geometry {
        double scale = 1;
        double ox = 0;
        double oy = 0;
        int iw = 1;
        int ih = 1;
        double avail_w = 1;
    };
    struct Drag {
        int index = -1;
        QString part;  // "spot", "body", "tl", "tr", "bl", "br"
        QPointF grab;  // pixel under the pointer at the press
        QPointF spot_offset;
        Marker before;  // as it was at the press (Escape puts it back)
    };
    struct Hit {
        int index = -1;
        QString part;
    };

    Geometry fit() const;
    std::optional<Hit> hit(QPointF pos) const;
    bool inside_thermal(QPointF pos) const;
    void apply_drag(QPointF pixel);
    void call_undo(const QString& tag, bool coalesce = false);
    void ensure_rendered();
    void invalidate_tones();
    void paint_markers(QPainter& p, const Geometry& g);
    void paint_scale(QPainter& p);
    QString fmt(double c) const;
    void tool_cursor();

    std::optional<decode::TempMatrix> m_temp;
    QImage m_rgb_fallback;
    std::string m_palette = "Iron";
    double m_lo = 0.0;
    double m_hi = 1.0;
    std::optional<Isotherm> m_iso;
    QImage m_rendered;
    bool m_render_stale = true;
    int m_render_count = 0;
    // Palette indices of the field for the current window: a palette or
    // isotherm change maps them again instead of equalising again.
    std::vector<uint8_t> m_tone_index;
    std::pair<double, double> m_tone_window{0, 0};
    QImage m_visual;
    bool m_show_visual = false;
    bool m_split_visual = false;
    std::vector<Marker> m_markers;
    bool m_show_markers = true;
    bool m_show_labels = true;
    QString m_mode = QStringLiteral("select");
    std::optional<int> m_sel;
    std::optional<Drag> m_drag;
    std::optional<std::pair<QPointF, QPointF>> m_band;  // pixel corners
    std::optional<std::pair<QPointF, QPointF>> m_panning;  // pointer, pan at press
    bool m_space_down = false;
    double m_zoom = 1.0;
    QPointF m_pan{0, 0};
};

}  // namespace kvr::analyzer
