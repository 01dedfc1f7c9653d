/*
 * Flattens a book draft into page records and resolves photo names to files. normalize_book picks
 * the object that holds the spreads, and read_pages walks it: a cross-page spread with frames
 * gives at most one record, any other spread up to one per side, and the result is sorted at the
 * end. Damaged parts are skipped or replaced, often with a warning, so one bad spread does not
 * lose the rest of the book. The records copy their values out of the draft, whereas
 * normalize_book returns a reference into it.
 */
#include "idml_generator/book_reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/file_ops.h"
#include "core/values.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {
namespace {

using core::values::member;
using core::values::truthy;

// The order is the priority: the first key whose object contains "spreads" wins.
constexpr const char* NESTED_BOOK_KEYS[] = {"book", "draft", "bookDraft", "data"};

// The largest spread number (either sign) whose page numbers, 2 × n + 1 and
// 2 × n + 2, are still whole numbers of a record; a draft's number beyond it
// is as unusable as a text of letters.
constexpr std::int64_t MAX_SPREAD_INDEX = (std::numeric_limits<std::int64_t>::max() - 2) / 2;

// The elements of a list-valued key: none for an empty value, and none with a
// warning for a value of another kind.
const Json* list_of(const Json& value, const char* key, const std::string& where, const char* what)
{
    // Tested before the type, so an absent or empty value stays silent and only a filled value of
    // the wrong kind warns. The pointer returned refers into `value` and is valid only as long as
    // that is.
    if (!truthy(value))
        return nullptr;
    if (value.is_array())
        return &value;
    warn(where + ": «" + key + "» не список — " + what);
    return nullptr;
}

std::string book_label(std::string_view book_name)
{
    return book_name.empty() ? std::string("книга") : std::string(book_name);
}

Json make_file(const Json& frame, std::size_t position, bool cross_page)
{
    Json f = Json::object();
    // The fallback is always given, so value() cannot throw.
    f["frameIndex"] = _as_int(member(frame, "frameIndex"), static_cast<std::int64_t>(position)).value();
    f["filename"] = member(frame, "filename");
    f["orientation"] = member(frame, "orientation");
    for (const char* key : {"x", "y", "w", "h", "rotation", "frameRotation"})
        f[key] = member(frame, key);
    const Json& image = member(frame, "image");
    // Replaces an empty image with an object, so the record holds an object there even when the
    // draft has none.
    f["image"] = truthy(image) ? image : Json::object();
    if (cross_page)
        f["crossPage"] = true;
    // Reduced to a plain boolean, so later code may compare it with true, whatever kind of value
    // the draft used.
    f["isVignette"] = truthy(member(frame, "isVignette"));
    f["absPath"] = member(frame, "absPath");
    return f;
}

Json files_of(const Json* frames, bool cross_page)
{
    Json files = Json::array();
    if (!frames)
        return files;
    for (std::size_t q = 0; q < frames->size(); ++q) {
        const Json& frame = (*frames)[q];
        if (!frame.is_object() || !truthy(member(frame, "filename")))
            continue;
        // Passes the place in the draft's list, not in the output. If frame 0 has no filename and
        // frame 1 has no frameIndex of its own, the one file produced gets frameIndex 1.
        files.push_back(make_file(frame, q, cross_page));
    }
    return files;
}

} // namespace

// Returns a reference to `book` or to an object inside it, so the caller must keep the draft alive
// and must not pass a temporary whose result is used later.
const Json& normalize_book(const Json& book)
{
    if (!book.is_object())
        throw std::invalid_argument("черновик книги — не объект JSON");
    if (book.contains("spreads"))
        return book;
    for (const char* key : NESTED_BOOK_KEYS) {
        const Json& inner = member(book, key);
        if (inner.is_object() && inner.contains("spreads"))
            return inner;
    }
    return book;
}

std::vector<Json> read_pages(const Json& book, std::string_view book_name)
{
    std::vector<Json> pages;
    const std::string label = book_label(book_name);
    const Json* spreads = list_of(member(book, "spreads"), "spreads", label, "страниц нет");
    if (!spreads)
        return pages;
    const Json& format = member(book, "format");

    for (std::size_t p = 0; p < spreads->size(); ++p) {
        const Json& spread = (*spreads)[p];
        if (!spread.is_object())
            continue;
        // Counts skipped entries too: a spread without a number that follows one non-object entry
        // gets index 1, not 0.
        const auto position = static_cast<std::int64_t>(p);
        std::int64_t spread_index = _as_int(member(spread, "spreadIndex"), position).value();
        // Checked before the page numbers are computed, because signed overflow is undefined. At
        // the limit, 4611686018427387902, the right page is 9223372036854775806, which still fits.
        if (spread_index > MAX_SPREAD_INDEX || spread_index < -MAX_SPREAD_INDEX) {
            warn(label + ": номер разворота " + std::to_string(spread_index) +
                 " вне допустимого диапазона — взят номер по порядку " + std::to_string(position));
            spread_index = position;
        }
        const std::string where = label + ", разворот " + std::to_string(spread_index);

        if (truthy(member(spread, "crossPage"))) {
            const Json* cross =
                list_of(member(spread, "crossPageFrames"), "crossPageFrames", where, "кадры разворота пропущены");
            // A spread marked as crossing but without a filled list of frames falls through and is
            // read as two ordinary sides.
            if (cross && !cross->empty()) {
                Json files = files_of(cross, true);
                if (!files.empty()) {
                    Json rec = Json::object();
                    // Takes the number of the left page: spread 3 gives 7, and the even number 8
                    // stays unused.
                    rec["pageIndex"] = 2 * spread_index + 1;
                    rec["spreadIndex"] = spread_index;
                    rec["side"] = "spread";
                    auto tpl = _as_int(member(spread, "spreadTemplateId"));
                    // A missing template id is stored as null and the record is kept, unlike a
                    // side, which is dropped without its page id.
                    rec["template"] = tpl ? Json(*tpl) : Json();
                    rec["crossPage"] = true;
                    rec["texts"] = Json::array();
                    rec["files"] = std::move(files);
                    rec["format"] = format;
                    pages.push_back(std::move(rec));
                }
                // Outside the test for files on purpose of the flow: once there are frames, the
                // sides are not read, even if no frame had a filename and no record was added.
                continue;
            }
        }

        // The offsets give the left page an odd and the right page an even number: spread 0 has
        // pages 1 and 2, spread 3 has 7 and 8.
        for (const auto& [side, id_key, offset] :
             {std::tuple{"left", "leftPageId", 1}, std::tuple{"right", "rightPageId", 2}}) {
            const Json& raw_block = member(spread, side);
            // Static, because `block` is bound to it by reference and needs an object that
            // outlives the expression.
            static const Json empty_block = Json::object();
            const Json& block = raw_block.is_object() ? raw_block : empty_block;
            // The id on the spread takes precedence; the pageId inside the side's block is used
            // only when the first is no whole number.
            auto page_id = _as_int(member(spread, id_key));
            if (!page_id)
                page_id = _as_int(member(block, "pageId"));
            if (!page_id) {
                warn("spread " + std::to_string(spread_index) + "/" + side + ": нет pageId");
                continue;
            }
            const std::string side_where = where + "/" + side;
            Json files = files_of(list_of(member(block, "frames"), "frames", side_where, "фото пропущены"), false);
            Json texts = Json::array();
            if (const Json* list = list_of(member(block, "texts"), "texts", side_where, "тексты пропущены")) {
                for (const Json& t : *list) {
                    if (!t.is_object())
                        continue;
                    const Json& text = member(t, "text");
                    // Drops texts that are blank after trimming, but keeps the whole object of the
                    // others with the text untrimmed.
                    if (truthy(text) && !strip_unicode_space(core::values::to_text(text)).empty())
                        texts.push_back(t);
                }
            }
            // A side with an id gets its record even when both lists are empty, so an empty page
            // keeps its place in the book.
            Json rec = Json::object();
            rec["pageIndex"] = 2 * spread_index + offset;
            rec["spreadIndex"] = spread_index;
            rec["side"] = side;
            rec["template"] = *page_id;
            rec["texts"] = std::move(texts);
            rec["files"] = std::move(files);
            rec["format"] = format;
            pages.push_back(std::move(rec));
        }
    }

    // Both keys were written above as 64-bit integers, so get cannot meet another type. Spreads
    // that repeat a number are sorted together, and records with equal pairs keep the draft's
    // order.
    std::stable_sort(pages.begin(), pages.end(), [](const Json& a, const Json& b) {
        auto ka = std::pair{a["spreadIndex"].get<std::int64_t>(), a["pageIndex"].get<std::int64_t>()};
        auto kb = std::pair{b["spreadIndex"].get<std::int64_t>(), b["pageIndex"].get<std::int64_t>()};
        return ka < kb;
    });
    return pages;
}

std::optional<std::int64_t> _as_int(const Json& value, std::optional<std::int64_t> fallback)
{
    if (auto v = core::values::to_int(value))
        return v;
    return fallback;
}

bool is_bare_file_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char ch : name) {
        // The cast matters where char is signed: bytes of non-ASCII UTF-8 letters would be
        // negative there, fall below 0x20 and make the name be refused.
        auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::optional<std::filesystem::path> _photo_path(const std::filesystem::path& photos_dir, std::string_view filename)
{
    // A name behind folders ("sub/001.jpg", a Windows path) stands for its
    // last part, which cannot leave the folder.
    const std::size_t cut = filename.find_last_of("/\\");
    // "sub/001.jpg" is cut at 3 and leaves "001.jpg". A name ending in a separator leaves an empty
    // text, which the next check refuses.
    const std::string_view base = cut == std::string_view::npos ? filename : filename.substr(cut + 1);
    if (!is_bare_file_name(base))
        return std::nullopt;
    std::filesystem::path candidate = photos_dir / core::files::from_utf8(base);
    // The photographer's own folder may hold links: one is followed.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec))
        return candidate;
    return std::nullopt;
}

std::optional<std::filesystem::path> _photo_path(const std::filesystem::path& photos_dir, const Json& filename)
{
    if (filename.is_string())
        return _photo_path(photos_dir, std::string_view(filename.get_ref<const std::string&>()));
    // The number's text is a temporary that lives until the end of the return expression, which is
    // long enough because the result owns its path. A zero names no photo.
    if (filename.is_number() && truthy(filename))
        return _photo_path(photos_dir, std::string_view(core::values::to_text(filename)));
    return std::nullopt;
}

} // namespace idml
