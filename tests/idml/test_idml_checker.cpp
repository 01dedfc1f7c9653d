/*
 * Tests the package checker by breaking a good package in one way at a time. Each row names a
 * fault number and a piece of the expected message; the test reads the staged template, confirms
 * that it has no problems, plants the fault by editing entry text in memory, and looks for the
 * message in what check_idml_entries reports. A final test goes the other way: a properly listed
 * story and a link to an existing photo must raise nothing. The edits rely on exact text in the
 * template, so a change to the template can require a change here.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "idml_checker.h"
#include "idml_fixture.h"
#include "idml_generator/package_io.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// Gives the entry's data by reference, so callers edit the package in place. A name that is not
// there throws rather than yielding empty text.
std::string& entry(std::vector<PackageEntry>& entries, const std::string& name)
{
    for (PackageEntry& e : entries)
        if (e.name == name)
            return e.data;
    throw std::runtime_error("no entry " + name);
}

// Changes the first occurrence and leaves later ones alone. Missing text throws, because otherwise
// the fault would not be planted and the test would run on an unchanged package.
void replace_once(std::string& text, const std::string& from, const std::string& to)
{
    auto at = text.find(from);
    if (at == std::string::npos)
        throw std::runtime_error("not found: " + from);
    text.replace(at, from.size(), to);
}

// The style, colour and font named here must exist in the template, since the passing test expects
// no unresolved reference. The id uTs1 has to agree with the entry name and with the StoryList
// word that add_story writes.
const std::string STORY = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                          "<idPkg:Story xmlns:idPkg=\"http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging\" "
                          "DOMVersion=\"20.4\"><Story Self=\"uTs1\"><ParagraphStyleRange AppliedParagraphStyle="
                          "\"ParagraphStyle/$ID/NormalParagraphStyle\"><CharacterStyleRange AppliedCharacterStyle="
                          "\"CharacterStyle/$ID/[No character style]\" FillColor=\"Color/Black\"><Properties>"
                          "<AppliedFont type=\"string\">Myriad Pro</AppliedFont></Properties><Content>a</Content>"
                          "</CharacterStyleRange></ParagraphStyleRange></Story></idPkg:Story>";

// A story is tied in at three places: its own entry, a Story element in the design map and the
// StoryList attribute. With listed false the last is left out, which is the fault of case 8.
void add_story(std::vector<PackageEntry>& entries, bool listed)
{
    entries.push_back({"Stories/Story_uTs1.xml", STORY});
    // Looked up after the push_back, since growing the vector can move the entries and leave an
    // earlier reference dangling.
    std::string& dm = entry(entries, "designmap.xml");
    replace_once(dm, "\t<idPkg:BackingStory",
                 "\t<idPkg:Story src=\"Stories/Story_uTs1.xml\" />\n\t<idPkg:BackingStory");
    if (listed)
        replace_once(dm, "StoryList=\"lvBacking\"", "StoryList=\"lvBacking uTs1\"");
}

// Puts an image into the first rectangle of the spread. The uF1 ids must not occur elsewhere in
// the package, or the checker would also report a repeated Self.
void add_link(std::vector<PackageEntry>& entries, const std::string& uri)
{
    replace_once(entry(entries, "Spreads/Spread_u2100.xml"), "</Rectangle>",
                 "<Image Self=\"uF1_img\"><Link Self=\"uF1_lnk\" LinkResourceURI=\"" + uri +
                     "\" /></Image></Rectangle>");
}

} // namespace

class TestIdmlChecker final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _tmp;

private Q_SLOTS:
    void each_fault_is_reported_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("problem");
        QTest::newRow("malformed xml") << 0 << "Spreads/Spread_u2100.xml is not well-formed XML";
        QTest::newRow("undeclared prefix") << 1 << "Resources/Graphic.xml is not well-formed XML";
        QTest::newRow("duplicate Self") << 2 << "Self \"u2121\" twice";
        QTest::newRow("unknown swatch") << 3 << "unresolved swatch \"Color/Nope\"";
        QTest::newRow("unknown layer") << 4 << "unresolved layer \"lvGone\"";
        QTest::newRow("unknown master") << 5 << "unresolved master spread \"lvOther\"";
        QTest::newRow("unknown style") << 6 << "unresolved style \"ObjectStyle/Nope\"";
        QTest::newRow("unknown font") << 7 << "unresolved font family \"Comic\"";
        QTest::newRow("story not listed") << 8 << "story \"uTs1\" is missing from StoryList";
        QTest::newRow("story list names no story") << 9 << "StoryList names \"uTs9\", which is no story";
        // The entry stays in the package and only the map forgets it; the next row is the reverse,
        // a map line without an entry.
        QTest::newRow("spread not in the map") << 10 << "entry \"Spreads/Spread_u2300.xml\" is referenced 0 times";
        QTest::newRow("map names a missing entry") << 11 << "names a missing entry \"Spreads/none.xml\"";
        QTest::newRow("link to a missing file") << 12 << "names no existing file";
        QTest::newRow("mimetype not first") << 13 << "the first entry is not the IDML mimetype";
        QTest::newRow("story file misnamed") << 14 << "holds story \"uTs1\"";
        QTest::newRow("unknown page starts the section") << 15 << "unresolved page \"uNope\"";
        // Length goes from 5 to 4 while the spreads are untouched, so the two counts in the
        // message differ by that one page.
        QTest::newRow("section shorter than the spreads")
            << 16 << "the sections number 4 pages, the listed spreads hold 5";
    }
    void each_fault_is_reported()
    {
        QFETCH(int, fault);
        QFETCH(QString, problem);
        // Read afresh for each row, so no fault carries over to the next.
        std::vector<PackageEntry> entries = read_idml_entries(idml_test::staged_file("template_21x21.idml"));
        // Without this check, a problem already in the template could pass for the planted one.
        QVERIFY(idml_test::check_idml_entries(entries).empty());
        std::string& s1 = entry(entries, "Spreads/Spread_u2100.xml");
        std::string& s2 = entry(entries, "Spreads/Spread_u2200.xml");
        std::string& dm = entry(entries, "designmap.xml");
        switch (fault) {
        case 0:
            replace_once(s1, "</Spread>", "</Sprad>");
            break;
        case 1:
            // The prefix x is bound to no namespace, which counts as malformed here just like the
            // broken end tag of case 0.
            replace_once(entry(entries, "Resources/Graphic.xml"), "<Swatch ", "<x:Swatch ");
            break;
        case 2:
            // Renames u2122 to u2121, an id already in use, so the same Self appears twice.
            replace_once(s2, "Self=\"u2122\"", "Self=\"u2121\"");
            break;
        case 3:
            replace_once(s2, "FillColor=\"Color/uf8\"", "FillColor=\"Color/Nope\"");
            break;
        case 4:
            replace_once(s2, "ItemLayer=\"lvLayer\"", "ItemLayer=\"lvGone\"");
            break;
        case 5:
            replace_once(s2, "AppliedMaster=\"lvMaster\"", "AppliedMaster=\"lvOther\"");
            break;
        case 6:
            replace_once(s2, "AppliedObjectStyle=\"ObjectStyle/$ID/[Normal Graphics Frame]\"",
                         "AppliedObjectStyle=\"ObjectStyle/Nope\"");
            break;
        case 7:
            replace_once(entry(entries, "Resources/Styles.xml"), ">Myriad Pro<", ">Comic<");
            break;
        case 8:
            // The entry and its map element are both added, leaving StoryList as the only place
            // without uTs1.
            add_story(entries, false);
            break;
        case 9:
            replace_once(dm, "StoryList=\"lvBacking\"", "StoryList=\"lvBacking uTs9\"");
            break;
        case 10:
            replace_once(dm, "\t<idPkg:Spread src=\"Spreads/Spread_u2300.xml\" />\n", "");
            break;
        case 11:
            replace_once(dm, "\t<Section", "\t<idPkg:Spread src=\"Spreads/none.xml\" />\n\t<Section");
            break;
        case 12:
            // The percent codes are UTF-8 for a Cyrillic folder name, so the address is well
            // formed and just the file is absent.
            add_link(entries, "file:/%D0%BD%D0%B5%D1%82/photo.jpg");
            break;
        case 13:
            // The mimetype must be the first entry; its content stays right and only its position
            // changes.
            std::swap(entries[0], entries[1]);
            break;
        case 14:
            add_story(entries, true);
            entries.back().name = "Stories/Story_uTs2.xml";
            replace_once(dm, "Stories/Story_uTs1.xml", "Stories/Story_uTs2.xml");
            break;
        case 15:
            replace_once(dm, "PageStart=\"u2101\"", "PageStart=\"uNope\"");
            break;
        case 16:
            replace_once(dm, " Length=\"5\"", " Length=\"4\"");
            break;
        }
        auto problems = idml_test::check_idml_entries(entries);
        const std::string all = idml_test::describe_problems(problems);
        // One edit may cause several problems, so the expected text is searched for in the whole
        // report, which is also shown on failure.
        QVERIFY2(all.find(problem.toStdString()) != std::string::npos, all.c_str());
    }

    void listed_stories_and_existing_links_pass()
    {
        std::vector<PackageEntry> entries = read_idml_entries(idml_test::staged_file("template_21x21.idml"));
        add_story(entries, true);
        // The spaces and Cyrillic letters make the checker decode the link before it can find the
        // file.
        const fs::path photo = fs::path(_tmp.path().toStdString()) / "Мама и я.jpg";
        idml_test::write_bytes(photo, idml_test::make_jpeg(4, 4));
        // The slash is excluded from the encoding, so the folders stay separate. The path is
        // absolute, which gives the form file:/ with one slash.
        add_link(entries, "file:" + QUrl::toPercentEncoding(QString::fromStdString(photo.string()), "/").toStdString());
        auto problems = idml_test::check_idml_entries(entries);
        QVERIFY2(problems.empty(), idml_test::describe_problems(problems).c_str());
        // The form with three slashes must lead to a plain path too, with %20 turned back into a
        // space.
        QCOMPARE(idml_test::path_of_file_uri("file:///tmp/a%20b.jpg"), fs::path("/tmp/a b.jpg"));
    }
};

QTEST_GUILESS_MAIN(TestIdmlChecker)
#include "test_idml_checker.moc"
