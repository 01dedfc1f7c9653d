/*
 * Lists, checks, clones and clears folders of photobook photos, reading everything it knows about
 * a photo from its file name. A name accepted by match_renamed() carries a book and a spread
 * number, with spread 0 as the cover. clone_book() notes the files it made in the RenameState, and
 * undo_last_clone() takes the newest note back, so clones are undone in reverse order. The
 * finishing functions treat a photo without a photobook name as a leftover, and the intake
 * functions copy new photos in by file name.
 */
#include "core/book_folder.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/file_ops.h"
#include "core/log.h"

namespace core::book_folder {

namespace rn = core::renamer;

namespace {

bool folder_exists(const fs::path& folder)
{
    // With the error code, a path that is missing or can't be looked at gives false instead of an
    // exception.
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

bool has_photobook_name(const std::string& name)
{
    // remove_leftovers() spares just the photos that pass here, so a new kind of photobook name
    // has to be added to this line or its files will be deleted at finishing.
    return rn::match_renamed(name) || rn::match_general(name) || rn::match_end(name) || rn::match_book_end(name);
}

} // namespace

std::vector<fs::path> entries_of(const fs::path& folder)
{
    std::vector<fs::path> entries;
    // Throws filesystem_error when the folder can't be opened, and gives the entries in no
    // particular order; callers check or catch the first and sort where order matters.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path());
    return entries;
}

bool is_companion(const fs::path& path)
{
    // macOS writes such files beside the real ones on some volumes: "._001.jpg" has a photo's
    // suffix but holds metadata. rfind with position 0 looks at the start of the name only.
    return rn::name_of(path).rfind("._", 0) == 0;
}

bool is_photo_file(const fs::path& path)
{
    std::error_code ec;
    // is_regular_file() follows links, so a link to a photo counts as a photo here.
    return fs::is_regular_file(path, ec) && rn::is_valid_photo(path);
}

bool is_numbered_photo(const fs::path& path)
{
    if (!rn::is_valid_photo(path))
        return false;
    const std::string stem = path.stem().string();
    // "007.jpg" passes and "7a.jpg" doesn't. The test for an empty stem is needed because all_of
    // is true for an empty range.
    return !stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<fs::path> photo_files(const std::vector<fs::path>& paths)
{
    std::vector<fs::path> photos;
    for (const fs::path& path : paths) {
        if (is_photo_file(path))
            photos.push_back(path);
    }
    return photos;
}

std::vector<fs::path> photos_in(const fs::path& folder)
{
    std::vector<fs::path> photos;
    for (const fs::path& path : entries_of(folder)) {
        if (is_photo_file(path) && !is_companion(path))
            photos.push_back(path);
    }
    return photos;
}

std::vector<fs::path> photos_in_natural_order(const fs::path& folder)
{
    std::vector<fs::path> photos = photos_in(folder);
    // Natural order puts "2.jpg" before "10.jpg", where plain text order would do the reverse.
    // Names that compare equal keep the order of the listing.
    std::stable_sort(photos.begin(), photos.end(), [](const fs::path& a, const fs::path& b) {
        return rn::natural_less(rn::name_of(a), rn::name_of(b));
    });
    return photos;
}

std::optional<std::uint64_t> photos_size(const std::vector<fs::path>& files)
{
    std::uint64_t total = 0;
    for (const fs::path& path : files) {
        if (!rn::is_valid_photo(path))
            continue;
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        // One unreadable photo makes the whole sum unknown, as a total without it would be too
        // small.
        if (ec)
            return std::nullopt;
        total += size;
    }
    return total;
}

// ---- name check -------------------------------------------------------------------

NameCheck scan_filenames(const std::vector<fs::path>& files)
{
    NameCheck check;
    std::vector<std::string> wrong;
    for (const fs::path& path : files) {
        const std::string name = rn::name_of(path);
        if (!rn::match_renamed(name))
            wrong.push_back(name);
    }
    if (!wrong.empty()) {
        std::string preview;
        // At most three names are shown: with five wrong ones the text lists three and ends in " и
        // ещё 2".
        for (std::size_t i = 0; i < std::min<std::size_t>(3, wrong.size()); ++i)
            preview += (i ? ", " : "") + wrong[i];
        if (wrong.size() > 3)
            preview += " и ещё " + std::to_string(wrong.size() - 3);
        check.problems.push_back(std::to_string(wrong.size()) + " файлов с неверными именами: " + preview);
    }

    std::set<int> covers;
    std::map<int, std::set<int>> spreads;
    for (const fs::path& path : files) {
        const auto match = rn::match_renamed(rn::name_of(path));
        // Book 0 is left out of the cover and spread checks, and so are names that don't match,
        // which are already reported above.
        if (!match || match->book == 0)
            continue;
        if (match->spread == 0)
            covers.insert(match->book);
        else
            spreads[match->book].insert(match->spread);
    }
    // The union brings in books that have only a cover or only spreads. Each book in it is in at
    // least one of the two collections, so the loop below reports at most one of the two problems
    // for it.
    std::set<int> books = covers;
    for (const auto& [book, pages] : spreads)
        books.insert(book);
    for (int book : books) {
        if (!covers.count(book))
            check.problems.push_back("Книга " + rn::book_text(book) + ": развороты без обложки");
        else if (!spreads.count(book))
            check.problems.push_back("Книга " + rn::book_text(book) + ": обложка без разворотов");
    }
    for (const auto& [book, pages] : spreads) {
        // The last key of the set is the highest spread, and a set is only created together with
        // its first spread, so it is never empty. Spreads 1, 2 and 5 report 3 and 4; a spread
        // missing after the highest one can't be noticed.
        for (int i = 1; i <= *pages.rbegin(); ++i) {
            if (!pages.count(i))
                check.problems.push_back("Книга " + rn::book_text(book) + ": пропущен разворот " + rn::spread_text(i));
        }
    }
    check.ok = check.problems.empty();
    return check;
}

bool has_prepared_files(const std::optional<fs::path>& folder)
{
    if (!folder || !folder_exists(*folder))
        return false;
    for (const fs::directory_entry& entry : fs::directory_iterator(*folder)) {
        if (is_photo_file(entry.path()) && is_numbered_photo(entry.path()))
            return true;
    }
    return false;
}

// ---- cloning ---------------------------------------------------------------------------

rn::CloneRecord clone_book(rn::RenameState& state, const fs::path& target, std::int64_t book)
{
    // Listed, and a file at a copy's name replaced, through the folder opened
    // once, by name: a link at it or on its way is never followed.
    const files::OpenFolder folder = rn::open_work_folder(target);
    // The list is complete before the first copy is written, so the copying loop never meets its
    // own output.
    std::vector<fs::path> entries;
    for (const files::FolderEntry& entry : files::list_folder_at(folder))
        if (rn::is_valid_photo(entry.path) &&
            files::type_at(folder, entry.path.filename(), true) == fs::file_type::regular)
            entries.push_back(entry.path);
    // The highest number is taken over all books, not just the source: with books 1, 2 and 5, a
    // clone of book 2 becomes 6 and the gap stays. Without any renamed photo the new book is 1.
    std::int64_t highest = 0;
    for (const fs::path& path : entries) {
        if (const auto match = rn::match_renamed(rn::name_of(path)))
            highest = std::max<std::int64_t>(highest, match->book);
    }
    rn::CloneRecord record;
    record.source_book = book;
    record.new_book = highest + 1;
    // Thrown before any file or `state` is touched, so a refused clone leaves both as they were.
    if (record.new_book > rn::MAX_BOOK_NUMBER)
        throw rn::book_number_error(record.new_book);

    for (const fs::path& path : entries) {
        const std::string name = rn::name_of(path);
        const auto match = rn::match_renamed(name);
        if (!match || match->book != book)
            continue;
        // The spread number is kept, the book number changes and the suffix becomes lower case:
        // spread 3 of book 2 with ".JPG" turns into spread 3 of book 6 with ".jpg".
        const std::string copy_name =
            rn::book_text(record.new_book) + "-" + rn::spread_text(match->spread) + rn::lower_text(rn::suffix_of(name));
        const fs::path copy = target / copy_name;
        // A file that fails is logged and the others go on. It reaches record.files only after its
        // copy succeeded, so undo won't look for copies that were never made.
        try {
            // A file of that name is replaced; anything else there stays and
            // fails the copy.
            if (files::type_at(folder, copy_name) == fs::file_type::regular)
                files::remove_file_at(folder, copy_name);
            files::copy_file_preserving(path, copy);
            record.files.push_back(copy);
        } catch (const std::exception& e) {
            log_line("clone", "not copied: " + name + ": " + e.what());
        }
    }
    state.cloned_books.push_back(record);
    state.book_counter = record.new_book;
    return record;
}

bool undo_last_clone(rn::RenameState& state)
{
    if (state.cloned_books.empty())
        return false;
    // Taken as a copy, because a reference to back() would dangle after pop_back(). The record is
    // gone before the deleting starts, so a file that can't be deleted is logged and not tried
    // again by the next undo.
    const rn::CloneRecord record = state.cloned_books.back();
    state.cloned_books.pop_back();
    const fs::path area = rn::work_area();
    for (const fs::path& path : record.files) {
        // Only a clone file of the working area is ever deleted.
        if (!files::is_regular_file_inside(path, area))
            continue;
        try {
            rn::remove_work_file(path);
        } catch (const fs::filesystem_error& e) {
            log_line("clone", "not deleted: " + rn::name_of(path) + ": " + e.code().message());
        }
    }
    // new_book was one above the highest book found when cloning, so this sets the counter to that
    // highest number: after clone 6 is undone it is 5.
    if (record.new_book > 0)
        state.book_counter = record.new_book - 1;
    return true;
}

// ---- finishing ---------------------------------------------------------------------------

std::vector<fs::path> leftovers(const fs::path& target)
{
    std::vector<fs::path> found;
    if (!folder_exists(target))
        return found;
    for (const fs::path& path : entries_of(target)) {
        if (is_photo_file(path) && !has_photobook_name(rn::name_of(path)))
            found.push_back(path);
    }
    return found;
}

std::size_t count_unrenamed(const fs::path& target, const rn::RenameState& state)
{
    // The photos that were renamed are leftovers too (their copies carry the
    // book names); only the others go unused into the bin.
    std::size_t count = 0;
    for (const fs::path& path : leftovers(target)) {
        // With ten leftovers of which `state` knows seven as renamed, the result is 3.
        if (!state.renamed_name(rn::name_of(path)))
            ++count;
    }
    return count;
}

int remove_leftovers(const fs::path& target)
{
    // Listed and removed through the folder opened once, by name: a link at
    // it or on its way is never followed, and a leftover that is a link goes
    // as a link.
    std::error_code ec;
    // symlink_status() looks at the path itself, so a link whose goal is gone still counts as
    // present and goes on to open_work_folder().
    if (!fs::exists(fs::symlink_status(target, ec)))
        return 0;
    const files::OpenFolder folder = rn::open_work_folder(target);
    int removed = 0;
    for (const files::FolderEntry& entry : files::list_folder_at(folder)) {
        const fs::path name = entry.path.filename();
        // The try is inside the loop, so one file that can't be examined or deleted is logged and
        // the rest are still handled. An entry must have a photo's name, no photobook name and be
        // a regular file before it is removed.
        try {
            if (!rn::is_valid_photo(entry.path) || has_photobook_name(rn::name_of(entry.path)) ||
                files::type_at(folder, name, true) != fs::file_type::regular)
                continue;
            if (files::remove_file_at(folder, name))
                ++removed;
        } catch (const fs::filesystem_error& e) {
            log_line("finish", "not deleted: " + rn::name_of(entry.path) + ": " + e.code().message());
        }
    }
    return removed;
}

SharedFiles shared_files(const fs::path& target)
{
    SharedFiles found;
    for (const fs::path& path : entries_of(target)) {
        if (!is_photo_file(path))
            continue;
        const std::string name = rn::name_of(path);
        // The end file is tested first: a name that fits both patterns sets has_end and isn't
        // counted in `shared`.
        if (rn::match_end(name))
            found.has_end = true;
        else if (rn::match_general(name))
            ++found.shared;
    }
    return found;
}

// ---- intake --------------------------------------------------------------------------------

std::vector<fs::path> distinct_names(const std::vector<fs::path>& files)
{
    std::vector<fs::path> out;
    std::set<std::string> names;
    for (const fs::path& path : files) {
        // insert() reports true only for a new name, so of "a/1.jpg" and "b/1.jpg" the first is
        // kept. copy_photos() puts every file into one folder by its bare name, where the two
        // would collide.
        if (names.insert(rn::name_of(path)).second)
            out.push_back(path);
    }
    return out;
}

void copy_photos(const std::vector<fs::path>& files, const fs::path& target, const std::function<void()>& copied,
                 const std::function<bool()>& stop)
{
    for (const fs::path& source : files) {
        // Asked between files only: a copy under way is finished, and the files already copied
        // stay in the target.
        if (stop && stop())
            return;
        try {
            files::copy_file_preserving(source, target / source.filename());
        } catch (const fs::filesystem_error& e) {
            // The first file that can't be copied ends the whole intake, with its name and the
            // reason in the text. `copied` is called after a success only, so a progress count
            // never includes the failed file.
            throw std::runtime_error("Не удалось скопировать файл " + rn::name_of(source) + ": " +
                                     files::reason_text(e.code()));
        }
        if (copied)
            copied();
    }
}

bool needs_refill(const fs::path& target)
{
    if (!folder_exists(target))
        return true;
    try {
        // A folder holding nothing but "._" companions counts as empty and needs a refill. One
        // that can't be listed doesn't, since its photos may still be there.
        return photos_in(target).empty();
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

} // namespace core::book_folder
