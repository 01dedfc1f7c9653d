/*
 * Shows a client's order history as a filterable table with a summary line and detail rows that
 * open in place. The history is loaded from the cache first and then refreshed from the server on
 * a worker job, whose result comes back to replace the shared list of orders. Each change of data,
 * filter or open row leads to one full redraw, which filters the list, adds up the paid amounts
 * and rebuilds the rows. Open rows are remembered by order id rather than by position, so they
 * outlast redraws and refreshes. The helpers at the top turn loosely typed JSON fields into text,
 * amounts and local dates, with a dash or an empty result where a field cannot be used.
 */
#include "ui/orders_tab.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/client_config.h"
#include "core/formatters.h"
#include "core/http.h"
#include "core/log.h"
#include "core/orders_history.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/guard.h"
#include "ui/lab_answer_text.h"
#include "ui/order_flow.h"
#include "ui/style.h"

namespace ui {

namespace orders {

using core::to_qstring;

// The result is meant for rich text labels. A value that truthy() rejects gives an empty string,
// so callers that need a visible placeholder must test the value first.
QString _escape(const core::Json& value)
{
    if (!core::values::truthy(value))
        return QString();
    // Exactly "&", "<", ">" and '"'; the apostrophe stays.
    return to_qstring(core::values::to_text(value)).toHtmlEscaped();
}

// Infinity and NaN are refused along with text that is no number: a single NaN would turn a whole
// sum into NaN and make every comparison with it false.
std::optional<double> amount(const core::Json& value)
{
    const std::optional<double> number = core::values::to_double(value);
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    return number;
}

// A JSON number goes to the formatter as it is, while other values go through amount() first.
// Every failure ends as a dash, so callers can put the result into a cell or a line without checks
// of their own.
QString _fmt_price(const core::Json& value)
{
    try {
        if (value.is_number())
            return to_qstring(core::formatters::format_price(value, true, true));
        // Numeric text counts as its number; anything else is no amount.
        const std::optional<double> number = amount(value);
        if (!number)
            return QString::fromUtf8(core::formatters::DASH.data(), core::formatters::DASH.size());
        return to_qstring(core::formatters::format_price(core::Json(*number), true, true));
    } catch (const std::exception&) {
        // Out of the range of whole roubles.
        return QStringLiteral("—");
    }
}

// A known code becomes its label from FORMAT_LABELS. An unknown one is shown as written, so a new
// format of the lab still appears. The text is not escaped here; the detail panel does that
// itself.
QString _fmt_format(const core::Json& code)
{
    if (!code.is_string() || code.get_ref<const std::string&>().empty())
        return QStringLiteral("—");
    const std::string& text = code.get_ref<const std::string&>();
    for (const FormatLabel& entry : FORMAT_LABELS)
        if (text == entry.code)
            return QString::fromUtf8(entry.label);
    return to_qstring(text);
}

QString _fmt_date(const core::Json& iso)
{
    // The lab writes its moments in UTC; the rows are read, and filed by
    // day, in local time.
    const QDateTime moment = _parse_moment(iso);
    if (moment.isValid() && moment.timeSpec() != Qt::LocalTime)
        return moment.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    return to_qstring(core::formatters::format_date(iso));
}

// Gives an invalid QDateTime for anything but a parsable ISO text, so callers have to check
// isValid(). The time spec of the result carries meaning: local time says that the text had no
// offset.
QDateTime _parse_moment(const core::Json& iso)
{
    if (!iso.is_string())
        return {};
    QString text = to_qstring(iso.get_ref<const std::string&>());
    // The suffix becomes a numeric offset, so "21:30:00Z" is read as "21:30:00+00:00" and the
    // result is never taken for local time.
    text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

// Gives the calendar day that the period filter compares. It must agree with the day _fmt_date()
// shows, otherwise an order would be filed under another day than the one in its row.
std::optional<QDate> order_local_date(const core::Json& iso)
{
    // Ten characters are taken as a bare date such as "2024-03-01". It has no time and so no zone
    // to convert from, and the day is used as written. Ten characters that are no date end here
    // and are not tried as a moment.
    if (iso.is_string() && iso.get_ref<const std::string&>().size() == 10) {
        const QDate day = QDate::fromString(to_qstring(iso.get_ref<const std::string&>()), Qt::ISODate);
        if (day.isValid())
            return day;
        return std::nullopt;
    }
    const QDateTime moment = _parse_moment(iso);
    if (!moment.isValid())
        return std::nullopt;
    // A moment without an offset is a local time as written.
    return moment.timeSpec() == Qt::LocalTime ? moment.date() : moment.toLocalTime().date();
}

} // namespace orders

namespace {

using core::Json;
using core::values::member;
using core::values::truthy;

const QString DASH = QStringLiteral("—");

// The column order is a contract between this table of modes, the header labels, the texts and
// alignments in _add_order_row(), the marked column 6 and the clickable column 7. The number 8 is
// also written out in several of these places, so a new column means changing them all together.
constexpr int COLUMN_COUNT = 8;
// Column 2 ("Состав") takes the room the others leave.
constexpr QHeaderView::ResizeMode COLUMN_MODES[COLUMN_COUNT] = {
    QHeaderView::ResizeToContents, QHeaderView::ResizeToContents, QHeaderView::Stretch,
    QHeaderView::ResizeToContents, QHeaderView::ResizeToContents, QHeaderView::ResizeToContents,
    QHeaderView::ResizeToContents, QHeaderView::ResizeToContents};

QString text_of(const Json& value)
{
    return core::to_qstring(core::values::to_text(value));
}

// An id a row can be opened by: a number or a non-empty text.
bool usable_id(const Json& id)
{
    // id_to_variant() relies on this test, and it also decides which rows get an arrow that works.
    // Null, booleans, arrays, objects and empty text are refused.
    return id.is_number() || (id.is_string() && !id.get_ref<const std::string&>().empty());
}

// Call it only for an id that usable_id() accepts: the last line takes the value for a string. The
// JSON type is kept in the variant, so the id read back on a click equals the one stored in
// expanded_rows.
QVariant id_to_variant(const Json& id)
{
    // Unsigned comes first because is_number_integer() is true for unsigned numbers too, and a
    // large one would not fit the signed type.
    if (id.is_number_unsigned())
        return QVariant::fromValue(id.get<qulonglong>());
    if (id.is_number_integer())
        return QVariant::fromValue(id.get<qlonglong>());
    if (id.is_number_float())
        return QVariant::fromValue(id.get<double>());
    return QVariant(core::to_qstring(id.get_ref<const std::string&>()));
}

// Reverses id_to_variant(). A cell without stored data holds an invalid variant, which ends in the
// default branch as null and is then refused by usable_id().
Json id_from_variant(const QVariant& data)
{
    switch (data.metaType().id()) {
    case QMetaType::ULongLong:
        return Json(data.toULongLong());
    case QMetaType::LongLong:
        return Json(data.toLongLong());
    case QMetaType::Double:
        return Json(data.toDouble());
    case QMetaType::QString:
        return Json(core::to_utf8(data.toString()));
    default:
        return Json();
    }
}

// A count of an item: a whole number, 0 when absent or not a number.
std::int64_t count_of(const Json& item, const char* key)
{
    return core::values::to_int_or(member(item, key), 0);
}

// A rate in percent as the record writes it, when it is a number other than 0.
std::optional<QString> rate_text(const Json& value)
{
    const std::optional<double> number = orders::amount(value);
    if (!number || *number == 0)
        return std::nullopt;
    // The text keeps the record's own spelling and is not escaped. Table cells can take it
    // directly, but the detail panel, which is rich text, has to escape it.
    return text_of(value);
}

// The amounts of one order row: the paid amount (0 when absent), the base
// (the paid amount when absent) and the discount; nothing where the record's
// value is no number.
struct RowAmounts {
    // The two JSON values are what gets formatted for display. The numbers below are the same
    // values parsed, for arithmetic and for telling whether there is an amount at all.
    Json paid_value;
    Json base_value;
    std::optional<double> paid;
    std::optional<double> base;
};

// An amount the summary can add and show: a number within whole roubles.
bool summable(const std::optional<double>& number)
{
    if (!number)
        return false;
    // The formatter is run only to see whether it throws, and its text is dropped. This ties the
    // limit of the sum to the limit of what can be shown, without a second copy of the range.
    try {
        core::formatters::format_price(Json(*number), true, true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A paid amount that is a number too large to sum and show: its row is
// marked and the summary adds the others (text that is no number counts 0).
bool odd_amount(const Json& order)
{
    const Json& paid = member(order, "price_total");
    const std::optional<double> number = truthy(paid) ? orders::amount(paid) : std::nullopt;
    return number && !summable(number);
}

// With price_total 900 and price_total_base 1000 the row has both amounts. With only price_total
// 900 the base is 900 as well, so no discount appears. With neither, both are 0.
RowAmounts row_amounts(const Json& order)
{
    RowAmounts a;
    const Json& paid = member(order, "price_total");
    a.paid_value = truthy(paid) ? paid : Json(0);
    a.paid = orders::amount(a.paid_value);
    const Json& base = member(order, "price_total_base");
    a.base_value = truthy(base) ? base : a.paid_value;
    a.base = orders::amount(a.base_value);
    return a;
}

// Entries the table cannot show are left out with a line that says so, so
// that a count below the lab's has its reason in the log.
void log_skipped_entries(const Json& list)
{
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!list[i].is_object())
            core::log_line("orders", "запись " + std::to_string(i + 1) +
                                         " истории заказов не объект и не показана: " + core::dump_compact(list[i]));
}

Json history_orders(const Json& history)
{
    // The conditional makes a new value in both branches, so the result does not point into the
    // history, and a caller may pass a temporary. A missing or malformed list becomes an empty
    // array, which can be iterated without further checks.
    const Json& list = member(history, "orders");
    return list.is_array() ? list : Json::array();
}

// The signed-in client's id as its record writes it; empty without one.
std::string signed_in_client_id()
{
    // Asked for again at each load and each refresh instead of being kept in the tab, so these
    // calls do not depend on an id remembered earlier.
    const std::optional<Json> record = core::client_config::load_client_data();
    if (!record || !record->is_object())
        return {};
    const Json& id = member(*record, "client_id");
    return truthy(id) ? core::values::to_text(id) : std::string();
}

// "dd.mm.yyyy HH:MM" of a stored UTC moment in the user's local time.
QString local_time_text(const Json& iso)
{
    // An empty result means that there is no usable moment, and _show_sync_result() picks its
    // wording by that.
    const QDateTime moment = orders::_parse_moment(iso);
    if (!moment.isValid())
        return {};
    return moment.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// Carries everything from the worker to the completion handler, so the worker needs no access to
// the tab. The certificate text is filled in only when the history did not come from the server.
struct SyncOutcome {
    Json history;
    bool from_server = false;
    std::string trust_problem; // an unreadable trusted-certificate file of the settings
    core::orders_history::SyncFailure failure;
};

} // namespace

// The tab reaches the history only through these function objects, so its loading can be exchanged
// without touching the widget. The defaults simply forward to core::orders_history.
OrdersTabServices default_orders_tab_services()
{
    OrdersTabServices s;
    s.load_cached_orders = [](const std::string& client_id) {
        return core::orders_history::load_cached_orders(client_id);
    };
    s.sync_orders = [](const std::string& client_id, core::StopFlag stop, core::orders_history::SyncFailure* why) {
        return core::orders_history::sync_orders(client_id, stop, why);
    };
    return s;
}

// Hands out a reference to one shared set, created on first use. A replaced function takes effect
// at the next call, while a request already running keeps the copy it was started with.
OrdersTabServices& orders_tab_services()
{
    static OrdersTabServices services = default_orders_tab_services();
    return services;
}

// ---------------------------------------------------------------- construction

OrdersTab::OrdersTab(QWidget* parent) : QWidget(parent)
{
    // The widgets have to exist before the cache is loaded, because loading ends in a redraw that
    // uses them. The cached rows are then on screen while the request waits for its delay. With
    // this object as the timer's context, the callback does not run after the tab is destroyed.
    _build_ui();
    _load_from_cache();
    QTimer::singleShot(SYNC_DELAY_MS, this, [this] { guarded("orders", [&] { _sync_with_server(); }); });
}

OrdersTab::~OrdersTab()
{
    // The request may still run; its answer is not wanted any more.
    _sync_job.cancel();
}

void OrdersTab::_build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    auto* top = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("📊 Мои заказы"));
    QFont title_font;
    title_font.setPointSize(14);
    title_font.setBold(true);
    title->setFont(title_font);
    top->addWidget(title);
    top->addStretch();

    top->addWidget(new QLabel(QStringLiteral("Период:")));
    period_combo = new QComboBox();
    // The second argument is the key that _filtered_orders() compares, so the visible text can
    // change freely but the keys cannot.
    period_combo->addItem(QStringLiteral("За всё время"), QStringLiteral("all"));
    period_combo->addItem(QStringLiteral("Сегодня"), QStringLiteral("day"));
    period_combo->addItem(QStringLiteral("Месяц"), QStringLiteral("month"));
    period_combo->addItem(QStringLiteral("Год"), QStringLiteral("year"));
    period_combo->setMinimumWidth(150);
    // Connected only after the items are added. The first item changes the current index from -1
    // to 0, and a handler connected earlier would redraw a table that is not created yet.
    connect(period_combo, &QComboBox::currentIndexChanged, this,
            [this](int) { guarded("orders", [&] { _apply_filters(); }); });
    top->addWidget(period_combo);

    top->addWidget(new QLabel(QStringLiteral("Формат:")));
    format_combo = new QComboBox();
    // The empty data stands for no format filter. The other entries carry the code from the order
    // record, not the label.
    format_combo->addItem(QStringLiteral("Все"), QString());
    for (const orders::FormatLabel& entry : orders::FORMAT_LABELS)
        format_combo->addItem(QString::fromUtf8(entry.label), QString::fromUtf8(entry.code));
    format_combo->setMinimumWidth(120);
    connect(format_combo, &QComboBox::currentIndexChanged, this,
            [this](int) { guarded("orders", [&] { _apply_filters(); }); });
    top->addWidget(format_combo);

    btn_refresh = new QPushButton(QStringLiteral("🔄 Обновить"));
    connect(btn_refresh, &QPushButton::clicked, this, [this] { guarded("orders", [&] { _sync_with_server(); }); });
    top->addWidget(btn_refresh);
    layout->addLayout(top);

    // Server texts never reach it: plain text.
    sync_label = new QLabel();
    sync_label->setTextFormat(Qt::PlainText);
    sync_label->setWordWrap(true);
    style::apply_label_class(sync_label, QStringLiteral("status"));
    sync_label->hide();
    layout->addWidget(sync_label);

    summary_label = new QLabel();
    // Rich text is needed for the bold captions. Only fixed captions, a count and a formatted
    // amount are put into this label.
    summary_label->setTextFormat(Qt::RichText);
    // One line high also when the table gives way to "Нет заказов".
    summary_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    summary_label->setStyleSheet(QStringLiteral("background: #252525; color: #f0f0f0; padding: 12px; border: 1px "
                                                "solid #3a3a3a; border-radius: 6px; font-size: 11pt;"));
    layout->addWidget(summary_label);

    table = new QTableWidget();
    table->setColumnCount(8);
    table->setHorizontalHeaderLabels(
        {QStringLiteral("№"), QStringLiteral("Дата"), QStringLiteral("Состав"), QStringLiteral("Сумма заказа"),
         QStringLiteral("%"), QStringLiteral("Скидка (руб.)"), QStringLiteral("Оплачено"), QStringLiteral("Подробно")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->setVisible(false);
    table->setShowGrid(true);
    table->setAlternatingRowColors(true);
    // The sections exist only after the column count has been set above. Each redraw switches
    // these modes off for the fill and puts them back from the same table.
    QHeaderView* header = table->horizontalHeader();
    for (int column = 0; column < COLUMN_COUNT; ++column)
        header->setSectionResizeMode(column, COLUMN_MODES[column]);
    connect(table, &QTableWidget::cellClicked, this,
            [this](int row, int column) { guarded("orders", [&] { _on_cell_clicked(row, column); }); });
    layout->addWidget(table);

    // Takes the table's place when the filters leave no order; _render_table() keeps exactly one
    // of the two shown.
    empty_label = new QLabel(QStringLiteral("Нет заказов"));
    empty_label->setAlignment(Qt::AlignCenter);
    empty_label->setStyleSheet(QStringLiteral("color: #999999; font-size: 12pt; padding: 40px;"));
    empty_label->hide();
    layout->addWidget(empty_label);
}

// ---------------------------------------------------------------- loading

void OrdersTab::refresh()
{
    // Takes the same path as the button, so a call while a request is running, or with nobody
    // signed in, does nothing.
    _sync_with_server();
}

void OrdersTab::_load_from_cache()
{
    // Without a signed-in client the cache is asked with an empty id. The new list replaces the
    // old one before the redraw, since the rows are built from this member.
    orders = history_orders(orders_tab_services().load_cached_orders(signed_in_client_id()));
    log_skipped_entries(orders);
    _render_table();
}

void OrdersTab::_sync_with_server()
{
    // One request at a time: the one running brings the newest history.
    if (_sync_pending)
        return;
    const std::string client_id = signed_in_client_id();
    if (client_id.empty())
        return;
    // Set before the job starts and cleared first thing in the completion handler, for success and
    // failure alike. If it stayed set, every later refresh would return early.
    _sync_pending = true;
    btn_refresh->setEnabled(false);
    sync_label->setText(QStringLiteral("Обновление истории заказов…"));
    sync_label->show();
    // The worker gets its own copies of the services and the client id and does not capture the
    // tab. Widgets and members are touched only in the second lambda, after the job is done.
    const OrdersTabServices services = orders_tab_services();
    _sync_job = jobs::run(
        this, jobs::Pool::network,
        [client_id, services](const jobs::Context&) {
            // The history request gives the cache back when the server does
            // not answer; only a successful one stamps a new "last_sync".
            const Json before = member(services.load_cached_orders(client_id), "last_sync");
            // The stamp is read before the request because the request may rewrite the cache; read
            // afterwards, it would equal the new one and hide a success.
            SyncOutcome outcome;
            // No stop flag: a page that goes still stores a successful
            // history, so a stalled request may hold the quit up to its 5 s.
            outcome.history = services.sync_orders(client_id, nullptr, &outcome.failure);
            const Json& stamp = member(outcome.history, "last_sync");
            // If the stamp was 10:00 before and is 10:05 now, the server answered. If it is still
            // 10:00, this is the cache handed back. A history without a text stamp counts as cache
            // too.
            outcome.from_server = stamp.is_string() && stamp != before;
            if (!outcome.from_server)
                outcome.trust_problem = core::http::unreadable_extra_ca_text();
            return outcome;
        },
        [this](jobs::Result<SyncOutcome> result) {
            _sync_pending = false;
            btn_refresh->setEnabled(true);
            if (!result.ok()) {
                core::log_line("orders", "история заказов не обновлена: " + core::to_utf8(result.error_text()));
                // The job itself failed and there is no outcome to read, so the cache is loaded
                // again and shown with the general failure message.
                _show_sync_result(orders_tab_services().load_cached_orders(signed_in_client_id()), false);
                return;
            }
            SyncOutcome& outcome = result.value();
            _show_sync_result(std::move(outcome.history), outcome.from_server, outcome.trust_problem, outcome.failure);
        });
}

void OrdersTab::_show_sync_result(Json history, bool from_server, const std::string& trust_problem,
                                  const core::orders_history::SyncFailure& failure)
{
    _cache_after_failure = !from_server;
    if (from_server) {
        sync_label->hide();
        sync_label->clear();
    } else {
        // The message has two parts: what is being shown, then what to do. The first names the
        // time of the stored history if there is one, only mentions the history if it has orders
        // but no stamp, and otherwise just reports the failure.
        QString text = QStringLiteral("Не удалось получить историю заказов с сервера");
        const QString when = local_time_text(member(history, "last_sync"));
        if (!when.isEmpty())
            text += QStringLiteral(": показана сохранённая история от ") + when + QStringLiteral(".");
        else if (member(history, "orders").is_array() && !member(history, "orders").empty())
            text += QStringLiteral(": показана сохранённая история.");
        else
            text += QStringLiteral(".");
        // The advice is chosen by precedence: the text for the lab's answer, then the unreadable
        // certificate file, and only when both are empty the hint to check the connection.
        const QString answer = lab_answer_text(failure, QStringLiteral("Нажмите «Обновить» позже."));
        if (!answer.isEmpty())
            text += QStringLiteral(" ") + answer;
        else if (trust_problem.empty())
            text += QStringLiteral(" Проверьте подключение к интернету и нажмите «Обновить».");
        else
            text +=
                QStringLiteral(" ") + core::to_qstring(trust_problem) + QStringLiteral(" Затем нажмите «Обновить».");
        sync_label->setText(text);
        sync_label->show();
    }
    // The non-const [] adds a null entry when "orders" is missing, which then fails the array test
    // and gives an empty list. The history must be an object or null here, as other JSON types
    // throw. It was passed by value, so its list can be moved out.
    Json& list = history["orders"];
    orders = list.is_array() ? std::move(list) : Json::array();
    log_skipped_entries(orders);
    _render_table();
    // The lab's own list: a send it never confirmed may be in it.
    if (from_server)
        guarded("orders", [&] { settle_from_history(this, Json(orders)); });
    // Sent for both outcomes and last, so a receiver finds the label, the list and the table
    // already updated.
    Q_EMIT synced(from_server);
}

void OrdersTab::_apply_filters()
{
    _render_table();
}

// ---------------------------------------------------------------- filters, table, summary

std::vector<const Json*> OrdersTab::_filtered_orders() const
{
    // Both filters must pass, and an order that is not an object is left out whatever they are set
    // to.
    const QString period = period_combo->currentData().toString();
    const std::string format_key = core::to_utf8(format_combo->currentData().toString());
    // Today is taken in local time, like the order's day. At UTC+3 an order sent at 21:30 UTC on 1
    // March belongs to 2 March and counts as today on that day.
    const QDate today = _now().toLocalTime().date();

    // The pointers lead into the member list and hold only until it is replaced or changed, so the
    // result is to be used at once and not stored.
    std::vector<const Json*> result;
    for (const Json& order : orders) {
        if (!order.is_object())
            continue;
        if (!format_key.empty()) {
            const Json& items = member(order, "items");
            if (!items.is_array())
                continue;
            // One item of the chosen format is enough. The order is then shown whole, and its full
            // amount enters the total, not just the matching item's share.
            const bool match = std::any_of(items.begin(), items.end(), [&](const Json& item) {
                const Json& format = member(item, "format");
                return format.is_string() && format.get_ref<const std::string&>() == format_key;
            });
            if (!match)
                continue;
        }
        if (period != QStringLiteral("all")) {
            // An order without a readable date appears only under the period "all", since it
            // cannot be placed in any other.
            const std::optional<QDate> day = orders::order_local_date(member(order, "date"));
            if (!day)
                continue;
            bool inside = false;
            if (period == QStringLiteral("day"))
                inside = *day == today;
            else if (period == QStringLiteral("month"))
                inside = day->year() == today.year() && day->month() == today.month();
            else if (period == QStringLiteral("year"))
                inside = day->year() == today.year();
            if (!inside)
                continue;
        }
        result.push_back(&order);
    }
    return result;
}

void OrdersTab::_render_table()
{
    const std::vector<const Json*> shown = _filtered_orders();
    // The total covers the filtered orders only, in step with the count beside it. Amounts too
    // large to show are skipped, because one of them would make the whole total unshowable.
    double sum = 0;
    for (const Json* order : shown) {
        const Json& paid = member(*order, "price_total");
        if (truthy(paid) && !odd_amount(*order))
            sum += orders::amount(paid).value_or(0);
    }
    summary_label->setText(QStringLiteral("💰 <b>Всего заказов:</b> ") + QString::number(shown.size()) +
                           QStringLiteral("   ·   <b>Общая сумма:</b> ") + orders::_fmt_price(Json(sum)));

    // The old rows stay in the hidden table; the next redraw that has orders to show clears them.
    if (shown.empty()) {
        table->hide();
        empty_label->show();
        return;
    }
    table->show();
    empty_label->hide();

    // A redraw (a background sync, an opened row) keeps the place the user
    // is reading.
    const int scrolled = table->verticalScrollBar()->value();
    // Painting is off from here to the end of the fill, so the user does not see the table empty
    // and grow again.
    table->setUpdatesEnabled(false);
    // While rows go in, the columns are not measured: with a detail panel in
    // the table every inserted row would measure them all again.
    QHeaderView* header = table->horizontalHeader();
    for (int column = 0; column < COLUMN_COUNT; ++column)
        header->setSectionResizeMode(column, QHeaderView::Fixed);
    // All rows at once: one insertion instead of one per row.
    std::size_t rows = shown.size();
    for (const Json* order : shown) {
        const Json& id = member(*order, "order_id");
        rows += usable_id(id) && expanded_rows.count(id) > 0 ? 1 : 0;
    }
    // Going through 0 discards the old items and detail panels. Otherwise a panel could stay on a
    // row that now belongs to another order.
    table->setRowCount(0);
    table->setRowCount(static_cast<int>(rows));
    // Starts handing out the prepared rows from the top; it must be reset before the first
    // _append_row() of each fill.
    _next_row = 0;
    for (const Json* order : shown)
        _add_order_row(*order);
    for (int column = 0; column < COLUMN_COUNT; ++column)
        header->setSectionResizeMode(column, COLUMN_MODES[column]);
    if (scrolled > 0) {
        // The layout is brought up to date first, because the scroll bar clamps a value to its
        // current range, which does not yet cover the new rows.
        table->doItemsLayout();
        table->verticalScrollBar()->setValue(scrolled);
    }
    table->setUpdatesEnabled(true);
}

// Hands out the prepared rows in order and inserts one at the end when they run out. Order and
// detail rows share this counter, which is what puts a panel directly under its order.
int OrdersTab::_append_row()
{
    if (_next_row < 0 || _next_row >= table->rowCount()) {
        table->insertRow(table->rowCount());
        _next_row = table->rowCount() - 1;
    }
    return _next_row++;
}

void OrdersTab::_add_order_row(const Json& order)
{
    const int row = _append_row();

    const Json& id = member(order, "order_id");
    const bool has_id = usable_id(id);
    const Json& name_value = member(order, "order_name");
    const QString name = truthy(name_value) ? text_of(name_value) : QString();
    // A base of 1000 and a paid amount of 900 give a discount of 100. If 1100 was paid, the
    // difference is cut to 0 and the cell shows a dash.
    const RowAmounts a = row_amounts(order);
    // Not below 0; 0 when either amount is no number.
    const double discount = a.paid && a.base ? std::max(*a.base - *a.paid, 0.0) : 0.0;
    const bool open = has_id && expanded_rows.count(id) > 0;

    QString number = QStringLiteral("№") + (id.is_null() ? DASH : text_of(id));
    if (!name.isEmpty())
        number += QStringLiteral(" · ") + name;

    // The separate book and photo rates come first: 10 and 5 give "К 10% / Ф 5%". The client's
    // general discount is shown only when neither is there and it is above 0.
    QString rates;
    const std::optional<QString> book = rate_text(member(order, "discount_book"));
    const std::optional<QString> photo = rate_text(member(order, "discount_photo"));
    if (book || photo) {
        QStringList parts;
        if (book)
            parts << QStringLiteral("К ") + *book + QStringLiteral("%");
        if (photo)
            parts << QStringLiteral("Ф ") + *photo + QStringLiteral("%");
        rates = parts.join(QStringLiteral(" / "));
    } else if (const Json& client = member(order, "client_discount"); orders::amount(client).value_or(0) > 0) {
        rates = text_of(client) + QStringLiteral("%");
    } else {
        rates = DASH;
    }

    const QString texts[8] = {
        number,
        orders::_fmt_date(member(order, "date")),
        _format_order_summary(member(order, "items")),
        a.base ? orders::_fmt_price(a.base_value) : DASH,
        rates,
        discount > 0 ? QStringLiteral("−") + orders::_fmt_price(Json(discount)) : DASH,
        a.paid ? orders::_fmt_price(a.paid_value) : DASH,
        open ? QStringLiteral("▲") : QStringLiteral("▼"),
    };
    static constexpr Qt::Alignment ALIGN[8] = {Qt::AlignLeft,   Qt::AlignLeft,  Qt::AlignLeft,  Qt::AlignRight,
                                               Qt::AlignCenter, Qt::AlignRight, Qt::AlignRight, Qt::AlignCenter};
    // The mark and its tooltip go on the paid column only; they explain why the total above does
    // not include this row.
    const bool odd = odd_amount(order);
    for (int column = 0; column < 8; ++column) {
        auto* item = new QTableWidgetItem(odd && column == 6 ? QStringLiteral("⚠ ") + texts[column] : texts[column]);
        if (odd && column == 6)
            item->setToolTip(QStringLiteral("Сумма заказа слишком велика: она не вошла в общую сумму"));
        item->setTextAlignment(ALIGN[column] | Qt::AlignVCenter);
        // The id is kept on the first cell alone, and _on_cell_clicked() reads it from there
        // although the click lands in column 7. A row without a usable id gets no data and so
        // cannot be opened.
        if (column == 0 && has_id)
            item->setData(Qt::UserRole, id_to_variant(id));
        table->setItem(row, column, item);
    }
    // Has to come before the next order takes a row, as the panel gets whichever row follows.
    if (open)
        _add_details_row(order);
}

// Adds up the pieces by kind, so two photo items of 10 and 15 give "25 фото". Kinds with a total
// of 0 and items of an unknown type are left out, and if nothing remains the cell shows a dash.
QString OrdersTab::_format_order_summary(const Json& items)
{
    if (!items.is_array() || items.empty())
        return DASH;
    std::int64_t books = 0;
    std::int64_t photos = 0;
    std::int64_t canvases = 0;
    for (const Json& item : items) {
        const Json& type = member(item, "type");
        if (type == "book")
            books += count_of(item, "books_count");
        else if (type == "photo")
            photos += count_of(item, "quantity");
        else if (type == "canvas")
            canvases += count_of(item, "quantity");
    }
    QStringList parts;
    if (books != 0)
        parts << QString::number(books) + QStringLiteral(" ") + _plural(Json(books), "книга", "книги", "книг");
    if (photos != 0)
        parts << QString::number(photos) + QStringLiteral(" фото");
    if (canvases != 0)
        parts << QString::number(canvases) + QStringLiteral(" ") +
                     _plural(Json(canvases), "холст", "холста", "холстов");
    return parts.isEmpty() ? DASH : parts.join(QStringLiteral(" + "));
}

QString OrdersTab::_plural(const Json& n, const char* one, const char* few, const char* many)
{
    // A count the formatter refuses still gets a word, the form for many, so an odd number does
    // not stop the row from being drawn.
    try {
        return core::to_qstring(core::formatters::plural(n, one, few, many));
    } catch (const std::exception&) {
        return QString::fromUtf8(many);
    }
}

// ---------------------------------------------------------------- detail rows

void OrdersTab::_on_cell_clicked(int row, int column)
{
    if (column != 7)
        return;
    // A detail row holds a panel and no items, so the lookup gives null there.
    const QTableWidgetItem* item = table->item(row, 0);
    if (!item)
        return;
    // Only the row's own id opens it; a row without one cannot be opened.
    const Json id = id_from_variant(item->data(Qt::UserRole));
    if (!usable_id(id))
        return;
    // erase() reports how many ids it removed: 1 means that the row was open and is now closed, 0
    // means that it was closed and is opened here.
    if (expanded_rows.erase(id) == 0)
        expanded_rows.insert(id);
    _render_table();
}

void OrdersTab::_add_details_row(const Json& order)
{
    const int row = _append_row();

    // The entries are joined with line breaks at the end, so an empty entry becomes a blank line
    // between blocks. The result is rich text, and text taken from the record must be escaped
    // before it is added.
    QStringList lines;
    const Json& name = member(order, "order_name");
    const Json& comment = member(order, "comment");
    if (truthy(name))
        lines << QStringLiteral("<b>Имя заказа:</b> ") + orders::_escape(name);
    if (truthy(comment))
        lines << QStringLiteral("<div style='margin:6px 0; padding:8px 12px; background:#1e1e1e; border-left:3px "
                                "solid #e67e22; border-radius:4px;'><b>Комментарий клиента:</b> ") +
                     orders::_escape(comment) + QStringLiteral("</div>");
    if (truthy(name) || truthy(comment))
        lines << QString();

    const Json& base_value = member(order, "price_total_base");
    const Json& paid_value = member(order, "price_total");
    // A missing or unreadable base counts as 0, and both price blocks below require a base other
    // than 0, so such an order shows no discount section.
    const double base = orders::amount(base_value).value_or(0);
    // A missing paid amount counts as 0, but one that is present and no number stays unknown, and
    // no difference is calculated from it.
    const std::optional<double> paid = truthy(paid_value) ? orders::amount(paid_value) : std::optional<double>(0);
    // The difference is not clamped; unknown when the paid amount is no number.
    const Json difference = paid ? Json(base - *paid) : Json();
    const QString base_text = orders::_fmt_price(base_value);
    const QString paid_text = truthy(paid_value) ? orders::_fmt_price(paid_value) : DASH;
    const std::optional<QString> book = rate_text(member(order, "discount_book"));
    const std::optional<QString> photo = rate_text(member(order, "discount_photo"));
    const Json& client = member(order, "client_discount");
    // Uses the same precedence as the rates column. With a base of 1000 and 850 paid, the block
    // shows the rates and a difference of 150.
    if ((book || photo) && base != 0) {
        QStringList rates;
        if (book)
            rates << QStringLiteral("книги ") + book->toHtmlEscaped() + QStringLiteral("%");
        if (photo)
            rates << QStringLiteral("фото ") + photo->toHtmlEscaped() + QStringLiteral("%");
        lines << QStringLiteral("<b>Сумма заказа:</b> ") + base_text + QStringLiteral("<br><b>Скидки:</b> ") +
                     rates.join(QStringLiteral(", ")) + QStringLiteral(" (−") + orders::_fmt_price(difference) +
                     QStringLiteral(")<br><b>Оплачено:</b> ") + paid_text;
        lines << QString();
    } else if (orders::amount(client).value_or(0) > 0 && base != 0) {
        lines << QStringLiteral("<b>Сумма заказа:</b> ") + base_text + QStringLiteral("<br><b>Скидка:</b> ") +
                     text_of(client).toHtmlEscaped() + QStringLiteral("% (−") + orders::_fmt_price(difference) +
                     QStringLiteral(")<br><b>Оплачено:</b> ") + paid_text;
        lines << QString();
    }

    lines << QStringLiteral("<b>Состав заказа:</b>");
    const Json& items = member(order, "items");
    if (!items.is_array() || items.empty()) {
        lines << QStringLiteral("&nbsp;&nbsp;<i>Позиции отсутствуют</i>");
    } else {
        // Books show the label of their format, photos and canvases the format as the record
        // writes it. An item of any other type adds no line.
        for (const Json& item : items) {
            const Json& type = member(item, "type");
            const Json& format = member(item, "format");
            const QString price = orders::_fmt_price(member(item, "total_price"));
            const QString plain_format = truthy(format) ? text_of(format).toHtmlEscaped() : DASH;
            if (type == "book") {
                const std::int64_t books = count_of(item, "books_count");
                lines << QStringLiteral("&nbsp;&nbsp;• ") + orders::_fmt_format(format).toHtmlEscaped() +
                             QStringLiteral(" × ") + QString::number(books) + QStringLiteral(" ") +
                             _plural(Json(books), "книга", "книги", "книг") + QStringLiteral(" (") +
                             QString::number(count_of(item, "spreads_count")) + QStringLiteral(" разворотов) — ") +
                             price;
            } else if (type == "photo") {
                lines << QStringLiteral("&nbsp;&nbsp;• ") + plain_format + QStringLiteral(" × ") +
                             QString::number(count_of(item, "quantity")) + QStringLiteral(" фото — ") + price;
            } else if (type == "canvas") {
                const std::int64_t quantity = count_of(item, "quantity");
                lines << QStringLiteral("&nbsp;&nbsp;• ") + plain_format + QStringLiteral(" × ") +
                             QString::number(quantity) + QStringLiteral(" ") +
                             _plural(Json(quantity), "холст", "холста", "холстов") + QStringLiteral(" — ") + price;
            }
        }
    }
    lines << QStringLiteral("<b>Отправлен:</b> ") + orders::_fmt_date(member(order, "date")).toHtmlEscaped();

    auto* panel = new QLabel(lines.join(QStringLiteral("<br>")));
    panel->setStyleSheet(
        QStringLiteral("background: #2a2a2a; color: #d0d0d0; padding: 12px 20px; font-size: 10pt; line-height: 1.6;"));
    panel->setTextFormat(Qt::RichText);
    panel->setWordWrap(true);
    panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The panel sits in column 0 and is stretched over all 8 columns; without the span it would be
    // squeezed into the width of the number column. The table owns the panel from setCellWidget()
    // on and deletes it with its row.
    table->setSpan(row, 0, 1, 8);
    table->setCellWidget(row, 0, panel);
    panel->adjustSize();
    // The row does not take its height from the panel by itself, so it is set from the size hint,
    // with DETAIL_MIN_HEIGHT as the lower limit for short contents.
    table->setRowHeight(row, std::max(panel->sizeHint().height(), DETAIL_MIN_HEIGHT));
}

} // namespace ui
