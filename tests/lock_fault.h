#pragma once

#include <cerrno>
#include <utility>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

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
    // flock(2) fails with ENOLCK, and rename(2) over a file that is there
    // fails with EEXIST, as on a drive that can do neither.
    static LockFault no_locks_no_replace()
    {
        LockFault fault = no_locks();
        core::instance_lock::detail::instance_lock_calls().rename = [](const char* from, const char* to) {
            if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
                return 0;
            if (errno == EINVAL) { // not a drive renameat2 knows: checked, not atomic
                struct stat st {};
                if (::lstat(to, &st) == 0) {
                    errno = EEXIST;
                    return -1;
                }
                return ::rename(from, to);
            }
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
