/*
 * Loads the photobook price list, holds it as one shared record and computes what a print run
 * costs. A load fetches the body, parses it completely and only then swaps the record in under the
 * mutex; a failure leaves the old record and notes the reason. The calculations take the list as
 * an argument and touch no shared state, so a caller that passes one record throughout gets sums
 * that agree with each other. Amounts remain JSON numbers all the way, so whole prices are added
 * exactly and fractions are not cut off.
 */
#include "core/prices.h"

#include <mutex>

#include "core/http.h"
#include "core/log.h"
#include "core/photo_prices.h"
#include "core/values.h"

namespace core::prices {

namespace {

// Guards the pointer and the failure note. It is not held during a request, and get_prices takes
// it itself, so it must not be called with the lock held.
std::mutex g_mutex;
std::shared_ptr<const PricesData> g_cache; // _prices_cache
LabAnswerFailure g_failure;                // why the last load brought no list

// Whole numbers stay whole while they fit; anything else is carried as a
// floating-point number, fraction kept.
bool whole(const Json& n)
{
    // An integer type alone is not enough: add and multiply go on to read the value as a signed
    // 64-bit number, so it has to fit.
    return n.is_number_integer() && values::to_int(n).has_value();
}

Json add(const Json& a, const Json& b)
{
    std::int64_t out = 0;
    // The builtin returns true on overflow, which sends the sum to the floating-point line. 100 +
    // 250 gives the integer 350, 100 + 0.5 gives 100.5.
    if (whole(a) && whole(b) && !__builtin_add_overflow(a.get<std::int64_t>(), b.get<std::int64_t>(), &out))
        return out;
    return a.get<double>() + b.get<double>();
}

Json multiply(const Json& price, std::int64_t count)
{
    std::int64_t out = 0;
    // A fractional price makes the product floating-point even when it comes out even: 1200 × 3 is
    // the integer 3600, 99.5 × 2 is 199.0.
    if (whole(price) && !__builtin_mul_overflow(price.get<std::int64_t>(), count, &out))
        return out;
    return price.get<double>() * static_cast<double>(count);
}

// Returns false in every case, so a checker can set the reason and leave with a single `return
// fail(...)`.
bool fail(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return false;
}

// The entries of an optional array member: false when present but not an
// array of objects.
bool array_of_objects(const Json& doc, const char* key, const Json*& out, std::string* why)
{
    out = nullptr;
    auto it = doc.find(key);
    // An absent member is no fault: the result is true with `out` null, so the caller has to test
    // the pointer before walking the list.
    if (it == doc.end())
        return true;
    if (!it->is_array())
        return fail(why, std::string("\"") + key + "\" не массив");
    for (const Json& entry : *it)
        if (!entry.is_object())
            return fail(why, std::string("элемент \"") + key + "\" не объект");
    // Points into `doc`, which must outlive every use of `out`.
    out = &*it;
    return true;
}

bool number_member(const Json& entry, const char* key, Json& out, const char* list, std::string* why)
{
    auto it = entry.find(key);
    if (it == entry.end())
        return fail(why, std::string("в элементе \"") + list + "\" нет \"" + key + "\"");
    // A price sent as text, such as "120", is refused here. The arithmetic depends on it:
    // get<double> throws on a value that is not a number.
    if (!it->is_number())
        return fail(why, std::string("\"") + key + "\" в \"" + list + "\" не число: " + values::to_text(*it));
    out = *it;
    return true;
}

// Sets a key's value in a vector that keeps answer order. A repeated key takes the new value at
// its first position: keys A, B, A leave A with the last value, then B.
template <class T> void put(std::vector<std::pair<Json, T>>& list, const Json& key, T value)
{
    for (auto& [existing, held] : list) {
        // JSON numbers compare equal across types, so 1 == 1.0 holds. The type test keeps such
        // keys as two entries.
        if (existing == key && existing.type() == key.type()) {
            held = std::move(value);
            return;
        }
    }
    list.emplace_back(key, std::move(value));
}

template <class T> const T* lookup(const std::vector<std::pair<Json, T>>& list, const std::string& key)
{
    for (const auto& [existing, held] : list)
        if (existing.is_string() && existing.template get_ref<const std::string&>() == key)
            return &held;
    return nullptr;
}

} // namespace

std::string prices_url()
{
    return http::lab_base_url() + PRICES_PATH;
}

const FormatPrice* PricesData::find_format(const std::string& key) const
{
    return lookup(formats, key);
}

const OptionPrice* PricesData::find_option(const std::string& id) const
{
    return lookup(options, id);
}

std::optional<PricesData> parse_prices(const std::string& body, std::string* why)
{
    const std::optional<Json> doc = parse_json(body);
    if (!doc) {
        fail(why, "ответ не JSON");
        return std::nullopt;
    }
    if (!doc->is_object()) {
        fail(why, "ответ не объект");
        return std::nullopt;
    }
    PricesData data;
    const Json* formats = nullptr;
    const Json* options = nullptr;
    // Both members are checked before any entry is read, and `||` stops at the first fault, so
    // `why` describes that one.
    if (!array_of_objects(*doc, "formats", formats, why) || !array_of_objects(*doc, "options", options, why))
        return std::nullopt;
    if (formats) {
        for (const Json& entry : *formats) {
            FormatPrice price;
            auto key = entry.find("format");
            if (key == entry.end()) {
                fail(why, "в элементе \"formats\" нет \"format\"");
                return std::nullopt;
            }
            if (!number_member(entry, "cover_price", price.cover, "formats", why) ||
                !number_member(entry, "spread_price", price.spread, "formats", why))
                return std::nullopt;
            put(data.formats, *key, std::move(price));
        }
    }
    if (options) {
        for (const Json& entry : *options) {
            OptionPrice option;
            auto key = entry.find("option_id");
            auto name = entry.find("name");
            // Only presence is required: the id and the name are stored with whatever JSON type
            // they have.
            if (key == entry.end() || name == entry.end()) {
                fail(why, "в элементе \"options\" нет \"option_id\" или \"name\"");
                return std::nullopt;
            }
            option.name = *name;
            if (!number_member(entry, "price", option.price, "options", why))
                return std::nullopt;
            put(data.options, *key, std::move(option));
        }
    }
    if (auto it = doc->find("packages"); it != doc->end()) {
        if (!it->is_object()) {
            fail(why, "\"packages\" не объект");
            return std::nullopt;
        }
        // The check stops at "each package is an object". Flags may have any type, because
        // calc_package_price goes by their truthiness.
        for (const auto& [id, flags] : it->items()) {
            if (!flags.is_object()) {
                fail(why, "пакет \"" + id + "\" не объект");
                return std::nullopt;
            }
        }
        data.packages = *it;
    }
    return data;
}

std::shared_ptr<const PricesData> load_prices(std::chrono::milliseconds timeout, bool force, core::StopFlag cancel)
{
    std::shared_ptr<const PricesData> previous = get_prices();
    // A list with formats but no options counts as empty, so it is requested again on each call
    // even without `force`.
    if (previous && !force && !previous->is_empty())
        return previous;

    // Not reached, refused or cut off: the list stays as it was, as for any
    // failed load; the photobook tab then shows that it has no prices, and
    // why.
    const auto failed = [&](const LabAnswerFailure& failure) {
        // Cancelling also shows up as a failed fetch. Without this test it would replace the
        // reason left by the last load that was not cancelled.
        if (!stop_requested(cancel)) {
            std::lock_guard lock(g_mutex);
            g_failure = failure;
        }
        return previous;
    };
    LabAnswerFailure failure;
    const std::optional<std::string> body =
        photo_prices::fetch_price_list(prices_url(), timeout, PRICES_USER_AGENT, cancel, false, &failure);
    if (!body)
        return failed(failure);
    std::string why;
    std::optional<PricesData> parsed = parse_prices(*body, &why);
    if (!parsed) {
        // A body that is not JSON is a transport fault like any other; a
        // JSON answer of the wrong shape is worth a line.
        if (parse_json(*body))
            log_line("prices", "прайс-лист фотокниг не принят: " + why);
        return failed(LabAnswerFailure{LabAnswerFailure::Kind::unreadable, 0});
    }
    // Built before the lock is taken, so readers wait only for the pointer swap.
    auto record = std::make_shared<const PricesData>(std::move(*parsed));
    std::lock_guard lock(g_mutex);
    g_cache = record;
    // Cleared together with the swap, so an old failure is not reported beside a fresh list.
    g_failure = {};
    return g_cache;
}

LabAnswerFailure last_failure()
{
    std::lock_guard lock(g_mutex);
    return g_failure;
}

std::shared_ptr<const PricesData> get_prices()
{
    std::lock_guard lock(g_mutex);
    // The copy shares ownership, so the caller's list stays valid when a load replaces the cache.
    return g_cache;
}

Json calc_package_price(const std::string& package_id, const PricesData& prices)
{
    // Starts as an integer, so a package of whole prices keeps a whole sum.
    Json sum = 0;
    const Json& flags = values::member(prices.packages, package_id.c_str());
    // A package the list lacks ends here with 0.
    if (!flags.is_object())
        return sum;
    for (const auto& [option_id, flag] : flags.items()) {
        if (!values::truthy(flag))
            continue;
        // An option switched on but missing from the list adds nothing. For {"a": true, "b":
        // false, "c": true} with a at 300 and no c in the list, the sum is 300.
        if (const OptionPrice* option = prices.find_option(option_id))
            sum = add(sum, option->price);
    }
    return sum;
}

Json calc_order_price(const std::string& format_key, std::int64_t books_count, std::int64_t spreads_count,
                      const std::string& package_id, const PricesData& prices)
{
    const FormatPrice* format = prices.find_format(format_key);
    // An unknown format gets a numeric 0 rather than null, so the multiplications work and the
    // result has the same members.
    const Json cover = format ? format->cover : Json(0);
    const Json spread = format ? format->spread : Json(0);
    const Json package = calc_package_price(package_id, prices);
    const Json covers_total = multiply(cover, books_count);
    // spreads_count already covers the whole run and is not multiplied by the books. With cover
    // 1000, spread 50, package 300, 2 books and 40 spreads, the parts are 2000, 2000 and 600, and
    // the total is 4600.
    const Json spreads_total = multiply(spread, spreads_count);
    const Json package_total = multiply(package, books_count);
    return Json{{"cover_price", cover},
                {"spread_price", spread},
                {"package_price", package},
                {"covers_total", covers_total},
                {"spreads_total", spreads_total},
                {"package_total", package_total},
                {"total", add(add(covers_total, spreads_total), package_total)}};
}

void set_cached_prices_for_test(std::shared_ptr<const PricesData> record)
{
    std::lock_guard lock(g_mutex);
    g_cache = std::move(record);
    g_failure = {};
}

} // namespace core::prices
