/*
 * Keeps each account's gallery list in a JSON file inside that account's folder and looks after
 * the folders that belong to it. A change loads the whole list, edits it in memory and writes it
 * all back; the mutex guards just the notice about a store moved aside. Records are found by
 * token, or by name when they carry no valid token, and the two sets of calls never pick the same
 * record. A store that cannot be read is moved aside before a new one is started, and while it
 * cannot be moved nothing is written. The last part moves files of the older layout from the data
 * folder into the current account's folder and may be run again after a partial move.
 */
#include "core/galleries_store.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>

#include <QDateTime>
#include <QString>

#include "core/client_config.h"
#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/paths.h"
#include "core/values.h"

namespace core::galleries_store {

namespace fs = std::filesystem;

namespace {

// Owner-only access, as the stores inside hold gallery tokens.
constexpr unsigned ACCOUNT_DIR_MODE = 0700;

std::string trim(std::string_view text)
{
    return file_names::trim_unicode_space(text);
}

// The test a record must pass to be loaded or stored: an object whose name is truthy, so a
// missing, null or empty name fails.
bool has_name(const Json& record)
{
    return record.is_object() && values::truthy(values::member(record, "name"));
}

// Exact comparison, with no trimming or case folding; a name that is not a string matches nothing.
bool name_is(const Json& record, const std::string& name)
{
    const Json& stored = values::member(record, "name");
    return stored.is_string() && stored.get<std::string>() == name;
}

bool token_ok(const Json& record)
{
    const Json& token = values::member(record, "token");
    return token.is_string() && is_valid_token(token.get<std::string>());
}

// Sets every member of `updates` on `record`: existing members keep their
// place, new ones follow.
void merge_into(Json& record, const Json& updates)
{
    // A null in `updates` is stored as null and does not remove the member; members absent from
    // `updates` stay as they were.
    for (const auto& [key, value] : updates.items())
        record[key] = value;
}

// A missing, empty, non-string or unparsable date means the gallery does not expire. The
// comparison is strict, so a gallery whose moment equals `now` to the millisecond is not expired
// yet.
bool expired_at(const Json& expires_at, std::chrono::system_clock::time_point now)
{
    if (!values::truthy(expires_at) || !expires_at.is_string())
        return false;
    QString text = QString::fromStdString(expires_at.get<std::string>());
    text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Without an offset the moment cannot be compared with UTC: never expired.
    if (!moment.isValid() || (moment.timeSpec() != Qt::OffsetFromUTC && moment.timeSpec() != Qt::UTC))
        return false;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return moment.toMSecsSinceEpoch() < now_ms;
}

} // namespace

// Accepts 1 to 128 ASCII letters, digits, "_" and "-". With no dot or slash possible, a valid
// token is a single plain folder name, which the order cache paths rely on.
bool is_valid_token(std::string_view token)
{
    if (token.empty() || token.size() > 128)
        return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// An empty result stands for no record, no id or an unreadable record; user_dir then turns it into
// the shared "_anonymous" folder. A numeric id is taken as its text.
std::string _current_client_id()
{
    try {
        const std::optional<Json> record = client_config::load_client_data();
        if (!record || !record->is_object())
            return {};
        const Json& id = values::member(*record, "client_id");
        if (id.is_null() || (id.is_string() && id.get<std::string>().empty()))
            return {};
        return trim(values::to_text(id));
    } catch (const std::exception& e) {
        log_error("galleries_store", std::string("client record unreadable: ") + e.what());
        return {};
    }
}

// Maps a client id to one folder directly below galleries/ and creates it, so even asking for a
// path touches the disk and may throw.
fs::path user_dir(const std::string& client_id)
{
    std::string name = trim(client_id);
    if (name.empty())
        name = "_anonymous";
    // Separators become "_" so the id cannot span several folders: "a/b" gives "a_b".
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    // A name made of dots alone would mean the current or parent folder; ".." becomes "__".
    if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; }))
        std::replace(name.begin(), name.end(), '.', '_');
    const fs::path dir = paths::ensure_app_data_dir() / "galleries" / files::from_utf8(name);
    files::ensure_dir(dir, ACCOUNT_DIR_MODE);
    return dir;
}

fs::path get_store_path()
{
    return user_dir(_current_client_id()) / STORE_FILENAME;
}

namespace {

// What the interface has not yet told the user about a store moved aside.
std::mutex notice_lock;
// Holds one text at most: a store set aside before the notice is taken replaces the earlier text.
std::optional<std::string> pending_notice;

// Empty `records` with `writable` true covers a store that does not exist yet, an empty list and a
// broken store already out of the way.
struct Loaded {
    std::vector<Json> records;
    bool writable = true; // false: an unreadable store is still in place
};

// The least a store needs to be used: an object with a "galleries" array. The version member is
// not looked at.
bool readable_store(const std::optional<Json>& stored)
{
    return stored && stored->is_object() && values::member(*stored, "galleries").is_array();
}

// Moves an unreadable store aside as "galleries.json.broken-<UTC stamp>"
// and leaves the notice. False when it stays.
bool set_broken_store_aside(const fs::path& path)
{
    const SetAside set = move_broken_aside(path, "galleries_store");
    if (set.state == SetAside::State::moved) {
        std::lock_guard guard(notice_lock);
        pending_notice = "Список галерей (galleries.json) не удалось прочитать. Файл сохранён под именем «" +
                         files::to_utf8(set.aside.filename()) + "» в папке\n" +
                         files::to_utf8(set.aside.parent_path()) +
                         "\nи не будет перезаписан; список галерей начат заново.";
    }
    return set.state != SetAside::State::stays;
}

Loaded load_store()
{
    Loaded out;
    const fs::path path = get_store_path();
    std::error_code ec;
    // The link itself is examined, so a dangling link at the store's name counts as present and
    // goes on to the read instead of passing for an empty store.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return out;
    const std::optional<Json> stored = read_json_file(path);
    if (!readable_store(stored)) {
        out.writable = set_broken_store_aside(path);
        return out;
    }
    // readable_store has confirmed the member, which the const operator[] needs. Records without a
    // name are skipped here, so the next save leaves them out of the file.
    for (const Json& record : (*stored)["galleries"])
        if (has_name(record))
            out.records.push_back(record);
    return out;
}

// The records for a change, or nothing when the store must not be written
// (`why` then says so to the user, when given).
std::optional<std::vector<Json>> load_for_change(std::string* why = nullptr)
{
    // Changes must start here and not at load_galleries, which returns an empty list for a blocked
    // store; saving that list would overwrite the file left in place.
    Loaded loaded = load_store();
    if (!loaded.writable) {
        log_error("galleries_store", "galleries.json not written: the unreadable file stays in place");
        if (why)
            *why = "файл galleries.json не удалось прочитать, и он оставлен на месте";
        return std::nullopt;
    }
    return std::move(loaded.records);
}

// save_galleries, with the reason of a failed write for the user in `why`.
bool save_list(const std::vector<Json>& galleries, std::string* why);

} // namespace

std::vector<Json> load_galleries()
{
    return load_store().records;
}

// Hands the notice over once; a second call returns nothing until another store is set aside.
std::optional<std::string> take_store_notice()
{
    std::lock_guard guard(notice_lock);
    std::optional<std::string> notice = std::move(pending_notice);
    // A moved-from optional still holds a (moved-from) string, so without the reset the next call
    // would return a stale notice.
    pending_notice.reset();
    return notice;
}

bool save_galleries(const std::vector<Json>& galleries)
{
    return save_list(galleries, nullptr);
}

namespace {

// Writes the full document and returns false on a failed write, with the cause in the log and,
// when asked for, in `why`. The path is worked out before the try, so a failure to create the
// account folder reaches the caller as an exception.
bool save_list(const std::vector<Json>& galleries, std::string* why)
{
    const fs::path path = get_store_path();
    Json document = Json::object();
    document["version"] = STORE_VERSION;
    document["galleries"] = Json::array();
    for (const Json& record : galleries)
        document["galleries"].push_back(record);
    try {
        write_json_atomic(path, document, 0600);
        return true;
    } catch (const fs::filesystem_error& e) {
        std::string reason = files::describe(e);
        if (why) {
            // A folder at the temporary name is told as the folder it is.
            fs::path tmp = path;
            tmp += ".tmp";
            std::error_code ec;
            // Both conditions are needed: a file_exists failure with no folder at the temporary
            // name keeps its own reason.
            const bool folder = e.code() == std::errc::file_exists && fs::is_directory(fs::symlink_status(tmp, ec));
            *why = folder ? files::describe(
                                fs::filesystem_error("write", tmp, std::make_error_code(std::errc::is_a_directory)))
                          : reason;
        }
        // The log entry is kept on one line; `why` was filled before this and keeps its line
        // breaks.
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        log_error("galleries_store", "galleries.json not written: " + reason);
    } catch (const std::exception& e) {
        if (why)
            *why = files::error_text(e);
        log_error("galleries_store", std::string("galleries.json not written: ") + e.what());
    }
    // The writer removes its own temporary file; this covers one left by a
    // failure before it was reached.
    fs::path tmp = path;
    tmp += ".tmp";
    std::error_code ignored;
    // A folder or link at the temporary name is left alone; just a regular file is removed.
    if (fs::is_regular_file(fs::symlink_status(tmp, ignored)))
        fs::remove(tmp, ignored);
    return false;
}

// Expects a token already checked by the caller, since the comparison itself does not validate it.
bool token_is(const Json& record, const std::string& token)
{
    const Json& value = values::member(record, "token");
    return value.is_string() && value.get<std::string>() == token;
}

// An older record found by its name: a record with a valid token is another
// gallery's whatever its name, and is never found by one.
bool untokened_named(const Json& record, const std::string& name)
{
    return name_is(record, name) && !token_ok(record);
}

// Merges `gallery` into the first stored record `matches` finds (position
// kept), else appends it; false when the store could not be read or written.
template <typename Matches> bool merge_or_append(const Json& gallery, Matches matches)
{
    std::optional<std::vector<Json>> loaded = load_for_change();
    if (!loaded)
        return false;
    std::vector<Json>& list = *loaded;
    for (Json& record : list) {
        if (!matches(record))
            continue;
        // Members the stored record has and `gallery` lacks survive the merge, so this is not a
        // replacement of the record.
        merge_into(record, gallery);
        return save_galleries(list);
    }
    list.push_back(gallery);
    return save_galleries(list);
}

// The first record `match` picks takes `updates`; none picked is no change.
bool update_where(const std::function<bool(const Json&)>& match, const Json& updates)
{
    std::optional<std::vector<Json>> loaded = load_for_change();
    if (!loaded)
        return false;
    std::vector<Json>& list = *loaded;
    for (Json& record : list) {
        if (!match(record))
            continue;
        merge_into(record, updates);
        return save_galleries(list);
    }
    // Success here means the store could be read and nothing had to change; callers cannot tell
    // from it whether a record was found.
    return true;
}

// Every record `match` picks goes; none picked is no change.
bool remove_where(const std::function<bool(const Json&)>& match, std::string* why)
{
    std::optional<std::vector<Json>> loaded = load_for_change(why);
    if (!loaded)
        return false;
    std::vector<Json>& list = *loaded;
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), match), list.end());
    // An unchanged length means no match, and the file is then not rewritten.
    if (list.size() == before)
        return true;
    return save_list(list, why);
}

// The first record `match` picks goes (only it); none picked is no change.
bool remove_first_where(const std::function<bool(const Json&)>& match, std::string* why)
{
    std::optional<std::vector<Json>> loaded = load_for_change(why);
    if (!loaded)
        return false;
    std::vector<Json>& list = *loaded;
    const auto it = std::find_if(list.begin(), list.end(), match);
    if (it == list.end())
        return true;
    list.erase(it);
    return save_list(list, why);
}

} // namespace

// Finds records without a valid token; a tokened gallery of the same name is passed over, for
// which get_gallery_by_token exists. With repeated names the first in the list wins.
std::optional<Json> get_gallery(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    // The list is a fresh copy owned by this loop, so moving a record out of it does not disturb
    // the store.
    for (Json& record : load_galleries())
        if (untokened_named(record, name))
            return std::move(record);
    return std::nullopt;
}

// Gives an older record of the same name its token, or appends a new gallery. Once merged, the
// record is out of reach of the calls by name. It does not look for a record already holding this
// token; put_gallery does.
bool add_gallery(const Json& gallery)
{
    if (!has_name(gallery) || !token_ok(gallery))
        return false;
    const std::string name = values::to_text(gallery["name"]);
    return merge_or_append(gallery, [&](const Json& record) { return untokened_named(record, name); });
}

// A "token" among the updates is refused, as it would change how the record is found afterwards.
bool update_gallery(const std::string& name, const Json& updates)
{
    if (name.empty() || !updates.is_object() || updates.contains("token"))
        return false;
    return update_where([&](const Json& record) { return untokened_named(record, name); }, updates);
}

// Names may repeat among older records, so one call removes just the first; false means an empty
// name or a store that could not be read or written.
bool remove_gallery(const std::string& name, std::string* why)
{
    if (name.empty())
        return false;
    return remove_first_where([&](const Json& record) { return untokened_named(record, name); }, why);
}

std::optional<Json> get_gallery_by_token(const std::string& token)
{
    if (!is_valid_token(token))
        return std::nullopt;
    for (Json& record : load_galleries())
        if (token_is(record, token))
            return std::move(record);
    return std::nullopt;
}

// Keyed by token, so a renamed gallery updates its own record, and two galleries sharing a name
// stay separate.
bool put_gallery(const Json& gallery)
{
    if (!has_name(gallery) || !token_ok(gallery))
        return false;
    const std::string token = gallery["token"].get<std::string>();
    return merge_or_append(gallery, [&](const Json& record) { return token_is(record, token); });
}

bool update_gallery_by_token(const std::string& token, const Json& updates)
{
    if (!is_valid_token(token) || !updates.is_object() || updates.contains("token"))
        return false;
    return update_where([&](const Json& record) { return token_is(record, token); }, updates);
}

// Removes all records with the token, unlike removal by name, so no duplicate of a deleted gallery
// remains in the list.
bool remove_gallery_by_token(const std::string& token, std::string* why)
{
    if (!is_valid_token(token))
        return false;
    return remove_where([&](const Json& record) { return token_is(record, token); }, why);
}

// Flags expired galleries without removing them and returns how many were newly flagged: with
// three past their date and one flagged before, 2. Nothing returned means the store could not be
// read or written, which differs from 0.
std::optional<int> cleanup_expired_galleries(std::chrono::system_clock::time_point now)
{
    std::optional<std::vector<Json>> loaded = load_for_change();
    if (!loaded)
        return std::nullopt;
    std::vector<Json>& list = *loaded;
    int count = 0;
    for (Json& record : list) {
        if (!expired_at(values::member(record, "expires_at"), now))
            continue;
        const Json& flag = values::member(record, "expired");
        // Records already flagged are skipped, so a run that finds nothing new does not rewrite
        // the file.
        if (flag.is_boolean() && flag.get<bool>())
            continue;
        record["expired"] = true;
        ++count;
    }
    if (count > 0 && !save_galleries(list))
        return std::nullopt;
    return count;
}

// Marks the first untokened record of that name. A record already marked, or no such record,
// counts as success without a write.
bool mark_dead(const std::string& name)
{
    if (name.empty())
        return false;
    std::optional<std::vector<Json>> loaded = load_for_change();
    if (!loaded)
        return false;
    std::vector<Json>& list = *loaded;
    for (Json& record : list) {
        if (!untokened_named(record, name))
            continue;
        const Json& flag = values::member(record, "dead");
        if (flag.is_boolean() && flag.get<bool>())
            return true;
        record["dead"] = true;
        return save_galleries(list);
    }
    return true;
}

// Reads the store on each call; an unknown name, or one that belongs to a tokened gallery, gives
// false.
bool is_dead(const std::string& name)
{
    const std::optional<Json> record = get_gallery(name);
    return record && values::truthy(values::member(*record, "dead"));
}

// Works out the paths for the current account and removes nothing. remove_deleted_gallery_folders
// then uses these paths alone, so the removal does not depend on which account is current by then.
DeletedGalleryFolders deleted_gallery_folders(const std::string& thumbs_folder, const std::string& token)
{
    constexpr const char* TAG = "delete_gallery";
    DeletedGalleryFolders folders;
    if (!token.empty()) {
        if (!is_valid_token(token)) {
            log_line(TAG, "rmtree cache: неверный токен, кэш заказов не тронут");
        } else {
            try {
                // The root is set before the cache path, so a present `orders_cache` implies a
                // known root. If user_dir throws, both stay unset and the thumbnails are still
                // handled.
                folders.orders_cache_root = user_dir(_current_client_id()) / "orders_cache";
                folders.orders_cache = folders.orders_cache_root / files::from_utf8(token);
            } catch (const std::exception& e) {
                log_line(TAG, std::string("rmtree cache: ") + e.what());
            }
        }
    }
    if (!thumbs_folder.empty()) {
        try {
            folders.thumbs = user_dir(_current_client_id()) / "thumbs" / files::from_utf8(thumbs_folder);
        } catch (const std::exception& e) {
            log_line(TAG, std::string("rmtree thumbs: ") + e.what());
        }
    }
    return folders;
}

void remove_deleted_gallery_folders(const DeletedGalleryFolders& folders)
{
    constexpr const char* TAG = "delete_gallery";
    if (const std::optional<fs::path>& cache = folders.orders_cache) {
        std::error_code ec;
        // Both levels are examined as links: a link at "orders_cache" or at the gallery's own
        // folder is logged and kept.
        const fs::file_status root_status = fs::symlink_status(folders.orders_cache_root, ec);
        const fs::file_status status = fs::symlink_status(*cache, ec);
        if (fs::is_symlink(root_status) || fs::is_symlink(status))
            log_line(TAG, "rmtree cache: ссылка вместо папки, не тронута: " + files::to_utf8(*cache));
        else if (cache->parent_path() == folders.orders_cache_root && fs::is_directory(status))
            for (const std::string& error : files::remove_tree_lenient(*cache, folders.orders_cache_root.parent_path()))
                log_line(TAG, "rmtree cache: " + error);
    }
    // Below the account folder nothing is followed: a link at "thumbs" or at
    // the gallery's folder never leads the removal outside.
    if (!folders.thumbs.empty())
        for (const std::string& error :
             files::remove_tree_lenient(folders.thumbs, folders.thumbs.parent_path().parent_path()))
            log_line(TAG, "rmtree thumbs: " + error);
}

} // namespace core::galleries_store

namespace core::galleries_store {

namespace {

// Matches the 8-4-4-4-12 hexadecimal form. The migration leaves folders with such names alone; the
// expression is compiled once, on first use.
bool is_uuid_name(const std::string& name)
{
    static const std::regex uuid("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
    return std::regex_match(name, uuid);
}

// A link counts as existing even when it leads nowhere. Failures other than a missing entry throw,
// because callers decide on a move or a removal by this answer and must not take "could not check"
// for "absent".
bool exists_no_follow(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("не удалось проверить путь", path, ec);
    return fs::exists(status);
}

// False for a link to a folder and also when the check itself fails.
bool is_real_dir(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// An entry of galleries/ that is an older gallery's order cache: it holds
// the cache file and nothing of an account folder.
bool is_older_order_cache(const fs::path& dir)
{
    if (!exists_no_follow(dir / "orders_cache.json"))
        return false;
    for (const char* account_item : {"galleries.json", "thumbs", "orders_history.json", "orders_cache"})
        if (exists_no_follow(dir / account_item))
            return false;
    return true;
}

// Renames to "<name>.old_<stamp>" without replacing anything; on failure the older file keeps its
// name and false is returned.
bool move_aside(const fs::path& older, const std::string& stamp)
{
    try {
        fs::path aside = older;
        aside += ".old_" + stamp;
        files::rename_no_replace(older, aside);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Copies a folder tree below `root` (links are neither copied nor followed),
// files with their metadata.
void copy_tree(const fs::path& from, const fs::path& to, const fs::path& root)
{
    // The target should be new: copy_file_preserving refuses an existing file, so copying over an
    // earlier partial tree would fail. move_tree makes sure of that first.
    files::ensure_dir(to, 0700);
    for (const files::FolderEntry& entry : files::list_folder(from, root)) {
        const fs::path target = to / entry.path.filename();
        if (entry.type == fs::file_type::directory)
            copy_tree(entry.path, target, root);
        else if (entry.type == fs::file_type::regular)
            files::copy_file_preserving(entry.path, target);
    }
}

// Returns a reference so that the setter and move_tree share one hook, which is empty until set.
std::function<std::error_code(const fs::path&, const fs::path&)>& rename_fault_hook()
{
    static std::function<std::error_code(const fs::path&, const fs::path&)> hook;
    return hook;
}

// Moves the folder tree `from` to `to`, which must not exist: renamed where
// the file system allows it, else (another file system, say) copied and only
// then removed. A copy that fails takes what it made away again and throws:
// the older folder then stays whole and is tried again next time. Below
// `root` no link is followed.
void move_tree(const fs::path& from, const fs::path& to, const fs::path& root)
{
    std::error_code ec;
    // An error from the hook skips the real rename, which sends the move down the copying path.
    if (const auto& hook = rename_fault_hook())
        ec = hook(from, to);
    if (!ec)
        fs::rename(from, to, ec);
    if (!ec)
        return;
    // Must come before the copy: its cleanup removes the whole of `to`, which would otherwise take
    // a folder that was there already.
    if (exists_no_follow(to))
        throw fs::filesystem_error("не удалось переместить папку", from, to, ec);
    try {
        copy_tree(from, to, root);
    } catch (const std::exception&) {
        files::remove_tree_lenient(to);
        throw;
    }
    // The copy is complete at this point, so leftovers of the older folder are logged and the move
    // still counts as done.
    for (const std::string& error : files::remove_tree_lenient(from, root))
        log_line("gallery", "старая папка перенесена, но не удалена: " + error);
}

} // namespace

void detail::set_rename_fault_hook(std::function<std::error_code(const fs::path& from, const fs::path& to)> hook)
{
    rename_fault_hook() = std::move(hook);
}

// Goes through the gallery list, thumbnails, order caches and order history in turn. A step that
// succeeded leaves no older item under its old name, so a later run passes over it, while a failed
// one finds its source again.
void migrate_legacy_if_needed(std::chrono::system_clock::time_point now)
{
    const std::string client_id = _current_client_id();
    // Without a client id user_dir would choose "_anonymous", and the older files would end up
    // there instead of with an account.
    if (client_id.empty())
        return;
    const fs::path data = paths::get_app_data_dir();
    const fs::path account = user_dir(client_id);
    const std::string stamp = utc_stamp(now);
    std::vector<std::string> moved;

    // The two JSON files: copied when the account has none, moved aside once
    // the account holds its own copy.
    auto migrate_file = [&](const char* name, bool as_text) {
        const fs::path older = data / name;
        // A link or folder under the older name is left where it is.
        if (!exists_no_follow(older) || !fs::is_regular_file(fs::symlink_status(older)))
            return;
        const fs::path mine = account / name;
        bool have = exists_no_follow(mine);
        if (!have) {
            try {
                // The gallery list is copied as checked UTF-8 text with mode 0600; text that fails
                // the check is not copied, and the older file keeps its name. The order history is
                // copied byte for byte with its metadata.
                if (as_text) {
                    const std::optional<std::string> text = files::read_file(older);
                    if (text && is_valid_utf8(*text)) {
                        files::write_file_atomic(mine, *text, 0600);
                        have = true;
                    }
                } else {
                    files::copy_file_preserving(older, mine);
                    have = true;
                }
            } catch (const std::exception&) {
                have = false;
            }
            // Only a copy made in this run is reported; a file the account already had is not,
            // though its older counterpart is still set aside below.
            if (have)
                moved.emplace_back(name);
        }
        // Runs strictly after the account has its copy, so a failed copy never costs the older
        // file its place. A failed rename is ignored and tried again on the next run.
        if (have)
            move_aside(older, stamp);
    };
    migrate_file(STORE_FILENAME, true);

    const fs::path older_thumbs = data / "thumbs";
    if (is_real_dir(older_thumbs)) {
        const fs::path my_thumbs = account / "thumbs";
        if (!exists_no_follow(my_thumbs)) {
            try {
                move_tree(older_thumbs, my_thumbs, data);
                moved.emplace_back("thumbs/");
            } catch (const std::exception& e) {
                log_line("gallery", "старые миниатюры не перенесены в папку аккаунта и остались в " +
                                        files::to_utf8(older_thumbs) + ": " + files::error_text(e));
            }
        } else {
            // Reached when the account already has its own thumbnails, for instance after a copy
            // whose source could not be fully removed.
            files::remove_tree_lenient(older_thumbs, data);
        }
    }

    const fs::path galleries = data / "galleries";
    if (is_real_dir(galleries)) {
        const std::string own_folder = files::to_utf8(account.filename());
        int caches = 0;
        for (const files::FolderEntry& entry : files::list_folder(galleries, data)) {
            const std::string name = files::to_utf8(entry.path.filename());
            // Account folders share this directory with older caches, so the name filters go
            // first: the current account, names starting with "_" such as "_anonymous", and UUIDs.
            // The check of the contents, which reads the disk, comes last.
            if (entry.type != fs::file_type::directory || name == own_folder || name.front() == '_' ||
                is_uuid_name(name) || !is_valid_token(name) || !is_older_order_cache(entry.path))
                continue;
            // The same place deleted_gallery_folders builds from a token, so a moved cache is
            // found when its gallery is deleted.
            const fs::path dest = account / "orders_cache" / entry.path.filename();
            if (exists_no_follow(dest)) {
                files::remove_tree_lenient(entry.path, data);
                continue;
            }
            // The try covers a single cache, so one that cannot be moved is logged and the loop
            // goes on to the next.
            try {
                files::ensure_dir(dest.parent_path(), 0700);
                move_tree(entry.path, dest, data);
                ++caches;
            } catch (const std::exception& e) {
                log_line("gallery", "старый кэш заказов не перенесён в папку аккаунта и остался в " +
                                        files::to_utf8(entry.path) + ": " + files::error_text(e));
            }
        }
        if (caches > 0)
            moved.push_back("orders_cache: " + std::to_string(caches));
    }

    migrate_file("orders_history.json", false);

    if (!moved.empty()) {
        std::string line =
            "старые файлы галерей перенесены в папку аккаунта " + files::to_utf8(account.filename()) + ": ";
        // Joins the items with commas, for example "galleries.json, thumbs/, orders_cache: 3".
        for (std::size_t i = 0; i < moved.size(); ++i)
            line += (i ? ", " : "") + moved[i];
        log_line("gallery", line);
    }
}

} // namespace core::galleries_store
