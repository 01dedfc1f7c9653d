#include <QtTest>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/values.h"
#include "lab_server_fixture.h"
#include "stdout_capture.h"
#include "temp_home.h"
#include "test_files.h"

using core::Json;
namespace fs = std::filesystem;
namespace gc = core::gallery_client;
using test_files::put;
using test_files::text_of;

namespace {

bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string u(const fs::path& path)
{
    return core::files::to_utf8(path);
}

fs::path p(const std::string& text)
{
    return core::files::from_utf8(text);
}

Json read_json(const fs::path& path)
{
    return Json::parse(text_of(path));
}

// Relative paths of the regular files below `root`, sorted.
QStringList tree_of(const fs::path& root)
{
    QStringList out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            out << QString::fromStdString(u(fs::relative(it->path(), root)));
    out.sort();
    return out;
}

std::string b64(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

// Bytes that begin like a JPEG file, told apart by `tag`.
std::string jpeg(const std::string& tag)
{
    return std::string("\xFF\xD8\xFF\xE0", 4) + tag;
}

Json order_15()
{
    return Json{{"order_id", "ord-15"}, {"order_number", 15}, {"customer_name", "  Группа   Солнышко "}};
}

} // namespace

class TestGalleryOrders final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    LabServerFixture _lab;
    fs::path _photos; // the gallery's photo folder

    fs::path orders() const { return _photos / p("Заказы"); }
    fs::path tirage() const { return orders() / p("Тираж"); }
    fs::path orders_dir_of(const QString& book_folder) const
    {
        return orders() / p("Книги") / p(book_folder.toStdString());
    }

    // A gallery created on the stand-in; its token.
    std::string gallery()
    {
        return gc::create_gallery(gc::Identity{"C-1", "Анна"}, Json{{"name", "Выпуск"},
                                                                    {"source_folder", u(_photos)},
                                                                    {"days", 5},
                                                                    {"client_info", ""},
                                                                    {"products", Json::array()}})
            .at("token")
            .get<std::string>();
    }
    // Places an order on the stand-in and returns it as get_orders gives it.
    Json placed(const std::string& token, const Json& order, const Json& own = Json::array(), bool in_book = false)
    {
        Json action{{"action", "order"}, {"token", token}, {"order", order}};
        if (!own.empty())
            action["own_photos"] = own;
        if (in_book)
            action["own_in_book"] = true;
        const std::string id = _lab.gallery_control(action).at("order_id").get<std::string>();
        const Json answer = gc::get_orders(token);
        for (const Json& o : answer["orders"])
            if (o["order_id"] == id)
                return o;
        return Json();
    }
    static void wait_downloads() { QTRY_VERIFY_WITH_TIMEOUT(!gc::has_pending_own_downloads(), 20000); }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(_lab.start(), _lab.error()); }
    void init()
    {
        _home = std::make_unique<TempHome>();
        _photos = _home->path() / p("Фото галереи");
        fs::create_directories(_photos);
        _lab.install();
        _lab.reset();
        gc::_reset_own_downloads();
        gc::_set_own_download_timeout(std::chrono::seconds(10));
    }
    void cleanup()
    {
        core::files::set_copy_step_hook({});
        core::files::set_copy_fault_hook({});
        gc::_reset_own_downloads();
        _home.reset();
    }

    // ------------------------------------------------------------ naming

    void order_number_data()
    {
        QTest::addColumn<QString>("value"); // JSON
        QTest::addColumn<QString>("expected");
        QTest::newRow("number") << "15"
                                << "15";
        QTest::newRow("text with a zero") << R"("015")"
                                          << "15";
        QTest::newRow("fraction") << "15.7"
                                  << "15";
        QTest::newRow("fraction as text") << R"("15.7")"
                                          << "15.7";
        QTest::newRow("null") << "null"
                              << "Без номера";
        QTest::newRow("absent") << ""
                                << "Без номера";
        QTest::newRow("letters") << R"("A-7")"
                                 << "A-7";
        QTest::newRow("dots, slash, x") << R"("../x")"
                                        << "x";
        QTest::newRow("a/b") << R"("a/b")"
                             << "a_b";
        QTest::newRow("blank text") << R"("  ")"
                                    << "Без номера";
    }
    void order_number()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        Json order = Json::object();
        if (!value.isEmpty())
            order["order_number"] = Json::parse(value.toStdString());
        QCOMPARE(QString::fromStdString(gc::order_number_str(order)), expected);
    }

    void customer_part_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blanks around and between") << "  Группа   Солнышко "
                                                   << "Группа_Солнышко";
        QTest::newRow("slash") << "Выпуск 11А / мама"
                               << "Выпуск_11А___мама";
        QTest::newRow("cut at 30") << "Выпускной альбом одиннадцатого класса"
                                   << "Выпускной_альбом_одиннадцатого";
        QTest::newRow("three dots") << "..."
                                    << "Клиент";
        QTest::newRow("../x") << "../x"
                              << "x";
        QTest::newRow("a/b") << "a/b"
                             << "a_b";
        QTest::newRow("no-break space") << "Анна\u00a0Ли"
                                        << "Анна_Ли";
        QTest::newRow("colon and question mark") << "Класс:3Б?"
                                                 << "Класс_3Б";
    }
    void customer_part()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(gc::safe_name(Json{{"customer_name", name.toStdString()}})), expected);
        QCOMPARE(QString::fromStdString(gc::safe_name(Json::object())), QString("Клиент"));
    }

    void item_folders_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("folder"); // below Заказы, with the format sub-folder for photos and canvases
        QTest::newRow("book with size, quantity as text")
            << R"({"item_type": "book", "product_size": "21x21", "quantity": "2"})"
            << "Книги/15_Группа_Солнышко_21x21_2шт";
        QTest::newRow("book without size, quantity 0") << R"({"product_group": "Фотокниги", "quantity": 0})"
                                                       << "Книги/15_Группа_Солнышко_1шт";
        QTest::newRow("book with a size of dots") << R"({"item_type": "BOOK ", "product_size": "..."})"
                                                  << "Книги/15_Группа_Солнышко_Без_размера_1шт";
        QTest::newRow("photo without group") << R"({"item_type": "photo", "product_size": "10x15"})"
                                             << "Фото/15_Группа_Солнышко/Фото_10x15";
        QTest::newRow("photo on plastic") << R"({"product_group": "Фото на пластике", "product_size": "20×30"})"
                                          << "Фото/15_Группа_Солнышко/Фото_на_пластике_20×30";
        QTest::newRow("canvas without size") << R"({"product_group": "Холсты"})"
                                             << "Холсты/15_Группа_Солнышко/Без_размера";
        QTest::newRow("magnets are photos") << R"({"product_group": "Фотомагниты", "product_size": "5x5"})"
                                            << "Фото/15_Группа_Солнышко/Фотомагниты_5x5";
        QTest::newRow("no kind") << R"({"product_group": "Кружки"})"
                                 << "";
    }
    void item_folders()
    {
        QFETCH(QString, item);
        QFETCH(QString, folder);
        const Json it = Json::parse(item.toStdString());
        const std::optional<std::string> kind = gc::_item_kind(it);
        if (folder.isEmpty()) {
            QVERIFY(!kind);
            return;
        }
        QVERIFY(kind);
        const std::optional<fs::path> path = gc::_book_folder(_photos, *kind, order_15(), it);
        QVERIFY(path);
        fs::path full = *path;
        if (*kind != "book")
            full /= p(gc::format_folder_name(*kind, it));
        QCOMPARE(QString::fromStdString(u(fs::relative(full, orders()))), folder);
    }

    // The kind of an item without one of its own comes from the order's
    // product_type, unless that is "mixed".
    void kind_from_the_order()
    {
        const Json item{{"product_size", "10x15"}};
        QCOMPARE(gc::_pos_kind(item, Json{{"product_type", " Canvas"}}), std::optional<std::string>("canvas"));
        QVERIFY(!gc::_pos_kind(item, Json{{"product_type", "mixed"}}));
    }

    void path_check_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "15_Анна" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("control character") << "a\x01b" << false;
        QTest::newRow("C1 control character") << "a\u0085b" << false;
    }
    void path_check()
    {
        QFETCH(QString, part);
        QFETCH(bool, safe);
        QCOMPARE(gc::is_safe_component(part.toStdString()), safe);
        QCOMPARE(gc::orders_path(_photos, {"Фото", part.toStdString()}).has_value(), safe);
        // A customer name with a control character names no folder at all.
        QVERIFY(!gc::_book_folder(_photos, "photo", Json{{"customer_name", "a\x02"}, {"order_number", 1}}, Json()));
    }

    void split_names()
    {
        QCOMPARE(gc::_split_filenames("a.jpg; b.jpg;; c.jpg "), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
        QCOMPARE(gc::_split_filenames(""), std::vector<std::string>{});
    }

    // ------------------------------------------------------------ grouping

    void grouping()
    {
        const std::vector<Json> orders{
            Json{{"order_id", "1"}, {"session_id", "A"}},
            Json{{"order_id", 7}},
            Json{{"order_id", "3"}, {"session_id", "B"}},
            Json{{"order_id", "4"}, {"session_id", "A"}},
            Json{{"session_id", ""}},
            Json{{"session_id", nullptr}, {"order_id", ""}},
        };
        const gc::OrderGroups groups = gc::group_orders_by_session(orders);
        QStringList shown;
        for (const auto& [key, list] : groups) {
            QStringList ids;
            for (const Json& o : list)
                ids << QString::fromStdString(core::values::to_text(o.value("order_id", Json("-"))));
            shown << QString::fromStdString(key) + ": " + ids.join(",");
        }
        // Orders without a session that share a key are all kept.
        QCOMPARE(shown, (QStringList{"A: 1,4", "B: 3", "no_session:7: 7", "no_session:unknown: -,"}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, gc::group_orders_by_session({Json::array()}));
    }

    // ------------------------------------------------------------ cache

    void cache_round_trip()
    {
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", "C-1"}}));
        const fs::path file =
            TempHome::data_dir() / "galleries" / "C-1" / "orders_cache" / "tok1" / "orders_cache.json";
        gc::save_orders_cache("tok1", Json{{"orders", Json::array({Json{{"order_id", "x"}}})}, {"token", "other"}});
        const Json stored = read_json(file);
        QCOMPARE(stored["token"], Json("tok1"));
        QCOMPARE(stored["orders"][0]["order_id"], Json("x"));
        QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$)")
                    .match(QString::fromStdString(stored["updated_at"].get<std::string>()))
                    .hasMatch());
        QCOMPARE(gc::load_orders_cache("tok1"), stored);

        // A write that fails (text that is not UTF-8) keeps the previous file
        // and leaves no temporary file.
        StdoutCapture out;
        gc::save_orders_cache("tok1", Json{{"orders", Json::array({"\xff"})}});
        QVERIFY(out.text().rfind("[orders_cache] save error ", 0) == 0);
        QCOMPARE(read_json(file), stored);
        QVERIFY(!present(p(u(file) + ".tmp")));

        StdoutCapture quiet;
        gc::clear_orders_cache("tok1");
        gc::clear_orders_cache("tok1");
        QCOMPARE(quiet.text(), std::string());
        QVERIFY(!present(file));
        QVERIFY(fs::is_directory(file.parent_path()));
    }

    void cache_load_fallbacks_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("logged");
        QTest::newRow("no file") << "<none>" << false;
        QTest::newRow("a list") << "[1]" << false;
        QTest::newRow("broken") << "{\"orders\": [" << true;
    }
    void cache_load_fallbacks()
    {
        QFETCH(QString, content);
        QFETCH(bool, logged);
        const fs::path file = gc::_orders_cache_path("tok2");
        if (content != "<none>")
            put(file, content.toStdString());
        StdoutCapture out;
        QCOMPARE(gc::load_orders_cache("tok2"), (Json{{"token", "tok2"}, {"orders", Json::array()}}));
        QCOMPARE(out.text().rfind("[orders_cache] load error ", 0) == 0, logged);
    }

    // Reading or clearing a cache makes no folder; with "orders_cache" a
    // link, nothing appears where it points.
    void cache_reads_and_clears_make_no_folder()
    {
        const fs::path caches = gc::_orders_cache_path("tok0").parent_path().parent_path();
        const fs::path elsewhere = TempHome::data_dir() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::remove_all(caches);
        fs::create_directory_symlink(elsewhere, caches);
        StdoutCapture quiet;
        QCOMPARE(gc::load_orders_cache("tokZ"), (Json{{"token", "tokZ"}, {"orders", Json::array()}}));
        gc::clear_orders_cache("tokZ");
        QVERIFY(fs::is_empty(elsewhere));
    }

    // A token is checked before it names a folder.
    void cache_refuses_bad_tokens()
    {
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::clear_orders_cache("../x"));
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::save_orders_cache("a/b", Json::object()));
        QVERIFY(!present(TempHome::data_dir() / "galleries" / "_anonymous" / "orders_cache"));
    }

    // ------------------------------------------------------------ fetch

    void fetch_answers()
    {
        const std::string token = gallery();
        placed(token, Json{{"customer_name", "Анна"}});
        placed(token, Json{{"customer_name", "Борис"}, {"book", Json::object()}});
        const Json answer = gc::get_orders(token);
        QCOMPARE(answer["orders"][0]["book"], Json());
        QCOMPARE(answer["orders"][1]["book"], Json::object());

        _lab.add_fault(
            Json{{"times", 1}, {"path", "/api/gallery/" + token + "/orders"}, {"status", 200}, {"body", "[1, 2]"}});
        QCOMPARE(gc::get_orders(token), Json::parse("[1, 2]"));
        _lab.add_fault(
            Json{{"times", 1}, {"path", "/api/gallery/" + token + "/orders"}, {"status", 500}, {"body", "{}"}});
        try {
            gc::get_orders(token);
            QFAIL("a 500 answer must throw");
        } catch (const gc::HttpError& e) {
            // The text the tab logs names the token shortened.
            const std::string text = e.what();
            QVERIFY2(text.find(token) == std::string::npos, e.what());
            QVERIFY2(text.find(gc::short_token(token)) != std::string::npos, e.what());
        }

        _lab.gallery_control(Json{{"action", "delete"}, {"token", token}});
        QCOMPARE(gc::get_orders(token),
                 (Json{{"token", token}, {"orders", Json::array()}, {"count", 0}, {"_dead", true}}));
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::get_orders("../orders"));
    }

    // ------------------------------------------------------------ one gallery's poll

    // What one gallery's poll leaves: its result, the stored cache (an
    // earlier list of one order "earlier" stands there) and the folder.
    void a_poll_of_one_gallery_data()
    {
        QTest::addColumn<QString>("answer"); // orders, 404, 500, a body sent with 200
        QTest::addColumn<QString>("folder"); // here, none, gone
        QTest::addColumn<QString>("error");  // in the text of what the poll throws
        QTest::addColumn<bool>("dead");
        QTest::addColumn<QString>("cached"); // the first order id of the stored cache ("" for an empty list)
        QTest::addColumn<bool>("copied");    // the order's photo is in its folder

        QTest::newRow("copied") << "orders"
                                << "here"
                                << "" << false << "o-1" << true;
        QTest::newRow("no folder") << "orders"
                                   << "none"
                                   << "" << false << "o-1" << false;
        QTest::newRow("folder gone") << "orders"
                                     << "gone"
                                     << "" << false << "o-1" << false;
        QTest::newRow("orders not a list") << R"({"orders": 5})"
                                           << "here"
                                           << "" << false << "" << false;
        QTest::newRow("gone gallery") << "404"
                                      << "here"
                                      << "" << true << "earlier" << false;
        QTest::newRow("server error") << "500"
                                      << "here"
                                      << "500" << false << "earlier" << false;
        QTest::newRow("not an object") << "[1, 2]"
                                       << "here"
                                       << "сервер прислал не список заказов" << false << "earlier" << false;
    }
    void a_poll_of_one_gallery()
    {
        QFETCH(QString, answer);
        QFETCH(QString, folder);
        QFETCH(QString, error);
        QFETCH(bool, dead);
        QFETCH(QString, cached);
        QFETCH(bool, copied);

        const std::string token = gallery();
        put(_photos / "a.jpg", "A");
        placed(token, Json{{"order_id", "o-1"},
                           {"order_number", 7},
                           {"customer_name", "Ира"},
                           {"product_type", "photo"},
                           {"items", Json::array({Json{{"product_size", "20x20"}, {"filename", "a.jpg"}}})}});
        gc::save_orders_cache(token, Json{{"orders", Json::array({Json{{"order_id", "earlier"}}})}});
        const std::string orders_path = "/api/gallery/" + token + "/orders";
        if (answer == "404")
            _lab.gallery_control(Json{{"action", "delete"}, {"token", token}});
        else if (answer == "500")
            _lab.add_fault(Json{{"times", 1}, {"path", orders_path}, {"status", 500}, {"body", "{}"}});
        else if (answer != "orders")
            _lab.add_fault(Json{{"times", 1}, {"path", orders_path}, {"status", 200}, {"body", answer.toStdString()}});
        const fs::path given = folder == "here" ? _photos : folder == "gone" ? _home->path() / "нет такой" : fs::path();
        // A neighbour whose token is not valid adds nothing and stops nothing.
        const std::vector<std::pair<std::string, Json>> neighbours{{"../x", Json()}};

        std::optional<gc::GalleryPoll> poll;
        std::string thrown;
        try {
            poll = gc::poll_gallery(token, given, {}, neighbours);
        } catch (const gc::RequestError& e) {
            thrown = e.what();
        }
        if (!error.isEmpty()) {
            QVERIFY2(thrown.find(error.toStdString()) != std::string::npos, thrown.c_str());
        } else {
            QVERIFY2(poll, thrown.c_str());
            QCOMPARE(poll->dead, dead);
            QCOMPARE(poll->folder_known, !dead && folder != "none");
            QCOMPARE(poll->folder_exists, !dead && folder == "here");
            QCOMPARE(poll->outcomes.size(), std::size_t(copied));
            if (copied)
                QVERIFY(poll->outcomes[0].state == gc::OrderOutcome::State::processed);
            if (!dead)
                QCOMPARE(poll->orders, gc::load_orders_cache(token)["orders"]);
            QCOMPARE(poll->bytes_copied, std::uintmax_t(copied ? 1 : 0));
        }
        const Json stored = gc::load_orders_cache(token)["orders"];
        QCOMPARE(stored.empty() ? std::string() : stored[0]["order_id"].get<std::string>(), cached.toStdString());
        QCOMPARE(present(orders()), copied);
        if (copied)
            QCOMPARE(text_of(orders() / p("Фото/7_Ира/Фото_20x20/a.jpg")), std::string("A"));
    }

    // ------------------------------------------------------------ copying

    void nothing_without_id_or_folder()
    {
        QVERIFY(!gc::sync_order_photos(Json{{"items", Json::array({Json{{"item_type", "photo"}}})}}, _photos).folder);
        // An id that is no id (a fuzzed answer) makes no new order: nothing is written.
        for (const Json& id : {Json(-1), Json(15), Json(" ord-15"), Json("ord\n15"), Json::array({"ord-15"})}) {
            QVERIFY(!gc::is_valid_order_id(id));
            Json broken = order_15();
            broken["order_id"] = id;
            broken["book"] = Json{{"spreads", Json::array()}};
            broken["items"] = Json::array({Json{{"item_type", "book"}, {"filename", "Фотокнига"}}});
            const gc::SyncResult r = gc::sync_order_photos(broken, _photos);
            QVERIFY(!r.folder && !r.draft);
        }
        QVERIFY(gc::is_valid_order_id(Json("go-33ee")));
        QVERIFY(!gc::sync_order_photos(order_15(), _photos / "нет такой").folder);
        QVERIFY(!gc::sync_order_photos(order_15(), _photos).folder); // no items, no book
        QVERIFY(!present(orders()));
        Json with_book = order_15();
        with_book["book"] = Json{{"spreads", Json::array()}};
        const gc::SyncResult result = gc::sync_order_photos(with_book, _photos);
        QCOMPARE(result.folder, std::optional<fs::path>(tirage()));
        QVERIFY(present(tirage() / p("book_15_Группа_Солнышко.json")));
    }

    // Photos found directly, in sub-folders, by name in any case; the
    // second poll copies nothing; names not found come back.
    void copies_into_the_order_folders()
    {
        put(_photos / "a.jpg", "A");
        put(_photos / "sub" / "IMG_1.JPG", "I");
        put(_photos / "sub" / "deep" / "c.jpg", "C");
        put(_photos / "other" / "c.jpg", "C2");
        // An earlier copy inside Заказы never stands in for the original.
        put(orders() / "old" / "b.jpg", "B-old");
        put(_photos / "zz" / "b.jpg", "B");
        Json order = order_15();
        order["items"] = Json::array({
            Json{{"item_type", "photo"}, {"product_size", "10x15"}, {"filename", "a.jpg; img_1.jpg; ../x; nope.jpg"}},
            Json{{"product_group", "Холсты"}, {"product_size", "30x40"}, {"filename", "c.jpg"}},
            Json{{"item_type", "book"}, {"product_size", "21x21"}, {"filename", "b.jpg;Book.JSON"}},
            Json{{"item_type", "photo"}, {"filename", ""}},
        });
        gc::SyncResult first = gc::sync_order_photos(order, _photos);
        QCOMPARE(first.folder, std::optional<fs::path>(orders() / p("Фото") / p("15_Группа_Солнышко")));
        QCOMPARE(first.copied, 4);
        QCOMPARE(first.missing, (std::vector<std::string>{"x", "nope.jpg"}));
        // A book folder without a draft carries the mark of its order.
        QCOMPARE(text_of(orders() / p("Книги/15_Группа_Солнышко_21x21_1шт/.order_id")), std::string("ord-15\n"));
        QCOMPARE(
            tree_of(orders()),
            (QStringList{"old/b.jpg", "Книги/15_Группа_Солнышко_21x21_1шт/.order_id",
                         "Книги/15_Группа_Солнышко_21x21_1шт/b.jpg", "Фото/15_Группа_Солнышко/Фото_10x15/a.jpg",
                         "Фото/15_Группа_Солнышко/Фото_10x15/img_1.jpg", "Холсты/15_Группа_Солнышко/30x40/c.jpg"}));
        QCOMPARE(text_of(orders() / p("Книги/15_Группа_Солнышко_21x21_1шт/b.jpg")), std::string("B"));
        // The first file met in the walk wins: the folder's own files, then
        // its sub-folders in listing order; either c.jpg is a real photo.
        const std::string canvas = text_of(orders() / p("Холсты/15_Группа_Солнышко/30x40/c.jpg"));
        QVERIFY(canvas == "C" || canvas == "C2");

        const auto mtime = fs::last_write_time(orders() / p("Фото/15_Группа_Солнышко/Фото_10x15/a.jpg"));
        const gc::SyncResult second = gc::sync_order_photos(order, _photos);
        QCOMPARE(second.copied, 0);
        QCOMPARE(second.in_place, 4);
        QCOMPARE(second.bytes_copied, std::uintmax_t(0));
        QCOMPARE(fs::last_write_time(orders() / p("Фото/15_Группа_Солнышко/Фото_10x15/a.jpg")), mtime);

        // A changed original replaces its copy.
        put(_photos / "a.jpg", "A2");
        QCOMPARE(gc::sync_order_photos(order, _photos).copied, 1);
        QCOMPARE(text_of(orders() / p("Фото/15_Группа_Солнышко/Фото_10x15/a.jpg")), std::string("A2"));
    }

    // A photo that survives only as its copy in the destination is in place.
    void source_that_is_the_destination()
    {
        Json order = order_15();
        order["items"] = Json::array({Json{{"item_type", "photo"}, {"product_size", "10x15"}, {"filename", "q.jpg"}}});
        put(orders() / p("Фото/15_Группа_Солнышко/Фото_10x15/q.jpg"), "Q");
        const gc::SyncResult result = gc::sync_order_photos(order, _photos);
        QCOMPARE(result.missing, std::vector<std::string>{});
        QCOMPARE(result.in_place, 1);
    }

    // Nothing is made through a link below the photo folder.
    void link_in_the_way_is_refused()
    {
        const fs::path elsewhere = _home->path() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::create_directories(orders());
        fs::create_directory_symlink(elsewhere, orders() / p("Фото"));
        put(_photos / "a.jpg");
        Json order = order_15();
        order["items"] = Json::array({Json{{"item_type", "photo"}, {"filename", "a.jpg"}}});
        QVERIFY(!gc::sync_order_photos(order, _photos).folder);
        QVERIFY(fs::is_empty(elsewhere));
    }

    // The window closes during the copy: the flag is read before each photo
    // and each step of a photo's copy. What is done stays, the photo being
    // copied leaves nothing, and the next poll copies the rest.
    void a_stop_cuts_the_copy_short_data()
    {
        QTest::addColumn<QString>("raised");
        QTest::newRow("before the first photo") << "before";
        QTest::newRow("at the end of a photo") << "after a.jpg";
        QTest::newRow("inside a long photo") << "inside big.jpg";
    }
    void a_stop_cuts_the_copy_short()
    {
        QFETCH(QString, raised);
        put(_photos / "a.jpg", "A");
        put(_photos / "big.jpg", std::string(3 * core::files::COPY_STEP, 'b'));
        put(_photos / "c.jpg", "C");
        Json order = order_15();
        order["items"] =
            Json::array({Json{{"item_type", "photo"}, {"product_size", "10x15"}, {"filename", "a.jpg;big.jpg;c.jpg"}}});
        const fs::path dest = orders() / p("Фото/15_Группа_Солнышко/Фото_10x15");

        std::atomic_bool stop{raised == "before"};
        int big_steps = 0;
        core::files::set_copy_fault_hook([&](const fs::path& target) {
            if (raised == "after a.jpg" && target.filename() == ".a.jpg.sync")
                stop = true;
            return true;
        });
        core::files::set_copy_step_hook([&](const fs::path& target) {
            if (raised == "inside big.jpg" && target.filename() == ".big.jpg.sync" && ++big_steps == 2)
                stop = true;
        });
        const gc::SyncResult cut = gc::sync_order_photos(order, _photos, &stop);
        QVERIFY(cut.stopped);
        QVERIFY(!cut.folder);
        QCOMPARE(cut.copied, raised == "before" ? 0 : 1);
        QCOMPARE(test_files::names_in(dest),
                 raised == "before" ? std::vector<std::string>{} : std::vector<std::string>{"a.jpg"});

        core::files::set_copy_step_hook({});
        core::files::set_copy_fault_hook({});
        const gc::SyncResult again = gc::sync_order_photos(order, _photos);
        QVERIFY(!again.stopped);
        QCOMPARE(again.folder, std::optional<fs::path>(orders() / p("Фото/15_Группа_Солнышко")));
        QCOMPARE(again.copied + again.in_place, 3);
        QCOMPARE(test_files::names_in(dest), (std::vector<std::string>{"a.jpg", "big.jpg", "c.jpg"}));
    }

    void seven_missing_names_are_cut()
    {
        Json order = order_15();
        order["items"] = Json::array({Json{{"item_type", "photo"}, {"filename", "1;2;3;4;5;6;7"}}});
        StdoutCapture out;
        const gc::SyncResult result = gc::sync_order_photos(order, _photos);
        const std::string log = out.text();
        QCOMPARE(result.missing.size(), std::size_t(7));
        QVERIFY2(log.find("[sync] не найдено: 1, 2, 3, 4, 5 …\n") != std::string::npos, log.c_str());
        QVERIFY2(log.find("[sync] Фото_Без_размера: скопировано 0 из 7\n") != std::string::npos, log.c_str());
    }

    // ------------------------------------------------------------ drafts

    void draft_content()
    {
        Json order = order_15();
        order["customer_phone"] = nullptr;
        order["comment"] = "   ";
        order["book"] =
            Json{{"spreads",
                  Json::array({Json{{"left", Json{{"frames", Json::array({Json{{"filename", "a.jpg"},
                                                                               {"absPath", "/server/a.jpg"}}})}}}}})},
                 {"format", "21x21"}};
        const Json draft = gc::_book_with_customer(order);
        std::vector<std::string> keys;
        for (const auto& [key, value] : draft.items())
            keys.push_back(key);
        QCOMPARE(keys, (std::vector<std::string>{"spreads", "format", "customer", "comment", "order_id"}));
        QCOMPARE(draft["customer"], (Json{{"name", "Группа   Солнышко"}, {"phone", ""}}));
        QCOMPARE(draft["comment"], Json(""));
        // The server's local paths are never taken.
        QCOMPARE(draft["spreads"][0]["left"]["frames"][0], (Json{{"filename", "a.jpg"}}));

        order["book"]["comment"] = "старый";
        order["comment"] = " новый ";
        const Json with_comment = gc::_book_with_customer(order);
        QCOMPARE(with_comment.begin().key(), std::string("spreads"));
        QCOMPARE(std::next(with_comment.begin(), 2).key(), std::string("comment"));
        QCOMPARE(with_comment["comment"], Json("новый"));

        // An order-level own list goes in when the book has none.
        order["own_photos"] = Json::array({Json{{"filename", "dir/o.jpg"}, {"url", "https://x/o?sig=1"}}});
        QCOMPARE(gc::_book_with_customer(order)["own_photos"], Json::array({Json{{"filename", "dir/o.jpg"}}}));
    }

    // A rewrite keeps the local paths the earlier draft carried, for every
    // frame and slot of that name; a broken earlier draft is replaced.
    void rewrite_keeps_local_paths()
    {
        Json order = order_15();
        const Json frame{{"filename", "a.jpg"}};
        order["book"] =
            Json{{"cover", Json{{"slots", Json::array({frame})}}},
                 {"spreads", Json::array({Json{{"left", Json{{"frames", Json::array({frame})}}},
                                               {"pages", Json::array({Json{{"files", Json::array({frame})}}})}}})}};
        const std::optional<fs::path> path = gc::save_order_book_to_tirage(order, _photos, "15", "Группа_Солнышко");
        QVERIFY(path);
        QCOMPARE(u(*path), u(tirage() / p("book_15_Группа_Солнышко.json")));
        QCOMPARE(gc::_patch_book_abs_paths(*path, {{"a.jpg", "/local/a.jpg"}}), 3);
        QVERIFY(gc::save_order_book_to_tirage(order, _photos, "15", "Группа_Солнышко"));
        const Json again = read_json(*path);
        QCOMPARE(again["cover"]["slots"][0]["absPath"], Json("/local/a.jpg"));
        QCOMPARE(again["spreads"][0]["left"]["frames"][0]["absPath"], Json("/local/a.jpg"));
        QCOMPARE(again["spreads"][0]["pages"][0]["files"][0]["absPath"], Json("/local/a.jpg"));

        put(*path, "{broken");
        QVERIFY(gc::save_order_book_to_tirage(order, _photos, "15", "Группа_Солнышко"));
        QVERIFY(!read_json(*path)["cover"]["slots"][0].contains("absPath"));
    }

    // Another order's draft of the same name is never overwritten.
    void other_orders_draft_keeps_its_name()
    {
        Json first = order_15();
        first["book"] = Json{{"spreads", Json::array()}};
        Json second = first;
        second["order_id"] = "abcdef123456";
        const auto a = gc::save_order_book_to_tirage(first, _photos, "15", "Клиент");
        const auto b = gc::save_order_book_to_tirage(second, _photos, "15", "Клиент");
        QVERIFY(a && b);
        QCOMPARE(u(b->filename()), std::string("book_15_Клиент_abcdef12.json"));
        QCOMPARE(read_json(*a)["order_id"], Json("ord-15"));
        QCOMPARE(read_json(*b)["order_id"], Json("abcdef123456"));
        QCOMPARE(u(gc::save_order_book_to_tirage(second, _photos, "15", "Клиент")->filename()),
                 std::string("book_15_Клиент_abcdef12.json"));
    }

    // A draft that an older version left without "order_id" (and its
    // unmarked book folder) is claimed and stamped by the order whose content
    // it carries: the same customer, comment and photos; when another order
    // carries the same, the first to ask takes it, without its local paths.
    // Any other is passed over, also with no other order of its number and
    // name listed: it may be the book of a gallery that is gone. Either way
    // the next poll keeps the names, and no book is written over.
    void an_older_draft_is_claimed_by_its_order_data()
    {
        // The order's book holds a.jpg, its comment is empty.
        QTest::addColumn<QString>("older");         // the older draft's photo, "" for no older draft
        QTest::addColumn<QString>("older_comment"); // the older draft's comment
        QTest::addColumn<QString>("namesake");      // the photo of another order of that number and name, "" for none
        QTest::addColumn<bool>("claimed");
        QTest::addColumn<bool>("paths_kept");
        QTest::newRow("no older draft") << ""
                                        << ""
                                        << "b.jpg" << true << false;
        QTest::newRow("this order's, beside a namesake") << "a.jpg"
                                                         << ""
                                                         << "b.jpg" << true << true;
        QTest::newRow("this order's, the only one of its name") << "a.jpg"
                                                                << ""
                                                                << "" << true << true;
        // A gallery gone from the server, whose list is no longer kept.
        QTest::newRow("a namesake no longer listed") << "c.jpg"
                                                     << ""
                                                     << "" << false << false;
        QTest::newRow("a namesake no longer listed, another comment") << "a.jpg"
                                                                      << "прежний"
                                                                      << "" << false << false;
        QTest::newRow("another order's") << "b.jpg"
                                         << ""
                                         << "b.jpg" << false << false;
        QTest::newRow("unclear: the first to ask") << "a.jpg"
                                                   << ""
                                                   << "a.jpg" << true << false;
        // The namesake's id is no id: it is left out of the copy, its draft stays its.
        QTest::newRow("another order's, whose id is not valid") << "b.jpg"
                                                                << ""
                                                                << "b.jpg#" << false << false;
    }
    void an_older_draft_is_claimed_by_its_order()
    {
        QFETCH(QString, older);
        QFETCH(QString, older_comment);
        QFETCH(QString, namesake);
        QFETCH(bool, claimed);
        QFETCH(bool, paths_kept);
        const auto book_with = [](const std::string& photo) {
            return Json{
                {"spreads", Json::array({Json{{"left", Json{{"frames", Json::array({Json{{"filename", photo}}})}}}}})}};
        };
        const fs::path older_path = tirage() / p("book_15_Группа_Солнышко.json");
        const fs::path older_folder = orders() / p("Книги") / p("15_Группа_Солнышко_1шт");
        Json older_draft;
        if (!older.isEmpty()) {
            older_draft = book_with(older.toStdString());
            older_draft["spreads"][0]["left"]["frames"][0]["absPath"] = "/прежняя/папка/" + older.toStdString();
            older_draft["customer"] = Json{{"name", "Группа   Солнышко"}, {"phone", ""}};
            older_draft["comment"] = older_comment.toStdString();
            put(older_path, core::dump_stored(older_draft));
            fs::create_directories(older_folder);
        }
        put(_photos / "a.jpg", "A");
        Json order = order_15();
        order["book"] = book_with("a.jpg");
        order["items"] = Json::array({Json{{"item_type", "book"}, {"filename", "a.jpg"}}});
        std::vector<Json> gallery{order};
        if (!namesake.isEmpty()) {
            Json other = order_15();
            other["order_id"] = "ord-16";
            if (namesake.endsWith('#')) {
                namesake.chop(1);
                other["order_id"] = 16;
            }
            other["book"] = book_with(namesake.toStdString());
            gallery.push_back(other);
        }
        const std::string expected = claimed ? "book_15_Группа_Солнышко.json" : "book_15_Группа_Солнышко_ord-15.json";
        const fs::path expected_folder =
            claimed ? older_folder : orders() / p("Книги") / p("15_Группа_Солнышко_1шт_ord-15");
        for (int poll = 0; poll < 2; ++poll) {
            const gc::SyncResult r = gc::sync_order_photos(order, _photos, nullptr, gallery);
            QVERIFY(r.draft);
            QCOMPARE(u(r.draft->filename()), expected);
            QCOMPARE(r.folder, std::optional<fs::path>(expected_folder));
            const Json draft = read_json(*r.draft);
            QCOMPARE(draft["order_id"], Json("ord-15"));
            QCOMPARE(draft["spreads"][0]["left"]["frames"][0].contains("absPath"), paths_kept);
            QCOMPARE(text_of(expected_folder / ".order_id"), std::string("ord-15\n"));
            QCOMPARE(gc::tirage_draft_suffix(order, _photos, gallery),
                     claimed ? std::string() : std::string("_ord-15"));
        }
        QCOMPARE(test_files::names_in(tirage()).size(), std::size_t(!older.isEmpty() && !claimed ? 2 : 1));
        if (!claimed && !older.isEmpty()) {
            QCOMPARE(read_json(older_path), older_draft);
            QCOMPARE(test_files::names_in(older_folder), std::vector<std::string>{});
        }
    }

    // A book order whose draft lies beside another order's book folder moves
    // out: a draft and a folder of its own, the draft under the shared name
    // gone (one book per order in the print run), also when an older version
    // wrote it again without the id, beside the order's own draft.
    void a_draft_beside_another_orders_folder_moves_out_data()
    {
        QTest::addColumn<bool>("with_id");   // the draft under the shared name carries the order's id
        QTest::addColumn<bool>("own_draft"); // the order's draft of its own name is there already
        QTest::newRow("this version's draft") << true << false;
        QTest::newRow("an older version's draft") << false << false;
        QTest::newRow("an older version's draft beside the order's own") << false << true;
    }
    void a_draft_beside_another_orders_folder_moves_out()
    {
        QFETCH(bool, with_id);
        QFETCH(bool, own_draft);
        const fs::path shared = orders() / p("Книги") / p("15_Группа_Солнышко_1шт");
        put(shared / ".order_id", "ord-other\n");
        Json order = order_15();
        order["book"] = Json{{"spreads", Json::array()}};
        order["items"] = Json::array({Json{{"item_type", "book"}, {"filename", "Фотокнига"}}});
        Json stale = gc::_book_with_customer(order);
        if (!with_id)
            stale.erase("order_id");
        put(tirage() / p("book_15_Группа_Солнышко.json"), core::dump_stored(stale));
        if (own_draft)
            put(tirage() / p("book_15_Группа_Солнышко_ord-15.json"), core::dump_stored(gc::_book_with_customer(order)));
        for (int poll = 0; poll < 2; ++poll) {
            const gc::SyncResult r = gc::sync_order_photos(order, _photos);
            QVERIFY(r.draft);
            QCOMPARE(u(r.draft->filename()), std::string("book_15_Группа_Солнышко_ord-15.json"));
            QCOMPARE(r.folder, std::optional<fs::path>(orders() / p("Книги") / p("15_Группа_Солнышко_1шт_ord-15")));
            QCOMPARE(test_files::names_in(tirage()), (std::vector<std::string>{"book_15_Группа_Солнышко_ord-15.json"}));
        }
        QCOMPARE(text_of(shared / ".order_id"), std::string("ord-other\n"));
    }

    // Three unnumbered orders of one customer whose ids share their first
    // characters: each keeps a draft and a book folder of its own, under the
    // same names at every rewrite.
    void orders_sharing_a_name_keep_a_draft_and_folder_each()
    {
        const auto order = [](const char* id) {
            return Json{{"order_id", id},
                        {"customer_name", "Анна"},
                        {"book", Json{{"spreads", Json::array()}}},
                        {"items", Json::array({Json{{"item_type", "book"}, {"filename", "Фотокнига"}}})}};
        };
        const std::vector<Json> orders{order("ord-2024-0001"), order("ord-2024-0002"), order("ord-2024-0003")};
        const QStringList drafts{"book_Без номера_Анна.json", "book_Без номера_Анна_ord-2024.json",
                                 "book_Без номера_Анна_ord-2024-0003.json"};
        const QStringList folders{"Без номера_Анна_1шт", "Без номера_Анна_1шт_ord-2024",
                                  "Без номера_Анна_1шт_ord-2024-0003"};
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 3; ++i) {
                const gc::SyncResult r = gc::sync_order_photos(orders[i], _photos);
                QVERIFY(r.draft);
                QVERIFY(r.problem.empty());
                QCOMPARE(QString::fromStdString(u(r.draft->filename())), drafts[i]);
                QCOMPARE(read_json(*r.draft)["order_id"], orders[i]["order_id"]);
                QCOMPARE(r.folder, std::optional<fs::path>(orders_dir_of(folders[i])));
                QCOMPARE(QString::fromStdString(gc::tirage_draft_suffix(orders[i], _photos)),
                         folders[i].mid(QString("Без номера_Анна_1шт").size()));
            }
        }
        QCOMPARE(test_files::names_in(tirage()).size(), std::size_t(3));
    }

    // A book order whose draft cannot be written is not complete, says why,
    // and starts no download of its own photos.
    void a_book_without_its_draft_is_not_complete()
    {
        put(tirage(), "a file where the print-run folder must go");
        const Json order{{"order_id", "ord-d"},
                         {"book", Json{{"spreads", Json::array()}}},
                         {"own_photos", Json::array({Json{{"filename", "o.jpg"}, {"url", "https://127.0.0.1:1/o"}}})},
                         {"items", Json::array({Json{{"item_type", "book"}, {"filename", "Фотокнига"}}})}};
        const gc::SyncResult r = gc::sync_order_photos(order, _photos);
        QVERIFY(!r.draft);
        QCOMPARE(r.problem, std::string("Черновик фотокниги не записан в «Заказы/Тираж»: на месте папки "
                                        "«Заказы/Тираж» файл"));
        QCOMPARE(r.hints, std::vector<std::string>{"Уберите или переименуйте файл «Заказы/Тираж»: на его месте должна "
                                                   "быть папка."});
        QVERIFY(!gc::has_pending_own_downloads());
        QVERIFY(!gc::own_downloads_failed("ord-d"));
        // Nothing else stands in the way: no draft, no problem.
        fs::remove(tirage());
        QVERIFY(gc::sync_order_photos(order, _photos).problem.empty());
        wait_downloads();
    }

    // The print run lays out every draft: an order holds two when an older
    // version's draft (no id: its content is not the order's now) stays
    // under one of its names beside its own, or when two carry its id.
    // Drafts: "<file>" without an id, "<file>|<id>" with one; the finding:
    // "<id>: <own drafts> / <older drafts>", one line an order.
    void orders_with_two_drafts_data()
    {
        QTest::addColumn<QStringList>("drafts");
        QTest::addColumn<QStringList>("found");
        const QString own = "book_8_Анна_ord-abcd.json|ord-abcdef";
        QTest::newRow("an older draft beside the order's own")
            << QStringList{"book_8_Анна.json", own}
            << QStringList{"ord-abcdef: book_8_Анна_ord-abcd.json / book_8_Анна.json"};
        QTest::newRow("an older draft under a further ending, letter case aside")
            << QStringList{own, "BOOK_8_Анна_ord-abcdef.JSON"}
            << QStringList{"ord-abcdef: book_8_Анна_ord-abcd.json / BOOK_8_Анна_ord-abcdef.JSON"};
        QTest::newRow("two drafts carrying the order's id")
            << QStringList{"book_8_Анна.json|ord-abcdef", own}
            << QStringList{"ord-abcdef: book_8_Анна.json, book_8_Анна_ord-abcd.json / "};
        QTest::newRow("the order's own draft alone") << QStringList{own} << QStringList{};
        QTest::newRow("an older draft alone") << QStringList{"book_8_Анна.json"} << QStringList{};
        QTest::newRow("an older draft of another number or name")
            << QStringList{own, "book_9_Анна.json", "book_8_Анна_Мария.json", "book_8_Анн.json"} << QStringList{};
        QTest::newRow("another order's draft under the name")
            << QStringList{own, "book_8_Анна.json|ord-other"} << QStringList{};
        QTest::newRow("each order of one name with its own")
            << QStringList{"book_8_Анна.json", own, "book_8_Анна_ord-zzzz.json|ord-zzzzzz"}
            << QStringList{"ord-abcdef: book_8_Анна_ord-abcd.json / book_8_Анна.json",
                           "ord-zzzzzz: book_8_Анна_ord-zzzz.json / book_8_Анна.json"};
    }
    void orders_with_two_drafts()
    {
        QFETCH(QStringList, drafts);
        QFETCH(QStringList, found);
        const Json book{{"format", "21x21"}, {"spreads", Json::array()}};
        const std::vector<Json> orders{
            Json{{"order_id", "ord-abcdef"}, {"order_number", 8}, {"customer_name", "Анна"}, {"book", book}},
            Json{{"order_id", "ord-zzzzzz"}, {"order_number", 8}, {"customer_name", "Анна"}, {"book", book}},
            // Listed twice, told once.
            Json{{"order_id", "ord-abcdef"}, {"order_number", 8}, {"customer_name", "Анна"}, {"book", book}},
            // Neither a photo order nor one without a valid id has a draft of its own.
            Json{{"order_id", "ord-photo"}, {"order_number", 8}, {"customer_name", "Анна"}},
            Json{{"order_id", ""}, {"order_number", 8}, {"customer_name", "Анна"}, {"book", book}},
        };
        std::vector<gc::TirageDraft> listed;
        for (const QString& draft : drafts)
            listed.push_back({draft.section('|', 0, 0).toStdString(), draft.section('|', 1).toStdString()});
        QStringList lines;
        for (const gc::DoubledOrder& order : gc::orders_with_two_drafts(orders, listed)) {
            QStringList own_files;
            QStringList older_files;
            for (const std::string& file : order.own)
                own_files << QString::fromStdString(file);
            for (const std::string& file : order.older)
                older_files << QString::fromStdString(file);
            QCOMPARE(order.order_number, Json(8));
            QCOMPARE(order.customer_name, std::string("Анна"));
            lines << QString::fromStdString(order.order_id) + ": " + own_files.join(", ") + " / " +
                         older_files.join(", ");
        }
        QCOMPARE(lines, found);
    }

    void book_names()
    {
        Json book{
            {"cover", Json{{"slots", Json::array({Json{{"filename", "c.jpg"}}})}}},
            {"spreads",
             Json::array({
                 Json{{"left",
                       Json{{"frames", Json::array({Json{{"filename", " a.jpg "}}, Json{{"filename", "c.jpg"}}})}}},
                      {"right", Json{{"frames", Json::array({Json{{"filename", "b.jpg"}},
                                                             Json{{"filename", "v.jpg"}, {"isVignette", true}}})}}}},
                 Json{{"isVignette", true}, {"crossPageFrames", Json::array({"w.jpg"})}},
                 Json{
                     {"left", Json::array({"A.jpg", Json{{"filename", "Фотокнига"}}, Json{{"filename", "book.jpg"}}})}},
             })}};
        QCOMPARE(gc::_collect_book_filenames(Json{{"book", book}}),
                 (std::vector<std::string>{"c.jpg", "a.jpg", "b.jpg", "A.jpg", "book.jpg"}));
        QCOMPARE(gc::_collect_book_filenames(Json{{"book", Json::array()}}), std::vector<std::string>{});
    }

    void patch_and_missing_check()
    {
        fs::create_directories(tirage());
        const fs::path have = put(_home->path() / "have.jpg");
        const Json draft{{"own_photos", Json::array({Json{{"filename", "o1.jpg"}}, Json{{"filename", "o2.jpg"}}})},
                         {"spreads", Json::array({Json{{"left", Json{{"frames", Json::array({
                                                                                    Json{{"filename", "o1.jpg"}},
                                                                                    Json{{"filename", "o2.jpg"}},
                                                                                    Json{{"filename", "g.jpg"}},
                                                                                })}}}}})}};
        const fs::path path = put(tirage() / "book_2_А.json", core::dump_stored(draft));
        put(tirage() / "book_10_Б.json", core::dump_stored(draft));
        put(tirage() / "Book_3.json", core::dump_stored(draft));
        const auto before = fs::last_write_time(path);
        QCOMPARE(gc::_patch_book_abs_paths(path, {{"zzz.jpg", "/x"}}), 0);
        QCOMPARE(fs::last_write_time(path), before);
        QCOMPARE(gc::_patch_book_abs_paths(path, {{"o1.jpg", u(have)}, {"G.JPG", "/x"}}), 1);
        // o1 has a file in one draft; o2 is missing in both, listed once.
        QCOMPARE(gc::tirage_own_photos_missing(tirage()), (std::vector<std::string>{"o1.jpg", "o2.jpg"}));
        QCOMPARE(gc::_patch_book_abs_paths(tirage() / "book_10_Б.json", {{"o1.jpg", u(have)}, {"o2.jpg", u(have)}}), 2);
        QCOMPARE(gc::tirage_own_photos_missing(tirage()), std::vector<std::string>{"o2.jpg"});
        QCOMPARE(gc::tirage_own_photos_missing(_photos / "нет"), std::vector<std::string>{});
    }

    // ------------------------------------------------------------ own photos

    // An order placed in a published gallery of the stand-in: a photobook
    // with own photos, prints and a canvas lands in Заказы and Тираж with
    // the own photos downloaded and their paths in the draft; syncing it
    // again copies nothing and starts no download.
    void order_lands_with_own_photos()
    {
        put(_photos / "g1.jpg", "G1");
        put(_photos / "g2.jpg", "G2");
        put(_photos / "p1.jpg", "P1");
        const std::string token = gallery();
        const Json book{
            {"format", "21x21"},
            {"cover", Json{{"slots", Json::array({Json{{"side", "left"}, {"filename", "g1.jpg"}}})}}},
            {"spreads",
             Json::array({Json{{"left", Json{{"frames", Json::array({
                                                            Json{{"filename", "own1.jpg"}},
                                                            Json{{"filename", "g2.jpg"}},
                                                        })}}},
                               {"right", Json{{"frames", Json::array({Json{{"filename", "own2.jpg"}}})}}}}})}};
        const Json order = placed(
            token,
            Json{
                {"customer_name", "Мария Иванова"},
                {"customer_phone", "+79001112233"},
                {"product_type", "mixed"},
                {"book", book},
                {"items",
                 Json::array({
                     Json{{"item_type", "book"}, {"product_size", "21x21"}, {"quantity", 1}, {"filename", "Фотокнига"}},
                     Json{{"item_type", "photo"}, {"product_size", "10x15"}, {"filename", "p1.jpg"}},
                     Json{{"item_type", "canvas"}, {"product_size", "30x40"}, {"filename", "g1.jpg"}},
                 })}},
            Json::array({Json{{"filename", "own1.jpg"}, {"base64", b64(jpeg("OWN-1"))}},
                         Json{{"filename", "own2.jpg"}, {"base64", b64(jpeg("OWN-2"))}}}),
            true);
        QVERIFY(order.is_object());
        const std::string id = order["order_id"].get<std::string>();
        const gc::SyncResult result = gc::sync_order_photos(order, _photos);
        const fs::path book_dir = orders() / p("Книги/1_Мария_Иванова_21x21_1шт");
        QCOMPARE(result.folder, std::optional<fs::path>(book_dir));
        QCOMPARE(result.missing, std::vector<std::string>{});
        wait_downloads();
        QVERIFY(!gc::own_downloads_failed(id));
        QCOMPARE(tree_of(orders()),
                 (QStringList{"Книги/1_Мария_Иванова_21x21_1шт/.order_id", "Книги/1_Мария_Иванова_21x21_1шт/g1.jpg",
                              "Книги/1_Мария_Иванова_21x21_1шт/g2.jpg", "Книги/1_Мария_Иванова_21x21_1шт/own1.jpg",
                              "Книги/1_Мария_Иванова_21x21_1шт/own2.jpg", "Тираж/book_1_Мария_Иванова.json",
                              "Фото/1_Мария_Иванова/Фото_10x15/p1.jpg", "Холсты/1_Мария_Иванова/30x40/g1.jpg"}));
        QCOMPARE(text_of(book_dir / "own2.jpg"), jpeg("OWN-2"));
        const Json draft = read_json(tirage() / p("book_1_Мария_Иванова.json"));
        QCOMPARE(draft["spreads"][0]["left"]["frames"][0]["absPath"], Json(u(fs::canonical(book_dir / "own1.jpg"))));
        QCOMPARE(draft["spreads"][0]["right"]["frames"][0]["absPath"], Json(u(fs::canonical(book_dir / "own2.jpg"))));
        QCOMPARE(draft["customer"], (Json{{"name", "Мария Иванова"}, {"phone", "+79001112233"}}));
        // No storage signature is written into the photo folder.
        QVERIFY(draft["own_photos"][0]["url"].get<std::string>().find('?') == std::string::npos);
        QCOMPARE(gc::tirage_own_photos_missing(tirage()), std::vector<std::string>{});

        // Again: nothing copied, the paths kept, no new download.
        StdoutCapture out;
        const gc::SyncResult second = gc::sync_order_photos(gc::get_orders(token)["orders"][0], _photos);
        const std::string log = out.text();
        QCOMPARE(second.copied, 0);
        QVERIFY2(log.find("фоновая загрузка") == std::string::npos, log.c_str());
        QVERIFY(!gc::has_pending_own_downloads());
        QCOMPARE(read_json(tirage() / p("book_1_Мария_Иванова.json"))["spreads"][0]["left"]["frames"][0]["absPath"],
                 Json(u(fs::canonical(book_dir / "own1.jpg"))));
    }

    // The marks of a download: pending while a slow stand-in answers, a
    // second start meanwhile runs no second thread; failures (404, a cut
    // body, a clash of names, an address that is not https, none at all)
    // leave no partial photo and end the order failed; a later start
    // fetches only what is missing.
    void marks_and_failures()
    {
        const std::string token = gallery();
        const Json order = placed(
            token,
            Json{{"order_id", "ord-m"}, {"items", Json::array({Json{{"item_type", "book"}, {"filename", "book"}}})}},
            Json::array({
                Json{{"filename", "slow.jpg"}, {"base64", b64(jpeg("SLOW"))}},
                Json{{"filename", "gone.jpg"}, {"base64", b64(jpeg("GONE"))}},
                Json{{"filename", "cut.jpg"}, {"base64", b64(jpeg(std::string(4096, 'c')))}},
                Json{{"filename", "x/slow.jpg"}, {"url", "https://127.0.0.1:1/other"}},
                Json{{"filename", "plain.jpg"}, {"url", "http://example.org/plain.jpg"}},
                Json{{"filename", "nourl.jpg"}},
            }));
        const std::string own = "/s3/" + token + "/own/ord-m/";
        _lab.add_fault(Json{{"times", 1}, {"path", own + "slow.jpg"}, {"delay_ms", 1500}});
        _lab.add_fault(Json{{"times", 1}, {"path", own + "gone.jpg"}, {"status", 404}, {"body", "{}"}});
        _lab.add_fault(Json{{"times", 1},
                            {"path", own + "cut.jpg"},
                            {"status", 200},
                            {"body", std::string(4096, 'c')},
                            {"drop_after", 100}});
        StdoutCapture out;
        gc::sync_order_photos(order, _photos);
        QCOMPARE(gc::pending_own_downloads(), std::vector<std::string>{"ord-m"});
        gc::sync_order_photos(order, _photos); // while it runs
        wait_downloads();
        const std::string log = out.text();
        QCOMPARE(QString::fromStdString(log).count("фоновая загрузка"), 1);
        QVERIFY(gc::own_downloads_failed("ord-m"));
        const fs::path dir = orders() / p("Книги/1_Клиент_1шт");
        QVERIFY2(fs::is_directory(dir), u(dir).c_str());
        QCOMPARE(tree_of(dir), (QStringList{".order_id", "slow.jpg"}));
        QVERIFY2(log.find("[own_photos] ошибка slow.jpg: два разных файла с одним именем") != std::string::npos,
                 log.c_str());
        QVERIFY(log.find("[own_photos] нет URL для nourl.jpg (order ord-m)") != std::string::npos);
        // Logs never carry an address's query (the signature).
        QVERIFY(log.find("signature=") == std::string::npos);
        QVERIFY(log.find(token) == std::string::npos);

        // The next start tries again and fetches only what is missing.
        gc::sync_order_photos(order, _photos);
        wait_downloads();
        QCOMPARE(tree_of(dir), (QStringList{".order_id", "cut.jpg", "gone.jpg", "slow.jpg"}));
        QVERIFY(gc::own_downloads_failed("ord-m")); // the clash, the http address and the missing url stay failed
    }

    // An answer that is no photo leaves the name missing and the order
    // failed, with the reason in the log; nothing of the transfer stays. A
    // 0-byte file of the name in place counts as missing too.
    void own_photo_answers_that_are_no_photo_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty 200") << QByteArray(R"({"status": 200, "body": ""})")
                                   << "сервер прислал пустой ответ вместо фото";
        QTest::newRow("302 without Location")
            << QByteArray(R"({"status": 302, "body": ""})") << "сервер ответил 302 без файла";
        QTest::newRow("an HTML page")
            << QByteArray(R"({"status": 200, "body": "<!DOCTYPE html><p>Войдите</p>", "content_type": "text/html"})")
            << "сервер прислал не изображение";
        QTest::newRow("longer than the cap")
            << QByteArray::fromStdString(Json{{"status", 200}, {"body", std::string(20000, 'j')}}.dump())
            << "файл больше 4.0 КБ — загрузка остановлена";
    }
    void own_photo_answers_that_are_no_photo()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QString, reason);
        gc::_set_own_photo_max_bytes(4096);
        const std::string token = gallery();
        const Json order = placed(token,
                                  Json{{"order_id", "ord-v"},
                                       {"book", Json{{"spreads", Json::array()}}},
                                       {"items", Json::array({Json{{"item_type", "book"}, {"filename", "book"}}})}},
                                  Json::array({Json{{"filename", "x.jpg"}, {"base64", b64(jpeg("X"))}}}));
        Json rule = Json::parse(fault.toStdString());
        rule["times"] = 1;
        rule["path"] = "/s3/" + token + "/own/ord-v/x.jpg";
        _lab.add_fault(rule);
        const fs::path dir = orders() / p("Книги/1_Клиент_1шт");
        put(dir / "x.jpg", "");
        StdoutCapture out;
        gc::sync_order_photos(order, _photos);
        wait_downloads();
        const std::string log = out.text();
        QVERIFY(gc::own_downloads_failed("ord-v"));
        QVERIFY2(QString::fromStdString(log).contains("[own_photos] ошибка x.jpg: " + reason), log.c_str());
        QCOMPARE(text_of(dir / "x.jpg"), std::string());
        QCOMPARE(test_files::names_in(orders() / p("Книги")), std::vector<std::string>{"1_Клиент_1шт"});
        QCOMPARE(test_files::names_in(dir), (std::vector<std::string>{".order_id", "x.jpg"}));

        // The next start fetches the photo itself.
        gc::sync_order_photos(order, _photos);
        wait_downloads();
        QVERIFY(!gc::own_downloads_failed("ord-v"));
        QCOMPARE(text_of(dir / "x.jpg"), jpeg("X"));
    }

    // Own photos "X.part" and "X" in one order: each keeps its own bytes.
    void own_photos_named_like_a_partial_download()
    {
        const std::string token = gallery();
        const Json order = placed(token,
                                  Json{{"order_id", "ord-p"},
                                       {"book", Json{{"spreads", Json::array()}}},
                                       {"items", Json::array({Json{{"item_type", "book"}, {"filename", "book"}}})}},
                                  Json::array({Json{{"filename", "x.jpg.part"}, {"base64", b64(jpeg("PART"))}},
                                               Json{{"filename", "x.jpg"}, {"base64", b64(jpeg("X"))}}}));
        gc::sync_order_photos(order, _photos);
        wait_downloads();
        QVERIFY(!gc::own_downloads_failed("ord-p"));
        const fs::path dir = orders() / p("Книги/1_Клиент_1шт");
        QCOMPARE(text_of(dir / "x.jpg.part"), jpeg("PART"));
        QCOMPARE(text_of(dir / "x.jpg"), jpeg("X"));
    }

    // Two orders whose book folder name repeats: the second one's own photo
    // of the same name is its own, downloaded into a folder of its own, and
    // its draft points there.
    void orders_sharing_a_book_folder_name_keep_their_own_photos()
    {
        const std::string token = gallery();
        const auto place = [&](const char* id, const char* bytes) {
            const Json book{
                {"spreads",
                 Json::array({Json{{"left", Json{{"frames", Json::array({Json{{"filename", "x.jpg"}}})}}}}})}};
            return placed(token,
                          Json{{"order_id", id},
                               {"order_number", 7},
                               {"customer_name", "Анна"},
                               {"book", book},
                               {"items", Json::array({Json{{"item_type", "book"}, {"filename", "x.jpg"}}})}},
                          Json::array({Json{{"filename", "x.jpg"}, {"base64", b64(jpeg(bytes))}}}));
        };
        const Json first = place("ord-first-1", "FIRST");
        const Json second = place("ord-second-2", "SECOND");
        const gc::SyncResult a = gc::sync_order_photos(first, _photos);
        wait_downloads();
        const gc::SyncResult b = gc::sync_order_photos(second, _photos);
        wait_downloads();
        QVERIFY(a.folder && b.folder && *a.folder != *b.folder);
        QCOMPARE(text_of(*a.folder / "x.jpg"), jpeg("FIRST"));
        QCOMPARE(text_of(*b.folder / "x.jpg"), jpeg("SECOND"));
        QVERIFY(b.draft);
        const Json draft = read_json(*b.draft);
        QCOMPARE(draft["spreads"][0]["left"]["frames"][0]["absPath"], Json(u(fs::canonical(*b.folder / "x.jpg"))));
        QVERIFY(!gc::own_downloads_failed("ord-second-2"));
    }

    // Two orders of one number and one name, each with an own photo "x.jpg",
    // the second without a book: each has a book folder of its own with its
    // own photo, neither stays failed, and the next poll keeps the folders.
    void orders_without_a_book_sharing_a_name_keep_their_own_photos_data()
    {
        QTest::addColumn<bool>("first_has_book");
        QTest::addColumn<bool>("second_has_book");
        QTest::newRow("neither has a book") << false << false;
        QTest::newRow("the first has a book") << true << false;
        QTest::newRow("the second has a book") << false << true;
    }
    void orders_without_a_book_sharing_a_name_keep_their_own_photos()
    {
        QFETCH(bool, first_has_book);
        QFETCH(bool, second_has_book);
        const std::string token = gallery();
        const auto place = [&](const char* id, const char* bytes, bool with_book) {
            Json order{{"order_id", id},
                       {"order_number", 7},
                       {"customer_name", "Анна"},
                       {"items", Json::array({Json{{"item_type", "book"}, {"filename", "Фотокнига"}}})}};
            if (with_book)
                order["book"] =
                    Json{{"spreads",
                          Json::array({Json{{"left", Json{{"frames", Json::array({Json{{"filename", "x.jpg"}}})}}}}})}};
            return placed(token, order, Json::array({Json{{"filename", "x.jpg"}, {"base64", b64(jpeg(bytes))}}}));
        };
        const std::vector<Json> orders{place("ord-first-1", "FIRST", first_has_book),
                                       place("ord-second-2", "SECOND", second_has_book)};
        std::vector<std::optional<fs::path>> folders(2);
        std::vector<std::optional<fs::path>> drafts(2);
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < 2; ++i) {
                const gc::SyncResult r = gc::sync_order_photos(orders[i], _photos, nullptr, orders);
                wait_downloads();
                if (round == 0) {
                    folders[i] = r.folder;
                    drafts[i] = r.draft;
                } else {
                    QCOMPARE(r.folder, folders[i]);
                    QCOMPARE(r.draft, drafts[i]);
                }
            }
        }
        // A draft points at its own order's photo.
        for (std::size_t i = 0; i < 2; ++i)
            if (drafts[i])
                QCOMPARE(read_json(*drafts[i])["spreads"][0]["left"]["frames"][0]["absPath"],
                         Json(u(fs::canonical(*folders[i] / "x.jpg"))));
        for (std::size_t i = 0; i < 2; ++i)
            QCOMPARE(gc::order_book_folder(orders[i], orders[i]["items"][0], _photos, orders), folders[i]);
        QCOMPARE(test_files::names_in(tirage()).size(), std::size_t(first_has_book) + std::size_t(second_has_book));
        QCOMPARE(folders[0], std::optional<fs::path>(orders_dir_of("7_Анна_1шт")));
        QCOMPARE(folders[1], std::optional<fs::path>(orders_dir_of("7_Анна_1шт_ord-seco")));
        QCOMPARE(text_of(*folders[0] / "x.jpg"), jpeg("FIRST"));
        QCOMPARE(text_of(*folders[1] / "x.jpg"), jpeg("SECOND"));
        QVERIFY(!gc::own_downloads_failed("ord-first-1"));
        QVERIFY(!gc::own_downloads_failed("ord-second-2"));
    }

    // What an interrupted download left in «Заказы/Книги» goes at the next
    // sync; a transfer under way keeps its file, and names of another
    // pattern, folders and links stay (a link's target untouched).
    void leftovers_of_an_interrupted_download_go()
    {
        gc::_set_own_download_timeout(std::chrono::seconds(60));
        const std::string token = gallery();
        const Json stalled =
            placed(token, Json{{"order_id", "ord-s"}, {"items", Json::array({Json{{"item_type", "book"}}})}},
                   Json::array({Json{{"filename", "stall.jpg"}, {"base64", b64("S")}}}));
        _lab.add_fault(Json{{"times", 1},
                            {"path", "/s3/" + token + "/own/ord-s/stall.jpg"},
                            {"status", 200},
                            {"body", std::string(1000, 's')},
                            {"drop_after", 10},
                            {"stall_ms", 30000}});
        gc::sync_order_photos(stalled, _photos);
        const fs::path books = orders() / p("Книги");
        const auto transfers = [&] {
            std::vector<std::string> names;
            for (const std::string& name : test_files::names_in(books))
                if (name.starts_with(".own_photo_"))
                    names.push_back(name);
            return names;
        };
        QTRY_COMPARE_WITH_TIMEOUT(transfers().size(), std::size_t(2), 5000); // the temporary name and its ".part"
        const std::vector<std::string> under_way = transfers();

        put(books / ".own_photo_Ab12Cd", "");
        put(books / ".own_photo_Xy34Zw.part", "half");
        put(books / ".own_photo_notmine.jpg", "keep");
        put(books / ".own_photo_short", "keep");
        fs::create_directories(books / ".own_photo_Fo1der");
        const fs::path elsewhere = put(_home->path() / "elsewhere.jpg", "E");
        fs::create_symlink(elsewhere, books / ".own_photo_L1nk00");
        put(_photos / "a.jpg", "A");
        Json order = order_15();
        order["items"] = Json::array({Json{{"item_type", "photo"}, {"filename", "a.jpg"}}});
        QVERIFY(gc::sync_order_photos(order, _photos).folder);
        std::vector<std::string> kept = under_way;
        for (const char* name :
             {".own_photo_Fo1der", ".own_photo_L1nk00", ".own_photo_notmine.jpg", ".own_photo_short"})
            kept.push_back(name);
        std::sort(kept.begin(), kept.end());
        QCOMPARE(transfers(), kept);
        QCOMPARE(text_of(elsewhere), std::string("E"));

        // Once the transfer is cut off at quit, nothing of it stays either.
        QVERIFY(gc::stop_own_downloads(std::chrono::seconds(2)));
        QCOMPARE(gc::remove_own_photo_leftovers(_photos), 0);
        for (const std::string& name : under_way)
            QVERIFY(!present(books / name));
    }

    // At quit the transfers are cut off and the threads joined within 2 s.
    void stop_at_quit()
    {
        gc::_set_own_download_timeout(std::chrono::seconds(60));
        const std::string token = gallery();
        const Json order =
            placed(token, Json{{"order_id", "ord-q"}, {"items", Json::array({Json{{"item_type", "book"}}})}},
                   Json::array({Json{{"filename", "stall.jpg"}, {"base64", b64("S")}}}));
        _lab.add_fault(Json{{"times", 1},
                            {"path", "/s3/" + token + "/own/ord-q/stall.jpg"},
                            {"status", 200},
                            {"body", std::string(1000, 's')},
                            {"drop_after", 10},
                            {"stall_ms", 30000}});
        gc::sync_order_photos(order, _photos);
        // The transfer is under way once its temporary file is there.
        const auto transferring = [&] {
            for (const std::string& name : test_files::names_in(orders() / p("Книги")))
                if (name.starts_with(".own_photo_") && name.ends_with(".part"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(transferring(), 5000);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(gc::stop_own_downloads(std::chrono::seconds(2)));
        QVERIFY(timer.elapsed() < 2500);
        QVERIFY(!gc::has_pending_own_downloads());
        QVERIFY(!present(orders() / p("Книги/1_Клиент_1шт/stall.jpg")));
        QCOMPARE(test_files::names_in(orders() / p("Книги")), std::vector<std::string>{"1_Клиент_1шт"});
    }
};

QTEST_GUILESS_MAIN(TestGalleryOrders)
#include "test_gallery_orders.moc"
