/*
 * Turns a plan of photo prints into a copy request for core::order_batch and the outcome of each
 * copy into manifest items. save_to_order lists the files, hands over a callback that builds the
 * items once the outcomes are known, and carries the copy result over into its own.
 */
#include "core/photo_batch.h"

#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/order_batch.h"

namespace core::photo_batch {

// Counts files, not prints: a photo ordered 3 times adds 1.
std::size_t Plan::file_count() const
{
    std::size_t count = 0;
    for (const PlannedPosition& position : positions)
        count += position.copies.size();
    return count;
}

HandOverResult save_to_order(const Plan& plan, const Progress& progress, StopFlag cancel)
{
    HandOverResult result;
    order_batch::CopyRequest request;
    request.kind = order_batch::Kind::photo;
    // Empty positions go in too, and the files keep their order, because the callback looks
    // outcomes up by the plan's own indexes; leaving one out would shift the rest.
    for (const PlannedPosition& position : plan.positions) {
        order_batch::Position staged{position.folder_name, {}};
        for (const auto& [copy, copies] : position.copies)
            staged.files.push_back(copy);
        request.positions.push_back(std::move(staged));
    }
    // One photo item per position with the photos actually copied; a
    // position left without photos adds none.
    request.items = [&plan](const order_batch::Outcomes& outcomes) {
        order_batch::Items made;
        for (std::size_t p = 0; p < plan.positions.size(); ++p) {
            const PlannedPosition& position = plan.positions[p];
            Json files = Json::array();
            std::int64_t quantity = 0;
            for (std::size_t f = 0; f < position.copies.size(); ++f) {
                // A set outcome marks a photo that was not copied, so it is neither listed nor
                // charged.
                if (outcomes[p][f])
                    continue;
                const auto& [copy, copies] = position.copies[f];
                Json record = Json::object();
                record["name"] = core::files::to_utf8(copy.filename());
                record["copies"] = copies;
                files.push_back(std::move(record));
                // Prints are counted, not files: copies of 2 and 1 at a unit price of 15 give
                // quantity 3 and a total of 45.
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
            // delta has to equal the sum of the items' total_price values.
            made.delta += quantity * position.unit_price;
            made.items.push_back(std::move(item));
        }
        return made;
    };
    const order_batch::CopyResult copied = order_batch::copy_into_order(request, progress, cancel);
    result.ok = copied.ok;
    result.error = copied.error;
    result.not_copied = copied.failed;
    result.batch_folder = copied.batch_folder;
    return result;
}

} // namespace core::photo_batch
