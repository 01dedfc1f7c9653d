/*
 * Checks the functions that read, write and count an order's manifest.json, and those that copy a
 * photobook batch into the order, on real files in a temporary folder. The tests start from an
 * existing order folder and an empty batch folder, put files or a manifest there, make a call and
 * then look at both the answer and what is left on disk. Rows carry JSON as text, so that broken
 * or oddly typed input can be written as it would stand in a file. The copy fault hook and the
 * held batch names are set outside the test object and have to be cleared after use.
 */
#include <QtTest>

#include <sys/stat.h>

#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/stdout_capture.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
using core::Json;

namespace {

// Makes the parent folders first, so a test can name a deep path directly. The bytes go straight
// to the target, and the default "x" serves where only the file's presence matters.
void put(const fs::path& p, std::string_view bytes = "x")
{
    fs::create_directories(p.parent_path());
    core::files::write_file_in_place(p, bytes);
}

// A file that cannot be read gives a visible marker, so a comparison fails with a readable value.
// Two missing files compare equal, so a before-and-after check has to start from a file that
// exists.
std::string read(const fs::path& p)
{
    return core::files::read_file(p).value_or("<missing>");
}

// For valid text only: the rows with a broken manifest write their raw bytes with put() instead.
Json parse(const QByteArray& text)
{
    return Json::parse(text.toStdString());
}

// The names directly in a folder, sorted.
QStringList names_in(const fs::path& dir)
{
    QStringList names;
    for (const auto& e : fs::directory_iterator(dir))
        names << QString::fromStdString(e.path().filename().string());
    // A directory_iterator promises no order. The sort compares character codes, so ".hidden"
    // comes before "001-00.JPG" and that before "002-01.jpg"; expected lists must be written in
    // this order.
    names.sort();
    return names;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows of the one
// it is named after. init() and cleanup() run around each row, so no row sees the files of
// another.
class TestOrderManifest final : public QObject {
    Q_OBJECT

private:
    // Owns the folder on disk and deletes it when reset; the two paths below point into it and
    // name nothing once cleanup() has run.
    std::unique_ptr<QTemporaryDir> _tmp;
    fs::path _order;  // an existing order folder
    fs::path _source; // a batch's finished files

    // Goes around save_manifest on purpose: that function normalises what it is given, while a
    // test may need a total that does not match its items.
    void write_manifest(const Json& m) { put(om::manifest_path(_order), core::dump_stored(m)); }

private Q_SLOTS:
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        // The order lies one level down, in "orders", so tests can make siblings such as order_002
        // through parent_path() and still stay inside the temporary folder.
        _order = fs::path(_tmp->path().toStdString()) / "orders" / "order_001";
        _source = fs::path(_tmp->path().toStdString()) / "_work" / "books";
        fs::create_directories(_order);
        fs::create_directories(_source);
    }
    void cleanup()
    {
        // The hook outlives the test that set it and refers to that test's local variables.
        // Clearing it here also covers a test that returned early on a failed check; otherwise the
        // next copy would call it with those variables gone.
        core::files::set_copy_fault_hook({});
        _tmp.reset();
    }

    // ---- reading

    void load_is_lenient_data()
    {
        QTest::addColumn<QByteArray>("file"); // "<none>": no manifest.json
        QTest::addColumn<QByteArray>("expected");
        const QByteArray empty = R"({"items":[],"price_total":0})";
        QTest::newRow("no manifest") << QByteArray("<none>") << empty;
        QTest::newRow("an array") << QByteArray("[1, 2]") << empty;
        QTest::newRow("invalid json") << QByteArray("{\"items\": [") << empty;
        QTest::newRow("not utf-8") << QByteArray("{\"items\": [\"\xff\"]}") << empty;
        QTest::newRow("items an object, total text")
            << QByteArray(R"({"items": {"a": 1}, "price_total": "500"})") << empty;
        // The two members fall back separately: 12.5 is not a whole number, so the total becomes
        // 0, while the valid list keeps its book.
        QTest::newRow("total with a fraction") << QByteArray(R"({"items": [{"type": "book"}], "price_total": 12.5})")
                                               << QByteArray(R"({"items":[{"type":"book"}],"price_total":0})");
        // A flag is not taken as a number here, although _item_total() counts a total_price of
        // true as 1.
        QTest::newRow("true is no total") << QByteArray(R"({"price_total": true})") << empty;
        QTest::newRow("negative total kept")
            << QByteArray(R"({"items": [], "price_total": -300})") << QByteArray(R"({"items":[],"price_total":-300})");
        QTest::newRow("extra member dropped, entries unchecked")
            << QByteArray(R"({"price_total": 7, "note": "x", "items": [1, "two", null]})")
            << QByteArray(R"({"items":[1,"two",null],"price_total":7})");
    }
    void load_is_lenient()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, expected);
        if (file != "<none>")
            put(om::manifest_path(_order), file.toStdString());
        // The texts are compared, so member order counts too: the last row's file has price_total
        // first, and the loaded record must still give items first.
        QCOMPARE(core::dump_compact(om::load_manifest(_order)), expected.toStdString());
    }

    void load_of_an_absent_folder_gives_fresh_copies()
    {
        Json first = om::load_manifest(std::nullopt);
        // Changes the first result to show that the empty manifest is made anew for each call. If
        // the calls shared one record, the 1 added here would turn up in the next load.
        first["items"].push_back(1);
        QCOMPARE(core::dump_compact(om::load_manifest(std::nullopt)), std::string(R"({"items":[],"price_total":0})"));
        QCOMPARE(core::dump_compact(om::load_manifest(_order / "missing")),
                 std::string(R"({"items":[],"price_total":0})"));
    }

    // ---- saving

    void save_writes_the_stored_form()
    {
        // Neither order_002 nor "deep" exists yet, so the save has to create the whole path.
        const fs::path folder = _order.parent_path() / "order_002" / "deep";
        // The record has its members in the wrong order and one too many. The file must hold
        // items, then price_total, and nothing else, while the entries inside items keep their own
        // member order and the Cyrillic text stays unescaped.
        const Json record{{"extra", true},
                          {"price_total", 1500},
                          {"items", Json::array({Json{{"type", "photo"}, {"folder_name", "10x15 фото"}}, 5})}};
        QVERIFY(om::save_manifest(folder, record));
        QCOMPARE(read(folder / "manifest.json"), std::string("{\n  \"items\": [\n    {\n      \"type\": \"photo\",\n"
                                                             "      \"folder_name\": \"10x15 фото\"\n    },\n"
                                                             "    5\n  ],\n  \"price_total\": 1500\n}"));
        // No manifest.json.tmp may stay beside the finished file.
        QCOMPARE(names_in(folder), QStringList{"manifest.json"});
        QVERIFY(record.contains("extra")); // the caller's record is not changed
    }

    void save_normalises_members_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QByteArray>("written");
        // Even a fraction of zero disqualifies the manifest's total: 12.0 is written as 0, not 12.
        // An item's total_price is read more freely, where 1500.0 counts as 1500.
        QTest::newRow("total 12.0") << QByteArray(R"({"items":[],"price_total":12.0})")
                                    << QByteArray(R"({"items":[],"price_total":0})");
        QTest::newRow("total text") << QByteArray(R"({"items":[],"price_total":"12"})")
                                    << QByteArray(R"({"items":[],"price_total":0})");
        QTest::newRow("items not a list")
            << QByteArray(R"({"items":{"a":1},"price_total":3})") << QByteArray(R"({"items":[],"price_total":3})");
    }
    void save_normalises_members()
    {
        QFETCH(QByteArray, record);
        QFETCH(QByteArray, written);
        QVERIFY(om::save_manifest(_order, parse(record)));
        // Reads the file itself, because load_manifest() puts in the same defaults and would hide
        // a wrong value that the save had written.
        QCOMPARE(core::dump_compact(Json::parse(read(om::manifest_path(_order)))), written.toStdString());
    }

    void save_refuses_without_folder_or_record()
    {
        QVERIFY(!om::save_manifest(std::nullopt, om::empty_manifest()));
        QVERIFY(!om::save_manifest(_order / "new", Json::array()));
        // The record is refused before the folder is made, so a bad call leaves no empty order
        // behind.
        QVERIFY(!fs::exists(_order / "new"));
    }

    // A save writes manifest.json.tmp and then puts it in the manifest's place. The cases below
    // break the first step, the second step and the making of the folder; each must come back as
    // false, and the first must leave the old manifest as it was, byte for byte.
    void failed_save_keeps_the_previous_file()
    {
        write_manifest(Json{{"items", Json::array({1})}, {"price_total", 9}});
        const std::string before = read(om::manifest_path(_order));
        // The temporary file cannot be written where a folder stands.
        fs::create_directories(_order / "manifest.json.tmp" / "x");
        QVERIFY(!om::save_manifest(_order, om::empty_manifest()));
        QCOMPARE(read(om::manifest_path(_order)), before);

        // A folder in the manifest's place: the replace fails, the temporary
        // file goes.
        const fs::path other = _order.parent_path() / "order_009";
        fs::create_directories(other / "manifest.json" / "x");
        QVERIFY(!om::save_manifest(other, om::empty_manifest()));
        QCOMPARE(names_in(other), QStringList{"manifest.json"});

        // A plain file where the order folder should be made.
        put(_order.parent_path() / "plain");
        QVERIFY(!om::save_manifest(_order.parent_path() / "plain" / "order", om::empty_manifest()));
    }

    // ---- appending

    void append_refuses_bad_arguments_data()
    {
        QTest::addColumn<QByteArray>("items");
        QTest::newRow("a record") << QByteArray(R"({"type":"photo"})");
        QTest::newRow("a text") << QByteArray(R"("items")");
        QTest::newRow("nothing") << QByteArray("null");
    }
    void append_refuses_bad_arguments()
    {
        QFETCH(QByteArray, items);
        QVERIFY(!om::append_items(_order, parse(items), 10));
        // The items are checked before anything is written, so a refused call must not create a
        // manifest holding only the price.
        QVERIFY(!fs::exists(om::manifest_path(_order)));
        QVERIFY(!om::append_items(std::nullopt, Json::array(), 10));
    }

    void append_adds_items_and_price_data()
    {
        QTest::addColumn<QByteArray>("before"); // empty: no manifest yet
        QTest::addColumn<QByteArray>("items");
        // The price change is JSON too, since append_items() takes it unchecked and has to cope
        // with a fraction.
        QTest::addColumn<QByteArray>("delta");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("first call creates the file")
            << QByteArray() << QByteArray("[]") << QByteArray("250") << QByteArray(R"({"items":[],"price_total":250})");
        QTest::newRow("appended in order, unchanged")
            << QByteArray(R"({"items":[{"type":"book"}],"price_total":100})")
            << QByteArray(R"([{"type":"photo","quantity":3}, 7])") << QByteArray("60")
            << QByteArray(R"({"items":[{"type":"book"},{"type":"photo","quantity":3},7],"price_total":160})");
        // Only the price change is dropped: 150.5 leaves the total at 100, yet the canvas item is
        // still added and the call succeeds.
        QTest::newRow("fractional delta ignored")
            << QByteArray(R"({"items":[],"price_total":100})") << QByteArray(R"([{"type":"canvas"}])")
            << QByteArray("150.5") << QByteArray(R"({"items":[{"type":"canvas"}],"price_total":100})");
        QTest::newRow("negative delta lowers") << QByteArray(R"({"items":[],"price_total":100})") << QByteArray("[]")
                                               << QByteArray("-30") << QByteArray(R"({"items":[],"price_total":70})");
    }
    void append_adds_items_and_price()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, items);
        QFETCH(QByteArray, delta);
        QFETCH(QByteArray, after);
        if (!before.isEmpty())
            write_manifest(parse(before));
        QVERIFY(om::append_items(_order, parse(items), parse(delta)));
        QCOMPARE(core::dump_compact(Json::parse(read(om::manifest_path(_order)))), after.toStdString());
    }

    // load_manifest() reads each of these files as an empty manifest. A writer that built on that
    // answer would replace the file with its own item alone and lose whatever could still be
    // recovered, so writers must refuse instead.
    void writers_never_overwrite_an_unreadable_manifest_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("invalid json") << QByteArray("{\"items\": [{\"type\": \"book\"");
        QTest::newRow("not utf-8") << QByteArray("{\"items\": [\"\xff\"], \"price_total\": 5}");
        QTest::newRow("an array") << QByteArray("[{\"type\": \"book\"}]");
    }
    void writers_never_overwrite_an_unreadable_manifest()
    {
        QFETCH(QByteArray, file);
        put(om::manifest_path(_order), file.toStdString());
        put(_source / "001-00.jpg");

        std::string error;
        QVERIFY(!om::append_items(_order, Json::array({Json{{"type", "photo"}}}), 100, &error));
        QCOMPARE(error, std::string("не удалось прочитать manifest.json"));

        const om::BatchResult r = om::add_book_batch(_order, _source, Json{{"format", "21x21"}}, "id-1");
        QVERIFY(!r.ok);
        QCOMPARE(r.message, std::string("не удалось прочитать manifest.json"));

        QCOMPARE(read(om::manifest_path(_order)), file.toStdString());
        // The refused batch leaves no book_001 folder either, though its source file was there to
        // copy.
        QCOMPARE(names_in(_order), QStringList{"manifest.json"});
    }

    // ---- totals and counts

    void item_total_data()
    {
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<qint64>("total");
        // Numbers lose their fraction, so 1499.9 gives 1499. A text must be a whole number once
        // the blanks around it are gone: "  42 " gives 42, but "12.5" gives 0. Whatever cannot be
        // read counts as 0 and raises no error.
        QTest::newRow("text 1500") << QByteArray(R"({"total_price":"1500"})") << qint64(1500);
        QTest::newRow("1499.9") << QByteArray(R"({"total_price":1499.9})") << qint64(1499);
        QTest::newRow("1500.0") << QByteArray(R"({"total_price":1500.0})") << qint64(1500);
        QTest::newRow("-300") << QByteArray(R"({"total_price":-300})") << qint64(-300);
        QTest::newRow("text 42 with blanks") << QByteArray(R"({"total_price":"  42 "})") << qint64(42);
        QTest::newRow("true") << QByteArray(R"({"total_price":true})") << qint64(1);
        QTest::newRow("text 12.5") << QByteArray(R"({"total_price":"12.5"})") << qint64(0);
        QTest::newRow("null") << QByteArray(R"({"total_price":null})") << qint64(0);
        QTest::newRow("missing") << QByteArray(R"({"type":"book"})") << qint64(0);
        QTest::newRow("a list") << QByteArray(R"({"total_price":[1]})") << qint64(0);
        QTest::newRow("not an object") << QByteArray("1500") << qint64(0);
    }
    void item_total()
    {
        QFETCH(QByteArray, item);
        QFETCH(qint64, total);
        QCOMPARE(om::_item_total(parse(item)), total);
    }

    void count_by_type_sums_by_kind()
    {
        // Books come to 3, as the second book has no books_count and complex_book is not a counted
        // type. Photos come to 10 + 4 = 14, with the empty text and the empty list adding 0.
        // Entries that are not objects are passed over.
        const Json manifest = parse(R"({"items": [
            {"type": "book", "books_count": 3}, {"type": "book"},
            {"type": "photo", "quantity": 10}, {"type": "photo", "package_index": "1.2", "quantity": 4},
            {"type": "canvas", "quantity": 2}, {"type": "complex_book", "books_count": 5},
            {"type": "photo", "quantity": ""}, {"type": "photo", "quantity": []}, 17, "text"]})");
        QCOMPARE(core::dump_compact(om::count_by_type(manifest)),
                 std::string(R"({"books":3,"photos":14,"canvases":2})"));
        QCOMPARE(core::dump_compact(om::count_by_type(Json::array())),
                 std::string(R"({"books":0,"photos":0,"canvases":0})"));
        // A non-empty text as a quantity throws, even when it looks like a number, while the empty
        // text above counts as 0. Callers have to expect the exception.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 om::count_by_type(parse(R"({"items":[{"type":"canvas","quantity":"2"}]})")));
    }

    void summary_counts_every_file()
    {
        Json manifest{{"items", Json::array({Json{{"type", "book"}, {"books_count", 2}},
                                             Json{{"type", "photo"}, {"quantity", 6}}, 3})},
                      {"price_total", 4200}};
        std::string text = core::dump_stored(manifest);
        // Blanks after the JSON keep it valid and bring the file to exactly 1000 bytes. With 3000
        // and 500 bytes below, the size must be 4500, which shows that the manifest itself, nested
        // folders and hidden files are counted.
        text.resize(1000, ' ');
        put(om::manifest_path(_order), text);
        put(_order / "book_001" / "001-00.jpg", std::string(3000, 'a'));
        put(_order / "photo_001" / "10x15 фото" / ".hidden", std::string(500, 'b'));
        // items_count is 3 because the bare 3 in the list counts as an entry, though it adds to
        // none of the kinds.
        QCOMPARE(core::dump_compact(om::get_manifest_summary(_order)),
                 std::string(R"({"books":2,"photos":6,"canvases":0,"price_total":4200,)"
                             R"("size_bytes":4500,"items_count":3})"));
        QCOMPARE(core::dump_compact(om::get_manifest_summary(_order / "missing")),
                 std::string(R"({"books":0,"photos":0,"canvases":0,"price_total":0,"size_bytes":0,"items_count":0})"));
        QCOMPARE(om::get_manifest_summary(std::nullopt)["size_bytes"].get<int>(), 0);
    }

    // ---- photobook batches

    void book_folder_number_data()
    {
        // 0 stands for "not a book folder", so a caller can take the largest number without a
        // separate check. The prefix must match in case, only digits may follow, and a number too
        // large for 64 bits gives 0 as well.
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("number");
        QTest::newRow("book_007") << "book_007" << qint64(7);
        QTest::newRow("book_1000") << "book_1000" << qint64(1000);
        QTest::newRow("bare prefix") << "book_" << qint64(0);
        QTest::newRow("capitalised") << "Book_007" << qint64(0);
        QTest::newRow("digits and a letter") << "book_01a" << qint64(0);
        QTest::newRow("photo batch") << "photo_003" << qint64(0);
        QTest::newRow("too large") << "book_99999999999999999999" << qint64(0);
    }
    void book_folder_number()
    {
        QFETCH(QString, name);
        QFETCH(qint64, number);
        QCOMPARE(om::_book_folder_number(name.toStdString()), number);
    }

    void numbering_data()
    {
        // The next number is one above the highest in use, whether that comes from a folder on
        // disk, a book item or a held name.
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<QStringList>("present"); // "d:name" folder, "f:name" file
        QTest::addColumn<QString>("expected");
        QTest::newRow("first batch") << QByteArray("[]") << QStringList{} << "book_001";
        QTest::newRow("folders on disk") << QByteArray("[]") << QStringList{"d:book_001", "d:book_002"} << "book_003";
        // An item's folder_name is believed before its book_number: 5 is taken rather than 2, so
        // the next batch is book_006.
        QTest::newRow("folder name wins") << QByteArray(R"([{"type":"book","folder_name":"book_005","book_number":2}])")
                                          << QStringList{} << "book_006";
        QTest::newRow("book number as text")
            << QByteArray(R"([{"type":"book","book_number":"7"}])") << QStringList{} << "book_008";
        QTest::newRow("book number not a number")
            << QByteArray(R"([{"type":"book","book_number":"seven"}])") << QStringList{} << "book_001";
        // The item's type decides, not its folder name: the photo item naming book_009 and the
        // canvas item with number 4 leave the count at zero.
        QTest::newRow("other kinds never count")
            << QByteArray(R"([{"type":"photo","folder_name":"book_009"},{"type":"canvas","book_number":4}, 12])")
            << QStringList{"d:photo_004", "d:canvas_002"} << "book_001";
        // The item gives 3, so book_004 would be next, but a plain file has that name and the
        // batch moves on to book_005.
        QTest::newRow("a file takes the name")
            << QByteArray(R"([{"type":"book","book_number":3}])") << QStringList{"f:book_004"} << "book_005";
        // Three digits are the least width, not a limit: 999 + 1 gives book_1000.
        QTest::newRow("past 999") << QByteArray("[]") << QStringList{"d:book_999"} << "book_1000";
        // "h:": a name an unconfirmed send of the order still names, its
        // folder already gone.
        QTest::newRow("a kept send's number") << QByteArray(R"([{"type":"book","folder_name":"book_001"}])")
                                              << QStringList{"d:book_001", "h:book_002", "h:photo_007"} << "book_003";
    }
    void numbering()
    {
        QFETCH(QByteArray, items);
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        write_manifest(Json{{"items", parse(items)}, {"price_total", 0}});
        std::vector<std::string> held;
        for (const QString& p : present) {
            const fs::path path = _order / p.mid(2).toStdString();
            if (p.startsWith("h:"))
                held.push_back(p.mid(2).toStdString());
            else if (p.startsWith("d:"))
                fs::create_directories(path);
            else
                put(path);
        }
        core::order_folder::hold_batch_names(_order, held);
        put(_source / "001-00.jpg");
        const om::BatchResult r = om::add_book_batch(_order, _source, Json::object(), "batch-id");
        // Let go before the first check, because a failing QVERIFY2 leaves the function at once
        // and cleanup() does not clear held names.
        core::order_folder::hold_batch_names(_order, {});
        QVERIFY2(r.ok, r.message.c_str());
        QCOMPARE(r.message, std::string());
        const Json last = om::load_manifest(_order)["items"].back();
        QCOMPARE(QString::fromStdString(last["folder_name"].get<std::string>()), expected);
        QCOMPARE(QString::fromStdString(last["batch_folder"].get<std::string>()), expected);
        // The number in the record and the one in the folder's name must agree, since later
        // numbering may read either.
        QCOMPARE(last["book_number"].get<qint64>(), om::_book_folder_number(expected.toStdString()));
        QVERIFY(fs::exists(_order / expected.toStdString() / "001-00.jpg"));
    }

    void batch_is_copied_and_recorded()
    {
        put(_source / "002-01.jpg", "spread");
        put(_source / ".hidden", "h");
        put(_source / "001-00.JPG", "cover");
        fs::create_directories(_source / "sub");
        put(_source / "sub" / "skipped.jpg");
        // A file written just now would look right even if the copy took the current time; two
        // days back shows that the time really comes from the source.
        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
        fs::last_write_time(_source / "002-01.jpg", old_time);
        ::chmod((_source / "002-01.jpg").c_str(), 0640);

        // A stale total and item totals of 500 (one written with a fraction).
        write_manifest(parse(R"({"items":[{"type":"photo","total_price":200.0},
                                          {"type":"canvas","total_price":"300"}],"price_total":999})"));
        // The record brings its own type and book_number. Both must be overwritten, with "book"
        // and 1, or the item would be missed by the counts and the numbering.
        const Json record = parse(R"({"format":"21x21","package":"medium","books_count":2,"spreads_count":10,
                                      "total_price":300,"type":"custom","book_number":9})");
        std::vector<std::pair<qint64, qint64>> steps;
        StdoutCapture out;
        const om::BatchResult r =
            om::add_book_batch(_order, _source, record, "0f1e2d3c-aaaa-bbbb-cccc-000000000000",
                               [&](std::int64_t done, std::int64_t total) { steps.emplace_back(done, total); });
        const std::string log = out.text();
        QVERIFY2(r.ok, r.message.c_str());

        QCOMPARE(names_in(_order / "book_001"), (QStringList{".hidden", "001-00.JPG", "002-01.jpg"}));
        QCOMPARE(read(_order / "book_001" / "002-01.jpg"), std::string("spread"));
        QCOMPARE(fs::last_write_time(_order / "book_001" / "002-01.jpg"), old_time);
        struct stat st {};
        ::stat((_order / "book_001" / "002-01.jpg").c_str(), &st);
        QCOMPARE(st.st_mode & 0777, 0640u);
        // One step is reported for each copied file, counting up to the total. The total is 3: the
        // hidden file belongs to the batch, the sub-folder and its content do not.
        QCOMPARE(steps, (std::vector<std::pair<qint64, qint64>>{{1, 3}, {2, 3}, {3, 3}}));

        const Json m = om::load_manifest(_order);
        // The total is worked out again from the items: 200 + 300 + 300 = 800. Adding to the stale
        // total would give 999 + 300 = 1299. append_items() differs here, as it adds its price to
        // the stored total.
        QCOMPARE(m["price_total"].get<int>(), 800);
        QCOMPARE(core::dump_compact(m["items"][2]),
                 std::string(R"({"format":"21x21","package":"medium","books_count":2,"spreads_count":10,)"
                             R"("total_price":300,"type":"book","book_number":1,)"
                             R"("batch_id":"0f1e2d3c-aaaa-bbbb-cccc-000000000000",)"
                             R"("batch_folder":"book_001","folder_name":"book_001"})"));
        QCOMPARE(log, std::string("[add_book_batch] book_001: format=21x21, package=medium, books=2, spreads=10\n"));
        QVERIFY(om::has_book_batch(_order, "0f1e2d3c-aaaa-bbbb-cccc-000000000000"));
    }

    // A hand-over may be repeated with the same batch id: the second call succeeds with "already",
    // copies nothing and leaves the manifest's bytes alone. The log shows only the first eight
    // characters of the id.
    void same_batch_twice_changes_nothing()
    {
        put(_source / "001-00.jpg");
        QVERIFY(om::add_book_batch(_order, _source, Json::object(), "abcdef0123456789").ok);
        const std::string manifest = read(om::manifest_path(_order));
        StdoutCapture out;
        const om::BatchResult again = om::add_book_batch(_order, _source, Json::object(), "abcdef0123456789");
        QCOMPARE(out.text(), std::string("[add_book_batch] партия abcdef01… уже в заказе\n"));
        QVERIFY(again.ok);
        QCOMPARE(again.message, std::string("already"));
        QCOMPARE(read(om::manifest_path(_order)), manifest);
        QCOMPARE(names_in(_order), (QStringList{"book_001", "manifest.json"}));

        // The source folder is checked before the id, so a batch that is already in the order is
        // still refused once its files are gone.
        fs::remove_all(_source);
        const om::BatchResult gone = om::add_book_batch(_order, _source, Json::object(), "abcdef0123456789");
        QCOMPARE(gone.message, std::string("папка партии не найдена"));
        QVERIFY(!gone.ok);
    }

    void refusals_leave_nothing_behind_data()
    {
        QTest::addColumn<QString>("batch_id");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::newRow("no batch id") << ""
                                     << ""
                                     << "не передан batch_id партии";
        QTest::newRow("no order folder") << "id"
                                         << "no order"
                                         << "папка заказа не найдена";
        QTest::newRow("no source folder") << "id"
                                          << "no source"
                                          << "папка партии не найдена";
        QTest::newRow("only sub-folders") << "id"
                                          << "sub-folders"
                                          << "в папке партии нет файлов";
        // A folder stands where the temporary manifest goes, so the files can be copied but not
        // recorded; the batch folder must then be removed again.
        QTest::newRow("manifest cannot be written") << "id"
                                                    << "tmp blocked"
                                                    << "не удалось записать manifest.json";
    }
    void refusals_leave_nothing_behind()
    {
        QFETCH(QString, batch_id);
        QFETCH(QString, setup);
        QFETCH(QString, message);
        fs::path order = _order;
        put(_source / "001-00.jpg");
        if (setup == "no order")
            order = _order / "missing";
        if (setup == "no source")
            fs::remove_all(_source);
        if (setup == "sub-folders") {
            fs::remove_all(_source);
            fs::create_directories(_source / "inner");
        }
        if (setup == "tmp blocked")
            fs::create_directories(_order / "manifest.json.tmp" / "x");
        // Listed after the setup, so that the blocking folder belongs to the expected state. For
        // "no order" the list also shows that the missing folder was not created.
        const QStringList before = names_in(_order);
        const om::BatchResult r = om::add_book_batch(order, _source, Json::object(), batch_id.toStdString());
        QVERIFY(!r.ok);
        QCOMPARE(QString::fromStdString(r.message), message);
        QCOMPARE(names_in(_order), before);
    }

    void failed_copies_are_reported_and_undone_data()
    {
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QString>("report");
        // Failures are listed by name without regard to case: b03 comes before F07, where plain
        // byte order would put the capital first.
        QTest::newRow("two of ten") << QStringList{"F07.jpg", "b03.jpg"}
                                    << "не удалось скопировать файлы: b03.jpg: ошибка ввода-вывода; "
                                       "F07.jpg: ошибка ввода-вывода";
        // The first five in name order are reported: a00, a02, a04, a06 and b01. b03 and b05
        // failed too but are left out, which keeps the message short.
        QTest::newRow("seven: only five reported")
            << QStringList{"a00.jpg", "b01.jpg", "a02.jpg", "b03.jpg", "a04.jpg", "b05.jpg", "a06.jpg"}
            << "не удалось скопировать файлы: a00.jpg: ошибка ввода-вывода; a02.jpg: ошибка ввода-вывода; "
               "a04.jpg: ошибка ввода-вывода; a06.jpg: ошибка ввода-вывода; b01.jpg: ошибка ввода-вывода";
    }
    void failed_copies_are_reported_and_undone()
    {
        QFETCH(QStringList, failing);
        QFETCH(QString, report);
        for (const char* name : {"a00.jpg", "b01.jpg", "a02.jpg", "b03.jpg", "a04.jpg", "b05.jpg", "a06.jpg", "F07.jpg",
                                 "a08.jpg", "b09.jpg"})
            put(_source / name);
        write_manifest(Json{{"items", Json::array()}, {"price_total", 5}});
        const std::string manifest = read(om::manifest_path(_order));
        // The hook answers whether a copy may go ahead, so returning false makes that one file
        // fail while the others are copied.
        core::files::set_copy_fault_hook([&](const fs::path& target) {
            return !failing.contains(QString::fromStdString(target.filename().string()));
        });
        const om::BatchResult r = om::add_book_batch(_order, _source, Json::object(), "id");
        QVERIFY(!r.ok);
        QCOMPARE(QString::fromStdString(r.message), report);
        // One failed file undoes the batch: the files that were copied go too, along with their
        // folder.
        QCOMPARE(names_in(_order), QStringList{"manifest.json"});
        QCOMPARE(read(om::manifest_path(_order)), manifest);
    }

    void has_book_batch_looks_at_every_item()
    {
        QVERIFY(!om::has_book_batch(_order, "id-1")); // no manifest
        // The photo item shows that the type is not looked at, only the batch_id. The id must be a
        // text: the number 7 does not match "7", and an empty id matches nothing.
        write_manifest(parse(R"({"items":[{"type":"photo","batch_id":"id-1"}, 3, {"batch_id": 7}]})"));
        QVERIFY(om::has_book_batch(_order, "id-1"));
        QVERIFY(!om::has_book_batch(_order, "7"));
        QVERIFY(!om::has_book_batch(_order, ""));
        QVERIFY(!om::has_book_batch(std::nullopt, "id-1"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestOrderManifest)
#include "test_order_manifest.moc"
