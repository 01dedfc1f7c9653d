#pragma once

#include <cstdint>
#include <string>

// The request log wants the bytes of each request exactly as they arrived, and
// cpp-httplib hands its handlers parsed headers only. The stand-in therefore
// wraps SSL_read (see capture.cpp) and keeps what each TLS connection read.
namespace lab::capture {

struct Raw {
    std::string bytes;      // what was read, up to the limit
    std::int64_t total = 0; // everything read, the part beyond the limit included
};

// Turns keeping on (the request log is off unless the control interface is).
void enable(std::size_t limit_per_request);

// What the connection read since the last take; forgets it.
Raw take(const void* ssl);

} // namespace lab::capture
