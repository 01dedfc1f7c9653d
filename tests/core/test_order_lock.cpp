#include <QtTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/file_ops.h"
#include "core/order_batch.h"
#include "core/order_folder.h"
#include "core/order_lock.h"
#include "core/order_manifest.h"
#include "core/unconfirmed_send.h"
#include "core/values.h"
#include "latch_rounds.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace ob = core::order_batch;
namespace of = core::order_folder;
namespace ol = core::order_lock;
namespace om = core::order_manifest;
namespace us = core::unconfirmed_send;
using core::Json;

namespace {

// The rounds of the first pair (the one seen to lose items) and of the others,
// fewer when a row's time runs out on a slow machine (ten rows: the test
// function ends well within Qt Test's time).
constexpr int ROUNDS = 400;
constexpr int OTHER_ROUNDS = 200;
constexpr std::chrono::seconds ROW_TIME{4};

// Every write of the manifest waits for the disk: the rounds run in memory
// where the machine has such a folder.
std::unique_ptr<TempHome> memory_home()
{
    const QString shm = QStringLiteral("/dev/shm");
    const QFileInfo info(shm);
    if (info.isDir() && info.isWritable())
        return std::make_unique<TempHome>(shm);
    return std::make_unique<TempHome>();
}

// The writers one round starts together on the current order.
enum class Writer {
    settle,         // a found send leaves the order (unconfirmed_send::leave_out)
    settle_removes, // the same, and an order left empty goes with its pointer, as the window's settle does
    append,         // a hand-over's append_items of a batch already in the order
    photo,          // the photo print hand-over's move into the order
    canvas,         // the canvas hand-over's
    big_upload,     // the big upload's
    photobook,      // the photobook hand-over (add_book_batch_to_order)
};

bool is_settle(Writer writer)
{
    return writer == Writer::settle || writer == Writer::settle_removes;
}

std::string tag_of(Writer writer, int index)
{
    return "new-" + std::to_string(static_cast<int>(writer)) + "-" + std::to_string(index);
}

Json item_of(const std::string& id, const std::string& type, const std::string& batch_folder)
{
    return Json{{"id", id},         {"type", type},      {"format", "10x15"},           {"quantity", 1},
                {"unit_price", 25}, {"total_price", 25}, {"batch_folder", batch_folder}};
}

// The order of one round: order_001, current, holding the sent batch
// photo_001 and its item, and what each writer brings staged beside it.
struct Round {
    fs::path order;
    us::Attempt sent;
    std::vector<std::function<void()>> runs;
};

us::Attempt sent_attempt(const fs::path& order)
{
    const Json info{
        {"order_name", "Тест"}, {"price_total", 25}, {"items", Json::array({item_of("sent", "photo", "photo_001")})}};
    return us::attempt_of(order, Json("1"), info, "Тест.zip", std::chrono::system_clock::time_point{}, {"photo_001"});
}

// What the window's settle does with the order: the found send leaves it
// and an order left empty goes, with its pointer, under the order's lock.
void settle_and_remove(const us::Attempt& sent)
{
    const ol::OrderLock lock(sent.order_folder);
    const us::LeftOut out = us::leave_out(sent);
    if (!out.order_empty)
        return;
    if (of::get_current_order_folder() == std::optional<fs::path>(sent.order_folder))
        of::clear_current_order_folder();
    std::error_code ec;
    fs::rename(sent.order_folder, sent.order_folder.parent_path() / (std::string(of::REMOVED_PREFIX) + "order"), ec);
}

Round prepare(const std::vector<Writer>& writers)
{
    Round round;
    const std::optional<fs::path> order = of::current_or_new_order_folder();
    if (!order)
        throw std::runtime_error("no order folder");
    round.order = *order;
    test_files::put(round.order / "photo_001" / "10x15" / "sent.jpg");
    if (!om::append_items(round.order, Json::array({item_of("sent", "photo", "photo_001")}), 25))
        throw std::runtime_error("manifest not written");
    round.sent = sent_attempt(round.order);
    for (std::size_t i = 0; i < writers.size(); ++i) {
        const Writer writer = writers[i];
        const std::string tag = tag_of(writer, static_cast<int>(i));
        switch (writer) {
        case Writer::settle:
            round.runs.push_back([sent = round.sent] { us::leave_out(sent); });
            break;
        case Writer::settle_removes:
            round.runs.push_back([sent = round.sent] { settle_and_remove(sent); });
            break;
        case Writer::append: {
            const std::string folder = "photo_1" + std::to_string(i);
            test_files::put(round.order / folder / "10x15" / (tag + ".jpg"));
            round.runs.push_back([order = round.order, tag, folder] {
                om::append_items(order, Json::array({item_of(tag, "photo", folder)}), 25);
            });
            break;
        }
        case Writer::photo:
        case Writer::canvas:
        case Writer::big_upload: {
            const ob::Kind kind = writer == Writer::photo    ? ob::Kind::photo
                                  : writer == Writer::canvas ? ob::Kind::canvas
                                                             : ob::Kind::big_order;
            const fs::path staging = of::get_work_folder() / ("staging_" + tag);
            test_files::put(staging / "10x15" / (tag + ".jpg"));
            round.runs.push_back([staging, kind, tag] {
                Json items = Json::array({item_of(tag, kind == ob::Kind::canvas ? "canvas" : "photo", "")});
                ob::move_into_order(staging, kind, items, 25);
            });
            break;
        }
        case Writer::photobook: {
            const fs::path source = of::get_work_books_folder() / tag;
            test_files::put(source / (tag + ".jpg"));
            round.runs.push_back([source, tag] {
                Json item{{"id", tag}, {"format", "20x20"}, {"books_count", 1}, {"total_price", 900}};
                om::add_book_batch_to_order(source, item, tag);
            });
            break;
        }
        }
    }
    return round;
}

// Runs the round's writers together, each on its own thread, behind a latch.
void run_together(const Round& round)
{
    std::latch start(static_cast<std::ptrdiff_t>(round.runs.size()));
    std::vector<std::thread> threads;
    for (const std::function<void()>& run : round.runs)
        threads.emplace_back([&start, &run] {
            start.arrive_and_wait();
            run();
        });
    for (std::thread& thread : threads)
        thread.join();
}

// What is wrong with the current order after a round, "" when nothing: every
// new batch's item is in it with its folder and file, and the sent batch's
// item and file are not.
std::string fault_after(const std::vector<Writer>& writers)
{
    const std::optional<fs::path> order = of::get_current_order_folder();
    if (!order)
        return "no current order";
    const Json manifest = om::load_manifest(order);
    std::set<std::string> ids;
    for (const Json& item : manifest["items"]) {
        const std::string id = core::values::to_text(core::values::member(item, "id"));
        ids.insert(id);
        const std::string folder = us::batch_folder_of(item);
        std::error_code ec;
        if (id == "sent" && !fs::is_directory(*order / folder, ec))
            return "the sent item came back, its folder gone";
        if (!fs::is_directory(*order / folder, ec))
            return "the item " + id + " names " + folder + ", not in the order";
    }
    bool settled = false;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        if (is_settle(writers[i])) {
            settled = true;
            continue;
        }
        const std::string tag = tag_of(writers[i], static_cast<int>(i));
        if (!ids.count(tag))
            return "the item " + tag + " left the manifest";
    }
    if (settled) {
        if (ids.count("sent"))
            return "the sent item came back";
        std::error_code ec;
        if (fs::exists(*order / "photo_001" / "10x15" / "sent.jpg", ec))
            return "the sent batch is still in the order";
    } else if (!ids.count("sent")) {
        return "the sent item left the manifest";
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(std::vector<Writer>)

class TestOrderLock : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;

private Q_SLOTS:
    void init() { _home = memory_home(); }
    void cleanup() { _home.reset(); }

    // A writer that calls another writer of the same order takes the lock
    // again without waiting, whichever spelling of the folder it names; once
    // it has let go of every hold, another thread gets it.
    void a_thread_takes_its_own_lock_again()
    {
        const fs::path order = _home->path() / "orders" / "order_001";
        fs::create_directories(order);
        std::atomic<bool> other_has_it = false;
        std::thread other;
        {
            ol::OrderLock outer(order);
            ol::OrderLock inner(order / ".." / "order_001");
            ol::OrderLock moved = std::move(inner);
            QVERIFY(!inner.holds());
            QVERIFY(moved.holds());
            other = std::thread([&] {
                const ol::OrderLock lock(fs::path(order.native() + "/"));
                other_has_it = true;
            });
            moved.release();
            QVERIFY(outer.holds());
            QVERIFY(!other_has_it);
        }
        other.join();
        QVERIFY(other_has_it);
    }

    // A deletion of an order waits for a writer that holds the order's lock
    // (here between its read and its last rename) and goes once it let go.
    void deletion_waits_for_the_orders_writer()
    {
        const fs::path order = _home->path() / "orders" / "order_001";
        test_files::put(order / "photo_001" / "10x15" / "a.jpg");
        std::atomic<bool> deleted = false;
        std::thread deletion;
        bool deleted_while_held = false;
        bool kept_while_held = false;
        {
            const ol::OrderLock writer(order);
            deletion = std::thread([&] { deleted = of::delete_order_folder(order); });
            // Something that must not happen: it is given a moment to.
            deleted_while_held = QTest::qWaitFor([&] { return deleted.load(); }, 200);
            kept_while_held = fs::exists(order / "photo_001" / "10x15" / "a.jpg");
        }
        deletion.join();
        QVERIFY(!deleted_while_held);
        QVERIFY(kept_while_held);
        QVERIFY(deleted);
        QVERIFY(!fs::exists(order));
    }

    // One order at a time: every writer, run once side by side, takes no
    // second order's lock while it holds one; the count sees one that does.
    void a_thread_holds_one_order_at_a_time()
    {
        const std::uint64_t before = ol::detail::second_order_locks();
        const std::vector<Writer> writers{Writer::settle_removes, Writer::append,     Writer::photo,
                                          Writer::canvas,         Writer::big_upload, Writer::photobook};
        const Round round = prepare(writers);
        run_together(round);
        QCOMPARE(QString::fromStdString(fault_after(writers)), QString());
        {
            const ol::OrderLock outer(round.order);
            const ol::OrderLock same(round.order / ".." / round.order.filename());
            QVERIFY(of::delete_order_folder(round.order));
        }
        QCOMPARE(ol::detail::second_order_locks(), before);
#ifdef QT_NO_DEBUG // a debug build stops at the fault
        const ol::OrderLock first(_home->path() / "orders" / "order_001");
        const ol::OrderLock second(_home->path() / "orders" / "order_002");
        QCOMPARE(ol::detail::second_order_locks(), before + 1);
#endif
    }

    // A photobook run's files are copied outside the lock: a found send
    // leaves the order while the copy runs, without waiting for it (the
    // interface thread waits for no copy), and the run still goes in whole.
    void a_photobook_copy_holds_no_lock()
    {
        const Round round = prepare({});
        const fs::path source = of::get_work_books_folder() / "run";
        test_files::put(source / "001-00.jpg");
        std::atomic<bool> copying = false;
        std::atomic<bool> go_on = false;
        core::files::set_copy_step_hook([&](const fs::path&) {
            copying = true;
            while (!go_on)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        om::BatchResult added;
        std::thread hand_over([&] { added = om::add_book_batch_to_order(source, Json{{"total_price", 900}}, "run"); });
        const bool copy_started = QTest::qWaitFor([&] { return copying.load(); }, 30000);
        std::atomic<bool> settled = false;
        std::thread settle([&] {
            us::leave_out(round.sent);
            settled = true;
        });
        const bool settled_during_copy = copy_started && QTest::qWaitFor([&] { return settled.load(); }, 30000);
        go_on = true;
        hand_over.join();
        settle.join();
        core::files::set_copy_step_hook({});
        QVERIFY(copy_started);
        QVERIFY(settled_during_copy);
        QVERIFY2(added.ok, added.message.c_str());
        const Json items = om::load_manifest(round.order)["items"];
        QCOMPARE(items.size(), 1u);
        QCOMPARE(items[0]["batch_id"], Json("run"));
        QVERIFY(fs::exists(round.order / "book_001" / "001-00.jpg"));
    }

    // The writers of one order, started together hundreds of times: no new
    // batch's item ever leaves the manifest, and a sent batch's item never
    // comes back once its folder is gone.
    void writers_started_together_lose_nothing_data()
    {
        QTest::addColumn<std::vector<Writer>>("writers");
        QTest::addColumn<int>("rounds");
        QTest::newRow("a found send's leave_out beside append_items")
            << std::vector{Writer::settle, Writer::append} << ROUNDS;
        QTest::newRow("a found send beside a photo print hand-over")
            << std::vector{Writer::settle, Writer::photo} << OTHER_ROUNDS;
        QTest::newRow("a found send beside a canvas hand-over")
            << std::vector{Writer::settle, Writer::canvas} << OTHER_ROUNDS;
        QTest::newRow("a found send beside a big upload's hand-over")
            << std::vector{Writer::settle, Writer::big_upload} << OTHER_ROUNDS;
        QTest::newRow("a found send beside a photobook hand-over")
            << std::vector{Writer::settle, Writer::photobook} << OTHER_ROUNDS;
        QTest::newRow("a found send that empties the order beside a photo print hand-over")
            << std::vector{Writer::settle_removes, Writer::photo} << OTHER_ROUNDS;
        QTest::newRow("a found send that empties the order beside a photobook hand-over")
            << std::vector{Writer::settle_removes, Writer::photobook} << OTHER_ROUNDS;
        QTest::newRow("two appends") << std::vector{Writer::append, Writer::append} << OTHER_ROUNDS;
        QTest::newRow("a photo print and a photobook hand-over")
            << std::vector{Writer::photo, Writer::photobook} << OTHER_ROUNDS;
        QTest::newRow("a canvas and a big upload's hand-over")
            << std::vector{Writer::canvas, Writer::big_upload} << OTHER_ROUNDS;
    }

    void writers_started_together_lose_nothing()
    {
        QFETCH(std::vector<Writer>, writers);
        QFETCH(int, rounds);
        int faults = 0;
        std::string first;
        LatchRounds done(rounds, ROW_TIME);
        while (done.next()) {
            const Round round = prepare(writers);
            run_together(round);
            const std::string fault = fault_after(writers);
            if (!fault.empty() && faults++ == 0)
                first = "round " + std::to_string(done.done()) + ": " + fault;
            of::clear_all_orders();
            of::clear_work_folder();
        }
        qInfo("%s", qPrintable(done.summary()));
        QVERIFY2(faults == 0,
                 qPrintable(QString("%1 of %2 faulty; %3").arg(faults).arg(done.summary(), first.c_str())));
    }
};

QTEST_GUILESS_MAIN(TestOrderLock)
#include "test_order_lock.moc"
