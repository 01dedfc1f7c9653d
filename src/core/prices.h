#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/formatters.h"
#include "core/json_io.h"
#include "core/lab_answer.h"
#include "core/labels.h"
#include "core/stop_flag.h"

// The lab's photobook price list (GET /api/prices), held in memory for the
// life of the process, and the price of a print run computed from it. One
// process-wide list behind a lock, replaced whole by each load, so a load may
// run on a worker thread while the interface prices from the list it holds.
// Nothing is stored on disk.
namespace core::prices {

// The services of the foundation the photobook tab takes from here.
using core::formatters::format_price;
inline constexpr const auto& PACKAGE_LABELS = core::labels::PACKAGE_LABELS;

// Photobook format keys (Latin x) and their labels (×), in display order.
inline constexpr std::array<core::labels::Label, 4> FORMAT_LABELS{{
    {"21x21", "21×21"},
    {"26x26", "26×26"},
    {"19x27", "19×27"},
    {"21x31", "21×31"},
}};

inline constexpr const char* PRICES_PATH = "/api/prices";
inline constexpr const char* PRICES_USER_AGENT = "Lumivast/1.0.9";

// The lab server's base address (the "lab_base_url" server setting) followed
// by "/api/prices"; read from the settings on each call.
std::string prices_url();

struct FormatPrice {
    Json cover = 0;  // price of one cover (a JSON number)
    Json spread = 0; // price of one spread (a JSON number)
};

struct OptionPrice {
    Json name;
    Json price = 0; // a JSON number
};

// One loaded list, never changed once made. Keys are kept as the server sent
// them (an option id sent as a number stays one and matches no package).
// Prices are JSON numbers as sent; a fraction is kept.
struct PricesData {
    std::vector<std::pair<Json, FormatPrice>> formats; // format key -> prices, in answer order
    std::vector<std::pair<Json, OptionPrice>> options; // option id -> name and price
    Json packages = Json::object();                    // package id -> {option id -> flag}

    // No formats or no options (the packages play no part).
    bool is_empty() const { return formats.empty() || options.empty(); }
    const FormatPrice* find_format(const std::string& key) const;
    const OptionPrice* find_option(const std::string& id) const;
};

// The cached list without a request when one is held, `force` is false and
// it is not empty. Otherwise asks the server (header "User-Agent:
// Lumivast/1.0.9", `timeout` per wait): a well-formed answer replaces the
// cache (an empty object gives an empty list) and is returned. No answer, a
// status outside 2xx or a body that is not JSON returns the cache as it
// stands (null before the first load). An answer of the wrong shape (not an
// object, "formats"/"options" not arrays of objects, an entry without one of
// its members, a price that is not a number, "packages" not an object of
// objects) is a failed load too: the cache stays and a "[prices] ..." line
// says why. Raising `cancel` (may be null) ends a running request early; the
// cache then stays as it was. Blocks; never throws.
std::shared_ptr<const PricesData> load_prices(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                              bool force = false, core::StopFlag cancel = nullptr);

// Why the last load that asked the server and was not cancelled brought no
// list: no answer, a status outside 2xx, or an answer that is not a
// well-formed list (`unreadable`); Kind::none once one came, and before any
// load asked.
core::LabAnswerFailure last_failure();

// The cache as it stands; no network.
std::shared_ptr<const PricesData> get_prices();

// Parses one answer body; nothing with `why` set when it is not a well-formed
// list (transport-level faults aside, the rules of load_prices).
std::optional<PricesData> parse_prices(const std::string& body, std::string* why = nullptr);

// Sum of the prices of the options that the package includes (flags that are
// true, options the list has); 0 for a package the list lacks.
Json calc_package_price(const std::string& package_id, const PricesData& prices);

// {"cover_price", "spread_price", "package_price", "covers_total",
// "spreads_total", "package_total", "total"}: cover and package charged once
// per book, spreads over the whole run; an unknown format or package counts
// 0. Nothing is rounded. Never throws for a list that load_prices accepted.
Json calc_order_price(const std::string& format_key, std::int64_t books_count, std::int64_t spreads_count,
                      const std::string& package_id, const PricesData& prices);

// Tests: replaces the cached list (null forgets it) and forgets why the last
// load failed.
void set_cached_prices_for_test(std::shared_ptr<const PricesData> record);

} // namespace core::prices
