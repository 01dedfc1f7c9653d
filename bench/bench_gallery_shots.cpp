// Screenshots of the galleries page inside the main window, signed in against
// the stand-in, with one published gallery of a few photos and two orders, in
// both themes. Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" bench_gallery_shots <folder>
// (on the offscreen platform the window's own grab is saved instead).

#include <QApplication>

#include "bench_shots.h"
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/client_config.h"
#include "core/galleries_store.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"
#include "ui/gallery_tab.h"
#include "ui/main_window.h"
#include "ui/photo_model.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* GALLERY = "Выпускной 11 «Б»";
constexpr int PHOTOS = 8;

std::string photo_name(int i)
{
    return "IMG_" + std::to_string(2001 + i) + ".jpg";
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
    // Signed in: the client record the login dialog saves.
    core::client_config::save_client_data(
        Json{{"client_id", "C-1"}, {"fio", "Анна Иванова"}, {"email", "anna@example.ru"}});
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest& r) {
        std::printf("  box: %s: %s\n", qPrintable(r.title), qPrintable(r.text.left(120)));
        return 0;
    });
    ui::gallery_orders_services().open_path = [](const fs::path&, QString&) { return true; };

    const fs::path photos = home.path() / "Съёмки" / "Выпускной";
    fs::create_directories(photos);
    for (int i = 0; i < PHOTOS; ++i)
        bench::write_photo(photos / photo_name(i), i * 45, 1200, 800);
    ui::gallery_tab_services().ask_new_gallery = [&](QWidget*) {
        return std::optional<Json>(Json{{"name", GALLERY}, {"source_folder", photos.string()}, {"days", 14}});
    };

    bool published = false;
    std::string token;
    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        ui::style::apply_theme(app, theme);
        ui::MainWindow window;
        window.resize(1400, 900);
        window.move(0, 0);
        window.show();
        window.switch_to("gallery");
        ui::GalleryTab* tab = window.gallery_tab;
        if (!tab) {
            std::fprintf(stderr, "no galleries page\n");
            return 1;
        }
        if (!published) {
            bench::shoot(window, shots + "/gallery_empty_" + theme + ".png", 1000);
            QSignalSpy shown(tab, &ui::GalleryTab::thumbs_shown);
            tab->btn_create->click();
            for (int i = 0; i < 300 && tab->gallery_model->rowCount() < PHOTOS; ++i)
                shown.wait(100);
            QSignalSpy done(tab, &ui::GalleryTab::publication_finished);
            tab->btn_share->click();
            if (!bench::wait_for(done, 60000) || !done.first().at(1).toBool()) {
                std::fprintf(stderr, "publication failed\n");
                return 1;
            }
            const auto records = core::galleries_store::load_galleries();
            for (const Json& record : records)
                if (record.value("name", "") == GALLERY)
                    token = record.value("token", "");
            lab.gallery_control(Json{{"action", "order"},
                                     {"token", token},
                                     {"order", Json{{"order_id", "o-1"},
                                                    {"order_number", 1},
                                                    {"customer_name", "Мария Петрова"},
                                                    {"product_type", "photo"},
                                                    {"items", Json::array({Json{{"filename", photo_name(0)},
                                                                                {"product_size", "10x15"},
                                                                                {"quantity", 2},
                                                                                {"price", 40}},
                                                                           Json{{"filename", photo_name(3)},
                                                                                {"product_size", "20x30"},
                                                                                {"quantity", 1},
                                                                                {"price", 250}}})}}}});
            lab.gallery_control(Json{{"action", "order"},
                                     {"token", token},
                                     {"order", Json{{"order_id", "o-2"},
                                                    {"order_number", 2},
                                                    {"customer_name", "Сергей Смирнов"},
                                                    {"product_type", "photo"},
                                                    {"items", Json::array({Json{{"filename", photo_name(5)},
                                                                                {"product_size", "15x20"},
                                                                                {"quantity", 3},
                                                                                {"price", 60}}})}}}});
            published = true;
        }
        QSignalSpy idle(tab, &ui::GalleryTab::orders_poll_idle);
        tab->_sync_current_gallery_orders();
        bench::wait_for(idle, 20000);
        bench::shoot(window, shots + "/gallery_view_" + theme + ".png", 1000);

        // A re-share on a slow server, Esc pressed: its dialog stays up.
        lab.add_fault(Json{{"path", "/api/gallery/" + token}, {"method", "PUT"}, {"delay_ms", 2500}, {"times", 1}});
        QSignalSpy reshared(tab, &ui::GalleryTab::publication_finished);
        tab->btn_share->click();
        for (QProgressDialog* dialog : tab->findChildren<QProgressDialog*>())
            if (dialog->isVisible())
                QTest::keyClick(dialog, Qt::Key_Escape);
        bench::shoot(window, shots + "/gallery_reshare_after_esc_" + theme + ".png", 800);
        bench::wait_for(reshared, 20000);

        // Two cards of one name told apart by their folders, and a name with
        // an underscore drawn whole.
        for (const char* other : {"Лето 2024", "Лето 2024", "Лето_2024"}) {
            const fs::path folder =
                home.path() / "Съёмки" / (std::string(other) + "_" + std::to_string(tab->gallery_list->count()));
            fs::create_directories(folder);
            bench::write_photo(folder / "IMG_1.jpg", 120, 800, 600);
            ui::gallery_tab_services().ask_new_gallery = [other, folder](QWidget*) {
                return std::optional<Json>(Json{{"name", other}, {"source_folder", folder.string()}, {"days", 10}});
            };
            tab->btn_create->click();
        }
        bench::shoot(window, shots + "/gallery_cards_" + theme + ".png", 800);

        // A watermark over a storage that stalls: its dialog offers "Отмена",
        // then says it is stopping.
        tab->gallery_list->setCurrentRow(0);
        lab.add_fault(Json{{"path", "/s3/" + token + "/thumbnails/" + photo_name(2)},
                           {"method", "PUT"},
                           {"times", -1},
                           {"delay_ms", 30000}});
        QSignalSpy marked(tab, &ui::GalleryTab::media_finished);
        tab->offer_panel()->watermark_edit->setText("© Анна");
        tab->offer_panel()->watermark_btn->click();
        for (int i = 0; i < 200 && tab->media_progress(ui::GalleryTab::MediaKind::watermark).value() < 1; ++i)
            QTest::qWait(100);
        bench::shoot(window, shots + "/gallery_watermark_running_" + theme + ".png", 300);
        if (QProgressDialog* dialog = tab->media_progress(ui::GalleryTab::MediaKind::watermark).dialog())
            if (auto* cancel = dialog->findChild<QPushButton*>())
                cancel->click();
        bench::shoot(window, shots + "/gallery_watermark_stopping_" + theme + ".png", 200);
        bench::wait_for(marked, 20000);
        lab.reset();
    }
    return 0;
}
