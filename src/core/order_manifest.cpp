/*
 * Reads, sums and rewrites the manifest.json of an order folder, and copies a finished photobook
 * run into the order as a numbered folder with an entry of its own. Each write ends in
 * save_manifest, which replaces the file under the order's lock. Writers that build on the stored
 * record first go through load_for_update, so an unreadable file stops them, while plain readers
 * use load_manifest and see an empty order instead. A batch claims its folder under the lock,
 * copies without it, then locks again and rereads the manifest before adding its entry.
 */
#include "core/order_manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <QString>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_lock.h"
#include "core/text_convert.h"
#include "core/values.h"

namespace core::order_manifest {

namespace {

constexpr std::string_view BOOK_PREFIX = "book_";
// Limits the message, not the copying: with seven failed files the first five are named, joined by
// "; ", and the other two go unmentioned.
constexpr std::size_t MAX_COPY_REPORTS = 5;

// The manifest of a folder that a writer is about to change: the empty one
// when there is no file yet, nothing when a file is there but cannot be read
// as an object.
std::optional<Json> load_for_update(const fs::path& order_folder)
{
    const fs::path path = manifest_path(order_folder);
    std::error_code ec;
    // Links are not followed, so a dangling manifest.json link counts as a file that is there: it
    // goes on to the read, fails, and stops the writer.
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing file can show up in ec as well as in the status, so that one code is let past.
    // After any other error, such as a denied permission, it is unknown whether a manifest exists,
    // and the update is refused.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::nullopt;
    if (!fs::exists(status))
        return empty_manifest();
    const std::optional<Json> parsed = read_json_file(path);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    // The parse above only proves that the file is an object. load_manifest reads it again to give
    // it the shape writers index without checks: an items array and an integer price_total.
    return load_manifest(order_folder);
}

// Adds one count to a running sum, keeping whole numbers whole.
void add_count(Json& sum, const Json& value)
{
    // Comes before the type check, so an empty count that is not a number is skipped instead of
    // raising the exception below.
    if (!values::truthy(value))
        return;
    Json number = value;
    // The JSON library does not class booleans as numbers, so without this step a true would be
    // refused as text is. It counts as one.
    if (value.is_boolean())
        number = 1;
    else if (!value.is_number())
        throw std::invalid_argument("count_by_type: количество не число: " + values::to_text(value));
    std::int64_t whole = 0;
    // The sum stays an integer while both sides are integers, the value fits 64 bits and the
    // addition does not overflow; to_int is tested before it is dereferenced. Otherwise the sum
    // becomes a double and stays one: 2 and 1.5 give 3.5, and a following 1 gives 4.5.
    if (sum.is_number_integer() && number.is_number_integer() && values::to_int(number) &&
        !__builtin_add_overflow(sum.get<std::int64_t>(), *values::to_int(number), &whole))
        sum = whole;
    else
        sum = sum.get<double>() + number.get<double>();
}

// The sort key of a source file. Lowering goes through Qt so that letters outside ASCII, such as
// Cyrillic ones, are lowered too.
std::string lower_name(const fs::path& path)
{
    return to_utf8(to_qpath(path.filename()).toLower());
}

// Pads to at least three digits: 7 gives book_007, 42 gives book_042, and 1234 stays book_1234.
// _book_folder_number turns each of these back into the same number.
std::string padded_book_name(std::int64_t number)
{
    std::string digits = std::to_string(number);
    if (digits.size() < 3)
        digits.insert(0, 3 - digits.size(), '0');
    return std::string(BOOK_PREFIX) + digits;
}

// The book number of one manifest entry: its folder_name's when non-zero,
// else its book_number as a whole number, else 0.
std::int64_t entry_book_number(const Json& entry)
{
    // The folder name outranks the stored number, because it is the name a new batch could collide
    // with: folder_name book_012 beside book_number 3 counts as 12.
    const std::int64_t from_name = _book_folder_number(values::to_text(values::member(entry, "folder_name")));
    if (from_name != 0)
        return from_name;
    return values::to_int_or(values::member(entry, "book_number"), 0);
}

// A field of the success line as text; absent as "None".
std::string log_value(const Json& item, const char* key)
{
    // The presence test has to come before the lookup, since operator[] on a const object must not
    // be given a missing key.
    if (!item.is_object() || !item.contains(key) || item[key].is_null())
        return "None";
    return values::to_text(item[key]);
}

// Used where a batch or an order is being undone. What cannot be deleted is only logged, so the
// caller still reports the failure that led here.
void remove_quietly(const fs::path& folder)
{
    const std::vector<std::string> problems = files::remove_tree_lenient(folder);
    for (const std::string& problem : problems)
        log_error("add_book_batch", "не удалось удалить: " + problem);
}

std::string error_reason(const std::exception& e)
{
    // The what() of a filesystem_error also carries paths and the name of the failed call; its
    // code alone gives the reason for the user's message.
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e))
        return files::reason_text(fs_error->code());
    return e.what();
}

} // namespace

fs::path manifest_path(const fs::path& order_folder)
{
    return order_folder / MANIFEST_FILENAME;
}

Json empty_manifest()
{
    return Json{{"items", Json::array()}, {"price_total", 0}};
}

Json load_manifest(const std::optional<fs::path>& order_folder)
{
    // Each member falls back on its own: a file with a good items array and "price_total": "900"
    // keeps its items and gets the total 0.
    Json manifest = empty_manifest();
    if (!order_folder)
        return manifest;
    const std::optional<Json> parsed = read_json_file(manifest_path(*order_folder));
    if (!parsed || !parsed->is_object())
        return manifest;
    if (auto it = parsed->find("items"); it != parsed->end() && it->is_array())
        manifest["items"] = *it;
    // A number written as 900.0 parses as floating point, so it fails this test and the total
    // stays 0.
    if (auto it = parsed->find("price_total"); it != parsed->end() && it->is_number_integer())
        manifest["price_total"] = *it;
    return manifest;
}

bool save_manifest(const std::optional<fs::path>& order_folder, const Json& manifest)
{
    if (!order_folder || !manifest.is_object())
        return false;
    // The same filter as in load_manifest, so a saved record reads back with the same items and
    // total.
    Json record = empty_manifest();
    if (auto it = manifest.find("items"); it != manifest.end() && it->is_array())
        record["items"] = *it;
    if (auto it = manifest.find("price_total"); it != manifest.end() && it->is_number_integer())
        record["price_total"] = *it;
    try {
        // Taken inside the try, so a lock that cannot be had also ends as false. append_items and
        // add_book arrive here already holding this order's lock, so the code relies on its holder
        // being able to take it again.
        const order_lock::OrderLock lock(*order_folder);
        files::ensure_dir(*order_folder);
        write_json_atomic(manifest_path(*order_folder), record);
        return true;
    } catch (const std::exception&) {
        // The writer has removed its temporary file; the old manifest stays.
        return false;
    }
}

bool append_items(const std::optional<fs::path>& order_folder, const Json& items, const Json& price_delta,
                  std::string* error)
{
    if (!order_folder || !items.is_array())
        return false;
    // Held until the return, past the save, so that no other writer can come between the read and
    // the rename.
    const order_lock::OrderLock lock(*order_folder);
    std::optional<Json> manifest = load_for_update(*order_folder);
    if (!manifest) {
        if (error)
            *error = UNREADABLE_MANIFEST;
        return false;
    }
    Json& list = (*manifest)["items"];
    for (const Json& item : items)
        list.push_back(item);
    // Adds to the stored total and does not recount the items: 500 with a delta of 250 becomes
    // 750. add_book, by contrast, replaces the total with items_total.
    if (price_delta.is_number_integer())
        (*manifest)["price_total"] = (*manifest)["price_total"].get<std::int64_t>() + price_delta.get<std::int64_t>();
    return save_manifest(order_folder, *manifest);
}

std::int64_t _item_total(const Json& item)
{
    // An entry that is no object, such as a stray string in the list, adds 0 and does not spoil
    // the sum of the others.
    if (!item.is_object())
        return 0;
    return values::to_int_or(values::member(item, "total_price"), 0);
}

std::int64_t items_total(const Json& manifest)
{
    std::int64_t total = 0;
    const Json& items = values::member(manifest, "items");
    if (!items.is_array())
        return 0;
    // For example, total_price values of 1200, "300" and null sum to 1500.
    for (const Json& item : items)
        total += _item_total(item);
    return total;
}

Json count_by_type(const Json& manifest)
{
    // All three members start as integer 0, so they are present even for an empty order and
    // add_count begins on its whole-number path.
    Json counts{{"books", 0}, {"photos", 0}, {"canvases", 0}};
    const Json& items = values::member(manifest, "items");
    if (!items.is_array())
        return counts;
    for (const Json& item : items) {
        if (!item.is_object())
            continue;
        const Json& type = values::member(item, "type");
        if (!type.is_string())
            continue;
        const std::string& kind = type.get_ref<const std::string&>();
        if (kind == "book")
            add_count(counts["books"], values::member(item, "books_count"));
        else if (kind == "photo")
            add_count(counts["photos"], values::member(item, "quantity"));
        else if (kind == "canvas")
            add_count(counts["canvases"], values::member(item, "quantity"));
    }
    return counts;
}

Json get_manifest_summary(const std::optional<fs::path>& order_folder)
{
    // The counts, the total and items_count all come from this one read, so they agree with each
    // other even if a writer replaces the file meanwhile. The size is measured separately.
    const Json manifest = load_manifest(order_folder);
    const Json counts = count_by_type(manifest);
    std::uint64_t size = 0;
    if (order_folder)
        size = order_folder::get_total_size(*order_folder).value_or(0);
    return Json{{"books", counts["books"]},
                {"photos", counts["photos"]},
                {"canvases", counts["canvases"]},
                {"price_total", manifest["price_total"]},
                {"size_bytes", size},
                {"items_count", manifest["items"].size()}};
}

// ---- photobook batches ------------------------------------------------------

std::int64_t _book_folder_number(std::string_view name)
{
    // substr cuts its length to what is there, so a name shorter than the prefix simply compares
    // unequal.
    if (name.substr(0, BOOK_PREFIX.size()) != BOOK_PREFIX)
        return 0;
    const std::string_view digits = name.substr(BOOK_PREFIX.size());
    if (digits.empty())
        return 0;
    std::int64_t value = 0;
    for (char c : digits) {
        // Signs, spaces and letters make the name a foreign one: book_-3 and book_12a both give 0.
        if (c < '0' || c > '9')
            return 0;
        const int d = c - '0';
        // Tested before multiplying, because signed overflow is undefined. value * 10 + d fits
        // exactly when value <= (max - d) / 10: after 922337203685477580 a 7 is still accepted and
        // an 8 is not.
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
            return 0;
        value = value * 10 + d;
    }
    // book_000 ends here with 0 as well, which callers cannot tell from a name that is no book
    // folder.
    return value;
}

bool has_book_batch(const std::optional<fs::path>& order_folder, const std::string& batch_id)
{
    if (batch_id.empty())
        return false;
    // Reads without the lock, so the answer can be outdated by the time it is used. add_book
    // repeats the test under the lock before it adds anything.
    const Json manifest = load_manifest(order_folder);
    for (const Json& item : manifest["items"]) {
        const Json& id = values::member(item, "batch_id");
        if (id.is_string() && id.get_ref<const std::string&>() == batch_id)
            return true;
    }
    return false;
}

namespace {

// Whether the order folder holds nothing a batch put there: no item in its
// manifest and nothing but the manifest (and a write of it cut short) in
// the folder; a folder that cannot be listed holds something.
bool holds_nothing(const fs::path& order_folder)
{
    if (!load_manifest(order_folder)["items"].empty())
        return false;
    std::error_code ec;
    fs::directory_iterator it(order_folder, ec);
    // A folder already gone counts as empty, which still lets drop_made_order clear the pointer to
    // it.
    if (ec)
        return ec == std::errc::no_such_file_or_directory;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        const std::string name = files::to_utf8(it->path().filename());
        // A book_NNN folder claimed by a batch that is still copying fails this test. That keeps
        // the order alive while the batch has no manifest entry yet.
        if (name != MANIFEST_FILENAME && name != std::string(MANIFEST_FILENAME) + ".tmp")
            return false;
    }
    // A failed increment turns the iterator into the end one, so the loop can stop without
    // reaching the check in its body; the error is caught here.
    return !ec;
}

// An order made for a photobook run that did not go in goes with it (and
// the pointer to it), unless another batch joined it meanwhile.
void drop_made_order(const fs::path& order_folder)
{
    // add_book comes here both with the order's lock held and after releasing it. Locking here
    // makes the emptiness test and the removal one step for other writers in both cases.
    const order_lock::OrderLock lock(order_folder);
    if (!holds_nothing(order_folder))
        return;
    // The pointer is cleared only if it still names this order, as another may have become current
    // meanwhile. It goes before the folder, so it does not point at a half-deleted one.
    if (order_folder::get_current_order_folder() == std::optional<fs::path>(order_folder))
        order_folder::clear_current_order_folder();
    remove_quietly(order_folder);
}

// The one body of add_book_batch and add_book_batch_to_order: the order
// given, or (nothing) the order a batch joins. The order's lock is held
// while the manifest is read and the folder claimed, and again while the
// manifest is read and written at the end, never while the files are
// copied: the claimed folder keeps the order from being taken for empty
// meanwhile, and the manifest is read afresh before it is written.
BatchResult add_book(const std::optional<fs::path>& given, const fs::path& source_folder, const Json& item,
                     const std::string& batch_id, const BatchProgress& progress)
{
    // The id is how a repeated call finds its earlier entry, so a batch without one is refused
    // before anything is locked or created.
    if (batch_id.empty())
        return {false, "не передан batch_id партии"};
    std::error_code ec;
    order_lock::OrderLock lock;
    if (given) {
        // Locked before the folder is checked, so that drop_made_order in another call cannot
        // remove it between the check and the claim.
        lock = order_lock::OrderLock(*given);
        if (!fs::is_directory(*given, ec))
            return {false, "папка заказа не найдена"};
    }
    // Checked before an order is looked up, so a wrong source path does not create an order that
    // would have to be dropped again.
    if (!fs::is_directory(source_folder, ec))
        return {false, "папка партии не найдена"};
    // Stays false for a given order, so fail does not remove a folder the caller named.
    bool made = false;
    const std::optional<fs::path> joined = given ? given : order_folder::current_or_new_order_folder(&made, &lock);
    if (!joined)
        return {false, NO_ORDER_FOLDER};
    const fs::path& order_folder = *joined;
    // What this call made goes when the batch does not go in.
    const auto fail = [&](BatchResult result) {
        if (made)
            drop_made_order(order_folder);
        return result;
    };

    std::optional<Json> manifest = load_for_update(order_folder);
    if (!manifest)
        return fail({false, UNREADABLE_MANIFEST});
    // Asked twice: before the claim, to spare the copying, and again after it, because another
    // call with the same id may have finished in between.
    const auto already = [&](const Json& items) {
        for (const Json& entry : items) {
            const Json& id = values::member(entry, "batch_id");
            if (id.is_string() && id.get_ref<const std::string&>() == batch_id) {
                log_line("add_book_batch",
                         "партия " + QString::fromStdString(batch_id).left(8).toStdString() + "… уже в заказе");
                return true;
            }
        }
        return false;
    };
    if (already((*manifest)["items"]))
        return fail({true, "already"});

    // The numbers in use: the manifest's book entries, then the folders.
    std::int64_t highest = 0;
    // Entries count as well as folders, so a number is not reused while its entry is still listed.
    // With an entry for book_004 and folders only up to book_002, highest becomes 4.
    for (const Json& entry : (*manifest)["items"]) {
        const Json& type = values::member(entry, "type");
        if (type.is_string() && type.get_ref<const std::string&>() == "book")
            highest = std::max(highest, entry_book_number(entry));
    }
    try {
        for (const auto& entry : fs::directory_iterator(order_folder)) {
            std::error_code dir_ec;
            // An entry whose kind cannot be told is passed over. If it is a book folder after all,
            // mkdir below finds the name taken and moves on.
            if (entry.is_directory(dir_ec))
                highest = std::max(highest, _book_folder_number(entry.path().filename().native()));
        }
    } catch (const fs::filesystem_error& e) {
        return fail({false, "не удалось прочитать папку заказа: " + files::reason_text(e.code())});
    }
    // A number an unconfirmed send still names is never given again.
    highest = std::max(highest, order_folder::held_batch_number(order_folder, std::string(BOOK_PREFIX)));

    // Claim the folder: the exclusive create is what keeps two batches apart.
    std::int64_t number = highest + 1;
    fs::path batch;
    // Moves up while the name is taken: with highest at 4 it tries book_005, then book_006. Gaps
    // below the highest number are not filled.
    for (;; ++number) {
        batch = order_folder / padded_book_name(number);
        // Success proves that this call created the folder, which is what allows the failure paths
        // below to delete it. Anything else of that name, even a plain file, gives EEXIST.
        if (::mkdir(batch.c_str(), 0755) == 0)
            break;
        if (errno != EEXIST)
            return fail({false, "не удалось создать папку партии: " +
                                    files::reason_text(std::error_code(errno, std::generic_category()))});
    }
    const std::string batch_name = batch.filename().native();
    lock.release();

    // From here on the claimed folder exists, so each exit but the successful one removes it
    // before reporting.
    try {
        // The whole list is gathered before the first copy, since both the sorting and the
        // progress total need it.
        std::vector<fs::path> sources;
        try {
            for (const auto& entry : fs::directory_iterator(source_folder)) {
                // Links are followed. This overload throws, so an entry that cannot be examined
                // fails the batch instead of being silently left out.
                if (entry.is_regular_file())
                    sources.push_back(entry.path());
            }
        } catch (const fs::filesystem_error& e) {
            remove_quietly(batch);
            return fail({false, "не удалось прочитать папку партии: " + files::reason_text(e.code())});
        }
        std::vector<std::pair<std::string, fs::path>> ordered;
        ordered.reserve(sources.size());
        for (fs::path& source : sources)
            ordered.emplace_back(lower_name(source), std::move(source));
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

        std::vector<std::string> errors;
        std::int64_t copied = 0;
        const auto total = static_cast<std::int64_t>(ordered.size());
        for (const auto& [key, source] : ordered) {
            // One failure is enough to reject the batch, but the remaining files are still tried
            // so that the message can name several at once.
            try {
                files::copy_file_preserving(source, batch / source.filename());
                ++copied;
            } catch (const std::exception& e) {
                errors.push_back(files::to_utf8(source.filename()) + ": " + error_reason(e));
            }
            // Failed files count as done, so the progress reaches its total: 8 copied and 2 failed
            // report 10 of 10. An exception from the callback reaches the outer catch and undoes
            // the batch.
            if (progress)
                progress(copied + static_cast<std::int64_t>(errors.size()), total);
        }
        if (!errors.empty()) {
            remove_quietly(batch);
            std::string report;
            for (std::size_t i = 0; i < errors.size() && i < MAX_COPY_REPORTS; ++i)
                report += (i ? "; " : "") + errors[i];
            return fail({false, "не удалось скопировать файлы: " + report});
        }
        // Each source ends up either copied or in errors, so only a folder without regular files
        // gets here.
        if (copied == 0) {
            remove_quietly(batch);
            return fail({false, "в папке партии нет файлов"});
        }

        // The manifest as it is now: other writers may have changed it
        // while the files were copied.
        lock = order_lock::OrderLock(order_folder);
        // The folder can vanish while the lock is free. Without this check save_manifest could
        // create the order folder again, with an entry whose files are gone.
        if (!fs::is_directory(batch, ec)) {
            remove_quietly(batch);
            return fail({false, "папка заказа не найдена"});
        }
        manifest = load_for_update(order_folder);
        if (!manifest) {
            remove_quietly(batch);
            return fail({false, UNREADABLE_MANIFEST});
        }
        Json& items = (*manifest)["items"];
        if (already(items)) {
            // Reported as success, yet it passes through fail: this call added nothing, so an
            // order it made must still be considered for removal.
            remove_quietly(batch);
            return fail({true, "already"});
        }
        // The caller's own members, such as format, are kept; the five set below replace whatever
        // the item held under those names.
        Json entry = item.is_object() ? item : Json::object();
        entry["type"] = "book";
        entry["book_number"] = number;
        entry["batch_id"] = batch_id;
        entry["batch_folder"] = batch_name;
        entry["folder_name"] = batch_name;
        // Has to come before the sum, which runs over the whole list and would otherwise miss this
        // entry's total_price.
        items.push_back(entry);
        (*manifest)["price_total"] = items_total(*manifest);

        // By now the files are all in place, so the manifest does not name a batch that is still
        // being copied.
        if (!save_manifest(order_folder, *manifest)) {
            remove_quietly(batch);
            return fail({false, "не удалось записать manifest.json"});
        }
        log_line("add_book_batch",
                 batch_name + ": format=" + log_value(entry, "format") + ", package=" + log_value(entry, "package") +
                     ", books=" + log_value(entry, "books_count") + ", spreads=" + log_value(entry, "spreads_count"));
        return {true, ""};
    } catch (const std::exception& e) {
        // Nothing half-done stays: the claimed folder goes, the manifest was
        // not written.
        remove_quietly(batch);
        return fail({false, std::string("не удалось добавить партию: ") + error_reason(e)});
    }
}

} // namespace

BatchResult add_book_batch(const fs::path& order_folder, const fs::path& source_folder, const Json& item,
                           const std::string& batch_id, const BatchProgress& progress)
{
    return add_book(order_folder, source_folder, item, batch_id, progress);
}

BatchResult add_book_batch_to_order(const fs::path& source_folder, const Json& item, const std::string& batch_id,
                                    const BatchProgress& progress)
{
    // Without a given order, add_book picks one itself and may drop it again if it was created for
    // this run.
    return add_book(std::nullopt, source_folder, item, batch_id, progress);
}

} // namespace core::order_manifest
