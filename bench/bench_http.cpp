// HTTPS requests one after another to the stand-in: N GETs of the price list
// through core::http, beside one curl process fetching the same N addresses
// (curl keeps its connection), with the same trust: first the shipped CA
// bundle plus the stand-in's CA, then the stand-in's CA alone. Prints the
// time per request of both sides and their ratio, and the CPU each side
// spent per request (the rest is waiting for the stand-in, which closes a
// connection after a few requests, so both sides shake hands again as
// often); the runs take turns at going first. Exits 1 when either side
// fails a request.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include "bench_common.h"
#include "core/http.h"
#include "core/lab_server_fixture.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int N = 200;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    std::exit(1);
}

struct Cost {
    double wall = 0; // seconds per request
    double cpu = 0;  // CPU seconds per request
};

double process_cpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU of the children waited for so far (curl, once it has ended).
double children_cpu()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Cost ours_per_request(const std::string& url)
{
    const double cpu0 = process_cpu();
    const auto start = bench::Clock::now();
    for (int i = 0; i < N; ++i) {
        try {
            core::http::Options options;
            options.user_agent = "Lumivast/1.0.9"; // the stand-in answers the price list's own request
            if (!core::http::get_json(url, options).is_object())
                fail("ours: the answer is no object");
        } catch (const std::exception& e) {
            fail(std::string("ours: ") + e.what());
        }
    }
    return {bench::seconds_since(start) / N, (process_cpu() - cpu0) / N};
}

Cost curl_per_request(const std::string& url, const fs::path& trust)
{
    // The price list's own request: the stand-in wants its User-Agent.
    QStringList args{"-s", "--fail",         "-A", "Lumivast/1.0.9", "--cacert", QString::fromStdString(trust.string()),
                     "-w", "%{http_code}\\n"};
    for (int i = 0; i < N; ++i) {
        args << "-o"
             << "/dev/null" << QString::fromStdString(url);
    }
    QProcess process;
    const double cpu0 = children_cpu();
    const auto start = bench::Clock::now();
    process.start("curl", args);
    process.waitForFinished(-1);
    const double seconds = bench::seconds_since(start);
    const double cpu = children_cpu() - cpu0;
    const QString codes = QString::fromUtf8(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        codes.count(QStringLiteral("200\n")) != N)
        fail("curl: exit " + std::to_string(process.exitCode()) + ", " +
             std::to_string(codes.count(QStringLiteral("200\n"))) + " of " + std::to_string(N) +
             " answers 200: " + process.readAllStandardError().toStdString());
    return {seconds / N, cpu / N};
}

void compare(const char* label, const std::string& url, const fs::path& curl_trust)
{
    for (int run = 1; run <= 2; ++run) {
        Cost ours;
        Cost curl;
        if (run % 2) {
            ours = ours_per_request(url);
            curl = curl_per_request(url, curl_trust);
        } else {
            curl = curl_per_request(url, curl_trust);
            ours = ours_per_request(url);
        }
        std::printf("%-22s run %d (%s first): ours %.2f ms/request, curl %.2f ms/request, %.2fx (goal <= 1.2x: %s); "
                    "CPU ours %.3f ms/request, curl %.3f ms/request\n",
                    label, run, run % 2 ? "ours" : "curl", ours.wall * 1e3, curl.wall * 1e3, ours.wall / curl.wall,
                    ours.wall / curl.wall <= 1.2 ? "met" : "NOT met", ours.cpu * 1e3, curl.cpu * 1e3);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    LabServerFixture lab;
    if (!lab.start())
        fail(std::string("stand-in: ") + lab.error());
    lab.install();
    QTemporaryDir tmp;
    const std::string url = lab.base_url() + "/api/prices";
    std::printf("%d GETs of %s, one after another\n", N, url.c_str());

    const fs::path bundle = core::http::ca_bundle_path();
    const fs::path both = fs::path(tmp.path().toStdString()) / "bundle_and_ca.pem";
    test_files::put(both, test_files::text_of(bundle) + "\n" + test_files::text_of(lab.ca_file()));
    std::printf("bundle: %s\n", bundle.c_str());
    compare("bundle + stand-in CA", url, both);

    // The stand-in's CA alone: it stands in for the bundle as well.
    ::setenv("SSL_CERT_FILE", lab.ca_file().c_str(), 1);
    compare("stand-in CA alone", url, lab.ca_file());
    return 0;
}
