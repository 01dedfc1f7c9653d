/*
 * Keeps account of sends whose outcome is open and, once the lab has one, takes its batches out of
 * the local order. attempt_of() captures what went as folder names, book runs and items, and
 * is_sent() is the one test of an item against that capture. settle() joins the parts: it records
 * the order number, works out which sends stay open, then under the order lock has leave_out()
 * move folders aside and rewrite the manifest, and hands back what is left for a later call. Order
 * numbers live in a separate file per client.
 */
#include "core/unconfirmed_send.h"

#include <algorithm>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_lock.h"
#include "core/order_manifest.h"
#include "core/orders_history.h"
#include "core/values.h"

namespace core::unconfirmed_send {

namespace {

// Anything but a string gives empty text, so callers need only test for empty.
std::string text_member(const Json& item, const char* key)
{
    const Json& value = values::member(item, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A folder name directly inside the order folder.
bool bare(const std::string& name)
{
    // Keeps a joined name a direct child of the order folder: "a/b" has the filename "b" and fails
    // the comparison.
    return !name.empty() && name != "." && name != ".." && fs::path(name).filename() == fs::path(name);
}

void add_once(std::vector<std::string>& list, const std::string& name)
{
    if (!name.empty() && !contains(list, name))
        list.push_back(name);
}

// Whether anything but the manifest (and a manifest write cut short) lies
// in the folder; a folder that cannot be listed counts as holding something.
bool holds_other_files(const fs::path& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is already gone holds nothing; any other error counts as content, which keeps
    // leave_out() from calling the order empty.
    if (ec)
        return ec != std::errc::no_such_file_or_directory;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return true;
        const std::string name = files::to_utf8(it->path().filename());
        if (name != order_manifest::MANIFEST_FILENAME &&
            name != std::string(order_manifest::MANIFEST_FILENAME) + ".tmp")
            return true;
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops and
    // the error shows only here.
    return static_cast<bool>(ec);
}

fs::path sent_orders_path(const Json& client_id)
{
    return orders_history::user_dir(values::to_text(client_id)) / SENT_ORDERS_FILENAME;
}

// The numbers of the record at `path`. `broken`: something stands there that
// is not the record ({"order_ids": [...]}, a byte-order mark before it read
// as the record it is): it gives no numbers and must not be written over.
struct SentOrders {
    std::vector<std::string> ids;
    bool broken = false;
};

SentOrders read_sent_orders(const fs::path& path)
{
    SentOrders read;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)))
        return read;
    const std::optional<Json> stored = read_json_file(path, ByteOrderMark::skipped);
    // One branch is a temporary, so the whole expression is one; binding it to the const reference
    // keeps it alive until the function returns.
    const Json& list = stored && stored->is_object() ? values::member(*stored, "order_ids") : Json();
    if (!list.is_array()) {
        read.broken = true;
        return read;
    }
    for (const Json& id : list)
        if (id.is_string())
            add_once(read.ids, id.get<std::string>());
    return read;
}

} // namespace

// Failures are logged and go no further, so settle() can still take the batches out when the
// number could not be recorded.
void note_sent_order(const Json& client_id, const Json& order)
{
    const Json& id = values::member(order, "order_id");
    if (id.is_null() || !values::truthy(client_id))
        return;
    try {
        const fs::path path = sent_orders_path(client_id);
        SentOrders read = read_sent_orders(path);
        // A record that cannot be read is kept aside, never written over.
        if (read.broken && move_broken_aside(path, "order").state == SetAside::State::stays) {
            log_error("order", "order number of a send not recorded: the unreadable record stays in place");
            return;
        }
        // Empty after a broken record was moved away, so the new file then starts with this number
        // alone.
        std::vector<std::string>& ids = read.ids;
        const std::string number = values::to_text(id);
        if (contains(ids, number))
            return;
        ids.push_back(number);
        // New numbers join at the end, so the cut takes the oldest from the front: with a limit of
        // three, A B C D would become B C D.
        if (ids.size() > SENT_ORDERS_KEPT)
            ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(SENT_ORDERS_KEPT));
        write_json_atomic(path, Json{{"order_ids", ids}}, 0600);
    } catch (const std::exception& e) {
        log_error("order", std::string("order number of a send not recorded: ") + e.what());
    }
}

std::vector<std::string> sent_order_ids(const Json& client_id)
{
    if (!values::truthy(client_id))
        return {};
    try {
        const fs::path path = sent_orders_path(client_id);
        SentOrders read = read_sent_orders(path);
        // Set aside by the next send's record, not here: a reader on another
        // thread could otherwise move aside the record that send has just written.
        if (read.broken)
            log_error("order", "recorded order numbers unreadable: " + files::to_utf8(path));
        // The move is needed because a member of a local object would otherwise be copied on
        // return.
        return std::move(read.ids);
    } catch (const std::exception& e) {
        log_error("order", std::string("recorded order numbers not read: ") + e.what());
    }
    return {};
}

// Recorded numbers come first, then those of the cached history that are not among them. Ids pass
// through to_text here as in note_sent_order(), so both sources compare as text.
std::vector<std::string> known_orders(const Json& client_id)
{
    std::vector<std::string> ids = sent_order_ids(client_id);
    if (!values::truthy(client_id))
        return ids;
    const Json cached = orders_history::load_cached_orders(values::to_text(client_id));
    for (const Json& entry : cached["orders"]) {
        const Json& id = values::member(entry, "order_id");
        if (!id.is_null())
            add_once(ids, values::to_text(id));
    }
    return ids;
}

// The record is read again on each call, so numbers noted after the attempt was captured count as
// other orders too.
std::vector<std::string> other_orders_now(const Attempt& attempt)
{
    std::vector<std::string> ids = attempt.other_orders;
    for (const std::string& id : sent_order_ids(attempt.client_id))
        add_once(ids, id);
    return ids;
}

// Only a book may fall back to "folder_name"; another item without "batch_folder" gives empty text
// and has to be matched in another way.
std::string batch_folder_of(const Json& item)
{
    std::string folder = text_member(item, "batch_folder");
    if (folder.empty() && values::member(item, "type") == Json("book"))
        folder = text_member(item, "folder_name");
    return folder;
}

Attempt attempt_of(const fs::path& order_folder, const Json& client_id, const Json& order_info,
                   const std::string& archive_name, std::chrono::system_clock::time_point sent_at,
                   const std::vector<std::string>& packed_folders, std::vector<std::string> other_orders)
{
    Attempt attempt;
    attempt.other_orders = std::move(other_orders);
    attempt.order_folder = order_folder;
    attempt.client_id = client_id;
    attempt.order_name = values::member(order_info, "order_name");
    attempt.price_total = values::member(order_info, "price_total");
    attempt.archive_name = archive_name;
    attempt.sent_at = sent_at;
    const Json& items = values::member(order_info, "items");
    // Stays an array even when the order has no item list, so later loops and searches need no
    // type test.
    attempt.items = items.is_array() ? items : Json::array();
    for (const std::string& folder : packed_folders)
        if (bare(folder))
            add_once(attempt.batch_folders, folder);
    for (const Json& item : attempt.items) {
        const std::string folder = batch_folder_of(item);
        // Without the archive's folders the items say which batches went.
        if (packed_folders.empty() && bare(folder))
            add_once(attempt.batch_folders, folder);
        // A run is noted when its book has no folder or its folder went. With "A" packed, a book
        // in "A" of run r1 adds r1, while a book in "B" of run r2 adds nothing.
        if (values::member(item, "type") == Json("book") && (folder.empty() || contains(attempt.batch_folders, folder)))
            add_once(attempt.book_runs, text_member(item, "batch_id"));
    }
    return attempt;
}

// The first identity the item has decides alone: its folder, then for a book its run, then
// equality of the whole item. An item in folder "B" is therefore not sent when only "A" went, even
// if its run is listed. Equality comes last because a change to any member breaks it.
bool is_sent(const Attempt& attempt, const Json& item)
{
    const std::string folder = batch_folder_of(item);
    if (!folder.empty())
        return contains(attempt.batch_folders, folder);
    const std::string run = text_member(item, "batch_id");
    if (values::member(item, "type") == Json("book") && !run.empty())
        return contains(attempt.book_runs, run);
    return std::find(attempt.items.begin(), attempt.items.end(), item) != attempt.items.end();
}

// Both must agree, so the same archive name sent at another time is a different send.
bool same_send(const Attempt& a, const Attempt& b)
{
    return a.archive_name == b.archive_name && a.sent_at == b.sent_at;
}

// Flattens an attempt into a list with itself first, then its earlier sends in their order. Each
// entry loses its own earlier list, so the history stays one level deep.
std::vector<Attempt> sends_of(const Attempt& attempt)
{
    std::vector<Attempt> sends;
    sends.push_back(attempt);
    sends.front().earlier.clear();
    for (const Attempt& older : attempt.earlier) {
        sends.push_back(older);
        sends.back().earlier.clear();
    }
    return sends;
}

// Sending C after B, which already carries A, gives C the earlier list B, A: newest first, the
// order without_earlier() depends on. For another order folder or the same send, the newer attempt
// comes back unchanged.
Attempt with_earlier(Attempt newer, const Attempt& older)
{
    if (older.order_folder != newer.order_folder || same_send(older, newer))
        return newer;
    newer.earlier = sends_of(older);
    return newer;
}

Attempt without_earlier(Attempt attempt, const Attempt& sent)
{
    // As the list runs from newest to oldest, erasing from the match onward drops that send and
    // all older ones: C, B, A with B sent leaves C. Without a match nothing is erased.
    const auto it = std::find_if(attempt.earlier.begin(), attempt.earlier.end(),
                                 [&](const Attempt& a) { return same_send(a, sent); });
    // The sends before it went into it or were superseded by it.
    attempt.earlier.erase(it, attempt.earlier.end());
    // What went with it leaves every send still kept: its batch folder may
    // be taken by a later batch once it is out of the order.
    const auto drop_sent = [&](Attempt& kept) {
        Json items = Json::array();
        for (const Json& item : kept.items)
            if (!is_sent(sent, item))
                items.push_back(item);
        kept.items = std::move(items);
        std::erase_if(kept.batch_folders, [&](const std::string& name) { return contains(sent.batch_folders, name); });
        std::erase_if(kept.book_runs, [&](const std::string& run) { return contains(sent.book_runs, run); });
    };
    drop_sent(attempt);
    for (Attempt& between : attempt.earlier)
        drop_sent(between);
    return attempt;
}

// Asks the manifest on disk and not the capture, so the answer turns false once leave_out() has
// removed the last matching item.
bool holds(const Attempt& attempt, const fs::path& order_folder)
{
    if (order_folder != attempt.order_folder)
        return false;
    const Json manifest = order_manifest::load_manifest(order_folder);
    return std::any_of(manifest["items"].begin(), manifest["items"].end(),
                       [&](const Json& item) { return is_sent(attempt, item); });
}

// Each rename stands alone: a failure puts the name in the stuck list and the others go on. Items
// of a stuck folder still leave the manifest, so only the folder remains for a later try.
LeftOut leave_out(const Attempt& attempt)
{
    LeftOut out;
    // No other writer of the order comes between the renames and the
    // manifest's write; one that runs waits, or is waited for.
    const order_lock::OrderLock lock(attempt.order_folder);
    // Out of the order folder first: whatever lies in it goes into the next
    // archive. Exactly the folders that went out, each once.
    std::vector<std::string> stuck;
    const std::string order_name = files::to_utf8(attempt.order_folder.filename());
    for (const std::string& name : attempt.batch_folders) {
        // Tested again here because merge_into() adds names without this check.
        if (!bare(name))
            continue;
        const fs::path batch = attempt.order_folder / files::from_utf8(name);
        std::error_code ec;
        // A folder that is not there is no error. After a failed manifest write, a repeated call
        // passes over the folders already moved and still removes their items.
        if (!fs::exists(fs::symlink_status(batch, ec)))
            continue;
        // The new place is beside the order folder, outside what the next archive takes in. Batch
        // "b1" of order "x" becomes the prefix plus "x_b1", then "x_b1_2", "x_b1_3" and so on
        // while the name is taken, up to "_999".
        const std::string base = std::string(order_folder::REMOVED_PREFIX) + order_name + "_" + name;
        fs::path aside = attempt.order_folder.parent_path() / files::from_utf8(base);
        for (int n = 2; fs::exists(fs::symlink_status(aside, ec)) && n < 1000; ++n)
            aside = attempt.order_folder.parent_path() / files::from_utf8(base + "_" + std::to_string(n));
        try {
            files::rename_no_replace(batch, aside);
            out.folders.push_back(aside);
        } catch (const fs::filesystem_error& e) {
            log_error("order", "sent batch not taken out of the order: " + files::describe(e));
            out.ok = false;
            stuck.push_back(name);
        }
    }
    Json manifest = order_manifest::load_manifest(attempt.order_folder);
    Json kept = Json::array();
    for (const Json& item : manifest["items"]) {
        if (!is_sent(attempt, item))
            kept.push_back(item);
        else
            ++out.removed;
    }
    // With no matching item the manifest is not written at all.
    if (out.removed > 0) {
        manifest["items"] = kept;
        // Must follow the line above, since the total is computed from the manifest's items.
        manifest["price_total"] = order_manifest::items_total(manifest);
        if (!order_manifest::save_manifest(attempt.order_folder, manifest)) {
            out.ok = false;
            out.manifest_written = false;
        }
    }
    // A stuck folder or failed write rules this out through ok, even when no item is left.
    out.order_empty = out.ok && kept.empty() && !holds_other_files(attempt.order_folder);
    out.stuck = std::move(stuck);
    return out;
}

// With sent null this only finishes what an earlier call could not move. The result carries the
// open send still to be watched, the batches still to be moved and the folders taken out of use.
Settled settle(const std::optional<Attempt>& kept, const std::optional<Attempt>& to_move_out, const Attempt* sent,
               const Json& order)
{
    Settled out;
    out.kept = kept;
    // Nothing has arrived and nothing is left over, so the open send goes back untouched.
    if (!sent && !to_move_out)
        return out;
    const fs::path folder = sent ? sent->order_folder : to_move_out->order_folder;
    // What the lab has: the send's batches and those an earlier settle of
    // the order left in it.
    std::optional<Attempt> received;
    if (to_move_out && to_move_out->order_folder == folder) {
        received = *to_move_out;
        received->earlier.clear();
    }
    if (sent) {
        // Recorded first: once a batch is out, the entry is this computer's.
        note_sent_order(sent->client_id, order);
        if (kept && kept->order_folder == folder) {
            const std::vector<Attempt> sends = sends_of(*kept);
            // Three outcomes: the kept send itself arrived and none stays open; an earlier one
            // arrived and the later sends stay, less what went with it; or none matches and the
            // kept send stays for the manifest test further down.
            const bool kept_one =
                std::any_of(sends.begin(), sends.end(), [&](const Attempt& send) { return same_send(send, *sent); });
            // An earlier send: the later one may still reach the lab.
            if (kept_one)
                out.kept = same_send(*kept, *sent) ? std::nullopt : std::optional(without_earlier(*kept, *sent));
        }
        Attempt plain = *sent;
        plain.earlier.clear();
        if (received)
            merge_into(*received, plain);
        else
            received = std::move(plain);
    }
    // Held until the end so that the tests after leave_out() see the order as it left it.
    // leave_out() takes the same lock again, so this relies on OrderLock allowing that within one
    // thread.
    const order_lock::OrderLock lock(folder);
    const LeftOut left = leave_out(*received);
    // After a failed manifest write every item is still listed, so the whole set has to be tried
    // again; otherwise only the stuck folders are.
    if (!left.manifest_written)
        out.to_move_out = std::move(received);
    else if (!left.stuck.empty())
        out.to_move_out = only_batches(*received, left.stuck);
    // An open send with no item left in the manifest has nothing more to take out, so it is
    // dropped.
    if (out.kept && out.kept->order_folder == folder && !holds(*out.kept, folder))
        out.kept.reset();
    out.folders = left.folders;
    out.order_empty = left.order_empty;
    if (left.order_empty) {
        // The current-order reference is cleared before the folder is handed out, so it does not
        // go on naming an order that is finished. Comparing optionals makes "no current order"
        // simply unequal.
        if (order_folder::get_current_order_folder() == std::optional<fs::path>(folder))
            order_folder::clear_current_order_folder();
        out.folders.push_back(folder);
    }
    return out;
}

// A union of folders, runs and items in which what is already in kept holds its place. Its name,
// price, time and earlier sends are not touched.
void merge_into(Attempt& kept, const Attempt& part)
{
    for (const std::string& name : part.batch_folders)
        add_once(kept.batch_folders, name);
    for (const std::string& run : part.book_runs)
        add_once(kept.book_runs, run);
    for (const Json& item : part.items)
        if (std::find(kept.items.begin(), kept.items.end(), item) == kept.items.end())
            kept.items.push_back(item);
}

// Narrows an attempt to the given batches. The folder list is filled first because the items are
// then filtered by it, and the runs are rebuilt from the books that remain. From "A" and "B" with
// "B" asked for, only the items in "B" stay; an item without a folder drops out, as empty text
// matches no listed name.
Attempt only_batches(const Attempt& attempt, const std::vector<std::string>& batches)
{
    Attempt part = attempt;
    part.earlier.clear();
    part.batch_folders.clear();
    for (const std::string& name : attempt.batch_folders)
        if (contains(batches, name))
            part.batch_folders.push_back(name);
    Json items = Json::array();
    part.book_runs.clear();
    for (const Json& item : attempt.items) {
        if (!contains(part.batch_folders, batch_folder_of(item)))
            continue;
        items.push_back(item);
        if (values::member(item, "type") == Json("book"))
            add_once(part.book_runs, text_member(item, "batch_id"));
    }
    part.items = std::move(items);
    return part;
}

} // namespace core::unconfirmed_send
