// The photobook tab's order side against outside tools on the same folders in
// the same run: the print-run statistics and an option change (which counts
// the folder and prices the run again) on 1,000 and 10,000 files against
// `find | grep -c` counting the covers, and the hand-over of a print run into
// a new order against `cp -p` of the same folder. Usage:
//   bench_book_order [handover_files=200] [megabytes=10]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QTemporaryDir>

#include "bench_common.h"
#include "core/order_folder.h"
#include "core/prices.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

namespace ui {
// Writes print runs to disk and puts a photobook tab straight into the finished state, so the
// order side can be timed without intake or renaming. The struct sets the tab's private fields,
// make_run supplies the files, and main fills the option combos before it uses them. Statistics
// and option changes are plain calls timed over 20 repeats, while the hand-over reports through a
// callback that may need the event loop. Prices come from a fixed table put into the cache before
// the first tab is made.
struct RenameTabTestAccess {
    // Source and target are the same folder here, and the batch id is fixed, so all tabs set up
    // this way share one id.
    static void finished_run(RenameTab& tab, const fs::path& folder)
    {
        tab.ensure_work_page();
        tab._source_folder = folder;
        tab._target_folder = folder;
        tab._mode = RenameTab::Mode::view;
        tab._finished = true;
        tab._batch_id = QStringLiteral("6f1e8f0c-0000-4000-8000-00000000b0b0");
    }
};
} // namespace ui

namespace {

// The two packages differ only in the box at 600, so switching between them changes the options
// that are priced. The text must stay parseable, as main dereferences the result of parse_prices
// at once.
const char* const PRICES = R"({
  "formats": [{"format": "21x21", "cover_price": 900, "spread_price": 250}],
  "options": [{"option_id": "box", "name": "Коробка", "price": 600}],
  "packages": {"minimal": {"box": false}, "medium": {"box": true}}
})";

// `files` named files (books of one cover and 20 spreads), `bytes` each.
void make_run(const fs::path& folder, int files, std::size_t bytes)
{
    fs::create_directories(folder);
    const std::string data = bench::random_bytes(bytes, 7);
    int made = 0;
    // A book takes 21 files and the last one may be cut short: 1,000 files give 47 full books (987
    // files) and a book 048 with 13 files, its cover included.
    for (int book = 1; made < files; ++book)
        for (int spread = 0; spread <= 20 && made < files; ++spread, ++made) {
            char name[32];
            std::snprintf(name, sizeof name, "%03d-%02d.jpg", book, spread);
            std::ofstream(folder / name, std::ios::binary) << data;
        }
}

// The shell is needed for pipes, as time_tool starts a program directly. The exit code of a
// pipeline is that of its last command, and grep -c ends with 1 when it counts nothing, which
// would stop the benchmark; a run therefore needs at least one cover.
double shell(const std::string& command)
{
    return bench::time_tool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromStdString(command)});
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    const int handover_files = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 10;
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest& box) {
        std::fprintf(stderr, "box: %s: %s\n", qPrintable(box.title), qPrintable(box.text));
        return 0;
    });
    ui::rename_tab_services().load_prices = {};
    ui::rename_tab_services().load_photo_prices = {};
    core::prices::set_cached_prices_for_test(
        std::make_shared<const core::prices::PricesData>(*core::prices::parse_prices(PRICES)));

    std::printf("statistics and live price (mean of 20), against find | grep -ciE on the same folder\n");
    for (const int files : {1000, 10000}) {
        const fs::path folder = core::order_folder::get_work_books_folder() / ("run" + std::to_string(files));
        // Zero bytes per file: this part works on names and counts, so empty files will do.
        make_run(folder, files, 0);
        ui::RenameTab tab;
        ui::RenameTabTestAccess::finished_run(tab, folder);
        tab._fill_options_combos();
        const int reps = 20;
        auto start = Clock::now();
        for (int i = 0; i < reps; ++i)
            tab._show_stats_from_current();
        const double stats = seconds_since(start) / reps;
        start = Clock::now();
        // The index alternates between 0 and 1 because a combo box emits no change signal when it
        // is given the index it already has.
        for (int i = 0; i < reps; ++i)
            tab.combo_package->setCurrentIndex(i % 2);
        const double option = seconds_since(start) / reps;
        // The slash ties the three digits to the start of the file name, and "-00" picks the
        // covers: 48 for 1,000 files, 477 for 10,000.
        const std::string count =
            "find '" + folder.string() + "' -maxdepth 1 -type f | grep -ciE '/[0-9]{3}-00\\.jpe?g$' >/dev/null";
        double tool = 0;
        for (int i = 0; i < reps; ++i)
            tool += shell(count);
        tool /= reps;
        std::printf("  %5d files: statistics %.2f ms, option change %.2f ms, find|grep %.2f ms; ratios %.2f / %.2f\n",
                    files, stats * 1e3, option * 1e3, tool * 1e3, stats / tool, option / tool);
    }

    std::printf("hand-over of %d files of %zu MB into a new order, against cp -p\n", handover_files, megabytes);
    const fs::path run = core::order_folder::get_work_books_folder() / "handover";
    make_run(run, handover_files, megabytes * 1024 * 1024);
    const fs::path copy = fs::path(home.path().toStdString()) / "cp_copy";
    // cp runs before the hand-over, so it reads the folder just as make_run left it.
    const double cp = shell("cp -p -r '" + run.string() + "' '" + copy.string() + "'");
    fs::remove_all(copy);
    ui::RenameTab tab;
    ui::RenameTabTestAccess::finished_run(tab, run);
    tab._fill_options_combos();
    // Empty means the callback has not run yet, which is different from a result of false.
    std::optional<bool> ok;
    const auto start = Clock::now();
    tab._save_session_to_order(QString(), [&](bool result) {
        ok = result;
        app.quit();
    });
    // The callback may already have run inside the call above. Its quit() would then have had no
    // loop to end, and exec() would wait with nothing left to stop it.
    if (!ok)
        app.exec();
    const double ours = seconds_since(start);
    std::printf("  cp -p %.3f s, hand-over %.3f s (%s); ratio %.2f\n", cp, ours, ok && *ok ? "added" : "FAILED",
                ours / cp);
    return ok && *ok ? 0 : 1;
}
