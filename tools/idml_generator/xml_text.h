#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Text-level XML toolkit of the IDML generator. IDML entries are never turned
// into a tree: elements are cut out of the text by position, attribute values
// are found and replaced by name, and new XML is written as text. Every number
// written into IDML goes through _fmt_num and every attribute value of outside
// origin through _xml_attr. Positions are byte offsets into the UTF-8 text.
// All functions are pure and may run on any thread.
namespace idml {

inline constexpr std::string_view QUOT_ENTITY = "&quot;";

// Six numbers [a, b, c, d, e, f] of an ItemTransform: (x, y) maps to
// (a*x + c*y + e, b*x + d*y + f).
using Transform = std::array<double, 6>;
// Four numbers [top, left, bottom, right] of a GeometricBounds attribute.
using Bounds = std::array<double, 4>;

inline constexpr Transform IDENTITY_TRANSFORM{1, 0, 0, 1, 0, 0};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// One element found by the scanner. open_tag and inner view the scanned text,
// which must outlive the range.
struct ElementRange {
    std::size_t start_open = 0;      // the "<" of the opening tag
    std::size_t end_after_close = 0; // just after "</tag>" or "/>"
    std::string_view open_tag;       // "<" ... ">" inclusive
    std::string_view inner;          // between the tags; empty when self-closing
};

// ---- text from outside -------------------------------------------------------

// Drops what XML 1.0 forbids: C0 controls other than tab, LF and CR, U+FFFE,
// U+FFFF, surrogate code points and bytes that are not valid UTF-8. Everything
// else passes unchanged.
std::string xml_clean(std::string_view text);

// Escapes a value for a double-quoted attribute ("&" first, then ">", "<" and
// the double quote), after xml_clean. The apostrophe, tab and line breaks pass.
std::string _xml_attr(std::string_view value);

// Escapes character data ("&", "<", ">"), after xml_clean.
std::string xml_escape_text(std::string_view text);

// Unicode white space as the generator strips it (spaces, tabs, line ends,
// U+001C..U+001F, U+0085, no-break spaces and the other Unicode spaces).
bool is_unicode_space(char32_t cp);
std::string_view strip_unicode_space(std::string_view text);

// ---- numbers ----------------------------------------------------------------

// The IDML form of a number: magnitudes below 1e-9 are 0; whole values in
// plain digits; others rounded to 10 decimals and written in the shortest form
// that reads back as that value (fixed from 0.0001 on, exponent form below).
// Not-a-number, the infinities and text that is not one number throw
// std::invalid_argument.
std::string _fmt_num(double v);
std::string _fmt_num(std::string_view text);

// One number in the generator's number syntax (sign, digits with one optional
// point, exponent, single underscores between digits, inf/infinity/nan), or
// nullopt. Independent of the process locale.
std::optional<double> parse_number(std::string_view piece);

// A base-10 whole number with optional sign and surrounding white space, or
// nullopt (letters, fractions, empty text, out of range).
std::optional<std::int64_t> parse_int_text(std::string_view text);

// The numbers of a white-space separated list; empty text gives an empty list;
// nullopt when any piece is not a number.
std::optional<std::vector<double>> _floats(std::string_view value);

// Maps a point through a transform of exactly six numbers (else throws
// std::invalid_argument).
Point _apply(Point pt, std::span<const double> m);

// ---- element scanner ----------------------------------------------------------

// Position just after the ">" that ends the tag, walking from `start` with
// double quotes toggling an in-value flag; -1 when the text ends first.
std::ptrdiff_t _find_tag_end(std::string_view text, std::size_t start);

// Position of the first "<tag" at or after `from` that is not followed by a
// word character; npos when there is none.
std::size_t find_open_tag(std::string_view text, std::string_view tag, std::size_t from);

// The first element named `tag` whose opening tag begins at or after `start`,
// nesting of same-named elements taken into account; nullopt when it is not
// found or not closed.
std::optional<ElementRange> _find_element_range(std::string_view text, std::string_view tag, std::size_t start);

// The elements named `tag` in text order, produced lazily; elements nested in
// an element of the same name are not produced. The sequence ends at the first
// element that cannot be bounded.
class ElementSeq final {
public:
    ElementSeq(std::string_view text, std::string_view tag) : _text(text), _tag(tag) {}

    std::optional<ElementRange> next();

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ElementRange;
        using difference_type = std::ptrdiff_t;
        using pointer = const ElementRange*;
        using reference = const ElementRange&;

        iterator() = default;
        explicit iterator(ElementSeq* seq) : _seq(seq) { advance(); }
        reference operator*() const { return *_current; }
        pointer operator->() const { return &*_current; }
        iterator& operator++()
        {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(const iterator& other) const { return _seq == other._seq; }

    private:
        void advance()
        {
            _current = _seq->next();
            if (!_current)
                _seq = nullptr;
        }
        ElementSeq* _seq = nullptr;
        std::optional<ElementRange> _current;
    };

    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

private:
    std::string_view _text;
    std::string_view _tag;
    std::size_t _pos = 0;
    bool _done = false;
};

inline ElementSeq _iter_elements(std::string_view text, std::string_view tag)
{
    return ElementSeq(text, tag);
}

// ---- attribute patterns -----------------------------------------------------

// One match of the pattern \bName="([^"]*)" (or ([^"]+) when `nonempty`).
struct AttrSpan {
    std::size_t begin = 0;       // first character of the name
    std::size_t value_begin = 0; // first character of the value
    std::size_t value_end = 0;   // the closing quote
    std::size_t end = 0;         // just after the closing quote
    std::string_view value;
};

// First match at or after `from`: the name preceded by a non-word character
// (or the start of the text), then ="value". With `word_boundary` false the
// name may follow any character (the pattern Name="..." without \b).
std::optional<AttrSpan> find_attr(std::string_view text, std::string_view name, std::size_t from = 0,
                                  bool nonempty = false, bool word_boundary = true);

// The text with the first match of \bName="[^"]*" given `value` (inserted as
// it is); the text unchanged when the attribute is missing.
std::string replace_attr(std::string_view text, std::string_view name, std::string_view value);

// The text with the first match of \bName="\d+" (a value of ASCII digits
// only) given `value`; the text unchanged when there is none.
std::string replace_attr_digits(std::string_view text, std::string_view name, std::string_view value);

// The values of every match of <Tag\b[^>]*\bAttr="([^"]+)" in the text, in
// order (within one opening tag the last such attribute, as the greedy pattern
// finds it); at most `limit` values.
std::vector<std::string_view> tag_attr_values(std::string_view text, std::string_view tag, std::string_view attr,
                                              std::size_t limit = SIZE_MAX);

// tag_attr_values for the Anchor of every PathPointType.
inline std::vector<std::string_view> anchor_values(std::string_view text, std::size_t limit = SIZE_MAX)
{
    return tag_attr_values(text, "PathPointType", "Anchor", limit);
}

// ASCII white space as the patterns' \s matches it in XML text.
inline bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// True for a byte that counts as a word character in a pattern: ASCII letters,
// digits, the underscore and every byte of a non-ASCII character.
inline bool is_word_byte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

} // namespace idml
