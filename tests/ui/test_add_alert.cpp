/*
 * Tests the question that asks which product to add to an order, both as a request and as a real
 * window. The scripted tests replace the box with a function, so they can read the request and
 * feed back button indexes without opening anything. The real-box tests first arm a timer, then
 * make the blocking call; the timer's callback inspects the live QMessageBox and ends it by key,
 * close or click. What the callback saw is kept in the test's locals and checked once the call
 * returns.
 */
#include <QtTest>

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

#include <algorithm>

#include <functional>
#include <optional>

#include "modal_driver.h"
#include "ui/add_alert.h"
#include "ui/prompt.h"
#include "ui/style.h"

using namespace ui;

// QTest carries data columns as QVariant, so the optional needs a metatype before addColumn and
// QFETCH can use it.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Position matters: 0 to 3 are the products and 4 is cancel, the same numbers the scripts return.
// A label inserted in the middle shifts the click rows and the reversed layout below.
const QStringList LABELS{QString::fromUtf8("\U0001F4F7 Фотографии"), QString::fromUtf8("\U0001F3A8 Холсты"),
                         QString::fromUtf8("\U0001F4DA Фотокниги"), QString::fromUtf8("\U0001F3EB Большая загрузка"),
                         QStringLiteral("Отмена")};

// Call it before show_add_alert, which blocks until the box closes. `act` runs within that call,
// so it may capture the test's locals by reference.
void when_box_shows(std::function<void(QMessageBox*)> act, bool* stuck)
{
    when_modal_shows<QMessageBox>(std::move(act), stuck);
}

// The labels from left to right as the box lays them out.
QStringList on_screen(QMessageBox* box)
{
    QList<QAbstractButton*> buttons = box->buttons();
    // The buttons' own coordinates are relative to their parent, so both are mapped to the box
    // before their x is compared.
    std::sort(buttons.begin(), buttons.end(), [box](QAbstractButton* a, QAbstractButton* b) {
        return a->mapTo(box, QPoint()).x() < b->mapTo(box, QPoint()).x();
    });
    QStringList labels;
    for (QAbstractButton* b : buttons)
        labels.append(b->text());
    return labels;
}

// Null when no button has the label; buttonRole() then gives InvalidRole, so a missing button
// fails the role comparison.
QPushButton* button_labelled(QMessageBox* box, const QString& label)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == label)
            return qobject_cast<QPushButton*>(b);
    return nullptr;
}

} // namespace

class TestAddAlert final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { prompt::set_box_script({}); }

    void asks_the_one_question()
    {
        QWidget tab;
        QList<prompt::BoxRequest> seen;
        prompt::set_box_script([&](const prompt::BoxRequest& r) {
            seen.append(r);
            // Answers with the cancel button's index, hence the empty result expected below.
            return 4;
        });
        QCOMPARE(add_alert::show_add_alert(&tab), std::nullopt);
        QCOMPARE(seen.size(), 1);
        const prompt::BoxRequest& r = seen.front();
        QCOMPARE(r.kind, prompt::Kind::Question);
        QCOMPARE(r.title, QString("Добавить в заказ"));
        QCOMPARE(r.text, QString("Что добавляем к заказу?"));
        QVERIFY(r.informative.isEmpty());
        QCOMPARE(r.buttons, LABELS);
        QCOMPARE(r.roles, (QList<QMessageBox::ButtonRole>{QMessageBox::AcceptRole, QMessageBox::AcceptRole,
                                                          QMessageBox::AcceptRole, QMessageBox::AcceptRole,
                                                          QMessageBox::RejectRole}));
        QCOMPARE(r.default_index, 0);
        QCOMPARE(r.escape_index, 4);
        for (const QString& label : r.buttons)
            QVERIFY(!label.contains(QChar(0xFE0F))); // no variation selector
    }

    void answer_names_the_tab_data()
    {
        QTest::addColumn<int>("pressed");
        QTest::addColumn<std::optional<QString>>("result");
        QTest::newRow("photos") << 0 << std::optional<QString>("photo");
        QTest::newRow("canvases") << 1 << std::optional<QString>("canvas");
        QTest::newRow("photobooks") << 2 << std::optional<QString>("books");
        QTest::newRow("big upload") << 3 << std::optional<QString>("big_order");
        QTest::newRow("cancel") << 4 << std::optional<QString>();
        // -1 stands for no button at all and must give the same empty result as cancel.
        QTest::newRow("closed without a button") << -1 << std::optional<QString>();
    }
    void answer_names_the_tab()
    {
        QFETCH(int, pressed);
        QFETCH(std::optional<QString>, result);
        prompt::set_box_script([pressed](const prompt::BoxRequest&) { return pressed; });
        QCOMPARE(add_alert::show_add_alert(nullptr), result);
    }

    // The real box under the application sheet: keys, closing and clicks.
    void real_box_answers_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<std::optional<QString>>("result");
        QTest::newRow("Return takes the default") << "return" << std::optional<QString>("photo");
        QTest::newRow("Enter takes the default") << "enter" << std::optional<QString>("photo");
        QTest::newRow("Esc cancels") << "escape" << std::optional<QString>();
        QTest::newRow("closing the window cancels") << "close" << std::optional<QString>();
        QTest::newRow("click on canvases") << "click " + LABELS[1] << std::optional<QString>("canvas");
        // The prefix "click " is six characters long, which act_on_box cuts off with mid(6); the
        // rest must equal a button's text exactly, or nothing is clicked.
        QTest::newRow("click on big upload") << "click " + LABELS[3] << std::optional<QString>("big_order");
        QTest::newRow("click on cancel") << "click " + LABELS[4] << std::optional<QString>();
    }
    void real_box_answers()
    {
        QFETCH(QString, action);
        QFETCH(std::optional<QString>, result);
        style::apply_theme(*qApp, "dark");
        QWidget tab;
        tab.show();
        QStringList shown;
        QStringList expected_order;
        QList<QMessageBox::ButtonRole> roles;
        bool parented = false;
        bool stuck = false;
        // The callback only records: a failing QCOMPARE inside it would return from the lambda
        // alone, not from the test.
        when_box_shows(
            [&](QMessageBox* box) {
                parented = box->parentWidget() == &tab;
                shown = on_screen(box);
                // Collected in the order of LABELS, not of the screen, so the expected roles are
                // the same on every platform.
                for (const QString& label : LABELS)
                    roles.append(box->buttonRole(button_labelled(box, label)));
                // The platform's arrangement for these roles: the products
                // in their order and "Отмена" after them, or (macOS, GNOME)
                // "Отмена" first and the products from the last.
                const auto layout = static_cast<QDialogButtonBox::ButtonLayout>(
                    box->style()->styleHint(QStyle::SH_DialogButtonLayout, nullptr, box));
                expected_order = LABELS;
                if (layout == QDialogButtonBox::MacLayout || layout == QDialogButtonBox::GnomeLayout) {
                    expected_order = {LABELS[4], LABELS[3], LABELS[2], LABELS[1], LABELS[0]};
                }
                // Comes last because it may close the box, while positions and roles have to be
                // read from the one on screen.
                act_on_box(box, action);
            },
            &stuck);
        QCOMPARE(add_alert::show_add_alert(&tab), result);
        // A box that ignored the action is rejected after a second, which could pass for the empty
        // result the cancel rows expect; this flag tells the two apart.
        QVERIFY2(!stuck, "the box ignored the action");
        QVERIFY(parented);
        QCOMPARE(roles, (QList<QMessageBox::ButtonRole>{QMessageBox::AcceptRole, QMessageBox::AcceptRole,
                                                        QMessageBox::AcceptRole, QMessageBox::AcceptRole,
                                                        QMessageBox::RejectRole}));
        QCOMPARE(shown, expected_order);
    }

    // The sheet's min-width for message-box buttons must not cut labels.
    void real_box_shows_every_label_whole()
    {
        style::apply_theme(*qApp, "dark");
        QList<QPair<QString, int>> squeezed;
        QString icon_kind;
        bool stuck = false;
        when_box_shows(
            [&](QMessageBox* box) {
                icon_kind = box->icon() == QMessageBox::Question ? "question" : "other";
                for (QAbstractButton* b : box->buttons()) {
                    // Text width plus 16 pixels on each side: a 100 pixel label needs 132, so a
                    // button 131 wide is recorded as squeezed.
                    const int needed = b->fontMetrics().horizontalAdvance(b->text()) + 2 * 16;
                    if (b->width() < needed)
                        squeezed.append({b->text(), b->width()});
                }
                box->reject();
            },
            &stuck);
        QCOMPARE(add_alert::show_add_alert(nullptr), std::nullopt);
        QCOMPARE(icon_kind, QString("question"));
        // The message may be evaluated even when the check passes, so front() is guarded against
        // an empty list.
        QVERIFY2(squeezed.isEmpty(), qPrintable(squeezed.isEmpty() ? QString() : squeezed.front().first));
    }
};

QTEST_MAIN(TestAddAlert)
#include "test_add_alert.moc"
