#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <QString>

namespace core::instance_lock {

inline constexpr const char* INSTANCE_LOCK_FILE = "lumivast.lock";

// The one-instance lock: a lock file in the data folder, held for the life of
// the object as an advisory lock (flock) on the open file, which records the
// holder's process, program and computer in the form Qt's lock files have
// (older copies of the program read it). Taking it never waits for the disk:
// nothing is flushed. A file nobody holds is taken over: one left by a
// process that has died, one that names no process at all (empty, cut
// short, not a lock's text) once it is LOCK_SETTLE_TIME old (an older copy
// starting makes the file before it locks it), and one that may not be
// written (it is replaced); a file written on another computer is not, as
// that computer's lock cannot be seen from here. The copy that made the file
// and finds it locked by one that opened it meanwhile waits up to
// LOCK_SETTLE_TIME for that one to let it go. On a drive that cannot lock
// files the record alone decides, as the older copies' lock did: a file that
// names a live process of this program on this computer holds. A leftover
// there (and a file that may not be written) is never removed: a file of
// this copy's own is renamed over it, under a claim beside it
// ("lumivast.lock.take-<inode>") that only one of the copies starting
// together can make, so that exactly one of them runs.
class InstanceLock final {
public:
    enum class State {
        acquired,          // this object holds the lock
        running_here,      // a running copy on this computer holds it
        running_elsewhere, // the lock was written on another computer: other_host()
    };
    static constexpr std::chrono::seconds LOCK_SETTLE_TIME{2};

    explicit InstanceLock(const std::filesystem::path& file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock unless a running copy holds it. Throws
    // std::filesystem::filesystem_error when the lock file can be neither
    // made nor taken over (no access to the folder, a folder or a link in
    // its place).
    State acquire();

    const std::filesystem::path& file() const { return _file; }
    // The computer named by a lock written elsewhere.
    const QString& other_host() const { return _other_host; }

private:
    std::filesystem::path _file;
    int _fd = -1; // open (and locked where the drive can) while the lock is held
    QString _other_host;
};

namespace detail {
// The system calls the instance lock makes on its file: open(2) of a file
// that is there already, flock(2) and rename(2) of a file of its own over a
// leftover. Tests put faults here (a drive that cannot lock, a file that may
// not be written, a drive that renames over no file); set them while no lock
// is being taken.
struct InstanceLockCalls {
    std::function<int(const char* path, int flags)> open_existing;
    std::function<int(int fd, int operation)> flock;
    std::function<int(const char* from, const char* to)> rename;
};
InstanceLockCalls& instance_lock_calls();
} // namespace detail

// A pipe, a socket or a device where the lock file goes: no error number
// says that, so it has a kind of its own.
class LockNotAFileError final : public std::filesystem::filesystem_error {
public:
    explicit LockNotAFileError(const std::filesystem::path& file);
};

} // namespace core::instance_lock
