/*
 * Checks the three template packages themselves: a book, a cover and a single wide spread. Each
 * first has to pass the structural checker, then its pages, frames and preferences are compared
 * with the measures and attributes expected of it. The last two tests look at the three together,
 * since a built package takes the book's shared entries and adds spreads from the other two. Ids
 * must therefore not collide, shared resources must be identical, and references must resolve
 * across the templates.
 */
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

#include "idml_checker.h"
#include "idml_fixture.h"
#include "idml_generator/package_io.h"
#include "idml_generator/template_package.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// Lengths are in points, 72 to the inch: 203 / 25.4 * 72 = 575.433. The three decimals match the
// numbers written in the preferences, which are compared as text further down.
constexpr double PAGE = 575.433;    // 203 mm
constexpr double SPREAD = 1150.866; // 406 mm

// Collects each Self value in document order, duplicates included. Searching on from the end of
// the last match is what lets the loop finish.
std::vector<std::string> selves(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (auto m = find_attr(text, "Self", pos)) {
        out.emplace_back(m->value);
        pos = m->end;
    }
    return out;
}

// An absolute tolerance in points, so it also works when the expected value is 0, as for the x of
// a right page.
bool near(double a, double b)
{
    return std::abs(a - b) < 0.01;
}

// The extent of a frame after its own transform.
struct Box {
    double x0, y0, x1, y1;
};

// Each anchor is transformed before the extremes are taken, so a turned or scaled frame gets its
// true extent. Transforms of enclosing groups are not applied, so the result is in spread
// coordinates just for frames placed directly on the spread.
Box box_of(const ElementRange& r)
{
    Transform tf = item_transform_of(r.open_tag);
    // Starts inside out, so that the first anchor sets all four edges. Without a usable anchor the
    // box stays that way and its width is negative.
    Box b{1e18, 1e18, -1e18, -1e18};
    for (Point p : usable_anchors(r.inner)) {
        Point q = _apply(p, tf);
        b.x0 = std::min(b.x0, q.x);
        b.y0 = std::min(b.y0, q.y);
        b.x1 = std::max(b.x1, q.x);
        b.y1 = std::max(b.y1, q.y);
    }
    return b;
}

// Gives the opening tag, or an empty text when the element is absent, which then fails the
// callers' searches for an attribute.
std::string document_preference(const Template& t)
{
    const std::string& prefs = t.raw().at("Resources/Preferences.xml");
    auto r = _find_element_range(prefs, "DocumentPreference", 0);
    return r ? std::string(r->open_tag) : std::string();
}

} // namespace

class TestTemplates final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void each_template_passes_the_structural_checker_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("book") << "template_21x21.idml";
        QTest::newRow("cover") << "cover.idml";
        QTest::newRow("spread") << "spreads.idml";
    }
    void each_template_passes_the_structural_checker()
    {
        QFETCH(QString, name);
        const fs::path p = idml_test::staged_file(name.toUtf8().constData());
        // Tested first, so that a file that was not staged is reported by its path and not as a
        // parsing error.
        QVERIFY2(fs::is_regular_file(p), p.c_str());
        auto problems = idml_test::check_idml_package(p);
        QVERIFY2(problems.empty(), idml_test::describe_problems(problems).c_str());
        Template t(p);
        // The package format wants the mimetype entry first. The assembly test below also counts
        // on the document map being the second entry.
        QCOMPARE(t.names().front(), std::string("mimetype"));
        QCOMPARE(t.names()[1], std::string("designmap.xml"));
        for (const char* required :
             {"META-INF/container.xml", "Resources/Graphic.xml", "Resources/Fonts.xml", "Resources/Styles.xml",
              "Resources/Preferences.xml", "XML/BackingStory.xml", "MasterSpreads/MasterSpread_lvMaster.xml"})
            QVERIFY2(t.raw().contains(required), required);
        // Other tests take front() of this list, which needs at least one spread.
        QVERIFY(!t.spread_srcs().empty());
    }

    void spread_template_is_one_empty_page_of_406_by_203_mm()
    {
        Template t(idml_test::staged_file("spreads.idml"));
        auto page = t.extract_page(1);
        QVERIFY(page);
        QVERIFY(near(page->width, SPREAD));
        // The bounds come as top, left, bottom, right, while points are given as x, y. That is why
        // the corner below is built from left and then top.
        const auto [top, left, bottom, right] = page->geometric_bounds;
        QVERIFY(near(bottom - top, PAGE));
        QVERIFY(near(page->item_transform[4], -SPREAD / 2)); // the builder's x0: the page's translation
        // The page is centred on the spread's origin in both directions: its left edge lies at
        // -1150.866 / 2 = -575.433 and its top at -575.433 / 2 = -287.7165.
        QVERIFY(near(_apply({left, top}, page->item_transform).y, -PAGE / 2));
        QVERIFY(page->items.empty());
        auto [src, head] = t.single_page_spread();
        QCOMPARE(src, std::optional<std::string>(page->src));
        // The blank after the name makes sure this is the Spread tag itself, not its idPkg wrapper
        // or a longer tag name.
        QVERIFY(head && head->starts_with("<Spread ") && head->find("PageCount=\"1\"") != std::string::npos);
        for (const char* attr : {"Self", "ItemTransform", "PageCount", "BindingLocation"})
            QVERIFY2(find_attr(*head, attr), attr);
        // Its page id is a local id, so that every generated spread renames it.
        QVERIFY(QRegularExpression("^u[0-9a-f]+$")
                    .match(QString::fromStdString(std::string(find_attr(page->page_tag, "Self")->value)))
                    .hasMatch());
        QVERIFY(find_attr(page->page_tag, "Name"));
        const std::string prefs = document_preference(t);
        // Compared as text, so 1150.8660 would fail although the number is the same.
        QVERIFY(prefs.find("PageWidth=\"1150.866\"") != std::string::npos);
        QVERIFY(prefs.find("PageHeight=\"575.433\"") != std::string::npos);
        QVERIFY(prefs.find("FacingPages=\"false\"") != std::string::npos);
    }

    void book_template_has_square_pages_with_slots_and_the_donor_frame()
    {
        Template t(idml_test::staged_file("template_21x21.idml"));
        // Page number to the count of rectangles on that page. Items with other tags, such as the
        // polygon on page 5, are not counted.
        const std::map<std::int64_t, int> slots{{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 3}};
        for (const auto& [id, count] : slots) {
            auto page = t.extract_page(id);
            QVERIFY2(page, std::to_string(id).c_str());
            QVERIFY(near(page->width, PAGE));
            QVERIFY(near(page->geometric_bounds[2] - page->geometric_bounds[0], PAGE));
            // A facing book: page 1 alone on the right, then left and right pages.
            QVERIFY(near(page->x0, id % 2 == 1 ? 0 : -PAGE));
            int rectangles = 0;
            for (const TemplateItem& item : page->items) {
                if (item.tag != "Rectangle")
                    continue;
                ++rectangles;
                QVERIFY(item.head.find("ContentType=\"GraphicType\"") != std::string::npos);
                QVERIFY(item.head.find("FillColor=\"Color/uf8\"") != std::string::npos);
                QVERIFY(item.head.find("StrokeColor=\"Color/uea\"") != std::string::npos);
                Size s = _frame_size(item.inner);
                QVERIFY(s.width > 0 && s.height > 0);
            }
            QCOMPARE(rectangles, count);
        }
        // The donor is the first graphic rectangle on page 1 in document order, so a frame put
        // ahead of it in the template would take its place. The attributes listed below must all
        // be present on it.
        auto first = t.extract_page(1);
        auto donor = std::find_if(first->items.begin(), first->items.end(), [](const TemplateItem& i) {
            return i.tag == "Rectangle" && i.head.find("ContentType=\"GraphicType\"") != std::string::npos;
        });
        QVERIFY(donor != first->items.end());
        for (const char* attr : {"Self", "ItemTransform", "FillColor", "StrokeColor", "ItemLayer"})
            QVERIFY2(find_attr(donor->head, attr), attr);
        auto fifth = t.extract_page(5);
        QVERIFY(std::any_of(fifth->items.begin(), fifth->items.end(), [](const TemplateItem& i) {
            return i.tag == "Polygon" && i.head.find("FillColor=\"Color/uf7\"") != std::string::npos;
        }));
        // The book ends at page 5, so the pages checked above are the whole numbered range.
        QVERIFY(!t.extract_page(6));
        const std::string prefs = document_preference(t);
        QVERIFY(prefs.find("FacingPages=\"true\"") != std::string::npos);
        QVERIFY(prefs.find("PageWidth=\"575.433\"") != std::string::npos);
        QVERIFY(prefs.find("PageHeight=\"575.433\"") != std::string::npos);
    }

    void cover_template_has_artwork_and_two_windows()
    {
        Template t(idml_test::staged_file("cover.idml"));
        auto page = t.extract_page(1);
        QVERIFY(page);
        const std::string text = t.spread_text(page->src);
        const auto pages = _spread_pages(text);
        QCOMPARE(pages.size(), std::size_t(1));
        // These measures come from the page itself, so the frames below are judged against where
        // it lies on the spread and not against fixed coordinates.
        const double x0 = pages[0].x_min, w = pages[0].x_max - pages[0].x_min;
        const double h = std::abs(pages[0].geom[2] - pages[0].geom[0]);
        // geom holds the top first and the left second, so the two are swapped to form a point.
        const double y0 = _apply({pages[0].geom[1], pages[0].geom[0]}, pages[0].tf).y;
        QVERIFY(near(w, SPREAD));
        QVERIFY(near(h, PAGE));
        int full = 0;
        std::vector<Box> windows;
        for (const ElementRange& r : _iter_elements(text, "Rectangle")) {
            Box b = box_of(r);
            // Artwork has to cover at least 99 percent of the page both ways, here about 1139.4 by
            // 569.7 points. A rectangle that is large in one direction alone counts as a window.
            if (b.x1 - b.x0 >= 0.99 * w && b.y1 - b.y0 >= 0.99 * h)
                ++full;
            else
                windows.push_back(b);
            QVERIFY(_frame_size(r.inner).width > 0 && _frame_size(r.inner).height > 0);
        }
        QCOMPARE(full, 1);
        QCOMPARE(windows.size(), std::size_t(2));
        // Document order says nothing about left and right, so the windows are sorted by their
        // left edge before each is matched to a half.
        std::sort(windows.begin(), windows.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
        // The middle of the page parts the two halves of the cover. Each window must stay within
        // its own half and may touch the middle but not cross it.
        const double middle = x0 + w / 2;
        QVERIFY(windows[0].x0 >= x0 && windows[0].x1 <= middle);
        QVERIFY(windows[1].x0 >= middle && windows[1].x1 <= x0 + w);
        for (const Box& b : windows)
            QVERIFY(b.y0 >= y0 && b.y1 <= y0 + h);
        auto layer = find_attr(text, "ItemLayer");
        QVERIFY(layer);
        QCOMPARE(std::string(layer->value), std::string("lvLayer"));
        auto head = _find_element_range(text, "Spread", 0);
        QVERIFY(head);
        for (const char* attr : {"Self", "PageCount", "BindingLocation", "ItemTransform"})
            QVERIFY2(find_attr(head->open_tag, attr), attr);
        QVERIFY(find_attr(page->page_tag, "Name"));
    }

    void template_ids_cannot_clash_with_generated_ones()
    {
        // Matches a prefix followed directly by a digit, with case respected: "uF12" is a
        // generated id, while the colour id "uf8" is not.
        const QRegularExpression generated("^(spreadNew|spreadCover|uF|uTf|uTs|uRcCover|cover)\\d");
        std::map<std::string, std::string> seen; // ids that stay in a built package -> where
        Template book(idml_test::staged_file("template_21x21.idml"));
        Template cover(idml_test::staged_file("cover.idml"));
        Template spread(idml_test::staged_file("spreads.idml"));
        // Checks the ids of one entry and adds them to those seen so far, across all three
        // templates. A failed check returns from the lambda and not from the test slot.
        auto take = [&](const Template& t, const std::string& entry) {
            for (const std::string& id : selves(t.raw().at(entry))) {
                QVERIFY2(!generated.match(QString::fromStdString(id)).hasMatch(), id.c_str());
                // emplace leaves an existing id untouched, so on a clash it->second still names
                // the entry that had the id first.
                auto [it, fresh] = seen.emplace(id, entry);
                QVERIFY2(fresh, (id + " in " + entry + " and " + it->second).c_str());
            }
        };
        // A built package keeps the book template's entries but its spreads,
        // and takes the cover spread and the spread template's page.
        for (const std::string& name : book.names())
            if (!name.starts_with("Spreads/") && name.ends_with(".xml"))
                take(book, name);
        take(cover, cover.spread_srcs().front());
        take(spread, spread.spread_srcs().front());
        for (const char* entry : {"Resources/Graphic.xml", "Resources/Fonts.xml", "Resources/Styles.xml",
                                  "MasterSpreads/MasterSpread_lvMaster.xml", "XML/BackingStory.xml", "XML/Tags.xml",
                                  "META-INF/container.xml"}) {
            // Spreads taken from the other templates refer to colours, styles and the master by
            // id, and in a built package those ids are looked up in the book's entries. Equal text
            // means that they find the same things there.
            QCOMPARE(cover.raw().at(entry), book.raw().at(entry));
            QCOMPARE(spread.raw().at(entry), book.raw().at(entry));
        }
    }

    void a_package_of_the_three_resolves_every_reference()
    {
        Template book(idml_test::staged_file("template_21x21.idml"));
        Template cover(idml_test::staged_file("cover.idml"));
        Template spread(idml_test::staged_file("spreads.idml"));
        std::vector<PackageEntry> entries;
        // The book's entries keep their order, which leaves the document map at index 1.
        for (const std::string& name : book.names())
            if (!name.starts_with("Spreads/"))
                entries.push_back({name, book.raw().at(name)});
        const std::string cover_src = cover.spread_srcs().front();
        const std::string spread_src = spread.spread_srcs().front();
        entries.push_back({cover_src, cover.raw().at(cover_src)});
        entries.push_back({spread_src, spread.raw().at(spread_src)});
        // Taken after the last push_back, since growing the vector may move its entries and leave
        // the reference dangling.
        std::string& dm = entries[1].data;
        QCOMPARE(entries[1].name, std::string("designmap.xml"));
        std::string refs;
        for (const std::string& src : book.spread_srcs()) {
            // Must equal the line in the document map to the byte, tab and line end included, so
            // that erasing it leaves no remnant.
            const std::string ref = "\t<idPkg:Spread src=\"" + src + "\" />\n";
            auto at = dm.find(ref);
            QVERIFY(at != std::string::npos);
            dm.erase(at, ref.size());
        }
        // Marks the end of the master spread's line; the two new references go right after it,
        // cover first.
        const std::string master = "MasterSpread_lvMaster.xml\" />\n";
        dm.insert(dm.find(master) + master.size(),
                  "\t<idPkg:Spread src=\"" + cover_src + "\" />\n\t<idPkg:Spread src=\"" + spread_src + "\" />\n");
        // The whole list is compared, so one more problem, one fewer or another order fails the
        // test. The two added spreads hold one page each, which gives the 2 in the second message.
        auto problems = idml_test::check_idml_entries(entries);
        // The section still starts at the book template's first page and
        // keeps its five pages, both of which the assembly replaces;
        // everything else resolves.
        QCOMPARE(problems, (std::vector<std::string>{"unresolved page \"u2101\" in designmap.xml <Section> PageStart",
                                                     "the sections number 5 pages, the listed spreads hold 2"}));
    }
};

QTEST_GUILESS_MAIN(TestTemplates)
#include "test_templates.moc"
