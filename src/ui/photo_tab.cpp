/*
 * Runs the photo print order: choosing files, paper and material, counting copies, showing prices
 * and handing the order over. The order knows photos by source file while the tiles show working
 * copies, so _work_copies links the two per format and is consulted whenever a count or a picture
 * crosses over. An intake puts photos into the order first and then copies them; _after_intake
 * removes those left without a copy before the draft is saved. Typed copies reach the order at
 * once, while the total and the saved draft follow after a short pause. The hand-over works from a
 * plan copied out of the order, not from the order itself.
 */
#include "ui/photo_tab.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/file_ops.h"
#include "core/labels.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/photo_batch.h"
#include "core/photo_prices.h"
#include "core/photo_session.h"
#include "core/text_convert.h"
#include "ui/animated_widgets.h"
#include "ui/guard.h"
#include "ui/photo_group_widget.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace ui {

namespace fs = std::filesystem;
namespace of = core::order_folder;
namespace po = core::photo_order;

using core::to_fs_path;
using core::to_qpath;
using core::to_qstring;

namespace {

// The file name without its folder, used for sorting and for messages.
QString qname(const fs::path& path)
{
    return to_qpath(path.filename());
}

const QString PRICES_MISSING = QStringLiteral("Цены не загружены");

// The listed price of one print of the format on the material; nothing when no
// list is held or it names no price above 0 for them (a print is never
// priced at 0).
std::optional<std::int64_t> listed_price(const std::string& format, const std::string& material)
{
    // The shared pointer keeps this list alive while it is read, even if the cache takes a newer
    // one meanwhile.
    const std::shared_ptr<const core::photo_prices::PhotoPricesData> prices = core::photo_prices::cached_prices();
    if (!prices)
        return std::nullopt;
    // Prices are keyed by format and material together; paper plays no part.
    const auto found = prices->photo.find({format, material});
    if (found == prices->photo.end() || found->second <= 0)
        return std::nullopt;
    return found->second;
}

// An unknown code falls back to a general word. The result becomes part of a folder name in the
// hand-over, so it must not be empty: format 10x15 with an unknown code gives "10x15 фото".
std::string material_label(const std::string& code)
{
    const auto label = core::labels::find_label(core::labels::MATERIAL_LABELS, code);
    return label ? std::string(*label) : std::string("фото");
}

// Case-insensitive name order of working copies (stable for equal names).
void sort_by_name(std::vector<WorkCopy>& copies)
{
    // The tiles and the hand-over plan both pass through this sort, so the plan lists photos in
    // the order seen on screen.
    std::stable_sort(copies.begin(), copies.end(), [](const WorkCopy& a, const WorkCopy& b) {
        return qname(a.copy).toLower() < qname(b.copy).toLower();
    });
}

// The print formats in button order, each with its accent colour.
const std::vector<FormatColor> PHOTO_FORMAT_COLORS{
    {"10x15", "#1473e6"}, {"15x20", "#2ea043"}, {"20x30", "#e67e22"}, {"30x45", "#8e44ad"}};

} // namespace

QString format_color(const QString& format)
{
    return accent_color(PHOTO_FORMAT_COLORS, format);
}

// The set is made on the first call and returned by reference, so a change made through it is seen
// by later callers.
PrintOrderServices& photo_tab_services()
{
    static PrintOrderServices services = default_print_order_services();
    return services;
}

// ---------------------------------------------------------------- construction

PhotoTab::PhotoTab(QWidget* parent)
    : PrintOrderTab({.page = "photo",
                     .formats = &PHOTO_FORMAT_COLORS,
                     .services = &photo_tab_services,
                     .title = QStringLiteral("Фотопечать"),
                     .subtitle = QStringLiteral("Выберите формат — загрузите файлы."),
                     .hint = QStringLiteral("<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → "
                                            "укажите файлы.<br>Можно добавить несколько форматов в один заказ.<br>"
                                            "<b>Бумага</b> и <b>основание</b> — в правой панели.</div>"),
                     .add_name = QStringLiteral("btn_add_order"),
                     .send_name = QStringLiteral("btn_send_print"),
                     // Every page but the photobooks' shows its banner.
                     .banner_for = [](const QString& page) { return page != QStringLiteral("books"); },
                     .prices_missing = QStringLiteral("Цены фотопечати для этого заказа не загружены, поэтому его "
                                                      "нельзя оценить.\n\nПроверьте подключение к интернету и "
                                                      "попробуйте ещё раз.")},
                    parent)
{
    // The draft has to be loaded before _relink_draft walks its positions, and before the option
    // buttons are built, because _build_options_zone checks them according to the saved paper and
    // material.
    _order = core::photo_session::load_photo_order();
    _relink_draft();
    _set_up();
    _qty_debounce = new QTimer(this);
    // Single shot: a start() while it runs begins the wait anew, so a burst of changes ends in one
    // timeout.
    _qty_debounce->setSingleShot(true);
    _qty_debounce->setInterval(QTY_DEBOUNCE_MS);
    connect(_qty_debounce, &QTimer::timeout, this,
            [this] { guarded("photo_qty", [&] { _on_qty_debounce_timeout(); }); });
}

PhotoTab::~PhotoTab() = default;

void PhotoTab::_relink_draft()
{
    // A draft from an earlier run: each photo gets back the working copy of
    // its own name, when one is there (the intake's record did not survive).
    try {
        const fs::path work = of::get_work_photo_folder();
        for (const po::PhotoPosition& position : _order.positions) {
            // Two sources with the same file name in one format lead to the same path in the
            // working folder. The first one gets the copy and the second gets no record, so no two
            // tiles stand for one file.
            std::set<fs::path> used;
            // Creates an entry for the format even when no copy turns up; the hand-over treats an
            // empty list like a missing one.
            auto& copies = _work_copies[position.format];
            for (const fs::path& source : position.files) {
                const fs::path copy = work / position.format / source.filename();
                // With an error code, a missing or unreadable copy is passed over instead of
                // ending the search for the rest.
                std::error_code ec;
                if (used.count(copy) == 0 && fs::is_regular_file(copy, ec)) {
                    used.insert(copy);
                    copies.push_back(WorkCopy{source, copy});
                }
            }
        }
    } catch (const std::exception& e) {
        // The tab still opens with its draft; records linked before the error are kept.
        core::log_error("photo_tab", std::string("working copies not found: ") + e.what());
    }
}

// ---------------------------------------------------------------- layout

void PhotoTab::_build_options_zone()
{
    auto* options = new QLabel(QStringLiteral("Опции заказа:"));
    style::apply_label_class(options, QStringLiteral("hint"));
    zone_calc_layout->addWidget(options);
    auto* paper = new QLabel(QStringLiteral("Бумага:"));
    style::apply_label_class(paper, QStringLiteral("hint"));
    zone_calc_layout->addWidget(paper);

    auto* paper_row = new QHBoxLayout();
    rb_glossy = new QRadioButton(QStringLiteral("Fuji Glossy"));
    rb_lustre = new QRadioButton(QStringLiteral("Fuji Lustre"));
    // Paper and material each get their own group. Radio buttons that share a parent exclude one
    // another by default, so without groups picking a material would clear the paper.
    paper_group = new QButtonGroup(this);
    paper_group->addButton(rb_glossy);
    paper_group->addButton(rb_lustre);
    // Anything but lustre, including no choice at all, becomes glossy and is written back, so the
    // order and the checked button agree from the start.
    if (_order.paper_type && *_order.paper_type == "fuji_lustre") {
        rb_lustre->setChecked(true);
    } else {
        rb_glossy->setChecked(true);
        _order.paper_type = "fuji_glossy";
    }
    // Connected after the initial setChecked, so restoring the draft does not run the handler and
    // save it again. The signal fires for the button going off as well as for the one going on;
    // the handler therefore reads the buttons' state and may run twice for one click.
    for (QRadioButton* button : {rb_glossy, rb_lustre})
        connect(button, &QRadioButton::toggled, this, [this] { guarded("photo_paper", [&] { _on_paper_changed(); }); });
    paper_row->addWidget(rb_glossy);
    paper_row->addWidget(rb_lustre);
    paper_row->addStretch(1);
    zone_calc_layout->addLayout(paper_row);
    zone_calc_layout->addSpacing(8);

    auto* base = new QLabel(QStringLiteral("Основание:"));
    style::apply_label_class(base, QStringLiteral("hint"));
    zone_calc_layout->addWidget(base);
    auto* base_grid = new QGridLayout();
    rb_none = new QRadioButton(QStringLiteral("Без основания"));
    rb_foam = new QRadioButton(QStringLiteral("Пенокартон 5 мм"));
    rb_plastic = new QRadioButton(QStringLiteral("Пластик 1 мм"));
    rb_vinyl = new QRadioButton(QStringLiteral("Магнитный винил"));
    material_group = new QButtonGroup(this);
    for (QRadioButton* button : {rb_none, rb_foam, rb_plastic, rb_vinyl})
        material_group->addButton(button);
    // A material outside these three codes is read as "none" and stored as such, which keeps the
    // price lookup in step with the checked button.
    if (_order.material == "foam") {
        rb_foam->setChecked(true);
    } else if (_order.material == "plastic") {
        rb_plastic->setChecked(true);
    } else if (_order.material == "vinyl") {
        rb_vinyl->setChecked(true);
    } else {
        rb_none->setChecked(true);
        _order.material = "none";
    }
    // Two by two: four in one row do not fit the right panel's width.
    int cell = 0;
    for (QRadioButton* button : {rb_none, rb_foam, rb_plastic, rb_vinyl}) {
        connect(button, &QRadioButton::toggled, this,
                [this] { guarded("photo_material", [&] { _on_material_changed(); }); });
        // Cells 0 to 3 land at row and column (0,0), (0,1), (1,0) and (1,1).
        base_grid->addWidget(button, cell / 2, cell % 2);
        ++cell;
    }
    // Column 2 holds nothing and takes the spare width, keeping the buttons to the left.
    base_grid->setColumnStretch(2, 1);
    zone_calc_layout->addLayout(base_grid);
    zone_calc_layout->addStretch(1);

    // The zeros stand until _update_total writes the order's own figures.
    _add_total_label(QStringLiteral("Всего: 0 фото — 0 руб"));
}

void PhotoTab::_build_floating_buttons()
{
    // The base class has to run first: the two fields below are further names for the buttons that
    // it makes.
    PrintOrderTab::_build_floating_buttons();
    btn_add_order = add_button();
    btn_send_print = send_button();
}

// ---------------------------------------------------------------- intake

void PhotoTab::_take_photos(const std::string& format, const std::vector<fs::path>& files)
{
    // A photo is taken once per format: the ones the position already holds
    // and repeats within the choice are left out.
    std::set<std::string> taken;
    if (const po::PhotoPosition* position = _position_of(format))
        for (const fs::path& file : position->files)
            taken.insert(po::path_key(file));
    std::vector<fs::path> added;
    // insert() reports whether the key was new, which drops both kinds of repeat in one pass. If
    // the position holds A and the choice is A, B, B, then `added` is just B.
    for (const fs::path& path : files)
        if (taken.insert(po::path_key(path)).second)
            added.push_back(path);
    // Choosing nothing new still counts as success: the present photos are shown again and no
    // copying starts.
    if (added.empty()) {
        _show_view();
        _rebuild_view();
        Q_EMIT intake_finished(true);
        return;
    }
    // The position grows before any file is copied, so the count may briefly include photos that
    // _after_intake takes out again. If the order refuses the photos, no copy is started.
    if (!_model_accepts([&] { _order.add_position(format, added); }))
        return;
    _copy_to_work(format, added, &of::copy_photo_files_to_work, "папка недоступна");
}

void PhotoTab::_after_intake(const std::string& fmt, const std::vector<fs::path>& added,
                             jobs::Result<of::WorkCopyResult>& result)
{
    // Photos without a working copy leave the position again: they are
    // neither shown nor counted nor billed.
    std::set<std::string> missing;
    // Every added photo counts as missing until its copy is reported. When the whole job fails
    // nothing is struck off, and the same removal below takes out all of them.
    for (const fs::path& file : added)
        missing.insert(po::path_key(file));
    QStringList failed;
    if (result.ok()) {
        auto& copies = _work_copies[fmt];
        for (const auto& [source, copy] : result.value().copied) {
            missing.erase(po::path_key(source));
            copies.push_back(WorkCopy{source, copy});
        }
        // An error without a source has no photo to name, so it does not enter the warning.
        for (const auto& [source, message] : result.value().errors)
            if (source)
                failed.append(qname(*source) + QStringLiteral(": ") + to_qstring(message));
    }
    // The position is filtered by path key, so photos from earlier intakes stay. With 2 old
    // photos, 3 added and 1 failed, 4 remain.
    if (!missing.empty()) {
        for (auto it = _order.positions.begin(); it != _order.positions.end(); ++it) {
            if (it->format != fmt)
                continue;
            std::vector<fs::path> files;
            for (const fs::path& file : it->files)
                if (missing.count(po::path_key(file)) == 0)
                    files.push_back(file);
            it->files = std::move(files);
            // The stored count has to follow the list whenever files are taken out here.
            it->photo_count = static_cast<std::int64_t>(it->files.size());
            // A format without photos leaves the order altogether, so it gets no empty group and
            // no line in the plan.
            if (it->files.empty())
                _order.positions.erase(it);
            // The loop must end here, because after an erase the iterator is no longer valid.
            break;
        }
    }
    // Comes after the removal, so by the time the message opens the order no longer holds photos
    // that were not copied.
    if (!result.ok()) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось скопировать: ") + result.error_text());
        Q_EMIT intake_finished(false);
        return;
    }
    if (!failed.isEmpty())
        prompt::warning(this, QStringLiteral("Не все фото скопированы"),
                        QStringLiteral("Эти фото не добавлены в заказ:\n") + failed.join(QLatin1Char('\n')));
    // Nothing was copied and the format has no earlier photos, so there is nothing to show. With
    // earlier photos the intake goes on and shows those.
    if (result.value().copied.empty() && !_position_of(fmt)) {
        Q_EMIT intake_finished(false);
        return;
    }
    // Saved this late so that the draft does not record photos from this intake that have no
    // working copy.
    core::photo_session::save_photo_order(_order);
    _update_total();
    _show_taken();
}

// ---------------------------------------------------------------- options, total, clearing

void PhotoTab::_on_paper_changed()
{
    _order.paper_type = rb_lustre->isChecked() ? "fuji_lustre" : "fuji_glossy";
    core::photo_session::save_photo_order(_order);
    _update_total();
}

void PhotoTab::_on_material_changed()
{
    _order.material = rb_foam->isChecked()      ? "foam"
                      : rb_plastic->isChecked() ? "plastic"
                      : rb_vinyl->isChecked()   ? "vinyl"
                                                : "none";
    core::photo_session::save_photo_order(_order);
    _update_total();
    // Group headers carry the unit price of the material, so an open view is rebuilt. Paper does
    // not enter listed_price, which is why its handler leaves the view alone.
    if (mode() == Mode::view)
        _rebuild_view();
}

// Does nothing while the label does not exist yet.
void PhotoTab::_update_total()
{
    if (!total_label)
        return;
    const QString photos = QStringLiteral("Всего: ") + QString::number(_order.total_photos()) + QStringLiteral(" фото");
    // One position without a price is enough to withhold the sum, since a total lacking one format
    // would look like the full amount. The photo count is shown either way.
    if (!_prices_known()) {
        total_label->setText(photos + QLatin1Char('\n') + PRICES_MISSING);
        return;
    }
    total_label->setText(photos + QStringLiteral(" — ") + QString::number(_order.total_price()) +
                         QStringLiteral(" руб"));
}

// ---------------------------------------------------------------- prices

bool PhotoTab::_prices_known() const
{
    return _price_verdict().priced();
}

PriceWait::Verdict PhotoTab::_price_verdict() const
{
    PriceWait::Verdict verdict;
    const std::shared_ptr<const core::photo_prices::PhotoPricesData> prices = core::photo_prices::cached_prices();
    // A list that was received but holds no entries counts as no list, and the reason for the
    // failure is then passed on.
    verdict.listed = prices && !prices->photo.empty();
    if (!verdict.listed) {
        verdict.failure = core::photo_prices::photo_list_failure();
        return verdict;
    }
    // Stops at the first format without a price for the chosen material; the message names that
    // one. An order without positions has nothing to look up here.
    for (const po::PhotoPosition& position : _order.positions)
        if (!listed_price(position.format, _order.material)) {
            verdict.unpriced = QStringLiteral("Лаборатория не указала цену печати ") + to_qstring(position.format) +
                               QStringLiteral(" на основании «") + _material_text() +
                               QStringLiteral("», поэтому заказ нельзя оценить.\n\n"
                                              "Выберите другое основание или уберите этот формат из заказа.");
            break;
        }
    return verdict;
}

QString PhotoTab::_material_text() const
{
    // Prefers the wording of the checked button, so a message repeats what the user sees. The null
    // test covers calls made before the buttons exist; the label of the stored code serves then.
    for (QRadioButton* button : {rb_none, rb_foam, rb_plastic, rb_vinyl})
        if (button && button->isChecked())
            return button->text();
    return to_qstring(material_label(_order.material));
}

void PhotoTab::_load_prices()
{
    price_wait()->load();
}

// Rewrites the header texts in place rather than rebuilding the view, so tiles, thumbnails and a
// copies field in use are left alone. A group whose format is no longer in the order is skipped.
void PhotoTab::_refresh_prices()
{
    _update_total();
    for (PhotoGroupWidget* group : groups())
        if (const po::PhotoPosition* position = _position_of(core::to_utf8(group->format())))
            group->set_header_text(_header_text(*position));
}

QString PhotoTab::_clear_question() const
{
    return QStringLiteral("Будет удалено ") + QString::number(_order.total_photos()) +
           QStringLiteral(" фото.\n\nПродолжить?");
}

// ---------------------------------------------------------------- groups and copies

po::PhotoPosition* PhotoTab::_position_of(const std::string& format)
{
    // The result points into _order.positions, so it must not be kept across adding or erasing a
    // position. Null means the format is not in the order.
    for (po::PhotoPosition& position : _order.positions)
        if (position.format == format)
            return &position;
    return nullptr;
}

// Tiles report the path of the working copy, while the order keeps counts under the source file;
// this finds the way back. Whole paths are compared within one format, and an unknown copy gives
// nothing.
std::optional<fs::path> PhotoTab::_original_path_for(const std::string& format, const QString& copy) const
{
    const auto found = _work_copies.find(format);
    if (found == _work_copies.end())
        return std::nullopt;
    const fs::path path = to_fs_path(copy);
    for (const WorkCopy& record : found->second)
        if (record.copy == path)
            return record.source;
    return std::nullopt;
}

QString PhotoTab::_header_text(const po::PhotoPosition& position) const
{
    const std::optional<std::int64_t> unit = listed_price(position.format, _order.material);
    // Counts prints, not photos: two photos with 1 and 3 copies make 4. At a unit price of 12 the
    // line ends in "4 фото × 12 руб = 48 руб".
    const std::int64_t copies = position.total_copies();
    const QString head = to_qstring(position.format) + QStringLiteral(" (") + qname(position.folder()) +
                         QStringLiteral(") — ") + QString::number(copies) + QStringLiteral(" фото");
    if (!unit)
        return head + QStringLiteral(" — ") + PRICES_MISSING.toLower();
    return head + QStringLiteral(" × ") + QString::number(*unit) + QStringLiteral(" руб = ") +
           QString::number(copies * *unit) + QStringLiteral(" руб");
}

std::vector<std::pair<PhotoGroupWidget*, QStringList>> PhotoTab::_position_groups(int columns)
{
    std::vector<std::pair<PhotoGroupWidget*, QStringList>> made;
    for (const po::PhotoPosition& position : _order.positions) {
        std::vector<WorkCopy> shown;
        const auto found = _work_copies.find(position.format);
        if (found != _work_copies.end())
            for (const WorkCopy& record : found->second) {
                std::error_code ec;
                // A copy that has vanished from the disk gets no tile, but its record stays in
                // _work_copies.
                if (fs::is_regular_file(record.copy, ec))
                    shown.push_back(record);
            }
        sort_by_name(shown);
        QStringList files;
        QuantityMap quantities;
        for (const WorkCopy& record : shown) {
            // The same string serves as the tile's path and as the key of the map, so add_tiles
            // can match them. The count itself is looked up by the source file.
            const QString path = to_qpath(record.copy);
            files.append(path);
            quantities.insert(path, position.quantity_of(record.source));
        }
        const QString fmt = to_qstring(position.format);
        auto* group = new PhotoGroupWidget(fmt, _header_text(position), columns, this, quantities);
        group->add_tiles(files, quantities);
        // The format is captured by value because the loop variable is gone when the signal fires.
        // With the tab as context object, the connection ends when the tab is destroyed.
        connect(group, &PhotoGroupWidget::quantity_changed, this, [this, fmt](const QString& path, int qty) {
            guarded("photo_qty", [&] { _on_quantity_changed(fmt, path, qty); });
        });
        made.emplace_back(group, files);
    }
    return made;
}

void PhotoTab::_on_quantity_changed(const QString& fmt, const QString& path, int qty)
{
    const std::string format = core::to_utf8(fmt);
    po::PhotoPosition* position = _position_of(format);
    const auto source = _original_path_for(format, path);
    // Both are needed: the position to write to and the source file to write under. A change from
    // a tile that matches neither leaves the order as it was.
    if (position && source) {
        position->set_quantity(*source, qty);
        // The header follows each change at once, as it costs one text, while the total and the
        // draft file wait for the timer.
        for (PhotoGroupWidget* group : groups())
            if (group->format() == fmt)
                group->set_header_text(_header_text(*position));
    }
    // Restarts the wait. Typing 1, 12, 120 in quick succession updates the header three times and
    // saves the draft once.
    _qty_debounce->start();
}

void PhotoTab::_on_qty_debounce_timeout()
{
    _update_total();
    core::photo_session::save_photo_order(_order);
}

// ---------------------------------------------------------------- hand-over

void PhotoTab::_save_to_order_folder(std::function<void(bool ok)> done)
{
    // With an empty order or a job under way nothing starts, and `done` is not called.
    if (_order.is_empty() || busy())
        return;
    core::photo_batch::Plan plan;
    plan.material = _order.material;
    // An absent or empty paper type is sent as glossy, the same default the option buttons use.
    plan.paper_type = _order.paper_type && !_order.paper_type->empty() ? *_order.paper_type : "fuji_glossy";
    const std::string label = material_label(_order.material);
    for (const po::PhotoPosition& position : _order.positions) {
        const auto found = _work_copies.find(position.format);
        // A format without working copies is left out of the plan, since there would be no files
        // to hand over.
        if (found == _work_copies.end() || found->second.empty())
            continue;
        // Sorted on a copy of the records, so the stored list keeps its own order.
        std::vector<WorkCopy> records = found->second;
        sort_by_name(records);
        core::photo_batch::PlannedPosition item;
        item.format = position.format;
        item.folder_name = position.format + " " + label;
        // listed_price never returns 0, so a 0 in the plan can only mean that no price was found.
        item.unit_price = listed_price(position.format, _order.material).value_or(0);
        // The plan pairs the working copy, which is the file to hand over, with the count kept
        // under its source.
        for (const WorkCopy& record : records)
            item.copies.emplace_back(record.copy, position.quantity_of(record.source));
        plan.positions.push_back(std::move(item));
    }
    // The job gets its own copy of the plan and does not read _order, _work_copies or any widget,
    // so changes in the tab cannot alter a hand-over that has begun.
    _hand_over(
        static_cast<int>(plan.file_count()),
        [plan](const jobs::Context& ctx) {
            // The progress callback refers to the job's context and is used within this call. The
            // cancel flag is passed by address, so a cancel set during the copying can be seen
            // there.
            const core::photo_batch::HandOverResult result = core::photo_batch::save_to_order(
                plan, [&ctx](std::int64_t n, std::int64_t total) { ctx.progress(n, total); }, &ctx.cancel_flag());
            HandOverOutcome outcome;
            outcome.ok = result.ok;
            outcome.error = to_qstring(result.error);
            for (const std::string& line : result.not_copied)
                outcome.not_copied.append(to_qstring(line));
            return outcome;
        },
        std::move(done));
}

void PhotoTab::_do_send_cleanup()
{
    // Copies typed just before would write the emptied order as the draft.
    _qty_debounce->stop();
    // The order, the copy records and the saved draft are emptied together; if one stayed, a later
    // start or view would bring back photos already sent.
    _order.clear();
    _work_copies.clear();
    core::photo_session::clear_photo_order();
    // The working copies can be gigabytes: their folder is moved aside at
    // once (an empty one takes its place) and removed on the disk pool, so
    // the window never waits for it and a next intake never meets it.
    try {
        jobs::remove_aside(of::get_work_photo_folder(), "photo_removed_");
        of::get_work_photo_folder();
    } catch (const std::exception& e) {
        core::log_error("photo_tab", std::string("working folder not moved aside: ") + e.what());
        try {
            // The fallback empties the folder in place, which can take longer than moving it
            // aside.
            of::reset_work_photo_folder();
        } catch (const std::exception& again) {
            core::log_error("photo_tab", std::string("working folder not emptied: ") + again.what());
        }
    }
    // Reached even when both attempts on the folder failed, as the handlers just log the error;
    // the tab still ends up with an empty order and a fresh total.
    _clear_thumbnails();
    _release_loader();
    _update_total();
}

} // namespace ui
