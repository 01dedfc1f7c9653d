#include <QtTest>

#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QWidget>

#include "ui/step_dialog.h"

using ui::StepDialog;

class TestStepDialog final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A job's progress moves the bar without running the event loop: nothing
    // posted meanwhile (a job's result, a click) is delivered inside the update.
    void progress_runs_no_event_loop()
    {
        QWidget window;
        window.show();
        StepDialog step;
        step.open(&window, "Загрузка обложек...", "Загрузка обложек", 3);
        bool delivered = false;
        QMetaObject::invokeMethod(
            &window, [&] { delivered = true; }, Qt::QueuedConnection);
        step.set_value(1);
        step.set_maximum(4);
        step.set_value(2);
        step.set_label("Сохранение настроек галереи...");
        QVERIFY(!delivered);
        QCOMPARE(step.value(), 2);
        QCOMPARE(step.maximum(), 4);
        QTRY_VERIFY(delivered);
    }

    void opens_window_modal_and_closes()
    {
        QWidget window;
        window.show();
        StepDialog step;
        QVERIFY(!step.is_open());
        step.set_value(5); // nothing open: nothing happens
        QCOMPARE(step.value(), 0);

        step.open(&window, "Публикация галереи...", "Публикация галереи", 100);
        QPointer<QProgressDialog> first = step.dialog();
        QVERIFY(first && first->isVisible());
        QCOMPARE(first->windowModality(), Qt::WindowModal);
        QCOMPARE(first->windowTitle(), QString("Публикация галереи"));
        QCOMPARE(first->labelText(), QString("Публикация галереи..."));
        QVERIFY(!first->findChild<QPushButton*>());
        step.set_value(250);
        QCOMPARE(step.value(), 100);
        step.set_value(-3);
        QCOMPARE(step.value(), 0);

        // A second step replaces the first; a busy bar has no range; a cancel text gives a button.
        step.open(&window, "Сохранение изменений...", "Обновление галереи", 0, "Отмена");
        QVERIFY(step.dialog() != first);
        QVERIFY(!first || !first->isVisible());
        QCOMPARE(step.maximum(), 0);
        QSignalSpy cancelled(step.dialog(), &QProgressDialog::canceled);
        step.dialog()->findChild<QPushButton*>()->click();
        QCOMPARE(cancelled.size(), 1);

        QPointer<QProgressDialog> second = step.dialog();
        step.close();
        QVERIFY(!step.is_open());
        QVERIFY(!step.dialog());
        QTRY_VERIFY(!first && !second);
        step.close(); // closing twice is harmless
    }

    // Esc and the window's close do what the cancel button does: without one
    // the dialog of running work stays up until its step closes it.
    void escape_and_close_do_not_hide_running_work_data()
    {
        QTest::addColumn<QString>("cancel_text");
        QTest::addColumn<bool>("escape"); // else the window's close
        QTest::newRow("no cancel button, Esc") << QString() << true;
        QTest::newRow("no cancel button, close") << QString() << false;
        QTest::newRow("cancel button, Esc") << QString("Отмена") << true;
        QTest::newRow("cancel button, close") << QString("Отмена") << false;
    }
    void escape_and_close_do_not_hide_running_work()
    {
        QFETCH(QString, cancel_text);
        QFETCH(bool, escape);
        QWidget window;
        window.show();
        StepDialog step;
        step.open(&window, "Публикация галереи...", "Публикация галереи", 100, cancel_text);
        QSignalSpy cancelled(step.dialog(), &QProgressDialog::canceled);
        if (escape)
            QTest::keyClick(step.dialog(), Qt::Key_Escape);
        else
            step.dialog()->close();
        QCOMPARE(cancelled.size(), cancel_text.isEmpty() ? 0 : 1);
        if (cancel_text.isEmpty()) {
            QVERIFY(step.is_open());
            QVERIFY(step.dialog()->isVisible());
        }
    }
};

QTEST_MAIN(TestStepDialog)
#include "test_step_dialog.moc"
