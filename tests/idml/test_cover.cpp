/*
 * Checks how the cover of a photo book is built: finding the cover template, photos and vignette
 * on disk, turning the template's spread into the finished spread, and writing the customer note
 * beside it. Helpers write tiny IDML packages with a single spread, and the tests read the
 * resulting XML back as short strings that can be compared. Slots ending in _data supply the rows,
 * and Qt Test runs the slot of the same name once per row. Tests share one temporary folder with a
 * set of photos made before the first test, while lookups that depend on which files exist make a
 * fresh folder of their own. Warnings are not passed as arguments: a WarningCollector has to be
 * alive before the call whose warnings it gathers.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "core/stdout_capture.h"
#include "idml_fixture.h"
#include "idml_generator/cover_lookup.h"
#include "idml_generator/cover_spread.h"
#include "idml_generator/package_io.h"
#include "idml_generator/photo_frame.h"
#include "idml_generator/warnings.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// The cover page of the test templates: 1000 x 500 pt, top-left (-500, -250).
constexpr double W = 1000, H = 500, X0 = -500, Y0 = -250;

// The corners are written in local coordinates from (0, 0), and the position lives only in the
// shift of ItemTransform, so code under test must combine both to place the rectangle. The text of
// extra is pasted as it is after a closing quote and needs its own leading space.
// insert_cover_image cuts off the two leading tabs and the final line end by count, so these must
// not change alone.
std::string rect(const char* self, double x, double y, double w, double h, const char* extra = "")
{
    // Both direction handles coincide with the anchor, which makes every side a straight line.
    auto corner = [](double a, double b) {
        const std::string xy = _fmt_num(a) + " " + _fmt_num(b);
        return "<PathPointType Anchor=\"" + xy + "\" LeftDirection=\"" + xy + "\" RightDirection=\"" + xy + "\" />";
    };
    return std::string("\t\t<Rectangle Self=\"") + self + "\" ItemLayer=\"ub6\" ItemTransform=\"1 0 0 1 " +
           _fmt_num(x) + " " + _fmt_num(y) + "\"" + extra +
           "><Properties><PathGeometry><GeometryPathType PathOpen=\"false\"><PathPointArray>" + corner(0, 0) +
           corner(0, h) + corner(w, h) + corner(w, 0) +
           "</PathPointArray></GeometryPathType></PathGeometry></Properties></Rectangle>\n";
}

// A full rectangle over the page (and its bleed).
std::string full(const char* self)
{
    // The bleed is 5 pt on each side: the result is 1010 x 510 pt with its top-left corner at
    // (-505, -255).
    return rect(self, X0 - 5, Y0 - 5, W + 10, H + 10);
}

// The page count of 2, binding of 1 and shift of 5 5 all differ from the values a finished cover
// carries, so cover_ids can tell that each was rewritten.
const char* SPREAD_HEAD = "<Spread Self=\"uc000\" PageCount=\"2\" BindingLocation=\"1\" ItemTransform=\"1 0 0 1 5 5\">";

// The page bounds are top, left, bottom, right, so "0 0 500 1000" with the shift -500 -250 gives
// the page described by W, H, X0 and Y0; change them together. A page_name other than "1" makes a
// template without a page 1. The items follow the page and end up as its siblings in the spread.
void write_cover(const fs::path& path, const std::string& items, const std::string& head = SPREAD_HEAD,
                 const char* page_name = "1")
{
    const std::string spread = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                               "<idPkg:Spread xmlns:idPkg=\"http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging\" "
                               "DOMVersion=\"20.4\">\r\n\t" +
                               head + "\r\n\t\t<Page Self=\"uc001\" Name=\"" + page_name +
                               "\" GeometricBounds=\"0 0 500 1000\" ItemTransform=\"1 0 0 1 -500 -250\"></Page>\n" +
                               items + "\t</Spread>\n</idPkg:Spread>";
    // The path of the spread stands in the designmap, in this map and in the list given to
    // write_idml, so a rename has to touch all three.
    EntryMap raw{{"designmap.xml", "<Document><idPkg:Spread src=\"Spreads/c.xml\" /></Document>"},
                 {"Spreads/c.xml", spread}};
    write_idml(path, {"Spreads/c.xml"}, raw);
}

// "rectangle Self: image Selfs" for every rectangle of a spread that holds
// images, in document order.
QStringList images_by_rectangle(const std::string& xml)
{
    // Rectangles without an image are left out, so comparing the whole list also proves that no
    // other window was filled. The Self attributes are read without a check: each image, and each
    // rectangle holding one, must have it.
    QStringList out;
    for (const ElementRange& r : _iter_elements(xml, "Rectangle")) {
        QStringList images;
        for (const ElementRange& img : _iter_elements(r.inner, "Image"))
            images << QString::fromStdString(std::string(find_attr(img.open_tag, "Self")->value));
        if (!images.isEmpty())
            out << QString::fromStdString(std::string(find_attr(r.open_tag, "Self")->value)) + ":" + images.join(",");
    }
    return out;
}

// QCOMPARE on string lists names the first entry that differs, which is why the lines are
// converted instead of being compared one at a time.
QStringList lines_of(const WarningCollector& c)
{
    QStringList out;
    for (const std::string& w : c.lines())
        out << QString::fromStdString(w);
    return out;
}

} // namespace

// The cover spread, its windows and note, and the cover and vignette lookup.
class TestCover final : public QObject {
    Q_OBJECT

private:
    // One folder serves the whole class and is deleted with the object. Tests that write templates
    // into it use different file names, and window_roles overwrites its own roles.idml for every
    // row.
    QTemporaryDir _tmp;
    fs::path root() const { return fs::path(_tmp.path().toStdString()); }
    // The Cyrillic name sends a non-ASCII path through the image reading, the lookup and the
    // warning texts.
    fs::path photos() const { return root() / "Галерея"; }

private Q_SLOTS:
    // Qt Test calls this once before the other slots; if a check fails here, none of them run.
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        idml_test::write_bytes(photos() / "a.jpg", idml_test::make_jpeg(30, 20));
        idml_test::write_bytes(photos() / "art.jpg", idml_test::make_jpeg(40, 20));
        // The file is put together from a start marker, an EXIF segment with orientation 6, a
        // frame header and an end marker. It has no pixel data, so it serves only code that reads
        // the size and orientation from the headers.
        idml_test::write_bytes(photos() / "turned.JPG", "\xFF\xD8" +
                                                            idml_test::jpeg_segment(0xE1, idml_test::exif_payload(6)) +
                                                            idml_test::jpeg_sof(4000, 3000) + "\xFF\xD9");
        idml_test::write_bytes(photos() / "upside.jpg", "\xFF\xD8" +
                                                            idml_test::jpeg_segment(0xE1, idml_test::exif_payload(3)) +
                                                            idml_test::jpeg_sof(4000, 3000) + "\xFF\xD9");
    }

    // ---- rectangles ---------------------------------------------------------------

    void rect_bbox_data()
    {
        // A transform that is absent, empty, short of six numbers or not numeric counts as no
        // transform at all. The shift of 100 in "1 0 0 1 100" is therefore dropped too, and the
        // box stays at 0 0.
        QTest::addColumn<QString>("transform"); // "-": no ItemTransform
        QTest::addColumn<QString>("box");
        QTest::newRow("shift") << "1 0 0 1 100 50"
                               << "100 50 300 200";
        QTest::newRow("none") << "-"
                              << "0 0 300 200";
        QTest::newRow("empty") << ""
                               << "0 0 300 200";
        QTest::newRow("five numbers") << "1 0 0 1 100"
                                      << "0 0 300 200";
        QTest::newRow("a piece no number") << "1 0 0 1 x 50"
                                           << "0 0 300 200";
        // With x' = -y + 500 and y' = x - 100, the corner (0, 0) goes to (500, -100) and (300,
        // 200) goes to (300, 200). The box then starts at 300 -100, and its width and height have
        // changed places: 200 x 300.
        QTest::newRow("quarter turn") << "0 1 -1 0 500 -100"
                                      << "300 -100 200 300";
        // Both axes change sign, so the top-left corner of the box comes from the old far corner
        // (300, 200), giving -300 -200.
        QTest::newRow("half turn") << "-1 0 0 -1 0 0"
                                   << "-300 -200 300 200";
    }
    void rect_bbox()
    {
        QFETCH(QString, transform);
        QFETCH(QString, box);
        // The "-" row leaves the attribute out, while the "empty" row writes it with an empty
        // value; these are different inputs with the same expected box.
        const std::string head =
            transform == "-" ? "<Rectangle>" : "<Rectangle ItemTransform=\"" + transform.toStdString() + "\">";
        const std::string inner = "<PathPointType Anchor=\"0 0\" /><PathPointType Anchor=\"0 200\" />"
                                  "<PathPointType Anchor=\"300 200\" /><PathPointType Anchor=\"300 0\" />";
        const std::optional<Box> b = _cover_rect_bbox(head, inner);
        QVERIFY(b);
        QCOMPARE(
            QString::fromStdString(_fmt_num(b->x) + " " + _fmt_num(b->y) + " " + _fmt_num(b->w) + " " + _fmt_num(b->h)),
            box);
        // Without an anchor there is nothing to measure, so the result is empty and not a box of
        // zero size.
        QVERIFY(!_cover_rect_bbox(head, "<Properties />"));
        // An anchor must hold exactly two numbers; "1" and "1 2 3" are both passed over, which
        // leaves no points.
        QVERIFY(!_cover_rect_bbox(head, "<PathPointType Anchor=\"1\" /><PathPointType Anchor=\"1 2 3\" />"));
    }

    void insert_cover_image()
    {
        // The same counter goes through all the calls below, so the checks on inserted are running
        // totals: 0 after the refusals, 2 after the two successful inserts.
        CoverStats stats;
        const std::string r = rect("uc9", 0, 0, 300, 200);
        std::string trimmed = r.substr(2, r.size() - 3); // without the tabs and the line end
        WarningCollector warnings;
        // A self-closing rectangle, an empty frame, a photo that is not there.
        QCOMPARE(_insert_cover_image("<Rectangle Self=\"x\" />", photos() / "a.jpg", "cover0_art", stats),
                 std::string("<Rectangle Self=\"x\" />"));
        const std::string flat =
            "<Rectangle><PathPointType Anchor=\"5 0\" /><PathPointType Anchor=\"5 9\" /></Rectangle>";
        // Both anchors have x = 5, so the frame has zero width. The photo is missing as well, yet
        // only the geometry is reported for this call, which fixes the order: the frame is checked
        // before the photo is read.
        QCOMPARE(_insert_cover_image(flat, photos() / "нет.jpg", "cover0_art", stats), flat);
        QCOMPARE(_insert_cover_image(trimmed, photos() / "нет.jpg", "cover0_left", stats), trimmed);
        // Only two lines for three refusals: a self-closing rectangle comes back unchanged without
        // a warning.
        QCOMPARE(lines_of(warnings), QStringList({"обложка: пустая геометрия фрейма cover0_art",
                                                  "обложка: не удалось прочитать размер " +
                                                      QString::fromStdString((photos() / "нет.jpg").string())}));
        QCOMPARE(stats.inserted, 0);

        // EXIF 6 and 3: the graphic bounds carry the stored grid.
        std::string once = _insert_cover_image(trimmed + " trailing", photos() / "turned.JPG", "cover0_left", stats);
        QVERIFY(once.ends_with("</Image></Rectangle>"));
        // Orientation 6 is shown turned by a quarter, as 3000 x 4000, but the bounds must stay at
        // the stored 4000 x 3000.
        QVERIFY(once.find("Right=\"4000\" Bottom=\"3000\"") != std::string::npos);
        // The input already holds an image, and the second one is added after it without replacing
        // it.
        std::string twice = _insert_cover_image(once, photos() / "upside.jpg", "cover0_right", stats);
        QCOMPARE(stats.inserted, 2);
        QCOMPARE(images_by_rectangle(twice), QStringList({"uc9:cover0_left,cover0_right"}));
        // The search starts at cover0_right, because the bounds of the first image are the same
        // and would otherwise satisfy the check.
        QVERIFY(twice.find("Right=\"4000\" Bottom=\"3000\"", twice.find("cover0_right")) != std::string::npos);
    }

    // ---- roles of the windows -------------------------------------------------------

    void window_roles_data()
    {
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("given"); // letters a, l, r: art, left, right
        QTest::addColumn<QStringList>("placed");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("line"); // the values of the [cover] line

        // Both windows lie well inside the page: the left one spans x from -400 to -100, the right
        // one from 100 to 400.
        const std::string left = rect("uL", -400, -150, 300, 300), right = rect("uR", 100, -150, 300, 300);
        // The "@" in a warning stands for the photo folder and is filled in by window_roles. The
        // placed list follows document order, since that is how images_by_rectangle reports it.
        auto row = [](const char* name, const std::string& items, const char* given, QStringList placed,
                      QStringList warnings, const char* line) {
            QTest::newRow(name) << QString::fromStdString(items) << QString(given) << placed << warnings
                                << QString(line);
        };
        const QString no_right = "обложка: в шаблоне нет окна для фото right — фото не вставлено: @/a.jpg";
        const QString no_left = "обложка: в шаблоне нет окна для фото left — фото не вставлено: @/a.jpg";
        // The right window is written before the left one, so the sides can only come from the x
        // positions and not from the order in the document.
        row("artwork and two windows", full("uA") + right + left, "alr",
            {"uA:cover0_art", "uR:cover0_right", "uL:cover0_left"}, {}, "артворк=да, фото=2, вставлено=3");
        // The limit itself counts as full: 990 x 495 pt on a page of 1000 x 500 takes the artwork.
        row("full at exactly 0.99 of the page", rect("uA", X0, Y0, 0.99 * W, 0.99 * H) + left, "al",
            {"uA:cover0_art", "uL:cover0_left"}, {}, "артворк=да, фото=1, вставлено=2");
        // At 980 x 600 the rectangle has a larger area than the page, but its width is below 990,
        // so width and height must each pass. It becomes the left window, and the artwork given
        // with it stays out without a warning.
        row("narrower but taller is a window", rect("uA", X0, Y0 - 50, 0.98 * W, H + 100) + right, "alr",
            {"uA:cover0_left", "uR:cover0_right"}, {}, "артворк=нет, фото=2, вставлено=2");
        row("no full window: no artwork", left, "al", {"uL:cover0_left"}, {}, "артворк=нет, фото=1, вставлено=1");
        // Only the first full rectangle in the document receives the artwork; the second stays
        // empty.
        row("two full windows: the first", full("uA") + full("uB"), "a", {"uA:cover0_art"}, {},
            "артворк=да, фото=0, вставлено=1");
        // u3 lies farthest to the right at x = 420 and comes first in the document, yet the right
        // photo goes to uR at x = 100. The right photo is thus not simply sent to the rightmost
        // window.
        row("three windows", rect("u3", 420, 0, 50, 50) + right + left, "lr", {"uR:cover0_right", "uL:cover0_left"}, {},
            "артворк=нет, фото=2, вставлено=2");
        // Neither window is more to the left, so a sort by x must keep the order of the document.
        row("equal x: document order", rect("u1", 0, 0, 100, 100) + rect("u2", 0, 120, 100, 100), "lr",
            {"u1:cover0_left", "u2:cover0_right"}, {}, "артворк=нет, фото=2, вставлено=2");
        // A single window belongs to the left side even when only a right photo is given, so the
        // photo is refused with a warning. The photo count in the printed line covers the photos
        // given, while the last number covers those inserted.
        row("one window, right only", left, "r", {}, {no_right}, "артворк=нет, фото=1, вставлено=0");
        row("one window, both sides", left, "lr", {"uL:cover0_left"}, {no_right}, "артворк=нет, фото=2, вставлено=1");
        // A full rectangle never stands in for a side window.
        row("no window, left only", full("uA"), "l", {}, {no_left}, "артворк=нет, фото=1, вставлено=0");
        row("right only, two windows", left + right, "r", {"uR:cover0_right"}, {}, "артворк=нет, фото=1, вставлено=1");
        // Empty windows raise no warning by themselves, and the artwork is reported as absent
        // although a full rectangle exists.
        row("nothing given", full("uA") + left + right, "", {}, {}, "артворк=нет, фото=0, вставлено=0");
    }
    void window_roles()
    {
        QFETCH(QString, items);
        QFETCH(QString, given);
        QFETCH(QStringList, placed);
        QFETCH(QStringList, warnings);
        QFETCH(QString, line);
        const fs::path tpl = root() / "roles.idml";
        write_cover(tpl, items.toStdString());
        CoverData data;
        if (given.contains('a'))
            data.art = photos() / "art.jpg";
        if (given.contains('l'))
            data.left = photos() / "a.jpg";
        if (given.contains('r'))
            data.right = photos() / "a.jpg";
        // The collector and the output capture must both exist before the build, because it
        // reports through them and not through its result.
        WarningCollector collector;
        StdoutCapture out;
        const auto cover = _build_cover_spread(tpl, data, 0);
        const std::string printed = out.text();
        QVERIFY(cover);
        QCOMPARE(images_by_rectangle(cover->xml), placed);
        // The replacement edits the copy fetched for this row; the expected lines need it because
        // the folder name changes from run to run.
        QCOMPARE(lines_of(collector), warnings.replaceInStrings("@", QString::fromStdString(photos().string())));
        QCOMPARE(QString::fromStdString(printed), "[cover] roles.idml: " + line + ", комментарий=нет\n");
        // Each rectangle in these rows takes at most one image, so the number of filled rectangles
        // equals the number inserted, the artwork included.
        QCOMPARE(cover->stats.inserted, static_cast<std::int64_t>(placed.size()));
    }

    // An unusable template gives an empty result with a warning, while a file that cannot be
    // opened throws, so callers have two failures to handle. The second template does contain a
    // rectangle, but without path points it does not count. Both warnings say cover.idml whatever
    // the file is called.
    void templates_that_give_no_cover()
    {
        WarningCollector collector;
        const fs::path a = root() / "no_page.idml", b = root() / "no_rect.idml";
        write_cover(a, full("uA"), SPREAD_HEAD, "2");
        write_cover(b, "\t\t<Rectangle Self=\"u1\" />\n");
        QVERIFY(!_build_cover_spread(a, {}, 0, false));
        QVERIFY(!_build_cover_spread(b, {}, 0, false));
        QCOMPARE(lines_of(collector),
                 QStringList({"cover.idml: нет страницы 1", "cover.idml: не найдено ни одного прямоугольника"}));
        QVERIFY_THROWS_EXCEPTION(std::exception, _build_cover_spread(root() / "missing.idml", {}, 0));
    }

    // ---- ids, head, page name and note ---------------------------------------------------

    void cover_ids_data()
    {
        // Index 0 adds no suffix to the ids, while index 3 adds "_cover3"; both forms need a row.
        QTest::addColumn<int>("index");
        QTest::newRow("first book") << 0;
        QTest::newRow("fourth book") << 3;
    }
    void cover_ids()
    {
        QFETCH(int, index);
        const fs::path tpl = root() / "ids.idml";
        // The Label holds two ids that are both renamed elsewhere in the spread. Only an attribute
        // whose whole value is a renamed id may change, so plain text replacement would break this
        // case.
        write_cover(tpl, full("uc2") + rect("uc3", -400, -150, 300, 300, " NextItem=\"uc4\" Label=\"uc3 uc4\"") +
                             rect("uc4", 100, -150, 300, 300, " ItemRef=\"lvLayer\""));
        CoverData data;
        data.art = photos() / "art.jpg";
        data.left = photos() / "a.jpg";
        data.note = "Покупатель: Иванова\nТелефон: 1";
        const auto cover = _build_cover_spread(tpl, data, index, false);
        QVERIFY(cover);
        const std::string& xml = cover->xml;
        const std::string i = std::to_string(index);
        const std::string sfx = index ? "_cover" + i : "";
        QCOMPARE(cover->src, "Spreads/spreadCover" + i + ".xml");
        // The head: own Self, one page, binding 0, no transform.
        QVERIFY(xml.find("<Spread Self=\"spreadCover" + i +
                         "\" PageCount=\"1\" BindingLocation=\"0\" ItemTransform=\"1 0 0 1 0 0\">") !=
                std::string::npos);
        QVERIFY(xml.find("<Page Self=\"uc001" + sfx + "\" Name=\"Cover\"") != std::string::npos);
        QVERIFY(xml.find("Self=\"uc3" + sfx + "\" ItemLayer=\"ub6\"") != std::string::npos);
        // A reference to a renamed id follows it; a list of ids and a layer keep their text.
        QVERIFY(xml.find("NextItem=\"uc4" + sfx + "\" Label=\"uc3 uc4\"") != std::string::npos);
        QVERIFY(xml.find("ItemRef=\"lvLayer\"") != std::string::npos);
        // The image ids already carry the book index and still get the suffix, as in
        // cover3_art_cover3 for the fourth book; the first book keeps cover0_art.
        QVERIFY(xml.find("Self=\"cover" + i + "_art" + sfx + "\"") != std::string::npos);
        QVERIFY(xml.find("Self=\"cover" + i + "_left_lnk" + sfx + "\"") != std::string::npos);
        // The note keeps its own ids, left of the page, the plate on the first layer.
        const std::string plate = _note_plate_xml("uRcCover" + i, X0 - 274, Y0 - 10, 260, 360, "ub6");
        const std::string frame = _text_frame_xml("uTfCover" + i, "uTsCover" + i, X0 - 264, Y0, 240, 340);
        QVERIFY(xml.find(plate + "\n\t" + frame + "\n\t</Spread>\n</idPkg:Spread>") != std::string::npos);
        // The text of the note is not part of the spread XML. It is handed over in stats under the
        // story id that the text frame was built with, so the caller has to store it.
        QCOMPARE(cover->stats.stories.size(), std::size_t(1));
        QCOMPARE(cover->stats.stories.at("uTsCover" + i), _story_xml("uTsCover" + i, data.note, COVER_NOTE_FONT));
    }

    // Head attributes are rewritten only where the template has them: PageCount becomes 1, but no
    // BindingLocation or ItemTransform is added. Having no photos and no note is no failure, and
    // the spread is still returned.
    void cover_without_note_or_binding()
    {
        const fs::path tpl = root() / "plain.idml";
        write_cover(tpl, full("uc2"), "<Spread Self=\"uc000\" PageCount=\"2\">");
        const auto cover = _build_cover_spread(tpl, {}, 1, false);
        QVERIFY(cover);
        QVERIFY(cover->xml.find("<Spread Self=\"spreadCover1\" PageCount=\"1\">") != std::string::npos);
        QVERIFY(cover->stats.stories.empty());
        QVERIFY(cover->xml.find("uRcCover") == std::string::npos);
        QCOMPARE(cover->stats.inserted, 0);
    }

    void note_plate()
    {
        const std::string plate = _note_plate_xml("uRcCover0", -274, -10, 260, 360, "ub6");
        QVERIFY(plate.starts_with(
            "<Rectangle Self=\"uRcCover0\" ContentType=\"GraphicType\" StoryTitle=\"$ID/\" "
            "AppliedObjectStyle=\"ObjectStyle/$ID/[None]\" ItemLayer=\"ub6\" ItemTransform=\"1 0 0 1 -274 -10\" "
            "FillColor=\"Color/Black\" FillTint=\"70\" StrokeColor=\"Swatch/None\" StrokeTint=\"-1\">\n"));
        // The points are local to the plate and run from the top-left corner through the top-right
        // one; the position appears only in ItemTransform.
        const std::vector<Point> anchors = usable_anchors(plate);
        QCOMPARE(anchors, (std::vector<Point>{{0, 0}, {260, 0}, {260, 360}, {0, 360}}));
        QVERIFY(plate.ends_with("\t\t\t</Properties>\n\t\t</Rectangle>"));
        // Without a layer argument the attribute is left out entirely instead of being written
        // empty.
        QVERIFY(_note_plate_xml("p", 0, 0, 1, 1).find("ItemLayer") == std::string::npos);
        // A layer id comes from the template and has to be escaped, or a quote in it would end the
        // attribute early.
        QVERIFY(_note_plate_xml("p", 0, 0, 1, 1, "a\"&").find("ItemLayer=\"a&quot;&amp;\"") != std::string::npos);
        // Fractions are cut to ten decimals, so 1/3 becomes 0.3333333333, and -274.5 gets no
        // trailing zeros.
        QVERIFY(_note_plate_xml("p", -274.5, 1.0 / 3, 12.25, 0.1 + 0.2)
                    .find("ItemTransform=\"1 0 0 1 -274.5 "
                          "0.3333333333\"") != std::string::npos);
    }

    void cover_note_data()
    {
        QTest::addColumn<QString>("book");
        QTest::addColumn<QString>("note");
        // The "\n" inside a raw string is a JSON escape that becomes a line break only when
        // parsed. Name and phone stand on adjacent lines, a blank line precedes the comment, and
        // outer white space is trimmed from the name and the comment.
        QTest::newRow("all") << R"({"customer":{"name":"  Анна ","phone":"123"},"comment":"Спасибо\n"})"
                             << "Покупатель: Анна\nТелефон: 123\n\nСпасибо";
        QTest::newRow("name only") << R"({"customer":{"name":"Анна"}})"
                                   << "Покупатель: Анна";
        QTest::newRow("phone only, a number") << R"({"customer":{"phone":42}})"
                                              << "Телефон: 42";
        QTest::newRow("name and comment") << R"({"customer":{"name":"Анна","phone":""},"comment":"а\nб"})"
                                          << "Покупатель: Анна\n\nа\nб";
        // A comment alone makes no note: a name or a phone has to be there first.
        QTest::newRow("comment alone") << R"({"customer":{},"comment":"Спасибо"})"
                                       << "";
        QTest::newRow("no customer") << R"({"comment":"Спасибо"})"
                                     << "";
        QTest::newRow("customer not an object") << R"({"customer":"Анна"})"
                                                << "";
        QTest::newRow("not an object") << R"([1])"
                                       << "";
        // A comment of white space only counts as absent, so no blank line is left hanging after
        // the name.
        QTest::newRow("blank comment") << R"({"customer":{"name":"Анна"},"comment":" \n "})"
                                       << "Покупатель: Анна";
        // A numeric 0 counts as an empty value, although the phone 42 above is accepted and
        // written as text.
        QTest::newRow("name 0 is empty") << R"({"customer":{"name":0,"phone":"1"}})"
                                         << "Телефон: 1";
    }
    void cover_note()
    {
        QFETCH(QString, book);
        QFETCH(QString, note);
        QCOMPARE(QString::fromStdString(_cover_note(Json::parse(book.toStdString()))), note);
    }

    // ---- cover lookup -------------------------------------------------------------------

    void resolve_cover_template()
    {
        const fs::path dir = root() / "tpl";
        // The content is a single letter, so the lookup can depend only on which files exist.
        // cover.idml is written after the first check, which needs the folder without it.
        idml_test::write_bytes(dir / "template_21x21.idml", "x");
        QVERIFY(!_resolve_cover_template(dir / "template_21x21.idml"));
        idml_test::write_bytes(dir / "cover.idml", "x");
        QCOMPARE(_resolve_cover_template(dir / "template_21x21.idml"), OptPath(dir / "cover.idml"));
        // An empty path means that no template was chosen, so the search falls back to cover.idml
        // beside the book template.
        QCOMPARE(_resolve_cover_template(dir / "template_21x21.idml", fs::path()), OptPath(dir / "cover.idml"));
        // A chosen template that does not exist gives nothing, even though a usable cover.idml
        // lies in the same folder.
        QVERIFY(!_resolve_cover_template(dir / "template_21x21.idml", dir / "нет.idml"));
    }

    void cover_image_candidates_data()
    {
        QTest::addColumn<QStringList>("files"); // under the case folder: c/... covers, p/... photos
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("found"); // "" for none
        // Only the last part of the key is used, and both kinds of slash separate the parts; "tok"
        // and "covers" need not exist on disk.
        QTest::newRow("backslashes") << QStringList{"c/009-00.jpg"} << "tok\\covers\\009-00.jpg"
                                     << "c/009-00.jpg";
        QTest::newRow("another extension") << QStringList{"c/009-00.png"} << "tok/covers/009-00.jpg"
                                           << "c/009-00.png";
        QTest::newRow("own extension first") << QStringList{"c/009-00.png", "c/009-00.jpg"} << "t/covers/009-00.jpg"
                                             << "c/009-00.jpg";
        QTest::newRow("photos' covers folder") << QStringList{"p/covers/009-00.jpg"} << "t/covers/009-00.jpg"
                                               << "p/covers/009-00.jpg";
        // Together with the next row this fixes the folder order: the covers folder, its covers
        // subfolder, then the photo folder.
        QTest::newRow("covers folder before its subfolder")
            << QStringList{"c/covers/009-00.jpg", "c/009-00.jpg"} << "t/covers/009-00.jpg"
            << "c/009-00.jpg";
        // The folder outranks the extension: the .tif in an earlier folder wins over a file in the
        // photo folder that matches the key exactly.
        QTest::newRow("covers folder before the photo folder")
            << QStringList{"p/009-00.jpg", "c/covers/009-00.tif"} << "t/covers/009-00.jpg"
            << "c/covers/009-00.tif";
        // The name 009-00.jpg is also tried as a stem of its own, which finds a file with a second
        // extension added.
        QTest::newRow("the whole name as stem") << QStringList{"c/009-00.jpg.png"} << "t/covers/009-00.jpg"
                                                << "c/009-00.jpg.png";
        QTest::newRow("trailing slash ignored") << QStringList{"c/009-00.jpg"} << "t/covers/009-00.jpg/"
                                                << "c/009-00.jpg";
        QTest::newRow("a lone slash") << QStringList{"c/009-00.jpg"} << "/"
                                      << "";
        QTest::newRow("empty key") << QStringList{"c/009-00.jpg"} << ""
                                   << "";
    }
    void cover_image_candidates()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, key);
        QFETCH(QString, found);
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        for (const QString& f : files)
            idml_test::write_bytes(dir / f.toStdString(), "x");
        // Rows may put no file into one of the folders, so both are created here; a folder that
        // already exists is left as it is.
        fs::create_directories(dir / "c");
        fs::create_directories(dir / "p");
        WarningCollector collector;
        const OptPath got = _cover_image_file(dir / "c", key.toStdString(), dir / "p");
        QCOMPARE(got, found.isEmpty() ? OptPath() : OptPath(dir / found.toStdString()));
        // This holds for the rows that find nothing too: a key without a file name is a silent
        // miss, not a cover that went missing.
        QVERIFY(collector.lines().empty());
    }

    // The folders are listed in search order, and the same folder is named twice when it is given
    // for both covers and photos. With no folders at all a dash takes their place.
    void cover_image_not_found_names_the_folders()
    {
        WarningCollector collector;
        const fs::path c = root() / "нет обложек";
        QVERIFY(!_cover_image_file(c, "t/covers/1.jpg", c));
        QVERIFY(!_cover_image_file(std::nullopt, "t/covers/1.jpg", std::nullopt));
        const QString cs = QString::fromStdString(c.string());
        QCOMPARE(lines_of(collector), QStringList({"обложка не найдена: t/covers/1.jpg (искали в " + cs + ", " + cs +
                                                       "/covers, " + cs + ", " + cs + "/covers)",
                                                   "обложка не найдена: t/covers/1.jpg (искали в —)"}));
    }

    void cover_data_slots()
    {
        const fs::path outside = root() / "чужое" / "a.jpg";
        idml_test::write_bytes(outside, idml_test::make_jpeg(10, 10));
        idml_test::write_bytes(photos() / "Заказы" / "свои" / "b.jpg", idml_test::make_jpeg(10, 10));
        // The slots are read in order. The one with an empty filename is skipped before its
        // absPath is looked at, hence no warning for it. A path inside the photo folder,
        // subfolders included, wins over the filename, so the left side gets b.jpg and not a.jpg.
        // The last right slot names a missing file, which is reported but does not clear the photo
        // found earlier. The bare 7 is ignored silently.
        Json book = {
            {"customer", {{"name", "Анна"}}},
            {"cover",
             {{"variant_id", ""},
              {"slots", Json::array({Json{{"side", "Left"}, {"filename", "a.jpg"}},
                                     Json{{"side", "left"}, {"filename", ""}, {"absPath", "/etc/hosts"}},
                                     Json{{"side", "left"},
                                          {"filename", "a.jpg"},
                                          {"absPath", (photos() / "Заказы" / "свои" / "b.jpg").string()}},
                                     Json{{"side", "right"}, {"filename", "a.jpg"}, {"absPath", outside.string()}},
                                     Json{{"side", "right"}, {"filename", "нет.jpg"}}, 7})}}}};
        WarningCollector collector;
        const CoverData data = _cover_data_for_book(book, std::nullopt, photos());
        QCOMPARE(data.left, OptPath(photos() / "Заказы" / "свои" / "b.jpg"));
        QCOMPARE(data.right, OptPath(photos() / "a.jpg")); // the outside path gave way to the name
        // An empty variant_id means that no artwork was asked for, so the art stays unset and no
        // warning appears.
        QVERIFY(!data.art);
        QCOMPARE(data.variant_id, std::string());
        QCOMPARE(data.note, std::string("Покупатель: Анна"));
        QCOMPARE(lines_of(collector), QStringList({"absPath вне папки фото, фото ищется по имени: " +
                                                       QString::fromStdString(outside.string()),
                                                   "обложка: нет фото слота right: нет.jpg"}));

        // A book that is not a JSON object gives empty cover data instead of an exception.
        const CoverData none = _cover_data_for_book(Json::array(), std::nullopt, photos());
        QVERIFY(!none.art && !none.left && !none.right && none.note.empty());
    }

    // ---- vignette -----------------------------------------------------------------------

    void vignette_lookup_data()
    {
        QTest::addColumn<QStringList>("files"); // under the case folder: r/ recorded, v/ vignette folder, p/ photos
        QTest::addColumn<QString>("recorded");  // the vignette path, "" for none
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("found");
        // The recorded file needs to match the key only by stem: 009.PNG is taken for 009.jpg,
        // ahead of an exact match in the vignette folder.
        QTest::newRow("recorded file, other extension") << QStringList{"r/009.PNG", "v/009.jpg"} << "r/009.PNG"
                                                        << "tok/vignette/009.jpg"
                                                        << "r/009.PNG";
        // Another stem rules out the recorded file but not its folder, which is searched for the
        // key.
        QTest::newRow("recorded file of another stem: its folder")
            << QStringList{"r/другой.jpg", "r/009.jpg"} << "r/другой.jpg"
            << "tok/vignette/009.jpg"
            << "r/009.jpg";
        // The recorded path may point to a file that is gone; its parent folder is still of use.
        QTest::newRow("recorded file missing: its folder") << QStringList{"r/009.jpg"} << "r/нет.jpg"
                                                           << "t/vignette/009.jpg"
                                                           << "r/009.jpg";
        QTest::newRow("vignette folder first") << QStringList{"v/009.png", "p/009.jpg"} << ""
                                               << "t/vignette/009.jpg"
                                               << "v/009.png";
        QTest::newRow("tiff in the photo folder") << QStringList{"p/009.tiff"} << ""
                                                  << "t/vignette/009.jpg"
                                                  << "p/009.tiff";
        QTest::newRow("key's own name last") << QStringList{"p/009.JPG"} << ""
                                             << "t/vignette/009.JPG"
                                             << "p/009.JPG";
        // With no key there is no stem to compare, so an existing recorded file is accepted under
        // any name. The next row shows that the folders are not searched without a key.
        QTest::newRow("empty key, recorded file of any name") << QStringList{"r/любой.png"} << "r/любой.png"
                                                              << ""
                                                              << "r/любой.png";
        QTest::newRow("empty key, no recorded file") << QStringList{"v/009.jpg"} << ""
                                                     << ""
                                                     << "";
    }
    void vignette_lookup()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, recorded);
        QFETCH(QString, key);
        QFETCH(QString, found);
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        for (const char* d : {"r", "v", "p"})
            fs::create_directories(dir / d);
        for (const QString& f : files)
            idml_test::write_bytes(dir / f.toStdString(), "x");
        const OptPath rec = recorded.isEmpty() ? OptPath() : OptPath(dir / recorded.toStdString());
        const OptPath got = _vignette_image_file(rec, dir / "v", key.toStdString(), dir / "p");
        QCOMPARE(got, found.isEmpty() ? OptPath() : OptPath(dir / found.toStdString()));
    }

    // The test needs a file system that keeps "A" and "a" apart; otherwise both would be one
    // folder, and the file would be found at once.
    void vignette_folders_searched_once()
    {
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        fs::create_directories(dir / "A");
        idml_test::write_bytes(dir / "a" / "009.jpg", "x");
        fs::create_directory_symlink(dir / "A", dir / "link");
        // "A" and its link are one folder; "a" differs from "A" in letter case
        // only and so counts as the folder already searched.
        QVERIFY(!_vignette_image_file(std::nullopt, dir / "A", "009.jpg", dir / "a"));
        QVERIFY(!_vignette_image_file(std::nullopt, dir / "link", "009.jpg", dir / "a"));
        // The same file is found once the first folder no longer matches "a", so the two misses
        // above come from the skipped folder and not from the file or the key.
        QCOMPARE(_vignette_image_file(std::nullopt, dir / "нет", "009.jpg", dir / "a"), OptPath(dir / "a" / "009.jpg"));
    }

    void apply_vignette_paths()
    {
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        idml_test::write_bytes(dir / "v" / "009.jpg", "x");
        const Json book = {{"vignette", {{"variant_id", ""}, {"filename", "009.jpg"}}}};
        // The pages cover a plain vignette frame beside an ordinary one, a frame whose old absPath
        // has to be overwritten, and a page whose files are null and must be passed over.
        std::vector<Json> pages{Json{{"files", Json::array({Json{{"isVignette", true}}, Json{{"isVignette", false}}})}},
                                Json{{"files", Json::array({Json{{"isVignette", true}, {"absPath", "/x"}}})}},
                                Json{{"files", nullptr}}};
        WarningCollector collector;
        // The pages are changed in place, and the path is returned as well; the checks below read
        // the same vector.
        QCOMPARE(_apply_vignette_paths(book, pages, std::nullopt, dir / "v", std::nullopt, "book_1.json"),
                 OptPath(dir / "v" / "009.jpg"));
        const std::string found = (dir / "v" / "009.jpg").string();
        QCOMPARE(pages[0]["files"][0]["absPath"], Json(found));
        QCOMPARE(pages[0]["files"][0]["absPathFromVignette"], Json(true));
        QVERIFY(!pages[0]["files"][1].contains("absPath"));
        QCOMPARE(pages[1]["files"][0]["absPath"], Json(found));
        QVERIFY(collector.lines().empty());

        // The file exists but no frame asks for it: the path is still returned, and only the
        // warning tells that nothing was placed.
        std::vector<Json> no_frame{Json{{"files", Json::array({Json::object()})}}};
        QVERIFY(_apply_vignette_paths(book, no_frame, std::nullopt, dir / "v", std::nullopt, "book_1.json"));
        // The copy is compared with pages afterwards to show that a failed lookup leaves the paths
        // set earlier alone.
        std::vector<Json> untouched = pages;
        const Json keyless = {{"vignette", Json::object()}};
        QVERIFY(!_apply_vignette_paths(keyless, untouched, std::nullopt, dir / "v", std::nullopt, "book_2.json"));
        QCOMPARE(untouched, pages);
        // A vignette that is not an object gives no result and no warning, so the expected list
        // below ends with the second book.
        QVERIFY(
            !_apply_vignette_paths(Json{{"vignette", "009.jpg"}}, untouched, std::nullopt, dir / "v", std::nullopt));
        QCOMPARE(lines_of(collector),
                 QStringList({"book_1.json: в book.json нет кадра виньетки (isVignette) — файл " +
                                  QString::fromStdString(found) + " не вставлен",
                              "book_2.json: виньетка не найдена (нет ключа) — разворот останется пустым"}));
    }
};

// The guiless main runs the tests under a QCoreApplication and needs no display. The moc output
// has to be included after the class, because a Q_OBJECT class defined in a source file is not
// visible to a separately compiled moc file.
QTEST_GUILESS_MAIN(TestCover)
#include "test_cover.moc"
