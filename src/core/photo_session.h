#pragma once

#include <filesystem>

#include "core/photo_order.h"

// The photo-print draft: the photo print tab's unfinished order in
// "photo_order.json" in the data folder, written whole through a temporary
// file and a rename (a failed write keeps the old draft), read back into a
// new order with only the photos that still exist, and deleted. No state in
// memory; every call runs on the caller's thread.
namespace core::photo_session {

inline constexpr const char* SESSION_FILENAME = "photo_order.json";

// The draft's path; computed afresh, creates nothing. Throws when the data
// folder cannot be determined.
std::filesystem::path _session_path();

// Writes the draft (creating the data folder when needed). False when no
// order is given or writing failed.
bool save_photo_order(const core::photo_order::PhotoOrder* order);
bool save_photo_order(const core::photo_order::PhotoOrder& order);

// The order the draft holds, or the default order when there is none or it
// cannot be read. Never throws for the draft's content; throws only when the
// data folder cannot be determined.
core::photo_order::PhotoOrder load_photo_order();

// Deletes the draft. True when it is gone or there was none; false when
// something stands there that cannot be deleted as a file. Throws only when
// the data folder cannot be determined.
bool clear_photo_order();

} // namespace core::photo_session
