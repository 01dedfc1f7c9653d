#pragma once

// Small helpers the benchmarks share: wall time, incompressible bytes and
// timing an outside tool on the same work.

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `size` bytes that no compressor shrinks, the same for the same seed.
inline std::string random_bytes(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    std::mt19937_64 gen(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

// Runs a tool with its output discarded; returns the wall time. A tool that
// does not start, crashes or ends with an exit code not in `accepted` did
// other work than ours: the benchmark stops there with "FAILED".
inline double time_tool(const QString& program, const QStringList& args, std::initializer_list<int> accepted = {0})
{
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // QProcess's start aborts under ThreadSanitizer (its vfork-like clone);
    // glibc's posix_spawn does not. Standard error is inherited.
    std::vector<std::string> storage{program.toStdString()};
    for (const QString& a : args)
        storage.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto spawn_start = Clock::now();
    pid_t pid = -1;
    int status = 0;
    const bool ran = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    posix_spawn_file_actions_destroy(&actions);
    const double spawn_t = seconds_since(spawn_start);
    if (!ran || std::find(accepted.begin(), accepted.end(), WEXITSTATUS(status)) == accepted.end()) {
        std::fprintf(stderr, "FAILED: %s %s (status %d)\n", qPrintable(program), qPrintable(args.join(' ').left(300)),
                     status);
        std::exit(1);
    }
    return spawn_t;
#endif
#endif
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    auto start = Clock::now();
    process.start(program, args);
    process.waitForFinished(-1);
    const double t = seconds_since(start);
    if (process.error() == QProcess::FailedToStart || process.exitStatus() != QProcess::NormalExit ||
        std::find(accepted.begin(), accepted.end(), process.exitCode()) == accepted.end()) {
        std::fprintf(stderr, "FAILED: %s %s (exit %d): %s\n", qPrintable(program), qPrintable(args.join(' ').left(300)),
                     process.exitCode(), process.readAllStandardError().constData());
        std::exit(1);
    }
    return t;
}

// The longest gap between ticks of a 10 ms timer, less the 10 ms: how long
// the interface thread was held, measured from construction on.
class StallMeter {
public:
    StallMeter()
    {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            const qint64 cpu = thread_cpu_ns();
            if (_last >= 0 && now - _last > _worst) {
                _worst = now - _last;
                _worst_end = now;
                _worst_cpu = cpu - _last_cpu;
            }
            _last = now;
            _last_cpu = cpu;
        });
        _clock.start();
        _timer.start();
    }
    double worst_ms() const { return std::max<qint64>(0, _worst - 10'000'000) / 1e6; }
    // When the longest stall ended, in ms since the meter was made.
    double worst_end_ms() const { return _worst_end / 1e6; }
    // The interface thread's own CPU time over the longest stall: far below
    // the stall, the thread waited (for a lock, the disk, or a core).
    double worst_cpu_ms() const { return _worst_cpu / 1e6; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = -1;
    qint64 _worst = 0;
    qint64 _worst_end = 0;
    qint64 _last_cpu = 0;
    qint64 _worst_cpu = 0;

    static qint64 thread_cpu_ns()
    {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }
};

} // namespace bench
