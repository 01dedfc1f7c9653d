/*
 * Finds the per-user data folder, the executable's folder and the resource root, and carries an
 * older data folder over into the current one. The public getters collect what the environment
 * says and pass it to the rule functions in detail, which work from their arguments. A migration
 * compares the two folders, looks for the marker, copies the tree, writes the marker and then
 * renames the old folder, in that order. Copy failures are gathered as text instead of stopping
 * the walk; after a failure no marker is written, so the next call copies again.
 */
#include "core/paths.h"

#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/log.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

namespace core::paths {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TAG = "paths";
// The report keeps the first 10 messages and _migration.log gets 5, while the counters cover the
// full number: 12 failures give errors=12, 10 details and 5 logged texts.
constexpr std::size_t MAX_ERROR_DETAILS = 10;
constexpr std::size_t LOGGED_ERROR_DETAILS = 5;

#ifdef LUMIVAST_PACKAGED
constexpr bool PACKAGED_RUN = true;
#else
constexpr bool PACKAGED_RUN = false;
#endif

std::mutex g_walk_hook_mutex;
std::function<std::optional<std::error_code>(const fs::path&)> g_walk_fault_hook;

} // namespace

fs::path get_home_dir()
{
    // An empty HOME must not count: the data folder would become the relative path
    // .config/Lumivast, which depends on the working directory.
    if (const char* home = std::getenv("HOME"); home && *home)
        return files::from_utf8(home);
    // The strings of entry lie in this buffer, so it has to outlive the use of pw_dir. A record
    // that does not fit makes the call fail and ends in the throw below.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return files::from_utf8(found->pw_dir);
    throw std::runtime_error("Не удалось определить домашнюю папку пользователя");
}

Platform current_platform()
{
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::gnu_linux;
#endif
}

fs::path get_app_data_dir()
{
#ifdef _WIN32
    if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local && *local)
        return detail::app_data_dir_for(Platform::windows, {}, fs::path(local));
#endif
    return detail::app_data_dir_for(current_platform(), get_home_dir());
}

fs::path ensure_app_data_dir()
{
    fs::path dir = get_app_data_dir();
    files::ensure_dir(dir, 0700);
    return dir;
}

std::optional<fs::path> get_legacy_app_data_dir()
{
#ifdef _WIN32
    if (const wchar_t* roaming = ::_wgetenv(L"APPDATA"); roaming && *roaming)
        return fs::path(roaming) / fs::path(std::string(APP_NAME));
#endif
    return std::nullopt;
}

fs::path get_executable_dir()
{
    return detail::executable_dir_of("/proc/self/exe");
}

fs::path get_app_root()
{
    return detail::app_root_for(get_executable_dir(), PACKAGED_RUN);
}

fs::path get_resource_path(std::initializer_list<std::string_view> parts)
{
    return detail::resource_path_under(get_app_root(), parts);
}

namespace detail {

fs::path app_data_dir_for(Platform platform, const fs::path& home, const fs::path& local_app_data)
{
    const fs::path name = std::string(APP_NAME);
    switch (platform) {
    case Platform::macos:
        return home / "Library" / "Application Support" / name;
    case Platform::windows:
        if (!local_app_data.empty())
            return local_app_data / name;
        break;
    case Platform::gnu_linux:
        break;
    }
    return home / ".config" / name;
}

fs::path executable_dir_of(const fs::path& exe_path)
{
    // canonical resolves links and throws when the path does not exist. With /usr/bin/app linking
    // to /opt/app/run the result is /opt/app.
    return fs::canonical(exe_path).parent_path();
}

fs::path app_root_for(const fs::path& exe_dir, bool packaged, const std::optional<fs::path>& unpack_dir)
{
    // The first match wins: the unpack folder, assets next to the executable, then the sibling
    // Resources folder (X/Contents/Resources for an executable in X/Contents/MacOS). The error
    // code keeps a failed test from throwing; it just counts as no.
    if (unpack_dir && !unpack_dir->empty())
        return *unpack_dir;
    if (packaged) {
        std::error_code ec;
        if (fs::is_directory(exe_dir / "assets", ec))
            return exe_dir;
        fs::path resources = exe_dir.parent_path() / "Resources";
        if (fs::is_directory(resources / "assets", ec))
            return resources;
    }
    return exe_dir;
}

fs::path resource_path_under(const fs::path& root, std::initializer_list<std::string_view> parts)
{
    fs::path out = root;
    for (std::string_view part : parts)
        out /= files::from_utf8(part);
    return out;
}

void set_walk_fault_hook(std::function<std::optional<std::error_code>(const fs::path&)> hook)
{
    std::lock_guard lock(g_walk_hook_mutex);
    g_walk_fault_hook = std::move(hook);
}

} // namespace detail

// ---- legacy data migration ----

namespace {

using Clock = std::chrono::system_clock;

std::string local_time(Clock::time_point when, const char* pattern)
{
    std::time_t t = Clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string reason(const std::exception& e)
{
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
        return files::reason_text(fe->code());
    return e.what();
}

struct CopyResult {
    std::int64_t copied = 0;
    std::int64_t skipped = 0;
    std::vector<std::string> errors;
};

// A folder that the walk could not list: its full path (or "?") and the reason.
void _on_walk_error(const fs::path& folder, const std::error_code& ec, std::vector<std::string>& errors)
{
    std::string name = folder.empty() ? std::string("?") : files::to_utf8(folder);
    errors.push_back(name + ": " + files::reason_text(ec));
}

struct Listing {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
};

// Reads the folder completely before a file of it is copied. An error part way discards the
// entries read so far and returns nothing, with the reason added to errors, so a half-read folder
// is not mistaken for a complete one.
std::optional<Listing> list_folder(const fs::path& folder, std::vector<std::string>& errors)
{
    {
        // The hook is copied under the lock and called after its release, so it may itself call
        // set_walk_fault_hook without a deadlock.
        std::function<std::optional<std::error_code>(const fs::path&)> hook;
        {
            std::lock_guard lock(g_walk_hook_mutex);
            hook = g_walk_fault_hook;
        }
        if (hook) {
            if (auto ec = hook(folder)) {
                _on_walk_error(folder, *ec, errors);
                return std::nullopt;
            }
        }
    }
    Listing out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Kept apart from ec: an entry whose kind cannot be read must not end the loop. It falls
        // into files, as do links to files and broken links.
        std::error_code kind_ec;
        const fs::directory_entry& entry = *it;
        const bool link = entry.is_symlink(kind_ec);
        const bool dir = entry.is_directory(kind_ec);
        if (dir && link)
            continue; // a link to a folder is neither entered nor copied
        if (dir)
            out.folders.push_back(entry.path());
        else
            out.files.push_back(entry.path());
    }
    if (ec) {
        _on_walk_error(folder, ec, errors);
        return std::nullopt;
    }
    return out;
}

// rel is the folder's path below both roots, "." at the start. list_folder leaves out links to
// folders, so a link back to a parent cannot make the recursion loop.
void copy_folder(const fs::path& source_root, const fs::path& target_root, const fs::path& folder, const fs::path& rel,
                 CopyResult& result)
{
    std::optional<Listing> listing = list_folder(folder, result.errors);
    if (!listing)
        return;
    // A target folder that cannot be made costs its own files, with one error for all of them, but
    // the sub-folders are still tried.
    bool folder_ok = true;
    try {
        files::ensure_dir(target_root / rel);
    } catch (const std::exception& e) {
        result.errors.push_back(files::to_utf8(rel) + ": " + reason(e));
        folder_ok = false;
    }
    if (folder_ok) {
        for (const fs::path& file : listing->files) {
            const fs::path rel_file = (rel / file.filename()).lexically_normal();
            const fs::path dest = target_root / rel_file;
            std::error_code ec;
            // symlink_status does not follow links, so a broken link at the target counts as
            // existing and is left alone. Files from an earlier partial run end up here too.
            if (fs::exists(fs::symlink_status(dest, ec))) {
                ++result.skipped;
                continue;
            }
            try {
                files::ensure_dir(dest.parent_path());
                files::copy_file_preserving(file, dest);
                ++result.copied;
            } catch (const std::exception& e) {
                result.errors.push_back(files::to_utf8(rel_file) + ": " + reason(e));
            }
        }
    }
    for (const fs::path& sub : listing->folders)
        copy_folder(source_root, target_root, sub, (rel / sub.filename()).lexically_normal(), result);
}

// Copies file by file, top-down; never overwrites, never deletes.
CopyResult _copy_tree(const fs::path& source, const fs::path& target)
{
    CopyResult result;
    copy_folder(source, target, source, ".", result);
    return result;
}

// Renames source to a sibling name ending in "_old" or, when that is taken, in "_old_" and the
// local time. A failed rename ends the attempt without trying the next name; the result is then
// empty.
std::optional<fs::path> _move_legacy_aside(const fs::path& source, Clock::time_point now)
{
    const std::string stamp = local_time(now, "%Y%m%d_%H%M%S");
    const fs::path parent = source.parent_path();
    const fs::path candidates[] = {parent / (std::string(APP_NAME) + "_old"),
                                   parent / (std::string(APP_NAME) + "_old_" + stamp)};
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(candidate, ec)))
            continue;
        try {
            files::rename_no_replace(source, candidate);
        } catch (const std::exception& e) {
            log_line(TAG, "не удалось переименовать " + files::to_utf8(source) + " -> " + files::to_utf8(candidate) +
                              ": " + reason(e));
            return std::nullopt;
        }
        log_line(TAG, "старая папка переименована: " + files::to_utf8(source) + " -> " + files::to_utf8(candidate));
        return candidate;
    }
    return std::nullopt;
}

void _log_migration(const fs::path& target, const std::string& message, Clock::time_point now)
{
    // The folder is made here as well because an error can be logged before the migration created
    // it. Append mode keeps the lines of earlier runs.
    try {
        files::ensure_dir(target, 0700);
        std::ofstream out(target / "_migration.log", std::ios::binary | std::ios::app);
        out << "[" << local_time(now, "%Y-%m-%d %H:%M:%S") << "] " << message << "\n";
    } catch (...) {
        // the log is a courtesy; its failures are never reported
    }
}

std::string join(const std::vector<std::string>& items, std::size_t limit, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i)
            out += separator;
        out += items[i];
    }
    return out;
}

} // namespace

MigrationReport migrate_legacy_data()
{
    return detail::migrate_legacy_data({get_legacy_app_data_dir, get_app_data_dir});
}

MigrationReport detail::migrate_legacy_data(const MigrationInputs& inputs)
{
    MigrationReport report;
    fs::path target;
    try {
        const std::optional<fs::path> legacy = inputs.legacy_dir();
        if (!legacy) {
            report.status = "no_legacy_platform";
            return report;
        }
        target = inputs.data_dir();
        const fs::path source = *legacy;
        report.source = files::to_utf8(source);
        report.target = files::to_utf8(target);

        // Without this test the copy would skip each file as existing, the marker would be written
        // and the live data folder renamed away. weakly_canonical also works for a target that
        // does not exist yet.
        if (fs::weakly_canonical(fs::absolute(source)) == fs::weakly_canonical(fs::absolute(target))) {
            report.status = "same_dir";
            return report;
        }
        std::error_code ec;
        if (!fs::is_directory(source, ec)) {
            report.status = "no_legacy";
            return report;
        }
        files::ensure_dir(target, 0700);

        // The marker stands for a completed copy, so just the rename is caught up, for example
        // when it failed last time. A legacy folder that appeared again later is moved aside
        // without its files being copied.
        if (fs::exists(target / std::string(MIGRATION_MARKER), ec)) {
            report.status = "already_migrated";
            if (fs::exists(source, ec)) {
                if (auto moved = _move_legacy_aside(source, inputs.now()))
                    report.moved_to = files::to_utf8(*moved);
            }
            return report;
        }

        CopyResult copy = _copy_tree(source, target);
        report.copied = copy.copied;
        report.skipped = copy.skipped;
        report.errors = static_cast<std::int64_t>(copy.errors.size());
        for (std::size_t i = 0; i < copy.errors.size() && i < MAX_ERROR_DETAILS; ++i)
            report.error_details.push_back(copy.errors[i]);
        for (const std::string& entry : report.error_details)
            log_line(TAG, "не скопировано: " + entry);

        // The old folder and the missing marker let the next call try again. With 5 files, an
        // empty target and one failure this run reports copied=4, errors=1; once the cause is gone
        // the next reports copied=1, skipped=4.
        if (!copy.errors.empty()) {
            report.status = "partial";
            log_line(TAG, "миграция неполная: " + std::to_string(copy.errors.size()) +
                              " ошибок, старая папка оставлена: " + report.source);
            _log_migration(target,
                           "PARTIAL: copied=" + std::to_string(copy.copied) + ", skipped=" +
                               std::to_string(copy.skipped) + ", errors=" + std::to_string(copy.errors.size()) + "; " +
                               join(copy.errors, LOGGED_ERROR_DETAILS, "; "),
                           inputs.now());
            return report;
        }

        Json marker = Json::object();
        marker["migrated_at"] = local_time(inputs.now(), "%Y-%m-%dT%H:%M:%S");
        marker["source"] = report.source;
        marker["target"] = report.target;
        marker["copied"] = copy.copied;
        // Has to come before the rename. If writing throws, the old folder is still in place and
        // the copy is repeated next time; if the rename fails, the marker spares a second copy.
        write_json_atomic(target / std::string(MIGRATION_MARKER), marker);

        // A failed rename does not change the outcome: status is still "migrated" and moved_to
        // stays empty.
        std::optional<fs::path> moved = _move_legacy_aside(source, inputs.now());
        if (moved)
            report.moved_to = files::to_utf8(*moved);
        report.status = "migrated";
        log_line(TAG, "данные перенесены в " + report.target + " (файлов: " + std::to_string(copy.copied) +
                          "); старая папка: " + (moved ? report.moved_to : std::string("оставлена")));
        _log_migration(target,
                       "OK: copied=" + std::to_string(copy.copied) + ", skipped=" + std::to_string(copy.skipped) +
                           ", source=" + report.source + ", moved_to=" + (moved ? report.moved_to : std::string("-")),
                       inputs.now());
        return report;
    } catch (const std::exception& e) {
        report.status = "error";
        report.error = e.what();
        log_line(TAG, std::string("ошибка миграции данных: ") + e.what());
        // report.target is filled once both folders are known; while it is empty there is no place
        // for the log.
        if (!report.target.empty())
            _log_migration(target, std::string("ERROR: ") + e.what(), inputs.now());
        return report;
    }
}

} // namespace core::paths
