/*
 * Keeps the canvas order between uses as a JSON draft in the data folder. Saving writes the
 * format, source folder and count of each position. Loading passes each entry through position_of
 * and then through the canvas limit, so the order it returns can hold fewer positions than the
 * draft. Failures come back as false or as an empty order, and a draft with a few bad entries
 * still gives the good ones.
 */
#include "core/canvas_session.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/paths.h"
#include "core/values.h"

namespace core::canvas_session {
namespace fs = std::filesystem;
using core::canvas_order::CanvasOrder;
using core::canvas_order::CanvasPosition;

namespace {

// Prices are not stored: the order looks them up by format whenever a total is asked for.
Json document_of(const CanvasOrder& order)
{
    Json positions = Json::array();
    for (const CanvasPosition& position : order.positions) {
        Json entry = Json::object();
        entry["format"] = position.format;
        entry["folder"] = core::files::to_utf8(position.folder);
        entry["photo_count"] = position.photo_count;
        positions.push_back(std::move(entry));
    }
    Json doc = Json::object();
    doc["positions"] = std::move(positions);
    return doc;
}

// One entry of "positions", or nothing when it is to be skipped. The format
// names a sub-folder of the working folder, so it must be a bare name.
std::optional<CanvasPosition> position_of(const Json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    const Json& format = core::values::member(entry, "format");
    const Json& folder = core::values::member(entry, "folder");
    // A format such as "../x" would lead out of the working folder once it is joined to that path,
    // so it is refused here.
    if (!format.is_string() || !folder.is_string() || !core::file_names::is_bare_name(format.get<std::string>()))
        return std::nullopt;
    // A missing count stays 0 and passes this function; load_canvas_order then drops the entry
    // because it wants at least 1.
    std::int64_t count = 0;
    if (entry.contains("photo_count")) {
        const Json& raw = entry["photo_count"];
        if (!raw.is_number() && !raw.is_string())
            return std::nullopt;
        const std::optional<std::int64_t> value = core::values::to_int(raw);
        if (!value)
            return std::nullopt;
        count = *value;
    }
    return CanvasPosition{format.get<std::string>(), core::files::from_utf8(folder.get<std::string>()), count};
}

} // namespace

fs::path _session_path()
{
    return core::paths::get_app_data_dir() / std::string(SESSION_FILENAME);
}

bool save_canvas_order(const CanvasOrder* order)
{
    if (!order)
        return false;
    const Json doc = document_of(*order);
    try {
        const fs::path path = _session_path();
        // _session_path only computes the location, so the folder has to be made before the file
        // can be written into it.
        core::paths::ensure_app_data_dir();
        core::write_json_atomic(path, doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool save_canvas_order(const CanvasOrder& order)
{
    return save_canvas_order(&order);
}

CanvasOrder load_canvas_order()
{
    CanvasOrder order;
    std::optional<Json> doc;
    try {
        doc = core::read_json_file(_session_path());
    } catch (const std::exception&) {
        return order; // no data folder: no draft
    }
    if (!doc || !doc->is_object())
        return order;
    const Json& positions = core::values::member(*doc, "positions");
    if (!positions.is_array())
        return order;
    // Counts are held to what the tab itself allows: at least one canvas per
    // position and MAX_CANVASES in all; an entry past either is skipped.
    std::int64_t total = 0;
    for (const Json& entry : positions) {
        std::optional<CanvasPosition> position = position_of(entry);
        // The count is compared with what is left, not added to total first, so a huge number in
        // the draft cannot overflow the sum. After entries of 60 and 30, 10 are left: an entry of
        // 20 is skipped, and a later one of 10 still fits.
        if (!position || position->photo_count < 1 || position->photo_count > core::canvas_order::MAX_CANVASES - total)
            continue;
        total += position->photo_count;
        order.positions.push_back(std::move(*position));
    }
    return order;
}

bool clear_canvas_order()
{
    try {
        fs::path path = _session_path();
        std::error_code ec;
        bool present = fs::exists(path, ec);
        // A missing file is no error for exists; ec is set only when its presence could not be
        // found out, and then the draft is not reported as gone.
        if (ec)
            return false;
        // ENOENT counts as success because the file may vanish between the test and the unlink.
        // errno is read only after unlink has failed, when it holds that call's reason.
        return !present || ::unlink(path.c_str()) == 0 || errno == ENOENT;
    } catch (const std::exception&) {
        return false; // no data folder: nothing could be checked
    }
}

} // namespace core::canvas_session
