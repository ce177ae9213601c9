/*
 * Paints charts onto an in-memory white picture, taking sizes in points and inches and turning
 * them into pixels by the canvas resolution. The painter opens on the picture in the constructor
 * and stays open through the drawing calls, which leave its pen, brush and transform as they found
 * them. finish() closes it; save() goes through finish() and then uses content_box() to cut off
 * blank margins before writing.
 */
#include "analytics/chart_canvas.h"

#include <cmath>

#include <QFontMetricsF>
#include <QGuiApplication>

namespace kvr::analytics {

// A 6 inch side at 200 dpi gives 1200 pixels. The header declares m_image before m_painter, so the
// painter is destroyed first, while its picture still exists.
ChartCanvas::ChartCanvas(double width_in, double height_in, double dpi, ChartFonts fonts)
    : m_image(static_cast<int>(std::lround(width_in * dpi)), static_cast<int>(std::lround(height_in * dpi)),
              QImage::Format_RGB32),
      m_dpi(dpi),
      m_fonts(std::move(fonts))
{
    m_image.fill(Qt::white);
    m_painter.begin(&m_image);
    m_painter.setRenderHint(QPainter::Antialiasing);
    m_painter.setRenderHint(QPainter::TextAntialiasing);
}

QFont ChartCanvas::font(double pt, bool bold) const
{
    const QString& family = bold ? m_fonts.bold : m_fonts.regular;
    QFont f = family.isEmpty() ? QGuiApplication::font() : QFont(family);
    f.setStyleHint(QFont::SansSerif);
    // Qt needs a pixel size above zero, so tiny text is held at 1 pixel.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(px(pt)))));
    f.setBold(bold);
    return f;
}

QSizeF ChartCanvas::text_size(const QString& text, double pt, bool bold) const
{
    const QFontMetricsF fm(font(pt, bold));
    // Height is ascent plus descent without line spacing, the same sum text() uses, so layout and
    // drawing agree.
    return {fm.horizontalAdvance(text), fm.ascent() + fm.descent()};
}

QRectF ChartCanvas::text(const QString& text, QPointF at, double pt, bool bold, const QColor& colour, int align,
                         double degrees)
{
    const QFont f = font(pt, bold);
    const QFontMetricsF fm(f);
    const double w = fm.horizontalAdvance(text);
    const double h = fm.ascent() + fm.descent();
    // For a 40 by 10 pixel text centred both ways this becomes (-20, -5).
    double x = 0, y = 0;  // top-left relative to the anchor
    if (align & Qt::AlignHCenter)
        x = -w / 2;
    else if (align & Qt::AlignRight)
        x = -w;
    if (align & Qt::AlignVCenter)
        y = -h / 2;
    else if (align & Qt::AlignBottom)
        y = -h;
    m_painter.save();
    // Moving the origin to the anchor before rotating makes the text turn around the anchor.
    m_painter.translate(at);
    if (degrees != 0)
        m_painter.rotate(degrees);
    m_painter.setFont(f);
    m_painter.setPen(colour);
    // drawText() takes the baseline, not the top edge, hence the added ascent.
    m_painter.drawText(QPointF(x, y + fm.ascent()), text);
    m_painter.restore();
    return {at.x() + x, at.y() + y, w, h};
}

void ChartCanvas::disc(QPointF centre, double area_pt2, const QColor& fill, const QColor& edge, double edge_pt)
{
    // The square root of the area serves as the diameter: 36 square points give 6 points, at 144
    // dpi 12 pixels, so a radius of 6.
    const double r = px(std::sqrt(area_pt2)) / 2;
    m_painter.save();
    m_painter.setBrush(fill);
    if (edge_pt > 0)
        m_painter.setPen(QPen(edge, px(edge_pt)));
    else
        m_painter.setPen(Qt::NoPen);
    m_painter.drawEllipse(centre, r, r);
    m_painter.restore();
}

QImage ChartCanvas::finish()
{
    // The check lets save() run after an earlier finish().
    if (m_painter.isActive())
        m_painter.end();
    return m_image;
}

bool ChartCanvas::save(const std::filesystem::path& png, bool trim, double pad_in)
{
    QImage out = finish();
    if (trim) {
        const QRect box = content_box(out);
        // An entirely white picture has no box and is written uncut.
        if (!box.isEmpty()) {
            const int pad = static_cast<int>(std::lround(pad_in * m_dpi));
            // Never larger than the figure: content at an edge keeps no margin there.
            const QRect cut = box.adjusted(-pad, -pad, pad, pad).intersected(out.rect());
            QImage framed(cut.size(), QImage::Format_RGB32);
            framed.fill(Qt::white);
            QPainter p(&framed);
            // The negative offset brings the top-left corner of the cut to (0, 0).
            p.drawImage(QPoint(-cut.left(), -cut.top()), out);
            p.end();
            out = framed;
        }
    }
    const QString path = QString::fromStdString(png.string());
    return out.save(path, "PNG", 20);
}

QRect content_box(const QImage& image)
{
    const QImage img = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    int left = img.width(), right = -1, top = img.height(), bottom = -1;
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        int first = -1, last = -1;
        for (int x = 0; x < img.width(); ++x)
            if ((line[x] & 0xFFFFFF) != 0xFFFFFF) {
                if (first < 0)
                    first = x;
                last = x;
            }
        if (first < 0)
            continue;
        left = std::min(left, first);
        right = std::max(right, last);
        top = std::min(top, y);
        bottom = y;
    }
    if (right < 0)
        return {};
    // Both corners are inclusive: left 3 and right 5 make a width of 3.
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace kvr::analytics
