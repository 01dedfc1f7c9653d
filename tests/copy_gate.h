#pragma once

#include <filesystem>
#include <future>

#include "core/file_ops.h"

// Holds every file copy of the program (core::files::copy_file_preserving)
// until released, on whatever thread it runs; released at the latest when the
// gate goes.
class CopyGate {
public:
    CopyGate()
    {
        std::shared_future<void> open = _gate.get_future().share();
        core::files::set_copy_fault_hook([open](const std::filesystem::path&) {
            open.wait();
            return true;
        });
    }
    ~CopyGate()
    {
        release();
        core::files::set_copy_fault_hook({});
    }
    CopyGate(const CopyGate&) = delete;
    CopyGate& operator=(const CopyGate&) = delete;
    void release()
    {
        if (!_released)
            _gate.set_value();
        _released = true;
    }

private:
    std::promise<void> _gate;
    bool _released = false;
};
