#include "ui/order_calc_dialog.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include "core/formatters.h"
#include "core/labels.h"
#include "core/order_lock.h"
#include "core/order_manifest.h"
#include "core/prices.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/guard.h"
#include "ui/style.h"

namespace ui {

using core::to_qstring;

namespace {

namespace fs = std::filesystem;
namespace om = core::order_manifest;
using core::Json;

// The section's own lamination and interlayer words.
constexpr std::array<core::labels::Label, 2> LAMINATION_WORDS{{{"matte", "Матовая"}, {"glossy", "Глянцевая"}}};
constexpr std::array<core::labels::Label, 2> INTERLAYER_WORDS{{{"1mm", "1 мм"}, {"0.5mm", "0.5 мм"}}};

const QString INDENT = QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;");
const QString INDENT_PLAIN = QString(4, QChar(0x00A0)); // the same four fixed blanks in plain text

// Absent, null, false, 0 and "" are empty.
bool is_empty_value(const Json& value)
{
    return !core::values::truthy(value);
}

const Json& items_of(const Json* info)
{
    static const Json none = Json::array();
    if (!info)
        return none;
    const Json& items = core::values::member(*info, "items");
    return items.is_array() ? items : none;
}

bool has_type(const Json& item, const char* type)
{
    const Json& t = core::values::member(item, "type");
    return t.is_string() && t.get_ref<const std::string&>() == type;
}

bool is_big_upload(const Json& item)
{
    return !is_empty_value(core::values::member(item, "package_index"));
}

// A field as the sections show it: its value, or `fallback` when empty,
// as plain text (strings verbatim, numbers in decimal).
QString field(const Json& item, const char* key, const char* fallback)
{
    const Json& value = core::values::member(item, key);
    if (is_empty_value(value))
        return QString::fromUtf8(fallback);
    return to_qstring(core::values::to_text(value));
}

// The label of a code, the code itself when the table lacks it.
QString label_of(core::labels::LabelTable table, const QString& code)
{
    return to_qstring(core::labels::label_or(table, core::to_utf8(code), core::to_utf8(code)));
}

// Same, with "—" for an empty code.
QString label_or_dash(core::labels::LabelTable table, const Json& code)
{
    if (is_empty_value(code))
        return QStringLiteral("—");
    return label_of(table, to_qstring(core::values::to_text(code)));
}

// Every line's price: the item's whole-rouble total, the same number that
// goes into the order total.
QString price_of(const Json& item)
{
    return OrderCalcDialog::_fmt_price(Json(om::_item_total(item)));
}

QLabel* add_line(QVBoxLayout* layout, const QString& text, Qt::TextFormat format)
{
    auto* label = new QLabel(text);
    label->setTextFormat(format);
    layout->addWidget(label);
    return label;
}

QGroupBox* new_section(const QString& title, int spacing, QVBoxLayout*& layout)
{
    auto* box = new QGroupBox(title);
    layout = new QVBoxLayout(box);
    layout->setSpacing(spacing);
    return box;
}

} // namespace

OrderCalcDialog::OrderCalcDialog(QWidget* parent, const std::filesystem::path& order_folder_path_,
                                 core::Json* order_info_, const QString& note)
    : QDialog(parent), order_folder_path(order_folder_path_), order_info(order_info_), _note(note)
{
    setWindowTitle(QStringLiteral("Расчёт стоимости заказа"));
    setMinimumWidth(680);
    setMinimumHeight(500);
    setModal(true);
    if (!order_info)
        order_info = &_own_info;
    _update_calc();
    _build_ui();
    total_label->setText(QStringLiteral("ИТОГО: ") + _fmt_price((*order_info)["price_total"]));
}

QString OrderCalcDialog::_plural(std::int64_t n, const QString& one, const QString& few, const QString& many)
{
    return to_qstring(core::formatters::plural(Json(n), core::to_utf8(one), core::to_utf8(few), core::to_utf8(many)));
}

QString OrderCalcDialog::_fmt_price(const core::Json& value)
{
    return to_qstring(core::formatters::format_price(value));
}

void OrderCalcDialog::_build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto* heading = new QLabel(QStringLiteral("💰 Расчёт стоимости заказа"));
    QFont font;
    font.setPointSize(14);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    if (!_note.isEmpty()) {
        note_label = new QLabel(_note);
        note_label->setTextFormat(Qt::PlainText);
        note_label->setWordWrap(true);
        note_label->setStyleSheet(QStringLiteral("color: #e67e22; font-weight: bold; padding: 4px 0;"));
        layout->addWidget(note_label);
    }

    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    bool has_books = false;
    bool has_photos = false;
    bool has_canvases = false;
    bool has_sad = false;
    for (const Json& item : items_of(order_info)) {
        has_books = has_books || has_type(item, "book");
        has_photos = has_photos || (has_type(item, "photo") && !is_big_upload(item));
        has_canvases = has_canvases || has_type(item, "canvas");
        has_sad = has_sad || (has_type(item, "photo") && is_big_upload(item));
    }
    if (has_books)
        column->addWidget(_build_books_section());
    if (has_photos)
        column->addWidget(_build_photos_section());
    if (has_canvases)
        column->addWidget(_build_canvases_section());
    if (has_sad)
        column->addWidget(_build_sad_section());
    column->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    total_label = new QLabel();
    total_label->setAlignment(Qt::AlignRight);
    total_label->setStyleSheet(QStringLiteral("background: #252525; color: #f0f0f0; padding: 14px; border: 1px solid "
                                              "#3a3a3a; border-radius: 6px; font-size: 13pt; font-weight: bold;"));
    layout->addWidget(total_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    btn_cancel = new QPushButton(QStringLiteral("Отмена"));
    btn_cancel->setMinimumHeight(34);
    btn_cancel->setMinimumWidth(120);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(btn_cancel);
    btn_send = new QPushButton(QStringLiteral("📤 Отправить в печать"));
    btn_send->setMinimumHeight(34);
    btn_send->setMinimumWidth(190);
    style::apply_button_class(btn_send, QStringLiteral("primary"));
    connect(btn_send, &QPushButton::clicked, this, [this] { guarded("order_calc", [&] { _on_send(); }); });
    buttons->addWidget(btn_send);
    layout->addLayout(buttons);
}

void OrderCalcDialog::_update_calc()
{
    // The review writes the order's total, so it holds the order's lock from
    // its read to its write: the order as stored now (a hand-over or a found
    // send's settle may have written it since the caller read it) is the one
    // shown and totalled, and an older copy is never written back. Without a
    // stored manifest (no order there, or it went) the caller's copy is shown
    // and nothing is written: an order that went is not made again.
    const core::order_lock::OrderLock lock(order_folder_path);
    std::error_code ec;
    const bool stored = fs::exists(om::manifest_path(order_folder_path), ec);
    if (stored)
        *order_info = om::load_manifest(order_folder_path);
    else if (!order_info->is_object())
        *order_info = om::empty_manifest();
    // Item totals are summed by the whole-rouble rule of the manifest, so a
    // price written as 1500.0 still counts and the label and the file agree.
    const Json total(om::items_total(*order_info));
    const bool changed = (*order_info)["price_total"] != total;
    (*order_info)["price_total"] = total;
    // Written only when it changed (each write waits for the disk). A failed
    // save leaves the previous file; the review opens all the same.
    if (stored && changed)
        guarded("order_calc", [&] { om::save_manifest(order_folder_path, *order_info); });
}

void OrderCalcDialog::_on_send()
{
    accept();
}

QGroupBox* OrderCalcDialog::_build_books_section()
{
    QVBoxLayout* layout = nullptr;
    QGroupBox* box = new_section(QStringLiteral("📚 Фотокниги"), 8, layout);
    for (const Json& item : items_of(order_info)) {
        if (!has_type(item, "book"))
            continue;
        const Json& books = core::values::member(item, "books_count");
        const QString word = _plural(core::values::to_int_or(books, 0), QStringLiteral("книга"),
                                     QStringLiteral("книги"), QStringLiteral("книг"));
        add_line(layout,
                 QStringLiteral("<b>• ") + field(item, "format", "—").toHtmlEscaped() + QStringLiteral(" × ") +
                     field(item, "books_count", "0").toHtmlEscaped() + QStringLiteral(" ") + word +
                     QStringLiteral(" (") + field(item, "spreads_count", "0").toHtmlEscaped() +
                     QStringLiteral(" разворотов) — ") + price_of(item) + QStringLiteral("</b>"),
                 Qt::AutoText);

        const QString package = label_or_dash(core::prices::PACKAGE_LABELS, core::values::member(item, "package"));
        const QString lamination = label_or_dash(LAMINATION_WORDS, core::values::member(item, "lamination_type"));
        const QString spreads = label_of(LAMINATION_WORDS, field(item, "spread_type", "matte"));
        const QString interlayer = label_of(INTERLAYER_WORDS, field(item, "material", "1mm"));
        add_line(layout,
                 INDENT + QStringLiteral("Пакет: ") + package.toHtmlEscaped() + QStringLiteral("<br>") + INDENT +
                     QStringLiteral("Развороты: ") + spreads.toHtmlEscaped() + QStringLiteral("<br>") + INDENT +
                     QStringLiteral("Ламинация: ") + lamination.toHtmlEscaped() + QStringLiteral("<br>") + INDENT +
                     QStringLiteral("Прослойка: ") + interlayer.toHtmlEscaped(),
                 Qt::RichText);
    }
    return box;
}

QGroupBox* OrderCalcDialog::_build_photos_section()
{
    QVBoxLayout* layout = nullptr;
    QGroupBox* box = new_section(QStringLiteral("📷 Фотопечать"), 6, layout);
    for (const Json& item : items_of(order_info)) {
        if (!has_type(item, "photo") || is_big_upload(item))
            continue;
        const QString material = label_of(core::labels::MATERIAL_LABELS, field(item, "material", "none"));
        const QString paper = label_of(core::labels::PAPER_LABELS, field(item, "paper_type", ""));
        QString options = QStringLiteral(" (") + material;
        if (!paper.isEmpty())
            options += QStringLiteral(", ") + paper;
        options += QStringLiteral(")");
        // Folder and option names are shown as they are, never as markup.
        add_line(layout,
                 QStringLiteral("• ") + field(item, "format", "—") + options + QStringLiteral(" × ") +
                     field(item, "quantity", "0") + QStringLiteral(" шт — ") + price_of(item),
                 Qt::PlainText);
    }
    return box;
}

QGroupBox* OrderCalcDialog::_build_canvases_section()
{
    QVBoxLayout* layout = nullptr;
    QGroupBox* box = new_section(QStringLiteral("🎨 Холсты"), 6, layout);
    for (const Json& item : items_of(order_info)) {
        if (!has_type(item, "canvas"))
            continue;
        add_line(layout,
                 QStringLiteral("• ") + field(item, "format", "—") + QStringLiteral(" × ") +
                     field(item, "quantity", "0") + QStringLiteral(" шт — ") + price_of(item),
                 Qt::PlainText);
    }
    return box;
}

QGroupBox* OrderCalcDialog::_build_sad_section()
{
    QVBoxLayout* layout = nullptr;
    QGroupBox* box = new_section(QStringLiteral("🏫 Большая загрузка"), 6, layout);

    struct Group {
        QString name;
        std::vector<const Json*> rows;
    };
    // Keyed by the index's UTF-8 text, so the order is the plain character
    // order (1.10 before 1.2).
    std::map<std::string, Group> groups;
    for (const Json& item : items_of(order_info)) {
        if (!has_type(item, "photo") || !is_big_upload(item))
            continue;
        const std::string key = core::values::to_text(core::values::member(item, "package_index"));
        auto [it, added] = groups.try_emplace(key);
        if (added)
            it->second.name = field(item, "package_name", "");
        it->second.rows.push_back(&item);
    }
    // A school holds thousands of rows: each group is a bold header and one
    // plain label with its rows, so the review opens at once however large
    // the upload (rich-text labels cost a text layout each).
    QFont bold;
    bold.setBold(true);
    for (const auto& [key, group] : groups) {
        QLabel* header =
            add_line(layout, (QStringLiteral("• ") + to_qstring(key) + QStringLiteral(" ") + group.name).trimmed(),
                     Qt::PlainText);
        header->setFont(bold);
        QStringList rows;
        for (const Json* row : group.rows)
            rows << INDENT_PLAIN + field(*row, "format", "—") + QStringLiteral(" × ") + field(*row, "quantity", "0") +
                        QStringLiteral(" шт — ") + price_of(*row);
        add_line(layout, rows.join(QLatin1Char('\n')), Qt::PlainText);
    }
    return box;
}

} // namespace ui
