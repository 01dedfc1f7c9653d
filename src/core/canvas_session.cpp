#include "core/canvas_session.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include <unistd.h>

#include "core/paths.h"

namespace core::canvas_session {
namespace fs = std::filesystem;

fs::path _session_path()
{
    return core::paths::get_app_data_dir() / std::string(_SESSION_FILENAME);
}

bool clear_canvas_order()
{
    try {
        fs::path path = _session_path();
        std::error_code ec;
        bool present = fs::exists(path, ec);
        if (ec)
            return false;
        return !present || ::unlink(path.c_str()) == 0 || errno == ENOENT;
    } catch (const std::exception&) {
        return false; // no data folder: nothing could be checked
    }
}

} // namespace core::canvas_session
