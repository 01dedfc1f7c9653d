#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_io.h"

// The one record of what the current order holds: manifest.json directly
// inside the order folder, {"items": [...], "price_total": <int>}. Nothing is
// kept in memory; every call reads or writes the file afresh. The file is
// replaced whole through "manifest.json.tmp", so a reader sees the old or the
// new file, never a partial one. Any thread may call: every writer holds
// the order's lock (core/order_lock.h) from its read to its rename, so two
// writers of one order never lose each other's items; a caller that reads
// the manifest to write it back holds that lock around both.
//
// Readers are lenient: a missing, unreadable or broken file reads as the
// empty manifest. Writers are not: a manifest.json that exists but cannot be
// read as an object is never overwritten (its items would be lost).
namespace core::order_manifest {

namespace fs = std::filesystem;

inline constexpr const char* MANIFEST_FILENAME = "manifest.json";

// What append_items and add_book_batch say when they refuse to overwrite a
// manifest that exists but cannot be read.
inline constexpr const char* UNREADABLE_MANIFEST = "не удалось прочитать manifest.json";

// manifest.json inside the order folder.
fs::path manifest_path(const fs::path& order_folder);

// A fresh {"items": [], "price_total": 0}.
Json empty_manifest();

// {"items", "price_total"} read from the folder's manifest: `items` the
// file's array (entries unchecked) or [], `price_total` the file's integer or
// 0. The empty manifest for an absent folder and for a missing, unreadable,
// non-UTF-8, non-JSON or non-object file. Never throws.
Json load_manifest(const std::optional<fs::path>& order_folder);

// Writes {"items", "price_total"} of `manifest` (a non-list `items` as [], a
// non-integer `price_total` as 0; other members dropped), creating the folder
// with its parents when missing. False for an absent folder, a `manifest`
// that is not an object, or a failed write (the temporary file is removed and
// the previous file stays as it was). Never throws.
bool save_manifest(const std::optional<fs::path>& order_folder, const Json& manifest);

// Appends `items` (a list; entries unchanged) to the manifest and adds
// `price_delta` to price_total when it is an integer (anything else is
// ignored). False without touching anything for an absent folder, a non-list
// `items`, or a manifest.json that exists but cannot be read (`error`, when
// given, then gets UNREADABLE_MANIFEST); otherwise the result of the save.
bool append_items(const std::optional<fs::path>& order_folder, const Json& items, const Json& price_delta = 0,
                  std::string* error = nullptr);

// An item's total_price in whole roubles: numbers cut toward zero, true as 1,
// text holding a whole decimal number as that number; 0 for anything else
// (not an object, missing, null, "12.5", lists, non-finite numbers). The one
// rule by which the order total is summed.
std::int64_t _item_total(const Json& item);

// The sum of _item_total over the manifest's items (0 when there are none).
std::int64_t items_total(const Json& manifest);

// {"books", "photos", "canvases"}: books_count of "book" items, quantity of
// "photo" (big-upload items included) and of "canvas" items. Entries that are
// not objects and other types add nothing; an empty count adds 0. Throws
// std::invalid_argument when a count is neither empty nor a number.
Json count_by_type(const Json& manifest);

// {"books", "photos", "canvases", "price_total", "size_bytes", "items_count"}.
// size_bytes is every regular file below the folder (manifest included, links
// not followed); 0 for an absent or missing folder or one that cannot be
// walked. Throws what count_by_type throws.
Json get_manifest_summary(const std::optional<fs::path>& order_folder);

// ---- photobook batches ------------------------------------------------------

// ok and message: "" on success, "already" when the batch was in the order,
// otherwise a Russian sentence for the user.
struct BatchResult {
    bool ok = false;
    std::string message;
};

// Files copied so far and files to copy; called on the thread of the call.
using BatchProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// What add_book_batch_to_order says when no order could be made for the run.
inline constexpr const char* NO_ORDER_FOLDER = "Не удалось создать папку заказа.";

// Copies every regular file directly in `source_folder` (links followed,
// hidden ones too, in lower-cased name order, with their times and mode) into
// a new book_NNN of `order_folder`, numbered one above every book number known
// from the manifest and the folders present, and appends `item` with type,
// book_number, batch_id, batch_folder and folder_name set; price_total becomes
// the sum of all item totals. All or nothing: on any failure the new folder is
// removed and the manifest stays as it was. A batch id already in the manifest
// changes nothing and gives (true, "already"). The order's lock is held
// while the manifest is read and the folder claimed and while it is read
// again and written, not while the files are copied. Never throws.
BatchResult add_book_batch(const fs::path& order_folder, const fs::path& source_folder, const Json& item,
                           const std::string& batch_id, const BatchProgress& progress = {});

// add_book_batch into the order a batch joins (the current one, or a new one
// made current: order_folder::current_or_new_order_folder under the order's
// lock); (false, NO_ORDER_FOLDER) when none could be made. An order made for
// the run goes with its pointer when the run does not go in and nothing
// else joined it. Never throws.
BatchResult add_book_batch_to_order(const fs::path& source_folder, const Json& item, const std::string& batch_id,
                                    const BatchProgress& progress = {});

// True when an item of the order's manifest carries `batch_id` (false for an
// empty id, without reading anything).
bool has_book_batch(const std::optional<fs::path>& order_folder, const std::string& batch_id);

// N of "book_<digits>" (leading zeros allowed); 0 for any other name and for
// a number too large to be one of ours.
std::int64_t _book_folder_number(std::string_view name);

} // namespace core::order_manifest
