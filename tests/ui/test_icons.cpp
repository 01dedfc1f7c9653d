/*
 * Renders small SVG drawings to icons and judges them by single pixels, which show colour, size
 * and transparency at once. A case writes its drawing into a temporary folder, loads it through
 * icons::detail::load_icon_from() and samples the image at the size it was loaded for. The folder
 * is new for each test function and data row, so a file has to be written in the same case that
 * loads it. The failure rows also compare what the loader prints, and the last case reads the
 * drawings in the source tree, which an environment variable locates.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <filesystem>

#include "core/stdout_capture.h"
#include "ui/icons.h"

using namespace ui;

namespace {

// A 10x10 drawing: one square filling the whole view box.
QByteArray square_svg(const QByteArray& fill_attribute, const QByteArray& view_box = "0 0 10 10")
{
    // The rect runs from -1 to 99, past the edges of the 10x10 view box, so the border pixels of
    // the icon are filled as fully as the middle ones and no soft edge disturbs a sample.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" + view_box + "\">" + "<rect x=\"-1\" y=\"-1\" " +
           "width=\"100\" height=\"100\" " + fill_attribute + "/></svg>";
}

QImage image_of(const QIcon& icon, int size)
{
    // Callers pass the size the icon was loaded with, so no scaling comes between the rendered
    // drawing and the sampled coordinates.
    return icon.pixmap(size, size).toImage();
}

} // namespace

class TestIcons final : public QObject {
    Q_OBJECT

private:
    // Replaced by init() before each test function and each data row. Assigning the new folder
    // destroys the old one, which deletes its files, so no drawing leaks from one row into the
    // next.
    std::unique_ptr<QTemporaryDir> _dir;

    std::filesystem::path dir() const { return _dir->path().toStdString(); }

    // The file is closed when f leaves scope, so the bytes are on disk before load() runs.
    // Truncating lets a case write the same name twice. A failed QVERIFY returns from this helper
    // and marks the test failed, but the calling test function goes on.
    void write(const QString& name, const QByteArray& bytes)
    {
        QFile f(_dir->filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // The defaults are quoted in the expected lines of the failure rows, "(size=18,
    // color=#e0e0e0)", so a change here has to be made there too.
    QIcon load(const QString& name, int size = 18, const QString& color = "#e0e0e0")
    {
        return icons::detail::load_icon_from(dir(), name, size, color);
    }

private Q_SLOTS:
    void init() { _dir = std::make_unique<QTemporaryDir>(); }

    void recolours_only_current_color_data()
    {
        QTest::addColumn<QByteArray>("fill");
        QTest::addColumn<QString>("expected");
        QTest::newRow("attribute") << QByteArray("fill=\"currentColor\"") << "#ff0000";
        QTest::newRow("style attribute") << QByteArray("style=\"fill:currentColor\"") << "#ff0000";
        QTest::newRow("every occurrence") << QByteArray("stroke=\"currentColor\" fill=\"currentColor\"") << "#ff0000";
        QTest::newRow("own colour kept") << QByteArray("fill=\"#00ff00\"") << "#00ff00";
        // This row excludes one outcome, an opaque red pixel; whatever else the renderer makes of
        // the unreplaced word passes.
        QTest::newRow("lower-case word not replaced") << QByteArray("fill=\"currentcolor\"") << "not #ff0000";
    }
    void recolours_only_current_color()
    {
        QFETCH(QByteArray, fill);
        QFETCH(QString, expected);
        write("probe.svg", square_svg(fill));
        const QImage img = image_of(load("probe", 16, "#ff0000"), 16);
        const QColor c = img.pixelColor(8, 8);
        // mid(4) cuts off "not " and leaves "#ff0000". QColor::name() leaves out alpha, so a pixel
        // that is red but not opaque has to be let through by the separate alpha test.
        if (expected.startsWith("not "))
            QVERIFY2(c.name() != expected.mid(4) || c.alpha() != 255, qPrintable(c.name()));
        else
            QCOMPARE(c.name(), expected);
    }

    void current_color_replaced_in_comments_too()
    {
        // Plain text substitution: a colour text that closes the comment turns
        // the rest of it into a drawn square, which only happens when the
        // comment itself was rewritten.
        write("comment.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
                             "<rect width=\"10\" height=\"10\" fill=\"#00ff00\"/><!-- currentColor --></svg>");
        // With an ordinary colour the comment stays closed, and the green square is what shows.
        QCOMPARE(image_of(load("comment", 10, "#ff0000"), 10).pixelColor(5, 5).name(), QString("#00ff00"));
        // Put in place of the word, this text gives "<!-- --><rect .../><!-- -->". The new blue
        // square stands after the green one in the file and is therefore painted over it.
        const QString inject = "--><rect width=\"10\" height=\"10\" fill=\"#0000ff\"/><!--";
        QCOMPARE(image_of(load("comment", 10, inject), 10).pixelColor(5, 5).name(), QString("#0000ff"));
    }

    void pixmap_is_exactly_the_size_asked_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("tile badge") << 13;
        QTest::newRow("default") << 18;
        QTest::newRow("idle screen") << 96;
    }
    void pixmap_is_exactly_the_size_asked()
    {
        QFETCH(int, size);
        write("sq.svg", square_svg("fill=\"currentColor\""));
        const QIcon icon = load("sq", size, "#123456");
        // One entry in the list means the icon carries one pixmap, of the size asked for.
        QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(size, size)});
        const QPixmap pm = icon.pixmap(size, size);
        // At a ratio of 1.0 the pixel count equals the logical size; a higher ratio would make the
        // size comparison below mean something else.
        QCOMPARE(pm.devicePixelRatio(), 1.0);
        QCOMPARE(pm.size(), QSize(size, size));
        QCOMPARE(pm.toImage().pixelColor(size / 2, size / 2).name(), QString("#123456"));
    }

    void transparent_where_nothing_is_drawn_and_stretched_to_square()
    {
        // At 20 pixels for 10 units the circle covers 6 to 14 on both axes, so (10, 10) is its
        // centre and the corner (0, 0) lies well outside.
        write("dot.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
                         "<circle cx=\"5\" cy=\"5\" r=\"2\" fill=\"currentColor\"/></svg>");
        const QImage dot = image_of(load("dot", 20, "#ffffff"), 20);
        QCOMPARE(dot.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(dot.pixelColor(10, 10).name(), QString("#ffffff"));

        // A 20x10 view box filled edge to edge covers the whole square icon.
        write("wide.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 20 10\" preserveAspectRatio=\"none\">"
              "<rect width=\"20\" height=\"10\" fill=\"currentColor\"/></svg>");
        const QImage wide = image_of(load("wide", 13, "#ff0000"), 13);
        // Column 6 is the middle of 13, and rows 0 and 12 are the first and last. A fit that kept
        // the 2:1 shape would be about 6.5 rows high and leave both of these clear.
        QCOMPARE(wide.pixelColor(6, 0).name(), QString("#ff0000"));
        QCOMPARE(wide.pixelColor(6, 12).name(), QString("#ff0000"));
    }

    void failures_give_null_icon_and_their_line_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("line"); // a regular expression for the whole output
        // The empty pattern is matched against the whole output, so this row passes when nothing
        // at all was printed.
        QTest::newRow("missing file, silent") << "nothing"
                                              << "";
        // The text after the colon is left open, unlike in the rows below, where the full line is
        // fixed.
        QTest::newRow("folder of that name") << "folder"
                                             << R"(\[ICONS\] Failed to read folder\.svg: .+\n)";
        QTest::newRow("not UTF-8") << "latin1"
                                   << R"(\[ICONS\] Failed to read latin1\.svg: the file is not valid UTF-8 text\n)";
        QTest::newRow("not an SVG") << "junk"
                                    << R"(\[ICONS\] Invalid SVG renderer for junk \(size=18, color=#e0e0e0\)\n)";
        QTest::newRow("empty file") << "empty"
                                    << R"(\[ICONS\] Invalid SVG renderer for empty \(size=18, color=#e0e0e0\)\n)";
    }
    void failures_give_null_icon_and_their_line()
    {
        QFETCH(QString, name);
        QFETCH(QString, line);
        // A directory under the file's name exists but cannot be read as a file, which separates
        // this row from the missing file.
        QVERIFY(QDir(_dir->path()).mkdir("folder.svg"));
        // The byte 0xe9 opens a three-byte sequence in UTF-8, and the space after it cannot
        // continue one. The drawing is otherwise well formed, so the encoding alone decides this
        // row.
        write("latin1.svg", square_svg("fill=\"currentColor\"") + "<!-- caf\xe9 -->");
        write("junk.svg", "hello, not a drawing");
        write("empty.svg", "");
        StdoutCapture out;
        QVERIFY(load(name).isNull());
        const QString text = QString::fromStdString(out.text());
        // The anchored pattern has to cover the whole text. Since "." does not match a line break,
        // a second printed line fails the row even where the pattern ends in ".+\n".
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(line)).match(text).hasMatch(),
                 qPrintable(text));
    }

    void a_changed_file_shows_in_later_icons_only()
    {
        write("swap.svg", square_svg("fill=\"#ff0000\""));
        // This icon is not drawn until the file has changed. Red at the end shows that its pixels
        // were fixed at loading, and blue from the second load shows that the file was read again.
        const QIcon before = load("swap", 10);
        write("swap.svg", square_svg("fill=\"#0000ff\""));
        const QIcon after = load("swap", 10);
        QCOMPARE(image_of(before, 10).pixelColor(5, 5).name(), QString("#ff0000"));
        QCOMPARE(image_of(after, 10).pixelColor(5, 5).name(), QString("#0000ff"));
    }

    // The shipped drawings: square, recoloured and visible at the sizes asked.
    void shipped_icons_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("color");
        QTest::newRow("edit-3") << "edit-3" << 18 << "#ffffff";
        QTest::newRow("check-circle badge") << "check-circle" << 13 << "#ffffff";
        QTest::newRow("check-circle") << "check-circle" << 18 << "#ffffff";
        QTest::newRow("send") << "send" << 18 << "#ffffff";
        QTest::newRow("rotate-ccw") << "rotate-ccw" << 18 << "#999999";
        QTest::newRow("folder_thin 96") << "folder_thin" << 96 << "#1473e6";
        QTest::newRow("folder_thin 64") << "folder_thin" << 64 << "#e67e22";
        QTest::newRow("wallet") << "wallet" << 20 << "#e0e0e0";
        QTest::newRow("logout") << "logout" << 20 << "#e0e0e0";
    }
    void shipped_icons()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(QString, color);
        // When the variable is unset it reads as empty and the folder becomes /assets/icons; the
        // check on open() is there to catch that.
        const QString folder = qEnvironmentVariable("LUMIVAST_TEST_SOURCE_DIR") + "/assets/icons";
        QFile f(folder + "/" + name + ".svg");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY(text.contains("currentColor"));
        // The pattern itself contains )" and would end a plain raw string early, hence the re
        // delimiter.
        const auto box = QRegularExpression(R"re(viewBox="0 0 (\d+) (\d+)")re").match(text);
        QVERIFY(box.hasMatch());
        QCOMPARE(box.captured(1), box.captured(2));

        const QImage img = image_of(icons::detail::load_icon_from(folder.toStdString(), name, size, color), size);
        QCOMPARE(img.size(), QSize(size, size));
        int full = 0, clear = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QColor c = img.pixelColor(x, y);
                // The comparison adds 0 or 1 to the count. QColor::name() gives lower-case
                // #rrggbb, so the colours in the data rows have to be written that way.
                full += c.alpha() == 255 && c.name() == color;
                clear += c.alpha() == 0;
            }
        // A line drawing: some pixels fully in the colour, most left clear.
        QVERIFY2(full >= size / 2, qPrintable(QString::number(full)));
        // For size 18 the limits are at least 9 pixels in full colour and more than 108 clear
        // ones; for size 13 they are 6 and 56.
        QVERIFY(clear > size * size / 3);
    }
};

QTEST_MAIN(TestIcons)
#include "test_icons.moc"
