#include "core/order_manifest.h"

namespace core::order_manifest {

namespace fs = std::filesystem;

fs::path manifest_path(const fs::path& order_folder)
{
    return order_folder / MANIFEST_FILENAME;
}

Json load_manifest(const std::optional<fs::path>& order_folder)
{
    Json manifest = {{"items", Json::array()}, {"price_total", 0}};
    if (!order_folder)
        return manifest;
    const std::optional<Json> stored = read_json_file(manifest_path(*order_folder));
    if (!stored || !stored->is_object())
        return manifest;
    if (const auto items = stored->find("items"); items != stored->end() && items->is_array())
        manifest["items"] = *items;
    if (const auto total = stored->find("price_total"); total != stored->end() && total->is_number_integer())
        manifest["price_total"] = *total;
    return manifest;
}

} // namespace core::order_manifest
