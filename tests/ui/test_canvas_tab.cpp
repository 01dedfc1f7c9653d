/*
 * Drives a CanvasTab through its life: choosing photos, showing them priced, handing the batch to
 * an order or clearing it, and sending it to a lab server fixture. Before each test init() builds
 * a fresh home and replaces the dialogs, the window services and the price cache with scripted
 * ones; cleanup() takes them away again. A test queues file choices in _picks and button numbers
 * in _answers, acts through take() or hand_over(), which wait for the tab's finishing signal, and
 * then reads _boxes, _flows, the widgets and the disk. Answers must be in place before the action
 * that opens the dialog. The last test goes through MainWindow with the default tab services.
 */
#include <QtTest>

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedLayout>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/balance.h"
#include "core/canvas_session.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/lab_server_fixture.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "order_test_helpers.h"
#include "remove_gate.h"
#include "temp_home.h"
#include "test_files.h"
#include "ui/animated_widgets.h"
#include "ui/canvas_tab.h"
#include "ui/canvas_tab_ui.h"
#include "ui/floating_bar.h"
#include "ui/main_window.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/photo_group_widget.h"
#include "ui/price_wait.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;
namespace of = core::order_folder;
using core::Json;
using ui::CanvasTab;

namespace ui {
// Hands out a writable reference to the tab's own order, so a test can plant a position without an
// intake. Nothing is copied to the working folder or saved as a draft on the way, which
// refused_choices relies on when it checks that no session file exists.
struct CanvasTabTestAccess {
    static core::canvas_order::CanvasOrder& order(CanvasTab& tab) { return tab._order; }
};
} // namespace ui

using core::to_qpath;

namespace {

// Writes a plain one-colour picture, creating the parent folders first. QVERIFY in a helper
// returns from the helper alone: a failed save marks the test as failed, but its body runs on.
void make_jpeg(const fs::path& path, QColor color = Qt::darkGreen, QSize size = QSize(40, 30))
{
    fs::create_directories(path.parent_path());
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    // The format is given outright rather than taken from the extension, so a name such as x.png
    // also receives JPEG bytes. The "no jpeg" row of refused_choices thus shows that the tab goes
    // by the file name, not by the contents.
    QVERIFY(image.save(QString::fromStdString(path.string()), "JPG"));
}

using test_files::names_in;

QStringList lines_of(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Swaps the whole cached price set for one that has nothing but this canvas list filled in. A
// format absent from the map has no price, while a null cache, set elsewhere in these tests, means
// that no list was loaded.
void use_canvas_prices(std::map<std::string, std::int64_t> canvas)
{
    auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
    prices->canvas = std::move(canvas);
    core::photo_prices::set_cached_prices_for_test(prices);
}

// What each mode must leave visible, widget by widget.
QStringList shown_of(CanvasTab& tab)
{
    QStringList out;
    const std::vector<std::pair<QString, QWidget*>> widgets = {{"idle_widget", tab.idle_widget},
                                                               {"content_area", tab.content_area},
                                                               {"right_frame", tab.right_frame},
                                                               {"zone_calc", tab.zone_calc},
                                                               {"floating_bar", tab.floating_bar},
                                                               {"bottom_panel", tab.bottom_panel},
                                                               {"bottom A2", tab.bottom_button("A2")},
                                                               {"btn_format_A5", tab.format_button("A5")},
                                                               {"btn_format_A2", tab.format_button("A2")},
                                                               {"btn_add", tab.btn_add},
                                                               {"btn_print", tab.btn_print},
                                                               {"btn_clear_all", tab.btn_clear_all}};
    // isVisibleTo() tells whether the widget would be seen if the tab were shown, so this works on
    // a tab that was never shown. The names come out in the fixed order of the table above, which
    // the expected lists must follow.
    for (const auto& [name, widget] : widgets)
        if (widget->isVisibleTo(&tab))
            out << name;
    // The page is appended whatever is visible, after the widget names: page 1 is the idle screen
    // and page 0 the view.
    out << QString("page %1").arg(tab.outer_stack->currentIndex());
    if (tab.idle_background->is_started())
        out << "animating";
    return out;
}

} // namespace

// Qt Test calls init() before and cleanup() after each test function and each data row, so the
// members below start empty every time. The script hooks capture this object and write into those
// members.
class TestCanvasTab : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;
    // Filled by the box script in the order the boxes were opened; a test that cares about later
    // boxes alone clears it midway.
    QList<ui::prompt::BoxRequest> _boxes;
    QMap<QString, int> _answers; // box title -> button
    // A queue with one entry per file dialog, taken from the front. An empty queue answers like a
    // cancelled dialog.
    QList<QStringList> _picks;
    // Where the tab asked to go: a tab name, with "+banner" when the banner was requested, or
    // "flow" for the order flow.
    QStringList _flows;

    fs::path photos() const { return _home->path() / "photos"; }
    fs::path work(const std::string& format) const { return of::get_work_canvas_folder() / format; }

    // Picks the files for the next choice and waits for it to end.
    bool take(CanvasTab& tab, const QString& fmt, const QStringList& files)
    {
        // The choice is queued before the click because the file dialog script takes it while the
        // click is being handled.
        _picks.append(files);
        // The spy has to exist before the click: a refusal may be reported from inside the call.
        // For the same reason isEmpty() is tested before wait(), which notices only signals that
        // arrive while it runs.
        QSignalSpy spy(&tab, &CanvasTab::intake_finished);
        tab._on_format_clicked(fmt);
        if (spy.isEmpty() && !spy.wait(10000))
            return false;
        QCoreApplication::processEvents(); // the deferred rebuild
        // The signal's first argument says whether photos were taken in. False is also what a wait
        // of 10 seconds without an end returns.
        return spy.at(0).at(0).toBool();
    }

    // Runs the given slot, adding to the order by default, and returns the outcome carried by
    // handover_finished. Meant for actions that reach the save; a test that stops earlier, at the
    // chooser or at a missing price, calls the slot itself and looks at the state.
    bool hand_over(CanvasTab& tab, void (CanvasTab::*action)() = &CanvasTab::_on_add_to_order)
    {
        QSignalSpy spy(&tab, &CanvasTab::handover_finished);
        (tab.*action)();
        if (spy.isEmpty() && !spy.wait(10000))
            return false;
        return spy.at(0).at(0).toBool();
    }

    // One line per recorded box in the shape kind|title|text, for example "warning|Нет
    // файлов|Выбрано 0 JPG/JPEG.", so that a single comparison covers the number, order and
    // wording of the boxes.
    QStringList box_lines() const
    {
        QStringList out;
        for (const auto& r : _boxes)
            out << box_line(r);
        return out;
    }

private Q_SLOTS:
    void init()
    {
        // photos() lies inside this folder, and the tests that expect no session file or no order
        // count on a home that nothing has written to yet.
        _home = std::make_unique<TempHome>();
        _boxes.clear();
        _answers.clear();
        _picks.clear();
        _flows.clear();
        // Records each box and answers at once, so no dialog blocks the test. A title missing from
        // _answers gets button 0, hence a test that wants a refusal has to name another button
        // explicitly.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return _answers.value(r.title, 0);
        });
        ui::prompt::set_file_script(
            [this](const ui::prompt::FileRequest&) { return _picks.isEmpty() ? QStringList() : _picks.takeFirst(); });
        // A2 has no price in this list. A test that chooses A2 under it works with an unpriced
        // format.
        use_canvas_prices({{"A5", 900}, {"A4", 1500}, {"A3", 2500}});
        // This is a reference to the shared service table, so the assignments below act on tabs
        // built later. The defaults go in first and the entries that need a main window are then
        // replaced, because most tabs here stand alone.
        auto& services = ui::canvas_tab_services();
        services = ui::default_print_order_services();
        services.has_window = [](QWidget*) { return true; };
        services.switch_to = [this](QWidget*, const QString& name, bool banner) {
            _flows << name + (banner ? "+banner" : "");
        };
        services.open_order_flow = [this](QWidget*) { _flows << "flow"; };
        services.load_photo_prices = {}; // never the lab's address
    }

    // The hooks, the cache and the service table are global and some hold lambdas capturing this
    // object or locals of the finished test, so each is put back before the next init(). The home
    // goes last.
    void cleanup()
    {
        core::files::set_copy_fault_hook({});
        ui::prompt::set_box_script({});
        ui::prompt::set_file_script({});
        core::photo_prices::set_cached_prices_for_test(nullptr);
        ui::canvas_tab_services() = ui::default_print_order_services();
        _home.reset();
    }

    // ---------------------------------------------------------------- construction and modes

    void a_fresh_tab_is_idle_and_the_modes_switch()
    {
        CanvasTab tab;
        tab.resize(1200, 800);
        // Both format buttons belong to the idle screen, while "bottom A2" belongs to the view, so
        // the two lists have no entry in common.
        const QStringList idle{"idle_widget", "btn_format_A5", "btn_format_A2", "page 1", "animating"};
        QCOMPARE(tab.mode(), CanvasTab::Mode::idle);
        QVERIFY(tab.order().is_empty());
        QVERIFY(!tab.loader);
        QCOMPARE(shown_of(tab), idle);
        // The text from construction has no bold part. Once an order has been filled and emptied
        // again the label is rewritten with a bold zero sum, as the_chooser_decides_where_to_go_on
        // expects.
        QCOMPARE(tab.total_label->text(), QString("Всего: 0 папок, 0 холстов — 0 руб"));
        QCOMPARE(tab.positions_list->count(), 0);
        QCOMPARE(tab.hint->text(), CanvasTab::HINT_TEXT);

        const QStringList view{"content_area", "right_frame", "zone_calc", "floating_bar",  "bottom_panel",
                               "bottom A2",    "btn_add",     "btn_print", "btn_clear_all", "page 0"};
        // The second apply_view() comes after the bar was moved to (3, 3) and has to put it back.
        // The check is indirect: the position is remembered, set_default_position() is called, and
        // the bar must not move.
        tab.ui()->apply_view();
        tab.floating_bar->move(3, 3); // dragged away
        tab.ui()->apply_view();
        QCOMPARE(shown_of(tab), view);
        const QPoint home = tab.floating_bar->pos();
        tab.floating_bar->set_default_position();
        QCOMPARE(tab.floating_bar->pos(), home);
        // Called twice to show that entering a mode the tab is already in changes nothing.
        tab.ui()->apply_idle();
        tab.ui()->apply_idle();
        QCOMPARE(shown_of(tab), idle);
        // The banner is shown and hidden while idle; afterwards the idle list must be the same,
        // with the animation still running.
        tab.show_add_banner();
        tab.hide_add_banner();
        QCOMPARE(shown_of(tab), idle);
    }

    // A draft on disk fills the order, yet the tab opens on its idle screen.
    void a_tab_built_over_a_draft_holds_it_unshown()
    {
        core::canvas_order::CanvasOrder draft;
        // The folder need not exist: the total of 3 canvases comes from the stored photo count,
        // not from looking at the disk. The draft is saved before the tab is built because nothing
        // after construction is asked to load it.
        draft.positions.push_back({"A4", "/фото/Лето", 3});
        QVERIFY(core::canvas_session::save_canvas_order(draft));
        CanvasTab tab;
        QCOMPARE(tab.mode(), CanvasTab::Mode::idle);
        QCOMPARE(tab.order().total_canvases(), 3);
        QCOMPARE(tab.positions_list->count(), 0);
        QCOMPARE(tab.total_label->text(), QString("Всего: 0 папок, 0 холстов — 0 руб"));
    }

    // The rows fit a panel of 12 % of the tab's height, cut to whole pixels and never under 80:
    // 674 gives 80.88 and so 80, 675 gives 81. The button is 10 lower than the panel, and its
    // width is half the panel's height plus 20, cut down and capped at 100: 159 gives 99, while
    // 168 would give 104 and stays at 100.
    void the_bottom_panel_follows_the_height_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("panel");
        QTest::addColumn<QSize>("button");
        QTest::newRow("500") << 500 << 80 << QSize(60, 70);
        QTest::newRow("674") << 674 << 80 << QSize(60, 70);
        QTest::newRow("675") << 675 << 81 << QSize(60, 71);
        QTest::newRow("700") << 700 << 84 << QSize(62, 74);
        QTest::newRow("1000") << 1000 << 120 << QSize(80, 110);
        QTest::newRow("1333") << 1333 << 159 << QSize(99, 149);
        QTest::newRow("1400") << 1400 << 168 << QSize(100, 158);
    }
    void the_bottom_panel_follows_the_height()
    {
        QFETCH(int, height);
        QFETCH(int, panel);
        QFETCH(QSize, button);
        CanvasTab tab;
        tab.resize(1300, 900);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab.ui()->apply_view();
        // 12 % of the starting height: 900 gives 108. This is the value the panel must still have
        // after the resize in idle mode.
        QCOMPARE(tab.bottom_panel->height(), 108);
        tab.ui()->apply_idle();
        tab.resize(1300, height); // idle: the panel keeps its sizes
        QCoreApplication::processEvents();
        QCOMPARE(tab.bottom_panel->height(), 108);
        // Entering the view is what recomputes the sizes for a height that changed while the panel
        // was hidden.
        tab.ui()->apply_view();
        QCOMPARE(tab.bottom_panel->height(), panel);
        QCOMPARE(tab.bottom_button("A3")->size(), button);
    }

    // ---------------------------------------------------------------- choosing photos

    // Refused choices change nothing but, past the folder test, the folder
    // remembered for the next dialog.
    void refused_choices_data()
    {
        // The position planted by the test already counts 99 canvases, so the last row adds 2 and
        // reaches 101, over the limit of 100. In the "no jpeg" row gone.jpg has a proper name but
        // is never created, and so is not counted either. An empty box text means that no box may
        // appear.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("folder_kept");
        QTest::newRow("cancelled") << QStringList() << QString() << false;
        QTest::newRow("no jpeg") << QStringList{"b/x.png", "b/gone.jpg"} << "warning|Нет файлов|Выбрано 0 JPG/JPEG."
                                 << false;
        QTest::newRow("two folders") << QStringList{"b/1.jpg", "c/2.jpg"}
                                     << "warning|Разные папки|Все выбранные файлы должны быть из одной папки." << false;
        QTest::newRow("over the limit") << QStringList{"b/1.jpg", "b/2.jpg"}
                                        << "warning|Лимит превышен|Превышен лимит 100. Сейчас: 99, добавляется: 2."
                                        << true;
    }
    void refused_choices()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, box);
        QFETCH(bool, folder_kept);
        for (const char* name : {"b/1.jpg", "b/2.jpg", "c/2.jpg", "b/x.png"})
            make_jpeg(photos() / name);
        QStringList paths;
        for (const QString& file : files)
            paths << to_qpath(photos() / file.toStdString());
        // A known starting folder, so that the final comparison can tell "left alone" from
        // "replaced by the folder of the choice".
        core::settings::set_last_dir("/start");
        CanvasTab tab;
        // Folder and count are made up; no 99 files exist. The chosen format is A3 and the planted
        // one A4, so the limit counts canvases across formats.
        ui::CanvasTabTestAccess::order(tab).positions.push_back({"A4", photos(), 99});
        QVERIFY(!take(tab, "A3", paths));
        QCOMPARE(box_lines(), box.isEmpty() ? QStringList() : QStringList{box});
        QCOMPARE(tab.order().size(), std::size_t(1));
        QCOMPARE(tab.mode(), CanvasTab::Mode::idle);
        // The planted position was never saved, so a session file here could have come from the
        // refused choice alone.
        QVERIFY(!fs::exists(core::canvas_session::_session_path()));
        QCOMPARE(QString::fromStdString(core::settings::get_last_dir()),
                 folder_kept ? to_qpath(photos() / "b") : "/start");
    }

    // Two formats, the second chosen twice (a namesake from another folder
    // gets a copy of its own); list, total, groups, draft and working folder.
    void chosen_photos_are_copied_listed_and_grouped()
    {
        // Names are picked for their sorting and for one clash: mixed case, numbers of different
        // length, and a.jpeg in two folders.
        make_jpeg(photos() / "Лето" / "IMG_2.JPG");
        make_jpeg(photos() / "Лето" / "img_10.jpg");
        make_jpeg(photos() / "Лето" / "a.jpeg");
        make_jpeg(photos() / "Осень" / "a.jpeg");
        make_jpeg(photos() / "Зима" / "z.jpg");
        CanvasTab tab;
        tab.resize(1200, 800);
        QVERIFY(take(tab, "A4",
                     {to_qpath(photos() / "Лето" / "IMG_2.JPG"), to_qpath(photos() / "Лето" / "img_10.jpg"),
                      to_qpath(photos() / "Лето" / "a.jpeg")}));
        QCOMPARE(tab.mode(), CanvasTab::Mode::view);
        QVERIFY(take(tab, "A3", {to_qpath(photos() / "Зима" / "z.jpg")}));
        tab._on_bottom_folder_clicked("A4"); // no pick queued: cancelled
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "Осень" / "a.jpeg")}));
        QVERIFY(_boxes.isEmpty());

        // The second A4 choice joins the first position instead of opening a third one, and the
        // position keeps the folder of its first choice: 3 + 1 photos at 1500 make 6000, shown
        // under "Лето" although one came from "Осень". With the A3 canvas at 2500 the total is
        // 8500.
        QCOMPARE(lines_of(tab.positions_list), (QStringList{"1. A4 — Лето — 4 фото × 1500 руб = 6000 руб",
                                                            "2. A3 — Зима — 1 фото × 2500 руб = 2500 руб"}));
        QCOMPARE(tab.total_label->text(), QString("Всего: 2 папок, 5 холстов — <b>8500 руб</b>"));
        // The namesake is stored as a_2.jpeg, so the first a.jpeg is not overwritten. Here
        // capitals sort before small letters, unlike in the tile order below.
        QCOMPARE(names_in(work("A4")), (std::vector<std::string>{"IMG_2.JPG", "a.jpeg", "a_2.jpeg", "img_10.jpg"}));

        const auto groups = tab.groups();
        QCOMPARE(groups.size(), std::size_t(2));
        QCOMPARE(groups[0]->header->text(), QString("A4 (Лето) — 4 фото × 1500 руб = 6000 руб"));
        QCOMPARE(groups[1]->header->text(), QString("A3 (Зима) — 1 фото × 2500 руб = 2500 руб"));
        QCOMPARE(groups[0]->columns(), 3);
        QStringList order_shown;
        for (int i = 0; i < 4; ++i)
            order_shown << static_cast<ui::PhotoTileWidget*>(groups[0]->grid->itemAt(i)->widget())->path();
        // Tiles are ordered without regard to case and character by character, not by numeric
        // value: img_10 precedes IMG_2 because "1" sorts before "2", and a.jpeg precedes a_2.jpeg
        // because the dot sorts before the underscore.
        QCOMPARE(order_shown, (QStringList{to_qpath(work("A4") / "a.jpeg"), to_qpath(work("A4") / "a_2.jpeg"),
                                           to_qpath(work("A4") / "img_10.jpg"), to_qpath(work("A4") / "IMG_2.JPG")}));

        // The draft holds every position.
        const auto draft = core::canvas_session::load_canvas_order();
        // Read back from disk, not from the tab: the merged count of 4 shows that the draft was
        // saved again after the later choice.
        QCOMPARE(draft.size(), std::size_t(2));
        QCOMPARE(draft.positions[0].photo_count, 4);
        QCOMPARE(draft.positions[0].folder, photos() / "Лето");

        // Thumbnails arrive for every tile; a click shows the preview.
        QTRY_COMPARE(tab.thumb_cache().size(), 5);
        // Tiles are looked up by the path of the working copy, not by that of the chosen original.
        QVERIFY(!groups[0]->tile_by_path(to_qpath(work("A4") / "a.jpeg"))->pixmap().isNull());
        // wait() returns true only for a signal that arrives during the call, so the preview
        // already seen cannot satisfy the later check that a missing file brings none within 300
        // ms.
        QSignalSpy shown(&tab, &CanvasTab::preview_shown);
        tab._on_tile_clicked(to_qpath(work("A3") / "z.jpg"));
        QVERIFY(shown.wait(5000));
        QVERIFY(!tab._preview_source.isNull());
        tab._on_tile_clicked(to_qpath(work("A3") / "gone.jpg")); // nothing, silently
        QVERIFY(!shown.wait(300));
    }

    // Photos whose copy failed are named, neither counted nor billed; a
    // first choice that copied nothing leaves no position.
    void failed_copies_are_named_and_not_counted()
    {
        make_jpeg(photos() / "a.jpg");
        make_jpeg(photos() / "bad.jpg");
        // The hook is asked with the target of each copy; false makes that copy fail. Here bad.jpg
        // alone fails, whatever the format folder.
        core::files::set_copy_fault_hook([](const fs::path& target) { return target.filename() != "bad.jpg"; });
        CanvasTab tab;
        QVERIFY(!take(tab, "A5", {to_qpath(photos() / "bad.jpg")}));
        QVERIFY(tab.order().is_empty());
        QCOMPARE(tab.mode(), CanvasTab::Mode::idle);
        QCOMPARE(_boxes.size(), 1);
        // Only the beginning is compared: the reason after the file name is left open.
        QVERIFY(_boxes[0].text.startsWith("Эти фото не добавлены в заказ:\nbad.jpg: "));

        // A partly failed choice still counts as taken in: one canvas at 900 is billed, and a box
        // names the other photo.
        QVERIFY(take(tab, "A5", {to_qpath(photos() / "a.jpg"), to_qpath(photos() / "bad.jpg")}));
        QCOMPARE(tab.order().total_canvases(), 1);
        QCOMPARE(tab.total_label->text(), QString("Всего: 1 папок, 1 холстов — <b>900 руб</b>"));
        QCOMPARE(names_in(work("A5")), std::vector<std::string>{"a.jpg"});
        QCOMPARE(_boxes.last().title, QString("Не все фото скопированы"));
    }

    // ---------------------------------------------------------------- adding, sending, clearing

    void the_chooser_decides_where_to_go_on_data()
    {
        // The answer is the button's number in the chooser. Staying with canvases, button 1, asks
        // for no switch, and of the three others only the big order wants the banner.
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("flows");
        QTest::newRow("photo") << 0 << QStringList{"photo"};
        QTest::newRow("canvas") << 1 << QStringList();
        QTest::newRow("books") << 2 << QStringList{"books"};
        QTest::newRow("big_order") << 3 << QStringList{"big_order+banner"};
    }
    void the_chooser_decides_where_to_go_on()
    {
        QFETCH(int, answer);
        QFETCH(QStringList, flows);
        make_jpeg(photos() / "a.jpg");
        make_jpeg(photos() / "b.JPG");
        make_jpeg(photos() / "c.jpg");
        CanvasTab tab;
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "a.jpg"), to_qpath(photos() / "b.JPG")}));
        QVERIFY(take(tab, "A5", {to_qpath(photos() / "c.jpg")}));
        // One answer serves the one chooser that the hand-over opens; the batch itself is expected
        // to end up the same whichever of these buttons was pressed.
        _answers["Добавить в заказ"] = answer;
        QVERIFY(hand_over(tab));
        QCOMPARE(_flows, flows);
        QCOMPARE(tab.mode(), CanvasTab::Mode::idle);
        QVERIFY(tab.order().is_empty());
        QCOMPARE(tab.positions_list->count(), 0);
        QCOMPARE(tab.total_label->text(), QString("Всего: 0 папок, 0 холстов — <b>0 руб</b>"));
        QVERIFY(tab.thumb_cache().isEmpty());
        // After a saved batch both traces of it are gone from the tab's side, the draft file and
        // the working copies; otherwise the next tab would start with photos already in the order.
        QVERIFY(!fs::exists(core::canvas_session::_session_path()));
        QVERIFY(names_in(of::get_work_canvas_folder()).empty());
        const auto order = of::get_current_order_folder();
        QVERIFY(order);
        // Each batch gets a numbered folder in the order with one subfolder per format, and file
        // names keep their case.
        QCOMPARE(names_in(*order / "canvas_001" / "A4"), (std::vector<std::string>{"a.jpg", "b.JPG"}));
        const Json manifest = core::order_manifest::load_manifest(order);
        // One item per position, not per photo: two A4 at 1500 and one A5 at 900 make 3900.
        QCOMPARE(manifest["items"].size(), std::size_t(2));
        QCOMPARE(manifest["price_total"].get<int>(), 2 * 1500 + 900);
    }

    // Cancelling the chooser writes nothing; a failed save keeps the batch.
    void a_batch_that_does_not_go_stays_in_the_tab()
    {
        make_jpeg(photos() / "a.jpg");
        CanvasTab tab;
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "a.jpg")}));
        _answers["Добавить в заказ"] = 4; // "Отмена"
        tab._on_add_to_order();
        // Checked straight after the call without waiting: a cancelled chooser starts no
        // background work.
        QVERIFY(!tab.busy());
        // Both the current-order mark and the folder on disk are checked, so an order created and
        // then merely left unmarked would be noticed.
        QVERIFY(!of::get_current_order_folder());
        QVERIFY(!fs::exists(of::get_orders_root() / "order_001"));

        // Installed after the intake, so the working copy exists and it is the hand-over that
        // fails. The second try goes through _on_send_order to show that the order flow waits for
        // a successful save.
        core::files::set_copy_fault_hook([](const fs::path&) { return false; });
        _answers["Добавить в заказ"] = 1;
        QVERIFY(!hand_over(tab, &CanvasTab::_on_send_order));
        QCOMPARE(_boxes.last().title, QString("Ошибка"));
        QCOMPARE(_boxes.last().text, QString("Не удалось сохранить партию в заказ."));
        QVERIFY(_boxes.last().informative.contains("a.jpg"));
        QVERIFY(_flows.isEmpty()); // no order flow after a failed save
        QVERIFY(!of::get_current_order_folder());
        // What has to survive for another try: the position, the view, the draft file and the
        // working copy.
        QCOMPARE(tab.order().total_canvases(), 1);
        QCOMPARE(tab.mode(), CanvasTab::Mode::view);
        QVERIFY(fs::exists(core::canvas_session::_session_path()));
        QCOMPARE(names_in(work("A4")), std::vector<std::string>{"a.jpg"});
    }

    // The refusal says who is to blame for a canvas list that did not come:
    // the connection only when the lab gave no answer. The canvas list is
    // asked for after the photo list, and not at all when that one failed.
    void a_list_the_lab_refused_is_not_blamed_on_the_connection_data()
    {
        // Each fault is JSON for the lab fixture, naming the request path it applies to and the
        // answer to give.
        QTest::addColumn<QString>("fault"); // empty: nothing listens
        QTest::addColumn<QString>("told");
        QTest::newRow("no connection") << ""
                                       << "Проверьте подключение к интернету и попробуйте ещё раз.";
        QTest::newRow("error status of the canvas list")
            << R"({"path": "/api/canvas-prices", "status": 503, "body": "{}", "times": -1})"
            << "Сервер ответил с кодом 503. Попробуйте ещё раз позже.";
        QTest::newRow("error status of the photo list")
            << R"({"path": "/api/photo-prices", "status": 500, "body": "{}", "times": -1})"
            << "Сервер ответил с кодом 500. Попробуйте ещё раз позже.";
        // The escapes in the body become quotes when the fault is parsed, so the lab answers with
        // an object whose "prices" is the number 7. That is well-formed JSON without a list in it,
        // and a status of 200 leaves the contents as the sole reason to refuse.
        QTest::newRow("unreadable canvas list")
            << R"({"path": "/api/canvas-prices", "status": 200, "body": "{\u0022prices\u0022: 7}", "times": -1})"
            << "Ответ сервера не удалось прочитать. Попробуйте ещё раз позже.";
    }
    void a_list_the_lab_refused_is_not_blamed_on_the_connection()
    {
        QFETCH(QString, fault);
        QFETCH(QString, told);
        // Declared outside the branch so that a started lab lives until the end of the test, after
        // the tab that talks to it.
        LabServerFixture lab;
        if (fault.isEmpty()) {
            QVERIFY(LabServerFixture::install_unreachable());
            // Only the server is gone, not a trusted file of the settings.
            core::http::ServerSettings settings = core::http::server_settings();
            settings.extra_ca_files.clear();
            core::http::set_server_settings_override(settings);
        } else {
            QVERIFY2(lab.start(), lab.error());
            lab.install();
            lab.add_fault(Json::parse(fault.toStdString()));
        }
        // init() left a price list in the cache and removed the loader; both are undone here,
        // otherwise the press would find prices and ask nobody.
        core::photo_prices::set_cached_prices_for_test(nullptr);
        ui::canvas_tab_services().load_photo_prices = ui::default_print_order_services().load_photo_prices;
        make_jpeg(photos() / "a.jpg");
        CanvasTab tab;
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "a.jpg")}));
        // The intake has already started a load. Waiting for its end makes the press below begin
        // from the state "no list, nothing loading".
        QTRY_VERIFY_WITH_TIMEOUT(!tab.prices_loading(), 15000);
        tab._on_add_to_order();
        QTRY_COMPARE_WITH_TIMEOUT(_boxes.size(), 1, 15000);
        // Dropped before the comparisons because a failed QCOMPARE leaves the function at once,
        // which would carry the override into the next row.
        core::http::set_server_settings_override(std::nullopt);
        QCOMPARE(_boxes[0].title, QString("Цены не загружены"));
        // The first sentence is common to all rows; the second alone depends on how the load
        // failed.
        QCOMPARE(_boxes[0].text, "Цены холстов не загружены, поэтому заказ нельзя оценить.\n\n" + told);
        QVERIFY(!of::get_current_order_folder());
    }

    // Without the canvas list nothing goes to the order at 0 ₽: a press waits
    // for a load under the step dialog; one that brings no list refuses, one
    // that brings it lets the batch in, priced. A list without the format
    // names it and is not asked for again.
    void canvases_are_never_priced_at_0()
    {
        core::photo_prices::set_cached_prices_for_test(nullptr);
        // Atomic because the load runs on another thread. The loader holds both by reference, and
        // they are declared before the tab so that they outlive it.
        std::atomic_int loads{0};
        std::atomic_bool bring{false};
        // A loader returns nothing: its result is whatever it puts into the price cache. With
        // bring unset it ends without a list, like a load that failed.
        ui::canvas_tab_services().load_photo_prices = [&](core::StopFlag) {
            ++loads;
            if (bring)
                use_canvas_prices({{"A4", 1500}});
        };
        make_jpeg(photos() / "a.jpg");
        make_jpeg(photos() / "b.jpg");
        CanvasTab tab;
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "a.jpg")}));
        QTRY_COMPARE(loads.load(), 1); // asked for at the intake
        QTRY_VERIFY(!tab.prices_loading());
        // Nothing is shown at 0 ₽ either.
        QCOMPARE(lines_of(tab.positions_list), QStringList{"1. A4 — photos — 1 фото — цены не загружены"});
        QCOMPARE(tab.total_label->text(), QString("Всего: 1 папок, 1 холстов — цены не загружены"));
        _answers["Добавить в заказ"] = 1;
        tab._on_add_to_order();
        // True directly after the call: the press has started a second load and the decision is
        // pending until its outcome comes back through the event loop.
        QVERIFY(tab.price_wait()->waiting());
        QTRY_COMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Цены не загружены"));
        QCOMPARE(_boxes[0].text, QString("Цены холстов не загружены, поэтому заказ нельзя оценить.\n\n"
                                         "Проверьте подключение к интернету и попробуйте ещё раз."));
        // The count so far: one load at the intake, one for the refused press. The successful
        // press below makes it 3, and it has to stay there.
        QCOMPARE(loads.load(), 2);
        QVERIFY(!of::get_current_order_folder());

        bring = true;
        QVERIFY(hand_over(tab));
        QCOMPARE(loads.load(), 3);
        const Json manifest = core::order_manifest::load_manifest(of::get_current_order_folder());
        QCOMPARE(manifest["items"][0]["unit_price"].get<int>(), 1500);
        QCOMPARE(manifest["price_total"].get<int>(), 1500);
        QCOMPARE(tab.total_label->text(), QString("Всего: 0 папок, 0 холстов — <b>0 руб</b>"));

        // The list is held but prices no A2: named, and not asked for again.
        QVERIFY(take(tab, "A2", {to_qpath(photos() / "b.jpg")}));
        _boxes.clear();
        tab._on_send_order();
        // No waiting here: with a list in the cache the missing format is found during the call
        // itself.
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Нет цены"));
        QCOMPARE(_boxes[0].text, QString("Лаборатория не указала цену холста A2, поэтому заказ нельзя оценить.\n\n"
                                         "Уберите этот формат из заказа."));
        QCOMPARE(loads.load(), 3);
        QVERIFY(_flows.isEmpty());
    }

    // A load whose work is over but whose outcome has not reached the tab
    // yet is still waited for: the step is decided once, after the outcome.
    void a_load_over_before_its_outcome_arrives_is_still_waited_for()
    {
        QWidget owner;
        std::atomic_bool ran{false};
        int decided = 0;
        // The second argument supplies the work to run on the thread, the third the verdict on the
        // prices and the last the text of the refusal. The default verdict is not a success, so
        // the outcome is a box with exactly that text.
        ui::PriceWait wait(
            &owner, [&] { return ui::PriceWait::Load([&](core::StopFlag) { ran = true; }); },
            [] { return ui::PriceWait::Verdict{}; }, QStringLiteral("Нет списка."));
        QSignalSpy loaded(&wait, &ui::PriceWait::loaded);
        wait.load();
        // The work ends on its thread; its outcome is posted, not delivered.
        QElapsedTimer spent;
        // The loop yields without processing events, so a posted outcome cannot be delivered
        // meanwhile. It goes on until the work has run and then up to 500 ms from the start, to
        // let the thread finish, and stops early if loading() turns false by itself.
        spent.start();
        while (!ran || (wait.loading() && spent.elapsed() < 500))
            std::this_thread::yield();
        QVERIFY(wait.loading());
        // Both callbacks raise the same counter, so the final 1 means one decision in total: not
        // one of each, and not one now and another after the outcome.
        wait.when_priced([&] { ++decided; }, [&] { ++decided; });
        QVERIFY(wait.waiting());
        QVERIFY(_boxes.isEmpty());
        // wait() runs the event loop, and this is where the posted outcome first gets a chance to
        // arrive.
        QVERIFY(loaded.wait(30000));
        QTRY_COMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].text, QString("Нет списка."));
        QCOMPARE(decided, 1);
        QVERIFY(!wait.loading());
        QVERIFY(!wait.waiting());
    }

    // With nothing to save, sending goes straight to the order flow without a chooser. Adding and
    // clearing an empty tab do nothing, not even ask.
    void sending_an_empty_tab_opens_the_order_flow()
    {
        CanvasTab tab;
        tab._on_send_order();
        QCOMPARE(_flows, QStringList{"flow"});
        tab._on_add_to_order();
        tab._on_clear_all();
        QVERIFY(_boxes.isEmpty());
    }

    // Clearing takes the working copies aside at once; their removal runs
    // off the interface thread, which never waits for it.
    void clearing_removes_the_copies_in_the_background()
    {
        make_jpeg(photos() / "a.jpg");
        CanvasTab tab;
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "a.jpg")}));
        // Set up after the intake so that it holds back just the removals that clearing causes
        // under the work folder.
        RemoveGate gate(of::get_work_folder());
        _answers["Очистить заказ?"] = 0;
        tab._on_clear_all();
        QVERIFY(tab.order().is_empty());
        // The canvas folder is already empty although the removal is still held: the copies were
        // moved elsewhere under the work folder, and that is what the last check waits to see
        // disappear.
        QVERIFY(names_in(of::get_work_canvas_folder()).empty());
        QTRY_COMPARE(gate.held(), 1);
        QVERIFY(gate.on_interface_thread().empty());
        gate.release();
        QTRY_COMPARE(names_in(of::get_work_folder()), std::vector<std::string>{"canvas"});
    }

    // The hand-over moves the copies into the order and leaves their working
    // folder's removal to the disk pool: it ends while that removal is held.
    void the_hand_over_waits_for_no_removal()
    {
        make_jpeg(photos() / "a.jpg");
        CanvasTab tab;
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "a.jpg")}));
        // Holds removals in the work folder from here on. If the hand-over waited for one,
        // hand_over() would run into its timeout and return false.
        RemoveGate gate(of::get_work_folder());
        _answers["Добавить в заказ"] = 1;
        QVERIFY(hand_over(tab));
        QCOMPARE(names_in(*of::get_current_order_folder() / "canvas_001" / "A4"), std::vector<std::string>{"a.jpg"});
        // Empty before release(), so new choices can be copied while the old folder still waits
        // for its removal.
        QVERIFY(names_in(of::get_work_canvas_folder()).empty());
        QTRY_COMPARE(gate.held(), 1);
        QVERIFY(gate.on_interface_thread().empty());
        gate.release();
        QTRY_COMPARE(names_in(of::get_work_folder()), std::vector<std::string>{"canvas"});
    }

    // Clearing asks with the number of positions; it never touches the order.
    void clearing_asks_and_keeps_the_order()
    {
        make_jpeg(photos() / "a.jpg");
        make_jpeg(photos() / "b.jpg");
        const auto order = of::create_order_folder();
        of::set_current_order_folder(order->filename().string());
        // One item of another kind, so that the manifest check at the end can show that clearing
        // left the order as it was.
        QVERIFY(core::order_manifest::append_items(order, Json::array({{{"type", "photo"}, {"folder_name", "x"}}})));
        CanvasTab tab;
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "a.jpg")}));
        QVERIFY(take(tab, "A2", {to_qpath(photos() / "b.jpg")}));
        // The thumbnails have to be in the cache first; otherwise finding it empty after clearing
        // would prove nothing.
        QTRY_COMPARE(tab.thumb_cache().size(), 2);
        _answers["Очистить заказ?"] = 1; // "Нет"
        tab._on_clear_all();
        QCOMPARE(box_line(_boxes.last()), QString("question|Очистить заказ?|Будет удалено 2 позиц. Продолжить?"));
        QCOMPARE(tab.order().size(), std::size_t(2));
        _answers["Очистить заказ?"] = 0;
        tab._on_clear_all();
        QVERIFY(tab.order().is_empty());
        QCOMPARE(tab.mode(), CanvasTab::Mode::idle);
        QVERIFY(tab.thumb_cache().isEmpty());
        QVERIFY(names_in(of::get_work_canvas_folder()).empty());
        QVERIFY(!fs::exists(core::canvas_session::_session_path()));
        // Retried because the group widgets are rebuilt later, from the event loop, while the
        // order itself is empty at once.
        QTRY_COMPARE(tab.groups().size(), std::size_t(0));
        QCOMPARE(core::order_manifest::load_manifest(order)["items"].size(), std::size_t(1));

        // The same names chosen again get fresh thumbnails.
        make_jpeg(photos() / "a.jpg", Qt::red);
        QVERIFY(take(tab, "A4", {to_qpath(photos() / "a.jpg")}));
        QTRY_COMPARE(tab.thumb_cache().size(), 1);
        // The first a.jpg was dark green, with no red in it, and its working copy had the same
        // path. A thumbnail left over from it would fail; the threshold leaves room for what JPEG
        // does to pure red.
        QCOMPARE(tab.thumb_cache().begin().value().toImage().pixelColor(10, 10).red() > 200, true);
    }

    // ---------------------------------------------------------------- end to end

    // Four formats chosen in the real window, kept as a draft over a restart,
    // sent to the stand-in, which records the items and the total.
    void canvases_go_from_the_window_to_the_lab()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab.install();
        // The same id goes to the lab's account and to the local client data, so the program acts
        // as a client the lab knows.
        const std::string client_id = lab.register_account();
        lab.set_account(Json{{"client_id", client_id}, {"balance", 100000}, {"status", "regular"}});
        core::client_config::save_client_data(Json{{"client_id", client_id},
                                                   {"fio", "Тестовый Клиент"},
                                                   {"phone", "+79001234567"},
                                                   {"email", "test@example.org"},
                                                   {"address", "Москва"},
                                                   {"registered_at", "2026-12-21"}});
        // Starts from an empty set with the balance loader alone, so the window does no other
        // shell work during the test.
        ui::ShellServices shell;
        shell.load_balance = [](core::StopFlag) { return core::balance::load_balance(); };
        ui::shell_services() = shell; // no session clean-up: the draft outlives the window
        ui::canvas_tab_services() = ui::default_print_order_services();
        core::photo_prices::set_cached_prices_for_test(nullptr);
        // Loaded up front and checked through A2, so prices from the lab are in place before the
        // first choice.
        QVERIFY(core::photo_prices::load_photo_prices()); // A5 900, A4 1300, A3 1900, A2 2900
        QCOMPARE(core::photo_prices::get_canvas_unit_price("A2"), 2900);

        const std::map<QString, int> counts{{"A5", 2}, {"A4", 3}, {"A3", 1}, {"A2", 1}};
        for (const auto& [fmt, n] : counts)
            for (int i = 1; i <= n; ++i)
                make_jpeg(photos() / fmt.toStdString() / ("IMG_" + std::to_string(i) + ".jpg"),
                          QColor::fromHsv(i * 60, 160, 200));
        // Queues one dialog answer with the photos numbered from first to last, both included.
        const auto pick = [&](const QString& fmt, int from, int to) {
            QStringList files;
            for (int i = from; i <= to; ++i)
                files << to_qpath(photos() / fmt.toStdString() / ("IMG_" + std::to_string(i) + ".jpg"));
            _picks.append(files);
        };

        // The dialogs are modal and the click that opens them may not return until they close, so
        // a timer answers them from inside their event loops. Each pointer remembers the dialog
        // already handled, so one that is slow to close is not clicked twice; being a QPointer it
        // turns null when the dialog is destroyed.
        QTimer driver;
        QPointer<ui::OrderCalcDialog> review_seen;
        QPointer<ui::OrderSendDialog> send_seen;
        connect(&driver, &QTimer::timeout, [&] {
            if (auto* review = find_top<ui::OrderCalcDialog>(); review && review != review_seen) {
                review_seen = review;
                review->btn_send->click();
            } else if (auto* send = find_top<ui::OrderSendDialog>(); send && send != send_seen) {
                send_seen = send;
                send->order_name_edit->setText(QStringLiteral("Холсты 2027"));
                send->btn_send->click();
            }
        });

        // Same pattern as take(), but with a mouse click on the button, so the wiring from button
        // to slot is covered too.
        const auto click_and_wait = [](CanvasTab& tab, QWidget* button) {
            QSignalSpy spy(&tab, &CanvasTab::intake_finished);
            QTest::mouseClick(button, Qt::LeftButton);
            return !spy.isEmpty() || spy.wait(10000);
        };
        {
            ui::MainWindow window;
            window.resize(1400, 900);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QCOMPARE(window.tabs->tabText(3), QString("🎨 Холсты"));
            QCOMPARE(window.tabs->tabText(2), QString("📷 Фотопечать"));
            QCOMPARE(window.tabs->tabText(4), QString("🏫 Большая загрузка"));
            window.switch_to("canvas");
            CanvasTab& tab = *window.canvas_tab;
            QCOMPARE(window.tabs->currentWidget(), &tab);
            pick("A5", 1, 2);
            QVERIFY(click_and_wait(tab, tab.format_button("A5")));
            // The panel appears once the tab has entered the view; a click before that would go to
            // a hidden button.
            QTRY_VERIFY(tab.bottom_button("A4")->isVisible());
            pick("A4", 1, 2);
            QVERIFY(click_and_wait(tab, tab.bottom_button("A4")));
            pick("A3", 1, 1);
            QVERIFY(click_and_wait(tab, tab.bottom_button("A3")));
            QCOMPARE(tab.order().total_canvases(), 5);
            // The window is destroyed at the end of this block, so what the next one finds can
            // have come only from the disk.
            window.close();
        }
        // After a restart the draft is back; one more choice shows it all.
        {
            ui::MainWindow window;
            window.resize(1400, 900);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.switch_to("canvas");
            CanvasTab& tab = *window.canvas_tab;
            // Three positions for three formats. They are held in the order while the tab opens
            // idle, so the next choice uses the idle screen's button.
            QCOMPARE(tab.order().size(), std::size_t(3));
            QCOMPARE(tab.mode(), CanvasTab::Mode::idle);
            pick("A2", 1, 1);
            QVERIFY(click_and_wait(tab, tab.format_button("A2")));
            pick("A4", 3, 3);
            QTRY_VERIFY(tab.bottom_button("A4")->isVisible());
            QVERIFY(click_and_wait(tab, tab.bottom_button("A4")));
            // The third A4 photo joins the restored A4 position, so there are four groups, not
            // five. The canvases are 2 + 3 + 1 + 1 = 7, and the sum is 1800 + 3900 + 1900 + 2900 =
            // 10500.
            QTRY_COMPARE(tab.groups().size(), std::size_t(4));
            QCOMPARE(tab.total_label->text(),
                     QString("Всего: 4 папок, 7 холстов — <b>%1 руб</b>").arg(2 * 900 + 3 * 1300 + 1900 + 2900));

            // Started only now, when the restored order is complete; the spy is attached before
            // the click that sets off the flow.
            driver.start(5);
            QSignalSpy flow(&window, &ui::MainWindow::order_flow_finished);
            QTRY_VERIFY(tab.btn_print->isVisible());
            QTest::mouseClick(tab.btn_print, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(flow.count() == 1, 60000);
            QCOMPARE(flow[0][0].toBool(), true);
            QCOMPARE(tab.mode(), CanvasTab::Mode::idle);
            QVERIFY(tab.order().is_empty());
            QVERIFY(!of::get_current_order_folder());
            driver.stop();
        }
        QVERIFY(box_lines().filter("Отправлено").size() == 1);

        std::string finish;
        // Goes through all recorded requests and keeps the body of the last finishing one.
        for (const Json& entry : lab.requests())
            if (entry["path"] == "/api/upload/finish")
                finish = LabServerFixture::body_of(entry);
        QVERIFY(!finish.empty());
        const Json payload = Json::parse(finish);
        QCOMPARE(payload["order_name"], Json("Холсты 2027"));
        QCOMPARE(payload["price_total"], Json(2 * 900 + 3 * 1300 + 1900 + 2900));
        QCOMPARE(payload["items"].size(), 4u);
        // Positions keep the order of their first choice: A4 stays second although its third photo
        // was added last, after A2.
        const std::vector<std::pair<std::string, int>> expected{{"A5", 2}, {"A4", 3}, {"A3", 1}, {"A2", 1}};
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const Json& item = payload["items"][i];
            QCOMPARE(item["type"], Json("canvas"));
            QCOMPARE(item["format"], Json(expected[i].first));
            // The folder name equals the format because the test keeps its source photos in
            // folders named after the formats.
            QCOMPARE(item["folder_name"], Json(expected[i].first));
            QCOMPARE(item["quantity"], Json(expected[i].second));
            QCOMPARE(item["total_price"].get<int>(),
                     expected[i].second * core::photo_prices::get_canvas_unit_price(expected[i].first));
        }
        // cleanup() restores the canvas tab's services but not the shell's, so these are given
        // back here.
        ui::shell_services() = ui::default_shell_services();
    }
};

// Supplies main() with a QApplication, which the widgets need, and runs the slots of the class.
// The .moc include after it is required because a class with Q_OBJECT is defined in a source file
// rather than in a header.
QTEST_MAIN(TestCanvasTab)
#include "test_canvas_tab.moc"
