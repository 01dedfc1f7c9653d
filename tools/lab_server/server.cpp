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
#include <sys/stat.h>
#include <zip.h>

#include "capture.h"
#include "certs.h"
#include "core/file_ops.h"

namespace lab {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr int PBKDF2_ITERATIONS = 100000;
constexpr std::size_t LOG_BODY_LIMIT = 4u << 20; // bytes of each request kept in the log

// An answer with an error status and a JSON body {"detail": ...}.
struct ApiError {
    int status;
    Json detail;
};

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
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    return hex(buffer.data(), bytes);
}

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
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

void send_json(httplib::Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(core::dump_compact(body), "application/json");
}

Json parse_body(const httplib::Request& req)
{
    const auto parsed = core::parse_json(req.body);
    if (!parsed || !parsed->is_object())
        throw ApiError{400, "Тело запроса должно быть объектом JSON"};
    return *parsed;
}

std::string text_member(const Json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return core::dump_compact(*it);
}

std::string trim(std::string text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// "+7" and ten digits for the usual ways of writing a Russian number; the
// digits as typed otherwise.
std::string normalise_phone(const std::string& phone)
{
    std::string digits;
    for (const char c : phone)
        if (c >= '0' && c <= '9')
            digits += c;
    if (digits.size() == 11 && (digits[0] == '7' || digits[0] == '8'))
        return "+7" + digits.substr(1);
    if (digits.size() == 10)
        return "+7" + digits;
    return digits.empty() ? std::string() : "+" + digits;
}

bool is_upload_id(const std::string& id)
{
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string safe_file_name(const std::string& name)
{
    std::string base = fs::path(name).filename().string();
    if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos)
        return "order.zip";
    return base;
}

// A ZIP archive is whole when libzip opens it with its consistency checks and
// every entry's data reads back with a matching CRC.
std::string zip_problem(const fs::path& path)
{
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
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
            problem = zip_strerror(archive);
            break;
        }
        zip_int64_t got = 0;
        while ((got = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
        }
        if (got < 0)
            problem = zip_file_strerror(entry);
        zip_fclose(entry);
    }
    zip_discard(archive);
    return problem;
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

LabServer::LabServer(Config config) : config_(std::move(config))
{
    fs::create_directories(config_.state_dir);
    fs::create_directories(config_.state_dir / "uploads" / ".incoming");
    fs::create_directories(config_.state_dir / "orders");
    ::chmod(config_.state_dir.c_str(), 0700);
    const CertFiles certs = ensure_certificates(config_.state_dir);
    ca_file_ = certs.ca;
    seed_files();
    server_ = std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str());
    server_->set_read_timeout(std::chrono::seconds(300));
    server_->set_write_timeout(std::chrono::seconds(300));
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    if (config_.control) {
        control_token_ = random_hex(16);
        const fs::path token_path = config_.state_dir / "control_token";
        core::files::write_file_atomic(token_path, control_token_, 0600);
        capture::enable(LOG_BODY_LIMIT);
    }
    install_routes();
}

LabServer::~LabServer() = default;

int LabServer::bind(int port)
{
    if (port == 0)
        return server_->bind_to_any_port("127.0.0.1");
    return server_->bind_to_port("127.0.0.1", port) ? port : -1;
}

bool LabServer::run()
{
    return server_->listen_after_bind();
}

void LabServer::stop()
{
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
}

void LabServer::wait_ms(int ms)
{
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void LabServer::seed_files()
{
    const std::pair<const char*, Json> seeds[] = {
        {"prices.json", default_prices()},
        {"photo_prices.json", default_photo_prices()},
        {"canvas_prices.json", default_canvas_prices()},
        {"update.json", Json{{"version", "2.0.5"}, {"url", ""}, {"sha256", ""}}},
        {"accounts.json", Json{{"next_client", 100001}, {"next_order", 1}, {"accounts", Json::object()}}},
    };
    for (const auto& [name, value] : seeds)
        if (!fs::exists(config_.state_dir / name))
            core::write_json_atomic(config_.state_dir / name, value);
}

void LabServer::install_routes()
{
    using httplib::ContentReader;
    using httplib::Request;
    using httplib::Response;
    auto plain = [this](void (LabServer::*handler)(const Request&, Response&)) {
        return [this, handler](const Request& req, Response& res) {
            serve(req, res, [&] { (this->*handler)(req, res); }, {});
        };
    };
    server_->Post("/api/register", plain(&LabServer::api_register));
    server_->Post("/api/login", plain(&LabServer::api_login));
    server_->Get("/api/check-update", plain(&LabServer::api_check_update));
    server_->Get("/api/prices", plain(&LabServer::api_prices));
    server_->Get("/api/photo-prices", plain(&LabServer::api_photo_prices));
    server_->Get("/api/canvas-prices", plain(&LabServer::api_canvas_prices));
    server_->Get("/api/client/([^/]+)", plain(&LabServer::api_client));
    server_->Get("/api/my-orders", plain(&LabServer::api_my_orders));
    // Update archives that an update.json may name: the files of <state>/updates.
    server_->Get("/updates/([^/]+)", [this](const Request& req, Response& res) {
        serve(req, res,
              [&] {
                  const std::string name = req.matches[1];
                  std::ifstream in(config_.state_dir / "updates" / name, std::ios::binary);
                  if (name.empty() || name[0] == '.' || !in)
                      throw ApiError{404, "Файл не найден"};
                  std::ostringstream bytes;
                  bytes << in.rdbuf();
                  res.status = 200;
                  res.set_content(bytes.str(), "application/zip");
              },
              {});
    });
    server_->Post("/api/upload/init", plain(&LabServer::api_upload_init));
    server_->Post("/api/upload/finish", plain(&LabServer::api_upload_finish));
    server_->Post("/api/upload/chunk", [this](const Request& req, Response& res, const ContentReader& reader) {
        serve(
            req, res, [&] { api_upload_chunk(req, res, reader); },
            [&] {
                if (req.is_multipart_form_data())
                    reader([](const httplib::MultipartFormData&) { return true; },
                           [](const char*, std::size_t) { return true; });
                else
                    reader([](const char*, std::size_t) { return true; });
            });
    });

    if (!config_.control)
        return;

    server_->Get("/_control/log", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        std::lock_guard lock(control_mutex_);
        send_json(res, 200, Json{{"requests", log_}});
    });
    server_->Post("/_control/reset", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        std::lock_guard lock(control_mutex_);
        faults_.clear();
        log_ = Json::array();
        send_json(res, 200, Json{{"ok", true}});
    });
    server_->Post("/_control/fault", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        const auto body = core::parse_json(req.body);
        if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string())
            return send_json(res, 400, Json{{"detail", "fault needs a path"}});
        Fault fault;
        fault.path = (*body)["path"].get<std::string>();
        fault.method = body->value("method", std::string());
        fault.times = body->value("times", -1);
        if (body->contains("status"))
            fault.status = (*body)["status"].get<int>();
        fault.body = body->value("body", std::string());
        fault.content_type = body->value("content_type", std::string("application/json"));
        if (const auto it = body->find("headers"); it != body->end() && it->is_object())
            for (const auto& [name, value] : it->items())
                fault.headers.emplace_back(name, value.get<std::string>());
        fault.delay_ms = body->value("delay_ms", 0);
        fault.drop_after = body->value("drop_after", -1LL);
        fault.stall_ms = body->value("stall_ms", 0);
        std::lock_guard lock(control_mutex_);
        faults_.push_back(std::move(fault));
        send_json(res, 200, Json{{"ok", true}});
    });
    server_->Post("/_control/account", [this](const Request& req, Response& res) {
        if (!control_allowed(req, res))
            return;
        const auto body = core::parse_json(req.body);
        if (!body || !body->is_object())
            return send_json(res, 400, Json{{"detail", "object expected"}});
        std::lock_guard lock(state_mutex_);
        Json accounts = load_accounts();
        const std::string id = text_member(*body, "client_id");
        if (!accounts["accounts"].contains(id))
            return send_json(res, 404, Json{{"detail", "no such client"}});
        Json& account = accounts["accounts"][id];
        for (const char* key : {"balance", "status", "fio"})
            if (body->contains(key))
                account[key] = (*body)[key];
        save_accounts(accounts);
        send_json(res, 200, Json{{"ok", true}});
    });
}

bool LabServer::control_allowed(const httplib::Request& req, httplib::Response& res)
{
    const std::string given = req.get_header_value("X-Lab-Control");
    if (given.size() == control_token_.size() && CRYPTO_memcmp(given.data(), control_token_.data(), given.size()) == 0)
        return true;
    send_json(res, 403, Json{{"detail", "control token required"}});
    return false;
}

std::optional<LabServer::Fault> LabServer::take_fault(const std::string& method, const std::string& path)
{
    std::lock_guard lock(control_mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->path != path || (!it->method.empty() && it->method != method))
            continue;
        Fault fault = *it;
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

void LabServer::apply_fault(const Fault& fault, httplib::Response& res)
{
    res.status = fault.status.value_or(200);
    for (const auto& [name, value] : fault.headers)
        res.set_header(name, value);
    if (fault.drop_after < 0) {
        res.set_content(fault.body, fault.content_type);
        return;
    }
    // Announce the whole body, send its first bytes, then close the connection.
    const auto body = std::make_shared<std::string>(fault.body);
    const auto cut =
        static_cast<std::size_t>(std::min<long long>(fault.drop_after, static_cast<long long>(body->size())));
    const int stall = fault.stall_ms;
    res.set_content_provider(body->size(), fault.content_type,
                             [this, body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < cut) {
                                     sink.write(body->data() + offset, cut - offset);
                                     return true;
                                 }
                                 if (stall > 0)
                                     wait_ms(stall);
                                 return false;
                             });
}

void LabServer::serve(const httplib::Request& req, httplib::Response& res, const std::function<void()>& handler,
                      const std::function<void()>& drain)
{
    const std::optional<Fault> fault = config_.control ? take_fault(req.method, req.path) : std::nullopt;
    // A request whose body is already read is logged on arrival, so a delayed
    // answer that the client gave up on cannot land in a later test's log.
    const bool logged_early = config_.control && !drain;
    if (logged_early)
        record(req);
    if (fault && fault->delay_ms > 0)
        wait_ms(fault->delay_ms);
    if (fault && (fault->status || fault->drop_after >= 0)) {
        if (drain)
            drain();
        apply_fault(*fault, res);
    } else {
        try {
            handler();
        } catch (const ApiError& e) {
            send_json(res, e.status, Json{{"detail", e.detail}});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[lab_server] %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
            send_json(res, 500, Json{{"detail", std::string("Внутренняя ошибка сервера: ") + e.what()}});
        }
    }
    if (config_.control && !logged_early)
        record(req);
}

void LabServer::record(const httplib::Request& req)
{
    const capture::Raw raw = capture::take(req.ssl);
    const auto head_end = raw.bytes.find("\r\n\r\n");
    const std::size_t head_size = head_end == std::string::npos ? raw.bytes.size() : head_end + 4;
    const std::string head = raw.bytes.substr(0, head_size);
    const std::string body = raw.bytes.substr(head_size);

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
        headers.push_back(Json::array({line.substr(0, colon), trim(line.substr(colon + 1))}));
    }
    const auto body_size = raw.total - static_cast<std::int64_t>(head_size);
    Json entry{{"method", req.method},       {"target", req.target},
               {"path", req.path},           {"version", req.version},
               {"raw_head", head},           {"headers", headers},
               {"body_size", body_size},     {"body_complete", static_cast<std::int64_t>(body.size()) == body_size},
               {"body_base64", base64(body)}};
    std::lock_guard lock(control_mutex_);
    log_.push_back(std::move(entry));
}

Json LabServer::load_accounts()
{
    auto stored = core::read_json_file(config_.state_dir / "accounts.json");
    if (!stored || !stored->is_object())
        throw std::runtime_error("accounts.json is unreadable");
    return *stored;
}

void LabServer::save_accounts(const Json& accounts)
{
    core::write_json_atomic(config_.state_dir / "accounts.json", accounts);
}

void LabServer::serve_file(const std::string& name, httplib::Response& res)
{
    const auto stored = core::read_json_file(config_.state_dir / name);
    if (!stored)
        throw std::runtime_error(name + " is unreadable");
    send_json(res, 200, *stored);
}

void LabServer::api_register(const httplib::Request& req, httplib::Response& res)
{
    const Json body = parse_body(req);
    const std::string phone = normalise_phone(text_member(body, "phone"));
    const std::string password = text_member(body, "password");
    const std::string fio = trim(text_member(body, "fio"));
    if (phone.empty() || password.empty())
        throw ApiError{400, "Укажите телефон и пароль"};
    if (fio.empty())
        throw ApiError{400, "Укажите ФИО"};

    std::lock_guard lock(state_mutex_);
    Json accounts = load_accounts();
    for (const auto& [id, account] : accounts["accounts"].items())
        if (account.value("phone", std::string()) == phone)
            throw ApiError{409, "Пользователь с таким телефоном уже зарегистрирован"};
    const long long number = accounts.value("next_client", 100001LL);
    accounts["next_client"] = number + 1;
    const std::string client_id = std::to_string(number);
    const std::string salt = random_hex(16);
    const std::string registered = now_iso();
    accounts["accounts"][client_id] = Json{
        {"client_id", client_id},
        {"fio", fio},
        {"phone", phone},
        {"email", trim(text_member(body, "email"))},
        {"address", trim(text_member(body, "address"))},
        {"password",
         {{"scheme", "pbkdf2-sha256"},
          {"iterations", PBKDF2_ITERATIONS},
          {"salt", salt},
          {"hash", hash_password(password, salt, PBKDF2_ITERATIONS)}}},
        {"balance", 0},
        {"status", "new"},
        {"registered", registered},
        {"orders", Json::array()},
    };
    save_accounts(accounts);
    send_json(res, 200, Json{{"client_id", client_id}, {"registered", registered}, {"fio", fio}});
}

void LabServer::api_login(const httplib::Request& req, httplib::Response& res)
{
    const Json body = parse_body(req);
    const std::string phone = normalise_phone(text_member(body, "phone"));
    const std::string password = text_member(body, "password");
    if (phone.empty() || password.empty())
        throw ApiError{400, "Укажите телефон и пароль"};

    std::lock_guard lock(state_mutex_);
    const Json accounts = load_accounts();
    for (const auto& [id, account] : accounts["accounts"].items()) {
        if (account.value("phone", std::string()) != phone)
            continue;
        const Json& stored = account["password"];
        const std::string expected = stored.value("hash", std::string());
        const std::string given =
            hash_password(password, stored.value("salt", std::string()), stored.value("iterations", PBKDF2_ITERATIONS));
        if (given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0) {
            send_json(res, 200,
                      Json{{"client_id", account["client_id"]},
                           {"fio", account.value("fio", std::string())},
                           {"email", account.value("email", std::string())},
                           {"phone", phone}});
            return;
        }
        break;
    }
    throw ApiError{403, Json{{"code", "bad_credentials"}, {"message", "Неверный телефон или пароль"}}};
}

void LabServer::api_check_update(const httplib::Request&, httplib::Response& res)
{
    serve_file("update.json", res);
}
void LabServer::api_prices(const httplib::Request&, httplib::Response& res)
{
    serve_file("prices.json", res);
}
void LabServer::api_photo_prices(const httplib::Request&, httplib::Response& res)
{
    serve_file("photo_prices.json", res);
}
void LabServer::api_canvas_prices(const httplib::Request&, httplib::Response& res)
{
    serve_file("canvas_prices.json", res);
}

void LabServer::api_client(const httplib::Request& req, httplib::Response& res)
{
    const std::string id = req.matches[1];
    std::lock_guard lock(state_mutex_);
    const Json accounts = load_accounts();
    const auto it = accounts["accounts"].find(id);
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
    const std::string id = req.get_param_value("client_id");
    std::lock_guard lock(state_mutex_);
    const Json accounts = load_accounts();
    const auto it = accounts["accounts"].find(id);
    if (it == accounts["accounts"].end())
        throw ApiError{404, "Клиент не найден"};
    const Json& orders = (*it)["orders"];
    Json newest_first = Json::array();
    long long sum = 0;
    for (auto order = orders.rbegin(); order != orders.rend(); ++order) {
        newest_first.push_back(*order);
        if (const auto price = order->find("price_total"); price != order->end() && price->is_number())
            sum += price->get<long long>();
    }
    send_json(res, 200, Json{{"orders", newest_first}, {"total_orders", orders.size()}, {"total_sum", sum}});
}

void LabServer::api_upload_init(const httplib::Request& req, httplib::Response& res)
{
    const Json body = parse_body(req);
    const std::string client_id = text_member(body, "client_id");
    const auto total = body.find("total_chunks");
    if (total == body.end() || !total->is_number_integer() || total->get<long long>() < 1 ||
        total->get<long long>() > 100000)
        throw ApiError{400, "total_chunks должно быть целым числом от 1"};
    const std::string filename = text_member(body, "filename");
    if (filename.empty())
        throw ApiError{400, "Не указано имя файла"};

    std::lock_guard lock(state_mutex_);
    const Json accounts = load_accounts();
    if (!accounts["accounts"].contains(client_id))
        throw ApiError{404, "Клиент не найден"};
    const std::string upload_id = random_hex(16);
    const fs::path folder = config_.state_dir / "uploads" / upload_id;
    fs::create_directories(folder);
    core::write_json_atomic(folder / "meta.json", Json{{"client_id", client_id},
                                                       {"filename", safe_file_name(filename)},
                                                       {"total_chunks", *total},
                                                       {"created", now_iso()}});
    send_json(res, 200, Json{{"upload_id", upload_id}, {"total_chunks", *total}});
}

void LabServer::api_upload_chunk(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader)
{
    if (!req.is_multipart_form_data()) {
        reader([](const char*, std::size_t) { return true; });
        throw ApiError{400, "Ожидается multipart/form-data"};
    }
    std::string field;
    std::string upload_id;
    std::string chunk_index;
    bool got_chunk = false;
    std::int64_t received = 0;
    const fs::path incoming = config_.state_dir / "uploads" / ".incoming" / random_hex(8);
    std::FILE* out = nullptr;
    std::vector<char> out_buffer(1 << 20);
    bool write_failed = false;

    const bool read_ok = reader(
        [&](const httplib::MultipartFormData& part) {
            field = part.name;
            if (field == "chunk" && !got_chunk) {
                got_chunk = true;
                out = std::fopen(incoming.c_str(), "wb");
                if (!out)
                    return false;
                std::setvbuf(out, out_buffer.data(), _IOFBF, out_buffer.size());
            }
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (field == "upload_id" && upload_id.size() < 256)
                upload_id.append(data, size);
            else if (field == "chunk_index" && chunk_index.size() < 32)
                chunk_index.append(data, size);
            else if (field == "chunk" && out) {
                if (std::fwrite(data, 1, size, out) != size)
                    write_failed = true;
                received += static_cast<std::int64_t>(size);
            }
            return !write_failed;
        });
    if (out && std::fclose(out) != 0)
        write_failed = true;
    auto discard = [&] {
        std::error_code ignored;
        fs::remove(incoming, ignored);
    };
    if (!read_ok || write_failed) {
        discard();
        throw ApiError{400, "Не удалось прочитать часть файла"};
    }
    if (!got_chunk) {
        discard();
        throw ApiError{400, "Нет поля chunk"};
    }
    if (!is_upload_id(upload_id)) {
        discard();
        throw ApiError{404, "Загрузка не найдена"};
    }
    long long index = -1;
    if (!chunk_index.empty() && chunk_index.size() < 10 &&
        std::all_of(chunk_index.begin(), chunk_index.end(), [](char c) { return c >= '0' && c <= '9'; }))
        index = std::stoll(chunk_index);

    std::lock_guard lock(state_mutex_);
    const fs::path folder = config_.state_dir / "uploads" / upload_id;
    const auto meta = core::read_json_file(folder / "meta.json");
    if (!meta) {
        discard();
        throw ApiError{404, "Загрузка не найдена"};
    }
    if (index < 0 || index >= meta->value("total_chunks", 0LL)) {
        discard();
        throw ApiError{400, "Неверный номер части: " + chunk_index};
    }
    fs::rename(incoming, folder / ("chunk_" + std::to_string(index)));
    send_json(res, 200, Json{{"ok", true}, {"chunk_index", index}, {"received", received}});
}

void LabServer::api_upload_finish(const httplib::Request& req, httplib::Response& res)
{
    const Json body = parse_body(req);
    const std::string upload_id = text_member(body, "upload_id");
    if (!is_upload_id(upload_id))
        throw ApiError{404, "Загрузка не найдена"};

    std::lock_guard lock(state_mutex_);
    const fs::path folder = config_.state_dir / "uploads" / upload_id;
    const auto meta = core::read_json_file(folder / "meta.json");
    if (!meta)
        throw ApiError{404, "Загрузка не найдена"};
    const long long total = meta->value("total_chunks", 0LL);
    for (long long i = 0; i < total; ++i)
        if (!fs::is_regular_file(folder / ("chunk_" + std::to_string(i))))
            throw ApiError{400, "Получены не все части архива: нет части " + std::to_string(i)};

    Json accounts = load_accounts();
    const std::string client_id = meta->value("client_id", std::string());
    if (!accounts["accounts"].contains(client_id))
        throw ApiError{404, "Клиент не найден"};
    const long long order_id = accounts.value("next_order", 1LL);
    const std::string filename = meta->value("filename", std::string("order.zip"));
    const fs::path order_folder = config_.state_dir / "orders" / std::to_string(order_id);
    fs::create_directories(order_folder);
    const fs::path archive = order_folder / filename;
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        for (long long i = 0; i < total; ++i) {
            std::ifstream in(folder / ("chunk_" + std::to_string(i)), std::ios::binary);
            out << in.rdbuf();
        }
        out.flush();
        if (!out)
            throw std::runtime_error("cannot assemble " + archive.string());
    }
    const std::uintmax_t size = fs::file_size(archive);
    if (const std::string problem = zip_problem(archive); !problem.empty()) {
        std::error_code ignored;
        fs::remove_all(order_folder, ignored);
        throw ApiError{400, "Архив заказа повреждён: " + problem};
    }

    const Json price_total = body.value("price_total", Json());
    Json& account = accounts["accounts"][client_id];
    Json balance = account.value("balance", Json(0));
    if (price_total.is_number() && balance.is_number()) {
        if (price_total.is_number_integer() && balance.is_number_integer())
            balance = balance.get<long long>() - price_total.get<long long>();
        else
            balance = balance.get<double>() - price_total.get<double>();
    }
    account["balance"] = balance;
    account["orders"].push_back(Json{{"order_id", order_id},
                                     {"order_name", body.value("order_name", Json())},
                                     {"date", now_iso()},
                                     {"comment", body.value("comment", Json())},
                                     {"items", body.value("items", Json::array())},
                                     {"price_total", price_total},
                                     {"price_total_base", price_total},
                                     {"client_discount", 0},
                                     {"discount_book", 0},
                                     {"discount_photo", 0},
                                     {"size_bytes", size},
                                     {"filename", filename},
                                     {"status", "received"}});
    accounts["next_order"] = order_id + 1;
    save_accounts(accounts);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    send_json(res, 200,
              Json{{"order_id", order_id}, {"size_bytes", size}, {"status", "received"}, {"balance", balance}});
}

} // namespace lab
