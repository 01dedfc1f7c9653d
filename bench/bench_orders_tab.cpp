// Order history page timings against a plain QTableWidget filled with the
// same rows of text in the same run: the first drawing of the whole history,
// each filter change, opening a detail row and the redraw after a sync.
// Every figure is the time of the call plus the event loop's turn that lays
// out and paints the visible rows (the median of several runs). Usage:
//   bench_orders_tab [orders=5000] [runs=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QTableWidget>
#include <QTemporaryDir>

#include "bench_common.h"
#include "core/json_io.h"
#include "ui/orders_tab.h"

using bench::Clock;
using core::Json;

namespace {

// A history like a busy school photographer's: books, prints and canvases,
// some discounts, names, comments and dates over the last two years.
Json make_orders(int count)
{
    // The fixed seed repeats the same amounts, formats and ages in each run of the program, so
    // timings can be compared between runs.
    std::mt19937 rng(42);
    const char* formats[] = {"21x21", "26x26", "19x27", "21x31"};
    // Read once, so the orders are dated back from one instant. The ages stay the same from day to
    // day, and a period filter keeps finding a similar share.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Json orders = Json::array();
    // Counts down, so the highest order number comes first in the array.
    for (int i = count; i >= 1; --i) {
        Json items = Json::array();
        const int kinds = 1 + static_cast<int>(rng() % 3);
        int total = 0;
        for (int k = 0; k < kinds; ++k) {
            // Prices run from 500 to 20499, and total gathers them for the order's base price.
            const int price = 500 + static_cast<int>(rng() % 20000);
            total += price;
            switch (rng() % 3) {
            case 0:
                items.push_back({{"type", "book"},
                                 {"format", formats[rng() % 4]},
                                 {"books_count", 1 + rng() % 30},
                                 {"spreads_count", 5 + rng() % 15},
                                 {"total_price", price}});
                break;
            case 1:
                items.push_back(
                    {{"type", "photo"}, {"format", "10x15"}, {"quantity", 1 + rng() % 400}, {"total_price", price}});
                break;
            default:
                items.push_back(
                    {{"type", "canvas"}, {"format", "30x40"}, {"quantity", 1 + rng() % 5}, {"total_price", price}});
            }
        }
        // About one order in four gets a rate of 10. Integer division rounds the discount down: a
        // total of 1234 loses 123 and leaves 1111.
        const int book_rate = rng() % 4 == 0 ? 10 : 0;
        // Two years are 63,072,000 seconds. The cast to a signed type comes before the minus,
        // since negating the generator's unsigned value would wrap to a huge positive number.
        const QDateTime sent = now.addSecs(-static_cast<qint64>(rng() % (2 * 365 * 86400)));
        orders.push_back({{"order_id", i},
                          {"order_name", "Выпуск " + std::to_string(2000 + i % 30) + " · группа " + std::to_string(i)},
                          {"date", sent.toString(Qt::ISODate).toStdString()},
                          {"comment", i % 5 == 0 ? "Срочно, к выпускному" : ""},
                          {"items", items},
                          {"price_total", total - total * book_rate / 100},
                          {"price_total_base", total},
                          {"client_discount", 0},
                          {"discount_book", book_rate},
                          {"discount_photo", 0}});
    }
    return orders;
}

// Milliseconds of `step` followed by the layout and paint of the window.
double timed(QWidget& window, const std::function<void()>& step)
{
    const auto start = Clock::now();
    // The step may only mark things as changed. repaint() draws the window at once, and
    // processEvents() then handles the layout and paint events still queued, so postponed work is
    // counted as well.
    step();
    window.repaint();
    QApplication::processEvents();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because sorting reorders the values. The list must not be empty; with an even count
// the upper of the two middle values is returned, such as the third of four.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The page's table texts, cell by cell, to fill the plain table with.
std::vector<QStringList> texts_of(const QTableWidget& table)
{
    std::vector<QStringList> rows;
    for (int r = 0; r < table.rowCount(); ++r) {
        QStringList row;
        // A cell without an item becomes an empty string, so a row has as many texts as the table
        // has columns. fill_plain reads eight of them.
        for (int c = 0; c < table.columnCount(); ++c)
            row << (table.item(r, c) ? table.item(r, c)->text() : QString());
        rows.push_back(row);
    }
    return rows;
}

void fill_plain(QTableWidget& table, const std::vector<QStringList>& rows)
{
    // Going down to zero rows deletes the old items, so each filling starts from an empty table
    // like the first one. The table owns the new items once they are set.
    table.setRowCount(0);
    table.setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
        for (int c = 0; c < 8; ++c)
            table.setItem(r, c, new QTableWidgetItem(rows[static_cast<std::size_t>(r)][c]));
}

// The ratio is page time over plain time: 30 ms against 20 ms prints x1.50. A plain table's own
// line passes its time twice and so prints x1.00.
void line(const char* what, double ms, double plain_ms, int rows)
{
    std::printf("%-36s %8.1f ms  %6d rows  x%.2f of the plain table\n", what, ms, rows, ms / plain_ms);
}

} // namespace

int main(int argc, char** argv)
{
    // Set before QApplication is constructed, because the platform is chosen there. A value from
    // the caller is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // No account and an empty data folder: the page makes no request.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    // At least one run is needed, because median() reads an element of each list.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const Json orders = make_orders(count);

    ui::OrdersTab tab;
    tab.resize(1400, 850);
    tab.show();
    // The first showing and layout of the page happen here, outside the measured steps.
    QApplication::processEvents();

    QTableWidget plain(0, 8);
    plain.resize(1400, 850);
    // Sizing seven columns to their contents makes the plain table measure its texts too, which is
    // part of the work it is compared on.
    for (int c = 0; c < 8; ++c)
        plain.horizontalHeader()->setSectionResizeMode(c,
                                                       c == 2 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    plain.show();
    QApplication::processEvents();

    std::vector<double> render, plain_all, by_format, plain_format, by_period, plain_period, open_row, resync;
    int format_rows = 0;
    int period_rows = 0;
    for (int run = 0; run < runs; ++run) {
        // Brings the page back to no filter, no open row and no orders, so the first drawing
        // starts from the same state in each run. The previous run leaves a detail row open.
        tab.period_combo->setCurrentIndex(0);
        tab.format_combo->setCurrentIndex(0);
        tab.expanded_rows.clear();
        tab.orders = Json::array();
        tab._render_table();
        QApplication::processEvents();

        // The copy is made before the clock starts and then moved in, so copying the JSON is not
        // timed and orders stays whole for the next run.
        Json copy = orders;
        render.push_back(timed(tab, [&] {
            tab.orders = std::move(copy);
            tab._render_table();
        }));
        // Read from the page after it has drawn, so that the plain table gets the very same texts.
        // The two filters below are handled alike.
        const std::vector<QStringList> all = texts_of(*tab.table);
        plain_all.push_back(timed(plain, [&] { fill_plain(plain, all); }));

        // Changing the index is the whole step; the page has to redraw in response to it, and the
        // row count is read afterwards.
        by_format.push_back(timed(tab, [&] { tab.format_combo->setCurrentIndex(1); }));
        format_rows = tab.table->rowCount();
        const std::vector<QStringList> some = texts_of(*tab.table);
        plain_format.push_back(timed(plain, [&] { fill_plain(plain, some); }));

        // The format filter is taken off first, so the period filter is measured alone on the full
        // history.
        tab.format_combo->setCurrentIndex(0);
        by_period.push_back(timed(tab, [&] { tab.period_combo->setCurrentIndex(3); }));
        period_rows = tab.table->rowCount();
        const std::vector<QStringList> year = texts_of(*tab.table);
        plain_period.push_back(timed(plain, [&] { fill_plain(plain, year); }));

        tab.period_combo->setCurrentIndex(0);
        // Finishes the redraw after the filter's removal before the next clock starts.
        QApplication::processEvents();
        open_row.push_back(timed(tab, [&] { tab._on_cell_clicked(0, 7); }));
        copy = orders;
        // The expanded rows are not cleared here, so this redraw includes the detail row opened
        // just before. The report therefore gives count + 1 rows.
        resync.push_back(timed(tab, [&] {
            tab.orders = std::move(copy);
            tab._render_table();
        }));
    }

    // The full plain table is the yardstick for the steps that draw the whole history. The filter
    // steps are divided by a plain table holding just the filtered rows.
    const double plain_ms = median(plain_all);
    std::printf("order history page, %d orders, median of %d runs (reference: plain QTableWidget, same texts)\n", count,
                runs);
    line("plain QTableWidget, all rows", plain_ms, plain_ms, count);
    line("page: first drawing of all orders", median(render), plain_ms, count);
    line("plain QTableWidget, format's rows", median(plain_format), median(plain_format), format_rows);
    line("page: format filter 21×21", median(by_format), median(plain_format), format_rows);
    line("plain QTableWidget, year's rows", median(plain_period), median(plain_period), period_rows);
    line("page: period filter \"Год\"", median(by_period), median(plain_period), period_rows);
    line("page: open a detail row (redraw)", median(open_row), plain_ms, count + 1);
    line("page: redraw after a sync", median(resync), plain_ms, count + 1);
    return 0;
}
