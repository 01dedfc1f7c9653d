#include <QtTest>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QPushButton>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include "core/balance.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/order_batch.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/orders_history.h"
#include "core/unconfirmed_send.h"
#include "core/stdout_capture.h"
#include "core/uploader.h"
#include "lab_send.h"
#include "order_test_helpers.h"
#include "temp_home.h"
#include "test_files.h"
#include "ui/main_window.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_flow.h"
#include "ui/order_send_dialog.h"
#include "ui/orders_tab.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"
#include "ui/step_dialog.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
namespace of = core::order_folder;
using core::Json;
using ui::MainWindow;
using ui::OrderCalcDialog;
using ui::OrderSendDialog;

namespace ui {
// Sets the photobook tab's print run up the way intake leaves it.
struct RenameTabTestAccess {
    static RenameTab::Mode& mode(RenameTab& tab) { return tab._mode; }
    static std::optional<QString>& batch_id(RenameTab& tab) { return tab._batch_id; }
    static std::optional<fs::path>& target(RenameTab& tab) { return tab._target_folder; }
};
} // namespace ui
using Access = ui::RenameTabTestAccess;
using Mode = ui::RenameTab::Mode;

namespace {

const char* const BATCH_ID = "5b1f8a3e-4c2d-4e6f-9a0b-1c2d3e4f5a6b";

// Every section of the review as "[title]" and its lines.
QStringList review_texts(const OrderCalcDialog& dialog)
{
    QStringList out;
    for (const QGroupBox* box : dialog.findChildren<QGroupBox*>()) {
        out << "[" + box->title() + "]";
        for (const QLabel* label : box->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            out << label->text();
    }
    out << dialog.total_label->text();
    return out;
}

} // namespace

class TestOrderFlow final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;
    std::string _client_id;
    std::unique_ptr<TempHome> _home;
    std::unique_ptr<MainWindow> _window;
    QList<ui::prompt::BoxRequest> _boxes;
    QList<int> _answers; // scripted box answers, first in first out
    std::atomic<int> _balance_calls{0};
    std::function<std::optional<Json>()> _balance; // the window's balance (worker thread)

    // Drives the modal dialogs: each tick acts on the one in view.
    QTimer _driver;
    std::function<void(OrderCalcDialog*)> _on_review;
    std::function<void(OrderSendDialog*)> _on_send;
    std::function<void(OrderSendDialog*)> _on_failed; // once per failed attempt
    int _failures_seen = 0;
    QPointer<OrderCalcDialog> _review_seen;
    QPointer<OrderSendDialog> _send_seen;
    int _reviews_opened = 0;
    int _sends_opened = 0;
    QStringList _review;
    QString _summary;

    // The stages of the upload, each held until the send dialog shows it.
    std::mutex _stage_mutex;
    std::string _stage_now;
    QSemaphore _stage_shown;
    QStringList _stage_texts;

    fs::path _order;

    void make_order()
    {
        _order = *of::create_order_folder();
        of::set_current_order_folder(_order.filename().string());
        const fs::path books = of::reset_work_books_folder();
        for (const char* name : {"001-00.jpg", "001-01.jpg", "001-02.jpg", "002-00.jpg", "002-01.jpg"}) {
            std::string bytes(20000, '\0');
            for (char& c : bytes)
                c = static_cast<char>(QRandomGenerator::global()->bounded(256));
            core::files::write_file_in_place(books / name, bytes);
        }
        const Json record{{"format", "21x21"},      {"package", "medium"}, {"lamination_type", "glossy"},
                          {"spread_type", "matte"}, {"material", "1mm"},   {"books_count", 2},
                          {"spreads_count", 3},     {"unit_price", 1900},  {"total_price", 5550}};
        const om::BatchResult added = om::add_book_batch(_order, books, record, BATCH_ID);
        QVERIFY2(added.ok, added.message.c_str());
        // The photobook tab shows that print run.
        Access::mode(*_window->rename_tab) = Mode::view;
        Access::batch_id(*_window->rename_tab) = QString(BATCH_ID);
        Access::target(*_window->rename_tab) = books;
    }

    // A batch of photo prints, canvases or the big upload in the order
    // folder as its hand-over leaves it, always of one format: batch `n`
    // holds `photo` (its items share "folder_name" with every other batch
    // of the kind). Returns the batch folder's name.
    std::string add_print_batch(const QString& kind, int n, const std::string& photo)
    {
        if (_order.empty()) {
            _order = *of::create_order_folder();
            of::set_current_order_folder(_order.filename().string());
        }
        const std::string num = "00" + std::to_string(n);
        std::string folder;
        std::string sub;
        Json items = Json::array();
        if (kind == "photo") {
            folder = "photo_" + num;
            sub = "10x15 фото";
            items.push_back(Json{{"type", "photo"},
                                 {"folder_name", sub},
                                 {"format", "10x15"},
                                 {"quantity", 1},
                                 {"unit_price", 25},
                                 {"total_price", 25 * n},
                                 {"batch_folder", folder}});
        } else if (kind == "canvas") {
            folder = "canvas_" + num;
            sub = "A4";
            items.push_back(Json{{"type", "canvas"},
                                 {"folder_name", sub},
                                 {"format", "A4"},
                                 {"quantity", 1},
                                 {"unit_price", 1500},
                                 {"total_price", 1500 * n},
                                 {"batch_folder", folder}});
        } else {
            folder = "big_order_" + num;
            sub = "10x15";
            items.push_back(Json{{"type", "photo"},
                                 {"folder_name", sub},
                                 {"format", "10x15"},
                                 {"package_index", "1"},
                                 {"quantity", 1},
                                 {"unit_price", 25},
                                 {"total_price", 25 * n},
                                 {"batch_folder", folder}});
        }
        const std::string name = kind == "big upload" ? "1_" + photo : photo;
        std::string bytes(20000, '\0');
        for (char& c : bytes)
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        fs::create_directories(_order / folder / fs::u8path(sub));
        core::files::write_file_in_place(_order / folder / fs::u8path(sub) / fs::u8path(name), bytes);
        if (!om::append_items(_order, items, 0))
            qFatal("manifest not written");
        return folder;
    }

    // Runs the flow and waits for its end; the result is whether it sent.
    bool run_flow()
    {
        std::optional<bool> sent;
        _window->_open_order_flow([&](bool s) { sent = s; });
        if (!QTest::qWaitFor([&] { return sent.has_value(); }, 60000))
            qFatal("the order flow did not end");
        return *sent;
    }

    // Wraps the real upload: each new stage waits until the dialog shows it.
    void hold_each_stage()
    {
        ui::order_send_services().upload_order = [this](const fs::path& folder, const Json& client_id,
                                                        const std::string& fio, const Json& info,
                                                        const ui::UploadProgressFn& progress, core::StopFlag cancel) {
            return core::uploader::upload_order_from_folder(
                folder, client_id, fio, info,
                [&](const std::string& stage, std::int64_t done, std::int64_t total) {
                    bool first = false;
                    {
                        std::lock_guard lock(_stage_mutex);
                        first = stage != _stage_now;
                        _stage_now = stage;
                    }
                    progress(stage, done, total);
                    if (first)
                        _stage_shown.tryAcquire(1, 10000);
                },
                4096, // several chunks for a small order
                cancel);
        };
    }

    // The real upload in chunks of 4 KiB, with a short wait for the finish
    // answer; `on_progress` sees each report first, on the upload's thread.
    void real_upload(std::function<void(const std::string&, std::int64_t)> on_progress = {},
                     std::chrono::seconds finish_timeout = std::chrono::seconds(1))
    {
        ui::order_send_services().upload_order =
            [on_progress, finish_timeout](const fs::path& folder, const Json& client_id, const std::string& fio,
                                          const Json& info, const ui::UploadProgressFn& progress,
                                          core::StopFlag cancel) {
                return core::uploader::upload_order_from_folder(
                    folder, client_id, fio, info,
                    [&](const std::string& stage, std::int64_t done, std::int64_t total) {
                        if (on_progress)
                            on_progress(stage, done);
                        progress(stage, done, total);
                    },
                    4096, cancel, finish_timeout);
            };
    }

    // A second print run joins the order (book_002, 3 000 ₽).
    void add_second_batch()
    {
        const fs::path books = of::reset_work_books_folder();
        core::files::write_file_in_place(books / "001-00.jpg", std::string(30000, 'b'));
        core::files::write_file_in_place(books / "001-01.jpg", std::string(30000, 'c'));
        const Json record{{"format", "26x26"},      {"package", "minimal"}, {"lamination_type", "matte"},
                          {"spread_type", "matte"}, {"material", "1mm"},    {"books_count", 1},
                          {"spreads_count", 1},     {"unit_price", 3000},   {"total_price", 3000}};
        const om::BatchResult added = om::add_book_batch(_order, books, record, "second-run");
        QVERIFY2(added.ok, added.message.c_str());
    }

    // The lab records the next finish only after `ms`: later than the
    // client waits for its answer (LATE_FINISH_WAIT, long enough to connect
    // on a busy machine).
    static constexpr std::chrono::seconds LATE_FINISH_WAIT{3};
    void record_finish_late(int ms = 6000)
    {
        _lab.add_fault({{"path", "/api/upload/finish"}, {"process", true}, {"delay_ms", ms}, {"times", 1}});
    }

    QStringList box_titles() const
    {
        QStringList out;
        for (const auto& box : _boxes)
            out << box.title;
        return out;
    }

    // The orders the stand-in recorded for the account during this test.
    // The send the window's order flow keeps while its outcome is unknown.
    const std::optional<core::unconfirmed_send::Attempt>& kept() const
    {
        return _window->order_flow()->kept_send().attempt();
    }

    int lab_orders() const
    {
        const auto accounts = core::read_json_file(_lab.state_dir() / "accounts.json");
        const Json& account = (*accounts)["accounts"][_client_id];
        return (account.contains("orders") ? static_cast<int>(account["orders"].size()) : 0) - _orders_before;
    }
    int _orders_before = 0;

    // Every file below the folder with its size.
    static QStringList tree_of(const fs::path& folder)
    {
        QStringList out;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            out << QString::fromStdString(e.path().lexically_relative(folder).string()) + " " +
                       QString::number(e.is_regular_file() ? qint64(e.file_size()) : -1);
        out.sort();
        return out;
    }

    void watch_stage(OrderSendDialog* dialog)
    {
        static const std::map<std::string, QString> prefixes = {{"archive", "📦 Архивация: "},
                                                                {"split", "✂️ Разбивка: "},
                                                                {"upload", "⬆️ Загрузка "},
                                                                {"finish", "🔄 Финализация..."}};
        std::lock_guard lock(_stage_mutex);
        auto it = prefixes.find(_stage_now);
        if (it == prefixes.end())
            return;
        const QString text = dialog->status_label->text();
        if (text.startsWith(it->second) && (_stage_texts.isEmpty() || _stage_texts.back() != text)) {
            const bool new_stage = _stage_texts.isEmpty() || !_stage_texts.back().startsWith(it->second);
            _stage_texts << text;
            if (new_stage)
                _stage_shown.release();
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(_lab.start(), _lab.error());
        _client_id = _lab.register_account();
        _driver.setInterval(5);
        connect(&_driver, &QTimer::timeout, this, [this] {
            if (auto* review = find_top<OrderCalcDialog>(); review && review != _review_seen) {
                _review_seen = review;
                ++_reviews_opened;
                _review = review_texts(*review);
                if (_on_review)
                    _on_review(review);
                return;
            }
            if (auto* send = find_top<OrderSendDialog>()) {
                if (send != _send_seen) {
                    _send_seen = send;
                    ++_sends_opened;
                    _summary = send->info_label->text();
                    if (_on_send)
                        _on_send(send);
                    return;
                }
                watch_stage(send);
                if (send->btn_send->isEnabled() && send->btn_send->text() == "📤 Повторить" &&
                    send->property("failures_handled").toInt() == 0) {
                    send->setProperty("failures_handled", 1);
                    ++_failures_seen;
                    if (_on_failed)
                        _on_failed(send);
                }
            }
        });
    }

    void init()
    {
        _order.clear();
        _home = std::make_unique<TempHome>();
        _lab.install();
        _lab.reset();
        _lab.set_account(Json{{"client_id", _client_id}, {"balance", 100000}, {"status", "regular"}});
        core::client_config::save_client_data(Json{{"client_id", _client_id},
                                                   {"fio", "Тестовый Клиент"},
                                                   {"phone", "+79001234567"},
                                                   {"email", "test@example.org"},
                                                   {"address", "Москва"},
                                                   {"registered_at", "2026-12-21"}});
        _boxes.clear();
        _answers.clear();
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return _answers.isEmpty() ? 0 : _answers.takeFirst();
        });
        _balance_calls = 0;
        _balance = [] { return core::balance::load_balance(); };
        ui::ShellServices s;
        s.load_balance = [this](core::StopFlag) {
            ++_balance_calls;
            return _balance();
        };
        ui::shell_services() = s;
        ui::order_send_services() = ui::default_order_send_services();
        _stage_now.clear();
        _stage_texts.clear();
        _stage_shown.tryAcquire(_stage_shown.available());
        _review.clear();
        _summary.clear();
        _on_review = [](OrderCalcDialog* d) { d->btn_send->click(); };
        _on_send = [](OrderSendDialog* d) { d->btn_send->click(); };
        _on_failed = {};
        _failures_seen = 0;
        _reviews_opened = 0;
        _sends_opened = 0;

        _orders_before = 0;
        _orders_before = lab_orders();
        open_window();
        _balance_calls = 0;
        _driver.start();
    }

    // A new main window, as a start of the program makes it. The orders page
    // asks for the history once soon after: that request has come and gone
    // before a test plants history faults of its own.
    void open_window()
    {
        _window = std::make_unique<MainWindow>();
        QTRY_VERIFY(!_window->balance_request_running());
        const auto history_asked = [this] {
            for (const Json& entry : _lab.requests())
                if (entry["path"] == "/api/my-orders")
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(history_asked(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(_window->orders_tab && !_window->orders_tab->sync_running(), 20000);
    }

    void cleanup()
    {
        _driver.stop();
        _stage_shown.release(100);
        _window.reset();
        // The window's jobs (an orders sync among them) read the data folder:
        // all have ended before the next row points HOME elsewhere.
        for (const ui::jobs::Pool pool : {ui::jobs::Pool::network, ui::jobs::Pool::disk, ui::jobs::Pool::images})
            QTRY_COMPARE_WITH_TIMEOUT(ui::jobs::pool(pool)->activeThreadCount(), 0, 60000);
        ui::prompt::set_box_script({});
        ui::shell_services() = ui::default_shell_services();
        ui::order_send_services() = ui::default_order_send_services();
        _home.reset();
    }

    // ---- end to end against the stand-in

    void a_photobook_order_is_reviewed_and_sent()
    {
        make_order();
        hold_each_stage();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Школа №3");
            d->btn_send->click();
        };

        QVERIFY(run_flow());

        QCOMPARE(_review, (QStringList{"[📚 Фотокниги]",
                                       "<b>• 21x21 × 2 книги (3 разворотов) — 5 550 ₽</b>",
                                       "&nbsp;&nbsp;&nbsp;&nbsp;Пакет: Средний<br>&nbsp;&nbsp;&nbsp;&nbsp;"
                                       "Развороты: Матовая<br>&nbsp;&nbsp;&nbsp;&nbsp;Ламинация: Глянцевая<br>"
                                       "&nbsp;&nbsp;&nbsp;&nbsp;Прослойка: 1 мм",
                                       "ИТОГО: 5 550 ₽"}));
        QVERIFY2(_summary.startsWith("<b>Клиент:</b> Тестовый Клиент<br><b>Позиций:</b> 1 (книг: 2, фото: 0, "
                                     "холстов: 0)<br><b>Размер:</b> 0.1 МБ<br><b>Сумма:</b> 5550 руб"),
                 qPrintable(_summary));

        // Every stage was on screen, in order.
        QStringList stages;
        for (const QString& t : _stage_texts)
            stages << t.section(' ', 0, 0);
        stages.removeDuplicates();
        QCOMPARE(stages, (QStringList{"📦", "✂️", "⬆️", "🔄"}));
        const QString first_chunk = _stage_texts.filter("⬆️").front();
        QVERIFY2(first_chunk.startsWith("⬆️ Загрузка 1 из ") && first_chunk.section(' ', -1).toInt() > 1,
                 qPrintable(first_chunk));

        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Отправлено"));
        QVERIFY2(QRegularExpression("^Заказ успешно отправлен!\n\nНомер заказа: \\d+\nРазмер: \\d+(\\.\\d)? КБ$")
                     .match(_boxes[0].text)
                     .hasMatch(),
                 qPrintable(_boxes[0].text));

        QVERIFY(!fs::exists(_order));
        QVERIFY(!of::get_current_order_folder());
        QVERIFY(!fs::exists(of::get_orders_root() / "current.txt"));
        // The photobook tab let go of the run that was sent.
        QCOMPARE(_window->rename_tab->mode(), Mode::idle);
        QVERIFY(!_window->rename_tab->batch_id());
        // Before the send and after it: the corner was refreshed.
        QTRY_COMPARE(_balance_calls.load(), 2);

        // The lab has the order with its name and total.
        const Json log = _lab.requests();
        std::string finish;
        for (const Json& entry : log)
            if (entry["path"] == "/api/upload/finish")
                finish = LabServerFixture::body_of(entry);
        const Json payload = Json::parse(finish);
        QCOMPARE(payload["order_name"], Json("Школа №3"));
        QCOMPARE(payload["price_total"], Json(5550));
        QCOMPARE(payload["items"][0]["folder_name"], Json("book_001"));
    }

    void a_failed_upload_keeps_the_order_and_offers_a_retry()
    {
        make_order();
        _lab.add_fault({{"path", "/api/upload/chunk"},
                        {"status", 500},
                        {"body", R"({"detail":"Сервер перегружен"})"},
                        {"times", 1}});
        QString after_failure;
        _on_failed = [&](OrderSendDialog* d) {
            after_failure = d->status_label->text();
            QVERIFY(fs::exists(om::manifest_path(_order)));
            QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
            d->btn_send->click(); // "📤 Повторить"
        };
        QVERIFY(run_flow());
        QCOMPARE(_failures_seen, 1);
        QCOMPARE(after_failure, QString("❌ Ошибка отправки"));
        QCOMPARE(_boxes.size(), 2);
        QCOMPARE(box_line(_boxes[0]), QString("critical|Ошибка отправки|Не удалось отправить заказ:\n\n"
                                              "Сервер лаборатории ответил ошибкой (код 500): Сервер перегружен"));
        QCOMPARE(_boxes[1].title, QString("Отправлено"));
        QVERIFY(!fs::exists(_order));
        QCOMPARE(_window->rename_tab->mode(), Mode::idle);
        QCOMPARE(lab_orders(), 1);
    }

    // Each failed attempt reaches the box in the words of its kind alone (no
    // markup, JSON or English), its technical text reaches the error stream,
    // the order stays as it was, and the retry sends it once.
    void a_failed_send_is_told_by_its_kind_and_goes_once_on_retry_data()
    {
        QTest::addColumn<QStringList>("faults"); // one per failing attempt; "unreachable": no lab at init
        QTest::addColumn<QStringList>("told");   // the start of each box's reason
        QTest::addColumn<QStringList>("logged"); // the start of each error-stream line
        const QString log = "[order_send] отправка не удалась: ";
        auto fault = [](const Json& f) { return QString::fromStdString(f.dump()); };
        const QString markup = fault({{"path", "/api/upload/init"},
                                      {"times", 1},
                                      {"status", 502},
                                      {"content_type", "text/html"},
                                      {"body", "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>"}});
        QTest::newRow("lab not reached at init")
            << QStringList{"unreachable"} << QStringList{"Нет связи с лабораторией: сервер не принимает соединения"}
            << QStringList{log + "сервер не принимает соединения"};
        QTest::newRow("init refused with a page of markup")
            << QStringList{markup} << QStringList{"Сервер лаборатории ответил ошибкой (код 502)."}
            << QStringList{log + "/api/upload/init: HTTP 502: <!DOCTYPE html>"};
        QTest::newRow("a chunk's answer cut off")
            << QStringList{fault({{"path", "/api/upload/chunk"},
                                  {"times", 1},
                                  {"status", 200},
                                  {"body", "{\"ok\": true}"},
                                  {"drop_after", 3}})}
            << QStringList{"Ответ лаборатории не получен: ответ сервера прервался: "}
            << QStringList{log + "Network error: ответ сервера прервался: "};
        QTest::newRow("not reached, then refused with a detail")
            << QStringList{"unreachable", fault({{"path", "/api/upload/init"},
                                                 {"times", 1},
                                                 {"status", 503},
                                                 {"body", "{\"detail\": \"Нет мест\"}"}})}
            << QStringList{"Нет связи с лабораторией: ", "Сервер лаборатории ответил ошибкой (код 503): Нет мест"}
            << QStringList{log + "сервер не принимает соединения", log + "/api/upload/init: HTTP 503: Нет мест"};
    }
    void a_failed_send_is_told_by_its_kind_and_goes_once_on_retry()
    {
        QFETCH(QStringList, faults);
        QFETCH(QStringList, told);
        QFETCH(QStringList, logged);
        make_order();
        const QStringList files = tree_of(_order);
        core::http::ServerSettings unreachable = _lab.settings();
        unreachable.lab_base_url = "https://127.0.0.1:1"; // nothing listens there
        // The attempt's fault; "unreachable" takes the lab away once the
        // archive is cut, just before init.
        std::atomic<bool> lab_gone_at_init{false};
        auto arm = [&](const QString& fault) {
            if (fault == "unreachable")
                lab_gone_at_init = true;
            else
                _lab.add_fault(Json::parse(fault.toStdString()));
        };
        real_upload([&](const std::string& stage, std::int64_t) {
            if (stage == "split" && lab_gone_at_init.exchange(false))
                core::http::set_server_settings_override(unreachable);
        });
        QStringList trees;
        QList<std::optional<fs::path>> pointers;
        _on_failed = [&](OrderSendDialog* d) {
            trees << tree_of(_order).join('\n');
            pointers << of::get_current_order_folder();
            _lab.install();
            if (_failures_seen < faults.size())
                arm(faults[_failures_seen]);
            d->btn_send->click(); // "📤 Повторить"
            d->setProperty("failures_handled", 0);
        };
        arm(faults[0]);
        StderrCapture err;
        const bool sent = run_flow();
        const QString lines = QString::fromStdString(err.text());
        _lab.install();
        QVERIFY(sent);
        QCOMPARE(_failures_seen, faults.size());
        QCOMPARE(_boxes.size(), faults.size() + 1);
        for (int i = 0; i < faults.size(); ++i) {
            const QString text = box_line(_boxes[i]);
            const QString head = "critical|Ошибка отправки|Не удалось отправить заказ:\n\n";
            QVERIFY2(text.startsWith(head + told[i]), qPrintable(text));
            QVERIFY2(!_boxes[i].text.contains(QRegularExpression("[A-Za-z<>{}]")), qPrintable(text));
            QVERIFY2(lines.contains("\n" + logged[i]) || lines.startsWith(logged[i]), qPrintable(lines));
            QCOMPARE(trees[i], files.join('\n'));
            QCOMPARE(pointers[i], std::optional<fs::path>(_order));
        }
        QCOMPARE(_boxes.back().title, QString("Отправлено"));
        QCOMPARE(lab_orders(), 1);
        int finishes = 0;
        for (const Json& entry : _lab.requests())
            finishes += entry["path"] == "/api/upload/finish";
        QCOMPARE(finishes, 1);
        QVERIFY(!fs::exists(_order));
    }

    // A finish answered with null: the lab recorded nothing, the order
    // stays and the user learns that the lab may have it.
    void a_finish_answering_null_keeps_the_order()
    {
        make_order();
        const QStringList files = tree_of(_order);
        _lab.add_fault({{"path", "/api/upload/finish"}, {"status", 200}, {"body", "null"}, {"times", 1}});
        // A name of its own: the history must not take an earlier test's order for it.
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Без ответа");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QCOMPARE(_failures_seen, 1);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Заказ мог дойти до лаборатории"));
        QVERIFY2(_boxes[0].text.startsWith("Лаборатория не подтвердила получение заказа:\n\nОтвет лаборатории не "
                                           "удалось прочитать.\n\nВ истории заказов его пока нет"),
                 qPrintable(_boxes[0].text));
        // The kept order lasts as long as the program.
        QVERIFY2(_boxes[0].text.contains("Заказ сохранён до закрытия программы: после перезапуска его не будет."),
                 qPrintable(_boxes[0].text));
        QVERIFY(kept());
        QCOMPARE(tree_of(_order), files);
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
        QCOMPARE(_window->rename_tab->mode(), Mode::view);
        QCOMPARE(lab_orders(), 0);
    }

    // The lab records the order and its answer stalls past the time-out:
    // the history shows it, so it counts as sent, and the lab has it once.
    void a_recorded_finish_whose_answer_stalls_is_sent_once()
    {
        make_order();
        real_upload();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Ответ завис");
            d->btn_send->click();
        };
        _lab.add_fault(
            {{"path", "/api/upload/finish"}, {"process", true}, {"drop_after", 0}, {"stall_ms", 5000}, {"times", 1}});
        QVERIFY(run_flow());
        QCOMPARE(_failures_seen, 0);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Отправлено"));
        const Json recorded = lab_send::last_order(_lab);
        QVERIFY2(_boxes[0].text.startsWith("Заказ успешно отправлен!\n\nНомер заказа: " +
                                           QString::number(recorded.value("order_id", 0)) + "\n"),
                 qPrintable(_boxes[0].text));
        QCOMPARE(lab_orders(), 1);
        QVERIFY(!fs::exists(_order));
        QVERIFY(!of::get_current_order_folder());
    }

    // The lab records the order after the client gave up on the finish (its
    // time-out, or "Отмена" while it stalls): the repeat looks in the history
    // again, finds it there and sends nothing.
    void a_repeat_finds_a_late_recorded_order_data()
    {
        QTest::addColumn<bool>("esc");
        QTest::newRow("finish timed out") << false;
        QTest::newRow("Отмена during the finish") << true;
    }
    void a_repeat_finds_a_late_recorded_order()
    {
        QFETCH(bool, esc);
        // Only the repeat asks the history again.
        _window->order_flow()->recheck_interval = std::chrono::hours(1);
        make_order();
        real_upload({}, esc ? std::chrono::seconds(30) : LATE_FINISH_WAIT);
        record_finish_late();
        // The read before the upload and the look-up after the lost answer
        // see no order, however late the look-up comes on a busy machine (the
        // lab may have recorded it by then).
        _lab.add_fault({{"path", "/api/my-orders"}, {"status", 200}, {"body", R"({"orders":[]})"}, {"times", 2}});
        _on_send = [esc](OrderSendDialog* d) {
            d->order_name_edit->setText(esc ? "Записан поздно, Esc" : "Записан поздно");
            d->btn_send->click();
        };
        // "Отмена" once the finish request has reached the lab.
        QTimer presser;
        presser.setInterval(50);
        bool pressed = false;
        connect(&presser, &QTimer::timeout, this, [&] {
            OrderSendDialog* d = find_top<OrderSendDialog>();
            if (!esc || pressed || !d)
                return;
            for (const Json& entry : _lab.requests()) {
                if (entry["path"] == "/api/upload/finish") {
                    pressed = true;
                    d->btn_cancel->click();
                    return;
                }
            }
        });
        presser.start();
        // "Повторить" once the lab has the order.
        QPointer<OrderSendDialog> failed;
        _on_failed = [&](OrderSendDialog* d) { failed = d; };
        QTimer repeater;
        repeater.setInterval(20);
        connect(&repeater, &QTimer::timeout, this, [&] {
            if (failed && lab_orders() == 1) {
                failed->btn_send->click();
                failed = nullptr;
            }
        });
        repeater.start();
        QVERIFY(run_flow());
        QCOMPARE(lab_orders(), 1);
        QCOMPARE(box_titles(), (QStringList{"Заказ мог дойти до лаборатории", "Отправлено"}));
        QVERIFY2(_boxes[1].text.startsWith("Заказ успешно отправлен!\n\nНомер заказа: " +
                                           QString::number(lab_send::last_order(_lab).value("order_id", 0)) + "\n"),
                 qPrintable(_boxes[1].text));
        QVERIFY(!fs::exists(_order));
        QVERIFY(!of::get_current_order_folder());
        QVERIFY(!kept());
    }

    // The unconfirmed order turns up in the history before the next send:
    // its batch is left out (the review says so) and only the new one goes.
    void an_unconfirmed_batch_found_later_stays_out_of_the_next_order()
    {
        make_order();
        real_upload({}, LATE_FINISH_WAIT);
        record_finish_late();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Первая партия");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QTRY_COMPARE_WITH_TIMEOUT(lab_orders(), 1, 20000);
        const Json first = lab_send::last_order(_lab);

        add_second_batch();
        _on_failed = {};
        QString note;
        _on_review = [&](OrderCalcDialog* d) {
            note = d->note_label ? d->note_label->text() : QString();
            d->btn_send->click();
        };
        QVERIFY(run_flow());
        QCOMPARE(note, "ℹ️ Заказ №" + QString::number(first.value("order_id", 0)) +
                           " уже получен лабораторией: его позиции убраны из этого заказа.");
        QCOMPARE(_review.filter("21x21").size(), 0);
        QCOMPARE(lab_orders(), 2);
        const Json second = lab_send::last_order(_lab);
        QCOMPARE(second["items"].size(), std::size_t(1));
        QCOMPARE(second["items"][0]["folder_name"], Json("book_002"));
        QCOMPARE(second["price_total"], Json(3000));
        for (const QString& file : lab_send::archive_files(_lab, second))
            QVERIFY2(!file.contains("21x21"), qPrintable(file));
        QVERIFY(!fs::exists(_order));
        QVERIFY(!kept());
    }

    // Not in the history: the order goes again only after the question, and
    // its review says what it holds.
    void an_order_still_unconfirmed_asks_before_it_goes_again()
    {
        // The look-ups on their own would take the history faults below.
        _window->order_flow()->recheck_interval = std::chrono::hours(1);
        make_order();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Без подтверждения");
            d->btn_send->click();
        };
        _lab.add_fault({{"path", "/api/upload/finish"}, {"status", 200}, {"body", "null"}, {"times", 1}});
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QVERIFY(kept());
        _boxes.clear();
        const int reviews = _reviews_opened;

        _answers << 1; // "Нет"
        QVERIFY(!run_flow());
        QCOMPARE(box_titles(), QStringList{"Отправить заказ ещё раз?"});
        QCOMPARE(_reviews_opened, reviews);
        // It names the send it means: when it went and what it held.
        const QString at =
            QDateTime::fromMSecsSinceEpoch(
                std::chrono::duration_cast<std::chrono::milliseconds>(kept()->sent_at.time_since_epoch()).count())
                .toString("HH:mm");
        QCOMPARE(_boxes[0].text, "Отправка этого заказа в " + at +
                                     " не подтверждена лабораторией:\n• Фотокниги 21x21 — 2 шт\n\nВ истории заказов "
                                     "её пока нет, но лаборатория могла уже её получить. Проверьте вкладку «📊 Мои "
                                     "заказы».\n\nОтправить заказ ещё раз? Если он уже есть в лаборатории, появится "
                                     "второй такой же заказ и его стоимость спишется ещё раз.");
        QCOMPARE(_boxes[0].buttons[_boxes[0].default_index], QString("Нет"));
        // The history out of reach: the question says so.
        _boxes.clear();
        _lab.add_fault({{"path", "/api/my-orders"}, {"status", 503}, {"times", -1}});
        _answers << 1;
        QVERIFY(!run_flow());
        QCOMPARE(box_titles(), QStringList{"Отправить заказ ещё раз?"});
        QVERIFY2(_boxes[0].text.contains("Историю заказов сейчас проверить не удалось"), qPrintable(_boxes[0].text));
        _lab.reset();

        _boxes.clear();
        _on_failed = {};
        QString note;
        _on_review = [&](OrderCalcDialog* d) {
            note = d->note_label ? d->note_label->text() : QString();
            d->btn_send->click();
        };
        QVERIFY(run_flow()); // "Да", and no second question in the send dialog
        QCOMPARE(box_titles(), (QStringList{"Отправить заказ ещё раз?", "Отправлено"}));
        const QString warned = "\u26A0\uFE0F Лаборатория не подтвердила получение прежней отправки этого заказа: её "
                               "позиции будут отправлены ещё раз.";
        QCOMPARE(note, warned);
        QCOMPARE(lab_orders(), 1);
        QVERIFY(!kept());
    }

    // While the program runs the history is asked on its own: the order the
    // lab recorded late is settled as sent without another press.
    void a_late_recorded_order_is_found_on_its_own()
    {
        _window->order_flow()->recheck_interval = std::chrono::milliseconds(300);
        make_order();
        real_upload({}, LATE_FINISH_WAIT);
        record_finish_late();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Найден сам");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QVERIFY(_window->order_flow()->rechecking());
        QTRY_VERIFY_WITH_TIMEOUT(box_titles().contains("Отправлено"), 20000);
        QCOMPARE(lab_orders(), 1);
        QVERIFY(!fs::exists(_order));
        QVERIFY(!of::get_current_order_folder());
        QVERIFY(!kept());
        QCOMPARE(_window->rename_tab->mode(), Mode::idle); // its run went with the order
        QVERIFY(!_window->order_flow()->rechecking());
    }

    // A found send that empties the order is settled (the settle job's
    // core call, then the removal of what it set aside) while a hand-over
    // moves a batch in on another thread, the two started together many
    // times, until a deadline on a slow machine: the batch always ends in
    // the current order with its item, never in a folder the settle took
    // away.
    void a_settle_beside_a_hand_over_keeps_the_new_batch()
    {
        int faults = 0;
        int rounds = 0;
        QElapsedTimer clock;
        clock.start();
        for (; rounds < 200 && (rounds < 40 || clock.elapsed() < 15000); ++rounds) {
            const fs::path order = *of::current_or_new_order_folder();
            test_files::put(order / "photo_001" / "10x15" / "sent.jpg");
            const Json sent_item{{"id", "sent"},     {"type", "photo"},   {"format", "10x15"},          {"quantity", 1},
                                 {"unit_price", 25}, {"total_price", 25}, {"batch_folder", "photo_001"}};
            QVERIFY(om::append_items(order, Json::array({sent_item}), 25));
            const core::unconfirmed_send::Attempt sent = core::unconfirmed_send::attempt_of(
                order, Json("1"),
                Json{{"order_name", "Тест"}, {"price_total", 25}, {"items", Json::array({sent_item})}}, "Тест.zip",
                std::chrono::system_clock::now(), {"photo_001"});
            const fs::path staging = of::get_work_folder() / "staging";
            test_files::put(staging / "10x15" / "new.jpg");
            std::latch start(2);
            std::jthread hand_over([&] {
                Json items = Json::array({Json{{"id", "new"}, {"type", "photo"}, {"quantity", 1}, {"unit_price", 25}}});
                start.arrive_and_wait();
                core::order_batch::move_into_order(staging, core::order_batch::Kind::photo, items, 25);
            });
            start.arrive_and_wait();
            const core::unconfirmed_send::Settled settled =
                core::unconfirmed_send::settle(sent, std::nullopt, &sent, Json::object());
            for (const fs::path& folder : settled.folders) {
                std::error_code ec;
                fs::remove_all(folder, ec);
            }
            hand_over.join();
            const std::optional<fs::path> current = of::get_current_order_folder();
            const Json manifest = om::load_manifest(current);
            bool found = false;
            for (const Json& item : manifest["items"])
                found = found || (item["id"] == Json("new") &&
                                  fs::exists(*current / item["batch_folder"].get<std::string>() / "10x15" / "new.jpg"));
            if (!found)
                ++faults;
            if (current)
                QVERIFY(of::delete_order_folder(current));
            of::clear_current_order_folder();
            of::clear_work_folder();
        }
        QVERIFY2(faults == 0, qPrintable(QString("%1 of %2 rounds").arg(faults).arg(rounds)));
    }

    // A send of one batch stays unconfirmed, a second batch of the same
    // format joins the order, the lab records the first: the next send
    // takes exactly the first out and sends the second whole.
    void a_batch_added_after_an_unconfirmed_send_goes_next_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("10x15 prints") << "photo";
        QTest::newRow("canvases") << "canvas";
        QTest::newRow("big upload") << "big upload";
    }
    void a_batch_added_after_an_unconfirmed_send_goes_next()
    {
        QFETCH(QString, kind);
        const std::string first = add_print_batch(kind, 1, "IMG_4.JPG");
        real_upload({}, LATE_FINISH_WAIT);
        record_finish_late();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Первая партия");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QTRY_COMPARE_WITH_TIMEOUT(lab_orders(), 1, 20000);

        add_print_batch(kind, 2, "Печать 1.jpg");
        _on_failed = {};
        QStringList at_review;
        _on_review = [&](OrderCalcDialog* d) {
            at_review = tree_of(_order);
            d->btn_send->click();
        };
        QVERIFY(run_flow());
        QCOMPARE(lab_orders(), 2);
        // At the review the first batch had left the order, the second was whole.
        QVERIFY2(at_review.filter(QString::fromStdString(first)).isEmpty(), qPrintable(at_review.join(", ")));
        QVERIFY2(!at_review.filter("Печать 1.jpg").isEmpty(), qPrintable(at_review.join(", ")));
        const Json sent = lab_send::last_order(_lab);
        QCOMPARE(sent["items"].size(), std::size_t(1));
        QCOMPARE(sent["price_total"], Json(kind == "canvas" ? 3000 : 50));
        QCOMPARE(sent["items"][0]["total_price"], sent["price_total"]);
        const QStringList files = lab_send::archive_files(_lab, sent);
        QVERIFY2(files.filter("Печать 1.jpg").size() == 1, qPrintable(files.join(", ")));
        QVERIFY2(files.filter("IMG_4").isEmpty(), qPrintable(files.join(", ")));
        QVERIFY(!fs::exists(_order));
        QVERIFY(!kept());
    }

    // The send is unconfirmed, a batch joins, the repeat is unconfirmed too;
    // the lab turns out to have recorded the first send only. The next send
    // takes the first send's batch out and asks before the second's goes:
    // the print the lab has is never sent again.
    void a_first_send_found_after_an_unconfirmed_repeat_goes_once()
    {
        const std::string first = add_print_batch("photo", 1, "IMG_4.JPG");
        real_upload({}, LATE_FINISH_WAIT);
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Две отправки");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        // The lab records the first send but its answer is no answer, and
        // its history does not list it yet.
        _lab.add_fault(
            {{"path", "/api/upload/finish"}, {"process", true}, {"status", 200}, {"body", "null"}, {"times", 1}});
        _lab.add_fault({{"path", "/api/my-orders"}, {"status", 200}, {"body", R"({"orders":[]})"}});
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QCOMPARE(lab_orders(), 1);

        // A second batch of the same format; the repeat is not recorded.
        add_print_batch("photo", 2, "Печать 1.jpg");
        _lab.add_fault({{"path", "/api/upload/finish"}, {"status", 200}, {"body", "null"}, {"times", 1}});
        _answers << 0; // "Да": send again
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QCOMPARE(lab_orders(), 1);

        // The history lists the first send now.
        _lab.reset();
        _boxes.clear();
        _on_failed = {};
        _answers << 0; // "Да" for the second send, which the lab does not have
        QVERIFY(run_flow());
        QCOMPARE(box_titles(), (QStringList{"Отправить заказ ещё раз?", "Отправлено"}));
        QVERIFY2(!_boxes[0].text.contains("IMG_4") && _boxes[0].text.contains("Фотопечать 10x15 — 1 шт"),
                 qPrintable(_boxes[0].text));
        QCOMPARE(lab_orders(), 2);
        const Json sent = lab_send::last_order(_lab);
        const QStringList files = lab_send::archive_files(_lab, sent);
        QVERIFY2(files.filter("Печать 1.jpg").size() == 1, qPrintable(files.join(", ")));
        QVERIFY2(files.filter("IMG_4").isEmpty(), qPrintable(files.join(", ")));
        QCOMPARE(sent["price_total"], Json(50));
        QVERIFY(!fs::exists(_order / first));
        QVERIFY(!kept());
    }

    // The send dialog left open on "⚠ Заказ не подтверждён": the look-ups
    // run all the same and the dialog learns that the lab has the order.
    void an_open_send_dialog_learns_the_order_arrived()
    {
        _window->order_flow()->recheck_interval = std::chrono::milliseconds(300);
        add_print_batch("photo", 1, "IMG_4.JPG");
        real_upload({}, LATE_FINISH_WAIT);
        record_finish_late();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Окно открыто");
            d->btn_send->click();
        };
        std::optional<bool> sent;
        _window->_open_order_flow([&](bool s) { sent = s; });
        QTRY_VERIFY_WITH_TIMEOUT(sent.has_value(), 30000);
        QVERIFY(*sent);
        QCOMPARE(_failures_seen, 1); // it was unconfirmed first
        QCOMPARE(box_titles(), (QStringList{"Заказ мог дойти до лаборатории", "Отправлено"}));
        QCOMPARE(lab_orders(), 1);
        QVERIFY(!fs::exists(_order));
        QVERIFY(!kept());
    }

    // The orders page's own answer lists the kept send: it is settled at
    // once, without waiting for a look-up.
    void the_history_page_settles_the_kept_send()
    {
        _window->order_flow()->recheck_interval = std::chrono::hours(1);
        add_print_batch("canvas", 1, "a.jpg");
        real_upload({}, LATE_FINISH_WAIT);
        record_finish_late();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Из истории");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QTRY_COMPARE_WITH_TIMEOUT(lab_orders(), 1, 20000);
        QTRY_VERIFY(_window->orders_tab);
        QTRY_VERIFY(!_window->orders_tab->sync_running());
        _boxes.clear();
        _window->orders_tab->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!kept(), 20000);
        QCOMPARE(box_titles(), QStringList{"Отправлено"});
        QVERIFY(!fs::exists(_order));
        QVERIFY(!of::get_current_order_folder());
    }

    // Order X is confirmed; a moment later order Y of the same name and
    // total (one other 10x15 print, 25 ₽) loses its finish answer and the
    // lab has no record of it. The lab's history names no archive: X's entry
    // is never taken for Y, by the send's own look-up, the look-ups on their
    // own or the orders page, also when X went out before a restart. Y stays
    // in its order and goes again only after the question.
    void another_sends_entry_is_never_this_send_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("known"); // what tells X's entry apart
        QTest::newRow("X confirmed in this session") << "Тест"
                                                     << "confirmed";
        QTest::newRow("X confirmed before a restart") << "Тест"
                                                      << "restart";
        QTest::newRow("X in the cached history, after a restart") << "Тест"
                                                                  << "cache";
        QTest::newRow("unnamed orders, X before a restart") << ""
                                                            << "restart";
    }
    void another_sends_entry_is_never_this_send()
    {
        QFETCH(QString, name);
        QFETCH(QString, known);
        add_print_batch("photo", 1, "X.jpg");
        real_upload();
        _on_send = [name](OrderSendDialog* d) {
            d->order_name_edit->setText(name);
            d->btn_send->click();
        };
        QVERIFY(run_flow());
        const Json x = lab_send::last_order(_lab);
        QCOMPARE(x["price_total"], Json(25));
        // From now on the lab's history lists X without its archive's name.
        const Json entry{{"order_id", x["order_id"]},
                         {"order_name", name.isEmpty() ? Json(nullptr) : Json(name.toStdString())},
                         {"price_total", 25},
                         {"date", core::orders_history::_iso_utc(std::chrono::system_clock::now())}};
        const Json history{{"orders", Json::array({entry})}, {"total_orders", 1}};
        _lab.add_fault(
            {{"path", "/api/my-orders"}, {"status", 200}, {"body", core::dump_compact(history)}, {"times", -1}});
        const fs::path record =
            core::orders_history::user_dir(_client_id) / core::unconfirmed_send::SENT_ORDERS_FILENAME;
        QVERIFY(fs::exists(record));
        if (known != "confirmed") {
            _driver.stop();
            _window.reset();
            for (const ui::jobs::Pool pool : {ui::jobs::Pool::network, ui::jobs::Pool::disk})
                QTRY_COMPARE_WITH_TIMEOUT(ui::jobs::pool(pool)->activeThreadCount(), 0, 60000);
            if (known == "cache") {
                fs::remove(record);
                core::orders_history::sync_orders(_client_id);
            } else {
                fs::remove(core::orders_history::_history_path(_client_id));
            }
            _lab.reset();
            open_window();
            _lab.add_fault(
                {{"path", "/api/my-orders"}, {"status", 200}, {"body", core::dump_compact(history)}, {"times", -1}});
            if (known == "cache")
                fs::remove(record);
            else
                fs::remove(core::orders_history::_history_path(_client_id));
            _driver.start();
        }
        _window->order_flow()->recheck_interval = std::chrono::milliseconds(300);

        _order.clear();
        add_print_batch("photo", 1, "Y.jpg");
        const fs::path y = _order / "photo_001" / fs::u8path("10x15 фото") / "Y.jpg";
        _lab.add_fault({{"path", "/api/upload/finish"}, {"status", 200}, {"body", "null"}, {"times", 1}});
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        _boxes.clear();
        QVERIFY(!run_flow());
        QCOMPARE(box_titles(), QStringList{"Заказ мог дойти до лаборатории"});
        QVERIFY(kept());
        QSignalSpy rechecks(_window->order_flow(), &ui::OrderFlow::recheck_done);
        QVERIFY(rechecks.wait(20000));
        ui::settle_from_history(_window.get(), history["orders"]);
        QVERIFY(!_window->order_flow()->settle_waiting());
        QVERIFY(kept());
        QCOMPARE(box_titles(), QStringList{"Заказ мог дойти до лаборатории"});
        QVERIFY(fs::exists(y));
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
        QCOMPARE(lab_orders(), 1);

        // The next send asks first.
        _boxes.clear();
        _answers << 1; // "Нет"
        QVERIFY(!run_flow());
        QCOMPARE(box_titles(), QStringList{"Отправить заказ ещё раз?"});
        QVERIFY(fs::exists(y));
    }

    // Two computers of one account: the other one sends X ("Тест5", one
    // 10x15 print, 25 ₽) straight to the lab, then this one sends Y of the
    // same name and total and the finish answer is lost. The history lists
    // its entries without their archives' names and this install never saw
    // X, but the lab listed X before Y went out: Y is never taken for X. Its
    // print stays, the user is asked before it goes again, and X's number is
    // not recorded as this computer's.
    void another_computers_order_sent_just_before_is_never_this_send()
    {
        // The stand-in checks the history request as ever: a deviation is refused.
        core::http::Request deviating;
        deviating.url = _lab.base_url() + "/api/my-orders?client_id=" + _client_id + "&page=2";
        deviating.options.user_agent = core::orders_history::HISTORY_USER_AGENT;
        const core::http::Response refused = core::http::perform(deviating);
        QCOMPARE(refused.status, 400L);

        // X from the other computer, by the lab's protocol, from a folder
        // this install does not know.
        _order = _home->path() / "other computer" / "order_001";
        fs::create_directories(_order);
        add_print_batch("photo", 1, "X.jpg");
        const Json x_info{{"order_name", "Тест5"},
                          {"comment", nullptr},
                          {"price_total", 25},
                          {"items", om::load_manifest(_order)["items"]}};
        const Json x_answer =
            core::uploader::upload_order_from_folder(_order, Json(_client_id), "Тестовый Клиент", x_info);
        const std::string x_number = std::to_string(x_answer["order_id"].get<long long>());
        const Json x = lab_send::last_order(_lab);
        QCOMPARE(x["order_id"], x_answer["order_id"]);
        QCOMPARE(lab_orders(), 1);
        const Json cached = core::orders_history::load_cached_orders(_client_id);
        for (const Json& entry : cached["orders"])
            QVERIFY(entry["order_id"] != x_answer["order_id"]);

        // The history as the lab gives it: X without "filename". The first
        // history request reaches the stand-in's own checks and answer.
        Json listed = x;
        listed.erase("filename");
        const Json history{{"orders", Json::array({listed})}, {"total_orders", 1}, {"total_sum", 25}};
        _lab.add_fault({{"path", "/api/my-orders"}, {"process", true}, {"times", 1}});
        _lab.add_fault(
            {{"path", "/api/my-orders"}, {"status", 200}, {"body", core::dump_compact(history)}, {"times", -1}});
        _lab.add_fault({{"path", "/api/upload/finish"}, {"drop_after", 0}, {"times", 1}});
        _window->order_flow()->recheck_interval = std::chrono::milliseconds(300);
        const int requests_before = static_cast<int>(_lab.requests().size());

        // Y from this computer.
        _order.clear();
        add_print_batch("photo", 1, "Y.jpg");
        const fs::path y = _order / "photo_001" / fs::u8path("10x15 фото") / "Y.jpg";
        real_upload();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Тест5");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QCOMPARE(box_titles(), QStringList{"Заказ мог дойти до лаборатории"});
        QVERIFY(kept());
        const std::vector<std::string>& others = kept()->other_orders;
        QVERIFY(std::find(others.begin(), others.end(), x_number) != others.end());
        QVERIFY(fs::exists(y));
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
        const std::vector<std::string> ours = core::unconfirmed_send::sent_order_ids(Json(_client_id));
        QVERIFY(std::find(ours.begin(), ours.end(), x_number) == ours.end());
        QCOMPARE(lab_orders(), 1);

        // The history was read before the upload began.
        const Json log = _lab.requests();
        int read_at = -1;
        int init_at = -1;
        for (int i = requests_before; i < static_cast<int>(log.size()); ++i) {
            if (log[i]["path"] == "/api/my-orders" && read_at < 0)
                read_at = i;
            if (log[i]["path"] == "/api/upload/init" && init_at < 0)
                init_at = i;
        }
        QVERIFY(read_at >= 0 && init_at > read_at);

        // The re-checks of the kept send leave X aside too.
        QSignalSpy rechecks(_window->order_flow(), &ui::OrderFlow::recheck_done);
        QVERIFY(rechecks.wait(20000));
        QVERIFY(kept());
        QCOMPARE(box_titles(), QStringList{"Заказ мог дойти до лаборатории"});
        QVERIFY(fs::exists(y));

        // The next send asks first; "Нет" keeps everything.
        _boxes.clear();
        _answers << 1; // "Нет"
        QVERIFY(!run_flow());
        QCOMPARE(box_titles(), QStringList{"Отправить заказ ещё раз?"});
        QVERIFY(fs::exists(y));
        QVERIFY(kept());
        QCOMPARE(lab_orders(), 1);
        const std::vector<std::string> still = core::unconfirmed_send::sent_order_ids(Json(_client_id));
        QVERIFY(std::find(still.begin(), still.end(), x_number) == still.end());
    }

    // The orders page's history lists the kept send while a batch is handed
    // over into its order (the window-modal step is up): the settle waits
    // for the hand-over, then takes out only the sent batch and leaves the
    // new one and the current order.
    void the_history_page_waits_for_a_hand_over()
    {
        _window->order_flow()->recheck_interval = std::chrono::hours(1);
        const std::string first = add_print_batch("photo", 1, "IMG_4.JPG");
        real_upload({}, LATE_FINISH_WAIT);
        record_finish_late();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Во время передачи");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QTRY_COMPARE_WITH_TIMEOUT(lab_orders(), 1, 20000);
        const std::optional<Json> history = core::orders_history::fetch_from_server(_client_id);
        QVERIFY(history);

        ui::StepDialog step;
        step.open(_window.get(), "Сохранение партии в заказ...", "Заказ", 0);
        QTRY_COMPARE(QApplication::activeModalWidget(), static_cast<QWidget*>(step.dialog()));
        _boxes.clear();
        ui::settle_from_history(_window->orders_tab, (*history)["orders"]);
        QVERIFY(kept());
        QVERIFY(fs::exists(_order / first));
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
        QVERIFY(_window->order_flow()->settle_waiting());
        // The hand-over's batch joins the order, then its step ends.
        add_print_batch("photo", 2, "Печать 1.jpg");
        step.close();

        QTRY_VERIFY_WITH_TIMEOUT(!kept(), 20000);
        QCOMPARE(box_titles(), QStringList{"Заказ получен"});
        QVERIFY(!fs::exists(_order / first));
        QVERIFY(fs::exists(_order / "photo_002" / fs::u8path("10x15 фото") / fs::u8path("Печать 1.jpg")));
        QCOMPARE(om::load_manifest(_order)["items"].size(), std::size_t(1));
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
    }

    // The orders page finds the kept send while a run is under way and the
    // run's own look-up misses: the run uses that find first, whether it came
    // during the look-up, the question or the review, and the order reaches
    // the lab once.
    void a_find_held_during_a_run_is_used_first_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("during the run's look-up") << "look-up";
        QTest::newRow("while the question is up") << "question";
        QTest::newRow("while the review is up") << "review";
    }
    void a_find_held_during_a_run_is_used_first()
    {
        QFETCH(QString, when);
        _window->order_flow()->recheck_interval = std::chrono::hours(1);
        add_print_batch("photo", 1, "IMG_4.JPG");
        real_upload({}, LATE_FINISH_WAIT);
        record_finish_late();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Найден страницей");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QTRY_COMPARE_WITH_TIMEOUT(lab_orders(), 1, 20000);
        const std::optional<Json> history = core::orders_history::fetch_from_server(_client_id);
        QVERIFY(history);
        // From now on the run's own look-ups see no order.
        _lab.add_fault({{"path", "/api/my-orders"}, {"status", 200}, {"body", R"({"orders":[]})"}, {"times", -1}});
        _on_failed = {};
        _boxes.clear();
        const auto page_finds = [&] { ui::settle_from_history(_window.get(), (*history)["orders"]); };
        if (when == "question") {
            ui::prompt::set_box_script([&](const ui::prompt::BoxRequest& r) {
                _boxes.append(r);
                if (r.title == "Отправить заказ ещё раз?")
                    page_finds();
                return 0; // "Да"
            });
        } else if (when == "review") {
            _on_review = [&](OrderCalcDialog* d) {
                page_finds();
                d->btn_send->click();
            };
        }
        std::optional<bool> sent;
        _window->_open_order_flow([&](bool s) { sent = s; });
        if (when == "look-up")
            page_finds();
        QTRY_VERIFY_WITH_TIMEOUT(sent.has_value(), 30000);
        QCOMPARE(lab_orders(), 1);
        QVERIFY(*sent);
        QCOMPARE(box_titles(), when == "look-up" ? QStringList{"Отправлено"}
                                                 : (QStringList{"Отправить заказ ещё раз?", "Отправлено"}));
        QVERIFY(!fs::exists(_order));
        QVERIFY(!kept());
    }

    // The lab has the kept send, but its batch cannot be moved out of the
    // order (every name beside the order is taken): it counts as received
    // all the same. It is never asked about and never packed again: a send
    // stops while it is still in the order, and the next send moves it out
    // first and sends only the rest.
    void a_received_batch_stuck_in_the_order_never_goes_again()
    {
        _window->order_flow()->recheck_interval = std::chrono::hours(1);
        const std::string first = add_print_batch("photo", 1, "IMG_4.JPG");
        real_upload({}, LATE_FINISH_WAIT);
        record_finish_late();
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Не вынести");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QTRY_COMPARE_WITH_TIMEOUT(lab_orders(), 1, 20000);
        add_print_batch("photo", 2, "Печать 1.jpg");
        const std::string base = "removed_" + _order.filename().string() + "_" + first;
        std::vector<fs::path> taken{_order.parent_path() / base};
        for (int n = 2; n < 1000; ++n)
            taken.push_back(_order.parent_path() / (base + "_" + std::to_string(n)));
        for (const fs::path& place : taken)
            fs::create_directory(place);
        _on_failed = {};
        const QString stopped = "Лаборатория уже получила часть этого заказа, но её папку не удалось убрать из "
                                "заказа:\n• Фотопечать 10x15 — 1 шт\n\nС ней заказ ушёл бы в лабораторию ещё раз. "
                                "Отправка остановлена: попробуйте отправить заказ позже.";
        for (int run = 0; run < 2; ++run) {
            _boxes.clear();
            _answers << 0 << 0; // a question would be answered "Да"
            QVERIFY(!run_flow());
            QCOMPARE(box_titles(), QStringList{"Заказ не отправлен"});
            QCOMPARE(_boxes[0].text, stopped);
            QCOMPARE(lab_orders(), 1);
            QVERIFY(fs::exists(_order / first / fs::u8path("10x15 фото") / "IMG_4.JPG"));
            // Its items left the order: the lab has them.
            QCOMPARE(om::load_manifest(_order)["items"].size(), std::size_t(1));
            QCOMPARE(om::load_manifest(_order)["price_total"], Json(50));
        }

        for (const fs::path& place : taken)
            fs::remove(place);
        _boxes.clear();
        _answers.clear();
        QVERIFY(run_flow());
        QCOMPARE(box_titles(), QStringList{"Отправлено"});
        QCOMPARE(lab_orders(), 2);
        const Json sent = lab_send::last_order(_lab);
        QCOMPARE(sent["price_total"], Json(50));
        const QStringList files = lab_send::archive_files(_lab, sent);
        QVERIFY2(files.filter("Печать 1.jpg").size() == 1, qPrintable(files.join(", ")));
        QVERIFY2(files.filter("IMG_4").isEmpty(), qPrintable(files.join(", ")));
        QVERIFY(!fs::exists(_order));
        QVERIFY(!kept());
    }

    // "Да" to a repeat, then, before the press, the history lists an earlier
    // send of the order: the dialog says the rest is looked up before it goes
    // again, and the press looks it up and asks first.
    void a_found_send_clears_the_yes_to_a_repeat()
    {
        _window->order_flow()->recheck_interval = std::chrono::hours(1);
        add_print_batch("photo", 1, "IMG_4.JPG");
        real_upload({}, LATE_FINISH_WAIT);
        _on_send = [](OrderSendDialog* d) {
            d->order_name_edit->setText("Да, потом найден");
            d->btn_send->click();
        };
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        // The lab records the first send but its answer is no answer, and its
        // history does not list it yet.
        _lab.add_fault(
            {{"path", "/api/upload/finish"}, {"process", true}, {"status", 200}, {"body", "null"}, {"times", 1}});
        _lab.add_fault({{"path", "/api/my-orders"}, {"status", 200}, {"body", R"({"orders":[]})"}});
        QVERIFY(!run_flow());
        QCOMPARE(lab_orders(), 1);
        // A second batch; the repeat is not recorded.
        add_print_batch("photo", 2, "Печать 1.jpg");
        _lab.add_fault({{"path", "/api/upload/finish"}, {"status", 200}, {"body", "null"}, {"times", 1}});
        _answers << 0; // "Да"
        QVERIFY(!run_flow());
        QVERIFY(kept());
        QCOMPARE(kept()->earlier.size(), std::size_t(1));
        QCOMPARE(lab_orders(), 1);

        // "Да" once more; the dialog opens and waits.
        _boxes.clear();
        _on_failed = {};
        int questions = 0;
        ui::prompt::set_box_script([&](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            if (r.title == "Отправить заказ ещё раз?")
                return questions++ == 0 ? 0 : 1; // "Да", then "Нет"
            return 0;
        });
        // The dialog opens; before the press the history lists the first
        // send, and the orders page reads it.
        QPointer<OrderSendDialog> dialog;
        bool history_read = false;
        _on_send = [&](OrderSendDialog* d) {
            dialog = d;
            _lab.reset();
            const std::optional<Json> history = core::orders_history::fetch_from_server(_client_id);
            history_read = history.has_value();
            if (history)
                ui::settle_from_history(_window.get(), (*history)["orders"]);
        };
        // The press once the dialog has said so; "Отмена" once it is idle again.
        bool pressed = false;
        QString told;
        QTimer user;
        user.setInterval(20);
        connect(&user, &QTimer::timeout, this, [&] {
            if (!dialog || !dialog->isVisible() || !dialog->idle() || !dialog->btn_send->isEnabled())
                return;
            if (!pressed && box_titles().contains("Заказ уже получен")) {
                told = _boxes.back().text;
                pressed = true;
                dialog->btn_send->click();
            } else if (pressed && questions == 2) {
                dialog->reject();
            }
        });
        user.start();
        QVERIFY(!run_flow());
        QVERIFY(history_read);
        QVERIFY2(told.contains("перед повторной отправкой программа проверит историю заказов"), qPrintable(told));
        QCOMPARE(questions, 2);
        QCOMPARE(lab_orders(), 1);
        QVERIFY(_boxes.back().text.contains("Фотопечать 10x15 — 1 шт"));
        QVERIFY(!_boxes.back().text.contains("IMG_4"));
        QVERIFY(kept());
    }

    // Logging out drops the kept order as closing does: asked first, "Нет"
    // the default.
    void logging_out_while_an_order_is_unconfirmed_asks_first()
    {
        add_print_batch("photo", 1, "IMG_4.JPG");
        _window->order_flow()->kept_send().keep(core::unconfirmed_send::attempt_of(
            _order, Json(_client_id), om::load_manifest(_order), "a.zip", std::chrono::system_clock::now()));
        _answers << 1; // "Нет"
        _window->_on_logout_clicked();
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(box_line(_boxes[0]), QString("question|Заказ не подтверждён|Лаборатория не подтвердила получение "
                                              "заказа, а сохранённый заказ будет удалён при выходе из аккаунта.\n\n"
                                              "Проверьте вкладку «📊 Мои заказы». Выйти из аккаунта?"));
        QCOMPARE(_boxes[0].buttons[_boxes[0].default_index], QString("Нет"));
        QVERIFY(kept());
        QVERIFY(core::client_config::load_client_data().has_value());
        QVERIFY(fs::exists(_order));
    }

    // Closing the program drops the kept order: asked first, staying is the default.
    void closing_while_an_order_is_unconfirmed_asks_first()
    {
        make_order();
        _window->order_flow()->kept_send().keep(core::unconfirmed_send::attempt_of(
            _order, Json(_client_id), om::load_manifest(_order), "a.zip", std::chrono::system_clock::now()));
        _window->show();
        _answers << 1; // "Нет"
        QVERIFY(!_window->close());
        QVERIFY(_window->isVisible());
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(box_line(_boxes[0]), QString("question|Заказ не подтверждён|Лаборатория не подтвердила получение "
                                              "заказа, а сохранённый заказ будет удалён при закрытии программы.\n\n"
                                              "Проверьте вкладку «📊 Мои заказы». Закрыть программу?"));
        QCOMPARE(_boxes[0].buttons[_boxes[0].default_index], QString("Нет"));
        QVERIFY(_window->close()); // "Да"
        QVERIFY(!kept());
    }

    // "Отмена" while a chunk waits on a stalled lab ends the send within
    // about a second; the order folder is as it was.
    void cancelling_a_stalled_chunk_keeps_the_order()
    {
        make_order();
        const QStringList files = tree_of(_order);
        // The second chunk stalls: the fault is set once the first is in.
        real_upload([this](const std::string& stage, std::int64_t done) {
            if (stage == "upload" && done == 1)
                _lab.add_fault({{"path", "/api/upload/chunk"}, {"delay_ms", 20000}, {"times", 1}});
        });
        // The dialogs run modally: the press comes from a timer inside them.
        QElapsedTimer clock;
        bool cancel_was_enabled = false;
        QTimer presser;
        presser.setInterval(5);
        connect(&presser, &QTimer::timeout, this, [&] {
            OrderSendDialog* d = find_top<OrderSendDialog>();
            if (clock.isValid() || !d || !d->status_label->text().startsWith("⬆️ Загрузка 1 из "))
                return;
            cancel_was_enabled = d->btn_cancel->isEnabled();
            clock.start();
            QTest::mouseClick(d->btn_cancel, Qt::LeftButton);
        });
        presser.start();
        // The box's answer leaves the dialog open ("📤 Повторить"); "Отмена" then closes it.
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        const bool sent_ok = run_flow();
        const qint64 took = clock.isValid() ? clock.elapsed() : -1;
        presser.stop();
        QVERIFY(!sent_ok);
        QVERIFY(cancel_was_enabled);
        QCOMPARE(_failures_seen, 1);
        QVERIFY2(took >= 0 && took < 1500, qPrintable(QString::number(took)));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(
            box_line(_boxes[0]),
            QString("information|Отправка отменена|Отправка отменена. Заказ не отправлен и сохранён без изменений."));
        QCOMPARE(tree_of(_order), files);
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
        QCOMPARE(lab_orders(), 0);
    }

    void closing_after_a_failure_keeps_everything()
    {
        make_order();
        _lab.add_fault({{"path", "/api/upload/init"}, {"status", 503}, {"body", R"({"detail":"Нет мест"})"}});
        _on_failed = [](OrderSendDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QCOMPARE(_failures_seen, 1);
        QCOMPARE(box_line(_boxes.back()), QString("critical|Ошибка отправки|Не удалось отправить заказ:\n\n"
                                                  "Сервер лаборатории ответил ошибкой (код 503): Нет мест"));
        QVERIFY(fs::exists(_order / "book_001" / "001-00.jpg"));
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
        QCOMPARE(_window->rename_tab->mode(), Mode::view);
        QCOMPARE(_balance_calls.load(), 1); // no refresh after a failed send
    }

    // ---- the checks before the review

    void nothing_to_send_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("box");
        QTest::newRow("no current order") << "none"
                                          << "warning|Нет заказа|Нет активного заказа. Сначала добавьте партию.";
        QTest::newRow("items empty") << "empty"
                                     << "warning|Пустой заказ|В заказе нет позиций.";
        QTest::newRow("no items member") << "no items"
                                         << "warning|Пустой заказ|В заказе нет позиций.";
    }
    void nothing_to_send()
    {
        QFETCH(QString, setup);
        QFETCH(QString, box);
        if (setup != "none") {
            const fs::path order = *of::create_order_folder();
            of::set_current_order_folder(order.filename().string());
            core::files::write_file_in_place(om::manifest_path(order), setup == "empty"
                                                                           ? R"({"items": [], "price_total": 0})"
                                                                           : R"({"price_total": 10})");
        }
        QVERIFY(!run_flow());
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(box_line(_boxes[0]), box);
        QCOMPARE(_balance_calls.load(), 0); // no lab call for nothing
        QCOMPARE(_reviews_opened, 0);
    }

    void debt_question_data()
    {
        QTest::addColumn<QByteArray>("balance"); // "none": no answer
        QTest::addColumn<int>("answer");         // -1: Esc
        QTest::addColumn<QString>("question");   // empty: none asked
        QTest::addColumn<bool>("reviewed");
        QTest::newRow("zero asks nothing") << QByteArray(R"({"balance":0})") << 0 << "" << true;
        QTest::newRow("no answer asks nothing") << QByteArray("none") << 0 << "" << true;
        QTest::newRow("not a number asks nothing") << QByteArray(R"({"balance":"-5"})") << 0 << "" << true;
        QTest::newRow("-1 asks, yes goes on") << QByteArray(R"({"balance":-1})") << 0
                                              << "warning|Задолженность|У вас небольшая задолженность: -1 "
                                                 "₽.\nПожалуйста, пополните баланс.\n\n"
                                                 "Продолжить отправку?"
                                              << true;
        QTest::newRow("-1200 written plainly, no stops") << QByteArray(R"({"balance":-1200})") << 1
                                                         << "warning|Задолженность|У вас небольшая задолженность: "
                                                            "-1200 ₽.\nПожалуйста, пополните "
                                                            "баланс.\n\n"
                                                            "Продолжить отправку?"
                                                         << false;
        QTest::newRow("Esc stops") << QByteArray(R"({"balance":-350})") << -1
                                   << "warning|Задолженность|У вас небольшая задолженность: -350 "
                                      "₽.\nПожалуйста, "
                                      "пополните баланс.\n\nПродолжить отправку?"
                                   << false;
    }
    void debt_question()
    {
        QFETCH(QByteArray, balance);
        QFETCH(int, answer);
        QFETCH(QString, question);
        QFETCH(bool, reviewed);
        make_order();
        _balance = [balance]() -> std::optional<Json> {
            if (balance == "none")
                return std::nullopt;
            return Json::parse(balance.toStdString());
        };
        _answers << answer;
        _on_review = [](OrderCalcDialog* d) { d->btn_cancel->click(); };
        QVERIFY(!run_flow());
        QCOMPARE(_balance_calls.load(), 1);
        if (question.isEmpty()) {
            QVERIFY(_boxes.isEmpty());
        } else {
            QCOMPARE(_boxes.size(), 1);
            QCOMPARE(box_line(_boxes[0]), question);
            QCOMPARE(_boxes[0].buttons, (QStringList{"Да", "Нет"}));
            QCOMPARE(_boxes[0].escape_index, 1);
        }
        QCOMPARE(_reviews_opened, reviewed ? 1 : 0);
        // A cancelled review changes nothing but the saved total.
        QVERIFY(fs::exists(_order / "book_001"));
        QCOMPARE(_window->rename_tab->mode(), Mode::view);
        QCOMPARE(_sends_opened, 0);
    }

    void waiting_for_the_balance_leaves_the_window_live()
    {
        make_order();
        QSemaphore gate;
        _balance = [&gate]() -> std::optional<Json> {
            gate.tryAcquire(1, 20000);
            return Json{{"balance", 0}};
        };
        std::optional<bool> sent;
        _window->_open_order_flow([&](bool s) { sent = s; });
        QVERIFY(_window->order_flow_running());
        // A second press while the first runs ends at once.
        std::optional<bool> second;
        _window->_open_order_flow([&](bool s) { second = s; });
        QCOMPARE(second, std::optional<bool>(false));
        // The wait shows itself once the answer is slow, and can be cancelled.
        QProgressDialog* wait = nullptr;
        QTRY_VERIFY((wait = find_top<QProgressDialog>()) != nullptr);
        QCOMPARE(wait->labelText(), QString("Проверка баланса..."));
        QTest::keyClick(wait, Qt::Key_Escape);
        QTRY_COMPARE(sent, std::optional<bool>(false));
        gate.release();
        QTRY_COMPARE(ui::jobs::pool(ui::jobs::Pool::network)->activeThreadCount(), 0);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(_reviews_opened, 0);
        QVERIFY(!_window->order_flow_running());
    }

    // Once the balance has answered, its wait box is gone for good: it never
    // shows over the review, whether the answer came at once or after the
    // box had shown itself.
    void the_balance_box_never_covers_the_review_data()
    {
        QTest::addColumn<int>("balance_ms");
        QTest::newRow("instant balance") << 0;
        QTest::newRow("balance after 2 s") << 2000;
    }
    void the_balance_box_never_covers_the_review()
    {
        QFETCH(int, balance_ms);
        make_order();
        _balance = [balance_ms]() -> std::optional<Json> {
            QThread::msleep(static_cast<unsigned long>(balance_ms));
            return Json{{"balance", 0}};
        };
        bool shown_before = false;
        bool shown_over_review = false;
        int boxes_at_review = -1;
        QTimer watch;
        watch.setInterval(5);
        connect(&watch, &QTimer::timeout, this, [&] {
            for (QProgressDialog* box : _window->findChildren<QProgressDialog*>()) {
                if (!box->isVisible())
                    continue;
                (_reviews_opened > 0 ? shown_over_review : shown_before) = true;
            }
        });
        watch.start();
        _on_review = [&](OrderCalcDialog* review) {
            boxes_at_review = static_cast<int>(_window->findChildren<QProgressDialog*>().size());
            // Longer than the box's own delay before it shows itself.
            QTimer::singleShot(700, review, [review] { review->btn_cancel->click(); });
        };
        QVERIFY(!run_flow());
        watch.stop();
        QCOMPARE(_reviews_opened, 1);
        QCOMPARE(boxes_at_review, 0);
        QVERIFY(!shown_over_review);
        QCOMPARE(shown_before, balance_ms > 0);
    }

    // ---- the photobook tab after a send

    void photobook_tab_after_a_send_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("same_batch");
        QTest::addColumn<bool>("reset");
        QTest::newRow("its run was sent") << Mode::view << true << true;
        QTest::newRow("idle") << Mode::idle << false << true;
        QTest::newRow("another run being renamed stays") << Mode::rename << false << false;
        QTest::newRow("another run on view stays") << Mode::view << false << false;
    }
    void photobook_tab_after_a_send()
    {
        QFETCH(Mode, mode);
        QFETCH(bool, same_batch);
        QFETCH(bool, reset);
        make_order();
        ui::order_send_services().upload_order = [](const fs::path&, const Json&, const std::string&, const Json&,
                                                    const ui::UploadProgressFn&, core::StopFlag) {
            return Json{{"order_id", 7}, {"size_bytes", 10}};
        };
        ui::RenameTab* tab = _window->rename_tab;
        if (mode == Mode::idle) {
            tab->_reset_to_idle();
        } else {
            Access::mode(*tab) = mode;
            Access::batch_id(*tab) = same_batch ? QString(BATCH_ID) : QString("another-run");
        }
        QVERIFY(run_flow());
        QCOMPARE(tab->mode(), reset ? Mode::idle : mode);
        QCOMPARE(bool(tab->batch_id()), !reset);
        QVERIFY(!fs::exists(_order));
    }

    void tabs_reach_the_flow_through_their_window()
    {
        QVERIFY(!ui::open_order_flow(nullptr));
        QWidget orphan;
        QVERIFY(!ui::open_order_flow(&orphan));
        std::optional<bool> sent;
        QVERIFY(ui::open_order_flow(_window->rename_tab, [&](bool s) { sent = s; }));
        QTRY_COMPARE(sent, std::optional<bool>(false)); // no order
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Нет заказа"));

        // The flow needs no main window: a page inside any window that holds
        // one reaches it, and the send runs over that window.
        make_order();
        QWidget host;
        auto* flow = new ui::OrderFlow(&host);
        flow->balance_loader = [] { return ui::shell_services().load_balance; };
        auto* page = new QWidget(&host);
        QWidget* review_parent = nullptr;
        _on_review = [&](OrderCalcDialog* d) {
            review_parent = d->parentWidget();
            d->btn_cancel->click();
        };
        std::optional<bool> from_host;
        QVERIFY(ui::open_order_flow(page, [&](bool s) { from_host = s; }));
        QVERIFY(flow->running());
        QTRY_COMPARE(from_host, std::optional<bool>(false));
        QCOMPARE(_reviews_opened, 1);
        QCOMPARE(review_parent, &host);
    }
};

QTEST_MAIN(TestOrderFlow)
#include "test_order_flow.moc"
