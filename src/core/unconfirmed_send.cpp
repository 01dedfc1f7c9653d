#include "core/unconfirmed_send.h"

#include <algorithm>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/values.h"

namespace core::unconfirmed_send {

namespace {

std::string folder_name_of(const Json& item)
{
    const Json& name = values::member(item, "folder_name");
    return name.is_string() ? name.get<std::string>() : std::string();
}

// Without batch names the send stands for the whole order as it was.
bool is_sent(const Attempt& attempt, const Json& item)
{
    if (attempt.folder_names.empty())
        return true;
    const std::string name = folder_name_of(item);
    return !name.empty() &&
           std::find(attempt.folder_names.begin(), attempt.folder_names.end(), name) != attempt.folder_names.end();
}

} // namespace

Attempt attempt_of(const fs::path& order_folder, const Json& client_id, const Json& order_info,
                   const std::string& archive_name, std::chrono::system_clock::time_point sent_at)
{
    Attempt attempt;
    attempt.order_folder = order_folder;
    attempt.client_id = client_id;
    attempt.order_name = values::member(order_info, "order_name");
    attempt.price_total = values::member(order_info, "price_total");
    attempt.archive_name = archive_name;
    attempt.sent_at = sent_at;
    const Json& items = values::member(order_info, "items");
    attempt.items = items.is_array() ? items : Json::array();
    if (items.is_array()) {
        for (const Json& item : items) {
            const std::string name = folder_name_of(item);
            if (!name.empty())
                attempt.folder_names.push_back(name);
        }
    }
    return attempt;
}

bool holds(const Attempt& attempt, const fs::path& order_folder)
{
    if (order_folder != attempt.order_folder)
        return false;
    const Json manifest = order_manifest::load_manifest(order_folder);
    return std::any_of(manifest["items"].begin(), manifest["items"].end(),
                       [&](const Json& item) { return is_sent(attempt, item); });
}

LeftOut leave_out(const Attempt& attempt)
{
    LeftOut out;
    Json manifest = order_manifest::load_manifest(attempt.order_folder);
    Json kept = Json::array();
    for (const Json& item : manifest["items"]) {
        if (!is_sent(attempt, item)) {
            kept.push_back(item);
            continue;
        }
        const std::string name = folder_name_of(item);
        const bool bare = !name.empty() && name != "." && name != ".." && fs::path(name).filename() == fs::path(name);
        if (!bare) {
            ++out.removed; // nothing of its own on disk to move
            continue;
        }
        // Out of the order folder first: whatever lies in it goes into the
        // next archive.
        const fs::path batch = attempt.order_folder / name;
        const fs::path aside =
            attempt.order_folder.parent_path() /
            (std::string(order_folder::REMOVED_PREFIX) + files::to_utf8(attempt.order_folder.filename()) + "_" + name);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(batch, ec))) {
            try {
                files::rename_no_replace(batch, aside);
                out.folders.push_back(aside);
            } catch (const fs::filesystem_error& e) {
                log_error("order", "sent batch not taken out of the order: " + files::describe(e));
                out.ok = false;
                kept.push_back(item);
                continue;
            }
        }
        ++out.removed;
    }
    out.order_empty = kept.empty();
    if (out.removed == 0)
        return out;
    manifest["items"] = kept;
    manifest["price_total"] = order_manifest::items_total(manifest);
    if (!order_manifest::save_manifest(attempt.order_folder, manifest))
        out.ok = false;
    return out;
}

} // namespace core::unconfirmed_send
