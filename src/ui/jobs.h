#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <QFuture>
#include <QFutureInterface>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QString>

#include "ui/guard.h"

class QThreadPool;

namespace ui::jobs {

// The project's one way to run blocking work off the interface thread.
//
//   jobs::run(receiver, jobs::Pool::network,
//             [=](const jobs::Context& ctx) { return core::something(args, ctx.cancel_flag()); },
//             [this](jobs::Result<Answer> r) { ... on the interface thread ... });
//
// The work runs on one of the named pools, takes values (never widgets) and
// may check ctx.cancelled() or hand ctx.cancel_flag() to a core call. Its
// result or exception comes back to `done` on the receiver's thread through
// the event loop. A job whose receiver is gone, or that was cancelled, never
// calls `done`. Progress is coalesced: the interface sees the newest figures,
// never a queue of them. At quit, shutdown() cancels every job and waits.

enum class Pool {
    network, // lab and gallery calls: few cores, mostly waiting
    disk,    // copying, packing, scanning folders
    images,  // decoding thumbnails and previews
};

QThreadPool* pool(Pool which);

// Cancels every running job and waits for all pools to drain. Called once at
// quit, after the windows are gone.
void shutdown();

struct Progress {
    qint64 done = 0;
    qint64 total = 0;
    QString stage;
};

namespace detail {

// Shared between the job's thread and its watcher on the interface thread.
// What the job's thread hands over waits here under `mutex`, and the watcher
// is only told by a queued call by name to come and take it: every handover
// is then ordered by that lock, not by Qt's event queue alone (whose locks a
// ThreadSanitizer build cannot see).
struct State {
    std::atomic_bool cancel{false};
    std::atomic_bool deliver_when_cancelled{false}; // set by Job::stop()
    // Set by the job's thread once the work has returned (or was skipped),
    // before its outcome is handed over: a receiver reading Job::running()
    // in `done` then sees the work over, whatever the pool thread still does.
    std::atomic_bool work_over{false};
    std::mutex mutex;
    QObject* sink = nullptr;                          // the watcher; cleared under `mutex` when it goes
    Progress latest;                                  // guarded by `mutex`
    bool progress_posted = false;                     // guarded by `mutex`
    std::vector<std::function<void()>> posted;        // guarded by `mutex`
    std::function<void(const Progress&)> on_progress; // called on the sink's thread

    // Queues `fn` to run on the sink's thread; dropped when the sink is gone.
    void post(std::function<void()> fn);
    void report(Progress p);
    // On the sink's thread: runs what was posted / hands on the newest figures.
    void deliver_posted();
    void deliver_progress();
    // The watcher has delivered: it goes at the next turn of the event loop.
    void release_sink();
};

void register_state(const std::shared_ptr<State>& state);
void unregister_state(const std::shared_ptr<State>& state);

// Tests only: called on the job's thread right after a job's outcome was
// handed over, before the thread's own end. Null in the program.
extern std::atomic<void (*)()> after_hand_over_for_tests;

// One job's work on a pool thread: made on the caller's thread, handed over by
// start(), run once and deleted by the pool. The handover and the end are
// marked for ThreadSanitizer, which cannot see the pool's own locks.
class Task : public QRunnable {
public:
    explicit Task(const State* state) : _state(state) { setAutoDelete(true); }
    void run() final;

protected:
    virtual void body() = 0;

private:
    friend QFuture<void> start(QThreadPool* pool, Task* task);
    const State* _state; // the end is marked on it (Job::wait)
    QFutureInterface<void> _promise;
};

template <class F> class FunctionTask final : public Task {
public:
    FunctionTask(const State* state, F f) : Task(state), _f(std::move(f)) {}

private:
    void body() override { _f(); }
    F _f;
};

// Starts `task` (which the pool then owns); its future ends when it has run.
QFuture<void> start(QThreadPool* pool, Task* task);

} // namespace detail

// What the work function sees.
class Context final {
public:
    explicit Context(std::shared_ptr<detail::State> state) : _state(std::move(state)) {}

    bool cancelled() const { return _state->cancel.load(); }
    // For core calls that take a cancel flag.
    const std::atomic_bool& cancel_flag() const { return _state->cancel; }
    // Cheap to call often: only the newest figures reach the interface.
    void progress(qint64 done, qint64 total, const QString& stage = {}) const
    {
        _state->report(Progress{done, total, stage});
    }

private:
    std::shared_ptr<detail::State> _state;
};

// The outcome handed to `done`: a value, or the exception the work threw.
template <class R> class Result final {
public:
    static Result from_value(R v)
    {
        Result r;
        r._value.emplace(std::move(v));
        return r;
    }
    static Result from_error(std::exception_ptr e)
    {
        Result r;
        r._error = std::move(e);
        return r;
    }

    bool ok() const { return _value.has_value(); }
    R& value() { return *_value; }
    const R& value() const { return *_value; }
    std::exception_ptr error() const { return _error; }
    // Throws the work's exception again (inside a guarded slot, so the user
    // sees it the usual way); returns the value otherwise.
    R& get()
    {
        if (_error)
            std::rethrow_exception(_error);
        return *_value;
    }
    // The exception's text (what() of a std::exception; our own errors carry
    // the Russian message); empty when the work succeeded.
    QString error_text() const;

private:
    std::optional<R> _value;
    std::exception_ptr _error;
};

using Void = std::monostate;

template <class R> QString Result<R>::error_text() const
{
    return _error ? ui::exception_text(_error) : QString();
}

// Lives on the receiver's thread as the receiver's child; delivers the result
// and progress. Destroyed after delivery, or with the receiver (which cancels
// the job).
class Watcher final : public QObject {
    Q_OBJECT
public:
    Watcher(QObject* receiver, std::shared_ptr<detail::State> state);
    ~Watcher() override;

    const std::shared_ptr<detail::State>& state() const { return _state; }
    QFuture<void> future;

private Q_SLOTS:
    // Queued by name from the job's thread (see detail::State).
    void _deliver_posted();
    void _deliver_progress();

private:
    std::shared_ptr<detail::State> _state;
};

// A handle on a running job; copyable; empty by default.
class Job final {
public:
    Job() = default;
    explicit Job(QPointer<Watcher> w, std::shared_ptr<detail::State> s, QFuture<void> f)
        : _watcher(std::move(w)), _state(std::move(s)), _future(std::move(f))
    {}

    // Asks the work to stop; `done` will not be called.
    void cancel();
    // Raises the same flag as cancel(), but `done` still gets the outcome
    // (typically the error the core call throws on its cancel flag), so the
    // receiver learns when the work is over.
    void stop();
    // True while the work function runs; false from the moment its outcome
    // is handed over, so already inside `done`.
    bool running() const;
    // Waits for the work function to end (up to `ms`, < 0 for ever); true when
    // it ended. Use only where the owner must be sure the work is over before
    // it goes (the work then runs no more of its own code).
    bool wait(int ms = -1);
    bool valid() const { return _state != nullptr; }

private:
    QPointer<Watcher> _watcher;
    std::shared_ptr<detail::State> _state;
    QFuture<void> _future;
};

template <class Work> using work_result_t = std::invoke_result_t<Work&, const Context&>;

template <class Work>
using job_value_t = std::conditional_t<std::is_void_v<work_result_t<Work>>, Void, work_result_t<Work>>;

// Starts `work(ctx)` on `which`; `done(Result<R>)` runs on the receiver's
// thread unless the job was cancelled or the receiver went. `on_progress`
// (optional) gets the newest Progress on the receiver's thread.
template <class Work, class Done>
Job run(QObject* receiver, Pool which, Work work, Done done, std::function<void(const Progress&)> on_progress = {})
{
    using R = job_value_t<Work>;
    auto state = std::make_shared<detail::State>();
    state->on_progress = std::move(on_progress);
    auto* watcher = new Watcher(receiver, state);
    detail::register_state(state);

    auto deliver = [state, done = std::move(done)](Result<R> result) mutable {
        // On the receiver's thread.
        if (!state->cancel.load() || state->deliver_when_cancelled.load())
            done(std::move(result));
    };

    auto body = [state, work = std::move(work), deliver = std::move(deliver)]() mutable {
        Context ctx(state);
        std::optional<Result<R>> outcome;
        if (!state->cancel.load() || state->deliver_when_cancelled.load()) {
            try {
                if constexpr (std::is_void_v<work_result_t<Work>>) {
                    work(ctx);
                    outcome = Result<R>::from_value(Void{});
                } else {
                    outcome = Result<R>::from_value(work(ctx));
                }
            } catch (...) {
                outcome = Result<R>::from_error(std::current_exception());
            }
        }
        auto result = std::make_shared<std::optional<Result<R>>>(std::move(outcome));
        auto finish = std::make_shared<decltype(deliver)>(std::move(deliver));
        state->work_over.store(true);
        state->post([state, result, finish]() {
            if (*result)
                ui::guarded("jobs", [&] { (*finish)(std::move(**result)); });
            state->release_sink();
        });
        if (auto* hook = detail::after_hand_over_for_tests.load())
            hook();
        detail::unregister_state(state);
    };
    QFuture<void> future =
        detail::start(pool(which), new detail::FunctionTask<decltype(body)>(state.get(), std::move(body)));
    watcher->future = future;
    return Job(QPointer<Watcher>(watcher), state, future);
}

// Takes a folder out of the way without anyone waiting for its removal: it
// is renamed at once to "<prefix><unique part>" beside itself, and that is
// removed on the disk pool (failures logged). `prefix` must be a name the
// program never reads and a clean-up at start removes, so that a stop in
// between leaves nothing that looks alive. Returns the new path; a failed
// rename (a missing folder too) throws std::filesystem::filesystem_error and
// leaves the folder as it was. Below the data folder no link on the way is
// followed (one there fails the rename); a link at `folder` itself is moved
// and removed as a link, its target never touched. Interface thread.
std::filesystem::path remove_aside(const std::filesystem::path& folder, const std::string& prefix);

} // namespace ui::jobs
