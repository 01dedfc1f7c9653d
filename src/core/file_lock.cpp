/*
 * Opens a file by name, takes an exclusive flock on it without waiting, then checks that the name
 * still leads to the file opened. lock_by_name runs the open, fstat, the kind check, try_lock and
 * still_named in that order, and an early return leaves a LockedFile whose state tells how far it
 * got. LockedFile owns the descriptor alone: a move leaves -1 behind, so one close, and one
 * unlock, follows.
 */
#include "core/file_lock.h"

#include <cerrno>
#include <utility>

#include <sys/file.h>
#include <unistd.h>

namespace core::file_lock {

namespace {
bool same_file(const struct stat& a, const struct stat& b)
{
    // Inode numbers are unique only within one device, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
} // namespace

TryLock try_lock(int fd, const Calls& calls)
{
    for (;;) {
        if ((calls.flock ? calls.flock(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB)) == 0)
            return {Taken::locked, 0};
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EWOULDBLOCK)
            return {Taken::held, 0};
        return {Taken::unlockable, error};
    }
}

bool still_named(int dir, const char* name, const struct stat& held)
{
    struct stat by_name {};
    return ::fstatat(dir, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && same_file(by_name, held);
}

bool no_locks_error(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP;
}

LockedFile::~LockedFile()
{
    if (_fd >= 0)
        ::close(_fd);
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _state(other._state), _error(other._error), _file(other._file)
{}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept
{
    if (this != &other) {
        // The old descriptor goes first, and its lock with it; without the self check, a self-move
        // would close the very file it keeps.
        if (_fd >= 0)
            ::close(_fd);
        _fd = std::exchange(other._fd, -1);
        _state = other._state;
        _error = other._error;
        _file = other._file;
    }
    return *this;
}

int LockedFile::release()
{
    return std::exchange(_fd, -1);
}

LockedFile lock_by_name(int dir, const char* name, int flags, mode_t mode, const Calls& calls,
                        const struct stat* expected)
{
    LockedFile out;
    flags |= O_NOFOLLOW | O_CLOEXEC;
    for (;;) {
        out._fd = calls.open ? calls.open(dir, name, flags, mode) : ::openat(dir, name, flags, mode);
        if (out._fd >= 0 || errno != EINTR)
            break;
    }
    if (out._fd < 0) {
        out._error = errno;
        return out;
    }
    if (::fstat(out._fd, &out._file) != 0) {
        out._error = errno;
        ::close(std::exchange(out._fd, -1));
        return out;
    }
    // Checked before locking, so a wrong file is never locked; it stays open in `out`, and its
    // file() can still be looked at.
    if (!S_ISREG(out._file.st_mode) || (expected && !same_file(*expected, out._file))) {
        out._state = LockedFile::State::not_a_file;
        return out;
    }
    const TryLock lock = try_lock(out._fd, calls);
    if (lock.taken == Taken::held) {
        out._state = LockedFile::State::held;
        return out;
    }
    out._error = lock.error;
    // Asked for an unlockable file too: `replaced` wins over `unlockable`, while `_error` keeps
    // the lock's errno.
    if (!still_named(dir, name, out._file))
        out._state = LockedFile::State::replaced;
    else
        out._state = lock.taken == Taken::locked ? LockedFile::State::locked : LockedFile::State::unlockable;
    return out;
}

} // namespace core::file_lock
