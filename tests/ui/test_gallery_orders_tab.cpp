/*
 * Drives the orders side of the gallery tab through a real GalleryTab, a local lab server and a
 * temporary home folder. A typical test stores a gallery with publish, places orders on the
 * server, lets a poll copy them into the gallery's folder, then checks the rows, the message boxes
 * and the disk. Message boxes and the file opener are replaced by recorders, so a test reads what
 * would have been shown or opened. The server lives for the whole run, while the home folder and
 * the recorders are renewed for each test, so tests share no orders. Faults and obstacles must be
 * in place before the tab is built, because the first poll starts on its own.
 */
#include <QtTest>

#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/lab_server_fixture.h"
#include "core/stdout_capture.h"
#include "core/galleries_store.h"
#include "core/file_ops.h"
#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "idml_fixture.h"
#include "temp_home.h"
#include "test_files.h"
#include "ui/gallery_tab.h"
#include "ui/jobs.h"
#include "ui/photo_model.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
namespace store = core::galleries_store;
using core::Json;
using ui::GalleryTab;

using core::to_qstring;
using core::to_utf8;

namespace {

// Lists a card the way a reload leaves it and selects it.
ui::GalleryCard& add_card(GalleryTab& tab, const QString& name, const QString& token, const QString& folder)
{
    // Only name, token and folder are filled, so the card starts without orders; tab_with_orders
    // assigns them through the returned reference.
    ui::GalleryCard card;
    card.name = name;
    card.token = token;
    card.folder = folder;
    // The card is stored before the list item exists because the item carries the id read from the
    // stored card. The local card has been moved from by then, so later code must use the
    // reference.
    ui::GalleryCard& added = tab.cards().add(std::move(card));
    auto* item = new QListWidgetItem();
    item->setData(Qt::UserRole, name);
    item->setData(ui::GALLERY_CARD_ROLE, added.id);
    tab.gallery_list->addItem(item);
    // Selecting the item signals the change at once, while the card still has no orders. A caller
    // that fills orders afterwards has to refresh the block itself.
    tab.gallery_list->setCurrentItem(item);
    return added;
}

// Author of each gallery that publish creates on the lab server.
const gc::Identity AUTHOR{"C-1", "Анна Иванова"};

// The folder the build stages the templates in, beside the program.
fs::path staged_templates()
{
    return idml_test::staged_file("template_21x21.idml").parent_path();
}

// The rows of the orders block, top to bottom.
std::vector<QPushButton*> order_rows(const GalleryTab& tab)
{
    // A layout item may hold a label, such as the line shown when there are no orders, or no
    // widget at all. qobject_cast gives null for both, so only real rows are collected.
    std::vector<QPushButton*> rows;
    for (int i = 0; i < tab.orders_panel()->orders_layout->count(); ++i)
        if (auto* row = qobject_cast<QPushButton*>(tab.orders_panel()->orders_layout->itemAt(i)->widget()))
            rows.push_back(row);
    return rows;
}

QStringList row_texts(const GalleryTab& tab)
{
    // These are raw button texts, so an ampersand meant to be seen appears doubled here, as in
    // "Привет && Co".
    QStringList texts;
    for (QPushButton* row : order_rows(tab))
        texts << row->text();
    return texts;
}

// What a tooltip shows.
QString shown(const QString& tooltip)
{
    // Rendering the HTML and reading it back separates escaped text from markup: an escaped <b>
    // comes back as the characters <b>, while a real tag would vanish from the result.
    QTextDocument doc;
    doc.setHtml(tooltip);
    return doc.toPlainText();
}

} // namespace

// Each private slot is a test. A slot whose name ends in _data supplies rows for the slot of the
// same name, and init and cleanup run around each row, not only around each test function.
class TestGalleryOrdersTab final : public QObject {
    Q_OBJECT

private:
    // Started once in initTestCase; init resets it, so request counts and placed orders start
    // afresh for each row.
    LabServerFixture _lab;
    // Null outside the span from init to cleanup. Qt Test calls a _data slot before init, so those
    // slots can't use paths below it.
    std::unique_ptr<TempHome> _home;
    // Boxes in the order they were asked for. The recorder answers at once, so a test looks at
    // them after the click or the build.
    std::vector<ui::prompt::BoxRequest> _boxes;
    // Paths handed to the opener, including those it was told to fail on.
    std::vector<fs::path> _opened;
    // Set to false to make the opener report an error; init sets it back to true.
    bool _opener_works = true;

    // Only the path is composed here; the folder itself is created by init. After a test renames
    // the folder, this still gives the old place, which is what the stored record holds.
    fs::path gallery_dir() const { return _home->path() / "Выпуск 2024"; }

    // A gallery on the stand-in, stored as the shell stores a published one.
    std::string publish(const std::string& name, const fs::path& folder, const Json& extra = Json::object())
    {
        // The gallery is created on the server before it is stored, because the token that ties
        // the record to the server comes from the server's answer.
        const Json data{{"name", name},
                        {"source_folder", folder.string()},
                        {"days", 9},
                        {"client_info", ""},
                        {"products", Json::array()}};
        const std::string token = gc::create_gallery(AUTHOR, data)["token"].get<std::string>();
        Json record{{"name", name}, {"token", token}, {"source_folder", folder.string()}, {"days", 9}};
        // Keys in extra win over the defaults, so a test can store a gallery that is, say, already
        // expired or dead while the server still answers for it.
        record.update(extra);
        // QVERIFY expands to a return without a value, which can't be used in a function that
        // returns a token, so a failure here ends the run.
        if (!store::put_gallery(record))
            qFatal("put_gallery failed");
        return token;
    }

    // Places an order; its own photos listed at its top, or in its book (`in_book`).
    Json place(const std::string& token, const Json& order, const Json& own_photos = nullptr, bool in_book = false)
    {
        // The order is put on the server only. Nothing reaches the gallery's folder until a tab
        // polls.
        Json action{{"action", "order"}, {"token", token}, {"order", order}};
        // The default nullptr becomes a JSON null, which leaves the key out, so an order without
        // own photos is sent without a mention of them.
        if (!own_photos.is_null())
            action["own_photos"] = own_photos;
        if (in_book)
            action["own_in_book"] = true;
        return _lab.gallery_control(action);
    }

    static Json own_photo(const std::string& name)
    {
        // The bytes travel as base64 because a JSON string can't carry arbitrary binary data. The
        // array has one photo, and its file name has to match the path a fault is set on.
        return Json::array({Json{{"filename", name},
                                 {"base64", QByteArray("\xFF\xD8\xFF\xE0 own \xFF\xD9").toBase64().toStdString()}}});
    }

    // A tab built on the stored galleries, its first polls over.
    std::unique_ptr<GalleryTab> open_tab()
    {
        // Building the tab starts the first poll, so stored galleries, orders and faults must be
        // ready before this call. On return the copier has had its first go at the orders.
        auto tab = std::make_unique<GalleryTab>();
        tab->resize(1200, 800);
        // The wait keeps the event loop running, which the poll needs in order to report its end.
        // A poll still running after 20 seconds ends the run.
        if (!QTest::qWaitFor([&] { return !tab->poll_running(); }, 20000))
            qFatal("poll did not end");
        return tab;
    }

    static void wait_poll(GalleryTab& tab)
    {
        // A failed QVERIFY in a helper leaves only the helper: the test is marked as failed, but
        // its caller goes on to the next line.
        QVERIFY(QTest::qWaitFor([&] { return !tab.poll_running(); }, 20000));
    }

    // The timer's own slot, as a timeout runs it.
    static void timer_turn(GalleryTab& tab) { QVERIFY(QMetaObject::invokeMethod(tab.orders_timer(), "timeout")); }

    int requests_to(const std::string& path) const
    {
        // Paths are compared whole, so a request to another gallery's orders doesn't count. Tests
        // that poll more than once compare against a count taken earlier.
        int count = 0;
        for (const Json& entry : _lab.requests())
            if (entry["path"].get<std::string>() == path)
                ++count;
        return count;
    }

    const ui::prompt::BoxRequest* box_titled(const QString& title) const
    {
        for (const auto& box : _boxes)
            if (box.title == title)
                return &box;
        return nullptr;
    }

    // A tab without galleries whose list shows one gallery `name` with the
    // given cached orders (no request is made).
    std::unique_ptr<GalleryTab> tab_with_orders(const Json& orders, const QString& folder = {})
    {
        // The token and name exist neither in the store nor on the server. Tests that use this
        // exercise the list and the clicks alone.
        auto tab = std::make_unique<GalleryTab>();
        // add_card has already selected the card when the orders are assigned, so the block still
        // shows the state without orders until the refresh below.
        add_card(*tab, QStringLiteral("Галерея"), QStringLiteral("tok"), folder).orders = Json{{"orders", orders}};
        tab->_refresh_orders_ui();
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The server must be running before install. A failure here makes Qt Test skip the test
        // functions, so they don't each fail for the same reason.
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
        // The path is recorded before the result is decided, so a failing opener still leaves its
        // path in _opened. The error text is set only on failure, and the tests expect it word for
        // word in the box.
        ui::gallery_orders_services().open_path = [this](const fs::path& path, QString& error) {
            _opened.push_back(path);
            if (!_opener_works)
                error = QStringLiteral("нет программы для файла");
            return _opener_works;
        };
        // Five seconds for own photos leaves room for the delays used here, the longest being 3
        // seconds, so a delayed photo is seen as pending and not as failed.
        ui::gallery_orders_services().order_timeouts.own_photo = std::chrono::seconds(5);
        gc::_set_own_download_timeout(std::chrono::seconds(5));
    }

    void init()
    {
        // The new home comes first because gallery_dir and the files put below resolve through it.
        _home = std::make_unique<TempHome>();
        _lab.reset();
        _boxes.clear();
        _opened.clear();
        _opener_works = true;
        // Answering 0 straight away keeps a modal box from stopping the test in a nested event
        // loop.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& box) {
            _boxes.push_back(box);
            return 0;
        });
        fs::create_directories(gallery_dir());
        // The space after \xE0 is needed: a hex escape takes in as many hex digits as follow, so a
        // letter a placed right after it would become part of the number.
        test_files::put(gallery_dir() / "a.jpg", "\xFF\xD8\xFF\xE0 a \xFF\xD9");
        // Set anew for each row because some rows point it at a folder with templates missing.
        ui::gallery_orders_services().templates_dir = [] { return staged_templates(); };
    }

    void cleanup()
    {
        // Qt Test runs cleanup after a failed row too, so hooks a test didn't get to remove can't
        // slow down or break copies in the next one.
        core::files::set_copy_step_hook({});
        core::files::set_copy_fault_hook({});
        ui::prompt::set_box_script({});
        // Own photo downloads are stopped and their records dropped before the temporary home
        // goes, since a download left over would belong to a gallery of the finished test.
        gc::stop_own_downloads();
        gc::_reset_own_downloads();
        _home.reset();
    }

    // ------------------------------------------------------------ the poll

    // At start every loaded gallery's orders are fetched once, before the
    // timer's first turn.
    void every_gallery_is_polled_once_at_start()
    {
        // Two of the three galleries share this folder, which shows that the polls go by token and
        // not by folder.
        const fs::path other = _home->path() / "Осень";
        fs::create_directories(other);
        const std::string first = publish("Весна", gallery_dir());
        const std::string second = publish("Осень", other);
        const std::string third = publish("Зима", other);
        auto tab = open_tab();
        // The count must be exactly 1: 0 would mean a gallery was left out of the start, and 2
        // would mean one was asked twice.
        for (const std::string& token : {first, second, third})
            QCOMPARE(requests_to("/api/gallery/" + token + "/orders"), 1);
    }

    // The first four columns set the scene: how the server answers, whether the gallery's folder
    // is still there, what the copier meets, and how the own photos fare. The last three say where
    // order o-1 must end up. An empty reason or log means that nothing is checked there.
    void the_poll_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("copier");
        QTest::addColumn<QString>("own");
        QTest::addColumn<QString>("state");  // of the order: processed, pending, open, own_failed, none
        QTest::addColumn<QString>("reason"); // in its reason
        QTest::addColumn<QString>("log");    // a console line

        QTest::newRow("copied") << "orders" << true << "folder"
                                << "none"
                                << "processed"
                                << ""
                                << "";
        QTest::newRow("photo not in the folder") << "orders" << true << "missing"
                                                 << "none"
                                                 << "pending"
                                                 << "нет.jpg"
                                                 << "";
        QTest::newRow("copier error") << "orders" << true << "error"
                                      << "none"
                                      << "pending"
                                      << "книга заказа не объект JSON"
                                      << "[sync] o-1: Ошибка копирования";
        QTest::newRow("book draft not written") << "orders" << true << "no draft"
                                                << "none"
                                                << "pending"
                                                << "Черновик фотокниги не записан в «Заказы/Тираж»"
                                                << "";
        // "open" is the state outside all three sets: not processed, not pending with a reason,
        // not failed. The order just waits for its photos.
        QTest::newRow("own photos downloading") << "orders" << true << "folder"
                                                << "pending"
                                                << "open"
                                                << ""
                                                << "[sync] o-1: свои фото ещё не готовы (pending=True, failed=False)";
        QTest::newRow("own photos failed") << "orders" << true << "folder"
                                           << "failed"
                                           << "own_failed"
                                           << "Свои фото покупателя не скачались"
                                           << "failed=True";
        QTest::newRow("own photos of the book failed") << "orders" << true << "folder"
                                                       << "failed in book"
                                                       << "own_failed"
                                                       << "Свои фото покупателя не скачались"
                                                       << "failed=True";
        QTest::newRow("gallery folder gone") << "orders" << false << "folder"
                                             << "none"
                                             << "pending"
                                             << "Папка галереи не найдена"
                                             << "";
        // The missing folder outranks the unfinished download: the order is pending with the
        // folder as its reason, not merely open.
        QTest::newRow("folder gone, own photos") << "orders" << false << "folder"
                                                 << "pending"
                                                 << "pending"
                                                 << "Папка галереи не найдена"
                                                 << "";
        // For the 404 and 500 rows the order's state is "none", because the test returns from its
        // own branches before the state is compared.
        QTest::newRow("deleted on the server") << "404" << true << "folder"
                                               << "none"
                                               << "none"
                                               << ""
                                               << "— dead (404)";
        QTest::newRow("server error") << "500" << true << "folder"
                                      << "none"
                                      << "none"
                                      << ""
                                      << "500 Server Error";
        // The order still ends as processed: a slow answer only makes the timer turn that falls
        // into it a skipped one.
        QTest::newRow("slow answer") << "delay" << true << "folder"
                                     << "none"
                                     << "processed"
                                     << ""
                                     << "проверка заказов ещё идёт, этот ход пропущен";
    }
    void the_poll()
    {
        QFETCH(QString, answer);
        QFETCH(bool, folder);
        QFETCH(QString, copier);
        QFETCH(QString, own);
        QFETCH(QString, state);
        QFETCH(QString, reason);
        QFETCH(QString, log);

        // The steps must keep this order: publish, plant the obstacle, set the faults, place the
        // orders, move the folder if asked, and only then build the tab, whose first poll sees all
        // of it together.
        const std::string token = publish("Весна", gallery_dir());
        const std::string orders_path = "/api/gallery/" + token + "/orders";
        // "нет.jpg" is never written to the gallery's folder, so the copier has an item it can't
        // find; a.jpg was put there by init.
        Json item{{"product_size", "20x20"},
                  {"quantity", 1},
                  {"price", 1500},
                  {"filename", copier == "missing" ? "нет.jpg" : "a.jpg"}};
        // Orders with own photos are books, and the others are photo orders. The size 20x20 later
        // appears in the folder name Фото_20x20.
        Json order{{"order_id", "o-1"},
                   {"order_number", 7},
                   {"customer_name", "Ира"},
                   {"product_type", own == "none" ? "photo" : "book"},
                   {"items", Json::array({item})}};
        if (own != "none")
            order["book"] = Json{{"format", "20x20"}, {"spreads", Json::array()}};
        // A string where an object is expected stands for a malformed answer. It must hold up this
        // order only, and o-2 is still copied.
        if (copier == "error")
            order["book"] = "сломано";
        if (copier == "no draft") {
            // A file stands where the print-run folder must go.
            order["book"] = Json{{"format", "20x20"}, {"spreads", Json::array()}};
            test_files::put(gallery_dir() / "Заказы" / "Тираж", "x");
        }
        // A second order of the same poll: the walk goes on past the first.
        place(token, Json{{"order_id", "o-2"},
                          {"order_number", 8},
                          {"product_type", "photo"},
                          {"items", Json::array({Json{{"filename", "a.jpg"}, {"price", 30}}})}});
        // The download path is made of the gallery's token, the order's id and the photo's name,
        // so it must agree with the order o-1 and the own.jpg placed below, or the fault would
        // never be met.
        const std::string own_path = "/s3/" + token + "/own/o-1/own.jpg";
        // The 2.5 second delay is longer than a local poll needs, so the first poll ends with the
        // download still running, yet it is below the 5 second timeout, so the photo arrives in
        // the end.
        if (own == "pending")
            _lab.add_fault(Json{{"path", own_path}, {"delay_ms", 2500}, {"times", 1}});
        if (own.startsWith("failed"))
            _lab.add_fault(Json{{"path", own_path}, {"status", 500}, {"body", "{}"}});
        // "failed in book" sends the same photo through the order's book instead of its top level.
        // Both ways must lead to the same failure state.
        place(token, order, own == "none" ? Json() : own_photo("own.jpg"), own == "failed in book");
        // The folder moves after publishing, so the stored record points to a place that is no
        // longer there.
        if (!folder)
            fs::rename(gallery_dir(), _home->path() / "перенесена");

        // The rows split in two. The orders and delay rows examine the first poll, so capture and
        // faults come before the tab. The 404 and 500 rows need an earlier good poll, whose cached
        // orders are then either dropped or kept.
        std::unique_ptr<GalleryTab> tab;
        if (answer == "orders" || answer == "delay") {
            if (answer == "delay")
                _lab.add_fault(Json{{"path", orders_path}, {"delay_ms", 1500}});
            // Capture starts before the tab is built because the first poll writes its console
            // lines from the start.
            StdoutCapture out;
            tab = std::make_unique<GalleryTab>();
            if (answer == "delay") {
                // The window is free while the answer is on its way, and a
                // timer turn meanwhile is skipped.
                QVERIFY(tab->poll_running());
                timer_turn(*tab);
                QTest::qWait(50);
                QVERIFY(tab->poll_running());
            }
            wait_poll(*tab);
            // The first poll only starts the downloads. Their failure is known once the queue is
            // empty, so it takes a second turn to print failed=True and move the order to the
            // failed set.
            if (own.startsWith("failed")) {
                QVERIFY(QTest::qWaitFor([] { return gc::pending_own_downloads().empty(); }, 10000));
                timer_turn(*tab);
                wait_poll(*tab);
            }
            const std::string text = out.text();
            if (!log.isEmpty())
                QVERIFY2(text.find(to_utf8(log)) != std::string::npos, text.c_str());
        } else {
            // This poll succeeds, so both orders are cached and copied before the server starts to
            // refuse.
            tab = open_tab();
            StdoutCapture out;
            if (answer == "404")
                _lab.gallery_control(Json{{"action", "delete"}, {"token", token}});
            else
                _lab.add_fault(Json{{"path", orders_path}, {"status", 500}, {"body", "{}"}});
            // Counting from here shows that the turn asks exactly once and doesn't repeat a
            // request answered with 404 or 500.
            const int before = requests_to(orders_path);
            timer_turn(*tab);
            wait_poll(*tab);
            QCOMPARE(requests_to(orders_path), before + 1);
            const std::string text = out.text();
            QVERIFY2(text.find("[orders_sync] Весна (") != std::string::npos, text.c_str());
            QVERIFY2(text.find(to_utf8(log)) != std::string::npos, text.c_str());
        }

        const QString id = QStringLiteral("o-1");
        // The cache file is kept per token, so galleries that share a name or a folder don't share
        // cached orders.
        const fs::path cache_file =
            TempHome::data_dir() / "galleries" / "_anonymous" / "orders_cache" / token / "orders_cache.json";
        // A 404 is final for the gallery: the record is flagged dead, the name leaves the map of
        // polled tokens and the cached orders are deleted from disk.
        if (answer == "404") {
            QVERIFY(store::get_gallery_by_token(token)->value("dead", false));
            QVERIFY(!tab->gallery_tokens().count(QStringLiteral("Весна")));
            QVERIFY(!fs::exists(cache_file));
            QCOMPARE(tab->_find_card_widget(QStringLiteral("Весна"))->property("cardState").toString(),
                     QStringLiteral("dead"));
            // Its days are not counted down any more: it is gone.
            QCOMPARE(tab->_find_card_widget(QStringLiteral("Весна"))
                         ->findChild<QLabel*>(QStringLiteral("galleryDaysLeft"))
                         ->text(),
                     QStringLiteral("⛔ Галерея удалена на сервере"));
            // Neither the timer nor a selection asks about it again.
            const int after = requests_to(orders_path);
            // Both ways that normally cause a request are tried. wait_poll comes before the count,
            // so a request started by either would be seen.
            timer_turn(*tab);
            tab->_on_gallery_selected(tab->gallery_list->currentItem());
            wait_poll(*tab);
            QCOMPARE(requests_to(orders_path), after);
            return;
        }
        if (answer == "500") {
            // The previous list and state stay as they were.
            QCOMPARE(tab->orders_cache().at(to_qstring(token))["orders"].size(), std::size_t(2));
            // o-1 was copied in the good poll. Losing this mark on a 500 would make its row say
            // that the order is still being processed.
            QVERIFY(tab->processed_orders().count(id));
            QVERIFY(fs::exists(cache_file));
            return;
        }

        QVERIFY(fs::exists(cache_file));
        // The file and the rows both hold two orders whatever happened to o-1: what the server
        // sent is stored and shown even if copying fails.
        QCOMPARE(core::read_json_file(cache_file).value()["orders"].size(), std::size_t(2));
        QCOMPARE(row_texts(*tab).size(), 2);
        QCOMPARE(tab->orders_panel()->label_orders_count->text(), QStringLiteral("Количество заказов: 2"));
        // o-2 can be copied whenever the gallery's folder exists, so its mark depends on the
        // folder alone. A failure of o-1 that stopped the walk would show here.
        QCOMPARE(tab->processed_orders().count(QStringLiteral("o-2")), std::size_t(folder ? 1 : 0));
        // A bool turned into a number gives the expected count, 1 for the set named by state and 0
        // for the other two. For "open" all three counts are 0.
        QCOMPARE(tab->processed_orders().count(id), std::size_t(state == "processed"));
        QCOMPARE(tab->pending_orders().count(id), std::size_t(state == "pending"));
        QCOMPARE(tab->own_photos_failed().count(id), std::size_t(state == "own_failed"));
        if (state == "pending")
            QVERIFY2(tab->pending_reasons().at(id).contains(reason), to_utf8(tab->pending_reasons().at(id)).c_str());
        if (state == "own_failed")
            QVERIFY(tab->own_photos_failed().at(id).contains(reason));
        // The path reads as kind, then number and customer, then kind and size: order 7 of Ира
        // with a 20x20 item gives Фото/7_Ира/Фото_20x20.
        if (state == "processed")
            QVERIFY(fs::is_regular_file(gallery_dir() / "Заказы" / "Фото" / "7_Ира" / "Фото_20x20" / "a.jpg"));

        // The row says why the order is open.
        for (QPushButton* row : order_rows(*tab))
            if (row->text().startsWith(QStringLiteral("Заказ 7")))
                row->click();
        // Waiting and failed own photos share a title, and only the text tells them apart, hence
        // the check for "не скачались". A processed order shows no such box and is opened once.
        if (state == "pending") {
            QCOMPARE(_boxes.back().title, QStringLiteral("Заказ не скопирован"));
            QVERIFY(_boxes.back().text.contains(reason));
        } else if (state == "open" || state == "own_failed") {
            QCOMPARE(_boxes.back().title, QStringLiteral("Заказ в обработке"));
            QVERIFY(_boxes.back().text.startsWith(QStringLiteral("Заказ 7 (Ира) ещё не синхронизирован.\n")));
            QCOMPARE(_boxes.back().text.contains(QStringLiteral("не скачались")), state == "own_failed");
        } else {
            QCOMPARE(_opened.size(), std::size_t(1));
        }

        // With the folder gone the order would stay blocked after its download, so the follow-up
        // applies only while the folder is there.
        if (own == "pending" && folder) {
            // Processed at the first poll after the download has ended.
            QVERIFY(QTest::qWaitFor([] { return gc::pending_own_downloads().empty(); }, 10000));
            timer_turn(*tab);
            wait_poll(*tab);
            QVERIFY(tab->processed_orders().count(id));
        }
    }

    // An order left open by what stands in its folders' way: the box says
    // the reason and only what is true of it (what to move aside, which
    // folder must take writes, which photos to put back), naming the places
    // as the user finds them, never a temporary name of the copy.
    void a_blocked_order_box_says_what_to_do_about_its_reason_data()
    {
        // The texts hold %1 for the gallery's folder and %2 for the system's error text. The
        // folder can't be written out here because the temporary home doesn't exist yet when Qt
        // Test asks for the rows.
        QTest::addColumn<QString>("block");
        QTest::addColumn<QString>("reason"); // the box after its first line
        // The promise of another try ends each text but the first. For a missing gallery folder
        // the box only asks to check where the folder is.
        const QString again = "\nЗаказ будет скопирован при следующей проверке заказов.";
        QTest::newRow("gallery folder gone")
            << "gone"
            << "Папка галереи не найдена: %1\n\nПроверьте, что папка с исходниками галереи не перемещена и не удалена.";
        // The box names two places: the folder that was wanted, Заказы/Фото/7_Ира/Фото_20x20, and
        // the one in its way, Заказы/Фото. Only the second can be moved aside, so the advice is
        // about that one.
        QTest::newRow("a file at the photo folder")
            << "file"
            << "Не созданы папки заказа, их фото не скопированы:\n• «Заказы/Фото/7_Ира/Фото_20x20»: на месте папки "
               "«Заказы/Фото» файл\n\nУберите или переименуйте файл «Заказы/Фото»: на его месте должна быть папка." +
                   again;
        // A link is refused even though it leads to an existing folder, so the advice differs from
        // that for a file: copies go only into real folders inside the gallery's own.
        QTest::newRow("a link at the orders folder")
            << "link"
            << "Не созданы папки заказа, их фото не скопированы:\n• «Заказы/Фото/7_Ира/Фото_20x20»: на месте папки "
               "«Заказы» ссылка\n\nУберите или переименуйте ссылку «Заказы»: заказы копируются только в настоящие "
               "папки внутри папки галереи." +
                   again;
        QTest::newRow("a file at the print-run folder")
            << "draft"
            << "Черновик фотокниги не записан в «Заказы/Тираж»: на месте папки «Заказы/Тираж» файл\n\nУберите или "
               "переименуйте файл «Заказы/Тираж»: на его месте должна быть папка." +
                   again;
        // Here the order's folders can be made and only the photo's own name is taken, so the box
        // speaks of the photo and not of a folder.
        QTest::newRow("a folder at the photo's name")
            << "folder at photo"
            << "Не скопированы фото:\n• a.jpg (на месте файла «Заказы/Фото/7_Ира/Фото_20x20/a.jpg» папка)\n\nУберите "
               "или переименуйте папку «Заказы/Фото/7_Ира/Фото_20x20/a.jpg»: на её месте должен быть файл." +
                   again;
        QTest::newRow("a photo the disk refuses")
            << "write fault"
            << "Не скопированы фото:\n• a.jpg (не записан в «Заказы/Фото/7_Ира/Фото_20x20»: %2)\n\nПроверьте, что "
               "в папку «Заказы/Фото/7_Ира/Фото_20x20» можно записывать." +
                   again;
        QTest::newRow("a photo not in the gallery")
            << "missing"
            << "Не скопированы фото:\n• нет.jpg\n\nПроверьте, что эти фото есть в папке с исходниками галереи." + again;
    }
    void a_blocked_order_box_says_what_to_do_about_its_reason()
    {
        QFETCH(QString, block);
        QFETCH(QString, reason);
        const std::string token = publish("Весна", gallery_dir());
        // Only a book order writes a draft into Тираж, so the file planted there would block
        // nothing for a photo order.
        const bool book = block == "draft";
        Json order{{"order_id", "o-1"},
                   {"order_number", 7},
                   {"customer_name", "Ира"},
                   {"product_type", book ? "book" : "photo"},
                   {"items", Json::array({Json{{"product_size", "20x20"},
                                               {"quantity", 1},
                                               {"price", 1500},
                                               {"filename", block == "missing" ? "нет.jpg" : "a.jpg"}}})}};
        if (book)
            order["book"] = Json{{"format", "20x20"}, {"spreads", Json::array()}};
        place(token, order);
        const fs::path orders = gallery_dir() / "Заказы";
        // The link's target, an empty folder beside the gallery. It is made for each row, so the
        // closing check that it is still empty holds throughout.
        const fs::path outside = _home->path() / "вне";
        fs::create_directories(outside);
        // Each obstacle is planted after the order is placed but before the tab opens. Placing
        // touches only the server, so Заказы doesn't exist yet and can still be made as a link.
        if (block == "file")
            test_files::put(orders / "Фото", "x");
        if (block == "draft")
            test_files::put(orders / "Тираж", "x");
        if (block == "link")
            fs::create_directory_symlink(outside, orders);
        if (block == "folder at photo")
            fs::create_directories(orders / "Фото" / "7_Ира" / "Фото_20x20" / "a.jpg");
        // The hook makes a copy fail without a real disk fault. The box must then show the text of
        // an I/O error, which replaces %2.
        if (block == "write fault")
            core::files::set_copy_fault_hook([](const fs::path&) { return false; });
        if (block == "gone")
            fs::rename(gallery_dir(), _home->path() / "перенесена");

        auto tab = open_tab();
        // The fault is needed for the first poll only. The click below must report the reason
        // remembered from it.
        core::files::set_copy_fault_hook({});
        QVERIFY(tab->pending_orders().count("o-1"));
        for (QPushButton* row : order_rows(*tab))
            if (row->text().startsWith(QStringLiteral("Заказ 7")))
                row->click();
        // One box after one click also shows that the poll itself doesn't bother the user with a
        // box about a failed copy.
        QCOMPARE(_boxes.size(), std::size_t(1));
        QCOMPARE(_boxes.back().title, QStringLiteral("Заказ не скопирован"));
        // replace leaves a text without the marker as it is, so the same expression serves rows
        // with %1, with %2 or with neither.
        QCOMPARE(
            _boxes.back().text,
            "Не удалось скопировать заказ 7 (Ира).\n\n" +
                reason.replace("%1", to_qstring(gallery_dir().string()))
                    .replace("%2", to_qstring(core::files::reason_text(std::make_error_code(std::errc::io_error)))));
        // Nothing was made outside the gallery's folder.
        QVERIFY(fs::is_empty(outside));
    }

    void a_selection_during_a_poll_is_queued()
    {
        // Both galleries use one folder because only the number of requests matters here.
        const std::string first = publish("Первая", gallery_dir());
        const std::string second = publish("Вторая", gallery_dir());
        auto tab = open_tab();
        const std::string first_path = "/api/gallery/" + first + "/orders";
        const std::string second_path = "/api/gallery/" + second + "/orders";
        // The delay holds the walk at the first gallery, so the selections and the second timer
        // turn below all fall into a running poll.
        _lab.add_fault(Json{{"path", first_path}, {"delay_ms", 800}, {"times", 1}});
        const int a = requests_to(first_path);
        const int b = requests_to(second_path);
        timer_turn(*tab); // both galleries
        QVERIFY(tab->poll_running());
        tab->gallery_list->setCurrentRow(0);
        tab->gallery_list->setCurrentRow(1); // already queued by the walk
        timer_turn(*tab);                    // skipped
        wait_poll(*tab);
        // The first gallery is asked by the walk and once more for its selection, hence a + 2. The
        // second was still waiting its turn when selected, so one request serves both, hence b +
        // 1. The skipped timer turn adds nothing to either.
        QCOMPARE(requests_to(first_path), a + 2);
        QCOMPARE(requests_to(second_path), b + 1);
    }

    // ------------------------------------------------------------ the list

    void rows_data()
    {
        // The input is JSON text, so that rows can hold types a server might mix up, such as a
        // number written as text.
        QTest::addColumn<QString>("orders"); // JSON
        QTest::addColumn<QStringList>("rows");

        // Two records with the number 12 become one row, and 3 comes before 12 because numbers
        // sort by value; as text, "12" would come first.
        QTest::newRow("12, 3, 12") << R"([{"order_number": 12, "order_id": "a", "product_type": "photo"},
              {"order_number": 3, "order_id": "b", "product_type": "photo"},
              {"order_number": 12, "order_id": "c", "product_type": "photo"}])"
                                   << QStringList{"Заказ 3", "Заказ 12"};
        // Five records give four rows: the text "12" and the number 12 stay apart though they look
        // alike, z-9 stands in for a missing number, and the empty id and the id 0 share the row
        // "?".
        QTest::newRow("12 against \"12\", id, ?") << R"([{"order_number": "12", "order_id": "x"},
              {"order_id": "z-9"}, {"order_number": 12, "order_id": "y"}, {"order_id": ""}, {"order_id": 0}])"
                                                  << QStringList{"Заказ 12", "Заказ 12", "Заказ ?", "Заказ z-9"};
        // 0 is a real order number and isn't taken for a missing one.
        QTest::newRow("0 first") << R"([{"order_number": 5, "order_id": "a"}, {"order_number": 0, "order_id": "b"}])"
                                 << QStringList{"Заказ 0", "Заказ 5"};
        // Both records have the number 15 and share a row. The book gives 1200 × 2 = 2400, the
        // photo 0.5 × 1 with its price read from text, together 2400.5. "BOOK" counts as a book
        // whatever its case, and " Name " loses its spaces.
        QTest::newRow("sums")
            << R"([{"order_number": 15, "customer_name": " Name ", "product_type": "BOOK",
              "items": [{"price": 1200, "quantity": 2}]},
              {"order_number": 15, "product_type": "photo", "items": [{"price": "0.5"}]}])"
            << QStringList{
                   "Заказ 15 (Name) — Книги: 2400 ₽, Фото: 0.5 ₽ — Итого 2400.5 ₽"};
        // A mixed order can't be put under one kind, so its 1000 appears in the total and no kind
        // is named.
        QTest::newRow("mixed in the total only")
            << R"([{"order_number": 15, "product_type": "mixed", "items": [{"price": 1000}]}])"
            << QStringList{"Заказ 15 — Итого 1000 ₽"};
        // The total of 200 is 100 × 2, the quantity 2.7 being cut to 2. A null, a text that is no
        // number, a missing price or an entry that is no object must neither add to the sum nor
        // stop it.
        QTest::newRow("unreadable items add nothing")
            << R"([{"order_number": 4, "product_type": "photo", "items": [
              {"price": 100, "quantity": 2.7}, {"price": 100, "quantity": "2.5"}, {"price": 100, "quantity": null},
              {"price": "много"}, {"price": null}, {"quantity": 3}, 5]}])"
            << QStringList{"Заказ 4 — Фото: 200 ₽ — Итого 200 ₽"};
        // The sum is printed without a thousands separator, and an item without a quantity counts
        // once: 12345 × 1.
        QTest::newRow("12345") << R"([{"order_number": 1, "product_type": "canvas", "items": [{"price": 12345}]}])"
                               << QStringList{"Заказ 1 — Холсты: 12345 ₽ — Итого 12345 ₽"};
        // The name comes from the first record with the number. Its ampersand is doubled because a
        // button would otherwise take it as the mark of a shortcut letter and hide it.
        QTest::newRow("name of the first record, repaired, & shown")
            << R"([{"order_number": 2, "customer_name": "ÐŸÑ€Ð¸Ð²ÐµÑ‚ & Co"}, {"order_number": 2, "customer_name": "Другой"}])"
            << QStringList{"Заказ 2 (Привет && Co)"};
        // A name of spaces only is treated as no name, so the row has no empty parentheses.
        QTest::newRow("blank name") << R"([{"order_number": 2, "customer_name": "   "}])" << QStringList{"Заказ 2"};
    }
    void rows()
    {
        QFETCH(QString, orders);
        QFETCH(QStringList, rows);
        auto tab = tab_with_orders(Json::parse(to_utf8(orders)));
        QCOMPARE(row_texts(*tab), rows);
        // The label counts rows and not records: the list 12, 3, 12 shows 2.
        QCOMPARE(tab->orders_panel()->label_orders_count->text(),
                 QStringLiteral("Количество заказов: %1").arg(rows.size()));
        // A second refresh leaves one set of rows.
        tab->_refresh_orders_ui();
        QCOMPARE(row_texts(*tab), rows);
        // The label for an empty list must be gone while there are rows, or both would be shown
        // together.
        QVERIFY(!tab->orders_panel()->orders_empty_label);
    }

    void no_orders_shows_the_empty_line_data()
    {
        // The numbers pick a way of having no orders: no selection, no token, no cached answer, an
        // empty list, or null in its place. All five must look the same to the user.
        QTest::addColumn<int>("setup");
        QTest::newRow("no gallery selected") << 0;
        QTest::newRow("no token") << 1;
        QTest::newRow("no cache entry") << 2;
        QTest::newRow("empty list") << 3;
        QTest::newRow("null list") << 4;
    }
    void no_orders_shows_the_empty_line()
    {
        QFETCH(int, setup);
        // The block starts with one row, so each case also proves that the refresh removes old
        // rows; an empty start would pass even if it didn't.
        auto tab = tab_with_orders(Json::array({Json{{"order_number", 1}}}));
        QCOMPARE(order_rows(*tab).size(), std::size_t(1));
        if (setup == 0)
            tab->gallery_list->setCurrentItem(nullptr);
        if (setup == 1)
            tab->cards().begin()->token.clear();
        // A null JSON value stands for a gallery that has no cached answer yet.
        if (setup == 2)
            tab->cards().begin()->orders = Json();
        if (setup == 3)
            tab->cards().begin()->orders = Json{{"orders", Json::array()}};
        if (setup == 4)
            tab->cards().begin()->orders = Json{{"orders", nullptr}};
        tab->_refresh_orders_ui();
        QVERIFY(order_rows(*tab).empty());
        // The layout must hold the label and nothing else, which catches hidden rows or spacers
        // that order_rows would pass over.
        QCOMPARE(tab->orders_panel()->orders_layout->count(), 1);
        QCOMPARE(tab->orders_panel()->orders_empty_label->text(), QStringLiteral("Нет заказов"));
        QCOMPARE(tab->orders_panel()->orders_empty_label->property("class").toString(), QStringLiteral("status"));
        QCOMPARE(tab->orders_panel()->label_orders_count->text(), QStringLiteral("Количество заказов: 0"));
    }

    void the_tooltip_shows_server_texts_as_text()
    {
        // Three records with the number 9 share one row, so its tooltip has a line for each. The
        // last has an unknown kind and no id, and both are shown as "?".
        auto tab = tab_with_orders(Json::parse(R"([
            {"order_number": 9, "order_id": "<b>id</b>", "customer_name": "<i>Ира</i>", "product_type": "mixed"},
            {"order_number": 9, "order_id": 77, "product_type": "photo"},
            {"order_number": 9, "product_type": "gift"}])"));
        const QString tip = order_rows(*tab).front()->toolTip();
        // Two checks work together: the raw tag must not be in the HTML, and the rendered text
        // below must still show it letter for letter. Dropping the tag would pass the first check
        // and fail the second.
        QVERIFY(!tip.contains(QStringLiteral("<b>id")));
        QCOMPARE(shown(tip), QStringLiteral("Заказ 9\nКлиент: <i>Ира</i>\n  Смешанный: <b>id</b>\n  Фото: 77\n  ?: ?"));
    }

    void the_block_opens_and_closes_without_a_rebuild()
    {
        auto tab = tab_with_orders(Json::array({Json{{"order_number", 1}}}));
        // A child widget counts as visible only when its window is shown, so without this the
        // visibility checks would say nothing about the toggle.
        tab->show();
        QVERIFY(!tab->orders_panel()->orders_body->isVisible());
        QCOMPARE(tab->orders_panel()->orders_toggle->arrowType(), Qt::RightArrow);
        QPushButton* row = order_rows(*tab).front();
        tab->orders_panel()->orders_toggle->click();
        QVERIFY(tab->orders_panel()->orders_body->isVisible());
        QCOMPARE(tab->orders_panel()->orders_toggle->arrowType(), Qt::DownArrow);
        // The same pointer before and after the click proves that opening the block doesn't
        // rebuild its rows. The pointer isn't used after the refresh below, which may replace
        // them.
        QCOMPARE(order_rows(*tab).front(), row);
        tab->_refresh_orders_ui();
        // A refresh, such as one after a poll, must not close a block the user has opened.
        QVERIFY(tab->orders_panel()->orders_body->isVisible());
        tab->orders_panel()->orders_toggle->click();
        QVERIFY(!tab->orders_panel()->orders_body->isVisible());
        QCOMPARE(tab->orders_panel()->orders_toggle->arrowType(), Qt::RightArrow);
    }

    void fix_mojibake_data()
    {
        // The interesting rows are those left alone: a repair is made only when the text can be
        // turned back into bytes that form valid UTF-8.
        QTest::addColumn<QString>("value"); // JSON
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("logged");
        // The UTF-8 bytes of П are D0 9F. Read as cp1252 they show as Ð and Ÿ, so going back to
        // bytes and decoding them as UTF-8 restores the letter.
        QTest::newRow("Привет") << R"("ÐŸÑ€Ð¸Ð²ÐµÑ‚")"
                                << R"("Привет")" << true;
        // In cp1252 ñ is the single byte F1, which doesn't form valid UTF-8 with the plain letters
        // after it, so a correct Spanish word is kept.
        QTest::newRow("mañana") << R"("mañana")"
                                << R"("mañana")" << false;
        // д has no byte in cp1252, so this text can't have come from a wrong cp1252 reading as a
        // whole and is kept.
        QTest::newRow("trigger and Cyrillic") << R"("Ðд")"
                                              << R"("Ðд")" << false;
        QTest::newRow("no trigger") << R"("Привет")"
                                    << R"("Привет")" << false;
        // The two characters are U+00D0 and U+0081. Byte 81 has no character in cp1252, so the way
        // back to bytes fails and the text is kept.
        QTest::newRow("byte without a character") << "\"\xC3\x90\xC2\x81\""
                                                  << "\"\xC3\x90\xC2\x81\"" << false;
        // Values that aren't strings pass through with their type unchanged, so an order number
        // can be given to the function as well.
        QTest::newRow("number") << "12"
                                << "12" << false;
        QTest::newRow("null") << "null"
                              << "null" << false;
        QTest::newRow("empty") << R"("")"
                               << R"("")" << false;
    }
    void fix_mojibake()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QFETCH(bool, logged);
        // Capture starts just before the call, so the text holds only what the repair itself
        // prints.
        StdoutCapture out;
        const Json result = ui::_fix_mojibake(Json::parse(to_utf8(value)));
        const std::string text = out.text();
        QCOMPARE(result, Json::parse(to_utf8(expected)));
        // find gives 0 only if the log line comes first in the output. Together with the next
        // check this asks for the line after a repair and for complete silence otherwise.
        QCOMPARE(text.find("[gallery_tab] mojibake fixed (cp1252): 'ÐŸÑ€Ð¸Ð²ÐµÑ‚' -> 'Привет'") == 0, logged);
        QCOMPARE(text.empty(), !logged);
    }

    // ------------------------------------------------------------ order folders

    void the_round_trip_data()
    {
        // Each row gives an order and the folder it must have. The test never makes the folder
        // itself: the copier creates it and the click has to find the same one, so a naming rule
        // changed on one side only fails here.
        QTest::addColumn<QString>("order");  // JSON without id
        QTest::addColumn<QString>("folder"); // under Заказы
        // "012" is read as the number 12. The double space becomes one underscore, while the
        // space, slash and space give three, hence 11А___вечер.
        QTest::newRow("photo")
            << R"({"order_number": "012", "customer_name": "Выпуск  11А / вечер", "product_type": "photo",
              "items": [{"filename": "a.jpg", "product_size": "10x15"}]})"
            << "Фото/12_Выпуск_11А___вечер";
        // The colon becomes an underscore and the question mark at the end leaves nothing behind.
        // The spaces in the size turn into underscores, and the quantity 0 is counted as 1, hence
        // 1шт.
        QTest::newRow("book with size and quantity 0")
            << R"({"order_number": 12, "customer_name": "Класс:3Б?", "product_type": "book",
              "items": [{"filename": "a.jpg", "product_size": "20 x 30", "quantity": 0}]})"
            << "Книги/12_Класс_3Б_20_x_30_1шт";
        // A null number becomes "Без номера", and a name of dots alone, from which no usable
        // folder name is left, becomes "Клиент".
        QTest::newRow("canvas without number")
            << R"({"order_number": null, "customer_name": "...", "product_type": "canvas",
              "items": [{"filename": "a.jpg", "product_size": "30x40"}]})"
            << "Холсты/Без номера_Клиент";
        // The order says mixed but its only item is a book, so it goes under Книги. The dot at the
        // end of the size is dropped.
        QTest::newRow("mixed, only a book") << R"({"order_number": 5, "customer_name": "Оля", "product_type": "mixed",
              "items": [{"item_type": "book", "filename": "a.jpg", "product_size": "21×21."}]})"
                                            << "Книги/5_Оля_21×21_1шт";
        // The canvas comes first in the list, yet the row shared by both orders opens the book's
        // folder, so the choice goes by kind and not by position.
        QTest::newRow("a canvas ranks after a book")
            << R"([{"order_number": 6, "customer_name": "Оля", "product_type": "canvas", "items": [{"filename": "a.jpg"}]},
                  {"order_number": 6, "customer_name": "Оля", "product_type": "book", "items": [{"filename": "a.jpg"}]}])"
            << "Книги/6_Оля_1шт";
    }
    void the_round_trip()
    {
        QFETCH(QString, order);
        QFETCH(QString, folder);
        const std::string token = publish("Весна", gallery_dir());
        Json orders = Json::parse(to_utf8(order));
        // A single order is wrapped in an array, so the loop below places one or two orders alike.
        if (!orders.is_array())
            orders = Json::array({orders});
        for (const Json& one : orders)
            place(token, one);
        auto tab = open_tab();
        const std::vector<QPushButton*> rows = order_rows(*tab);
        // The two orders of the last row share a number and must share a list row too, or the
        // click below would be ambiguous.
        QCOMPARE(rows.size(), std::size_t(1));
        rows.front()->click();
        // The second argument puts the text of an unexpected box into the failure message; the
        // emptiness test keeps front() from being called on an empty list.
        QVERIFY2(_boxes.empty(), _boxes.empty() ? "" : to_utf8(_boxes.front().text).c_str());
        QCOMPARE(_opened.size(), std::size_t(1));
        QCOMPARE(_opened.front(), gallery_dir() / "Заказы" / to_utf8(folder));
        QVERIFY(fs::is_directory(_opened.front()));
    }

    void a_click_that_opens_nothing_data()
    {
        // An empty title means that the click must do nothing at all: no box and no opener. This
        // is expected when the row has no folder to point to, for want of a gallery folder or of a
        // known kind.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("title"); // empty: no box
        QTest::newRow("not yet copied") << "unseen"
                                        << "Заказ в обработке";
        QTest::newRow("folder removed") << "removed"
                                        << "Папка не найдена";
        // The link has the right name and leads to a real folder, but that folder is outside the
        // gallery, so it is reported like a missing one.
        QTest::newRow("folder replaced by a link outside") << "link"
                                                           << "Папка не найдена";
        QTest::newRow("no gallery folder") << "no folder"
                                           << "";
        QTest::newRow("unknown kind") << "gift"
                                      << "";
        QTest::newRow("opener fails") << "opener"
                                      << "Ошибка открытия";
    }
    void a_click_that_opens_nothing()
    {
        QFETCH(QString, change);
        QFETCH(QString, title);
        const Json order{{"order_id", "o-5"},
                         {"order_number", 5},
                         {"customer_name", "Оля"},
                         {"product_type", change == "gift" ? "gift" : "photo"},
                         {"items", Json::array({Json{{"filename", "a.jpg"}, {"item_type", "photo"}}})}};
        // The right folder exists at first in each case, so only the change named by the row can
        // be what keeps it from opening.
        const fs::path folder = gallery_dir() / "Заказы" / "Фото" / "5_Оля";
        fs::create_directories(folder);
        auto tab = tab_with_orders(Json::array({order}), to_qstring(gallery_dir().string()));
        // This memory replaces a poll: an order whose id is in processed_orders counts as copied.
        // The "unseen" row leaves it empty although the folder exists, showing that the mark
        // decides and not the disk.
        ui::GalleryOrdersMemory memory;
        if (change != "unseen")
            memory.processed_orders.insert(QStringLiteral("o-5"));
        tab->orders_panel()->set_memory_for_tests(memory);
        if (change == "removed")
            fs::remove_all(folder);
        if (change == "link") {
            fs::remove_all(folder);
            fs::create_directories(_home->path() / "чужая");
            // The folder is removed first because a link can't be created at a name that is
            // already taken.
            fs::create_directory_symlink(_home->path() / "чужая", folder);
        }
        if (change == "no folder")
            tab->cards().begin()->folder.clear();
        if (change == "opener")
            _opener_works = false;
        order_rows(*tab).front()->click();
        if (title.isEmpty()) {
            QVERIFY(_boxes.empty());
            QVERIFY(_opened.empty());
            return;
        }
        QCOMPARE(_boxes.size(), std::size_t(1));
        QCOMPARE(_boxes.front().title, title);
        if (change == "unseen")
            QCOMPARE(_boxes.front().text,
                     QStringLiteral("Заказ 5 (Оля) ещё не синхронизирован.\nПопробуйте через минуту."));
        if (change == "removed" || change == "link")
            QCOMPARE(_boxes.front().text,
                     QStringLiteral("Папка заказа не существует:\n") + to_qstring(folder.string()));
        if (change == "opener")
            QCOMPARE(_boxes.front().text, QStringLiteral("Не удалось открыть папку:\nнет программы для файла"));
        // Only the failing opener is ever called. The other refusals come before it, so nothing
        // may have been recorded for them.
        QCOMPARE(_opened.size(), std::size_t(change == "opener"));
    }

    // After an update the first polls (also after a restart) lay each book
    // out once: the older version's draft goes to the order it is, the
    // namesake order gets a draft and folder of its own.
    void an_older_draft_is_one_book_after_the_update()
    {
        const std::string token = publish("Весна", gallery_dir());
        // Both photos get one-letter contents, and a.jpg replaces the bytes init wrote.
        test_files::put(gallery_dir() / "a.jpg", "A");
        test_files::put(gallery_dir() / "b.jpg", "B");
        // The smallest book that names a photo: one spread with one frame on its left page. The
        // photo is what tells the two orders apart.
        const auto book_with = [](const char* photo) {
            return Json{
                {"spreads", Json::array({Json{{"left", Json{{"frames", Json::array({Json{{"filename", photo}}})}}}}})}};
        };
        const fs::path tirage = gallery_dir() / "Заказы" / "Тираж";
        // The stored draft is the order's book plus customer and comment, with no order_id. With
        // number and name equal in both orders, only the photo a.jpg says that it belongs to o-a.
        Json older = book_with("a.jpg");
        older["customer"] = Json{{"name", "Анна"}, {"phone", ""}};
        older["comment"] = "";
        test_files::put(tirage / "book_15_Анна.json", core::dump_stored(older));
        fs::create_directories(gallery_dir() / "Заказы" / "Книги" / "15_Анна_1шт");
        // The order of b.jpg is placed first, so the draft would go to the wrong order if the
        // first one to come simply took the plain name. The ids are built from the photo's first
        // letter: o-b and o-a.
        for (const char* photo : {"b.jpg", "a.jpg"})
            place(token, Json{{"order_id", std::string("o-") + photo[0]},
                              {"order_number", 15},
                              {"customer_name", "Анна"},
                              {"product_type", "book"},
                              {"book", book_with(photo)},
                              {"items", Json::array({Json{{"item_type", "book"}, {"filename", photo}}})}});
        // The second start finds the files the first one left and must change nothing. A book laid
        // out twice would show as an extra name in the lists.
        for (int start = 0; start < 2; ++start) {
            auto tab = open_tab();
            QCOMPARE(test_files::names_in(tirage),
                     (std::vector<std::string>{"book_15_Анна.json", "book_15_Анна_o-b.json"}));
            // The old draft has been taken over by its order and now carries its id, so later
            // polls needn't compare contents.
            QCOMPARE(core::read_json_file(tirage / "book_15_Анна.json").value()["order_id"], Json("o-a"));
            QCOMPARE(test_files::names_in(gallery_dir() / "Заказы" / "Книги"),
                     (std::vector<std::string>{"15_Анна_1шт", "15_Анна_1шт_o-b"}));
            // The .order_id file records which order owns the folder, and the old plain-named
            // folder now has one too. No b.jpg may appear here.
            QCOMPARE(test_files::names_in(gallery_dir() / "Заказы" / "Книги" / "15_Анна_1шт"),
                     (std::vector<std::string>{".order_id", "a.jpg"}));
        }
    }

    // Two galleries published from one folder, each with an order 15 of
    // "Анна": the older version's draft and book folder are the first
    // gallery's order's, whichever gallery is polled first. The other order
    // gets a draft and a folder of its own, and no photo of one customer
    // lands in the other's book.
    void an_older_draft_stays_with_its_gallery_sharing_a_folder()
    {
        const std::string first = publish("Весна", gallery_dir());
        const std::string second = publish("Осень", gallery_dir());
        test_files::put(gallery_dir() / "a.jpg", "A");
        test_files::put(gallery_dir() / "b.jpg", "B");
        // Both orders agree in number and name and differ only in id and photo, so nothing but
        // these can keep them apart.
        const auto order = [](const char* id, const char* photo) {
            return Json{
                {"order_id", id},
                {"order_number", 15},
                {"customer_name", "Анна"},
                {"product_type", "book"},
                {"book",
                 Json{{"spreads",
                       Json::array({Json{{"left", Json{{"frames", Json::array({Json{{"filename", photo}}})}}}}})}}},
                {"items", Json::array({Json{{"item_type", "book"}, {"filename", photo}}})}};
        };
        const fs::path tirage = gallery_dir() / "Заказы" / "Тираж";
        const fs::path books = gallery_dir() / "Заказы" / "Книги";
        // The helper is called just for its book; the id given to it doesn't get into the draft,
        // which must be without one.
        Json older = order("", "a.jpg")["book"];
        older["customer"] = Json{{"name", "Анна"}, {"phone", ""}};
        older["comment"] = "";
        test_files::put(tirage / "book_15_Анна.json", core::dump_stored(older));
        // The book folder already holds its photo, as it would after an earlier copy, but no
        // .order_id that names an owner.
        test_files::put(books / "15_Анна_1шт" / "a.jpg", "A");
        place(first, order("o-a", "a.jpg"));
        // o-a of the first gallery fits the old draft through a.jpg, while o-c of the second has
        // b.jpg and must end up with names ending in _o-c.
        place(second, order("o-c", "b.jpg"));
        // What the older version's polls left of both galleries.
        for (const std::string& token : {first, second})
            gc::save_orders_cache(token, Json{{"orders", gc::get_orders(token)["orders"]}});
        // Two starts check that the outcome is stable: names, ids and photos must be the same
        // after the second round of polls.
        for (int start = 0; start < 2; ++start) {
            auto tab = open_tab();
            QCOMPARE(test_files::names_in(tirage),
                     (std::vector<std::string>{"book_15_Анна.json", "book_15_Анна_o-c.json"}));
            QCOMPARE(core::read_json_file(tirage / "book_15_Анна.json").value()["order_id"], Json("o-a"));
            QCOMPARE(test_files::names_in(books), (std::vector<std::string>{"15_Анна_1шт", "15_Анна_1шт_o-c"}));
            QCOMPARE(test_files::names_in(books / "15_Анна_1шт"), (std::vector<std::string>{".order_id", "a.jpg"}));
            // b.jpg alone in this folder, and a.jpg alone in the other, shows that the two
            // customers' photos weren't mixed.
            QCOMPARE(test_files::names_in(books / "15_Анна_1шт_o-c"), (std::vector<std::string>{".order_id", "b.jpg"}));
        }
    }

    // A row opens the photobook folder the copier made for its order, with
    // the ending it took because another order held the plain name.
    void a_click_opens_the_folder_with_its_ending()
    {
        const Json order{{"order_id", "o-b"},
                         {"order_number", 15},
                         {"customer_name", "Анна"},
                         {"product_type", "book"},
                         {"book", Json{{"spreads", Json::array()}}},
                         {"items", Json::array({Json{{"item_type", "book"}, {"filename", "a.jpg"}}})}};
        const fs::path books = gallery_dir() / "Заказы" / "Книги";
        fs::create_directories(books / "15_Анна_1шт");
        // The plain name belongs to another order. Opening it would show the wrong customer's
        // book, so the click must read the owner and not trust the name.
        test_files::put(books / "15_Анна_1шт" / ".order_id", "o-other\n");
        fs::create_directories(books / "15_Анна_1шт_o-b");
        test_files::put(books / "15_Анна_1шт_o-b" / ".order_id", "o-b\n");
        auto tab = tab_with_orders(Json::array({order}), to_qstring(gallery_dir().string()));
        // Marks o-b as processed; without the mark the click would end in the box about an order
        // not yet synchronized.
        tab->orders_panel()->set_memory_for_tests(ui::GalleryOrdersMemory{{QStringLiteral("o-b")}, {}, {}, {}});
        order_rows(*tab).front()->click();
        QVERIFY2(_boxes.empty(), _boxes.empty() ? "" : to_utf8(_boxes.front().text).c_str());
        QCOMPARE(_opened, std::vector<fs::path>{books / "15_Анна_1шт_o-b"});
    }

    // An order whose id is no id (a fuzzed answer) is not copied, and its
    // row says so, naming it as the list does.
    void an_order_without_a_valid_id_is_told_data()
    {
        QTest::addColumn<QString>("id"); // as JSON
        QTest::newRow("a number") << "-1";
        QTest::newRow("the empty text") << "\"\"";
        QTest::newRow("null") << "null";
    }
    void an_order_without_a_valid_id_is_told()
    {
        QFETCH(QString, id);
        // The id is parsed as JSON, so -1 arrives as a number and null as a null, neither turned
        // into text.
        const Json order{{"order_id", Json::parse(id.toStdString())},
                         {"order_number", 3},
                         {"customer_name", "Ира"},
                         {"product_type", "photo"},
                         {"items", Json::array({Json{{"filename", "a.jpg"}, {"item_type", "photo"}}})}};
        auto tab = tab_with_orders(Json::array({order}), to_qstring(gallery_dir().string()));
        // The order isn't marked as processed, yet the box says it can't be read and not that it
        // is in progress, so the check of the id must come first: waiting would never help here.
        order_rows(*tab).front()->click();
        QCOMPARE(_boxes.size(), std::size_t(1));
        QCOMPARE(_boxes.front().title, QStringLiteral("Заказ не прочитан"));
        QVERIFY2(_boxes.front().text.startsWith(QStringLiteral("Заказ 3 (Ира) не прочитан: ")),
                 to_utf8(_boxes.front().text).c_str());
        QVERIFY(_opened.empty());
    }

    // ------------------------------------------------------------ the print-run build

    void the_build_refuses_data()
    {
        // Each row stops the build at another point. The first five are refused before any work
        // starts; the one without drafts fails inside the build.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("no folder") << "no folder"
                                   << "Папка не найдена"
                                   << "Папка галереи не найдена";
        QTest::newRow("folder gone") << "folder gone"
                                     << "Нет «Тиража»"
                                     << "Папка «Тираж» не найдена:\n";
        QTest::newRow("no template") << "no template"
                                     << "Нет шаблона"
                                     << "Файл шаблона не найден:\n";
        // The box lists at most ten names. Ten photos end with own9.jpg and nothing after it; the
        // eleventh, own10.jpg, is replaced by an ellipsis.
        QTest::newRow("ten own photos missing") << "10 missing"
                                                << "Свои фото не готовы"
                                                << "• own9.jpg\n\n";
        QTest::newRow("eleven own photos missing") << "11 missing"
                                                   << "Свои фото не готовы"
                                                   << "• own9.jpg\n…\n\n";
        QTest::newRow("no drafts") << "empty"
                                   << "Ошибка сборки IDML"
                                   << "Не удалось собрать IDML:\nв папке «";
    }
    void the_build_refuses()
    {
        QFETCH(QString, setup);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const fs::path tirage = gallery_dir() / "Заказы" / "Тираж";
        fs::create_directories(tirage);
        if (setup.endsWith(QStringLiteral("missing"))) {
            Json own = Json::array();
            Json frames = Json::array();
            // The count is read from the first two characters of the row's setup: "10 missing"
            // gives 10.
            for (int i = 0; i < setup.left(2).toInt(); ++i) {
                const std::string name = "own" + std::to_string(i) + ".jpg";
                own.push_back(Json{{"filename", name}});
                // Each name is listed as an own photo and used in a frame without a path, so the
                // draft needs a photo that it has no file for.
                frames.push_back(Json{{"filename", name}, {"absPath", ""}});
            }
            core::write_json_atomic(
                tirage / "book_1_Оля.json",
                Json{{"own_photos", own}, {"spreads", Json::array({Json{{"left", Json{{"frames", frames}}}}})}});
        }
        // The "no folder" row stores no gallery at all, so there is no record from which a folder
        // could be read.
        if (setup != "no folder")
            store::put_gallery(Json{{"name", "Весна"}, {"token", "tok1"}, {"source_folder", gallery_dir().string()}});
        // Removing the gallery's folder takes Тираж with it, and the box then names the missing
        // Тираж.
        if (setup == "folder gone")
            fs::remove_all(gallery_dir());
        const fs::path empty_templates = _home->path() / "без шаблонов";
        fs::create_directories(empty_templates);
        if (setup == "no template")
            ui::gallery_orders_services().templates_dir = [empty_templates] { return empty_templates; };
        GalleryTab tab;
        // The spy is made before the call so that a build ending quickly can't slip past it.
        QSignalSpy built(&tab, &GalleryTab::idml_build_finished);
        tab._on_edit_in_indesign(QStringLiteral("Весна"));
        // Only this setup gets as far as a running build, so only here is there an end to wait
        // for; the other boxes are up when the call returns.
        if (setup == "empty")
            QVERIFY(built.wait(20000));
        QCOMPARE(_boxes.size(), std::size_t(1));
        QCOMPARE(_boxes.front().title, title);
        QVERIFY2(_boxes.front().text.contains(text), to_utf8(_boxes.front().text).c_str());
        QVERIFY(_opened.empty());
        // A refused or failed build must not mark the gallery as generated. The fallback to an
        // empty object covers the row that stores no record.
        QVERIFY(!core::values::truthy(
            core::values::member(store::get_gallery_by_token("tok1").value_or(Json::object()), "generated")));
    }

    // The hourly check comes while a print-run build runs: it waits for the
    // build's end, then flags and reloads with the gallery still selected.
    void the_hourly_check_waits_for_a_build()
    {
        // Without this folder the build would be refused at once and there would be nothing for
        // the check to wait for.
        fs::create_directories(gallery_dir() / "Заказы" / "Тираж");
        const std::string expired_token =
            publish("Истекла", gallery_dir(), Json{{"expires_at", "2020-01-01T00:00:00Z"}});
        publish("Весна", gallery_dir());
        publish("Последняя", gallery_dir());
        GalleryTab tab;
        // Sets the flag back after the tab is built, so that only the check called below can raise
        // it again.
        QVERIFY(store::update_gallery_by_token(expired_token, Json{{"expired", false}}));
        // Row 1 is Весна, neither the first nor the last entry, so a reload that falls back to
        // either end of the list would be noticed.
        tab.gallery_list->setCurrentRow(1);
        QSignalSpy built(&tab, &GalleryTab::idml_build_finished);
        tab._on_edit_in_indesign(QStringLiteral("Весна"));
        QVERIFY(tab.build_running());
        tab._cleanup_expired_galleries_ui();
        // Right after the call nothing may have changed: the check only notes that it is due while
        // the build runs.
        QCOMPARE(store::get_gallery_by_token(expired_token)->value("expired", false), false);
        QVERIFY(built.wait(20000));
        // The delayed check may run after the build's signal has been seen, so the flag is polled
        // through the event loop and not read just once.
        QTRY_COMPARE(store::get_gallery_by_token(expired_token)->value("expired", false), true);
        QCOMPARE(tab.current_gallery_name(), QStringLiteral("Весна"));
    }

    void the_build_data()
    {
        // A build turns an expired or dead gallery's card to "generated", while a live one stays
        // "normal". Missing covers or a failing opener don't change that.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("state"); // of the card afterwards
        QTest::newRow("live gallery") << "live"
                                      << "normal";
        QTest::newRow("expired gallery") << "expired"
                                         << "generated";
        QTest::newRow("dead gallery") << "dead"
                                      << "generated";
        QTest::newRow("no cover.idml") << "no cover"
                                       << "normal";
        QTest::newRow("opener fails") << "opener"
                                      << "normal";
    }
    void the_build()
    {
        QFETCH(QString, setup);
        QFETCH(QString, state);
        const idml_test::PrintRun run = idml_test::make_print_run(_home->path() / "тираж");
        // A gallery the stand-in knows: its poll answers, so only the record decides the card.
        Json record{{"covers_folder", run.covers_dir.string()}, {"vignette_path", run.vignette_path.string()}};
        if (setup == "expired")
            record["expired"] = true;
        if (setup == "dead")
            record["dead"] = true;
        const std::string token = publish("Весна", run.photos_dir, record);
        // All templates but cover.idml are copied, so the build must go on without covers and say
        // so, instead of refusing as it does when there is no template.
        if (setup == "no cover") {
            const fs::path templates = _home->path() / "шаблоны";
            fs::create_directories(templates);
            for (const char* name : {"template_21x21.idml", "spreads.idml"})
                fs::copy_file(staged_templates() / name, templates / name);
            ui::gallery_orders_services().templates_dir = [templates] { return templates; };
        }
        _opener_works = setup != "opener";
        const fs::path out = run.tirage_dir / "result_all.idml";
        // Something old stands in the package's place, so the check of its contents below can tell
        // a new package from one left untouched.
        test_files::put(out, "старый пакет");

        GalleryTab tab;
        // The first poll is waited out so that its card updates and console lines don't mix with
        // those of the build.
        wait_poll(tab);
        QSignalSpy built(&tab, &GalleryTab::idml_build_finished);
        StdoutCapture log;
        // The click goes through the card's own button, which also covers the wiring from button
        // to build that a direct call would skip.
        tab._find_card_widget(QStringLiteral("Весна"))->findChild<QPushButton*>(QStringLiteral("editIdmlBtn"))->click();
        QVERIFY(tab.build_running());
        QVERIFY(built.wait(30000));
        const std::string text = log.text();
        // The signal's second argument tells success. It is true even when the opener fails, since
        // the package was written.
        QCOMPARE(built.front().at(1).toBool(), true);
        // An IDML package is a ZIP archive, and those begin with the letters PK; the old text
        // doesn't.
        QVERIFY(core::files::read_file(out).value().substr(0, 2) == "PK");
        QCOMPARE(_opened, std::vector<fs::path>{out});
        // The mark is set in all setups, the failing opener included: it records that a package
        // was built, not that it was opened.
        QVERIFY(store::get_gallery_by_token(token).value()["generated"].get<bool>());
        QCOMPARE(tab._find_card_widget(QStringLiteral("Весна"))->property("cardState").toString(), state);
        QStringList titles;
        for (const auto& box : _boxes)
            titles << box.title;
        // The fixture's run names a photo that is not there: the remarks come first.
        QVERIFY(!titles.isEmpty());
        // takeFirst removes the title, so what is left in titles is just what followed the
        // remarks.
        QCOMPARE(titles.takeFirst(), QStringLiteral("Макет собран с замечаниями"));
        QVERIFY(_boxes.front().text.contains(QStringLiteral("• нет файла фото: нет такого.jpg")));
        QCOMPARE(_boxes.front().text.contains(QStringLiteral("• cover.idml не найден — обложки не собираются")),
                 setup == "no cover");
        if (setup == "opener") {
            // The failing opener adds one box after the remarks, and its text says first that the
            // package was built.
            QCOMPARE(titles, QStringList{"Ошибка открытия"});
            QCOMPARE(_boxes.back().text,
                     QStringLiteral("IDML собран, но не удалось открыть:\nнет программы для файла"));
            QVERIFY(text.find("[idml] собрано, открыть не удалось: " + out.string()) != std::string::npos);
        } else {
            QVERIFY(titles.isEmpty());
            QVERIFY(text.find("[idml] сгенерировано и открыто: " + out.string() +
                              " (expired=" + (setup == "expired" ? "True" : "False") + ")") != std::string::npos);
        }
    }

    // A draft without pages, a photo that is not there and a format without
    // a template reach one box, shown before the package opens.
    void the_build_tells_what_it_left_out()
    {
        const idml_test::PrintRun run = idml_test::make_print_run(_home->path() / "тираж");
        // A draft with an empty list of spreads has nothing to lay out, so it must be left out of
        // the package and named in the box.
        core::write_json_atomic(run.tirage_dir / "book_3_пусто.json", Json{{"spreads", Json::array()}});
        publish("Весна", run.photos_dir,
                Json{{"covers_folder", run.covers_dir.string()}, {"vignette_path", run.vignette_path.string()}});
        GalleryTab tab;
        wait_poll(tab);
        // Holds how many files had been opened when the box appeared. It stays empty if no box
        // came, so a missing box can't pass for the right order.
        std::optional<std::size_t> opened_at_box;
        ui::prompt::set_box_script([&](const ui::prompt::BoxRequest& box) {
            _boxes.push_back(box);
            opened_at_box = _opened.size();
            return 0;
        });
        QSignalSpy built(&tab, &GalleryTab::idml_build_finished);
        tab._on_edit_in_indesign(QStringLiteral("Весна"));
        QVERIFY(built.wait(30000));
        QCOMPARE(built.front().at(1).toBool(), true);
        QCOMPARE(_boxes.size(), std::size_t(1));
        const ui::prompt::BoxRequest& box = _boxes.front();
        QVERIFY(box.kind == ui::prompt::Kind::Warning);
        QCOMPARE(box.title, QStringLiteral("Макет собран с замечаниями"));
        QVERIFY2(box.text.startsWith(QStringLiteral("Не вошли в макет книги без страниц:\n• book_3_пусто.json\n\n"
                                                    "Замечания сборки:\n• ")),
                 qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("\n• нет файла фото: нет такого.jpg")), qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("\n• book_10_Сидорова.json: формат '20x20'")), qPrintable(box.text));
        // The draft without pages already has its own section at the top, so the build's remark
        // about it must not appear a second time.
        QVERIFY(!box.text.contains(QStringLiteral("нет страниц — пропуск")));
        // Zero files opened at the time of the box means that the user reads the remarks before
        // the package comes up.
        QCOMPARE(opened_at_box, std::optional<std::size_t>(0));
        QCOMPARE(_opened, std::vector<fs::path>{run.tirage_dir / "result_all.idml"});
    }

    // An order changed on the server after an older version's draft was
    // written (no id, another photo): the copier keeps that draft and writes
    // the order's own beside it, so the package holds the book twice. Both
    // drafts stay, and the box names the order and both files first.
    void the_build_names_an_order_with_two_drafts()
    {
        const idml_test::PrintRun run = idml_test::make_print_run(_home->path() / "тираж");
        // A ready draft serves as the order's book. Customer and comment belong to the stored
        // draft and not to what the server sends, so they are taken out.
        Json book = core::read_json_file(run.drafts[1]).value();
        book.erase("customer");
        book.erase("comment");
        // The old draft is made from another draft, so its contents differ from the order's book
        // and the copier can't take it for the same one.
        Json older = core::read_json_file(run.drafts[0]).value();
        older["customer"] = Json{{"name", "Анна"}};
        older.erase("comment");
        core::write_json_atomic(run.tirage_dir / "book_8_Анна.json", older);
        const std::string token =
            publish("Весна", run.photos_dir,
                    Json{{"covers_folder", run.covers_dir.string()}, {"vignette_path", run.vignette_path.string()}});
        place(token, Json{{"order_id", "ord-8"},
                          {"order_number", 8},
                          {"customer_name", "Анна"},
                          {"product_type", "book"},
                          {"book", book},
                          {"items", Json::array({Json{{"item_type", "book"}, {"filename", "Фотокнига"}}})}});
        GalleryTab tab;
        wait_poll(tab);
        // The first poll has already written the order's own draft with its id in the name,
        // because the plain name was held by the old one.
        QVERIFY(fs::is_regular_file(run.tirage_dir / "book_8_Анна_ord-8.json"));
        QSignalSpy built(&tab, &GalleryTab::idml_build_finished);
        tab._on_edit_in_indesign(QStringLiteral("Весна"));
        QVERIFY(built.wait(30000));
        QCOMPARE(built.front().at(1).toBool(), true);
        QCOMPARE(_boxes.size(), std::size_t(1));
        QCOMPARE(_boxes.front().title, QStringLiteral("Макет собран с замечаниями"));
        const QString doubled = "Заказ 8 (Анна): в «Тираже» два черновика, в макет вошли оба:\n"
                                "• book_8_Анна_ord-8.json — черновик этого заказа\n"
                                "• book_8_Анна.json — прежний черновик с тем же номером и именем\n\n"
                                "Оставьте в «Тираже» только нужный черновик и соберите макет снова.\n\n";
        // The note must open the box, since the doubled book is the one remark the user has to act
        // on before printing.
        QVERIFY2(_boxes.front().text.startsWith(doubled), qPrintable(_boxes.front().text));
        // Neither draft goes: the photographer chooses.
        QVERIFY(fs::is_regular_file(run.tirage_dir / "book_8_Анна.json"));
        QVERIFY(fs::is_regular_file(run.tirage_dir / "book_8_Анна_ord-8.json"));
        QCOMPARE(_opened, std::vector<fs::path>{run.tirage_dir / "result_all.idml"});
    }

    // A build held before its work until its stop flag rises: "Отмена", Esc
    // and the window's close each stop it through that flag; the earlier
    // package and the drafts stay, and the box says so.
    void stopping_a_print_run_build_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Отмена") << "cancel";
        QTest::newRow("Esc") << "esc";
        QTest::newRow("the window's close") << "close";
    }
    void stopping_a_print_run_build()
    {
        QFETCH(QString, how);
        const idml_test::PrintRun run = idml_test::make_print_run(_home->path() / "тираж");
        const std::string token =
            publish("Весна", run.photos_dir,
                    Json{{"covers_folder", run.covers_dir.string()}, {"vignette_path", run.vignette_path.string()}});
        const fs::path out = run.tirage_dir / "result_all.idml";
        test_files::put(out, "старый пакет");
        // The list of names is taken before the build and compared after it, so a temporary file
        // left in Тираж by the stopped build would be found.
        const std::vector<std::string> drafts = test_files::names_in(run.tirage_dir);
        // The flags are shared with the replaced build, which runs on another thread. Shared
        // ownership keeps them alive there even if a failed check ends the test early.
        auto held = std::make_shared<std::atomic_bool>(false);
        auto saw_stop = std::make_shared<std::atomic_bool>(false);
        ui::gallery_orders_services().build_all_books = [held, saw_stop](const fs::path& tpl, const fs::path& tirage,
                                                                         const fs::path& photos, const fs::path& to,
                                                                         const idml::PrintRunOptions& options) {
            // Tells the test that the build is really under way, so the stop comes during the work
            // and not before its start.
            held->store(true);
            // At most two minutes, so a build never asked to stop still ends.
            for (int i = 0; i < 12000 && !(options.stop && options.stop->load()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Records whether the wait ended because of the flag or because the time ran out;
            // without it, a stop that never arrived could look like success.
            saw_stop->store(options.stop && options.stop->load());
            // The real build is then called with the flag already raised, so its own handling of a
            // stop is tested too.
            return idml::build_all_books(tpl, tirage, photos, to, options);
        };
        // init doesn't set this service again, so the guard puts the real build back even when a
        // check fails and leaves the test early.
        const auto restore =
            qScopeGuard([] { ui::gallery_orders_services().build_all_books = &idml::build_all_books; });

        GalleryTab tab;
        tab.resize(1200, 800);
        tab.show();
        wait_poll(tab);
        QSignalSpy built(&tab, &GalleryTab::idml_build_finished);
        tab._on_edit_in_indesign(QStringLiteral("Весна"));
        // The progress dialog is there as soon as the call returns, before the worker has
        // necessarily begun.
        QProgressDialog* dialog = tab.orders_panel()->build_progress().dialog();
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(held->load(), 20000);
        if (how == "cancel") {
            auto* cancel = dialog->findChild<QPushButton*>();
            QVERIFY(cancel);
            QCOMPARE(cancel->text(), QStringLiteral("Отмена"));
            cancel->click();
        } else if (how == "esc") {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            tab.close();
        }
        // All three ways only ask for a stop: just after them the build still runs and the dialog
        // stays up with a new label. Closing the window mustn't destroy the tab under a running
        // build.
        QVERIFY(tab.build_running());
        QCOMPARE(dialog->labelText(), QStringLiteral("Остановка…"));
        QVERIFY(dialog->isVisible());
        QVERIFY(built.wait(60000));
        QVERIFY(saw_stop->load());
        // False as the signal's second argument marks a build that ended without a package.
        QCOMPARE(built.front().at(1).toBool(), false);
        QVERIFY(!tab.orders_panel()->build_progress().is_open());
        QCOMPARE(_boxes.size(), std::size_t(1));
        QCOMPARE(_boxes.front().title, QStringLiteral("Сборка макета остановлена"));
        QCOMPARE(_boxes.front().text, QStringLiteral("Сборка макета остановлена: result_all.idml не записан.\n"
                                                     "Прежний файл остался как был:\n") +
                                          QString::fromStdString(out.string()) +
                                          QStringLiteral("\nКниги «Тиража» не изменены."));
        // The earlier package must be byte for byte what it was, so a stopped build can't have
        // written over it.
        QCOMPARE(core::files::read_file(out).value(), std::string("старый пакет"));
        QCOMPARE(test_files::names_in(run.tirage_dir), drafts);
        QVERIFY(_opened.empty());
        QVERIFY(!core::values::truthy(
            core::values::member(store::get_gallery_by_token(token).value_or(Json::object()), "generated")));
        // A window asked to close waits for the build and goes afterwards, maybe a moment after
        // the signal, hence the repeated check. After a cancel or Esc it stays open.
        if (how == "close")
            QTRY_VERIFY(!tab.isVisible());
        else
            QVERIFY(tab.isVisible());
    }

    void own_downloads_of_another_gallery_do_not_hold_the_build()
    {
        const idml_test::PrintRun run = idml_test::make_print_run(_home->path() / "тираж");
        const std::string other = publish("Другая", gallery_dir());
        fs::create_directories(gallery_dir() / "Заказы" / "Тираж");
        const std::string mine = publish("Весна", run.photos_dir);
        // An order without items or own photos, so nothing of this gallery has to be downloaded.
        place(mine,
              Json{{"order_id", "m-1"}, {"order_number", 1}, {"product_type", "photo"}, {"items", Json::array()}});
        // Three seconds keep the other gallery's photo on its way while both builds are asked for.
        _lab.add_fault(Json{{"path", "/s3/" + other + "/own/d-1/own.jpg"}, {"delay_ms", 3000}, {"times", 1}});
        place(other,
              Json{{"order_id", "d-1"},
                   {"order_number", 1},
                   {"product_type", "book"},
                   {"items", Json::array({Json{{"filename", "a.jpg"}}})}},
              own_photo("own.jpg"));
        auto tab = open_tab();
        timer_turn(*tab);
        wait_poll(*tab);
        // Confirms that a download is really pending; if it had ended already, the two builds
        // below would prove nothing.
        QVERIFY(gc::has_pending_own_downloads());
        tab->_on_edit_in_indesign(QStringLiteral("Другая"));
        QCOMPARE(_boxes.size(), std::size_t(1));
        // The build of the gallery that waits for its own photo is refused with a box, which shows
        // that the pending download is noticed.
        QCOMPARE(_boxes.front().title, QStringLiteral("Свои фото ещё догружаются"));
        QSignalSpy built(tab.get(), &GalleryTab::idml_build_finished);
        // The same pending download must not stop this gallery, so the check has to look at the
        // gallery's own downloads and not at the queue as a whole.
        tab->_on_edit_in_indesign(QStringLiteral("Весна"));
        QVERIFY(built.wait(30000));
        QCOMPARE(built.front().at(1).toBool(), true);
    }

    // ------------------------------------------------------------ information zone

    void the_information_zone()
    {
        GalleryTab tab;
        // The sign stays the same dot throughout; colour and tooltip carry the state.
        QCOMPARE(tab.orders_panel()->label_sync_indicator->text(), QStringLiteral("●"));
        QCOMPARE(tab.orders_panel()->label_sync_indicator->toolTip(), QStringLiteral("Не синхронизировано"));
        QVERIFY(tab.orders_panel()->label_sync_indicator->styleSheet().startsWith(QStringLiteral("color: red;")));
        tab.set_sync_status(GalleryTab::SyncStatus::syncing);
        QCOMPARE(tab.orders_panel()->label_sync_indicator->styleSheet(),
                 QStringLiteral("color: #e6b800; background: transparent; font-size: 14pt;"));
        QCOMPARE(tab.orders_panel()->label_sync_indicator->toolTip(), QStringLiteral("Синхронизация…"));
        tab.set_sync_status(GalleryTab::SyncStatus::synced);
        QCOMPARE(tab.orders_panel()->label_sync_indicator->toolTip(), QStringLiteral("Синхронизировано"));
        // Going back to the first state must restore both the colour and the tooltip, so nothing
        // of the synced state sticks.
        tab.set_sync_status(GalleryTab::SyncStatus::not_synced);
        QVERIFY(tab.orders_panel()->label_sync_indicator->styleSheet().startsWith(QStringLiteral("color: red;")));
        QCOMPARE(tab.orders_panel()->label_sync_indicator->toolTip(), QStringLiteral("Не синхронизировано"));
        QCOMPARE(tab.orders_panel()->label_orders_count->text(), QStringLiteral("Количество заказов: 0"));
        QCOMPARE(tab.orders_panel()->label_orders_count->property("class").toString(), QStringLiteral("stats"));
        // Requests above orders.
        auto* layout = qobject_cast<QVBoxLayout*>(tab.info_zone->layout());
        // The toggles sit deeper inside the zone, so the loop looks for the layout entry that
        // contains each one. -1 means not found, which the last check rules out for both.
        int requests = -1;
        int orders = -1;
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* w = layout->itemAt(i)->widget();
            if (w && w->isAncestorOf(tab.orders_panel()->requests_toggle))
                requests = i;
            if (w && w->isAncestorOf(tab.orders_panel()->orders_toggle))
                orders = i;
        }
        // The orders block must come directly after the requests block, with no other layout entry
        // between them.
        QVERIFY(requests >= 0 && orders == requests + 1);
    }

    void the_requests_block_shows_its_empty_state()
    {
        GalleryTab tab;
        // Shown for real, because the body's visibility depends on its window as well as on the
        // toggle.
        tab.show();
        QVERIFY(!tab.orders_panel()->requests_body->isVisible());
        QCOMPARE(tab.orders_panel()->requests_toggle->arrowType(), Qt::RightArrow);
        tab.orders_panel()->requests_toggle->click();
        QVERIFY(tab.orders_panel()->requests_body->isVisible());
        QCOMPARE(tab.orders_panel()->requests_toggle->arrowType(), Qt::DownArrow);
        QCOMPARE(tab.orders_panel()->requests_layout->count(), 1);
        auto* line = qobject_cast<QLabel*>(tab.orders_panel()->requests_layout->itemAt(0)->widget());
        QCOMPARE(line->text(), QStringLiteral("Нет активных запросов"));
        QCOMPARE(line->property("class").toString(), QStringLiteral("status"));
        // The requests block has only its text line and no buttons while there are no requests.
        QVERIFY(tab.orders_panel()->requests_body->findChildren<QPushButton*>().isEmpty());
        tab.orders_panel()->requests_toggle->click();
        QVERIFY(!tab.orders_panel()->requests_body->isVisible());
        QCOMPARE(tab.orders_panel()->requests_toggle->arrowType(), Qt::RightArrow);
    }

    // ------------------------------------------------------------ quitting

    // The window closes while an order's photo copies from a slow disk (30 s
    // for the photo): the quit's drain of the job pools does not wait for the
    // copy, and the photo cut short leaves nothing in the order folder.
    void closing_during_a_slow_copy_ends_it()
    {
        const std::string token = publish("Весна", gallery_dir());
        // The file is 40 copy steps long, and the hook below holds each step for 750 ms, which
        // makes the 30 seconds: 40 × 0.75.
        test_files::put(gallery_dir() / "big.jpg", std::string(40 * core::files::COPY_STEP, 'b'));
        place(token, Json{{"order_id", "o-1"},
                          {"order_number", 7},
                          {"customer_name", "Ира"},
                          {"product_type", "photo"},
                          {"items", Json::array({Json{{"filename", "big.jpg"}, {"product_size", "20x20"}}})}});
        // The counter is raised on the copying thread and shared with the hook, so it outlives
        // whichever of the two ends first.
        auto steps = std::make_shared<std::atomic_int>(0);
        core::files::set_copy_step_hook([steps](const fs::path&) {
            ++*steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(750));
        });
        auto tab = std::make_unique<GalleryTab>();
        // Two steps prove that the copy is in the middle of the file when the tab closes. Waiting
        // for the poll's end instead would let the whole copy finish.
        QVERIFY(QTest::qWaitFor([&] { return *steps >= 2; }, 20000));

        QElapsedTimer clock;
        clock.start();
        // The tab goes first and the job pools are shut down after it, as in a quit. The clock
        // covers both, since either could get stuck on the copy.
        tab.reset();
        ui::jobs::shutdown();
        const qint64 elapsed = clock.elapsed();
        // Two seconds leave room for the step being held at that moment, at most 750 ms, but not
        // for the roughly 28 seconds of copying that remain.
        QVERIFY2(elapsed < 2000, QByteArray::number(elapsed));
        // Far fewer than 40 steps shows that the copy was cut short and not merely left running
        // behind the shutdown.
        QVERIFY(*steps < 10);
        // The order's folder may stay, but neither a partial photo nor a temporary file may be in
        // it: a later start could take a cut photo for a finished one.
        QCOMPARE(test_files::names_in(gallery_dir() / "Заказы" / "Фото" / "7_Ира" / "Фото_20x20"),
                 std::vector<std::string>{});
    }

    // ------------------------------------------------------------ a new user's walk

    // An order placed on the stand-in appears at the next timer turn with its
    // sums, its row opens its folder, the card's button builds the print run
    // with the real generator and opens it, and a gallery deleted on the
    // stand-in turns grey after its 404.
    void a_new_users_walk()
    {
        const idml_test::PrintRun run = idml_test::make_print_run(_home->path() / "тираж");
        test_files::put(run.photos_dir / "портрет.jpg", "\xFF\xD8\xFF\xE0 p \xFF\xD9");
        const std::string token = publish("Весна", run.photos_dir);
        auto tab = open_tab();
        // The list is empty at first, so the row seen later can only come from the order placed
        // below.
        QCOMPARE(row_texts(*tab), QStringList());
        tab->show();
        tab->orders_panel()->orders_toggle->click();

        // No order_id is given, so the id has to come from the server, as it would for a real
        // order.
        place(token,
              Json{{"order_number", 21},
                   {"customer_name", "Мария"},
                   {"product_type", "photo"},
                   {"items",
                    Json::array({Json{
                        {"filename", "портрет.jpg"}, {"product_size", "10x15"}, {"price", 35}, {"quantity", 4}}})}});
        timer_turn(*tab);
        wait_poll(*tab);
        // 35 × 4 = 140, which is both the sum for photos and the total, as the order has no other
        // kind.
        QCOMPARE(row_texts(*tab),
                 QStringList{"Заказ 21 (Мария) — Фото: 140 ₽ — Итого 140 ₽"});
        QCOMPARE(tab->orders_panel()->label_orders_count->text(), QStringLiteral("Количество заказов: 1"));

        order_rows(*tab).front()->click();
        QCOMPARE(_opened, std::vector<fs::path>{run.photos_dir / "Заказы" / "Фото" / "21_Мария"});
        QVERIFY(fs::is_regular_file(_opened.front() / "Фото_10x15" / "портрет.jpg"));

        QSignalSpy built(tab.get(), &GalleryTab::idml_build_finished);
        tab->_find_card_widget(QStringLiteral("Весна"))
            ->findChild<QPushButton*>(QStringLiteral("editIdmlBtn"))
            ->click();
        QVERIFY(built.wait(30000));
        // The only box of the walk so far is the one with the build's remarks, so the click on the
        // order's row opened the folder without a message.
        QCOMPARE(_boxes.size(), std::size_t(1));
        QCOMPARE(_boxes.front().title, QStringLiteral("Макет собран с замечаниями"));
        QCOMPARE(_opened.back(), run.tirage_dir / "result_all.idml");
        QVERIFY(fs::is_regular_file(_opened.back()));

        // The gallery is deleted only after the build, so it still has a selected card, photos on
        // show and a finished package when the 404 comes.
        _lab.gallery_control(Json{{"action", "delete"}, {"token", token}});
        timer_turn(*tab);
        wait_poll(*tab);
        QCOMPARE(tab->_find_card_widget(QStringLiteral("Весна"))->property("cardState").toString(),
                 QStringLiteral("dead"));
        QVERIFY(store::get_gallery_by_token(token)->value("dead", false));
        // The gallery on show says so at once, as a new selection of it would.
        QCOMPARE(tab->gallery_model->rowCount(), 0);
        QCOMPARE(tab->center_hint->text(),
                 QStringLiteral("Галерея удалена на сервере (404). Синхронизация отключена."));
        QVERIFY(!tab->btn_share->isEnabled());
    }
};

// The macro supplies main with an application object, which the widgets need, and runs the private
// slots. The .moc file is included below because a class with Q_OBJECT defined in a .cpp file
// needs its generated code in the same file.
QTEST_MAIN(TestGalleryOrdersTab)
#include "test_gallery_orders_tab.moc"
