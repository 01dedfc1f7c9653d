/*
 * Checks the reading of a template package built in memory: its entry names, the spreads its
 * document map lists, the pages found on them and the items cut out for each page. Helpers write
 * the map and the spreads as text, and a Template is constructed from the resulting entries.
 * Parsing and text checks happen during that construction, so bad input fails there, and the later
 * calls look up pages and spreads in what was read. The order of the map matters throughout, since
 * it settles which spread wins a page number and which one is looked at first.
 */
#include <QtTest>

#include "idml_generator/template_package.h"
#include "idml_generator/warnings.h"

using namespace idml;

namespace {

// The map names a master spread ahead of the given refs, so each test also shows that such a
// reference is not taken for a spread. Order and duplicates in refs are kept.
std::string designmap(std::initializer_list<const char*> refs)
{
    std::string s = "<?xml version=\"1.0\"?>\n<Document Self=\"d\">\n"
                    "\t<idPkg:MasterSpread src=\"MasterSpreads/MasterSpread_m.xml\" />\n";
    for (const char* r : refs)
        s += std::string("\t<idPkg:Spread src=\"") + r + "\" />\n";
    return s + "</Document>";
}

// The path runs from 0 to w and from 0 to 50 in local coordinates and x is the shift, so the
// centre lies at x + w / 2: an x of -250 with the default width gives -200.
std::string rect(const char* self, double x, double w = 100, const char* extra = "")
{
    const std::string xs = std::to_string(x);
    const std::string ws = std::to_string(w);
    return std::string("<Rectangle Self=\"") + self + "\" ContentType=\"GraphicType\"" + extra +
           " ItemTransform=\"1 0 0 1 " + xs +
           " 0\"><Properties><PathGeometry><GeometryPathType><PathPointArray>"
           "<PathPointType Anchor=\"0 0\"/><PathPointType Anchor=\"0 50\"/>"
           "<PathPointType Anchor=\"" +
           ws + " 50\"/><PathPointType Anchor=\"" + ws +
           " 0\"/>"
           "</PathPointArray></GeometryPathType></PathGeometry></Properties></Rectangle>";
}

// Two facing pages 300 wide: page `left` from -300 to 0, page `right` from 0 to 300.
std::string spread(const char* self, const char* left, const char* right, const std::string& items)
{
    std::string s = std::string("<idPkg:Spread><Spread Self=\"") + self + "\" PageCount=\"2\">";
    if (left)
        s += std::string("<Page Self=\"") + self + "pl\" Name=\"" + left +
             "\" ItemTransform=\"1 0 0 1 -300 0\" GeometricBounds=\"0 0 400 300\"><Properties/></Page>";
    if (right)
        s += std::string("<Page Self=\"") + self + "pr\" Name=\"" + right +
             "\" ItemTransform=\"1 0 0 1 0 0\" GeometricBounds=\"0 0 400 300\"/>";
    return s + items + "</Spread></idPkg:Spread>";
}

// The page has no ItemTransform, unlike those of the two-page builder.
std::string single(const char* self, const char* name)
{
    return std::string("<idPkg:Spread><Spread Self=\"") + self + "\" PageCount=\"1\" BindingLocation=\"0\">" +
           "<Page Self=\"" + self + "p\" Name=\"" + name +
           "\" GeometricBounds=\"0 0 400 300\"/></Spread></idPkg:Spread>";
}

// The order of the entries stands for the order in the archive, which names() reports.
Template make(std::vector<PackageEntry> entries)
{
    return Template("in-memory.idml", std::move(entries));
}

} // namespace

class TestTemplatePackage final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reads_names_spreads_and_pages()
    {
        Template t = make({
            {"mimetype", "application/vnd.adobe.indesign-idml-package"},
            {"designmap.xml", designmap({"Spreads/a.xml", "Spreads/b.xml", "Spreads/a.xml"})},
            {"Spreads/b.xml", spread("b", "2", "5", "")},
            {"Spreads/a.xml", spread("a", nullptr, "1", "")},
            {"Spreads/a.xml", spread("a", "7", "2", "")}, // the later entry of a name wins
        });
        // A name that occurs twice is listed once. The spreads follow the document map, a before
        // b, and not the archive, where b comes first; the repeated reference to a is dropped.
        QCOMPARE(t.names(), (std::vector<std::string>{"mimetype", "designmap.xml", "Spreads/b.xml", "Spreads/a.xml"}));
        QCOMPARE(t.spread_srcs(), (std::vector<std::string>{"Spreads/a.xml", "Spreads/b.xml"}));
        // Page 2 stands in both spreads: the one the document map lists first wins.
        QCOMPARE(t.page_to_spread(), (std::map<std::int64_t, std::string>{
                                         {2, "Spreads/a.xml"}, {5, "Spreads/b.xml"}, {7, "Spreads/a.xml"}}));
        // Page 2 of the winning spread is its right page, 0 to 300. The number 1 appears just in
        // the overridden entry and so is missing from the map above.
        auto p = t.extract_page(2);
        QVERIFY(p);
        QCOMPARE(p->src, std::string("Spreads/a.xml"));
        QCOMPARE(p->x0, 0.0);
        QCOMPARE(p->x1, 300.0);
        QCOMPARE(p->width, 300.0);
        QCOMPARE(p->page_tag, std::string("<Page Self=\"apr\" Name=\"2\" ItemTransform=\"1 0 0 1 0 0\" "
                                          "GeometricBounds=\"0 0 400 300\"/>"));
        QCOMPARE(p->page_inner, std::string());
        auto left = t.extract_page(std::string_view("7"));
        QVERIFY(left);
        QCOMPARE(left->page_id, std::int64_t(7));
        QCOMPARE(left->page_inner, std::string("<Properties/>"));
        QCOMPARE(left->item_transform, (Transform{1, 0, 0, 1, -300, 0}));
        // A number that no page has gives an empty result, whereas text that is not a number
        // throws.
        QVERIFY(!t.extract_page(3));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, t.extract_page(std::string_view("drei")));
    }

    void missing_designmap_and_bad_text_fail()
    {
        try {
            make({{"mimetype", "x"}});
            QFAIL("no error");
        } catch (const TemplateError& e) {
            QCOMPARE(std::string(e.what()), std::string("designmap.xml не найден в шаблоне"));
        }
        // The byte FF never occurs in UTF-8, and C3 must be followed by a continuation byte, which
        // the slash is not. Both errors have to come from the constructor, as nothing else is
        // called.
        QVERIFY_THROWS_EXCEPTION(TemplateError, make({{"designmap.xml", "<Document \xFF/>"}}));
        QVERIFY_THROWS_EXCEPTION(
            TemplateError, make({{"designmap.xml", designmap({"Spreads/a.xml"})}, {"Spreads/a.xml", "<Page \xC3/>"}}));
    }

    void a_listed_spread_missing_from_the_archive_warns()
    {
        // The collector has to exist before the template is built, because the warning is raised
        // during construction.
        WarningCollector warnings;
        Template t = make({{"designmap.xml", designmap({"Spreads/gone.xml", "Spreads/one.xml"})},
                           {"Spreads/one.xml", single("o", "1")}});
        QCOMPARE(warnings.lines(), (std::vector<std::string>{"designmap ссылается на отсутствующий Spreads/gone.xml"}));
        // The missing spread stays in the list and just its text is unavailable, so a caller must
        // expect spread_text to throw for a listed name.
        QCOMPARE(t.spread_srcs().size(), std::size_t(2));
        QCOMPARE(t.page_to_spread().at(1), std::string("Spreads/one.xml"));
        QVERIFY_THROWS_EXCEPTION(MissingEntryError, t.spread_text("Spreads/gone.xml"));
        // The missing spread comes first: the single-page lookup fails on it.
        QVERIFY_THROWS_EXCEPTION(MissingEntryError, t.single_page_spread());
    }

    void master_spreads_and_maps_without_spreads()
    {
        Template t = make({{"designmap.xml", designmap({})}});
        QVERIFY(t.spread_srcs().empty());
        QVERIFY(t.page_to_spread().empty());
        QVERIFY(!t.extract_page(1));
        // With no spread to look at, both halves of the result are empty and nothing is thrown.
        auto [name, head] = t.single_page_spread();
        QVERIFY(!name && !head);
    }

    void single_page_spread_skips_empty_and_two_page_spreads()
    {
        Template t = make({{"designmap.xml", designmap({"Spreads/none.xml", "Spreads/two.xml", "Spreads/one.xml"})},
                           {"Spreads/none.xml", "<idPkg:Spread><Spread Self=\"n\"></Spread></idPkg:Spread>"},
                           {"Spreads/two.xml", spread("t", "1", "2", "")},
                           {"Spreads/one.xml", single("o", "3")}});
        // A spread without pages and one with two are passed over. The head is the opening Spread
        // tag alone, without the idPkg wrapper or the page.
        auto [name, head] = t.single_page_spread();
        QCOMPARE(name, std::optional<std::string>("Spreads/one.xml"));
        QCOMPARE(head, std::optional<std::string>("<Spread Self=\"o\" PageCount=\"1\" BindingLocation=\"0\">"));
    }

    // A page is found when its name is the plain decimal form of the number asked for. Zero and
    // negative numbers count, while "01" does not stand for 1.
    void page_names_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("asked");
        QTest::addColumn<bool>("found");
        QTest::newRow("zero") << QByteArray("0") << 0 << true;
        QTest::newRow("leading zero is not plain") << QByteArray("01") << 1 << false;
        QTest::newRow("roman numeral") << QByteArray("iv") << 4 << false;
        QTest::newRow("negative") << QByteArray("-1") << -1 << true;
    }
    void page_names()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, asked);
        QFETCH(bool, found);
        Template t =
            make({{"designmap.xml", designmap({"Spreads/s.xml"})}, {"Spreads/s.xml", single("s", name.constData())}});
        QCOMPARE(t.extract_page(asked).has_value(), found);
    }

    void items_are_cut_by_the_page_of_their_centre()
    {
        // The pages run from -300 to 0 and from 0 to 300. The Button is not a kind of item that
        // gets cut, and the rectangle nested in another rectangle is not listed separately, unlike
        // the one in the group. It goes along inside its parent.
        const std::string items = rect("r_left", -250) +    // centre -200: left page
                                  rect("r_right", 50) +     // centre 100: right page
                                  rect("r_near", 310, 20) + // centre 320: right, 20 pt off
                                  rect("r_far", 2000) +     // far out: first page (left)
                                  "<Group Self=\"g\" ItemTransform=\"1 0 0 1 0 0\">" + rect("r_in_group", 60) +
                                  "<TextFrame Self=\"tf\"><Properties><PathGeometry><GeometryPathType>"
                                  "<PathPointArray><PathPointType Anchor=\"-100 0\"/><PathPointType Anchor=\"-50 9\"/>"
                                  "</PathPointArray></GeometryPathType></PathGeometry></Properties></TextFrame>"
                                  "<Button Self=\"b\"/></Group>" +
                                  "<Oval Self=\"ov\"><PathPointType Anchor=\"150 10\"/></Oval>" +
                                  "<Rectangle Self=\"outer\" ItemTransform=\"1 0 0 1 0 0\"><PathPointType "
                                  "Anchor=\"10 0\"/><Rectangle Self=\"nested\"/></Rectangle>";
        Template t =
            make({{"designmap.xml", designmap({"Spreads/s.xml"})}, {"Spreads/s.xml", spread("s", "1", "2", items)}});
        // Gives "tag:Self" for each item in order. The attribute is read without a test, so each
        // item in the markup needs a Self.
        auto selves = [](const TemplatePage& p) {
            QStringList out;
            for (const TemplateItem& it : p.items)
                out << QString::fromStdString(it.tag + ":" + std::string(find_attr(it.head, "Self")->value));
            return out;
        };
        auto right = t.extract_page(2);
        QVERIFY(right);
        // The group's centre (x 0, from its first eight anchors: those of the
        // rectangle and the text frame inside it) lies on the shared edge and
        // so on the left page; the rectangle inside it counts for itself, by
        // its own centre (110) on the right page.
        QCOMPARE(selves(*right), (QStringList{"Rectangle:r_right", "Rectangle:r_near", "Rectangle:r_in_group",
                                              "Oval:ov", "Rectangle:outer"}));
        auto left = t.extract_page(1);
        QVERIFY(left);
        // The text frame spans -100 to -50, so its centre of -75 puts it on the left page together
        // with its group.
        QCOMPARE(selves(*left), (QStringList{"Rectangle:r_left", "Rectangle:r_far", "Group:g", "TextFrame:tf"}));
        // The index relies on the order just compared. The original text covers the element from
        // its head to its closing tag, children included.
        const TemplateItem& group = left->items[2];
        QVERIFY(group.original.find("r_in_group") != std::string::npos);
        QCOMPARE(group.original.substr(0, group.head.size()), group.head);
        QVERIFY(group.original.ends_with("</Group>"));
        const TemplateItem& outer = right->items.back();
        QCOMPARE(outer.inner, std::string("<PathPointType Anchor=\"10 0\"/><Rectangle Self=\"nested\"/>"));
    }
};

QTEST_GUILESS_MAIN(TestTemplatePackage)
#include "test_template_package.moc"
