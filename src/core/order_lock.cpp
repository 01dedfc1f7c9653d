#include "core/order_lock.h"

#include <QtGlobal>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"

namespace core::order_lock {

namespace {

struct Holder {
    std::thread::id owner;
    int depth = 0;
};

// Every order lock held in the process, by key; an entry goes with its last
// release, so the table holds only what is held now.
struct Table {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, Holder> held;
    std::uint64_t second_orders = 0; // locks taken by a thread holding another order's
};

Table& table()
{
    static Table instance;
    return instance;
}

} // namespace

std::string _key_of(const fs::path& order_folder)
{
    std::error_code ec;
    fs::path key = fs::weakly_canonical(order_folder, ec);
    if (ec) {
        key = fs::absolute(order_folder, ec);
        if (ec)
            key = order_folder;
        key = key.lexically_normal();
    }
    std::string text = key.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

OrderLock::OrderLock(const fs::path& order_folder) : _key(_key_of(order_folder))
{
    Table& t = table();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(t.mutex);
    // One order at a time: a thread waiting for a second order while it
    // holds the first could wait for ever on one doing the reverse.
    std::string other;
    for (const auto& [key, holder] : t.held)
        if (holder.owner == self && key != _key)
            other = key;
    if (!other.empty()) {
        ++t.second_orders;
        guard.unlock();
        log_error("order_lock", "a second order's lock (" + _key + ") taken while holding " + other);
        Q_ASSERT_X(false, "OrderLock", "a thread holds one order's lock at a time");
        guard.lock();
    }
    t.released.wait(guard, [&] {
        const auto it = t.held.find(_key);
        return it == t.held.end() || it->second.owner == self;
    });
    Holder& holder = t.held[_key];
    holder.owner = self;
    ++holder.depth;
    _held = true;
}

OrderLock::~OrderLock()
{
    release();
}

OrderLock::OrderLock(OrderLock&& other) noexcept : _key(std::move(other._key)), _held(std::exchange(other._held, false))
{}

OrderLock& OrderLock::operator=(OrderLock&& other) noexcept
{
    if (this != &other) {
        release();
        _key = std::move(other._key);
        _held = std::exchange(other._held, false);
    }
    return *this;
}

void OrderLock::release()
{
    if (!_held)
        return;
    _held = false;
    Table& t = table();
    {
        const std::lock_guard<std::mutex> guard(t.mutex);
        const auto it = t.held.find(_key);
        if (it == t.held.end() || --it->second.depth > 0)
            return;
        t.held.erase(it);
    }
    t.released.notify_all();
}

namespace detail {
std::uint64_t second_order_locks()
{
    Table& t = table();
    const std::lock_guard<std::mutex> guard(t.mutex);
    return t.second_orders;
}
} // namespace detail

} // namespace core::order_lock
