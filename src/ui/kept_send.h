#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QPointer>

#include "core/json_io.h"
#include "core/unconfirmed_send.h"
#include "ui/jobs.h"

class QObject;
class QWidget;

namespace ui {

// The send whose finish went out without a confirmed outcome, kept until the
// lab's history lists it, a later send of its order succeeds, or the session
// ends (the order folder goes with the program or the account). Held in
// memory only, with the batches the lab has that could not yet be moved out
// of the order and a find that waits to be settled. The window's OrderFlow
// owns the one kept send, with its look-ups on their own, and hands it to
// the send dialog it opens. A settle runs as a disk job that holds the
// order's lock; its outcome is applied here when it comes. Interface thread
// only.
class KeptSend final {
public:
    KeptSend();
    ~KeptSend();
    KeptSend(const KeptSend&) = delete;
    KeptSend& operator=(const KeptSend&) = delete;

    const std::optional<core::unconfirmed_send::Attempt>& attempt() const { return _attempt; }
    // The kept send when the order folder still holds it.
    std::optional<core::unconfirmed_send::Attempt> held_in(const std::filesystem::path& order_folder) const;
    // A send of the order went out unconfirmed while an earlier one of it
    // still is: both are kept, the earlier one under the new one.
    void keep(core::unconfirmed_send::Attempt attempt);
    // Whether `attempt` is the kept send or one of the earlier sends under it.
    bool keeps(const core::unconfirmed_send::Attempt& attempt) const;
    // A send of `order_folder` reached the lab: a kept send of it went with
    // it, and so did what was to move out of it.
    void forget(const std::filesystem::path& order_folder);
    // Drops everything kept (a settle job under way is stopped first).
    void clear();

    // Batches of `order_folder` the lab has that are still in it (their move
    // out failed): no send of the order goes before they are out.
    std::optional<core::unconfirmed_send::Attempt> to_move_out_in(const std::filesystem::path& order_folder) const;
    const std::optional<core::unconfirmed_send::Attempt>& to_move_out() const { return _to_move_out; }

    // A find (one of the kept sends, with its history entry) that met a run,
    // a hand-over or a modal window: held until the run, the send dialog's
    // next press or the flow once nothing is up settles it.
    void hold_found(const core::unconfirmed_send::Attempt& attempt, const core::Json& order);
    bool found_held() const;
    // The held find, no longer held; none when there is none or it is no
    // longer one of the kept sends.
    std::optional<std::pair<core::unconfirmed_send::Attempt, core::Json>> take_found();

    struct Outcome {
        bool taken = false;      // the find was settled (false: it was no longer a kept send)
        bool order_gone = false; // nothing was left: the order folder and the pointer went
    };
    using Done = std::function<void(const Outcome&)>;
    // The lab's history lists `attempt` (its entry `order`): it counts as
    // sent. Its batches leave the order (what cannot be moved stays to move
    // out); when nothing else is left the order itself goes (its folder and
    // the current-order pointer). A kept send of its order is cleared,
    // unless `attempt` is an earlier send under it: then what went after it
    // stays kept while the order holds it. `order` is recorded as this
    // send's. Runs as a disk job after any settle under way; `done` gets the
    // outcome once it is applied, unless `context` has gone or the settle
    // was stopped.
    void settle(const core::unconfirmed_send::Attempt& attempt, const core::Json& order, QObject* context, Done done);
    // Tries again to move out what is to move out, after any settle under
    // way; `done` as for settle (at once when nothing is to do).
    void move_out(QObject* context, Done done);
    // A settle or a move is under way or waits for one.
    bool settling() const;
    // Drops the settles not started and waits for the one under way: what
    // it did on the disk stays (the clean-up at start removes what it set
    // aside), its outcome is not applied. For the owner before it goes.
    void stop();

private:
    struct Request {
        std::optional<core::unconfirmed_send::Attempt> sent; // none: a move only
        core::Json order;
        QPointer<QObject> context;
        Done done;
    };

    void _start_next();
    void _apply(const core::unconfirmed_send::Settled& settled, const std::filesystem::path& order_folder,
                unsigned generation);
    // Keeps the batch numbers of the kept sends and of what is to move out
    // from new batches of the order.
    void _hold_names(const std::filesystem::path& order_folder) const;

    std::optional<core::unconfirmed_send::Attempt> _attempt;
    std::optional<core::unconfirmed_send::Attempt> _to_move_out;
    std::optional<std::pair<core::unconfirmed_send::Attempt, core::Json>> _found;
    // Changed by keep, forget and clear: a settle that began before keeps
    // what they did.
    unsigned _generation = 0;
    std::unique_ptr<QObject> _receiver; // the settle jobs' receiver
    std::deque<Request> _queue;         // waiting for the settle under way
    jobs::Job _job;
    bool _in_job = false; // from a job's start until its outcome is applied or it is stopped
};

// Tells that the send stops: the lab already has `part`, which could not be
// moved out of the order.
void tell_left_in_order(QWidget* parent, const core::unconfirmed_send::Attempt& part);

} // namespace ui
