#pragma once

#include <QDoubleSpinBox>

class QKeyEvent;

namespace ui {

// A price field of the galleries tab: a QDoubleSpinBox that reads a typed or
// pasted "." or "," (the keypad's decimal key gives either) as the decimal
// separator of its locale, so "45.50" is 45,50 under the Russian locale
// instead of 4550. Interface thread only.
class PriceSpinBox final : public QDoubleSpinBox {
public:
    using QDoubleSpinBox::QDoubleSpinBox;

    // `text` with each "." and "," made the locale's decimal separator.
    static QString with_decimal_point(const QString& text, const QLocale& locale);

    QValidator::State validate(QString& text, int& pos) const override;
    double valueFromText(const QString& text) const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace ui
