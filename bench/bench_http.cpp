// HTTPS requests one after another to the stand-in: N GETs of the price list
// through core::http, beside one curl process fetching the same N addresses
// (curl keeps its connection), with the same trust: first the shipped CA
// bundle plus the stand-in's CA, then the stand-in's CA alone. Prints the
// time per request of both sides and their ratio; exits 1 when either side
// fails a request.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

double ours_per_request(const std::string& url)
{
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
    return bench::seconds_since(start) / N;
}

double curl_per_request(const std::string& url, const fs::path& trust)
{
    // The price list's own request: the stand-in wants its User-Agent.
    QStringList args{"-s", "--fail",         "-A", "Lumivast/1.0.9", "--cacert", QString::fromStdString(trust.string()),
                     "-w", "%{http_code}\\n"};
    for (int i = 0; i < N; ++i) {
        args << "-o"
             << "/dev/null" << QString::fromStdString(url);
    }
    QProcess process;
    const auto start = bench::Clock::now();
    process.start("curl", args);
    process.waitForFinished(-1);
    const double seconds = bench::seconds_since(start);
    const QString codes = QString::fromUtf8(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        codes.count(QStringLiteral("200\n")) != N)
        fail("curl: exit " + std::to_string(process.exitCode()) + ", " +
             std::to_string(codes.count(QStringLiteral("200\n"))) + " of " + std::to_string(N) +
             " answers 200: " + process.readAllStandardError().toStdString());
    return seconds / N;
}

void compare(const char* label, const std::string& url, const fs::path& curl_trust)
{
    for (int run = 1; run <= 2; ++run) {
        const double ours = ours_per_request(url);
        const double curl = curl_per_request(url, curl_trust);
        std::printf("%-22s run %d: ours %.2f ms/request, curl %.2f ms/request, %.2fx (goal <= 1.2x: %s)\n", label, run,
                    ours * 1e3, curl * 1e3, ours / curl, ours / curl <= 1.2 ? "met" : "NOT met");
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
