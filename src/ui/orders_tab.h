#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QWidget>

#include "core/json_io.h"
#include "core/orders_history.h"
#include "core/stop_flag.h"
#include "ui/jobs.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace ui {

// Texts of the order history page, shared by the table, the summary and the
// detail rows. Every function takes a value of a history record as it came
// from the server and never throws: a value of the wrong kind reads as
// missing.
namespace orders {

struct FormatLabel {
    const char* code;  // as the history writes it, with a Latin x
    const char* label; // as shown, with the sign ×
};
// Photobook formats in the order of the format filter.
inline constexpr std::array<FormatLabel, 4> FORMAT_LABELS{{
    {"21x21", "21×21"},
    {"26x26", "26×26"},
    {"19x27", "19×27"},
    {"21x31", "21×31"},
}};

// Text made safe for a rich-text label: "&", "<", ">" and '"' as entities;
// the empty text for a false value (null, 0, "", false).
QString _escape(const core::Json& value);
// "12 345 ₽" (whole roubles); "—" for null, zero and anything that is not an
// amount (a word, a list, a number too large for whole roubles).
QString _fmt_price(const core::Json& value);
// A photobook format code as its label, an unknown code as it is, "—" when
// empty or not text.
QString _fmt_format(const core::Json& code);
// "dd.mm.yyyy HH:MM": a moment with an offset (or "Z") in the user's local
// time, one without as the record writes it; "—" when empty, the text as
// stored when it cannot be read.
QString _fmt_date(const core::Json& iso);
// An ISO 8601 moment ("Z" read as "+00:00"); invalid when it is none.
QDateTime _parse_moment(const core::Json& iso);
// The calendar day of the user's local time on which the order was sent:
// a moment with an offset (or "Z") is taken to local time; a moment without
// one, or a date alone, is a local day as written. Nothing when unreadable.
std::optional<QDate> order_local_date(const core::Json& iso);
// A number, or numeric text, as a number; nothing otherwise.
std::optional<double> amount(const core::Json& value);

} // namespace orders

// The history calls of the orders page, the real ones by default; tests
// replace them. `sync_orders` runs on a network job, `load_cached_orders` on
// the interface thread.
struct OrdersTabServices {
    std::function<core::Json(const std::string& client_id)> load_cached_orders;
    std::function<core::Json(const std::string& client_id, core::StopFlag stop, core::orders_history::SyncFailure* why)>
        sync_orders;
};
OrdersTabServices& orders_tab_services();
OrdersTabServices default_orders_tab_services();

// The "Мои заказы" page: the signed-in photographer's past lab orders with a
// period and a format filter, a summary line and detail rows that open under
// their order. The account's cached history is on screen as soon as the page
// exists; the history request runs as a network job (500 ms after building,
// on every `refresh` and on "🔄 Обновить"), one at a time. A failed request
// keeps the cached history and says so. Owned by the main window; interface
// thread only. A job still running when the page goes is dropped unseen.
class OrdersTab final : public QWidget {
    Q_OBJECT

public:
    static constexpr int SYNC_DELAY_MS = 500;
    static constexpr int DETAIL_MIN_HEIGHT = 40;

    explicit OrdersTab(QWidget* parent = nullptr);
    ~OrdersTab() override;

    // Asks the lab server for the history again (called when the page is
    // selected); does nothing without a signed-in client or while a request
    // runs.
    void refresh();

    // The account's orders as the history lists them, replaced whole by each
    // load.
    core::Json orders = core::Json::array();
    // Ids of the orders whose detail row is open, each with the type the
    // record gives it (the number 5 and the text "5" are two orders). Kept
    // through loads and filter changes for the page's life.
    std::set<core::Json> expanded_rows;

    QComboBox* period_combo = nullptr;
    QComboBox* format_combo = nullptr;
    QPushButton* btn_refresh = nullptr;
    // Where the page says a request is running or that the history shown is
    // the cached one; hidden otherwise.
    QLabel* sync_label = nullptr;
    QLabel* summary_label = nullptr;
    QTableWidget* table = nullptr;
    QLabel* empty_label = nullptr;

    bool sync_running() const { return _sync_job.running() || _sync_pending; }
    // The last request ended without the server's history.
    bool showing_cache_after_failure() const { return _cache_after_failure; }

    // Tests: the clock that "Сегодня", "Месяц" and "Год" compare with (local
    // time; the system clock by default).
    void set_clock(std::function<QDateTime()> now) { _now = std::move(now); }

    void _load_from_cache();
    void _sync_with_server();
    void _apply_filters();
    // The orders that pass both filters, in their order; pointers into `orders`.
    std::vector<const core::Json*> _filtered_orders() const;
    void _render_table();
    void _add_order_row(const core::Json& order);
    static QString _format_order_summary(const core::Json& items);
    static QString _plural(const core::Json& n, const char* one, const char* few, const char* many);
    void _on_cell_clicked(int row, int column);
    void _add_details_row(const core::Json& order);

Q_SIGNALS:
    // A history request has ended and its result is on screen; `from_server`
    // is false when the cached history is shown in its place.
    void synced(bool from_server);

private:
    void _build_ui();
    void _show_sync_result(core::Json history, bool from_server, const std::string& trust_problem = {},
                           const core::orders_history::SyncFailure& failure = {});
    // The next row of the table to fill: a row made ready by _render_table,
    // or a new one at the end.
    int _append_row();

    std::function<QDateTime()> _now = [] { return QDateTime::currentDateTime(); };
    jobs::Job _sync_job;
    bool _sync_pending = false;
    bool _cache_after_failure = false;
    int _next_row = -1;
};

} // namespace ui
