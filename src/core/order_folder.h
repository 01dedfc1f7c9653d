#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/order_lock.h"
#include "core/stop_flag.h"

// The one temporary order on disk and the scratch area beside it, all below
// the data folder:
//   orders/current.txt          bare name of the current order folder
//   orders/order_NNN/           order folders, each holding numbered batch
//                               folders photo_NNN, canvas_NNN, big_order_NNN
//   _work/books, _work/photo/{format}, _work/canvas/{format}   working folders
// No state is kept in memory: every call reads the disk afresh. All functions
// run on the caller's thread (the interface thread in this program) and report
// failure through their result; the only error that may reach a caller is a
// data folder that cannot be determined, where a function says so.
namespace core::order_folder {

namespace fs = std::filesystem;

inline constexpr const char* CURRENT_MARKER = "current.txt";
inline constexpr const char* ORDER_PREFIX = "order_";
inline constexpr int ORDER_DIGITS = 3;
// A sent order's folder is renamed to "removed_<unique>" in the orders root
// before it is removed: never taken for an order, cleared with the orders.
inline constexpr const char* REMOVED_PREFIX = "removed_";

// The most the current order folder may hold: 3 GiB, exactly that included.
inline constexpr std::uint64_t MAX_ORDER_SIZE = 3221225472ULL;

// Copies `source` into `folder` under `name`, or, when that name is in
// `used_names` or already present in the folder, under "<stem>_<n><suffix>"
// with the smallest free n from 2. The name used is added to `used_names` and
// returned; a failed copy throws std::filesystem::filesystem_error and its
// name stays taken.
std::string copy_to_free_name(const fs::path& source, const fs::path& folder, const std::string& name,
                              std::set<std::string>& used_names);

// ---- order folders and the pointer ----------------------------------------

// "orders" in the data folder, created with its parents (errors ignored).
// Throws only when the data folder cannot be determined.
fs::path get_orders_root();

// Creates the next order_NNN in the orders root and returns it; the pointer is
// not touched. Nothing on failure.
std::optional<fs::path> create_order_folder();

// The folder that current.txt names, when it is an existing folder (a link to
// one counts) directly in the orders root. The trimmed content must be a bare
// folder name; anything else (a path, "..", bytes that are not UTF-8) gives
// nothing and the file is left as it is.
std::optional<fs::path> get_current_order_folder();

// Writes `name` as the whole content of current.txt (no line break). A name
// that is not a bare folder name is not written. Failures are not reported.
void set_current_order_folder(const std::string& name);

// Deletes current.txt if present; creates nothing; reports nothing.
void clear_current_order_folder();

// The order a batch joins: the current order folder, or, when there is none,
// a new order_NNN marked current (`made`, when given, tells which). Nothing
// when no order folder could be made or its pointer was not written (the new
// folder is then removed again): a batch never goes into an order that is
// not the current one. With `held` the order's lock is taken (into `held`)
// and the pointer read again under it: an order sent and removed while the
// lock was awaited is not joined, the order the pointer names then is.
std::optional<fs::path> current_or_new_order_folder(bool* made = nullptr, order_lock::OrderLock* held = nullptr);

// Deletes the folder with everything below it (links removed, never
// followed), under the order's lock. A missing path counts as deleted. False
// when no folder was given or the deletion failed part-way.
bool delete_order_folder(const std::optional<fs::path>& folder);
bool delete_order_folder(const fs::path& folder);
bool delete_order_folder(const std::string& folder);

// One more than the highest number of the order_<digits> folders in `root`;
// 1 when there is none or the root cannot be listed.
std::int64_t _next_order_number(const fs::path& root);

// current.txt in the orders root (creates the root through get_orders_root).
fs::path _current_marker_path();

// ---- batch folders, size limit, clearing ----------------------------------

// The next photo_NNN / canvas_NNN / big_order_NNN folder, created inside the
// order folder (which is created again when missing). Nothing on failure.
std::optional<fs::path> next_photo_folder(const fs::path& order_folder);
std::optional<fs::path> next_canvas_folder(const fs::path& order_folder);
std::optional<fs::path> next_big_order_folder(const fs::path& order_folder);
std::optional<fs::path> _next_numbered_subfolder(const fs::path& order_folder, const std::string& parent_name,
                                                 const std::string& prefix);
// The batch folder names that sends of `order_folder` still unconfirmed
// went out with ("photo_001"): a new batch never takes one of their numbers,
// even after the folder has left the order, so that settling such a send
// can never take a later batch for its own. Replaces what was set for the
// folder (none: nothing is held). Any thread.
void hold_batch_names(const fs::path& order_folder, const std::vector<std::string>& names);
// The highest number of the names held for `order_folder` that start with
// `prefix` ("book_"); 0 when none is held. Any thread.
std::int64_t held_batch_number(const fs::path& order_folder, const std::string& prefix);

// Bytes held by the regular files below `order_folder` at any depth (hidden
// ones included; links are not followed and add nothing, so only what really
// lies in the folder counts; the folder itself may be a link). 0 for a
// missing path or a plain file. Nothing when a folder cannot be opened or
// listed or an entry cannot be examined: an unknown size is never taken for 0.
std::optional<std::uint64_t> get_total_size(const fs::path& order_folder);

// Answer of check_order_size_limit. When the current order could not be
// measured, `ok` is false, `current_size` 0 and `error` says why.
struct SizeCheck {
    bool ok = true;
    std::uint64_t current_size = 0;
    std::uint64_t max_size = MAX_ORDER_SIZE;
    std::optional<std::string> error;
};

// The error of a size check whose new batch could not be measured (a photo
// whose size cannot be read): an unknown size is never taken for 0.
inline constexpr const char* UNKNOWN_BATCH_SIZE = "Не удалось определить размер новой партии";
SizeCheck unknown_batch_size();

// May a batch of `new_size` bytes join the current order? Always yes when
// there is no current order; otherwise current + new <= MAX_ORDER_SIZE.
SizeCheck check_order_size_limit(std::uint64_t new_size);

// How the refusal of a size check is worded: a batch of photos ("Партия
// превысит лимит ..."), a photobook run ("Заказ превысит лимит ...") or a big
// upload ("Заказ достигнет лимита ...").
enum class LimitWording { batch, order, big_upload };

// The Russian text of a refused size check for a batch of `new_size` bytes:
// the limit in GiB with one decimal, the current order and the batch with two,
// a point as the decimal separator whatever the locale; its advice is to send
// the current order first, or, for a batch that alone is over the limit, to
// split the batch. The text of an unmeasured order (`check.error`) is not
// made here.
std::string size_limit_text(const SizeCheck& check, std::uint64_t new_size, LimitWording wording = LimitWording::batch);

// Deletes current.txt, every order_* and removed_* folder (such a link is
// removed as a link) and then the orders root when it is left empty. Creates
// nothing and never throws: every error (the data folder, listing, deleting)
// is ignored.
void clear_all_orders();

// The opening's forms of clear_work_folder and clear_all_orders: _work and
// every order_* folder are renamed to a new removed_<unique> in the orders
// root (made for _work when missing) and current.txt is deleted, so nothing
// of the previous run is in place after one rename each. A folder that cannot
// be renamed is deleted at once. Never throws.
void set_aside_work_folder();
void set_aside_all_orders();

// Deletes every removed_* folder of the orders root (what the two above and a
// sent order's clean-up renamed, and what a run stopped before deleting left)
// and then the root when it is left empty. Blocking; never throws.
void remove_set_aside();

// ---- working folders ------------------------------------------------------

// The get-operations create their folder with its parents (errors ignored)
// and return its path; the reset-operations empty it (errors ignored item by
// item) and return it. All throw only when the data folder cannot be
// determined; the position folders also throw std::invalid_argument for a
// format that is not a bare folder name.
fs::path get_work_folder();
fs::path reset_work_folder();
fs::path get_work_books_folder();
fs::path reset_work_books_folder();
fs::path get_work_photo_folder();
fs::path reset_work_photo_folder();
fs::path get_work_photo_position_folder(const std::string& format);
fs::path get_work_canvas_folder();
fs::path reset_work_canvas_folder();
fs::path get_work_canvas_position_folder(const std::string& format);

// Deletes _work with everything in it (a _work link is removed as a link).
// Creates nothing, never throws.
void clear_work_folder();

// ---- copying chosen photos into the working folders -----------------------

// One failed file: its source path (nothing for a failure of the whole call)
// and the message text.
using CopyError = std::pair<std::optional<fs::path>, std::string>;

struct WorkCopyResult {
    std::optional<fs::path> target_folder; // nothing when the whole call failed
    std::vector<CopyError> errors;         // in the order the failures happened
    // (source, working copy) of every file copied, in the order of `files`.
    std::vector<std::pair<fs::path, fs::path>> copied;
};

// How copy_*_files_to_work runs: `copied(n)` reports the files finished so
// far (copied or failed), from the copying threads one call at a time; once
// `stop` is set no further copy starts and the files not tried are neither
// in `copied` nor in `errors`.
struct WorkCopyOptions {
    std::function<void(std::size_t done)> copied;
    core::StopFlag stop = nullptr;
};

// Copies the .jpg/.jpeg files among `files` into _work/photo/{format} or
// _work/canvas/{format}, keeping each file's name, mode and times; a few
// files at a time (core::files::copy_files_preserving). A name that
// is already taken, by this call or by a copy already in the folder, gets
// "_2", "_3", ... before its suffix, so no copy ever replaces another. A
// source that is not an existing regular file gives "файл не существует";
// other suffixes are skipped silently. Never throws.
WorkCopyResult copy_photo_files_to_work(const std::vector<fs::path>& files, const std::string& format,
                                        const WorkCopyOptions& options = {});
WorkCopyResult copy_canvas_files_to_work(const std::vector<fs::path>& files, const std::string& format,
                                         const WorkCopyOptions& options = {});

} // namespace core::order_folder
