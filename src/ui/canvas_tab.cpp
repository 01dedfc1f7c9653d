/*
 * Keeps an order of canvas positions and derives the priced list, the thumbnail groups and the
 * hand-over plan from it. Chosen photos are first tried on a copy of the order, then copied to the
 * working folder, and join _order in _after_intake, which also saves the draft. Prices are looked
 * up again at each use and not stored in the positions, so a new price list needs just a redraw.
 * After sending, _do_send_cleanup empties the order, its draft and the working folder together.
 */
#include "ui/canvas_tab.h"

#include <algorithm>
#include <system_error>

#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/canvas_batch.h"
#include "core/canvas_session.h"
#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "core/text_convert.h"
#include "ui/animated_widgets.h"
#include "ui/guard.h"
#include "ui/photo_group_widget.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace ui {

namespace fs = std::filesystem;
namespace of = core::order_folder;
namespace co = core::canvas_order;
namespace cb = core::canvas_batch;

using core::to_qpath;
using core::to_qstring;

namespace {

// "N фото × P руб = S руб"; a format without a listed price is never shown at 0.
QString priced(std::int64_t count, std::int64_t unit)
{
    // With a count of 3 and no price this gives "3 фото — цены не загружены"; zero and negative
    // prices are treated alike.
    if (unit <= 0)
        return QString::number(count) + QStringLiteral(" фото — цены не загружены");
    // For 3 photos at 250 this reads "3 фото × 250 руб = 750 руб".
    return QString::number(count) + QStringLiteral(" фото × ") + QString::number(unit) + QStringLiteral(" руб = ") +
           QString::number(count * unit) + QStringLiteral(" руб");
}

// The canvas formats in button order, each with its accent colour.
const std::vector<FormatColor> CANVAS_FORMAT_COLORS{
    {"A5", "#1473e6"}, {"A4", "#2ea043"}, {"A3", "#e67e22"}, {"A2", "#8e44ad"}};

} // namespace

const QString CanvasTab::HINT_TEXT =
    QStringLiteral("<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → укажите папку с фото.<br>"
                   "Можно добавить несколько форматов в один заказ.</div>");

QString canvas_format_color(const QString& format)
{
    return accent_color(CANVAS_FORMAT_COLORS, format);
}

PrintOrderServices& canvas_tab_services()
{
    // Built on the first call and returned by reference from then on, so a replacement assigned
    // through the reference is what later callers get.
    static PrintOrderServices services = default_print_order_services();
    return services;
}

// ---------------------------------------------------------------- construction

CanvasTab::CanvasTab(QWidget* parent)
    : PrintOrderTab({.page = "canvas",
                     .formats = &CANVAS_FORMAT_COLORS,
                     .services = &canvas_tab_services,
                     .title = QStringLiteral("Холсты"),
                     .subtitle = QStringLiteral("Выберите формат — укажите папку с фото."),
                     .hint = HINT_TEXT,
                     .add_name = QStringLiteral("btn_add"),
                     .send_name = QStringLiteral("btn_print"),
                     // Only the big upload's page shows its banner.
                     .banner_for = [](const QString& page) { return page == QStringLiteral("big_order"); },
                     .prices_missing = QStringLiteral("Цены холстов не загружены, поэтому заказ нельзя оценить."
                                                      "\n\nПроверьте подключение к интернету и попробуйте ещё раз.")},
                    parent)
{
    // The saved draft is loaded before _set_up, so anything set up from the order sees the
    // restored positions. _set_up is called from this constructor because virtual calls made
    // during the base constructor would not reach this class's overrides.
    _order = core::canvas_session::load_canvas_order();
    _set_up();
}

CanvasTab::~CanvasTab() = default;

// ---------------------------------------------------------------- layout

void CanvasTab::_build_options_zone()
{
    auto* heading = new QLabel(QStringLiteral("Позиции в заказе:"));
    style::apply_label_class(heading, QStringLiteral("hint"));
    zone_calc_layout->addWidget(heading);

    positions_list = new QListWidget();
    // The style sheet below selects by this object name; renaming one without the other drops the
    // styling.
    positions_list->setObjectName(QStringLiteral("positionsList"));
    positions_list->setStyleSheet(
        QStringLiteral("QListWidget#positionsList { border-radius: 6px; padding: 4px; }"
                       "QListWidget#positionsList::item { padding: 6px 8px; border-radius: 4px; }"
                       "QListWidget#positionsList::item:selected { background: #1473e6; color: #ffffff; }"));
    // The stretch factor of 1 lets the list take the spare height, while the heading and the total
    // keep their own.
    zone_calc_layout->addWidget(positions_list, 1);
    zone_calc_layout->addSpacing(8);

    // Starting text for an empty order; _refresh_positions_list overwrites it through total_label.
    _add_total_label(QStringLiteral("Всего: 0 папок, 0 холстов — 0 руб"));
}

void CanvasTab::_build_floating_buttons()
{
    // The base builds the buttons first; the two pointers are read from it afterwards and would
    // otherwise be taken too early.
    PrintOrderTab::_build_floating_buttons();
    btn_add = add_button();
    btn_print = send_button();
}

// ---------------------------------------------------------------- choosing photos

void CanvasTab::_take_photos(const std::string& format, const std::vector<fs::path>& files)
{
    // The model's refusals come before anything is copied (on a trial copy of
    // the order); the photos join the order only once their copies are made.
    const auto trial = [&] {
        // add_position throws when it refuses the photos, so it runs on a copy and a refusal
        // leaves _order as it was.
        co::CanvasOrder copy = _order;
        copy.add_position(format, files);
    };
    if (!_model_accepts(trial))
        return;
    // From here the result comes back through _after_intake, which does the real add_position;
    // nothing has been added to _order yet.
    _copy_to_work(format, files, &of::copy_canvas_files_to_work, "рабочая папка недоступна");
}

void CanvasTab::_after_intake(const std::string& fmt, const std::vector<fs::path>&,
                              jobs::Result<of::WorkCopyResult>& result)
{
    // The copy job failed as a whole: the order and its draft stay unchanged, and listeners are
    // told that nothing was taken.
    if (!result.ok()) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось скопировать: ") + result.error_text());
        Q_EMIT intake_finished(false);
        return;
    }
    // The order is given the source paths of the photos that were copied, not the paths of their
    // copies. With 10 photos chosen and 2 failed, the position is made from the other 8.
    std::vector<fs::path> copied;
    for (const auto& [source, copy] : result.value().copied)
        copied.push_back(source);
    QStringList failed;
    // An error may carry no source path; its line then has an empty file name before the colon.
    for (const auto& [source, message] : result.value().errors)
        failed.append((source ? to_qpath(source->filename()) : QString()) + QStringLiteral(": ") + to_qstring(message));
    // Stays false both when no photo was copied and when add_position throws, so the two cases
    // leave by the same exit below.
    bool taken = false;
    if (!copied.empty()) {
        try {
            _order.add_position(fmt, copied);
            taken = true;
        } catch (const std::exception& e) {
            // The photos went away between the copy and now: their copies
            // are not counted either.
            core::log_error("canvas_tab", std::string("photos not taken: ") + e.what());
            for (const auto& pair : result.value().copied) {
                // The error_code overload keeps a failed removal from throwing out of this
                // handler; the remaining copies are still tried.
                std::error_code ec;
                fs::remove(pair.second, ec);
            }
        }
    }
    // Shown for a partial failure too: the photos that did copy are kept, and just the failed ones
    // are listed.
    if (!failed.isEmpty())
        prompt::warning(this, QStringLiteral("Не все фото скопированы"),
                        QStringLiteral("Эти фото не добавлены в заказ:\n") + failed.join(QLatin1Char('\n')));
    if (!taken) {
        Q_EMIT intake_finished(false);
        return;
    }
    // The draft is written before the display is refreshed, so what is on screen has already been
    // saved. This path leaves the rest to _show_taken and emits no intake_finished of its own.
    core::canvas_session::save_canvas_order(_order);
    _refresh_positions_list();
    _show_taken();
}

// ---------------------------------------------------------------- positions, groups, thumbnails

void CanvasTab::_refresh_positions_list()
{
    // Rebuilt from nothing on each call, so row numbers run from 1 in the order of
    // _order.positions, with no gaps after a change.
    positions_list->clear();
    int number = 0;
    for (const co::CanvasPosition& position : _order.positions) {
        const std::int64_t unit = co::unit_price_of(position.format);
        positions_list->addItem(QString::number(++number) + QStringLiteral(". ") + to_qstring(position.format) +
                                QStringLiteral(" — ") + to_qpath(position.folder.filename()) + QStringLiteral(" — ") +
                                priced(position.photo_count, unit));
    }
    const QString counts = QStringLiteral("Всего: ") + QString::number(_order.size()) + QStringLiteral(" папок, ") +
                           QString::number(_order.total_canvases()) + QStringLiteral(" холстов — ");
    // One format without a price hides the whole sum, since a total that lacks its share would
    // mislead. With A4 priced and A3 not, the label keeps the counts but ends in "цены не
    // загружены". An empty order has no unpriced position and shows the total normally.
    const bool unpriced = std::any_of(_order.positions.begin(), _order.positions.end(),
                                      [](const co::CanvasPosition& p) { return co::unit_price_of(p.format) <= 0; });
    total_label->setText(unpriced ? counts + QStringLiteral("цены не загружены")
                                  : counts + QStringLiteral("<b>") + QString::number(_order.total_price()) +
                                        QStringLiteral(" руб</b>"));
}

std::vector<std::pair<PhotoGroupWidget*, QStringList>> CanvasTab::_position_groups(int columns)
{
    std::vector<std::pair<PhotoGroupWidget*, QStringList>> made;
    const fs::path work = of::get_work_canvas_folder();
    for (const co::CanvasPosition& position : _order.positions) {
        QStringList files;
        // The try sits inside the loop, so a folder that cannot be listed costs its own tiles: its
        // group is still made, and the other positions go on.
        try {
            // The format becomes a folder name below the working folder, as "A4" gives work/A4. A
            // name that is not bare could point elsewhere, so it is not listed.
            if (core::file_names::is_bare_name(position.format))
                for (const fs::path& file : cb::working_photos(work / position.format))
                    files.append(to_qpath(file));
        } catch (const std::exception& e) {
            core::log_error("canvas_tab", std::string("working folder not listed: ") + e.what());
        }
        const std::int64_t unit = co::unit_price_of(position.format);
        const QString fmt = to_qstring(position.format);
        // The count comes from the files found on disk, not from position.photo_count, so the
        // header matches the tiles below it even where the list differs.
        const QString header = fmt + QStringLiteral(" (") + to_qpath(position.folder.filename()) +
                               QStringLiteral(") — ") + priced(files.size(), unit);
        // The tab is the Qt parent, so it deletes the group unless the group is given another
        // parent or deleted earlier.
        auto* group = new PhotoGroupWidget(fmt, header, columns, this);
        group->add_tiles(files);
        made.emplace_back(group, files);
    }
    return made;
}

// ---------------------------------------------------------------- hand-over, sending, clearing

void CanvasTab::_save_to_order_folder(std::function<void(bool ok)> done)
{
    // With nothing to save, or with other work running, this returns at once and done is not
    // called; a caller must not wait for it then.
    if (_order.is_empty() || busy())
        return;
    // Formats and prices are taken here, before the job starts. The job holds its own copy of the
    // plan and does not touch _order, so later changes to the order cannot reach it.
    std::vector<cb::PlannedPosition> plan;
    for (const co::CanvasPosition& position : _order.positions)
        if (core::file_names::is_bare_name(position.format))
            plan.push_back(cb::PlannedPosition{position.format, co::unit_price_of(position.format)});
    // The step count is at least 1, even if the positions' photo counts add up to 0.
    _hand_over(
        static_cast<int>(std::max<std::int64_t>(1, _order.total_canvases())),
        [plan](const jobs::Context& ctx) {
            // The job's progress and cancel flag are passed straight down, so a cancel can be
            // noticed within the batch and not just around it.
            const cb::HandOverResult result = cb::save_to_order(
                plan, [&ctx](std::int64_t n, std::int64_t total) { ctx.progress(n, total); }, &ctx.cancel_flag());
            HandOverOutcome outcome;
            outcome.ok = result.ok;
            // The general reason comes first, then one line for each failed item, joined into a
            // single text for display.
            if (!result.ok) {
                outcome.error = to_qstring(result.error);
                for (const std::string& line : result.failed)
                    outcome.error += QLatin1Char('\n') + to_qstring(line);
            }
            return outcome;
        },
        std::move(done));
}

void CanvasTab::_do_send_cleanup()
{
    // The order and its draft are emptied before the disk work, so trouble with the folder cannot
    // bring back an order that has been sent.
    _order.clear();
    core::canvas_session::clear_canvas_order();
    // The loader reads the working folder: it goes first. The folder is
    // moved aside at once (an empty one takes its place) and removed on the
    // disk pool, as the photo tab's.
    _release_loader();
    try {
        jobs::remove_aside(of::get_work_canvas_folder(), "canvas_removed_");
        // Called for its effect, with the result dropped: the folder has just been moved away, and
        // this puts the empty one in its place.
        of::get_work_canvas_folder();
    } catch (const std::exception& e) {
        core::log_error("canvas_tab", std::string("working folder not moved aside: ") + e.what());
        try {
            // Fallback when the folder cannot be moved: it is emptied where it stands. A second
            // failure is just logged, so the thumbnails and the list are still cleared below.
            of::reset_work_canvas_folder();
        } catch (const std::exception& again) {
            core::log_error("canvas_tab", std::string("working folder not emptied: ") + again.what());
        }
    }
    _clear_thumbnails();
    _refresh_positions_list();
}

PriceWait::Verdict CanvasTab::_price_verdict() const
{
    // Three outcomes: no canvas list, with listed false and the failure filled in; a list that
    // lacks a format of the order, named in unpriced; or listed true with unpriced left as it was,
    // meaning the order can be priced.
    PriceWait::Verdict verdict;
    // The shared pointer keeps this price data alive during the check, even if a newer list
    // replaces it. It may be null, which counts as no list, as does one without canvas prices.
    const std::shared_ptr<const core::photo_prices::PhotoPricesData> prices = core::photo_prices::cached_prices();
    verdict.listed = prices && !prices->canvas.empty();
    if (!verdict.listed) {
        verdict.failure = core::photo_prices::canvas_list_failure();
        return verdict;
    }
    for (const co::CanvasPosition& position : _order.positions)
        if (co::unit_price_of(position.format) <= 0) {
            verdict.unpriced = QStringLiteral("Лаборатория не указала цену холста ") + to_qstring(position.format) +
                               QStringLiteral(", поэтому заказ нельзя оценить.\n\nУберите этот формат из заказа.");
            break;
        }
    return verdict;
}

void CanvasTab::_refresh_prices()
{
    _refresh_positions_list();
    // Group headers carry prices too, so the view is rebuilt while it is showing; in other modes
    // the list is enough.
    if (mode() == Mode::view)
        _rebuild_view();
}

QString CanvasTab::_clear_question() const
{
    // Counts positions, not photos: two positions of 30 photos each ask about 2.
    return QStringLiteral("Будет удалено ") + QString::number(_order.size()) + QStringLiteral(" позиц. Продолжить?");
}

} // namespace ui
