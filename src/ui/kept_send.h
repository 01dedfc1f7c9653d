#pragma once

#include <filesystem>
#include <optional>

#include "core/json_io.h"
#include "core/unconfirmed_send.h"

namespace ui {

// The send whose finish went out without a confirmed outcome, kept until the
// lab's history lists it, a later send of its order succeeds, or the session
// ends (the order folder goes with the program or the account). Held in
// memory only. The window's OrderFlow owns the one kept send, with its
// look-ups on their own, and hands it to the send dialog it opens.
// Interface thread only.
class KeptSend final {
public:
    KeptSend() = default;
    ~KeptSend() { clear(); }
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
    // A send of `order_folder` reached the lab: a kept send of it went with it.
    void forget(const std::filesystem::path& order_folder);
    void clear();
    // The lab's history lists `attempt`: it counts as sent. Its batches
    // leave the order; when nothing else is left the order itself goes (its
    // folder and the current-order pointer). A kept send of its order is
    // cleared, unless `attempt` is an earlier send under it: then what went
    // after it stays kept while the order holds it. `order`, the history
    // entry, is recorded as this send's. True when the order is gone.
    bool settle(const core::unconfirmed_send::Attempt& attempt, const core::Json& order);

private:
    // Keeps the batch numbers of the kept sends from new batches of the order.
    void _hold_names(const std::filesystem::path& order_folder) const;

    std::optional<core::unconfirmed_send::Attempt> _attempt;
};

} // namespace ui
