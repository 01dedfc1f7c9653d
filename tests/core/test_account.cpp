/*
 * Checks sign-up and log-in against a lab server, by reading back the requests it recorded or by
 * planting a fault and comparing the error text the user would get. The server starts once for the
 * whole class, while init() installs its settings and resets it before each test and data row.
 * That repeated install matters, since two of the tests change the address the calls go to. The
 * last test needs no server: it feeds status, reason and body straight into the functions that
 * word the errors.
 */
#include <QtTest>

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include "core/account.h"
#include "core/lab_server_fixture.h"
#include "core/uploader.h"
#include "temp_home.h"

using core::Json;
namespace account = core::account;

namespace {

// Turns the expected exception into its text so that a test can compare it. A call that succeeds
// gives "<no error>", which matches no expected message, so a missing failure cannot pass
// unnoticed. Exceptions that are not an AccountError go through to the caller.
QString failure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const account::AccountError& e) {
        return QString::fromUtf8(e.what());
    }
    return "<no error>";
}

} // namespace

class TestAccount final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;

private Q_SLOTS:
    void initTestCase() { QVERIFY2(_lab.start(), _lab.error()); }
    void init()
    {
        _lab.install();
        _lab.reset();
    }

    void requests_go_out_as_the_lab_expects()
    {
        // The values are picked for what might get changed on the way: Cyrillic text, a line break
        // inside the address and spaces around the password.
        const Json payload = Json::parse(R"({"fio": "Иванов Иван", "phone": "+79990001122", "email": "a@example.com",
                                             "address": "г. Тула,\nул. Мира, 1", "password": " пароль "})");
        const Json signed_up = account::sign_up(payload);
        QVERIFY(signed_up.is_object() && signed_up.contains("client_id"));
        // Only the outer blanks of the phone are trimmed; the inner spaces and dashes go out as
        // typed, and the password keeps its own spaces. The equal client_id shows that the lab
        // finds the account registered as +79990001122 under this spelling too.
        const Json logged_in = account::log_in("  +7 999 000-11-22 \t", " пароль ");
        QCOMPARE(logged_in["client_id"], signed_up["client_id"]);

        const Json log = _lab.raw_requests();
        QCOMPARE(log.size(), std::size_t(2));
        QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/register"));
        // The comparison is byte for byte: keys stay in the order of the payload, a space follows
        // every colon and comma, Cyrillic is not escaped and the line break is sent as \n.
        QCOMPARE(LabServerFixture::body_of(log[0]),
                 std::string("{\"fio\": \"Иванов Иван\", \"phone\": \"+79990001122\", \"email\": \"a@example.com\", "
                             "\"address\": \"г. Тула,\\nул. Мира, 1\", \"password\": \" пароль \"}"));
        QCOMPARE(log[1]["target"].get<std::string>(), std::string("/api/login"));
        QCOMPARE(LabServerFixture::body_of(log[1]),
                 std::string("{\"phone\": \"+7 999 000-11-22\", \"password\": \" пароль \"}"));
        for (const Json& entry : log) {
            QCOMPARE(entry["method"].get<std::string>(), std::string("POST"));
            QCOMPARE(LabServerFixture::header_of(entry, "Content-Type"),
                     std::string("application/json; charset=utf-8"));
            QCOMPARE(LabServerFixture::header_of(entry, "User-Agent"), std::string("<none>"));
        }
    }

    void answers_that_are_no_account_record_data()
    {
        // A message that ends in * is compared as a prefix only; the other messages must match in
        // full.
        QTest::addColumn<Json>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty success body") << Json{{"status", 200}, {"body", ""}} << "Ошибка: сервер прислал не JSON";
        QTest::newRow("html success body") << Json{{"status", 200}, {"body", "<html>"}, {"content_type", "text/html"}}
                                           << "Ошибка: сервер прислал не JSON";
        QTest::newRow("a list") << Json{{"status", 200}, {"body", "[1]"}} << "Ошибка: ответ сервера не объект JSON";
        // The body is complete, valid JSON, so the expected text can come only from the connection
        // breaking off and not from the parser.
        QTest::newRow("cut off") << Json{{"status", 200}, {"body", "{\"client_id\": 1}"}, {"drop_after", 3}}
                                 << "Ошибка: ответ сервера прервался: *";
        QTest::newRow("error status") << Json{{"status", 409}, {"body", "{\"detail\": \"Телефон занят\"}"}}
                                      << "Ошибка сервера: Телефон занят";
    }
    void answers_that_are_no_account_record()
    {
        QFETCH(Json, fault);
        QFETCH(QString, message);
        // The rows leave the path out because all of them concern the sign-up address; without it
        // here the fault would not name the request it is meant for.
        fault["path"] = "/api/register";
        _lab.add_fault(fault);
        const QString got = failure([] { account::sign_up(Json{{"fio", "Ива"}}); });
        if (message.endsWith('*'))
            QVERIFY2(got.startsWith(message.chopped(1)), qPrintable(got));
        else
            QCOMPARE(got, message);
    }

    void unreachable_server()
    {
        QVERIFY(LabServerFixture::install_unreachable());
        // The message has two lines, a general sentence and then the reason, which are checked
        // separately.
        const QStringList lines = failure([] { account::log_in("+79990000000", "x"); }).split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QString("Не удалось связаться с сервером."));
        QCOMPARE(lines[1], QString("сервер не принимает соединения"));
    }

    void cancelled_request_ends_early()
    {
        // The server holds its answer for 5000 ms and the flag is set after about 100 ms, so the
        // bound of 3000 ms below can be met only if the cancellation cuts the wait short.
        _lab.add_fault(Json{{"path", "/api/login"}, {"delay_ms", 5000}, {"times", 1}});
        std::atomic_bool cancel{false};
        QElapsedTimer timer;
        timer.start();
        // The timer fires only while this thread runs its event loop. That is why log_in() blocks
        // in a thread of its own and QTRY_VERIFY_WITH_TIMEOUT, which processes events, waits here
        // for the flag.
        QTimer::singleShot(100, [&] { cancel = true; });
        QString message;
        std::thread call([&] { message = failure([&] { account::log_in("+79990000000", "x", &cancel); }); });
        QTRY_VERIFY_WITH_TIMEOUT(cancel.load(), 5000);
        // Joining first makes it valid to read message, which the other thread writes without a
        // lock.
        call.join();
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(message, QString("Ошибка: запрос отменён"));
    }

    // A server.json that names the lab with http:// (or not at all) is no
    // reason to send the phone and password to the production address:
    // every account call fails, naming the setting, and nothing goes out.
    void unusable_lab_address_sends_nothing_data()
    {
        // %1 stands for the lab's port, known only once the server runs, so the test fills it in.
        // The row with a number is written to the file as it is.
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("why");
        QTest::newRow("http") << Json("http://127.0.0.1:%1") << "должен начинаться с https://";
        QTest::newRow("no scheme") << Json("127.0.0.1:%1") << "должен начинаться с https://";
        QTest::newRow("not text") << Json(8443) << "должен начинаться с https://";
        QTest::newRow("no server") << Json("https:///api") << "должен называть сервер: «https:///api»";
    }
    void unusable_lab_address_sends_nothing()
    {
        QFETCH(Json, value);
        QFETCH(QString, why);
        if (value.is_string())
            value = QString::fromStdString(value.get<std::string>()).arg(_lab.port()).toStdString();
        // With the override that init() installed gone, the settings come from the server.json
        // written below into the temporary home.
        core::http::set_server_settings_override(std::nullopt);
        const TempHome home;
        const std::filesystem::path data = home.path() / ".config" / "Lumivast";
        std::filesystem::create_directories(data);
        // The lab's own CA file is listed, so the address is the one thing wrong with these
        // settings.
        core::write_json_atomic(data / "server.json",
                                Json{{"lab_base_url", value}, {"extra_ca_files", {_lab.ca_file().string()}}});

        const QString expected = "В server.json адрес lab_base_url " + why;
        QCOMPARE(failure([] {
                     account::sign_up(Json{{"fio", "Ива"}, {"password", "secret1"}});
                 }),
                 "Не удалось связаться с сервером.\n" + expected);
        QCOMPARE(failure([] { account::log_in("+79990000000", "secret1"); }),
                 "Не удалось связаться с сервером.\n" + expected);
        // The uploader's login reports through a std::runtime_error with a prefix of its own,
        // which failure() does not handle, hence the separate try block.
        try {
            core::uploader::login("+79990000000", "secret1");
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), "Network error: " + expected);
        }
        // Three calls carrying a password have failed by now, and the lab must have seen none of
        // them.
        QVERIFY(_lab.requests().empty());

        // A missing setting keeps the default; an unusable gallery address
        // does not stop the lab calls.
        core::write_json_atomic(data / "server.json", Json{{"lab_base_url", _lab.base_url()},
                                                           {"gallery_base_url", "http://gallery.example"},
                                                           {"extra_ca_files", {_lab.ca_file().string()}}});
        // The counter is raised before use, so the first row signs up as +79990004401, the next as
        // +79990004402, and no phone is registered twice.
        static int accounts = 0; // one new account per row
        QVERIFY(account::sign_up(Json{{"fio", "Ива"},
                                      {"phone", "+7999000" + std::to_string(4400 + ++accounts)},
                                      {"email", "b@example.com"},
                                      {"address", "г. Тула"},
                                      {"password", "secret1"}})
                    .contains("client_id"));
        // One request in the log shows two things: the rewritten server.json took effect within
        // the same process, and the earlier failed calls were not sent late.
        QCOMPARE(_lab.requests().size(), std::size_t(1));
    }

    void error_texts_data()
    {
        // Each row gives one server answer and its wording for both callers. Sign-up puts its
        // prefix before the detail, whatever the status. Log-in shows the bare detail, except for
        // 403, where it takes detail.message or a detail that is text, and falls back to "HTTP
        // 403" if that is missing or empty.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("sign_up");
        QTest::addColumn<QString>("login");
        QTest::newRow("detail text") << 400 << QByteArray("{\"detail\": \"T\"}") << "Ошибка сервера: T"
                                     << "T";
        QTest::newRow("detail number") << 422 << QByteArray("{\"detail\": 5}") << "Ошибка сервера: 5"
                                       << "5";
        QTest::newRow("detail null") << 400 << QByteArray("{\"detail\": null}") << "Ошибка сервера: null"
                                     << "null";
        // Without a detail key the body is shown exactly as received: the two spaces after the
        // colon survive, so it is not parsed and written out again.
        QTest::newRow("object without detail")
            << 409 << QByteArray("{\"error\":  \"x\"}") << "Ошибка сервера: {\"error\":  \"x\"}"
            << "{\"error\":  \"x\"}";
        QTest::newRow("html") << 502 << QByteArray("<html>") << "Ошибка сервера: HTTP 502: Bad Gateway"
                              << "HTTP 502: Bad Gateway";
        QTest::newRow("json list") << 500 << QByteArray("[\"detail\"]") << "Ошибка сервера: HTTP 500: Bad Gateway"
                                   << "HTTP 500: Bad Gateway";
        // The byte 0xff cannot occur in UTF-8, so the body counts as unreadable and the status
        // line is shown, just as for HTML.
        QTest::newRow("not utf-8") << 400 << QByteArray("{\"detail\": \"\xff\"}")
                                   << "Ошибка сервера: HTTP 400: Bad Gateway"
                                   << "HTTP 400: Bad Gateway";
        // A detail that is an object is written out again in compact form for sign-up, which is
        // why the space after the colon is gone in the expected text.
        QTest::newRow("403 message") << 403 << QByteArray("{\"detail\": {\"message\": \"M\"}}")
                                     << "Ошибка сервера: {\"message\":\"M\"}"
                                     << "M";
        QTest::newRow("403 detail text") << 403 << QByteArray("{\"detail\": \"D\"}") << "Ошибка сервера: D"
                                         << "D";
        QTest::newRow("403 no detail") << 403 << QByteArray("{}") << "Ошибка сервера: {}"
                                       << "HTTP 403";
        QTest::newRow("403 empty detail") << 403 << QByteArray("{\"detail\": \"\"}") << "Ошибка сервера: "
                                          << "HTTP 403";
        QTest::newRow("403 detail without message")
            << 403 << QByteArray("{\"detail\": {\"code\": 1}}") << "Ошибка сервера: {\"code\":1}"
            << "HTTP 403";
        QTest::newRow("403 empty message")
            << 403 << QByteArray("{\"detail\": {\"message\": \"\"}}") << "Ошибка сервера: {\"message\":\"\"}"
            << "HTTP 403";
        // A 403 whose body is not JSON gets the reason phrase like any other status; the short
        // "HTTP 403" is for bodies that parse but hold no usable message.
        QTest::newRow("403 not json") << 403 << QByteArray("denied") << "Ошибка сервера: HTTP 403: Bad Gateway"
                                      << "HTTP 403: Bad Gateway";
    }
    void error_texts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, sign_up);
        QFETCH(QString, login);
        // The reason phrase is passed through as the server sent it.
        QCOMPARE(QString::fromStdString(account::sign_up_error_text(status, "Bad Gateway", body.toStdString())),
                 sign_up);
        QCOMPARE(QString::fromStdString(account::login_error_text(status, "Bad Gateway", body.toStdString())), login);
    }
};

QTEST_GUILESS_MAIN(TestAccount)
#include "test_account.moc"
