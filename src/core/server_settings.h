#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Where the lab server and the gallery site are, and which extra CA files the
// HTTPS layer trusts: the file "server.json" in the data folder, e.g.
//   {"lab_base_url": "https://127.0.0.1:8443",
//    "gallery_base_url": "https://127.0.0.1:8443",
//    "extra_ca_files": ["/home/me/.config/Lumivast/lab_server/ca.pem"]}
// Every member is optional: a missing one keeps its default. A base address
// that is given but cannot be used (not https, no server named, not text) is
// never replaced by the default: every call that needs it fails with a
// Russian message naming the setting, before anything is sent. A file that is
// there but holds no JSON object is treated the same way: no address is taken
// from it, not even a default, and every call names the file. Read afresh on
// each call, so a change applies at once; any thread.
namespace core::http {

inline constexpr const char* SERVER_SETTINGS_FILE = "server.json";
inline constexpr const char* DEFAULT_LAB_BASE_URL = "https://api.lumivast.ru";
inline constexpr const char* DEFAULT_GALLERY_BASE_URL = "https://gallery.lumivast.ru";

// The two addresses as given (trailing slashes removed; a value that is not
// text is kept as its JSON text, so that it fails the check).
struct ServerSettings {
    std::string lab_base_url = DEFAULT_LAB_BASE_URL;
    std::string gallery_base_url = DEFAULT_GALLERY_BASE_URL;
    std::vector<std::filesystem::path> extra_ca_files;
    // Set when the file is there but is no JSON object: why no address can
    // be used (FILE_PROBLEM).
    std::optional<std::string> file_problem;
};

inline constexpr const char* FILE_PROBLEM = "Файл server.json не удалось прочитать: в нём должен быть объект JSON";

// Reads "server.json" from `data_dir`; a missing file gives the defaults, one
// that is no JSON object (unreadable, not JSON, an array, a folder) gives
// `file_problem`.
ServerSettings load_server_settings(const std::filesystem::path& data_dir);
// The settings in force: the override when one is set, else the file in the
// program's data folder.
ServerSettings server_settings();
// Process-wide override of the settings (tests); nullopt removes it.
void set_server_settings_override(std::optional<ServerSettings> settings);

// Why the address of setting `key` cannot be used, in Russian
// ("В server.json адрес lab_base_url должен начинаться с https://"), or
// nothing when it can.
std::optional<std::string> base_url_problem(const std::string& key, const std::string& url);

// The lab server's and the gallery site's base addresses: https, no trailing
// slash. Throw ConnectError with the file's problem or base_url_problem's
// text when the setting cannot be used.
std::string lab_base_url();
std::string gallery_base_url();

} // namespace core::http
