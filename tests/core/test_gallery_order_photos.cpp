#include <QtTest>

#include <atomic>

#include "core/file_ops.h"
#include "core/gallery_client.h"
#include "stdout_capture.h"
#include "temp_home.h"
#include "test_files.h"

using core::Json;
namespace fs = std::filesystem;
namespace gc = core::gallery_client;
using State = gc::OrderOutcome::State;
using test_files::put;

Q_DECLARE_METATYPE(core::Json)

namespace {

// What follows the reason of an order whose photos are not in the gallery.
const QString MISSING_HINT = QStringLiteral("\n\nПроверьте, что эти фото есть в папке с исходниками галереи.\n"
                                            "Заказ будет скопирован при следующей проверке заказов.");

Json photo_order(const std::string& id, int number, const std::string& file)
{
    return Json{{"order_id", id},
                {"order_number", number},
                {"customer_name", "Ира"},
                {"product_type", "photo"},
                {"items", Json::array({Json{{"item_type", "photo"}, {"product_size", "10x15"}, {"filename", file}}})}};
}

const char* state_name(State state)
{
    switch (state) {
    case State::processed:
        return "processed";
    case State::pending:
        return "pending";
    case State::own_busy:
        return "own_busy";
    case State::own_failed:
        return "own_failed";
    }
    return "?";
}

} // namespace

// One gallery's walk of the order poll over a small gallery folder.
class TestGalleryOrderPhotos final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    fs::path _photos; // the gallery's photo folder

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        _photos = _home->path() / core::files::from_utf8("Фото галереи");
        fs::create_directories(_photos);
        put(_photos / "a.jpg", "AAAA");
        put(_photos / "b.jpg", "BB");
        gc::_reset_own_downloads();
    }
    void cleanup()
    {
        gc::_reset_own_downloads();
        _home.reset();
    }

    // What the walk says of one order next to an ordinary one.
    void outcome_of_an_order_data()
    {
        QTest::addColumn<Json>("order");
        QTest::addColumn<bool>("processed"); // the order is in the processed set
        QTest::addColumn<QString>("state");  // its outcome, or "none"
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("log"); // a console line
        QTest::addColumn<int>("bytes");   // copied by the walk (a.jpg of the other order: 4)

        QTest::newRow("copied") << photo_order("o-1", 7, "b.jpg") << false << "processed"
                                << ""
                                << "" << 6;
        QTest::newRow("a photo not in the folder") << photo_order("o-1", 7, "b.jpg; нет.jpg") << false << "pending"
                                                   << "Не скопированы фото:\n• нет.jpg" + MISSING_HINT << "" << 6;
        QTest::newRow("nothing to copy") << Json{{"order_id", "o-1"}, {"order_number", 7}} << false << "pending"
                                         << "Фото заказа не найдены в папке галереи." + MISSING_HINT << "" << 4;
        QTest::newRow("a copy that throws")
            << Json{{"order_id", "o-1"}, {"order_number", 7}, {"book", "сломано"}, {"items", Json::array()}} << false
            << "pending"
            << "Ошибка копирования: "
            << "[sync] o-1: Ошибка копирования: " << 4;
        QTest::newRow("processed before") << photo_order("o-1", 7, "b.jpg") << true << "none"
                                          << ""
                                          << "" << 4;
        QTest::newRow("an id that is no id")
            << photo_order(" o-1", 7, "b.jpg") << false << "none"
            << ""
            << "[sync] заказ 7 не прочитан: недействительный order_id \" o-1\", заказ пропущен" << 4;
        QTest::newRow("a float number in the line")
            << Json{{"order_id", Json::array({"x"})}, {"order_number", 7.0}} << false << "none"
            << ""
            << "[sync] заказ 7.0 не прочитан: недействительный order_id [\"x\"], заказ пропущен" << 4;
        QTest::newRow("an empty id") << photo_order("", 7, "b.jpg") << false << "none"
                                     << ""
                                     << "[sync] заказ 7 не прочитан: недействительный order_id \"\", заказ пропущен"
                                     << 4;
        QTest::newRow("a null id") << Json{{"order_id", nullptr}, {"order_number", 7}} << false << "none"
                                   << ""
                                   << "[sync] заказ 7 не прочитан: недействительный order_id null, заказ пропущен" << 4;
        QTest::newRow("no id") << Json{{"order_number", 7}, {"items", Json::array()}} << false << "none"
                               << ""
                               << "" << 4;
    }
    void outcome_of_an_order()
    {
        QFETCH(Json, order);
        QFETCH(bool, processed);
        QFETCH(QString, state);
        QFETCH(QString, reason);
        QFETCH(QString, log);
        QFETCH(int, bytes);

        const Json other = photo_order("o-2", 8, "a.jpg");
        std::set<std::string> done;
        if (processed)
            done.insert("o-1");
        StdoutCapture out;
        const gc::OrdersCopy walk = gc::copy_orders({order, other}, _photos, done);
        const std::string text = out.text();

        QVERIFY(!walk.stopped);
        // The other order is copied whatever the first one does.
        QVERIFY(!walk.outcomes.empty());
        const gc::OrderOutcome& last = walk.outcomes.back();
        QCOMPARE(last.id, std::string("o-2"));
        QCOMPARE(state_name(last.state), "processed");
        QVERIFY(fs::is_regular_file(_photos / core::files::from_utf8("Заказы/Фото/8_Ира/Фото_10x15/a.jpg")));

        if (state == "none") {
            QCOMPARE(walk.outcomes.size(), std::size_t(1));
        } else {
            QCOMPARE(walk.outcomes.size(), std::size_t(2));
            const gc::OrderOutcome& first = walk.outcomes.front();
            QCOMPARE(first.id, std::string("o-1"));
            QCOMPARE(QString::fromLatin1(state_name(first.state)), state);
            QCOMPARE(first.entry, order);
            if (reason.endsWith(QStringLiteral(": ")))
                QVERIFY2(QString::fromStdString(first.reason).startsWith(reason), first.reason.c_str());
            else
                QCOMPARE(QString::fromStdString(first.reason), reason);
        }
        if (!log.isEmpty())
            QVERIFY2(text.find(log.toStdString()) != std::string::npos, text.c_str());
        QCOMPARE(walk.bytes_copied, std::uintmax_t(bytes));
    }

    // A group (one session) whose orders are all processed is passed over;
    // one still open is copied again; more than ten names are cut in the reason.
    void groups_and_long_reasons()
    {
        Json first = photo_order("o-1", 7, "a.jpg");
        Json second = photo_order("o-2", 7, "b.jpg");
        first["session_id"] = second["session_id"] = "s-1";
        std::string many;
        for (int i = 1; i <= 12; ++i)
            many += (i > 1 ? ";" : "") + std::string("нет") + std::to_string(i) + ".jpg";
        const Json open = photo_order("o-3", 9, many);
        const gc::OrdersCopy walk = gc::copy_orders({first, second, open}, _photos, {"o-1", "o-2"});
        QCOMPARE(walk.outcomes.size(), std::size_t(1));
        QCOMPARE(walk.outcomes[0].id, std::string("o-3"));
        std::string expected = "Не скопированы фото:";
        for (int i = 1; i <= 10; ++i)
            expected += "\n• нет" + std::to_string(i) + ".jpg";
        QCOMPARE(walk.outcomes[0].reason, expected + "\n…" + MISSING_HINT.toStdString());
        QCOMPARE(walk.bytes_copied, std::uintmax_t(0));

        // One order of the group still open: only it is copied.
        const gc::OrdersCopy again = gc::copy_orders({first, second}, _photos, {"o-1"});
        QCOMPARE(again.outcomes.size(), std::size_t(1));
        QCOMPARE(again.outcomes[0].id, std::string("o-2"));
        QCOMPARE(state_name(again.outcomes[0].state), "processed");
    }

    // An own-photo download that cannot succeed (no address): the order is
    // copied but not processed, and once the download has failed the next
    // walk says so.
    void own_photos_that_fail()
    {
        Json order = photo_order("o-1", 7, "a.jpg");
        order["product_type"] = "book";
        order["items"] = Json::array({Json{{"item_type", "book"}, {"product_size", "20x20"}, {"filename", "a.jpg"}}});
        order["own_photos"] = Json::array({Json{{"filename", "own.jpg"}}});
        const gc::OrdersCopy first = gc::copy_orders({order}, _photos, {});
        QCOMPARE(first.outcomes.size(), std::size_t(1));
        QVERIFY(first.outcomes[0].state == State::own_busy || first.outcomes[0].state == State::own_failed);
        QTRY_VERIFY_WITH_TIMEOUT(!gc::has_pending_own_downloads(), 20000);

        StdoutCapture out;
        const gc::OrdersCopy second = gc::copy_orders({order}, _photos, {});
        QCOMPARE(second.outcomes.size(), std::size_t(1));
        QCOMPARE(state_name(second.outcomes[0].state), "own_failed");
        QCOMPARE(second.outcomes[0].reason,
                 std::string("Свои фото покупателя не скачались (подробности в журнале «[own_photos]»); "
                             "скачивание повторяется при каждой проверке заказов."));
        QVERIFY2(out.text().find("[sync] o-1: свои фото ещё не готовы") != std::string::npos, out.text().c_str());
    }

    // An item whose folder cannot be made is not copied: the order stays
    // open with the folder and the reason, while its other items are copied,
    // and the walk after the obstacle is gone completes it.
    void an_order_whose_folders_cannot_be_made_stays_open_data()
    {
        QTest::addColumn<QString>("kind");     // "photo", or "book" (with a draft)
        QTest::addColumn<QString>("obstacle"); // a file put below Заказы, "" for none
        QTest::addColumn<QString>("customer");
        QTest::addColumn<QString>("reason");
        const QString made = "Не созданы папки заказа, их фото не скопированы:\n• ";
        // What the user is told to do about a file where a folder must be.
        const auto file_hint = [](const QString& place) {
            return "\n\nУберите или переименуйте файл «" + place +
                   "»: на его месте должна быть папка.\nЗаказ будет скопирован при следующей проверке заказов.";
        };
        const QString unsafe_folder = "имя папки недопустимо: в номере заказа, имени покупателя, группе или размере "
                                      "товара есть управляющие символы";
        QTest::newRow("a file at Фото") << "photo"
                                        << "Фото"
                                        << "Ира"
                                        << made + "«Заказы/Фото/7_Ира/Фото_10x15»: на месте папки «Заказы/Фото» файл" +
                                               file_hint("Заказы/Фото");
        QTest::newRow("a file at the order's folder")
            << "photo"
            << "Фото/7_Ира"
            << "Ира"
            << made + "«Заказы/Фото/7_Ира/Фото_10x15»: на месте папки «Заказы/Фото/7_Ира» файл" +
                   file_hint("Заказы/Фото/7_Ира");
        QTest::newRow("a file at Книги") << "book"
                                         << "Книги"
                                         << "Ира"
                                         << made + "«Заказы/Книги/7_Ира_1шт»: на месте папки «Заказы/Книги» файл" +
                                                file_hint("Заказы/Книги");
        QTest::newRow("a customer name of control characters, photos")
            << "photo"
            << ""
            << "\x01\x02" << made + "«Заказы/Фото/7_?\?/Фото_10x15»: " + unsafe_folder;
        QTest::newRow("a customer name of control characters, a book")
            << "book"
            << ""
            << "\x01\x02"
            << "Черновик фотокниги не записан в «Заказы/Тираж»: имя черновика недопустимо: в номере заказа или имени "
               "покупателя есть управляющие символы\n" +
                   made + "«Заказы/Книги/7_??_1шт»: " + unsafe_folder;
    }
    void an_order_whose_folders_cannot_be_made_stays_open()
    {
        QFETCH(QString, kind);
        QFETCH(QString, obstacle);
        QFETCH(QString, customer);
        QFETCH(QString, reason);
        const fs::path orders = _photos / core::files::from_utf8("Заказы");
        Json order = photo_order("o-1", 7, "a.jpg");
        order["customer_name"] = customer.toStdString();
        if (kind == "book") {
            order["product_type"] = "book";
            order["items"] = Json::array({Json{{"item_type", "book"}, {"filename", "a.jpg"}}});
            order["book"] = Json{{"spreads", Json::array()}};
        }
        // A canvas of the same order has a folder of its own and is copied.
        const bool named = customer == "Ира";
        if (named)
            order["items"].push_back(Json{{"item_type", "canvas"}, {"product_size", "30x40"}, {"filename", "b.jpg"}});
        if (!obstacle.isEmpty())
            put(orders / core::files::from_utf8(obstacle.toStdString()), "a file");

        StdoutCapture out;
        const gc::OrdersCopy walk = gc::copy_orders({order}, _photos, {});
        QCOMPARE(walk.outcomes.size(), std::size_t(1));
        QCOMPARE(state_name(walk.outcomes[0].state), "pending");
        QCOMPARE(QString::fromStdString(walk.outcomes[0].reason), reason);
        QVERIFY2(out.text().find("[sync] o-1: папка «Заказы/") != std::string::npos, out.text().c_str());
        QCOMPARE(fs::is_regular_file(_photos / core::files::from_utf8("Заказы/Холсты/7_Ира/30x40/b.jpg")), named);
        if (obstacle.isEmpty())
            return;

        fs::remove(orders / core::files::from_utf8(obstacle.toStdString()));
        const gc::OrdersCopy again = gc::copy_orders({order}, _photos, {});
        QCOMPARE(again.outcomes.size(), std::size_t(1));
        QCOMPARE(state_name(again.outcomes[0].state), "processed");
    }

    // A stop asked before the walk copies nothing and says so.
    void a_stop_ends_the_walk()
    {
        std::atomic_bool stop{true};
        const gc::OrdersCopy walk = gc::copy_orders({photo_order("o-1", 7, "a.jpg")}, _photos, {}, &stop);
        QVERIFY(walk.stopped);
        QVERIFY(walk.outcomes.empty());
        QVERIFY(!fs::exists(_photos / core::files::from_utf8("Заказы")));
    }
};

QTEST_GUILESS_MAIN(TestGalleryOrderPhotos)
#include "test_gallery_order_photos.moc"
