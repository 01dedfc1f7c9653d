#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/order_batch.h"
#include "core/order_folder.h"
#include "core/photo_package.h"

// The big upload's hand-over: the intake's copy of a whole institution
// (_work/big_order/intake-XXXXXX) moves into the current order as its next
// big_order_NNN together with one photo item per pupil and format. Blocking;
// for a disk worker. Touches no widget and reports through its result.
namespace core::big_order_batch {

namespace fs = std::filesystem;

// The base material of every big-upload print.
inline constexpr const char* MATERIAL = "none";

// One photo item per pupil and format of `packages` (a position without
// photos adds none) on `paper`, priced from the photo price list held now,
// with "batch_folder" left for the hand-over to fill in; `delta` their sum.
order_batch::Items items_of(const std::vector<photo_package::PhotoPackage>& packages, const std::string& paper);

// The formats of `packages` the photo price list held now does not price
// above 0 (all of them when no list is held), each once, in order.
std::vector<std::string> unpriced_formats(const std::vector<photo_package::PhotoPackage>& packages);

// How a hand-over ended, for the box the tab shows.
enum class Outcome { added, limit, failed };

struct HandOverResult {
    Outcome outcome = Outcome::failed;
    std::string error;     // Russian reason unless added
    fs::path order_folder; // the order the batch went to (or was refused by, once settled)
    fs::path batch_folder; // the new big_order_NNN when added
    bool ok() const { return outcome == Outcome::added; }
};

// May a batch of this many bytes join the current order (the order the
// hand-over settles on)?
using CheckSize = std::function<order_folder::SizeCheck(std::uint64_t new_size)>;

// The limit as a big upload meets it: order_folder::check_order_size_limit,
// and without a current order the school starts one that it must fit by
// itself (refused as a batch over the limit on its own).
order_folder::SizeCheck check_size(std::uint64_t new_size);

// Settles the order (the current one, or a new one made current), measures
// the copy at `staging` against its limit (`check` in place of check_size
// when given), then moves the copy into
// the order as its next big_order_NNN in one rename and appends `items`
// with `delta` (`append` in place of the manifest's own when given; no item
// appends nothing). On a refusal or failure (an item priced at 0 or less:
// order_batch::UNPRICED_TEXT, no copy at `staging`, the order,
// the size or limit, the batch folder, the move, the manifest) the copy is
// back at `staging`, an order made for it is gone, and the reason is given.
HandOverResult hand_over(const fs::path& staging, order_batch::Items items, const CheckSize& check = {},
                         const order_batch::AppendItems& append = {});

} // namespace core::big_order_batch
