/*
 * Tests the geometry and the link text that place a photo in a frame. Tables feed the helpers with
 * plain numbers or small pieces of XML and compare the result, mostly as the exact text that goes
 * into the package, so number formatting is tested along with the arithmetic. A transform is six
 * numbers a b c d tx ty that take a point to (a·x + c·y + tx, b·x + d·y + ty). The remaining tests
 * cover file addresses, the image format name and the finished image block.
 */
#include <QtTest>

#include <cmath>
#include <filesystem>

#include "idml_generator/image_fit.h"
#include "idml_generator/photo_frame.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// A frame head holding only an ItemTransform.
std::string head_with(const char* transform)
{
    return std::string("<Rectangle Self=\"u1\" ItemTransform=\"") + transform + "\">";
}

} // namespace

// Image fitting, frame transforms and the photo's link values.
class TestImageFit final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fit_transform_data()
    {
        QTest::addColumn<double>("frame_w");
        QTest::addColumn<double>("frame_h");
        QTest::addColumn<double>("img_w"); // negative: absent
        QTest::addColumn<double>("img_h");
        QTest::addColumn<QString>("head");
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QString>("expected");

        // Shortens the rows: the head comes last because it is empty in nearly all of them, and
        // options hold just what differs from the defaults read in fit_transform.
        auto row = [](const char* name, double fw, double fh, double iw, double ih, QVariantMap o, const char* want,
                      const char* head = "") {
            QTest::newRow(name) << fw << fh << iw << ih << QString(head) << o << QString(want);
        };
        const QVariantMap none;
        // The larger ratio wins so that the frame is filled: 100/3000 is 0.033 and 100/2000 is
        // 0.05. At 0.05 the photo is 150 x 100, and half of the extra 50 gives -25.
        row("fills, overflowing left and right", 100, 100, 3000, 2000, none, "0.05 0 0 0.05 -25 0");
        // Turned by 90 the photo covers 100 x 150, so the overflow moves to top and bottom. The tx
        // of 100 brings the turned photo back over the frame, since its own y now runs leftwards.
        row("photo rotation 90", 100, 100, 3000, 2000, {{"photo_rotation", 90}}, "0 0.05 -0.05 0 100 -25");
        // The percentage is of the placed photo, not of the frame: 10 % of 150 is 15, and -25 + 15
        // gives -10.
        row("pan x 10 %", 100, 100, 3000, 2000, {{"pan_x", 10}}, "0.05 0 0 0.05 -10 0");
        row("pan x -10 %, y 20 %", 100, 100, 3000, 2000, {{"pan_x", -10}, {"pan_y", 20}}, "0.05 0 0 0.05 -40 20");
        // The zoom multiplies the filling scale and keeps the centre: 300 x 200 in 100 x 100
        // leaves -100 and -50.
        row("zoom 2", 100, 100, 3000, 2000, {{"scale", 2}}, "0.1 0 0 0.1 -100 -50");
        row("zoom 0 counts as 1", 100, 100, 3000, 2000, {{"scale", 0}}, "0.05 0 0 0.05 -25 0");
        // The sizes given are those of the photo as displayed, 2000 x 3000, while the matrix works
        // on the stored pixels. The result is the same as for a stored 3000 x 2000 photo rotated
        // by 90.
        row("stored 3000x2000 turned by EXIF 90", 100, 100, 2000, 3000, {{"exif", 90}}, "0 0.05 -0.05 0 100 -25");
        row("EXIF 180", 100, 100, 3000, 2000, {{"exif", 180}}, "-0.05 0 0 -0.05 125 100");
        // The origin is simply added to the offset: -25 + 10 is -15 and 0 + 20 is 20.
        row("origin 10, 20", 100, 100, 3000, 2000, {{"origin_x", 10}, {"origin_y", 20}}, "0.05 0 0 0.05 -15 20");
        // The frame's own turn of 90 is undone by a turn of -90, so the photo stays upright on the
        // page.
        row("frame at 90 read from its head", 100, 100, 3000, 2000, {{"frame_rot_from_head", true}},
            "0 -0.05 0.05 0 0 125", "<Rectangle ItemTransform=\"0 1 -1 0 300 40\">");
        row("empty head reads as no turn", 100, 100, 3000, 2000, {{"frame_rot_from_head", true}},
            "0.05 0 0 0.05 -25 0");
        // The frame counts as 3000 wide, so the scale is 1 and the height overflows: (100 - 2000)
        // / 2 is -950.
        row("frame width 0 takes the photo's", 0, 100, 3000, 2000, none, "1 0 0 1 0 -950");
        // A photo of 1 x 1 needs a scale of 100 to fill the width; it is then 100 high in a frame
        // of 50, hence -25.
        row("photo size 0 and absent count as 1 px", 100, 50, 0, -1, none, "100 0 0 100 0 -25");
        // The scale is 64/128 = 0.5 from the unturned sides, and 0.5 times cos 45 is 0.35355. The
        // centre (128, 64) goes to the frame's centre: 32 - 0.35355 · (128 - 64) is 9.37.
        row("photo rotation 45", 64, 64, 256, 128, {{"photo_rotation", 45}},
            "0.3535533906 0.3535533906 -0.3535533906 0.3535533906 9.372583002 -35.8822509939");
        // A 3000 x 2000 photo in a 100 x 50 frame for each EXIF turn: the
        // caller passes the displayed size (swapped for 6 and 8).
        row("orientation 1", 100, 50, 3000, 2000, none, "0.0333333333 0 0 0.0333333333 0 -8.3333333333");
        // The scale is the same as for orientation 1. The placed height is 66.67, so the photo's
        // top edge lands at 66.67 - 8.33 = 58.33 and runs upwards.
        row("orientation 3", 100, 50, 3000, 2000, {{"exif", 180}}, "-0.0333333333 0 0 -0.0333333333 100 58.3333333333");
        row("orientation 6", 100, 50, 2000, 3000, {{"exif", 90}}, "0 0.05 -0.05 0 100 -50");
        // Like orientation 6 but turned the other way: the stored x runs upwards from 100 to -50.
        // The comparison is on text, so the .0 belongs to the expected value.
        row("orientation 8", 100, 50, 2000, 3000, {{"exif", 270}}, "0 -0.05 0.05 0 0 100.0");
    }
    void fit_transform()
    {
        QFETCH(double, frame_w);
        QFETCH(double, frame_h);
        QFETCH(double, img_w);
        QFETCH(double, img_h);
        QFETCH(QString, head);
        QFETCH(QVariantMap, options);
        QFETCH(QString, expected);
        FitOptions o;
        o.photo_scale = options.value("scale", 1.0).toDouble();
        o.pan_pct_x = options.value("pan_x", 0.0).toDouble();
        o.pan_pct_y = options.value("pan_y", 0.0).toDouble();
        o.exif_rotation = options.value("exif", 0).toDouble();
        o.origin_x = options.value("origin_x", 0.0).toDouble();
        o.origin_y = options.value("origin_y", 0.0).toDouble();
        o.photo_rotation = options.value("photo_rotation", 0.0).toDouble();
        // A given frame_rot replaces the turn in the head. It is left unset just for the rows that
        // test reading the head.
        if (!options.value("frame_rot_from_head").toBool())
            o.frame_rot = 0.0;
        // Zero is passed on as a real value, so that it can be tested separately from an absent
        // size.
        auto size = [](double v) { return v < 0 ? std::nullopt : std::optional<double>(v); };
        const FitTransform fit = _fit_transform(frame_w, frame_h, size(img_w), size(img_h), head.toStdString(), o);
        QCOMPARE(QString::fromStdString(fit.transform), expected);
    }

    void fit_transform_gives_the_placed_size()
    {
        FitOptions o;
        o.photo_scale = 2;
        const FitTransform fit = _fit_transform(100, 100, 3000, 2000, "", o);
        // 3000 · 0.05 · 2 is 300 and 2000 · 0.05 · 2 is 200, so the size includes the zoom and may
        // exceed the frame.
        QCOMPARE(fit.graphic_w, 300.0);
        QCOMPARE(fit.graphic_h, 200.0);
    }

    // The angle follows from the first two numbers, as atan2(b, a): "0 1 -1 0" gives 90, and a
    // uniform scale of 2 changes nothing. A transform that cannot be read gives 0 instead of an
    // error.
    void frame_rotation_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<double>("expected");
        QTest::newRow("identity") << QString::fromStdString(head_with("1 0 0 1 0 0")) << 0.0;
        QTest::newRow("quarter") << QString::fromStdString(head_with("0 1 -1 0 0 0")) << 90.0;
        QTest::newRow("half") << QString::fromStdString(head_with("-1 0 0 -1 0 0")) << 180.0;
        QTest::newRow("minus quarter") << QString::fromStdString(head_with("0 -1 1 0 0 0")) << -90.0;
        QTest::newRow("scaled") << QString::fromStdString(head_with("2 0 0 2 5 5")) << 0.0;
        // A mirror image is not recognised as such: with a = -1 and b = 0 the angle is 180.
        QTest::newRow("mirrored reads as half") << QString::fromStdString(head_with("-1 0 0 1 0 0")) << 180.0;
        QTest::newRow("45") << QString::fromStdString(head_with("0.7071 0.7071 -0.7071 0.7071 0 0")) << 45.0;
        QTest::newRow("four numbers") << QString::fromStdString(head_with("0 1 -1 0")) << 0.0;
        QTest::newRow("a piece no number") << QString::fromStdString(head_with("0 1 x 0 0 0")) << 0.0;
        QTest::newRow("no linear part") << QString::fromStdString(head_with("0 0 0 0 5 5")) << 0.0;
        QTest::newRow("empty head") << QString() << 0.0;
        // The attribute name has to match as a whole; a search for the bare text would find it
        // inside XItemTransform and give 90.
        QTest::newRow("part of a longer name") << "<Rectangle XItemTransform=\"0 1 -1 0 0 0\">" << 0.0;
    }
    void frame_rotation()
    {
        QFETCH(QString, head);
        QFETCH(double, expected);
        QCOMPARE(_frame_rotation(head.toStdString()), expected);
    }

    void norm_angle_data()
    {
        QTest::addColumn<double>("deg");
        QTest::addColumn<double>("expected");
        // The result lies above -180 and up to 180 inclusive, so -180 becomes 180 and 190 becomes
        // -170. The last two rows are a tiny step away from 0 and must come out as exactly 0,
        // because QCOMPARE's relative tolerance allows nothing around zero.
        const std::pair<double, double> rows[] = {{360, 0},   {-270, 90},          {180, 180},  {-180, 180},
                                                  {540, 180}, {190, -170},         {-190, 170}, {720.5, 0.5},
                                                  {-360, 0},  {359.9999999995, 0}, {-1e-12, 0}};
        // Fourteen digits keep the row names apart; with the default six, 359.9999999995 would
        // also be called 360.
        for (auto [deg, want] : rows)
            QTest::newRow(QByteArray::number(deg, 'g', 14).constData()) << deg << want;
    }
    void norm_angle()
    {
        QFETCH(double, deg);
        QFETCH(double, expected);
        QCOMPARE(_norm_angle(deg), expected);
    }

    // The text form parses the number first, and a word that is no number throws instead of
    // counting as 0.
    void norm_angle_of_text()
    {
        QCOMPARE(_norm_angle(std::string_view("90")), 90.0);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _norm_angle(std::string_view("девяносто")));
    }

    void frame_origin_data()
    {
        QTest::addColumn<QString>("inner");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        // The smallest x, -5, and the smallest y, -3, come from different points, so the result
        // need not be an anchor itself. The -99 of LeftDirection must not count.
        QTest::newRow("smallest x and y of different anchors")
            << "<PathPointType Anchor=\"10 20\" /><PathPointType Anchor=\"-5 40\" LeftDirection=\"-99 -99\" />"
               "<PathPointType Anchor=\"110 -3\" />"
            << -5.0 << -3.0;
        QTest::newRow("no anchors") << "<Properties />" << 0.0 << 0.0;
        // An anchor needs exactly two numbers; this one is ignored, which leaves the fallback 0,
        // 0.
        QTest::newRow("three numbers") << "<PathPointType Anchor=\"1 2 3\" />" << 0.0 << 0.0;
        QTest::newRow("letters skipped") << "<PathPointType Anchor=\"a b\" /><PathPointType Anchor=\"7 8\" />" << 7.0
                                         << 8.0;
    }
    void frame_origin()
    {
        QFETCH(QString, inner);
        QFETCH(double, x);
        QFETCH(double, y);
        const Point p = _frame_origin(inner.toStdString());
        QCOMPARE(p.x, x);
        QCOMPARE(p.y, y);
    }

    void rect_item_transform_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<double>("w");
        QTest::addColumn<double>("h");
        QTest::addColumn<double>("angle"); // NaN: no angle
        QTest::addColumn<QString>("expected");
        QTest::newRow("0") << 10.0 << 20.0 << 100.0 << 50.0 << 0.0 << "1 0 0 1 10 20";
        QTest::newRow("none") << 10.0 << 20.0 << 100.0 << 50.0 << qQNaN() << "1 0 0 1 10 20";
        // With no turn, x and y must come back unchanged; adding and subtracting half the size
        // could leave a rounding tail in the text.
        QTest::newRow("no residue") << 12.3 << 45.6 << 100.7 << 80.1 << 0.0 << "1 0 0 1 12.3 45.6";
        // The frame turns about its centre (60, 45). The local centre (50, 25) is turned to (-25,
        // 50), so the offset is 60 + 25 = 85 and 45 - 50 = -5.
        QTest::newRow("90") << 10.0 << 20.0 << 100.0 << 50.0 << 90.0 << "0 1 -1 0 85 -5";
        QTest::newRow("-90") << 10.0 << 20.0 << 100.0 << 50.0 << -90.0 << "0 -1 1 0 35 95";
        QTest::newRow("180") << 10.0 << 20.0 << 100.0 << 50.0 << 180.0 << "-1 0 0 -1 110 70";
        QTest::newRow("30") << 0.0 << 0.0 << 200.0 << 100.0 << 30.0
                            << "0.8660254038 0.5 -0.5 0.8660254038 38.3974596216 -43.3012701892";
    }
    void rect_item_transform()
    {
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(double, w);
        QFETCH(double, h);
        QFETCH(double, angle);
        QFETCH(QString, expected);
        // NaN is the table's mark for "no angle", as a double column cannot hold an empty
        // optional.
        const std::optional<double> a = std::isnan(angle) ? std::nullopt : std::optional<double>(angle);
        QCOMPARE(QString::fromStdString(_rect_item_transform(x, y, w, h, a)), expected);
        // Whatever the angle, the local centre lands on the frame's centre
        // (within the ten decimals of the number form).
        auto m = _floats(_rect_item_transform(x, y, w, h, a));
        const Point c = _apply({w / 2, h / 2}, *m);
        // Rounding to ten decimals shifts a value by at most 5e-11, and multiplied by half sizes
        // up to 100 the error stays far below 1e-7.
        QVERIFY(std::abs(c.x - (x + w / 2)) < 1e-7 && std::abs(c.y - (y + h / 2)) < 1e-7);
    }

    void file_uri_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("space") << "a b.jpg"
                               << "a%20b.jpg";
        QTest::newRow("Cyrillic") << "Фото 1"
                                  << "%D0%A4%D0%BE%D1%82%D0%BE%201";
        QTest::newRow("kept") << "~_-.:x"
                              << "~_-.:x";
        // The percent sign itself is encoded as %25, so a name that already looks encoded survives
        // decoding.
        QTest::newRow("encoded") << "%&#+(),='"
                                 << "%25%26%23%2B%28%29%2C%3D%27";
        QTest::newRow("backslash") << "a\\b"
                                   << "a/b";
    }
    void file_uri()
    {
        QFETCH(QString, name);
        QFETCH(QString, encoded);
        // The folder does not exist, so this also shows that an address can be built for a path
        // that is not on the disk.
        const fs::path dir = "/nonexistent-lumivast/dir";
        const std::string uri = _file_uri_to_indesign(dir / name.toStdString());
        QCOMPARE(QString::fromStdString(uri), "file:/nonexistent-lumivast/dir/" + encoded);
    }

    void file_uri_follows_links()
    {
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        fs::create_directories(dir / "real");
        fs::create_directory_symlink(dir / "real", dir / "link");
        const std::string uri = _file_uri_to_indesign(dir / "link" / "x.jpg");
        // The linked folder is replaced by its target even though x.jpg was never created. Only
        // the end is compared, since the temporary folder may itself lie behind a link.
        QVERIFY2(uri.ends_with("/real/x.jpg"), uri.c_str());
        QVERIFY(uri.starts_with("file:/"));
        QVERIFY(!uri.starts_with("file://"));
    }

    void image_format_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format");
        QTest::newRow(".PNG") << "a.PNG"
                              << "PNG";
        QTest::newRow(".png.jpg") << "a.png.jpg"
                                  << "JPEG";
        // For std::filesystem a name that starts with its only dot has no extension, so this
        // counts as a file without a suffix.
        QTest::newRow("only .png") << ".png"
                                   << "JPEG";
        // Anything that is not PNG is named JPEG, even other known image types.
        QTest::newRow(".tif") << "a.tif"
                              << "JPEG";
        QTest::newRow(".jpeg") << "a.jpeg"
                               << "JPEG";
        QTest::newRow("no suffix") << "png"
                                   << "JPEG";
    }
    void image_format()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        QCOMPARE(QString::fromStdString(_cover_image_format(fs::path("/x") / name.toStdString())), format);
    }

    void image_block_names_the_format_and_link()
    {
        const std::string block = _image_block("a&b", "file:/x.png", 3000, 2000, "1 0 0 1 0 0", "PNG");
        // The & in the id must be escaped for XML, in the Self of the image and in the link id
        // derived from it.
        QVERIFY(block.starts_with("\r\n\t\t\t<Image Self=\"a&amp;b\" "));
        QVERIFY(block.ends_with("\t\t\t</Image>"));
        QVERIFY(block.find("<Link Self=\"a&amp;b_lnk\"") != std::string::npos);
        QVERIFY(block.find("ImageTypeName=\"$ID/PNG\"") != std::string::npos);
        QVERIFY(block.find("LinkResourceFormat=\"$ID/PNG\"") != std::string::npos);
        QVERIFY(block.find("Right=\"3000\" Bottom=\"2000\"") != std::string::npos);
        // CR LF after every line but the last.
        std::size_t lines = 0;
        for (std::size_t p = block.find('\n'); p != std::string::npos; p = block.find('\n', p + 1)) {
            // The block was checked to start with CR LF, so the first line feed is at index 1 and
            // p - 1 stays inside the text.
            QCOMPARE(block[p - 1], '\r');
            ++lines;
        }
        // The count includes the break at the very start; the last line has none, so the caller
        // supplies what follows.
        QCOMPARE(lines, std::size_t(15));
    }
};

QTEST_GUILESS_MAIN(TestImageFit)
#include "test_image_fit.moc"
