// Tile grid benchmark: building the tile model from folders of 1,000, 10,000
// and 50,000 photos (flat and grouped by book) against `ls -1v` over the same
// folder, painting one full 1920 x 1080 viewport of tiles, one update_icon,
// and the CPU an idle screen costs with its animations shown (over one whole
// cycle of flashes and silence) and hidden, also for a work tab's idle page.
//
//   bench_tiles [rounds=7] [idle_seconds=10.6]
//   bench_tiles --grid OUT.png     render a sample grid of 50 tiles and exit
//   bench_tiles --idle [seconds=10.6] only the idle screen's CPU
//   bench_tiles --shots DIR        a work tab's idle page mid-flash, dark and
//                                  light, as DIR/idle_<theme>_<tick>.png
//                                  (the same flashes every run)

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLinearGradient>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QPainter>
#include <QProcess>
#include <QStackedLayout>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_shots.h"
#include "core/renamer.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/style.h"
#include "ui/tab_base.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_of(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_ms(int rounds, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i)
        times.push_back(ms_of(work));
    return median(times);
}

void touch(const fs::path& path)
{
    std::ofstream(path) << 'x';
}

// A camera folder: IMG_<n>.jpg in shuffled creation order, plus a little noise.
void make_flat_folder(const fs::path& dir, int n)
{
    fs::create_directories(dir);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    for (int i : order)
        touch(dir / ("IMG_" + std::to_string(i) + (i % 7 == 0 ? ".JPG" : ".jpg")));
    for (int i = 0; i < n / 100; ++i)
        touch(dir / ("notes_" + std::to_string(i) + ".txt"));
}

// A working folder of renamed copies: `books` books of `spreads` files each.
void make_grouped_folder(const fs::path& dir, int books, int spreads)
{
    fs::create_directories(dir);
    char name[32];
    for (int b = 1; b <= books; ++b)
        for (int s = 0; s < spreads; ++s) {
            std::snprintf(name, sizeof name, "%03d-%02d.jpg", b, s);
            touch(dir / name);
        }
}

double ls_v_ms(const fs::path& dir)
{
    return ms_of([&] {
        QProcess ls;
        ls.setStandardOutputFile(QProcess::nullDevice());
        ls.start("ls", {"-1v", QString::fromStdString(dir.string())});
        ls.waitForFinished(-1);
    });
}

QIcon thumbnail(int w, int h, int seed)
{
    QPixmap pixmap(w, h);
    QPainter p(&pixmap);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 120, 200));
    g.setColorAt(1, QColor::fromHsv((seed * 37 + 90) % 360, 160, 90));
    p.fillRect(pixmap.rect(), g);
    p.setPen(QColor(255, 255, 255, 90));
    p.drawEllipse(QRect(w / 4, h / 4, w / 2, h / 2));
    return QIcon(pixmap);
}

// Tiles in grid order for a viewport, with thumbnails, badges and covers.
QList<ui::TileItem> viewport_items(int count)
{
    QList<ui::TileItem> items;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%03d-%02d.jpg", i / 10 + 1, i % 10);
        ui::TileItem item = ui::TileItem::file(QString("/w/") + name, name, i % 3 != 0);
        item.book = i / 10 + 1;
        item.is_cover = i % 10 == 0;
        item.icon = i % 2 ? thumbnail(160, 120, i) : thumbnail(107, 160, i);
        items.append(item);
    }
    return items;
}

double paint_viewport_ms(ui::PhotoModel& model, ui::PhotoDelegate& delegate, QImage& target)
{
    return ms_of([&] {
        target.fill(QColor(43, 43, 43));
        QPainter painter(&target);
        const int columns = target.width() / ui::TILE_W;
        for (int row = 0; row < model.rowCount(); ++row) {
            QStyleOptionViewItem option;
            option.rect = QRect((row % columns) * ui::TILE_W, (row / columns) * ui::TILE_H, ui::TILE_W, ui::TILE_H);
            option.state = QStyle::State_Enabled | (row == 3 ? QStyle::State_Selected : QStyle::State_None);
            delegate.paint(&painter, option, model.index(row));
        }
    });
}

// One series of flashes and its silence: 322 ticks of 33 ms.
constexpr double IDLE_CYCLE_S = 322 * 0.033;

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU share of one core while the event loop runs for `seconds`.
double idle_cpu_percent(double seconds)
{
    const double cpu0 = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (cpu_seconds() - cpu0) / (wall.nsecsElapsed() / 1e9);
}

int render_grid(const QString& out)
{
    ui::style::apply_theme(*qApp, "dark");
    const int columns = 7;
    const int spacing = 4; // as in the work tabs
    const int width = columns * (ui::TILE_W + spacing) + spacing + 4;
    QListView view;
    view.setViewMode(QListView::IconMode);
    view.setMovement(QListView::Static);
    view.setResizeMode(QListView::Adjust);
    view.setWrapping(true);
    view.setSpacing(spacing);
    view.setUniformItemSizes(false);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setFrameShape(QFrame::NoFrame);

    auto* model = new ui::PhotoModel(&view);
    model->set_mode("grouped");
    model->set_columns(columns);
    auto* delegate = new ui::PhotoDelegate(&view);
    delegate->set_allow_clone(true);
    view.setModel(model);
    view.setItemDelegate(delegate);

    QList<ui::TileItem> items;
    items.append(ui::TileItem::header("Тираж: 2 книги, разложено 20 фото"));
    int seed = 0;
    const auto add_book = [&](int book, int count) {
        for (int s = 0; s < count; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "%03d-%02d.jpg", book, s);
            ui::TileItem item = ui::TileItem::file(QString("/w/") + name, name, true);
            item.book = book;
            item.is_cover = s == 0;
            if (s != 5) // one thumbnail still loading
                item.icon = (s % 3 == 1) ? thumbnail(107, 160, ++seed) : thumbnail(160, 120, ++seed);
            items.append(item);
        }
        for (int k = 0; k < (columns - count % columns) % columns; ++k)
            items.append(ui::TileItem::placeholder());
    };
    add_book(1, 8);
    items.append(ui::TileItem::separator());
    add_book(2, 12);
    items.append(ui::TileItem::separator());
    items.append(ui::TileItem::header("Ещё не разложены: 30 фото"));
    for (int i = 1; i <= 30; ++i) {
        const QString name =
            i == 4 ? QString("Свадьба_Ивановых_прогулка_в_парке_%1.jpg").arg(i) : QString("IMG_%1.jpg").arg(4000 + i);
        ui::TileItem item = ui::TileItem::file("/src/" + name, name, false);
        if (i % 11 != 0)
            item.icon = (i % 4 == 0) ? thumbnail(107, 160, ++seed) : thumbnail(160, 120, ++seed);
        items.append(item);
    }
    view.resize(width, 2100);
    view.show();
    QCoreApplication::processEvents();
    model->set_viewport_width(view.viewport()->width());
    model->set_items(items);
    QCoreApplication::processEvents();
    // One selected tile in each section.
    for (int row : {3, 34})
        view.selectionModel()->select(model->index(row), QItemSelectionModel::Select);
    QCoreApplication::processEvents();
    const int tiles = int(std::count_if(items.begin(), items.end(),
                                        [](const ui::TileItem& t) { return t.kind == QStringLiteral("file"); }));
    const QRect used = view.visualRect(model->index(model->rowCount() - 1));
    view.resize(width, used.bottom() + 1);
    QCoreApplication::processEvents();
    const bool ok = view.grab().save(out);
    std::printf("grid: %d file tiles, %lld rows, %dx%d -> %s (%s)\n", tiles, static_cast<long long>(items.size()),
                view.width(), view.height(), qPrintable(out), ok ? "saved" : "FAILED");
    return ok ? 0 : 1;
}

// A work tab on its idle page, as the photobook tab shows it: title, hint and
// one folder button over the background, in the dark sheet.
class IdleTab final : public ui::BaseTab {
public:
    IdleTab() { _setup_tab(); }

protected:
    void _build_idle_content(QVBoxLayout* layout) override
    {
        auto* title = new QLabel("Фотокниги");
        ui::style::apply_label_class(title, "title");
        layout->addWidget(title, 0, Qt::AlignCenter);
        auto* hint_label = new QLabel("Выберите файлы для загрузки.");
        ui::style::apply_label_class(hint_label, "hint");
        layout->addWidget(hint_label, 0, Qt::AlignCenter);
        auto* folder = new ui::FolderPulseButton(0);
        folder->setFixedSize(110, 110);
        QPixmap pixmap(96, 96);
        pixmap.fill(QColor(20, 115, 230));
        folder->setIcon(QIcon(pixmap));
        layout->addWidget(folder, 0, Qt::AlignCenter);
    }
};

// CPU of one idle screen over `seconds` from the start of a series: the
// series (about 1.5 s of flashes) and the silence apart, and the whole.
struct IdleCpu {
    double series = 0, silence = 0, shown = 0;
};

IdleCpu measure_idle(ui::AnimatedIdleBackground* background, double seconds)
{
    const double series_s = 1.5;
    const double silence_s = std::max(0.5, seconds - series_s);
    background->start_animation();
    IdleCpu out;
    out.series = idle_cpu_percent(series_s);
    out.silence = idle_cpu_percent(silence_s);
    out.shown = (out.series * series_s + out.silence * silence_s) / (series_s + silence_s);
    return out;
}

void print_idle(const char* what, const IdleCpu& cpu, double seconds)
{
    std::printf("%-44s shown %5.2f%% over %.1f s  (series %5.2f%% for 1.5 s, silence %5.2f%%)\n", what, cpu.shown,
                seconds, cpu.series, cpu.silence);
}

// The idle screen's CPU while shown, over one whole series-and-silence cycle
// by default, and hidden: four folder buttons and two pulse buttons over the
// background; then a work tab's own idle page.
int idle_screen_cpu(double seconds)
{
    std::printf("\nidle CPU (one core = 100%%)\n");
    {
        QWidget idle;
        idle.resize(1400, 900);
        auto* background = new ui::AnimatedIdleBackground(&idle);
        background->resize(idle.size());
        auto* layout = new QVBoxLayout(&idle);
        for (int i = 0; i < 4; ++i) {
            auto* folder = new ui::FolderPulseButton(i);
            folder->setFixedSize(140, 140);
            QPixmap pixmap(96, 96);
            pixmap.fill(Qt::gray);
            folder->setIcon(QIcon(pixmap));
            folder->setText("Открыть папку");
            layout->addWidget(folder);
        }
        auto* bar = new ui::FloatingBar(&idle);
        bar->addWidget(new ui::PulseButton("  ➕ Добавить в заказ"));
        bar->addWidget(new ui::PulseButton("  📤 Отправить в печать"));
        bar->add_handle();
        idle.show();
        bar->show();
        bar->set_default_position();
        background->lower();
        QCoreApplication::processEvents();
        print_idle("1400x900, 4 folder and 2 pulse buttons:", measure_idle(background, seconds), seconds);
        idle.hide();
        std::printf("%-44s %.3f%%\n", "the same hidden:", idle_cpu_percent(3.0));
    }
    {
        ui::style::apply_theme(*qApp, "dark");
        IdleTab tab;
        tab.idle_widget->show();
        tab.outer_stack->setCurrentIndex(1);
        tab.resize(1400, 850);
        tab.show();
        QCoreApplication::processEvents();
        print_idle("work tab's idle page 1400x850, dark sheet:", measure_idle(tab.idle_background, seconds), seconds);
    }
    return 0;
}

// The work tab's idle page in both themes at fixed moments of one series,
// the flashes drawn from a fixed sequence of draws: the same picture every
// run, to compare two builds pixel by pixel.
int idle_shots(const QString& dir)
{
    for (const char* theme : {"dark", "light"}) {
        ui::style::apply_theme(*qApp, theme);
        QMainWindow window; // the theme's background under the tab, as in the program
        auto* tab = new IdleTab();
        window.setCentralWidget(tab);
        tab->idle_widget->show();
        tab->outer_stack->setCurrentIndex(1);
        window.resize(1400, 850);
        window.show();
        bench::settle(300);
        ui::AnimatedIdleBackground* background = tab->idle_background;
        background->stop_animation();
        const std::vector<double> draws{0.31, 0.72, 0.55, 0.18, 0.93, 0.64, 0.08, 0.47, 0.86, 0.25, 0.39, 0.77, 0.6};
        std::size_t next = 0;
        background->set_random_source([&] { return draws[next++ % draws.size()]; });
        background->start_animation();
        for (QTimer* timer : window.findChildren<QTimer*>())
            timer->stop(); // the shots drive the clock; no folder pulse either
        int tick = 0;
        for (int at : {10, 14, 20, 24}) {
            while (tick < at) {
                background->_tick();
                ++tick;
            }
            bench::shoot(window, QString("%1/idle_%2_%3.png").arg(dir, theme).arg(tick), 150);
        }
        background->stop_animation();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QApplication::setFont(QFont("DejaVu Sans", 9));
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == "--grid")
        return render_grid(args[2]);
    if (args.size() >= 3 && args[1] == "--shots")
        return idle_shots(args[2]);
    if (args.size() >= 2 && args[1] == "--idle")
        return idle_screen_cpu(args.size() > 2 ? std::max(2.0, args[2].toDouble()) : IDLE_CYCLE_S);
    const int rounds = args.size() > 1 ? std::max(1, args[1].toInt()) : 7;
    const double idle_seconds = args.size() > 2 ? std::max(2.0, args[2].toDouble()) : IDLE_CYCLE_S;

    QTemporaryDir scratch;
    const fs::path root = scratch.path().toStdString();
    const core::renamer::RenameState state;

    std::printf("model building (median of %d; ls -1v over the same folder in the same run)\n", rounds);
    std::printf("%-8s %7s %10s %10s %8s %12s\n", "list", "N", "builder", "ls -1v", "ratio", "ns/(N log N)");
    struct Size {
        int n, books, spreads;
    };
    for (const Size size : {Size{1000, 50, 20}, Size{10000, 200, 50}, Size{50000, 500, 100}}) {
        const fs::path flat = root / ("flat_" + std::to_string(size.n));
        const fs::path grouped = root / ("grouped_" + std::to_string(size.n));
        make_flat_folder(flat, size.n);
        make_grouped_folder(grouped, size.books, size.spreads);
        const double nlogn = size.n * std::log2(double(size.n));
        qsizetype count = 0;
        const double flat_ms =
            median_ms(rounds, [&] { count = ui::photo_model::build_flat_items(flat, state).size(); });
        const double flat_ls = median_ms(rounds, [&] { ls_v_ms(flat); });
        std::printf("%-8s %7d %8.2fms %8.2fms %7.2fx %12.1f   (%lld tiles)\n", "flat", size.n, flat_ms, flat_ls,
                    flat_ms / flat_ls, flat_ms * 1e6 / nlogn, static_cast<long long>(count));
        const double grouped_ms = median_ms(rounds, [&] {
            count = ui::photo_model::build_grouped_items(grouped, state, 1920, 9, "spreads_desc").size();
        });
        const double grouped_ls = median_ms(rounds, [&] { ls_v_ms(grouped); });
        std::printf("%-8s %7d %8.2fms %8.2fms %7.2fx %12.1f   (%lld rows)\n", "grouped", size.n, grouped_ms, grouped_ls,
                    grouped_ms / grouped_ls, grouped_ms * 1e6 / nlogn, static_cast<long long>(count));
        fs::remove_all(flat);
        fs::remove_all(grouped);
    }

    // One full 1920 x 1080 viewport: 10 columns x 6 rows (the last row cut).
    const int frame_ms = 1000 / 60;
    ui::PhotoModel model;
    model.set_items(viewport_items(60));
    ui::PhotoDelegate delegate;
    delegate.set_allow_clone(true);
    QImage target(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> paints;
    for (int i = 0; i < std::max(rounds, 15); ++i)
        paints.push_back(paint_viewport_ms(model, delegate, target));
    const double paint_ms = median(paints);
    QList<ui::TileItem> plain = viewport_items(60);
    for (ui::TileItem& item : plain)
        item.is_renamed = false;
    model.set_items(plain);
    paints.clear();
    for (int i = 0; i < std::max(rounds, 15); ++i)
        paints.push_back(paint_viewport_ms(model, delegate, target));
    const double plain_ms = median(paints);
    std::printf("\nviewport paint 1920x1080 (60 tiles, 40 with badge): %.2f ms median  (%.0f%% of a 60 Hz frame)\n",
                paint_ms, 100.0 * paint_ms / frame_ms);
    std::printf("viewport paint without badges:                      %.2f ms median  (badges cost %.2f ms)\n", plain_ms,
                paint_ms - plain_ms);

    // update_icon on a 50,000-row model shown in a list view, with the repaint it causes.
    QListView view;
    view.setViewMode(QListView::IconMode);
    view.setItemDelegate(new ui::PhotoDelegate(&view));
    ui::PhotoModel big;
    QList<ui::TileItem> many;
    for (int i = 0; i < 50000; ++i)
        many.append(ui::TileItem::file(QString("/src/IMG_%1.jpg").arg(i), QString("IMG_%1.jpg").arg(i)));
    big.set_items(many);
    view.setModel(&big);
    view.resize(1920, 1080);
    view.show();
    QCoreApplication::processEvents();
    const QIcon icon = thumbnail(160, 120, 7);
    std::vector<double> updates, updates_painted;
    for (int i = 0; i < 200; ++i)
        updates.push_back(ms_of([&] { big.update_icon(i % 50, icon); }));
    for (int i = 0; i < 50; ++i)
        updates_painted.push_back(ms_of([&] {
            big.update_icon(i % 50, icon);
            QCoreApplication::processEvents();
        }));
    std::printf("update_icon, 50,000 rows in a view: %.4f ms median; with the tile's repaint: %.3f ms  (%.1f%% of a "
                "frame)\n",
                median(updates), median(updates_painted), 100.0 * median(updates_painted) / frame_ms);
    view.hide();

    return idle_screen_cpu(idle_seconds);
}
