#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_batch.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace pb = core::photo_batch;
namespace of = core::order_folder;
using core::Json;
using test_files::names_in;

namespace {

// A working copy of `format` named `name`.
fs::path work_copy(const std::string& format, const std::string& name)
{
    return test_files::put(of::get_work_photo_folder() / format / name, "photo " + name);
}

// Two 10x15 prints (the second in two copies) and one 15x20, on foam board.
pb::Plan two_formats()
{
    pb::Plan plan;
    plan.material = "foam";
    plan.paper_type = "fuji_lustre";
    plan.positions.push_back({"10x15", "10x15 пенокартон", 175, {{work_copy("10x15", "a.jpg"), 1}}});
    plan.positions[0].copies.emplace_back(work_copy("10x15", "B.JPG"), 2);
    plan.positions.push_back({"15x20", "15x20 пенокартон", 195, {{work_copy("15x20", "a.jpg"), 1}}});
    return plan;
}

} // namespace

class TestPhotoBatch : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup()
    {
        core::files::set_copy_fault_hook({});
        _home.reset();
    }

    // A new order made current, photo_001 with one folder per format, one
    // item per format with its files and copies; progress reaches the end.
    void the_batch_goes_into_a_new_order()
    {
        std::int64_t last = 0;
        const pb::HandOverResult result = pb::save_to_order(two_formats(), [&](std::int64_t done, std::int64_t total) {
            QCOMPARE(total, 3);
            last = done;
        });
        QVERIFY2(result.ok, result.error.c_str());
        QCOMPARE(last, 3);
        const auto order = of::get_current_order_folder();
        QVERIFY(order);
        QCOMPARE(result.batch_folder, *order / "photo_001");
        QCOMPARE(names_in(result.batch_folder / "10x15 пенокартон"), (std::vector<std::string>{"B.JPG", "a.jpg"}));
        QCOMPARE(test_files::text_of(result.batch_folder / "15x20 пенокартон" / "a.jpg"), std::string("photo a.jpg"));
        const Json manifest = core::order_manifest::load_manifest(order);
        QCOMPARE(manifest["items"].dump(),
                 std::string(R"([{"type":"photo","batch_folder":"photo_001","folder_name":"10x15 пенокартон",)"
                             R"("format":"10x15","material":"foam","paper_type":"fuji_lustre","quantity":3,)"
                             R"("unit_price":175,"total_price":525,"files":[{"name":"a.jpg","copies":1},)"
                             R"({"name":"B.JPG","copies":2}]},)"
                             R"({"type":"photo","batch_folder":"photo_001","folder_name":"15x20 пенокартон",)"
                             R"("format":"15x20","material":"foam","paper_type":"fuji_lustre","quantity":1,)"
                             R"("unit_price":195,"total_price":195,"files":[{"name":"a.jpg","copies":1}]}])"));
        QCOMPARE(manifest["price_total"].get<int>(), 720);
        // No staging folder is left; the working copies stay for the tab to remove.
        QCOMPARE(names_in(of::get_work_folder()), (std::vector<std::string>{"photo"}));
        QCOMPARE(names_in(of::get_work_photo_folder() / "10x15"), (std::vector<std::string>{"B.JPG", "a.jpg"}));

        // The next batch of the same order numbers on.
        const pb::HandOverResult next = pb::save_to_order(two_formats());
        QVERIFY2(next.ok, next.error.c_str());
        QCOMPARE(next.batch_folder, *order / "photo_002");
        QCOMPARE(core::order_manifest::load_manifest(order)["price_total"].get<int>(), 1440);
    }

    // A photo whose copy failed is named and left out of its item; a format
    // left without photos adds no item.
    void failed_copies_are_named_and_left_out()
    {
        core::files::set_copy_fault_hook([](const fs::path& target) {
            return target.filename() != "B.JPG" && target.parent_path().filename() != "15x20 пенокартон";
        });
        const pb::HandOverResult result = pb::save_to_order(two_formats());
        QVERIFY2(result.ok, result.error.c_str());
        QCOMPARE(result.not_copied.size(), std::size_t(2));
        QVERIFY(QString::fromStdString(result.not_copied[0]).startsWith("B.JPG: "));
        QVERIFY(QString::fromStdString(result.not_copied[1]).startsWith("a.jpg: "));
        const Json manifest = core::order_manifest::load_manifest(of::get_current_order_folder());
        QCOMPARE(manifest["items"].size(), std::size_t(1));
        QCOMPARE(manifest["items"][0]["quantity"].get<int>(), 1);
        QCOMPARE(manifest["price_total"].get<int>(), 175);
    }

    // A working copy gone since the intake is left out and named; the rest
    // of the batch goes in.
    void a_vanished_working_copy_is_left_out()
    {
        const pb::Plan plan = two_formats();
        fs::remove(plan.positions[0].copies[1].first); // B.JPG
        const pb::HandOverResult result = pb::save_to_order(plan);
        QVERIFY2(result.ok, result.error.c_str());
        QCOMPARE(result.not_copied, (std::vector<std::string>{"B.JPG: файл не существует"}));
        const Json manifest = core::order_manifest::load_manifest(of::get_current_order_folder());
        QCOMPARE(manifest["items"][0]["quantity"].get<int>(), 1);
        QCOMPARE(manifest["price_total"].get<int>(), 175 + 195);
    }

    // A batch that copies nothing (a full disk) makes no order: no empty
    // order_001 is left marked current.
    void a_batch_that_copies_nothing_makes_no_order()
    {
        core::files::set_copy_fault_hook([](const fs::path&) { return false; });
        const pb::HandOverResult result = pb::save_to_order(two_formats());
        QVERIFY(!result.ok);
        QCOMPARE(result.error, std::string("Не удалось скопировать ни одной фотографии."));
        QVERIFY(!of::get_current_order_folder());
        QCOMPARE(names_in(of::get_orders_root()), std::vector<std::string>{});
    }

    // A position priced at 0 is never handed over: its list was not there.
    void a_position_priced_at_0_is_refused()
    {
        pb::Plan plan = two_formats();
        plan.positions[1].unit_price = 0;
        const pb::HandOverResult result = pb::save_to_order(plan);
        QVERIFY(!result.ok);
        QCOMPARE(result.error, std::string("Цены не загружены"));
        QVERIFY(!of::get_current_order_folder());
    }

    // On a failure nothing of the batch stays in the order, the manifest is
    // as it was and no staging folder is left.
    void a_failed_hand_over_leaves_nothing_in_the_order_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("every copy fails") << "copy"
                                          << "Не удалось скопировать ни одной фотографии.";
        QTest::newRow("size limit") << "limit"
                                    << "Партия превысит лимит 3.0 ГБ.";
        QTest::newRow("manifest not written") << "manifest"
                                              << "Не удалось записать manifest.json";
        QTest::newRow("stopped") << "stop"
                                 << "операция прервана";
        // A copy that is there but cannot be measured never passes the limit
        // as 0 bytes.
        QTest::newRow("a link that leads nowhere") << "dangling"
                                                   << "Не удалось определить размер новой партии";
        QTest::newRow("a folder in a copy's place") << "folder"
                                                    << "Не удалось определить размер новой партии";
    }
    void a_failed_hand_over_leaves_nothing_in_the_order()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        const auto order = of::create_order_folder();
        QVERIFY(order);
        of::set_current_order_folder(order->filename().string());
        std::vector<std::string> before;
        const pb::Plan plan = two_formats();
        const fs::path odd = plan.positions[1].copies[0].first; // the 15x20 copy
        if (fault == "dangling" || fault == "folder")
            fs::remove(odd);
        if (fault == "dangling")
            fs::create_symlink(odd.parent_path() / "nowhere.jpg", odd);
        if (fault == "folder")
            fs::create_directory(odd);
        if (fault == "copy")
            core::files::set_copy_fault_hook([](const fs::path&) { return false; });
        if (fault == "limit") {
            std::ofstream(*order / "big.bin").close();
            fs::resize_file(*order / "big.bin", of::MAX_ORDER_SIZE); // sparse
            before = {"big.bin"};
        }
        if (fault == "manifest") { // a manifest that cannot be read is never overwritten
            test_files::put(*order / "manifest.json", "{broken");
            before = {"manifest.json"};
        }
        const std::atomic_bool stop{fault == "stop"};
        const pb::HandOverResult result = pb::save_to_order(plan, {}, &stop);
        QVERIFY(!result.ok);
        QVERIFY2(QString::fromStdString(result.error).startsWith(reason), result.error.c_str());
        QCOMPARE(names_in(*order), before);
        QCOMPARE(names_in(of::get_work_folder()), (std::vector<std::string>{"photo"}));
        QCOMPARE(names_in(of::get_work_photo_folder() / "10x15"), (std::vector<std::string>{"B.JPG", "a.jpg"}));
    }
};

QTEST_GUILESS_MAIN(TestPhotoBatch)
#include "test_photo_batch.moc"
