// Rename engine benchmark: finishing a print run and duplicating covers
// against `cp --preserve=mode,timestamps` over the same file list, and the
// cost of one rename_spread key press as the working folder grows.
//
//   bench_renamer [books=30] [shared=10] [megabytes=8] [rounds=5]

#include <QCoreApplication>
#include <QDir>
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

#include <sys/resource.h>
#include <unistd.h>

#include "core/file_ops.h"
#include "core/paths.h"
#include "core/renamer.h"

namespace fs = std::filesystem;
namespace rn = core::renamer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string random_bytes(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

void settle()
{
    ::sync();
}

// Wall-clock and CPU seconds of one measured piece of work. The copies run in
// the kernel, so CPU time (ours: this process; cp: its reaped child) is far
// less disturbed by a busy machine than the wall clock.
struct Sample {
    double wall = 0, cpu = 0;
};

double cpu_seconds(int who)
{
    struct rusage ru {};
    ::getrusage(who, &ru);
    auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

template <class Fn> Sample measure_self(Fn&& fn)
{
    settle();
    double cpu = cpu_seconds(RUSAGE_SELF);
    auto start = Clock::now();
    fn();
    return {seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu};
}

// One cp run over the whole list: the targets are staged as hard links under
// their final names (not timed), so a single cp call copies exactly the same
// bytes from the same sources into a fresh folder.
Sample time_cp(const std::vector<std::pair<fs::path, std::string>>& list, const fs::path& scratch)
{
    fs::path staged = scratch / "staged";
    fs::path out = scratch / "cp_out";
    fs::remove_all(staged);
    fs::remove_all(out);
    fs::create_directories(staged);
    fs::create_directories(out);
    QStringList args{"--preserve=mode,timestamps"};
    for (const auto& [source, name] : list) {
        fs::create_hard_link(source, staged / name);
        args << QString::fromStdString((staged / name).string());
    }
    args << QString::fromStdString(out.string());
    settle();
    double cpu = cpu_seconds(RUSAGE_CHILDREN);
    auto start = Clock::now();
    QProcess cp;
    cp.start("cp", args);
    cp.waitForFinished(-1);
    Sample sample{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu};
    if (cp.exitCode() != 0)
        std::fprintf(stderr, "cp failed: %s\n", cp.readAllStandardError().constData());
    fs::remove_all(out);
    fs::remove_all(staged);
    return sample;
}

// Paired rounds of one comparison, printed as best times and median ratios.
struct Comparison {
    std::vector<Sample> ours, cp;
    void print(const char* label, double megabytes) const
    {
        auto best = [](const std::vector<Sample>& v) {
            double b = 1e30;
            for (const auto& x : v)
                b = std::min(b, x.wall);
            return b;
        };
        std::vector<double> wall, cpu;
        for (size_t i = 0; i < ours.size(); ++i) {
            wall.push_back(cp[i].wall / ours[i].wall);
            cpu.push_back(cp[i].cpu / std::max(ours[i].cpu, 1e-6));
        }
        std::printf("  %-18s %8.3f s  %8.1f MB/s (best of %zu)\n", label, best(ours), megabytes / best(ours),
                    ours.size());
        std::printf("  %-18s %8.3f s  %8.1f MB/s\n", "cp --preserve", best(cp), megabytes / best(cp));
        std::printf("  ratio cp/ours: wall %.2f best, %.2f median; CPU %.2f median  (>= 1.00: at least as fast)\n",
                    best(cp) / best(ours), median(wall), median(cpu));
    }
};

struct RunFixture {
    fs::path work;
    rn::RenameState state;
};

// A finished-looking run: `books` covers and two spreads each, `shared`
// shared spreads and an end vignette of `size` bytes.
RunFixture make_run(const fs::path& work, int books, int shared, size_t size)
{
    fs::remove_all(work);
    fs::create_directories(work);
    RunFixture f{work, {}};
    f.state.book_counter = books;
    for (int b = 1; b <= books; ++b)
        for (int s = 0; s <= 2; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "%03d-%02d.jpg", b, s);
            core::files::write_file_in_place(work / name, "small");
        }
    for (int p = 1; p <= shared; ++p) {
        char name[32];
        std::snprintf(name, sizeof name, "000-%02d.jpg", p + 2);
        core::files::write_file_in_place(work / name, random_bytes(size, unsigned(p)));
    }
    core::files::write_file_in_place(work / "end.jpg", random_bytes(size, 999));
    return f;
}

std::vector<std::pair<fs::path, std::string>> finish_list(const fs::path& work, int books, int shared)
{
    std::vector<std::pair<fs::path, std::string>> list;
    char name[32];
    for (int p = 1; p <= shared; ++p) {
        char src[32];
        std::snprintf(src, sizeof src, "000-%02d.jpg", p + 2);
        for (int b = 1; b <= books; ++b) {
            std::snprintf(name, sizeof name, "%03d-%02d.jpg", b, p + 2);
            list.emplace_back(work / src, name);
        }
    }
    for (int b = 1; b <= books; ++b) {
        std::snprintf(name, sizeof name, "%03d-%02d.jpg", b, shared + 3);
        list.emplace_back(work / "end.jpg", name);
    }
    return list;
}

void bench_copies(const fs::path& root, int books, int shared, int megabytes, int rounds)
{
    const size_t size = size_t(megabytes) << 20;
    Comparison finish;
    std::vector<double> copy_phase;
    for (int r = 0; r < rounds; ++r) {
        // Each tool gets its own copy of the run, made before either is
        // timed; rounds alternate which goes first.
        RunFixture ours = make_run(root / "books", books, shared, size);
        RunFixture theirs = make_run(root / "books_cp", books, shared, size);
        auto list = finish_list(theirs.work, books, shared);
        auto run_ours = [&] {
            // The copy phase ends at the last progress call; what follows is
            // the deletion of the shared files, which cp does not do.
            Clock::time_point start = Clock::now(), copied;
            rn::ProgressCallback progress = [&](int done, int total) {
                if (done == total)
                    copied = Clock::now();
            };
            finish.ours.push_back(measure_self([&] {
                start = Clock::now();
                rn::copy_shared_to_all(ours.work, ours.state, progress);
            }));
            copy_phase.push_back(std::chrono::duration<double>(copied - start).count());
        };
        if (r % 2 == 1)
            run_ours();
        finish.cp.push_back(time_cp(list, root));
        if (r % 2 == 0)
            run_ours();
        fs::remove_all(ours.work);
        fs::remove_all(theirs.work);
    }
    const double finish_mb = double(books) * (shared + 1) * megabytes;
    std::printf("finish  %d books x %d shared + end vignette, %d MB each (%.0f MB copied)\n", books, shared, megabytes,
                finish_mb);
    finish.print("copy_shared_to_all", finish_mb);
    std::vector<double> copy_ratios;
    for (size_t i = 0; i < copy_phase.size(); ++i)
        copy_ratios.push_back(finish.cp[i].wall / copy_phase[i]);
    double best_copy = *std::min_element(copy_phase.begin(), copy_phase.end());
    std::printf("  copy phase only    %8.3f s  %8.1f MB/s; ratio cp/ours: wall %.2f median\n", best_copy,
                finish_mb / best_copy, median(copy_ratios));

    Comparison covers;
    for (int r = 0; r < rounds; ++r) {
        fs::path work = root / "books";
        fs::remove_all(work);
        fs::create_directories(work);
        fs::path cover = root / "cover.jpg";
        core::files::write_file_in_place(cover, random_bytes(size, 4242));
        std::vector<std::pair<fs::path, std::string>> list;
        for (int i = 1; i <= books; ++i)
            list.emplace_back(cover, "copy" + std::to_string(i) + ".jpg");
        rn::RenameState state;
        auto run_ours = [&] {
            covers.ours.push_back(measure_self([&] { rn::duplicate_cover(state, cover, work, books); }));
        };
        if (r % 2 == 1)
            run_ours();
        covers.cp.push_back(time_cp(list, root));
        if (r % 2 == 0)
            run_ours();
        fs::remove_all(work);
        fs::remove(cover);
    }
    const double covers_mb = double(books) * megabytes;
    std::printf("covers  %d copies of one %d MB cover (%.0f MB copied)\n", books, megabytes, covers_mb);
    covers.print("duplicate_cover", covers_mb);
}

double spread_press_ms(const fs::path& root, int files)
{
    fs::path work = root / ("spread_" + std::to_string(files));
    fs::remove_all(work);
    fs::create_directories(work);
    // Mostly unrenamed photos plus one book's cover and spreads, as mid-run.
    for (int i = 1; i <= files; ++i)
        core::files::write_file_in_place(work / (std::to_string(i) + ".jpg"), "jpeg");
    core::files::write_file_in_place(work / "001-00.jpg", "jpeg");
    for (int s = 1; s <= 5; ++s)
        core::files::write_file_in_place(work / ("001-0" + std::to_string(s) + ".jpg"), "jpeg");
    rn::RenameState state;
    state.book_counter = 1;
    state.current_book = 1;
    const int presses = 50;
    auto start = Clock::now();
    for (int i = 0; i < presses; ++i)
        rn::rename_spread(state, work / (std::to_string(i + 1) + ".jpg"), work);
    double ms = seconds_since(start) * 1000.0 / presses;
    fs::remove_all(work);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int books = argc > 1 ? std::atoi(argv[1]) : 30;
    int shared = argc > 2 ? std::atoi(argv[2]) : 10;
    int megabytes = argc > 3 ? std::atoi(argv[3]) : 8;
    int rounds = argc > 4 ? std::atoi(argv[4]) : 5;

    QTemporaryDir tmp(QDir::currentPath() + "/bench_renamer-XXXXXX");
    fs::path root = tmp.path().toStdString();
    qputenv("HOME", tmp.path().toUtf8());

    bench_copies(root, books, shared, megabytes, rounds);

    std::printf("rename_spread, one key press (50 presses averaged)\n");
    double t200 = 0, t10000 = 0;
    for (int files : {200, 2000, 10000}) {
        spread_press_ms(root, files); // warm the file system caches
        double ms = spread_press_ms(root, files);
        std::printf("  %6d files  %8.3f ms per press\n", files, ms);
        if (files == 200)
            t200 = ms;
        if (files == 10000)
            t10000 = ms;
    }
    std::printf("  ratio 10000/200    %8.2f   (frame budget 16.7 ms)\n", t10000 / t200);
    return 0;
}
