#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_io.h"

// How the page, cover and package builders read loose values of a book draft
// (numbers and texts that the gallery's editor wrote in any form), and the
// one rule by which a draft's "absPath" may name a photo. Pure functions but
// for the file-system tests of draft_photo.
namespace idml {

using core::Json;

// A number of the draft: an empty value (null, false, 0, "", an empty list or
// object) gives `missing`; numbers as they are; true as 1; text by its decimal
// reading (surrounding white space allowed, inf and nan too); nullopt for
// anything else (a text that is no number, a list, an object).
std::optional<double> draft_number(const Json& value, double missing);

// The text of a draft value: an empty value gives "", a text itself, any
// other value its JSON spelling.
std::string draft_text(const Json& value);

// Lower case of a text in the Unicode sense (Cyrillic names included).
std::string unicode_lower(std::string_view text);

// The suffix of a path's last component from its last dot ("" when that dot
// is the component's first or last character) and the component without it.
std::string path_suffix(const std::filesystem::path& path);
std::string path_stem(const std::filesystem::path& path);

// Key marking a frame's "absPath" as set by the vignette lookup (the
// photographer's own file, which may lie outside the photo folder), never
// read from a draft.
inline constexpr const char* ABS_PATH_FROM_VIGNETTE = "absPathFromVignette";

// Key of the book a frame came from, set by the print-run build on the frames
// of each book's pages (the draft's file name and customer, as the warnings
// name them), never read from a draft.
inline constexpr const char* FRAME_BOOK = "_book";

// " (книга «<draft>», покупатель <name>)" for a frame the print run labelled
// with FRAME_BOOK, "" for any other; for warnings about one frame.
std::string frame_book_note(const Json& frame);

// While it lives, the gallery folder of the print run being built on the
// calling thread: an absPath inside it names a photo too (the clients' own
// photos lie under its "Заказы", outside a «Фото» photo folder). Nested
// scopes: the innermost one counts. Not shared between threads.
class GalleryFolderScope final {
public:
    explicit GalleryFolderScope(const std::filesystem::path& folder);
    ~GalleryFolderScope();
    GalleryFolderScope(const GalleryFolderScope&) = delete;
    GalleryFolderScope& operator=(const GalleryFolderScope&) = delete;

private:
    std::filesystem::path _folder;
    const std::filesystem::path* _outer = nullptr;
};

// The photo a draft names by its "absPath" and "filename". A non-empty
// absPath counts only for a regular file (not a link) inside `photos_dir` or
// inside the gallery folder of the thread's GalleryFolderScope; one outside
// those folders, or one that names no file, gives a "[warn] " line
// and the photo is looked up by file name with _photo_path. Without an
// absPath the lookup by name alone. `trusted_abs_path` takes an absPath set
// by this program (the vignette file) as it is when it names an existing
// regular file.
std::optional<std::filesystem::path> draft_photo(const std::filesystem::path& photos_dir, const Json& abs_path,
                                                 const Json& filename, bool trusted_abs_path = false);

} // namespace idml
