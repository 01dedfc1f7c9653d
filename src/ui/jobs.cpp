#include "ui/jobs.h"

#include <algorithm>
#include <set>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QUuid>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text_convert.h"

#if defined(__SANITIZE_THREAD__)
#define LV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LV_TSAN 1
#endif
#endif
#ifdef LV_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ui::jobs {

namespace {

// Qt's pool and futures order the handover of a task and its end with locks
// of their own, inside Qt, where a ThreadSanitizer build sees nothing: these
// marks tell it the same order. They compile to nothing in other builds.
void mark_release([[maybe_unused]] const void* at)
{
#ifdef LV_TSAN
    __tsan_release(const_cast<void*>(at));
#endif
}

void mark_acquire([[maybe_unused]] const void* at)
{
#ifdef LV_TSAN
    __tsan_acquire(const_cast<void*>(at));
#endif
}

struct Registry {
    std::mutex mutex;
    std::set<std::shared_ptr<detail::State>> live;
};

Registry& registry()
{
    static Registry r;
    return r;
}

QThreadPool* make_pool(const char* name, int threads)
{
    auto* p = new QThreadPool();
    p->setObjectName(QString::fromLatin1(name));
    p->setMaxThreadCount(std::max(1, threads));
    return p;
}

} // namespace

QThreadPool* pool(Pool which)
{
    // Made on first use and kept for the process; shutdown() drains them.
    static QThreadPool* network = make_pool("jobs-network", 8);
    static QThreadPool* disk = make_pool("jobs-disk", std::clamp(QThread::idealThreadCount(), 2, 8));
    static QThreadPool* images = make_pool("jobs-images", QThread::idealThreadCount());
    switch (which) {
    case Pool::network:
        return network;
    case Pool::disk:
        return disk;
    case Pool::images:
        return images;
    }
    return network;
}

void shutdown()
{
    {
        std::lock_guard lock(registry().mutex);
        for (const auto& s : registry().live)
            s->cancel.store(true);
    }
    for (Pool p : {Pool::network, Pool::disk, Pool::images})
        pool(p)->waitForDone();
    mark_acquire(&registry());
}

namespace detail {

void State::post(std::function<void()> fn)
{
    std::lock_guard lock(mutex);
    if (!sink)
        return;
    posted.push_back(std::move(fn));
    QMetaObject::invokeMethod(sink, "_deliver_posted", Qt::QueuedConnection);
}

void State::report(Progress p)
{
    std::lock_guard lock(mutex);
    latest = std::move(p);
    if (progress_posted || !sink || !on_progress || cancel.load())
        return;
    progress_posted = true;
    QMetaObject::invokeMethod(sink, "_deliver_progress", Qt::QueuedConnection);
}

void State::deliver_posted()
{
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex);
        due.swap(posted);
    }
    for (auto& fn : due)
        fn();
}

void State::deliver_progress()
{
    Progress copy;
    {
        std::lock_guard lock(mutex);
        copy = latest;
        progress_posted = false;
    }
    if (!cancel.load() && on_progress)
        ui::guarded("jobs", [&] { on_progress(copy); });
}

void State::release_sink()
{
    std::lock_guard lock(mutex);
    if (sink)
        sink->deleteLater();
}

void Task::run()
{
    mark_acquire(this); // before any member is read
    try {
        body();
    } catch (...) {
        core::log_error("jobs", "a job's hand-over failed: " + core::to_utf8(exception_text(std::current_exception())));
    }
    mark_release(_state);
    mark_release(&registry()); // for shutdown()
    _promise.reportFinished();
}

QFuture<void> start(QThreadPool* pool, Task* task)
{
    // As QtConcurrent does: a wait on a job not yet started runs it there.
    task->_promise.setThreadPool(pool);
    task->_promise.setRunnable(task);
    task->_promise.reportStarted();
    QFuture<void> future = task->_promise.future();
    mark_release(task);
    pool->start(task);
    return future;
}

std::atomic<void (*)()> after_hand_over_for_tests{nullptr};

void register_state(const std::shared_ptr<State>& state)
{
    std::lock_guard lock(registry().mutex);
    registry().live.insert(state);
}

void unregister_state(const std::shared_ptr<State>& state)
{
    std::lock_guard lock(registry().mutex);
    registry().live.erase(state);
}

} // namespace detail

Watcher::Watcher(QObject* receiver, std::shared_ptr<detail::State> state) : QObject(receiver), _state(std::move(state))
{
    Q_ASSERT(receiver);
    std::lock_guard lock(_state->mutex);
    _state->sink = this;
}

Watcher::~Watcher()
{
    // The receiver went (or the result was delivered): nothing more reaches it.
    // What was posted and not delivered holds the state; it goes here.
    _state->cancel.store(true);
    std::vector<std::function<void()>> dropped; // destroyed after the lock
    std::lock_guard lock(_state->mutex);
    _state->sink = nullptr;
    dropped.swap(_state->posted);
}

void Watcher::_deliver_posted()
{
    _state->deliver_posted();
}

void Watcher::_deliver_progress()
{
    _state->deliver_progress();
}

void Job::cancel()
{
    if (!_state)
        return;
    _state->deliver_when_cancelled.store(false);
    _state->cancel.store(true);
}

void Job::stop()
{
    if (!_state)
        return;
    _state->deliver_when_cancelled.store(true);
    _state->cancel.store(true);
}

bool Job::running() const
{
    if (!_state || !_future.isValid())
        return false;
    if (!_state->work_over.load() && !_future.isFinished())
        return true;
    mark_acquire(_state.get());
    return false;
}

bool Job::wait(int ms)
{
    if (!_state || !_future.isValid())
        return true;
    if (ms < 0) {
        _future.waitForFinished();
        mark_acquire(_state.get());
        return true;
    }
    QDeadlineTimer deadline(ms);
    while (!_future.isFinished()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    mark_acquire(_state.get());
    return true;
}

std::filesystem::path remove_aside(const std::filesystem::path& folder, const std::string& prefix)
{
    const std::string name = prefix + core::to_utf8(QUuid::createUuid().toString(QUuid::Id128));
    const std::filesystem::path parent = folder.parent_path();
    const std::filesystem::path aside = parent / name;
    // Below the data folder the parent is opened without following a link on
    // the way, and the folder renamed in it by name (a link there is moved as
    // a link): nothing behind a link is moved or removed.
    std::filesystem::path root;
    try {
        root = core::files::walk_root(folder, core::paths::get_app_data_dir());
    } catch (const std::runtime_error&) {
        // No home folder, so no data folder: the folder lies in none.
    }
    {
        const core::files::OpenFolder opened(parent, root.empty() ? parent : root);
        core::files::rename_no_replace_at(opened, folder.filename(), name);
    }
    // The application is the receiver: the removal goes on when the window
    // that asked for it closes.
    run(
        QCoreApplication::instance(), Pool::disk,
        [aside, root](const Context&) {
            for (const std::string& error : core::files::remove_tree_lenient(aside, root))
                core::log_error("jobs", "not removed: " + error);
            return Void{};
        },
        [](Result<Void>) {});
    return aside;
}

} // namespace ui::jobs
