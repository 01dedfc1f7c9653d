/*
 * Keeps a photo-print order in memory: it admits JPEG files under a print format, tracks copies
 * per photo and derives counts, a price and a manifest. Files enter through add_position, where
 * the folder variant ends too, so one place applies the file and limit checks before the order
 * changes. Copies are stored under path_key, which lets different spellings of a path reach the
 * same count, and loose JSON quantities are clamped by copies_from on the way in. Prices are
 * worked out anew on each call, but photo_count is stored and must be kept in step with files.
 */
#include "core/photo_order.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/file_names.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"

namespace core::photo_order {

namespace {

bool is_photo_format(const std::string& format)
{
    // The std::string on the left makes this a comparison of characters, not of pointers. The
    // match is exact, so "10X15" or a name with blanks is refused.
    return std::any_of(PHOTO_FORMATS.begin(), PHOTO_FORMATS.end(), [&](const char* f) { return format == f; });
}

bool has_jpeg_suffix(const fs::path& path)
{
    return core::file_names::is_jpeg_name(path.filename().native());
}

bool ends_with(const std::string& text, std::string_view end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int clamp_copies(long double value)
{
    // Both bounds are tested in long double before the cast, because converting an infinity or a
    // value outside int is undefined. NaN would pass both tests, so callers must rule it out
    // first, as copies_from does.
    if (value < MIN_COPIES)
        return MIN_COPIES;
    if (value > MAX_COPIES)
        return MAX_COPIES;
    return static_cast<int>(value);
}

// A whole decimal number with optional sign and blanks around it; nothing
// otherwise. Numbers too long for 64 bits come back as +-infinity so that
// they still clamp to the right bound.
std::optional<long double> whole_number_text(const std::string& raw)
{
    std::string text = core::file_names::trim_unicode_space(raw);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    if (pos == text.size())
        return std::nullopt;
    // Digits add up in floating point, so a long number loses precision instead of wrapping round:
    // "12" goes 0, 1, 12, while twenty nines give about 1e20, which clamps to 999.
    long double value = 0;
    for (; pos < text.size(); ++pos) {
        if (text[pos] < '0' || text[pos] > '9')
            return std::nullopt;
        value = value * 10 + (text[pos] - '0');
    }
    return negative ? -value : value;
}

} // namespace

std::string path_key(const fs::path& path)
{
    const std::string& text = path.native();
    bool absolute = !text.empty() && text.front() == '/';
    // The leading slash is put in before the loop because splitting yields only an empty part
    // there. For "/x//y" the key starts as "/", takes x without a second slash, skips the empty
    // part and becomes "/x/y".
    std::string key = absolute ? "/" : "";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = text.find('/', pos);
        if (next == std::string::npos)
            next = text.size();
        std::string_view part(text.data() + pos, next - pos);
        if (!part.empty() && part != ".") {
            if (!key.empty() && key.back() != '/')
                key += '/';
            key += part;
        }
        pos = next + 1;
    }
    return key.empty() ? "." : key;
}

std::optional<int> copies_from(const Json& value)
{
    if (value.is_boolean())
        return clamp_copies(value.get<bool>() ? 1 : 0);
    // Unsigned values are read as 64-bit unsigned: 18446744073709551615 read as signed would turn
    // into -1 and clamp to 1 instead of 999.
    if (value.is_number_integer())
        return value.is_number_unsigned() ? clamp_copies(static_cast<long double>(value.get<std::uint64_t>()))
                                          : clamp_copies(static_cast<long double>(value.get<std::int64_t>()));
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isnan(d))
            return std::nullopt;
        // Cutting comes before clamping: 2.9 gives 2, while 0.9 gives 0 and is then raised to 1.
        // Infinities pass through trunc unchanged and land on a bound.
        return clamp_copies(std::trunc(static_cast<long double>(d)));
    }
    if (value.is_string()) {
        if (auto number = whole_number_text(value.get<std::string>()))
            return clamp_copies(*number);
    }
    return std::nullopt;
}

std::optional<int> CopiesMap::find(const std::string& key) const
{
    auto it = _index.find(key);
    if (it == _index.end())
        return std::nullopt;
    return _entries[it->second].second;
}

void CopiesMap::set(const std::string& key, int copies)
{
    // _index holds each key's position in _entries. The size before the append is the slot a new
    // entry will take, so both containers must grow together, and removing or reordering entries
    // would make the stored positions wrong.
    auto [it, inserted] = _index.try_emplace(key, _entries.size());
    if (inserted)
        _entries.emplace_back(key, copies);
    else
        _entries[it->second].second = copies;
}

void CopiesMap::set_if_absent(const std::string& key, int copies)
{
    if (_index.try_emplace(key, _entries.size()).second)
        _entries.emplace_back(key, copies);
}

fs::path PhotoPosition::folder() const
{
    if (files.empty())
        return ".";
    fs::path parent = files.front().parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

int PhotoPosition::quantity_of(const fs::path& path) const
{
    // The lookup goes through the same path_key as the store, so a count set for "a//b.jpg" is
    // found for "a/b.jpg".
    return quantities.find(path_key(path)).value_or(1);
}

void PhotoPosition::set_quantity(const fs::path& path, const Json& qty)
{
    // Input that cannot be read as a count replaces an earlier count with 1; it does not leave the
    // old one standing.
    quantities.set(path_key(path), copies_from(qty).value_or(MIN_COPIES));
}

std::int64_t PhotoPosition::total_copies() const
{
    std::int64_t total = 0;
    for (const auto& file : files)
        total += quantity_of(file);
    return total;
}

PhotoPosition& PhotoOrder::add_position(const std::string& format, const std::vector<fs::path>& files)
{
    if (!is_photo_format(format))
        throw ValueError("Неизвестный формат: " + format);
    // Filtering and the limit check work on this separate list, so the throws below happen before
    // positions is touched.
    std::vector<fs::path> kept;
    for (const auto& file : files) {
        std::error_code ec;
        // The error_code form turns an unreadable or missing path into false, so such a file is
        // dropped without ending the whole addition.
        if (fs::is_regular_file(file, ec) && has_jpeg_suffix(file))
            kept.push_back(file);
    }
    if (kept.empty())
        throw ValueError("Нет JPG/JPEG в выбранных файлах");
    auto n = static_cast<std::int64_t>(kept.size());
    if (exceeds_limit(n))
        throw OverflowError("Превышен лимит " + std::to_string(MAX_PHOTOS) + " фото. Сейчас: " +
                            std::to_string(total_photos()) + ", добавляется: " + std::to_string(n) + ".");
    for (auto& position : positions) {
        if (position.format != format)
            continue;
        for (const auto& file : kept) {
            position.files.push_back(file);
            // A photo that already has a count keeps it when added again, say 5 copies, although
            // its path is listed in files once more.
            position.quantities.set_if_absent(path_key(file), 1);
        }
        position.photo_count = static_cast<std::int64_t>(position.files.size());
        return position;
    }
    PhotoPosition position;
    position.format = format;
    position.files = kept;
    position.photo_count = n;
    for (const auto& file : kept)
        position.quantities.set_if_absent(path_key(file), 1);
    positions.push_back(std::move(position));
    return positions.back();
}

PhotoPosition& PhotoOrder::add_position_from_folder(const std::string& format, const fs::path& folder)
{
    // add_position repeats this test, but making it here refuses an unknown format before a
    // possibly long walk through the folder.
    if (!is_photo_format(format))
        throw ValueError("Неизвестный формат: " + format);
    std::vector<fs::path> jpg;
    std::vector<fs::path> jpeg;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        // Linked folders are not entered, as the option to follow them is not given. The first
        // error ends the walk, and the names gathered until then go on to add_position.
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().native();
            if (ends_with(name, ".jpg"))
                jpg.push_back(it->path());
            else if (ends_with(name, ".jpeg"))
                jpeg.push_back(it->path());
        }
    }
    // Directories whose names end in .jpg can be in this list; the regular-file test in
    // add_position drops them. An empty list, as from a missing folder, makes it throw ValueError.
    jpg.insert(jpg.end(), jpeg.begin(), jpeg.end());
    return add_position(format, jpg);
}

bool PhotoOrder::exceeds_limit(std::int64_t new_count) const
{
    // Reaching the limit is allowed: with 2990 photos stored, 10 more fit and 11 do not. Photos
    // are counted here, not copies.
    return total_photos() + new_count > MAX_PHOTOS;
}

void PhotoOrder::clear()
{
    positions.clear();
}

bool PhotoOrder::is_empty() const
{
    return positions.empty();
}

std::size_t PhotoOrder::size() const
{
    return positions.size();
}

std::int64_t PhotoOrder::total_photos() const
{
    std::int64_t total = 0;
    for (const auto& position : positions)
        total += position.photo_count;
    return total;
}

std::int64_t PhotoOrder::total_price() const
{
    std::int64_t total = 0;
    // The unit price depends on format and material; paper_type has no part in it.
    for (const auto& position : positions)
        total += position.total_copies() * core::photo_prices::get_photo_unit_price(position.format, material);
    return total;
}

Json PhotoOrder::to_manifest() const
{
    Json items = Json::array();
    // An absent and an empty paper type are treated alike, and the one value is written into every
    // item.
    std::string paper = paper_type && !paper_type->empty() ? *paper_type : "fuji_glossy";
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto& position = positions[i];
        std::int64_t quantity = position.total_copies();
        std::int64_t unit_price = core::photo_prices::get_photo_unit_price(position.format, material);
        Json item = Json::object();
        item["type"] = "photo";
        // The number is the position's place in the whole order, starting at 1, so a 15x20
        // position in second place becomes "15x20_Group2".
        item["folder_name"] = position.format + "_Group" + std::to_string(i + 1);
        item["format"] = position.format;
        item["material"] = material;
        item["paper_type"] = paper;
        item["quantity"] = quantity;
        item["unit_price"] = unit_price;
        item["total_price"] = quantity * unit_price;
        items.push_back(std::move(item));
    }
    Json manifest = Json::object();
    manifest["items"] = std::move(items);
    // total_price repeats the same products as the items above, so a change to the item formula
    // must be made there too or the sum will no longer match.
    manifest["price_total"] = total_price();
    return manifest;
}

} // namespace core::photo_order
