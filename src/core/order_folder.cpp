#include "core/order_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <QUuid>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/paths.h"

namespace core::order_folder {

namespace {

constexpr const char* ORDERS_DIR = "orders";
constexpr const char* WORK_DIR = "_work";

bool ascii_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Value of a run of ASCII digits; nothing when it does not fit (such a name
// is never made by the program and is passed over when numbering).
std::optional<std::int64_t> digits_value(std::string_view text)
{
    std::int64_t value = 0;
    for (char c : text) {
        int d = c - '0';
        if (value > (INT64_MAX - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// N of a name "<prefix>N" (N ASCII digits that fit), else nothing.
std::optional<std::int64_t> number_after(std::string_view name, std::string_view prefix)
{
    if (name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    const std::string_view suffix = name.substr(prefix.size());
    if (!ascii_digits(suffix))
        return std::nullopt;
    return digits_value(suffix);
}

// Highest N among the folders "<prefix>N" directly in `parent` (links to
// folders count); 0 when there is none. Throws when the folder cannot be
// listed.
std::int64_t highest_number(const fs::path& parent, const std::string& prefix)
{
    std::int64_t highest = 0;
    for (const auto& entry : fs::directory_iterator(parent)) {
        std::error_code ec;
        if (!entry.is_directory(ec))
            continue;
        if (const auto value = number_after(entry.path().filename().native(), prefix); value && *value > highest)
            highest = *value;
    }
    return highest;
}

// The batch names held for sends still unconfirmed, per order folder.
std::mutex held_mutex;
std::map<fs::path, std::vector<std::string>>& held_names()
{
    static std::map<fs::path, std::vector<std::string>> names;
    return names;
}

// The highest number of the held names in `folder` that start with `prefix`.
std::int64_t highest_held(const fs::path& folder, const std::string& prefix)
{
    std::lock_guard lock(held_mutex);
    const auto it = held_names().find(folder);
    if (it == held_names().end())
        return 0;
    std::int64_t highest = 0;
    for (const std::string& name : it->second)
        if (const auto value = number_after(name, prefix); value && *value > highest)
            highest = *value;
    return highest;
}

bool lexists(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The data folder is made private (as the foundation makes it) before any
// folder below it.
void ensure_data_dir_quietly()
{
    try {
        core::paths::ensure_app_data_dir();
    } catch (const std::exception&) {
        // The folder below it is then not made either; callers see that.
    }
}

void create_dirs_quietly(const fs::path& path)
{
    ensure_data_dir_quietly();
    std::error_code ec;
    fs::create_directories(path, ec);
}

// The folder, created with its parents when missing (errors ignored).
fs::path created(fs::path path)
{
    create_dirs_quietly(path);
    return path;
}

// Deletes the folder with everything below it, going on past errors; a link
// standing in its place is removed as a link. Below `root` (when given) no
// link on the way is followed.
void remove_quietly(const fs::path& path, const fs::path& root = {})
{
    try {
        core::files::remove_tree_lenient(path, root);
    } catch (const std::exception&) {
        // remove_tree_lenient reports in its result; nothing escapes here.
    }
}

// Adds the sizes of the regular files below the open folder `fd` (taken over
// and closed). Works by descriptor, so depth is no limit; links are never
// followed and add nothing. False when a folder cannot be opened or read or
// an entry cannot be examined.
bool sum_folder(int fd, std::uint64_t& total)
{
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_LNK || type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK)
            continue;
        if (type != DT_DIR) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ok = false;
                break;
            }
            if (S_ISREG(st.st_mode)) {
                total += static_cast<std::uint64_t>(st.st_size);
                continue;
            }
            if (!S_ISDIR(st.st_mode))
                continue;
        }
        int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0 || !sum_folder(sub, total)) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

// Empties a working folder (below the data folder: no link on the way to it
// is followed, a link in its place is removed as a link).
fs::path reset_folder(const fs::path& path)
{
    try {
        if (lexists(path))
            core::files::remove_tree_lenient(path, core::paths::get_app_data_dir());
        ensure_data_dir_quietly();
        fs::create_directories(path);
    } catch (const std::exception&) {
        // A reset that could not finish leaves what stayed; the caller learns
        // of it when it writes there.
    }
    return path;
}

fs::path position_folder(const fs::path& kind_folder, const std::string& format)
{
    if (!core::file_names::is_bare_name(format))
        throw std::invalid_argument("Недопустимое имя папки формата: " + format);
    return created(kind_folder / format);
}

// The name `name` or "<stem>_<n><suffix>" with the smallest n from 2 that is
// neither in `used_names` nor in the folder; it joins `used_names`.
std::string free_name(const fs::path& folder, const std::string& name, std::set<std::string>& used_names)
{
    const std::string suffix = core::file_names::suffix(name);
    const std::string stem = name.substr(0, name.size() - suffix.size());
    std::string candidate = name;
    for (std::int64_t n = 2; used_names.count(candidate) != 0 || lexists(folder / candidate); ++n)
        candidate = stem + "_" + std::to_string(n) + suffix;
    used_names.insert(candidate);
    return candidate;
}

WorkCopyResult copy_files_to_work(const std::vector<fs::path>& files, const std::string& format,
                                  fs::path (*folder_of)(const std::string&), const WorkCopyOptions& options)
{
    WorkCopyResult result;
    fs::path target;
    try {
        target = folder_of(format);
    } catch (const std::exception& e) {
        result.errors.emplace_back(std::nullopt, core::files::error_text(e));
        return result;
    }
    // Names are settled first, one after the other; the copies then run
    // several at a time.
    std::set<std::string> used_names;
    std::vector<core::files::CopyPair> pairs;
    for (const fs::path& file : files) {
        try {
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) {
                result.errors.emplace_back(file, "файл не существует");
                continue;
            }
            const std::string name = file.filename().native();
            if (!core::file_names::is_jpeg_name(name))
                continue;
            pairs.push_back({file, target / free_name(target, name, used_names)});
        } catch (const std::exception& e) {
            result.errors.emplace_back(file, core::files::error_text(e));
        }
    }
    const std::vector<std::optional<std::string>> outcomes =
        core::files::copy_files_preserving(pairs, 0, options.stop, options.copied);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [source, copy] = pairs[i];
        if (!outcomes[i]) {
            result.copied.emplace_back(source, copy);
            continue;
        }
        if (core::stop_requested(options.stop) && *outcomes[i] == core::files::STOPPED_TEXT)
            continue; // not tried: neither copied nor failed
        // A failed copy leaves no target of its own, so one that is there now
        // was put there by another writer meanwhile: the next free name.
        if (lexists(copy)) {
            try {
                result.copied.emplace_back(
                    source, target / copy_to_free_name(source, target, source.filename().native(), used_names));
            } catch (const std::exception& e) {
                result.errors.emplace_back(source, core::files::error_text(e));
            }
            continue;
        }
        result.errors.emplace_back(source, *outcomes[i]);
    }
    result.target_folder = target;
    return result;
}

} // namespace

std::string copy_to_free_name(const fs::path& source, const fs::path& folder, const std::string& name,
                              std::set<std::string>& used_names)
{
    for (;;) {
        const std::string candidate = free_name(folder, name, used_names);
        try {
            core::files::copy_file_preserving(source, folder / candidate);
            return candidate;
        } catch (const fs::filesystem_error& e) {
            // Another writer took the name between the test and the copy:
            // try the next one; anything else is the copy's own failure.
            if (e.code() != std::errc::file_exists || !lexists(folder / candidate))
                throw;
        }
    }
}

// ---- order folders and the pointer ----------------------------------------

fs::path get_orders_root()
{
    return created(core::paths::get_app_data_dir() / ORDERS_DIR);
}

std::int64_t _next_order_number(const fs::path& root)
{
    try {
        return highest_number(root, ORDER_PREFIX) + 1;
    } catch (const std::exception&) {
        return 1;
    }
}

std::optional<fs::path> create_order_folder()
{
    try {
        fs::path root = get_orders_root();
        ensure_data_dir_quietly();
        fs::create_directories(root);
        std::int64_t number = _next_order_number(root);
        fs::path folder = root / (std::string(ORDER_PREFIX) + core::file_names::zero_padded(number, ORDER_DIGITS));
        fs::create_directories(folder);
        if (!fs::is_directory(folder))
            return std::nullopt;
        return folder;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path _current_marker_path()
{
    return get_orders_root() / CURRENT_MARKER;
}

std::optional<fs::path> get_current_order_folder()
{
    try {
        fs::path marker = _current_marker_path();
        std::error_code ec;
        if (!fs::exists(marker, ec))
            return std::nullopt;
        std::optional<std::string> bytes = core::files::read_file(marker);
        if (!bytes || !core::is_valid_utf8(*bytes))
            return std::nullopt;
        std::string name = core::file_names::trim_unicode_space(*bytes);
        if (!core::file_names::is_bare_name(name))
            return std::nullopt;
        fs::path candidate = core::paths::get_app_data_dir() / ORDERS_DIR / name;
        if (!fs::is_directory(candidate, ec))
            return std::nullopt;
        return candidate;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void set_current_order_folder(const std::string& name)
{
    if (!core::file_names::is_bare_name(name))
        return;
    try {
        fs::path marker = _current_marker_path();
        ensure_data_dir_quietly();
        fs::create_directories(marker.parent_path());
        core::files::write_file_in_place(marker, name);
    } catch (const std::exception&) {
        // The caller cannot act on a pointer that was not written; the next
        // add to the order writes it again.
    }
}

void clear_current_order_folder()
{
    try {
        // The orders root opened without following a link: a link in its
        // place leaves the file of that name behind it alone.
        const fs::path data = core::paths::get_app_data_dir();
        core::files::remove_file(data / ORDERS_DIR / CURRENT_MARKER, data);
    } catch (const std::exception&) {
        // No data folder, or no orders root of its own: there is no pointer
        // to clear.
    }
}

namespace {

std::optional<fs::path> current_or_new(bool* made)
{
    if (made)
        *made = false;
    if (std::optional<fs::path> current = get_current_order_folder())
        return current;
    std::optional<fs::path> folder = create_order_folder();
    if (!folder)
        return std::nullopt;
    set_current_order_folder(folder->filename().native());
    if (get_current_order_folder() != folder) {
        remove_quietly(*folder);
        return std::nullopt;
    }
    if (made)
        *made = true;
    return folder;
}

} // namespace

std::optional<fs::path> current_or_new_order_folder(bool* made, order_lock::OrderLock* held)
{
    if (!held)
        return current_or_new(made);
    // Whoever takes an order away, or the pointer from it, holds the
    // order's lock (a settle, the send's clean-up, a hand-over's roll-back):
    // once the lock is held and the pointer still names the order, it stays.
    for (;;) {
        bool new_one = false;
        std::optional<fs::path> folder = current_or_new(&new_one);
        if (!folder)
            return std::nullopt;
        order_lock::OrderLock lock(*folder);
        if (get_current_order_folder() == folder) {
            if (made)
                *made = new_one;
            *held = std::move(lock);
            return folder;
        }
        if (new_one) {
            std::error_code ec;
            fs::remove(*folder, ec); // only when empty: the order made here was never joined
        }
    }
}

bool delete_order_folder(const std::optional<fs::path>& folder)
{
    if (!folder)
        return false;
    try {
        const order_lock::OrderLock lock(*folder); // a writer of the order ends first
        core::files::remove_tree(*folder);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool delete_order_folder(const fs::path& folder)
{
    return delete_order_folder(std::optional<fs::path>(folder));
}

bool delete_order_folder(const std::string& folder)
{
    return delete_order_folder(std::optional<fs::path>(core::files::from_utf8(folder)));
}

// ---- batch folders, size limit, clearing ----------------------------------

std::optional<fs::path> _next_numbered_subfolder(const fs::path& order_folder, const std::string& parent_name,
                                                 const std::string& prefix)
{
    try {
        fs::path parent = parent_name.empty() ? order_folder : order_folder / parent_name;
        fs::create_directories(parent);
        std::int64_t next = std::max(highest_number(parent, prefix + "_"), highest_held(parent, prefix + "_")) + 1;
        fs::path folder = parent / (prefix + "_" + core::file_names::zero_padded(next, 3));
        fs::create_directories(folder);
        if (!fs::is_directory(folder))
            return std::nullopt;
        return folder;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void hold_batch_names(const fs::path& order_folder, const std::vector<std::string>& names)
{
    std::lock_guard lock(held_mutex);
    if (names.empty())
        held_names().erase(order_folder);
    else
        held_names()[order_folder] = names;
}

std::int64_t held_batch_number(const fs::path& order_folder, const std::string& prefix)
{
    return highest_held(order_folder, prefix);
}

std::optional<fs::path> next_photo_folder(const fs::path& order_folder)
{
    return _next_numbered_subfolder(order_folder, "", "photo");
}

std::optional<fs::path> next_canvas_folder(const fs::path& order_folder)
{
    return _next_numbered_subfolder(order_folder, "", "canvas");
}

std::optional<fs::path> next_big_order_folder(const fs::path& order_folder)
{
    return _next_numbered_subfolder(order_folder, "", "big_order");
}

std::optional<std::uint64_t> get_total_size(const fs::path& order_folder)
{
    struct stat st {};
    // The folder itself may be a link to a folder (a current order can be
    // one); what lies below it is measured without following links.
    if (::stat(order_folder.c_str(), &st) != 0)
        return errno == ENOENT ? std::optional<std::uint64_t>(0) : std::nullopt;
    if (!S_ISDIR(st.st_mode))
        return 0;
    int fd = ::open(order_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::uint64_t total = 0;
    if (!sum_folder(fd, total))
        return std::nullopt;
    return total;
}

SizeCheck unknown_batch_size()
{
    SizeCheck check;
    check.ok = false;
    check.error = UNKNOWN_BATCH_SIZE;
    return check;
}

SizeCheck check_order_size_limit(std::uint64_t new_size)
{
    SizeCheck check;
    std::optional<fs::path> current = get_current_order_folder();
    if (!current)
        return check;
    std::optional<std::uint64_t> size = get_total_size(*current);
    if (!size) {
        check.ok = false;
        check.error = "Не удалось определить размер текущего заказа";
        return check;
    }
    check.current_size = *size;
    check.ok = *size <= MAX_ORDER_SIZE && new_size <= MAX_ORDER_SIZE - *size;
    return check;
}

namespace {

// Bytes as GiB with `decimals` places, independent of the C locale.
std::string gib(std::uint64_t bytes, int decimals)
{
    char text[48];
    const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / 1073741824.0,
                                   std::chars_format::fixed, decimals);
    return std::string(text, end.ptr);
}

} // namespace

std::string size_limit_text(const SizeCheck& check, std::uint64_t new_size, LimitWording wording)
{
    const std::string limit = gib(check.max_size, 1);
    const std::string current = gib(check.current_size, 2);
    const std::string batch = gib(new_size, 2);
    // Sending the current order first cannot help a batch that alone is
    // over the limit.
    const char* tail = new_size > check.max_size
                           ? " ГБ\n\nПартия больше лимита сама по себе: разделите её на несколько заказов."
                           : " ГБ\n\nОтправьте текущий заказ и создайте новый.";
    switch (wording) {
    case LimitWording::order:
        return "Заказ превысит лимит " + limit + " ГБ.\n\nТекущий заказ: " + current + " ГБ\nНовая партия: " + batch +
               tail;
    case LimitWording::big_upload:
        return "Заказ достигнет лимита " + limit + " ГБ.\n\nТекущий: " + current + " ГБ\nПартия: " + batch + tail;
    case LimitWording::batch:
        break;
    }
    return "Партия превысит лимит " + limit + " ГБ.\n\nТекущий заказ: " + current + " ГБ\nНовая партия: " + batch +
           tail;
}

namespace {

// An entry of the orders root taken for a folder: a folder, or a link to one
// (which is then set aside or removed as a link, its target never touched).
bool counts_as_folder(const core::files::FolderEntry& entry)
{
    std::error_code ec;
    return entry.type == fs::file_type::directory ||
           (entry.type == fs::file_type::symlink && fs::is_directory(entry.path, ec));
}

// Deletes the pointer file as a file (never a folder of that name), any
// failure ignored.
void remove_marker_quietly(const core::files::FolderEntry& entry, const fs::path& data)
{
    try {
        if (entry.type != fs::file_type::directory)
            core::files::remove_file(entry.path, data);
    } catch (const std::exception&) {
        // cleared at the next opening or closing of the window
    }
}

} // namespace

void clear_all_orders()
{
    try {
        const fs::path data = core::paths::get_app_data_dir();
        const fs::path root = data / ORDERS_DIR;
        if (!lexists(root))
            return;
        // The orders root and everything below it are opened without
        // following a link: a link in their place leaves its target alone.
        for (const core::files::FolderEntry& entry : core::files::list_folder(root, data)) {
            const std::string name = entry.path.filename().native();
            if (name == CURRENT_MARKER) {
                remove_marker_quietly(entry, data);
                continue;
            }
            if (!counts_as_folder(entry))
                continue;
            if (name.rfind(ORDER_PREFIX, 0) != 0 && name.rfind(REMOVED_PREFIX, 0) != 0)
                continue;
            remove_quietly(entry.path, data);
        }
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(root, ec)) && fs::is_empty(root, ec) && !ec)
            fs::remove(root, ec);
    } catch (const std::exception&) {
        // No data folder or an orders root that cannot be listed: what stays
        // is cleared at the next opening or closing of the window.
    }
}

namespace {

// Renames `folder` to a new removed_<unique> in `root`; false when that
// cannot be done.
bool set_aside(const fs::path& folder, const fs::path& root)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string name = std::string(REMOVED_PREFIX) + QUuid::createUuid().toString(QUuid::Id128).toStdString();
        try {
            core::files::rename_no_replace(folder, root / name);
            return true;
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::file_exists)
                return false;
        }
    }
    return false;
}

} // namespace

void set_aside_work_folder()
{
    try {
        const fs::path data = core::paths::get_app_data_dir();
        const fs::path work = data / WORK_DIR;
        if (!lexists(work))
            return;
        const fs::path root = data / ORDERS_DIR;
        std::error_code ec;
        fs::create_directory(root, ec);
        if (!set_aside(work, root))
            remove_quietly(work);
    } catch (const std::exception&) {
        // No data folder: there is no working area to clear.
    }
}

void set_aside_all_orders()
{
    try {
        const fs::path data = core::paths::get_app_data_dir();
        const fs::path root = data / ORDERS_DIR;
        if (!lexists(root))
            return;
        for (const core::files::FolderEntry& entry : core::files::list_folder(root, data)) {
            const std::string name = entry.path.filename().native();
            if (name == CURRENT_MARKER) {
                remove_marker_quietly(entry, data);
                continue;
            }
            if (name.rfind(ORDER_PREFIX, 0) != 0 || !counts_as_folder(entry))
                continue;
            if (!set_aside(entry.path, root))
                remove_quietly(entry.path, data);
        }
    } catch (const std::exception&) {
        // What stays is cleared at the next opening or closing of the window.
    }
}

void remove_set_aside()
{
    try {
        const fs::path data = core::paths::get_app_data_dir();
        const fs::path root = data / ORDERS_DIR;
        if (!lexists(root))
            return;
        for (const core::files::FolderEntry& entry : core::files::list_folder(root, data))
            if (entry.path.filename().native().rfind(REMOVED_PREFIX, 0) == 0 && counts_as_folder(entry))
                remove_quietly(entry.path, data);
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(root, ec)) && fs::is_empty(root, ec) && !ec)
            fs::remove(root, ec);
    } catch (const std::exception&) {
        // What stays is removed at the next opening or closing of the window.
    }
}

// ---- working folders ------------------------------------------------------

fs::path get_work_folder()
{
    return created(core::paths::get_app_data_dir() / WORK_DIR);
}

fs::path reset_work_folder()
{
    return reset_folder(get_work_folder());
}

fs::path get_work_books_folder()
{
    return created(get_work_folder() / "books");
}

fs::path reset_work_books_folder()
{
    return reset_folder(get_work_books_folder());
}

fs::path get_work_photo_folder()
{
    return created(get_work_folder() / "photo");
}

fs::path reset_work_photo_folder()
{
    return reset_folder(get_work_photo_folder());
}

fs::path get_work_photo_position_folder(const std::string& format)
{
    return position_folder(get_work_photo_folder(), format);
}

fs::path get_work_canvas_folder()
{
    return created(get_work_folder() / "canvas");
}

fs::path reset_work_canvas_folder()
{
    return reset_folder(get_work_canvas_folder());
}

fs::path get_work_canvas_position_folder(const std::string& format)
{
    return position_folder(get_work_canvas_folder(), format);
}

void clear_work_folder()
{
    try {
        remove_quietly(core::paths::get_app_data_dir() / WORK_DIR);
    } catch (const std::exception&) {
        // No data folder: there is no working area to clear.
    }
}

// ---- copying chosen photos into the working folders -----------------------

WorkCopyResult copy_photo_files_to_work(const std::vector<fs::path>& files, const std::string& format,
                                        const WorkCopyOptions& options)
{
    return copy_files_to_work(files, format, &get_work_photo_position_folder, options);
}

WorkCopyResult copy_canvas_files_to_work(const std::vector<fs::path>& files, const std::string& format,
                                         const WorkCopyOptions& options)
{
    return copy_files_to_work(files, format, &get_work_canvas_position_folder, options);
}

} // namespace core::order_folder
