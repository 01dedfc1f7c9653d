#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"

// A send whose finish request went out without a confirmed outcome: the lab
// may have recorded the order. What the history would list for it, and what
// of the order folder went out with it (the batch folders packed into its
// archive and the photobook runs among them), so that a later look-up can
// call it sent and take exactly those out of the order: a batch that joined
// the order later, even of the same format, is never touched. An attempt is
// a value kept in memory for the session (never stored); leave_out and
// settle touch the order folder (flushed writes: a disk job), and the record
// of sent order numbers below is the one file of this module.
//
// A history entry need not name its archive: then a look-up tells sends of
// one name and total apart by the order numbers known to be other sends'.
// Those this computer's sends got (a confirmed finish's number, the entry
// that settled a send) are recorded per account in SENT_ORDERS_FILENAME, so
// that they are known after a restart too; an attempt also holds the
// numbers known when it went out (the cached history's among them).
namespace core::unconfirmed_send {

namespace fs = std::filesystem;

struct Attempt {
    fs::path order_folder;
    Json client_id;   // as the client record holds it
    Json order_name;  // as the finish request sent it (null or text)
    Json price_total; // as the finish request sent it
    std::string archive_name;
    std::chrono::system_clock::time_point sent_at;
    std::vector<std::string> batch_folders; // the order's batch folders that went out ("photo_001", "book_002")
    std::vector<std::string> book_runs;     // the "batch_id" of the photobook runs that went out
    Json items;                             // the items sent, as the manifest held them
    // The order numbers known, when it went out, to be other sends' (as text):
    // the lab's history never lists it under one of them.
    std::vector<std::string> other_orders;
    // The unconfirmed sends of the same order before this one, newest first:
    // the lab may have recorded any of them.
    std::vector<Attempt> earlier;
};

// Whether the two are one send (two sends within a second share their
// archive's name).
bool same_send(const Attempt& a, const Attempt& b);

// Every send `attempt` stands for, newest first: itself, then its earlier ones
// (each without its own earlier list).
std::vector<Attempt> sends_of(const Attempt& attempt);

// `newer` went out while `older` (of the same order) was still unconfirmed:
// `newer` with `older` and its earlier sends as its earlier ones.
Attempt with_earlier(Attempt newer, const Attempt& older);

// The lab recorded `sent`, one of `attempt`'s earlier sends: what of
// `attempt` is still unknown, without `sent`, the sends before it, and the
// batches and items that went with it.
Attempt without_earlier(Attempt attempt, const Attempt& sent);

// The batch folder a manifest item belongs to: its "batch_folder", for a
// photobook run of an older form without one its "folder_name"; "" when it
// names none.
std::string batch_folder_of(const Json& item);

// The attempt of a finish that failed: `order_info` is what the upload sent
// (order_name, price_total, items), `archive_name` and `sent_at` the failure's,
// `packed_folders` the order folder's folders its archive held (empty: not
// known, the items' batch folders stand for them).
// `other_orders` what known_orders gave before the send went out.
Attempt attempt_of(const fs::path& order_folder, const Json& client_id, const Json& order_info,
                   const std::string& archive_name, std::chrono::system_clock::time_point sent_at,
                   const std::vector<std::string>& packed_folders = {}, std::vector<std::string> other_orders = {});

// The account's record of the order numbers its sends got, in its folder of
// the data folder (galleries/<id>/), newest last, at most SENT_ORDERS_KEPT.
inline constexpr const char* SENT_ORDERS_FILENAME = "sent_orders.json";
inline constexpr std::size_t SENT_ORDERS_KEPT = 500;
// Adds the number of `order` (a finish answer or a history entry, its
// "order_id"); nothing for one without. A record that cannot be read (cut
// short, another shape, a folder in its place) is first moved aside as
// "sent_orders.json.broken-<UTC stamp>", never written over. Never throws (a
// failure is logged).
void note_sent_order(const Json& client_id, const Json& order);
// The recorded numbers (a byte-order mark before the record is read past);
// none when there is no record or it cannot be read (logged). Never throws.
std::vector<std::string> sent_order_ids(const Json& client_id);
// What is known to be other sends' before a send of the account goes out:
// the recorded numbers and those of the cached history. Never throws; any
// thread.
std::vector<std::string> known_orders(const Json& client_id);
// The numbers a look-up for `attempt` leaves aside now: those it went out
// with and those recorded since. Never throws; any thread.
std::vector<std::string> other_orders_now(const Attempt& attempt);

// Whether the manifest item went out with the attempt: its batch folder is
// one of the attempt's; an item naming no batch folder when it is a
// photobook run of the attempt or one of the items sent as it stands.
bool is_sent(const Attempt& attempt, const Json& item);

// Whether the folder's manifest still holds an item of the attempt.
bool holds(const Attempt& attempt, const fs::path& order_folder);

// What leave_out did.
struct LeftOut {
    int removed = 0;                // items taken out of the manifest
    std::vector<fs::path> folders;  // the batch folders, moved beside the order folder, for the caller to remove
    bool order_empty = false;       // no item is left and nothing but the manifest lies in the order folder
    bool ok = true;                 // false: a batch could not be moved out or the manifest written
    bool manifest_written = true;   // false: the attempt's items are still in the manifest
    std::vector<std::string> stuck; // the attempt's batch folders still in the order (their move failed)
};

// Takes the attempt's batches out of the order folder: each of its batch
// folders is renamed beside the order folder ("removed_<order>_<batch>", out
// of the next archive) and their items leave the manifest (the total becomes
// the sum of what is left). The lab has them: a batch whose folder cannot be
// moved leaves the manifest all the same and is named in `stuck`. Holds the
// order's lock throughout (core/order_lock.h): a caller that acts on
// `order_empty` holds it around the call. Never throws.
LeftOut leave_out(const Attempt& attempt);

// What a settle leaves (see settle).
struct Settled {
    // The send still kept while its outcome is unknown; none: nothing is.
    std::optional<Attempt> kept;
    // Batches the lab has that are still in the order folder (their move
    // failed) or in its manifest (not written): moved out before any send of
    // the order, never asked about, never packed again; none: nothing is.
    std::optional<Attempt> to_move_out;
    // Moved beside the order folder, then the order folder itself when the
    // order went: for the caller to remove.
    std::vector<fs::path> folders;
    // Nothing is left in the order: the current-order pointer no longer
    // names it, and its folder is the last of `folders`.
    bool order_empty = false;
};

// The lab's history lists `sent` (its entry `order`): the kept send `kept`
// or one of its earlier sends. The entry's number is recorded as this
// computer's, the batches that went with it leave the order, and what went
// after it stays kept while the order holds it. The received batches
// `to_move_out` that earlier settles of the order could not move out are
// moved too; without `sent` (nullptr) only they are. A `sent` that is not
// one of `kept`'s sends leaves `kept` as it is. Holds the order's lock from
// the first move until the current-order pointer is cleared: no hand-over
// joins an order found empty. Blocking (flushed writes): a disk job. Never
// throws.
Settled settle(const std::optional<Attempt>& kept, const std::optional<Attempt>& to_move_out, const Attempt* sent,
               const Json& order);

// The part of `attempt` that went out with the batch folders `batches`
// (their items and photobook runs), without earlier sends.
Attempt only_batches(const Attempt& attempt, const std::vector<std::string>& batches);
// Adds `part`'s batch folders, photobook runs and items (each once) to
// `kept`, a send of the same order.
void merge_into(Attempt& kept, const Attempt& part);

} // namespace core::unconfirmed_send
