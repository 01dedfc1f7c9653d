#include "core/orders_history.h"

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/http.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/paths.h"
#include "core/values.h"

#include <ctime>

namespace core::orders_history {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text)
{
    return order_folder::trim_unicode_space(text);
}

// "orders" is always a list for the orders tab: missing or of another kind
// gives an empty one.
void ensure_orders_list(Json& record)
{
    if (!record.contains("orders") || !record["orders"].is_array())
        record["orders"] = Json::array();
}

} // namespace

Json _empty()
{
    return Json{{"orders", Json::array()}, {"last_sync", nullptr}, {"total_orders", 0}, {"total_sum", 0}};
}

std::string _iso_utc(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    long fraction = static_cast<long>(micros % 1000000);
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = text;
    if (fraction != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", fraction);
        out += frac;
    }
    return out + "+00:00";
}

fs::path user_dir(const std::string& client_id)
{
    std::string name = trim(client_id);
    if (name.empty())
        name = "_anonymous";
    for (char& c : name)
        if (c == '/' || c == '\\')
            c = '_';
    if (name.find_first_not_of('.') == std::string::npos)
        name.assign(name.size(), '_');
    paths::ensure_app_data_dir();
    const fs::path dir = paths::get_app_data_dir() / "galleries" / files::from_utf8(name);
    fs::create_directories(dir);
    return dir;
}

std::string _current_client_id()
{
    try {
        const std::optional<Json> record = client_config::load_client_data();
        if (!record || !record->is_object())
            return "";
        const Json& id = values::member(*record, "client_id");
        return values::truthy(id) ? trim(values::to_text(id)) : "";
    } catch (const std::exception&) {
        return "";
    }
}

fs::path _history_path(const std::string& client_id)
{
    std::string id = trim(client_id);
    if (id.empty())
        id = _current_client_id();
    return user_dir(id) / HISTORY_FILENAME;
}

Json _read_history(const std::string& client_id)
{
    try {
        const std::optional<Json> stored = read_json_file(_history_path(client_id));
        if (!stored || !stored->is_object())
            return _empty();
        Json record = *stored;
        ensure_orders_list(record);
        return record;
    } catch (const std::exception& e) {
        log_line("orders", std::string("кэш истории заказов не прочитан: ") + e.what());
        return _empty();
    }
}

bool _write_history(const Json& data, const std::string& client_id)
{
    try {
        write_json_atomic(_history_path(client_id), data, 0600);
        return true;
    } catch (const std::exception& e) {
        log_line("orders", std::string("кэш истории заказов не записан: ") + e.what());
        return false;
    }
}

Json load_cached_orders(const std::string& client_id)
{
    return _read_history(client_id);
}

std::optional<Json> fetch_from_server(const std::string& client_id, std::chrono::seconds timeout)
{
    try {
        http::Request request;
        request.url = http::lab_base_url() + "/api/my-orders?client_id=" + http::percent_encode(client_id);
        request.options.timeout = timeout;
        request.options.user_agent = HISTORY_USER_AGENT;
        const http::Response response = http::perform(request);
        if (response.status < 200 || response.status > 299)
            return std::nullopt;
        return parse_json(response.body);
    } catch (const std::exception& e) {
        log_line("orders", std::string("история заказов не получена: ") + e.what());
        return std::nullopt;
    }
}

Json sync_orders(const std::string& client_id)
{
    const std::optional<Json> answer = fetch_from_server(client_id);
    if (!answer || !answer->is_object())
        return _read_history(client_id);
    Json record = Json::object();
    record["orders"] = answer->contains("orders") ? (*answer)["orders"] : Json::array();
    ensure_orders_list(record);
    record["last_sync"] = _iso_utc(std::chrono::system_clock::now());
    record["total_orders"] = answer->contains("total_orders") ? (*answer)["total_orders"] : Json(0);
    record["total_sum"] = answer->contains("total_sum") ? (*answer)["total_sum"] : Json(0);
    _write_history(record, client_id);
    return record;
}

} // namespace core::orders_history
