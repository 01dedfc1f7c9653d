// Screenshots of the send dialog while an upload runs, in both themes: the
// dialog on its upload stage and the box that Esc and the window's close
// button bring up meanwhile ("Идёт отправка"). Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 2000x1200x24" bench_send_wait_shots <folder>
// (on the offscreen platform each window's own grab is saved instead).

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <filesystem>

#include "bench_shots.h"
#include "core/client_config.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "ui/order_send_dialog.h"
#include "ui/style.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
using core::Json;

namespace {

// Saves the modal box that `open` brings up on top of `behind` (the box
// alone, then both as the screen shows them), then closes it.
void shoot_box(const QString& box_file, const QString& both_file, QWidget& behind, const std::function<void()>& open)
{
    QTimer::singleShot(300, [&behind, box_file, both_file] {
        if (QWidget* box = QApplication::activeModalWidget(); box && box != &behind) {
            bench::shoot(*box, box_file, 300);
            if (QGuiApplication::platformName() == QLatin1String("xcb")) {
                const QRect area = behind.frameGeometry().united(box->frameGeometry());
                behind.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(both_file);
                std::printf("%s\n", qPrintable(both_file));
            }
            box->close();
        }
    });
    open();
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

    core::client_config::save_client_data(Json{{"client_id", "c-1"}, {"fio", "Тестовый Клиент"}});
    const fs::path order = *core::order_folder::create_order_folder();
    core::order_folder::set_current_order_folder(order.filename().string());
    om::save_manifest(
        order,
        Json{{"items",
              Json::array({Json{{"type", "photo"}, {"format", "10x15"}, {"quantity", 120}, {"total_price", 3000}}})},
             {"price_total", 3000}});

    // A lab that takes the chunks slowly: the upload waits on its third
    // chunk until it is stopped.
    ui::OrderSendServices services;
    services.load_balance = [](core::StopFlag) { return std::optional<Json>(Json{{"balance", 5000}}); };
    services.upload_order = [](const fs::path&, const Json&, const std::string&, const Json&,
                               const ui::UploadProgressFn& progress, core::StopFlag cancel) -> Json {
        progress("archive", 3221225472, 3221225472);
        progress("split", 1, 1);
        progress("upload", 2, 31);
        while (!core::stop_requested(cancel))
            QThread::msleep(20);
        throw core::uploader::UploadCancelled();
    };
    ui::order_send_services() = services;

    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        ui::style::apply_theme(app, theme);
        const QString tag = shots + "/" + theme + "_";
        ui::OrderSendDialog send(nullptr, order);
        send.order_name_edit->setText(QStringLiteral("Школа №3, выпуск"));
        send.show();
        send.btn_send->click();
        for (int i = 0; i < 100 && !send.status_label->text().startsWith(QStringLiteral("⬆️")); ++i)
            bench::settle(50);
        bench::shoot(send, tag + "send_uploading.png", 300);
        shoot_box(tag + "send_wait_box.png", tag + "send_wait_over_dialog.png", send, [&] {
            QCloseEvent close; // the window's close button
            QApplication::sendEvent(&send, &close);
        });
        bench::shoot(send, tag + "send_still_uploading.png", 200);
        // Only "Отмена" stops it; its box is closed as it comes.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&send] {
            if (QWidget* box = QApplication::activeModalWidget(); box && box != &send)
                box->close();
        });
        closer.start(100);
        send.btn_cancel->click();
        for (int i = 0; i < 100 && send.worker && send.worker->isRunning(); ++i)
            bench::settle(50);
        bench::settle(500);
    }
    return 0;
}
