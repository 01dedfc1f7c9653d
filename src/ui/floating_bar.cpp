/*
 * A frame that floats over its parent widget and can be dragged by a grip label. The grip's mouse
 * events arrive through eventFilter, which passes them to the press, move and release handlers;
 * these share _allow_drag and _drag_origin. Positions are in the parent's coordinates, and the
 * placing methods first bring the bar's size up to date or use its current one.
 */
#include "ui/floating_bar.h"

#include "ui/int_math.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QShowEvent>

#include <algorithm>

namespace ui {

namespace {

const char* const HANDLE_QSS =
    "QLabel { color: #999; font-size: 18pt; padding: 2px 8px; background: #3a3a3a; border-radius: 4px; }"
    "QLabel:hover { color: #f0f0f0; background: #4a4a4a; }";

} // namespace

FloatingBar::FloatingBar(QWidget* parent_viewport) : QFrame(parent_viewport)
{
    setObjectName(QStringLiteral("floatingBar"));
    setAttribute(Qt::WA_StyledBackground, true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _layout = new QHBoxLayout(this);
    // The layout holds the bar at its size hint, so its width follows the buttons that are
    // visible.
    _layout->setSizeConstraint(QLayout::SetFixedSize);
    _layout->setContentsMargins(8, 4, 4, 4);
    _layout->setSpacing(4);
}

void FloatingBar::add_button(QWidget* btn)
{
    // Widgets line up from left to right in the order of the calls, so the grip's place depends on
    // when add_handle is called.
    _layout->addWidget(btn);
    adjustSize();
    updateGeometry();
}

void FloatingBar::add_handle()
{
    handle = new QLabel(QStringLiteral("\u2725"), this);
    handle->setCursor(Qt::SizeAllCursor);
    handle->setToolTip(QStringLiteral("Перетащить панель"));
    handle->setStyleSheet(QString::fromLatin1(HANDLE_QSS));
    handle->installEventFilter(this);
    _layout->addWidget(handle);
    adjustSize();
    updateGeometry();
}

bool FloatingBar::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sits only on grips: their presses, moves and releases are
    // the bar's, never the label's.
    if (watched != this) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            _handle_press(static_cast<QMouseEvent*>(event));
            // Returning true ends delivery here. This holds for other mouse buttons too, although
            // _handle_press starts no drag for them.
            return true;
        case QEvent::MouseMove:
            _handle_move(static_cast<QMouseEvent*>(event));
            return true;
        case QEvent::MouseButtonRelease:
            _handle_release(static_cast<QMouseEvent*>(event));
            return true;
        default:
            break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void FloatingBar::_handle_press(QMouseEvent* ev)
{
    if (ev->button() != Qt::LeftButton)
        return;
    _allow_drag = true;
    // The offset between cursor and bar stays fixed during a drag. With the cursor at (500, 400)
    // and the bar at (120, 300) it is (380, 100); moving the cursor to (510, 420) puts the bar at
    // (130, 320).
    _drag_origin = ev->globalPosition().toPoint() - pos();
    ev->accept();
}

void FloatingBar::_handle_move(QMouseEvent* ev)
{
    if (!_allow_drag || !_drag_origin)
        return;
    QPoint target = ev->globalPosition().toPoint() - *_drag_origin;
    if (QWidget* parent = parentWidget()) {
        // The outer max wins when the bar is wider than its parent: the limit is then negative and
        // the bar stays at 0, with its left end visible.
        target.setX(std::max(0, std::min(target.x(), parent->width() - width())));
        target.setY(std::max(0, std::min(target.y(), parent->height() - height())));
    }
    move(target);
    ev->accept();
}

void FloatingBar::_handle_release(QMouseEvent* ev)
{
    _allow_drag = false;
    _drag_origin.reset();
    ev->accept();
}

void FloatingBar::set_default_position()
{
    QWidget* parent = parentWidget();
    if (parent == nullptr)
        return;
    adjustSize();
    const int pw = parent->width();
    const int ph = parent->height();
    const int bw = width();
    const int bh = height();
    // Centred across, with its middle at 65% of the height: a 300 by 50 bar in a 1000 by 800
    // parent goes to (350, 495).
    const int x = std::max(0, floor_div(pw - bw, 2));
    const int y = std::max(0, static_cast<int>(ph * 0.65) - floor_div(bh, 2));
    move(x, y);
}

void FloatingBar::keep_inside_parent()
{
    QWidget* parent = parentWidget();
    if (parent == nullptr)
        return;
    // Needed after the parent shrinks; a bar that already fits keeps its place.
    const int x = std::max(0, std::min(this->x(), parent->width() - width()));
    const int y = std::max(0, std::min(this->y(), parent->height() - height()));
    move(x, y);
}

void FloatingBar::keep_clear_of(const QRect& area)
{
    // The area must be in the parent's coordinates, as geometry() is. A bar that does not touch it
    // is not moved.
    if (!geometry().intersects(area))
        return;
    constexpr int GAP = 8;
    // Moves left at the same height: for an area starting at 700 and a bar 300 wide, x becomes
    // 392.
    move(std::max(0, area.left() - width() - GAP), y());
}

void FloatingBar::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    // The size is worked out again on showing, since buttons may have been shown or hidden in the
    // meantime.
    adjustSize();
    updateGeometry();
}

} // namespace ui
