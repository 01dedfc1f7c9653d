/*
 * Turns the photos waiting in the canvas working folder into a batch of the current order.
 * save_to_order lists each position's sub-folder through working_photos, gathers the positions
 * that have photos into one request and gives it to order_batch::copy_into_order. The request
 * carries a callback that prices the batch from the outcome of each copy. A listing failure or a
 * batch without photos is returned as an error before any copying starts.
 */
#include "core/canvas_batch.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <QString>

#include "core/canvas_order.h"
#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/order_batch.h"
#include "core/text_convert.h"

namespace core::canvas_batch {

namespace of = core::order_folder;

std::vector<fs::path> working_photos(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return files;
    // A failed open or increment sets ec, which ends the loop and is thrown after it. Each entry's
    // type test has its own type_ec, so one that cannot be examined is skipped without ending the
    // listing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && core::file_names::is_jpeg_name(it->path().filename().native()))
            files.push_back(it->path());
    }
    if (ec)
        throw fs::filesystem_error("listing the working folder", folder, ec);
    // Lower-cased as text (Cyrillic included), then compared code by code.
    const auto key = [](const fs::path& file) { return to_qpath(file.filename()).toLower(); };
    // Names that differ only in case, such as "A.jpg" and "a.jpg", have equal keys and keep their
    // listing order.
    std::stable_sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
    return files;
}

HandOverResult save_to_order(const std::vector<PlannedPosition>& positions, const Progress& progress, StopFlag cancel)
{
    HandOverResult result;
    order_batch::CopyRequest request;
    request.kind = order_batch::Kind::canvas;
    request.all_or_nothing = true;
    // Runs parallel to request.positions: both grow together, so outcomes[p] belongs to kept[p]
    // even when earlier positions were left out.
    std::vector<PlannedPosition> kept;
    try {
        const fs::path work = of::get_work_canvas_folder();
        for (const PlannedPosition& position : positions) {
            std::vector<fs::path> files = working_photos(work / position.format);
            if (files.empty())
                continue;
            request.positions.push_back({position.format, std::move(files)});
            kept.push_back(position);
        }
    } catch (const std::exception& e) {
        result.error = core::files::error_text(e);
        return result;
    }
    if (request.positions.empty()) {
        result.error = "В рабочей папке нет ни одной фотографии партии.";
        return result;
    }
    // One canvas item per position, priced over the photos copied (all of
    // them: a failed copy refuses the batch).
    request.items = [&](const order_batch::Outcomes& outcomes) {
        order_batch::Items made;
        for (std::size_t p = 0; p < kept.size(); ++p) {
            // An outcome without a value is a copied photo, one with a value a failure. Three
            // copies at a unit price of 500 give quantity 3 and add 1500 to delta.
            const std::int64_t copied = std::count(outcomes[p].begin(), outcomes[p].end(), std::nullopt);
            const std::string& format = kept[p].format;
            made.items.push_back(
                core::canvas_order::canvas_item(std::string(), format, format, copied, kept[p].unit_price));
            made.delta += copied * kept[p].unit_price;
        }
        return made;
    };
    // The callback refers to kept, which must stay alive and unchanged until this call returns.
    // The call stands outside the try above, so what it throws reaches the caller.
    order_batch::CopyResult copied = order_batch::copy_into_order(request, progress, cancel);
    result.ok = copied.ok;
    result.error = std::move(copied.error);
    result.failed = std::move(copied.failed);
    if (result.ok) {
        result.batch_folder = copied.batch_folder;
        result.items = std::move(copied.items);
        result.price_delta = copied.price_delta;
    }
    return result;
}

} // namespace core::canvas_batch
