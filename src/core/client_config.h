#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "core/json_io.h"

// The signed-in client's record ("client.json") and its backup
// (".client_data"), both in the per-user data folder, mode 0600. A load
// repairs a missing or stale copy from the other; the main copy wins; the
// repair is written by a thread of this module, so a load never waits for the
// disk. Keeps no record in memory; loads may run on any thread, saves and
// deletes on the interface thread (they drop a repair still waiting and wait
// for one being written, and a load that read the copies before or during a
// save or a delete repairs nothing, so a repair never brings back an older
// record).
namespace core::client_config {

// The data folder and the two copies, computed from get_app_data_dir() on
// each call.
std::filesystem::path data_dir();
std::filesystem::path data_file();
std::filesystem::path backup_file();

// The record, or nullopt when neither copy is usable (missing, unreadable,
// not a JSON object or an empty object). Throws std::filesystem::filesystem_error
// only when a copy's existence cannot be determined at all.
std::optional<Json> load_client_data();

// Waits until the repairs loads asked for are written (or dropped).
void wait_for_repairs();

// Writes both copies (main first, backup whatever the first gave); true when
// the main copy was written. Prints a warning line when it was not.
bool save_client_data(const Json& data);

// Deletes both copies; failures are ignored.
void clear_client_data();

// Module internals, exposed for tests.
std::optional<Json> _read_json(const std::filesystem::path& path);
bool _write_json(const std::filesystem::path& path, const Json& data, bool hidden = false);
std::filesystem::path _get_app_dir();

namespace detail {
// Called on the repairing thread with the copy's path before it is written
// (tests hold a repair here). Set it while no repair runs.
extern std::function<void(const std::filesystem::path&)> repair_hook;
} // namespace detail

} // namespace core::client_config
