// The galleries tab against outside tools on the same files, in one run:
//  1. building the tab over 30 stored galleries of 300 thumbnails each, the
//     lab address pointing at a server that accepts and never answers (short
//     time-outs): time until the selected gallery's grid is in, and the
//     longest stall a 10 ms timer sees, beside vipsthumbnail -s 160 over the
//     same 9,000 files;
//  2. publishing 300 photos to the stand-in: wall time and the longest stall;
//  3. deleting a gallery of 5,000 thumbnails (click to "gone") beside rm -rf
//     of a copy of the same tree.
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_gallery_tab
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QListWidget>
#include <QPushButton>

#include "bench_common.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"
#include "ui/gallery_tab.h"
#include "ui/photo_model.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
using core::Json;

namespace {

constexpr int GALLERIES = 30;
// BENCH_THUMBS=3 makes part 1's galleries small (for a profile).
const int THUMBS = qEnvironmentVariableIsSet("BENCH_THUMBS") ? qEnvironmentVariableIntValue("BENCH_THUMBS") : 300;
constexpr int PUBLISH_PHOTOS = 300;
constexpr int DELETE_THUMBS = 5000;

using bench::StallMeter;

// The seed shifts all three colour channels, so neighbouring files differ. Each channel wraps at
// 256, so seeds 256 apart give the same picture. The folder has to exist already, because
// QImage::save creates none.
void write_jpeg(const fs::path& path, int w, int h, int seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        // Format_RGB32 stores one 32-bit QRgb per pixel, which is what makes this cast valid;
        // another image format would need other row code.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x * 3 + seed * 11) % 256, (y * 2 + seed) % 256, ((x + y) + seed * 5) % 256);
    }
    image.save(QString::fromStdString(path.string()), "JPG", 85);
}

// QSignalSpy::wait only reacts to a new emission, so the spy's list is looked at first; a signal
// that came before the call would otherwise cost the whole time-out. The result is false when
// nothing arrived within ms.
bool wait_for(QSignalSpy& spy, int ms)
{
    return !spy.isEmpty() || spy.wait(ms);
}

} // namespace

int main(int argc, char** argv)
{
    // QApplication picks its platform plugin while it is constructed, so the variable has to be
    // set before that. A value already in the environment wins.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    TempHome home;
    core::client_config::save_client_data(Json{{"client_id", "bench-client"}, {"fio", "Фотограф"}});
    // A message box would wait for a person and stop the run. This script prints each one, with
    // its text cut to 80 characters, and answers 0.
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest& r) {
        std::printf("  box: %s: %s\n", qPrintable(r.title), qPrintable(r.text.left(80)));
        return 0;
    });
    auto& services = ui::gallery_tab_services();
    services.timeouts.gallery = std::chrono::milliseconds(300);
    services.timeouts.upload_url = std::chrono::milliseconds(300);
    services.timeouts.storage = std::chrono::milliseconds(300);

    // BENCH_PART=3 runs one part only.
    const int only = qEnvironmentVariableIntValue("BENCH_PART");
    // An unset or non-numeric BENCH_PART reads as 0, which selects all three parts. With 3, only
    // wanted(3) is true, yet the set-up between the parts still runs.
    auto wanted = [only](int part) { return only == 0 || only == part; };

    // ---- 1. building the tab
    // A socket that listens and never accepts: connections wait for ever.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname then
    // writes the real port back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(silent, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(silent, 64);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    core::http::ServerSettings silent_settings;
    // The system completes the TCP connection from the listen backlog, but no byte of the TLS
    // handshake comes back, so a request to this address can end only by its time-out.
    silent_settings.lab_base_url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    silent_settings.gallery_base_url = silent_settings.lab_base_url;
    core::http::set_server_settings_override(silent_settings);

    const gc::Identity identity = gc::client_identity();
    if (wanted(1)) {
        std::printf("preparing %d galleries of %d thumbnails...\n", GALLERIES, THUMBS);
        std::vector<Json> records;
        for (int g = 0; g < GALLERIES; ++g) {
            const std::string name = "Галерея " + std::to_string(g + 1);
            // The thumbnails are written straight into this folder, so get_thumbs_dir has to hand
            // back one that exists.
            const fs::path dir = gc::get_thumbs_dir(identity, name);
            for (int i = 0; i < THUMBS; ++i)
                write_jpeg(dir / ("IMG_" + std::to_string(i) + ".jpg"), 700, 467, g * THUMBS + i);
            records.push_back(Json{{"name", name},
                                   {"token", "benchTok" + std::to_string(g)},
                                   {"source_folder", (home.path() / "photos").string()},
                                   {"days", 9},
                                   {"expires_at", "2099-01-01T00:00:00Z"}});
        }
        core::galleries_store::save_galleries(records);

        double build_s = 0;
        double build_stall = 0;
        {
            // The block ends the tab and the meter before vipsthumbnail starts, so the two sides
            // do not compete for the processor and the tab's destruction stays out of build_s.
            StallMeter meter;
            QElapsedTimer clock;
            clock.start();
            auto tab = std::make_unique<ui::GalleryTab>();
            const double made_ms = clock.nsecsElapsed() / 1e6;
            QSignalSpy shown(tab.get(), &ui::GalleryTab::thumbs_shown);
            tab->resize(1400, 800);
            tab->show();
            // The event loop first runs inside wait_for, so made_ms and shown_ms tell how much of
            // the total went by before any queued work could be handled.
            const double shown_ms = clock.nsecsElapsed() / 1e6;
            wait_for(shown, 60000);
            build_s = clock.nsecsElapsed() / 1e9;
            build_stall = meter.worst_ms();
            std::printf("  tiles: %d; the tab made in %.1f ms, shown (before the loop) at %.1f ms, the longest "
                        "stall in the loop ended at %.1f ms (the interface thread ran %.1f ms of it)\n",
                        tab->gallery_model->rowCount(), made_ms, shown_ms, meter.worst_end_ms(), meter.worst_cpu_ms());
        }
        const fs::path vips_out = home.path() / "vips_out";
        fs::create_directories(vips_out);
        double vips_s = 0;
        double vips_selected_s = 0; // the selected (last) gallery's files
        // One process per gallery lets the last gallery's time be kept apart; the total therefore
        // includes 30 process starts.
        for (int g = 0; g < GALLERIES; ++g) {
            QStringList args;
            // vipsthumbnail replaces %s with the input's base name. The galleries use the same
            // file names, so each run overwrites the previous outputs.
            args << "-s"
                 << "160"
                 << "-o" << QString::fromStdString((vips_out / "%s.jpg").string());
            const fs::path dir = gc::get_thumbs_dir(identity, "Галерея " + std::to_string(g + 1));
            for (const auto& entry : fs::directory_iterator(dir))
                args << QString::fromStdString(entry.path().string());
            const double t = bench::time_tool("vipsthumbnail", args);
            vips_s += t;
            if (g == GALLERIES - 1)
                vips_selected_s = t;
        }
        std::printf("1. tab over %d x %d thumbnails: %.3f s to the grid, longest stall %.1f ms (goal < 50)\n"
                    "   vipsthumbnail -s 160 over %d files: %.3f s; tab / vipsthumbnail = %.3f\n",
                    GALLERIES, THUMBS, build_s, build_stall, GALLERIES * THUMBS, vips_s, build_s / vips_s);
        std::printf("   vipsthumbnail over the selected gallery's %d files: %.3f s; tab / that = %.3f\n", THUMBS,
                    vips_selected_s, build_s / vips_selected_s);
    }

    // ---- 2. publishing 300 photos
    core::galleries_store::save_galleries({});
    // The server is started even when only part 1 was asked for, and a failure to start ends the
    // run with 1.
    LabServerFixture lab;
    if (!lab.start()) {
        std::printf("stand-in did not start: %s\n", lab.error());
        return 1;
    }
    lab.install();
    // The 300 ms limits were meant for a server that never answers; real uploads get the default
    // ones.
    services.timeouts = gc::Timeouts{};
    const fs::path photos = home.path() / "publish";
    fs::create_directories(photos);
    for (int i = 0; wanted(2) && i < PUBLISH_PHOTOS; ++i)
        write_jpeg(photos / ("P_" + std::to_string(i) + ".jpg"), 1600, 1067, i);
    if (wanted(2)) {
        ui::GalleryTab tab;
        tab.show();
        // This takes the place of the new-gallery dialog, so it must be set before btn_create is
        // clicked. It holds photos by reference, so that path has to outlive the call.
        services.ask_new_gallery = [&](QWidget*) {
            return std::optional<Json>(Json{{"name", "Публикация"}, {"source_folder", photos.string()}, {"days", 9}});
        };
        tab.btn_create->click();
        // The row count decides when the grid is full, and a signal only ends one wait early. With
        // 600 rounds of at most 100 ms, the loop gives up after about 60 s.
        QSignalSpy shown(&tab, &ui::GalleryTab::thumbs_shown);
        // Let the thumbnail run finish first, as a photographer would.
        for (int i = 0; i < 600 && tab.gallery_model->rowCount() < PUBLISH_PHOTOS; ++i)
            shown.wait(100);
        QSignalSpy done(&tab, &ui::GalleryTab::publication_finished);
        // The meter starts after the thumbnail run, so stalls from loading the grid are not
        // charged to publishing.
        StallMeter meter;
        QElapsedTimer clock;
        clock.start();
        tab.btn_share->click();
        wait_for(done, 300000);
        std::printf("2. publishing %d photos: %.3f s, ok=%d, longest stall %.1f ms (goal < 50)\n", PUBLISH_PHOTOS,
                    clock.nsecsElapsed() / 1e9, done.isEmpty() ? 0 : done.first().at(1).toBool(), meter.worst_ms());
    }

    // ---- 3. deleting 5,000 thumbnails
    if (wanted(3)) {
        const std::string name = "Большая";
        const fs::path dir = gc::get_thumbs_dir(identity, name);
        // Deleting does not look at pictures, so all files share the same bytes: 5,000 times
        // 20,000 bytes make 100 MB.
        const std::string bytes = bench::random_bytes(20000, 7);
        for (int i = 0; i < DELETE_THUMBS; ++i) {
            std::FILE* f = std::fopen((dir / ("T_" + std::to_string(i) + ".jpg")).c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        const fs::path copy = home.path() / "copy_of_thumbs";
        fs::copy(dir, copy, fs::copy_options::recursive);
        const double rm_s = bench::time_tool("rm", {"-rf", QString::fromStdString(copy.string())});
        // rm has removed the first copy, so the tree is copied again for the lenient removal. Both
        // copies are made outside the timed stretches.
        fs::copy(dir, copy, fs::copy_options::recursive);
        const auto lenient_start = bench::Clock::now();
        core::files::remove_tree_lenient(copy);
        const double lenient_s = bench::seconds_since(lenient_start);
        core::galleries_store::save_galleries({Json{{"name", name}, {"token", "benchDelete1"}, {"days", 9}}});
        ui::GalleryTab tab;
        tab.show();
        QSignalSpy deleted(&tab, &ui::GalleryTab::gallery_deleted);
        StallMeter meter;
        QElapsedTimer clock;
        clock.start();
        tab.btn_delete_active->click();
        wait_for(deleted, 60000);
        const double tab_s = clock.nsecsElapsed() / 1e9;
        // The folder is checked on disk as well, apart from the signal. A tab time of 0.6 s
        // against 0.3 s for rm would print 2.00.
        std::printf("3. deleting %d thumbnails: %.3f s (longest stall %.1f ms), rm -rf of a copy: %.3f s; "
                    "tab / rm = %.2f; folder gone: %d\n"
                    "   the removal alone (core::files::remove_tree_lenient on a copy): %.3f s\n",
                    DELETE_THUMBS, tab_s, meter.worst_ms(), rm_s, tab_s / rm_s, !fs::exists(dir), lenient_s);
    }
    ::close(silent);
    // Its last words: scripts/test-tsan.sh counts a run without them as one that died.
    std::printf("bench_gallery_tab: all parts ran\n");
    return 0;
}
