// Photo print tab: intake and hand-over of N photos against `cp -p` of the
// same files, and a MAX_PHOTOS-tile group built and scrolled. Each `cp -p`
// copy is removed once timed, so the disk holds about three times the photos.
// The disk is synced before each timed step, so no step pays for the
// write-back of the one before it.
// The tab prices from a cached list (the stand-in's photo prices), so it asks
// no server. Screenshots inside the window: bench_photo_shots.
//   bench_photo_tab [photos=200] [megabytes=8] [cp-first]

#include <QApplication>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "bench_common.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "core/photo_order.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_tab.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;

namespace {

constexpr int WAIT_MS = 600000;

// Waits for the step's signal and its outcome; a wait that ends without it,
// or a refused step, says so and ends the run.
void wait_for(QSignalSpy& spy, const char* what)
{
    if (spy.isEmpty() && !spy.wait(WAIT_MS)) {
        std::fprintf(stderr, "FAILED: no end of the %s within %d s\n", what, WAIT_MS / 1000);
        std::exit(1);
    }
    if (!spy.at(0).at(0).toBool()) {
        std::fprintf(stderr, "FAILED: the tab refused the %s (see its lines above)\n", what);
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int megabytes = argc > 2 ? std::atoi(argv[2]) : 8;
    const bool cp_first = argc > 3 && std::string(argv[3]) == "cp-first";

    const fs::path source = fs::path(home.path().toStdString()) / "photos";
    fs::create_directories(source);
    QStringList files;
    const std::string body = bench::random_bytes(static_cast<std::size_t>(megabytes) << 20, 7);
    for (int i = 0; i < count; ++i) {
        const fs::path path = source / ("IMG_" + std::to_string(i) + ".jpg");
        std::ofstream(path, std::ios::binary) << body;
        files << QString::fromStdString(path.string());
    }

    // The stand-in's photo price list, without a server.
    auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
    const std::pair<const char*, int> formats[] = {{"10x15", 25}, {"15x20", 45}, {"20x30", 90}, {"30x45", 250}};
    const std::pair<const char*, int> materials[] = {{"none", 0}, {"foam", 150}, {"plastic", 200}, {"vinyl", 120}};
    for (const auto& [format, price] : formats)
        for (const auto& [material, extra] : materials)
            prices->photo[{format, material}] = price + extra;
    core::photo_prices::set_cached_prices_for_test(prices);

    QStringList picks = files;
    ui::prompt::set_file_script([&](const ui::prompt::FileRequest&) { return std::exchange(picks, {}); });
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest&) { return 0; });
    ui::photo_tab_services().has_window = [](QWidget*) { return true; };
    ui::photo_tab_services().switch_to = [](QWidget*, const QString&, bool) {};

    ui::PhotoTab tab;
    tab.resize(1600, 1000);
    // `cp -p` of the photos into a fresh folder, timed; the copy is removed by the caller.
    const auto time_cp = [&](const QString& target) {
        QDir().mkpath(target);
        ::sync();
        return bench::time_tool("cp", QStringList{"-p"} + files + QStringList{target});
    };
    const QString cp_target = home.path() + "/cp1";
    const double cp1_before = cp_first ? time_cp(cp_target) : 0;
    QSignalSpy taken(&tab, &ui::PhotoTab::intake_finished);
    ::sync();
    auto start = bench::Clock::now();
    tab._on_format_clicked("10x15");
    wait_for(taken, "intake");
    const double intake = bench::seconds_since(start);
    const double cp1 = cp_first ? cp1_before : time_cp(cp_target);
    std::printf("intake of %d photos of %d MB: %.3f s, cp -p %.3f s, ratio %.2f%s\n", count, megabytes, intake, cp1,
                intake / cp1, cp_first ? " (cp -p first)" : "");
    QDir(cp_target).removeRecursively();

    const QString cp_target2 = home.path() + "/cp2";
    const double cp2_before = cp_first ? time_cp(cp_target2) : 0;
    if (cp_first)
        QDir(cp_target2).removeRecursively();
    QSignalSpy handed(&tab, &ui::PhotoTab::handover_finished);
    ::sync();
    start = bench::Clock::now();
    tab._on_add_to_order();
    wait_for(handed, "hand-over");
    const double handover = bench::seconds_since(start);
    // The old working copies are removed in the background: that ends
    // before anything else is timed.
    const fs::path work = core::order_folder::get_work_folder();
    const auto only_photo = [&] {
        for (const auto& entry : fs::directory_iterator(work))
            if (entry.path().filename() != "photo")
                return false;
        return true;
    };
    QObject tick;
    QSignalSpy never(&tick, &QObject::destroyed);
    const auto removal_start = bench::Clock::now();
    while (!only_photo()) {
        if (bench::seconds_since(removal_start) > WAIT_MS / 1000) {
            std::fprintf(stderr, "FAILED: the old working copies were not removed within %d s\n", WAIT_MS / 1000);
            return 1;
        }
        never.wait(20);
    }
    const double cp2 = cp_first ? cp2_before : time_cp(cp_target2);
    std::printf("hand-over of %d photos: %.3f s, cp -p %.3f s, ratio %.2f%s\n", count, handover, cp2, handover / cp2,
                cp_first ? " (cp -p first)" : "");
    QDir(cp_target2).removeRecursively();

    // A full group: build time and time per scroll step.
    QStringList many;
    for (int i = 0; i < core::photo_order::MAX_PHOTOS; ++i)
        many << QString("/none/IMG_%1.jpg").arg(i);
    QScrollArea area;
    area.resize(1600, 1000);
    area.setWidgetResizable(true);
    start = bench::Clock::now();
    auto* group = new ui::PhotoGroupWidget("10x15", "10x15", 7);
    group->add_tiles(many);
    area.setWidget(group);
    area.show();
    app.processEvents();
    const double build = bench::seconds_since(start);
    QScrollBar* bar = area.verticalScrollBar();
    const int steps = 50;
    start = bench::Clock::now();
    for (int i = 1; i <= steps; ++i) {
        bar->setValue(bar->maximum() * i / steps);
        area.viewport()->repaint();
    }
    const double per_step = bench::seconds_since(start) / steps;
    std::printf("group of %d tiles: built and shown in %.3f s, %.2f ms per scroll step (goal < 8 ms: %s)\n",
                int(many.size()), build, per_step * 1000, per_step * 1000 < 8 ? "met" : "NOT met");

    return 0;
}
