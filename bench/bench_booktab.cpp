// Photobook tab timings against `cp -p` on the same files in the same run:
// intake (copy into the working folder and prepare), a rename key press with a
// long undo history, and finishing a print run. Intake and finishing run as
// jobs; the longest time the event loop went without turning meanwhile is
// printed beside them. Usage:
//   bench_booktab [photos=500] [megabytes=8] [books=50]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QListView>
#include <QTemporaryDir>
#include <QTimer>

#include "core/order_folder.h"
#include "core/renamer.h"
#include "core/session.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace ui {
// Sets a print run up as intake and renaming leave it.
struct RenameTabTestAccess {
    // Sets the folders and the mode but neither the selection nor the rename state; callers fill
    // those through the two accessors below.
    static void open(RenameTab& tab, const fs::path& source, const fs::path& target)
    {
        tab._source_folder = source;
        tab._target_folder = target;
        tab._mode = RenameTab::Mode::rename;
    }
    // Gives out the tab's own object by reference, so writes go past the tab's methods and the
    // view does not hear of them. main calls _rebuild_view after it has replaced the selection for
    // that reason.
    static core::renamer::RenameState& state(RenameTab& tab) { return tab._state; }
    static std::vector<fs::path>& selected(RenameTab& tab) { return tab._selected_files; }
};
} // namespace ui
using Access = ui::RenameTabTestAccess;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A real small JPEG padded with random bytes to `bytes` (decoders stop at the
// end-of-image marker, so thumbnails still work).
void write_photo(const fs::path& path, std::size_t bytes, std::mt19937& rng)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(static_cast<int>(rng() % 256), 90, 160));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    std::string data(jpeg.constData(), static_cast<std::size_t>(jpeg.size()));
    // The comparison comes first because the sizes are unsigned: a JPEG larger than `bytes` would
    // make the difference wrap round to a huge number. Such a file is written without padding and
    // is longer than asked.
    std::string pad(bytes > data.size() ? bytes - data.size() : 0, '\0');
    // One draw per eight bytes: a pad of 24 bytes gets random values at 0, 8 and 16, and the
    // others stay zero.
    for (std::size_t i = 0; i < pad.size(); i += 8)
        pad[i] = static_cast<char>(rng());
    std::ofstream out(path, std::ios::binary);
    out << data << pad;
}

// Goes through the shell because the callers use wildcards and loops. The time includes starting
// the shell, and a failing command is reported on stderr while its time is still returned.
double run_shell(const std::string& command)
{
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
    return seconds_since(start);
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// Waits until the tab's step and its thumbnail dialog have ended.
void settle(ui::RenameTab& tab)
{
    // Both conditions are needed, since the thumbnail dialog can still be open when the step has
    // ended. AllEvents does not wait for new events, so this loop polls.
    while (tab.step_running() || tab.progress.is_open())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The longest time the event loop went without turning while it lives.
class PauseMeter {
public:
    PauseMeter()
    {
        _timer.setInterval(2);
        // restart() returns the milliseconds since the last tick and begins anew, so ticks at 2, 4
        // and 54 ms leave 50 as the longest gap. The 2 ms interval is part of the figure, and a
        // pause counts once the tick after it has run.
        QObject::connect(&_timer, &QTimer::timeout, [this] { _longest = std::max(_longest, _since.restart()); });
        // Started before the timer, so that the first tick has a valid moment to measure from.
        _since.start();
        _timer.start();
    }
    qint64 longest_ms() const { return _longest; }

private:
    QTimer _timer;
    QElapsedTimer _since;
    qint64 _longest = 0;
};

// Console lines of the tab go to /dev/null while something is timed.
struct QuietStdout {
    // A duplicate of the real standard output, held so that the destructor can put it back.
    int saved = -1;
    QuietStdout()
    {
        // Text still in the buffer belongs to the console and has to leave before descriptor 1
        // changes its target.
        std::fflush(stdout);
        saved = dup(1);
        FILE* null = std::fopen("/dev/null", "w");
        // Descriptor 1 becomes a duplicate of its own, so closing the stream on the next line does
        // not close /dev/null for it.
        dup2(fileno(null), 1);
        std::fclose(null);
    }
    ~QuietStdout()
    {
        // The flush comes before the switch back; otherwise lines buffered during the quiet time
        // would appear on the console.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

} // namespace

// Runs the three measurements in turn, each with a tab in a block of its own, so that it is
// destroyed before the next one begins. They share the random generator and the work books folder,
// which is reset after the first and the second. Test files are written and cp is run outside the
// spans in which the tab is timed.
int main(int argc, char** argv)
{
    // A platform given from outside is kept, so the benchmark can also run on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int photos = argc > 1 ? std::atoi(argv[1]) : 500;
    const int megabytes = argc > 2 ? std::atoi(argv[2]) : 8;
    const int books = argc > 3 ? std::atoi(argv[3]) : 50;
    QApplication app(argc, argv);

    QTemporaryDir tmp(QDir::tempPath() + "/bench_booktab_XXXXXX");
    const fs::path root = tmp.path().toStdString();
    // Has to come before the first request for the work books folder, so that the lookup already
    // sees the temporary HOME.
    qputenv("HOME", tmp.path().toUtf8());
    core::session::detail::set_session_dir(std::nullopt);
    // Loaders that do nothing keep price loading out of the measured times.
    ui::rename_tab_services().load_prices = [](bool, core::StopFlag) {};
    ui::rename_tab_services().load_photo_prices = [](core::StopFlag) {};
    ui::prompt::set_box_script([](const ui::prompt::BoxRequest&) { return 0; });

    std::mt19937 rng(7);
    // The cast comes before the multiplication: with 2048 MB the product is 2^31, which no longer
    // fits an int.
    const std::size_t bytes = static_cast<std::size_t>(megabytes) * 1024 * 1024;

    // ---- intake
    const fs::path source = root / "client";
    fs::create_directories(source);
    QStringList picked;
    for (int i = 1; i <= photos; ++i) {
        const fs::path path = source / ("IMG_" + std::to_string(1000 + i) + ".jpg");
        write_photo(path, bytes, rng);
        picked << QString::fromStdString(path.string());
    }
    // The lambda holds `picked` by reference, so the list has to live until the intake has asked
    // for it.
    ui::prompt::set_file_script([&picked](const ui::prompt::FileRequest&) { return picked; });
    // Pending writes of the new photos go to the disk now, or their write-back would fall into a
    // timed step.
    run_shell("sync");
    const fs::path cp_target = root / "cp_target";
    fs::create_directories(cp_target);
    // One warm-up of both so that neither pays for a cold page cache alone.
    run_shell("cp -p " + quoted(source) + "/*.jpg " + quoted(cp_target));
    fs::remove_all(cp_target);
    fs::create_directories(cp_target);
    run_shell("sync");
    const double cp_intake = run_shell("cp -p " + quoted(source) + "/*.jpg " + quoted(cp_target));
    // The copies of cp are removed and the disk is synced again, so that the tab starts from the
    // same conditions as cp did.
    fs::remove_all(cp_target);
    run_shell("sync");

    double tab_intake = 0;
    qint64 intake_pause = 0;
    {
        ui::RenameTab tab;
        tab.resize(1400, 850);
        tab.show();
        QuietStdout quiet;
        PauseMeter meter;
        const auto start = Clock::now();
        tab._on_open_folder();
        // Waits for the step alone: the time is taken before settle, so thumbnails that are still
        // loading afterwards are not part of the intake figure.
        while (tab.step_running())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        tab_intake = seconds_since(start);
        intake_pause = meter.longest_ms();
        settle(tab);
        tab._reset_to_idle();
    }
    int prepared = 0;
    // The comparison gives 0 or 1, so this counts the .jpg files; the printed number should equal
    // `photos` when all were prepared.
    for (const auto& entry : fs::directory_iterator(core::order_folder::get_work_books_folder()))
        prepared += entry.path().extension() == ".jpg";
    std::printf("intake of %d photos x %d MB: cp -p %.3f s, tab (copy + prepare) %.3f s, ratio %.2f (%d prepared); "
                "longest event-loop pause %lld ms\n",
                photos, megabytes, cp_intake, tab_intake, tab_intake / cp_intake, prepared,
                static_cast<long long>(intake_pause));
    fs::remove_all(source);
    core::order_folder::reset_work_books_folder();

    // ---- one key press with 2,000 steps of history
    {
        const fs::path target = core::order_folder::get_work_books_folder();
        const int presses = 50;
        std::vector<fs::path> tiles;
        for (int i = 1; i <= presses; ++i) {
            tiles.push_back(target / (std::to_string(i) + ".jpg"));
            write_photo(tiles.back(), 64 * 1024, rng);
        }
        ui::RenameTab tab;
        tab.resize(1400, 850);
        tab.show();
        Access::open(tab, root, target);
        Access::selected(tab) = tiles;
        // The tiles were put in behind the view's back, so it has to be rebuilt. The settle after
        // it keeps thumbnail work out of the key press times.
        tab._rebuild_view();
        settle(tab);
        core::renamer::RenameState state;
        state.book_counter = 100;
        state.current_book = 100;
        for (int i = 0; i < 2000; ++i) {
            const std::string from = "IMG_" + std::to_string(i) + ".jpg";
            // Twenty steps make a book: step 45 turns IMG_45.jpg into 102-5.jpg, as 45 / 20 is 2
            // and 45 % 20 is 5. These files exist in the history alone; the folder holds nothing
            // but the tiles.
            const std::string to = std::to_string(100 + i / 20) + "-" + std::to_string(i % 20) + ".jpg";
            state.history.push_back({target / from, target / to});
            state.set_renamed(from, to);
        }
        Access::state(tab) = state;
        tab._select_row(0);
        double total = 0;
        double worst = 0;
        double total_saved = 0;
        double worst_saved = 0;
        double landed = 0;
        {
            QuietStdout quiet;
            for (int i = 0; i < presses; ++i) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                const auto start = Clock::now();
                // sendEvent returns after the handler has run, so the time below covers the whole
                // reaction to the key.
                QApplication::sendEvent(tab.view, &press);
                const double took = seconds_since(start);
                total += took;
                worst = std::max(worst, took);
                // The session save that follows in the event loop: its part
                // on the interface thread (the write goes to the disk pool).
                while (tab.save_pending())
                    QApplication::processEvents();
                // Measured from the same start as `took`, so it includes the key press itself and
                // is not the cost of the save alone.
                const double saved = seconds_since(start);
                total_saved += saved;
                worst_saved = std::max(worst_saved, saved);
            }
            // The writes still running land; the last one holds the last key.
            const auto start = Clock::now();
            while (tab.save_writing())
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            landed = seconds_since(start);
        }
        const auto stored = core::session::load_session();
        // A missing session or a history that is not an array counts as zero steps, so the check
        // below reports it as a failure instead of reading a value that is not there.
        const std::size_t stored_steps =
            stored && (*stored)["state"]["history"].is_array() ? (*stored)["state"]["history"].size() : 0;
        if (stored_steps != tab.state().history.size()) {
            std::fprintf(stderr, "FAILED: the session on disk holds %zu history steps, the tab %zu\n", stored_steps,
                         tab.state().history.size());
            return 1;
        }
        const double frame = 1000.0 / 60;
        // The history size less `presses` is the length before the first key, given that each
        // press added one step: 2,050 - 50 = 2,000.
        std::printf("key press to next tile with %zu history steps: mean %.2f ms, worst %.2f ms over %d presses; "
                    "with the session save's part on the interface thread: mean %.2f ms, worst %.2f ms (goal under "
                    "one frame, %.1f ms: %s); the last write landed %.1f ms after the last press's save was handed "
                    "to the disk pool, holding the last key\n",
                    tab.state().history.size() - presses, 1000.0 * total / presses, 1000.0 * worst, presses,
                    1000.0 * total_saved / presses, 1000.0 * worst_saved, frame,
                    1000.0 * total_saved / presses < frame ? "met" : "NOT met", 1000.0 * landed);
        tab._reset_to_idle();
    }
    core::order_folder::reset_work_books_folder();

    // ---- finishing: books x 4 shared pages
    {
        const fs::path target = core::order_folder::get_work_books_folder();
        const fs::path shared_dir = root / "shared";
        fs::create_directories(shared_dir);
        // A book gets two small files of its own, such as 007-00.jpg and 007-01.jpg. The shared
        // pages written below carry the book number 000 and the pages 02 to 05.
        for (int b = 1; b <= books; ++b) {
            char name[32];
            std::snprintf(name, sizeof name, "%03d-00.jpg", b);
            write_photo(target / name, 256 * 1024, rng);
            std::snprintf(name, sizeof name, "%03d-01.jpg", b);
            write_photo(target / name, 256 * 1024, rng);
        }
        for (int p = 2; p <= 5; ++p) {
            const std::string name = "000-0" + std::to_string(p) + ".jpg";
            write_photo(target / name, bytes, rng);
            // cp reads from this second set outside the work folder, so finishing and cp do not
            // work on the same files.
            fs::copy_file(target / name, shared_dir / name);
        }
        const fs::path cp_books = root / "cp_books";
        // Does the copying that finishing is compared with, four shared pages into a folder per
        // book: 50 books at 8 MB a page make 200 files and 1,600 MB.
        std::string script = "for n in $(seq 1 " + std::to_string(books) + "); do mkdir -p " + quoted(cp_books) +
                             "/$n && cp -p " + quoted(shared_dir) + "/*.jpg " + quoted(cp_books) + "/$n/; done";
        // This first run is a warm-up and its time is dropped; its output is deleted and the disk
        // synced before the timed run.
        run_shell(script);
        fs::remove_all(cp_books);
        run_shell("sync");
        const double cp_finish = run_shell(script);
        fs::remove_all(cp_books);
        run_shell("sync");

        ui::RenameTab tab;
        tab.resize(1400, 850);
        tab.show();
        Access::open(tab, root, target);
        // Both counters stand at the last book, matching the files written above, since no
        // renaming took place in this tab.
        Access::state(tab).book_counter = books;
        Access::state(tab).current_book = books;
        double tab_finish = 0;
        qint64 finish_pause = 0;
        {
            QuietStdout quiet;
            PauseMeter meter;
            const auto start = Clock::now();
            tab._finish();
            // _finish starts a job, so the event loop has to turn until the step ends; the meter's
            // timer needs those turns as well.
            while (tab.step_running())
                QApplication::processEvents(QEventLoop::AllEvents, 20);
            tab_finish = seconds_since(start);
            finish_pause = meter.longest_ms();
        }
        settle(tab);
        int made = 0;
        for (const auto& entry : fs::directory_iterator(target))
            made += entry.path().extension() == ".jpg";
        std::printf("finishing %d books x 4 shared pages (%d MB each): cp -p %.3f s, tab %.3f s, ratio %.2f (%d files "
                    "after, mode %s); longest event-loop pause %lld ms\n",
                    books, megabytes, cp_finish, tab_finish, tab_finish / cp_finish, made,
                    ui::RenameTab::mode_text(tab.mode()).toUtf8().constData(), static_cast<long long>(finish_pause));
    }
    core::session::detail::set_session_dir(std::nullopt);
    return 0;
}
