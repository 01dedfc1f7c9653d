#pragma once

#include <string_view>

namespace core::version {

// The program's own version: whole numbers joined by points (the update check
// compares it number by number).
inline constexpr std::string_view VERSION = "2.0.5";

// True for one or more runs of decimal digits joined by single points.
constexpr bool is_dotted_version(std::string_view text)
{
    bool digit_before = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

} // namespace core::version
