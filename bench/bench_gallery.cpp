// Gallery work against outside tools on the same files, in one run:
//  1. save_thumbs_locally over 100 JPEGs of 24 MP against vipsthumbnail
//     (-s 700, Q=85) driven by xargs -P <cores>, one process per core;
//  2. the upload of 300 thumbnails to the stand-in (address request, then a
//     pre-signed PUT, per photo) against curl doing the same requests, one
//     process for the address requests and one for the PUTs.
//   bench_gallery [thumbs|upload] [photos=100] [uploads=300]
// Prints the medians, their ratios and whether progress came in order.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "core/gallery_client.h"
#include "core/http.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
using core::Json;
using vips::VImage;

namespace {

int BIG_PHOTOS = 100; // set from the command line, then fixed
int UPLOADS = 300;    // at least 6
constexpr int ROUNDS = 3;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A photo-like picture: smooth light with fine noise, so that the JPEG has a
// photo's size (a few MB at 24 MP).
VImage photo_like(int width, int height, int seed)
{
    const VImage xyz = VImage::xyz(width, height);
    const VImage x = xyz[0] * (1.0 / width);
    const VImage y = xyz[1] * (1.0 / height);
    const VImage r = (x * 160 + 40 + seed * 7) % 255;
    const VImage g = (y * 180 + 30) % 255;
    const VImage b = ((x + y) * 90 + 60) % 255;
    const VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 9.0)->set("mean", 0.0));
    return (r.bandjoin({g, b}) + noise)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

bool run_tool(const QString& program, const QStringList& arguments, const QString& input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!input.isEmpty()) {
        process.write(input.toUtf8());
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s %s\n", qPrintable(program), process.readAllStandardError().constData(),
                     process.readAllStandardOutput().constData());
        return false;
    }
    return true;
}

std::uintmax_t folder_bytes(const fs::path& folder)
{
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "FAILED: libvips did not start: %s\n", vips_error_buffer());
        return 1;
    }
    TempHome home;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const gc::Identity identity{"bench", "Bench"};
    // "thumbs" or "upload" runs one part only ("both" or "" runs both).
    const std::string only = argc > 1 ? argv[1] : "";
    if (argc > 2)
        BIG_PHOTOS = std::max(1, std::atoi(argv[2]));
    if (argc > 3)
        UPLOADS = std::max(6, std::atoi(argv[3]));

    // ---- 1. local thumbnails ----
    if (only != "upload") {
        const fs::path big = home.path() / "big";
        fs::create_directories(big);
        for (int i = 0; i < 4; ++i)
            photo_like(6000, 4000, i)
                .jpegsave((big / ("seed" + std::to_string(i) + ".jpg")).c_str(), VImage::option()->set("Q", 90));
        for (int i = 0; i < BIG_PHOTOS; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
            fs::copy_file(big / ("seed" + std::to_string(i % 4) + ".jpg"), big / name);
        }
        for (int i = 0; i < 4; ++i)
            fs::remove(big / ("seed" + std::to_string(i) + ".jpg"));
        std::printf("%d photos of 6000x4000, %.1f MB in all, %d cores\n", BIG_PHOTOS, folder_bytes(big) / 1e6, cores);

        const QString list_script = QString("cd '%1' && ls IMG_*.jpg | xargs -P %2 -n %3 vipsthumbnail -s 700 -o "
                                            "'%s_t.jpg[Q=85]'")
                                        .arg(QString::fromStdString(big.string()))
                                        .arg(cores)
                                        .arg((BIG_PHOTOS + cores - 1) / cores);
        std::vector<double> ours, theirs;
        bool in_order = true;
        gc::ThumbsRun last;
        for (int round = 0; round <= ROUNDS; ++round) { // round 0 warms the caches
            std::vector<int> seen;
            QElapsedTimer timer;
            timer.start();
            last = gc::save_thumbs_locally(identity, "bench", big, [&](int done, int) { seen.push_back(done); });
            const double a = timer.nsecsElapsed() / 1e9;
            for (int i = 0; i < static_cast<int>(seen.size()); ++i)
                in_order = in_order && seen[static_cast<std::size_t>(i)] == i + 1;
            in_order = in_order && static_cast<int>(seen.size()) == BIG_PHOTOS;

            timer.restart();
            if (!run_tool("sh", {"-c", list_script}))
                return 1;
            const double b = timer.nsecsElapsed() / 1e9;
            int made = 0;
            for (const auto& entry : fs::directory_iterator(big))
                if (entry.path().filename().string().find("_t.jpg") != std::string::npos) {
                    fs::remove(entry.path());
                    ++made;
                }
            if (made != BIG_PHOTOS || static_cast<int>(last.made.size()) != BIG_PHOTOS) {
                std::fprintf(stderr, "thumbnails missing: ours %zu, vipsthumbnail %d\n", last.made.size(), made);
                return 1;
            }
            if (round > 0) {
                ours.push_back(a);
                theirs.push_back(b);
            }
        }
        const double a1 = median(ours);
        const double b1 = median(theirs);
        std::printf(
            "save_thumbs_locally (median of %d): %.3f s (%.1f photos/s); vipsthumbnail via xargs -P %d: %.3f s\n",
            ROUNDS, a1, BIG_PHOTOS / a1, cores, b1);
        std::printf("ratio save_thumbs_locally / vipsthumbnail: %.3f (goal <= 1.0); progress in order: %s\n", a1 / b1,
                    in_order ? "yes" : "NO");
        fs::remove_all(big);
    }
    if (only == "thumbs")
        return 0;

    // ---- 2. uploads to the stand-in ----
    LabServerFixture lab;
    if (!lab.start()) {
        std::fprintf(stderr, "bench_gallery: %s\n", lab.error());
        return 1;
    }
    lab.install();
    const fs::path small = home.path() / "small";
    fs::create_directories(small);
    for (int i = 0; i < UPLOADS; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "P_%04d.jpg", i + 1);
        if (i < 6)
            photo_like(1500, 1000, i).jpegsave((small / name).c_str(), VImage::option()->set("Q", 90));
        else
            fs::copy_file(small / ("P_000" + std::to_string(i % 6 + 1) + ".jpg"), small / name);
    }
    const std::vector<fs::path> photos = gc::select_photos(small);
    const gc::ThumbsRun run = gc::save_thumbs_locally(identity, "uploads", small);
    std::printf("%d thumbnails of %.0f KB each\n", UPLOADS,
                static_cast<double>(fs::file_size(run.made.front().thumb)) / 1024);
    const Json data{{"name", "uploads"},
                    {"source_folder", small.string()},
                    {"days", 9},
                    {"client_info", ""},
                    {"products", Json::array()}};
    const std::string token = gc::create_gallery(identity, data)["token"];
    const QString ca = QString::fromStdString(lab.ca_file().string());
    const QString address = QString::fromStdString(lab.base_url() + "/api/gallery/" + token + "/upload-url");

    // The same two requests per photo with curl, each kind through one curl
    // process that keeps its connection (as the program's GETs and PUTs do):
    // every address request first, then every bare PUT (curl's own
    // User-Agent, Accept and Expect headers removed). The program opens a
    // connection for each POST, so it pays a handshake per photo that curl
    // does not.
    const fs::path answers = home.path() / "answers";
    fs::create_directories(answers);
    auto curl_loop = [&](const QString& ca_file) {
        QStringList posts;
        for (std::size_t i = 0; i < run.made.size(); ++i) {
            const gc::LocalThumb& thumb = run.made[i];
            const QString body = QString::fromStdString(core::dump_compact(Json{
                {"filename", thumb.source.filename().string()}, {"width", thumb.width}, {"height", thumb.height}}));
            if (i > 0)
                posts << "--next";
            posts << QStringList{"-sS",
                                 "--fail-with-body",
                                 "--cacert",
                                 ca_file,
                                 "-H",
                                 "User-Agent:",
                                 "-H",
                                 "Accept:",
                                 "-H",
                                 "Content-Type: application/json",
                                 "--data-binary",
                                 body,
                                 "-o",
                                 QString::fromStdString((answers / std::to_string(i)).string()),
                                 address};
        }
        if (!run_tool("curl", posts))
            return false;
        QStringList puts;
        for (std::size_t i = 0; i < run.made.size(); ++i) {
            const auto answer = core::parse_json(test_files::text_of(answers / std::to_string(i)));
            if (!answer || !answer->contains("upload_url") || !(*answer)["upload_url"].is_string()) {
                std::fprintf(stderr, "FAILED: curl's address request %zu got no upload_url\n", i + 1);
                return false;
            }
            if (i > 0)
                puts << "--next";
            puts << QStringList{"-sS",
                                "--fail-with-body",
                                "--cacert",
                                ca_file,
                                "-H",
                                "User-Agent:",
                                "-H",
                                "Accept:",
                                "-H",
                                "Expect:",
                                "-H",
                                "Content-Type: image/jpeg",
                                "-T",
                                QString::fromStdString(run.made[i].thumb.string()),
                                "-o",
                                "/dev/null",
                                QString::fromStdString((*answer)["upload_url"].get<std::string>())};
        }
        return run_tool("curl", puts);
    };
    // The program trusts the shipped bundle plus the stand-in's CA: curl is
    // given the same set, and once the stand-in's CA alone.
    const fs::path both = home.path() / "trust.pem";
    {
        std::ofstream out(both, std::ios::binary);
        for (const fs::path& part : {core::http::ca_bundle_path(), lab.ca_file()})
            out << std::ifstream(part, std::ios::binary).rdbuf() << "\n";
    }
    const QString program_trust = QString::fromStdString(both.string());
    const QString stand_in_trust = ca;
    std::vector<double> ours2, theirs2, theirs2_ca_only, whole;
    for (int round = 0; round < ROUNDS; ++round) {
        lab.reset(); // keeps the stand-in's request log small
        QElapsedTimer timer;
        timer.start();
        const Json summary = gc::upload_thumbnails(token, photos, run);
        ours2.push_back(timer.nsecsElapsed() / 1e9);
        if (summary["saved"].get<int>() != UPLOADS) {
            std::fprintf(stderr, "FAILED: upload_thumbnails saved %d of %d thumbnails (skipped: %s)\n",
                         summary["saved"].get<int>(), UPLOADS, core::dump_compact(summary["skipped"]).c_str());
            return 1;
        }

        for (int trust = 0; trust < 2; ++trust) {
            lab.reset();
            timer.restart();
            if (!curl_loop(trust == 0 ? program_trust : stand_in_trust))
                return 1;
            (trust == 0 ? theirs2 : theirs2_ca_only).push_back(timer.nsecsElapsed() / 1e9);
        }

        lab.reset();
        timer.restart();
        gc::publish_gallery(identity, data, small, {}, {}, Json{{"token", token}});
        whole.push_back(timer.nsecsElapsed() / 1e9);
    }
    const double a2 = median(ours2);
    const double b2 = median(theirs2);
    std::printf("upload of %d thumbnails (median of %d): upload_thumbnails %.3f s (%.1f ms per photo); curl loop (same "
                "trust) %.3f s\n",
                UPLOADS, ROUNDS, a2, a2 * 1000 / UPLOADS, b2);
    std::printf("ratio upload_thumbnails / curl: %.3f (goal <= 1.10); the program opens a connection for each of "
                "the %d POSTs where curl keeps one: expect about 1 ms more per photo (%.1f ms per photo more here)\n",
                a2 / b2, UPLOADS, (a2 - b2) * 1000 / UPLOADS);
    std::printf("curl trusting the stand-in's CA alone: %.3f s (ratio %.3f, %.1f ms per photo more here; curl "
                "reads the CA file again for each transfer, which the same trust above pays per request)\n",
                median(theirs2_ca_only), a2 / median(theirs2_ca_only), (a2 - median(theirs2_ca_only)) * 1000 / UPLOADS);
    std::printf("whole publication (local thumbnails, update, uploads): %.3f s\n", median(whole));
    lab.stop();
    return 0;
}
