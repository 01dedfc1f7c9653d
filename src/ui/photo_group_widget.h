#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

class QLayout;

class QGridLayout;

// The photos of one print format as one block: a header strip with a title
// made by the caller and a grid of tiles, each with its thumbnail and a copies
// field from QTY_MIN to QTY_MAX. Used by the photo print tab (copies counted)
// and the canvas tab (copies ignored). Interface thread only.
namespace ui {

inline constexpr int QTY_MIN = 1;
inline constexpr int QTY_MAX = 999;

// The copies field's style sheet for the theme now in force.
QString _quantity_stylesheet();

// A copies count from loose input (a number, or text holding a whole decimal
// number with blanks around it); nothing for anything else. Not clamped.
std::optional<int> _count_from(const QVariant& value);

// A line edit that behaves like a small spin box: digits only, 1..999, one
// step per wheel event. The count is always derived from the text.
class QuantitySpinBox final : public QLineEdit {
    Q_OBJECT
public:
    explicit QuantitySpinBox(QWidget* parent = nullptr);

    // The count shown: empty or unreadable text gives QTY_MIN, else clamped.
    int value() const;
    // Shows the clamped count; never emits textChanged.
    void setValue(int value);
    void refresh_style();

protected:
    void wheelEvent(QWheelEvent* event) override;
    // Leaving the field shows the count it stands for (an empty field or 0
    // reads as 1, which is what was reported).
    void focusOutEvent(QFocusEvent* event) override;
};

// One photo of a group: a fixed-size framed label with the thumbnail and, near
// its bottom edge, the copies field.
class PhotoTileWidget final : public QLabel {
    Q_OBJECT
public:
    static constexpr int TILE_W = 180;
    static constexpr int TILE_H = 240;
    static constexpr int ICON_SIZE = 160;
    static constexpr int SPIN_W = 72;
    static constexpr int SPIN_H = 26;

    explicit PhotoTileWidget(const QString& path, QWidget* parent = nullptr, int quantity = QTY_MIN);

    const QString& path() const { return _path; }
    int quantity() const;
    // Shows the clamped count; emits nothing.
    void set_quantity(int value);
    void refresh_style();
    // Fits the picture into ICON_SIZE x ICON_SIZE; a null picture is ignored.
    void set_thumbnail(const QPixmap& pix);

    QuantitySpinBox* spin = nullptr;

Q_SIGNALS:
    void clicked(const QString& path);
    void quantity_changed(const QString& path, int qty);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _position_spin();
    void _on_quantity_text_changed(const QString& text);
    void _on_quantity_editing_finished();

    QString _path;
};

// Copies per file path, as the tabs hand them to a group.
using QuantityMap = QHash<QString, QVariant>;

class PhotoGroupWidget final : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEADER_HEIGHT = 48;

    PhotoGroupWidget(const QString& format, const QString& header_text, int columns, QWidget* parent = nullptr,
                     const QuantityMap& quantities = {});

    // One tile per file, row by row, the last row padded with empty cells.
    // Without `quantities` the constructor's map is used.
    void add_tiles(const QStringList& files, const std::optional<QuantityMap>& quantities = std::nullopt);
    PhotoTileWidget* tile_by_path(const QString& path) const;
    void refresh_styles();
    // Rewrites the header line (the tab keeps its totals current).
    void set_header_text(const QString& text);
    // The groups of a tab's group column, in order; the column's last item
    // is its closing stretch. A missing column holds none.
    static std::vector<PhotoGroupWidget*> groups_in(const QLayout* column);

    const QString& format() const { return _format; }
    int columns() const { return _columns; }
    QLabel* header = nullptr;
    QGridLayout* grid = nullptr;

Q_SIGNALS:
    void tile_clicked(const QString& path);
    void quantity_changed(const QString& path, int qty);

private:
    QString _format;
    int _columns = 1;
    QuantityMap _quantities;
    std::map<QString, PhotoTileWidget*> _tiles;
};

} // namespace ui
