#include "ui/kept_send.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_lock.h"
#include "ui/jobs.h"

namespace ui {

std::optional<core::unconfirmed_send::Attempt> KeptSend::held_in(const std::filesystem::path& order_folder) const
{
    if (_attempt && core::unconfirmed_send::holds(*_attempt, order_folder))
        return _attempt;
    return std::nullopt;
}

void KeptSend::_hold_names(const std::filesystem::path& order_folder) const
{
    std::vector<std::string> names;
    if (_attempt && _attempt->order_folder == order_folder)
        for (const core::unconfirmed_send::Attempt& send : core::unconfirmed_send::sends_of(*_attempt))
            for (const std::string& name : send.batch_folders)
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
    core::order_folder::hold_batch_names(order_folder, names);
}

void KeptSend::keep(core::unconfirmed_send::Attempt attempt)
{
    if (_attempt && core::unconfirmed_send::holds(*_attempt, attempt.order_folder))
        attempt = core::unconfirmed_send::with_earlier(std::move(attempt), *_attempt);
    else if (_attempt && _attempt->order_folder != attempt.order_folder)
        core::order_folder::hold_batch_names(_attempt->order_folder, {});
    _attempt = std::move(attempt);
    _hold_names(_attempt->order_folder);
}

void KeptSend::clear()
{
    if (_attempt)
        core::order_folder::hold_batch_names(_attempt->order_folder, {});
    _attempt.reset();
}

bool KeptSend::keeps(const core::unconfirmed_send::Attempt& attempt) const
{
    if (!_attempt)
        return false;
    for (const core::unconfirmed_send::Attempt& send : core::unconfirmed_send::sends_of(*_attempt))
        if (core::unconfirmed_send::same_send(send, attempt))
            return true;
    return false;
}

void KeptSend::forget(const std::filesystem::path& order_folder)
{
    if (_attempt && _attempt->order_folder == order_folder)
        clear();
}

bool KeptSend::settle(const core::unconfirmed_send::Attempt& attempt, const core::Json& order)
{
    core::unconfirmed_send::note_sent_order(attempt.client_id, order);
    // An order found empty is removed before any hand-over can join it.
    const core::order_lock::OrderLock lock(attempt.order_folder);
    if (_attempt && !core::unconfirmed_send::same_send(*_attempt, attempt) && keeps(attempt)) {
        // An earlier send: the later one may still reach the lab.
        _attempt = core::unconfirmed_send::without_earlier(std::move(*_attempt), attempt);
    } else {
        forget(attempt.order_folder);
    }
    const core::unconfirmed_send::LeftOut out = core::unconfirmed_send::leave_out(attempt);
    if (!out.ok)
        core::log_error("order_send", "the sent batches were not all taken out of the order");
    if (!out.stuck.empty()) {
        // What the lab has but the order still holds stays kept: the next
        // send of the order asks before it goes again.
        core::unconfirmed_send::Attempt rest = core::unconfirmed_send::only_batches(attempt, out.stuck);
        if (!_attempt || _attempt->order_folder != attempt.order_folder) {
            _attempt = std::move(rest);
        } else {
            core::unconfirmed_send::merge_into(*_attempt, rest);
        }
    }
    if (_attempt && !core::unconfirmed_send::holds(*_attempt, _attempt->order_folder))
        clear();
    _hold_names(attempt.order_folder);
    if (out.order_empty) {
        if (core::order_folder::get_current_order_folder() ==
            std::optional<std::filesystem::path>(attempt.order_folder))
            core::order_folder::clear_current_order_folder();
    }
    std::vector<std::filesystem::path> gone = out.folders;
    if (out.order_empty)
        gone.push_back(attempt.order_folder);
    for (const std::filesystem::path& folder : gone) {
        try {
            jobs::remove_aside(folder, core::order_folder::REMOVED_PREFIX);
        } catch (const std::exception& e) {
            core::log_error("order_send", std::string("sent batch not moved aside: ") + e.what());
        }
    }
    return out.order_empty;
}

} // namespace ui
