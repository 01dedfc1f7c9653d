#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

// Start-up housekeeping: a leftover install folder "Lumivast.old" beside the
// executable (or one level up) and stale sub-folders of the old top-level
// thumbnail folder of the data folder. Runs on the main thread before any
// window exists; nothing here ever reaches the caller as an error.
namespace core::cleanup {

inline constexpr int OLD_FOLDER_TRIES = 5;
inline constexpr std::chrono::milliseconds OLD_FOLDER_PAUSE{500};
inline constexpr int DEFAULT_THUMBS_MAX_AGE_DAYS = 10;

void cleanup_old_folder();

// Removes sub-folders of <data folder>/thumbs not modified for more than
// `max_age_days` days; prints "[cleanup] thumbs removed: <name>" for each.
void cleanup_old_gallery_thumbs(int max_age_days = DEFAULT_THUMBS_MAX_AGE_DAYS);

namespace detail {

// The routines with the executable folder, the data folder, the pause and the
// clock supplied by the caller.
void cleanup_old_folder_in(const std::filesystem::path& app_dir,
                           const std::function<void(std::chrono::milliseconds)>& pause);
void cleanup_old_gallery_thumbs_in(const std::filesystem::path& data_dir, int max_age_days,
                                   std::chrono::system_clock::time_point now);

} // namespace detail

} // namespace core::cleanup
