/*
 * Reads loosely typed draft values into numbers, texts and photo paths. The value readers test for
 * emptiness first and only then look at the type, so each kind of empty value is treated alike.
 * draft_photo also depends on the thread's gallery folder, which must be set by a living
 * GalleryFolderScope before the call.
 */
#include "idml_generator/draft_values.h"

#include <QString>

#include "core/file_ops.h"
#include "core/values.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {

namespace fs = std::filesystem;

// The emptiness test comes first, so a stored 0 gives `missing` too: with `missing` 1.0 the result
// is 1.0. nullopt is kept for values that are present but unreadable.
std::optional<double> draft_number(const Json& value, double missing)
{
    if (!core::values::truthy(value))
        return missing;
    // Only true can get here, as false was caught above.
    if (value.is_boolean())
        return 1.0;
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return parse_number(strip_unicode_space(value.get_ref<const std::string&>()));
    return std::nullopt;
}

std::string draft_text(const Json& value)
{
    if (!core::values::truthy(value))
        return {};
    if (value.is_string())
        return value.get<std::string>();
    return core::values::to_text(value);
}

std::string frame_book_note(const Json& frame)
{
    const Json& book = core::values::member(frame, FRAME_BOOK);
    if (!book.is_object())
        return {};
    const std::string draft = draft_text(core::values::member(book, "draft"));
    const std::string customer = draft_text(core::values::member(book, "customer"));
    if (draft.empty())
        return {};
    return " (книга «" + draft + "»" + (customer.empty() ? std::string() : ", покупатель " + customer) + ")";
}

std::string unicode_lower(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string path_suffix(const fs::path& path)
{
    const std::string name = core::files::to_utf8(path.filename());
    const std::size_t dot = name.rfind('.');
    // "a.b.jpg" gives ".jpg", while ".jpg" and "name." give "".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return name.substr(dot);
}

std::string path_stem(const fs::path& path)
{
    const std::string name = core::files::to_utf8(path.filename());
    return name.substr(0, name.size() - path_suffix(path).size());
}

namespace {
// Null while no scope lives on this thread; draft_photo then accepts only the photo folder.
thread_local const fs::path* t_gallery_folder = nullptr;
} // namespace

GalleryFolderScope::GalleryFolderScope(const fs::path& folder) : _folder(folder), _outer(t_gallery_folder)
{
    // Points at the scope's own copy of the path, so scopes must end in reverse order of their
    // creation, on the thread that made them.
    t_gallery_folder = &_folder;
}

GalleryFolderScope::~GalleryFolderScope()
{
    t_gallery_folder = _outer;
}

std::optional<fs::path> draft_photo(const fs::path& photos_dir, const Json& abs_path, const Json& filename,
                                    bool trusted_abs_path)
{
    const std::string given = draft_text(abs_path);
    if (!given.empty()) {
        const fs::path p = core::files::from_utf8(given);
        std::error_code ec;
        const auto inside_allowed = [&](auto&& test) {
            return test(p, photos_dir) || (t_gallery_folder && test(p, *t_gallery_folder));
        };
        if (trusted_abs_path ? fs::is_regular_file(p, ec) : inside_allowed([](const fs::path& a, const fs::path& b) {
                return core::files::is_regular_file_inside(a, b);
            }))
            return p;
        // Only picks the wording of the warning; the lookup by name follows either way.
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // existing.
        const bool exists = fs::exists(fs::symlink_status(p, ec));
        if (exists && !trusted_abs_path &&
            !inside_allowed([](const fs::path& a, const fs::path& b) { return core::files::is_inside(a, b); }))
            warn("absPath вне папки фото, фото ищется по имени: " + given);
        else
            warn("absPath не найден, фото ищется по имени: " + given);
    }
    return _photo_path(photos_dir, filename);
}

} // namespace idml
