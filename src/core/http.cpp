#include "core/http.h"
#include "core/http_failure.h"
#include "core/http_hook.h"
#include "core/curl_lib.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <sys/socket.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/file_names.h"
#include "core/formatters.h"
#include "core/file_ops.h"
#include "core/paths.h"

namespace core::http {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

StatusError::StatusError(long status, std::string reason, std::string body, std::optional<std::string> detail)
    : Error("HTTP " + std::to_string(status) + ": " + (detail ? *detail : reason)), _status(status),
      _reason(std::move(reason)), _body(std::move(body)), _detail(std::move(detail))
{}

namespace {

constexpr int MAX_REDIRECTS = 5;

// The reason of a system error number in Russian.
std::string errno_text(int err)
{
    return core::files::reason_text(std::error_code(err, std::generic_category()));
}

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { detail::curl_lib().global_init(CURL_GLOBAL_DEFAULT); });
}

template <typename Value> void set_option(CURL* h, CURLoption option, const char* name, Value value)
{
    const CURLcode code = detail::curl_lib().easy_setopt(h, option, value);
    if (code != CURLE_OK)
        throw LibraryError("Установка программы неполна: сетевая библиотека не принимает настройку " +
                           std::string(name) + " (код " + std::to_string(static_cast<int>(code)) +
                           "). Переустановите программу.");
}

bool is_https(std::string_view url)
{
    return file_names::lower_ascii(url.substr(0, 8)) == "https://";
}

// "https://host:port" of an absolute https address, lower-cased, the port
// filled in; empty when the address cannot be parsed.
std::string origin_of(const std::string& url)
{
    std::string out;
    CURLU* handle = detail::curl_lib().url();
    if (!handle)
        return out;
    if (detail::curl_lib().url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (detail::curl_lib().url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            detail::curl_lib().url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            detail::curl_lib().url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = file_names::lower_ascii(scheme) + "://" + file_names::lower_ascii(host) + ":" + port;
        }
        detail::curl_lib().free_memory(scheme);
        detail::curl_lib().free_memory(host);
        detail::curl_lib().free_memory(port);
    }
    detail::curl_lib().url_cleanup(handle);
    return out;
}

// The trusted certificates as one OpenSSL store, built once per set of
// trusted files (the same paths with the same sizes and times) and handed to
// every handshake: parsing the bundle's certificates costs far more than the
// handshake itself. A changed file gives a new key, so the next call builds a
// new store; calls in flight keep the store they started with.
struct Trust {
    std::string key;
    X509_STORE* store = nullptr;      // null when the files hold no certificate
    std::vector<fs::path> unreadable; // listed files that could not be read or hold no certificate

    Trust() = default;
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;
    ~Trust()
    {
        if (store)
            detail::curl_lib().x509_store_free(store);
    }
};

// The certificates (and revocation lists) of each PEM text in one store;
// `empty[i]` tells that text i held no certificate. Null when none held any.
X509_STORE* build_store(const std::vector<std::string>& pems, std::vector<bool>& empty)
{
    const detail::CurlLib& ssl = detail::curl_lib();
    X509_STORE* store = ssl.x509_store_new();
    int certificates = 0;
    empty.assign(pems.size(), true);
    for (std::size_t p = 0; store && p < pems.size(); ++p) {
        const std::string& pem = pems[p];
        BIO* bio = ssl.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio)
            continue;
        STACK_OF(X509_INFO)* infos = ssl.pem_x509_info_read_bio(bio, nullptr, nullptr, nullptr);
        ssl.bio_free(bio);
        if (!infos) {
            ssl.err_clear_error();
            continue;
        }
        auto* stack = reinterpret_cast<OPENSSL_STACK*>(infos);
        for (int i = 0; i < ssl.sk_num(stack); ++i) {
            const auto* info = static_cast<const X509_INFO*>(ssl.sk_value(stack, i));
            if (info->x509) {
                empty[p] = false;
                if (ssl.x509_store_add_cert(store, info->x509) == 1)
                    ++certificates;
            }
            if (info->crl)
                ssl.x509_store_add_crl(store, info->crl);
        }
        ssl.sk_pop_free(stack, [](void* info) { detail::curl_lib().x509_info_free(static_cast<X509_INFO*>(info)); });
        ssl.err_clear_error(); // duplicates in the bundle are no failure
    }
    if (store && certificates == 0) {
        ssl.x509_store_free(store);
        return nullptr;
    }
    if (store) {
        // As libcurl sets on the store it builds itself: a trusted
        // intermediate certificate ends the chain.
        ssl.x509_store_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    }
    return store;
}

std::shared_ptr<const Trust> trusted_store(const std::vector<fs::path>& listed)
{
    // A few sets are in use at once (the settings' files, a call's own extra
    // files); each keeps its store until it is the oldest of too many.
    constexpr std::size_t KEPT = 4;
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<const Trust>>(); // never freed: lives to the exit

    std::vector<fs::path> files;
    for (const auto& file : listed)
        if (std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    std::string key;
    for (const auto& file : files) {
        // One look at the file per call: its size and time of change.
        struct stat facts {};
        const bool seen = ::stat(file.c_str(), &facts) == 0;
        key += file.string() + '\n' + std::to_string(seen ? facts.st_size : 0) + '\n' +
               std::to_string(seen ? facts.st_mtim.tv_sec : 0) + '.' +
               std::to_string(seen ? facts.st_mtim.tv_nsec : 0) + '\n';
    }
    std::lock_guard lock(mutex);
    for (auto it = kept->begin(); it != kept->end(); ++it) {
        if ((*it)->key == key) {
            auto found = *it;
            kept->erase(it);
            kept->push_back(found); // the newest at the back
            return found;
        }
    }
    auto trust = std::make_shared<Trust>();
    std::vector<std::string> pems;
    for (const auto& file : files)
        pems.push_back(core::files::read_file(file).value_or(std::string()));
    std::vector<bool> empty;
    trust->key = key;
    trust->store = build_store(pems, empty);
    // A file that could not be read and one that holds no certificate alike.
    for (std::size_t i = 0; i < files.size(); ++i)
        if (empty[i])
            trust->unreadable.push_back(files[i]);
    if (kept->size() >= KEPT)
        kept->erase(kept->begin());
    kept->push_back(trust);
    return trust;
}

CURLcode on_ssl_context(CURL*, void* context, void* user)
{
    // The context's own store (empty: libcurl is given no CA file) is replaced.
    detail::curl_lib().ssl_ctx_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(user));
    return CURLE_OK;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { detail::curl_lib().easy_cleanup(curl); }
};

// Handles kept between calls with their open connection, so that the next
// call to the same server skips the TCP and TLS handshakes. A handle only
// serves calls of the trust it was made with: its connections and TLS
// sessions were verified against that store. A call takes, of those, the
// handle last used with its server when there is one (calls to the lab and
// to the storage alternate on one thread). Idle handles are few, so idle
// connections held open on a server stay few.
class HandlePool {
public:
    struct Lease {
        std::unique_ptr<CURL, CurlDeleter> curl;
        std::shared_ptr<const Trust> trust;
        std::string origin; // the server of its last call
    };

    static HandlePool& instance()
    {
        static auto* pool = new HandlePool(); // never freed: lives to the exit
        return *pool;
    }

    Lease take(const std::shared_ptr<const Trust>& trust, const std::string& origin)
    {
        {
            std::lock_guard lock(_mutex);
            auto chosen = _idle.rend();
            for (auto it = _idle.rbegin(); it != _idle.rend(); ++it) {
                if (it->trust != trust)
                    continue;
                if (chosen == _idle.rend())
                    chosen = it;
                if (it->origin == origin) {
                    chosen = it;
                    break;
                }
            }
            if (chosen != _idle.rend()) {
                Lease lease = std::move(*chosen);
                _idle.erase(std::next(chosen).base());
                detail::curl_lib().easy_reset(lease.curl.get());
                return lease;
            }
        }
        return fresh(trust);
    }

    // A handle of no pool, for a connection of its own.
    static Lease fresh(const std::shared_ptr<const Trust>& trust)
    {
        Lease lease{std::unique_ptr<CURL, CurlDeleter>(detail::curl_lib().easy_init()), trust, {}};
        if (!lease.curl)
            throw Error("не удалось создать HTTP-соединение");
        return lease;
    }

    void give_back(Lease lease)
    {
        std::unique_ptr<CURL, CurlDeleter> dropped;
        std::lock_guard lock(_mutex);
        if (_idle.size() >= MAX_IDLE) {
            dropped = std::move(_idle.front().curl);
            _idle.erase(_idle.begin());
        }
        _idle.push_back(std::move(lease));
    }

private:
    static constexpr std::size_t MAX_IDLE = 8;
    std::mutex _mutex;
    std::vector<Lease> _idle; // the most recently used at the back
};

// The streamed request body: the parts one after another, read straight into
// libcurl's send buffer.
class BodyReader {
public:
    explicit BodyReader(const std::vector<BodyPart>& parts) : _parts(parts)
    {
        for (const auto& part : _parts) {
            // A missing file fails here, before anything is sent.
            _total += part.file.empty() ? static_cast<std::int64_t>(part.bytes.size())
                                        : static_cast<std::int64_t>(fs::file_size(part.file));
            _sizes.push_back(_total);
        }
    }
    ~BodyReader()
    {
        if (_file)
            std::fclose(_file);
    }
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    std::int64_t total() const { return _total; }
    bool done() const { return _sent == _total; }

    // Back to the start, for the same request sent again on a fresh connection.
    void rewind()
    {
        if (_file)
            std::fclose(_file);
        _file = nullptr;
        _index = 0;
        _sent = 0;
        _failure.clear();
    }
    const std::string& failure() const { return _failure; }

    // Fills up to `room` bytes; 0 at the end; CURL_READFUNC_ABORT on a read error.
    std::size_t read(char* buffer, std::size_t room)
    {
        std::size_t filled = 0;
        while (filled < room && _index < _parts.size()) {
            const BodyPart& part = _parts[_index];
            const std::int64_t part_end = _sizes[_index];
            const std::int64_t part_start = _index == 0 ? 0 : _sizes[_index - 1];
            const std::int64_t left = part_end - _sent;
            if (left <= 0) {
                next_part();
                continue;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, room - filled));
            if (part.file.empty()) {
                std::memcpy(buffer + filled, part.bytes.data() + (_sent - part_start), want);
                filled += want;
                _sent += static_cast<std::int64_t>(want);
                continue;
            }
            if (!_file) {
                _file = std::fopen(part.file.c_str(), "rb");
                if (!_file) {
                    _failure = "не удалось открыть файл " + part.file.string() + ": " + errno_text(errno);
                    return CURL_READFUNC_ABORT;
                }
            }
            const std::size_t got = std::fread(buffer + filled, 1, want, _file);
            if (got == 0) {
                _failure = std::ferror(_file) ? "ошибка чтения файла " + part.file.string() + ": " + errno_text(errno)
                                              : "файл " + part.file.string() + " стал короче во время отправки";
                return CURL_READFUNC_ABORT;
            }
            filled += got;
            _sent += static_cast<std::int64_t>(got);
        }
        return filled;
    }

private:
    void next_part()
    {
        if (_file)
            std::fclose(_file);
        _file = nullptr;
        ++_index;
    }

    const std::vector<BodyPart>& _parts;
    std::vector<std::int64_t> _sizes; // running end offsets
    std::int64_t _total = 0;
    std::int64_t _sent = 0;
    std::size_t _index = 0;
    std::FILE* _file = nullptr;
    std::string _failure;
};

// State of one exchange, shared with the libcurl callbacks.
struct Exchange {
    CURL* curl = nullptr;
    const Options* options = nullptr;
    BodyReader* reader = nullptr; // a streamed body
    bool has_body = false;        // a POST or PUT, streamed or from memory
    std::int64_t body_total = 0;  // its length
    std::FILE* sink = nullptr;    // download target, used for 2xx answers only
    std::string sink_failure;
    std::uintmax_t sunk = 0; // bytes written to the sink
    bool too_large = false;  // the sink would pass options->max_download_bytes

    long status = 0;
    std::string reason;
    std::vector<Header> headers;
    std::string body;

    bool cancelled = false;
    bool timed_out = false;
    bool connected = false;
    curl_socket_t socket = CURL_SOCKET_BAD; // the connection's, once opened
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_up = -1;
    curl_off_t last_down = -1;
    std::int64_t reported = -1;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line (after a 100 Continue, or the first one).
        ex->headers.clear();
        ex->reason.clear();
        ex->status = 0;
        const auto first = line.find(' ');
        if (first != std::string_view::npos) {
            const auto second = line.find(' ', first + 1);
            const std::string code(
                line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
            ex->status = std::strtol(code.c_str(), nullptr, 10);
            if (second != std::string_view::npos)
                ex->reason = std::string(line.substr(second + 1));
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    if (ex->sink && ex->status >= 200 && ex->status < 300) {
        const std::uintmax_t cap = ex->options->max_download_bytes;
        if (cap > 0 && (ex->sunk + length > cap)) {
            ex->too_large = true;
            return 0; // CURLE_WRITE_ERROR
        }
        ex->sunk += length;
        if (std::fwrite(data, 1, length, ex->sink) != length) {
            ex->sink_failure = errno_text(errno);
            return 0; // CURLE_WRITE_ERROR
        }
        return length;
    }
    ex->body.append(data, length);
    return length;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user)
{
    return static_cast<Exchange*>(user)->reader->read(buffer, size * count);
}

int on_seek(void* user, curl_off_t offset, int origin)
{
    // libcurl only asks for the start, when it sends the request again.
    if (offset != 0 || origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    static_cast<Exchange*>(user)->reader->rewind();
    return CURL_SEEKFUNC_OK;
}

int on_socket(void* user, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<Exchange*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

// A request given up while its body is still on its way: the connection is
// reset when libcurl closes it, so that the system does not go on sending
// what it holds of the body after the call has returned (the server would
// still be receiving this request while the caller's next one arrives).
void abort_sending(Exchange* ex)
{
    if (!ex->has_body || ex->status > 0 || ex->socket == CURL_SOCKET_BAD)
        return;
    const linger reset{1, 0};
    ::setsockopt(ex->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now)
{
    auto* ex = static_cast<Exchange*>(user);
    if (core::stop_requested(ex->options->cancel)) {
        ex->cancelled = true;
        abort_sending(ex);
        return 1;
    }
    const auto now = Clock::now();
    if (!ex->connected) {
        curl_off_t pretransfer = 0;
        detail::curl_lib().easy_getinfo(ex->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer > 0) {
            // Connecting is bounded by the connect time-out; the idle clock starts now.
            ex->connected = true;
            ex->last_activity = now;
        }
    }
    if (up_now != ex->last_up || down_now != ex->last_down) {
        ex->last_up = up_now;
        ex->last_down = down_now;
        ex->last_activity = now;
    } else if (ex->connected && now - ex->last_activity > ex->options->timeout) {
        ex->timed_out = true;
        abort_sending(ex);
        return 1;
    }
    if (ex->options->progress) {
        const bool uploading = ex->body_total > 0;
        const std::int64_t done = uploading ? up_now : down_now;
        const std::int64_t total = uploading ? up_total : down_total;
        if (done != ex->reported && (done > 0 || total > 0)) {
            ex->reported = done;
            ex->options->progress(done, total);
        }
    }
    return 0;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { detail::curl_lib().slist_free_all(list); }
};

bool has_header(const std::vector<Header>& headers, std::string_view name)
{
    const std::string wanted = file_names::lower_ascii(name);
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return file_names::lower_ascii(h.first) == wanted; });
}

// The reason of a libcurl failure as the user reads it. libcurl's own texts
// are English; the code is named only where no Russian text is known.
std::string reason_of(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "адрес не https";
    case CURLE_URL_MALFORMAT:
        return "неверный адрес сервера";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "не найден прокси-сервер";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "сервер не найден по имени";
    case CURLE_COULDNT_CONNECT:
        return "сервер не принимает соединения";
    case CURLE_SSL_CONNECT_ERROR:
        return "не удалось установить защищённое соединение";
    case CURLE_PEER_FAILED_VERIFICATION:
        return "сертификат сервера не прошёл проверку";
    case CURLE_SSL_CACERT_BADFILE:
        return "не удалось прочитать доверенные сертификаты";
    case CURLE_SSL_CERTPROBLEM:
        return "ошибка сертификата";
    case CURLE_SSL_CIPHER:
        return "сервер не поддерживает нужное шифрование";
    case CURLE_SSL_ISSUER_ERROR:
        return "сертификат сервера выдан не тем центром";
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return "ключ сервера не совпал с ожидаемым";
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "сертификат сервера отозван или не подтверждён";
    case CURLE_SEND_ERROR:
        return "ошибка при отправке данных";
    case CURLE_RECV_ERROR:
        return "ошибка при получении данных";
    case CURLE_GOT_NOTHING:
        return "сервер закрыл соединение без ответа";
    case CURLE_PARTIAL_FILE:
        return "ответ пришёл не полностью";
    case CURLE_OPERATION_TIMEDOUT:
        return "время ожидания истекло";
    case CURLE_OUT_OF_MEMORY:
        return "не хватает памяти";
    case CURLE_BAD_CONTENT_ENCODING:
        return "ответ сервера в неизвестной кодировке сжатия";
    case CURLE_WEIRD_SERVER_REPLY:
        return "сервер ответил не по протоколу HTTP";
    default:
        return "сбой соединения (код libcurl " + std::to_string(static_cast<int>(code)) + ")";
    }
}

std::string ms_text(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " с";
    return std::to_string(ms) + " мс";
}

std::mutex& hook_mutex()
{
    static std::mutex mutex;
    return mutex;
}

detail::AnswerHook& answer_hook()
{
    static detail::AnswerHook hook;
    return hook;
}

// One exchange without redirects.
Response perform_once(const Request& request, std::FILE* sink, const std::string& request_origin)
{
    detail::AnswerHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = answer_hook();
    }
    if (hook) {
        Response response = hook(request);
        if (sink) {
            if (!response.body.empty() && std::fwrite(response.body.data(), 1, response.body.size(), sink) == 0)
                throw Error("не удалось записать загружаемый файл: " + errno_text(errno));
            response.body.clear();
        }
        if (response.url.empty())
            response.url = request.url;
        return response;
    }
    global_init();
    const ServerSettings settings = server_settings();
    std::vector<fs::path> trust_files{ca_bundle_path()};
    trust_files.insert(trust_files.end(), settings.extra_ca_files.begin(), settings.extra_ca_files.end());
    trust_files.insert(trust_files.end(), request.options.extra_ca_files.begin(), request.options.extra_ca_files.end());
    const std::shared_ptr<const Trust> trust = trusted_store(trust_files);
    if (!trust->store) {
        FailureFacts facts;
        facts.curl_code = CURLE_SSL_CACERT_BADFILE;
        facts.unreadable_ca_files = trust->unreadable;
        _throw_failure(_classify_failure(facts));
    }

    const std::string origin = request.own_connection ? std::string() : request_origin;
    HandlePool::Lease lease =
        request.own_connection ? HandlePool::fresh(trust) : HandlePool::instance().take(trust, origin);
    CURL* h = lease.curl.get();

    const Options& options = request.options;
    // A body held in memory is handed to libcurl as it is: one that is small
    // goes out in the same write as the head (the server reads the request
    // at once instead of waiting for a second packet), none is copied.
    const bool has_body = request.method != Method::Get;
    std::optional<BodyReader> reader;
    if (has_body && !request.parts.empty())
        reader.emplace(request.parts);

    Exchange ex;
    ex.curl = h;
    ex.options = &options;
    ex.reader = reader ? &*reader : nullptr;
    ex.has_body = has_body;
    ex.body_total = reader ? reader->total() : has_body ? static_cast<std::int64_t>(request.body.size()) : 0;
    ex.sink = sink;

// Every option is checked: a library that refuses one (the https-only
// rule, the certificate checks, a callback) is not used for the request.
#define LV_SET(option, ...) set_option(h, option, #option, __VA_ARGS__)
    LV_SET(CURLOPT_URL, request.url.c_str());
    LV_SET(CURLOPT_NOSIGNAL, 1L);
    LV_SET(CURLOPT_PROTOCOLS_STR, "https");
    LV_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    LV_SET(CURLOPT_FOLLOWLOCATION, 0L);
    // A kept connection serves only calls without a body and those the server
    // may receive twice: libcurl sends a request again on a fresh connection
    // when a kept one turns out closed. A call on a connection of its own
    // opens one and closes it at its end.
    LV_SET(CURLOPT_MAXCONNECTS, 1L);
    LV_SET(CURLOPT_FRESH_CONNECT, request.own_connection || (has_body && !request.may_repeat) ? 1L : 0L);
    LV_SET(CURLOPT_FORBID_REUSE, request.own_connection ? 1L : 0L);
    LV_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    LV_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    // Trust comes from the shared store alone, never from libcurl's defaults.
    LV_SET(CURLOPT_CAINFO, nullptr);
    LV_SET(CURLOPT_CAPATH, nullptr);
    LV_SET(CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    LV_SET(CURLOPT_SSL_CTX_DATA, trust->store);

    const auto timeout_ms = std::max<long>(1, static_cast<long>(options.timeout.count()));
    LV_SET(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    LV_SET(CURLOPT_NOPROGRESS, 0L);
    LV_SET(CURLOPT_XFERINFOFUNCTION, on_progress);
    LV_SET(CURLOPT_XFERINFODATA, &ex);
    LV_SET(CURLOPT_SOCKOPTFUNCTION, on_socket);
    LV_SET(CURLOPT_SOCKOPTDATA, &ex);
    LV_SET(CURLOPT_HEADERFUNCTION, on_header);
    LV_SET(CURLOPT_HEADERDATA, &ex);
    LV_SET(CURLOPT_WRITEFUNCTION, on_body);
    LV_SET(CURLOPT_WRITEDATA, &ex);
    LV_SET(CURLOPT_BUFFERSIZE, 262144L);
    if (options.user_agent)
        LV_SET(CURLOPT_USERAGENT, options.user_agent->c_str());

    curl_slist* raw_headers = nullptr;
    auto add = [&raw_headers](const std::string& line) {
        curl_slist* next = detail::curl_lib().slist_append(raw_headers, line.c_str());
        if (!next)
            throw Error("не хватает памяти для заголовков запроса");
        raw_headers = next;
    };
    for (const auto& [name, value] : options.headers)
        add(name + ": " + value);
    if (request.bare)
        add("Accept:");
    if (has_body) {
        add("Expect:");
        if (!has_header(options.headers, "Content-Type"))
            add("Content-Type:");
    }
    std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
    if (raw_headers)
        LV_SET(CURLOPT_HTTPHEADER, raw_headers);

    if (reader) {
        LV_SET(CURLOPT_READFUNCTION, on_read);
        LV_SET(CURLOPT_READDATA, &ex);
        if (request.may_repeat) {
            LV_SET(CURLOPT_SEEKFUNCTION, on_seek);
            LV_SET(CURLOPT_SEEKDATA, &ex);
        }
        LV_SET(CURLOPT_UPLOAD_BUFFERSIZE,
               static_cast<long>(std::clamp<std::size_t>(request.send_block, 16384, 2097152)));
        if (request.method == Method::Post) {
            LV_SET(CURLOPT_POST, 1L);
            LV_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader->total()));
        } else {
            LV_SET(CURLOPT_UPLOAD, 1L);
            LV_SET(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(reader->total()));
        }
    } else if (has_body) {
        // Sent again from the start by libcurl itself when a kept connection
        // turns out closed.
        LV_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        LV_SET(CURLOPT_POSTFIELDS, request.body.data());
        if (request.method == Method::Put)
            LV_SET(CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
        LV_SET(CURLOPT_HTTPGET, 1L);
    }

#undef LV_SET

    const CURLcode code = detail::curl_lib().easy_perform(h);

    long request_size = 0;
    detail::curl_lib().easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    if (code == CURLE_OK && !ex.cancelled) {
        if (options.progress) {
            // A last report of the whole, whether or not libcurl gave one.
            curl_off_t done = 0;
            detail::curl_lib().easy_getinfo(h, ex.body_total > 0 ? CURLINFO_SIZE_UPLOAD_T : CURLINFO_SIZE_DOWNLOAD_T,
                                            &done);
            if (done != ex.reported)
                options.progress(done, ex.body_total > 0 ? ex.body_total : done);
        }
        Response response;
        response.status = ex.status;
        response.reason = std::move(ex.reason);
        response.headers = std::move(ex.headers);
        response.body = std::move(ex.body);
        char* effective = nullptr;
        detail::curl_lib().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective ? effective : request.url;
        if (!request.own_connection) {
            lease.origin = origin;
            HandlePool::instance().give_back(std::move(lease));
        }
        return response;
    }
    FailureFacts facts;
    facts.curl_code = static_cast<int>(code);
    facts.cancelled = ex.cancelled;
    facts.timed_out = ex.timed_out;
    facts.head_sent = request_size > 0;
    // The request counts as sent once its head went out and its body was handed over.
    curl_off_t body_sent = 0;
    if (has_body && !reader)
        detail::curl_lib().easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &body_sent);
    facts.sent = request_size > 0 && (reader ? reader->done() : body_sent >= ex.body_total);
    facts.answered = ex.status > 0;
    facts.body_failure = reader ? reader->failure() : std::string();
    facts.too_large = ex.too_large;
    facts.sink_failure = ex.sink_failure;
    facts.timeout = options.timeout;
    facts.max_download_bytes = options.max_download_bytes;
    facts.unreadable_ca_files = trust->unreadable;
    _throw_failure(_classify_failure(facts));
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> header_value(const std::vector<Header>& headers, std::string_view name)
{
    const std::string wanted = file_names::lower_ascii(name);
    for (const auto& [key, value] : headers)
        if (file_names::lower_ascii(key) == wanted)
            return value;
    return std::nullopt;
}

// Resolves a Location value against the address that sent it.
std::string resolve_location(const std::string& base, const std::string& location)
{
    std::string out;
    CURLU* handle = detail::curl_lib().url();
    if (!handle)
        return out;
    if (detail::curl_lib().url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        detail::curl_lib().url_set(handle, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* full = nullptr;
        if (detail::curl_lib().url_get(handle, CURLUPART_URL, &full, 0) == CURLUE_OK)
            out = full;
        detail::curl_lib().free_memory(full);
    }
    detail::curl_lib().url_cleanup(handle);
    return out;
}

Response perform_with_sink(const Request& original, std::FILE* sink)
{
    if (!is_https(original.url))
        throw ConnectError("разрешены только адреса https: " + original.url, false);
    // Copied (body and all) only when a redirect changes it.
    std::optional<Request> redirected;
    const std::string first_origin = origin_of(original.url);
    for (int hop = 0;; ++hop) {
        const Request& current = redirected ? *redirected : original;
        Response response = perform_once(current, sink, hop == 0 ? first_origin : origin_of(current.url));
        if (!is_redirect(response.status))
            return response;
        const auto location = header_value(response.headers, "Location");
        if (!location)
            return response;
        if (hop >= MAX_REDIRECTS)
            throw BadAnswerError("слишком много перенаправлений", false);
        if (!redirected)
            redirected = original;
        Request& request = *redirected;
        const std::string next = resolve_location(request.url, *location);
        if (next.empty() || !is_https(next))
            throw BadAnswerError("перенаправление на адрес не https отклонено: " + *location, false);
        const bool keeps_body = response.status == 307 || response.status == 308;
        const bool has_body = request.method != Method::Get;
        if (has_body && keeps_body && origin_of(next) != first_origin)
            throw BadAnswerError("перенаправление запроса с данными на другой сервер отклонено: " + next, false);
        request.url = next;
        if (has_body && !keeps_body) {
            // 301/302/303 after a POST continue as a GET without the body.
            request.method = Method::Get;
            request.body.clear();
            request.parts.clear();
            auto& headers = request.options.headers;
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [](const Header& hd) {
                                             const std::string name = file_names::lower_ascii(hd.first);
                                             return name == "content-type" || name == "content-length";
                                         }),
                          headers.end());
        }
    }
}

void check_status(const Response& response)
{
    if (response.status >= 400)
        throw StatusError(response.status, response.reason, response.body, detail_of(response.body));
}

Json parse_answer(const Response& response)
{
    if (!core::is_valid_utf8(response.body))
        throw BadAnswerError("ответ сервера не в кодировке UTF-8", false);
    try {
        return Json::parse(response.body);
    } catch (const Json::exception&) {
        // A syntax error, and also a number out of range ("1e999").
        throw BadAnswerError("сервер прислал не JSON", false);
    }
}

Json json_call(Method method, const std::string& url, std::string body, const Options& options,
               const std::string& content_type)
{
    Request request;
    request.method = method;
    request.url = url;
    request.options = options;
    if (method != Method::Get) {
        request.body = std::move(body);
        if (!has_header(request.options.headers, "Content-Type"))
            request.options.headers.emplace_back("Content-Type", content_type);
    }
    return parse_answer(send(request));
}

} // namespace

Failure _classify_failure(const FailureFacts& f)
{
    using Kind = Failure::Kind;
    const auto code = static_cast<CURLcode>(f.curl_code);
    if (f.cancelled)
        return {Kind::cancelled, "запрос отменён", false};
    if (!f.body_failure.empty())
        return {Kind::other, f.body_failure, false};
    if (code == CURLE_WRITE_ERROR && f.too_large)
        return {Kind::bad_answer,
                "файл больше " + formatters::format_size(static_cast<std::int64_t>(f.max_download_bytes)) +
                    " — загрузка остановлена",
                false};
    if (code == CURLE_WRITE_ERROR && !f.sink_failure.empty())
        return {Kind::other, "не удалось записать загружаемый файл: " + f.sink_failure, false};
    Failure out;
    if (f.timed_out) {
        out.timed_out = true;
        if (!f.sent) {
            out.kind = Kind::connect;
            out.message = "время ожидания отправки истекло (" + ms_text(f.timeout) + ")";
        } else {
            out.kind = Kind::bad_answer;
            out.message = f.answered ? "ответ сервера прервался: нет данных " + ms_text(f.timeout)
                                     : "сервер не ответил за " + ms_text(f.timeout);
        }
        return out;
    }
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        out = {Kind::connect, "время ожидания соединения истекло (" + ms_text(f.timeout) + ")", true};
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        out = {Kind::connect, reason_of(code), false};
        break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        if (!f.sent && !f.answered)
            out = {Kind::connect, reason_of(code), false};
        else if (f.answered)
            out = {Kind::bad_answer, "ответ сервера прервался: " + reason_of(code), false};
        else if (code == CURLE_GOT_NOTHING)
            out = {Kind::bad_answer, reason_of(code), false};
        else
            out = {Kind::bad_answer, "сервер закрыл соединение без ответа: " + reason_of(code), false};
        break;
    default:
        out = {f.head_sent ? Kind::bad_answer : Kind::connect, reason_of(code), false};
        break;
    }
    const bool handshake = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
                           code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
                           code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_INVALIDCERTSTATUS;
    if (handshake && !f.unreadable_ca_files.empty()) {
        // Most likely why the server's certificate was refused.
        std::string files;
        for (const auto& file : f.unreadable_ca_files)
            files += (files.empty() ? "" : ", ") + file.string();
        out.message += " (не удалось прочитать файл доверенных сертификатов: " + files + ")";
    }
    return out;
}

void _throw_failure(const Failure& failure)
{
    switch (failure.kind) {
    case Failure::Kind::cancelled:
        throw CancelledError();
    case Failure::Kind::connect:
        throw ConnectError(failure.message, failure.timed_out);
    case Failure::Kind::bad_answer:
        throw BadAnswerError(failure.message, failure.timed_out);
    case Failure::Kind::other:
        break;
    }
    throw Error(failure.message);
}

void detail::set_answer_hook(AnswerHook hook)
{
    std::lock_guard lock(hook_mutex());
    answer_hook() = std::move(hook);
}

Response perform(const Request& request)
{
    return perform_with_sink(request, nullptr);
}

Response send(const Request& request)
{
    Response response = perform(request);
    check_status(response);
    return response;
}

Json get_json(const std::string& url, const Options& options)
{
    return json_call(Method::Get, url, {}, options, {});
}

Json post_json(const std::string& url, const Json& body, const Options& options)
{
    return json_call(Method::Post, url, core::dump_compact(body), options, "application/json");
}

Json put_json(const std::string& url, const Json& body, const Options& options)
{
    return json_call(Method::Put, url, core::dump_compact(body), options, "application/json");
}

Json post_json_text(const std::string& url, const std::string& body_text, const Options& options,
                    const std::string& content_type)
{
    return json_call(Method::Post, url, body_text, options, content_type);
}

Response put_file(const std::string& url, const fs::path& file, const std::string& content_type, const Options& options)
{
    Request request;
    request.method = Method::Put;
    request.url = url;
    request.options = options;
    if (!content_type.empty() && !has_header(request.options.headers, "Content-Type"))
        request.options.headers.emplace_back("Content-Type", content_type);
    request.parts.push_back(BodyPart{{}, file});
    request.bare = true;
    return send(request);
}

Response post_stream(const std::string& url, std::vector<BodyPart> parts, const Options& options)
{
    Request request;
    request.method = Method::Post;
    request.url = url;
    request.options = options;
    request.parts = std::move(parts);
    request.bare = true;
    return send(request);
}

Response download_to_file(const std::string& url, const fs::path& target, const Options& options)
{
    Request request;
    request.url = url;
    request.options = options;
    fs::path partial = target;
    partial += ".part";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file)
        throw fs::filesystem_error("не удалось создать файл", partial, std::error_code(errno, std::generic_category()));
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    try {
        Response response = perform_with_sink(request, file);
        const int closed = std::fclose(file);
        file = nullptr;
        if (closed != 0)
            throw Error("не удалось записать загружаемый файл: " + errno_text(errno));
        check_status(response);
        fs::rename(partial, target);
        return response;
    } catch (...) {
        if (file)
            std::fclose(file);
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
}

std::string percent_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string value_text(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : core::dump_compact(value);
}

std::optional<std::string> detail_of(std::string_view body)
{
    const auto parsed = core::parse_json(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto it = parsed->find("detail");
    if (it == parsed->end())
        return std::nullopt;
    return value_text(*it);
}

fs::path ca_bundle_path()
{
    std::error_code ec;
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env && fs::is_regular_file(env, ec))
        return env;
    try {
        const fs::path shipped = core::paths::get_resource_path("assets", "cacert.pem");
        if (fs::is_regular_file(shipped, ec))
            return shipped;
    } catch (const std::exception&) {
        // no executable folder: fall back on the system bundle
    }
    return "/etc/ssl/certs/ca-certificates.crt";
}

std::string unreadable_extra_ca_text()
{
    std::string names;
    for (const fs::path& file : server_settings().extra_ca_files)
        if (!core::files::read_file(file))
            names += (names.empty() ? "«" : ", «") + core::files::to_utf8(file) + "»";
    if (names.empty())
        return {};
    return "Не удалось прочитать файл доверенных сертификатов " + names +
           " из настройки «extra_ca_files» файла server.json. Проверьте этот файл или уберите его из настройки.";
}

} // namespace core::http
