#include "core/cleanup.h"

#include "core/file_lock.h"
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

// The entries of one type in `folder`, a folder below the data folder:
// opened from `data_dir` down without following a link (the data folder
// itself, which the user may have placed elsewhere, as given), entries taken
// as they are (a link is never one of them). Missing, not a folder or a link
// on the way: none.
std::vector<fs::path> entries_in(const fs::path& folder, const fs::path& data_dir, fs::file_type type)
{
    std::vector<fs::path> found;
    try {
        for (const files::FolderEntry& entry : files::list_folder(folder, data_dir))
            if (entry.type == type)
                found.push_back(entry.path);
    } catch (const fs::filesystem_error&) {
        // nothing to look at there
    }
    return found;
}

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
    std::optional<files::OpenFolder> opened;
    try {
        opened.emplace(where, gallery);
    } catch (const fs::filesystem_error&) {
        return; // a gallery whose folder is gone, on a drive not attached now, or a link on the way
    }
    const int tirage = opened->fd();
    const std::string name(PRINT_RUN_LEFTOVER);
    struct stat st {};
    if (::fstatat(tirage, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    // is taken for a leftover. The name must still be the file looked at
    // (replaced meanwhile: a build has just begun) and, under the lock, the
    // file that was locked.
    const file_lock::LockedFile file = file_lock::lock_by_name(tirage, name.c_str(), O_RDONLY | O_NONBLOCK, 0, {}, &st);
    switch (file.state()) {
    case file_lock::LockedFile::State::locked:
        break;
    case file_lock::LockedFile::State::unlockable:
        if (written >= std::chrono::system_clock::now() - PRINT_RUN_UNLOCKABLE_AGE)
            return;
        break;
    case file_lock::LockedFile::State::held: // a build is writing it
    case file_lock::LockedFile::State::failed:
    case file_lock::LockedFile::State::not_a_file:
    case file_lock::LockedFile::State::replaced:
        return;
    }
    if (::unlinkat(tirage, name.c_str(), 0) == 0)
        log_line("cleanup", "print-run leftover removed: " + files::to_utf8(where / name));
    else
        log_line("cleanup", "print-run leftover not removed: " + files::to_utf8(where / name) + ": " + errno_text());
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
    std::vector<files::FolderEntry> entries;
    try {
        entries = files::list_folder(root, data_dir);
    } catch (const fs::filesystem_error&) {
        return; // missing, not a folder, or a link in the thumbnail root's place: nothing behind it is touched
    }
    const auto seconds_of = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    const double cutoff = seconds_of(now) - static_cast<double>(max_age_days) * SECONDS_PER_DAY;
    for (const files::FolderEntry& entry : entries) {
        // Files in the thumbnail root are never removed, and a link to a
        // folder stays in place.
        if (entry.type != fs::file_type::directory || seconds_of(entry.modified) >= cutoff)
            continue;
        try {
            files::remove_tree_lenient(entry.path, data_dir);
            log_line("cleanup", "thumbs removed: " + files::to_utf8(entry.path.filename()));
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
    for (const fs::path& account : entries_in(data_dir / "galleries", data_dir, fs::file_type::directory)) {
        places.push_back(account);
        for (const fs::path& cache : entries_in(account / "orders_cache", data_dir, fs::file_type::directory))
            places.push_back(cache);
    }
    for (const fs::path& place : places) {
        std::vector<files::FolderEntry> entries;
        try {
            entries = files::list_folder(place, data_dir);
        } catch (const fs::filesystem_error&) {
            continue; // gone meanwhile, or a link put there: nothing behind it is looked at
        }
        for (const files::FolderEntry& entry : entries) {
            const std::string name = files::to_utf8(entry.path.filename());
            const bool leftover =
                (name.size() > WRITE_LEFTOVER_SUFFIX.size() && name.ends_with(WRITE_LEFTOVER_SUFFIX)) ||
                (place == data_dir && name == BACKUP_WRITE_LEFTOVER);
            if (!leftover)
                continue;
            // Whatever stands at the name stops every write of its record: a
            // file, a link (removed itself, never what it leads to) or a
            // folder with all it holds (links in it removed as links).
            const std::vector<std::string> problems = files::remove_tree_lenient(entry.path, data_dir);
            if (problems.empty())
                log_line("cleanup", "unfinished write removed: " + files::to_utf8(entry.path));
            for (const std::string& problem : problems)
                log_line("cleanup", "unfinished write not removed: " + problem);
        }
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
    for (const fs::path& account : entries_in(data_dir / "galleries", data_dir, fs::file_type::directory)) {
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
    // The temporary folder as given (it may be a link), its entries as they
    // are: a link of such a name is never a folder to remove.
    std::vector<files::FolderEntry> entries;
    try {
        entries = files::list_folder(temp, temp);
    } catch (const fs::filesystem_error&) {
        return;
    }
    const uid_t me = ::geteuid();
    const pid_t self = ::getpid();
    const std::time_t now = std::time(nullptr);
    for (const files::FolderEntry& entry : entries) {
        const fs::path& path = entry.path;
        const std::string name = files::to_utf8(path.filename());
        if (name.rfind(prefix, 0) != 0 || entry.type != fs::file_type::directory)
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
        for (const std::string& problem : files::remove_tree_lenient(path, temp))
            log_line(tag, what + ": " + problem);
    }
}

} // namespace core::cleanup
