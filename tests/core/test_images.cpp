#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "core/images.h"
#include "core/text_convert.h"

extern char** environ;

namespace {

struct Environment {
    char** array = nullptr;
    std::vector<std::string> entries;

    static Environment now()
    {
        Environment out;
        out.array = environ;
        for (char** entry = environ; entry && *entry; ++entry)
            out.entries.emplace_back(*entry);
        return out;
    }
};

} // namespace

class TestImages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The first picture of the process starts the image library on a worker
    // thread, as a thumbnail run does; other threads read the environment
    // meanwhile, so the start must neither add a variable nor move the array.
    void the_library_starts_on_a_worker_without_touching_the_environment()
    {
        QTemporaryDir dir;
        const QString photo = dir.filePath(QStringLiteral("фото.jpg"));
        QImage image(64, 48, QImage::Format_RGB888);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(photo, "JPEG"));

        const Environment before = Environment::now();
        core::images::Encoded thumb;
        std::thread worker([&] { thumb = core::images::thumbnail_file(core::to_fs_path(photo), 32, 80); });
        worker.join();
        const Environment after = Environment::now();

        QCOMPARE(thumb.width, 32);
        QCOMPARE(thumb.height, 24);
        QCOMPARE(after.entries, before.entries);
        QVERIFY(after.array == before.array);
    }

    // Once started, the library never runs vector code compiled at run time:
    // the system's compiler of it is not safe on many threads at once, and
    // pictures are made on every core.
    void the_started_library_runs_no_compiled_vector_code()
    {
        QVERIFY(qgetenv("VIPS_NOVECTOR").isEmpty());
        QVERIFY(!core::images::vector_code_enabled());
    }
};

QTEST_GUILESS_MAIN(TestImages)
#include "test_images.moc"
