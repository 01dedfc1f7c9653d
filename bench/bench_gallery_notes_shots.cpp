// Screenshots of what the galleries page tells after its work, in both
// themes: the watermark box of a gallery whose photo is gone, the box of a
// print run that left a draft and photos out, and the card of a gallery
// deleted on the server. The boxes are the real ones, taken while they are
// open and then closed. Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" bench_gallery_notes_shots <folder>
// (on the offscreen platform the windows' own grabs are saved instead).

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_shots.h"
#include "core/client_config.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/lab_server_fixture.h"
#include "idml_fixture.h"
#include "temp_home.h"
#include "ui/gallery_tab.h"
#include "ui/main_window.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
namespace store = core::galleries_store;
using core::Json;

namespace {

constexpr const char* LIVE = "Выпускной 11 «Б»";
constexpr const char* GONE = "Осень 2026";

// Publishes the folder as the shell does and stores its record; the token.
std::string publish(const std::string& name, const fs::path& folder, const Json& extra = Json::object())
{
    const Json data{{"name", name},
                    {"source_folder", folder.string()},
                    {"days", 9},
                    {"client_info", ""},
                    {"products", Json::array()}};
    const Json answer = gc::publish_gallery(gc::client_identity(), data, folder);
    Json record = data;
    record["token"] = answer["token"];
    record["expires_at"] = answer["expires_at"];
    record["created_at"] = "2026-12-26T12:00:00+00:00";
    record.update(extra);
    store::put_gallery(record);
    return answer["token"].get<std::string>();
}

// The next message box that opens is saved as `file` and closed.
void shoot_next_box(const QString& file)
{
    auto* timer = new QTimer;
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, file] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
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
    ui::gallery_orders_services().open_path = [](const fs::path&, QString&) { return true; };

    // The live gallery is the fixture print run with a draft without pages
    // added; its last photo leaves the folder and the cache after publishing.
    const idml_test::PrintRun run = idml_test::make_print_run(home.path() / "Съёмки");
    for (int i = 0; i < 6; ++i)
        bench::write_photo(run.photos_dir / ("IMG_" + std::to_string(2001 + i) + ".jpg"), i * 50, 1200, 800);
    core::write_json_atomic(run.tirage_dir / "book_3_Орлова.json", Json{{"spreads", Json::array()}});
    publish(LIVE, run.photos_dir,
            Json{{"covers_folder", run.covers_dir.string()}, {"vignette_path", run.vignette_path.string()}});
    fs::remove(run.photos_dir / "IMG_2006.jpg");
    fs::remove(gc::get_thumbs_dir(gc::client_identity(), LIVE) / "IMG_2006.jpg");

    const fs::path autumn = home.path() / "Съёмки" / "Осень";
    for (int i = 0; i < 4; ++i)
        bench::write_photo(autumn / ("IMG_" + std::to_string(3001 + i) + ".jpg"), 200 + i * 30, 1200, 800);
    const std::string gone = publish(GONE, autumn);
    lab.gallery_control(Json{{"action", "delete"}, {"token", gone}});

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
        // The start's poll finds the deleted gallery gone.
        const auto gone_dead = [&] {
            const std::optional<Json> record = store::get_gallery_by_token(gone);
            return record && record->value("dead", false);
        };
        for (int i = 0; i < 200 && !gone_dead(); ++i)
            bench::settle(100);
        for (int i = 0; i < tab->gallery_list->count(); ++i)
            if (tab->gallery_list->item(i)->data(Qt::UserRole).toString() == QString::fromUtf8(GONE))
                tab->gallery_list->setCurrentRow(i);
        bench::shoot(window, shots + "/gallery_dead_" + theme + ".png", 1000);
        // The two cards at twice their size, for a closer look.
        for (const char* card_name : {LIVE, GONE})
            if (QWidget* card = tab->_find_card_widget(QString::fromUtf8(card_name)))
                card->grab()
                    .scaled(card->size() * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                    .save(shots + "/card_" + (card_name == LIVE ? "live_" : "dead_") + theme + ".png");

        for (int i = 0; i < tab->gallery_list->count(); ++i)
            if (tab->gallery_list->item(i)->data(Qt::UserRole).toString() == QString::fromUtf8(LIVE))
                tab->gallery_list->setCurrentRow(i);
        bench::settle(500);
        QSignalSpy media(tab, &ui::GalleryTab::media_finished);
        tab->offer_panel()->watermark_edit->setText(QStringLiteral("© Фотограф Анна"));
        shoot_next_box(shots + "/box_watermark_" + theme + ".png");
        tab->offer_panel()->watermark_btn->click();
        if (!bench::wait_for(media, 60000))
            std::fprintf(stderr, "the watermark did not finish\n");

        QSignalSpy built(tab, &ui::GalleryTab::idml_build_finished);
        shoot_next_box(shots + "/box_build_" + theme + ".png");
        tab->_on_edit_in_indesign(QString::fromUtf8(LIVE));
        if (!bench::wait_for(built, 60000))
            std::fprintf(stderr, "the build did not finish\n");
    }
    return 0;
}
