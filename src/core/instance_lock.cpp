#include "core/instance_lock.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QSysInfo>

#include "core/file_lock.h"

namespace core::instance_lock {

namespace fs = std::filesystem;

LockNotAFileError::LockNotAFileError(const fs::path& file)
    : fs::filesystem_error("instance lock", file, std::make_error_code(std::errc::file_exists))
{}

namespace {

// Why the lock file can be neither made nor taken over, as a file-system
// error about it.
[[noreturn]] void throw_lock_error(const fs::path& file, int fallback)
{
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    int code = fallback;
    if (fs::is_other(st))
        throw LockNotAFileError(file);
    if (fs::is_symlink(st))
        code = ELOOP;
    else if (fs::is_directory(st))
        code = EISDIR;
    else if (fs::exists(st)) {
        // The file is there: opening it names the reason (no access, ...);
        // when that works, a live holder keeps it.
        const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            code = errno;
        else
            ::close(fd);
    }
    throw fs::filesystem_error("instance lock", file, std::error_code(code, std::generic_category()));
}

// True once the file's time is LOCK_SETTLE_TIME away from now (either way: a
// clock set back counts too); a file that is gone counts as settled.
bool settled(const fs::path& file)
{
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec)
        return true;
    const auto age = fs::file_time_type::clock::now() - written;
    return age >= InstanceLock::LOCK_SETTLE_TIME || age <= -InstanceLock::LOCK_SETTLE_TIME;
}

// What a lock file records: the holder's process and computer, or nullopt
// when the text names no process (empty, cut short, not a lock's text).
struct LockRecord {
    qint64 pid = 0;
    QString program;
    QString host;
};

std::optional<LockRecord> read_lock_record(int fd)
{
    QByteArray text;
    char buffer[1024];
    for (off_t offset = 0; text.size() < 16 * 1024;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, got);
        offset += got;
    }
    const QList<QByteArray> lines = text.split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).toLongLong(&ok);
    if (!ok || pid <= 0 || lines.size() < 3)
        return std::nullopt;
    return LockRecord{pid, QString::fromUtf8(lines.value(1)), QString::fromUtf8(lines.value(2))};
}

// The lock's system calls with the tests' faults in them: open(2) of a file
// that is there already and flock(2).
file_lock::Calls lock_calls(bool existing)
{
    file_lock::Calls calls;
    calls.flock = detail::instance_lock_calls().flock;
    const auto& open_existing = detail::instance_lock_calls().open_existing;
    if (existing && open_existing)
        calls.open = [&open_existing](int, const char* path, int flags, mode_t) { return open_existing(path, flags); };
    return calls;
}

// An exclusive flock without waiting; a failure other than a drive that
// cannot lock is an error about the lock file.
file_lock::Taken try_lock(int fd, const fs::path& file)
{
    const file_lock::TryLock lock = file_lock::try_lock(fd, lock_calls(false));
    if (lock.taken == file_lock::Taken::unlockable && !file_lock::no_locks_error(lock.error))
        throw_lock_error(file, lock.error);
    return lock.taken;
}

// The copy that made the file finds it locked: a copy that opened it
// meanwhile holds it for a moment, finds it empty and fresh, and lets it go.
// Waits for that, LOCK_SETTLE_TIME at most; held when a record appears (the
// other copy took the file after all) or the time is up.
file_lock::Taken wait_for_opener(int fd, const fs::path& file)
{
    const auto until = std::chrono::steady_clock::now() + InstanceLock::LOCK_SETTLE_TIME;
    for (;;) {
        if (read_lock_record(fd) || std::chrono::steady_clock::now() >= until)
            return file_lock::Taken::held;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const file_lock::Taken again = try_lock(fd, file);
        if (again != file_lock::Taken::held)
            return again;
    }
}

// A process of this computer that runs `program` (a number now used by
// another program is not the lock's holder). The program of another user's
// process cannot be read: the number alone decides.
bool process_runs(qint64 pid, const QString& program)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || program.isEmpty())
        return true;
    QString running = QString::fromStdString(exe.filename().string());
    running.remove(QLatin1String(" (deleted)")); // replaced by an update while it runs
    return running == program;
}

// The record in the form Qt's lock files have: process id, program, computer,
// machine and boot ids, a line each.
QByteArray own_lock_record()
{
    std::error_code ec;
    std::string program = fs::read_symlink("/proc/self/exe", ec).filename().string();
    if (ec || program.empty())
        program = "lumivast";
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' + QByteArray::fromStdString(program) + '\n' +
           QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() +
           '\n';
}

bool write_all_at_start(int fd, const QByteArray& bytes)
{
    if (::ftruncate(fd, 0) != 0)
        return false;
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t put = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += put;
    }
    return true;
}

// A process of this computer that runs `program`, as a record names it; a
// record written on another computer cannot be judged from here and counts
// as alive.
bool record_alive(const LockRecord& record)
{
    if (!record.host.isEmpty() && record.host != QSysInfo::machineHostName())
        return true;
    return process_runs(record.pid, record.program);
}

// What taking a leftover over came to.
struct TakeOver {
    enum class Result {
        taken,   // `fd`: this copy's file, under the lock's name now
        changed, // the lock's name names another file now: look at that one
        busy,    // another copy is taking it over and has not finished in LOCK_SETTLE_TIME
    };
    Result result = Result::changed;
    int fd = -1;
};

// Puts the claim `claim` in the place of the leftover `file` (the caller
// holds the claim, and `file` named the leftover a moment ago): renamed over
// it. A drive that renames over no file (or not over one that is open) has
// the leftover removed first, and the claim then takes the free name by
// link(2), which fails when another copy has made a file there meanwhile
// (EEXIST: that copy's file stays), or, on a drive without hard links, by a
// rename, which such a drive also refuses over a file made meanwhile.
// 0 when the claim has the name, else the error.
int place_over(const std::string& claim, const fs::path& file)
{
    const auto& rename_call = detail::instance_lock_calls().rename;
    auto rename = [&rename_call](const char* from, const char* to) {
        return rename_call ? rename_call(from, to) : ::rename(from, to);
    };
    if (rename(claim.c_str(), file.c_str()) == 0)
        return 0;
    const int refused = errno;
    if (refused != EEXIST && refused != ENOTEMPTY && refused != EBUSY && refused != EACCES && refused != EPERM)
        return refused;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return refused;
    if (::link(claim.c_str(), file.c_str()) == 0) {
        ::unlink(claim.c_str());
        return 0;
    }
    if (errno == EEXIST)
        return EEXIST;
    return rename(claim.c_str(), file.c_str()) == 0 ? 0 : errno;
}

// Replaces the leftover lock file `leftover` (fstat of the file examined,
// which the caller keeps open) with a file of this copy's own, renamed over
// it: never removed first, as two copies that both find a leftover nobody's
// (a drive that cannot lock, where the record decides) would then both make
// a file, the second removing the first one's. The rename is made under a
// claim on that very file: "<lock>.take-<its inode>", made exclusively,
// which is the new file itself (written with `record` and, where the drive
// can, locked before it takes the name). Only the one that made the claim
// renames, and only while the lock's name still names the leftover; a copy
// that finds the claim made waits until the name names another file, a copy
// that comes later finds the name changed. A claim whose record names a
// process that died (or that is empty and old) was left by a copy that died
// taking over: the claim on that claim, "<claim>-<its inode>", is made in its
// place, and the dead claims go once the lock is taken.
TakeOver take_over(const fs::path& file, const struct stat& leftover, const QByteArray& record)
{
    std::string claim = file.string() + ".take-" + std::to_string(leftover.st_ino);
    std::vector<std::string> dead_claims;
    for (int round = 0; round < 16 && dead_claims.size() < 4; ++round) {
        const int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            struct stat own {};
            errno = 0;
            const bool written = write_all_at_start(fd, record) && ::fstat(fd, &own) == 0;
            const int error = errno != 0 ? errno : EIO;
            if (written) {
                // Nobody opens a claim to lock it: where the drive can lock,
                // this takes it, and other copies find the new file held.
                (void)file_lock::try_lock(fd, lock_calls(false));
            }
            if (written && file_lock::still_named(AT_FDCWD, file.c_str(), leftover)) {
                const int placed = place_over(claim, file);
                if (placed == EEXIST) {
                    ::unlink(claim.c_str());
                    ::close(fd);
                    return {}; // the name was free for a moment: another copy made its file
                }
                if (placed != 0) {
                    ::unlink(claim.c_str());
                    ::close(fd);
                    throw_lock_error(file, placed);
                }
                // Read back: the name names this file (two copies of one
                // process write the same record, so the file decides).
                if (!file_lock::still_named(AT_FDCWD, file.c_str(), own)) {
                    ::close(fd);
                    return {};
                }
                for (const std::string& dead : dead_claims)
                    ::unlink(dead.c_str());
                return {TakeOver::Result::taken, fd};
            }
            ::unlink(claim.c_str());
            ::close(fd);
            if (!written)
                throw_lock_error(file, error);
            return {}; // replaced meanwhile by the one that took it over
        }
        if (errno != EEXIST)
            throw_lock_error(file, errno);
        // Another copy's claim: at work on it now, or dead at it.
        const int other = ::open(claim.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (other < 0) {
            if (errno == ENOENT)
                continue; // renamed or given up meanwhile: claim again
            throw_lock_error(file, errno);
        }
        struct stat claimed {};
        const bool regular = ::fstat(other, &claimed) == 0 && S_ISREG(claimed.st_mode);
        const std::optional<LockRecord> claimant = regular ? read_lock_record(other) : std::nullopt;
        ::close(other);
        if (!regular)
            throw_lock_error(file, EEXIST);
        if (claimant ? !record_alive(*claimant) : settled(claim)) {
            dead_claims.push_back(claim);
            claim += "-" + std::to_string(claimed.st_ino);
            continue;
        }
        // Wait for the claimant: its rename is a moment away.
        const auto until = std::chrono::steady_clock::now() + InstanceLock::LOCK_SETTLE_TIME;
        for (;;) {
            if (!file_lock::still_named(AT_FDCWD, file.c_str(), leftover))
                return {};
            if (!file_lock::still_named(AT_FDCWD, claim.c_str(), claimed))
                break; // the claimant gave up: claim again
            if (std::chrono::steady_clock::now() >= until)
                return {TakeOver::Result::busy};
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    throw_lock_error(file, EBUSY);
}

} // namespace

InstanceLock::InstanceLock(const fs::path& file) : _file(file) {}

InstanceLock::~InstanceLock()
{
    if (_fd < 0)
        return;
    // The file goes while it is still locked, and only when it is still the
    // one locked: a copy that opened it meanwhile finds it gone and makes
    // its own.
    struct stat by_fd {};
    if (::fstat(_fd, &by_fd) == 0 && file_lock::still_named(AT_FDCWD, _file.c_str(), by_fd))
        ::unlink(_file.c_str());
    ::close(_fd);
}

InstanceLock::State InstanceLock::acquire()
{
    using file_lock::LockedFile;
    if (_fd >= 0)
        return State::acquired;
    const QString here = QSysInfo::machineHostName();
    // A lock is never given up for its age: the program holds it for as long
    // as it runs. Only a file nobody holds is taken over. A few rounds at
    // most: once more when the file went or was replaced meanwhile.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool created = true;
        bool writable = true;
        LockedFile opened =
            file_lock::lock_by_name(AT_FDCWD, _file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644, lock_calls(false));
        if (opened.state() == LockedFile::State::failed && opened.error() == EEXIST) {
            created = false;
            opened = file_lock::lock_by_name(AT_FDCWD, _file.c_str(), O_RDWR, 0, lock_calls(true));
            if (opened.state() == LockedFile::State::failed && (opened.error() == EACCES || opened.error() == EPERM)) {
                // Looked at read-only, and replaced when nobody holds it.
                writable = false;
                opened = file_lock::lock_by_name(AT_FDCWD, _file.c_str(), O_RDONLY, 0, lock_calls(true));
            }
            if (opened.state() == LockedFile::State::failed && opened.error() == ENOENT)
                continue; // removed meanwhile
        }
        if (opened.state() == LockedFile::State::failed)
            throw_lock_error(_file, opened.error());
        if (opened.state() == LockedFile::State::not_a_file)
            throw_lock_error(_file, EEXIST);
        if (opened.state() == LockedFile::State::unlockable && !file_lock::no_locks_error(opened.error()))
            throw_lock_error(_file, opened.error());
        const int fd = opened.fd();
        file_lock::Taken lock = opened.state() == LockedFile::State::held         ? file_lock::Taken::held
                                : opened.state() == LockedFile::State::unlockable ? file_lock::Taken::unlockable
                                                                                  : file_lock::Taken::locked;
        bool named = opened.state() != LockedFile::State::replaced;
        if (lock == file_lock::Taken::held && created) {
            lock = wait_for_opener(fd, _file);
            // Locked after all: still the file of that name? The copy that
            // held it may have removed it just before letting it go.
            named = lock == file_lock::Taken::held || file_lock::still_named(AT_FDCWD, _file.c_str(), opened.file());
        }
        if (lock == file_lock::Taken::held) {
            // A running copy holds it; its record says where.
            const std::optional<LockRecord> record = read_lock_record(fd);
            if (record && !record->host.isEmpty() && record->host != here) {
                _other_host = record->host;
                return State::running_elsewhere;
            }
            return State::running_here;
        }
        // Locked (or unlockable) but no longer the file of that name: the
        // copy that held it removed it just before letting it go.
        if (!named)
            continue;
        if (!created) {
            const std::optional<LockRecord> record = read_lock_record(fd);
            if (record && !record->host.isEmpty() && record->host != here) {
                // Another computer's lock cannot be seen from here.
                _other_host = record->host;
                return State::running_elsewhere;
            }
            // A file that names no process: an older copy starting right now
            // may just have made it and not yet locked it; an older one is a
            // leftover.
            if (!record && !settled(_file))
                return State::running_here;
            // Where the drive cannot lock, the process the file names holds it
            // while it runs.
            if (lock == file_lock::Taken::unlockable && record && process_runs(record->pid, record->program))
                return State::running_here;
        }
        // A file that may not be written, or a leftover where the drive cannot
        // lock, is replaced by a file of this copy's own.
        if (!writable || (lock == file_lock::Taken::unlockable && !created)) {
            const TakeOver taken = take_over(_file, opened.file(), own_lock_record());
            if (taken.result == TakeOver::Result::busy)
                return State::running_here;
            if (taken.result == TakeOver::Result::changed)
                continue;
            _fd = taken.fd;
            return State::acquired;
        }
        if (!write_all_at_start(fd, own_lock_record())) {
            const int error = errno != 0 ? errno : EIO;
            if (created)
                ::unlink(_file.c_str());
            throw_lock_error(_file, error);
        }
        _fd = opened.release();
        return State::acquired;
    }
    throw_lock_error(_file, EBUSY);
}

namespace detail {
InstanceLockCalls& instance_lock_calls()
{
    static InstanceLockCalls calls;
    return calls;
}
} // namespace detail

} // namespace core::instance_lock
