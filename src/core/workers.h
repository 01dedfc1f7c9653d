#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/stop_flag.h"

// A few threads of the program's own for work spread over the cores (the
// archive's deflate, the parallel copier, the gallery thumbnails and the
// watermark). Each runs one body, usually a loop taking the next piece of
// shared work; the group joins them all when it ends. The interface never
// uses this: its work goes through ui::jobs.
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

// An ordered look-ahead line: tasks given one after another run side by side
// on a few threads of its own, and their results are taken, strictly in the
// order the tasks were given, by `take` on the caller's thread (writing a
// block of an archive, sending a photo). At most `ahead` tasks wait given and
// not yet taken, so memory stays a few results whatever the count. Without a
// thread (none asked for, or none to be had) each task runs on the caller's
// thread as it is given, and its result is taken at once.
//
// A task gets the index of the thread running it (0 .. threads()-1; 0 on the
// caller's thread), for state of its own per thread. A task's exception is
// thrown to the caller at that task's turn, after the results before it were
// taken; so is one of `take`. The stop flag is read before each task begins
// (a task not begun is left out) and before each result is taken: once it is
// seen push() and finish() return false and nothing more is taken. One thread
// uses a line; the destructor (or stop()) lets the tasks under way end and
// joins the threads, dropping results not taken.
template <class R> class Ordered final {
public:
    using Task = std::function<R(unsigned thread)>;
    using Take = std::function<void(R)>;

    Ordered(unsigned threads, std::size_t ahead, StopFlag stop, Take take)
        : _ahead(ahead), _stop(stop), _take(std::move(take))
    {
        _group.start(threads, [this] { work(_ids.fetch_add(1)); });
    }
    ~Ordered() { stop(); }
    Ordered(const Ordered&) = delete;
    Ordered& operator=(const Ordered&) = delete;

    unsigned threads() const { return _group.size(); }

    // Gives the next task, then takes the results ready at the front and,
    // while more than `ahead` tasks wait, the oldest one (waiting for it).
    [[nodiscard]] bool push(Task task)
    {
        {
            std::lock_guard lock(_mutex);
            _slots.emplace_back();
            _slots.back().task = std::move(task);
        }
        _work_cv.notify_one();
        if (!take_ready())
            return false;
        const std::size_t ahead = threads() > 0 ? _ahead : 0;
        while (_slots.size() > ahead)
            if (!take_front())
                return false;
        return true;
    }

    // Takes the results ready at the front without waiting for any.
    [[nodiscard]] bool take_ready()
    {
        for (;;) {
            if (stop_requested(_stop))
                return false;
            {
                std::lock_guard lock(_mutex);
                if (_slots.empty() || !_slots.front().done)
                    return true;
            }
            if (!take_front())
                return false;
        }
    }

    // Waits for every task given and takes its result.
    [[nodiscard]] bool finish()
    {
        while (!_slots.empty())
            if (!take_front())
                return false;
        return !stop_requested(_stop);
    }

    // Lets the tasks under way end, leaves out the others, joins the threads.
    // Idempotent.
    void stop()
    {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _work_cv.notify_all();
        _group.join();
    }

private:
    struct Slot {
        Task task;
        std::optional<R> result;
        std::exception_ptr error;
        bool started = false;
        bool done = false;
        bool left_out = false;
    };

    void work(unsigned id)
    {
        for (;;) {
            Slot* slot = nullptr;
            Task task;
            {
                std::unique_lock lock(_mutex);
                _work_cv.wait(lock, [this] { return _stopping || _next < _slots.size(); });
                if (_stopping)
                    return;
                slot = &_slots[_next++];
                slot->started = true;
                task = std::move(slot->task);
            }
            std::optional<R> result;
            std::exception_ptr error;
            const bool left_out = stop_requested(_stop);
            if (!left_out) {
                try {
                    result.emplace(task(id));
                } catch (...) {
                    error = std::current_exception();
                }
            }
            {
                // A deque keeps its other elements in place as the front goes.
                std::lock_guard lock(_mutex);
                slot->result = std::move(result);
                slot->error = error;
                slot->left_out = left_out;
                slot->done = true;
            }
            _done_cv.notify_all();
        }
    }

    bool take_front()
    {
        if (stop_requested(_stop))
            return false;
        Slot slot;
        {
            std::unique_lock lock(_mutex);
            if (_group.size() > 0)
                _done_cv.wait(lock, [this] { return _slots.front().done; });
            slot = std::move(_slots.front());
            _slots.pop_front();
            if (_next > 0)
                --_next;
        }
        if (!slot.started) {
            // No thread: the task runs now, on the caller's thread.
            if (stop_requested(_stop))
                return false;
            slot.result.emplace(slot.task(0));
        }
        if (slot.error)
            std::rethrow_exception(slot.error);
        if (slot.left_out || stop_requested(_stop))
            return false;
        _take(std::move(*slot.result));
        return true;
    }

    const std::size_t _ahead;
    const StopFlag _stop;
    const Take _take;
    std::mutex _mutex;
    std::condition_variable _work_cv;
    std::condition_variable _done_cv;
    std::deque<Slot> _slots; // given and not taken, oldest first
    std::size_t _next = 0;   // the first slot no thread has begun
    bool _stopping = false;
    std::atomic<unsigned> _ids{0};
    Group _group; // last: its threads go before the members they use
};

} // namespace core::workers
