#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QString>

#include "core/json_io.h"
#include "core/orders_history.h"
#include "core/stop_flag.h"
#include "core/unconfirmed_send.h"
#include "core/uploader.h"
#include "ui/jobs.h"
#include "ui/kept_send.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace ui {

// The stage reports of an order upload: ("archive" | "split" | "upload" |
// "finish", done, total), called on the upload's thread.
using UploadProgressFn = std::function<void(const std::string& stage, std::int64_t done, std::int64_t total)>;

// The lab calls the send dialog makes, run on worker threads. Filled with the
// real calls by default; tests replace entries with stand-ins.
struct OrderSendServices {
    // The balance answer (balance, status, fio) or nothing; returns soon
    // after `cancel` is raised.
    std::function<std::optional<core::Json>(core::StopFlag cancel)> load_balance;
    // Packs, splits and uploads the order folder; the lab's answer to the
    // final request. Throws with the reason on any failure: a failure of the
    // final request as core::uploader::FinishError, a raised `cancel` before
    // it as core::uploader::UploadCancelled.
    std::function<core::Json(const std::filesystem::path& order_folder, const core::Json& client_id,
                             const std::string& fio, const core::Json& order_info, const UploadProgressFn& progress,
                             core::StopFlag cancel)>
        upload_order;
    // After a failed final request: whether the lab's order history lists
    // the order all the same; an entry numbered as one of `other_orders` is
    // another send's and never the order.
    std::function<core::orders_history::SentOrderLookup(
        const core::Json& client_id, const core::Json& order_info, const core::uploader::FinishError& failure,
        const std::vector<std::string>& other_orders, core::StopFlag cancel)>
        find_sent_order;
    // Just before an upload: the order numbers the lab's history lists now
    // (none of them is that send), or nothing when it could not be read.
    std::function<std::optional<std::vector<std::string>>(const core::Json& client_id, core::StopFlag cancel)>
        listed_orders;
};
OrderSendServices& order_send_services();
OrderSendServices default_order_send_services();

// The history's word on an unconfirmed send and the sends of its order
// before it: found when it lists any of them, `sent` then the one it lists.
struct UnconfirmedLookup : core::orders_history::SentOrderLookup {
    core::unconfirmed_send::Attempt sent;
};

// Asks the history (through OrderSendServices::find_sent_order) whether the
// lab recorded the unconfirmed send, else one of its earlier sends, newest
// first. Blocking: run as a job.
UnconfirmedLookup look_up_unconfirmed(const core::unconfirmed_send::Attempt& attempt, core::StopFlag cancel);

// One order upload on the disk pool of the job helper. Made by the send
// dialog for one attempt and started once; its signals arrive on the
// interface thread. Before anything is packed it reads which orders the
// lab's history lists already: none of them is this send. When the final
// request fails it asks the history (network pool) whether the order arrived
// anyway: found is a success. The number of a success is recorded as this
// computer's (unconfirmed_send::note_sent_order) by the job, before
// finished_ok. It counts as running until its one outcome signal has been
// emitted; destroying it waits for an upload still under way.
class OrderUploadWorker final : public QObject {
    Q_OBJECT

public:
    OrderUploadWorker(std::filesystem::path order_folder_path, core::Json client_id, std::string fio,
                      core::Json order_info, QObject* parent = nullptr);
    ~OrderUploadWorker() override;

    const std::filesystem::path order_folder_path;
    const core::Json client_id; // as the client record holds it
    const std::string fio;
    const core::Json order_info;

    void start();
    bool isRunning() const { return _running; }
    // Asks the upload to stop (the transfer ends within about a second); the
    // outcome still arrives: cancelled() before the final request, else the
    // final request's failure or its success.
    void stop();
    bool stopping() const { return _stopping; }
    // True while the order history is being asked.
    bool checking_history() const { return _lookup_job.running(); }
    // After finish_unconfirmed: what the lab may have recorded.
    const std::optional<core::unconfirmed_send::Attempt>& unconfirmed() const { return _unconfirmed; }

Q_SIGNALS:
    // Newest figures only: reports that come faster than the interface takes
    // them are folded into the latest. The history check reports the stage
    // "check" once.
    void progress(const QString& stage, qint64 done, qint64 total);
    // The lab's finish answer, or the history entry of the order.
    void finished_ok(const core::Json& result);
    // Failed before the final request: the lab has no order from it.
    void finished_err(const QString& message);
    // The final request failed and the history does not list the order
    // (`history_answered`) or could not be read: the lab may have it.
    void finish_unconfirmed(const QString& message, bool history_answered);
    // Stopped before the final request.
    void cancelled();

private:
    void _deliver(jobs::Result<core::Json>& result);
    void _look_up(const core::uploader::FinishError& failure);

    jobs::Job _job;
    jobs::Job _lookup_job;
    bool _running = false;
    bool _stopping = false;
    std::optional<core::unconfirmed_send::Attempt> _unconfirmed;
    // The order numbers known to be other sends' before this one went out
    // (recorded, cached and listed by the lab then), filled by the upload's
    // job before anything is sent.
    std::shared_ptr<std::vector<std::string>> _other_orders = std::make_shared<std::vector<std::string>>();
};

// The last step of sending: the order's summary, an optional name and
// comment, the client and balance checks and the upload behind a staged
// progress bar. On success it deletes the order folder and the current-order
// pointer itself. "Отмена" during the upload stops it and keeps the order;
// Esc and closing the window meanwhile only say that a send is under way.
// While the order holds an unconfirmed send (the kept send it was given),
// every upload is preceded by a look-up in the history: found counts as
// sent, not found asks the user before the order goes again; the dialog
// cannot be left while such a find is settled (a short disk job), so that
// its outcome is always told. Made and run
// modally by open_order_send_dialog; interface thread only.
class OrderSendDialog final : public QDialog {
    Q_OBJECT

public:
    // `kept`: the order flow's kept send, which outlives the dialog; none
    // (a dialog on its own) keeps one of the dialog's own.
    OrderSendDialog(QWidget* parent, const std::filesystem::path& order_folder_path,
                    std::optional<core::Json> order_info = std::nullopt, KeptSend* kept = nullptr);
    ~OrderSendDialog() override;

    std::filesystem::path order_folder_path;
    std::optional<core::Json> client_data;
    core::Json order_info;
    OrderUploadWorker* worker = nullptr; // the latest attempt's; owned by the dialog
    bool _sent_ok = false;
    // The user has already agreed to send the unconfirmed order again: the
    // next upload skips the look-up and the question (only that one).
    bool repeat_confirmed = false;

    QLineEdit* order_name_edit = nullptr;
    QPlainTextEdit* comment_edit = nullptr;
    QLabel* info_label = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_send = nullptr;

    // Locks the buttons, checks the client record, asks for the balance on a
    // worker and, when the checks pass, starts the upload.
    void _start_upload();
    void _on_progress(const QString& stage, qint64 done, qint64 total);
    void _on_success(const core::Json& result);
    void _on_error(const QString& msg);
    void _on_unconfirmed(const QString& msg, bool history_answered);
    void _on_cancelled();
    static QString _fmt_size(std::int64_t bytes_);
    bool sent_ok() const { return _sent_ok; }
    // Nothing of a send is under way (no upload, balance or history wait, no
    // settle).
    bool idle() const;
    // The lab's history lists the unconfirmed send `attempt` (its entry
    // `order`): it is settled as sent (a disk job); the dialog then shows it
    // sent, with what it carried, when nothing else is left in the order,
    // else shows what is left: ready to send, or unconfirmed when a later
    // send carried it. An earlier "Да" to a repeat no longer stands.
    // `settled` gets the outcome once it is shown.
    void take_found_send(const core::unconfirmed_send::Attempt& attempt, const core::Json& order,
                         const KeptSend::Done& settled = {});
    // True while the balance answer is awaited.
    bool balance_check_running() const { return _checking_balance; }
    // True while the history is asked before a repeat.
    bool history_check_running() const { return _looking_up; }
    // The send kept while its outcome is unknown.
    KeptSend& kept_send() { return *_kept; }

    // While an upload runs (Esc among the ways here): the warning "Идёт
    // отправка" and the upload goes on; only "Отмена" stops it. While a
    // found send is settled: nothing, the settle's outcome is shown here.
    void reject() override;

Q_SIGNALS:
    // The latest attempt's finish went out unconfirmed: the kept send holds
    // it now.
    void send_unconfirmed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    // The summary of the order folder, or of `sent` (items and price_total)
    // of `sent_size` bytes: what a found send carried once the order is gone.
    void _update_info(const core::Json* sent = nullptr, std::int64_t sent_size = 0);
    void _after_balance(const std::optional<core::Json>& answer);
    void _look_up_before_repeat();
    void _show_sent(const core::Json& result);
    void _after_look_up(const UnconfirmedLookup& lookup);
    void _after_found(const core::Json& sent, const core::Json& order, const KeptSend::Outcome& outcome);
    void _restore_buttons();
    // "Отмена": stops a running upload, else leaves as reject() does.
    void _cancel_pressed();
    bool _upload_running() const;
    // The box "Идёт отправка"; an outcome that arrives while it is open is
    // shown once it is closed, not on top of it.
    void _warn_upload_running();
    void _outcome(std::function<void()> show);
    // Runs a step of the send; whatever escapes is shown and the buttons
    // come back.
    template <class F> void _step(const char* tag, F&& body);

    std::unique_ptr<KeptSend> _own_kept; // only when none was given
    KeptSend* _kept = nullptr;
    jobs::Job _balance_job;
    bool _checking_balance = false; // from the request until its answer is handled or dropped
    jobs::Job _lookup_job;
    bool _looking_up = false; // the history is asked before a repeat
    bool _wait_box_open = false;
    std::function<void()> _held_outcome;
};

// "Отправлено" with the order's number and size from the lab's answer (or
// its history entry).
void show_sent_box(QWidget* parent, const core::Json& result);

// The question before an unconfirmed order goes to the lab again, naming
// that send's items and time and whether the history could be asked; true:
// send.
bool ask_send_again(QWidget* parent, const core::unconfirmed_send::Attempt& attempt, bool history_unreachable);
// The items of a send as the user reads them, one "• " line per kind and
// format.
QString sent_items_text(const core::Json& items);
// A failed lab call of the send in the user's words, chosen by its kind (the
// technical what() goes to the log).
QString upload_failure_text(const core::uploader::SendError& failure);

// Checks that the folder (the current order when none is given) exists and
// its manifest has items, runs the send dialog and tells whether the order
// was sent. `repeat_confirmed`: the user has just agreed to send an
// unconfirmed order again.
// `opened` is called with the dialog before it runs; `kept` is handed to it.
bool open_order_send_dialog(QWidget* parent, std::optional<std::filesystem::path> order_folder_path = std::nullopt,
                            bool repeat_confirmed = false, const std::function<void(OrderSendDialog&)>& opened = {},
                            KeptSend* kept = nullptr);

} // namespace ui
