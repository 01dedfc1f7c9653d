#pragma once

#include <QAbstractListModel>
#include <QIcon>
#include <QList>
#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

namespace core::renamer {
struct RenameState;
}

namespace ui {

// Size of a file or placeholder tile in pixels (the size hint of those rows).
inline constexpr int TILE_W = 180;
inline constexpr int TILE_H = 210;

// Item roles of the tile model; the delegate and the tabs read rows only
// through these (plus Qt::DisplayRole and Qt::SizeHintRole).
enum TileRole : int {
    ROLE_KIND = Qt::UserRole + 1, // QString: "file", "separator", "header", "placeholder"
    ROLE_ICON,                    // QIcon (file rows with a thumbnail)
    ROLE_NAME,                    // QString shown under the tile
    ROLE_PATH,                    // QString: the file's path
    ROLE_IS_RENAMED,              // bool
    ROLE_WIDTH,                   // int: row width of separators and headers
    ROLE_BOOK,                    // int: book number of a grouped file tile
    ROLE_IS_COVER,                // bool
    ROLE_HEADER_TEXT,             // QString: caption of a header row
};

// One row of a tile grid. Every field may be absent; readers apply the
// defaults of PhotoModel::data (empty name, not renamed, not a cover, ...).
struct TileItem {
    std::optional<QString> kind;
    std::optional<QString> path;
    std::optional<QString> name;
    std::optional<bool> is_renamed;
    std::optional<QIcon> icon;
    std::optional<int> book;
    std::optional<bool> is_cover;
    std::optional<QString> text;

    static TileItem file(const QString& path, const QString& name, bool is_renamed = false);
    static TileItem separator();
    static TileItem placeholder();
    static TileItem header(const QString& text);
};

// The list model behind every tile grid: an ordered list of tile items shown
// in a QListView in icon mode, filled in one reset and then patched one row at
// a time (thumbnails, renames). Owned by its tab; interface thread only. Also
// keeps the view settings its owner hands it (mode, columns, viewport width).
class PhotoModel final : public QAbstractListModel {
    Q_OBJECT

public:
    explicit PhotoModel(QObject* parent = nullptr);

    void set_mode(const QString& mode);
    QString get_mode() const { return _mode; }
    // Stores at least 1; announces nothing.
    void set_columns(int columns);
    int columns() const { return _columns; }
    // Width of separator and header rows; stored as given, announces nothing.
    void set_viewport_width(int width);
    int viewport_width() const { return _viewport_width; }

    const QList<TileItem>& items() const { return _items; }
    // One model reset.
    void set_items(QList<TileItem> items);

    // Row patches: only for 0 <= index < rowCount() and "file" rows; each
    // emits one dataChanged for that row with exactly the roles it touched.
    void update_icon(int index, const QIcon& icon);
    void mark_renamed(int index, const QString& new_name, const QString& new_path);
    void unmark_renamed(int index);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    bool _is_file_row(int index) const;
    void _emit_row_changed(int index, const QList<int>& roles);

    QList<TileItem> _items;
    QString _mode = QStringLiteral("flat");
    int _columns = 7;
    int _viewport_width = 1400;
};

namespace photo_model {

// Tiles per row for a viewport width in pixels: 3, 5, 7 or 9.
int columns_for_width(int width);

// One "file" tile per photo (.jpg/.jpeg regular file, links to one included)
// directly in the folder, in natural order of the file names (stable). A
// photo named in state.renamed_map shows its new name and the renamed badge.
// No folder, or a missing one: an empty list. Listing errors throw
// std::filesystem::filesystem_error.
QList<TileItem> build_flat_items(const std::optional<std::filesystem::path>& source_folder,
                                 const core::renamer::RenameState& state);

// The same over picked files (missing and non-photo entries dropped, a path
// given twice gives two tiles).
QList<TileItem> build_flat_items_from_files(const std::vector<std::filesystem::path>& files,
                                            const core::renamer::RenameState& state);

// The renamed copies NNN-MM of the working folder grouped by book (book 000
// left out): books ordered by sort_mode ("book", "spreads_asc",
// "spreads_desc"; anything else orders by book number), each book's tiles by
// spread, a separator between books and placeholders after every book so that
// each book starts a row of `columns` tiles. `state` and `viewport_width` are
// accepted for the caller's convenience and not read.
QList<TileItem> build_grouped_items(const std::optional<std::filesystem::path>& target_folder,
                                    const core::renamer::RenameState& state, int viewport_width, int columns,
                                    const QString& sort_mode = QStringLiteral("book"));

} // namespace photo_model

} // namespace ui
