#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The one lock of an order folder within the process: every writer of an
// order (its manifest, its batch folders, its removal and the current-order
// pointer when it names the order) holds it from its first read to its last
// rename, so two threads never interleave their read-modify-write of one
// order. Keyed by the folder's canonical path (a folder that is gone by its
// absolute path), so two spellings of one order share it. Reentrant per
// thread: a writer that calls another writer of the same order takes it
// again without waiting. A thread holds at most one order's lock at a time,
// so the lock cannot deadlock: a thread that takes a second order's lock is
// a fault, stopped in debug builds (Q_ASSERT), logged and counted in the
// others (detail::second_order_locks, which the tests read after running the
// writers). Short holds only: the interface thread may wait for it, so long
// copies are made outside it.
namespace core::order_lock {

namespace fs = std::filesystem;

// Holds the lock of one order folder from construction to destruction (or
// release), on the thread that took it. Movable within that thread; a
// default-made or moved-from lock holds nothing.
class OrderLock final {
public:
    OrderLock() = default;
    // Waits until no other thread holds the order's lock.
    explicit OrderLock(const fs::path& order_folder);
    ~OrderLock();
    OrderLock(OrderLock&& other) noexcept;
    OrderLock& operator=(OrderLock&& other) noexcept;
    OrderLock(const OrderLock&) = delete;
    OrderLock& operator=(const OrderLock&) = delete;

    // Gives the lock up before the end of the object's life.
    void release();
    bool holds() const { return _held; }

private:
    std::string _key;
    bool _held = false;
};

// The key of an order folder's lock: its canonical path as text.
std::string _key_of(const fs::path& order_folder);

namespace detail {
// How many times, in this process, a thread took an order's lock while it
// held another order's (each one a fault of the caller).
std::uint64_t second_order_locks();
} // namespace detail

} // namespace core::order_lock
