#pragma once

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

// Advisory locks (flock) on files opened by name: the instance lock, a
// print-run build's temporary package and the start-up clean-up that
// leaves such a package alone while a build holds it. A lock taken on a file
// opened by its name counts only while the name still names that file: the
// holder may have removed or replaced it between the open and the lock.
namespace core::file_lock {

// What an exclusive lock taken without waiting found.
enum class Taken {
    locked,     // this open file holds the lock
    held,       // another open file of the same file holds it
    unlockable, // no lock: the drive cannot lock files, or another failure (`error` says which)
};

struct TryLock {
    Taken taken = Taken::locked;
    int error = 0; // errno of an unlockable file
};

// The system calls the lock makes; an empty one is the system's own. Tests
// put faults here.
struct Calls {
    std::function<int(int dir, const char* name, int flags, mode_t mode)> open; // openat(2)
    std::function<int(int fd, int operation)> flock;
};

// flock(fd, LOCK_EX | LOCK_NB), interrupted calls retried.
TryLock try_lock(int fd, const Calls& calls = {});
// True while `name` in the folder open as `dir` (AT_FDCWD: `name` is a path)
// names the file `held` describes (the same device and inode), a link in its
// place not followed.
bool still_named(int dir, const char* name, const struct stat& held);
// True when the drive cannot lock files at all (ENOLCK, EOPNOTSUPP).
bool no_locks_error(int error);

// A file opened by name and, where the drive can, locked; closed (and so
// unlocked) when the object goes.
class LockedFile final {
public:
    enum class State {
        locked,     // open, locked, and still the file of that name
        held,       // open; another open file holds the lock
        unlockable, // open and still the file of that name, but not locked (`error()`)
        failed,     // the open (or its fstat) failed: `error()`; nothing open
        not_a_file, // open, but not a regular file (or not the one expected)
        replaced,   // open, but the name went or names another file now
    };

    LockedFile() = default;
    ~LockedFile();
    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    State state() const { return _state; }
    int error() const { return _error; }
    int fd() const { return _fd; }
    // What fstat(2) said of the open file.
    const struct stat& file() const { return _file; }
    // Hands the open file over: the caller closes it.
    int release();

private:
    friend LockedFile lock_by_name(int, const char*, int, mode_t, const Calls&, const struct stat*);
    int _fd = -1;
    State _state = State::failed;
    int _error = 0;
    struct stat _file {};
};

// Opens `name` in the folder open as `dir` (AT_FDCWD: `name` is a path) with
// `flags` (O_NOFOLLOW and O_CLOEXEC added; `mode` for a file it makes),
// checks that it is a regular file (and, when `expected` is given, that very
// file), takes an exclusive lock without waiting and, unless another holds
// the lock, checks that the name still names the file opened.
LockedFile lock_by_name(int dir, const char* name, int flags, mode_t mode = 0644, const Calls& calls = {},
                        const struct stat* expected = nullptr);

} // namespace core::file_lock
