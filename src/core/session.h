#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json_io.h"

// The photobook tab's rename session, "session.json" in the data folder: the
// opened folder, the working folder, the prepared/finished flags, the session
// and batch identifiers and the rename state's stored form. The location is
// fixed on first use. Saves and clears may run on any thread and run one at a
// time; saves made off the interface thread keep the order in which they
// were asked for through tickets (see save_session_in_turn).
namespace core::session {

// The data folder as fixed on first use, and the file in it.
std::filesystem::path session_dir();
std::filesystem::path session_file();

// Writes the whole record (seven members in their fixed order) through a
// temporary file and a rename, creating the data folder first. Errors reach
// the caller (std::filesystem::filesystem_error); the old file then stays.
void save_session(const std::filesystem::path& source_folder, const std::filesystem::path& target_folder,
                  const Json& state_dict, bool finished, bool prepared = false,
                  const std::optional<std::string>& session_id = std::nullopt,
                  const std::optional<std::string>& batch_id = std::nullopt);

// A ticket for a save, taken where the state is captured; later tickets are
// greater. Any thread.
std::uint64_t take_ticket();

// save_session for the state captured under `ticket`: nothing is written, and
// false returned, when a save or clear asked for later (a greater ticket) has
// been carried out already, so an older state never replaces a newer one and
// nothing comes back after a clear. A clear waits for a save in progress.
bool save_session_in_turn(std::uint64_t ticket, const std::filesystem::path& source_folder,
                          const std::filesystem::path& target_folder, const Json& state_dict, bool finished,
                          bool prepared, const std::optional<std::string>& session_id,
                          const std::optional<std::string>& batch_id);

// The stored session id when the file holds an object with a non-empty text
// "session_id"; otherwise a new random UUID (not written anywhere).
std::string ensure_session_id();

// The parsed file, or nullopt when it is missing, unreadable, not UTF-8,
// begins with a byte-order mark or is not JSON. An error of the existence
// test itself reaches the caller.
std::optional<Json> load_session();

// Deletes the file (and a temporary file a crash may have left); a failed
// deletion is ignored, an error of the existence test reaches the caller.
void clear_session();

namespace detail {
// Test hook: fixes the location to `dir`, or with nullopt lets the next use
// take it from the data folder again.
void set_session_dir(const std::optional<std::filesystem::path>& dir);
// Test hook: called on the saving thread as each save begins, before it
// waits for its turn (null: none).
void set_before_write(std::function<void()> hook);
} // namespace detail

} // namespace core::session
