#include <QtTest>

#include <filesystem>

#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/orders_history.h"
#include "core/stdout_capture.h"
#include "core/unconfirmed_send.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
namespace of = core::order_folder;
namespace us = core::unconfirmed_send;
using core::Json;

namespace {

// One batch of the order as its hand-over leaves it: the folder with a file
// and the manifest items naming it.
struct Batch {
    std::string folder; // "photo_001"
    std::string file;   // relative to the batch folder
    Json items;
};

// Batch `n` of a kind, always of the same format (the items of two batches
// share their "folder_name").
Batch batch_of(const QString& kind, int n, const std::string& photo)
{
    const std::string num = "00" + std::to_string(n);
    if (kind == "photo") {
        const std::string folder = "photo_" + num;
        return {folder, "10x15 фото/" + photo,
                Json::array({Json{{"type", "photo"},
                                  {"folder_name", "10x15 фото"},
                                  {"format", "10x15"},
                                  {"quantity", 1},
                                  {"unit_price", 25},
                                  {"total_price", 25 * n},
                                  {"batch_folder", folder}}})};
    }
    if (kind == "canvas") {
        const std::string folder = "canvas_" + num;
        return {folder, "A4/" + photo,
                Json::array({Json{{"type", "canvas"},
                                  {"folder_name", "A4"},
                                  {"format", "A4"},
                                  {"quantity", 1},
                                  {"unit_price", 1500},
                                  {"total_price", 1500 * n},
                                  {"batch_folder", folder}}})};
    }
    if (kind == "big upload") {
        const std::string folder = "big_order_" + num;
        Json items = Json::array();
        for (const char* index : {"1", "2"})
            items.push_back(Json{{"type", "photo"},
                                 {"folder_name", "10x15"},
                                 {"format", "10x15"},
                                 {"package_index", index},
                                 {"quantity", 1},
                                 {"unit_price", 25},
                                 {"total_price", 25 * n},
                                 {"batch_folder", folder}});
        return {folder, "10x15/1_" + photo, items};
    }
    const std::string folder = "book_" + num;
    return {folder, "001-00.jpg",
            Json::array({Json{{"type", "book"},
                              {"format", "21x21"},
                              {"books_count", 1},
                              {"total_price", 1900 * n},
                              {"book_number", n},
                              {"batch_id", "run-" + std::to_string(n)},
                              {"batch_folder", folder},
                              {"folder_name", folder}}})};
}

void put(const fs::path& order, const Batch& batch)
{
    const fs::path file = order / fs::u8path(batch.folder) / fs::u8path(batch.file);
    fs::create_directories(file.parent_path());
    core::files::write_file_in_place(file, std::string(100, 'x'));
    QVERIFY(om::append_items(order, batch.items, 0));
}

} // namespace

class TestUnconfirmedSend final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    fs::path _order;

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        _order = *of::create_order_folder();
        of::set_current_order_folder(core::files::to_utf8(_order.filename()));
    }
    void cleanup() { _home.reset(); }

    // A send of one batch stays unconfirmed; a second batch of the same
    // format joins the order; the lab records the first. Exactly the first
    // leaves: its folder and items, the second stays whole.
    void a_batch_added_after_the_send_stays_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("packed"); // the archive's folders are known
        for (const char* kind : {"photo", "canvas", "big upload", "photobook"}) {
            QTest::addRow("%s", kind) << QString(kind) << true;
            QTest::addRow("%s, folders from the items", kind) << QString(kind) << false;
        }
    }
    void a_batch_added_after_the_send_stays()
    {
        QFETCH(QString, kind);
        QFETCH(bool, packed);
        const Batch first = batch_of(kind, 1, "IMG_4.JPG");
        put(_order, first);
        const Json sent = om::load_manifest(_order);
        const us::Attempt attempt =
            us::attempt_of(_order, Json("c1"), Json{{"order_name", nullptr}, {"items", sent["items"]}}, "a.zip",
                           std::chrono::system_clock::now(),
                           packed ? std::vector<std::string>{first.folder} : std::vector<std::string>{});
        QCOMPARE(attempt.batch_folders, std::vector<std::string>{first.folder});
        QCOMPARE(attempt.book_runs,
                 kind == "photobook" ? std::vector<std::string>{"run-1"} : std::vector<std::string>{});

        const Batch second = batch_of(kind, 2, "Печать 1.jpg");
        put(_order, second);
        QVERIFY(us::holds(attempt, _order));
        for (const Json& item : second.items)
            QVERIFY(!us::is_sent(attempt, item));

        const us::LeftOut out = us::leave_out(attempt);
        QVERIFY(out.ok);
        QCOMPARE(out.removed, static_cast<int>(first.items.size()));
        QVERIFY(!out.order_empty);
        QCOMPARE(out.folders.size(), std::size_t(1));
        QVERIFY(fs::exists(out.folders[0] / fs::u8path(first.file)));
        QVERIFY(!fs::exists(_order / fs::u8path(first.folder)));
        QVERIFY(fs::exists(_order / fs::u8path(second.folder) / fs::u8path(second.file)));
        const Json left = om::load_manifest(_order);
        QCOMPARE(left["items"], second.items);
        QCOMPARE(left["price_total"], Json(om::items_total(Json{{"items", second.items}})));
        QVERIFY(!us::holds(attempt, _order));

        // Settled again (a second answer listing it): nothing more goes.
        const us::LeftOut again = us::leave_out(attempt);
        QCOMPARE(again.removed, 0);
        QVERIFY(again.folders.empty());
        QCOMPARE(om::load_manifest(_order)["items"], second.items);
    }

    // The order goes only when nothing is left in it: no item and no file.
    void the_order_is_empty_only_when_nothing_is_left_data()
    {
        QTest::addColumn<bool>("stray");
        QTest::newRow("only the sent batch") << false;
        QTest::newRow("a folder no item names") << true;
    }
    void the_order_is_empty_only_when_nothing_is_left()
    {
        QFETCH(bool, stray);
        const Batch first = batch_of("photo", 1, "IMG_4.JPG");
        put(_order, first);
        const us::Attempt attempt = us::attempt_of(_order, Json("c1"), om::load_manifest(_order), "a.zip",
                                                   std::chrono::system_clock::now(), {first.folder});
        if (stray) {
            fs::create_directories(_order / "photo_002");
            core::files::write_file_in_place(_order / "photo_002" / "late.jpg", "x");
        }
        const us::LeftOut out = us::leave_out(attempt);
        QVERIFY(out.ok);
        QCOMPARE(out.removed, 1);
        QCOMPARE(out.order_empty, !stray);
        QCOMPARE(fs::exists(_order / "photo_002" / "late.jpg"), stray);
    }

    // Three sends of one order without an answer; the lab lists the oldest.
    // Its batch leaves every send still kept, so a batch that takes its
    // number later is never taken for the middle send's.
    void a_found_send_leaves_every_kept_send()
    {
        const Batch photo = batch_of("photo", 1, "IMG_4.JPG");
        put(_order, photo);
        const auto now = std::chrono::system_clock::now();
        const us::Attempt oldest = us::attempt_of(_order, Json("c1"), om::load_manifest(_order), "a.zip",
                                                  now - std::chrono::seconds(90), {photo.folder});
        const Batch canvas = batch_of("canvas", 1, "a.jpg");
        put(_order, canvas);
        us::Attempt kept = us::with_earlier(
            us::attempt_of(_order, Json("c1"), om::load_manifest(_order), "b.zip", now - std::chrono::seconds(60)),
            oldest);
        kept = us::with_earlier(
            us::attempt_of(_order, Json("c1"), om::load_manifest(_order), "c.zip", now - std::chrono::seconds(30)),
            kept);
        QCOMPARE(us::sends_of(kept).size(), std::size_t(3));

        kept = us::without_earlier(kept, oldest);
        QVERIFY(us::leave_out(oldest).ok);
        const std::vector<us::Attempt> sends = us::sends_of(kept);
        QCOMPARE(sends.size(), std::size_t(2));
        for (const us::Attempt& send : sends) {
            QCOMPARE(send.batch_folders, std::vector<std::string>{canvas.folder});
            QCOMPARE(send.items, canvas.items);
        }

        // A new photo batch takes the freed number; the middle send is found.
        const std::optional<fs::path> next = of::next_photo_folder(_order);
        QCOMPARE(next, std::optional<fs::path>(_order / photo.folder));
        const Batch late = batch_of("photo", 1, "Печать 1.jpg");
        put(_order, late);
        const us::LeftOut out = us::leave_out(sends[1]);
        QVERIFY(out.ok);
        QVERIFY(fs::exists(_order / fs::u8path(late.folder) / fs::u8path(late.file)));
        QCOMPARE(om::load_manifest(_order)["items"], late.items);
    }

    // A place aside already taken (an earlier settle's, not yet removed):
    // the batch goes beside it under another name.
    void a_taken_place_aside_gets_another_name()
    {
        const Batch first = batch_of("canvas", 1, "a.jpg");
        put(_order, first);
        const us::Attempt attempt = us::attempt_of(_order, Json("c1"), om::load_manifest(_order), "a.zip",
                                                   std::chrono::system_clock::now(), {first.folder});
        // Its place beside the order is taken by a file no rename replaces.
        const fs::path aside = _order.parent_path() / ("removed_" + _order.filename().string() + "_canvas_001");
        for (const fs::path& taken : {aside, fs::path(aside.string() + "_2")})
            core::files::write_file_in_place(taken, "x");
        const us::LeftOut out = us::leave_out(attempt);
        QVERIFY(out.ok);
        QCOMPARE(out.folders, std::vector<fs::path>{fs::path(aside.string() + "_3")});
        QVERIFY(!fs::exists(_order / "canvas_001"));
    }

    // What one settle decides: what stays kept, what is left to move out
    // (the lab has it, its folder could not leave the order), the folders
    // to remove, and whether the order went. Sends: "first" (photo_001),
    // then "repeat" (photo_001 and canvas_001) kept with "first" under it.
    void a_settle_decides_what_stays_data()
    {
        QTest::addColumn<QString>("found");   // "first", "repeat" or "" (a move only)
        QTest::addColumn<bool>("repeated");   // the repeat went out (kept with the first under it)
        QTest::addColumn<bool>("blocked");    // photo_001 cannot leave the order
        QTest::addColumn<bool>("moved_late"); // a move only, after a settle left photo_001 in the order
        QTest::addColumn<QString>("kept");    // the kept send's batches after it ("-": none)
        QTest::addColumn<QString>("to_move"); // what is left to move out ("-": nothing)
        QTest::addColumn<QString>("left");    // the order's items' batch folders after it
        QTest::addColumn<bool>("gone");
        QTest::newRow("the kept send found: the order goes") << "first" << false << false << false << "-"
                                                             << "-"
                                                             << "" << true;
        QTest::newRow("the first under a repeat found: the canvas stays kept")
            << "first" << true << false << false << "canvas_001"
            << "-"
            << "canvas_001" << false;
        QTest::newRow("the repeat found: both go") << "repeat" << true << false << false << "-"
                                                   << "-"
                                                   << "" << true;
        QTest::newRow("the kept send found, its batch stuck: to move out, the order stays")
            << "first" << false << true << false << "-"
            << "photo_001"
            << "" << false;
        QTest::newRow("the first found under a repeat, stuck: the canvas stays kept")
            << "first" << true << true << false << "canvas_001"
            << "photo_001"
            << "canvas_001" << false;
        QTest::newRow("a move later, still stuck") << "" << false << true << true << "-"
                                                   << "photo_001"
                                                   << "" << false;
        QTest::newRow("a move later, the place free: the order goes") << "" << false << false << true << "-"
                                                                      << "-"
                                                                      << "" << true;
    }
    void a_settle_decides_what_stays()
    {
        QFETCH(QString, found);
        QFETCH(bool, repeated);
        QFETCH(bool, blocked);
        QFETCH(bool, moved_late);
        QFETCH(QString, kept);
        QFETCH(QString, to_move);
        QFETCH(QString, left);
        QFETCH(bool, gone);
        const auto names = [](const std::vector<std::string>& list) {
            QStringList out;
            for (const std::string& name : list)
                out << QString::fromStdString(name);
            return out.isEmpty() ? QString("-") : out.join(",");
        };
        const Batch photo = batch_of("photo", 1, "IMG_4.JPG");
        put(_order, photo);
        const auto now = std::chrono::system_clock::now();
        const us::Attempt first = us::attempt_of(_order, Json("c1"), om::load_manifest(_order), "a.zip",
                                                 now - std::chrono::seconds(60), {photo.folder});
        std::optional<us::Attempt> kept_send = first;
        us::Attempt repeat;
        if (repeated) {
            put(_order, batch_of("canvas", 1, "a.jpg"));
            repeat = us::attempt_of(_order, Json("c1"), om::load_manifest(_order), "b.zip", now);
            kept_send = us::with_earlier(repeat, first);
        }
        // Every name the photo batch could take beside the order is taken.
        const std::string base = "removed_" + _order.filename().string() + "_" + photo.folder;
        std::vector<fs::path> taken{_order.parent_path() / base};
        for (int n = 2; n < 1000; ++n)
            taken.push_back(_order.parent_path() / (base + "_" + std::to_string(n)));
        if (blocked || moved_late)
            for (const fs::path& place : taken)
                fs::create_directory(place);

        std::optional<us::Attempt> to_move_out;
        if (moved_late) {
            // An earlier settle of the first send left its batch in the order.
            const us::Settled earlier = us::settle(kept_send, std::nullopt, &first, Json{{"order_id", 7}});
            QVERIFY(earlier.to_move_out);
            kept_send = earlier.kept;
            to_move_out = earlier.to_move_out;
            if (!blocked)
                for (const fs::path& place : taken)
                    fs::remove(place);
        }
        const us::Attempt* sent = found == "first" ? &first : found == "repeat" ? &repeat : nullptr;
        const us::Settled settled = us::settle(kept_send, to_move_out, sent, Json{{"order_id", 7}});

        QCOMPARE(settled.kept ? names(settled.kept->batch_folders) : QString("-"), kept);
        QCOMPARE(settled.to_move_out ? names(settled.to_move_out->batch_folders) : QString("-"), to_move);
        if (settled.to_move_out)
            QCOMPARE(settled.to_move_out->items, photo.items);
        QStringList batches;
        const Json manifest = om::load_manifest(_order);
        for (const Json& item : manifest["items"])
            batches << QString::fromStdString(us::batch_folder_of(item));
        QCOMPARE(batches.join(","), left);
        QCOMPARE(settled.order_empty, gone);
        QCOMPARE(of::get_current_order_folder().has_value(), !gone);
        // The folders to remove lie beside the order, the order itself last when it went.
        for (const fs::path& folder : settled.folders)
            QVERIFY2(fs::exists(folder) && folder.parent_path() == _order.parent_path(), folder.c_str());
        QCOMPARE(!settled.folders.empty() && settled.folders.back() == _order, gone);
        QCOMPARE(fs::exists(_order / photo.folder), blocked);
        // The entry is this computer's send from now on.
        QCOMPARE(us::sent_order_ids(Json("c1")),
                 found.isEmpty() && !moved_late ? std::vector<std::string>{} : std::vector<std::string>{"7"});
    }

    // The record of this install's order numbers, as something else left
    // it: a byte-order mark is read past; anything that is not the record
    // reads as no numbers (said on the console) and is kept aside by the next
    // send's record, never written over.
    void an_odd_record_of_sent_numbers_is_read_or_kept_aside_data()
    {
        QTest::addColumn<QString>("kind"); // "file", "folder", "link"
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("read");
        const QByteArray whole = R"({"order_ids": ["10012", "10013"]})";
        QTest::newRow("whole") << "file" << whole << QStringList({"10012", "10013"});
        QTest::newRow("a byte-order mark") << "file"
                                           << "\xEF\xBB\xBF" + whole << QStringList({"10012", "10013"});
        QTest::newRow("cut short") << "file" << whole.left(20) << QStringList();
        QTest::newRow("a byte-order mark, cut short") << "file"
                                                      << "\xEF\xBB\xBF" + whole.left(20) << QStringList();
        QTest::newRow("empty") << "file" << QByteArray() << QStringList();
        QTest::newRow("not JSON") << "file" << QByteArray("order ids: 10012") << QStringList();
        QTest::newRow("not UTF-8") << "file" << QByteArray("{\"order_ids\": [\"\xff\"]}") << QStringList();
        QTest::newRow("a list") << "file" << QByteArray(R"(["10012", "10013"])") << QStringList();
        QTest::newRow("the numbers not a list") << "file" << QByteArray(R"({"order_ids": "10012"})") << QStringList();
        QTest::newRow("no numbers") << "file" << QByteArray(R"({"ids": ["10012"]})") << QStringList();
        QTest::newRow("a folder") << "folder" << whole << QStringList();
        QTest::newRow("a dangling link") << "link" << QByteArray() << QStringList();
    }
    void an_odd_record_of_sent_numbers_is_read_or_kept_aside()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, read);
        const Json client = Json("c1");
        const fs::path account = core::orders_history::user_dir("c1");
        const fs::path record = account / us::SENT_ORDERS_FILENAME;
        const std::string bytes = content.toStdString();
        if (kind == "file") {
            core::files::write_file_in_place(record, bytes);
        } else if (kind == "folder") {
            fs::create_directories(record);
            core::files::write_file_in_place(record / "inside.json", bytes);
        } else {
            fs::create_symlink(account / "gone.json", record);
        }
        const fs::file_type type = fs::symlink_status(record).type();
        const bool odd = read.isEmpty(); // not the record
        std::vector<std::string> expected;
        for (const QString& id : read)
            expected.push_back(id.toStdString());

        {
            StderrCapture err;
            QCOMPARE(us::sent_order_ids(client), expected);
            QCOMPARE(err.text(),
                     odd ? "[order] recorded order numbers unreadable: " + record.string() + "\n" : std::string());
        }
        QCOMPARE(fs::symlink_status(record).type(), type); // a reading moves nothing

        StderrCapture err;
        us::note_sent_order(client, Json{{"order_id", 10020}});
        const std::string said = err.text();
        expected.push_back("10020");
        QCOMPARE(us::sent_order_ids(client), expected);
        std::vector<fs::path> aside;
        for (const fs::directory_entry& entry : fs::directory_iterator(account))
            if (entry.path().filename().string().starts_with("sent_orders.json.broken-"))
                aside.push_back(entry.path());
        QCOMPARE(aside.size(), std::size_t(odd ? 1 : 0));
        if (!odd)
            return;
        QCOMPARE(said, "[order] sent_orders.json unreadable, moved aside: " + aside[0].string() + "\n");
        QCOMPARE(fs::symlink_status(aside[0]).type(), type);
        if (kind == "file")
            QCOMPARE(*core::files::read_file(aside[0]), bytes);
        if (kind == "folder")
            QCOMPARE(*core::files::read_file(aside[0] / "inside.json"), bytes);
    }
};

QTEST_GUILESS_MAIN(TestUnconfirmedSend)
#include "test_unconfirmed_send.moc"
