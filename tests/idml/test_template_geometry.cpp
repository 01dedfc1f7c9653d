/*
 * Checks how spread markup becomes page ranges and how a frame's centre decides which page it
 * belongs to. Small builders write Page tags and path markup as text that goes straight to the
 * parsing functions, so no template file is needed. The ranges parsed from that text then feed the
 * ownership tests, where a centre x is matched against them. Centre and size are tested on the
 * same anchors because they differ: the centre applies the frame's transform and looks at no more
 * than eight anchors, while the size does neither.
 */
#include <QtTest>

#include "idml_generator/template_geometry.h"

using namespace idml;

namespace {

// A null argument leaves the attribute out, while an empty string writes it with an empty value,
// so a row can test either case. The bounds run top, left, bottom, right: "0 0 800 600" is a page
// 600 wide and 800 high.
std::string page(const char* name, const char* tf, const char* gb)
{
    std::string t = "<Page";
    if (name)
        t += std::string(" Name=\"") + name + "\"";
    if (tf)
        t += std::string(" ItemTransform=\"") + tf + "\"";
    if (gb)
        t += std::string(" GeometricBounds=\"") + gb + "\"";
    return t + "/>";
}

// Anchor texts are written unchecked, so a row can pass malformed ones such as "x" or "1 2 3".
std::string path(std::initializer_list<const char*> anchors)
{
    std::string s = "<Properties><PathGeometry><GeometryPathType><PathPointArray>";
    for (const char* a : anchors)
        s += std::string("<PathPointType Anchor=\"") + a + "\" LeftDirection=\"" + a + "\" RightDirection=\"" + a +
             "\"/>";
    return s + "</PathPointArray></GeometryPathType></PathGeometry></Properties>";
}

// Facing pages of 600 x 800: the left one from -600 to 0, the right one from 0 to 600.
std::vector<SpreadPage> facing()
{
    return _spread_pages(page("1", "1 0 0 1 -600 -400", "0 0 800 600") + page("2", "1 0 0 1 0 -400", "0 0 800 600"));
}

} // namespace

// Each slot ending in _data fills the table for the slot of the same name without that ending,
// which then runs once per row. The column names and types must match the QFETCH lines there.
class TestTemplateGeometry final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pages_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<double>("x_min");
        QTest::addColumn<double>("x_max");
        QTest::addColumn<bool>("default_tf");
        QTest::addColumn<bool>("default_geom");
        QTest::newRow("left page") << QByteArray::fromStdString(page("1", "1 0 0 1 -600 -400", "0 0 800 600")) << -600.0
                                   << 0.0 << false << false;
        QTest::newRow("right page") << QByteArray::fromStdString(page("2", "1 0 0 1 0 -400", "0 0 800 600")) << 0.0
                                    << 600.0 << false << false;
        QTest::newRow("no transform no bounds")
            << QByteArray::fromStdString(page("1", nullptr, nullptr)) << 0.0 << 595.28 << true << true;
        // A transform that is not exactly six numbers is dropped whole: the 5 in this row shifts
        // nothing and the page still runs from 0 to 20.
        QTest::newRow("five numbers") << QByteArray::fromStdString(page("1", "1 0 0 1 5", "0 0 10 20")) << 0.0 << 20.0
                                      << true << false;
        QTest::newRow("seven numbers") << QByteArray::fromStdString(page("1", "1 0 0 1 5 6 7", "0 0 10 20")) << 0.0
                                       << 20.0 << true << false;
        QTest::newRow("empty transform") << QByteArray::fromStdString(page("1", "", "0 0 10 20")) << 0.0 << 20.0 << true
                                         << false;
        QTest::newRow("word in transform")
            << QByteArray::fromStdString(page("1", "1 0 0 a 5 6", "0 0 10 20")) << 0.0 << 20.0 << true << false;
        // Transform and bounds fall back separately. The bad bounds give the default width of
        // 595.28, and the valid shift of 10 still applies, hence 10 to 605.28.
        QTest::newRow("three bounds") << QByteArray::fromStdString(page("1", "1 0 0 1 10 0", "0 0 10")) << 10.0
                                      << 605.28 << false << true;
        // Here x becomes 100 - y, so the default height of 841.89 turns into the horizontal range:
        // 100 - 841.89 = -741.89 up to 100. The corners swap order, so the smaller result has to
        // become x_min.
        QTest::newRow("quarter turn") << QByteArray::fromStdString(page("1", "0 1 -1 0 100 0", nullptr)) << -741.89
                                      << 100.0 << false << true;
    }
    void pages()
    {
        QFETCH(QByteArray, text);
        QFETCH(double, x_min);
        QFETCH(double, x_max);
        QFETCH(bool, default_tf);
        QFETCH(bool, default_geom);
        auto pages = _spread_pages(text.toStdString());
        QCOMPARE(pages.size(), std::size_t(1));
        // qFuzzyCompare is relative and useless when one side is 0, as several expected edges are;
        // adding 1 to both sides moves them away from it.
        QVERIFY(qFuzzyCompare(1 + pages[0].x_min, 1 + x_min));
        QVERIFY(qFuzzyCompare(1 + pages[0].x_max, 1 + x_max));
        QCOMPARE(pages[0].tf == IDENTITY_TRANSFORM, default_tf);
        QCOMPARE(pages[0].geom == DEFAULT_PAGE_BOUNDS, default_geom);
    }

    // Apart from blanks around it and a sign, the whole name has to read as an integer: "1.5" and
    // "1a" are not cut down to 1.
    void page_numbers_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("id"); // -1: absent
        QTest::newRow("blank around") << QByteArray(" 3 ") << 3;
        QTest::newRow("signed") << QByteArray("+2") << 2;
        QTest::newRow("letter") << QByteArray("A") << -1;
        QTest::newRow("empty") << QByteArray("") << -1;
        QTest::newRow("fraction") << QByteArray("1.5") << -1;
        QTest::newRow("trailing letter") << QByteArray("1a") << -1;
    }
    void page_numbers()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, id);
        auto pages = _spread_pages(page(name.constData(), nullptr, nullptr));
        QCOMPARE(pages.size(), std::size_t(1));
        if (id < 0)
            QVERIFY(!pages[0].page_id);
        else
            QCOMPARE(pages[0].page_id, std::optional<std::int64_t>(id));
    }

    void pages_without_name_and_none_at_all()
    {
        // A page without a name is still returned, which the [0] relies on; just its id is absent.
        QVERIFY(!_spread_pages(page(nullptr, nullptr, nullptr))[0].page_id);
        QVERIFY(_spread_pages("<Spread><Rectangle/></Spread>").empty());
        // A longer attribute name ending in Name is not the page's name.
        QVERIFY(!_spread_pages("<Page AppliedName=\"4\"/>")[0].page_id);
    }

    void belongs_to_data()
    {
        QTest::addColumn<double>("cx");
        QTest::addColumn<int>("page");
        QTest::newRow("inside left") << -200.0 << 1;
        QTest::newRow("shared edge goes to the first") << 0.0 << 1;
        QTest::newRow("right edge") << 600.0 << 2;
        QTest::newRow("29.5 off the right") << 629.5 << 2;
        // The limit is exclusive: 630 - 600 = 30 is no longer near page 2, so the centre falls
        // back to the first page although page 2 is closer. At 629.5 page 2 still gets it.
        QTest::newRow("exactly 30 off goes to the first") << 630.0 << 1;
        QTest::newRow("far out on the pasteboard") << -1000.0 << 1;
        QTest::newRow("29 off the left") << -629.0 << 1;
    }
    void belongs_to()
    {
        QFETCH(double, cx);
        QFETCH(int, page);
        QCOMPARE(_belongs_to(cx, facing()), std::optional<std::int64_t>(page));
    }

    void belongs_to_absent()
    {
        QVERIFY(!_belongs_to(0, {}));
        // The nameless page runs from 0 to 10 and page 2 from 100 to 110. A centre of 5000 falls
        // back to the first page, whose missing id makes the result absent; 105 lies inside page
        // 2.
        auto pages = _spread_pages(page(nullptr, nullptr, "0 0 10 10") + page("2", "1 0 0 1 100 0", "0 0 10 10"));
        QVERIFY(!_belongs_to(5000, pages));
        QCOMPARE(_belongs_to(105, pages), std::optional<std::int64_t>(2));
    }

    void centre_and_size_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("inner");
        QTest::addColumn<double>("cx");
        QTest::addColumn<double>("cy");
        QTest::addColumn<double>("w");
        QTest::addColumn<double>("h");
        // The local centre of this box is (100, 50). A shift by (-300, -50) puts it at (-200, 0),
        // and doubling puts it at (200, 100), with the size staying 200 x 100 both times.
        const QByteArray box = QByteArray::fromStdString(path({"0 0", "0 100", "200 100", "200 0"}));
        QTest::newRow("shifted") << QByteArray("<Rectangle ItemTransform=\"1 0 0 1 -300 -50\">") << box << -200.0 << 0.0
                                 << 200.0 << 100.0;
        QTest::newRow("scaled keeps its size")
            << QByteArray("<Rectangle ItemTransform=\"2 0 0 2 0 0\">") << box << 200.0 << 100.0 << 200.0 << 100.0;
        QTest::newRow("no path points") << QByteArray("<Rectangle ItemTransform=\"1 0 0 1 50 50\">")
                                        << QByteArray("<Properties/>") << 0.0 << 0.0 << 0.0 << 0.0;
        QTest::newRow("one or three numbers skipped")
            << QByteArray("<Rectangle>") << QByteArray::fromStdString(path({"1", "1 2 3", "10 20"})) << 10.0 << 20.0
            << 0.0 << 0.0;
        QTest::newRow("single anchor transformed")
            << QByteArray("<Rectangle ItemTransform=\"1 0 0 1 5 5\">") << QByteArray::fromStdString(path({"10 20"}))
            << 15.0 << 25.0 << 0.0 << 0.0;
        // The first eight anchors span 0 to 100, so the centre is 50, the middle of the extremes
        // and not their mean of 43.75. The ninth counts for the size alone and widens it to 1000.
        QTest::newRow("ninth point only sized")
            << QByteArray("<Polygon>")
            << QByteArray::fromStdString(
                   path({"0 0", "10 0", "20 0", "30 0", "50 0", "60 0", "80 0", "100 0", "1000 0"}))
            << 50.0 << 0.0 << 1000.0 << 0.0;
        // The eight are counted before unusable anchors are dropped. Nothing is left for the
        // centre, which becomes (0, 0), while the size still sees 10 to 30 and 10 to 20.
        QTest::newRow("usable anchors after the eighth")
            << QByteArray("<Polygon>")
            << QByteArray::fromStdString(path({"x", "x", "x", "x", "x", "x", "x", "x", "10 10", "30 20"})) << 0.0 << 0.0
            << 20.0 << 10.0;
    }
    void centre_and_size()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, inner);
        QFETCH(double, cx);
        QFETCH(double, cy);
        QFETCH(double, w);
        QFETCH(double, h);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(_frame_spread_x(head.toStdString(), inner.toStdString()), (Point{cx, cy}));
        QCOMPARE(_frame_size(inner.toStdString()), (Size{w, h}));
    }
};

QTEST_GUILESS_MAIN(TestTemplateGeometry)
#include "test_template_geometry.moc"
