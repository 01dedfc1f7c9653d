#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "store.h"

// What the stand-in checks about the requests it serves. Every check throws
// ApiError{400, detail} for the first deviation it finds, the detail naming
// the header, member or row and what arrived instead.
namespace lab {

// An answer with an error status and a JSON body {"detail": ...}.
struct ApiError {
    int status;
    Json detail;
};

[[noreturn]] void refuse(const std::string& detail);

// Received bytes as they may appear in a detail: CR, LF, other control bytes
// and bytes that are not UTF-8 written as escapes, long texts shortened.
std::string shown(std::string_view bytes);

namespace checks {

// "Content-Type" sent once and equal to one of `allowed`.
void content_type(const httplib::Request& req, std::initializer_list<std::string_view> allowed);
// "User-Agent" sent once with exactly this value.
void user_agent(const httplib::Request& req, std::string_view expected);
// "User-Agent" sent once: "Lumivast/" and a version.
void user_agent_with_version(const httplib::Request& req);
// No "User-Agent" at all.
void no_user_agent(const httplib::Request& req);

// The body as a JSON object whose members are exactly `names`, in this order.
Json members(const std::string& body, std::initializer_list<std::string_view> names);
// The body written as dump_spaced writes its value.
void spaced_form(const std::string& body, const Json& value);
// The member is a JSON text; returns it.
std::string text(const Json& body, std::string_view name);
// No white space at either end of the member's text.
void trimmed(const std::string& value, std::string_view name);

// The head of a chunk request (request line and headers, up to and with the
// empty line), checked line by line; `port` is the port the stand-in listens on.
struct ChunkHead {
    std::string boundary;
    std::uint64_t content_length = 0;
};
ChunkHead chunk_head(std::string_view head, int port);

// The body of a chunk request, checked row by row as it arrives; the chunk's
// bytes go to `out`. Deviations are kept (the rest of the body is still read,
// so the client gets the answer) and thrown by finish().
class ChunkBody {
public:
    ChunkBody(const ChunkHead& head, std::FILE* out, std::uint64_t max_chunk);

    void feed(const char* data, std::size_t size);
    // Throws the first deviation, or one for a body that ended early.
    void finish() const;

    const std::string& upload_id() const { return _upload_id; }
    const std::string& index_text() const { return _index; }
    const std::string& file_name() const { return _file_name; }
    std::uint64_t chunk_size() const { return _chunk_size; }
    bool write_failed() const { return _write_failed; }

private:
    enum class Kind { Literal, Line, Quoted, Content, End };
    struct Step {
        Kind kind;
        std::string bytes; // Literal: the expected bytes
        std::string what;  // names the row in a detail
        std::string* target = nullptr;
        std::size_t max = 0;
    };

    void deviate(std::string detail);
    std::size_t feed_content(const char* data, std::size_t size);
    void feed_byte(char c);
    void next_step();

    std::vector<Step> _steps;
    std::size_t _step = 0;
    std::string _row;
    std::uint64_t _content_length;
    std::uint64_t _epilogue_size;
    std::uint64_t _max_chunk;
    std::uint64_t _received = 0;
    std::uint64_t _chunk_size = 0;
    std::uint64_t _content_left = 0;
    std::FILE* _out;
    bool _write_failed = false;
    std::optional<std::string> _deviation;
    std::string _upload_id;
    std::string _index;
    std::string _file_name;
};

// A sign-up or login body with every password value replaced by "***", the
// rest byte for byte; nullopt when the body is not a JSON object (then it is
// not shown at all).
std::optional<std::string> mask_passwords(std::string_view body);

} // namespace checks
} // namespace lab
