/*
 * Checks that copy_into_order and move_into_order both refuse a batch in which one of two
 * positions has no usable price. A single table-driven test may first make a current order filled
 * to the limit, then hands the batch over by one of the two ways. After the refusal it compares
 * the error text and looks at the disk: the source or staged files, the orders root and the
 * current order must stand as they did before the call.
 */
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/order_batch.h"
#include "core/order_folder.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace ob = core::order_batch;
namespace of = core::order_folder;
using core::Json;
using test_files::names_in;

// QTest::addColumn and QFETCH carry values through the Qt meta-type system, so the enum has to be
// declared here before the table can hold it.
Q_DECLARE_METATYPE(ob::Kind)

namespace {

// One item of each position, priced at `prices[p]` (null: no price at all).
ob::Items items_priced(ob::Kind kind, const std::vector<Json>& prices, const ob::Outcomes* outcomes = nullptr)
{
    ob::Items made;
    for (std::size_t p = 0; p < prices.size(); ++p) {
        // With outcomes given, the quantity is the number of entries without a value: a position
        // with three entries, one of them holding a value, gets 2. `outcomes` must then have an
        // entry for each price, since it is indexed by the same p.
        const std::int64_t quantity =
            outcomes ? std::count((*outcomes)[p].begin(), (*outcomes)[p].end(), std::nullopt) : 1;
        Json item = Json::object();
        item["type"] = kind == ob::Kind::canvas ? "canvas" : "photo";
        item["batch_folder"] = "";
        item["folder_name"] = "f" + std::to_string(p);
        item["quantity"] = quantity;
        // A null price leaves the key out altogether, which is how the "no price" row differs from
        // a price of 0.
        if (!prices[p].is_null())
            item["unit_price"] = prices[p];
        made.items.push_back(std::move(item));
    }
    return made;
}

} // namespace

class TestOrderBatch : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    // A print is never priced at 0: whichever hand-over brings it, a batch
    // with such an item is refused before anything is measured, copied or
    // moved, ahead of a full order's limit too, and no order is made for it.
    void a_position_priced_at_0_is_refused_data()
    {
        QTest::addColumn<ob::Kind>("kind");
        QTest::addColumn<bool>("copy"); // copy_into_order, else move_into_order of a staged copy
        QTest::addColumn<Json>("price");
        QTest::addColumn<bool>("full_order");
        QTest::newRow("photo prints, at 0") << ob::Kind::photo << true << Json(0) << false;
        QTest::newRow("photo prints, below 0, a full order") << ob::Kind::photo << true << Json(-175) << true;
        QTest::newRow("canvases, at 0") << ob::Kind::canvas << true << Json(0) << false;
        QTest::newRow("canvases, at 0, a full order") << ob::Kind::canvas << true << Json(0.0) << true;
        QTest::newRow("big upload, at 0") << ob::Kind::big_order << false << Json(0) << false;
        QTest::newRow("big upload, no price") << ob::Kind::big_order << false << Json() << true;
        QTest::newRow("big upload, a price as text") << ob::Kind::big_order << false << Json("20") << false;
    }
    void a_position_priced_at_0_is_refused()
    {
        QFETCH(ob::Kind, kind);
        QFETCH(bool, copy);
        QFETCH(Json, price);
        QFETCH(bool, full_order);
        std::optional<fs::path> order;
        if (full_order) {
            order = of::create_order_folder();
            QVERIFY(order);
            of::set_current_order_folder(order->filename().string());
            std::ofstream(*order / "big.bin").close();
            // The order is filled to exactly the limit, so one more byte would be too much.
            // Getting the price error here shows that prices are checked before sizes.
            fs::resize_file(*order / "big.bin", of::MAX_ORDER_SIZE); // sparse
        }
        // The first position has a good price, so the refusal can only come from the second: one
        // bad item stops the whole batch.
        const std::vector<Json> prices{Json(20), price};
        if (copy) {
            const fs::path photos = _home->path() / "photos";
            ob::CopyRequest request;
            request.kind = kind;
            request.all_or_nothing = kind == ob::Kind::canvas;
            request.positions = {{"f0", {test_files::put(photos / "a.jpg")}},
                                 {"f1", {test_files::put(photos / "b.jpg")}}};
            request.items = [&](const ob::Outcomes& outcomes) { return items_priced(kind, prices, &outcomes); };
            bool progressed = false;
            const ob::CopyResult result =
                ob::copy_into_order(request, [&](std::int64_t, std::int64_t) { progressed = true; });
            QVERIFY(!result.ok);
            QCOMPARE(result.error, std::string("Цены не загружены"));
            QVERIFY(!progressed);
            QCOMPARE(names_in(photos), (std::vector<std::string>{"a.jpg", "b.jpg"}));
            QCOMPARE(names_in(of::get_work_folder()), std::vector<std::string>{}); // no staging folder was made
        } else {
            const fs::path staging = of::get_work_folder() / "big_order" / "intake";
            test_files::put(staging / "10x15" / "1.1_a.jpg");
            // No outcomes are passed on this way, so each position gets a quantity of 1.
            ob::Items items = items_priced(kind, prices);
            const ob::MoveResult result = ob::move_into_order(staging, kind, items.items, items.delta);
            QCOMPARE(result.failed, ob::Failed::unpriced);
            QCOMPARE(result.error, std::string("Цены не загружены"));
            QVERIFY(result.batch_folder.empty());
            QCOMPARE(names_in(staging / "10x15"), std::vector<std::string>{"1.1_a.jpg"});
        }
        if (order) {
            QCOMPARE(of::get_current_order_folder(), order);
            QCOMPARE(names_in(*order), std::vector<std::string>{"big.bin"});
        } else {
            QVERIFY(!of::get_current_order_folder());
            // The orders root may have been created on the way, but it must not hold an order.
            QVERIFY(!fs::exists(of::get_orders_root()) || names_in(of::get_orders_root()).empty());
        }
    }
};

QTEST_GUILESS_MAIN(TestOrderBatch)
#include "test_order_batch.moc"
