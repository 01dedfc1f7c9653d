// IDML print-run benchmark.
//
// 1. The staged command line `idml_generator --books` on a print run of
//    `books` x `spreads` spreads x `photos` photos per spread (8 MB camera-like
//    JPEGs, sparse on disk), cold (the photos, drafts and templates dropped
//    from the page cache with posix_fadvise before the run) and warm, against
//    the outside tools on the same package in the same run: `zip -X -r -q` of
//    the package's entries unpacked as a tree plus `xmllint --noout` over its
//    spread files. The goal is at most twice the two together.
// 2. The template-page pipeline's _inject_images on pages of 6, 50 and 500
//    rectangles, each with a photo: milliseconds per page and per rectangle
//    (the second should stay about flat: the work grows linearly).
//
//   bench_idml_run [books=30] [spreads=20] [photos=6] [rounds=3]

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/text_convert.h"
#include "idml_fixture.h"
#include "idml_generator/frame_injection.h"
#include "idml_generator/package_io.h"
#include "idml_generator/xml_text.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using idml::Json;

using core::to_qpath;

namespace {

// Drops a file's pages from the page cache (clean pages only; no privilege).
void drop_cached(const fs::path& p)
{
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void drop_tree(const fs::path& root)
{
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            drop_cached(e.path());
}

// Runs a program to its end; the wall time, negative on failure.
double run_program(const QString& program, const QStringList& args, const fs::path& cwd)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.setWorkingDirectory(to_qpath(cwd));
    const auto start = Clock::now();
    p.start(program, args);
    p.waitForFinished(-1);
    const double t = seconds_since(start);
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? t : -1;
}

Json frame(const std::string& file, int index, double x, double y)
{
    return Json{{"frameIndex", index}, {"filename", file}, {"x", x}, {"y", y}, {"w", 30}, {"h", 40}};
}

// Writes the print run; returns the number of photos.
int make_run(const fs::path& photos_dir, const fs::path& tirage, int books, int spreads, int photos)
{
    fs::create_directories(tirage);
    const std::string header = idml_test::camera_jpeg_header(1, true);
    int made = 0;
    for (int b = 0; b < books; ++b) {
        Json list = Json::array();
        for (int s = 0; s < spreads; ++s) {
            Json left = Json::array(), right = Json::array();
            for (int k = 0; k < photos; ++k) {
                const std::string name =
                    "b" + std::to_string(b) + "_s" + std::to_string(s) + "_" + std::to_string(k) + ".jpg";
                idml_test::make_sparse_photo(photos_dir / name, header, 8ull << 20);
                ++made;
                Json& side = k < photos / 2 ? left : right;
                side.push_back(frame(name, static_cast<int>(side.size()), 5 + 32.0 * (side.size() % 3), 10));
            }
            list.push_back(Json{{"spreadIndex", s},
                                {"left", Json{{"pageId", 1}, {"frames", left}}},
                                {"right", Json{{"pageId", 2}, {"frames", right}}}});
        }
        const Json draft{{"format", "21x21"}, {"spreads", list}};
        core::files::write_file_atomic(tirage / ("book_" + std::to_string(b + 1) + "_Заказ.json"),
                                       core::dump_stored(draft));
    }
    return made;
}

// The package's entries as files under `tree`; the spread files.
QStringList unpack(const fs::path& package, const fs::path& tree)
{
    QStringList spreads;
    for (const idml::PackageEntry& e : idml::read_idml_entries(package)) {
        const fs::path p = tree / e.name;
        fs::create_directories(p.parent_path());
        core::files::write_file_atomic(p, e.data);
        if (e.name.starts_with("Spreads/"))
            spreads << QString::fromStdString(e.name);
    }
    return spreads;
}

void bench_inject(const fs::path& dir, int rounds)
{
    const fs::path photos = dir / "inject";
    fs::create_directories(photos);
    idml_test::write_bytes(photos / "p.jpg", idml_test::make_jpeg(60, 40, 6));
    std::printf("\n_inject_images (best of %d):\n", rounds);
    for (int n : {6, 50, 500}) {
        std::string text;
        Json files = Json::array();
        for (int i = 0; i < n; ++i) {
            const double x = (i % 25) * 20.0, y = (i / 25) * 30.0;
            text += "<Rectangle Self=\"u" + std::to_string(1000 + i) + "\" ItemTransform=\"1 0 0 1 " +
                    idml::_fmt_num(x) + " " + idml::_fmt_num(y) + "\"><Properties><PathGeometry>";
            for (auto [px, py] : {std::pair{0, 0}, {0, 25}, {15, 25}, {15, 0}}) {
                const std::string pt = std::to_string(px) + " " + std::to_string(py);
                text +=
                    "<PathPointType Anchor=\"" + pt + "\" LeftDirection=\"" + pt + "\" RightDirection=\"" + pt + "\"/>";
            }
            text += "</PathGeometry></Properties></Rectangle>\n";
            Json f{{"frameIndex", i}, {"filename", "p.jpg"}, {"x", 1 + i % 90}, {"y", 1 + i % 80}, {"w", 5}, {"h", 5}};
            if (i % 7 == 0)
                f["frameRotation"] = 15;
            files.push_back(std::move(f));
        }
        double best = 1e9;
        for (int r = 0; r < rounds; ++r) {
            idml::BuildStats stats;
            const auto start = Clock::now();
            const std::string out =
                idml::_inject_images(text, files, photos, stats, Json(), idml::PageArea{0, -300, 600, 600});
            best = std::min(best, seconds_since(start));
            if (stats.inserted != n)
                std::fprintf(stderr, "placed %lld of %d\n", static_cast<long long>(stats.inserted), n);
        }
        std::printf("  %3d rectangles: %8.3f ms/page, %6.4f ms/rectangle\n", n, best * 1000, best * 1000 / n);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int books = argc > 1 ? std::atoi(argv[1]) : 30;
    const int spreads = argc > 2 ? std::atoi(argv[2]) : 20;
    const int photos = argc > 3 ? std::atoi(argv[3]) : 6;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    const fs::path stage = fs::path(QCoreApplication::applicationDirPath().toStdString());
    const fs::path exe = stage / "idml_generator";
    if (!fs::exists(exe) || !fs::exists(stage / "template_21x21.idml")) {
        std::fprintf(stderr, "idml_generator and the templates must be staged beside this program\n");
        return 1;
    }
    QTemporaryDir tmp;
    const fs::path root(tmp.path().toStdString());
    const fs::path photos_dir = root / "Галерея";
    const fs::path tirage = photos_dir / "Заказы" / "Тираж";
    const int made = make_run(photos_dir, tirage, books, spreads, photos);
    std::printf("print run: %d books x %d spreads x %d photos = %d photos of 8 MB (sparse)\n", books, spreads, photos,
                made);

    const fs::path out = tirage / "result_all.idml";
    const QStringList args{"--books", to_qpath(tirage), "--photos", to_qpath(photos_dir), "--out", to_qpath(out)};
    drop_tree(photos_dir);
    for (const char* t : {"template_21x21.idml", "cover.idml", "spreads.idml"})
        drop_cached(stage / t);
    const double cold = run_program(to_qpath(exe), args, stage);
    double warm = 1e9;
    for (int r = 0; r < rounds; ++r)
        warm = std::min(warm, run_program(to_qpath(exe), args, stage));
    if (cold < 0 || warm < 0) {
        std::fprintf(stderr, "idml_generator failed\n");
        return 1;
    }

    const fs::path tree = root / "tree";
    const QStringList spread_files = unpack(out, tree);
    double zip = -1, xmllint = -1;
    if (!QStandardPaths::findExecutable("zip").isEmpty()) {
        zip = 1e9;
        for (int r = 0; r < rounds; ++r) {
            fs::remove(root / "tree.zip");
            zip = std::min(zip, run_program("zip", {"-X", "-r", "-q", to_qpath(root / "tree.zip"), "."}, tree));
        }
    }
    if (!QStandardPaths::findExecutable("xmllint").isEmpty()) {
        xmllint = 1e9;
        for (int r = 0; r < rounds; ++r)
            xmllint = std::min(xmllint, run_program("xmllint", QStringList{"--noout"} + spread_files, tree));
    }
    std::printf("idml_generator --books: cold %.3f s, warm %.3f s (best of %d); package %.1f MB, %lld spreads\n", cold,
                warm, rounds, static_cast<double>(fs::file_size(out)) / (1 << 20),
                static_cast<long long>(spread_files.size()));
    if (zip > 0 && xmllint > 0) {
        const double outside = zip + xmllint;
        std::printf("zip -X -r %.3f s + xmllint --noout %.3f s = %.3f s\n", zip, xmllint, outside);
        // The outside tools run on a warm cache: the goal is the warm run's.
        std::printf("ratio cold %.2fx, warm %.2fx (goal: warm at most 2x: %s)\n", cold / outside, warm / outside,
                    warm / outside <= 2 ? "met" : "NOT met");
    } else {
        std::printf("zip or xmllint (package libxml2-utils) missing: no ratio\n");
    }
    bench_inject(root, rounds);
    return 0;
}
