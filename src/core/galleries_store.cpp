#include "core/galleries_store.h"

#include <algorithm>

#include <QDateTime>
#include <QString>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/paths.h"
#include "core/values.h"

namespace core::galleries_store {

namespace fs = std::filesystem;

namespace {

constexpr unsigned ACCOUNT_DIR_MODE = 0700;

std::string trim(std::string_view text)
{
    return order_folder::trim_unicode_space(text);
}

bool has_name(const Json& record)
{
    return record.is_object() && values::truthy(values::member(record, "name"));
}

bool name_is(const Json& record, const std::string& name)
{
    const Json& stored = values::member(record, "name");
    return stored.is_string() && stored.get<std::string>() == name;
}

bool token_ok(const Json& record)
{
    const Json& token = values::member(record, "token");
    return token.is_string() && is_valid_token(token.get<std::string>());
}

// Sets every member of `updates` on `record`: existing members keep their
// place, new ones follow.
void merge_into(Json& record, const Json& updates)
{
    for (const auto& [key, value] : updates.items())
        record[key] = value;
}

bool expired_at(const Json& expires_at, std::chrono::system_clock::time_point now)
{
    if (!values::truthy(expires_at) || !expires_at.is_string())
        return false;
    QString text = QString::fromStdString(expires_at.get<std::string>());
    text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Without an offset the moment cannot be compared with UTC: never expired.
    if (!moment.isValid() || (moment.timeSpec() != Qt::OffsetFromUTC && moment.timeSpec() != Qt::UTC))
        return false;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return moment.toMSecsSinceEpoch() < now_ms;
}

} // namespace

bool is_valid_token(std::string_view token)
{
    if (token.empty() || token.size() > 128)
        return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string _current_client_id()
{
    try {
        const std::optional<Json> record = client_config::load_client_data();
        if (!record || !record->is_object())
            return {};
        const Json& id = values::member(*record, "client_id");
        if (id.is_null() || (id.is_string() && id.get<std::string>().empty()))
            return {};
        return trim(values::to_text(id));
    } catch (const std::exception& e) {
        log_error("galleries_store", std::string("client record unreadable: ") + e.what());
        return {};
    }
}

fs::path user_dir(const std::string& client_id)
{
    std::string name = trim(client_id);
    if (name.empty())
        name = "_anonymous";
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; }))
        std::replace(name.begin(), name.end(), '.', '_');
    const fs::path dir = paths::ensure_app_data_dir() / "galleries" / files::from_utf8(name);
    files::ensure_dir(dir, ACCOUNT_DIR_MODE);
    return dir;
}

fs::path get_store_path()
{
    return user_dir(_current_client_id()) / STORE_FILENAME;
}

std::vector<Json> load_galleries()
{
    std::vector<Json> out;
    const std::optional<Json> stored = read_json_file(get_store_path());
    if (!stored || !stored->is_object())
        return out;
    const Json& list = values::member(*stored, "galleries");
    if (!list.is_array())
        return out;
    for (const Json& record : list)
        if (has_name(record))
            out.push_back(record);
    return out;
}

bool save_galleries(const std::vector<Json>& galleries)
{
    const fs::path path = get_store_path();
    Json document = Json::object();
    document["version"] = STORE_VERSION;
    document["galleries"] = Json::array();
    for (const Json& record : galleries)
        document["galleries"].push_back(record);
    try {
        write_json_atomic(path, document, 0600);
        return true;
    } catch (const fs::filesystem_error& e) {
        std::string reason = files::describe(e);
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        log_error("galleries_store", "galleries.json not written: " + reason);
    } catch (const std::exception& e) {
        log_error("galleries_store", std::string("galleries.json not written: ") + e.what());
    }
    // The writer removes its own temporary file; this covers one left by a
    // failure before it was reached.
    fs::path tmp = path;
    tmp += ".tmp";
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(tmp, ignored)))
        fs::remove(tmp, ignored);
    return false;
}

std::optional<Json> get_gallery(const std::string& name)
{
    for (Json& record : load_galleries())
        if (name_is(record, name))
            return std::move(record);
    return std::nullopt;
}

bool add_gallery(const Json& gallery)
{
    if (!has_name(gallery))
        return false;
    const std::string name = values::to_text(gallery["name"]);
    std::vector<Json> list = load_galleries();
    for (Json& record : list) {
        if (!name_is(record, name))
            continue;
        Json merged = record;
        merge_into(merged, gallery);
        if (!token_ok(merged))
            return false;
        record = std::move(merged);
        return save_galleries(list);
    }
    if (!token_ok(gallery))
        return false;
    list.push_back(gallery);
    return save_galleries(list);
}

bool update_gallery(const std::string& name, const Json& updates)
{
    if (name.empty() || !updates.is_object())
        return false;
    if (updates.contains("token") && !token_ok(updates))
        return false;
    std::vector<Json> list = load_galleries();
    for (Json& record : list) {
        if (!name_is(record, name))
            continue;
        merge_into(record, updates);
        return save_galleries(list);
    }
    return true;
}

bool remove_gallery(const std::string& name)
{
    if (name.empty())
        return false;
    std::vector<Json> list = load_galleries();
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& record) { return name_is(record, name); }),
               list.end());
    if (list.size() == before)
        return true;
    return save_galleries(list);
}

std::optional<int> cleanup_expired_galleries(std::chrono::system_clock::time_point now)
{
    std::vector<Json> list = load_galleries();
    int count = 0;
    for (Json& record : list) {
        if (!expired_at(values::member(record, "expires_at"), now))
            continue;
        const Json& flag = values::member(record, "expired");
        if (flag.is_boolean() && flag.get<bool>())
            continue;
        record["expired"] = true;
        ++count;
    }
    if (count > 0 && !save_galleries(list))
        return std::nullopt;
    return count;
}

bool mark_dead(const std::string& name)
{
    if (name.empty())
        return false;
    std::vector<Json> list = load_galleries();
    for (Json& record : list) {
        if (!name_is(record, name))
            continue;
        const Json& flag = values::member(record, "dead");
        if (flag.is_boolean() && flag.get<bool>())
            return true;
        record["dead"] = true;
        return save_galleries(list);
    }
    return true;
}

bool is_dead(const std::string& name)
{
    const std::optional<Json> record = get_gallery(name);
    return record && values::truthy(values::member(*record, "dead"));
}

} // namespace core::galleries_store
