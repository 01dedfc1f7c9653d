#pragma once

#include <cstdio>
#include <string>

#include <QTemporaryFile>

#include <unistd.h>

#include "core/file_ops.h"

// Captures what the code under test writes to standard output (StdoutCapture)
// or to the error stream (StderrCapture) while it lives; text() stops the
// capture and returns it.
template <int Fd> class StreamCapture final {
public:
    StreamCapture()
    {
        _file.open();
        std::fflush(stream());
        _saved = ::dup(Fd);
        ::dup2(_file.handle(), Fd);
    }
    ~StreamCapture() { restore(); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text()
    {
        restore();
        return core::files::read_file(_file.fileName().toStdString()).value_or(std::string());
    }

private:
    static std::FILE* stream() { return Fd == STDERR_FILENO ? stderr : stdout; }

    void restore()
    {
        if (_saved < 0)
            return;
        std::fflush(stream());
        ::dup2(_saved, Fd);
        ::close(_saved);
        _saved = -1;
    }

    QTemporaryFile _file;
    int _saved = -1;
};

using StdoutCapture = StreamCapture<STDOUT_FILENO>;
using StderrCapture = StreamCapture<STDERR_FILENO>;
