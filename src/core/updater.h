#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/stop_flag.h"

// The program's update steps: asking the lab server for the newest version,
// downloading and verifying an update archive, and handing it to the external
// updater. Everything blocks the calling thread; nothing here keeps state
// between calls except the folder of the last download of this process.
//
// Download folders are "Lumivast_update-<pid>-XXXXXX" in the system's
// temporary folder (mode 0700). A failed download removes its folder at once,
// so does a failed install step; the folder of a successful one stays for the
// external updater. This process's folder also goes at exit
// (discard_update_downloads, also run from an exit handler), and folders that
// earlier runs of the program left are removed at the next check or download
// (remove_stale_update_folders). Only folders of the current user are touched.
namespace core::updater {

// The updater's own error; what() is the Russian text the update flow shows.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const std::string& message) : std::runtime_error(message) {}
};

// Called with (bytes done, bytes in all) while an archive downloads.
using ProgressCb = std::function<void(std::int64_t done, std::int64_t total)>;

// The lab server's base address followed by "/api/check-update".
std::string check_url();

// Version text to its numbers: the text before the first "-", split at ".",
// each part a decimal number (white space around it ignored). Anything that
// cannot be read (not a text, an empty part, a letter, a part beyond 64 bits)
// gives 0, 0, 0 for the whole version. Never throws.
std::vector<std::uint64_t> _version_tuple(const Json& v);

// True when `remote` is a newer version than `local` (numbers compared from
// the left; a longer sequence wins over its own beginning). Never throws.
bool _is_newer(const Json& remote, const Json& local);

// Asks the lab server for the newest version (GET, User-Agent
// "Lumivast/<current_version>", `timeout` per connection and per wait for
// data). Returns the server's whole answer when its "version" is newer than
// `current_version`, nothing when it is not. A check that fails (no
// connection, an error status, an answer that is not a JSON object) throws
// UpdateError whose text names the cause: a failed check is never mistaken
// for "no update". Setting `cancel` (may be null) ends a running check early
// with UpdateError "проверка обновлений отменена".
std::optional<Json> check_update(const std::string& current_version,
                                 std::chrono::seconds timeout = std::chrono::seconds(5),
                                 core::StopFlag cancel = nullptr);

// How long a download may go without receiving data before it fails.
inline constexpr std::chrono::seconds DOWNLOAD_INACTIVITY_TIMEOUT{60};
// Block size of the download progress reports.
inline constexpr std::int64_t DOWNLOAD_BLOCK = 8192;

// Downloads the archive named by "url" (https only) into a private folder
// made for this download (mode 0700, removed again by the next download of
// this process and on every failure), checks it against "sha256" (required),
// unpacks it into the folder "new" beside it and returns that folder. Only
// regular files and folders are unpacked; a member with an absolute name, a
// drive letter, a ".." step or a link refuses the whole archive, and so does
// one that unpacks to more than unpack_limit of the archive's size. Throws
// UpdateError with the texts the update flow shows; `progress_cb` is called on
// this thread and an error it throws ends the download. `inactivity` bounds
// connecting and each wait for data.
std::filesystem::path download_update(const Json& update_info, const ProgressCb& progress_cb = {},
                                      std::chrono::milliseconds inactivity = DOWNLOAD_INACTIVITY_TIMEOUT);

// Unpacking is bounded: the members' declared sizes together, and the bytes
// actually written, may not pass 20 times the archive's size, at least
// 64 MiB and at most 4 GiB.
inline constexpr std::uint64_t UNPACK_RATIO = 20;
inline constexpr std::uint64_t UNPACK_FLOOR = 64ull << 20;
inline constexpr std::uint64_t UNPACK_CEILING = 4ull << 30;
std::uint64_t unpack_limit(std::uint64_t archive_size);

// Unpacks the archive into `new_dir` under the rules of download_update;
// throws UpdateError "Ошибка распаковки: ..." on a refused or broken archive
// ("Ошибка распаковки: архив слишком велик" past the limit, by default
// unpack_limit of the archive's size). Every member is checked before the
// first is written.
void unpack_update_archive(const std::filesystem::path& archive, const std::filesystem::path& new_dir);
void unpack_update_archive(const std::filesystem::path& archive, const std::filesystem::path& new_dir,
                           std::uint64_t limit);

// Removes this process's download folder (the update flow calls it once the
// install step is over, and at exit). Never throws; failures are logged.
void discard_update_downloads();

// Removes "Lumivast_update-*" folders that earlier runs of the program left
// in the temporary folder: only real folders of the current user whose run
// has ended; another user's folder, a link or a running program's folder is
// skipped. Never throws.
void remove_stale_update_folders();

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits; read in
// 64 KiB blocks. Throws std::runtime_error when the file cannot be read.
std::string _sha256(const std::filesystem::path& path);

// The external updater's command line: program first, then its arguments.
std::vector<std::string> updater_command_line(const std::filesystem::path& new_dir, const Json& update_info);

// Hands the installation to "updater.exe" of `new_dir` and ends the process
// with code 0. Throws UpdateError when a precondition fails; a failure
// removes this process's download folder when `new_dir` lies in it. The hand-over
// needs the Windows process-creation flags for a detached updater; on systems
// without them the launch fails with std::runtime_error before any process
// starts, and the program keeps running.
void apply_update(const std::filesystem::path& new_dir, const Json& update_info);

// True unless this is the built, delivered program (compiled with
// LUMIVAST_PACKAGED, the same switch that places the shipped resources).
bool is_development_run();
// Tests: force the answer of is_development_run (nullopt restores the check).
void set_development_run_override(std::optional<bool> value);

} // namespace core::updater
