// Gallery work against outside tools on the same files, in one run:
//  1. save_thumbs_locally over 100 JPEGs of 24 MP against vipsthumbnail
//     (-s 700, Q=85) driven by xargs -P <cores>, one process per core;
//  2. the upload of 100, 300 and 1,000 thumbnails to the stand-in (address
//     request, then a pre-signed PUT, per photo) against curl doing the same
//     requests over kept connections, the certificates read once: one
//     process for the address requests and one for the PUTs. Each round
//     measures every count in turn, and who goes first, the program or
//     curl, alternates from round to round.
//   bench_gallery [thumbs|upload] [photos=100] [uploads=100,300,1000]
// Prints the medians, their ratios, whether each goal was met, whether the
// upload stays linear and whether progress came in order.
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
#include "bench_common.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
using core::Json;
using vips::VImage;

namespace {

int BIG_PHOTOS = 100;                     // set from the command line, then fixed
std::vector<int> UPLOADS{100, 300, 1000}; // each at least 6
constexpr int ROUNDS = 3;
// The uploads take a few seconds at most: more rounds, so that their medians
// hold on a machine whose load comes and goes.
constexpr int UPLOAD_ROUNDS = 5;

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
    if (argc > 3) {
        UPLOADS.clear();
        for (const QString& count : QString(argv[3]).split(',', Qt::SkipEmptyParts))
            UPLOADS.push_back(std::max(6, count.toInt()));
    }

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
    // The program trusts the shipped bundle plus the stand-in's CA, parsed
    // once for all its calls. curl is given the same set: the stand-in's CA
    // as its file and the bundle as a hashed folder, from which OpenSSL reads
    // only the certificate a handshake looks up. (Given as one file, the
    // bundle is parsed again for every transfer, a few ms each.)
    const fs::path bundle_dir = home.path() / "trusted";
    fs::create_directories(bundle_dir);
    {
        const std::string pem = test_files::text_of(core::http::ca_bundle_path());
        const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
        int certificates = 0;
        for (auto at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
            const auto stop = pem.find(end, at);
            if (stop == std::string::npos)
                break;
            test_files::put(bundle_dir / ("ca" + std::to_string(++certificates) + ".pem"),
                            pem.substr(at, stop + end.size() - at) + "\n");
        }
        if (certificates == 0 || !run_tool("openssl", {"rehash", QString::fromStdString(bundle_dir.string())})) {
            std::fprintf(stderr, "FAILED: the trusted bundle could not be made a hashed folder for curl\n");
            return 1;
        }
    }
    // A text in a curl config file: in double quotes, with \ and " escaped.
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        return out + "\"";
    };
    const std::string curl_trust =
        "cacert = " + quoted(lab.ca_file().string()) + "\ncapath = " + quoted(bundle_dir.string()) + "\n";
    const fs::path answers = home.path() / "answers";
    fs::create_directories(answers);

    struct Figures {
        int photos = 0;
        double ours = 0;
        double curl = 0;
        double whole = 0;
        bool in_order = true;
    };
    // Every count is made ready first, then each round measures every count
    // in turn: a count's figures are not all taken in one stretch of time,
    // so that a spell of load on the machine falls on every count alike
    // rather than making one count look slower per photo than another.
    struct Case {
        int count = 0;
        fs::path folder;
        std::vector<fs::path> photos;
        gc::ThumbsRun run;
        Json data;
        std::string token;
        std::string address;
        std::vector<double> ours, theirs, whole;
        bool in_order = true;
    };
    std::vector<Case> cases;
    for (const int count : UPLOADS) {
        Case c;
        c.count = count;
        c.folder = home.path() / ("small_" + std::to_string(count));
        fs::create_directories(c.folder);
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "P_%04d.jpg", i + 1);
            if (i < 6)
                photo_like(1500, 1000, i).jpegsave((c.folder / name).c_str(), VImage::option()->set("Q", 90));
            else
                fs::copy_file(c.folder / ("P_000" + std::to_string(i % 6 + 1) + ".jpg"), c.folder / name);
        }
        c.photos = gc::select_photos(c.folder);
        const std::string gallery_name = "uploads_" + std::to_string(count);
        c.run = gc::save_thumbs_locally(identity, gallery_name, c.folder);
        std::printf("%d thumbnails of %.0f KB each\n", count,
                    static_cast<double>(fs::file_size(c.run.made.front().thumb)) / 1024);
        c.data = Json{{"name", gallery_name},
                      {"source_folder", c.folder.string()},
                      {"days", 9},
                      {"client_info", ""},
                      {"products", Json::array()}};
        c.token = gc::create_gallery(identity, c.data)["token"];
        c.address = lab.base_url() + "/api/gallery/" + c.token + "/upload-url";
        cases.push_back(std::move(c));
    }

    // The same two requests per photo with curl, each kind through one
    // curl process that reads the trusted certificates once and keeps
    // its connection: every address request first (one config block per
    // photo, as the bodies differ), then every bare PUT (one block: each
    // file with its address). --parallel with at most one transfer at a
    // time puts them, one after the other, on one multi handle, which
    // holds the connection and the certificate store for all of them.
    const fs::path post_config = home.path() / "posts.curl";
    const fs::path put_config = home.path() / "puts.curl";
    auto curl_run = [&](const Case& c) {
        {
            std::ofstream out(post_config, std::ios::binary);
            for (std::size_t i = 0; i < c.run.made.size(); ++i) {
                const gc::LocalThumb& thumb = c.run.made[i];
                const std::string body = core::dump_compact(Json{
                    {"filename", thumb.source.filename().string()}, {"width", thumb.width}, {"height", thumb.height}});
                if (i > 0)
                    out << "next\n";
                out << "silent\nshow-error\nfail-with-body\n"
                    << curl_trust
                    << "header = \"User-Agent:\"\nheader = \"Accept:\"\nheader = \"Content-Type: "
                       "application/json\"\n"
                    << "data-binary = " << quoted(body)
                    << "\noutput = " << quoted((answers / std::to_string(i)).string())
                    << "\nurl = " << quoted(c.address) << "\n";
            }
        }
        const double posts = bench::time_tool(
            "curl", {"--parallel", "--parallel-max", "1", "-K", QString::fromStdString(post_config.string())});
        {
            std::ofstream out(put_config, std::ios::binary);
            out << "silent\nshow-error\nfail-with-body\n"
                << curl_trust << "header = \"User-Agent:\"\nheader = \"Accept:\"\nheader = \"Expect:\"\n"
                << "header = \"Content-Type: image/jpeg\"\n";
            for (std::size_t i = 0; i < c.run.made.size(); ++i) {
                const auto answer = core::parse_json(test_files::text_of(answers / std::to_string(i)));
                if (!answer || !answer->contains("upload_url") || !(*answer)["upload_url"].is_string()) {
                    std::fprintf(stderr, "FAILED: curl's address request %zu got no upload_url\n", i + 1);
                    std::exit(1);
                }
                out << "upload-file = " << quoted(c.run.made[i].thumb.string())
                    << "\noutput = \"/dev/null\"\nurl = " << quoted((*answer)["upload_url"].get<std::string>()) << "\n";
            }
        }
        const double puts = bench::time_tool(
            "curl", {"--parallel", "--parallel-max", "1", "-K", QString::fromStdString(put_config.string())});
        return posts + puts;
    };
    auto ours_run = [&](Case& c) {
        std::vector<int> seen;
        QElapsedTimer timer;
        timer.start();
        const Json summary =
            gc::upload_thumbnails(c.token, c.photos, c.run, [&](int done, int) { seen.push_back(done); });
        c.ours.push_back(timer.nsecsElapsed() / 1e9);
        if (summary["saved"].get<int>() != c.count) {
            std::fprintf(stderr, "FAILED: upload_thumbnails saved %d of %d thumbnails (skipped: %s)\n",
                         summary["saved"].get<int>(), c.count, core::dump_compact(summary["skipped"]).c_str());
            std::exit(1);
        }
        for (int i = 0; i < static_cast<int>(seen.size()); ++i)
            c.in_order = c.in_order && seen[static_cast<std::size_t>(i)] == i + 1;
        c.in_order = c.in_order && static_cast<int>(seen.size()) == c.count;
    };
    auto theirs_run = [&](Case& c) {
        c.theirs.push_back(curl_run(c));
        const Json log = lab.requests();
        if (static_cast<int>(log.size()) != 2 * c.count) {
            std::fprintf(stderr, "FAILED: curl made %zu requests for %d photos\n", log.size(), c.count);
            std::exit(1);
        }
    };

    std::printf("load average before the uploads: %s", test_files::text_of("/proc/loadavg").c_str());
    for (int round = 0; round < UPLOAD_ROUNDS; ++round) {
        for (Case& c : cases) {
            // Who goes first alternates from round to round.
            for (int turn = 0; turn < 2; ++turn) {
                lab.reset(); // keeps the stand-in's request log small
                if ((turn == 0) == (round % 2 == 0))
                    ours_run(c);
                else
                    theirs_run(c);
            }
            lab.reset();
            QElapsedTimer timer;
            timer.start();
            gc::publish_gallery(identity, c.data, c.folder, {}, {}, Json{{"token", c.token}});
            c.whole.push_back(timer.nsecsElapsed() / 1e9);
        }
    }
    std::printf("load average after the uploads: %s", test_files::text_of("/proc/loadavg").c_str());

    std::vector<Figures> figures;
    for (const Case& c : cases) {
        Figures f;
        f.photos = c.count;
        f.ours = median(c.ours);
        f.curl = median(c.theirs);
        f.whole = median(c.whole);
        f.in_order = c.in_order;
        const int count = c.count;
        std::printf("upload of %d thumbnails (median of %d): upload_thumbnails %.3f s (%.2f ms per photo); keep-alive "
                    "curl (same trust) %.3f s (%.2f ms per photo); ratio %.3f (goal <= 1.0: %s); progress "
                    "in order: %s\n",
                    count, UPLOAD_ROUNDS, f.ours, f.ours * 1000 / count, f.curl, f.curl * 1000 / count, f.ours / f.curl,
                    f.ours <= f.curl ? "met" : "MISSED", f.in_order ? "yes" : "NO");
        std::printf("whole publication of %d photos (local thumbnails, update, uploads): %.3f s\n", count, f.whole);
        figures.push_back(f);
    }
    for (const Case& c : cases)
        fs::remove_all(c.folder);
    // Linear: the time per photo does not grow with the count (a fixed cost
    // makes it higher for the smallest count, which is no fault).
    bool met = true;
    bool in_order = true;
    double growth = 1, whole_growth = 1;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        met = met && figures[i].ours <= figures[i].curl;
        in_order = in_order && figures[i].in_order;
        for (std::size_t j = i + 1; j < figures.size(); ++j) {
            auto per = [](double t, int n) { return t / n; };
            growth =
                std::max(growth, per(figures[j].ours, figures[j].photos) / per(figures[i].ours, figures[i].photos));
            whole_growth = std::max(whole_growth, per(figures[j].whole, figures[j].photos) /
                                                      per(figures[i].whole, figures[i].photos));
        }
    }
    std::printf("uploads at most 1x a keep-alive curl at every size: goal %s\n", met ? "met" : "MISSED");
    if (figures.size() > 1) {
        std::printf("per photo, upload:");
        for (const Figures& f : figures)
            std::printf(" %.2f ms (%d)", f.ours * 1000 / f.photos, f.photos);
        std::printf("; whole publication:");
        for (const Figures& f : figures)
            std::printf(" %.2f ms (%d)", f.whole * 1000 / f.photos, f.photos);
        std::printf(
            "\nlinear (per photo grows at most 1.5x with the count: upload %.2fx, publication %.2fx): goal %s\n",
            growth, whole_growth, growth <= 1.5 && whole_growth <= 1.5 ? "met" : "MISSED");
    }
    if (!in_order)
        std::printf("progress out of order: FAILED\n");
    lab.stop();
    return 0;
}
