/*
 * Checks how the lab's price list is loaded, kept and turned into the price of an order. The
 * loading tests talk to a lab server started once for the class: a test queues a one-time answer,
 * forces a reload, then compares the returned list, the cached list and the recorded failure. The
 * cached list outlives a call and a test, so init() drops it and resets the server before each
 * test. The parsing and pricing tests use no answer of the server; they parse a JSON text and work
 * on the result.
 */
#include <QtTest>

#include "core/lab_server_fixture.h"
#include "core/prices.h"
#include "core/stdout_capture.h"

namespace pr = core::prices;
using core::Json;

namespace {

// For "medium" only box and bag count, 100 + 30 = 130: lam is false, ghost names no option, and
// the key "7" does not reach the numeric option_id 7, which would add 1000. The bag entry shows
// that 1 counts like true.
const char* const LIST = R"({
  "formats": [{"format": "21x21", "cover_price": 1000, "spread_price": 200},
              {"format": "26x26", "cover_price": 1, "spread_price": 1},
              {"format": "26x26", "cover_price": 1200, "spread_price": 320, "extra": true}],
  "options": [{"option_id": "box", "name": "Коробка", "price": 100},
              {"option_id": "lam", "name": "Ламинация", "price": 50},
              {"option_id": "bag", "name": "Пакет", "price": 30},
              {"option_id": 7, "name": "Число", "price": 1000}],
  "packages": {"medium": {"box": true, "lam": false, "bag": 1, "ghost": true, "7": true},
               "plain": {}},
  "ignored": 1
})";

// Throws on a refused list, because a failing QVERIFY leaves by a plain return and so cannot stand
// in a function that returns a value.
pr::PricesData parsed(const char* body)
{
    std::optional<pr::PricesData> data = pr::parse_prices(body);
    if (!data)
        throw std::runtime_error("list not parsed");
    return *data;
}

} // namespace

class TestPrices final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;

    // Queues an answer for the next request to the price path. With times at 1 that request uses
    // it up, so the load after it gets the server's normal list again.
    void answer(const QByteArray& body, int status = 200) const
    {
        _lab.add_fault({{"path", "/api/prices"}, {"status", status}, {"body", body.toStdString()}, {"times", 1}});
    }
    std::size_t requests() const { return _lab.requests().size(); }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(_lab.start(), _lab.error()); }
    // Qt runs this before each data row too. The server must be installed anew because one test
    // installs an unreachable one, and a list cached by an earlier test would spare the request
    // that the next test counts.
    void init()
    {
        _lab.install();
        _lab.reset();
        pr::set_cached_prices_for_test(nullptr);
    }
    void cleanupTestCase() { pr::set_cached_prices_for_test(nullptr); }

    void unreachable_server_leaves_no_list()
    {
        QVERIFY(LabServerFixture::install_unreachable());
        QVERIFY(!pr::load_prices(std::chrono::milliseconds(500)));
        QVERIFY(!pr::get_prices());
        // The enum is compared as int so that a failing QCOMPARE can print both values.
        QCOMPARE(int(pr::last_failure().kind), int(core::LabAnswerFailure::Kind::no_answer));
    }

    void loads_once_and_reloads_when_forced()
    {
        const auto list = pr::load_prices();
        QVERIFY(list);
        // Lists are compared by identity, not by content: the same pointer proves that the cache
        // was handed out, while a different one proves that a new answer was taken in.
        QCOMPARE(pr::get_prices(), list);
        QCOMPARE(list->formats.size(), 4u); // the stand-in's list
        const Json log = _lab.requests();
        QCOMPARE(log.size(), 1u);
        QCOMPARE(log[0]["method"], "GET");
        QCOMPARE(log[0]["path"], "/api/prices");
        QCOMPARE(LabServerFixture::header_of(log[0], "User-Agent"), std::string("Lumivast/1.0.9"));

        QCOMPARE(pr::load_prices(), list); // usable cache: no request
        QCOMPARE(requests(), 1u);
        const auto forced = pr::load_prices(std::chrono::seconds(5), true);
        QVERIFY(forced && forced != list);
        QCOMPARE(requests(), 2u);
    }

    // A row gives the answer to a forced reload and whether the refusal is printed. Only a 200
    // answer that is valid JSON of the wrong shape is logged; a bad status or unparsable text
    // stays silent.
    void failed_reload_keeps_the_list_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("logged"); // a JSON answer of the wrong shape says why
        // The body is a good list, so the status alone must refuse it.
        QTest::newRow("404") << 404 << QByteArray(LIST) << false;
        QTest::newRow("500") << 500 << QByteArray(R"({"detail":"x"})") << false;
        QTest::newRow("not json") << 200 << QByteArray("<html>") << false;
        QTest::newRow("an array") << 200 << QByteArray("[]") << true;
        QTest::newRow("null") << 200 << QByteArray("null") << true;
        QTest::newRow("formats entry without spread_price")
            << 200 << QByteArray(R"({"formats":[{"format":"21x21","cover_price":1}]})") << true;
        QTest::newRow("formats not an array") << 200 << QByteArray(R"({"formats":{"21x21":1}})") << true;
        QTest::newRow("option without name")
            << 200 << QByteArray(R"({"options":[{"option_id":"a","price":1}]})") << true;
        QTest::newRow("price as text")
            << 200 << QByteArray(R"({"formats":[{"format":"21x21","cover_price":"900","spread_price":1}]})") << true;
        QTest::newRow("option price null")
            << 200 << QByteArray(R"({"options":[{"option_id":"a","name":"A","price":null}]})") << true;
        // A list is refused even when empty, whereas a missing "packages" key is accepted, as the
        // is_empty rows show.
        QTest::newRow("packages a list") << 200 << QByteArray(R"({"packages":[]})") << true;
        QTest::newRow("package not an object") << 200 << QByteArray(R"({"packages":{"medium":true}})") << true;
    }
    void failed_reload_keeps_the_list()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, logged);
        const auto list = pr::load_prices();
        QVERIFY(list);
        answer(body, status);
        // Capturing starts after the first load, so the text holds only what the forced reload
        // prints.
        StdoutCapture out;
        QCOMPARE(pr::load_prices(std::chrono::seconds(5), true), list);
        const QString log = QString::fromStdString(out.text());
        QCOMPARE(pr::get_prices(), list);
        QCOMPARE(log.startsWith("[prices] прайс-лист фотокниг не принят: "), logged);
        if (!logged)
            QVERIFY(log.isEmpty());
        // What the tab tells: the lab answered, with a status or unreadably.
        const core::LabAnswerFailure failure = pr::last_failure();
        using Kind = core::LabAnswerFailure::Kind;
        // The 404 row must report kind status with 404, while the "an array" row, which came with
        // 200, must report unreadable with status 0.
        QCOMPARE(int(failure.kind), int(status == 200 ? Kind::unreadable : Kind::status));
        QCOMPARE(failure.status, status == 200 ? 0 : status);
        // The next load that brings a list clears it.
        _lab.reset();
        QVERIFY(pr::load_prices(std::chrono::seconds(5), true) != list);
        QCOMPARE(int(pr::last_failure().kind), int(Kind::none));
    }

    void a_cancelled_load_keeps_the_list()
    {
        const auto list = pr::load_prices();
        QVERIFY(list);
        answer("{}", 503);
        QCOMPARE(pr::load_prices(std::chrono::seconds(5), true), list);
        // Already set when the load starts. The 503 above is used up by now, so a load that
        // ignored the flag would bring a new list and clear the failure.
        const std::atomic<bool> cancel{true};
        QCOMPARE(pr::load_prices(std::chrono::seconds(5), true, &cancel), list);
        QCOMPARE(pr::get_prices(), list);
        // A stop is no news of the lab: the refusal before it stands.
        QCOMPARE(int(pr::last_failure().kind), int(core::LabAnswerFailure::Kind::status));
        QCOMPARE(pr::last_failure().status, 503);
    }

    void empty_answer_replaces_the_list_and_is_asked_again()
    {
        QVERIFY(pr::load_prices());
        answer("{}");
        // An empty object is a valid answer, so unlike a refused one it takes the place of the
        // good list.
        const auto empty = pr::load_prices(std::chrono::seconds(5), true);
        QVERIFY(empty && empty->is_empty());
        QCOMPARE(pr::get_prices(), empty);
        // Not forced, yet it goes to the server, since an empty cached list does not count as
        // usable: first load, empty answer and this one make 3 requests.
        const auto again = pr::load_prices();
        QCOMPARE(requests(), 3u);
        QVERIFY(again && !again->is_empty());
    }

    // A list is empty when either formats or options are missing; packages do not matter in either
    // direction.
    void is_empty_needs_formats_and_options_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("empty");
        QTest::newRow("formats and packages, no options")
            << QByteArray(R"({"formats":[{"format":"a","cover_price":1,"spread_price":1}],"packages":{"p":{}}})")
            << true;
        QTest::newRow("options only") << QByteArray(R"({"options":[{"option_id":"o","name":"O","price":1}]})") << true;
        QTest::newRow("formats and options, no packages")
            << QByteArray(R"({"formats":[{"format":"a","cover_price":1,"spread_price":1}],)"
                          R"("options":[{"option_id":"o","name":"O","price":1}]})")
            << false;
    }
    void is_empty_needs_formats_and_options()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, empty);
        QCOMPARE(parsed(body.constData()).is_empty(), empty);
    }

    void later_entries_replace_earlier_ones()
    {
        const pr::PricesData data = parsed(LIST);
        // Three format rows give two formats, because the second 26x26 takes the place of the
        // first, and with it the cover price 1200 instead of 1.
        QCOMPARE(data.formats.size(), 2u);
        QCOMPARE(data.find_format("26x26")->cover.get<int>(), 1200);
        QCOMPARE(data.options.size(), 4u);
        QVERIFY(data.find_option("7") == nullptr); // sent as a number, stays one
    }

    // Spreads are the total of the order, not a count per book: 3 books with 60 spreads cost 3 *
    // 1000 + 60 * 200 + 3 * 130 = 15390. An unknown format or package is priced 0 and the rest is
    // still charged.
    void order_price_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("books");
        QTest::addColumn<int>("spreads");
        QTest::addColumn<QString>("package");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("known format and package")
            << "21x21" << 3 << 60 << "medium"
            << QByteArray(R"({"cover_price":1000,"spread_price":200,"package_price":130,"covers_total":3000,)"
                          R"("spreads_total":12000,"package_total":390,"total":15390})");
        QTest::newRow("unknown format")
            << "30x30" << 2 << 10 << "medium"
            << QByteArray(R"({"cover_price":0,"spread_price":0,"package_price":130,"covers_total":0,)"
                          R"("spreads_total":0,"package_total":260,"total":260})");
        QTest::newRow("unknown package")
            << "21x21" << 1 << 5 << "gold"
            << QByteArray(R"({"cover_price":1000,"spread_price":200,"package_price":0,"covers_total":1000,)"
                          R"("spreads_total":1000,"package_total":0,"total":2000})");
        // Covers and packages scale with the books and drop to 0, but the spreads are still
        // charged: 7 * 200 = 1400.
        QTest::newRow("no books")
            << "21x21" << 0 << 7 << "medium"
            << QByteArray(R"({"cover_price":1000,"spread_price":200,"package_price":130,"covers_total":0,)"
                          R"("spreads_total":1400,"package_total":0,"total":1400})");
    }
    void order_price()
    {
        QFETCH(QString, format);
        QFETCH(int, books);
        QFETCH(int, spreads);
        QFETCH(QString, package);
        QFETCH(QByteArray, expected);
        const pr::PricesData data = parsed(LIST);
        // Compared as text, so the order of the keys and whole numbers without a decimal point are
        // checked as well.
        QCOMPARE(
            core::dump_compact(pr::calc_order_price(format.toStdString(), books, spreads, package.toStdString(), data)),
            expected.toStdString());
    }

    void a_fraction_is_carried_through()
    {
        const pr::PricesData data = parsed(R"({"formats":[{"format":"a","cover_price":999.5,"spread_price":10}],
                                               "options":[{"option_id":"o","name":"O","price":0.25}],
                                               "packages":{"p":{"o":true}}})");
        // 2 * 999.5 + 3 * 10 + 2 * 0.25 = 2029.5. The values are exact in binary, so comparing
        // doubles for equality is sound.
        const Json price = pr::calc_order_price("a", 2, 3, "p", data);
        QCOMPARE(price["covers_total"].get<double>(), 1999.0);
        QCOMPARE(price["package_total"].get<double>(), 0.5);
        QCOMPARE(price["total"].get<double>(), 2029.5);
        QCOMPARE(pr::calc_package_price("missing", data).get<int>(), 0);
    }

    void labels_in_display_order()
    {
        QStringList keys;
        // The code holds a plain letter x and the label a multiplication sign. Lengths are passed
        // along because the pieces are read as pointer and size.
        for (const auto& label : pr::FORMAT_LABELS)
            keys << QString::fromUtf8(label.code.data(), label.code.size()) + "=" +
                        QString::fromUtf8(label.label.data(), label.label.size());
        QCOMPARE(keys, (QStringList{"21x21=21×21", "26x26=26×26", "19x27=19×27", "21x31=21×31"}));
        QCOMPARE(pr::format_price(Json(12345)), std::string("12 345 ₽"));
        QCOMPARE(pr::PACKAGE_LABELS.size(), 3u);
    }
};

// Runs with a QCoreApplication and needs no display. The .moc include after it carries the
// meta-object code that Q_OBJECT requires for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPrices)
#include "test_prices.moc"
