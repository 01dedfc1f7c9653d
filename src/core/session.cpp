/*
 * Stores the current session as one JSON file and makes sure a late save cannot undo a newer save
 * or clear. Callers draw a ticket from an atomic counter, and the write happens under a mutex only
 * if that ticket is higher than the last one carried out. Clearing takes a ticket of its own, so
 * it ranks among the saves. The folder is looked up once and cached under a separate mutex.
 */
#include "core/session.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>

#include <QUuid>

#include "core/file_ops.h"
#include "core/paths.h"

namespace core::session {
namespace fs = std::filesystem;

namespace {

std::mutex g_location_mutex;
std::optional<fs::path> g_location; // guarded by g_location_mutex

// Saves and clears, one at a time, and the newest ticket carried out.
std::mutex g_write_mutex;
// Tickets start at 1, so 0 lets the first save through.
std::uint64_t g_done_ticket = 0; // guarded by g_write_mutex
std::mutex g_hook_mutex;
std::function<void()> g_before_write; // guarded by g_hook_mutex
std::atomic<std::uint64_t> g_next_ticket{1};

fs::path temporary_file()
{
    fs::path tmp = session_file();
    tmp += ".tmp";
    return tmp;
}

std::string new_session_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

} // namespace

fs::path session_dir()
{
    std::lock_guard lock(g_location_mutex);
    // If the lookup throws, nothing is cached and the next call tries again.
    if (!g_location)
        g_location = core::paths::get_app_data_dir();
    return *g_location;
}

fs::path session_file()
{
    return session_dir() / "session.json";
}

void save_session(const fs::path& source_folder, const fs::path& target_folder, const Json& state_dict, bool finished,
                  bool prepared, const std::optional<std::string>& session_id,
                  const std::optional<std::string>& batch_id)
{
    // The ticket is drawn at the call, so a save or clear with a later ticket that finishes first
    // makes this one write nothing, and the caller is not told.
    save_session_in_turn(take_ticket(), source_folder, target_folder, state_dict, finished, prepared, session_id,
                         batch_id);
}

std::uint64_t take_ticket()
{
    return g_next_ticket.fetch_add(1);
}

bool save_session_in_turn(std::uint64_t ticket, const fs::path& source_folder, const fs::path& target_folder,
                          const Json& state_dict, bool finished, bool prepared,
                          const std::optional<std::string>& session_id, const std::optional<std::string>& batch_id)
{
    // Copied out so that it runs with no lock held: the hook may itself save, clear or replace the
    // hook without deadlock.
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_before_write;
    }
    if (hook)
        hook();
    std::lock_guard lock(g_write_mutex);
    // If tickets 5 and 6 are out and 6 writes first, 5 is refused here and the newer record stays.
    if (ticket <= g_done_ticket)
        return false;
    files::ensure_dir(session_dir(), 0700);
    Json record = Json::object();
    record["source_folder"] = files::to_utf8(source_folder);
    record["target_folder"] = files::to_utf8(target_folder);
    record["finished"] = finished;
    record["prepared"] = prepared;
    record["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
    record["batch_id"] = batch_id ? Json(*batch_id) : Json(nullptr);
    record["state"] = state_dict;
    core::write_json_atomic(session_file(), record);
    // Recorded after the write has returned; if it throws, the same ticket can still be used for
    // another try.
    g_done_ticket = ticket;
    return true;
}

// A new id is returned but not stored, so until the caller saves it, another call gives a
// different one.
std::string ensure_session_id()
{
    std::optional<Json> record = load_session();
    if (record && record->is_object()) {
        auto it = record->find("session_id");
        if (it != record->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return new_session_id();
}

std::optional<Json> load_session()
{
    fs::path file = session_file();
    if (!fs::exists(file))
        return std::nullopt;
    return core::read_json_file(file);
}

void clear_session()
{
    std::lock_guard lock(g_write_mutex);
    // Drawn inside the lock, this ticket is above those handed out earlier, so saves still waiting
    // with them are refused and cannot bring the file back.
    g_done_ticket = take_ticket();
    fs::path file = session_file();
    std::error_code ec;
    if (fs::exists(file))
        fs::remove(file, ec);
    fs::remove(temporary_file(), ec);
}

namespace detail {
// Passing nullopt drops the cached folder, and the next session_dir call asks for the data folder
// again.
void set_session_dir(const std::optional<fs::path>& dir)
{
    std::lock_guard lock(g_location_mutex);
    g_location = dir;
}

void set_before_write(std::function<void()> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_before_write = std::move(hook);
}
} // namespace detail

} // namespace core::session
