/*
 * Runs a child program and hands its standard output over line by line, under the method names
 * that a QProcess caller already uses. start() opens a pipe, spawns the program and keeps the
 * process id, the read end of the pipe and a pidfd. waitForReadyRead() moves bytes from the pipe
 * into a buffer, and readLine() takes them out again. The process id stays positive only until
 * state() or waitForFinished() reaps the child, and the signalling methods do nothing after that.
 */
#pragma once

// The few QProcess calls LabServerFixture makes, over posix_spawn, for
// ThreadSanitizer builds (LV_SPAWN_NOT_QPROCESS is then defined): QProcess
// starts its child with a vfork-like clone(CLONE_VM) that ThreadSanitizer's
// clone interceptor cannot follow (the run aborts in the parent with "CHECK
// failed ... thr->slot"), while glibc's posix_spawn clones inside libc where
// the sanitizer does not look. Standard output is a pipe read here; standard
// error is inherited.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define LV_SPAWN_NOT_QPROCESS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LV_SPAWN_NOT_QPROCESS 1
#endif
#endif

extern char** environ;

class SpawnedProcess final {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess()
    {
        // Killing comes before waiting, so a child that ignores SIGTERM cannot hold up the
        // destructor, and the wait reaps it so that no zombie is left.
        if (_pid > 0) {
            kill();
            waitForFinished(5000);
        }
        _close(_out);
        _close(_pidfd);
    }
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    void setProgram(const QString& program) { _program = program.toStdString(); }
    void setArguments(const QStringList& arguments)
    {
        _arguments.clear();
        for (const QString& a : arguments)
            _arguments.push_back(a.toStdString());
    }
    void setProcessChannelMode(QProcess::ProcessChannelMode) {}

    void start()
    {
        _close(_out);
        _close(_pidfd);
        _buffer.clear();
        _error.clear();
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the child; the copy that adddup2 makes on standard
        // output does not carry the flag and survives the exec.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            _error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        std::vector<char*> argv{_program.data()};
        for (std::string& a : _arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, _program.c_str(), &actions, nullptr, argv.data(), environ);
        // After the spawn the parent drops its write end too: while it stayed open, reading the
        // pipe would never report the end of the output.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        _out = fds[0];
        // posix_spawn returns the error number instead of setting errno, so the text is made from
        // rc.
        if (rc != 0) {
            _error = QString::fromLocal8Bit(std::strerror(rc));
            _close(_out);
            return;
        }
        _pid = pid;
        // A pidfd polls as readable once the child has exited, which lets waitForFinished() wait
        // with a time-out.
        _pidfd = static_cast<int>(syscall(SYS_pidfd_open, _pid, 0));
    }
    bool waitForStarted(int) const { return _pid > 0; }
    QString errorString() const { return _error; }

    QProcess::ProcessState state()
    {
        // The id is forgotten once the child is reaped, because the system may give the same
        // number to another process and a later signal would hit that one.
        if (_pid > 0 && waitpid(_pid, nullptr, WNOHANG) == _pid)
            _pid = -1;
        return _pid > 0 ? QProcess::Running : QProcess::NotRunning;
    }

    bool canReadLine() const { return _buffer.contains('\n'); }
    // False on time-out or at the end of the output.
    bool waitForReadyRead(int ms)
    {
        pollfd p{_out, POLLIN, 0};
        if (_out < 0 || poll(&p, 1, ms) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(_out, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        // One call adds at most 4096 bytes, which may end in the middle of a line, so true does
        // not yet mean that canReadLine() holds.
        _buffer.append(chunk, n);
        return true;
    }
    QByteArray readLine()
    {
        // The line keeps its newline, and a rest without one is returned whole: "ab\ncd" gives
        // "ab\n", then "cd".
        const qsizetype end = _buffer.indexOf('\n');
        const QByteArray line = end < 0 ? _buffer : _buffer.left(end + 1);
        _buffer.remove(0, line.size());
        return line;
    }

    void terminate() { _signal(SIGTERM); }
    void kill() { _signal(SIGKILL); }
    bool waitForFinished(int ms)
    {
        if (_pid <= 0)
            return true;
        pollfd p{_pidfd, POLLIN, 0};
        if (_pidfd >= 0 && poll(&p, 1, ms) <= 0)
            return false;
        waitpid(_pid, nullptr, 0);
        _pid = -1;
        return true;
    }

private:
    void _signal(int sig) const
    {
        if (_pid > 0)
            ::kill(_pid, sig);
    }
    static void _close(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        // Resetting the caller's variable through the reference makes a second close of the same
        // descriptor do nothing.
        fd = -1;
    }

    std::string _program;
    std::vector<std::string> _arguments;
    pid_t _pid = -1;
    int _out = -1;
    int _pidfd = -1;
    QByteArray _buffer;
    QString _error;
};
