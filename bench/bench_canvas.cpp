// Canvas tab: choosing N photos (MAX_CANVASES by default) of M MB and the
// hand-over of that batch, each against `cp -p` of the same files in the same
// run. Optional: a folder for screenshots of the main window on the canvas
// page in both themes. The disk is synced before each timed step, so no step
// pays for the write-back of the one before.
//   bench_canvas [photos=100] [megabytes=8] [screenshot folder]

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "bench_common.h"
#include "core/canvas_batch.h"
#include "core/canvas_order.h"
#include "core/photo_prices.h"
#include "ui/canvas_tab.h"
#include "ui/main_window.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace fs = std::filesystem;

namespace {

bool wait_for(QSignalSpy& spy)
{
    return !spy.isEmpty() || spy.wait(600000);
}

// Lets the deferred rebuilds, thumbnails and animations run.
void settle(int rounds)
{
    for (int i = 0; i < rounds; ++i)
        QTest::qWait(25);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(core::canvas_order::MAX_CANVASES);
    const int megabytes = argc > 2 ? std::atoi(argv[2]) : 8;
    const QString shots = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

    const fs::path source = fs::path(home.path().toStdString()) / "photos";
    fs::create_directories(source);
    QStringList files;
    const std::string body = bench::random_bytes(static_cast<std::size_t>(megabytes) << 20, 11);
    for (int i = 0; i < count; ++i) {
        const fs::path path = source / ("IMG_" + std::to_string(i) + ".jpg");
        std::ofstream(path, std::ios::binary) << body;
        files << QString::fromStdString(path.string());
    }

    QStringList picks = files;
    ui::prompt::set_file_script([&](const ui::prompt::FileRequest&) { return std::exchange(picks, {}); });
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest&) { return 1; }); // "🎨 Холсты"
    ui::canvas_tab_services().has_window = [](QWidget*) { return true; };
    ui::canvas_tab_services().switch_to = [](QWidget*, const QString&, bool) {};
    // A held canvas list and no lab call: the hand-over never waits for one.
    ui::canvas_tab_services().load_photo_prices = {};
    {
        auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
        prices->canvas = {{"A4", 1300}};
        core::photo_prices::set_cached_prices_for_test(prices);
    }

    // `cp -p` of the chosen photos into a fresh folder, in the same run.
    const auto cp_into = [&](const QString& name) {
        const QString target = home.path() + "/" + name;
        QDir().mkpath(target);
        ::sync();
        return bench::time_tool("cp", QStringList{"-p"} + files + QStringList{target});
    };
    {
        ui::CanvasTab tab;
        tab.resize(1600, 1000);
        QSignalSpy taken(&tab, &ui::CanvasTab::intake_finished);
        ::sync();
        auto start = bench::Clock::now();
        tab._on_format_clicked("A4");
        if (!wait_for(taken) || !taken.at(0).at(0).toBool())
            return 1;
        const double intake = bench::seconds_since(start);
        const double cp1 = cp_into("cp1");
        std::printf("choosing %d photos of %d MB: %.3f s, cp -p %.3f s, ratio %.2f\n", count, megabytes, intake, cp1,
                    intake / cp1);

        // The core step alone: the working copies into a new canvas batch.
        ::sync();
        start = bench::Clock::now();
        const auto saved = core::canvas_batch::save_to_order({{"A4", 1300}});
        const double core_save = bench::seconds_since(start);
        if (!saved.ok)
            return 1;
        const double cp0 = cp_into("cp0");
        std::printf("save_to_order of %d canvases: %.3f s, cp -p %.3f s, ratio %.2f\n", count, core_save, cp0,
                    core_save / cp0);

        // The tab's whole hand-over: the same copy; the working folder is
        // then set aside and removed on the disk pool.
        QSignalSpy handed(&tab, &ui::CanvasTab::handover_finished);
        ::sync();
        start = bench::Clock::now();
        tab._on_add_to_order();
        if (!wait_for(handed) || !handed.at(0).at(0).toBool()) {
            std::fprintf(stderr, "bench_canvas: the tab's hand-over did not end with the batch in the order\n");
            return 1;
        }
        const double handover = bench::seconds_since(start);
        const double cp2 = cp_into("cp2");
        std::printf("tab hand-over of %d canvases: %.3f s, cp -p %.3f s, ratio %.2f\n", count, handover, cp2,
                    handover / cp2);
    }

    if (!shots.isEmpty()) {
        ui::shell_services() = ui::ShellServices{}; // no lab calls for the pictures
        auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
        prices->canvas = {{"A5", 900}, {"A4", 1300}, {"A3", 1900}, {"A2", 2900}};
        core::photo_prices::set_cached_prices_for_test(prices);
        ui::canvas_tab_services() = ui::default_print_order_services();
        const char* folders[] = {"Лето", "Выпускной", "Свадьба"};
        QStringList sets[3];
        for (int f = 0; f < 3; ++f)
            for (int i = 0; i < 2 + f; ++i) {
                const fs::path path = source / folders[f] / ("DSC_" + std::to_string(i) + ".jpg");
                fs::create_directories(path.parent_path());
                QImage image(i % 2 ? 400 : 600, i % 2 ? 600 : 400, QImage::Format_RGB32);
                image.fill(QColor::fromHsv((f * 90 + i * 35) % 360, 150, 210));
                image.save(QString::fromStdString(path.string()), "JPG");
                sets[f] << QString::fromStdString(path.string());
            }
        for (const char* theme_name : {"dark", "light"}) {
            const QString theme = QString::fromLatin1(theme_name);
            ui::style::apply_theme(app, theme);
            ui::MainWindow window;
            window.resize(1400, 900);
            window.show();
            window.switch_to("canvas");
            settle(10);
            window.grab().save(shots + "/canvas_idle_" + theme + ".png");
            ui::CanvasTab& tab = *window.canvas_tab;
            const char* formats[] = {"A4", "A2", "A5"};
            for (int f = 0; f < 3; ++f) {
                picks = sets[f];
                QSignalSpy ok(&tab, &ui::CanvasTab::intake_finished);
                tab._on_format_clicked(formats[f]);
                wait_for(ok);
            }
            settle(40);
            window.grab().save(shots + "/canvas_view_" + theme + ".png");
            tab._do_send_cleanup();
            tab._reset_to_idle();
        }
    }
    return 0;
}
