#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json_io.h"

// The photographer's local list of published galleries, one file per
// account: "galleries/<client_id>/galleries.json" in the data folder. Plain
// functions without a cache or a lock: each call finds the signed-in
// account's file again, reads it whole and, when it changes something,
// writes it whole through "galleries.json.tmp".
//
// Threads: reads may run anywhere; every writing call stays on the interface
// thread (the galleries tab), so no two writers meet. A reader elsewhere sees
// the previous or the new complete file, never a partial one.
//
// Records are JSON objects with a "name"; each published gallery is its own
// record, identified by its "token" (two galleries may share a name). The
// calls that take a name (exact comparison) serve only records of older
// files whose token is not valid: a record with a valid token is found by
// that token alone. Every record this program adds carries a valid token
// (is_valid_token).
namespace core::galleries_store {

inline constexpr const char* STORE_FILENAME = "galleries.json";
inline constexpr int STORE_VERSION = 1;

// A gallery token as the program accepts it from the server and stores it:
// 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool is_valid_token(std::string_view token);

// The signed-in account's client id (trimmed), or "" when nobody is signed in
// or the record cannot be read. Never throws.
std::string _current_client_id();

// The per-account folder "galleries/<name>" of the data folder, created (mode
// 0700) when missing. The name is the trimmed id, "_anonymous" when that is
// empty, with "/" and "\" made "_" and a name of dots only made underscores.
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path user_dir(const std::string& client_id);

// "galleries.json" in the signed-in account's folder (which is created).
std::filesystem::path get_store_path();

// The stored records that are objects with a non-empty "name", in file order.
// A missing file is an empty list. A file that cannot be read as an object
// with a "galleries" list (truncated, a byte-order mark, a bad byte, another
// shape) is never overwritten: the first read moves it aside as
// "galleries.json.broken-<UTC stamp>" beside it, logs that, leaves a notice
// for take_store_notice and reads as an empty list. When it cannot be moved,
// it reads as empty and every writing call below refuses (returns false).
std::vector<Json> load_galleries();

// The Russian text telling the user that the store was moved aside, once:
// the first call after the move gets it, later calls nothing.
std::optional<std::string> take_store_notice();

// Writes {"version": 1, "galleries": [...]} atomically. False when the write
// failed: the previous file is then unchanged and no "galleries.json.tmp" is
// left. Throws only when the account folder cannot be created.
bool save_galleries(const std::vector<Json>& galleries);

// The writing operations return false when the change was not stored: the
// input was refused (no name, an updates value that is not an object, a
// token that is not valid) or the write failed. A call that finds nothing to
// change writes nothing and returns true.

// A record has one key: its token. An older record without a valid token is
// found by its name instead: the name-based calls below (get_gallery,
// add_gallery, update_gallery, remove_gallery, mark_dead, is_dead) take the
// first record of that name whose token is not valid, and never find, change
// or remove a record with a valid token, whatever its name: that is another
// gallery's.

// The first record named `name` without a valid token.
std::optional<Json> get_gallery(const std::string& name);
// The first publication of such a record: `gallery` (a valid "token" and a
// name) is merged into the first record of its name without a valid token
// (new values win, stored members the record lacks stay, position kept), or
// appended when there is none. Records with a valid token stay as they are.
bool add_gallery(const Json& gallery);
// Sets the members of `updates` on that record; no record is created. A
// "token" in `updates` is refused (a token comes with add_gallery).
bool update_gallery(const std::string& name, const Json& updates);
// Removes that record (only it; namesakes stay). When the change is not
// stored, `why` (when given) receives the reason as the user reads it, for a
// store that could not be read or written (left empty for a refused name).
bool remove_gallery(const std::string& name, std::string* why = nullptr);

// The record of the gallery `token`; nothing for a token that is not valid.
std::optional<Json> get_gallery_by_token(const std::string& token);
// Inserts a record, or merges it into the stored one of the same token (new
// values win, stored members the record lacks stay, position kept). The
// record must carry a valid "token" and a name.
bool put_gallery(const Json& gallery);
// Sets the members of `updates` on the record of `token`; no record is
// created. A "token" in `updates` is refused.
bool update_gallery_by_token(const std::string& token, const Json& updates);
// Removes the record of `token`; `why` as for remove_gallery.
bool remove_gallery_by_token(const std::string& token, std::string* why = nullptr);

// Flags "expired": true on each record whose "expires_at" (ISO 8601 with a UTC
// offset or "Z") lies before `now`. Returns the number flagged by this call,
// or nothing when that change could not be written. Nothing is deleted.
std::optional<int>
cleanup_expired_galleries(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Flags "dead": true (the server no longer knows the gallery) on the first
// record named `name` without a valid token; a record already flagged is
// not written again.
bool mark_dead(const std::string& name);
// Whether that record carries "dead".
bool is_dead(const std::string& name);

// What a gallery's deletion removes from the signed-in account's folder.
struct DeletedGalleryFolders {
    std::filesystem::path thumbs;            // "thumbs/<folder name>"; empty when unknown
    std::filesystem::path orders_cache_root; // the account's "orders_cache"
    // "orders_cache/<token>": only for a valid token.
    std::optional<std::filesystem::path> orders_cache;
};

// The folders of a deleted gallery whose thumbnails lie in
// "thumbs/<thumbs_folder>" ("" when unknown) and whose token is `token` (""
// when it has none). Interface thread (it reads the account). Never throws:
// what cannot be found (the account folder cannot be made, the token is not
// valid) is a console line ("delete_gallery") and left out.
DeletedGalleryFolders deleted_gallery_folders(const std::string& thumbs_folder, const std::string& token);

// Removes the folders: blocking disk work, any thread. The thumbnails folder
// goes as a tree (links in it removed, never followed). The order cache
// folder goes only when it is a real folder directly inside the account's
// "orders_cache" and neither it nor "orders_cache" is a link; anything else
// there is left as it is. Failures are console lines ("delete_gallery");
// never throws.
void remove_deleted_gallery_folders(const DeletedGalleryFolders& folders);

// Moves what is left of the older shared layout (galleries.json, thumbs/,
// orders_history.json at the top of the data folder, order caches directly
// under galleries/) into the signed-in account's folder, once: the first
// account signed in takes it over, in one log line. Nobody signed in: nothing
// happens. An older JSON file is moved aside ("<name>.old_<UTC stamp>") only
// after its copy succeeded or when the account has its own; the older thumbs/
// is moved into place when the account has none (else deleted). A folder
// that cannot be renamed (another file system) is copied, then removed; when
// the copy fails the older folder stays whole, with a console line giving the
// reason, and is tried again next time. Only an
// entry of galleries/ holding orders_cache.json and none of galleries.json,
// thumbs/, orders_history.json, orders_cache/ counts as an older order cache.
// Safe to call any number of times; `now` gives the stamp.
void migrate_legacy_if_needed(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

namespace detail {
// Tests: when set, the migration's folder renames call it first; an error it
// returns stands for the rename's own (a rename across file systems fails
// so). Empty: plain renames.
void set_rename_fault_hook(
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> hook);
} // namespace detail

} // namespace core::galleries_store
