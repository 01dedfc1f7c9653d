#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core {

using Json = nlohmann::ordered_json;

// A record whose text is not valid UTF-8 (a folder name in another
// encoding, say). Such a record is never stored altered: writing it fails
// with this error, before any file is touched.
class InvalidTextError final : public std::runtime_error {
public:
    InvalidTextError();
};

// The one text form of every stored JSON record: 2-space indent, ": " between
// key and value, non-ASCII text kept as UTF-8, member order kept, no final
// line feed. Text that is not valid UTF-8 throws InvalidTextError.
std::string dump_stored(const Json& value);

// Compact form for request bodies and texts shown to the user: no spaces at
// all, non-ASCII kept; invalid UTF-8 is replaced (U+FFFD), never thrown.
std::string dump_compact(const Json& value);

// Request-body form with one space after each separating comma and colon
// ({"a": 1, "b": [1, 2]}), no indentation, non-ASCII kept.
std::string dump_spaced(const Json& value);

// Parses text; nullopt when it is not one JSON value, is not valid UTF-8 or
// starts with a byte-order mark.
std::optional<Json> parse_json(std::string_view text);

// Reads a stored record. A missing, unreadable, non-UTF-8, BOM-prefixed or
// non-JSON file is absent (nullopt); nothing is thrown.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// Writes the stored form. The atomic form writes "<name>.tmp" beside the
// target, flushes it to disk and renames it over the target; the in-place form
// truncates and rewrites the target. Both throw std::filesystem::filesystem_error
// on failure (the atomic form removes its temporary file first), and
// InvalidTextError, without touching any file, for text that is not UTF-8. `mode` is the
// permission bits of the written file (the atomic form's target ends with them).
void write_json_atomic(const std::filesystem::path& path, const Json& value, unsigned mode = 0644);
void write_json_in_place(const std::filesystem::path& path, const Json& value, unsigned mode = 0644);

// True when the bytes are valid UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

} // namespace core
