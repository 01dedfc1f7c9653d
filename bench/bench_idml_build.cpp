// IDML package assembly benchmark: _build_idml of a print run of 30 books x
// 20 spreads x 4 photos (2,400 JPEGs of 10 to 20 MB, made once), each stage
// timed with its peak memory, against outside tools on the same work in the
// same run: `identify -ping` over the photos (imagemagick), `xmllint
// --noout` over the written entries and `zip -X -r -q` of them. Runs of 10
// and 20 books show how memory grows with the print run.
//
// The photos are sparse files (a camera-like header with Exif, a hole, the
// end marker), so 2,400 of them take a few tens of megabytes of disk; they
// live in one temporary folder that is removed at the end. Each size of the
// run is assembled in a fresh process of this program (covers and page
// records made there first), so its memory figures are its own: resident
// memory before the call and the peak of each stage. Times are the best of
// `rounds` with a warm page cache.
//
//   bench_idml_build [books=30] [spreads=20] [rounds=3]

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/file_ops.h"
#include "core/text_convert.h"
#include "idml_fixture.h"
#include "idml_generator/cover_spread.h"
#include "idml_generator/package_assembly.h"
#include "idml_generator/package_io.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using idml::Json;

using core::to_qpath;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool have(const char* tool)
{
    return !QStandardPaths::findExecutable(tool).isEmpty();
}

// Runs a tool; the wall time. A failed tool ends the benchmark.
double time_tool(const QString& program, const QStringList& args, const fs::path& cwd = {})
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    if (!cwd.empty())
        process.setWorkingDirectory(to_qpath(cwd));
    const auto start = Clock::now();
    process.start(program, args);
    process.waitForFinished(-1);
    const double t = seconds_since(start);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // A tool that failed did other work than ours: no figure means anything.
        std::fprintf(stderr, "FAILED: %s: %s\n", qPrintable(program), process.readAllStandardError().constData());
        std::exit(1);
    }
    return t;
}

// Resident memory of this process in KiB: the current value and the peak
// since the last reset_peak.
long status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    long value = 0;
    while (status >> name) {
        if (name == key) {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Stage {
    double seconds = 0;
    long peak_kib = 0;
};

struct Run {
    Stage spreads, map, write;
    double total = 0;
    long base_kib = 0;
    double read_kib_per_photo = 0;
};

// One print run's page records: per spread a left and a right page with two
// photos each and a text on the left page.
std::vector<Json> print_run_pages(int books, int spreads, const std::vector<std::string>& photos)
{
    std::vector<Json> pages;
    std::size_t photo = 0;
    std::int64_t spread_no = 1;
    for (int b = 0; b < books; ++b) {
        for (int s = 0; s < spreads; ++s, ++spread_no) {
            for (const char* side : {"left", "right"}) {
                Json files = Json::array();
                for (double x : {5.0, 52.0}) {
                    files.push_back(Json{{"filename", photos[photo++ % photos.size()]},
                                         {"x", x},
                                         {"y", 10},
                                         {"w", 43},
                                         {"h", 60},
                                         {"image", Json{{"scale", 1.1}, {"offsetX", 3}, {"offsetY", -2}}}});
                }
                Json texts = Json::array();
                if (side == std::string("left"))
                    texts.push_back(Json{{"text", "Выпуск " + std::to_string(spread_no)}, {"x", 10}, {"y", 85}});
                pages.push_back(Json{{"pageIndex", static_cast<std::int64_t>(pages.size()) + 1},
                                     {"spreadIndex", spread_no},
                                     {"side", side},
                                     {"template", 1},
                                     {"files", std::move(files)},
                                     {"texts", std::move(texts)}});
            }
        }
    }
    return pages;
}

Run build_once(const fs::path& tpl, const std::vector<Json>& pages, const fs::path& photos_dir, const fs::path& out,
               const std::vector<idml::CoverSpread>& covers, std::size_t photo_count)
{
    Run run;
    run.base_kib = status_kib("VmRSS:");
    reset_peak();
    const auto start = Clock::now();
    auto stage_start = start;
    const std::uint64_t read_before = idml_test::bytes_read_so_far();
    auto end_stage = [&](Stage& stage) {
        stage.seconds = seconds_since(stage_start);
        stage.peak_kib = status_kib("VmHWM:");
        reset_peak();
        stage_start = Clock::now();
    };
    idml::BuildProgress progress = [&](std::string_view stage, std::size_t done, std::size_t total) {
        if (stage == "spreads" && done == total) {
            run.read_kib_per_photo =
                static_cast<double>(idml_test::bytes_read_so_far() - read_before) / 1024.0 / photo_count;
            end_stage(run.spreads);
        } else if (stage == "package") {
            end_stage(run.map);
        }
    };
    idml::_build_idml(tpl, pages, photos_dir, out, false, covers, std::nullopt, progress);
    end_stage(run.write);
    run.total = seconds_since(start);
    return run;
}

void print_run(const std::string& label, const Run& r)
{
    std::printf("%s: %.3f s; spreads %.3f s (peak %.1f MiB), map and entries %.3f s (peak %.1f MiB), write %.3f s "
                "(peak %.1f MiB); resident before %.1f MiB; %.1f KiB read per photo\n",
                label.c_str(), r.total, r.spreads.seconds, r.spreads.peak_kib / 1024.0, r.map.seconds,
                r.map.peak_kib / 1024.0, r.write.seconds, r.write.peak_kib / 1024.0, r.base_kib / 1024.0,
                r.read_kib_per_photo);
    std::fflush(stdout);
}

std::vector<std::string> photo_names(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("IMG " + std::to_string(1000 + i) + ".jpg");
    return names;
}

// The child's work: covers and page records of `books`, then the assembly,
// best of `rounds`. Prints its figures and "total <seconds>".
int assemble(const fs::path& photos_dir, int books, int spreads, int rounds, const fs::path& out)
{
    const fs::path tpl = idml_test::staged_file("template_21x21.idml");
    const fs::path cover_tpl = idml_test::staged_file("cover.idml");
    const std::vector<std::string> names = photo_names(books * spreads * 4);
    std::vector<idml::CoverSpread> covers;
    const auto covers_start = Clock::now();
    for (int b = 0; b < books; ++b) {
        idml::CoverData data;
        data.art = photos_dir / names[static_cast<std::size_t>(b)];
        data.left = photos_dir / names[static_cast<std::size_t>(b + 1)];
        data.right = photos_dir / names[static_cast<std::size_t>(b + 2)];
        data.note = "Покупатель: Клиент " + std::to_string(b) + "\nТелефон: +7 900 000-00-00\n\nСпасибо!";
        auto cover = idml::_build_cover_spread(cover_tpl, data, b, false);
        covers.push_back({static_cast<std::int64_t>(b) * spreads, cover->src, cover->xml, cover->stats.stories});
    }
    const double covers_time = seconds_since(covers_start);
    const std::vector<Json> pages = print_run_pages(books, spreads, names);
    // Times: the best round; memory: the first round, in a process that has
    // built nothing yet.
    Run best;
    best.total = 1e18;
    Run first;
    for (int r = 0; r < rounds; ++r) {
        const Run run = build_once(tpl, pages, photos_dir, out, covers, names.size());
        if (r == 0)
            first = run;
        if (run.total < best.total)
            best = run;
    }
    best.base_kib = first.base_kib;
    best.spreads.peak_kib = first.spreads.peak_kib;
    best.map.peak_kib = first.map.peak_kib;
    best.write.peak_kib = first.write.peak_kib;
    std::printf("covers of %d books: %.3f s (the driver's work, before the assembly)\n", books, covers_time);
    print_run(std::to_string(books) + " books, " + std::to_string(names.size()) + " photos (best of " +
                  std::to_string(rounds) + ")",
              best);
    std::printf("total %.6f\n", best.total);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 7 && std::string(argv[1]) == "--assemble")
        return assemble(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);

    auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
    const int books = static_cast<int>(arg(1, 30));
    const int spreads = static_cast<int>(arg(2, 20));
    const int rounds = static_cast<int>(arg(3, 3));
    if (!fs::is_regular_file(idml_test::staged_file("template_21x21.idml")) ||
        !fs::is_regular_file(idml_test::staged_file("cover.idml"))) {
        std::fprintf(stderr, "templates not staged beside the benchmark\n");
        return 1;
    }

    QTemporaryDir scratch_dir(QDir::tempPath() + "/bench_idml_build-XXXXXX");
    const fs::path scratch = scratch_dir.path().toStdString();
    const fs::path photos_dir = scratch / "Галерея Весна";
    fs::create_directories(photos_dir);

    // ---- the photos, made once ---------------------------------------------------
    const int photo_count = books * spreads * 4;
    std::vector<std::string> headers;
    for (std::uint16_t o = 1; o <= 8; ++o)
        headers.push_back(idml_test::camera_jpeg_header(o, o % 2 == 0));
    std::mt19937 gen(7);
    std::uniform_int_distribution<std::uint64_t> size(10ull << 20, 20ull << 20);
    const std::vector<std::string> names = photo_names(photo_count);
    QStringList paths;
    std::uint64_t apparent = 0;
    const auto made = Clock::now();
    for (int i = 0; i < photo_count; ++i) {
        const std::uint64_t s = size(gen);
        idml_test::make_sparse_photo(photos_dir / names[static_cast<std::size_t>(i)],
                                     headers[static_cast<std::size_t>(i) % 8], s);
        apparent += s;
        paths << to_qpath(photos_dir / names[static_cast<std::size_t>(i)]);
    }
    std::printf("photos: %d JPEGs of %.1f MB on average (sparse), made in %.1f s\n", photo_count,
                static_cast<double>(apparent) / photo_count / 1e6, seconds_since(made));
    std::fflush(stdout);

    // ---- the assembly, one fresh process per size of the run --------------------------
    const fs::path out = scratch / "result_all.idml";
    double ours = -1;
    std::vector<int> sizes;
    for (int part : {books / 3, 2 * books / 3, books})
        if (part >= 1 && std::find(sizes.begin(), sizes.end(), part) == sizes.end())
            sizes.push_back(part);
    for (int part : sizes) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--assemble", to_qpath(photos_dir), QString::number(part), QString::number(spreads),
                     QString::number(part == books ? rounds : 1), to_qpath(out)});
        child.waitForFinished(-1);
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            if (line.startsWith("total "))
                ours = line.mid(6).toDouble();
            else if (!line.isEmpty() && !line.startsWith("[idml]"))
                std::printf("%s\n", line.constData());
        }
        if (child.exitCode() != 0)
            return 1;
    }

    // ---- the outside tools on the same work ----------------------------------------------
    const fs::path tree = scratch / "package";
    QStringList xml_files;
    std::uint64_t xml_bytes = 0;
    for (const idml::PackageEntry& e : idml::read_idml_entries(out)) {
        xml_bytes += e.data.size();
        const fs::path p = tree / e.name;
        fs::create_directories(p.parent_path());
        core::files::write_file_in_place(p, e.data);
        if (e.name.ends_with(".xml"))
            xml_files << QString::fromStdString(e.name);
    }
    std::printf("package: %.1f MB holding %.1f MiB of XML, %d spreads and %d covers\n",
                static_cast<double>(fs::file_size(out)) / 1e6, static_cast<double>(xml_bytes) / (1 << 20),
                books * spreads, books);
    double identify = 1e9, xmllint = 1e9, zip = 1e9;
    const fs::path zipped = scratch / "tree.zip";
    for (int r = 0; r < rounds; ++r) {
        if (have("identify")) {
            QStringList args{"-ping", "-format", "%w %h\\n"};
            args << paths;
            if (double t = time_tool("identify", args); t >= 0)
                identify = std::min(identify, t);
        }
        if (have("xmllint")) {
            QStringList args{"--noout"};
            args << xml_files;
            if (double t = time_tool("xmllint", args, tree); t >= 0)
                xmllint = std::min(xmllint, t);
        }
        if (have("zip")) {
            fs::remove(zipped);
            if (double t = time_tool("zip", {"-X", "-r", "-q", to_qpath(zipped), "."}, tree); t >= 0)
                zip = std::min(zip, t);
        }
    }
    if (identify >= 1e9 || xmllint >= 1e9 || zip >= 1e9) {
        std::printf("outside tools missing (identify: imagemagick, xmllint: libxml2-utils, zip)\n");
        return 0;
    }
    const double outside = identify + xmllint + zip;
    std::printf("identify -ping %.3f s + xmllint --noout %.3f s (%lld entries) + zip -X -r -q %.3f s = %.3f s\n",
                identify, xmllint, static_cast<long long>(xml_files.size()), zip, outside);
    std::printf("_build_idml / (identify + xmllint + zip) = %.2f\n", ours / outside);
    return 0;
}
