/*
 * Holds the canvas order as a list of positions and works out counts, prices and the manifest from
 * that list at each call, with no stored totals to keep in step. Both ways of adding photos end in
 * add_position, which finishes its checks before it changes the list. The folder form only gathers
 * candidate files first. canvas_item gives the order's own manifest and the batch hand-over the
 * same item layout.
 */
#include "core/canvas_order.h"

#include <algorithm>
#include <system_error>

#include "core/file_names.h"
#include "core/photo_prices.h"

namespace core::canvas_order {

namespace {

bool ends_with(const std::string& text, std::string_view end)
{
    // The size test must come first: for "jpg" against ".jpeg" the start 3 - 5 would wrap round to
    // a huge position and compare would throw out_of_range.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files of `folder` whose names end in `suffix` (case as written): the
// folder's own first, then those below its sub-folders, in walk order.
void gather(const fs::path& folder, std::string_view suffix, std::vector<fs::path>& out)
{
    std::vector<fs::path> deeper;
    std::error_code ec;
    // Sub-folders that deny access are passed over. Any other error ends the walk without a
    // report, and the files found so far are kept.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // Only the name is tested here, so a folder called "x.jpg" is gathered too; add_position
        // drops it with its regular-file test.
        if (!ends_with(it->path().filename().native(), suffix))
            continue;
        (it.depth() == 0 ? out : deeper).push_back(it->path());
    }
    out.insert(out.end(), deeper.begin(), deeper.end());
}

} // namespace

bool is_canvas_format(const std::string& format)
{
    return std::any_of(CANVAS_FORMATS.begin(), CANVAS_FORMATS.end(), [&](const char* f) { return format == f; });
}

std::int64_t unit_price_of(const std::string& format)
{
    // A failed lookup becomes 0 so that totals and the manifest can still be built.
    try {
        return core::photo_prices::get_canvas_unit_price(format);
    } catch (const std::exception&) {
        return 0;
    }
}

Json canvas_item(const std::optional<std::string>& batch_folder, const std::string& folder_name,
                 const std::string& format, std::int64_t quantity, std::int64_t unit_price)
{
    Json item = Json::object();
    item["type"] = "canvas";
    // Without a batch folder the key is left out altogether, not written as null.
    if (batch_folder)
        item["batch_folder"] = *batch_folder;
    item["folder_name"] = folder_name;
    item["format"] = format;
    item["quantity"] = quantity;
    item["unit_price"] = unit_price;
    item["total_price"] = quantity * unit_price;
    return item;
}

CanvasPosition& CanvasOrder::add_position(const std::string& format, const std::vector<fs::path>& files)
{
    if (!is_canvas_format(format))
        throw ValueError("Неизвестный формат: " + format);
    std::vector<fs::path> kept;
    for (const fs::path& file : files) {
        std::error_code ec;
        if (fs::is_regular_file(file, ec) && core::file_names::is_jpeg_name(file.filename().native()))
            kept.push_back(file);
    }
    if (kept.empty())
        throw ValueError("Нет JPG/JPEG в выбранных файлах");
    const auto count = static_cast<std::int64_t>(kept.size());
    // The limit is tested on the kept files only, and the addition is taken whole or refused
    // whole. With 98 canvases in the order, 2 more make 100 and pass, while 3 more make 101 and
    // throw.
    if (exceeds_limit(count))
        throw OverflowError("Превышен лимит " + std::to_string(MAX_CANVASES) + ". Сейчас: " +
                            std::to_string(total_canvases()) + ", добавляется: " + std::to_string(count) + ".");
    // A format has one position: adding 3 photos to an A4 position of 5 makes it 8, and the folder
    // of the new files is not recorded.
    for (CanvasPosition& position : positions) {
        if (position.format == format) {
            position.photo_count += count;
            return position;
        }
    }
    positions.push_back(CanvasPosition{format, kept.front().parent_path(), count});
    return positions.back();
}

CanvasPosition& CanvasOrder::add_position_from_folder(const std::string& format, const fs::path& folder)
{
    // Tested before the walk, so an unknown format is refused without reading a possibly large
    // folder tree.
    if (!is_canvas_format(format))
        throw ValueError("Неизвестный формат: " + format);
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        // The order of the two calls decides which file comes first, and with it the folder of a
        // new position. With "b/1.jpg" and "2.jpeg" under the chosen folder, the first file is
        // "b/1.jpg" and the position records the sub-folder b.
        gather(folder, ".jpg", files);
        gather(folder, ".jpeg", files);
    }
    return add_position(format, files);
}

bool CanvasOrder::exceeds_limit(std::int64_t new_count) const
{
    return total_canvases() + new_count > MAX_CANVASES;
}

void CanvasOrder::clear()
{
    positions.clear();
}

bool CanvasOrder::is_empty() const
{
    return positions.empty();
}

std::size_t CanvasOrder::size() const
{
    return positions.size();
}

std::int64_t CanvasOrder::total_canvases() const
{
    std::int64_t total = 0;
    for (const CanvasPosition& position : positions)
        total += position.photo_count;
    return total;
}

std::int64_t CanvasOrder::total_price() const
{
    std::int64_t total = 0;
    for (const CanvasPosition& position : positions)
        total += position.photo_count * unit_price_of(position.format);
    return total;
}

Json CanvasOrder::to_manifest() const
{
    Json items = Json::array();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const CanvasPosition& position = positions[i];
        // The number is the position's place in the list, counted from 1: index 0 gives
        // canvas_001, index 11 gives canvas_012.
        items.push_back(canvas_item(std::nullopt,
                                    "canvas_" + core::file_names::zero_padded(static_cast<std::int64_t>(i + 1), 3),
                                    position.format, position.photo_count, unit_price_of(position.format)));
    }
    Json manifest = Json::object();
    manifest["items"] = std::move(items);
    manifest["price_total"] = total_price();
    return manifest;
}

} // namespace core::canvas_order
