#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Small rules for file names, shared by every module that looks at one. They
// work on the name's bytes only (never on the disk) and treat letters outside
// ASCII as they are.
namespace core::file_names {

// The suffixes of a photo, lower-case.
inline constexpr std::array<std::string_view, 2> JPEG_SUFFIXES = {".jpg", ".jpeg"};

// The suffix of a file name as written: from the last dot, when that dot is
// neither the first nor the last character; "" otherwise (".jpg" alone and
// "photo." have none).
std::string suffix(std::string_view name);

// True when the name's suffix, lower-cased, is ".jpg" or ".jpeg".
bool is_jpeg_name(std::string_view name);

// A..Z lower-cased; every other byte (UTF-8 sequences included) kept.
char lower_ascii(char c);
std::string lower_ascii(std::string_view text);

// The number in decimal, zero-padded to at least `width` digits (a minus sign
// goes in front of the padding): 7 gives "007", 1000 gives "1000".
std::string zero_padded(std::int64_t value, int width);

// True for a name that may stand for one folder directly inside another: not
// empty, not "." or "..", no "/" and no NUL. Names read from stored files
// (the pointer, drafts) go through it before they become paths.
bool is_bare_name(const std::string& name);

// Text with white space (as Unicode defines it) cut from both ends; UTF-8.
std::string trim_unicode_space(std::string_view text);

} // namespace core::file_names
