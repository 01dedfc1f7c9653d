// Gallery order work against outside tools on the same files, in one run:
//  1. sync_order_photos for 200 photos of 8 MB in a tree of 10,000 files,
//     half of them found only through the name index, against `find` over
//     the tree plus `cp -p` of the same list; then the second poll's time and
//     bytes copied (the goal is 0);
//  2. 50 own photos of 8 MB downloaded from the stand-in against one `curl`
//     fetching the same addresses, with the growth of this process's peak
//     memory over the downloads (flat: the bodies are streamed to disk).
// Usage: bench_gallery_orders [photos] [own photos] (defaults 200 and 50).
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "core/file_ops.h"
#include "core/gallery_client.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
using core::Json;

namespace {

constexpr std::size_t PHOTO_BYTES = 8u << 20;
constexpr int SMALL_FILES = 10000;

// A file of `size` incompressible bytes written in 1 MiB blocks.
void write_photo(const fs::path& path, std::size_t size, unsigned seed)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block = bench::random_bytes(1u << 20, seed);
    block.replace(0, 4, "\xFF\xD8\xFF\xE0"); // begins like a JPEG file
    for (std::size_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
}

long peak_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

void sync_bench(const fs::path& work, int photos)
{
    const fs::path gallery = work / "gallery";
    for (int i = 0; i < SMALL_FILES; ++i) {
        const fs::path file = gallery / ("set_" + std::to_string(i / 100)) / ("note_" + std::to_string(i) + ".txt");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    std::string names;
    QStringList sources;
    for (int i = 0; i < photos; ++i) {
        const std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
        // Half lie in the folder itself, half deep in the tree.
        const fs::path at =
            i % 2 == 0 ? gallery / name : gallery / ("set_" + std::to_string(i % 100)) / "deep" / "more" / name;
        write_photo(at, PHOTO_BYTES, static_cast<unsigned>(i));
        sources << QString::fromStdString(at.string());
        names += (names.empty() ? "" : ";") + name;
    }
    const Json order{
        {"order_id", "bench-1"},
        {"order_number", 1},
        {"customer_name", "Бенчмарк"},
        {"items", Json::array({Json{{"item_type", "photo"}, {"product_size", "10x15"}, {"filename", names}}})}};

    auto start = bench::Clock::now();
    const gc::SyncResult first = gc::sync_order_photos(order, gallery);
    const double ours = bench::seconds_since(start);

    const fs::path cp_dst = work / "cp_dst";
    fs::create_directories(cp_dst);
    QStringList cp_args{"-p"};
    cp_args << sources << QString::fromStdString(cp_dst.string());
    start = bench::Clock::now();
    bench::time_tool("find", {QString::fromStdString(gallery.string()), "-type", "f"});
    bench::time_tool("cp", cp_args);
    const double outside = bench::seconds_since(start);

    start = bench::Clock::now();
    const gc::SyncResult second = gc::sync_order_photos(order, gallery);
    const double again = bench::seconds_since(start);

    std::printf("sync_order_photos: %d photos of 8 MB in a tree of %d files (half through the index)\n", photos,
                SMALL_FILES + photos);
    std::printf("  ours %.3f s (copied %d, missing %zu), find + cp -p %.3f s, ratio %.2f\n", ours, first.copied,
                first.missing.size(), outside, ours / outside);
    std::printf("  second poll %.3f s, copied %d, bytes copied %ju (goal 0), in place %d\n", again, second.copied,
                second.bytes_copied, second.in_place);
    std::fflush(stdout);
    fs::remove_all(gallery);
    fs::remove_all(cp_dst);
}

void download_bench(const fs::path& work, int count)
{
    LabServerFixture lab;
    if (!lab.start()) {
        std::fprintf(stderr, "stand-in did not start: %s\n", lab.error());
        return;
    }
    lab.install();
    const std::string token = gc::create_gallery(gc::Identity{"B-1", "Бенч"}, Json{{"name", "Бенч"},
                                                                                   {"source_folder", "/x"},
                                                                                   {"days", 5},
                                                                                   {"client_info", ""},
                                                                                   {"products", Json::array()}})
                                  .at("token")
                                  .get<std::string>();
    // Small objects placed through the control interface, then replaced in
    // the stand-in's folder by photos of full size.
    Json own = Json::array();
    for (int i = 0; i < count; ++i)
        own.push_back(Json{{"filename", "own_" + std::to_string(i) + ".jpg"}, {"base64", "eA=="}});
    lab.gallery_control(Json{{"action", "order"},
                             {"token", token},
                             {"order", Json{{"order_id", "dl-1"}, {"items", Json::array()}}},
                             {"own_photos", own}});
    for (int i = 0; i < count; ++i)
        write_photo(lab.state_dir() / "galleries" / token / "objects" / "own" / "dl-1" /
                        ("own_" + std::to_string(i) + ".jpg"),
                    PHOTO_BYTES, static_cast<unsigned>(500 + i));
    const Json order = gc::get_orders(token)["orders"][0];

    const fs::path ours_dir = work / "ours";
    const long before = peak_kib();
    auto start = bench::Clock::now();
    gc::_start_own_photo_download(order, ours_dir, std::nullopt);
    while (gc::has_pending_own_downloads())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double ours = bench::seconds_since(start);
    const long growth = peak_kib() - before;

    const fs::path curl_dir = work / "curl";
    fs::create_directories(curl_dir);
    QStringList args{"-sS", "--fail", "--cacert", QString::fromStdString(lab.ca_file().string())};
    for (const Json& entry : order["own_photos"])
        args << "-o" << QString::fromStdString((curl_dir / entry["filename"].get<std::string>()).string())
             << QString::fromStdString(entry["url"].get<std::string>());
    const double outside = bench::time_tool("curl", args);

    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(ours_dir))
        files += entry.is_regular_file() && fs::file_size(entry.path()) == PHOTO_BYTES;
    std::printf("own photos: %d of 8 MB from the stand-in\n", count);
    std::printf("  ours %.3f s (%zu complete), curl -o %.3f s, ratio %.2f\n", ours, files, outside, ours / outside);
    std::printf("  peak memory growth over the downloads: %ld KiB\n", growth);
    gc::stop_own_downloads();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int photos = argc > 1 ? std::atoi(argv[1]) : 200;
    const int own = argc > 2 ? std::atoi(argv[2]) : 50;
    TempHome home;
    QTemporaryDir work;
    const fs::path root = work.path().toStdString();
    sync_bench(root, photos);
    download_bench(root, own);
    return 0;
}
