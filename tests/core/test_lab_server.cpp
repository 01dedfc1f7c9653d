// The stand-in lab server, driven with hand-made requests over a TLS
// connection of the test's own, so that what is checked is the stand-in and
// not whichever client code happens to build the requests.
#include <QtTest>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lab_server_fixture.h"
#include "test_files.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// ---- a raw HTTPS exchange ----

struct Answer {
    int status = 0;
    std::string body;

    // Parses without exceptions: a body that is no JSON gives a discarded value, which is neither
    // an object nor a text, so detail() can test it without a try block.
    Json json() const { return Json::parse(body, nullptr, false); }
    // The answer's detail as text (compact JSON when it is no string).
    std::string detail() const
    {
        const Json value = json();
        if (!value.is_object() || !value.contains("detail"))
            return {};
        // The detail is not a plain text in every answer; a blocked login, for one, sends an
        // object with a message member.
        return value["detail"].is_string() ? value["detail"].get<std::string>() : value["detail"].dump();
    }
};

// Deleters for the unique_ptrs in exchange(), so that the OpenSSL objects are freed on the paths
// that throw as well.
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::runtime_error tls_error(const std::string& what)
{
    // ERR_get_error takes the oldest entry off this thread's error queue, and the text is cut to
    // the buffer with its end mark kept.
    char buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    return std::runtime_error(what + ": " + buffer);
}

// Sends each request byte for byte over one new verified TLS connection to
// 127.0.0.1:port, reading its answer to its Content-Length before the next
// goes; returns the last answer.
Answer exchange(int port, const fs::path& ca, const std::vector<std::string>& requests)
{
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    // The given file is the one source of trust: the system's certificates are not loaded, so a
    // server with another certificate fails the handshake.
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1)
        throw tls_error("CA");
    // An OpenSSL client goes on after a failed certificate check unless this mode is set.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    // Closes the socket on return and on each throw below. SSL_set_fd does not hand over
    // ownership, so SSL_free leaves the descriptor open. Declared before ssl, this object is
    // destroyed after it, and the socket outlives the SSL object that uses it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A server that stops answering makes a read or write fail after 20 seconds, so the test ends
    // with an error instead of hanging.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect");

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    // Verification by itself accepts a trusted certificate made out to some other host; this also
    // requires the certificate to name the address 127.0.0.1. It has to be set before the
    // handshake, when the check is made.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    if (SSL_connect(ssl.get()) != 1)
        throw tls_error("TLS");

    // Kept across requests, because a read can bring more than the current answer; what is left
    // over is the start of the next one.
    std::string got;
    Answer answer;
    char buffer[16384];
    for (const std::string& request : requests) {
        // A server that answers early and closes ends the sending; its answer is still read.
        for (std::size_t sent = 0; sent < request.size();) {
            // SSL_write takes its length as an int, so large requests go in pieces of at most
            // 65536 bytes: one of 70000 bytes is sent as 65536 and then 4464.
            const int put = SSL_write(ssl.get(), request.data() + sent,
                                      static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 16)));
            if (put <= 0)
                break;
            sent += static_cast<std::size_t>(put);
        }
        // Both start as "not known yet": head_end is where the blank line begins, wanted is the
        // total length of head and body once the head has been read.
        std::size_t head_end = std::string::npos;
        std::size_t wanted = std::string::npos;
        for (;;) {
            // An interim "100 Continue" is not the answer.
            while (got.compare(0, 10, "HTTP/1.1 1") == 0 && got.find("\r\n\r\n") != std::string::npos)
                got.erase(0, got.find("\r\n\r\n") + 4);
            // Runs its body once per answer, at the moment the blank line first shows up. Interim
            // answers were cut off just above, so the head found here belongs to the final answer.
            if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
                // The line break in front ties the match to the start of a header line, so a
                // header whose name merely ends in Content-Length is not taken for it.
                static const std::regex LENGTH("\r\nContent-Length: *([0-9]+)", std::regex::icase);
                std::smatch match;
                const std::string head = got.substr(0, head_end + 2);
                // The 4 counts the blank line's own bytes: a head ending at 100 with a length of
                // 20 gives 124. SIZE_MAX is the same value as npos, so without a Content-Length
                // the test below stays false and reading goes on until the connection ends.
                wanted = std::regex_search(head, match, LENGTH) ? head_end + 4 + std::stoull(match[1]) : SIZE_MAX;
            }
            if (wanted != std::string::npos && got.size() >= wanted)
                break;
            const int read = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (read <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(read));
        }
        // Reached without a whole head when the server closes or the time limit passes; the first
        // 200 bytes received are put in the message.
        if (head_end == std::string::npos || got.compare(0, 9, "HTTP/1.1 ") != 0)
            throw std::runtime_error("no answer: " + got.substr(0, 200));
        // In "HTTP/1.1 200 OK" the status begins at offset 9 and is three digits long.
        answer.status = std::stoi(got.substr(9, 3));
        answer.body = got.substr(head_end + 4, wanted == SIZE_MAX ? std::string::npos : wanted - head_end - 4);
        // Removes just this answer, so bytes of the next one stay in front for the next round;
        // without a known length everything is dropped.
        got.erase(0, std::min(wanted, got.size()));
    }
    SSL_shutdown(ssl.get());
    return answer;
}

// ---- ZIP data without the program's ZIP layer ----

std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : bytes) {
        crc ^= c;
        // One step per bit, lowest first. The subtraction turns a low bit of 1 into a mask of all
        // ones and 0 into zero, so the polynomial is mixed in without a branch. This is the CRC-32
        // that ZIP stores for its entries.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// ZIP numbers are little-endian, so the low byte goes first. put32 builds on this: 0x04034b50
// comes out as 50 4B 03 04, the "PK" mark at the start of an archive. Higher bits of the value are
// cut off.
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
    // Three blocks are laid one after another: local header with data, central directory entry,
    // end record. For "a.jpg" holding "photo" they take 40 bytes (30 + 5 + 5), 51 bytes (46 + 5)
    // and 22 bytes, 113 in all.
    const std::uint32_t crc = crc32(content);
    const auto size = static_cast<std::uint32_t>(content.size());
    std::string zip;
    put32(zip, 0x04034b50);
    put16(zip, 10), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0);
    // The compressed and the plain size are equal because the entry is stored with method 0.
    put32(zip, crc), put32(zip, size), put32(zip, size);
    put16(zip, static_cast<std::uint32_t>(name.size())), put16(zip, 0);
    zip += name + content;
    // The end record needs the offset where the central directory starts, so it is noted before
    // that block is written.
    const auto central = static_cast<std::uint32_t>(zip.size());
    put32(zip, 0x02014b50);
    put16(zip, 20), put16(zip, 10), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0);
    put32(zip, crc), put32(zip, size), put32(zip, size);
    put16(zip, static_cast<std::uint32_t>(name.size())), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0);
    // The second zero is the offset of the local header: the one entry starts at the very
    // beginning of the archive.
    put32(zip, 0), put32(zip, 0);
    zip += name;
    const auto central_size = static_cast<std::uint32_t>(zip.size()) - central;
    put32(zip, 0x06054b50);
    // The two ones are the entry counts, for this disk and in total; an archive of two files would
    // need both raised.
    put16(zip, 0), put16(zip, 0), put16(zip, 1), put16(zip, 1);
    put32(zip, central_size), put32(zip, central), put16(zip, 0);
    return zip;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, as it would match at each
    // position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---- the chunk request of the upload, as the lab protocol writes it ----

const std::string ARCHIVE = "Иванов_20250314_093005.zip";

std::string boundary_for(int n)
{
    // Room for 16 digits and the end mark. The number is padded with zeros and written in lower
    // case, as the server demands: n = 0 gives 00000000a0b0c0d0 and n = 1 ends in d1. Chunks thus
    // differ in boundary, which matters because a boundary used earlier in the upload is refused.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016x", 0xa0b0c0d0u + static_cast<unsigned>(n));
    return std::string("----LumivastBoundary") + digits;
}

std::string part_name(int index)
{
    // Padded to four digits, so index 1 gives ".part0001"; the chunk_index field of the same
    // request is sent without padding.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", index);
    return ARCHIVE + ".part" + digits;
}

// One chunk request held in pieces, so that a test can spoil a single piece and leave the rest
// right. There are two ways to do it: change a field such as boundary and call build(), which
// carries it into every place that uses it, or overwrite a line of head or rows after build().
// Calling build() later throws away such direct changes.
struct Chunk {
    int port = 0;
    std::string boundary, upload_id, index, file_name, content;
    std::vector<std::string> head; // header lines; "%LEN%" stands for the body's length
    std::vector<std::string> rows; // the eleven body rows, row 10 the chunk's bytes

    // The boundary and the file name both follow from the index, so a request built here is
    // consistent until a test changes it.
    Chunk(int server_port, std::string id, int chunk_index, std::string bytes)
        : port(server_port), boundary(boundary_for(chunk_index)), upload_id(std::move(id)),
          index(std::to_string(chunk_index)), file_name(part_name(chunk_index)), content(std::move(bytes))
    {
        build();
    }

    void build()
    {
        // The order is part of what the server checks: Host, Content-Type, Content-Length, with
        // nothing in between or after.
        head = {"POST /api/upload/chunk HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(port),
                "Content-Type: multipart/form-data; boundary=" + boundary, "Content-Length: %LEN%"};
        // The server's messages count these rows from 1, so "row 8" in a refusal is rows[7]. The
        // chunk's bytes have no line break of their own; the CRLF after them belongs to the
        // closing boundary row.
        rows = {"--" + boundary + "\r\n",
                "Content-Disposition: form-data; name=\"upload_id\"\r\n\r\n",
                upload_id + "\r\n",
                "--" + boundary + "\r\n",
                "Content-Disposition: form-data; name=\"chunk_index\"\r\n\r\n",
                index + "\r\n",
                "--" + boundary + "\r\n",
                "Content-Disposition: form-data; name=\"chunk\"; filename=\"" + file_name + "\"\r\n",
                "Content-Type: application/octet-stream\r\n\r\n",
                content,
                "\r\n--" + boundary + "--\r\n"};
    }

    // Joins the pieces at the time of the call, after a test's changes. The length is taken from
    // the finished body, so a row made shorter or longer still goes out with a right
    // Content-Length and is refused for its own fault.
    std::string bytes() const
    {
        std::string body;
        for (const auto& row : rows)
            body += row;
        std::string out;
        for (const auto& line : head)
            out += replaced(line, "%LEN%", std::to_string(body.size())) + "\r\n";
        return out + "\r\n" + body;
    }
};

using ChunkChange = std::function<void(Chunk&)>;

} // namespace

// Lets the function type travel in a QVariant, which QtTest needs for a table column. The macro
// has to stand outside the namespaces, because it specializes a template of Qt's at global scope.
Q_DECLARE_METATYPE(ChunkChange)

class TestLabServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before each test function and again before each row of a table, with
    // cleanup() after it, so every row gets its own server start and a newly registered account.
    void init();
    void cleanup();

    void json_requests_are_checked_data();
    void json_requests_are_checked();
    void chunk_requests_are_checked_data();
    void chunk_requests_are_checked();
    void chunk_after_other_requests_on_one_connection();
    void upload_reassembles_records_and_charges();
    void finish_never_raises_a_balance_data();
    void finish_never_raises_a_balance();
    void finish_refuses_missing_chunk_or_broken_archive_data();
    void finish_refuses_missing_chunk_or_broken_archive();
    void accounts_answer_for_the_id_asked();
    void client_ids_are_random_and_accounts_survive_restart();
    void login_answers_401_for_wrong_credentials_and_403_when_blocked();
    void log_masks_passwords_unless_raw_bodies_are_asked_for();
    void control_interface_needs_token();

private:
    // Opens a new connection per call; tests that need several requests on one connection use
    // exchange() directly.
    Answer send(const std::string& bytes) const { return exchange(_lab.port(), _lab.ca_file(), {bytes}); }
    // A request with Host first, the given header lines, and Content-Length for a POST.
    Answer request(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                   const std::string& body = {}) const;
    // Json keeps members in the order they are written and dump() adds no blanks. The server
    // checks the member order, so reordering the lists in the helpers below would make it refuse
    // them.
    Answer post_json(const std::string& path, const Json& body) const
    {
        return request("POST", path, {"Content-Type: application/json"}, body.dump());
    }
    std::string init_upload(const std::string& client_id, int total_chunks) const;
    Answer finish(const std::string& upload_id, const Json& price_total) const;
    // init, the archive cut into `chunk_size` pieces, finish.
    Answer upload(const std::string& client_id, const std::string& archive, std::size_t chunk_size,
                  const Json& price_total, std::size_t chunks_sent = SIZE_MAX) const;
    Json balance_of(const std::string& client_id) const;

    LabServerFixture _lab;
    // Set by init() for the current test or row; ids are random, so tables write %ID% in its
    // place.
    std::string _client_id;
};

void TestLabServer::init()
{
    // If the start fails here, QtTest does not go on to run the test body.
    QVERIFY2(_lab.start(), _lab.error());
    // The login tests rely on this phone and password, in several spellings of the number.
    _client_id = _lab.register_account("+79001234567", "secret");
}

void TestLabServer::cleanup()
{
    _lab.stop();
}

Answer TestLabServer::request(const std::string& method, const std::string& target,
                              const std::vector<std::string>& headers, const std::string& body) const
{
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(_lab.port()) + "\r\n";
    for (const auto& line : headers)
        out += line + "\r\n";
    // A POST gets the header even for a body of no bytes; the other methods go out without one, so
    // a body should not be passed with them.
    if (method == "POST")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return send(out + "\r\n" + body);
}

std::string TestLabServer::init_upload(const std::string& client_id, int total_chunks) const
{
    const Answer answer = post_json(
        "/api/upload/init", Json{{"client_id", client_id}, {"filename", ARCHIVE}, {"total_chunks", total_chunks}});
    // Throws rather than using QVERIFY or QCOMPARE, which leave with a bare return and so do not
    // fit a function that returns a value.
    if (answer.status != 200)
        throw std::runtime_error("init: " + answer.body);
    return answer.json()["upload_id"].get<std::string>();
}

Answer TestLabServer::finish(const std::string& upload_id, const Json& price_total) const
{
    // The items are the same for each call and play no part in the charge: with a price_total of
    // 200 an account falls by 200, although the item says 1800.
    return post_json("/api/upload/finish", Json{{"upload_id", upload_id},
                                                {"price_total", price_total},
                                                {"order_name", "Выпускной"},
                                                {"comment", nullptr},
                                                {"items", Json::array({Json{{"type", "book"},
                                                                            {"folder_name", "book_001"},
                                                                            {"format", "21x21"},
                                                                            {"books_count", 2},
                                                                            {"total_price", 1800}}})}});
}

Answer TestLabServer::upload(const std::string& client_id, const std::string& archive, std::size_t chunk_size,
                             const Json& price_total, std::size_t chunks_sent) const
{
    // Rounds up, so a remainder gets a chunk of its own: 5108 bytes in pieces of 3000 give (5108 +
    // 2999) / 3000 = 2, the second piece being 2108 bytes.
    const int total = static_cast<int>((archive.size() + chunk_size - 1) / chunk_size);
    const std::string upload_id = init_upload(client_id, total);
    // Stopping at chunks_sent leaves the upload short of the total announced to init, which is how
    // a missing chunk is staged. Chunks go in order from 0 because the server accepts just the
    // next index.
    for (int i = 0; i < total && static_cast<std::size_t>(i) < chunks_sent; ++i) {
        const Answer answer =
            send(Chunk(_lab.port(), upload_id, i, archive.substr(i * chunk_size, chunk_size)).bytes());
        if (answer.status != 200)
            throw std::runtime_error("chunk " + std::to_string(i) + ": " + answer.body);
    }
    return finish(upload_id, price_total);
}

Json TestLabServer::balance_of(const std::string& client_id) const
{
    // Sent without further headers: the server refuses this call when it carries a User-Agent.
    return request("GET", "/api/client/" + client_id, {}).json()["balance"];
}

// ---- init, finish, sign-up, login and the GET calls ----

void TestLabServer::json_requests_are_checked_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("headers"); // one per line
    QTest::addColumn<QString>("body");    // %ID%: the test account's id
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail"); // a part of the detail

    // Two content types stand for two accepted shapes. Sign-up takes the one with charset, init
    // and finish the one without, and login takes either, each with its own rule for blanks in the
    // body.
    const QString utf8 = "Content-Type: application/json; charset=utf-8";
    const QString json = "Content-Type: application/json";
    // Starts with a line break because the headers cell holds one header per line; added to a
    // Content-Type it becomes a second header.
    const QString agent = "\nUser-Agent: Lumivast/2.0.5";
    // In a raw string the \n in the address stays a backslash and an n, so the server receives a
    // JSON escape and not a real line break in the body.
    const QString signup = R"({"fio": "Петрова Анна", "phone": "+79997654321", "email": "anna@example.com", )"
                           R"("address": "г. Тверь,\nул. Лесная, 1", "password": "secret1"})";
    QTest::newRow("sign-up as sent by the program") << "POST"
                                                    << "/api/register" << utf8 << signup << 200 << "";
    QTest::newRow("sign-up without charset") << "POST"
                                             << "/api/register" << json << signup << 400 << "Content-Type";
    QTest::newRow("sign-up with a User-Agent") << "POST"
                                               << "/api/register" << utf8 + agent << signup << 400 << "User-Agent";
    // The body is good JSON with the right members; the order alone is wrong, and the refusal
    // names the order expected.
    QTest::newRow("sign-up members out of order")
        << "POST"
        << "/api/register" << utf8
        << R"({"phone": "+79997654321", "fio": "Петрова Анна", "email": "anna@example.com", "address": "Тверь", )"
           R"("password": "secret1"})"
        << 400 << "fio, phone, email, address, password";
    QTest::newRow("sign-up without address")
        << "POST"
        << "/api/register" << utf8
        << R"({"fio": "Петрова Анна", "phone": "+79997654321", "email": "anna@example.com", "password": "secret1"})"
        << 400 << "получено: fio, phone, email, password";
    // With the charset the body must have a blank after its commas and colons, so the same members
    // written tight are refused.
    QTest::newRow("sign-up written compact")
        << "POST"
        << "/api/register" << utf8
        << R"({"fio":"Петрова Анна","phone":"+79997654321","email":"a@example.com","address":"Тверь","password":"s"})"
        << 400 << "без отступов";
    // The raw string sends the escapes as they are. They decode to an ordinary Cyrillic name, so
    // it is the way of writing that is refused and not the value.
    QTest::newRow("sign-up with \\u escapes")
        << "POST"
        << "/api/register" << utf8
        << R"({"fio": "\u041f\u0435\u0442\u0440\u043e\u0432\u0430", "phone": "+79997654321", "email": "a@example.com", )"
           R"("address": "Тверь", "password": "secret1"})"
        << 400 << "без \\u";
    // The constant is copied first, since replace() changes the string it is called on.
    QTest::newRow("sign-up phone not in +7 form")
        << "POST"
        << "/api/register" << utf8 << QString(signup).replace("+79997654321", "8 (999) 765-43-21") << 400
        << "phone должен быть \"+7\" и десять цифр";
    QTest::newRow("sign-up fio untrimmed")
        << "POST"
        << "/api/register" << utf8 << QString(signup).replace("Петрова Анна", "Петрова Анна ") << 400 << "fio";

    // The account was registered as +79001234567. Login finds it under this spelling and under one
    // starting with 8, while sign-up insists on the +7 form.
    const QString login = R"({"phone": "+7 900 123-45-67", "password": "secret"})";
    QTest::newRow("dialog login") << "POST"
                                  << "/api/login" << utf8 << login << 200 << "";
    QTest::newRow("plain JSON login") << "POST"
                                      << "/api/login" << json << R"({"phone":"89001234567","password":"secret"})" << 200
                                      << "";
    // Blanks inside the number are accepted in the row above, but one in front of it is not.
    QTest::newRow("login phone untrimmed")
        << "POST"
        << "/api/login" << utf8 << R"({"phone": " +79001234567", "password": "secret"})" << 400 << "phone";
    QTest::newRow("login password first")
        << "POST"
        << "/api/login" << json << R"({"password":"secret","phone":"+79001234567"})" << 400 << "phone, password";
    QTest::newRow("login with a User-Agent") << "POST"
                                             << "/api/login" << json + agent << login << 400 << "User-Agent";
    QTest::newRow("login as text/plain") << "POST"
                                         << "/api/login"
                                         << "Content-Type: text/plain" << login << 400 << "Content-Type";
    // The same tight body passes without the charset, which shows that the header decides which
    // shape is demanded.
    QTest::newRow("dialog login written compact")
        << "POST"
        << "/api/login" << utf8 << R"({"phone":"+79001234567","password":"secret"})" << 400 << "без отступов";

    // arg() replaces just the numbered mark %1; %ID% is left for the test to fill in once the
    // account exists.
    const QString init = QString(R"({"client_id":"%ID%","filename":"%1","total_chunks":2})").arg(ARCHIVE.c_str());
    QTest::newRow("init") << "POST"
                          << "/api/upload/init" << json << init << 200 << "";
    QTest::newRow("init with a User-Agent") << "POST"
                                            << "/api/upload/init" << json + agent << init << 400 << "User-Agent";
    QTest::newRow("init with charset") << "POST"
                                       << "/api/upload/init" << utf8 << init << 400 << "Content-Type";
    QTest::newRow("init members out of order")
        << "POST"
        << "/api/upload/init" << json << R"({"filename":"a.zip","client_id":"%ID%","total_chunks":1})" << 400
        << "client_id, filename, total_chunks";
    QTest::newRow("init client_id a number")
        << "POST"
        << "/api/upload/init" << json << R"({"client_id":100001,"filename":"a.zip","total_chunks":1})" << 400
        << "client_id должен быть текстом";
    // Well formed but unknown, so the answer is 404, unlike the 400 given for an id of the wrong
    // type.
    QTest::newRow("init client_id unknown")
        << "POST"
        << "/api/upload/init" << json
        << R"({"client_id":"0b6f2c1e-0000-4000-8000-000000000000","filename":"a.zip","total_chunks":1})" << 404
        << "не называет ни один аккаунт";
    QTest::newRow("init filename with a folder")
        << "POST"
        << "/api/upload/init" << json << R"({"client_id":"%ID%","filename":"tmp/a.zip","total_chunks":1})" << 400
        << "filename";
    QTest::newRow("init total_chunks as text")
        << "POST"
        << "/api/upload/init" << json << R"({"client_id":"%ID%","filename":"a.zip","total_chunks":"2"})" << 400
        << "total_chunks";

    // No upload has this id. The rows with a faulty body still expect the message about that
    // fault, so the body's form is judged before the id is looked up; the last finish row has a
    // right form and gets as far as the id.
    const QString id = "0123456789abcdef0123456789abcdef";
    // Price and items are pasted in as JSON text, which lets a row send a fraction, a null or a
    // wrong type. The three values are filled in by one arg() call, so a percent sign within one
    // of them is not taken for another mark.
    auto finish = [&](const QString& price, const QString& items) {
        return QString(R"({"upload_id":"%1","price_total":%2,"order_name":null,"comment":null,"items":%3})")
            .arg(id, price, items);
    };
    QTest::newRow("finish negative price_total")
        << "POST"
        << "/api/upload/finish" << json << finish("-1", "[]") << 400 << "price_total не может быть отрицательным";
    QTest::newRow("finish fractional price_total")
        << "POST"
        << "/api/upload/finish" << json << finish("10.5", "[]") << 400 << "price_total";
    QTest::newRow("finish members out of order")
        << "POST"
        << "/api/upload/finish" << json
        << QString(R"({"upload_id":"%1","order_name":null,"price_total":1,"comment":null,"items":[]})").arg(id) << 400
        << "upload_id, price_total, order_name, comment, items";
    QTest::newRow("finish with a User-Agent")
        << "POST"
        << "/api/upload/finish" << json + agent << finish("null", "[]") << 400 << "User-Agent";
    // The items list accepts a fixed set of members; an extra one is refused by name and not
    // ignored.
    QTest::newRow("finish item with a manifest-only member")
        << "POST"
        << "/api/upload/finish" << json << finish("1", R"([{"type":"photo","folder_name":"10x15 фото","files":[]}])")
        << 400 << "items[0]: член files";
    QTest::newRow("finish item members out of order")
        << "POST"
        << "/api/upload/finish" << json << finish("1", R"([{"folder_name":"book_001","type":"book"}])") << 400
        << "не на своём месте";
    // The type is compared with its letter case, so "Book" does not pass for "book".
    QTest::newRow("finish item type not sent as is")
        << "POST"
        << "/api/upload/finish" << json << finish("1", R"([{"type":"Book","folder_name":"book_001"}])") << 400
        << "items[0].type";
    QTest::newRow("finish item count as text")
        << "POST"
        << "/api/upload/finish" << json
        << finish("1", R"([{"type":"photo","folder_name":"10x15 фото","quantity":"2"}])") << 400
        << "items[0].quantity должен быть целым";
    QTest::newRow("finish item without folder_name")
        << "POST"
        << "/api/upload/finish" << json << finish("1", R"([{"type":"canvas","format":"A4"}])") << 400 << "folder_name";
    QTest::newRow("finish upload_id never issued")
        << "POST"
        << "/api/upload/finish" << json << finish("null", "[]") << 400 << "не выдан init";

    // The agent expected depends on the path: photobook prices and the order history want the
    // first, photo and canvas prices the second. The balance, like the POST calls, must have none.
    const QString old_agent = "User-Agent: Lumivast/1.0.9";
    const QString new_agent = "User-Agent: Lumivast/1.1.0";
    QTest::newRow("photobook prices") << "GET"
                                      << "/api/prices" << old_agent << "" << 200 << "";
    QTest::newRow("photobook prices without User-Agent") << "GET"
                                                         << "/api/prices"
                                                         << ""
                                                         << "" << 400 << "Нет заголовка User-Agent";
    QTest::newRow("photobook prices with the photo prices' agent")
        << "GET"
        << "/api/prices" << new_agent << "" << 400 << "Lumivast/1.0.9";
    QTest::newRow("photo prices") << "GET"
                                  << "/api/photo-prices" << new_agent << "" << 200 << "";
    QTest::newRow("photo prices with the program's version") << "GET"
                                                             << "/api/photo-prices"
                                                             << "User-Agent: Lumivast/2.0.5"
                                                             << "" << 400 << "Lumivast/1.1.0";
    QTest::newRow("canvas prices") << "GET"
                                   << "/api/canvas-prices" << new_agent << "" << 200 << "";
    // This path accepts the version 2.0.5 that photo prices refuse; an agent of another program is
    // turned away in the next row.
    QTest::newRow("update check") << "GET"
                                  << "/api/check-update"
                                  << "User-Agent: Lumivast/2.0.5"
                                  << "" << 200 << "";
    QTest::newRow("update check as curl") << "GET"
                                          << "/api/check-update"
                                          << "User-Agent: curl/8.0"
                                          << "" << 400 << "номер версии";
    QTest::newRow("balance") << "GET"
                             << "/api/client/%ID%"
                             << ""
                             << "" << 200 << "";
    QTest::newRow("balance with a User-Agent")
        << "GET"
        << "/api/client/%ID%" << old_agent << "" << 400 << "не должен нести заголовок User-Agent";
    QTest::newRow("history") << "GET"
                             << "/api/my-orders?client_id=%ID%" << old_agent << "" << 200 << "";
    QTest::newRow("history without User-Agent") << "GET"
                                                << "/api/my-orders?client_id=%ID%"
                                                << ""
                                                << "" << 400 << "User-Agent";
    QTest::newRow("history with another parameter")
        << "GET"
        << "/api/my-orders?client_id=%ID%&page=2" << old_agent << "" << 400 << "один параметр client_id";
    QTest::newRow("update archive with a User-Agent") << "GET"
                                                      << "/updates/u.zip" << old_agent << "" << 400 << "User-Agent";
}

void TestLabServer::json_requests_are_checked()
{
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QString, headers);
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, detail);
    std::vector<std::string> lines;
    // A header contains no line break itself, so splitting at one restores the separate lines put
    // together in the table.
    for (const QString& line : headers.split('\n', Qt::SkipEmptyParts))
        lines.push_back(line.toStdString());
    // The id is filled in here, not in the table, because the account of this row is registered by
    // init() just before the row runs.
    const Answer answer = request(method.toStdString(), replaced(target.toStdString(), "%ID%", _client_id), lines,
                                  replaced(body.toStdString(), "%ID%", _client_id));
    QVERIFY2(answer.status == status, answer.body.c_str());
    QVERIFY2(QString::fromStdString(answer.detail()).contains(detail), answer.body.c_str());
}

// ---- the hand-made chunk request ----

void TestLabServer::chunk_requests_are_checked_data()
{
    QTest::addColumn<int>("before"); // right chunks sent first
    QTest::addColumn<ChunkChange>("change");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");

    // Makes a change that overwrites one head line: 0 is the request line, 1 Host, 2 Content-Type,
    // 3 Content-Length. The values are captured by copy, since the change runs long after this
    // function has returned.
    auto head_line = [](std::size_t i, std::string line) { return [i, line](Chunk& c) { c.head[i] = line; }; };
    // Counts from 0, unlike the messages: row(1, ...) spoils what the server calls row 2.
    auto row = [](std::size_t i, std::string bytes) { return [i, bytes](Chunk& c) { c.rows[i] = bytes; }; };
    // Given the exact column type; a bare lambda has a type of its own, which the table would not
    // take. The other rows wrap their lambdas in ChunkChange for the same reason.
    const ChunkChange same = [](Chunk&) {};

    QTest::newRow("first chunk") << 0 << same << 200 << "";
    QTest::newRow("second chunk") << 1 << same << 200 << "";
    // Two chunks of 1000 bytes came before, so this is the last of three and may be shorter than
    // they are.
    QTest::newRow("last chunk shorter") << 2 << ChunkChange([](Chunk& c) { c.rows[9].resize(10); }) << 200 << "";

    QTest::newRow("HTTP/1.0") << 0 << ChunkChange(head_line(0, "POST /api/upload/chunk HTTP/1.0")) << 400
                              << "Строка запроса";
    QTest::newRow("target with a query") << 0 << ChunkChange(head_line(0, "POST /api/upload/chunk?x=1 HTTP/1.1")) << 400
                                         << "Строка запроса";
    // Inserted between Host and Content-Type, the place where the message then lists it.
    QTest::newRow("with a User-Agent") << 0 << ChunkChange([](Chunk& c) {
        c.head.insert(c.head.begin() + 2, "User-Agent: x");
    }) << 400 << "получено: Host, User-Agent, Content-Type, Content-Length";
    QTest::newRow("with Accept") << 0 << ChunkChange([](Chunk& c) { c.head.push_back("Accept: */*"); }) << 400
                                 << "Заголовки должны быть ровно";
    QTest::newRow("with Expect") << 0 << ChunkChange([](Chunk& c) { c.head.push_back("Expect: 100-continue"); }) << 400
                                 << "Expect";
    QTest::newRow("headers in another order") << 0 << ChunkChange([](Chunk& c) { std::swap(c.head[1], c.head[2]); })
                                              << 400 << "получено: Content-Type, Host, Content-Length";
    // HTTP itself does not distinguish case in header names; this server does, and wants the exact
    // spelling.
    QTest::newRow("header name in lower case")
        << 0 << ChunkChange([](Chunk& c) { c.head[3] = "content-length: %LEN%"; }) << 400 << "content-length";
    QTest::newRow("Host without the port") << 0 << ChunkChange(head_line(1, "Host: 127.0.0.1")) << 400 << "Host";
    // Set through the field and build(), so the header and the rows agree and the capitals are the
    // one thing wrong.
    QTest::newRow("boundary in capitals") << 0 << ChunkChange([](Chunk& c) {
        c.boundary = "----LumivastBoundary00000000A0B0C0D0";
        c.build();
    }) << 400 << "16 строчных";
    QTest::newRow("boundary of a form library") << 0 << ChunkChange([](Chunk& c) {
        c.boundary = "------------------------d74496d66958873e";
        c.build();
    }) << 400 << "Content-Type";
    QTest::newRow("row 1 with LF only") << 0 << ChunkChange([](Chunk& c) { c.rows[0] = "--" + c.boundary + "\n"; })
                                        << 400 << "Строка 1 тела";
    QTest::newRow("row 2 with name unquoted")
        << 0 << ChunkChange(row(1, "Content-Disposition: form-data; name=upload_id\r\n\r\n")) << 400 << "Строка 2 тела";
    QTest::newRow("row 2 without the empty line")
        << 0 << ChunkChange(row(1, "Content-Disposition: form-data; name=\"upload_id\"\r\n")) << 400 << "Строка 2 тела";
    QTest::newRow("upload_id not issued") << 0 << ChunkChange([](Chunk& c) {
        c.upload_id = "00000000000000000000000000000000";
        c.build();
    }) << 400 << "не выдан init";
    QTest::newRow("chunk_index with a leading zero")
        << 0 << ChunkChange(row(5, "00\r\n")) << 400 << "без ведущих нулей";
    // Index and file name are changed together; with the name left at part 0, the refusal might be
    // about the name and not the order.
    QTest::newRow("chunk_index skips one") << 0 << ChunkChange([](Chunk& c) {
        c.index = "1";
        c.file_name = part_name(1);
        c.build();
    }) << 400 << "ожидалась часть 0";
    QTest::newRow("chunk_index sent again") << 1 << ChunkChange([](Chunk& c) {
        c.index = "0";
        c.file_name = part_name(0);
        c.build();
    }) << 400 << "ожидалась часть 1";
    // The three announced chunks have been sent, so the unchanged request carries index 3, where 0
    // to 2 are allowed.
    QTest::newRow("chunk_index past total_chunks") << 3 << same << 400 << "за пределами total_chunks";
    QTest::newRow("file name not the part's") << 0 << ChunkChange([](Chunk& c) {
        c.file_name = "chunk.bin";
        c.build();
    }) << 400 << "Имя файла части должно быть";
    QTest::newRow("file name index in three digits") << 0 << ChunkChange([](Chunk& c) {
        c.file_name = ARCHIVE + ".part000";
        c.build();
    }) << 400 << ".part0000";
    QTest::newRow("file name with a quote") << 0 << ChunkChange([](Chunk& c) {
        c.file_name = "a\"b.zip.part0000";
        c.build();
    }) << 400 << "Строка 8 тела";
    QTest::newRow("row 9 another type") << 0 << ChunkChange(row(8, "Content-Type: application/zip\r\n\r\n")) << 400
                                        << "Строка 9 тела";
    QTest::newRow("closing boundary without CRLF")
        << 0 << ChunkChange([](Chunk& c) { c.rows[10] = "\r\n--" + c.boundary + "--"; }) << 400 << "Строка 11 тела";
    QTest::newRow("empty chunk") << 0 << ChunkChange(row(9, "")) << 400 << "Часть пуста";
    // The first chunk sets the size at 1000 bytes, and a chunk that is not the last must match it,
    // so 999 is refused.
    QTest::newRow("middle chunk of another size")
        << 1 << ChunkChange([](Chunk& c) { c.rows[9].resize(999); }) << 400 << "кроме последней";
    QTest::newRow("last chunk longer than the first")
        << 2 << ChunkChange([](Chunk& c) { c.rows[9] += "x"; }) << 400 << "Последняя часть больше первой";
    // Uses the boundary that chunk 0 was sent with, correctly formed and used throughout this
    // request, so the repetition alone is at fault.
    QTest::newRow("boundary of an earlier chunk") << 1 << ChunkChange([](Chunk& c) {
        c.boundary = boundary_for(0);
        c.build();
    }) << 400 << "уже была";
}

void TestLabServer::chunk_requests_are_checked()
{
    QFETCH(int, before);
    QFETCH(ChunkChange, change);
    QFETCH(int, status);
    QFETCH(QString, detail);
    // Three chunks of 1000 bytes (the last may be shorter).
    const std::string upload_id = init_upload(_client_id, 3);
    // Each earlier chunk is filled with its own letter, "a", "b" and "c", and the tested one with
    // "z", so content stored under a wrong index would show.
    for (int i = 0; i < before; ++i)
        QCOMPARE(send(Chunk(_lab.port(), upload_id, i, std::string(1000, char('a' + i))).bytes()).status, 200);
    Chunk chunk(_lab.port(), upload_id, before, std::string(1000, 'z'));
    // The change works on a finished, correct request; bytes() then computes the length anew.
    change(chunk);
    const Answer answer = send(chunk.bytes());
    QVERIFY2(answer.status == status, answer.body.c_str());
    QVERIFY2(QString::fromStdString(answer.detail()).contains(detail), answer.body.c_str());
    if (status == 200) {
        QCOMPARE(answer.json()["chunk_index"].get<int>(), before);
        // Compared with rows[9] and not with content, because a change may have cut the row, as
        // for the last chunk of 10 bytes. The stored file's number is not padded, unlike that in
        // the part name.
        QVERIFY(test_files::text_of(_lab.state_dir() / "uploads" / upload_id / ("chunk_" + std::to_string(before))) ==
                chunk.rows[9]);
    } else {
        // A refused chunk leaves nothing behind and does not count.
        QVERIFY(!fs::exists(_lab.state_dir() / "uploads" / upload_id / ("chunk_" + std::to_string(before))));
        // Checks the shared folder for incoming data as well as the upload's own, so a half-taken
        // body would be noticed.
        QVERIFY(fs::is_empty(_lab.state_dir() / "uploads" / ".incoming"));
    }
}

void TestLabServer::chunk_after_other_requests_on_one_connection()
{
    // What earlier requests on the connection left (an unknown path, a
    // control call) is not read as part of the chunk's head.
    const std::string upload_id = init_upload(_client_id, 1);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(_lab.port()) + "\r\n";
    const std::string first = "GET /api/nothing-here HTTP/1.1\r\n" + host + "\r\n";
    // Sent without the control token, so it is refused; the connection has to stay usable for the
    // chunk that follows.
    const std::string second = "GET /_control/log HTTP/1.1\r\n" + host + "\r\n";
    const Chunk chunk(_lab.port(), upload_id, 0, stored_zip("a.jpg", "photo"));
    // Gives back the answer to the third request; those to the first two are read to their end and
    // dropped.
    const Answer answer = exchange(_lab.port(), _lab.ca_file(), {first, second, chunk.bytes()});
    QVERIFY2(answer.status == 200, answer.body.c_str());
}

// ---- finish ----

void TestLabServer::upload_reassembles_records_and_charges()
{
    _lab.set_account({{"client_id", _client_id}, {"balance", 5000}});
    // The content repeats every 251 bytes, and 16384 is no multiple of 251, so neighbouring chunks
    // begin at different points of the pattern. Chunks joined in a wrong order would therefore not
    // equal the archive.
    std::string photo(70000, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i)
        photo[i] = static_cast<char>((i * 131) % 251);
    const std::string archive = stored_zip("book_001/001-00.jpg", photo);

    // The archive has 70136 bytes (70000 of content, 117 of fixed fields and the 19-byte name
    // twice, less the overlap of none), so the expected split is four full chunks and a last one
    // of 4600.
    const Answer finished = upload(_client_id, archive, 16384, 1800);
    QVERIFY2(finished.status == 200, finished.body.c_str());
    const Json answer = finished.json();
    QCOMPARE(answer["size_bytes"].get<std::size_t>(), archive.size());
    const Json order_id = answer["order_id"];
    // dump() gives the id as it stands in the JSON, and that text is the name of the order's
    // folder.
    QVERIFY(test_files::text_of(_lab.state_dir() / "orders" / order_id.dump() / ARCHIVE) == archive);
    // 5000 less the price_total of 1800.
    QCOMPARE(balance_of(_client_id).get<int>(), 3200);

    const Json history =
        request("GET", "/api/my-orders?client_id=" + _client_id, {"User-Agent: Lumivast/1.0.9"}).json();
    QCOMPARE(history["total_orders"].get<int>(), 1);
    QCOMPARE(history["total_sum"].get<int>(), 1800);
    const Json& order = history["orders"][0];
    // What the orders tab reads, in its order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : order.items())
        keys.push_back(key);
    // Compares the first ten members and leaves later ones open. An order with fewer would be
    // filled up with empty names and fail the comparison.
    keys.resize(10);
    QCOMPARE(keys,
             (std::vector<std::string>{"order_id", "order_name", "date", "items", "price_total", "price_total_base",
                                       "client_discount", "discount_book", "discount_photo", "comment"}));
    QCOMPARE(order["order_id"], order_id);
    QCOMPARE(order["order_name"].get<std::string>(), std::string("Выпускной"));
    QVERIFY(order["comment"].is_null());
    QCOMPARE(order["price_total"].get<int>(), 1800);
    QCOMPARE(order["items"][0]["books_count"].get<int>(), 2);
    // The date has to be in UTC, to the second and with a closing Z, without fractions or an
    // offset.
    QVERIFY(std::regex_match(order["date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    // The upload is closed: neither a chunk nor a second finish is taken.
    const std::string upload_id = init_upload(_client_id, 1);
    QCOMPARE(send(Chunk(_lab.port(), upload_id, 0, archive).bytes()).status, 200);
    // A price of 0 closes the upload without changing the balance.
    QCOMPARE(finish(upload_id, 0).status, 200);
    const Answer again = finish(upload_id, 0);
    QCOMPARE(again.status, 400);
    QVERIFY(QString::fromStdString(again.detail()).contains("уже закрыта"));
}

void TestLabServer::finish_never_raises_a_balance_data()
{
    // Kept as JSON text, so that null can be a row next to the numbers.
    QTest::addColumn<QString>("price_total");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("balance");
    QTest::newRow("no total") << "null" << 200 << 700;
    QTest::newRow("zero") << "0" << 200 << 700;
    QTest::newRow("a charge") << "200" << 200 << 500;
    // Subtracting -500 would raise 700 to 1200; the request is refused and the balance stays at
    // 700.
    QTest::newRow("negative") << "-500" << 400 << 700;
}

void TestLabServer::finish_never_raises_a_balance()
{
    QFETCH(QString, price_total);
    QFETCH(int, status);
    QFETCH(int, balance);
    _lab.set_account({{"client_id", _client_id}, {"balance", 700}});
    // The archive of 113 bytes fits into one chunk of 1000, so the outcome depends on finish
    // alone.
    const Answer answer =
        upload(_client_id, stored_zip("a.jpg", "photo"), 1000, Json::parse(price_total.toStdString()));
    QVERIFY2(answer.status == status, answer.body.c_str());
    QCOMPARE(balance_of(_client_id).get<int>(), balance);
}

void TestLabServer::finish_refuses_missing_chunk_or_broken_archive_data()
{
    QTest::addColumn<bool>("send_all");
    QTest::addColumn<bool>("truncate");
    QTest::addColumn<QString>("detail");
    // The number in the message is an index counted from 0: of two chunks, 0 was sent and 1 is
    // missing.
    QTest::newRow("a chunk missing") << false << false << "нет части 1 из 2";
    QTest::newRow("not a whole ZIP") << true << true << "Архив заказа повреждён";
}

void TestLabServer::finish_refuses_missing_chunk_or_broken_archive()
{
    QFETCH(bool, send_all);
    QFETCH(bool, truncate);
    QFETCH(QString, detail);
    std::string archive = stored_zip("a.jpg", std::string(5000, 'a'));
    // Cuts into the 22-byte end record. The 5098 bytes left still make two chunks, so the upload
    // itself is complete and the archive check is what refuses it.
    if (truncate)
        archive.resize(archive.size() - 10);
    const Answer answer = upload(_client_id, archive, 3000, 100, send_all ? SIZE_MAX : 1);
    QCOMPARE(answer.status, 400);
    QVERIFY2(QString::fromStdString(answer.detail()).contains(detail), answer.body.c_str());
    // A charge of 100 would show as -100, so 0 here and no orders below prove that a refused
    // finish leaves no trace in the account.
    QCOMPARE(balance_of(_client_id).get<int>(), 0);
    const Json history =
        request("GET", "/api/my-orders?client_id=" + _client_id, {"User-Agent: Lumivast/1.0.9"}).json();
    QCOMPARE(history["total_orders"].get<int>(), 0);
}

// ---- accounts ----

void TestLabServer::accounts_answer_for_the_id_asked()
{
    const std::string other = _lab.register_account("+79005554433", "other");
    // The second account gets its own name and balance, so an answer about the wrong account could
    // not pass unnoticed.
    _lab.set_account({{"client_id", other}, {"fio", "Другой Клиент"}, {"balance", 900}});
    QCOMPARE(upload(_client_id, stored_zip("a.jpg", "photo"), 1000, 100).status, 200);

    const Json mine = request("GET", "/api/client/" + _client_id, {}).json();
    const Json theirs = request("GET", "/api/client/" + other, {}).json();
    QCOMPARE(mine["fio"].get<std::string>(), std::string("Тестовый Клиент"));
    // The account began at 0 and was charged 100: a finish is accepted without enough money and
    // the balance goes below zero.
    QCOMPARE(mine["balance"].get<int>(), -100);
    QCOMPARE(theirs["client_id"].get<std::string>(), other);
    QCOMPARE(theirs["fio"].get<std::string>(), std::string("Другой Клиент"));
    QCOMPARE(theirs["balance"].get<int>(), 900);
    auto orders_of = [&](const std::string& id) {
        return request("GET", "/api/my-orders?client_id=" + id, {"User-Agent: Lumivast/1.0.9"}).json();
    };
    QCOMPARE(orders_of(_client_id)["total_orders"].get<int>(), 1);
    QCOMPARE(orders_of(other)["total_orders"].get<int>(), 0);
    QCOMPARE(request("GET", "/api/client/no-such-client", {}).status, 404);
}

void TestLabServer::client_ids_are_random_and_accounts_survive_restart()
{
    const std::string second = _lab.register_account("+79001112233", "Пароль-секрет");
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    QVERIFY2(std::regex_match(_client_id, uuid), _client_id.c_str());
    QVERIFY2(std::regex_match(second, uuid), second.c_str());
    QVERIFY(second != _client_id);

    // Held in a copy across the stop, so the second start can be pointed at the same folder.
    const fs::path state = _lab.state_dir();
    // The password is in Cyrillic and unlike the other account data, so finding it would mean that
    // it was stored as typed.
    QVERIFY(test_files::text_of(state / "accounts.json").find("Пароль-секрет") == std::string::npos);
    _lab.stop();
    QVERIFY2(_lab.start(state), _lab.error());
    // Logging in after the restart shows that the phone, the password check and the id were read
    // back. request() asks the fixture for the port at each call and so follows the new start.
    const Answer login = request("POST", "/api/login", {"Content-Type: application/json"},
                                 R"({"phone":"+79001112233","password":"Пароль-секрет"})");
    QCOMPARE(login.status, 200);
    QCOMPARE(login.json()["client_id"].get<std::string>(), second);
    // A second sign-up with the same phone is refused.
    QCOMPARE(request("POST", "/api/register", {"Content-Type: application/json; charset=utf-8"},
                     R"({"fio": "Ещё Раз", "phone": "+79001112233", "email": "e@example.com", "address": "Тверь", )"
                     R"("password": "secret1"})")
                 .status,
             409);
}

void TestLabServer::login_answers_401_for_wrong_credentials_and_403_when_blocked()
{
    auto login = [&](const std::string& phone, const std::string& password) {
        return request("POST", "/api/login", {"Content-Type: application/json"},
                       Json{{"phone", phone}, {"password", password}}.dump());
    };
    Answer answer = login("+79001234567", "wrong");
    QCOMPARE(answer.status, 401);
    QCOMPARE(answer.detail(), std::string("Неверный телефон или пароль"));
    // An unknown phone gets the same status as a wrong password.
    QCOMPARE(login("+79009999999", "secret").status, 401);
    answer = login("", "");
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.detail(), std::string("Укажите телефон и пароль"));

    _lab.set_account({{"client_id", _client_id}, {"blocked", true}});
    answer = login("+79001234567", "secret");
    QCOMPARE(answer.status, 403);
    // The detail is an object here, so the message is read from the JSON; detail() would return
    // the whole object as text.
    QCOMPARE(answer.json()["detail"]["message"].get<std::string>(),
             std::string("Аккаунт заблокирован. Обратитесь к администратору лаборатории"));
    // A wrong password says nothing about the block.
    QCOMPARE(login("+79001234567", "wrong").status, 401);
    // Lifting the block is enough for the same password to work again.
    _lab.set_account({{"client_id", _client_id}, {"blocked", false}});
    QCOMPARE(login("+79001234567", "secret").status, 200);
}

void TestLabServer::log_masks_passwords_unless_raw_bodies_are_asked_for()
{
    // The log is read by position and expected to hold exactly four entries below, so nothing
    // earlier may be left in it.
    _lab.reset();
    // The password holds quotes; the masked bodies keep everything else byte for byte.
    const std::string password = "\"пароль \\\"1\\\"\"";
    const std::string signup = "{\"fio\": \"Петрова Анна\", \"phone\": \"+79997654321\", \"email\": \"a@example.com\", "
                               "\"address\": \"Тверь\", \"password\": " +
                               password + "}";
    // The uneven blanks have to survive masking, which rules out parsing the body and writing it
    // out again.
    const std::string login = "{ \"phone\" : \"+79997654321\" , \"password\":" + password + " }";
    // Cut off inside the password, so there is no complete JSON value to mask; the masked log must
    // leave the body out, while the raw one shows it.
    const std::string broken = "{\"phone\": \"+7999\", \"password\": \"секрет";
    QCOMPARE(request("POST", "/api/register", {"Content-Type: application/json; charset=utf-8"}, signup).status, 200);
    QCOMPARE(request("POST", "/api/login", {"Content-Type: application/json"}, login).status, 200);
    QCOMPARE(request("POST", "/api/login", {"Content-Type: application/json"}, broken).status, 400);
    QCOMPARE(request("GET", "/api/client/" + _client_id, {}).status, 200);

    const Json masked = _lab.requests();
    QCOMPARE(masked.size(), std::size_t(4));
    // The whole JSON text of the password, quotes included, gives way to a quoted "***", and the
    // body stays valid JSON.
    QCOMPARE(LabServerFixture::body_of(masked[0]), replaced(signup, password, "\"***\""));
    QCOMPARE(LabServerFixture::body_of(masked[1]), replaced(login, password, "\"***\""));
    QCOMPARE(LabServerFixture::body_of(masked[2]), std::string()); // no JSON object: not shown
    QVERIFY(masked[0]["body_masked"].get<bool>());
    QVERIFY(!masked[3]["body_masked"].get<bool>());
    // The size is that of the body received, not of the shorter or longer masked text.
    QCOMPARE(masked[0]["body_size"].get<std::size_t>(), signup.size());

    const Json raw = _lab.raw_requests();
    QCOMPARE(LabServerFixture::body_of(raw[0]), signup);
    QCOMPARE(LabServerFixture::body_of(raw[1]), login);
    QCOMPARE(LabServerFixture::body_of(raw[2]), broken);
    QVERIFY(!raw[0]["body_masked"].get<bool>());
}

void TestLabServer::control_interface_needs_token()
{
    const Answer answer = request("GET", "/_control/log", {});
    QCOMPARE(answer.status, 403);
    // A wrong token is answered like a missing one.
    QCOMPARE(request("GET", "/_control/log", {"X-Lab-Control: wrong"}).status, 403);
}

// Runs the tests with a QCoreApplication, so no display is needed. The generated file included
// below is required because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestLabServer)
#include "test_lab_server.moc"
