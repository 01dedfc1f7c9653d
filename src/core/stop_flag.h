#pragma once

#include <atomic>

// How blocking core work is asked to stop. A call that can take long takes a
// StopFlag (null: it never stops), reads it between its steps and inside a
// long step where it can, and once it is raised ends early, saying so in its
// result or by its own error kind. The interface passes its job's flag
// (`&ctx.cancel_flag()`); the flag must outlive the call.
namespace core {

using StopFlag = const std::atomic_bool*;

inline bool stop_requested(StopFlag stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

} // namespace core
