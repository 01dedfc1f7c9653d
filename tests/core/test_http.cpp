#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/account.h"
#include "core/balance.h"
#include "core/client_config.h"
#include "core/http.h"
#include "core/http_failure.h"
#include "core/curl_lib.h"
#include "core/json_io.h"
#include "core/orders_history.h"
#include "core/photo_prices.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace http = core::http;
using core::Json;

namespace {

http::Options with_timeout(int ms)
{
    http::Options options;
    options.timeout = std::chrono::milliseconds(ms);
    return options;
}

// A loopback TCP socket that listens and never accepts: the kernel completes
// the TCP handshake, nobody ever speaks TLS.
class SilentListener {
public:
    SilentListener()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(_fd, 4) == 0 &&
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            _port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(); }
    void close()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

} // namespace

class TestHttp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void request_head_is_exact_data();
    void request_head_is_exact();
    void status_error_carries_answer_data();
    void status_error_carries_answer();
    void broken_answer_data();
    void broken_answer();
    void wait_for_answer_times_out_data();
    void wait_for_answer_times_out();
    void tls_handshake_time_out_is_connect_error();
    void unreachable_server_is_connect_error();
    void certificate_of_another_ca_is_refused();
    void trust_changes_count_from_the_next_call();
    void gets_keep_the_connection_own_connections_do_not();
    void bodies_keep_the_connection_only_when_they_may_repeat();
    void calls_on_many_threads_share_the_kept_handles_data();
    void calls_on_many_threads_share_the_kept_handles();
    void calls_that_close_their_connection_data();
    void calls_that_close_their_connection();
    void failures_are_told_data();
    void failures_are_told();
    void an_unreadable_extra_ca_file_is_named_data();
    void an_unreadable_extra_ca_file_is_named();
    void only_https_is_accepted();
    void redirects_data();
    void redirects();
    void streamed_body_is_byte_exact();
    void streamed_body_missing_file_sends_nothing();
    void download_to_file_streams_and_cleans_up();
    void download_cancelled_removes_file();
    void percent_encode_data();
    void percent_encode();
    void server_settings_file();
    void base_url_rules_data();
    void base_url_rules();
    void a_settings_file_without_an_object_stops_every_call_data();
    void a_settings_file_without_an_object_stops_every_call();
    void a_network_library_that_cannot_load_is_an_incomplete_installation_data();
    void a_network_library_that_cannot_load_is_an_incomplete_installation();
    void a_library_that_drops_the_https_rule_sends_nothing();

private:
    LabServerFixture _lab;
    QTemporaryDir _tmp;
};

void TestHttp::initTestCase()
{
    QVERIFY2(_lab.start(), _lab.error());
}

void TestHttp::init()
{
    _lab.install();
    _lab.reset();
}

void TestHttp::cleanupTestCase()
{
    _lab.stop();
}

void TestHttp::request_head_is_exact_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("GET with User-Agent") << 0
                                         << "GET /api/prices HTTP/1.1\r\nHost: %1\r\nUser-Agent: Lumivast/1.0.9\r\n"
                                            "Accept: */*\r\n\r\n";
    QTest::newRow("GET without User-Agent")
        << 1 << "GET /api/client/100001 HTTP/1.1\r\nHost: %1\r\nAccept: */*\r\n\r\n";
    QTest::newRow("POST JSON") << 2
                               << "POST /api/upload/init HTTP/1.1\r\nHost: %1\r\nAccept: */*\r\n"
                                  "Content-Type: application/json\r\nContent-Length: %2\r\n\r\n";
    QTest::newRow("POST JSON text with charset") << 3
                                                 << "POST /api/login HTTP/1.1\r\nHost: %1\r\nAccept: */*\r\n"
                                                    "Content-Type: application/json; charset=utf-8\r\n"
                                                    "Content-Length: %2\r\n\r\n";
    // A pre-signed storage PUT of bytes held in memory: a bare head.
    QTest::newRow("bare PUT from memory") << 4
                                          << "PUT /s3/t/thumbnails/a.jpg HTTP/1.1\r\nHost: %1\r\n"
                                             "Content-Type: image/jpeg\r\nContent-Length: %2\r\n\r\n";
}

void TestHttp::request_head_is_exact()
{
    QFETCH(int, kind);
    QFETCH(QString, expected);
    const std::string base = _lab.base_url();
    std::string body;
    try {
        if (kind == 0) {
            http::Options options;
            options.user_agent = "Lumivast/1.0.9";
            http::get_json(base + "/api/prices", options);
        } else if (kind == 1) {
            http::get_json(base + "/api/client/100001");
        } else if (kind == 2) {
            body = R"({"client_id":"1","filename":"Заказ.zip","total_chunks":1})";
            http::post_json(base + "/api/upload/init", Json::parse(body));
        } else if (kind == 3) {
            body = R"({"phone": "+7900", "password": "пароль"})";
            http::post_json_text(base + "/api/login", body, {}, "application/json; charset=utf-8");
        } else {
            body = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j') + "\xFF\xD9";
            http::Request request;
            request.method = http::Method::Put;
            request.url = base + "/s3/t/thumbnails/a.jpg";
            request.bare = true;
            request.may_repeat = true;
            request.body = body;
            request.options.headers = {{"Content-Type", "image/jpeg"}};
            http::perform(request); // unsigned: refused, the head is what counts
        }
    } catch (const http::StatusError&) {
        // the unknown client and account answer 404/401; the request is what counts
    }
    const Json log = _lab.raw_requests();
    QCOMPARE(log.size(), size_t(1));
    QString head = expected.arg(QString::fromStdString("127.0.0.1:" + std::to_string(_lab.port())));
    if (!body.empty())
        head = head.arg(body.size());
    QCOMPARE(QString::fromStdString(log[0]["raw_head"].get<std::string>()), head);
    QCOMPARE(LabServerFixture::body_of(log[0]), body);
}

void TestHttp::status_error_carries_answer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("has_detail");
    QTest::addColumn<QString>("detail");
    QTest::newRow("400 with string detail") << 400 << R"({"detail": "Неверный запрос"})"
                                            << "Bad Request" << true << "Неверный запрос";
    QTest::newRow("403 with object detail") << 403 << R"({"detail": {"message": "Нет"}})"
                                            << "Forbidden" << true << R"({"message":"Нет"})";
    QTest::newRow("500 with an HTML page") << 500 << "<html>oops</html>"
                                           << "Internal Server Error" << false << "";
    QTest::newRow("404 with empty body") << 404 << ""
                                         << "Not Found" << false << "";
    QTest::newRow("422 object without detail") << 422 << R"({"error": 1})"
                                               << "Unprocessable Content" << false << "";
}

void TestHttp::status_error_carries_answer()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, reason);
    QFETCH(bool, has_detail);
    QFETCH(QString, detail);
    _lab.add_fault({{"path", "/api/prices"}, {"status", status}, {"body", body.toStdString()}});
    try {
        http::get_json(_lab.base_url() + "/api/prices");
        QFAIL("no StatusError");
    } catch (const http::StatusError& e) {
        QCOMPARE(e.status(), long(status));
        // cpp-httplib 0.11 names 422 "Unprocessable Entity"; accept either.
        if (status != 422)
            QCOMPARE(QString::fromStdString(e.reason()), reason);
        QCOMPARE(QString::fromStdString(e.body()), body);
        QCOMPARE(e.detail().has_value(), has_detail);
        if (has_detail)
            QCOMPARE(QString::fromStdString(*e.detail()), detail);
    }
}

void TestHttp::broken_answer_data()
{
    QTest::addColumn<Json>("fault");
    QTest::addColumn<QString>("reason"); // the start of what(): Russian, never libcurl's or the parser's text
    QTest::newRow("200 with empty body") << Json{{"status", 200}, {"body", ""}} << "сервер прислал не JSON";
    QTest::newRow("200 with text that is no JSON")
        << Json{{"status", 200}, {"body", "<html>"}, {"content_type", "text/html"}} << "сервер прислал не JSON";
    QTest::newRow("200 with a number too large for a double")
        << Json{{"status", 200}, {"body", R"({"version": 1e999})"}} << "сервер прислал не JSON";
    QTest::newRow("connection closed mid-body")
        << Json{{"status", 200}, {"body", R"({"formats": [1, 2, 3, 4, 5, 6, 7, 8]})"}, {"drop_after", 10}}
        << "ответ сервера прервался: ";
    QTest::newRow("connection closed before any body")
        << Json{{"status", 200}, {"body", "{}"}, {"drop_after", 0}} << "ответ сервера прервался: ";
}

void TestHttp::broken_answer()
{
    QFETCH(Json, fault);
    QFETCH(QString, reason);
    fault["path"] = "/api/prices";
    _lab.add_fault(fault);
    try {
        http::get_json(_lab.base_url() + "/api/prices", with_timeout(5000));
        QFAIL("no BadAnswerError");
    } catch (const http::BadAnswerError& e) {
        QVERIFY(!e.timed_out());
        const QString what = QString::fromUtf8(e.what());
        QVERIFY2(what.startsWith(reason), qPrintable(what));
        QVERIFY2(!what.contains(QRegularExpression("[a-z]{3}")), qPrintable(what)); // no English words
    }
}

void TestHttp::wait_for_answer_times_out_data()
{
    QTest::addColumn<Json>("fault");
    QTest::newRow("no status line") << Json{{"delay_ms", 5000}};
    QTest::newRow("stall mid-body") << Json{
        {"status", 200}, {"body", std::string(2000, ' ')}, {"drop_after", 100}, {"stall_ms", 5000}};
}

void TestHttp::wait_for_answer_times_out()
{
    QFETCH(Json, fault);
    fault["path"] = "/api/my-orders";
    _lab.add_fault(fault);
    QElapsedTimer timer;
    timer.start();
    try {
        http::get_json(_lab.base_url() + "/api/my-orders?client_id=1", with_timeout(300));
        QFAIL("no time-out");
    } catch (const http::BadAnswerError& e) {
        QVERIFY(e.timed_out());
    }
    // Bounded by the time-out (libcurl checks about once a second), not by the server's 5 s.
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
}

void TestHttp::tls_handshake_time_out_is_connect_error()
{
    // A socket that accepts the connection and never speaks TLS.
    SilentListener silent;
    QVERIFY(silent.port() > 0);
    QElapsedTimer timer;
    timer.start();
    try {
        http::get_json("https://127.0.0.1:" + std::to_string(silent.port()) + "/api/prices", with_timeout(300));
        QFAIL("no ConnectError");
    } catch (const http::ConnectError& e) {
        QVERIFY(e.timed_out());
    }
    QVERIFY(timer.elapsed() < 2500);
}

void TestHttp::unreachable_server_is_connect_error()
{
    SilentListener probe;
    const int port = probe.port();
    QVERIFY(port > 0);
    probe.close();
    try {
        http::get_json("https://127.0.0.1:" + std::to_string(port) + "/api/prices", with_timeout(2000));
        QFAIL("no ConnectError");
    } catch (const http::ConnectError& e) {
        QVERIFY(!e.timed_out());
    }
}

void TestHttp::certificate_of_another_ca_is_refused()
{
    LabServerFixture other;
    QVERIFY2(other.start(), other.error());
    _lab.install(); // trust only the first stand-in's CA
    try {
        http::get_json(other.base_url() + "/api/prices");
        QFAIL("a certificate of an untrusted CA was accepted");
    } catch (const http::ConnectError& e) {
        QVERIFY(!e.timed_out());
    }
    other.stop();
    _lab.install();
}

// A changed set of trusted files counts from the next call on, also for a
// server whose connection an earlier call left open.
void TestHttp::trust_changes_count_from_the_next_call()
{
    LabServerFixture other;
    QVERIFY2(other.start(), other.error());
    const fs::path ca = fs::path(_tmp.path().toStdString()) / "trusted.pem";
    // Rewrites the file and moves its time on: two writes may fall in one
    // tick of the file system's clock.
    auto rewrite = [&](const fs::path& from) {
        const auto before = fs::exists(ca) ? fs::last_write_time(ca) : fs::file_time_type::clock::now();
        test_files::put(ca, test_files::text_of(from));
        fs::last_write_time(ca, before + std::chrono::seconds(1));
    };
    http::Options agent;
    agent.user_agent = "Lumivast/1.0.9"; // the stand-in answers the price list's own request
    auto refused = [&] {
        try {
            http::get_json(_lab.base_url() + "/api/prices", agent);
            return false;
        } catch (const http::ConnectError& e) {
            return !e.timed_out();
        }
    };
    http::ServerSettings settings = _lab.settings();
    settings.extra_ca_files = {ca};
    http::set_server_settings_override(settings);

    rewrite(_lab.ca_file());
    QVERIFY(!refused());
    rewrite(other.ca_file()); // the same file now names another CA
    QVERIFY(refused());
    rewrite(_lab.ca_file());
    QVERIFY(!refused());
    settings.extra_ca_files = {other.ca_file()}; // the settings name another file
    http::set_server_settings_override(settings);
    QVERIFY(refused());
    _lab.install();
    QVERIFY(!refused());
}

void TestHttp::gets_keep_the_connection_own_connections_do_not()
{
    const std::string url = _lab.base_url() + "/api/prices";
    http::Options agent;
    agent.user_agent = "Lumivast/1.0.9";
    http::Request own;
    own.url = url;
    own.options = agent;
    own.own_connection = true;
    http::get_json(url, agent);
    http::get_json(url, agent);
    http::send(own);
    http::send(own);
    http::get_json(url, agent);
    const Json log = _lab.requests();
    QCOMPARE(log.size(), std::size_t(5));
    std::vector<int> ports;
    for (const Json& entry : log)
        ports.push_back(entry["remote_port"].get<int>());
    QCOMPARE(ports[1], ports[0]); // the second GET came over the first one's connection
    QVERIFY(ports[2] != ports[0] && ports[3] != ports[0] && ports[3] != ports[2]);
    QCOMPARE(ports[4], ports[0]); // and the calls of their own left it open
}

// A call with a body opens a connection of its own unless the server may
// receive it twice; such a call takes a kept one, and the body arrives whole.
void TestHttp::bodies_keep_the_connection_only_when_they_may_repeat()
{
    auto post = [&](bool may_repeat, const std::string& body) {
        http::Request request;
        request.method = http::Method::Post;
        request.url = _lab.base_url() + "/api/gallery/create";
        request.body = body;
        request.options.headers = {{"Content-Type", "application/json"}};
        request.may_repeat = may_repeat;
        http::perform(request);
    };
    _lab.reset();
    post(false, "{\"n\": 1}");
    post(false, "{\"n\": 2}");
    post(true, "{\"n\": 3}");
    post(true, "{\"n\": 4}");
    post(false, "{\"n\": 5}");
    const Json log = _lab.requests();
    QCOMPARE(log.size(), std::size_t(5));
    std::vector<int> ports;
    for (std::size_t i = 0; i < log.size(); ++i) {
        QCOMPARE(LabServerFixture::body_of(log[i]), "{\"n\": " + std::to_string(i + 1) + "}");
        ports.push_back(log[i]["remote_port"].get<int>());
    }
    QVERIFY(ports[1] != ports[0]);
    QCOMPARE(ports[2], ports[1]); // over the connection the call before left open
    QCOMPARE(ports[3], ports[2]);
    QVERIFY(ports[4] != ports[3]);
}

// Threads started together take kept handles and hand them back, all with
// one trusted store, whose certificates every handshake looks up, or each
// with a store of its own (a call's own extra file), more than are kept, so
// that stores go while handles made with them are still in use or idle:
// every call is answered.
void TestHttp::calls_on_many_threads_share_the_kept_handles_data()
{
    QTest::addColumn<bool>("own_trust");
    QTest::addColumn<int>("calls"); // each store of its own is built anew at nearly every call: few
    QTest::newRow("one store") << false << 60;
    QTest::newRow("a store per thread") << true << 3;
}

void TestHttp::calls_on_many_threads_share_the_kept_handles()
{
    QFETCH(bool, own_trust);
    QFETCH(int, calls);
    constexpr int THREADS = 8;
    const std::string url = _lab.base_url() + "/api/prices";
    std::vector<http::Options> agents(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        agents[t].user_agent = "Lumivast/1.0.9";
        if (own_trust) {
            const fs::path copy = fs::path(_tmp.path().toStdString()) / ("trust_" + std::to_string(t) + ".pem");
            test_files::put(copy, test_files::text_of(_lab.ca_file()));
            agents[t].extra_ca_files = {copy};
        }
    }
    std::atomic_int waiting{THREADS};
    std::vector<std::string> faults(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int i = 0; i < calls && faults[t].empty(); ++i) {
                try {
                    if (!http::get_json(url, agents[t]).is_object())
                        faults[t] = "call " + std::to_string(i) + ": not an object";
                } catch (const std::exception& e) {
                    faults[t] = "call " + std::to_string(i) + ": " + e.what();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const std::string& fault : faults)
        QVERIFY2(fault.empty(), fault.c_str());
    QCOMPARE(_lab.requests().size(), std::size_t(THREADS * calls));
}

// Calls whose connection is closed after them: the next call never arrives
// on it, and their own requests do not share one either.
void TestHttp::calls_that_close_their_connection_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("paths");
    QTest::newRow("photo and canvas price lists") << "prices" << QStringList{"/api/photo-prices", "/api/canvas-prices"};
    QTest::newRow("order history") << "history" << QStringList{"/api/my-orders"};
    QTest::newRow("balance") << "balance" << QStringList{"/api/client/"};
}

void TestHttp::calls_that_close_their_connection()
{
    QFETCH(QString, call);
    QFETCH(QStringList, paths);
    TempHome home;
    static int accounts = 0;
    const std::string client_id = _lab.register_account("+7900555010" + std::to_string(++accounts));
    core::client_config::save_client_data(Json{{"client_id", client_id}, {"fio", "К"}});
    const std::string books = _lab.base_url() + "/api/prices";
    http::Options agent;
    agent.user_agent = "Lumivast/1.0.9";
    _lab.reset();
    if (call == "prices") {
        core::photo_prices::set_cached_prices_for_test(nullptr);
        QVERIFY(core::photo_prices::load_photo_prices(std::chrono::seconds(5), true) != nullptr);
        core::photo_prices::set_cached_prices_for_test(nullptr);
    } else if (call == "history") {
        QVERIFY(core::orders_history::fetch_from_server(client_id, std::chrono::seconds(5)));
    } else {
        QVERIFY(core::balance::load_balance());
    }
    http::get_json(books, agent); // may take any connection left open
    const Json log = _lab.requests();
    QCOMPARE(log.size(), std::size_t(paths.size() + 1));
    std::vector<int> ports;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string path = log[i]["path"];
        QVERIFY2(i == log.size() - 1 || path.rfind(paths[int(i)].toStdString(), 0) == 0, path.c_str());
        ports.push_back(log[i]["remote_port"].get<int>());
    }
    for (std::size_t i = 0; i + 1 < ports.size(); ++i)
        for (std::size_t j = i + 1; j < ports.size(); ++j)
            QVERIFY2(ports[i] != ports[j], qPrintable(QString("requests %1 and %2 shared a connection").arg(i).arg(j)));
}

// Curl codes as libcurl numbers them.
constexpr int PARTIAL_FILE = 18;
constexpr int WRITE_ERROR = 23;
constexpr int OPERATION_TIMEDOUT = 28;
constexpr int COULDNT_CONNECT = 7;
constexpr int GOT_NOTHING = 52;
constexpr int SEND_ERROR = 55;
constexpr int RECV_ERROR = 56;
constexpr int PEER_FAILED_VERIFICATION = 60;
constexpr int UNKNOWN_CODE = 99;

void TestHttp::failures_are_told_data()
{
    using Kind = http::Failure::Kind;
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("facts"); // letters: c cancelled, t timed out, h head sent, s sent, a answered,
                                        // b body file unreadable, l too large, w sink failed, u unreadable CA file
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("timed_out");
    QTest::addColumn<QString>("message");
    const int connect = int(Kind::connect);
    const int bad = int(Kind::bad_answer);
    const int other = int(Kind::other);
    QTest::newRow("a cancel wins over everything")
        << RECV_ERROR << "ctsa" << int(Kind::cancelled) << false << "запрос отменён";
    QTest::newRow("a body file that broke off") << SEND_ERROR << "hb" << other << false << "файл пропал";
    QTest::newRow("a download over its limit")
        << WRITE_ERROR << "hsal" << bad << false << "файл больше 1.0 КБ — загрузка остановлена";
    QTest::newRow("a download that cannot be written")
        << WRITE_ERROR << "hsaw" << other << false << "не удалось записать загружаемый файл: нет места";
    QTest::newRow("our wait ran out while sending")
        << UNKNOWN_CODE << "th" << connect << true << "время ожидания отправки истекло (1500 мс)";
    QTest::newRow("our wait ran out for the status line")
        << UNKNOWN_CODE << "ths" << bad << true << "сервер не ответил за 1500 мс";
    QTest::newRow("our wait ran out inside the answer")
        << UNKNOWN_CODE << "thsa" << bad << true << "ответ сервера прервался: нет данных 1500 мс";
    QTest::newRow("connecting took too long")
        << OPERATION_TIMEDOUT << "" << connect << true << "время ожидания соединения истекло (1500 мс)";
    QTest::newRow("refused") << COULDNT_CONNECT << "" << connect << false << "сервер не принимает соединения";
    QTest::newRow("refused certificate names an unreadable CA file")
        << PEER_FAILED_VERIFICATION << "u" << connect << false
        << "сертификат сервера не прошёл проверку (не удалось прочитать файл доверенных сертификатов: /нет/ca.pem)";
    QTest::newRow("reset before anything went out")
        << RECV_ERROR << "" << connect << false << "ошибка при получении данных";
    QTest::newRow("reset inside the answer")
        << RECV_ERROR << "hsa" << bad << false << "ответ сервера прервался: ошибка при получении данных";
    QTest::newRow("closed without an answer")
        << GOT_NOTHING << "hs" << bad << false << "сервер закрыл соединение без ответа";
    QTest::newRow("broken off while the body went out")
        << SEND_ERROR << "h" << connect << false << "ошибка при отправке данных";
    QTest::newRow("reset after the request, before the status line")
        << RECV_ERROR << "hs" << bad << false << "сервер закрыл соединение без ответа: ошибка при получении данных";
    QTest::newRow("cut answer") << PARTIAL_FILE << "hsa" << bad << false
                                << "ответ сервера прервался: ответ пришёл не полностью";
    QTest::newRow("a refused connection leaves an unreadable CA file out")
        << COULDNT_CONNECT << "u" << connect << false << "сервер не принимает соединения";
    QTest::newRow("an unknown code before the head")
        << UNKNOWN_CODE << "" << connect << false << "сбой соединения (код libcurl 99)";
    QTest::newRow("an unknown code after the head, CA file left out")
        << UNKNOWN_CODE << "hu" << bad << false << "сбой соединения (код libcurl 99)";
}

void TestHttp::failures_are_told()
{
    QFETCH(int, code);
    QFETCH(QString, facts);
    QFETCH(int, kind);
    QFETCH(bool, timed_out);
    QFETCH(QString, message);
    http::FailureFacts f;
    f.curl_code = code;
    f.cancelled = facts.contains('c');
    f.timed_out = facts.contains('t');
    f.head_sent = facts.contains('h');
    f.sent = facts.contains('s');
    f.answered = facts.contains('a');
    f.body_failure = facts.contains('b') ? "файл пропал" : "";
    f.too_large = facts.contains('l');
    f.sink_failure = facts.contains('w') ? "нет места" : "";
    f.timeout = std::chrono::milliseconds(1500);
    f.max_download_bytes = 1024;
    if (facts.contains('u'))
        f.unreadable_ca_files = {fs::path("/нет/ca.pem")};
    const http::Failure failure = http::_classify_failure(f);
    QCOMPARE(int(failure.kind), kind);
    QCOMPARE(failure.timed_out, timed_out);
    QCOMPARE(QString::fromStdString(failure.message), message);
}

// A file named in the settings that is not there, or that is there but holds
// no certificate (a key, a text, a folder): the refused handshake says which.
void TestHttp::an_unreadable_extra_ca_file_is_named_data()
{
    QTest::addColumn<QString>("content");
    QTest::newRow("missing") << QString();
    QTest::newRow("no certificate") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    QTest::newRow("empty") << "";
    QTest::newRow("a folder") << "/";
}

void TestHttp::an_unreadable_extra_ca_file_is_named()
{
    QFETCH(QString, content);
    const fs::path named =
        fs::path(_tmp.path().toStdString()) / (std::string("нет такого ") + QTest::currentDataTag() + ".pem");
    if (content == "/")
        fs::create_directories(named);
    else if (!content.isNull())
        test_files::put(named, content.toStdString());
    http::ServerSettings settings = _lab.settings();
    settings.extra_ca_files = {named};
    http::set_server_settings_override(settings);
    http::Options agent;
    agent.user_agent = "Lumivast/1.0.9";
    try {
        http::get_json(_lab.base_url() + "/api/prices", agent);
        QFAIL("the stand-in's certificate was trusted without its CA");
    } catch (const http::ConnectError& e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.endsWith(" (не удалось прочитать файл доверенных сертификатов: " +
                               QString::fromStdString(named.string()) + ")"),
                 qPrintable(text));
    }
    _lab.install();
}

void TestHttp::only_https_is_accepted()
{
    try {
        http::get_json("http://127.0.0.1:" + std::to_string(_lab.port()) + "/api/prices");
        QFAIL("an http address was accepted");
    } catch (const http::ConnectError&) {
    }
    QVERIFY(_lab.requests().empty());
}

void TestHttp::redirects_data()
{
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("followed");
    QTest::newRow("GET to https on the same server") << false << 302 << "%1/api/canvas-prices" << true;
    QTest::newRow("GET to http refused") << false << 301 << "http://127.0.0.1:%2/api/canvas-prices" << false;
    QTest::newRow("POST 307 to another origin refused") << true << 307 << "https://localhost:%2/api/login" << false;
    QTest::newRow("POST 308 to the same origin re-sent") << true << 308 << "%1/api/login" << true;
    QTest::newRow("POST 303 becomes GET") << true << 303 << "%1/api/canvas-prices" << true;
}

void TestHttp::redirects()
{
    QFETCH(bool, post);
    QFETCH(int, status);
    QFETCH(QString, location);
    QFETCH(bool, followed);
    const std::string path = post ? "/api/register" : "/api/prices";
    const QString target = QString(location)
                               .replace("%1", QString::fromStdString(_lab.base_url()))
                               .replace("%2", QString::number(_lab.port()));
    _lab.add_fault({{"path", path},
                    {"status", status},
                    {"body", ""},
                    {"times", 1},
                    {"headers", {{"Location", target.toStdString()}}}});
    const std::string body = R"({"phone":"+79990000000","password":"x"})";
    try {
        if (post)
            http::post_json(_lab.base_url() + path, Json::parse(body));
        else
            http::get_json(_lab.base_url() + path);
        QVERIFY(followed);
    } catch (const http::StatusError&) {
        QVERIFY(followed); // the stand-in answered the followed request by its own rules
    } catch (const http::BadAnswerError&) {
        QVERIFY(!followed);
    }
    const Json log = _lab.raw_requests();
    if (log.size() != size_t(followed ? 2 : 1))
        qWarning("request log: %s", log.dump().c_str());
    QCOMPARE(log.size(), size_t(followed ? 2 : 1));
    if (followed && post && status == 308)
        QCOMPARE(LabServerFixture::body_of(log[1]), body);
    if (followed && status == 303)
        QCOMPARE(log[1]["method"].get<std::string>(), std::string("GET"));
}

void TestHttp::streamed_body_is_byte_exact()
{
    // More than one send block, so the body really is streamed in pieces.
    std::string content(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 131) % 251);
    const fs::path file = fs::path(_tmp.path().toStdString()) / "Заказ.zip.part0000";
    test_files::put(file, content);

    const std::string id = _lab.register_account("+79005550001");
    const Json init = http::post_json(_lab.base_url() + "/api/upload/init",
                                      Json{{"client_id", id}, {"filename", "Заказ.zip"}, {"total_chunks", 1}});
    const std::string upload_id = init["upload_id"];
    _lab.reset();

    const std::string boundary = "----LumivastBoundary0123456789abcdef";
    const std::string preamble =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" + upload_id + "\r\n--" +
        boundary + "\r\nContent-Disposition: form-data; name=\"chunk_index\"\r\n\r\n0\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"Заказ.zip.part0000\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    const std::string epilogue = "\r\n--" + boundary + "--\r\n";
    http::Options options;
    options.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    std::int64_t last_done = 0;
    std::int64_t last_total = 0;
    options.progress = [&](std::int64_t done, std::int64_t total) {
        QVERIFY(done >= last_done);
        last_done = done;
        last_total = total;
    };
    const http::Response response =
        http::post_stream(_lab.base_url() + "/api/upload/chunk", {{preamble, {}}, {{}, file}, {epilogue, {}}}, options);
    QCOMPARE(response.status, 200L);
    const auto total = static_cast<std::int64_t>(preamble.size() + content.size() + epilogue.size());
    QCOMPARE(last_total, total);
    QCOMPARE(last_done, total);

    const Json log = _lab.requests();
    QCOMPARE(log.size(), size_t(1));
    const std::string expected_head =
        "POST /api/upload/chunk HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(_lab.port()) +
        "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " + std::to_string(total) +
        "\r\n\r\n";
    QCOMPARE(log[0]["raw_head"].get<std::string>(), expected_head);
    QVERIFY(LabServerFixture::body_of(log[0]) == preamble + content + epilogue);
    QCOMPARE(test_files::text_of(_lab.state_dir() / "uploads" / upload_id / "chunk_0") == content, true);
}

void TestHttp::streamed_body_missing_file_sends_nothing()
{
    QVERIFY_THROWS_EXCEPTION(fs::filesystem_error,
                             http::post_stream(_lab.base_url() + "/api/upload/chunk",
                                               {{"x", {}}, {{}, fs::path(_tmp.path().toStdString()) / "missing"}}));
    QVERIFY(_lab.requests().empty());
}

void TestHttp::download_to_file_streams_and_cleans_up()
{
    const fs::path target = fs::path(_tmp.path().toStdString()) / "prices.json";
    http::Options agent;
    agent.user_agent = "Lumivast/1.0.9"; // the stand-in answers the price list's own request
    http::download_to_file(_lab.base_url() + "/api/prices", target, agent);
    QCOMPARE(test_files::text_of(target), core::dump_compact(*core::read_json_file(_lab.state_dir() / "prices.json")));

    // An error status or a cut answer leaves no partial file and keeps the earlier one.
    const std::string earlier = test_files::text_of(target);
    fs::path partial = target;
    partial += ".part";
    _lab.add_fault({{"path", "/api/prices"}, {"status", 503}, {"body", R"({"detail": "later"})"}, {"times", 1}});
    QVERIFY_THROWS_EXCEPTION(http::StatusError, http::download_to_file(_lab.base_url() + "/api/prices", target));
    QVERIFY(!fs::exists(partial));
    _lab.add_fault({{"path", "/api/prices"}, {"status", 200}, {"body", std::string(5000, 'x')}, {"drop_after", 1000}});
    QVERIFY_THROWS_EXCEPTION(http::BadAnswerError, http::download_to_file(_lab.base_url() + "/api/prices", target));
    QVERIFY(!fs::exists(partial));
    QCOMPARE(test_files::text_of(target), earlier);
}

void TestHttp::download_cancelled_removes_file()
{
    const fs::path target = fs::path(_tmp.path().toStdString()) / "cancelled.bin";
    _lab.add_fault({{"path", "/api/prices"},
                    {"status", 200},
                    {"body", std::string(100000, 'x')},
                    {"drop_after", 50000},
                    {"stall_ms", 5000}});
    std::atomic<bool> cancel{false};
    http::Options options;
    options.cancel = &cancel;
    options.progress = [&](std::int64_t done, std::int64_t) {
        if (done > 0)
            cancel = true;
    };
    QElapsedTimer timer;
    timer.start();
    QVERIFY_THROWS_EXCEPTION(http::CancelledError,
                             http::download_to_file(_lab.base_url() + "/api/prices", target, options));
    QVERIFY(timer.elapsed() < 4000);
    QVERIFY(!fs::exists(target));
    QVERIFY(!fs::exists(fs::path(target) += ".part"));
}

void TestHttp::percent_encode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("unreserved kept") << "AZaz09-._~"
                                     << "AZaz09-._~";
    QTest::newRow("path and query characters") << "a/b?c=d&e#f g+"
                                               << "a%2Fb%3Fc%3Dd%26e%23f%20g%2B";
    QTest::newRow("Cyrillic as UTF-8 bytes") << "Ай"
                                             << "%D0%90%D0%B9";
    QTest::newRow("percent itself") << "100%"
                                    << "100%25";
    QTest::newRow("empty") << ""
                           << "";
}

void TestHttp::percent_encode()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(QString::fromStdString(http::percent_encode(text.toStdString())), encoded);
}

void TestHttp::server_settings_file()
{
    const fs::path dir = fs::path(_tmp.path().toStdString()) / "data";
    fs::create_directories(dir);
    const http::ServerSettings defaults;
    QCOMPARE(http::load_server_settings(dir).lab_base_url, defaults.lab_base_url);

    core::write_json_atomic(dir / "server.json", Json{{"lab_base_url", "https://lab.example:8443/"},
                                                      {"gallery_base_url", "http://gallery.example"},
                                                      {"extra_ca_files", {"/tmp/ca.pem"}}});
    const auto settings = http::load_server_settings(dir);
    QCOMPARE(settings.lab_base_url, std::string("https://lab.example:8443"));
    // Kept as given, never replaced by the default: the calls that need it fail.
    QCOMPARE(settings.gallery_base_url, std::string("http://gallery.example"));
    QCOMPARE(settings.extra_ca_files, std::vector<fs::path>{"/tmp/ca.pem"});
    http::set_server_settings_override(settings);
    QCOMPARE(http::lab_base_url(), std::string("https://lab.example:8443"));
    try {
        http::gallery_base_url();
        QFAIL("no ConnectError");
    } catch (const http::ConnectError& e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QString("В server.json адрес gallery_base_url должен начинаться с https://"));
    }
    core::write_json_atomic(dir / "server.json", Json{{"extra_ca_files", {"/tmp/ca.pem"}}});
    QCOMPARE(http::load_server_settings(dir).lab_base_url, std::string(http::DEFAULT_LAB_BASE_URL));

    // The program's own lookup reads the data folder under HOME.
    http::set_server_settings_override(std::nullopt);
    const TempHome home;
    _lab.write_client_config(home.path() / ".config" / "Lumivast");
    QCOMPARE(http::lab_base_url(), _lab.base_url());
    http::Options agent;
    agent.user_agent = "Lumivast/1.1.0";
    QVERIFY(http::get_json(http::lab_base_url() + "/api/canvas-prices", agent).contains("prices"));
}

void TestHttp::base_url_rules_data()
{
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("problem"); // empty: usable
    const QString scheme = "В server.json адрес lab_base_url должен начинаться с https://";
    QTest::newRow("https with port and path") << Json("https://lab.example:8443/api/") << "";
    QTest::newRow("scheme in capitals") << Json("HTTPS://Lab.Example") << "";
    QTest::newRow("http") << Json("http://lab.example") << scheme;
    QTest::newRow("no scheme") << Json("lab.example") << scheme;
    QTest::newRow("empty") << Json("") << scheme;
    QTest::newRow("a number") << Json(443) << scheme;
    QTest::newRow("null") << Json(nullptr) << scheme;
    QTest::newRow("scheme only") << Json("https://")
                                 << "В server.json адрес lab_base_url должен называть сервер: «https://»";
    QTest::newRow("no server before the path")
        << Json("https:///api") << "В server.json адрес lab_base_url должен называть сервер: «https:///api»";
    QTest::newRow("a space inside") << Json("https://lab example")
                                    << "В server.json адрес lab_base_url должен называть сервер: «https://lab example»";
}

void TestHttp::base_url_rules()
{
    QFETCH(Json, value);
    QFETCH(QString, problem);
    const fs::path dir = fs::path(_tmp.path().toStdString()) / "rules";
    fs::create_directories(dir);
    core::write_json_atomic(dir / "server.json", Json{{"lab_base_url", value}});
    http::set_server_settings_override(http::load_server_settings(dir));
    try {
        const std::string url = http::lab_base_url();
        QVERIFY2(problem.isEmpty(), url.c_str());
        QVERIFY(!url.empty() && url.back() != '/');
    } catch (const http::ConnectError& e) {
        QCOMPARE(QString::fromUtf8(e.what()), problem);
    }
    QVERIFY(_lab.requests().empty());
}

void TestHttp::a_settings_file_without_an_object_stops_every_call_data()
{
    QTest::addColumn<QString>("content"); // "/" makes a folder of that name
    QTest::newRow("not JSON") << R"({"lab_base_url": "https://test.example")";
    QTest::newRow("an array") << R"(["https://test.example"])";
    QTest::newRow("empty") << "";
    QTest::newRow("a folder in its place") << "/";
}

// The phone and password meant for a test server never go to the production lab.
void TestHttp::a_settings_file_without_an_object_stops_every_call()
{
    QFETCH(QString, content);
    const fs::path dir = fs::path(_tmp.path().toStdString()) / "not_object";
    fs::remove_all(dir);
    if (content == "/")
        fs::create_directories(dir / "server.json");
    else
        test_files::put(dir / "server.json", content.toStdString());
    const http::ServerSettings settings = http::load_server_settings(dir);
    QCOMPARE(settings.file_problem, std::optional<std::string>(http::FILE_PROBLEM));
    http::set_server_settings_override(settings);
    for (const auto& call : {&http::lab_base_url, &http::gallery_base_url}) {
        try {
            call();
            QFAIL("no ConnectError");
        } catch (const http::ConnectError& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QString("Файл server.json не удалось прочитать: в нём должен быть объект JSON"));
        }
    }
    QVERIFY(_lab.requests().empty());
    // No file at all is the production setting.
    fs::remove_all(dir / "server.json");
    QVERIFY(!http::load_server_settings(dir).file_problem);
}

// libcurl is loaded at the first request: a library that is not there, is
// not libcurl, is older than every option set needs or is built on another
// TLS library than OpenSSL ends the call with an error that names it and
// says the installation is incomplete.
void TestHttp::a_network_library_that_cannot_load_is_an_incomplete_installation_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("named");
    const QString missing = _tmp.filePath("nowhere/libcurl.so.4");
    QTest::newRow("no such file") << missing << missing;
    QTest::newRow("another library") << "libz.so.1"
                                     << "libz.so.1: нет функции curl_global_init";
    QTest::newRow("too old") << LV_FAKE_CURL_OLD << LV_FAKE_CURL_OLD " версии 7.74.0, нужна 7.85.0 или новее";
    QTest::newRow("built on GnuTLS") << LV_FAKE_CURL_GNUTLS
                                     << LV_FAKE_CURL_GNUTLS
        " собрана не с OpenSSL (GnuTLS/3.7.9), нужна сборка с OpenSSL";
}

void TestHttp::a_network_library_that_cannot_load_is_an_incomplete_installation()
{
    QFETCH(QString, file);
    QFETCH(QString, named);
    try {
        (void)core::http::detail::load_curl(file.toUtf8().constData());
        QFAIL("loaded");
    } catch (const core::http::LibraryError& e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.startsWith("Установка программы неполна: не загружается сетевая библиотека (" + named), e.what());
        QVERIFY2(text.endsWith("). Переустановите программу."), e.what());
    }
}

// A libcurl that refuses an option the program sets (here the https-only
// rule) is not used for the request: nothing reaches the server, and the
// login box blames the installation, not the server. So does a libcurl that
// is not there.
void TestHttp::a_library_that_drops_the_https_rule_sends_nothing()
{
    http::Options agent;
    agent.user_agent = "Lumivast/1.0.9";
    (void)http::get_json(_lab.base_url() + "/api/prices", agent);
    _lab.reset();
    http::detail::use_curl_library(LV_FAKE_CURL_NO_HTTPS_RULE);
    QString text;
    try {
        (void)http::get_json(_lab.base_url() + "/api/prices", agent);
    } catch (const http::LibraryError& e) {
        text = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        text = QStringLiteral("other: ") + e.what();
    }
    http::detail::use_curl_library(_tmp.filePath("nowhere/libcurl.so.4").toUtf8().constData());
    QString login;
    try {
        core::account::log_in("+79990000000", "secret");
    } catch (const std::exception& e) {
        login = QString::fromUtf8(e.what());
    }
    http::detail::use_curl_library(LUMIVAST_CURL_SONAME);
    const std::size_t seen = _lab.requests().size(); // the stand-in's log goes through libcurl too
    QCOMPARE(text, QStringLiteral("Установка программы неполна: сетевая библиотека не принимает настройку "
                                  "CURLOPT_PROTOCOLS_STR (код 48). Переустановите программу."));
    QCOMPARE(seen, std::size_t(0));
    QCOMPARE(login, "Установка программы неполна: не загружается сетевая библиотека (" +
                        _tmp.filePath("nowhere/libcurl.so.4") +
                        ": cannot open shared object file: No such file or "
                        "directory). Переустановите программу.");
    (void)http::get_json(_lab.base_url() + "/api/prices", agent);
}

QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
