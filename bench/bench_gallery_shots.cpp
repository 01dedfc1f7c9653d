// Screenshots of the galleries page inside the main window, signed in against
// the stand-in, with one published gallery of a few photos and two orders, in
// both themes. Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" bench_gallery_shots <folder>
// (on the offscreen platform the window's own grab is saved instead).

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>

#include "bench_shots.h"
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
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
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/json_io.h"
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

// The name is also a key: the token is looked up in the stored records by it and the print run is
// started with it. It is UTF-8, so Qt calls need QString::fromUtf8.
constexpr const char* GALLERY = "Выпускной 11 «Б»";
// The orders and drafts below use photo_name(0) to photo_name(7), so with fewer than 8 they would
// name photos that are not on the disk.
constexpr int PHOTOS = 8;

// Index 0 gives IMG_2001.jpg and index 7 gives IMG_2008.jpg. Files, order lines, draft frames and
// the storage path of the watermark fault take their names from here, so they stay the same.
std::string photo_name(int i)
{
    return "IMG_" + std::to_string(2001 + i) + ".jpg";
}

} // namespace

int main(int argc, char** argv)
{
    // Stands before QApplication because its constructor loads the platform plugin, and a choice
    // of platform made after that has no effect.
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
    // A box whose shot is asked for is drawn as the user sees it and saved
    // under that name.
    QString box_shot;
    // Answers each scripted box with 0 and prints its title and the first 120 characters of its
    // text. A name in box_shot serves one box only, as it is cleared after the shot, so it must be
    // set just before the step whose box is wanted. The capture by reference holds because
    // box_shot lives as long as main.
    ui::prompt::set_box_script([&box_shot](const ui::prompt::BoxRequest& r) {
        std::printf("  box: %s: %s\n", qPrintable(r.title), qPrintable(r.text.left(120)));
        if (!box_shot.isEmpty()) {
            QMessageBox box(r.kind == ui::prompt::Kind::Critical ? QMessageBox::Critical : QMessageBox::Warning,
                            r.title, r.text, QMessageBox::Ok);
            // The default format guesses whether a text is rich, and a name or path with markup
            // characters could then be drawn differently.
            box.setTextFormat(Qt::PlainText);
            // show() returns at once, where exec() would wait for a click that nobody makes. The
            // box goes away at the end of this block.
            box.show();
            bench::shoot(box, box_shot, 300);
            box_shot.clear();
        }
        return 0;
    });
    // Reports success without opening anything, so no outside window gets into the shots.
    ui::gallery_orders_services().open_path = [](const fs::path&, QString&) { return true; };

    const fs::path photos = home.path() / "Съёмки" / "Выпускной";
    fs::create_directories(photos);
    for (int i = 0; i < PHOTOS; ++i)
        bench::write_photo(photos / photo_name(i), i * 45, 1200, 800);
    // Answers the "new gallery" question in place of its dialog. It serves only the first
    // creation: the cards further down put their own answers in its place.
    ui::gallery_tab_services().ask_new_gallery = [&](QWidget*) {
        return std::optional<Json>(Json{{"name", GALLERY}, {"source_folder", photos.string()}, {"days", 14}});
    };

    // Publication happens once, in the dark pass. Both variables stand outside the loop because
    // the light pass skips that block but still needs the token for its faults and orders.
    bool published = false;
    std::string token;
    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        // The theme is set before the window is built, and each pass builds a new window, so no
        // widget is carried over from the other theme.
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
            // Taken before the first gallery exists, so this shot comes in the dark theme only.
            bench::shoot(window, shots + "/gallery_empty_" + theme + ".png", 1000);
            QSignalSpy shown(tab, &ui::GalleryTab::thumbs_shown);
            tab->btn_create->click();
            // The row count decides, not the signal: a signal missed costs one wait of 100 ms, and
            // the loop gives up after 30 s at the latest.
            for (int i = 0; i < 300 && tab->gallery_model->rowCount() < PHOTOS; ++i)
                shown.wait(100);
            // The spy is made before the click, so that a signal sent during the click itself is
            // counted too.
            QSignalSpy done(tab, &ui::GalleryTab::publication_finished);
            tab->btn_share->click();
            // The second argument of the signal tells success. The || matters: after a time-out
            // first() is not called on an empty spy.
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
        // keyClick sends the key straight to the dialog, so it needs no keyboard focus. The delay
        // of 2500 ms keeps the request open meanwhile.
        for (QProgressDialog* dialog : tab->findChildren<QProgressDialog*>())
            if (dialog->isVisible())
                QTest::keyClick(dialog, Qt::Key_Escape);
        bench::shoot(window, shots + "/gallery_reshare_after_esc_" + theme + ".png", 800);
        // The re-share has to end before new cards are made, or its end would fall into the next
        // steps.
        bench::wait_for(reshared, 20000);

        // Two cards of one name told apart by their folders, and a name with
        // an underscore drawn whole.
        for (const char* other : {"Лето 2024", "Лето 2024", "Лето_2024"}) {
            // The card count makes the folder unique: with one card in the list the two equal
            // names get "Лето 2024_1" and "Лето 2024_2".
            const fs::path folder =
                home.path() / "Съёмки" / (std::string(other) + "_" + std::to_string(tab->gallery_list->count()));
            fs::create_directories(folder);
            bench::write_photo(folder / "IMG_1.jpg", 120, 800, 600);
            // Captured by value, since the service keeps this function after the loop's folder is
            // gone.
            ui::gallery_tab_services().ask_new_gallery = [other, folder](QWidget*) {
                return std::optional<Json>(Json{{"name", other}, {"source_folder", folder.string()}, {"days", 10}});
            };
            tab->btn_create->click();
        }
        bench::shoot(window, shots + "/gallery_cards_" + theme + ".png", 800);

        // A watermark over a storage that stalls: its dialog offers "Отмена",
        // then says it is stopping.
        tab->gallery_list->setCurrentRow(0);
        // Only the third photo stalls, so others can still bring the progress to 1, which the loop
        // below waits for before the shot.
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
        // The dialog may be gone already, hence the check. Its button is clicked as a user would
        // do it.
        if (QProgressDialog* dialog = tab->media_progress(ui::GalleryTab::MediaKind::watermark).dialog())
            if (auto* cancel = dialog->findChild<QPushButton*>())
                cancel->click();
        bench::shoot(window, shots + "/gallery_watermark_stopping_" + theme + ".png", 200);
        bench::wait_for(marked, 20000);
        // Only after the work has ended: the stall is what holds the dialog open for both shots.
        lab.reset();

        // A vignette over the gallery's own name, its storage taking the file
        // and never answering, stopped: the box says the clients see it.
        const fs::path vignette = home.path() / "Виньетки" / "Виньетка.jpg";
        bench::write_photo(vignette, 0, 2000, 1000);
        // The record must name the same file as the one picked below, so that the upload goes over
        // a key the gallery already uses.
        core::galleries_store::update_gallery_by_token(
            token, Json{{"vignette", token + "/vignette/Виньетка.jpg"}, {"vignette_filename", "Виньетка.jpg"}});
        lab.add_fault(Json{{"path", "/s3/" + token + "/vignette/Виньетка.jpg"},
                           {"method", "PUT"},
                           {"times", -1},
                           {"process", true},
                           {"drop_after", 0},
                           {"stall_ms", 30000}});
        ui::prompt::set_file_script([vignette](const ui::prompt::FileRequest&) {
            return QStringList{QString::fromStdString(vignette.string())};
        });
        QSignalSpy vignette_done(tab, &ui::GalleryTab::media_finished);
        // The vignette goes with a photobook on sale.
        ui::GalleryOfferPanel* offer = tab->offer_panel();
        // The data holds the multiplication sign; a Latin x, as in the book's "format" below,
        // would not be found and findData would give -1.
        offer->_book_combo->setCurrentIndex(offer->_book_combo->findData(QStringLiteral("21×21")));
        offer->_book_enabled->setChecked(true);
        offer->_book_cover->setValue(1000);
        offer->_book_spread->setValue(100);
        offer->_book_min->setValue(5);
        offer->_vignette_btn->click();
        // Tells whether the upload has reached the storage. Stopping before that would be a stop
        // with nothing sent, not the case this box is about.
        const auto vignette_sent = [&] {
            for (const Json& entry : lab.raw_requests())
                if (entry["path"] == "/s3/" + token + "/vignette/Виньетка.jpg")
                    return true;
            return false;
        };
        for (int i = 0; i < 200 && !vignette_sent(); ++i)
            QTest::qWait(100);
        bench::settle(300);
        box_shot = shots + "/gallery_vignette_stopped_" + theme + ".png";
        if (QProgressDialog* dialog = tab->media_progress(ui::GalleryTab::MediaKind::vignette).dialog())
            if (auto* cancel = dialog->findChild<QPushButton*>())
                cancel->click();
        bench::wait_for(vignette_done, 20000);
        ui::prompt::set_file_script({});
        lab.reset();

        // An order whose folder a link stands in the way of: its row's box.
        const fs::path outside = home.path() / "Вне галереи";
        fs::create_directories(outside);
        std::error_code ignored;
        // The error code overload does not throw when the link is already there from the dark
        // pass. The call makes no parent folders, so "Заказы" must exist by now.
        fs::create_directory_symlink(outside, photos / "Заказы" / "Холсты", ignored);
        lab.gallery_control(Json{
            {"action", "order"},
            {"token", token},
            {"order",
             Json{{"order_id", "o-3-" + theme.toStdString()},
                  {"order_number", theme == "dark" ? 3 : 4},
                  {"customer_name", "Ольга Орлова"},
                  {"product_type", "canvas"},
                  {"items",
                   Json::array({Json{
                       {"filename", photo_name(1)}, {"product_size", "30x40"}, {"quantity", 1}, {"price", 900}}})}}}});
        // Two drafts of one book: an older one without an id, another photo,
        // and the order's own beside it. The frames name their photos in
        // "filename": an older draft of the same photos (none named counts as
        // the same) is the order's own and goes when its draft is written.
        const fs::path tirage = photos / "Заказы" / "Тираж";
        fs::create_directories(tirage);
        // A common base with one spread and one frame; "x" is replaced in each copy. Json copies
        // by value, so the older draft ends with IMG_2007.jpg, while the order's own draft and its
        // book both have IMG_2008.jpg.
        const Json page{
            {"spreads", Json::array({Json{{"left", Json{{"frames", Json::array({Json{{"filename", "x"}}})}}}}})}};
        Json older = page;
        older["customer"] = Json{{"name", "Ирина Белова"}};
        older["spreads"][0]["left"]["frames"][0]["filename"] = photo_name(6);
        core::write_json_atomic(tirage / "book_8_Ирина_Белова.json", older);
        Json own = older;
        own["order_id"] = "ord-8";
        own["spreads"][0]["left"]["frames"][0]["filename"] = photo_name(7);
        core::write_json_atomic(tirage / "book_8_Ирина_Белова_ord-8.json", own);
        Json book = page;
        book["format"] = "21x21";
        book["spreads"][0]["left"]["frames"][0]["filename"] = photo_name(7);
        // The id ord-8 is the same in both passes, so the order is placed once; the blocked order
        // carries the theme in its id and is new each time.
        if (theme == "dark")
            lab.gallery_control(Json{
                {"action", "order"},
                {"token", token},
                {"order", Json{{"order_id", "ord-8"},
                               {"order_number", 8},
                               {"customer_name", "Ирина Белова"},
                               {"product_type", "book"},
                               {"book", book},
                               {"items", Json::array({Json{{"item_type", "book"}, {"filename", "Фотокнига"}}})}}}});
        // A poll of the timer's may be on its way: polls until both orders were walked.
        const QString blocked_id = QString::fromStdString("o-3-" + theme.toStdString());
        // The blocked order must be pending, while ord-8 may be processed or pending. At most 20
        // polls of up to 5 s each, with a new spy per round so that an earlier signal does not
        // count.
        for (int i = 0; i < 20 && !(tab->pending_orders().count(blocked_id) &&
                                    (tab->processed_orders().count("ord-8") || tab->pending_orders().count("ord-8")));
             ++i) {
            QSignalSpy polled(tab, &ui::GalleryTab::orders_poll_idle);
            tab->_sync_current_gallery_orders();
            bench::wait_for(polled, 5000);
        }
        bench::settle(300);
        // The space after the number keeps "Заказ 3 " from matching order 30.
        for (QPushButton* row : tab->findChildren<QPushButton*>())
            if (row->text().startsWith(QString("Заказ %1 ").arg(theme == "dark" ? 3 : 4))) {
                box_shot = shots + "/gallery_order_blocked_" + theme + ".png";
                row->click();
            }

        // The print run over them (its package stood in for): the box names
        // the order with two drafts.
        const fs::path templates = home.path() / "Шаблоны";
        fs::create_directories(templates);
        core::files::write_file_atomic(templates / "template_21x21.idml", "PK");
        ui::gallery_orders_services().templates_dir = [templates] { return templates; };
        // Writes a tiny file and returns only its path, the rest of the result left at its
        // defaults, so what the box says of the drafts does not come from the builder.
        ui::gallery_orders_services().build_all_books = [](const fs::path&, const fs::path&, const fs::path&,
                                                           const fs::path& out, const idml::PrintRunOptions&) {
            core::files::write_file_atomic(out, "PK");
            idml::PrintRunResult result;
            result.out_path = out;
            return result;
        };
        QSignalSpy built(tab, &ui::GalleryTab::idml_build_finished);
        box_shot = shots + "/gallery_print_run_two_drafts_" + theme + ".png";
        tab->_on_edit_in_indesign(QString::fromUtf8(GALLERY));
        bench::wait_for(built, 20000);
        // If no box took the name, the first box of the next pass would be saved under it.
        box_shot.clear();
        // Puts the real builder back, so the replacement lasts for this print run only.
        ui::gallery_orders_services().build_all_books = &idml::build_all_books;
    }
    return 0;
}
