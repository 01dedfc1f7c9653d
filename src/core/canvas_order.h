#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/photo_order.h"

// The in-memory canvas order: one position per canvas format with the number
// of canvases (one per photo) and the folder the photos came from, at most
// MAX_CANVASES canvases in all, and its counts and price. It writes no file
// and copies nothing. A plain value owned by the canvas tab and used on the
// interface thread.
namespace core::canvas_order {

namespace fs = std::filesystem;

inline constexpr std::array<const char*, 4> CANVAS_FORMATS = {"A5", "A4", "A3", "A2"};
inline constexpr std::int64_t MAX_CANVASES = 100;

// The order models' refusals: a value error (unknown format, no JPEG among
// the files) and the overflow of the limit; what() is the Russian text shown
// to the user.
using ValueError = core::photo_order::ValueError;
using OverflowError = core::photo_order::OverflowError;

// True for one of CANVAS_FORMATS, compared exactly ("a4" is none).
bool is_canvas_format(const std::string& format);

struct CanvasPosition {
    std::string format;
    fs::path folder;
    std::int64_t photo_count = 0;
};

struct CanvasOrder {
    std::vector<CanvasPosition> positions;

    // Adds the JPEG files among `files` (existing regular files, suffix
    // .jpg/.jpeg in any case; a file listed twice counts twice) to the
    // position of `format`, made at the end when missing with the parent of
    // the first kept file as its folder; an existing position keeps its
    // folder and place. Returns that position (the reference lasts until the
    // next change of `positions`). Throws ValueError for a format outside
    // CANVAS_FORMATS or when no file is kept, OverflowError when the order
    // would pass MAX_CANVASES; the order is unchanged after a throw.
    CanvasPosition& add_position(const std::string& format, const std::vector<fs::path>& files);
    // The folder form: every "*.jpg" and then every "*.jpeg" (case as
    // written) of the folder itself, then of its sub-folders at any depth.
    // A path that is no folder gives no files (and so the ValueError).
    CanvasPosition& add_position_from_folder(const std::string& format, const fs::path& folder);

    // total_canvases() + new_count > MAX_CANVASES.
    bool exceeds_limit(std::int64_t new_count = 0) const;
    void clear();
    bool is_empty() const;
    // The number of positions (not of canvases).
    std::size_t size() const;
    std::int64_t total_canvases() const;
    // Roubles: photo_count times the format's canvas unit price, summed;
    // prices are read anew at every call (0 where none is known).
    std::int64_t total_price() const;
    // {"items": [one "canvas" item per position, folder_name canvas_001 ...],
    //  "price_total": total_price()}.
    Json to_manifest() const;
};

// A canvas item of the manifest: type, batch_folder (only when given),
// folder_name, format, quantity, unit_price, total_price, in this order.
Json canvas_item(const std::optional<std::string>& batch_folder, const std::string& folder_name,
                 const std::string& format, std::int64_t quantity, std::int64_t unit_price);

// The canvas unit price of `format`; 0 when none is known or the lookup fails.
std::int64_t unit_price_of(const std::string& format);

} // namespace core::canvas_order
