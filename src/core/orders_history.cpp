/*
 * Fetches a client's order history from the server, keeps a copy of it on disk, and looks through
 * a fresh answer for an order that was just sent. sync_orders checks the answer, stores it and
 * returns it, or falls back to the stored copy when there is no usable one. find_sent_order and
 * listed_order_ids ask the server too but leave the cache alone, so an old copy cannot pass for a
 * current answer. All three requests run through fetch, which turns exceptions, bad statuses and
 * broken JSON into an empty result.
 */
#include "core/orders_history.h"

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/http.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/values.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <ctime>
#include <limits>

namespace core::orders_history {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text)
{
    return file_names::trim_unicode_space(text);
}

// "orders" is always a list for the orders tab: missing or of another kind
// gives an empty one.
void ensure_orders_list(Json& record)
{
    // Expects an object; _read_history makes sure of that before calling.
    if (!record.contains("orders") || !record["orders"].is_array())
        record["orders"] = Json::array();
}

// A history entry's "date" as a moment; nothing when it is no date and time.
std::optional<std::chrono::system_clock::time_point> moment_of(const Json& date)
{
    if (!date.is_string())
        return std::nullopt;
    QString text = QString::fromStdString(date.get<std::string>());
    if (text.size() <= 10)
        return std::nullopt; // a day alone says nothing about the hour
    // Z and +00:00 both mean UTC, so one spelling reaches the parser. Qt reads a text without any
    // offset as local time.
    text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!moment.isValid())
        return std::nullopt;
    // The clock's own unit may not reach that far (nanoseconds end in 2262):
    // a moment it cannot hold is no date.
    using Clock = std::chrono::system_clock;
    // Clock ticks in one millisecond: 1000000 for a clock that counts nanoseconds, 1000 for one
    // that counts microseconds.
    constexpr auto per_ms = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
    // Division truncates toward zero, so the product below fits at both limits; the one added here
    // and taken off below is extra margin.
    constexpr auto lowest = std::numeric_limits<Clock::rep>::min() / per_ms + 1;
    constexpr auto highest = std::numeric_limits<Clock::rep>::max() / per_ms - 1;
    const qint64 ms = moment.toMSecsSinceEpoch();
    if (ms < lowest || ms > highest)
        return std::nullopt;
    return Clock::time_point(Clock::duration(static_cast<Clock::rep>(ms) * per_ms));
}

// "" for null, a missing member and the empty text alike.
Json name_or_empty(const Json& name)
{
    return name.is_null() ? Json("") : name;
}

// A missing total counts as 0, while text equals nothing, not even "500" against 500. Comparing as
// doubles lets 500 match 500.0.
bool same_total(const Json& entry_total, const Json& sent_total)
{
    const Json a = entry_total.is_null() ? Json(0) : entry_total;
    const Json b = sent_total.is_null() ? Json(0) : sent_total;
    return a.is_number() && b.is_number() && a.get<double>() == b.get<double>();
}

// Whether `when` lies between `sent_at` less CLOCK_SLACK and `now` plus
// CLOCK_SLACK, compared without a sum that could leave the clock's range.
bool within(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point sent_at,
            std::chrono::system_clock::time_point now)
{
    using Clock = std::chrono::system_clock;
    const Clock::duration slack = CLOCK_SLACK;
    const auto lowest = Clock::time_point::min();
    const auto highest = Clock::time_point::max();
    // The bound is applied only when it can be computed. A sent_at within the slack of the clock's
    // minimum therefore means no lower limit, and the upper side below works the same way.
    if (sent_at >= lowest + slack && when < sent_at - slack)
        return false;
    if (now <= highest - slack && when > now + slack)
        return false;
    return true;
}

} // namespace

std::optional<Json> _match_sent_order(const Json& orders, const Json& order_name, const Json& price_total,
                                      const std::string& archive_name, std::chrono::system_clock::time_point sent_at,
                                      std::chrono::system_clock::time_point now,
                                      const std::vector<std::string>& other_orders)
{
    if (!orders.is_array())
        return std::nullopt;
    std::optional<Json> found;
    std::optional<std::chrono::system_clock::time_point> best;
    // An entry must pass the tests on name, total, file name, id and time; those that remain
    // compete by date.
    for (const Json& entry : orders) {
        if (!entry.is_object())
            continue;
        if (name_or_empty(values::member(entry, "order_name")) != name_or_empty(order_name))
            continue;
        if (!same_total(values::member(entry, "price_total"), price_total))
            continue;
        const Json& file = values::member(entry, "filename");
        // A file name can only rule an entry out. One without a text filename contradicts nothing
        // and goes on to the other tests.
        if (file.is_string() && file.get<std::string>() != archive_name)
            continue;
        const Json& id = values::member(entry, "order_id");
        // Leaves out entries whose id is listed in other_orders, so one server entry is not
        // matched to two orders. Ids are compared as text, and an entry without an id stays in.
        if (!id.is_null() &&
            std::find(other_orders.begin(), other_orders.end(), values::to_text(id)) != other_orders.end())
            continue;
        const auto when = moment_of(values::member(entry, "date"));
        if (!when || !within(*when, sent_at, now))
            continue;
        // The latest moment wins, and on a tie the entry further down the list: of 10:00, 10:05
        // and 10:05 the third is taken.
        if (!best || *when >= *best) {
            best = when;
            found = entry;
        }
    }
    return found;
}

SentOrderLookup find_sent_order(const std::string& client_id, const Json& order_name, const Json& price_total,
                                const std::string& archive_name, std::chrono::system_clock::time_point sent_at,
                                core::StopFlag cancel, const std::vector<std::string>& other_orders)
{
    SentOrderLookup lookup;
    const std::optional<Json> answer = fetch_from_server(client_id, std::chrono::seconds(5), cancel);
    // The lookup goes back as constructed here. Its state is set only after a list of orders has
    // been examined, so a failed request is not reported as not_found.
    if (!answer || !answer->is_object() || !values::member(*answer, "orders").is_array()) {
        log_line("orders", "заказ не проверен: история заказов недоступна");
        return lookup;
    }
    // The current time is taken after the fetch, so an order the server recorded while the request
    // was running is not cut off by the upper bound.
    std::optional<Json> order = _match_sent_order((*answer)["orders"], order_name, price_total, archive_name, sent_at,
                                                  std::chrono::system_clock::now(), other_orders);
    lookup.state = order ? SentOrderLookup::State::found : SentOrderLookup::State::not_found;
    if (order)
        lookup.order = std::move(*order);
    return lookup;
}

std::optional<std::vector<std::string>> listed_order_ids(const std::string& client_id, StopFlag stop)
{
    const std::optional<Json> answer = fetch_from_server(client_id, std::chrono::seconds(5), stop);
    // Nothing means the list could not be had; an empty vector means the server answered but named
    // no order ids. Callers can tell the two apart.
    if (!answer || !answer->is_object() || !values::member(*answer, "orders").is_array())
        return std::nullopt;
    std::vector<std::string> ids;
    for (const Json& entry : (*answer)["orders"]) {
        if (!entry.is_object())
            continue;
        const Json& id = values::member(entry, "order_id");
        if (id.is_null())
            continue;
        std::string text = values::to_text(id);
        // Drops repeats and keeps the order of the answer: ids 5, 7 and 5 give "5" and "7".
        if (!text.empty() && std::find(ids.begin(), ids.end(), text) == ids.end())
            ids.push_back(std::move(text));
    }
    return ids;
}

Json _empty()
{
    return Json{{"orders", Json::array()}, {"last_sync", nullptr}, {"total_orders", 0}, {"total_sum", 0}};
}

std::string _iso_utc(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    long fraction = static_cast<long>(micros % 1000000);
    // The remainder is negative for moments before 1970, so a second is borrowed. -1500000
    // microseconds split into -1 s and -500000, become -2 s and 500000, and print as
    // 23:59:58.500000.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm tm{};
    // gmtime_r fills the local tm; plain gmtime would share one static buffer between threads.
    gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = text;
    // Whole seconds get no fraction; otherwise it is padded to six digits, so 4200 microseconds
    // print as .004200.
    if (fraction != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", fraction);
        out += frac;
    }
    return out + "+00:00";
}

fs::path user_dir(const std::string& client_id)
{
    return galleries_store::user_dir(client_id);
}

std::string _current_client_id()
{
    return galleries_store::_current_client_id();
}

fs::path _history_path(const std::string& client_id)
{
    // An id of nothing but spaces stands for the current client. Since the trimmed id names the
    // folder, " 42 " and "42" share one file.
    std::string id = trim(client_id);
    if (id.empty())
        id = _current_client_id();
    return user_dir(id) / HISTORY_FILENAME;
}

Json _read_history(const std::string& client_id)
{
    try {
        // The path is worked out inside the try, so an exception on the way to the client's folder
        // also ends in the empty record.
        const std::optional<Json> stored = read_json_file(_history_path(client_id));
        if (!stored || !stored->is_object())
            return _empty();
        Json record = *stored;
        // Only the list is repaired; last_sync and the totals are returned as stored and may be
        // absent.
        ensure_orders_list(record);
        return record;
    } catch (const std::exception& e) {
        log_line("orders", std::string("кэш истории заказов не прочитан: ") + e.what());
        return _empty();
    }
}

bool _write_history(const Json& data, const std::string& client_id)
{
    try {
        // Mode 0600 lets only the owning user read and write the file, as it holds a client's
        // orders.
        write_json_atomic(_history_path(client_id), data, 0600);
        return true;
    } catch (const std::exception& e) {
        log_line("orders", std::string("кэш истории заказов не записан: ") + e.what());
        return false;
    }
}

Json load_cached_orders(const std::string& client_id)
{
    return _read_history(client_id);
}

namespace {

std::optional<Json> fetch(const std::string& client_id, std::chrono::seconds timeout, StopFlag stop, SyncFailure* why)
{
    // Gives std::nullopt so that each failure can be recorded and returned in one statement. why
    // may be null, as it is from fetch_from_server.
    const auto failed = [why](SyncFailure::Kind kind, int status = 0) {
        if (why)
            *why = SyncFailure{kind, status};
        return std::nullopt;
    };
    http::Response response;
    try {
        http::Request request;
        // The id is encoded because a raw & or # in it would end the parameter early.
        request.url = http::lab_base_url() + "/api/my-orders?client_id=" + http::percent_encode(client_id);
        request.options.timeout = timeout;
        request.options.user_agent = HISTORY_USER_AGENT;
        request.options.cancel = stop;
        // Closed after reading: the next call never arrives on it.
        request.own_connection = true;
        response = http::perform(request);
    } catch (const std::exception& e) {
        log_line("orders", std::string("история заказов не получена: ") + e.what());
        return failed(SyncFailure::Kind::no_answer);
    }
    // Anything outside 200 to 299 fails, a redirect that reaches this point included. The status
    // is passed on so the caller can tell a refusal from silence.
    if (response.status < 200 || response.status > 299)
        return failed(SyncFailure::Kind::status, response.status);
    std::optional<Json> answer = parse_json(response.body);
    if (!answer)
        return failed(SyncFailure::Kind::unreadable);
    // Any valid JSON passes, even a bare number; callers check for an object with a list of
    // orders.
    return answer;
}

} // namespace

std::optional<Json> fetch_from_server(const std::string& client_id, std::chrono::seconds timeout, StopFlag stop)
{
    return fetch(client_id, timeout, stop, nullptr);
}

Json sync_orders(const std::string& client_id, StopFlag stop, SyncFailure* why)
{
    // Cleared first, so a value left from an earlier call is not taken for a failure of this one.
    if (why)
        *why = SyncFailure{};
    const std::optional<Json> answer = fetch(client_id, std::chrono::seconds(5), stop, why);
    if (!answer)
        return _read_history(client_id);
    // An answer without its list of orders is unreadable, not an empty
    // history: the cache stays as it is.
    if (!answer->is_object() || !values::member(*answer, "orders").is_array()) {
        if (why)
            *why = SyncFailure{SyncFailure::Kind::unreadable, 0};
        return _read_history(client_id);
    }
    // Built from chosen members, so whatever else the server sends does not reach the cache.
    Json record = Json::object();
    record["orders"] = (*answer)["orders"];
    record["last_sync"] = _iso_utc(std::chrono::system_clock::now());
    // Only a missing member becomes 0; a value that is present is kept as it came, whatever its
    // kind.
    record["total_orders"] = answer->contains("total_orders") ? (*answer)["total_orders"] : Json(0);
    record["total_sum"] = answer->contains("total_sum") ? (*answer)["total_sum"] : Json(0);
    // The result is ignored on purpose: _write_history logs a failed write, and the caller still
    // gets the fresh orders.
    _write_history(record, client_id);
    return record;
}

} // namespace core::orders_history
