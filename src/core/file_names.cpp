#include "core/file_names.h"

#include <algorithm>

namespace core::file_names {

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
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return value < 0 ? "-" + digits : digits;
}

} // namespace core::file_names
