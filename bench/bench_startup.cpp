// Start-up benchmark: from process start to the shown main window of the
// program (signed in, the stand-in lab server running) against a bare Qt
// program that shows one QMainWindow, both on the same display in the same run.
// Shown is the first frame on screen: Qt paints it while it handles the
// window's first expose. The program builds its later pages right after
// that frame; the time until they are all in place is printed too.
//
//   bench_startup [rounds=7]        (run it under a display, e.g. xvfb-run -a)

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/client_config.h"
#include "ui/app_main.h"
#include "ui/main_window.h"

namespace {

long long now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long long since_start_us()
{
    return now_us() - std::atoll(std::getenv("LUMIVAST_BENCH_T0"));
}

// Waits until the window's first frame is on screen, then prints the time
// since the parent started this process.
void report_when_shown(QWidget* window)
{
    while (!(window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed()))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    std::printf("shown %lld\n", since_start_us());
    std::fflush(stdout);
}

int child_bare(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow w;
    w.resize(1400, 850);
    w.show();
    report_when_shown(&w);
    return 0;
}

int child_app(int argc, char** argv)
{
    ui::prepare_environment();
    ui::StartupSteps steps = ui::default_startup_steps();
    steps.exec = [](QApplication&) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* w = qobject_cast<ui::MainWindow*>(top)) {
                report_when_shown(w);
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

// Seconds from the child's start to its shown window (and to its pages all
// built, when it says), or a negative value when the child failed (said on
// the error stream).
double run_child(const QString& self, const QString& mode, const QProcessEnvironment& env, double* ready = nullptr)
{
    OwnedProcess owned;
    QProcess& child = owned.process;
    QProcessEnvironment e = env;
    e.insert("LUMIVAST_BENCH_T0", QString::number(now_us()));
    child.setProcessEnvironment(e);
    child.start(self, {mode});
    if (!child.waitForFinished(60000) || child.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(mode), child.readAllStandardError().constData());
        return -1;
    }
    double shown = -1;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("shown "))
            shown = line.mid(6).toDouble() / 1e6;
        if (ready && line.startsWith("ready "))
            *ready = line.mid(6).toDouble() / 1e6;
    }
    if (shown < 0 || (ready && *ready < 0))
        std::fprintf(stderr, "%s printed no time\n", qPrintable(mode));
    return ready && *ready < 0 ? -1 : shown;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--child-bare")
        return child_bare(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--child-app")
        return child_app(argc, argv);

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    QCoreApplication app(argc, argv);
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
        std::fprintf(stderr, "lab_server did not start\n");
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
        std::fprintf(stderr, "registration failed: %s\n", answer.c_str());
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
    const QString self = QCoreApplication::applicationFilePath();
    // Warm the caches of both first.
    if (run_child(self, "--child-bare", env) < 0 || run_child(self, "--child-app", env) < 0)
        return 1;
    std::vector<double> bare, ours, ours_ready;
    for (int i = 0; i < rounds; ++i) {
        const double b = run_child(self, "--child-bare", env);
        double ready = -1;
        const double o = run_child(self, "--child-app", env, &ready);
        if (b < 0 || o < 0)
            return 1;
        bare.push_back(b);
        ours.push_back(o);
        ours_ready.push_back(ready);
    }

    const double b = median(bare);
    const double o = median(ours);
    const double r = median(ours_ready);
    std::printf("platform: %s, rounds: %d (median)\n",
                qgetenv("QT_QPA_PLATFORM").isEmpty() ? "default" : qgetenv("QT_QPA_PLATFORM").constData(), rounds);
    std::printf("bare Qt window shown:        %.3f s\n", b);
    std::printf("main window shown (stand-in): %.3f s\n", o);
    std::printf("ratio main window / bare:     %.2f\n", o / b);
    std::printf("all pages built:              %.3f s  (%.2f x bare)\n", r, r / b);
    return 0;
}
