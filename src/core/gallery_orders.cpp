// Gallery orders: the order list and its cache, the order folders under
// "Заказы", the print-run drafts and the clients' own photos. Part of
// core/gallery_client (see gallery_client.h).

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
#include "core/log.h"
#include "core/order_folder.h"
#include "core/orders_history.h"
#include "core/values.h"

namespace core::gallery_client {

namespace fs = std::filesystem;

namespace {

constexpr const char* CACHE_TAG = "orders_cache";
constexpr const char* SYNC_TAG = "sync";
constexpr const char* OWN_TAG = "own_photos";
constexpr std::size_t MISSING_SHOWN = 5;
constexpr int ORDER_ID_SUFFIX_CHARS = 8;
// Far above any camera file: a longer answer is no photo and must not fill the disk.
constexpr std::uintmax_t OWN_PHOTO_MAX_BYTES = std::uintmax_t(512) << 20;
// The temporary name of an own photo in transfer: the prefix, six characters
// of mkstemp, and ".part" while the body streams in.
constexpr const char* OWN_TEMP_PREFIX = ".own_photo_";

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

// A folder below "Заказы" made component by component; an existing link
// anywhere on the way is refused, so nothing made can lie outside it.
std::optional<fs::path> make_order_dir(const fs::path& source_folder, const std::vector<std::string>& parts)
{
    const std::optional<fs::path> target = orders_path(source_folder, parts);
    if (!target)
        return std::nullopt;
    fs::path at = source_folder / files::from_utf8(ORDERS_ROOT_DIR);
    std::vector<fs::path> steps{at};
    for (const std::string& part : parts)
        steps.push_back(at /= files::from_utf8(part));
    for (const fs::path& step : steps) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(step, ec);
        if (fs::is_symlink(status))
            return std::nullopt;
        if (fs::is_directory(status))
            continue;
        if (fs::exists(status))
            return std::nullopt;
        if (!fs::create_directory(step, ec) && ec)
            return std::nullopt;
    }
    return target;
}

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

std::optional<Json> read_draft(const fs::path& path, std::string* error = nullptr)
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
// order's evidently when it matches the order, or when no other order of the
// gallery has that number and name; another's when another such order matches
// it; otherwise the first order that asks takes it (likely), without its
// local paths, which may point at another order's photos.
Older older_draft_owner(const Json& draft, const Json& order, const std::vector<Json>& gallery_orders)
{
    if (draft_is_of(draft, order))
        return Older::evident;
    const std::string id = order_key(order);
    const std::string number = order_number_str(order);
    const std::string name = safe_name(order);
    bool namesakes = false;
    for (const Json& other : gallery_orders) {
        if (!other.is_object())
            continue;
        const std::string other_id = order_key(other);
        if (other_id.empty() || other_id == id || order_number_str(other) != number || safe_name(other) != name)
            continue;
        if (values::truthy(values::member(other, "book")) && draft_is_of(draft, other))
            return Older::others;
        namesakes = true;
    }
    return namesakes ? Older::likely : Older::evident;
}

// The names an order's draft and photobook folders go under: one ending of
// name_suffixes for both, so that the draft "book_<N>_<Имя><ending>.json"
// and the folders "<N>_<Имя>_<Размер>_<Кол>шт<ending>" belong together.
struct NameChoice {
    std::string suffix;
    std::optional<Json> previous; // the draft the name holds now, when it is the order's
    bool keep_paths = false;      // whether that draft's local paths are the order's
    std::vector<fs::path> stale;  // the order's own drafts under other names (an older mix-up)
};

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

// Chooses the ending: the one whose draft is the order's (by its id, or an
// older draft that is its) while none of its folders is another's; else the
// one of a folder marked as the order's whose draft is nobody else's; else
// the first at which neither the draft name nor a folder is another order's.
// An order without a book takes no draft name but passes over one that holds
// a draft. Nothing when every name is taken. Read-only; the caller holds the
// draft lock.
std::optional<NameChoice> choose_names(const fs::path& source_folder, const Json& order, const std::string& stem,
                                       const std::vector<Json>& gallery_orders)
{
    const std::string id = order_key(order);
    if (id.empty())
        return std::nullopt;
    const bool has_book = values::truthy(values::member(order, "book"));
    const std::optional<fs::path> books = orders_path(source_folder, {kind_folder("book")});
    const std::optional<fs::path> tirage = orders_path(source_folder, {TIRAGE_DIR});
    if (!books || !tirage)
        return std::nullopt;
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
        if (!is_safe_component(file))
            break;
        bool unsafe = false;
        for (const std::string& base : bases) {
            if (!is_safe_component(base + suffix)) {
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
        return std::nullopt;
    NameChoice choice;
    choice.suffix = chosen->suffix;
    if (has_book) {
        choice.previous = chosen->previous;
        choice.keep_paths = chosen->keep_paths && chosen->previous.has_value();
        for (const Candidate& c : candidates)
            if (&c != chosen && c.by_id)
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

// ------------------------------------------------------------ copying

struct CopyTotals {
    int copied = 0;
    int in_place = 0;
    std::uintmax_t bytes = 0;
};

bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The destination already holds the source: same size and modification time.
bool already_there(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(target, ec)))
        return false;
    const auto a = fs::file_size(source, ec);
    if (ec)
        return false;
    const auto b = fs::file_size(target, ec);
    if (ec || a != b)
        return false;
    const auto ta = fs::last_write_time(source, ec);
    if (ec)
        return false;
    const auto tb = fs::last_write_time(target, ec);
    return !ec && ta == tb;
}

// One call's copier: finds the gallery's photos by bare name and copies them
// into the order's folders.
class Copier final {
public:
    Copier(fs::path source_folder, StopFlag stop)
        : _source(std::move(source_folder)), _orders_root(_source / files::from_utf8(ORDERS_ROOT_DIR)), _stop(stop)
    {}

    // The stop flag was seen: the copy ended early.
    bool stopped() const { return _stopped; }

    std::optional<fs::path> find_source(const std::string& base)
    {
        std::error_code ec;
        const fs::path direct = _source / files::from_utf8(base);
        if (fs::is_regular_file(direct, ec))
            return direct;
        if (!_indexed) {
            build_index();
            _indexed = true;
        }
        const auto it = _index.find(lower(base));
        if (it == _index.end() || !fs::is_regular_file(it->second, ec))
            return std::nullopt;
        return it->second;
    }

    int copy_files(const std::vector<std::string>& names, const fs::path& dst_dir, CopyTotals& totals,
                   std::vector<std::string>& missing_out)
    {
        int count = 0;
        std::vector<std::string> missing;
        for (const std::string& name : names) {
            if (stop_requested(_stop)) {
                _stopped = true;
                break;
            }
            const std::string base = base_name(name);
            if (base.empty())
                continue;
            if (!is_safe_component(base)) {
                missing.push_back(base + " (недопустимое имя файла)");
                continue;
            }
            const std::optional<fs::path> source = find_source(base);
            if (!source) {
                missing.push_back(base);
                continue;
            }
            const fs::path target = dst_dir / files::from_utf8(base);
            try {
                if (same_file(*source, target) || already_there(*source, target)) {
                    ++totals.in_place;
                } else {
                    copy_replacing(*source, target, _stop);
                    ++totals.copied;
                    std::error_code ec;
                    const auto size = fs::file_size(target, ec);
                    if (!ec)
                        totals.bytes += size;
                }
                ++count;
            } catch (const fs::filesystem_error& e) {
                if (e.code() == std::errc::operation_canceled) {
                    _stopped = true;
                    break;
                }
                missing.push_back(base + " (" + files::error_text(e) + ")");
            } catch (const std::exception& e) {
                missing.push_back(base + " (" + files::error_text(e) + ")");
            }
        }
        if (_stopped)
            log_line(SYNC_TAG, files::to_utf8(dst_dir.filename()) + ": копирование прервано");
        log_line(SYNC_TAG, files::to_utf8(dst_dir.filename()) + ": скопировано " + std::to_string(count) + " из " +
                               std::to_string(names.size()));
        if (!missing.empty()) {
            std::string line = "не найдено: ";
            for (std::size_t i = 0; i < missing.size() && i < MISSING_SHOWN; ++i)
                line += (i ? ", " : "") + missing[i];
            if (missing.size() > MISSING_SHOWN)
                line += " …";
            log_line(SYNC_TAG, line);
        }
        missing_out.insert(missing_out.end(), missing.begin(), missing.end());
        return count;
    }

private:
    // Copies through a hidden temporary name beside the target, renamed over it.
    static void copy_replacing(const fs::path& source, const fs::path& target, StopFlag stop)
    {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(target, ec)))
            throw fs::filesystem_error("на месте файла папка", target, std::make_error_code(std::errc::is_a_directory));
        const fs::path tmp = target.parent_path() / files::from_utf8("." + files::to_utf8(target.filename()) + ".sync");
        const fs::file_status tmp_status = fs::symlink_status(tmp, ec);
        if (fs::exists(tmp_status) && !fs::is_directory(tmp_status))
            fs::remove(tmp);
        files::copy_file_preserving(source, tmp, stop);
        try {
            fs::rename(tmp, target);
        } catch (...) {
            fs::remove(tmp, ec);
            throw;
        }
    }

    // Depth first, a folder's own files before its sub-folders; links to
    // folders are not followed. "Заказы" is walked last and only fills names
    // met nowhere else, so an earlier copy never stands in for the original.
    void build_index()
    {
        walk(_source, true);
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(_orders_root, ec)))
            walk(_orders_root, false);
    }

    void walk(const fs::path& folder, bool skip_orders)
    {
        std::vector<fs::path> subfolders;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return;
        for (const fs::directory_entry& entry : it) {
            if (stop_requested(_stop))
                return;
            std::error_code sec;
            const fs::file_status link = entry.symlink_status(sec);
            if (sec)
                continue;
            if (fs::is_directory(link)) {
                if (!(skip_orders && entry.path() == _orders_root))
                    subfolders.push_back(entry.path());
                continue;
            }
            if (!fs::is_regular_file(entry.status(sec)))
                continue;
            _index.emplace(lower(files::to_utf8(entry.path().filename())), entry.path());
        }
        for (const fs::path& sub : subfolders)
            walk(sub, skip_orders);
    }

    fs::path _source;
    fs::path _orders_root;
    StopFlag _stop = nullptr;
    bool _stopped = false;
    bool _indexed = false;
    std::unordered_map<std::string, fs::path> _index;
};

// ------------------------------------------------------------ downloads

// The text with every occurrence of the token shortened.
std::string with_short_token(std::string text, const std::string& token)
{
    const std::string shown = short_token(token);
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + shown.size()))
        text.replace(at, token.size(), shown);
    return text;
}

// An address as the own-photo lines show it: scheme and host only (the path
// of a storage address names the gallery and the order).
std::string origin_only(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    if (!parsed.isValid() || parsed.host().isEmpty())
        return "<адрес>";
    return parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

std::string origins_only(const std::string& text)
{
    return detail::scrub_addresses(text, origin_only);
}

// The name an own photo is stored under: the last part of its "filename".
std::string own_photo_name(const Json& entry)
{
    return base_name(text_of(values::member(entry, "filename")));
}

// The entries of an own-photo list that name a photo, with that name;
// other elements are passed over.
std::vector<std::pair<std::string, const Json*>> named_entries(const Json& photos)
{
    std::vector<std::pair<std::string, const Json*>> out;
    if (!photos.is_array())
        return out;
    for (const Json& entry : photos)
        if (entry.is_object())
            if (std::string name = own_photo_name(entry); !name.empty())
                out.emplace_back(std::move(name), &entry);
    return out;
}

// The downloads of this process: the three sets of order keys under their
// lock, and the threads, which the application stops at quit. Never
// destroyed, so a thread still ending at exit finds it in place.
class Downloads final {
public:
    std::mutex lock; // the sets only
    std::set<std::string> pending;
    std::set<std::string> failed;
    std::set<std::string> ready;

    // The temporary files of the transfers under way: a leftover of an
    // interrupted run is any other file of their pattern.
    std::mutex temps_lock;
    std::set<fs::path> temps;

    std::atomic_bool cancel{false};
    std::atomic<long long> timeout_ms{180000};
    std::atomic<std::uintmax_t> max_bytes{OWN_PHOTO_MAX_BYTES};

    // Starts `body` on a new thread of the registry; false once stopping.
    bool spawn(const std::string& name, std::function<void()> body)
    {
        std::lock_guard guard(_threads_lock);
        if (cancel.load())
            return false;
        reap();
        auto slot = std::make_shared<Slot>();
        slot->thread = std::thread([this, slot, name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
            std::lock_guard done_guard(_threads_lock);
            slot->done = true;
            _ended.notify_all();
        });
        _threads.push_back(std::move(slot));
        return true;
    }

    bool stop(std::chrono::milliseconds wait)
    {
        std::unique_lock guard(_threads_lock);
        cancel = true;
        const bool all = _ended.wait_for(guard, wait, [&] {
            return std::all_of(_threads.begin(), _threads.end(), [](const auto& s) { return s->done; });
        });
        for (const auto& slot : _threads) {
            if (slot->done)
                slot->thread.join();
            else
                slot->thread.detach(); // past its time: it ends on its own
        }
        _threads.clear();
        return all;
    }

    void reset()
    {
        stop(std::chrono::hours(1));
        std::lock_guard guard(lock);
        pending.clear();
        failed.clear();
        ready.clear();
        cancel = false;
    }

private:
    struct Slot {
        std::thread thread;
        bool done = false;
    };

    // _threads_lock held
    void reap()
    {
        for (auto it = _threads.begin(); it != _threads.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = _threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex _threads_lock;
    std::condition_variable _ended;
    std::list<std::shared_ptr<Slot>> _threads;
};

Downloads& downloads()
{
    static Downloads* registry = new Downloads();
    return *registry;
}

std::string resolved(const fs::path& path)
{
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return files::to_utf8(ec ? fs::absolute(path, ec) : real);
}

bool regular_nonempty(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

// Whether a file begins like one of the image formats clients upload.
bool looks_like_image(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    const std::string_view b(head, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    const auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
    using namespace std::string_view_literals;
    if (starts("\xFF\xD8\xFF"sv) || starts("\x89PNG\r\n\x1A\n"sv) || starts("GIF87a"sv) || starts("GIF89a"sv) ||
        starts("II*\0"sv) || starts("MM\0*"sv) || starts("BM"sv))
        return true;
    if (b.size() >= 12 && starts("RIFF"sv) && b.substr(8, 4) == "WEBP"sv)
        return true;
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp"sv) {
        const std::string_view brand = b.substr(8, 4);
        for (std::string_view image : {"heic"sv, "heix"sv, "mif1"sv, "msf1"sv, "avif"sv})
            if (brand == image)
                return true;
    }
    return false;
}

// An own photo in place: a non-empty regular file that begins like an image.
bool usable_photo(const fs::path& path)
{
    return regular_nonempty(path) && looks_like_image(path);
}

// Downloads one own photo to `target`. The transfer goes to a fresh file of
// its own in the folder above the order's (for a photobook "Заказы/Книги",
// which holds only the order folders, so no order file has that name) and
// is renamed into place only when the answer was a 2xx with a non-empty body
// that begins like an image; otherwise it is removed and `target` stays.
void fetch_own_photo(const std::string& url, const fs::path& target, http::Options options)
{
    const fs::path staging = target.parent_path().parent_path();
    std::string name = (staging / (std::string(OWN_TEMP_PREFIX) + "XXXXXX")).native();
    Downloads& registry = downloads();
    {
        std::lock_guard guard(registry.temps_lock);
        const int fd = ::mkstemp(name.data());
        if (fd < 0)
            throw fs::filesystem_error("не удалось создать временный файл", staging,
                                       std::error_code(errno, std::generic_category()));
        ::close(fd);
        registry.temps.insert(fs::path(name));
    }
    const fs::path temp(name);
    struct Release {
        Downloads& registry;
        const fs::path& temp;
        ~Release()
        {
            std::lock_guard guard(registry.temps_lock);
            registry.temps.erase(temp);
        }
    } release{registry, temp};
    try {
        const http::Response response = http::download_to_file(url, temp, options);
        if (response.status < 200 || response.status >= 300)
            throw std::runtime_error("сервер ответил " + std::to_string(response.status) + " без файла");
        if (!regular_nonempty(temp))
            throw std::runtime_error("сервер прислал пустой ответ вместо фото");
        if (!looks_like_image(temp))
            throw std::runtime_error("сервер прислал не изображение");
        fs::rename(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

void download_own_photos(const std::string& key, const Json& photos, const fs::path& dest_dir,
                         const std::optional<fs::path>& book_path)
{
    Downloads& registry = downloads();
    {
        std::lock_guard guard(registry.lock);
        registry.failed.erase(key);
        registry.ready.erase(key);
    }
    PathMap paths;
    std::vector<std::string> failed;
    std::string escaped;
    try {
        fs::create_directories(dest_dir);
        std::map<std::string, std::string> address_of; // name -> the address first given for it
        for (const auto& [name, entry] : named_entries(photos)) {
            const std::string url = text_of(values::member(*entry, "url"));
            try {
                if (!is_safe_component(name))
                    throw std::runtime_error("недопустимое имя файла");
                const auto [seen, first] = address_of.emplace(name, url);
                if (!first) {
                    if (seen->second == url)
                        continue; // the same photo listed twice
                    throw std::runtime_error("два разных файла с одним именем");
                }
                const fs::path target = dest_dir / files::from_utf8(name);
                if (usable_photo(target)) {
                    paths[name] = resolved(target);
                    continue;
                }
                if (url.empty()) {
                    log_line(OWN_TAG, "нет URL для " + name + " (order " + key + ")");
                    failed.push_back(name);
                    continue;
                }
                if (file_names::lower_ascii(url.substr(0, 8)) != "https://")
                    throw std::runtime_error("адрес не https: " + origin_only(url));
                http::Options options;
                options.timeout = std::chrono::milliseconds(registry.timeout_ms.load());
                options.cancel = &registry.cancel;
                options.max_download_bytes = registry.max_bytes.load();
                fetch_own_photo(url, target, options);
                paths[name] = resolved(target);
                log_line(OWN_TAG, "скачано: " + name);
            } catch (const std::exception& e) {
                log_line(OWN_TAG, "ошибка " + name + ": " + origins_only(files::error_text(e)));
                failed.push_back(name);
            }
        }
        const int count = _patch_book_abs_paths(book_path, paths);
        log_line(OWN_TAG, "order " + key + ": файлов " + std::to_string(paths.size()) +
                              ", absPath в book.json: " + std::to_string(count));
    } catch (const std::exception& e) {
        escaped = files::error_text(e);
    } catch (...) {
        escaped = "непредвиденная ошибка";
    }
    bool complete = false;
    try {
        complete = escaped.empty() && failed.empty() && _own_photos_ready(photos, dest_dir, book_path);
    } catch (...) {
        complete = false;
    }
    {
        std::lock_guard guard(registry.lock);
        registry.pending.erase(key);
        if (complete) {
            registry.failed.erase(key);
            registry.ready.insert(key);
        } else {
            registry.failed.insert(key);
            registry.ready.erase(key);
        }
    }
    if (!escaped.empty())
        log_error(OWN_TAG, "загрузка order " + key + " прервана: " + origins_only(escaped));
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

fs::path _orders_cache_path(const std::string& token)
{
    detail::require_token(token);
    const fs::path dir =
        galleries_store::user_dir(galleries_store::_current_client_id()) / "orders_cache" / files::from_utf8(token);
    files::ensure_dir(dir, 0700);
    return dir / ORDERS_CACHE_FILENAME;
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
    const fs::path path = _orders_cache_path(token);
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
    const fs::path path = _orders_cache_path(token);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status))
        return;
    if (fs::is_directory(status)) {
        log_line(CACHE_TAG, "clear error " + with_short_token(files::to_utf8(path), token) + ": на месте файла папка");
        return;
    }
    if (!fs::remove(path, ec) && ec)
        log_line(CACHE_TAG,
                 "clear error " + with_short_token(files::to_utf8(path), token) + ": " + files::reason_text(ec));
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

// ============================================================ copying

SyncResult sync_order_photos(const Json& order, const fs::path& source_folder, StopFlag stop,
                             const std::vector<Json>& gallery_orders)
{
    SyncResult result;
    const Json& book = values::member(order, "book");
    const bool has_book = values::truthy(book);
    if (order_key(order).empty() || source_folder.empty())
        return result;
    std::error_code ec;
    if (!fs::is_directory(source_folder, ec))
        return result;
    remove_own_photo_leftovers(source_folder);

    const std::string number = order_number_str(order);
    const std::string name = safe_name(order);
    // The draft and the photobook folders take one ending: an order whose
    // names another order holds gets a draft and folders of its own.
    std::optional<std::string> book_suffix;
    const std::string stem = draft_stem(number, name);
    if (has_book) {
        std::string why;
        result.draft = save_order_book_to_tirage(order, source_folder, number, name, &why, gallery_orders);
        if (!result.draft) {
            result.problem = "Черновик фотокниги не записан в «Заказы/Тираж»: " + why;
            log_line(SYNC_TAG, order_key(order) + ": " + result.problem);
        } else {
            const std::string file = files::to_utf8(result.draft->filename());
            if (file.size() >= stem.size() + 5 && file.starts_with(stem))
                book_suffix = file.substr(stem.size(), file.size() - stem.size() - 5);
        }
    }
    if (!book_suffix) {
        std::lock_guard guard(book_json_lock());
        if (const std::optional<NameChoice> choice = choose_names(source_folder, order, stem, gallery_orders))
            book_suffix = choice->suffix;
    }

    const Json& items_value = values::member(order, "items");
    const Json items = items_value.is_array() ? items_value : Json::array();
    const std::optional<fs::path> tirage = orders_path(source_folder, {TIRAGE_DIR});
    if (items.empty()) {
        if (has_book)
            result.folder = tirage;
        return result;
    }

    const Json own_list = own_photo_list(order);
    std::set<std::string> own_names;
    for (const auto& [base, entry] : named_entries(own_list))
        own_names.insert(base);

    Copier copier(source_folder, stop);
    CopyTotals totals;
    std::optional<fs::path> root;
    bool own_started = false;
    for (const Json& item : items) {
        if (copier.stopped() || stop_requested(stop)) {
            result.stopped = true;
            break;
        }
        if (!item.is_object())
            continue;
        const std::optional<std::string> kind = _pos_kind(item, order);
        if (!kind)
            continue;
        const std::vector<std::string> names = _split_filenames(trim(text_of(values::member(item, "filename"))));
        if (*kind == "book") {
            // The folder's mark tells whose it is.
            const std::string base = book_folder_name(order, item);
            const std::optional<fs::path> folder =
                book_suffix ? orders_path(source_folder, {kind_folder(*kind), base + *book_suffix}) : std::nullopt;
            if (!folder || !make_order_dir(source_folder, {kind_folder(*kind), files::to_utf8(folder->filename())})) {
                if (!folder)
                    log_line(SYNC_TAG, "недопустимое имя папки заказа " + order_key(order));
                continue;
            }
            mark_folder(*folder, order_key(order));
            std::vector<std::string> for_book;
            for (const std::string& n : names)
                if (!_is_placeholder_name(n))
                    for_book.push_back(n);
            for (const std::string& n : _collect_book_filenames(order))
                if (std::find(for_book.begin(), for_book.end(), n) == for_book.end())
                    for_book.push_back(n);
            if (!own_names.empty())
                for_book.erase(std::remove_if(for_book.begin(), for_book.end(),
                                              [&](const std::string& n) { return own_names.count(base_name(n)) > 0; }),
                               for_book.end());
            if (!for_book.empty())
                copier.copy_files(for_book, *folder, totals, result.missing);
            if (copier.stopped())
                continue;
            if (!own_started && !own_names.empty() && (result.draft || !has_book)) {
                _start_own_photo_download(order, *folder, result.draft);
                own_started = true;
            }
            if (!root)
                root = folder;
            continue;
        }
        const std::optional<fs::path> name_dir = _book_folder(source_folder, *kind, order, item);
        if (names.empty())
            continue;
        const std::string format = format_folder_name(*kind, item);
        if (!name_dir) {
            log_line(SYNC_TAG, "недопустимое имя папки заказа " + order_key(order));
            continue;
        }
        const std::optional<fs::path> sub =
            make_order_dir(source_folder, {kind_folder(*kind), files::to_utf8(name_dir->filename()), format});
        if (!sub)
            continue;
        copier.copy_files(names, *sub, totals, result.missing);
        if (!root)
            root = name_dir;
    }
    result.copied = totals.copied;
    result.in_place = totals.in_place;
    result.bytes_copied = totals.bytes;
    if (copier.stopped() || result.stopped) {
        result.stopped = true;
        return result;
    }

    if (totals.copied + totals.in_place > 0)
        result.folder = root;
    else if (root && fs::is_directory(*root, ec))
        result.folder = root;
    else if (has_book)
        result.folder = tirage;
    return result;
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
                                                  std::string* error, const std::vector<Json>& gallery_orders)
{
    const auto fail = [error](std::string reason) -> std::optional<fs::path> {
        if (error)
            *error = std::move(reason);
        return std::nullopt;
    };
    if (!values::truthy(values::member(order, "book")))
        return fail("у заказа нет фотокниги");
    if (order_key(order).empty())
        return fail("у заказа нет действительного номера (order_id)");
    const Json content = _book_with_customer(order);
    std::lock_guard guard(book_json_lock());
    try {
        const std::optional<fs::path> tirage = make_order_dir(source_folder, {TIRAGE_DIR});
        if (!tirage)
            return fail("папка «Заказы/Тираж» не создана");
        const std::string stem = draft_stem(order_number_str, safe_name);
        const std::optional<NameChoice> choice = choose_names(source_folder, order, stem, gallery_orders);
        if (!choice)
            return fail("все имена черновика заняты другими заказами");
        return write_draft(*tirage, stem, content, *choice);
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

// ============================================================ own photos

Json own_photo_list(const Json& order)
{
    const Json& own = values::member(order, "own_photos");
    if (own.is_array() && !own.empty())
        return own;
    const Json& book = values::member(order, "book");
    if (book.is_object()) {
        const Json& inner = values::member(book, "own_photos");
        if (inner.is_array() && !inner.empty())
            return inner;
    }
    return Json::array();
}

bool _own_photos_ready(const Json& photos, const fs::path& dest_dir, const std::optional<fs::path>& book_path)
{
    // An order without a book has no draft to record the photos in.
    std::optional<Json> draft = Json::object();
    if (book_path) {
        if (book_path->empty())
            return false;
        draft = read_draft(*book_path);
    }
    if (!draft)
        return false;
    const std::vector<std::string> used_list = _collect_book_filenames(Json{{"book", *draft}});
    const std::set<std::string> used(used_list.begin(), used_list.end());
    const PathMap have = _collect_book_abs_paths(*draft);
    for (const auto& [name, entry] : named_entries(photos)) {
        if (!is_safe_component(name))
            return false;
        if (!usable_photo(dest_dir / files::from_utf8(name)))
            return false;
        if (used.count(name)) {
            const auto it = have.find(name);
            if (it == have.end() || it->second.empty() || !regular_nonempty(files::from_utf8(it->second)))
                return false;
        }
    }
    return true;
}

void _start_own_photo_download(const Json& order, const fs::path& dest_dir, const std::optional<fs::path>& book_path)
{
    const Json photos = own_photo_list(order);
    if (photos.empty())
        return;
    const std::string key = order_key(order);
    Downloads& registry = downloads();
    if (!key.empty() && _own_photos_ready(photos, dest_dir, book_path)) {
        std::lock_guard guard(registry.lock);
        registry.ready.insert(key);
        registry.failed.erase(key);
        return;
    }
    {
        std::lock_guard guard(registry.lock);
        if (!key.empty() && (registry.pending.count(key) || registry.ready.count(key)))
            return;
        if (!key.empty())
            registry.pending.insert(key);
    }
    bool started = false;
    try {
        started = registry.spawn("own-photos-" + key.substr(0, 12), [key, photos, dest_dir, book_path] {
            download_own_photos(key, photos, dest_dir, book_path);
        });
    } catch (...) {
        std::lock_guard guard(registry.lock);
        registry.pending.erase(key);
        throw;
    }
    if (!started) {
        // The application is quitting: nothing new starts.
        std::lock_guard guard(registry.lock);
        registry.pending.erase(key);
        return;
    }
    log_line(OWN_TAG, "фоновая загрузка order " + key + ": " + std::to_string(photos.size()) + " фото -> " +
                          files::to_utf8(dest_dir));
}

int remove_own_photo_leftovers(const fs::path& source_folder)
{
    const std::optional<fs::path> books = orders_path(source_folder, {kind_folder("book")});
    std::error_code ec;
    if (!books || !fs::is_directory(fs::symlink_status(*books, ec)))
        return 0;
    const auto ours = [](const std::string& name) {
        const std::string_view prefix = OWN_TEMP_PREFIX;
        if (!name.starts_with(prefix))
            return false;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        if (rest.ends_with(".part"))
            rest.remove_suffix(5);
        return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
               });
    };
    Downloads& registry = downloads();
    std::lock_guard guard(registry.temps_lock);
    int removed = 0;
    for (fs::directory_iterator it(*books, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!ours(files::to_utf8(path.filename())))
            continue;
        fs::path temp = path;
        if (temp.extension() == ".part")
            temp.replace_extension();
        std::error_code type_ec;
        // Only a regular file of our own name: a link or a folder is left alone.
        if (registry.temps.count(temp) || !fs::is_regular_file(it->symlink_status(type_ec)))
            continue;
        std::error_code remove_ec;
        if (fs::remove(path, remove_ec)) {
            ++removed;
            log_line(OWN_TAG, "удалён остаток прерванной загрузки: " + files::to_utf8(path.filename()));
        } else if (remove_ec) {
            log_line(OWN_TAG, "остаток загрузки не удалён " + files::to_utf8(path.filename()) + ": " +
                                  files::reason_text(remove_ec));
        }
    }
    return removed;
}

std::vector<std::string> pending_own_downloads()
{
    Downloads& registry = downloads();
    std::lock_guard guard(registry.lock);
    return std::vector<std::string>(registry.pending.begin(), registry.pending.end());
}

bool own_downloads_failed(const std::string& order_id)
{
    Downloads& registry = downloads();
    std::lock_guard guard(registry.lock);
    return registry.failed.count(order_id) > 0;
}

bool has_pending_own_downloads()
{
    Downloads& registry = downloads();
    std::lock_guard guard(registry.lock);
    return !registry.pending.empty();
}

bool stop_own_downloads(std::chrono::milliseconds wait)
{
    return downloads().stop(wait);
}

void _set_own_download_timeout(std::chrono::milliseconds timeout)
{
    downloads().timeout_ms = timeout.count();
}

void _set_own_photo_max_bytes(std::uintmax_t bytes)
{
    downloads().max_bytes = bytes == 0 ? OWN_PHOTO_MAX_BYTES : bytes;
}

void _reset_own_downloads()
{
    downloads().reset();
    downloads().max_bytes = OWN_PHOTO_MAX_BYTES;
}

} // namespace core::gallery_client
