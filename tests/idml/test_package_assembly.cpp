/*
 * Builds IDML packages with _build_idml from hand-made page records and covers, then reads the
 * written file back and checks its entries, document map, preferences, printed text and warnings.
 * The smaller steps, rewriting the document map and the preferences, are tested on short XML
 * strings first. The last part works like the print-run driver: build_print_run turns a fixture's
 * drafts into one package inside the temporary folder. The Scribus test opens that same file, so
 * it depends on the fixture test having run before it. All tests share one temporary folder and
 * therefore write under different names.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "core/file_ops.h"
#include "core/stdout_capture.h"
#include "idml_checker.h"
#include "idml_fixture.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/cover_lookup.h"
#include "idml_generator/cover_spread.h"
#include "idml_generator/package_assembly.h"
#include "idml_generator/package_io.h"
#include "idml_generator/warnings.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// Entries by name, for looking up contents. The map sorts the names and keeps only the first of
// two equal ones, so tests of order or repetition use names_of instead.
std::map<std::string, std::string> entries_of(const fs::path& package)
{
    std::map<std::string, std::string> out;
    // The loop variable is a non-const reference so that the data can be moved out. The name is
    // copied.
    for (PackageEntry& e : read_idml_entries(package))
        out.emplace(e.name, std::move(e.data));
    return out;
}

// Entry names in package order, repeats included.
std::vector<std::string> names_of(const fs::path& package)
{
    std::vector<std::string> out;
    for (const PackageEntry& e : read_idml_entries(package))
        out.push_back(e.name);
    return out;
}

// A page record as the print-run driver hands it on.
Json record(std::int64_t spread, std::int64_t page_index, const char* side, Json files = Json::array())
{
    // The template number is set to the page number, which is why the printed log shows page 5 as
    // tpl5. Files and texts default to empty arrays, giving a page with no frames.
    return Json{{"pageIndex", page_index}, {"spreadIndex", spread},     {"side", side},
                {"template", page_index},  {"files", std::move(files)}, {"texts", Json::array()}};
}

// One book of `spreads` two-page spreads, numbered on from `first_spread`.
void add_book(std::vector<Json>& pages, int spreads, std::int64_t& next_spread)
{
    // next_spread belongs to the caller and runs on over several calls, so the spreads of a second
    // book never share a number with those of the first.
    for (int s = 0; s < spreads; ++s, ++next_spread) {
        // Page numbers follow from what the list already holds: with 4 pages in it, the next
        // spread gets pages 5 and 6.
        const std::int64_t index = static_cast<std::int64_t>(pages.size()) + 1;
        pages.push_back(record(next_spread, index, "left"));
        pages.push_back(record(next_spread, index + 1, "right"));
    }
}

// A cover spread the cover builder made, with a note story.
CoverSpread cover_at(std::int64_t position, int book)
{
    // The book number goes into the note, so a test can tell from a story's text which cover it
    // came from.
    CoverData data;
    data.note = "Покупатель: " + std::to_string(book);
    auto built = _build_cover_spread(idml_test::staged_file("cover.idml"), data, book, false);
    return CoverSpread{position, built->src, built->xml, built->stats.stories};
}

std::string spread_page_self(const std::string& xml)
{
    // The limit of 1 stops at the first Page, the one a section's PageStart is compared with.
    // Without a Page the result is an empty string.
    auto v = tag_attr_values(xml, "Page", "Self", 1);
    return v.empty() ? std::string() : std::string(v.front());
}

QStringList lines_of(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const std::string& w : lines)
        out << QString::fromStdString(w);
    return out;
}

// What the print-run driver does with a print run's drafts: read each book,
// place its vignette, build its cover, number its pages and spreads on
// across the books, then assemble the package.
fs::path build_print_run(const idml_test::PrintRun& run, const fs::path& out)
{
    const fs::path tpl = idml_test::staged_file("template_21x21.idml");
    // The result is dereferenced further down, so the staged files must include a cover template
    // that this lookup finds.
    const OptPath cover_tpl = _resolve_cover_template(tpl);
    std::vector<Json> all;
    std::vector<CoverSpread> covers;
    // These counters run across all books. Pages and spreads are numbered from 1, while interior
    // starts at 0 because it counts the spreads already placed, which is a cover's position.
    std::int64_t next_index = 1, next_spread = 1, interior = 0;
    for (std::size_t book_no = 0; book_no < run.drafts.size(); ++book_no) {
        const std::string name = core::files::to_utf8(run.drafts[book_no].filename());
        const Json parsed = Json::parse(*core::files::read_file(run.drafts[book_no]));
        // The parsed document stays in a named variable because book may refer into it.
        const Json& book = normalize_book(parsed);
        std::vector<Json> pages = read_pages(book, name);
        // A book without pages takes no page or spread numbers and gets no cover, but book_no
        // still advances. Cover numbers thus follow the place in the draft list, not the count of
        // covers built.
        if (pages.empty())
            continue;
        // This must come before the copies below are made, since only what is in pages by then
        // reaches the package. The pages still carry the book's own numbers here.
        _apply_vignette_paths(book, pages, run.vignette_path, run.vignette_dir, run.photos_dir, name);
        // Maps the book's own spread numbers to numbers for the whole run. The counter moves only
        // when a number is first seen: after a book of 4 spreads, pages with spreads 1, 1, 2, 2
        // become 5, 5, 6, 6.
        std::map<std::int64_t, std::int64_t> spread_map;
        for (const Json& p : pages)
            if (spread_map.try_emplace(p["spreadIndex"].get<std::int64_t>(), next_spread).second)
                ++next_spread;
        for (const Json& p : pages) {
            Json copy = p;
            copy["pageIndex"] = next_index++;
            copy["spreadIndex"] = spread_map.at(p["spreadIndex"].get<std::int64_t>());
            all.push_back(std::move(copy));
        }
        // The cover takes its position from interior before this book's spreads are added, which
        // puts it in front of the book. For books of 4, 2 and 1 spreads the positions are 0, 4 and
        // 6.
        const CoverData data = _cover_data_for_book(book, run.covers_dir, run.photos_dir);
        if (auto cover = _build_cover_spread(*cover_tpl, data, static_cast<std::int64_t>(book_no), false))
            covers.push_back({interior, cover->src, cover->xml, cover->stats.stories});
        // The map's size is the number of different spreads, not of pages. It is added even when
        // the book yielded no cover, or later covers would land too early.
        interior += static_cast<std::int64_t>(spread_map.size());
    }
    // The spread template is passed explicitly here; most other tests leave it out and rely on the
    // one beside the main template.
    return _build_idml(tpl, all, run.photos_dir, out, false, covers, idml_test::staged_file("spreads.idml"));
}

} // namespace

// The document map and preferences, and the assembly of whole packages on the
// shipped templates, up to the fixture print run opened in Scribus.
class TestPackageAssembly final : public QObject {
    Q_OBJECT

private:
    // The folder and everything built in it are removed when the test object is destroyed.
    QTemporaryDir _tmp;
    fs::path root() const { return fs::path(_tmp.path().toStdString()); }
    fs::path tpl() const { return idml_test::staged_file("template_21x21.idml"); }
    fs::path fixture_package() const
    {
        // Must stay the path that the fixture test writes to. That test compares the two, and the
        // Scribus test finds the package only through this one.
        return root() / "run" / "Галерея Весна" / "Заказы" / "Тираж" / "result_all.idml";
    }

private Q_SLOTS:
    // When this check fails, Qt Test runs none of the test functions, so no package is written to
    // an invalid folder.
    void initTestCase() { QVERIFY(_tmp.isValid()); }

    // ---- document map ------------------------------------------------------------

    void rebuild_designmap_data()
    {
        QTest::addColumn<QString>("map");
        QTest::addColumn<QStringList>("srcs");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        // New references are compared character by character: each opens with a line break and a
        // tab and has a blank before its closing slash.
        const QString refs = "\n\t<idPkg:Spread src=\"Spreads/a.xml\" />\n\t<idPkg:Spread src=\"Spreads/b.xml\" />";
        // The old references differ in indentation and in the blank before the slash, and all go
        // together with the whitespace before them. The lengths become 5 although two spreads are
        // listed, so the count comes from the argument and not from the list.
        QTest::newRow("replaced after the master spread")
            << "<Document>\n\t<idPkg:MasterSpread src=\"M.xml\"/>\n\t<idPkg:Spread src=\"Spreads/1.xml\" />\n"
               "\t<idPkg:Spread src=\"Spreads/2.xml\"/>\n  <idPkg:Spread src=\"Spreads/3.xml\" />\n"
               "\t<Section Self=\"s\" Length=\"3\" AlternateLayoutLength=\"3\" PageStart=\"p\" />\n</Document>"
            << QStringList{"Spreads/a.xml", "Spreads/b.xml"} << 5
            << "<Document>\n\t<idPkg:MasterSpread src=\"M.xml\"/>" + refs +
                   "\n\t<Section Self=\"s\" Length=\"5\" AlternateLayoutLength=\"5\" PageStart=\"p\" />\n</Document>";
        // Without an old reference nothing is touched: the new spread is not added and Length
        // stays 3 instead of becoming 5.
        QTest::newRow("no spread reference: unchanged")
            << "<Document>\n\t<Section Length=\"3\" />\n</Document>" << QStringList{"Spreads/a.xml"} << 5
            << "<Document>\n\t<Section Length=\"3\" />\n</Document>";
        // The new references take the line break before the Section line, so no empty line remains
        // where the old one stood.
        QTest::newRow("no master: before the first Section line")
            << "<Document>\n\t<idPkg:Spread src=\"Spreads/1.xml\" />\n\t<Section Length=\"1\" />\n</Document>"
            << QStringList{"Spreads/a.xml", "Spreads/b.xml"} << 2
            << "<Document>" + refs + "\n\t<Section Length=\"2\" />\n</Document>";
        QTest::newRow("no master: before DocumentUser")
            << "<Document>\n\t<idPkg:Spread src=\"Spreads/1.xml\" />\n\t<DocumentUser Self=\"u\" />\n</Document>"
            << QStringList{"Spreads/a.xml"} << 1
            << "<Document>\n\t<idPkg:Spread src=\"Spreads/a.xml\" />\n\t<DocumentUser Self=\"u\" />\n</Document>";
        // With neither a master spread, a Section nor a DocumentUser, the end tag is the last
        // place left.
        QTest::newRow("no place: before the end tag")
            << "<Document><idPkg:Spread src=\"Spreads/1.xml\" /></Document>" << QStringList{"Spreads/a.xml"} << 1
            << "<Document>\n\t<idPkg:Spread src=\"Spreads/a.xml\" /></Document>";
        // Only self-closed references count as old ones to take out. The one written with an end
        // tag stays and now follows the new reference.
        QTest::newRow("a reference with an end tag is not removed")
            << "<Document><idPkg:MasterSpread src=\"M\" /><idPkg:Spread src=\"Spreads/1.xml\"></idPkg:Spread>"
               "</Document>"
            << QStringList{"Spreads/a.xml"} << 1
            << "<Document><idPkg:MasterSpread src=\"M\" />\n\t<idPkg:Spread src=\"Spreads/a.xml\" />"
               "<idPkg:Spread src=\"Spreads/1.xml\"></idPkg:Spread></Document>";
        // An empty source list still removes the old reference and sets the lengths. A missing
        // AlternateLayoutLength is not added, and a Section with an end tag is changed like a
        // self-closed one.
        QTest::newRow("two sections, one without alternate length")
            << "<Document><idPkg:MasterSpread src=\"M\" /><idPkg:Spread src=\"Spreads/1.xml\" />"
               "<Section Length=\"1\" /><Section Length=\"1\" AlternateLayoutLength=\"1\"></Section></Document>"
            << QStringList{} << 7
            << "<Document><idPkg:MasterSpread src=\"M\" /><Section Length=\"7\" />"
               "<Section Length=\"7\" AlternateLayoutLength=\"7\"></Section></Document>";
    }
    void rebuild_designmap()
    {
        QFETCH(QString, map);
        QFETCH(QStringList, srcs);
        QFETCH(int, count);
        QFETCH(QString, expected);
        std::vector<std::string> list;
        for (const QString& s : srcs)
            list.push_back(s.toStdString());
        // The namespace has to be spelled out: inside the class the plain name finds this test
        // slot, which hides the function under test.
        QCOMPARE(QString::fromStdString(idml::rebuild_designmap(map.toStdString(), list, count)), expected);
    }

    void add_story_list_data()
    {
        QTest::addColumn<QString>("map");
        QTest::addColumn<QString>("expected");
        // The same two story ids are used in every row, so each expected text ends its references
        // with this pair.
        const QString refs = "\n\t<idPkg:Story src=\"Stories/Story_uTs1.xml\" />\n\t<idPkg:Story "
                             "src=\"Stories/Story_uTs2.xml\" />";
        // The list already ends in a blank, and no second one may appear before uTs1.
        QTest::newRow("appended to a list with a blank")
            << "<Document StoryList=\"lvBacking \" Self=\"d\">\n\t<idPkg:Spread src=\"a\" />\n</Document>"
            << "<Document StoryList=\"lvBacking uTs1 uTs2\" Self=\"d\">\n\t<idPkg:Spread src=\"a\" />" + refs +
                   "\n</Document>";
        // An empty list must not gain a leading blank. The references go after the last Spread,
        // not after the first.
        QTest::newRow("empty list")
            << "<Document StoryList=\"\">\n\t<idPkg:Spread src=\"a\" />\n\t<idPkg:Spread src=\"b\" />\n</Document>"
            << "<Document StoryList=\"uTs1 uTs2\">\n\t<idPkg:Spread src=\"a\" />\n\t<idPkg:Spread src=\"b\" />" + refs +
                   "\n</Document>";
        // The missing attribute is put in front of Self, and the references follow the Spread with
        // no line break added before the end tag.
        QTest::newRow("no list: first attribute")
            << "<Document Self=\"d\"><idPkg:Spread src=\"a\" /></Document>"
            << "<Document StoryList=\"uTs1 uTs2\" Self=\"d\"><idPkg:Spread src=\"a\" />" + refs + "</Document>";
        // An id that is already listed is added again, giving uTs1 twice. With no Spread to
        // follow, a line break separates the references from the end tag.
        QTest::newRow("no spread reference: before the end tag")
            << "<Document StoryList=\"uTs1\"></Document>"
            << "<Document StoryList=\"uTs1 uTs1 uTs2\">" + refs + "\n</Document>";
    }
    void add_story_list()
    {
        QFETCH(QString, map);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(_add_story_list(map.toStdString(), {"uTs1", "uTs2"})), expected);
        // With no stories the map comes back unchanged in every row, even where StoryList is
        // missing or empty.
        QCOMPARE(QString::fromStdString(_add_story_list(map.toStdString(), {})), map);
    }

    void single_page_preferences()
    {
        // The second element also has FacingPages and must keep its value, which shows that the
        // change is limited to DocumentPreference.
        EntryMap raw{{"Resources/Preferences.xml",
                      "<idPkg:Preferences>\n\t<DocumentPreference PageHeight=\"1\" PageWidth=\"2\" "
                      "FacingPages=\"true\" />\n\t<X FacingPages=\"true\" />\n</idPkg:Preferences>"}};
        // Width comes before height in the call, the reverse of their order in the XML. The values
        // are 406 and 203 mm in points: 406 / 25.4 * 72 = 1150.866 and 203 / 25.4 * 72 = 575.433.
        _set_document_single_pages(raw, 1150.866, 575.433);
        QCOMPARE(raw.at("Resources/Preferences.xml"),
                 std::string("<idPkg:Preferences>\n\t<DocumentPreference PageHeight=\"575.433\" "
                             "PageWidth=\"1150.866\" FacingPages=\"false\" />\n\t<X FacingPages=\"true\" />\n"
                             "</idPkg:Preferences>"));
        // Attributes that are absent are not added, and a whole number is written without
        // decimals.
        EntryMap partial{{"Resources/Preferences.xml", "<DocumentPreference PageWidth=\"2\">"}};
        _set_document_single_pages(partial, 10, 20);
        QCOMPARE(partial.at("Resources/Preferences.xml"), std::string("<DocumentPreference PageWidth=\"10\">"));
        // A package without preferences is left as it is, with no new entry.
        EntryMap none{{"a", "b"}};
        _set_document_single_pages(none, 10, 20);
        QCOMPARE(none.size(), std::size_t(1));
    }

    // ---- assembly ---------------------------------------------------------------------

    void spreads_in_numeric_order()
    {
        // Spread numbers 5, 2, 2 and 9; the right page of spread 2 comes first.
        const std::vector<Json> pages{record(5, 9, "left"), record(2, 6, "right"), record(2, 5, "left"),
                                      record(9, 19, "left")};
        const fs::path out = root() / "order.idml";
        // The capture has to exist before the build starts. This call leaves the verbose argument
        // at its default, which prints a line for each spread.
        StdoutCapture capture;
        QCOMPARE(_build_idml(tpl(), pages, root(), out), out);
        const QString printed = QString::fromStdString(capture.text());
        // Spreads 2, 5 and 9 become files 0, 1 and 2, and page 5 is listed before page 6 although
        // its record came later. All four pages count as having no frames, since none of them
        // lists a file.
        QVERIFY2(printed.startsWith("  Spreads/spreadNew0.xml: left<-tpl5(0 фото), right<-tpl6(0 фото)\n"
                                    "  Spreads/spreadNew1.xml: left<-tpl9(0 фото)\n"
                                    "  Spreads/spreadNew2.xml: left<-tpl19(0 фото)\n"
                                    "[idml] разворотов: 3, страниц: 4, фото в book.json: 0, вставлено: 0, страниц "
                                    "без фреймов: 4\n"),
                 qPrintable(printed));
        QVERIFY(printed.endsWith("[idml] готово: " + QString::fromStdString(out.string()) + "\n"));
        const auto entries = entries_of(out);
        // File numbers start at 0 and page names at 1, so spreadNew0 holds the page named 1.
        for (int i = 0; i < 3; ++i) {
            const std::string& xml = entries.at("Spreads/spreadNew" + std::to_string(i) + ".xml");
            QVERIFY(xml.find("Name=\"" + std::to_string(i + 1) + "\"") != std::string::npos);
        }
        const auto dm = idml_test::summarize_designmap(entries.at("designmap.xml"));
        QCOMPARE(dm.spreads, (std::vector<std::string>{"Spreads/spreadNew0.xml", "Spreads/spreadNew1.xml",
                                                       "Spreads/spreadNew2.xml"}));
        QCOMPARE(dm.sections.size(), std::size_t(1));
        QCOMPARE(dm.sections[0].at("Length"), std::string("3"));
        // The section has to point at a page that exists in the first spread; its id carries that
        // spread's name.
        QCOMPARE(dm.sections[0].at("PageStart"), std::string("u5f01_spreadNew0"));
        // Non-facing pages of the spread's size; no template spread left.
        const std::string& prefs = entries.at("Resources/Preferences.xml");
        QVERIFY(prefs.find("PageHeight=\"575.433\" PageWidth=\"1150.866\"") != std::string::npos);
        QVERIFY(prefs.find("FacingPages=\"false\"") != std::string::npos);
        // The main template's own spread must not survive, or the package would hold an entry the
        // document map no longer refers to.
        QVERIFY(!entries.contains("Spreads/Spread_u2100.xml"));
        auto problems = idml_test::check_idml_package(out);
        QVERIFY2(problems.empty(), idml_test::describe_problems(problems).c_str());
    }

    void spread_numbers_from_page_numbers()
    {
        Json a = record(0, 1, "left"), b = record(0, 2, "right"), c = record(0, 3, "left"), d = record(0, 4, "x");
        // Three ways of giving no usable number: the key is absent, null, or absent again for a
        // later page. The fourth record gives its number as text.
        a.erase("spreadIndex");
        b["spreadIndex"] = nullptr;
        c.erase("spreadIndex");
        d["spreadIndex"] = "1"; // a numeric text
        const fs::path out = root() / "numbers.idml";
        _build_idml(tpl(), {a, b, c, d}, root(), out, false);
        const auto dm = idml_test::summarize_designmap(entries_of(out).at("designmap.xml"));
        // Four pages have to end up on two spreads, so the text value must not open a third one.
        QCOMPARE(dm.spreads.size(), std::size_t(2));
        QCOMPARE(dm.sections[0].at("Length"), std::string("2"));
    }

    void covers_in_front_of_each_book()
    {
        // Books of 5, 2, 2 and 9 spreads; a cover at each book's first
        // spread, one more at the very end and one out of range.
        std::vector<Json> pages;
        // The books share this counter, which gives 18 spreads in one unbroken numbering.
        std::int64_t next = 1;
        for (int spreads : {5, 2, 2, 9})
            add_book(pages, spreads, next);
        // A position is the number of interior spreads in front of the cover: 0, then 5, 5 + 2 =
        // 7, 7 + 2 = 9 and 9 + 9 = 18. Position 18 equals the total and is still valid, while 19
        // lies past the end.
        std::vector<CoverSpread> covers{cover_at(0, 0), cover_at(5, 1),  cover_at(7, 2),
                                        cover_at(9, 3), cover_at(18, 4), cover_at(19, 5)};
        const fs::path out = root() / "covers.idml";
        WarningCollector collector;
        StdoutCapture capture;
        _build_idml(tpl(), pages, root(), out, true, covers);
        // The printed figure counts the covers handed in, so it says 6 although only 5 are placed.
        // The sixth is dropped without a warning.
        QVERIFY(capture.text().find("[cover] разворотов обложки: 6\n") != std::string::npos);
        QVERIFY(collector.lines().empty());

        const auto entries = entries_of(out);
        const auto dm = idml_test::summarize_designmap(entries.at("designmap.xml"));
        std::vector<std::string> expected;
        // Interior spreads and covers are numbered separately: a cover in between does not shift
        // the spreadNew numbers.
        auto spread = [&](int i) { expected.push_back("Spreads/spreadNew" + std::to_string(i) + ".xml"); };
        auto cover = [&](int i) { expected.push_back("Spreads/spreadCover" + std::to_string(i) + ".xml"); };
        cover(0);
        for (int i = 0; i < 5; ++i)
            spread(i);
        cover(1);
        spread(5);
        spread(6);
        cover(2);
        spread(7);
        spread(8);
        cover(3);
        for (int i = 9; i < 18; ++i)
            spread(i);
        cover(4);
        QCOMPARE(dm.spreads, expected);
        QCOMPARE(dm.sections.size(), std::size_t(1));
        QCOMPARE(dm.sections[0].at("Length"), std::string("23")); // 18 spreads and the 5 placed covers
        // The document now opens with a cover, so the section must start at the cover's page and
        // not at the first interior page.
        QCOMPARE(dm.sections[0].at("PageStart"), spread_page_self(entries.at("Spreads/spreadCover0.xml")));
        // The cover out of range is not written, nor is its story.
        QVERIFY(!entries.contains("Spreads/spreadCover5.xml"));
        QVERIFY(!entries.contains("Stories/Story_uTsCover5.xml"));
        QCOMPARE(dm.stories.size(), std::size_t(5));
        // lvBacking is already in the template's list and stays in front of the new ids.
        QCOMPARE(dm.story_list, std::string("lvBacking uTsCover0 uTsCover1 uTsCover2 uTsCover3 uTsCover4"));
        // Entry order: the template's own entries, the spreads in document
        // order, the stories.
        const std::vector<std::string> names = names_of(out);
        QCOMPARE(names[0], std::string("mimetype"));
        QCOMPARE(names[1], std::string("designmap.xml"));
        const auto first_spread = std::find(names.begin(), names.end(), expected.front());
        // The spreads must form one unbroken run in the package, with no other entry between them.
        QVERIFY(std::equal(expected.begin(), expected.end(), first_spread));
        QVERIFY(names.back() == "Stories/Story_uTsCover4.xml");
        auto problems = idml_test::check_idml_package(out);
        QVERIFY2(problems.empty(), idml_test::describe_problems(problems).c_str());
    }

    void two_covers_first_and_entries_named_like_new_ones()
    {
        // A main template that also holds entries named like the template's
        // spreads in other letter cases and like a new story.
        std::vector<PackageEntry> entries = read_idml_entries(tpl());
        // The first name is expected to go and the second to stay: the extension is matched in any
        // letter case, the folder name only as written.
        entries.push_back({"Spreads/b.XML", "<x/>"});
        entries.push_back({"spreads/c.xml", "<x/>"});
        entries.push_back({"Stories/Story_uTsCover1.xml", "<old/>"});
        EntryMap raw;
        std::vector<std::string> names;
        // The names are collected separately because they carry the order in which write_idml
        // stores the entries.
        for (PackageEntry& e : entries) {
            names.push_back(e.name);
            raw[e.name] = std::move(e.data);
        }
        const fs::path main = root() / "tpl" / "template_21x21.idml";
        write_idml(main, names, raw);
        // The build below names no spread template, so one must stand beside the main template. It
        // is copied after write_idml, when the folder exists.
        fs::copy_file(idml_test::staged_file("spreads.idml"), main.parent_path() / "spreads.idml");

        std::vector<Json> pages;
        std::int64_t next = 1;
        add_book(pages, 1, next);
        const fs::path out = root() / "named.idml";
        // Both covers share position 0, so their order in this list decides: cover 1 comes before
        // cover 0. The file names follow the cover's own number, not its place.
        _build_idml(main, pages, root(), out, false, {cover_at(0, 1), cover_at(0, 0)});
        const std::vector<std::string> got = names_of(out);
        QVERIFY(std::find(got.begin(), got.end(), "Spreads/b.XML") == got.end());
        QVERIFY(std::find(got.begin(), got.end(), "spreads/c.xml") != got.end());
        const auto story = std::find(got.begin(), got.end(), "Stories/Story_uTsCover1.xml");
        QVERIFY(story < std::find(got.begin(), got.end(), "Spreads/spreadCover1.xml")); // at the template's place
        // The new story replaces the contents of the old entry where it stands; a second entry of
        // that name would make the package ambiguous.
        QCOMPARE(std::count(got.begin(), got.end(), "Stories/Story_uTsCover1.xml"), 1);
        const auto built = entries_of(out);
        QVERIFY(built.at("Stories/Story_uTsCover1.xml").find("Покупатель: 1") != std::string::npos);
        const auto dm = idml_test::summarize_designmap(built.at("designmap.xml"));
        QCOMPARE(dm.spreads, (std::vector<std::string>{"Spreads/spreadCover1.xml", "Spreads/spreadCover0.xml",
                                                       "Spreads/spreadNew0.xml"}));
    }

    void failures_write_nothing()
    {
        const fs::path out = root() / "kept.idml";
        // Every failing call below aims at this file. Its text is the marker that shows at the end
        // whether one of them wrote anything.
        core::files::write_file_atomic(out, "previous package");
        try {
            _build_idml(tpl(), {}, root(), out, false);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QCOMPARE(std::string(e.what()), std::string("нет страниц для сборки"));
        }
        // Only the main template is copied into this folder, so the search for a neighbouring
        // spreads.idml has to fail and name the full path it tried.
        const fs::path lone = root() / "lone" / "template_21x21.idml";
        idml_test::write_bytes(lone, *core::files::read_file(tpl()));
        try {
            _build_idml(lone, {record(1, 1, "left")}, root(), out, false);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QCOMPARE(std::string(e.what()), "не найден spreads.idml (пустой шаблон разворота 406×203), искали: " +
                                                (root() / "lone" / "spreads.idml").string());
        }
        // A relative spread template is looked for in the working folder, and named so.
        const fs::path working = fs::current_path();
        fs::current_path(root());
        std::string relative_error;
        try {
            _build_idml(tpl(), {record(1, 1, "left")}, root(), out, false, {}, fs::path("spreads.idml"));
        } catch (const std::runtime_error& e) {
            relative_error = e.what();
        }
        fs::current_path(working);
        // The system reports the working folder with symbolic links resolved, so the expected path
        // needs the canonical root to match on systems where the temporary folder is a link.
        QCOMPARE(relative_error, "не найден spreads.idml (пустой шаблон разворота 406×203), искали: " +
                                     (fs::canonical(root()) / "spreads.idml").string());
        // A record with a side but no page number must also fail before the output is replaced.
        QVERIFY_THROWS_EXCEPTION(std::exception, _build_idml(tpl(), {Json{{"side", "left"}}}, root(), out, false));
        QCOMPARE(*core::files::read_file(out), std::string("previous package"));
    }

    // A text colour the template defines stays; any other would point at no
    // swatch, and is set in black with a warning.
    void text_colours_the_template_lacks_become_black()
    {
        Json left = record(1, 1, "left");
        // One colour of each kind on the same page, so a single build shows both outcomes.
        left["texts"] = Json::array(
            {Json{{"text", "свой"}, {"color", "Color/uf8"}}, Json{{"text", "чужой"}, {"color", "Color/Красный"}}});
        WarningCollector collector;
        const fs::path out = root() / "colours.idml";
        _build_idml(tpl(), {left, record(1, 2, "right")}, root(), out, false);
        // Comparing the whole list also proves that the known colour caused no warning.
        QCOMPARE(lines_of(collector.lines()),
                 QStringList({"цвет текста не задан в шаблоне: Color/Красный — взят Color/Black"}));
        // The stories are joined because the test does not depend on which file holds which text.
        std::string stories;
        for (const auto& [name, data] : entries_of(out))
            if (name.starts_with("Stories/"))
                stories += data;
        QVERIFY(stories.find("FillColor=\"Color/uf8\"") != std::string::npos);
        QVERIFY(stories.find("FillColor=\"Color/Black\"") != std::string::npos);
        auto problems = idml_test::check_idml_package(out);
        QVERIFY2(problems.empty(), idml_test::describe_problems(problems).c_str());
    }

    void quiet_build_prints_the_summary_only()
    {
        // Only a.jpg exists on disk; the other page names a file that is never created.
        const fs::path photo = root() / "p" / "a.jpg";
        idml_test::write_bytes(photo, idml_test::make_jpeg(20, 10));
        const std::vector<Json> pages{
            record(1, 1, "left", Json::array({Json{{"filename", "a.jpg"}, {"w", 50}, {"h", 50}}})),
            record(1, 2, "right", Json::array({Json{{"filename", "нет.jpg"}, {"w", 50}, {"h", 50}}}))};
        WarningCollector collector;
        StdoutCapture capture;
        _build_idml(tpl(), pages, root() / "p", root() / "quiet.idml", false);
        // The whole output is compared, so the spread lines and the closing line of the verbose
        // mode must be absent. Both pages have a frame, hence 0 without frames, but just one of
        // the 2 photos could be placed.
        QCOMPARE(capture.text(), std::string("[idml] разворотов: 1, страниц: 2, фото в book.json: 2, вставлено: 1, "
                                             "страниц без фреймов: 0\n"));
        // The warning for the single file comes first, the total after it.
        QCOMPARE(lines_of(collector.lines()),
                 QStringList({"нет файла фото: нет.jpg", "не вставлено фото: 1 (файл не найден или frameIndex вне "
                                                         "диапазона)"}));
    }

    // ---- the fixture print run -----------------------------------------------------------

    void fixture_print_run_builds_a_sound_package()
    {
        // The collector is created after the fixture and before the build, so it is in place for
        // everything build_print_run reports.
        const idml_test::PrintRun run = idml_test::make_print_run(root() / "run");
        WarningCollector collector;
        const fs::path out = build_print_run(run, run.tirage_dir / "result_all.idml");
        QCOMPARE(out, fixture_package());

        // Exactly the warnings the fixture provokes: its missing photo and
        // its absPath outside the photo folder.
        QCOMPARE(lines_of(collector.lines()),
                 QStringList({"нет файла фото: " + QString::fromStdString(run.missing_photo),
                              "absPath вне папки фото, фото ищется по имени: " +
                                  QString::fromStdString(run.outside_photo.string()),
                              "не вставлено фото: 1 (файл не найден или frameIndex вне диапазона)"}));

        auto problems = idml_test::check_idml_package(out);
        QVERIFY2(problems.empty(), idml_test::describe_problems(problems).c_str());

        const auto entries = entries_of(out);
        // 4 + 2 + 1 interior spreads and 3 covers make 10, the same figure the section length and
        // the Scribus test expect.
        const auto dm = idml_test::summarize_designmap(entries.at("designmap.xml"));
        // Books of 4, 2 and 1 spreads, each cover in front of its book.
        const std::vector<std::string> expected{
            "Spreads/spreadCover0.xml", "Spreads/spreadNew0.xml",   "Spreads/spreadNew1.xml", "Spreads/spreadNew2.xml",
            "Spreads/spreadNew3.xml",   "Spreads/spreadCover1.xml", "Spreads/spreadNew4.xml", "Spreads/spreadNew5.xml",
            "Spreads/spreadCover2.xml", "Spreads/spreadNew6.xml"};
        QCOMPARE(dm.spreads, expected);
        QCOMPARE(dm.sections.size(), std::size_t(1));
        QCOMPARE(dm.sections[0].at("Length"), std::string("10"));
        QCOMPARE(dm.sections[0].at("PageStart"), spread_page_self(entries.at("Spreads/spreadCover0.xml")));
        // Stories: the text of book 1 and the notes of books 1, 2 and 3.
        QCOMPARE(dm.stories, (std::vector<std::string>{"Stories/Story_uTs1.xml", "Stories/Story_uTsCover0.xml",
                                                       "Stories/Story_uTsCover1.xml", "Stories/Story_uTsCover2.xml"}));
        QVERIFY(entries.at("Stories/Story_uTsCover0.xml").find("поярче") != std::string::npos);
        // XML 1.0 does not allow the bell character, so a note must not carry one into its story.
        QVERIFY(entries.at("Stories/Story_uTsCover0.xml").find('\a') == std::string::npos);

        // Every placed image links its photo: the gallery's photos, the
        // printable cover in its covers folder and the vignette file.
        int links = 0, vignette = 0;
        // All entries are searched, since links occur in interior spreads as well as in cover
        // spreads.
        for (const auto& [name, xml] : entries) {
            for (std::string_view uri : tag_attr_values(xml, "Link", "LinkResourceURI")) {
                const fs::path p = idml_test::path_of_file_uri(std::string(uri));
                ++links;
                // Paths are compared by their text, so the expected one is made canonical first.
                // The vignette is told apart because it need not lie in the photo folder, where
                // all other links must point.
                if (p == fs::weakly_canonical(run.vignette_path))
                    ++vignette;
                else
                    QVERIFY2(core::files::is_inside(p, run.photos_dir), p.c_str());
            }
        }
        QCOMPARE(links, 12 + 3); // 12 of the 13 frames, the artwork and two windows of book 1
        QCOMPARE(vignette, 1);
        // The artwork's id carries the cover number, which keeps it distinct from the same object
        // on other covers.
        QCOMPARE(entries.at("Spreads/spreadCover0.xml").find("Self=\"cover0_art\"") != std::string::npos, true);
    }

    void fixture_package_opens_in_scribus()
    {
        // Qt Test runs the slots in the order they are declared, so the package normally exists by
        // now. When this test is run alone, or the build failed, it is skipped.
        if (!fs::exists(fixture_package()))
            QSKIP("the fixture package was not built");
        // With the variable unset the path starts at the file system root, the script is not found
        // there, and the test is skipped.
        const QString script = qEnvironmentVariable("LUMIVAST_TEST_SOURCE_DIR") + "/tests/idml/open_in_scribus.sh";
        if (!QFileInfo::exists(script))
            QSKIP("open_in_scribus.sh not found (run through CTest)");
        QProcess scribus;
        // Error output is merged in, so that the report shown on failure contains it too.
        scribus.setProcessChannelMode(QProcess::MergedChannels);
        // The argument joins the file, the page count and the page size. The size matches the
        // spread in inches: 1150.866 / 72 = 15.984 and 575.433 / 72 = 7.992.
        scribus.start(script, {QString::fromStdString(fixture_package().string()) + "@10@15.984x7.992"});
        // The limit is 400 seconds. The wait also returns false when the script could not be
        // started.
        QVERIFY(scribus.waitForFinished(400000));
        const QByteArray report = scribus.readAll();
        // Exit code 77 means skipped, a common convention of test tools; the script's output then
        // serves as the reason.
        if (scribus.exitCode() == 77)
            QSKIP(report.trimmed().constData());
        QVERIFY2(scribus.exitCode() == 0, report.constData());
        // A zero exit code is not enough: the report must also state that the document opened with
        // all 10 pages.
        QVERIFY(report.contains("opened True pages=10"));
        qInfo("%s", report.constData());
    }
};

// This main function creates no GUI application, so the tests need no display. The moc file is
// included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestPackageAssembly)
#include "test_package_assembly.moc"
