/*
 * Checks how canvas photos get from the user's folders into working copies by format, and from
 * there as one numbered batch into the current order. The tests place files in the working folder,
 * call save_to_order with formats and unit prices, then compare the batch folder, the manifest and
 * the result. The current order, the manifest and the working copies all live in the temporary
 * home, which is replaced for each test. The last test makes the hand-over fail in several ways
 * and checks that the order is unchanged.
 */
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/canvas_batch.h"
#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace cb = core::canvas_batch;
namespace of = core::order_folder;
using core::Json;

namespace {

using test_files::names_in;

// Working copies of `format` with these names.
void work_files(const std::string& format, const std::vector<std::string>& names)
{
    // The content includes the name, so a test can tell which working copy ended up in the batch.
    for (const std::string& name : names)
        test_files::put(of::get_work_canvas_folder() / format / name, "photo " + name);
}

} // namespace

class TestCanvasBatch : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;
    // Stands for the user's own folder, outside the working folder. It reads _home, so it can be
    // used only after init.
    fs::path photos() const { return _home->path() / "photos"; }

    // The current order, made as the user's earlier batches left it.
    fs::path existing_order()
    {
        // The folder is created first and then made current by its name alone, since the setter
        // takes a name and not a path.
        const auto order = of::create_order_folder();
        of::set_current_order_folder(order->filename().string());
        // One photo item with a price of 50 gives later tests an earlier entry and a total that a
        // new batch must add to, not replace.
        Json items = Json::array({{{"type", "photo"}, {"folder_name", "x"}, {"total_price", 50}}});
        core::order_manifest::append_items(order, items, 50);
        return *order;
    }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup()
    {
        // A hook left by a failed copy row would make copies fail in the tests that follow, and
        // this runs even when a check ended the test early.
        core::files::set_copy_fault_hook({});
        _home.reset();
    }

    // Names stay unique against the working folder across calls; a missing
    // file is named; progress follows each file.
    void the_intake_copy_never_replaces_an_earlier_copy()
    {
        // Two different photos share one file name, as happens when pictures come from two
        // folders.
        test_files::put(photos() / "one" / "IMG_1.jpg", "first");
        test_files::put(photos() / "two" / "IMG_1.jpg", "second");
        of::copy_canvas_files_to_work({photos() / "one" / "IMG_1.jpg"}, "A4");
        std::vector<std::size_t> seen;
        of::WorkCopyOptions options;
        options.copied = [&](std::size_t done) { seen.push_back(done); };
        // The second call meets a name taken by the first call, a missing file and then the same
        // source once more.
        const of::WorkCopyResult second = of::copy_canvas_files_to_work(
            {photos() / "two" / "IMG_1.jpg", photos() / "gone.jpg", photos() / "two" / "IMG_1.jpg"}, "A4", options);
        const fs::path work = of::get_work_canvas_folder() / "A4";
        // The repeated source isn't merged: it is copied again under the next free name, so the
        // three copies are IMG_1, IMG_1_2 and IMG_1_3.
        QCOMPARE(names_in(work), (std::vector<std::string>{"IMG_1.jpg", "IMG_1_2.jpg", "IMG_1_3.jpg"}));
        QCOMPARE(test_files::text_of(work / "IMG_1.jpg"), std::string("first"));
        QCOMPARE(second.copied.size(), std::size_t(2));
        QCOMPARE(second.errors.size(), std::size_t(1));
        // An error is a pair whose second part is the reason.
        QCOMPARE(second.errors[0].second, std::string("файл не существует"));
        QCOMPARE(seen.size(), std::size_t(2)); // the missing file is refused before copying
    }

    // A new order made current, canvas_001 with the JPEG files only, items
    // in position order priced over the files written.
    void the_batch_goes_into_a_new_order()
    {
        // Three of the four names are JPEG in mixed case. The PNG, and the photo in the subfolder
        // added next, must stay out of both the batch and the quantity.
        work_files("A4", {"b.JPG", "a.jpg", "c.Jpeg", "d.png"});
        test_files::put(of::get_work_canvas_folder() / "A4" / "sub" / "e.jpg");
        work_files("A2", {"z.jpeg"});
        // No order exists yet, so this call has to create one and make it current.
        const cb::HandOverResult result = cb::save_to_order({{"A4", 300}, {"A2", 1500}});
        QVERIFY2(result.ok, result.error.c_str());
        const auto order = of::get_current_order_folder();
        QVERIFY(order);
        QCOMPARE(order->filename().string(), std::string("order_001"));
        QCOMPARE(result.batch_folder, *order / "canvas_001");
        QCOMPARE(names_in(result.batch_folder), (std::vector<std::string>{"A2", "A4"}));
        QCOMPARE(names_in(result.batch_folder / "A4"), (std::vector<std::string>{"a.jpg", "b.JPG", "c.Jpeg"}));
        QCOMPARE(test_files::text_of(result.batch_folder / "A4" / "b.JPG"), std::string("photo b.JPG"));
        const Json manifest = core::order_manifest::load_manifest(order);
        // Items follow the order of the call, A4 before A2, although the sorted folder listing
        // shows A2 first. The whole text is compared, so the order of the keys is checked as well.
        QCOMPARE(manifest["items"].dump(),
                 std::string(R"([{"type":"canvas","batch_folder":"canvas_001","folder_name":"A4","format":"A4",)"
                             R"("quantity":3,"unit_price":300,"total_price":900},)"
                             R"({"type":"canvas","batch_folder":"canvas_001","folder_name":"A2","format":"A2",)"
                             R"("quantity":1,"unit_price":1500,"total_price":1500}])"));
        // Three A4 photos at 300 make 900 and one A2 at 1500 makes 1500, so the total is 2400. The
        // order was new, so the price delta is the same sum.
        QCOMPARE(manifest["price_total"].get<int>(), 2400);
        QCOMPARE(result.price_delta, 2400);
        QCOMPARE(names_in(of::get_work_folder()), (std::vector<std::string>{"canvas"})); // no staging left
    }

    // Later batches number on; a position whose working folder is gone is
    // left out with its price; the earlier items stay.
    void the_next_batch_of_an_existing_order()
    {
        const fs::path order = existing_order();
        fs::create_directories(order / "canvas_001");
        // Number 002 is left free on purpose. The new batch becomes canvas_004: numbering goes on
        // from the highest folder and doesn't fill gaps.
        fs::create_directories(order / "canvas_003");
        work_files("A5", {"x.jpg", "y.jpg"});
        // A3 has no working folder, so it gets neither a batch subfolder nor a manifest item, and
        // its 2500 isn't charged.
        const cb::HandOverResult result = cb::save_to_order({{"A3", 2500}, {"A5", 900}});
        QVERIFY2(result.ok, result.error.c_str());
        QCOMPARE(result.batch_folder.filename().string(), std::string("canvas_004"));
        QCOMPARE(names_in(result.batch_folder), (std::vector<std::string>{"A5"}));
        const Json manifest = core::order_manifest::load_manifest(order);
        QCOMPARE(manifest["items"].size(), std::size_t(2));
        QCOMPARE(manifest["items"][1]["format"].get<std::string>(), std::string("A5"));
        // The 50 already in the order plus two A5 photos at 900.
        QCOMPARE(manifest["price_total"].get<int>(), 50 + 1800);
    }

    // Every failure takes back what the call made and names its reason.
    void a_failed_hand_over_leaves_the_order_as_it_was_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("with_order");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a copy fails, no order") << "copy" << false << "Не удалось скопировать 1 фото.";
        QTest::newRow("a copy fails, an order") << "copy" << true << "Не удалось скопировать 1 фото.";
        QTest::newRow("manifest not written") << "manifest" << true << "Не удалось записать manifest.json";
        QTest::newRow("no photos") << "empty" << true << "В рабочей папке нет ни одной фотографии партии.";
        QTest::newRow("size limit") << "limit" << true << "Партия превысит лимит 3.0 ГБ.";
    }
    void a_failed_hand_over_leaves_the_order_as_it_was()
    {
        QFETCH(QString, fault);
        QFETCH(bool, with_order);
        QFETCH(QString, reason);
        std::optional<fs::path> order;
        if (with_order)
            order = existing_order();
        // The manifest text is kept so that a failed call can be compared byte for byte; without
        // an order there is nothing to compare.
        const std::string before = order ? test_files::text_of(*order / "manifest.json") : std::string();
        if (fault != "empty")
            work_files("A4", {"a.jpg", "bad.jpg"});
        // Only bad.jpg fails. a.jpg can still be copied, so the call has real work to take back.
        if (fault == "copy")
            core::files::set_copy_fault_hook([](const fs::path& target) { return target.filename() != "bad.jpg"; });
        if (fault == "manifest") // a manifest that cannot be read is never overwritten
            test_files::put(*order / "manifest.json", "{broken");
        if (fault == "limit") {
            std::ofstream(*order / "big.bin").close();
            // The order already has the largest size allowed, so any photo added goes over it.
            // Resizing sets the length without writing that much data.
            fs::resize_file(*order / "big.bin", of::MAX_ORDER_SIZE); // sparse
        }
        const cb::HandOverResult result = cb::save_to_order({{"A4", 100}});
        QVERIFY(!result.ok);
        // Only the start is compared, so a message may go on with details after its reason.
        QVERIFY2(QString::fromStdString(result.error).startsWith(reason), result.error.c_str());
        if (fault == "copy")
            QCOMPARE(result.failed.size(), std::size_t(1));
        if (with_order) {
            QVERIFY(of::get_current_order_folder());
            // No batch folder may be left, not even an empty one, or the next batch would skip a
            // number.
            for (const std::string& name : names_in(*order))
                QVERIFY2(name.rfind("canvas_", 0) != 0, name.c_str());
            // In the manifest case the test itself replaced the text after it was saved in before,
            // so the two can't match.
            if (fault != "manifest")
                QCOMPARE(test_files::text_of(*order / "manifest.json"), before);
        } else {
            // An order made by the failed call has to go completely: it is no longer current and
            // its folder is deleted.
            QVERIFY(!of::get_current_order_folder());
            QVERIFY(names_in(of::get_orders_root()).empty());
        }
        // The working copies stay for another try; no staging is left.
        QCOMPARE(names_in(of::get_work_folder()), (std::vector<std::string>{"canvas"}));
        // Both photos must still be there, including a.jpg, whose own copy succeeded.
        if (fault != "empty")
            QCOMPARE(names_in(of::get_work_canvas_folder() / "A4"), (std::vector<std::string>{"a.jpg", "bad.jpg"}));
    }
};

// Runs the slots without a display; the moc include belongs to the Q_OBJECT class defined above.
QTEST_GUILESS_MAIN(TestCanvasBatch)
#include "test_canvas_batch.moc"
