/*
 * Cleans and escapes outside text, converts numbers to and from their written form, and finds
 * elements and attributes in XML by byte position. Escaping and white-space tests share one strict
 * UTF-8 decoder, and the text overload of _fmt_num runs parse_number first. The element functions
 * build on one another: find_open_tag locates a name, _find_tag_end closes that tag,
 * _find_element_range pairs it with its closing tag, and ElementSeq repeats this from the end of
 * the last element. Returned views and offsets refer to the scanned text and hold only while it
 * lives unchanged.
 */
#include "idml_generator/xml_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <locale.h>
#include <stdlib.h>
#include <string.h>

namespace idml {
namespace {

// Decodes one UTF-8 character at i (strict: no overlongs, no surrogates, at
// most U+10FFFF). Returns the code point and its length, or length 0 for a
// byte that starts no valid character.
struct Decoded {
    char32_t cp = 0;
    std::size_t len = 0;
};

// The index must lie inside s. The lead byte gives the number of following bytes and the top bits,
// and each following byte adds six more: E2 82 AC starts as 2, becomes 0x82 and then 0x20AC, with
// length 3.
Decoded decode_utf8(std::string_view s, std::size_t i)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80)
        return {c0, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes. A lower result is an overlong form, such as
    // E0 80 80 for zero, and is refused at the end.
    char32_t min = 0;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
        min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        min = 0x10000;
    } else {
        return {};
    }
    // A character cut off by the end of the text is refused before its missing bytes would be
    // read.
    if (i + need >= s.size())
        return {};
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char c = b(i + k);
        if ((c & 0xC0) != 0x80)
            return {};
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {};
    return {cp, need + 1};
}

// Takes any code point, so it tests for surrogates itself although decode_utf8 never returns one.
bool xml_allowed(char32_t cp)
{
    if (cp < 0x20)
        return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return false;
    return cp != 0xFFFE && cp != 0xFFFF;
}

// The hook gets the output and one ASCII character and returns true when it has written a
// replacement; on false the character is copied. The input is walked once, so entities written
// here are not escaped again, but an entity already present in the input gets its ampersand
// escaped by the markup hooks.
template <class Escape> std::string clean_and_escape(std::string_view text, Escape escape)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Plain ASCII skips the decoder. Control characters fall through, so that xml_allowed
        // decides about them.
        if (c >= 0x20 && c < 0x80) {
            if (!escape(out, static_cast<char>(c)))
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        Decoded d = decode_utf8(text, i);
        // Only one byte is skipped, so that the scan finds the next valid character: C3 41 loses
        // the C3 and keeps the A.
        if (d.len == 0) {
            ++i; // not UTF-8: dropped
            continue;
        }
        if (xml_allowed(d.cp))
            out.append(text.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// The character entities of "&", ">", "<" and, in attribute values, the
// double quote.
bool escape_markup(std::string& out, char c, bool quote)
{
    switch (c) {
    case '&':
        out += "&amp;";
        return true;
    case '>':
        out += "&gt;";
        return true;
    case '<':
        out += "&lt;";
        return true;
    case '"':
        // Character data may hold a plain double quote; returning false makes the caller copy it.
        if (!quote)
            return false;
        out += QUOT_ENTITY;
        return true;
    default:
        return false;
    }
}

bool escape_attr(std::string& out, char c)
{
    return escape_markup(out, c, true);
}
bool escape_text(std::string& out, char c)
{
    return escape_markup(out, c, false);
}

bool no_escape(std::string&, char)
{
    return false;
}

// Length of the white-space character at i, 0 when there is none.
std::size_t space_len(std::string_view s, std::size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return is_unicode_space(c) ? 1 : 0;
    Decoded d = decode_utf8(s, i);
    return d.len != 0 && is_unicode_space(d.cp) ? d.len : 0;
}

// Created on the first call and kept for the life of the process. With it strtod_l reads the point
// as the decimal sign, whatever locale the process has set.
locale_t c_locale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Folds only a, so b must be given in lower case.
bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i])
            return false;
    }
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits with single underscores between them, appended to `out` without the
// underscores; returns the count of characters consumed (0 when no digit).
std::size_t take_digits(std::string_view s, std::size_t i, std::string& out)
{
    std::size_t start = i;
    if (i >= s.size() || !is_digit(s[i]))
        return 0;
    // An underscore is passed over only when a digit follows it: 1_000 consumes five characters
    // and yields 1000, while 1__0 and 1_ stop after the 1 and leave the rest for the caller to
    // refuse.
    while (i < s.size()) {
        if (is_digit(s[i])) {
            out.push_back(s[i++]);
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1]) && i > start) {
            ++i;
        } else {
            break;
        }
    }
    return i - start;
}

std::size_t find_sub(std::string_view hay, std::string_view needle, std::size_t from)
{
    // Comparing from with the size first keeps the unsigned subtraction from wrapping around.
    if (from > hay.size() || needle.size() > hay.size() - from)
        return std::string_view::npos;
    if (needle.empty())
        return from;
    // An empty view may have no data at all, which memmem must not be given.
    const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    if (!p)
        return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
}

// Shortest round-trip form of a finite non-zero double, in the fixed form from
// 1e-4 up and in exponent form below (two exponent digits at least).
std::string shortest_form(double r)
{
    std::string out;
    if (std::signbit(r)) {
        out.push_back('-');
        r = -r;
    }
    char buf[64];
    // The scientific form gives the shortest digits and the exponent separately: 12.5 becomes
    // 1.25e+01, so digits is 125 and exp is 1, and the point belongs after exp + 1 digits.
    auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.')
            digits.push_back(c);
    int exp = 0;
    std::string_view es = sci.substr(epos + 1);
    bool neg = es.front() == '-';
    // from_chars accepts no plus sign, so the sign is noted and removed before the exponent is
    // read.
    es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (neg)
        exp = -exp;
    if (exp >= -4) {
        if (exp >= 0) {
            std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            // Missing whole digits are filled with zeros. Values from _fmt_num get here when
            // rounding made them whole: 2.99999999999 rounds to 3 and comes out as 3.0.
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out.push_back('.');
                out += digits.substr(int_len);
            }
        } else {
            // 0.05 has the digit 5 and exponent -2, so one zero goes between the point and the
            // digits.
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return out;
    }
    // 0.000025 has the digits 25 and exponent -5 and is written as 2.5e-05.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out += "e-";
    int a = -exp;
    if (a < 10)
        out.push_back('0');
    out += std::to_string(a);
    return out;
}

} // namespace

// ---- text from outside -------------------------------------------------------

std::string xml_clean(std::string_view text)
{
    return clean_and_escape(text, no_escape);
}

std::string _xml_attr(std::string_view value)
{
    return clean_and_escape(value, escape_attr);
}

std::string xml_escape_text(std::string_view text)
{
    return clean_and_escape(text, escape_text);
}

// The zero-width space U+200B and the byte order mark U+FEFF do not count, so stripping leaves
// them in place.
bool is_unicode_space(char32_t cp)
{
    if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20))
        return true;
    switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view strip_unicode_space(std::string_view text)
{
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t n = space_len(text, b);
        if (n == 0)
            break;
        b += n;
    }
    std::size_t e = text.size();
    // Walk back over whole characters: find the start of the last character.
    while (e > b) {
        std::size_t s = e - 1;
        while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80)
            --s;
        std::size_t n = space_len(text, s);
        // The space must reach exactly to e. Otherwise stray continuation bytes behind it would be
        // cut off along with it.
        if (n == 0 || s + n != e)
            break;
        e = s;
    }
    return text.substr(b, e - b);
}

// ---- numbers ----------------------------------------------------------------

std::string _fmt_num(double v)
{
    if (!std::isfinite(v))
        throw std::invalid_argument("число для IDML не конечно");
    // This also drops the sign of a negative zero. Whatever remains is at least 1e-9 in size,
    // which ten decimals still show, so shortest_form never receives zero.
    if (std::fabs(v) < 1e-9)
        v = 0.0;
    if (v == std::trunc(v)) {
        if (v == 0.0)
            return "0";
        // The largest double has 309 whole digits, so 400 characters suffice here, and below also
        // for a sign, a point and ten decimals.
        char buf[400];
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
        return std::string(buf, res.ptr);
    }
    char buf[400];
    // The value is rounded as decimal text and read back, so that the shortest form belongs to the
    // rounded number: 0.1 + 0.2 gives 0.3000000000 here and 0.3 in the end.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 10);
    double r = 0;
    std::from_chars(buf, res.ptr, r);
    return shortest_form(r);
}

std::string _fmt_num(std::string_view text)
{
    // The words inf and nan are numbers to parse_number; the double overload then throws for them.
    auto v = parse_number(strip_unicode_space(text));
    if (!v)
        throw std::invalid_argument("не число: «" + std::string(text) + "»");
    return _fmt_num(*v);
}

// Checks the syntax by hand while gathering the number without underscores in clean, which
// strtod_l converts at the end. White space is refused, so callers strip or split first. For
// -1_0.5e3, clean becomes -10.5e3 and the result is -10500.
std::optional<double> parse_number(std::string_view s)
{
    if (s.empty())
        return std::nullopt;
    std::string clean;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        clean.push_back(s[0]);
        ++i;
    }
    std::string_view rest = s.substr(i);
    if (ascii_iequal(rest, "inf") || ascii_iequal(rest, "infinity")) {
        double inf = std::numeric_limits<double>::infinity();
        // At this point clean holds the sign at most.
        return clean == "-" ? -inf : inf;
    }
    if (ascii_iequal(rest, "nan"))
        return std::numeric_limits<double>::quiet_NaN();
    std::size_t int_len = take_digits(s, i, clean);
    i += int_len;
    std::size_t frac_len = 0;
    if (i < s.size() && s[i] == '.') {
        clean.push_back('.');
        ++i;
        frac_len = take_digits(s, i, clean);
        i += frac_len;
    }
    // Digits on one side of the point are enough: 5. and .5 pass, while a lone point or sign does
    // not.
    if (int_len == 0 && frac_len == 0)
        return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            clean.push_back(s[i++]);
        std::size_t exp_len = take_digits(s, i, clean);
        if (exp_len == 0)
            return std::nullopt;
        i += exp_len;
    }
    if (i != s.size())
        return std::nullopt;
    // The syntax is settled by now, so the end pointer is not needed. Too large an exponent, as in
    // 1e999, gives infinity and not nullopt.
    return ::strtod_l(clean.c_str(), nullptr, c_locale());
}

std::optional<std::int64_t> parse_int_text(std::string_view text)
{
    std::string_view s = strip_unicode_space(text);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    // Stricter than parse_number: underscores and a second sign are refused as well.
    for (char c : s)
        if (!is_digit(c))
            return std::nullopt;
    std::uint64_t v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size())
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg && v > max)
        return std::nullopt;
    // The negative range reaches one further, so -9223372036854775808 is accepted and
    // 9223372036854775808 is not.
    if (neg && v > max + 1)
        return std::nullopt;
    // The negation is done on the unsigned value, where wrapping is defined; negating the smallest
    // value as a signed number would overflow.
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::optional<std::vector<double>> _floats(std::string_view value)
{
    std::vector<double> out;
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t n = space_len(value, i);
        if (n != 0) {
            i += n;
            continue;
        }
        std::size_t start = i;
        // Going byte by byte is enough, because space_len gives 0 on the continuation bytes of a
        // longer character.
        while (i < value.size() && space_len(value, i) == 0)
            ++i;
        auto v = parse_number(value.substr(start, i - start));
        // One bad piece discards the whole list. Commas do not separate, so 1,2 is a single bad
        // piece.
        if (!v)
            return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

// With m = 2, 0, 0, 2, 10, 20 the point (3, 4) goes to (16, 28).
Point _apply(Point pt, std::span<const double> m)
{
    if (m.size() != 6)
        throw std::invalid_argument("преобразование должно состоять из шести чисел");
    return {m[0] * pt.x + m[2] * pt.y + m[4], m[1] * pt.x + m[3] * pt.y + m[5]};
}

// ---- element scanner ----------------------------------------------------------

std::ptrdiff_t _find_tag_end(std::string_view text, std::size_t start)
{
    // The start must lie outside an attribute value, or opening and closing quotes would be taken
    // for each other. Apostrophes do not toggle the flag.
    bool in_quotes = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"')
            in_quotes = !in_quotes;
        else if (c == '>' && !in_quotes)
            return static_cast<std::ptrdiff_t>(i + 1);
    }
    return -1;
}

std::size_t find_open_tag(std::string_view text, std::string_view tag, std::size_t from)
{
    std::string needle;
    needle.reserve(tag.size() + 1);
    needle.push_back('<');
    needle += tag;
    std::size_t pos = from;
    while (true) {
        pos = find_sub(text, needle, pos);
        if (pos == std::string_view::npos)
            return pos;
        std::size_t after = pos + needle.size();
        // A longer name is passed over, so a search for Story skips StoryPreference. A name that
        // ends the text counts as found.
        if (after >= text.size() || !is_word_byte(static_cast<unsigned char>(text[after])))
            return pos;
        pos += 1;
    }
}

// Walks the same-named tags after the opening one, adding to depth at each opening and subtracting
// at each closing, until depth is zero. An outer G holding a self-closing G and an ordinary G goes
// 1, 1, 2, 1, 0, and inner then covers both nested elements.
std::optional<ElementRange> _find_element_range(std::string_view text, std::string_view tag, std::size_t start)
{
    std::size_t s = find_open_tag(text, tag, start);
    if (s == std::string_view::npos)
        return std::nullopt;
    std::size_t name_end = s + 1 + tag.size();
    std::ptrdiff_t open_end_i = _find_tag_end(text, name_end);
    if (open_end_i < 0)
        return std::nullopt;
    auto open_end = static_cast<std::size_t>(open_end_i);
    std::string_view head = text.substr(s, open_end - s);
    // A self-closing tag is the whole element, so no closing tag is looked for.
    if (head.size() >= 2 && head.substr(head.size() - 2) == "/>")
        return ElementRange{s, open_end, head, {}};

    std::string close_tag = "</" + std::string(tag) + ">";
    int depth = 1;
    std::size_t j = open_end;
    std::size_t close_start = 0;
    std::size_t close_end = 0;
    // The next opening and closing found so far stay valid while j has not
    // passed them, which keeps the walk linear in the length of the element.
    std::size_t next_open = std::string_view::npos;
    bool open_known = false;
    std::size_t next_close = std::string_view::npos;
    bool close_known = false;
    while (depth > 0) {
        // Once no further opening exists, npos is kept and the search is not repeated. The closing
        // needs no such test, since its npos ends the function.
        if (!open_known || (next_open != std::string_view::npos && next_open < j)) {
            next_open = find_open_tag(text, tag, j);
            open_known = true;
        }
        if (!close_known || next_close < j) {
            next_close = find_sub(text, close_tag, j);
            close_known = true;
        }
        // Depth is still above zero here, so without another closing tag the element cannot be
        // bounded.
        if (next_close == std::string_view::npos)
            return std::nullopt;
        if (next_open != std::string_view::npos && next_open < next_close) {
            std::ptrdiff_t k = _find_tag_end(text, next_open + 1 + tag.size());
            if (k < 0)
                return std::nullopt;
            std::string_view nested = text.substr(next_open, static_cast<std::size_t>(k) - next_open);
            // A nested self-closing tag has no closing tag of its own, so it must not raise the
            // depth.
            if (!(nested.size() >= 2 && nested.substr(nested.size() - 2) == "/>"))
                ++depth;
            j = static_cast<std::size_t>(k);
            open_known = false;
        } else {
            --depth;
            close_start = next_close;
            close_end = next_close + close_tag.size();
            j = close_end;
            close_known = false;
        }
    }
    return ElementRange{s, close_end, head, text.substr(open_end, close_start - open_end)};
}

// Resumes after the closing tag of the last element, which is what passes over nested ones. After
// a failure _done stays set, so later calls return nullopt without scanning again.
std::optional<ElementRange> ElementSeq::next()
{
    if (_done)
        return std::nullopt;
    std::size_t at = find_open_tag(_text, _tag, _pos);
    std::optional<ElementRange> r;
    if (at != std::string_view::npos)
        r = _find_element_range(_text, _tag, at);
    if (!r) {
        _done = true;
        return std::nullopt;
    }
    _pos = r->end_after_close;
    return r;
}

// ---- attribute patterns -----------------------------------------------------

std::optional<AttrSpan> find_attr(std::string_view text, std::string_view name, std::size_t from, bool nonempty,
                                  bool word_boundary)
{
    std::string needle(name);
    needle += "=\"";
    std::size_t pos = from;
    while (true) {
        pos = find_sub(text, needle, pos);
        if (pos == std::string_view::npos)
            return std::nullopt;
        // Keeps a search for Name from matching inside FullName.
        bool boundary = !word_boundary || pos == 0 || !is_word_byte(static_cast<unsigned char>(text[pos - 1]));
        if (boundary) {
            std::size_t vb = pos + needle.size();
            std::size_t ve = text.find('"', vb);
            // With no quote left in the text, no later match could be complete either.
            if (ve == std::string_view::npos)
                return std::nullopt;
            if (!nonempty || ve > vb)
                return AttrSpan{pos, vb, ve, ve + 1, text.substr(vb, ve - vb)};
        }
        // Moves on by one byte after a refused match, whether the boundary or an empty value was
        // the reason.
        pos += 1;
    }
}

// An empty value is matched and filled too. The search is not confined to one tag, so the text
// passed decides which element is changed. A value from outside must be escaped beforehand.
std::string replace_attr(std::string_view text, std::string_view name, std::string_view value)
{
    auto m = find_attr(text, name);
    if (!m)
        return std::string(text);
    std::string out;
    out.reserve(text.size() + value.size());
    out.append(text.substr(0, m->value_begin));
    out.append(value);
    out.append(text.substr(m->value_end));
    return out;
}

std::string replace_attr_digits(std::string_view text, std::string_view name, std::string_view value)
{
    std::size_t pos = 0;
    // Empty values must be excluded here, because all_of is true for an empty range and would
    // accept them as digits.
    while (auto m = find_attr(text, name, pos, true)) {
        if (std::all_of(m->value.begin(), m->value.end(), is_digit)) {
            std::string out(text.substr(0, m->value_begin));
            out.append(value);
            out.append(text.substr(m->value_end));
            return out;
        }
        // A value with other characters does not end the search: with id="u1a" before id="42", the
        // second one is replaced.
        pos = m->begin + 1;
    }
    return std::string(text);
}

std::vector<std::string_view> tag_attr_values(std::string_view text, std::string_view tag, std::string_view name,
                                              std::size_t limit)
{
    const std::string attr = std::string(name) + "=\"";
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (out.size() < limit) {
        std::size_t s = find_open_tag(text, tag, pos);
        if (s == std::string_view::npos)
            break;
        std::size_t name_end = s + 1 + tag.size();
        // The first closing bracket ends the tag even inside quotes, as the pattern demands;
        // _find_tag_end would skip it.
        std::size_t gt = text.find('>', name_end);
        if (gt == std::string_view::npos)
            gt = text.size();
        // [^>]* is greedy: the last viable attribute before the ">" wins.
        std::optional<AttrSpan> best;
        std::size_t p = name_end;
        while (true) {
            p = find_sub(text, attr, p);
            // Only the start of the attribute has to lie before gt; its value may run past it.
            if (p == std::string_view::npos || p >= gt)
                break;
            // p is at least name_end, so there is a byte before it to look at.
            if (!is_word_byte(static_cast<unsigned char>(text[p - 1]))) {
                std::size_t vb = p + attr.size();
                std::size_t ve = text.find('"', vb);
                if (ve != std::string_view::npos && ve > vb)
                    best = AttrSpan{p, vb, ve, ve + 1, text.substr(vb, ve - vb)};
            }
            p += 1;
        }
        if (best) {
            // The next search starts behind the value taken, so tag-like text inside that value is
            // not matched. Without a value it starts just after the tag name.
            out.push_back(best->value);
            pos = best->end;
        } else {
            pos = name_end;
        }
    }
    return out;
}

} // namespace idml
