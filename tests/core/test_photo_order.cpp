/*
 * Builds photo orders in memory and checks which files a position accepts, how photos, copies and
 * prices add up, and what the manifest text holds. Files are written into a temporary folder that
 * init() renews before each test and each data row; where the code need not look at the disk,
 * made-up paths do. Prices come from a cache shared by the whole process, so a test that needs
 * them installs its own table and cleanup() takes it out again. Most refusal tests also look at
 * the order afterwards, because a refused call must leave it as it was.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>

#include "core/file_ops.h"
#include "core/photo_order.h"
#include "core/photo_prices.h"

namespace fs = std::filesystem;
using core::Json;
using core::photo_order::OverflowError;
using core::photo_order::PhotoOrder;
using core::photo_order::PhotoPosition;
using core::photo_order::ValueError;

// Lets a Json value travel through a QTest data column and QFETCH, as set_quantity needs. It has
// to stand at global scope, before the first use of the type as a column.
Q_DECLARE_METATYPE(Json)

class TestPhotoOrder final : public QObject {
    Q_OBJECT

private:
    // Assigning a new folder deletes the one before it with all it holds, so no file of an earlier
    // test can turn up in a folder scan.
    std::unique_ptr<QTemporaryDir> _tmp;
    fs::path dir() const { return fs::path(_tmp->path().toStdString()); }
    // Writes a file whose text is its own relative path and returns the full path. Parents are
    // made first, so "f/sub/deeper/c.jpg" works in an empty folder; a second call with the same
    // name writes the same file again.
    fs::path put(const std::string& rel)
    {
        fs::path p = dir() / rel;
        fs::create_directories(p.parent_path());
        core::files::write_file_in_place(p, rel);
        return p;
    }

private Q_SLOTS:
    void init() { _tmp = std::make_unique<QTemporaryDir>(); }
    // Runs after a failed test too, so prices set there cannot leak into a test that expects a
    // total of 0.
    void cleanup() { core::photo_prices::set_cached_prices_for_test(nullptr); }

    // Formats are matched letter by letter here: a capital X or the Cyrillic letter that looks
    // like x is refused, not corrected. Folder names on disk get more leeway, in _normalize_format
    // of the photo package.
    void unknown_format_is_refused_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("capital X") << "10X15";
        QTest::newRow("cyrillic x") << "10\u044515";
        QTest::newRow("empty") << "";
        QTest::newRow("canvas format") << "A4";
    }
    void unknown_format_is_refused()
    {
        QFETCH(QString, format);
        PhotoOrder order;
        std::vector<fs::path> files = {put("a.jpg")};
        try {
            order.add_position(format.toStdString(), files);
            // QFAIL leaves the test at once, so a call that throws nothing cannot pass unnoticed.
            QFAIL("no error");
        } catch (const ValueError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), "Неизвестный формат: " + format);
        }
        // The folder does hold a.jpg by now, so the format is the one ground left for refusing it.
        try {
            order.add_position_from_folder(format.toStdString(), dir());
            QFAIL("no error");
        } catch (const ValueError&) {
        }
        QVERIFY(order.is_empty());
    }

    // Files that don't qualify are dropped without an error as long as one JPEG remains. The
    // extension is compared without regard to case, and a link to a photo counts as a photo.
    void list_form_keeps_existing_jpegs()
    {
        fs::create_directories(dir() / "e.jpg");
        fs::create_symlink(put("target.jpg"), dir() / "link.jpg");
        // Nine entries, four kept. Out go c.png, the missing d.jpg, the folder e.jpg,
        // photo.jpg.png (its last extension counts) and x/.jpg, a dot name without an extension.
        // a.JPG is listed twice and stays twice: duplicates are not merged.
        std::vector<fs::path> files = {put("a.JPG"),    put("b.Jpeg"),      put("c.png"),
                                       dir() / "d.jpg", dir() / "e.jpg",    put("photo.jpg.png"),
                                       put("x/.jpg"),   dir() / "link.jpg", put("a.JPG")};
        PhotoOrder order;
        PhotoPosition& position = order.add_position("10x15", files);
        QCOMPARE(position.files,
                 (std::vector<fs::path>{dir() / "a.JPG", dir() / "b.Jpeg", dir() / "link.jpg", dir() / "a.JPG"}));
        QCOMPARE(position.photo_count, 4);
        QCOMPARE(position.total_copies(), 4);
        QCOMPARE(order.total_photos(), 4);
    }

    void no_jpeg_is_refused_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::newRow("empty list") << QStringList{};
        QTest::newRow("only others") << QStringList{"c.png", "missing.jpg"};
    }
    void no_jpeg_is_refused()
    {
        QFETCH(QStringList, files);
        std::vector<fs::path> paths;
        // "missing.jpg" is the one name that is not written to disk; it has the right extension,
        // so its absence alone rules it out.
        for (const QString& f : files)
            paths.push_back(f == "missing.jpg" ? dir() / "missing.jpg" : put(f.toStdString()));
        PhotoOrder order;
        // The macro proves the type of the exception but gives no access to its text, hence the
        // second call below. Both calls must leave the order empty.
        QVERIFY_THROWS_EXCEPTION(ValueError, order.add_position("10x15", paths));
        try {
            order.add_position("10x15", paths);
        } catch (const ValueError& e) {
            QCOMPARE(std::string(e.what()), "Нет JPG/JPEG в выбранных файлах");
        }
        QVERIFY(order.is_empty());
    }

    // The folder is searched at every depth. The order of a.jpg and c.jpg between themselves is
    // not checked; what is fixed is that b.jpeg comes after both. A folder that does not exist is
    // refused, and the position added before it stays.
    void folder_form()
    {
        put("f/a.jpg");
        put("f/sub/b.jpeg");
        put("f/sub/deeper/c.jpg");
        put("f/d.JPG");
        PhotoOrder order;
        PhotoPosition& position = order.add_position_from_folder("20x30", dir() / "f");
        // All .jpg first, then all .jpeg; case as written, so d.JPG stays out.
        QCOMPARE(position.files.size(), 3u);
        QCOMPARE(position.files.back(), dir() / "f" / "sub" / "b.jpeg");
        QVERIFY(std::find(position.files.begin(), position.files.end(), dir() / "f" / "d.JPG") == position.files.end());
        QVERIFY_THROWS_EXCEPTION(ValueError, order.add_position_from_folder("20x30", dir() / "nowhere"));
        QCOMPARE(order.size(), 1u);
    }

    void photo_limit()
    {
        PhotoOrder order;
        // A count set by hand, with no files behind it, brings the order close to the limit
        // without writing 2990 photos.
        PhotoPosition held;
        held.format = "30x45";
        held.photo_count = 2990;
        order.positions.push_back(held);
        std::vector<fs::path> eleven;
        for (int i = 0; i < 11; ++i)
            eleven.push_back(put("p" + std::to_string(i) + ".jpg"));
        try {
            // 2990 + 11 = 3001 is one too many. The whole call is refused: the ten photos that
            // would fit are not taken either.
            order.add_position("10x15", eleven);
            QFAIL("no error");
        } catch (const OverflowError& e) {
            QCOMPARE(std::string(e.what()), "Превышен лимит 3000 фото. Сейчас: 2990, добавляется: 11.");
        }
        QCOMPARE(order.total_photos(), 2990);
        QCOMPARE(order.size(), 1u);
        // With ten files the sum is exactly 3000, which is still allowed. exceeds_limit() agrees,
        // while exceeds_limit(1) asks about one photo more, 3001.
        eleven.pop_back();
        order.add_position("10x15", eleven);
        QCOMPARE(order.total_photos(), 3000);
        QVERIFY(!order.exceeds_limit());
        QVERIFY(order.exceeds_limit(1));
        order.positions[0].photo_count = 2991;
        QVERIFY(order.exceeds_limit());
    }

    // Adding a format a second time extends the position that is there and returns it. Quantities
    // belong to the path, not to the place in the list, so a, which now stands in it twice, counts
    // its 4 copies twice: 4 + 1 + 1 + 4 = 10.
    void same_format_merges()
    {
        fs::path a = put("a.jpg"), b = put("b.jpg"), c = put("c.jpg");
        PhotoOrder order;
        order.add_position("15x20", {a, b}).set_quantity(a, 4);
        PhotoPosition& again = order.add_position("15x20", {c, a});
        QCOMPARE(order.size(), 1u);
        QCOMPARE(&again, &order.positions[0]);
        QCOMPARE(again.files, (std::vector<fs::path>{a, b, c, a}));
        QCOMPARE(again.photo_count, 4);
        QCOMPARE(again.quantity_of(a), 4);
        QCOMPARE(again.quantity_of(c), 1);
        QCOMPARE(again.total_copies(), 4 + 1 + 1 + 4);
    }

    // Whatever comes in, the stored number lies in 1 to 999. Whole numbers and texts that hold one
    // are clamped, also when they are too big for an integer; what cannot be read as a number
    // becomes 1. A fraction is cut when it is a number (2.9 gives 2) but makes a text unreadable
    // ("2.5" gives 1).
    void set_quantity_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<int>("stored");
        QTest::newRow("0") << Json(0) << 1;
        QTest::newRow("1000") << Json(1000) << 999;
        QTest::newRow("-5") << Json(-5) << 1;
        QTest::newRow("text 12") << Json("12") << 12;
        QTest::newRow("text with blanks") << Json(" +7 ") << 7;
        QTest::newRow("huge text") << Json("99999999999999999999999") << 999;
        QTest::newRow("huge unsigned") << Json(std::numeric_limits<std::uint64_t>::max()) << 999;
        QTest::newRow("letters") << Json("abc") << 1;
        QTest::newRow("fraction text") << Json("2.5") << 1;
        QTest::newRow("no value") << Json(nullptr) << 1;
        QTest::newRow("2.9") << Json(2.9) << 2;
        QTest::newRow("infinity") << Json(std::numeric_limits<double>::infinity()) << 999;
        QTest::newRow("nan") << Json(std::nan("")) << 1;
        QTest::newRow("true") << Json(true) << 1;
        QTest::newRow("list") << Json::array({5}) << 1;
    }
    void set_quantity()
    {
        QFETCH(Json, value);
        QFETCH(int, stored);
        // The position lists no files: a quantity can be set for a path that is not among them.
        PhotoPosition position{"10x15", {}, 0, {}};
        position.set_quantity("/p/a.jpg", value);
        QCOMPARE(position.quantity_of("/p/a.jpg"), stored);
    }

    // The key is worked out from the text of the path alone. ".." stays, because the folder before
    // it may be a link, and then dropping the pair would name another file.
    void path_key_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        QTest::newRow("doubled separator") << "/home//me/a.jpg"
                                           << "/home/me/a.jpg";
        QTest::newRow("dot components") << "./home/./me/./a.jpg"
                                        << "home/me/a.jpg";
        QTest::newRow("trailing separator") << "/home/me/"
                                            << "/home/me";
        QTest::newRow("dot dot kept") << "/home/me/../you/a.jpg"
                                      << "/home/me/../you/a.jpg";
        QTest::newRow("leading double slash") << "//home/a.jpg"
                                              << "/home/a.jpg";
        QTest::newRow("root") << "///"
                              << "/";
        QTest::newRow("dot") << "./"
                             << ".";
        QTest::newRow("empty") << ""
                               << ".";
    }
    void path_key()
    {
        QFETCH(QString, path);
        QFETCH(QString, key);
        QCOMPARE(QString::fromStdString(core::photo_order::path_key(path.toStdString())), key);
    }

    // Set under one spelling and read under another, the quantity is found when both give the same
    // key. The path with ".." has a key of its own and so gets the default of 1, like a path that
    // was never set.
    void quantity_follows_path_key()
    {
        PhotoPosition position{"10x15", {}, 0, {}};
        position.set_quantity("/p//q/./a.jpg", 7);
        QCOMPARE(position.quantity_of("/p/q/a.jpg"), 7);
        QCOMPARE(position.quantity_of("/p/x/../q/a.jpg"), 1);
        QCOMPARE(position.quantity_of("/never/set.jpg"), 1);
    }

    void totals_and_price()
    {
        auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
        prices->photo[{"10x15", "foam"}] = 30;
        core::photo_prices::set_cached_prices_for_test(prices);
        fs::path a = put("a.jpg"), b = put("b.jpg"), c = put("c.jpg");
        PhotoOrder order;
        QCOMPARE(order.total_price(), 0);
        order.material = "foam";
        PhotoPosition& position = order.add_position("10x15", {a, b, c});
        // a keeps its default of one copy, so the total is 1 + 2 + 5 = 8 copies, and at 30 each
        // 240.
        position.set_quantity(b, 2);
        position.set_quantity(c, 5);
        QCOMPARE(position.total_copies(), 8);
        order.add_position("20x30", {a}); // no price known: adds 0
        QCOMPARE(order.total_price(), 240);
        // The material is looked up when the total is asked for, not when a position is added. The
        // table has no price for "none", so the same photos now cost 0.
        order.material = "none";
        QCOMPARE(order.total_price(), 0);
    }

    // The two totals have different sources: total_photos() reads the stored photo_count, here 5,
    // while total_copies() goes through the three listed files.
    void photo_count_rules_total_photos()
    {
        PhotoOrder order;
        order.positions.push_back({"10x15", {"/a.jpg", "/b.jpg", "/c.jpg"}, 5, {}});
        QCOMPARE(order.total_photos(), 5);
        QCOMPARE(order.positions[0].total_copies(), 3);
    }

    void clear_keeps_paper_and_material()
    {
        PhotoOrder order;
        order.paper_type = "fuji_lustre";
        order.material = "foam";
        order.add_position("10x15", {put("a.jpg")});
        order.clear();
        QVERIFY(order.is_empty());
        QCOMPARE(order.size(), 0u);
        QCOMPARE(order.paper_type.value_or(""), "fuji_lustre");
        QCOMPARE(order.material, "foam");
    }

    // The folder is the parent of the first file; later files may lie elsewhere. No file, or a
    // name without a folder, gives "." and not an empty path.
    void folder_of_position()
    {
        PhotoPosition empty{"10x15", {}, 0, {}};
        QCOMPARE(empty.folder(), fs::path("."));
        PhotoPosition bare{"10x15", {"a.jpg"}, 1, {}};
        QCOMPARE(bare.folder(), fs::path("."));
        PhotoPosition full{"10x15", {"/x/y/a.jpg", "/z/b.jpg"}, 2, {}};
        QCOMPARE(full.folder(), fs::path("/x/y"));
    }

    // The whole text is compared, so the order of the keys matters as well. The group number in
    // folder_name is the place of the position counted from 1, and an unset paper_type is written
    // as fuji_glossy. 10x15 has no price and stays in the list with 0; 20x30 has 1 + 3 = 4 copies
    // at 50, which makes 200.
    void manifest()
    {
        auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
        prices->photo[{"20x30", "none"}] = 50;
        core::photo_prices::set_cached_prices_for_test(prices);
        PhotoOrder order;
        QCOMPARE(core::dump_compact(order.to_manifest()), R"({"items":[],"price_total":0})");
        fs::path a = put("a.jpg"), b = put("b.jpg");
        order.add_position("10x15", {a});
        order.add_position("20x30", {a, b}).set_quantity(b, 3);
        QCOMPARE(core::dump_compact(order.to_manifest()),
                 R"({"items":[{"type":"photo","folder_name":"10x15_Group1","format":"10x15","material":"none",)"
                 R"("paper_type":"fuji_glossy","quantity":1,"unit_price":0,"total_price":0},)"
                 R"({"type":"photo","folder_name":"20x30_Group2","format":"20x30","material":"none",)"
                 R"("paper_type":"fuji_glossy","quantity":4,"unit_price":50,"total_price":200}],"price_total":200})");
        order.paper_type = "fuji_lustre";
        QCOMPARE(order.to_manifest()["items"][0]["paper_type"], "fuji_lustre");
    }
};

QTEST_GUILESS_MAIN(TestPhotoOrder)
#include "test_photo_order.moc"
