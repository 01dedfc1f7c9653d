// The photobook tab's order side: the options zone, the live price, the
// print-run statistics, handing the run over to the current order and the
// clean-up after it.

#include <algorithm>
#include <set>
#include <system_error>

#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "core/book_folder.h"
#include "core/file_ops.h"
#include "core/formatters.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/prices.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/add_alert.h"
#include "ui/lab_answer_text.h"
#include "ui/order_flow.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"
#include "ui/style.h"
#include "ui/window_pages.h"

namespace ui {

namespace fs = std::filesystem;
namespace rn = core::renamer;
namespace om = core::order_manifest;
namespace of = core::order_folder;

using core::to_qstring;

namespace {

// The largest spread count that raises no notice: a book of 17 spreads passes and one of 18 brings
// the warning. The warning's text spells out its own 17, so the two have to change together.
constexpr int THICK_BOOK_SPREADS = 17;
// Carries no full stop because the readiness check appends a clause to it, while the live price
// shows it alone.
const QString UNREADABLE_PRICES = QStringLiteral("Цены фотокниг не удалось прочитать");

// The result goes into rich text, hence the escaping. format_price can throw on an amount it does
// not accept; the live price only passes amounts that _price_of has already put through it inside
// a try.
QString price_text(const core::Json& value)
{
    return to_qstring(core::formatters::format_price(value)).toHtmlEscaped();
}

QString html(const QString& text)
{
    return text.toHtmlEscaped();
}

// Keeps a word-wrapped label as tall as its text at its width, so that the
// panel it sits in gives it the room (the total is its last line).
class FitTextHeight final : public QObject {
public:
    using QObject::QObject;
    // heightForWidth gives a negative value when the label has no height that depends on its
    // width, and then nothing is changed. Setting the height only when it differs keeps a resize
    // caused by this very call from starting another layout round. The minimum follows the text
    // both up and down.
    static void fit(QLabel* label)
    {
        const int height = label->heightForWidth(label->width());
        if (height > 0 && label->minimumHeight() != height)
            label->setMinimumHeight(height);
    }

protected:
    // A new width changes how the text wraps, so the height is worked out again on each resize.
    // New text at an unchanged width sends no resize event, which is why _update_live_calc calls
    // fit itself.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            if (auto* label = qobject_cast<QLabel*>(watched))
                fit(label);
        // The event is only observed: returning false lets the label handle its own resize.
        return false;
    }
};

// Keeps a panel at least as wide as its contents need (and never below the
// width it was given): the options and the price side by side read whole.
class FitContentWidth final : public QObject {
public:
    // The panel is the filter's parent, so the filter lives exactly as long as the panel it
    // watches.
    FitContentWidth(QWidget* panel, int floor) : QObject(panel), _floor(floor) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt sends LayoutRequest when the size hints of the contents change, for instance when a
        // combo gets a longer item; Show covers the first appearance.
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)
            if (auto* panel = qobject_cast<QWidget*>(watched)) {
                // With a floor of 300, contents that need 340 set the minimum to 340, and contents
                // that later need only 280 bring it back to 300.
                const int width = std::max(_floor, panel->minimumSizeHint().width());
                // Without this comparison each layout request would set the width again and could
                // cause the next request.
                if (panel->minimumWidth() != width)
                    panel->setMinimumWidth(width);
            }
        return false;
    }

private:
    int _floor;
};

// A key of the price list as the text the combos carry.
QString key_text(const core::Json& key)
{
    // A key that is not a string is written as its JSON text, so the number 20 and the string "20"
    // both become 20.
    return key.is_string() ? to_qstring(key.get_ref<const std::string&>()) : to_qstring(key.dump());
}

QString combo_data(const QComboBox* combo)
{
    // A combo that is not built yet, an empty one and one with no current item all give an empty
    // string, which the callers read as nothing chosen.
    return combo ? combo->currentData().toString() : QString();
}

bool prices_usable(const std::shared_ptr<const core::prices::PricesData>& prices)
{
    return prices && !prices->is_empty();
}

// Keeps the order it is given. The statistics fill their book lists from ordered maps, so the
// warnings name the books in ascending order.
QString book_list(const std::vector<int>& books)
{
    QStringList out;
    for (int book : books)
        out << to_qstring(rn::book_text(book));
    return out.join(QStringLiteral(", "));
}

// What the hand-over's job found or did.
struct HandOver {
    // The job only reports one of these; the messages are shown later by its completion callback.
    // size_unknown covers both an unreadable run folder and a size check that returned an error,
    // and in either case nothing is added.
    enum class Outcome { added, over_limit, size_unknown, no_order_folder, failed };
    // A result that nobody filled in counts as a failure, not as a run that was added.
    Outcome outcome = Outcome::failed;
    std::uint64_t batch_size = 0;
    of::SizeCheck check;
    std::string message;
};

// The sum of the regular files directly in the folder; a listing or a size
// that cannot be read throws, since the limit cannot be checked without it.
std::uint64_t batch_size_of(const fs::path& folder)
{
    // Subfolders are skipped rather than entered, and an empty folder gives 0. The calls without
    // an error code are deliberate: each of them throws instead of leaving a file out of the sum.
    std::uint64_t total = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        total += entry.file_size();
    }
    return total;
}

} // namespace

// ---------------------------------------------------------------- options zone

void RenameTab::_build_options_zone()
{
    QVBoxLayout* layout = zone_calc_layout;

    calc_splitter = new QSplitter(Qt::Horizontal);
    // Dragging the handle can narrow the options or the price but cannot hide either of them.
    calc_splitter->setChildrenCollapsible(false);
    calc_splitter->setHandleWidth(6);

    opts_widget = new QWidget();
    auto* opts_layout = new QVBoxLayout(opts_widget);
    opts_layout->setContentsMargins(0, 0, 0, 0);
    opts_layout->setSpacing(6);
    auto* opts_title = new QLabel(QStringLiteral("Опции книги:"));
    style::apply_label_class(opts_title, QStringLiteral("hint"));
    opts_layout->addWidget(opts_title);
    auto* grid = new QGridLayout();
    grid->setSpacing(6);

    auto* format_label = new QLabel(QStringLiteral("Формат:"));
    style::apply_label_class(format_label, QStringLiteral("hint"));
    grid->addWidget(format_label, 0, 0);
    combo_format = new QComboBox();
    grid->addWidget(combo_format, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Пакет:")), 1, 0);
    combo_package = new QComboBox();
    grid->addWidget(combo_package, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Ламинация:")), 2, 0);
    combo_lamination = new QComboBox();
    grid->addWidget(combo_lamination, 2, 1);

    // A radio pair whose first button is checked before its signals are
    // connected, so building the zone prices nothing.
    const auto radio_row = [&](int row, const QString& caption, const QString& first, const QString& second,
                               QRadioButton*& first_button, QRadioButton*& second_button, QButtonGroup*& group) {
        grid->addWidget(new QLabel(caption), row, 0);
        first_button = new QRadioButton(first);
        second_button = new QRadioButton(second);
        // Radio buttons under one parent widget exclude each other by default. A group for each
        // row keeps the choice of spreads from unchecking the choice of interlayer.
        group = new QButtonGroup(this);
        group->addButton(first_button);
        group->addButton(second_button);
        first_button->setChecked(true);
        // Both buttons are connected, so one click calls the handler for the button that goes off
        // as well as for the one that comes on. The handler therefore has to bear being run
        // repeatedly with the same state.
        for (QRadioButton* button : {first_button, second_button})
            connect(button, &QRadioButton::toggled, this,
                    [this] { _guarded("options", [&] { _on_options_changed(); }); });
        auto* row_layout = new QHBoxLayout();
        row_layout->addWidget(first_button);
        row_layout->addWidget(second_button);
        row_layout->addStretch(1);
        grid->addLayout(row_layout, row, 1);
    };
    radio_row(3, QStringLiteral("Развороты:"), QStringLiteral("Мат"), QStringLiteral("Глянец"), rb_spread_matte,
              rb_spread_glossy, spread_group);
    radio_row(4, QStringLiteral("Прослойка:"), QStringLiteral("1 мм"), QStringLiteral("0.5 мм"), rb_mat_1mm,
              rb_mat_05mm, mat_group);

    _thickness_warning_label = new QLabel();
    _thickness_warning_label->setWordWrap(true);
    _thickness_warning_label->setObjectName(QStringLiteral("thicknessWarning"));
    // The selector names the object, so the style applies to this label alone.
    _thickness_warning_label->setStyleSheet(
        QStringLiteral("QLabel#thicknessWarning { font-size: 9pt; padding: 4px 0; }"));
    // Stays hidden until _update_live_calc finds a book thick enough to need it.
    _thickness_warning_label->hide();
    grid->addWidget(_thickness_warning_label, 5, 0, 1, 2);
    opts_layout->addLayout(grid);
    opts_layout->addStretch(1);

    calc_widget = new QWidget();
    auto* calc_layout = new QVBoxLayout(calc_widget);
    calc_layout->setContentsMargins(0, 0, 0, 0);
    calc_layout->setSpacing(6);
    auto* calc_title = new QLabel(QStringLiteral("Расчёт:"));
    style::apply_label_class(calc_title, QStringLiteral("hint"));
    calc_layout->addWidget(calc_title);
    calc_label = new QLabel();
    calc_label->setWordWrap(true);
    // The text is taken as markup, so everything put into it that does not come from a literal has
    // to be escaped first.
    calc_label->setTextFormat(Qt::RichText);
    calc_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    style::apply_label_class(calc_label, QStringLiteral("stats"));
    // The label owns the filter. It gives the label a minimum height that fits the wrapped text,
    // so the total on the last line is not cut off.
    calc_label->installEventFilter(new FitTextHeight(calc_label));
    calc_layout->addWidget(calc_label, 1);

    calc_splitter->addWidget(opts_widget);
    calc_splitter->addWidget(calc_widget);
    // Extra width is shared 2 to 3 between the options and the price.
    calc_splitter->setStretchFactor(0, 2);
    calc_splitter->setStretchFactor(1, 3);
    layout->addWidget(calc_splitter, 1);

    stats_label = new QLabel();
    stats_label->setWordWrap(true);
    stats_label->setTextFormat(Qt::RichText);
    stats_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    style::apply_label_class(stats_label, QStringLiteral("stats"));
    // Appears with the first call of _show_stats.
    stats_label->hide();
    layout->addWidget(stats_label, 0);

    for (QComboBox* combo : {combo_format, combo_package, combo_lamination}) {
        // The lists fill after they are first shown: each stays as wide as
        // its longest choice.
        combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // Reacts to changes made by code as well as by the user. Code that must not start the
        // check against the order has to block the combo's signals first, as _fill_options_combos
        // and _show_item_options do.
        connect(combo, &QComboBox::currentIndexChanged, this,
                [this] { _guarded("options", [&] { _on_options_changed(); }); });
    }
}

// The minimum width the panel has at the time of this call becomes the filter's floor. It has to
// be set before the call, because a later value is not picked up.
void RenameTab::_keep_options_whole()
{
    // The right panel widens beyond its usual least width when the options
    // and the price beside them need it.
    right_frame->installEventFilter(new FitContentWidth(right_frame, right_frame->minimumWidth()));
}

// ---------------------------------------------------------------- choices

void RenameTab::_fill_options_combos()
{
    // The three combos are created together in _build_options_zone, so testing one of them answers
    // for all.
    if (!combo_format)
        return;
    const std::vector<QComboBox*> combos{combo_format, combo_package, combo_lamination};
    // A list that arrives late keeps each choice that it still offers.
    std::vector<QString> chosen;
    for (QComboBox* combo : combos) {
        // The choice has to be read before clear, which drops the items together with their data.
        chosen.push_back(combo_data(combo));
        // With live signals, clearing and the first added item would each run _on_options_changed
        // on half-filled lists, which could compare them with the order and show a message.
        combo->blockSignals(true);
        combo->clear();
    }
    // Called on both ways out, since a combo left blocked would no longer react to the user. A
    // choice that is not offered any more leaves the first item current, as Qt selects it when an
    // empty combo gets an item, or nothing if the list stayed empty.
    const auto unblock = [&] {
        for (std::size_t i = 0; i < combos.size(); ++i) {
            const int kept = chosen[i].isEmpty() ? -1 : combos[i]->findData(chosen[i]);
            if (kept >= 0)
                combos[i]->setCurrentIndex(kept);
            combos[i]->blockSignals(false);
        }
    };
    const std::shared_ptr<const core::prices::PricesData> prices = core::prices::get_prices();
    if (!prices_usable(prices)) {
        unblock();
        _update_live_calc();
        return;
    }
    // Codes already in the list. The labelled formats come first in the order of FORMAT_LABELS;
    // the second pass then adds the price list's other formats with their code as the caption.
    std::set<QString> offered;
    for (const core::labels::Label& label : core::prices::FORMAT_LABELS) {
        const QString code = to_qstring(label.code);
        if (prices->find_format(std::string(label.code))) {
            combo_format->addItem(to_qstring(label.label), code);
            offered.insert(code);
        }
    }
    for (const auto& [key, price] : prices->formats) {
        const QString code = key_text(key);
        // insert reports false for a known code, so a format that already has its label is not
        // listed a second time.
        if (offered.insert(code).second)
            combo_format->addItem(code, code);
    }
    // Unlike formats, a package without an entry in PACKAGE_LABELS is not offered.
    if (prices->packages.is_object() && !prices->packages.empty()) {
        for (const core::labels::Label& label : core::prices::PACKAGE_LABELS) {
            if (prices->packages.contains(std::string(label.code)))
                combo_package->addItem(to_qstring(label.label), to_qstring(label.code));
        }
    }
    // Lamination has no part in the price, but it is offered only with a usable price list.
    // Without one this combo is empty too, and the options count as not chosen.
    combo_lamination->addItem(QStringLiteral("Матовая"), QStringLiteral("matte"));
    combo_lamination->addItem(QStringLiteral("Глянцевая"), QStringLiteral("glossy"));
    unblock();
    // The signals were blocked while the lists were filled, so nothing has refreshed the price
    // yet.
    _update_live_calc();
}

// Takes the options of the first book item in the current order as the starting choice. A missing
// or unknown value leaves its control as it is.
void RenameTab::_restore_options_from_manifest()
{
    const std::optional<fs::path> order = of::get_current_order_folder();
    if (!order)
        return;
    const core::Json manifest = om::load_manifest(order);
    const core::Json& items = core::values::member(manifest, "items");
    if (!items.is_array() || items.empty())
        return;
    // A missing field and a field that is not a string both give an empty string, which the code
    // below skips.
    const auto text_of = [](const core::Json& item, const char* key) {
        const core::Json& value = core::values::member(item, key);
        return value.is_string() ? to_qstring(value.get_ref<const std::string&>()) : QString();
    };
    for (const core::Json& item : items) {
        if (text_of(item, "type") != QStringLiteral("book"))
            continue;
        const std::pair<QComboBox*, const char*> lists[] = {
            {combo_format, "format"}, {combo_package, "package"}, {combo_lamination, "lamination_type"}};
        for (const auto& [combo, key] : lists) {
            const QString value = text_of(item, key);
            if (combo && !value.isEmpty()) {
                const int index = combo->findData(value);
                // findData gives -1 for a value the list does not offer. Setting that index would
                // clear the current choice, so it is left out.
                if (index >= 0)
                    combo->setCurrentIndex(index);
            }
        }
        // Any text other than glossy selects matte; an absent value changes nothing. The material
        // below works the same way, with 1 mm as its other case.
        if (const QString spread = text_of(item, "spread_type"); !spread.isEmpty() && rb_spread_matte)
            (spread == QStringLiteral("glossy") ? rb_spread_glossy : rb_spread_matte)->setChecked(true);
        if (const QString material = text_of(item, "material"); !material.isEmpty() && rb_mat_1mm)
            (material == QStringLiteral("0.5mm") ? rb_mat_05mm : rb_mat_1mm)->setChecked(true);
        // Later books in the order are not looked at, even if their options differ.
        break;
    }
    // Needed even though the controls send signals: when the restored values equal the current
    // ones, no signal is sent.
    _update_live_calc();
}

// The two radio pairs are not asked, because each starts with a checked button and keeps one
// checked.
bool RenameTab::_check_options_selected() const
{
    return !combo_data(combo_format).isEmpty() && !combo_data(combo_package).isEmpty() &&
           !combo_data(combo_lamination).isEmpty();
}

// ---------------------------------------------------------------- live price

void RenameTab::_on_options_changed()
{
    // The order holds the run with the options it was added with; the
    // screen never shows another price than the order's.
    if (const std::optional<core::Json> item = _batch_item_in_order(); item && _options_differ(*item)) {
        // The controls are put back first and the price follows them, so the screen already agrees
        // with the order when the message opens. _show_item_options blocks the signals, so this
        // does not come back into the handler.
        _show_item_options(*item);
        _update_live_calc();
        prompt::information(this, QStringLiteral("Тираж уже в заказе"),
                            QStringLiteral("Этот тираж уже добавлен в текущий заказ, поэтому его опции нельзя "
                                           "менять.\n\nОтправьте заказ или соберите тираж заново, открыв папку ещё "
                                           "раз."));
        return;
    }
    _update_live_calc();
}

// Finds the run by its batch id in the current order's manifest, which is read again on each call.
// The item is returned as a copy because the manifest is local. No batch id, no item list and no
// match all give nullopt.
std::optional<core::Json> RenameTab::_batch_item_in_order() const
{
    if (!_batch_id || _batch_id->isEmpty())
        return std::nullopt;
    const std::string batch_id = _batch_id->toStdString();
    const core::Json manifest = om::load_manifest(of::get_current_order_folder());
    const core::Json& items = core::values::member(manifest, "items");
    if (!items.is_array())
        return std::nullopt;
    for (const core::Json& item : items) {
        const core::Json& id = core::values::member(item, "batch_id");
        if (id.is_string() && id.get_ref<const std::string&>() == batch_id)
            return item;
    }
    return std::nullopt;
}

bool RenameTab::_options_differ(const core::Json& item) const
{
    // Empty statistics are enough here: the five options come from the controls alone, and the
    // counts and prices, which would be zero, are not compared. One differing value is enough,
    // such as material 1mm on screen against 0.5mm in the order.
    const core::Json shown = _book_item(PrintRunStats{});
    for (const char* key : {"format", "package", "lamination_type", "spread_type", "material"})
        if (core::values::member(shown, key) != core::values::member(item, key))
            return true;
    return false;
}

// Copies the order's options onto the controls without any of them reporting a change. The caller
// has to refresh the price afterwards.
void RenameTab::_show_item_options(const core::Json& item)
{
    const auto text_of = [&](const char* key) {
        const core::Json& value = core::values::member(item, key);
        return value.is_string() ? to_qstring(value.get_ref<const std::string&>()) : QString();
    };
    // Both buttons of each pair are listed, because checking one unchecks the other and either
    // would report it.
    const std::vector<QObject*> senders{combo_format,     combo_package, combo_lamination, rb_spread_matte,
                                        rb_spread_glossy, rb_mat_1mm,    rb_mat_05mm};
    for (QObject* sender : senders)
        if (sender)
            sender->blockSignals(true);
    const std::pair<QComboBox*, const char*> lists[] = {
        {combo_format, "format"}, {combo_package, "package"}, {combo_lamination, "lamination_type"}};
    for (const auto& [combo, key] : lists) {
        if (!combo)
            continue;
        const int index = combo->findData(text_of(key));
        if (index >= 0)
            combo->setCurrentIndex(index);
    }
    // Unlike _restore_options_from_manifest, this falls back to matte when the item has no value;
    // the material below falls back to 1 mm.
    if (rb_spread_matte)
        (text_of("spread_type") == QStringLiteral("glossy") ? rb_spread_glossy : rb_spread_matte)->setChecked(true);
    if (rb_mat_1mm)
        (text_of("material") == QStringLiteral("0.5mm") ? rb_mat_05mm : rb_mat_1mm)->setChecked(true);
    for (QObject* sender : senders)
        if (sender)
            sender->blockSignals(false);
}

void RenameTab::_update_live_calc()
{
    if (!calc_label)
        return;
    const QString format = combo_data(combo_format);
    const QString package = combo_data(combo_package);
    const QString lamination = combo_data(combo_lamination);
    // Without a price list there is nothing to choose from: that is said first.
    const std::shared_ptr<const core::prices::PricesData> prices = core::prices::get_prices();
    if (!prices_usable(prices)) {
        calc_label->setText(QStringLiteral("<i>Цены не загружены</i>"));
        return;
    }
    if (format.isEmpty() || package.isEmpty() || lamination.isEmpty()) {
        calc_label->setText(QStringLiteral("<i>Выберите опции</i>"));
        return;
    }
    // The folder is scanned again on each refresh, so the price follows the files as they are now.
    const PrintRunStats stats = _collect_tirazh();
    // The prices are usable and the options chosen at this point, so an empty result means that
    // the calculation failed or gave an amount that cannot be shown.
    const std::optional<core::Json> price = _price_of(stats);
    if (!price) {
        calc_label->setText(QStringLiteral("<i>") + html(UNREADABLE_PRICES) + QStringLiteral("</i>"));
        return;
    }
    // The code itself stands in for the caption if no label matches it.
    QString package_label = package;
    for (const core::labels::Label& label : core::prices::PACKAGE_LABELS) {
        if (to_qstring(label.code) == package)
            package_label = to_qstring(label.label);
    }
    const QString books = QString::number(stats.books);
    const core::Json& p = *price;
    // The totals are taken from the calculated price and not multiplied here, so the lines show
    // the same figures that _book_item hands over to the order.
    QString text = QStringLiteral("<b>Обложки:</b> ") + books + QStringLiteral(" × ") + price_text(p["cover_price"]) +
                   QStringLiteral(" = ") + price_text(p["covers_total"]) + QStringLiteral("<br><b>Развороты:</b> ") +
                   QString::number(stats.total_spreads) + QStringLiteral(" × ") + price_text(p["spread_price"]) +
                   QStringLiteral(" = ") + price_text(p["spreads_total"]) + QStringLiteral("<br><b>Пакет (") +
                   html(package_label) + QStringLiteral("):</b> ") + books + QStringLiteral(" × ") +
                   price_text(p["package_price"]) + QStringLiteral(" = ") + price_text(p["package_total"]) +
                   QStringLiteral("<br><br><b style='color:#1473e6;'>ИТОГО: ") + price_text(p["total"]) +
                   QStringLiteral("</b>");
    // Covers that are missing or doubled: the price counts each book once.
    for (const QString& line : _cover_warnings(stats))
        text += QStringLiteral("<br><br>") + html(line);
    calc_label->setText(text);
    // New text does not resize the label, so the event filter alone would leave it at the height
    // of the old text.
    FitTextHeight::fit(calc_label);
    if (_thickness_warning_label) {
        const QString warning = _thickness_warning(stats);
        // An empty warning only hides the label; its old text is replaced when the next warning
        // comes.
        if (!warning.isEmpty())
            _thickness_warning_label->setText(warning);
        _thickness_warning_label->setVisible(!warning.isEmpty());
    }
}

// Needs a format and a package but not the lamination, which does not enter the calculation. The
// same result serves the screen, the readiness check and the order item, so the three cannot
// disagree about one set of statistics.
std::optional<core::Json> RenameTab::_price_of(const PrintRunStats& stats) const
{
    const std::shared_ptr<const core::prices::PricesData> prices = core::prices::get_prices();
    const QString format = combo_data(combo_format);
    const QString package = combo_data(combo_package);
    if (!prices_usable(prices) || format.isEmpty() || package.isEmpty())
        return std::nullopt;
    // Both the calculation and format_price can throw. The formatted texts are thrown away: the
    // calls are there for their refusal, so that one bad amount rejects the whole price instead of
    // showing part of it.
    try {
        core::Json price = core::prices::calc_order_price(core::to_utf8(format), stats.books, stats.total_spreads,
                                                          core::to_utf8(package), *prices);
        // Every amount shown (and handed over) must be whole roubles.
        for (const char* key : {"cover_price", "covers_total", "spread_price", "spreads_total", "package_price",
                                "package_total", "total"})
            core::formatters::format_price(price[key]);
        return price;
    } catch (const std::exception& e) {
        core::log_line("prices", std::string("photobook price not computed: ") + e.what());
        return std::nullopt;
    }
}

QString RenameTab::_thickness_warning(const PrintRunStats& stats)
{
    // One book above the limit is enough, and the notice appears once however many there are.
    if (stats.max_spreads <= THICK_BOOK_SPREADS)
        return QString();
    return QStringLiteral("⚠ В тираже есть книга с >17 разворотами — она будет изготовлена на прослойке 0.5 мм. "
                          "Для остальных книг — по вашему выбору.");
}

// Returns one line for each kind of problem found, or an empty list. These are only notices: they
// do not stop the run from going into the order.
QStringList RenameTab::_cover_warnings(const PrintRunStats& stats)
{
    QStringList lines;
    if (!stats.missing_covers.empty())
        lines << QStringLiteral("⚠ Нет обложки у книг: ") + book_list(stats.missing_covers) +
                     QStringLiteral(". Книга без обложки считается как одна книга.");
    if (!stats.doubled_covers.empty())
        lines << QStringLiteral("⚠ Обложка дважды (.jpg и .jpeg) у книг: ") + book_list(stats.doubled_covers) +
                     QStringLiteral(". Оставьте один файл обложки: книга считается один раз.");
    return lines;
}

// ---------------------------------------------------------------- statistics

RenameTab::PrintRunStats RenameTab::_collect_tirazh_from_folder(const std::optional<fs::path>& folder)
{
    // A name gives a book and a spread number, and spread 0 is the cover. Files for 001-00,
    // 001-01, 001-02 and 002-01 give 2 books, 1 cover and 3 spreads, with a maximum of 2, one book
    // in each of the groups 1 and 2, and book 2 without a cover.
    PrintRunStats stats;
    std::error_code ec;
    // No folder, a missing one and one whose state cannot be read all give zero counts.
    if (!folder || !fs::is_directory(*folder, ec))
        return stats;
    // Ordered maps, so the lists of books built from them come out ascending.
    std::map<int, int> covers;  // book -> cover files
    std::map<int, int> spreads; // book -> spread files
    for (const fs::directory_entry& entry : fs::directory_iterator(*folder)) {
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec))
            continue;
        if (!rn::is_valid_photo(entry.path()))
            continue;
        const std::optional<rn::RenamedName> name = rn::match_renamed(rn::name_of(entry.path()));
        // Photos that do not carry a book name are left out, and book number 0 does not count as a
        // book.
        if (!name || name->book == 0)
            continue;
        if (name->spread == 0)
            ++covers[name->book];
        else
            ++spreads[name->book];
    }
    // Joins the books known by a cover with those known by a spread, so a book with only one of
    // the two still counts, and counts once.
    std::set<int> books;
    for (const auto& [book, count] : covers) {
        books.insert(book);
        // Two cover files can share one book and spread number when their extensions differ, such
        // as .jpg and .jpeg.
        if (count > 1)
            stats.doubled_covers.push_back(book);
    }
    for (const auto& [book, count] : spreads) {
        books.insert(book);
        stats.total_spreads += count;
        stats.max_spreads = std::max(stats.max_spreads, count);
        // The key is a number of spreads and the value is how many books have it: three books of
        // 10 spreads give the entry 10 with 3.
        ++stats.spread_groups[count];
        if (!covers.count(book))
            stats.missing_covers.push_back(book);
    }
    stats.books = static_cast<int>(books.size());
    // Counts books that have a cover, not cover files, so a doubled cover adds 1 here.
    stats.covers = static_cast<int>(covers.size());
    return stats;
}

// Nothing is cached: callers that need one consistent picture should take the result once and pass
// it on.
RenameTab::PrintRunStats RenameTab::_collect_tirazh() const
{
    return _collect_tirazh_from_folder(_target_folder);
}

QString RenameTab::_format_stats(const PrintRunStats& stats)
{
    QStringList lines;
    lines << QStringLiteral("<b>Всего обложек:</b> ") + QString::number(stats.covers);
    lines << QStringLiteral("<b>Всего разворотов:</b> ") + QString::number(stats.total_spreads);
    // An empty line becomes a blank row once the lines are joined with breaks.
    lines << QString();
    // A run with covers alone ends up here, while the number of books below can still be above
    // zero.
    if (stats.spread_groups.empty()) {
        lines << QStringLiteral("<i>Развороты не найдены</i>");
    } else {
        // The groups come in ascending number of spreads. The first noun agrees with the number of
        // spreads and the second with the number of books.
        for (const auto& [count, books] : stats.spread_groups)
            lines << QString::number(count) + QStringLiteral(" ") +
                         html(_plural(count, QStringLiteral("разворот"), QStringLiteral("разворота"),
                                      QStringLiteral("разворотов"))) +
                         QStringLiteral(" — ") + QString::number(books) + QStringLiteral(" ") +
                         html(_plural(books, QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг")));
    }
    lines << QString();
    lines << QStringLiteral("<b>Всего книг:</b> ") + QString::number(stats.books);
    return lines.join(QStringLiteral("<br>"));
}

void RenameTab::_show_stats(const PrintRunStats& stats)
{
    if (!stats_label)
        return;
    stats_label->setText(_format_stats(stats));
    stats_label->show();
}

void RenameTab::_show_stats_from_current()
{
    _show_stats(_collect_tirazh());
}

// ---------------------------------------------------------------- hand-over

core::Json RenameTab::_book_item(const PrintRunStats& stats) const
{
    // An option that is not chosen is stored as JSON null rather than as an empty string.
    const auto code = [](const QComboBox* combo) {
        const QString value = combo_data(combo);
        return value.isEmpty() ? core::Json() : core::Json(core::to_utf8(value));
    };
    const core::Json format = code(combo_format);
    const core::Json package = code(combo_package);
    // The prices stay 0 when none can be worked out. _run_ready_for_order turns such a run away
    // before a hand-over, and _options_differ does not look at the prices.
    core::Json unit_price = 0;
    core::Json total_price = 0;
    if (const std::optional<core::Json> price = _price_of(stats)) {
        // The unit price is that of a cover alone, while the total also includes spreads and
        // packages.
        unit_price = (*price)["cover_price"];
        total_price = (*price)["total"];
    }
    core::Json item = core::Json::object();
    item["format"] = format;
    item["package"] = package;
    item["lamination_type"] = code(combo_lamination);
    // Without the buttons the first choice of the pair is stored. These texts are what the two
    // methods that set the controls from an item compare with, so they have to stay the same in
    // all places.
    item["spread_type"] = !rb_spread_matte || rb_spread_matte->isChecked() ? "matte" : "glossy";
    item["material"] = !rb_mat_1mm || rb_mat_1mm->isChecked() ? "1mm" : "0.5mm";
    item["books_count"] = stats.books;
    item["spreads_count"] = stats.total_spreads;
    item["unit_price"] = unit_price;
    item["total_price"] = total_price;
    return item;
}

// A run without a batch id has not been handed over, so the order is not read for it.
bool RenameTab::_run_in_order() const
{
    if (!_batch_id || _batch_id->isEmpty())
        return false;
    return om::has_book_batch(of::get_current_order_folder(), _batch_id->toStdString());
}

// Returns true when the edit was refused and the user told, so the caller has to stop then.
bool RenameTab::_refuse_edit_in_order()
{
    if (!_run_in_order())
        return false;
    prompt::information(this, QStringLiteral("Тираж уже в заказе"),
                        QStringLiteral("Этот тираж уже добавлен в текущий заказ, поэтому его книги нельзя менять.\n\n"
                                       "Отправьте заказ или соберите тираж заново, открыв папку ещё раз."));
    return true;
}

// The checks go from the cheap to the specific, and each later one relies on the earlier: a price
// is only asked for once the prices, the options and at least one book are there. Each refusal
// shows its own message, apart from a mode in which no run is on view.
bool RenameTab::_run_ready_for_order()
{
    const bool finished_view = _mode == Mode::view && _finished;
    if (_mode == Mode::view && !_finished) {
        prompt::information(this, QStringLiteral("Тираж не готов"),
                            QStringLiteral("Фотографии ещё не переименованы в книги.\n\nНажмите «Переименовать», "
                                           "разложите фотографии по книгам и завершите тираж кнопкой «Просмотреть и "
                                           "проверить»."));
        return false;
    }
    // A prepared run passes as it is, while a run sorted here has to be finished. Any other mode
    // is left without a message.
    if (_mode != Mode::prepared_view && !finished_view)
        return false;
    // Without a price list the option lists are empty: the list is asked
    // for first, so that the next press finds it.
    if (!prices_usable(core::prices::get_prices())) {
        // The last failure is read before the reload starts, so the message tells of the attempt
        // that failed and not of the new one.
        const QString answer = lab_answer_text(core::prices::last_failure(),
                                               QStringLiteral("Список загружается снова, попробуйте ещё раз позже."));
        _load_prices(true);
        prompt::warning(this, QStringLiteral("Цены не загружены"),
                        QStringLiteral("Прайс-лист фотокниг не загружен, поэтому тираж нельзя оценить.\n\n") +
                            (!answer.isEmpty() ? answer
                                               : QStringLiteral("Проверьте подключение к интернету: список "
                                                                "загружается снова, попробуйте ещё раз через "
                                                                "несколько секунд.")));
        return false;
    }
    if (!_check_options_selected()) {
        prompt::information(this, QStringLiteral("Выберите опции"),
                            QStringLiteral("Сначала выберите опции книги (формат, пакет, ламинация)."));
        return false;
    }
    const PrintRunStats stats = _collect_tirazh();
    // A folder with photos but no book names also ends here, since only named books are counted.
    if (stats.books == 0) {
        prompt::information(this, QStringLiteral("Нет книг"),
                            QStringLiteral("В тираже нет ни одной книги: нет файлов с именами вида 001-00.jpg."));
        return false;
    }
    // The list is loaded and the options are chosen by now, so a missing price points at the
    // list's own amounts. It is fetched again for the next press.
    if (!_price_of(stats)) {
        _load_prices(true);
        prompt::warning(this, QStringLiteral("Цены не загружены"),
                        UNREADABLE_PRICES + QStringLiteral(", поэтому тираж нельзя оценить.\n\nСписок загружается "
                                                           "снова, попробуйте ещё раз через несколько секунд."));
        return false;
    }
    return true;
}

// Hands the run over and reports through the signal first and then through the callback. If the
// folder is gone or the run is already in the order, both happen before this returns; otherwise
// they wait for the background job, so code after the call must not count on the outcome.
void RenameTab::_save_session_to_order(const QString& fallback, std::function<void(bool)> then)
{
    _last_order_error.clear();
    std::error_code ec;
    if (!_target_folder || !fs::is_directory(*_target_folder, ec)) {
        Q_EMIT order_handover_finished(false);
        return then(false);
    }
    const std::string batch_id = core::to_utf8(_ensure_batch_id());
    const std::optional<fs::path> order = of::get_current_order_folder();
    // Makes a repeated press harmless: a run already in the order counts as a success and is not
    // added twice.
    if (order && om::has_book_batch(order, batch_id)) {
        Q_EMIT order_handover_finished(true);
        return then(true);
    }
    // The item is built here because it reads the controls, which must stay on the interface
    // thread. The job gets copies of the item, the path and the id, so later changes on the tab do
    // not reach it.
    const core::Json item = _book_item(_collect_tirazh());
    const fs::path source = *_target_folder;
    // A size check supplied by the services takes the place of the standard one; an empty function
    // means the standard one is used.
    const auto check_size = rename_tab_services().check_order_size;

    _begin_step(QStringLiteral("Добавление тиража в заказ..."), QStringLiteral("Добавление в заказ"), 0);
    _step_jobs.push_back(jobs::run(
        this, jobs::Pool::disk,
        [source, item, batch_id, check_size](const jobs::Context& ctx) {
            HandOver result;
            try {
                // The size is measured before anything is added, so a run that cannot be measured
                // leaves the order untouched.
                result.batch_size = batch_size_of(source);
            } catch (const std::exception& e) {
                core::log_line("_save_session_to_order", std::string("size error: ") + e.what());
                result.outcome = HandOver::Outcome::size_unknown;
                result.message = core::files::error_text(e);
                return result;
            }
            result.check = check_size ? check_size(result.batch_size) : of::check_order_size_limit(result.batch_size);
            // The error is looked at before the verdict, so a size that could not be found out is
            // not reported as being over the limit.
            if (result.check.error) {
                result.outcome = HandOver::Outcome::size_unknown;
                result.message = *result.check.error;
                return result;
            }
            if (!result.check.ok) {
                result.outcome = HandOver::Outcome::over_limit;
                return result;
            }
            // The order is chosen as the run goes in (an order sent and
            // removed meanwhile is not joined); an order made for a run that
            // does not go in goes with it.
            const om::BatchResult added = om::add_book_batch_to_order(
                source, item, batch_id, [&](std::int64_t done, std::int64_t total) { ctx.progress(done, total); });
            // This failure is told apart by its message, because the window has its own text for
            // it.
            if (!added.ok && added.message == om::NO_ORDER_FOLDER) {
                result.outcome = HandOver::Outcome::no_order_folder;
                return result;
            }
            result.outcome = added.ok ? HandOver::Outcome::added : HandOver::Outcome::failed;
            result.message = added.message;
            if (!added.ok)
                core::log_line("_save_session_to_order", added.message);
            return result;
        },
        [this, fallback, then](jobs::Result<HandOver> result) {
            _in_step("order", [&] {
                const HandOver& done = result.get();
                // The step ends before any message opens, so the progress is not left standing
                // behind it.
                _end_step();
                bool ok = false;
                // The two size cases show their message right here. The other two failures only
                // record their text, which is shown below and stays in _last_order_error until the
                // next hand-over clears it.
                switch (done.outcome) {
                case HandOver::Outcome::added:
                    ok = true;
                    break;
                case HandOver::Outcome::over_limit:
                    prompt::warning(
                        this, QStringLiteral("Лимит заказа"),
                        to_qstring(of::size_limit_text(done.check, done.batch_size, of::LimitWording::order)));
                    break;
                case HandOver::Outcome::size_unknown:
                    // Without both sizes the limit cannot be checked: nothing is added.
                    prompt::warning(this, QStringLiteral("Лимит заказа"),
                                    QStringLiteral("Не удалось определить размер заказа, поэтому тираж не "
                                                   "добавлен.\n\nПричина: ") +
                                        to_qstring(done.message));
                    break;
                case HandOver::Outcome::no_order_folder:
                    _last_order_error = QStringLiteral("Не удалось создать папку заказа.");
                    break;
                case HandOver::Outcome::failed:
                    _last_order_error = done.message.empty() ? QStringLiteral("Не удалось добавить партию в заказ.")
                                                             : to_qstring(done.message);
                    break;
                }
                if (done.outcome == HandOver::Outcome::no_order_folder || done.outcome == HandOver::Outcome::failed)
                    prompt::warning(this, QStringLiteral("Ошибка"),
                                    _last_order_error.isEmpty() ? fallback : _last_order_error);
                Q_EMIT order_handover_finished(ok);
                then(ok);
            });
        },
        [this](const jobs::Progress& reported) {
            _step.set_maximum(static_cast<int>(reported.total));
            _step.set_value(static_cast<int>(reported.done));
        }));
}

void RenameTab::_on_add_to_order()
{
    if (!_run_ready_for_order())
        return;
    // Runs once the run is in the order or there is no folder to hand over. The clean-up removes
    // the run's own folder, so it must not start before the hand-over has succeeded.
    const auto go_on = [this](const QString& choice) {
        _cleanup_rename_after_send();
        _reset_to_idle();
        _add_mode = true;
        switch_to_page(this, choice, choice != QStringLiteral("books"));
    };
    std::error_code ec;
    // The readiness check has just counted books in this folder, so it is missing here only if it
    // disappeared in between.
    const bool has_folder = _target_folder && fs::is_directory(*_target_folder, ec);
    const QString fallback = QStringLiteral("Не удалось сохранить партию в заказ.");

    // The question first: a cancelled one leaves the order as it was.
    _add_source_tab = this;
    const std::optional<QString> choice = add_alert::show_add_alert(this);
    if (!choice)
        return;
    if (!has_folder)
        return go_on(*choice);
    // After a failure the run stays on the tab with its folder, and the user can try again.
    _save_session_to_order(fallback, [go_on, choice](bool ok) {
        if (ok)
            go_on(*choice);
    });
}

// Puts the run into the order and then opens the order flow. Unlike _on_add_to_order it does not
// clean up, so the run stays on the tab; reset_if_saved can clear it later.
void RenameTab::_send_to_print()
{
    if (_mode != Mode::view && _mode != Mode::prepared_view)
        return;
    if (!_run_ready_for_order())
        return;
    const auto start_flow = [this] { open_order_flow(this); };
    std::error_code ec;
    if (!_target_folder || !fs::is_directory(*_target_folder, ec))
        return start_flow();
    _save_session_to_order(QStringLiteral("Не удалось сохранить сессию в заказ."), [start_flow](bool ok) {
        if (ok)
            start_flow();
    });
}

// ---------------------------------------------------------------- clean-up

void RenameTab::_cleanup_rename_after_send()
{
    std::error_code ec;
    if (_target_folder && fs::is_directory(*_target_folder, ec)) {
        const fs::path target = *_target_folder;
        // A failed removal is only logged: the run is already dealt with, and the session is
        // cleared below in either case.
        try {
            // A real folder below the working area is moved aside at once and
            // removed in the background (the area goes whole at the next
            // start); anything else meets the clearing's own refusals.
            if (!fs::is_symlink(target) && core::files::is_inside(target, rn::work_area()))
                jobs::remove_aside(target, "books_removed_");
            else
                rn::clear_target_folder(target);
        } catch (const std::exception& e) {
            core::log_line("_cleanup_rename_after_send", std::string("cleanup error: ") + e.what());
        }
    }
    _clear_session();
}

// Clears the tab only if its run is in the current order, so a run that was never handed over
// keeps its files. A running step blocks it too, since its job may still be reading the folder.
void RenameTab::reset_if_saved()
{
    if (step_running() || (_mode != Mode::view && _mode != Mode::prepared_view))
        return;
    if (!_run_in_order())
        return;
    _cleanup_rename_after_send();
    _reset_to_idle();
}

} // namespace ui
