/*
 * Serves client galleries over HTTPS: their records, their picture objects behind signed
 * addresses, a viewing page and, when enabled, control requests. An upload takes two calls:
 * upload_url returns a signed address with its key, and object_put accepts the picture only if
 * that signature matches. State lives on disk, one folder per token holding gallery.json and an
 * objects tree. Handlers check the request form first where they can, then take the one mutex,
 * load the gallery, change their copy and save it. Errors travel as ApiError exceptions; the page
 * and control handlers turn them into answers themselves.
 */
#include "gallery.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "checks.h"
#include "store.h"

namespace lab {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;

namespace {

constexpr std::string_view JSON_TYPE = "application/json";
constexpr long long DEFAULT_LIFETIME = 900; // seconds a pre-signed address stays valid
// 32u << 20 is 33554432 bytes, the largest body object_put stores.
constexpr std::size_t MAX_OBJECT = 32u << 20;
// An upper bound for tokens taken from requests; the ones made here are 22 characters long.
constexpr std::size_t MAX_TOKEN = 128;

// The members a gallery record may carry, in no particular order; the
// author's two always come last.
const std::set<std::string> RECORD_MEMBERS = {"name",   "source_folder", "days",     "client_info", "products",
                                              "covers", "covers_folder", "vignette", "watermark"};
// Each of these is also in RECORD_MEMBERS. The order decides which missing member is reported
// first.
const std::vector<std::string> REQUIRED_MEMBERS = {"name", "source_folder", "days", "client_info", "products"};

// Wall clock time in whole seconds since the Unix epoch, the unit of the "expires" parameter and
// of the dates in gallery.json.
long long now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats in UTC, so the literal Z is true: 0 gives "1970-01-01T00:00:00Z". That is 20 characters
// and a terminator, which fits the buffer. gmtime_r fills the caller's own struct, so threads do
// not share a result.
std::string iso_z(long long seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Two lower-case digits per byte, high half first: 0xAF becomes "af". Signatures are compared as
// this text, so the letter case matters.
std::string to_hex(const unsigned char* data, std::size_t size)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = DIGITS[data[i] >> 4];
        out[2 * i + 1] = DIGITS[data[i] & 15];
    }
    return out;
}

// 22 characters of the base64url alphabet: the form of a gallery token.
std::string new_token()
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[22];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes");
    std::string out;
    // The alphabet has 64 characters and 256 is a multiple of 64, so masking with 63 keeps every
    // character equally likely.
    for (const unsigned char b : bytes)
        out += ALPHABET[b & 63];
    return out;
}

// Run on tokens from requests before they become a path. With neither a dot nor a slash in the
// accepted set, a token can only name a folder directly under the root.
bool is_token(const std::string& token)
{
    return !token.empty() && token.size() <= MAX_TOKEN && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// One path segment of a storage key: not empty, no "/", "\", "..", no control bytes.
bool is_key_segment(const std::string& name)
{
    // Refuses ".." anywhere in the name, so "a..b.jpg" is turned down too, while "a.b.jpg" passes.
    if (name.empty() || name == "." || name.find("..") != std::string::npos)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

// Percent-encodes a whole key for use in an address. Slashes stay as they are because they
// separate the key's segments; "t/covers/a b.jpg" becomes "t/covers/a%20b.jpg".
std::string encode_segment_path(const std::string& key)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : key) {
        // The unsigned value is needed for the shift below: a byte of a UTF-8 letter may be
        // negative as a char and would give an index outside DIGITS.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        }
    }
    return out;
}

// Escapes both kinds of quotes as well, so the result fits in element text and in quoted
// attributes.
std::string html_escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Decodes base64 without line breaks; nullopt for a length that is not a multiple of four or for
// characters the decoder rejects.
std::optional<std::string> from_base64(const std::string& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int written =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0)
        return std::nullopt;
    // EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero
    // bytes. Each "=" at the end therefore takes one byte off: "QQ==" reports 3 and leaves 1, the
    // letter A.
    std::size_t size = static_cast<std::size_t>(written);
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        --size;
    out.resize(size);
    return out;
}

void answer(Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(dump_compact(body), "application/json");
}

void no_body(const Request& req)
{
    // A chunked body of length zero leaves req.body empty, so the header is looked at as well.
    if (!req.body.empty() || req.has_header("Transfer-Encoding"))
        refuse("Запрос GET не должен нести тело");
}

// Compares only the markers at both ends and decodes nothing. The shortest text that passes is the
// four bytes FF D8 FF D9, and bytes after the closing marker make the check fail.
bool is_jpeg(const std::string& bytes)
{
    return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF &&
           static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF &&
           static_cast<unsigned char>(bytes[bytes.size() - 1]) == 0xD9;
}

// The body of a JSON request of the program: Content-Type application/json,
// no User-Agent, a JSON object.
Json json_object_body(const Request& req)
{
    checks::content_type(req, {JSON_TYPE});
    checks::no_user_agent(req);
    const auto parsed = parse_json(req.body);
    if (!parsed || !parsed->is_object())
        refuse("Тело запроса должно быть объектом JSON");
    return *parsed;
}

// The gallery record of a create or update body: known members of the right
// kinds, the author's client_id and client_name last (trimmed texts).
Json checked_record(const Request& req)
{
    // The last-two test below needs body.items() to yield the members in the order they were sent.
    const Json body = json_object_body(req);
    std::vector<std::string> names;
    for (const auto& [key, value] : body.items())
        names.push_back(key);
    // The size test comes first because names.size() - 2 would wrap around for a shorter list.
    if (names.size() < 2 || names[names.size() - 2] != "client_id" || names.back() != "client_name")
        refuse("client_id и client_name должны идти последними");
    // Stops before the two author members, which are not in RECORD_MEMBERS. Writing i + 2 on the
    // left avoids a subtraction from an unsigned size.
    for (std::size_t i = 0; i + 2 < names.size(); ++i)
        if (!RECORD_MEMBERS.count(names[i]))
            refuse("Неизвестное поле записи галереи: " + shown(names[i]));
    for (const std::string& name : REQUIRED_MEMBERS)
        if (!body.contains(name))
            refuse("Нет поля " + name);
    for (const char* name : {"client_id", "client_name"})
        checks::trimmed(checks::text(body, name), name);
    if (checks::text(body, "name").empty())
        refuse("Пустое имя галереи");
    // Called for the check alone; the text may be empty here, unlike the gallery name.
    checks::text(body, "source_folder");
    checks::text(body, "client_info");
    // The type test must stand first, since get<long long>() on a text would throw a JSON error
    // instead of this refusal. The upper limit of 3650 days keeps the expiry sum in create small.
    if (!body["days"].is_number_integer() || body["days"].get<long long>() < 1 || body["days"].get<long long>() > 3650)
        refuse("days должно быть целым числом от 1");
    // Only the list itself is required; its entries are stored unchecked.
    if (!body["products"].is_array())
        refuse("products должно быть списком");
    if (body.contains("covers")) {
        if (!body["covers"].is_array())
            refuse("covers должно быть списком");
        for (const Json& key : body["covers"])
            if (!key.is_string())
                refuse("covers должно быть списком текстов");
    }
    for (const char* name : {"covers_folder", "vignette", "watermark"})
        if (body.contains(name))
            checks::text(body, name);
    return body;
}

// Must be owned by a shared_ptr: each route captures one, which keeps the service alive as long as
// the server holds its handlers. Handlers run on server threads, so they take _mutex before
// touching galleries or settings. The mutex is not recursive, and the private helpers expect it to
// be held already instead of locking it.
class GalleryService final : public std::enable_shared_from_this<GalleryService> {
public:
    explicit GalleryService(GalleryHooks hooks) : _hooks(std::move(hooks))
    {
        // The signing key is drawn anew for each service object and not written to disk, so
        // addresses handed out before a restart no longer verify, while the galleries remain.
        unsigned char secret[32];
        if (RAND_bytes(secret, sizeof secret) != 1)
            throw std::runtime_error("no random bytes");
        _secret.assign(reinterpret_cast<const char*>(secret), sizeof secret);
        fs::create_directories(root());
    }

    void install(httplib::SSLServer& server)
    {
        // Throws std::bad_weak_ptr if the service is not owned by a shared_ptr.
        auto self = shared_from_this();
        // Turns a member function into a route handler that runs inside the serve hook. An
        // ApiError thrown by the member function leaves it and reaches that hook.
        auto route = [self](void (GalleryService::*handler)(const Request&, Response&)) {
            return [self, handler](const Request& req, Response& res) {
                self->_hooks.serve(req, res, [&] { ((*self).*handler)(req, res); });
            };
        };
        server.Post("/api/gallery/create", route(&GalleryService::create));
        server.Post("/api/gallery/([^/]+)/upload-url", route(&GalleryService::upload_url));
        server.Get("/api/gallery/([^/]+)/orders", route(&GalleryService::orders));
        server.Put("/api/gallery/([^/]+)", route(&GalleryService::update));
        server.Get("/api/gallery/([^/]+)", route(&GalleryService::show));
        // Object keys contain slashes, so this pattern takes the rest of the path, where the
        // gallery patterns stop at one segment.
        server.Put("/s3/(.+)", route(&GalleryService::object_put));
        server.Get("/s3/(.+)", route(&GalleryService::object_get));
        server.Get("/g/([^/]+)", route(&GalleryService::page));
        if (!_hooks.control)
            return;
        // Control routes bypass the serve hook and ask control_allowed instead. When that returns
        // false nothing more is done here, so the hook has to fill in the answer.
        server.Post("/_control/gallery", [self](const Request& req, Response& res) {
            if (self->_hooks.control_allowed(req, res))
                self->control(req, res);
        });
        server.Get("/_control/gallery", [self](const Request& req, Response& res) {
            if (self->_hooks.control_allowed(req, res))
                self->control_state(req, res);
        });
    }

private:
    fs::path root() const { return _hooks.state_dir / "galleries"; }
    fs::path folder(const std::string& token) const { return root() / token; }
    // Asks the hook for the port at each use, so addresses carry the port known when they are
    // built.
    std::string base() const { return "https://127.0.0.1:" + std::to_string(_hooks.port()); }

    // HMAC-SHA256 over method, key, content type and expiry, one per line. Changing any of them
    // changes the result, so an address signed for GET does not allow a PUT, and the expiry in the
    // query cannot be moved.
    std::string signature(const std::string& method, const std::string& key, const std::string& content_type,
                          long long expires) const
    {
        const std::string message = method + "\n" + key + "\n" + content_type + "\n" + std::to_string(expires);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        HMAC(EVP_sha256(), _secret.data(), static_cast<int>(_secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
        return to_hex(digest, size);
    }

    // state lock held
    std::string presign(const std::string& method, const std::string& key, const std::string& content_type) const
    {
        // The expiry is fixed when the address is made: at second 1000 with a lifetime of 900 it
        // is 1900, and a later change of _lifetime does not affect it. The key is signed in plain
        // form and encoded only for the address, so verification needs the decoded key.
        const long long expires = now_seconds() + _lifetime;
        return base() + "/s3/" + encode_segment_path(key) + "?expires=" + std::to_string(expires) +
               "&signature=" + signature(method, key, content_type, expires);
    }

    // The stored gallery (state lock held); 404 for an unknown or deleted one.
    Json live_gallery(const std::string& token) const
    {
        // The token is checked before it becomes part of a path; a malformed one gets the same 404
        // as an unknown one. The result is a copy, so changes to it last only if save is called.
        const auto stored = is_token(token) ? read_json_file(folder(token) / "gallery.json") : std::nullopt;
        if (!stored)
            throw ApiError{404, "Галерея не найдена"};
        // A deleted gallery keeps its gallery.json, which is why it can be told apart from one
        // that never existed. This flag alone decides; expires_at is not consulted.
        if ((*stored)["deleted"].get<bool>())
            throw ApiError{404, "Галерея удалена"};
        return *stored;
    }

    // Replaces the whole file, so the caller must hold the lock from loading the gallery to this
    // call, or a change made in between would be lost.
    void save(const Json& gallery) const
    {
        write_json_atomic(folder(gallery["token"].get<std::string>()) / "gallery.json", gallery);
    }

    // The object's file for a key "<token>/<kind>/<name>" or "<token>/own/<order>/<name>".
    fs::path object_path(const std::string& key) const
    {
        std::vector<std::string> parts;
        // Splits at every slash and keeps empty parts, so "t//a.jpg" yields an empty middle part
        // and is refused below. "t/own/7/a.jpg" yields four parts and ends up as
        // objects/own/7/a.jpg in the folder of t.
        for (std::size_t start = 0;;) {
            const auto slash = key.find('/', start);
            parts.push_back(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
        const bool own = parts.size() == 4 && parts[1] == "own";
        const bool media =
            parts.size() == 3 && (parts[1] == "thumbnails" || parts[1] == "covers" || parts[1] == "vignette");
        // The shape is tested first: only then is parts[0] known to be the token of a complete
        // key. The remaining segments are checked one by one because they become folder and file
        // names.
        if (!(own || media) || !is_token(parts[0]) ||
            !std::all_of(parts.begin() + 1, parts.end(), [](const std::string& p) { return is_key_segment(p); }))
            refuse("Недопустимый ключ объекта: " + shown(key));
        fs::path path = folder(parts[0]) / "objects";
        for (std::size_t i = 1; i < parts.size(); ++i)
            path /= parts[i];
        return path;
    }

    // The answer shared by create, update and show; the last two add members of their own to it.
    Json share_answer(const Json& gallery) const
    {
        const std::string token = gallery["token"].get<std::string>();
        return Json{{"token", token}, {"url", base() + "/g/" + token}, {"expires_at", gallery["expires_at"]}};
    }

    std::vector<std::string> object_names(const std::string& token, const std::string& kind) const
    {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing folder gives an empty range instead of an exception, so a
        // gallery without uploads of this kind has no names.
        for (const auto& entry : fs::directory_iterator(folder(token) / "objects" / kind, ec))
            if (entry.is_regular_file())
                names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting keeps answers stable and makes the first
        // vignette name a defined choice.
        std::sort(names.begin(), names.end());
        return names;
    }

    void create(const Request& req, Response& res)
    {
        const Json record = checked_record(req);
        // Held from the search for a free token until the folder and record exist, so two requests
        // cannot settle on the same token.
        std::lock_guard lock(_mutex);
        std::string token = new_token();
        while (fs::exists(folder(token)))
            token = new_token();
        fs::create_directories(folder(token));
        const long long now = now_seconds();
        // The expiry counts from creation: days = 2 adds 172800 seconds. Order numbers start at 1
        // and are handed out by place_order.
        Json gallery{{"token", token},
                     {"created_at", iso_z(now)},
                     {"expires_at", iso_z(now + record["days"].get<long long>() * 86400)},
                     {"deleted", false},
                     {"record", record},
                     {"updates", 0},
                     {"next_order_number", 1},
                     {"orders", Json::array()}};
        save(gallery);
        answer(res, 200, share_answer(gallery));
    }

    void update(const Request& req, Response& res)
    {
        const Json record = checked_record(req);
        std::lock_guard lock(_mutex);
        Json gallery = live_gallery(req.matches[1]);
        // The new record replaces the old one whole, so an optional member left out of the body is
        // gone. The token, both dates and the orders stay, and a changed "days" does not move
        // expires_at.
        gallery["record"] = record;
        gallery["updates"] = gallery["updates"].get<long long>() + 1;
        // Every update as it came, oldest first (the identity backfill's PUTs).
        if (!gallery.contains("puts"))
            gallery["puts"] = Json::array();
        gallery["puts"].push_back(record);
        save(gallery);
        Json out = share_answer(gallery);
        out["updated"] = true;
        answer(res, 200, out);
    }

    void show(const Request& req, Response& res)
    {
        no_body(req);
        checks::no_user_agent(req);
        std::lock_guard lock(_mutex);
        const Json gallery = live_gallery(req.matches[1]);
        const std::string token = gallery["token"].get<std::string>();
        Json out = share_answer(gallery);
        out["name"] = gallery["record"]["name"];
        Json photos = Json::array();
        // Thumbnails come with signed addresses, made afresh for each request; covers and the
        // vignette below are given as bare keys.
        for (const std::string& name : object_names(token, "thumbnails"))
            photos.push_back(
                Json{{"filename", name}, {"thumbnail_url", presign("GET", token + "/thumbnails/" + name, "")}});
        out["photos"] = photos;
        Json covers = Json::array();
        for (const std::string& name : object_names(token, "covers"))
            covers.push_back(token + "/covers/" + name);
        out["covers"] = covers;
        const auto vignette = object_names(token, "vignette");
        // Null when there is no vignette; with several, the first by name.
        out["vignette"] = vignette.empty() ? Json() : Json(token + "/vignette/" + vignette.front());
        answer(res, 200, out);
    }

    void upload_url(const Request& req, Response& res)
    {
        const Json body = json_object_body(req);
        // "filename", then "width", "height", "kind", each optional, in this order.
        static const std::vector<std::string> order = {"filename", "width", "height", "kind"};
        // The position only moves forward. For filename, kind it goes to 1, skips width and height
        // and ends at 4. For filename, height, width it stands at 3 after height, finds no width
        // from there on and refuses. The same search rejects unknown names. A missing filename
        // passes this loop and is left to the check that follows it.
        std::size_t at = 0;
        for (const auto& [key, value] : body.items()) {
            while (at < order.size() && order[at] != key)
                ++at;
            if (at == order.size())
                refuse("Поля запроса адреса: filename, width?, height?, kind? в этом порядке; пришло " + shown(key));
            ++at;
        }
        const std::string filename = checks::text(body, "filename");
        if (filename.find('/') != std::string::npos || filename.find("..") != std::string::npos ||
            !is_key_segment(filename))
            refuse("Недопустимое имя файла: " + shown(filename));
        for (const char* size : {"width", "height"})
            if (body.contains(size) && (!body[size].is_number_integer() || body[size].get<long long>() < 0))
                refuse(std::string(size) + " должно быть целым неотрицательным числом");
        // Thumbnails are chosen by leaving "kind" out; sending "thumbnails" as the kind is
        // refused.
        std::string kind = "thumbnails";
        if (body.contains("kind")) {
            const std::string given = checks::text(body, "kind");
            if (given != "covers" && given != "vignette")
                refuse("kind должно быть covers или vignette, пришло " + shown(given));
            kind = given;
        }
        std::lock_guard lock(_mutex);
        const Json gallery = live_gallery(req.matches[1]);
        const std::string token = gallery["token"].get<std::string>();
        // With this control setting on, a vignette gets a key under covers. The replacement comes
        // before the key is built, so the signature and the returned key agree.
        if (kind == "vignette" && _vignette_outside)
            kind = "covers";
        const std::string key = token + "/" + kind + "/" + filename;
        // The type is part of the signature: the upload has to send exactly image/jpeg as its
        // Content-Type, or object_put answers 403.
        answer(res, 200, Json{{"upload_url", presign("PUT", key, "image/jpeg")}, {"key", key}});
    }

    // 403 unless the address is signed for this request and still valid.
    void verify_signature(const Request& req, const std::string& key, const std::string& content_type) const
    {
        const std::string expires_text = req.get_param_value("expires");
        const std::string given = req.get_param_value("signature");
        // Digits only and at most 18 of them, which always fits a long long, so std::stoll below
        // can neither fail nor overflow.
        if (expires_text.empty() || expires_text.size() > 18 ||
            !std::all_of(expires_text.begin(), expires_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw ApiError{403, "Адрес не подписан"};
        const long long expires = std::stoll(expires_text);
        const std::string expected = signature(req.method, key, content_type, expires);
        // CRYPTO_memcmp takes one length for both sides, so the sizes are compared first. Its
        // running time does not depend on where the texts differ.
        if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
            throw ApiError{403, "Подпись адреса не подходит к запросу"};
        // Looked at after the signature, so an altered expiry is reported as a wrong signature.
        // The last second still counts: an address with expires 1900 works at 1900 and fails at
        // 1901.
        if (expires < now_seconds())
            throw ApiError{403, "Срок действия адреса истёк"};
    }

    void object_put(const Request& req, Response& res)
    {
        const std::string key = req.matches[1];
        std::lock_guard lock(_mutex);
        // The type the client sent goes into the check, not a fixed one. The signature comes
        // before the header and body checks, so their refusals are seen only with a valid address.
        verify_signature(req, key, req.get_header_value("Content-Type"));
        // A bare PUT: Host, Content-Length and Content-Type, each once, nothing else.
        std::map<std::string, int> seen;
        for (const auto& [name, value] : req.headers) {
            // Header names do not depend on letter case, so "Host" and "HOST" have to count as the
            // same one.
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port")
                continue; // added by the server library, not sent
            if (lower != "host" && lower != "content-length" && lower != "content-type")
                refuse("Лишний заголовок в загрузке: " + shown(name) + ": " + shown(value));
            if (++seen[lower] > 1)
                refuse("Заголовок дважды: " + shown(name));
        }
        // Only three names can get into the map, so a size of three means that none is missing.
        if (seen.size() != 3)
            refuse("Загрузка должна нести Host, Content-Length и Content-Type");
        if (req.body.size() > MAX_OBJECT || !is_jpeg(req.body))
            refuse("Тело загрузки не JPEG");
        const fs::path path = object_path(key);
        // Called for its exception only. It has to run before the folders are made, or an address
        // signed earlier could bring back the objects folder of a deleted gallery.
        live_gallery(key.substr(0, key.find('/')));
        fs::create_directories(path.parent_path());
        write_file_atomic(path, req.body);
        res.status = 200;
    }

    void object_get(const Request& req, Response& res)
    {
        no_body(req);
        const std::string key = req.matches[1];
        std::lock_guard lock(_mutex);
        // Addresses for reading are signed with an empty content type, so the same empty text is
        // needed here.
        verify_signature(req, key, "");
        // The gallery itself is not loaded; once deletion has removed the objects, this lookup
        // ends in the 404 below.
        const auto bytes = read_file(object_path(key));
        if (!bytes)
            throw ApiError{404, "Объект не найден"};
        res.status = 200;
        res.set_content(*bytes, "image/jpeg");
    }

    void orders(const Request& req, Response& res)
    {
        no_body(req);
        checks::no_user_agent(req);
        std::lock_guard lock(_mutex);
        const Json gallery = live_gallery(req.matches[1]);
        // A copy: the addresses added below go into the answer and are not saved, since they would
        // expire in the file.
        Json list = gallery["orders"];
        auto sign = [&](Json& own) {
            if (!own.is_array())
                return;
            for (Json& photo : own)
                if (photo.is_object() && photo.contains("key"))
                    photo["url"] = presign("GET", photo["key"].get<std::string>(), "");
        };
        for (Json& order : list) {
            if (order.contains("own_photos"))
                sign(order["own_photos"]);
            if (order.contains("book") && order["book"].is_object() && order["book"].contains("own_photos"))
                sign(order["book"]["own_photos"]);
        }
        answer(res, 200, Json{{"token", gallery["token"]}, {"orders", list}, {"count", list.size()}});
    }

    void page(const Request& req, Response& res)
    {
        std::lock_guard lock(_mutex);
        Json gallery;
        // Catches the error here because a browser should see a readable page with the right
        // status. Only the lookup is covered; anything thrown later leaves the handler.
        try {
            gallery = live_gallery(req.matches[1]);
        } catch (const ApiError& e) {
            res.status = e.status;
            res.set_content("<!DOCTYPE html><html><body><p>" + html_escape(e.detail.get<std::string>()) +
                                "</p></body></html>",
                            "text/html; charset=utf-8");
            return;
        }
        const std::string token = gallery["token"].get<std::string>();
        const std::string title = html_escape(gallery["record"]["name"].get<std::string>());
        std::string html = "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + title +
                           "</title>\n<style>body{font-family:sans-serif;background:#222;color:#eee}"
                           "img{margin:4px;max-height:240px}</style></head>\n<body><h1>" +
                           title + "</h1>\n<p>До " + html_escape(gallery["expires_at"].get<std::string>()) +
                           "</p>\n<div>\n";
        for (const std::string& name : object_names(token, "thumbnails"))
            html += "<figure style=\"display:inline-block\"><img src=\"" +
                    html_escape(presign("GET", token + "/thumbnails/" + name, "")) + "\" alt=\"" + html_escape(name) +
                    "\"><figcaption>" + html_escape(name) + "</figcaption></figure>\n";
        html += "</div>\n";
        // Covers and the vignette as links (the thumbnails stay the page's only
        // pictures) and the watermark text, so that the media actions show.
        for (const auto& [kind, heading] : {std::pair<std::string, std::string>{"covers", "Обложки"},
                                            std::pair<std::string, std::string>{"vignette", "Виньетка"}}) {
            const auto names = object_names(token, kind);
            if (names.empty())
                continue;
            html += "<h2>" + heading + "</h2>\n<ul>\n";
            for (const std::string& name : names)
                html += "<li><a href=\"" + html_escape(presign("GET", token + "/" + kind + "/" + name, "")) + "\">" +
                        html_escape(kind + "/" + name) + "</a></li>\n";
            html += "</ul>\n";
        }
        // Both branches give a value, so this is a copy, or null without a watermark, and the
        // const reference keeps it alive to the end of the function.
        const Json& mark = gallery["record"].contains("watermark") ? gallery["record"]["watermark"] : Json();
        if (mark.is_string() && !mark.get<std::string>().empty())
            html += "<p>Вотермарк: " + html_escape(mark.get<std::string>()) + "</p>\n";
        html += "</body></html>\n";
        res.status = 200;
        res.set_content(html, "text/html; charset=utf-8");
    }

    void control(const Request& req, Response& res)
    {
        const auto body = parse_json(req.body);
        if (!body || !body->is_object() || !(*body)["action"].is_string())
            return answer(res, 400, Json{{"detail", "object with action expected"}});
        const std::string action = (*body)["action"].get<std::string>();
        std::lock_guard lock(_mutex);
        // These requests do not run inside the serve hook, so errors are turned into answers here.
        // A missing or mistyped member read with at() or get() throws Json::exception and becomes
        // a 400.
        try {
            if (action == "lifetime") {
                // Applies to addresses signed from now on. A value of -1 makes addresses that have
                // expired as soon as they are issued. Both settings live in memory and return to
                // their defaults with a new service.
                _lifetime = body->at("seconds").get<long long>();
                return answer(res, 200, Json{{"ok", true}});
            }
            if (action == "vignette_keys_outside") {
                _vignette_outside = body->at("on").get<bool>();
                return answer(res, 200, Json{{"ok", true}});
            }
            // The actions from here on need a live gallery, so deleting one a second time gives
            // 404.
            Json gallery = live_gallery(body->at("token").get<std::string>());
            if (action == "delete") {
                gallery["deleted"] = true;
                // Saved before the files are removed: if the removal fails, which is ignored, the
                // gallery already counts as deleted.
                save(gallery);
                std::error_code ignored;
                fs::remove_all(folder(gallery["token"].get<std::string>()) / "objects", ignored);
                return answer(res, 200, Json{{"ok", true}});
            }
            if (action == "order")
                return answer(res, 200, place_order(gallery, *body));
        } catch (const ApiError& e) {
            return answer(res, e.status, Json{{"detail", e.detail}});
        } catch (const Json::exception& e) {
            return answer(res, 400, Json{{"detail", std::string("bad control request: ") + e.what()}});
        }
        answer(res, 400, Json{{"detail", "unknown action " + action}});
    }

    // {"order": {...}, "own_photos": [{"filename", "base64"} or an entry kept
    // as given], "own_in_book"?: bool}: the order is kept as given, with an
    // order_id and order_number when it has none, and its own photos stored
    // as objects under "<token>/own/<order_id>/", listed in the order's
    // "own_photos" (or its book's with own_in_book) and given pre-signed
    // addresses each time the orders are read.
    Json place_order(Json& gallery, const Json& body)
    {
        Json order = body.value("order", Json::object());
        if (!order.is_object())
            throw ApiError{400, "order must be an object"};
        const std::string token = gallery["token"].get<std::string>();
        if (!order.contains("order_id"))
            order["order_id"] = to_hex(reinterpret_cast<const unsigned char*>(new_token().data()), 6);
        if (!order.contains("order_number")) {
            // The counter moves only when a number is handed out; an order that brings its own
            // leaves it alone.
            order["order_number"] = gallery["next_order_number"];
            gallery["next_order_number"] = gallery["next_order_number"].get<long long>() + 1;
        }
        // The id becomes a folder name and need not be a text: the number 17 gives the folder
        // "17", while the order itself keeps 17 as a number.
        const std::string order_id =
            order["order_id"].is_string() ? order["order_id"].get<std::string>() : dump_compact(order["order_id"]);
        if (!is_key_segment(order_id))
            throw ApiError{400, "order_id cannot name a folder"};
        if (body.contains("own_photos")) {
            Json own = Json::array();
            for (const Json& photo : body["own_photos"]) {
                if (!photo.contains("base64")) {
                    own.push_back(photo); // an entry as given ("url" of its own, or none)
                    continue;
                }
                const std::string name = photo.at("filename").get<std::string>();
                const auto bytes = from_base64(photo.at("base64").get<std::string>());
                if (!bytes || !is_key_segment(name))
                    throw ApiError{400, "own photo needs a plain filename and base64 content"};
                // Two photos with the same filename in one order get the same key, and so the same
                // file.
                const std::string key = token + "/own/" + order_id + "/" + name;
                const fs::path path = object_path(key);
                // For own photos each order has its own folder, which does not exist before the
                // first photo is written.
                fs::create_directories(path.parent_path());
                write_file_atomic(path, *bytes);
                own.push_back(Json{{"filename", name}, {"key", key}});
            }
            if (body.value("own_in_book", false)) {
                if (!order.contains("book") || !order["book"].is_object())
                    throw ApiError{400, "own_in_book needs a book object"};
                // The list moves into the book and the order gets none of its own; orders looks in
                // both places when it signs.
                order["book"]["own_photos"] = own;
            } else {
                order["own_photos"] = own;
            }
        }
        gallery["orders"].push_back(order);
        // The only save in this function, so an exception above leaves the stored gallery without
        // the order and the number counter unchanged.
        save(gallery);
        return Json{{"order_id", order["order_id"]}, {"order_number", order["order_number"]}};
    }

    // GET ?token=T: the stored gallery and the keys of its objects; without
    // a token the tokens known.
    void control_state(const Request& req, Response& res)
    {
        std::lock_guard lock(_mutex);
        const std::string token = req.get_param_value("token");
        if (token.empty()) {
            Json tokens = Json::array();
            std::error_code ec;
            // Lists folder names, which includes deleted galleries because their folders remain.
            for (const auto& entry : fs::directory_iterator(root(), ec))
                tokens.push_back(entry.path().filename().string());
            return answer(res, 200, Json{{"tokens", tokens}});
        }
        // Reads the file directly instead of through live_gallery, so a deleted gallery can still
        // be inspected.
        const auto stored = is_token(token) ? read_json_file(folder(token) / "gallery.json") : std::nullopt;
        if (!stored)
            return answer(res, 404, Json{{"detail", "no such gallery"}});
        Json objects = Json::array();
        std::error_code ec;
        const fs::path base_dir = folder(token) / "objects";
        // A missing objects folder makes the iterator equal to the end at once, which gives an
        // empty list.
        for (auto it = fs::recursive_directory_iterator(base_dir, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file())
                objects.push_back(token + "/" + fs::relative(it->path(), base_dir).string());
        std::sort(objects.begin(), objects.end());
        answer(res, 200, Json{{"gallery", *stored}, {"objects", objects}});
    }

    GalleryHooks _hooks;
    // Raw bytes, not text. Written only in the constructor, so reading it needs no lock.
    std::string _secret;
    mutable std::mutex _mutex; // galleries, objects, the settings below
    // Added to the current time by presign; set by the "lifetime" control action.
    long long _lifetime = DEFAULT_LIFETIME;
    // Set by "vignette_keys_outside"; read only when upload_url picks the kind of a key.
    bool _vignette_outside = false;
};

} // namespace

void install_gallery(httplib::SSLServer& server, GalleryHooks hooks)
{
    // The local shared_ptr ends with this statement; the copies held by the routes keep the
    // service alive.
    std::make_shared<GalleryService>(std::move(hooks))->install(server);
}

} // namespace lab
