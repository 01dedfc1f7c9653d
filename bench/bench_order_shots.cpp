// Screenshots of the order side of the work pages inside the main window, in
// both themes at 1400 x 850 and 1920 x 1080: the photobook options panel of a
// finished run, the big upload after an intake whose copies all failed and
// after one where some failed, and the photo print page with a batch, priced
// and without its price list. Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 2000x1200x24" bench_order_shots <folder>
// (on the offscreen platform the window's own grab is saved instead).

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench_shots.h"
#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "core/prices.h"
#include "ui/big_order_tab.h"
#include "ui/main_window.h"
#include "ui/photo_tab.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"
#include "ui/style.h"

namespace fs = std::filesystem;

namespace ui {
struct RenameTabTestAccess {
    static void finished_run(RenameTab& tab, const fs::path& folder)
    {
        tab._source_folder = folder;
        tab._target_folder = folder;
        tab._mode = RenameTab::Mode::view;
        tab._finished = true;
        tab._batch_id = QStringLiteral("6f1e8f0c-0000-4000-8000-00000000b0b0");
        tab._after_finish();
    }
};
} // namespace ui

namespace {

const char* const PRICES = R"({
  "formats": [{"format": "21x21", "cover_price": 1500, "spread_price": 300},
              {"format": "26x26", "cover_price": 1900, "spread_price": 350}],
  "options": [{"option_id": "box", "name": "Коробка", "price": 150},
              {"option_id": "film", "name": "Плёнка", "price": 50}],
  "packages": {"minimal": {"box": true, "film": true}, "medium": {"box": true}}
})";

} // namespace

int main(int argc, char** argv)
{
    bench::offscreen_without_display();
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    const QString shots = bench::shots_folder(argc, argv);
    if (shots.isEmpty())
        return 2;

    const fs::path root(home.path().toStdString());
    const fs::path school = root / "Школа 5";
    int hue = 0;
    for (int g = 1; g <= 2; ++g)
        for (int p = 1; p <= 3; ++p)
            for (int k = 1; k <= 2; ++k)
                bench::write_photo(school / ("Группа " + std::to_string(g)) / ("Ученик " + std::to_string(p)) /
                                       "10x15" / ("IMG_000" + std::to_string(k) + ".jpg"),
                                   hue += 17, 900, 600);
    const fs::path prints = root / "Печать";
    QStringList print_files;
    for (int k = 1; k <= 6; ++k) {
        const fs::path photo = prints / ("DSC_0" + std::to_string(k) + ".jpg");
        bench::write_photo(photo, k * 40, 900, 600);
        print_files << QString::fromStdString(photo.string());
    }
    // The stand-in lab's photo list: 25 a 10x15 print, 45 a 15x20 one, on no base.
    auto photo_prices = std::make_shared<core::photo_prices::PhotoPricesData>();
    photo_prices->photo[{"10x15", "none"}] = 25;
    photo_prices->photo[{"15x20", "none"}] = 45;

    std::optional<core::prices::PricesData> prices = core::prices::parse_prices(PRICES);
    if (!prices)
        return 1;
    core::prices::set_cached_prices_for_test(std::make_shared<const core::prices::PricesData>(std::move(*prices)));
    ui::shell_services() = ui::ShellServices{}; // no lab calls, no later pages
    ui::rename_tab_services().load_prices = {};
    ui::rename_tab_services().load_photo_prices = {};
    ui::photo_tab_services().load_photo_prices = {};
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest&) { return 0; });
    QList<QStringList> picks;
    ui::prompt::set_file_script(
        [&](const ui::prompt::FileRequest&) { return picks.isEmpty() ? QStringList() : picks.takeFirst(); });

    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        ui::style::apply_theme(app, theme);
        for (const QSize size : {QSize(1400, 850), QSize(1920, 1080)}) {
            const QString tag = theme + "_" + QString::number(size.width());
            ui::MainWindow window;
            window.setWindowState(Qt::WindowNoState);
            window.resize(size);
            window.move(0, 0);
            window.show();

            // A finished photobook run of 4 books of 10 spreads.
            window.switch_to("books");
            const fs::path run = core::order_folder::get_work_books_folder();
            for (int book = 1; book <= 4; ++book)
                for (int spread = 0; spread <= 10; ++spread) {
                    char name[32];
                    std::snprintf(name, sizeof name, "%03d-%02d.jpg", book, spread);
                    bench::write_photo(run / name, book * 50 + spread * 7, 600, 400);
                }
            ui::RenameTabTestAccess::finished_run(*window.rename_tab, run);
            bench::shoot(window, shots + "/book_options_" + tag + ".png", 1200);

            window.switch_to("big_order");
            ui::BigOrderTab& big = *window.big_order_tab;
            for (const char* kind : {"all_failed", "some_failed"}) {
                const bool all = std::string(kind) == "all_failed";
                core::files::set_copy_fault_hook([all](const fs::path& target) {
                    return !all && target.filename().string().find("IMG_0002") == std::string::npos;
                });
                picks = {{QString::fromStdString(school.string())}};
                QSignalSpy ended(&big, &ui::BigOrderTab::intake_finished);
                big._on_choose_folder();
                if (ended.isEmpty() && !ended.wait(20000))
                    return 1;
                core::files::set_copy_fault_hook({});
                bench::shoot(window, shots + "/big_" + kind + "_" + tag + ".png", 800);
                QSignalSpy cleared(&big, &ui::BigOrderTab::clear_finished);
                big._on_clear();
                if (cleared.isEmpty())
                    cleared.wait(10000);
            }
            // A photo print batch in two formats, priced, then without its list.
            core::photo_prices::set_cached_prices_for_test(photo_prices);
            window.switch_to("photo");
            ui::PhotoTab& photo = *window.photo_tab;
            for (const char* format : {"10x15", "15x20"}) {
                picks = {std::string(format) == "10x15" ? print_files : print_files.mid(0, 2)};
                QSignalSpy taken(&photo, &ui::PhotoTab::intake_finished);
                photo._on_format_clicked(QString::fromLatin1(format));
                if (taken.isEmpty() && !taken.wait(20000))
                    return 1;
            }
            bench::shoot(window, shots + "/photo_prices_" + tag + ".png", 1000);
            core::photo_prices::set_cached_prices_for_test(nullptr);
            window.switch_to("books");
            window.switch_to("photo"); // shown again: the page says what it lacks
            bench::shoot(window, shots + "/photo_no_prices_" + tag + ".png", 500);
            photo._do_send_cleanup();
            photo._reset_to_idle();

            window.rename_tab->_cleanup_rename_after_send();
            window.rename_tab->_reset_to_idle();
        }
    }
    return 0;
}
