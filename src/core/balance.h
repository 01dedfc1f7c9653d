#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "core/json_io.h"
#include "core/stop_flag.h"

// The signed-in photographer's account balance from the lab server. No state
// and no cache: each call makes one request. Blocks the calling thread (at
// most 5 s per connection attempt and per wait for data).
namespace core::balance {

// {"balance", "status", "fio"} copied from the server's answer, with 0, "new"
// and "" for keys the answer lacks; nothing when there is no signed-in
// client or the request fails in any way. Never throws and logs nothing: the
// caller decides what the user is told. `timeout` is the lab's 5 s; tests
// pass a shorter one. Raising `cancel` (may be null) ends a running request
// early, with nothing.
std::optional<Json> load_balance(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                 core::StopFlag cancel = nullptr);

} // namespace core::balance
