// Upload of a 100 MiB chunk body to the stand-in lab server: our HTTPS layer
// (streamed multipart body, exact Content-Length) against the curl command
// sending the same file to the same endpoint, in the same run. Prints the
// median times, their ratio and how much the layer's resident memory grew.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/lab_server_fixture.h"

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

// The same file goes to the same address by two routes in each round, first through post_stream
// and then through a curl process, and the medians are compared. The file, the account and the
// upload id are made once before the rounds and used by both routes. Memory is sampled from the
// upload's progress callback, and the largest growth of any round is printed.
constexpr std::int64_t BODY_SIZE = 100LL * 1024 * 1024;
constexpr int ROUNDS = 3;

// For a line such as "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks and
// stops at the unit, giving 5120. Without such a line the result is 0.
long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Sorts its own copy, so the caller's order stays. Three values give index 3 / 2 = 1, the middle
// one; an even count would give the upper of the two middle ones. The list must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    LabServerFixture lab;
    if (!lab.start()) {
        std::fprintf(stderr, "bench_http_upload: %s\n", lab.error());
        return 1;
    }
    lab.install();

    const fs::path file = fs::path(tmp.path().toStdString()) / "order.zip.part0000";
    {
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(1 << 17); // 1 MiB
        // The stream closes at the end of this block, which flushes the file before anything
        // uploads it. Each pass writes 131,072 words of 8 bytes, 1 MiB, so 100 passes fill the
        // body.
        std::ofstream out(file, std::ios::binary);
        for (std::int64_t written = 0; written < BODY_SIZE; written += 1 << 20) {
            for (auto& word : block)
                word = random();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }

    const std::string url = lab.base_url() + "/api/upload/chunk";
    const std::string client_id = lab.register_account();
    // The upload is opened with a single chunk, so the whole file travels as chunk_index 0.
    const std::string upload_id = http::post_json(
        lab.base_url() + "/api/upload/init",
        core::Json{{"client_id", client_id}, {"filename", "order.zip"}, {"total_chunks", 1}})["upload_id"];

    const std::string boundary = "----LumivastBoundary0011223344556677";
    const std::string preamble = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" +
                                 upload_id + "\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"chunk_index\"\r\n\r\n0\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"" +
                                 file.filename().string() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The line break at the start belongs to the closing delimiter, not to the file; without it
    // the boundary would run on from the file's last byte.
    const std::string epilogue = "\r\n--" + boundary + "--\r\n";

    std::vector<double> ours;
    std::vector<double> theirs;
    long rss_growth = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        lab.reset(); // keep the stand-in's request log small
        const long before = rss_kib();
        // Starting at the level before the upload keeps the growth from going negative. Only
        // moments when progress is called are sampled.
        long peak = before;
        http::Options options;
        options.timeout = std::chrono::seconds(300);
        options.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        options.progress = [&](std::int64_t, std::int64_t) { peak = std::max(peak, rss_kib()); };
        QElapsedTimer timer;
        timer.start();
        http::post_stream(url, {{preamble, {}}, {{}, file}, {epilogue, {}}}, options);
        ours.push_back(timer.nsecsElapsed() / 1e9);
        rss_growth = std::max(rss_growth, peak - before);

        QProcess curl;
        timer.restart();
        // The empty Expect header keeps curl from asking for a 100-continue answer and waiting for
        // it before the body. Its time includes starting the process.
        curl.start("curl", {"-sS", "-o", "/dev/null", "--cacert", QString::fromStdString(lab.ca_file().string()), "-H",
                            "Expect:", "-F", QString::fromStdString("upload_id=" + upload_id), "-F", "chunk_index=0",
                            "-F", QString::fromStdString("chunk=@" + file.string()), QString::fromStdString(url)});
        if (!curl.waitForFinished(600000) || curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
            return 1;
        }
        theirs.push_back(timer.nsecsElapsed() / 1e9);
    }

    const double mib = static_cast<double>(BODY_SIZE) / (1024 * 1024);
    const double a = median(ours);
    const double b = median(theirs);
    std::printf("upload 100 MiB (median of %d): core::http %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n", ROUNDS, a,
                mib / a, b, mib / b);
    std::printf("ratio core::http / curl: %.3f (goal <= 1.05)\n", a / b);
    std::printf("resident memory growth during the upload: %ld KiB\n", rss_growth);
    lab.stop();
    return 0;
}
