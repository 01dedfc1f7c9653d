#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/stop_flag.h"

// The canvas batch on disk: the chosen photos copied into the working folder
// _work/canvas/<format>, and the hand-over that moves a copy of that folder
// into the current order as canvas_NNN with its manifest items. Blocking
// functions for a disk worker; they touch no widget and report through their
// results (the copy's whole-call failure excepted, see there).
namespace core::canvas_batch {

namespace fs = std::filesystem;

// Files handled so far and files in all; called on the worker.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// The photos directly in a working sub-folder (regular files with a JPEG
// suffix, sub-folders not entered), in the lower-cased order of their names.
// Nothing for a folder that is missing; throws when it cannot be listed.
std::vector<fs::path> working_photos(const fs::path& folder);

// One position to hand over: its format (the working sub-folder and the
// batch's sub-folder) and its unit price, read before the work starts.
struct PlannedPosition {
    std::string format;
    std::int64_t unit_price = 0;
};

struct HandOverResult {
    bool ok = false;
    std::string error;               // Russian reason when !ok
    std::vector<std::string> failed; // "<file>: <reason>" of every copy that failed
    fs::path batch_folder;           // the new canvas_NNN when ok
    Json items = Json::array();      // the items appended when ok
    std::int64_t price_delta = 0;    // what price_total grew by when ok
};

// Copies every .jpg/.jpeg file directly in _work/canvas/<format> of each
// position (a position without its folder, or without photos, is left out
// with its price) into a staging folder under _work, checks the order size
// limit, moves the staged batch into the current order (made and marked
// current when there is none) as its next canvas_NNN, and appends one canvas
// item per position, priced at its unit price; price_total grows by their
// sum (core::order_batch). A position with photos priced at 0 or less
// refuses the batch before any copy (order_batch::UNPRICED_TEXT). All or nothing: any failed copy (a photo gone
// since the listing included), no photo at all, the limit (or a photo that
// exists and cannot be measured for it), a batch folder or manifest that
// cannot be written removes what this call made (the staging folder, the
// batch folder, an order folder made for it and its pointer) and gives the
// reason.
HandOverResult save_to_order(const std::vector<PlannedPosition>& positions, const Progress& progress = {},
                             StopFlag cancel = nullptr);

} // namespace core::canvas_batch
