/*
 * Tests the floating bar: its layout, how it is placed in and kept inside its parent, dragging by
 * the grip, and resizing with its visible buttons. bar_of builds bars of a known size so that
 * expected positions can be worked out by hand, and send_mouse feeds the grip events at chosen
 * global positions without a real pointer. MouseCounter, installed as a filter on the bar, shows
 * whether such events got past the grip. The grip exists only after add_handle, so the drag tests
 * call that before sending anything.
 */
#include <QtTest>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/floating_bar.h"

using namespace ui;

namespace {

// A child of the given size; the bar adds its margins (8 left, 4 right, 4 top
// and bottom) around it.
QWidget* block(int w, int h)
{
    auto* widget = new QWidget;
    widget->setFixedSize(w, h);
    return widget;
}

// A bar of exactly `size` after adjustSize.
FloatingBar* bar_of(QWidget* parent, QSize size)
{
    // The parent owns this bar and deletes it. Tests that need a bar without a parent put it on
    // the stack instead.
    auto* bar = new FloatingBar(parent);
    // Takes the margins off the wanted size: 300 x 40 needs a block of 288 x 32. Calling
    // add_handle afterwards makes the bar wider than the size asked for.
    bar->addWidget(block(size.width() - 12, size.height() - 8));
    return bar;
}

// Delivers one mouse event synchronously, so its effect can be checked on the next line. The local
// position is worked out afresh from the global one on each call, because the target moves along
// with the bar during a drag.
void send_mouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button)
{
    const QPointF local = target->mapFromGlobal(QPointF(global));
    // A release reports no held buttons, as the button is already up. Moves are sent with
    // NoButton, so they report none either, and a drag has to rest on the remembered press rather
    // than on the buttons of the move.
    QMouseEvent event(type, local, QPointF(global), button, type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// Counts the mouse events that reach an object (propagated ones included).
class MouseCounter final : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease ||
            event->type() == QEvent::MouseMove)
            ++count;
        // Returning false lets the event carry on to the bar, so counting does not change what is
        // tested.
        return false;
    }
};

} // namespace

class TestFloatingBar final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void construction()
    {
        QWidget parent;
        // Declared after its parent so that it is destroyed first and detaches itself. In the
        // reverse order the parent would try to delete an object on the stack.
        FloatingBar bar(&parent);
        QCOMPARE(bar.objectName(), QString("floatingBar"));
        QVERIFY(bar.testAttribute(Qt::WA_StyledBackground));
        QCOMPARE(bar.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(bar.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        auto* layout = qobject_cast<QHBoxLayout*>(bar.layout());
        QVERIFY(layout);
        QCOMPARE(layout->contentsMargins(), QMargins(8, 4, 4, 4));
        QCOMPARE(layout->spacing(), 4);
        // With SetFixedSize the layout holds the bar at its size hint, so the size follows the
        // contents.
        QCOMPARE(layout->sizeConstraint(), QLayout::SetFixedSize);
        QVERIFY(!bar.is_dragging());
        // The grip is null until add_handle creates it.
        QVERIFY(bar.handle == nullptr);
    }

    void buttons_then_grip_left_to_right()
    {
        QWidget parent;
        FloatingBar bar(&parent);
        auto* first = new QPushButton("  ➕ Добавить в заказ");
        auto* second = new QPushButton("  📤 Отправить в печать");
        bar.addWidget(first);
        bar.add_button(second);
        bar.add_handle();
        // The button was created without a parent; adding it hands ownership to the bar.
        QCOMPARE(first->parentWidget(), &bar);
        QLayout* layout = bar.layout();
        QCOMPARE(layout->count(), 3);
        QCOMPARE(layout->itemAt(0)->widget(), first);
        QCOMPARE(layout->itemAt(1)->widget(), second);
        QCOMPARE(layout->itemAt(2)->widget(), bar.handle);
        QCOMPARE(bar.handle->text(), QString::fromUtf8("\u2725"));
        QCOMPARE(bar.handle->toolTip(), QString("Перетащить панель"));
        QCOMPARE(bar.handle->cursor().shape(), Qt::SizeAllCursor);
        QVERIFY(bar.handle->styleSheet().contains("QLabel:hover"));
        QCOMPARE(bar.size(), layout->sizeHint());
    }

    void default_position_data()
    {
        QTest::addColumn<QSize>("parent");
        QTest::addColumn<QSize>("bar");
        QTest::addColumn<QPoint>("pos");
        // x is (1001 - 300) / 2 = 350, rounded down. y centres the bar on 65% of the parent's
        // height: 390 - 20 = 370.
        QTest::newRow("1001x600, bar 300x40") << QSize(1001, 600) << QSize(300, 40) << QPoint(350, 370);
        // Half of 41 counts as 20, so y is 65 - 20 = 45.
        QTest::newRow("odd bar height rounds down") << QSize(1000, 100) << QSize(300, 41) << QPoint(350, 45);
        QTest::newRow("parent narrower than the bar") << QSize(299, 600) << QSize(300, 40) << QPoint(0, 370);
        // y is 65 - 45 = 20, which puts the bottom edge at 110 in a parent 100 high. The default
        // position is limited at the top, not at the bottom.
        QTest::newRow("bar taller than 70% overhangs the bottom")
            << QSize(1000, 100) << QSize(300, 90) << QPoint(350, 20);
        // 65 - 70 would be -5, so y is raised to 0.
        QTest::newRow("bar much taller: y 0") << QSize(1000, 100) << QSize(300, 140) << QPoint(350, 0);
        // 0.65 * 101 = 65.65 becomes 65, and 65 - 10 = 55.
        QTest::newRow("0.65 truncates") << QSize(400, 101) << QSize(100, 20) << QPoint(150, 55);
    }
    void default_position()
    {
        QFETCH(QSize, parent);
        QFETCH(QSize, bar);
        QWidget host;
        host.resize(parent);
        FloatingBar* floating = bar_of(&host, bar);
        // Starts away from every expected position, so a call that did nothing would fail.
        floating->move(7, 7);
        floating->set_default_position();
        QCOMPARE(floating->size(), bar);
        QTEST(floating->pos(), "pos");
    }

    void no_parent_means_no_placing()
    {
        FloatingBar bar(nullptr);
        bar.addWidget(block(100, 20));
        bar.move(33, 44);
        bar.set_default_position();
        QCOMPARE(bar.pos(), QPoint(33, 44));
        bar.keep_inside_parent();
        QCOMPARE(bar.pos(), QPoint(33, 44));
    }

    void keep_inside_parent_data()
    {
        QTest::addColumn<QSize>("parent");
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        // bar 300 x 40
        QTest::newRow("inside stays") << QSize(800, 600) << QPoint(100, 100) << QPoint(100, 100);
        // The largest allowed position is parent size minus bar size: 500 - 300 = 200 and 300 - 40
        // = 260.
        QTest::newRow("after the parent shrank") << QSize(500, 300) << QPoint(400, 280) << QPoint(200, 260);
        QTest::newRow("left and top") << QSize(800, 600) << QPoint(-20, -5) << QPoint(0, 0);
        // Here that limit is negative, -50 and -10, and 0 wins, so the top left corner stays in
        // view.
        QTest::newRow("no longer fits: 0") << QSize(250, 30) << QPoint(100, 10) << QPoint(0, 0);
    }
    void keep_inside_parent()
    {
        QFETCH(QSize, parent);
        QFETCH(QPoint, from);
        QWidget host;
        host.resize(parent);
        FloatingBar* bar = bar_of(&host, QSize(300, 40));
        bar->move(from);
        bar->keep_inside_parent();
        QTEST(bar->pos(), "to");
    }

    void drag_by_the_grip()
    {
        QWidget host;
        host.resize(800, 600);
        FloatingBar* bar = bar_of(&host, QSize(300, 40));
        bar->add_handle();
        host.show();
        bar->show();
        bar->move(100, 100);
        // Read after add_handle, because the grip has widened the bar beyond 300 and the clamping
        // below depends on the real size.
        const QSize size = bar->size();
        MouseCounter reached_bar;
        bar->installEventFilter(&reached_bar);

        send_mouse(bar->handle, QEvent::MouseButtonPress, QPoint(1000, 1000), Qt::LeftButton);
        QVERIFY(bar->is_dragging());
        // The pointer went 50 right and 30 down from the press, so the bar goes from (100, 100) to
        // (150, 130).
        send_mouse(bar->handle, QEvent::MouseMove, QPoint(1050, 1030), Qt::NoButton);
        QCOMPARE(bar->pos(), QPoint(150, 130));
        send_mouse(bar->handle, QEvent::MouseMove, QPoint(2000, 2000), Qt::NoButton);
        QCOMPARE(bar->pos(), QPoint(800 - size.width(), 600 - size.height()));
        send_mouse(bar->handle, QEvent::MouseMove, QPoint(0, 0), Qt::NoButton);
        QCOMPARE(bar->pos(), QPoint(0, 0));
        send_mouse(bar->handle, QEvent::MouseButtonRelease, QPoint(0, 0), Qt::LeftButton);
        QVERIFY(!bar->is_dragging());
        // The drag ended with the release, so this move must not shift the bar.
        send_mouse(bar->handle, QEvent::MouseMove, QPoint(1200, 1200), Qt::NoButton);
        QCOMPARE(bar->pos(), QPoint(0, 0));
        // The grip's events are the bar's: none is left to the label or passed up.
        QCOMPARE(reached_bar.count, 0);
    }

    void other_buttons_start_no_drag()
    {
        QWidget host;
        host.resize(800, 600);
        FloatingBar* bar = bar_of(&host, QSize(300, 40));
        bar->add_handle();
        bar->move(100, 100);
        MouseCounter reached_bar;
        bar->installEventFilter(&reached_bar);
        // Had a press started a drag, the move by 100 each way would take the bar to (200, 200).
        for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
            send_mouse(bar->handle, QEvent::MouseButtonPress, QPoint(500, 500), button);
            QVERIFY(!bar->is_dragging());
            send_mouse(bar->handle, QEvent::MouseMove, QPoint(600, 600), Qt::NoButton);
            QCOMPARE(bar->pos(), QPoint(100, 100));
            send_mouse(bar->handle, QEvent::MouseButtonRelease, QPoint(600, 600), button);
        }
        // Moves over the grip without any press leave the bar alone too.
        send_mouse(bar->handle, QEvent::MouseMove, QPoint(700, 10), Qt::NoButton);
        QCOMPARE(bar->pos(), QPoint(100, 100));
        QCOMPARE(reached_bar.count, 0);
    }

    void dragging_without_parent_is_unclamped()
    {
        FloatingBar bar(nullptr);
        bar.addWidget(block(100, 20));
        bar.add_handle();
        bar.move(10, 10);
        send_mouse(bar.handle, QEvent::MouseButtonPress, QPoint(100, 100), Qt::LeftButton);
        send_mouse(bar.handle, QEvent::MouseMove, QPoint(50, 5000), Qt::NoButton);
        // 10 + (50 - 100) = -40 and 10 + (5000 - 100) = 4910; with no parent there are no edges to
        // stop at.
        QCOMPARE(bar.pos(), QPoint(-40, 4910));
    }

    void size_follows_visible_buttons_when_shown()
    {
        QWidget host;
        host.resize(800, 600);
        host.show();
        FloatingBar bar(&host);
        auto* first = new QPushButton("Первая");
        auto* second = new QPushButton("Вторая кнопка");
        bar.addWidget(first);
        bar.addWidget(second);
        bar.add_handle();
        bar.show();
        const int both = bar.width();
        bar.hide();
        // Changed while the bar is hidden, so the new width has to be picked up by the next
        // show(). A hidden button takes no room in the layout.
        second->hide();
        bar.show();
        QVERIFY(bar.width() < both);
        QCOMPARE(bar.size(), bar.layout()->sizeHint());
        bar.hide();
        // The bar is still hidden, so this only marks the button to appear with it; the full width
        // must then return.
        second->show();
        bar.show();
        QCOMPARE(bar.width(), both);
    }
};

// Defines main() for this test program. The moc include after it is needed because the Q_OBJECT
// class lives in a .cpp file.
QTEST_MAIN(TestFloatingBar)
#include "test_floating_bar.moc"
