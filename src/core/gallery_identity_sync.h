#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/stop_flag.h"

// Tells the lab server which account is the author of every stored gallery:
// a PUT of each gallery's stored settings through gallery_client's
// update_gallery, at most once per 24 hours per account. Runs on the main
// window's background job, never on the interface thread; writes only its
// marker "identity_sync.json" in the account folder.
namespace core::gallery_identity_sync {

inline constexpr long long SYNC_INTERVAL_SECONDS = 86400;
inline constexpr int DEFAULT_DAYS = 14;
inline constexpr const char* MARKER_FILENAME = "identity_sync.json";

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct BackfillOptions {
    bool force = false;            // ignore the marker
    core::StopFlag stop = nullptr; // checked between galleries and inside each request
    Clock clock;                   // the system clock when empty
    gallery_client::Timeouts timeouts;
};

// {"ok", "failed"} of this run, plus "skipped" ("нет входа" without a
// signed-in account, "уже синхронизировано" within 24 hours of the last
// run) when nothing was attempted. The identity is read once as the run
// starts and sent with every PUT. A marker "at" in the future counts as
// none. The marker is written when a run ends with a success or without a
// failure; a stopped run writes nothing.
Json backfill(const BackfillOptions& options = {});

std::filesystem::path _marker_path(const std::string& client_id);
Json _read_marker(const std::filesystem::path& path);
void _write_marker(const std::filesystem::path& path, const Json& payload);
// The PUT body of one stored record: name, source_folder, days (14 when
// missing or unusable), client_info, products.
Json _request_body(const Json& record);

} // namespace core::gallery_identity_sync
