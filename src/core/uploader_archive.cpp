// The order archive of core/uploader: which file goes under which entry name
// (batch top folders, copies in photo names), the quantity sheet, and the
// older packer of one photobook folder. The ZIP itself is core/zip's.
#include "core/uploader.h"

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/labels.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/values.h"
#include "core/zip.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace core::uploader {

namespace {

using Key = std::pair<std::string, std::string>; // (batch folder, position folder)

// A value's text form as the order's records are read: strings as they are,
// whole numbers in decimal, true/false as "True"/"False", other numbers in
// their shortest form, lists and objects as JSON text.
std::string text_form(const Json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    if (v.is_null())
        return "None";
    if (v.is_array() || v.is_object())
        return dump_spaced(v);
    return values::to_text(v);
}

// The value as text when it is true, else "".
std::string text_or_empty(const Json& v)
{
    return values::truthy(v) ? text_form(v) : std::string();
}

std::string trim(const std::string& text)
{
    return file_names::trim_unicode_space(text);
}

std::string lower(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

// The name as a file system that ignores letter case sees it (Cyrillic too):
// two names with one folded form are one file there.
std::string folded(const std::string& text)
{
    return QString::fromStdString(text).toCaseFolded().toStdString();
}

std::string join(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

bool is_ascii_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "NNN-MM.jpg" or ".jpeg" (letter case ignored): book and spread numbers.
std::optional<std::pair<std::string, int>> match_renamed(const std::string& name)
{
    if (name.size() != 10 && name.size() != 11)
        return std::nullopt;
    const std::string_view view(name);
    if (!is_ascii_digits(view.substr(0, 3)) || view[3] != '-' || !is_ascii_digits(view.substr(4, 2)) || view[6] != '.')
        return std::nullopt;
    const std::string ext = lower(name.substr(7));
    if (ext != "jpg" && ext != "jpeg")
        return std::nullopt;
    return std::make_pair(name.substr(0, 3), (view[4] - '0') * 10 + (view[5] - '0'));
}

// Real folders and regular files directly inside `dir`, sorted by name;
// links and other kinds left out. Throws when `dir` cannot be listed.
struct Listed {
    std::string name;
    fs::path path;
    bool is_dir = false;
};
std::vector<Listed> list_dir(const fs::path& dir)
{
    std::vector<Listed> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const fs::file_status status = entry.symlink_status();
        if (fs::is_directory(status) || fs::is_regular_file(status))
            out.push_back({files::to_utf8(entry.path().filename()), entry.path(), fs::is_directory(status)});
    }
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
}

// The same, with failures giving an empty list.
std::vector<Listed> list_dir_quiet(const fs::path& dir)
{
    try {
        return list_dir(dir);
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

std::vector<std::string> subfolder_names(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const Listed& entry : list_dir_quiet(dir))
        if (entry.is_dir)
            out.push_back(entry.name);
    return out;
}

struct PackFile {
    fs::path path;
    std::vector<std::string> parts; // components relative to the root, UTF-8
    std::uint64_t size = 0;

    std::string rel() const { return join(parts, "/"); }
    const std::string& name() const { return parts.back(); }
};

// Every regular file below `root`, depth first in name order, without links.
// `skip` names a file left out at every depth. Errors of a listing: thrown
// (strict) or passed over.
void walk(const fs::path& dir, std::vector<std::string>& prefix, const std::string& skip, bool strict,
          std::vector<PackFile>& out)
{
    const std::vector<Listed> entries = strict ? list_dir(dir) : list_dir_quiet(dir);
    for (const Listed& entry : entries) {
        prefix.push_back(entry.name);
        if (entry.is_dir) {
            walk(entry.path, prefix, skip, strict, out);
        } else if (entry.name != skip) {
            std::error_code ec;
            const auto size = fs::file_size(entry.path, ec);
            if (ec && strict)
                throw fs::filesystem_error("не удалось узнать размер файла", entry.path, ec);
            out.push_back({entry.path, prefix, ec ? 0 : static_cast<std::uint64_t>(size)});
        }
        prefix.pop_back();
    }
}

// An entry name that differs from an earlier one (or from one of `reserved`,
// which come first) only in letter case gets "_2", "_3", ... before its
// suffix, the smallest whose folded form no entry holds, as a copied name
// does. Exact repeats stay for check_unique. Returns the entries renamed.
std::vector<std::size_t> settle_case_clashes(std::vector<std::string>& names, const std::vector<std::string>& reserved)
{
    std::unordered_map<std::string, std::string> holder; // folded -> the name that holds it
    std::set<std::string> used;                          // folded, of every name, so none is taken twice
    for (const std::string& name : reserved) {
        holder.emplace(folded(name), name);
        used.insert(folded(name));
    }
    for (const std::string& name : names)
        used.insert(folded(name));
    std::vector<std::size_t> renamed;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto [it, fresh] = holder.emplace(folded(names[i]), names[i]);
        if (fresh || it->second == names[i])
            continue;
        const std::size_t slash = names[i].rfind('/');
        const std::string dir = slash == std::string::npos ? "" : names[i].substr(0, slash + 1);
        const std::string base = names[i].substr(dir.size());
        const std::string suffix = file_names::suffix(base);
        const std::string stem = base.substr(0, base.size() - suffix.size());
        std::string candidate;
        for (int k = 2; candidate.empty() || used.count(folded(candidate)); ++k)
            candidate = dir + stem + "_" + std::to_string(k) + suffix;
        used.insert(folded(candidate));
        holder.emplace(folded(candidate), candidate);
        names[i] = candidate;
        renamed.push_back(i);
    }
    return renamed;
}

// Entry names are unique, also where letter case is ignored: a clash is
// reported with both files, before the archive exists.
void check_unique(const std::vector<std::pair<fs::path, std::string>>& entries, bool with_sheet, const fs::path& root)
{
    std::unordered_map<std::string, const fs::path*> seen;
    for (const auto& [path, name] : entries) {
        const auto [it, fresh] = seen.emplace(folded(name), &path);
        if (!fresh)
            throw std::runtime_error("Два файла получили в архиве одно имя «" + name +
                                     "»: " + files::to_utf8(it->second->lexically_relative(root)) + " и " +
                                     files::to_utf8(path.lexically_relative(root)));
    }
    if (const auto sheet = seen.find(folded(SHEET_NAME)); with_sheet && sheet != seen.end())
        throw std::runtime_error(std::string("Файл заказа занимает в архиве имя листа количеств «") + SHEET_NAME +
                                 "»: " + files::to_utf8(sheet->second->lexically_relative(root)));
}

// One build of the order archive's names: the frame's data shared by the phases.
class OrderPlan {
public:
    explicit OrderPlan(const fs::path& order_folder) : _root(order_folder) {}

    OrderZipPlan run()
    {
        read_manifest();
        group_items();
        std::vector<std::string> prefix;
        walk(_root, prefix, order_manifest::MANIFEST_FILENAME, true, _files);
        _arcnames.assign(_files.size(), std::nullopt);
        _photo_arcnames.assign(_files.size(), std::nullopt);
        _top_level = list_dir(_root);
        name_books();
        name_other_batches();
        name_copies();
        std::vector<std::string> names;
        for (std::size_t i = 0; i < _files.size(); ++i)
            names.push_back(_photo_arcnames[i] ? *_photo_arcnames[i]
                                               : (_arcnames[i] ? *_arcnames[i] : _files[i].rel()));
        const std::vector<std::string> reserved =
            has_photo_items() ? std::vector<std::string>{SHEET_NAME} : std::vector<std::string>{};
        for (const std::size_t i : settle_case_clashes(names, reserved))
            for (auto& [key, rows] : _photo_rows)
                for (Row& row : rows)
                    if (row.file == i)
                        row.name = last_component(names[i]);
        OrderZipPlan plan;
        plan.sheet = build_sheet();
        for (std::size_t i = 0; i < _files.size(); ++i) {
            plan.entries.emplace_back(_files[i].path, names[i]);
            plan.total_bytes += _files[i].size;
            if (_files[i].parts.size() >= 2 &&
                std::find(plan.folders.begin(), plan.folders.end(), _files[i].parts[0]) == plan.folders.end())
                plan.folders.push_back(_files[i].parts[0]);
        }
        return plan;
    }

private:
    // ---- frame ---------------------------------------------------------------

    void read_manifest()
    {
        const std::optional<Json> stored = read_json_file(order_manifest::manifest_path(_root));
        if (!stored || !stored->is_object())
            return;
        // A non-list "items" counts as no items.
        if (const auto it = stored->find("items"); it != stored->end() && it->is_array())
            _items = *it;
        _total = values::to_int_or(values::member(*stored, "price_total"), 0);
    }

    void group_items()
    {
        for (const Json& item : _items) {
            if (!item.is_object())
                continue;
            std::string bf = trim(text_or_empty(values::member(item, "batch_folder")));
            if (bf.empty() && values::member(item, "type") == Json("book"))
                bf = trim(text_or_empty(values::member(item, "folder_name")));
            if (bf.empty())
                continue;
            auto [it, fresh] = _batch_index.emplace(bf, _by_batch.size());
            if (fresh)
                _by_batch.emplace_back(bf, std::vector<const Json*>());
            _by_batch[it->second].second.push_back(&item);
        }
    }

    const std::vector<const Json*>& records_of(const std::string& batch) const
    {
        static const std::vector<const Json*> none;
        const auto it = _batch_index.find(batch);
        return it == _batch_index.end() ? none : _by_batch[it->second].second;
    }

    // ---- photobook batches ---------------------------------------------------

    void name_books()
    {
        struct Book {
            std::optional<std::size_t> cover;
            int spreads = 0;
        };
        struct BookDir {
            std::string top;
            std::map<std::string, Book> books;
        };
        std::map<std::string, BookDir> dirs; // by folder name, which sorts them
        for (const Listed& entry : _top_level)
            if (entry.is_dir && entry.name.rfind("book_", 0) == 0)
                dirs.emplace(entry.name, BookDir{});
        std::int64_t idx = 0;
        for (auto& [name, dir] : dirs) {
            ++idx;
            const std::vector<const Json*>& items = records_of(name);
            const std::string fmt = items.empty() ? "" : _token(values::member(*items.front(), "format"));
            const std::string pkg = items.empty() ? "" : _token(values::member(*items.front(), "package"));
            dir.top = "book" + std::to_string(_folder_num(name, idx));
            if (!fmt.empty())
                dir.top += "_" + fmt;
            if (!pkg.empty())
                dir.top += "_" + pkg;
        }
        for (std::size_t i = 0; i < _files.size(); ++i) {
            const PackFile& file = _files[i];
            if (file.parts.size() != 2 || !dirs.count(file.parts[0]))
                continue;
            const auto match = match_renamed(file.name());
            if (!match)
                continue;
            Book& book = dirs[file.parts[0]].books[match->first];
            if (match->second == 0)
                book.cover = i;
            else
                ++book.spreads;
        }
        for (auto& [name, dir] : dirs)
            for (auto& [number, book] : dir.books)
                if (book.cover)
                    _arcnames[*book.cover] =
                        dir.top + "/" + std::to_string(book.spreads) + "р/" + _files[*book.cover].name();
        for (std::size_t i = 0; i < _files.size(); ++i) {
            const PackFile& file = _files[i];
            if (file.parts.size() != 2 || !dirs.count(file.parts[0]) || _arcnames[i])
                continue;
            const auto match = match_renamed(file.name());
            if (match && match->second > 0)
                _arcnames[i] = dirs[file.parts[0]].top + "/" + file.name();
        }
    }

    // ---- photo, canvas and big-upload batches ---------------------------------

    std::vector<std::string> batch_formats(const std::string& batch) const
    {
        std::vector<std::string> tokens;
        for (const Json* record : records_of(batch))
            tokens.push_back(_token(values::member(*record, "format")));
        std::vector<std::string> formats = _uniq(tokens);
        if (!formats.empty())
            return formats;
        for (const std::string& sub : subfolder_names(_root / files::from_utf8(batch))) {
            const std::string candidate = _token(Json(sub.substr(0, sub.find(' '))));
            if (!candidate.empty() && std::find(formats.begin(), formats.end(), candidate) == formats.end())
                formats.push_back(candidate);
        }
        return formats;
    }

    std::vector<std::string> papers_of(const std::string& batch) const
    {
        std::vector<std::string> tokens;
        for (const Json* record : records_of(batch))
            if (values::truthy(values::member(*record, "paper_type")))
                tokens.push_back(_paper_token(values::member(*record, "paper_type")));
        return _uniq(tokens);
    }

    void name_other_batches()
    {
        static const std::pair<const char*, const char*> TYPE_MAP[] = {
            {"photo_", "photo"}, {"canvas_", "canvas"}, {"big_order_", "big_order"}};
        std::map<std::string, std::vector<std::string>> type_dirs; // kind -> folder names, sorted
        for (const Listed& entry : _top_level) {
            if (!entry.is_dir)
                continue;
            for (const auto& [prefix, kind] : TYPE_MAP) {
                if (entry.name.rfind(prefix, 0) == 0) {
                    type_dirs[kind].push_back(entry.name);
                    break;
                }
            }
        }
        std::int64_t position = 0;
        for (const std::string& batch : type_dirs["photo"]) {
            ++position;
            std::vector<std::string> materials;
            for (const Json* record : records_of(batch)) {
                const Json& material = values::member(*record, "material");
                const std::string code = lower(trim(text_or_empty(material)));
                if (!code.empty() && code != "none")
                    materials.push_back(_token(material));
            }
            std::string top = "photo" + std::to_string(_folder_num(batch, position));
            for (const std::vector<std::string>& part : {batch_formats(batch), _uniq(materials), papers_of(batch)})
                if (!part.empty())
                    top += "_" + join(part, "+");
            _top_for_dir[batch] = top;
        }
        std::int64_t counter = 0;
        for (const std::string& batch : type_dirs["canvas"]) {
            const fs::path folder = _root / files::from_utf8(batch);
            const std::vector<Listed> entries = list_dir_quiet(folder);
            std::vector<std::string> subs;
            bool has_direct = false;
            for (const Listed& entry : entries) {
                if (entry.is_dir)
                    subs.push_back(entry.name);
                else
                    has_direct = true;
            }
            if (!subs.empty()) {
                for (const std::string& sub : subs) {
                    const std::string token = _token(Json(sub));
                    _top_for_dir[batch + "/" + sub] =
                        "canvas" + std::to_string(++counter) + (token.empty() ? "" : "_" + token);
                }
                if (has_direct)
                    _top_for_dir[batch] = "canvas" + std::to_string(++counter);
            } else {
                const std::vector<std::string> formats = batch_formats(batch);
                _top_for_dir[batch] =
                    "canvas" + std::to_string(++counter) + (formats.empty() ? "" : "_" + join(formats, "+"));
            }
        }
        position = 0;
        for (const std::string& batch : type_dirs["big_order"]) {
            ++position;
            const std::vector<std::string> papers = papers_of(batch);
            _top_for_dir[batch] = "big_order" + std::to_string(_folder_num(batch, position)) +
                                  (papers.empty() ? "" : "_" + join(papers, "+"));
        }

        for (std::size_t i = 0; i < _files.size(); ++i) {
            if (_arcnames[i])
                continue;
            const std::vector<std::string>& parts = _files[i].parts;
            std::optional<std::string> name;
            if (parts.size() >= 2) {
                if (const auto it = _top_for_dir.find(parts[0] + "/" + parts[1]); it != _top_for_dir.end())
                    name = it->second + "/" + join({parts.begin() + 2, parts.end()}, "/");
                else if (const auto top = _top_for_dir.find(parts[0]); top != _top_for_dir.end())
                    name = top->second + "/" + join({parts.begin() + 1, parts.end()}, "/");
            }
            _arcnames[i] = name ? *name : _files[i].rel();
        }
    }

    // ---- copies in photo names -----------------------------------------------

    static std::optional<Key> key_of(const PackFile& file)
    {
        if (file.parts.size() < 2)
            return std::nullopt;
        return Key{file.parts[0], file.parts.size() == 2 ? std::string() : file.parts[1]};
    }

    static std::string last_component(const std::string& name)
    {
        const std::size_t slash = name.rfind('/');
        return slash == std::string::npos ? name : name.substr(slash + 1);
    }

    std::map<std::string, std::int64_t> copies_for(const Key& key, const std::vector<std::size_t>& members) const
    {
        std::set<std::string> names;
        for (std::size_t i : members)
            names.insert(_files[i].name());
        std::map<std::string, std::int64_t> known;
        if (const auto it = _copies_by_key.find(key); it != _copies_by_key.end())
            for (const auto& [name, count] : it->second)
                if (names.count(name))
                    known[name] = count;
        if (!known.empty())
            return known;
        const auto record = _item_by_key.find(key);
        const std::int64_t quantity =
            record == _item_by_key.end() ? 0 : values::to_int_or(values::member(*record->second, "quantity"), 0);
        if (quantity != 0 && quantity == static_cast<std::int64_t>(names.size()))
            for (const std::string& name : names)
                known[name] = 1;
        return known;
    }

    void name_copies()
    {
        for (const auto& [batch, records] : _by_batch) {
            for (const Json* record : records) {
                if (values::member(*record, "type") != Json("photo"))
                    continue;
                const Key key{batch, trim(text_or_empty(values::member(*record, "folder_name")))};
                _item_by_key.emplace(key, record);
                const Json& list = values::member(*record, "files");
                if (!list.is_array()) // a non-list "files" counts as none
                    continue;
                for (const Json& entry : list) {
                    if (!entry.is_object())
                        continue;
                    const std::string name = trim(text_or_empty(values::member(entry, "name")));
                    const std::int64_t copies = values::to_int_or(values::member(entry, "copies"), 0);
                    if (!name.empty() && copies > 0)
                        _copies_by_key[key][name] = copies;
                }
            }
        }
        std::vector<Key> order;
        std::map<Key, std::vector<std::size_t>> files_by_key;
        for (std::size_t i = 0; i < _files.size(); ++i) {
            const std::optional<Key> key = key_of(_files[i]);
            if (!key)
                continue;
            auto [it, fresh] = files_by_key.emplace(*key, std::vector<std::size_t>());
            if (fresh)
                order.push_back(*key);
            it->second.push_back(i);
        }
        for (const Key& key : order) {
            if (!_item_by_key.count(key))
                continue;
            std::vector<std::size_t> members = files_by_key[key];
            const std::map<std::string, std::int64_t> copies = copies_for(key, members);
            std::set<std::string> taken; // folded: one name in any letter case
            for (std::size_t i : members)
                taken.insert(folded(last_component(*_arcnames[i])));
            std::vector<std::pair<std::string, std::size_t>> sorted;
            for (std::size_t i : members)
                sorted.emplace_back(lower(_files[i].name()), i);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<Row> rows;
            for (const auto& [lowered, i] : sorted) {
                const std::string& arc = *_arcnames[i];
                const auto count = copies.find(_files[i].name());
                const std::optional<std::int64_t> qty =
                    count == copies.end() ? std::nullopt : std::optional<std::int64_t>(count->second);
                std::string new_arc = arc;
                if (qty && *qty > 1) {
                    const std::size_t slash = arc.rfind('/');
                    const std::string arc_dir = slash == std::string::npos ? "" : arc.substr(0, slash);
                    const std::string base = slash == std::string::npos ? arc : arc.substr(slash + 1);
                    const std::string suffix = file_names::suffix(base);
                    const std::string stem = base.substr(0, base.size() - suffix.size());
                    const std::string counted = stem + "_" + std::to_string(*qty) + "psc";
                    std::string new_base = counted + suffix;
                    for (int k = 2; taken.count(folded(new_base)); ++k)
                        new_base = counted + "_" + std::to_string(k) + suffix;
                    taken.insert(folded(new_base));
                    new_arc = arc_dir.empty() ? new_base : arc_dir + "/" + new_base;
                    _photo_arcnames[i] = new_arc;
                }
                rows.push_back({last_component(new_arc), qty, i});
            }
            if (!rows.empty())
                _photo_rows[key] = std::move(rows);
        }
    }

    // ---- the quantity sheet --------------------------------------------------

    struct Row {
        std::string name;
        std::optional<std::int64_t> copies;
        std::size_t file = 0; // index in _files
    };

    static std::string whole(const Json& item, const char* key)
    {
        return std::to_string(values::to_int_or(values::member(item, key), 0));
    }

    static std::string as_stored(const Json& item, const char* key)
    {
        const Json& v = values::member(item, key);
        return values::truthy(v) ? text_form(v) : "0";
    }

    // The rows of a photo item's block. A big-upload item (one pupil's
    // package in one format) lists only its own files, "<index>_...", not
    // every pupil's of the format folder; when its quantity equals their
    // number, each is one print.
    std::vector<Row> rows_for(const Json& item, const Key& key) const
    {
        const auto it = _photo_rows.find(key);
        if (it == _photo_rows.end())
            return {};
        const std::string index = trim(text_or_empty(values::member(item, "package_index")));
        if (index.empty())
            return it->second;
        std::vector<Row> own;
        for (const Row& row : it->second)
            if (row.name.rfind(index + "_", 0) == 0)
                own.push_back(row);
        const bool counted = std::any_of(own.begin(), own.end(), [](const Row& r) { return r.copies.has_value(); });
        const std::int64_t quantity = values::to_int_or(values::member(item, "quantity"), 0);
        if (!counted && quantity != 0 && quantity == static_cast<std::int64_t>(own.size()))
            for (Row& row : own)
                row.copies = 1;
        return own;
    }

    // The sheet is made exactly when the order has a photo item.
    bool has_photo_items() const
    {
        return std::any_of(_items.begin(), _items.end(), [](const Json& it) {
            return it.is_object() && values::member(it, "type") == Json("photo");
        });
    }

    std::vector<std::string> build_sheet() const
    {
        std::vector<std::string> lines;
        if (!has_photo_items())
            return lines;
        lines.push_back("ЗАКАЗ НА ПЕЧАТЬ");
        lines.push_back("================");
        for (const Json& it : _items) {
            if (!it.is_object())
                continue;
            const Json& type = values::member(it, "type");
            const std::string qty = whole(it, "quantity");
            const std::string price = whole(it, "total_price");
            if (type == Json("photo")) {
                const Json& batch = values::member(it, "batch_folder");
                const Json& folder = values::member(it, "folder_name");
                const Key key{trim(text_or_empty(values::truthy(batch) ? batch : folder)), trim(text_or_empty(folder))};
                lines.emplace_back();
                lines.push_back(_photo_title(it) + " — " + qty + " шт — " + price + " ₽");
                const std::vector<Row> rows = rows_for(it, key);
                const bool counted =
                    std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.copies.has_value(); });
                if (counted) {
                    lines.push_back("  в имени файла — количество копий:");
                    for (const Row& row : rows)
                        lines.push_back("    " + row.name +
                                        (row.copies ? " — " + std::to_string(*row.copies) + " шт"
                                                    : std::string(" — количество не передано")));
                } else if (!rows.empty()) {
                    lines.push_back("  количество по файлам не передано (известен только общий тираж):");
                    for (const Row& row : rows)
                        lines.push_back("    " + row.name);
                } else {
                    lines.push_back("  файлы позиции в архиве не найдены");
                }
            } else if (type == Json("book")) {
                lines.emplace_back();
                lines.push_back(trim("Книги " + text_or_empty(values::member(it, "format"))) + " × " +
                                as_stored(it, "books_count") + " шт (" + as_stored(it, "spreads_count") +
                                " разворотов) — " + price + " ₽");
            } else if (type == Json("canvas")) {
                lines.emplace_back();
                lines.push_back(trim("Холсты " + text_or_empty(values::member(it, "format"))) + " × " + qty + " шт — " +
                                price + " ₽");
            }
        }
        lines.emplace_back();
        lines.push_back("Итого: " + std::to_string(_total) + " ₽");
        return lines;
    }

    fs::path _root;
    Json _items = Json::array();
    std::int64_t _total = 0;
    std::vector<std::pair<std::string, std::vector<const Json*>>> _by_batch; // in first-seen order
    std::unordered_map<std::string, std::size_t> _batch_index;
    std::vector<PackFile> _files;
    std::vector<Listed> _top_level;
    std::vector<std::optional<std::string>> _arcnames;
    std::vector<std::optional<std::string>> _photo_arcnames;
    std::map<std::string, std::string> _top_for_dir; // "batch" or "batch/sub" -> top folder
    std::map<Key, std::map<std::string, std::int64_t>> _copies_by_key;
    std::map<Key, const Json*> _item_by_key;
    std::map<Key, std::vector<Row>> _photo_rows;
};

// Writes the planned entries, reporting each file once it is in the archive.
std::int64_t write_archive(const fs::path& target, const std::vector<std::pair<fs::path, std::string>>& entries,
                           std::uint64_t total_bytes, const std::vector<std::string>& sheet,
                           const ByteProgress& progress_cb, core::StopFlag cancel = nullptr)
{
    zip::WriterOptions options;
    options.cancel = cancel;
    zip::Writer writer(target, options);
    std::int64_t done = 0;
    for (const auto& [path, name] : entries) {
        writer.add_file(name, path, zip::Method::Deflate, [&](std::uint64_t part, std::uint64_t whole) {
            if (part != whole)
                return;
            done += static_cast<std::int64_t>(whole);
            if (progress_cb)
                progress_cb(done, static_cast<std::int64_t>(total_bytes));
        });
    }
    if (!sheet.empty())
        writer.add_bytes(SHEET_NAME, _sheet_text(sheet), std::time(nullptr), 0600);
    writer.close();
    return static_cast<std::int64_t>(fs::file_size(target));
}

} // namespace

std::string _token(const Json& value)
{
    QString text = QString::fromStdString(text_or_empty(value)).trimmed().toLower();
    text.replace(QChar(0x00D7), QLatin1Char('x')).replace(QChar(0x0445), QLatin1Char('x'));
    std::string out;
    for (const char32_t c : text.toUcs4()) {
        if (QChar::isSpace(c))
            continue;
        const bool kept =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '+' || c == '-';
        out += kept ? static_cast<char>(c) : '-';
    }
    return out;
}

std::string _paper_token(const Json& value)
{
    std::string code = lower(trim(text_or_empty(value)));
    if (code.rfind("fuji_", 0) == 0)
        code = code.substr(5);
    return _token(Json(code));
}

std::vector<std::string> _uniq(const std::vector<std::string>& values)
{
    std::vector<std::string> out;
    for (const std::string& v : values)
        if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end())
            out.push_back(v);
    return out;
}

std::int64_t _folder_num(const std::string& name, std::int64_t fallback)
{
    const std::size_t underscore = name.rfind('_');
    if (underscore == std::string::npos)
        return fallback;
    const std::string tail = name.substr(underscore + 1);
    if (!is_ascii_digits(tail))
        return fallback;
    std::int64_t n = 0;
    for (const char c : tail) {
        if (n > (INT64_MAX - (c - '0')) / 10)
            return fallback;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string _photo_title(const Json& item)
{
    const std::string fmt = trim(text_or_empty(values::member(item, "format")));
    std::string title = trim("Фотопечать " + fmt);
    std::vector<std::string> labels;
    const Json& material = values::member(item, "material");
    const std::string mat_key = values::truthy(material) ? lower(trim(text_form(material))) : "none";
    if (!mat_key.empty())
        labels.push_back(core::labels::label_or(core::labels::MATERIAL_LABELS, mat_key, mat_key));
    const std::string paper_key = lower(trim(text_or_empty(values::member(item, "paper_type"))));
    if (!paper_key.empty())
        labels.push_back(core::labels::label_or(core::labels::PAPER_LABELS, paper_key, paper_key));
    if (!labels.empty())
        title += " (" + join(labels, ", ") + ")";
    return title;
}

std::string _sheet_text(const std::vector<std::string>& lines)
{
    std::string out = "\xEF\xBB\xBF";
    for (const std::string& line : lines)
        out += line + "\r\n";
    return out;
}

OrderZipPlan _plan_order_zip(const fs::path& order_folder)
{
    OrderZipPlan plan = OrderPlan(order_folder).run();
    check_unique(plan.entries, !plan.sheet.empty(), order_folder);
    return plan;
}

std::int64_t create_order_zip(const fs::path& order_folder, const fs::path& target_zip, const ByteProgress& progress_cb,
                              core::StopFlag cancel, std::vector<std::string>* packed_folders)
{
    const OrderZipPlan plan = _plan_order_zip(order_folder);
    if (packed_folders)
        *packed_folders = plan.folders;
    return write_archive(target_zip, plan.entries, plan.total_bytes, plan.sheet, progress_cb, cancel);
}

std::int64_t create_zip(const fs::path& source_folder, const fs::path& target_zip, const ByteProgress& progress_cb)
{
    std::vector<PackFile> files;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(source_folder, ec))) {
        std::vector<std::string> prefix;
        walk(source_folder, prefix, std::string(), false, files);
    }
    std::uint64_t total = 0;
    std::map<int, std::size_t> covers;
    std::map<int, int> spreads;
    for (std::size_t i = 0; i < files.size(); ++i) {
        total += files[i].size;
        const auto match = match_renamed(files[i].name());
        if (!match)
            continue;
        const int book = std::stoi(match->first);
        if (book == 0)
            continue;
        if (match->second == 0) {
            covers[book] = i;
            spreads.emplace(book, 0);
        } else {
            ++spreads[book];
        }
    }
    std::set<std::size_t> cover_files;
    for (const auto& [book, i] : covers)
        cover_files.insert(i);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string name = files[i].name();
        if (cover_files.count(i))
            name = std::to_string(spreads[std::stoi(name.substr(0, 3))]) + "р/" + name;
        names.push_back(std::move(name));
    }
    settle_case_clashes(names, {});
    std::vector<std::pair<fs::path, std::string>> entries;
    for (std::size_t i = 0; i < files.size(); ++i)
        entries.emplace_back(files[i].path, names[i]);
    check_unique(entries, false, source_folder);
    return write_archive(target_zip, entries, total, {}, progress_cb);
}

} // namespace core::uploader
