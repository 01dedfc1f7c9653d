/*
 * Sends the stored settings of the galleries to the server again under one identity and counts
 * what succeeded and what failed. A run reads the identity, looks in the account's marker file for
 * a recent run, walks the store in its order and rewrites the marker at the end. That file is the
 * only state kept between runs, so removing it, or setting force, makes the next call send again.
 * A failed gallery is counted and the walk goes on; a cancellation ends it.
 */
#include "core/gallery_identity_sync.h"

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/http.h"
#include "core/order_folder.h"
#include "core/values.h"

namespace core::gallery_identity_sync {

namespace fs = std::filesystem;

namespace {

double seconds_of(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

std::string trimmed_text(const Json& value)
{
    // A falsy value gives the empty text, not its printed form, so backfill passes over a record
    // with a null token.
    return values::truthy(value) ? file_names::trim_unicode_space(values::to_text(value)) : std::string();
}

std::string text_or_empty(const Json& value)
{
    return values::truthy(value) ? values::to_text(value) : std::string();
}

bool stopped(const BackfillOptions& options)
{
    return core::stop_requested(options.stop);
}

} // namespace

fs::path _marker_path(const std::string& client_id)
{
    return galleries_store::user_dir(client_id) / MARKER_FILENAME;
}

Json _read_marker(const fs::path& path)
{
    const std::optional<Json> stored = read_json_file(path);
    // A damaged marker, or one holding another JSON type, reads as empty: the account then counts
    // as never synchronized.
    if (!stored || !stored->is_object())
        return Json::object();
    return *stored;
}

void _write_marker(const fs::path& path, const Json& payload)
{
    try {
        files::ensure_dir(path.parent_path(), 0700);
        write_json_in_place(path, payload, 0600);
    } catch (const std::exception&) {
        // The next start finds no marker, or the previous one.
    }
}

Json _request_body(const Json& record)
{
    Json body = Json::object();
    body["name"] = text_or_empty(values::member(record, "name"));
    body["source_folder"] = text_or_empty(values::member(record, "source_folder"));
    const Json& days = values::member(record, "days");
    // A boolean is turned away before the conversion, so true cannot pass as a number of days. 30
    // stays 30; true, 0 and unusable text become 14.
    std::optional<std::int64_t> whole = days.is_boolean() ? std::nullopt : values::to_int(days);
    body["days"] = (whole && *whole != 0) ? *whole : DEFAULT_DAYS;
    body["client_info"] = text_or_empty(values::member(record, "client_info"));
    const Json& products = values::member(record, "products");
    body["products"] = values::truthy(products) ? products : Json::array();
    return body;
}

Json backfill(const BackfillOptions& options)
{
    const auto now = [&] { return options.clock ? options.clock() : std::chrono::system_clock::now(); };
    // One identity for the whole run, read as it starts.
    const gallery_client::Identity identity = gallery_client::client_identity();
    if (identity.client_id.empty())
        return Json{{"ok", 0}, {"failed", 0}, {"skipped", "нет входа"}};
    const fs::path marker = _marker_path(identity.client_id);

    if (!options.force) {
        const Json stored = _read_marker(marker);
        const Json& at = values::member(stored, "at");
        if (values::truthy(at)) {
            const std::optional<double> last = at.is_boolean() ? std::nullopt : values::to_double(at);
            // The -1 of an unusable time fails the range test below, so the run goes ahead. An
            // elapsed 86399 s skips, exactly 86400 s runs.
            const double elapsed = last ? seconds_of(now()) - *last : -1;
            // A time ahead of the clock is no run that happened: it counts as none.
            if (last && elapsed >= 0 && elapsed < static_cast<double>(SYNC_INTERVAL_SECONDS))
                return Json{{"ok", 0}, {"failed", 0}, {"skipped", "уже синхронизировано"}};
        }
    }

    gallery_client::CallOptions call;
    call.cancel = options.stop;
    call.timeouts = options.timeouts;
    int ok = 0;
    int failed = 0;
    for (const Json& record : galleries_store::load_galleries()) {
        if (stopped(options))
            return Json{{"ok", ok}, {"failed", failed}};
        const std::string token = trimmed_text(values::member(record, "token"));
        if (token.empty())
            continue;
        try {
            gallery_client::update_gallery(identity, token, _request_body(record), call);
            ++ok;
        } catch (const http::CancelledError&) {
            // Caught ahead of the general handler: a cancel ends the run and is not counted as a
            // failure.
            return Json{{"ok", ok}, {"failed", failed}};
        } catch (const std::exception&) {
            ++failed;
        }
    }
    // With 0 sent and 3 failed the old marker stays and the next call tries again; with 2 sent and
    // 1 failed it is renewed, and the failed one waits out the interval.
    if (ok > 0 || failed == 0)
        _write_marker(marker, Json{{"at", seconds_of(now())}, {"ok", ok}, {"failed", failed}});
    return Json{{"ok", ok}, {"failed", failed}};
}

} // namespace core::gallery_identity_sync
