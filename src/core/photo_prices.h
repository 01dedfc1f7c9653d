#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/json_io.h"
#include "core/lab_answer.h"
#include "core/stop_flag.h"

// Photo-print and canvas unit prices from the lab server, fetched by
// load_photo_prices and held in memory for the life of the process; lookups
// never reach the network. One process-wide record, guarded by a lock, so a
// load may run on a worker thread while the interface looks prices up.
namespace core::photo_prices {

// One loaded pair of lists; never changed once made. Prices are whole roubles.
struct PhotoPricesData {
    std::map<std::pair<std::string, std::string>, std::int64_t> photo; // (format, material) -> price
    std::map<std::string, std::int64_t> canvas;                        // format -> price

    bool is_empty() const { return photo.empty() && canvas.empty(); }
};

inline constexpr const char* PRICES_USER_AGENT = "Lumivast/1.1.0";
inline constexpr const char* PHOTO_PRICES_PATH = "/api/photo-prices";
inline constexpr const char* CANVAS_PRICES_PATH = "/api/canvas-prices";

// The lab server's base address (the "lab_base_url" server setting) followed
// by the list's path; read from the settings on each call.
std::string photo_prices_url();
std::string canvas_prices_url();

// Returns the cached record without a fetch when one is held, `force` is
// false and it is not empty. Otherwise fetches the photo list, then the
// canvas list (each bounded by `timeout` per wait): when the photo list is
// read, a new record is cached and returned; when it fails (no answer, a
// status outside 2xx, a body that is not a well-formed list), the cache stays
// as it was and is returned (null when nothing was ever loaded). A canvas
// list that fails keeps the canvas prices of the earlier record. Blocks; never
// throws for network or answer failures. Raising `cancel` (may be null) ends a
// running fetch early; a cancelled load keeps the cache as it was.
std::shared_ptr<const PhotoPricesData> load_photo_prices(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                         bool force = false, core::StopFlag cancel = nullptr);

// Parses one answer body into the map of that list; nothing when the body is
// not a well-formed list (not UTF-8 JSON, no object at the top, "prices" that
// is no array, an entry that is no object or lacks a key, a format or
// material that is no text, a price that is no whole number). A missing
// "prices", an empty text or an empty object there give an empty list; a
// later entry with an earlier key replaces its price.
std::optional<std::map<std::pair<std::string, std::string>, std::int64_t>> parse_photo_list(const std::string& body);
std::optional<std::map<std::string, std::int64_t>> parse_canvas_list(const std::string& body);

// GET of one price list with the given User-Agent: the body of a 2xx answer;
// nothing when the server was not reached, answered otherwise or `cancel`
// (may be null) was raised, with `why` (may be null) set to no_answer or to
// the status. Blocks; never throws. Shared with the photobook price list.
// `own_connection`: on a connection opened for it and closed after reading
// (the photo and canvas lists); else a kept one may serve.
std::optional<std::string> fetch_price_list(const std::string& url, std::chrono::milliseconds timeout,
                                            const char* user_agent, core::StopFlag cancel = nullptr,
                                            bool own_connection = false, core::LabAnswerFailure* why = nullptr);

// Why the last load that asked the lab and was not cancelled brought no photo
// list, or no canvas list (the canvas list is not asked for when the photo
// list failed: it then failed the same way); Kind::none once it came, and
// before any load asked. A body that is not a well-formed list is
// `unreadable`.
core::LabAnswerFailure photo_list_failure();
core::LabAnswerFailure canvas_list_failure();

// Price of one print of the format on the material, or of one canvas of the
// format; 0 when nothing is cached or the list has no such entry.
std::int64_t get_photo_unit_price(const std::string& format, const std::string& material);
std::int64_t get_canvas_unit_price(const std::string& format);

// The record held now (null when none).
std::shared_ptr<const PhotoPricesData> cached_prices();
// Tests: replaces the held record (null forgets it) and forgets why the
// last load failed.
void set_cached_prices_for_test(std::shared_ptr<const PhotoPricesData> record);

} // namespace core::photo_prices
