/*
 * Reads and changes single preferences in one JSON object on disk. Getters go through lookup() and
 * most setters through store(), which loads the whole object, sets one key and saves everything
 * back; the Json form of the splitter setter does its own load and save inside a try. Nothing is
 * locked between load and save, so setters must not overlap.
 */
#include "core/settings.h"

#include "core/file_ops.h"
#include "core/paths.h"
#include "core/values.h"

#include <QList>
#include <QString>

#include <limits>

namespace core::settings {

namespace fs = std::filesystem;

namespace {
constexpr unsigned SETTINGS_MODE = 0644;

// A missing key and a stored null both come back as null, so callers test for the type they want
// instead of for presence.
Json lookup(std::string_view key)
{
    Json data = load_settings();
    auto it = data.find(key);
    return it == data.end() ? Json() : *it;
}

// The result of save_settings is dropped, so a failed write goes unreported, while an exception
// from load_settings still reaches the setter's caller.
void store(const char* key, Json value)
{
    Json data = load_settings();
    data[key] = std::move(value);
    save_settings(data);
}

std::optional<int> to_size(const Json& value)
{
    std::optional<std::int64_t> n = values::to_int(value);
    // The range is tested before narrowing: 3000000000 fits 64 bits but not a 32-bit int, and
    // gives nullopt instead of a wrapped number.
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*n);
}
} // namespace

fs::path settings_dir()
{
    return paths::get_app_data_dir();
}
fs::path settings_file()
{
    return settings_dir() / "settings.json";
}

Json load_settings()
{
    const fs::path file = settings_file();
    if (!fs::exists(file)) // throws when existence cannot be determined
        return Json::object();
    std::optional<Json> data = read_json_file(file);
    if (!data || !data->is_object())
        return Json::object();
    return *data;
}

bool save_settings(const Json& data)
{
    try {
        files::ensure_dir(settings_dir(), 0700);
        write_json_atomic(settings_file(), data, SETTINGS_MODE);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string get_last_dir()
{
    Json value = lookup("last_dir");
    if (value.is_string())
        return value.get<std::string>();
    return files::to_utf8(paths::get_home_dir());
}

void set_last_dir(const std::string& path)
{
    store("last_dir", path);
}

std::string get_theme()
{
    Json value = lookup("theme");
    return value.is_string() ? value.get<std::string>() : std::string("dark");
}

void set_theme(const std::string& name)
{
    store("theme", name);
}

void set_last_drive(const std::string& drive)
{
    // Counting in UCS-4 makes each element one code point, so index 1 is the second one even when
    // the first lies outside ASCII. "/home" has 'h' there and is ignored.
    const QList<uint> chars = QString::fromStdString(drive).toUcs4();
    if (chars.size() < 2 || chars[1] != ':')
        return;
    const QString head = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), 2);
    store("last_drive", head.toUpper().toStdString());
}

bool get_hint_collapsed()
{
    return values::truthy(lookup("hint_collapsed"));
}

void set_hint_collapsed(bool value)
{
    store("hint_collapsed", value);
}

// The try is for load_settings, which throws when the file's existence cannot be determined.
std::string get_support_contact()
{
    try {
        const Json value = lookup("support_contact");
        if (value.is_string() && !value.get<std::string>().empty())
            return value.get<std::string>();
    } catch (const std::exception&) {
        // an unreadable settings file gives the default like a missing key
    }
    return DEFAULT_SUPPORT_CONTACT;
}

std::vector<int> get_splitter_sizes()
{
    try {
        Json value = lookup("splitter_sizes");
        if (!value.is_array() || value.size() != 2)
            return {};
        std::optional<int> first = to_size(value[0]);
        std::optional<int> second = to_size(value[1]);
        if (!first || !second)
            return {};
        return {*first, *second};
    } catch (const std::exception&) {
        return {};
    }
}

void set_splitter_sizes(const Json& sizes)
{
    if (!sizes.is_array() || sizes.size() != 2)
        return;
    try {
        Json data = load_settings();
        // Both elements are converted before the object changes, so a bad second one leaves the
        // file as it was.
        std::optional<int> first = to_size(sizes[0]);
        std::optional<int> second = to_size(sizes[1]);
        if (!first || !second)
            return;
        data["splitter_sizes"] = Json::array({*first, *second});
        save_settings(data);
    } catch (const std::exception&) {
        // a preference that cannot be stored is simply not kept
    }
}

void set_splitter_sizes(const std::vector<int>& sizes)
{
    // The explicit Json selects the other overload, whose checks then apply here too; passing the
    // vector itself would call this function again.
    set_splitter_sizes(Json(sizes));
}

} // namespace core::settings
