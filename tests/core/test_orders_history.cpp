/*
 * Runs the order history code against a lab server fixture and a throwaway home folder, checking
 * both the returned records and the files left on disk. A typical test queues one server answer,
 * seeds a cache file if it needs one, calls a sync, load or lookup, then compares the record, the
 * failure kind and the cache file. The fixture is started once for the whole run, while the home
 * is rebuilt around each test, so no cache carries over. A queued answer serves a single request,
 * so it has to be queued again before the next call that contacts the server. The later tests
 * cover matching a sent order to a history entry, with fixed times so that the accepted window can
 * be worked out by hand.
 */
#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/orders_history.h"
#include "core/values.h"
#include "temp_home.h"

using core::Json;
namespace fs = std::filesystem;
namespace oh = core::orders_history;

namespace {

// The exact text matters: some tests compare it directly with the output of dump_compact, so it
// has no spaces and its keys stand in the order the record is dumped in.
std::string empty_record()
{
    return R"({"orders":[],"last_sync":null,"total_orders":0,"total_sum":0})";
}

} // namespace

// QtTest calls the private slots by name: a slot ending in _data fills the table, and the slot of
// the same name without the suffix runs once per row.
class TestOrdersHistory final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;
    // Held by pointer so that it can be destroyed and built anew between tests, while the fixture
    // above lives as long as the test object.
    std::unique_ptr<TempHome> _home;

    // Spells the expected location out by hand, apart from the file name. The folder must be given
    // as it appears on disk, after any replacing of characters in the id.
    static fs::path cache(const std::string& folder)
    {
        return TempHome::data_dir() / "galleries" / folder / oh::HISTORY_FILENAME;
    }
    // Writes the text as given, so a test can plant broken JSON or later compare the file byte for
    // byte. The folder is made first because writing the file needs it to exist.
    static void store(const std::string& folder, const std::string& text)
    {
        fs::create_directories(cache(folder).parent_path());
        core::files::write_file_in_place(cache(folder), text);
    }
    // With times at 1 the answer is used up by one request to this path. A test that syncs twice
    // calls this twice.
    void answer(const std::string& body, int status = 200) const
    {
        _lab.add_fault({{"path", "/api/my-orders"}, {"status", status}, {"body", body}, {"times", 1}});
    }

private Q_SLOTS:
    // A failure here makes QtTest skip the tests, so none of them runs against a server that did
    // not start.
    void initTestCase()
    {
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
    }
    // Runs before each data row too, not just before each test function, so rows of one table can
    // use the same account id without seeing each other's cache.
    void init()
    {
        _home = std::make_unique<TempHome>();
        _lab.reset();
    }
    void cleanup()
    {
        _home.reset();
        // Some tests point the HTTP settings at a server that is gone. Installing the fixture
        // again here undoes that, and cleanup runs even when a check has ended the test early.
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
        // Only the bad value is replaced by an empty list. The stored total of 2 stays, although
        // it no longer agrees with the list.
        QTest::newRow("orders not a list")
            << QByteArray(R"({"orders": 5, "total_orders": 2})") << QByteArray(R"({"orders": [], "total_orders": 2})");
        // Loading keeps keys it does not know, such as "more". A sync, by contrast, drops unknown
        // keys from the server's answer.
        QTest::newRow("kept as stored") << QByteArray(R"({"orders": [{"order_id": 1}], "total_sum": 9, "more": true})")
                                        << QByteArray(R"({"orders": [{"order_id": 1}], "total_sum": 9, "more": true})");
    }
    void reading_the_cache()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, loaded);
        if (stored != "<none>")
            store("42", stored.toStdString());
        // The spaces around the id must be trimmed, or the folder would not be the "42" that was
        // seeded. Both sides are dumped the same way, so spacing inside the rows makes no
        // difference.
        QCOMPARE(core::dump_compact(oh::load_cached_orders(" 42 ")),
                 core::dump_compact(Json::parse(loaded.toStdString())));
        // Loading creates the account folder even when nothing is cached, but must not create the
        // history file itself.
        QVERIFY(fs::is_directory(cache("42").parent_path()));
        QCOMPARE(fs::exists(cache("42")), stored != "<none>");
    }

    void whose_cache_is_read()
    {
        store("_anonymous", R"({"orders": [{"order_id": "anon"}]})");
        store("77", R"({"orders": [{"order_id": "mine"}]})");
        // An empty id falls back to the current client. No client data has been saved at this
        // point, so the anonymous folder is read.
        QCOMPARE(oh::load_cached_orders("")["orders"][0]["order_id"].get<std::string>(), std::string("anon"));
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", " 77 "}, {"fio", "Ф"}}));
        QCOMPARE(oh::_current_client_id(), std::string("77"));
        // An id of blanks counts as empty. The same fallback now leads to 77, because client data
        // has been saved in between.
        QCOMPARE(oh::load_cached_orders("  ")["orders"][0]["order_id"].get<std::string>(), std::string("mine"));
        // An id is one folder name, never a path.
        QCOMPARE(oh::_history_path("../x/y"), cache(".._x_y"));
        // Slashes become underscores, so "../x/y" turns into ".._x_y" and its dots may stay. A
        // bare ".." has no slash to replace and would still name the parent folder, so its dots
        // are replaced as well.
        QCOMPARE(oh::_history_path(".."), cache("__"));
    }

    void a_sync_stores_what_the_server_sent()
    {
        answer(R"({"orders": [{"order_id": 5, "order_name": "Выпускной"}], "total_orders": 1, "total_sum": 990,
                   "extra": "dropped"})");
        // Starts with a kind other than none, so the check below passes only if a successful sync
        // really resets it.
        oh::SyncFailure failure{oh::SyncFailure::Kind::unreadable, 0};
        const Json record = oh::sync_orders("id 7/ц", nullptr, &failure);
        QCOMPARE(int(failure.kind), int(oh::SyncFailure::Kind::none));
        QCOMPARE(record["orders"][0]["order_name"].get<std::string>(), std::string("Выпускной"));
        QCOMPARE(record["total_sum"].get<int>(), 990);
        QVERIFY(!record.contains("extra"));
        const std::string last_sync = record["last_sync"];
        // The fraction is optional because _iso_utc leaves it out when the microseconds are zero,
        // which a real clock can hit now and then.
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
        // The server gets the id unchanged: %20 is the space, %2F the slash and %D1%86 the two
        // UTF-8 bytes of the Cyrillic letter. Replacing the slash by an underscore applies to the
        // folder name only.
        QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/my-orders?client_id=id%207%2F%D1%86"));
        bool agent = false;
        // Headers are logged as pairs of name and value, so the list is searched instead of
        // relying on a position.
        for (const Json& h : log[0]["headers"])
            agent = agent || (h[0] == "User-Agent" && h[1] == "Lumivast/1.0.9");
        QVERIFY(agent);
    }

    void a_sync_without_totals_gives_zeros()
    {
        answer(R"({"orders": [{"order_id": 1}, {"order_id": 2}]})");
        const Json record = oh::sync_orders("1");
        // Two orders are listed and the total is still 0: a missing total is not worked out from
        // the list.
        QCOMPARE(record["total_orders"].get<int>(), 0);
        QCOMPARE(record["total_sum"].get<int>(), 0);
        QCOMPARE(record["orders"].size(), std::size_t(2));
    }

    void a_failed_sync_returns_the_cache_untouched_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("why"); // SyncFailure::Kind
        const int by_status = int(oh::SyncFailure::Kind::status);
        const int unreadable = int(oh::SyncFailure::Kind::unreadable);
        // The body alone would be a valid empty history. The status has to decide first, or an
        // error answer would replace the cached orders with nothing.
        QTest::newRow("error status") << 500 << QByteArray(R"({"orders": []})") << by_status;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << unreadable;
        QTest::newRow("a list") << 200 << QByteArray("[]") << unreadable;
        QTest::newRow("null") << 200 << QByteArray("null") << unreadable;
        QTest::newRow("a redirect-free 3xx") << 304 << QByteArray("") << by_status;
        // Totals without a list count as unreadable. Taking this for an empty history would
        // overwrite the cached orders.
        QTest::newRow("no orders list") << 200 << QByteArray(R"({"total_orders": 19, "total_sum": 4200})")
                                        << unreadable;
        QTest::newRow("orders not a list") << 200 << QByteArray(R"({"orders": {"order_id": 1}})") << unreadable;
        QTest::newRow("orders null") << 200 << QByteArray(R"({"orders": null})") << unreadable;
    }
    void a_failed_sync_returns_the_cache_untouched()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, why);
        // With no cache: the empty record, and no file is made.
        answer(body.toStdString(), status);
        oh::SyncFailure failure;
        QCOMPARE(core::dump_compact(oh::sync_orders("9", nullptr, &failure)), empty_record());
        QCOMPARE(int(failure.kind), why);
        // The HTTP status is reported only when it is the cause. The 500 row expects 500, while
        // the "<html>" row, answered with 200, expects 0.
        QCOMPARE(failure.status, why == int(oh::SyncFailure::Kind::status) ? status : 0);
        QVERIFY(!fs::exists(cache("9")));
        const std::string stored = R"({"orders": [{"order_id": 3}], "last_sync": "2024-05-17T09:30:12+00:00"})";
        store("9", stored);
        answer(body.toStdString(), status);
        QCOMPARE(core::dump_compact(oh::sync_orders("9")), core::dump_compact(Json::parse(stored)));
        // Compares raw text, not parsed JSON. The seeded text is on one line and a sync stores
        // indented text, so even rewriting the same content would show up here.
        QCOMPARE(core::files::read_file(cache("9")).value_or(""), stored);
    }

    void an_unreachable_server_gives_the_cache()
    {
        store("9", R"({"orders": [{"order_id": 3}]})");
        // A second server is started only to obtain settings with a real address. They are copied
        // before it stops, so the sync then contacts an address where nothing listens any more.
        LabServerFixture gone;
        QVERIFY2(gone.start(), gone.error());
        const auto settings = gone.settings();
        gone.stop();
        core::http::set_server_settings_override(settings);
        oh::SyncFailure failure;
        QCOMPARE(oh::sync_orders("9", nullptr, &failure)["orders"][0]["order_id"].get<int>(), 3);
        QCOMPARE(int(failure.kind), int(oh::SyncFailure::Kind::no_answer));
    }

    // The window closes while the server keeps the request waiting: the
    // sync ends at once with the cache, long before its 5 s time-out.
    void a_stop_ends_a_waiting_sync_with_the_cache()
    {
        const std::string stored = R"({"orders": [{"order_id": 3}]})";
        store("9", stored);
        _lab.add_fault(
            {{"path", "/api/my-orders"}, {"delay_ms", 30000}, {"status", 200}, {"body", "{}"}, {"times", 1}});
        std::atomic_bool stop{false};
        // The main thread is blocked inside sync_orders, so another thread has to set the flag. It
        // waits until the request is in the server's log, which proves that the sync was already
        // waiting and was not stopped before it began.
        std::thread closer([&] {
            // Bounded at 500 turns of 10 ms, roughly 5 s. If the request never arrives, the thread
            // still ends and the check on stop fails, instead of the join hanging.
            for (int turn = 0; turn < 500 && !stop; ++turn) {
                for (const Json& entry : _lab.requests())
                    if (entry["path"] == "/api/my-orders")
                        stop = true;
                if (!stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        QElapsedTimer clock;
        clock.start();
        const Json record = oh::sync_orders("9", &stop);
        const qint64 elapsed = clock.elapsed();
        // Must come before the checks. A failing QVERIFY returns from the function, and destroying
        // a thread that was not joined terminates the program.
        closer.join();
        QVERIFY(stop);
        // The limit lies well below both the 5 s time-out and the 30 s delay, so neither of them
        // can be what ended the sync.
        QVERIFY2(elapsed < 2000, QByteArray::number(elapsed));
        QCOMPARE(core::dump_compact(record), core::dump_compact(Json::parse(stored)));
        QCOMPARE(core::files::read_file(cache("9")).value_or(""), stored);
    }

    // Nothing reaches the interface as an error: a cache that cannot be
    // written, or an account folder that cannot be made.
    void no_error_escapes()
    {
        // A directory stands where the history file should go, so the file can be neither read nor
        // written. The sync must still return what the server sent.
        fs::create_directories(cache("5"));
        answer(R"({"orders": [{"order_id": 8}], "total_orders": 1})");
        const Json record = oh::sync_orders("5");
        QCOMPARE(record["orders"][0]["order_id"].get<int>(), 8);
        QVERIFY(fs::is_directory(cache("5")));

        fs::remove_all(TempHome::data_dir() / "galleries");
        fs::create_directories(TempHome::data_dir());
        // A plain file takes the name of the galleries folder, so no account folder can be made
        // below it. Loading then gives the empty record, and so does a sync whose answer is
        // unusable.
        core::files::write_file_in_place(TempHome::data_dir() / "galleries", "a file where the folder goes");
        QCOMPARE(core::dump_compact(oh::load_cached_orders("5")), empty_record());
        answer("[]");
        QCOMPARE(core::dump_compact(oh::sync_orders("5")), empty_record());
        answer(R"({"orders": [], "total_orders": 4})");
        // Proves that the record comes from the server's answer and not from reading the file
        // back, since nothing could be stored.
        QCOMPARE(oh::sync_orders("5")["total_orders"].get<int>(), 4);
        QVERIFY(!oh::_write_history(oh::_empty(), "5"));
    }

    // Which history entry is the order whose finish answer was lost: the
    // same name and total, sent around the finish request, the same archive
    // where the entry names one. Sent at 2024-05-17T09:30:12Z, looked up a
    // minute later.
    void the_sent_order_is_found_in_the_history_data()
    {
        QTest::addColumn<QByteArray>("entries"); // the history's "orders"
        QTest::addColumn<QByteArray>("name");    // the order name sent
        QTest::addColumn<int>("found");          // order_id of the match, 0: none
        const QByteArray name = R"("Школа №3")";
        QTest::newRow("same name, total and time")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3", "price_total":3000,"date":"2024-05-17T09:30:14Z"}])")
            << name << 1;
        QTest::newRow("other name")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №4", "price_total":3000,"date":"2024-05-17T09:30:14Z"}])")
            << name << 0;
        QTest::newRow("other total")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3", "price_total":2999,"date":"2024-05-17T09:30:14Z"}])")
            << name << 0;
        // Both entries fit a send without a name, and the first wins because it is dated one
        // second later, at 09:30:14 against 09:30:13. Position in the list does not decide.
        QTest::newRow("no name sent, none or empty listed")
            << QByteArray(
                   R"([{"order_id":1,"price_total":3000, "date":"2024-05-17T09:30:14Z"},{"order_id":2,"order_name":"","price_total":3000, "date":"2024-05-17T09:30:13Z"}])")
            << QByteArray("null") << 1;
        // Dated 10 minutes 12 seconds before the send, which is too early to be put down to
        // differing clocks.
        QTest::newRow("an earlier order of the same name and total")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3","price_total":3000, "date":"2024-05-17T09:20:00Z"}])")
            << name << 0;
        // 12:29:20 at +03:00 is 09:29:20 UTC, 52 seconds before the send, and is still accepted.
        // Ignoring the offset would place the entry about three hours after the send and lose the
        // match.
        QTest::newRow("the lab's clock a minute behind, offset written")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3","price_total":3000, "date":"2024-05-17T12:29:20+03:00"}])")
            << name << 1;
        // The lookup happens at 09:31:12, so this entry lies almost nine minutes in its future.
        QTest::newRow("dated after the lookup")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3", "price_total":3000,"date":"2024-05-17T09:40:00Z"}])")
            << name << 0;
        QTest::newRow("another archive")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3","price_total":3000, "date":"2024-05-17T09:30:14Z","filename":"Клиент_20240517_092000.zip"}])")
            << name << 0;
        QTest::newRow("this archive")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3","price_total":3000, "date":"2024-05-17T09:30:14Z","filename":"Клиент_20240517_093000.zip"}])")
            << name << 1;
        // A date without a time cannot be placed near the send, so it does not match, and neither
        // does an entry with no date. The bare 5 and null must be skipped without an error.
        QTest::newRow("a day alone, no date, odd entries")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3","price_total":3000,"date":"2024-05-17"}, {"order_id":2,"order_name":"Школа №3","price_total":3000},5,null])")
            << name << 0;
        // 2^64 ns after the send: a clock of nanoseconds would wrap it onto
        // the moment of the send.
        QTest::newRow("dated past the clock's range, 2608")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3","price_total":3000,"date":"2608-12-06T09:04:47.709Z"}])")
            << name << 0;
        // The same 2^64 ns taken off the send instead of added, so that wrapping in the other
        // direction is caught too.
        QTest::newRow("dated before the clock's range, 1439")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3","price_total":3000,"date":"1439-10-28T09:55:40.291Z"}])")
            << name << 0;
        QTest::newRow("the newest of two")
            << QByteArray(
                   R"([{"order_id":1,"order_name":"Школа №3", "price_total":3000,"date":"2024-05-17T09:30:13Z"},{"order_id":2,"order_name":"Школа №3", "price_total":3000,"date":"2024-05-17T09:30:15Z"}])")
            << name << 2;
    }
    void the_sent_order_is_found_in_the_history()
    {
        QFETCH(QByteArray, entries);
        QFETCH(QByteArray, name);
        QFETCH(int, found);
        using namespace std::chrono;
        const system_clock::time_point sent_at = system_clock::from_time_t(1715938212);
        const std::optional<Json> match =
            oh::_match_sent_order(Json::parse(entries.toStdString()), Json::parse(name.toStdString()), Json(3000),
                                  "Клиент_20240517_093000.zip", sent_at, sent_at + minutes(1));
        // No match is shown as 0, so a row must not use 0 as a real order_id.
        QCOMPARE(match ? (*match)["order_id"].get<int>() : 0, found);
    }

    // An entry known to be another send's (its number) is never this one,
    // also when it names no archive and has this one's name, total and time;
    // the send's own entry beside it still is.
    void another_sends_entry_never_matches_data()
    {
        QTest::addColumn<QByteArray>("entries");
        QTest::addColumn<int>("found");
        QTest::newRow("only the other send's entry")
            << QByteArray(R"([{"order_id":10015,"order_name":"Тест","price_total":25,"date":"2024-05-17T09:29:29Z"}])")
            << 0;
        // Lab numbers may arrive as JSON numbers or as text. The excluded "10015" has to rule out
        // both forms.
        QTest::newRow("its number as text")
            << QByteArray(
                   R"([{"order_id":"10015","order_name":"Тест","price_total":25,"date":"2024-05-17T09:29:29Z"}])")
            << 0;
        QTest::newRow("the send's own entry after it")
            << QByteArray(R"([{"order_id":10015,"order_name":"Тест","price_total":25,"date":"2024-05-17T09:29:29Z"},
                               {"order_id":10016,"order_name":"Тест","price_total":25,"date":"2024-05-17T09:30:14Z"}])")
            << 10016;
    }
    void another_sends_entry_never_matches()
    {
        QFETCH(QByteArray, entries);
        QFETCH(int, found);
        using namespace std::chrono;
        const system_clock::time_point sent_at = system_clock::from_time_t(1715938212);
        // The other send's entry is dated 43 seconds before this one, inside the span accepted for
        // a clock that runs behind. Only the list of excluded numbers keeps it from matching.
        const std::optional<Json> match =
            oh::_match_sent_order(Json::parse(entries.toStdString()), Json("Тест"), Json(25), "Клиент.zip", sent_at,
                                  sent_at + minutes(1), {"10015"});
        // Goes through to_text because order_id can be a number or a string, and reading it as an
        // int directly would throw for a string.
        QCOMPARE(match ? std::stoi(core::values::to_text((*match)["order_id"])) : 0, found);
    }

    void the_lookup_tells_found_missing_and_unreachable()
    {
        using State = oh::SentOrderLookup::State;
        const auto now = std::chrono::system_clock::now();
        const std::string date = oh::_iso_utc(now);
        // Names no archive, so "a.zip" cannot rule it out. The null name pairs with the nullptr
        // passed to the lookup, and the date is the moment of the send.
        const Json listed = Json{{"order_id", 12}, {"order_name", nullptr}, {"price_total", 150}, {"date", date}};
        answer(core::dump_compact(Json{{"orders", Json::array({listed})}}));
        const oh::SentOrderLookup hit = oh::find_sent_order("5", nullptr, Json(150), "a.zip", now);
        QVERIFY(hit.state == State::found);
        QCOMPARE(hit.order["order_id"].get<int>(), 12);
        answer(R"({"orders": [], "total_orders": 0})");
        QVERIFY(oh::find_sent_order("5", nullptr, Json(150), "a.zip", now).state == State::not_found);
        // An entry of 2611 whose nanoseconds would wrap onto the send's moment.
        const qint64 wrapped_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() + 18446744073709LL;
        const std::string far =
            QDateTime::fromMSecsSinceEpoch(wrapped_ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
        // Checks the test's own input: if the date had not come out in the 2600s, the lookup below
        // would prove nothing about wrapping.
        QVERIFY2(far.rfind("26", 0) == 0, far.c_str());
        Json far_entry = listed;
        far_entry["date"] = far;
        answer(core::dump_compact(Json{{"orders", Json::array({far_entry})}}));
        QVERIFY(oh::find_sent_order("5", nullptr, Json(150), "a.zip", now).state == State::not_found);
        answer("<html>502</html>", 502);
        // An unusable answer must not be reported as not_found, because it says nothing about
        // whether the order arrived. The null body with status 200 below is treated the same way.
        QVERIFY(oh::find_sent_order("5", nullptr, Json(150), "a.zip", now).state == State::unreachable);
        answer("null");
        QVERIFY(oh::find_sent_order("5", nullptr, Json(150), "a.zip", now).state == State::unreachable);
        // The cache is not the lab's word: it is neither read nor written.
        store("5", core::dump_compact(Json{{"orders", Json::array({listed})}}));
        LabServerFixture::install_unreachable();
        QVERIFY(oh::find_sent_order("5", nullptr, Json(150), "a.zip", now).state == State::unreachable);
    }

    // The numbers the lab lists now, as text, each once; nothing when the
    // answer is no history. The cache is neither read nor written.
    void the_numbers_listed_now_data()
    {
        QTest::addColumn<QByteArray>("answer"); // "<lab>": the stand-in's own; "<gone>": no server
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("listed"); // "<none>": nothing
        // Null ids, entries without an id and the bare 5 are skipped, and the second 12 is
        // dropped. The rest keep the order in which the server listed them.
        QTest::newRow("entries of every kind")
            << QByteArray(R"({"orders": [{"order_id": 12}, {"order_id": "A-7"}, {"order_id": null}, {"date": "x"},
                             5, {"order_id": 12}, {"order_id": 10012}]})")
            << 200 << QStringList{"12", "A-7", "10012"};
        QTest::newRow("empty history") << QByteArray(R"({"orders": []})") << 200 << QStringList{};
        QTest::newRow("error status") << QByteArray(R"({"orders": [{"order_id": 1}]})") << 502 << QStringList{"<none>"};
        QTest::newRow("not an object") << QByteArray("null") << 200 << QStringList{"<none>"};
        QTest::newRow("no orders list") << QByteArray(R"({"total_orders": 3})") << 200 << QStringList{"<none>"};
        QTest::newRow("stand-in, account without orders") << QByteArray("<lab>") << 200 << QStringList{};
        QTest::newRow("no server") << QByteArray("<gone>") << 0 << QStringList{"<none>"};
    }
    void the_numbers_listed_now()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QStringList, listed);
        std::string client = "5";
        if (answer == "<lab>")
            client = _lab.register_account("+79005550101");
        else if (answer == "<gone>")
            QVERIFY(LabServerFixture::install_unreachable());
        else
            this->answer(answer.toStdString(), status);
        // 99 appears in no row's answer, so finding it in the output would mean the cache had been
        // read. Comparing the file before and after shows that it was not written either.
        store(client, core::dump_compact(Json{{"orders", Json::array({Json{{"order_id", 99}}})}}));
        const std::optional<std::string> before = core::files::read_file(cache(client));
        const std::optional<std::vector<std::string>> got = oh::listed_order_ids(client);
        QStringList out;
        if (!got)
            out << "<none>";
        else
            for (const std::string& id : *got)
                out << QString::fromStdString(id);
        QCOMPARE(out, listed);
        QCOMPARE(core::files::read_file(cache(client)), before);
    }

    void last_sync_text()
    {
        using namespace std::chrono;
        const system_clock::time_point whole = system_clock::from_time_t(1715938212);
        QCOMPARE(oh::_iso_utc(whole), std::string("2024-05-17T09:30:12+00:00"));
        QCOMPARE(oh::_iso_utc(whole + microseconds(345678)), std::string("2024-05-17T09:30:12.345678+00:00"));
        // The fraction is padded to six digits. Without the leading zeros, 5 microseconds would
        // read as half a second.
        QCOMPARE(oh::_iso_utc(whole + microseconds(5)), std::string("2024-05-17T09:30:12.000005+00:00"));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include below belongs here because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOrdersHistory)
#include "test_orders_history.moc"
