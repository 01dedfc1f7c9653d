#pragma once

#include <filesystem>
#include <string_view>

#include "core/canvas_order.h"

// The canvas tab's draft "canvas_order.json" in the data folder: the
// positions of its order (format, source folder, number of canvases), never
// the photos, whose copies lie in _work/canvas. Every call goes to the disk
// anew; interface thread only. None of them logs or shows anything.
namespace core::canvas_session {

inline constexpr std::string_view SESSION_FILENAME = "canvas_order.json";

// The draft's location; computing it creates nothing.
std::filesystem::path _session_path();

// Writes the whole draft from `order` through a temporary file that replaces
// the old one, so a failed write leaves the previous draft whole; creates the
// data folder when needed. False when no order is given or writing failed
// (a folder name that is not UTF-8 included).
bool save_canvas_order(const core::canvas_order::CanvasOrder* order);
bool save_canvas_order(const core::canvas_order::CanvasOrder& order);

// A new order with the draft's positions in file order, taken as written
// (no merging). No draft, or one that cannot be read as a JSON object, gives
// the empty order; an entry that is no object, has no text "format" (or one
// that cannot name a working folder) or no text "folder", a "photo_count"
// that is no whole number (fractions are cut toward zero; decimal text
// counts), below 1 (missing counts 0) or more than the canvases the earlier
// entries leave of MAX_CANVASES is skipped alone.
// Never throws for the draft's content.
core::canvas_order::CanvasOrder load_canvas_order();

// True when no draft is left (also when there was none); false when testing
// for the file or deleting it failed. Silent.
bool clear_canvas_order();

} // namespace core::canvas_session
