/*
 * Drives the order send dialog and its upload worker through Qt's event loop, with a scripted lab
 * instead of a network and scripted answers instead of real message boxes. Before each test a
 * fresh home, one book order of 3000 and a registered client are made, and the services the dialog
 * calls are replaced by lambdas. Those lambdas run on worker threads, read the scripted balance,
 * failures and history word under one mutex, and record what they were asked. Tests press the
 * buttons, wait for the jobs to come to rest, then compare the recorded boxes, labels, calls and
 * files on disk. Semaphores can hold the balance answer or each upload stage, so that states in
 * between can be looked at. After each test the gates are opened and the job pools must run empty
 * before the services and the home go away.
 */
#include <QtTest>

#include <QDateTime>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/order_lock.h"
#include "core/order_manifest.h"
#include "core/unconfirmed_send.h"
#include "core/uploader.h"
#include "modal_driver.h"
#include "order_test_helpers.h"
#include "remove_gate.h"
#include "temp_home.h"
#include "test_files.h"
#include "ui/kept_send.h"
#include "ui/order_send_dialog.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
namespace of = core::order_folder;
using core::Json;
using ui::OrderSendDialog;
using Send = core::uploader::SendError;
using Kind = Send::Kind;

namespace {

// The client record that init saves. Tests that call attempt_of take client_id from it, so that a
// kept send belongs to the same client as the dialog's order.
const Json CLIENT = {{"client_id", "100001"},       {"fio", "Петрова Анна"}, {"phone", "79001234567"},
                     {"email", "anna@example.com"}, {"address", "Москва"},   {"registered_at", "2026-12-21"}};

// The label for a first attempt. After a failed, cancelled or unconfirmed upload the button reads
// "📤 Повторить" instead, while a refused check puts this one back.
const QString SEND = "📤 Отправить заказ";
// Written in the "kind|title|text" form of the entries in _boxes, so it can be compared with them
// directly.
const QString WAIT_BOX = "warning|Идёт отправка|Дождитесь завершения отправки.";

// A file of `size` bytes that takes no room.
void sparse(const fs::path& p, std::uint64_t size)
{
    // Growing an empty file with ftruncate leaves a hole instead of written blocks, which is how
    // the 3 GiB row can run on a small disk. O_TRUNC first brings an existing file to length 0.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    // The size goes up to 3221225472 here, past the signed 32-bit limit of 2147483647, so off_t
    // has to be 64 bits wide. A failed check leaves this helper, but the calling test runs on with
    // the failure recorded.
    QCOMPARE(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

} // namespace

// QtTest runs each private slot as a test, apart from init, cleanup and the slots ending in _data,
// which fill the table for the slot of the same name. init and cleanup run around every row, so
// rows share nothing but what init resets. A new scripted field therefore needs a reset there too.
class TestOrderSendDialog final : public QObject {
    Q_OBJECT

private:
    // Made first in init and reset last in cleanup, because the order folder, the client record
    // and the current order pointer are all created after it and jobs may still use them until the
    // pools are idle.
    std::unique_ptr<TempHome> _home;
    fs::path _order;
    // One entry per box shown, in order of appearance. Tests compare the whole list, so an extra
    // box fails them as much as a missing one.
    QStringList _boxes;
    QList<int> _answers; // scripted box answers, first in first out (none: the first button)
    // The full requests behind _boxes, for what the one-line form is not used to check, such as
    // the default and escape buttons.
    QList<ui::prompt::BoxRequest> _requests;
    // Runs while the box counts as open, before its answer is taken. A test can look at the dialog
    // from here or even let the upload finish behind the box.
    std::function<void(const ui::prompt::BoxRequest&)> _on_box;

    // The stand-ins of the lab, called on worker threads.
    std::mutex _mutex;
    // An empty optional stands for a lab that gave no answer, which the dialog has to tell apart
    // from an answer without a balance field.
    std::optional<Json> _balance;
    int _balance_calls = 0;
    // Makes the balance job wait on _balance_gate after it has counted the call. The job copies
    // the flag when it starts, so it must be set before send is pressed.
    bool _hold_balance = false;
    QSemaphore _balance_gate;
    // What one upload was given, copied on the worker thread, so that it can still be checked
    // after the dialog has changed its own data or the order folder has gone.
    struct UploadCall {
        fs::path folder;
        Json client_id;
        std::string fio;
        Json order_info;
    };
    std::vector<UploadCall> _uploads;
    std::vector<core::uploader::SendError> _failures; // thrown by the next uploads, in turn
    bool _fail_at_finish = false;                     // the failures come from the final request
    bool _stall = false;                              // the upload waits at its chunks until it is cancelled
    core::orders_history::SentOrderLookup _lookup;    // the history's word after a failed final request
    int _lookups = 0;
    std::vector<std::string> _lookup_others; // the numbers the last look-up was told to leave aside
    std::vector<std::string> _calls;         // "listed" and "upload", in the order the lab was asked
    // What a successful upload returns. The size of 1536 bytes is told to the user as 1536 / 1024
    // = 1.5 КБ.
    Json _answer = Json{{"order_id", 1234}, {"size_bytes", 1536}};
    // With this set, the upload stops after reporting each stage until _stage_gate gets a permit.
    // One permit moves it on by one stage, so four let it run to its end.
    bool _hold_stages = false;
    QSemaphore _stage_gate;

    // Reads under the mutex because the counter is raised on a worker thread while the test may be
    // asking.
    int balance_calls()
    {
        std::lock_guard lock(_mutex);
        return _balance_calls;
    }
    std::size_t upload_calls()
    {
        std::lock_guard lock(_mutex);
        return _uploads.size();
    }
    // Returns a copy, so the caller holds no reference into a vector that another upload may grow.
    // There must have been an upload already: back() on an empty vector is undefined.
    UploadCall last_upload()
    {
        std::lock_guard lock(_mutex);
        return _uploads.back();
    }

    void write_order(const Json& items, int price_total)
    {
        // Replaces the whole manifest. The price is passed on its own and is not summed from the
        // items, so a test that wants the two to agree has to see to it.
        om::save_manifest(_order, Json{{"items", items}, {"price_total", price_total}});
    }

    // Presses send and waits until the attempt has come to rest.
    void press(OrderSendDialog& dialog)
    {
        // The click only starts the chain of jobs, and the wait below runs the event loop so their
        // results can arrive. The worker pointer is tested first because a refused check leaves it
        // null. On a timeout the macro returns from this helper alone, and the calling test goes
        // on with a failure recorded.
        dialog.btn_send->click();
        // A found send is settled by a disk job after the look-up: wait for it too.
        QTRY_VERIFY(dialog.idle() && !dialog.balance_check_running() && !dialog.history_check_running() &&
                    !(dialog.worker && dialog.worker->isRunning()));
    }

private Q_SLOTS:
    void init()
    {
        // Has to come before any order or client call below, since those write to disk. Assigning
        // a new TempHome also drops one left over from a cleanup that ended early.
        _home = std::make_unique<TempHome>();
        _order = *of::create_order_folder();
        of::set_current_order_folder(_order.filename().string());
        // The total of 3000 is what the balance checks are measured against: 2999 is refused for a
        // new account and 3000 passes.
        write_order(Json::array({Json{{"type", "book"}, {"books_count", 2}, {"total_price", 3000}}}), 3000);
        core::client_config::save_client_data(CLIENT);
        _boxes.clear();
        _answers.clear();
        _requests.clear();
        _on_box = {};
        // The returned number is the index of the button pressed. With nothing scripted it is 0,
        // the first button, which in the repeat question is "Да". A test that must not send again
        // has to script a 1.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes << box_line(r);
            _requests << r;
            // Called after the box was recorded, so a hook that copies _boxes finds the current
            // box in it.
            if (_on_box)
                _on_box(r);
            return _answers.isEmpty() ? 0 : _answers.takeFirst();
        });
        // 5000 covers the order's 3000 and the status is not "new", so a test that leaves this
        // alone gets past the balance check.
        _balance = Json{{"balance", 5000}, {"status", "regular"}, {"fio", "Петрова Анна"}};
        _balance_calls = 0;
        _hold_balance = false;
        _uploads.clear();
        _failures.clear();
        _answer = Json{{"order_id", 1234}, {"size_bytes", 1536}};
        _hold_stages = false;
        _fail_at_finish = false;
        _stall = false;
        _lookup = {};
        _lookups = 0;
        _lookup_others.clear();
        _calls.clear();
        // cleanup releases 100 permits on each gate and most of them stay behind. Taking all that
        // are available brings the gates back to zero. Without this the next test that holds a
        // stage would run straight through. On the first test there are none, and acquiring 0
        // changes nothing.
        _balance_gate.tryAcquire(_balance_gate.available());
        _stage_gate.tryAcquire(_stage_gate.available());
        // A fresh set of services for each test. listed_orders is not assigned here; the one test
        // that looks at it installs its own function afterwards.
        ui::OrderSendServices s;
        s.load_balance = [this](core::StopFlag) -> std::optional<Json> {
            // The flag is copied under the lock and waited on outside it. Waiting with the mutex
            // held would block a test that calls balance_calls() before it releases the gate, and
            // then neither side could go on.
            bool hold = false;
            {
                std::lock_guard lock(_mutex);
                ++_balance_calls;
                hold = _hold_balance;
            }
            if (hold)
                _balance_gate.acquire();
            // Locked a second time and read only after the gate has opened, so the answer is the
            // balance as it stands at release and not as it stood when the job began.
            std::lock_guard lock(_mutex);
            return _balance;
        };
        // Plays a whole upload on the worker thread: it records the call, copies its script under
        // the lock, then walks through four stages and returns or throws where the script says so.
        s.upload_order = [this](const fs::path& folder, const Json& client_id, const std::string& fio, const Json& info,
                                const ui::UploadProgressFn& progress, core::StopFlag cancel) -> Json {
            std::optional<core::uploader::SendError> failure;
            bool hold = false;
            bool at_finish = false;
            bool stall = false;
            {
                std::lock_guard lock(_mutex);
                // Recorded before any stage, so a failed or cancelled upload counts as a call too.
                // That is why upload_calls() can show that nothing was sent a second time.
                _uploads.push_back({folder, client_id, fio, info});
                _calls.push_back("upload");
                // Each upload uses up one failure. With a single failure scripted the first
                // attempt fails and the retry goes through, even if _fail_at_finish is still set,
                // because that flag only places a failure that exists.
                if (!_failures.empty()) {
                    failure = _failures.front();
                    _failures.erase(_failures.begin());
                }
                hold = _hold_stages;
                at_finish = _fail_at_finish;
                stall = _stall;
            }
            // The counts are chosen to give distinct displays: 1 MiB of 3 GiB, a third, two of
            // three, and the final step. The 3 GiB total does not fit in 32 bits, so it also
            // exercises the 64-bit progress path.
            const std::tuple<const char*, std::int64_t, std::int64_t> stages[] = {
                {"archive", 1048576, 3221225472}, {"split", 1, 3}, {"upload", 2, 3}, {"finish", 1, 1}};
            for (const auto& [stage, done, total] : stages) {
                // Reported before the gate is waited on, so a test can see this stage's text while
                // the upload stands still at it.
                progress(stage, done, total);
                if (hold)
                    _stage_gate.acquire();
                // A stalled upload stops at "finish" or at "upload" and has no other way out than
                // the cancel flag. This is checked before a scripted failure, so the stall wins if
                // both fall on the same stage.
                if (stall && std::string(stage) == (at_finish ? "finish" : "upload")) {
                    while (!core::stop_requested(cancel))
                        QThread::msleep(5);
                    // The kind of exception tells the dialog how far the send got. A cancelled
                    // final request becomes a FinishError, since the lab may already have the
                    // order and the history has to be asked. A cancel before that is a plain
                    // UploadCancelled, with nothing to look up.
                    if (at_finish)
                        throw core::uploader::FinishError(Send(Kind::stopped, "/api/upload/finish: запрос отменён"),
                                                          std::chrono::system_clock::now(), "a.zip");
                    throw core::uploader::UploadCancelled();
                }
                // An ordinary failure is thrown at "split", before any chunk goes out. One that
                // belongs to the final request waits for "finish" and is wrapped in a FinishError
                // with a send time and archive name, which is what leads to the history look-up.
                if (failure && std::string(stage) == (at_finish ? "finish" : "split")) {
                    if (at_finish)
                        throw core::uploader::FinishError(*failure, std::chrono::system_clock::now(), "a.zip");
                    throw *failure;
                }
            }
            std::lock_guard lock(_mutex);
            return _answer;
        };
        // Answers with whatever _lookup holds at that moment, so a test can change the history
        // between two attempts. The list of numbers to leave aside is kept from the last call
        // alone.
        s.find_sent_order = [this](const Json&, const Json&, const core::uploader::FinishError&,
                                   const std::vector<std::string>& others, core::StopFlag) {
            std::lock_guard lock(_mutex);
            ++_lookups;
            _lookup_others = others;
            return _lookup;
        };
        // The services are shared state reached through a reference, and these lambdas hold this
        // object. cleanup has to put the defaults back once no job can call them any more.
        ui::order_send_services() = s;
    }
    void cleanup()
    {
        // Nothing may stay blocked on a gate once the test is over.
        _balance_gate.release(100);
        // 100 is simply more than any test can have waiting. A worker left at a gate by a failed
        // test would otherwise keep its pool busy and make the waits below time out.
        _stage_gate.release(100);
        // The waits run the event loop, so results that are still queued get delivered too. Both
        // pools must be idle before the services are replaced and the home removed, since a
        // running job uses both.
        QTRY_COMPARE(ui::jobs::pool(ui::jobs::Pool::disk)->activeThreadCount(), 0);
        QTRY_COMPARE(ui::jobs::pool(ui::jobs::Pool::network)->activeThreadCount(), 0);
        ui::order_send_services() = ui::default_order_send_services();
        ui::prompt::set_box_script({});
        _home.reset();
    }

    // ---- opening

    void opener_refuses_data()
    {
        // The box column holds the expected line, with %1 where the missing folder's path goes.
        // The test fills it in, as the path is known only once init has made the home.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("box");
        QTest::newRow("no current order") << "no pointer"
                                          << "warning|Нет заказа|Нет активного заказа. Сначала добавьте партию.";
        QTest::newRow("folder gone") << "missing"
                                     << "warning|Папка заказа не найдена|Папка %1 не существует.";
        QTest::newRow("no items member") << "no items"
                                         << "warning|Пустой заказ|В заказе нет позиций.";
        QTest::newRow("empty items") << "empty"
                                     << "warning|Пустой заказ|В заказе нет позиций.";
    }
    void opener_refuses()
    {
        QFETCH(QString, setup);
        QFETCH(QString, box);
        // Left empty, the opener has to find the current order by itself. Just the "missing" row
        // names a folder, so the other rows also cover the way through the pointer.
        std::optional<fs::path> folder;
        if (setup == "no pointer")
            of::clear_current_order_folder();
        if (setup == "missing")
            folder = _order.parent_path() / "order_404";
        // Written as raw text because write_order puts an "items" member into every manifest, and
        // this row needs one that has none.
        if (setup == "no items")
            core::files::write_file_in_place(om::manifest_path(_order), R"({"price_total": 5})");
        if (setup == "empty")
            write_order(Json::array(), 0);
        // Looked up while the box is open, since a dialog that was built and closed again would
        // leave no trace afterwards. The refusal has to come before any dialog exists.
        bool dialog_seen = false;
        _on_box = [&](const ui::prompt::BoxRequest&) { dialog_seen = find_top<OrderSendDialog>() != nullptr; };
        QVERIFY(!ui::open_order_send_dialog(nullptr, folder));
        QCOMPARE(_boxes, QStringList{box.replace("%1", folder ? QString::fromStdString(folder->string()) : QString())});
        QVERIFY(!dialog_seen);
    }

    void opener_runs_the_dialog_and_cancel_gives_false()
    {
        Json seen_info;
        bool stuck = false;
        // Has to be arranged before the opener is called, because the opener does not return until
        // its dialog has closed.
        when_modal_shows<OrderSendDialog>(
            [&](OrderSendDialog* dialog) {
                seen_info = dialog->order_info;
                dialog->btn_cancel->click();
            },
            &stuck);
        // Called without a folder, so the dialog's order must come from the current order pointer
        // that init has set.
        QVERIFY(!ui::open_order_send_dialog(nullptr));
        QVERIFY(!stuck);
        QCOMPARE(seen_info, om::load_manifest(_order));
        QVERIFY(fs::exists(_order));
        QCOMPARE(upload_calls(), 0u);
    }

    // ---- construction and summary

    void layout_and_first_state()
    {
        // Differs from the manifest on disk, which has a book and a total of 3000. Finding 77 in
        // the dialog shows that a given order is used as it is.
        const Json given{{"items", Json::array({1})}, {"price_total", 77}};
        OrderSendDialog dialog(nullptr, _order.string(), given);
        QCOMPARE(dialog.order_info, given); // not read again
        QCOMPARE(dialog.order_folder_path, _order);
        QCOMPARE(dialog.windowTitle(), QString("Отправка заказа"));
        QCOMPARE(dialog.minimumWidth(), 540);
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.findChildren<QLabel*>().front()->text(), QString("📤 Отправка заказа на сервер"));
        QCOMPARE(dialog.order_name_edit->placeholderText(), QString("Например, Лето в деревне / Школа №3 Москва"));
        QCOMPARE(dialog.order_name_edit->maxLength(), 200);
        QCOMPARE(dialog.comment_edit->placeholderText(),
                 QString("Например, пожалуйста, сделайте побыстрее, отправьте уже вчера, посмотрите цвет..."));
        QCOMPARE(dialog.comment_edit->maximumHeight(), 90);
        QCOMPARE(dialog.progress->minimum(), 0);
        QCOMPARE(dialog.progress->maximum(), 100);
        QCOMPARE(dialog.progress->value(), 0);
        QVERIFY(dialog.progress->isTextVisible());
        QCOMPARE(dialog.progress->height(), 28);
        QCOMPARE(dialog.status_label->text(), QString("Готов к отправке"));
        QCOMPARE(dialog.btn_cancel->text(), QString("Отмена"));
        QCOMPARE(dialog.btn_send->text(), SEND);
        QVERIFY(dialog.btn_send->isDefault());
        QCOMPARE(dialog.btn_send->property("class").toString(), QString("primary"));
        QVERIFY(dialog.btn_send->isEnabled() && dialog.btn_cancel->isEnabled());
        QVERIFY(!dialog.worker);
        QVERIFY(!dialog.sent_ok());

        // Without a given order the constructor reads the manifest of the folder itself. The
        // dialog above is the opposite case.
        OrderSendDialog loads(nullptr, _order);
        QCOMPARE(loads.order_info, om::load_manifest(_order));
    }

    void summary_text()
    {
        // Books are counted by books_count and the others by quantity: 2, 6 and 1. The sticker has
        // neither a quantity nor a group in brackets, yet it is one of the 4 positions.
        write_order(Json::parse(R"([{"type":"book","books_count":2},{"type":"photo","quantity":6},
                                   {"type":"canvas","quantity":1},{"type":"sticker"}])"),
                    12345);
        OrderSendDialog dialog(nullptr, _order);
        // The manifest is the single file in this order, so its length is the folder's size. The
        // label is compared as one string, so the rounding to one decimal must match as well.
        const QString size = QString::number(fs::file_size(om::manifest_path(_order)) / 1024.0, 'f', 1);
        QCOMPARE(dialog.info_label->text(), "<b>Клиент:</b> Петрова Анна<br><b>Позиций:</b> 4 (книг: 2, фото: 6, "
                                            "холстов: 1)<br><b>Размер:</b> " +
                                                size + " КБ<br><b>Сумма:</b> 12345 руб");
        QVERIFY(dialog.info_label->wordWrap());
    }

    void summary_client_line_data()
    {
        QTest::addColumn<QByteArray>("client"); // empty: no record
        QTest::addColumn<QString>("line");
        // Three cases that look alike but show differently: no record at all, a record without a
        // name, and a record whose name is an empty string, which is shown as empty and not
        // replaced by the dash.
        QTest::newRow("no record") << QByteArray() << "— (нет регистрации)";
        QTest::newRow("no fio") << QByteArray(R"({"client_id":"1"})") << "—";
        QTest::newRow("empty fio") << QByteArray(R"({"client_id":"1","fio":""})") << "";
        // The label is rich text, so a name has to be escaped before it goes in. Otherwise the <b>
        // in it would be taken as markup and vanish from the name shown.
        QTest::newRow("markup in the name")
            << QByteArray(R"({"client_id":"1","fio":"<b>Анна</b> & Ко"})") << "&lt;b&gt;Анна&lt;/b&gt; &amp; Ко";
    }
    void summary_client_line()
    {
        QFETCH(QByteArray, client);
        QFETCH(QString, line);
        // init has saved a full record already. It is removed first, so the row without a record
        // really has none.
        core::client_config::clear_client_data();
        if (!client.isEmpty())
            core::client_config::save_client_data(Json::parse(client.toStdString()));
        OrderSendDialog dialog(nullptr, _order);
        QVERIFY2(dialog.info_label->text().startsWith("<b>Клиент:</b> " + line + "<br>"),
                 qPrintable(dialog.info_label->text()));
    }

    void summary_size_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("shown");
        // The unit changes where a megabyte figure would first round to something other than zero.
        // 52428 / 1048576 is just under 0.05 and would read 0.0, so it stays 51.2 КБ; 52429 is
        // just over and reads 0.1 МБ. There is no larger unit here: 3 GiB reads 3072.0 МБ, unlike
        // in the progress text.
        QTest::newRow("empty folder") << qint64(0) << "0.0 КБ";
        QTest::newRow("a small order in kilobytes") << qint64(1536) << "1.5 КБ";
        QTest::newRow("largest shown in kilobytes") << qint64(52428) << "51.2 КБ";
        QTest::newRow("smallest shown in megabytes") << qint64(52429) << "0.1 МБ";
        QTest::newRow("1 MiB") << qint64(1048576) << "1.0 МБ";
        QTest::newRow("3 GiB stays in MB") << qint64(3221225472) << "3072.0 МБ";
    }
    void summary_size()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, shown);
        // The manifest would add its own bytes to the size, so it goes, and an empty one is handed
        // to the dialog in its place. With 0 bytes no file is made and the folder is truly empty.
        fs::remove(om::manifest_path(_order));
        if (bytes > 0)
            sparse(_order / "book_001.bin", static_cast<std::uint64_t>(bytes));
        OrderSendDialog dialog(nullptr, _order, om::empty_manifest());
        QVERIFY2(dialog.info_label->text().contains("<b>Размер:</b> " + shown + "<br>"),
                 qPrintable(dialog.info_label->text()));
    }

    void failing_summary_shows_zeros()
    {
        // A quantity that is a word makes the count fail. The summary then falls back as a whole:
        // size and sum read 0 too, although the manifest says 500 and the folder is not empty. The
        // client's name is kept, and the dialog still opens.
        write_order(Json::parse(R"([{"type":"photo","quantity":"много"}])"), 500);
        OrderSendDialog dialog(nullptr, _order);
        QCOMPARE(dialog.info_label->text(), QString("<b>Клиент:</b> Петрова Анна<br><b>Позиций:</b> 0 (книг: 0, "
                                                    "фото: 0, холстов: 0)<br><b>Размер:</b> 0.0 КБ<br>"
                                                    "<b>Сумма:</b> 0 руб"));
    }

    // ---- progress

    void progress_display_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        // Each stage has its share of the bar, with fractions cut off. Archive fills 0 to 40: 1 of
        // 3 gives 13.3, shown as 13. Split adds up to 10 from 40: a third gives 43. Upload adds up
        // to 45 from 50: 1 of 7 gives 56.4, shown as 56, and 3 of 3 gives 95.
        QTest::newRow("archive 1 of 3") << "archive" << qint64(1) << qint64(3) << 13 << "📦 Архивация: 1 Б / 3 Б";
        // An archive of zero bytes must not divide by its total. The bar stays at 0 and both sizes
        // are still written out.
        QTest::newRow("archive of nothing") << "archive" << qint64(0) << qint64(0) << 0 << "📦 Архивация: 0 Б / 0 Б";
        QTest::newRow("archive past 2^31")
            << "archive" << qint64(1048576) << qint64(3221225472) << 0 << "📦 Архивация: 1.0 МБ / 3.00 ГБ";
        // One byte short of the end. The text already rounds to the full 3.00 ГБ, while the bar
        // cuts 39.99 down to 39, so 40 is not reached before the archive is complete.
        QTest::newRow("archive near the end")
            << "archive" << qint64(3221225471) << qint64(3221225472) << 39 << "📦 Архивация: 3.00 ГБ / 3.00 ГБ";
        QTest::newRow("split half") << "split" << qint64(512) << qint64(1024) << 45 << "✂️ Разбивка: 50%";
        QTest::newRow("split a third") << "split" << qint64(1) << qint64(3) << 43 << "✂️ Разбивка: 33%";
        QTest::newRow("upload 1 of 3") << "upload" << qint64(1) << qint64(3) << 65
                                       << "⬆️ Загрузка 1 из 3";
        QTest::newRow("upload 2 of 3") << "upload" << qint64(2) << qint64(3) << 80
                                       << "⬆️ Загрузка 2 из 3";
        QTest::newRow("upload 3 of 3") << "upload" << qint64(3) << qint64(3) << 95
                                       << "⬆️ Загрузка 3 из 3";
        QTest::newRow("upload 1 of 7") << "upload" << qint64(1) << qint64(7) << 56
                                       << "⬆️ Загрузка 1 из 7";
        // The last stage stands at 98 whatever counts come with it; 5 of 9 is passed here to show
        // that. 100 is left for the confirmed success.
        QTest::newRow("finish") << "finish" << qint64(5) << qint64(9) << 98 << "🔄 Финализация...";
        // Stage names are matched with their case, so "Archive" is an unknown stage. Bar and text
        // must both stay as the test had set them.
        QTest::newRow("other stage changes nothing") << "Archive" << qint64(1) << qint64(1) << 7 << "как было";
    }
    void progress_display()
    {
        QFETCH(QString, stage);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, value);
        QFETCH(QString, text);
        OrderSendDialog dialog(nullptr, _order);
        // A value and a text that no known stage in the table produces, so an update that was left
        // out cannot pass for a correct one.
        dialog.progress->setValue(7);
        dialog.status_label->setText("как было");
        dialog._on_progress(stage, done, total);
        QCOMPARE(dialog.progress->value(), value);
        QCOMPARE(dialog.status_label->text(), text);
    }

    // ---- checks before the upload

    void refusals_restore_the_buttons_data()
    {
        QTest::addColumn<QByteArray>("client");  // "none": no record
        QTest::addColumn<QByteArray>("balance"); // "none": no answer
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("balance_calls");
        // The last column gives the number of balance requests. The client record is checked
        // first, so a missing record or id is refused with 0 requests and the lab is not asked.
        QTest::newRow("no client record") << QByteArray("none") << QByteArray("{}")
                                          << "critical|Ошибка|Нет данных клиента. Зарегистрируйтесь заново." << 0;
        QTest::newRow("no client_id") << QByteArray(R"({"fio":"Анна"})") << QByteArray("{}")
                                      << "critical|Ошибка|В client.json нет client_id" << 0;
        QTest::newRow("empty client_id") << QByteArray(R"({"client_id":"","fio":"Анна"})") << QByteArray("{}")
                                         << "critical|Ошибка|В client.json нет client_id" << 0;
        QTest::newRow("no balance answer, any status")
            << QByteArray() << QByteArray("none") << "warning|Ошибка|Не удалось загрузить баланс. Проверьте соединение."
            << 1;
        // A balance that is not a number is told in the same words as no answer at all, and not as
        // a balance of 0.
        QTest::newRow("balance not a number")
            << QByteArray() << QByteArray(R"({"balance":"много","status":"regular"})")
            << "warning|Ошибка|Не удалось загрузить баланс. Проверьте соединение." << 1;
        // A "new" account must cover the whole total: 2999 is below 3000, so it is refused. The
        // text names both sums.
        QTest::newRow("new account one rouble short")
            << QByteArray() << QByteArray(R"({"balance":2999,"status":"new"})")
            << "warning|Недостаточно средств|Ваш баланс: 2999 ₽.\nСтоимость "
               "заказа: "
               "3000 "
               "₽.\n\n"
               "Пополните баланс и попробуйте снова."
            << 1;
        // An empty answer gets the strict reading: the status counts as "new" and the balance as
        // 0, so the order is refused. Had a missing status passed as some other one, the balance
        // would not have mattered.
        QTest::newRow("no status counts as new, no balance as 0") << QByteArray() << QByteArray("{}")
                                                                  << "warning|Недостаточно средств|Ваш баланс: 0 "
                                                                     "₽.\nСтоимость заказа: 3000 "
                                                                     "₽.\n\n"
                                                                     "Пополните баланс и попробуйте снова."
                                                                  << 1;
    }
    void refusals_restore_the_buttons()
    {
        QFETCH(QByteArray, client);
        QFETCH(QByteArray, balance);
        QFETCH(QString, box);
        QFETCH(int, balance_calls);
        if (client == "none")
            core::client_config::clear_client_data();
        else if (!client.isEmpty())
            core::client_config::save_client_data(Json::parse(client.toStdString()));
        // The word "none" becomes an empty optional, meaning no answer, whereas "{}" is an answer
        // without fields. The two lead to different boxes.
        _balance = balance == "none" ? std::nullopt : std::optional<Json>(Json::parse(balance.toStdString()));
        OrderSendDialog dialog(nullptr, _order);
        // Set to the retry label by hand, so that the check further down proves the refusal puts
        // the first label back and did not merely leave the button alone.
        dialog.btn_send->setText("📤 Повторить");
        press(dialog);
        QCOMPARE(_boxes, QStringList{box});
        QCOMPARE(this->balance_calls(), balance_calls);
        QCOMPARE(upload_calls(), 0u);
        QVERIFY(dialog.btn_send->isEnabled() && dialog.btn_cancel->isEnabled());
        QCOMPARE(dialog.btn_send->text(), SEND);
        QCOMPARE(dialog.status_label->text(), QString("Подготовка..."));
        QCOMPARE(dialog.progress->value(), 0);
        // The order's name and comment go into the data with a send that has passed its checks. A
        // refused attempt must leave the dialog's order as it was loaded.
        QVERIFY(!dialog.order_info.contains("order_name"));
    }

    void checks_that_pass_data()
    {
        QTest::addColumn<QByteArray>("balance");
        QTest::addColumn<bool>("manifest_gone");
        // Only a "new" account is held to its balance in these tables. With the status "regular"
        // even -500 is enough for an order of 3000.
        QTest::newRow("other status below the total") << QByteArray(R"({"balance":-500,"status":"regular"})") << false;
        // The limit itself is allowed: 3000 against 3000 passes, while the refusals table has 2999
        // turned down.
        QTest::newRow("new account, balance equal to the total")
            << QByteArray(R"({"balance":3000,"status":"new"})") << false;
        QTest::newRow("total read from disk: missing manifest is 0")
            << QByteArray(R"({"balance":0,"status":"new"})") << true;
    }
    void checks_that_pass()
    {
        QFETCH(QByteArray, balance);
        QFETCH(bool, manifest_gone);
        _balance = Json::parse(balance.toStdString());
        OrderSendDialog dialog(nullptr, _order);
        // Removed after the dialog was built, so its own copy still says 3000. A new account with
        // a balance of 0 gets through because the total is read from disk again at send time, and
        // a missing manifest counts as 0.
        if (manifest_gone)
            fs::remove(om::manifest_path(_order));
        press(dialog);
        QCOMPARE(upload_calls(), 1u);
        QVERIFY(dialog.sent_ok());
    }

    void balance_is_asked_on_a_worker()
    {
        // The balance job will stand at the gate, which leaves the dialog between the click and
        // the answer for as long as the checks need.
        _hold_balance = true;
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        QTest::mouseClick(dialog.btn_send, Qt::LeftButton);
        // Back in the event loop while the lab has not answered.
        QVERIFY(dialog.balance_check_running());
        QVERIFY(!dialog.btn_send->isEnabled() && !dialog.btn_cancel->isEnabled());
        QCOMPARE(dialog.btn_send->text(), QString("Отправка..."));
        QCOMPARE(dialog.status_label->text(), QString("Подготовка..."));
        bool ticked = false;
        // A timer can fire only if the event loop turns. If the dialog waited for the balance on
        // the interface thread, this would not be reached.
        QTimer::singleShot(0, this, [&] { ticked = true; });
        QTRY_VERIFY(ticked);
        _balance_gate.release();
        QTRY_VERIFY(dialog.sent_ok());
        QCOMPARE(upload_calls(), 1u);
    }

    void leaving_during_the_balance_check_sends_nothing()
    {
        _hold_balance = true;
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        QTest::mouseClick(dialog.btn_send, Qt::LeftButton);
        // Both buttons are disabled at this point, but Esc still closes the dialog. This differs
        // from a running upload, where Esc brings up the box that says to wait.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // The answer is let through after the dialog was closed, so it arrives late. The wait and
        // the posted events after it give that answer every chance to start an upload before the
        // test says that none began.
        _balance_gate.release();
        QTRY_COMPARE(ui::jobs::pool(ui::jobs::Pool::network)->activeThreadCount(), 0);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(upload_calls(), 0u);
        QVERIFY(!dialog.worker);
    }

    // ---- the upload

    void upload_in_stages_then_success()
    {
        _hold_stages = true;
        // A balance of 0 is below the 3000 due, and passes because the status is "regular".
        _balance = Json{{"balance", 0}, {"status", "regular"}};
        // The id is a number and the name is missing. The upload must get the id with its type
        // unchanged, and the word "client" in place of the name.
        core::client_config::save_client_data(Json{{"client_id", 100001}, {"phone", "7900"}});
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        // Outer blanks are cut from the name, so "Школа №3" is sent. The comment is nothing but
        // blanks and goes out as null, not as an empty string.
        dialog.order_name_edit->setText("  Школа №3  ");
        dialog.comment_edit->setPlainText(" \n ");
        QTest::mouseClick(dialog.btn_send, Qt::LeftButton);

        const QStringList texts = {"📦 Архивация: 1.0 МБ / 3.00 ГБ", "✂️ Разбивка: 33%",
                                   "⬆️ Загрузка 2 из 3", "🔄 Финализация..."};
        // These follow from the scripted stages: 1 MiB of 3 GiB is under one percent of 40, so 0;
        // a third of split is 43; two of three chunks are 80; the final step is 98.
        const QList<int> values = {0, 43, 80, 98};
        for (int i = 0; i < texts.size(); ++i) {
            // Waits on the text because progress is reported on the worker thread and reaches the
            // label through the event loop. The worker is held at the gate meanwhile, so the value
            // and the buttons belong to the same stage.
            QTRY_COMPARE(dialog.status_label->text(), texts[i]);
            QCOMPARE(dialog.progress->value(), values[i]);
            QVERIFY(dialog.worker->isRunning());
            // Sending again is not offered; stopping is.
            QVERIFY(!dialog.btn_send->isEnabled() && dialog.btn_cancel->isEnabled());
            // One permit lets the upload go on to the next stage and no further. Releasing more
            // would let stages pass before they could be checked.
            _stage_gate.release();
        }
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.sent_ok());
        QCOMPARE(dialog.progress->value(), 100);
        QCOMPARE(dialog.status_label->text(), QString("✅ Заказ №1234 отправлен"));
        QCOMPARE(dialog.status_label->styleSheet(), QString("color: #27ae60; font-weight: bold;"));
        QCOMPARE(_boxes, QStringList{"information|Отправлено|Заказ успешно отправлен!\n\nНомер заказа: 1234\n"
                                     "Размер: 1.5 КБ"});
        // A confirmed order leaves nothing behind: its folder, the current order and the pointer
        // file are all gone, so the next batch starts a new order.
        QVERIFY(!fs::exists(_order));
        QVERIFY(!of::get_current_order_folder());
        QVERIFY(!fs::exists(of::get_orders_root() / "current.txt"));

        const UploadCall call = last_upload();
        QCOMPARE(call.folder, _order);
        QCOMPARE(call.client_id, Json(100001)); // as the record holds it
        // The word is used for a record without a name. A record with an empty name sends an empty
        // string instead, as another test below shows.
        QCOMPARE(call.fio, std::string("client"));
        QCOMPARE(call.order_info["order_name"], Json("Школа №3"));
        QVERIFY(call.order_info["comment"].is_null());
        QCOMPARE(call.order_info["price_total"], Json(3000));
        QCOMPARE(call.order_info["items"].size(), 1u);
    }

    // The sent order's folder leaves at once under a name no order has, and
    // its removal runs off the interface thread, which never waits for it.
    void a_sent_order_is_removed_in_the_background()
    {
        for (const char* name : {"a.jpg", "b.jpg"})
            test_files::put(_order / "photo_001" / "10x15 фото" / name);
        const fs::path root = of::get_orders_root();
        // Holds the removals under the orders root, so the state between the rename and the
        // deletion can be looked at. Without it the files might be gone before the first check.
        RemoveGate gate(root);
        OrderSendDialog dialog(nullptr, _order);
        press(dialog);
        QVERIFY(dialog.sent_ok());
        QVERIFY(!fs::exists(_order));
        QTRY_COMPARE(gate.held(), 1);
        QVERIFY(gate.on_interface_thread().empty());
        // One folder is left, the renamed one. Its prefix marks it as removed, so it does not
        // count as an order although its files are still there.
        const std::vector<std::string> left = test_files::names_in(root);
        QCOMPARE(left.size(), std::size_t(1));
        QVERIFY(left[0].rfind(of::REMOVED_PREFIX, 0) == 0);
        QVERIFY(!of::get_current_order_folder());
        // The new order gets the same path while the old files still wait to be deleted. That
        // works because the sent folder had been renamed, not deleted in place.
        QCOMPARE(of::create_order_folder(), std::optional<fs::path>(_order)); // no order holds the number
        // The order just made has to go as well, otherwise the root could not become empty once
        // the gate is open.
        fs::remove(_order);
        gate.release();
        QTRY_VERIFY(fs::is_empty(root));
    }

    void success_answer_without_fields()
    {
        // A lab that confirms without a number or size still counts as a success. The number is
        // shown as "?" and the size as 0 Б.
        _answer = Json::object();
        core::client_config::save_client_data(Json{{"client_id", "7"}, {"fio", ""}});
        OrderSendDialog dialog(nullptr, _order);
        // Blanks are cut at the two ends only. The line break and the indent inside the comment
        // are the user's and are sent as typed.
        dialog.comment_edit->setPlainText("  срочно,\n  пожалуйста  ");
        press(dialog);
        QCOMPARE(dialog.status_label->text(), QString("✅ Заказ №? отправлен"));
        QCOMPARE(_boxes,
                 QStringList{"information|Отправлено|Заказ успешно отправлен!\n\nНомер заказа: ?\nРазмер: 0 Б"});
        QCOMPARE(last_upload().fio, std::string());
        QCOMPARE(last_upload().order_info["comment"], Json("срочно,\n  пожалуйста"));
        QVERIFY(last_upload().order_info["order_name"].is_null());
    }

    // The user's words come from the failure's kind alone; the technical
    // text only goes to the log.
    void a_failure_is_told_by_its_kind_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("technical");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("told");
        // Shared beginning of the server error texts. A row ends it with "400): " and the detail,
        // or with "502)." when there is nothing fit to show.
        const QString code = "Сервер лаборатории ответил ошибкой (код ";
        QTest::newRow("stopped") << int(Kind::stopped) << "/api/upload/finish: запрос отменён"
                                 << "" << 0 << "Ожидание ответа лаборатории остановлено.";
        QTest::newRow("unreadable") << int(Kind::unreadable_answer) << "'upload_id'"
                                    << "" << 0 << "Ответ лаборатории не удалось прочитать.";
        QTest::newRow("not reached") << int(Kind::no_connection) << "не удалось соединиться с сервером"
                                     << "не удалось соединиться с сервером" << 0
                                     << "Нет связи с лабораторией: не удалось соединиться с сервером";
        QTest::newRow("no answer") << int(Kind::no_answer) << "Network error: сервер не ответил за 300 с"
                                   << "сервер не ответил за 300 с" << 0
                                   << "Ответ лаборатории не получен: сервер не ответил за 300 с";
        // A plain sentence from the lab is passed on to the user after the status code. The next
        // rows have reasons that are not: a page of markup, raw JSON and a 301-character dump are
        // dropped, and the code stands alone.
        QTest::newRow("the lab's detail")
            << int(Kind::server_error) << "/api/upload/init: HTTP 400: Клиент заблокирован"
            << "Клиент заблокирован" << 400 << code + "400): Клиент заблокирован";
        QTest::newRow("a page of markup") << int(Kind::server_error) << "Server error 502: <html>x</html>"
                                          << "<html>x</html>" << 502 << code + "502).";
        QTest::newRow("JSON without a detail") << int(Kind::server_error) << "Server error 409: {\"error\": 1}"
                                               << "{\"error\": 1}" << 409 << code + "409).";
        QTest::newRow("a long dump") << int(Kind::server_error) << "Server error 500: ..." << QString(301, 'x') << 500
                                     << code + "500).";
        QTest::newRow("nothing said") << int(Kind::server_error) << "/api/upload/init: HTTP 404: "
                                      << "" << 404 << code + "404).";
        // A text that reads like another kind changes nothing.
        QTest::newRow("the text does not decide")
            << int(Kind::no_connection) << "Server error 500: ответ сервера не объект JSON"
            << "обрыв" << 0 << "Нет связи с лабораторией: обрыв";
    }
    void a_failure_is_told_by_its_kind()
    {
        QFETCH(int, kind);
        QFETCH(QString, technical);
        QFETCH(QString, reason);
        QFETCH(int, status);
        QFETCH(QString, told);
        // Built directly, without a dialog or an upload. The technical text is given in each row
        // and appears in no expected answer unless the reason repeats it.
        const Send failure(static_cast<Kind>(kind), technical.toStdString(), reason.toStdString(), status);
        QCOMPARE(ui::upload_failure_text(failure), told);
    }

    void failure_keeps_the_order_and_offers_a_retry()
    {
        // Thrown at the split stage, so the final request was not reached. No history look-up is
        // needed and the box speaks of a plain failure.
        _failures = {Send(Kind::server_error, "Server error 500: boom", "boom", 500)};
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        dialog.order_name_edit->setText("Первый");
        press(dialog);
        QCOMPARE(_boxes, QStringList{"critical|Ошибка отправки|Не удалось отправить заказ:\n\nСервер лаборатории "
                                     "ответил ошибкой (код 500): boom"});
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.sent_ok());
        QCOMPARE(dialog.progress->value(), 0);
        QCOMPARE(dialog.status_label->text(), QString("❌ Ошибка отправки"));
        QCOMPARE(dialog.status_label->styleSheet(), QString("color: #e74c3c; font-weight: bold;"));
        QVERIFY(dialog.btn_send->isEnabled() && dialog.btn_cancel->isEnabled());
        QCOMPARE(dialog.btn_send->text(), QString("📤 Повторить"));
        QCOMPARE(dialog.order_name_edit->text(), QString("Первый"));
        QVERIFY(fs::exists(om::manifest_path(_order)));
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));

        // The retry runs every check again with a new worker.
        _boxes.clear();
        // Kept to show that the retry has a worker of its own. The pointer is compared and not
        // followed, since the dialog may have let the first one go.
        const ui::OrderUploadWorker* first = dialog.worker;
        dialog.order_name_edit->setText("Второй");
        press(dialog);
        // The balance is asked for once per attempt, so an earlier answer is not used again. The
        // new name "Второй" is also read from the field at the retry.
        QCOMPARE(balance_calls(), 2);
        QCOMPARE(upload_calls(), 2u);
        QVERIFY(dialog.worker != first);
        QCOMPARE(last_upload().order_info["order_name"], Json("Второй"));
        QVERIFY(dialog.sent_ok());
        QVERIFY(!fs::exists(_order));
    }

    // The final request failed but the lab's history lists the order: it is
    // sent, shown as the history has it.
    void a_lost_finish_answer_found_in_the_history_is_a_success()
    {
        _failures = {Send(Kind::unreadable_answer, "/api/upload/finish: ответ сервера не объект JSON: null")};
        _fail_at_finish = true;
        _lookup.state = core::orders_history::SentOrderLookup::State::found;
        // The number and size differ from the 1234 and 1536 of the upload's own answer. The box
        // shows 77 and 2048 / 1024 = 2.0 КБ, so they must come from the history.
        _lookup.order = Json{{"order_id", 77}, {"order_name", nullptr}, {"price_total", 3000}, {"size_bytes", 2048}};
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        press(dialog);
        QCOMPARE(_lookups, 1);
        QCOMPARE(_boxes, QStringList{"information|Отправлено|Заказ успешно отправлен!\n\nНомер заказа: 77\n"
                                     "Размер: 2.0 КБ"});
        QVERIFY(dialog.sent_ok());
        QVERIFY(!fs::exists(_order));
        QVERIFY(!of::get_current_order_folder());
    }

    // Not listed, or the history unreadable: the lab may have the order all
    // the same. It stays, the user is told where to look, and a repeat goes
    // only after a "Да" that is not the default.
    void an_unconfirmed_finish_keeps_the_order_and_asks_before_a_repeat_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("history");
        QTest::newRow("not in the history")
            << int(core::orders_history::SentOrderLookup::State::not_found)
            << "В истории заказов его пока нет, но лаборатория могла уже получить заказ.";
        QTest::newRow("history unreachable")
            << int(core::orders_history::SentOrderLookup::State::unreachable)
            << "Историю заказов проверить не удалось: лаборатория могла уже получить заказ.";
    }
    void an_unconfirmed_finish_keeps_the_order_and_asks_before_a_repeat()
    {
        QFETCH(int, state);
        QFETCH(QString, history);
        // The reason is a page of markup, so the box gives the code 502 alone. One failure is
        // scripted, which lets the repeat further down succeed.
        _failures = {Send(Kind::server_error, "/api/upload/finish: HTTP 502: <html>Bad Gateway</html>",
                          "<html>Bad Gateway</html>", 502)};
        _fail_at_finish = true;
        _lookup.state = static_cast<core::orders_history::SentOrderLookup::State>(state);
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        press(dialog);
        QCOMPARE(_lookups, 1);
        QCOMPARE(_boxes, QStringList{"warning|Заказ мог дойти до лаборатории|Лаборатория не подтвердила получение "
                                     "заказа:\n\nСервер лаборатории ответил ошибкой (код 502).\n\n" +
                                     history +
                                     " Заказ сохранён до закрытия программы: после перезапуска его не будет. "
                                     "Проверьте вкладку «📊 Мои заказы», прежде чем отправлять его снова: "
                                     "повторная отправка создаст второй заказ. Программа сама проверит историю "
                                     "заказов перед повторной отправкой."});
        QVERIFY(!dialog.sent_ok());
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.status_label->text(), QString("⚠️ Заказ не подтверждён"));
        QCOMPARE(dialog.btn_send->text(), QString("📤 Повторить"));
        QVERIFY(dialog.btn_send->isEnabled() && dialog.btn_cancel->isEnabled());
        QVERIFY(fs::exists(om::manifest_path(_order)));
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));

        // The question names that send (its time and items) and what the
        // history said.
        QVERIFY(dialog.kept_send().attempt());
        // The question tells the time of the send in local hours and minutes. It is worked out
        // from the kept attempt, so the test does not depend on the clock passing a full minute.
        const QString at = QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              dialog.kept_send().attempt()->sent_at.time_since_epoch())
                                                              .count())
                               .toString("HH:mm");
        // The question says what the second look-up found. An unreachable history must not read as
        // "not listed", since then nothing is known about the order at all.
        const QString said = state == int(core::orders_history::SentOrderLookup::State::unreachable)
                                 ? "Историю заказов сейчас проверить не удалось, поэтому неизвестно, получила ли "
                                   "лаборатория эту отправку. "
                                 : "В истории заказов её пока нет, но лаборатория могла уже её получить. ";
        const QString question = "question|Отправить заказ ещё раз?|Отправка этого заказа в " + at +
                                 " не подтверждена лабораторией:\n• Фотокниги — 2 шт\n\n" + said +
                                 "Проверьте вкладку «📊 Мои заказы».\n\nОтправить заказ ещё раз? Если он уже есть в "
                                 "лаборатории, появится второй такой же заказ и его стоимость спишется ещё раз.";
        _boxes.clear();
        // Index 1 is "Нет". It is also the default and the answer for Esc, as checked below, so
        // neither Enter nor Esc can send the order twice.
        _answers = {1}; // "Нет"
        press(dialog);
        QCOMPARE(_lookups, 2); // asked again before the question
        QCOMPARE(_boxes, QStringList{question});
        QCOMPARE(_requests.back().default_index, 1);
        QCOMPARE(_requests.back().escape_index, 1);
        QCOMPARE(upload_calls(), 1u);
        // Still the one request of the first attempt. The question comes before the balance check,
        // and a "Нет" ends the repeat before the lab is asked about money.
        QCOMPARE(balance_calls(), 1);
        QCOMPARE(dialog.btn_send->text(), QString("📤 Повторить"));

        _boxes.clear();
        _answers = {0}; // "Да"
        press(dialog);
        // Just the first box is compared, because the success box follows it once the repeat has
        // gone through.
        QCOMPARE(_boxes.front(), question);
        QCOMPARE(upload_calls(), 2u);
        QVERIFY(dialog.sent_ok());
    }

    // The lab recorded the order after the history was first asked: the
    // repeat finds it there and sends nothing again.
    void a_repeat_finds_the_order_recorded_meanwhile()
    {
        _failures = {
            Send(Kind::no_answer, "/api/upload/finish: сервер не ответил за 30 с", "сервер не ответил за 30 с")};
        _fail_at_finish = true;
        // The first look-up finds nothing, so the send is kept as unconfirmed. The script is
        // turned to "found" between the two presses, as if the lab had recorded the order in the
        // meantime.
        _lookup.state = core::orders_history::SentOrderLookup::State::not_found;
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        press(dialog);
        QVERIFY(dialog.kept_send().attempt());
        _boxes.clear();
        _lookup.state = core::orders_history::SentOrderLookup::State::found;
        _lookup.order = Json{{"order_id", 78}, {"price_total", 3000}, {"size_bytes", 4096}};
        press(dialog);
        QCOMPARE(_lookups, 2);
        QCOMPARE(_boxes, QStringList{"information|Отправлено|Заказ успешно отправлен!\n\nНомер заказа: 78\n"
                                     "Размер: 4.0 КБ"});
        // One upload in all: the repeat ends at the look-up. With the send found there is no
        // question either, and the kept attempt is cleared so that it is not asked about again.
        QCOMPARE(upload_calls(), 1u);
        QVERIFY(dialog.sent_ok());
        QVERIFY(!fs::exists(_order));
        QVERIFY(!of::get_current_order_folder());
        QVERIFY(!dialog.kept_send().attempt());
    }

    // Two batches of one format, each sent once without an answer (the
    // repeat carried both); the lab lists the first send, then the repeat.
    // The dialog tells at each moment what is true: the rest is itself
    // unconfirmed, then the repeat that went with two items and 50 ₽.
    void the_dialog_tells_what_a_found_send_leaves()
    {
        // Builds the item for batch n with the folder name photo_00n, which holds for a single
        // digit. Type, format, quantity and price are equal for both, so the batch folder is what
        // tells them apart.
        const auto photo = [](int n) {
            const std::string folder = "photo_00" + std::to_string(n);
            return Json{{"type", "photo"},  {"folder_name", "10x15 фото"}, {"format", "10x15"},     {"quantity", 1},
                        {"unit_price", 25}, {"total_price", 25},           {"batch_folder", folder}};
        };
        for (const char* folder : {"photo_001", "photo_002"}) {
            fs::create_directories(_order / folder / "10x15 фото");
            core::files::write_file_in_place(_order / folder / "10x15 фото" / "a.jpg", std::string(100, 'x'));
        }
        // The manifest goes through the same steps as the real order: one item at the first send,
        // then both at the repeat. Each attempt is taken while the manifest matches it.
        write_order(Json::array({photo(1)}), 25);
        const auto now = std::chrono::system_clock::now();
        // Dated a minute earlier than the repeat, so the two sends have different times and a
        // fixed order.
        const core::unconfirmed_send::Attempt first = core::unconfirmed_send::attempt_of(
            _order, CLIENT["client_id"],
            Json{{"order_name", nullptr}, {"price_total", 25}, {"items", Json::array({photo(1)})}}, "a.zip",
            now - std::chrono::seconds(60));
        ui::KeptSend kept;
        kept.keep(first);
        write_order(Json::array({photo(1), photo(2)}), 50);
        const Json both = om::load_manifest(_order);
        // Keeping the repeat does not drop the first send. Once the first is settled,
        // kept.attempt() gives this one.
        kept.keep(core::unconfirmed_send::attempt_of(
            _order, CLIENT["client_id"], Json{{"order_name", nullptr}, {"price_total", 50}, {"items", both["items"]}},
            "b.zip", now));
        OrderSendDialog dialog(nullptr, _order, std::nullopt, &kept);
        dialog.open();
        QVERIFY2(dialog.info_label->text().contains("<b>Позиций:</b> 2 (книг: 0, фото: 2, холстов: 0)"),
                 qPrintable(dialog.info_label->text()));

        // The lab has the first batch, so its item leaves the order and 25 ₽ remain. The dialog
        // must not call the rest new, because the repeat that carried it is itself still
        // unconfirmed.
        dialog.take_found_send(first, Json{{"order_id", 11}, {"price_total", 25}});
        QTRY_VERIFY(!kept.settling());
        QCOMPARE(_boxes, QStringList{"information|Заказ уже получен|Лаборатория получила заказ №11, отправка "
                                     "которого не была подтверждена. Его позиции убраны из текущего заказа. "
                                     "Получение остального лаборатория пока не подтвердила: перед повторной "
                                     "отправкой программа проверит историю заказов."});
        QCOMPARE(dialog.status_label->text(), QString("⚠️ Остальное не подтверждено"));
        QCOMPARE(dialog.btn_send->text(), QString("📤 Повторить"));
        QVERIFY2(dialog.info_label->text().contains("<b>Позиций:</b> 1 (книг: 0, фото: 1, холстов: 0)") &&
                     dialog.info_label->text().endsWith("<b>Сумма:</b> 25 руб"),
                 qPrintable(dialog.info_label->text()));

        _boxes.clear();
        // A copy is needed: settling the send changes what is kept, and a reference into it would
        // not outlive that.
        const core::unconfirmed_send::Attempt repeat = *kept.attempt();
        dialog.take_found_send(
            repeat, Json{{"order_id", 12}, {"price_total", 50}, {"size_bytes", 4096}, {"items", both["items"]}});
        QTRY_VERIFY(!kept.settling());
        QVERIFY(dialog.sent_ok());
        QCOMPARE(_boxes, QStringList{"information|Отправлено|Заказ успешно отправлен!\n\nНомер заказа: 12\n"
                                     "Размер: 4.0 КБ"});
        QCOMPARE(dialog.status_label->text(), QString("✅ Заказ №12 отправлен"));
        // The repeat went out with two items for 50 ₽, although the manifest was down to one for
        // 25 ₽ by now. The summary has to tell what the lab's order holds and not what was left in
        // the folder.
        QVERIFY2(dialog.info_label->text().contains("<b>Позиций:</b> 2 (книг: 0, фото: 2, холстов: 0)") &&
                     dialog.info_label->text().endsWith("<b>Сумма:</b> 50 руб"),
                 qPrintable(dialog.info_label->text()));
        QVERIFY(!fs::exists(_order));
    }

    // A found send is being settled (its disk job waits for the order's
    // lock) when the user leaves: the dialog stays until the settle has
    // ended, then tells that the order was sent, and the opener says so.
    void leaving_while_a_found_send_settles_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("Esc") << "esc";
        QTest::newRow("the window's close button") << "close";
        QTest::newRow("«Отмена»") << "cancel";
    }
    void leaving_while_a_found_send_settles()
    {
        QFETCH(QString, way);
        const core::unconfirmed_send::Attempt sent = core::unconfirmed_send::attempt_of(
            _order, CLIENT["client_id"], om::load_manifest(_order), "a.zip", std::chrono::system_clock::now());
        ui::KeptSend kept;
        kept.keep(sent);
        // The settle job needs this lock, so it stays unfinished as long as the test holds it.
        // That gives the time to try to leave.
        std::optional<core::order_lock::OrderLock> lock(std::in_place, _order);
        bool visible_after = false;
        const bool reported = ui::open_order_send_dialog(
            nullptr, _order, false,
            [&](OrderSendDialog& dialog) {
                // The setup function runs before the dialog is shown modally. The timer puts the
                // steps inside the dialog's own event loop, where a user's key or click would
                // arrive.
                QTimer::singleShot(0, &dialog, [&] {
                    dialog.take_found_send(sent, Json{{"order_id", 31}, {"size_bytes", 2048}});
                    QVERIFY(kept.settling());
                    if (way == "esc") {
                        QTest::keyClick(&dialog, Qt::Key_Escape);
                    } else if (way == "close") {
                        QCloseEvent close;
                        QApplication::sendEvent(&dialog, &close);
                    } else {
                        dialog.btn_cancel->click();
                    }
                    // Noted before the lock is released. Once the job can go on the dialog may
                    // close rightly, and a later look would say nothing.
                    visible_after = dialog.isVisible();
                    // Lets the settle finish, and with it the dialog. Without this the opener
                    // would not return.
                    lock.reset();
                });
            },
            &kept);
        QTRY_VERIFY(!kept.settling());
        QVERIFY(visible_after);
        // The user tried to leave, but the order was sent. The caller must get true, or it would
        // go on treating the order as unsent.
        QVERIFY(reported);
        QCOMPARE(_boxes,
                 QStringList{"information|Отправлено|Заказ успешно отправлен!\n\nНомер заказа: 31\nРазмер: 2.0 КБ"});
        QVERIFY(!kept.attempt());
        QVERIFY(!fs::exists(_order));
    }

    // The lab lists the send, but its batch cannot be moved out of the order
    // (every place beside the order is taken): the lab has it all the same,
    // so it leaves the manifest and the kept send and is never asked about;
    // the next send tries the move first and stops while the batch is in
    // the order.
    void a_sent_batch_that_cannot_leave_is_never_sent_again()
    {
        fs::create_directories(_order / "photo_001" / "10x15 фото");
        core::files::write_file_in_place(_order / "photo_001" / "10x15 фото" / "a.jpg", std::string(100, 'x'));
        fs::create_directories(_order / "canvas_001" / "A4");
        core::files::write_file_in_place(_order / "canvas_001" / "A4" / "b.jpg", std::string(100, 'x'));
        const Json items = Json::array({Json{{"type", "photo"},
                                             {"format", "10x15"},
                                             {"quantity", 1},
                                             {"total_price", 25},
                                             {"batch_folder", "photo_001"}},
                                        Json{{"type", "canvas"},
                                             {"format", "A4"},
                                             {"quantity", 1},
                                             {"total_price", 1500},
                                             {"batch_folder", "canvas_001"}}});
        // 25 for the photo batch and 1500 for the canvas make up the total of 1525.
        write_order(items, 1525);
        const core::unconfirmed_send::Attempt sent = core::unconfirmed_send::attempt_of(
            _order, CLIENT["client_id"], om::load_manifest(_order), "a.zip", std::chrono::system_clock::now());
        ui::KeptSend kept;
        kept.keep(sent);
        // Every name the photo batch could take beside the order is a folder already.
        const std::string aside = "removed_" + _order.filename().string() + "_photo_001";
        fs::create_directories(_order.parent_path() / aside);
        // The bare name and the suffixes _2 to _999 make 999 folders. With all of them taken the
        // photo batch cannot be moved, while the canvas batch has free names and can.
        for (int n = 2; n < 1000; ++n)
            fs::create_directories(_order.parent_path() / (aside + "_" + std::to_string(n)));

        std::optional<ui::KeptSend::Outcome> settled;
        QObject context;
        // Settling runs as a job and answers through the callback, so the result is awaited with
        // the event loop running. The context object and settled live in this function until then.
        kept.settle(sent, Json{{"order_id", 21}}, &context, [&](const ui::KeptSend::Outcome& o) { settled = o; });
        QTRY_VERIFY(settled);
        // The send counts as taken although one batch stayed behind. The order folder is still
        // there because it holds that batch.
        QVERIFY(settled->taken && !settled->order_gone);
        QVERIFY(!fs::exists(_order / "canvas_001"));
        QVERIFY(fs::exists(_order / "photo_001" / "10x15 фото" / "a.jpg"));
        // Both items leave the manifest, the one with the stuck batch too. Otherwise the next send
        // would include photos the lab already has.
        QCOMPARE(om::load_manifest(_order)["items"], Json::array());
        QVERIFY(!kept.attempt());
        // What could not be moved is remembered apart from the unconfirmed send: the photo batch
        // and its item, without the canvas that did leave.
        const std::optional<core::unconfirmed_send::Attempt> left = kept.to_move_out_in(_order);
        QVERIFY(left);
        QCOMPARE(left->batch_folders, std::vector<std::string>{"photo_001"});
        QCOMPARE(left->items, Json::array({items[0]}));

        // The next send stops without a question while the batch is in the order.
        _lookup.state = core::orders_history::SentOrderLookup::State::not_found;
        // If the dialog asked instead of stopping, this "Да" would start an upload and the count
        // of 0 below would fail.
        _answers = {0}; // a question would be answered "Да"
        OrderSendDialog dialog(nullptr, _order, std::nullopt, &kept);
        dialog.open();
        press(dialog);
        QTRY_VERIFY(!kept.settling());
        QCOMPARE(_requests.size(), 1);
        QCOMPARE(_requests[0].title, QString("Заказ не отправлен"));
        QCOMPARE(upload_calls(), 0u);
        QVERIFY(dialog.btn_send->isEnabled());
    }

    // A kept send names batch folders that a new batch never takes, also
    // once they have left the order.
    void a_new_batch_never_takes_a_kept_sends_number()
    {
        fs::create_directories(_order / "photo_001");
        fs::create_directories(_order / "photo_002");
        // The batch folders are named outright here, since the manifest made by init has a book
        // and no photo batches.
        core::unconfirmed_send::Attempt sent =
            core::unconfirmed_send::attempt_of(_order, CLIENT["client_id"], om::load_manifest(_order), "a.zip",
                                               std::chrono::system_clock::now(), {"photo_001", "photo_002"});
        ui::KeptSend kept;
        kept.keep(sent);
        // The second number now has no folder on disk, but the kept send still names it. The next
        // one is therefore photo_003: 1 exists, 2 is reserved.
        fs::remove_all(_order / "photo_002");
        QCOMPARE(of::next_photo_folder(_order), std::optional<fs::path>(_order / "photo_003"));
        // Not kept any more: the numbers are free again.
        kept.clear();
        // Takes away the folder for the number handed out above, if there is one; remove_all does
        // not mind a missing path. With the kept send cleared, the lowest free number is 2 again.
        fs::remove_all(_order / "photo_003");
        QCOMPARE(of::next_photo_folder(_order), std::optional<fs::path>(_order / "photo_002"));
    }

    // "Отмена" while the upload waits stops it: before the final request the
    // order stays untouched; during it the history is asked, as for any
    // failure of the final request.
    void cancelling_a_stalled_upload_data()
    {
        QTest::addColumn<bool>("at_finish");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("box_title");
        QTest::newRow("while a chunk goes") << false << "⬆️ Загрузка 2 из 3"
                                            << "Отправка отменена";
        QTest::newRow("while the lab finishes") << true << "🔄 Финализация..."
                                                << "Заказ мог дойти до лаборатории";
    }
    void cancelling_a_stalled_upload()
    {
        QFETCH(bool, at_finish);
        QFETCH(QString, stage);
        QFETCH(QString, box_title);
        // The upload waits at its stage until cancelled, so the test cannot be overtaken by an
        // upload that ends by itself.
        _stall = true;
        _fail_at_finish = at_finish;
        _lookup.state = core::orders_history::SentOrderLookup::State::not_found;
        const std::vector<std::string> files_before = test_files::names_in(_order);
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        QTest::mouseClick(dialog.btn_send, Qt::LeftButton);
        // The click on "Отмена" must come when the upload is at the stage of the row. Earlier it
        // would hit the balance check, where the button is disabled.
        QTRY_COMPARE(dialog.status_label->text(), stage);
        QVERIFY(dialog.btn_cancel->isEnabled());
        QTest::mouseClick(dialog.btn_cancel, Qt::LeftButton);
        QCOMPARE(dialog.status_label->text(), QString("Отмена отправки..."));
        QVERIFY(!dialog.btn_cancel->isEnabled());
        // Esc meanwhile only says to wait.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(_boxes, QStringList{WAIT_BOX});
        QTRY_VERIFY(!dialog.worker->isRunning());
        // The wait box from Esc comes first and has been checked. What is left must be one box,
        // the outcome of the cancel.
        _boxes.removeFirst();
        QCOMPARE(_boxes.size(), 1);
        QVERIFY2(_boxes[0].startsWith("information|Отправка отменена|") || _boxes[0].startsWith("warning|" + box_title),
                 qPrintable(_boxes[0]));
        QVERIFY(_boxes[0].contains(box_title));
        // A chunk that was stopped cannot have made an order, so the history is left alone. A
        // stopped final request might have, so it is looked up once.
        QCOMPARE(_lookups, at_finish ? 1 : 0);
        // The box's answer closes the box alone: the dialog stays for a
        // repeat or "Отмена".
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.btn_send->text(), QString("📤 Повторить"));
        QVERIFY(dialog.btn_send->isEnabled() && dialog.btn_cancel->isEnabled());
        if (!at_finish)
            QCOMPARE(_boxes[0], QString("information|Отправка отменена|Отправка отменена. Заказ не отправлен и "
                                        "сохранён без изменений."));
        else
            QVERIFY2(_boxes[0].contains("Ожидание ответа лаборатории остановлено."), qPrintable(_boxes[0]));
        QVERIFY(!dialog.sent_ok());
        // The file names before and after must agree, so an attempt leaves no archive or part of
        // one inside the order.
        QCOMPARE(test_files::names_in(_order), files_before);
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
    }

    // Esc or the window's close button while the upload runs (a chunk, or
    // the lab's finish) only say to wait: the upload goes on untouched, and
    // "Отмена" still stops it.
    void esc_and_close_keep_an_upload_going_data()
    {
        QTest::addColumn<bool>("at_finish");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("esc"); // else the window's close button
        QTest::newRow("Esc while a chunk goes") << false << "⬆️ Загрузка 2 из 3" << true;
        QTest::newRow("close while a chunk goes") << false << "⬆️ Загрузка 2 из 3" << false;
        QTest::newRow("Esc while the lab finishes") << true << "🔄 Финализация..." << true;
        QTest::newRow("close while the lab finishes") << true << "🔄 Финализация..." << false;
    }
    void esc_and_close_keep_an_upload_going()
    {
        QFETCH(bool, at_finish);
        QFETCH(QString, stage);
        QFETCH(bool, esc);
        _stall = true;
        _fail_at_finish = at_finish;
        _lookup.state = core::orders_history::SentOrderLookup::State::not_found;
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        QTest::mouseClick(dialog.btn_send, Qt::LeftButton);
        QTRY_COMPARE(dialog.status_label->text(), stage);
        bool running_at_box = false;
        // Checks from inside the box that the upload was not stopped in order to show it.
        _on_box = [&](const ui::prompt::BoxRequest&) { running_at_box = dialog.worker->isRunning(); };
        for (int i = 0; i < 2; ++i) { // a second press is no different
            if (esc) {
                QTest::keyClick(&dialog, Qt::Key_Escape);
            } else {
                QCloseEvent close;
                QApplication::sendEvent(&dialog, &close);
                // An accepted close event would let the window go while its worker still runs.
                QVERIFY(!close.isAccepted());
            }
        }
        QCOMPARE(_boxes, (QStringList{WAIT_BOX, WAIT_BOX}));
        QVERIFY(running_at_box);
        QVERIFY(dialog.isVisible());
        // Still running and not asked to stop. The second condition matters because a worker that
        // has been told to cancel may go on running for a while.
        QVERIFY(dialog.worker->isRunning() && !dialog.worker->stopping());
        QCOMPARE(dialog.status_label->text(), stage);
        QVERIFY(dialog.btn_cancel->isEnabled() && !dialog.btn_send->isEnabled());
        QCOMPARE(_lookups, 0);

        // The outcome box that follows would call the hook too, at a time when the question it
        // answers no longer applies.
        _on_box = {};
        _boxes.clear();
        QTest::mouseClick(dialog.btn_cancel, Qt::LeftButton);
        QCOMPARE(dialog.status_label->text(), QString("Отмена отправки..."));
        QTRY_VERIFY(!dialog.worker->isRunning());
        QCOMPARE(_boxes.size(), 1);
        QVERIFY2(_boxes[0].startsWith(at_finish ? "warning|Заказ мог дойти до лаборатории|"
                                                : "information|Отправка отменена|"),
                 qPrintable(_boxes[0]));
        QVERIFY(dialog.isVisible());
        QCOMPARE(upload_calls(), 1u);
        QVERIFY(!dialog.sent_ok());
        QVERIFY(fs::exists(om::manifest_path(_order)));
        // Nothing runs now: Esc leaves.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        // The same key that brought up the wait box now closes the dialog, since the worker has
        // ended and there is nothing to wait for.
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // The upload ends while the box says to wait: its outcome comes once the
    // box is closed, never on top of it.
    void an_upload_ending_behind_the_wait_box_is_shown_after_it()
    {
        _hold_stages = true;
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        QTest::mouseClick(dialog.btn_send, Qt::LeftButton);
        QTRY_VERIFY(dialog.status_label->text().startsWith("📦 Архивация: "));
        QStringList behind_the_box;
        bool visible_behind = false;
        _on_box = [&](const ui::prompt::BoxRequest& r) {
            // The hook is also called for the success box. It must do its work for the wait box
            // alone, or the copies below would be overwritten.
            if (r.title != "Идёт отправка")
                return;
            // Four stages need four permits, so the upload can run to its end while the wait box
            // is open.
            _stage_gate.release(4);
            QVERIFY(QTest::qWaitFor([&] { return !dialog.worker->isRunning(); }, 10000));
            // Gives the finished upload's result a chance to arrive while the box is still open.
            // The list copied next shows that the dialog held the result back.
            QCoreApplication::processEvents();
            behind_the_box = _boxes;
            visible_behind = dialog.isVisible();
        };
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(behind_the_box, QStringList{WAIT_BOX});
        QVERIFY(visible_behind);
        // Both boxes are there when the key press returns: the dialog shows the held result as
        // soon as the wait box has closed.
        QCOMPARE(_boxes, (QStringList{WAIT_BOX, "information|Отправлено|Заказ успешно отправлен!\n\nНомер заказа: "
                                                "1234\nРазмер: 1.5 КБ"}));
        QVERIFY(!dialog.isVisible());
        QVERIFY(dialog.sent_ok());
        QVERIFY(!fs::exists(_order));
    }

    void cancel_after_a_failure_keeps_the_order()
    {
        _failures = {Send(Kind::no_connection, "Network error: нет связи", "нет связи")};
        // The opener blocks until its dialog closes, so the steps are queued beforehand and run in
        // the dialog's event loop. press() waits in a nested loop inside that one.
        QTimer::singleShot(0, this, [&] {
            OrderSendDialog* dialog = find_top<OrderSendDialog>();
            QVERIFY(dialog);
            press(*dialog);
            QTest::mouseClick(dialog->btn_cancel, Qt::LeftButton);
        });
        // An attempt was made, but it failed, so the opener reports that nothing was sent. The
        // order and the pointer stay for another try.
        QVERIFY(!ui::open_order_send_dialog(nullptr, _order));
        QVERIFY(fs::exists(om::manifest_path(_order)));
        QCOMPARE(of::get_current_order_folder(), std::optional<fs::path>(_order));
    }

    void cancel_before_any_attempt_rejects_at_once()
    {
        OrderSendDialog dialog(nullptr, _order);
        dialog.open();
        QTest::mouseClick(dialog.btn_cancel, Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(_boxes.isEmpty());
    }

    // The number of a success is recorded as this computer's by the upload's
    // job: it is there when the result arrives (the interface thread never
    // writes it) and before the dialog shows the success. So is the number
    // of a send found in the history after its final answer was lost.
    void the_sent_number_is_recorded_before_the_success_arrives_data()
    {
        QTest::addColumn<bool>("found"); // the final answer lost, the order found in the history
        QTest::newRow("confirmed finish") << false;
        QTest::newRow("found in the history") << true;
    }
    void the_sent_number_is_recorded_before_the_success_arrives()
    {
        QFETCH(bool, found);
        const Json client = CLIENT["client_id"];
        // Sets both ways to a success with the same number. In the "found" row the final answer is
        // lost and the number comes from the history; in the other row the look-up is not reached
        // and the upload's own answer counts.
        auto arrange = [&](int number) {
            std::lock_guard lock(_mutex);
            _answer = Json{{"order_id", number}, {"size_bytes", 1536}};
            _lookup.state = core::orders_history::SentOrderLookup::State::found;
            _lookup.order = Json{{"order_id", number}, {"price_total", 3000}};
            _fail_at_finish = found;
            if (found)
                _failures = {Send(Kind::no_answer, "/api/upload/finish: нет ответа", "нет ответа")};
        };
        arrange(501);
        ui::OrderUploadWorker worker(_order, client, "Анна", om::load_manifest(_order));
        std::optional<std::vector<std::string>> at_result;
        // With this object as context the slot runs on the interface thread. The number is read
        // right there, so it must have been written before the signal was delivered, not by
        // whoever receives it.
        connect(&worker, &ui::OrderUploadWorker::finished_ok, this,
                [&](const Json&) { at_result = core::unconfirmed_send::sent_order_ids(client); });
        worker.start();
        QTRY_VERIFY(at_result);
        QCOMPARE(*at_result, std::vector<std::string>{"501"});

        // A second number through the dialog. The first stays on record, so the list has to grow
        // to 501 and 502 in that order.
        arrange(502);
        std::optional<std::vector<std::string>> at_box;
        _on_box = [&](const ui::prompt::BoxRequest& r) {
            if (r.title == "Отправлено")
                at_box = core::unconfirmed_send::sent_order_ids(client);
        };
        OrderSendDialog dialog(nullptr, _order);
        press(dialog);
        QVERIFY(dialog.sent_ok());
        QVERIFY(at_box);
        QCOMPARE(*at_box, (std::vector<std::string>{"501", "502"}));
    }

    // Just before the upload the lab's history is read: every order it lists
    // then is another send's (another computer's of the same account among
    // them), for the look-up after a lost final answer and for the kept
    // send. A history that cannot be read leaves the numbers known here and
    // the upload goes on.
    void what_the_lab_lists_before_a_send_is_never_it_data()
    {
        QTest::addColumn<bool>("readable");
        QTest::newRow("history listed") << true;
        QTest::newRow("history unreadable") << false;
    }
    void what_the_lab_lists_before_a_send_is_never_it()
    {
        QFETCH(bool, readable);
        const Json client = CLIENT["client_id"];
        // A number this computer knows from before. It has to be left aside even when the history
        // cannot be read.
        core::unconfirmed_send::note_sent_order(client, Json{{"order_id", 9}});
        Json asked;
        // Added to the services init has installed, which keeps the other lambdas. It refers to
        // locals of this test, and cleanup puts the defaults back after the pools are idle.
        ui::order_send_services().listed_orders =
            [&, readable](const Json& id, core::StopFlag) -> std::optional<std::vector<std::string>> {
            std::lock_guard lock(_mutex);
            asked = id;
            _calls.push_back("listed");
            if (!readable)
                return std::nullopt;
            // Holds the known number 9 between two others. The merged list keeps the known one
            // first and adds the rest in the order listed, without a second 9: 9, 10012, 10011.
            return std::vector<std::string>{"10012", "9", "10011"};
        };
        _failures = {Send(Kind::no_answer, "/api/upload/finish: нет ответа", "нет ответа")};
        _fail_at_finish = true;
        _lookup.state = core::orders_history::SentOrderLookup::State::not_found;
        OrderSendDialog dialog(nullptr, _order);
        press(dialog);
        // The history must be read before the upload. Read afterwards, it could already list this
        // very order, which would then be taken for another send's and not be found.
        QCOMPARE(_calls, (std::vector<std::string>{"listed", "upload"}));
        QCOMPARE(asked, client);
        const std::vector<std::string> expected =
            readable ? std::vector<std::string>{"9", "10012", "10011"} : std::vector<std::string>{"9"};
        QCOMPARE(_lookup_others, expected);
        QVERIFY(dialog.kept_send().attempt());
        // The kept send carries the same numbers, so a later look-up for it leaves them aside as
        // well.
        QCOMPARE(dialog.kept_send().attempt()->other_orders, expected);
        QVERIFY(!dialog.sent_ok());
        QVERIFY(fs::exists(om::manifest_path(_order)));
    }

    void an_error_while_reporting_success_is_a_failure()
    {
        ui::OrderUploadWorker worker(_order, Json("1"), "Анна", om::load_manifest(_order));
        QString failure;
        // A slot that throws while the success is being reported. The worker has to catch it and
        // turn it into finished_err with the exception's text, and it must also stop running
        // afterwards.
        connect(&worker, &ui::OrderUploadWorker::finished_ok, this,
                [](const Json&) { throw std::runtime_error("сбой показа"); });
        connect(&worker, &ui::OrderUploadWorker::finished_err, this, [&](const QString& m) { failure = m; });
        worker.start();
        QVERIFY(worker.isRunning());
        QTRY_COMPARE(failure, QString("сбой показа"));
        QVERIFY(!worker.isRunning());
    }
};

// Creates the application object that widgets need and runs the slots. The include after it is
// needed because a class with Q_OBJECT defined in a .cpp file gets its moc code from there.
QTEST_MAIN(TestOrderSendDialog)
#include "test_order_send_dialog.moc"
