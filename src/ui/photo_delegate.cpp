/*
 * Measures and draws the rows of a photo grid and takes presses on a cover's clone icon. The kind
 * a row reports picks the branch: separators and headers get their own height and look, and other
 * kinds get the tile size. Painting and hit testing both ask tile_geometry for the clone square,
 * so they agree on where it is. The renamed badge passes through two caches, check_mark feeding
 * badge_picture, whose pictures live in function statics shared by the delegates and have no
 * locking.
 */
#include "ui/photo_delegate.h"

#include "ui/icons.h"
#include "ui/photo_model.h"
#include "ui/style.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPixmap>

#include <optional>

#include <sys/stat.h>

namespace ui {

namespace photo_delegate {

// For a row 180 wide at (0, 0) the icon square starts at (10, 6) and its right() is 169, since
// QRect counts the last pixel as inside. The badge then starts at (149, 8), the clone square at
// (143, 32) and the name area at (6, 167) with a width of 168.
TileGeometry tile_geometry(const QRect& rect)
{
    using D = PhotoDelegate;
    TileGeometry g;
    g.icon_rect = QRect(rect.left() + floor_div(rect.width() - D::ICON_SIZE, 2), rect.top() + D::PADDING, D::ICON_SIZE,
                        D::ICON_SIZE);
    g.badge_rect = QRect(g.icon_rect.right() - D::BADGE_SIZE - D::BADGE_MARGIN, g.icon_rect.top() + D::BADGE_MARGIN,
                         D::BADGE_SIZE, D::BADGE_SIZE);
    g.clone_rect = QRect(g.icon_rect.right() - D::CLONE_SIZE - D::CLONE_MARGIN,
                         g.icon_rect.top() + D::CLONE_MARGIN + D::BADGE_SIZE + 4, D::CLONE_SIZE, D::CLONE_SIZE);
    g.text_rect =
        QRect(rect.left() + D::PADDING, g.icon_rect.bottom() + 2, rect.width() - 2 * D::PADDING, D::TEXT_HEIGHT);
    // With a border of 1 these are 0 and -1: flooring takes the odd pixel off the right and
    // bottom, where a one-pixel outline would otherwise fall outside the row.
    const int h = floor_div(D::BORDER_WIDTH, 2);
    const int k = floor_div(-D::BORDER_WIDTH, 2);
    g.border_rect = rect.adjusted(h, h, k, k);
    return g;
}

// A failed stat gives the default stamp. Two failures in a row therefore compare equal, and a
// missing file does not cause a new picture at each call.
FileStampedPixmap::Stamp FileStampedPixmap::stamp_of(const std::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return {};
#ifdef __APPLE__
    const timespec mtime = info.st_mtimespec;
    const timespec ctime = info.st_ctimespec;
#else
    const timespec mtime = info.st_mtim;
    const timespec ctime = info.st_ctim;
#endif
    // The seconds are widened to 64 bits before the multiplication, so the nanosecond count does
    // not overflow where time_t is narrower.
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {true, std::int64_t(info.st_size), ns(mtime), ns(ctime), std::uint64_t(info.st_ino)};
}

QPixmap FileStampedPixmap::get(const std::filesystem::path& file, const std::function<QPixmap()>& make)
{
    // Taken before `make` runs: if the file changes while the picture is being made, the stored
    // stamp is the older one and the next call makes the picture again.
    const Stamp now = stamp_of(file);
    // The stamp alone decides, not the picture, so a null result of `make` is kept too and is not
    // retried until the file changes.
    if (!_stamp || !(*_stamp == now)) {
        _pixmap = make();
        _stamp = now;
        ++_made;
    }
    return _pixmap;
}

// A 160×107 picture gets offsets 0 and 26, the odd pixel of the 53 left over going below it.
QRect centred_in_icon_square(const QRect& icon_rect, const QSize& size)
{
    const int x = icon_rect.left() + floor_div(PhotoDelegate::ICON_SIZE - size.width(), 2);
    const int y = icon_rect.top() + floor_div(PhotoDelegate::ICON_SIZE - size.height(), 2);
    return QRect(QPoint(x, y), size);
}

} // namespace photo_delegate

namespace {

const QColor SELECTION_FILL(20, 115, 230, 100);
const QColor HOVER_FILL(255, 255, 255, 20);
const QColor SEPARATOR_BAND(120, 120, 120, 128);
const QColor HEADER_BG_LIGHT(230, 235, 245);
const QColor HEADER_TEXT_LIGHT(30, 30, 30);
const QColor HEADER_BG_DARK(40, 50, 65);
const QColor HEADER_TEXT_DARK(230, 230, 230);
const QColor CLONE_DISC(20, 115, 230, 200);
const QColor NAME_SELECTED(255, 255, 255);
const QColor NAME_RENAMED_LIGHT(30, 30, 30);
const QColor NAME_OTHER_LIGHT(90, 90, 90);
const QColor NAME_RENAMED_DARK(240, 240, 240);
const QColor NAME_OTHER_DARK(170, 170, 170);

constexpr int SEPARATOR_HEIGHT = 3;
constexpr int HEADER_HEIGHT = 40;
constexpr int FALLBACK_ROW_WIDTH = 800;
constexpr int CHECK_SIZE = 13;
constexpr int BADGE_PAD = 3;

// The row's kind when it is a string; anything else matches no kind.
QString kind_of(const QModelIndex& index)
{
    // The null string returned for other types equals none of the kind names, so such a row is
    // sized and painted as a file tile without its selection or hover fill.
    const QVariant kind = index.data(ROLE_KIND);
    return kind.typeId() == QMetaType::QString ? kind.toString() : QString();
}

bool is_light_look()
{
    return style::get_current_theme() == QLatin1String("light");
}

int row_width(const QModelIndex& index)
{
    // toInt gives 0 for an absent or non-numeric width, so those rows take the fallback as well.
    const int width = index.data(ROLE_WIDTH).toInt();
    return width != 0 ? width : FALLBACK_ROW_WIDTH;
}

// The largest picture of the icon that fits the icon square, in logical
// pixels on the painter (the pixmap keeps the icon's device pixel ratio).
QPixmap fitted_thumbnail(const QIcon& icon)
{
    const int side = PhotoDelegate::ICON_SIZE;
    const QPixmap pixmap = icon.pixmap(side, side);
    if (pixmap.isNull())
        return {};
    const qreal dpr = pixmap.devicePixelRatio();
    // The target is in device pixels. At a ratio of 2 a 3:2 picture becomes 320×213 pixels, and
    // the ratio set below makes it cover about 160×107 logical ones; without it the picture would
    // be drawn at twice the size.
    QPixmap scaled = pixmap.scaled(QSize(side, side) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);
    return scaled;
}

// The badge's check mark: rendering the SVG for every renamed tile costs about
// a millisecond each, so the picture is kept until the icon file changes.
QPixmap check_mark()
{
    static photo_delegate::FileStampedPixmap cache;
    return cache.get(icons::ASSETS_ICONS() / "check-circle.svg", [] {
        const QIcon check = icons::load_icon(QStringLiteral("check-circle"), CHECK_SIZE, QStringLiteral("#ffffff"));
        return check.isNull() ? QPixmap() : check.pixmap(CHECK_SIZE, CHECK_SIZE);
    });
}

// The renamed badge as one picture: the light ring, the green disc and the
// check mark, BADGE_PAD pixels of room around the badge square for the ring.
// Antialiased ellipses cost tens of microseconds each, so the picture is drawn
// once per device pixel ratio and again only when the check mark changes.
QPixmap badge_picture(qreal dpr)
{
    static QPixmap picture;
    static qint64 mark_key = -1;
    static qreal picture_dpr = 0;
    const QPixmap mark = check_mark();
    // Copies of the cached mark share one cache key, so the key changes when check_mark has made a
    // new picture. A missing mark counts as 0, and the badge without a mark is kept as well.
    const qint64 key = mark.isNull() ? 0 : mark.cacheKey();
    if (!picture.isNull() && key == mark_key && dpr == picture_dpr)
        return picture;

    // 18 + 2 × 3 = 24 logical pixels. The ring's 2-pixel pen runs along an ellipse one pixel
    // outside the disc and so reaches two pixels out, within the room of three.
    const int side = PhotoDelegate::BADGE_SIZE + 2 * BADGE_PAD;
    picture = QPixmap(QSize(side, side) * dpr);
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.translate(BADGE_PAD, BADGE_PAD);
    const QRect badge(0, 0, PhotoDelegate::BADGE_SIZE, PhotoDelegate::BADGE_SIZE);
    painter.setPen(QPen(PhotoDelegate::BADGE_BORDER_COLOR, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(badge.adjusted(-1, -1, 1, 1));
    painter.setPen(Qt::NoPen);
    painter.setBrush(PhotoDelegate::BADGE_COLOR);
    painter.drawEllipse(badge);
    if (!mark.isNull()) {
        const int offset = floor_div(PhotoDelegate::BADGE_SIZE - CHECK_SIZE, 2);
        painter.drawPixmap(offset, offset, mark);
    }
    // Ended by hand because the returned copy is made before the local painter would be destroyed,
    // and the picture must not be under painting when it is copied.
    painter.end();
    mark_key = key;
    picture_dpr = dpr;
    return picture;
}

} // namespace

QSize PhotoDelegate::sizeHint(const QStyleOptionViewItem& /*option*/, const QModelIndex& index) const
{
    const QString kind = kind_of(index);
    if (kind == QLatin1String("separator"))
        return QSize(row_width(index), SEPARATOR_HEIGHT);
    if (kind == QLatin1String("header"))
        return QSize(row_width(index), HEADER_HEIGHT);
    // Placeholders take a full tile as well, which keeps a book's last row filled.
    return QSize(TILE_W, TILE_H);
}

bool PhotoDelegate::_shows_clone(const QModelIndex& index) const
{
    if (!_allow_clone)
        return false;
    const QVariant book = index.data(ROLE_BOOK);
    if (book.isNull() || !index.data(ROLE_IS_COVER).toBool())
        return false;
    // The book must convert to an int, because editorEvent sends it as one without checking again.
    // The text "12" passes, the text "abc" does not.
    bool ok = false;
    book.toInt(&ok);
    return ok;
}

bool PhotoDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                const QModelIndex& index)
{
    if (event->type() == QEvent::MouseButtonPress && _shows_clone(index)) {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        // The event position and option.rect are both in viewport coordinates, so they compare
        // directly. A press elsewhere on the tile goes on to the base class.
        if (photo_delegate::tile_geometry(option.rect).clone_rect.contains(pos)) {
            Q_EMIT clone_clicked(index.data(ROLE_BOOK).toInt());
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

void PhotoDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Each tile starts from the painter as the view handed it over.
    painter->save();
    const QString kind = kind_of(index);
    const QRect& rect = option.rect;
    // Filled before the tile so that the thumbnail and the name lie on top of it. Selection wins
    // over hover.
    if (kind == QLatin1String("file")) {
        if (option.state & QStyle::State_Selected)
            painter->fillRect(rect, SELECTION_FILL);
        else if (option.state & QStyle::State_MouseOver)
            painter->fillRect(rect, HOVER_FILL);
    }

    if (kind == QLatin1String("separator")) {
        painter->fillRect(QRect(rect.left(), rect.top(), rect.width(), SEPARATOR_HEIGHT), SEPARATOR_BAND);
    } else if (kind == QLatin1String("placeholder")) {
        // Fills out a book's last row: nothing to draw.
    } else if (kind == QLatin1String("header")) {
        const QString caption = index.data(ROLE_HEADER_TEXT).toString();
        const bool light = is_light_look();
        painter->fillRect(rect, light ? HEADER_BG_LIGHT : HEADER_BG_DARK);
        QFont font;
        font.setPointSize(10);
        font.setBold(true);
        painter->setFont(font);
        painter->setPen(QPen(light ? HEADER_TEXT_LIGHT : HEADER_TEXT_DARK));
        painter->drawText(rect.adjusted(10, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter, caption);
    } else {
        _paint_file_tile(painter, option, index);
    }
    // Pairs with the save at the top; a branch that returned early would leave the painter's state
    // stack unbalanced for the tiles after it.
    painter->restore();
}

void PhotoDelegate::_paint_file_tile(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const
{
    const QVariant icon_value = index.data(ROLE_ICON);
    const QString name = index.data(ROLE_NAME).toString();
    const bool is_renamed = index.data(ROLE_IS_RENAMED).toBool();
    const photo_delegate::TileGeometry g = photo_delegate::tile_geometry(option.rect);
    const bool light = is_light_look();

    // Stays empty when there is no usable thumbnail, and then the thumbnail outline at the end is
    // skipped too.
    std::optional<QRect> actual_icon_rect;
    if (icon_value.typeId() == QMetaType::QIcon) {
        const QIcon icon = icon_value.value<QIcon>();
        if (!icon.isNull()) {
            const QPixmap scaled = fitted_thumbnail(icon);
            if (!scaled.isNull()) {
                actual_icon_rect =
                    photo_delegate::centred_in_icon_square(g.icon_rect, scaled.deviceIndependentSize().toSize());
                painter->drawPixmap(actual_icon_rect->topLeft(), scaled);
            }
        }
    }

    if (is_renamed) {
        painter->setRenderHint(QPainter::Antialiasing, true);
        const QPixmap badge = badge_picture(painter->device() ? painter->device()->devicePixelRatioF() : 1.0);
        // Moved back by the picture's padding, so that the disc, not the edge of the picture,
        // lands on the badge square.
        painter->drawPixmap(g.badge_rect.topLeft() - QPoint(BADGE_PAD, BADGE_PAD), badge);
        painter->setPen(Qt::NoPen);
        painter->setBrush(Qt::NoBrush);
    }

    if (_shows_clone(index)) {
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(Qt::NoPen);
        painter->setBrush(CLONE_DISC);
        painter->drawEllipse(g.clone_rect);
        painter->setPen(QPen(QColor(255, 255, 255), 1.6));
        painter->setBrush(Qt::NoBrush);
        // In a 22-pixel square center() is 10 from the left. The two 10-pixel outlines then span 8
        // to 18 and 4 to 14, which together leave 4 pixels free on both sides.
        const QPoint c = g.clone_rect.center();
        painter->drawRect(QRect(c.x() - 2, c.y() - 2, 10, 10));
        painter->drawRect(QRect(c.x() - 6, c.y() - 6, 10, 10));
        painter->setBrush(Qt::NoBrush);
    }

    QFont font;
    font.setPointSize(9);
    painter->setFont(font);
    QColor name_colour;
    if (option.state & QStyle::State_Selected)
        name_colour = NAME_SELECTED;
    else if (light)
        name_colour = is_renamed ? NAME_RENAMED_LIGHT : NAME_OTHER_LIGHT;
    else
        name_colour = is_renamed ? NAME_RENAMED_DARK : NAME_OTHER_DARK;
    painter->setPen(QPen(name_colour));
    // Measured with the painter's font, so setFont has to come first. Eliding in the middle keeps
    // the start of the name and its extension readable.
    const QString shown = painter->fontMetrics().elidedText(name, Qt::ElideMiddle, g.text_rect.width());
    painter->drawText(g.text_rect, Qt::AlignHCenter | Qt::AlignTop, shown);

    painter->setPen(QPen(light ? BORDER_PEN_LIGHT : BORDER_PEN_DARK, BORDER_WIDTH));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(g.border_rect, 8, 8);

    if (actual_icon_rect) {
        painter->setPen(QPen(light ? ICON_BORDER_LIGHT : ICON_BORDER_DARK, ICON_BORDER_WIDTH));
        painter->setBrush(Qt::NoBrush);
        // One pixel less to the right and below keeps the one-pixel outline on the picture instead
        // of just outside it.
        painter->drawRoundedRect(actual_icon_rect->adjusted(0, 0, -1, -1), 4, 4);
    }
}

} // namespace ui
