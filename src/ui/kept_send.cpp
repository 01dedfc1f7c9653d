/*
 * Tracks one order send the lab has not confirmed, together with batches still to be moved out and
 * a history find waiting to be settled. Settle and move requests pass through one queue;
 * _start_next() turns at most one at a time into a disk job working on copies, and _apply() brings
 * its result back into the members on the interface thread. A generation counter tells _apply()
 * whether the kept send changed while the job ran. Changes to what is kept also renew the batch
 * names held for the order, so the two must stay in step.
 */
#include "ui/kept_send.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <QObject>

#include "core/log.h"
#include "core/order_folder.h"
#include "ui/order_send_dialog.h"
#include "ui/prompt.h"

namespace ui {

namespace us = core::unconfirmed_send;

// jobs::run needs a QObject to deliver to, and this class is not one.
KeptSend::KeptSend() : _receiver(std::make_unique<QObject>()) {}

KeptSend::~KeptSend()
{
    clear();
}

std::optional<us::Attempt> KeptSend::held_in(const std::filesystem::path& order_folder) const
{
    if (_attempt && us::holds(*_attempt, order_folder))
        return _attempt;
    return std::nullopt;
}

std::optional<us::Attempt> KeptSend::to_move_out_in(const std::filesystem::path& order_folder) const
{
    if (_to_move_out && _to_move_out->order_folder == order_folder)
        return _to_move_out;
    return std::nullopt;
}

// Passes the joined list without repeats: kept batches "1", "2" and move-out batches "2", "3" give
// "1", "2", "3". When nothing kept belongs to the folder the list is empty, which is how clear()
// lets the names go.
void KeptSend::_hold_names(const std::filesystem::path& order_folder) const
{
    std::vector<std::string> names;
    const auto add = [&](const us::Attempt& send) {
        for (const std::string& name : send.batch_folders)
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    };
    if (_attempt && _attempt->order_folder == order_folder)
        for (const us::Attempt& send : us::sends_of(*_attempt))
            add(send);
    if (_to_move_out && _to_move_out->order_folder == order_folder)
        add(*_to_move_out);
    core::order_folder::hold_batch_names(order_folder, names);
}

void KeptSend::keep(us::Attempt attempt)
{
    ++_generation;
    // An earlier send still in the same order goes under the new one. One of another order is
    // replaced and its names are let go; one of this order that is no longer held is simply
    // replaced.
    if (_attempt && us::holds(*_attempt, attempt.order_folder))
        attempt = us::with_earlier(std::move(attempt), *_attempt);
    else if (_attempt && _attempt->order_folder != attempt.order_folder)
        core::order_folder::hold_batch_names(_attempt->order_folder, {});
    _attempt = std::move(attempt);
    _hold_names(_attempt->order_folder);
}

void KeptSend::clear()
{
    // Must come first: an outcome applied after the resets could bring the dropped state back.
    stop();
    ++_generation;
    if (_attempt)
        core::order_folder::hold_batch_names(_attempt->order_folder, {});
    if (_to_move_out)
        core::order_folder::hold_batch_names(_to_move_out->order_folder, {});
    _attempt.reset();
    _to_move_out.reset();
    _found.reset();
}

bool KeptSend::keeps(const us::Attempt& attempt) const
{
    if (!_attempt)
        return false;
    for (const us::Attempt& send : us::sends_of(*_attempt))
        if (us::same_send(send, attempt))
            return true;
    return false;
}

void KeptSend::forget(const std::filesystem::path& order_folder)
{
    ++_generation;
    if (_to_move_out && _to_move_out->order_folder == order_folder)
        _to_move_out.reset();
    if (_attempt && _attempt->order_folder == order_folder)
        _attempt.reset();
    // Checked after the resets above, because keeps() looks at what _attempt holds now.
    if (_found && !keeps(_found->first))
        _found.reset();
    _hold_names(order_folder);
}

void KeptSend::hold_found(const us::Attempt& attempt, const core::Json& order)
{
    if (keeps(attempt))
        _found.emplace(attempt, order);
}

bool KeptSend::found_held() const
{
    return _found && keeps(_found->first);
}

std::optional<std::pair<us::Attempt, core::Json>> KeptSend::take_found()
{
    std::optional<std::pair<us::Attempt, core::Json>> found = std::move(_found);
    // A moved-from optional still counts as holding a value, so found_held() needs this reset.
    _found.reset();
    if (found && !keeps(found->first))
        found.reset();
    return found;
}

void KeptSend::settle(const us::Attempt& attempt, const core::Json& order, QObject* context, Done done)
{
    _queue.push_back(Request{attempt, order, context, std::move(done)});
    _start_next();
}

void KeptSend::move_out(QObject* context, Done done)
{
    _queue.push_back(Request{std::nullopt, core::Json(), context, std::move(done)});
    _start_next();
}

bool KeptSend::settling() const
{
    return _in_job || !_queue.empty();
}

void KeptSend::stop()
{
    _queue.clear();
    // The flag is read again just before delivery, so even an outcome already queued in the event
    // loop is not applied. The callback that lowers _in_job then never runs, hence the reset
    // below.
    _job.cancel();
    _job.wait();
    _in_job = false;
}

void KeptSend::_start_next()
{
    // Goes on past idle requests until one starts a job. Each request leaves the queue before its
    // `done` is called, since that callback may queue another and enter here again.
    while (!_in_job && !_queue.empty()) {
        Request request = std::move(_queue.front());
        _queue.pop_front();
        // Settled meanwhile, or nothing to move: nothing goes to the disk.
        const bool idle = request.sent ? !keeps(*request.sent) : !_to_move_out;
        // Judged when the turn comes, not when queued: of two settles for the same send, the
        // second finds it gone after the first succeeds and gets taken = false.
        if (idle) {
            if (request.context && request.done)
                request.done(Outcome{});
            continue;
        }
        if (request.sent) {
            // The find it settles is no longer waiting.
            if (_found && us::same_send(_found->first, *request.sent))
                _found.reset();
            core::log_line("upload", "заказ найден в истории заказов");
        }
        const std::filesystem::path folder = request.sent ? request.sent->order_folder : _to_move_out->order_folder;
        _in_job = true;
        // The job gets copies, so the pool thread never reads members that the interface thread
        // may change meanwhile.
        auto work = [kept = _attempt, to_move_out = _to_move_out, sent = request.sent, order = request.order](
                        const jobs::Context&) { return us::settle(kept, to_move_out, sent ? &*sent : nullptr, order); };
        _job = jobs::run(
            _receiver.get(), jobs::Pool::disk, std::move(work),
            [this, request = std::move(request), folder, generation = _generation](jobs::Result<us::Settled> result) {
                _in_job = false;
                Outcome outcome;
                if (result.ok()) {
                    _apply(result.value(), folder, generation);
                    outcome.taken = request.sent.has_value();
                    outcome.order_gone = result.value().order_empty;
                } else {
                    // A failed settle leaves the kept state as it was; `done` still runs, with
                    // both flags false.
                    report_exception("order_send", result.error());
                }
                // The next one goes to the disk while `done` shows the outcome.
                _start_next();
                if (request.context && request.done)
                    request.done(outcome);
            });
    }
}

void KeptSend::_apply(const us::Settled& settled, const std::filesystem::path& order_folder, unsigned generation)
{
    // A send kept, forgotten or cleared meanwhile stays as it is now.
    if (generation == _generation)
        _attempt = settled.kept;
    if (_attempt && _attempt->order_folder == order_folder && !us::holds(*_attempt, order_folder))
        _attempt.reset();
    // A result of none clears the entry of this order but leaves one of another order alone.
    if (!_to_move_out || _to_move_out->order_folder == order_folder || settled.to_move_out)
        _to_move_out = settled.to_move_out;
    if (settled.to_move_out)
        core::log_error("order_send", "the sent batches were not all taken out of the order");
    if (_found && !keeps(_found->first))
        _found.reset();
    _hold_names(order_folder);
    // Caught per folder, so that one failed rename does not keep the others in place.
    for (const std::filesystem::path& folder : settled.folders) {
        try {
            jobs::remove_aside(folder, core::order_folder::REMOVED_PREFIX);
        } catch (const std::exception& e) {
            core::log_error("order_send", std::string("sent batch not moved aside: ") + e.what());
        }
    }
}

void tell_left_in_order(QWidget* parent, const us::Attempt& part)
{
    const QString items = sent_items_text(part.items);
    // Without item text a single space lets the sentence run on; otherwise the items stand on
    // their own lines.
    prompt::warning(
        parent, QStringLiteral("Заказ не отправлен"),
        QStringLiteral("Лаборатория уже получила часть этого заказа, но её папку не удалось убрать из "
                       "заказа:") +
            (items.isEmpty() ? QStringLiteral(" ") : QStringLiteral("\n") + items + QStringLiteral("\n\n")) +
            QStringLiteral("С ней заказ ушёл бы в лабораторию ещё раз. Отправка остановлена: попробуйте "
                           "отправить заказ позже."));
}

} // namespace ui
