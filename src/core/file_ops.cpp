/*
 * Copies, renames, lists, removes, reads and writes files through Linux system calls, and words
 * their errors for the user. Work below a root goes through open_folder_fd, which opens one folder
 * at a time without following links; entries are then named relative to that descriptor. Most
 * failures are thrown as fs::filesystem_error with the errno, so errno must be taken before any
 * clean-up call can change it. The lenient removal and the batch copy return texts instead, made
 * by reason_text and error_text. The hooks are shared between threads and guarded by one mutex.
 */
#include "core/file_ops.h"

#include "core/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <memory>
#include <mutex>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace core::files {
namespace {

// Guards the three hooks below. It is held only while a hook is set or copied out, not while one
// runs.
std::mutex g_hook_mutex;
std::function<bool(const fs::path&)> g_copy_fault_hook;
std::function<void(const fs::path&)> g_copy_step_hook;
std::function<void(const fs::path&)> g_remove_hook;

void run_hook(const std::function<void(const fs::path&)>& which, const fs::path& path)
{
    // `which` refers to one of the globals, so it is read only under the mutex. The copy is called
    // after the mutex is released: a slow hook does not hold up other threads, and a hook may set
    // hooks without a deadlock.
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = which;
    }
    if (hook)
        hook(path);
}

void run_step_hook(const fs::path& target)
{
    run_hook(g_copy_step_hook, target);
}

[[noreturn]] void throw_errno(const char* what, const fs::path& p1, int err)
{
    throw fs::filesystem_error(what, p1, std::error_code(err, std::generic_category()));
}

[[noreturn]] void throw_errno(const char* what, const fs::path& p1, const fs::path& p2, int err)
{
    throw fs::filesystem_error(what, p1, p2, std::error_code(err, std::generic_category()));
}

// Owns one descriptor and closes it on every way out, exceptions included. A negative number
// stands for a failed open and is left alone.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    // Closes now and hands back close's result, since some file systems report a failed write only
    // then. `_fd` becomes -1 even on failure: the number may already belong to another thread's
    // file, and the destructor must not close that.
    int release_close()
    {
        int rc = ::close(_fd);
        _fd = -1;
        return rc;
    }

private:
    int _fd = -1;
};

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped: 1000
        // bytes with 600 taken leaves 400 to write. On false, errno is still the failed write's,
        // and callers read it.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the whole content in steps of at most COPY_STEP bytes; returns 0 or
// an errno value (ECANCELED once `stop` is raised, read before each step).
int copy_content(int in, int out, off_t size, const fs::path& target, StopFlag stop)
{
    // The hook runs before the flag is read, so a stop raised inside the hook ends the copy at
    // that same step.
    auto next_step = [&]() -> int {
        run_step_hook(target);
        return stop_requested(stop) ? ECANCELED : 0;
    };
    if (int err = next_step())
        return err;
#ifdef FICLONE
    // A clone shares the source's blocks and finishes the whole copy in one call. Any failure here
    // just means copying the bytes below. A size of 0 skips both the clone and the range loop and
    // goes to the read loop, which copies up to the end whatever fstat said.
    if (size > 0 && ::ioctl(out, FICLONE, in) == 0)
        return 0;
#endif
    off_t done = 0;
    bool use_range = true;
    while (use_range && done < size) {
        // The step before the first range was already taken above, so the hook is not run twice
        // for it.
        if (done > 0)
            if (int err = next_step())
                return err;
        ssize_t n =
            ::copy_file_range(in, nullptr, out, nullptr, std::min(COPY_STEP, static_cast<size_t>(size - done)), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // These errors say that the range call does not work for this pair of files, not that
            // the copy failed, so the read loop takes over. Any other error ends the copy.
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
                use_range = false;
                break;
            }
            return errno;
        }
        if (n == 0)
            break; // file shrank under us; fall through to read loop for the rest
        done += n;
    }
    // Both files are placed at the count of bytes copied, so the read loop goes on exactly there:
    // a range copy that gave up after 3000 of 5000 bytes leaves it the last 2000.
    if (done > 0 && ::lseek(in, done, SEEK_SET) < 0)
        return errno;
    if (done > 0 && ::lseek(out, done, SEEK_SET) < 0)
        return errno;
    // Left uninitialised: after a whole copy_file_range this loop only sees
    // EOF, and zeroing a megabyte per copy costs more than the probe.
    constexpr size_t buf_size = 1 << 20;
    std::unique_ptr<char[]> buf(new char[buf_size]);
    for (bool first = true;; first = false) {
        // The first read belongs to a step already taken; after a complete range copy it only
        // finds the end of the file.
        if (!first)
            if (int err = next_step())
                return err;
        ssize_t n = ::read(in, buf.get(), buf_size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        if (!write_all(out, buf.get(), static_cast<size_t>(n)))
            return errno;
    }
    return 0;
}

// The folder `folder` for OpenFolder: `root` opened as given, each step below
// it without following a link. -1 with errno set on failure.
int open_folder_fd(const fs::path& folder, const fs::path& root)
{
    fs::path base = root;
    fs::path below;
    // Without a root, only the last name is opened without following a link: "a/b/c" opens "a/b"
    // as given, then "c" below it.
    if (root.empty()) {
        base = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
        below = folder.filename();
    } else {
        // Worked out on the text, not on the disk. With root "/r", the folder "/r/a/../b" gives
        // "b", "/r" itself gives "." and opens the root, and "/x" gives "../x", which is refused.
        // An empty result, such as a relative folder against an absolute root, is refused too.
        below = folder.lexically_normal().lexically_relative(root.lexically_normal());
        if (below.empty() || *below.begin() == "..") {
            errno = EINVAL;
            return -1;
        }
    }
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    for (const fs::path& step : below) {
        if (step.empty() || step == ".")
            continue;
        if (step == "..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        // Each step is opened relative to the folder before it, so a rename higher up cannot lead
        // the walk elsewhere. The errno is saved at once, because the fstatat and close that
        // follow may overwrite it.
        const int next = ::openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        // A link there reads ENOTDIR with O_DIRECTORY: it is told as a link.
        struct stat st {};
        if (next < 0 && err == ENOTDIR && ::fstatat(fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        ::close(fd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        fd = next;
    }
    return fd;
}

// A listing stream over a descriptor it owns; closed when it goes.
class Dir {
public:
    // Takes `fd` over (closed also when the stream cannot be made).
    explicit Dir(int fd) : _dir(fd >= 0 ? ::fdopendir(fd) : nullptr)
    {
        // With a negative `fd` errno stays as the failed open left it, so callers pass an open's
        // result straight in and read errno once ok() is false.
        if (!_dir && fd >= 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
        }
    }
    ~Dir()
    {
        if (_dir)
            ::closedir(_dir);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    bool ok() const { return _dir != nullptr; }
    int fd() const { return ::dirfd(_dir); }
    DIR* get() const { return _dir; }

    // The names in the folder ("." and ".." left out); 0 or the errno of a
    // failed read.
    int names(std::vector<std::string>& out)
    {
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It leaves errno alone at the end, so an old value would look like a failed
            // read.
            errno = 0;
            const dirent* entry = ::readdir(_dir);
            if (!entry)
                return errno;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                out.emplace_back(name);
        }
    }

private:
    DIR* _dir;
};

fs::file_type type_of(mode_t mode)
{
    if (S_ISREG(mode))
        return fs::file_type::regular;
    if (S_ISDIR(mode))
        return fs::file_type::directory;
    if (S_ISLNK(mode))
        return fs::file_type::symlink;
    if (S_ISFIFO(mode))
        return fs::file_type::fifo;
    if (S_ISSOCK(mode))
        return fs::file_type::socket;
    if (S_ISCHR(mode))
        return fs::file_type::character;
    if (S_ISBLK(mode))
        return fs::file_type::block;
    return fs::file_type::unknown;
}

// A file time as a clock time; times beyond what the clock holds (a year
// past 2262, say) are its earliest or latest, never wrapped round.
std::chrono::system_clock::time_point time_of(const timespec& when)
{
    using Clock = std::chrono::system_clock;
    // With a clock of 64-bit nanoseconds the limit is 9223372035 seconds. Stopping a second short
    // leaves room for the nanoseconds added below, which would otherwise overflow near the edge.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (when.tv_sec >= limit)
        return Clock::time_point::max();
    if (when.tv_sec <= -limit)
        return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(when.tv_sec) +
                                                                         std::chrono::nanoseconds(when.tv_nsec)));
}

// Removes the entry `name` of the open folder `parent` (`path` names it in
// errors): a file or link unlinked, a folder emptied through a descriptor
// opened without following a link, then removed. Errors are thrown, or
// collected when `errors` is given.
void remove_at(int parent, const std::string& name, const fs::path& path, std::vector<std::string>* errors)
{
    // Throws when `errors` is null; otherwise it returns, and the code after it runs on. Each step
    // must therefore return by itself where going on makes no sense.
    auto fail = [&](const char* what, int err) {
        if (!errors)
            throw_errno(what, path, err);
        errors->push_back(to_utf8(path) + ": " + reason_text(std::error_code(err, std::generic_category())));
    };
    struct stat st {};
    // An entry that is already gone counts as removed, here and at the later steps, because
    // another process may be deleting the same tree.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            fail("remove_tree", errno);
        return;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
        Dir dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.ok()) {
            if (errno != ENOENT)
                fail("remove_tree", errno);
            return;
        }
        // The names are read in full before anything is removed, so the deletions cannot disturb
        // the listing. One descriptor stays open per level of nesting: a tree five folders deep
        // holds five at its deepest point.
        std::vector<std::string> children;
        if (int err = dir.names(children))
            fail("remove_tree", err);
        for (const std::string& child : children)
            remove_at(dir.fd(), child, path / child, errors);
    }
    // The folder's own stream is closed by now. When errors are collected, a child that could not
    // be removed shows up twice: once for itself, and once for its folder, which is not empty.
    if (::unlinkat(parent, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        fail("remove", errno);
}

// remove_tree's work: the folder holding `path` opened below `root`.
void remove_tree_impl(const fs::path& given, const fs::path& root, std::vector<std::string>* errors)
{
    // A trailing slash leaves no file name, so "a/b/" becomes "a/b" and the entry is "b". "/" has
    // no relative part and stays as it is; its empty name is refused below with EINVAL.
    const fs::path path = given.has_filename() || !given.has_relative_path() ? given : given.parent_path();
    const fs::path name = path.filename();
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (name.empty() || name == "." || name == "..") {
        if (!errors)
            throw_errno("remove_tree", path, EINVAL);
        errors->push_back(to_utf8(path) + ": " + reason_text(std::error_code(EINVAL, std::generic_category())));
        return;
    }
    // Without a root the parent serves as its own root: the path below it is ".", and it is opened
    // as given, links on the way followed.
    const int fd = open_folder_fd(parent, root.empty() ? parent : root);
    if (fd < 0) {
        const int err = errno;
        // With no parent folder there is nothing to remove, which is success here.
        if (err == ENOENT)
            return;
        if (!errors)
            throw_errno("remove_tree", path, err);
        errors->push_back(to_utf8(path) + ": " + reason_text(std::error_code(err, std::generic_category())));
        return;
    }
    const Fd held(fd);
    remove_at(held.get(), name.native(), path, errors);
}

} // namespace

void set_copy_fault_hook(std::function<bool(const fs::path&)> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_copy_fault_hook = std::move(hook);
}

void set_copy_step_hook(std::function<void(const fs::path&)> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_copy_step_hook = std::move(hook);
}

void set_remove_hook(std::function<void(const fs::path&)> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_remove_hook = std::move(hook);
}

void copy_file_preserving(const fs::path& source, const fs::path& target, StopFlag stop)
{
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throw_errno("copy", source, target, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        throw_errno("copy", source, target, errno);
    // Asked of the open descriptor, so the answer is about the file that will be read, even if the
    // name changes meanwhile.
    if (!S_ISREG(st.st_mode))
        throw_errno("copy", source, target, EINVAL);

    // O_EXCL makes an existing target an error before `fail` exists, so a file that was there
    // before is not unlinked. Mode 0600 keeps a half-made copy from other users until the source's
    // mode is set.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0)
        throw_errno("copy", source, target, errno);

    // Usable only once this call has created the target. The errno comes in as a value, so the
    // unlink cannot change what is thrown.
    auto fail = [&](int err) {
        ::unlink(target.c_str());
        throw_errno("copy", source, target, err);
    };

    if (int err = copy_content(in.get(), out.get(), st.st_size, target, stop))
        fail(err);
    {
        std::function<bool(const fs::path&)> hook;
        {
            std::lock_guard lock(g_hook_mutex);
            hook = g_copy_fault_hook;
        }
        // A hook that returns false makes the copy fail as if the disk had, by the same way out as
        // a real error.
        if (hook && !hook(target))
            fail(EIO);
    }
    // Mode and times come after the content: writing may clear the set-user-ID bit and would move
    // the modification time.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
        fail(errno);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0)
        fail(errno);
    // Closed by hand, so that an error reported only at close fails the copy too.
    if (out.release_close() != 0)
        fail(errno);
}

std::vector<std::optional<std::string>> copy_files_preserving(const std::vector<CopyPair>& pairs, unsigned threads,
                                                              StopFlag stop,
                                                              const std::function<void(std::size_t)>& done)
{
    // Each slot starts as "stopped", so a pair no thread got to reads as such. A finished copy
    // clears its slot, and a failed one puts its error text there.
    std::vector<std::optional<std::string>> results(pairs.size(), std::string(STOPPED_TEXT));
    std::atomic<std::size_t> next{0};
    std::mutex report_mutex;
    std::size_t finished = 0; // guarded by report_mutex
    auto work = [&] {
        for (;;) {
            // The flag is read between files and not handed to the copy, so a file once begun is
            // copied to its end.
            if (core::stop_requested(stop))
                return;
            // Each index goes to one thread only, so the slots of `results` are written without a
            // lock.
            const std::size_t i = next.fetch_add(1);
            if (i >= pairs.size())
                return;
            try {
                copy_file_preserving(pairs[i].source, pairs[i].target);
                results[i].reset();
            } catch (const std::exception& e) {
                results[i] = error_text(e);
            }
            // Held while `done` runs, so reports come one at a time and in rising order: 1, 2, 3.
            // Failed copies are counted too. The report may come from any of the copying threads.
            std::lock_guard lock(report_mutex);
            ++finished;
            if (done) {
                try {
                    done(finished);
                } catch (...) {
                    // A progress report that fails costs the report, not the copy.
                }
            }
        }
    };
    const unsigned cores = workers::cores_less(0);
    // The smallest of the threads asked for (0 means COPY_THREADS), the cores and the pairs. 8
    // threads, 4 cores and 3 pairs give 3: two helpers and the caller. An empty list counts as 1,
    // since 0 would make `count - 1` wrap round.
    const std::size_t count =
        std::min<std::size_t>({threads ? threads : COPY_THREADS, cores, std::max<std::size_t>(pairs.size(), 1)});
    // The caller's thread is one of the copiers; without helpers it copies alone.
    workers::Group helpers;
    helpers.start(static_cast<unsigned>(count - 1), work);
    work();
    // `work` uses this function's locals by reference, so the helpers must end before the results
    // are returned.
    helpers.join();
    return results;
}

void rename_no_replace(const fs::path& source, const fs::path& target)
{
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 1 /*RENAME_NOREPLACE*/) == 0)
        return;
    int err = errno;
    // Only these two say that the flag or the call is not supported. Anything else, such as EEXIST
    // for a taken name, is the real answer and is thrown.
    if (err != EINVAL && err != ENOSYS)
        throw_errno("rename", source, target, err);
#endif
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing
    // target, so link then unlink keeps the no-overwrite promise for files.
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0)
        throw_errno("rename", source, target, errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::link(source.c_str(), target.c_str()) != 0)
            throw_errno("rename", source, target, errno);
        // When the old name cannot be removed, the new one is taken back, so that the file does
        // not end up with two names. The errno is saved before that second unlink.
        if (::unlink(source.c_str()) != 0) {
            int e = errno;
            ::unlink(target.c_str());
            throw_errno("rename", source, target, e);
        }
        return;
    }
    // Folders cannot be hard-linked, so the target's name is looked up first. lstat counts a
    // dangling link as taken as well.
    struct stat tst {};
    if (::lstat(target.c_str(), &tst) == 0)
        throw_errno("rename", source, target, EEXIST);
    if (::rename(source.c_str(), target.c_str()) != 0)
        throw_errno("rename", source, target, errno);
}

OpenFolder::OpenFolder(const fs::path& folder, const fs::path& root) : _path(folder)
{
    _fd = open_folder_fd(folder, root);
    if (_fd < 0)
        throw_errno("open folder", folder, errno);
}

OpenFolder::~OpenFolder()
{
    if (_fd >= 0)
        ::close(_fd);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : _fd(other._fd), _path(std::move(other._path))
{
    // The moved-from object no longer closes anything; its descriptor must not be used after this.
    other._fd = -1;
}

// Gives `root` back only for a path strictly below it, judged by the text alone. With root "/r/",
// "/r/a/b" gives the root, while "/r" and "/x" give an empty path, which the functions here taking
// a root read as "no root".
fs::path walk_root(const fs::path& path, const fs::path& root)
{
    if (root.empty())
        return {};
    fs::path base = root.lexically_normal();
    // Normalising "/r/" keeps its slash, and the parent path drops it. "/" has no relative part
    // and is left whole.
    if (!base.has_filename() && base.has_relative_path())
        base = base.parent_path();
    const fs::path below = path.lexically_normal().lexically_relative(base);
    if (below.empty() || below == "." || *below.begin() == "..")
        return {};
    return root;
}

namespace {

// The entries `names` of the folder open as `fd` (at `folder`), each with its
// own type and time, a link as a link; a name gone since it was listed is left out.
std::vector<FolderEntry> entries_of(int fd, const fs::path& folder, const std::vector<std::string>& names)
{
    std::vector<FolderEntry> entries;
    entries.reserve(names.size());
    for (const std::string& name : names) {
        FolderEntry entry;
        entry.path = folder / name;
        struct stat st {};
        // Any failure other than ENOENT keeps the name in the list, with the type and time a
        // FolderEntry starts with.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.type = type_of(st.st_mode);
            entry.modified = time_of(st.st_mtim);
        } else if (errno == ENOENT) {
            continue; // gone since it was listed
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

std::vector<FolderEntry> list_folder(const fs::path& folder, const fs::path& root)
{
    Dir dir(open_folder_fd(folder, root));
    if (!dir.ok())
        throw_errno("list folder", folder, errno);
    std::vector<std::string> names;
    if (int err = dir.names(names))
        throw_errno("list folder", folder, err);
    return entries_of(dir.fd(), folder, names);
}

std::vector<FolderEntry> list_folder_at(const OpenFolder& folder)
{
    // The listing gets a descriptor of its own: the stream's reading position
    // is no part of the open folder.
    Dir dir(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
    if (!dir.ok())
        throw_errno("list folder", folder.path(), errno);
    // A duplicate shares the position of the descriptor it copies.
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    if (int err = dir.names(names))
        throw_errno("list folder", folder.path(), err);
    return entries_of(folder.fd(), folder.path(), names);
}

fs::file_type type_at(const OpenFolder& folder, const fs::path& name, bool follow_link)
{
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0)
        return type_of(st.st_mode);
    if (errno == ENOENT)
        return fs::file_type::not_found;
    // A link that leads round in a circle leads to nothing that is there.
    if (follow_link && errno == ELOOP)
        return fs::file_type::not_found;
    throw_errno("status", folder.path() / name, errno);
}

void rename_no_replace_at(const OpenFolder& folder, const fs::path& from, const fs::path& to)
{
    const int fd = folder.fd();
    // The full paths serve the error texts only; the calls themselves use the bare names relative
    // to `fd`.
    const fs::path source = folder.path() / from;
    const fs::path target = folder.path() / to;
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, fd, from.c_str(), fd, to.c_str(), 1 /*RENAME_NOREPLACE*/) == 0)
        return;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
        throw_errno("rename", source, target, err);
#endif
    // As rename_no_replace: a hard link of the entry itself (a link stays a
    // link) fails on a taken name.
    struct stat st {};
    if (::fstatat(fd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw_errno("rename", source, target, errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(fd, from.c_str(), fd, to.c_str(), 0) != 0)
            throw_errno("rename", source, target, errno);
        if (::unlinkat(fd, from.c_str(), 0) != 0) {
            const int e = errno;
            ::unlinkat(fd, to.c_str(), 0);
            throw_errno("rename", source, target, e);
        }
        return;
    }
    struct stat tst {};
    if (::fstatat(fd, to.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0)
        throw_errno("rename", source, target, EEXIST);
    if (::renameat(fd, from.c_str(), fd, to.c_str()) != 0)
        throw_errno("rename", source, target, errno);
}

bool remove_file_at(const OpenFolder& folder, const fs::path& name)
{
    // Runs before the removal, even when the name turns out to be missing. The unlink below takes
    // no folder: that ends in an exception.
    run_hook(g_remove_hook, folder.path() / name);
    if (::unlinkat(folder.fd(), name.c_str(), 0) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw_errno("remove", folder.path() / name, errno);
}

void remove_tree(const fs::path& path, const fs::path& root)
{
    run_hook(g_remove_hook, path);
    // Null means the first failure throws, which leaves the rest of the tree in place.
    remove_tree_impl(path, root, nullptr);
}

std::vector<std::string> remove_tree_lenient(const fs::path& path, const fs::path& root)
{
    run_hook(g_remove_hook, path);
    std::vector<std::string> errors;
    // With a list given, removal goes on past failures; an empty list means the tree is gone or
    // was never there.
    remove_tree_impl(path, root, &errors);
    return errors;
}

bool remove_file(const fs::path& path, const fs::path& root)
{
    // A bare "a.txt" has no parent path, so the current folder stands in for it.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int fd = open_folder_fd(parent, root.empty() ? parent : root);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw_errno("remove", path, errno);
    }
    const Fd held(fd);
    if (::unlinkat(held.get(), path.filename().c_str(), 0) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw_errno("remove", path, errno);
}

void write_file_in_place(const fs::path& path, std::string_view bytes, unsigned mode)
{
    // An existing file keeps its inode and its mode; `mode` counts only for a new file and is cut
    // by the umask. The old content goes at the open, so a failed write leaves the file short.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0)
        throw_errno("write", path, errno);
    if (!write_all(fd.get(), bytes.data(), bytes.size()))
        throw_errno("write", path, errno);
    if (fd.release_close() != 0)
        throw_errno("write", path, errno);
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode)
{
    // The temporary file lies beside the target, because rename works only within one file system:
    // "a/x.json" is written as "a/x.json.tmp". One left from an earlier run is unlinked first, or
    // O_EXCL would refuse the open.
    fs::path tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0)
        throw_errno("write", tmp, errno);
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        throw_errno("write", path, err);
    };
    if (!write_all(fd.get(), bytes.data(), bytes.size()))
        fail(errno);
    // The umask may have cut the mode at the open: 0666 under umask 022 gives 0644. fchmod sets it
    // exactly.
    if (::fchmod(fd.get(), mode) != 0)
        fail(errno);
    // The bytes must reach the disk before the rename. Otherwise a power cut could leave the final
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0)
        fail(errno);
    if (fd.release_close() != 0)
        fail(errno);
    // Replaces the target in one step: a reader opening the name gets the old content or the new,
    // not a mixture.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        fail(errno);
}

std::optional<std::string> read_file(const fs::path& path)
{
    // O_NONBLOCK: opening a FIFO never waits for a writer; it is refused below.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string out;
    // The size is only a hint for the buffer; the loop reads to the end even if the file has
    // grown. An empty file gives "", while a failure gives no value.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void ensure_dir(const fs::path& path, unsigned mode)
{
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return;
    // Missing parents are made with the library's default permissions; `mode` goes to the last
    // folder only.
    if (path.has_parent_path() && path.parent_path() != path)
        fs::create_directories(path.parent_path());
    // EEXIST may mean that another process made the folder just now, or that a file stands there.
    // The check below tells them apart.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw_errno("mkdir", path, errno);
    if (!fs::is_directory(path, ec))
        throw_errno("mkdir", path, ENOTDIR);
}

bool is_inside(const fs::path& path, const fs::path& root)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec || !abs.has_filename())
        return false;
    // Links are resolved in the parent but not in the last name, so a link is judged by where it
    // lies, not by where it leads.
    fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
    if (ec)
        return false;
    fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec)
        return false;
    fs::path full = parent / abs.filename();
    // A last name of ".." would be compared as an ordinary name, and "/r/a/b/.." would count by
    // its text. Both dot names are refused.
    if (abs.filename() == "." || abs.filename() == "..")
        return false;
    auto b = base.begin(), be = base.end();
    auto f = full.begin(), fe = full.end();
    // Compared name by name, not as text: "/r2/x" is not inside "/r", although the letters match.
    for (; b != be; ++b, ++f) {
        if (b->empty() && std::next(b) == be)
            break; // trailing separator of root
        if (f == fe || *b != *f)
            return false;
    }
    // Something must be left after the root's names: with root "/r", "/r/a" leaves "a" and is
    // inside, while "/r" leaves nothing and is not.
    return f != fe;
}

bool is_regular_file_inside(const fs::path& path, const fs::path& root)
{
    std::error_code ec;
    // The status of the entry itself: a link is refused even when it leads to a regular file.
    auto st = fs::symlink_status(path, ec);
    if (ec || st.type() != fs::file_type::regular)
        return false;
    return is_inside(path, root);
}

std::uintmax_t tree_size(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw_errno("size", path, errno);
    if (S_ISREG(st.st_mode))
        return static_cast<std::uintmax_t>(st.st_size);
    // Links and special files count as 0, and links are not followed, so a link back up the tree
    // cannot make the recursion endless. Folders add only what they hold.
    if (!S_ISDIR(st.st_mode))
        return 0;
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(path))
        total += tree_size(entry.path());
    return total;
}

std::string reason_text(const std::error_code& code)
{
    // The numbers below are errno values only in these two categories; in another, the same number
    // may mean something else. What is not listed falls through to the library's own message.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        switch (code.value()) {
        case ENOSPC:
            return "на диске нет места";
        case EDQUOT:
            return "превышена квота диска";
        case EACCES:
        case EPERM:
            return "нет доступа";
        case ENOENT:
            return "файл или папка не найдены";
        case EEXIST:
            return "файл уже существует";
        case ENOTDIR:
            return "на месте папки стоит файл";
        case EISDIR:
            return "на месте файла стоит папка";
        case ENOTEMPTY:
            return "папка не пуста";
        case EROFS:
            return "диск доступен только для чтения";
        case EIO:
            return "ошибка ввода-вывода";
        case ENAMETOOLONG:
            return "слишком длинное имя";
        case ELOOP:
            return "на месте файла стоит ссылка";
        case EXDEV:
            return "файлы на разных дисках";
        case EBUSY:
            return "файл занят";
        case EMFILE:
        case ENFILE:
            return "открыто слишком много файлов";
        case ECANCELED:
            return STOPPED_TEXT;
        default:
            break;
        }
    }
    return code.message();
}

std::string describe(const fs::filesystem_error& error)
{
    std::string text = "Ошибка файловой системы: " + reason_text(error.code());
    if (!error.path1().empty())
        text += "\n" + to_utf8(error.path1());
    if (!error.path2().empty())
        text += "\n" + to_utf8(error.path2());
    return text;
}

std::string error_text(const std::exception& error)
{
    // filesystem_error derives from system_error, so it must be tried first, or its paths would be
    // missing from the text.
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&error))
        return describe(*fe);
    // Any other system error (a stream, a thread) carries the library's
    // English text too: the user reads the Russian reason.
    if (const auto* se = dynamic_cast<const std::system_error*>(&error)) {
        const std::string reason = reason_text(se->code());
        // A stop asked for by the user is told as it is, without the words for a system error.
        return reason == STOPPED_TEXT ? reason : "Системная ошибка: " + reason;
    }
    return error.what();
}

std::string to_utf8(const fs::path& path)
{
    // u8string holds char8_t, which does not convert to std::string, so the bytes are copied one
    // by one. from_utf8 does the reverse.
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path from_utf8(std::string_view text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

} // namespace core::files
