#include "core/cleanup.h"

#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/values.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core::cleanup {

namespace fs = std::filesystem;

namespace {
constexpr std::int64_t SECONDS_PER_DAY = 24 * 60 * 60;

// One removal try: a real folder (never a link, never a plain file) and all of
// it, stopping at the first error.
bool try_remove_folder(const fs::path& path)
{
    try {
        fs::file_status status = fs::symlink_status(path);
        if (!fs::is_directory(status))
            return false;
        files::remove_tree(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The entries of a folder as they are on disk: a link is never followed, nor
// is a link at `folder` itself opened unless `folder_may_be_link` (the data
// folder, which the user may have placed elsewhere).
std::vector<fs::path> entries_in(const fs::path& folder, fs::file_type type, bool folder_may_be_link = false)
{
    std::vector<fs::path> found;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder_may_be_link ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return found; // missing, not a folder, or a link in a folder's place
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return found;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool wanted = type == fs::file_type::directory ? S_ISDIR(st.st_mode)
                            : type == fs::file_type::regular ? S_ISREG(st.st_mode)
                                                             : false;
        if (wanted)
            found.push_back(folder / entry->d_name);
    }
    ::closedir(dir);
    return found;
}

// A file descriptor closed when it goes.
class Fd final {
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

private:
    int _fd = -1;
};

std::string errno_text()
{
    return files::reason_text(std::error_code(errno, std::generic_category()));
}

// Removes "Заказы/Тираж/result_all.idml.tmp" of one gallery folder. The folder
// itself is the one the photographer chose; below it every step is opened
// without following a link, so a link anywhere on the way stops the walk.
void remove_print_run_leftover(const fs::path& gallery, std::chrono::system_clock::time_point written_before)
{
    const fs::path where =
        gallery / files::from_utf8(gallery_client::ORDERS_ROOT_DIR) / files::from_utf8(gallery_client::TIRAGE_DIR);
    const Fd root(::open(gallery.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return; // a gallery whose folder is gone, or on a drive not attached now
    const Fd orders(
        ::openat(root.get(), gallery_client::ORDERS_ROOT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (orders.get() < 0)
        return;
    const Fd tirage(
        ::openat(orders.get(), gallery_client::TIRAGE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tirage.get() < 0)
        return;
    const std::string name(PRINT_RUN_LEFTOVER);
    struct stat st {};
    if (::fstatat(tirage.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            log_line("cleanup",
                     "print-run leftover not checked: " + files::to_utf8(where / name) + ": " + errno_text());
        return;
    }
    if (!S_ISREG(st.st_mode))
        return;
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (written >= written_before)
        return; // a build of this run writes it now
    // A build writing the package holds a lock on it, whichever process runs
    // it (this program, or idml_generator on the same gallery): such a file is
    // left alone. Where the drive cannot lock, only a file untouched for long
    // is taken for a leftover.
    const Fd file(::openat(tirage.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return;
    struct stat held {};
    if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_ino != st.st_ino ||
        held.st_dev != st.st_dev)
        return; // replaced meanwhile: a build has just begun
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR)
            return; // a build is writing it
        if (written >= std::chrono::system_clock::now() - PRINT_RUN_UNLOCKABLE_AGE)
            return;
    }
    // Under the lock: the name must still be the file that was locked.
    if (::fstatat(tirage.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != held.st_ino ||
        st.st_dev != held.st_dev)
        return;
    if (::unlinkat(tirage.get(), name.c_str(), 0) == 0)
        log_line("cleanup", "print-run leftover removed: " + files::to_utf8(where / name));
    else
        log_line("cleanup", "print-run leftover not removed: " + files::to_utf8(where / name) + ": " + errno_text());
}

// Modification time in seconds since the epoch, links followed.
double modified_at(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}
} // namespace

void cleanup_old_folder()
{
    try {
        detail::cleanup_old_folder_in(paths::get_executable_dir(),
                                      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    } catch (const std::exception&) {
        // start-up goes on whatever is left behind
    }
}

void cleanup_old_gallery_thumbs(int max_age_days)
{
    try {
        detail::cleanup_old_gallery_thumbs_in(paths::get_app_data_dir(), max_age_days,
                                              std::chrono::system_clock::now());
    } catch (const std::exception&) {
        // start-up goes on whatever is left behind
    }
}

void detail::cleanup_old_folder_in(const fs::path& app_dir, const std::function<void(std::chrono::milliseconds)>& pause)
{
    const std::string name = std::string(paths::APP_NAME) + ".old";
    const fs::path candidates[] = {app_dir / name, app_dir.parent_path() / name};
    for (const fs::path& candidate : candidates) {
        if (!fs::exists(fs::symlink_status(candidate))) // throws when it cannot be told
            continue;
        for (int attempt = 0; attempt < OLD_FOLDER_TRIES; ++attempt) {
            if (try_remove_folder(candidate))
                break;
            pause(OLD_FOLDER_PAUSE);
        }
    }
}

void detail::cleanup_old_gallery_thumbs_in(const fs::path& data_dir, int max_age_days,
                                           std::chrono::system_clock::time_point now)
{
    const fs::path root = data_dir / "thumbs";
    if (!fs::exists(root))
        return;
    const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const double cutoff = now_seconds - static_cast<double>(max_age_days) * SECONDS_PER_DAY;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) // files in the thumbnail root are never removed
            continue;
        try {
            if (modified_at(entry.path()) >= cutoff)
                continue;
            if (!entry.is_symlink()) // a link to a folder stays in place
                files::remove_tree_lenient(entry.path());
            log_line("cleanup", "thumbs removed: " + files::to_utf8(entry.path().filename()));
        } catch (const std::exception&) {
            // this folder is skipped; the others are still looked at
        }
    }
}

void remove_write_leftovers()
{
    try {
        detail::remove_write_leftovers_in(paths::get_app_data_dir());
    } catch (const std::exception& e) {
        log_line("cleanup", std::string("unfinished writes not removed: ") + e.what());
    }
}

void detail::remove_write_leftovers_in(const fs::path& data_dir)
{
    std::vector<fs::path> places = {data_dir};
    for (const fs::path& account : entries_in(data_dir / "galleries", fs::file_type::directory)) {
        places.push_back(account);
        for (const fs::path& cache : entries_in(account / "orders_cache", fs::file_type::directory))
            places.push_back(cache);
    }
    for (const fs::path& place : places)
        for (const fs::path& file : entries_in(place, fs::file_type::regular, place == data_dir)) {
            const std::string name = files::to_utf8(file.filename());
            const bool leftover =
                (name.size() > WRITE_LEFTOVER_SUFFIX.size() && name.ends_with(WRITE_LEFTOVER_SUFFIX)) ||
                (place == data_dir && name == BACKUP_WRITE_LEFTOVER);
            if (!leftover)
                continue;
            if (::unlink(file.c_str()) == 0)
                log_line("cleanup", "unfinished write removed: " + files::to_utf8(file));
            else
                log_line("cleanup", "unfinished write not removed: " + files::to_utf8(file) + ": " +
                                        files::reason_text(std::error_code(errno, std::generic_category())));
        }
}

void remove_print_run_leftovers(std::chrono::system_clock::time_point written_before)
{
    try {
        detail::remove_print_run_leftovers_in(paths::get_app_data_dir(), written_before);
    } catch (const std::exception& e) {
        log_line("cleanup", std::string("print-run leftovers not removed: ") + e.what());
    }
}

void detail::remove_print_run_leftovers_in(const fs::path& data_dir,
                                           std::chrono::system_clock::time_point written_before)
{
    std::set<fs::path> galleries; // two records may share a folder
    for (const fs::path& account : entries_in(data_dir / "galleries", fs::file_type::directory)) {
        const fs::path store = account / galleries_store::STORE_FILENAME;
        std::error_code ec;
        if (fs::symlink_status(store, ec).type() != fs::file_type::regular)
            continue;
        // Read only: an unreadable store is the galleries tab's to set aside.
        const std::optional<Json> stored = read_json_file(store);
        if (!stored)
            continue;
        const Json& records = values::member(*stored, "galleries");
        if (!records.is_array())
            continue;
        for (const Json& record : records) {
            const Json& folder = values::member(record, "source_folder");
            if (!folder.is_string())
                continue;
            const fs::path path = files::from_utf8(folder.get<std::string>());
            if (path.is_absolute())
                galleries.insert(path.lexically_normal());
        }
    }
    for (const fs::path& gallery : galleries)
        remove_print_run_leftover(gallery, written_before);
}

void remove_stale_temp_folders(std::string_view prefix, const std::string& tag, const std::string& what,
                               std::optional<std::chrono::seconds> unnamed_min_age)
{
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec)
        return;
    fs::directory_iterator it(temp, ec);
    if (ec)
        return;
    const uid_t me = ::geteuid();
    const pid_t self = ::getpid();
    const std::time_t now = std::time(nullptr);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = files::to_utf8(path.filename());
        if (name.rfind(prefix, 0) != 0)
            continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
            continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        const bool has_pid = dash != std::string::npos && dash > 0 && dash <= 9 &&
                             std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dash),
                                         [](char c) { return c >= '0' && c <= '9'; });
        if (has_pid) {
            const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
            if (pid == self || (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)))
                continue; // this process's own, or a running program's
        } else if (unnamed_min_age && st.st_mtime > now - unnamed_min_age->count()) {
            continue; // a name without a process may still be in use
        }
        for (const std::string& problem : files::remove_tree_lenient(path))
            log_line(tag, what + ": " + problem);
    }
}

} // namespace core::cleanup
