/*
 * Rules for file names worked out on bytes alone, plus number padding and trimming of white space.
 * Suffix checks lower only ASCII letters, so UTF-8 sequences pass through unchanged. Trimming
 * decodes one code point at a time, so that a multi-byte space is cut whole and no letter is
 * split.
 */
#include "core/file_names.h"

#include <algorithm>

namespace core::file_names {

namespace {

// White space as Unicode defines it, with the ASCII separators 0x1C-0x1F.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `pos` (valid UTF-8 assumed; a stray byte
// is taken as itself) and returns its length.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out)
{
    auto b = static_cast<unsigned char>(text[pos]);
    // The lead byte's top bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A
    // sequence running past the end counts as one stray byte, so no read leaves the text.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (pos + len > text.size())
        len = 1;
    if (len == 1) {
        out = b;
        return 1;
    }
    // The mask keeps the lead byte's payload. For C2 A0, `len` is 2 and the mask 0x1F, giving 2;
    // then (2 << 6) | 0x20 is 0xA0, the no-break space.
    char32_t c = b & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    out = c;
    return len;
}

} // namespace

std::string suffix(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return std::string(name.substr(dot));
}

bool is_jpeg_name(std::string_view name)
{
    const std::string lowered = lower_ascii(suffix(name));
    return std::find(JPEG_SUFFIXES.begin(), JPEG_SUFFIXES.end(), lowered) != JPEG_SUFFIXES.end();
}

char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lower_ascii(c);
    return out;
}

std::string zero_padded(std::int64_t value, int width)
{
    // The magnitude as unsigned, so that the lowest value has one too.
    const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    // The sign is added after the padding and is not counted in `width`: -7 with width 3 gives
    // "-007".
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return value < 0 ? "-" + digits : digits;
}

bool is_bare_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string trim_unicode_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        std::size_t len = decode_at(text, begin, c);
        if (!is_unicode_space(c))
            break;
        begin += len;
    }
    // `end` moves only past a code point that is not a space, so inner spaces stay and trailing
    // ones fall off. Text of spaces alone leaves `begin` at the end and gives "".
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t len = decode_at(text, pos, c);
        pos += len;
        if (!is_unicode_space(c))
            end = pos;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace core::file_names
