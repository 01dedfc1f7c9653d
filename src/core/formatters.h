#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_io.h"

// The short Russian texts for money, dates, sizes and noun forms, written the
// same way on every screen. Locale-independent (ASCII digits, "." as the
// decimal point, plain spaces); stateless, any thread.
namespace core::formatters {

inline constexpr std::string_view DASH = "—";
inline constexpr std::string_view RUBLE_SUFFIX = " ₽";

// A whole number with groups of three digits ("-1 234 567").
std::string group_digits(std::int64_t n);

// Whole roubles with groups of three digits ("1 234 567 ₽"); the fraction is
// cut, not rounded. `value` null is a missing price. Throws
// std::invalid_argument when the value cannot be made a whole number.
std::string format_price(const Json& value, bool dash_for_none = true, bool dash_for_zero = false);

// ISO 8601 date or date-time as "dd.mm.yyyy HH:MM", the written time kept (no
// zone conversion). Missing or empty gives "—"; anything that does not parse is
// returned as it is.
std::string format_date(const Json& iso);

// "512 Б", "1.5 КБ", "12.3 МБ", "1.25 ГБ".
std::string format_size(std::int64_t bytes_);

// The noun form after the count `n` (an integer, a number cut toward zero, or
// text holding a whole number). Throws std::invalid_argument otherwise.
std::string plural(const Json& n, std::string_view one, std::string_view few, std::string_view many);

} // namespace core::formatters
