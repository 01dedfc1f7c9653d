/*
 * Checks how the balance is fetched for the client whose record is stored locally. sign_in()
 * writes that record into a temporary home, load_balance() reads the id from it and asks the lab
 * server, and the tests compare the result or the recorded request. The home is made anew for
 * every test and data row and the lab is reset with it, so a row without sign_in() has no client
 * at all. Failures are expected as an empty optional, not as an exception.
 */
#include <QtTest>

#include "core/balance.h"
#include "core/client_config.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"

using core::Json;

class TestBalance final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;
    std::unique_ptr<TempHome> _home;

    // The id is passed as Json because the tests also store values that are no text, such as 0 and
    // null. A QVERIFY that fails here marks the test as failed but returns only from this helper.
    void sign_in(const Json& client_id)
    {
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", client_id},
                                                           {"fio", "Иванова Анна"},
                                                           {"phone", "+79001234567"},
                                                           {"email", "a@b.ru"},
                                                           {"address", ""},
                                                           {"registered_at", ""}}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(_lab.start(), _lab.error());
        // Installing once is enough here, as no test in this class changes the server settings.
        _lab.install();
    }
    void init()
    {
        _home = std::make_unique<TempHome>();
        _lab.reset();
    }
    void cleanup() { _home.reset(); }

    void no_usable_client_sends_nothing_data()
    {
        // The column holds JSON source text: an empty cell means that no record is written, while
        // a pair of quotes writes a record whose id is an empty string.
        QTest::addColumn<QByteArray>("client_id");
        QTest::newRow("no record") << QByteArray();
        QTest::newRow("empty text") << QByteArray("\"\"");
        QTest::newRow("zero") << QByteArray("0");
        QTest::newRow("null") << QByteArray("null");
    }
    void no_usable_client_sends_nothing()
    {
        QFETCH(QByteArray, client_id);
        if (!client_id.isEmpty())
            sign_in(Json::parse(client_id.toStdString()));
        QVERIFY(!core::balance::load_balance());
        QCOMPARE(_lab.requests().size(), std::size_t(0));
    }

    void balance_of_a_registered_account()
    {
        const std::string id = _lab.register_account();
        _lab.set_account(Json{{"client_id", id}, {"balance", -350}, {"status", "regular"}});
        sign_in(id);
        // Clears the requests made while setting the account up, so that the log below holds the
        // balance request alone. The account itself outlives the reset, as the answer shows.
        _lab.reset();
        const std::optional<Json> answer = core::balance::load_balance();
        QVERIFY(answer);
        // The name expected is the one the server holds, not the "Иванова Анна" of the local
        // record. Comparing the dumps also fixes the order of the keys.
        QCOMPARE(core::dump_compact(*answer),
                 core::dump_compact(Json{{"balance", -350}, {"status", "regular"}, {"fio", "Тестовый Клиент"}}));
        const Json log = _lab.requests();
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0]["method"].get<std::string>(), std::string("GET"));
        QCOMPARE(log[0]["target"].get<std::string>(), "/api/client/" + id);
        // Each header is a name and value pair; names are compared without regard to case, as HTTP
        // does.
        for (const Json& header : log[0]["headers"])
            QVERIFY(QString::fromStdString(header[0].get<std::string>()).compare("User-Agent", Qt::CaseInsensitive) !=
                    0);
    }

    void answers_of_the_server_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected"); // empty: nothing
        // A missing status becomes "new" and a missing name an empty text, whereas a key that is
        // present with null, as in the next row, is passed on unchanged.
        QTest::newRow("only balance") << 200 << QByteArray("{\"balance\": 1500}")
                                      << QByteArray("{\"balance\":1500,\"status\":\"new\",\"fio\":\"\"}");
        QTest::newRow("null kept") << 200 << QByteArray("{\"balance\": null, \"status\": \"vip\"}")
                                   << QByteArray("{\"balance\":null,\"status\":\"vip\",\"fio\":\"\"}");
        QTest::newRow("extra keys dropped")
            << 200 << QByteArray("{\"fio\": \"Ф\", \"balance\": 2.5, \"debt\": 1, \"status\": \"new\"}")
            << QByteArray("{\"balance\":2.5,\"status\":\"new\",\"fio\":\"Ф\"}");
        // The body of this row and the next would be a valid balance, so only the status can be
        // the cause of the refusal.
        QTest::newRow("404") << 404 << QByteArray("{\"balance\": 1}") << QByteArray();
        QTest::newRow("500") << 500 << QByteArray("{\"balance\": 1}") << QByteArray();
        QTest::newRow("array") << 200 << QByteArray("[1, 2]") << QByteArray();
        QTest::newRow("not json") << 200 << QByteArray("<html>") << QByteArray();
    }
    void answers_of_the_server()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);
        sign_in("C-7");
        // The path has to carry the same id that sign_in() stored, or the planted answer would not
        // meet the request.
        _lab.add_fault(Json{{"path", "/api/client/C-7"}, {"status", status}, {"body", body.toStdString()}});
        const std::optional<Json> answer = core::balance::load_balance();
        if (expected.isEmpty()) {
            QVERIFY(!answer);
        } else {
            QVERIFY(answer);
            QCOMPARE(QByteArray::fromStdString(core::dump_compact(*answer)), expected);
        }
    }

    void id_is_escaped_in_the_path()
    {
        sign_in("a b+ё");
        QVERIFY(!core::balance::load_balance());
        const Json log = _lab.requests();
        QCOMPARE(log.size(), std::size_t(1));
        // The space becomes %20 and the plus %2B, while ё is two bytes in UTF-8, D1 and 91, and
        // each is escaped by itself.
        QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/client/a%20b%2B%D1%91"));
    }

    void silent_server_gives_nothing_after_the_time_out()
    {
        sign_in("C-8");
        _lab.add_fault(Json{{"path", "/api/client/C-8"}, {"delay_ms", 4000}, {"status", 200}, {"body", "{}"}});
        QElapsedTimer timer;
        timer.start();
        // The limit of 300 ms is far below the server's delay of 4000 ms, and the bound of 3500 ms
        // still lies under that delay, so a call that waited for the answer would fail the test.
        QVERIFY(!core::balance::load_balance(std::chrono::milliseconds(300)));
        QVERIFY(timer.elapsed() < 3500);
    }
};

QTEST_GUILESS_MAIN(TestBalance)
#include "test_balance.moc"
