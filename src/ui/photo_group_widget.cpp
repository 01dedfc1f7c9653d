/*
 * Builds one titled group of photo tiles, with a field for the number of copies in each tile.
 * Typing or turning the wheel changes the field's text; the tile turns that text into a count and
 * emits quantity_changed with its path, and the group passes the signal on, as it does with
 * clicks. Changes made by code go through setValue, which is silent, so setting counts reports
 * nothing back. Counts are brought into QTY_MIN to QTY_MAX wherever they are read or set, and an
 * empty field counts as QTY_MIN.
 */
#include "ui/photo_group_widget.h"

#include <algorithm>
#include <cmath>

#include <QFileInfo>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "ui/style.h"

namespace ui {

namespace {

// Clamps in the wide type first, so that the narrowing to int cannot change the value.
int clamp_count(long long value)
{
    return static_cast<int>(std::clamp<long long>(value, QTY_MIN, QTY_MAX));
}

// A whole decimal number with blanks around it allowed; nothing otherwise.
std::optional<long long> whole_number(const QString& text)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    // " 12 " gives 12. Empty text, "3.5", "0x10" and a number too large for 64 bits give nothing.
    const long long value = trimmed.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

const QString TILE_STYLE = QStringLiteral("\n"
                                          "            QLabel {\n"
                                          "                background: #323232;\n"
                                          "                border: 1px solid #3a3a3a;\n"
                                          "                border-radius: 10px;\n"
                                          "                padding: 4px;\n"
                                          "            }\n"
                                          "            QLabel:hover {\n"
                                          "                background: #3a3a3a;\n"
                                          "                border: 1px solid #1473e6;\n"
                                          "            }\n"
                                          "        ");

} // namespace

// The theme's colour is written into the text at the moment of the call, so a field has to be
// given a new sheet after a theme change; refresh_style does that.
QString _quantity_stylesheet()
{
    const QString color =
        style::get_current_theme() == QStringLiteral("light") ? QStringLiteral("#000000") : QStringLiteral("#ffffff");
    return QStringLiteral("\n"
                          "        QLineEdit {\n"
                          "            background: rgba(128, 128, 128, 0.5);\n"
                          "            color: ") +
           color +
           QStringLiteral(";\n"
                          "            border: 1px solid rgba(200, 200, 200, 0.6);\n"
                          "            border-radius: 6px;\n"
                          "            padding: 1px 2px;\n"
                          "            font-size: 10pt;\n"
                          "            font-weight: 600;\n"
                          "        }\n"
                          "    ");
}

std::optional<int> _count_from(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return clamp_count(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return std::nullopt;
        // Clamped while still a double, because converting one outside the integer's range is
        // undefined. 2.9 becomes 2, whereas the text "2.9" is refused below.
        return clamp_count(static_cast<long long>(std::clamp(std::trunc(d), -1e12, 1e12)));
    }
    case QMetaType::QString:
        if (auto n = whole_number(value.toString()))
            return clamp_count(*n);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- copies field

QuantitySpinBox::QuantitySpinBox(QWidget* parent) : QLineEdit(parent)
{
    // The validator limits typing but still lets unfinished input such as an empty field stand,
    // which is why value() has to cope with it.
    setValidator(new QIntValidator(QTY_MIN, QTY_MAX, this));
    setMaxLength(3);
    setText(QString::number(QTY_MIN));
    setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(_quantity_stylesheet());
}

int QuantitySpinBox::value() const
{
    const QString trimmed = text().trimmed();
    if (trimmed.isEmpty())
        return QTY_MIN;
    const auto n = whole_number(trimmed);
    return n ? clamp_count(*n) : QTY_MIN;
}

void QuantitySpinBox::setValue(int value)
{
    // Keeps textChanged from firing, so the tile does not report a count that code has set. The
    // former state is put back instead of plain false, so a caller's own block survives.
    const bool was_blocked = blockSignals(true);
    setText(QString::number(clamp_count(value)));
    blockSignals(was_blocked);
}

void QuantitySpinBox::refresh_style()
{
    setStyleSheet(_quantity_stylesheet());
}

void QuantitySpinBox::wheelEvent(QWheelEvent* event)
{
    const int d = event->angleDelta().y();
    if (d == 0) {
        // A purely horizontal turn is left for the parent widget, such as a scroll area.
        event->ignore();
        return;
    }
    const int cur = value();
    // One step for an event, whatever the size of the turn: a delta of 120 and one of 240 both add
    // 1.
    const int next = std::clamp(cur + (d > 0 ? 1 : -1), QTY_MIN, QTY_MAX);
    if (next != cur) {
        setValue(next);
        // setValue is silent, so the signal is sent by hand; without it the tile would not report
        // the wheel's change.
        Q_EMIT textChanged(text());
    }
    // Accepted at the limits too, so the page does not start to scroll when the count can go no
    // further.
    event->accept();
}

void QuantitySpinBox::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // With a validator set, QLineEdit does not emit editingFinished for unacceptable text such as
    // an empty field, so the count is written back here. Nothing is emitted: the tile already
    // reported QTY_MIN when the field became empty.
    if (text() != QString::number(value()))
        setValue(value());
}

// ---------------------------------------------------------------- tile

PhotoTileWidget::PhotoTileWidget(const QString& path, QWidget* parent, int quantity) : QLabel(parent)
{
    _path = path;
    setFixedSize(TILE_W, TILE_H);
    setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(TILE_STYLE);
    setToolTip(QFileInfo(_path).fileName());
    setPixmap(QPixmap());
    spin = new QuantitySpinBox(this);
    spin->setValue(quantity);
    _position_spin();
    connect(spin, &QLineEdit::textChanged, this, &PhotoTileWidget::_on_quantity_text_changed);
    connect(spin, &QLineEdit::editingFinished, this, &PhotoTileWidget::_on_quantity_editing_finished);
}

int PhotoTileWidget::quantity() const
{
    return spin->value();
}

void PhotoTileWidget::set_quantity(int value)
{
    spin->setValue(value);
}

void PhotoTileWidget::refresh_style()
{
    spin->refresh_style();
}

void PhotoTileWidget::_position_spin()
{
    spin->setGeometry((TILE_W - SPIN_W) / 2, TILE_H - SPIN_H - 30, SPIN_W, SPIN_H);
    spin->raise();
}

// Runs at each edit, before the text is tidied, so the count sent may differ from what the field
// still shows when the number lies outside the range. Text that is no whole number sends nothing,
// and listeners keep the last count.
void PhotoTileWidget::_on_quantity_text_changed(const QString& text)
{
    int count = QTY_MIN;
    if (!text.trimmed().isEmpty()) {
        const auto n = whole_number(text);
        if (!n)
            return;
        count = clamp_count(*n);
    }
    Q_EMIT quantity_changed(_path, count);
}

void PhotoTileWidget::_on_quantity_editing_finished()
{
    // Rewrites the field in its plain form, "007" as "7". No second quantity_changed follows,
    // since the edit itself has already sent the count.
    spin->setValue(spin->value());
}

void PhotoTileWidget::set_thumbnail(const QPixmap& pix)
{
    // A null picture leaves the present one in place.
    if (pix.isNull())
        return;
    setScaledContents(false);
    setPixmap(pix.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    spin->raise();
}

void PhotoTileWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked(_path);
    QLabel::mousePressEvent(event);
}

// ---------------------------------------------------------------- group

PhotoGroupWidget::PhotoGroupWidget(const QString& format, const QString& header_text, int columns, QWidget* parent,
                                   const QuantityMap& quantities)
    : QWidget(parent), _format(format), _columns(std::max(1, columns)), _quantities(quantities)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(8);

    auto* strip = new QWidget(this);
    strip->setFixedHeight(HEADER_HEIGHT);
    strip->setStyleSheet(QStringLiteral("QWidget { background: #2a2a2a; border-radius: 8px; }"));
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(12, 0, 12, 0);
    strip_layout->setSpacing(12);
    auto* accent = new QFrame(strip);
    accent->setFixedWidth(4);
    accent->setStyleSheet(QStringLiteral("background: #1473e6; border-radius: 2px;"));
    strip_layout->addWidget(accent);
    header = new QLabel(header_text, strip);
    // Without this a QLabel guesses the format, and a title that looks like markup would be
    // rendered as such.
    header->setTextFormat(Qt::PlainText);
    header->setStyleSheet(QStringLiteral("QLabel { color: #f0f0f0; font-weight: 600; font-size: 11pt; }"));
    strip_layout->addWidget(header);
    strip_layout->addStretch(1);
    layout->addWidget(strip);

    grid = new QGridLayout();
    grid->setSpacing(16);
    grid->setContentsMargins(0, 4, 0, 4);
    layout->addLayout(grid);
}

void PhotoGroupWidget::add_tiles(const QStringList& files, const std::optional<QuantityMap>& quantities)
{
    // A map that is passed replaces the stored one even when it is empty; the tiles then start at
    // QTY_MIN.
    const QuantityMap& map = quantities ? *quantities : _quantities;
    const int n = static_cast<int>(files.size());
    for (int i = 0; i < n; ++i) {
        const QString& file = files[i];
        int copies = QTY_MIN;
        if (!map.isEmpty()) {
            const auto found = map.constFind(file);
            if (found != map.constEnd() && found->isValid() && !found->isNull())
                copies = _count_from(*found).value_or(QTY_MIN);
        }
        auto* tile = new PhotoTileWidget(file, this, copies);
        connect(tile, &PhotoTileWidget::clicked, this, &PhotoGroupWidget::tile_clicked);
        connect(tile, &PhotoTileWidget::quantity_changed, this, &PhotoGroupWidget::quantity_changed);
        // Positions count from the grid's first cell at each call. With 3 columns, file 4 (from 0)
        // goes to row 1, column 1.
        grid->addWidget(tile, i / _columns, i % _columns);
        // A path listed twice gets two tiles, and the lookup then finds the later one.
        _tiles[file] = tile;
    }
    // Fills up the last row with blank widgets of tile size, so that its tiles keep their columns.
    // 7 files in 3 columns leave a remainder of 1, and two fillers go to row 2, columns 1 and 2.
    const int remainder = n % _columns;
    if (remainder != 0) {
        for (int k = 0; k < _columns - remainder; ++k) {
            auto* filler = new QWidget(this);
            filler->setFixedSize(PhotoTileWidget::TILE_W, PhotoTileWidget::TILE_H);
            grid->addWidget(filler, (n + k) / _columns, (n + k) % _columns);
        }
    }
}

PhotoTileWidget* PhotoGroupWidget::tile_by_path(const QString& path) const
{
    const auto found = _tiles.find(path);
    return found == _tiles.end() ? nullptr : found->second;
}

void PhotoGroupWidget::refresh_styles()
{
    // Only the copies fields follow the theme; the tile's own sheet is a constant.
    for (auto& [path, tile] : _tiles)
        tile->refresh_style();
}

void PhotoGroupWidget::set_header_text(const QString& text)
{
    header->setText(text);
}

std::vector<PhotoGroupWidget*> PhotoGroupWidget::groups_in(const QLayout* column)
{
    std::vector<PhotoGroupWidget*> found;
    if (!column)
        return found;
    // Stops before the last item, so the column is expected to end in something other than a
    // group, such as a stretch. Items without a widget are passed over, and the groups come back
    // in layout order.
    for (int i = 0; i + 1 < column->count(); ++i) {
        QLayoutItem* item = column->itemAt(i);
        if (auto* group = item ? qobject_cast<PhotoGroupWidget*>(item->widget()) : nullptr)
            found.push_back(group);
    }
    return found;
}

} // namespace ui
