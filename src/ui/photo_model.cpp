/*
 * Holds the rows behind a tile grid and builds those rows from photo files. The builders at the
 * end filter photos, order them and return a list of TileItem; set_items swaps such a list in with
 * one reset, and the patch methods then change single file rows in place. data() answers by the
 * row's kind, so a row's kind decides which of its fields a view can read. Row numbers refer to
 * the current list and lose their meaning at the next set_items.
 */
#include "ui/photo_model.h"

#include "core/renamer.h"
#include "core/text_convert.h"

#include <QSize>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ui {

namespace fs = std::filesystem;

using core::to_qpath;

namespace {

// These texts leave the model through ROLE_KIND and are compared inside data() and _is_file_row,
// so changing one also changes what readers of that role have to match.
const QString KIND_FILE = QStringLiteral("file");
const QString KIND_SEPARATOR = QStringLiteral("separator");
const QString KIND_HEADER = QStringLiteral("header");
const QString KIND_PLACEHOLDER = QStringLiteral("placeholder");

constexpr int SEPARATOR_HEIGHT = 3;
constexpr int HEADER_HEIGHT = 40;

// An absent field becomes an invalid QVariant, which a reader can tell apart from a value that is
// present but empty.
template <class T> QVariant value_or_none(const std::optional<T>& field)
{
    return field ? QVariant::fromValue(*field) : QVariant();
}

} // namespace

// Leaves icon, book and is_cover absent: update_icon supplies the first later, and
// build_grouped_items sets the other two on the returned item.
TileItem TileItem::file(const QString& path, const QString& name, bool is_renamed)
{
    TileItem item;
    item.kind = KIND_FILE;
    item.path = path;
    item.name = name;
    item.is_renamed = is_renamed;
    return item;
}

TileItem TileItem::separator()
{
    TileItem item;
    item.kind = KIND_SEPARATOR;
    return item;
}

TileItem TileItem::placeholder()
{
    TileItem item;
    item.kind = KIND_PLACEHOLDER;
    return item;
}

TileItem TileItem::header(const QString& text)
{
    TileItem item;
    item.kind = KIND_HEADER;
    item.text = text;
    return item;
}

PhotoModel::PhotoModel(QObject* parent) : QAbstractListModel(parent) {}

void PhotoModel::set_mode(const QString& mode)
{
    _mode = mode;
}

void PhotoModel::set_columns(int columns)
{
    _columns = std::max(1, columns);
}

void PhotoModel::set_viewport_width(int width)
{
    // data() reads the width on each call, so separator and header rows answer with the new one at
    // the next query, without a reset.
    _viewport_width = width;
}

// The list is taken by value and moved in between the two reset calls, so views drop their indexes
// before the rows change.
void PhotoModel::set_items(QList<TileItem> items)
{
    beginResetModel();
    _items = std::move(items);
    endResetModel();
}

// The guard of the row patches. An index left over from a longer list, or one that now falls on a
// separator or placeholder, makes the patch a silent no-op.
bool PhotoModel::_is_file_row(int index) const
{
    if (index < 0 || index >= _items.size())
        return false;
    const auto& kind = _items[index].kind;
    return kind && *kind == KIND_FILE;
}

void PhotoModel::_emit_row_changed(int index, const QList<int>& roles)
{
    // The parameter hides QAbstractListModel::index, hence the explicit this.
    const QModelIndex changed = this->index(index, 0);
    Q_EMIT dataChanged(changed, changed, roles);
}

void PhotoModel::update_icon(int index, const QIcon& icon)
{
    if (!_is_file_row(index))
        return;
    _items[index].icon = icon;
    _emit_row_changed(index, {ROLE_ICON});
}

void PhotoModel::mark_renamed(int index, const QString& new_name, const QString& new_path)
{
    if (!_is_file_row(index))
        return;
    // The three fields are written before the signal goes out, so a view that reads back during
    // dataChanged sees name, path and badge in agreement.
    TileItem& item = _items[index];
    item.name = new_name;
    item.path = new_path;
    item.is_renamed = true;
    _emit_row_changed(index, {ROLE_NAME, ROLE_PATH, ROLE_IS_RENAMED});
}

// Clears the badge flag alone; name and path keep what mark_renamed wrote.
void PhotoModel::unmark_renamed(int index)
{
    if (!_is_file_row(index))
        return;
    _items[index].is_renamed = false;
    _emit_row_changed(index, {ROLE_IS_RENAMED});
}

int PhotoModel::rowCount(const QModelIndex& parent) const
{
    // A list has no child rows, so a valid parent must give 0.
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

QVariant PhotoModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const int row = index.row();
    if (row < 0 || row >= _items.size())
        return {};
    const TileItem& item = _items[row];
    // Answered before the split by kind, so a row without a kind still replies, with an invalid
    // value.
    if (role == ROLE_KIND)
        return value_or_none(item.kind);

    const QString kind = item.kind.value_or(QString());
    const bool known_kind = item.kind.has_value();
    if (known_kind && kind == KIND_FILE) {
        switch (role) {
        case ROLE_ICON:
            return value_or_none(item.icon);
        case ROLE_NAME:
        case Qt::DisplayRole:
            return item.name.value_or(QString());
        case ROLE_PATH:
            return value_or_none(item.path);
        case ROLE_IS_RENAMED:
            return item.is_renamed.value_or(false);
        case ROLE_BOOK:
            return value_or_none(item.book);
        case ROLE_IS_COVER:
            return item.is_cover.value_or(false);
        // The size hint of a file row leaves the switch here and is answered by the common tile
        // size below.
        default:
            break;
        }
    } else if (known_kind && kind == KIND_SEPARATOR) {
        if (role == ROLE_WIDTH)
            return _viewport_width;
        if (role == Qt::SizeHintRole)
            return QSize(_viewport_width, SEPARATOR_HEIGHT);
    } else if (known_kind && kind == KIND_HEADER) {
        if (role == ROLE_HEADER_TEXT)
            return item.text.value_or(QString());
        if (role == ROLE_WIDTH)
            return _viewport_width;
        if (role == Qt::SizeHintRole)
            return QSize(_viewport_width, HEADER_HEIGHT);
    }
    // Reached by file tiles, placeholders and rows without a known kind; separators and headers
    // have already returned their full-width size.
    if (role == Qt::SizeHintRole)
        return QSize(TILE_W, TILE_H);
    return {};
}

namespace photo_model {

// Each bound belongs to the wider step: 1279 gives 3, 1280 gives 5, 1600 gives 7 and 2000 gives 9.
int columns_for_width(int width)
{
    if (width < 1280)
        return 3;
    if (width < 1600)
        return 5;
    if (width < 2000)
        return 7;
    return 9;
}

namespace {

// The photo test of every builder: the name first (no disk access), then the
// file type, following a link. Errors other than "not there" throw.
bool is_photo_file(const fs::path& path)
{
    return core::renamer::is_valid_photo(path) && fs::is_regular_file(path);
}

bool is_photo_entry(const fs::directory_entry& entry)
{
    // The entry caches the type the listing reported; a link is stat'ed.
    return core::renamer::is_valid_photo(entry.path()) && entry.is_regular_file();
}

using RenamedLookup = std::unordered_map<std::string, std::string>;

// Gives flat_items_of one hash lookup per photo. If a source came twice, its last copy would win.
RenamedLookup renamed_lookup(const core::renamer::RenameState& state)
{
    RenamedLookup lookup;
    lookup.reserve(state.renamed_map.size());
    for (const auto& [source, copy] : state.renamed_map)
        lookup.insert_or_assign(source, copy);
    return lookup;
}

// natural_key flattened into one byte string whose plain byte order is the
// order of the keys: a text piece is 0x02, its bytes and 0x00 (file names hold
// no NUL, so a shorter text sorts first); a digit run is 0x01, its length in
// four big-endian bytes and its digits (shorter runs are smaller numbers).
// Sorting tens of thousands of names compares flat strings instead of lists.
std::string flat_natural_key(std::string_view name)
{
    // With the pieces "img", "2" against "img", "10", the keys agree up to the digit run; there
    // the length bytes 00000001 and 00000002 decide, so 2 sorts before 10 although '2' is the
    // larger character.
    const core::renamer::NaturalKey key = core::renamer::natural_key(name);
    std::string out;
    for (const core::renamer::NaturalPiece& piece : key.pieces) {
        if (piece.tag == 0) {
            const auto n = static_cast<std::uint32_t>(piece.value.size());
            out += '\x01';
            for (int shift = 24; shift >= 0; shift -= 8)
                out += static_cast<char>((n >> shift) & 0xff);
            out += piece.value;
        } else {
            out += '\x02';
            out += piece.value;
            // A single char is appended, not a C string, so the zero byte really enters the key.
            out += '\x00';
        }
    }
    return out;
}

// Natural order of the photos' own file names; equal keys keep input order.
QList<TileItem> flat_items_of(const std::vector<fs::path>& photos, const core::renamer::RenameState& state)
{
    std::vector<std::string> names;
    std::vector<std::string> keys;
    names.reserve(photos.size());
    keys.reserve(photos.size());
    for (const fs::path& path : photos) {
        names.push_back(core::renamer::name_of(path));
        keys.push_back(flat_natural_key(names.back()));
    }
    // Positions are sorted instead of the photos, so names, keys and photos stay aligned under one
    // index and no path is moved.
    std::vector<std::size_t> order(photos.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // std::string compares its bytes as unsigned, which the binary length bytes and UTF-8 bytes
    // above 0x7f depend on.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    const RenamedLookup lookup = renamed_lookup(state);
    QList<TileItem> items;
    items.reserve(static_cast<qsizetype>(order.size()));
    for (const std::size_t i : order) {
        // The lookup goes by file name without its folder, the same text the sort key was made
        // from.
        const auto renamed = lookup.find(names[i]);
        const bool is_renamed = renamed != lookup.end();
        const std::string& shown = is_renamed ? renamed->second : names[i];
        items.append(TileItem::file(to_qpath(photos[i]), core::to_qstring(shown), is_renamed));
    }
    return items;
}

} // namespace

QList<TileItem> build_flat_items(const std::optional<fs::path>& source_folder, const core::renamer::RenameState& state)
{
    if (!source_folder || !fs::exists(*source_folder))
        return {};
    std::vector<fs::path> photos;
    for (const fs::directory_entry& entry : fs::directory_iterator(*source_folder)) {
        if (is_photo_entry(entry))
            photos.push_back(entry.path());
    }
    return flat_items_of(photos, state);
}

// Picked paths come without a directory entry, so the type of each one with a photo name is read
// from disk.
QList<TileItem> build_flat_items_from_files(const std::vector<fs::path>& files, const core::renamer::RenameState& state)
{
    std::vector<fs::path> photos;
    for (const fs::path& path : files) {
        if (is_photo_file(path))
            photos.push_back(path);
    }
    return flat_items_of(photos, state);
}

QList<TileItem> build_grouped_items(const std::optional<fs::path>& target_folder,
                                    const core::renamer::RenameState& /*state*/, int /*viewport_width*/, int columns,
                                    const QString& sort_mode)
{
    if (!target_folder || !fs::exists(*target_folder))
        return {};
    // The caller passes at least 1; a smaller count is read as 1 rather than
    // dividing by zero.
    columns = std::max(1, columns);

    std::map<int, std::vector<std::pair<int, fs::path>>> books;
    for (const fs::directory_entry& entry : fs::directory_iterator(*target_folder)) {
        if (!is_photo_entry(entry))
            continue;
        const auto renamed = core::renamer::match_renamed(core::renamer::name_of(entry.path()));
        if (!renamed || renamed->book == 0)
            continue;
        books[renamed->book].emplace_back(renamed->spread, entry.path());
    }
    if (books.empty())
        return {};

    std::vector<int> order;
    order.reserve(books.size());
    for (const auto& [book, files] : books)
        order.push_back(book); // ascending book number
    // `order` holds just the keys of `books`, so operator[] finds an existing entry and adds none.
    // The count includes the cover.
    const auto count_of = [&](int book) { return static_cast<long long>(books[book].size()); };
    // The list starts in ascending book number and the sort is stable, so equal counts stay in
    // that order. Books 1, 2, 3 with 5, 3, 5 photos give 2, 1, 3 ascending and 1, 3, 2 descending.
    if (sort_mode == QLatin1String("spreads_asc")) {
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count_of(a) < count_of(b); });
    } else if (sort_mode == QLatin1String("spreads_desc")) {
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count_of(a) > count_of(b); });
    }

    QList<TileItem> items;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const int book = order[i];
        auto& pairs = books[book];
        // Placed before every book but the first, after the padding of the previous one, so the
        // separator starts on a fresh row.
        if (i > 0)
            items.append(TileItem::separator());
        // Compares the spread alone; copies with the same spread keep the order of the directory
        // listing.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [spread, path] : pairs) {
            TileItem item = TileItem::file(to_qpath(path), core::to_qstring(core::renamer::name_of(path)), true);
            item.book = book;
            item.is_cover = spread == 0;
            items.append(std::move(item));
        }
        // Ten photos in 7 columns leave a remainder of 3 and get 4 placeholders; 14 photos fill
        // two rows and get none. Without the zero check a full book would gain a whole empty row.
        const int remainder = static_cast<int>(pairs.size() % static_cast<std::size_t>(columns));
        if (remainder != 0) {
            for (int k = 0; k < columns - remainder; ++k)
                items.append(TileItem::placeholder());
        }
    }
    return items;
}

} // namespace photo_model

} // namespace ui
