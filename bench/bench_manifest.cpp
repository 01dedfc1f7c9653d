// Order manifest and send benchmark, all in one run:
//  - add_book_batch of a photobook run of JPEG-sized files against `cp -p` of
//    the same files;
//  - get_manifest_summary of an order of many files against `du -sb`;
//  - opening the review dialog offscreen with 1,000 and 5,000 big-upload items;
//  - an upload reporting once per file of a 20,000-file order (20 us apart,
//    faster than any real packing): how many reports reach the send dialog's
//    progress slot through the job helper and the time spent there.
//
//   bench_manifest [batch_mib=1024] [mib_per_photo=4] [order_files=20000] [rounds=3]

#include <QApplication>
#include <QProcess>
#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/file_ops.h"
#include "core/order_manifest.h"
#include "bench_common.h"
#include "ui/jobs.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
using bench::Clock;
using bench::random_bytes;
using bench::seconds_since;
using bench::time_tool;
using core::Json;

namespace {

// A missing argument takes the fallback. A given one is raised to at least 1, so "0" or plain
// text, which atoi reads as 0, becomes 1. The callers rely on this: mib_per_photo is a divisor,
// and the best times need at least one round to replace their start value.
int arg_or(int argc, char** argv, int index, int fallback)
{
    return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

// Writes the source files once, then gives each round a new order folder for add_book_batch and a
// new target folder for cp. The fastest round on either side is the one printed.
void bench_add_book_batch(const fs::path& root, int batch_mib, int mib_per_photo, int rounds)
{
    const fs::path source = root / "books";
    fs::create_directories(source);
    // Whole files are counted: 1024 / 4 makes 256, while 10 / 4 makes 2, or 8 MiB. The printed
    // size is therefore worked out again from the file count. A batch smaller than one photo still
    // gives one file.
    const int photos = std::max(1, batch_mib / mib_per_photo);
    // The shift turns MiB into bytes. The cast comes first because 2048 << 20 no longer fits an
    // int. One buffer serves for the whole run, so the files have equal content.
    const std::string bytes = random_bytes(static_cast<std::size_t>(mib_per_photo) << 20, 7);
    for (int i = 0; i < photos; ++i) {
        char name[32];
        // Twenty files share the number before the dash: file 0 is 001-00.jpg, file 19 is
        // 001-19.jpg and file 20 starts 002-00.jpg.
        std::snprintf(name, sizeof name, "%03d-%02d.jpg", i / 20 + 1, i % 20);
        core::files::write_file_in_place(source / name, bytes);
    }
    ::sync();

    // The start values lie far above any real round, so the first round replaces them and std::min
    // then keeps the fastest.
    double best_ours = 1e9;
    double best_cp = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const fs::path order = root / ("order_" + std::to_string(r));
        fs::create_directories(order);
        auto start = Clock::now();
        const om::BatchResult result =
            om::add_book_batch(order, source, Json{{"format", "21x21"}}, "bench-" + std::to_string(r));
        best_ours = std::min(best_ours, seconds_since(start));
        if (!result.ok)
            std::fprintf(stderr, "add_book_batch failed: %s\n", result.message.c_str());

        const fs::path target = root / ("cp_" + std::to_string(r));
        fs::create_directories(target);
        // The argument list is built before time_tool is called, which keeps the folder walk out
        // of cp's time.
        QStringList args{"-p"};
        for (const auto& entry : fs::directory_iterator(source))
            args << QString::fromStdString(entry.path().string());
        // The folder goes last: with several sources, cp takes its final argument as the directory
        // to copy into.
        args << QString::fromStdString(target.string());
        best_cp = std::min(best_cp, time_tool("cp", args));
        // Removing both copies outside the timed parts keeps disk use to the source and one
        // round's output.
        fs::remove_all(order);
        fs::remove_all(target);
    }
    std::printf("add_book_batch, %d files, %d MiB: %.3f s; cp -p: %.3f s; ratio %.2f (goal <= 1)\n", photos,
                photos * mib_per_photo, best_ours, best_cp, best_ours / best_cp);
    fs::remove_all(source);
}

// Builds one order with a folder and a manifest item per 40 files, then times the summary and du
// on the same unchanged tree.
void bench_summary(const fs::path& root, int files, int rounds)
{
    const fs::path order = root / "order_big";
    const std::string small = random_bytes(2048, 3);
    Json items = Json::array();
    for (int i = 0; i < files; ++i) {
        // Files 0 to 39 go to pupil_0 and file 40 opens pupil_1, so 20000 files make 500 folders.
        // The folder is created at its first file, and the 39 after it depend on that.
        const fs::path folder = order / ("big_order_001") / ("pupil_" + std::to_string(i / 40)) / "10x15";
        if (i % 40 == 0) {
            fs::create_directories(folder);
            items.push_back(Json{{"type", "photo"},
                                 {"package_index", "1." + std::to_string(i / 40 + 1)},
                                 {"format", "10x15"},
                                 {"quantity", 40},
                                 {"total_price", 1000}});
        }
        core::files::write_file_in_place(folder / (std::to_string(i) + ".jpg"), small);
    }
    // The manifest must be on disk before the loop, since get_manifest_summary is given just the
    // order folder.
    om::save_manifest(order, Json{{"items", items}, {"price_total", 0}});

    double best_ours = 1e9;
    double best_du = 1e9;
    std::uint64_t size = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        size = om::get_manifest_summary(order)["size_bytes"].get<std::uint64_t>();
        best_ours = std::min(best_ours, seconds_since(start));
        // With -b, du adds up apparent sizes in bytes instead of disk blocks. Its total is not
        // compared here, just its time.
        best_du = std::min(best_du, time_tool("du", {"-sb", QString::fromStdString(order.string())}));
    }
    std::printf("get_manifest_summary, %d files (%.1f MiB): %.4f s; du -sb: %.4f s; ratio %.2f\n", files,
                size / 1048576.0, best_ours, best_du, best_ours / best_du);
}

// Both figures count from the same start, so the "opened and shown" time contains the "built"
// time.
void bench_review(const fs::path& root)
{
    for (int count : {1000, 5000}) {
        Json items = Json::array();
        // Four items in a row form a package, and thirty packages share the number before the dot:
        // items 0 to 3 get "1.1", item 4 gets "1.2", item 119 "1.30" and item 120 "2.1". The
        // alternating format gives a package two items of either size.
        for (int i = 0; i < count; ++i)
            items.push_back(
                Json{{"type", "photo"},
                     {"batch_folder", "big_order_001"},
                     {"folder_name", "10x15"},
                     {"format", i % 2 ? "10x15" : "15x20"},
                     {"package_index", std::to_string(i / 4 / 30 + 1) + "." + std::to_string(i / 4 % 30 + 1)},
                     {"package_name", "Ученик " + std::to_string(i / 4)},
                     {"material", "none"},
                     {"paper_type", "fuji_glossy"},
                     {"quantity", 3},
                     {"unit_price", 25},
                     {"total_price", 75}});
        Json manifest{{"items", items}, {"price_total", 0}};
        const fs::path order = root / ("review_" + std::to_string(count));
        om::save_manifest(order, manifest);
        auto start = Clock::now();
        double built = 0;
        {
            // The dialog receives the manifest by address. The manifest is declared outside this
            // block, so it outlives the dialog.
            ui::OrderCalcDialog dialog(nullptr, order, &manifest);
            built = seconds_since(start);
            dialog.show();
            QApplication::processEvents(); // the first layout and paint of the bench window
        }
        std::printf("review dialog, %d big-upload items: built in %.3f s, opened and shown in %.3f s\n", count, built,
                    seconds_since(start));
    }
}

// Puts a scripted upload in place of the real service, runs it through OrderUploadWorker and
// counts what arrives at the dialog. The script refers to this function's locals, so it may run
// only while the function does; the event loop below waits for the worker's end signal.
void bench_progress(const fs::path& root, int files)
{
    const fs::path order = root / "order_progress";
    fs::create_directories(order);
    om::save_manifest(order, Json{{"items", Json::array({Json{{"type", "book"}}})}, {"price_total", 0}});
    // Atomic, so that the count stays right when the upload runs on another thread than the one
    // printing it.
    std::atomic<int> reports{0};
    // An upload that packs `files` files of 150 KiB, reporting after each, then
    // splits, sends 30 chunks and finishes.
    ui::order_send_services().upload_order = [&](const fs::path&, const Json&, const std::string&, const Json&,
                                                 const ui::UploadProgressFn& progress, core::StopFlag) {
        const std::int64_t per_file = 150 * 1024;
        // The 64-bit per_file keeps the product in range: 153,600 bytes times 20000 files is
        // 3,072,000,000, more than an int holds.
        const std::int64_t total = per_file * files;
        for (int i = 1; i <= files; ++i) {
            // A busy wait, because a sleep this short usually lasts longer than asked. For 20000
            // files it adds up to at least 0.4 s.
            auto until = Clock::now() + std::chrono::microseconds(20);
            while (Clock::now() < until) {
            }
            progress("archive", per_file * i, total);
            ++reports;
        }
        for (int i = 1; i <= 30; ++i) {
            // 153,600 divides by 30 without remainder, so dividing first loses nothing and the
            // thirtieth report lands exactly on the total.
            progress("split", total / 30 * i, total);
            progress("upload", i, 30);
            reports += 2;
        }
        progress("finish", 1, 1);
        // With the 60 split and upload reports and this last one, a 20000-file order makes 20061.
        ++reports;
        return Json{{"order_id", 1}, {"size_bytes", total}};
    };

    ui::OrderSendDialog dialog(nullptr, order);
    ui::OrderUploadWorker worker(order, Json("1"), "Бенчмарк", dialog.order_info);
    int delivered = 0;
    double in_slot = 0;
    // The dialog is the context object, so Qt runs the lambda in the dialog's thread even if the
    // signal comes from another one. That is why delivered and in_slot can be plain variables.
    QObject::connect(&worker, &ui::OrderUploadWorker::progress, &dialog,
                     [&](const QString& stage, qint64 done, qint64 total) {
                         auto start = Clock::now();
                         dialog._on_progress(stage, done, total);
                         in_slot += seconds_since(start);
                         ++delivered;
                     });
    // Both outcomes are connected before the worker starts. Without the error signal, a failed
    // upload would leave exec() waiting.
    QEventLoop loop;
    QObject::connect(&worker, &ui::OrderUploadWorker::finished_ok, &loop, &QEventLoop::quit);
    QObject::connect(&worker, &ui::OrderUploadWorker::finished_err, &loop, &QEventLoop::quit);
    auto start = Clock::now();
    worker.start();
    loop.exec();
    const double wall = seconds_since(start);

    std::printf("upload progress, %d reports of a %d-file order over %.2f s: %d reached the slot (%.0f%%), "
                "%.4f s in the slot (%.2f us each)\n",
                reports.load(), files, wall, delivered, 100.0 * delivered / reports.load(), in_slot,
                delivered ? in_slot * 1e6 / delivered : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    // A platform chosen by the caller is kept. This has to come before QApplication, which picks
    // its platform plugin when constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // From here on, whatever looks up HOME finds an empty temporary folder instead of the user's
    // own data.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    const int batch_mib = arg_or(argc, argv, 1, 1024);
    const int mib_per_photo = arg_or(argc, argv, 2, 4);
    const int order_files = arg_or(argc, argv, 3, 20000);
    const int rounds = arg_or(argc, argv, 4, 3);

    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    bench_add_book_batch(root, batch_mib, mib_per_photo, rounds);
    bench_summary(root, order_files, rounds);
    bench_review(root);
    bench_progress(root, order_files);
    // The job helper is shut down while the application and both temporary folders still exist;
    // they are destroyed when main returns.
    ui::jobs::shutdown();
    return 0;
}
