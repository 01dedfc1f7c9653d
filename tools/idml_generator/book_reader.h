#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json_io.h"

// The book draft reader: one parsed draft of Заказы/Тираж becomes the flat,
// ordered list of page records (BookPage, with their BookPageFile frames) that
// the IDML builders lay out, and a frame's photo is found in the gallery's
// photo folder. Pure functions but for the file-system test of _photo_path.
namespace idml {

using core::Json;

// The object that holds the book's spreads: the draft itself when it has the
// key "spreads", else the first of "book", "draft", "bookDraft" and "data"
// that is an object with that key, else the draft. A draft that is not a JSON
// object throws std::invalid_argument.
const Json& normalize_book(const Json& book);

// The page records of a book, ordered by (spreadIndex, pageIndex). A "spreads",
// "frames", "texts" or (on a cross-page spread) "crossPageFrames" that is not a
// list gives no elements and a warning naming `book_name` and the spread; a
// side without a template page id gives the warning "spread N/side: нет pageId".
std::vector<Json> read_pages(const Json& book, std::string_view book_name = {});

// Lenient whole number: integers as they are, fractions cut toward zero,
// true/false as 1/0, text holding a signed whole decimal number; else `fallback`.
std::optional<std::int64_t> _as_int(const Json& value, std::optional<std::int64_t> fallback = std::nullopt);

// True for a name that can only name a file directly inside a folder: not
// empty, not "." or "..", no "/" or "\", no control character.
bool is_bare_file_name(std::string_view name);

// The photo `filename` directly inside `photos_dir` when that is a regular
// file or a link to one. A name behind folders ("sub/a.jpg", "C:\x\a.jpg")
// stands for its last part; nullopt when that part is empty or unsafe (see
// is_bare_file_name) and for a file that is not there.
std::optional<std::filesystem::path> _photo_path(const std::filesystem::path& photos_dir, std::string_view filename);
// The same for a draft value: a text, or a number in its text form; any other
// value names no photo.
std::optional<std::filesystem::path> _photo_path(const std::filesystem::path& photos_dir, const Json& filename);

} // namespace idml
