/*
 * Defining SSL_read and SSL_free here makes the program's own calls land in these wrappers, which
 * record what the real SSL_read returned in a map keyed by the connection pointer. peek and take
 * read that map under the same mutex, and a Tap on the current thread gets the same bytes after
 * the lock is released. Nothing is recorded before enable has run, and SSL_free drops the
 * connection's entry.
 */
#include "capture.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <dlfcn.h>
#include <openssl/ssl.h>

namespace lab::capture {

namespace {

std::atomic<bool> g_enabled{false};
std::size_t g_limit = 0;
std::mutex g_mutex;
std::unordered_map<const void*, Raw> g_raw;
thread_local Tap* t_tap = nullptr;

using ReadFn = int (*)(SSL*, void*, int);
using FreeFn = void (*)(SSL*);

template <class Fn> Fn next_symbol(const char* name)
{
    // The definitions below take the program's calls; the real ones are next in line.
    static_assert(sizeof(Fn) == sizeof(void*));
    void* symbol = dlvsym(RTLD_NEXT, name, "OPENSSL_3.0.0");
    if (!symbol)
        symbol = dlsym(RTLD_NEXT, name);
    return reinterpret_cast<Fn>(symbol);
}

} // namespace

void enable(std::size_t limit_per_request)
{
    std::lock_guard lock(g_mutex);
    g_limit = limit_per_request;
    g_enabled = true;
}

std::string peek(const void* ssl)
{
    std::lock_guard lock(g_mutex);
    const auto it = g_raw.find(ssl);
    return it == g_raw.end() ? std::string() : it->second.bytes;
}

Raw take(const void* ssl)
{
    std::lock_guard lock(g_mutex);
    const auto it = g_raw.find(ssl);
    if (it == g_raw.end())
        return {};
    Raw raw = std::move(it->second);
    // The move leaves the old total in place, so the entry is reset in full before the next
    // request counts into it.
    it->second = Raw{};
    return raw;
}

Tap::Tap(const void* ssl, std::function<void(const char*, std::size_t)> sink)
    : _ssl(ssl), _sink(std::move(sink)), _previous(t_tap)
{
    // Taps nest per thread: each remembers the one before it, so they must end in reverse order on
    // the thread that made them.
    t_tap = this;
}

Tap::~Tap()
{
    t_tap = _previous;
}

} // namespace lab::capture

// Interposed on libssl for this executable only (the cpp-httplib library
// binds to these): record, then hand on to the real functions.
extern "C" int SSL_read(SSL* ssl, void* buffer, int length)
{
    static const auto real = lab::capture::next_symbol<lab::capture::ReadFn>("SSL_read");
    const int got = real(ssl, buffer, length);
    if (got > 0 && lab::capture::g_enabled) {
        {
            std::lock_guard lock(lab::capture::g_mutex);
            auto& raw = lab::capture::g_raw[ssl];
            // With a limit of 100 and 90 bytes kept, a read of 30 adds 10 to bytes and 30 to
            // total. The comparison keeps the unsigned subtraction from wrapping.
            const auto room = raw.bytes.size() < lab::capture::g_limit ? lab::capture::g_limit - raw.bytes.size() : 0;
            raw.bytes.append(static_cast<const char*>(buffer),
                             std::min<std::size_t>(room, static_cast<std::size_t>(got)));
            raw.total += got;
        }
        if (lab::capture::t_tap && lab::capture::t_tap->ssl() == ssl)
            lab::capture::t_tap->feed(static_cast<const char*>(buffer), static_cast<std::size_t>(got));
    }
    return got;
}

extern "C" void SSL_free(SSL* ssl)
{
    static const auto real = lab::capture::next_symbol<lab::capture::FreeFn>("SSL_free");
    if (lab::capture::g_enabled) {
        std::lock_guard lock(lab::capture::g_mutex);
        // The entry goes before the memory does, because a new connection may get the same address
        // and would inherit these bytes.
        lab::capture::g_raw.erase(ssl);
    }
    real(ssl);
}
