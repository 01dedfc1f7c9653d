/*
 * Drives the orders history page through its real widgets and compares their texts, rows and
 * states with exact expected values. The first half feeds hand-written JSON orders straight into
 * the page to check the formatting helpers, filters, table rows, summary and detail panels. The
 * second half signs in an account, fills the local cache and lets the page sync with one lab
 * server that runs for the whole class and can be told to fail, stall or shorten its answer.
 * Before each test the home folder, server state and recorded message boxes are renewed, so a test
 * sees just what it set up itself. A test that needs a cached history signs in first and caches
 * afterwards, because the cache belongs to the account signed in at that moment.
 */
#include <QtTest>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <ctime>
#include <filesystem>
#include <memory>

#include "core/client_config.h"
#include "core/lab_server_fixture.h"
#include "core/orders_history.h"
#include "core/stdout_capture.h"
#include "core/text_convert.h"
#include "core/uploader.h"
#include "ui/balance_dialog.h"
#include "ui/jobs.h"
#include "ui/main_window.h"
#include "ui/orders_tab.h"
#include "ui/modal_driver.h"
#include "ui/prompt.h"
#include "temp_home.h"
#include "test_files.h"

using core::Json;
using ui::OrdersTab;
namespace fs = std::filesystem;

using core::to_qstring;

namespace {

Json J(const char* text)
{
    return Json::parse(text);
}

// The eight cell texts of a row, joined with " | ".
QString row_text(const OrdersTab& tab, int row)
{
    QStringList cells;
    for (int column = 0; column < 8; ++column) {
        const QTableWidgetItem* item = tab.table->item(row, column);
        cells << (item ? item->text() : QStringLiteral("<none>"));
    }
    return cells.join(QStringLiteral(" | "));
}

// An opened order has its panel as a cell widget in column 0 of the row below it. The row here
// counts table rows, panels included, not orders. The result is null when that cell holds no
// QLabel, so tests also use it to ask whether a row is a panel.
QLabel* detail_panel(const OrdersTab& tab, int row)
{
    return qobject_cast<QLabel*>(tab.table->cellWidget(row, 0));
}

// Picks an entry by its stored value, so tests don't depend on the shown wording. Choosing the
// entry that is already current emits no change signal and so triggers no new filtering. A failed
// QVERIFY here marks the test as failed but returns from this helper alone; the caller runs on.
void select_data(QComboBox* combo, const QString& data)
{
    const int index = combo->findData(data);
    QVERIFY(index >= 0);
    combo->setCurrentIndex(index);
}

int my_orders_requests(const LabServerFixture& lab)
{
    // The path in the log carries no query string, so plain equality is enough; the full address
    // with its parameters stands under "target". The comparison yields a bool, which adds 1 for a
    // match.
    int n = 0;
    for (const Json& entry : lab.requests())
        n += entry["path"] == "/api/my-orders";
    return n;
}

// Opens a div that it doesn't close: an expected text has to add the escaped comment and then
// "</div>".
const QString COMMENT_STYLE = "<div style='margin:6px 0; padding:8px 12px; background:#1e1e1e; border-left:3px solid "
                              "#e67e22; border-radius:4px;'><b>Комментарий клиента:</b> ";
// Expected when the items are absent or an empty list. A list that holds just unsupported items
// gives the bare heading instead.
const QString NO_ITEMS = "<b>Состав заказа:</b><br>&nbsp;&nbsp;<i>Позиции отсутствуют</i>";

} // namespace

// QtTest runs the private slots in order of declaration and pairs a slot with the one of the same
// name ending in _data. init() and cleanup() run around each data row as well, so rows can't
// influence one another through the home folder or the recorded boxes.
class TestOrdersTab final : public QObject {
    Q_OBJECT

private:
    // Started once and kept for the life of the class, so accounts registered by earlier tests may
    // still exist in later ones.
    LabServerFixture _lab;
    std::unique_ptr<TempHome> _home;
    // Filled by the script that init() installs. A test can then prove that a failure was reported
    // in the page itself and opened no message box.
    QList<ui::prompt::BoxRequest> _boxes;
    // Runs on across tests and is not reset in init(), which keeps the phone numbers distinct for
    // the whole run.
    int _accounts = 0;

    // Orders in the signed-in account's cache (the anonymous one without a
    // client record).
    static void cache(const Json& orders, const Json& last_sync = nullptr)
    {
        // A failed write marks the test as failed, yet leaves just this helper. The null last_sync
        // used by default means a history without a known sync time.
        QVERIFY(core::orders_history::_write_history(
            Json{{"orders", orders}, {"last_sync", last_sync}, {"total_orders", orders.size()}, {"total_sum", 0}}));
    }

    // A real account on the stand-in, signed in here.
    std::string sign_in()
    {
        // One server for the whole run: a new phone for each account.
        const std::string id = _lab.register_account("+7900100" + std::to_string(1000 + ++_accounts));
        // From here on, calls that take no account id, such as the cache writes, work for this
        // account. Tests therefore call this before they fill the cache or build a page that has
        // to sync.
        core::client_config::save_client_data(Json{{"client_id", id}, {"fio", "Тестовый Клиент"}});
        return id;
    }

    // Sends one small order to the stand-in as the send dialog does.
    void upload(const std::string& client_id, const Json& info)
    {
        // What the page later shows comes from the info object. The folder needs just some file to
        // send, so one small book page serves for the order of prints too.
        const fs::path folder = _home->path() / "order_to_send";
        // A test may upload twice; clearing the folder keeps files of the first order out of the
        // second.
        fs::remove_all(folder);
        test_files::put(folder / "book_001" / "001-00.jpg", "jpeg bytes");
        core::uploader::upload_order_from_folder(folder, Json(client_id), "Тестовый Клиент", info);
    }

    // Puts orders straight into the page and draws them, with neither cache nor server in between.
    // The tests that use it sign nobody in, so a sync timer that fires while they run the event
    // loop finds no account and can't replace these orders.
    static std::unique_ptr<OrdersTab> tab_with(const Json& orders)
    {
        auto tab = std::make_unique<OrdersTab>();
        tab->orders = orders;
        tab->_render_table();
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The user's zone for the period filters: UTC+5 all year round.
        qputenv("TZ", "Asia/Yekaterinburg");
        // Changing the variable alone is not enough: the C library may have read the zone already,
        // and tzset() makes it read the variable again.
        tzset();
        // Guards the expected dates below. On a system that lacks this zone's data the offset
        // would not be five hours, and many date tests would fail for a reason hard to see.
        QCOMPARE(QDateTime(QDate(2026, 10, 18), QTime(12, 0)).offsetFromUtc(), 5 * 3600);
        // A failure in initTestCase() makes QtTest skip the test functions, so a server that
        // doesn't start is reported once, with its own error text.
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
    }

    void init()
    {
        // The new home comes first, so whatever the test writes afterwards starts from an empty
        // folder.
        _home = std::make_unique<TempHome>();
        // Needed again for each test because some of them override the server settings with an
        // unreachable server or a different certificate file.
        _lab.install();
        // Tests that count requests or plan a fault rely on this: they expect a log that starts
        // empty and no fault left over from the test before.
        _lab.reset();
        _boxes.clear();
        // Notes each box request and answers 0 at once, so a test isn't held up by a box waiting
        // for a user.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return 0;
        });
    }

    void cleanup()
    {
        // The script refers to this object's list, so it is removed as soon as the test ends.
        // cleanup() also runs after a failed test, which keeps one failure from spreading to the
        // next.
        ui::prompt::set_box_script({});
        ui::shell_services() = ui::default_shell_services();
        _home.reset();
    }

    // ---- texts

    void texts_data()
    {
        // The value column holds JSON source, not plain text: "2500" with its quotes is a JSON
        // string, while 2500 without them is a number. This lets one string column carry every
        // JSON type.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // The ampersand is escaped even where the text already looks like an entity, so "&amp;"
        // becomes "&amp;amp;" and is displayed just as it was typed. The single quote stays as it
        // is.
        QTest::newRow("escape: markup characters") << "escape"
                                                   << "\"<b>\\\"Tom\\\" & 'Jerry'</b> &amp;\""
                                                   << "&lt;b&gt;&quot;Tom&quot; &amp; 'Jerry'&lt;/b&gt; &amp;amp;";
        QTest::newRow("escape: empty text") << "escape"
                                            << R"("")"
                                            << "";
        QTest::newRow("escape: null") << "escape"
                                      << "null"
                                      << "";
        // Zero counts as no text and gives an empty string, like null, while other numbers are
        // written out.
        QTest::newRow("escape: zero") << "escape"
                                      << "0"
                                      << "";
        QTest::newRow("escape: a number") << "escape"
                                          << "5"
                                          << "5";
        QTest::newRow("price: zero") << "price"
                                     << "0"
                                     << "—";
        QTest::newRow("price: null") << "price"
                                     << "null"
                                     << "—";
        // The fraction is dropped, not rounded: 12345.9 gives 12 345 and not 12 346.
        QTest::newRow("price: fraction cut") << "price"
                                             << "12345.9"
                                             << "12 345 ₽";
        QTest::newRow("price: one") << "price"
                                    << "1"
                                    << "1 ₽";
        // The dash for zero is decided on the value before its fraction is cut. 0.4 is not zero,
        // so it is shown as 0 ₽ and not as a dash.
        QTest::newRow("price: below one") << "price"
                                          << "0.4"
                                          << "0 ₽";
        QTest::newRow("price: negative") << "price"
                                         << "-1500"
                                         << "-1 500 ₽";
        // Text that reads as a number is accepted as an amount. A word, a list or a boolean is
        // not, and true in particular doesn't turn into 1.
        QTest::newRow("price: numeric text") << "price"
                                             << R"("2500")"
                                             << "2 500 ₽";
        QTest::newRow("price: a word") << "price"
                                       << R"("много")"
                                       << "—";
        QTest::newRow("price: a list") << "price"
                                       << "[1]"
                                       << "—";
        QTest::newRow("price: true") << "price"
                                     << "true"
                                     << "—";
        QTest::newRow("price: too large") << "price"
                                          << "1e300"
                                          << "—";
        QTest::newRow("format: empty") << "format"
                                       << R"("")"
                                       << "—";
        QTest::newRow("format: null") << "format"
                                      << "null"
                                      << "—";
        // A known size gets the multiplication sign, while an unknown one is passed on with its
        // letter x. That is why 10x15 and 30x40 keep the letter in the detail texts further down.
        QTest::newRow("format: known") << "format"
                                       << R"("21x21")"
                                       << "21×21";
        QTest::newRow("format: unknown") << "format"
                                         << R"("30x30")"
                                         << "30x30";
        // The lab writes UTC; the user reads local time (UTC+5 here).
        QTest::newRow("date: Z in local time") << "date"
                                               << R"("2026-10-19T20:33:05Z")"
                                               << "20.10.2026 01:33";
        // 20:33 at +03:00 is 17:33 UTC, which is 22:33 on the user's clock at UTC+5.
        QTest::newRow("date: an offset in local time") << "date"
                                                       << R"("2026-10-19T20:33:05+03:00")"
                                                       << "19.10.2026 22:33";
        // Without an offset there is nothing to convert from, so the time is taken as local
        // already and keeps its 20:33.
        QTest::newRow("date: no offset as written") << "date"
                                                    << R"("2026-10-19T20:33:05")"
                                                    << "19.10.2026 20:33";
        // A date that can't be read is shown as it came, so the user still sees something; null
        // has no text to show and gives the dash.
        QTest::newRow("date: unreadable") << "date"
                                          << R"("вчера")"
                                          << "вчера";
        QTest::newRow("date: null") << "date"
                                    << "null"
                                    << "—";
    }

    void texts()
    {
        QFETCH(QString, function);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        const Json v = Json::parse(value.toStdString());
        QString got;
        // Any name other than the three tested here ends in the date formatter, so a new row has
        // to spell its function name exactly.
        if (function == "escape")
            got = ui::orders::_escape(v);
        else if (function == "price")
            got = ui::orders::_fmt_price(v);
        else if (function == "format")
            got = ui::orders::_fmt_format(v);
        else
            got = ui::orders::_fmt_date(v);
        QCOMPARE(got, expected);
    }

    void local_day_of_an_order_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QDate>("expected");
        // 21:00 UTC is 02:00 at UTC+5, already the 19th. The period filters count this day and not
        // the date written in the text.
        QTest::newRow("UTC evening is the next local day") << R"("2026-10-18T21:00:00Z")" << QDate(2026, 10, 19);
        // 01:30 at +03:00 is 22:30 UTC on the 18th and 03:30 local on the 19th.
        QTest::newRow("another offset") << R"("2026-10-19T01:30:00+03:00")" << QDate(2026, 10, 19);
        QTest::newRow("UTC morning") << R"("2026-10-18T05:00:00.123456+00:00")" << QDate(2026, 10, 18);
        // A bare date carries no time that could be shifted, so it stands for that very local day.
        QTest::newRow("date alone") << R"("2026-10-18")" << QDate(2026, 10, 18);
        QTest::newRow("no offset: local as written") << R"("2026-10-18T23:30:00")" << QDate(2026, 10, 18);
        QTest::newRow("a word") << R"("вчера")" << QDate();
        // An impossible day is refused and not rolled over into March.
        QTest::newRow("no such day") << R"("2026-02-30")" << QDate();
        QTest::newRow("empty") << R"("")" << QDate();
        QTest::newRow("null") << "null" << QDate();
        // A number is no date, even when its digits look like one.
        QTest::newRow("a number") << "20261018" << QDate();
    }

    void local_day_of_an_order()
    {
        QFETCH(QString, date);
        QFETCH(QDate, expected);
        const std::optional<QDate> day = ui::orders::order_local_date(Json::parse(date.toStdString()));
        // An empty optional is turned into an invalid QDate, the same value the rows use for "no
        // date", so one comparison covers both outcomes.
        QCOMPARE(day.value_or(QDate()), expected);
    }

    // ---- filters

    void filters_list_their_items()
    {
        OrdersTab tab;
        QStringList texts, data;
        for (int i = 0; i < tab.period_combo->count(); ++i) {
            texts << tab.period_combo->itemText(i);
            data << tab.period_combo->itemData(i).toString();
        }
        QCOMPARE(texts, QStringList({"За всё время", "Сегодня", "Месяц", "Год"}));
        // These stored values, not the Russian labels, are what the tests select by.
        QCOMPARE(data, QStringList({"all", "day", "month", "year"}));
        texts.clear();
        data.clear();
        for (int i = 0; i < tab.format_combo->count(); ++i) {
            texts << tab.format_combo->itemText(i);
            data << tab.format_combo->itemData(i).toString();
        }
        QCOMPARE(texts, QStringList({"Все", "21×21", "26×26", "19×27", "21×31"}));
        // The empty value of the first entry stands for "no format filter".
        QCOMPARE(data, QStringList({"", "21x21", "26x26", "19x27", "21x31"}));
        QCOMPARE(tab.period_combo->currentIndex(), 0);
        QCOMPARE(tab.format_combo->currentIndex(), 0);
        QCOMPARE(tab.table->columnCount(), 8);
        QCOMPARE(tab.table->horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
        QCOMPARE(tab.table->horizontalHeader()->sectionResizeMode(7), QHeaderView::ResizeToContents);
    }

    // The period filters compare local days: the user's "today" runs from
    // local midnight to local midnight, whatever offset the order was written in.
    void period_filter_data()
    {
        // Each row fixes its own "now", because a result such as "today" depends on the clock as
        // much as on the order's date.
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("period");
        QTest::addColumn<QString>("date");
        QTest::addColumn<bool>("shown");
        const QDateTime morning(QDate(2026, 10, 19), QTime(10, 0)); // 05:00 UTC
        const QDateTime new_year(QDate(2027, 1, 1), QTime(2, 0));   // 21:00 UTC the day before
        // 19:30 UTC is 00:30 local on the 19th, so the order is today's although its written date
        // is the 18th.
        QTest::newRow("after local midnight, before UTC midnight") << morning << "day"
                                                                   << R"("2026-10-18T19:30:00Z")" << true;
        // One minute short of local midnight: 18:59 UTC is 23:59 local on the 18th.
        QTest::newRow("the local day before") << morning << "day"
                                              << R"("2026-10-18T18:59:00Z")" << false;
        QTest::newRow("own offset's next day, same local day") << morning << "day"
                                                               << R"("2026-10-19T01:30:00+03:00")" << true;
        QTest::newRow("date alone is that local day") << morning << "day"
                                                      << R"("2026-10-19")" << true;
        // 20:00 UTC on 31 December is 01:00 local on 1 January, so the order already belongs to
        // the new year.
        QTest::newRow("new year: an hour after local midnight") << new_year << "year"
                                                                << R"("2026-12-31T20:00:00Z")" << true;
        QTest::newRow("new year: same month locally") << new_year << "month"
                                                      << R"("2026-12-31T20:00:00Z")" << true;
        // 18:00 UTC is 23:00 local on 31 December. The order is three hours old and still left
        // out, since the filter compares calendar years and not a span of twelve months.
        QTest::newRow("new year: last local evening") << new_year << "year"
                                                      << R"("2026-12-31T18:00:00Z")" << false;
        // 30 September is just 19 days before "now" but lies in another calendar month, so the
        // month filter isn't a window of 30 days.
        QTest::newRow("month: earlier month") << morning << "month"
                                              << R"("2026-09-30T12:00:00Z")" << false;
        QTest::newRow("year: same year") << morning << "year"
                                         << R"("2026-01-01T00:00:00+05:00")" << true;
        // An order whose day is unknown can't be placed in any limited period. Under "all" the
        // date isn't needed, and the same order is shown.
        QTest::newRow("unreadable date: left out") << morning << "year"
                                                   << R"("вчера")" << false;
        QTest::newRow("no date: left out") << morning << "day"
                                           << "null" << false;
        QTest::newRow("all time: unreadable date shown") << morning << "all"
                                                         << R"("вчера")" << true;
    }

    void period_filter()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, period);
        QFETCH(QString, date);
        QFETCH(bool, shown);
        Json order = {{"order_id", 1}, {"price_total", 100}};
        const Json d = Json::parse(date.toStdString());
        // The null row leaves the key out altogether, which is how an order without a date is
        // tested here.
        if (!d.is_null())
            order["date"] = d;
        auto tab = tab_with(Json::array({order}));
        // The clock has to be set before the period is chosen, because the choice filters at once.
        // The drawing done earlier by tab_with() used "all", which needs no clock.
        tab->set_clock([now] { return now; });
        select_data(tab->period_combo, period);
        QCOMPARE(tab->_filtered_orders().size(), std::size_t(shown ? 1 : 0));
        // The table and the empty label take turns. isHidden() is asked because the page is never
        // shown in this test: isVisible() would be false for both.
        QCOMPARE(tab->table->isHidden(), !shown);
        QCOMPARE(tab->empty_label->isHidden(), shown);
    }

    void format_filter()
    {
        // An order passes when at least one of its items has the chosen format, whatever the
        // item's type: order 1 passes by its second item and order 4 by a canvas. The comparison
        // is case-sensitive, so "21X21" fails. Missing items, or items that are no list, simply
        // don't match.
        auto tab = tab_with(J(R"([
            {"order_id": 1, "items": [{"type": "photo", "format": "10x15"}, {"type": "book", "format": "21x21"}]},
            {"order_id": 2},
            {"order_id": 3, "items": [{"type": "book", "format": "21X21"}]},
            {"order_id": 4, "items": [{"type": "canvas", "format": "21x21"}]},
            {"order_id": 5, "items": "21x21"}
        ])"));
        QCOMPARE(tab->table->rowCount(), 5);
        select_data(tab->format_combo, "21x21");
        QCOMPARE(tab->table->rowCount(), 2);
        QCOMPARE(tab->table->item(0, 0)->text(), QString("№1"));
        QCOMPARE(tab->table->item(1, 0)->text(), QString("№4"));
        select_data(tab->format_combo, "26x26");
        QVERIFY(tab->table->isHidden());
        QVERIFY(!tab->empty_label->isHidden());
        QCOMPARE(tab->empty_label->text(), QString("Нет заказов"));
    }

    // ---- table and summary

    // clang-format off
    void order_rows_data()
    {
        // Expected rows list the columns from left to right: number and name, date, composition,
        // amount before discount, discount, difference, paid amount and the arrow that opens the
        // details.
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("expected");
        // The prints are added up, 200 + 50 = 250, and the difference is 5000 − 4500 = 500. 20:33
        // at +03:00 becomes 22:33 local.
        QTest::newRow("discounts of both kinds")
            << R"({"order_id": 123, "order_name": "Выпуск 2026", "date": "2026-10-19T20:33:00+03:00",
                   "items": [{"type": "book", "books_count": 3}, {"type": "photo", "quantity": 200},
                             {"type": "photo", "quantity": 50}, {"type": "canvas", "quantity": 2}],
                   "price_total": 4500, "price_total_base": 5000, "discount_book": 10, "discount_photo": 5})"
            << "№123 · Выпуск 2026 | 19.10.2026 22:33 | 3 книги + 250 фото + 2 холста | "
               "5 000 ₽ | К 10% / Ф 5% | −500 ₽ | 4 500 ₽ | ▼";
        // Without a base amount the paid amount fills that column too. The difference is then zero
        // and shows as a dash.
        QTest::newRow("no base amount")
            << R"({"order_id": 7, "price_total": 4500})"
            << "№7 | — | — | 4 500 ₽ | — | — | 4 500 ₽ | ▼";
        // The base stays as given even when it is below the paid amount. 4000 − 4500 is negative,
        // so no discount amount is shown.
        QTest::newRow("base below paid")
            << R"({"order_id": 7, "price_total": 4500, "price_total_base": 4000, "client_discount": 7})"
            << "№7 | — | — | 4 000 ₽ | 7% | — | 4 500 ₽ | ▼";
        QTest::newRow("all amounts zero")
            << R"({"order_id": "A-1", "price_total": 0, "price_total_base": 0})"
            << "№A-1 | — | — | — | — | — | — | ▼";
        QTest::newRow("photobook rate only")
            << R"({"order_id": 1, "discount_book": 10, "discount_photo": 0})"
            << "№1 | — | — | — | К 10% | — | — | ▼";
        QTest::newRow("print rate only")
            << R"({"order_id": 1, "discount_photo": 5})"
            << "№1 | — | — | — | Ф 5% | — | — | ▼";
        // A rate for photobooks or prints takes precedence; the client's general discount appears
        // when neither of them applies.
        QTest::newRow("rates before the client discount")
            << R"({"order_id": 1, "discount_book": 10, "client_discount": 7})"
            << "№1 | — | — | — | К 10% | — | — | ▼";
        QTest::newRow("fractional client discount")
            << R"({"order_id": 1, "client_discount": 7.5})"
            << "№1 | — | — | — | 7.5% | — | — | ▼";
        // A discount below zero is treated as none.
        QTest::newRow("negative client discount")
            << R"({"order_id": 1, "client_discount": -3})"
            << "№1 | — | — | — | — | — | — | ▼";
        QTest::newRow("empty name")
            << R"({"order_id": 123, "order_name": ""})"
            << "№123 | — | — | — | — | — | — | ▼";
        QTest::newRow("no id")
            << R"({"order_name": "Заказ №5", "price_total": 100})"
            << "№— · Заказ №5 | — | — | 100 ₽ | — | — | 100 ₽ | ▼";
        // Unusable values fall back one by one and don't spoil the row: the book with a worded
        // count drops out of the composition while the three prints beside it stay.
        QTest::newRow("amounts, rates and counts that are no numbers")
            << R"({"order_id": 9, "price_total": "много", "price_total_base": "x", "discount_book": "abc",
                   "client_discount": "?", "date": "вчера",
                   "items": [{"type": "book", "books_count": "два"}, {"type": "photo", "quantity": 3}]})"
            << "№9 | вчера | 3 фото | — | — | — | — | ▼";
        // Numeric text takes part in the arithmetic as well: 2000 − 1500 = 500.
        QTest::newRow("amounts as numeric text")
            << R"({"order_id": 9, "price_total": "1500", "price_total_base": "2000"})"
            << "№9 | — | — | 2 000 ₽ | — | −500 ₽ | 1 500 ₽ | ▼";
        QTest::newRow("fractions are cut")
            << R"({"order_id": 9, "price_total": 12345.9})"
            << "№9 | — | — | 12 345 ₽ | — | — | 12 345 ₽ | ▼";
        // Table items display plain text, so markup must reach them unescaped. The detail panel
        // renders rich text and has to escape the same name.
        QTest::newRow("markup stays text in the table")
            << R"({"order_id": 4, "order_name": "<b>Жирный</b> & Ко", "items": [{"type": "canvas", "quantity": 5}]})"
            << "№4 · <b>Жирный</b> & Ко | — | 5 холстов | — | — | — | — | ▼";
    }
    // clang-format on

    void order_rows()
    {
        QFETCH(QString, order);
        QFETCH(QString, expected);
        auto tab = tab_with(Json::array({Json::parse(order.toStdString())}));
        QCOMPARE(tab->table->rowCount(), 1);
        QCOMPARE(row_text(*tab, 0), expected);
        // Amounts are aligned right so that their digits line up; the discount and the arrow are
        // centred.
        static const Qt::Alignment ALIGN[8] = {Qt::AlignLeft,   Qt::AlignLeft,  Qt::AlignLeft,  Qt::AlignRight,
                                               Qt::AlignCenter, Qt::AlignRight, Qt::AlignRight, Qt::AlignCenter};
        for (int column = 0; column < 8; ++column)
            QCOMPARE(tab->table->item(0, column)->textAlignment(), int(ALIGN[column] | Qt::AlignVCenter));
    }

    void composition_data()
    {
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("expected");
        // Russian picks the noun form by the last digits: 1 and 21 take the singular, 2 and 22 the
        // form for few, 5 the form for many. 11 takes the form for many although it ends in 1.
        const std::pair<int, const char*> books[] = {{1, "1 книга"},  {2, "2 книги"},   {5, "5 книг"},
                                                     {11, "11 книг"}, {21, "21 книга"}, {22, "22 книги"}};
        for (const auto& [n, want] : books)
            QTest::addRow("%d books", n) << QString(R"([{"type": "book", "books_count": %1}])").arg(n) << want;
        // 12 is the trap here: it ends in 2 but takes the form for many.
        const std::pair<int, const char*> canvases[] = {
            {1, "1 холст"}, {3, "3 холста"}, {5, "5 холстов"}, {12, "12 холстов"}};
        for (const auto& [n, want] : canvases)
            QTest::addRow("%d canvases", n)
                << QString(R"([{"type": "canvas", "quantity": %1}])").arg(n) << QString(want);
        // The word for prints has one form for any number, so just the sum of the quantities
        // matters.
        QTest::newRow("prints added up") << R"([{"type": "photo", "quantity": 200}, {"type": "photo", "quantity": 50}])"
                                         << "250 фото";
        // A book without a count is left out of the short composition. The detail panel, by
        // contrast, lists such an item with 0 books.
        QTest::newRow("book without a count") << R"([{"type": "book"}, {"type": "photo", "quantity": 1}])"
                                              << "1 фото";
        // Item types other than the three known ones, and entries that are no objects, add
        // nothing. If nothing remains, the dash is shown.
        QTest::newRow("other types only") << R"([{"type": "complex_book", "books_count": 3}, 5])"
                                          << "—";
        QTest::newRow("empty") << "[]"
                               << "—";
        QTest::newRow("not a list") << R"("три книги")"
                                    << "—";
    }

    void composition()
    {
        QFETCH(QString, items);
        QFETCH(QString, expected);
        QCOMPARE(OrdersTab::_format_order_summary(Json::parse(items.toStdString())), expected);
    }

    void summary_data()
    {
        QTest::addColumn<QString>("orders");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no orders") << "[]"
                                   << "💰 <b>Всего заказов:</b> 0   ·   <b>Общая сумма:</b> —";
        QTest::newRow("two orders")
            << R"([{"order_id": 1, "price_total": 1500}, {"order_id": 2, "price_total": 3500}])"
            << "💰 <b>Всего заказов:</b> 2   ·   <b>Общая сумма:</b> 5 000 ₽";
        // Both a worded amount and a missing one add 0 to the sum, but their orders still count,
        // so the total is 3.
        QTest::newRow("an amount that is no number counts 0")
            << R"([{"order_id": 1, "price_total": "много"}, {"order_id": 2, "price_total": 3500}, {"order_id": 3}])"
            << "💰 <b>Всего заказов:</b> 3   ·   <b>Общая сумма:</b> 3 500 ₽";
        // The order with 1e20 is counted but its amount isn't added: 2 orders, 3 500 ₽. Its row
        // carries a warning sign, which summary() checks.
        QTest::newRow("an amount too large to show is left out, the rest summed")
            << R"([{"order_id": 1, "price_total": 1e20}, {"order_id": 2, "price_total": 3500}])"
            << "💰 <b>Всего заказов:</b> 2   ·   <b>Общая сумма:</b> 3 500 ₽";
        // Unlike an order with a bad amount, a record that is no object isn't counted either.
        QTest::newRow("records that are no orders are left out")
            << R"([7, "заказ", {"order_id": 2, "price_total": 3500}])"
            << "💰 <b>Всего заказов:</b> 1   ·   <b>Общая сумма:</b> 3 500 ₽";
    }

    void summary()
    {
        QFETCH(QString, orders);
        QFETCH(QString, expected);
        auto tab = tab_with(Json::parse(orders.toStdString()));
        QCOMPARE(tab->summary_label->text(), expected);
        QCOMPARE(tab->summary_label->textFormat(), Qt::RichText);
        // Derived from the expected text: the count starts with 0 just when there are no orders,
        // and then the empty label has to replace the table.
        const bool any = expected.contains("заказов:</b> 0") == false;
        QCOMPARE(tab->table->isHidden(), !any);
        QCOMPARE(tab->empty_label->isHidden(), any);
        // A row whose amount is left out of the sum says so.
        const Json list = Json::parse(orders.toStdString());
        // Counts table rows and not records. It moves on for objects alone, because records of
        // other kinds get no row.
        int row = 0;
        for (const Json& order : list) {
            if (!order.is_object())
                continue;
            // The conditional produces a temporary Json, and binding it to a const reference keeps
            // it alive to the end of the loop body. A missing amount becomes null and so isn't
            // odd.
            const Json& paid = order.contains("price_total") ? order["price_total"] : Json();
            // The limit merely separates the test data: 1e20 lies far above it, the ordinary
            // amounts far below.
            const bool odd = paid.is_number() && paid.get<double>() > 1e15;
            QCOMPARE(tab->table->item(row, 6)->text().startsWith("⚠ "), odd);
            QCOMPARE(tab->table->item(row, 6)->toolTip().isEmpty(), !odd);
            ++row;
        }
    }

    // A record that is no order is left out of the count, never silently.
    void records_left_out_are_logged()
    {
        cache(Json::parse(R"([7, {"order_id": 2, "price_total": 3500}, "заказ"])"));
        // The capture must start before the page is built, because the constructor already draws
        // the cache and writes these lines.
        StdoutCapture out;
        OrdersTab tab; // shows the cache at once
        const QString lines = QString::fromStdString(out.text());
        // The logged position counts from 1, so the leading 7 is record 1 and the text is record
        // 3. The text is logged as JSON, with its quotes.
        QVERIFY2(lines.contains("[orders] запись 1 истории заказов не объект и не показана: 7\n"), qPrintable(lines));
        QVERIFY2(lines.contains("[orders] запись 3 истории заказов не объект и не показана: \"заказ\"\n"),
                 qPrintable(lines));
        QVERIFY(!lines.contains("запись 2 "));
    }

    // ---- detail rows

    void detail_rows_open_and_close()
    {
        // The ids are chosen to collide: two orders share the number 1, one has the number 2, one
        // has no id but mentions №2 in its name, and one has the text "2".
        auto tab = tab_with(J(R"([
            {"order_id": 1, "date": "2026-10-18T10:00:00Z"},
            {"order_id": 2, "date": "2026-10-18T10:00:00Z"},
            {"order_id": 1, "order_name": "Дубль", "date": "2026-10-18T10:00:00Z"},
            {"order_name": "Заказ №2", "date": "2026-10-18T10:00:00Z"},
            {"order_id": "2"}
        ])"));
        QCOMPARE(tab->table->rowCount(), 5);
        // The seven columns before the arrow must not open anything.
        for (int column = 0; column < 7; ++column)
            tab->_on_cell_clicked(0, column);
        QVERIFY(tab->expanded_rows.empty());

        // Both orders numbered 1 open together, each with its panel below it.
        tab->_on_cell_clicked(0, 7);
        // Five orders plus two panels. The rows are now order 1, its panel, order 2, the second
        // order 1, its panel, the order without an id and the order "2". The row numbers below
        // follow this layout.
        QCOMPARE(tab->table->rowCount(), 7);
        QCOMPARE(tab->table->item(0, 7)->text(), QString("▲"));
        QVERIFY(detail_panel(*tab, 1));
        QCOMPARE(tab->table->columnSpan(1, 0), 8);
        // The panel is a cell widget spread over all eight columns, and no item lies beneath it.
        // That also tells a panel row from an order row.
        QVERIFY(!tab->table->item(1, 0));
        QCOMPARE(tab->table->item(2, 7)->text(), QString("▼"));
        QCOMPARE(tab->table->item(3, 0)->text(), QString("№1 · Дубль"));
        QCOMPARE(tab->table->item(3, 7)->text(), QString("▲"));
        QVERIFY(detail_panel(*tab, 4));
        const int height = tab->table->rowHeight(1);
        QVERIFY(height >= OrdersTab::DETAIL_MIN_HEIGHT);
        // The row grows with the panel's text but doesn't fall below the minimum, so long details
        // aren't cut off and short ones keep a usable height.
        QCOMPARE(height, std::max(detail_panel(*tab, 1)->sizeHint().height(), OrdersTab::DETAIL_MIN_HEIGHT));

        // A panel row, and a row without an id, open nothing: the "№2" in the
        // name does not open order 2.
        tab->_on_cell_clicked(1, 0);
        tab->_on_cell_clicked(1, 7);
        tab->_on_cell_clicked(5, 7);
        // The set holds order ids and not row numbers. That is why one entry opens both orders
        // numbered 1, and why open rows survive when rows shift.
        QCOMPARE(tab->expanded_rows, std::set<Json>({Json(1)}));
        QCOMPARE(tab->table->rowCount(), 7);
        // The id travels with the row as user data of the first cell. Without an id the data is an
        // invalid QVariant, and a click has nothing to toggle.
        QCOMPARE(tab->table->item(5, 0)->data(Qt::UserRole), QVariant());

        // The text "2" is another id than the number 2.
        tab->_on_cell_clicked(6, 7);
        QCOMPARE(tab->expanded_rows, std::set<Json>({Json(1), Json("2")}));
        QCOMPARE(tab->table->item(2, 7)->text(), QString("▼"));
        QCOMPARE(tab->table->item(6, 7)->text(), QString("▲"));
        QVERIFY(detail_panel(*tab, 7));

        // Open rows stay open through filtering out and back in.
        select_data(tab->period_combo, "year");
        // The choice just made filtered by the clock in force until then. The explicit render
        // below draws the table again with the fixed date.
        tab->set_clock([] { return QDateTime(QDate(2026, 12, 1), QTime(12, 0)); });
        tab->_render_table();
        // Four dated orders and the two panels of number 1 make six rows. The order "2" has no
        // date, so it disappears together with its panel.
        QCOMPARE(tab->table->rowCount(), 6); // the order without a date is out
        select_data(tab->period_combo, "all");
        // Five orders and three panels: the id of the hidden order stayed in the set, so its panel
        // comes back without a click.
        QCOMPARE(tab->table->rowCount(), 8);
        QVERIFY(detail_panel(*tab, 7));

        // A second click closes.
        tab->_on_cell_clicked(0, 7);
        QCOMPARE(tab->expanded_rows, std::set<Json>({Json("2")}));
        // One click on the first order 1 removes the shared id and with it both panels: 8 − 2 = 6.
        QCOMPARE(tab->table->rowCount(), 6);
        QCOMPARE(tab->table->item(0, 7)->text(), QString("▼"));
    }

    void a_click_in_the_table_reaches_the_toggle()
    {
        auto tab = tab_with(J(R"([{"order_id": 5, "order_name": "Клик"}])"));
        tab->resize(1000, 500);
        // Here a real mouse event is sent instead of calling the slot directly. The window has to
        // be shown first, so that the cells have their final positions.
        tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(tab.get()));
        const QRect cell = tab->table->visualItemRect(tab->table->item(0, 7));
        // The cell's rectangle is given in viewport coordinates, and the viewport is what receives
        // the mouse events of a table.
        QTest::mouseClick(tab->table->viewport(), Qt::LeftButton, {}, cell.center());
        QCOMPARE(tab->expanded_rows, std::set<Json>({Json(5)}));
        QVERIFY(detail_panel(*tab, 1));
    }

    // clang-format off
    void detail_texts_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("expected");
        QTest::newRow("everything")
            << R"({"order_id": 1, "order_name": "<b>Выпуск</b> & \u0022друзья\u0022", "comment": "Срочно <script>",
                   "discount_book": 10, "discount_photo": 5, "price_total_base": 5000, "price_total": 4500,
                   "items": [{"type": "book", "format": "21x21", "books_count": 3, "spreads_count": 10,
                              "total_price": 12345},
                             {"type": "photo", "format": "10x15", "quantity": 50, "total_price": 500},
                             {"type": "canvas", "format": "30x40", "quantity": 2, "total_price": 3000},
                             {"type": "complex_book", "format": "21x21"}],
                   "date": "2026-10-19T20:33:00Z"})"
            << "<b>Имя заказа:</b> &lt;b&gt;Выпуск&lt;/b&gt; &amp; &quot;друзья&quot;<br>" +
                   COMMENT_STYLE + "Срочно &lt;script&gt;</div><br><br>"
                   "<b>Сумма заказа:</b> 5 000 ₽<br>"
                   "<b>Скидки:</b> книги 10%, фото 5% (−500 ₽)<br>"
                   "<b>Оплачено:</b> 4 500 ₽<br><br>"
                   "<b>Состав заказа:</b><br>"
                   "&nbsp;&nbsp;• 21×21 × 3 книги (10 разворотов) — 12 345 ₽<br>"
                   "&nbsp;&nbsp;• 10x15 × 50 фото — 500 ₽<br>"
                   "&nbsp;&nbsp;• 30x40 × 2 холста — 3 000 ₽<br>"
                   "<b>Отправлен:</b> 20.10.2026 01:33";
        // The amount in brackets is the base less the paid amount: 1000 − 930 = 70.
        QTest::newRow("client discount")
            << R"({"order_id": 1, "client_discount": 7, "price_total_base": 1000, "price_total": 930})"
            << "<b>Сумма заказа:</b> 1 000 ₽<br>"
               "<b>Скидка:</b> 7% (−70 ₽)<br>"
               "<b>Оплачено:</b> 930 ₽<br><br>" +
                   NO_ITEMS + "<br><b>Отправлен:</b> —";
        // The minus sign belongs to the fixed text, and a difference of 0 is formatted as a dash,
        // which together give "−—".
        QTest::newRow("zero difference shows the dash")
            << R"({"order_id": 1, "discount_book": 10, "price_total_base": 1000, "price_total": 1000})"
            << "<b>Сумма заказа:</b> 1 000 ₽<br>"
               "<b>Скидки:</b> книги 10% (−—)<br>"
               "<b>Оплачено:</b> 1 000 ₽<br><br>" +
                   NO_ITEMS + "<br><b>Отправлен:</b> —";
        // Without a base amount the whole block of sum, discount and paid is left out, though the
        // paid amount is known. The table differs here: it puts the paid amount in the base
        // column.
        QTest::newRow("rates without a base amount")
            << R"({"order_id": 1, "discount_book": 10, "price_total": 900})"
            << NO_ITEMS + "<br><b>Отправлен:</b> —";
        QTest::newRow("comment only")
            << R"({"order_id": 1, "comment": "Спасибо", "items": []})"
            << COMMENT_STYLE + "Спасибо</div><br><br>" + NO_ITEMS + "<br><b>Отправлен:</b> —";
        // The list isn't empty, so the note about missing items doesn't appear; as no item is of a
        // known type, the heading stands alone.
        QTest::newRow("items of other types only")
            << R"({"order_id": 1, "items": [{"type": "complex_book"}, 3]})"
            << "<b>Состав заказа:</b><br><b>Отправлен:</b> —";
        // Formats and dates come from the server and end up in rich text, so both are escaped.
        // Otherwise the image tag would be rendered and not shown as text.
        QTest::newRow("server texts that look like markup")
            << R"({"order_id": 1, "date": "<вчера>",
                   "items": [{"type": "photo", "format": "<img src=x onerror=alert(1)>", "quantity": 1},
                             {"type": "book", "format": "<b>", "books_count": 1, "spreads_count": 2},
                             {"type": "canvas", "quantity": 1}]})"
            << "<b>Состав заказа:</b><br>"
               "&nbsp;&nbsp;• &lt;img src=x onerror=alert(1)&gt; × 1 фото — —<br>"
               "&nbsp;&nbsp;• &lt;b&gt; × 1 книга (2 разворотов) — —<br>"
               "&nbsp;&nbsp;• — × 1 холст — —<br>"
               "<b>Отправлен:</b> &lt;вчера&gt;";
        // The discount "5" is numeric text and works as 5%. The paid amount is a word, so no
        // difference can be formed and both places show a dash. The book count becomes 0.
        QTest::newRow("values that are no numbers")
            << R"({"order_id": 1, "price_total": "много", "price_total_base": 1000, "client_discount": "5",
                   "items": [{"type": "book", "format": "21x21", "books_count": "два", "total_price": "дорого"}]})"
            << "<b>Сумма заказа:</b> 1 000 ₽<br>"
               "<b>Скидка:</b> 5% (−—)<br>"
               "<b>Оплачено:</b> —<br><br>"
               "<b>Состав заказа:</b><br>"
               "&nbsp;&nbsp;• 21×21 × 0 книг (0 разворотов) — —<br>"
               "<b>Отправлен:</b> —";
    }
    // clang-format on

    void detail_texts()
    {
        QFETCH(QString, order);
        QFETCH(QString, expected);
        auto tab = tab_with(Json::array({Json::parse(order.toStdString())}));
        tab->_on_cell_clicked(0, 7);
        // The single order stands in row 0, so its panel is row 1.
        QLabel* panel = detail_panel(*tab, 1);
        QVERIFY(panel);
        QCOMPARE(panel->text(), expected);
        // The format is set explicitly: left on automatic, Qt would guess from the text whether it
        // is markup.
        QCOMPARE(panel->textFormat(), Qt::RichText);
        QVERIFY(panel->wordWrap());
    }

    void an_opened_row_keeps_the_place_in_a_long_table()
    {
        Json orders = Json::array();
        for (int i = 1; i <= 300; ++i)
            orders.push_back({{"order_id", i}, {"price_total", i * 100}});
        auto tab = tab_with(orders);
        // The scroll bar has a real range just when the table has a size and is on screen, so the
        // page is sized and shown before scrolling.
        tab->resize(1000, 500);
        tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(tab.get()));
        tab->table->scrollToItem(tab->table->item(200, 0), QAbstractItemView::PositionAtTop);
        const int before = tab->table->verticalScrollBar()->value();
        // Proves that the table really has been scrolled. At the top, the comparison below would
        // hold trivially.
        QVERIFY(before > 100);
        tab->_on_cell_clicked(200, 7);
        QCOMPARE(tab->table->verticalScrollBar()->value(), before);
    }

    // ---- loading and syncing

    void the_cache_is_shown_at_once_and_a_failed_sync_keeps_it_data()
    {
        // A row holds the fault to plan on the server as JSON; an empty one means that the server
        // can't be reached at all.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("told"); // what the label says happened
        const QString connection = "Проверьте подключение к интернету и нажмите «Обновить».";
        QTest::newRow("error status") << R"({"path": "/api/my-orders", "status": 500, "body": "{}"})"
                                      << "Сервер ответил с кодом 500. Нажмите «Обновить» позже.";
        QTest::newRow("body that is no JSON")
            << R"({"path": "/api/my-orders", "status": 200, "body": "<html>", "content_type": "text/html"})"
            << "Ответ сервера не удалось прочитать. Нажмите «Обновить» позже.";
        // Valid JSON without a list of orders counts as unreadable and not as an empty history, so
        // it can't wipe what is cached.
        QTest::newRow("JSON without an orders list")
            << R"({"path": "/api/my-orders", "status": 200, "body": "{\u0022total_orders\u0022: 3}"})"
            << "Ответ сервера не удалось прочитать. Нажмите «Обновить» позже.";
        QTest::newRow("server gone") << "" << connection;
        // The status is 200, yet the body breaks off early. That is reported as a connection
        // problem and not as an unreadable answer.
        QTest::newRow("connection cut")
            << R"({"path": "/api/my-orders", "status": 200, "body": "{\u0022orders\u0022: []}",
                                               "drop_after": 3})"
            << connection;
    }

    void the_cache_is_shown_at_once_and_a_failed_sync_keeps_it()
    {
        QFETCH(QString, fault);
        QFETCH(QString, told);
        sign_in();
        cache(J(R"([{"order_id": 3, "price_total": 300}, {"order_id": 2, "price_total": 200},
                    {"order_id": 1, "price_total": 100}])"),
              "2026-10-18T15:30:00+00:00");
        // With the server gone there is nobody to plan a fault with, so the settings are pointed
        // elsewhere instead.
        if (fault.isEmpty()) {
            QVERIFY(LabServerFixture::install_unreachable());
            // Only the server is gone: the settings name no file that has
            // gone with it.
            core::http::ServerSettings settings = core::http::server_settings();
            settings.extra_ca_files.clear();
            core::http::set_server_settings_override(settings);
        } else {
            _lab.add_fault(Json::parse(fault.toStdString()));
        }

        OrdersTab tab;
        // Before the event loop has turned once.
        QCOMPARE(tab.table->rowCount(), 3);
        QCOMPARE(tab.table->item(0, 0)->text(), QString("№3"));
        QVERIFY(tab.sync_label->isHidden());

        // The spy can be attached after the page is built, because the first sync starts from the
        // event loop and not in the constructor.
        QSignalSpy synced(&tab, &OrdersTab::synced);
        QVERIFY(synced.wait(10000));
        QCOMPARE(synced.takeFirst().at(0).toBool(), false);
        // One request means that the failed sync wasn't repeated by itself. With the server
        // unreachable there is no log entry to count.
        if (!fault.isEmpty())
            QCOMPARE(my_orders_requests(_lab), 1);
        QCOMPARE(tab.table->rowCount(), 3);
        QVERIFY(tab.showing_cache_after_failure());
        QVERIFY(!tab.sync_label->isHidden());
        // The cached sync time of 15:30 UTC is told in local time, 20:30.
        QCOMPARE(tab.sync_label->text(),
                 "Не удалось получить историю заказов с сервера: показана сохранённая история от "
                 "18.10.2026 20:30. " +
                     told);
        QVERIFY(tab.btn_refresh->isEnabled());
        QVERIFY(_boxes.isEmpty());
    }

    void a_failed_first_sync_without_a_cache_says_so()
    {
        sign_in();
        _lab.add_fault(J(R"({"path": "/api/my-orders", "status": 503, "body": "{}"})"));
        OrdersTab tab;
        QSignalSpy synced(&tab, &OrdersTab::synced);
        // Pressing the button starts the sync without waiting for the page's own delayed one.
        tab.btn_refresh->click();
        QVERIFY(synced.wait(10000));
        // With no cache to fall back on, the message leaves out the part about a saved history and
        // goes straight to the cause.
        QCOMPARE(tab.sync_label->text(), QString("Не удалось получить историю заказов с сервера. Сервер ответил с "
                                                 "кодом 503. Нажмите «Обновить» позже."));
        QVERIFY(!tab.empty_label->isHidden());
    }

    // The lab's certificate is trusted through a file of the settings that
    // cannot be read: the page names the file and the setting, not the
    // connection.
    void an_unreadable_trusted_certificate_file_is_named()
    {
        sign_in();
        core::http::ServerSettings settings = _lab.settings();
        const std::filesystem::path missing = _home->path() / "lab_ca.pem";
        // This path lies in the fresh home folder, where no such file was made. The rest of the
        // settings still describe the running server, so the certificate file is the one thing
        // wrong.
        settings.extra_ca_files = {missing};
        core::http::set_server_settings_override(settings);
        OrdersTab tab;
        QSignalSpy synced(&tab, &OrdersTab::synced);
        QVERIFY(synced.wait(10000));
        QCOMPARE(synced.takeFirst().at(0).toBool(), false);
        QCOMPARE(tab.sync_label->text(), "Не удалось получить историю заказов с сервера. Не удалось прочитать файл "
                                         "доверенных сертификатов «" +
                                             core::to_qpath(missing) +
                                             "» из настройки «extra_ca_files» файла server.json. Проверьте этот "
                                             "файл или уберите его из настройки. Затем нажмите «Обновить».");
    }

    void the_interface_never_waits_for_the_request()
    {
        sign_in();
        // This cached order should be gone at the end, which shows that a successful empty answer
        // replaces the cache.
        cache(J(R"([{"order_id": 1, "price_total": 100}])"));
        _lab.add_fault(J(R"({"path": "/api/my-orders", "delay_ms": 1500})"));
        OrdersTab tab;
        QSignalSpy synced(&tab, &OrdersTab::synced);
        QElapsedTimer clock;
        clock.start();
        tab.refresh();
        // Well under the server's stall: the click returned before the answer.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(tab.sync_running());
        QCOMPARE(tab.sync_label->text(), QString("Обновление истории заказов…"));
        QVERIFY(!tab.btn_refresh->isEnabled());

        // The event loop runs meanwhile, and a second refresh asks nothing more.
        bool ticked = false;
        // The timer fires while the server is still stalling, which shows that the event loop is
        // free to serve other things.
        QTimer::singleShot(50, &tab, [&] { ticked = true; });
        QTRY_VERIFY(ticked);
        // The answer must still be outstanding here, or the two further calls would begin a new
        // sync and not meet a running one.
        QVERIFY(synced.isEmpty());
        tab.refresh();
        tab._sync_with_server();

        QVERIFY(synced.wait(10000));
        QCOMPARE(synced.takeFirst().at(0).toBool(), true);
        // Three calls lead to one request. The page's own sync, due 500 ms after building, also
        // falls within the stall of 1500 ms and adds none.
        QCOMPARE(my_orders_requests(_lab), 1);
        QVERIFY(tab.sync_label->isHidden());
        QVERIFY(tab.btn_refresh->isEnabled());
        QVERIFY(!tab.sync_running());
        // The server knows no orders of this new account.
        QVERIFY(!tab.empty_label->isHidden());
        QCOMPARE(core::orders_history::load_cached_orders()["orders"], Json::array());
    }

    void a_late_answer_for_a_page_that_went_is_dropped()
    {
        sign_in();
        _lab.add_fault(J(R"({"path": "/api/my-orders", "delay_ms": 800})"));
        auto tab = std::make_unique<OrdersTab>();
        int delivered = 0;
        // The application serves as the context object and the handler touches just the local
        // counter, so it doesn't depend on the page that is about to be destroyed.
        connect(tab.get(), &OrdersTab::synced, qApp, [&] { ++delivered; });
        tab->refresh();
        // Waits until the request has reached the server. Destroying the page earlier could stop
        // the sync before it began, and the test would show nothing.
        QTRY_COMPARE(my_orders_requests(_lab), 1);
        tab.reset();
        // The request ends on its worker and stores the history; nobody shows it.
        QVERIFY(ui::jobs::pool(ui::jobs::Pool::network)->waitForDone(10000));
        // A result the worker may have queued for the main thread is delivered here if it still
        // has a receiver. Without these two lines the counter would be 0 in any case.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(delivered, 0);
        // No cache was written beforehand, so a sync time can come from the finished request
        // alone. It proves that the answer did arrive.
        QVERIFY(core::orders_history::load_cached_orders()["last_sync"].is_string());
    }

    void without_a_client_record_nothing_is_asked()
    {
        cache(J(R"([{"order_id": 1}])"));
        OrdersTab tab;
        QCOMPARE(tab.table->rowCount(), 1); // the anonymous account's cache
        // Both ways of refreshing are tried. With no client id there is nobody to ask for, so
        // neither starts a sync nor shows a message.
        tab.btn_refresh->click();
        tab.refresh();
        QVERIFY(!tab.sync_running());
        QVERIFY(tab.sync_label->isHidden());
        QCOMPARE(tab.table->rowCount(), 1);
        QCOMPARE(my_orders_requests(_lab), 0);
    }

    void the_id_in_the_request_is_percent_encoded()
    {
        // The id is made of characters that would break a query if sent raw: an ampersand would
        // start a new parameter and a space would end the address.
        core::client_config::save_client_data(Json{{"client_id", "a&b c/ä?x=1"}});
        OrdersTab tab;
        QSignalSpy synced(&tab, &OrdersTab::synced);
        tab.refresh();
        QVERIFY(synced.wait(10000));
        const Json log = _lab.requests();
        QCOMPARE(log.size(), std::size_t(1));
        // The space becomes %20 and not a plus sign, and the letter ä is encoded as its two UTF-8
        // bytes, C3 and A4.
        QCOMPARE(to_qstring(log[0]["target"].get<std::string>()),
                 QString("/api/my-orders?client_id=a%26b%20c%2F%C3%A4%3Fx%3D1"));
    }

    // Orders sent through the real upload appear with their filters, summary
    // and details; a server list that shrinks replaces the table and the
    // cache; an outage shows the cache again.
    void orders_uploaded_to_the_stand_in_appear()
    {
        const std::string id = sign_in();
        upload(id, J(R"({"price_total": 12000, "order_name": "Выпуск 2026", "comment": "Срочно & <аккуратно>",
                         "items": [{"type": "book", "folder_name": "book_001", "format": "21x21", "books_count": 3,
                                    "spreads_count": 10, "total_price": 12000}]})"));
        upload(id, J(R"({"price_total": 1500, "order_name": "Фото", "comment": "",
                         "items": [{"type": "photo", "folder_name": "photo_001", "format": "10x15",
                                    "quantity": 50, "total_price": 1500}]})"));

        OrdersTab tab;
        QVERIFY(!tab.empty_label->isHidden()); // nothing cached yet
        QSignalSpy synced(&tab, &OrdersTab::synced);
        QVERIFY(synced.wait(10000)); // the sync 500 ms after building
        QCOMPARE(synced.takeFirst().at(0).toBool(), true);
        QCOMPARE(tab.table->rowCount(), 2);
        // The time of sending isn't known in advance, so the text is read from the table and
        // fitted into the expected row.
        const QString sent = tab.table->item(0, 1)->text();
        // The order sent last stands on top, so row 0 is №2.
        QCOMPARE(row_text(tab, 0), "№2 · Фото | " + sent + " | 50 фото | 1 500 ₽ | — | — | 1 500 ₽ | ▼");
        QCOMPARE(tab.table->item(1, 0)->text(), QString("№1 · Выпуск 2026"));
        QCOMPARE(tab.table->item(1, 2)->text(), QString("3 книги"));
        QCOMPARE(tab.summary_label->text(),
                 QString("💰 <b>Всего заказов:</b> 2   ·   <b>Общая сумма:</b> 13 500 ₽"));
        // Here the cache is read by the account's id, to show that the history was stored for the
        // account that sent the orders.
        QCOMPARE(core::orders_history::load_cached_orders(id)["orders"].size(), std::size_t(2));

        // Sent just now: both are today's; one is a photobook of 21×21.
        select_data(tab.period_combo, "day");
        QCOMPARE(tab.table->rowCount(), 2);
        select_data(tab.format_combo, "21x21");
        QCOMPARE(tab.table->rowCount(), 1);
        // With the format filter on, the photobook order has moved up from row 1 to row 0.
        tab._on_cell_clicked(0, 7);
        const QString details = detail_panel(tab, 1)->text();
        // Just the beginning is compared, since the sending time follows. The order has no base
        // amount, so the block of sums is missing between comment and composition.
        QVERIFY2(details.startsWith("<b>Имя заказа:</b> Выпуск 2026<br>" + COMMENT_STYLE +
                                    "Срочно &amp; &lt;аккуратно&gt;</div><br><br><b>Состав заказа:</b><br>"
                                    "&nbsp;&nbsp;• 21×21 × 3 книги (10 разворотов) — 12 000 "
                                    "₽<br><b>Отправлен:</b> "),
                 qPrintable(details));
        // Both filters are cleared, so the rows below show the whole history again.
        select_data(tab.format_combo, "");
        select_data(tab.period_combo, "all");

        // The server's list lost an order: the table and the cache follow it,
        // and the open row stays open.
        const Json full = core::orders_history::load_cached_orders(id)["orders"];
        // The list is newest first, so element 1 is order №1. The fault applies once and leaves
        // the way free for the different one planned further down.
        _lab.add_fault(Json{{"path", "/api/my-orders"},
                            {"status", 200},
                            {"times", 1},
                            {"body", core::dump_compact(Json{{"orders", Json::array({full[1]})}})}});
        tab.btn_refresh->click();
        QVERIFY(synced.wait(10000));
        QCOMPARE(synced.takeFirst().at(0).toBool(), true);
        // One order and its open panel. The row stays open because it is remembered by id,
        // although its position changed.
        QCOMPARE(tab.table->rowCount(), 2);
        QCOMPARE(tab.table->item(0, 0)->text(), QString("№1 · Выпуск 2026"));
        QVERIFY(detail_panel(tab, 1));
        QCOMPARE(core::orders_history::load_cached_orders(id)["orders"].size(), std::size_t(1));

        // Offline: the cached list stays, and the page says it is the cached one.
        _lab.add_fault(J(R"({"path": "/api/my-orders", "status": 502, "body": "{}"})"));
        // The cache now holds the shortened list, and this failure has to leave it as it is.
        tab.refresh();
        QVERIFY(synced.wait(10000));
        QCOMPARE(synced.takeFirst().at(0).toBool(), false);
        QCOMPARE(tab.table->rowCount(), 2);
        QVERIFY(tab.sync_label->text().startsWith("Не удалось получить историю заказов с сервера: показана "
                                                  "сохранённая история от "));
    }

    // ---- the main window

    void the_window_shows_the_page_second_and_syncs_it_when_selected()
    {
        sign_in();
        cache(J(R"([{"order_id": 1, "price_total": 100}])"));
        ui::MainWindow w;
        QCOMPARE(w.tabs->tabText(1), QString("📊 Мои заказы"));
        QVERIFY(w.orders_tab);
        QCOMPARE(w.tabs->widget(1), static_cast<QWidget*>(w.orders_tab));
        QSignalSpy synced(w.orders_tab, &OrdersTab::synced);
        // This sync has to be over before requests are counted; otherwise it could mix with the
        // one caused by selecting the page.
        QVERIFY(synced.wait(10000)); // the page's own first sync
        const int first = my_orders_requests(_lab);

        w.tabs->setCurrentIndex(1);
        QVERIFY(synced.wait(10000));
        QCOMPARE(my_orders_requests(_lab), first + 1);
        select_data(w.orders_tab->format_combo, "21x21");
        // Sets the open state directly. The format filter hides this order, which has no items, so
        // the id has to survive while its row isn't shown.
        w.orders_tab->expanded_rows.insert(Json(1));
        // Leaves the page first, because selecting the current tab again changes nothing and emits
        // no signal.
        w.switch_to("books");
        w.tabs->setCurrentIndex(1);
        QVERIFY(synced.wait(10000));
        // Just the second visit added a request: changing the filter in between works on the
        // loaded orders and doesn't ask the server.
        QCOMPARE(my_orders_requests(_lab), first + 2);
        QCOMPARE(w.orders_tab->format_combo->currentData().toString(), QString("21x21"));
        QCOMPARE(w.orders_tab->expanded_rows, std::set<Json>({Json(1)}));
    }

    void the_wallet_button_opens_the_balance_dialog()
    {
        ui::MainWindow w;
        QVERIFY(w.btn_wallet->isEnabled());
        QWidget* parent = nullptr;
        bool stuck = false;
        // Has to be arranged before the click, because a modal dialog runs its own event loop and
        // the test can't act from outside until it closes.
        when_modal_shows<ui::BalanceDialog>(
            [&](ui::BalanceDialog* dialog) {
                // The parent is noted while the dialog still exists; the comparison is made after
                // it has closed.
                parent = dialog->parentWidget();
                dialog->reject();
            },
            &stuck);
        w.btn_wallet->click();
        QVERIFY(!stuck);
        QCOMPARE(parent, static_cast<QWidget*>(&w));
    }
};

// Supplies main() with the application object that widgets need. The moc output is included below
// because the class with Q_OBJECT is defined in a .cpp and not in a header.
QTEST_MAIN(TestOrdersTab)
#include "test_orders_tab.moc"
