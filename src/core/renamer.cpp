/*
 * Copies photos into a working folder under names that hold their place: 007-00.jpg is the cover
 * of book 7, 007-03.jpg its spread 3, 000-05.jpg a shared spread, end.jpg the end vignette. A
 * rename step derives the name from the counters in RenameState, makes the copy and records it in
 * the history, from whose end undo_last works back. copy_shared_to_all finishes by giving every
 * book its own copy of the shared files, then clears the history. duplicate_cover and
 * remove_cover_duplicates form a separate pair, joined by the list of copies in the state. The
 * match functions read these names back, so both sides must keep one format.
 */
#include "core/renamer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/paths.h"

namespace core::renamer {
namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Case-insensitive (ASCII) comparison of name[pos, pos + word.size()) with a
// lower-case word.
bool icase_at(std::string_view name, size_t pos, std::string_view word)
{
    // Checked before any character is read, so a caller may pass a position near or past the end
    // of a short name.
    if (pos + word.size() > name.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (file_names::lower_ascii(name[pos + i]) != word[i])
            return false;
    return true;
}

// Matches "\.(jpe?g)$" from pos.
bool jpeg_suffix_at(std::string_view name, size_t pos)
{
    // substr throws when the position lies past the end, so it is clamped; a short name then gives
    // an empty rest and simply does not match.
    std::string_view rest = name.substr(std::min(pos, name.size()));
    // The exact lengths stand in for the "$" of the pattern: ".jpg.bak" has eight characters and
    // fails both tests.
    return (rest.size() == 4 && icase_at(rest, 0, ".jpg")) || (rest.size() == 5 && icase_at(rest, 0, ".jpeg"));
}

// Tells whether `count` ASCII digits stand at pos; false when the name ends too early. number_at
// relies on this having been checked.
bool digits_at(std::string_view name, size_t pos, size_t count)
{
    if (pos + count > name.size())
        return false;
    for (size_t i = 0; i < count; ++i)
        if (!is_digit(name[pos + i]))
            return false;
    return true;
}

// Needs digits_at to have succeeded for the same range: neither the bounds nor the characters are
// checked again. The callers read two or three digits, so an int cannot overflow.
int number_at(std::string_view name, size_t pos, size_t count)
{
    int value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value * 10 + (name[pos + i] - '0');
    return value;
}

std::regex make_re(const char* pattern)
{
    return std::regex(pattern, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
}

// These patterns describe the same names as the match functions below, which parse by hand and do
// not use them. A change to a name format has to be made in both places. They are built during
// static initialisation, so a static initialiser in another source file must not count on them
// being ready.
const std::regex g_renamed_re = make_re(R"(^(\d{3})-(\d{2})\.(jpe?g)$)");
const std::regex g_general_re = make_re(R"(^000-(\d{2})\.(jpe?g)$)");
const std::regex g_end_re = make_re(R"(^end\.(jpe?g)$)");
const std::regex g_book_end_re = make_re(R"(^(\d{3})-end\.(jpe?g)$)");
const std::regex g_copy_re = make_re(R"(^copy(\d+)\.(jpe?g)$)");

// Compares two numbers of any length as text, without converting them. Both must come without
// leading zeros: then the longer run is the larger number, so "9" sorts before "10", and runs of
// equal length compare digit by digit.
int compare_digit_runs(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

const std::regex& RENAMED_RE = g_renamed_re;
const std::regex& GENERAL_RE = g_general_re;
const std::regex& END_RE = g_end_re;
const std::regex& BOOK_END_RE = g_book_end_re;
const std::regex& COPY_RE = g_copy_re;

// ---- names ------------------------------------------------------------------

std::optional<RenamedName> match_renamed(std::string_view name)
{
    // The length is tested before name[3] is read. "012-05.jpg" gives book 12, spread 5. A shared
    // name such as "000-05.jpg" matches here too, as book 0, so callers that must tell them apart
    // ask match_general first.
    if (!digits_at(name, 0, 3) || name.size() < 7 || name[3] != '-' || !digits_at(name, 4, 2) ||
        !jpeg_suffix_at(name, 6))
        return std::nullopt;
    return RenamedName{number_at(name, 0, 3), number_at(name, 4, 2)};
}

// Returns the position of a shared spread. "000-00.jpg" yields 0, so test whether the result holds
// a value, not the value itself.
std::optional<int> match_general(std::string_view name)
{
    if (name.size() < 7 || name.substr(0, 4) != "000-" || !digits_at(name, 4, 2) || !jpeg_suffix_at(name, 6))
        return std::nullopt;
    return number_at(name, 4, 2);
}

// Accepts the whole name only: "end.jpg" or "END.JPEG", but neither "end2.jpg" nor "003-end.jpg",
// which belongs to match_book_end.
bool match_end(std::string_view name)
{
    return icase_at(name, 0, "end") && jpeg_suffix_at(name, 3);
}

std::optional<int> match_book_end(std::string_view name)
{
    if (!digits_at(name, 0, 3) || !icase_at(name, 3, "-end") || !jpeg_suffix_at(name, 7))
        return std::nullopt;
    return number_at(name, 0, 3);
}

// Returns the copy number as text without leading zeros, so a long run of digits cannot overflow.
// "copy007.jpg" gives "7", "copy000.jpg" gives "0", and "copy.jpg" has no number and does not
// match.
std::optional<std::string> match_copy(std::string_view name)
{
    if (!icase_at(name, 0, "copy"))
        return std::nullopt;
    size_t end = 4;
    while (end < name.size() && is_digit(name[end]))
        ++end;
    if (end == 4 || !jpeg_suffix_at(name, end))
        return std::nullopt;
    std::string_view digits = name.substr(4, end - 4);
    size_t nz = digits.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string("0") : std::string(digits.substr(nz));
}

std::string suffix_of(std::string_view name)
{
    return file_names::suffix(name);
}

// Lower-cases text for comparing and for suffixes. Plain ASCII takes the short way without Qt.
// Text that is not valid UTF-8 takes it too, because QString::fromUtf8 would put replacement
// characters for the bad bytes and so change the name, or make two different names equal.
std::string lower_text(std::string_view text)
{
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || !core::is_valid_utf8(text)) {
        std::string out(text);
        for (char& c : out)
            c = file_names::lower_ascii(c);
        return out;
    }
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string name_of(const fs::path& path)
{
    return path.filename().string();
}

// Judges by the name alone; whether anything exists at the path, and whether it is a file, is for
// the caller to check.
bool is_valid_photo(const fs::path& path)
{
    return file_names::is_jpeg_name(name_of(path));
}

// ---- natural order ------------------------------------------------------------

std::strong_ordering NaturalPiece::operator<=>(const NaturalPiece& other) const
{
    // Keys made by natural_key alternate text and digits from the same start, so pieces at one
    // index carry the same tag. This branch keeps the order complete for pieces built any other
    // way, with digits before text.
    if (tag != other.tag)
        return tag <=> other.tag;
    if (tag == 0)
        return compare_digit_runs(value, other.value) <=> 0;
    // Byte order of UTF-8 text is the order of its character codes.
    int c = value.compare(other.value);
    return c <=> 0;
}

std::strong_ordering NaturalKey::operator<=>(const NaturalKey& other) const
{
    size_t n = std::min(pieces.size(), other.pieces.size());
    for (size_t i = 0; i < n; ++i) {
        auto c = pieces[i] <=> other.pieces[i];
        if (c != 0)
            return c;
    }
    // With all shared pieces equal, the key with fewer pieces comes first.
    return pieces.size() <=> other.pieces.size();
}

// Splits a name into text and digit pieces, so that numbers compare by value. "img012.jpg" becomes
// "img", 12, ".jpg". The key begins and ends with a text piece, empty if need be: "12" gives "",
// 12, "". That keeps the kinds aligned between any two keys. Since leading zeros are dropped and
// letters lowered, "img7" and "IMG007" have equal keys, and sorts that need a fixed order for them
// must be stable.
NaturalKey natural_key(std::string_view s)
{
    NaturalKey key;
    size_t pos = 0;
    for (;;) {
        size_t start = pos;
        while (pos < s.size() && !is_digit(s[pos]))
            ++pos;
        // Pushed even when empty, which is what keeps text and digits at the same indexes in every
        // key.
        key.pieces.push_back({1, lower_text(s.substr(start, pos - start))});
        if (pos == s.size())
            break;
        start = pos;
        while (pos < s.size() && is_digit(s[pos]))
            ++pos;
        std::string_view run = s.substr(start, pos - start);
        size_t nz = run.find_first_not_of('0');
        // compare_digit_runs needs runs without leading zeros; a run of zeros alone is kept as a
        // single "0".
        key.pieces.push_back({0, nz == std::string_view::npos ? std::string("0") : std::string(run.substr(nz))});
    }
    return key;
}

// Builds both keys on every call. A sort over many names does better to make the keys once, as
// prepare_folder does.
bool natural_less(std::string_view a, std::string_view b)
{
    return natural_key(a) < natural_key(b);
}

// Gives the display order: covers and book end pages by book, then shared spreads by position,
// then spreads by number and book, then the end vignette, then other names in natural order. So
// 001-02.jpg and 002-02.jpg stand together, ahead of 001-03.jpg.
SortKey sort_key(const fs::path& path)
{
    std::string name = name_of(path);
    if (match_end(name))
        return {4, 0, 0, {}};
    // Must come before match_renamed, which would take a shared name for a spread of book 0.
    if (auto pos = match_general(name))
        return {1, 0, *pos, {}};
    // 999 puts the end page behind the cover of its own book, which has 0 in that place, and still
    // ahead of the next book's cover: (0,3,0), (0,3,999), (0,4,0).
    if (auto book = match_book_end(name))
        return {0, *book, 999, {}};
    if (auto r = match_renamed(name)) {
        if (r->spread == 0)
            return {0, r->book, 0, {}};
        return {2, r->spread, r->book, {}};
    }
    return {5, 0, 0, natural_key(name)};
}

bool sort_less(const fs::path& a, const fs::path& b)
{
    return sort_key(a) < sort_key(b);
}

} // namespace core::renamer

// ---- helpers of the operations ----------------------------------------------

namespace core::renamer {

// The width has to stay at the three digits that match_renamed and match_book_end read. Callers
// check the number against MAX_BOOK_NUMBER before using it in a name.
std::string book_text(std::int64_t book)
{
    return file_names::zero_padded(book, 3);
}

// Two digits, as the matchers expect; this is why spread numbers beyond 99 are refused before a
// name is made.
std::string spread_text(std::int64_t spread)
{
    return file_names::zero_padded(spread, 2);
}

namespace {

std::string lower_suffix(const fs::path& path)
{
    return lower_text(suffix_of(name_of(path)));
}

// Anything at the path (a file, a folder, a link, even a dangling one).
bool something_at(const fs::path& path)
{
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    // A missing entry is an ordinary answer. Any other error is thrown, so that a name which could
    // not be checked is not taken for a free one.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("status", path, ec);
    return fs::exists(st);
}

// A regular file when links are followed; false on errors.
bool is_file_following(const fs::directory_entry& entry)
{
    std::error_code ec;
    return entry.is_regular_file(ec);
}

// Copies to a path that must be new: ConflictError when it is taken.
void copy_to_new(const fs::path& source, const fs::path& path)
{
    if (something_at(path))
        throw ConflictError(path);
    try {
        files::copy_file_preserving(source, path);
    } catch (const fs::filesystem_error& e) {
        // The name can be taken between the check above and the copy. Both cases reach the caller
        // as ConflictError, which copy_and_record treats differently from other copy errors.
        if (e.code() == std::errc::file_exists)
            throw ConflictError(path);
        throw;
    }
}

// Calls fn(name, is_file) for each entry of the folder without building a
// path per entry (a key press lists the whole working folder). is_file()
// follows links, like is_file_following, and costs a stat only where the
// folder listing does not tell the type.
template <class Fn> void for_each_name(const fs::path& folder, Fn&& fn)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        throw fs::filesystem_error("directory listing", folder, std::error_code(errno, std::generic_category()));
    // Closes the folder however the function is left, including by an exception thrown from fn.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, and
        // it is not reset by a successful end, so it is cleared before each call.
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0)
                throw fs::filesystem_error("directory listing", folder,
                                           std::error_code(errno, std::generic_category()));
            return;
        }
        // The view points into the directory entry, which the next readdir may overwrite: fn must
        // copy the name if it keeps it, and must call is_file before returning.
        std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        const unsigned char type = e->d_type;
        auto is_file = [&]() {
            if (type == DT_REG)
                return true;
            // A link has to be followed, and some file systems report no type at all; both go on
            // to the stat below. The other types are settled here.
            if (type != DT_LNK && type != DT_UNKNOWN)
                return false;
            struct stat st {};
            // Flag 0 makes fstatat follow links. A dangling link or a failed stat counts as no
            // file.
            return ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        };
        fn(name, is_file);
    }
}

// Removes the file or link `name` of the open folder, a failure logged.
void unlink_quietly(const files::OpenFolder& folder, const fs::path& name)
{
    try {
        files::remove_file_at(folder, name);
    } catch (const fs::filesystem_error& e) {
        log_line("renamer", "could not remove " + files::to_utf8(folder.path() / name) + ": " + e.code().message());
    }
}

// A regular file when a link there is followed; false when nothing is there.
bool is_file_at(const files::OpenFolder& folder, const fs::path& name)
{
    return files::type_at(folder, name, true) == fs::file_type::regular;
}

// Parses an optionally signed run of decimal digits (the numbers in the
// names the engine makes); nullopt for anything else or an overflow.
std::optional<std::int64_t> parse_int(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        // The limit is tested before multiplying, so the sum cannot overflow. The largest value
        // let through is 922337203685477579, which with a last digit 9 gives 9223372036854775799,
        // just under INT64_MAX; the few numbers above that are refused as well.
        if (!is_digit(text[i]) || value > (INT64_MAX - 9) / 10)
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

[[noreturn]] void throw_bad_state(const std::string& what)
{
    throw RenameError("Сохранённое состояние переименования повреждено: " + what);
}

std::int64_t read_counter(const Json& d, const char* key)
{
    auto it = d.find(key);
    if (it == d.end())
        return 0;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number_float()) {
        double v = it->get<double>();
        // The bound of 9.0e18 lies below 2^63, about 9.22e18. Converting a larger double to int64
        // would be undefined behaviour.
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18)
            return static_cast<std::int64_t>(v);
    }
    throw_bad_state(std::string("\"") + key + "\" не целое число");
}

// Null and empty text both mean "no path"; anything else that is not text counts as a damaged
// state.
std::optional<fs::path> read_optional_path(const Json& value, const char* key)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        throw_bad_state(std::string("\"") + key + "\" не текст пути");
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty())
        return std::nullopt;
    return fs::path(text);
}

const Json& list_member(const Json& d, const char* key)
{
    // Static, because the function returns a reference: a missing key needs an empty list that
    // outlives the call. Otherwise the result points into `d` and is good only as long as `d` is.
    static const Json empty = Json::array();
    auto it = d.find(key);
    if (it == d.end())
        return empty;
    if (!it->is_array())
        throw_bad_state(std::string("\"") + key + "\" не список");
    return *it;
}

std::vector<fs::path> read_path_list(const Json& d, const char* key)
{
    std::vector<fs::path> out;
    for (const auto& item : list_member(d, key)) {
        if (!item.is_string())
            throw_bad_state(std::string("\"") + key + "\" содержит не текст пути");
        out.emplace_back(item.get<std::string>());
    }
    return out;
}

Json path_json(const std::optional<fs::path>& path)
{
    return path ? Json(path->string()) : Json(nullptr);
}

} // namespace

// ---- errors and state ---------------------------------------------------------

RenameError book_number_error(std::int64_t book)
{
    return RenameError("Номер книги " + std::to_string(book) + " больше " + std::to_string(MAX_BOOK_NUMBER) +
                       ": в тираже не может быть больше " + std::to_string(MAX_BOOK_NUMBER) + " книг");
}

// The base class is initialised before the member, so the message is built from the path before it
// is moved away.
ConflictError::ConflictError(fs::path conflicting)
    : RenameError("Файл " + name_of(conflicting) + " уже существует"), path(std::move(conflicting))
{}

// Searches in order and returns a pointer into renamed_map. Do not hold it across set_renamed or
// erase_renamed, which may move or remove the entry.
const std::string* RenameState::renamed_name(const std::string& source_name) const
{
    for (const auto& [key, value] : renamed_map)
        if (key == source_name)
            return &value;
    return nullptr;
}

void RenameState::set_renamed(const std::string& source_name, const std::string& copy_name)
{
    // An existing entry is overwritten where it stands, so a source name occurs once and keeps its
    // place. The key is the bare file name: photos of the same name from different folders share
    // one entry.
    for (auto& [key, value] : renamed_map)
        if (key == source_name) {
            value = copy_name;
            return;
        }
    renamed_map.emplace_back(source_name, copy_name);
}

bool RenameState::erase_renamed(const std::string& source_name)
{
    auto it = std::find_if(renamed_map.begin(), renamed_map.end(),
                           [&](const auto& entry) { return entry.first == source_name; });
    if (it == renamed_map.end())
        return false;
    renamed_map.erase(it);
    return true;
}

// Writes the state in the form from_dict reads. Paths that are not set become null, and history
// entries become two-element lists, duplicate markers included.
Json RenameState::to_dict() const
{
    Json d = Json::object();
    d["book_counter"] = book_counter;
    d["spread_counter"] = spread_counter;
    d["current_book"] = current_book;
    Json h = Json::array();
    for (const auto& entry : history)
        h.push_back(Json::array({path_json(entry.first), path_json(entry.second)}));
    d["history"] = std::move(h);
    d["last_renamed"] = path_json(last_renamed);
    d["general_positions"] = general_positions;
    Json gf = Json::array();
    for (const auto& p : general_files)
        gf.push_back(p.string());
    d["general_files"] = std::move(gf);
    d["end_file"] = path_json(end_file);
    // Keys are unique (set_renamed keeps them so); appending directly skips
    // the ordered object's linear key search, which made this quadratic.
    Json rm = Json::object();
    auto& rm_members = rm.get_ref<Json::object_t&>();
    rm_members.reserve(renamed_map.size());
    for (const auto& [key, value] : renamed_map)
        rm_members.emplace_back(key, value);
    d["renamed_map"] = std::move(rm);
    Json cd = Json::array();
    for (const auto& p : cover_duplicates)
        cd.push_back(p.string());
    d["cover_duplicates"] = std::move(cd);
    Json cb = Json::array();
    for (const auto& clone : cloned_books) {
        Json files = Json::array();
        for (const auto& p : clone.files)
            files.push_back(p.string());
        cb.push_back(
            Json{{"source_book", clone.source_book}, {"new_book", clone.new_book}, {"files", std::move(files)}});
    }
    d["cloned_books"] = std::move(cb);
    // Written only when set; from_dict takes a missing key for "no cover source".
    if (cover_source)
        d["cover_source"] = cover_source->string();
    return d;
}

// Checks each value's kind as it reads and throws a RenameError at the first wrong one. The result
// is built in a local object, so the caller gets a complete state or none. Missing keys leave
// their fields at zero or empty.
RenameState RenameState::from_dict(const Json& d)
{
    if (!d.is_object())
        throw_bad_state("ожидался объект");
    RenameState s;
    s.book_counter = read_counter(d, "book_counter");
    s.spread_counter = read_counter(d, "spread_counter");
    s.current_book = read_counter(d, "current_book");
    for (const auto& item : list_member(d, "history")) {
        if (!item.is_array() || item.size() != 2)
            throw_bad_state("запись истории не из двух элементов");
        // Recognised before the paths are read, since otherwise the marker text would become the
        // path of a photo. The second element of a marker is ignored.
        if (item[0].is_string() && item[0].get_ref<const std::string&>() == DUPLICATE_MARKER) {
            s.history.push_back(HistoryEntry::marker());
            continue;
        }
        s.history.push_back({read_optional_path(item[0], "history"), read_optional_path(item[1], "history")});
    }
    if (auto it = d.find("last_renamed"); it != d.end())
        s.last_renamed = read_optional_path(*it, "last_renamed");
    for (const auto& item : list_member(d, "general_positions")) {
        if (!item.is_number_integer())
            throw_bad_state("\"general_positions\" содержит не целое число");
        s.general_positions.push_back(item.get<std::int64_t>());
    }
    s.general_files = read_path_list(d, "general_files");
    if (auto it = d.find("end_file"); it != d.end())
        s.end_file = read_optional_path(*it, "end_file");
    if (auto it = d.find("renamed_map"); it != d.end()) {
        if (!it->is_object())
            throw_bad_state("\"renamed_map\" не словарь");
        for (const auto& [key, value] : it->items()) {
            if (!value.is_string())
                throw_bad_state("\"renamed_map\" содержит не текст");
            // Appended directly, without set_renamed's search: the keys of a Json object are
            // already distinct.
            s.renamed_map.emplace_back(key, value.get<std::string>());
        }
    }
    s.cover_duplicates = read_path_list(d, "cover_duplicates");
    for (const auto& item : list_member(d, "cloned_books")) {
        if (!item.is_object())
            throw_bad_state("\"cloned_books\" содержит не словарь");
        CloneRecord clone;
        clone.source_book = read_counter(item, "source_book");
        clone.new_book = read_counter(item, "new_book");
        clone.files = read_path_list(item, "files");
        s.cloned_books.push_back(std::move(clone));
    }
    if (auto it = d.find("cover_source"); it != d.end())
        s.cover_source = read_optional_path(*it, "cover_source");
    return s;
}

fs::path work_area()
{
    return core::paths::get_app_data_dir() / "_work";
}

namespace {

// The data folder when `path` lies below it as written, else nothing: the
// root below which a walk opens the folders on its way.
fs::path walk_root(const fs::path& path)
{
    return files::walk_root(path, core::paths::get_app_data_dir());
}

} // namespace

// Opens a folder for work by name. Below the data folder, the way to it is walked from that root;
// for a folder elsewhere walk_root gives no root to start from.
files::OpenFolder open_work_folder(const fs::path& folder)
{
    return files::OpenFolder(folder, walk_root(folder));
}

// Removes a regular file and nothing else. False means that nothing was there; a link, a folder or
// a special file raises filesystem_error and stays. The callers turn that into a RenameError or a
// log line.
bool remove_work_file(const fs::path& path)
{
    // A stored path: only one below the data folder as written is opened.
    const files::OpenFolder folder(path.parent_path(), core::paths::get_app_data_dir());
    const fs::path name = path.filename();
    switch (files::type_at(folder, name)) {
    case fs::file_type::not_found:
        return false;
    case fs::file_type::regular:
        return files::remove_file_at(folder, name);
    case fs::file_type::symlink:
        throw fs::filesystem_error("remove", path, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    case fs::file_type::directory:
        throw fs::filesystem_error("remove", path, std::make_error_code(std::errc::is_a_directory));
    default:
        throw fs::filesystem_error("remove", path, std::make_error_code(std::errc::invalid_argument));
    }
}

// ---- folder operations ----------------------------------------------------------

bool target_has_renamed_files(const fs::path& target)
{
    if (!fs::exists(target))
        return false;
    for (const auto& entry : fs::directory_iterator(target)) {
        std::string name = name_of(entry.path());
        // The optionals are tested for a value, so position 0 counts as a match too. Cover copies
        // (copyN) are not looked for. The name is checked first, so files with other names cost no
        // further look at the disk.
        bool renamed = match_end(name) || match_general(name) || match_renamed(name) || match_book_end(name);
        if (renamed && is_file_following(entry) && is_valid_photo(entry.path()))
            return true;
    }
    return false;
}

// Deletes the folder with all it holds, so it first makes sure what it has been given: a missing
// folder is fine, while a link or a folder outside the working area is refused with a RenameError.
void clear_target_folder(const fs::path& target)
{
    std::error_code ec;
    auto st = fs::symlink_status(target, ec);
    if (!fs::exists(st))
        return;
    if (fs::is_symlink(st))
        throw RenameError("Папка " + name_of(target) + " — ссылка; она не будет удалена");
    fs::path root = work_area();
    bool inside = files::is_inside(target, root);
    if (!inside) {
        std::error_code e1, e2;
        // The working folder itself may be cleared as well. equivalent compares the actual
        // folders, so another spelling of the path is recognised; on an error the answer stays
        // "not inside".
        inside = fs::equivalent(target, root, e1) && !e1;
    }
    if (!inside)
        throw RenameError("Папка " + files::to_utf8(target) + " лежит вне рабочей папки программы и не будет удалена");
    // Opened below the data folder: a link at "_work" is never walked into.
    files::remove_tree(target, walk_root(target));
}

// ---- copy-rename and preparation ------------------------------------------------

fs::path copy_and_rename(const fs::path& source_file, const fs::path& target_folder, const std::string& new_name)
{
    fs::path new_path = target_folder / new_name;
    copy_to_new(source_file, new_path);
    return new_path;
}

// Renames the photos of the folder to 1.jpg, 2.jpg and so on in natural order and returns how many
// there were. It takes two passes because a final name may still belong to a later photo: with
// 0.jpg and 1.jpg present, renaming the first straight to 1.jpg would hit the second. If it stops
// halfway, photos left under temporary names still end in a JPEG suffix, so the next call picks
// them up again.
int prepare_folder(const fs::path& target, const ProgressCallback& progress_cb)
{
    struct Photo {
        std::string name;
        NaturalKey key;
    };
    // Every rename goes through the folder opened once, by name: a link at
    // the folder or on its way is never followed.
    const files::OpenFolder folder = open_work_folder(target);
    std::vector<Photo> photos;
    std::set<std::string> taken; // every name in the folder, kept up to date while moving
    for (const files::FolderEntry& entry : files::list_folder_at(folder)) {
        std::string name = entry.path.filename().native();
        // Names of entries that are no photos go in too, since a temporary name must not hit those
        // either.
        taken.insert(name);
        if (is_valid_photo(entry.path) && is_file_at(folder, name))
            photos.push_back({name, natural_key(name_of(entry.path))});
    }
    // Stable, because names such as img7.jpg and img07.jpg have equal keys and should keep the
    // order of the listing.
    std::stable_sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.key < b.key; });
    if (photos.empty())
        return 0;

    // First pass: every photo leaves its old name. A temporary name held by
    // another entry (left by an interrupted preparation) is never replaced:
    // the photo takes a free variant of it instead.
    std::vector<std::pair<int, std::string>> moved;
    moved.reserve(photos.size());
    int place = 0;
    for (const auto& photo : photos) {
        ++place;
        // Lower-cased here, so the final name built from the temporary one in the second pass is
        // lower-case too: IMG.JPG ends as 1.jpg.
        std::string suffix = lower_text(suffix_of(photo.name));
        std::string base = "__tmp_prep_" + file_names::zero_padded(place, 5);
        std::string tmp_name = base + "__" + suffix;
        // An earlier, interrupted call may have left this photo under exactly this name. It is
        // counted as moved; the loop below would find the name taken, by the photo itself.
        if (tmp_name == photo.name) {
            moved.emplace_back(place, photo.name);
            continue;
        }
        // Tries __tmp_prep_00001__.jpg, then __tmp_prep_00001_2__.jpg, _3 and so on, until a name
        // is free.
        for (int variant = 2;; ++variant) {
            if (!taken.count(tmp_name)) {
                try {
                    files::rename_no_replace_at(folder, photo.name, tmp_name);
                    break;
                } catch (const fs::filesystem_error& e) {
                    if (e.code() != std::errc::file_exists)
                        throw;
                    // The name appeared after the folder was listed. It is remembered as taken,
                    // and the next variant is tried.
                    taken.insert(tmp_name);
                }
            }
            tmp_name = base + "_" + std::to_string(variant) + "__" + suffix;
        }
        // Keeps the set true to the folder: the old name is free again, the temporary one is in
        // use.
        taken.erase(photo.name);
        taken.insert(tmp_name);
        moved.emplace_back(place, tmp_name);
    }

    // Second pass: temporary names to final ones. Only an entry that is no
    // photo file (a dangling link, a special file) can stand at a final name;
    // it is removed first, a folder there ends the preparation.
    const int total = static_cast<int>(moved.size());
    int done = 0;
    for (const auto& [number, tmp_name] : moved) {
        const std::string final_name = std::to_string(number) + suffix_of(tmp_name);
        if (files::type_at(folder, final_name) != fs::file_type::not_found)
            files::remove_file_at(folder, final_name);
        files::rename_no_replace_at(folder, tmp_name, final_name);
        ++done;
        if (progress_cb)
            progress_cb(done, total);
    }
    return total;
}

// ---- rename steps ------------------------------------------------------------------

namespace {

void check_photo(const fs::path& source)
{
    if (!is_valid_photo(source))
        throw RenameError("Файл " + name_of(source) + " не JPG/JPEG");
}

// Copies and records one step. The counters were already moved by the
// caller; a copy error other than a name conflict gives them back.
fs::path copy_and_record(RenameState& state, const RenameState& before, const fs::path& source, const fs::path& target,
                         const std::string& new_name)
{
    // `before` may be `state` itself, as in rename_general and rename_end: they move no counters,
    // and the restoring below then changes nothing.
    fs::path new_path;
    try {
        new_path = copy_and_rename(source, target, new_name);
    } catch (const ConflictError&) {
        // The counters stay moved after a conflict. If 004-00.jpg is taken, book_counter remains 4
        // and the next cover goes to 005-00.
        throw;
    } catch (...) {
        state.book_counter = before.book_counter;
        state.current_book = before.current_book;
        state.spread_counter = before.spread_counter;
        throw;
    }
    // Recorded only after the copy exists, so a failed step leaves no entry for undo_last to act
    // on.
    state.history.push_back({source, new_path});
    state.last_renamed = new_path;
    state.set_renamed(name_of(source), new_name);
    return new_path;
}

} // namespace

// Starts the next book: with book_counter at 3, the cover becomes 004-00.jpg, current_book becomes
// 4 and spread numbering starts again.
fs::path rename_cover(RenameState& state, const fs::path& source, const fs::path& target)
{
    check_photo(source);
    // Checked before the counters move, so a refusal leaves the state as it was.
    if (state.book_counter + 1 > MAX_BOOK_NUMBER)
        throw book_number_error(state.book_counter + 1);
    // Just the three counters are saved, which is all that copy_and_record gives back; copying the
    // whole state would copy the history on every step.
    RenameState before;
    before.book_counter = state.book_counter;
    before.current_book = state.current_book;
    before.spread_counter = state.spread_counter;
    state.book_counter += 1;
    state.current_book = state.book_counter;
    state.spread_counter = 0;
    return copy_and_record(state, before, source, target, book_text(state.book_counter) + "-00" + lower_suffix(source));
}

// Gives the photo the next free spread number of the current book, judged by the files in the
// folder as well as by the counter. Needs a cover first. With spread_counter at 2 in book 5, and
// 000-03.jpg and 005-04.jpg in the folder, 3 and 4 are taken, so the result is 005-05.jpg.
fs::path rename_spread(RenameState& state, const fs::path& source, const fs::path& target)
{
    check_photo(source);
    if (state.book_counter == 0)
        throw RenameError("Сначала отметьте обложку (Пробел)");
    std::int64_t book = state.current_book == 0 ? 1 : state.current_book;
    if (book > MAX_BOOK_NUMBER)
        throw book_number_error(book);

    // Numbers are compared without the suffix, so 005-04.jpeg blocks 4 for a .jpg as well. Shared
    // positions are blocked in every book, because copy_shared_to_all will later write a file with
    // that number into each one.
    std::set<std::int64_t> taken_numbers;
    for_each_name(target, [&](std::string_view name, auto&& is_file) {
        if (auto pos = match_general(name)) {
            if (is_file())
                taken_numbers.insert(*pos);
        } else if (auto r = match_renamed(name)) {
            if (r->book == book && is_file())
                taken_numbers.insert(r->spread);
        }
    });
    // The search starts after the counter, so gaps at lower numbers are not filled.
    std::int64_t number = state.spread_counter + 1;
    while (taken_numbers.count(number))
        ++number;
    if (number > 99)
        throw RenameError("В книге " + book_text(book) + " больше нет свободных номеров разворотов (не более 99)");

    RenameState before;
    before.book_counter = state.book_counter;
    before.current_book = state.current_book;
    before.spread_counter = state.spread_counter;
    state.current_book = book;
    state.spread_counter = number;
    return copy_and_record(state, before, source, target,
                           book_text(book) + "-" + spread_text(number) + lower_suffix(source));
}

// Copies a photo as a shared spread for the books; the counters stay as they are. Position 0 is
// refused because that number belongs to the covers, and numbers above 99 do not fit the two
// digits.
fs::path rename_general(RenameState& state, const fs::path& source, const fs::path& target, std::int64_t position)
{
    check_photo(source);
    if (position < 1 || position > 99)
        throw RenameError("Позиция должна быть от 1 до 99");
    fs::path new_path =
        copy_and_record(state, state, source, target, "000-" + spread_text(position) + lower_suffix(source));
    // The same position can be given twice with different suffixes (.jpg and .jpeg): both files
    // are listed, the position once.
    if (std::find(state.general_positions.begin(), state.general_positions.end(), position) ==
        state.general_positions.end()) {
        state.general_positions.push_back(position);
        std::sort(state.general_positions.begin(), state.general_positions.end());
    }
    if (std::find(state.general_files.begin(), state.general_files.end(), new_path) == state.general_files.end())
        state.general_files.push_back(new_path);
    return new_path;
}

fs::path rename_end(RenameState& state, const fs::path& source, const fs::path& target)
{
    check_photo(source);
    fs::path new_path = copy_and_record(state, state, source, target, "end" + lower_suffix(source));
    state.end_file = new_path;
    return new_path;
}

// ---- undo -----------------------------------------------------------------------------

namespace {

// Deletes a copy named by the stored history. Only a regular file inside the
// working area is deleted; anything else there, or a failed deletion, is a
// RenameError, so an undo that did not happen is never reported.
void delete_recorded_copy(const fs::path& copy)
{
    // A copy that is already gone counts as deleted, so the undo can go on.
    if (!something_at(copy))
        return;
    if (!files::is_regular_file_inside(copy, work_area()))
        throw RenameError("Не удалось удалить файл " + name_of(copy) + ": это не файл рабочей папки");
    try {
        remove_work_file(copy);
    } catch (const fs::filesystem_error& e) {
        throw RenameError("Не удалось удалить файл " + name_of(copy) + ": " + files::reason_text(e.code()));
    }
}

// Works out from the name of the copy what the step had changed, since a history entry holds just
// two paths. Undoing 004-05.jpg sets spread_counter to 4 in book 4; undoing 004-00.jpg goes back
// to book 3. A name of no known form, or no copy at all, changes nothing.
void roll_back_by_name(RenameState& state, const std::optional<fs::path>& copy)
{
    std::string name = copy ? name_of(*copy) : std::string();
    std::string suffix = suffix_of(name);
    std::string stem = name.substr(0, name.size() - suffix.size());

    if (stem == "end") {
        state.end_file.reset();
        return;
    }
    // Has to come before the general number parsing below, which would read 000-05 as spread 5 of
    // book 0 and move the counters.
    if (stem.rfind("000-", 0) == 0) {
        if (auto pos = parse_int(std::string_view(stem).substr(4))) {
            auto& gp = state.general_positions;
            if (auto it = std::find(gp.begin(), gp.end(), *pos); it != gp.end())
                gp.erase(it);
        }
        auto& gf = state.general_files;
        if (auto it = std::find(gf.begin(), gf.end(), *copy); it != gf.end())
            gf.erase(it);
        return;
    }
    // The end page of a single book did not move any counter.
    if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, "-end") == 0)
        return;
    size_t dash = stem.find('-');
    if (dash == std::string::npos || stem.find('-', dash + 1) != std::string::npos)
        return;
    auto book = parse_int(std::string_view(stem).substr(0, dash));
    auto spread = parse_int(std::string_view(stem).substr(dash + 1));
    if (!book || !spread)
        return;
    if (*spread == 0) {
        // Undoing 001-00 brings the counter to 0, and rename_spread then asks for a cover again.
        // spread_counter restarts at 0 even if the previous book has spreads; rename_spread steps
        // over the numbers it finds in the folder.
        state.book_counter = *book - 1;
        state.current_book = state.book_counter > 0 ? state.book_counter : 0;
        state.spread_counter = 0;
    } else {
        state.current_book = *book;
        state.spread_counter = *spread - 1;
    }
}

} // namespace

// Takes back the newest step and returns its source photo. Nothing is returned for an empty
// history, nor for a duplicate marker, which is merely dropped: the cover copies themselves are
// left for remove_cover_duplicates.
std::optional<fs::path> undo_last(RenameState& state)
{
    if (state.history.empty())
        return std::nullopt;
    // Copied, because the entry is still needed after pop_back has removed it from the history.
    HistoryEntry entry = state.history.back();
    if (entry.is_duplicate_marker()) {
        state.history.pop_back();
        return std::nullopt;
    }
    // Deleting comes first. If it throws, the history and counters are unchanged and the undo can
    // be tried again.
    if (entry.second)
        delete_recorded_copy(*entry.second);
    state.history.pop_back();
    if (entry.first)
        state.erase_renamed(name_of(*entry.first));
    roll_back_by_name(state, entry.second);
    state.last_renamed = entry.first;
    return entry.first;
}

// ---- finishing --------------------------------------------------------------------------

void copy_shared_to_all(const fs::path& target, RenameState& state, const ProgressCallback& progress_cb)
{
    const std::int64_t books = state.book_counter;
    if (books <= 0)
        throw RenameError("Нет ни одной книги");
    if (books > MAX_BOOK_NUMBER)
        throw book_number_error(books);

    struct Shared {
        fs::path path;
        int position;
    };
    // The copies' clean-up and the shared files' removal go through the
    // folder opened once, by name: a link at it or on its way is never
    // followed.
    const files::OpenFolder folder = open_work_folder(target);
    const std::vector<files::FolderEntry> entries = files::list_folder_at(folder);
    std::vector<Shared> shared;
    std::optional<fs::path> end_vignette;
    for (const files::FolderEntry& entry : entries) {
        std::string name = name_of(entry.path);
        if (match_end(name)) {
            if (is_file_at(folder, entry.path.filename()))
                end_vignette = entry.path;
        } else if (auto pos = match_general(name)) {
            if (is_file_at(folder, entry.path.filename()))
                shared.push_back({entry.path, *pos});
        }
    }
    if (shared.empty() && !end_vignette)
        throw RenameError("Нет общих разворотов и виньетки");

    // The number of copies, for the progress report: 3 books with 2 shared spreads and a vignette
    // make 3 * (2 + 1) = 9.
    const int total = static_cast<int>(books * (static_cast<std::int64_t>(shared.size()) + (end_vignette ? 1 : 0)));
    std::map<std::int64_t, int> max_spread_per_book;
    for (const files::FolderEntry& entry : entries) {
        auto r = match_renamed(name_of(entry.path));
        // Covers are no spreads and do not raise the top number. Shared files match as book 0,
        // which is not read later, since books are counted from 1.
        if (!r || r->spread == 0 || !is_file_at(folder, entry.path.filename()))
            continue;
        int& top = max_spread_per_book[r->book];
        top = std::max(top, r->spread);
    }

    // Every book's place for the end vignette, fixed before the first copy so
    // that a number beyond 99 is refused while nothing has been written.
    std::set<std::int64_t> general_positions;
    for (const auto& s : shared)
        general_positions.insert(s.position);
    std::vector<std::int64_t> end_positions;
    if (end_vignette) {
        for (std::int64_t book = 1; book <= books; ++book) {
            auto it = max_spread_per_book.find(book);
            // The vignette takes the first number after the book's highest spread that no shared
            // spread uses: with highest spread 4 and a shared one at 5, it gets 6. A book without
            // spreads starts looking at 1.
            std::int64_t next_pos = (it == max_spread_per_book.end() ? 0 : it->second) + 1;
            while (general_positions.count(next_pos))
                ++next_pos;
            if (next_pos > 99)
                throw RenameError("В книге " + book_text(book) +
                                  " нет свободного номера разворота для виньетки (не более 99)");
            end_positions.push_back(next_pos);
        }
    }

    std::vector<fs::path> copied_files;
    int done = 0;
    auto copy_one = [&](const fs::path& from, std::int64_t book, std::int64_t spread) {
        fs::path to = target / (book_text(book) + "-" + spread_text(spread) + lower_suffix(from));
        copy_to_new(from, to);
        // Added only once the copy has succeeded, so the clean-up below does not touch a file that
        // was there before and caused a conflict.
        copied_files.push_back(to);
        ++done;
        if (progress_cb)
            progress_cb(done, total);
    };
    try {
        for (const auto& s : shared)
            for (std::int64_t book = 1; book <= books; ++book)
                copy_one(s.path, book, s.position);
        if (end_vignette)
            for (std::int64_t book = 1; book <= books; ++book)
                copy_one(*end_vignette, book, end_positions[static_cast<size_t>(book - 1)]);
    } catch (...) {
        for (const auto& path : copied_files)
            unlink_quietly(folder, path.filename());
        throw;
    }

    // The originals go only after all copies have been made. A failed removal is logged and does
    // not undo the finished work.
    for (const auto& s : shared)
        unlink_quietly(folder, s.path.filename());
    if (end_vignette)
        unlink_quietly(folder, end_vignette->filename());
    // These fields and the history refer to shared files that have now been removed; with the
    // history empty, undo_last has nothing to take back past this point.
    state.general_files.clear();
    state.general_positions.clear();
    state.end_file.reset();
    state.history.clear();
}

// ---- cover duplicates -------------------------------------------------------------------

std::vector<fs::path> find_existing_copies(const std::optional<fs::path>& target)
{
    std::vector<fs::path> out;
    std::error_code ec;
    if (!target || !fs::exists(*target, ec))
        return out;
    std::vector<std::pair<NaturalKey, fs::path>> found;
    // Uses the error-code forms, so a folder that cannot be read does not throw: the error is
    // logged and the copies found up to then are returned.
    for (fs::directory_iterator it(*target, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = name_of(it->path());
        if (match_copy(name) && is_file_following(*it))
            found.emplace_back(natural_key(name), it->path());
    }
    if (ec)
        log_line("renamer", "could not list " + files::to_utf8(*target) + ": " + ec.message());
    // Natural order puts copy2 before copy10.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, path] : found)
        out.push_back(std::move(path));
    return out;
}

// Makes copy1 to copyN of a cover, where `count` includes copy1. A photo that already lies in the
// target is renamed to copy1; one from elsewhere is copied and stays. book_counter is checked
// against the limit but not moved. On failure the folder is put back as far as possible and the
// state is unchanged.
std::vector<fs::path> duplicate_cover(RenameState& state, const fs::path& source, const fs::path& target, int count)
{
    if (count < 2 || count > 99)
        throw RenameError("Количество книг: от 2 до 99");
    if (state.book_counter + count > MAX_BOOK_NUMBER)
        throw book_number_error(state.book_counter + count);
    if (!fs::exists(source))
        throw RenameError("Файл " + name_of(source) + " не найден");
    if (auto existing = find_existing_copies(target); !existing.empty())
        throw RenameError("В папке уже есть " + std::to_string(existing.size()) +
                          " копий обложки. Откатите их (клавиша X) перед новым размножением.");
    const std::string suffix = lower_suffix(source);

    // The cover photo's rename and the clean-up of a failure go through the
    // folder opened once, by name: a link at it or on its way is never
    // followed.
    const files::OpenFolder folder = open_work_folder(target);
    fs::path first = target / ("copy1" + suffix);
    // Catches what find_existing_copies does not list, such as a folder or a dangling link named
    // copy1.jpg.
    if (first != source && something_at(first))
        throw ConflictError(first);
    const bool moved_source = source.parent_path() == target;
    if (moved_source) {
        if (first != source) {
            try {
                files::rename_no_replace_at(folder, source.filename(), first.filename());
            } catch (const fs::filesystem_error& e) {
                if (e.code() == std::errc::file_exists)
                    throw ConflictError(first);
                throw;
            }
        }
    } else {
        copy_to_new(source, first);
    }

    std::vector<fs::path> copies{first};
    try {
        for (int i = 2; i <= count; ++i) {
            fs::path path = target / ("copy" + std::to_string(i) + suffix);
            // Copied from copy1, because the source may no longer be at its old path.
            copy_to_new(first, path);
            copies.push_back(path);
        }
    } catch (...) {
        // Starts at 1: the first entry may be the cover photo itself, so it is handled separately
        // below, deleted only if it was a copy and otherwise given its old name back.
        for (size_t i = 1; i < copies.size(); ++i)
            unlink_quietly(folder, copies[i].filename());
        if (!moved_source) {
            unlink_quietly(folder, first.filename());
        } else if (first != source) {
            try {
                files::rename_no_replace_at(folder, first.filename(), source.filename());
            } catch (const fs::filesystem_error& e) {
                log_line("renamer", "could not give " + files::to_utf8(first) + " its name back: " + e.what());
            }
        }
        throw;
    }

    // The order matters: remove_cover_duplicates takes the first entry for copy1.
    state.cover_duplicates = copies;
    // Set only when the photo itself was renamed. It tells remove_cover_duplicates to rename copy1
    // back; without it the cover photo would be deleted along with the copies.
    state.cover_source = moved_source && first != source ? std::optional<fs::path>(source) : std::nullopt;
    state.history.push_back(HistoryEntry::marker());
    return copies;
}

// Removes the copies made by duplicate_cover and returns how many were dealt with, a cover photo
// given its name back included. Each copy is handled by itself: one that fails or is not a file of
// the working folder is logged and passed over, and one already gone is not counted.
int remove_cover_duplicates(RenameState& state)
{
    int removed = 0;
    const fs::path root = work_area();
    for (size_t i = 0; i < state.cover_duplicates.size(); ++i) {
        const fs::path& copy = state.cover_duplicates[i];
        try {
            if (!something_at(copy))
                continue;
            if (!files::is_regular_file_inside(copy, root)) {
                log_line("renamer", "not removing " + files::to_utf8(copy) + ": not a file of the working folder");
                continue;
            }
            if (i == 0 && state.cover_source) {
                // copy1 is the cover photo itself: it goes back to its name,
                // beside it in the same folder.
                if (state.cover_source->parent_path() != copy.parent_path())
                    throw std::runtime_error("the cover photo's name lies outside the copy's folder");
                const files::OpenFolder folder(copy.parent_path(), core::paths::get_app_data_dir());
                if (files::type_at(folder, copy.filename()) != fs::file_type::regular)
                    throw std::runtime_error("the copy is no file of the working folder");
                // Does not replace anything: if the old name has been taken meanwhile, the error
                // is logged and the photo stays as copy1.
                files::rename_no_replace_at(folder, copy.filename(), state.cover_source->filename());
            } else if (!remove_work_file(copy)) {
                continue;
            }
            ++removed;
        } catch (const std::exception& e) {
            log_line("renamer", "could not remove cover copy " + files::to_utf8(copy) + ": " + e.what());
        }
    }
    // The list is cleared even when some copies could not be removed, so a second call does not
    // try them again.
    state.cover_duplicates.clear();
    state.cover_source.reset();
    // The marker is dropped only from the end of the history. If other steps followed the
    // duplication, it stays in its place, and undo_last drops it when it gets there.
    if (!state.history.empty() && state.history.back().is_duplicate_marker())
        state.history.pop_back();
    return removed;
}

} // namespace core::renamer
