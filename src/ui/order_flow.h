#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QObject>
#include <QPointer>

#include "core/json_io.h"
#include "core/orders_history.h"
#include "core/stop_flag.h"
#include "core/unconfirmed_send.h"
#include "ui/jobs.h"
#include "ui/kept_send.h"
#include "ui/order_send_dialog.h"

class QProgressDialog;
class QTimer;
class QWidget;

namespace ui {

// Sending the order: the one road every tab's send takes. Checks that a
// current order with items exists (no lab call otherwise), asks for the
// balance on a worker (a window-modal wait box when it is slow) and about a
// debt, then runs the review and the send dialog. While the order holds a
// send whose outcome the lab did not confirm (kept_send()), a find of it the
// program already holds is used first, else it is looked up in the history:
// found, it is settled as sent (a disk job) and left out of the order (the
// review says so); not found, the user is asked before it goes again. What
// the lab has that is still in the order is moved out before a run, which
// stops while it cannot be. From the moment a send is unconfirmed the
// history is also asked on a timer for a few minutes. One per main window,
// its child; the dialogs open over that window. Interface thread only.
class OrderFlow final : public QObject {
    Q_OBJECT

public:
    // The balance answer (balance, status, fio) or nothing; runs as a job and
    // should return soon after `cancel` is raised.
    using LoadBalance = std::function<std::optional<core::Json>(core::StopFlag cancel)>;

    explicit OrderFlow(QWidget* window);
    ~OrderFlow() override;

    // The balance call of the next run, read when it starts (empty: no
    // balance step).
    std::function<LoadBalance()> balance_loader;
    // The history look-ups on their own after an unconfirmed send: every
    // `recheck_interval` (skipped while a run or a modal box is up) until
    // `recheck_period` has passed since the send.
    std::chrono::milliseconds recheck_interval{20000};
    std::chrono::milliseconds recheck_period{300000};
    bool rechecking() const;

    // Starts a run; `done` (and finished) get whether the order was sent. A
    // call while a run is under way ends at once with false.
    void open(std::function<void(bool sent)> done = {});
    bool running() const { return _running; }
    // The window is closing: a run waiting for the balance ends without the
    // review, and the look-ups on their own stop.
    void close_down();
    // A history the orders page fetched: when it lists the unconfirmed send,
    // that send is settled as a look-up would settle it, once no run, no
    // hand-over and no other modal window is up.
    void take_history(const core::Json& orders);
    // A send found in the history waits to be settled.
    bool settle_waiting() const { return _kept.found_held(); }
    // The send kept while its outcome is unknown (the window asks before it
    // closes or logs out, and clears it with the session's data).
    KeptSend& kept_send() { return _kept; }
    const KeptSend& kept_send() const { return _kept; }

Q_SIGNALS:
    // The order went to the lab; `manifest` holds the items that were sent.
    // Emitted before finished(true), and when the history shows an
    // unconfirmed send.
    void order_sent(const core::Json& manifest);
    void finished(bool sent);
    // A look-up on its own has ended (found or not).
    void recheck_done();

private:
    // What is asked of the lab before the review.
    struct Checks {
        std::optional<core::Json> balance;
        std::optional<UnconfirmedLookup> lookup; // only while a send is unconfirmed
    };

    template <class F> void _step(F&& body);
    std::optional<std::pair<std::filesystem::path, core::Json>> _order_for_send();
    void _start();
    void _continue(const Checks& checks);
    // Settles a find of the order's unconfirmed send (one held first, else
    // the run's look-up's), else asks before it goes again; `answered`: the
    // history has answered for the send (an earlier one was found).
    void _decide(const std::optional<core::Json>& balance, const std::optional<UnconfirmedLookup>& lookup,
                 const QString& note, bool answered = false);
    void _after_settle(const std::optional<core::Json>& balance,
                       const std::pair<core::unconfirmed_send::Attempt, core::Json>& found,
                       const KeptSend::Outcome& outcome, QString note);
    // The question about an unconfirmed send still in the order, the debt
    // question, the review and the send dialog.
    void _ask_then_send(const std::optional<core::Json>& balance, bool unreachable, QString note);
    void _finish(bool sent);
    void _start_rechecks();
    void _recheck();
    // The send dialog of the run is open and waits for the user.
    bool _dialog_waiting() const;
    void _take_found(const core::unconfirmed_send::Attempt& attempt, const core::Json& order);
    // A run, a hand-over or another modal window is up (the send dialog
    // waiting for the user is none of them).
    bool _busy() const;
    void _settle_waiting();

    QWidget* _window = nullptr;
    KeptSend _kept;
    bool _running = false;
    bool _closed = false;
    std::function<void(bool sent)> _done;
    jobs::Job _balance_job;
    QPointer<QProgressDialog> _wait_dialog; // shown while the balance answer is slow
    QTimer* _recheck_timer = nullptr;
    std::chrono::steady_clock::time_point _recheck_until;
    jobs::Job _recheck_job;
    // Settles a find the kept send holds once nothing is up.
    QTimer* _waiting_timer = nullptr;
    QPointer<OrderSendDialog> _send_dialog; // the run's, while it is open
};

// The send entry of the work tabs: runs the order flow of the main window
// that holds `from`; false (and `done` not called) when there is none.
bool open_order_flow(QWidget* from, std::function<void(bool sent)> done = {});
// The orders page's fetched history, handed to the order flow of the main
// window that holds `from` (none: nothing happens).
void settle_from_history(QWidget* from, const core::Json& orders);

} // namespace ui
