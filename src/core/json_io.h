#pragma once

#include <chrono>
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

// What a reading does with a UTF-8 byte-order mark at the start of the text:
// the text is refused (no value), or the mark is skipped and the rest read.
enum class ByteOrderMark { refused, skipped };

// Parses text; nullopt when it is not one JSON value, is not valid UTF-8 or
// starts with a byte-order mark that `mark` refuses.
std::optional<Json> parse_json(std::string_view text, ByteOrderMark mark = ByteOrderMark::refused);

// Reads a stored record. A missing, unreadable, non-UTF-8 or non-JSON file,
// and one starting with a byte-order mark that `mark` refuses, is absent
// (nullopt); nothing is thrown.
std::optional<Json> read_json_file(const std::filesystem::path& path, ByteOrderMark mark = ByteOrderMark::refused);

// "YYYYMMDD_HHMMSS" in UTC: the stamp in the names of files set aside.
std::string utc_stamp(std::chrono::system_clock::time_point now);

// What move_broken_aside did.
struct SetAside {
    enum class State {
        moved, // now under `aside`
        gone,  // nothing stood at the name any more (another reader moved it)
        stays, // it could not be moved: still at its name
    };
    State state = State::stays;
    std::filesystem::path aside;
};

// Moves what stands at a record's name and cannot be read as that record (a
// file cut short or of another shape, a folder, a link: renamed as it is,
// never followed) aside as "<name>.broken-<UTC stamp>" beside it, "-2", "-3",
// ... added when that name is taken; nothing is ever replaced. The move, or
// why it failed, is one console line under `tag`. Never throws.
SetAside move_broken_aside(const std::filesystem::path& path, std::string_view tag,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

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
