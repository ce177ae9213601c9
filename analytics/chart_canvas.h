#pragma once

#include <filesystem>
#include <optional>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

// The drawing surface of the report's charts: a white picture of a given
// size in inches at a given resolution, sizes given in points as a printed
// chart is specified, and plot axes mapping data to pixels. Text needs a
// QGuiApplication (the offscreen platform will do). One canvas per thread.
namespace kvr::analytics {

// The font families charts draw text with; empty families fall back to
// the application's default font. The report passes the overlay's fonts.
struct ChartFonts {
    QString regular;
    QString bold;
};

// A plot area and the data ranges it shows.
struct ChartAxes {
    QRectF area;  // pixels
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;

    QPointF map(double x, double y) const
    {
        return {area.left() + (x - x0) / (x1 - x0) * area.width(),
                area.bottom() - (y - y0) / (y1 - y0) * area.height()};
    }
    double px_per_x() const { return area.width() / (x1 - x0); }
    double px_per_y() const { return area.height() / (y1 - y0); }
};

class ChartCanvas {
public:
    ChartCanvas(double width_in, double height_in, double dpi, ChartFonts fonts);
    ChartCanvas(const ChartCanvas&) = delete;
    ChartCanvas& operator=(const ChartCanvas&) = delete;

    QPainter& painter() { return m_painter; }
    const QImage& image() const { return m_image; }
    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }
    // Points to pixels at this canvas's resolution.
    double px(double pt) const { return pt * m_dpi / 72.0; }

    QFont font(double pt, bool bold) const;
    QSizeF text_size(const QString& text, double pt, bool bold) const;
    // Draws text positioned by `align` (horizontal: Qt::AlignLeft, AlignHCenter,
    // AlignRight; vertical: Qt::AlignTop, AlignVCenter, AlignBottom) at `at`,
    // rotated by `degrees` around it; returns the unrotated box.
    QRectF text(const QString& text, QPointF at, double pt, bool bold, const QColor& colour, int align,
                double degrees = 0);
    // A disc whose area is `area_pt2` square points (a scatter marker's
    // size), filled and edged.
    void disc(QPointF centre, double area_pt2, const QColor& fill, const QColor& edge, double edge_pt);

    // Ends painting and writes the PNG, cut to the painted content plus a
    // margin of `pad_in` inches when `trim` is set. False when it cannot be
    // written. The canvas cannot be drawn on afterwards.
    bool save(const std::filesystem::path& png, bool trim, double pad_in = 0.1);
    // Ends painting; the picture as it stands.
    QImage finish();

private:
    QImage m_image;
    QPainter m_painter;
    double m_dpi;
    ChartFonts m_fonts;
};

// The bounding box of the pixels that are not white; empty for a white
// picture.
QRect content_box(const QImage& image);

}  // namespace kvr::analytics
