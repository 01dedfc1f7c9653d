/*
 * Keeps "." and "," interchangeable on each way into the field: a key press is rewritten before
 * the base class sees it, while pasted text is converted in validate() and whatever is parsed in
 * valueFromText().
 */
#include "ui/price_spin_box.h"

#include <QKeyEvent>
#include <QLocale>

namespace ui {

QString PriceSpinBox::with_decimal_point(const QString& text, const QLocale& locale)
{
    const QString point = locale.decimalPoint();
    QString out = text;
    // The locale's own separator is skipped. With a decimal comma "1.5" becomes "1,5", but
    // "1.234,5" becomes "1,234,5": grouping marks are not recognised, and the base class judges
    // the result.
    for (const QChar mark : {QLatin1Char('.'), QLatin1Char(',')})
        if (point != QString(mark))
            out.replace(mark, point);
    return out;
}

QValidator::State PriceSpinBox::validate(QString& text, int& pos) const
{
    text = with_decimal_point(text, locale());
    return QDoubleSpinBox::validate(text, pos);
}

double PriceSpinBox::valueFromText(const QString& text) const
{
    return QDoubleSpinBox::valueFromText(with_decimal_point(text, locale()));
}

void PriceSpinBox::keyPressEvent(QKeyEvent* event)
{
    const QString text = event->text();
    const bool decimal_key = event->key() == Qt::Key_Period || event->key() == Qt::Key_Comma ||
                             text == QLatin1String(".") || text == QLatin1String(",");
    const QString point = locale().decimalPoint();
    if (decimal_key && !text.isEmpty() && text != point) {
        QKeyEvent replaced(event->type(), event->key(), event->modifiers(), point, event->isAutoRepeat(),
                           static_cast<ushort>(event->count()));
        QDoubleSpinBox::keyPressEvent(&replaced);
        // The base class answered on the substitute, so its verdict is carried back to the event
        // Qt is delivering.
        event->setAccepted(replaced.isAccepted());
        return;
    }
    QDoubleSpinBox::keyPressEvent(event);
}

} // namespace ui
