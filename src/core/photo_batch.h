#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/stop_flag.h"

// The photo print hand-over: the working copies of a batch, each with its
// copies, go into the current order as its next photo_NNN with one manifest
// item per format. Blocking; for a disk worker. Touches no widget and reports
// through its result. The working copies themselves are made at intake by
// core::order_folder and are left as they are here.
namespace core::photo_batch {

namespace fs = std::filesystem;

// Files copied so far and files in all; called on the worker.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// One format of a hand-over, read from the tab before the work starts.
struct PlannedPosition {
    std::string format;
    std::string folder_name; // the batch's sub-folder, "<format> <material label>"
    std::int64_t unit_price = 0;
    std::vector<std::pair<fs::path, int>> copies; // working copy, copies of it
};

struct Plan {
    std::vector<PlannedPosition> positions;
    std::string material;
    std::string paper_type;
    // Working copies over all positions.
    std::size_t file_count() const;
};

struct HandOverResult {
    bool ok = false;
    std::string error;                   // Russian reason when !ok
    std::vector<std::string> not_copied; // "<copy name>: <reason>" of every copy that failed
    fs::path batch_folder;               // the new photo_NNN when ok
};

// Measures the batch against the order size limit, copies every working copy
// into a staging folder under _work in one parallel run, then moves the
// staging folder into the current order (made and marked current when there
// is none) as its next photo_NNN in one rename and appends one photo item per
// position with the photos actually copied (core::order_batch). Photos whose
// copy failed, and working copies no longer there, are left out and named in
// `not_copied`; a position left without photos adds no item. On a refusal or
// failure (a position priced at 0 or less: order_batch::UNPRICED_TEXT, the
// limit, a working copy that exists but cannot be measured for
// it (order_folder::UNKNOWN_BATCH_SIZE), no order folder, no photo copied,
// the batch folder, the manifest, a stop) nothing of the batch stays in the
// order, an order made for it is removed with its pointer, and no staging
// folder is left.
HandOverResult save_to_order(const Plan& plan, const Progress& progress = {}, StopFlag cancel = nullptr);

} // namespace core::photo_batch
