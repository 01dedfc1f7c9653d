// Screenshots of the boxes of an unconfirmed send, in both themes: the send
// dialog's warning after a finish whose outcome is unknown, the review of an
// order from which a send found later was left out and of one that still
// holds an unconfirmed send, and the question when the window is closed
// meanwhile, and the send's failure box for a lab not reached and one that
// refused. Meant for a virtual display:
//   xvfb-run -a -s "-screen 0 2000x1200x24" bench_send_shots <folder>
// (on the offscreen platform each window's own grab is saved instead).

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>

#include "bench_shots.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/unconfirmed_send.h"
#include "ui/main_window.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_flow.h"
#include "ui/order_send_dialog.h"
#include "ui/style.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
using core::Json;

namespace {

// Saves the modal box that `open` brings up, then closes it with Esc's answer.
void shoot_box(const QString& file, const std::function<void()>& open)
{
    QTimer::singleShot(300, [file] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            bench::shoot(*box, file, 300);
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
    const fs::path books = core::order_folder::reset_work_books_folder();
    for (const char* name : {"001-00.jpg", "001-01.jpg"})
        bench::write_photo(books / name, 40, 600, 600);
    const Json record{{"format", "26x26"},      {"package", "minimal"}, {"lamination_type", "matte"},
                      {"spread_type", "matte"}, {"material", "1mm"},    {"books_count", 1},
                      {"spreads_count", 1},     {"unit_price", 3000},   {"total_price", 3000}};
    if (!om::add_book_batch(order, books, record, "shots-run").ok)
        return 1;
    ui::shell_services() = ui::ShellServices{}; // no lab calls, no later pages

    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        ui::style::apply_theme(app, theme);
        const QString tag = shots + "/" + theme + "_";

        const QString found = QStringLiteral("\u2139\uFE0F Заказ №10010 уже получен лабораторией: его позиции "
                                             "убраны из этого заказа.");
        const QString unconfirmed = QStringLiteral("\u26A0\uFE0F Лаборатория не подтвердила получение прежней "
                                                   "отправки этого заказа: её позиции будут отправлены ещё раз.");
        // An earlier send found while a later one is still unconfirmed: both lines.
        const QString notes[] = {found, unconfirmed, found + QLatin1Char('\n') + unconfirmed};
        const char* names[] = {"review_found", "review_unconfirmed", "review_found_and_unconfirmed"};
        for (int i = 0; i < 3; ++i) {
            ui::OrderCalcDialog review(nullptr, order, nullptr, notes[i]);
            review.show();
            bench::shoot(review, tag + names[i] + ".png", 400);
        }

        {
            ui::OrderSendDialog send(nullptr, order);
            send.show();
            bench::settle(200);
            shoot_box(tag + "send_unconfirmed.png", [&] {
                // The text the worker hands over, as the failure reaches the user.
                using Kind = core::uploader::SendError::Kind;
                const core::uploader::SendError late(Kind::no_answer, "/api/upload/finish: сервер не ответил за 30 с",
                                                     "сервер не ответил за 30 с");
                send._on_unconfirmed(ui::upload_failure_text(late), true);
            });
            bench::shoot(send, tag + "send_dialog_unconfirmed.png", 200);
        }

        {
            // A send that did not reach the lab, and one the lab refused.
            using Kind = core::uploader::SendError::Kind;
            ui::OrderSendDialog send(nullptr, order);
            send.show();
            bench::settle(200);
            shoot_box(tag + "send_not_reached.png", [&] {
                send._on_error(ui::upload_failure_text(core::uploader::SendError(
                    Kind::no_connection, "не удалось соединиться с сервером", "не удалось соединиться с сервером")));
            });
            shoot_box(tag + "send_refused.png", [&] {
                send._on_error(ui::upload_failure_text(
                    core::uploader::SendError(Kind::server_error, "/api/upload/init: HTTP 400: Клиент заблокирован",
                                              "Клиент заблокирован", 400)));
            });
        }

        {
            ui::MainWindow window;
            window.setWindowState(Qt::WindowNoState);
            window.resize(1400, 850);
            window.show();
            window.order_flow()->kept_send().keep(core::unconfirmed_send::attempt_of(
                order, Json("c-1"), om::load_manifest(order), "a.zip", std::chrono::system_clock::now()));
            shoot_box(tag + "close_question.png", [&] { window.close(); });
            window.order_flow()->kept_send().clear();
        }
    }
    return 0;
}
