// Screenshots of the box of a missing price list in the photo print, canvas
// and photobook tabs, for a lab not reached, one that answered 503 and one
// whose answer could not be read, in both themes, against the stand-in lab.
// Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" bench_price_shots <folder>
// (on the offscreen platform each box's own grab is saved instead).

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>

#include "bench_shots.h"
#include "core/lab_server_fixture.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "core/prices.h"
#include "ui/canvas_tab.h"
#include "ui/photo_tab.h"
#include "ui/print_order_tab.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"
#include "ui/style.h"

namespace fs = std::filesystem;

namespace ui {
struct RenameTabTestAccess {
    static void finished_run(RenameTab& tab, const fs::path& folder)
    {
        tab.ensure_work_page();
        tab._source_folder = folder;
        tab._target_folder = folder;
        tab._mode = RenameTab::Mode::view;
        tab._finished = true;
        tab._batch_id = QStringLiteral("6f1e8f0c-0000-4000-8000-00000000b0b0");
    }
};
} // namespace ui

namespace {

// Saves the message box that `press` brings up (at once or after a wait
// under the step dialog), then closes it; false when none came in 20 s.
bool shoot_box(const QString& file, const std::function<void()>& press)
{
    bool shot = false;
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || shot)
            return;
        shot = true;
        bench::shoot(*box, file, 300);
        box->close();
    });
    poll.start();
    press();
    for (int waited = 0; !shot && waited < 20000; waited += 100)
        bench::settle(100);
    return shot;
}

// One way of a price list not to come; `set_up` points core::http there.
struct Case {
    const char* name;
    std::function<bool(LabServerFixture&)> set_up;
};

bool fault_on_every_list(LabServerFixture& lab, int status, const char* body, const char* type)
{
    if (!lab.start())
        return false;
    lab.install();
    for (const char* path : {"/api/photo-prices", "/api/canvas-prices", "/api/prices"})
        lab.add_fault(
            core::Json{{"path", path}, {"status", status}, {"body", body}, {"content_type", type}, {"times", -1}});
    return true;
}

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
    const fs::path photo = root / "Свадьба" / "IMG_1001.jpg";
    bench::write_photo(photo, 40, 900, 600);
    const fs::path books = core::order_folder::get_work_books_folder();
    for (const char* name : {"001-00.jpg", "001-01.jpg", "001-02.jpg"})
        bench::write_photo(books / name, 200, 600, 600);
    // The tabs stand alone, outside the main window.
    for (ui::PrintOrderServices* services : {&ui::photo_tab_services(), &ui::canvas_tab_services()})
        services->has_window = [](QWidget*) { return true; };
    QStringList picks;
    ui::prompt::set_file_script([&](const ui::prompt::FileRequest&) { return std::exchange(picks, {}); });

    const Case cases[] = {
        {"no_connection",
         [](LabServerFixture&) {
             if (!LabServerFixture::install_unreachable())
                 return false;
             core::http::ServerSettings settings = core::http::server_settings();
             settings.extra_ca_files.clear();
             core::http::set_server_settings_override(settings);
             return true;
         }},
        {"status_503", [](LabServerFixture& lab) { return fault_on_every_list(lab, 503, "{}", "application/json"); }},
        {"unreadable", [](LabServerFixture& lab) { return fault_on_every_list(lab, 200, "<html>", "text/html"); }},
    };

    int missing = 0;
    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        ui::style::apply_theme(app, theme);
        for (const Case& c : cases) {
            LabServerFixture lab;
            if (!c.set_up(lab)) {
                std::fprintf(stderr, "%s: no stand-in lab\n", c.name);
                return 1;
            }
            const QString tag = shots + "/" + theme + "_" + c.name + "_";
            core::photo_prices::set_cached_prices_for_test(nullptr);
            core::prices::set_cached_prices_for_test(nullptr);

            {
                ui::PhotoTab tab;
                tab.resize(1200, 800);
                tab.show();
                QSignalSpy taken(&tab, &ui::PhotoTab::intake_finished);
                picks = {QString::fromStdString(photo.string())};
                tab._on_format_clicked(QStringLiteral("10x15"));
                bench::wait_for(taken, 10000);
                missing += !shoot_box(tag + "photo.png", [&] { tab._on_add_to_order(); });
            }
            {
                ui::CanvasTab tab;
                tab.resize(1200, 800);
                tab.show();
                QSignalSpy taken(&tab, &ui::CanvasTab::intake_finished);
                picks = {QString::fromStdString(photo.string())};
                tab._on_format_clicked(QStringLiteral("A4"));
                bench::wait_for(taken, 10000);
                missing += !shoot_box(tag + "canvas.png", [&] { tab._on_add_to_order(); });
            }
            {
                // The photobook tab tells how the last load ended.
                core::prices::load_prices(std::chrono::seconds(2), true);
                ui::RenameTab tab;
                tab.resize(1200, 800);
                tab.show();
                ui::RenameTabTestAccess::finished_run(tab, books);
                missing += !shoot_box(tag + "books.png", [&] { tab._on_add_to_order(); });
                QSignalSpy loaded(&tab, &ui::RenameTab::prices_loaded);
                if (tab.prices_loading())
                    bench::wait_for(loaded, 10000);
            }
            core::http::set_server_settings_override(std::nullopt);
        }
    }
    return missing == 0 ? 0 : 1;
}
