#pragma once

#include <cstdio>
#include <string>

#include <QTemporaryFile>

#include <unistd.h>

#include "core/file_ops.h"

// Captures what the code under test writes to standard output while it lives;
// text() stops the capture and returns it.
class StdoutCapture final {
public:
    StdoutCapture()
    {
        _file.open();
        std::fflush(stdout);
        _saved = ::dup(STDOUT_FILENO);
        ::dup2(_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text()
    {
        restore();
        return core::files::read_file(_file.fileName().toStdString()).value_or(std::string());
    }

private:
    void restore()
    {
        if (_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(_saved, STDOUT_FILENO);
        ::close(_saved);
        _saved = -1;
    }

    QTemporaryFile _file;
    int _saved = -1;
};
