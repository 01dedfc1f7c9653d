/*
 * Drives the price cache against a local HTTP server and checks what it fetches, keeps and
 * refuses. A test queues one-shot faulty answers through answer(), calls load_photo_prices(), then
 * looks at the returned record, the unit price lookups and the server's request log. The cached
 * record is process-wide and the server is shared, so init() has to clear both before each test.
 * The photo list is requested first; a bad one ends the load, while a bad canvas list costs only
 * the canvas prices.
 */
#include <QtTest>

#include "core/lab_server_fixture.h"
#include "core/photo_prices.h"

namespace pr = core::photo_prices;
using core::Json;

namespace {

// Keeps the order in which the requests arrived, so comparing with BOTH also checks that photo
// prices were asked for before canvas prices.
std::vector<std::string> paths_of(const Json& log)
{
    std::vector<std::string> paths;
    for (const auto& entry : log)
        paths.push_back(entry["path"].get<std::string>());
    return paths;
}

const std::vector<std::string> BOTH = {"/api/photo-prices", "/api/canvas-prices"};
const std::vector<std::string> PHOTO_ONLY = {"/api/photo-prices"};

} // namespace

class TestPhotoPrices final : public QObject {
    Q_OBJECT

private:
    // One server serves the whole run: initTestCase() starts it, and init() empties its request
    // log between tests.
    LabServerFixture _lab;

    void answer(const char* path, const QByteArray& body, int status = 200) const
    {
        // With "times" at 1 the fault is spent on the first request to this path. The next load
        // gets the server's ordinary prices again, which the tests with several loads depend on.
        _lab.add_fault({{"path", path}, {"status", status}, {"body", body.toStdString()}, {"times", 1}});
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(_lab.start(), _lab.error()); }
    void init()
    {
        _lab.install();
        _lab.reset();
        // Without this, a record left by the previous test would count as held, and the first load
        // would send no request.
        pr::set_cached_prices_for_test(nullptr);
    }
    void cleanupTestCase() { pr::set_cached_prices_for_test(nullptr); }

    void lookups_before_any_load()
    {
        QCOMPARE(pr::get_photo_unit_price("10x15", "none"), 0);
        QCOMPARE(pr::get_canvas_unit_price("A4"), 0);
        // A lookup with nothing cached gives 0 and does not start a fetch by itself.
        QVERIFY(_lab.requests().empty());
    }

    void load_from_the_stand_in()
    {
        auto record = pr::load_photo_prices();
        QVERIFY(record);
        QCOMPARE(pr::get_photo_unit_price("10x15", "none"), 25);
        QCOMPARE(pr::get_photo_unit_price("10x15", "foam"), 175);
        // Formats are matched exactly, so a capital X finds nothing and gives 0.
        QCOMPARE(pr::get_photo_unit_price("10X15", "none"), 0);
        QCOMPARE(pr::get_canvas_unit_price("A4"), 1300);
        // Photo and canvas prices are separate tables: 10x15 has a photo price but no canvas
        // price.
        QCOMPARE(pr::get_canvas_unit_price("10x15"), 0);

        Json log = _lab.requests();
        QCOMPARE(paths_of(log), BOTH);
        for (const auto& entry : log) {
            QCOMPARE(entry["method"], "GET");
            // Header names are case-insensitive in HTTP. Counting the matches catches a header
            // that is sent twice as well as one that is absent.
            int agents = 0;
            for (const auto& header : entry["headers"])
                if (QString::fromStdString(header[0]).compare("User-Agent", Qt::CaseInsensitive) == 0) {
                    QCOMPARE(header[1], "Lumivast/1.1.0");
                    ++agents;
                }
            QCOMPARE(agents, 1);
            QCOMPARE(entry["body_size"], 0);
        }

        // Held and not empty: no fetch; forced: a new record.
        QCOMPARE(pr::load_photo_prices(), record);
        QCOMPARE(_lab.requests().size(), 2u);
        auto forced = pr::load_photo_prices(std::chrono::seconds(5), true);
        // The pointers are compared, not the prices: a forced load must build another record even
        // when the server repeats the same values.
        QVERIFY(forced && forced != record);
        QCOMPARE(_lab.requests().size(), 4u);
    }

    void photo_list_shapes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("price"); // of 10x15/none; -1: the load fails
        // A missing member counts as an empty list, so the load succeeds and the lookup gives 0.
        // An explicit null, further down, is a failure.
        QTest::newRow("no prices member") << QByteArray(R"({"other": 1})") << 0;
        QTest::newRow("empty text") << QByteArray(R"({"prices": ""})") << 0;
        QTest::newRow("empty object") << QByteArray(R"({"prices": {}})") << 0;
        // Both entries share the key 10x15/none, so 22 replaces 20; the unknown member "x" is
        // ignored.
        QTest::newRow("later entry wins")
            << QByteArray(R"({"prices": [{"format": "10x15", "material": "none", "price_per_unit": 20},
                                        {"format": "10x15", "material": "none", "price_per_unit": 22, "x": 1}]})")
            << 22;
        QTest::newRow("zero price")
            << QByteArray(R"({"prices": [{"format": "10x15", "material": "none", "price_per_unit": 0}]})") << 0;
        // 30.0 has no fraction and is taken as 30, while 30.5 below is not rounded but fails the
        // load.
        QTest::newRow("whole float")
            << QByteArray(R"({"prices": [{"format": "10x15", "material": "none", "price_per_unit": 30.0}]})") << 30;
        QTest::newRow("empty body") << QByteArray("") << -1;
        QTest::newRow("array at the top") << QByteArray(R"([{"format": "10x15"}])") << -1;
        QTest::newRow("not utf-8") << QByteArray("{\"prices\": [\"\xff\"]}") << -1;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"prices\": []}") << -1;
        QTest::newRow("prices null") << QByteArray(R"({"prices": null})") << -1;
        QTest::newRow("prices number") << QByteArray(R"({"prices": 5})") << -1;
        QTest::newRow("prices text") << QByteArray(R"({"prices": "abc"})") << -1;
        QTest::newRow("entry not an object") << QByteArray(R"({"prices": [1]})") << -1;
        // One bad entry rejects the whole list: the two good entries before it must not reach the
        // cache.
        QTest::newRow("third entry lacks material")
            << QByteArray(R"({"prices": [{"format": "10x15", "material": "none", "price_per_unit": 1},
                                        {"format": "15x20", "material": "none", "price_per_unit": 2},
                                        {"format": "20x30", "price_per_unit": 3}]})")
            << -1;
        QTest::newRow("format array") << QByteArray(
                                             R"({"prices": [{"format": [], "material": "none", "price_per_unit": 1}]})")
                                      << -1;
        QTest::newRow("material number")
            << QByteArray(R"({"prices": [{"format": "10x15", "material": 5, "price_per_unit": 1}]})") << -1;
        QTest::newRow("price text")
            << QByteArray(R"({"prices": [{"format": "10x15", "material": "none", "price_per_unit": "30"}]})") << -1;
        QTest::newRow("price fraction")
            << QByteArray(R"({"prices": [{"format": "10x15", "material": "none", "price_per_unit": 30.5}]})") << -1;
    }
    void photo_list_shapes()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, price);
        answer("/api/photo-prices", body);
        auto record = pr::load_photo_prices();
        if (price < 0) {
            QVERIFY(!record);
            QVERIFY(!pr::cached_prices());
            // The load stops at the bad photo list, so no canvas request may appear in the log.
            QCOMPARE(paths_of(_lab.requests()), PHOTO_ONLY);
        } else {
            QVERIFY(record);
            QCOMPARE(pr::get_photo_unit_price("10x15", "none"), price);
            QCOMPARE(pr::get_canvas_unit_price("A4"), 1300);
            QCOMPARE(paths_of(_lab.requests()), BOTH);
        }
    }

    void photo_failure_keeps_the_held_record_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("status 500") << 500 << QByteArray(R"({"prices": []})");
        QTest::newRow("status 404") << 404 << QByteArray("{}");
        QTest::newRow("malformed") << 200 << QByteArray(R"({"prices": [{"format": "10x15"}]})");
    }
    void photo_failure_keeps_the_held_record()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        auto held = pr::load_photo_prices();
        // Empties the log of the first load's two requests, so that the check below sees the
        // forced load alone.
        _lab.reset();
        answer("/api/photo-prices", body, status);
        QCOMPARE(pr::load_photo_prices(std::chrono::seconds(5), true), held);
        QCOMPARE(pr::cached_prices(), held);
        QCOMPARE(pr::get_photo_unit_price("20x30", "vinyl"), 210);
        QCOMPARE(paths_of(_lab.requests()), PHOTO_ONLY);
        // Both lists failed the same way: the canvas list was not asked for.
        using Kind = core::LabAnswerFailure::Kind;
        for (const core::LabAnswerFailure& failure : {pr::photo_list_failure(), pr::canvas_list_failure()}) {
            // A 200 answer that cannot be read is reported as unreadable with status 0; a 500 is
            // reported as a status failure carrying 500.
            QCOMPARE(int(failure.kind), int(status == 200 ? Kind::unreadable : Kind::status));
            QCOMPARE(failure.status, status == 200 ? 0 : status);
        }
    }

    void canvas_failure_keeps_earlier_canvas_prices_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("status 500") << 500 << QByteArray("{}");
        QTest::newRow("third entry lacks price")
            << 200
            << QByteArray(R"({"prices": [{"format": "A4", "price_per_unit": 1}, {"format": "A3", "price_per_unit": 2},
                                        {"format": "A2"}]})");
    }
    void canvas_failure_keeps_earlier_canvas_prices()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // First use: the new photo prices are taken, no canvas prices are known.
        answer("/api/photo-prices", R"({"prices": [{"format": "10x15", "material": "none", "price_per_unit": 20}]})");
        answer("/api/canvas-prices", body, status);
        auto first = pr::load_photo_prices();
        QVERIFY(first);
        QCOMPARE(pr::get_photo_unit_price("10x15", "none"), 20);
        QCOMPARE(pr::get_canvas_unit_price("A4"), 0);
        // The malformed row has a valid A3 entry priced 2. Getting 0 here shows that nothing is
        // taken from a partly readable list.
        QCOMPARE(pr::get_canvas_unit_price("A3"), 0);

        // With canvas prices held, a failing canvas list keeps them.
        pr::load_photo_prices(std::chrono::seconds(5), true);
        // Both one-shot faults are spent by now, so this forced load brought in the ordinary
        // canvas prices.
        QCOMPARE(pr::get_canvas_unit_price("A4"), 1300);
        answer("/api/canvas-prices", body, status);
        auto third = pr::load_photo_prices(std::chrono::seconds(5), true);
        QCOMPARE(pr::cached_prices(), third);
        // 25 comes from the new photo list, and 1300 is carried over from the record held before.
        QCOMPARE(pr::get_photo_unit_price("10x15", "none"), 25);
        QCOMPARE(pr::get_canvas_unit_price("A4"), 1300);
        using Kind = core::LabAnswerFailure::Kind;
        QCOMPARE(int(pr::photo_list_failure().kind), int(Kind::none));
        QCOMPARE(int(pr::canvas_list_failure().kind), int(status == 200 ? Kind::unreadable : Kind::status));
        QCOMPARE(pr::canvas_list_failure().status, status == 200 ? 0 : status);
    }

    void empty_record_is_fetched_again()
    {
        answer("/api/photo-prices", R"({"prices": []})");
        answer("/api/canvas-prices", "", 500);
        auto empty = pr::load_photo_prices();
        // A successful load may return a record without prices; that differs from the null pointer
        // of a failed first load.
        QVERIFY(empty && empty->is_empty());
        QCOMPARE(pr::get_photo_unit_price("10x15", "none"), 0);
        auto next = pr::load_photo_prices();
        QVERIFY(next != empty);
        // Two requests for each load: the empty record did not stop the second, unforced one.
        QCOMPARE(_lab.requests().size(), 4u);
    }

    void canvas_only_record_is_not_empty()
    {
        auto record = std::make_shared<pr::PhotoPricesData>();
        record->canvas["A4"] = 1000;
        pr::set_cached_prices_for_test(record);
        // QCOMPARE needs both sides to have one type, hence the conversion to a pointer to const.
        QCOMPARE(pr::load_photo_prices(), std::shared_ptr<const pr::PhotoPricesData>(record));
        QVERIFY(_lab.requests().empty());
    }

    void unreachable_server_keeps_the_held_record()
    {
        auto held = pr::load_photo_prices();
        core::http::ServerSettings settings = _lab.settings();
        // Nothing is expected to listen on port 1, so the connection itself fails rather than the
        // answer.
        settings.lab_base_url = "https://127.0.0.1:1";
        core::http::set_server_settings_override(settings);
        QCOMPARE(pr::load_photo_prices(std::chrono::seconds(5), true), held);
        QCOMPARE(pr::get_canvas_unit_price("A2"), 2900);
    }

    void time_out_counts_as_failure()
    {
        // The answer is held back for 3000 ms against a limit of 300 ms, so the load gives up long
        // before it arrives.
        _lab.add_fault({{"path", "/api/photo-prices"}, {"delay_ms", 3000}, {"times", 1}});
        QVERIFY(!pr::load_photo_prices(std::chrono::milliseconds(300)));
        QVERIFY(!pr::cached_prices());
    }
};

QTEST_GUILESS_MAIN(TestPhotoPrices)
#include "test_photo_prices.moc"
