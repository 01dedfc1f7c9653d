#pragma once

#include <cerrno>
#include <utility>

#include <fcntl.h>

#include "core/instance_lock.h"

// The instance lock's system calls (core::instance_lock::detail::
// instance_lock_calls()) with a fault put in while the object lives. When it
// goes, every call is the real one again.
class LockFault final {
public:
    // open(2) of the file there already fails with EACCES for writing.
    static LockFault not_writable()
    {
        LockFault fault;
        core::instance_lock::detail::instance_lock_calls().open_existing = [](const char* path, int flags) {
            if ((flags & O_ACCMODE) != O_RDONLY) {
                errno = EACCES;
                return -1;
            }
            return ::open(path, flags);
        };
        return fault;
    }
    // flock(2) fails with ENOLCK, as on a drive that cannot lock.
    static LockFault no_locks()
    {
        LockFault fault;
        core::instance_lock::detail::instance_lock_calls().flock = [](int, int) {
            errno = ENOLCK;
            return -1;
        };
        return fault;
    }
    LockFault(LockFault&& other) noexcept : _active(std::exchange(other._active, false)) {}
    LockFault& operator=(LockFault&&) = delete;
    ~LockFault()
    {
        if (_active)
            core::instance_lock::detail::instance_lock_calls() = {};
    }

private:
    LockFault() = default;
    bool _active = true;
};
