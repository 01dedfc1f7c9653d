/*
 * Turns prices, dates, sizes and counts into short Russian display texts. Prices and counts both
 * go through whole_number, which throws when the value has no whole-number form; prices are then
 * grouped by group_digits. Dates take the other approach: parse_iso checks the text strictly from
 * left to right with a Cursor, and a text it refuses comes back to the caller unchanged instead of
 * raising an error. No state is kept between calls.
 */
#include "core/formatters.h"

#include "core/values.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace core::formatters {

namespace {

// `what` opens the exception text, so the message shows which formatter refused the value.
std::int64_t whole_number(const Json& value, const char* what)
{
    std::optional<std::int64_t> n = values::to_int(value);
    if (!n)
        throw std::invalid_argument(std::string(what) + ": не целое число: " + values::to_text(value));
    return *n;
}

std::string fixed(double value, int decimals)
{
    // to_chars ignores the locale, so the decimal point stays "."; a number too long for the 64
    // bytes gives an empty string.
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    if (ec != std::errc())
        return {};
    return std::string(buf.data(), end);
}

// ---- ISO 8601 ----

struct Cursor {
    // A view, so the text given to the cursor must outlive it; `i` never passes the end, which
    // keeps the subtraction in digits() from wrapping.
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    bool eat(char c)
    {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Needs exactly `count` digits and moves on only when all of them are there; on failure the
    // position stays where it was.
    std::optional<int> digits(std::size_t count)
    {
        if (s.size() - i < count)
            return std::nullopt;
        int v = 0;
        for (std::size_t k = 0; k < count; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i += count;
        return v;
    }
};

bool leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, since it indexes the table; parse_iso tests the month first in the same
// short-circuit condition.
int days_in_month(int y, int m)
{
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

std::optional<std::string> parse_iso(std::string_view text)
{
    Cursor c{text};
    auto year = c.digits(4);
    if (!year || !c.eat('-'))
        return std::nullopt;
    auto month = c.digits(2);
    if (!month || !c.eat('-'))
        return std::nullopt;
    auto day = c.digits(2);
    if (!day)
        return std::nullopt;
    // The day is checked against its own month: 2023-02-29 is refused, 2024-02-29 passes. Year
    // 0000 is refused too.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    // A date without a time keeps these zeros and is shown with 00:00.
    int hour = 0, minute = 0;
    if (!c.done()) {
        if (!c.eat('T') && !c.eat(' '))
            return std::nullopt;
        auto h = c.digits(2);
        if (!h || !c.eat(':'))
            return std::nullopt;
        auto m = c.digits(2);
        if (!m || *h > 23 || *m > 59)
            return std::nullopt;
        hour = *h;
        minute = *m;
        // Seconds and their fraction (1 to 9 digits) are checked but not shown, so 10:15:59.9
        // gives 10:15.
        if (c.eat(':')) {
            auto sec = c.digits(2);
            if (!sec || *sec > 59)
                return std::nullopt;
            if (c.eat('.')) {
                std::size_t start = c.i;
                while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9')
                    ++c.i;
                if (c.i == start || c.i - start > 9)
                    return std::nullopt;
            }
        }
        // The offset must be well formed, as in +03:00, but it never shifts the hour or minute.
        if (!c.done()) {
            if (!c.eat('+') && !c.eat('-'))
                return std::nullopt;
            auto oh = c.digits(2);
            if (!oh || !c.eat(':'))
                return std::nullopt;
            auto om = c.digits(2);
            if (!om || *oh > 23 || *om > 59)
                return std::nullopt;
        }
        if (!c.done())
            return std::nullopt;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d", *day, *month, *year, hour, minute);
    return std::string(buf);
}

} // namespace

std::string format_price(const Json& value, bool dash_for_none, bool dash_for_zero)
{
    if (value.is_null() && dash_for_none)
        return std::string(DASH);
    if (dash_for_zero) {
        // False counts as zero, as does a number equal to 0 before its fraction is cut, so 0.4
        // gets no dash. A number that does not convert falls back to 1, meaning not zero.
        const bool zero =
            value.is_boolean() ? !value.get<bool>() : value.is_number() && values::to_double(value).value_or(1) == 0;
        if (zero)
            return std::string(DASH);
    }
    return group_digits(whole_number(value, "format_price")) + std::string(RUBLE_SUFFIX);
}

std::string group_digits(std::int64_t n)
{
    // Negating in unsigned arithmetic keeps the smallest int64 valid, whose magnitude does not fit
    // the signed type.
    const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::string digits = std::to_string(magnitude);
    std::string out = n < 0 ? "-" : "";
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A space goes where the digits left are a multiple of three: for 1234567 that is before k
        // = 1 (6 left) and k = 4 (3 left), giving "1 234 567".
        if (k > 0 && (digits.size() - k) % 3 == 0)
            out += ' ';
        out += digits[k];
    }
    return out;
}

std::string format_date(const Json& iso)
{
    if (iso.is_null() || (iso.is_string() && iso.get_ref<const std::string&>().empty()))
        return std::string(DASH);
    if (!iso.is_string())
        return values::to_text(iso);
    const std::string& original = iso.get_ref<const std::string&>();
    std::string text;
    for (char ch : original) {
        // parse_iso knows numeric offsets only, so Z is spelled out first; the fallback below
        // returns the original text, not this one.
        if (ch == 'Z')
            text += "+00:00";
        else
            text += ch;
    }
    return parse_iso(text).value_or(original);
}

std::string format_size(std::int64_t bytes_)
{
    constexpr double KIB = 1024.0;
    if (bytes_ < 1024)
        return std::to_string(bytes_) + " Б";
    const double b = static_cast<double>(bytes_);
    // The limits are powers of 1024: 1536 bytes is 1536 / 1024 = "1.5 КБ". Values below 1024,
    // negative ones included, are printed as plain bytes.
    if (bytes_ < 1048576)
        return fixed(b / KIB, 1) + " КБ";
    if (bytes_ < 1073741824)
        return fixed(b / KIB / KIB, 1) + " МБ";
    return fixed(b / KIB / KIB / KIB, 2) + " ГБ";
}

std::string plural(const Json& n, std::string_view one, std::string_view few, std::string_view many)
{
    const std::int64_t whole = whole_number(n, "plural");
    const std::uint64_t magnitude =
        whole < 0 ? 0 - static_cast<std::uint64_t>(whole) : static_cast<std::uint64_t>(whole);
    // The last two digits decide first: 112 gives 12 and takes `many`, while 21 passes on to its
    // last digit 1 and takes `one`. 0 ends at `many`.
    const std::uint64_t m = magnitude % 100;
    if (m >= 11 && m <= 19)
        return std::string(many);
    const std::uint64_t r = m % 10;
    if (r == 1)
        return std::string(one);
    if (r >= 2 && r <= 4)
        return std::string(few);
    return std::string(many);
}

} // namespace core::formatters
