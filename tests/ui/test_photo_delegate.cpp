/*
 * Drives the photo tile delegate without a view: a one-item model supplies the roles, the delegate
 * paints onto an in-memory image, and single pixels or areas are compared with the expected
 * colours. Size hints, geometry and mouse presses are checked directly from returned values and
 * emitted signals. A slot whose name ends in _data fills a table, and its namesake then runs once
 * for each row of it. The current theme is shared by the whole process and is not passed to the
 * delegate, so it must be set before painting and is put back to dark before each run.
 */
#include <QtTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <QPainter>
#include <QStandardItemModel>

#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/style.h"

using namespace ui;
using photo_delegate::TileGeometry;

namespace {

// Renders rows onto an opaque black image at device pixel ratio 1.
struct Canvas {
    // Declared before the constructor's fill, which matters because a QImage made from a size and
    // format starts with undefined pixels.
    QImage image;
    explicit Canvas(QSize size = QSize(TILE_W, TILE_H)) : image(size, QImage::Format_ARGB32_Premultiplied)
    {
        // An opaque base makes the result of translucent fills predictable: what the image holds
        // afterwards is the colour that over_black() computes.
        image.fill(Qt::black);
    }
    // Coordinates are image pixels, not tile offsets, and must lie inside the image.
    QColor at(int x, int y) const { return image.pixelColor(x, y); }
};

// Builds the little of a view's option that these tests vary. Everything else keeps the default of
// QStyleOptionViewItem.
QStyleOptionViewItem option_for(const QRect& rect, QStyle::State state = QStyle::State_Enabled)
{
    QStyleOptionViewItem option;
    option.rect = rect;
    option.state = state;
    return option;
}

// `colour` composed over black.
QColor over_black(const QColor& colour)
{
    // Over black the background adds nothing, so each channel is just scaled by alpha. For (20,
    // 115, 230, 100) alpha is about 0.392, which gives (8, 45, 90).
    const double a = colour.alphaF();
    return QColor(qRound(colour.red() * a), qRound(colour.green() * a), qRound(colour.blue() * a));
}

// Compares channel by channel and ignores alpha. The default tolerance of 2 absorbs the rounding
// of premultiplied blending, where the painter and over_black() may differ by a step.
bool near(const QColor& got, const QColor& want, int tolerance = 2)
{
    return std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
           std::abs(got.blue() - want.blue()) <= tolerance;
}

// A macro rather than a function, so that a failure is reported at the calling line and the return
// inside QVERIFY2 leaves the test itself. Both arguments are evaluated more than once, so they
// must have no side effects.
#define QCOMPARE_COLOUR(got, want)                                                                                     \
    QVERIFY2(near(got, want), qPrintable(QString("got %1, want %2").arg((got).name(), (want).name())))

// The icon holds a single pixmap. QIcon scales such a pixmap down on request but not up, so the
// size given here decides how large the picture can be drawn.
QIcon solid_icon(int w, int h, const QColor& colour)
{
    QPixmap pixmap(w, h);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// One row for the delegate, with only the roles given.
struct Row {
    // Held by pointer because a QObject can be neither copied nor moved, while Row is returned by
    // value from file_row(). The model keeps its address through such a move, so indexes into it
    // stay valid.
    std::unique_ptr<QStandardItemModel> model = std::make_unique<QStandardItemModel>(1, 1);
    QModelIndex index() const { return model->index(0, 0); }
    // Returns the row itself so that roles can be chained. Passing an invalid QVariant leaves the
    // role without a value, which the tables use for the unset cases.
    Row& set(int role, const QVariant& value)
    {
        model->setData(model->index(0, 0), value, role);
        return *this;
    }
};

// The smallest row that paints as an ordinary tile: no icon, no book and no renamed flag, so a
// test adds just the role it is about.
Row file_row(const QString& name = QStringLiteral("IMG_0001.jpg"))
{
    Row row;
    row.set(ROLE_KIND, QString("file")).set(ROLE_NAME, name);
    return row;
}

// The brightest pixel in an area (the text colour where glyphs cover pixels fully).
QColor brightest(const QImage& image, const QRect& area)
{
    // Starting from black with a strict comparison means that an area without ink gives black, and
    // that the first of several equally bright pixels is kept.
    QColor best(0, 0, 0);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() + c.green() + c.blue() > best.red() + best.green() + best.blue())
                best = c;
        }
    return best;
}

// The mask drops the alpha byte, so just red, green and blue count. An empty area gives true, so
// callers have to pass a rectangle that really covers pixels.
bool all_black(const QImage& image, const QRect& area)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if ((image.pixel(x, y) & 0xffffff) != 0)
                return false;
    return true;
}

} // namespace

// The paint() helper below stands outside the private slots section, because Qt Test would run a
// private slot as a test.
class TestPhotoDelegate final : public QObject {
    Q_OBJECT

    void paint(Canvas& canvas, const Row& row, const QRect& rect, QStyle::State state = QStyle::State_Enabled,
               bool allow_clone = false)
    {
        // A new delegate for each call keeps settings such as the clone switch from leaking
        // between tests. The painter is destroyed on return and so has finished with the image
        // before the caller reads pixels.
        PhotoDelegate delegate;
        delegate.set_allow_clone(allow_clone);
        QPainter painter(&canvas.image);
        delegate.paint(&painter, option_for(rect, state), row.index());
    }

private Q_SLOTS:
    // Runs once before the tests. Fixing the family and size keeps text measurements from
    // depending on the desktop's font setting.
    void initTestCase() { QApplication::setFont(QFont("DejaVu Sans", 9)); }
    // Runs before each test function and before each row of its table, so a light or unknown theme
    // set by one case does not reach the next.
    void init() { style::set_current_theme("dark"); }

    // C++ division truncates towards zero, so -1 / 2 is 0 and -3 / 2 is -1, where floor division
    // gives -1 and -2. The rows cover a negative on either side, an exact negative quotient and
    // zero.
    void floor_division_data()
    {
        QTest::addColumn<int>("a");
        QTest::addColumn<int>("b");
        QTest::addColumn<int>("q");
        QTest::newRow("20/2") << 20 << 2 << 10;
        QTest::newRow("-1/2") << -1 << 2 << -1;
        QTest::newRow("-3/2") << -3 << 2 << -2;
        QTest::newRow("-4/2") << -4 << 2 << -2;
        QTest::newRow("1/-2") << 1 << -2 << -1;
        QTest::newRow("0/2") << 0 << 2 << 0;
    }
    void floor_division()
    {
        QFETCH(int, a);
        QFETCH(int, b);
        QFETCH(int, q);
        QCOMPARE(ui::floor_div(a, b), q);
    }

    // The rows fix how the parts depend on the tile. The 160 pixel icon square is centred in the
    // width, so 180 gives (180 - 160) / 2 = 10. Badge and clone icon keep their distance from the
    // square, 139 and 133 from its left edge, so 10 gives 149 and 143. The text is inset by 6 on
    // both sides, which leaves 180 - 12 = 168.
    void tile_geometry_data()
    {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<QRect>("badge");
        QTest::addColumn<QRect>("clone");
        QTest::addColumn<QRect>("text");
        QTest::addColumn<QRect>("border");
        QTest::newRow("tile at origin") << QRect(0, 0, 180, 210) << QRect(10, 6, 160, 160) << QRect(149, 8, 18, 18)
                                        << QRect(143, 32, 22, 22) << QRect(6, 167, 168, 32) << QRect(0, 0, 179, 209);
        // The same tile moved by (360, 420): each part moves by exactly that much and no size
        // changes.
        QTest::newRow("tile at 360,420") << QRect(360, 420, 180, 210) << QRect(370, 426, 160, 160)
                                         << QRect(509, 428, 18, 18) << QRect(503, 452, 22, 22)
                                         << QRect(366, 587, 168, 32) << QRect(360, 420, 179, 209);
        // A tile narrower than the icon square makes the margin negative: (159 - 160) / 2 must
        // round down to -1, not to 0. The badge follows the square to -1 + 139 = 138.
        QTest::newRow("width 159 floors to -1")
            << QRect(0, 0, 159, 210) << QRect(-1, 6, 160, 160) << QRect(138, 8, 18, 18) << QRect(132, 32, 22, 22)
            << QRect(6, 167, 147, 32) << QRect(0, 0, 158, 209);
        QTest::newRow("width 157 floors to -2")
            << QRect(0, 0, 157, 210) << QRect(-2, 6, 160, 160) << QRect(137, 8, 18, 18) << QRect(131, 32, 22, 22)
            << QRect(6, 167, 145, 32) << QRect(0, 0, 156, 209);
        // With a negative origin the margin is still worked out from the width alone: -181 + 10 =
        // -171. Rounding a sum that includes the origin could shift the square by a pixel.
        QTest::newRow("negative origin") << QRect(-181, -30, 180, 210) << QRect(-171, -24, 160, 160)
                                         << QRect(-32, -22, 18, 18) << QRect(-38, 2, 22, 22)
                                         << QRect(-175, 137, 168, 32) << QRect(-181, -30, 179, 209);
    }
    void tile_geometry()
    {
        QFETCH(QRect, rect);
        const TileGeometry g = photo_delegate::tile_geometry(rect);
        // QTEST compares with the named column of the current table row, so the expected
        // rectangles need no QFETCH.
        QTEST(g.icon_rect, "icon");
        QTEST(g.badge_rect, "badge");
        QTEST(g.clone_rect, "clone");
        QTEST(g.text_rect, "text");
        QTEST(g.border_rect, "border");
    }

    // Separators and headers take their width from the row and have fixed heights of 3 and 40. A
    // width that is missing or 0 becomes 800, since a row of no width could not be seen. Any other
    // kind, even an absent one or a number, gets the tile size and ignores the width.
    void size_hints_data()
    {
        QTest::addColumn<QVariant>("kind");
        QTest::addColumn<QVariant>("width");
        QTest::addColumn<QSize>("size");
        QTest::newRow("separator 1400") << QVariant("separator") << QVariant(1400) << QSize(1400, 3);
        QTest::newRow("separator width 0") << QVariant("separator") << QVariant(0) << QSize(800, 3);
        QTest::newRow("separator no width") << QVariant("separator") << QVariant() << QSize(800, 3);
        QTest::newRow("header no width") << QVariant("header") << QVariant() << QSize(800, 40);
        QTest::newRow("header 900") << QVariant("header") << QVariant(900) << QSize(900, 40);
        QTest::newRow("placeholder") << QVariant("placeholder") << QVariant(1400) << QSize(180, 210);
        QTest::newRow("file") << QVariant("file") << QVariant(1400) << QSize(180, 210);
        QTest::newRow("other kind") << QVariant("banner") << QVariant() << QSize(180, 210);
        QTest::newRow("no kind") << QVariant() << QVariant() << QSize(180, 210);
        QTest::newRow("kind not a string") << QVariant(7) << QVariant(1400) << QSize(180, 210);
    }
    void size_hints()
    {
        QFETCH(QVariant, kind);
        QFETCH(QVariant, width);
        Row row;
        row.set(ROLE_KIND, kind).set(ROLE_WIDTH, width);
        PhotoDelegate delegate;
        QTEST(delegate.sizeHint(QStyleOptionViewItem(), row.index()), "size");
    }

    // The clone rectangle starts at (143, 32) and is 22 wide and high, so its last pixel is (143 +
    // 21, 32 + 21) = (164, 53). The first rows test both corners and the pixels just outside,
    // where a wrong inclusive edge would show.
    void clone_press_data()
    {
        QTest::addColumn<QPoint>("offset"); // from the tile's top left
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QVariant>("book");
        QTest::addColumn<QVariant>("cover");
        // The value -1 has to mean nothing emitted, because 0 is a valid book number and is
        // expected to be emitted as such.
        QTest::addColumn<int>("emitted"); // -1: nothing, press passed on
        const int press = QEvent::MouseButtonPress;
        const int left = Qt::LeftButton;
        const QVariant book(12);
        const QVariant yes(true);
        QTest::newRow("top left pixel") << QPoint(143, 32) << press << left << true << book << yes << 12;
        QTest::newRow("bottom right pixel") << QPoint(164, 53) << press << left << true << book << yes << 12;
        QTest::newRow("left of it") << QPoint(142, 32) << press << left << true << book << yes << -1;
        QTest::newRow("right of it") << QPoint(165, 40) << press << left << true << book << yes << -1;
        QTest::newRow("below it") << QPoint(150, 54) << press << left << true << book << yes << -1;
        // The button is not looked at: a press with any position inside the icon and the right
        // roles counts, as the right button shows here.
        QTest::newRow("right button counts")
            << QPoint(150, 40) << press << int(Qt::RightButton) << true << book << yes << 12;
        QTest::newRow("release passed on")
            << QPoint(150, 40) << int(QEvent::MouseButtonRelease) << left << true << book << yes << -1;
        // The second press of a double click arrives as its own event type, so it must not ask for
        // a second clone.
        QTest::newRow("double click passed on")
            << QPoint(150, 40) << int(QEvent::MouseButtonDblClick) << left << true << book << yes << -1;
        QTest::newRow("cloning off") << QPoint(150, 40) << press << left << false << book << yes << -1;
        // A missing book and book 0 both read as 0 through toInt(), so these two rows together
        // require the delegate to tell absent from zero.
        QTest::newRow("no book") << QPoint(150, 40) << press << left << true << QVariant() << yes << -1;
        QTest::newRow("book 0 emits 0") << QPoint(150, 40) << press << left << true << QVariant(0) << yes << 0;
        QTest::newRow("not a cover") << QPoint(150, 40) << press << left << true << book << QVariant(false) << -1;
        QTest::newRow("cover unset") << QPoint(150, 40) << press << left << true << book << QVariant() << -1;
        QTest::newRow("book not a number")
            << QPoint(150, 40) << press << left << true << QVariant("twelve") << yes << -1;
    }
    void clone_press()
    {
        QFETCH(QPoint, offset);
        QFETCH(int, type);
        QFETCH(int, button);
        QFETCH(bool, allow);
        QFETCH(QVariant, book);
        QFETCH(QVariant, cover);
        QFETCH(int, emitted);
        Row row = file_row();
        row.set(ROLE_BOOK, book).set(ROLE_IS_COVER, cover);
        PhotoDelegate delegate;
        delegate.set_allow_clone(allow);
        // Has to be attached before the event is sent, as the spy records just the signals emitted
        // after its creation.
        QSignalSpy spy(&delegate, &PhotoDelegate::clone_clicked);
        // The tile lies away from the origin, so a hit test that forgot to add the tile's position
        // would fail.
        const QRect rect(360, 420, TILE_W, TILE_H);
        // The fraction imitates a high-resolution pointer. Being below one half, it leads to the
        // same pixel whether the position is rounded or truncated.
        const QPointF pos = QPointF(rect.topLeft() + offset) + QPointF(0.3, 0.2);
        QMouseEvent event(QEvent::Type(type), pos, pos, Qt::MouseButton(button), Qt::MouseButton(button),
                          Qt::NoModifier);
        // editorEvent is public in QAbstractItemDelegate but protected in QStyledItemDelegate, so
        // the call goes through the base pointer and still reaches the override.
        QAbstractItemDelegate* base = &delegate;
        const bool consumed = base->editorEvent(&event, row.model.get(), option_for(rect), row.index());
        // The return value and the signal must agree: a press that emits is consumed, and any
        // other event is left for the view to handle.
        QCOMPARE(consumed, emitted >= 0);
        QCOMPARE(spy.count(), emitted >= 0 ? 1 : 0);
        if (emitted >= 0)
            QCOMPARE(spy[0][0].toInt(), emitted);
    }

    // Selection is tested before hover and the two are not blended: with both flags the fill is
    // (8, 45, 90), the same as for selection alone, while hover alone gives (20, 20, 20). Just the
    // file kind is filled, and a placeholder paints nothing whatever its state.
    void state_fills_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("state");
        QTest::addColumn<QColor>("fill"); // at (4, 100): left of the icon square, inside the outline
        const QColor black(0, 0, 0);
        const QColor selected = over_black(QColor(20, 115, 230, 100));
        const QColor hover = over_black(QColor(255, 255, 255, 20));
        const int sel = QStyle::State_Selected;
        const int mouse = QStyle::State_MouseOver;
        QTest::newRow("file selected") << "file" << sel << selected;
        QTest::newRow("file hovered") << "file" << mouse << hover;
        QTest::newRow("file selected and hovered") << "file" << (sel | mouse) << selected;
        QTest::newRow("file plain") << "file" << 0 << black;
        QTest::newRow("odd kind selected: no fill") << "banner" << sel << black;
        QTest::newRow("empty kind hovered: no fill") << "" << mouse << black;
        QTest::newRow("placeholder selected: nothing") << "placeholder" << sel << black;
    }
    void state_fills()
    {
        QFETCH(QString, kind);
        QFETCH(int, state);
        QFETCH(QColor, fill);
        Row row = file_row();
        row.set(ROLE_KIND, kind);
        Canvas canvas;
        paint(canvas, row, QRect(0, 0, TILE_W, TILE_H), QStyle::State(state));
        QCOMPARE_COLOUR(canvas.at(4, 100), fill);
        // One pixel cannot show that nothing was drawn, so for a placeholder the whole image is
        // checked, outline included.
        if (kind == "placeholder")
            QVERIFY(all_black(canvas.image, canvas.image.rect()));
    }

    // A selected tile has a white name whatever the theme, kind or renamed flag. Otherwise a
    // renamed file has the stronger contrast: lighter than a plain one in the dark theme, darker
    // in the light theme.
    void name_colours_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("renamed");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("dark plain") << "dark"
                                    << "file" << false << false << QColor(170, 170, 170);
        QTest::newRow("dark renamed") << "dark"
                                      << "file" << true << false << QColor(240, 240, 240);
        QTest::newRow("light plain") << "light"
                                     << "file" << false << false << QColor(90, 90, 90);
        QTest::newRow("light renamed") << "light"
                                       << "file" << true << false << QColor(30, 30, 30);
        QTest::newRow("selected") << "light"
                                  << "file" << true << true << QColor(255, 255, 255);
        QTest::newRow("odd kind selected is white") << "dark"
                                                    << "" << false << true << QColor(255, 255, 255);
    }
    void name_colours()
    {
        QFETCH(QString, theme);
        QFETCH(QString, kind);
        QFETCH(bool, renamed);
        QFETCH(bool, selected);
        QFETCH(QColor, colour);
        style::set_current_theme(theme);
        Row row = file_row("IIIIIIII.jpg");
        row.set(ROLE_KIND, kind).set(ROLE_IS_RENAMED, renamed);
        Canvas canvas;
        // Dark ink could not be told from a black canvas, so the light theme is painted on white.
        canvas.image.fill(theme == "light" ? Qt::white : Qt::black);
        paint(canvas, row, canvas.image.rect(), selected ? QStyle::State_Selected : QStyle::State_None);
        const QRect text = photo_delegate::tile_geometry(canvas.image.rect()).text_rect;
        // This also works for a selected tile in the light theme: the selection fill turns the
        // white canvas blue under the text, which leaves the white letters as the brightest
        // pixels.
        QColor ink = brightest(canvas.image, text);
        if (theme == "light" && !selected) {
            // On white the darkest pixel is the ink.
            ink = QColor(255, 255, 255);
            // The search covers the top 14 rows of the name area, tile rows 167 to 180, and keeps
            // the darkest pixel found.
            for (int y = text.top(); y < text.top() + 14; ++y)
                for (int x = text.left(); x <= text.right(); ++x)
                    if (canvas.at(x, y).lightness() < ink.lightness())
                        ink = canvas.at(x, y);
        }
        QCOMPARE_COLOUR(ink, colour);
    }

    void long_names_are_elided_on_one_line()
    {
        // Sixty wide letters are far more than the 168 pixels of the name area can hold.
        Row row = file_row(QString(60, QChar('W')) + ".jpg");
        Canvas canvas;
        paint(canvas, row, canvas.image.rect());
        const TileGeometry g = photo_delegate::tile_geometry(canvas.image.rect());
        QFont font;
        font.setPointSize(9);
        // The height of one line in the application font at 9 points. It divides the area that
        // must hold ink from the one that must not.
        const int line9 = QFontMetrics(font).height();
        // Ink only inside the name area's width and within one line.
        QVERIFY(!all_black(canvas.image, QRect(g.text_rect.left(), g.text_rect.top(), g.text_rect.width(), line9)));
        // The name area covers columns 6 to 173. The strips checked here are columns 1 to 4 and
        // 175 to 177, which also keep clear of the tile outline in columns 0 and 179.
        QVERIFY(all_black(canvas.image, QRect(1, g.text_rect.top(), 4, line9)));
        QVERIFY(all_black(canvas.image, QRect(175, g.text_rect.top(), 3, line9)));
        QVERIFY(
            all_black(canvas.image, QRect(9, g.text_rect.top() + line9 + 1, 162, 208 - g.text_rect.top() - line9 - 1)));
    }

    // The picture is centred in the icon square at (10, 6). A height of 120 leaves 40, so the top
    // is 6 + 20 = 26. A width of 107 leaves 53, which is halved and rounded down to 26, so the
    // left is 36. The 320x240 picture is halved to fit and then lands where the 160x120 one does.
    void thumbnail_is_centred_and_outlined_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("drawn");
        QTest::newRow("160x120 landscape") << QSize(160, 120) << QRect(10, 26, 160, 120);
        QTest::newRow("107x160 portrait") << QSize(107, 160) << QRect(36, 6, 107, 160);
        QTest::newRow("320x240 is scaled down") << QSize(320, 240) << QRect(10, 26, 160, 120);
    }
    void thumbnail_is_centred_and_outlined()
    {
        QFETCH(QSize, size);
        QFETCH(QRect, drawn);
        Row row = file_row();
        row.set(ROLE_ICON, solid_icon(size.width(), size.height(), Qt::red));
        Canvas canvas;
        paint(canvas, row, canvas.image.rect());
        const QColor red(255, 0, 0);
        const QColor outline = PhotoDelegate::ICON_BORDER_DARK;
        QCOMPARE_COLOUR(canvas.at(drawn.center().x(), drawn.center().y()), red);
        QCOMPARE_COLOUR(canvas.at(drawn.left(), drawn.center().y()), outline); // outline's left edge
        // The outline of adjusted(0, 0, -1, -1) lies on the picture's last column and row.
        QCOMPARE_COLOUR(canvas.at(drawn.right(), drawn.center().y()), outline);
        // Red again one pixel further in, which shows that the outline is a single pixel wide.
        QCOMPARE_COLOUR(canvas.at(drawn.right() - 1, drawn.center().y()), red);
        QCOMPARE_COLOUR(canvas.at(drawn.center().x(), drawn.bottom()), outline);
        QCOMPARE_COLOUR(canvas.at(drawn.right() + 1, drawn.center().y()), QColor(0, 0, 0));
        QCOMPARE_COLOUR(canvas.at(drawn.center().x(), drawn.top()), outline);
        QCOMPARE_COLOUR(canvas.at(drawn.center().x(), drawn.top() - 1), QColor(0, 0, 0)); // outside the picture
    }

    void no_thumbnail_leaves_the_square_empty()
    {
        Row row = file_row();
        // A null icon is set explicitly, so the role has a value but there is no picture to draw.
        // Neither a picture nor its outline may appear then.
        row.set(ROLE_ICON, QIcon());
        Canvas canvas;
        paint(canvas, row, canvas.image.rect());
        QVERIFY(all_black(canvas.image, QRect(10, 6, 160, 160)));
        // The tile outline is still there.
        QCOMPARE_COLOUR(canvas.at(90, 209), PhotoDelegate::BORDER_PEN_DARK);
        // The outline rectangle is 179x209, and a one pixel pen draws its far edges at column 179
        // and row 209, the last ones of the tile. Row 208 must therefore be clear.
        QCOMPARE_COLOUR(canvas.at(179, 100), PhotoDelegate::BORDER_PEN_DARK);
        QCOMPARE_COLOUR(canvas.at(90, 208), QColor(0, 0, 0));
    }

    void tile_outline_by_theme_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("dark") << "dark" << PhotoDelegate::BORDER_PEN_DARK;
        QTest::newRow("light") << "light" << PhotoDelegate::BORDER_PEN_LIGHT;
        // A theme name that is not known is drawn with the dark colours.
        QTest::newRow("unknown name") << "sepia" << PhotoDelegate::BORDER_PEN_DARK;
    }
    void tile_outline_by_theme()
    {
        QFETCH(QString, theme);
        QFETCH(QColor, colour);
        style::set_current_theme(theme);
        Canvas canvas;
        paint(canvas, file_row(), canvas.image.rect());
        // The samples lie in the middle of the top and left edges, away from the rounded corners,
        // where antialiasing would change the colour.
        QCOMPARE_COLOUR(canvas.at(90, 0), colour);
        QCOMPARE_COLOUR(canvas.at(0, 100), colour);
        QCOMPARE_COLOUR(canvas.at(0, 0), QColor(0, 0, 0)); // rounded corner
    }

    void badge_sits_on_the_icon_square()
    {
        Row row = file_row();
        // The 60 pixel wide picture is centred in columns 60 to 119, while the badge starts near
        // column 147. Everything seen at the badge is therefore the badge itself or bare canvas.
        row.set(ROLE_IS_RENAMED, true).set(ROLE_ICON, solid_icon(60, 160, Qt::red));
        Canvas canvas;
        paint(canvas, row, canvas.image.rect());
        // Disc below the check mark's square, ring at the disc's edge; the
        // picture (a narrow portrait) does not reach that corner.
        QCOMPARE_COLOUR(canvas.at(158, 24), PhotoDelegate::BADGE_COLOR);
        QVERIFY(canvas.at(158, 7).lightness() > 60); // light ring above the disc
        QCOMPARE_COLOUR(canvas.at(158, 30), QColor(0, 0, 0));
    }

    void badge_picture_matches_drawing_in_place()
    {
        // The badge is kept as a picture; it must look as the ring and disc
        // drawn straight onto the tile would.
        Row row = file_row();
        row.set(ROLE_IS_RENAMED, true);
        Canvas tile;
        paint(tile, row, tile.image.rect());
        Canvas direct;
        {
            // The inner scope ends the painter before the pixels are compared.
            QPainter painter(&direct.image);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setPen(QPen(PhotoDelegate::BADGE_BORDER_COLOR, 2));
            // Both circles have their centre at (158, 17). The ring's pen is 2 wide on a radius of
            // 10 and so reaches from 9 to 11, and the disc has a radius of 9, so the two meet
            // without a gap. The disc comes second and decides the blended pixels along that seam.
            painter.drawEllipse(QRect(148, 7, 20, 20));
            painter.setPen(Qt::NoPen);
            painter.setBrush(PhotoDelegate::BADGE_COLOR);
            painter.drawEllipse(QRect(149, 8, 18, 18));
        }
        // The window of columns 145 to 170 and rows 4 to 29 leaves a margin round the ring, so a
        // picture placed a pixel off or cut at its edge shows up as well.
        for (int y = 4; y < 30; ++y)
            for (int x = 145; x < 171; ++x)
                QVERIFY2(
                    near(tile.at(x, y), direct.at(x, y), 3),
                    qPrintable(
                        QString("(%1, %2): %3 vs %4").arg(x).arg(y).arg(tile.at(x, y).name(), direct.at(x, y).name())));
    }

    // Drawing follows the same conditions as the press test: cloning allowed, a book present, with
    // 0 counting as one, and the cover flag set. The renamed flag has no part in it, so badge and
    // clone icon can appear together.
    void clone_icon_when_allowed_on_a_cover_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QVariant>("book");
        QTest::addColumn<QVariant>("cover");
        QTest::addColumn<bool>("renamed");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("cover, allowed") << true << QVariant(3) << QVariant(true) << false << true;
        QTest::newRow("renamed cover: badge and clone") << true << QVariant(3) << QVariant(true) << true << true;
        QTest::newRow("book 0") << true << QVariant(0) << QVariant(true) << false << true;
        QTest::newRow("not allowed") << false << QVariant(3) << QVariant(true) << false << false;
        QTest::newRow("no book") << true << QVariant() << QVariant(true) << false << false;
        QTest::newRow("not a cover") << true << QVariant(3) << QVariant(false) << false << false;
    }
    void clone_icon_when_allowed_on_a_cover()
    {
        QFETCH(bool, allow);
        QFETCH(QVariant, book);
        QFETCH(QVariant, cover);
        QFETCH(bool, renamed);
        QFETCH(bool, drawn);
        Row row = file_row();
        row.set(ROLE_BOOK, book).set(ROLE_IS_COVER, cover).set(ROLE_IS_RENAMED, renamed);
        Canvas canvas(QSize(400, 260));
        // The tile covers columns 200 to 379 and rows 40 to 249 of a larger canvas, so anything
        // drawn at tile offsets without the tile's origin would miss the sampled places.
        const QRect rect(200, 40, TILE_W, TILE_H);
        paint(canvas, row, rect, QStyle::State_Enabled, allow);
        // Close to the middle of the 22 pixel clone square, which starts at (143, 32) in the tile.
        const QPoint c = rect.topLeft() + QPoint(153, 42);
        if (drawn) {
            // The translucent blue over black comes to about (16, 90, 180).
            QCOMPARE_COLOUR(canvas.at(c.x(), c.y()), over_black(QColor(20, 115, 230, 200)));
            QVERIFY(canvas.at(c.x() + 4, c.y() - 4).lightness() > 150); // the back square's right edge
        } else {
            QVERIFY(all_black(canvas.image, QRect(rect.left() + 143, rect.top() + 32, 22, 22)));
        }
        if (renamed)
            QCOMPARE_COLOUR(canvas.at(rect.left() + 158, rect.top() + 24), PhotoDelegate::BADGE_COLOR);
    }

    // The separator has one translucent grey for both themes, about (60, 60, 60) over black. The
    // header band is opaque, and an unknown theme gives it the dark colour.
    void separator_and_header_rows_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("band");
        QTest::newRow("separator dark") << "separator"
                                        << "dark" << over_black(QColor(120, 120, 120, 128));
        QTest::newRow("separator light") << "separator"
                                         << "light" << over_black(QColor(120, 120, 120, 128));
        QTest::newRow("header light") << "header"
                                      << "light" << QColor(230, 235, 245);
        QTest::newRow("header dark") << "header"
                                     << "dark" << QColor(40, 50, 65);
        QTest::newRow("header unknown theme") << "header"
                                              << "blue" << QColor(40, 50, 65);
    }
    void separator_and_header_rows()
    {
        QFETCH(QString, kind);
        QFETCH(QString, theme);
        QFETCH(QColor, band);
        style::set_current_theme(theme);
        Row row;
        // The width role is set to 10 against a rectangle of 600, so a band painted from the role
        // would stop far short of the sampled column 599.
        row.set(ROLE_KIND, kind).set(ROLE_HEADER_TEXT, QString("Книга 7")).set(ROLE_WIDTH, 10);
        const int height = kind == "separator" ? 3 : 40;
        // Ten spare rows below the band show whether anything is painted past its bottom edge.
        Canvas canvas(QSize(600, height + 10));
        // The row is painted as selected, yet the expected band colours are the plain ones:
        // selection must not tint these rows.
        paint(canvas, row, QRect(0, 0, 600, height), QStyle::State_Selected);
        QCOMPARE_COLOUR(canvas.at(599, height - 1), band); // full width of the rectangle, not ROLE_WIDTH
        QCOMPARE_COLOUR(canvas.at(300, height), QColor(0, 0, 0));
        if (kind == "header") {
            // Caption starts 10 in from the left and is centred vertically.
            const QColor ink = theme == "light" ? QColor(30, 30, 30) : QColor(230, 230, 230);
            QVERIFY(all_black(canvas.image, QRect(0, height, 600, 10)));
            bool ink_left_of_10 = false;
            // Any pixel that differs from the band by more than 4 in a channel counts as ink. The
            // columns are gathered into one flag so that the check fails once, not for each pixel.
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < 10; ++x)
                    ink_left_of_10 |= !near(canvas.at(x, y), band, 4);
            QVERIFY(!ink_left_of_10);
            const QRect caption(10, 0, 200, height);
            // Against the light band the caption is the darkest thing, and against the dark band
            // the brightest, so the search direction follows the theme.
            if (theme == "light") {
                QColor darkest(255, 255, 255);
                for (int y = 0; y < height; ++y)
                    for (int x = 10; x < 200; ++x)
                        if (canvas.at(x, y).lightness() < darkest.lightness())
                            darkest = canvas.at(x, y);
                QCOMPARE_COLOUR(darkest, ink);
            } else {
                QCOMPARE_COLOUR(brightest(canvas.image, caption), ink);
            }
            // Rows 2 and 37 lie equally far from the top and bottom of the 40 pixel band and must
            // be free of ink.
            QVERIFY(near(canvas.at(100, 2), band) && near(canvas.at(100, 37), band));
        }
    }

    // The cached picture goes with the file's size and modification time. As long as both stay the
    // same, get() returns the kept pixmap and does not call the maker.
    void badge_picture_is_made_again_only_when_its_file_changes()
    {
        QTemporaryDir dir;
        const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "check-circle.svg";
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the next get() looks at it.
        const auto write = [&](const char* text) { std::ofstream(file, std::ios::trunc) << text; };
        photo_delegate::FileStampedPixmap cache;
        int calls = 0;
        // Counts its calls and gives a null pixmap when the file is gone, like a loader that finds
        // nothing to load.
        const auto make = [&] {
            ++calls;
            return std::filesystem::exists(file) ? QPixmap(13, 13) : QPixmap();
        };
        write("<svg/>");
        QVERIFY(!cache.get(file, make).isNull());
        QVERIFY(!cache.get(file, make).isNull());
        QCOMPARE(calls, 1);
        // The text grows from 6 to 7 bytes, so the change is noticed even if both writes fall
        // within one tick of the file clock.
        write("<svg />"); // new size
        cache.get(file, make);
        QCOMPARE(calls, 2);
        write("<svg  >"); // same size, new times
        // Both texts have 7 bytes, so the time alone tells them apart. It is moved on by 5 seconds
        // because two quick writes could otherwise carry the same time.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
        cache.get(file, make);
        QCOMPARE(calls, 3);
        std::filesystem::remove(file);
        // A missing file is a state of its own: the first call asks the maker again and gets null,
        // and the second returns that null without asking, so the count stops at 4.
        QVERIFY(cache.get(file, make).isNull());
        QVERIFY(cache.get(file, make).isNull());
        QCOMPARE(calls, 4);
        write("<svg/>"); // back again
        QVERIFY(!cache.get(file, make).isNull());
        QCOMPARE(calls, 5);
        // The cache's own counter must agree with the maker's: first file, new size, new time,
        // removal and return make five.
        QCOMPARE(cache.made(), 5);
    }

    void each_tile_starts_from_a_clean_painter()
    {
        // A renamed cover (antialiasing, pens, fonts) painted before a plain
        // tile must not change the plain tile's pixels.
        Row busy = file_row("001-00.jpg");
        busy.set(ROLE_IS_RENAMED, true).set(ROLE_BOOK, 1).set(ROLE_IS_COVER, true);
        busy.set(ROLE_ICON, solid_icon(160, 120, Qt::blue));
        Row plain = file_row("IMG_2.jpg");
        plain.set(ROLE_ICON, solid_icon(120, 160, Qt::green));
        const QRect first(0, 0, TILE_W, TILE_H);
        const QRect second(TILE_W, 0, TILE_W, TILE_H);

        // Room for two tiles side by side, the busy one first, both painted through one painter as
        // a view does.
        Canvas together(QSize(2 * TILE_W, TILE_H));
        PhotoDelegate delegate;
        delegate.set_allow_clone(true);
        {
            QPainter painter(&together.image);
            const QFont before_font = painter.font();
            delegate.paint(&painter, option_for(first), busy.index());
            // Checked between the two tiles, while the painter is still active: hint, font and
            // brush must be back to what they were, which points to the cause more directly than a
            // pixel difference later.
            QVERIFY(!painter.testRenderHint(QPainter::Antialiasing));
            QCOMPARE(painter.font(), before_font);
            QCOMPARE(painter.brush().style(), Qt::NoBrush);
            delegate.paint(&painter, option_for(second), plain.index());
        }
        // The reference has the same size and the same tile position but no busy neighbour, so any
        // difference comes from what was painted before.
        Canvas alone(QSize(2 * TILE_W, TILE_H));
        {
            QPainter painter(&alone.image);
            delegate.paint(&painter, option_for(second), plain.index());
        }
        // An exact comparison without tolerance, as the same drawing calls with the same painter
        // state must give identical pixels.
        QCOMPARE(together.image.copy(second), alone.image.copy(second));
    }
};

// Creates a QApplication before running the slots, which the pixmaps, fonts and metrics used above
// depend on.
QTEST_MAIN(TestPhotoDelegate)
#include "test_photo_delegate.moc"
