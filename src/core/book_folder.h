#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/renamer.h"

// The rules of the photobook tab's working folder that are no single rename
// step: which files count as photos, the name check of a client's folder,
// prepared names, cloning a book, the leftovers that finishing removes, the
// shared files it copies, and copying the photographer's photos in. Plain
// blocking functions over paths and a RenameState; safe on any thread as long
// as the caller owns the state it passes.
namespace core::book_folder {

namespace fs = std::filesystem;

// The folder's own entries in listing order; listing errors throw
// filesystem_error.
std::vector<fs::path> entries_of(const fs::path& folder);
// Companion files that other systems leave on shared drives ("._IMG_1.jpg").
bool is_companion(const fs::path& path);
// A regular file (a link to one counts) with a .jpg/.jpeg name; the
// regular-file test comes first. False on any error.
bool is_photo_file(const fs::path& path);
// A photo name whose stem is digits only ("12.JPG"): what preparing makes.
bool is_numbered_photo(const fs::path& path);

// The entries of `paths` that are photo files, in their order.
std::vector<fs::path> photo_files(const std::vector<fs::path>& paths);
// The photo files directly in the folder, companions left out, in listing
// order. Listing errors throw filesystem_error.
std::vector<fs::path> photos_in(const fs::path& folder);
// The same in natural order of the names (2 before 10).
std::vector<fs::path> photos_in_natural_order(const fs::path& folder);
// Bytes of the photos among `files` (entries with a photo's name); nothing
// when one of them can no longer be measured (gone, a folder in its place, a
// link that leads nowhere): an unknown size is never taken for 0.
std::optional<std::uint64_t> photos_size(const std::vector<fs::path>& files);

// ---- name check of a client's folder -----------------------------------------

// Problems of a list of photos against the book scheme (cover NNN-00, spreads
// NNN-MM; book 000 is the shared book and left out of the per-book tests), one
// Russian line each: the wrong names (one line), then books without a cover or
// without spreads by book number, then missing spread numbers book by book.
// Looks at the names only. ok is true exactly when there is no problem.
struct NameCheck {
    bool ok = true;
    std::vector<std::string> problems;
};
NameCheck scan_filenames(const std::vector<fs::path>& files);

// True as soon as the folder directly holds one photo file with a numbered
// name. Nothing, or a missing folder: false. A folder that cannot be listed
// throws filesystem_error.
bool has_prepared_files(const std::optional<fs::path>& folder);

// ---- cloning -------------------------------------------------------------------

// Repeats book `book` under the next free number (the highest book number of
// the folder's photos + 1): each of its cover and spread files NNN-MM is
// copied, metadata kept, as <new>-MM with the suffix in lower case (a file of
// that name is replaced); a copy that fails is left out and logged. The record
// is appended to state.cloned_books, also when nothing was copied, and
// book_counter becomes the new number. A new number above MAX_BOOK_NUMBER is
// refused with RenameError before anything is copied or recorded.
renamer::CloneRecord clone_book(renamer::RenameState& state, const fs::path& target, std::int64_t book);

// Takes the newest clone back: deletes its recorded files (regular files
// inside renamer::work_area() only; one that cannot be deleted is logged and
// left), drops the record and sets book_counter one below the clone's number
// (kept when the record names none). False when there is no clone.
bool undo_last_clone(renamer::RenameState& state);

// ---- finishing -------------------------------------------------------------------

// Photo files directly in the folder that carry no photobook name (cover or
// spread, shared spread, end vignette, book end): the numbered photos of a
// prepared folder, cover copies, anything else. A missing folder has none;
// listing errors throw filesystem_error.
std::vector<fs::path> leftovers(const fs::path& target);
// How many of the leftovers were never renamed (their name is no source of
// the state's name map): the photos a finish would drop unused.
std::size_t count_unrenamed(const fs::path& target, const renamer::RenameState& state);
// Deletes the leftovers (a leftover that is a link goes as a link); returns
// how many went. A file that cannot be deleted stays and is not counted. A
// missing folder has none; one that cannot be opened as
// renamer::open_work_folder opens it (a link at it or on its way) throws
// filesystem_error and nothing is deleted.
int remove_leftovers(const fs::path& target);

// The shared spreads and the end vignette that finishing copies into every book.
struct SharedFiles {
    int shared = 0;
    bool has_end = false;
    bool empty() const { return shared == 0 && !has_end; }
    // Copies a finish of `books` books makes.
    std::int64_t copies_for(std::int64_t books) const { return books * (shared + (has_end ? 1 : 0)); }
};
SharedFiles shared_files(const fs::path& target);

// ---- intake ----------------------------------------------------------------------

// The paths with every file name kept once (the first of each), in order.
std::vector<fs::path> distinct_names(const std::vector<fs::path>& files);

// Copies each file into `target` under its own name, metadata kept, in order,
// calling `copied` after each file. The names must be distinct and free: a
// taken one fails. Before each file `stop` is asked (when given) and the copy
// ends quietly once it says yes. The first failure is thrown as
// std::runtime_error with a Russian text naming the file and the reason; the
// files copied before it stay.
void copy_photos(const std::vector<fs::path>& files, const fs::path& target, const std::function<void()>& copied = {},
                 const std::function<bool()>& stop = {});

// Whether a preparation must fill the working folder first: it is missing or
// holds no photo (a folder that cannot be listed is left as it is).
bool needs_refill(const fs::path& target);

} // namespace core::book_folder
