/*
 * Converts between the stored °C value and text in the display unit, and turns off Qt's own input
 * checks so that valueFromText alone decides what typed text means.
 */
#include "analyzer/widgets/temp_spin.h"

#include <cmath>

#include <QRegularExpression>

#include "analyzer/widgets/analyzer_prefs.h"
#include "base/units.h"

namespace kvr::analyzer {

TempSpin::TempSpin(QWidget* parent) : QDoubleSpinBox(parent)
{
    setDecimals(1);
    // Holds back value changes until editing ends, so half-typed numbers are not reported.
    setKeyboardTracking(false);
}

QString TempSpin::textFromValue(double value) const
{
    const std::string unit = _disp_temp_unit();
    const double shown = unit == "F" ? value * 9.0 / 5.0 + 32.0 : value;
    return QString::fromStdString(units::fixed(shown, 1)) + QStringLiteral(" °") +
           QString::fromStdString(unit);
}

double TempSpin::valueFromText(const QString& text) const
{
    QString t = text;
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    static const QRegularExpression number(QStringLiteral("-?\\d+(?:\\.\\d*)?"));
    const QRegularExpressionMatch m = number.match(t);
    if (!m.hasMatch())
        return value();
    bool ok = false;
    const double v = m.captured(0).toDouble(&ok);
    if (!ok)
        return value();
    // Typing 97.5 in °F gives 36.388… °C, which is stored as 36.4.
    const double c = _disp_temp_unit() == "F" ? (v - 32.0) * 5.0 / 9.0 : v;
    // The box holds one decimal of °C, whatever unit was typed.
    return std::nearbyint(c * 10.0) / 10.0;
}

// Qt would otherwise reject text that lacks the unit suffix.
QValidator::State TempSpin::validate(QString&, int&) const { return QValidator::Acceptable; }

void TempSpin::fixup(QString&) const {}

}  // namespace kvr::analyzer
