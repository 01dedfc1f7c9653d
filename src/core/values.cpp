/*
 * Reads loosely typed JSON values by switching on the stored type, so a mismatch gives false,
 * nullopt or null instead of an exception. Text is stripped of outer white space before parsing,
 * and a number counts only if the parser consumes all that remains. The functions keep no changing
 * state; the one shared object is a constant null that member lookups return by reference.
 */
#include "core/values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace core::values {
namespace {
const Json& null_json()
{
    // Static, so that references handed out by member() stay valid after the call.
    static const Json null_value;
    return null_value;
}

std::string_view strip(std::string_view s)
{
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}
} // namespace

bool truthy(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
        return v.get<bool>();
    case Json::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return v.get<double>() != 0.0;
    case Json::value_t::string:
        return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        return !v.empty();
    }
    return false;
}

std::optional<std::int64_t> to_int(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::boolean:
        return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
        return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        auto u = v.get<std::uint64_t>();
        // Compared as unsigned before the cast: 9223372036854775808 is one past the signed maximum
        // and gives nullopt.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d))
            return std::nullopt;
        d = std::trunc(d);
        // The bounds lie just inside the 64-bit range (about 9.223e18), since casting a double
        // outside it is undefined. -2.7 has become -2 by here.
        if (d < -9.2e18 || d > 9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
        std::string_view s = strip(v.get_ref<const std::string&>());
        // from_chars takes a leading minus but no plus, so the plus is dropped here. The digit
        // test then refuses a second sign: "+-5" becomes "-5", whose first character is no digit.
        size_t first_digit = 0;
        if (!s.empty() && s.front() == '+')
            s.remove_prefix(1);
        else if (!s.empty() && s.front() == '-')
            first_digit = 1;
        if (s.size() <= first_digit || s[first_digit] < '0' || s[first_digit] > '9')
            return std::nullopt;
        std::int64_t out = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // A pointer short of the end means trailing text: "12a" stops at the a and is refused.
        if (ec != std::errc() || ptr != s.data() + s.size())
            return std::nullopt;
        return out;
    }
    default:
        return std::nullopt;
    }
}

std::int64_t to_int_or(const Json& value, std::int64_t fallback)
{
    return to_int(value).value_or(fallback);
}

std::optional<double> to_double(const Json& v)
{
    if (v.is_number())
        return v.get<double>();
    if (v.is_string()) {
        std::string_view s = strip(v.get_ref<const std::string&>());
        if (s.empty())
            return std::nullopt;
        double out = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec != std::errc() || ptr != s.data() + s.size())
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

bool same_value(const Json& a, const Json& b)
{
    // Numbers go first because 5 and 5.0 have different stored types and would fail the type test
    // below.
    if (a.is_number() && b.is_number())
        return a == b;
    if (a.type() != b.type())
        return false;
    return a == b;
}

std::string to_text(const Json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return {};
    return dump_compact(v);
}

// The result refers into `object` when the key is found, so it must not outlive that object.
const Json& member(const Json& object, const char* key)
{
    if (!object.is_object())
        return null_json();
    auto it = object.find(key);
    return it == object.end() ? null_json() : *it;
}

} // namespace core::values
