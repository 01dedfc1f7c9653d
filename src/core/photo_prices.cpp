#include "core/photo_prices.h"

#include <cmath>
#include <mutex>

#include "core/http.h"

namespace core::photo_prices {

namespace {

std::mutex g_mutex;
std::shared_ptr<const PhotoPricesData> g_cache; // _photo_prices_cache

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
    if (prices.is_array())
        return prices;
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

std::optional<std::int64_t> price_member(const Json& entry)
{
    auto it = entry.find("price_per_unit");
    if (it == entry.end())
        return std::nullopt;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::string> fetch(std::string (*url_of)(), std::chrono::milliseconds timeout, core::StopFlag cancel)
{
    return fetch_price_list(url_of(), timeout, PRICES_USER_AGENT, cancel, true);
}

} // namespace

std::optional<std::string> fetch_price_list(const std::string& url, std::chrono::milliseconds timeout,
                                            const char* user_agent, core::StopFlag cancel, bool own_connection)
{
    try {
        core::http::Request request;
        request.method = core::http::Method::Get;
        request.url = url;
        request.options.timeout = timeout;
        request.options.user_agent = user_agent;
        request.options.cancel = cancel;
        request.own_connection = own_connection;
        core::http::Response response = core::http::perform(request);
        if (response.status < 200 || response.status > 299)
            return std::nullopt;
        return std::move(response.body);
    } catch (const std::exception&) {
        // A list that could not be fetched counts as not loaded; the caller
        // sees it in the record it gets back.
        return std::nullopt;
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
        if (!entry.is_object())
            return std::nullopt;
        auto format = text_member(entry, "format");
        auto material = text_member(entry, "material");
        auto price = price_member(entry);
        if (!format || !material || !price)
            return std::nullopt;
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
    std::shared_ptr<const PhotoPricesData> previous = cached_prices();
    if (previous && !force && !previous->is_empty())
        return previous;

    std::optional<std::string> photo_body = fetch(&photo_prices_url, timeout, cancel);
    if (!photo_body)
        return previous;
    auto photo = parse_photo_list(*photo_body);
    if (!photo)
        return previous;

    auto record = std::make_shared<PhotoPricesData>();
    record->photo = std::move(*photo);
    std::optional<std::string> canvas_body = fetch(&canvas_prices_url, timeout, cancel);
    std::optional<std::map<std::string, std::int64_t>> canvas;
    if (canvas_body)
        canvas = parse_canvas_list(*canvas_body);
    if (canvas)
        record->canvas = std::move(*canvas);
    else if (previous)
        record->canvas = previous->canvas;

    if (core::stop_requested(cancel))
        return previous;
    std::lock_guard lock(g_mutex);
    g_cache = record;
    return g_cache;
}

std::int64_t get_photo_unit_price(const std::string& format, const std::string& material)
{
    std::shared_ptr<const PhotoPricesData> record = cached_prices();
    if (!record)
        return 0;
    auto it = record->photo.find({format, material});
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

void set_cached_prices_for_test(std::shared_ptr<const PhotoPricesData> record)
{
    std::lock_guard lock(g_mutex);
    g_cache = std::move(record);
}

} // namespace core::photo_prices
