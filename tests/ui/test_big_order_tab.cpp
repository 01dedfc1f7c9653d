/*
 * Drives the tab that takes a school's tree of group, pupil and format folders into a print order.
 * Photos are first copied into a staging folder, and a later hand-over moves that copy into the
 * order as big_order_001 and records one item per pupil and format. The tests call the tab's
 * slots, wait for its finished signals, and then compare the message boxes, the files on disk and
 * the recorded items. Boxes and file dialogs are answered by scripts that read the fixture's
 * fields, and the tab's outside calls go through a replaceable global set of services. Both are
 * global state, so they are set before each test and put back after it.
 */
#include <QComboBox>
#include <QFrame>
#include <QSplitter>
#include <QHeaderView>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTableWidget>
#include <QTest>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "lab_send.h"
#include "test_files.h"
#include "temp_home.h"
#include "ui/animated_widgets.h"
#include "ui/big_order_tab.h"
#include "ui/big_order_tab_ui.h"
#include "ui/floating_bar.h"
#include "ui/main_window.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;
using ui::BigOrderTab;

namespace {

// Files and folders directly below `dir`, by name (empty for a missing folder).
std::set<std::string> names_in(const fs::path& dir)
{
    // Only one level is read, and folders count as names too, so a leftover empty folder shows up.
    // A missing folder and an empty one give the same result, which lets callers ask simply
    // whether anything is left.
    std::set<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> files_below(const fs::path& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return names;
    // Regular files are listed by their path relative to the folder, such as
    // "10x15/1.1_IMG_0001.jpg". Directories are skipped, so an empty subfolder does not show in
    // the result.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            names.insert(entry.path().lexically_relative(dir).string());
    return names;
}

} // namespace

// QtTest runs init and cleanup around each test function and around each data row, so every row
// starts with a new home folder, empty records and fresh services.
class TestBigOrderTab : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;
    // The root that make_school fills and take_in picks. It is not created by init; it appears
    // when a test writes the first file below it.
    fs::path _school;
    std::map<QString, int> _answers; // by box title; 0 otherwise
    // Each box the tab asks for, in order. Tests clear the list between steps so that index 0 is
    // the first box of the step they look at.
    QList<ui::prompt::BoxRequest> _boxes;
    QList<ui::prompt::FileRequest> _file_requests;
    // What every file dialog returns. An empty list plays the user pressing cancel.
    QStringList _picked;
    struct Append {
        fs::path folder;
        core::Json items;
        core::Json delta;
    };
    // Filled by the recording append_items instead of a manifest. A hand-over may call it on a
    // worker thread, so it is read after the hand-over has ended.
    QList<Append> _appends;

    // The parent of the staging folders. It should hold nothing once a batch has been cleared,
    // refused or handed over.
    fs::path work_root() const { return TempHome::data_dir() / "_work" / "big_order"; }

    // groups x pupils x formats x photos, "Группа N/Ученик M/<format>/IMG_000K.jpg".
    void make_school(int groups, int pupils, const QStringList& formats, int photos)
    {
        // Each file is 8 bytes long, "jpeg " plus three digits, as long as the numbers stay below
        // 10; the size limit tests count on this. The format is not part of the content, so the
        // same photo in two format folders has equal bytes.
        for (int g = 1; g <= groups; ++g)
            for (int p = 1; p <= pupils; ++p)
                for (const QString& format : formats)
                    for (int k = 1; k <= photos; ++k)
                        test_files::put(_school / ("Группа " + std::to_string(g)) / ("Ученик " + std::to_string(p)) /
                                            format.toStdString() / ("IMG_000" + std::to_string(k) + ".jpg"),
                                        "jpeg " + std::to_string(g) + std::to_string(p) + std::to_string(k));
    }

    void take_in(BigOrderTab& tab)
    {
        // The script reads this when the tab opens its folder dialog, so it must be set before the
        // slot is called.
        _picked = {QString::fromStdString(_school.string())};
        QSignalSpy ended(&tab, &BigOrderTab::intake_finished);
        tab._on_choose_folder();
        // The signal may already have come while the slot ran, in which case waiting for another
        // would time out. A failed check here leaves only this helper, and the calling test goes
        // on.
        QVERIFY(ended.count() == 1 || ended.wait(10000));
    }

    // Runs a hand-over ("Добавить" or sending) to its end.
    bool hand_over(BigOrderTab& tab, void (BigOrderTab::*action)())
    {
        // The spy is connected before the action so that a hand-over refused at once, within the
        // call, is still counted.
        QSignalSpy ended(&tab, &BigOrderTab::hand_over_finished);
        (tab.*action)();
        // A timeout gives false just like a refusal does, so tests that expect false also look at
        // the box to learn which refusal it was.
        if (ended.count() == 0 && !ended.wait(10000))
            return false;
        return ended[0][0].toBool();
    }

    void set_prices()
    {
        // Prices are keyed by format and mounting material, in whole roubles. Formats other than
        // these two stay without a price, and a school that holds one cannot be handed over with
        // this list.
        auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
        prices->photo[{"10x15", "none"}] = 20;
        prices->photo[{"15x20", "none"}] = 35;
        core::photo_prices::set_cached_prices_for_test(prices);
    }

    static QStringList table_rows(const BigOrderTab& tab)
    {
        QStringList rows;
        // One string per row, format, count and sum joined by bars, for example "10x15|8|160 руб".
        // Comparing the whole list also checks the order of the rows and that there are no extra
        // ones.
        for (int r = 0; r < tab.table->rowCount(); ++r)
            rows << tab.table->item(r, 0)->text() + "|" + tab.table->item(r, 1)->text() + "|" +
                        tab.table->item(r, 2)->text();
        return rows;
    }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        _school = _home->path() / "Школа 5";
        _answers.clear();
        _boxes.clear();
        _file_requests.clear();
        _appends.clear();
        _picked.clear();
        // The answer is looked up by title alone, so two boxes with the same title in one step get
        // the same answer. A title without an entry gets 0, the first button.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& request) {
            _boxes << request;
            const auto it = _answers.find(request.title);
            return it == _answers.end() ? 0 : it->second;
        });
        ui::prompt::set_file_script([this](const ui::prompt::FileRequest& request) {
            _file_requests << request;
            return _picked;
        });
        // The whole set is replaced first and single services are overridden after it; the other
        // way round the overrides would be lost.
        ui::big_order_tab_services() = ui::default_big_order_tab_services();
        // Reports success without writing a manifest, so most hand-over tests need not read one
        // back. Tests about the manifest itself put the default service in its place again.
        ui::big_order_tab_services().append_items = [this](const fs::path& folder, const core::Json& items,
                                                           const core::Json& delta) {
            _appends << Append{folder, items, delta};
            return true;
        };
        // Never the lab's address: a test that needs another list sets it.
        ui::big_order_tab_services().load_photo_prices = {};
    }

    void cleanup()
    {
        // Several tests install callbacks that capture their own local variables by reference.
        // Those variables are gone by the time this runs, so the callbacks must be dropped before
        // anything can call them again. It also runs after a failed test. The home folder goes
        // last, once nothing is set up to use it.
        ui::prompt::set_box_script({});
        ui::prompt::set_file_script({});
        ui::big_order_tab_services() = ui::default_big_order_tab_services();
        core::files::set_copy_fault_hook({});
        core::photo_prices::set_cached_prices_for_test(nullptr);
        _home.reset();
    }

    // ---- frame and modes

    void a_new_tab_is_idle_with_nothing_loaded()
    {
        BigOrderTab tab;
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
        QCOMPARE(tab.outer_stack->currentIndex(), 1);
        // The tab itself is never shown here, so isVisible would be false for everything.
        // isVisibleTo asks whether the widget would show if the tab did.
        QVERIFY(!tab.floating_bar->isVisibleTo(&tab));
        for (QPushButton* button : {static_cast<QPushButton*>(tab.btn_add), static_cast<QPushButton*>(tab.btn_send),
                                    tab.btn_export, tab.btn_clear}) {
            QVERIFY(!button->isVisibleTo(&tab));
            QVERIFY(!button->isEnabled());
        }
        QCOMPARE(tab.paper_combo->currentText(), QString("глянец"));
        QCOMPARE(tab.paper_combo->currentData().toString(), QString("fuji_glossy"));
        QCOMPARE(tab.total_label->text(), QString("Пакетов: 0, фото: 0, сумма: 0 руб"));
        QCOMPARE(tab.table->columnCount(), 3);
        QCOMPARE(tab.table->rowCount(), 0);
        QCOMPARE(tab.table->horizontalHeaderItem(0)->text(), QString("Формат"));
        QCOMPARE(tab.table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(tab.table->selectionMode(), QAbstractItemView::NoSelection);
        QVERIFY(tab.packages().empty());
        QVERIFY(!tab.root_folder() && !tab.order_folder() && !tab.batch_dir());
    }

    void modes_switch_the_same_widgets_each_time()
    {
        BigOrderTab tab;
        tab.resize(1200, 800);
        // The order of this list is the order of the expected values below: the idle page and the
        // choose button are the two that hide in the view, and the other eight show.
        const auto snapshot = [&] {
            QList<bool> shown;
            for (QWidget* w : std::initializer_list<QWidget*>{
                     tab.idle_widget, tab.main_splitter, static_cast<QWidget*>(tab.table), tab.right_frame,
                     tab.zone_calc, tab.zone_hint, static_cast<QWidget*>(tab.floating_bar),
                     static_cast<QWidget*>(tab.btn_format_big_order), static_cast<QWidget*>(tab.btn_add),
                     static_cast<QWidget*>(tab.btn_clear)})
                shown << w->isVisibleTo(&tab);
            return shown;
        };
        const QList<bool> idle = snapshot();
        tab.ui()->apply_view();
        const QList<bool> view = snapshot();
        QCOMPARE(view, QList<bool>({false, true, true, true, true, true, true, false, true, true}));
        QVERIFY(!tab.btn_add->isEnabled()); // no photos: shown but disabled
        // The bar is centred with all its buttons, not as it was before they showed.
        QVERIFY(std::abs(tab.floating_bar->geometry().center().x() - tab.width() / 2) <= 1);
        QVERIFY(tab.floating_bar->width() > tab.btn_add->sizeHint().width() * 3);
        // Puts the bar in the corner so that the second apply_view has something to correct. The
        // set of visible widgets must not change, but the bar has to be placed again.
        tab.floating_bar->move(0, 0);
        tab.ui()->apply_view();
        QCOMPARE(snapshot(), view);
        QVERIFY(tab.floating_bar->pos() != QPoint(0, 0));
        tab.ui()->apply_idle();
        // Applied twice on purpose: the second call must change nothing, and the result must equal
        // the state of a new tab.
        tab.ui()->apply_idle();
        QCOMPARE(snapshot(), idle);
        QCOMPARE(tab.outer_stack->currentIndex(), 1);
    }

    // ---- intake

    void intake_copies_into_staging_and_leaves_the_order_empty()
    {
        // Set before the intake, because the table and the total are priced as soon as the copy
        // ends. Without a list they show a note in place of a sum.
        set_prices();
        make_school(2, 2, {"10x15", "15x20"}, 2);
        // A file that is not a photo, lying right beside the photos. It must not be copied or
        // counted: 2 groups x 2 pupils x 2 formats x 2 photos give the 16 files expected below.
        test_files::put(_school / "Группа 1" / "Ученик 1" / "10x15" / "clip.mov", std::string(5000, 'v'));
        BigOrderTab tab;
        take_in(tab);

        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Готово"));
        // A package is a pupil, not a pupil and format: 2 groups x 2 pupils make 4, although each
        // of them has two format folders.
        QCOMPARE(_boxes[0].text, QString("Найдено пакетов: 4\nСкопировано файлов: 16"));
        QCOMPARE(_file_requests[0].title, QString("Выберите корневую папку заведения"));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::view);
        QVERIFY(tab.btn_add->isEnabled() && tab.btn_export->isEnabled());

        // The copy lies in its staging folder, named with the pupils' indexes.
        QVERIFY(tab.batch_dir());
        QCOMPARE(tab.batch_dir()->parent_path(), work_root());
        const std::set<std::string> copied = files_below(*tab.batch_dir());
        QCOMPARE(copied.size(), std::size_t(16));
        // The prefix is the group's number and the pupil's number within it, so photos of the same
        // name from different pupils can share one format folder.
        QVERIFY(copied.count("10x15/1.1_IMG_0001.jpg"));
        QVERIFY(copied.count("15x20/2.2_IMG_0002.jpg"));

        // No order is made before the hand-over.
        QVERIFY(!tab.order_folder());
        QVERIFY(!core::order_folder::get_current_order_folder());

        // Each format has 8 photos over the four pupils: 8 x 20 = 160 and 8 x 35 = 280, together
        // the 440 of the total.
        QCOMPARE(table_rows(tab), QStringList({"10x15|8|160 руб", "15x20|8|280 руб"}));
        QCOMPARE(tab.total_label->text(), QString("Пакетов: 4, фото: 16, сумма: 440 руб"));
        QCOMPARE(core::settings::get_last_dir(), _school.string());
    }

    void a_folder_without_the_structure_finds_nothing()
    {
        make_school(1, 1, {"10x15"}, 2);
        BigOrderTab tab;
        // The tree was built under the old root, so the chosen folder now holds
        // pupil/format/photo. That is one level short of group/pupil/format, and the intake finds
        // no package in it.
        _school = _school / "Группа 1"; // one level too deep
        take_in(tab);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Ничего не найдено"));
        QCOMPARE(_boxes[0].text, QString("В выбранной папке нет структуры Группа/Ученик/Формат с фото."));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
        QVERIFY(!core::order_folder::get_current_order_folder());
    }

    // The user cancels while the copy runs: the copy stops and its folder goes.
    void a_cancelled_intake_leaves_nothing_behind()
    {
        make_school(2, 3, {"10x15"}, 3);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic_bool entered{false};
        // Holds the copy inside its first file until the promise is fulfilled, so the cancel
        // surely arrives while the copy is running. Returning true lets the file be copied; false
        // would make it fail.
        core::files::set_copy_fault_hook([&](const fs::path&) {
            entered = true;
            released.wait();
            return true;
        });
        BigOrderTab tab;
        // take_in is not used here because it waits for the end of the intake, and this copy
        // cannot end before the test releases it.
        _picked = {QString::fromStdString(_school.string())};
        QSignalSpy ended(&tab, &BigOrderTab::intake_finished);
        tab._on_choose_folder();
        QTRY_VERIFY(entered.load());
        QVERIFY(tab.step_running());
        QPushButton* cancel = tab.step_dialog()->findChild<QPushButton*>();
        QVERIFY(cancel && cancel->text() == QString("Отмена"));
        cancel->click();
        // Released only after the cancel, so the copy thread finds the stop request when it goes
        // on.
        release.set_value();
        // No event loop runs between the click and this check, so the tab has to end the step
        // within the click and not wait for the copy thread to stop.
        QCOMPARE(ended.count(), 1);
        QVERIFY(!tab.step_running());
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
        QVERIFY(tab.packages().empty() && !tab.batch_dir());
        // The folder is removed a little later than the step ends, once the copy has let go of it,
        // so this is polled. Only then is the hook cleared, since the copy may still be inside it
        // before.
        QTRY_VERIFY(names_in(work_root()).empty());
        core::files::set_copy_fault_hook({});
        QVERIFY(_boxes.isEmpty());
        QVERIFY(!core::order_folder::get_current_order_folder());
    }

    void copy_errors_are_listed_data()
    {
        QTest::addColumn<int>("failing");
        QTest::addColumn<QString>("tail");
        QTest::newRow("one error, one line") << 1 << QString();
        QTest::newRow("five errors, five lines, no tail") << 5 << QString();
        QTest::newRow("seven errors, five lines and the rest counted") << 7 << QString("\n  ... и ещё 2");
    }

    // Failed photos are named, left out of the batch, and the hand-over waits
    // until the user has seen them and agrees.
    void copy_errors_are_listed()
    {
        QFETCH(int, failing);
        QFETCH(QString, tail);
        make_school(1, 8, {"10x15"}, 2);
        // The first `failing` pupils lose their second photo.
        core::files::set_copy_fault_hook([failing](const fs::path& target) {
            const std::string name = target.filename().string();
            // Copied names look like "1.3_IMG_0002.jpg", so the character at index 2 is the
            // pupil's digit; this holds with one group and at most 9 pupils. With failing = 5 the
            // second photos of pupils 1 to 5 fail, and those of 6 to 8 are copied.
            return !(name.find("IMG_0002") != std::string::npos && name[2] - '0' <= failing);
        });
        BigOrderTab tab;
        take_in(tab);
        core::files::set_copy_fault_hook({});

        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Готово с ошибками"));
        const QString head =
            QString("Найдено пакетов: 8\nСкопировано файлов: %1\nОшибок: %2\n\n").arg(16 - failing).arg(failing);
        QVERIFY2(_boxes[0].text.startsWith(head), qPrintable(_boxes[0].text));
        QVERIFY(_boxes[0].text.endsWith(tail));
        // One line per file: its name and the reason, the paths only in the log.
        const QStringList lines = _boxes[0].text.mid(head.size()).chopped(tail.size()).split('\n');
        QCOMPARE(lines, QStringList(std::min(failing, 5), "  • IMG_0002.jpg: ошибка ввода-вывода"));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::view);

        // What is shown and handed over is what was copied.
        QCOMPARE(table_rows(tab), QStringList({QString("10x15|%1|цены не загружены").arg(16 - failing)}));
        QCOMPARE(tab.missing().size(), std::size_t(failing));

        // Without prices the hand-over would be refused for that reason, and the question about
        // the missing photos could not be tested by itself.
        set_prices();
        _boxes.clear();
        _answers["Не все фото скопированы"] = 1; // "Нет"
        QVERIFY(!hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(_boxes.size(), 1);
        QVERIFY(_boxes[0].text.startsWith(QString("Эти фото не скопированы и не войдут в заказ (%1):\n\n"
                                                  "  • Группа 1/Ученик 1/10x15/IMG_0002.jpg: ")
                                              .arg(failing)));
        // The refusal is the preselected button, so confirming the box without reading it does not
        // drop photos from the order.
        QCOMPARE(_boxes[0].default_index, 1);
        QVERIFY(_appends.isEmpty());
        // Saying no keeps the batch staged. All 8 packages are still there, because each pupil has
        // at least one photo that was copied.
        QCOMPARE(tab.packages().size(), std::size_t(8));

        _boxes.clear();
        _answers["Не все фото скопированы"] = 0;
        // Stands for a box closed without choosing a button. The batch is in the order by then, so
        // the hand-over still counts as a success.
        _answers["Добавить в заказ"] = -1;
        QVERIFY(hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(_appends.size(), 1);
        qint64 quantity = 0;
        for (const core::Json& item : _appends[0].items)
            quantity += item["quantity"].get<qint64>();
        QCOMPARE(quantity, qint64(16 - failing));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
    }

    // Two cameras' IMG_0001.jpg and a 10х15 folder written with the Cyrillic
    // letter beside 10x15: every photo keeps a copy of its own, counted once,
    // in one item.
    void same_named_photos_get_copies_of_their_own()
    {
        const fs::path pupil = _school / "1А" / "Иванов";
        test_files::put(pupil / "10x15" / "camera1" / "IMG_0001.jpg", "one");
        test_files::put(pupil / "10x15" / "camera2" / "IMG_0001.jpg", "two");
        // The folder name carries spaces at both ends and the Cyrillic letter in place of the
        // Latin x. Both differences have to be evened out for the photo to land in 10x15.
        test_files::put(pupil / " 10\u044515 " / "IMG_0001.jpg", "three");
        BigOrderTab tab;
        take_in(tab);
        QCOMPARE(_boxes[0].text, QString("Найдено пакетов: 1\nСкопировано файлов: 3"));
        const fs::path folder = *tab.batch_dir() / "10x15";
        QCOMPARE(names_in(folder),
                 std::set<std::string>({"1.1_IMG_0001.jpg", "1.1_IMG_0001_2.jpg", "1.1_IMG_0001_3.jpg"}));
        std::set<std::string> contents;
        // Only the set of contents is compared, not which name got which photo. Three different
        // contents prove that no copy overwrote another.
        for (const std::string& name : names_in(folder))
            contents.insert(test_files::text_of(folder / name));
        QCOMPARE(contents, std::set<std::string>({"one", "two", "three"}));
        QCOMPARE(table_rows(tab), QStringList({"10x15|3|цены не загружены"}));
        QCOMPARE(tab.total_label->text(), QString("Пакетов: 1, фото: 3, сумма: цены не загружены"));
        const core::Json manifest = tab._build_manifest();
        QCOMPARE(manifest["items"].size(), std::size_t(1));
        QCOMPARE(manifest["items"][0]["quantity"].get<int>(), 3);
    }

    void the_size_limit_counts_the_photos_only_data()
    {
        // Bytes left below the limit after the batch has joined the order; -1 means that it is one
        // byte over.
        QTest::addColumn<qint64>("spare");
        QTest::addColumn<bool>("taken");
        QTest::newRow("exactly the limit passes") << qint64(0) << true;
        QTest::newRow("one byte more is refused") << qint64(-1) << false;
    }

    void the_size_limit_counts_the_photos_only()
    {
        QFETCH(qint64, spare);
        QFETCH(bool, taken);
        make_school(1, 1, {"10x15"}, 2); // 2 x 8 bytes of photos
        // A large video beside the photos is not part of the batch.
        const fs::path video = test_files::put(_school / "Группа 1" / "Ученик 1" / "clip.mov", "");
        // Twice the limit by itself, so the intake would be refused in both rows if the video were
        // counted. The file is only stretched to its size, with nothing written into it.
        fs::resize_file(video, 2 * core::order_folder::MAX_ORDER_SIZE);
        const auto order = core::order_folder::create_order_folder();
        // The limit is checked against the current order, so the order has to be marked current
        // before its size can matter.
        core::order_folder::set_current_order_folder(order->filename().string());
        const fs::path held = test_files::put(*order / "photo_001" / "big.jpg", "");
        // The batch is 16 bytes. With spare 0 the order holds the limit less 16 and the sum is
        // exactly the limit, which passes; with spare -1 it holds one byte more and the sum is the
        // limit plus 1.
        fs::resize_file(held, core::order_folder::MAX_ORDER_SIZE - 16 + static_cast<std::uintmax_t>(-spare));
        BigOrderTab tab;
        take_in(tab);
        QCOMPARE(_boxes.size(), 1);
        if (taken) {
            QCOMPARE(_boxes[0].title, QString("Готово"));
            QCOMPARE(tab.mode(), BigOrderTab::Mode::view);
            return;
        }
        QCOMPARE(_boxes[0].title, QString("Лимит заказа"));
        // The sizes are rounded for display, so an order a few bytes below the limit reads 3.00
        // and a batch of 16 bytes reads 0.00.
        QCOMPARE(_boxes[0].text, QString("Заказ достигнет лимита 3.0 ГБ.\n\nТекущий: 3.00 ГБ\nПартия: 0.00 ГБ\n\n"
                                         "Отправьте текущий заказ и создайте новый."));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
        QVERIFY(tab.packages().empty() && !tab.root_folder());
        QVERIFY(names_in(work_root()).empty());
    }

    // ---- contents list

    void the_contents_list_is_utf8_with_a_byte_order_mark()
    {
        test_files::put(_school / "Группа 1" / "Аня" / "10x15" / "a.jpg");
        test_files::put(_school / "Группа 1" / "Аня" / "10x15" / "b.jpg");
        test_files::put(_school / "Группа 1" / "Аня" / "15x20" / "c.jpg");
        test_files::put(_school / "Группа 1" / "Борис" / "20x30" / "d.jpg");
        test_files::put(_school / "Группа 2" / "Вера" / "30x45" / "e.jpg");
        BigOrderTab tab;
        take_in(tab);
        _boxes.clear();

        const fs::path target = _home->path() / "Список.txt";
        // A file already at the target must be replaced whole; any rest of the old text would
        // break the comparison below.
        test_files::put(target, "old");
        _picked = {QString::fromStdString(target.string())};
        tab._on_export_list();
        QCOMPARE(_file_requests.last().title, QString("Сохранить список вложений"));
        // The proposed file name travels in the request's dir field.
        QCOMPARE(_file_requests.last().dir, QString("Список_вложений.txt"));
        QCOMPARE(_file_requests.last().filter, QString("Текстовые файлы (*.txt)"));
        // Formats start in one column within a group, two spaces after its longest name: "Аня"
        // gets 4 spaces and "Борис" 2, both reaching column 7. The second group is measured by
        // itself, so "Вера" gets 2. Widths are counted in characters, not in UTF-8 bytes.
        QCOMPARE(test_files::text_of(target), std::string("\xEF\xBB\xBF"
                                                          "Гр1.\n"
                                                          "Аня    10x15 - 2шт, 15x20 - 1шт\n"
                                                          "Борис  20x30 - 1шт\n"
                                                          "Гр2.\n"
                                                          "Вера  30x45 - 1шт\n"));
        QCOMPARE(_boxes.last().title, QString("Готово"));
        QCOMPARE(_boxes.last().text, "Список сохранён:\n" + _picked[0]);

        // Cancelled: nothing written, nothing said.
        _boxes.clear();
        _picked.clear();
        tab._on_export_list();
        QVERIFY(_boxes.isEmpty());

        // A folder where the file must go.
        const fs::path blocked = _home->path() / "busy.txt";
        // A directory of that name cannot be opened for writing as a file, which gives a failure
        // that needs no change of permissions.
        fs::create_directories(blocked);
        _picked = {QString::fromStdString(blocked.string())};
        tab._on_export_list();
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Ошибка"));
        QVERIFY(_boxes[0].text.startsWith("Не удалось сохранить: "));
    }

    // ---- clearing

    void clearing_removes_the_staging_copy()
    {
        make_school(1, 2, {"10x15"}, 1);
        BigOrderTab tab;
        take_in(tab);
        // Kept aside because the tab forgets its batch folder when it is cleared.
        const fs::path staging = *tab.batch_dir();
        _boxes.clear();
        QSignalSpy cleared(&tab, &BigOrderTab::clear_finished);
        tab._on_clear();
        // wait succeeds only for a signal that comes after it starts, so this also requires the
        // clearing to end in a later turn of the event loop and not inside _on_clear.
        QVERIFY(cleared.wait(5000));
        QVERIFY(!fs::exists(staging));
        QVERIFY(!core::order_folder::get_current_order_folder());
        QVERIFY(_boxes.isEmpty());
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
        QVERIFY(tab.packages().empty() && !tab.batch_dir() && !tab.order_folder());
        QCOMPARE(tab.total_label->text(), QString("Пакетов: 0, фото: 0, сумма: 0 руб"));
    }

    // ---- hand-over

    void items_are_one_per_pupil_and_format()
    {
        set_prices();
        test_files::put(_school / "1" / "a" / "10x15" / "1.jpg");
        test_files::put(_school / "1" / "a" / "10x15" / "2.jpg");
        test_files::put(_school / "1" / "a" / "10x15" / "3.jpg");
        test_files::put(_school / "1" / "a" / "15x20" / "1.jpg");
        test_files::put(_school / "1" / "a" / "15x20" / "2.jpg");
        for (const char* n : {"1", "2", "3", "4"})
            test_files::put(_school / "1" / "b" / "10x15" / (std::string(n) + ".jpg"));
        BigOrderTab tab;
        take_in(tab);
        // The paper is chosen after the intake, and still reaches the items as fuji_lustre: it is
        // read at the hand-over.
        tab.paper_combo->setCurrentIndex(1);
        _answers["Добавить в заказ"] = -1;
        QVERIFY(hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(_appends.size(), 1);
        const core::Json& items = _appends[0].items;
        QCOMPARE(items.size(), std::size_t(3));
        // Compared as text, so the order of the keys and the number types count as well as the
        // values. The total is 3 photos x 20 = 60.
        QCOMPARE(core::dump_compact(items[0]),
                 std::string(R"({"type":"photo","batch_folder":"big_order_001","folder_name":"10x15",)"
                             R"("format":"10x15","package_index":"1.1","package_name":"a","material":"none",)"
                             R"("paper_type":"fuji_lustre","quantity":3,"unit_price":20,"total_price":60})"));
        QCOMPARE(items[1]["total_price"].get<int>(), 70);
        QCOMPARE(items[2]["package_index"].get<std::string>(), std::string("1.2"));
        QCOMPARE(items[2]["total_price"].get<int>(), 80);
        // The delta is the sum of the three items: 60 + 70 (2 x 35) + 80 (4 x 20) = 210.
        QCOMPARE(_appends[0].delta.get<int>(), 210);
        QCOMPARE(tab.paper_combo->currentIndex(), 1); // the choice stays

        // The copy moved into the order with its items; the staging folder is gone.
        const fs::path batch = *tab.order_folder() / "big_order_001";
        // 3 + 2 photos of the first pupil and 4 of the second.
        QCOMPARE(files_below(batch).size(), std::size_t(9));
        QVERIFY(files_below(batch).count("10x15/1.2_4.jpg"));
        QVERIFY(names_in(work_root()).empty());
        QVERIFY(tab.packages().empty() && !tab.batch_dir());
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
    }

    // A school of 2 groups x 3 pupils x 2 formats reaches the order's manifest
    // as one photo item per pupil and format, beside what the order held.
    void a_school_reaches_the_orders_manifest()
    {
        set_prices();
        make_school(2, 3, {"10x15", "15x20"}, 2);
        // The real service goes back in, because this test reads the manifest from disk after the
        // hand-over.
        ui::big_order_tab_services().append_items = ui::default_big_order_tab_services().append_items;
        const auto order = core::order_folder::create_order_folder();
        core::order_folder::set_current_order_folder(order->filename().string());
        core::Json earlier = core::order_manifest::empty_manifest();
        // A foreign item with its own price, to show that the hand-over adds to what is there and
        // neither replaces it nor recomputes it.
        earlier["items"].push_back({{"type", "canvas"}, {"total_price", 500}});
        earlier["price_total"] = 500;
        QVERIFY(core::order_manifest::save_manifest(*order, earlier));
        BigOrderTab tab;
        take_in(tab);
        _answers["Добавить в заказ"] = 3; // "🏫 Большая загрузка"
        QVERIFY(hand_over(tab, &BigOrderTab::_on_add_to_order));

        const core::Json manifest = core::order_manifest::load_manifest(*order);
        // The canvas item plus 2 groups x 3 pupils x 2 formats = 13.
        QCOMPARE(manifest["items"].size(), std::size_t(13));
        // Each of the 6 pupils costs 2 x 20 + 2 x 35 = 110, so the order rises from 500 to 1160.
        QCOMPARE(manifest["price_total"].get<int>(), 500 + 6 * (2 * 20 + 2 * 35));
        QStringList keys;
        // Starts at 1 to pass over the canvas item; the school's items are appended after it,
        // sorted by group, pupil and then format.
        for (std::size_t i = 1; i < manifest["items"].size(); ++i) {
            const core::Json& item = manifest["items"][i];
            keys << QString::fromStdString(item["package_index"].get<std::string>() + "/" +
                                           item["format"].get<std::string>());
            QCOMPARE(item["quantity"].get<int>(), 2);
            QCOMPARE(item["batch_folder"].get<std::string>(), std::string("big_order_001"));
            // Rebuilds the path from the item's own fields, so the manifest and the files on disk
            // are checked against each other.
            const fs::path first = *order / "big_order_001" / item["folder_name"].get<std::string>() /
                                   (item["package_index"].get<std::string>() + "_IMG_0001.jpg");
            QVERIFY(fs::is_regular_file(first));
        }
        QCOMPARE(keys, QStringList({"1.1/10x15", "1.1/15x20", "1.2/10x15", "1.2/15x20", "1.3/10x15", "1.3/15x20",
                                    "2.1/10x15", "2.1/15x20", "2.2/10x15", "2.2/15x20", "2.3/10x15", "2.3/15x20"}));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
    }

    void a_manifest_not_written_takes_the_copy_back()
    {
        set_prices();
        make_school(1, 2, {"10x15"}, 2);
        const fs::path order = *core::order_folder::create_order_folder();
        core::order_folder::set_current_order_folder(order.filename().string());
        BigOrderTab tab;
        take_in(tab);
        const fs::path staging = *tab.batch_dir();
        _boxes.clear();
        // A manifest that exists but cannot be read is never overwritten.
        ui::big_order_tab_services().append_items = ui::default_big_order_tab_services().append_items;
        // A directory in the manifest's place: the name exists, but it can be neither read nor
        // written as a file.
        fs::create_directories(order / "manifest.json");
        int flows = 0;
        // Counts the calls and never answers; after a failed hand-over the order must not be sent,
        // so the count has to stay 0.
        ui::big_order_tab_services().open_order_flow = [&](QWidget*, std::function<void(bool)>) { ++flows; };
        QVERIFY(!hand_over(tab, &BigOrderTab::_on_send));
        QCOMPARE(flows, 0);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Ошибка"));
        QCOMPARE(_boxes[0].text, QString("Не удалось записать манифест."));
        // The same path as before the attempt, with all 4 files, so the user can try again without
        // a new intake.
        QCOMPARE(tab.batch_dir(), std::optional<fs::path>(staging));
        QCOMPARE(files_below(staging).size(), std::size_t(4));
        QCOMPARE(names_in(order), std::set<std::string>({"manifest.json"}));
        // This order existed before the hand-over, so it stays and remains current; only the
        // big_order_001 folder is taken out of it.
        QCOMPARE(core::order_folder::get_current_order_folder(), std::optional<fs::path>(order));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::view);
        QCOMPARE(tab.table->rowCount(), 1);
    }

    // A hand-over that fails takes back the order it made: no empty order is
    // left marked current, and the copy stays staged for the next try.
    void a_failed_hand_over_leaves_no_order_of_its_own()
    {
        set_prices();
        make_school(1, 2, {"10x15"}, 2);
        BigOrderTab tab;
        take_in(tab);
        const fs::path staging = *tab.batch_dir();
        _boxes.clear();
        // Keeps the recording service from init for the second attempt, which has to succeed.
        const auto recorded = ui::big_order_tab_services().append_items;
        ui::big_order_tab_services().append_items = [](const fs::path&, const core::Json&, const core::Json&) {
            return false;
        };
        QVERIFY(!hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].text, QString("Не удалось записать манифест."));
        // No order was current at the start, so the hand-over made one of its own, and both that
        // folder and the current mark must be gone again.
        QVERIFY(!core::order_folder::get_current_order_folder());
        QCOMPARE(names_in(TempHome::data_dir() / "orders"), std::set<std::string>());
        QVERIFY(!tab.order_folder());
        QCOMPARE(files_below(staging).size(), std::size_t(4));

        ui::big_order_tab_services().append_items = recorded;
        _answers["Добавить в заказ"] = -1;
        QVERIFY(hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(core::order_folder::get_current_order_folder(), tab.order_folder());
        QCOMPARE(files_below(*tab.order_folder() / "big_order_001").size(), std::size_t(4));
    }

    void a_school_over_the_limit_by_itself_is_refused_data()
    {
        QTest::addColumn<bool>("empty_order");
        QTest::newRow("no current order") << false;
        QTest::newRow("an empty current order") << true;
    }

    // A school that alone passes the limit can join no order: it is refused
    // before anything is copied, whether or not an order is current.
    void a_school_over_the_limit_by_itself_is_refused()
    {
        QFETCH(bool, empty_order);
        make_school(1, 1, {"10x15"}, 1);
        const fs::path photo = _school / "Группа 1" / "Ученик 1" / "10x15" / "IMG_0001.jpg";
        // The limit is 3 GiB, so a sixth is 0.5 GiB and seven of them are 3.5 GiB. One photo is
        // enough to pass the limit with nothing else in the order.
        fs::resize_file(photo, core::order_folder::MAX_ORDER_SIZE / 6 * 7); // 3.5 GiB, sparse
        if (empty_order)
            core::order_folder::set_current_order_folder(
                core::order_folder::create_order_folder()->filename().string());
        // A copy that starts fails at once rather than writing gigabytes.
        core::files::set_copy_fault_hook([](const fs::path&) { return false; });
        BigOrderTab tab;
        take_in(tab);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Лимит заказа"));
        // The advice differs from that for a full order: sending the current order would not help
        // here, so the box tells the user to split the school.
        QCOMPARE(_boxes[0].text, QString("Заказ достигнет лимита 3.0 ГБ.\n\nТекущий: 0.00 ГБ\nПартия: 3.50 ГБ\n\n"
                                         "Партия больше лимита сама по себе: разделите её на несколько заказов."));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
        QVERIFY(names_in(work_root()).empty());
        // An order that was current before stays current, and the refusal does not make one where
        // there was none.
        QCOMPARE(core::order_folder::get_current_order_folder().has_value(), empty_order);
    }

    void a_staged_school_goes_to_the_order_of_the_moment_data()
    {
        QTest::addColumn<bool>("another");
        QTest::newRow("the order was sent: a new one") << false;
        QTest::newRow("another order became current") << true;
    }

    // The staged copy is whole: the order it was staged beside is gone, so it
    // joins the current order, or a new one.
    void a_staged_school_goes_to_the_order_of_the_moment()
    {
        set_prices();
        QFETCH(bool, another);
        make_school(1, 1, {"10x15"}, 1);
        const fs::path staged_beside = *core::order_folder::create_order_folder();
        core::order_folder::set_current_order_folder(staged_beside.filename().string());
        BigOrderTab tab;
        take_in(tab);
        // Does by hand what is left after an order has been sent: its folder is gone and no order
        // is current, while the staged copy still waits in the tab.
        core::order_folder::delete_order_folder(staged_beside);
        core::order_folder::clear_current_order_folder();
        std::optional<fs::path> other;
        if (another) {
            other = core::order_folder::create_order_folder();
            core::order_folder::set_current_order_folder(other->filename().string());
        }
        _boxes.clear();
        _answers["Добавить в заказ"] = -1;
        QVERIFY(hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(_appends.size(), 1);
        const auto current = core::order_folder::get_current_order_folder();
        QVERIFY(current && fs::is_directory(*current));
        if (another)
            QCOMPARE(*current, *other);
        // The folder given to the recording service is the one that is current after the
        // hand-over, so items and photos go to the same order.
        QCOMPARE(_appends[0].folder, *current);
        QCOMPARE(files_below(*current / "big_order_001"), std::set<std::string>({"10x15/1.1_IMG_0001.jpg"}));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Добавить в заказ"));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
    }

    // The school joins the order at the hand-over, so the limit is checked
    // there too: the order may have grown since the intake.
    void the_size_limit_holds_at_the_hand_over()
    {
        set_prices();
        make_school(1, 1, {"10x15"}, 2); // 2 x 8 bytes of photos
        BigOrderTab tab;
        take_in(tab);
        // The order is made after the intake, so the check at the intake could not see it, and
        // only the one at the hand-over can refuse.
        const fs::path order = *core::order_folder::create_order_folder();
        core::order_folder::set_current_order_folder(order.filename().string());
        const fs::path held = test_files::put(order / "photo_001" / "big.jpg", "");
        // The limit less 15 plus the 16 bytes of the batch is one byte too many. Below, the limit
        // less 16 makes the sum exactly the limit.
        fs::resize_file(held, core::order_folder::MAX_ORDER_SIZE - 15);
        _boxes.clear();
        QVERIFY(!hand_over(tab, &BigOrderTab::_on_send));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Лимит заказа"));
        QCOMPARE(_boxes[0].text, QString("Заказ достигнет лимита 3.0 ГБ.\n\nТекущий: 3.00 ГБ\nПартия: 0.00 ГБ\n\n"
                                         "Отправьте текущий заказ и создайте новый."));
        QVERIFY(_appends.isEmpty());
        QCOMPARE(tab.mode(), BigOrderTab::Mode::view);
        // A refusal here keeps the staged copy and the view, unlike one at the intake, so the same
        // batch can be tried again below.
        QCOMPARE(files_below(*tab.batch_dir()).size(), std::size_t(2));
        QCOMPARE(names_in(order), std::set<std::string>({"photo_001"}));

        // One byte less and the school goes in.
        fs::resize_file(held, core::order_folder::MAX_ORDER_SIZE - 16);
        _answers["Добавить в заказ"] = -1;
        QVERIFY(hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(_appends.size(), 1);
    }

    // When every copy failed there is nothing to show: the copy goes, the
    // tab is free for the next folder and says why.
    void an_intake_that_copied_nothing_goes_back_to_the_start()
    {
        make_school(1, 2, {"10x15"}, 1);
        // Makes every copy fail, whatever the target is.
        core::files::set_copy_fault_hook([](const fs::path&) { return false; });
        BigOrderTab tab;
        take_in(tab);
        core::files::set_copy_fault_hook({});
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Фото не скопированы"));
        QCOMPARE(_boxes[0].text, QString("Найдено пакетов: 2\nНе удалось скопировать ни одного фото.\n\n"
                                         "  • IMG_0001.jpg: ошибка ввода-вывода\n"
                                         "  • IMG_0001.jpg: ошибка ввода-вывода"));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
        QCOMPARE(tab.outer_stack->currentIndex(), 1);
        QVERIFY(tab.packages().empty() && !tab.batch_dir());
        QTRY_VERIFY(names_in(work_root()).empty());
        // The next intake runs.
        _boxes.clear();
        // The hook has been removed by now, so the same folder is taken in completely. The tab
        // must have kept nothing from the failed attempt that would block a new one.
        take_in(tab);
        QCOMPARE(_boxes[0].title, QString("Готово"));
        QCOMPARE(tab.mode(), BigOrderTab::Mode::view);
    }

    // A school goes from its folder tree through the real window to the
    // stand-in, which records one photo item per pupil and format and
    // receives every copied photo under big_order_001.
    void a_school_goes_from_the_window_to_the_lab()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab_send::sign_in(lab);
        ui::big_order_tab_services() = ui::default_big_order_tab_services();
        QVERIFY(lab_send::use_stand_in_photo_prices());
        make_school(2, 2, {"10x15", "15x20"}, 2);
        _picked = {QString::fromStdString(_school.string())};

        // Answers the dialogs of the sending flow; the text given here is the order name that the
        // lab is found to hold at the end.
        lab_send::DialogDriver driver(QStringLiteral("Школа 5, выпуск"));
        {
            ui::MainWindow window;
            QVERIFY(lab_send::show_page(window, "big_order"));
            BigOrderTab& tab = *window.big_order_tab;
            QVERIFY(tab.isVisible());

            QSignalSpy ended(&tab, &BigOrderTab::intake_finished);
            // Goes through a real click, not the slot, so the button's connection is tested too.
            // The folder dialog is still answered by the script.
            QTest::mouseClick(tab.btn_format_big_order, Qt::LeftButton);
            QVERIFY(ended.count() == 1 || ended.wait(20000));
            QCOMPARE(tab.mode(), BigOrderTab::Mode::view);
            QCOMPARE(table_rows(tab), QStringList({"10x15|8|200 руб", "15x20|8|360 руб"}));
            tab.paper_combo->setFocus();
            // One step down from glossy to lustre. The choice must show up in the items' paper
            // type and in the folder name within the archive.
            QTest::keyClick(tab.paper_combo, Qt::Key_Down);
            QCOMPARE(tab.paper_combo->currentData().toString(), QString("fuji_lustre"));

            QSignalSpy flow(&window, &ui::MainWindow::order_flow_finished);
            QVERIFY(tab.btn_send->isVisible() && tab.btn_send->isEnabled());
            QTest::mouseClick(tab.btn_send, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(flow.count() == 1, 60000);
            QCOMPARE(flow[0][0].toBool(), true);
            QCOMPARE(tab.mode(), BigOrderTab::Mode::idle);
            // A sent order is no longer current, so the next batch starts a new one.
            QVERIFY(!core::order_folder::get_current_order_folder());
        }
        QVERIFY(std::any_of(_boxes.begin(), _boxes.end(), [](const auto& box) { return box.title == "Отправлено"; }));

        const core::Json order = lab_send::last_order(lab);
        QVERIFY(order.is_object());
        QCOMPARE(order["order_name"].get<std::string>(), std::string("Школа 5, выпуск"));
        // 200 + 360, the same sum as the tab's two rows, now as recorded by the lab.
        QCOMPARE(order["price_total"].get<long long>(), 560LL);
        QCOMPARE(lab_send::item_lines(order, {"package_index", "package_name", "format", "paper_type", "quantity",
                                              "unit_price", "total_price"}),
                 QStringList({"1.1|Ученик 1|10x15|fuji_lustre|2|25|50", "1.1|Ученик 1|15x20|fuji_lustre|2|45|90",
                              "1.2|Ученик 2|10x15|fuji_lustre|2|25|50", "1.2|Ученик 2|15x20|fuji_lustre|2|45|90",
                              "2.1|Ученик 1|10x15|fuji_lustre|2|25|50", "2.1|Ученик 1|15x20|fuji_lustre|2|45|90",
                              "2.2|Ученик 2|10x15|fuji_lustre|2|25|50", "2.2|Ученик 2|15x20|fuji_lustre|2|45|90"}));
        // Every photo reached the lab, named with its pupil's index.
        QStringList expected{"_заказ.txt"};
        for (const char* format : {"10x15", "15x20"})
            for (const char* pupil : {"1.1", "1.2", "2.1", "2.2"})
                for (const char* photo : {"IMG_0001.jpg", "IMG_0002.jpg"})
                    expected << QString("big_order1_lustre/%1/%2_%3").arg(format, pupil, photo);
        QCOMPARE(lab_send::archive_files(lab, order), expected);
        // cleanup restores only the big order tab's services, so those of the shell are put back
        // here.
        ui::shell_services() = ui::default_shell_services();
    }

    void sending_hands_over_then_runs_the_order_flow()
    {
        set_prices();
        make_school(1, 1, {"10x15"}, 1);
        BigOrderTab tab;
        take_in(tab);
        int flows = 0;
        // Stands in for the sending dialogs and reports success at once, within the call. The
        // parent must be the tab itself, and the batch must have been recorded before the flow
        // opens.
        ui::big_order_tab_services().open_order_flow = [&](QWidget* from, std::function<void(bool)> done) {
            QCOMPARE(from, static_cast<QWidget*>(&tab));
            QCOMPARE(_appends.size(), 1); // the batch is in the order first
            ++flows;
            done(true);
        };
        QVERIFY(hand_over(tab, &BigOrderTab::_on_send));
        QCOMPARE(flows, 1);
        // After a successful send the tab forgets the order it handed the batch to.
        QVERIFY(!tab.order_folder());
        // Without a batch the flow starts at once.
        tab._on_send();
        QCOMPARE(flows, 2);
        QCOMPARE(_appends.size(), 1);
    }

    // The hand-over is disk work: it runs on the disk pool under the step
    // dialog, and the tab's buttons do nothing until it has ended.
    void the_hand_over_runs_as_a_job_under_the_step_dialog()
    {
        set_prices();
        make_school(1, 2, {"10x15"}, 1);
        BigOrderTab tab;
        take_in(tab);
        const fs::path staging = *tab.batch_dir();
        _boxes.clear();
        std::promise<void> go;
        std::shared_future<void> gate = go.get_future().share();
        std::atomic_bool checking{false};
        // The size check is the point where the job is held, which gives the test time to look at
        // the step dialog. The wait ends by itself after 20 seconds, so a test that fails before
        // opening the gate does not leave the worker blocked for good.
        ui::big_order_tab_services().check_order_size = [&, gate](std::uint64_t size) {
            checking = true;
            gate.wait_for(std::chrono::seconds(20));
            return core::order_folder::check_order_size_limit(size);
        };
        QThread* appended_on = nullptr;
        ui::big_order_tab_services().append_items = [&](const fs::path& folder, const core::Json& items,
                                                        const core::Json& delta) {
            // Remembers the thread that recorded the items; it must differ from the tab's own, or
            // the window would freeze during the disk work.
            appended_on = QThread::currentThread();
            _appends << Append{folder, items, delta};
            return true;
        };
        QSignalSpy ended(&tab, &BigOrderTab::hand_over_finished);
        QSignalSpy cleared(&tab, &BigOrderTab::clear_finished);
        _answers["Добавить в заказ"] = -1;
        tab._on_add_to_order();
        QTRY_VERIFY_WITH_TIMEOUT(checking.load(), 10000);
        QVERIFY(tab.step_running());
        QCOMPARE(tab.step_dialog()->windowTitle(), QString("Заказ"));
        QCOMPARE(tab.step_dialog()->labelText(), QString("Сохранение партии в заказ..."));
        // A second press and "Очистить сад" meanwhile do nothing.
        tab.btn_add->click();
        tab.btn_clear->click();
        go.set_value();
        QVERIFY(ended.wait(10000));
        QCOMPARE(ended.count(), 1);
        QVERIFY(ended[0][0].toBool());
        QCOMPARE(cleared.count(), 0);
        QVERIFY(!tab.step_running());
        QCOMPARE(_appends.size(), 1);
        QVERIFY(appended_on && appended_on != tab.thread());
        QVERIFY(!fs::exists(staging));
        QCOMPARE(files_below(*tab.order_folder() / "big_order_001").size(), std::size_t(2));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Добавить в заказ"));
    }

    // A list the lab refused is not blamed on the connection.
    void a_refused_price_list_is_told_as_the_labs_answer()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab.install();
        lab.add_fault(core::Json{{"path", "/api/photo-prices"}, {"status", 503}, {"body", "{}"}, {"times", -1}});
        // A list left in the cache would make a request unnecessary, and the refusal would never
        // be seen.
        core::photo_prices::set_cached_prices_for_test(nullptr);
        // init leaves the loader empty, so the real one is put back; its requests go to the
        // fixture, which answers this path with 503.
        ui::big_order_tab_services().load_photo_prices = ui::default_big_order_tab_services().load_photo_prices;
        make_school(1, 1, {"10x15"}, 1);
        BigOrderTab tab;
        take_in(tab);
        // The intake starts a load of its own. It has to end first, so that the box examined below
        // comes from the press and not from that load.
        QTRY_VERIFY_WITH_TIMEOUT(!tab.prices_loading(), 15000);
        _boxes.clear();
        QVERIFY(!hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Цены не загружены"));
        QCOMPARE(_boxes[0].text, QString("Цены фотопечати не загружены, поэтому партию нельзя оценить.\n\n"
                                         "Сервер ответил с кодом 503. Попробуйте ещё раз позже."));
    }

    // Without the photo price list no school goes in at 0 ₽: a press waits
    // for a load under the step dialog; one that brings no list refuses, one
    // that brings it lets the school in, priced. A list without one of the
    // school's formats names it and is not asked for again.
    void a_school_is_never_priced_at_0()
    {
        make_school(1, 1, {"10x15", "20x30"}, 1);
        std::atomic_int loads{0};
        std::atomic_int bring{0}; // 0: nothing, 1: no 20x30, 2: both formats
        // Counts each request and, as bring says, leaves the cache alone or fills it with a
        // partial or a complete list. The counters are atomic because the loader may be called
        // away from the test's thread.
        ui::big_order_tab_services().load_photo_prices = [&](core::StopFlag) {
            ++loads;
            if (bring == 0)
                return;
            auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
            prices->photo[{"10x15", "none"}] = 20;
            if (bring == 2)
                prices->photo[{"20x30", "none"}] = 60;
            core::photo_prices::set_cached_prices_for_test(prices);
        };
        BigOrderTab tab;
        take_in(tab);
        QTRY_COMPARE(loads.load(), 1); // asked for at the intake
        QTRY_VERIFY(!tab.prices_loading());
        _boxes.clear();
        QVERIFY(!hand_over(tab, &BigOrderTab::_on_add_to_order));
        // The first load brought nothing, so the press asks once more before it refuses.
        QCOMPARE(loads.load(), 2);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Цены не загружены"));
        QCOMPARE(_boxes[0].text, QString("Цены фотопечати не загружены, поэтому партию нельзя оценить.\n\n"
                                         "Проверьте подключение к интернету и попробуйте ещё раз."));

        // The third load brings a list, but 20x30 is missing from it. The refusal is now about
        // that one format and not about the connection.
        bring = 1;
        _boxes.clear();
        QVERIFY(!hand_over(tab, &BigOrderTab::_on_send));
        QCOMPARE(loads.load(), 3);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Нет цены"));
        QCOMPARE(_boxes[0].text,
                 QString("Лаборатория не указала цену печати 20x30 без основания, поэтому партию нельзя оценить."));
        _boxes.clear();
        QVERIFY(!hand_over(tab, &BigOrderTab::_on_send));
        // The count stays at 3: a list is in the cache, so a second press gives the same answer
        // without another request.
        QCOMPARE(loads.load(), 3);
        QVERIFY(_appends.isEmpty());

        bring = 2;
        // Drops the incomplete list. While it stayed in the cache the tab would not ask again, and
        // the complete one would never be fetched.
        core::photo_prices::set_cached_prices_for_test(nullptr);
        _answers["Добавить в заказ"] = -1;
        QVERIFY(hand_over(tab, &BigOrderTab::_on_add_to_order));
        QCOMPARE(_appends.size(), 1);
        // One photo of each format: 20 + 60 = 80.
        QCOMPARE(_appends[0].delta.get<int>(), 80);
    }
};

// Supplies main with a QApplication, which the widgets need. The include after it brings in moc's
// output for the class above; it is needed because the Q_OBJECT class is declared in a source file
// and not in a header.
QTEST_MAIN(TestBigOrderTab)
#include "test_big_order_tab.moc"
