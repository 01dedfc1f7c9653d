#pragma once

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QStyledItemDelegate>

#include <cstdint>
#include <filesystem>
#include "ui/int_math.h"

#include <functional>
#include <optional>

namespace ui {

namespace photo_delegate {

// Where the parts of a file tile lie for a row rectangle (viewport
// coordinates). The clone square is where the clone icon is drawn and where a
// press on it is taken; both use this one computation.
struct TileGeometry {
    QRect icon_rect;   // the icon square, centred, PADDING below the top
    QRect badge_rect;  // renamed badge, top right of the icon square
    QRect clone_rect;  // clone icon, under the badge's place
    QRect text_rect;   // the name area under the icon square
    QRect border_rect; // the tile outline
};

TileGeometry tile_geometry(const QRect& rect);

// Where a pixmap of `size` (at most the icon square) is drawn in the square.
QRect centred_in_icon_square(const QRect& icon_rect, const QSize& size);

// A picture made from one file, made again only when the file changes (its
// existence, size, modification or status-change time, or inode). Checking
// costs one stat; interface thread only.
class FileStampedPixmap final {
public:
    QPixmap get(const std::filesystem::path& file, const std::function<QPixmap()>& make);
    int made() const { return _made; }

private:
    struct Stamp {
        bool exists = false;
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        std::uint64_t inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp stamp_of(const std::filesystem::path& file);

    std::optional<Stamp> _stamp;
    QPixmap _pixmap;
    int _made = 0;
};

} // namespace photo_delegate

// Item delegate of every tile grid: sizes each row by its kind, paints file
// tiles (thumbnail, name, renamed badge, clone icon on covers), separators and
// headers, and turns a press on a cover's clone icon into clone_clicked.
// Owned by its view; interface thread only. Reads rows only through the item
// roles of PhotoModel; its one state is the switch that allows cloning.
class PhotoDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int CLONE_SIZE = 22;
    static constexpr int CLONE_MARGIN = 4;
    static constexpr int PADDING = 6;
    static constexpr int ICON_SIZE = 160;
    static constexpr int TEXT_HEIGHT = 32;
    static constexpr int BADGE_SIZE = 18;
    static constexpr int BADGE_MARGIN = 2;
    static inline const QColor BADGE_COLOR{46, 160, 67};
    static inline const QColor BADGE_BORDER_COLOR{255, 255, 255, 200};
    static inline const QColor BORDER_PEN_DARK{74, 74, 74};
    static inline const QColor BORDER_PEN_LIGHT{192, 192, 192};
    static constexpr int BORDER_WIDTH = 1;
    static inline const QColor ICON_BORDER_DARK{120, 120, 120};
    static inline const QColor ICON_BORDER_LIGHT{160, 160, 160};
    static constexpr int ICON_BORDER_WIDTH = 1;

    using QStyledItemDelegate::QStyledItemDelegate;

    // Takes effect at the next paint of each tile; requests no repaint.
    void set_allow_clone(bool allow) { _allow_clone = allow; }
    bool allow_clone() const { return _allow_clone; }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

Q_SIGNALS:
    void clone_clicked(int book);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    bool _shows_clone(const QModelIndex& index) const;
    void _paint_file_tile(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;

    bool _allow_clone = false;
};

} // namespace ui
