/*
 * Table-driven Qt tests that pin the exact text core::formatters makes of prices, dates, byte
 * sizes and Russian noun forms. A slot ending in _data fills a table, and Qt Test then runs the
 * slot of the same name once per row, where QFETCH reads the columns by name and type. The
 * formatters return std::string, which is turned into QString as UTF-8 before the comparison.
 * Input that must be refused is tested in slots of its own. The rows share no state, so they can
 * be added or reordered freely.
 */
#include <QtTest>

#include <limits>

#include "core/formatters.h"

namespace fmt = core::formatters;
using core::Json;

// Lets a Json travel inside a QVariant, which is how Qt Test stores table cells; the Json columns
// below would not compile without it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Json)

class TestFormatters final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A fraction is cut toward zero, neither rounded nor floored: 1234.99 gives 1 234 and -5.7
    // gives -5. The dash depends on the value before the cut, so 0.4 prints as "0 ₽" even with
    // dash_for_zero, and the text "0" does too.
    void price_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<bool>("dash_for_zero");
        QTest::addColumn<QString>("text");
        QTest::newRow("12345") << Json(12345) << false << "12 345 ₽";
        QTest::newRow("1234567") << Json(1234567) << false << "1 234 567 ₽";
        QTest::newRow("999") << Json(999) << false << "999 ₽";
        QTest::newRow("1000") << Json(1000) << false << "1 000 ₽";
        QTest::newRow("1234.99 is cut") << Json(1234.99) << false << "1 234 ₽";
        QTest::newRow("-1500") << Json(-1500) << false << "-1 500 ₽";
        QTest::newRow("-5.7 is cut toward zero") << Json(-5.7) << false << "-5 ₽";
        QTest::newRow("-999999") << Json(-999999) << false << "-999 999 ₽";
        QTest::newRow("0") << Json(0) << false << "0 ₽";
        QTest::newRow("0 with dash_for_zero") << Json(0) << true << "—";
        QTest::newRow("0.0 with dash_for_zero") << Json(0.0) << true << "—";
        QTest::newRow("false with dash_for_zero") << Json(false) << true << "—";
        QTest::newRow("0.4 with dash_for_zero") << Json(0.4) << true << "0 ₽";
        QTest::newRow("text 0 is not zero") << Json("0") << true << "0 ₽";
        QTest::newRow("whole-number text") << Json(" 2500 ") << false << "2 500 ₽";
        QTest::newRow("missing") << Json() << false << "—";
        // This value has no positive counterpart in int64, so code that negates it before grouping
        // the digits would overflow.
        QTest::newRow("int64 min") << Json(std::numeric_limits<std::int64_t>::min()) << false
                                   << "-9 223 372 036 854 775 808 ₽";
    }
    void price()
    {
        QFETCH(Json, value);
        QFETCH(bool, dash_for_zero);
        QFETCH(QString, text);
        // The second argument decides what a missing value does: with true it becomes a dash, with
        // false, as in price_errors, it throws.
        QCOMPARE(QString::fromStdString(fmt::format_price(value, true, dash_for_zero)), text);
    }

    void price_errors_data()
    {
        QTest::addColumn<Json>("value");
        QTest::newRow("missing without dash") << Json();
        // As text 12.5 is refused, although a number with a fraction is cut.
        QTest::newRow("not a whole number text") << Json("12.5");
        QTest::newRow("infinite") << Json(std::numeric_limits<double>::infinity());
        QTest::newRow("a list") << Json::array({1});
    }
    void price_errors()
    {
        QFETCH(Json, value);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, fmt::format_price(value, false));
    }

    // The written clock time is rearranged, not converted: an offset is accepted but shifts
    // nothing. Input that does not parse in full, or names a day or hour that does not exist,
    // comes back unchanged.
    void date_data()
    {
        QTest::addColumn<Json>("iso");
        QTest::addColumn<QString>("text");
        QTest::newRow("Z") << Json("2026-10-19T20:33:00Z") << "19.10.2026 20:33";
        QTest::newRow("offset, fraction: no conversion")
            << Json("2026-10-19T20:33:41.123456+03:00") << "19.10.2026 20:33";
        QTest::newRow("seconds dropped") << Json("2026-10-19T20:33:59") << "19.10.2026 20:33";
        QTest::newRow("space and minutes") << Json("2026-10-19 20:33") << "19.10.2026 20:33";
        QTest::newRow("date only") << Json("2026-10-19") << "19.10.2026 00:00";
        QTest::newRow("negative offset") << Json("2026-01-02T03:04:05-05:30") << "02.01.2026 03:04";
        QTest::newRow("29 February of a leap year") << Json("2024-02-29T10:00") << "29.02.2024 10:00";
        QTest::newRow("empty") << Json("") << "—";
        QTest::newRow("missing") << Json() << "—";
        QTest::newRow("month 13") << Json("2026-13-01") << "2026-13-01";
        QTest::newRow("29 February otherwise") << Json("2026-02-29") << "2026-02-29";
        QTest::newRow("hour 24") << Json("2026-10-19T24:00") << "2026-10-19T24:00";
        QTest::newRow("hour only") << Json("2026-10-19T20") << "2026-10-19T20";
        QTest::newRow("trailing text") << Json("2026-10-19T20:33:00Zx") << "2026-10-19T20:33:00Zx";
        QTest::newRow("Z twice") << Json("2026-10-19T20:33:00ZZ") << "2026-10-19T20:33:00ZZ";
        QTest::newRow("words") << Json("вчера") << "вчера";
        QTest::newRow("not text") << Json(20261019) << "20261019";
    }
    void date()
    {
        QFETCH(Json, iso);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(fmt::format_date(iso)), text);
    }

    void size_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 Б";
        QTest::newRow("1023") << qint64(1023) << "1023 Б";
        QTest::newRow("1024") << qint64(1024) << "1.0 КБ";
        QTest::newRow("1536") << qint64(1536) << "1.5 КБ";
        // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, still below the next
        // unit, and then prints as 1024.0.
        QTest::newRow("1048575 stays in КБ") << qint64(1048575) << "1024.0 КБ";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 МБ";
        // 1310720 / 1048576 is exactly 1.25, a true tie, so it shows the rounding rule: 1.2 here,
        // and 1.8 for 1.75 below.
        QTest::newRow("1.25 МБ halfway goes to even") << qint64(1310720) << "1.2 МБ";
        QTest::newRow("1.75 КБ halfway goes to even") << qint64(1792) << "1.8 КБ";
        QTest::newRow("just under a gibibyte") << qint64(1073741823) << "1024.0 МБ";
        QTest::newRow("1073741824") << qint64(1073741824) << "1.00 ГБ";
        QTest::newRow("one tebibyte") << qint64(1) * 1024 * 1024 * 1024 * 1024 << "1024.00 ГБ";
        QTest::newRow("-5") << qint64(-5) << "-5 Б";
    }
    void size()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(fmt::format_size(bytes)), text);
    }

    void noun_forms_data()
    {
        QTest::addColumn<Json>("n");
        QTest::addColumn<QString>("form");
        for (int n : {1, 21, 101, 1001, -1})
            QTest::addRow("%d", n) << Json(n) << "книга";
        for (int n : {2, 3, 4, 22, 34, -3})
            QTest::addRow("%d", n) << Json(n) << "книги";
        // The last two digits are looked at before the last one: 111 ends in 11 and takes this
        // form, while 101 ends in 01 and takes the first. The sign plays no part.
        for (int n : {0, 5, 9, 10, 20, 25, 11, 12, 14, 19, 111, 112, -11})
            QTest::addRow("%d", n) << Json(n) << "книг";
        QTest::newRow("2.9 is cut to 2") << Json(2.9) << "книги";
        QTest::newRow("text 21") << Json("21") << "книга";
        QTest::newRow("int64 min") << Json(std::numeric_limits<std::int64_t>::min()) << "книг";
    }
    void noun_forms()
    {
        QFETCH(Json, n);
        QFETCH(QString, form);
        QCOMPARE(QString::fromStdString(fmt::plural(n, "книга", "книги", "книг")), form);
    }

    void noun_form_of_a_non_number_is_an_error()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, fmt::plural(Json("два"), "книга", "книги", "книг"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, fmt::plural(Json(), "книга", "книги", "книг"));
    }
};

QTEST_GUILESS_MAIN(TestFormatters)
#include "test_formatters.moc"
