#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "store.h"

namespace lab {

// The stand-in lab server: the lab's HTTPS protocol on 127.0.0.1, state kept
// in one folder (accounts, uploads, orders, price lists), and, when asked for,
// a control interface under /_control/ for scripted faults and the log of the
// requests received. Every request is checked against the protocol (headers,
// member order, body rows) and a deviation is answered with 400 and a detail
// naming it. Handlers run on cpp-httplib's worker threads; one mutex guards
// the state.
class LabServer final {
public:
    struct Config {
        std::filesystem::path state_dir;
        bool control = false; // the control interface and the request log
    };

    // The largest chunk the upload takes (the program's chunk size).
    static constexpr std::uint64_t MAX_CHUNK = 104857600;

    explicit LabServer(Config config);
    ~LabServer();
    LabServer(const LabServer&) = delete;
    LabServer& operator=(const LabServer&) = delete;

    // Binds 127.0.0.1:port (0 = any free port); returns the port or -1.
    int bind(int port);
    // Serves until stop(); returns false when serving failed.
    bool run();
    void stop();

    const std::filesystem::path& ca_file() const { return _ca_file; }

private:
    struct Fault {
        std::string method; // empty = any
        std::string path;
        int times = -1; // -1 = until reset
        std::optional<int> status;
        std::string body;
        std::string content_type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        int delay_ms = 0;
        long long drop_after = -1; // send this many body bytes, then close
        int stall_ms = 0;          // wait before closing
        // The endpoint handles the request first (an upload is recorded, an
        // order charged) and only its answer is replaced: by the fault's
        // status and body, or, with neither given, by the handler's own answer
        // cut after drop_after bytes.
        bool process = false;
    };

    struct LogEntry {
        Json entry;       // everything but the body
        std::string body; // as it arrived (up to the log's limit)
    };

    void install_routes();
    void install_control();
    // Runs one endpoint: scripted fault or the handler, then the log entry.
    // `drain` reads a streamed body that a fault leaves unread.
    void serve(const httplib::Request& req, httplib::Response& res, const std::function<void()>& handler,
               const std::function<void()>& drain);
    std::optional<Fault> take_fault(const std::string& method, const std::string& path);
    void apply_fault(const Fault& fault, httplib::Response& res);
    void record(const httplib::Request& req);
    Json log_json(bool raw_bodies);
    void wait_ms(int ms);
    bool control_allowed(const httplib::Request& req, httplib::Response& res);

    // endpoints
    void api_register(const httplib::Request& req, httplib::Response& res);
    void api_login(const httplib::Request& req, httplib::Response& res);
    void api_client(const httplib::Request& req, httplib::Response& res);
    void api_my_orders(const httplib::Request& req, httplib::Response& res);
    void api_upload_init(const httplib::Request& req, httplib::Response& res);
    void api_upload_chunk(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void api_upload_finish(const httplib::Request& req, httplib::Response& res);

    // The record of an open upload (state lock held); 400 for an id that
    // init did not issue or whose upload is finished.
    Json open_upload(const std::string& upload_id);
    Json load_accounts();
    void save_accounts(const Json& accounts);
    void serve_file(const std::string& name, httplib::Response& res);
    void seed_files();

    Config _config;
    std::filesystem::path _ca_file;
    std::unique_ptr<httplib::SSLServer> _server;
    std::string _control_token;
    int _port = 0;

    std::mutex _state_mutex; // accounts.json, uploads, orders
    std::mutex _control_mutex;
    std::vector<Fault> _faults;
    std::vector<LogEntry> _log;
    // Chunk requests being served, by socket; the most that were live at
    // once (a request counts while its client has not closed or reset its
    // connection). Guarded by _control_mutex.
    std::vector<int> _chunk_sockets;
    int _max_concurrent_chunks = 0;
    // Marks a chunk request from its arrival to its answer.
    class ChunkInFlight;

    std::mutex _stop_mutex;
    std::condition_variable _stop_cv;
    bool _stopping = false;
};

} // namespace lab
