// IDML toolkit benchmark, each part against an outside tool on the same work
// in the same run:
//   headers  image_size over JPEGs of 8 to 20 MB against `identify -ping`
//            (imagemagick) of the same files, with the bytes read per photo;
//   scanner  the element scanner over a spread of about 10 MB against
//            `xmllint --noout` of the same entry;
//   writer   write_idml of about 50 MB of XML against `zip -X -r -q` of the
//            same tree.
// The photos are sparse files (real headers with Exif, then a hole and the end
// marker), so they take a few kilobytes of disk each; everything lives in one
// temporary folder that is removed at the end. Times are the best of `rounds`
// with a warm page cache.
//
//   bench_idml [photos=1000] [spread_mib=10] [package_mib=50] [rounds=3]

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
#include <random>
#include <string>
#include <vector>

#include "core/file_ops.h"
#include "core/text_convert.h"
#include "idml_fixture.h"
#include "idml_generator/image_header.h"
#include "idml_generator/package_io.h"
#include "idml_generator/template_package.h"
#include "idml_generator/xml_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using core::to_qpath;

namespace {

// Three independent blocks in main each build their input in a shared scratch folder, time the
// toolkit on it and then time an outside tool on the same input. Each round runs both sides, and
// the smallest time of each side is kept. A best time starts at 1e9 and stays there when the tool
// is not installed, which is how the printing code knows to leave out the comparison. A tool that
// runs and fails ends the program, so no ratio is printed from it.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a tool; returns the wall time. A failed tool ends the benchmark.
double time_tool(const QString& program, const QStringList& args, const fs::path& cwd = {},
                 QByteArray* output = nullptr)
{
    QProcess process;
    // Unwanted output goes to the null device, so the timed tool does not spend time filling a
    // pipe that nobody reads.
    if (!output)
        process.setStandardOutputFile(QProcess::nullDevice());
    if (!cwd.empty())
        process.setWorkingDirectory(to_qpath(cwd));
    auto start = Clock::now();
    process.start(program, args);
    // With -1 there is no time limit; the default of waitForFinished would give up after 30
    // seconds on a slow tool.
    process.waitForFinished(-1);
    double t = seconds_since(start);
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // A tool that failed did other work than ours: no figure means anything.
        std::fprintf(stderr, "FAILED: %s: %s\n", qPrintable(program), process.readAllStandardError().constData());
        std::exit(1);
    }
    return t;
}

// Looks the tool up in PATH. Callers ask before time_tool, so a missing tool is skipped instead of
// ending the benchmark.
bool have(const char* tool)
{
    return !QStandardPaths::findExecutable(tool).isEmpty();
}

// The number n makes the ids of the frame, its image and its link, so it must not repeat within a
// spread: 7 gives uF7, uF7_img and uF7_lnk. The frame is 80 wide and 120 high from its own origin,
// and x and y move it through the last two numbers of ItemTransform.
std::string rectangle(int n, double x, double y)
{
    const std::string id = "uF" + std::to_string(n);
    const std::string xs = idml::_fmt_num(x), ys = idml::_fmt_num(y);
    return "\t\t<Rectangle Self=\"" + id +
           "\" ContentType=\"GraphicType\" StoryTitle=\"$ID/\" ItemLayer=\"lvLayer\" "
           "AppliedObjectStyle=\"ObjectStyle/$ID/[Normal Graphics Frame]\" ItemTransform=\"1 0 0 1 " +
           xs + " " + ys +
           "\" FillColor=\"Swatch/None\" StrokeColor=\"Swatch/None\">\n"
           "\t\t\t<Properties>\n\t\t\t\t<PathGeometry>\n\t\t\t\t\t<GeometryPathType PathOpen=\"false\">\n"
           "\t\t\t\t\t\t<PathPointArray>\n"
           "\t\t\t\t\t<PathPointType Anchor=\"0 0\" LeftDirection=\"0 0\" RightDirection=\"0 0\" />\n"
           "\t\t\t\t\t<PathPointType Anchor=\"0 120\" LeftDirection=\"0 120\" RightDirection=\"0 120\" />\n"
           "\t\t\t\t\t<PathPointType Anchor=\"80 120\" LeftDirection=\"80 120\" RightDirection=\"80 120\" />\n"
           "\t\t\t\t\t<PathPointType Anchor=\"80 0\" LeftDirection=\"80 0\" RightDirection=\"80 0\" />\n"
           "\t\t\t\t\t\t</PathPointArray>\n\t\t\t\t\t</GeometryPathType>\n\t\t\t\t</PathGeometry>\n"
           "\t\t\t</Properties>\r\n\t\t\t<Image Self=\"" +
           id +
           "_img\" ItemTransform=\"0.02 0 0 0.02 0 0\">\r\n\t\t\t\t<Properties>\r\n"
           "\t\t\t\t\t<GraphicBounds Left=\"0\" Top=\"0\" Right=\"6000\" Bottom=\"4000\" />\r\n"
           "\t\t\t\t</Properties>\r\n\t\t\t\t<Link Self=\"" +
           id + "_lnk\" LinkResourceURI=\"file:/Volumes/Photo/%D0%93%D0%B0%D0%BB%D0%B5%D1%80%D0%B5%D1%8F/IMG_" +
           std::to_string(n) + ".jpg\" LinkResourceFormat=\"$ID/JPEG\" />\r\n\t\t\t</Image></Rectangle>\n";
}

// One spread file of about `bytes`: one wide page, then rectangles and
// groups of rectangles across it.
std::string spread_text(std::size_t bytes, int first)
{
    // The page is 1150.866 wide and 575.433 high, and its transform moves it by half of each, so
    // the spread's origin lies at the page's centre.
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                    "<idPkg:Spread xmlns:idPkg=\"http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging\" "
                    "DOMVersion=\"20.4\">\r\n<Spread Self=\"spreadNew0\" PageCount=\"1\" BindingLocation=\"1\">\r\n"
                    "\t\t<Page Self=\"u5f01_spreadNew0\" Name=\"1\" GeometricBounds=\"0 0 575.433 1150.866\" "
                    "ItemTransform=\"1 0 0 1 -575.433 -287.7165\"></Page>\r\n";
    int n = first;
    std::mt19937 gen(static_cast<unsigned>(first));
    // These ranges keep each frame's centre, 40 across and 60 down from its origin, on the page: x
    // runs from -535 to 540 and y from -227 to 260. The frame's edges may still reach past the
    // page.
    std::uniform_real_distribution<double> px(-575, 500), py(-287, 200);
    // The size is tested before each item, so the text ends up longer than asked by at most one
    // item and the closing tags.
    while (t.size() < bytes) {
        // A group uses up three numbers. Starting at 1, rectangles 1 to 9 stand alone, group 10
        // holds 10, 11 and 12, and 13 to 19 stand alone again.
        if (n % 10 == 0) {
            t += "\t\t<Group Self=\"uG" + std::to_string(n) + "\" ItemTransform=\"1 0 0 1 0 0\">\n";
            for (int k = 0; k < 3; ++k)
                t += rectangle(n++, px(gen), py(gen));
            t += "\t\t</Group>\n";
        } else {
            t += rectangle(n++, px(gen), py(gen));
        }
    }
    return t + "\t</Spread>\n</idPkg:Spread>";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The fallback applies only to an argument that is absent; text that is no number reads as 0.
    // The photo count has to be at least 1, because averages are divided by it.
    auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
    const int photos = static_cast<int>(arg(1, 1000));
    // The shift turns MiB into bytes: 10 becomes 10,485,760.
    const std::size_t spread_bytes = static_cast<std::size_t>(arg(2, 10)) << 20;
    const std::size_t package_bytes = static_cast<std::size_t>(arg(3, 50)) << 20;
    const int rounds = static_cast<int>(arg(4, 3));

    QTemporaryDir scratch_dir(QDir::tempPath() + "/bench_idml-XXXXXX");
    const fs::path scratch = scratch_dir.path().toStdString();

    // ---- headers -----------------------------------------------------------------
    {
        const fs::path dir = scratch / "Галерея";
        fs::create_directories(dir);
        // The fixed seed gives the same list of photo sizes in each run, so runs can be compared.
        std::mt19937 gen(5);
        std::uniform_int_distribution<std::uint64_t> size(8ull << 20, 20ull << 20);
        std::vector<std::string> headers;
        for (std::uint16_t o = 1; o <= 8; ++o)
            headers.push_back(idml_test::camera_jpeg_header(o, o % 2 == 0));
        QStringList paths;
        std::uint64_t apparent = 0;
        for (int i = 0; i < photos; ++i) {
            fs::path p = dir / ("IMG " + std::to_string(i) + ".jpg");
            std::uint64_t s = size(gen);
            idml_test::make_sparse_photo(p, headers[static_cast<std::size_t>(i) % 8], s);
            // This adds up the sizes the files claim to have, not the disk space they take.
            apparent += s;
            paths << to_qpath(p);
        }
        std::printf("headers: %d JPEGs, %.1f MB on average (sparse)\n", photos,
                    static_cast<double>(apparent) / photos / 1e6);
        double best_ours = 1e9, best_identify = 1e9;
        std::uint64_t read_per_photo = 0;
        int measured = 0, agree = 0;
        QByteArray identified;
        for (int r = 0; r < rounds; ++r) {
            // The counter only grows, so the bytes of one pass are the difference between two
            // readings. Both are taken before identify runs, and the figure printed is that of the
            // last round.
            std::uint64_t before = idml_test::bytes_read_so_far();
            auto start = Clock::now();
            // Reset in each round, so the printed count covers one pass over the photos and not
            // the sum of all rounds.
            measured = 0;
            for (const QString& p : paths)
                if (idml::image_size(fs::path(p.toStdString())))
                    ++measured;
            best_ours = std::min(best_ours, seconds_since(start));
            read_per_photo = (idml_test::bytes_read_so_far() - before) / static_cast<std::uint64_t>(photos);
            if (have("identify")) {
                QStringList args{"-ping", "-format", "%w %h\\n"};
                args << paths;
                double t = time_tool("identify", args, {}, &identified);
                if (t >= 0)
                    best_identify = std::min(best_identify, t);
            }
        }
        // identify gives the stored size; image_size the displayed one.
        QList<QByteArray> lines = identified.split('\n');
        // The bound on lines covers a missing identify: splitting its empty output gives one empty
        // line, which matches no size, so agree stays 0.
        for (int i = 0; i < photos && i < lines.size(); ++i) {
            auto ours = idml::image_size(fs::path(paths[i].toStdString()));
            if (!ours)
                continue;
            // Photo i was given header i % 8, made for orientation i % 8 + 1, and Exif
            // orientations 5 to 8 turn the picture by a quarter. Photo 3 has 4 and is compared as
            // it is; photo 4 has 5, so its width and height are exchanged first.
            const bool swapped = i % 8 + 1 >= 5;
            const QByteArray w = QByteArray::number(swapped ? ours->height : ours->width);
            const QByteArray h = QByteArray::number(swapped ? ours->width : ours->height);
            if (lines[i] == w + " " + h)
                ++agree;
        }
        std::printf("image_size: %d measured in %.3f s (%.1f us/photo), %.1f KiB read per photo\n", measured, best_ours,
                    best_ours / photos * 1e6, static_cast<double>(read_per_photo) / 1024);
        if (best_identify < 1e9)
            std::printf("identify -ping: %.3f s; image_size/identify = %.3f; sizes agree on %d of %d\n", best_identify,
                        best_ours / best_identify, agree, photos);
        else
            std::printf("identify -ping: not installed (apt-get install imagemagick)\n");
        core::files::remove_tree(dir);
    }

    // ---- scanner -----------------------------------------------------------------
    {
        const std::string text = spread_text(spread_bytes, 1);
        const fs::path file = scratch / "Spread_spreadNew0.xml";
        core::files::write_file_in_place(file, text);
        std::string designmap = "<Document><idPkg:Spread src=\"Spreads/Spread_spreadNew0.xml\" /></Document>";
        // The template gets the same text from memory, so the extract_page time contains no file
        // reading, unlike the scan and xmllint times.
        idml::Template tpl("bench.idml", {{"designmap.xml", designmap}, {"Spreads/Spread_spreadNew0.xml", text}});
        double best_scan = 1e9, best_page = 1e9, best_xmllint = 1e9;
        std::size_t count = 0, items = 0;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            // Reading the file is part of the timed stretch because xmllint has to read it too.
            const std::string read = *core::files::read_file(file);
            count = 0;
            // Each generated rectangle has content, so the test for an empty inner part drops none
            // of them.
            for (const idml::ElementRange& e : idml::_iter_elements(read, "Rectangle"))
                count += e.inner.empty() ? 0 : 1;
            best_scan = std::min(best_scan, seconds_since(start));
            // The clock starts afresh, so best_page covers extract_page alone and not the scan
            // before it.
            start = Clock::now();
            items = tpl.extract_page(1)->items.size();
            best_page = std::min(best_page, seconds_since(start));
            if (have("xmllint")) {
                double t = time_tool("xmllint", {"--noout", to_qpath(file)});
                if (t >= 0)
                    best_xmllint = std::min(best_xmllint, t);
            }
        }
        std::printf("scanner: spread of %.1f MB, %zu top-level rectangles in %.3f s (read + scan); extract_page "
                    "(8 tags, centres): %zu items in %.3f s\n",
                    static_cast<double>(text.size()) / 1e6, count, best_scan, items, best_page);
        if (best_xmllint < 1e9)
            std::printf("xmllint --noout: %.3f s; scan/xmllint = %.2f; extract_page/xmllint = %.2f\n", best_xmllint,
                        best_scan / best_xmllint, best_page / best_xmllint);
        fs::remove(file);
    }

    // ---- writer ------------------------------------------------------------------
    {
        const fs::path tree = scratch / "package";
        idml::EntryMap raw;
        std::vector<std::string> names;
        std::size_t total = 0;
        int first = 1;
        // The loop runs until the XML reaches the wanted size, so the number of spreads follows
        // from it: 50 MiB in pieces of a little over 512 KiB makes about 100.
        for (int i = 0; total < package_bytes; ++i) {
            const std::string name = "Spreads/Spread_spreadNew" + std::to_string(i) + ".xml";
            std::string text = spread_text(512 * 1024, first);
            // The start number is also the random seed, so the spreads begin at 1, 501, 1001 and
            // so on and differ in their positions.
            first += 500;
            total += text.size();
            fs::create_directories(tree / "Spreads");
            core::files::write_file_in_place(tree / name, text);
            names.push_back(name);
            // The move takes the text away, so its size and the file on disk have to be dealt with
            // before this line.
            raw[name] = std::move(text);
        }
        raw["designmap.xml"] = "<Document />";
        core::files::write_file_in_place(tree / "designmap.xml", raw["designmap.xml"]);
        // The tree needs mimetype and designmap.xml as files, so that zip has the small entries to
        // pack as well as the spreads.
        core::files::write_file_in_place(tree / "mimetype", std::string(idml::MIMETYPE));
        double best_write = 1e9, best_zip = 1e9;
        // Both results lie beside the tree and not inside it, or zip would pack them too.
        const fs::path out = scratch / "result_all.idml", zipped = scratch / "tree.zip";
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            idml::write_idml(out, names, raw);
            best_write = std::min(best_write, seconds_since(start));
            // zip updates an archive that is already there, so the old one is removed to make each
            // round a full run. In the first round there is nothing to remove, which is no error.
            fs::remove(zipped);
            if (have("zip")) {
                // Running inside the tree with "." gives entry names relative to the package,
                // without the scratch folder's path.
                double t = time_tool("zip", {"-X", "-r", "-q", to_qpath(zipped), "."}, tree);
                if (t >= 0)
                    best_zip = std::min(best_zip, t);
            }
        }
        // The 2 added to the spreads stands for designmap.xml and mimetype, which are not in
        // names.
        std::printf("write_idml: %zu entries, %.1f MB of XML in %.3f s -> %.1f MB\n", names.size() + 2,
                    static_cast<double>(total) / 1e6, best_write, static_cast<double>(fs::file_size(out)) / 1e6);
        if (best_zip < 1e9)
            std::printf("zip -X -r -q: %.3f s -> %.1f MB; write_idml/zip = %.2f\n", best_zip,
                        static_cast<double>(fs::file_size(zipped)) / 1e6, best_write / best_zip);
    }
    return 0;
}
