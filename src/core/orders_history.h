#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/lab_answer.h"
#include "core/stop_flag.h"

// The account's order history and its cache "orders_history.json" in the
// account's folder (galleries/<client_id>/ of the data folder): the last
// history the lab server sent, so the orders tab can show it at once and
// without a connection. Nothing is kept in memory. The calls block for the
// request and the file access, so the orders tab runs them as a job; none of
// them lets an error out.
//
// The history record: {"orders": [...], "last_sync": "<UTC ISO 8601>" or
// null, "total_orders": N, "total_sum": N}.
namespace core::orders_history {

inline constexpr const char* HISTORY_FILENAME = "orders_history.json";
// The User-Agent of the history request.
inline constexpr const char* HISTORY_USER_AGENT = "Lumivast/1.0.9";

// What kept the server's history out of a sync.
using SyncFailure = core::LabAnswerFailure;

// Fetches the history (5 s time-out), stores it in the account's cache and
// returns it; when the server gives no usable answer (no connection, an error
// status, a body that is not a JSON object or holds no "orders" list) returns
// the cache unchanged and writes nothing. A cache that cannot be written is
// ignored. Raising `stop` ends a running request within about a second, with
// the cache. `why`, when given, says what kept the server's history out
// (Kind::none when it was taken).
Json sync_orders(const std::string& client_id, StopFlag stop = nullptr, SyncFailure* why = nullptr);

// The cached history, without any request: the empty record when there is no
// usable cache (or the account's folder cannot be made); a stored object
// without "orders" comes back with an empty list.
Json load_cached_orders(const std::string& client_id = "");

// GET <lab>/api/my-orders?client_id=<id, percent-encoded>; the parsed answer
// of a 2xx status, or nothing on any failure (a raised `stop` too).
std::optional<Json> fetch_from_server(const std::string& client_id,
                                      std::chrono::seconds timeout = std::chrono::seconds(5), StopFlag stop = nullptr);

// The order numbers (as text) the account's history on the lab lists now: one
// request (5 s time-out; the cache is neither read nor written), entries
// without a number left out. Nothing when the server gives no usable answer
// (or `stop` is raised). A send reads it just before it goes out: none of
// those entries can be that send.
std::optional<std::vector<std::string>> listed_order_ids(const std::string& client_id, StopFlag stop = nullptr);

// What the lab's history says about an order whose finish answer never
// arrived in a usable form.
struct SentOrderLookup {
    enum class State { found, not_found, unreachable };
    State state = State::unreachable;
    Json order; // the matching history entry when found
};

// How far the lab's clock may be off from this computer's.
inline constexpr std::chrono::minutes CLOCK_SLACK{2};

// Looks the order up in the account's history on the lab (one request,
// 5 s time-out; the cache is neither read nor written). An entry matches
// when its "order_name" equals `order_name` (null, missing and "" alike),
// its "price_total" equals `price_total` (a missing total counts as 0), its
// "date" (ISO 8601; without an offset a local time) lies between `sent_at`
// less CLOCK_SLACK and `now` plus CLOCK_SLACK, and, where the entry names
// its archive ("filename"), that name is `archive_name`. An entry whose
// "order_id" (as text) is one of `other_orders` belongs to another send and
// never matches, whatever else it says. The newest match wins. unreachable:
// no usable answer (or `cancel` raised).
SentOrderLookup find_sent_order(const std::string& client_id, const Json& order_name, const Json& price_total,
                                const std::string& archive_name, std::chrono::system_clock::time_point sent_at,
                                core::StopFlag cancel = nullptr, const std::vector<std::string>& other_orders = {});
// The matching of find_sent_order over a history's "orders" list.
std::optional<Json> _match_sent_order(const Json& orders, const Json& order_name, const Json& price_total,
                                      const std::string& archive_name, std::chrono::system_clock::time_point sent_at,
                                      std::chrono::system_clock::time_point now,
                                      const std::vector<std::string>& other_orders = {});

// Module internals, exposed for tests.
Json _read_history(const std::string& client_id = "");
bool _write_history(const Json& data, const std::string& client_id = "");
// The account's cache file; the account's folder is created (throws
// std::filesystem::filesystem_error when it cannot be).
std::filesystem::path _history_path(const std::string& client_id = "");
// The signed-in client's id, trimmed; "" when nobody is signed in.
std::string _current_client_id();
Json _empty();
// UTC time as "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" (the fraction only when
// the microseconds are not 0).
std::string _iso_utc(std::chrono::system_clock::time_point when);

// The per-account folder galleries/<id> of the data folder, created with its
// parents: the id trimmed, "/" and "\" made "_", a name of dots alone made of
// "_", "_anonymous" for an empty id. Throws std::filesystem::filesystem_error.
std::filesystem::path user_dir(const std::string& client_id);

} // namespace core::orders_history
