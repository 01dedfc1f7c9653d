#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <QTemporaryFile>

#include <unistd.h>

// Captures what the code under test writes to standard output (or to the
// stream given, e.g. stderr) while it lives; text() stops the capture and
// returns it.
class StdoutCapture final {
public:
    explicit StdoutCapture(std::FILE* stream = stdout) : _stream(stream), _fd(::fileno(stream))
    {
        _file.open();
        std::fflush(_stream);
        _saved = ::dup(_fd);
        ::dup2(_file.handle(), _fd);
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text()
    {
        restore();
        std::ifstream in(_file.fileName().toStdString(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    void restore()
    {
        if (_saved < 0)
            return;
        std::fflush(_stream);
        ::dup2(_saved, _fd);
        ::close(_saved);
        _saved = -1;
    }

    std::FILE* _stream;
    int _fd;
    QTemporaryFile _file;
    int _saved = -1;
};
