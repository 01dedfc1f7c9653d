#include <QtTest>

#include "core/lab_server_fixture.h"
#include "core/uploader.h"

using core::Json;

class TestUploader final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;

    static QString failure(const std::function<void()>& body, QString* kind)
    {
        try {
            body();
        } catch (const std::invalid_argument& e) {
            *kind = "value";
            return QString::fromUtf8(e.what());
        } catch (const std::runtime_error& e) {
            *kind = "runtime";
            return QString::fromUtf8(e.what());
        }
        *kind = "none";
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
        _lab.register_account("+79001112233", "  pass word ");
    }
    void init() { _lab.reset(); }

    void login_sends_trimmed_phone_and_returns_the_answer()
    {
        const Json answer = core::uploader::login("  +7 900 111-22-33 \t", "  pass word ");
        QCOMPARE(answer["fio"].get<std::string>(), std::string("Тестовый Клиент"));
        QVERIFY(answer.contains("client_id"));
        const Json log = _lab.requests();
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0]["method"].get<std::string>(), std::string("POST"));
        QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/login"));
        QCOMPARE(LabServerFixture::body_of(log[0]),
                 std::string("{\"phone\": \"+7 900 111-22-33\", \"password\": \"  pass word \"}"));
        bool content_type = false;
        for (const Json& h : log[0]["headers"]) {
            const QString name = QString::fromStdString(h[0].get<std::string>());
            QVERIFY(name.compare("User-Agent", Qt::CaseInsensitive) != 0);
            if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
                content_type = true;
                QCOMPARE(h[1].get<std::string>(), std::string("application/json"));
            }
        }
        QVERIFY(content_type);
    }

    void failures_by_status_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("401 with detail") << 401 << QByteArray("{\"detail\": \"Нет такого\"}") << "value"
                                         << "Нет такого";
        QTest::newRow("401 empty") << 401 << QByteArray() << "value"
                                   << "Неверный телефон или пароль";
        QTest::newRow("401 not json") << 401 << QByteArray("nope") << "value"
                                      << "Неверный телефон или пароль";
        QTest::newRow("403 detail text") << 403 << QByteArray("{\"detail\": \"Заблокирован\"}") << "runtime"
                                         << "Server error: Заблокирован";
        QTest::newRow("403 detail message")
            << 403 << QByteArray("{\"detail\": {\"message\": \"Нет доступа\"}}") << "runtime"
            << "Server error: Нет доступа";
        QTest::newRow("403 empty message gives whole detail")
            << 403 << QByteArray("{\"detail\": {\"message\": \"\", \"code\": 7}}") << "runtime"
            << "Server error: {\"message\":\"\",\"code\":7}";
        QTest::newRow("403 empty body") << 403 << QByteArray() << "runtime"
                                        << "Server error: 403";
        QTest::newRow("500 html") << 500 << QByteArray("<html>Сбой</html>") << "runtime"
                                  << "Server error: <html>Сбой</html>";
        QTest::newRow("422 detail") << 422 << QByteArray("{\"detail\": [1]}") << "runtime"
                                    << "Server error: [1]";
    }
    void failures_by_status()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        _lab.add_fault(Json{{"path", "/api/login"}, {"status", status}, {"body", body.toStdString()}});
        QString got_kind;
        QCOMPARE(failure([] { core::uploader::login("+79001112233", "x"); }, &got_kind), message);
        QCOMPARE(got_kind, kind);
    }

    void success_that_is_not_json_fails_in_the_parser()
    {
        _lab.add_fault(Json{{"path", "/api/login"}, {"status", 200}, {"body", "ok"}});
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, core::uploader::login("+79001112233", "x"));
    }

    void unreachable_server_is_a_network_error()
    {
        QVERIFY(LabServerFixture::install_unreachable());
        QString kind;
        const QString message =
            failure([] { core::uploader::login("+79001112233", "x", std::chrono::seconds(2)); }, &kind);
        _lab.install();
        QCOMPARE(kind, QString("runtime"));
        QVERIFY2(message.startsWith("Network error: "), qPrintable(message));
    }
};

QTEST_GUILESS_MAIN(TestUploader)
#include "test_uploader.moc"
