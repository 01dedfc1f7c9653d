#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.h"

// The book files of a print run (Заказы/Тираж): which entries are book
// drafts, the order in which the books go into the package, reading one
// draft, and the check of its format against the one format with a template.
namespace idml {

using core::Json;

// The formats for which an IDML template exists.
inline const std::set<std::string> SUPPORTED_BOOK_FORMATS{"21x21"};

// Order number of a name without a leading "book_<digits>_" (case ignored):
// after every numbered book.
inline constexpr std::uint64_t UNNUMBERED_BOOK = 1000000000;

// Sort key of a book file: its order number, then its name lower-cased.
struct BookSortKey {
    std::uint64_t number = UNNUMBERED_BOOK;
    std::string lower_name;
    auto operator<=>(const BookSortKey&) const = default;
};

// The order number and lower-cased name of a book file's name. Numbers too
// long for 64 bits count as the largest number.
BookSortKey _book_sort_key(const std::filesystem::path& path);

// The regular files directly inside `folder` whose name begins with "book_"
// and whose suffix is ".json" (letter case ignored on both), sorted by
// _book_sort_key (stable). std::runtime_error "папка не найдена: <folder>"
// when `folder` is not an existing folder; listing errors reach the caller.
std::vector<std::filesystem::path> collect_book_files(const std::filesystem::path& folder);

// A draft file read whole and parsed: std::runtime_error whose message begins
// with the file's name for a file that cannot be read, text that is not
// UTF-8 or not JSON, and a JSON value that is not an object.
Json read_book_draft(const std::filesystem::path& path);

// The book's "format" in one form: trimmed, lower-cased, "×" and the Cyrillic
// "х" as "x", spaces removed; "21x21" for a missing or empty format.
std::string _book_format_key(const Json& book);

// The draft's format value as the warning shows it: a text in quotes, a
// number in digits.
std::string format_literal(const Json& value);

// One "[warn] " line when the book's format key is neither empty nor
// supported; `source` names the book. Never fails, changes nothing.
void _warn_unsupported_book_format(const Json& book, std::string_view source);

} // namespace idml
