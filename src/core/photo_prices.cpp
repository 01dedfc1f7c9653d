/*
 * Fetches two price lists from the lab server, parses each strictly into a map and publishes the
 * pair as one shared record behind a mutex. A load asks for the canvas list only after the photo
 * list has come, and builds the new record before it takes the lock, so readers never wait for the
 * network. Lookups copy the shared pointer under the lock and search after releasing it; a record
 * that a load replaces meanwhile stays alive until its last reader lets go. Failures travel as
 * values beside the empty result and are kept next to the record.
 */
#include "core/photo_prices.h"

#include <cmath>
#include <mutex>

#include "core/http.h"

namespace core::photo_prices {

namespace {

// Guards the pointer and both failure notes. It is not recursive: code that holds it must not call
// cached_prices or note_failures, which lock it again.
std::mutex g_mutex;
std::shared_ptr<const PhotoPricesData> g_cache; // _photo_prices_cache
LabAnswerFailure g_photo_failure;               // why the last load brought no photo list
LabAnswerFailure g_canvas_failure;              // and no canvas list

// The entries of "prices": nothing when the answer is not shaped as a list.
std::optional<Json> entries_of(const std::string& body)
{
    std::optional<Json> doc = core::parse_json(body);
    if (!doc || !doc->is_object())
        return std::nullopt;
    auto it = doc->find("prices");
    if (it == doc->end())
        return Json::array();
    const Json& prices = *it;
    // Copied out, because `prices` refers into the local document, which ends with this call.
    if (prices.is_array())
        return prices;
    // Null is neither of these, so {"prices": null} falls through and fails the load, while
    // {"prices": {}} gives an empty list.
    if ((prices.is_string() && prices.get<std::string>().empty()) || (prices.is_object() && prices.empty()))
        return Json::array();
    return std::nullopt;
}

std::optional<std::string> text_member(const Json& entry, const char* key)
{
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Accepts a whole number in either JSON form: 150 and 150.0 both give 150, while 150.5 and the
// text "150" give nothing.
std::optional<std::int64_t> price_member(const Json& entry)
{
    auto it = entry.find("price_per_unit");
    if (it == entry.end())
        return std::nullopt;
    if (it->is_number_integer()) {
        // An integer above INT64_MAX is held as unsigned; read as signed it would come out as a
        // different, negative price.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // 9e15 lies just below 2^53 (about 9.007e15). Under that bound a double holds whole
        // numbers exactly, so the cast can neither overflow nor shift the price.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// The list parsed by `parse`, or nothing with `why` set.
template <class List>
std::optional<List> fetch(std::string (*url_of)(), std::optional<List> (*parse)(const std::string&),
                          std::chrono::milliseconds timeout, core::StopFlag cancel, LabAnswerFailure& why)
{
    // The GET fills `why` itself when it fails. Only a body that came but could not be parsed is
    // marked below, and on success `why` stays as the caller passed it.
    const std::optional<std::string> body = fetch_price_list(url_of(), timeout, PRICES_USER_AGENT, cancel, true, &why);
    if (!body)
        return std::nullopt;
    std::optional<List> list = parse(*body);
    if (!list)
        why = LabAnswerFailure{LabAnswerFailure::Kind::unreadable, 0};
    return list;
}

// What a load that was not cancelled found out.
void note_failures(const LabAnswerFailure& photo, const LabAnswerFailure& canvas)
{
    // Leaves g_cache alone, so prices from an earlier load go on serving lookups beside the new
    // failure notes.
    std::lock_guard lock(g_mutex);
    g_photo_failure = photo;
    g_canvas_failure = canvas;
}

} // namespace

std::optional<std::string> fetch_price_list(const std::string& url, std::chrono::milliseconds timeout,
                                            const char* user_agent, core::StopFlag cancel, bool own_connection,
                                            LabAnswerFailure* why)
{
    // Writes `why` on failure only. load_photo_prices relies on this: it starts with an empty
    // record and stores it even when the canvas list came.
    const auto failed = [why](LabAnswerFailure::Kind kind, int status = 0) {
        if (why)
            *why = LabAnswerFailure{kind, status};
        return std::nullopt;
    };
    try {
        core::http::Request request;
        request.method = core::http::Method::Get;
        request.url = url;
        request.options.timeout = timeout;
        request.options.user_agent = user_agent;
        request.options.cancel = cancel;
        request.own_connection = own_connection;
        core::http::Response response = core::http::perform(request);
        // Anything outside 200 to 299 drops the body and keeps the code, so a 404 is reported as
        // `status` with 404 rather than as no_answer.
        if (response.status < 200 || response.status > 299)
            return failed(LabAnswerFailure::Kind::status, static_cast<int>(response.status));
        return std::move(response.body);
    } catch (const std::exception&) {
        // A list that could not be fetched counts as not loaded; the caller
        // sees it in the record it gets back.
        return failed(LabAnswerFailure::Kind::no_answer);
    }
}

std::string photo_prices_url()
{
    return core::http::lab_base_url() + PHOTO_PRICES_PATH;
}

std::string canvas_prices_url()
{
    return core::http::lab_base_url() + CANVAS_PRICES_PATH;
}

std::optional<std::map<std::pair<std::string, std::string>, std::int64_t>> parse_photo_list(const std::string& body)
{
    std::optional<Json> entries = entries_of(body);
    if (!entries)
        return std::nullopt;
    std::map<std::pair<std::string, std::string>, std::int64_t> prices;
    for (const Json& entry : *entries) {
        // One bad entry rejects the whole list, so a load never caches a list with silent gaps
        // that lookups would price at 0.
        if (!entry.is_object())
            return std::nullopt;
        auto format = text_member(entry, "format");
        auto material = text_member(entry, "material");
        auto price = price_member(entry);
        if (!format || !material || !price)
            return std::nullopt;
        // Assignment rather than insert lets a later entry win: the same format and material at 12
        // and then at 15 leaves 15.
        prices[{*format, *material}] = *price;
    }
    return prices;
}

std::optional<std::map<std::string, std::int64_t>> parse_canvas_list(const std::string& body)
{
    std::optional<Json> entries = entries_of(body);
    if (!entries)
        return std::nullopt;
    std::map<std::string, std::int64_t> prices;
    for (const Json& entry : *entries) {
        if (!entry.is_object())
            return std::nullopt;
        auto format = text_member(entry, "format");
        auto price = price_member(entry);
        if (!format || !price)
            return std::nullopt;
        prices[*format] = *price;
    }
    return prices;
}

std::shared_ptr<const PhotoPricesData> load_photo_prices(std::chrono::milliseconds timeout, bool force,
                                                         core::StopFlag cancel)
{
    // Held for the whole call: it is the result of a failed or cancelled load and the source of
    // older canvas prices, even if another load replaces g_cache in between.
    std::shared_ptr<const PhotoPricesData> previous = cached_prices();
    // A record counts as empty only when both lists are, so one with photo prices and no canvas
    // prices is returned without a new fetch.
    if (previous && !force && !previous->is_empty())
        return previous;

    LabAnswerFailure photo_why;
    auto photo = fetch(&photo_prices_url, &parse_photo_list, timeout, cancel, photo_why);
    if (!photo) {
        // A raised flag also ends the fetch as a failure. Noting that would overwrite the reason
        // left by the last load that ran its course.
        if (!core::stop_requested(cancel))
            note_failures(photo_why, photo_why);
        return previous;
    }

    auto record = std::make_shared<PhotoPricesData>();
    record->photo = std::move(*photo);
    LabAnswerFailure canvas_why;
    auto canvas = fetch(&canvas_prices_url, &parse_canvas_list, timeout, cancel, canvas_why);
    if (canvas)
        record->canvas = std::move(*canvas);
    else if (previous)
        record->canvas = previous->canvas;

    // Checked again because the flag may have been raised during the canvas fetch. The photo list
    // just read is then dropped too, and the cache keeps its earlier pair.
    if (core::stop_requested(cancel))
        return previous;
    // The record and both notes change under one lock, so no other load can slip its own notes in
    // between.
    std::lock_guard lock(g_mutex);
    g_cache = record;
    g_photo_failure = {};
    g_canvas_failure = canvas_why;
    return g_cache;
}

std::int64_t get_photo_unit_price(const std::string& format, const std::string& material)
{
    std::shared_ptr<const PhotoPricesData> record = cached_prices();
    if (!record)
        return 0;
    auto it = record->photo.find({format, material});
    // An entry priced at 0 and a missing entry look the same to the caller.
    return it == record->photo.end() ? 0 : it->second;
}

std::int64_t get_canvas_unit_price(const std::string& format)
{
    std::shared_ptr<const PhotoPricesData> record = cached_prices();
    if (!record)
        return 0;
    auto it = record->canvas.find(format);
    return it == record->canvas.end() ? 0 : it->second;
}

std::shared_ptr<const PhotoPricesData> cached_prices()
{
    std::lock_guard lock(g_mutex);
    return g_cache;
}

LabAnswerFailure photo_list_failure()
{
    std::lock_guard lock(g_mutex);
    return g_photo_failure;
}

LabAnswerFailure canvas_list_failure()
{
    std::lock_guard lock(g_mutex);
    return g_canvas_failure;
}

void set_cached_prices_for_test(std::shared_ptr<const PhotoPricesData> record)
{
    std::lock_guard lock(g_mutex);
    g_cache = std::move(record);
    g_photo_failure = {};
    g_canvas_failure = {};
}

} // namespace core::photo_prices
