/*
 * Finds the book drafts of a folder, puts them in package order, loads a draft as a JSON object
 * and warns about a format that has no template. collect_book_files filters the directory entries
 * and sorts them by the key from _book_sort_key; read_book_draft then turns one path into JSON,
 * stopping with an exception at the first check that fails. The format check is separate and
 * softer: it compares the normalised key but prints the value as the draft wrote it. Nothing is
 * kept between calls.
 */
#include "idml_generator/book_files.h"

#include <algorithm>
#include <stdexcept>

#include "core/file_ops.h"
#include "core/values.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {
namespace {

namespace fs = std::filesystem;

// Continues after the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty, since an empty text matches at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

} // namespace

BookSortKey _book_sort_key(const fs::path& path)
{
    const std::string name = core::files::to_utf8(path.filename());
    BookSortKey key{UNNUMBERED_BOOK, unicode_lower(name)};
    const std::string& lower = key.lower_name;
    if (!lower.starts_with("book_"))
        return key;
    std::size_t i = 5;
    std::uint64_t n = 0;
    bool saturated = false;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') {
        const unsigned digit = static_cast<unsigned>(lower[i] - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With n =
        // 1844674407370955161 a next digit 5 still fits and gives UINT64_MAX, while a 6 sets the
        // flag. Scanning goes on either way, because the underscore after the digits must still be
        // found.
        if (n > (UINT64_MAX - digit) / 10)
            saturated = true;
        else
            n = n * 10 + digit;
        ++i;
    }
    // Needs at least one digit and an underscore right after the digits: "book_12_anna.json" gets
    // 12, while "book_12.json" and "book__anna.json" stay unnumbered.
    if (i > 5 && i < lower.size() && lower[i] == '_')
        key.number = saturated ? UINT64_MAX : n;
    return key;
}

std::vector<fs::path> collect_book_files(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw std::runtime_error("папка не найдена: " + core::files::to_utf8(folder));
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // An entry whose type cannot be determined is skipped through the error code instead of
        // ending the whole listing.
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec))
            continue;
        const fs::path name = entry.path().filename();
        if (unicode_lower(path_suffix(name)) == ".json" &&
            unicode_lower(core::files::to_utf8(name)).starts_with("book_"))
            files.push_back(entry.path());
    }
    std::vector<std::pair<BookSortKey, fs::path>> keyed;
    keyed.reserve(files.size());
    for (fs::path& f : files)
        keyed.emplace_back(_book_sort_key(f), std::move(f));
    // Compares keys only. Names that differ just in letter case have equal keys and keep the order
    // in which the directory listed them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    out.reserve(keyed.size());
    for (auto& [key, path] : keyed)
        out.push_back(std::move(path));
    return out;
}

Json read_book_draft(const fs::path& path)
{
    const std::string name = core::files::to_utf8(path.filename());
    std::error_code ec;
    // Follows links, so a link to a regular file is accepted as a draft.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status))
        throw std::runtime_error(name + ": файл не найден");
    if (!fs::is_regular_file(status))
        throw std::runtime_error(name + ": это не файл");
    const std::optional<std::string> text = core::files::read_file(path);
    if (!text)
        throw std::runtime_error(name + ": файл не читается");
    if (!core::is_valid_utf8(*text))
        throw std::runtime_error(name + ": текст не в кодировке UTF-8");
    std::optional<Json> parsed = core::parse_json(*text);
    if (!parsed)
        throw std::runtime_error(name + ": это не JSON");
    if (!parsed->is_object())
        throw std::runtime_error(name + ": черновик книги — не объект JSON");
    // The explicit move is needed: returning *parsed by itself would copy the whole document.
    return std::move(*parsed);
}

std::string _book_format_key(const Json& book)
{
    const Json& raw = core::values::member(book, "format");
    std::string text = core::values::truthy(raw) ? draft_text(raw) : std::string("21x21");
    // Lower-casing comes first so that a capital Cyrillic "Х" is also caught by the replacement
    // below. "21 Х 21" becomes "21 х 21", then "21 x 21", then "21x21".
    text = unicode_lower(strip_unicode_space(text));
    text = replace_all(std::move(text), "×", "x");
    text = replace_all(std::move(text), "х", "x");
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

std::string format_literal(const Json& value)
{
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // Double quotes are used only for a text with an apostrophe and no double quote: it's
        // gives "it's". A text with both kinds stays in single quotes and its apostrophes get a
        // backslash.
        const bool single = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
        const char q = single ? '"' : '\'';
        std::string out(1, q);
        for (char c : s) {
            if (c == '\\' || c == q)
                out += '\\';
            out += c;
        }
        return out + q;
    }
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    if (value.is_null())
        return "None";
    return core::values::to_text(value);
}

void _warn_unsupported_book_format(const Json& book, std::string_view source)
{
    const std::string key = _book_format_key(book);
    // An empty key can still arise from a value that is present but trims to nothing; it passes
    // without a warning.
    if (key.empty() || SUPPORTED_BOOK_FORMATS.contains(key))
        return;
    warn(std::string(source) + ": формат " + format_literal(core::values::member(book, "format")) +
         " — эталона IDML для него нет (есть только 21×21), сборка идёт по шаблону 21×21. Нужен отдельный "
         "template для формата.");
}

} // namespace idml
