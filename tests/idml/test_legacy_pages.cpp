/*
 * Checks the steps that turn a template page into a filled spread, working on XML text throughout.
 * Early slots feed small hand-made Rectangle strings to the scanning, geometry, override, turn and
 * recolouring functions and compare the resulting text exactly, so number formatting is part of
 * what they pin down. Later slots run _inject_images on photos written to a temporary folder, then
 * build_page and _make_spread_xml on a real template. Counts gather in a BuildStats passed along
 * by the caller, while warnings reach a WarningCollector that has to exist before the call it
 * observes.
 */
#include <set>

#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include "core/file_ops.h"
#include "idml_fixture.h"
#include "idml_generator/frame_geometry.h"
#include "idml_generator/frame_injection.h"
#include "idml_generator/legacy_pages.h"
#include "idml_generator/template_package.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// A Rectangle's path of four straight corners.
std::string path_of(double x0, double y0, double x1, double y1)
{
    // Corners run top left, bottom left, bottom right, top right. Both handles equal the anchor,
    // which is what makes a corner straight. Numbers pass through _fmt_num so that the text can be
    // compared with the output of the code under test, character for character.
    std::string out;
    // The first pair is spelled out because the element type of the list is deduced from it; the
    // bare braces after it could not supply one.
    for (auto [x, y] : {std::pair{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}}) {
        const std::string p = _fmt_num(x) + " " + _fmt_num(y);
        out += "<PathPointType Anchor=\"" + p + "\" LeftDirection=\"" + p + "\" RightDirection=\"" + p + "\"/>";
    }
    return out;
}

// The corners are in the frame's own coordinates and the transform places them on the spread, so a
// frame at 500 102 with a path from 0 0 starts at x 500, y 102.
std::string rect(const std::string& self, const std::string& transform, double x0, double y0, double x1, double y1)
{
    return "<Rectangle Self=\"" + self + "\" ItemTransform=\"" + transform + "\">" + path_of(x0, y0, x1, y1) +
           "</Rectangle>";
}

std::string transform_in(const std::string& text)
{
    auto m = find_attr(text, "ItemTransform");
    return m ? std::string(m->value) : std::string("<none>");
}

QStringList lines_of(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const std::string& w : lines)
        out << QString::fromStdString(w);
    return out;
}

// Problems of an XML text read with a real reader, and its Self values.
QString xml_problem(const std::string& text, std::vector<std::string>& selves)
{
    QXmlStreamReader r(QByteArray::fromStdString(text));
    // A parse error also makes atEnd true, so broken XML ends the loop and is reported below.
    // Values are appended to selves, which is not cleared here.
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.attributes().hasAttribute("Self"))
            selves.push_back(r.attributes().value("Self").toString().toStdString());
    }
    return r.hasError() ? r.errorString() : QString();
}

Json photo_entry(const char* file, int index)
{
    // The least an entry needs. The index is not checked, so tests can ask for -1 or a slot past
    // the last frame; further keys are added by the caller.
    return Json{{"frameIndex", index}, {"filename", file}};
}

} // namespace

// The template-page pipeline: element scanning, frame geometry, overrides,
// turns, white backs, photo injection, pages and spreads.
class TestLegacyPages final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    // Slots that write photos work in subfolders of this root, which keeps their equally named
    // files apart.
    fs::path root() const { return fs::path(_tmp.path().toStdString()); }

private Q_SLOTS:
    // Qt Test runs this before the other slots and skips them if it fails, so they can rely on the
    // folder being there.
    void initTestCase() { QVERIFY(_tmp.isValid()); }

    // ---- scanning --------------------------------------------------------------

    void all_elements_scanner()
    {
        const std::string nested = "<Group><Rectangle Self=\"a\"><Rectangle Self=\"b\"/></Rectangle></Group>";
        // The outer element is listed before the one inside it. "<Group>" takes 7 characters and
        // the outer opening tag 20, so the inner one opens at 27; its own 21 characters put the
        // end at 48.
        auto r = _iter_elements_all(nested, "Rectangle");
        QCOMPARE(r.size(), std::size_t(2));
        QCOMPARE(r[0].start_open, std::size_t(7));
        QCOMPARE(std::string(r[0].inner), std::string("<Rectangle Self=\"b\"/>"));
        QCOMPARE(r[1].start_open, std::size_t(27));
        QVERIFY(r[1].inner.empty());
        QCOMPARE(r[1].end_after_close, std::size_t(48));

        // The > inside the quoted value must not end the tag, or the element would stop in the
        // middle of its name.
        const std::string quoted = "<Rectangle Name=\"a>b\"/>";
        r = _iter_elements_all(quoted, "Rectangle");
        QVERIFY(r.size() == 1 && r[0].end_after_close == quoted.size());
        QVERIFY(_iter_elements_all("", "Rectangle").empty());
        // The tag name has to match as a whole; a longer name with the same start is another
        // element.
        QVERIFY(_iter_elements_all("<RectangleX/><Rectangles></Rectangles>", "Rectangle").empty());
        // An unclosed element ends the scan.
        QCOMPARE(_iter_elements_all("<Rectangle/><Rectangle><x/><Rectangle/>", "Rectangle").size(), std::size_t(1));
    }

    // ---- corners and straightness ---------------------------------------------------

    void frame_top_left_data()
    {
        QTest::addColumn<QString>("transform"); // "-": no attribute
        QTest::addColumn<double>("top");
        QTest::addColumn<double>("left");
        QTest::newRow("translation") << "1 0 0 1 50 60" << 80.0 << 60.0;
        // With values a b c d tx ty a point goes to x' = a*x + c*y + tx and y' = b*x + d*y + ty.
        // Here x' = 200 - y runs from 80 to 180 and y' = x + 10 from 20 to 220, so top is 20 and
        // left 80.
        QTest::newRow("quarter turn") << "0 1 -1 0 200 10" << 20.0 << 80.0;
        QTest::newRow("half turn") << "-1 0 0 -1 250 160" << 40.0 << 40.0;
        QTest::newRow("scaled") << "2 0 0 2 50 60" << 100.0 << 70.0;
        // From here on the transform cannot be read as six numbers, and the path counts as if it
        // were not moved: its own top 20 and left 10 come back.
        QTest::newRow("empty") << "" << 20.0 << 10.0;
        QTest::newRow("words") << "a b c d e f" << 20.0 << 10.0;
        QTest::newRow("five numbers") << "1 0 0 1 5" << 20.0 << 10.0;
        QTest::newRow("seven numbers") << "1 0 0 1 5 6 7" << 20.0 << 10.0;
        QTest::newRow("no attribute") << "-" << 20.0 << 10.0;
    }
    void frame_top_left()
    {
        QFETCH(QString, transform);
        QFETCH(double, top);
        QFETCH(double, left);
        // The dash leaves the attribute out altogether, which is a different case from the
        // attribute with an empty value.
        const std::string head =
            transform == "-" ? "<Rectangle>" : "<Rectangle ItemTransform=\"" + transform.toStdString() + "\">";
        // The namespace is needed: inside the class the slot of the same name hides the function
        // under test. The pair comes back as top, then left.
        const auto [t, l] = idml::frame_top_left(head, path_of(10, 20, 210, 120));
        QCOMPARE(t, top);
        QCOMPARE(l, left);
    }

    void frame_top_left_odd_anchors()
    {
        const std::string head = "<Rectangle ItemTransform=\"1 0 0 1 50 60\">";
        // Just the two anchors with exactly two numbers on a PathPointType count. Their smallest
        // values 10 and 20 plus the shift 50 60 give left 60 and top 80; the 0 0 of the other
        // element would have pulled the result to 60 and 50.
        const std::string inner = "<PathPointType Anchor=\"5\"/><PathPointType Anchor=\"a b\"/>"
                                  "<PathPointType Anchor=\"1 2 3\"/><PathPointType Anchor=\"\"/>"
                                  "<PathPointType Anchor=\"10 20\"/><PathPointType Anchor=\"30 40\"/>"
                                  "<Other Anchor=\"0 0\"/>";
        QCOMPARE(idml::frame_top_left(head, inner), (std::pair<double, double>{80, 60}));
        // Without a usable point the answer is 0 0, and the transform's shift is not added.
        QCOMPARE(idml::frame_top_left(head, ""), (std::pair<double, double>{0, 0}));
        // An eighth turn shows that all corners are transformed before the minimum is taken: the
        // top comes from corner 0 0, the left from 0 100, where x' = -0.7071067812 * 100.
        const auto eighth = idml::frame_top_left(
            "<R ItemTransform=\"0.7071067812 0.7071067812 -0.7071067812 0.7071067812 0 0\">", path_of(0, 0, 100, 100));
        QCOMPARE(eighth.first, 0.0);
        QCOMPARE(_fmt_num(eighth.second), std::string("-70.71067812"));
    }

    void straightness_data()
    {
        QTest::addColumn<QString>("inner");
        QTest::addColumn<bool>("straight");
        QTest::newRow("four straight corners") << QString::fromStdString(path_of(10, 20, 210, 120)) << true;
        QTest::newRow("empty") << "" << true;
        // The limit of 0.01 is inclusive and applies to x and y of both handles, in either
        // direction; the next row goes over it by 0.0001.
        QTest::newRow("within 0.01")
            << R"(<PathPointType Anchor="0 0" LeftDirection="0.01 0" RightDirection="0 -0.01"/>)" << true;
        QTest::newRow("beyond 0.01") << R"(<PathPointType Anchor="0 0" LeftDirection="0.0101 0" RightDirection="0 0"/>)"
                                     << false;
        QTest::newRow("y of a handle off")
            << R"(<PathPointType Anchor="10 20" LeftDirection="10 20.02" RightDirection="10 20"/>)" << false;
        QTest::newRow("no right handle: passed over")
            << R"(<PathPointType Anchor="0 0" LeftDirection="90 90"/>)" << true;
        // An unreadable left handle drops the whole point, so the right handle, 90 away, is not
        // held against it.
        QTest::newRow("a handle that is no number")
            << R"(<PathPointType Anchor="0 0" LeftDirection="x" RightDirection="90 90"/>)" << true;
        // A path point written with a separate closing tag is not looked at, so even a handle 90
        // away leaves the frame straight.
        QTest::newRow("not self-closing")
            << R"(<PathPointType Anchor="0 0" LeftDirection="90 0" RightDirection="0 0"></PathPointType>)" << true;
        QTest::newRow("third numbers ignored")
            << R"(<PathPointType Anchor="0 0 7" LeftDirection="0 0 9" RightDirection="0 0"/>)" << true;
        // The left handle's x is 4 off, which decides the matter before the right handle's missing
        // second number could make the point be passed over.
        QTest::newRow("x of the left handle ends the scan")
            << R"(<PathPointType Anchor="5 1" LeftDirection="9 0" RightDirection="5"/>)" << false;
    }
    void straightness()
    {
        QFETCH(QString, inner);
        QFETCH(bool, straight);
        QCOMPARE(_rect_is_straight(inner.toStdString()), straight);
    }

    // ---- geometry rewrite --------------------------------------------------------------

    void rewrite_worked_example()
    {
        const std::string head = "<Rectangle ItemTransform=\"1 0 0 1 10 20\">";
        // The target is x, y, width and height on the spread. Taking off the frame's shift, 110 -
        // 10 and 220 - 20 give the new corner 100 200. The 50 x 100 path is stretched to 100 x 50,
        // so x doubles and y halves.
        const auto out = _rewrite_rect_geometry(head, path_of(0, 0, 50, 100), {110, 220, 100, 50});
        // Refusal is an empty result, so this check has to come before the value is read.
        QVERIFY(out);
        QCOMPARE(*out, path_of(100, 200, 200, 250));
        // Without a transform the points land in spread coordinates.
        QCOMPARE(*_rewrite_rect_geometry("<Rectangle>", path_of(0, 0, 50, 100), {5, 6, 10, 10}), path_of(5, 6, 15, 16));
        // A direction of one number stays, the rest moves.
        const std::string odd = R"(<PathPointType Anchor="0 0" LeftDirection="0 0" RightDirection="7"/>)"
                                R"(<PathPointType Anchor="10 10" LeftDirection="10 10" RightDirection="10 10"/>)";
        QCOMPARE(*_rewrite_rect_geometry("<R>", odd, {0, 0, 20, 20}),
                 std::string(R"(<PathPointType Anchor="0 0" LeftDirection="0 0" RightDirection="7"/>)"
                             R"(<PathPointType Anchor="20 20" LeftDirection="20 20" RightDirection="20 20"/>)"));
        // Ten decimals are written and trailing zeros dropped: 37.0370370370333 becomes
        // 37.037037037.
        QCOMPARE(*_rewrite_rect_geometry("<R>", path_of(0, 0, 3, 3), {0, 0, 37.0370370370333, 1}),
                 path_of(0, 0, 37.037037037, 1));
    }

    void rewrite_refusals_data()
    {
        QTest::addColumn<QString>("transform");
        QTest::addColumn<QString>("inner");
        QTest::addColumn<bool>("rewritten");
        const QString box = QString::fromStdString(path_of(0, 0, 50, 100));
        // A factor 0.0005 away from 1 still counts as unscaled, while 0.002 in the next row is too
        // much. The rewrite handles pure shifts only, so turned frames are refused as well.
        QTest::newRow("tolerance kept") << "1.0005 0 0 1 0 0" << box << true;
        QTest::newRow("scaled") << "1.002 0 0 1 0 0" << box << false;
        QTest::newRow("quarter turn") << "0 1 -1 0 0 0" << box << false;
        QTest::newRow("half turn") << "-1 0 0 -1 0 0" << box << false;
        QTest::newRow("five numbers") << "1 0 0 1 0" << box << false;
        QTest::newRow("seven numbers") << "1 0 0 1 0 0 0" << box << false;
        // An attribute that is present but unreadable is refused, unlike a missing one, which the
        // worked example treats as no shift, and unlike frame_top_left, which falls back to the
        // path's own coordinates.
        QTest::newRow("empty value") << "" << box << false;
        QTest::newRow("a word") << "1 0 0 1 x 0" << box << false;
        // One bad anchor refuses the whole path, even though the four corners before it are fine.
        // Moving some of the points would bend the frame.
        QTest::newRow("anchor of three numbers")
            << "1 0 0 1 0 0" << box + R"(<PathPointType Anchor="1 2 3"/>)" << false;
        QTest::newRow("one anchor") << "1 0 0 1 0 0"
                                    << R"(<PathPointType Anchor="1 2"/>)" << false;
        // Both anchors share x 1, so there is no width from which a horizontal scale could be
        // worked out.
        QTest::newRow("no width") << "1 0 0 1 0 0"
                                  << R"(<P Anchor="1 2"/><P Anchor="1 5"/>)" << false;
        QTest::newRow("empty inner") << "1 0 0 1 0 0"
                                     << "" << false;
    }
    void rewrite_refusals()
    {
        QFETCH(QString, transform);
        QFETCH(QString, inner);
        QFETCH(bool, rewritten);
        const std::string head = "<Rectangle ItemTransform=\"" + transform.toStdString() + "\">";
        QCOMPARE(_rewrite_rect_geometry(head, inner.toStdString(), {0, 0, 10, 10}).has_value(), rewritten);
    }

    // ---- overrides ---------------------------------------------------------------------

    void frame_override_lookup()
    {
        // Overrides are keyed by the frame number written as text, and a value counts only if it
        // is an object: the 5 under "3" is treated like a missing key. A map that is itself an
        // array gives nothing, even where the index exists.
        const Json map = Json::parse(R"({"2": {"vhsq": "sq"}, "3": 5})");
        QCOMPARE(*_frame_override_for(map, 2), Json::parse(R"({"vhsq": "sq"})"));
        QVERIFY(!_frame_override_for(map, 3));
        QVERIFY(!_frame_override_for(map, 7));
        QVERIFY(!_frame_override_for(Json::object(), 2));
        QVERIFY(!_frame_override_for(Json::array({1}), 0));
    }

    void vhsq_and_zoom_data()
    {
        QTest::addColumn<QString>("override_json");
        QTest::addColumn<QList<double>>("box"); // x0 y0 x1 y1; empty: unchanged
        // The frame is 90 x 120 with its centre at 45 60, and the new box is the largest of the
        // wanted shape that fits inside around that centre. A square gets side 90, so y runs from
        // 60 - 45 to 60 + 45.
        QTest::newRow("sq") << R"({"vhsq": "sq"})" << QList<double>{0, 15, 90, 105};
        // Here h means 3:2: the full width 90 gives height 60, from 30 to 90. The row below is
        // 2:3, where the full height 120 gives width 80, from 5 to 85.
        QTest::newRow("h") << R"({"vhsq": "h"})" << QList<double>{0, 30, 90, 90};
        QTest::newRow("v") << R"({"vhsq": "v"})" << QList<double>{5, 0, 85, 120};
        QTest::newRow("zoom 1.5") << R"({"zoom": {"frame": 1.5}})" << QList<double>{-22.5, -30, 112.5, 150};
        QTest::newRow("zoom as text") << R"({"zoom": {"frame": "1.5"}})" << QList<double>{-22.5, -30, 112.5, 150};
        // The shape is taken from the frame and then enlarged: width 80 times 1.5 is 120 around x
        // 45, and height 120 becomes 180 around y 60.
        QTest::newRow("v and zoom") << R"({"vhsq": "v", "zoom": {"frame": 1.5}})" << QList<double>{-15, -30, 105, 150};
        QTest::newRow("nothing") << R"({})" << QList<double>{};
        QTest::newRow("capital V") << R"({"vhsq": "V"})" << QList<double>{};
        QTest::newRow("zoom 1") << R"({"zoom": {"frame": 1}})" << QList<double>{};
        // Zoom enlarges a frame but does not shrink it. Values at or below 1, a hair above 1, or
        // not readable as a number leave the path text exactly as it was.
        QTest::newRow("zoom 0.5") << R"({"zoom": {"frame": 0.5}})" << QList<double>{};
        QTest::newRow("zoom text no number") << R"({"zoom": {"frame": "abc"}})" << QList<double>{};
        QTest::newRow("zoom just above 1") << R"({"zoom": {"frame": 1.000000001}})" << QList<double>{};
        // The factor has to sit under "frame"; a number directly under "zoom" is passed over
        // without an error.
        QTest::newRow("bare zoom number") << R"({"zoom": 1.5})" << QList<double>{};
    }
    void vhsq_and_zoom()
    {
        QFETCH(QString, override_json);
        QFETCH(QList<double>, box);
        const std::string frame = path_of(0, 0, 90, 120);
        const std::string out = _apply_vhsq_zoom_to_frame(frame, Json::parse(override_json.toStdString()));
        QCOMPARE(out, box.isEmpty() ? frame : path_of(box[0], box[1], box[2], box[3]));
    }

    void vhsq_edge_frames()
    {
        const Json h = Json::parse(R"({"vhsq": "h"})");
        // A square frame keeps its width 100 and gets height 100 / 1.5, so 16.6666666667 is taken
        // off at the top and at the bottom.
        QCOMPARE(_apply_vhsq_zoom_to_frame(path_of(0, 0, 100, 100), h), path_of(0, 16.6666666667, 100, 83.3333333333));
        // Three path points, a one-number anchor, no width: unchanged.
        const std::string three = R"(<PathPointType Anchor="0 0"/><PathPointType Anchor="0 9"/>)"
                                  R"(<PathPointType Anchor="9 9"/>)";
        QCOMPARE(_apply_vhsq_zoom_to_frame(three, h), three);
        const std::string flat = path_of(5, 0, 5, 10);
        QCOMPARE(_apply_vhsq_zoom_to_frame(flat, h), flat);
        // A direction of three numbers stays while the rest moves.
        std::string odd = path_of(0, 0, 100, 100);
        // The 19 characters are exactly the first corner's left handle. That corner's anchor still
        // has to move while this handle keeps its text.
        odd.replace(odd.find("LeftDirection=\"0 0\""), 19, "LeftDirection=\"1 2 3\"");
        // The frame is square already, so "sq" changes nothing and zoom 2 does the work: 0 to 100
        // becomes -50 to 150 around the centre 50.
        const std::string out = _apply_vhsq_zoom_to_frame(odd, Json::parse(R"({"vhsq": "sq", "zoom": {"frame": 2}})"));
        QVERIFY(out.find("LeftDirection=\"1 2 3\"") != std::string::npos);
        QVERIFY(out.find("Anchor=\"-50 -50\"") != std::string::npos);
    }

    // ---- turns -------------------------------------------------------------------------

    void turn_about_centre_data()
    {
        QTest::addColumn<QString>("transform");
        QTest::addColumn<double>("angle");
        QTest::addColumn<QString>("expected"); // "=": head unchanged
        // The path is 200 x 100, so its centre 100 50 lies at 150 110 on the spread and must stay
        // there. After the turn x' = -y + tx and y' = x + ty, hence tx = 150 + 50 = 200 and ty =
        // 110 - 100 = 10.
        QTest::newRow("90") << "1 0 0 1 50 60" << 90.0 << "0 1 -1 0 200 10";
        QTest::newRow("-90") << "1 0 0 1 50 60" << -90.0 << "0 -1 1 0 100 210";
        QTest::newRow("180") << "1 0 0 1 50 60" << 180.0 << "-1 0 0 -1 250 160";
        // Whole turns are taken off: 450 and -270 must give the same text as 90.
        QTest::newRow("450") << "1 0 0 1 50 60" << 450.0 << "0 1 -1 0 200 10";
        QTest::newRow("-270") << "1 0 0 1 50 60" << -270.0 << "0 1 -1 0 200 10";
        QTest::newRow("45") << "1 0 0 1 50 60" << 45.0
                            << "0.7071067812 0.7071067812 -0.7071067812 0.7071067812 114.6446609407 3.933982822";
        QTest::newRow("30") << "1 0 0 1 50 60" << 30.0
                            << "0.8660254038 0.5 -0.5 0.8660254038 88.3974596216 16.6987298108";
        // The smallest angle here that still counts. Its sine rounds to 0 in ten decimals, yet the
        // shift already shows it. At 5e-10 degrees, three rows down, the head comes back
        // untouched.
        QTest::newRow("2e-9") << "1 0 0 1 50 60" << 2e-9 << "1 0 0 1 50.0000000017 59.9999999965";
        QTest::newRow("360") << "1 0 0 1 50 60" << 360.0 << "=";
        QTest::newRow("-720") << "1 0 0 1 50 60" << -720.0 << "=";
        QTest::newRow("5e-10") << "1 0 0 1 50 60" << 5e-10 << "=";
        // The scale stays in the matrix. The centre lies at 2 * 100 + 50 = 250 and 2 * 50 + 60 =
        // 160, so tx = 250 + 2 * 50 = 350 and ty = 160 - 2 * 100 = -40.
        QTest::newRow("scaled frame") << "2 0 0 2 50 60" << 90.0 << "0 2 -2 0 350 -40";
        // The new turn is added to the one already there: two quarters make a half, around the
        // centre at 0 160.
        QTest::newRow("already turned") << "0 1 -1 0 50 60" << 90.0 << "-1 0 0 -1 100 210";
        // An unreadable transform is replaced, not kept: the turn starts from no shift at all,
        // with the centre at 100 50.
        QTest::newRow("unreadable: identity") << "x" << 90.0 << "0 1 -1 0 150 -50";
    }
    void turn_about_centre()
    {
        QFETCH(QString, transform);
        QFETCH(double, angle);
        QFETCH(QString, expected);
        // Self stands behind the transform so that the comparison also proves the rest of the tag
        // survives the edit.
        const std::string head = "<Rectangle ItemTransform=\"" + transform.toStdString() + "\" Self=\"r\">";
        const std::string out = _rotate_head_about_center(head, path_of(0, 0, 200, 100), angle);
        if (expected == "=")
            QCOMPARE(out, head);
        else
            QCOMPARE(out, "<Rectangle ItemTransform=\"" + expected.toStdString() + "\" Self=\"r\">");
    }

    void turn_edges_and_flip()
    {
        const std::string head = "<R ItemTransform=\"1 0 0 1 50 60\">";
        // With no points the centre is taken as 0 0, so the frame turns about its own origin and
        // the shift 50 60 stays.
        QCOMPARE(transform_in(_rotate_head_about_center(head, "", 90)), std::string("0 1 -1 0 50 60"));
        const std::string odd = R"(<P Anchor="0 0 5"/><P Anchor="a b"/><P Anchor="10 20"/><P Anchor="30 40"/>)";
        // The anchors 10 20 and 30 40 count, whatever the element is called, and the malformed
        // ones do not. Their centre 20 30 lies at 70 90, which gives tx = 70 + 30 and ty = 90 -
        // 20.
        QCOMPARE(transform_in(_rotate_head_about_center(head, odd, 90)), std::string("0 1 -1 0 100 70"));
        // Without an ItemTransform there is no value to replace, and none is added.
        QCOMPARE(_rotate_head_about_center("<R Self=\"x\">", path_of(0, 0, 9, 9), 90), std::string("<R Self=\"x\">"));
        // Four quarter turns come back with a hair above 60 in the last value.
        std::string turned = head;
        // Each pass reads the text written by the pass before, so rounding to the written digits
        // can add up.
        for (int i = 0; i < 4; ++i)
            turned = _rotate_head_about_center(turned, path_of(0, 0, 200, 100), 90);
        QCOMPARE(transform_in(turned), std::string("1 0 0 1 50 60.0"));

        // Flipped means a half turn: the first and fourth values are -1 and the middle two are
        // zero, where -0 counts as zero. The shift plays no part, but it has to be present.
        for (const char* yes : {"-1 0 0 -1 10 20", "-1 0 -0 -1 0 0"})
            QVERIFY(_frame_is_flipped(std::string("<R ItemTransform=\"") + yes + "\">"));
        // None of these is a half turn: no turn, a mirror along one axis, a quarter turn, a first
        // value of zero, four numbers instead of six, and a word.
        for (const char* no : {"1 0 0 1 0 0", "-1 0 0 1 0 0", "0 -1 1 0 0 0", "-0 0 0 -1 0 0", "-1 0 0 -1", "x"})
            QVERIFY(!_frame_is_flipped(std::string("<R ItemTransform=\"") + no + "\">"));
        QVERIFY(!_frame_is_flipped("<R>"));
    }

    // ---- white backs -------------------------------------------------------------------

    void white_backs_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("backing rectangle")
            << R"(<Rectangle FillColor="Color/uf7" StrokeColor="Color/Black" StrokeWeight="1"/>)"
            << R"(<Rectangle FillColor="Color/Paper" StrokeColor="Swatch/None" StrokeWeight="0"/>)";
        // uf7 and ufc are recoloured as backing fills while uf8 in the row below must survive, so
        // the fill is matched by its exact name.
        QTest::newRow("other backing fill") << R"(<R FillColor="Color/ufc"/>)"
                                            << R"(<R FillColor="Color/Paper"/>)";
        QTest::newRow("photo slot fill stays") << R"(<R FillColor="Color/uf8"/>)"
                                               << R"(<R FillColor="Color/uf8"/>)";
        QTest::newRow("swatch name with spaces") << R"(<R StrokeColor="Color/C=100 M=0 Y=0 K=0"/>)"
                                                 << R"(<R StrokeColor="Swatch/None"/>)";
        // Weights are cleared across the whole text, including that of the second rectangle, whose
        // stroke colour u1 stays.
        QTest::newRow("group: every weight becomes 0")
            << R"(<Group><R StrokeColor="Color/uea" StrokeWeight="2"/><R StrokeColor="Color/u1" StrokeWeight="3"/></Group>)"
            << R"(<Group><R StrokeColor="Swatch/None" StrokeWeight="0"/><R StrokeColor="Color/u1" StrokeWeight="0"/></Group>)";
        QTest::newRow("already none") << R"(<R StrokeColor="Swatch/None" StrokeWeight="4"/>)"
                                      << R"(<R StrokeColor="Swatch/None" StrokeWeight="0"/>)";
        QTest::newRow("no weight added") << R"(<R StrokeColor="Color/Black"/>)"
                                         << R"(<R StrokeColor="Swatch/None"/>)";
        // Whole-number opacities of a BlendingSetting become 100. The fractional 50.5 does not
        // match and stays, and so does the same attribute on another element.
        QTest::newRow("opacities")
            << R"(<BlendingSetting Opacity="50"/><BlendingSetting Opacity="0"/><BlendingSetting Opacity="100"/><BlendingSetting Opacity="50.5"/><X Opacity="20"/>)"
            << R"(<BlendingSetting Opacity="100"/><BlendingSetting Opacity="100"/><BlendingSetting Opacity="100"/><BlendingSetting Opacity="50.5"/><X Opacity="20"/>)";
        QTest::newRow("case and spacing count") << R"(<R FillColor="color/uf7" StrokeColor="Color/black"/>)"
                                                << R"(<R FillColor="color/uf7" StrokeColor="Color/black"/>)";
    }
    void white_backs()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(QString::fromStdString(_make_white_backs(in.toStdString())), out);
    }

    // ---- page geometry and shifting -------------------------------------------------------

    void page_size_top_and_shift()
    {
        TemplatePage page;
        // Bounds are stored as top, left, bottom, right, while the size comes back as width, then
        // height.
        page.geometric_bounds = {0, 0, 841.89, 595.28};
        QCOMPARE(_page_size(page), (std::pair<double, double>{595.28, 841.89}));
        // Top equals bottom here, so the bounds have no height and are dropped as a whole, usable
        // width included. The page's width steps in without its sign, as a square of 400.
        page.geometric_bounds = {5, 0, 5, 100};
        page.width = -400;
        QCOMPARE(_page_size(page), (std::pair<double, double>{400, 400}));
        // With neither bounds nor width to go by, a square of 575.433 is the last resort.
        page.width = 0;
        QCOMPARE(_page_size(page), (std::pair<double, double>{575.433, 575.433}));
        page.item_transform = {1, 0, 0, 1, -575.433, -287.7165};
        page.geometric_bounds = {0, 0, 575.433, 575.433};
        // The bounds start at 0, so the top of the page is the vertical shift of its transform.
        QCOMPARE(_page_top_y(page), -287.7165);

        TemplateItem item;
        item.head = "<Rectangle ItemTransform=\"1.0 0.0 0.0 1.0 10 20\">";
        // The original has to start with the head, because the shifted head takes its place in
        // front of the remaining text.
        item.original = item.head + "<Image ItemTransform=\"1 0 0 1 3 4\"/></Rectangle>";
        // A shift this small returns the stored text as it is, so even the spelling 1.0 0.0
        // survives. The real shift below writes the matrix anew as 1 0 0 1.
        QCOMPARE(_shift_item_x(item, 5e-10), item.original);
        // Just the item's own head is moved. The image inside is positioned relative to its frame
        // and moves along with it; shifting it too would count the distance twice.
        QCOMPARE(_shift_item_x(item, 2.5), "<Rectangle ItemTransform=\"1 0 0 1 12.5 20\">"
                                           "<Image ItemTransform=\"1 0 0 1 3 4\"/></Rectangle>");
        item.head = "<Rectangle ItemTransform=\"1 0 0 1 100 -200\">";
        item.original = item.head + "</Rectangle>";
        QCOMPARE(_shift_item_x(item, -600.5),
                 std::string("<Rectangle ItemTransform=\"1 0 0 1 -500.5 -200\"></Rectangle>"));
        // Without six readable numbers the item stays where it was and its text is returned
        // unchanged.
        for (const char* bad : {"1 0 0 1 1 2 3", "1 0 0 1 x 2", ""}) {
            item.head = std::string("<R ItemTransform=\"") + bad + "\">";
            item.original = item.head + "</R>";
            QCOMPARE(_shift_item_x(item, 10), item.original);
        }
    }

    // ---- photo injection -------------------------------------------------------------------

    void reading_order_and_warnings()
    {
        const fs::path dir = root() / "order";
        for (const char* f : {"a.jpg", "b.jpg", "c.jpg"})
            idml_test::write_bytes(dir / f, idml_test::make_jpeg(40, 30));
        // Tops 10.2 %, 10.2 % and 10.3 %, lefts 50 %, 20 % and 0 % of a 1000 pt page.
        const std::string text = rect("uA", "1 0 0 1 500 102", 0, 0, 10, 10) + "\n" +
                                 rect("uB", "1 0 0 1 200 102", 0, 0, 10, 10) + "\n" +
                                 rect("uC", "1 0 0 1 0 103", 0, 0, 10, 10) + "\n<Oval Self=\"o\"></Oval>";
        // The entries are deliberately out of order, and the missing file asks for slot 1, which
        // b.jpg fills as well; a.jpg appears three times with different indexes.
        const Json files = Json::array({photo_entry("c.jpg", 2), photo_entry("a.jpg", 0), photo_entry("b.jpg", 1),
                                        photo_entry("a.jpg", 3), photo_entry("нет.jpg", 1), photo_entry("a.jpg", -1)});
        BuildStats stats;
        // The collector is not passed to _inject_images; warnings find it because it is alive
        // during the call.
        WarningCollector collector;
        const std::string out = _inject_images(text, files, dir, stats, Json(), PageArea{0, 0, 1000, 1000});
        QCOMPARE(stats.inserted, std::int64_t(3));
        // Warnings follow frameIndex, not the order of the entries: -1 comes first although it was
        // listed last.
        QCOMPARE(lines_of(collector.lines()),
                 QStringList({"frameIndex=-1 вне диапазона (3 фреймов)", "нет файла фото: нет.jpg",
                              "frameIndex=3 вне диапазона (3 фреймов)"}));
        // Slot 0 is B (10.2 %, 20 %), 1 is A (10.2 %, 50 %), 2 is C (row 10.5).
        const auto image_of = [&](const char* self) {
            const std::size_t at = out.find(std::string("Self=\"") + self + "_img\"");
            // LinkResourceURI=" is 17 characters long, so the closing quote is searched for behind
            // the opening one, and the piece returned ends with the file name.
            const std::size_t link = out.find("LinkResourceURI=\"", at);
            return out.substr(link, out.find('"', link + 17) - link);
        };
        QVERIFY(image_of("uB").ends_with("/a.jpg"));
        QVERIFY(image_of("uA").ends_with("/b.jpg"));
        QVERIFY(image_of("uC").ends_with("/c.jpg"));
        // The entries change no geometry: each block goes in front of its </Rectangle>.
        QCOMPARE(out.find("<Oval Self=\"o\"></Oval>") != std::string::npos, true);

        BuildStats none;
        // With no Rectangle in the text the entries are dropped and the text returns as it was.
        // With no entries the same holds for a text full of frames.
        QCOMPARE(_inject_images("<Oval/>", files, dir, none), std::string("<Oval/>"));
        QCOMPARE(_inject_images(text, Json::array(), dir, none), text);
        QCOMPARE(none.inserted, std::int64_t(0));
    }

    void rows_round_half_to_even_data()
    {
        QTest::addColumn<double>("top_a"); // points; a lies left of b
        QTest::addColumn<double>("top_b");
        QTest::addColumn<bool>("a_first");
        // Rows are half a unit high. 10.25 / 0.5 = 20.5 lies between two rows and goes to the even
        // 20, which is row 10.0; a then comes first because it lies further left.
        QTest::newRow("10.25 joins row 10.0") << 10.25 << 10.0 << true;
        // 10.75 / 0.5 = 21.5 goes up to the even 22, row 11.0, so halves are not simply rounded
        // down.
        QTest::newRow("10.75 joins row 11.0") << 10.75 << 11.0 << true;
        QTest::newRow("10.74 in row 10.5, before 10.75") << 10.74 << 10.5 << true;
        // 10.3 / 0.5 = 20.6 gives row 21 and 10.2 / 0.5 = 20.4 gives row 20. The rows differ, so b
        // comes first although a lies further left.
        QTest::newRow("10.3 in row 10.5, after 10.2") << 10.3 << 10.2 << false;
    }
    void rows_round_half_to_even()
    {
        QFETCH(double, top_a);
        QFETCH(double, top_b);
        QFETCH(bool, a_first);
        const fs::path dir = root() / "rows";
        idml_test::write_bytes(dir / "p.jpg", idml_test::make_jpeg(10, 10));
        // Without a page the rows are taken in points.
        const std::string text = rect("uA", "1 0 0 1 100 " + _fmt_num(top_a), 0, 0, 10, 10) +
                                 rect("uB", "1 0 0 1 500 " + _fmt_num(top_b), 0, 0, 10, 10);
        BuildStats stats;
        // The one photo asks for slot 0, so the frame that receives it is the one sorted first.
        const std::string out = _inject_images(text, Json::array({photo_entry("p.jpg", 0)}), dir, stats);
        QCOMPARE(out.find("uA_img") != std::string::npos, a_first);
    }

    void rotation_and_geometry_edits()
    {
        const fs::path dir = root() / "turns";
        idml_test::write_bytes(dir / "p.jpg", idml_test::make_jpeg(40, 30));
        const std::string text = rect("uR", "1 0 0 1 0 0", 0, 0, 100, 100);
        const std::size_t close = text.rfind("</Rectangle>");
        // The entry is taken by value, so each run works on its own copy and e can go on being
        // changed between runs.
        const auto run = [&](Json entry) {
            BuildStats stats;
            return _inject_images(text, Json::array({std::move(entry)}), dir, stats);
        };
        Json e = photo_entry("p.jpg", 0);
        // Nothing changed: the output is the input with the block in front of </Rectangle>.
        std::string out = run(e);
        // Everything before the closing tag must be unchanged, which shows that an entry without
        // edits leaves the frame's path and transform alone.
        QCOMPARE(out.substr(0, close), text.substr(0, close));
        QVERIFY(out.ends_with("</Image></Rectangle>"));
        e["frameRotation"] = 360;
        QCOMPARE(run(e).substr(0, close), text.substr(0, close));
        e["frameRotation"] = 90;
        out = run(e);
        // The frame is a 100 x 100 square with its centre at 50 50, so a quarter turn needs tx =
        // 50 + 50 and ty = 50 - 50.
        QCOMPARE(transform_in(out), std::string("0 1 -1 0 100 0"));
        // A geometry on a page: the path moves onto the entry's box.
        Json moved = photo_entry("p.jpg", 0);
        // Position and size are percentages of the page. On the 200 x 400 page below, x 10 is 20
        // and y 20 is 80; w 50 and h 25 both come to 100, so the box ends at 120 180.
        moved["x"] = 10;
        moved["y"] = 20;
        moved["w"] = 50;
        moved["h"] = 25;
        BuildStats stats;
        out = _inject_images(text, Json::array({moved}), dir, stats, Json(), PageArea{0, 0, 200, 400});
        QVERIFY(out.find(path_of(20, 80, 120, 180)) != std::string::npos);
        // An entry marked as crossing pages keeps the template's path, and its x, y, w and h are
        // not applied.
        moved["crossPage"] = true;
        out = _inject_images(text, Json::array({moved}), dir, stats, Json(), PageArea{0, 0, 200, 400});
        QVERIFY(out.find(path_of(0, 0, 100, 100)) != std::string::npos);
        // A rectangle without Self, and a frame written as an empty element.
        BuildStats s2;
        WarningCollector collector;
        out = _inject_images("<Rectangle>" + path_of(0, 0, 9, 9) + "</Rectangle><Rectangle Self=\"e\"/>",
                             Json::array({photo_entry("p.jpg", 0), photo_entry("p.jpg", 1), photo_entry("p.jpg", 0)}),
                             dir, s2);
        // A frame without Self still needs a name for its image, built here as u0_img. Of the
        // three entries one is placed and two end as warnings.
        QVERIFY(out.find("Self=\"u0_img\"") != std::string::npos);
        QCOMPARE(s2.inserted, std::int64_t(1));
        QCOMPARE(collector.lines().size(), std::size_t(2));
    }

    void exif_turns_and_sizes_data()
    {
        QTest::addColumn<int>("orientation"); // 0: none, -1: no photo header
        QTest::addColumn<QString>("bounds");  // GraphicBounds Right and Bottom: the stored size
        QTest::addColumn<QString>("turn");    // a and b of the image's ItemTransform
        // The photo has to cover the 100 x 100 frame, so the larger of 100 / 400 and 100 / 300 is
        // the scale.
        QTest::newRow("no EXIF") << 0 << "400 300"
                                 << "0.3333333333 0";
        QTest::newRow("3: half turn, no swap") << 3 << "400 300"
                                               << "-0.3333333333 0";
        // The image is turned by its transform, so the bounds keep the stored 400 x 300; swapping
        // them as well would lay the photo on its side again.
        QTest::newRow("6: quarter turn, stored size") << 6 << "400 300"
                                                      << "0 0.3333333333";
        QTest::newRow("8: three quarters, stored size") << 8 << "400 300"
                                                        << "0 -0.3333333333";
        // Orientation 5 takes the other way: the bounds hold the swapped size and the transform
        // has no turn.
        QTest::newRow("5: no turn here") << 5 << "300 400"
                                         << "0.3333333333 0";
        // The size falls back to 1024 x 768 and the photo is still placed, with scale 100 / 768 =
        // 0.1302083333.
        QTest::newRow("unreadable: 1024 x 768") << -1 << "1024 768"
                                                << "0.1302083333 0";
    }
    void exif_turns_and_sizes()
    {
        QFETCH(int, orientation);
        QFETCH(QString, bounds);
        QFETCH(QString, turn);
        // Adding 1 keeps the sign out of the folder name, so the row with -1 uses exif0, and rows
        // do not share a photo.
        const fs::path dir = root() / ("exif" + std::to_string(orientation + 1));
        if (orientation < 0)
            idml_test::write_bytes(dir / "p.jpg", "not a photo");
        else
            idml_test::write_bytes(
                dir / "p.jpg",
                idml_test::make_jpeg(400, 300, orientation ? std::optional<std::uint16_t>(orientation) : std::nullopt));
        BuildStats stats;
        const std::string out = _inject_images(rect("uR", "1 0 0 1 0 0", 0, 0, 100, 100),
                                               Json::array({photo_entry("p.jpg", 0)}), dir, stats);
        const auto right = find_attr(out, "Right");
        const auto bottom = find_attr(out, "Bottom");
        QVERIFY(right && bottom);
        QCOMPARE(QString::fromStdString(std::string(right->value) + " " + std::string(bottom->value)), bounds);
        // The search starts at the image because the first ItemTransform belongs to the Rectangle.
        // The first two numbers are cosine and sine times the scale, enough to tell the turns
        // apart.
        const QStringList numbers = QString::fromStdString(transform_in(out.substr(out.find("<Image")))).split(' ');
        QCOMPARE(numbers.mid(0, 2).join(' '), turn);
    }

    void overrides_pan_and_scale()
    {
        const fs::path dir = root() / "pan";
        idml_test::write_bytes(dir / "p.jpg", idml_test::make_jpeg(100, 100));
        const std::string text = rect("uR", "1 0 0 1 0 0", 0, 0, 100, 100);
        Json e = photo_entry("p.jpg", 0);
        e["image"] = Json{{"scale", 2}, {"offsetX", 30}};
        // e is captured by reference and stays the same; just the overrides differ between the
        // three calls.
        const auto image_transform = [&](const Json& overrides) {
            BuildStats stats;
            const std::string out = _inject_images(text, Json::array({e}), dir, stats, overrides);
            const std::size_t at = out.find("<Image");
            return transform_in(out.substr(at));
        };
        // The entry's scale 2 and a pan of 30 % of the placed 200 pt.
        QCOMPARE(image_transform(Json()), std::string("2 0 0 2 10 -50"));
        // An override pan x of 0 wins over offsetX; zoom.photo 0 counts as absent.
        QCOMPARE(image_transform(Json::parse(R"({"0": {"pan": {"x": 0}, "zoom": {"photo": 0}}})")),
                 std::string("2 0 0 2 -50 -50"));
        // The override's zoom 1 replaces the entry's scale 2, while offsetX still applies, now to
        // a 100 pt image: 30 % gives x 30.
        QCOMPARE(image_transform(Json::parse(R"({"0": {"zoom": {"photo": 1}}})")), std::string("1 0 0 1 30 0"));
    }

    // ---- pages and spreads on the shipped template ----------------------------------------------

    void spreads_from_the_main_template()
    {
        const Template tpl(idml_test::staged_file("template_21x21.idml"));
        const fs::path dir = root() / "spreads";
        idml_test::write_bytes(dir / "p.jpg", idml_test::make_jpeg(60, 40));
        const auto page = [](std::int64_t index, std::int64_t tpl_page, bool photo) {
            Json files = photo ? Json::array({photo_entry("p.jpg", 0)}) : Json::array();
            return Json{{"pageIndex", index},
                        {"template", tpl_page},
                        {"files", files},
                        {"texts", Json::array({Json{{"text", "Подпись"}, {"x", 10}, {"y", 10}}})}};
        };
        // One BuildStats and one set of Self values serve all three spreads: the totals add up,
        // and an id used again in another spread is caught, not just one repeated within its own.
        BuildStats stats;
        std::set<std::string> selves;
        for (std::int64_t s = 0; s < 3; ++s) {
            const std::string self = "spreadNew" + std::to_string(s);
            // Spread 0 has two pages with photos, spread 1 one page with and one without, and
            // spread 2 a single page with a photo. That makes the 4 photos and, at one text per
            // page, the 5 stories checked after the loop.
            const std::vector<Json> pages =
                s == 2 ? std::vector<Json>{page(5, 1, true)}
                       : std::vector<Json>{page(2 * s + 1, 1, true), page(2 * s + 2, 2 + s, s == 0)};
            auto [xml, used] = _make_spread_xml(self, pages, tpl, dir, stats);
            std::vector<std::string> ids;
            const QString problem = xml_problem(xml, ids);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            for (const std::string& id : ids)
                QVERIFY2(selves.insert(id).second, id.c_str());
            QCOMPARE(used.size(), pages.size());
            // The line ending after the declaration is CRLF while the closing lines use a bare LF;
            // both are compared exactly.
            QVERIFY(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<idPkg:Spread "));
            QVERIFY(xml.ends_with("\t</Spread>\n</idPkg:Spread>"));
            if (s == 2) {
                QVERIFY(xml.find("PageCount=\"1\"") != std::string::npos);
                QVERIFY(xml.find("Self=\"" + self + "\"") != std::string::npos);
            }
        }
        QCOMPARE(stats.inserted, std::int64_t(4));
        QCOMPARE(stats.stories.size(), std::size_t(5));

        // A left page copied to its place: transform and name.
        BuildStats one;
        const auto built = build_page(tpl, page(7, 1, false), 7, "left", dir, one);
        QVERIFY(built);
        QVERIFY(built->head.find("Name=\"7\"") != std::string::npos);
        // A left page is moved one page width, 575.433, to the left of the spread's origin.
        QCOMPARE(transform_in(built->head), std::string("1 0 0 1 -575.433 -287.7165"));
        QVERIFY(built->head.ends_with("</Page>"));
        QVERIFY(built->body.find("<TextFrame") != std::string::npos);
        // The page was given no files, so no Rectangle is left in its body, while the text still
        // produces its TextFrame.
        QVERIFY(built->body.find("<Rectangle") == std::string::npos);
        // In the other position x is 0, so the page starts at the spread's origin; the vertical
        // shift is the same as on the left.
        QCOMPARE(transform_in(build_page(tpl, page(8, 1, false), 8, "spread", dir, one)->head),
                 std::string("1 0 0 1 0 -287.7165"));
        // Created after the earlier calls, so the list holds the warning about the missing
        // template page and nothing from before.
        WarningCollector collector;
        QVERIFY(!build_page(tpl, page(9, 99, false), 9, "left", dir, one));
        QCOMPARE(lines_of(collector.lines()), QStringList{"шаблон страницы 99 не найден"});
        // An empty list of pages still gives a spread, with a page count of 2 and no pages
        // reported as used.
        auto [empty_xml, empty_used] = _make_spread_xml("spreadNew9", {}, tpl, dir, one);
        QVERIFY(empty_used.empty());
        QVERIFY(empty_xml.find("PageCount=\"2\"") != std::string::npos);
    }
};

// Provides a main without a GUI application, so the tests need no display. The moc include below
// is required because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestLegacyPages)
#include "test_legacy_pages.moc"
