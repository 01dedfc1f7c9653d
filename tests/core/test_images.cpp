#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "core/images.h"
#include "core/images_table.h"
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
    // Before main only VIPSHOME is set, and nothing is loaded: to libvips'
    // configured prefix where it is on this computer, else (a relocated
    // install) to the folder above the program's. Runs first, while the part
    // is still unloaded.
    void nothing_is_loaded_before_the_first_picture()
    {
        QVERIFY(!core::images::detail::part_loaded());
        const std::string kept = qgetenv("VIPSHOME").toStdString();
        QVERIFY(!kept.empty());
        ::unsetenv("VIPSHOME");
        const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
        core::images::detail::prepare_environment("/нет/vips", "/нет/vips/lib", "/proc/self/exe");
        QCOMPARE(qgetenv("VIPSHOME").toStdString(), program.parent_path().parent_path().string());
        QVERIFY(!core::images::detail::part_loaded());
        ::setenv("VIPSHOME", kept.c_str(), 1);
        QCOMPARE(core::images::detail::vips_home("/usr", "/", "/proc/self/exe"), std::string("/usr"));
    }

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

    // Pixels and bytes handed to the library are copied into memory of its
    // own pipeline: each thread's picture comes back in its own colour though
    // every thread rewrites and frees its buffers as soon as a call returns,
    // all at once; bytes that are no image are an error.
    void handed_over_buffers_belong_to_the_pipeline()
    {
        constexpr int THREADS = 8;
        constexpr int ROUNDS = 25;
        std::atomic_int waiting{THREADS};
        std::vector<std::string> faults(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                const QColor colour = QColor::fromHsv(t * 360 / THREADS, 255, 200);
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                    std::this_thread::yield();
                for (int round = 0; round < ROUNDS && faults[t].empty(); ++round) {
                    auto image = std::make_unique<QImage>(37 + t, 21, QImage::Format_RGB888); // rows padded
                    image->fill(colour);
                    auto bytes = std::make_unique<std::string>(core::images::encode_jpeg(*image, 95));
                    image->fill(Qt::black);
                    image.reset();
                    const QImage back = core::images::decode_rgb(*bytes);
                    bytes->assign(bytes->size(), '\0');
                    bytes.reset();
                    const QColor got = back.pixelColor(back.width() / 2, back.height() / 2);
                    if (back.size() != QSize(37 + t, 21) || std::abs(got.red() - colour.red()) > 8 ||
                        std::abs(got.green() - colour.green()) > 8 || std::abs(got.blue() - colour.blue()) > 8)
                        faults[t] = "thread " + std::to_string(t) + " round " + std::to_string(round) + ": " +
                                    got.name().toStdString() + " for " + colour.name().toStdString();
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (const std::string& fault : faults)
            QVERIFY2(fault.empty(), fault.c_str());
        for (const std::string& bytes : {std::string(), std::string("x"), std::string(64, '\xff')})
            QVERIFY_THROWS_EXCEPTION(core::images::ImageError, core::images::decode_rgb(bytes));
    }

    // A part that is not there is named, and said to make the installation
    // incomplete, by every call.
    void a_missing_part_is_an_incomplete_installation()
    {
        const QByteArray part = qgetenv("LUMIVAST_IMAGES_PART");
        QVERIFY(!part.isEmpty());
        core::images::detail::use_part("/нет/lumivast_images.so");
        const std::string expected = "Установка программы неполна: не загружается библиотека изображений "
                                     "(/нет/lumivast_images.so не найдена). Переустановите программу.";
        QVERIFY_THROWS_EXCEPTION(core::images::LibraryMissingError, core::images::check_available());
        try {
            core::images::decode_rgb("x");
            QFAIL("no error");
        } catch (const core::images::LibraryMissingError& e) {
            QCOMPARE(std::string(e.what()), expected);
        }
        core::images::detail::use_part(part.toStdString());
        core::images::check_available();
    }
};

QTEST_GUILESS_MAIN(TestImages)
#include "test_images.moc"
