// The big upload tab on a school of 20 groups x 30 pupils x 4 formats x 3
// photos (7,200 photos of 20 KiB): the scan against find, the indexed copy
// against cp -rp, the whole intake as the tab runs it (jobs and dialog), the
// table build and the hand-over into the order. Prints each stage.

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>

#include "bench_common.h"
#include "core/file_ops.h"
#include "core/paths.h"
#include "core/photo_package.h"
#include "core/photo_prices.h"
#include "ui/big_order_tab.h"
#include "ui/prompt.h"

namespace fs = std::filesystem;
namespace pp = core::photo_package;

// Builds a tree of identical photos under a temporary HOME, then times the stages one after
// another. Their order matters: the copy uses the packages the scan returned, and the table, the
// manifest and the hand-over work on what the intake left in the tab. Intake and hand-over end
// with a signal, so main turns the event loop until the connected lambda has set its flag. A
// hand-over that fails or takes too long gives exit code 1.
int main(int argc, char** argv)
{
    // QApplication picks its platform plugin while it is constructed, so this has to be set before
    // it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);

    const fs::path school = fs::path(home.path().toStdString()) / "Школа";
    const char* formats[] = {"10x15", "15x20", "20x30", "30x45"};
    // random_bytes fills whole 8-byte words; 20,480 is a multiple of 8, so no zero tail is left.
    const std::string photo = bench::random_bytes(20 * 1024, 7);
    for (int g = 1; g <= 20; ++g)
        for (int p = 1; p <= 30; ++p)
            for (const char* format : formats)
                for (int k = 1; k <= 3; ++k) {
                    // The photo loop is innermost, so create_directories meets each of the 2,400
                    // format folders three times and does nothing on the second and third call.
                    const fs::path dir =
                        school / ("Группа " + std::to_string(g)) / ("Ученик " + std::to_string(p)) / format;
                    fs::create_directories(dir);
                    core::files::write_file_in_place(dir / ("IMG_" + std::to_string(k) + ".jpg"), photo);
                }
    const QString root = QString::fromStdString(school.string());

    auto start = bench::Clock::now();
    const std::vector<pp::PhotoPackage> packages = pp::scan_big_order(school);
    const double scan = bench::seconds_since(start);
    const double find = bench::time_tool("find", {root, "-iname", "*.jpg"});
    std::printf("scan      %6.3f s  find    %6.3f s  ratio %.2f  (%zu pupils)\n", scan, find, scan / find,
                packages.size());

    const fs::path copy_dir = fs::path(home.path().toStdString()) / "copy";
    start = bench::Clock::now();
    for (const auto& package : packages)
        pp::copy_with_index(package, copy_dir);
    const double copy = bench::seconds_since(start);
    // cp writes to a sibling folder, "copy_cp", so it does not meet the files of the indexed copy.
    const double cp = bench::time_tool("cp", {"-rp", root, QString::fromStdString((copy_dir.string() + "_cp"))});
    std::printf("copy      %6.3f s  cp -rp  %6.3f s  ratio %.2f\n", copy, cp, copy / cp);

    // The stand-in's photo price list, without a server: the hand-over prices
    // the batch from it.
    auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
    // The formats are the same four strings as the folder names above; a format added there needs
    // a price here as well.
    const std::pair<const char*, int> priced[] = {{"10x15", 25}, {"15x20", 45}, {"20x30", 90}, {"30x45", 250}};
    for (const auto& [format, price] : priced)
        prices->photo[{format, "none"}] = price;
    core::photo_prices::set_cached_prices_for_test(prices);

    // Message boxes and file dialogs are answered by scripts, since nobody is there to close them.
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest&) { return -1; });
    ui::prompt::set_file_script([&](const ui::prompt::FileRequest&) { return QStringList{root}; });
    ui::BigOrderTab tab;
    bool ended = false;
    // Connected before the intake starts, so the signal cannot be missed even if it comes before
    // _on_choose_folder returns.
    QObject::connect(&tab, &ui::BigOrderTab::intake_finished, [&] { ended = true; });
    start = bench::Clock::now();
    tab._on_choose_folder();
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double intake = bench::seconds_since(start);
    std::printf("intake    %6.3f s  (scan and copy as the tab runs them; against find + cp -rp: %.2f)\n", intake,
                intake / (find + cp));

    start = bench::Clock::now();
    tab._refresh_preview();
    const double table = bench::seconds_since(start);
    start = bench::Clock::now();
    const core::Json manifest = tab._build_manifest();
    const double items = bench::seconds_since(start);
    std::printf("table     %6.4f s  items %6.4f s  (%zu items)\n", table, items, manifest["items"].size());

    // The hand-over is a disk job: timed until the tab says it has ended.
    bool handed = false;
    bool handed_ok = false;
    // Two flags keep "ended and failed" apart from "not ended yet"; the error text below depends
    // on that.
    QObject::connect(&tab, &ui::BigOrderTab::hand_over_finished, [&](bool ok) {
        handed = true;
        handed_ok = ok;
    });
    start = bench::Clock::now();
    tab._on_add_to_order();
    // The 100 ms limit brings the loop back to the 600 s check even when no event arrives.
    while (!handed && bench::seconds_since(start) < 600)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const double hand_over = bench::seconds_since(start);
    if (!handed || !handed_ok) {
        std::fprintf(stderr, "bench_big_tab: the hand-over %s\n", handed ? "failed" : "did not end within 600 s");
        return 1;
    }
    std::printf("hand-over %6.3f s  (move into the order and the manifest write)\n", hand_over);
    return 0;
}
