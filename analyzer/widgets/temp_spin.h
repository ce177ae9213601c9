#pragma once

#include <QDoubleSpinBox>

// A temperature spin box: its value is always °C; it shows and reads text in
// the user's display unit ("36.4 °C", "97.5 °F"). Typed text takes its first
// number (a comma reads as a decimal point); text without a number leaves
// the value as it was.
namespace kvr::analyzer {

class TempSpin : public QDoubleSpinBox {
    Q_OBJECT

public:
    explicit TempSpin(QWidget* parent = nullptr);

    QString textFromValue(double value) const override;
    double valueFromText(const QString& text) const override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
};

}  // namespace kvr::analyzer
