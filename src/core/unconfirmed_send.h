#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_io.h"

// A send whose finish request went out without a confirmed outcome: the lab
// may have recorded the order. What the history would list for it, and the
// batches of the order folder that went with it, so that a later look-up can
// call it sent and take exactly those batches out of the order. Values only;
// leave_out touches the order folder. Interface
// thread (the manifest is small).
namespace core::unconfirmed_send {

namespace fs = std::filesystem;

struct Attempt {
    fs::path order_folder;
    Json client_id;   // as the client record holds it
    Json order_name;  // as the finish request sent it (null or text)
    Json price_total; // as the finish request sent it
    std::string archive_name;
    std::chrono::system_clock::time_point sent_at;
    std::vector<std::string> folder_names; // the batches sent (the items' "folder_name")
    Json items;                            // the items sent, as the manifest held them
};

// The attempt of a finish that failed: `order_info` is what the upload sent
// (order_name, price_total, items), `archive_name` and `sent_at` the failure's.
Attempt attempt_of(const fs::path& order_folder, const Json& client_id, const Json& order_info,
                   const std::string& archive_name, std::chrono::system_clock::time_point sent_at);

// Whether the folder's manifest still holds a batch of the attempt (with no
// batch names known: any item).
bool holds(const Attempt& attempt, const fs::path& order_folder);

// What leave_out did.
struct LeftOut {
    int removed = 0;               // items taken out of the manifest
    std::vector<fs::path> folders; // their batch folders, moved beside the order folder, for the caller to remove
    bool order_empty = false;      // nothing else is in the order
    bool ok = true;                // false: a batch could not be moved out (its item stays) or the manifest written
};

// Takes the attempt's batches out of the order folder: each batch folder is
// renamed beside the order folder ("removed_<order>_<batch>", out of the next
// archive) and its item leaves the manifest (the total becomes the sum of
// what is left). A batch that cannot be moved keeps its item. Never throws.
LeftOut leave_out(const Attempt& attempt);

} // namespace core::unconfirmed_send
