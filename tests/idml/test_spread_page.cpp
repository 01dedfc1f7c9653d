/*
 * Checks how one interior spread of an InDesign IDML package is built, from reading the template's
 * page geometry to the finished spread XML. The free helpers make small in-memory templates and
 * JSON page records, the fixture's build method passes them to the generator, and placed_frames
 * reads the resulting frames back for comparison. Photos are real files in one temporary folder,
 * written once before the first test and shared by the tests that place photos. A BuildStats
 * object carries frame and text numbers from one call to the next, so a test that expects numbers
 * to continue must pass the same object again.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "idml_fixture.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/image_fit.h"
#include "idml_generator/photo_frame.h"
#include "idml_generator/spread_page.h"
#include "idml_generator/template_geometry.h"
#include "idml_generator/text_frames.h"
#include "idml_generator/warnings.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// The src value is the key under which template_of stores the spread, so the two strings must
// change together.
constexpr const char* DESIGNMAP = "<Document><idPkg:Spread src=\"Spreads/s.xml\" /></Document>";

// A template whose one spread file holds `spread_inner` inside a Spread.
Template template_of(const std::string& spread_inner, const std::string& spread_head = "<Spread Self=\"u5\">")
{
    const std::string spread = "<idPkg:Spread>" + spread_head + spread_inner + "</Spread></idPkg:Spread>";
    return Template("t.idml", {{"designmap.xml", DESIGNMAP}, {"Spreads/s.xml", spread}});
}

// Self and Name are fixed at u6 and 1. A template with a second page, or with none named 1, has to
// spell that tag out by hand, because two calls would give the same id and name.
std::string page(const char* bounds, const char* transform, const char* inner = "")
{
    // GeometricBounds runs top, left, bottom, right: "0 0 500 900" is a page 500 high and 900
    // wide.
    return std::string("<Page Self=\"u6\" Name=\"1\" GeometricBounds=\"") + bounds + "\" ItemTransform=\"" + transform +
           "\">" + inner + "</Page>";
}

// A donor rectangle on page 1 of a one-page main template.
Template main_template(const std::string& donor_head)
{
    // The closing Rectangle tag is appended here, so donor_head must be an open start tag and not
    // a self-closing one. The donor's own path runs from 10 to 100, which differs from the frame
    // sizes the tests expect.
    return template_of(page("0 0 500 500", "1 0 0 1 0 0") + donor_head +
                       "<Properties><PathGeometry><GeometryPathType><PathPointArray>"
                       "<PathPointType Anchor=\"10 10\" /><PathPointType Anchor=\"100 100\" />"
                       "</PathPointArray></GeometryPathType></PathGeometry></Properties></Rectangle>");
}

// Both colours are something other than Swatch/None, so a frame that merely copied them would fail
// the "stroke replaced" row below.
const char* DONOR = "<Rectangle Self=\"u9\" ContentType=\"GraphicType\" ItemLayer=\"lvLayer\" "
                    "ItemTransform=\"1 0 0 1 0 0\" FillColor=\"Color/uf8\" StrokeColor=\"Color/uea\">";

// The spread base of the shipped spread template's geometry: a page of
// 1000 x 500 pt whose top-left corner is (-500, -250).
SpreadBase wide_base()
{
    // Filled by hand, so assembly tests do not depend on _spread_base. The page tag's bounds, 500
    // high and 1000 wide, have to agree with h and w. With x0 at -500 the fold between the two
    // halves lies at x = 0.
    SpreadBase b;
    b.header = _spread_header(true, "spreadNew", "1 0 0 1 0 0");
    b.page_tag = "<Page Self=\"u5f01\" Name=\"1\" GeometricBounds=\"0 0 500 1000\">";
    b.page_inner = "<Properties />";
    b.x0 = -500;
    b.y0 = -250;
    b.w = 1000;
    b.h = 500;
    return b;
}

// The four numbers are percentages of the page area the record covers, not points: w = 20 on a
// half page 500 pt wide gives a frame of 100 pt.
Json frame(const char* file, double x, double y, double w, double h)
{
    return Json{{"filename", file}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

// The side text and pageIndex are stored independently and may contradict each other;
// percent_to_points uses that to show which one decides.
Json page_record(const char* side, Json files, int page_index = 1, Json texts = Json::array())
{
    return Json{{"side", side}, {"pageIndex", page_index}, {"files", std::move(files)}, {"texts", std::move(texts)}};
}

// What a test can read back from one Rectangle. The three strings after the size stay empty when
// the frame holds no Image.
struct Placed {
    std::string self;
    Transform tf;
    double w = 0, h = 0;
    std::string image_transform;
    std::string bounds; // Right x Bottom of the graphic
    std::string uri;
};

// The photo frames of a spread file, in order.
std::vector<Placed> placed_frames(const std::string& xml)
{
    // Attributes are dereferenced without a check, so this is meant for generator output in which
    // each Rectangle has a Self and each Image has a transform, GraphicBounds and a link. The size
    // comes from the frame's path points, not from an attribute.
    std::vector<Placed> out;
    for (const ElementRange& r : _iter_elements(xml, "Rectangle")) {
        Placed p;
        p.self = std::string(find_attr(r.open_tag, "Self")->value);
        p.tf = item_transform_of(r.open_tag);
        const Size s = _frame_size(r.inner);
        p.w = s.width;
        p.h = s.height;
        if (auto img = _find_element_range(r.inner, "Image", 0)) {
            p.image_transform = std::string(find_attr(img->open_tag, "ItemTransform")->value);
            auto gb = _find_element_range(img->inner, "GraphicBounds", 0);
            p.bounds = std::string(find_attr(gb->open_tag, "Right")->value) + "x" +
                       std::string(find_attr(gb->open_tag, "Bottom")->value);
            // The URI sits on an element nested in the Image, so the search runs over the Image's
            // content and not its start tag.
            p.uri = std::string(find_attr(img->inner, "LinkResourceURI")->value);
        }
        out.push_back(p);
    }
    return out;
}

// An absolute tolerance suits coordinates of at most about a thousand points that went through
// percentages and text. QCOMPARE on doubles is relative instead and works poorly when the expected
// value is 0, as in the cross-page rows.
bool near(double a, double b)
{
    return std::abs(a - b) < 1e-6;
}

} // namespace

// The spread base, unique ids, photo frames, text frames and the assembly of
// one interior spread.
class TestSpreadPage final : public QObject {
    Q_OBJECT

private:
    // Removed with its contents when the test object is destroyed. Tests share it, so a file
    // written by one stays visible to those that run later.
    QTemporaryDir _tmp;
    // The folder name is Cyrillic, so photo lookup and link URIs are exercised with a path outside
    // ASCII.
    fs::path photos() const { return fs::path(_tmp.path().toStdString()) / "Галерея"; }

    // Makes a new template per call, so a donor head remembered by an earlier template cannot leak
    // in. The counters belong to the caller and do carry over. The spread id is fixed at
    // spreadNew0; a test that needs two different ids calls the generator directly.
    std::string build(const std::vector<Json>& pages, BuildStats& stats, std::int64_t page_no = 1,
                      const SpreadBase& base = wide_base())
    {
        Template tpl = main_template(DONOR);
        return _make_spread_page_xml("spreadNew0", pages, tpl, base, photos(), stats, page_no);
    }

private Q_SLOTS:
    // Qt Test runs this once before the other slots. A slot whose name ends in _data supplies the
    // rows for the slot of the same name without that ending.
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // The 30 x 20 size matters: later tests pass the same two numbers to _fit_transform to get
        // the expected image matrix.
        idml_test::write_bytes(photos() / "a.jpg", idml_test::make_jpeg(30, 20));
        idml_test::write_bytes(photos() / "b.png", idml_test::make_png(30, 20));
        // Stored 4000 x 3000 with orientation 6: the header alone.
        idml_test::write_bytes(photos() / "turned.JPG", "\xFF\xD8" +
                                                            idml_test::jpeg_segment(0xE1, idml_test::exif_payload(6)) +
                                                            idml_test::jpeg_sof(4000, 3000) + "\xFF\xD9");
        // The file exists but has no image header, so looking it up succeeds and only reading its
        // size fails.
        idml_test::write_bytes(photos() / "broken.jpg", "not a photo");
        // Lies in a subfolder under a name absent from the top folder, so it is found through
        // absPath and not through the filename used in that row.
        idml_test::write_bytes(photos() / "Заказы" / "own.jpg", idml_test::make_jpeg(30, 20));
        // A sibling of the photo folder with the same file name as a photo inside it. It lets a
        // test tell a rejected absPath from a photo that is missing.
        idml_test::write_bytes(fs::path(_tmp.path().toStdString()) / "outside" / "a.jpg", idml_test::make_jpeg(30, 20));
    }

    // ---- spread base -------------------------------------------------------------

    void spread_base_geometry_data()
    {
        QTest::addColumn<QString>("bounds");
        QTest::addColumn<QString>("transform");
        QTest::addColumn<double>("x0");
        QTest::addColumn<double>("y0");
        QTest::addColumn<double>("w");
        QTest::addColumn<double>("h");
        // Width and height are differences of the bounds: 900 - 0 = 900 and 500 - 0 = 500. The
        // origin comes from the last two numbers of the transform, 0 and -250.
        QTest::newRow("page from x 0") << "0 0 500 900"
                                       << "1 0 0 1 0 -250" << 0.0 << -250.0 << 900.0 << 500.0;
        // The left bound is 100 and the translation -50. Mapping the edge would give 50, but x0 is
        // expected to be -50, while the width still subtracts the left bound: 900 - 100 = 800.
        QTest::newRow("x0 is the translation, not the mapped edge")
            << "0 100 500 900"
            << "1 0 0 1 -50 -250" << -50.0 << -250.0 << 800.0 << 500.0;
    }
    void spread_base_geometry()
    {
        QFETCH(QString, bounds);
        QFETCH(QString, transform);
        QFETCH(double, x0);
        QFETCH(double, y0);
        QFETCH(double, w);
        QFETCH(double, h);
        // The page is self-closing, which is what makes the empty page_inner below the expected
        // result.
        const std::string p = "<Page Self=\"u6\" Name=\"1\" GeometricBounds=\"" + bounds.toStdString() +
                              "\" ItemTransform=\"" + transform.toStdString() + "\"/>";
        // PageCount in the start tag shows that the header is taken from the template word for
        // word when its spread has a single page.
        const SpreadBase base = _spread_base(template_of(p, "<Spread Self=\"u5\" PageCount=\"1\">"));
        QCOMPARE(base.x0, x0);
        QCOMPARE(base.y0, y0);
        QCOMPARE(base.w, w);
        QCOMPARE(base.h, h);
        QCOMPARE(base.header, std::string("<Spread Self=\"u5\" PageCount=\"1\">"));
        QCOMPARE(base.page_inner, std::string()); // a page without content
    }

    void spread_base_falls_back_and_fails()
    {
        // Two pages in the only spread: no one-page start tag to take.
        const std::string two = page("0 0 500 500", "1 0 0 1 0 0") +
                                "<Page Self=\"u7\" Name=\"2\" GeometricBounds=\"0 0 500 500\" "
                                "ItemTransform=\"1 0 0 1 500 0\"></Page>";
        // Page 1 is present, so the call succeeds, but the header is the generated one with the
        // neutral id spreadNew. Assembly later replaces that id with the spread's own.
        const SpreadBase base = _spread_base(template_of(two));
        QCOMPARE(base.header, _spread_header(true, "spreadNew", "1 0 0 1 0 0"));
        QVERIFY(base.header.find("Self=\"spreadNew\"") != std::string::npos);
        QVERIFY(base.header.find("BindingLocation=\"0\"") != std::string::npos);

        // With only a page named 2 there is no geometry to read, so the call throws. The message
        // says spreads.idml although this template is called t.idml: the text is fixed and does
        // not come from the template's name.
        const std::string second_only = "<Page Self=\"u7\" Name=\"2\" GeometricBounds=\"0 0 5 5\"></Page>";
        try {
            _spread_base(template_of(second_only));
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QCOMPARE(std::string(e.what()), std::string("spreads.idml: нет страницы 1"));
        }
        QCOMPARE(_make_spread_self(12), std::string("spreadNew12"));
    }

    void resolve_spread_template()
    {
        const fs::path dir = fs::path(_tmp.path().toStdString()) / "tpl";
        // One byte is enough as content, because resolving looks at whether the path exists and
        // does not open the package.
        idml_test::write_bytes(dir / "template_21x21.idml", "x");
        const fs::path main = dir / "template_21x21.idml";
        // Has to run before spreads.idml is written two lines down; afterwards the same call finds
        // a file.
        QVERIFY(!_resolve_spread_template(main, std::nullopt)); // none beside it yet
        idml_test::write_bytes(dir / "spreads.idml", "x");
        QCOMPARE(_resolve_spread_template(main, std::nullopt), std::optional<fs::path>(dir / "spreads.idml"));
        // An empty path counts as no choice and falls back to the neighbour of the main template.
        // An explicit path that does not exist gives nothing, even though that neighbour is there,
        // so a mistyped choice is not silently replaced.
        QCOMPARE(_resolve_spread_template(main, fs::path()), std::optional<fs::path>(dir / "spreads.idml"));
        QVERIFY(!_resolve_spread_template(main, dir / "missing.idml"));
    }

    void donor_rectangle()
    {
        // A Rectangle whose ContentType is Unassigned does not qualify as a donor, although it is
        // on page 1 and has a path.
        Template plain = main_template("<Rectangle Self=\"u9\" ContentType=\"Unassigned\">");
        // The second round asks the same template again: a failed search must not leave a
        // remembered value that would turn the next call into a success.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                _donor_rect_head(plain);
                QFAIL("no error");
            } catch (const std::runtime_error& e) {
                QCOMPARE(std::string(e.what()), std::string("в template_21x21.idml нет прямоугольника-донора"));
            }
        }
        Template tpl = main_template(DONOR);
        // The first call searches the template and stores the head in it. Replacing the stored
        // head and calling again returns the replacement, which proves that the stored value takes
        // precedence over a new search.
        QCOMPARE(_donor_rect_head(tpl), std::string(DONOR));
        QCOMPARE(tpl.donor_rect_head(), std::optional<std::string>(DONOR));
        tpl.set_donor_rect_head("<Rectangle Self=\"kept\">");
        QCOMPARE(_donor_rect_head(tpl), std::string("<Rectangle Self=\"kept\">"));
    }

    // ---- unique ids -----------------------------------------------------------------

    void dedupe_self_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("salt");
        QTest::addColumn<QString>("new_head");
        QTest::addColumn<QString>("new_body");
        const QString page = "<Page Self=\"u2b4\" Name=\"1\">";
        // An empty salt means no renaming: both parts come back unchanged, without a trailing
        // underscore.
        QTest::newRow("empty salt") << page << "<X Self=\"u3c\" />"
                                    << "" << page << "<X Self=\"u3c\" />";
        QTest::newRow("empty body still renames the page") << page << ""
                                                           << "spreadNew3"
                                                           << "<Page Self=\"u2b4_spreadNew3\" Name=\"1\">"
                                                           << "";
        // uTf1 stays as it is because it has letters outside lower-case hexadecimal. Numbers such
        // as uTf1 are given out by the generator and are already unique across spreads.
        QTest::newRow("page alone") << page << "<TextFrame Self=\"uTf1\" />"
                                    << "spreadNew3"
                                    << "<Page Self=\"u2b4_spreadNew3\" Name=\"1\">"
                                    << "<TextFrame Self=\"uTf1\" />";
        // A reference must follow its definition or the link between the two breaks, so Next
        // changes together with Self. The salt goes after the whole id, suffix included: u3c_img
        // becomes u3c_img_spreadNew3. The page id p does not have the local form and is kept.
        QTest::newRow("definition and reference")
            << "<Page Self=\"p\">"
            << "<A Self=\"u3c\" /><B Next=\"u3c\" /><C Self=\"u3c_img\" />"
            << "spreadNew3"
            << "<Page Self=\"p\">"
            << "<A Self=\"u3c_spreadNew3\" /><B Next=\"u3c_spreadNew3\" /><C Self=\"u3c_img_spreadNew3\" />";
        QTest::newRow("builder's own ids") << "<Page Self=\"p\">"
                                           << "<R Self=\"uF1\" /><I Self=\"uF1_img\" /><T Self=\"uTs2\" />"
                                           << "s"
                                           << "<Page Self=\"p\">"
                                           << "<R Self=\"uF1\" /><I Self=\"uF1_img\" /><T Self=\"uTs2\" />";
        // Replacement needs the attribute's whole value to equal a renamed id, so "u3c u3c" is
        // left alone. ItemLayer holds ub6, which no Self here defines, and keeps pointing at the
        // layer.
        QTest::newRow("a list of ids and a layer keep their text")
            << "<Page Self=\"p\">"
            << "<A Self=\"u3c\" ItemLayer=\"ub6\" L=\"u3c u3c\" />"
            << "s"
            << "<Page Self=\"p\">"
            << "<A Self=\"u3c_s\" ItemLayer=\"ub6\" L=\"u3c u3c\" />";
        // Only the page's own id is renamed in the head; the nested u2 stays even though it has
        // the same form.
        QTest::newRow("only the page's first Self") << "<Page Self=\"u1\"><G Self=\"u2\" /></Page>"
                                                    << "<A />"
                                                    << "s"
                                                    << "<Page Self=\"u1_s\"><G Self=\"u2\" /></Page>"
                                                    << "<A />";
        QTest::newRow("upper case is no local id") << "<Page Self=\"U2B4\">"
                                                   << "<A Self=\"u2B4\" />"
                                                   << "s"
                                                   << "<Page Self=\"U2B4\">"
                                                   << "<A Self=\"u2B4\" />";
    }
    void dedupe_self()
    {
        QFETCH(QString, head);
        QFETCH(QString, body);
        QFETCH(QString, salt);
        QFETCH(QString, new_head);
        QFETCH(QString, new_body);
        auto [h, b] = _dedupe_self(head.toStdString(), body.toStdString(), salt.toStdString());
        QCOMPARE(QString::fromStdString(h), new_head);
        QCOMPARE(QString::fromStdString(b), new_body);
    }

    // ---- photo frame ------------------------------------------------------------------

    void photo_frame_from_the_donor_data()
    {
        QTest::addColumn<QString>("donor");
        QTest::addColumn<QString>("head");
        // The id, position, fill and stroke change in place, and the remaining attributes keep
        // their order. The translation 10 20 is the frame position passed in the test below.
        QTest::newRow("stroke replaced")
            << DONOR
            << "<Rectangle Self=\"uF7\" ContentType=\"GraphicType\" ItemLayer=\"lvLayer\" "
               "ItemTransform=\"1 0 0 1 10 20\" FillColor=\"Swatch/None\" StrokeColor=\"Swatch/None\">";
        // Repeated attributes show that only the first Self and the first ItemTransform are
        // rewritten. A missing stroke is added at the end, since a frame without one could take a
        // default, whereas a missing fill stays missing.
        QTest::newRow("stroke appended, no fill added")
            << "<Rectangle Self=\"a\" ContentType=\"GraphicType\" Self=\"b\" ItemTransform=\"x\" ItemTransform=\"y\">"
            << "<Rectangle Self=\"uF7\" ContentType=\"GraphicType\" Self=\"b\" ItemTransform=\"1 0 0 1 10 20\" "
               "ItemTransform=\"y\" StrokeColor=\"Swatch/None\">";
    }
    void photo_frame_from_the_donor()
    {
        QFETCH(QString, donor);
        QFETCH(QString, head);
        Template tpl = main_template(donor.toStdString());
        const std::string block = _image_block("uF7_img", "file:/x.jpg", 30, 20, "1 0 0 1 0 0");
        // The arguments are position 10 20, size 100 x 50 and rotation 0, so the matrix is a pure
        // translation and the path can start at 0 0.
        const std::string xml = _make_photo_frame_xml(tpl, 10, 20, 100, 50, 0, block, "uF7");
        const std::string expected_head = head.toStdString();
        QVERIFY2(xml.starts_with(expected_head + "\t\t\t<Properties>\n"), xml.c_str());
        QVERIFY(xml.find(_rect_path_inner(100, 50)) != std::string::npos);
        // Line endings are mixed: LF after the wrap settings, then one CR LF before the image
        // block. The comparison is by bytes, so normalising them would fail here.
        QVERIFY(xml.find("</TextWrapPreference>\n\r\n\t\t\t<Image ") != std::string::npos); // one empty line
        QVERIFY(xml.ends_with("</Image>\t\t</Rectangle>"));
        // Corners run from top left down, across and up again, in the frame's own coordinates.
        // Both direction points equal their anchor, which makes the sides straight.
        QCOMPARE(_rect_path_inner(100, 50),
                 std::string("\t\t\t\t\t<PathPointType Anchor=\"0 0\" LeftDirection=\"0 0\" RightDirection=\"0 0\" />\n"
                             "\t\t\t\t\t<PathPointType Anchor=\"0 50\" LeftDirection=\"0 50\" RightDirection=\"0 50\" "
                             "/>\n\t\t\t\t\t<PathPointType Anchor=\"100 50\" LeftDirection=\"100 50\" "
                             "RightDirection=\"100 50\" />\n\t\t\t\t\t<PathPointType Anchor=\"100 0\" "
                             "LeftDirection=\"100 0\" RightDirection=\"100 0\" />\n"));
    }

    // ---- spread page assembly -----------------------------------------------------------

    void empty_spread_is_the_bare_page()
    {
        BuildStats stats;
        // Two records, left and right, still give one page, because the interior spread is
        // modelled as a single wide page. Number 7 goes into the page's Name.
        const std::string xml =
            build({page_record("left", Json::array()), page_record("right", Json::array(), 2)}, stats, 7);
        // The whole file is compared. The page id carries the spread id as its salt, and
        // BindingLocation is 1 although the generated header starts with 0, so assembly rewrites
        // it. The empty line before the closing tag is where frames would go.
        const std::string expected =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<idPkg:Spread xmlns:idPkg=\"http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging\" "
            "DOMVersion=\"20.4\">\r\n"
            "<Spread Self=\"spreadNew0\" FlattenerOverride=\"Default\" SpreadHidden=\"false\" "
            "AllowPageShuffle=\"true\" ItemTransform=\"1 0 0 1 0 0\" ShowMasterItems=\"true\" PageCount=\"1\" "
            "BindingLocation=\"1\" PageTransitionType=\"None\" PageTransitionDirection=\"NotApplicable\" "
            "PageTransitionDuration=\"Medium\">\r\n\t\t"
            "<Page Self=\"u5f01_spreadNew0\" Name=\"7\" GeometricBounds=\"0 0 500 1000\"><Properties /></Page>\r\n"
            "\r\n\t</Spread>\n</idPkg:Spread>";
        QCOMPARE(xml, expected);
        QCOMPARE(stats.inserted, 0);
    }

    void two_empty_spreads_share_no_page_id()
    {
        BuildStats stats;
        Template tpl = main_template(DONOR);
        // Both calls start from the same base, and so from the same page id u5f01. Only the spread
        // id used as salt keeps the two pages apart in one package.
        const std::string a = _make_spread_page_xml("spreadNew0", {}, tpl, wide_base(), photos(), stats, 1);
        const std::string b = _make_spread_page_xml("spreadNew1", {}, tpl, wide_base(), photos(), stats, 2);
        QVERIFY(a.find("Self=\"u5f01_spreadNew0\"") != std::string::npos);
        QVERIFY(b.find("Self=\"u5f01_spreadNew1\"") != std::string::npos);
    }

    void self_closing_page_tag_stays()
    {
        SpreadBase base = wide_base();
        // The tag ends in a slash and is followed by two blanks. The number is still replaced and
        // the blanks survive, but no closing tag is written, as it would have no opening partner.
        // The id p is not of the local form and gets no salt.
        base.page_tag = "<Page Self=\"p\" Name=\"1\" />  ";
        BuildStats stats;
        const std::string xml = build({}, stats, 3, base);
        QVERIFY(xml.find("\t\t<Page Self=\"p\" Name=\"3\" />  \r\n") != std::string::npos);
        QVERIFY(xml.find("</Page>") == std::string::npos);
    }

    // Percent of the page to points: x0 -500, W 1000 (half 500), y0 -250, H 500.
    void percent_to_points_data()
    {
        QTest::addColumn<QString>("side");
        QTest::addColumn<bool>("cross");
        QTest::addColumn<int>("page_index");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("w");
        QTest::addColumn<double>("fx");
        QTest::addColumn<double>("fw");
        // Left half: x = -500 + 10% of 500 = -450, and width = 20% of 500 = 100.
        QTest::newRow("left") << "left" << false << 1 << 10.0 << 20.0 << -450.0 << 100.0;
        // The right half starts at -500 + 500 = 0, so 10% lands at 50.
        QTest::newRow("right") << "right" << false << 2 << 10.0 << 20.0 << 50.0 << 100.0;
        // The whole page is the measure here: x = -500 + 50% of 1000 = 0, and width = 50% of 1000
        // = 500.
        QTest::newRow("cross-page") << "spread" << false << 1 << 50.0 << 50.0 << 0.0 << 500.0;
        QTest::newRow("crossPage wins over the side") << "right" << true << 2 << 50.0 << 50.0 << 0.0 << 500.0;
        // Without a known side the index decides. Index 4 gives the right half, while 0 gives the
        // left one although it is even.
        QTest::newRow("side from pageIndex 4") << "" << false << 4 << 10.0 << 20.0 << 50.0 << 100.0;
        QTest::newRow("side from pageIndex 0") << "?" << false << 0 << 10.0 << 20.0 << -450.0 << 100.0;
    }
    void percent_to_points()
    {
        QFETCH(QString, side);
        QFETCH(bool, cross);
        QFETCH(int, page_index);
        QFETCH(double, x);
        QFETCH(double, w);
        QFETCH(double, fx);
        QFETCH(double, fw);
        // The temporary byte array lives until the end of the full statement, long enough for the
        // JSON value to copy the text out of it. The y of 10 and height of 20 are the same in
        // every row, giving -200 and 100 below.
        Json rec = page_record(side.toUtf8().constData(), Json::array({frame("a.jpg", x, 10, w, 20)}), page_index,
                               Json::array({Json{{"text", "т"}, {"x", 0}, {"w", 100}}}));
        if (cross)
            rec["crossPage"] = true;
        BuildStats stats;
        const std::string xml = build({rec}, stats);
        const std::vector<Placed> frames = placed_frames(xml);
        QCOMPARE(frames.size(), std::size_t(1));
        QVERIFY2(near(frames[0].tf[4], fx), xml.c_str());
        QVERIFY(near(frames[0].tf[5], -250 + 0.1 * 500));
        QVERIFY(near(frames[0].w, fw));
        QVERIFY(near(frames[0].h, 100));
        // The text frame spans the record's whole area.
        auto text = _find_element_range(xml, "TextFrame", 0);
        QVERIFY(text);
        // The conditional operator binds more loosely than ||, so this reads as: 1000 for either
        // kind of cross-page record, otherwise 500.
        QVERIFY(near(_frame_size(text->inner).width, side == "spread" || cross ? 1000 : 500));
    }

    void frames_left_out_data()
    {
        // The JSON is kept as text because the temporary folder is known only at run time; @
        // stands for the photo folder in both the entry and its warnings.
        QTest::addColumn<QVariantMap>("entry"); // JSON text of the frame entry
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<int>("placed");
        auto row = [](const char* name, const char* json, QStringList warnings, int placed) {
            QTest::newRow(name) << QVariantMap{{"json", json}} << warnings << placed;
        };
        // Numbers given as text are accepted with a decimal point. A comma or a value that is not
        // finite drops the frame with a warning, so one bad entry does not stop the build.
        row("x as numeric text", R"({"filename":"a.jpg","x":"12.5","y":0,"w":10,"h":10})", {}, 1);
        row("x with a comma", R"({"filename":"a.jpg","x":"12,5","y":0,"w":10,"h":10})", {"кадр без геометрии: a.jpg"},
            0);
        row("x not finite", R"({"filename":"a.jpg","x":"inf","y":0,"w":10,"h":10})", {"кадр без геометрии: a.jpg"}, 0);
        row("no width: silent", R"({"filename":"a.jpg","x":1,"y":0,"h":10})", {}, 0);
        // From here on the entries have no x or y, and some are still placed: a missing position
        // is allowed, while a missing width drops the frame, as the row above shows.
        row("missing photo", R"({"filename":"нет.jpg","w":10,"h":10})", {"нет файла фото: нет.jpg"}, 0);
        row("unreadable size", R"({"filename":"broken.jpg","w":10,"h":10})", {"не прочитан размер фото: @/broken.jpg"},
            0);
        row("absPath inside the photo folder", R"({"filename":"x.jpg","absPath":"@/Заказы/own.jpg","w":10,"h":10})", {},
            1);
        // The path exists but climbs out of the photo folder, so it is refused with a warning. The
        // photo of the same name inside the folder is placed instead.
        row("absPath outside: lookup by name", R"({"filename":"a.jpg","absPath":"@/../outside/a.jpg","w":10,"h":10})",
            {"absPath вне папки фото, фото ищется по имени: @/../outside/a.jpg"}, 1);
        row("stale absPath: lookup by name", R"({"filename":"a.jpg","absPath":"@/gone.jpg","w":10,"h":10})",
            {"absPath не найден, фото ищется по имени: @/gone.jpg"}, 1);
        // Both steps report in the order they are tried, first the path and then the name.
        row("stale absPath, no such name", R"({"filename":"нет.jpg","absPath":"@/gone.jpg","w":10,"h":10})",
            {"absPath не найден, фото ищется по имени: @/gone.jpg", "нет файла фото: нет.jpg"}, 0);
    }
    void frames_left_out()
    {
        QFETCH(QVariantMap, entry);
        QFETCH(QStringList, warnings);
        QFETCH(int, placed);
        const QString dir = QString::fromStdString(photos().string());
        Json f = Json::parse(entry["json"].toString().replace("@", dir).toStdString());
        BuildStats stats;
        // Stands before the build so that it gathers the warnings raised during it.
        WarningCollector collector;
        const std::string xml = build({page_record("left", Json::array({f}))}, stats);
        QStringList got;
        for (const std::string& w : collector.lines())
            got << QString::fromStdString(w);
        // Comparing complete lists also catches a warning that was not expected, which is how the
        // silent row is checked.
        QCOMPARE(got, warnings.replaceInStrings("@", dir));
        QCOMPARE(stats.inserted, placed);
        QCOMPARE(static_cast<int>(placed_frames(xml).size()), placed);
    }

    void frame_numbers_run_across_spreads_without_gaps()
    {
        BuildStats stats;
        // The missing photo uses up no number: a.jpg becomes uF1 and b.png uF2, so the next
        // spread, built with the same counters, starts at uF3. Image and link ids derive from the
        // frame's id and are therefore unique as well.
        build({page_record("left", Json::array({frame("a.jpg", 0, 0, 10, 10), frame("нет.jpg", 0, 0, 10, 10),
                                                frame("b.png", 0, 0, 10, 10)}))},
              stats);
        const std::string second = build({page_record("right", Json::array({frame("a.jpg", 0, 0, 10, 10)}), 2)}, stats);
        QCOMPARE(stats.frame_seq, 3);
        QCOMPARE(stats.inserted, 3);
        QCOMPARE(placed_frames(second).front().self, std::string("uF3"));
        QVERIFY(second.find("Self=\"uF3_img\"") != std::string::npos);
        QVERIFY(second.find("Self=\"uF3_img_lnk\"") != std::string::npos);
    }

    void exif_turn_and_stored_size()
    {
        BuildStats stats;
        const std::string xml = build({page_record("left", Json::array({frame("turned.JPG", 0, 0, 10, 10)}))}, stats);
        const Placed p = placed_frames(xml).front();
        // The graphic's bounds keep the stored size, because the link refers to the file's
        // unturned pixels.
        QCOMPARE(p.bounds, std::string("4000x3000"));
        FitOptions o;
        o.exif_rotation = 90;
        o.frame_rot = 0.0;
        // Orientation 6 means a quarter turn clockwise for display, so the fit works with swapped
        // sides, 3000 x 4000, plus a rotation of 90. The frame is 50 x 50 because 10% of both the
        // half page and the height, 500 pt each, is 50.
        QCOMPARE(p.image_transform, _fit_transform(50, 50, 3000, 4000, "", o).transform);
        QVERIFY(xml.find("ImageTypeName=\"$ID/JPEG\"") != std::string::npos);
    }

    void unreadable_placement_values_fall_back()
    {
        Json f = frame("a.jpg", 0, 0, 10, 10);
        // Text that is not a number must neither throw nor spoil the matrix. The expected result
        // below is the fit with default scale and pan.
        f["image"] = Json{{"scale", "abc"}, {"offsetX", "abc"}, {"offsetY", 10}};
        f["rotation"] = 30;
        f["frameRotation"] = "abc";
        BuildStats stats;
        const Placed p = placed_frames(build({page_record("left", Json::array({f}))}, stats)).front();
        FitOptions o;
        o.frame_rot = 0.0;
        QCOMPARE(p.image_transform, _fit_transform(50, 50, 30, 20, "", o).transform);
        // With frameRotation unreadable the frame stays straight; the rotation of 30 is not used
        // in its place.
        QCOMPARE(p.tf[0], 1.0); // the frame itself is not turned

        f["image"] = Json{{"scale", 2}, {"offsetX", 10}, {"offsetY", -5}};
        f["rotation"] = 0;
        f["frameRotation"] = 90;
        // The same entry now has valid values. frame_rot stays 0 in the expected options because
        // the image lies inside the frame and inherits its turn; counting it again would turn the
        // photo twice. The second matrix number is sin 90 = 1.
        const Placed q = placed_frames(build({page_record("left", Json::array({f}))}, stats)).front();
        o.photo_scale = 2;
        o.pan_pct_x = 10;
        o.pan_pct_y = -5;
        QCOMPARE(q.image_transform, _fit_transform(50, 50, 30, 20, "", o).transform);
        QCOMPARE(q.tf[1], 1.0); // the frame turns, the photo with it
    }

    void png_link_names_its_format()
    {
        BuildStats stats;
        const std::string xml = build({page_record("left", Json::array({frame("b.png", 0, 0, 10, 10)}))}, stats);
        QVERIFY(xml.find("LinkResourceFormat=\"$ID/PNG\"") != std::string::npos);
        QCOMPARE(QString::fromStdString(placed_frames(xml).front().uri),
                 QString::fromStdString(_file_uri_to_indesign(photos() / "b.png")));
    }

    // ---- text frames ------------------------------------------------------------------

    void text_frame_clamps_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("box"); // x y w h
        // The area starts at 10, -100 and measures 400 x 200. x = 10 + 95% of 400 = 390, which
        // leaves 20 to the right edge at 410, so the width of 80 is cut to 20.
        QTest::newRow("narrowed to the right edge") << R"({"text":"t","x":95,"y":50,"w":20,"h":10})"
                                                    << "390 0 20 20";
        // 100% would put the corner at 410, 100 with no room left. The frame keeps a minimum of 4
        // x 4 and moves back to 406, 96 to stay inside.
        QTest::newRow("beyond the area") << R"({"text":"t","x":100,"y":100,"w":20,"h":10})"
                                         << "406 96 4 4";
        // A negative position is raised to the area's edge, and the size stays at 80 x 20 instead
        // of losing the part that stuck out.
        QTest::newRow("before the area") << R"({"text":"t","x":-5,"y":-5,"w":20,"h":10})"
                                         << "10 -100 80 20";
        QTest::newRow("larger than the area") << R"({"text":"t","x":0,"y":0,"w":150,"h":150})"
                                              << "10 -100 400 200";
        // A width of 0 counts as missing. The defaults are 20% by 10%, which gives 80 x 20 at the
        // area's corner.
        QTest::newRow("default size") << R"({"text":"t","w":0})"
                                      << "10 -100 80 20";
        QTest::newRow("numeric texts") << R"({"text":"t","x":"50","y":" 50 "})"
                                       << "210 0 80 20";
    }
    void text_frame_clamps()
    {
        QFETCH(QString, entry);
        QFETCH(QString, box);
        BuildStats stats;
        const std::string xml =
            _build_text_frames(Json::array({Json::parse(entry.toStdString())}), PageArea{10, -100, 400, 200}, stats);
        auto r = _find_element_range(xml, "TextFrame", 0);
        QVERIFY(r);
        const Transform tf = item_transform_of(r->open_tag);
        const Size s = _frame_size(r->inner);
        QCOMPARE(QString::fromStdString(_fmt_num(tf[4]) + " " + _fmt_num(tf[5]) + " " + _fmt_num(s.width) + " " +
                                        _fmt_num(s.height)),
                 box);
    }

    void text_frames_number_and_register()
    {
        BuildStats stats;
        stats.text_seq = 7;
        // The first three entries fall out: an unreadable x, a value that is no object and a text
        // of blanks. None of them uses a number, so the two that remain get 8 and 9 after the
        // starting value 7.
        const Json texts = Json::array({Json{{"text", "x"}, {"x", "abc"}}, 5, Json{{"text", "  "}},
                                        Json{{"text", " Привет "}}, Json{{"text", "b"}}});
        const std::string xml = _build_text_frames(texts, PageArea{0, 0, 100, 100}, stats);
        QCOMPARE(stats.text_seq, 9);
        QVERIFY(xml.starts_with("\n<TextFrame Self=\"uTf8\" ParentStory=\"uTs8\" "));
        QVERIFY(xml.find("\n<TextFrame Self=\"uTf9\" ParentStory=\"uTs9\" ") != std::string::npos);
        QVERIFY(xml.ends_with("</TextFrame>\n"));
        QCOMPARE(stats.stories.size(), std::size_t(2));
        // Text is trimmed before it goes into the story. Frame and story share one number, which
        // ties ParentStory to the key in the stories map.
        QVERIFY(stats.stories.at("uTs8").find("<Content>Привет</Content>") != std::string::npos);

        BuildStats untouched;
        QCOMPARE(_build_text_frames(Json(), PageArea{0, 0, 100, 100}, untouched), std::string());
        // The entries are the valid ones used above, yet an area without width gives no frames and
        // leaves the counter at 0. No division or clamping takes place on an empty area's account
        // that a caller could see.
        QCOMPARE(_build_text_frames(texts, PageArea{0, 0, 0, 100}, untouched), std::string());
        QCOMPARE(untouched.text_seq, 0);
    }

    void text_style_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("style"); // font|fontStyle|size|color|just
        auto row = [](const char* name, const char* entry, const char* style) {
            QTest::newRow(name) << QString(entry) << QString(style);
        };
        row("defaults", "{}", "Myriad Pro|Regular|12|Color/Black|LeftAlign");
        // A numeric 0 counts as missing and gives 12, while the text "0" in the next row is a
        // given value and is raised to the minimum of 4. The upper limit is 200.
        row("size 0 is missing", R"({"size":0})", "Myriad Pro|Regular|12|Color/Black|LeftAlign");
        row("size text 0", R"({"size":"0"})", "Myriad Pro|Regular|4|Color/Black|LeftAlign");
        row("size 500", R"({"size":500})", "Myriad Pro|Regular|200|Color/Black|LeftAlign");
        row("size text 14", R"({"size":"14"})", "Myriad Pro|Regular|14|Color/Black|LeftAlign");
        row("size no number", R"({"size":"большой"})", "Myriad Pro|Regular|12|Color/Black|LeftAlign");
        // The text nan passes as a number and ends at the upper limit, so nothing unprintable
        // reaches the PointSize attribute.
        row("size NaN", R"({"size":"nan"})", "Myriad Pro|Regular|200|Color/Black|LeftAlign");
        row("size 10.5", R"({"size":10.5})", "Myriad Pro|Regular|10.5|Color/Black|LeftAlign");
        // The style is checked against the chosen family: Minion Pro falls back to Regular. An
        // unknown family is replaced first, so Bold survives in the next case because Myriad Pro
        // has it.
        row("Minion has Regular only", R"({"font":"Minion Pro","fontStyle":"Italic"})",
            "Minion Pro|Regular|12|Color/Black|LeftAlign");
        row("unknown family", R"({"font":"Arial","fontStyle":"Bold"})", "Myriad Pro|Bold|12|Color/Black|LeftAlign");
        row("colour with blanks and =", R"({"color":"Color/C=100 M=0 Y=0 K=0"})",
            "Myriad Pro|Regular|12|Color/C=100 M=0 Y=0 K=0|LeftAlign");
        row("Cyrillic colour", R"({"color":"Color/Красный"})", "Myriad Pro|Regular|12|Color/Красный|LeftAlign");
        row("no prefix", R"({"color":"Black"})", "Myriad Pro|Regular|12|Color/Black|LeftAlign");
        row("semicolon", R"({"color":"Color/a;b"})", "Myriad Pro|Regular|12|Color/Black|LeftAlign");
        row("quote", "{\"color\":\"Color/a\\\"b\"}", "Myriad Pro|Regular|12|Color/Black|LeftAlign");
        // A pattern whose end anchor also matches before a final line break would let this value
        // through, so the row guards the check of the whole text.
        row("trailing line break", "{\"color\":\"Color/Black\\n\"}", "Myriad Pro|Regular|12|Color/Black|LeftAlign");
        row("center", R"({"align":"center"})", "Myriad Pro|Regular|12|Color/Black|CenterAlign");
        // Alignment words are compared with their case; an unknown spelling gives the left
        // default.
        row("Center", R"({"align":"Center"})", "Myriad Pro|Regular|12|Color/Black|LeftAlign");
        row("right", R"({"align":"right"})", "Myriad Pro|Regular|12|Color/Black|RightAlign");
    }
    void text_style()
    {
        QFETCH(QString, entry);
        QFETCH(QString, style);
        const TextStyle s = _text_style(Json::parse(entry.toStdString()));
        QCOMPARE(
            QString::fromStdString(s.font + "|" + s.fontStyle + "|" + _fmt_num(s.size) + "|" + s.color + "|" + s.just),
            style);
    }

    void story_content_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("content");
        // CR LF counts as one break, so two pairs give two references. They are written as
        // character references because an XML parser would turn a raw CR into LF.
        QTest::newRow("CR LF twice") << "a\r\n\r\nb"
                                     << "a&#xD;&#xD;b";
        QTest::newRow("CR then CR LF") << "a\r\r\nb"
                                       << "a&#xD;&#xD;b";
        QTest::newRow("markup") << "a & <b>"
                                << "a &amp; &lt;b&gt;";
        QTest::newRow("empty") << ""
                               << "";
        // The escape \a is the bell character, which XML 1.0 does not allow even as a reference,
        // so it is removed and not escaped.
        QTest::newRow("control character dropped") << "a\ab"
                                                   << "ab";
    }
    void story_content()
    {
        QFETCH(QString, text);
        QFETCH(QString, content);
        const std::string story = _story_xml("uTs1", text.toStdString(), _text_style(Json::object()));
        QVERIFY(story.find("\t\t\t\t<Content>" + content.toStdString() + "</Content>\n") != std::string::npos);
        QVERIFY(story.find("<AppliedFont type=\"string\">Myriad Pro</AppliedFont>") != std::string::npos);
        QVERIFY(story.find("FontStyle=\"Regular\" PointSize=\"12\" FillColor=\"Color/Black\"") != std::string::npos);
        // Fourteen lines: CR LF around the paragraph range, LF inside it.
        QCOMPARE(std::count(story.begin(), story.end(), '\n'), 13);
        QCOMPARE(std::count(story.begin(), story.end(), '\r'), 6);
        QVERIFY(story.ends_with("\t</Story>\r\n</idPkg:Story>"));
    }
};

// Runs the tests with a core application only, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSpreadPage)
#include "test_spread_page.moc"
