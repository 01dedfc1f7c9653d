#include "core/order_batch.h"

#include <system_error>
#include <utility>

#include <QUuid>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_lock.h"
#include "core/order_manifest.h"
#include "core/text_convert.h"

namespace core::order_batch {

namespace of = core::order_folder;

namespace {

void remove_quietly(const fs::path& path)
{
    for (const std::string& problem : core::files::remove_tree_lenient(path))
        core::log_error("order_batch", "not removed: " + problem);
}

std::optional<fs::path> next_folder(Kind kind, const fs::path& order)
{
    switch (kind) {
    case Kind::photo:
        return of::next_photo_folder(order);
    case Kind::canvas:
        return of::next_canvas_folder(order);
    case Kind::big_order:
        return of::next_big_order_folder(order);
    }
    return std::nullopt;
}

const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::photo:
        return "photo";
    case Kind::canvas:
        return "canvas";
    case Kind::big_order:
        return "big_order";
    }
    return "batch";
}

// A print is never priced at 0: an item priced at 0 or less, or without a
// price, means its price list was not there.
bool all_priced(const Json& items)
{
    for (const Json& item : items) {
        const auto price = item.find("unit_price");
        if (price == item.end() || !price->is_number() || price->get<double>() <= 0)
            return false;
    }
    return true;
}

bool append_to_manifest(const fs::path& order, const Json& items, std::int64_t delta, std::string* error)
{
    return core::order_manifest::append_items(order, items, delta, error);
}

} // namespace

MoveResult move_into_order(const fs::path& staging, Kind kind, Json& items, std::int64_t delta,
                           const AppendItems& append)
{
    MoveResult result;
    // Held from the choice of the order to the manifest's write (and the
    // roll-back): no other writer of the order comes between.
    core::order_lock::OrderLock held;
    bool made = false;
    std::optional<fs::path> batch;
    bool moved = false;
    // Takes back what this call did, newest first.
    const auto fail = [&](Failed step, std::string reason, std::string detail = {}) {
        if (moved) {
            try {
                core::files::rename_no_replace(*batch, staging);
            } catch (const std::exception& e) {
                core::log_error("order_batch", std::string("batch not taken back: ") + core::files::error_text(e));
            }
        }
        if (batch) {
            std::error_code ec;
            fs::remove(*batch, ec); // only when empty: a batch not taken back stays in the order
        }
        if (made) {
            of::clear_current_order_folder();
            remove_quietly(result.order_folder);
        }
        result.failed = step;
        result.error = std::move(reason);
        result.detail = std::move(detail);
        result.batch_folder.clear();
        return result;
    };
    if (!all_priced(items))
        return fail(Failed::unpriced, UNPRICED_TEXT);
    const std::optional<fs::path> order = of::current_or_new_order_folder(&made, &held);
    if (!order)
        return fail(Failed::order_folder, core::order_manifest::NO_ORDER_FOLDER);
    result.order_folder = *order;
    batch = next_folder(kind, *order);
    if (!batch)
        return fail(Failed::batch_folder, "Не удалось создать папку партии в заказе.");
    try {
        // The number is reserved by its empty folder; the staged batch takes
        // its place in one rename.
        fs::remove(*batch);
        core::files::rename_no_replace(staging, *batch);
        moved = true;
    } catch (const std::exception& e) {
        const std::string detail = core::files::error_text(e);
        return fail(Failed::move, detail, detail);
    }
    const std::string batch_name = core::files::to_utf8(batch->filename());
    for (Json& item : items)
        item["batch_folder"] = batch_name;
    std::string error;
    if (!(append ? append : append_to_manifest)(*order, items, delta, &error))
        return fail(Failed::manifest,
                    "Не удалось записать manifest.json" + (error.empty() ? std::string() : ": " + error), error);
    result.batch_folder = *batch;
    return result;
}

CopyResult copy_into_order(const CopyRequest& request, const Progress& progress, StopFlag stop)
{
    CopyResult result;
    // The items of the whole batch, as if every file were copied, are priced
    // before anything is measured or copied.
    Outcomes planned(request.positions.size());
    for (std::size_t p = 0; p < request.positions.size(); ++p)
        planned[p].assign(request.positions[p].files.size(), std::nullopt);
    if (!all_priced(request.items(planned).items)) {
        result.error = UNPRICED_TEXT;
        return result;
    }
    Outcomes outcomes(request.positions.size());
    // A file that cannot be measured leaves the batch's size unknown, and an
    // unknown size is never taken for 0 against the limit; one that is no
    // longer there is simply not part of the batch.
    std::uint64_t size = 0;
    std::vector<std::size_t> pair_index; // the copy run's pair of each file that is there, by position
    for (std::size_t p = 0; p < request.positions.size(); ++p) {
        for (const fs::path& file : request.positions[p].files) {
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(file, ec);
            if (status.type() == fs::file_type::not_found) {
                outcomes[p].emplace_back(GONE_TEXT);
                continue;
            }
            const auto bytes = ec ? static_cast<std::uintmax_t>(-1) : fs::file_size(file, ec);
            if (ec) {
                result.error = of::UNKNOWN_BATCH_SIZE;
                return result;
            }
            size += bytes;
            outcomes[p].emplace_back(std::nullopt);
        }
    }
    const of::SizeCheck check = of::check_order_size_limit(size);
    if (check.error) {
        result.error = *check.error;
        return result;
    }
    if (!check.ok) {
        result.error = of::size_limit_text(check, size);
        return result;
    }

    const fs::path staging = of::get_work_folder() / (std::string(kind_name(request.kind)) + "_staging_" +
                                                      core::to_utf8(QUuid::createUuid().toString(QUuid::Id128)));
    bool staged = false;
    const auto fail = [&](std::string reason) {
        if (staged)
            remove_quietly(staging);
        result.ok = false;
        result.error = std::move(reason);
        return result;
    };
    try {
        fs::create_directories(staging);
        staged = true;
        // Every file of the batch is copied in one parallel run; the items
        // are built from what was copied.
        std::vector<core::files::CopyPair> pairs;
        for (std::size_t p = 0; p < request.positions.size(); ++p) {
            const Position& position = request.positions[p];
            const fs::path target = staging / position.folder_name;
            fs::create_directories(target);
            for (std::size_t f = 0; f < position.files.size(); ++f)
                if (!outcomes[p][f])
                    pairs.push_back({position.files[f], target / position.files[f].filename()});
        }
        const auto total = static_cast<std::int64_t>(pairs.size());
        const std::vector<std::optional<std::string>> copied =
            core::files::copy_files_preserving(pairs, 0, stop, [&](std::size_t n) {
                if (progress)
                    progress(static_cast<std::int64_t>(n), total);
            });
        if (core::stop_requested(stop))
            return fail(core::files::STOPPED_TEXT);
        std::size_t next = 0;
        for (std::size_t p = 0; p < request.positions.size(); ++p)
            for (std::size_t f = 0; f < outcomes[p].size(); ++f) {
                if (!outcomes[p][f])
                    outcomes[p][f] = copied[next++];
                if (outcomes[p][f])
                    result.failed.push_back(core::files::to_utf8(request.positions[p].files[f].filename()) + ": " +
                                            *outcomes[p][f]);
            }
        if (request.all_or_nothing && !result.failed.empty())
            return fail("Не удалось скопировать " + std::to_string(result.failed.size()) + " фото.");
        Items items = request.items(outcomes);
        if (items.items.empty())
            return fail("Не удалось скопировать ни одной фотографии.");
        const MoveResult moved = move_into_order(staging, request.kind, items.items, items.delta);
        if (!moved.ok())
            return fail(moved.error);
        staged = false;
        result.ok = true;
        result.batch_folder = moved.batch_folder;
        result.items = std::move(items.items);
        result.price_delta = items.delta;
    } catch (const std::exception& e) {
        return fail(core::files::error_text(e));
    }
    return result;
}

} // namespace core::order_batch
