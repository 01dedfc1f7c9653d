// Order core benchmark on a synthetic school (groups x pupils x 4 formats x
// photos): scan_big_order against `find` over the same tree, copy_with_index
// of every package against `cp -rp` of the same tree, and get_total_size of an
// order of many files against `du -sb`, all in the same run.
//
//   bench_order [groups=20] [pupils=30] [photos=3] [kib_per_photo=1024] [rounds=3] [order_files=20000]

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/photo_package.h"
#include "core/text_convert.h"
#include "bench_common.h"

namespace fs = std::filesystem;
namespace pp = core::photo_package;
using bench::Clock;
using bench::random_bytes;
using bench::seconds_since;
using bench::time_tool;

using core::to_qpath;

namespace {

// The school: Группа N / Ученик M / {10x15, 15х20 (Cyrillic), 20x30, 30x45} / IMG_K.jpg.
std::uint64_t make_school(const fs::path& root, int groups, int pupils, int photos, std::size_t size)
{
    // The second name holds a Cyrillic letter that looks like the Latin x, written as an escape to
    // make it visible. The escape takes exactly four hex digits, so the "20" after it stays text.
    const char* formats[] = {"10x15", "15\u044520", "20x30", "30x45"};
    std::string data = random_bytes(size, 7);
    std::uint64_t bytes = 0;
    unsigned n = 0;
    // The defaults give 20 x 30 x 4 x 3 = 7200 files, or 7200 MiB at 1 MiB each.
    for (int g = 1; g <= groups; ++g)
        for (int p = 1; p <= pupils; ++p)
            for (const char* format : formats) {
                fs::path folder = root / ("Группа " + std::to_string(g)) / ("Ученик " + std::to_string(p)) / format;
                fs::create_directories(folder);
                for (int k = 1; k <= photos; ++k) {
                    ++n;
                    // Overwrites just the first bytes of the shared buffer with the running
                    // number, which is cheaper than new random data per file. The buffer must be
                    // at least as long as n; one KiB per photo is enough.
                    std::memcpy(data.data(), &n, sizeof n); // no two files alike
                    core::files::write_file_in_place(folder / ("IMG_" + std::to_string(k) + ".jpg"), data);
                    bytes += data.size();
                }
            }
    // The sum of the photo sizes, from which main works out both MiB/s figures.
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Given values are used as they are, so rounds has to be 1 or more for a measured time to
    // replace the 1e9 start values.
    auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
    const int groups = static_cast<int>(arg(1, 20));
    const int pupils = static_cast<int>(arg(2, 30));
    const int photos = static_cast<int>(arg(3, 3));
    const std::size_t size = static_cast<std::size_t>(arg(4, 1024)) * 1024;
    const int rounds = static_cast<int>(arg(5, 3));
    const int order_files = static_cast<int>(arg(6, 20000));

    // Qt replaces the XXXXXX with a unique ending and removes the folder with its content when
    // main ends. The place must hold the school and one copy of it.
    QTemporaryDir scratch_dir(QDir::tempPath() + "/bench_order-XXXXXX");
    const fs::path scratch = scratch_dir.path().toStdString();
    const fs::path school = scratch / "Школа";
    std::printf("school: %d groups x %d pupils x 4 formats x %d photos of %zu KiB\n", groups, pupils, photos,
                size / 1024);
    const std::uint64_t bytes = make_school(school, groups, pupils, photos, size);
    ::sync();

    // ---- scan ------------------------------------------------------------------
    double best_scan = 1e9, best_find = 1e9;
    // Declared outside the loop because the last scan's packages are the input of the copy stage.
    std::vector<pp::PhotoPackage> packages;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        packages = pp::scan_big_order(school);
        best_scan = std::min(best_scan, seconds_since(start));
        // The pattern covers .jpg and .jpeg in upper or lower case.
        best_find = std::min(best_find, time_tool("find", {to_qpath(school), "-type", "f", "-iname", "*.jp*g"}));
    }
    std::int64_t scanned = 0;
    for (const auto& p : packages)
        scanned += p.total_photos();
    std::printf("scan_big_order: %zu packages, %lld photos, %.3f s; find: %.3f s; scan/find = %.2f\n", packages.size(),
                static_cast<long long>(scanned), best_scan, best_find, best_scan / best_find);

    // ---- copy ------------------------------------------------------------------
    double best_copy = 1e9, best_cp = 1e9;
    std::int64_t copied = 0;
    for (int r = 0; r < rounds; ++r) {
        // This folder must not exist when cp starts: cp -r then creates it as the copy, while an
        // existing one would receive the school as a subfolder. Hence the removal after each
        // round.
        fs::path cp_target = scratch / "cp_out";
        ::sync();
        best_cp = std::min(best_cp, time_tool("cp", {"-rp", to_qpath(school), to_qpath(cp_target)}));
        core::files::remove_tree(cp_target);

        fs::path target = scratch / "order" / "big_order_001";
        fs::create_directories(target);
        ::sync();
        auto start = Clock::now();
        // Reset per round, so the printed count is that of one round and not the sum of them.
        copied = 0;
        std::size_t errors = 0;
        // The packages go one after another into the same target folder, and the time covers the
        // whole series.
        for (const auto& package : packages) {
            pp::CopyResult result = pp::copy_with_index(package, target);
            copied += result.count;
            errors += result.errors.size();
        }
        best_copy = std::min(best_copy, seconds_since(start));
        if (errors)
            std::fprintf(stderr, "copy_with_index: %zu errors\n", errors);
        // Removes the parent of the target too, so the next round again copies into an empty
        // folder.
        core::files::remove_tree(scratch / "order");
    }
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    // Both sides move the same MiB, so the throughput ratio is cp's time over ours: 4 s for cp
    // against 2 s gives 2.00. Here higher is better for copy_with_index, whereas in scan/find
    // lower is better.
    std::printf("copy_with_index: %lld files, %.0f MiB in %.3f s = %.0f MiB/s; cp -rp: %.3f s = %.0f MiB/s; "
                "throughput copy/cp = %.2f\n",
                static_cast<long long>(copied), mib, best_copy, mib / best_copy, best_cp, mib / best_cp,
                best_cp / best_copy);
    // The school is no longer needed; removing it frees the space before the many small files are
    // written.
    core::files::remove_tree(school);

    // ---- total size ------------------------------------------------------------
    fs::path order = scratch / "orders" / "order_001";
    const int per_batch = 1000;
    std::string small = random_bytes(3000, 11);
    for (int i = 0; i < order_files; ++i) {
        // Files 0 to 999 go to photo_1, and file 1000 creates photo_2.
        fs::path batch = order / ("photo_" + std::to_string(i / per_batch + 1));
        if (i % per_batch == 0)
            fs::create_directories(batch);
        // Sizes run from 1000 to 2999 bytes, which stays inside the 3000-byte buffer, and the view
        // takes a prefix without copying. The default 20000 files come to 39,990,000 bytes.
        core::files::write_file_in_place(batch / ("IMG_" + std::to_string(i) + ".jpg"),
                                         std::string_view(small).substr(0, 1000 + i % 2000));
    }
    ::sync();
    double best_size = 1e9, best_du = 1e9;
    std::uint64_t total = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        // If no size comes back, the total is printed as 0 bytes.
        total = core::order_folder::get_total_size(order).value_or(0);
        best_size = std::min(best_size, seconds_since(start));
        best_du = std::min(best_du, time_tool("du", {"-sb", to_qpath(order)}));
    }
    std::printf("get_total_size: %d files, %llu bytes, %.4f s; du -sb: %.4f s; size/du = %.2f\n", order_files,
                static_cast<unsigned long long>(total), best_size, best_du, best_size / best_du);
    return 0;
}
