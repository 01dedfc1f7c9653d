/*
 * Holds requests to an exact wire form and answers a mismatch with an ApiError of status 400,
 * quoting the received bytes in printable form. The header and JSON checks work on the parsed
 * request or its body text. An upload goes another way: chunk_head checks the raw head, its result
 * sets up a ChunkBody, feed takes the body in pieces of any size and writes the content to a file,
 * and finish throws the first deviation found. mask_passwords stands apart and rewrites body text
 * without refusing anything.
 */
#include "checks.h"

#include <algorithm>
#include <set>

namespace lab {

// Never returns. Callers depend on that: the code after a failed check uses the value that was
// just tested.
void refuse(const std::string& detail)
{
    throw ApiError{400, detail};
}

namespace {

constexpr std::size_t SHOWN_LIMIT = 200;

// Length of the UTF-8 sequence starting at `i`, 0 when it is not one.
std::size_t utf8_length(std::string_view text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // C0 and C1 could only begin overlong forms, and bytes above F4 would pass U+10FFFF, so
    // neither range counts as a lead byte. ASCII gets 0 here too; shown handles it before calling.
    if (c >= 0xC2 && c <= 0xDF)
        length = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        length = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        length = 4;
    if (length == 0 || i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    // The second byte has a narrower range after four lead bytes: E0 80 and F0 80 would be
    // overlong, ED A0 would start a surrogate, and F4 90 would lie beyond U+10FFFF.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

std::string in_quotes(std::string_view bytes)
{
    return "\"" + shown(bytes) + "\"";
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out.empty() ? "(нет)" : out;
}

bool is_space(char c)
{
    // The set is spelled out because std::isspace depends on the locale and is undefined for
    // negative char values, which UTF-8 bytes can be.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

// Makes arbitrary bytes fit for a message: control characters and bytes that are not valid UTF-8
// become escapes, valid UTF-8 passes unchanged. Backslashes are not doubled, so the result is for
// reading and cannot be turned back into the input.
std::string shown(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        // The limit counts output bytes and is tested between characters, so a sequence is never
        // cut: at 199 bytes a four-byte character still fits whole, giving 203 before the
        // ellipsis.
        if (out.size() >= SHOWN_LIMIT) {
            out += "…";
            break;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // The high half of the byte comes first: 0x1B gives 1 and then b.
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t length = utf8_length(bytes, i)) {
            out.append(bytes.substr(i, length));
            i += length;
            // The index has already moved past the whole sequence, so the single step at the
            // bottom must be skipped.
            continue;
        } else {
            out += "\\x";
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        }
        ++i;
    }
    return out;
}

namespace checks {

namespace {

void header_once(const httplib::Request& req, const char* name)
{
    // Counting comes first because get_header_value returns just one value and would hide a
    // repeated header.
    const auto count = req.get_header_value_count(name);
    if (count == 0)
        refuse(std::string("Нет заголовка ") + name);
    if (count > 1)
        refuse(std::string("Заголовок ") + name + " послан " + std::to_string(count) + " раза");
}

} // namespace

void content_type(const httplib::Request& req, std::initializer_list<std::string_view> allowed)
{
    header_once(req, "Content-Type");
    const std::string value = req.get_header_value("Content-Type");
    // The comparison is exact: case, spacing and parameters count, so "application/json;
    // charset=utf-8" does not match a plain "application/json".
    if (std::find(allowed.begin(), allowed.end(), value) != allowed.end())
        return;
    std::string expected;
    for (const auto& option : allowed)
        expected += (expected.empty() ? "" : " или ") + in_quotes(option);
    refuse("Content-Type должен быть " + expected + ", получено " + in_quotes(value));
}

void user_agent(const httplib::Request& req, std::string_view expected)
{
    header_once(req, "User-Agent");
    const std::string value = req.get_header_value("User-Agent");
    if (value != expected)
        refuse("User-Agent должен быть " + in_quotes(expected) + ", получено " + in_quotes(value));
}

void user_agent_with_version(const httplib::Request& req)
{
    header_once(req, "User-Agent");
    const std::string value = req.get_header_value("User-Agent");
    const std::string_view prefix = "Lumivast/";
    // The bare prefix is not enough: "Lumivast/" is refused, "Lumivast/1" passes, and "Lumivast/1
    // beta" fails on the space.
    const bool ok = value.size() > prefix.size() && value.compare(0, prefix.size(), prefix) == 0 &&
                    std::none_of(value.begin(), value.end(), [](char c) { return is_space(c); });
    if (!ok)
        refuse("User-Agent должен быть \"Lumivast/\" и номер версии, получено " + in_quotes(value));
}

void no_user_agent(const httplib::Request& req)
{
    if (req.has_header("User-Agent"))
        refuse("Запрос не должен нести заголовок User-Agent, получено " +
               in_quotes(req.get_header_value("User-Agent")));
}

// Reads the names through a parser callback, which sees each key as it stands in the text; the
// finished value holds one member per name and could no longer show a repeat.
Json members(const std::string& body, std::initializer_list<std::string_view> names)
{
    std::vector<std::string> top;
    // There is one set of names for each object still open, so {"a":{"a":1}} is accepted while
    // {"a":1,"a":2} is a repeat.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!open.empty())
                open.pop_back();
        } else if (event == Json::parse_event_t::key) {
            const std::string key = parsed.get<std::string>();
            if (!open.empty() && !open.back().insert(key).second && !duplicate)
                duplicate = key;
            // Depth 1 means a key of the outermost object; keys of nested objects are tested for
            // repeats but not listed.
            if (depth == 1)
                top.push_back(key);
        }
        return true;
    };
    // With exceptions off, a syntax error or invalid UTF-8 yields a discarded value, which is
    // tested before anything else looks at it.
    Json value = Json::parse(body, watch, false);
    if (value.is_discarded())
        refuse("Тело запроса не JSON в UTF-8");
    if (!value.is_object())
        refuse("Тело запроса должно быть объектом JSON");
    if (duplicate)
        refuse("Член " + *duplicate + " повторяется");
    std::vector<std::string> expected(names.begin(), names.end());
    // Comparing the lists in full catches missing, additional and reordered members in one step.
    if (top != expected)
        refuse("Члены тела должны быть " + joined(expected) + " в этом порядке; получено: " + joined(top));
    return value;
}

void spaced_form(const std::string& body, const Json& value)
{
    // Writing the parsed value out again and comparing the whole text covers nested values as
    // well; a single additional space is enough to refuse.
    if (body != dump_spaced(value))
        refuse("Тело должно быть записано одной строкой с \", \" и \": \" между членами, без отступов, "
               "с символами вне ASCII как они есть (без \\u)");
}

std::string text(const Json& body, std::string_view name)
{
    const auto it = body.find(std::string(name));
    // A missing member and one of another type get the same answer, and the iterator is
    // dereferenced only once it is known to be valid.
    if (it == body.end() || !it->is_string())
        refuse(std::string(name) + " должен быть текстом");
    return it->get<std::string>();
}

void trimmed(const std::string& value, std::string_view name)
{
    // The empty test must come first, since front and back are undefined on an empty string. An
    // empty value passes.
    if (!value.empty() && (is_space(value.front()) || is_space(value.back())))
        refuse(std::string(name) + " послан с пробелами по краям: " + in_quotes(value));
}

// Works on the raw text because the order and exact spacing of headers matter here. The views
// collected below point into head; only the boundary and the length are copied into the result.
ChunkHead chunk_head(std::string_view head, int port)
{
    static constexpr std::string_view REQUEST_LINE = "POST /api/upload/chunk HTTP/1.1";
    static constexpr std::string_view BOUNDARY_PREFIX = "----LumivastBoundary";
    static constexpr std::string_view MULTIPART = "multipart/form-data; boundary=";

    // The line loop relies on this ending: it guarantees that every search for CRLF finds one and
    // that there is at least one line.
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n")
        refuse("Заголовок запроса не закончен пустой строкой CRLF");
    std::vector<std::string_view> lines;
    // Stopping two bytes early leaves out the final blank line: for "A\r\n\r\n" the loop stores
    // "A", moves to 3, and ends because 3 + 2 is not below 5.
    for (std::size_t start = 0; start + 2 < head.size();) {
        const std::size_t end = head.find("\r\n", start);
        lines.push_back(head.substr(start, end - start));
        start = end + 2;
    }
    // Lines were split at CRLF pairs, so a CR or LF still inside one stands alone.
    for (const auto line : lines)
        if (line.find_first_of("\r\n") != std::string_view::npos)
            refuse("Строка заголовка без CRLF: " + in_quotes(line));
    if (lines.front() != REQUEST_LINE)
        refuse("Строка запроса должна быть " + in_quotes(REQUEST_LINE) + ", получено " + in_quotes(lines.front()));

    static const std::vector<std::string> NAMES = {"Host", "Content-Type", "Content-Length"};
    std::vector<std::string> names;
    std::vector<std::string_view> values;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // The first colon followed by a space divides the line, so a value such as
        // "localhost:8443" keeps its own colon, while "Host:x" is refused.
        const auto colon = lines[i].find(": ");
        names.emplace_back(lines[i].substr(0, colon == std::string_view::npos ? lines[i].size() : colon));
        values.push_back(colon == std::string_view::npos ? std::string_view() : lines[i].substr(colon + 2));
        if (colon == std::string_view::npos)
            refuse("Строка заголовка должна быть \"Имя: значение\", получено " + in_quotes(lines[i]));
    }
    // Also guarantees that exactly three values exist, which the fixed indexes below need. Names
    // are compared with their case, so "host" is refused.
    if (names != NAMES)
        refuse("Заголовки должны быть ровно Host, Content-Type, Content-Length в этом порядке; получено: " +
               joined(names));

    const std::string port_part = port == 443 ? "" : ":" + std::to_string(port);
    if (values[0] != "127.0.0.1" + port_part && values[0] != "localhost" + port_part)
        refuse("Host должен быть именем сервера" +
               (port == 443 ? std::string(" без порта") : " и \"" + port_part + "\"") + ", получено " +
               in_quotes(values[0]));

    ChunkHead result;
    const std::string_view type = values[1];
    // The minimum keeps substr from throwing when the value is shorter than the prefix; the
    // boundary is then empty and fails the size test.
    const std::string_view boundary = type.substr(std::min(type.size(), MULTIPART.size()));
    // The order matters: the size, 20 characters of prefix and 16 digits, is settled before an
    // iterator is advanced past the prefix.
    const bool boundary_ok = type.substr(0, MULTIPART.size()) == MULTIPART &&
                             boundary.size() == BOUNDARY_PREFIX.size() + 16 &&
                             boundary.substr(0, BOUNDARY_PREFIX.size()) == BOUNDARY_PREFIX &&
                             std::all_of(boundary.begin() + BOUNDARY_PREFIX.size(), boundary.end(),
                                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!boundary_ok)
        refuse("Content-Type должен быть \"multipart/form-data; boundary=----LumivastBoundary\" и 16 строчных "
               "шестнадцатеричных цифр, получено " +
               in_quotes(type));
    result.boundary = std::string(boundary);

    const std::string_view length = values[2];
    // At most 15 digits keeps the number far below the 64-bit limit, so stoull cannot throw. "0"
    // is accepted, "007" is not.
    const bool length_ok = !length.empty() && length.size() <= 15 &&
                           std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                           (length.size() == 1 || length[0] != '0');
    if (!length_ok)
        refuse("Content-Length должен быть длиной тела в десятичных цифрах, получено " + in_quotes(length));
    result.content_length = std::stoull(std::string(length));
    return result;
}

// Describes the body as a list of steps that the fed bytes walk through in order. The closing part
// takes 8 bytes besides the boundary, "\r\n--" before it and "--\r\n" after, so a 36-character
// boundary makes 44.
ChunkBody::ChunkBody(const ChunkHead& head, std::FILE* out, std::uint64_t max_chunk)
    : _content_length(head.content_length), _epilogue_size(8 + head.boundary.size()), _max_chunk(max_chunk), _out(out)
{
    const std::string delimiter = "--" + head.boundary + "\r\n";
    // Some steps point at this object's own members to store what they read, so those pointers
    // hold only while the object stays at its address.
    _steps = {
        {Kind::Literal, delimiter, "Строка 1 тела (граница)"},
        {Kind::Literal, "Content-Disposition: form-data; name=\"upload_id\"\r\n\r\n", "Строка 2 тела"},
        {Kind::Line, {}, "Строка 3 тела (upload_id)", &_upload_id, 256},
        {Kind::Literal, delimiter, "Строка 4 тела (граница)"},
        {Kind::Literal, "Content-Disposition: form-data; name=\"chunk_index\"\r\n\r\n", "Строка 5 тела"},
        {Kind::Line, {}, "Строка 6 тела (chunk_index)", &_index, 20},
        {Kind::Literal, delimiter, "Строка 7 тела (граница)"},
        {Kind::Literal, "Content-Disposition: form-data; name=\"chunk\"; filename=\"", "Строка 8 тела"},
        {Kind::Quoted, {}, "Строка 8 тела (имя файла части)", &_file_name, 1024},
        {Kind::Literal, "\r\n", "Строка 8 тела (конец)"},
        {Kind::Literal, "Content-Type: application/octet-stream\r\n\r\n", "Строка 9 тела"},
        {Kind::Content, {}, "Байты части"},
        {Kind::Literal, "\r\n--" + head.boundary + "--\r\n", "Строка 11 тела (завершающая граница)"},
        {Kind::End, {}, "Конец тела"},
    };
}

void ChunkBody::deviate(std::string detail)
{
    // The first deviation wins, as feed stops there and its text describes the point where the
    // body left the expected form.
    if (!_deviation)
        _deviation = std::move(detail);
}

void ChunkBody::next_step()
{
    _row.clear();
    // The index cannot run past the list, because the End step reports a deviation for further
    // bytes and never advances.
    ++_step;
    if (_steps[_step].kind != Kind::Content)
        return;
    // The preamble is complete: what Content-Length leaves between it and
    // the closing boundary is the chunk.
    if (_content_length < _received + _epilogue_size) {
        deviate("Content-Length " + std::to_string(_content_length) +
                " меньше заголовков частей тела и завершающей границы");
        return;
    }
    // With Content-Length 1000, 400 bytes received so far and an epilogue of 44, the chunk is 556
    // bytes. The comparison above keeps this unsigned subtraction from wrapping.
    _chunk_size = _content_length - _received - _epilogue_size;
    _content_left = _chunk_size;
    // An empty or oversized chunk is known before its first byte, so feed stops and nothing is
    // written to the file.
    if (_chunk_size == 0)
        deviate("Часть пуста");
    else if (_chunk_size > _max_chunk)
        deviate("Часть больше " + std::to_string(_max_chunk) + " байт: " + std::to_string(_chunk_size));
}

std::size_t ChunkBody::feed_content(const char* data, std::size_t size)
{
    // Takes no more than the chunk still needs: with 10 bytes left and 30 offered it consumes 10,
    // and feed passes the other 20 to the closing boundary.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, _content_left));
    if (take > 0 && !_write_failed && std::fwrite(data, 1, take, _out) != take)
        _write_failed = true;
    _content_left -= take;
    if (_content_left == 0)
        next_step();
    return take;
}

// Working byte by byte makes it irrelevant where the pieces from feed are cut; _row carries the
// unfinished part of a step from one piece to the next.
void ChunkBody::feed_byte(char c)
{
    Step& step = _steps[_step];
    switch (step.kind) {
    case Kind::Literal:
        _row += c;
        // The index stays in range because the step ends as soon as the row is as long as the
        // literal. A mismatch shows up at its first wrong byte.
        if (step.bytes[_row.size() - 1] != c)
            return deviate(step.what + " должна быть " + in_quotes(step.bytes) + ", получено " + in_quotes(_row));
        if (_row.size() == step.bytes.size())
            next_step();
        return;
    case Kind::Line:
        _row += c;
        if (_row.size() >= 2 && _row.compare(_row.size() - 2, 2, "\r\n") == 0) {
            *step.target = _row.substr(0, _row.size() - 2);
            // The first CRLF pair ends the line, so anything found here is a lone CR or LF, as in
            // "ab\ncd\r\n".
            if (step.target->find_first_of("\r\n") != std::string::npos)
                return deviate(step.what + ": строка без CRLF: " + in_quotes(_row));
            return next_step();
        }
        if (_row.size() > step.max + 2)
            return deviate(step.what + ": строка длиннее " + std::to_string(step.max) + " байт: " + in_quotes(_row));
        return;
    case Kind::Quoted:
        // The first quote ends the name, with no escape form, and is not stored; the following
        // step expects CRLF directly after it.
        if (c == '"') {
            *step.target = _row;
            return next_step();
        }
        _row += c;
        if (c == '\r' || c == '\n')
            return deviate(step.what + ": CR или LF в имени: " + in_quotes(_row));
        if (_row.size() > step.max)
            return deviate(step.what + ": имя длиннее " + std::to_string(step.max) + " байт");
        return;
    case Kind::Content:
        return; // handled in feed
    case Kind::End:
        return deviate("Байты после завершающей границы");
    }
}

void ChunkBody::feed(const char* data, std::size_t size)
{
    std::size_t i = 0;
    // After a deviation the remaining bytes are dropped uncounted, so a caller may go on feeding
    // until the request has been read.
    while (i < size && !_deviation) {
        if (_steps[_step].kind == Kind::Content) {
            const std::size_t took = feed_content(data + i, size - i);
            i += took;
            _received += took;
            continue;
        }
        // Counted before the byte is handled, because next_step uses the total to size the chunk
        // and the byte that completes the preamble must be in it.
        ++_received;
        feed_byte(data[i]);
        ++i;
    }
}

void ChunkBody::finish() const
{
    // A deviation leaves the walk unfinished too, so it is reported first; otherwise the message
    // would wrongly speak of a body cut short.
    if (_deviation)
        refuse(*_deviation);
    if (_steps[_step].kind != Kind::End)
        refuse("Тело оборвано: " + _steps[_step].what + " не получена");
}

namespace {

// A small scanner over JSON text that finds where the values of the top-level
// object's members lie, so that they can be replaced without touching the rest.
class Scanner {
public:
    // Keeps only a view, so the text must outlive the scanner. The position is not reset, so one
    // scanner serves one call of members.
    explicit Scanner(std::string_view text) : _text(text) {}

    // Adds each key with the start and end offsets of its value, the end exclusive. On false, out
    // may already hold the members read before the failure. This is no full JSON check: scalars
    // are not examined.
    bool members(std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>>& out)
    {
        skip_space();
        if (!eat('{'))
            return false;
        skip_space();
        if (eat('}'))
            return at_end();
        for (;;) {
            skip_space();
            const std::size_t key_start = _pos;
            if (!string())
                return false;
            const auto key = parse_json(_text.substr(key_start, _pos - key_start));
            if (!key || !key->is_string())
                return false;
            skip_space();
            if (!eat(':'))
                return false;
            skip_space();
            const std::size_t value_start = _pos;
            if (!value())
                return false;
            out.push_back({key->get<std::string>(), {value_start, _pos}});
            skip_space();
            if (eat('}'))
                return at_end();
            // A comma leads back to a key, so a trailing comma before the closing brace fails
            // there.
            if (!eat(','))
                return false;
        }
    }

private:
    bool at_end()
    {
        skip_space();
        // Anything but white space after the closing brace makes the whole scan fail.
        return _pos == _text.size();
    }
    void skip_space()
    {
        while (_pos < _text.size() &&
               (_text[_pos] == ' ' || _text[_pos] == '\t' || _text[_pos] == '\r' || _text[_pos] == '\n'))
            ++_pos;
    }
    bool eat(char c)
    {
        if (_pos < _text.size() && _text[_pos] == c) {
            ++_pos;
            return true;
        }
        return false;
    }
    bool string()
    {
        if (!eat('"'))
            return false;
        while (_pos < _text.size()) {
            const char c = _text[_pos++];
            if (c == '\\')
                ++_pos;
            else if (c == '"')
                return _pos <= _text.size();
        }
        return false;
    }
    bool value()
    {
        if (_pos >= _text.size())
            return false;
        const char c = _text[_pos];
        if (c == '"')
            return string();
        if (c == '{' || c == '[') {
            int depth = 0;
            while (_pos < _text.size()) {
                const char d = _text[_pos];
                // Strings are skipped whole so that brackets inside them do not change the depth.
                if (d == '"') {
                    if (!string())
                        return false;
                    continue;
                }
                ++_pos;
                // Both kinds of bracket share one counter: {"a":[1]} goes 1, 2, 1, 0 and ends at
                // the last brace. Whether the kinds match is not checked.
                if (d == '{' || d == '[')
                    ++depth;
                else if (d == '}' || d == ']')
                    if (--depth == 0)
                        return true;
            }
            return false;
        }
        const std::size_t start = _pos;
        while (_pos < _text.size() && _text[_pos] != ',' && _text[_pos] != '}' && _text[_pos] != ']' &&
               !is_space(_text[_pos]))
            ++_pos;
        // A number or word needs at least one byte, so a member without a value, as in {"a":},
        // fails.
        return _pos > start;
    }

    std::string_view _text;
    std::size_t _pos = 0;
};

} // namespace

// Returns nothing when the text does not scan as one object. Otherwise each password value becomes
// "***" whatever its type, repeated members included, and all other bytes stay as they were.
std::optional<std::string> mask_passwords(std::string_view body)
{
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> found;
    if (!Scanner(body).members(found))
        return std::nullopt;
    std::string out;
    std::size_t copied = 0;
    for (const auto& [key, span] : found) {
        if (key != "password")
            continue;
        // Spans come in text order, so one forward pass is enough: for {"password":"abc"} it
        // copies bytes 0 to 11, writes the mask and continues at 17.
        out.append(body.substr(copied, span.first - copied));
        out += "\"***\"";
        copied = span.second;
    }
    // Copies what follows the last masked value, or the whole body when there was none.
    out.append(body.substr(copied));
    return out;
}

} // namespace checks
} // namespace lab
