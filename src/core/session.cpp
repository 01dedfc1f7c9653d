#include "core/session.h"

#include <system_error>

#include <QUuid>

#include "core/file_ops.h"
#include "core/paths.h"

namespace core::session {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path>& location()
{
    static std::optional<fs::path> dir;
    return dir;
}

fs::path temporary_file()
{
    fs::path tmp = session_file();
    tmp += ".tmp";
    return tmp;
}

std::string new_session_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

} // namespace

fs::path session_dir()
{
    auto& dir = location();
    if (!dir)
        dir = core::paths::get_app_data_dir();
    return *dir;
}

fs::path session_file()
{
    return session_dir() / "session.json";
}

void save_session(const fs::path& source_folder, const fs::path& target_folder, const Json& state_dict, bool finished,
                  bool prepared, const std::optional<std::string>& session_id,
                  const std::optional<std::string>& batch_id)
{
    files::ensure_dir(session_dir(), 0700);
    Json record = Json::object();
    record["source_folder"] = files::to_utf8(source_folder);
    record["target_folder"] = files::to_utf8(target_folder);
    record["finished"] = finished;
    record["prepared"] = prepared;
    record["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
    record["batch_id"] = batch_id ? Json(*batch_id) : Json(nullptr);
    record["state"] = state_dict;
    core::write_json_atomic(session_file(), record);
}

std::string ensure_session_id()
{
    std::optional<Json> record = load_session();
    if (record && record->is_object()) {
        auto it = record->find("session_id");
        if (it != record->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return new_session_id();
}

std::optional<Json> load_session()
{
    fs::path file = session_file();
    if (!fs::exists(file))
        return std::nullopt;
    return core::read_json_file(file);
}

void clear_session()
{
    fs::path file = session_file();
    std::error_code ec;
    if (fs::exists(file))
        fs::remove(file, ec);
    fs::remove(temporary_file(), ec);
}

namespace detail {
void set_session_dir(const std::optional<fs::path>& dir)
{
    location() = dir;
}
} // namespace detail

} // namespace core::session
