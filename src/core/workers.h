#pragma once

#include <functional>
#include <thread>
#include <vector>

// A few threads of the program's own for work spread over the cores (the
// archive's deflate, the parallel copier, the gallery thumbnails). Each runs
// one body, usually a loop taking the next piece of shared work; the group
// joins them all when it ends. The interface never uses this: its work goes
// through ui::jobs.
namespace core::workers {

// The machine's cores less `spare` (kept for the reading and writing thread,
// for example), at least 1.
unsigned cores_less(unsigned spare);

class Group {
public:
    Group() = default;
    ~Group() { join(); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Starts up to `count` threads, each running `body`. A system that gives
    // no more threads stops the starting, not the work: the result is how
    // many run (maybe none), and the caller does what they cannot.
    unsigned start(unsigned count, const std::function<void()>& body);

    // Waits for every started thread to end (the bodies must be told to
    // return first). Idempotent.
    void join();

    unsigned size() const { return static_cast<unsigned>(_threads.size()); }

private:
    std::vector<std::thread> _threads;
};

} // namespace core::workers
