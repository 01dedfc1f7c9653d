/*
 * Checks the balance top-up dialog from three sides: the widgets a fresh dialog holds, how its
 * layout behaves when the window is widened, and what the opening function returns however the
 * user closes it. The Russian interface texts are compared whole, so a change of wording in the
 * dialog has to be repeated here. The closing test arms a callback first and then makes the modal
 * call, because that call does not return until the dialog has been closed.
 */
#include <QtTest>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "ui/balance_dialog.h"
#include "ui/modal_driver.h"

using ui::BalanceDialog;

namespace {

// The match is on the whole text, and the search goes through nested children too. With no match
// it returns null, so callers verify the pointer before they use it.
QLabel* label_with_text(const QWidget& dialog, const QString& text)
{
    for (QLabel* label : dialog.findChildren<QLabel*>())
        if (label->text() == text)
            return label;
    return nullptr;
}

} // namespace

class TestBalanceDialog final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void without_a_parent_it_is_modal_titled_and_wide_enough()
    {
        BalanceDialog dialog;
        QCOMPARE(dialog.parentWidget(), nullptr);
        QCOMPARE(dialog.windowTitle(), QString("Пополнение баланса"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.minimumWidth(), 480);

        QLabel* title = label_with_text(dialog, "💰 Пополнение баланса");
        QVERIFY(title);
        QCOMPARE(title->styleSheet(), QString("font-size: 14pt; font-weight: bold;"));
        QLabel* info =
            label_with_text(dialog, "Для пополнения баланса оплатите по QR-коду ниже или свяжитесь с менеджером.");
        QVERIFY(info);
        QVERIFY(info->wordWrap());
        QLabel* qr = label_with_text(dialog, "QR будет здесь");
        QVERIFY(qr);
        QCOMPARE(qr->minimumSize(), QSize(240, 240));
        QCOMPARE(qr->maximumSize(), QSize(240, 240));
        const QList<QPushButton*> buttons = dialog.findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons[0]->text(), QString("Закрыть"));
        QCOMPARE(buttons[0]->property("class").toString(), QString("primary"));
        // Nothing is fetched or shown beyond these four widgets.
        QCOMPARE(dialog.findChildren<QLabel*>().size(), 3);
    }

    void widening_keeps_the_placeholder_square_and_centred()
    {
        BalanceDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The instructions wrap: the dialog opens at its minimum width.
        QCOMPARE(dialog.width(), 480);
        dialog.resize(900, 700);
        // A shown window may get its new size only after the event loop has run, so the width and
        // the placeholder's size are polled rather than read once.
        QTRY_COMPARE(dialog.width(), 900);
        QLabel* qr = label_with_text(dialog, "QR будет здесь");
        QTRY_COMPARE(qr->size(), QSize(240, 240));
        // One pixel of slack covers the rounding of integer centres when the widths differ in
        // parity.
        QVERIFY(std::abs(qr->geometry().center().x() - dialog.rect().center().x()) <= 1);
        // The close button spans the layout's width.
        QPushButton* close = dialog.findChild<QPushButton*>();
        QCOMPARE(close->width(), 900 - 2 * 24);
    }

    void every_way_of_closing_returns_true_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("the close button") << "button";
        QTest::newRow("the window's close control") << "close";
        QTest::newRow("Escape") << "escape";
    }

    void every_way_of_closing_returns_true()
    {
        QFETCH(QString, how);
        QWidget parent;
        parent.show();
        // Starts at a value that is neither Accepted (1) nor Rejected (0), so a callback that
        // never ran cannot pass as a result.
        int result = -1;
        QWidget* seen_parent = nullptr;
        bool stuck = false;
        when_modal_shows<BalanceDialog>(
            [&](BalanceDialog* dialog) {
                seen_parent = dialog->parentWidget();
                if (how == "button")
                    dialog->findChild<QPushButton*>()->click();
                else if (how == "close")
                    dialog->close();
                else
                    QTest::keyClick(dialog, Qt::Key_Escape);
                // Taken inside the callback, right after the closing action, because
                // open_balance_dialog hands back only a bool.
                result = dialog->result();
            },
            &stuck);
        QVERIFY(ui::open_balance_dialog(&parent));
        QVERIFY(!stuck);
        QCOMPARE(seen_parent, &parent);
        // Only the button accepts; closing the window and Escape reject. The opening function
        // returns true in all three rows, so its caller cannot tell them apart.
        QCOMPARE(result, how == "button" ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }
};

QTEST_MAIN(TestBalanceDialog)
#include "test_balance_dialog.moc"
