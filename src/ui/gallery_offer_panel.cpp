// The galleries tab's offer and media: the product zone with the photobook
// price editor, the client information block, restoring a gallery's offer
// on selection and the covers, vignette and watermark actions.

#include "ui/gallery_offer_panel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/file_ops.h"
#include "core/formatters.h"
#include "core/galleries_store.h"
#include "core/log.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/gallery_create_dialog.h"
#include "ui/gallery_tab_records.h"
#include "ui/guard.h"
#include "ui/price_spin_box.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
namespace store = core::galleries_store;

namespace ui {

// Passed to setPlaceholderText on the client text field, so it shows while the field is empty and
// never reaches get_client_info(), which reads the field's own text.
const char* const CLIENT_INFO_PLACEHOLDER =
    "Например: Дорогие друзья, для фотокниги нужно выбрать 22 фото: 5 портретов и 15 других. Одно общее фото. "
    "Цена указана за фотокнигу 5 разворотов. Если вы хотите купить фотографии — сделайте два разных заказа: 1 на "
    "фотокниги, 2 на фото. Спасибо!";

using core::to_qstring;
using core::to_utf8;

namespace {

// The covers handler keeps the first 10 picks when more are chosen. The number is also written out
// in the button's tooltip, the file dialog's title and the warning, so a new limit has to be
// changed in those texts too.
constexpr int MAX_COVERS = 10;
// Upper bound of the price fields and of held_value() on restore. Both sides have to use the same
// bound, otherwise the restored book values would differ from what the spin boxes show.
constexpr double PRICE_MAX = 999999;
// Largest minimum of spreads that the spin box accepts; the restore clamps to it as well. The
// box's width is measured from the text "50 разв.", so a longer number would need a wider sample.
constexpr int BOOK_MIN_MAX = 50;

// This title does three jobs: it selects the photobook branch in _add_product_group(), it is the
// "group" written into product entries, and it is the key by which stored entries are found again.
const QString BOOKS_GROUP = QStringLiteral("Фотокниги");
const QString IMAGE_FILTER = QStringLiteral("Изображения (*.jpg *.jpeg *.png)");
const QString VIGNETTE_PLAIN_TIP =
    QStringLiteral("Загрузить готовый разворот-виньетку (2:1), одинаковый для всех книг галереи");
const QString SAVING_LABEL = QStringLiteral("Сохранение настроек галереи...");
const QString STOPPING_LABEL = QStringLiteral("Остановка…");
// The settings sent after a stopped watermark run that left marks: the user
// asked to stop, so this request is kept short.
constexpr std::chrono::milliseconds SAVE_AFTER_STOP_TIMEOUT{5000};
const QString CANCEL_TEXT = QStringLiteral("Отмена");

struct CatalogueGroup {
    // Title and label are written to the record as "group" and "size", and the restore matches
    // them literally. A changed spelling therefore leaves entries stored under the old one
    // unmatched, and their fields come back switched off.
    QString title;
    QStringList labels;
};

// The order here is the order on screen and, for the plain products, the order of the entries in
// get_selected_products(). The list is built on the first call and lives to the end of the
// program, so references to it stay valid. The label "10×15" occurs in four groups, which is why a
// product is identified by group and size together.
const std::vector<CatalogueGroup>& catalogue()
{
    static const std::vector<CatalogueGroup> groups = {
        {BOOKS_GROUP, {"21×21", "26×26", "19×27", "20×30"}},
        {QStringLiteral("Фото"), {"Электронная версия", "10×15", "15×20", "20×30", "30×45"}},
        {QStringLiteral("Фото на пластике"), {"10×15", "15×20", "20×30", "30×45"}},
        {QStringLiteral("Фото на пенокартоне"), {"10×15", "15×20", "20×30", "30×45"}},
        {QStringLiteral("Фотомагниты"), {"10×15", "15×20", "20×30", "30×45"}},
        {QStringLiteral("Холсты"), {"A5", "A4", "A3", "A2"}},
    };
    return groups;
}

// The record's text member as the panel shows it.
QString string_member(const core::Json& record, const char* key)
{
    return to_qstring(gallery_records::string_member(record, key));
}

QString short_token(const QString& token)
{
    return to_qstring(gc::short_token(to_utf8(token)));
}

// A stored value read as a number: missing, null, false, empty or zero give
// 0; numbers and numeric text are taken; anything else throws.
double read_number(const core::Json& value)
{
    if (!core::values::truthy(value))
        return 0;
    // A stored true counts as 1, so a boolean does not reach the conversion below.
    if (value.is_boolean())
        return 1;
    const std::optional<double> number = core::values::to_double(value);
    // Text that converts to infinity or to not-a-number is refused too: neither could be clamped
    // or compared sensibly later. The restore catches the exception for each product, so one bad
    // price does not stop the others.
    if (!number || !std::isfinite(*number))
        throw std::invalid_argument("не число: " + core::dump_compact(value));
    return *number;
}

// The same as a whole number: fractions cut toward zero, text must hold a
// whole number.
std::int64_t read_whole(const core::Json& value)
{
    if (!core::values::truthy(value))
        return 0;
    // The result stays 64 bits wide; the caller narrows it to int after clamping, so a huge stored
    // number cannot wrap round.
    const std::optional<std::int64_t> number = core::values::to_int(value);
    if (!number)
        throw std::invalid_argument("не целое число: " + core::dump_compact(value));
    return *number;
}

// The value a spin box with these settings holds after setValue(value).
double held_value(double value, int decimals, double minimum, double maximum)
{
    // Rounds through text first and clamps second. With 2 decimals and the range 0 to 999999,
    // 1234.567 becomes 1234.57, 1500000 becomes 999999 and -5 becomes 0. The restore uses this for
    // formats that are not on show and so have no spin box to do the rounding for them.
    return std::clamp(QString::number(value, 'f', decimals).toDouble(), minimum, maximum);
}

QString number_text(double value)
{
    // Twelve significant digits keep large prices readable in the log: 1234567.5 is printed as it
    // stands, where the default of six digits would give 1.23457e+06.
    return QString::number(value, 'g', 12);
}

// A text as a string literal for the console: single quotes, or double ones
// when it holds a single quote and no double quote; backslashes and control
// characters escaped.
QString quoted(const QString& text)
{
    // The text it's comes out in double quotes with nothing escaped. A text holding both kinds of
    // quotes stays in single quotes, and its single quotes get a backslash.
    const bool doubled = text.contains(QLatin1Char('\'')) && !text.contains(QLatin1Char('"'));
    const QChar quote = doubled ? QLatin1Char('"') : QLatin1Char('\'');
    QString out = quote;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == quote)
            out += QStringLiteral("\\") + c;
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + quote;
}

} // namespace

// ---------------------------------------------------------------- module functions

BookFormatValues _book_default_values()
{
    // The one source of a format's starting values: used when the editor is built, when an unknown
    // label is looked up and when a record is restored.
    return BookFormatValues{};
}

// Price of a book with the minimum number of spreads, rounded to whole roubles for display. Cover
// 1000, spread 150 and minimum 5 give 1000 + 150 * 5 = 1750. The product entry keeps kopecks
// instead; see _enabled_book_products().
QString _book_price_text(const BookFormatValues& values)
{
    // A minimum of 0 is priced as one spread, so the text does not shrink to the cover alone.
    const int min = values.min == 0 ? 1 : values.min;
    // Halves go to the even neighbour (the default rounding mode).
    const double total = std::nearbyint(values.cover + values.spread * min);
    return core::to_qstring(core::formatters::group_digits(static_cast<std::int64_t>(total)));
}

// ---------------------------------------------------------------- the panel

GalleryOfferPanel::GalleryOfferPanel(QWidget* parent, GalleryOfferHost host)
    : QObject(parent), _parent(parent), _host(std::move(host))
{}

// The workers are children of this object, and QObject's own destructor deletes children after
// this body and after the panel's members are gone. Stopping and waiting here makes sure no job is
// still running by then.
GalleryOfferPanel::~GalleryOfferPanel()
{
    stop_workers();
}

// Raises all the flags before the first wait, so the jobs wind down side by side and the total
// wait is close to that of the slowest one. The wait has no time limit and blocks the calling
// thread. A stopped worker reports nothing more, so no box appears; request_stop() is the variant
// that lets each action finish its report.
void GalleryOfferPanel::stop_workers()
{
    for (const QPointer<MediaWorker>& worker : _media_workers)
        if (worker)
            worker->stop();
    for (const QPointer<MediaWorker>& worker : _media_workers)
        if (worker)
            worker->wait();
}

// An open progress dialog is the mark of a running action. It stays open through both the upload
// and the settings update that follows, and each ending closes it before the buttons are
// refreshed, so it also covers the time between the two jobs.
bool GalleryOfferPanel::media_running() const
{
    return _covers_progress.is_open() || _vignette_progress.is_open() || _watermark_progress.is_open();
}

// ---------------------------------------------------------------- products zone

QWidget* GalleryOfferPanel::_build_products_zone()
{
    auto* zone = new QWidget();
    auto* layout = new QVBoxLayout(zone);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("Товары"));
    style::apply_label_class(title, QStringLiteral("title"));
    layout->addWidget(title);
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::StyledPanel);
    products_content = new QWidget();
    products_layout = new QVBoxLayout(products_content);
    products_layout->setContentsMargins(8, 8, 8, 8);
    products_layout->setSpacing(4);
    // Needs products_layout, which _add_product_group() appends to. The stretch goes in after the
    // groups so that they stay packed at the top when the area is taller than its content.
    _build_products();
    products_layout->addStretch(1);
    scroll->setWidget(products_content);
    layout->addWidget(scroll, 1);
    return zone;
}

void GalleryOfferPanel::_build_products()
{
    for (const CatalogueGroup& group : catalogue())
        _add_product_group(group.title, group.labels);
}

// Builds one collapsible group. The photobook group gets the price editor and the two upload
// buttons; each other group gets a row with a check box and a price for each label. The header
// starts checked with the arrow down, matching the body, which is visible from the start.
void GalleryOfferPanel::_add_product_group(const QString& title, const QStringList& labels)
{
    auto* group = new QWidget();
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* header = new QToolButton();
    header->setText(title);
    header->setCheckable(true);
    header->setChecked(true);
    header->setArrowType(Qt::DownArrow);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setCursor(Qt::PointingHandCursor);
    header->setStyleSheet(QString::fromUtf8(COLLAPSE_HEADER_QSS));
    layout->addWidget(header);
    auto* body = new QWidget();
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(12, 0, 0, 0);
    body_layout->setSpacing(3);

    if (title == BOOKS_GROUP) {
        _build_book_prices(body_layout, title, labels);
        _covers_btn = new QPushButton(QStringLiteral("🖼 Загрузить обложки"));
        _covers_btn->setToolTip(QStringLiteral("Загрузить изображения обложек фотокниг (до 10 файлов)"));
        _covers_btn->setCursor(Qt::PointingHandCursor);
        _covers_btn->setEnabled(false);
        connect(_covers_btn, &QPushButton::clicked, this,
                [this] { guarded("covers", [&] { _on_upload_covers_clicked(); }); });
        body_layout->addWidget(_covers_btn);
        _vignette_btn = new QPushButton(QStringLiteral("🖼 Загрузить виньетку"));
        _vignette_btn->setToolTip(VIGNETTE_PLAIN_TIP);
        _vignette_btn->setCursor(Qt::PointingHandCursor);
        _vignette_btn->setEnabled(false);
        connect(_vignette_btn, &QPushButton::clicked, this,
                [this] { guarded("vignette", [&] { _on_upload_vignette_clicked(); }); });
        body_layout->addWidget(_vignette_btn);
        // Called once both buttons exist: it replaces their initial disabled state with the one
        // that follows from the formats' values.
        _update_covers_btn_state();
    } else {
        for (const QString& label : labels) {
            auto* row = new QHBoxLayout();
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(6);
            auto* check = new QCheckBox(label);
            row->addWidget(check);
            row->addStretch(1);
            auto* price = new PriceSpinBox();
            price->setRange(0, PRICE_MAX);
            price->setDecimals(2);
            price->setSingleStep(10);
            price->setSuffix(QStringLiteral(" ₽"));
            price->setValue(0);
            price->setFixedWidth(100);
            // Disabled to match the unchecked box. From then on the toggled connection below keeps
            // the two in step, including when the restore sets the box from code, so that code
            // does not touch the enabled state itself.
            price->setEnabled(false);
            price->setStyleSheet(QString::fromUtf8(PRICE_SPIN_QSS));
            row->addWidget(price);
            connect(check, &QCheckBox::toggled, price, &QWidget::setEnabled);
            body_layout->addLayout(row);
            // Holds plain pointers: the widgets belong to the Qt tree of the panel's zone.
            // get_selected_products() and the restore walk this list, so a row that is not added
            // here would be neither saved nor restored.
            _product_fields.push_back(ProductField{title, label, check, price});
        }
    }

    layout->addWidget(body);
    // The body is the connection's context, so the lambda is dropped together with it. The header
    // it captures sits in the same group widget.
    connect(header, &QToolButton::toggled, body, [body, header](bool expanded) {
        body->setVisible(expanded);
        header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    });
    products_layout->addWidget(group);
}

// Photobook formats come first, then the checked plain products in catalogue order. A checked
// product is included even at price 0, and one that is not checked is left out altogether,
// whatever its price field holds. An absent entry is what the restore reads as "not on sale".
core::Json GalleryOfferPanel::get_selected_products() const
{
    core::Json products = _enabled_book_products();
    for (const ProductField& field : _product_fields) {
        if (!field.check->isChecked())
            continue;
        core::Json entry = core::Json::object();
        entry["group"] = to_utf8(field.group);
        entry["size"] = to_utf8(field.size);
        entry["price"] = field.price->value();
        products.push_back(entry);
    }
    return products;
}

// Common set-up of the cover and spread fields. The field starts disabled, and
// _sync_book_price_widgets() enables it when the shown format is on sale. It is returned without a
// parent; the caller has to put it into a layout.
QDoubleSpinBox* GalleryOfferPanel::_make_money_spin(const QString& tooltip)
{
    auto* spin = new PriceSpinBox();
    spin->setRange(0, PRICE_MAX);
    spin->setDecimals(2);
    spin->setSingleStep(100);
    spin->setSuffix(QStringLiteral(" ₽"));
    spin->setValue(0);
    const QFontMetrics metrics(spin->font());
    // The width is measured from a sample price in the field's own font, so it follows the font
    // size instead of being a fixed number of pixels as in the plain product rows.
    spin->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("99 999,99 ₽")) + 36);
    spin->setMinimumHeight(metrics.height() + 12);
    spin->setEnabled(false);
    spin->setStyleSheet(QString::fromUtf8(PRICE_SPIN_QSS));
    spin->setToolTip(tooltip);
    return spin;
}

// ---------------------------------------------------------------- photobook price editor

void GalleryOfferPanel::_build_book_prices(QVBoxLayout* body_layout, const QString& title, const QStringList& labels)
{
    // One set of widgets edits all the formats: _book_values holds the values of each, and the
    // widgets show those of the format selected in the combo. _book_order keeps the labels in
    // catalogue order for the summary, the saved products and the restore.
    _book_title = title;
    _book_order = labels;
    _book_values.clear();
    for (const QString& label : labels)
        _book_values[label] = _book_default_values();

    auto* format_row = new QHBoxLayout();
    format_row->setContentsMargins(0, 0, 0, 0);
    format_row->setSpacing(6);
    format_row->addWidget(new QLabel(QStringLiteral("Формат")));
    _book_combo = new QComboBox();
    // The label is stored as item data too, because _book_current_format() identifies the format
    // by the data and not by the displayed text.
    for (const QString& label : labels)
        _book_combo->addItem(label, label);
    _book_combo->setToolTip(QStringLiteral("Формат фотокниги"));
    format_row->addWidget(_book_combo, 1);
    _book_enabled = new QCheckBox(QStringLiteral("продаём"));
    _book_enabled->setToolTip(QStringLiteral("Предлагать этот формат покупателю"));
    format_row->addWidget(_book_enabled);
    body_layout->addLayout(format_row);

    _book_current_label = new QLabel(QStringLiteral("= 0 ₽"));
    _book_current_label->setStyleSheet(QString::fromUtf8(BOOK_PRICE_LABEL_QSS));

    auto* price_row = new QHBoxLayout();
    price_row->setContentsMargins(0, 0, 0, 0);
    price_row->setSpacing(4);
    price_row->addWidget(new QLabel(QStringLiteral("обл.")));
    _book_cover = _make_money_spin(QStringLiteral("Цена обложки, ₽"));
    price_row->addWidget(_book_cover);
    price_row->addWidget(new QLabel(QStringLiteral("разв.")));
    _book_spread = _make_money_spin(QStringLiteral("Цена одного разворота, ₽"));
    price_row->addWidget(_book_spread);
    price_row->addStretch(1);
    body_layout->addLayout(price_row);

    auto* min_row = new QHBoxLayout();
    min_row->setContentsMargins(0, 0, 0, 0);
    min_row->setSpacing(4);
    min_row->addWidget(new QLabel(QStringLiteral("мин.")));
    _book_min = new QSpinBox();
    _book_min->setRange(1, BOOK_MIN_MAX);
    _book_min->setValue(DEFAULT_BOOK_MIN_SPREADS);
    _book_min->setSuffix(QStringLiteral(" разв."));
    _book_min->setStyleSheet(QString::fromUtf8(PRICE_SPIN_QSS));
    const QFontMetrics metrics(_book_min->font());
    _book_min->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("50 разв.")) + 40);
    _book_min->setMinimumHeight(metrics.height() + 12);
    _book_min->setToolTip(QStringLiteral("Минимум оплачиваемых разворотов"));
    min_row->addWidget(_book_min);
    min_row->addStretch(1);
    body_layout->addLayout(min_row);

    body_layout->addWidget(_book_current_label);
    _book_summary = new QLabel();
    _book_summary->setWordWrap(true);
    _book_summary->setStyleSheet(QString::fromUtf8(BOOK_SUMMARY_QSS));
    body_layout->addWidget(_book_summary);

    // Connected after the combo is filled and all the fields exist. Adding the first item moves
    // the current index from -1 to 0, and a handler connected earlier would have run on widgets
    // not yet created. The direct call at the end then loads the first format.
    connect(_book_combo, &QComboBox::currentIndexChanged, this,
            [this] { guarded("books", [&] { _on_book_format_changed(); }); });
    // One handler serves cover, spread and minimum, since it copies all three fields into the
    // values each time.
    auto value_changed = [this] { guarded("books", [&] { _on_book_value_changed(); }); };
    connect(_book_cover, &QDoubleSpinBox::valueChanged, this, value_changed);
    connect(_book_spread, &QDoubleSpinBox::valueChanged, this, value_changed);
    connect(_book_min, &QSpinBox::valueChanged, this, value_changed);
    connect(_book_enabled, &QCheckBox::toggled, this,
            [this](bool checked) { guarded("books", [&] { _on_book_enabled_changed(checked); }); });
    _on_book_format_changed();
}

// Creates the entry with default values when the label is unknown, so callers can write through
// the reference. Code that must not add entries, such as the summary and the saved products, uses
// find() instead.
BookFormatValues& GalleryOfferPanel::_book_values_of(const QString& label)
{
    auto it = _book_values.find(label);
    if (it == _book_values.end())
        it = _book_values.emplace(label, _book_default_values()).first;
    return it->second;
}

// Falls back to the first label when the combo is absent or its current item carries no data; with
// no formats at all the result is an empty string.
QString GalleryOfferPanel::_book_current_format() const
{
    if (_book_combo) {
        const QString item = _book_combo->currentData().toString();
        if (!item.isEmpty())
            return item;
    }
    return _book_order.isEmpty() ? QString() : _book_order.first();
}

// Loads the selected format's values into the shared widgets. It is called when the combo changes,
// at the end of the build and after a restore, where the values change under an unchanged
// selection.
void GalleryOfferPanel::_on_book_format_changed()
{
    if (!_book_combo)
        return;
    const BookFormatValues& values = _book_values_of(_book_current_format());
    {
        // Without the blockers the first setValue() would run _on_book_value_changed(), which
        // copies all three fields. Going from a format with spread price 100 to one with 200,
        // setting the cover would write the old 100 into the new format, and since values refers
        // to that same entry, the next line would then load 100.
        const QSignalBlocker cover(_book_cover);
        const QSignalBlocker spread(_book_spread);
        const QSignalBlocker min(_book_min);
        const QSignalBlocker enabled(_book_enabled);
        _book_cover->setValue(values.cover);
        _book_spread->setValue(values.spread);
        _book_min->setValue(std::max(1, values.min));
        _book_enabled->setChecked(values.enabled);
    }
    // The blocked check box signal does not reach _on_book_enabled_changed(), so the enabled state
    // and the labels are brought up to date by hand.
    _sync_book_price_widgets();
    _refresh_book_price_labels();
}

// Writes the fields back to the format selected in the combo. This is right only while the fields
// show that format, which _on_book_format_changed() ensures by loading them with signals blocked.
void GalleryOfferPanel::_on_book_value_changed()
{
    if (!_book_combo)
        return;
    BookFormatValues& values = _book_values_of(_book_current_format());
    values.cover = _book_cover->value();
    values.spread = _book_spread->value();
    values.min = _book_min->value();
    _refresh_book_price_labels();
}

// Keeps the format's prices when it is taken off sale, so ticking the box again brings them back.
// The upload buttons depend on whether some format is on sale, hence the extra update at the end.
void GalleryOfferPanel::_on_book_enabled_changed(bool checked)
{
    if (!_book_combo)
        return;
    _book_values_of(_book_current_format()).enabled = checked;
    _sync_book_price_widgets();
    _refresh_book_price_labels();
    _update_covers_btn_state();
}

void GalleryOfferPanel::_sync_book_price_widgets()
{
    if (!_book_enabled)
        return;
    const bool on = _book_enabled->isChecked();
    _book_cover->setEnabled(on);
    _book_spread->setEnabled(on);
    _book_min->setEnabled(on);
}

// Updates two texts: the price of the selected format, shown even when it is not on sale, and the
// summary of the formats on sale. The summary follows _book_order, so its order does not depend on
// how _book_values is sorted.
void GalleryOfferPanel::_refresh_book_price_labels()
{
    if (!_book_combo)
        return;
    const BookFormatValues& current = _book_values_of(_book_current_format());
    _book_current_label->setText(QStringLiteral("= ") + _book_price_text(current) + QStringLiteral(" ₽ за ") +
                                 QString::number(current.min) + QStringLiteral(" разв."));
    QStringList parts;
    for (const QString& label : _book_order) {
        const auto it = _book_values.find(label);
        if (it != _book_values.end() && it->second.enabled)
            parts << label + QStringLiteral(" — ") + _book_price_text(it->second) + QStringLiteral(" ₽");
    }
    _book_summary->setText(parts.isEmpty() ? QStringLiteral("Форматы не выбраны — отметьте «продаём»")
                                           : QStringLiteral("Включено: ") + parts.join(QStringLiteral(" · ")));
}

// Each entry carries the price parts and the price of the smallest book, so a reader that knows
// only "price" still gets a usable sum. The restore goes the other way: it takes the parts when
// present and "price" only when both are missing.
core::Json GalleryOfferPanel::_enabled_book_products() const
{
    core::Json entries = core::Json::array();
    const QString group = _book_title.isEmpty() ? BOOKS_GROUP : _book_title;
    for (const QString& label : _book_order) {
        const auto it = _book_values.find(label);
        if (it == _book_values.end() || !it->second.enabled)
            continue;
        const BookFormatValues& values = it->second;
        const int min = std::max(1, values.min);
        core::Json entry = core::Json::object();
        entry["group"] = to_utf8(group);
        entry["size"] = to_utf8(label);
        entry["cover_price"] = values.cover;
        entry["spread_price"] = values.spread;
        entry["min_spreads"] = min;
        // Rounds to kopecks, which removes the tail left by binary fractions. Cover 999.99, spread
        // 150.5 and minimum 5 give 999.99 + 752.5 = 1752.49.
        entry["price"] = std::round((values.cover + values.spread * min) * 100.0) / 100.0;
        entries.push_back(entry);
    }
    return entries;
}

// Covers and the vignette go with photobooks, so both buttons depend on at least one format being
// on sale. It has to be called by hand after a restore, because the check box signal is blocked
// there.
void GalleryOfferPanel::_update_covers_btn_state()
{
    const bool on_sale =
        std::any_of(_book_values.begin(), _book_values.end(), [](const auto& entry) { return entry.second.enabled; });
    if (_covers_btn)
        _covers_btn->setEnabled(on_sale);
    if (_vignette_btn)
        _vignette_btn->setEnabled(on_sale);
    _update_vignette_btn_state();
}

// ---------------------------------------------------------------- client information

QWidget* GalleryOfferPanel::_build_client_info_zone()
{
    auto* zone = new QWidget();
    auto* layout = new QVBoxLayout(zone);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    client_info_toggle = new QToolButton();
    client_info_toggle->setText(QStringLiteral("Информация для клиентов"));
    client_info_toggle->setCheckable(true);
    client_info_toggle->setChecked(false);
    client_info_toggle->setArrowType(Qt::RightArrow);
    client_info_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    client_info_toggle->setCursor(Qt::PointingHandCursor);
    client_info_toggle->setStyleSheet(QString::fromUtf8(COLLAPSE_HEADER_QSS));
    // clicked comes from the user's press and not from setChecked(), so code that changes the
    // check state has to show or hide the field and turn the arrow itself.
    connect(client_info_toggle, &QToolButton::clicked, this,
            [this] { guarded("client_info", [&] { _on_client_info_toggled(); }); });
    layout->addWidget(client_info_toggle);
    client_info_edit = new QTextEdit();
    // Pasted text loses its formatting. The field is read with toPlainText() and restored with
    // setPlainText(), so formatting would not survive anyway.
    client_info_edit->setAcceptRichText(false);
    client_info_edit->setPlaceholderText(QString::fromUtf8(CLIENT_INFO_PLACEHOLDER));
    client_info_edit->setMinimumHeight(100);
    client_info_edit->setLineWrapMode(QTextEdit::WidgetWidth);
    client_info_edit->hide();
    layout->addWidget(client_info_edit);
    return zone;
}

void GalleryOfferPanel::_on_client_info_toggled()
{
    const bool open = client_info_toggle->isChecked();
    client_info_edit->setVisible(open);
    client_info_toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
}

QString GalleryOfferPanel::get_client_info() const
{
    return client_info_edit ? client_info_edit->toPlainText() : QString();
}

// ---------------------------------------------------------------- restoring the offer

void GalleryOfferPanel::_restore_gallery_settings(const GalleryCard* card, const core::Json* offer)
{
    // Fills the whole panel from one record. A given offer takes precedence over the card's stored
    // record; with neither, the null value below makes each lookup find nothing and the fields go
    // to their defaults. The card may therefore be null.
    const QString name = card ? card->name : QString();
    std::optional<core::Json> record;
    if (offer)
        record = *offer;
    else if (card)
        record = _host.record_of(*card);
    const core::Json none;
    // The lookup table below keeps pointers into this value. record and none are locals that live
    // to the end of the method, and neither may be changed while the table is in use.
    const core::Json& stored = record ? *record : none;

    // Client information.
    const core::Json& info = core::values::member(stored, "client_info");
    if (!core::values::truthy(info)) {
        client_info_edit->setPlainText(QString());
    } else if (info.is_string()) {
        client_info_edit->setPlainText(to_qstring(info.get<std::string>()));
    } else {
        core::log_line("restore_settings",
                       "client_info: не текст: " + core::dump_compact(info).substr(0, 80) + ", поле не изменено");
    }

    // Stored products by (group, size); a later entry wins.
    std::map<std::pair<QString, QString>, const core::Json*> lookup;
    // Entries that are not objects, or whose group or size is not text, are skipped one by one;
    // the rest are still restored.
    const core::Json& products = core::values::member(stored, "products");
    if (products.is_array())
        for (const core::Json& entry : products) {
            if (!entry.is_object())
                continue;
            const core::Json& group = core::values::member(entry, "group");
            const core::Json& size = core::values::member(entry, "size");
            if (!group.is_string() || !size.is_string())
                continue;
            lookup[{to_qstring(group.get<std::string>()), to_qstring(size.get<std::string>())}] = &entry;
        }
    auto find = [&](const QString& group, const QString& size) -> const core::Json* {
        const auto it = lookup.find({group, size});
        return it == lookup.end() ? nullptr : it->second;
    };

    // What a field cannot hold is restored as the field holds it; noted once.
    QStringList adjusted;
    // Compares exactly, so a stored 150.5 that the field holds unchanged adds nothing, while
    // 1234.567 is noted as 1234.567 → 1234.57. The notes are collected and written as one line at
    // the end.
    auto note = [&](const QString& what, double from, double to) {
        if (from != to)
            adjusted << QStringLiteral("%1 %2 → %3").arg(what, number_text(from), number_text(to));
    };

    for (const QString& label : _book_order) {
        // Starts from the defaults for each format, so a format missing from the record does not
        // keep the values of the gallery shown before.
        BookFormatValues values = _book_default_values();
        if (const core::Json* entry = find(_book_title, label)) {
            try {
                // Set before the prices are read: an entry means the format is on sale even if a
                // price is unreadable. When a read throws, the values read so far stay and the
                // others keep their defaults.
                values.enabled = true;
                const core::Json& cover = core::values::member(*entry, "cover_price");
                const core::Json& spread = core::values::member(*entry, "spread_price");
                // An entry with neither part has one price for the whole book. It goes into the
                // cover: "price" 2500 gives cover 2500, while the spread price and the minimum
                // keep their defaults. If just one part is missing, it reads as 0.
                if (cover.is_null() && spread.is_null()) {
                    values.cover = read_number(core::values::member(*entry, "price"));
                } else {
                    values.cover = read_number(cover);
                    values.spread = read_number(spread);
                    const std::int64_t min = read_whole(core::values::member(*entry, "min_spreads"));
                    // Clamped while still 64 bits wide, so the cast to int cannot overflow. The
                    // upper bound is far above the field's own limit on purpose of the note: a
                    // stored 200 arrives here as 200, is cut to 50 below and is logged as 200 →
                    // 50. A missing or zero minimum becomes the default.
                    values.min = static_cast<int>(
                        std::clamp<std::int64_t>(min == 0 ? DEFAULT_BOOK_MIN_SPREADS : min, 1, 1000000));
                }
            } catch (const std::exception& e) {
                core::log_line("restore_settings", "book price: " + to_utf8(label) + ": " + e.what());
            }
            // Formats not selected in the combo never pass through the spin boxes, yet their
            // values are saved from _book_values. Applying the fields' rounding and limits here
            // makes a format give the same product entry whether or not the user opens it.
            const double cover = held_value(values.cover, 2, 0, PRICE_MAX);
            const double spread = held_value(values.spread, 2, 0, PRICE_MAX);
            const int min = std::clamp(values.min, 1, BOOK_MIN_MAX);
            note(label + QStringLiteral(" обложка"), values.cover, cover);
            note(label + QStringLiteral(" разворот"), values.spread, spread);
            note(label + QStringLiteral(" минимум"), values.min, min);
            values.cover = cover;
            values.spread = spread;
            values.min = min;
        }
        _book_values[label] = values;
    }
    // Shows the new values of the format selected in the combo. It blocks the check box signal, so
    // the upload buttons are updated by the separate call that follows.
    _on_book_format_changed();
    _update_covers_btn_state();

    // The card's own watermark text: as typed for it in this run, else the
    // text its marks carry.
    if (watermark_edit) {
        QString mark;
        // Text typed for this card wins over the stored mark, even when it is empty, so a cleared
        // field stays cleared when the user comes back to the card. Without a card the end
        // iterator is used, which takes neither branch and leaves the field empty.
        if (const auto typed = card ? _watermark_texts.find(card->id) : _watermark_texts.end();
            typed != _watermark_texts.end())
            mark = typed->second;
        else if (card)
            mark =
                string_member(card->id.isEmpty() ? stored : _host.record_of(*card).value_or(core::Json()), "watermark");
        // A textChanged signal here would store the restored mark as text typed for the current
        // card, and it would then hide later changes of the record. With the signal blocked, the
        // button has to be updated by hand.
        const QSignalBlocker blocker(watermark_edit);
        watermark_edit->setText(mark);
        _update_watermark_btn_state();
    }

    for (const ProductField& field : _product_fields) {
        const core::Json* entry = find(field.group, field.size);
        if (!entry) {
            // A product absent from the record is switched off and its price cleared, so nothing
            // of the previous gallery remains in the row.
            field.check->setChecked(false);
            field.price->setValue(0);
            continue;
        }
        field.check->setChecked(true);
        double price = 0;
        try {
            price = read_number(core::values::member(*entry, "price"));
        } catch (const std::exception&) {
            // An unreadable price leaves the product checked at 0, and nothing is logged for it
            // here, unlike with the photobook formats.
            price = 0;
        }
        // The field rounds and limits the value itself; the next line reads it back to see whether
        // it changed.
        field.price->setValue(price);
        note(field.group + QLatin1Char(' ') + field.size, price, field.price->value());
    }

    if (!adjusted.isEmpty())
        core::log_line("restore_settings",
                       to_utf8(name) + ": значения приведены к полям: " + to_utf8(adjusted.join(QStringLiteral("; "))));
}

// ---------------------------------------------------------------- media actions: the one flow

namespace {

// The texts of one media action; the flow is the same for all three.
struct MediaTexts {
    // Also the source name under which the record update is made in _store_media(), so one tag
    // ties together the log lines, the update and the signal.
    const char* tag; // console tag and media_finished's kind
    const char* progress_title;
    const char* progress_label;
    const char* not_published; // the box text when the gallery has no token
    const char* failed_title;
    // Filled with the two-argument form of arg(), which replaces both marks in one pass, so a
    // gallery name that itself contains "%2" is not filled in again.
    const char* failed_text;  // "%1" the gallery, "%2" the error
    // The error is appended to the end of this text, so it has to finish with a colon and a line
    // break instead of a place mark.
    const char* unsaved_text; // the media are in storage, the settings PUT failed; the error follows
    const char* done_title;
    // Without a token at the end the media keys are still stored and the
    // action counts as done (the watermark is burnt in already).
    bool done_without_token;
    // Success sets the sync indicator to "synced".
    bool marks_synced;
    // The box after "Отмена": its title and what was left.
    const char* stopped_title;
    // For covers and the vignette this is the text used when the storage took nothing; otherwise a
    // more detailed one replaces it. For the watermark it is the first line, and the counts are
    // added after it.
    const char* stopped_text;
};

// Maps a kind to its constant texts. The tables are static, so the reference and the tag pointer
// can be kept by code that runs after the call.
const MediaTexts& media_texts(GalleryOfferPanel::MediaKind kind)
{
    static const MediaTexts COVERS{
        "covers",
        "Загрузка обложек",
        "Загрузка обложек...",
        "Сначала опубликуйте галерею (кнопка «Поделиться»), затем загружайте обложки.",
        "Ошибка загрузки обложек",
        "Не удалось загрузить обложки для «%1»:\n%2",
        "Обложки загружены в S3, но не удалось обновить meta.json:\n",
        "Обложки загружены",
        false,
        false,
        "Загрузка обложек остановлена",
        "Загрузка обложек остановлена: обложки галереи остались прежними.",
    };
    static const MediaTexts VIGNETTE{
        "vignette",
        "Загрузка виньетки",
        "Загрузка виньетки...",
        "Сначала опубликуйте галерею (кнопка «Поделиться»), затем загружайте виньетку.",
        "Ошибка загрузки виньетки",
        "Не удалось загрузить виньетку для «%1»:\n%2",
        "Виньетка загружена в S3, но не удалось обновить meta.json:\n",
        "Виньетка загружена",
        false,
        false,
        "Загрузка виньетки остановлена",
        "Загрузка виньетки остановлена: виньетка галереи осталась прежней.",
    };
    static const MediaTexts WATERMARK{
        "watermark",
        "Вотермарк",
        "Наложение вотермарка...",
        "Сначала опубликуйте галерею (кнопка «Поделиться»).",
        "Ошибка вотермарка",
        "Не удалось наложить вотермарк для «%1»:\n%2",
        "Вотермарк наложен, но не удалось сохранить текст в meta.json:\n",
        "Вотермарк применён",
        true,
        true,
        "Вотермарк остановлен",
        "Вотермарк остановлен.",
    };
    // The watermark leaves the switch by break and is returned after it, so the function has a
    // return value on each path. The other switches over the kind are built the same way.
    switch (kind) {
    case GalleryOfferPanel::MediaKind::covers:
        return COVERS;
    case GalleryOfferPanel::MediaKind::vignette:
        return VIGNETTE;
    case GalleryOfferPanel::MediaKind::watermark:
        break;
    }
    return WATERMARK;
}

QString text_of(const char* text)
{
    return QString::fromUtf8(text);
}

// Photo names one to a line, each after "• ".
QString name_lines(const QStringList& names)
{
    QStringList lines;
    for (const QString& name : names)
        lines << QStringLiteral("• ") + name;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString GalleryOfferPanel::media_kind_text(MediaKind kind)
{
    return text_of(media_texts(kind).tag);
}

// Takes a copy of everything an action needs at the moment of the click. The upload can last while
// the user edits fields or selects another gallery, and the later steps read this copy instead of
// the panel. The client text and the products come from the widgets and not from the card, so the
// card passed in has to be the one on show.
GalleryOffer GalleryOfferPanel::take_offer(const GalleryCard& card) const
{
    GalleryOffer offer;
    offer.card_id = card.id;
    offer.name = card.name;
    offer.token = card.token;
    offer.record_token = card.record_token;
    offer.by_name = card.by_name;
    // A card without its own thumbnail name uses the gallery's name for the local thumbnails.
    offer.thumbs_name = card.thumbs_name.isEmpty() ? card.name : card.thumbs_name;
    offer.identity = gc::client_identity();
    const core::Json record = _host.record_of(card).value_or(core::Json::object());
    // A missing or unreadable number of days reads as 0, and 0 or a negative number is then
    // replaced by the default term, so the offer always carries a positive one.
    offer.days = static_cast<int>(core::values::to_int_or(core::values::member(record, "days"), 0));
    if (offer.days <= 0)
        offer.days = DEFAULT_GALLERY_DAYS;
    offer.source_folder = card.folder;
    // The folder set on the card comes first; the record's is used only when the card has none.
    if (offer.source_folder.isEmpty())
        offer.source_folder = string_member(record, "source_folder");
    _host.trace("get_client_info");
    offer.client_info = get_client_info();
    _host.trace("get_selected_products");
    offer.products = get_selected_products();
    return offer;
}

StepDialog& GalleryOfferPanel::_media_dialog(MediaKind kind)
{
    switch (kind) {
    case MediaKind::covers:
        return _covers_progress;
    case MediaKind::vignette:
        return _vignette_progress;
    case MediaKind::watermark:
        break;
    }
    return _watermark_progress;
}

const StepDialog& GalleryOfferPanel::media_progress(MediaKind kind) const
{
    // The cast lets one switch serve both forms. _media_dialog() changes nothing, and the caller
    // gets a const reference.
    return const_cast<GalleryOfferPanel*>(this)->_media_dialog(kind);
}

// Gives the latest worker of the kind. It can be null: the members are guarded pointers that empty
// themselves once the worker is deleted, so each caller checks.
MediaWorker* GalleryOfferPanel::media_worker(MediaKind kind) const
{
    switch (kind) {
    case MediaKind::covers:
        return _covers_worker.data();
    case MediaKind::vignette:
        return _vignette_worker.data();
    case MediaKind::watermark:
        break;
    }
    return _watermark_worker.data();
}

QPushButton* GalleryOfferPanel::_media_button(MediaKind kind) const
{
    switch (kind) {
    case MediaKind::covers:
        return _covers_btn;
    case MediaKind::vignette:
        return _vignette_btn;
    case MediaKind::watermark:
        break;
    }
    return watermark_btn;
}

// Runs when the next action starts, not when one ends. Until then a finished worker stays alive,
// so its results can still be read, such as the photos marked before a failure.
void GalleryOfferPanel::_delete_finished_media_workers()
{
    auto done = std::remove_if(_media_workers.begin(), _media_workers.end(), [](const QPointer<MediaWorker>& w) {
        if (!w)
            return true;
        // Both conditions are needed: a stopped worker may count as finished while its job is
        // still winding down, and deleting it then would block the interface thread in its
        // destructor.
        if (!w->is_finished() || w->is_running())
            return false;
        // Deleted through the event loop instead of at once, so a worker is not destroyed while
        // one of its own signals is still being handled.
        w->deleteLater();
        return true;
    });
    _media_workers.erase(done, _media_workers.end());
}

// The common check before any media action: a card must be selected and must have a token, which
// is how a published gallery is recognised here. Each refusal shows its own box and returns null,
// so the caller just returns.
GalleryCard* GalleryOfferPanel::_media_card(MediaKind kind)
{
    GalleryCard* card = _host.current_card();
    if (!card || card->name.trimmed().isEmpty()) {
        prompt::warning(_parent, QStringLiteral("Галерея не выбрана"),
                        QStringLiteral("Сначала выберите галерею в списке слева."));
        return nullptr;
    }
    if (card->token.isEmpty()) {
        prompt::warning(_parent, QStringLiteral("Галерея не опубликована"), text_of(media_texts(kind).not_published));
        return nullptr;
    }
    return card;
}

// Writes to the gallery of the click, taken from the saved offer, so the result does not land in
// whichever gallery is on show when the job ends.
void GalleryOfferPanel::_store_media(MediaKind kind, const core::Json& changes)
{
    const GalleryOffer& offer = _media_offers[kind];
    _host.update_record(media_texts(kind).tag, offer, changes);
}

// Prepares the action but does not start the worker. The caller connects finished_ok to its own
// handler and calls start() after this returns, so that all connections are in place before the
// job runs. A maximum of 0 is given when the number of steps is not yet known; the first progress
// report then sets it.
void GalleryOfferPanel::_start_media(MediaKind kind, MediaWorker* worker, int maximum, const GalleryOffer& offer)
{
    const MediaTexts& texts = media_texts(kind);
    _delete_finished_media_workers();
    // Has to be set before any signal arrives: the handlers find the gallery's name, token and
    // settings here by kind. The entry is replaced by the next action of the same kind.
    _media_offers[kind] = offer;
    _media_dialog(kind).open(_parent, text_of(texts.progress_label), text_of(texts.progress_title), maximum,
                             CANCEL_TEXT);
    if (QPushButton* button = _media_button(kind))
        button->setEnabled(false);
    // This list is what stop_workers() goes through, so a worker missing from it would not be
    // stopped or waited for there.
    _media_workers.emplace_back(worker);
    connect(worker, &MediaWorker::failed, this, [this, kind](const QString& n, const QString& error) {
        guarded(media_texts(kind).tag, [&] {
            // The watermark takes a detour that adds the photos already marked to the error text;
            // covers and the vignette report the error as it is.
            if (kind == MediaKind::watermark)
                _on_watermark_failed(n, error);
            else
                _media_failed(kind, nullptr, error);
        });
    });
    connect(worker, &MediaWorker::progress, this,
            [this, kind](int done, int total) { _on_media_progress(kind, done, total); });
    connect(worker, &MediaWorker::stopped, this,
            [this, kind](const QString&) { guarded(media_texts(kind).tag, [&] { _media_stopped(kind); }); });
    // "Отмена" (Esc, the dialog's close) stops the work through its flag;
    // the dialog stays until the work has ended.
    QPointer<MediaWorker> stopping = worker;
    // The worker is captured through a guarded pointer, as it may be gone by the time the signal
    // comes. The second condition makes a repeated cancel do nothing.
    connect(_media_dialog(kind).dialog(), &QProgressDialog::canceled, this, [this, kind, stopping] {
        if (!stopping || stopping->stop_requested())
            return;
        core::log_line(media_texts(kind).tag, "stop asked");
        _show_stopping(kind);
        stopping->request_stop();
    });
}

void GalleryOfferPanel::_show_stopping(MediaKind kind)
{
    _media_dialog(kind).show_stopping(STOPPING_LABEL);
}

// Asks the running actions to stop but still lets them report, so each goes on to its usual ending
// with a box and media_finished. The dialog check matters because media_worker() still returns a
// finished worker until the next action clears it away.
void GalleryOfferPanel::request_stop()
{
    for (const MediaKind kind : {MediaKind::covers, MediaKind::vignette, MediaKind::watermark})
        if (MediaWorker* worker = media_worker(kind);
            worker && _media_dialog(kind).is_open() && !worker->stop_requested()) {
            _show_stopping(kind);
            worker->request_stop();
        }
}

// Builds the box text from what the storage had taken by then and ends the action. Covers and the
// vignette finish at once, with the records left as they were. A watermark run that marked some
// photos first saves the new text, because clients already see it on those thumbnails.
void GalleryOfferPanel::_media_stopped(MediaKind kind)
{
    const MediaTexts& texts = media_texts(kind);
    // Copied, not referenced, since the finishing lambda uses it after this method has returned.
    const GalleryOffer offer = _media_offers[kind];
    QString text = text_of(texts.stopped_text);
    WatermarkWorker* worker = kind == MediaKind::watermark ? _watermark_worker.data() : nullptr;
    const QStringList marked = worker ? worker->marked_before_failure() : QStringList();
    if (kind == MediaKind::covers && _covers_worker)
        text = _covers_stopped_text(_covers_worker->stored_before_stop(),
                                    static_cast<int>(_covers_worker->files().size()));
    if (kind == MediaKind::vignette && _vignette_worker)
        text = _vignette_stopped_text(_vignette_worker->stored_before_stop());
    if (worker) {
        // What the storage took stays: the box names it, and the gallery's
        // records say which text it carries.
        const int listed = worker->listed();
        if (!marked.isEmpty())
            text += QStringLiteral("\nНаложен на %1 миниатюр(ы) из %2:\n").arg(marked.size()).arg(listed) +
                    name_lines(marked);
        // With 40 photos listed and 12 marked, 28 remain. The limit at 0 keeps the count from
        // going negative when the worker has no listed number to report.
        const int left = std::max(0, listed - static_cast<int>(marked.size()));
        if (marked.isEmpty())
            text += QStringLiteral("\nМиниатюры галереи не изменены.");
        else if (left > 0)
            text += QStringLiteral("\n\nБез вотермарка остались: %1 из %2.").arg(left).arg(listed);
    }
    // The shared ending. The dialog closes first, because the watermark button treats an open
    // dialog as a running action and would otherwise stay disabled. The card is looked up again,
    // as it may have gone in the meantime.
    const auto finish = [this, kind, offer](const QString& box_text) {
        _media_dialog(kind).close();
        _refresh_media_buttons(kind, _host.cards().find(offer.card_id));
        prompt::warning(_parent, text_of(media_texts(kind).stopped_title), box_text);
        Q_EMIT media_finished(media_kind_text(kind), offer.name, false);
    };
    // For covers and the vignette this list is empty by construction, so they end here. Past this
    // point the worker is a watermark worker and is not null.
    if (marked.isEmpty()) {
        finish(text);
        return;
    }
    const core::Json media{{"watermark", to_utf8(worker->text())}};
    const GalleryCard* card = _host.cards().find(offer.card_id);
    // The gallery is gone or has another token: there is nothing valid to send the settings to, so
    // the text goes into the local record only.
    if (!card || card->token != offer.token) {
        _store_media(kind, media);
        finish(text);
        return;
    }
    // Marks with the new text are online: the server's record gets it too
    // (briefly: the user asked to stop), then the local one.
    core::Json settings = offer.settings();
    // The mark's text replaces the one in the settings of the click; the remaining members are
    // sent as they were then.
    settings.update(media);
    _media_dialog(kind).show_stopping(SAVING_LABEL);
    connect(worker, &MediaWorker::settings_saved, this, [this, kind, media, text, finish](const QString&) {
        guarded(media_texts(kind).tag, [&] {
            core::log_line(media_texts(kind).tag, "meta.json updated after the stop");
            _store_media(kind, media);
            finish(text);
        });
    });
    connect(worker, &MediaWorker::settings_failed, this,
            [this, kind, media, text, finish](const QString&, const QString& error) {
                guarded(media_texts(kind).tag, [&] {
                    core::log_line(media_texts(kind).tag, "update_gallery error after the stop: " + to_utf8(error));
                    // Stored locally even though the server refused or did not answer: the marks
                    // are already on the published thumbnails, and the record has to say which
                    // text they carry.
                    _store_media(kind, media);
                    finish(text + QStringLiteral("\n\nНе удалось сохранить текст вотермарка на сервере:\n") + error);
                });
            });
    // Called after both connections are made. The action ends in one of the two handlers, and the
    // dialog stays open until then.
    worker->save_settings(offer.identity, settings, SAVE_AFTER_STOP_TIMEOUT);
}

void GalleryOfferPanel::_on_media_progress(MediaKind kind, int done, int total)
{
    // A total of 0 or less carries no usable count and is ignored. Reports that arrive after a
    // stop request are dropped as well, so they do not overwrite the stopping state of the dialog.
    if (MediaWorker* worker = media_worker(kind); total <= 0 || (worker && worker->stop_requested()))
        return;
    StepDialog& dialog = _media_dialog(kind);
    dialog.set_maximum(total);
    dialog.set_value(done);
}

// Callers close the progress dialog before this, since _update_watermark_btn_state() reads an open
// dialog as a run in progress. The card matters only to the vignette button; null makes it use the
// current card.
void GalleryOfferPanel::_refresh_media_buttons(MediaKind kind, const GalleryCard* card)
{
    if (kind == MediaKind::watermark) {
        _update_watermark_btn_state();
        return;
    }
    _update_covers_btn_state();
    _update_vignette_btn_state(card);
}

// The second half of an action after a successful upload. It ends at once when the gallery can no
// longer take settings or when the upload was refused. Otherwise it sends the settings of the
// click together with the new media, and the rest happens in the handlers connected here.
void GalleryOfferPanel::_media_uploaded(MediaKind kind, const MediaUpload& upload)
{
    const MediaTexts& texts = media_texts(kind);
    // The gallery and its offer of the click; the panel may show another one by now.
    const GalleryOffer offer = _media_offers[kind];
    const QString& name = offer.name;
    const QString token = offer.token;
    // A gallery that has lost its token meanwhile (gone on the server) gets no settings.
    const GalleryCard* card = _host.cards().find(offer.card_id);
    // Comparing the tokens also catches a gallery published again under a new token during the
    // upload; settings built for the old one are not sent.
    const bool still_published = card && card->token == token;
    MediaWorker* worker = media_worker(kind);
    StepDialog& dialog = _media_dialog(kind);
    if (token.isEmpty() || !still_published || !worker) {
        dialog.close();
        // Of the three kinds only the watermark can end as done here: its result is already in the
        // published thumbnails, so its text is worth recording. Covers and the vignette are logged
        // and reported as not done, and their records stay unchanged.
        if (texts.done_without_token && upload.refusal.isEmpty()) {
            _store_media(kind, upload.media);
            _refresh_media_buttons(kind, card);
            _media_done(kind, name, upload);
            return;
        }
        _refresh_media_buttons(kind, card);
        core::log_line(texts.tag, "no token for " + to_utf8(name) + ", skip PUT");
        // The watermark reaches this line only with a refusal, as without one it has returned
        // above, so the box has text to show.
        if (texts.done_without_token)
            prompt::warning(_parent, text_of(texts.failed_title), upload.refusal);
        Q_EMIT media_finished(media_kind_text(kind), name, false);
        return;
    }
    if (!upload.refusal.isEmpty()) {
        dialog.close();
        core::log_line(texts.tag, upload.refusal_line);
        _refresh_media_buttons(kind, card);
        prompt::warning(_parent, text_of(texts.failed_title), upload.refusal);
        Q_EMIT media_finished(media_kind_text(kind), name, false);
        return;
    }
    core::Json settings = offer.settings();
    // sent is the part the server gets, media the part the local record gets. For the vignette
    // they differ: the server receives the storage key, while the file's path, folder and name
    // stay on this computer.
    settings.update(upload.sent);
    dialog.set_label(SAVING_LABEL);
    // The settings update has no steps to count, so the range is set to 0 until the dialog closes.
    dialog.set_maximum(0);

    // The upload and the settings are captured by value, because the handler runs after the
    // arguments and locals of this method are gone.
    connect(worker, &MediaWorker::settings_saved, this, [this, kind, name, token, upload, settings](const QString&) {
        const char* tag = media_texts(kind).tag;
        guarded(tag, [&] {
            _media_dialog(kind).close();
            core::log_line(tag, "meta.json updated (PUT): " + to_utf8(short_token(token)) + upload.put_detail);
            core::Json changes = upload.media;
            // The client text and the products enter the local record only now that the server has
            // accepted them. They are taken from what was sent, not from the panel, which may have
            // been edited since. When the update fails, the record gets the media alone.
            changes["client_info"] = settings["client_info"];
            changes["products"] = settings["products"];
            _store_media(kind, changes);
            _refresh_media_buttons(kind, _host.cards().find(_media_offers[kind].card_id));
            _media_done(kind, name, upload);
        });
    });
    connect(worker, &MediaWorker::settings_failed, this, [this, kind, upload](const QString&, const QString& error) {
        // The media lie in storage: the record keeps them.
        guarded(media_texts(kind).tag, [&] { _media_failed(kind, &upload.media, error); });
    });
    worker->save_settings(offer.identity, settings);
}

// The success ending: the watermark also reports the settings as synced. A partial result uses the
// warning box under the same title. media_finished goes last, after the box has been shown.
void GalleryOfferPanel::_media_done(MediaKind kind, const QString& name, const MediaUpload& upload)
{
    const MediaTexts& texts = media_texts(kind);
    if (texts.marks_synced)
        Q_EMIT settings_synced();
    if (upload.done_warns)
        prompt::warning(_parent, text_of(texts.done_title), upload.done_text);
    else
        prompt::information(_parent, text_of(texts.done_title), upload.done_text);
    Q_EMIT media_finished(media_kind_text(kind), name, true);
}

// Serves two failures, told apart by stored_media. Null means that the upload itself failed: the
// record is left alone and a critical box appears. Otherwise the media are stored and only the
// settings update failed: the record takes the media and the box is a warning.
void GalleryOfferPanel::_media_failed(MediaKind kind, const core::Json* stored_media, const QString& error)
{
    const MediaTexts& texts = media_texts(kind);
    const QString name = _media_offers[kind].name;
    _media_dialog(kind).close();
    if (stored_media) {
        // The upload went through and only the settings PUT failed.
        core::log_line(texts.tag, "update_gallery error: " + to_utf8(error));
        _store_media(kind, *stored_media);
    } else {
        core::log_line(texts.tag, "failed: " + to_utf8(name) + ": " + to_utf8(error));
    }
    _refresh_media_buttons(kind, _host.cards().find(_media_offers[kind].card_id));
    if (stored_media)
        prompt::warning(_parent, QStringLiteral("Ошибка сохранения"), text_of(texts.unsaved_text) + error);
    else
        prompt::critical(_parent, text_of(texts.failed_title), text_of(texts.failed_text).arg(name, error));
    Q_EMIT media_finished(media_kind_text(kind), name, false);
}

// ---------------------------------------------------------------- covers

void GalleryOfferPanel::_on_upload_covers_clicked()
{
    const GalleryCard* asked = _media_card(MediaKind::covers);
    if (!asked)
        return;
    // Copied before the file dialog opens. The dialog runs its own event loop, during which the
    // list of cards may change, so the pointer is not used after it; the card is looked up again
    // by its id below.
    const QString card_id = asked->id;
    const QString name = asked->name;
    const QString token = asked->token;
    QStringList files = prompt::open_file_names(_parent, QStringLiteral("Выберите изображения обложек (до 10)"),
                                                QString(), IMAGE_FILTER);
    if (files.isEmpty())
        return;
    if (files.size() > MAX_COVERS) {
        prompt::warning(_parent, QStringLiteral("Слишком много файлов"),
                        QStringLiteral("Выбрано %1 файлов. Можно загрузить не более 10. Будут загружены первые 10.")
                            .arg(files.size()));
        // Keeps the first 10 in the order the dialog returned them, as the warning has just
        // announced.
        files = files.mid(0, MAX_COVERS);
    }
    // The print run finds the covers by their folder: they must share one.
    std::vector<fs::path> paths;
    QString folder;
    for (const QString& file : files) {
        const fs::path path = core::to_fs_path(file);
        std::error_code ec;
        // Resolves links and relative parts so that one folder reached by two spellings compares
        // equal. If that fails, the path is compared as chosen. The result serves the folder check
        // only; the worker gets the path the user picked.
        fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
        if (ec)
            resolved = path;
        const QString parent = core::to_qpath(resolved.parent_path());
        // A null string marks the first file, whose folder the others have to match. One file from
        // elsewhere cancels the whole upload before anything is sent.
        if (folder.isNull())
            folder = parent;
        else if (parent != folder) {
            prompt::warning(_parent, QStringLiteral("Обложки в разных папках"),
                            QStringLiteral("Обложки должны лежать в одной папке."));
            return;
        }
        paths.push_back(path);
    }
    _covers_folder = folder;
    const GalleryCard* card = _host.cards().find(card_id);
    if (!card)
        return;
    const GalleryOffer offer = take_offer(*card);
    // Remembers which covers the gallery lists before the upload, leaving out keys that are not
    // text. After a stop, _covers_stopped_text() compares against this to tell replaced covers
    // from added ones.
    _covers_listed.clear();
    const core::Json record = _host.record_of(*card).value_or(core::Json::object());
    if (const core::Json& listed = core::values::member(record, "covers"); listed.is_array())
        for (const core::Json& key : listed)
            if (key.is_string())
                _covers_listed << to_qstring(key.get<std::string>());

    auto* worker = new CoversWorker(name, token, paths, _host.call_timeouts(), this);
    _covers_worker = worker;
    _start_media(MediaKind::covers, worker, static_cast<int>(paths.size()), offer);
    connect(worker, &CoversWorker::finished_ok, this, [this](const QString& n, const QStringList& keys) {
        guarded("covers", [&] { _on_covers_ready(n, keys); });
    });
    worker->start();
    core::log_line("covers", "worker started: " + to_utf8(name) + " (" + to_utf8(short_token(token)) +
                                 "), files=" + std::to_string(paths.size()) + ", folder=" + to_utf8(folder));
}

// With three of five covers stored, the text says "3 из 5" and names the three files. Those stored
// under a key from _covers_listed are named a second time as already visible to clients.
QString GalleryOfferPanel::_covers_stopped_text(const QStringList& stored, int total) const
{
    if (stored.isEmpty())
        return text_of(media_texts(MediaKind::covers).stopped_text);
    // The storage keeps what it took, under the covers' own names; the
    // gallery's list stays as it was, so a cover stored under a listed key
    // is already the one clients see.
    const auto file_name = [](const QString& key) { return key.section(QLatin1Char('/'), -1); };
    // Takes the part after the last slash: a key ending in /front.jpg is shown as front.jpg, and a
    // key without a slash is shown whole. The comparison below uses the full key, so equal file
    // names in different places do not count as a replacement.
    QStringList names;
    QStringList replaced;
    for (const QString& key : stored) {
        names << file_name(key);
        if (_covers_listed.contains(key))
            replaced << file_name(key);
    }
    QString text =
        QStringLiteral("Загрузка обложек остановлена. В хранилище попали %1 из %2:\n").arg(stored.size()).arg(total) +
        name_lines(names);
    if (!replaced.isEmpty())
        text += QStringLiteral("\n\nИз них заменили прежние обложки с тем же именем, клиенты уже видят новые:\n") +
                name_lines(replaced);
    text += QStringLiteral("\n\nСписок обложек галереи остался прежним. Загрузите обложки ещё раз, чтобы "
                           "галерея показывала новый набор.");
    return text;
}

QString GalleryOfferPanel::_vignette_stopped_text(const QString& stored) const
{
    if (stored.isEmpty())
        return text_of(media_texts(MediaKind::vignette).stopped_text);
    // The storage keeps the preview under its own name; the gallery's record
    // stays as it was, so a preview stored under the listed key is already
    // the one clients see.
    QString text = QStringLiteral("Загрузка виньетки остановлена, но файл уже попал в хранилище:\n") +
                   name_lines({stored.section(QLatin1Char('/'), -1)});
    if (stored == _vignette_listed)
        text += QStringLiteral("\n\nОн заменил прежнюю виньетку галереи с тем же именем, клиенты уже видят новую. "
                               "Загрузите виньетку ещё раз, чтобы галерея запомнила новый файл.");
    else
        text += QStringLiteral("\n\nГалерея его пока не показывает. Загрузите виньетку ещё раз, чтобы галерея "
                               "показывала новую.");
    return text;
}

// Turns the keys into the record's form. Here the server and the local record get the same two
// members, the keys and the folder, so sent is a plain copy of media.
void GalleryOfferPanel::_on_covers_ready(const QString& name, const QStringList& covers_keys)
{
    (void)name;
    core::Json keys = core::Json::array();
    for (const QString& key : covers_keys)
        keys.push_back(to_utf8(key));
    MediaUpload upload;
    upload.media["covers"] = keys;
    upload.media["covers_folder"] = to_utf8(_covers_folder);
    upload.sent = upload.media;
    upload.put_detail = " covers=" + std::to_string(keys.size()) + " folder=" + to_utf8(_covers_folder);
    upload.done_text = QStringLiteral("Загружено обложек: %1.\nПапка: %2").arg(keys.size()).arg(_covers_folder);
    _media_uploaded(MediaKind::covers, upload);
}

// ---------------------------------------------------------------- vignette

void GalleryOfferPanel::_on_upload_vignette_clicked()
{
    const GalleryCard* asked = _media_card(MediaKind::vignette);
    if (!asked)
        return;
    // Copied for the same reason as with the covers: the card pointer is not used across the file
    // dialog.
    const QString card_id = asked->id;
    const QString name = asked->name;
    const QString token = asked->token;
    const QString file = prompt::open_file_name(_parent, QStringLiteral("Выберите готовый разворот-виньетку (2:1)"),
                                                QString(), IMAGE_FILTER);
    if (file.isEmpty())
        return;
    const fs::path path = core::to_fs_path(file);
    const GalleryCard* card = _host.cards().find(card_id);
    if (!card)
        return;
    const GalleryOffer offer = take_offer(*card);
    // The key listed before the upload. If the upload is stopped, _vignette_stopped_text()
    // compares the stored key with it to say whether clients already see the new spread.
    _vignette_listed = string_member(_host.record_of(*card).value_or(core::Json::object()), "vignette");

    auto* worker = new VignetteWorker(name, token, path, _host.call_timeouts(), this);
    _vignette_worker = worker;
    // A single file, so the dialog has one step.
    _start_media(MediaKind::vignette, worker, 1, offer);
    connect(worker, &VignetteWorker::finished_ok, this,
            [this](const QString& n, const QString& key, const QString& source) {
                guarded("vignette", [&] { _on_vignette_ready(n, key, source); });
            });
    worker->start();
    core::log_line("vignette", "worker started: " + to_utf8(name) + " (" + to_utf8(short_token(token)) +
                                   "), file=" + to_utf8(file));
}

void GalleryOfferPanel::_on_vignette_ready(const QString& name, const QString& key, const QString& source_path)
{
    MediaUpload upload;
    // Without a key the gallery could not refer to the file, so the upload is refused. The members
    // filled in below are then not stored: _media_uploaded() returns on a refusal before it writes
    // anything for this kind.
    if (key.isEmpty()) {
        upload.refusal = QStringLiteral("Сервер не вернул ключ S3 — виньетка не сохранена.");
        upload.refusal_line = "empty S3 key for " + to_utf8(name);
    }
    const fs::path source = core::to_fs_path(source_path);
    upload.media["vignette"] = to_utf8(key);
    upload.media["vignette_path"] = core::files::to_utf8(source);
    upload.media["vignette_folder"] = core::files::to_utf8(source.parent_path());
    upload.media["vignette_filename"] = core::files::to_utf8(source.filename());
    upload.sent["vignette"] = to_utf8(key);
    upload.put_detail = " key=" + to_utf8(key);
    upload.done_text = QStringLiteral("Готово. Виньетка появится у покупателя в редакторе последним разворотом и "
                                      "будет добавлена в каждую книгу тиража.");
    _media_uploaded(MediaKind::vignette, upload);
}

// Sets the button's text and tooltip, not its enabled state. There are three cases: a vignette in
// place, a file whose upload was not accepted, and no vignette.
void GalleryOfferPanel::_update_vignette_btn_state(const GalleryCard* card)
{
    if (!_vignette_btn)
        return;
    // Without a card: the card of the list's current item (the title reads
    // "Рабочее поле" without one, which may also name a gallery).
    if (!card)
        card = _host.current_card();
    core::Json record;
    if (card)
        record = _host.record_of(*card).value_or(core::Json());
    const QString key = string_member(record, "vignette");
    const QString path = string_member(record, "vignette_path");
    QString filename = string_member(record, "vignette_filename");
    // Only a key with a "/vignette/" part counts. A key such as abc/vignette/spread.jpg is
    // accepted; abc/thumbnails/spread.jpg is not, and together with a stored path it leads to the
    // text asking for another upload.
    const bool accepted = !key.isEmpty() && key.contains(QStringLiteral("/vignette/"));
    if (accepted && (!filename.isEmpty() || !path.isEmpty())) {
        // A record without the file's name still has its path, and the name is taken from the end
        // of it.
        if (filename.isEmpty())
            filename = core::to_qpath(core::to_fs_path(path).filename());
        _vignette_btn->setText(QStringLiteral("🖼 Виньетка загружена"));
        _vignette_btn->setToolTip(QStringLiteral("Виньетка: %1\nОна автоматически появится последним разворотом в "
                                                 "редакторе и в каждой книге тиража.\nНажмите, чтобы заменить файл.")
                                      .arg(filename));
    } else if (!accepted && !path.isEmpty()) {
        _vignette_btn->setText(QStringLiteral("🖼 Загрузить виньетку"));
        _vignette_btn->setToolTip(QStringLiteral("Прошлая загрузка не принята сервером (файл попал в thumbnails). "
                                                 "Обновите server/main и загрузите виньетку ещё раз."));
    } else {
        _vignette_btn->setText(QStringLiteral("🖼 Загрузить виньетку"));
        _vignette_btn->setToolTip(VIGNETTE_PLAIN_TIP);
    }
}

// ---------------------------------------------------------------- watermark

QWidget* GalleryOfferPanel::_build_watermark_block()
{
    auto* block = new QWidget();
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("Вотермарк"));
    style::apply_label_class(title, QStringLiteral("title"));
    watermark_edit = new QLineEdit();
    watermark_edit->setPlaceholderText(QStringLiteral("© Фотограф Анна"));
    // Fires on typing; the restore blocks this signal when it fills the field. Clearing the field
    // also stores an entry, an empty one, which then takes precedence over the record's mark when
    // the card is shown again.
    connect(watermark_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
        guarded("watermark", [&] {
            // The text belongs to the card on show, never to the next one selected.
            if (const GalleryCard* card = _host.current_card())
                _watermark_texts[card->id] = text;
            _update_watermark_btn_state();
        });
    });
    watermark_btn = new QPushButton(QStringLiteral("Применить вотермарк"));
    watermark_btn->setCursor(Qt::PointingHandCursor);
    watermark_btn->setToolTip(
        QStringLiteral("Наложить повторяющийся полупрозрачный текст на все миниатюры галереи в S3"));
    watermark_btn->setEnabled(false);
    connect(watermark_btn, &QPushButton::clicked, this,
            [this] { guarded("watermark", [&] { _on_apply_watermark_clicked(); }); });
    layout->addWidget(title);
    layout->addWidget(watermark_edit);
    layout->addWidget(watermark_btn);
    return block;
}

// The button needs four things: no run in progress, a current card, a token on it and text other
// than spaces. It is called after typing, after a restore and at the end of a run, since each of
// these can change one of them.
void GalleryOfferPanel::_update_watermark_btn_state()
{
    if (!watermark_btn)
        return;
    const GalleryCard* card = _host.current_card();
    const bool running = _watermark_progress.is_open();
    watermark_btn->setEnabled(!running && card && !card->token.isEmpty() &&
                              !watermark_edit->text().trimmed().isEmpty());
}

void GalleryOfferPanel::_on_apply_watermark_clicked()
{
    GalleryCard* card = _media_card(MediaKind::watermark);
    if (!card)
        return;
    // Trimmed as in the button's check, so what is drawn and stored has no spaces at the ends.
    const QString text = watermark_edit->text().trimmed();
    if (text.isEmpty())
        return;
    // No dialog comes between the check and this line, so the card pointer is still good and is
    // not looked up again.
    const GalleryOffer offer = take_offer(*card);
    const QString& name = offer.name;
    auto* worker = new WatermarkWorker(name, offer.token, text, core::to_fs_path(offer.source_folder),
                                       _host.call_timeouts(), this);
    // Has to come before start(), which is the worker's condition for setting the name.
    worker->set_thumbs_name(offer.thumbs_name);
    _watermark_worker = worker;
    // The number of photos is known once the server has listed them, so the dialog opens with 0
    // steps.
    _start_media(MediaKind::watermark, worker, 0, offer);
    connect(worker, &WatermarkWorker::finished_ok, this,
            [this](const QString& n, int processed, int total, const QStringList& unmarked) {
                guarded("watermark", [&] { _on_watermark_ready(n, processed, total, unmarked); });
            });
    worker->start(offer.identity);
    core::log_line("watermark", "worker started: " + to_utf8(name) + " (" + to_utf8(short_token(offer.token)) +
                                    "), text=" + to_utf8(quoted(text)));
}

void GalleryOfferPanel::_on_watermark_ready(const QString& name, int processed, int total, const QStringList& unmarked)
{
    (void)name;
    MediaUpload upload;
    // The worker's text is the one drawn. The field may hold something else by now, because the
    // user can type or select another gallery during the run, so it is only the fallback when the
    // worker is gone.
    upload.media["watermark"] =
        to_utf8(_watermark_worker ? _watermark_worker->text() : watermark_edit->text().trimmed());
    upload.sent = upload.media;
    upload.put_detail = " ";
    // A gallery with no photos, 0 of 0, is not refused: nothing failed there, and the text is
    // saved for it. With 0 of 25 the text would describe marks that do not exist, so it is neither
    // sent nor stored.
    if (processed == 0 && total > 0) {
        // Nothing carries the mark: its text is not sent as the gallery's.
        upload.refusal = QStringLiteral("Вотермарк не наложен ни на одну из %1 миниатюр: не нашлось ни миниатюр, ни "
                                        "читаемых фото в папке галереи. Текст вотермарка не сохранён.")
                             .arg(total);
        if (!unmarked.isEmpty())
            upload.refusal += QStringLiteral("\n") + name_lines(unmarked);
        upload.refusal_line = "marked 0 of " + std::to_string(total) + ", settings not sent";
    }
    if (unmarked.isEmpty()) {
        upload.done_text = QStringLiteral("Наложен вотермарк на %1 миниатюр(ы).").arg(processed);
    } else {
        // Clients still see these photos without the mark.
        upload.done_text =
            QStringLiteral("Наложен вотермарк на %1 миниатюр(ы) из %2.\n"
                           "Без вотермарка остались (не нашлось ни миниатюры, ни читаемого фото в папке галереи):\n")
                .arg(processed)
                .arg(total) +
            name_lines(unmarked);
        // A partly marked gallery still counts as done and its text is saved; this flag only turns
        // the closing box into a warning.
        upload.done_warns = true;
    }
    _media_uploaded(MediaKind::watermark, upload);
}

void GalleryOfferPanel::_on_watermark_failed(const QString& name, const QString& error)
{
    (void)name;
    // The photos marked before the failure keep their mark in the gallery.
    const QStringList marked = _watermark_worker ? _watermark_worker->marked_before_failure() : QStringList();
    QString text = error;
    if (!marked.isEmpty())
        text +=
            QStringLiteral("\n\nВотермарк уже наложен на %1 миниатюр(ы):\n").arg(marked.size()) + name_lines(marked);
    // Passes null, so the action ends as a failed upload and the record's watermark text stays as
    // it was. The photos already marked are named in the box.
    _media_failed(MediaKind::watermark, nullptr, text);
}

} // namespace ui
