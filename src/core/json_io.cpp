/*
 * Turns JSON values into text and back, and renames unreadable records out of the way. Both
 * writers build the complete text through dump_stored before the file layer is called, so an
 * encoding error surfaces ahead of disk work. Reading runs the other way: read_json_file fetches
 * the bytes, and parse_json checks the mark, the encoding and the syntax in that order. Nothing is
 * kept between calls.
 */
#include "core/json_io.h"

#include "core/file_ops.h"
#include "core/log.h"

#include <algorithm>
#include <ctime>
#include <system_error>

namespace core {

InvalidTextError::InvalidTextError()
    : std::runtime_error("Данные не сохранены: в них есть текст не в кодировке UTF-8 "
                         "(например, имя папки в другой кодировке)")
{}

std::string dump_stored(const Json& value)
{
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error& e) {
        if (e.id == 316) // invalid UTF-8
            throw InvalidTextError();
        // Other type errors have nothing to do with encoding and pass through unchanged.
        throw;
    }
}

std::string dump_compact(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
// Writes the separators itself while recursing, because dump() with indent -1 puts no space after
// them; only scalars and keys go through dump().
void append_spaced(std::string& out, const Json& value)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            // Wrapping the key in a Json string makes dump() quote and escape it like any value.
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            append_spaced(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ", ";
            first = false;
            append_spaced(out, element);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}
} // namespace

std::string dump_spaced(const Json& value)
{
    std::string out;
    append_spaced(out, value);
    return out;
}

bool is_valid_utf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // `extra` counts the continuation bytes and `cp` gathers the payload bits. For E2 82 AC
        // the lead byte gives extra 2 and cp 0x02, then the loop makes 0x82 and 0x20AC.
        int extra = 0;
        char32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop, which would otherwise read past the end: a lead byte wanting
        // two more bytes needs end - p of at least 3.
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Each length has a smallest code point it may carry: C0 AF decodes to 0x2F, below 0x80,
        // and is refused. F4 90 80 80 gives 0x110000, above the Unicode range.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

namespace {
bool starts_with_mark(std::string_view text)
{
    return text.starts_with("\xEF\xBB\xBF");
}
} // namespace

std::optional<Json> parse_json(std::string_view text, ByteOrderMark mark)
{
    if (starts_with_mark(text)) {
        if (mark == ByteOrderMark::refused)
            return std::nullopt;
        text.remove_prefix(3);
        if (starts_with_mark(text)) // the parser itself would skip one more
            return std::nullopt;
    }
    if (!is_valid_utf8(text))
        return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value. The text "null" is not
    // discarded: it returns a Json holding null, which differs from nullopt.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> read_json_file(const std::filesystem::path& path, ByteOrderMark mark)
{
    const std::optional<std::string> text = files::read_file(path);
    if (!text)
        return std::nullopt;
    return parse_json(*text, mark);
}

std::string utc_stamp(std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
    return text;
}

SetAside move_broken_aside(const std::filesystem::path& path, std::string_view tag,
                           std::chrono::system_clock::time_point now)
{
    namespace fs = std::filesystem;
    const std::string name = files::to_utf8(path.filename());
    const std::string base = name + ".broken-" + utc_stamp(now);
    std::string failure = "no free name";
    // The first try has no suffix, later ones run from "-2" to "-100"; if all are taken, the loop
    // ends with "no free name" and the record stays.
    for (int n = 1; n <= 100; ++n) {
        const fs::path aside = path.parent_path() / files::from_utf8(n == 1 ? base : base + "-" + std::to_string(n));
        try {
            files::rename_no_replace(path, aside);
        } catch (const fs::filesystem_error& e) {
            // The source is checked before the target, so a record another reader has already
            // moved counts as gone and not as a name collision. symlink_status looks at the link
            // itself, so a dangling link still counts as present.
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(path, ec)))
                return {SetAside::State::gone, {}};
            if (fs::exists(fs::symlink_status(aside, ec)))
                continue;
            failure = files::describe(e);
            // Keeps the log entry on one line.
            std::replace(failure.begin(), failure.end(), '\n', ' ');
            break;
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        }
        log_error(tag, name + " unreadable, moved aside: " + files::to_utf8(aside));
        return {SetAside::State::moved, aside};
    }
    log_error(tag, name + " unreadable, not moved aside: " + failure);
    return {SetAside::State::stays, {}};
}

void write_json_atomic(const std::filesystem::path& path, const Json& value, unsigned mode)
{
    files::write_file_atomic(path, dump_stored(value), mode);
}

void write_json_in_place(const std::filesystem::path& path, const Json& value, unsigned mode)
{
    files::write_file_in_place(path, dump_stored(value), mode);
}

} // namespace core
