// Gallery orders: the order list and its cache, the names of the order
// folders under "Заказы" and the print-run drafts. The copier, the poll and
// the clients' own photos are in gallery_order_photos.cpp, which is built on
// this file (this one calls nothing of it). Part of core/gallery_client (see
// gallery_client.h).

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <pthread.h>
#include <unistd.h>

#include <QString>
#include <QUrl>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/gallery_client.h"
#include "core/galleries_store.h"
#include "core/gallery_orders_internal.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/orders_history.h"
#include "core/values.h"

namespace core::gallery_client {

namespace fs = std::filesystem;
using namespace internal;

namespace {

constexpr const char* CACHE_TAG = "orders_cache";
constexpr int ORDER_ID_SUFFIX_CHARS = 8;

} // namespace

namespace internal {

std::string trim(std::string_view text)
{
    return file_names::trim_unicode_space(text);
}

// The text of a loose scalar: absent and null are empty.
std::string text_of(const Json& value)
{
    return value.is_null() ? std::string() : values::to_text(value);
}

std::string lower(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

} // namespace internal

namespace {

bool is_replaced_char(char32_t c)
{
    switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
    case U'"':
        return true;
    default:
        return false;
    }
}

bool is_space(char32_t c)
{
    return QChar::isSpace(c);
}

std::u32string to_u32(std::string_view text)
{
    const QList<uint> ucs = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
    return std::u32string(ucs.begin(), ucs.end());
}

std::string from_u32(const std::u32string& text)
{
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

// Each of the nine characters made "_".
void replace_chars(std::u32string& text)
{
    for (char32_t& c : text)
        if (is_replaced_char(c))
            c = U'_';
}

// Each run of white space made one "_".
std::u32string collapse_space(const std::u32string& text)
{
    std::u32string out;
    bool in_space = false;
    for (const char32_t c : text) {
        if (is_space(c)) {
            if (!in_space)
                out += U'_';
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    return out;
}

std::u32string strip_edges(const std::u32string& text)
{
    auto edge = [](char32_t c) { return c == U' ' || c == U'.' || c == U'_'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && edge(text[begin]))
        ++begin;
    while (end > begin && edge(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// A whole number as an order field gives one: JSON numbers (truncated) and
// texts of decimal digits; booleans are no numbers here.
std::optional<std::int64_t> whole_number(const Json& value)
{
    if (value.is_boolean())
        return std::nullopt;
    return values::to_int(value);
}

} // namespace

namespace internal {

// The order's id, or "" when it has none that is valid (is_valid_order_id).
std::string order_key(const Json& order)
{
    const Json& id = values::member(order, "order_id");
    return is_valid_order_id(id) ? id.get<std::string>() : std::string();
}

std::string draft_stem(const std::string& number, const std::string& name)
{
    return "book_" + number + "_" + name;
}

} // namespace internal

namespace {

constexpr int NAME_TRIES = 50;

// The endings that tell apart names shared by several orders, in the order
// they are given out: "", "_<8 characters of the id>", "_<id>", then
// "_<id>_2" and so on.
std::vector<std::string> name_suffixes(const std::string& id)
{
    const std::u32string chars = to_u32(id);
    const std::string short_id = _sanitize_part(from_u32(chars.substr(0, ORDER_ID_SUFFIX_CHARS)), "id");
    const std::string whole_id = _sanitize_part(id, "id");
    std::vector<std::string> suffixes{"", "_" + short_id};
    if (whole_id != short_id)
        suffixes.push_back("_" + whole_id);
    for (int n = 2; n < NAME_TRIES; ++n)
        suffixes.push_back("_" + whole_id + "_" + std::to_string(n));
    return suffixes;
}

std::string size_text(const Json& item)
{
    return trim(text_of(values::member(item, "product_size")));
}

} // namespace

namespace internal {

// A folder below "Заказы" made component by component; an existing link
// anywhere on the way is refused, so nothing made can lie outside it.
std::string folder_block_hint(const FolderBlock& block)
{
    const std::string shown = "«" + block.place + "»";
    switch (block.kind) {
    case FolderBlock::Kind::none:
        break;
    case FolderBlock::Kind::link:
        return "Уберите или переименуйте ссылку " + shown +
               ": заказы копируются только в настоящие папки внутри папки галереи.";
    case FolderBlock::Kind::file:
        return "Уберите или переименуйте файл " + shown + ": на его месте должна быть папка.";
    case FolderBlock::Kind::not_made:
        if (block.place.empty())
            return "Проверьте, что в папку с исходниками галереи можно записывать.";
        return "Проверьте, что в папку " + shown + " можно записывать.";
    }
    return {};
}

std::optional<fs::path> make_order_dir(const fs::path& source_folder, const std::vector<std::string>& parts,
                                       std::string* error, FolderBlock* block)
{
    const auto fail = [error, block](std::string reason, FolderBlock::Kind kind = FolderBlock::Kind::none,
                                     const fs::path& place = {}) -> std::optional<fs::path> {
        if (error)
            *error = std::move(reason);
        if (block)
            *block = FolderBlock{kind, files::to_utf8(place)};
        return std::nullopt;
    };
    const std::optional<fs::path> target = orders_path(source_folder, parts);
    if (!target)
        return fail(UNSAFE_FOLDER_REASON);
    fs::path at = source_folder / files::from_utf8(ORDERS_ROOT_DIR);
    std::vector<fs::path> steps{at};
    for (const std::string& part : parts)
        steps.push_back(at /= files::from_utf8(part));
    for (const fs::path& step : steps) {
        // The place as the user finds it: "Заказы/Фото".
        const fs::path place = step.lexically_relative(source_folder);
        const std::string shown = "«" + files::to_utf8(place) + "»";
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(step, ec);
        if (fs::is_symlink(status))
            return fail("на месте папки " + shown + " ссылка", FolderBlock::Kind::link, place);
        if (fs::is_directory(status))
            continue;
        if (fs::exists(status))
            return fail("на месте папки " + shown + " файл", FolderBlock::Kind::file, place);
        if (!fs::create_directory(step, ec) && ec)
            return fail("папка " + shown + " не создана: " + files::reason_text(ec), FolderBlock::Kind::not_made,
                        place.parent_path());
    }
    return target;
}

} // namespace internal

namespace {

// ------------------------------------------------------------ frame walk

// Calls `fn` on every frame object of a draft: the page frames of each
// spread's left and right blocks, its cross-page frames, the files of its
// older "pages", then the cover's slots.
template <class J, class Fn> void walk_frames(J& book, Fn&& fn)
{
    if (!book.is_object())
        return;
    auto each = [&](J& list) {
        if (!list.is_array())
            return;
        for (auto& frame : list)
            if (frame.is_object())
                fn(frame);
    };
    auto at = [](J& object, const char* key) -> J* {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    if (J* spreads = at(book, "spreads"); spreads && spreads->is_array()) {
        for (auto& spread : *spreads) {
            if (!spread.is_object())
                continue;
            for (const char* side : {"left", "right"})
                if (J* block = at(spread, side); block && block->is_object())
                    if (J* frames = at(*block, "frames"))
                        each(*frames);
            if (J* cross = at(spread, "crossPageFrames"))
                each(*cross);
            if (J* pages = at(spread, "pages"); pages && pages->is_array())
                for (auto& page : *pages)
                    if (page.is_object())
                        if (J* files = at(page, "files"))
                            each(*files);
        }
    }
    if (J* cover = at(book, "cover"); cover && cover->is_object())
        if (J* slots = at(*cover, "slots"))
            each(*slots);
}

// The name of a frame: its "filename" as text; absent, null, false, 0 and ""
// are no name.
std::string frame_name(const Json& frame)
{
    const Json& name = values::member(frame, "filename");
    return values::truthy(name) ? values::to_text(name) : std::string();
}

} // namespace

namespace internal {

std::optional<Json> read_draft(const fs::path& path, std::string* error)
{
    const std::optional<std::string> bytes = files::read_file(path);
    if (!bytes) {
        if (error)
            *error = "файл не прочитан";
        return std::nullopt;
    }
    std::optional<Json> parsed = parse_json(*bytes);
    if (!parsed && error)
        *error = "не JSON";
    return parsed;
}

// The draft lock: every write of a print-run draft runs under it; the
// writer's own call of the patch takes it again.
std::recursive_mutex& book_json_lock()
{
    static std::recursive_mutex lock;
    return lock;
}

bool regular_nonempty(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

} // namespace internal

namespace {

int patch_inner(const std::optional<fs::path>& book_path, const PathMap& paths)
{
    if (!book_path || book_path->empty() || paths.empty())
        return 0;
    const std::string shown = files::to_utf8(*book_path);
    std::string error;
    std::optional<Json> draft = read_draft(*book_path, &error);
    if (!draft) {
        log_line(OWN_TAG, "book.json read error " + shown + ": " + error);
        return 0;
    }
    if (!draft->is_object())
        return 0;
    int count = 0;
    walk_frames(*draft, [&](Json& frame) {
        const auto it = paths.find(frame_name(frame));
        if (it == paths.end())
            return;
        frame["absPath"] = it->second;
        ++count;
    });
    if (count == 0)
        return 0;
    try {
        write_json_atomic(*book_path, *draft);
    } catch (const std::exception& e) {
        log_line(OWN_TAG, "book.json write error " + shown + ": " + files::error_text(e));
        return 0;
    }
    return count;
}

// ------------------------------------------------------------ book folders

// The mark of the order a book folder of an order without a draft belongs to:
// the order id, in a hidden file of the folder.
constexpr const char* FOLDER_MARK = ".order_id";

std::string folder_owner(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(folder / FOLDER_MARK, ec)))
        return {};
    const std::optional<std::string> text = files::read_file(folder / FOLDER_MARK);
    return text ? trim(*text) : std::string();
}

// Whose a name is: this order's, nobody's (free to take), or another order's.
enum class Claim { ours, free, taken };

// What a folder of the order's photobook under `name` is: ours when its mark
// names the order, taken when another order's mark is in it or something
// other than a folder stands there; an unmarked folder (an older version's)
// and no folder at all are free.
Claim folder_claim(const fs::path& folder, const std::string& id)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (!fs::exists(status))
        return Claim::free;
    if (!fs::is_directory(status))
        return Claim::taken;
    const std::string owner = folder_owner(folder);
    if (owner.empty())
        return Claim::free;
    return owner == id ? Claim::ours : Claim::taken;
}

std::set<std::string> photo_names_of(const Json& book)
{
    const std::vector<std::string> names = _collect_book_filenames(Json{{"book", book}});
    return std::set<std::string>(names.begin(), names.end());
}

// The draft of an older version (no "order_id") carries the order it was
// written from: the same customer, comment and photo names.
bool draft_is_of(const Json& draft, const Json& order)
{
    auto field = [&](const char* key) { return trim(text_of(values::member(order, key))); };
    const Json& customer = values::member(draft, "customer");
    const bool same_customer = trim(text_of(values::member(customer, "name"))) == field("customer_name") &&
                               trim(text_of(values::member(customer, "phone"))) == field("customer_phone");
    return same_customer && trim(text_of(values::member(draft, "comment"))) == field("comment") &&
           photo_names_of(draft) == photo_names_of(values::member(order, "book"));
}

enum class Older { evident, likely, others };

// Whose an older draft without an id is, for a book order of its name: the
// order's only when its content is the order's (the same customer, comment
// and photo names). Another order of that number and name may be one of a
// gallery whose list is no longer known (deleted, or gone from the server):
// a draft that is not evidently this order's stays that order's book. When
// another order of the gallery matches it as well, the first that asks takes
// it (likely), without its local paths, which may point at the other's photos.
Older older_draft_owner(const Json& draft, const Json& order, const std::vector<Json>& gallery_orders)
{
    if (!draft_is_of(draft, order))
        return Older::others;
    const std::string id = order_key(order);
    const std::string number = order_number_str(order);
    const std::string name = safe_name(order);
    for (const Json& other : gallery_orders) {
        if (!other.is_object())
            continue;
        const std::string other_id = order_key(other);
        if ((!other_id.empty() && other_id == id) || order_number_str(other) != number || safe_name(other) != name)
            continue;
        if (values::truthy(values::member(other, "book")) && draft_is_of(draft, other))
            return Older::likely;
    }
    return Older::evident;
}

// The book folder names of the order's photobook items, each once.
std::vector<std::string> book_bases(const Json& order)
{
    std::vector<std::string> bases;
    const Json& items = values::member(order, "items");
    if (!items.is_array())
        return bases;
    for (const Json& item : items) {
        if (!item.is_object() || _pos_kind(item, order) != std::optional<std::string>("book"))
            continue;
        std::string base = book_folder_name(order, item);
        if (std::find(bases.begin(), bases.end(), base) == bases.end())
            bases.push_back(std::move(base));
    }
    return bases;
}

} // namespace

namespace internal {

// Chooses the ending: the one whose draft is the order's (by its id, or an
// older draft that is its) while none of its folders is another's; else the
// one of a folder marked as the order's whose draft is nobody else's; else
// the first at which neither the draft name nor a folder is another order's.
// An order without a book takes no draft name but passes over one that holds
// a draft. Nothing, with the reason, when the names cannot be formed or every
// one is taken. The order's drafts under the other names (by its id, or older
// ones evidently its) are listed to go. Read-only; the caller holds the
// draft lock.
std::optional<NameChoice> choose_names(const fs::path& source_folder, const Json& order, const std::string& stem,
                                       const std::vector<Json>& gallery_orders, std::string* error)
{
    const auto fail = [error](std::string reason) -> std::optional<NameChoice> {
        if (error)
            *error = std::move(reason);
        return std::nullopt;
    };
    const std::string id = order_key(order);
    if (id.empty())
        return fail(NO_VALID_ID_REASON);
    const bool has_book = values::truthy(values::member(order, "book"));
    const std::optional<fs::path> books = orders_path(source_folder, {kind_folder("book")});
    const std::optional<fs::path> tirage = orders_path(source_folder, {TIRAGE_DIR});
    if (!books || !tirage)
        return fail(UNSAFE_FOLDER_REASON);
    const std::vector<std::string> bases = book_bases(order);

    struct Candidate {
        std::string suffix;
        Claim draft = Claim::free;
        bool by_id = false;
        bool keep_paths = false;
        std::optional<Json> previous;
        bool folder_ours = false;
        bool folder_taken = false;
    };
    std::vector<Candidate> candidates;
    for (const std::string& suffix : name_suffixes(id)) {
        Candidate c;
        c.suffix = suffix;
        const std::string file = stem + suffix + ".json";
        if (!is_safe_component(file)) {
            if (candidates.empty())
                return fail(UNSAFE_DRAFT_REASON);
            break;
        }
        bool unsafe = false;
        for (const std::string& base : bases) {
            if (!is_safe_component(base + suffix)) {
                if (candidates.empty())
                    return fail(UNSAFE_FOLDER_REASON);
                unsafe = true;
                break;
            }
            const Claim claim = folder_claim(*books / files::from_utf8(base + suffix), id);
            c.folder_ours = c.folder_ours || claim == Claim::ours;
            c.folder_taken = c.folder_taken || claim == Claim::taken;
        }
        if (unsafe)
            break;
        const fs::path path = *tirage / files::from_utf8(file);
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (fs::exists(status)) {
            std::optional<Json> parsed = fs::is_regular_file(status) ? read_draft(path) : std::nullopt;
            if (!fs::is_regular_file(status)) {
                c.draft = Claim::taken;
            } else if (!parsed || !parsed->is_object()) {
                c.draft = Claim::free; // unreadable: written over, no paths
            } else if (const std::string owner = text_of(values::member(*parsed, "order_id")); !owner.empty()) {
                c.draft = owner == id ? Claim::ours : Claim::taken;
                c.by_id = owner == id;
                c.keep_paths = c.by_id;
            } else if (!has_book) {
                c.draft = Claim::taken;
            } else {
                const Older older = older_draft_owner(*parsed, order, gallery_orders);
                c.draft = older == Older::others ? Claim::taken : Claim::ours;
                c.keep_paths = older == Older::evident;
            }
            if (c.draft == Claim::ours)
                c.previous = std::move(parsed);
        }
        candidates.push_back(std::move(c));
    }

    const Candidate* chosen = nullptr;
    auto first = [&](auto&& fits) -> const Candidate* {
        for (const Candidate& c : candidates)
            if (fits(c))
                return &c;
        return nullptr;
    };
    if (has_book)
        chosen = first([](const Candidate& c) { return c.draft == Claim::ours && c.by_id && !c.folder_taken; });
    if (!chosen)
        chosen = first([](const Candidate& c) { return c.folder_ours && !c.folder_taken && c.draft != Claim::taken; });
    if (!chosen && has_book)
        chosen = first([](const Candidate& c) { return c.draft == Claim::ours && !c.folder_taken; });
    if (!chosen)
        chosen = first([](const Candidate& c) { return !c.folder_taken && c.draft != Claim::taken; });
    if (!chosen)
        return fail(has_book ? "все имена черновика заняты другими заказами"
                             : "все имена папки фотокниги заняты другими заказами");
    NameChoice choice;
    choice.suffix = chosen->suffix;
    if (has_book) {
        choice.previous = chosen->previous;
        choice.keep_paths = chosen->keep_paths && chosen->previous.has_value();
        // The order's drafts under the names it leaves: its own by id, and an
        // older one that is evidently its (the print run would lay the book
        // out twice).
        for (const Candidate& c : candidates)
            if (&c != chosen && (c.by_id || (c.draft == Claim::ours && c.keep_paths)))
                choice.stale.push_back(*tirage / files::from_utf8(stem + c.suffix + ".json"));
    }
    return choice;
}

// Marks a book folder as the order's (an unmarked one is claimed).
void mark_folder(const fs::path& folder, const std::string& id)
{
    if (folder_owner(folder) == id)
        return;
    try {
        files::write_file_atomic(folder / FOLDER_MARK, id + "\n");
    } catch (const std::exception& e) {
        log_line(SYNC_TAG, files::to_utf8(folder.filename()) + ": метка заказа не записана: " + files::error_text(e));
    }
}

} // namespace internal

namespace {

// The text with every occurrence of the token shortened.
std::string with_short_token(std::string text, const std::string& token)
{
    const std::string shown = short_token(token);
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + shown.size()))
        text.replace(at, token.size(), shown);
    return text;
}

} // namespace

// ============================================================ fetch and cache

Json get_orders(const std::string& token, const CallOptions& options, const OrderTimeouts& timeouts)
{
    detail::require_token(token);
    if (core::stop_requested(options.cancel))
        throw http::CancelledError();
    http::Request request;
    request.url = detail::gallery_url(token) + "/orders";
    request.options.timeout = timeouts.orders;
    request.options.cancel = options.cancel;
    http::Response response;
    // Texts that the tab logs name the token shortened.
    try {
        response = detail::exchange(request);
    } catch (const HttpError& e) {
        if (e.status() != 404)
            throw HttpError(e.status(), with_short_token(e.what(), token));
        return Json{{"token", token}, {"orders", Json::array()}, {"count", 0}, {"_dead", true}};
    } catch (const RequestError& e) {
        throw RequestError(with_short_token(e.what(), token));
    }
    std::optional<Json> answer = parse_json(response.body);
    if (!answer)
        throw RequestError(with_short_token("ответ сервера не JSON for url: " + cut_url(request.url), token));
    if (answer->is_object()) {
        auto it = answer->find("orders");
        if (it != answer->end() && it->is_array())
            for (Json& order : *it)
                if (order.is_object() && !order.contains("book"))
                    order["book"] = nullptr;
    }
    return std::move(*answer);
}

namespace {

// Where a gallery's order cache lies; nothing is made on the way.
fs::path orders_cache_file(const std::string& token)
{
    detail::require_token(token);
    return galleries_store::user_dir(galleries_store::_current_client_id()) / "orders_cache" / files::from_utf8(token) /
           ORDERS_CACHE_FILENAME;
}

} // namespace

fs::path _orders_cache_path(const std::string& token)
{
    const fs::path path = orders_cache_file(token);
    files::ensure_dir(path.parent_path(), 0700);
    return path;
}

void save_orders_cache(const std::string& token, const Json& data)
{
    const fs::path path = _orders_cache_path(token);
    Json copy = data.is_object() ? data : Json::object();
    copy["token"] = token;
    copy["updated_at"] = orders_history::_iso_utc(std::chrono::system_clock::now());
    try {
        write_json_atomic(path, copy, 0600);
    } catch (const std::exception& e) {
        log_line(CACHE_TAG,
                 "save error " + with_short_token(files::to_utf8(path), token) + ": " + files::error_text(e));
        fs::path tmp = path;
        tmp += ".tmp";
        std::error_code ignored;
        if (fs::is_regular_file(fs::symlink_status(tmp, ignored)))
            fs::remove(tmp, ignored);
    }
}

Json load_orders_cache(const std::string& token)
{
    // Reading or clearing makes no folder: only a save does.
    const fs::path path = orders_cache_file(token);
    const Json empty = Json{{"token", token}, {"orders", Json::array()}};
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)))
        return empty;
    std::string error;
    std::optional<Json> stored = read_draft(path, &error);
    if (!stored) {
        log_line(CACHE_TAG, "load error " + with_short_token(files::to_utf8(path), token) + ": " + error);
        return empty;
    }
    if (!stored->is_object())
        return empty;
    if (!stored->contains("token"))
        (*stored)["token"] = token;
    if (!stored->contains("orders"))
        (*stored)["orders"] = Json::array();
    return std::move(*stored);
}

void clear_orders_cache(const std::string& token)
{
    const fs::path path = orders_cache_file(token);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status))
        return;
    if (fs::is_directory(status)) {
        log_line(CACHE_TAG, "clear error " + with_short_token(files::to_utf8(path), token) + ": на месте файла папка");
        return;
    }
    // The folders from the account down are opened without following a link:
    // a link at "orders_cache" or at the token's folder never leads outside.
    try {
        files::remove_file(path, path.parent_path().parent_path().parent_path());
    } catch (const fs::filesystem_error& e) {
        log_line(CACHE_TAG,
                 "clear error " + with_short_token(files::to_utf8(path), token) + ": " + files::reason_text(e.code()));
    }
}

OrderGroups group_orders_by_session(const std::vector<Json>& orders)
{
    OrderGroups groups;
    std::map<std::string, std::size_t> at;
    auto add = [&](const std::string& key, const Json& order) {
        const auto [it, added] = at.emplace(key, groups.size());
        if (added)
            groups.emplace_back(key, std::vector<Json>{});
        groups[it->second].second.push_back(order);
    };
    std::vector<const Json*> loose;
    for (const Json& order : orders) {
        if (!order.is_object())
            throw std::invalid_argument("заказ галереи не объект JSON");
        const Json& session = values::member(order, "session_id");
        if (values::truthy(session))
            add(values::to_text(session), order);
        else
            loose.push_back(&order);
    }
    for (const Json* order : loose) {
        const Json& raw = values::member(*order, "order_id");
        std::string id =
            raw.is_null() || (raw.is_string() && raw.get<std::string>().empty()) ? std::string() : values::to_text(raw);
        add("no_session:" + (id.empty() ? std::string("unknown") : id), *order);
    }
    return groups;
}

// ============================================================ naming

std::string _sanitize_part(std::string_view value, std::string_view fallback)
{
    if (value.empty())
        return std::string(fallback);
    std::u32string text = collapse_space(to_u32(value));
    replace_chars(text);
    text = strip_edges(text);
    return text.empty() ? std::string(fallback) : from_u32(text);
}

std::string order_number_str(const Json& order)
{
    const Json& number = values::member(order, "order_number");
    if (number.is_null())
        return NO_NUMBER;
    if (const std::optional<std::int64_t> whole = whole_number(number))
        return std::to_string(*whole);
    return _sanitize_part(values::to_text(number), NO_NUMBER);
}

std::string safe_name(const Json& order)
{
    std::u32string text = to_u32(trim(text_of(values::member(order, "customer_name"))));
    replace_chars(text);
    text = collapse_space(text);
    if (text.size() > static_cast<std::size_t>(CUSTOMER_PART_CHARS))
        text.resize(static_cast<std::size_t>(CUSTOMER_PART_CHARS));
    text = strip_edges(text);
    return text.empty() ? std::string(NO_CUSTOMER) : from_u32(text);
}

std::optional<std::string> _item_kind(const Json& item)
{
    if (!item.is_object())
        return std::nullopt;
    const std::string type = lower(trim(text_of(values::member(item, "item_type"))));
    if (type == "photo" || type == "canvas" || type == "book")
        return type;
    const std::string group = lower(trim(text_of(values::member(item, "product_group"))));
    if (group.empty())
        return std::nullopt;
    if (group.find("фотокниг") != std::string::npos)
        return "book";
    if (group.find("холст") != std::string::npos)
        return "canvas";
    for (const char* word : {"фото", "сувенир", "магнит"})
        if (group.find(word) != std::string::npos)
            return "photo";
    return std::nullopt;
}

std::optional<std::string> _pos_kind(const Json& item, const Json& order)
{
    if (std::optional<std::string> kind = _item_kind(item))
        return kind;
    const std::string type = lower(trim(text_of(values::member(order, "product_type"))));
    if (!kind_folder(type).empty())
        return type;
    return std::nullopt;
}

std::string kind_folder(std::string_view kind)
{
    if (kind == "book")
        return "Книги";
    if (kind == "photo")
        return "Фото";
    if (kind == "canvas")
        return "Холсты";
    return {};
}

std::vector<std::string> _split_filenames(std::string_view fn)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= fn.size()) {
        const std::size_t end = std::min(fn.find(';', start), fn.size());
        std::string piece = trim(fn.substr(start, end - start));
        if (!piece.empty())
            names.push_back(std::move(piece));
        start = end + 1;
    }
    return names;
}

std::string order_folder_name(const Json& order)
{
    return order_number_str(order) + "_" + safe_name(order);
}

std::string book_folder_name(const Json& order, const Json& item)
{
    std::string name = order_folder_name(order);
    const std::string size = size_text(item);
    if (!size.empty())
        name += "_" + _sanitize_part(size, NO_SIZE);
    const std::int64_t quantity = whole_number(values::member(item, "quantity")).value_or(1);
    return name + "_" + std::to_string(std::max<std::int64_t>(quantity, 1)) + "шт";
}

std::string format_folder_name(std::string_view kind, const Json& item)
{
    std::string size = size_text(item);
    size = _sanitize_part(size.empty() ? std::string(NO_SIZE) : size, NO_SIZE);
    if (kind != "photo")
        return size;
    std::string group = trim(text_of(values::member(item, "product_group")));
    group = _sanitize_part(group.empty() ? std::string(NO_GROUP) : group, NO_GROUP);
    return group + "_" + size;
}

std::optional<fs::path> _book_folder(const fs::path& source_folder, std::string_view kind, const Json& order,
                                     const Json& item)
{
    const std::string folder = kind_folder(kind);
    if (folder.empty())
        return std::nullopt;
    return orders_path(source_folder,
                       {folder, kind == "book" ? book_folder_name(order, item) : order_folder_name(order)});
}

bool is_safe_component(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return false;
    for (const char32_t c : to_u32(name))
        if (c == U'/' || c == U'\\' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
            return false;
    return true;
}

std::optional<fs::path> orders_path(const fs::path& source_folder, const std::vector<std::string>& parts)
{
    fs::path path = source_folder / files::from_utf8(ORDERS_ROOT_DIR);
    for (const std::string& part : parts) {
        if (!is_safe_component(part))
            return std::nullopt;
        path /= files::from_utf8(part);
    }
    return path;
}

std::string base_name(std::string_view name)
{
    const std::size_t cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

bool is_valid_order_id(const Json& id)
{
    if (!id.is_string())
        return false;
    const std::string& text = id.get_ref<const std::string&>();
    if (text.empty() || trim(text) != text)
        return false;
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// ============================================================ book drafts

bool _is_placeholder_name(std::string_view name)
{
    static const std::set<std::string> PLACEHOLDERS = {"book", "book.json", "фотокнига", "photobook", "книга", "фото"};
    return PLACEHOLDERS.count(lower(name)) > 0;
}

Json _book_with_customer(const Json& order)
{
    const Json& book = values::member(order, "book");
    Json draft = Json::object();
    if (values::truthy(book)) {
        if (!book.is_object())
            throw std::invalid_argument("книга заказа не объект JSON");
        draft = book;
    }
    // Local paths come only from this computer's own patch, never from the server.
    auto drop = [](Json& frame) { frame.erase("absPath"); };
    walk_frames(draft, drop);
    if (auto spreads = draft.find("spreads"); spreads != draft.end() && spreads->is_array())
        for (Json& spread : *spreads)
            if (spread.is_object())
                for (const char* side : {"left", "right"})
                    if (auto list = spread.find(side); list != spread.end() && list->is_array())
                        for (Json& frame : *list)
                            if (frame.is_object())
                                drop(frame);
    // The draft lies in the photographer's photo folder: the own photos'
    // addresses lose their query, which holds the storage signature.
    if (auto own = draft.find("own_photos"); own != draft.end() && own->is_array())
        for (Json& entry : *own)
            if (entry.is_object())
                if (auto url = entry.find("url"); url != entry.end() && url->is_string())
                    *url = cut_url(url->get<std::string>());
    auto field = [&](const char* key) { return trim(text_of(values::member(order, key))); };
    draft["customer"] = Json{{"name", field("customer_name")}, {"phone", field("customer_phone")}};
    draft["comment"] = field("comment");
    draft["order_id"] = order_key(order);
    // The order's own list goes in when the book has none, so that the
    // print run's missing-photo check sees those photos too.
    const Json& book_own = values::member(draft, "own_photos");
    const Json& order_own = values::member(order, "own_photos");
    if (!(book_own.is_array() && !book_own.empty()) && order_own.is_array() && !order_own.empty()) {
        Json own = Json::array();
        for (const Json& entry : order_own)
            if (entry.is_object())
                own.push_back(Json{{"filename", values::member(entry, "filename")}});
        draft["own_photos"] = own;
    }
    return draft;
}

std::vector<std::string> _collect_book_filenames(const Json& order)
{
    std::vector<std::string> names;
    const Json& book = values::member(order, "book");
    if (!book.is_object())
        return names;
    auto add = [&](const Json& candidate) {
        const Json& value = candidate.is_object() ? values::member(candidate, "filename") : candidate;
        if (!(value.is_string() || value.is_number()) || !values::truthy(value))
            return;
        std::string name = trim(values::to_text(value));
        if (name.empty() || _is_placeholder_name(name))
            return;
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    auto not_vignette = [](const Json& element) {
        return !(element.is_object() && values::truthy(values::member(element, "isVignette")));
    };
    const Json& cover = values::member(book, "cover");
    if (const Json& slots = values::member(cover, "slots"); slots.is_array())
        for (const Json& slot : slots)
            add(slot);
    const Json& spreads = values::member(book, "spreads");
    if (!spreads.is_array())
        return names;
    for (const Json& spread : spreads) {
        if (!spread.is_object() || values::truthy(values::member(spread, "isVignette")))
            continue;
        for (const char* side : {"left", "right"}) {
            const Json& block = values::member(spread, side);
            if (block.is_array()) {
                for (const Json& element : block)
                    add(element);
            } else if (const Json& frames = values::member(block, "frames"); frames.is_array()) {
                for (const Json& frame : frames)
                    if (not_vignette(frame))
                        add(frame);
            }
        }
        if (const Json& cross = values::member(spread, "crossPageFrames"); cross.is_array())
            for (const Json& frame : cross)
                if (not_vignette(frame))
                    add(frame);
        if (const Json& pages = values::member(spread, "pages"); pages.is_array())
            for (const Json& page : pages)
                if (const Json& files_list = values::member(page, "files"); files_list.is_array())
                    for (const Json& frame : files_list)
                        add(frame);
    }
    return names;
}

namespace {

// Writes the order's draft under the name `choice` gives (the draft lock
// held): the content, then the local paths of its previous content when they
// are the order's; the order's own drafts under other names go.
fs::path write_draft(const fs::path& tirage, const std::string& stem, const Json& content, const NameChoice& choice)
{
    const fs::path path = tirage / files::from_utf8(stem + choice.suffix + ".json");
    const PathMap kept = choice.keep_paths && choice.previous ? _collect_book_abs_paths(*choice.previous) : PathMap{};
    write_json_atomic(path, content);
    if (!kept.empty())
        _patch_book_abs_paths(path, kept);
    for (const fs::path& stale : choice.stale) {
        std::error_code ec;
        if (fs::remove(stale, ec); ec)
            log_line(SYNC_TAG,
                     files::to_utf8(stale.filename()) + ": прежний черновик заказа не удалён: " + ec.message());
        else
            log_line(SYNC_TAG, files::to_utf8(stale.filename()) + ": прежний черновик заказа убран, книга теперь в " +
                                   files::to_utf8(path.filename()));
    }
    return path;
}

} // namespace

std::optional<fs::path> save_order_book_to_tirage(const Json& order, const fs::path& source_folder,
                                                  const std::string& order_number_str, const std::string& safe_name,
                                                  std::string* error, const std::vector<Json>& gallery_orders,
                                                  std::string* hint)
{
    const auto fail = [error, hint](std::string reason, const FolderBlock& block = {}) -> std::optional<fs::path> {
        if (error)
            *error = std::move(reason);
        if (hint)
            *hint = folder_block_hint(block);
        return std::nullopt;
    };
    if (!values::truthy(values::member(order, "book")))
        return fail("у заказа нет фотокниги");
    if (order_key(order).empty())
        return fail(NO_VALID_ID_REASON);
    const Json content = _book_with_customer(order);
    std::lock_guard guard(book_json_lock());
    std::optional<fs::path> draft; // the name being written
    try {
        std::string why;
        FolderBlock block;
        const std::optional<fs::path> tirage = make_order_dir(source_folder, {TIRAGE_DIR}, &why, &block);
        if (!tirage)
            return fail(why, block);
        const std::string stem = draft_stem(order_number_str, safe_name);
        const std::optional<NameChoice> choice = choose_names(source_folder, order, stem, gallery_orders, &why);
        if (!choice)
            return fail(why);
        draft = *tirage / files::from_utf8(stem + choice->suffix + ".json");
        return write_draft(*tirage, stem, content, *choice);
    } catch (const fs::filesystem_error& e) {
        // A write the folder refuses names the draft and its folder, not the
        // temporary name the write goes through.
        const std::error_code code = e.code();
        if (draft && (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
                      code == std::errc::read_only_file_system || code == std::errc::no_space_on_device)) {
            const fs::path place = draft->lexically_relative(source_folder);
            return fail("файл «" + files::to_utf8(place) + "» не записан: " + files::reason_text(code),
                        FolderBlock{FolderBlock::Kind::not_made, files::to_utf8(place.parent_path())});
        }
        return fail(files::error_text(e));
    } catch (const std::exception& e) {
        return fail(files::error_text(e));
    }
}

std::string tirage_draft_suffix(const Json& order, const fs::path& source_folder,
                                const std::vector<Json>& gallery_orders)
{
    const std::string stem = draft_stem(order_number_str(order), safe_name(order));
    std::lock_guard guard(book_json_lock());
    const std::optional<NameChoice> choice = choose_names(source_folder, order, stem, gallery_orders);
    return choice ? choice->suffix : std::string();
}

std::optional<fs::path> order_book_folder(const Json& order, const Json& item, const fs::path& source_folder,
                                          const std::vector<Json>& gallery_orders)
{
    if (!item.is_object() || order_key(order).empty())
        return std::nullopt;
    const std::string stem = draft_stem(order_number_str(order), safe_name(order));
    std::optional<NameChoice> choice;
    {
        std::lock_guard guard(book_json_lock());
        choice = choose_names(source_folder, order, stem, gallery_orders);
    }
    if (!choice)
        return std::nullopt;
    return orders_path(source_folder, {kind_folder("book"), book_folder_name(order, item) + choice->suffix});
}

std::optional<fs::path> save_order_book(const Json& order, const fs::path& order_dir)
{
    if (!values::truthy(values::member(order, "book")))
        return std::nullopt;
    try {
        const Json content = _book_with_customer(order);
        fs::create_directories(order_dir);
        const fs::path path = order_dir / BOOK_FILENAME;
        write_json_atomic(path, content);
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ============================================================ local paths

PathMap _collect_book_abs_paths(const Json& book)
{
    PathMap paths;
    walk_frames(book, [&](const Json& frame) {
        const std::string name = frame_name(frame);
        const Json& path = values::member(frame, "absPath");
        const std::string text = values::truthy(path) ? values::to_text(path) : std::string();
        if (!name.empty() && !text.empty())
            paths[name] = text;
    });
    return paths;
}

int _patch_book_abs_paths(const std::optional<fs::path>& book_path, const PathMap& paths)
{
    std::lock_guard guard(book_json_lock());
    return patch_inner(book_path, paths);
}

std::vector<std::string> tirage_own_photos_missing(const fs::path& tirage_dir)
{
    std::vector<std::string> missing;
    std::error_code ec;
    if (!fs::is_directory(tirage_dir, ec))
        return missing;
    std::vector<std::string> drafts;
    for (const fs::directory_entry& entry : fs::directory_iterator(tirage_dir, ec)) {
        const std::string name = files::to_utf8(entry.path().filename());
        if (name.size() > 10 && name.rfind("book_", 0) == 0 && name.compare(name.size() - 5, 5, ".json") == 0)
            drafts.push_back(name);
    }
    std::sort(drafts.begin(), drafts.end());
    for (const std::string& name : drafts) {
        const std::optional<Json> draft = read_draft(tirage_dir / files::from_utf8(name));
        if (!draft || !draft->is_object())
            continue;
        std::set<std::string> own;
        if (const Json& list = values::member(*draft, "own_photos"); list.is_array())
            for (const Json& entry : list)
                if (entry.is_object())
                    if (std::string n = frame_name(entry); !n.empty())
                        own.insert(std::move(n));
        if (own.empty())
            continue;
        walk_frames(*draft, [&](const Json& frame) {
            const std::string n = frame_name(frame);
            if (!own.count(n))
                return;
            const Json& path = values::member(frame, "absPath");
            const bool present = path.is_string() && !path.get<std::string>().empty() &&
                                 regular_nonempty(files::from_utf8(path.get<std::string>()));
            if (!present && std::find(missing.begin(), missing.end(), n) == missing.end())
                missing.push_back(n);
        });
    }
    return missing;
}

std::vector<TirageDraft> read_tirage_drafts(const std::vector<fs::path>& files)
{
    std::vector<TirageDraft> drafts;
    for (const fs::path& file : files) {
        TirageDraft draft{files::to_utf8(file.filename()), {}};
        if (const std::optional<Json> content = read_draft(file); content && content->is_object())
            draft.order_id = text_of(values::member(*content, "order_id"));
        drafts.push_back(std::move(draft));
    }
    return drafts;
}

std::vector<DoubledOrder> orders_with_two_drafts(const std::vector<Json>& orders,
                                                 const std::vector<TirageDraft>& drafts)
{
    std::vector<DoubledOrder> doubled;
    std::set<std::string> seen; // an order listed twice is told once
    for (const Json& order : orders) {
        if (!order.is_object() || !values::truthy(values::member(order, "book")))
            continue;
        const std::string id = order_key(order);
        if (id.empty() || !seen.insert(id).second)
            continue;
        const std::string stem = draft_stem(order_number_str(order), safe_name(order));
        std::set<std::string> names;
        for (const std::string& suffix : name_suffixes(id))
            names.insert(lower(stem + suffix + ".json"));
        DoubledOrder found;
        for (const TirageDraft& draft : drafts) {
            if (draft.order_id == id)
                found.own.push_back(draft.file);
            else if (draft.order_id.empty() && names.count(lower(draft.file)))
                found.older.push_back(draft.file);
        }
        // Older drafts alone are no second book: without its own draft the
        // order's book is the older one (or none).
        if (found.own.empty() || found.own.size() + found.older.size() < 2)
            continue;
        found.order_id = id;
        found.order_number = values::member(order, "order_number");
        found.customer_name = trim(text_of(values::member(order, "customer_name")));
        doubled.push_back(std::move(found));
    }
    return doubled;
}

} // namespace core::gallery_client
