/*
 * Supplies the base addresses used for the lab server and the gallery site, or throws ConnectError
 * when a setting rules them out. Settings come from the process-wide override if one is set,
 * otherwise from a fresh read of the JSON file in the data folder. Loading keeps an unusable value
 * instead of reporting it at once, and the two address getters at the end run the check and throw.
 * The override is the one piece of shared state here, and its mutex must be held around each
 * access to it.
 */
#include "core/server_settings.h"

#include <algorithm>
#include <mutex>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/http.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/paths.h"

namespace core::http {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during static initialization.
std::mutex& override_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<ServerSettings>& settings_override()
{
    static std::optional<ServerSettings> value;
    return value;
}

// Trailing slashes go, those of "https://" itself stay.
std::string trim_slashes(std::string url)
{
    const std::size_t scheme_end = url.find("://");
    const std::size_t keep = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    while (url.size() > keep && url.back() == '/')
        url.pop_back();
    return url;
}

// The data folder, or nothing when the home folder cannot be determined.
std::optional<fs::path> program_data_dir()
{
    try {
        return core::paths::get_app_data_dir();
    } catch (const std::exception& e) {
        core::log_error("http", std::string("папка данных не определена, адреса серверов по умолчанию: ") + e.what());
        return std::nullopt;
    }
}

// The file problem is tested first because the settings then still hold the default addresses,
// which would pass the address check.
std::string checked(const std::string& key, const ServerSettings& settings, const std::string& url)
{
    if (settings.file_problem)
        throw ConnectError(*settings.file_problem, false);
    if (const std::optional<std::string> problem = base_url_problem(key, url))
        throw ConnectError(*problem, false);
    return url;
}

} // namespace

std::optional<std::string> base_url_problem(const std::string& key, const std::string& url)
{
    const std::string where = std::string("В ") + SERVER_SETTINGS_FILE + " адрес " + key;
    constexpr std::string_view SCHEME = "https://";
    if (core::file_names::lower_ascii(url.substr(0, SCHEME.size())) != SCHEME)
        return where + " должен начинаться с https://";
    // Cannot throw: the prefix comparison above has already shown that url holds at least these 8
    // characters.
    const std::string rest = url.substr(SCHEME.size());
    const bool names_a_server = !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#' &&
                                rest.front() != ':' && rest.front() != '@';
    const bool clean = std::all_of(rest.begin(), rest.end(), [](char c) {
        // Without the cast, bytes of non-ASCII UTF-8 text would be negative where char is signed
        // and be refused like control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7F;
    });
    if (!names_a_server || !clean)
        return where + " должен называть сервер: «" + url + "»";
    return std::nullopt;
}

ServerSettings load_server_settings(const fs::path& data_dir)
{
    ServerSettings settings;
    const fs::path file = data_dir / SERVER_SETTINGS_FILE;
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as present and goes on to the read
    // instead of giving the defaults.
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found)
        return settings;
    const auto stored = core::read_json_file(file);
    if (!stored || !stored->is_object()) {
        // Meant for another server: never fall back to the production ones.
        settings.file_problem = FILE_PROBLEM;
        core::log_error("http", core::files::to_utf8(file) + ": " + FILE_PROBLEM);
        return settings;
    }
    auto take_url = [&](const char* key, std::string& into) {
        const auto it = stored->find(key);
        if (it == stored->end())
            return;
        // Given but unusable stays as given: the calls then say why.
        into = it->is_string() ? trim_slashes(it->get<std::string>()) : core::dump_compact(*it);
    };
    take_url("lab_base_url", settings.lab_base_url);
    take_url("gallery_base_url", settings.gallery_base_url);
    if (const auto it = stored->find("extra_ca_files"); it != stored->end() && it->is_array()) {
        for (const auto& entry : *it)
            if (entry.is_string() && !entry.get<std::string>().empty())
                settings.extra_ca_files.emplace_back(entry.get<std::string>());
    }
    return settings;
}

ServerSettings server_settings()
{
    {
        // The lock covers just the copy of the override; the file is read after it is released.
        std::lock_guard lock(override_mutex());
        if (settings_override())
            return *settings_override();
    }
    const auto data_dir = program_data_dir();
    return data_dir ? load_server_settings(*data_dir) : ServerSettings{};
}

void set_server_settings_override(std::optional<ServerSettings> settings)
{
    // Trimmed as the file's values are, so an override ending in a slash gives the same address as
    // a stored one.
    if (settings) {
        settings->lab_base_url = trim_slashes(settings->lab_base_url);
        settings->gallery_base_url = trim_slashes(settings->gallery_base_url);
    }
    std::lock_guard lock(override_mutex());
    settings_override() = std::move(settings);
}

std::string lab_base_url()
{
    // One snapshot serves both arguments, so the address and the file problem come from the same
    // read.
    const ServerSettings settings = server_settings();
    return checked("lab_base_url", settings, settings.lab_base_url);
}

std::string gallery_base_url()
{
    const ServerSettings settings = server_settings();
    return checked("gallery_base_url", settings, settings.gallery_base_url);
}

} // namespace core::http
