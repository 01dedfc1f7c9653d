/*
 * Sizes and runs a group of threads that share one body; start() adds to the list that join()
 * waits on and empties.
 */
#include "core/workers.h"

#include <algorithm>
#include <system_error>

namespace core::workers {

unsigned cores_less(unsigned spare)
{
    // hardware_concurrency() may return 0. Comparing before subtracting keeps the unsigned result
    // from wrapping.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return cores > spare ? cores - spare : 1u;
}

unsigned Group::start(unsigned count, const std::function<void()>& body)
{
    unsigned started = 0;
    for (; started < count; ++started) {
        try {
            _threads.emplace_back(body);
        } catch (const std::system_error&) {
            break;
        }
    }
    return started;
}

void Group::join()
{
    for (std::thread& thread : _threads)
        if (thread.joinable())
            thread.join();
    _threads.clear();
}

} // namespace core::workers
