#include <QtTest>

#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QSplitter>
#include <QStackedLayout>
#include <QSignalSpy>
#include <QWheelEvent>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/photo_session.h"
#include "core/text_convert.h"
#include "lab_send.h"
#include "ui/animated_widgets.h"
#include "ui/main_window.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_tab.h"
#include "ui/prompt.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace of = core::order_folder;
using ui::PhotoTab;

using core::to_qpath;

namespace {

// Writes a small real image, making the folders on the way. Each file has the same pixels, so
// photos differ only by path and name, which is what the tests on repeated names need. A QVERIFY
// in here records the failure but returns only from this helper, not from the test that called it.
void make_jpeg(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    // The format is passed by name, so names such as "B.JPG" or "poster.jpeg" are written as JPEG
    // whatever Qt would make of the suffix.
    QVERIFY(image.save(QString::fromStdString(path.string()), "JPG"));
}

// Turns the wheel one notch up over a widget: 120 is the angle of one usual notch. sendEvent
// delivers at once, so a spin box has its new value when this returns, and neither focus nor a
// visible window is needed. One call takes a tile from 1 copy to 2.
void wheel_up(QWidget* target)
{
    QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &event);
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    // With an error code the iterator of a missing folder is simply at its end, so such a folder
    // gives an empty list instead of an exception. Only one level is read, and folders are listed
    // along with files.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to be comparable. The order is by
    // bytes: "B.JPG" comes before "a.jpg", and "IMG_1.jpg" before "IMG_1_2.jpg". Expected lists
    // must be written that way.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Qt Test runs the private slots that take no arguments, with init() and cleanup() around each
// test and each data row. One object serves them all, so the fields below carry over unless init()
// resets them.
class TestPhotoTab : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;
    // The message boxes asked for so far, in order. Tests check the size to prove that no extra
    // box came up, and last() when a chooser came before the box they want.
    QList<ui::prompt::BoxRequest> _boxes;
    // Answers for the coming boxes, one taken per box. Once the queue is empty each box gets 0,
    // which in the clearing question means going on, not backing out.
    QList<int> _answers;
    // One list of files per file dialog, taken in order.
    QList<QStringList> _picks;
    // Screens the tab asked to open: the name given to switch_to, or "flow" for the order flow.
    QStringList _flows;
    std::atomic<int> _loads{0}; // price loads asked of the tab's service

    fs::path photos() const { return _home->path() / "photos"; }

    // Picks the files for the next intake and waits for it to end.
    bool take(PhotoTab& tab, const QString& fmt, const QStringList& files)
    {
        _picks.append(files);
        // The spy has to exist before the click, because an intake may end while the slot is still
        // running.
        QSignalSpy spy(&tab, &PhotoTab::intake_finished);
        tab._on_format_clicked(fmt);
        // wait() reacts only to a signal that arrives during the wait, so one already caught is
        // looked for first. Without that check an intake that ended at once would cost ten seconds
        // and be reported as failed.
        if (spy.isEmpty() && !spy.wait(10000))
            return false;
        QCoreApplication::processEvents(); // the deferred rebuild
        // The first argument of the signal is the outcome. A caller sees false both for a refused
        // intake and for one that never ended.
        return spy.at(0).at(0).toBool();
    }

    // Works as take() does, for the "add to order" slot. The answer for the chooser must be in
    // _answers before the call; with none queued the box gets 0.
    bool hand_over(PhotoTab& tab)
    {
        QSignalSpy spy(&tab, &PhotoTab::handover_finished);
        tab._on_add_to_order();
        if (spy.isEmpty() && !spy.wait(10000))
            return false;
        return spy.at(0).at(0).toBool();
    }

    // Finds the group by its format, or gives null when the tab shows none. Callers ask again for
    // each use instead of keeping the pointer, since an intake is followed by a rebuild of the
    // groups.
    ui::PhotoGroupWidget* group_of(PhotoTab& tab, const QString& fmt)
    {
        for (ui::PhotoGroupWidget* group : tab.groups())
            if (group->format() == fmt)
                return group;
        return nullptr;
    }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        _boxes.clear();
        _answers.clear();
        _picks.clear();
        _flows.clear();
        // Records the request before answering it. With _answers = {1} the first box gets 1 and
        // the next ones 0.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return _answers.isEmpty() ? 0 : _answers.takeFirst();
        });
        ui::prompt::set_file_script(
            [this](const ui::prompt::FileRequest&) { return _picks.isEmpty() ? QStringList() : _picks.takeFirst(); });
        auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
        // Prices are keyed by format and base. Only two formats without a base are priced, so
        // foam, plastic or vinyl has no price here; the refusal for an unpriced base relies on
        // that gap.
        prices->photo[{"10x15", "none"}] = 25;
        prices->photo[{"15x20", "none"}] = 40;
        core::photo_prices::set_cached_prices_for_test(prices);
        // The defaults come first and single entries are then replaced, so a service not named
        // below keeps its real behaviour. The replaced ones only note the call, which lets a test
        // hand over a batch with no main window around.
        ui::photo_tab_services() = ui::default_print_order_services();
        ui::photo_tab_services().has_window = [](QWidget*) { return true; };
        ui::photo_tab_services().switch_to = [this](QWidget*, const QString& name, bool) { _flows << name; };
        ui::photo_tab_services().open_order_flow = [this](QWidget*) { _flows << "flow"; };
        // A price load that never reaches the server.
        _loads = 0;
        // It counts the call and leaves the cached list alone, so a tab that lacks prices goes on
        // lacking them after the load.
        ui::photo_tab_services().load_photo_prices = [this](core::StopFlag) { ++_loads; };
    }

    // Price loads bring `prices` from now on.
    void serve(std::shared_ptr<core::photo_prices::PhotoPricesData> prices)
    {
        // The parameter of this method keeps Qt Test from running it as a test. The load puts the
        // list into the shared cache, which is where the tab finds it once the load has ended.
        ui::photo_tab_services().load_photo_prices = [this, prices](core::StopFlag) {
            ++_loads;
            core::photo_prices::set_cached_prices_for_test(prices);
        };
    }

    // Runs after a failed test as well, so a copy fault or a price list set halfway through does
    // not reach the next one. The hooks go first and the home last, so no script of this test is
    // left when its folders are removed.
    void cleanup()
    {
        core::files::set_copy_fault_hook({});
        ui::prompt::set_box_script({});
        ui::prompt::set_file_script({});
        core::photo_prices::set_cached_prices_for_test(nullptr);
        ui::photo_tab_services() = ui::default_print_order_services();
        _home.reset();
    }

    void a_fresh_tab_is_idle()
    {
        PhotoTab tab;
        QCOMPARE(tab.mode(), PhotoTab::Mode::idle);
        QCOMPARE(tab.outer_stack->currentIndex(), 1);
        // The tab is never shown here, so isVisible() would be false for each button. isHidden()
        // tells only whether the tab itself hid the button, and that must hold for all but the
        // format buttons.
        for (const auto& [name, button] : tab.named_buttons())
            QCOMPARE(!button->isHidden(), name.startsWith("btn_format_"));
        QVERIFY(tab.rb_glossy->isChecked());
        QCOMPARE(*tab.order().paper_type, std::string("fuji_glossy"));
    }

    // Every paper and base choice shows whole in the narrowest right panel.
    void the_options_fit_the_right_panel()
    {
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        tab.resize(1200, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        // The splitter shares its width in proportion to these sizes but does not go below a
        // child's minimum. So 10000 to 1 leaves the right panel exactly at its minimum width,
        // which is the tightest case for the texts.
        tab.main_splitter->setSizes({10000, 1}); // the panel at its least width
        QTRY_COMPARE(tab.right_frame->width(), tab.right_frame->minimumWidth());
        for (QRadioButton* button :
             {tab.rb_glossy, tab.rb_lustre, tab.rb_none, tab.rb_foam, tab.rb_plastic, tab.rb_vinyl}) {
            // The size hint is the room the button needs for its whole text; any narrower and the
            // text would be cut.
            QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text()));
            // A button can be wide enough and still stick out of the panel, so its rectangle is
            // also moved into the panel's coordinates and must lie inside.
            const QRect inside(button->mapTo(tab.right_frame, QPoint(0, 0)), button->size());
            QVERIFY2(tab.right_frame->rect().contains(inside), qPrintable(button->text()));
        }
    }

    // A photo that cannot be copied is named in the warning and does not
    // enter the order; the others do.
    void a_failed_copy_is_reported_by_name_and_not_counted()
    {
        make_jpeg(photos() / "a.jpg");
        make_jpeg(photos() / "bad.jpg");
        // Returning false makes the copy to that target fail. The test is on the file name only,
        // so it also hits the bad.jpg from another folder further down, as the hook stays set
        // until cleanup().
        core::files::set_copy_fault_hook([](const fs::path& target) { return target.filename() != "bad.jpg"; });
        PhotoTab tab;
        // Of the three picks only a.jpg can enter the order: bad.jpg meets the hook, and x.png was
        // never created on disk. One warning has to cover the whole intake.
        QVERIFY(take(tab, "10x15",
                     {to_qpath(photos() / "a.jpg"), to_qpath(photos() / "bad.jpg"), to_qpath(photos() / "x.png")}));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Не все фото скопированы"));
        QVERIFY(_boxes[0].text.contains("bad.jpg"));
        QCOMPARE(tab.order().total_photos(), 1);
        // Only the photo that was copied is priced: 1 × 25.
        QCOMPARE(tab.total_label->text(), QString("Всего: 1 фото — 25 руб"));
        QCOMPARE(tab.mode(), PhotoTab::Mode::view);

        // Nothing copied at all: refused, the order stays as it was.
        make_jpeg(photos() / "b2" / "bad.jpg");
        QVERIFY(!take(tab, "15x20", {to_qpath(photos() / "b2" / "bad.jpg")}));
        QCOMPARE(tab.order().positions.size(), std::size_t(1));
    }

    // Same-named photos of a second intake get copies of their own, and the
    // copies typed on each tile reach its own photo, also across formats.
    void same_names_keep_their_own_copies_and_counts()
    {
        // Two different photos with one name, from folders "one" and "two". The working folder of
        // a format is flat, so their copies would collide there.
        make_jpeg(photos() / "one" / "IMG_1.jpg");
        make_jpeg(photos() / "two" / "IMG_1.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "one" / "IMG_1.jpg")}));
        // The same path twice in one pick must give one entry, while the photo from "one" already
        // in the format must stay untouched.
        QVERIFY(
            take(tab, "10x15", {to_qpath(photos() / "two" / "IMG_1.jpg"), to_qpath(photos() / "two" / "IMG_1.jpg")}));
        QVERIFY(take(tab, "15x20", {to_qpath(photos() / "one" / "IMG_1.jpg")}));
        const fs::path work = of::get_work_photo_folder();
        // The second photo is stored under a numbered name. The 15x20 print of the first has a
        // folder of its own and keeps its plain name.
        QCOMPARE(names_in(work / "10x15"), (std::vector<std::string>{"IMG_1.jpg", "IMG_1_2.jpg"}));
        QCOMPARE(tab.order().positions[0].files.size(), std::size_t(2)); // the repeat is counted once

        ui::PhotoGroupWidget* prints = group_of(tab, "10x15");
        QVERIFY(prints);
        ui::PhotoTileWidget* second = prints->tile_by_path(to_qpath(work / "10x15" / "IMG_1_2.jpg"));
        QVERIFY(second);
        wheel_up(second->spin);
        wheel_up(second->spin);
        // Counts are looked up by the source path, although the tile was found by the path of the
        // working copy. Two notches on top of the first copy make 3; the other photo of the same
        // name stays at 1.
        QCOMPARE(tab.order().positions[0].quantity_of(photos() / "two" / "IMG_1.jpg"), 3);
        QCOMPARE(tab.order().positions[0].quantity_of(photos() / "one" / "IMG_1.jpg"), 1);
        QCOMPARE(tab.order().positions[1].total_copies(), 1);
        // The header counts copies, 3 + 1 = 4, at 25 each. The total line counts photos instead, 2
        // + 1 = 3, and adds the single 15x20 print: 100 + 40 = 140.
        QCOMPARE(prints->header->text(), QString("10x15 (one) — 4 фото × 25 руб = 100 руб"));
        // The total line and the draft follow after the quiet period.
        QTRY_COMPARE(tab.total_label->text(), QString("Всего: 3 фото — 140 руб"));
    }

    // The draft survives a restart with its copies, paper and base.
    void the_draft_survives_a_restart()
    {
        make_jpeg(photos() / "a.jpg");
        {
            PhotoTab tab;
            QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
            tab.rb_lustre->setChecked(true);
            tab.rb_vinyl->setChecked(true);
            wheel_up(
                group_of(tab, "10x15")->tile_by_path(to_qpath(of::get_work_photo_folder() / "10x15" / "a.jpg"))->spin);
            // The draft is written when this timer runs out, so the first tab may be destroyed
            // only after that. The timer needs the event loop to fire, so making the spy after the
            // wheel turn misses nothing.
            QSignalSpy timeout(tab.qty_debounce(), &QTimer::timeout);
            QVERIFY(timeout.wait(3000));
        }
        PhotoTab again;
        // A restored order does not open the photo view by itself: the tab starts idle with the
        // position already in its order.
        QCOMPARE(again.mode(), PhotoTab::Mode::idle);
        QCOMPARE(again.order().positions.size(), std::size_t(1));
        QCOMPARE(again.order().positions[0].quantity_of(photos() / "a.jpg"), 2);
        QVERIFY(again.rb_lustre->isChecked());
        QVERIFY(again.rb_vinyl->isChecked());
        // The working copy is found again: the next intake shows it.
        make_jpeg(photos() / "b.jpg");
        QVERIFY(take(again, "10x15", {to_qpath(photos() / "b.jpg")}));
        QCOMPARE(group_of(again, "10x15")
                     ->tile_by_path(to_qpath(of::get_work_photo_folder() / "10x15" / "a.jpg"))
                     ->quantity(),
                 2);
    }

    // The batch reaches the order with its manifest items; the tab empties.
    void the_batch_goes_into_the_order_with_its_items()
    {
        // The upper-case name checks that the suffix is accepted in either case and kept as it is
        // in the order.
        make_jpeg(photos() / "a.jpg");
        make_jpeg(photos() / "B.JPG");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg"), to_qpath(photos() / "B.JPG")}));
        wheel_up(group_of(tab, "10x15")->tile_by_path(to_qpath(of::get_work_photo_folder() / "10x15" / "B.JPG"))->spin);
        _answers = {1}; // "🎨 Холсты"
        QVERIFY(hand_over(tab));
        const auto order = of::get_current_order_folder();
        QVERIFY(order);
        // This list is sorted by bytes, so B.JPG leads. The manifest keeps the order of the pick
        // instead, so there a.jpg is files[0] and B.JPG files[1].
        QCOMPARE(names_in(*order / "photo_001" / "10x15 фото"), (std::vector<std::string>{"B.JPG", "a.jpg"}));
        const core::Json manifest = core::order_manifest::load_manifest(order);
        QCOMPARE(manifest["items"].size(), std::size_t(1));
        const core::Json& item = manifest["items"][0];
        QCOMPARE(item["batch_folder"].get<std::string>(), std::string("photo_001"));
        QCOMPARE(item["folder_name"].get<std::string>(), std::string("10x15 фото"));
        QCOMPARE(item["paper_type"].get<std::string>(), std::string("fuji_glossy"));
        // One copy of a.jpg and two of B.JPG make 3 prints, and 3 × 25 gives the 75 of both the
        // item and the order.
        QCOMPARE(item["quantity"].get<int>(), 3);
        QCOMPARE(item["total_price"].get<int>(), 75);
        QCOMPARE(item["files"][0]["name"].get<std::string>(), std::string("a.jpg"));
        QCOMPARE(item["files"][1]["copies"].get<int>(), 2);
        QCOMPARE(manifest["price_total"].get<int>(), 75);
        QCOMPARE(_flows, QStringList{"canvas"});
        QCOMPARE(tab.mode(), PhotoTab::Mode::idle);
        QVERIFY(tab.order().is_empty());
        QVERIFY(names_in(of::get_work_photo_folder()).empty());
        QVERIFY(!fs::exists(core::photo_session::_session_path()));
        // No staging folder is left behind; the old working copies go in the background.
        QTRY_COMPARE(names_in(of::get_work_folder()), (std::vector<std::string>{"photo"}));
    }

    // On a failure nothing of the batch stays in the order and the tab keeps
    // its photos: every copy failing, and a batch over the size limit.
    void a_failed_hand_over_leaves_nothing_in_the_order_data()
    {
        QTest::addColumn<bool>("over_limit");
        QTest::newRow("copies fail") << false;
        QTest::newRow("size limit") << true;
    }
    void a_failed_hand_over_leaves_nothing_in_the_order()
    {
        QFETCH(bool, over_limit);
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        // The order exists and is current before the hand-over, so the check below can look into
        // it and find that no batch folder was left there.
        const auto order = of::create_order_folder();
        QVERIFY(order);
        of::set_current_order_folder(order->filename().string());
        if (over_limit) {
            // The empty file is created first and then stretched to the limit, so the order is
            // full before the batch and a single small photo takes it over.
            std::ofstream(*order / "big.bin").close();
            fs::resize_file(*order / "big.bin", of::MAX_ORDER_SIZE); // sparse
        } else {
            // Set only now, after the intake: the intake copies files too and would have failed
            // with it.
            core::files::set_copy_fault_hook([](const fs::path&) { return false; });
        }
        _answers = {0};
        QVERIFY(!hand_over(tab));
        // The chooser comes up first, so the error is the last box and not the only one.
        QCOMPARE(_boxes.last().title, QString("Ошибка"));
        QCOMPARE(_boxes.last().text, QString("Не удалось сохранить партию в заказ."));
        if (over_limit)
            QVERIFY(_boxes.last().informative.contains("лимит"));
        // Just the filler file, or nothing at all, may be there: a batch folder such as photo_001
        // must not remain, not even an empty one.
        QCOMPARE(names_in(*order), over_limit ? std::vector<std::string>{"big.bin"} : std::vector<std::string>{});
        QCOMPARE(names_in(of::get_work_folder()), (std::vector<std::string>{"photo"}));
        QCOMPARE(tab.order().total_photos(), 1);
        QCOMPARE(tab.mode(), PhotoTab::Mode::view);
    }

    void clearing_asks_and_then_empties_the_tab()
    {
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        // The first press is refused and the second confirmed, so the same test shows that the
        // question decides and not the press.
        _answers = {1}; // "Нет"
        tab._on_clear_all();
        QCOMPARE(tab.order().total_photos(), 1);
        QCOMPARE(_boxes.last().text, QString("Будет удалено 1 фото.\n\nПродолжить?"));
        _answers = {0};
        tab._on_clear_all();
        QVERIFY(tab.order().is_empty());
        QCOMPARE(tab.mode(), PhotoTab::Mode::idle);
        QCOMPARE(tab.total_label->text(), QString("Всего: 0 фото — 0 руб"));
        // The photo folder must be empty as soon as the slot returns. The next check waits,
        // because the removed copies may sit beside it in the work folder for a moment.
        QVERIFY(names_in(of::get_work_photo_folder()).empty());
        QTRY_COMPARE(names_in(of::get_work_folder()), (std::vector<std::string>{"photo"}));
        QVERIFY(!fs::exists(core::photo_session::_session_path()));
    }

    // Copies typed just before a hand-over or a clearing write no draft once
    // the tab is empty: their pending write goes with the clean-up.
    void no_draft_is_written_after_the_tab_empties_data()
    {
        QTest::addColumn<bool>("handed_over"); // else cleared
        QTest::newRow("hand-over") << true;
        QTest::newRow("clearing") << false;
    }
    void no_draft_is_written_after_the_tab_empties()
    {
        QFETCH(bool, handed_over);
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        wheel_up(group_of(tab, "10x15")->tile_by_path(to_qpath(of::get_work_photo_folder() / "10x15" / "a.jpg"))->spin);
        // Proves that a write is pending at this point. Otherwise the checks after the clean-up
        // would pass without testing anything.
        QVERIFY(tab.qty_debounce()->isActive());
        if (handed_over) {
            _answers = {1}; // "🎨 Холсты"
            QVERIFY(hand_over(tab));
        } else {
            _answers = {0};
            tab._on_clear_all();
        }
        QVERIFY(tab.order().is_empty());
        QVERIFY(!fs::exists(core::photo_session::_session_path()));
        // A write still pending would come now (a running timer restarts with
        // the new interval).
        QSignalSpy fired(tab.qty_debounce(), &QTimer::timeout);
        tab.qty_debounce()->setInterval(10);
        // 50 ms is five times the new interval, so a timer still running would have fired. Setting
        // the interval does not start a stopped one.
        QVERIFY(!fired.wait(50));
        QVERIFY(!fs::exists(core::photo_session::_session_path()));
    }

    // Prints in the four formats, on lustre paper and foam board, some with
    // more copies, go from the real window to the stand-in, which records
    // one item per format with its quantity and the order's total.
    void prints_go_from_the_window_to_the_lab()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab_send::sign_in(lab);
        // Replaces the recording services of init(), so the real window and the real order flow do
        // the work. The scripts for boxes and file picks stay in force.
        ui::photo_tab_services() = ui::default_print_order_services();
        // The list of init() has no price for foam board, so the prints below could not be priced
        // with it.
        QVERIFY(lab_send::use_stand_in_photo_prices());

        // Photos per format, and the copies typed on some of them.
        const std::vector<std::pair<QString, QStringList>> picks = {
            {"10x15", {"IMG_01.jpg", "IMG_02.jpg"}},
            {"15x20", {"IMG_01.jpg"}}, // a name another format holds too
            {"20x30", {"DSC_7.JPG"}},
            {"30x45", {"poster.jpeg"}}};
        // Kept as text because the counts are typed key by key into the spin box. Photos not
        // listed here stay at one copy.
        const std::map<QString, std::pair<QString, QString>> typed = {{"10x15", {"IMG_02.jpg", "3"}},
                                                                      {"20x30", {"DSC_7.JPG", "2"}}};
        for (const auto& [fmt, names] : picks)
            for (const QString& name : names)
                make_jpeg(photos() / fmt.toStdString() / name.toStdString());

        // The name given here must come back as order_name at the end. The driver is made before
        // the window and outlives it, so it is there for the whole flow.
        lab_send::DialogDriver driver(QStringLiteral("Печать к празднику"));
        {
            ui::MainWindow window;
            QVERIFY(lab_send::show_page(window, "photo"));
            PhotoTab& tab = *window.photo_tab;

            for (const auto& [fmt, names] : picks) {
                QStringList files;
                for (const QString& name : names)
                    files << to_qpath(photos() / fmt.toStdString() / name.toStdString());
                _picks.append(files);
                QSignalSpy taken(&tab, &PhotoTab::intake_finished);
                // The idle screen's button first, then the bottom panel's.
                QWidget* button = tab.mode() == PhotoTab::Mode::idle
                                      ? static_cast<QWidget*>(tab.format_button(fmt))
                                      : tab.findChild<QWidget*>("btn_bottom_format_" + fmt);
                QVERIFY(button && button->isVisible());
                QTest::mouseClick(button, Qt::LeftButton);
                // As in take(), a signal caught during the click counts, and only otherwise does
                // the test wait.
                QVERIFY(taken.count() == 1 || taken.wait(10000));
                QCOMPARE(taken.at(0).at(0).toBool(), true);
                // The group appears with the rebuild that follows the signal, so it is polled for
                // instead of being read at once.
                QTRY_VERIFY(group_of(tab, fmt) && group_of(tab, fmt)->isVisible());
            }
            QTest::mouseClick(tab.rb_lustre, Qt::LeftButton);
            QTest::mouseClick(tab.rb_foam, Qt::LeftButton);
            QVERIFY(tab.rb_lustre->isChecked() && tab.rb_foam->isChecked());
            for (const auto& [fmt, entry] : typed) {
                QTRY_VERIFY(group_of(tab, fmt));
                ui::PhotoTileWidget* tile = group_of(tab, fmt)->tile_by_path(
                    to_qpath(of::get_work_photo_folder() / fmt.toStdString() / entry.first.toStdString()));
                QVERIFY(tile);
                tile->spin->setFocus();
                // The old value is selected so that the typed digit replaces it; otherwise the "3"
                // would join the "1" already there. Tab then leaves the field and ends the edit.
                tile->spin->selectAll();
                QTest::keyClicks(tile->spin, entry.second);
                QTest::keyClick(tile->spin, Qt::Key_Tab);
            }
            // The stand-in's list with foam board: 175, 195, 240 and 400 a print.
            QTRY_COMPARE(tab.total_label->text(), QString("Всего: 5 фото — 1775 руб"));

            QSignalSpy flow(&window, &ui::MainWindow::order_flow_finished);
            QTest::mouseClick(tab.btn_send_print, Qt::LeftButton);
            // The flow needs the event loop for its dialogs and the upload, and the polling keeps
            // the loop running. The limit is long because the whole sending falls into this wait.
            QTRY_VERIFY_WITH_TIMEOUT(flow.count() == 1, 60000);
            QCOMPARE(flow[0][0].toBool(), true);
            QCOMPARE(tab.mode(), PhotoTab::Mode::idle);
            QVERIFY(tab.order().is_empty());
            QVERIFY(!of::get_current_order_folder());
        }
        QVERIFY(std::any_of(_boxes.begin(), _boxes.end(), [](const auto& box) { return box.title == "Отправлено"; }));

        const core::Json order = lab_send::last_order(lab);
        QVERIFY(order.is_object());
        QCOMPARE(order["order_name"].get<std::string>(), std::string("Печать к празднику"));
        // 4 × 175 + 1 × 195 + 2 × 240 + 1 × 400 = 700 + 195 + 480 + 400 = 1775, the same sum the
        // tab showed before sending.
        QCOMPARE(order["price_total"].get<long long>(), 1775LL);
        // One line per item, with the fields joined in the order asked for. The 4 of 10x15 is one
        // IMG_01 plus three IMG_02.
        QCOMPARE(lab_send::item_lines(order, {"type", "format", "folder_name", "paper_type", "material", "quantity",
                                              "unit_price", "total_price"}),
                 (QStringList{"photo|10x15|10x15 пенокартон|fuji_lustre|foam|4|175|700",
                              "photo|15x20|15x20 пенокартон|fuji_lustre|foam|1|195|195",
                              "photo|20x30|20x30 пенокартон|fuji_lustre|foam|2|240|480",
                              "photo|30x45|30x45 пенокартон|fuji_lustre|foam|1|400|400"}));
        // The archive names the batch by its formats, base and paper, and each
        // photo by its copies beyond one.
        const QString batch = "photo1_10x15+15x20+20x30+30x45_foam_lustre/";
        // Three copies of IMG_02 give "_3psc" before the suffix and two of DSC_7 give "_2psc",
        // while photos with one copy keep their names. IMG_01.jpg occurs twice without a clash
        // because each format has its own folder.
        QCOMPARE(lab_send::archive_files(lab, order),
                 (QStringList{"_заказ.txt", batch + "10x15 пенокартон/IMG_01.jpg",
                              batch + "10x15 пенокартон/IMG_02_3psc.jpg", batch + "15x20 пенокартон/IMG_01.jpg",
                              batch + "20x30 пенокартон/DSC_7_2psc.JPG", batch + "30x45 пенокартон/poster.jpeg"}));
        // cleanup() puts back only the services of the photo tab, so those of the shell are reset
        // here.
        ui::shell_services() = ui::default_shell_services();
    }

    // Without the photo price list the tab asks the stand-in for it and shows
    // what it lacks meanwhile; a press while no list is held waits for a new
    // load under the step dialog instead of refusing, and the batch goes in
    // priced once the list has come.
    void a_missing_price_list_is_loaded_from_the_lab()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab.install();
        // The fault is used up by one request: the load the tab starts itself fails, and the one
        // started by the press gets the real list.
        lab.add_fault(core::Json{{"path", "/api/photo-prices"}, {"status", 503}, {"body", "{}"}, {"times", 1}});
        core::photo_prices::set_cached_prices_for_test(nullptr);
        // Only the loader is the default one again. The other services of init() stay, so the
        // switch after the hand-over is still just noted.
        ui::photo_tab_services().load_photo_prices = ui::default_print_order_services().load_photo_prices;
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QSignalSpy loaded(&tab, &PhotoTab::prices_loaded);
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        // The first load meets the fault: nothing is priced at 0.
        QTRY_COMPARE(loaded.count(), 1);
        QVERIFY(!core::photo_prices::cached_prices());
        QCOMPARE(tab.total_label->text(), QString("Всего: 1 фото\nЦены не загружены"));
        QCOMPARE(group_of(tab, "10x15")->header->text(), QString("10x15 (photos) — 1 фото — цены не загружены"));
        _answers = {1};
        QSignalSpy handed(&tab, &PhotoTab::handover_finished);
        tab._on_add_to_order();
        // The slot has returned while the load is still under way; the hand-over goes on from the
        // event loop when the list comes.
        QVERIFY(tab.price_wait()->waiting());
        QVERIFY(handed.wait(15000));
        QVERIFY(handed[0][0].toBool());
        // Exactly two loads: the failed one at the start and the one for the press.
        QCOMPARE(loaded.count(), 2);
        QCOMPARE(_boxes.size(), 1); // the chooser, no refusal
        QCOMPARE(_boxes[0].title, QString("Добавить в заказ"));
        QVERIFY(!tab.price_wait()->waiting());
        const core::Json item = core::order_manifest::load_manifest(of::get_current_order_folder())["items"][0];
        QCOMPARE(item["unit_price"].get<int>(), 25);
        QCOMPARE(item["total_price"].get<int>(), 25);
    }

    // The lab's certificate is trusted through a file of the settings that
    // cannot be read: the refusal names the file and the setting.
    void an_unreadable_trusted_certificate_file_is_named()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        core::http::ServerSettings settings = lab.settings();
        // The path lies in the fresh home and no file is created there, so reading it must fail
        // even though the server itself is running.
        const fs::path missing = _home->path() / "lab_ca.pem";
        settings.extra_ca_files = {missing};
        core::http::set_server_settings_override(settings);
        core::photo_prices::set_cached_prices_for_test(nullptr);
        ui::photo_tab_services().load_photo_prices = ui::default_print_order_services().load_photo_prices;
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        // The load the tab started by itself has to be over first, so that the box comes from the
        // press and its own load.
        QTRY_VERIFY_WITH_TIMEOUT(!tab.prices_loading(), 15000);
        tab._on_add_to_order();
        QTRY_COMPARE_WITH_TIMEOUT(_boxes.size(), 1, 15000);
        // The override is dropped before the comparisons: a failed one returns from the test at
        // once and would leave these settings to the tests that follow.
        core::http::set_server_settings_override(std::nullopt);
        QCOMPARE(_boxes[0].title, QString("Цены не загружены"));
        QCOMPARE(_boxes[0].text, "Цены фотопечати для этого заказа не загружены, поэтому его нельзя оценить.\n\n"
                                 "Не удалось прочитать файл доверенных сертификатов «" +
                                     to_qpath(missing) +
                                     "» из настройки «extra_ca_files» файла server.json. Проверьте этот файл или "
                                     "уберите его из настройки.");
        QVERIFY(!of::get_current_order_folder());
    }

    // The refusal says who is to blame for a list that did not come: the
    // connection only when the lab gave no answer.
    void a_list_the_lab_refused_is_not_blamed_on_the_connection_data()
    {
        // The fault is kept as JSON text and parsed in the test. The tab loads once by itself and
        // again on the press, and both have to meet the fault, hence times -1 instead of a single
        // use.
        QTest::addColumn<QString>("fault"); // empty: nothing listens
        QTest::addColumn<QString>("told");
        QTest::newRow("no connection") << ""
                                       << "Проверьте подключение к интернету и попробуйте ещё раз.";
        QTest::newRow("error status") << R"({"path": "/api/photo-prices", "status": 503, "body": "{}", "times": -1})"
                                      << "Сервер ответил с кодом 503. Попробуйте ещё раз позже.";
        QTest::newRow("unreadable answer")
            << R"({"path": "/api/photo-prices", "status": 200, "body": "<html>", "content_type": "text/html",
                   "times": -1})"
            << "Ответ сервера не удалось прочитать. Попробуйте ещё раз позже.";
    }
    void a_list_the_lab_refused_is_not_blamed_on_the_connection()
    {
        QFETCH(QString, fault);
        QFETCH(QString, told);
        LabServerFixture lab;
        if (fault.isEmpty()) {
            QVERIFY(LabServerFixture::install_unreachable());
            // Only the server is gone, not a trusted file of the settings.
            core::http::ServerSettings settings = core::http::server_settings();
            // With an unreadable file still listed there, the refusal could name that file, and
            // this row expects the advice about the connection.
            settings.extra_ca_files.clear();
            core::http::set_server_settings_override(settings);
        } else {
            QVERIFY2(lab.start(), lab.error());
            lab.install();
            lab.add_fault(core::Json::parse(fault.toStdString()));
        }
        core::photo_prices::set_cached_prices_for_test(nullptr);
        ui::photo_tab_services().load_photo_prices = ui::default_print_order_services().load_photo_prices;
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        QTRY_VERIFY_WITH_TIMEOUT(!tab.prices_loading(), 15000);
        tab._on_add_to_order();
        QTRY_COMPARE_WITH_TIMEOUT(_boxes.size(), 1, 15000);
        core::http::set_server_settings_override(std::nullopt);
        QCOMPARE(_boxes[0].title, QString("Цены не загружены"));
        QCOMPARE(_boxes[0].text,
                 "Цены фотопечати для этого заказа не загружены, поэтому его нельзя оценить.\n\n" + told);
        QVERIFY(!of::get_current_order_folder());
    }

    // Adding and sending are refused while the list is missing (after a load
    // that brought none) or names no price for the chosen base (that one is
    // named, and the list is not asked for again): nothing reaches the order.
    void no_prices_no_hand_over_data()
    {
        QTest::addColumn<bool>("send");
        QTest::addColumn<bool>("with_list");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // Loads started by the press alone: 1 when no list is held, 0 when a list is there but
        // lacks the base, since asking again would not change the answer.
        QTest::addColumn<int>("loads");
        const QString missing = "Цены фотопечати для этого заказа не загружены, поэтому его нельзя оценить.\n\n"
                                "Проверьте подключение к интернету и попробуйте ещё раз.";
        const QString unpriced =
            "Лаборатория не указала цену печати 10x15 на основании «Магнитный винил», поэтому "
            "заказ нельзя оценить.\n\nВыберите другое основание или уберите этот формат из заказа.";
        QTest::newRow("add, no list") << false << false << "Цены не загружены" << missing << 1;
        QTest::newRow("send, no list") << true << false << "Цены не загружены" << missing << 1;
        QTest::newRow("add, no price for the base") << false << true << "Нет цены" << unpriced << 0;
        QTest::newRow("send, no price for the base") << true << true << "Нет цены" << unpriced << 0;
    }
    void no_prices_no_hand_over()
    {
        QFETCH(bool, send);
        QFETCH(bool, with_list);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(int, loads);
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        // Either way the intake has run with the list of init(), so only the press meets the
        // missing price.
        if (with_list)
            tab.rb_vinyl->setChecked(true); // the list of init() knows no vinyl
        else
            core::photo_prices::set_cached_prices_for_test(nullptr);
        QTRY_VERIFY(!tab.prices_loading());
        // Loads the tab made on its own before the press are left out of the count by comparing
        // against this value.
        const int before = _loads;
        QSignalSpy handed(&tab, &PhotoTab::handover_finished);
        _answers = {0};
        send ? tab._on_send_order() : tab._on_add_to_order();
        // Without a list the refusal comes only after the new load has ended, so the box is waited
        // for.
        QTRY_COMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, title);
        QCOMPARE(_boxes[0].text, text);
        QTRY_VERIFY(!tab.prices_loading());
        QCOMPARE(_loads.load(), before + loads);
        QVERIFY(!tab.price_wait()->waiting());
        // A refusal sends no signal at all, not even one with false; the order, the mode and the
        // photos stay as they were.
        QVERIFY(handed.isEmpty());
        QVERIFY(_flows.isEmpty());
        QVERIFY(!of::get_current_order_folder());
        QCOMPARE(tab.order().total_photos(), 1);
        QCOMPARE(tab.mode(), PhotoTab::Mode::view);
    }

    // Coming into view, the tab shows a list that arrived meanwhile, or asks
    // for a missing one and prices its total and headers when it comes.
    void showing_the_tab_prices_it()
    {
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        // Dropped after the intake, so the tab already has a photo when it is shown without
        // prices. The new list says 30 instead of 25, so a label with 30 can come only from that
        // list.
        core::photo_prices::set_cached_prices_for_test(nullptr);
        auto later = std::make_shared<core::photo_prices::PhotoPricesData>();
        later->photo[{"10x15", "none"}] = 30;
        serve(later);
        tab.resize(1200, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QTRY_COMPARE(tab.total_label->text(), QString("Всего: 1 фото — 30 руб"));
        QCOMPARE(group_of(tab, "10x15")->header->text(), QString("10x15 (photos) — 1 фото × 30 руб = 30 руб"));
        // Building the tab and taking the photo asked for nothing, because the list of init() was
        // held then. The single load belongs to show().
        QCOMPARE(_loads.load(), 1);
        // Shown again with the list held: nothing more is asked.
        tab.hide();
        tab.show();
        QTRY_VERIFY(!tab.prices_loading());
        QCOMPARE(_loads.load(), 1);
    }

    void cancelling_the_chooser_changes_nothing_and_send_goes_to_the_flow()
    {
        make_jpeg(photos() / "a.jpg");
        PhotoTab tab;
        QVERIFY(take(tab, "10x15", {to_qpath(photos() / "a.jpg")}));
        // Buttons count from 0, so 4 is the fifth of the chooser. No order folder may be created
        // before the choice is made.
        _answers = {4}; // "Отмена"
        tab._on_add_to_order();
        QVERIFY(!of::get_current_order_folder());
        QCOMPARE(tab.order().total_photos(), 1);
        // Made after the cancelled press, so it can only catch the signal of the sending.
        QSignalSpy spy(&tab, &PhotoTab::handover_finished);
        tab._on_send_order();
        QVERIFY(spy.wait(10000));
        // Sending opens the order flow and asks for no other screen, unlike adding with the canvas
        // choice, which records "canvas".
        QCOMPARE(_flows, QStringList{"flow"});
        QVERIFY(tab.order().is_empty());
    }
};

// Supplies main() with an application object for the widgets and runs the class. The moc file has
// to be included here because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_MAIN(TestPhotoTab)
#include "test_photo_tab.moc"
