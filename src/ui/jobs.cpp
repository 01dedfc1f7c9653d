#include "ui/jobs.h"

#include <algorithm>
#include <set>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QUuid>

#include "core/file_ops.h"
#include "core/log.h"

namespace ui::jobs {

namespace {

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
}

namespace detail {

void State::post(std::function<void()> fn)
{
    std::lock_guard lock(mutex);
    if (sink)
        QMetaObject::invokeMethod(sink, std::move(fn), Qt::QueuedConnection);
}

void State::report(Progress p)
{
    std::lock_guard lock(mutex);
    latest = std::move(p);
    if (progress_posted || !sink || !on_progress || cancel.load())
        return;
    progress_posted = true;
    QMetaObject::invokeMethod(
        sink,
        [this] {
            // `this` stays alive: the watcher holds the state.
            Progress copy;
            {
                std::lock_guard inner(mutex);
                copy = latest;
                progress_posted = false;
            }
            if (!cancel.load() && on_progress)
                ui::guarded("jobs", [&] { on_progress(copy); });
        },
        Qt::QueuedConnection);
}

void State::release_sink()
{
    std::lock_guard lock(mutex);
    if (sink)
        sink->deleteLater();
}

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
    _state->cancel.store(true);
    std::lock_guard lock(_state->mutex);
    _state->sink = nullptr;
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
    return _state && _future.isValid() && !_future.isFinished();
}

bool Job::wait(int ms)
{
    if (!_state || !_future.isValid())
        return true;
    if (ms < 0) {
        _future.waitForFinished();
        return true;
    }
    QDeadlineTimer deadline(ms);
    while (!_future.isFinished()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

std::filesystem::path remove_aside(const std::filesystem::path& folder, const std::string& prefix)
{
    const std::filesystem::path aside =
        folder.parent_path() / (prefix + QUuid::createUuid().toString(QUuid::Id128).toStdString());
    core::files::rename_no_replace(folder, aside);
    // The application is the receiver: the removal goes on when the window
    // that asked for it closes.
    run(
        QCoreApplication::instance(), Pool::disk,
        [aside](const Context&) {
            for (const std::string& error : core::files::remove_tree_lenient(aside))
                core::log_error("jobs", "not removed: " + error);
            return Void{};
        },
        [](Result<Void>) {});
    return aside;
}

} // namespace ui::jobs
