/*
 * Qt Test suite that drives the shared tab frame BaseTab and its ThumbnailLoader through small
 * subclasses, checking the built widgets, splitter sizes, thumbnails, preview and event handling.
 * init() and cleanup() wrap each test run in a TempHome of its own, into which the test photos are
 * written. Thumbnails and previews are decoded on other threads and reach the tab through the
 * event loop, so tests wait for them with QTRY macros or signal spies. A plain check straight
 * after a call, with no event loop between, proves that something holds in that same step.
 */
#include <QtTest>

#include <QFile>
#include <QImageWriter>
#include <QLabel>
#include <QListView>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QSplitterHandle>
#include <QStackedLayout>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <fstream>
#include <memory>
#include <numeric>

#include "core/settings.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/jobs.h"
#include "ui/style.h"
#include "ui/tab_base.h"
#include "ui/thumbnail_loader.h"
#include "temp_home.h"

using ui::BaseTab;
using ui::ThumbnailLoader;
using ui::TileItem;

namespace {

// A small work tab that records its hooks and what of the frame each one saw.
class ProbeTab final : public BaseTab {
public:
    explicit ProbeTab(bool takes_keys = false) : own_keys(takes_keys)
    {
        mode = QStringLiteral("idle"); // a field the hooks read, set before the set-up
        // Called from this constructor's body, not from the BaseTab constructor: by now the
        // recording fields exist and virtual calls reach the overrides below. During base
        // construction the hooks would resolve to BaseTab's own versions.
        _setup_tab();
    }

    // When true, the tab accepts the Right key itself and BaseTab never sees that press.
    bool own_keys = false;
    QString mode;
    // One entry per hook call: the hook's name, then what it saw, joined by colons, with booleans
    // printed as 1 or 0. For example "content:idle:1:0" means mode was "idle", the view existed
    // and bottom_panel was still null.
    QStringList calls;
    // Tiles that _build_items() hands to the frame; a test fills this before it calls
    // _rebuild_view().
    QList<TileItem> items;
    // Tells a real rebuild from a mere change of the column count, which leaves this number alone.
    int build_items_calls = 0;
    int key_presses = 0;

    using BaseTab::_on_loading_finished;
    using BaseTab::_on_thumbnail_ready;

protected:
    // Records its entry, then keeps the base area, so content_area ends up as the tile view; the
    // first flag of the "bottom" entry checks that.
    QWidget* _build_content_area() override
    {
        calls << QStringLiteral("content:%1:%2:%3").arg(mode).arg(view != nullptr).arg(bottom_panel != nullptr);
        return BaseTab::_build_content_area();
    }
    void _build_bottom_panel(QHBoxLayout* layout) override
    {
        calls << QStringLiteral("bottom:%1:%2").arg(content_area == view).arg(floating_bar != nullptr);
        layout->addWidget(new QPushButton(QStringLiteral("Готово")));
    }
    QString _build_hint_text() override
    {
        calls << QStringLiteral("hint:%1:%2").arg(floating_bar != nullptr).arg(idle_widget != nullptr);
        return QStringLiteral("<b>Клавиши</b>");
    }
    // The expected stack count here is 1: the work page is already in the stack while the idle
    // page is still being filled.
    void _build_idle_content(QVBoxLayout* layout) override
    {
        calls << QStringLiteral("idle:%1:%2").arg(idle_widget != nullptr).arg(outer_stack->count());
        layout->addWidget(new QLabel(QStringLiteral("Выберите папку")));
    }
    void _build_options_zone() override
    {
        calls << QStringLiteral("options:%1").arg(zone_calc_layout->count());
        zone_calc_layout->addWidget(new QLabel(QStringLiteral("Опции")));
    }
    void _build_floating_buttons() override
    {
        calls << QStringLiteral("floating:%1").arg(floating_bar->isHidden());
        floating_bar->add_button(new QPushButton(QStringLiteral("Отправить")));
    }
    QList<TileItem> _build_items() override
    {
        ++build_items_calls;
        return items;
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        // Counted before the branch, so presses the tab takes and presses it passes on both show
        // up.
        ++key_presses;
        if (own_keys && event->key() == Qt::Key_Right)
            event->accept();
        else
            BaseTab::keyPressEvent(event);
    }
};

// A tab that overrides nothing.
class PlainTab final : public BaseTab {
public:
    PlainTab() { _setup_tab(); }
    using BaseTab::_build_items;
};

// A tab with a content area of its own, as the print-order tabs have.
class OwnAreaTab final : public BaseTab {
public:
    OwnAreaTab() { _setup_tab(); }

protected:
    QWidget* _build_content_area() override { return new QLabel(QStringLiteral("Группы")); }
};

// Writes a one-colour JPEG and returns its path. One colour lets a test recognise a decoded
// picture from a single pixel. A failed write ends the whole program through qFatal, because the
// QVERIFY macros need a function that returns void.
QString make_jpeg(const QString& dir, const QString& name, QSize size, QColor color = Qt::darkCyan,
                  QImageIOHandler::Transformation turn = QImageIOHandler::TransformationNone)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    const QString path = dir + QLatin1Char('/') + name;
    QImageWriter writer(path, "jpeg");
    writer.setTransformation(turn);
    if (!writer.write(image))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// An icon without a picture has no sizes and yields the invalid QSize, so a comparison with a real
// size fails cleanly instead of reading from an empty list.
QSize icon_size(const QIcon& icon)
{
    const QList<QSize> sizes = icon.availableSizes();
    return sizes.isEmpty() ? QSize() : sizes.front();
}

// Share of the width held by the left pane, the handle not counted: sizes 700 and 300 give 0.7. It
// needs two panes. If both are still 0 the result is NaN, and comparisons such as "< 0.01" are
// then false.
double left_share(const QSplitter* splitter)
{
    const QList<int> s = splitter->sizes();
    return double(s[0]) / double(s[0] + s[1]);
}

} // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data only supplies the rows
// for the slot it is named after.
class TestTabBase final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;

    // Takes raw bytes rather than values, so a test can store settings of the wrong shape. Call it
    // before building the tab that should read them. The temporary stream closes at the end of its
    // statement, so the text is written out by the time this returns.
    void write_settings(const QByteArray& text)
    {
        const auto file = core::settings::settings_file();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text.toStdString();
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and again for each data row, so rows do not
    // share files.
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    // ---- construction and hooks

    void hooks_run_once_in_order_and_see_what_is_built()
    {
        ProbeTab tab;
        // The entries also pin the building order: the floating bar is absent in "bottom" and
        // present in "hint", and the idle widget is absent in "hint" and present in "idle".
        QCOMPARE(tab.calls, QStringList({
                                "content:idle:1:0",
                                "bottom:1:0",
                                "hint:1:0",
                                "idle:1:1",
                                "options:0",
                                "floating:1",
                            }));
        QCOMPARE(tab.hint->text(), QString("<b>Клавиши</b>"));
        QVERIFY(tab.bottom_panel->isHidden());
        QVERIFY(tab.floating_bar->isHidden());
        QCOMPARE(tab.floating_bar->parentWidget(), &tab);
        QCOMPARE(tab.zone_calc_layout->count(), 1);
        // Building the frame must not ask for tiles; a tab may not have its data yet at that
        // point.
        QCOMPARE(tab.build_items_calls, 0);
    }

    void plain_tab_has_the_default_frame()
    {
        PlainTab tab;
        QCOMPARE(tab.content_area, tab.view);
        QCOMPARE(tab.view->model(), tab.model);
        QCOMPARE(tab.outer_stack->count(), 2);
        QCOMPARE(tab.outer_stack->currentIndex(), 0);
        QVERIFY(tab.idle_widget->isHidden());
        QVERIFY(!tab.idle_background->is_started());
        QVERIFY(tab.bottom_panel->isHidden());
        QVERIFY(tab.floating_bar->isHidden());
        QCOMPARE(tab.hint->text(), QString());
        QCOMPARE(tab.preview->text(), QString("Превью"));
        QCOMPARE(tab.preview->objectName(), QString("previewLabel"));
        QCOMPARE(tab.right_frame->objectName(), QString("rightPanel"));
        QCOMPARE(tab.hint_toggle->property("class").toString(), QString("collapseHeader"));
        QCOMPARE(tab.view->viewMode(), QListView::IconMode);
        QCOMPARE(tab.view->movement(), QListView::Static);
        QCOMPARE(tab.view->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(tab.view->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(!tab.view->dragEnabled());
        QVERIFY(!tab.view->acceptDrops());
        QVERIFY(!tab.main_splitter->childrenCollapsible());
        QCOMPARE(tab.right_frame->minimumWidth(), 380);
        QCOMPARE(tab.hint->textInteractionFlags(), Qt::NoTextInteraction);

        // With the default _build_items() a rebuild yields no rows, so neither a loader nor a
        // progress dialog may appear.
        tab._rebuild_view();
        QCOMPARE(tab.model->rowCount(), 0);
        QVERIFY(tab.loader == nullptr);
        QVERIFY(!tab.progress.is_open());
    }

    // The tile view such a tab leaves out is never shown, and goes with the
    // tab.
    void an_unused_tile_view_goes_with_its_tab()
    {
        // Held by pointer so that the test can destroy the tab halfway and look at what is left.
        auto tab = std::make_unique<OwnAreaTab>();
        QVERIFY(tab->content_area != tab->view);
        // QPointer turns null when its object is deleted, which is how the last check sees that
        // the unused view did not outlive the tab.
        const QPointer<QListView> view = tab->view;
        tab->resize(900, 600);
        tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(tab.get()));
        QVERIFY(!view->isVisible());
        tab.reset();
        QVERIFY(view.isNull());
    }

    void initial_splitter_sizes_data()
    {
        QTest::addColumn<std::vector<int>>("saved");
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<int>>("sizes");
        // With no width to divide yet, the 70 to 30 split is expressed as 700 and 300.
        QTest::newRow("nothing saved, width 0") << std::vector<int>{} << 0 << QList<int>{700, 300};
        // Both parts are cut down to whole pixels: 333 * 0.7 = 233.1 gives 233 and 333 * 0.3 =
        // 99.9 gives 99, which together make 332.
        QTest::newRow("nothing saved, width 333") << std::vector<int>{} << 333 << QList<int>{233, 99};
        QTest::newRow("a usable pair") << std::vector<int>{640, 320} << 0 << QList<int>{640, 320};
        // A pane of width 0 would open invisible, so such a pair counts as nothing saved.
        QTest::newRow("a zero side") << std::vector<int>{900, 0} << 0 << QList<int>{700, 300};
    }

    void initial_splitter_sizes()
    {
        QFETCH(std::vector<int>, saved);
        QFETCH(int, width);
        QFETCH(QList<int>, sizes);
        QCOMPARE(BaseTab::initial_splitter_sizes(saved, width), sizes);
    }

    void saved_splitter_sizes_reach_the_tab_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<double>("left");
        // An empty text makes the test skip write_settings(), so no file is written for this row.
        QTest::newRow("no settings file: 70 % tiles") << QByteArray() << 0.7;
        // Fractional numbers are accepted, not rejected: the share is about 0.385, far enough from
        // the default 0.7 to tell the two apart.
        QTest::newRow("a usable pair") << QByteArray(R"({"splitter_sizes": [500.9, 800.2]})") << 500.0 / 1300.0;
        QTest::newRow("a zero side: default") << QByteArray(R"({"splitter_sizes": [100, 0]})") << 0.7;
        QTest::newRow("three numbers: default") << QByteArray(R"({"splitter_sizes": [100, 800, 3]})") << 0.7;
        QTest::newRow("not a list: default") << QByteArray(R"({"splitter_sizes": "wide"})") << 0.7;
        QTest::newRow("top level not an object") << QByteArray(R"([1, 2])") << 0.7;
    }

    void saved_splitter_sizes_reach_the_tab()
    {
        QFETCH(QByteArray, settings);
        QFETCH(double, left);
        if (!settings.isEmpty())
            write_settings(settings);
        // Built after the settings are written and then really shown, because the splitter shares
        // out its width only once it has one.
        PlainTab tab;
        tab.resize(1600, 900);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QVERIFY2(qAbs(left_share(tab.main_splitter) - left) < 0.01,
                 qPrintable(QString::number(left_share(tab.main_splitter))));
        QVERIFY(tab.hint->isVisible());
    }

    // The opening proportions are set once the splitter has its real width:
    // also when the tab starts on its idle screen, and while the window
    // still finds its size; a drag of the handle ends that.
    void splitter_opens_at_its_proportions_once_on_screen()
    {
        PlainTab tab;
        tab.view->hide();
        tab.right_frame->hide();
        tab.idle_widget->show();
        tab.outer_stack->setCurrentIndex(1); // the idle screen first, as the work tabs start
        tab.resize(1400, 850);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        // While the idle page is current the splitter has no meaningful layout, so it must not
        // count as laid out and must offer no sizes worth storing.
        QVERIFY(!tab.splitter_laid_out());
        QVERIFY(!tab.splitter_sizes_to_keep());

        tab.idle_widget->hide(); // to the work page, as the layout helpers do
        tab.outer_stack->setCurrentIndex(0);
        tab.view->show();
        tab.right_frame->show();
        // The layout arrives through events after the page switch, hence the retry; the tolerance
        // of 0.01 absorbs rounding to whole pixels.
        QTRY_VERIFY(qAbs(left_share(tab.main_splitter) - 0.7) < 0.01);
        QVERIFY(tab.splitter_laid_out());

        tab.resize(1920, 1000); // maximised after the first layout
        QTRY_COMPARE(tab.width(), 1920);
        QVERIFY(qAbs(left_share(tab.main_splitter) - 0.7) < 0.01);

        // Handle 1 sits between the first and second pane; QSplitter keeps handle 0 hidden.
        QSplitterHandle* handle = tab.main_splitter->handle(1);
        const QPoint middle(handle->width() / 2, handle->height() / 2);
        QTest::mousePress(handle, Qt::LeftButton, {}, middle);
        // Moving 300 pixels left takes the left pane from about 1340 to about 1040 of some 1915, a
        // share near 0.54 and clearly below the 0.65 checked next.
        QTest::mouseMove(handle, middle - QPoint(300, 0));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, middle - QPoint(300, 0));
        const double dragged = left_share(tab.main_splitter);
        QVERIFY(dragged < 0.65);
        // How the splitter spreads the lost width changes the share a little, so the check asks
        // only that it stays clear of 0.7, not that it equals the dragged value.
        tab.resize(1700, 1000);
        QTRY_COMPARE(tab.width(), 1700);
        QVERIFY(qAbs(left_share(tab.main_splitter) - 0.7) > 0.03); // the user's choice is not undone
        const std::optional<std::vector<int>> kept = tab.splitter_sizes_to_keep();
        // Must come before the dereference: QVERIFY leaves the test when the optional is empty.
        QVERIFY(kept);
        QCOMPARE(QList<int>(kept->begin(), kept->end()), tab.main_splitter->sizes());
    }

    // ---- hints and idle screen

    void hint_toggle_folds_and_remembers()
    {
        ProbeTab tab;
        QVERIFY(tab.hint_toggle->isChecked());
        QVERIFY(!tab.hint->isHidden());
        QCOMPARE(tab.hint_toggle->arrowType(), Qt::DownArrow);

        // click() flips the checked state: unchecked means folded, with the arrow pointing right.
        // The click also stores the state in the settings, which is where the next tab picks it
        // up.
        tab.hint_toggle->click();
        QVERIFY(tab.hint->isHidden());
        QCOMPARE(tab.hint_toggle->arrowType(), Qt::RightArrow);
        QVERIFY(core::settings::get_hint_collapsed());

        ProbeTab next; // a tab built later starts folded
        QVERIFY(!next.hint_toggle->isChecked());
        QVERIFY(next.hint->isHidden());
        QCOMPARE(next.hint_toggle->arrowType(), Qt::RightArrow);

        tab.hint_toggle->click();
        QVERIFY(!tab.hint->isHidden());
        QCOMPARE(tab.hint_toggle->arrowType(), Qt::DownArrow);
        QVERIFY(!core::settings::get_hint_collapsed());
        QVERIFY(next.hint->isHidden()); // the other tab keeps its own state
    }

    // The animation depends on two things, the idle page being current and the tab being visible,
    // and _update_idle_animation() brings it in line with both.
    void idle_background_runs_only_while_the_idle_screen_shows()
    {
        PlainTab tab;
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab.outer_stack->setCurrentIndex(1);
        tab._update_idle_animation();
        QVERIFY(tab.idle_background->is_started());
        // A repeated call with nothing changed must leave a running animation running.
        tab._update_idle_animation();
        QVERIFY(tab.idle_background->is_started());
        // The idle page stays current here, so it is the hidden tab alone that has to stop the
        // animation.
        tab.hide();
        tab._update_idle_animation();
        QVERIFY(!tab.idle_background->is_started());
    }

    // ---- thumbnails

    void load_skips_non_file_rows_and_maps_positions_to_rows()
    {
        const QString a = make_jpeg(_home->qpath(), "a.jpg", {400, 300});
        const QString b = make_jpeg(_home->qpath(), "b.jpg", {400, 300});
        const QString c = make_jpeg(_home->qpath(), "c.jpg", {400, 300});
        ProbeTab tab;
        tab.items = {TileItem::file(a, "a.jpg"), TileItem::file(b, "b.jpg"), TileItem::placeholder(),
                     TileItem::separator(), TileItem::file(c, "c.jpg")};
        tab._rebuild_view();
        QVERIFY(tab.loader != nullptr);
        QCOMPARE(tab.loader->files, QStringList({a, b, c}));
        // The loader counts files, the model counts rows. The placeholder and separator at rows 2
        // and 3 have no file, so loader position 2 belongs to row 4.
        QCOMPARE(tab._thumb_indices, QVector<int>({0, 1, 4}));
        // No event loop has run since the rebuild, so no result can have closed the dialog yet.
        // Its maximum counts the 3 files, not the 5 rows.
        QVERIFY(tab.progress.is_open());
        QCOMPARE(tab.progress.maximum(), 3);
        QCOMPARE(tab.progress.dialog()->windowTitle(), QString("Загрузка"));
        QCOMPARE(tab.progress.dialog()->labelText(), QString("Загрузка превью..."));
        QCOMPARE(tab.model->columns(), ui::photo_model::columns_for_width(tab.view->viewport()->width()));

        QTRY_VERIFY(!tab.progress.is_open());
        // Thumbnails keep the photo's proportions: 400x300 scaled by 0.4 gives 160x120.
        for (int row : {0, 1, 4})
            QCOMPARE(icon_size(tab.model->data(tab.model->index(row), ui::ROLE_ICON).value<QIcon>()), QSize(160, 120));
        QVERIFY(tab.loader->is_finished());
    }

    void a_list_without_files_starts_nothing()
    {
        ProbeTab tab;
        tab.items = {TileItem::separator(), TileItem::placeholder()};
        tab._rebuild_view();
        // Both rows are in the model although nothing is there to load.
        QCOMPARE(tab.model->rowCount(), 2);
        QVERIFY(tab.loader == nullptr);
        QVERIFY(!tab.progress.is_open());
    }

    void a_replaced_loader_is_not_heard()
    {
        // Forty fairly large photos keep the first loader busy, so it is replaced while still at
        // work.
        QStringList old_files;
        for (int i = 0; i < 40; ++i)
            old_files << make_jpeg(_home->qpath(), QString("old%1.jpg").arg(i), {1200, 800}, Qt::red);
        const QString blue = make_jpeg(_home->qpath(), "blue.jpg", {400, 200}, Qt::blue);

        ProbeTab tab;
        for (const QString& f : old_files)
            tab.items << TileItem::file(f, "old");
        tab._rebuild_view();
        ThumbnailLoader* old = tab.loader;
        // The raw pointer serves as the identity of the old loader; this one tells when it has
        // been deleted.
        QPointer<ThumbnailLoader> old_alive(old);

        tab.items = {TileItem::placeholder(), TileItem::file(blue, "blue.jpg")};
        tab._rebuild_view();
        QVERIFY(tab.loader != old);
        QCOMPARE(tab.progress.value(), 0);

        // Whatever the old loader still says meets the new rows: it must change nothing.
        tab._on_thumbnail_ready(old, 0, QIcon(QPixmap(16, 16)));
        // Were this end accepted, it would close the progress dialog of the new run, which has not
        // delivered anything yet.
        tab._on_loading_finished(old);
        QVERIFY(tab.progress.is_open());

        QTRY_VERIFY(!tab.progress.is_open());
        QTRY_VERIFY(old_alive.isNull()); // released and deleted once its thread ended
        // The placeholder holds row 0, so position 0 of the new loader is row 1. If the old loader
        // were heard, its 16x16 icon or a red photo could land on this very tile.
        const QIcon shown = tab.model->data(tab.model->index(1), ui::ROLE_ICON).value<QIcon>();
        QCOMPARE(icon_size(shown), QSize(160, 80));
        // Looks at the centre pixel. JPEG does not keep colours exactly, so the check uses wide
        // limits instead of comparing with pure blue.
        const QColor middle = shown.pixmap(QSize(160, 80)).toImage().pixelColor(80, 40);
        QVERIFY(middle.blue() > 200 && middle.red() < 50);
    }

    void stop_ends_the_run_before_the_next_file_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one reader") << 1;
        QTest::newRow("several readers") << 4;
    }

    void stop_ends_the_run_before_the_next_file()
    {
        QFETCH(int, threads);
        QStringList files;
        for (int i = 0; i < 30; ++i)
            files << make_jpeg(_home->qpath(), QString("s%1.jpg").arg(i), {800, 600});
        ThumbnailLoader loader(files, threads);
        int seen = 0;
        // Stops the loader from within its own first result. A failing check here leaves only the
        // lambda, but Qt Test still records the failure.
        connect(&loader, &ThumbnailLoader::thumbnail_ready, &loader, [&](int index, const QIcon& icon) {
            QCOMPARE(index, seen);
            QVERIFY(!icon.isNull());
            ++seen;
            loader.stop();
        });
        // Set up before start() so that the end signal cannot be missed.
        QSignalSpy finished(&loader, &ThumbnailLoader::finished_loading);
        loader.start();
        QVERIFY(loader.is_running());
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.count(), 1);
        // The files read or being read when the stop came are reported (at
        // most twice `threads` read ahead of the first); no other.
        QVERIFY2(seen >= 1 && seen <= 2 * threads, qPrintable(QString::number(seen)));
        // The general bound would allow two results here; a single reader is held to exactly one.
        if (threads == 1)
            QCOMPARE(seen, 1);
        // A wait of 0 does not block, so it succeeds only because the run has already ended by the
        // time its end is announced.
        QVERIFY(loader.wait(0));
        loader.stop(); // on a finished run: nothing happens
        QVERIFY(loader.is_finished());
        // Gives a second end signal, if the late stop() had queued one, the chance to arrive
        // before the count is checked again.
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
    }

    // Several decodes run at once; the tiles still fill from the top.
    void results_come_in_list_order()
    {
        // The first photo has 300 times the pixels of each small one, so with four threads the
        // small ones are normally decoded earlier. Results passed on as they finish would then
        // come out of order.
        QStringList files{make_jpeg(_home->qpath(), "big.jpg", {3000, 2000}, Qt::red)};
        for (int i = 0; i < 12; ++i)
            files << make_jpeg(_home->qpath(), QString("small%1.jpg").arg(i), {200, 100}, Qt::blue);
        QFile broken(_home->qpath() + "/broken.jpg");
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a jpeg");
        broken.close();
        // Goes in at position 5, making 14 files in all, so the expected order is 0 to 13 with the
        // gap at 5.
        files.insert(5, broken.fileName());
        ThumbnailLoader loader(files, 4);
        QVector<int> order;
        QVector<bool> empty;
        connect(&loader, &ThumbnailLoader::thumbnail_ready, &loader, [&](int index, const QIcon& icon) {
            order.append(index);
            empty.append(icon.isNull());
        });
        QSignalSpy finished(&loader, &ThumbnailLoader::finished_loading);
        loader.start();
        QVERIFY(finished.wait(20000));
        QVector<int> expected(files.size());
        std::iota(expected.begin(), expected.end(), 0);
        QCOMPARE(order, expected);
        for (int i = 0; i < empty.size(); ++i)
            QCOMPARE(empty[i], i == 5); // the unreadable file gets an empty icon, the run goes on
    }

    void an_empty_list_still_announces_its_end()
    {
        ThumbnailLoader loader({});
        QSignalSpy finished(&loader, &ThumbnailLoader::finished_loading);
        loader.start();
        QCOMPARE(finished.count(), 0); // through the event loop, as any other end
        QVERIFY(finished.wait(5000));
    }

    // A tab that goes while its thumbnails load leaves nothing that could
    // reach it later.
    void a_tab_that_goes_mid_load_hears_nothing_late()
    {
        QStringList files;
        for (int i = 0; i < 24; ++i)
            files << make_jpeg(_home->qpath(), QString("g%1.jpg").arg(i), {1600, 1200});
        // Declared outside the inner block so that it can still be asked after the tab is gone.
        QPointer<ThumbnailLoader> gone;
        {
            ProbeTab tab;
            for (const QString& f : files)
                tab.items << TileItem::file(f, "g");
            tab._rebuild_view();
            gone = tab.loader;
            // Waiting for the first thumbnail makes sure the tab is destroyed during a load that
            // has really begun.
            QTRY_VERIFY(tab.model->data(tab.model->index(0), ui::ROLE_ICON).isValid());
            tab.view->setCurrentIndex(tab.model->index(3)); // a preview on its way too
        }
        // Once the pool is idle, whatever its jobs queued has been posted. Delivering those events
        // next would expose a call that still reaches the destroyed tab.
        QVERIFY(ui::jobs::pool(ui::jobs::Pool::images)->waitForDone(20000));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QTRY_VERIFY(gone.isNull());
    }

    // ---- preview

    void preview_reads_the_current_photo_reduced_data()
    {
        QTest::addColumn<QSize>("stored");
        QTest::addColumn<QSize>("read");
        // The longer side becomes 800 and the other follows: 800 * 800 / 1200 = 533.3, cut to 533.
        QTest::newRow("large photo is reduced") << QSize(1200, 800) << QSize(800, 533);
        // The same rule doubles a 400x300 photo to 800x600.
        QTest::newRow("small photo is enlarged") << QSize(400, 300) << QSize(800, 600);
    }

    void preview_reads_the_current_photo_reduced()
    {
        QFETCH(QSize, stored);
        QFETCH(QSize, read);
        const QString a = make_jpeg(_home->qpath(), "a.jpg", stored);
        ProbeTab tab;
        // Fills the model directly, past _rebuild_view(), so no thumbnails load and the preview
        // can come from the photo alone.
        tab.model->set_items({TileItem::file(a, "a"), TileItem::separator()});
        tab.view->setCurrentIndex(tab.model->index(0));
        QTRY_COMPARE(tab._preview_source.size(), read);
        // Moving onto a separator keeps the photo.
        tab.view->setCurrentIndex(tab.model->index(1));
        // Checked in the same step: a tile without a file must not even start a decode.
        QVERIFY(!tab.preview_pending());
        QCOMPARE(tab._preview_source.size(), read);
    }

    void preview_keeps_its_picture_for_a_vanished_file()
    {
        const QString a = make_jpeg(_home->qpath(), "a.jpg", {1200, 800});
        const QString b = make_jpeg(_home->qpath(), "b.jpg", {400, 400});
        ProbeTab tab;
        tab.model->set_items({TileItem::file(a, "a"), TileItem::file(b, "b")});
        // Removed after it was listed, as when a photo disappears from the folder while the tab is
        // open.
        QVERIFY(QFile::remove(b));
        tab.view->setCurrentIndex(tab.model->index(1)); // before any picture: the text stays
        // A failed decode must also end the pending state, otherwise the preview would seem to
        // load forever.
        QTRY_VERIFY(!tab.preview_pending());
        QCOMPARE(tab.preview->text(), QString("Превью"));
        QVERIFY(tab._preview_source.isNull());
        tab.view->setCurrentIndex(tab.model->index(0));
        QTRY_COMPARE(tab._preview_source.size(), QSize(800, 533));
        // The failure now comes after a good picture, and that picture must stay.
        tab.view->setCurrentIndex(tab.model->index(1));
        QTRY_VERIFY(!tab.preview_pending());
        QCOMPARE(tab._preview_source.size(), QSize(800, 533));
    }

    // A key press shows the next tile's thumbnail at once, enlarged, and the
    // photo itself when its decode arrives.
    void preview_shows_the_thumbnail_first()
    {
        const QString a = make_jpeg(_home->qpath(), "a.jpg", {1200, 800}, Qt::red);
        const QString b = make_jpeg(_home->qpath(), "b.jpg", {300, 400}, Qt::green);
        ProbeTab tab;
        tab.items = {TileItem::file(a, "a"), TileItem::file(b, "b")};
        tab.resize(1400, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab._rebuild_view();
        // The thumbnails have to be in the model first, since the preview borrows the tile's icon
        // while the photo is decoded.
        QTRY_VERIFY(!tab.progress.is_open());
        tab.view->setCurrentIndex(tab.model->index(0));
        QTRY_COMPARE(tab._preview_source.size(), QSize(800, 533));

        tab.view->setCurrentIndex(tab.model->index(1));
        // No events have run since the tile changed, so this cannot be the decoded photo: 300x400
        // scaled by 0.4 is 120x160, while the photo itself arrives as 600x800.
        QCOMPARE(tab._preview_source.size(), QSize(120, 160)); // the tile's thumbnail, in the same step
        QVERIFY(tab.preview->pixmap().height() > 160);         // fitted into the label
        QVERIFY(tab.preview_pending());
        QTRY_COMPARE(tab._preview_source.size(), QSize(600, 800));
    }

    // Of several requests only the newest is shown; a decode still on its way
    // when the list is replaced shows nothing.
    void only_the_newest_preview_is_shown_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("a later tile wins over a slow decode") << false;
        QTest::newRow("a new list drops the decode") << true;
    }
    void only_the_newest_preview_is_shown()
    {
        QFETCH(bool, reset);
        // Large enough for its decode to be still running when the next request or the emptied
        // list overtakes it.
        const QString slow = make_jpeg(_home->qpath(), "slow.jpg", {6000, 4000}, Qt::red);
        const QString quick = make_jpeg(_home->qpath(), "quick.jpg", {100, 200}, Qt::blue);
        ProbeTab tab;
        tab.model->set_items({TileItem::file(slow, "slow"), TileItem::file(quick, "quick")});
        tab.view->setCurrentIndex(tab.model->index(0));
        if (reset) {
            tab.model->set_items({});
            // Clears the preview by hand, so a picture found at the end could have come only from
            // the dropped decode.
            tab._preview_source = QPixmap();
            tab.preview->setText(QStringLiteral("Превью"));
        } else {
            tab.view->setCurrentIndex(tab.model->index(1));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!tab.preview_pending(), 20000);
        // Whatever still runs on the pool ends and reports nothing.
        QVERIFY(ui::jobs::pool(ui::jobs::Pool::images)->waitForDone(20000));
        // Delivers what a finished job may have queued; a late result has to be ignored, not just
        // be late.
        QCoreApplication::processEvents();
        QVERIFY(!tab.preview_pending());
        if (reset) {
            QVERIFY(tab._preview_source.isNull());
            QCOMPARE(tab.preview->text(), QString("Превью"));
        } else {
            // The quick photo, 100x200, enlarged until its longer side is 800.
            QCOMPARE(tab._preview_source.size(), QSize(400, 800));
        }
    }

    // Keys pressed faster than a photo decodes keep one decode on the pool;
    // the preview ends on the last tile.
    void a_run_of_keys_decodes_one_photo_at_a_time()
    {
        QList<TileItem> items;
        for (int i = 0; i < 6; ++i)
            items << TileItem::file(make_jpeg(_home->qpath(), QString("r%1.jpg").arg(i), {3000, 2000}), "r");
        items << TileItem::file(make_jpeg(_home->qpath(), "last.jpg", {200, 400}, Qt::blue), "last");
        ProbeTab tab;
        tab.model->set_items(items);
        // The pool is shared, so it is emptied first; the thread count below then reflects this
        // tab's decodes alone.
        QVERIFY(ui::jobs::pool(ui::jobs::Pool::images)->waitForDone(20000));
        // No events run between these steps, so the requests pile up as they do when a key is held
        // down.
        for (int row = 0; row < items.size(); ++row)
            tab.view->setCurrentIndex(tab.model->index(row));
        QVERIFY(ui::jobs::pool(ui::jobs::Pool::images)->activeThreadCount() <= 1);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.preview_pending(), 20000);
        QCOMPARE(tab._preview_source.size(), QSize(400, 800));
    }

    void preview_fits_the_label_data()
    {
        QTest::addColumn<QSize>("label");
        QTest::addColumn<QSize>("shown");
        // The height is the limit: 150 * 800 / 533 = 225.1, cut to 225.
        QTest::newRow("narrow label") << QSize(300, 150) << QSize(225, 150);
        // The width is the limit: 1000 * 533 / 800 = 666.25, cut to 666.
        QTest::newRow("large label enlarges") << QSize(1000, 900) << QSize(1000, 666);
        // The picture is fitted into 200x150 instead of 50x50: 200 * 533 / 800 = 133.25, cut to
        // 133.
        QTest::newRow("below the minimum counts as 200x150") << QSize(50, 50) << QSize(200, 133);
    }

    void preview_fits_the_label()
    {
        QFETCH(QSize, label);
        QFETCH(QSize, shown);
        ProbeTab tab;
        QPixmap source(800, 533);
        source.fill(Qt::gray);
        tab._preview_source = source;
        // QWidget::resize() does not go below the minimum size, so the 50x50 row needs the minimum
        // removed.
        tab.preview->setMinimumSize(0, 0);
        tab.preview->resize(label);
        tab._update_preview_scaled();
        QCOMPARE(tab.preview->pixmap().size(), shown);
    }

    // ---- events

    void column_change_rebuilds_only_grouped_tiles_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("rebuilds");
        QTest::newRow("grouped: rebuild once") << "grouped" << 1;
        QTest::newRow("flat: count only") << "flat" << 0;
    }

    void column_change_rebuilds_only_grouped_tiles()
    {
        QFETCH(QString, mode);
        QFETCH(int, rebuilds);
        ProbeTab tab;
        tab.model->set_mode(mode);
        tab.resize(2400, 900);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        const int total = tab.main_splitter->sizes()[0] + tab.main_splitter->sizes()[1];
        // Gives the viewport an exact width by adding the frame on both sides and taking the
        // difference from the right pane, so the total stays the same.
        auto resize_viewport = [&](int width) {
            const int left = width + 2 * tab.view->frameWidth();
            tab.main_splitter->setSizes({left, total - left});
            QCOMPARE(tab.view->viewport()->width(), width);
            // Moving the splitter does not resize the tab itself, so its resize handling is
            // triggered with a hand-made event.
            QResizeEvent event(tab.size(), tab.size());
            QApplication::sendEvent(&tab, &event);
        };
        resize_viewport(1279);
        QCOMPARE(tab.model->columns(), 3);
        // Taken only now, because showing the tab and the first resize may already have caused
        // rebuilds.
        const int before = tab.build_items_calls;
        // One pixel more crosses the step from 3 to 5 columns. Grouped tiles depend on the column
        // count and are built anew; flat ones just get the new number.
        resize_viewport(1280);
        QCOMPARE(tab.model->columns(), 5);
        QCOMPARE(tab.build_items_calls - before, rebuilds);
        // Still 5 columns, so even grouped tiles must not be rebuilt.
        resize_viewport(1300);
        QCOMPARE(tab.build_items_calls - before, rebuilds);
    }

    // Separator and header rows span the row without pushing the grid
    // sideways: no horizontal scroll bar while the tiles fit, also once the
    // vertical bar shows and after a resize that keeps the column count.
    void grouped_rows_fit_the_view_data()
    {
        QTest::addColumn<int>("books");
        QTest::addColumn<QString>("theme");
        QTest::newRow("one book, no vertical bar") << 1 << "dark";
        QTest::newRow("forty books, vertical bar") << 40 << "dark";
        QTest::newRow("forty books, light sheet") << 40 << "light";
    }
    void grouped_rows_fit_the_view()
    {
        QFETCH(int, books);
        QFETCH(QString, theme);
        // The theme applies to the whole application, as the sheet can change frame and scroll bar
        // sizes; the test takes it off again at its end.
        ui::style::apply_theme(*qApp, theme);
        ProbeTab tab;
        tab.model->set_mode("grouped");
        tab.items.append(TileItem::header("Тираж"));
        for (int book = 1; book <= books; ++book) {
            for (int spread = 0; spread < 4; ++spread) {
                // These paths need not exist: the test is about row layout, and the loader is
                // stopped right after the rebuild.
                TileItem item = TileItem::file(QString("/w/%1-%2.jpg").arg(book).arg(spread), "x", true);
                item.book = book;
                tab.items.append(item);
            }
            tab.items.append(TileItem::placeholder());
            tab.items.append(TileItem::separator());
        }
        tab.resize(1500, 900);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab._rebuild_view();
        tab.stop_loader();
        // Forces a layout between two rounds of event handling, so the scroll bar range is current
        // when read. A maximum of 0 means there is nothing to scroll sideways.
        const auto fits = [&] {
            QCoreApplication::processEvents();
            tab.view->doItemsLayout();
            QCoreApplication::processEvents();
            return tab.view->horizontalScrollBar()->maximum() == 0;
        };
        QVERIFY(fits());
        // One book makes 7 rows with the header and fits; forty make 241 and need the bar.
        QCOMPARE(tab.view->verticalScrollBar()->isVisible(), books > 10);
        tab.resize(1450, 900); // narrower, the same column count: no rebuild
        QTRY_COMPARE(tab.width(), 1450);
        QVERIFY(fits());
        qApp->setStyleSheet({});
    }

    void floating_bar_is_kept_inside_only_when_shown()
    {
        ProbeTab tab;
        tab.resize(1600, 900);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab.floating_bar->show();
        tab.floating_bar->raise();
        // Near the corner of the 1600x900 tab, so the smaller size leaves this position outside
        // and the bar has to be moved.
        tab.floating_bar->move(1550, 850);
        tab.resize(1000, 600);
        QTRY_COMPARE(tab.width(), 1000);
        // QRect::right() is the last column inside the rectangle, so 999 still fits a tab 1000
        // wide; bottom() works the same way.
        QVERIFY(tab.floating_bar->geometry().right() < 1000);
        QVERIFY(tab.floating_bar->geometry().bottom() < 600);

        tab.floating_bar->hide();
        // A hidden bar keeps even a position outside the tab.
        tab.floating_bar->move(980, 590);
        tab.resize(900, 500);
        QTRY_COMPARE(tab.width(), 900);
        QCOMPARE(tab.floating_bar->pos(), QPoint(980, 590));
    }

    void view_keys_go_to_the_tab_first_data()
    {
        QTest::addColumn<bool>("own_keys");
        QTest::addColumn<int>("current_after");
        QTest::newRow("a key the tab takes never reaches the view") << true << 0;
        QTest::newRow("other keys move the tile and the preview follows") << false << 1;
    }

    void view_keys_go_to_the_tab_first()
    {
        QFETCH(bool, own_keys);
        QFETCH(int, current_after);
        const QString a = make_jpeg(_home->qpath(), "a.jpg", {400, 300}, Qt::red);
        const QString b = make_jpeg(_home->qpath(), "b.jpg", {300, 400}, Qt::green);
        ProbeTab tab(own_keys);
        tab.model->set_items({TileItem::file(a, "a"), TileItem::file(b, "b")});
        tab.resize(1400, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab.view->setCurrentIndex(tab.model->index(0));
        QTRY_COMPARE(tab._preview_source.size(), QSize(800, 600));
        // The key is sent to the view, yet the tab must see it, and exactly once: a press handed
        // back to the view must not come round a second time.
        QTest::keyClick(tab.view, Qt::Key_Right);
        QCOMPARE(tab.key_presses, 1);
        QCOMPARE(tab.view->currentIndex().row(), current_after);
        QTRY_VERIFY(!tab.preview_pending());
        // The two photos differ in orientation, so the size alone tells which one is shown.
        QCOMPARE(tab._preview_source.size(), current_after == 1 ? QSize(600, 800) : QSize(800, 600));
    }

    void close_event_stores_a_usable_splitter_pair()
    {
        // A known pair to start from, so a wrong write by the unseen tab would show.
        core::settings::set_splitter_sizes(std::vector<int>{983, 933});
        {
            ProbeTab unseen; // never on screen: its sizes say nothing
            unseen.close();
            QCOMPARE(core::settings::get_splitter_sizes(), std::vector<int>({983, 933}));
        }
        ProbeTab tab;
        tab.resize(1600, 900);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab.main_splitter->setSizes({900, 400});
        // Read back instead of assumed: the splitter stretches the requested 900 and 400 to fill
        // its real width.
        const QList<int> sizes = tab.main_splitter->sizes();
        tab.close();
        QCOMPARE(core::settings::get_splitter_sizes(), std::vector<int>({sizes[0], sizes[1]}));
    }
};

// Supplies main() with the application object that widgets need. The moc output is included after
// it because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestTabBase)
#include "test_tab_base.moc"
