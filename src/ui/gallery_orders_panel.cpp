// The galleries tab's order side: the information zone with its sync
// indicator and the extension-requests block, the order poll, the orders
// list, opening an order's folder and the print-run layout build.

#include "ui/gallery_orders_panel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "idml_generator/book_files.h"
#include "ui/gallery_offer_panel.h" // COLLAPSE_HEADER_QSS, the look both sides' blocks share
#include "ui/gallery_tab_records.h"
#include "ui/guard.h"
#include "ui/prompt.h"
#include "ui/step_dialog.h"
#include "ui/style.h"

namespace ui {

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
namespace store = core::galleries_store;
using core::Json;

using gallery_records::string_member;

using core::to_fs_path;
using core::to_qpath;
using core::to_qstring;
using core::to_utf8;

namespace {

constexpr const char* ORDERS_TAG = "orders_sync";

const QString TITLE_INFO = QStringLiteral("Инфо");
const QString ORDERS_COUNT_TEXT = QStringLiteral("Количество заказов: %1");
const QString NO_ORDERS_TEXT = QStringLiteral("Нет заказов");
const QString NO_REQUESTS_TEXT = QStringLiteral("Нет активных запросов");

const char* const ORDER_ROW_QSS = "QPushButton {  text-align: left;  background: transparent;  border: none;  "
                                  "color: #e0e0e0;  padding: 4px 6px;  font-size: 10pt;}"
                                  "QPushButton:hover {  background: #3a3a3a;  border-radius: 4px;}";

// "True" or "False", as the console lines write a flag.
const char* true_false(bool value)
{
    return value ? "True" : "False";
}

// An order's id as the tab's maps hold it; empty when it has none.
QString order_id_of(const Json& order)
{
    return to_qstring(gc::order_id_text(order));
}

// The error_code overload keeps a failed lookup from throwing, so a path that cannot be read
// counts as no directory, and an empty path is refused without asking the file system. Callers can
// therefore test optional folders directly.
bool is_dir(const fs::path& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// As is_dir, for regular files: a folder of the same name, an unreadable path and an empty path
// all give false. A link to a regular file passes, because the lookup follows links.
bool is_file(const fs::path& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// "• a\n• b" of the first names, "\n…" when there are more.
QString bullet_list(const std::vector<std::string>& names)
{
    return to_qstring(gc::listed_names(names));
}

// The box text of what a print run left out: the drafts skipped, then the
// build's warnings (photos not found, a vignette not placed, formats without
// a template, no cover template), every line; empty when there is none.
// A key as the console lines write it (gc::order_key_text).
QString key_text(const Json& key)
{
    return to_qstring(gc::order_key_text(key));
}

// The orders whose book the package holds more than once, with their drafts,
// for the photographer to keep one.
QStringList doubled_lines(const std::vector<gc::DoubledOrder>& doubled)
{
    // Builds one block per order: a heading line, then its drafts as bullets, first those in
    // `own`, then those in `older`. An empty line goes in front of a block when something already
    // stands above it, so the text neither starts with a gap nor runs two orders together.
    QStringList lines;
    for (const gc::DoubledOrder& order : doubled) {
        QString label = QStringLiteral("Заказ ") + key_text(order.order_number);
        if (!order.customer_name.empty())
            label += QStringLiteral(" (") + to_qstring(order.customer_name) + QStringLiteral(")");
        // Both lists count towards the heading. One own draft and one older draft make 2 and take
        // the fixed wording for a pair; one own and two older make 3 and take the wording with the
        // number in it.
        const std::size_t count = order.own.size() + order.older.size();
        if (!lines.isEmpty())
            lines << QString();
        lines << label + (count == 2 ? QStringLiteral(": в «Тираже» два черновика, в макет вошли оба:")
                                     : QStringLiteral(": в «Тираже» %1 черновика, в макет вошли все:").arg(count));
        for (const std::string& file : order.own)
            lines << QStringLiteral("• ") + to_qstring(file) + QStringLiteral(" — черновик этого заказа");
        for (const std::string& file : order.older)
            lines << QStringLiteral("• ") + to_qstring(file) +
                         QStringLiteral(" — прежний черновик с тем же номером и именем");
    }
    // The advice closes the whole list once, not once per order. With no doubled order the list
    // stays empty, which build_notes relies on to tell whether this section exists.
    if (!lines.isEmpty())
        lines << QString() << QStringLiteral("Оставьте в «Тираже» только нужный черновик и соберите макет снова.");
    return lines;
}

// Joins up to three sections: doubled orders, books skipped for having no pages, and the build's
// remaining warnings. An empty line separates a section from the one above it. The result is empty
// when no section has content, and _finish_build reads that as nothing to tell and shows no box.
QString build_notes(const idml::PrintRunResult& result, const std::vector<gc::DoubledOrder>& doubled)
{
    QStringList lines = doubled_lines(doubled);
    if (!result.skipped.empty()) {
        if (!lines.isEmpty())
            lines << QString();
        lines << QStringLiteral("Не вошли в макет книги без страниц:");
        for (const std::string& name : result.skipped)
            lines << QStringLiteral("• ") + to_qstring(name);
    }
    QStringList notes;
    for (const std::string& warning : result.warnings) {
        // A skipped draft's own warning says what the lines above say.
        const bool skip_line = std::any_of(result.skipped.begin(), result.skipped.end(), [&](const std::string& name) {
            // The comparison is with the full text, so this wording has to match the builder's
            // warning letter for letter. If the two drift apart, a skipped draft is listed twice,
            // once in the section above and once among the build's remarks.
            return warning == name + ": нет страниц — пропуск";
        });
        if (!skip_line)
            notes << QStringLiteral("• ") + to_qstring(warning);
    }
    if (!notes.isEmpty()) {
        if (!lines.isEmpty())
            lines << QString();
        lines << QStringLiteral("Замечания сборки:");
        lines += notes;
    }
    return lines.join(QLatin1Char('\n'));
}

// A tooltip shown as plain text whatever the server put into it.
QString plain_tooltip(const QStringList& lines)
{
    // The surrounding div makes Qt take the tooltip as rich text, and the escaping then shows a
    // customer name such as "<b>Анна" with its angle brackets. The "pre" setting keeps the line
    // breaks and the two leading spaces of the order lines, which HTML would otherwise fold
    // together.
    return QStringLiteral("<div style=\"white-space: pre;\">") + lines.join(QLatin1Char('\n')).toHtmlEscaped() +
           QStringLiteral("</div>");
}

// A button text that shows every "&" instead of taking it as a shortcut mark.
QString button_text(QString text)
{
    // Without the doubling, a customer called "Анна & Олег" would lose the sign on the button, and
    // the character after it would become a keyboard shortcut. "Анна && Олег" is drawn with a
    // single "&".
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A number with a fraction type, even 12.0, is no integer key, and neither is the text "12". Such
// keys are sorted by their text after the whole numbers in _refresh_orders_ui.
bool is_integer_key(const Json& key)
{
    return key.is_number_integer() || key.is_number_unsigned();
}

// The quoted form of a text for a log line: single quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(const QString& text)
{
    std::string out = "'";
    // The walk goes by code points, not by UTF-16 units, so a character outside the basic plane,
    // such as an emoji, reaches the last branch whole and not as two halves.
    for (const char32_t c : text.toUcs4()) {
        if (c == U'\'' || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            // Control characters without a short form are written as two hex digits: 0x05 becomes
            // \x05 and 0x9F becomes \x9f. The condition keeps the value below 0xA0, so four
            // characters and the closing zero fit the buffer.
            out += "\\t";
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out += to_utf8(QString::fromUcs4(&c, 1));
        }
    }
    return out + "'";
}

// The byte of a character in Windows-1252; nothing outside the code page
// (0x81, 0x8D, 0x8F, 0x90 and 0x9D stand for no character).
std::optional<unsigned char> cp1252_byte(char32_t c)
{
    // ASCII and the range from 0xA0 to 0xFF have the same number in the code page as in Unicode,
    // so they need no table. What lies between differs: the euro sign 0x20AC is byte 0x80. A
    // character found in neither place gives nothing, which makes _fix_mojibake leave its text
    // alone.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<unsigned char>(c);
    static const std::pair<char32_t, unsigned char> HIGH[] = {
        {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
        {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
        {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
        {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
    };
    for (const auto& [code, byte] : HIGH)
        if (code == c)
            return byte;
    return std::nullopt;
}

// The sum of an order's items: price x quantity, items that cannot be read
// so left out.
double order_sum(const Json& order)
{
    // An item of price 150 and quantity 2 and an item of price 40 with no quantity give 150 x 2 +
    // 40 x 1 = 340. An order without an item array sums to 0.
    double sum = 0.0;
    const Json& items = core::values::member(order, "items");
    if (!items.is_array())
        return sum;
    for (const Json& item : items) {
        if (!item.is_object())
            continue;
        // A missing field and an unreadable one are treated differently. A missing price counts as
        // 0 and a missing quantity as 1, while a field that is there but does not convert leaves
        // the item out of the sum.
        std::optional<double> price = 0.0;
        // The test for the member has to come before the brackets: on a constant JSON object,
        // operator[] with a key that is not there is undefined behaviour.
        if (item.contains("price"))
            price = core::values::to_double(item["price"]);
        std::optional<std::int64_t> quantity = 1;
        if (item.contains("quantity"))
            quantity = core::values::to_int(item["quantity"]);
        if (!price || !quantity)
            continue;
        sum += *price * static_cast<double>(*quantity);
    }
    return sum;
}

// Makes the type comparable whatever its letter case. A missing type or one that is not text
// becomes the empty string, which type_label and type_rank treat as unknown.
QString lower_type(const Json& order)
{
    const Json& type = core::values::member(order, "product_type");
    return type.is_string() ? to_qstring(type.get<std::string>()).toLower() : QString();
}

// The type "mixed" has no label here and gives an empty string like an unknown one. The order row
// gives it a word of its own in the tooltip and leaves it out of the per-type sums.
QString type_label(const QString& type)
{
    if (type == QLatin1String("book"))
        return QStringLiteral("Книги");
    if (type == QLatin1String("photo"))
        return QStringLiteral("Фото");
    if (type == QLatin1String("canvas"))
        return QStringLiteral("Холсты");
    return {};
}

// The smaller rank wins when a click on a group has to settle on one order. Mixed and unknown
// types share rank 9, so a stable sort leaves them in the order in which they came.
int type_rank(const QString& type)
{
    if (type == QLatin1String("book"))
        return 0;
    if (type == QLatin1String("photo"))
        return 1;
    if (type == QLatin1String("canvas"))
        return 2;
    return 9;
}

// True when `path` (links resolved) lies strictly inside `root` (resolved).
bool lies_inside(const fs::path& path, const fs::path& root)
{
    // weakly_canonical resolves links and ".." and accepts a path whose last parts do not exist
    // yet. Both sides are resolved before they are compared, and a failure on either side answers
    // false.
    std::error_code ec;
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec)
        return false;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    // The comparison goes part by part, not letter by letter, so "/g/orders2/a" does not pass as
    // lying inside "/g/orders", as a plain prefix test would have it.
    auto r = real_root.begin();
    auto p = real.begin();
    for (; r != real_root.end(); ++r, ++p)
        if (p == real.end() || *p != *r)
            return false;
    // When all parts of the root have matched, at least one more part has to follow. The root
    // itself is therefore not inside itself.
    return p != real.end();
}

} // namespace

// ---------------------------------------------------------------- module functions

bool open_with_system(const fs::path& path, QString& error)
{
    // QDesktopServices hands a file URL to the desktop's opener (on macOS
    // the system's open service); no shell reads the path.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(to_qpath(path))))
        return true;
    error = QStringLiteral("система не смогла запустить программу для «%1»").arg(to_qpath(path));
    return false;
}

// Repairs text whose UTF-8 bytes were once read as Windows-1252, by turning each character back
// into its byte and reading the bytes as UTF-8. The two characters "Ñ€" give the bytes D1 80,
// which are the letter "р". If a step fails, the value comes back unchanged, so the function can
// be given text that is in order and values that are not text.
Json _fix_mojibake(const Json& value)
{
    if (!value.is_string() || value.get<std::string>().empty())
        return value;
    const QString text = to_qstring(value.get<std::string>());
    // A cheap filter before the byte work. 0xD0 and 0xD1 are the lead bytes of the common Cyrillic
    // letters in UTF-8, and 0xF0 and 0xF1 are lead bytes of four-byte characters; misread, they
    // appear as these four letters.
    const bool triggered = text.contains(QChar(0x00D0)) || text.contains(QChar(0x00D1)) ||
                           text.contains(QChar(0x00F0)) || text.contains(QChar(0x00F1));
    if (!triggered)
        return value;
    std::string bytes;
    for (const char32_t c : text.toUcs4()) {
        const std::optional<unsigned char> byte = cp1252_byte(c);
        // One character without a byte in the code page means that the text did not come from such
        // a misreading. A text with real Cyrillic letters in it ends here and stays as it was.
        if (!byte)
            return value;
        bytes += static_cast<char>(*byte);
    }
    // This check spares real names that contain a trigger letter. "Muñoz" gives the byte F1
    // followed by an ordinary "o", which is not valid UTF-8, so the name is kept.
    if (!core::is_valid_utf8(bytes))
        return value;
    const QString repaired = to_qstring(bytes);
    core::log_line("gallery_tab", "mojibake fixed (cp1252): " + quoted(text) + " -> " + quoted(repaired));
    std::fflush(stdout);
    return Json(bytes);
}

// Whole sums are written without a decimal point and others with the fewest digits that read back
// to the same number: 1200.0 gives "1200 ₽" and 99.5 gives "99.5 ₽". to_chars ignores the locale,
// so the decimal sign is a point on any machine.
QString _amount_text(double sum)
{
    QString digits;
    if (std::isfinite(sum) && sum == std::trunc(sum)) {
        // The largest double has 309 digits before the point, so 400 characters hold any whole sum
        // in fixed notation. The QString::number branch is a fallback for the case that to_chars
        // reports an error.
        char buffer[400];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, sum, std::chars_format::fixed, 0);
        digits = ec == std::errc() ? QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer))
                                   : QString::number(sum, 'f', 0);
    } else {
        char buffer[64];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, sum);
        digits = ec == std::errc() ? QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer))
                                   : QString::number(sum);
    }
    return digits + QStringLiteral(" ₽");
}

// ---------------------------------------------------------------- information zone

GalleryOrdersServices& gallery_orders_services()
{
    // One instance for the whole process, made at the first call and handed out by reference.
    // Replacing one of its members changes what later polls, builds and folder openings use.
    static GalleryOrdersServices services;
    return services;
}

// `parent` serves twice, as the QObject owner of the panel and as the window its boxes belong to.
// The host's functions are called without testing whether they are set, and an empty std::function
// throws when called, so the caller has to fill in those the panel uses.
GalleryOrdersPanel::GalleryOrdersPanel(QWidget* parent, GalleryOrdersHost host)
    : QObject(parent), _parent(parent), _host(std::move(host))
{}

GalleryOrdersPanel::~GalleryOrdersPanel()
{
    stop();
}

// Replaces all four memories in one go and drops what the panel knew before. The parts are taken
// as given: whether one order id stands in several of them is not checked here.
void GalleryOrdersPanel::set_memory_for_tests(GalleryOrdersMemory memory)
{
    _processed_orders = std::move(memory.processed_orders);
    _pending_orders = std::move(memory.pending_orders);
    _pending_reasons = std::move(memory.pending_reasons);
    _own_photos_failed = std::move(memory.own_photos_failed);
}

// The order matters: cancel raises the flag that the running poll was given in its call options,
// and wait then returns once the job has ended. Waiting first would let the poll run its full
// course.
void GalleryOrdersPanel::stop()
{
    _poll_job.cancel();
    _poll_job.wait();
}

// Makes the labels and blocks the other methods write to, so it has to run before the panel shows
// anything. The layout takes over `watermark_block`, which the caller built elsewhere, and the
// zone then owns it with the rest.
QWidget* GalleryOrdersPanel::_build_info_zone(QWidget* watermark_block)
{
    auto* zone = new QWidget();
    auto* layout = new QVBoxLayout(zone);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* title = new QLabel(TITLE_INFO);
    style::apply_label_class(title, QStringLiteral("title"));
    layout->addWidget(title);

    label_orders_count = new QLabel(ORDERS_COUNT_TEXT.arg(0));
    style::apply_label_class(label_orders_count, QStringLiteral("stats"));
    layout->addWidget(label_orders_count);

    auto* sync_row = new QHBoxLayout();
    sync_row->setContentsMargins(0, 0, 0, 0);
    sync_row->setSpacing(6);
    auto* sync_caption = new QLabel(QStringLiteral("Синхронизация:"));
    style::apply_label_class(sync_caption, QStringLiteral("status"));
    sync_row->addWidget(sync_caption);
    label_sync_indicator = new QLabel(QStringLiteral("●"));
    label_sync_indicator->setToolTip(QStringLiteral("Не синхронизировано"));
    sync_row->addWidget(label_sync_indicator);
    sync_row->addStretch(1);
    layout->addLayout(sync_row);

    layout->addWidget(_build_extension_requests_block());
    layout->addWidget(_build_orders_block());
    layout->addWidget(watermark_block);
    layout->addStretch(1);

    // Comes last because it needs the indicator label, and it gives the dot its first colour:
    // until this call the label has only its text and a tooltip.
    set_sync_status(SyncStatus::not_synced);
    return zone;
}

// The texts are also the keys under which set_sync_status looks up the colour and the tooltip, so
// a changed text has to be changed there too. Any value the switch does not name reads as
// "not_synced".
QString GalleryOrdersPanel::sync_status_text(SyncStatus status)
{
    switch (status) {
    case SyncStatus::syncing:
        return QStringLiteral("syncing");
    case SyncStatus::synced:
        return QStringLiteral("synced");
    case SyncStatus::not_synced:
        break;
    }
    return QStringLiteral("not_synced");
}

// Sets the dot's colour and tooltip from one key, so the two cannot tell different states. A key
// missing from the colour table gives red, and one missing from the tooltips gives the text for
// "not synchronised".
void GalleryOrdersPanel::set_sync_status(SyncStatus status)
{
    static const std::map<QString, QString> TOOLTIPS = {
        {QStringLiteral("not_synced"), QStringLiteral("Не синхронизировано")},
        {QStringLiteral("syncing"), QStringLiteral("Синхронизация…")},
        {QStringLiteral("synced"), QStringLiteral("Синхронизировано")},
    };
    // A status may be set before the information zone has been built. It is then dropped, not kept
    // for later, and the zone starts as not synchronised.
    if (!label_sync_indicator)
        return;
    const QString key = sync_status_text(status);
    const auto color = SYNC_STATUS_COLORS.find(key);
    label_sync_indicator->setStyleSheet(
        QStringLiteral("color: %1; background: transparent; font-size: 14pt;")
            .arg(color != SYNC_STATUS_COLORS.end() ? color->second : QStringLiteral("red")));
    const auto tip = TOOLTIPS.find(key);
    label_sync_indicator->setToolTip(tip != TOOLTIPS.end() ? tip->second : QStringLiteral("Не синхронизировано"));
}

// ---------------------------------------------------------------- extension requests

namespace {

// A collapsed block: the header (a checkable tool button with an arrow) and
// below it the hidden body with its layout (left margin 12, spacing 4).
QWidget* make_collapsible(const QString& text, QToolButton*& header, QWidget*& body, QVBoxLayout*& body_layout)
{
    // The header, the body and its layout go back through the reference parameters, so the
    // caller's members point at them. The click is not connected here: the caller does that and
    // calls follow_header, otherwise the arrow would toggle nothing.
    auto* block = new QWidget();
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    header = new QToolButton();
    header->setText(text);
    header->setCheckable(true);
    header->setChecked(false);
    header->setArrowType(Qt::RightArrow);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setCursor(Qt::PointingHandCursor);
    header->setStyleSheet(QString::fromUtf8(COLLAPSE_HEADER_QSS));
    layout->addWidget(header);
    body = new QWidget();
    body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(12, 0, 0, 0);
    body_layout->setSpacing(4);
    body->hide();
    layout->addWidget(body);
    return block;
}

// Shows the body exactly while the header is checked.
void follow_header(QToolButton* header, QWidget* body)
{
    // A checkable button changes its checked state before it sends `clicked`, so the state read
    // here is already the new one.
    const bool open = header->isChecked();
    body->setVisible(open);
    header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
}

// Empties a layout; its widgets go at the next turn of the event loop.
void clear_layout(QVBoxLayout* layout)
{
    while (layout->count() > 0) {
        // takeAt gives the item to the caller, hence the delete at the end of the loop. Deleting
        // the item does not delete its widget, which is dealt with separately.
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* widget = item->widget()) {
            // The widget outlives this call, so it is hidden at once; otherwise it would stay
            // drawn at its old place among the new rows. The deletion is put off because the
            // widget may be the very button whose click is still being handled.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

} // namespace

QWidget* GalleryOrdersPanel::_build_extension_requests_block()
{
    QWidget* block =
        make_collapsible(QStringLiteral("Запросы на продление"), requests_toggle, requests_body, requests_layout);
    connect(requests_toggle, &QToolButton::clicked, this,
            [this] { guarded("gallery_tab", [&] { _on_requests_toggled(); }); });
    // Fills the block with the line for no requests, so an opened block is not blank before names
    // are given.
    _rebuild_requests({});
    return block;
}

void GalleryOrdersPanel::_on_requests_toggled()
{
    follow_header(requests_toggle, requests_body);
}

void GalleryOrdersPanel::_rebuild_requests(const QStringList& names)
{
    clear_layout(requests_layout);
    // Nothing feeds requests yet (the lab has no such call), so nothing here
    // offers to grant or refuse one: a name is only listed.
    if (names.isEmpty()) {
        auto* empty = new QLabel(NO_REQUESTS_TEXT);
        style::apply_label_class(empty, QStringLiteral("status"));
        requests_layout->addWidget(empty);
        return;
    }
    for (const QString& name : names) {
        auto* line = new QLabel(name);
        // Without this setting QLabel guesses the format, and a name that looks like markup would
        // be drawn as markup instead of as its letters.
        line->setTextFormat(Qt::PlainText);
        requests_layout->addWidget(line);
    }
}

// ---------------------------------------------------------------- orders list

QWidget* GalleryOrdersPanel::_build_orders_block()
{
    QWidget* block = make_collapsible(QStringLiteral("Заказы"), orders_toggle, orders_body, orders_layout);
    connect(orders_toggle, &QToolButton::clicked, this,
            [this] { guarded("gallery_tab", [&] { _on_orders_toggled(); }); });
    // Set once on the body, the sheet reaches the row buttons that later refreshes put inside it,
    // since a style sheet applies to the children of its widget.
    orders_body->setStyleSheet(QString::fromUtf8(ORDER_ROW_QSS));
    orders_empty_label = new QLabel(NO_ORDERS_TEXT);
    style::apply_label_class(orders_empty_label, QStringLiteral("status"));
    orders_layout->addWidget(orders_empty_label);
    return block;
}

void GalleryOrdersPanel::_on_orders_toggled()
{
    follow_header(orders_toggle, orders_body);
}

// Rebuilds the list from nothing out of the current card's orders in memory; it asks no server and
// reads no file. It therefore has to be called again whenever the current card or its orders
// change, as _apply_poll does for the card on show.
void GalleryOrdersPanel::_refresh_orders_ui()
{
    if (!orders_layout)
        return;
    clear_layout(orders_layout);
    // clear_layout has just scheduled this label for deletion if it was in the layout. The pointer
    // is dropped so that nothing reaches the dying label through it; the branch without orders
    // makes a new one.
    orders_empty_label = nullptr;

    const GalleryCard* card = _host.current_card();
    const Json* orders = nullptr;
    // A card without a token shows no orders even if some are still in memory. The list is read
    // from the member "orders" of the card's record, the shape _apply_poll stores.
    if (card && !card->token.isEmpty()) {
        const Json& list = core::values::member(card->orders, "orders");
        if (list.is_array() && !list.empty())
            orders = &list;
    }

    if (!orders) {
        orders_empty_label = new QLabel(NO_ORDERS_TEXT);
        style::apply_label_class(orders_empty_label, QStringLiteral("status"));
        orders_layout->addWidget(orders_empty_label);
        label_orders_count->setText(ORDERS_COUNT_TEXT.arg(0));
        return;
    }

    // Groups by order number (12 and "12" apart), in order of first sight.
    std::vector<std::pair<Json, std::vector<Json>>> groups;
    for (const Json& order : *orders) {
        // The key is the order number, else the order id if it is not empty, else "?". Orders with
        // neither thus end up together in a single "?" row.
        Json key = core::values::member(order, "order_number");
        if (key.is_null()) {
            const Json& id = core::values::member(order, "order_id");
            key = core::values::truthy(id) ? id : Json("?");
        }
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return core::values::same_value(g.first, key); });
        if (group == groups.end())
            groups.emplace_back(key, std::vector<Json>{order});
        else
            group->second.push_back(order);
    }
    // Whole numbers first by value, then every other key by its text.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        // Keys 12, "A7", 3 and "10" come out as 3, 12, "10", "A7". Texts are compared by code
        // point, which gives the same order under any language setting.
        const bool a_int = is_integer_key(a.first);
        const bool b_int = is_integer_key(b.first);
        if (a_int != b_int)
            return a_int;
        if (a_int) {
            // The parser stores non-negative numbers as unsigned and negative ones as signed. A
            // pair with an unsigned side is compared as doubles, so that -1 and 5 compare
            // correctly; read as signed 64-bit values, a very large unsigned number could turn
            // negative.
            if (a.first.is_number_unsigned() || b.first.is_number_unsigned())
                return a.first.template get<double>() < b.first.template get<double>();
            return a.first.template get<std::int64_t>() < b.first.template get<std::int64_t>();
        }
        return key_text(a.first).toUcs4() < key_text(b.first).toUcs4();
    });
    for (const auto& [key, group] : groups)
        orders_layout->addWidget(_build_order_group_row(key, group));
    // The number shown is that of the rows, not of the orders: a book order and a photo order that
    // share number 12 count as one.
    label_orders_count->setText(ORDERS_COUNT_TEXT.arg(groups.size()));
}

// Builds one row for all orders of a number. A group of a book order for 3500 and a photo order
// for 200 reads "Заказ 12 (Анна) — Книги: 3500 ₽, Фото: 200 ₽ — Итого 3700 ₽", and the tooltip
// lists the order ids. The name comes from the first order alone.
QPushButton* GalleryOrdersPanel::_build_order_group_row(const Json& order_number, const std::vector<Json>& group_orders)
{
    const Json first = group_orders.empty() ? Json::object() : group_orders.front();
    const Json& raw_name = core::values::member(first, "customer_name");
    const QString customer_name = raw_name.is_string() ? to_qstring(raw_name.get<std::string>()).trimmed() : QString();
    // The repaired name is for display. The name as the order carried it is kept beside it,
    // because the click handler needs that one to find the folder.
    const QString shown_name = to_qstring(_fix_mojibake(Json(to_utf8(customer_name))).get<std::string>());

    const QStringList types = {QStringLiteral("book"), QStringLiteral("photo"), QStringLiteral("canvas")};
    std::map<QString, double> type_sum = {{types[0], 0.0}, {types[1], 0.0}, {types[2], 0.0}};
    double total = 0.0;
    QStringList tip_lines;
    tip_lines << QStringLiteral("Заказ ") + key_text(order_number);
    if (!shown_name.isEmpty())
        tip_lines << QStringLiteral("Клиент: ") + shown_name;
    for (const Json& order : group_orders) {
        const QString type = lower_type(order);
        const double sum = order_sum(order);
        // Sums of mixed and unknown types go into the total alone, so the total can be larger than
        // the amounts named before it. The test also keeps the brackets from adding a new type to
        // the map.
        if (type_sum.count(type))
            type_sum[type] += sum;
        total += sum;
        QString label = type == QLatin1String("mixed") ? QStringLiteral("Смешанный") : type_label(type);
        if (label.isEmpty())
            label = QStringLiteral("?");
        const Json id = order.is_object() && order.contains("order_id") ? _fix_mojibake(order["order_id"]) : Json("?");
        tip_lines << QStringLiteral("  ") + label + QStringLiteral(": ") + key_text(id);
    }

    QStringList pieces;
    pieces << QStringLiteral("Заказ ") + key_text(order_number);
    if (!shown_name.isEmpty())
        pieces << QStringLiteral("(") + shown_name + QStringLiteral(")");
    QStringList entries;
    // Types with nothing to pay are left out, and so is the total when it is 0. A group without
    // readable prices shows just its number and name.
    for (const QString& type : types)
        if (type_sum[type] > 0)
            entries << type_label(type) + QStringLiteral(": ") + _amount_text(type_sum[type]);
    if (!entries.isEmpty())
        pieces << QStringLiteral("—") << entries.join(QStringLiteral(", "));
    if (total > 0)
        pieces << QStringLiteral("— Итого") << _amount_text(total);

    // The rows' look is the body's style sheet (one sheet for all rows: a
    // sheet per button would be parsed again for each of hundreds of rows).
    auto* row = new QPushButton(button_text(pieces.join(QLatin1Char(' '))));
    row->setCursor(Qt::PointingHandCursor);
    row->setToolTip(plain_tooltip(tip_lines));
    // The first piece is the number and the second, when there is a name, the name in brackets.
    // The boxes of the click handler call the order by this text, exactly as the row does.
    const QString order_label = pieces.mid(0, shown_name.isEmpty() ? 1 : 2).join(QLatin1Char(' '));
    // The handler keeps copies of the orders and texts, because a poll may replace the card's
    // orders while the row is still on screen. References into the old list would then point at
    // freed memory.
    connect(row, &QPushButton::clicked, this, [this, group_orders, customer_name, order_label] {
        guarded_box(_parent, "gallery_tab", QStringLiteral("Ошибка"),
                    [&] { _on_order_group_clicked(group_orders, customer_name, order_label); });
    });
    return row;
}

// ---------------------------------------------------------------- opening an order's folder

void GalleryOrdersPanel::_on_order_group_clicked(const std::vector<Json>& group_orders, const QString& customer_name,
                                                 const QString& order_label)
{
    // The click settles on one order of the group and then either says in a box why its folder
    // cannot be opened yet, or works out the folder's path and opens it. The memories filled by
    // _apply_poll decide which of the two happens.
    if (group_orders.empty())
        return;
    std::vector<Json> ranked = group_orders;
    // A group with a canvas order and a book order opens the book's folder, whichever came first.
    // Orders of equal rank keep their order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Json& a, const Json& b) { return type_rank(lower_type(a)) < type_rank(lower_type(b)); });
    Json order = ranked.front().is_object() ? ranked.front() : Json::object();
    // An order without the field has no id to tell of; any value that is
    // no id (the empty text, null, a number) is told.
    if (!order.contains("order_id"))
        return;
    const Json raw_id = order["order_id"];
    // The boxes name the order as its row does: "Заказ 12 (Анна)".
    const QString label = order_label.isEmpty() ? QStringLiteral("Заказ ?") : order_label;
    // "Заказ" has five letters, so mid(5) keeps the rest and the lower-case word takes its place:
    // "Заказ 12 (Анна)" becomes "заказ 12 (Анна)" for use inside a sentence. The label has to
    // begin with that word.
    const QString label_in_text = QStringLiteral("заказ") + label.mid(5);
    // The check precedes the reading of the id as text, since get<std::string> throws on a value
    // of another type.
    if (!gc::is_valid_order_id(raw_id)) {
        prompt::warning(_parent, QStringLiteral("Заказ не прочитан"),
                        label + QStringLiteral(" не прочитан: сервер прислал его без действительного номера "
                                               "(order_id), поэтому его фото не копируются.\n\n"
                                               "Заказ будет скопирован, когда сервер пришлёт его правильно."));
        return;
    }
    const QString id = to_qstring(raw_id.get<std::string>());

    // An id that is not processed is in one of two situations. If it is pending, copying failed
    // and the stored reason is shown; otherwise the order is still on its way, and a failed
    // download of the client's own photos is mentioned when one is known.
    if (!_processed_orders.count(id)) {
        if (_pending_orders.count(id)) {
            // The reason says what to do about itself, when there is anything.
            QString text = QStringLiteral("Не удалось скопировать ") + label_in_text + QStringLiteral(".");
            if (const auto reason = _pending_reasons.find(id);
                reason != _pending_reasons.end() && !reason->second.isEmpty())
                text += QStringLiteral("\n\n") + reason->second;
            prompt::warning(_parent, QStringLiteral("Заказ не скопирован"), text);
        } else {
            QString text = label + QStringLiteral(" ещё не синхронизирован.\n");
            if (const auto failed = _own_photos_failed.find(id); failed != _own_photos_failed.end())
                text += failed->second + QStringLiteral("\n");
            text += QStringLiteral("Попробуйте через минуту.");
            prompt::information(_parent, QStringLiteral("Заказ в обработке"), text);
        }
        return;
    }

    // The card is asked for anew, because the row knows its orders but not its gallery. With no
    // current card, or one without a name or folder, the click ends without a box.
    const GalleryCard* card = _host.current_card();
    if (!card || card->name.isEmpty() || card->folder.isEmpty())
        return;
    const fs::path source = to_fs_path(card->folder);

    // The folder's name comes from the same rule the copier named it by,
    // with the row's customer name as the order carried it.
    order["customer_name"] = to_utf8(customer_name);
    const QString kind = lower_type(order);
    const Json& items = core::values::member(order, "items");
    const Json first_item = items.is_array() && !items.empty() && items[0].is_object() ? items[0] : Json::object();
    // A photobook folder carries the ending the copier gave it when another
    // order of the gallery has the same number and name.
    std::vector<Json> gallery_orders;
    if (const Json& listed = core::values::member(card->orders, "orders"); listed.is_array())
        for (const Json& one : listed)
            if (one.is_object())
                gallery_orders.push_back(one);
    // Looks first for the folder the copier made, and falls back to the plain name when there is
    // none. The fallback matters for the message below: it gives the box a path to name as
    // missing.
    auto book_folder = [&] {
        if (std::optional<fs::path> found = gc::order_book_folder(order, first_item, source, gallery_orders))
            return found;
        return gc::orders_path(source, {gc::kind_folder("book"), gc::book_folder_name(order, first_item)});
    };
    auto named_folder = [&](const char* of_kind) {
        return gc::orders_path(source, {gc::kind_folder(of_kind), gc::order_folder_name(order)});
    };
    std::optional<fs::path> folder;
    if (kind == QLatin1String("book"))
        folder = book_folder();
    else if (kind == QLatin1String("photo") || kind == QLatin1String("mixed"))
        folder = named_folder("photo");
    else if (kind == QLatin1String("canvas"))
        folder = named_folder("canvas");
    else
        return;
    if (!folder)
        return;
    // A mixed order may have left files under several kinds. The photo folder is tried first, then
    // the book's, then the canvas one, and the first that exists is opened. If none exists,
    // `folder` still holds the photo path, which the box then names.
    if (!is_dir(*folder) && kind == QLatin1String("mixed")) {
        for (const std::optional<fs::path>& other : {book_folder(), named_folder("canvas")})
            if (other && is_dir(*other)) {
                folder = other;
                break;
            }
    }
    const fs::path root = source / core::files::from_utf8(gc::ORDERS_ROOT_DIR);
    // Folder names are built from what the server sent. A path that leaves the orders root,
    // through ".." or a link, gets the same answer as a folder that does not exist and is not
    // opened.
    if (!is_dir(*folder) || !lies_inside(*folder, root)) {
        prompt::warning(_parent, QStringLiteral("Папка не найдена"),
                        QStringLiteral("Папка заказа не существует:\n") + to_qpath(*folder));
        return;
    }
    QString error;
    if (!gallery_orders_services().open_path(*folder, error))
        prompt::warning(_parent, QStringLiteral("Ошибка открытия"),
                        QStringLiteral("Не удалось открыть папку:\n") + error);
}

// ---------------------------------------------------------------- the poll

void GalleryOrdersPanel::_sync_all_galleries_orders()
{
    // A running poll still has its queue to work through, so a new round is skipped whole instead
    // of being added behind it. Otherwise a slow server would have rounds piling up.
    if (_poll_busy) {
        core::log_line(ORDERS_TAG, "проверка заказов ещё идёт, этот ход пропущен");
        return;
    }
    // The first card with a live gallery starts a poll at once and the following ones only join
    // the queue, which _apply_poll then empties one after another.
    for (const GalleryCard& card : _host.cards())
        if (!card.token.isEmpty())
            _sync_one_gallery(card);
}

void GalleryOrdersPanel::_sync_current_gallery_orders()
{
    const GalleryCard* card = _host.current_card();
    if (!card || card->name.isEmpty() || card->token.isEmpty())
        return;
    // The server is not asked again about a gallery known to be dead; the host is just told to
    // apply the card's state.
    if (_host.is_dead(*card)) {
        _host.apply_card_state(card->id, false, true);
        return;
    }
    _sync_one_gallery(*card);
}

// Queues the gallery and starts the queue if it is idle. A waiting entry with the same card and
// token is not added twice, but a card that got a new token is; its old entry is dropped when its
// turn comes. The folder stays empty here because it is read at the start of the poll.
void GalleryOrdersPanel::_sync_one_gallery(const GalleryCard& card)
{
    const bool queued = std::any_of(_poll_queue.begin(), _poll_queue.end(), [&](const PollTarget& target) {
        return target.card_id == card.id && target.token == card.token;
    });
    if (!queued)
        _poll_queue.push_back(PollTarget{card.id, card.name, card.token, {}});
    if (!_poll_busy)
        _start_next_poll();
}

// Starts the poll of the first queued gallery that still needs one and returns; _apply_poll calls
// it again at each of its ends, so one poll runs at a time. When the queue runs out, the busy flag
// falls and orders_poll_idle is sent.
void GalleryOrdersPanel::_start_next_poll()
{
    while (!_poll_queue.empty()) {
        PollTarget target = _poll_queue.front();
        _poll_queue.pop_front();
        // A gallery deleted, found dead or re-published since it was queued
        // is not asked about.
        const GalleryCard* card = _host.cards().find(target.card_id);
        if (!card || card->token != target.token)
            continue;
        if (_host.is_dead(*card))
            continue;
        target.folder = card->folder;
        // The other galleries of this folder share its drafts' names: their
        // orders as last fetched (in memory, else the stored cache).
        std::vector<std::pair<std::string, Json>> neighbours;
        // Without a folder there can be no shared one, so no neighbours are gathered. A card with
        // the same token is the same gallery and is left out, as is one without a token, which has
        // no orders to offer.
        if (!target.folder.isEmpty())
            for (const GalleryCard& other : _host.cards())
                if (other.id != target.card_id && !other.token.isEmpty() && other.token != target.token &&
                    other.folder == target.folder)
                    neighbours.emplace_back(to_utf8(other.token), other.orders);

        _poll_busy = true;
        // The job gets its own copy of the processed ids. The panel's set belongs to the interface
        // thread and may not be read from the pool while it changes.
        std::set<std::string> processed;
        for (const QString& id : _processed_orders)
            processed.insert(to_utf8(id));
        const gc::OrderTimeouts timeouts = gallery_orders_services().order_timeouts;
        const gc::Timeouts call_timeouts = _host.call_timeouts();
        // The job's two functions hold plain copies of the target, no QString:
        // either may be destroyed on the pool's thread, and a QString sharing
        // its text with a widget's would drop its count there while the
        // interface frees the widget (ordered by Qt's counting inside Qt, which
        // a ThreadSanitizer build cannot see).
        const std::string poll_token = to_utf8(target.token);
        const std::string folder_text = to_utf8(target.folder);
        const std::array<std::string, 3> named{to_utf8(target.card_id), to_utf8(target.name), folder_text};
        _poll_job = jobs::run(
            this, jobs::Pool::network,
            [poll_token, folder_text, processed, timeouts, call_timeouts, neighbours](const jobs::Context& ctx) {
                gc::CallOptions options;
                // The flag belongs to the job's context and lives as long as the run. stop()
                // raises it, which is how a poll in the middle of a network call learns that it
                // should end.
                options.cancel = &ctx.cancel_flag();
                options.timeouts = call_timeouts;
                return gc::poll_gallery(poll_token, core::files::from_utf8(folder_text), processed, neighbours, options,
                                        timeouts);
            },
            [this, named, poll_token](jobs::Result<gc::GalleryPoll> result) {
                const PollTarget polled{to_qstring(named[0]), to_qstring(named[1]), to_qstring(poll_token),
                                        to_qstring(named[2])};
                _apply_poll(polled, result);
            });
        return;
    }
    _poll_busy = false;
    Q_EMIT orders_poll_idle();
}

// Takes in the result of one poll. It has three ends: a failure, a dead gallery and a normal
// answer. Each of them sends orders_polled and starts the next poll; an end that left out the
// second call would leave the queue standing with the busy flag set.
void GalleryOrdersPanel::_apply_poll(const PollTarget& target, jobs::Result<gc::GalleryPoll>& result)
{
    const QString& name = target.name;
    const std::string shown_token = gc::short_token(to_utf8(target.token));
    // After a failure the card's orders and the panel's memories stay as they were, so the list
    // keeps showing the last answer. The signal says false, and the next round asks again.
    if (!result.ok()) {
        core::log_line(ORDERS_TAG, to_utf8(name) + " (" + shown_token + "): " + to_utf8(result.error_text()));
        Q_EMIT orders_polled(name, false);
        _start_next_poll();
        return;
    }
    gc::GalleryPoll& poll = result.value();
    GalleryCard* card = _host.cards().find(target.card_id);
    if (poll.dead) {
        _host.mark_dead(target.card_id, target.token);
        // A cache that cannot be cleared is ignored: the gallery has already been marked dead, and
        // the error must not keep the queue from going on.
        try {
            gc::clear_orders_cache(to_utf8(target.token));
        } catch (const std::exception&) {
        }
        core::log_line(ORDERS_TAG, to_utf8(name) + " (" + shown_token + ") — dead (404)");
        // A dead gallery is still an answer from the server, hence true.
        Q_EMIT orders_polled(name, true);
        _start_next_poll();
        return;
    }

    // If the card went while the poll ran, the answer is kept in the poll itself, so the outcomes
    // below are still recorded. In that case `cached` is poll.orders; this works because the new
    // object is complete before it is assigned over the list it was moved from.
    Json& cached = card ? card->orders : poll.orders;
    cached = Json{{"orders", std::move(poll.orders)}};
    _bytes_copied += poll.bytes_copied;
    // The list shows the current gallery: another gallery's answer leaves it
    // as it is.
    if (card && _host.current_card() == card)
        _refresh_orders_ui();

    // Records a failed copy with its reason; the two maps are written together, so an id in one is
    // in the other. An order already processed is not turned back into a pending one, and an order
    // without an id has no key to be stored under.
    auto set_pending = [this](const QString& id, const Json& entry, const QString& reason) {
        if (id.isEmpty() || _processed_orders.count(id))
            return;
        _pending_orders[id] = entry;
        _pending_reasons[id] = reason;
        _own_photos_failed.erase(id);
    };
    // With the gallery's folder gone, no order can be copied, so all those not yet processed get
    // the same reason, naming the folder. A gallery with no folder set does not come here.
    if (poll.folder_known && !poll.folder_exists) {
        const QString reason = QStringLiteral("Папка галереи не найдена: ") + target.folder +
                               QStringLiteral("\n\nПроверьте, что папка с исходниками галереи не перемещена и не "
                                              "удалена.");
        const Json& orders = cached["orders"];
        for (const Json& order : orders)
            set_pending(order_id_of(order), order, reason);
    }
    for (gc::OrderOutcome& outcome : poll.outcomes) {
        const QString id = to_qstring(outcome.id);
        // Each case removes the id from the memories of the other states, so that an order is not
        // at once pending and waiting for own photos. The click handler looks at them in turn and
        // would otherwise show an outdated reason.
        switch (outcome.state) {
        case gc::OrderOutcome::State::pending:
            set_pending(id, outcome.entry, to_qstring(outcome.reason));
            break;
        case gc::OrderOutcome::State::own_busy:
            // Copied; it waits for the client's own photos in neither set.
            _pending_orders.erase(id);
            _pending_reasons.erase(id);
            _own_photos_failed.erase(id);
            break;
        case gc::OrderOutcome::State::own_failed:
            _pending_orders.erase(id);
            _pending_reasons.erase(id);
            _own_photos_failed[id] = to_qstring(outcome.reason);
            break;
        case gc::OrderOutcome::State::processed:
            // A processed id stays so for the rest of the run unless the memory is replaced. It
            // goes along with later polls and lets a click open the folder.
            _processed_orders.insert(id);
            _pending_orders.erase(id);
            _pending_reasons.erase(id);
            _own_photos_failed.erase(id);
            break;
        }
    }
    // Sent after the memories and the list are up to date, so that a listener that looks at the
    // panel finds the new state.
    Q_EMIT orders_polled(name, true);
    _start_next_poll();
}

// ---------------------------------------------------------------- print-run layout

void GalleryOrdersPanel::_on_edit_in_indesign(const GalleryCard& listed)
{
    // Checks everything the build needs before anything is started: folders, the main template and
    // the clients' own photos. Each failed check ends with its own box. Then the build runs as a
    // job behind a dialog and ends in _build_stopped or _finish_build. A second click during a
    // build does nothing.
    if (_build_busy)
        return;
    // The card may go while the build runs: what it needs is taken now.
    const GalleryCard* card = &listed;
    const QString card_id = card->id;
    const QString name = card->name;
    // A card without a stored record gets an empty object, so the later look-ups find empty values
    // and need no case of their own.
    const Json record = _host.record_of(*card).value_or(Json::object());
    QString source = card->folder;
    if (source.isEmpty())
        source = to_qstring(string_member(record, "source_folder"));
    if (source.isEmpty()) {
        prompt::warning(_parent, QStringLiteral("Папка не найдена"), QStringLiteral("Папка галереи не найдена"));
        return;
    }
    const fs::path source_folder = to_fs_path(source);
    const fs::path tirage_dir =
        source_folder / core::files::from_utf8(gc::ORDERS_ROOT_DIR) / core::files::from_utf8(gc::TIRAGE_DIR);
    if (!is_dir(tirage_dir)) {
        prompt::warning(_parent, QStringLiteral("Нет «Тиража»"),
                        QStringLiteral("Папка «Тираж» не найдена:\n") + to_qpath(tirage_dir));
        return;
    }
    const fs::path photo_sub = source_folder / core::files::from_utf8("Фото");
    // A subfolder "Фото" is used for the photos when it exists; otherwise they are expected
    // directly in the gallery's folder.
    const fs::path photos_dir = is_dir(photo_sub) ? photo_sub : source_folder;
    const fs::path app_root = gallery_orders_services().templates_dir();
    const fs::path template_path = app_root / "template_21x21.idml";
    if (!is_file(template_path)) {
        prompt::warning(_parent, QStringLiteral("Нет шаблона"),
                        QStringLiteral("Файл шаблона не найден:\n") + to_qpath(template_path));
        return;
    }
    const fs::path out_path = tirage_dir / "result_all.idml";

    // Only this gallery's own-photo downloads hold the build back.
    QString token = card->token;
    if (token.isEmpty())
        token = to_qstring(string_member(record, "token"));
    std::set<std::string> gallery_ids;
    std::vector<Json> gallery_orders;
    if (!token.isEmpty()) {
        Json cached = card->orders;
        // The orders in memory win, and the stored cache is read just when the card has none at
        // all. A card already polled with no orders holds an empty list, not null, so an older
        // cache does not replace it.
        if (cached.is_null() && store::is_valid_token(to_utf8(token)))
            cached = gc::load_orders_cache(to_utf8(token));
        const Json& list = core::values::member(cached, "orders");
        if (list.is_array())
            for (const Json& order : list) {
                // An order without an id cannot be matched with a download and stays out of the id
                // set. It still goes into gallery_orders, which the check for doubled drafts uses.
                if (const QString id = order_id_of(order); !id.isEmpty())
                    gallery_ids.insert(to_utf8(id));
                gallery_orders.push_back(order);
            }
    }
    const std::vector<std::string> running = gc::pending_own_downloads();
    if (std::any_of(running.begin(), running.end(), [&](const std::string& id) { return gallery_ids.count(id); })) {
        prompt::information(_parent, QStringLiteral("Свои фото ещё догружаются"),
                            QStringLiteral("Фотографии покупателя ещё скачиваются в «Заказы/Книги».\n"
                                           "Подождите немного и нажмите «Собрать фотокнигу» ещё раз."));
        return;
    }
    // Catches what the check above cannot: own photos that no running download will bring, for
    // instance after a lost connection. A build now would have no files to place for those books.
    const std::vector<std::string> missing = gc::tirage_own_photos_missing(tirage_dir);
    if (!missing.empty()) {
        prompt::warning(_parent, QStringLiteral("Свои фото не готовы"),
                        QStringLiteral("В «Тираж» есть книги со своими фото, но локальные файлы ещё не готовы:\n") +
                            bullet_list(missing) + QStringLiteral("\n\nПодождите догрузки или проверьте связь."));
        return;
    }

    // Turns an absent or empty member into no value, so that the build sees an option that is not
    // set and not an empty path.
    auto optional_path = [&](const char* key) -> std::optional<fs::path> {
        const std::string value = string_member(record, key);
        if (value.empty())
            return std::nullopt;
        return core::files::from_utf8(value);
    };
    idml::PrintRunOptions options;
    options.covers_folder = optional_path("covers_folder");
    options.vignette_path = optional_path("vignette_path");
    options.vignette_folder = optional_path("vignette_folder");
    options.verbose = false;
    const fs::path cover_template = app_root / "cover.idml";
    const fs::path spread_template = app_root / "spreads.idml";
    // Unlike the main template, these two may be missing. The option then stays unset and the
    // build goes on without it.
    if (is_file(cover_template))
        options.cover_template = cover_template;
    if (is_file(spread_template))
        options.spread_template = spread_template;

    // Both flags are set before the job starts. The first turns further clicks away until the end
    // callback clears it; a stop flag left over from an earlier build would make an ordinary
    // failure look like a stop asked for by the user.
    _build_busy = true;
    _build_stop_asked = false;
    // The maximum of 0 makes Qt draw a moving bar with no percentage, until the first progress
    // report with a known total sets a real one.
    _build_dialog.open(_parent, QStringLiteral("Сборка макета из «Тиража»…"),
                       QStringLiteral("Редактировать в InDesign"), 0, QStringLiteral("Отмена"));
    // "Отмена" (Esc, the dialog's close) stops the build through its flag;
    // the dialog stays until the build has ended.
    connect(_build_dialog.dialog(), &QProgressDialog::canceled, this, [this] { request_build_stop(); });
    auto build = gallery_orders_services().build_all_books;
    _build_job = jobs::run(
        this, jobs::Pool::disk,
        [build, template_path, tirage_dir, photos_dir, out_path, options, gallery_orders](const jobs::Context& ctx) {
            // The captured options are constant inside the function, so a copy takes the stop flag
            // and the progress function. Both refer to the job's context and are valid only while
            // the job runs, which is why they are not set before it.
            idml::PrintRunOptions run = options;
            run.stop = &ctx.cancel_flag();
            run.progress = [&ctx](std::string_view stage, std::size_t done, std::size_t total) {
                ctx.progress(static_cast<qint64>(done), static_cast<qint64>(total), to_qstring(std::string(stage)));
            };
            BuildOutcome outcome;
            outcome.run = build(template_path, tirage_dir, photos_dir, out_path, run);
            // The drafts as the build took them: an order's book in twice is
            // told, and both drafts stay for the photographer to choose. The
            // package is written: a listing that fails now only goes untold.
            try {
                outcome.doubled = gc::orders_with_two_drafts(
                    gallery_orders, gc::read_tirage_drafts(idml::collect_book_files(tirage_dir)));
            } catch (const std::exception& e) {
                core::log_line("idml", "drafts not checked for doubles: " + core::files::error_text(e));
            }
            return outcome;
        },
        [this, card_id, name, out_path](jobs::Result<BuildOutcome> result) {
            // The dialog closes and the busy flag falls before a box is shown, so a waiting box
            // does not lie under the dialog or block the next build.
            _build_dialog.close();
            _build_busy = false;
            // A stop can come too late: if the build finished before it noticed the flag, the
            // result is good and is treated as a normal end. Only a stop that left no result is
            // reported as one.
            if (_build_stop_asked && !result.ok()) {
                core::log_line("idml", "stopped: " + to_utf8(result.error_text()));
                _build_stopped(name, out_path);
                return;
            }
            _finish_build(card_id, name, out_path, result);
        },
        [this](const jobs::Progress& progress) {
            // Reports already under way when the stop was asked would replace the "stopping" text
            // with a stage name, so they are dropped.
            if (_build_stop_asked)
                return;
            static const std::map<QString, QString> STAGES = {
                {QStringLiteral("books"), QStringLiteral("Чтение книг «Тиража»…")},
                {QStringLiteral("spreads"), QStringLiteral("Сборка разворотов…")},
                {QStringLiteral("package"), QStringLiteral("Запись result_all.idml…")},
            };
            if (const auto stage = STAGES.find(progress.stage); stage != STAGES.end())
                _build_dialog.set_label(stage->second);
            if (progress.total > 0) {
                // The maximum comes before the value, because Qt's progress bar ignores a value
                // outside its range. Going from 10 of 10 books to 11 of 40 spreads, the 11 would
                // be lost the other way round.
                _build_dialog.set_maximum(static_cast<int>(progress.total));
                _build_dialog.set_value(static_cast<int>(progress.done));
            }
        });
}

// May be called several times for one build: the log line and the stop happen at the first call,
// and later ones just put the stopping text up again. With no build running or no dialog open it
// does nothing.
void GalleryOrdersPanel::request_build_stop()
{
    if (!_build_busy || !_build_dialog.is_open())
        return;
    if (!_build_stop_asked) {
        _build_stop_asked = true;
        core::log_line("idml", "stop asked");
        _build_job.stop();
    }
    _build_dialog.show_stopping(QStringLiteral("Остановка…"));
}

// Called when a build failed after a stop was asked for. The sentence about the earlier package is
// added only if that file exists, and the signal reports false because there is no new layout.
void GalleryOrdersPanel::_build_stopped(const QString& name, const fs::path& out_path)
{
    // Nothing of the build is written: the drafts and an earlier package stay as they were.
    QString text = QStringLiteral("Сборка макета остановлена: result_all.idml не записан.");
    if (is_file(out_path))
        text += QStringLiteral("\nПрежний файл остался как был:\n") + to_qpath(out_path);
    text += QStringLiteral("\nКниги «Тиража» не изменены.");
    prompt::warning(_parent, QStringLiteral("Сборка макета остановлена"), text);
    Q_EMIT idml_build_finished(name, false);
}

// Ends a build that was not stopped: an error or a missing file is told and reported as false.
// Otherwise the remarks are shown, the package is opened, the gallery is marked and the signal
// reports true. The card is passed on by id, since it may have gone while the build ran.
void GalleryOrdersPanel::_finish_build(const QString& card_id, const QString& name, const fs::path& out_path,
                                       jobs::Result<BuildOutcome>& result)
{
    if (!result.ok()) {
        core::log_line("idml", "build error: " + to_utf8(result.error_text()));
        prompt::critical(_parent, QStringLiteral("Ошибка сборки IDML"),
                         QStringLiteral("Не удалось собрать IDML:\n") + result.error_text());
        Q_EMIT idml_build_finished(name, false);
        return;
    }
    // A run without an error is not taken as proof that there is a package; the file is looked for
    // before it is opened or the gallery marked.
    if (!is_file(out_path)) {
        prompt::warning(_parent, QStringLiteral("IDML не создан"),
                        QStringLiteral("Файл result_all.idml не был создан. Проверьте содержимое папки «Тираж»."));
        Q_EMIT idml_build_finished(name, false);
        return;
    }
    // What the package lacks is told before it opens.
    const BuildOutcome& outcome = result.value();
    if (const QString notes = build_notes(outcome.run, outcome.doubled); !notes.isEmpty()) {
        core::log_line("idml", "замечаний сборки: " + std::to_string(outcome.run.warnings.size()) +
                                   ", пропущено книг: " + std::to_string(outcome.run.skipped.size()) +
                                   ", заказов с двумя черновиками: " + std::to_string(outcome.doubled.size()));
        prompt::warning(_parent, QStringLiteral("Макет собран с замечаниями"), notes);
    }
    QString error;
    // A failure to open does not undo the build: the user is told, but the gallery is marked as
    // generated all the same and the signal still says true. The flag from mark_generated is used
    // for the log line alone.
    const bool opened = gallery_orders_services().open_path(out_path, error);
    if (!opened)
        prompt::warning(_parent, QStringLiteral("Ошибка открытия"),
                        QStringLiteral("IDML собран, но не удалось открыть:\n") + error);
    const bool expired = _host.mark_generated(card_id, name);
    core::log_line("idml", std::string(opened ? "сгенерировано и открыто: " : "собрано, открыть не удалось: ") +
                               core::files::to_utf8(out_path) + " (expired=" + true_false(expired) + ")");
    Q_EMIT idml_build_finished(name, true);
}

} // namespace ui
