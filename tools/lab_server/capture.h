#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The stand-in checks and logs the bytes of each request exactly as they
// arrived, and cpp-httplib hands its handlers parsed headers only. The
// stand-in therefore wraps SSL_read (see capture.cpp) and keeps what each TLS
// connection read since its last request.
namespace lab::capture {

struct Raw {
    std::string bytes;      // what was read, up to the limit
    std::int64_t total = 0; // everything read, the part beyond the limit included
};

// Turns keeping on, with at most `limit_per_request` bytes kept per request.
void enable(std::size_t limit_per_request);

// What the connection read since the last take, left in place.
std::string peek(const void* ssl);

// What the connection read since the last take; forgets it.
Raw take(const void* ssl);

// While a Tap lives, every byte that this thread reads from `ssl` is handed
// to `sink` as well (a streamed body is checked as it arrives).
class Tap {
public:
    Tap(const void* ssl, std::function<void(const char*, std::size_t)> sink);
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    const void* ssl() const { return _ssl; }
    void feed(const char* data, std::size_t size) const { _sink(data, size); }

private:
    const void* _ssl;
    std::function<void(const char*, std::size_t)> _sink;
    Tap* _previous;
};

} // namespace lab::capture
