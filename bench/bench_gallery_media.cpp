// The galleries tab's media workers against outside tools on the same work,
// in one run, on the stand-in lab server:
//  1. ten covers of 24 MP through CoversWorker against vipsthumbnail -s 700
//     plus curl (the upload-url POST and the bare storage PUT per cover);
//  2. a watermark run over 300 thumbnails through WatermarkWorker against
//     ImageMagick's convert drawing the same rotated text grid plus curl, and
//     the longest interface stall seen by a 10 ms timer while its progress
//     reaches a progress dialog (goal under 50 ms).
//
//   bench_gallery_media [thumbnails]   (300 by default)

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProgressDialog>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench_common.h"
#include "bench_images.h"
#include "core/client_config.h"
#include "core/gallery_client.h"
#include "core/lab_server_fixture.h"
#include "core/text_convert.h"
#include "temp_home.h"
#include "ui/gallery_media_workers.h"

using core::Json;
namespace fs = std::filesystem;
namespace gc = core::gallery_client;

using core::to_qpath;

namespace {

// Runs a tool and waits up to ten minutes (600000 ms) for it. A tool that cannot start, overruns
// that time or exits with anything but 0 has its error text printed and gives false; `output` is
// then left as it was, since it is filled only after success.
bool run_tool(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// The upload-url POST and the bare PUT of one file, with curl.
bool curl_upload(const QString& ca, const QString& address, const QString& filename, const QString& kind,
                 const fs::path& file)
{
    // `kind` enters the body only when it is given: the covers pass "covers", while the watermark
    // run passes an empty text and so sends the file name alone.
    Json body{{"filename", filename.toStdString()}};
    if (!kind.isEmpty())
        body["kind"] = kind.toStdString();
    QByteArray answer;
    // A header written as a name and a bare colon removes the one curl would add by itself.
    // --fail-with-body turns an HTTP error status into a non-zero exit code, which is how run_tool
    // notices a refused request.
    if (!run_tool("curl",
                  {"-sS", "--fail-with-body", "--cacert", ca, "-H", "User-Agent:", "-H", "Accept:", "-H",
                   "Content-Type: application/json", "--data-binary", QString::fromStdString(core::dump_compact(body)),
                   address},
                  &answer))
        return false;
    // The storage address is known only from this answer, so the two requests of a file have to
    // run one after the other.
    const std::string url = Json::parse(answer.toStdString())["upload_url"];
    // -T makes the request a PUT with the file as its body. The emptied Expect header keeps curl
    // from asking for a "100 Continue" and waiting for it before it sends the body.
    return run_tool("curl", {"-sS", "--fail-with-body", "--cacert", ca, "-H", "User-Agent:", "-H", "Accept:", "-H",
                             "Expect:", "-H", "Content-Type: image/jpeg", "-T", to_qpath(file), "-o", "/dev/null",
                             QString::fromStdString(url)});
}

// Waits in a local loop (outside the program) until `worker` reports.
template <class Worker> bool wait_for(Worker* worker)
{
    // Call this straight after the worker's start: the signals are connected only here, so one
    // emitted earlier would be missed. With the loop as context object, the handlers run in its
    // thread and their connections end with it on return.
    QEventLoop loop;
    bool ok = false;
    // finished_ok is taken from the concrete worker type, hence the template, and a handler
    // without parameters fits whatever arguments that signal carries.
    QObject::connect(worker, &Worker::finished_ok, &loop, [&] {
        ok = true;
        loop.quit();
    });
    // A failure also has to quit the loop, or the wait would never end; `ok` stays false and the
    // caller gives up.
    QObject::connect(worker, &ui::MediaWorker::failed, &loop, [&](const QString&, const QString& error) {
        std::fprintf(stderr, "worker failed: %s\n", qPrintable(error));
        loop.quit();
    });
    loop.exec();
    return ok;
}

} // namespace

// A tool or worker that fails ends the run with 1, while a missed goal shows only in the printed
// figures. The second part depends on its order: publishing comes before the watermark worker, and
// convert then works on that gallery's local thumbnails.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Line buffering lets each result appear as soon as it is printed, even into a pipe or a file.
    // It has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // atoi gives 0 for a text that is no number, which is raised to 1.
    const int thumbs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    TempHome home;
    core::client_config::save_client_data(Json{{"client_id", "bench"}, {"fio", "Bench"}});
    const gc::Identity identity = gc::client_identity();
    LabServerFixture lab;
    if (!lab.start()) {
        std::fprintf(stderr, "bench_gallery_media: %s\n", lab.error());
        return 1;
    }
    lab.install();
    // curl trusts the same set as the program: the shipped bundle and the stand-in's CA.
    const fs::path trust = home.path() / "trust.pem";
    {
        // The newline after each part keeps the last line of one PEM file apart from the first
        // line of the next. The inner block closes the file, so that curl finds it complete.
        std::ofstream out(trust, std::ios::binary);
        for (const fs::path& part : {core::http::ca_bundle_path(), lab.ca_file()})
            out << std::ifstream(part, std::ios::binary).rdbuf() << "\n";
    }
    const QString ca = to_qpath(trust);

    // ---- 1. ten covers of 24 MP ----
    const fs::path covers = home.path() / "covers";
    fs::create_directories(covers);
    std::vector<fs::path> files;
    for (int i = 0; i < 10; ++i) {
        files.push_back(covers / ("cover_" + std::to_string(i + 1) + ".jpg"));
        bench::write_photo(to_qpath(files.back()), i);
    }
    const Json data{
        {"name", "media"}, {"source_folder", ""}, {"days", 9}, {"client_info", ""}, {"products", Json::array()}};
    const std::string token = gc::create_gallery(identity, data)["token"];
    const QString address = QString::fromStdString(lab.base_url() + "/api/gallery/" + token + "/upload-url");

    // The photos are written before the clock starts. The time covers building the worker, its run
    // and the delivery of its final signal, but not its deletion.
    auto start = bench::Clock::now();
    auto* worker = new ui::CoversWorker("media", QString::fromStdString(token), files);
    worker->start();
    if (!wait_for(worker))
        return 1;
    const double ours_covers = bench::seconds_since(start);
    delete worker;

    const fs::path out_dir = home.path() / "vips_out";
    fs::create_directories(out_dir);
    start = bench::Clock::now();
    // One cover after another, with a fresh process for each step: ten covers take 10
    // vipsthumbnail and 20 curl launches, all within the measured time.
    for (const fs::path& file : files) {
        const fs::path preview = out_dir / file.filename();
        if (!run_tool("vipsthumbnail", {"-s", "700", "-o", to_qpath(preview) + "[Q=85]", to_qpath(file)}) ||
            !curl_upload(ca, address, to_qpath(preview.filename()), "covers", preview))
            return 1;
    }
    const double theirs_covers = bench::seconds_since(start);
    std::printf("10 covers of 6000x4000: CoversWorker %.3f s; vipsthumbnail -s 700 + curl %.3f s; ratio %.3f\n",
                ours_covers, theirs_covers, ours_covers / theirs_covers);

    // ---- 2. watermark over the gallery's thumbnails ----
    const fs::path photos = home.path() / "photos";
    fs::create_directories(photos);
    // One picture is drawn and then copied under the numbered names, so every photo has the same
    // content. The seed is removed before publishing, which leaves exactly `thumbs` files in the
    // folder.
    bench::write_photo(to_qpath(photos / "seed.jpg"), 7, 1500, 1000);
    for (int i = 1; i <= thumbs; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
        fs::copy_file(photos / "seed.jpg", photos / name);
    }
    fs::remove(photos / "seed.jpg");
    Json gallery = data;
    gallery["name"] = "marks";
    gallery["source_folder"] = photos.string();
    const std::string marks = gc::publish_gallery(identity, gallery, photos)["token"];
    lab.reset();

    // A null button text gives a dialog without a cancel button, and the range 0 to 0 shows it as
    // busy until the first progress signal brings the real total.
    QProgressDialog dialog("Наложение вотермарка...", QString(), 0, 0);
    dialog.setMinimumDuration(0);
    dialog.show();
    QElapsedTimer ticks;
    qint64 longest = 0;
    QTimer timer;
    timer.setInterval(10);
    // The first tick only starts the clock; each later one measures the gap since the tick before.
    // An idle loop gives about 10 ms, the timer's own interval, and one blocked for 60 ms gives at
    // least 60, so the figure is the whole gap and not the delay beyond 10 ms.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (ticks.isValid())
            longest = std::max(longest, ticks.restart());
        else
            ticks.start();
    });
    start = bench::Clock::now();
    auto* marker = new ui::WatermarkWorker("marks", QString::fromStdString(marks), "© Фотограф Анна", photos);
    // The dialog as context object makes this run in the interface thread, so the cost of
    // redrawing it counts towards the measured stall.
    QObject::connect(marker, &ui::MediaWorker::progress, &dialog, [&](int done, int total) {
        dialog.setMaximum(total);
        dialog.setValue(done);
    });
    timer.start();
    marker->start(identity);
    if (!wait_for(marker))
        return 1;
    const double ours_marks = bench::seconds_since(start);
    timer.stop();
    delete marker;
    std::printf("watermark over %d thumbnails: WatermarkWorker %.3f s; longest interface stall during the run (10 ms "
                "timer): %lld ms (goal < 50 ms)\n",
                thumbs, ours_marks, static_cast<long long>(longest));

    // ImageMagick draws the same grid (steps of the program's own rule) on
    // the local thumbnails; curl puts each one back.
    const fs::path thumbs_dir = gc::get_thumbs_dir(identity, "marks");
    const fs::path marked = home.path() / "marked";
    fs::create_directories(marked);
    const QString mark_address = QString::fromStdString(lab.base_url() + "/api/gallery/" + marks + "/upload-url");
    const auto [step_x, step_y] = gc::_watermark_steps(190, 26);
    start = bench::Clock::now();
    for (const auto& entry : fs::directory_iterator(thumbs_dir)) {
        QImage probe(to_qpath(entry.path()));
        // The grid covers the picture's diagonal whatever the turn.
        const int size = static_cast<int>(std::hypot(probe.width(), probe.height()));
        QString draw = "rotate -30";
        for (int y = -size; y < size; y += step_y)
            for (int x = -size; x < size; x += step_x)
                draw += QString(" text %1,%2 '© Фотограф Анна'").arg(x).arg(y);
        // The file name is kept because curl_upload sends it in the address request; the separate
        // folder keeps the results out of the directory being walked.
        const fs::path out = marked / entry.path().filename();
        if (!run_tool("convert", {to_qpath(entry.path()), "-font", "DejaVu-Sans", "-pointsize", "22", "-fill",
                                  "rgba(255,255,255,0.2)", "-stroke", "rgba(0,0,0,0.1)", "-draw", draw, "-quality",
                                  "85", to_qpath(out)}) ||
            !curl_upload(ca, mark_address, to_qpath(out.filename()), {}, out))
            return 1;
    }
    const double theirs_marks = bench::seconds_since(start);
    std::printf("watermark over %d thumbnails: WatermarkWorker %.3f s; convert + curl %.3f s; ratio %.3f\n", thumbs,
                ours_marks, theirs_marks, ours_marks / theirs_marks);
    lab.stop();
    return 0;
}
