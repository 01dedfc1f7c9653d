/*
 * Checks how a draft's JSON becomes page records and how a photo name becomes a path. The table
 * cases go through read_summary, which parses a book, lets normalize_book find the object with the
 * spreads, reads its pages and flattens each into one short line. A WarningCollector that is alive
 * during the read gathers the warnings. The lookup tests build folders under one temporary
 * directory, and the last test runs the drafts of the shared fixture through both the reader and
 * the lookup.
 */
#include <cstdint>

#include <QTemporaryDir>
#include <QtTest>

#include "core/file_ops.h"
#include "idml_fixture.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/warnings.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

Json parse(const char* text)
{
    return Json::parse(text);
}

// One line per page record: pageIndex, side, template and the frames as
// frameIndex:filename.
QStringList summary(const std::vector<Json>& pages)
{
    QStringList out;
    for (const Json& p : pages) {
        // Page numbers are read as 64-bit integers because some cases come close to the largest
        // one. The template is dumped as JSON, so an absent one shows as null.
        QString line = QString("%1 %2 tpl=%3")
                           .arg(p["pageIndex"].get<std::int64_t>())
                           .arg(QString::fromStdString(p["side"].get<std::string>()))
                           .arg(QString::fromStdString(p["template"].dump()));
        for (const Json& f : p["files"])
            line += QString(" %1:%2")
                        .arg(f["frameIndex"].get<std::int64_t>())
                        .arg(QString::fromStdString(f["filename"].get<std::string>()));
        if (!p["texts"].empty())
            line += QString(" texts=%1").arg(p["texts"].size());
        out << line;
    }
    return out;
}

// Returns the pages and, when asked, the warnings of the same read. The file name is fixed because
// the expected warnings quote it.
QStringList read_summary(const char* book, std::vector<std::string>* warnings = nullptr)
{
    // Has to exist before read_pages runs: it is not passed on, and gathers what is reported while
    // it is alive.
    WarningCollector collector;
    Json parsed = parse(book);
    QStringList s = summary(read_pages(normalize_book(parsed), "book_7_Тест.json"));
    if (warnings)
        *warnings = collector.lines();
    return s;
}

} // namespace

class TestBookReader final : public QObject {
    Q_OBJECT

private:
    // One folder serves all test functions and data rows and is removed with the test object, so
    // the functions keep to subfolders of their own (photos, values, run).
    QTemporaryDir _tmp;
    fs::path dir() const { return fs::path(_tmp.path().toStdString()); }

private Q_SLOTS:
    // Addresses are compared, so the result must be the object inside the argument and not a copy.
    // A "spreads" key at the top wins even when it is null, then "book" goes before "data". With
    // none of them the argument itself comes back and yields no pages; a list or null throws.
    void normalize_finds_the_book_object()
    {
        Json top = parse(R"({"spreads": null, "book": {"spreads": []}})");
        QCOMPARE(&normalize_book(top), &top);
        Json data = parse(R"({"format": "30x30", "data": {"format": "21x21", "spreads": [
            {"left": {"pageId": 1}, "right": {"pageId": 2}}]}})");
        const Json& inner = normalize_book(data);
        QCOMPARE(&inner, &data["data"]);
        // The format comes from the object that holds the spreads, so the outer 30x30 does not
        // count.
        QCOMPARE(read_pages(inner)[0]["format"], Json("21x21"));
        Json both = parse(R"({"data": {"spreads": [1]}, "book": {"spreads": [2]}})");
        QCOMPARE(&normalize_book(both), &both["book"]);
        Json none = parse(R"({"draft": {"pages": []}, "bookDraft": "x"})");
        QCOMPARE(&normalize_book(none), &none);
        QVERIFY(read_pages(none).empty());
        QVERIFY(read_pages(top).empty());
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, normalize_book(parse("[1, 2]")));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, normalize_book(Json()));
    }

    // Qt runs page_records once per row. Without a usable spreadIndex, the entry's position in the
    // list, counted from 0, takes its place.
    void page_records_data()
    {
        QTest::addColumn<QByteArray>("book");
        QTest::addColumn<QStringList>("pages");
        // The number and the empty objects give no pages but hold positions 0 to 2, so the last
        // spread has index 3 and pages 2 × 3 + 1 = 7 and 8.
        QTest::newRow("position gives the spread index")
            << QByteArray(R"({"spreads": [1, {}, {}, {"left": {"pageId": 1}, "right": {"pageId": 2}}]})")
            << QStringList{"7 left tpl=1", "8 right tpl=2"};
        // The text "2" and the number 2.9 both read as 2. The text "2.5" is refused, and the third
        // spread takes its position, which happens to be 2 as well.
        QTest::newRow("index as text, number and fraction text")
            << QByteArray(R"({"spreads": [{"spreadIndex": "2", "left": {"pageId": 1}},
                                        {"spreadIndex": 2.9, "right": {"pageId": 1}},
                                        {"spreadIndex": "2.5", "left": {"pageId": 3}}]})")
            << QStringList{"5 left tpl=1", "5 left tpl=3", "6 right tpl=1"};
        // Page numbers are 2 × n + 1 and + 2: a number whose pages do not
        // fit a whole number falls back to the position, as text does.
        QTest::newRow("largest spread index whose pages fit")
            << QByteArray(R"({"spreads": [{"spreadIndex": 4611686018427387902, "left": {"pageId": 1},
                                         "right": {"pageId": 2}}]})")
            << QStringList{"9223372036854775805 left tpl=1", "9223372036854775806 right tpl=2"};
        // These take their positions 0 to 4. For 4611686018427387903 the left page would still fit
        // as 9223372036854775807 but the right one would not, and the index is refused although
        // the spread has only a left block.
        QTest::newRow("spread indexes too large or small for their pages")
            << QByteArray(R"({"spreads": [{"spreadIndex": 4611686018427387903, "left": {"pageId": 1}},
                                        {"spreadIndex": 4611686018427387904, "crossPage": true,
                                         "crossPageFrames": [{"filename": "a.jpg"}]},
                                        {"spreadIndex": "9223372036854775807", "right": {"pageId": 3}},
                                        {"spreadIndex": -9223372036854775808, "left": {"pageId": 4}},
                                        {"spreadIndex": -4611686018427387904, "left": {"pageId": 5}}]})")
            << QStringList{"1 left tpl=1", "3 spread tpl=null 0:a.jpg", "6 right tpl=3", "7 left tpl=4",
                           "9 left tpl=5"};
        // The id 0 is valid and wins over the block's 4. The "x" cannot be read, so the right side
        // falls back to the block's " 5 ", read as 5.
        QTest::newRow("page id of the spread wins, also 0")
            << QByteArray(R"({"spreads": [{"leftPageId": 0, "rightPageId": "x",
                                         "left": {"pageId": 4}, "right": {"pageId": " 5 "}}]})")
            << QStringList{"1 left tpl=0", "2 right tpl=5"};
        // The index defaults to the position in the list: b.jpg is second and gets 1 although the
        // entry before it is dropped. The text "7" is used as the index 7, and an entry that is
        // not an object is skipped.
        QTest::newRow("frame without file name still counts for the index")
            << QByteArray(R"({"spreads": [{"left": {"pageId": 1, "frames": [{"filename": null}, {"filename": "b.jpg"},
                                          {"filename": "c.jpg", "frameIndex": "7"}, "x.jpg", {"filename": ""}]}}]})")
            << QStringList{"1 left tpl=1 1:b.jpg 7:c.jpg"};
        QTest::newRow("empty block still a page")
            << QByteArray(
                   R"({"spreads": [{"left": {"pageId": 1}, "right": {"pageId": 2, "frames": [], "texts": []}}]})")
            << QStringList{"1 left tpl=1", "2 right tpl=2"};
        QTest::newRow("cross page without frames is two pages")
            << QByteArray(R"({"spreads": [{"crossPage": true, "crossPageFrames": [], "left": {"pageId": 1},
                                         "right": {"pageId": 2}}]})")
            << QStringList{"1 left tpl=1", "2 right tpl=2"};
        // A list with one entry is enough for the spread to be read as crossing both pages. Its
        // frame has no name, so there is no record, and the left block does not step in.
        QTest::newRow("cross page frames without names give nothing")
            << QByteArray(R"({"spreads": [{"crossPage": true, "crossPageFrames": [{"x": 1}], "left": {"pageId": 1}}]})")
            << QStringList{};
        // The flag 1 counts as true and the text "9" as template 9. The record gets the left
        // page's number, 2 × 4 + 1, and nothing from the left block, neither template nor text.
        QTest::newRow("cross page record")
            << QByteArray(R"({"spreads": [{"spreadIndex": 4, "crossPage": 1, "spreadTemplateId": "9",
                                         "crossPageFrames": [{"filename": "a.jpg"}],
                                         "left": {"pageId": 1, "texts": [{"text": "t"}]}}]})")
            << QStringList{"9 spread tpl=9 0:a.jpg"};
        QTest::newRow("cross page template absent")
            << QByteArray(R"({"spreads": [{"crossPage": true, "crossPageFrames": [{"filename": "a.jpg"}]}]})")
            << QStringList{"1 spread tpl=null 0:a.jpg"};
        // Records are sorted by page number, and equal numbers keep the order of the list:
        // template 1 stays before 3, and 2 before 4.
        QTest::newRow("same spread index: lefts first")
            << QByteArray(R"({"spreads": [{"spreadIndex": 1, "left": {"pageId": 1}, "right": {"pageId": 2}},
                                        {"spreadIndex": 1, "left": {"pageId": 3}, "right": {"pageId": 4}},
                                        {"spreadIndex": 0, "left": {"pageId": 5}}]})")
            << QStringList{"1 left tpl=5", "3 left tpl=1", "3 left tpl=3", "4 right tpl=2", "4 right tpl=4"};
        // The two kept are "слово" and the number 5. The number 0 is dropped, and a no-break space
        // counts as blank.
        QTest::newRow("texts kept only with a non-blank text")
            << QByteArray(R"({"spreads": [{"left": {"pageId": 1, "texts": [{"text": "  "}, {"text": 0},
                                          {"text": null}, "plain", {"text": "\u00a0"}, {"text": "слово", "size": 9},
                                          {"text": 5}]}}]})")
            << QStringList{"1 left tpl=1 texts=2"};
    }
    void page_records()
    {
        QFETCH(QByteArray, book);
        QFETCH(QStringList, pages);
        QCOMPARE(read_summary(book.constData()), pages);
    }

    // The id "abc" is unreadable and the block has none to fall back on, so the left page is lost
    // with a warning. The right one keeps its number, 2 × 3 + 2 = 8.
    void missing_page_id_warns_and_keeps_the_other_side()
    {
        std::vector<std::string> warnings;
        QStringList pages = read_summary(
            R"({"spreads": [{"spreadIndex": 3, "leftPageId": "abc", "left": {"frames": []}, "right": {"pageId": 2}}]})",
            &warnings);
        QCOMPARE(pages, QStringList{"8 right tpl=2"});
        QCOMPARE(warnings, std::vector<std::string>{"spread 3/left: нет pageId"});
    }

    // The spread is second in the list, so index 1 takes over and gives pages 3 and 4. Neither
    // side has a block: a page id on the spread is enough for a page. The bare number before it
    // causes no warning.
    void a_spread_index_out_of_range_warns()
    {
        std::vector<std::string> warnings;
        QStringList pages = read_summary(
            R"({"spreads": [1, {"spreadIndex": 9223372036854775807, "leftPageId": 1, "rightPageId": 2}]})", &warnings);
        QCOMPARE(pages, (QStringList{"3 left tpl=1", "4 right tpl=2"}));
        QCOMPARE(warnings, std::vector<std::string>{"book_7_Тест.json: номер разворота 9223372036854775807 вне "
                                                    "допустимого диапазона — взят номер по порядку 1"});
    }

    // A value of the wrong type costs just the part it stands for: without a list of spreads there
    // are no pages, but wrong frames or texts leave the page in place. Each row expects exactly
    // one warning.
    void values_that_are_not_lists_warn_instead_of_failing_data()
    {
        QTest::addColumn<QByteArray>("book");
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<QByteArray>("warning");
        QTest::newRow("spreads a number") << QByteArray(R"({"spreads": 5})") << QStringList{}
                                          << QByteArray("book_7_Тест.json: «spreads» не список — страниц нет");
        QTest::newRow("spreads a text") << QByteArray(R"({"spreads": "abc"})") << QStringList{}
                                        << QByteArray("book_7_Тест.json: «spreads» не список — страниц нет");
        QTest::newRow("frames an object")
            << QByteArray(R"({"spreads": [{"spreadIndex": 2, "rightPageId": 3,
                                         "left": {"pageId": 1, "frames": {"filename": "a.jpg"}}}]})")
            << QStringList{"5 left tpl=1", "6 right tpl=3"}
            << QByteArray("book_7_Тест.json, разворот 2/left: «frames» не список — фото пропущены");
        QTest::newRow("frames true")
            << QByteArray(R"({"spreads": [{"leftPageId": 2, "right": {"pageId": 1, "frames": true}}]})")
            << QStringList{"1 left tpl=2", "2 right tpl=1"}
            << QByteArray("book_7_Тест.json, разворот 0/right: «frames» не список — фото пропущены");
        QTest::newRow("texts a number")
            << QByteArray(R"({"spreads": [{"rightPageId": 2, "left": {"pageId": 1, "texts": 3}}]})")
            << QStringList{"1 left tpl=1", "2 right tpl=2"}
            << QByteArray("book_7_Тест.json, разворот 0/left: «texts» не список — тексты пропущены");
        // With its frames unusable the spread is read as two single pages, the same as for an
        // empty list.
        QTest::newRow("cross page frames a number")
            << QByteArray(R"({"spreads": [{"crossPage": true, "crossPageFrames": 7, "left": {"pageId": 1},
                                         "rightPageId": 2}]})")
            << QStringList{"1 left tpl=1", "2 right tpl=2"}
            << QByteArray("book_7_Тест.json, разворот 0: «crossPageFrames» не список — кадры разворота пропущены");
    }
    void values_that_are_not_lists_warn_instead_of_failing()
    {
        QFETCH(QByteArray, book);
        QFETCH(QStringList, pages);
        QFETCH(QByteArray, warning);
        std::vector<std::string> warnings;
        QCOMPARE(read_summary(book.constData(), &warnings), pages);
        QCOMPARE(warnings, std::vector<std::string>{warning.toStdString()});
    }

    // Values pass through unconverted (x stays the text "12.5") and absent ones become null.
    // Exceptions are a null image, which becomes an empty object, isVignette, which becomes true
    // or false ("да" is true, 0 is false), and frameIndex, filled in from the position. The key
    // "extra" is left out.
    void frame_fields_are_taken_over()
    {
        Json book = parse(R"({"format": "21x21", "spreads": [{"left": {"pageId": 1, "frames": [
            {"filename": "a.jpg", "x": "12.5", "w": 40, "image": null, "isVignette": "да", "absPath": "/p/a.jpg",
             "orientation": "portrait", "extra": 1},
            {"filename": "b.jpg", "isVignette": 0, "image": {"scale": 2}}]}}]})");
        std::vector<Json> pages = read_pages(book);
        QCOMPARE(pages.size(), std::size_t(1));
        const Json expected = parse(R"({"pageIndex": 1, "spreadIndex": 0, "side": "left", "template": 1, "texts": [],
            "files": [
              {"frameIndex": 0, "filename": "a.jpg", "orientation": "portrait", "x": "12.5", "y": null, "w": 40,
               "h": null, "rotation": null, "frameRotation": null, "image": {}, "isVignette": true,
               "absPath": "/p/a.jpg"},
              {"frameIndex": 1, "filename": "b.jpg", "orientation": null, "x": null, "y": null, "w": null, "h": null,
               "rotation": null, "frameRotation": null, "image": {"scale": 2}, "isVignette": false, "absPath": null}],
            "format": "21x21"})");
        QCOMPARE(QString::fromStdString(pages[0].dump()), QString::fromStdString(expected.dump()));
        Json no_format = parse(R"({"spreads": [{"left": {"pageId": 1}}]})");
        QVERIFY(read_pages(no_format)[0]["format"].is_null());
    }

    // A number is cut toward zero and a boolean counts as 1 or 0, but a text must be a whole
    // number, with blanks around it allowed: 7.9 gives 7, while "2.5" gives the default.
    void as_int_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("expected"); // -999: the default
        QTest::newRow("null") << QByteArray("null") << -999;
        QTest::newRow("empty text") << QByteArray("\"\"") << -999;
        QTest::newRow("blank text") << QByteArray("\"  \"") << -999;
        QTest::newRow("text with blanks") << QByteArray("\" 7 \"") << 7;
        QTest::newRow("signed text") << QByteArray("\"-3\"") << -3;
        QTest::newRow("cut toward zero") << QByteArray("7.9") << 7;
        QTest::newRow("negative cut") << QByteArray("-2.5") << -2;
        QTest::newRow("true") << QByteArray("true") << 1;
        QTest::newRow("false") << QByteArray("false") << 0;
        QTest::newRow("fraction text") << QByteArray("\"2.5\"") << -999;
        QTest::newRow("letters") << QByteArray("\"7a\"") << -999;
        QTest::newRow("list") << QByteArray("[1]") << -999;
        QTest::newRow("object") << QByteArray("{}") << -999;
    }
    void as_int()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        // The value -999 marks rows where nothing can be read; for those, the call without a
        // default has to return no value.
        QCOMPARE(_as_int(Json::parse(value.toStdString()), -999), std::optional<std::int64_t>(expected));
        if (expected == -999)
            QVERIFY(!_as_int(Json::parse(value.toStdString())));
    }

    // Only what follows the last slash or backslash is looked up, directly in the photo folder. So
    // "sub/A.JPG" finds the folder's own A.JPG and not the one in sub, and "../secret.jpg" finds
    // nothing although secret.jpg exists one level up.
    void photo_lookup_stays_inside_the_photo_folder_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("found"); // the file in the photo folder, "" for none
        QTest::newRow("bare name") << QByteArray("A.JPG") << "A.JPG";
        QTest::newRow("cyrillic with a space") << QByteArray("Мама и я.jpg") << "Мама и я.jpg";
        QTest::newRow("other letter case") << QByteArray("a.jpg") << "";
        QTest::newRow("empty") << QByteArray("") << "";
        QTest::newRow("dot") << QByteArray(".") << "";
        QTest::newRow("dot dot") << QByteArray("..") << "";
        QTest::newRow("folder and backslash: its last part") << QByteArray("sub\\A.JPG") << "A.JPG";
        QTest::newRow("folder and slash: its last part") << QByteArray("sub/A.JPG") << "A.JPG";
        QTest::newRow("windows path: its last part") << QByteArray("C:\\Users\\Мама\\A.JPG") << "A.JPG";
        QTest::newRow("climbing out") << QByteArray("../secret.jpg") << "";
        QTest::newRow("ends in a folder") << QByteArray("sub/..") << "";
        QTest::newRow("trailing slash") << QByteArray("A.JPG/") << "";
        QTest::newRow("control character") << QByteArray("A.JPG\n") << "";
        // The path returned is that of the link, not of its target.
        QTest::newRow("link to a file outside: followed") << QByteArray("link.jpg") << "link.jpg";
        QTest::newRow("dangling link") << QByteArray("dangling.jpg") << "";
        QTest::newRow("link to a folder") << QByteArray("folder_link.jpg") << "";
        QTest::newRow("a folder of that name") << QByteArray("folder.jpg") << "";
        QTest::newRow("missing") << QByteArray("нет.jpg") << "";
    }
    void photo_lookup_stays_inside_the_photo_folder()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, found);
        const fs::path photos = dir() / "photos";
        idml_test::write_bytes(photos / "A.JPG", "x");
        idml_test::write_bytes(photos / "Мама и я.jpg", "x");
        idml_test::write_bytes(photos / "sub" / "A.JPG", "x");
        idml_test::write_bytes(dir() / "secret.jpg", "x");
        fs::create_directories(photos / "folder.jpg");
        // The function runs for each row in the same folder, so from the second row on the links
        // exist already; the error code takes that in without an exception.
        std::error_code ec;
        fs::create_symlink(dir() / "secret.jpg", photos / "link.jpg", ec);
        fs::create_symlink(dir() / "gone.jpg", photos / "dangling.jpg", ec);
        fs::create_directory_symlink(photos / "sub", photos / "folder_link.jpg", ec);
        // The working folder holds a file of the name too: it is never used.
        fs::path old = fs::current_path();
        fs::current_path(photos / "sub");
        auto got = _photo_path(photos, std::string_view(name.constData(), static_cast<std::size_t>(name.size())));
        // Restored before the checks, because a failing QCOMPARE returns at once and would leave
        // later tests in the wrong folder.
        fs::current_path(old);
        QCOMPARE(got.has_value(), !found.isEmpty());
        if (got)
            QCOMPARE(*got, photos / core::files::from_utf8(found.toStdString()));
    }

    // A number is looked up by its digits as a name; null, a list and a boolean give no path.
    void photo_lookup_of_draft_values()
    {
        const fs::path photos = dir() / "values";
        idml_test::write_bytes(photos / "123", "x");
        QCOMPARE(_photo_path(photos, Json(123)), std::optional<fs::path>(photos / "123"));
        QVERIFY(!_photo_path(photos, Json()));
        QVERIFY(!_photo_path(photos, Json::array({"123"})));
        QVERIFY(!_photo_path(photos, Json(true)));
        // A full path stands for its last part, in the photo folder.
        QCOMPARE(_photo_path(photos, Json("/elsewhere/123")), std::optional<fs::path>(photos / "123"));
    }

    // Ties the reader to the files make_print_run writes. The expected lists stand in the order of
    // its drafts: books 1, 2 and 10.
    void fixture_drafts_give_the_expected_pages()
    {
        idml_test::PrintRun run = idml_test::make_print_run(dir() / "run");
        const QList<QStringList> expected{
            {"1 left tpl=1 0:001.jpg", "2 right tpl=2 0:002.jpg 1:003.jpg texts=1", "3 spread tpl=7 0:005.png",
             "5 spread tpl=null 0:009.jpg", "7 left tpl=4 0:004.jpg", "8 right tpl=5 0:001.jpg"},
            {"1 left tpl=1 0:004.jpg 1:нет такого.jpg", "2 right tpl=2", "3 left tpl=2 0:002.jpg",
             "4 right tpl=1 0:005.png"},
            {"1 left tpl=1 0:Мама и я.jpg", "2 right tpl=1 0:004.jpg"},
        };
        QCOMPARE(run.drafts.size(), std::size_t(3));
        for (std::size_t i = 0; i < run.drafts.size(); ++i) {
            WarningCollector warnings;
            auto text = core::files::read_file(run.drafts[i]);
            QVERIFY(text);
            QVERIFY(!text->ends_with("\n"));
            Json draft = Json::parse(*text);
            std::vector<Json> pages = read_pages(normalize_book(draft), run.drafts[i].filename().string());
            QCOMPARE(summary(pages), expected[static_cast<qsizetype>(i)]);
            QVERIFY(warnings.lines().empty());
            for (const Json& p : pages)
                for (const Json& f : p["files"]) {
                    // One name is never written, and 009.jpg lies in the vignette folder. The
                    // third book's 004.jpg is found although its absPath points elsewhere, since
                    // the lookup gets only the name.
                    const bool should_exist = f["filename"] != run.missing_photo && f["filename"] != "009.jpg";
                    QCOMPARE(_photo_path(run.photos_dir, f["filename"]).has_value(), should_exist);
                }
        }
        Json first = Json::parse(*core::files::read_file(run.drafts[0]));
        // The control character has to survive writing and reading; JSON allows it in a text only
        // as an escape.
        QCOMPARE(first["comment"].get<std::string>(), std::string("Спасибо!\nСделайте, пожалуйста, \a поярче"));
        // Records 3 and 2 are the vignette and the photo across a spread. Frames of such spreads
        // carry a crossPage key, which the single-page frames in frame_fields_are_taken_over do
        // not have.
        QCOMPARE(read_pages(first)[3]["files"][0]["isVignette"], Json(true));
        QCOMPARE(read_pages(first)[2]["files"][0]["crossPage"], Json(true));
    }
};

// A core application is enough, as nothing here opens a window. The class is declared in a source
// file, so its moc output has to be included below.
QTEST_GUILESS_MAIN(TestBookReader)
#include "test_book_reader.moc"
