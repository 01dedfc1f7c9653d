#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_io.h"

// The in-memory photo-print order: one position per print format with the
// chosen photos and the copies of each, the paper and base material of the
// whole order, a ceiling of MAX_PHOTOS photos, and its counts and price. A
// plain value owned by the photo print tab and used on the interface thread.
namespace core::photo_order {

namespace fs = std::filesystem;

inline constexpr std::array<const char*, 4> PHOTO_FORMATS = {"10x15", "15x20", "20x30", "30x45"};
inline constexpr std::int64_t MAX_PHOTOS = 3000;
inline constexpr int MIN_COPIES = 1;
inline constexpr int MAX_COPIES = 999;

// A refused argument (unknown format, no JPEG among the files); what() is the
// Russian text shown to the user.
class ValueError final : public std::invalid_argument {
public:
    explicit ValueError(const std::string& message) : std::invalid_argument(message) {}
};

// The order's photo limit would be passed; what() is the Russian text.
class OverflowError final : public std::overflow_error {
public:
    explicit OverflowError(const std::string& message) : std::overflow_error(message) {}
};

// The text under which a photo's copies are stored: repeated separators made
// one, "." components dropped, no trailing separator; ".." and links kept, the
// disk not consulted ("a//./b/" -> "a/b", "/x/../y" -> "/x/../y", "" -> ".").
std::string path_key(const fs::path& path);

// A copy count from loose input: integers as they are, reals cut toward zero
// (+inf 999, -inf 1), booleans 0/1, text holding a signed whole decimal number;
// the result brought into 1..999. Nothing for anything else (null, NaN, other
// text, arrays, objects).
std::optional<int> copies_from(const Json& value);

// Copies per path key, kept in the order in which the keys were first stored
// (the draft writes them in that order).
class CopiesMap {
public:
    using Entry = std::pair<std::string, int>;

    std::optional<int> find(const std::string& key) const;
    // Stores the value, replacing an earlier one in its place.
    void set(const std::string& key, int copies);
    // Stores the value only when the key has none yet.
    void set_if_absent(const std::string& key, int copies);
    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }
    bool operator==(const CopiesMap& other) const { return _entries == other._entries; }

private:
    std::vector<Entry> _entries;
    std::unordered_map<std::string, std::size_t> _index;
};

struct PhotoPosition {
    std::string format;
    std::vector<fs::path> files;
    std::int64_t photo_count = 0;
    CopiesMap quantities; // path_key -> copies

    // Parent of the first file; "." when there is none.
    fs::path folder() const;
    // Stored copies of the photo, 1 when none are stored.
    int quantity_of(const fs::path& path) const;
    // Stores copies_from(qty), or 1 when it gives nothing.
    void set_quantity(const fs::path& path, const Json& qty);
    // Sum of quantity_of over every entry of `files` (twice-listed count twice).
    std::int64_t total_copies() const;
};

struct PhotoOrder {
    std::vector<PhotoPosition> positions;
    std::optional<std::string> paper_type;
    std::string material = "none";

    // Adds the JPEG files among `files` (existing regular files, links to them
    // included, suffix .jpg/.jpeg in any case) to the position of `format`,
    // made when missing, and returns that position (the reference lasts until
    // the next change of `positions`). Throws ValueError for a format outside
    // PHOTO_FORMATS or when no file is kept, OverflowError when the order
    // would pass MAX_PHOTOS; the order is unchanged after a throw.
    PhotoPosition& add_position(const std::string& format, const std::vector<fs::path>& files);
    // Older form of add_position taking one folder: every *.jpg, then every
    // *.jpeg (case as written) found in it and below it, unsorted. A name of
    // its own, so that a braced single file never lands here.
    PhotoPosition& add_position_from_folder(const std::string& format, const fs::path& folder);

    bool exceeds_limit(std::int64_t new_count = 0) const;
    void clear();
    bool is_empty() const;
    std::size_t size() const;
    std::int64_t total_photos() const;
    // Roubles: sum of each position's total_copies times its unit price for
    // the order's material (0 where no price is known).
    std::int64_t total_price() const;
    // {"items": [...photo items...], "price_total": total_price()}.
    Json to_manifest() const;
};

} // namespace core::photo_order
