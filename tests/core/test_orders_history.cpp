#include <QRegularExpression>
#include <QtTest>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/orders_history.h"
#include "temp_home.h"

using core::Json;
namespace fs = std::filesystem;
namespace oh = core::orders_history;

namespace {

std::string empty_record()
{
    return R"({"orders":[],"last_sync":null,"total_orders":0,"total_sum":0})";
}

} // namespace

class TestOrdersHistory final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;
    std::unique_ptr<TempHome> _home;

    static fs::path cache(const std::string& folder)
    {
        return TempHome::data_dir() / "galleries" / folder / oh::HISTORY_FILENAME;
    }
    static void store(const std::string& folder, const std::string& text)
    {
        fs::create_directories(cache(folder).parent_path());
        core::files::write_file_in_place(cache(folder), text);
    }
    void answer(const std::string& body, int status = 200) const
    {
        _lab.add_fault({{"path", "/api/my-orders"}, {"status", status}, {"body", body}, {"times", 1}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
    }
    void init()
    {
        _home = std::make_unique<TempHome>();
        _lab.reset();
    }
    void cleanup()
    {
        _home.reset();
        _lab.install();
    }

    void reading_the_cache_data()
    {
        QTest::addColumn<QByteArray>("stored"); // "<none>": no file
        QTest::addColumn<QByteArray>("loaded");
        QTest::newRow("no file") << QByteArray("<none>") << QByteArray(empty_record().c_str());
        QTest::newRow("invalid JSON") << QByteArray("{\"orders\": [") << QByteArray(empty_record().c_str());
        QTest::newRow("a JSON list") << QByteArray("[1]") << QByteArray(empty_record().c_str());
        QTest::newRow("no orders: added, totals not")
            << QByteArray(R"({"last_sync": "2024-05-17T09:30:12+00:00", "x": 1})")
            << QByteArray(R"({"last_sync": "2024-05-17T09:30:12+00:00", "x": 1, "orders": []})");
        QTest::newRow("orders not a list")
            << QByteArray(R"({"orders": 5, "total_orders": 2})") << QByteArray(R"({"orders": [], "total_orders": 2})");
        QTest::newRow("kept as stored") << QByteArray(R"({"orders": [{"order_id": 1}], "total_sum": 9, "more": true})")
                                        << QByteArray(R"({"orders": [{"order_id": 1}], "total_sum": 9, "more": true})");
    }
    void reading_the_cache()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, loaded);
        if (stored != "<none>")
            store("42", stored.toStdString());
        QCOMPARE(core::dump_compact(oh::load_cached_orders(" 42 ")),
                 core::dump_compact(Json::parse(loaded.toStdString())));
        QVERIFY(fs::is_directory(cache("42").parent_path()));
        QCOMPARE(fs::exists(cache("42")), stored != "<none>");
    }

    void whose_cache_is_read()
    {
        store("_anonymous", R"({"orders": [{"order_id": "anon"}]})");
        store("77", R"({"orders": [{"order_id": "mine"}]})");
        QCOMPARE(oh::load_cached_orders("")["orders"][0]["order_id"].get<std::string>(), std::string("anon"));
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", " 77 "}, {"fio", "Ф"}}));
        QCOMPARE(oh::_current_client_id(), std::string("77"));
        QCOMPARE(oh::load_cached_orders("  ")["orders"][0]["order_id"].get<std::string>(), std::string("mine"));
        // An id is one folder name, never a path.
        QCOMPARE(oh::_history_path("../x/y"), cache(".._x_y"));
        QCOMPARE(oh::_history_path(".."), cache("__"));
    }

    void a_sync_stores_what_the_server_sent()
    {
        answer(R"({"orders": [{"order_id": 5, "order_name": "Выпускной"}], "total_orders": 1, "total_sum": 990,
                   "extra": "dropped"})");
        const Json record = oh::sync_orders("id 7/ц");
        QCOMPARE(record["orders"][0]["order_name"].get<std::string>(), std::string("Выпускной"));
        QCOMPARE(record["total_sum"].get<int>(), 990);
        QVERIFY(!record.contains("extra"));
        const std::string last_sync = record["last_sync"];
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$)")
                     .match(QString::fromStdString(last_sync))
                     .hasMatch(),
                 last_sync.c_str());
        // Stored whole, Cyrillic as itself, indented, in the id's own folder.
        const std::string text = core::files::read_file(cache("id 7_ц")).value_or("");
        QCOMPARE(text, core::dump_stored(record));
        QVERIFY(text.find("Выпускной") != std::string::npos);
        QCOMPARE(core::dump_compact(oh::load_cached_orders("id 7/ц")), core::dump_compact(record));
        // The id travels percent-encoded, with the program's User-Agent.
        const Json log = _lab.requests();
        QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/my-orders?client_id=id%207%2F%D1%86"));
        bool agent = false;
        for (const Json& h : log[0]["headers"])
            agent = agent || (h[0] == "User-Agent" && h[1] == "Lumivast/1.0.9");
        QVERIFY(agent);
    }

    void a_sync_without_totals_gives_zeros()
    {
        answer(R"({"orders": [{"order_id": 1}, {"order_id": 2}]})");
        const Json record = oh::sync_orders("1");
        QCOMPARE(record["total_orders"].get<int>(), 0);
        QCOMPARE(record["total_sum"].get<int>(), 0);
        QCOMPARE(record["orders"].size(), std::size_t(2));
    }

    void a_failed_sync_returns_the_cache_untouched_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("error status") << 500 << QByteArray(R"({"orders": []})");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>");
        QTest::newRow("a list") << 200 << QByteArray("[]");
        QTest::newRow("null") << 200 << QByteArray("null");
        QTest::newRow("a redirect-free 3xx") << 304 << QByteArray("");
    }
    void a_failed_sync_returns_the_cache_untouched()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // With no cache: the empty record, and no file is made.
        answer(body.toStdString(), status);
        QCOMPARE(core::dump_compact(oh::sync_orders("9")), empty_record());
        QVERIFY(!fs::exists(cache("9")));
        const std::string stored = R"({"orders": [{"order_id": 3}], "last_sync": "2024-05-17T09:30:12+00:00"})";
        store("9", stored);
        answer(body.toStdString(), status);
        QCOMPARE(core::dump_compact(oh::sync_orders("9")), core::dump_compact(Json::parse(stored)));
        QCOMPARE(core::files::read_file(cache("9")).value_or(""), stored);
    }

    void an_unreachable_server_gives_the_cache()
    {
        store("9", R"({"orders": [{"order_id": 3}]})");
        LabServerFixture gone;
        QVERIFY2(gone.start(), gone.error());
        const auto settings = gone.settings();
        gone.stop();
        core::http::set_server_settings_override(settings);
        QCOMPARE(oh::sync_orders("9")["orders"][0]["order_id"].get<int>(), 3);
    }

    // Nothing reaches the interface as an error: a cache that cannot be
    // written, or an account folder that cannot be made.
    void no_error_escapes()
    {
        fs::create_directories(cache("5"));
        answer(R"({"orders": [{"order_id": 8}], "total_orders": 1})");
        const Json record = oh::sync_orders("5");
        QCOMPARE(record["orders"][0]["order_id"].get<int>(), 8);
        QVERIFY(fs::is_directory(cache("5")));

        fs::remove_all(TempHome::data_dir() / "galleries");
        fs::create_directories(TempHome::data_dir());
        core::files::write_file_in_place(TempHome::data_dir() / "galleries", "a file where the folder goes");
        QCOMPARE(core::dump_compact(oh::load_cached_orders("5")), empty_record());
        answer("[]");
        QCOMPARE(core::dump_compact(oh::sync_orders("5")), empty_record());
        answer(R"({"orders": [], "total_orders": 4})");
        QCOMPARE(oh::sync_orders("5")["total_orders"].get<int>(), 4);
        QVERIFY(!oh::_write_history(oh::_empty(), "5"));
    }

    void last_sync_text()
    {
        using namespace std::chrono;
        const system_clock::time_point whole = system_clock::from_time_t(1715938212);
        QCOMPARE(oh::_iso_utc(whole), std::string("2024-05-17T09:30:12+00:00"));
        QCOMPARE(oh::_iso_utc(whole + microseconds(345678)), std::string("2024-05-17T09:30:12.345678+00:00"));
        QCOMPARE(oh::_iso_utc(whole + microseconds(5)), std::string("2024-05-17T09:30:12.000005+00:00"));
    }
};

QTEST_GUILESS_MAIN(TestOrdersHistory)
#include "test_orders_history.moc"
