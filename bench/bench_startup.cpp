// Start-up benchmark: from the exec of the program (signed in, the stand-in
// lab server running) to its first window mapped on the X display, against
// bench_startup_bare, a program that links Qt Widgets only and shows one
// QMainWindow of the same size, on the same display in the same run. The map
// is seen as the display's MapNotify on the root window (no polling); the
// median of the rounds counts, the two sides taking turns at going first.
// Both first windows are timed: the main window (signed in) and the sign-up
// form (no client record yet).
// The program builds its later pages right after its first frame; the time
// until they are all in place (this benchmark running the program's start in
// a child of its own) is printed too.
//
// With --writer[=GiB] a process of this benchmark writes to the disk of the
// data folder all along, as a copy of a memory card does (1 MiB buffered
// writes, the file started again at GiB, 2 by default, so that the disk use
// stays bounded; removed at the end): both sides are then timed under it, and
// the goal is 2.5x.
//
//   bench_startup [rounds=5] [program=lumivast beside it] [--writer[=GiB]]   (under X: xvfb-run -a)

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include "core/client_config.h"
#include "ui/app_main.h"
#include "ui/main_window.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long long now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long long since_start_us()
{
    return now_us() - std::atoll(std::getenv("LUMIVAST_BENCH_T0"));
}

// The program's start in this process, timed until its later pages are all
// built (printed as "ready <us since the parent started it>").
int child_app(int argc, char** argv)
{
    ui::prepare_environment();
    ui::StartupSteps steps = ui::default_startup_steps();
    steps.exec = [](QApplication&) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* w = qobject_cast<ui::MainWindow*>(top)) {
                while (w->pages_pending())
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
                std::printf("ready %lld\n", since_start_us());
                return 0;
            }
        }
        std::fprintf(stderr, "no main window\n");
        return 1;
    };
    return ui::run(argc, argv, steps);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A child process that is stopped, and waited for, on every way out of its
// owner's scope.
class OwnedProcess final {
public:
    QProcess process;
    ~OwnedProcess()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// The X display's top-level maps as they happen: SubstructureNotify on the
// root window.
class MapWatch final {
public:
    MapWatch()
    {
        int screen_number = 0;
        _connection = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(_connection))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(_connection));
        for (int i = 0; i < screen_number; ++i)
            xcb_screen_next(&it);
        _root = it.data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_void_cookie_t cookie = xcb_change_window_attributes_checked(_connection, _root, XCB_CW_EVENT_MASK, &mask);
        if (xcb_generic_error_t* error = xcb_request_check(_connection, cookie)) {
            std::free(error);
            return;
        }
        _ok = true;
    }
    ~MapWatch() { xcb_disconnect(_connection); }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    bool ok() const { return _ok; }

    // Forgets the maps seen so far.
    void drain()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(_connection))
            std::free(event);
    }

    // Waits for the next top-level map; nullopt when `pid` ends first or
    // 60 s pass.
    std::optional<Clock::time_point> next_map(pid_t pid)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        pollfd fd{xcb_get_file_descriptor(_connection), POLLIN, 0};
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(_connection)) {
                const auto at = Clock::now();
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                                    reinterpret_cast<xcb_map_notify_event_t*>(event)->event == _root &&
                                    !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect;
                std::free(event);
                if (mapped)
                    return at;
            }
            if (xcb_connection_has_error(_connection))
                return std::nullopt;
            // The wake-up is the display's event; the time-out only looks
            // after a child that ended without a window.
            ::poll(&fd, 1, 200);
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                _ended_status = status;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    std::optional<int> ended_status() const { return _ended_status; }

private:
    xcb_connection_t* _connection = nullptr;
    xcb_window_t _root = 0;
    bool _ok = false;
    std::optional<int> _ended_status;
};

// Seconds from the exec of `program` to its first mapped window, or a
// negative value when it failed (said on the error stream). The program is
// stopped once its window is there.
double time_to_map(MapWatch& watch, const std::string& program, const std::vector<std::string>& env,
                   const std::string& log)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    watch.drain();
    pid_t pid = -1;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "FAILED: %s did not start: %s\n", program.c_str(), std::strerror(spawned));
        return -1;
    }
    const std::optional<Clock::time_point> mapped = watch.next_map(pid);
    if (!watch.ended_status()) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    if (!mapped) {
        QFile file(QString::fromStdString(log));
        file.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "FAILED: %s showed no window (%s): %s\n", program.c_str(),
                     watch.ended_status() ? "it ended" : "60 s passed", file.readAll().right(2000).constData());
        return -1;
    }
    return std::chrono::duration<double>(*mapped - start).count();
}

// Seconds from the start of the program's start-up in a child of this
// benchmark to its pages all built, or a negative value.
double time_to_ready(const QString& self, const QProcessEnvironment& env)
{
    OwnedProcess owned;
    QProcess& child = owned.process;
    QProcessEnvironment e = env;
    e.insert("LUMIVAST_BENCH_T0", QString::number(now_us()));
    child.setProcessEnvironment(e);
    child.start(self, {"--child-app"});
    if (!child.waitForFinished(60000) || child.exitCode() != 0) {
        std::fprintf(stderr, "FAILED: the program's start in a child: %s\n", child.readAllStandardError().constData());
        return -1;
    }
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
        if (line.startsWith("ready "))
            return line.mid(6).toDouble() / 1e6;
    std::fprintf(stderr, "FAILED: the program's start in a child printed no time\n");
    return -1;
}

// The writer's process: 1 MiB blocks of buffered writes into `file` without
// end, the file removed and started again at `limit` bytes.
int writer_child(const char* file, long long limit)
{
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = char(i * 131 + 7);
    for (;;) {
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "FAILED: the writer cannot open %s: %s\n", file, std::strerror(errno));
            return 1;
        }
        for (long long written = 0; written < limit;) {
            const ssize_t put = ::write(fd, block.data(), block.size());
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                std::fprintf(stderr, "FAILED: the writer's write: %s\n", std::strerror(errno));
                ::close(fd);
                ::unlink(file);
                return 1;
            }
            written += put;
        }
        ::close(fd);
        ::unlink(file);
    }
}

// The writer beside the benchmark: started once its file has grown past a
// few hundred megabytes (the disk is then busy writing back), stopped and its
// file removed when the object goes.
class Writer final {
public:
    Writer(const QString& self, const QString& file, double gib) : _file(file)
    {
        _owned.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _owned.process.start(self, {"--writer-child", file, QString::number((long long)(gib * (1LL << 30)))});
        if (!_owned.process.waitForStarted(10000))
            return;
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        const long long wanted = std::min<long long>(256LL << 20, (long long)(gib * (1LL << 30)) / 2);
        struct stat st {};
        while (Clock::now() < deadline && _owned.process.state() == QProcess::Running) {
            if (::stat(file.toLocal8Bit().constData(), &st) == 0 && st.st_size >= wanted) {
                _ok = true;
                return;
            }
            _owned.process.waitForFinished(50); // the writer ending early is its failure
        }
    }
    ~Writer()
    {
        if (_owned.process.state() != QProcess::NotRunning) {
            _owned.process.kill();
            _owned.process.waitForFinished(10000);
        }
        QFile::remove(_file);
    }
    bool ok() const { return _ok && _owned.process.state() == QProcess::Running; }

private:
    QString _file;
    OwnedProcess _owned;
    bool _ok = false;
};

std::string load_text()
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--child-app")
        return child_app(argc, argv);
    if (argc > 3 && std::string(argv[1]) == "--writer-child")
        return writer_child(argv[2], std::atoll(argv[3]));

    // The positional arguments, and --writer[=GiB] wherever it stands.
    std::vector<std::string> args;
    double writer_gib = 0;
    bool writer_asked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--writer" || a.rfind("--writer=", 0) == 0) {
            writer_asked = true;
            writer_gib = a == "--writer" ? 2 : std::atof(a.c_str() + 9);
        } else {
            args.push_back(a);
        }
    }
    if (writer_asked && !(writer_gib > 0)) {
        std::fprintf(stderr, "FAILED: --writer takes a size in GiB above 0\n");
        return 1;
    }
    const int rounds = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 5;
    QCoreApplication app(argc, argv);
    MapWatch watch;
    if (!watch.ok()) {
        std::fprintf(stderr, "FAILED: no X display to watch (DISPLAY=%s); run it under xvfb-run -a\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    const QString bin = QCoreApplication::applicationDirPath();
    QTemporaryDir home;
    const QString data = home.path() + "/.config/Lumivast";
    QDir().mkpath(data);

    // The stand-in, and an account on it. It goes with this process, however
    // that ends.
    OwnedProcess owned_lab;
    QProcess& lab = owned_lab.process;
    lab.start(bin + "/lab_server", {"--state", home.path() + "/lab_state", "--port", "0", "--client-config",
                                    data + "/server.json", "--exit-with-parent"});
    if (!lab.waitForStarted(10000) || !lab.waitForReadyRead(20000)) {
        std::fprintf(stderr, "FAILED: lab_server did not start\n");
        return 1;
    }
    const QString port = QString::fromUtf8(lab.readLine()).trimmed();
    OwnedProcess owned_curl;
    QProcess& curl = owned_curl.process;
    // The sign-up as the program writes it (the stand-in refuses any other form).
    curl.start("curl", {"-s", "--cacert", home.path() + "/lab_state/ca.pem", "-H", "User-Agent:", "-H",
                        "Content-Type: application/json; charset=utf-8", "--data-binary",
                        R"({"fio": "Петрова Анна Сергеевна", "phone": "+79001234567", "email": "anna@example.com", )"
                        R"("address": "г. Тверь", "password": "secret1"})",
                        "https://127.0.0.1:" + port + "/api/register"});
    curl.waitForFinished(20000);
    const std::string answer = curl.readAllStandardOutput().toStdString();
    const auto registered = core::parse_json(answer);
    if (!registered || !registered->contains("client_id")) {
        std::fprintf(stderr, "FAILED: registration on the stand-in: %s\n", answer.c_str());
        return 1;
    }
    qputenv("HOME", home.path().toUtf8());
    core::client_config::save_client_data(core::Json{{"client_id", (*registered)["client_id"]},
                                                     {"fio", "Петрова Анна Сергеевна"},
                                                     {"phone", "79001234567"},
                                                     {"email", ""},
                                                     {"address", ""},
                                                     {"registered_at", "2026-12-21"}});

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    std::vector<std::string> child_env;
    for (const QString& entry : env.toStringList())
        child_env.push_back(entry.toStdString());
    // A second home with the server settings but no client record: the
    // program's first window there is the sign-up form.
    QTemporaryDir signup_home;
    const QString signup_data = signup_home.path() + "/.config/Lumivast";
    QDir().mkpath(signup_data);
    if (!QFile::copy(data + "/server.json", signup_data + "/server.json")) {
        std::fprintf(stderr, "FAILED: the sign-up home's server settings\n");
        return 1;
    }
    std::vector<std::string> signup_env;
    for (const QString& entry : env.toStringList())
        signup_env.push_back(entry.startsWith("HOME=") ? ("HOME=" + signup_home.path()).toStdString()
                                                       : entry.toStdString());
    const std::string program = args.size() > 1 ? args[1] : (bin + "/lumivast").toStdString();
    const std::string bare_program = (bin + "/bench_startup_bare").toStdString();
    const std::string log = (home.path() + "/child.log").toStdString();

    // The writer, on the disk of the data folder.
    std::optional<Writer> writer;
    if (writer_gib > 0) {
        writer.emplace(QCoreApplication::applicationFilePath(), home.path() + "/writer.bin", writer_gib);
        if (!writer->ok()) {
            std::fprintf(stderr, "FAILED: the writer beside the program did not get going\n");
            return 1;
        }
    }
    const double goal = writer ? 2.5 : 2;

    // Both once to warm the caches, then the rounds, taking turns at going first.
    if (time_to_map(watch, bare_program, child_env, log) < 0 || time_to_map(watch, program, child_env, log) < 0 ||
        time_to_map(watch, program, signup_env, log) < 0)
        return 1;
    std::vector<double> bare, ours, signup, ready;
    for (int i = 0; i < rounds; ++i) {
        double b = -1, o = -1, s = -1;
        if (i % 2 == 0) {
            b = time_to_map(watch, bare_program, child_env, log);
            o = time_to_map(watch, program, child_env, log);
            s = time_to_map(watch, program, signup_env, log);
        } else {
            s = time_to_map(watch, program, signup_env, log);
            o = time_to_map(watch, program, child_env, log);
            b = time_to_map(watch, bare_program, child_env, log);
        }
        const double r = time_to_ready(QCoreApplication::applicationFilePath(), env);
        if (b < 0 || o < 0 || s < 0 || r < 0)
            return 1;
        if (writer && !writer->ok()) {
            std::fprintf(stderr, "FAILED: the writer beside the program stopped\n");
            return 1;
        }
        bare.push_back(b);
        ours.push_back(o);
        signup.push_back(s);
        ready.push_back(r);
    }

    const double b = median(bare);
    const double o = median(ours);
    const double s = median(signup);
    const double r = median(ready);
    std::printf("exec to the first mapped window (X MapNotify), median of %d; load average %s on %ld cores\n", rounds,
                load_text().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    if (writer)
        std::printf("under a concurrent writer: 1 MiB buffered writes into the data folder's disk, %.1f GiB at a "
                    "time, all along\n",
                    writer_gib);
    std::printf("bare Qt Widgets window (bench_startup_bare): %.1f ms; all rounds:", b * 1000);
    for (double v : bare)
        std::printf(" %.0f", v * 1000);
    std::printf("\n");
    std::printf("the program's sign-up form (no client record): %.1f ms, %.2fx bare (goal <= %gx: %s)\n", s * 1000,
                s / b, goal, s / b <= goal ? "met" : "NOT met");
    std::printf("the program's main window (signed in, stand-in): %.1f ms, %.2fx bare (goal <= %gx: %s); all rounds:",
                o * 1000, o / b, goal, o / b <= goal ? "met" : "NOT met");
    for (double v : ours)
        std::printf(" %.0f", v * 1000);
    std::printf("\n");
    std::printf("the program's start in a child until all pages are built: %.1f ms (%.2fx bare)\n", r * 1000, r / b);
    return 0;
}
