// Screenshots of the photo print and big upload pages inside the main window,
// idle and with a batch, in both themes. Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" bench_photo_shots <folder>
// (on the offscreen platform the window's own grab is saved instead).

#include <QApplication>

#include "bench_shots.h"
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "ui/big_order_tab.h"
#include "ui/main_window.h"
#include "ui/photo_tab.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace fs = std::filesystem;

namespace {} // namespace

// Drives a real main window through two order pages and saves a grab of each before and after a
// batch is taken in. Sample photos go into a temporary home, and a fixed price list and scripted
// dialogs are installed before the first window exists. Each theme then gets its own window, and
// `picks` is filled just before the click whose file dialog consumes it. Exit code 2 means no
// folder for the shots, 1 an intake that did not end within 20 s.
int main(int argc, char** argv)
{
    // Has to precede QApplication, which picks its platform plugin while being constructed.
    bench::offscreen_without_display();
    QTemporaryDir home;
    // Paths resolved from HOME now land in the temporary folder, which is deleted with `home` when
    // main returns.
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    const QString shots = bench::shots_folder(argc, argv);
    if (shots.isEmpty())
        return 2;

    const fs::path root(home.path().toStdString());
    QStringList prints, posters;
    for (int i = 0; i < 9; ++i) {
        const fs::path path = root / "Свадьба" / ("IMG_" + std::to_string(1001 + i) + ".jpg");
        bench::write_photo(path, i * 40, 900, 600);
        prints << QString::fromStdString(path.string());
    }
    for (int i = 0; i < 3; ++i) {
        const fs::path path = root / "Постеры" / ("poster_" + std::to_string(i + 1) + ".jpg");
        bench::write_photo(path, 200 + i * 60, 900, 600);
        posters << QString::fromStdString(path.string());
    }
    const fs::path school = root / "Школа 5";
    int hue = 0;
    // Nested as group, pupil, format, file: 2 x 3 x 2 x 2 = 24 photos, with the hue moving on by
    // 17 for each.
    for (int g = 1; g <= 2; ++g)
        for (int p = 1; p <= 3; ++p)
            for (const char* format : {"10x15", "15x20"})
                for (int k = 1; k <= 2; ++k)
                    bench::write_photo(school / ("Группа " + std::to_string(g)) / ("Ученик " + std::to_string(p)) /
                                           format / ("IMG_000" + std::to_string(k) + ".jpg"),
                                       hue += 17, 900, 600);

    // The stand-in's photo price list, without a server.
    auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
    const std::pair<const char*, int> formats[] = {{"10x15", 25}, {"15x20", 45}, {"20x30", 90}, {"30x45", 250}};
    const std::pair<const char*, int> materials[] = {{"none", 0}, {"foam", 150}, {"plastic", 200}, {"vinyl", 120}};
    // One entry per pair, 16 in all, priced as format plus material: 10x15 on foam is 25 + 150 =
    // 175.
    for (const auto& [format, price] : formats)
        for (const auto& [material, extra] : materials)
            prices->photo[{format, material}] = price + extra;
    core::photo_prices::set_cached_prices_for_test(prices);
    ui::shell_services() = ui::ShellServices{}; // no lab calls, no later pages
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest&) { return 0; });
    QList<QStringList> picks;
    // Each file dialog takes the next entry of `picks`, held by reference; with none left it gets
    // an empty list.
    ui::prompt::set_file_script(
        [&](const ui::prompt::FileRequest&) { return picks.isEmpty() ? QStringList() : picks.takeFirst(); });

    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        ui::style::apply_theme(app, theme);
        ui::MainWindow window;
        window.resize(1400, 900);
        window.move(0, 0);
        window.show();
        window.switch_to("photo");
        ui::PhotoTab& photo = *window.photo_tab;
        bench::shoot(window, shots + "/photo_idle_" + theme + ".png", 800);
        for (const auto& [fmt, files] :
             {std::pair{QStringLiteral("10x15"), prints}, std::pair{QStringLiteral("30x45"), posters}}) {
            picks = {files};
            // The spy is connected before the click because the intake may end inside it; waiting
            // then would sit out the 20 s for a second signal.
            QSignalSpy taken(&photo, &ui::PhotoTab::intake_finished);
            photo._on_format_clicked(fmt);
            if (taken.isEmpty() && !taken.wait(20000))
                return 1;
        }
        bench::shoot(window, shots + "/photo_view_" + theme + ".png", 800);

        window.switch_to("big_order");
        ui::BigOrderTab& big = *window.big_order_tab;
        bench::shoot(window, shots + "/big_idle_" + theme + ".png", 800);
        picks = {{QString::fromStdString(school.string())}};
        QSignalSpy ended(&big, &ui::BigOrderTab::intake_finished);
        big._on_choose_folder();
        if (ended.isEmpty() && !ended.wait(20000))
            return 1;
        bench::shoot(window, shots + "/big_view_" + theme + ".png", 800);
        // Both themes share one HOME, so both tabs are emptied before the next window takes its
        // idle shots.
        big._on_clear();
        photo._do_send_cleanup();
        photo._reset_to_idle();
    }
    return 0;
}
