#include "ui/page_tabs.h"

#include <QEvent>

namespace ui {

namespace {

// A measured size is dropped with its bar's style, font or direction; a bar
// whose titles keep changing does not grow its store without bound.
constexpr qsizetype MAX_SIZES = 256;

QChar flag(bool on)
{
    return on ? QLatin1Char('1') : QLatin1Char('0');
}

} // namespace

QSize PageTabBar::tabSizeHint(int index) const
{
    if (index < 0 || index >= count())
        return QTabBar::tabSizeHint(index);
    const QString text = tabText(index);
    const QIcon icon = tabIcon(index);
    QString key;
    key.reserve(text.size() + 64);
    key += text;
    key += QChar(0x1f);
    key += QString::number(icon.isNull() ? 0 : icon.cacheKey());
    key += QChar(0x1f);
    key += QString::number(iconSize().width()) + QLatin1Char('x') + QString::number(iconSize().height());
    // Where the tab stands: the sheet may draw the first and the last tab
    // otherwise.
    key += QChar(0x1f);
    key += QString::number(count() == 1 ? 0 : index == 0 ? 1 : index == count() - 1 ? 2 : 3);
    key += flag(index == currentIndex());
    key += flag(isTabEnabled(index));
    key += flag(index == currentIndex() && hasFocus());
    key += flag(isActiveWindow());
    key += flag(documentMode());
    key += QString::number(shape());
    for (const ButtonPosition side : {LeftSide, RightSide}) {
        const QWidget* button = tabButton(index, side);
        key += QChar(0x1f);
        if (button)
            key += QString::number(button->sizeHint().width()) + QLatin1Char('x') +
                   QString::number(button->sizeHint().height());
    }
    const auto known = _sizes.constFind(key);
    if (known != _sizes.constEnd())
        return *known;
    const QSize size = QTabBar::tabSizeHint(index);
    if (_sizes.size() >= MAX_SIZES)
        _sizes.clear();
    _sizes.insert(key, size);
    return size;
}

void PageTabBar::changeEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::FontChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::LanguageChange:
        _sizes.clear();
        break;
    default:
        break;
    }
    QTabBar::changeEvent(event);
}

} // namespace ui
