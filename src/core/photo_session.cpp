/*
 * Turns a photo order into a JSON document on disk and back. Saving writes the order as it stands;
 * loading is lenient, skipping unusable positions and photos that are gone, so the order read back
 * may be smaller than the one saved. Photos are written as path_key text, and loading compares the
 * stored quantities with that same text to find the photo they belong to. Nothing is kept between
 * calls, so the file is the only link between a save and a later load.
 */
#include "core/photo_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/paths.h"
#include "core/values.h"

namespace core::photo_session {

namespace {

namespace fs = std::filesystem;
using core::photo_order::PhotoOrder;
using core::photo_order::PhotoPosition;

Json document_of(const PhotoOrder& order)
{
    Json doc = Json::object();
    // An unset paper type is written as null. Loading accepts only a text here, so null leaves the
    // new order's default in place.
    doc["paper_type"] = order.paper_type ? Json(*order.paper_type) : Json(nullptr);
    doc["material"] = order.material;
    Json positions = Json::array();
    for (const auto& position : order.positions) {
        Json element = Json::object();
        element["format"] = position.format;
        Json files = Json::array();
        for (const auto& file : position.files)
            files.push_back(core::photo_order::path_key(file));
        element["files"] = std::move(files);
        Json quantities = Json::object();
        for (const auto& [key, copies] : position.quantities)
            quantities[key] = copies;
        element["quantities"] = std::move(quantities);
        positions.push_back(std::move(element));
    }
    doc["positions"] = std::move(positions);
    return doc;
}

// One element of "positions", or nothing when it is to be skipped: no
// non-empty "files" (older drafts), a "format" that is missing or no bare
// folder name (it names a working folder), files that are not texts, or no
// file left on disk.
std::optional<PhotoPosition> position_of(const Json& element)
{
    if (!element.is_object())
        return std::nullopt;
    const Json& files = core::values::member(element, "files");
    if (!core::values::truthy(files) || !files.is_array())
        return std::nullopt;
    const Json& format = core::values::member(element, "format");
    if (!format.is_string() || !core::file_names::is_bare_name(format.get<std::string>()))
        return std::nullopt;
    PhotoPosition position;
    position.format = format.get<std::string>();
    for (const Json& text : files) {
        // An element that is no text drops the whole position, whereas a text whose photo is gone
        // drops only that photo.
        if (!text.is_string())
            return std::nullopt;
        fs::path path = core::files::from_utf8(text.get<std::string>());
        std::error_code ec;
        // With the error code passed in, a path that cannot be examined counts as absent instead
        // of throwing out of the load.
        if (fs::is_regular_file(path, ec))
            position.files.push_back(path);
    }
    if (position.files.empty())
        return std::nullopt;
    // Recounted rather than stored: a draft of three photos with one deleted since comes back with
    // a count of 2.
    position.photo_count = static_cast<std::int64_t>(position.files.size());
    const Json& quantities = core::values::member(element, "quantities");
    if (quantities.is_object()) {
        // Limits the quantities to photos still present. With {"a": 2, "b": 3} saved and b
        // deleted, only the 2 for a is considered.
        std::set<std::string> remaining;
        for (const auto& file : position.files)
            remaining.insert(core::photo_order::path_key(file));
        for (const auto& [name, value] : quantities.items()) {
            if (remaining.count(name) == 0)
                continue;
            // Asked first, so a value that copies_from turns down never reaches set_quantity.
            if (core::photo_order::copies_from(value))
                position.set_quantity(core::files::from_utf8(name), value);
        }
    }
    return position;
}

} // namespace

fs::path _session_path()
{
    return core::paths::get_app_data_dir() / SESSION_FILENAME;
}

bool save_photo_order(const PhotoOrder* order)
{
    if (!order)
        return false;
    Json doc = document_of(*order);
    try {
        // Inside the try, so a data folder that cannot be determined gives false here, while
        // loading and clearing let that exception out.
        fs::path path = _session_path();
        // Must come before the write, which needs the folder for its temporary file.
        core::paths::ensure_app_data_dir();
        // Through "<name>.tmp" and a rename: an interrupted write keeps the old draft.
        core::write_json_atomic(path, doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool save_photo_order(const PhotoOrder& order)
{
    return save_photo_order(&order);
}

PhotoOrder load_photo_order()
{
    PhotoOrder order;
    fs::path path = _session_path();
    struct stat st {};
    // Any failure to find the entry, not just its absence, gives the default order before a read
    // is tried.
    if (::lstat(path.c_str(), &st) != 0)
        return order;
    std::optional<Json> doc = core::read_json_file(path);
    if (!doc || !doc->is_object())
        return order;
    // Each member is judged alone: one of the wrong type leaves its own default and does not spoil
    // the others.
    const Json& paper = core::values::member(*doc, "paper_type");
    if (paper.is_string())
        order.paper_type = paper.get<std::string>();
    const Json& material = core::values::member(*doc, "material");
    if (material.is_string())
        order.material = material.get<std::string>();
    const Json& positions = core::values::member(*doc, "positions");
    if (positions.is_array()) {
        for (const Json& element : positions)
            if (auto position = position_of(element))
                order.positions.push_back(std::move(*position));
    }
    return order;
}

bool clear_photo_order()
{
    fs::path path = _session_path();
    struct stat st {};
    // Only ENOENT proves that no draft is there. After another error, such as a denied search of
    // the folder, it may still exist, so the answer is false. lstat looks at a symbolic link
    // itself, which matches unlink: the link is removed and its target stays.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    // Refused before unlink, whose treatment of directories differs between systems and
    // privileges.
    if (S_ISDIR(st.st_mode))
        return false;
    return ::unlink(path.c_str()) == 0;
}

} // namespace core::photo_session
