/*
 * Turns photo packages into priced order items and brings the staged copy into the order together
 * with them. items_of() and unpriced_formats() ask the same price function for the same material,
 * so a format the second one names is one whose items would carry a price of 0 or less.
 * hand_over() checks the copy and then its size, leaves the move and the manifest to
 * order_batch::move_into_order(), and turns the reported failure into an outcome and a text.
 */
#include "core/big_order_batch.h"

#include <set>
#include <system_error>
#include <utility>

#include "core/order_manifest.h"
#include "core/photo_prices.h"

namespace core::big_order_batch {

namespace of = core::order_folder;
namespace pp = core::photo_package;

order_batch::Items items_of(const std::vector<pp::PhotoPackage>& packages, const std::string& paper)
{
    order_batch::Items made;
    for (const pp::PhotoPackage& package : packages) {
        for (const pp::PackagePosition& position : package.positions) {
            // The quantity is the number of files: 12 photos at a unit price of 15 make an item of
            // 180 and raise delta by 180. The loop keeps delta equal to the sum of the items'
            // total_price.
            const auto count = static_cast<std::int64_t>(position.files.size());
            if (count == 0)
                continue;
            const std::int64_t unit = core::photo_prices::get_photo_unit_price(position.format, MATERIAL);
            Json item = Json::object();
            item["type"] = "photo";
            item["batch_folder"] = "";
            item["folder_name"] = position.format;
            item["format"] = position.format;
            item["package_index"] = package.index();
            item["package_name"] = package.name;
            item["material"] = MATERIAL;
            item["paper_type"] = paper;
            item["quantity"] = count;
            item["unit_price"] = unit;
            item["total_price"] = count * unit;
            made.delta += count * unit;
            made.items.push_back(std::move(item));
        }
    }
    return made;
}

std::vector<std::string> unpriced_formats(const std::vector<pp::PhotoPackage>& packages)
{
    std::vector<std::string> unpriced;
    // The order of the tests below matters. A position without files must not enter its format
    // here, or a later position of that format with photos would be passed over; and as the insert
    // comes before the price lookup, each format is looked up once.
    std::set<std::string> seen;
    for (const pp::PhotoPackage& package : packages)
        for (const pp::PackagePosition& position : package.positions)
            if (!position.files.empty() && seen.insert(position.format).second &&
                core::photo_prices::get_photo_unit_price(position.format, MATERIAL) <= 0)
                unpriced.push_back(position.format);
    return unpriced;
}

of::SizeCheck check_size(std::uint64_t new_size)
{
    of::SizeCheck check = of::check_order_size_limit(new_size);
    // The extra comparison can only make the verdict stricter. With a max_size of 100, a batch of
    // 120 is refused even if the order's own check let it through, and one of exactly 100 may
    // pass.
    check.ok = check.ok && new_size <= check.max_size;
    return check;
}

HandOverResult hand_over(const fs::path& staging, order_batch::Items items, const CheckSize& check,
                         const order_batch::AppendItems& append)
{
    HandOverResult result;
    std::error_code ec;
    // An error while looking counts as no folder. The outcome needs no setting on this path, as it
    // starts out as failed.
    if (!fs::is_directory(staging, ec)) {
        result.error = "Копия партии не найдена. Очистите вкладку и выберите папку снова.";
        return result;
    }
    const std::optional<std::uint64_t> bytes = of::get_total_size(staging);
    // A size that can't be measured skips both checks and takes the verdict of
    // unknown_batch_size(); otherwise the caller's check goes before check_size().
    const of::SizeCheck size = !bytes ? of::unknown_batch_size() : check ? check(*bytes) : check_size(*bytes);
    if (size.error || !size.ok) {
        result.outcome = Outcome::limit;
        // `*bytes` is read only when size.error is empty, so this line relies on
        // unknown_batch_size() carrying an error.
        result.error = size.error ? *size.error : of::size_limit_text(size, *bytes, of::LimitWording::big_upload);
        return result;
    }
    // No item: the order's manifest stays as it is.
    const order_batch::AppendItems append_some = [&append](const fs::path& order, const Json& list, std::int64_t delta,
                                                           std::string* error) {
        // Returning true reports a successful append, so a batch without items isn't treated as a
        // manifest failure.
        if (list.empty())
            return true;
        return append ? append(order, list, delta, error)
                      : core::order_manifest::append_items(order, list, delta, error);
    };
    const order_batch::MoveResult moved =
        order_batch::move_into_order(staging, order_batch::Kind::big_order, items.items, items.delta, append_some);
    // Copied before the outcome is sorted out, so a refused batch can name its order too.
    result.order_folder = moved.order_folder;
    // Only `none` changes the outcome and fills batch_folder; the other cases leave it at failed
    // and add a reason. A new Failed value needs its own case here, or the caller gets a failure
    // with an empty text.
    switch (moved.failed) {
    case order_batch::Failed::none:
        result.outcome = Outcome::added;
        result.batch_folder = moved.batch_folder;
        break;
    case order_batch::Failed::unpriced:
        result.error = moved.error;
        break;
    case order_batch::Failed::order_folder:
        result.error = "Не удалось создать папку заказа.";
        break;
    case order_batch::Failed::batch_folder:
        result.error = "Не удалось создать папку партии.";
        break;
    case order_batch::Failed::move:
        result.error = "Не удалось перенести партию в заказ: " + moved.detail;
        break;
    case order_batch::Failed::manifest:
        result.error = "Не удалось записать манифест.";
        break;
    }
    return result;
}

} // namespace core::big_order_batch
