#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_io.h"
#include "core/server_settings.h"
#include "core/stop_flag.h"

// The one HTTPS layer of the program (libcurl behind it). Every call is
// blocking, never retries, and may run on any worker thread (never on the
// interface thread for anything slow). A GET may go over a connection that an
// earlier call to the same server left open (libcurl sends it again on a
// fresh connection when the kept one turns out closed before any answer);
// calls with a body open a new connection unless Request::may_repeat says
// that the server may receive them twice; Request::own_connection asks for
// one that is closed at the call's end.
//
// TLS verification is always on: the server's certificate and host name are
// checked against the shipped CA bundle (ca_bundle_path) plus the extra CA
// files named in the server settings and the call's own; nothing can turn
// verification off. The certificates are parsed once per set of these files
// (paths, sizes and times) and shared by every handshake; a changed set takes
// effect at the next call, and a kept connection serves only calls that trust
// the same set.
// Only https addresses are accepted, also for redirects.
//
// Errors, told apart the way callers build their messages:
//   ConnectError   - the server was not reached: name resolution, refused or
//                    reset connection, TLS or certificate failure, time-out
//                    while connecting or sending, a non-https address, a
//                    server setting that cannot be used (server_settings.h).
//   StatusError    - the server answered with status 400 or more (only from
//                    the checked calls: send, get_json, post_json, ...).
//   BadAnswerError - anything after the request went out: no status line
//                    within the time-out, the connection closed before or
//                    while the answer is read, a body that is not the JSON
//                    asked for, a refused redirect.
//   CancelledError - the caller's cancel flag was raised.
//   LibraryError   - libcurl could not be loaded, is too old, or refused an
//                    option the program sets: nothing was sent. Its what() is
//                    a whole sentence (the installation is incomplete), shown
//                    as it is rather than after a caller's prefix.
// All derive from core::http::Error (a std::runtime_error); what() is a short
// Russian description meant to follow a caller's own prefix.
namespace core::http {

using Header = std::pair<std::string, std::string>;

// Called with (bytes done, bytes total) of the body being sent, or of the
// answer being received (total 0 when the server sent no length).
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class ConnectError final : public Error {
public:
    ConnectError(const std::string& message, bool timed_out) : Error(message), _timed_out(timed_out) {}
    bool timed_out() const { return _timed_out; }

private:
    bool _timed_out = false;
};

class StatusError final : public Error {
public:
    StatusError(long status, std::string reason, std::string body, std::optional<std::string> detail);
    long status() const { return _status; }
    // The reason phrase of the status line exactly as the server sent it.
    const std::string& reason() const { return _reason; }
    // The raw answer body.
    const std::string& body() const { return _body; }
    // The body's "detail" member when the body is a JSON object holding one:
    // a string as it is, any other value as compact JSON text.
    const std::optional<std::string>& detail() const { return _detail; }

private:
    long _status = 0;
    std::string _reason;
    std::string _body;
    std::optional<std::string> _detail;
};

class BadAnswerError final : public Error {
public:
    BadAnswerError(const std::string& message, bool timed_out) : Error(message), _timed_out(timed_out) {}
    bool timed_out() const { return _timed_out; }

private:
    bool _timed_out = false;
};

class CancelledError final : public Error {
public:
    CancelledError() : Error("запрос отменён") {}
};

class LibraryError final : public Error {
public:
    using Error::Error;
};

enum class Method { Get, Post, Put };

// One piece of a streamed request body: either bytes held in memory or the
// whole of a file, read in blocks while sending.
struct BodyPart {
    std::string bytes;
    std::filesystem::path file; // when set, the part is this file's content
};

struct Response {
    long status = 0;
    std::string reason;          // reason phrase of the final status line
    std::vector<Header> headers; // of the final answer, in the order received
    std::string body;            // empty for downloads to a file
    std::string url;             // the address that gave this answer (after redirects)
};

// Per-call options. `timeout` bounds connecting (resolve, TCP, TLS) and each
// wait for data, never the whole exchange: a slow but steady transfer runs on.
struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::optional<std::string> user_agent; // no User-Agent header unless set
    std::vector<Header> headers;           // extra headers, sent in this order
    ProgressFn progress;
    core::StopFlag cancel = nullptr;
    // CA files trusted for this call on top of the bundle and the settings' ones.
    std::vector<std::filesystem::path> extra_ca_files;
    // download_to_file: an answer body longer than this stops the transfer
    // with BadAnswerError "файл больше <size> — загрузка остановлена"; 0: no limit.
    std::uintmax_t max_download_bytes = 0;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    Options options;
    std::string body; // in-memory body (POST/PUT); ignored when `parts` is non-empty
    // Streamed body: sent in blocks of `send_block` bytes with an exact
    // Content-Length (never chunked). The files are measured before sending.
    std::vector<BodyPart> parts;
    std::size_t send_block = 1048576;
    // Bare head: only Host, Content-Length and the headers of `options`
    // (no Accept, no Expect, no default Content-Type). The chunk upload needs it.
    bool bare = false;
    // A connection of its own: opened for this call and closed at its end,
    // never taken from or left for other calls.
    bool own_connection = false;
    // The server may receive this request twice without harm (a pre-signed
    // PUT, a request for an upload address): a call with a body may then go
    // over a kept connection, and is sent again, body and all, on a fresh one
    // when the kept one turns out closed before any answer.
    bool may_repeat = false;
};

// Sends the request and returns the answer whatever its status.
// Throws ConnectError, BadAnswerError, CancelledError.
Response perform(const Request& request);

// As perform, but an answer with status 400 or more throws StatusError.
Response send(const Request& request);

// JSON calls: the answer body must be UTF-8 JSON (else BadAnswerError).
// Bodies are sent as core::dump_compact text with "Content-Type: application/json".
Json get_json(const std::string& url, const Options& options = {});
Json post_json(const std::string& url, const Json& body, const Options& options = {});
Json put_json(const std::string& url, const Json& body, const Options& options = {});
// For a body written in a particular text form; `content_type` goes as given.
Json post_json_text(const std::string& url, const std::string& body_text, const Options& options = {},
                    const std::string& content_type = "application/json");

// PUT of a whole file (pre-signed storage uploads), streamed, exact length.
Response put_file(const std::string& url, const std::filesystem::path& file, const std::string& content_type,
                  const Options& options = {});

// Streamed POST of the given parts with exactly the headers of `options` plus
// Host and Content-Length. Checked like send.
Response post_stream(const std::string& url, std::vector<BodyPart> parts, const Options& options = {});

// Streams a GET answer into "<target>.part" and renames it to `target` (an
// existing file is replaced) once the whole answer arrived with a 2xx status.
// On any failure the partial file is removed and `target` stays as it was.
// Returns the answer with an empty body.
Response download_to_file(const std::string& url, const std::filesystem::path& target, const Options& options = {});

// RFC 3986 percent-encoding of everything but A-Z a-z 0-9 - . _ ~, for ids
// and tokens put into a path segment or a query value.
std::string percent_encode(std::string_view text);

// A value of a server answer as text: a string as it is, any other value
// (null, a number, a list, an object) as compact JSON.
std::string value_text(const Json& value);

// Value of the "detail" member of a JSON object body (as value_text gives
// it); nullopt when the body is no JSON object or has none.
std::optional<std::string> detail_of(std::string_view body);

// The CA bundle every call trusts: $SSL_CERT_FILE when set and present, else
// assets/cacert.pem beside the executable, else the system bundle.
std::filesystem::path ca_bundle_path();

// What the user reads when a file of the settings' "extra_ca_files" cannot be
// read (each one read whole, as every call reads them): the files and the
// setting named; "" when all can. Blocking (reads the files): run it off the
// interface thread.
std::string unreadable_extra_ca_text();

} // namespace core::http
