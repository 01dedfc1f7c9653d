#pragma once

#include <filesystem>
#include <optional>

#include "core/json_io.h"

// The order manifest "manifest.json" at the top of an order folder: the one
// record of what the order holds ({"items": [...], "price_total": N}). Nothing
// is kept in memory; every call reads the file afresh. Callable from any
// thread.
namespace core::order_manifest {

inline constexpr const char* MANIFEST_FILENAME = "manifest.json";

// The manifest's path inside the order folder.
std::filesystem::path manifest_path(const std::filesystem::path& order_folder);

// A new record with exactly "items" (the stored list, or an empty one when
// the stored value is not a list) and "price_total" (the stored integer, else
// 0). No folder, no file, an unreadable, non-UTF-8 or non-JSON file or one
// that holds no object give the empty manifest. Never throws.
Json load_manifest(const std::optional<std::filesystem::path>& order_folder);

} // namespace core::order_manifest
