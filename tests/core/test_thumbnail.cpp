/*
 * Checks that load_thumbnail() returns an upright image fitted into a square box, and a null image
 * when the file cannot be decoded. write_jpeg() makes real JPEG files in the temporary home for
 * it, and fit_into(), the size arithmetic, is also tested alone.
 */
#include <QtTest>

#include <QFile>
#include <QImageWriter>

#include <memory>

#include "core/thumbnail.h"
#include "temp_home.h"

namespace fs = std::filesystem;

class TestThumbnail final : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;

    // turn goes into the file as an orientation tag while the pixels stay stored at size, so a
    // reader has to apply it. A failed write aborts the whole run.
    fs::path write_jpeg(const QString& name, QSize size, int turn = 0)
    {
        QImage image(size, QImage::Format_RGB32);
        // A new QImage has uninitialised pixels until it is filled.
        image.fill(Qt::darkCyan);
        const QString path = _home->qpath() + QLatin1Char('/') + name;
        QImageWriter writer(path, "jpeg");
        writer.setTransformation(QImageIOHandler::Transformation(turn));
        if (!writer.write(image))
            qFatal("cannot write %s", qPrintable(path));
        return path.toStdString();
    }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    void decodes_fitted_into_the_box_data()
    {
        QTest::addColumn<QSize>("stored");
        QTest::addColumn<int>("turn");
        QTest::addColumn<int>("box");
        QTest::addColumn<QSize>("read");
        QTest::newRow("tile: 4000x3000 gives 160x120") << QSize(4000, 3000) << 0 << 160 << QSize(160, 120);
        QTest::newRow("tile: 100x50 is enlarged to 160x80") << QSize(100, 50) << 0 << 160 << QSize(160, 80);
        // The tag turns 300x200 into 200x300. Height is then the limit: 200 * 160 / 300 is 106.67,
        // cut to 106 and not rounded.
        QTest::newRow("tile: sideways portrait comes out upright")
            << QSize(300, 200) << int(QImageIOHandler::TransformationRotate90) << 160 << QSize(106, 160);
        QTest::newRow("preview: 6000x4000 read at 800x533") << QSize(6000, 4000) << 0 << 800 << QSize(800, 533);
        // The box is a target and not just an upper limit, so a small picture is scaled up by 2.
        QTest::newRow("preview: 400x300 enlarged to 800x600") << QSize(400, 300) << 0 << 800 << QSize(800, 600);
        QTest::newRow("preview: turned by its tag")
            << QSize(1200, 800) << int(QImageIOHandler::TransformationRotate270) << 800 << QSize(533, 800);
    }
    void decodes_fitted_into_the_box()
    {
        QFETCH(QSize, stored);
        QFETCH(int, turn);
        QFETCH(int, box);
        QFETCH(QSize, read);
        QCOMPARE(core::load_thumbnail(write_jpeg("p.jpg", stored, turn), box).size(), read);
    }

    void unreadable_files_give_a_null_image()
    {
        QFile broken(_home->qpath() + "/broken.jpg");
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a jpeg");
        broken.close();
        // Bad content, a missing file and a folder all give the same null image, so callers test
        // isNull().
        QVERIFY(core::load_thumbnail(broken.fileName().toStdString(), 160).isNull());
        QVERIFY(core::load_thumbnail(_home->path() / "missing.jpg", 160).isNull());
        QVERIFY(core::load_thumbnail(_home->path(), 160).isNull()); // a folder
    }

    void fit_into_keeps_the_aspect()
    {
        QCOMPARE(core::fit_into(QSize(6000, 4000), QSize(800, 800)), QSize(800, 533));
        // The taller side limits here: 300 * 160 / 400 gives a width of 120.
        QCOMPARE(core::fit_into(QSize(300, 400), QSize(160, 160)), QSize(120, 160));
        // A default QSize is -1 by -1; it has no aspect to keep and the result stays invalid.
        QVERIFY(!core::fit_into(QSize(), QSize(160, 160)).isValid());
    }
};

// QImage needs no GUI application, so the test runs without a display.
QTEST_GUILESS_MAIN(TestThumbnail)
#include "test_thumbnail.moc"
