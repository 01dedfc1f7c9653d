#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/stop_flag.h"

// The steps every batch's hand-over into the current order shares: the size
// check, the copy into a staging folder under _work, the numbered batch
// folder, the move into the order, the manifest items and the roll-back.
// The photo print, canvas and big upload hand-overs build their items and
// call these. Blocking; for a disk worker. Touches no widget and reports
// through its result.
namespace core::order_batch {

namespace fs = std::filesystem;

// Files copied so far and files in all; called on the worker.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// The numbered folder a batch becomes in its order: photo_NNN, canvas_NNN,
// big_order_NNN.
enum class Kind { photo, canvas, big_order };

// Appends the items to the order's manifest and adds `delta` to its total;
// false (with the reason in `error` when there is one) when it was not
// written.
using AppendItems =
    std::function<bool(const fs::path& order_folder, const Json& items, std::int64_t delta, std::string* error)>;

// The step a move into the order failed at, for callers that word it
// themselves.
enum class Failed { none, unpriced, order_folder, batch_folder, move, manifest };

struct MoveResult {
    Failed failed = Failed::none;
    std::string error;  // Russian reason when failed
    std::string detail; // the system's reason of a failed move or manifest, when there is one
    fs::path order_folder;
    fs::path batch_folder; // the new numbered folder when it worked
    bool ok() const { return failed == Failed::none; }
};

// Refuses items of which one is priced at 0 or less, or has no price
// (UNPRICED_TEXT; nothing made or moved). Otherwise moves the staged batch
// folder `staging` (under the data folder) into the current order, made and marked current when there is none, as its
// next numbered folder of `kind` in one rename, sets every item's "batch_folder" to that folder's name and appends the
// items with `delta`. On a failure the staged folder is back at `staging` (as far as it can be renamed back; that
// failure is logged), the numbered folder is gone, an order made for the batch is removed with its pointer, and the
// reason is given. The order's lock is held from the choice of the order to the manifest's write (`append` runs
// under it) and through a roll-back.
MoveResult move_into_order(const fs::path& staging, Kind kind, Json& items, std::int64_t delta,
                           const AppendItems& append = {});

// One sub-folder of a copied batch and the files copied into it under their
// own names.
struct Position {
    std::string folder_name;
    std::vector<fs::path> files;
};

// Per position, per file: nothing when the file was copied, else why not.
using Outcomes = std::vector<std::vector<std::optional<std::string>>>;

struct Items {
    Json items = Json::array();
    std::int64_t delta = 0;
};

struct CopyRequest {
    Kind kind = Kind::photo;
    std::vector<Position> positions;
    // A failed copy refuses the whole batch (canvases: "Не удалось
    // скопировать N фото."); otherwise the batch goes in without it.
    bool all_or_nothing = false;
    // The manifest items (without their batch folder) of what was copied.
    // Asked first with every file taken as copied, for the prices; then
    // with what was copied, where no item refuses the batch.
    std::function<Items(const Outcomes& outcomes)> items;
};

struct CopyResult {
    bool ok = false;
    std::string error;               // Russian reason when !ok
    std::vector<std::string> failed; // "<file>: <reason>" of every file not copied
    fs::path batch_folder;           // the new numbered folder when ok
    Json items = Json::array();      // the items appended when ok
    std::int64_t price_delta = 0;    // what price_total grew by when ok
};

// The refusal of a batch with a position priced at 0 or less: a print is
// never priced at 0, so its price list was not there.
inline constexpr const char* UNPRICED_TEXT = "Цены не загружены";

// The text of a file that is no longer there when its batch is handed over.
inline constexpr const char* GONE_TEXT = "файл не существует";

// Refuses a batch whose items, with every file taken as copied, hold one
// priced at 0 or less (UNPRICED_TEXT, before anything is measured or
// copied). Measures the files against the order size limit (a file that no longer
// exists is left out as not copied with GONE_TEXT; one that exists and
// cannot be measured refuses the batch with order_folder::UNKNOWN_BATCH_SIZE),
// copies them into a staging folder under _work in one parallel run, builds
// the items from what was copied and moves the staging folder into the
// order with them (move_into_order). On a refusal or a failure (the limit,
// no file copied, a stop, the order, the batch folder, the manifest) nothing
// of the batch stays in the order, an order made for it is removed, and no
// staging folder is left; the files given are never touched.
CopyResult copy_into_order(const CopyRequest& request, const Progress& progress = {}, StopFlag stop = nullptr);

} // namespace core::order_batch
