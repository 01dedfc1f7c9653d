#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_ops.h"
#include "core/json_io.h"

// The photobook rename engine: the naming scheme of a print run's working
// folder (covers NNN-00, spreads NNN-MM, shared spreads 000-PP, the end
// vignette, cover copies copyN), the rename state with its undo history, and
// the operations that turn copies of the photographer's photos into that
// scheme. Everything runs synchronously on the caller's thread; the engine
// keeps no state of its own (the caller owns the RenameState).
namespace core::renamer {

namespace fs = std::filesystem;

// ---- names and ordering ---------------------------------------------------

// Accepted photo suffixes, lower case.
inline constexpr std::string_view ALLOWED_EXT[] = {".jpg", ".jpeg"};

// The five name patterns: case-insensitive, matched against a whole file name
// (never a path). Book numbers are exactly three digits, spreads and positions
// exactly two. A 000-PP name matches GENERAL_RE and RENAMED_RE (as book 0):
// test GENERAL_RE first to tell a shared spread from a book's page.
//   RENAMED_RE  ^(\d{3})-(\d{2})\.(jpe?g)$  book, spread, suffix letters
//   GENERAL_RE  ^000-(\d{2})\.(jpe?g)$      position, suffix letters
//   END_RE      ^end\.(jpe?g)$              suffix letters
//   BOOK_END_RE ^(\d{3})-end\.(jpe?g)$      book, suffix letters
//   COPY_RE     ^copy(\d+)\.(jpe?g)$        copy number, suffix letters
// The std::regex objects are built once; the match_* functions below give the
// same answers without the regex machinery and are what hot loops should use.
extern const std::regex& RENAMED_RE;
extern const std::regex& GENERAL_RE;
extern const std::regex& END_RE;
extern const std::regex& BOOK_END_RE;
extern const std::regex& COPY_RE;

struct RenamedName {
    int book = 0;   // NNN
    int spread = 0; // MM (0 is the cover)
};
std::optional<RenamedName> match_renamed(std::string_view name);
std::optional<int> match_general(std::string_view name); // the position PP
bool match_end(std::string_view name);
std::optional<int> match_book_end(std::string_view name); // the book NNN
// The copy number as its digit text without leading zeros ("0" for zero), so
// any length compares by value: shorter is smaller, equal length by text.
std::optional<std::string> match_copy(std::string_view name);

// The suffix of a file name: from the last dot to the end, provided that dot
// is neither the first nor the last character of the name; "" otherwise.
std::string suffix_of(std::string_view name);
// Full Unicode lower-casing of UTF-8 text (ASCII fast path; bytes that are not
// valid UTF-8 are lower-cased as ASCII only).
std::string lower_text(std::string_view text);
// The file name (last component) of a path as UTF-8 text.
std::string name_of(const fs::path& path);

// A book number as the three digits of the names ("007"), a spread or shared
// position as two ("03"); wider numbers keep all their digits.
std::string book_text(std::int64_t book);
std::string spread_text(std::int64_t spread);

// True when the lower-cased suffix of the path's name is .jpg or .jpeg. Looks
// at the name only.
bool is_valid_photo(const fs::path& path);

// One piece of a natural key: a text piece (tag 1, lower-cased) or a digit run
// (tag 0, compared by value with no size limit; leading zeros do not count).
struct NaturalPiece {
    int tag = 1;
    std::string value; // lower-cased UTF-8 text, or the digits without leading zeros ("0" for zero)
    std::strong_ordering operator<=>(const NaturalPiece& other) const;
    bool operator==(const NaturalPiece& other) const = default;
};

// Natural order of names: numbers inside names by value (IMG_2 < IMG_10).
// Case is folded (full Unicode lower-casing: "A.JPG" == "a.jpg", Cyrillic too);
// texts then compare by character code, not by locale. Pieces alternate text,
// number, text..., starting and ending with a (possibly empty) text piece.
// Equal keys mean "same place": sort with std::stable_sort to keep listing order.
struct NaturalKey {
    std::vector<NaturalPiece> pieces;
    std::strong_ordering operator<=>(const NaturalKey& other) const;
    bool operator==(const NaturalKey& other) const = default;
};

NaturalKey natural_key(std::string_view s);
// natural_key(a) < natural_key(b), for sort predicates.
bool natural_less(std::string_view a, std::string_view b);

// Page-by-page order of a working folder: covers and book ends book by book,
// shared spreads by position, books' spreads interleaved (spread first, then
// book), the shared end vignette, then everything else in natural order.
struct SortKey {
    int cls = 5;
    int first = 0;
    int second = 0;
    NaturalKey tail;
    std::strong_ordering operator<=>(const SortKey& other) const = default;
    bool operator==(const SortKey& other) const = default;
};

SortKey sort_key(const fs::path& path);
// sort_key(a) < sort_key(b), for sort predicates.
bool sort_less(const fs::path& a, const fs::path& b);

// True when the folder directly holds a regular photo file (a link to one
// counts) named as a cover, spread, shared spread, end vignette or book end.
// A missing folder is false; one that cannot be listed throws filesystem_error.
bool target_has_renamed_files(const fs::path& target);

// Removes the folder with all its content (links removed, never followed).
// Missing: nothing happens. A link, or a folder outside work_area(), is
// refused with RenameError and nothing is removed; removal errors throw
// filesystem_error (what was removed stays removed).
void clear_target_folder(const fs::path& target);

// ---- rename state and errors ---------------------------------------------

// A refused step; what() is the Russian text shown to the user unchanged.
class RenameError : public std::runtime_error {
public:
    explicit RenameError(const std::string& message) : std::runtime_error(message) {}
};

// The refusal to overwrite: "Файл <name> уже существует".
class ConflictError : public RenameError {
public:
    explicit ConflictError(fs::path conflicting);
    fs::path path;
};

inline constexpr std::string_view DUPLICATE_MARKER = "__DUPLICATE__";

// Book numbers have three digits: no step makes a book above this.
inline constexpr std::int64_t MAX_BOOK_NUMBER = 999;
// The refusal of a book number above MAX_BOOK_NUMBER.
RenameError book_number_error(std::int64_t book);

// One undo history entry: a rename step (source path, copy path) or the
// duplicate marker, whose first element is the text "__DUPLICATE__" and whose
// second is none.
struct HistoryEntry {
    std::optional<fs::path> first;
    std::optional<fs::path> second;
    static HistoryEntry marker() { return {fs::path(std::string(DUPLICATE_MARKER)), std::nullopt}; }
    bool is_duplicate_marker() const { return first && first->native() == DUPLICATE_MARKER; }
    bool operator==(const HistoryEntry& other) const = default;
};

// One cloned book: the book it repeats, the number it was given and the
// copies made, in the order they were made. Stored as {"source_book",
// "new_book", "files"}; a stored record without "new_book" reads as 0, whose
// undo leaves the book counter as it is.
struct CloneRecord {
    std::int64_t source_book = 0;
    std::int64_t new_book = 0;
    std::vector<fs::path> files;
    bool operator==(const CloneRecord& other) const = default;
};

// The whole memory of one print run's renaming. Owned by the photobook tab,
// changed in place by the operations below; interface thread only.
struct RenameState {
    std::int64_t book_counter = 0;
    std::int64_t spread_counter = 0;
    std::int64_t current_book = 0;
    std::vector<HistoryEntry> history;
    std::optional<fs::path> last_renamed;
    std::vector<std::int64_t> general_positions;
    std::vector<fs::path> general_files;
    std::optional<fs::path> end_file;
    // source file name -> copy file name, kept in insertion order like the stored map
    std::vector<std::pair<std::string, std::string>> renamed_map;
    std::vector<fs::path> cover_duplicates;
    std::vector<CloneRecord> cloned_books; // newest last
    // The cover photo's own path when the last duplication made copy1 by
    // renaming it; removing the copies gives copy1 this name back. Stored as
    // "cover_source" after the eleven keys, and only while it is set.
    std::optional<fs::path> cover_source;

    // Stored form: the eleven keys in their fixed order (plus "cover_source"
    // while a duplication has moved the cover photo).
    Json to_dict() const;
    // Reads the stored form; missing keys take their defaults, unknown keys
    // are ignored. A map that breaks the form (a history element that is not a
    // pair, a clone record that is not a map, null or a wrong type where a
    // number, list, map or path text is expected) throws RenameError and
    // produces no record.
    static RenameState from_dict(const Json& d);

    const std::string* renamed_name(const std::string& source_name) const;
    void set_renamed(const std::string& source_name, const std::string& copy_name);
    bool erase_renamed(const std::string& source_name);

    bool operator==(const RenameState& other) const = default;
};

// The working area of the data folder ("_work"). Stored paths that undo,
// cover-copy removal or clearing would delete must be regular files (or, for
// clearing, a folder) inside it; nothing outside it is ever deleted.
fs::path work_area();

// The folder every walk that removes or renames in a working folder opens:
// one below the data folder is opened from the data folder with no link
// followed on the way (a link at "_work", at the folder itself or between
// them fails with ELOOP, so nothing behind it is reached); any other folder
// with only its own name not followed. Its entries are then renamed and
// removed through the open folder, by name. Throws filesystem_error.
files::OpenFolder open_work_folder(const fs::path& folder);

// Deletes the regular file `path` (a stored path of the working area), its
// folder opened from the data folder down without following a link. False
// when nothing is there; a link (ELOOP), a folder (EISDIR) or anything else
// there (EINVAL) is left and thrown as filesystem_error, as is a folder that
// cannot be opened or does not lie below the data folder as written (EINVAL).
bool remove_work_file(const fs::path& path);

using ProgressCallback = std::function<void(int done, int total)>;

// ---- copy-rename and folder preparation ----------------------------------

// Copies the source into the folder under new_name (metadata kept). A taken
// name (anything at all: file, folder, link) raises ConflictError; copy errors
// pass through as filesystem_error and leave no partial file behind.
fs::path copy_and_rename(const fs::path& source_file, const fs::path& target_folder, const std::string& new_name);

// Numbers the folder's photos 1, 2, 3... in natural name order through
// temporary "__tmp_prep_NNNNN__" names; returns how many. A file holding a
// temporary name is never deleted. File-system errors pass through.
int prepare_folder(const fs::path& target, const ProgressCallback& progress_cb = {});

// ---- rename steps --------------------------------------------------------

// Each step copies the source into the target folder under its page name and
// records it. A source that is no JPEG, a spread before any cover, a book
// number above MAX_BOOK_NUMBER, a shared position outside 1..99 and a spread
// number above 99 are refused with RenameError (nothing changes). A ConflictError keeps the counter changes
// (the number is used up); any other copy error restores them.

fs::path rename_cover(RenameState& state, const fs::path& source, const fs::path& target);
fs::path rename_spread(RenameState& state, const fs::path& source, const fs::path& target);
fs::path rename_general(RenameState& state, const fs::path& source, const fs::path& target, std::int64_t position);
fs::path rename_end(RenameState& state, const fs::path& source, const fs::path& target);

// Takes back the newest rename step: deletes its copy and rolls the state
// back. Returns the step's source, or nullopt for an empty history or the
// duplicate marker (which is popped). A copy that exists but cannot be deleted
// (or is no regular file inside work_area()) raises RenameError and leaves the
// state as it was.
std::optional<fs::path> undo_last(RenameState& state);

// ---- finishing and cover duplicates --------------------------------------

// Copies every shared spread and the end vignette into books 1..book_counter,
// all or nothing (any error removes this call's copies and is rethrown), then
// deletes the shared files and forgets them. More than MAX_BOOK_NUMBER books,
// or an end vignette that would get a spread number above 99, is refused with
// RenameError before anything is copied.
void copy_shared_to_all(const fs::path& target, RenameState& state, const ProgressCallback& progress_cb = {});

// Cover copies (copyN, regular files) of the folder in natural order; empty
// for no folder or a missing one.
std::vector<fs::path> find_existing_copies(const std::optional<fs::path>& target);

// Makes copy1..copyN of the cover photo in the folder (copy1 by renaming the
// source when it lies in that folder); all or nothing: any error removes the
// copies made and gives a renamed source its name back before it is rethrown.
// A count outside 2..99, or one whose covers would need a book number above
// MAX_BOOK_NUMBER, is refused with RenameError before anything is made.
std::vector<fs::path> duplicate_cover(RenameState& state, const fs::path& source, const fs::path& target, int count);

// Deletes the copies of the last duplication (regular files inside
// work_area() only); returns how many went. Where copy1 was the renamed cover
// photo it is given back the photo's name instead of being deleted (and
// counted); if that name is taken, copy1 stays and is not counted.
int remove_cover_duplicates(RenameState& state);

} // namespace core::renamer
