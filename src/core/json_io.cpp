#include "core/json_io.h"

#include "core/file_ops.h"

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
        throw;
    }
}

std::string dump_compact(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
void append_spaced(std::string& out, const Json& value)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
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
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

std::optional<Json> parse_json(std::string_view text)
{
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;
    if (!is_valid_utf8(text))
        return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> read_json_file(const std::filesystem::path& path)
{
    const std::optional<std::string> text = files::read_file(path);
    if (!text)
        return std::nullopt;
    return parse_json(*text);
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
