// Thumbnail benchmark: a work tab's thumbnail load over 500 and 2,000 JPEGs of
// 24 megapixels (6000 x 4000, made here), on every core, against vipsthumbnail
// and ImageMagick's mogrify making 160 x 160 thumbnails of the same files in
// the same run (each tool fed through xargs -P <cores>). "tab" is the whole
// load in a work tab (progress dialog, model, view); "worker" the loader
// alone (decodes on the image pool, icons made on the interface thread),
// without a tab. Also prints the time
// from the rebuild to the first visible row of tiles with their thumbnails.
//
//   bench_thumbs [counts=500,2000] [distinct=24]
//
// The files are `distinct` different photos, hard-linked under as many names
// as needed; every tool reads every name, after one pass has warmed the cache.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QProcess>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_images.h"
#include "ui/photo_model.h"
#include "ui/tab_base.h"
#include "ui/thumbnail_loader.h"

namespace fs = std::filesystem;

namespace {

using bench::BenchTab;

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// Runs `command` over the file list with xargs -P; returns the wall time or nothing.
std::optional<double> run_tool(const QString& list_file, const QString& command, int cores, int count)
{
    const int per_process = std::max(1, (count + cores - 1) / cores);
    QProcess sh;
    QElapsedTimer t;
    t.start();
    sh.start(
        "sh",
        {"-c", QString("xargs -d '\\n' -P %1 -n %2 %3 < '%4'").arg(cores).arg(per_process).arg(command, list_file)});
    if (!sh.waitForFinished(-1) || sh.exitStatus() != QProcess::NormalExit || sh.exitCode() != 0) {
        std::fprintf(stderr, "tool failed: %s\n%s\n", qPrintable(command), sh.readAllStandardError().constData());
        return std::nullopt;
    }
    return seconds(t);
}

struct LoadTimes {
    double first_row = 0;
    double all = 0;
};

LoadTimes run_tab(BenchTab& tab, const QStringList& files)
{
    tab.items.clear();
    for (const QString& f : files)
        tab.items.append(ui::TileItem::file(f, QFileInfo(f).fileName()));
    LoadTimes out;
    QElapsedTimer t;
    bool first_row_done = false;
    QObject context;
    const int columns = ui::photo_model::columns_for_width(tab.view->viewport()->width());
    QObject::connect(tab.model, &QAbstractItemModel::dataChanged, &context, [&](const QModelIndex& from) {
        if (first_row_done || from.row() != columns - 1)
            return;
        first_row_done = true;
        out.first_row = seconds(t);
    });
    t.start();
    tab._rebuild_view();
    while (tab.progress.is_open() || (tab.loader && tab.loader->is_running()))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QCoreApplication::processEvents();
    out.all = seconds(t);
    for (int row = 0; row < files.size(); ++row) {
        if (tab.model->data(tab.model->index(row), ui::ROLE_ICON).value<QIcon>().isNull())
            qFatal("row %d has no thumbnail", row);
    }
    return out;
}

// The loader alone, without a tab: how long the decoding itself takes.
double run_worker(const QStringList& files)
{
    ui::ThumbnailLoader loader(files);
    int received = 0;
    QObject::connect(&loader, &ui::ThumbnailLoader::thumbnail_ready, &loader, [&](int, const QIcon&) { ++received; });
    QElapsedTimer t;
    t.start();
    loader.start();
    while (!loader.is_finished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (received != files.size())
        qFatal("worker delivered %d of %d", received, int(files.size()));
    return seconds(t);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QList<int> counts = {500, 2000};
    int distinct = 24;
    if (argc > 1) {
        counts.clear();
        for (const QString& c : QString(argv[1]).split(','))
            counts.append(c.toInt());
    }
    if (argc > 2)
        distinct = QString(argv[2]).toInt();
    const int cores = QThread::idealThreadCount();

    QTemporaryDir dir;
    const QString src = dir.path() + "/src";
    QDir().mkpath(src);
    std::vector<int> seeds(distinct);
    for (int i = 0; i < distinct; ++i)
        seeds[i] = i + 1;
    std::printf("making %d distinct 6000x4000 JPEGs...\n", distinct);
    std::fflush(stdout);
    QtConcurrent::blockingMap(seeds,
                              [&](int seed) { bench::write_photo(src + QString("/base_%1.jpg").arg(seed), seed); });
    std::printf("base file size: %.1f MB\n", double(QFileInfo(src + "/base_1.jpg").size()) / 1e6);

    BenchTab tab;
    tab.resize(1920, 1080);
    tab.show();

    std::printf("cores: %d, thumbnails 160x160\n", cores);
    std::printf("%6s %10s %10s %10s %10s %10s %12s %12s\n", "files", "tab s", "first row", "worker s", "vips s",
                "mogrify s", "tab/vips", "tab/magick");
    for (int count : counts) {
        const QString set = dir.path() + QString("/set_%1").arg(count);
        QDir().mkpath(set);
        QStringList files;
        QFile list(set + ".txt");
        if (!list.open(QIODevice::WriteOnly))
            qFatal("list");
        for (int i = 0; i < count; ++i) {
            const QString name = set + QString("/IMG_%1.jpg").arg(i, 5, 10, QChar('0'));
            fs::create_hard_link((src + QString("/base_%1.jpg").arg(i % distinct + 1)).toStdString(),
                                 name.toStdString());
            files << name;
            list.write(name.toUtf8() + "\n");
        }
        list.close();
        QtConcurrent::blockingMap(files, [](const QString& f) { // warm the page cache
            QFile in(f);
            if (in.open(QIODevice::ReadOnly))
                (void)in.readAll();
        });

        const QString vips_out = dir.path() + QString("/vips_%1").arg(count);
        const QString magick_out = dir.path() + QString("/magick_%1").arg(count);
        QDir().mkpath(vips_out);
        QDir().mkpath(magick_out);

        const LoadTimes ours = run_tab(tab, files);
        const double worker = run_worker(files);
        const std::optional<double> vips = run_tool(
            list.fileName(), QString("vipsthumbnail --size 160x160 -o '%1/%s.jpg'").arg(vips_out), cores, count);
        const std::optional<double> magick = run_tool(
            list.fileName(), QString("mogrify -path '%1' -define jpeg:size=320x320 -thumbnail 160x160").arg(magick_out),
            cores, count);
        std::printf("%6d %10.2f %10.3f %10.2f %10s %10s %12s %12s\n", count, ours.all, ours.first_row, worker,
                    vips ? qPrintable(QString::number(*vips, 'f', 2)) : "n/a",
                    magick ? qPrintable(QString::number(*magick, 'f', 2)) : "n/a",
                    vips ? qPrintable(QString::number(ours.all / *vips, 'f', 2)) : "n/a",
                    magick ? qPrintable(QString::number(ours.all / *magick, 'f', 2)) : "n/a");
        std::fflush(stdout);
    }
    return 0;
}
