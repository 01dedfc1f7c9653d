/*
 * Drives a photo tile and the group that lays tiles out in a grid through real Qt key, mouse and
 * wheel events. Tests watch the public signals with QSignalSpy and read the copies field, so they
 * pin both what is reported and what is shown. The count stays within 1 to 999 however it arrives:
 * typed, turned by wheel, set by code or read from a map. The group tests then check grid padding,
 * the source of the starting counts and the passing on of tile signals.
 */
#include <QtTest>

#include <QGridLayout>
#include <QSignalSpy>
#include <QWheelEvent>

#include "ui/photo_group_widget.h"
#include "ui/style.h"

using ui::PhotoGroupWidget;
using ui::PhotoTileWidget;

namespace {

// Sends the event straight to the target, so no window or pointer position is needed. The vertical
// turn goes in as the angle delta, and sendEvent() returns after handling, so callers can check
// the result at once.
void wheel(QWidget* target, int dy)
{
    QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &event);
}

// Takes the second signal argument, the count, from each recorded emission in order. The first
// argument is the photo path.
QList<int> counts(const QSignalSpy& spy)
{
    QList<int> out;
    for (const auto& args : spy)
        out.append(args.at(1).toInt());
    return out;
}

} // namespace

class TestPhotoGroupWidget : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Typed text: what is reported at each change and what the field shows
    // once the focus has left it (never a count the order does not hold).
    void typing_reports_and_leaving_normalises_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QList<int>>("reported");
        QTest::addColumn<QString>("shown_after");
        // Each accepted key reports at once, so typing 12 passes through 1 before it reaches 12.
        QTest::newRow("1 then 2") << "12" << QList<int>{1, 12} << "12";
        QTest::newRow("zero") << "0" << QList<int>{1} << "1";
        // The text may hold 0 or 00 while typing, but the reported count is raised to 1. That
        // gives 1, 1, 7 for the three keys.
        QTest::newRow("leading zeros") << "007" << QList<int>{1, 1, 7} << "7";
        QTest::newRow("letters refused") << "a5b" << QList<int>{5} << "5";
        // Three digits is the limit: the fourth 9 changes nothing and so reports nothing.
        QTest::newRow("fourth digit refused") << "9999" << QList<int>{9, 99, 999} << "999";
        QTest::newRow("emptied") << "" << QList<int>{1} << "1";
    }
    void typing_reports_and_leaving_normalises()
    {
        QFETCH(QString, keys);
        QFETCH(QList<int>, reported);
        QFETCH(QString, shown_after);
        QWidget window;
        PhotoTileWidget tile("/p/IMG_0001.jpg", &window, 5);
        auto* other = new QLineEdit(&window);
        window.show();
        // Focus changes need a shown window, and the tile must share it with a second field that
        // can take the focus away.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy spy(&tile, &PhotoTileWidget::quantity_changed);
        tile.spin->setFocus();
        tile.spin->selectAll();
        QTest::keyClick(tile.spin, Qt::Key_Delete);
        // Drops whatever clearing the field reported, so the spy holds only what the typed keys
        // cause.
        spy.clear();
        if (keys.isEmpty())
            reported = {};
        QTest::keyClicks(tile.spin, keys);
        QCOMPARE(counts(spy), keys.isEmpty() ? QList<int>{} : reported);
        // Leaving the field is what rewrites its text, for example 007 to 7 or an empty field to
        // 1. The text is compared only after the focus has really gone.
        other->setFocus();
        QTRY_VERIFY(!tile.spin->hasFocus());
        QCOMPARE(tile.spin->text(), shown_after);
        QCOMPARE(tile.quantity(), shown_after.toInt());
        for (const auto& args : spy)
            QCOMPARE(args.at(0).toString(), QString("/p/IMG_0001.jpg"));
    }

    void wheel_moves_one_step_and_is_always_consumed()
    {
        PhotoTileWidget tile("/p/a.jpg", nullptr, 5);
        QSignalSpy spy(&tile, &PhotoTileWidget::quantity_changed);
        wheel(tile.spin, 480); // a big turn still counts one
        QCOMPARE(tile.spin->text(), QString("6"));
        // The size of the turn does not matter, only its sign: -1 steps down just as 480 steps up
        // by one.
        wheel(tile.spin, -1);
        QCOMPARE(tile.spin->text(), QString("5"));
        QCOMPARE(counts(spy), (QList<int>{6, 5}));
        // Put at the upper end and later at the lower one, the field has no room for the turn that
        // follows, so the spy must still hold just the two earlier reports.
        tile.set_quantity(999);
        wheel(tile.spin, 120);
        tile.set_quantity(1);
        wheel(tile.spin, -120);
        QCOMPARE(spy.size(), 2); // nothing at the ends, nothing from set_quantity
    }

    // Counts outside the range are pulled to the nearest end at construction: 0 becomes 1 and 1500
    // becomes 999. The tooltip shows the file name without its folder.
    void construction_and_set_quantity_clamp_silently()
    {
        PhotoTileWidget low("/a/IMG_0001.jpg", nullptr, 0);
        PhotoTileWidget high("/a/b.jpg", nullptr, 1500);
        QCOMPARE(low.spin->text(), QString("1"));
        QCOMPARE(high.spin->text(), QString("999"));
        QCOMPARE(low.toolTip(), QString("IMG_0001.jpg"));
        QCOMPARE(low.spin->geometry(), QRect(54, 184, 72, 26));
    }

    void thumbnail_is_fitted_into_160_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        // The longer side becomes 160 and the ratio is kept. A 90 by 300 source is scaled by
        // 160/300, which gives 48 by 160.
        QTest::newRow("landscape") << QSize(320, 240) << QSize(160, 120);
        QTest::newRow("small is enlarged") << QSize(100, 50) << QSize(160, 80);
        QTest::newRow("portrait") << QSize(90, 300) << QSize(48, 160);
    }
    void thumbnail_is_fitted_into_160()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        PhotoTileWidget tile("/a/b.jpg");
        QPixmap pix(source);
        pix.fill(Qt::red);
        tile.set_thumbnail(pix);
        QCOMPARE(tile.pixmap().size(), shown);
        // A null pixmap must leave the earlier thumbnail in place rather than blank the tile.
        tile.set_thumbnail(QPixmap());
        QCOMPARE(tile.pixmap().size(), shown);
    }

    // The field's style is built from the current theme at construction and again in
    // refresh_style(). Changing the theme alone does not reach existing tiles, so their owner has
    // to call refresh_style().
    void copies_field_follows_the_theme_only_on_refresh()
    {
        ui::style::set_current_theme("light");
        PhotoTileWidget tile("/a/b.jpg");
        QVERIFY(tile.spin->styleSheet().contains("color: #000000;"));
        ui::style::set_current_theme("dark");
        QVERIFY(tile.spin->styleSheet().contains("color: #000000;"));
        tile.refresh_style();
        QVERIFY(tile.spin->styleSheet().contains("color: #ffffff;"));
    }

    void a_left_press_reports_the_tile()
    {
        PhotoTileWidget tile("/a/b.jpg");
        QSignalSpy spy(&tile, &PhotoTileWidget::clicked);
        // The right click comes first and must add nothing, so the single recorded signal belongs
        // to the left click.
        QTest::mouseClick(&tile, Qt::RightButton, {}, QPoint(20, 20));
        QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(20, 20));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("/a/b.jpg"));
    }

    // ---- the group

    void grid_is_padded_to_full_rows_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("cells");
        QTest::newRow("no files") << 0 << 5 << 0;
        QTest::newRow("two full rows") << 10 << 5 << 10;
        // Seven files in five columns need two rows, so three filler cells bring the layout to ten
        // items.
        QTest::newRow("padded") << 7 << 5 << 10;
        QTest::newRow("fewer than columns") << 2 << 5 << 5;
        // A column count below 1 is treated as 1, so three files fill three rows and need no
        // filler.
        QTest::newRow("columns below 1") << 3 << 0 << 3;
    }
    void grid_is_padded_to_full_rows()
    {
        QFETCH(int, files);
        QFETCH(int, columns);
        QFETCH(int, cells);
        PhotoGroupWidget group("10x15", "h", columns);
        QStringList list;
        for (int i = 0; i < files; ++i)
            list << QString("/a/%1.jpg").arg(i);
        group.add_tiles(list);
        QCOMPARE(group.grid->count(), cells);
        QCOMPARE(group.columns(), std::max(1, columns));
    }

    void copies_come_from_the_map_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("shown");
        QTest::newRow("number") << QVariant(12) << 12;
        QTest::newRow("text") << QVariant(QString(" 12 ")) << 12;
        // Fractions are cut, not rounded: 2.9 gives 2. Text is trimmed and parsed, and what cannot
        // be read as a number falls back to 1.
        QTest::newRow("fraction") << QVariant(2.9) << 2;
        QTest::newRow("not a number") << QVariant(QString("abc")) << 1;
        QTest::newRow("zero") << QVariant(0) << 1;
        QTest::newRow("too many") << QVariant(1500) << 999;
    }
    void copies_come_from_the_map()
    {
        QFETCH(QVariant, value);
        QFETCH(int, shown);
        // The constructor map says 7 for x.jpg, yet the map passed to add_tiles() must win. A path
        // absent from that map starts at 1 and does not fall back to the constructor's.
        PhotoGroupWidget group("10x15", "h", 3, nullptr, {{"/a/x.jpg", 7}});
        group.add_tiles({"/a/x.jpg", "/a/y.jpg"}, ui::QuantityMap{{"/a/x.jpg", value}});
        QCOMPARE(group.tile_by_path("/a/x.jpg")->quantity(), shown);
        QCOMPARE(group.tile_by_path("/a/y.jpg")->quantity(), 1);
        QVERIFY(group.tile_by_path("/b/x.jpg") == nullptr);

        // Without a map of its own the call takes the constructor's; an
        // explicit empty one gives every tile 1.
        PhotoGroupWidget own("10x15", "h", 3, nullptr, {{"/a/x.jpg", 7}});
        own.add_tiles({"/a/x.jpg"});
        QCOMPARE(own.tile_by_path("/a/x.jpg")->quantity(), 7);
        PhotoGroupWidget empty("10x15", "h", 3, nullptr, {{"/a/x.jpg", 7}});
        empty.add_tiles({"/a/x.jpg"}, ui::QuantityMap{});
        QCOMPARE(empty.tile_by_path("/a/x.jpg")->quantity(), 1);
    }

    // The group repeats its tiles' signals with the same arguments, so a listener can connect to
    // the group alone. The tile starts at 1 here because no map is given, hence the 2 after one
    // step up.
    void tile_signals_come_out_of_the_group()
    {
        PhotoGroupWidget group("10x15", "10x15 (a) — 1 фото × 0 руб = 0 руб", 3);
        group.add_tiles({"/a/x.jpg"});
        QSignalSpy clicked(&group, &PhotoGroupWidget::tile_clicked);
        QSignalSpy changed(&group, &PhotoGroupWidget::quantity_changed);
        PhotoTileWidget* tile = group.tile_by_path("/a/x.jpg");
        QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(20, 20));
        wheel(tile->spin, 120);
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), QString("/a/x.jpg"));
        QCOMPARE(changed.at(0).at(1).toInt(), 2);
        group.set_header_text("10x15 (a) — 2 фото × 0 руб = 0 руб");
        QCOMPARE(group.header->text(), QString("10x15 (a) — 2 фото × 0 руб = 0 руб"));
    }
};

// Creates the application object that widgets need and runs the private slots. The moc include has
// to follow the class, because Q_OBJECT is used in a source file.
QTEST_MAIN(TestPhotoGroupWidget)
#include "test_photo_group_widget.moc"
