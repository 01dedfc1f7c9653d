// Stress run of the image layer: thumbnails of small pictures made on every
// core at once for a while, the way a gallery's publication, its covers and
// its watermark make them. Not a timed test: it proves that many pictures
// made side by side neither crash nor fail, and says how many it made.
//
//   stress_thumbnails [SECONDS] [THREADS]
//
// SECONDS defaults to 20, THREADS to the number of cores (at least 4). Exits
// 0 when every thumbnail was made, 1 with the first error otherwise; a crash
// ends the process with its signal.

#include "core/images.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int BOXES[] = {200, 150, 256, 123};

// 48 JPEGs from 300 to 640 pixels on their longer side, in both
// orientations, each with a gradient so that every reduce has work to do.
std::vector<fs::path> make_pictures(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (int i = 0; i < 48; ++i) {
        const int longer = 300 + (i * 347) % 341;
        const int shorter = 200 + (i * 131) % 161;
        const bool portrait = i % 2 == 1;
        QImage image(portrait ? shorter : longer, portrait ? longer : shorter, QImage::Format_RGB888);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, image.width(), image.height());
        gradient.setColorAt(0, QColor::fromHsv((i * 37) % 360, 200, 230));
        gradient.setColorAt(1, QColor::fromHsv((i * 71 + 120) % 360, 160, 60));
        painter.fillRect(image.rect(), gradient);
        painter.end();
        const fs::path file = folder / ("picture_" + std::to_string(i) + ".jpg");
        if (!image.save(QString::fromStdString(file.string()), "JPEG", 90))
            return {};
        files.push_back(file);
    }
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int threads =
        argc > 2 ? std::max(1, std::atoi(argv[2])) : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "stress_thumbnails: no temporary folder: %s\n", qPrintable(scratch.errorString()));
        return 1;
    }
    const std::vector<fs::path> files = make_pictures(scratch.path().toStdString());
    if (files.empty()) {
        std::fprintf(stderr, "stress_thumbnails: the pictures could not be written\n");
        return 1;
    }

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<long> made{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::string first_error;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); !failed.load(); ++i) {
                if (std::chrono::steady_clock::now() >= until)
                    return;
                const fs::path& file = files[i % files.size()];
                // Boxes of several sizes, so that the reductions differ.
                const int box = BOXES[(i / files.size()) % std::size(BOXES)];
                try {
                    const core::images::Encoded thumb = core::images::thumbnail_file(file, box, 85);
                    if (thumb.bytes.empty() || std::max(thumb.width, thumb.height) != box)
                        throw std::runtime_error("wrong thumbnail size " + std::to_string(thumb.width) + "x" +
                                                 std::to_string(thumb.height));
                    made.fetch_add(1);
                } catch (const std::exception& error) {
                    std::lock_guard lock(error_mutex);
                    if (!failed.exchange(true))
                        first_error = file.filename().string() + ": " + error.what();
                }
            }
        });
    }
    for (std::thread& thread : pool)
        thread.join();
    if (failed.load()) {
        std::fprintf(stderr, "stress_thumbnails: FAILED after %ld thumbnails: %s\n", made.load(), first_error.c_str());
        return 1;
    }
    std::printf("stress_thumbnails: %ld thumbnails on %d threads in %d s, none failed\n", made.load(), threads,
                seconds);
    return 0;
}
