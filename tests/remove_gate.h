#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "core/file_ops.h"

// Watches the tree removals of the program (core::files::remove_tree and
// remove_tree_lenient) of paths inside `root` (or `root` itself): one on the
// interface thread is recorded and goes on; one on another thread waits until
// released, at the latest when the gate goes.
class RemoveGate {
public:
    explicit RemoveGate(std::filesystem::path root) : _seen(std::make_shared<Seen>())
    {
        std::shared_future<void> open = _gate.get_future().share();
        core::files::set_remove_hook([open, seen = _seen, root](const std::filesystem::path& path) {
            const std::filesystem::path rel = path.lexically_relative(root);
            if (rel.empty() || *rel.begin() == "..")
                return;
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                std::lock_guard lock(seen->mutex);
                seen->on_interface.push_back(path);
                return;
            }
            ++seen->held;
            open.wait();
            --seen->held;
        });
    }
    ~RemoveGate()
    {
        release();
        core::files::set_remove_hook({});
    }
    RemoveGate(const RemoveGate&) = delete;
    RemoveGate& operator=(const RemoveGate&) = delete;

    void release()
    {
        if (!_released)
            _gate.set_value();
        _released = true;
    }
    // Removals waiting at the gate now.
    int held() const { return _seen->held.load(); }
    // The paths the interface thread removed itself.
    std::vector<std::filesystem::path> on_interface_thread() const
    {
        std::lock_guard lock(_seen->mutex);
        return _seen->on_interface;
    }

private:
    struct Seen {
        std::mutex mutex;
        std::vector<std::filesystem::path> on_interface;
        std::atomic_int held{0};
    };
    std::shared_ptr<Seen> _seen;
    std::promise<void> _gate;
    bool _released = false;
};
