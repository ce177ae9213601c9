// Draws the daylight photograph a FLIR camera takes beside each thermal
// picture of the Sample Job: the same equipment, framed the same way, as the
// eye sees it (enclosures, breakers, fuses, cables, labels), so that the
// report's digital-image cell shows something a client recognises.
//
//   kvr-make-sample-daylight SCENE.json OUTDIR
//
// writes OUTDIR/<scene>_daylight.png and OUTDIR/<scene>.json, a copy of the
// scene that names the picture as its "daylight" for kvr-make-flir. What is
// drawn follows the scene's "Equipment Type / Description" annotation; the
// parts sit where the scene's rectangles and hot spots put them, at twice the
// thermal size (a FLIR E8's 640x480 visual camera beside its 320x240 sensor).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRectF>
#include <QString>
#include <QStringList>

#include "synth/scene_field.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kScale = 2;  // daylight pixels per thermal pixel

// What the picture is made from: the scene's geometry in thermal pixels and
// the texts its annotations carry.
struct Scene {
    std::string name;
    double width = 0, height = 0;
    std::vector<QRectF> rects;
    std::vector<QPointF> spots;
    std::string equipment;  // "Equipment Type / Description"
    std::string location;   // "Location"
};

Scene scene_of(const json& d, std::string name)
{
    Scene s;
    s.name = std::move(name);
    s.width = d.at("width").get<double>();
    s.height = d.at("height").get<double>();
    for (const auto& r : d.value("rects", json::array()))
        s.rects.emplace_back(r.at("x").get<double>(), r.at("y").get<double>(), r.at("w").get<double>(),
                             r.at("h").get<double>());
    for (const auto& h : d.value("hot_spots", json::array()))
        s.spots.emplace_back(h.at("x").get<double>(), h.at("y").get<double>());
    for (const auto& a : d.value("annotations", json::array())) {
        const std::string label = a.at(0).get<std::string>();
        if (label == "Equipment Type / Description")
            s.equipment = a.at(1).get<std::string>();
        else if (label == "Location")
            s.location = a.at(1).get<std::string>();
    }
    return s;
}

// The equipment's tag as a panel schedule writes it: "Pump Hall - FD-3" -> "FD-3".
QString tag_of(const Scene& s)
{
    const auto dash = s.location.rfind(" - ");
    return QString::fromStdString(dash == std::string::npos ? s.location : s.location.substr(dash + 3));
}

bool mentions(const std::string& text, const char* word)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(word) != std::string::npos;
}

QRectF bounds(const std::vector<QRectF>& rects)
{
    QRectF b;
    for (const auto& r : rects)
        b = b.isNull() ? r : b.united(r);
    return b;
}

// --- drawing parts, in thermal pixels ---

// US 480 V phase colours (brown, orange, yellow), as the tape on the cables.
const QColor kPhase[3] = {QColor(118, 72, 38), QColor(226, 118, 32), QColor(222, 192, 44)};
const QColor kCable(30, 30, 33);
const QColor kCabinet(204, 206, 200);  // light grey enclosure paint
const QColor kPlate(172, 175, 170);    // galvanised mounting plate

QFont font(double size, bool bold = false)
{
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPointSizeF(size);
    f.setBold(bold);
    return f;
}

// Text in `r`, shrunk until its widest line fits, as a label printer would.
void text(QPainter& p, const QRectF& r, const QString& t, const QColor& c, double size, bool bold = false,
          int align = Qt::AlignCenter)
{
    p.save();
    for (; size > 1.5; size *= 0.94) {
        const QFontMetricsF fm(font(size, bold));
        double widest = 0;
        for (const QString& line : t.split(u'\n'))
            widest = std::max(widest, fm.horizontalAdvance(line));
        if (widest <= r.width())
            break;
    }
    p.setFont(font(size, bold));
    p.setPen(c);
    p.drawText(r, align, t);
    p.restore();
}

// A soft shadow under a raised part, lit from the upper left.
void shadow(QPainter& p, const QRectF& r, double radius, double depth = 2.0)
{
    p.save();
    p.setPen(Qt::NoPen);
    for (int i = 3; i >= 1; --i) {
        p.setBrush(QColor(0, 0, 0, 28));
        p.drawRoundedRect(r.translated(depth * 0.6, depth).adjusted(-i * 0.6, -i * 0.6, i * 0.6, i * 0.6),
                          radius + i, radius + i);
    }
    p.restore();
}

// A moulded or painted body: lighter at the top where the light falls.
void body(QPainter& p, const QRectF& r, const QColor& c, double radius = 1.5, bool raised = true)
{
    if (raised)
        shadow(p, r, radius);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, c.lighter(118));
    g.setColorAt(0.5, c);
    g.setColorAt(1, c.darker(118));
    p.save();
    p.setPen(QPen(c.darker(150), 0.5));
    p.setBrush(g);
    p.drawRoundedRect(r, radius, radius);
    p.restore();
}

// A round part seen from the side (a fuse barrel, a coil): shaded across.
void cylinder(QPainter& p, const QRectF& r, const QColor& c, double radius = 2.0)
{
    shadow(p, r, radius);
    QLinearGradient g(r.topLeft(), r.topRight());
    g.setColorAt(0, c.darker(150));
    g.setColorAt(0.3, c.lighter(125));
    g.setColorAt(0.55, c);
    g.setColorAt(1, c.darker(170));
    p.save();
    p.setPen(QPen(c.darker(180), 0.5));
    p.setBrush(g);
    p.drawRoundedRect(r, radius, radius);
    p.restore();
}

// An insulated cable along `path`, `w` thick, with a highlight along it.
void cable(QPainter& p, const QPainterPath& path, const QColor& c, double w)
{
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 0, 0, 60), w + 2.5, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(path.translated(1.5, 2));
    p.setPen(QPen(c.darker(160), w, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(path);
    p.setPen(QPen(c, w * 0.72, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(path);
    QColor hi = c.lighter(c.lightness() < 60 ? 400 : 140);
    hi.setAlpha(110);
    p.setPen(QPen(hi, w * 0.14, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(path.translated(-w * 0.2, 0));
    p.restore();
}

QPainterPath line_path(QPointF a, QPointF b, double sway = 0)
{
    QPainterPath path(a);
    const QPointF mid = (a + b) / 2;
    path.quadTo(mid + QPointF(sway, 0), b);
    return path;
}

// Where a cable running up or down the frame crosses the height `y`.
double x_at(const QPainterPath& path, double y)
{
    QPointF best = path.pointAtPercent(0);
    for (int i = 1; i <= 200; ++i) {
        const QPointF q = path.pointAtPercent(i / 200.0);
        if (std::abs(q.y() - y) < std::abs(best.y() - y))
            best = q;
    }
    return best.x();
}

// A band of coloured phase tape around a vertical cable.
void tape(QPainter& p, double cx, double y, double w, const QColor& c)
{
    body(p, QRectF(cx - w / 2 - 0.4, y, w + 0.8, 6), c, 0.8, false);
    p.save();
    p.setPen(QPen(c.darker(130), 0.4));
    p.drawLine(QPointF(cx - w / 2, y + 3), QPointF(cx + w / 2, y + 3.4));
    p.restore();
}

// A hexagon bolt head with a washer.
void bolt(QPainter& p, QPointF c, double r)
{
    p.save();
    QRadialGradient wash(c - QPointF(r * 0.3, r * 0.3), r * 1.6);
    wash.setColorAt(0, QColor(235, 235, 230));
    wash.setColorAt(1, QColor(140, 142, 140));
    p.setPen(QPen(QColor(90, 90, 90), 0.4));
    p.setBrush(wash);
    p.drawEllipse(c, r * 1.35, r * 1.35);
    QPolygonF hex;
    for (int i = 0; i < 6; ++i) {
        const double a = M_PI / 3 * i + M_PI / 6;
        hex << c + QPointF(r * std::cos(a), r * std::sin(a));
    }
    QLinearGradient g(c - QPointF(r, r), c + QPointF(r, r));
    g.setColorAt(0, QColor(220, 222, 220));
    g.setColorAt(1, QColor(110, 112, 112));
    p.setBrush(g);
    p.drawPolygon(hex);
    p.restore();
}

// A slotted pan-head screw.
void screw(QPainter& p, QPointF c, double r)
{
    p.save();
    QRadialGradient g(c - QPointF(r * 0.4, r * 0.4), r * 1.5);
    g.setColorAt(0, QColor(230, 230, 226));
    g.setColorAt(1, QColor(120, 122, 120));
    p.setPen(QPen(QColor(80, 80, 80), 0.3));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
    p.setPen(QPen(QColor(60, 60, 60), r * 0.3));
    p.drawLine(c + QPointF(-r * 0.7, r * 0.25), c + QPointF(r * 0.7, -r * 0.25));
    p.restore();
}

// A tin-plated compression lug on a cable end, bolted at `c`.
void lug(QPainter& p, QPointF c, double w, bool cable_above)
{
    const double len = w * 1.5;
    const QRectF barrel(c.x() - w * 0.35, cable_above ? c.y() - len : c.y(), w * 0.7, len);
    cylinder(p, barrel, QColor(196, 198, 194), 1.0);
    body(p, QRectF(c.x() - w * 0.5, c.y() - w * 0.45, w, w * 0.9), QColor(200, 202, 198), 1.2);
    bolt(p, c, w * 0.26);
}

// An engraved laminate nameplate: white letters on black, two screws.
void nameplate(QPainter& p, const QRectF& r, const QString& t, double size = 6.5)
{
    body(p, r, QColor(28, 28, 30), 1.0);
    screw(p, QPointF(r.left() + 3.2, r.center().y()), 1.4);
    screw(p, QPointF(r.right() - 3.2, r.center().y()), 1.4);
    text(p, r.adjusted(6, 0, -6, 0), t, QColor(236, 236, 232), size, true);
}

// An ANSI arc-flash label: orange WARNING header over small black print.
void arc_flash_label(QPainter& p, const QRectF& r)
{
    body(p, r, QColor(246, 244, 236), 0.6);
    const QRectF head(r.left(), r.top(), r.width(), r.height() * 0.34);
    p.fillRect(head, QColor(240, 120, 20));
    text(p, head, QStringLiteral("WARNING"), Qt::black, r.height() * 0.17, true);
    text(p, QRectF(r.left() + 1, head.bottom(), r.width() - 2, r.height() - head.height()),
         QStringLiteral("Arc Flash and Shock Hazard\nAppropriate PPE Required"), Qt::black, r.height() * 0.1);
}

// A sticker with a coloured ground.
void sticker(QPainter& p, const QRectF& r, const QString& t, const QColor& bg, const QColor& fg, double size)
{
    body(p, r, bg, 0.6);
    text(p, r, t, fg, size, true);
}

// The enclosure's back or side wall filling the frame.
void wall(QPainter& p, const Scene& s, const QColor& c)
{
    QLinearGradient g(0, 0, s.width * 0.3, s.height);
    g.setColorAt(0, c.lighter(112));
    g.setColorAt(1, c.darker(112));
    p.fillRect(QRectF(0, 0, s.width, s.height), g);
}

// The enclosure's folded edges at the left and right of the frame.
void enclosure_sides(QPainter& p, const Scene& s, double inset)
{
    for (int side = 0; side < 2; ++side) {
        const QRectF r = side == 0 ? QRectF(0, 0, inset, s.height) : QRectF(s.width - inset, 0, inset, s.height);
        QLinearGradient g(r.topLeft(), r.topRight());
        g.setColorAt(side == 0 ? 0 : 1, kCabinet.darker(135));
        g.setColorAt(side == 0 ? 1 : 0, kCabinet.lighter(108));
        p.fillRect(r, g);
        p.setPen(QPen(kCabinet.darker(170), 0.6));
        const double x = side == 0 ? r.right() : r.left();
        p.drawLine(QPointF(x, 0), QPointF(x, s.height));
    }
}

// --- the equipment ---

// A three-pole moulded-case breaker, one pole per rectangle, line cables
// entering at the top lugs and load cables leaving at the bottom.
void draw_breaker(QPainter& p, const Scene& s)
{
    wall(p, s, kPlate);
    enclosure_sides(p, s, 16);
    const QRectF poles = bounds(s.rects);
    const QRectF frame = poles.adjusted(-8, -20, 8, 20);
    body(p, frame, QColor(50, 52, 56), 3.0);
    for (size_t i = 0; i < s.rects.size() && i < 3; ++i) {
        const QRectF& r = s.rects[i];
        const double cx = r.center().x();
        for (int end = 0; end < 2; ++end) {
            const double y = end == 0 ? r.top() + 18 : r.bottom() - 18;
            const QRectF recess(cx - 17, end == 0 ? frame.top() + 3 : y - 12, 34, end == 0 ? y - frame.top() + 9 : frame.bottom() - y + 9);
            p.fillRect(recess, QColor(22, 22, 24));
            const QPointF a(cx, end == 0 ? y - 8 : y + 8);
            const QPointF b(cx + (i - 1.0) * 6, end == 0 ? -12 : s.height + 12);
            const QPainterPath run = line_path(a, b, (i - 1.0) * 8);
            cable(p, run, kCable, 20);
            const double ty = end == 0 ? y - 34 : y + 26;
            tape(p, x_at(run, ty + 3), ty, 18, kPhase[i]);
            lug(p, QPointF(cx, y), 16, end == 0);
        }
        if (i > 0) {  // phase barriers between the poles
            const double x = (s.rects[i - 1].right() + r.left()) / 2;
            body(p, QRectF(x - 1.5, frame.top() - 14, 3, 52), QColor(64, 66, 70), 0.5);
            body(p, QRectF(x - 1.5, frame.bottom() - 38, 3, 52), QColor(64, 66, 70), 0.5);
        }
    }
    // the front escutcheon with the handle in the ON position
    const QRectF front(frame.left() + 16, frame.center().y() - 26, frame.width() - 32, 52);
    body(p, front, QColor(72, 74, 80), 2.0);
    const QRectF slot(front.center().x() - 11, front.top() + 5, 22, 42);
    p.fillRect(slot, QColor(24, 24, 26));
    body(p, QRectF(slot.left() + 2, slot.top() + 2, slot.width() - 4, 18), QColor(150, 152, 156), 1.0);
    text(p, QRectF(slot.left() - 10, slot.top() - 1, 8, 10), QStringLiteral("I"), QColor(240, 240, 240), 6, true);
    text(p, QRectF(slot.left() - 10, slot.bottom() - 10, 8, 10), QStringLiteral("O"), QColor(240, 240, 240), 6, true);
    text(p, QRectF(front.left() + 4, front.top() + 4, 50, 12), QStringLiteral("NSX250F"), QColor(235, 235, 235), 7,
         true, Qt::AlignLeft | Qt::AlignVCenter);
    text(p, QRectF(front.left() + 4, front.top() + 16, 60, 20), QStringLiteral("Ui 800V  Uimp 8kV\nIcu 36kA 480V"),
         QColor(200, 200, 200), 3.6, false, Qt::AlignLeft | Qt::AlignTop);
    text(p, QRectF(front.right() - 54, front.top() + 4, 50, 16), QStringLiteral("250A"), QColor(245, 245, 245), 10,
         true, Qt::AlignRight | Qt::AlignVCenter);
    body(p, QRectF(front.right() - 24, front.bottom() - 16, 12, 9), QColor(200, 40, 36), 1.0);
    text(p, QRectF(front.right() - 64, front.bottom() - 17, 38, 11), QStringLiteral("push to trip"),
         QColor(210, 210, 210), 3.4, false, Qt::AlignRight | Qt::AlignVCenter);
    sticker(p, QRectF(front.left() + 4, front.bottom() - 14, 26, 9), QStringLiteral("CB-3"), QColor(246, 246, 240),
            Qt::black, 5);
    nameplate(p, QRectF(s.width / 2 - 60, frame.bottom() + 8, 120, 18),
              tag_of(s) + QStringLiteral("  INCOMER  CB-3"));
    arc_flash_label(p, QRectF(20, 6, 48, 30));
}

// A fused disconnect with its cover open: knife-blade fuses in spring jaws
// on a phenolic base, one fuse per rectangle.
void draw_disconnect(QPainter& p, const Scene& s)
{
    wall(p, s, kCabinet);
    enclosure_sides(p, s, 12);
    const QRectF fuses = bounds(s.rects);
    const QRectF base = fuses.adjusted(-22, -18, 22, 18);
    body(p, base, QColor(40, 36, 34), 2.5);
    for (size_t i = 0; i < s.rects.size() && i < 3; ++i) {
        const QRectF& r = s.rects[i];
        const double cx = r.center().x();
        // line side from the top, load side to the bottom
        const QPainterPath line = line_path(QPointF(cx, r.top() - 2), QPointF(cx + (i - 1.0) * 10, -12), (i - 1.0) * 6);
        cable(p, line, kCable, 17);
        cable(p, line_path(QPointF(cx, r.bottom() + 2), QPointF(cx + (i - 1.0) * 14, s.height + 12)), kCable, 17);
        tape(p, x_at(line, r.top() - 21), r.top() - 24, 16, kPhase[i]);
        for (int end = 0; end < 2; ++end) {
            const double jy = end == 0 ? r.top() + 4 : r.bottom() - 22;
            body(p, QRectF(cx - 11, jy, 22, 18), QColor(176, 178, 176), 1.0);  // spring clip
            body(p, QRectF(cx - 4, jy - 2, 8, 22), QColor(186, 126, 74), 0.5);  // copper blade
            bolt(p, QPointF(cx, end == 0 ? jy + 5 : jy + 13), 2.6);
        }
        const QRectF barrel(cx - 13, r.top() + 22, 26, r.height() - 44);
        cylinder(p, barrel, QColor(198, 168, 118), 3.0);
        for (int end = 0; end < 2; ++end)
            cylinder(p, QRectF(barrel.left() - 0.5, end == 0 ? barrel.top() : barrel.bottom() - 8, barrel.width() + 1, 8),
                     QColor(170, 150, 110), 1.0);
        p.save();
        p.translate(barrel.center());
        p.rotate(-90);
        text(p, QRectF(-48, -9, 96, 9), QStringLiteral("CLASS J  400A"), QColor(150, 30, 26), 6.5, true);
        text(p, QRectF(-48, 0, 96, 8), QStringLiteral("600V AC  TIME DELAY"), QColor(60, 40, 30), 4.5);
        p.restore();
        sticker(p, QRectF(r.right() + 3, r.top() + 6, 13, 9), QStringLiteral("L%1").arg(i + 1),
                QColor(248, 248, 244), Qt::black, 4.6);
    }
    // the operating mechanism at the right of the base
    body(p, QRectF(base.right() + 6, base.top() + 40, 24, 90), QColor(150, 152, 150), 1.5);
    body(p, QRectF(base.right() + 12, base.top() + 20, 12, 130), QColor(120, 122, 122), 1.0);
    body(p, QRectF(base.right() + 2, base.top() + 74, 32, 10), QColor(190, 40, 30), 2.0);
    nameplate(p, QRectF(base.left() - 60, base.top() + 60, 54, 28), tag_of(s) + QStringLiteral("\nPUMP 2"), 6);
    arc_flash_label(p, QRectF(base.left() - 60, base.top(), 54, 32));
}

// A lighting board with its dead front on: one row of DIN-rail breakers per
// rectangle, circuit numbers over each row, the directory card below.
void draw_board(QPainter& p, const Scene& s)
{
    wall(p, s, QColor(150, 152, 150));
    const QRectF rows = bounds(s.rects);
    const QRectF cover = rows.adjusted(-34, -36, 34, 46);
    body(p, cover, kCabinet, 3.0);
    for (const QPointF c : {cover.topLeft() + QPointF(6, 6), cover.topRight() + QPointF(-6, 6),
                            cover.bottomLeft() + QPointF(6, -6), cover.bottomRight() + QPointF(-6, -6)})
        screw(p, c, 2.0);
    int circuit = 1;
    for (const QRectF& r : s.rects) {
        p.fillRect(r.adjusted(-2, -2, 2, 2), QColor(36, 36, 38));
        const int n = std::max(1, static_cast<int>(r.width() / 12));
        const double w = r.width() / n;
        body(p, QRectF(r.left() - 2, r.top() - 12, r.width() + 4, 8), QColor(246, 246, 240), 0.4);
        for (int k = 0; k < n; ++k) {
            const QRectF m(r.left() + k * w + 0.3, r.top(), w - 0.6, r.height());
            body(p, m, QColor(226, 226, 220), 0.6, false);
            body(p, QRectF(m.center().x() - 2.4, m.top() + 6, 4.8, 9), QColor(34, 34, 36), 0.8, false);
            text(p, QRectF(m.left(), m.bottom() - 9, m.width(), 7), k % 4 == 3 ? QStringLiteral("C10")
                                                                               : QStringLiteral("C16"),
                 QColor(40, 40, 40), 3.0);
            text(p, QRectF(m.left(), r.top() - 12, m.width(), 8), QString::number(circuit++), QColor(30, 30, 30), 3.6);
        }
    }
    nameplate(p, QRectF(cover.center().x() - 62, cover.top() + 5, 124, 15), tag_of(s) + QStringLiteral("  LIGHTING  208/120V"), 6);
    const QRectF card(cover.left() + 40, rows.bottom() + 12, cover.width() - 80, cover.bottom() - rows.bottom() - 18);
    body(p, card, QColor(244, 242, 232), 0.6);
    text(p, card.adjusted(2, 1, -2, 0), QStringLiteral("CIRCUIT DIRECTORY"), QColor(30, 30, 30), 4.2, true,
         Qt::AlignHCenter | Qt::AlignTop);
    p.setPen(QPen(QColor(150, 170, 200), 0.4));
    for (double y = card.top() + 9; y < card.bottom() - 2; y += 5)
        p.drawLine(QPointF(card.left() + 4, y), QPointF(card.right() - 4, y));
    const QStringList entries{QStringLiteral("1-12  Switchroom lights"), QStringLiteral("13-24  Pump hall high bays"),
                              QStringLiteral("25-36  Corridor + stairs"), QStringLiteral("37-45  Exit signs, spare")};
    for (int k = 0; k < entries.size(); ++k) {
        const double y = card.top() + 7 + 5 * k;
        if (y + 5 > card.bottom())
            break;
        text(p, QRectF(card.left() + 6 + (k % 2) * 1.5, y, card.width() * 0.6, 5), entries[k], QColor(30, 50, 120), 3.4,
             false, Qt::AlignLeft | Qt::AlignBottom);
    }
}

// The low-voltage side of a cast-resin transformer: the coils below, the
// copper terminals X1 to X3 along the rectangle with their cables.
void draw_transformer(QPainter& p, const Scene& s)
{
    wall(p, s, QColor(128, 132, 130));
    const QRectF bus = s.rects.empty() ? QRectF(50, 90, 220, 40) : s.rects.front();
    std::vector<double> xs;
    for (const QPointF& h : s.spots)
        xs.push_back(h.x());
    if (xs.size() == 2)  // X2 sits midway between the two outer terminals
        xs.insert(xs.begin() + 1, (xs[0] + xs[1]) / 2);
    std::sort(xs.begin(), xs.end());
    // the three coils, one under each terminal
    const double pitch = xs.size() > 1 ? xs[1] - xs[0] : bus.width() / 3;
    const double coil_w = std::max(10.0, pitch - 10);
    for (double x : xs) {
        const QRectF coil(x - coil_w / 2, bus.bottom() + 14, coil_w, s.height);
        cylinder(p, coil, QColor(82, 92, 102), 4.0);
        p.setPen(QPen(QColor(58, 66, 74), 0.8));
        for (double y = coil.top() + 10; y < s.height; y += 9)
            p.drawLine(QPointF(coil.left() + 2, y), QPointF(coil.right() - 2, y));
    }
    // insulator rail and copper bars up from the coils
    body(p, QRectF(bus.left() - 6, bus.bottom() - 6, bus.width() + 12, 9), QColor(120, 60, 40), 1.5);
    for (size_t k = 0; k < xs.size(); ++k) {
        const double x = xs[k];
        body(p, QRectF(x - 7, bus.top() + 6, 14, bus.bottom() + 20 - bus.top()), QColor(196, 116, 66), 1.0);
        for (int side = -1; side <= 1; side += 2) {
            const QPainterPath run =
                line_path(QPointF(x + side * 5, bus.top() + 14), QPointF(x + side * 8 - 3, -12), side * 2);
            cable(p, run, kCable, 11);
            tape(p, x_at(run, bus.top() - 19), bus.top() - 22, 10, kPhase[k % 3]);
        }
        lug(p, QPointF(x - 5, bus.top() + 18), 10, true);
        lug(p, QPointF(x + 5, bus.top() + 18), 10, true);
        sticker(p, QRectF(x + 10, bus.top() + 24, 14, 9), QStringLiteral("X%1").arg(k + 1), QColor(250, 214, 40),
                Qt::black, 4.8);
    }
    // the neutral X0 at the left end of the rail
    body(p, QRectF(bus.left() - 2, bus.top() + 14, 12, 20), QColor(196, 116, 66), 1.0);
    bolt(p, QPointF(bus.left() + 4, bus.top() + 22), 3);
    sticker(p, QRectF(bus.left() - 4, bus.top() + 36, 14, 9), QStringLiteral("X0"), QColor(246, 246, 240), Qt::black,
            4.8);
    // stainless rating plate and the danger sign
    const QRectF plate(s.width - 100, 10, 90, 48);
    body(p, plate, QColor(196, 198, 202), 1.0);
    text(p, plate.adjusted(4, 2, -4, -2),
         QStringLiteral("DRY-TYPE TRANSFORMER  %1\n500 kVA  3 PH  60 Hz\nHV 480 V DELTA\nLV 480Y/277 V\nCLASS F  CAST RESIN")
             .arg(tag_of(s)),
         QColor(30, 30, 34), 3.8, false, Qt::AlignLeft | Qt::AlignVCenter);
    const QRectF sign(10, 10, 66, 34);
    body(p, sign, QColor(248, 248, 246), 0.8);
    p.fillRect(QRectF(sign.left(), sign.top(), sign.width(), 12), Qt::black);
    p.fillRect(QRectF(sign.left() + 14, sign.top() + 2, 38, 8), QColor(210, 30, 30));
    text(p, QRectF(sign.left() + 14, sign.top() + 2, 38, 8), QStringLiteral("DANGER"), Qt::white, 5.5, true);
    text(p, QRectF(sign.left(), sign.top() + 12, sign.width(), 22), QStringLiteral("HIGH VOLTAGE\nKEEP OUT"),
         Qt::black, 5.2, true);
}

// A motor starter bucket with its door open: circuit breaker, contactor and
// overload relay stacked, one per rectangle, wired phase by phase.
void draw_starter(QPainter& p, const Scene& s)
{
    wall(p, s, QColor(140, 143, 140));
    const QRectF parts = bounds(s.rects);
    const QRectF bucket = parts.adjusted(-22, -22, 22, 22);
    body(p, bucket, kPlate, 2.0);
    const std::vector<double> xs{parts.center().x() - parts.width() * 0.25, parts.center().x(),
                                 parts.center().x() + parts.width() * 0.25};
    // wiring from the bus stab block at the top, phase by phase
    const QRectF stabs(xs.front() - 12, bucket.top() + 3, xs.back() - xs.front() + 24, 9);
    for (size_t k = 0; k < xs.size(); ++k) {
        cable(p, line_path(QPointF(xs[k], stabs.center().y()), QPointF(xs[k], parts.bottom() + 40)), kCable, 6);
        cable(p, line_path(QPointF(xs[k], parts.bottom()), QPointF(xs[k] + (k - 1.0) * 10, s.height + 10)), kCable, 6);
        tape(p, xs[k], stabs.bottom() + 2, 6, kPhase[k]);
    }
    body(p, stabs, QColor(60, 60, 64), 1.0);
    for (double x : xs)
        screw(p, QPointF(x, stabs.center().y()), 2.2);
    for (size_t i = 0; i < s.rects.size() && i < 3; ++i) {
        const QRectF& r = s.rects[i];
        if (i == 0) {  // motor circuit protector
            body(p, r, QColor(46, 46, 50), 2.0);
            const QRectF slot(r.center().x() - 9, r.top() + 10, 18, 30);
            p.fillRect(slot, QColor(20, 20, 22));
            body(p, QRectF(slot.left() + 2, slot.top() + 2, slot.width() - 4, 13), QColor(140, 142, 146), 1.0);
            text(p, QRectF(r.left() + 6, r.top() + 4, 50, 10), QStringLiteral("HMCP 60A"), QColor(230, 230, 230), 5.5,
                 true, Qt::AlignLeft);
            text(p, QRectF(r.right() - 46, r.top() + 4, 40, 10), QStringLiteral("TRIP 600"), QColor(200, 200, 200), 4,
                 false, Qt::AlignRight);
        } else if (i == 1) {  // contactor
            body(p, r, QColor(96, 100, 104), 2.0);
            body(p, r.adjusted(14, 9, -14, -9), QColor(206, 206, 200), 1.5);
            text(p, r.adjusted(14, 9, -14, -9), QStringLiteral("100-C43\n24V DC"), QColor(40, 40, 44), 5.5, true);
            text(p, QRectF(r.left() + 2, r.top() + 1, 12, 8), QStringLiteral("A1"), Qt::white, 3.6);
            text(p, QRectF(r.right() - 14, r.bottom() - 9, 12, 8), QStringLiteral("A2"), Qt::white, 3.6);
        } else {  // overload relay with its dial and reset button
            body(p, r, QColor(92, 96, 100), 2.0);
            const QPointF dial(r.left() + 30, r.center().y());
            p.setBrush(QColor(44, 92, 168));
            p.setPen(QPen(QColor(20, 40, 80), 0.6));
            p.drawEllipse(dial, 11, 11);
            p.setPen(QPen(Qt::white, 1.2));
            p.drawLine(dial, dial + QPointF(6, -6));
            text(p, QRectF(dial.x() - 20, dial.y() + 12, 40, 7), QStringLiteral("32 - 45 A"), Qt::white, 3.6);
            body(p, QRectF(r.right() - 40, r.center().y() - 7, 14, 14), QColor(40, 110, 200), 3.0);
            text(p, QRectF(r.right() - 48, r.center().y() + 8, 30, 8), QStringLiteral("RESET"), Qt::white, 3.6);
            text(p, QRectF(r.left() + 50, r.top() + 14, 60, 12), QStringLiteral("193-T1"), Qt::white, 5.5, true);
        }
        for (double x : xs) {  // terminal screws along the top and bottom edge
            screw(p, QPointF(x, r.top() + 4), 2.4);
            screw(p, QPointF(x, r.bottom() - 4), 2.4);
        }
    }
    nameplate(p, QRectF(bucket.center().x() - 75, 1, 150, 15),
              tag_of(s) + QStringLiteral("  BUCKET 3  RAW WATER PUMP"), 5.5);
}

// The power terminals of a drive with the lower cover off: motor cables
// rising to the output terminals, one per rectangle, through the gland plate.
void draw_drive(QPainter& p, const Scene& s)
{
    wall(p, s, QColor(214, 215, 212));
    const QRectF cables = bounds(s.rects);
    const QRectF bay = cables.adjusted(-30, -20, 30, 20);
    p.fillRect(bay, QColor(56, 58, 62));
    p.setPen(QPen(QColor(250, 250, 250, 120), 0.8));
    p.drawLine(bay.topLeft(), bay.topRight());
    // gland plate and the earth conductor
    body(p, QRectF(bay.left(), bay.bottom() - 14, bay.width(), 14), QColor(150, 152, 152), 0.8);
    cable(p, line_path(QPointF(bay.right() - 12, cables.top() + 34), QPointF(bay.right() - 12, s.height + 10)),
          QColor(60, 150, 60), 9);
    for (double y = cables.top() + 40; y < s.height; y += 10)  // the yellow stripe of green/yellow
        p.fillRect(QRectF(bay.right() - 15.2, y, 6.4, 4), QColor(226, 200, 46));
    bolt(p, QPointF(bay.right() - 12, cables.top() + 30), 3);
    text(p, QRectF(bay.right() - 22, cables.top() + 14, 20, 8), QStringLiteral("PE"), Qt::white, 4.4, true);
    // the terminal block with the motor cables
    const QRectF block(cables.left() - 10, cables.top() + 6, cables.width() + 20, 30);
    body(p, block, QColor(34, 34, 36), 1.5);
    for (size_t i = 0; i < s.rects.size() && i < 3; ++i) {
        const QRectF& r = s.rects[i];
        const double cx = r.center().x();
        p.setBrush(QColor(170, 172, 170));  // the cable gland
        p.setPen(QPen(QColor(90, 90, 90), 0.6));
        p.drawEllipse(QPointF(cx, bay.bottom() - 7), 15, 5);
        const QPainterPath run =
            line_path(QPointF(cx, cables.top() + 24), QPointF(cx + (i - 1.0) * 6, s.height + 12), (i - 1.0) * 5);
        cable(p, run, kCable, 24);
        tape(p, x_at(run, cables.top() + 58), cables.top() + 55, 22, kPhase[i]);
        lug(p, QPointF(cx, cables.top() + 20), 16, false);
        static const char* const kOut[3] = {"U2", "V2", "W2"};
        text(p, QRectF(cx - 14, block.top() - 20, 28, 8), QString::fromLatin1(kOut[i]), QColor(210, 210, 210), 4.2);
        text(p, QRectF(cx - 12, block.top() - 11, 24, 9), QStringLiteral("T%1").arg(i + 1), Qt::white, 5, true);
    }
    // the drive's own labels
    nameplate(p, QRectF(cables.center().x() - 50, 8, 100, 16), tag_of(s) + QStringLiteral("  BLOWER 2"), 6);
    const QRectF rating(s.width - 70, 8, 60, 40);
    body(p, rating, QColor(250, 250, 250), 0.6);
    text(p, rating.adjusted(3, 2, -3, -2),
         QStringLiteral("ACS580-01-145A-4\n75 kW  100 hp\nU1 3~ 380-480 V\nI2 145 A\nS/N 1182400731"),
         QColor(30, 30, 30), 3.6, false, Qt::AlignLeft | Qt::AlignVCenter);
    QPolygonF warn;
    warn << QPointF(28, 10) << QPointF(44, 38) << QPointF(12, 38);
    p.setBrush(QColor(250, 214, 30));
    p.setPen(QPen(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolygon(warn);
    text(p, QRectF(12, 18, 32, 20), QStringLiteral("!"), Qt::black, 11, true);
    text(p, QRectF(4, 40, 54, 16), QStringLiteral("Wait 5 min after\ndisconnecting"), QColor(40, 40, 40), 3.8);
}

// Anything else: a grey enclosure with a component on each rectangle.
void draw_generic(QPainter& p, const Scene& s)
{
    wall(p, s, kPlate);
    enclosure_sides(p, s, 14);
    for (const QRectF& r : s.rects)
        body(p, r, QColor(70, 72, 76), 2.0);
    if (!s.location.empty())
        nameplate(p, QRectF(s.width / 2 - 60, 6, 120, 16), tag_of(s));
}

// A camera's photograph rather than a drawing: the flash falls off towards
// the corners, the sensor adds a little noise, the white balance runs warm.
void photo_finish(QImage& img)
{
    const double cx = img.width() * 0.45, cy = img.height() * 0.4;
    const double rmax = std::hypot(img.width(), img.height()) * 0.6;
    uint32_t seed = 0x9e3779b9u;
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const double d = std::hypot(x - cx, y - cy) / rmax;
            const double light = 1.04 - 0.3 * d * d;
            seed = seed * 1664525u + 1013904223u;
            const double grain = ((seed >> 24) / 255.0 - 0.5) * 7.0;
            const QRgb c = line[x];
            auto ch = [&](int v, double gain) {
                return std::clamp(static_cast<int>(std::lround(v * light * gain + grain)), 0, 255);
            };
            line[x] = qRgb(ch(qRed(c), 1.03), ch(qGreen(c), 1.0), ch(qBlue(c), 0.95));
        }
    }
}

QImage draw(const Scene& s)
{
    // Drawn at twice the size and scaled down, so edges come out as soft as
    // a lens leaves them.
    const int w = static_cast<int>(s.width) * kScale, h = static_cast<int>(s.height) * kScale;
    QImage img(2 * w, 2 * h, QImage::Format_RGB32);
    img.fill(Qt::black);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.scale(2 * kScale, 2 * kScale);
        const std::string& e = s.equipment;
        if (mentions(e, "disconnect") || mentions(e, "fuse"))
            draw_disconnect(p, s);
        else if (mentions(e, "breaker"))
            draw_breaker(p, s);
        else if (mentions(e, "distribution board") || mentions(e, "panel"))
            draw_board(p, s);
        else if (mentions(e, "transformer"))
            draw_transformer(p, s);
        else if (mentions(e, "motor control") || mentions(e, "starter"))
            draw_starter(p, s);
        else if (mentions(e, "drive"))
            draw_drive(p, s);
        else
            draw_generic(p, s);
    }
    img = img.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    photo_finish(img);
    return img;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: kvr-make-sample-daylight SCENE.json OUTDIR\n";
        return 2;
    }
    // Labels are drawn text, which needs a GUI application; nothing is shown.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    const fs::path scene_path(argv[1]);
    const fs::path out_dir(argv[2]);
    try {
        json d = kvr::synth::read_description(scene_path);
        const std::string name = scene_path.stem().string();
        const std::string picture = name + "_daylight.png";
        fs::create_directories(out_dir);
        if (!draw(scene_of(d, name)).save(QString::fromStdString((out_dir / picture).string()), "PNG"))
            throw std::runtime_error("cannot write " + (out_dir / picture).string());
        d["daylight"] = picture;
        std::ofstream out(out_dir / (name + ".json"), std::ios::trunc);
        out << d.dump(1) << "\n";
        if (!out.flush())
            throw std::runtime_error("cannot write " + (out_dir / (name + ".json")).string());
    } catch (const std::exception& e) {
        std::cerr << "kvr-make-sample-daylight: " << scene_path.string() << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
