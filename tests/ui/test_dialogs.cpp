/*
 * Checks the update dialog through its public members and its child labels: the wording and window
 * flags of mandatory and optional updates, how byte counts become a bar value and a status line,
 * and which ways of dismissing it work. Each test builds its own dialog on the stack, so no dialog
 * state passes from one to the next.
 */
#include <QtTest>

#include <QLabel>
#include <QProgressBar>

#include "ui/dialogs.h"

using ui::UpdateProgressDialog;

namespace {
// Typed qint64 so that products such as 5000 * MiB, which overflow a 32-bit int, stay exact and
// match the qint64 columns.
constexpr qint64 MiB = 1048576;

// Gathers the text of every QLabel below the dialog, nested ones too, in findChildren order. The
// tests compare by index, so adding or reordering labels changes their results.
QStringList label_texts(const QDialog& d)
{
    QStringList out;
    for (const QLabel* label : d.findChildren<QLabel*>())
        out << label->text();
    return out;
}
} // namespace

class TestDialogs final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void texts_follow_mandatory()
    {
        UpdateProgressDialog critical("2.1.0", nullptr, true);
        QCOMPARE(critical.windowTitle(), QString("Критическое обновление"));
        QCOMPARE(label_texts(critical),
                 QStringList({"⚠️  Критическое обновление до версии 2.1.0",
                              "Критическое обновление. Не закрывайте приложение.\n"
                              "После завершения оно автоматически перезапустится.",
                              "Подготовка..."}));
        QVERIFY(critical.mandatory);
        QVERIFY(critical.isModal());
        QCOMPARE(critical.minimumWidth(), 440);
        // The whole flag set is compared. CustomizeWindowHint drops the default decorations and
        // only the title is asked for again, so no close button is requested.
        QCOMPARE(critical.windowFlags(), Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

        UpdateProgressDialog optional("?");
        QCOMPARE(optional.windowTitle(), QString("Обновление"));
        // value() gives an empty string for a missing index, so a lost label fails the comparison
        // instead of reading out of range.
        QCOMPARE(label_texts(optional).value(0), QString("🚀  Обновление до версии ?"));
        QCOMPARE(label_texts(optional).value(1),
                 QString("Приложение обновляется.\nПосле завершения оно автоматически перезапустится."));
        QVERIFY(!optional.mandatory);
        QCOMPARE(optional.progress->value(), 0);
        QCOMPARE(optional.progress->maximum(), 100);
        QCOMPARE(optional.progress->height(), 24);
        QCOMPARE(optional.status->text(), QString("Подготовка..."));
    }

    void progress_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("status");
        // Each row starts from a report of 5 of 10 bytes (bar 50).
        const QString before = "Загрузка: 0.0 / 0.0 МБ (50%)";
        // The casts matter, since a cell's type must match its column's. A total of zero or less
        // leaves the bar and text of the earlier report.
        QTest::newRow("zero total") << qint64(0) << qint64(0) << 50 << before;
        QTest::newRow("negative total") << qint64(100) << qint64(-1) << 50 << before;
        QTest::newRow("a third of three bytes") << qint64(1) << qint64(3) << 33 << "Загрузка: 0.0 / 0.0 МБ (33%)";
        QTest::newRow("a third of three MiB") << MiB << 3 * MiB << 33 << "Загрузка: 1.0 / 3.0 МБ (33%)";
        // 29 * 100 / 100 is exactly 29, while 29 / 100.0 * 100 lands just below 29 in doubles and
        // would truncate to 28.
        QTest::newRow("multiply before dividing") << qint64(29) << qint64(100) << 29 << "Загрузка: 0.0 / 0.0 МБ (29%)";
        // The text shows 200%, but QProgressBar ignores a value above its maximum, so the bar
        // stays at 50.
        QTest::newRow("over the total") << qint64(2) << qint64(1) << 50 << "Загрузка: 0.0 / 0.0 МБ (200%)";
        QTest::newRow("complete") << 10 * MiB << 10 * MiB << 100 << "Загрузка: 10.0 / 10.0 МБ (100%)";
        QTest::newRow("rounded megabytes") << qint64(1572864) << 10 * MiB << 15 << "Загрузка: 1.5 / 10.0 МБ (15%)";
        QTest::newRow("large file") << 2500 * MiB << 5000 * MiB << 50 << "Загрузка: 2500.0 / 5000.0 МБ (50%)";
    }
    void progress()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, bar);
        QFETCH(QString, status);
        UpdateProgressDialog d("2.1.0");
        d.set_progress(5, 10);
        d.set_progress(done, total);
        QCOMPARE(d.progress->value(), bar);
        QCOMPARE(d.status->text(), status);
    }

    void status_leaves_the_bar()
    {
        UpdateProgressDialog d("2.1.0");
        d.set_progress(7, 10);
        d.set_status("Установка...");
        QCOMPARE(d.status->text(), QString("Установка..."));
        QCOMPARE(d.progress->value(), 70);
    }

    void close_requests_are_refused_until_allowed()
    {
        for (bool mandatory : {true, false}) {
            UpdateProgressDialog d("2.1.0", nullptr, mandatory);
            d.show();
            QVERIFY(QTest::qWaitForWindowExposed(&d));
            // close() returns false when the dialog refuses the close event. hide() makes no such
            // request, so it works before allow_close().
            QVERIFY(!d.close());
            QVERIFY(d.isVisible());
            d.hide();
            QVERIFY(!d.isVisible());
            d.show();
            d.allow_close();
            QVERIFY(d.close());
            QVERIFY(!d.isVisible());
        }
    }

    void escape_still_hides()
    {
        UpdateProgressDialog d("2.1.0", nullptr, true);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // QDialog answers Escape with reject(), which hides the dialog and sets Rejected, even
        // though allow_close() was not called.
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
