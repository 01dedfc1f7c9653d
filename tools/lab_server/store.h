#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The stand-in's own JSON and file helpers. It shares no code with the
// program it stands in for, so that it can catch the program's faults in
// exactly these places.
namespace lab {

using Json = nlohmann::ordered_json;

// Parses UTF-8 JSON text; nullopt when it is not JSON (invalid UTF-8 included).
std::optional<Json> parse_json(std::string_view text);

// JSON text without spaces, non-ASCII characters as they are.
std::string dump_compact(const Json& value);

// JSON text with ", " and ": " between members and items, no indentation,
// non-ASCII characters as they are (the form the program's sign-up and login
// bodies are written in).
std::string dump_spaced(const Json& value);

// The whole content of a regular file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// A JSON file's value; nullopt when it is missing, unreadable or no JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// Writes through a new temporary file in the same folder (created with
// `mode`, never through a link), flushed to disk and renamed over `path`.
// Throws std::runtime_error naming the file; the temporary file is removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// A JSON value written atomically, indented by 2, non-ASCII kept.
void write_json_atomic(const std::filesystem::path& path, const Json& value);

} // namespace lab
