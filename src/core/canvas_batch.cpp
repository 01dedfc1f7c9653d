#include "core/canvas_batch.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <QString>
#include <QUuid>

#include "core/canvas_order.h"
#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_manifest.h"
#include "core/text_convert.h"

namespace core::canvas_batch {

namespace of = core::order_folder;

namespace {

void remove_quietly(const fs::path& path)
{
    for (const std::string& problem : core::files::remove_tree_lenient(path))
        core::log_error("canvas", "not removed: " + problem);
}

struct Staged {
    PlannedPosition position;
    std::vector<fs::path> files;
};

} // namespace

std::vector<fs::path> working_photos(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && core::file_names::is_jpeg_name(it->path().filename().native()))
            files.push_back(it->path());
    }
    if (ec)
        throw fs::filesystem_error("listing the working folder", folder, ec);
    // Lower-cased as text (Cyrillic included), then compared code by code.
    const auto key = [](const fs::path& file) { return to_qpath(file.filename()).toLower(); };
    std::stable_sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
    return files;
}

HandOverResult save_to_order(const std::vector<PlannedPosition>& positions, const Progress& progress,
                             core::StopFlag cancel)
{
    HandOverResult result;
    std::optional<fs::path> staging;
    std::optional<fs::path> made_order;
    std::optional<fs::path> batch;
    // Takes back everything this call made, newest first.
    const auto undo = [&](std::string reason) {
        if (batch)
            remove_quietly(*batch);
        if (staging)
            remove_quietly(*staging);
        if (made_order) {
            remove_quietly(*made_order);
            of::clear_current_order_folder();
        }
        result = HandOverResult{};
        result.error = std::move(reason);
    };
    try {
        const fs::path work = of::get_work_canvas_folder();
        std::vector<Staged> plan;
        std::uint64_t size = 0;
        std::int64_t total = 0;
        for (const PlannedPosition& position : positions) {
            Staged staged{position, working_photos(work / position.format)};
            if (staged.files.empty())
                continue;
            for (const fs::path& file : staged.files) {
                // A photo gone or changed since the listing: the batch's size
                // is unknown, never taken for 0.
                std::error_code ec;
                const auto bytes = fs::file_size(file, ec);
                if (ec) {
                    result.error = of::UNKNOWN_BATCH_SIZE;
                    return result;
                }
                size += bytes;
            }
            total += static_cast<std::int64_t>(staged.files.size());
            plan.push_back(std::move(staged));
        }
        if (plan.empty()) {
            result.error = "В рабочей папке нет ни одной фотографии партии.";
            return result;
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

        staging =
            of::get_work_folder() / ("canvas_staging_" + QUuid::createUuid().toString(QUuid::Id128).toStdString());
        fs::create_directories(*staging);
        // Every photo of the batch is copied in one parallel run; the items
        // count what was copied.
        std::vector<core::files::CopyPair> pairs;
        pairs.reserve(static_cast<std::size_t>(total));
        for (const Staged& staged : plan) {
            const fs::path target = *staging / staged.position.format;
            fs::create_directories(target);
            for (const fs::path& file : staged.files)
                pairs.push_back({file, target / file.filename()});
        }
        const std::vector<std::optional<std::string>> outcomes =
            core::files::copy_files_preserving(pairs, 0, cancel, [&](std::size_t n) {
                if (progress)
                    progress(static_cast<std::int64_t>(n), total);
            });
        if (core::stop_requested(cancel)) {
            undo(core::files::STOPPED_TEXT);
            return result;
        }
        Json items = Json::array();
        std::int64_t delta = 0;
        std::vector<std::string> failed;
        std::size_t next = 0;
        for (const Staged& staged : plan) {
            std::int64_t copied = 0;
            for (const fs::path& file : staged.files) {
                if (const std::optional<std::string>& failure = outcomes[next++])
                    failed.push_back(core::files::to_utf8(file.filename()) + ": " + *failure);
                else
                    ++copied;
            }
            const std::string& format = staged.position.format;
            items.push_back(
                core::canvas_order::canvas_item(std::string(), format, format, copied, staged.position.unit_price));
            delta += copied * staged.position.unit_price;
        }
        if (!failed.empty()) {
            undo("Не удалось скопировать " + std::to_string(failed.size()) + " фото.");
            result.failed = std::move(failed);
            return result;
        }

        std::optional<fs::path> order_folder = of::get_current_order_folder();
        if (!order_folder) {
            order_folder = of::create_order_folder();
            if (!order_folder) {
                undo("Не удалось создать папку заказа.");
                return result;
            }
            made_order = order_folder;
            of::set_current_order_folder(core::files::to_utf8(order_folder->filename()));
        }
        batch = of::next_canvas_folder(*order_folder);
        if (!batch) {
            undo("Не удалось создать папку партии в заказе.");
            return result;
        }
        // next_canvas_folder has reserved the number; the staged batch takes
        // the folder's place in one rename.
        fs::remove(*batch);
        fs::rename(*staging, *batch);
        staging.reset();
        const std::string batch_name = core::files::to_utf8(batch->filename());
        for (Json& item : items)
            item["batch_folder"] = batch_name;
        std::string error;
        if (!core::order_manifest::append_items(*order_folder, items, delta, &error)) {
            undo("Не удалось записать manifest.json" + (error.empty() ? std::string() : ": " + error));
            return result;
        }
        result.ok = true;
        result.batch_folder = *batch;
        result.items = std::move(items);
        result.price_delta = delta;
    } catch (const std::exception& e) {
        undo(core::files::error_text(e));
    }
    return result;
}

} // namespace core::canvas_batch
