/*
 * Checks how a school's photos become part of an order: first the price items made from the
 * pupils' packages, then the hand-over that moves a staged copy into the order folder and records
 * it in the manifest. Each test or data row gets a temporary home, in which staged() lays out a
 * small copy and hand_over() passes it on with one fixed item. The failure test sabotages one step
 * per row and then looks at the disk, since a hand-over that fails must leave the copy and the
 * order as they were.
 */
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/big_order_batch.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace bb = core::big_order_batch;
namespace of = core::order_folder;
using core::Json;
using test_files::names_in;

namespace {

// Two pupils, 10x15 and 15x20; a position without photos adds no item.
std::vector<core::photo_package::PhotoPackage> school()
{
    core::photo_package::PhotoPackage first;
    first.group_num = 1;
    first.person_num = 1;
    first.name = "Аня";
    first.positions = {{"10x15", {"a.jpg", "b.jpg"}}, {"15x20", {"c.jpg"}}, {"20x30", {}}};
    // The second pupil starts as a copy and so keeps group 1; with person 2 this gives the package
    // index 1.2 in the expected items, beside 1.1 for the first.
    core::photo_package::PhotoPackage second = first;
    second.person_num = 2;
    second.name = "Борис";
    second.positions = {{"10x15", {"d.jpg"}}};
    return {first, second};
}

} // namespace

class TestBigOrderBatch : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;

    // The intake's copy of a school: two photos.
    fs::path staged()
    {
        // The folder has the same name on each call, so a test can stage a second copy once the
        // first has been moved away.
        const fs::path staging = of::get_work_folder() / "big_order" / "intake-test";
        test_files::put(staging / "10x15" / "1.1_a.jpg", "aaaa");
        test_files::put(staging / "10x15" / "1.2_d.jpg", "dddd");
        return staging;
    }

    // Hands over one item that stands for both staged photos, 2 at 20 each, so an order grows by
    // 40 per call. Its batch_folder is empty because the name is known only when the batch gets
    // its number. A function given as append takes the place of the step that writes the manifest.
    static bb::HandOverResult hand_over(const fs::path& staging, const core::order_batch::AppendItems& append = {})
    {
        core::order_batch::Items items;
        items.items = Json::array(
            {{{"type", "photo"}, {"batch_folder", ""}, {"quantity", 2}, {"unit_price", 20}, {"total_price", 40}}});
        items.delta = 40;
        return bb::hand_over(staging, items, {}, append);
    }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup()
    {
        // The cached prices do not belong to the temporary home, so they are cleared separately;
        // otherwise the prices of one test would still be there in the next.
        core::photo_prices::set_cached_prices_for_test(nullptr);
        _home.reset();
    }

    void items_are_one_per_pupil_and_format()
    {
        auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
        // Prices are found by format and material. 20x30 needs none here, because the only
        // position of that format has no photos.
        prices->photo[{"10x15", "none"}] = 20;
        prices->photo[{"15x20", "none"}] = 35;
        core::photo_prices::set_cached_prices_for_test(prices);
        const core::order_batch::Items made = bb::items_of(school(), "fuji_lustre");
        QCOMPARE(made.items.dump(),
                 std::string(R"([{"type":"photo","batch_folder":"","folder_name":"10x15","format":"10x15",)"
                             R"("package_index":"1.1","package_name":"Аня","material":"none",)"
                             R"("paper_type":"fuji_lustre","quantity":2,"unit_price":20,"total_price":40},)"
                             R"({"type":"photo","batch_folder":"","folder_name":"15x20","format":"15x20",)"
                             R"("package_index":"1.1","package_name":"Аня","material":"none",)"
                             R"("paper_type":"fuji_lustre","quantity":1,"unit_price":35,"total_price":35},)"
                             R"({"type":"photo","batch_folder":"","folder_name":"10x15","format":"10x15",)"
                             R"("package_index":"1.2","package_name":"Борис","material":"none",)"
                             R"("paper_type":"fuji_lustre","quantity":1,"unit_price":20,"total_price":20}])"));
        // The sum over both pupils: 2 x 20 + 1 x 35 for the first and 1 x 20 for the second.
        QCOMPARE(made.delta, 95);
    }

    // The copy moves into a new order in one rename; a second school of the
    // same order numbers on.
    void the_copy_moves_into_the_order()
    {
        const fs::path staging = staged();
        const bb::HandOverResult result = hand_over(staging);
        QVERIFY2(result.ok(), result.error.c_str());
        const auto order = of::get_current_order_folder();
        QVERIFY(order);
        // No order existed before, so the hand-over had to create one and make it the current one.
        QCOMPARE(result.order_folder, *order);
        QCOMPARE(result.batch_folder, *order / "big_order_001");
        QCOMPARE(names_in(result.batch_folder / "10x15"), (std::vector<std::string>{"1.1_a.jpg", "1.2_d.jpg"}));
        QVERIFY(!fs::exists(staging));
        const Json manifest = core::order_manifest::load_manifest(order);
        // The item went in with an empty batch_folder, so the name found here was filled in during
        // the hand-over.
        QCOMPARE(manifest["items"][0]["batch_folder"].get<std::string>(), std::string("big_order_001"));
        QCOMPARE(manifest["price_total"].get<int>(), 40);

        // The second copy has the same file names as the first, but goes into a folder of its own
        // and adds another 40 to the total.
        QVERIFY(hand_over(staged()).ok());
        QVERIFY(fs::is_directory(*order / "big_order_002"));
        QCOMPARE(core::order_manifest::load_manifest(order)["price_total"].get<int>(), 80);
    }

    // Whatever refuses or fails, the copy is back where the tab holds it, the
    // order holds nothing of it and an order made for it is gone.
    void a_failed_hand_over_keeps_the_copy_data()
    {
        // fault selects what the test breaks, and with_order tells whether a current order exists
        // beforehand. The two rows without one also check that nothing is left of an order the
        // hand-over would have started.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("with_order");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the copy is gone")
            << "gone" << true << "Копия партии не найдена. Очистите вкладку и выберите папку снова.";
        QTest::newRow("the limit") << "limit" << true << "Заказ достигнет лимита 3.0 ГБ.";
        QTest::newRow("the pointer cannot be written") << "pointer" << false << "Не удалось создать папку заказа.";
        QTest::newRow("a file where the batch folder goes") << "batch" << true << "Не удалось создать папку партии.";
        QTest::newRow("manifest not written, an order") << "manifest" << true << "Не удалось записать манифест.";
        QTest::newRow("manifest not written, a new order")
            << "new manifest" << false << "Не удалось записать манифест.";
    }
    void a_failed_hand_over_keeps_the_copy()
    {
        QFETCH(QString, fault);
        QFETCH(bool, with_order);
        QFETCH(QString, reason);
        fs::path staging = staged();
        std::optional<fs::path> order;
        if (with_order) {
            order = of::create_order_folder();
            of::set_current_order_folder(order->filename().string());
        }
        // Holds what the fault itself places in the order, so the comparison at the end can tell
        // that apart from anything the hand-over left behind.
        std::vector<std::string> before;
        if (fault == "gone") {
            fs::remove_all(staging);
        } else if (fault == "limit") {
            std::ofstream(*order / "big.bin").close();
            // The order already has the maximum size, so even the eight bytes of the staged photos
            // are too much.
            fs::resize_file(*order / "big.bin", of::MAX_ORDER_SIZE); // sparse
            before = {"big.bin"};
        } else if (fault == "pointer") {
            // A directory in the place of the pointer file cannot be opened for writing, whatever
            // rights the test runs with.
            fs::create_directories(of::get_orders_root() / "current.txt");
        } else if (fault == "batch") {
            // An ordinary file already has the name of the first batch, so no folder of that name
            // can be made.
            test_files::put(*order / "big_order_001", "");
            before = {"big_order_001"};
        } else if (fault == "manifest") {
            fs::create_directories(*order / "manifest.json");
            before = {"manifest.json"};
        }
        core::order_batch::AppendItems append;
        // The order does not exist yet in this row, so there is no folder in which to block
        // manifest.json as above; an append that reports failure stands in for it.
        if (fault == "new manifest")
            append = [](const fs::path&, const Json&, std::int64_t, std::string*) { return false; };
        const bb::HandOverResult result = hand_over(staging, append);
        QVERIFY(!result.ok());
        QVERIFY2(QString::fromStdString(result.error).startsWith(reason), result.error.c_str());
        // In the "gone" row the test has deleted the copy itself, so there is nothing to find
        // again.
        if (fault != "gone")
            QCOMPARE(names_in(staging / "10x15"), (std::vector<std::string>{"1.1_a.jpg", "1.2_d.jpg"}));
        if (order) {
            QCOMPARE(of::get_current_order_folder(), order);
            QCOMPARE(names_in(*order), before);
        } else {
            QVERIFY(!of::get_current_order_folder());
            // The root need not be empty, as the "pointer" row leaves its current.txt directory
            // there. Only names that begin with "order_" would show a leftover order.
            for (const std::string& name : names_in(of::get_orders_root()))
                QVERIFY2(name.rfind("order_", 0) != 0, name.c_str());
        }
    }
};

QTEST_GUILESS_MAIN(TestBigOrderBatch)
#include "test_big_order_batch.moc"
