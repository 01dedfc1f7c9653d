#include <QtTest>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "core/http.h"
#include "core/json_io.h"
#include "core/lab_server_fixture.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace http = core::http;
using core::Json;

namespace {

std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A whole ZIP archive holding one stored (uncompressed) entry.
std::string stored_zip(const std::string& name, const std::string& content)
{
    const std::uint32_t crc = crc32(content);
    const auto size = static_cast<std::uint32_t>(content.size());
    std::string zip;
    put32(zip, 0x04034b50);
    put16(zip, 10), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0);
    put32(zip, crc), put32(zip, size), put32(zip, size);
    put16(zip, static_cast<std::uint32_t>(name.size())), put16(zip, 0);
    zip += name + content;
    const auto central = static_cast<std::uint32_t>(zip.size());
    put32(zip, 0x02014b50);
    put16(zip, 20), put16(zip, 10), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0);
    put32(zip, crc), put32(zip, size), put32(zip, size);
    put16(zip, static_cast<std::uint32_t>(name.size())), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0);
    put32(zip, 0), put32(zip, 0);
    zip += name;
    const auto central_size = static_cast<std::uint32_t>(zip.size()) - central;
    put32(zip, 0x06054b50);
    put16(zip, 0), put16(zip, 0), put16(zip, 1), put16(zip, 1);
    put32(zip, central_size), put32(zip, central), put16(zip, 0);
    return zip;
}

} // namespace

class TestLabServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void upload_assembles_records_and_charges();
    void upload_refuses_incomplete_or_broken_archive_data();
    void upload_refuses_incomplete_or_broken_archive();
    void accounts_survive_restart_with_hashed_passwords();
    void login_errors();
    void control_interface_needs_token();

private:
    // Runs init, the chunks (split from `archive` at `cut`) and finish.
    Json upload(const std::string& client_id, const std::string& archive, std::size_t cut, bool send_all = true);

    LabServerFixture lab_;
    QTemporaryDir tmp_;
};

void TestLabServer::init()
{
    QVERIFY2(lab_.start(), lab_.error());
    lab_.install();
}

void TestLabServer::cleanup()
{
    lab_.stop();
}

Json TestLabServer::upload(const std::string& client_id, const std::string& archive, std::size_t cut, bool send_all)
{
    const std::string base = lab_.base_url();
    const std::vector<std::string> chunks{archive.substr(0, cut), archive.substr(cut)};
    const Json init = http::post_json(
        base + "/api/upload/init",
        Json{{"client_id", client_id}, {"filename", "Иванов_заказ.zip"}, {"total_chunks", chunks.size()}});
    const std::string upload_id = init.at("upload_id");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!send_all && i == 1)
            break;
        const fs::path file = fs::path(tmp_.path().toStdString()) / ("chunk" + std::to_string(i));
        std::ofstream(file, std::ios::binary) << chunks[i];
        const std::string boundary = "----LumivastBoundary00000000000000" + std::to_string(i) + "f";
        const std::string preamble =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" + upload_id + "\r\n--" +
            boundary + "\r\nContent-Disposition: form-data; name=\"chunk_index\"\r\n\r\n" + std::to_string(i) +
            "\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"c\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
        http::Options options;
        options.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        http::post_stream(base + "/api/upload/chunk",
                          {{preamble, {}}, {{}, file}, {"\r\n--" + boundary + "--\r\n", {}}}, options);
    }
    return http::post_json(base + "/api/upload/finish", Json{{"upload_id", upload_id},
                                                             {"price_total", 1800},
                                                             {"order_name", "Выпускной"},
                                                             {"comment", nullptr},
                                                             {"items", {{{"type", "book"}, {"total_price", 1800}}}}});
}

void TestLabServer::upload_assembles_records_and_charges()
{
    const std::string id = lab_.register_account();
    lab_.set_account({{"client_id", id}, {"balance", 5000}});
    const std::string archive = stored_zip("book_001/001-00.jpg", std::string(70000, 'j'));

    const Json finish = upload(id, archive, 40000);
    QCOMPARE(finish["size_bytes"].get<std::int64_t>(), static_cast<std::int64_t>(archive.size()));
    const auto order_id = finish["order_id"];
    QCOMPARE(test_files::text_of(lab_.state_dir() / "orders" / core::dump_compact(order_id) / "Иванов_заказ.zip"),
             archive);

    const Json client = http::get_json(lab_.base_url() + "/api/client/" + http::percent_encode(id));
    QCOMPARE(client["balance"].get<int>(), 3200);
    const Json history = http::get_json(lab_.base_url() + "/api/my-orders?client_id=" + http::percent_encode(id));
    QCOMPARE(history["total_orders"].get<int>(), 1);
    QCOMPARE(history["total_sum"].get<int>(), 1800);
    QCOMPARE(history["orders"][0]["order_id"], order_id);
    QCOMPARE(history["orders"][0]["order_name"].get<std::string>(), std::string("Выпускной"));
    QCOMPARE(history["orders"][0]["items"].size(), size_t(1));
}

void TestLabServer::upload_refuses_incomplete_or_broken_archive_data()
{
    QTest::addColumn<bool>("send_all");
    QTest::addColumn<bool>("truncate");
    QTest::newRow("a chunk missing") << false << false;
    QTest::newRow("not a whole ZIP") << true << true;
}

void TestLabServer::upload_refuses_incomplete_or_broken_archive()
{
    QFETCH(bool, send_all);
    QFETCH(bool, truncate);
    const std::string id = lab_.register_account();
    std::string archive = stored_zip("a.jpg", std::string(5000, 'a'));
    if (truncate)
        archive.resize(archive.size() - 10);
    try {
        upload(id, archive, 1000, send_all);
        QFAIL("finish accepted");
    } catch (const http::StatusError& e) {
        QCOMPARE(e.status(), 400L);
        QVERIFY(e.detail().has_value());
    }
    const Json client = http::get_json(lab_.base_url() + "/api/client/" + id);
    QCOMPARE(client["balance"].get<int>(), 0);
    QCOMPARE(http::get_json(lab_.base_url() + "/api/my-orders?client_id=" + id)["total_orders"].get<int>(), 0);
}

void TestLabServer::accounts_survive_restart_with_hashed_passwords()
{
    const std::string id = lab_.register_account("+79001112233", "Пароль-секрет");
    const fs::path state = lab_.state_dir();
    QVERIFY(test_files::text_of(state / "accounts.json").find("Пароль-секрет") == std::string::npos);

    lab_.stop();
    QVERIFY2(lab_.start(state), lab_.error());
    lab_.install();
    const Json answer =
        http::post_json(lab_.base_url() + "/api/login", Json{{"phone", "+79001112233"}, {"password", "Пароль-секрет"}});
    QCOMPARE(answer["client_id"].get<std::string>(), id);
    QCOMPARE(answer["fio"].get<std::string>(), std::string("Тестовый Клиент"));
    // A second sign-up with the same phone is refused.
    QVERIFY_THROWS_EXCEPTION(http::StatusError, lab_.register_account("+79001112233"));
}

void TestLabServer::login_errors()
{
    lab_.register_account("+79004445566", "right");
    try {
        http::post_json(lab_.base_url() + "/api/login", Json{{"phone", "+79004445566"}, {"password", "wrong"}});
        QFAIL("wrong password accepted");
    } catch (const http::StatusError& e) {
        QCOMPARE(e.status(), 403L);
        QCOMPARE(Json::parse(e.body())["detail"]["message"].get<std::string>(),
                 std::string("Неверный телефон или пароль"));
    }
    try {
        http::post_json(lab_.base_url() + "/api/login", Json{{"phone", ""}, {"password", ""}});
        QFAIL("empty login accepted");
    } catch (const http::StatusError& e) {
        QCOMPARE(e.status(), 400L);
        QCOMPARE(*e.detail(), std::string("Укажите телефон и пароль"));
    }
}

void TestLabServer::control_interface_needs_token()
{
    try {
        http::get_json(lab_.base_url() + "/_control/log");
        QFAIL("log readable without the token");
    } catch (const http::StatusError& e) {
        QCOMPARE(e.status(), 403L);
    }
}

QTEST_GUILESS_MAIN(TestLabServer)
#include "test_lab_server.moc"
