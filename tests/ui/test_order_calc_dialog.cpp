/*
 * Tests the dialog that shows an order's items by section with their prices and total, and that
 * stores the total back into the order. Cases build a Json manifest, construct OrderCalcDialog
 * over the order folder in _order, then read back the labels, the caller's Json and the manifest
 * on disk. sections_of flattens the widget tree into a list of strings, so the layout rules can be
 * checked as plain data rows. init gives each case a fresh folder and records prompt boxes in
 * _boxes. Later cases change the stored order between the caller's read and the dialog's
 * construction, once in sequence and once from a second thread.
 */
#include <QtTest>

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "core/file_ops.h"
#include "core/order_manifest.h"
#include "latch_rounds.h"
#include "ui/order_calc_dialog.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
using core::Json;
using ui::OrderCalcDialog;

namespace {

// Every section as "title" followed by its lines, in the order shown.
QStringList sections_of(const OrderCalcDialog& dialog)
{
    // Labels are taken only from a box's direct children, so a label inside a nested widget would
    // be missed. Text is split at newlines but not at <br>: a book's four detail lines stay one
    // entry, while a plain label holding several lines gives one entry for each.
    QStringList out;
    for (const QGroupBox* box : dialog.findChildren<QGroupBox*>()) {
        out << "[" + box->title() + "]";
        for (const QLabel* label : box->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            out << label->text().split('\n');
    }
    return out;
}

// The total is set to 0 on purpose, so a correct total seen after the dialog is built must have
// been worked out from the items.
Json items(const char* json)
{
    return Json{{"items", Json::parse(json)}, {"price_total", 0}};
}

// Only rich text labels decode entities, so this indent fits the book details; a plain text label
// would show the letters of &nbsp; themselves.
const QString IND = "&nbsp;&nbsp;&nbsp;&nbsp;";
const QString NBSP4(4, QChar(0x00A0)); // the same indent in a plain-text line

} // namespace

// QtTest runs the private slots as test cases. A slot ending in _data fills the table for the slot
// of the same name, which then runs once for each row, with init and cleanup around every run.
class TestOrderCalcDialog final : public QObject {
    Q_OBJECT

private:
    // Owns the directory on disk: resetting the pointer deletes it with everything the case wrote.
    std::unique_ptr<QTemporaryDir> _tmp;
    // A folder inside the temporary directory, not the directory itself, so cases can put sibling
    // paths beside it through parent_path() and have them removed too.
    fs::path _order;
    // The boxes requested during the current case. It must be emptied in init, or a box from an
    // earlier case would break the check that none appeared.
    QList<ui::prompt::BoxRequest> _boxes;

private Q_SLOTS:
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        _order = fs::path(_tmp->path().toStdString()) / "order_001";
        fs::create_directories(_order);
        _boxes.clear();
        // With a script in place a box request is recorded and answered with 0, so no test waits
        // for a person to click.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return 0;
        });
    }
    void cleanup()
    {
        // The script captures this, so it is taken out after each case and cannot be called once
        // the test object is gone.
        ui::prompt::set_box_script({});
        _tmp.reset();
    }

    void layout_and_texts()
    {
        Json manifest = om::empty_manifest();
        OrderCalcDialog dialog(nullptr, _order, &manifest);
        QCOMPARE(dialog.windowTitle(), QString("Расчёт стоимости заказа"));
        QCOMPARE(dialog.minimumWidth(), 680);
        QCOMPARE(dialog.minimumHeight(), 500);
        QVERIFY(dialog.isModal());
        // Relies on the heading being the first label in the dialog's object tree. A label created
        // ahead of it would make these three checks look at the wrong widget.
        const QLabel* heading = dialog.findChildren<QLabel*>().front();
        QCOMPARE(heading->text(), QString("💰 Расчёт стоимости заказа"));
        QVERIFY(heading->font().bold());
        QCOMPARE(heading->font().pointSize(), 14);
        auto* scroll = dialog.findChild<QScrollArea*>();
        QVERIFY(scroll->widgetResizable());
        QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
        QCOMPARE(dialog.btn_cancel->text(), QString("Отмена"));
        QCOMPARE(dialog.btn_send->text(), QString("📤 Отправить в печать"));
        QCOMPARE(dialog.btn_send->property("class").toString(), QString("primary"));
        QVERIFY(!dialog.btn_send->isDefault() && !dialog.btn_cancel->isDefault());
        QCOMPARE(dialog.total_label->text(), QString("ИТОГО: 0 ₽"));
        QVERIFY(dialog.total_label->styleSheet().startsWith("background: #252525; color: #f0f0f0;"));
        // An empty order makes no group boxes at all, rather than four empty sections.
        QCOMPARE(sections_of(dialog), QStringList{});
    }

    void sections_data()
    {
        // The items must be wrapped in QByteArray in each row: QtTest stores a bare string literal
        // as QString, which would not match this column's type.
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<QStringList>("shown");
        // The counts 3, 1, 11 and 0 give книги, книга, книг and книг, while the word after the
        // spread count stays the same even for 1. Unknown codes such as gold or 2mm are shown as
        // they are. Missing fields differ: package and lamination become a dash, the spread type
        // falls back to Матовая, the material to 1 мм and the price to 0.
        QTest::newRow("photobooks, word by count")
            << QByteArray(R"([
                {"type":"book","format":"21x21","books_count":3,"spreads_count":20,"package":"medium",
                 "lamination_type":"glossy","spread_type":"glossy","material":"0.5mm","total_price":4500},
                {"type":"book","format":"26x26","books_count":1,"spreads_count":1,"total_price":900},
                {"type":"book","books_count":11,"package":"gold","lamination_type":"silk","spread_type":"velvet",
                 "material":"2mm"},
                {"type":"book"}])")
            << QStringList{"[📚 Фотокниги]",
                           "<b>• 21x21 × 3 книги (20 разворотов) — 4 500 ₽</b>",
                           IND + "Пакет: Средний<br>" + IND + "Развороты: Глянцевая<br>" + IND +
                               "Ламинация: Глянцевая<br>" + IND + "Прослойка: 0.5 мм",
                           "<b>• 26x26 × 1 книга (1 разворотов) — 900 ₽</b>",
                           IND + "Пакет: —<br>" + IND + "Развороты: Матовая<br>" + IND + "Ламинация: —<br>" + IND +
                               "Прослойка: 1 мм",
                           "<b>• — × 11 книг (0 разворотов) — 0 ₽</b>",
                           IND + "Пакет: gold<br>" + IND + "Развороты: velvet<br>" + IND + "Ламинация: silk<br>" + IND +
                               "Прослойка: 2mm",
                           "<b>• — × 0 книг (0 разворотов) — 0 ₽</b>",
                           IND + "Пакет: —<br>" + IND + "Развороты: Матовая<br>" + IND + "Ламинация: —<br>" + IND +
                               "Прослойка: 1 мм"};
        // Sections come in a fixed order whatever the order of the items. A photo goes to the big
        // upload section only if its package_index is a non-empty value: "1.1" moves there, while
        // "" and null stay with the ordinary prints. Kinds are matched by exact case, so "Photo"
        // and an item with no type appear nowhere. Foam replaces the paper description, and a
        // photo with no paper type shows just фото.
        QTest::newRow("all four kinds in their order")
            << QByteArray(R"([
                {"type":"photo","package_index":"1.1","package_name":"Иванов Петя","format":"10x15",
                 "quantity":2,"total_price":50},
                {"type":"canvas","format":"A4","quantity":2,"total_price":2600},
                {"type":"photo","format":"10x15","material":"none","paper_type":"fuji_glossy","quantity":12,
                 "total_price":300},
                {"type":"photo","format":"20x30","material":"foam","quantity":1},
                {"type":"photo","format":"15x20","paper_type":"silk","package_index":"","quantity":3,
                 "total_price":135},
                {"type":"photo","format":"30x45","package_index":null,"quantity":1,"total_price":250},
                {"type":"book","format":"21x31","books_count":2,"spreads_count":8,"package":"minimal",
                 "lamination_type":"matte","spread_type":"matte","material":"1mm","total_price":1500.0},
                {"type":"Photo","format":"x","quantity":1,"total_price":1},
                {"format":"y","total_price":2}])")
            << QStringList{"[📚 Фотокниги]",
                           "<b>• 21x31 × 2 книги (8 разворотов) — 1 500 ₽</b>",
                           IND + "Пакет: Минимальный<br>" + IND + "Развороты: Матовая<br>" + IND +
                               "Ламинация: Матовая<br>" + IND + "Прослойка: 1 мм",
                           "[📷 Фотопечать]",
                           "• 10x15 (фото, глянец) × 12 шт — 300 ₽",
                           "• 20x30 (пенокартон) × 1 шт — 0 ₽",
                           "• 15x20 (фото, silk) × 3 шт — 135 ₽",
                           "• 30x45 (фото) × 1 шт — 250 ₽",
                           "[🎨 Холсты]",
                           "• A4 × 2 шт — 2 600 ₽",
                           "[🏫 Большая загрузка]",
                           "• 1.1 Иванов Петя",
                           NBSP4 + "10x15 × 2 шт — 50 ₽"};
        // Groups are keyed by package_index and need not be adjacent: the first and last items
        // share 1.2. The first item's name wins, so Оля stays and the later name is ignored. Keys
        // sort as text, which puts 1.10 before 1.2 because "1" is less than "2" at the third
        // character. A group without a name shows its index alone.
        QTest::newRow("big upload alone, grouped and sorted as text")
            << QByteArray(R"([
                {"type":"photo","package_index":"1.2","package_name":"Оля","format":"10x15","quantity":1,
                 "total_price":25},
                {"type":"photo","package_index":"2.1","format":"15x20","quantity":2,"total_price":90},
                {"type":"photo","package_index":"1.10","package_name":"Ваня","format":"20x30","quantity":1,
                 "total_price":90},
                {"type":"photo","package_index":"1.2","package_name":"другое имя","format":"15x20","quantity":3,
                 "total_price":135}])")
            << QStringList{"[🏫 Большая загрузка]",
                           "• 1.10 Ваня",
                           NBSP4 + "20x30 × 1 шт — 90 ₽",
                           "• 1.2 Оля",
                           NBSP4 + "10x15 × 1 шт — 25 ₽",
                           NBSP4 + "15x20 × 3 шт — 135 ₽",
                           "• 2.1",
                           NBSP4 + "15x20 × 2 шт — 90 ₽"};
        // Book lines are rich text, so values put into them must be escaped: <u> becomes
        // &lt;u&gt;. The other sections use plain text labels, where escaping would show up as
        // stray entities, so their values are expected unchanged.
        QTest::newRow("values from folders are never markup")
            << QByteArray(R"([
                {"type":"photo","package_index":"1.1","package_name":"<i>Маша</i> & Co","format":"<b>10x15",
                 "quantity":1,"total_price":25},
                {"type":"book","format":"<img src=x>","books_count":1,"spreads_count":2,"package":"<u>p</u>"}])")
            << QStringList{"[📚 Фотокниги]",
                           "<b>• &lt;img src=x&gt; × 1 книга (2 разворотов) — 0 ₽</b>",
                           IND + "Пакет: &lt;u&gt;p&lt;/u&gt;<br>" + IND + "Развороты: Матовая<br>" + IND +
                               "Ламинация: —<br>" + IND + "Прослойка: 1 мм",
                           "[🏫 Большая загрузка]",
                           "• 1.1 <i>Маша</i> & Co",
                           NBSP4 + "<b>10x15 × 1 шт — 25 ₽"};
    }
    void sections()
    {
        QFETCH(QByteArray, items);
        QFETCH(QStringList, shown);
        // The fetched variable items hides the helper function of the same name in this scope, so
        // the manifest is built by hand here.
        Json manifest{{"items", Json::parse(items.toStdString())}, {"price_total", 0}};
        OrderCalcDialog dialog(nullptr, _order, &manifest);
        QCOMPARE(sections_of(dialog), shown);
    }

    void plain_lines_are_plain_text()
    {
        // Comparing text alone cannot tell whether a label renders its tags, since QLabel by
        // default guesses the format from the content. The explicit PlainText format is therefore
        // checked as well, with a tag in each of the three non-book sections.
        Json manifest = items(R"([{"type":"photo","format":"<b>10x15","quantity":1},
                                   {"type":"canvas","format":"<i>A4","quantity":1},
                                   {"type":"photo","package_index":"1.1","format":"<u>A","quantity":1}])");
        OrderCalcDialog dialog(nullptr, _order, &manifest);
        const QList<QGroupBox*> boxes = dialog.findChildren<QGroupBox*>();
        // One item for each section, so the fixed section order puts the big upload at index 2
        // below.
        QCOMPARE(boxes.size(), 3);
        for (const QGroupBox* box : boxes)
            for (const QLabel* label : box->findChildren<QLabel*>())
                QCOMPARE(label->textFormat(), Qt::PlainText);
        // The big-upload group header is bold, its rows are not.
        const QList<QLabel*> sad = boxes[2]->findChildren<QLabel*>();
        QVERIFY(sad[0]->font().bold());
        QVERIFY(!sad[1]->font().bold());
    }

    void total_is_saved_while_building_data()
    {
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<int>("stale");
        QTest::addColumn<int>("total");
        QTest::newRow("stale total replaced") << QByteArray(R"([{"type":"book","total_price":100},
                                                                 {"type":"photo","total_price":250}])")
                                              << 999 << 350;
        // Fractions are cut, not rounded: 1500 + 300 + 99 = 1899, where rounding 99.9 would give
        // 1900. A number held as text counts too.
        QTest::newRow("whole-rouble rule: 1500.0 and text")
            << QByteArray(R"([{"type":"book","total_price":1500.0},{"type":"canvas","total_price":"300"},
                             {"type":"photo","total_price":99.9}])")
            << 0 << 1899;
        // The total covers more than the sections show: the sticker's 40 is added although its
        // kind has no section. A missing price, a null price and an entry that is not an object
        // each add nothing.
        QTest::newRow("unknown kinds and missing totals")
            << QByteArray(R"([{"type":"sticker","total_price":40},{"type":"photo"},{"type":"photo",
                             "total_price":null}, 5])")
            << 7 << 40;
    }
    void total_is_saved_while_building()
    {
        QFETCH(QByteArray, items);
        QFETCH(int, stale);
        QFETCH(int, total);
        Json manifest{{"items", Json::parse(items.toStdString())}, {"price_total", stale}};
        // Stored with the stale total first, so the value read from disk afterwards shows that the
        // constructor itself did the saving.
        om::save_manifest(_order, manifest);
        OrderCalcDialog dialog(nullptr, _order, &manifest);
        QCOMPARE(manifest["price_total"].get<int>(), total); // the caller's record
        QCOMPARE(om::load_manifest(_order)["price_total"].get<int>(), total);
        QCOMPARE(dialog.total_label->text(), "ИТОГО: " + OrderCalcDialog::_fmt_price(Json(total)));
        // Cancelling does not undo the saved total, because it is written on opening and not on
        // sending.
        dialog.reject();
        QCOMPARE(om::load_manifest(_order)["price_total"].get<int>(), total);
    }

    void without_a_record_it_loads_the_manifest()
    {
        om::save_manifest(_order, items(R"([{"type":"canvas","format":"A3","quantity":1,"total_price":1900}])"));
        OrderCalcDialog dialog(nullptr, _order);
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the comma inside the list would split the macro's arguments.
        QCOMPARE(sections_of(dialog), (QStringList{"[🎨 Холсты]", "• A3 × 1 шт — 1 900 ₽"}));
        QCOMPARE(dialog.total_label->text(), QString("ИТОГО: 1 900 ₽"));

        // A missing order: nothing shown, nothing made.
        const fs::path empty = _order.parent_path() / "order_002";
        OrderCalcDialog none(nullptr, empty);
        QCOMPARE(sections_of(none), QStringList{});
        QCOMPARE(none.total_label->text(), QString("ИТОГО: 0 ₽"));
        QVERIFY(!fs::exists(empty));
    }

    // The caller read the order, then another writer changed it before the
    // review opened (the order flow's debt question runs the event loop in
    // between, and hand-overs and a found send's settle write on disk jobs):
    // the review shows and totals the order as stored now and never writes
    // the older copy back, nor makes again an order that went.
    void review_reads_the_order_again_under_its_lock_data()
    {
        QTest::addColumn<QByteArray>("before"); // the order's items as the caller read them
        QTest::addColumn<QByteArray>("after");  // and once the other writer is done; "gone": no folder
        QTest::addColumn<QStringList>("shown"); // the sections the review shows
        QTest::addColumn<QString>("total");
        const QByteArray book = R"({"type":"book","format":"20x20","books_count":1,"spreads_count":10,
                                    "total_price":900})";
        const QByteArray canvas = R"({"type":"canvas","format":"A3","quantity":1,"total_price":1900})";
        // The review must show 900 + 1900 = 2800, although the copy it was handed lists only the
        // book.
        QTest::newRow("a hand-over added a batch")
            << "[" + book + "]"
            << "[" + book + "," + canvas + "]"
            << QStringList{"[📚 Фотокниги]", "<b>• 20x20 × 1 книга (10 разворотов) — 900 ₽</b>",
                           IND + "Пакет: —<br>" + IND + "Развороты: Матовая<br>" + IND + "Ламинация: —<br>" + IND +
                               "Прослойка: 1 мм",
                           "[🎨 Холсты]", "• A3 × 1 шт — 1 900 ₽"}
            << "ИТОГО: 2 800 ₽";
        QTest::newRow("a found send took its batch out")
            << "[" + book + "," + canvas + "]"
            << "[" + canvas + "]" << QStringList{"[🎨 Холсты]", "• A3 × 1 шт — 1 900 ₽"}
            << "ИТОГО: 1 900 ₽";
        QTest::newRow("the order went") << "[" + book + "]" << QByteArray("gone") << QStringList{} << QString();
    }
    void review_reads_the_order_again_under_its_lock()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, shown);
        QFETCH(QString, total);
        QVERIFY(om::save_manifest(_order, items(before.constData())));
        Json read = om::load_manifest(_order); // the caller's copy
        if (after == "gone") {
            fs::remove_all(_order);
        } else {
            // The other writer keeps no total: the review's is the one written.
            QVERIFY(om::save_manifest(_order, items(after.constData())));
        }
        // Taken through load_manifest like the final read, so the two can differ only by what the
        // review wrote. When the folder is gone this load runs on the missing path, so the check
        // below also covers loading not creating it.
        const Json stored_before = om::load_manifest(_order);

        OrderCalcDialog dialog(nullptr, _order, &read);
        // The row without a folder ends here, so its empty sections and total are placeholders
        // that are not compared.
        if (after == "gone") {
            QVERIFY2(!fs::exists(_order), "the review made the order's folder again");
            return;
        }
        // The price total is the only field the review may change. Comparing whole manifests
        // catches a lost or altered item as well as a wrong sum, and comparing them as text makes
        // a mismatch readable in the test output.
        Json expected = stored_before;
        expected["price_total"] = om::items_total(stored_before);
        QCOMPARE(QString::fromStdString(core::dump_compact(om::load_manifest(_order))),
                 QString::fromStdString(core::dump_compact(expected)));
        QCOMPARE(read, expected); // the caller's copy is the stored order
        QCOMPARE(sections_of(dialog), shown);
        QCOMPARE(dialog.total_label->text(), total);
    }

    // The review beside a writer of the same order on another thread, started
    // together round after round (until a deadline, so a slow machine ends
    // in time): the writer's items are never lost, whether the review reads
    // the order itself or is given the caller's copy read just before.
    void review_beside_a_writer_loses_nothing_data()
    {
        QTest::addColumn<bool>("given");
        QTest::newRow("the review reads the order") << false;
        QTest::newRow("the caller's copy read just before") << true;
    }
    void review_beside_a_writer_loses_nothing()
    {
        QFETCH(bool, given);
        int lost = 0;
        std::string first;
        LatchRounds rounds(300, std::chrono::seconds(20));
        while (rounds.next()) {
            // Each round starts again from a single old item, so an append that survived an
            // earlier round cannot hide a loss in this one.
            QVERIFY(om::save_manifest(_order, items(R"([{"type":"book","id":"old","total_price":900}])")));
            Json read = om::load_manifest(_order);
            // The round number makes the id unique, so a match can only come from this round's
            // append.
            const std::string id = "new-" + std::to_string(rounds.done());
            // Counts two arrivals, one for each thread. Neither goes on until both are there,
            // which makes the append and the review overlap as closely as possible.
            std::latch start(2);
            // The lambda captures locals by reference, so the thread must be joined before the
            // round ends. No QVERIFY may stand between here and the join: its early return would
            // destroy a joinable std::thread and terminate the program. The dialog stays on the
            // main thread, as Qt widgets require.
            std::thread writer([&] {
                start.arrive_and_wait();
                // A hand-over's append that leaves the total to the review.
                om::append_items(_order, Json::array({Json{{"type", "canvas"}, {"id", id}, {"total_price", 100}}}), 0);
            });
            start.arrive_and_wait();
            {
                OrderCalcDialog dialog(nullptr, _order, given ? &read : nullptr);
            }
            writer.join();
            const Json stored = om::load_manifest(_order);
            bool found = false;
            for (const Json& item : stored["items"])
                found = found || item.value("id", std::string()) == id;
            // Losses are counted instead of failing at once, so the message can say how frequent
            // they were. The increment runs only in a lost round, and only the first one keeps its
            // manifest.
            if (!found && lost++ == 0)
                first = "round " + std::to_string(rounds.done()) + ": " + core::dump_compact(stored);
        }
        QVERIFY2(lost == 0,
                 (std::to_string(lost) + " lost the writer's item in " + rounds.summary().toStdString() + "; " + first)
                     .c_str());
    }

    void unwritable_folder_opens_silently()
    {
        // A regular file stands where the order's parent folder should be, so nothing can be
        // created below it, whatever rights the user running the tests has.
        core::files::write_file_in_place(_order.parent_path() / "plain", "x");
        Json manifest = items(R"([{"type":"book","total_price":700}])");
        OrderCalcDialog dialog(nullptr, _order.parent_path() / "plain" / "order", &manifest);
        // The total still comes from the caller's items when it cannot be saved, and the failure
        // raises no box.
        QCOMPARE(dialog.total_label->text(), QString("ИТОГО: 700 ₽"));
        QVERIFY(_boxes.isEmpty());
    }

    void only_the_send_button_accepts_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        // QtTest checks the exact type of each value against its column, so the enum values are
        // cast to int.
        QTest::newRow("send") << "send" << int(QDialog::Accepted);
        QTest::newRow("cancel") << "cancel" << int(QDialog::Rejected);
        QTest::newRow("escape") << "escape" << int(QDialog::Rejected);
        QTest::newRow("close button") << "close" << int(QDialog::Rejected);
    }
    void only_the_send_button_accepts()
    {
        QFETCH(QString, how);
        QFETCH(int, result);
        Json manifest = items(R"([{"type":"book","total_price":700}])");
        OrderCalcDialog dialog(nullptr, _order, &manifest);
        // open() returns at once, unlike exec(), so the test can go on to send the click or key
        // itself.
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (how == "send")
            QTest::mouseClick(dialog.btn_send, Qt::LeftButton);
        else if (how == "cancel")
            QTest::mouseClick(dialog.btn_cancel, Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
        // Rejected is also the result a dialog has before anyone answers it, so for the three
        // cancelling rows it is this check that shows the dialog really ended.
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), result);
    }

    void plural_and_price_helpers()
    {
        // 21 ends in 1 and takes the singular, but 12 takes the third form although it ends in 2,
        // because 11 to 14 are exceptions in Russian.
        QCOMPARE(OrderCalcDialog::_plural(21, "книга", "книги", "книг"), QString("книга"));
        QCOMPARE(OrderCalcDialog::_plural(12, "книга", "книги", "книг"), QString("книг"));
        QCOMPARE(OrderCalcDialog::_fmt_price(Json(12345)), QString("12 345 ₽"));
        // A null price gives a dash here, whereas an item with no total_price is listed in its
        // section as 0 ₽.
        QCOMPARE(OrderCalcDialog::_fmt_price(Json()), QString("—"));
    }
};

// Supplies main with an application object and runs the slots. The moc output is included after it
// because a Q_OBJECT class defined in a source file has no header through which it could be built
// separately.
QTEST_MAIN(TestOrderCalcDialog)
#include "test_order_calc_dialog.moc"
