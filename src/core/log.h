#pragma once

#include <string_view>

namespace core {

// Writes one diagnostic line "[tag] message" to standard output (or to the
// error stream with log_error). Safe from any thread; each line is whole.
void log_line(std::string_view tag, std::string_view message);
void log_error(std::string_view tag, std::string_view message);

} // namespace core
