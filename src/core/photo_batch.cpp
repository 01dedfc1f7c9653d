#include "core/photo_batch.h"

#include <optional>
#include <stdexcept>
#include <system_error>

#include <QUuid>

#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"

namespace core::photo_batch {

namespace of = core::order_folder;

namespace {

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

} // namespace

std::size_t Plan::file_count() const
{
    std::size_t count = 0;
    for (const PlannedPosition& position : positions)
        count += position.copies.size();
    return count;
}

HandOverResult save_to_order(const Plan& plan, const Progress& progress, core::StopFlag cancel)
{
    HandOverResult result;
    // A copy that cannot be measured leaves the batch's size unknown, and an
    // unknown size is never taken for 0 against the limit.
    std::uint64_t size = 0;
    for (const PlannedPosition& position : plan.positions)
        for (const auto& [copy, copies] : position.copies) {
            std::error_code ec;
            const auto bytes = fs::file_size(copy, ec);
            if (ec) {
                result.error = of::UNKNOWN_BATCH_SIZE;
                return result;
            }
            size += bytes;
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

    std::optional<fs::path> order_folder = of::get_current_order_folder();
    if (!order_folder) {
        order_folder = of::create_order_folder();
        if (!order_folder) {
            result.error = "Не удалось создать папку заказа.";
            return result;
        }
        of::set_current_order_folder(order_folder->filename().string());
    }

    const fs::path staging =
        of::get_work_folder() / ("photo_staging_" + QUuid::createUuid().toString(QUuid::Id128).toStdString());
    std::optional<fs::path> batch;
    try {
        fs::create_directories(staging);
        // Every file of the batch is copied in one parallel run; the items are
        // built from what was copied.
        std::vector<core::files::CopyPair> pairs;
        pairs.reserve(plan.file_count());
        for (const PlannedPosition& position : plan.positions) {
            const fs::path target = staging / position.folder_name;
            fs::create_directories(target);
            for (const auto& [copy, copies] : position.copies)
                pairs.push_back({copy, target / copy.filename()});
        }
        const auto total = static_cast<std::int64_t>(pairs.size());
        const std::vector<std::optional<std::string>> outcomes =
            core::files::copy_files_preserving(pairs, 0, cancel, [&](std::size_t n) {
                if (progress)
                    progress(static_cast<std::int64_t>(n), total);
            });
        if (core::stop_requested(cancel))
            throw std::runtime_error(core::files::STOPPED_TEXT);

        Json items = Json::array();
        std::int64_t delta = 0;
        std::size_t next = 0;
        for (const PlannedPosition& position : plan.positions) {
            Json files = Json::array();
            std::int64_t quantity = 0;
            for (const auto& [copy, copies] : position.copies) {
                const std::optional<std::string>& failure = outcomes[next++];
                if (failure) {
                    result.not_copied.push_back(core::files::to_utf8(copy.filename()) + ": " + *failure);
                    continue;
                }
                Json record = Json::object();
                record["name"] = core::files::to_utf8(copy.filename());
                record["copies"] = copies;
                files.push_back(std::move(record));
                quantity += copies;
            }
            if (files.empty())
                continue;
            Json item = Json::object();
            item["type"] = "photo";
            item["batch_folder"] = "";
            item["folder_name"] = position.folder_name;
            item["format"] = position.format;
            item["material"] = plan.material;
            item["paper_type"] = plan.paper_type;
            item["quantity"] = quantity;
            item["unit_price"] = position.unit_price;
            item["total_price"] = quantity * position.unit_price;
            item["files"] = std::move(files);
            delta += quantity * position.unit_price;
            items.push_back(std::move(item));
        }
        if (items.empty()) {
            remove_quietly(staging);
            result.error = "Не удалось скопировать ни одной фотографии.";
            return result;
        }
        batch = of::next_photo_folder(*order_folder);
        if (!batch) {
            remove_quietly(staging);
            result.error = "Не удалось создать папку партии в заказе.";
            return result;
        }
        // The numbered folder is reserved by next_photo_folder; the staged
        // batch takes its place in one rename.
        fs::remove(*batch);
        fs::rename(staging, *batch);
        const std::string batch_name = batch->filename().string();
        for (Json& item : items)
            item["batch_folder"] = batch_name;
        std::string error;
        if (!core::order_manifest::append_items(*order_folder, items, delta, &error)) {
            remove_quietly(*batch);
            result.error = "Не удалось записать manifest.json" + (error.empty() ? std::string() : ": " + error);
            return result;
        }
        result.ok = true;
        result.batch_folder = *batch;
    } catch (const std::exception& e) {
        remove_quietly(staging);
        if (batch)
            remove_quietly(*batch);
        result.error = core::files::error_text(e);
    }
    return result;
}

} // namespace core::photo_batch
