/*
 * Locates the picture files for a book's cover and vignette and writes the vignette's path into
 * the page records. Both lookups reduce the draft's key to a file name, build an ordered list of
 * folders and let search_folder try names in each until one is a regular file, so order decides
 * which file wins. Missing pictures are reported with warn and come back as nullopt, leaving the
 * caller to go on without them. _apply_vignette_paths works on page records already built, as it
 * changes their files in place.
 */
#include "idml_generator/cover_lookup.h"

#include <set>

#include "core/file_ops.h"
#include "core/values.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/warnings.h"

namespace idml {
namespace {

namespace fs = std::filesystem;
using core::values::member;
using core::values::truthy;

// Tried in this order, so a .jpg wins over a .png of the same stem unless the key itself names
// .png.
const std::vector<std::string> FIXED_EXTENSIONS{".jpg", ".jpeg", ".png", ".tif", ".tiff"};

// A path that is set but empty counts as not given, like nullopt.
bool given(const OptPath& p)
{
    return p && !p->empty();
}

bool is_regular(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::vector<std::string> extensions_for(const std::string& file_name)
{
    // The key's own extension goes first, lower-cased, and so beats the fixed ones. It may then
    // appear twice, which only repeats a test that has already failed.
    std::vector<std::string> out{unicode_lower(path_suffix(core::files::from_utf8(file_name)))};
    out.insert(out.end(), FIXED_EXTENSIONS.begin(), FIXED_EXTENSIONS.end());
    return out;
}

} // namespace

OptPath _resolve_cover_template(const fs::path& template_path, const OptPath& cover_template)
{
    // A template that was given but is not a file yields nullopt; "cover.idml" beside the main
    // template is not tried in its place.
    const fs::path candidate = given(cover_template) ? *cover_template : template_path.parent_path() / "cover.idml";
    if (is_regular(candidate))
        return candidate;
    return std::nullopt;
}

std::string key_file_name(std::string_view key)
{
    std::string last;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = key.size();
        std::string_view part = key.substr(start, end - start);
        // Keeps the last part that is neither empty nor ".", so "set/blue.png", "set\blue.png" and
        // "set/blue.png/." all give "blue.png". A key of separators alone gives an empty name.
        if (!part.empty() && part != ".")
            last = std::string(part);
        // When no separator is left, end is key.size(), so start becomes one more than the size
        // and ends the loop.
        start = end + 1;
    }
    return last;
}

OptPath search_folder(const fs::path& folder, const std::vector<std::string>& stems,
                      const std::vector<std::string>& extensions, std::string_view file_name)
{
    for (const std::string& stem : stems) {
        const std::string lower = unicode_lower(stem);
        for (const std::string& ext : extensions) {
            // Avoids doubling an extension: "blue.png" with ".png" stays as it is, while with
            // ".jpg" it becomes "blue.png.jpg". An empty extension matches any stem, which is then
            // tried unchanged.
            const std::string name = lower.ends_with(unicode_lower(ext)) ? stem : stem + ext;
            const fs::path candidate = folder / core::files::from_utf8(name);
            if (is_regular(candidate))
                return candidate;
        }
    }
    // Tries the name exactly as the key spells it. The extensions above are lower-case, so with
    // the stem "V" alone a file "V.PNG" on a case-sensitive disk is reached only here.
    if (!file_name.empty()) {
        const fs::path candidate = folder / core::files::from_utf8(file_name);
        if (is_regular(candidate))
            return candidate;
    }
    return std::nullopt;
}

OptPath _cover_image_file(const OptPath& covers_dir, std::string_view variant_id, const OptPath& photos_dir,
                          std::string_view book_note)
{
    if (variant_id.empty())
        return std::nullopt;
    const std::string file_name = key_file_name(variant_id);
    if (file_name.empty())
        return std::nullopt;
    std::vector<fs::path> folders;
    for (const OptPath* dir : {&covers_dir, &photos_dir}) {
        if (given(*dir)) {
            // The covers folder comes before the photos folder, and each is searched directly
            // before its "covers" subfolder.
            folders.push_back(**dir);
            folders.push_back(**dir / "covers");
        }
    }
    // The bare stem goes first with every extension, so another format of the same picture is
    // found; the full name follows for files such as "blue.png.jpg".
    const std::vector<std::string> stems{path_stem(core::files::from_utf8(file_name)), file_name};
    const std::vector<std::string> extensions = extensions_for(file_name);
    for (const fs::path& folder : folders) {
        if (!is_dir(folder))
            continue;
        if (OptPath hit = search_folder(folder, stems, extensions, file_name))
            return hit;
    }
    std::string searched;
    // Lists the folders that were skipped because they do not exist as well, so the warning shows
    // every place considered.
    for (const fs::path& folder : folders)
        searched += (searched.empty() ? "" : ", ") + core::files::to_utf8(folder);
    warn("обложка не найдена: " + std::string(variant_id) + " (искали в " + (searched.empty() ? "—" : searched) + ")" +
         std::string(book_note));
    return std::nullopt;
}

CoverData _cover_data_for_book(const Json& book, const OptPath& covers_dir, const fs::path& photos_dir,
                               std::string_view book_note)
{
    static const Json empty_object = Json::object();
    const Json& cover_value = member(book, "cover");
    const Json& cover = cover_value.is_object() ? cover_value : empty_object;

    CoverData data;
    data.variant_id = draft_text(member(cover, "variant_id"));
    data.art = _cover_image_file(covers_dir, data.variant_id, photos_dir, book_note);

    const Json& slots = member(cover, "slots");
    if (truthy(slots) && slots.is_array()) {
        for (const Json& slot : slots) {
            if (!slot.is_object())
                continue;
            const Json& side = member(slot, "side");
            const Json& filename = member(slot, "filename");
            // Also guarantees that `side` is a string, which the get in the warning below relies
            // on.
            if (!(side == "left" || side == "right") || !truthy(filename))
                continue;
            // If a side occurs more than once, the last slot with a photo wins; a later slot whose
            // photo is missing leaves the earlier one in place.
            OptPath photo = draft_photo(photos_dir, member(slot, "absPath"), filename);
            if (!photo) {
                warn("обложка: нет фото слота " + side.get<std::string>() + ": " + draft_text(filename) +
                     std::string(book_note));
                continue;
            }
            (side == "left" ? data.left : data.right) = std::move(photo);
        }
    }
    data.note = _cover_note(book);
    return data;
}

OptPath _vignette_image_file(const OptPath& vignette_path, const OptPath& vignette_folder, std::string_view variant_id,
                             const OptPath& photos_dir)
{
    const std::string file_name = key_file_name(variant_id);
    const fs::path key_path = core::files::from_utf8(file_name);
    const std::string key_stem = file_name.empty() ? std::string() : unicode_lower(path_stem(key_path));

    if (given(vignette_path) && is_regular(*vignette_path)) {
        // The given file is used at once when there is no key or when the stems agree without
        // regard to case: "V1.png" serves the key "set/v1.jpg". For the key "v2" it is passed over
        // and the folders are searched.
        if (key_stem.empty() || key_stem == unicode_lower(path_stem(*vignette_path)))
            return *vignette_path;
    }
    std::vector<fs::path> folders;
    for (const OptPath* dir : {&vignette_folder, &photos_dir})
        if (given(*dir))
            folders.push_back(**dir);
    // Comes last, so a file beside the given one is taken only when the vignette and photos
    // folders have no match.
    if (given(vignette_path))
        folders.push_back(vignette_path->parent_path());

    std::vector<std::string> stems;
    // Without a key both the stems and the file name are empty, so no folder can match and only
    // the given file could have been the answer.
    if (!file_name.empty())
        stems.push_back(path_stem(key_path));
    const std::vector<std::string> extensions = extensions_for(file_name);
    std::set<std::string> seen;
    for (const fs::path& folder : folders) {
        if (!is_dir(folder))
            continue;
        std::error_code ec;
        // Resolves the folder so that two spellings of one place are searched once; if that fails,
        // the path as given serves for the comparison.
        fs::path resolved = fs::weakly_canonical(fs::absolute(folder), ec);
        if (ec)
            resolved = folder;
        if (!seen.insert(unicode_lower(core::files::to_utf8(resolved))).second)
            continue;
        if (OptPath hit = search_folder(folder, stems, extensions, file_name))
            return hit;
    }
    return std::nullopt;
}

OptPath _apply_vignette_paths(const Json& book, std::vector<Json>& pages, const OptPath& vignette_path,
                              const OptPath& vignette_folder, const OptPath& photos_dir, std::string_view source)
{
    const Json& vignette = member(book, "vignette");
    // A book without a vignette object is left alone, with no search and no warning.
    if (!vignette.is_object())
        return std::nullopt;
    std::string key = draft_text(member(vignette, "variant_id"));
    if (key.empty())
        key = draft_text(member(vignette, "filename"));

    OptPath found = _vignette_image_file(vignette_path, vignette_folder, key, photos_dir);
    if (!found) {
        warn(std::string(source) + ": виньетка не найдена (" + (key.empty() ? "нет ключа" : key) +
             ") — разворот останется пустым");
        return std::nullopt;
    }
    const std::string path_text = core::files::to_utf8(*found);
    int count = 0;
    for (Json& page : pages) {
        if (!page.is_object())
            continue;
        auto files = page.find("files");
        if (files == page.end() || !files->is_array())
            continue;
        for (Json& f : *files) {
            // Compares with the boolean true, so a number or text in isVignette does not count;
            // the frame must already hold a real boolean.
            if (f.is_object() && member(f, "isVignette") == true) {
                // Overwrites any path the draft gave for the frame, and the flag set with it
                // records where the new path came from.
                f["absPath"] = path_text;
                f[ABS_PATH_FROM_VIGNETTE] = true;
                ++count;
            }
        }
    }
    if (count == 0)
        warn(std::string(source) + ": в book.json нет кадра виньетки (isVignette) — файл " + path_text +
             " не вставлен");
    // The path is returned even when no frame took it; that case is told only by the warning
    // above.
    return found;
}

} // namespace idml
