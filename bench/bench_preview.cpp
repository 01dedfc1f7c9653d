// Preview benchmark: a work tab over 24-megapixel JPEGs (6000 x 4000, made
// here). A key press moves to the next tile; the tile's thumbnail shows in
// the preview at once and the photo, decoded on the image pool, replaces it.
// Measured: key press to next tile (goal: under one 60 Hz frame), key press
// to the photo shown (goal: 200 ms), and, in the same run, `vipsthumbnail
// -s 800` of the same file (a process of its own per file: start, decode,
// write; and one process over all the files) and the old way, the decode on the interface thread inside the key
// press. Also a burst of key presses without a pause: only the last tile's
// photo is decoded to the end.
//
//   bench_preview [photos=12] [rounds=3]

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QListView>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_images.h"
#include "core/thumbnail.h"
#include "ui/photo_model.h"
#include "ui/tab_base.h"

namespace {

using bench::BenchTab;

double ms(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double worst(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void wait_for_preview(BenchTab& tab)
{
    while (tab.preview_pending())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void press_right(BenchTab& tab)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QApplication::sendEvent(tab.view, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Right, Qt::NoModifier);
    QApplication::sendEvent(tab.view, &release);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int photos = argc > 1 ? std::max(3, QString(argv[1]).toInt()) : 12;
    const int rounds = argc > 2 ? std::max(1, QString(argv[2]).toInt()) : 3;
    const double frame_ms = 1000.0 / 60.0;

    QTemporaryDir dir;
    QStringList files;
    for (int i = 0; i < photos; ++i)
        files << dir.path() + QString("/IMG_%1.jpg").arg(i + 1, 4, 10, QChar('0'));
    std::printf("making %d 6000x4000 JPEGs...\n", photos);
    std::fflush(stdout);
    QtConcurrent::blockingMap(files, [&](const QString& f) { bench::write_photo(f, int(files.indexOf(f)) + 1); });
    std::printf("file size: %.1f MB\n", double(QFileInfo(files[0]).size()) / 1e6);

    BenchTab tab;
    for (const QString& f : files)
        tab.items.append(ui::TileItem::file(f, QFileInfo(f).fileName()));
    tab.resize(1600, 1000);
    tab.show();
    QCoreApplication::processEvents();
    tab._rebuild_view();
    while (tab.progress.is_open() || (tab.loader && tab.loader->is_running()))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);

    std::vector<double> to_tile, to_photo, old_way, vips;
    for (int round = 0; round < rounds; ++round) {
        tab.view->setCurrentIndex(tab.model->index(0));
        wait_for_preview(tab);
        for (int row = 1; row < photos; ++row) {
            QElapsedTimer t;
            t.start();
            press_right(tab);
            to_tile.push_back(ms(t));
            if (tab.view->currentIndex().row() != row)
                qFatal("the key did not move to tile %d", row);
            wait_for_preview(tab);
            to_photo.push_back(ms(t));
            if (tab._preview_source.width() != 800)
                qFatal("tile %d: the preview holds %dx%d", row, tab._preview_source.width(),
                       tab._preview_source.height());
        }
    }
    for (const QString& f : files) {
        // The old way: the same decode, on the interface thread, inside the key press.
        QElapsedTimer t;
        t.start();
        const QImage image = core::load_thumbnail(f.toStdString(), ui::BaseTab::PREVIEW_BOX);
        old_way.push_back(ms(t));
        if (image.isNull())
            qFatal("cannot decode %s", qPrintable(f));
        QProcess tool;
        t.restart();
        tool.start("vipsthumbnail", {"-s", "800", f, "-o", dir.path() + "/vips_%s.jpg"});
        if (!tool.waitForFinished(-1) || tool.exitCode() != 0)
            qFatal("vipsthumbnail failed: %s", tool.readAllStandardError().constData());
        vips.push_back(ms(t));
    }

    // vipsthumbnail once over all the files: its start paid once.
    QElapsedTimer all;
    all.start();
    {
        QProcess tool;
        QStringList args{"-s", "800"};
        args << files << "-o" << dir.path() + "/vips_all_%s.jpg";
        tool.start("vipsthumbnail", args);
        if (!tool.waitForFinished(-1) || tool.exitCode() != 0)
            qFatal("vipsthumbnail failed: %s", tool.readAllStandardError().constData());
    }
    const double vips_each = ms(all) / photos;

    // A burst: presses one after another with no pause, then the last photo.
    tab.view->setCurrentIndex(tab.model->index(0));
    wait_for_preview(tab);
    const int burst = std::min(photos - 1, 8);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < burst; ++i)
        press_right(tab);
    const double burst_keys = ms(t);
    wait_for_preview(tab);
    const double burst_photo = ms(t);

    const double vips_ms = median(vips);
    std::printf("\n%d photos x %d rounds; preview box 800, the photo decoded on the image pool\n", photos, rounds);
    std::printf("key press to next tile:       median %7.2f ms, worst %7.2f ms  (%.0f%% of a 60 Hz frame)\n",
                median(to_tile), worst(to_tile), 100.0 * worst(to_tile) / frame_ms);
    std::printf("key press to photo shown:     median %7.1f ms, worst %7.1f ms  (goal 200 ms)\n", median(to_photo),
                worst(to_photo));
    std::printf("vipsthumbnail -s 800:         median %7.1f ms per process  photo shown / vips: %.2fx\n", vips_ms,
                median(to_photo) / vips_ms);
    std::printf("vipsthumbnail over all files: %7.1f ms per file         photo shown / vips: %.2fx\n", vips_each,
                median(to_photo) / vips_each);
    std::printf("old way, decode in the press: median %7.1f ms                 key press / old: %.3fx\n",
                median(old_way), median(to_tile) / median(old_way));
    std::printf("burst of %d presses:          keys %7.2f ms, last photo shown after %.1f ms\n", burst, burst_keys,
                burst_photo);
    return 0;
}
