#include "core/client_config.h"

#include "core/file_ops.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/values.h"

#include <unistd.h>

namespace core::client_config {

namespace fs = std::filesystem;

namespace {
constexpr unsigned RECORD_MODE = 0600;
constexpr unsigned DATA_DIR_MODE = 0700;

bool usable(const std::optional<Json>& copy)
{
    return copy && copy->is_object() && !copy->empty();
}

bool same_client_id(const Json& a, const Json& b)
{
    const bool in_a = a.contains("client_id");
    const bool in_b = b.contains("client_id");
    if (!in_a || !in_b)
        return in_a == in_b;
    return values::same_value(a["client_id"], b["client_id"]);
}

void unlink_quietly(const fs::path& path)
{
    ::unlink(path.c_str());
}
} // namespace

fs::path data_dir()
{
    return paths::get_app_data_dir();
}
fs::path data_file()
{
    return data_dir() / "client.json";
}
fs::path backup_file()
{
    return _get_app_dir() / ".client_data";
}

// The backup lives beside the main copy on every system: the executable's
// folder may be read-only or shared with other accounts.
fs::path _get_app_dir()
{
    return data_dir();
}

std::optional<Json> _read_json(const fs::path& path)
{
    if (!fs::exists(path)) // throws when existence cannot be determined
        return std::nullopt;
    std::optional<Json> value = read_json_file(path);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

bool _write_json(const fs::path& path, const Json& data, bool /*hidden: a dot name is hidden already*/)
{
    try {
        files::ensure_dir(path.parent_path(), DATA_DIR_MODE);
        write_json_atomic(path, data, RECORD_MODE);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Json> load_client_data()
{
    const fs::path main_path = data_file();
    const fs::path backup_path = backup_file();
    std::optional<Json> main_copy = _read_json(main_path);
    std::optional<Json> backup_copy = _read_json(backup_path);
    const bool main_ok = usable(main_copy);
    const bool backup_ok = usable(backup_copy);

    if (main_ok) {
        if (!backup_ok || !same_client_id(*main_copy, *backup_copy))
            _write_json(backup_path, *main_copy, true);
        return main_copy;
    }
    if (backup_ok) {
        _write_json(main_path, *backup_copy, false);
        return backup_copy;
    }
    return std::nullopt;
}

bool save_client_data(const Json& data)
{
    const bool main_written = _write_json(data_file(), data, false);
    _write_json(backup_file(), data, true);
    if (!main_written)
        log_line("CLIENT_CONFIG", "WARNING: main config NOT saved!");
    return main_written;
}

void clear_client_data()
{
    fs::path main_path, backup_path;
    try {
        main_path = data_file();
        backup_path = backup_file();
    } catch (const std::exception&) {
        return;
    }
    for (const fs::path& path : {main_path, backup_path}) {
        unlink_quietly(path);
        fs::path tmp = path;
        tmp += ".tmp"; // an interrupted write's leftover holds the record too
        unlink_quietly(tmp);
    }
}

} // namespace core::client_config
