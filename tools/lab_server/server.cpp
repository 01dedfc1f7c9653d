#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zip.h>

#include "capture.h"
#include "certs.h"
#include "checks.h"
#include "gallery.h"

namespace lab {

namespace fs = std::filesystem;

namespace {

// Stored with each account at sign-up, and login hashes with the stored count, so changing this
// value affects new accounts and leaves existing passwords working.
constexpr int PBKDF2_ITERATIONS = 100000;
constexpr std::size_t LOG_BODY_LIMIT = 4u << 20; // bytes of each request kept for the log
constexpr std::size_t HEAD_LIMIT = 64u << 10;    // bytes kept without the log: enough for a head
// Checked at init, so a chunk index is at most 99999 and fits the nine digits that the chunk
// handler accepts.
constexpr long long MAX_TOTAL_CHUNKS = 100000;

// The User-Agent values that the program's calls carry.
constexpr std::string_view PRICES_AGENT = "Lumivast/1.0.9";       // photobook prices, order history
constexpr std::string_view PHOTO_PRICES_AGENT = "Lumivast/1.1.0"; // photo and canvas prices

// The two JSON types are told apart on purpose: login looks at which one arrived to decide whether
// the body's spacing is checked as well.
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view JSON_UTF8_TYPE = "application/json; charset=utf-8";

// The members of an order item of the finish request, in their order; the
// first eleven are texts, the rest whole numbers.
const std::vector<std::string> ITEM_MEMBERS = {
    "type",          "folder_name",     "package_index", "package_name",        "format",     "package",
    "spread_type",   "lamination_type", "material",      "spread_distribution", "paper_type", "books_count",
    "spreads_count", "quantity",        "unit_price",    "total_price"};
// An index boundary into ITEM_MEMBERS: paper_type at 10 is the last text, books_count at 11 the
// first number. A new text member must go before books_count and raise this count by one.
constexpr std::size_t ITEM_TEXT_MEMBERS = 11;
const std::vector<std::string> ITEM_TYPES = {"book", "photo", "canvas", "complex_book"};

// Two lower-case digits per byte, high half first: 0x4F gives "4f". is_upload_id() accepts lower
// case alone, so the digits must stay that way.
std::string hex(const unsigned char* data, std::size_t size)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += DIGITS[data[i] >> 4];
        out += DIGITS[data[i] & 15];
    }
    return out;
}

std::string base64(const std::string& bytes)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize
    // below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::vector<unsigned char> random_bytes(std::size_t count)
{
    std::vector<unsigned char> buffer(count);
    // RAND_bytes reports success with 1. Throwing on anything else keeps the zero-filled buffer
    // from being used as a token, salt or id.
    if (RAND_bytes(buffer.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return buffer;
}

// The text is twice as long as the count: 16 bytes give the 32 digits that is_upload_id() expects
// of an upload id.
std::string random_hex(std::size_t bytes)
{
    const auto buffer = random_bytes(bytes);
    return hex(buffer.data(), buffer.size());
}

// A random client id in the form of a version-4 UUID.
std::string new_client_id()
{
    auto bytes = random_bytes(16);
    // The high half of byte 6 becomes 4, the UUID version: 0xAB turns into 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the UUID variant, so the fourth group starts with 8,
    // 9, a or b: 0xFF turns into 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const std::string digits = hex(bytes.data(), bytes.size());
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

// The salt goes in as its hex text, not as the bytes it spells. Sign-up and login both rely on
// this, so decoding it in one place would make the stored hashes stop matching. The result is 32
// bytes written as 64 hex digits.
std::string hash_password(const std::string& password, const std::string& salt_hex, int iterations)
{
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt_hex.data()), static_cast<int>(salt_hex.size()),
                          iterations, EVP_sha256(), sizeof out, out) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return hex(out, sizeof out);
}

std::string now_iso()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills a local struct, whereas gmtime would share one buffer between the pool's
    // threads. The time is UTC, as the trailing Z in the format promises.
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

void send_json(httplib::Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(dump_compact(body), "application/json");
}

// The phone's digits with a first "8" read as "7", behind a "+": the form
// the sign-up sends and the accounts keep.
std::string phone_key(const std::string& phone)
{
    std::string digits;
    for (const char c : phone)
        if (c >= '0' && c <= '9')
            digits += c;
    // Russian numbers are written with 8 at home and +7 abroad, so "8 (900) 000-00-00" and "+7 900
    // 000-00-00" both become "+79000000000". Only the first digit is changed; a number given
    // without its prefix is not completed.
    if (!digits.empty() && digits[0] == '8')
        digits[0] = '7';
    // Text without a digit gives an empty key rather than a lone "+", and login answers 400 to
    // that.
    return digits.empty() ? std::string() : "+" + digits;
}

// The form that random_hex(16) produces. open_upload() tests it before the id becomes part of a
// path, so text with slashes or dots from a request does not reach the file system there.
bool is_upload_id(const std::string& id)
{
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool has_surrounding_space(const std::string& text)
{
    // The six ASCII blanks are spelled out instead of using isspace, which depends on the locale
    // and is undefined for negative char values such as the bytes of Cyrillic UTF-8.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    return !text.empty() && (space(text.front()) || space(text.back()));
}

// Pads the zero-based index to at least four digits: index 7 of "a.zip" gives "a.zip.part0007",
// while 12345 stays as it is. The chunk handler compares the sent file name with this text
// exactly.
std::string chunk_file_name(const std::string& archive, long long index)
{
    std::string digits = std::to_string(index);
    if (digits.size() < 4)
        digits.insert(0, 4 - digits.size(), '0');
    return archive + ".part" + digits;
}

// A ZIP archive is whole when libzip opens it with its consistency checks and
// every entry's data reads back with a matching CRC.
std::string zip_problem(const fs::path& path)
{
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        // A failed open leaves no archive to ask for its message, so the bare error code is turned
        // into text through a temporary zip_error_t.
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return text;
    }
    std::string problem;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t i = 0; i < count && problem.empty(); ++i) {
        zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!entry) {
            // Copied into a std::string at once, because the message belongs to the archive that
            // zip_discard frees below.
            problem = zip_strerror(archive);
            break;
        }
        zip_int64_t got = 0;
        // The data itself is not wanted. libzip compares the CRC when an entry has been read to
        // its end, so the loop must run until zip_fread returns 0, or a negative value for damaged
        // data.
        while ((got = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
        }
        if (got < 0)
            problem = zip_file_strerror(entry);
        zip_fclose(entry);
    }
    // Nothing was changed, so the archive is discarded rather than closed with zip_close. Both
    // outcomes of the loop pass here, which frees the handle once.
    zip_discard(archive);
    return problem;
}

// The finish request's order items: the members of an item are taken from
// ITEM_MEMBERS in that order, `type` and `folder_name` always present.
void check_items(const Json& items)
{
    if (!items.is_array())
        refuse("items должен быть массивом");
    // An empty array passes: the rules below apply to the items that are there.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string where = "items[" + std::to_string(i) + "]";
        const Json& item = items[i];
        if (!item.is_object())
            refuse(where + " должен быть объектом");
        std::size_t last = 0;
        // Needed because `last` starts at 0, which is also the index of `type`; without the flag a
        // leading `type` would count as out of place.
        bool first = true;
        for (const auto& [key, value] : item.items()) {
            const auto found = std::find(ITEM_MEMBERS.begin(), ITEM_MEMBERS.end(), key);
            if (found == ITEM_MEMBERS.end())
                refuse(where + ": член " + key + " не входит в позицию заказа");
            const auto index = static_cast<std::size_t>(found - ITEM_MEMBERS.begin());
            // Indexes must strictly rise but may skip: type (0), format (4), quantity (13) passes,
            // while format (4) followed by package_name (3) is refused. This needs Json to keep
            // the members in the order they arrived.
            if (!first && index <= last)
                refuse(where + ": член " + key +
                       " стоит не на своём месте (порядок: type, folder_name, ..., "
                       "total_price)");
            first = false;
            last = index;
            if (index < ITEM_TEXT_MEMBERS) {
                // The type is tested before get(), since reading a number as text would throw a
                // JSON exception and answer 500 instead of a refusal that names the member.
                if (!value.is_string() || value.get<std::string>().empty())
                    refuse(where + "." + key + " должен быть непустым текстом");
                if (has_surrounding_space(value.get<std::string>()))
                    refuse(where + "." + key + " послан с пробелами по краям");
            } else if (!value.is_number_integer()) {
                refuse(where + "." + key + " должен быть целым числом");
            }
        }
        // Must precede the lookup below, because operator[] on a const object requires the key to
        // exist. The loop has already shown that a `type` that is there is a non-empty text.
        if (!item.contains("type"))
            refuse(where + ": нет члена type");
        if (std::find(ITEM_TYPES.begin(), ITEM_TYPES.end(), item["type"].get<std::string>()) == ITEM_TYPES.end())
            refuse(where + ".type должен быть book, photo, canvas или complex_book, получено \"" +
                   shown(item["type"].get<std::string>()) + "\"");
        if (!item.contains("folder_name"))
            refuse(where + ": нет члена folder_name");
    }
}

Json default_prices()
{
    return Json::parse(R"({
  "formats": [
    {"format": "21x21", "cover_price": 900, "spread_price": 250},
    {"format": "26x26", "cover_price": 1200, "spread_price": 320},
    {"format": "19x27", "cover_price": 950, "spread_price": 260},
    {"format": "21x31", "cover_price": 1100, "spread_price": 300}
  ],
  "options": [
    {"option_id": "box", "name": "Подарочная коробка", "price": 600},
    {"option_id": "lamination", "name": "Ламинация страниц", "price": 400},
    {"option_id": "leather", "name": "Кожаная обложка", "price": 1500}
  ],
  "packages": {
    "minimal": {"box": false, "lamination": false, "leather": false},
    "medium": {"box": true, "lamination": true, "leather": false},
    "maximum": {"box": true, "lamination": true, "leather": true}
  }
})");
}

Json default_photo_prices()
{
    Json prices = Json::array();
    const std::pair<const char*, int> formats[] = {{"10x15", 25}, {"15x20", 45}, {"20x30", 90}, {"30x45", 250}};
    const std::pair<const char*, int> materials[] = {{"none", 0}, {"foam", 150}, {"plastic", 200}, {"vinyl", 120}};
    // Writes out the full table of 4 formats by 4 materials, 16 rows, each priced as format plus
    // material: 20x30 on plastic is 90 + 200 = 290.
    for (const auto& [format, price] : formats)
        for (const auto& [material, extra] : materials)
            prices.push_back({{"format", format}, {"material", material}, {"price_per_unit", price + extra}});
    return Json{{"prices", prices}};
}

Json default_canvas_prices()
{
    return Json::parse(R"({"prices": [
  {"format": "A5", "price_per_unit": 900}, {"format": "A4", "price_per_unit": 1300},
  {"format": "A3", "price_per_unit": 1900}, {"format": "A2", "price_per_unit": 2900}
]})");
}

} // namespace

// Prepares everything but opens no socket: that comes with bind(), and requests are answered from
// run() on. The argument has been moved from, so the body reads _config.
LabServer::LabServer(Config config) : _config(std::move(config))
{
    fs::create_directories(_config.state_dir);
    // Chunks are received here before the upload they belong to is known. Being inside "uploads"
    // keeps the later rename into an upload's folder on one file system, where it needs no
    // copying.
    fs::create_directories(_config.state_dir / "uploads" / ".incoming");
    fs::create_directories(_config.state_dir / "orders");
    ::chmod(_config.state_dir.c_str(), 0700);
    const CertFiles certs = ensure_certificates(_config.state_dir);
    _ca_file = certs.ca;
    seed_files();
    _server = std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str());
    _server->set_read_timeout(std::chrono::seconds(300));
    _server->set_write_timeout(std::chrono::seconds(300));
    // Answers go out at once: with TLS 1.3 the session tickets sent after the
    // handshake would otherwise hold each answer back for a delayed ACK (40 ms).
    _server->set_tcp_nodelay(true);
    // Sixteen threads bound how many connections are handled at once. A request held by a scripted
    // delay or stall keeps its thread for that time.
    _server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // A connection the client keeps open holds one of the threads, and a stop
    // waits for it: idle connections are closed after a second.
    _server->set_keep_alive_timeout(1);
    // The raw bytes are always kept: the chunk request's head is checked line by line.
    capture::enable(_config.control ? LOG_BODY_LIMIT : HEAD_LIMIT);
    if (_config.control) {
        // A fresh token at every start, so clients must read the file again after a restart. It is
        // written before bind(), hence anyone who waited for the printed port finds the file in
        // place.
        _control_token = random_hex(16);
        write_file_atomic(_config.state_dir / "control_token", _control_token, 0600);
    }
    install_routes();
    if (_config.control)
        install_control();
    // Whatever answered a request (an unknown path, the control interface),
    // its bytes go, so that the next request on the connection starts afresh.
    _server->set_logger([](const httplib::Request& req, const httplib::Response&) { capture::take(req.ssl); });
}

LabServer::~LabServer() = default;

int LabServer::bind(int port)
{
    // bind_to_port returns a bool, so success is mapped to the port and failure to -1, the value
    // bind_to_any_port uses for failure too. _port must be set before run(): the chunk head check
    // and the gallery read it while serving.
    _port = port == 0 ? _server->bind_to_any_port("127.0.0.1") : (_server->bind_to_port("127.0.0.1", port) ? port : -1);
    return _port;
}

bool LabServer::run()
{
    // Blocks the calling thread until stop(), and returns false when listening fails.
    return _server->listen_after_bind();
}

void LabServer::stop()
{
    {
        // The flag changes under the mutex that wait_ms() holds while testing it. Otherwise a
        // waiter could test the flag, miss the notification and sleep out its whole delay, which
        // the server's stop would have to wait for.
        std::lock_guard lock(_stop_mutex);
        _stopping = true;
    }
    _stop_cv.notify_all();
    _server->stop();
}

void LabServer::wait_ms(int ms)
{
    std::unique_lock lock(_stop_mutex);
    // Ends after ms milliseconds or as soon as stop() sets the flag, whichever is first. The
    // predicate also covers spurious wake-ups, and a call made after stop() returns at once.
    _stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _stopping; });
}

void LabServer::seed_files()
{
    const std::pair<const char*, Json> seeds[] = {
        {"prices.json", default_prices()},
        {"photo_prices.json", default_photo_prices()},
        {"canvas_prices.json", default_canvas_prices()},
        {"update.json", Json{{"version", "2.0.5"}, {"url", ""}, {"sha256", ""}}},
        {"accounts.json", Json{{"next_order", 1}, {"accounts", Json::object()}}},
    };
    // A file that exists is left alone, so edited prices, accounts and the order counter survive a
    // restart. Changing the defaults above therefore has no effect on a state folder already in
    // use.
    for (const auto& [name, value] : seeds)
        if (!fs::exists(_config.state_dir / name))
            write_json_atomic(_config.state_dir / name, value);
}

namespace {

// Whether the client still holds the connection open (it has neither closed
// nor reset it).
bool client_connected(int fd)
{
    // A client that closes moves the socket to CLOSE_WAIT and a reset moves it to CLOSE, so
    // ESTABLISHED alone means the client is still there. A descriptor that is no longer a socket
    // fails the call and counts as gone.
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

} // namespace

// Marks a chunk request as running from construction to destruction and updates the peak of
// simultaneous ones. Sockets are kept instead of a plain counter so that abandoned requests can be
// left out: if a client gives up on a delayed chunk and sends it again, the old handler still
// runs, but its connection is closed and the peak stays 1.
class LabServer::ChunkInFlight {
public:
    ChunkInFlight(LabServer& server, const httplib::Request& req) : _server(server), _fd(SSL_get_fd(req.ssl))
    {
        std::lock_guard lock(_server._control_mutex);
        // Starts at 1 for this request, whose own socket joins the list after the count.
        int live = 1;
        for (const int other : _server._chunk_sockets)
            live += client_connected(other) ? 1 : 0;
        _server._max_concurrent_chunks = std::max(_server._max_concurrent_chunks, live);
        _server._chunk_sockets.push_back(_fd);
    }
    ~ChunkInFlight()
    {
        std::lock_guard lock(_server._control_mutex);
        auto& sockets = _server._chunk_sockets;
        if (const auto it = std::find(sockets.begin(), sockets.end(), _fd); it != sockets.end())
            sockets.erase(it);
    }
    // A copy's destructor would take the socket off the list while the original request is still
    // running.
    ChunkInFlight(const ChunkInFlight&) = delete;
    ChunkInFlight& operator=(const ChunkInFlight&) = delete;

private:
    LabServer& _server;
    int _fd;
};

// Builds small adapters that put each endpoint behind serve(). The server keeps the handlers after
// this method has returned, so the stored lambdas capture the local helpers' arguments by value;
// capturing those by reference would leave them dangling.
void LabServer::install_routes()
{
    using httplib::ContentReader;
    using httplib::Request;
    using httplib::Response;
    auto plain = [this](void (LabServer::*handler)(const Request&, Response&)) {
        return [this, handler](const Request& req, Response& res) {
            // The empty drain tells serve() that the body has already been read, so the request
            // can be logged before its handler runs.
            serve(req, res, [&] { (this->*handler)(req, res); }, {});
        };
    };
    // A GET carries no body, and a User-Agent exactly where the program sets one.
    auto get = [this](std::function<void(const Request&)> agent, std::function<void(const Request&, Response&)> then) {
        return [this, agent, then](const Request& req, Response& res) {
            serve(req, res,
                  [&] {
                      // The header test also catches a chunked body of zero length, which leaves
                      // req.body empty. The checks sit inside serve(), so a scripted fault comes
                      // before them and a refusal becomes a {"detail"} answer.
                      if (!req.body.empty() || req.has_header("Transfer-Encoding"))
                          refuse("Запрос GET не должен нести тело");
                      agent(req);
                      then(req, res);
                  },
                  {});
        };
    };
    auto agent_is = [](std::string_view value) {
        // Keeps a view, not a copy, which works because the values passed in are constants that
        // live as long as the program.
        return [value](const Request& req) { checks::user_agent(req, value); };
    };
    auto file = [this](const char* name) {
        return [this, name](const Request&, Response& res) { serve_file(name, res); };
    };

    _server->Post("/api/register", plain(&LabServer::api_register));
    _server->Post("/api/login", plain(&LabServer::api_login));
    _server->Get("/api/check-update", get(checks::user_agent_with_version, file("update.json")));
    _server->Get("/api/prices", get(agent_is(PRICES_AGENT), file("prices.json")));
    _server->Get("/api/photo-prices", get(agent_is(PHOTO_PRICES_AGENT), file("photo_prices.json")));
    _server->Get("/api/canvas-prices", get(agent_is(PHOTO_PRICES_AGENT), file("canvas_prices.json")));
    _server->Get("/api/client/([^/]+)",
                 get(checks::no_user_agent, [this](const Request& req, Response& res) { api_client(req, res); }));
    _server->Get("/api/my-orders",
                 get(agent_is(PRICES_AGENT), [this](const Request& req, Response& res) { api_my_orders(req, res); }));
    // Update archives that an update.json may name: the files of <state>/updates.
    _server->Get("/updates/([^/]+)", get(checks::no_user_agent, [this](const Request& req, Response& res) {
                     // The route's pattern admits no slash, so this is one path component;
                     // refusing a leading dot below rules out "..", "." and hidden files.
                     const std::string name = req.matches[1];
                     const auto bytes = name.empty() || name[0] == '.'
                                            ? std::nullopt
                                            : read_file(_config.state_dir / "updates" / name);
                     if (!bytes)
                         throw ApiError{404, "Файл не найден"};
                     res.status = 200;
                     res.set_content(*bytes, "application/zip");
                 }));
    _server->Post("/api/upload/init", plain(&LabServer::api_upload_init));
    _server->Post("/api/upload/finish", plain(&LabServer::api_upload_finish));
    // This form of handler starts before cpp-httplib reads the body, which api_upload_chunk()
    // needs in order to watch the bytes as they arrive.
    _server->Post("/api/upload/chunk", [this](const Request& req, Response& res, const ContentReader& reader) {
        // Created outside serve(), so the time a request spends in a scripted delay counts as in
        // flight.
        const ChunkInFlight in_flight(*this, req);
        serve(
            req, res, [&] { api_upload_chunk(req, res, reader); },
            [&] {
                // The drain for a request that a fault answers: the body is read and dropped,
                // because bytes left on the connection would be taken for the next request.
                // cpp-httplib has a separate reader overload for multipart bodies.
                if (req.is_multipart_form_data())
                    reader([](const httplib::MultipartFormData&) { return true; },
                           [](const char*, std::size_t) { return true; });
                else
                    reader([](const char*, std::size_t) { return true; });
            });
    });
    // The port is handed over as a function because it is not known until bind(). The braces fill
    // GalleryHooks by position, so their order must follow the struct's fields.
    install_gallery(*_server, {_config.state_dir, _config.control, [this] { return _port; },
                               [this](const Request& req, Response& res, const std::function<void()>& handler) {
                                   serve(req, res, handler, {});
                               },
                               [this](const Request& req, Response& res) { return control_allowed(req, res); }});
}

// Called only when control is on. These handlers do not go through serve(), so control requests
// are neither logged nor hit by the faults they script.
void LabServer::install_control()
{
    using httplib::Request;
    using httplib::Response;
    // The log shows sign-up and login bodies with their passwords masked
    // unless ?raw_bodies=1 asks for them as they arrived.
    _server->Get("/_control/log", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        send_json(res, 200, Json{{"requests", log_json(req.get_param_value("raw_bodies") == "1")}});
    });
    _server->Post("/_control/reset", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        std::lock_guard lock(_control_mutex);
        // The list of chunk sockets is left alone: requests still in flight remove their own
        // entries, and those started later are counted against them correctly.
        _faults.clear();
        _log.clear();
        _max_concurrent_chunks = 0;
        send_json(res, 200, Json{{"ok", true}});
    });
    // Counters since the last reset: the most chunk requests live at once.
    _server->Get("/_control/stats", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        std::lock_guard lock(_control_mutex);
        send_json(res, 200, Json{{"max_concurrent_chunks", _max_concurrent_chunks}});
    });
    _server->Post("/_control/fault", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        const auto body = parse_json(req.body);
        if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string())
            return send_json(res, 400, Json{{"detail", "fault needs a path"}});
        Fault fault;
        // A member of the wrong type throws while the local Fault is being filled, so a bad
        // request answers 400 and adds nothing to the list.
        try {
            fault.path = (*body)["path"].get<std::string>();
            fault.method = body->value("method", std::string());
            // take_fault() counts down positive values alone, so the default of -1, and 0 as well,
            // keeps the fault active until a reset.
            fault.times = body->value("times", -1);
            if (body->contains("status"))
                fault.status = (*body)["status"].get<int>();
            fault.body = body->value("body", std::string());
            fault.content_type = body->value("content_type", std::string("application/json"));
            if (const auto it = body->find("headers"); it != body->end() && it->is_object())
                for (const auto& [name, value] : it->items())
                    fault.headers.emplace_back(name, value.get<std::string>());
            fault.delay_ms = body->value("delay_ms", 0);
            // The number of body bytes to send before the connection is dropped. 0 sends the head
            // and none of the body; a negative value means no drop.
            fault.drop_after = body->value("drop_after", -1LL);
            fault.stall_ms = body->value("stall_ms", 0);
            fault.process = body->value("process", false);
        } catch (const Json::exception& e) {
            return send_json(res, 400, Json{{"detail", std::string("bad fault: ") + e.what()}});
        }
        std::lock_guard lock(_control_mutex);
        // Appended at the end, and take_fault() takes the first match, so faults for one path play
        // in the order they were posted: a 500 with times 1 and then a 503 with times 1 answer two
        // successive requests.
        _faults.push_back(std::move(fault));
        send_json(res, 200, Json{{"ok", true}});
    });
    // Changes an account: balance, status, fio, blocked (a blocked account's
    // login answers 403).
    _server->Post("/_control/account", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        const auto body = parse_json(req.body);
        if (!body || !body->is_object() || !(*body)["client_id"].is_string())
            return send_json(res, 400, Json{{"detail", "object with client_id expected"}});
        // Checked here because api_login() reads `blocked` as a bool, and another type stored in
        // the file would make that login fail with 500.
        if (body->contains("blocked") && !(*body)["blocked"].is_boolean())
            return send_json(res, 400, Json{{"detail", "blocked must be true or false"}});
        // Held across load, change and save. Without that, an order or sign-up finishing in
        // between would be overwritten by this older copy of the accounts.
        std::lock_guard lock(_state_mutex);
        Json accounts = load_accounts();
        const std::string id = (*body)["client_id"].get<std::string>();
        if (!accounts["accounts"].contains(id))
            return send_json(res, 404, Json{{"detail", "no such client"}});
        Json& account = accounts["accounts"][id];
        // Members outside this list are ignored without an error, so the id, phone, password
        // record and orders cannot be changed here.
        for (const char* key : {"balance", "status", "fio", "blocked"})
            if (body->contains(key))
                account[key] = (*body)[key];
        save_accounts(accounts);
        send_json(res, 200, Json{{"ok", true}});
    });
    // The accounts without their password records.
    _server->Get("/_control/accounts", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        std::lock_guard lock(_state_mutex);
        const Json accounts = load_accounts();
        Json list = Json::array();
        for (const auto& [id, account] : accounts["accounts"].items()) {
            Json shown_account = account;
            shown_account.erase("password");
            list.push_back(shown_account);
        }
        send_json(res, 200, Json{{"accounts", list}});
    });
}

// On false the 403 is already written, so the caller must return without touching the response.
bool LabServer::control_allowed(const httplib::Request& req, httplib::Response& res)
{
    const std::string given = req.get_header_value("X-Lab-Control");
    // Sizes are compared first because CRYPTO_memcmp reads the same length from both sides; its
    // running time does not depend on where they differ. A missing header reads as an empty text
    // and fails on size.
    if (given.size() == _control_token.size() && CRYPTO_memcmp(given.data(), _control_token.data(), given.size()) == 0)
        return true;
    send_json(res, 403, Json{{"detail", "control token required"}});
    return false;
}

std::optional<LabServer::Fault> LabServer::take_fault(const std::string& method, const std::string& path)
{
    std::lock_guard lock(_control_mutex);
    for (auto it = _faults.begin(); it != _faults.end(); ++it) {
        // The path must match exactly, while an empty method stands for any method.
        if (it->path != path || (!it->method.empty() && it->method != method))
            continue;
        // Copied before the countdown, because the entry may be erased on the next step. With
        // times 2, the first call leaves 1, and the second reaches 0, erases the entry and still
        // returns the fault.
        Fault fault = *it;
        if (it->times > 0 && --it->times == 0)
            _faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

void LabServer::apply_fault(const Fault& fault, httplib::Response& res)
{
    // A fault that drops the connection without naming a status announces itself as 200, so the
    // client sees a good answer break off.
    res.status = fault.status.value_or(200);
    for (const auto& [name, value] : fault.headers)
        res.set_header(name, value);
    if (fault.drop_after < 0) {
        res.set_content(fault.body, fault.content_type);
        return;
    }
    // Announce the whole body, send its first bytes, then close the connection.
    const auto body = std::make_shared<std::string>(fault.body);
    // Limits the cut to the body: drop_after 10 on 100 bytes sends 10, while 500 sends all 100 and
    // the answer is complete.
    const auto cut =
        static_cast<std::size_t>(std::min<long long>(fault.drop_after, static_cast<long long>(body->size())));
    const int stall = fault.stall_ms;
    // The provider runs after this method has returned, so it shares ownership of the body and
    // takes its other values by copy.
    res.set_content_provider(body->size(), fault.content_type,
                             [this, body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // cpp-httplib advances the offset by what was written and calls
                                 // again. The first call sends the bytes up to the cut; the next
                                 // finds offset equal to cut and returns false, which ends the
                                 // connection short of the announced length.
                                 if (offset < cut) {
                                     sink.write(body->data() + offset, cut - offset);
                                     return true;
                                 }
                                 // Leaves the client waiting in the middle of the body before the
                                 // drop. wait_ms() is used so that stop() can end the pause.
                                 if (stall > 0)
                                     wait_ms(stall);
                                 return false;
                             });
}

// The frame around every endpoint. `drain` is given only for requests whose body is still unread;
// it empties the body when a fault answers in the handler's place. With a `process` fault the
// handler does its work first and its answer is then replaced.
void LabServer::serve(const httplib::Request& req, httplib::Response& res, const std::function<void()>& handler,
                      const std::function<void()>& drain)
{
    // A scripted fault answers in the server's place, before any check.
    const std::optional<Fault> fault = _config.control ? take_fault(req.method, req.path) : std::nullopt;
    // A request whose body is already read is logged on arrival, so a delayed
    // answer that the client gave up on cannot land in a later test's log.
    const bool logged_early = !drain;
    if (logged_early)
        record(req);
    // Applies to every kind of fault. One with a delay and nothing else just waits here and then
    // lets the handler answer normally.
    if (fault && fault->delay_ms > 0)
        wait_ms(fault->delay_ms);
    const bool process_first = fault && fault->process;
    // A fault without status or drop_after has no answer of its own, so it falls through to the
    // handler; its body or headers alone are not enough to replace the answer.
    if (fault && !process_first && (fault->status || fault->drop_after >= 0)) {
        // Without this the unread body would stay on the connection and be parsed as the next
        // request.
        if (drain)
            drain();
        apply_fault(*fault, res);
    } else {
        try {
            handler();
        } catch (const ApiError& e) {
            // Expected refusals carry their own status and detail; other exceptions fall to the
            // next handler, which logs them and answers 500.
            send_json(res, e.status, Json{{"detail", e.detail}});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[lab_server] %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
            send_json(res, 500, Json{{"detail", std::string("Внутренняя ошибка сервера: ") + e.what()}});
        }
        if (process_first) {
            // The work is done; only the answer goes wrong.
            Fault answer = *fault;
            // With neither status nor body in the fault, the handler's real answer is kept as
            // material: drop_after 10 then cuts that answer after ten bytes. With status 500 the
            // client sees a failure although, say, the order was stored.
            if (!answer.status && answer.body.empty()) {
                answer.status = res.status;
                answer.body = res.body;
                answer.content_type = res.get_header_value("Content-Type");
            }
            // Headers set by the handler would otherwise go out beside the fault's own.
            res.headers.clear();
            res.body.clear();
            apply_fault(answer, res);
        }
    }
    // A body read during handling is complete in the capture only now, so such a request is logged
    // after its answer has been prepared.
    if (!logged_early)
        record(req);
}

void LabServer::record(const httplib::Request& req)
{
    // Taken even when no log is kept, since the captured bytes must leave the buffer before the
    // next request on the same connection.
    const capture::Raw raw = capture::take(req.ssl);
    if (!_config.control)
        return;
    const auto head_end = raw.bytes.find("\r\n\r\n");
    // The four bytes of the blank line count as head. If no blank line was captured, everything is
    // treated as head and the body is empty.
    const std::size_t head_size = head_end == std::string::npos ? raw.bytes.size() : head_end + 4;
    const std::string head = raw.bytes.substr(0, head_size);

    // Pairs in an array rather than an object, which keeps the order, the spelling and repeated
    // headers as they arrived.
    Json headers = Json::array();
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line); // request line
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // For a value of blanks alone the search gives npos, and min() turns that into the size,
        // so the whole value is erased.
        value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
        // On an empty value find_last_not_of gives npos, and npos + 1 wraps to 0, so erase(0)
        // harmlessly leaves it empty.
        value.erase(value.find_last_not_of(" \t") + 1);
        headers.push_back(Json::array({line.substr(0, colon), value}));
    }
    LogEntry entry;
    entry.body = raw.bytes.substr(head_size);
    // Computed from the total that arrived, not from what was kept. With a head of 200 bytes and a
    // total of 5,000,200 the size is 5,000,000, and body_complete is false if fewer body bytes
    // than that were retained.
    const auto body_size = raw.total - static_cast<std::int64_t>(head_size);
    entry.entry = Json{{"method", req.method},
                       {"target", req.target},
                       {"path", req.path},
                       {"version", req.version},
                       {"raw_head", head},
                       {"headers", headers},
                       {"body_size", body_size},
                       {"body_complete", static_cast<std::int64_t>(entry.body.size()) == body_size},
                       {"remote_port", req.remote_port}};
    std::lock_guard lock(_control_mutex);
    _log.push_back(std::move(entry));
}

Json LabServer::log_json(bool raw_bodies)
{
    std::lock_guard lock(_control_mutex);
    Json out = Json::array();
    for (const LogEntry& logged : _log) {
        // A copy, so the body members added below do not end up in the stored log and another call
        // can choose the other form.
        Json entry = logged.entry;
        const std::string path = entry["path"].get<std::string>();
        const bool secret = path == "/api/register" || path == "/api/login";
        if (raw_bodies || !secret) {
            // Bodies may hold arbitrary bytes, such as parts of a ZIP, which JSON text cannot
            // carry directly.
            entry["body_base64"] = base64(logged.body);
            entry["body_masked"] = false;
        } else {
            // A body in which the passwords could not be masked is shown empty instead of raw.
            entry["body_base64"] = base64(checks::mask_passwords(logged.body).value_or(""));
            entry["body_masked"] = true;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Reads the file anew on each call, so there is no cached copy to keep in step. Callers hold
// _state_mutex, and those that change the result keep it until save_accounts() has written it
// back.
Json LabServer::load_accounts()
{
    auto stored = read_json_file(_config.state_dir / "accounts.json");
    // A missing `accounts` member reads as null here and fails the same test. Throwing answers 500
    // rather than treating a damaged file as an empty list, which the next save would make
    // permanent.
    if (!stored || !stored->is_object() || !(*stored)["accounts"].is_object())
        throw std::runtime_error("accounts.json is unreadable");
    return *stored;
}

void LabServer::save_accounts(const Json& accounts)
{
    write_json_atomic(_config.state_dir / "accounts.json", accounts);
}

// The file is read for every request, so an edited price list takes effect without a restart. The
// name comes from the route table, not from the request.
void LabServer::serve_file(const std::string& name, httplib::Response& res)
{
    const auto stored = read_json_file(_config.state_dir / name);
    if (!stored)
        throw std::runtime_error(name + " is unreadable");
    send_json(res, 200, *stored);
}

void LabServer::api_register(const httplib::Request& req, httplib::Response& res)
{
    checks::content_type(req, {JSON_UTF8_TYPE});
    checks::no_user_agent(req);
    const Json body = checks::members(req.body, {"fio", "phone", "email", "address", "password"});
    checks::spaced_form(req.body, body);
    const std::string fio = checks::text(body, "fio");
    const std::string phone = checks::text(body, "phone");
    const std::string email = checks::text(body, "email");
    const std::string address = checks::text(body, "address");
    const std::string password = checks::text(body, "password");
    // The phone needs no such check because its pattern admits no blanks. The password gets none
    // either: outer spaces are hashed as part of it.
    checks::trimmed(fio, "fio");
    checks::trimmed(email, "email");
    checks::trimmed(address, "address");
    // Static, so the expression is compiled once. It demands the same form that phone_key()
    // builds, which is what lets login compare its key with the stored phone directly.
    static const std::regex PHONE(R"(\+7[0-9]{10})");
    if (!std::regex_match(phone, PHONE))
        refuse("phone должен быть \"+7\" и десять цифр, получено \"" + shown(phone) + "\"");
    if (fio.empty())
        throw ApiError{400, "Укажите ФИО"};
    if (password.empty())
        throw ApiError{400, "Укажите пароль"};

    // The search for a duplicate phone and the save happen under one lock, so two simultaneous
    // sign-ups with the same phone cannot both pass the search.
    std::lock_guard lock(_state_mutex);
    Json accounts = load_accounts();
    for (const auto& [id, account] : accounts["accounts"].items())
        if (account.value("phone", std::string()) == phone)
            throw ApiError{409, "Пользователь с таким телефоном уже зарегистрирован"};
    std::string client_id = new_client_id();
    while (accounts["accounts"].contains(client_id))
        client_id = new_client_id();
    // A new salt per account makes equal passwords give different hashes. It is stored next to the
    // hash with the iteration count, because login needs both to repeat the calculation.
    const std::string salt = random_hex(16);
    const std::string registered = now_iso();
    accounts["accounts"][client_id] = Json{
        {"client_id", client_id},
        {"fio", fio},
        {"phone", phone},
        {"email", email},
        {"address", address},
        {"password",
         {{"scheme", "pbkdf2-sha256"},
          {"iterations", PBKDF2_ITERATIONS},
          {"salt", salt},
          {"hash", hash_password(password, salt, PBKDF2_ITERATIONS)}}},
        {"balance", 0},
        {"status", "new"},
        {"blocked", false},
        {"registered", registered},
        {"orders", Json::array()},
    };
    save_accounts(accounts);
    send_json(res, 200, Json{{"client_id", client_id}, {"registered", registered}, {"fio", fio}});
}

// Accepts a phone in different spellings by reducing it to the stored form, finds the account by
// that key and recomputes the hash with the account's own salt and iteration count. Falling out of
// the loop means 401.
void LabServer::api_login(const httplib::Request& req, httplib::Response& res)
{
    // The sign-up dialog's login writes its body like the sign-up; the
    // program's other login sends plain JSON.
    checks::content_type(req, {JSON_TYPE, JSON_UTF8_TYPE});
    checks::no_user_agent(req);
    const Json body = checks::members(req.body, {"phone", "password"});
    if (req.get_header_value("Content-Type") == JSON_UTF8_TYPE)
        checks::spaced_form(req.body, body);
    const std::string phone = checks::text(body, "phone");
    const std::string password = checks::text(body, "password");
    checks::trimmed(phone, "phone");
    const std::string key = phone_key(phone);
    if (key.empty() || password.empty())
        throw ApiError{400, "Укажите телефон и пароль"};

    std::lock_guard lock(_state_mutex);
    const Json accounts = load_accounts();
    for (const auto& [id, account] : accounts["accounts"].items()) {
        if (account.value("phone", std::string()) != key)
            continue;
        const Json& stored = account["password"];
        const std::string expected = stored.value("hash", std::string());
        const std::string given =
            hash_password(password, stored.value("salt", std::string()), stored.value("iterations", PBKDF2_ITERATIONS));
        // A wrong password leaves the loop and ends in the same 401 as an unknown phone, so the
        // answer does not reveal which of them was wrong.
        if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
            break;
        // Tested after the password, so the block is reported only to someone who knows it. The
        // detail here is an object with a code, unlike the plain texts of the other errors.
        if (account.value("blocked", false))
            throw ApiError{403, Json{{"code", "account_blocked"},
                                     {"message", "Аккаунт заблокирован. Обратитесь к администратору лаборатории"}}};
        send_json(res, 200,
                  Json{{"client_id", account["client_id"]},
                       {"fio", account.value("fio", std::string())},
                       {"email", account.value("email", std::string())},
                       {"phone", key}});
        return;
    }
    throw ApiError{401, "Неверный телефон или пароль"};
}

void LabServer::api_client(const httplib::Request& req, httplib::Response& res)
{
    const std::string id = req.matches[1];
    std::lock_guard lock(_state_mutex);
    const Json accounts = load_accounts();
    const auto it = accounts["accounts"].find(id);
    // The id comes straight from the path and is used solely as a key in the accounts, so an
    // unknown or malformed one simply is not found.
    if (it == accounts["accounts"].end())
        throw ApiError{404, "Клиент не найден"};
    send_json(
        res, 200,
        Json{{"client_id", id}, {"fio", (*it)["fio"]}, {"balance", (*it)["balance"]}, {"status", (*it)["status"]}});
}

void LabServer::api_my_orders(const httplib::Request& req, httplib::Response& res)
{
    if (!req.has_param("client_id"))
        throw ApiError{400, "Не указан client_id"};
    // The parameters are a multimap, so client_id given twice counts as 2 and is refused as well.
    if (req.params.size() != 1)
        refuse("Запрос должен нести один параметр client_id");
    const std::string id = req.get_param_value("client_id");
    std::lock_guard lock(_state_mutex);
    const Json accounts = load_accounts();
    const auto it = accounts["accounts"].find(id);
    if (it == accounts["accounts"].end())
        throw ApiError{404, "Клиент не найден"};
    const Json& orders = (*it)["orders"];
    Json newest_first = Json::array();
    long long sum = 0;
    // Orders are appended as they are finished, so walking backwards gives the newest first:
    // stored totals 500, 0, 1200 come out as 1200, 0, 500 with a sum of 1700.
    for (auto order = orders.rbegin(); order != orders.rend(); ++order) {
        newest_first.push_back(*order);
        // An order whose total is absent or not a whole number is still listed and counted, but
        // adds nothing to the sum.
        if (const auto price = order->find("price_total"); price != order->end() && price->is_number_integer())
            sum += price->get<long long>();
    }
    send_json(res, 200, Json{{"orders", newest_first}, {"total_orders", orders.size()}, {"total_sum", sum}});
}

void LabServer::api_upload_init(const httplib::Request& req, httplib::Response& res)
{
    checks::content_type(req, {JSON_TYPE});
    checks::no_user_agent(req);
    const Json body = checks::members(req.body, {"client_id", "filename", "total_chunks"});
    if (!body["client_id"].is_string())
        refuse("client_id должен быть текстом, как его выдал сервер");
    const std::string client_id = body["client_id"].get<std::string>();
    const std::string filename = checks::text(body, "filename");
    // The name later becomes a file in the order's folder and part of each chunk's quoted file
    // name, hence no slashes, quotes or line breaks. Five characters are the least that leaves
    // something before ".zip": "a.zip" passes, ".zip" does not.
    if (filename.size() < 5 || filename.compare(filename.size() - 4, 4, ".zip") != 0 || filename[0] == '.' ||
        filename.find_first_of("/\\\"\r\n") != std::string::npos)
        refuse("filename должен быть именем архива без папки, оканчивающимся на .zip, получено \"" + shown(filename) +
               "\"");
    const Json& total = body["total_chunks"];
    // The integer test comes first because get() would throw on text and would silently shorten a
    // fraction such as 2.5 to 2.
    if (!total.is_number_integer() || total.get<long long>() < 0 || total.get<long long>() > MAX_TOTAL_CHUNKS)
        refuse("total_chunks должен быть целым числом от 0 до " + std::to_string(MAX_TOTAL_CHUNKS));

    std::lock_guard lock(_state_mutex);
    const Json accounts = load_accounts();
    if (!accounts["accounts"].contains(client_id))
        throw ApiError{404, "Клиент не найден: client_id \"" + shown(client_id) + "\" не называет ни один аккаунт"};
    const std::string upload_id = random_hex(16);
    const fs::path folder = _config.state_dir / "uploads" / upload_id;
    fs::create_directories(folder);
    // The upload's whole state, kept on disk so that it outlasts a restart. `received` is both the
    // number of stored chunks and the next index expected; `chunk_size` stays null until chunk 0
    // sets it; `boundaries` collects the multipart boundaries already used.
    write_json_atomic(folder / "meta.json", Json{{"client_id", client_id},
                                                 {"filename", filename},
                                                 {"total_chunks", total},
                                                 {"received", 0},
                                                 {"chunk_size", nullptr},
                                                 {"boundaries", Json::array()},
                                                 {"created", now_iso()}});
    send_json(res, 200, Json{{"upload_id", upload_id}, {"total_chunks", total}});
}

// Callers hold _state_mutex, so the meta they get stays current until they write it back. Finish
// removes the upload's folder, which is why a closed upload and an id that was never issued get
// the same refusal.
Json LabServer::open_upload(const std::string& upload_id)
{
    const auto meta = is_upload_id(upload_id) ? read_json_file(_config.state_dir / "uploads" / upload_id / "meta.json")
                                              : std::nullopt;
    // The dereference below relies on refuse() not returning.
    if (!meta)
        refuse("upload_id \"" + shown(upload_id) + "\" не выдан init или загрузка уже закрыта");
    return *meta;
}

// Works in two steps: the body is received into a temporary file without holding the lock, then
// the chunk is checked against its upload and moved into place under the lock. A slow sender
// therefore does not hold up other requests.
void LabServer::api_upload_chunk(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader)
{
    // The head as it arrived; cpp-httplib has read nothing of the body yet.
    const std::string captured = capture::peek(req.ssl);
    const auto head_end = captured.find("\r\n\r\n");
    const std::string head = captured.substr(0, head_end == std::string::npos ? captured.size() : head_end + 4);
    // Body bytes that arrived in the same read as the head. The tap set up below will not see
    // them, so they have to be fed to the parser separately.
    const std::string early = head_end == std::string::npos ? std::string() : captured.substr(head_end + 4);

    std::optional<ApiError> head_error;
    checks::ChunkHead parsed;
    try {
        parsed = checks::chunk_head(head, _port);
    } catch (const ApiError& e) {
        // Kept for later instead of thrown at once: the body must still be read from the
        // connection before the refusal is answered.
        head_error = e;
    }

    // Named at random because the upload id and the index stand inside the body and are not known
    // yet; simultaneous chunks thus get separate files.
    const fs::path incoming = _config.state_dir / "uploads" / ".incoming" / random_hex(8);
    std::FILE* out = std::fopen(incoming.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot create " + incoming.string());
    std::vector<char> out_buffer(1 << 20);
    // Must come before the first write to the file, and the buffer has to outlive the fclose below
    // because stdio keeps using it until then.
    std::setvbuf(out, out_buffer.data(), _IOFBF, out_buffer.size());
    checks::ChunkBody body(parsed, out, MAX_CHUNK);
    {
        // The body is read through cpp-httplib (so the connection stays in
        // step) while the bytes themselves are checked as they arrive.
        std::optional<capture::Tap> tap;
        if (!head_error) {
            // Fed before the tap exists, so the parser gets the bytes in the order they were sent.
            // After a head error the parser is given nothing and the body is merely read off.
            body.feed(early.data(), early.size());
            tap.emplace(req.ssl, [&body](const char* data, std::size_t size) { body.feed(data, size); });
        }
        // What cpp-httplib parses is thrown away; the reading itself drives the tap. The enclosing
        // block ends the tap before the file is closed, so nothing is fed to a closed file.
        if (req.is_multipart_form_data())
            reader([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, std::size_t) { return true; });
        else
            reader([](const char*, std::size_t) { return true; });
    }
    // Closing writes out the last buffered bytes, so a full disk may show up only here. It must
    // also precede the rename, or the stored chunk could lack its end.
    const bool closed = std::fclose(out) == 0;
    // A failure to remove the file is ignored so that it does not replace the error being
    // reported.
    auto discard = [&] {
        std::error_code ignored;
        fs::remove(incoming, ignored);
    };
    try {
        if (head_error)
            throw *head_error;
        body.finish();
        // Tested after finish(), so a malformed body is reported as a refusal before a disk
        // problem becomes a 500.
        if (!closed || body.write_failed())
            throw std::runtime_error("cannot write " + incoming.string());

        const std::string& upload_id = body.upload_id();
        const std::string& index_text = body.index_text();
        // "0" and "12" pass, "01" and "+1" do not. Nine digits at most also mean that stoll below
        // cannot overflow.
        if (index_text.empty() || index_text.size() > 9 || (index_text.size() > 1 && index_text[0] == '0') ||
            !std::all_of(index_text.begin(), index_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            refuse("chunk_index должен быть номером части в десятичных цифрах без ведущих нулей, получено \"" +
                   shown(index_text) + "\"");
        const long long index = std::stoll(index_text);

        std::lock_guard lock(_state_mutex);
        const fs::path folder = _config.state_dir / "uploads" / upload_id;
        // Checks the id's form and existence; the folder path built above must not be used before
        // this call has accepted the id.
        const Json meta = open_upload(upload_id);
        const long long total = meta["total_chunks"].get<long long>();
        const long long received = meta["received"].get<long long>();
        if (index >= total)
            refuse("chunk_index " + index_text + " за пределами total_chunks " + std::to_string(total));
        // With received at 3, index 3 alone is accepted. Index 4 would leave a gap, and index 2 is
        // refused too, so a client that missed the answer and repeats a stored chunk gets this
        // error.
        if (index != received)
            refuse("Части идут по порядку: ожидалась часть " + std::to_string(received) + ", получена " + index_text);
        const std::string expected_name = chunk_file_name(meta["filename"].get<std::string>(), index);
        if (body.file_name() != expected_name)
            refuse("Имя файла части должно быть \"" + shown(expected_name) + "\", получено \"" +
                   shown(body.file_name()) + "\"");
        for (const Json& used : meta["boundaries"])
            if (used.get<std::string>() == parsed.boundary)
                refuse("Граница " + parsed.boundary + " уже была в части этой загрузки: у каждой части своя");
        const std::uint64_t size = body.chunk_size();
        const bool last = index == total - 1;
        // Chunk 0 sets the size. With a first chunk of 10 bytes out of three, sizes 10, 10, 4
        // pass, a middle chunk of 9 is refused, and so is a last one of 11. An upload of a single
        // chunk has nothing to compare.
        if (index > 0) {
            const auto first_size = meta["chunk_size"].get<std::uint64_t>();
            if (!last && size != first_size)
                refuse("Часть " + index_text + " из " + std::to_string(size) +
                       " байт: все части, кроме последней, "
                       "равны первой (" +
                       std::to_string(first_size) + " байт)");
            if (last && size > first_size)
                refuse("Последняя часть больше первой: " + std::to_string(size) + " > " + std::to_string(first_size));
        }

        // Moved before the meta is written. If that write fails, `received` still names this
        // index, so sending the chunk again is accepted and replaces the file.
        fs::rename(incoming, folder / ("chunk_" + std::to_string(index)));
        Json updated = meta;
        updated["received"] = received + 1;
        if (index == 0)
            updated["chunk_size"] = size;
        updated["boundaries"].push_back(parsed.boundary);
        write_json_atomic(folder / "meta.json", updated);
        send_json(res, 200, Json{{"ok", true}, {"chunk_index", index}, {"received", size}});
    } catch (...) {
        // Reached by refusals and failures alike, so a rejected chunk leaves no temporary file.
        // After a successful rename the path no longer exists and the removal does nothing.
        discard();
        throw;
    }
}

// Turns a complete upload into an order. The request is checked in full before any state is
// touched, and the accounts are saved only after the archive has been joined and tested, so a
// failure on the way charges nothing and uses up no order number.
void LabServer::api_upload_finish(const httplib::Request& req, httplib::Response& res)
{
    checks::content_type(req, {JSON_TYPE});
    checks::no_user_agent(req);
    const Json body = checks::members(req.body, {"upload_id", "price_total", "order_name", "comment", "items"});
    const Json& price_total = body["price_total"];
    if (!price_total.is_null() && !price_total.is_number_integer())
        refuse("price_total должен быть целым числом рублей или null");
    if (price_total.is_number_integer() && price_total.get<long long>() < 0)
        refuse("price_total не может быть отрицательным: " + dump_compact(price_total));
    for (const char* key : {"order_name", "comment"})
        if (!body[key].is_null() && !body[key].is_string())
            refuse(std::string(key) + " должен быть текстом или null");
    check_items(body["items"]);
    const std::string upload_id = body["upload_id"].is_string() ? body["upload_id"].get<std::string>() : "";
    if (!body["upload_id"].is_string())
        refuse("upload_id должен быть текстом, как его выдал init");

    // Held through the joining and testing as well. This keeps the order number and the balance
    // read below valid until they are saved, and makes other requests that need the accounts wait
    // meanwhile.
    std::lock_guard lock(_state_mutex);
    const fs::path folder = _config.state_dir / "uploads" / upload_id;
    const Json meta = open_upload(upload_id);
    const long long total = meta["total_chunks"].get<long long>();
    const long long received = meta["received"].get<long long>();
    // Chunks are accepted strictly in order, so comparing counts is enough, and `received` is
    // exactly the index of the first missing chunk.
    if (received != total)
        refuse("Получены не все части архива: нет части " + std::to_string(received) + " из " + std::to_string(total));

    Json accounts = load_accounts();
    const std::string client_id = meta["client_id"].get<std::string>();
    if (!accounts["accounts"].contains(client_id))
        throw ApiError{404, "Клиент не найден"};
    // Only read here and raised at the very end, so a failed finish leaves the number free for the
    // next order.
    const long long order_id = accounts.value("next_order", 1LL);
    const std::string filename = meta["filename"].get<std::string>();
    const fs::path order_folder = _config.state_dir / "orders" / std::to_string(order_id);
    fs::create_directories(order_folder);
    const fs::path archive = order_folder / filename;
    {
        // Truncated because an earlier failed attempt may have left a file under the same order
        // number.
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        for (long long i = 0; i < total; ++i) {
            std::ifstream in(folder / ("chunk_" + std::to_string(i)), std::ios::binary);
            out << in.rdbuf();
        }
        // Pushes the buffered bytes out before the test, so a write error is noticed here. The end
        // of the block closes the file before its size is taken and libzip opens it.
        out.flush();
        if (!out)
            throw std::runtime_error("cannot assemble " + archive.string());
    }
    const std::uintmax_t size = fs::file_size(archive);
    if (const std::string problem = zip_problem(archive); !problem.empty()) {
        std::error_code ignored;
        // The half-made order goes, but the upload stays with its full count of chunks. It accepts
        // no further ones, so sending a repaired archive takes a new init.
        fs::remove_all(order_folder, ignored);
        throw ApiError{400, "Архив заказа повреждён: " + problem};
    }

    // The order is charged; an order without a total, or of 0, changes nothing.
    Json& account = accounts["accounts"][client_id];
    Json balance = account.value("balance", Json(0));
    // A null total is allowed and counts as 0, both for the balance and in the stored order.
    const long long charge = price_total.is_number_integer() ? price_total.get<long long>() : 0;
    // There is no lower limit: a balance of 1000 less 1500 becomes -500. Whole numbers stay whole;
    // a fractional balance set through the control interface takes the next branch, where 100.5
    // less 30 gives 70.5. A balance that is not a number is left as it is.
    if (charge > 0 && balance.is_number_integer())
        balance = balance.get<long long>() - charge;
    else if (charge > 0 && balance.is_number())
        balance = balance.get<double>() - static_cast<double>(charge);
    account["balance"] = balance;
    // What the orders tab reads first, in its order, then the lab's own.
    account["orders"].push_back(Json{{"order_id", order_id},
                                     {"order_name", body["order_name"]},
                                     {"date", now_iso()},
                                     {"items", body["items"]},
                                     {"price_total", charge},
                                     {"price_total_base", charge},
                                     {"client_discount", 0},
                                     {"discount_book", 0},
                                     {"discount_photo", 0},
                                     {"comment", body["comment"]},
                                     {"size_bytes", size},
                                     {"filename", filename},
                                     {"status", "received"}});
    accounts["next_order"] = order_id + 1;
    // Saved before the chunks are removed. In the reverse order a failed save would lose the
    // client's upload without an order to show for it.
    save_accounts(accounts);
    std::error_code ignored;
    // The order already stands, so a folder that cannot be removed does not turn the answer into
    // an error.
    fs::remove_all(folder, ignored);
    send_json(res, 200,
              Json{{"order_id", order_id}, {"size_bytes", size}, {"status", "received"}, {"balance", balance}});
}

} // namespace lab
