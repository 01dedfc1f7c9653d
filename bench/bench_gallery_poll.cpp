// The galleries tab's order poll on the stand-in: 10 live galleries of 200
// orders (one answering after 2 s, one never, short time-outs), the wall time
// of the walk and the longest stall of the interface seen by a 10 ms timer,
// beside curl of the same 10 addresses plus cp -p of the same photos; then
// the second walk (nothing left to copy) and _refresh_orders_ui over 1,000
// orders.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "bench_common.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"
#include "test_files.h"
#include "ui/gallery_tab.h"
#include "ui/jobs.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
using core::Json;

namespace {

constexpr int GALLERIES = 10;
constexpr int ORDERS = 200;
constexpr std::size_t PHOTO_BYTES = 256 * 1024;

void wait_idle(ui::GalleryTab& tab)
{
    while (tab.poll_running())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TempHome home;
    LabServerFixture lab;
    if (!lab.start()) {
        std::fprintf(stderr, "stand-in: %s\n", lab.error());
        return 1;
    }
    lab.install();
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest&) { return 0; });
    ui::gallery_orders_services().order_timeouts.orders = std::chrono::seconds(3);

    // The galleries, their photos and orders.
    const gc::Identity author{"C-1", "Анна"};
    std::vector<std::string> tokens;
    std::vector<fs::path> photos;
    for (int g = 0; g < GALLERIES; ++g) {
        const fs::path folder = home.path() / ("Галерея " + std::to_string(g));
        const std::string name = "Галерея " + std::to_string(g);
        const std::string token = gc::create_gallery(author, Json{{"name", name},
                                                                  {"source_folder", folder.string()},
                                                                  {"days", 9},
                                                                  {"client_info", ""},
                                                                  {"products", Json::array()}})["token"];
        core::galleries_store::put_gallery(
            Json{{"name", name}, {"token", token}, {"source_folder", folder.string()}, {"days", 9}});
        tokens.push_back(token);
        for (int o = 0; o < ORDERS; ++o) {
            const std::string photo = "IMG_" + std::to_string(o) + ".jpg";
            photos.push_back(test_files::put(folder / photo, bench::random_bytes(PHOTO_BYTES, g * 1000 + o)));
            lab.gallery_control(Json{
                {"action", "order"},
                {"token", token},
                {"order",
                 Json{{"customer_name", "Клиент " + std::to_string(o)},
                      {"product_type", "photo"},
                      {"items",
                       Json::array(
                           {Json{{"filename", photo}, {"product_size", "10x15"}, {"price", 30}, {"quantity", 2}}})}}}});
        }
    }
    const std::string base = lab.base_url() + "/api/gallery/";
    const std::string slow = "/api/gallery/" + tokens[1] + "/orders";
    const std::string never = "/api/gallery/" + tokens[2] + "/orders";

    // The tab polls every gallery as it loads them; the walk measured is the
    // timer's.
    ui::GalleryTab tab;
    wait_idle(tab);
    for (const fs::path& dir : {fs::path("Заказы")})
        for (int g = 0; g < GALLERIES; ++g)
            fs::remove_all(home.path() / ("Галерея " + std::to_string(g)) / dir);

    for (int round = 0; round < 2; ++round) {
        // Every order goes to the copier again: the second walk finds the
        // copies in place.
        tab.orders_panel()->set_memory_for_tests({});
        const std::uintmax_t copied_before = tab.bytes_copied();
        lab.add_fault(Json{{"path", slow}, {"delay_ms", 2000}, {"times", 1}});
        lab.add_fault(Json{{"path", never}, {"delay_ms", 8000}, {"times", 1}});
        bench::StallMeter meter;
        const auto start = bench::Clock::now();
        tab._sync_all_galleries_orders();
        wait_idle(tab);
        const double wall = bench::seconds_since(start);
        std::printf("poll walk %d: %.2f s, longest interface stall %.0f ms (goal < 50 ms), processed %zu, "
                    "copied %.1f MiB\n",
                    round + 1, wall, meter.worst_ms(), tab.processed_orders().size(),
                    static_cast<double>(tab.bytes_copied() - copied_before) / (1024.0 * 1024.0));
        if (round == 0) {
            // The same work by outside tools: the 10 lists, then the photos.
            lab.add_fault(Json{{"path", slow}, {"delay_ms", 2000}, {"times", 1}});
            lab.add_fault(Json{{"path", never}, {"delay_ms", 8000}, {"times", 1}});
            const auto tools_start = bench::Clock::now();
            // Verified as ours are and asking as ours do (no User-Agent: the
            // stand-in refuses one); the gallery that never answers times out
            // (28) as ours does.
            for (const std::string& token : tokens)
                bench::time_tool("curl",
                                 {"-sS", "--fail", "-H", "User-Agent:", "--cacert",
                                  QString::fromStdString(lab.ca_file().string()), "--max-time", "3", "-o", "/dev/null",
                                  QString::fromStdString(base + token + "/orders")},
                                 {token == tokens[2] ? 28 : 0});
            QTemporaryDir target;
            for (int g = 0; g < GALLERIES; ++g) {
                const QString into = target.path() + QStringLiteral("/%1").arg(g);
                QDir().mkpath(into);
                QStringList args{"-p"};
                for (int o = 0; o < ORDERS; ++o)
                    args << QString::fromStdString(photos[static_cast<std::size_t>(g * ORDERS + o)].string());
                args << into;
                bench::time_tool("cp", args);
            }
            const double tools = bench::seconds_since(tools_start);
            std::printf("curl x %d + cp -p of %zu photos: %.2f s; ratio poll/tools %.2f\n", GALLERIES, photos.size(),
                        tools, wall / tools);
        }
    }

    // The list of one gallery with 1,000 orders.
    Json orders = Json::array();
    for (int o = 0; o < 1000; ++o)
        orders.push_back(Json{{"order_id", "id-" + std::to_string(o)},
                              {"order_number", o % 400},
                              {"customer_name", "Клиент"},
                              {"product_type", o % 3 ? "photo" : "book"},
                              {"items", Json::array({Json{{"price", 30}, {"quantity", 2}}})}});
    tab.gallery_list->setCurrentRow(0);
    wait_idle(tab);
    const QString name = tab.current_gallery_name();
    tab.cards().named(name)->orders = Json{{"orders", orders}};
    const auto refresh_start = bench::Clock::now();
    tab._refresh_orders_ui();
    std::printf("_refresh_orders_ui, 1000 orders (%zu rows): %.1f ms\n",
                static_cast<std::size_t>(tab.orders_panel()->orders_layout->count()),
                bench::seconds_since(refresh_start) * 1000);
    ui::jobs::shutdown();
    return 0;
}
