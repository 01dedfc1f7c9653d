// Photo print tab: intake and hand-over of N photos against `cp -p` of the
// same files, and a MAX_PHOTOS-tile group built and scrolled. Optional: a
// folder for screenshots of the tab in both themes.
//   bench_photo_tab [photos=200] [megabytes=8] [screenshot folder]

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "bench_common.h"
#include "core/order_folder.h"
#include "core/photo_order.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_tab.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace fs = std::filesystem;

namespace {

bool wait_for(QSignalSpy& spy)
{
    return !spy.isEmpty() || spy.wait(600000);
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
    const QString shots = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

    const fs::path source = fs::path(home.path().toStdString()) / "photos";
    fs::create_directories(source);
    QStringList files;
    const std::string body = bench::random_bytes(static_cast<std::size_t>(megabytes) << 20, 7);
    for (int i = 0; i < count; ++i) {
        const fs::path path = source / ("IMG_" + std::to_string(i) + ".jpg");
        std::ofstream(path, std::ios::binary) << body;
        files << QString::fromStdString(path.string());
    }

    QStringList picks = files;
    ui::prompt::set_file_script([&](const ui::prompt::FileRequest&) { return std::exchange(picks, {}); });
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest&) { return 0; });
    ui::photo_tab_services().has_window = [](QWidget*) { return true; };
    ui::photo_tab_services().switch_to = [](QWidget*, const QString&, bool) {};

    ui::PhotoTab tab;
    tab.resize(1600, 1000);
    QSignalSpy taken(&tab, &ui::PhotoTab::intake_finished);
    auto start = bench::Clock::now();
    tab._on_format_clicked("10x15");
    if (!wait_for(taken))
        return 1;
    const double intake = bench::seconds_since(start);
    const QString cp_target = home.path() + "/cp1";
    QDir().mkpath(cp_target);
    const double cp1 = bench::time_tool("cp", QStringList{"-p"} + files + QStringList{cp_target});
    std::printf("intake of %d photos of %d MB: %.3f s, cp -p %.3f s, ratio %.2f\n", count, megabytes, intake, cp1,
                intake / cp1);

    QSignalSpy handed(&tab, &ui::PhotoTab::handover_finished);
    start = bench::Clock::now();
    tab._on_add_to_order();
    if (!wait_for(handed))
        return 1;
    const double handover = bench::seconds_since(start);
    const QString cp_target2 = home.path() + "/cp2";
    QDir().mkpath(cp_target2);
    const double cp2 = bench::time_tool("cp", QStringList{"-p"} + files + QStringList{cp_target2});
    std::printf("hand-over of %d photos: %.3f s, cp -p %.3f s, ratio %.2f\n", count, handover, cp2, handover / cp2);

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
    std::printf("group of %d tiles: built and shown in %.3f s, %.2f ms per scroll step\n", int(many.size()), build,
                per_step * 1000);

    if (!shots.isEmpty()) {
        area.hide();
        for (int i = 0; i < 6; ++i) {
            QImage image(600, 400, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i * 50, 160, 200));
            image.save(QString::fromStdString((source / ("shot_" + std::to_string(i) + ".jpg")).string()), "JPG");
        }
        for (const char* theme_name : {"dark", "light"}) {
            const QString theme = QString::fromLatin1(theme_name);
            ui::style::apply_theme(app, theme);
            ui::PhotoTab shown;
            shown.resize(1400, 900);
            shown.show();
            QStringList some;
            for (int i = 0; i < 6; ++i)
                some << QString::fromStdString((source / ("shot_" + std::to_string(i) + ".jpg")).string());
            picks = some;
            QSignalSpy ok(&shown, &ui::PhotoTab::intake_finished);
            shown._on_format_clicked("15x20");
            wait_for(ok);
            QSignalSpy idle(&shown, &ui::PhotoTab::intake_finished);
            for (int i = 0; i < 40; ++i) {
                app.processEvents();
                idle.wait(50);
            }
            shown.grab().save(shots + "/photo_tab_" + theme + ".png");
            shown._do_send_cleanup();
            shown._reset_to_idle();
            app.processEvents();
            shown.grab().save(shots + "/photo_tab_idle_" + theme + ".png");
        }
    }
    return 0;
}
