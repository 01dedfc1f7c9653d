#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stop_flag.h"

// File-system helpers shared by every module that touches the disk. All of
// them work on paths as given (no environment lookups) and are safe to call
// from any thread on distinct files. Failures throw
// std::filesystem::filesystem_error unless the name says otherwise.
namespace core::files {

namespace fs = std::filesystem;

// Copies a regular file's bytes, permission bits and access/modification
// times. The target is created exclusively: an existing target (file, folder
// or link) fails with errc::file_exists and is left untouched. On any failure
// after the target was created, the partial target is removed. Uses reflinks
// or copy_file_range where the file system offers them. The data goes in
// steps of COPY_STEP bytes and `stop` is read before each one: once it is
// raised the copy fails with errc::operation_canceled (its text is
// STOPPED_TEXT) and leaves no target.
inline constexpr std::size_t COPY_STEP = 1 << 20;
void copy_file_preserving(const fs::path& source, const fs::path& target, StopFlag stop = nullptr);

// One file for copy_files_preserving: the file and where its copy goes.
struct CopyPair {
    fs::path source;
    fs::path target;
};

// Copies every pair with copy_file_preserving, up to `threads` files at a
// time (0: COPY_THREADS, never more than the machine has cores). Returns one
// entry per pair, in the order given: nothing when the copy was made, else
// its failure as error_text() gives it (a failed copy leaves no partial
// target). Once `stop` is set no further copy starts and the pairs not tried
// read STOPPED_TEXT. `done(n)` reports the pairs finished so far, copied or
// not, from the copying threads one call at a time. Copies of one call must
// go to distinct targets.
inline constexpr unsigned COPY_THREADS = 4;
inline constexpr const char* STOPPED_TEXT = "операция прервана";
std::vector<std::optional<std::string>> copy_files_preserving(const std::vector<CopyPair>& pairs, unsigned threads = 0,
                                                              StopFlag stop = nullptr,
                                                              const std::function<void(std::size_t done)>& done = {});

// Renames without ever replacing: fails with errc::file_exists when the target
// exists (as a file, folder or link).
void rename_no_replace(const fs::path& source, const fs::path& target);

// A folder opened without following a link, the one way every walk that
// removes or moves files opens its folders. `root` is opened as given (it may
// be a link: the data folder, a folder the user chose); every step from it
// down to `folder` is opened with O_NOFOLLOW, so a link at `folder` itself or
// on the way fails (ELOOP for a link, ENOTDIR for a file) and nothing behind
// it is ever reached.
// An empty `root` stands for `folder`'s parent: then only `folder` itself
// must not be a link. `folder` equal to `root` is opened as given. Throws
// filesystem_error (ENOENT for a missing folder, EINVAL for a `folder` not
// below `root`). Entries are then reached by name through fd() with the *at
// calls (openat, fstatat and unlinkat with AT_SYMLINK_NOFOLLOW / O_NOFOLLOW).
class OpenFolder {
public:
    OpenFolder(const fs::path& folder, const fs::path& root = {});
    ~OpenFolder();
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&&) = delete;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int fd() const { return _fd; }
    const fs::path& path() const { return _path; }

private:
    int _fd = -1;
    fs::path _path;
};

// `root` when `path` lies strictly below it as written (compared lexically,
// no link resolved), else an empty path: the root to open a walk's folders
// below, as OpenFolder(folder, walk_root(folder, data)) does for a folder
// that may or may not lie in the data folder.
fs::path walk_root(const fs::path& path, const fs::path& root);

// One entry of a folder as it is on disk: `type` is the entry's own (a link
// is file_type::symlink, its target never looked at; file_type::unknown when
// it could not be told), `modified` its own modification time.
struct FolderEntry {
    fs::path path;
    fs::file_type type = fs::file_type::unknown;
    std::chrono::system_clock::time_point modified{};
};

// The entries of `folder` ("." and ".." left out) in the order the file
// system lists them, the folder opened as OpenFolder(folder, root) opens it.
// Throws filesystem_error when it cannot be opened or read.
std::vector<FolderEntry> list_folder(const fs::path& folder, const fs::path& root = {});

// The same for a folder already open: its entries as they are now, their
// paths under folder.path().
std::vector<FolderEntry> list_folder_at(const OpenFolder& folder);

// The type of the entry `name` of an open folder: the entry's own (a link is
// file_type::symlink) or, with `follow_link`, what a link there leads to;
// file_type::not_found when nothing (or, followed, nothing behind it) is
// there. Other failures throw filesystem_error.
fs::file_type type_at(const OpenFolder& folder, const fs::path& name, bool follow_link = false);

// Renames the entry `from` of an open folder to `to` in the same folder, as
// rename_no_replace does (errc::file_exists when `to` is taken by anything);
// a link is renamed as a link, never followed.
void rename_no_replace_at(const OpenFolder& folder, const fs::path& from, const fs::path& to);

// Removes the entry `name` of an open folder when it is a file or a link
// (never a folder: EISDIR, never a link's target). False when nothing was
// there; throws filesystem_error on any other failure.
bool remove_file_at(const OpenFolder& folder, const fs::path& name);

// Removes a file, a link (never its target) or a folder tree. Links inside the
// tree are removed as links and never followed. The folder holding `path` is
// opened as OpenFolder(path.parent_path(), root) opens it (an empty `root`:
// as given), and every folder of the tree through its parent's descriptor
// without following a link, so a link put anywhere on the way while the
// removal runs is never walked into. Stops at the first error and throws
// it. A missing path is not an error.
void remove_tree(const fs::path& path, const fs::path& root = {});

// Like remove_tree but goes on past errors; returns one text per failure
// ("<path>: <reason>"). Empty means everything is gone.
std::vector<std::string> remove_tree_lenient(const fs::path& path, const fs::path& root = {});

// Removes the file or link `path` (never a folder: EISDIR, never a link's
// target), its folder opened as remove_tree opens it. False when nothing was
// there; throws filesystem_error on any other failure.
bool remove_file(const fs::path& path, const fs::path& root = {});

// Writes bytes through "<path>.tmp": the temporary file is written, flushed to
// disk and renamed over the target. The temporary file is removed on failure.
// `mode` sets the permission bits of the new file (the target ends with them).
void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// Truncates and rewrites the target in place (created with `mode` if missing).
// A target that is a link is refused (ELOOP), never written through.
void write_file_in_place(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// Whole file's bytes, or nullopt when it is missing, not a regular file or
// unreadable.
std::optional<std::string> read_file(const fs::path& path);

// Creates the folder and its missing parents; an existing folder is fine.
// New folders get `mode` (subject to the umask only for parents).
void ensure_dir(const fs::path& path, unsigned mode = 0755);

// True when `path` lies strictly below `root` after resolving the links of
// both (the last component of `path` itself is not resolved, so a link inside
// root counts as inside).
bool is_inside(const fs::path& path, const fs::path& root);

// True for a regular file that is not a link and lies strictly inside `root`;
// the test every delete of a path read back from a stored file goes through.
bool is_regular_file_inside(const fs::path& path, const fs::path& root);

// Size in bytes of every regular file below `path` (links not followed).
// Throws when a size or a folder cannot be read.
std::uintmax_t tree_size(const fs::path& path);

// The reason of a system error in Russian, as the user reads it ("На диске
// нет места"); codes without a text of their own give the system's message.
std::string reason_text(const std::error_code& code);

// A file-system error as the user reads it: the Russian reason, then the
// path(s) it concerns.
std::string describe(const fs::filesystem_error& error);

// The text of any error as the user reads it: describe() for a file-system
// error, the Russian reason for any other system error, what() for the
// others (the program's own errors are Russian).
std::string error_text(const std::exception& error);

// UTF-8 conversions between std::filesystem paths and text.
std::string to_utf8(const fs::path& path);
fs::path from_utf8(std::string_view text);

// Test hook: when set, copy_file_preserving calls it after writing the data
// and before setting metadata; returning false makes the copy fail with EIO.
// Lets tests fail a copy half-way (permissions cannot, tests run as root).
void set_copy_fault_hook(std::function<bool(const fs::path& target)> hook);
// Test hook: when set, copy_file_preserving calls it before each step of the
// data (a reflinked file is one step). A hook that sleeps stands in for a
// slow disk.
void set_copy_step_hook(std::function<void(const fs::path& target)> hook);
// Test hook: when set, remove_tree, remove_tree_lenient and remove_file_at
// call it with their path before removing anything, on the thread that
// removes. A hook that
// waits stands in for a slow removal.
void set_remove_hook(std::function<void(const fs::path& path)> hook);

} // namespace core::files
