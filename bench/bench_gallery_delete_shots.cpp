// Screenshots of the box a gallery's deletion shows when the gallery list
// cannot be written (a folder stands at its temporary name), in both themes,
// over the galleries page. The boxes are the real ones: the question is
// answered "Да", the refusal is saved and closed. Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" bench_gallery_delete_shots <folder>
// (on the offscreen platform the windows' own grabs are saved instead).

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <filesystem>

#include "bench_shots.h"
#include "core/client_config.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"
#include "ui/gallery_tab.h"
#include "ui/main_window.h"
#include "ui/style.h"

namespace fs = std::filesystem;
namespace store = core::galleries_store;
using core::Json;

namespace {

// Answers the question "Удалить галерею" with "Да"; the next box is saved
// as `file` and closed.
void answer_then_shoot(const QString& file)
{
    auto* timer = new QTimer;
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, file] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (box->windowTitle() == QStringLiteral("Удалить галерею")) {
            for (QAbstractButton* button : box->buttons())
                if (button->text() == QStringLiteral("Да"))
                    button->click();
            return;
        }
        timer->stop();
        bench::shoot(*box, file, 500);
        box->done(0);
        timer->deleteLater();
    });
    timer->start();
}

} // namespace

int main(int argc, char** argv)
{
    bench::offscreen_without_display();
    QApplication app(argc, argv);
    const QString shots = bench::shots_folder(argc, argv);
    if (shots.isEmpty())
        return 2;

    TempHome home;
    LabServerFixture lab;
    if (!lab.start()) {
        std::fprintf(stderr, "stand-in did not start: %s\n", lab.error());
        return 1;
    }
    lab.install();
    core::client_config::save_client_data(
        Json{{"client_id", "C-1"}, {"fio", "Анна Иванова"}, {"email", "anna@example.ru"}});
    const fs::path photos = home.path() / "Съёмки" / "Выпускной";
    for (int i = 0; i < 4; ++i)
        bench::write_photo(photos / ("IMG_" + std::to_string(2001 + i) + ".jpg"), i * 60, 1200, 800);
    store::put_gallery(Json{{"name", "Выпускной 11 «Б»"},
                            {"token", "tokShots1"},
                            {"source_folder", photos.string()},
                            {"expires_at", "2099-01-01T00:00:00+00:00"}});
    fs::path blocker = store::get_store_path();
    blocker += ".tmp";
    fs::create_directories(blocker / "x");

    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        ui::style::apply_theme(app, theme);
        ui::MainWindow window;
        window.resize(1400, 900);
        window.move(0, 0);
        window.show();
        window.switch_to("gallery");
        ui::GalleryTab* tab = window.gallery_tab;
        if (!tab || tab->gallery_list->count() != 1) {
            std::fprintf(stderr, "no gallery listed\n");
            return 1;
        }
        bench::settle(1000);
        answer_then_shoot(shots + "/box_delete_refused_" + theme + ".png");
        tab->btn_delete_active->click();
        bench::shoot(window, shots + "/gallery_after_refused_delete_" + theme + ".png", 500);
    }
    return 0;
}
