// The stand-in lab server. Usage:
//   lab_server --state DIR [--port N] [--control] [--client-config FILE]
// --port 0 (the default) takes a free port. The chosen port is printed on
// standard output as one line once the server listens. --client-config writes
// the program's server settings (base addresses and the stand-in's CA) to FILE.
// --control enables /_control/ (faults, request log); its token is written to
// DIR/control_token. --exit-with-parent ends the server with the process
// that started it (tests: no server outlives a crashed test).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "server.h"
#include "store.h"

namespace {

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "lab_server: %s\nusage: lab_server --state DIR [--port N] [--control] [--client-config FILE] "
                 "[--exit-with-parent]\n",
                 why);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path state;
    std::filesystem::path client_config;
    int port = 0;
    bool control = false;
    bool exit_with_parent = false;
    const pid_t parent = getppid();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--state")
            state = value();
        else if (arg == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const long parsed = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || parsed < 0 || parsed > 65535)
                usage("bad port");
            port = static_cast<int>(parsed);
        } else if (arg == "--control")
            control = true;
        else if (arg == "--client-config")
            client_config = value();
        else if (arg == "--exit-with-parent")
            exit_with_parent = true;
        else
            usage(("unknown option " + arg).c_str());
    }
    if (state.empty())
        usage("--state is required");

    // Stop cleanly on SIGINT/SIGTERM: a thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (exit_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            return 0;
    }

    try {
        lab::LabServer server({state, control});
        const int bound = server.bind(port);
        if (bound <= 0) {
            std::fprintf(stderr, "lab_server: cannot listen on 127.0.0.1:%d\n", port);
            return 1;
        }
        if (!client_config.empty()) {
            const std::string base = "https://127.0.0.1:" + std::to_string(bound);
            std::filesystem::create_directories(client_config.parent_path());
            lab::write_json_atomic(client_config,
                                   lab::Json{{"lab_base_url", base},
                                             {"gallery_base_url", base},
                                             {"extra_ca_files", lab::Json::array({server.ca_file().string()})}});
        }
        std::thread waiter([&server, signals] {
            int received = 0;
            sigwait(&signals, &received);
            server.stop();
        });
        // The waiter ends before the server goes (it may still be inside
        // stop() when run() returns); woken here when no signal came.
        struct Joined {
            std::thread& thread;
            ~Joined()
            {
                pthread_kill(thread.native_handle(), SIGTERM);
                thread.join();
            }
        } joined{waiter};
        std::cout << bound << std::endl;
        return server.run() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lab_server: %s\n", e.what());
        return 1;
    }
}
