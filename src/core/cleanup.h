#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Start-up housekeeping: a leftover install folder "Lumivast.old" beside the
// executable (or one level up), stale sub-folders of the old top-level
// thumbnail folder of the data folder, and what cut-short writes left. Runs
// before any window exists, on the main thread except where a call says
// otherwise; nothing here ever reaches the caller as an error.
namespace core::cleanup {

inline constexpr int OLD_FOLDER_TRIES = 5;
inline constexpr std::chrono::milliseconds OLD_FOLDER_PAUSE{500};
inline constexpr int DEFAULT_THUMBS_MAX_AGE_DAYS = 10;
// What an atomic write of a record leaves beside it until its rename.
inline constexpr std::string_view WRITE_LEFTOVER_SUFFIX = ".json.tmp";
// What an atomic write of the client record's backup leaves in the data folder.
inline constexpr std::string_view BACKUP_WRITE_LEFTOVER = ".client_data.tmp";
// What a print-run build writes in "Заказы/Тираж" until its rename.
// The build holds an exclusive flock(2) on it while it writes; where the
// drive cannot lock, a file untouched for this long is taken for a leftover.
inline constexpr std::string_view PRINT_RUN_LEFTOVER = "result_all.idml.tmp";
inline constexpr std::chrono::hours PRINT_RUN_UNLOCKABLE_AGE{24};

void cleanup_old_folder();

// Removes sub-folders of <data folder>/thumbs not modified for more than
// `max_age_days` days; prints "[cleanup] thumbs removed: <name>" for each.
void cleanup_old_gallery_thumbs(int max_age_days = DEFAULT_THUMBS_MAX_AGE_DAYS);

// Removes the folders named "<prefix><pid>-…" that ended runs of this
// program left in the temporary folder: only real folders (never a link)
// of this user, never this process's own or a running process's. A name
// without a pid is removed only when `unnamed_min_age` is given and the
// folder is older than that. Failures go to the "[tag] " log as `what`.
void remove_stale_temp_folders(std::string_view prefix, const std::string& tag, const std::string& what,
                               std::optional<std::chrono::seconds> unnamed_min_age);

// Removes what writes cut short by an ended run (a crash, a kill) left in
// the data folder, and whatever else stands at a record's temporary name and
// would stop every write of that record: "<record>.json.tmp" beside the
// records, in the data folder itself, in each account's folder
// galleries/<id>/ and in its orders_cache/<token>/ folders, and the data
// folder's ".client_data.tmp", be it a file, a link (the link itself, never
// what it leads to) or a folder and all it holds (links in it removed as
// links, never followed). A link in the place of galleries/, an account's
// folder, orders_cache/ or a token's folder is not followed, and nothing else
// is touched. Failures go to the "[cleanup] " log.
void remove_write_leftovers();

// Removes the packages that print-run builds cut short by an ended run left
// in the galleries' own folders: "<source_folder>/Заказы/Тираж/
// result_all.idml.tmp" of each gallery in each account's galleries.json, when
// it is a regular file last written before `written_before` that no build
// holds (a build of this run or of another process is never cut off). "Заказы" and "Тираж" must be real folders (a link
// is not followed), a link of that name is not removed, nothing else in the user's folders is touched and no store is
// written. Blocking disk work (a gallery may lie on a slow or absent drive): a background job. Failures go to the
// "[cleanup] " log.
void remove_print_run_leftovers(std::chrono::system_clock::time_point written_before);

namespace detail {

// The routines with the executable folder, the data folder, the pause and the
// clock supplied by the caller.
void cleanup_old_folder_in(const std::filesystem::path& app_dir,
                           const std::function<void(std::chrono::milliseconds)>& pause);
void cleanup_old_gallery_thumbs_in(const std::filesystem::path& data_dir, int max_age_days,
                                   std::chrono::system_clock::time_point now);
void remove_write_leftovers_in(const std::filesystem::path& data_dir);
void remove_print_run_leftovers_in(const std::filesystem::path& data_dir,
                                   std::chrono::system_clock::time_point written_before);

} // namespace detail

} // namespace core::cleanup
