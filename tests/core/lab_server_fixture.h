#pragma once

// Starts the stand-in lab server for one test (or one test class) on an
// ephemeral loopback port with a fresh state folder, and stops it again.
//
//   LabServerFixture lab;                 // in the test class
//   QVERIFY2(lab.start(), lab.error());   // in initTestCase() or init()
//   lab.install();                        // core::http now talks to it
//   lab.add_fault({{"path", "/api/prices"}, {"status", 500}, {"body", "{}"}});
//   core::Json log = lab.requests();      // what the client sent, raw head included
//
// The stand-in checks every request against the lab protocol and answers a
// deviation with 400 and a detail naming it; a scripted fault answers in its
// place before any check. Sign-up and login bodies come back from requests()
// with their passwords as "***"; raw_requests() asks for them as sent.
//
// The binary is found through the LUMIVAST_LAB_SERVER definition when the test
// sets one, else as lab_server in $LUMIVAST_STAGE_DIR (set by lv_add_test).
// Add `add_dependencies(<test> lab_server)` so it is built first.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/http.h"
#include "core/json_io.h"

#include "spawned_process.h"

class LabServerFixture {
public:
    LabServerFixture() = default;
    ~LabServerFixture() { stop(); }
    LabServerFixture(const LabServerFixture&) = delete;
    LabServerFixture& operator=(const LabServerFixture&) = delete;

    static std::filesystem::path binary()
    {
#ifdef LUMIVAST_LAB_SERVER
        return LUMIVAST_LAB_SERVER;
#else
        const char* stage = std::getenv("LUMIVAST_STAGE_DIR");
        return std::filesystem::path(stage ? stage : ".") / "lab_server";
#endif
    }

    // Starts the server; on failure error() says why. A given state folder is
    // reused (restart tests), else a fresh temporary one is made.
    bool start(const std::filesystem::path& state_dir = {})
    {
        stop();
        _state = state_dir.empty()
                     ? std::filesystem::path(_temp.path().toStdString()) / ("lab_state_" + std::to_string(++_starts))
                     : state_dir;
        _process.setProgram(QString::fromStdString(binary().string()));
        _process.setArguments(
            {"--state", QString::fromStdString(_state.string()), "--port", "0", "--control", "--exit-with-parent"});
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
        if (!_process.waitForStarted(10000))
            return fail("lab_server did not start: " + _process.errorString());
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(20000))
                return fail("lab_server printed no port");
        }
        _port = QString::fromUtf8(_process.readLine()).trimmed().toInt();
        if (_port <= 0)
            return fail("lab_server printed no port");
        std::ifstream token(_state / "control_token");
        std::getline(token, _token);
        if (_token.empty())
            return fail("no control token");
        return true;
    }

    void stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
        core::http::set_server_settings_override(std::nullopt);
    }

    const char* error() const
    {
        return _error.constData();
    }
    int port() const
    {
        return _port;
    }
    std::string base_url() const
    {
        return "https://127.0.0.1:" + std::to_string(_port);
    }
    const std::filesystem::path& state_dir() const
    {
        return _state;
    }
    std::filesystem::path ca_file() const
    {
        return _state / "ca.pem";
    }

    core::http::ServerSettings settings() const
    {
        core::http::ServerSettings settings;
        settings.lab_base_url = base_url();
        settings.gallery_base_url = base_url();
        settings.extra_ca_files = {ca_file()};
        return settings;
    }

    // Points core::http at this server (until stop()).
    void install() const
    {
        core::http::set_server_settings_override(settings());
    }

    // Points core::http at a port where a stand-in listened a moment ago and
    // nothing listens now (connections are refused); install() of a running
    // fixture undoes it. False when no stand-in could be started.
    static bool install_unreachable()
    {
        LabServerFixture gone;
        if (!gone.start())
            return false;
        const core::http::ServerSettings settings = gone.settings();
        gone.stop();
        core::http::set_server_settings_override(settings);
        return true;
    }

    // Writes server.json into a data folder, as the run command does.
    void write_client_config(const std::filesystem::path& data_dir) const
    {
        std::filesystem::create_directories(data_dir);
        const auto s = settings();
        core::write_json_atomic(data_dir / core::http::SERVER_SETTINGS_FILE,
                                core::Json{{"lab_base_url", s.lab_base_url},
                                           {"gallery_base_url", s.gallery_base_url},
                                           {"extra_ca_files", core::Json::array({ca_file().string()})}});
    }

    // Control interface. A fault is {"path", "method"?, "times"? (-1 = until
    // reset), "status"?, "body"?, "content_type"?, "headers"? {name: value},
    // "delay_ms"?, "drop_after"? (body bytes sent before the connection is
    // closed), "stall_ms"? (wait before closing), "process"? (true: the
    // endpoint does its work first and only the answer is the fault's; with
    // no status and body the endpoint's own answer is cut at drop_after)}.
    void add_fault(const core::Json& fault) const
    {
        control(core::http::Method::Post, "/_control/fault", fault);
    }
    void reset() const
    {
        control(core::http::Method::Post, "/_control/reset", core::Json::object());
    }
    // {"client_id", and any of "balance", "status", "fio", "blocked" (true:
    // the account's login answers 403)}.
    void set_account(const core::Json& patch) const
    {
        control(core::http::Method::Post, "/_control/account", patch);
    }
    // The id of the account registered with this phone ("+7" and ten digits);
    // empty when there is none.
    std::string client_id_of(const std::string& phone) const
    {
        const core::Json answer = control(core::http::Method::Get, "/_control/accounts", {});
        for (const core::Json& account : answer["accounts"])
            if (account.value("phone", std::string()) == phone)
                return account.value("client_id", std::string());
        return {};
    }
    // Entries {"method", "target", "path", "version", "raw_head", "headers":
    // [[name, value], ...] in the order sent, "body_size", "body_complete",
    // "body_base64", "body_masked", "remote_port" (the client's end of the
    // connection)}, oldest first. Password values of sign-up
    // and login bodies read "***" (a body that is no JSON object is left out).
    core::Json requests() const
    {
        return control(core::http::Method::Get, "/_control/log", {})["requests"];
    }
    // The same with every body exactly as it arrived, passwords included.
    core::Json raw_requests() const
    {
        return control(core::http::Method::Get, "/_control/log?raw_bodies=1", {})["requests"];
    }
    // {"max_concurrent_chunks"}: the most chunk requests whose clients held
    // their connections open at once since the last reset.
    core::Json stats() const
    {
        return control(core::http::Method::Get, "/_control/stats", {});
    }

    static std::string body_of(const core::Json& entry)
    {
        return QByteArray::fromBase64(QByteArray::fromStdString(entry["body_base64"].get<std::string>())).toStdString();
    }

    // The value of a request header (name compared case-blind), or "<none>".
    static std::string header_of(const core::Json& entry, const std::string& name)
    {
        for (const core::Json& h : entry["headers"])
            if (QString::fromStdString(h[0].get<std::string>())
                    .compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
                return h[1].get<std::string>();
        return "<none>";
    }

    // Registers an account (phone "+7" and ten digits) and returns its client
    // id. The body is written by hand in the sign-up's own form.
    std::string register_account(const std::string& phone = "+79001234567", const std::string& password = "secret")
    {
        core::http::Options options;
        options.extra_ca_files = {ca_file()};
        const std::string body = "{\"fio\": \"Тестовый Клиент\", \"phone\": " + nlohmann::json(phone).dump() +
                                 ", \"email\": \"test@example.org\", \"address\": \"Москва\", \"password\": " +
                                 nlohmann::json(password).dump() + "}";
        const core::Json answer =
            core::http::post_json_text(base_url() + "/api/register", body, options, "application/json; charset=utf-8");
        return answer.at("client_id").get<std::string>();
    }

    // Gallery side. Actions: {"action": "lifetime", "seconds": N} (pre-signed
    // addresses made from now on; negative ones are expired at once),
    // {"action": "vignette_keys_outside", "on": bool}, {"action": "delete",
    // "token": T} (then 404 with a detail), {"action": "order", "token": T,
    // "order": {...}, "own_photos": [{"filename", "base64"}]} (gives order_id).
    core::Json gallery_control(const core::Json& action) const
    {
        return control(core::http::Method::Post, "/_control/gallery", action);
    }
    // {"gallery": the stored record (token, expires_at, record, updates,
    // orders, ...), "objects": ["<token>/<kind>/<name>", ...]}.
    core::Json gallery_state(const std::string& token) const
    {
        return control(core::http::Method::Get, "/_control/gallery?token=" + token, {});
    }
    // The answer to a plain GET of an address of this server (a pre-signed
    // object, the share page), whatever its status.
    core::http::Response fetch(const std::string& url) const
    {
        core::http::Request request;
        request.url = url;
        request.options.timeout = std::chrono::seconds(10);
        request.options.extra_ca_files = {ca_file()};
        return core::http::perform(request);
    }

private:
    bool fail(const QString& why)
    {
        _error = why.toUtf8();
        return false;
    }

    core::Json control(core::http::Method method, const std::string& path, const core::Json& body) const
    {
        core::http::Request request;
        request.method = method;
        request.url = base_url() + path;
        request.options.timeout = std::chrono::seconds(10);
        request.options.extra_ca_files = {ca_file()};
        request.options.headers = {{"X-Lab-Control", _token}};
        if (method != core::http::Method::Get) {
            request.options.headers.emplace_back("Content-Type", "application/json");
            request.body = core::dump_compact(body);
        }
        const auto response = core::http::send(request);
        return core::Json::parse(response.body);
    }

    QTemporaryDir _temp;
#ifdef LV_SPAWN_NOT_QPROCESS
    SpawnedProcess _process; // QProcess's start aborts under ThreadSanitizer
#else
    QProcess _process;
#endif
    std::filesystem::path _state;
    int _port = 0;
    int _starts = 0;
    std::string _token;
    QByteArray _error;
};
