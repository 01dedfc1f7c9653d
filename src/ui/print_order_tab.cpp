/*
 * Carries a batch of photos from the format buttons to the current order, leaving to the derived
 * tab what a batch holds. A click leads through the file checks to _take_photos(); _copy_to_work()
 * copies on the disk pool and returns through _after_intake(), and _show_taken() brings up the
 * groups. Adding and sending pass through PriceWait before the save, and clean up only after a
 * save that succeeded. Copying and hand-over share _step and _job, so the entry points turn away
 * clicks while busy(). Job results come back to the tab, which alone touches the widgets.
 */
#include "ui/print_order_tab.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/photo_order.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "core/thumbnail.h"
#include "ui/add_alert.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/guard.h"
#include "ui/icons.h"
#include "ui/order_flow.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_model.h"
#include "ui/print_order_tab_ui.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "ui/window_pages.h"

namespace ui {

namespace fs = std::filesystem;
namespace of = core::order_folder;

using core::to_fs_path;
using core::to_qstring;

PrintOrderServices default_print_order_services()
{
    PrintOrderServices services;
    services.has_window = [](QWidget* tab) { return in_main_window(tab); };
    services.switch_to = [](QWidget* tab, const QString& name, bool banner) { switch_to_page(tab, name, banner); };
    services.open_order_flow = [](QWidget* tab) { open_order_flow(tab); };
    // The return value is dropped on purpose: callers learn whether a list is held from
    // _price_verdict().
    services.load_photo_prices = [](core::StopFlag cancel) {
        (void)core::photo_prices::load_photo_prices(std::chrono::seconds(5), true, cancel);
    };
    return services;
}

// Looks the format up in table order; one that is not listed gets the blue "#1473e6" instead of an
// empty colour.
QString accent_color(const std::vector<FormatColor>& table, const QString& format)
{
    for (const FormatColor& entry : table)
        if (format == QLatin1String(entry.format))
            return QString::fromLatin1(entry.color);
    return QStringLiteral("#1473e6");
}

// ---------------------------------------------------------------- construction

PrintOrderTab::PrintOrderTab(Kind kind, QWidget* parent) : BaseTab(parent), _kind(std::move(kind)) {}

PrintOrderTab::~PrintOrderTab()
{
    _step.close();
}

// Must be called once the derived object is constructed, because it leads to virtual methods that
// would not reach their overrides from the base constructor. _prices has to exist before the tab
// is shown or a batch is handed over, and _ui before _reset_to_idle().
void PrintOrderTab::_set_up()
{
    // The services are asked again at each load, so a loader exchanged after set-up is the one
    // used.
    _prices = new PriceWait(
        this, [this]() -> PriceWait::Load { return _services().load_photo_prices; },
        [this] { return _price_verdict(); }, _kind.prices_missing);
    connect(_prices, &PriceWait::loaded, this, [this] {
        guarded(_tag("prices").c_str(), [&] { _refresh_prices(); });
        Q_EMIT prices_loaded();
    });
    _setup_tab();
    _ui = std::make_unique<PrintOrderTabUI>(this);
    _reset_to_idle();
    // Deferred until the event loop runs again; while the panel is still hidden then, the call
    // changes nothing.
    QTimer::singleShot(0, this, [this] { guarded(_tag("resize").c_str(), [&] { _resize_bottom_panel(); }); });
}

// Builds the label of a guarded action: page "photo" with "add" gives "photo_add". The string is a
// temporary, so its c_str() holds only until the end of the statement that passes it on.
std::string PrintOrderTab::_tag(const char* what) const
{
    return std::string(_kind.page) + "_" + what;
}

// Lists pointers as they stand now, so it is useful only after the buttons are built. The format
// buttons are the ones of the idle page; those of the bottom panel are not included.
std::vector<std::pair<QString, QWidget*>> PrintOrderTab::named_buttons() const
{
    std::vector<std::pair<QString, QWidget*>> buttons;
    for (const auto& [format, button] : btn_format)
        buttons.emplace_back(QStringLiteral("btn_format_") + format, button);
    buttons.emplace_back(_kind.add_name, _add_button);
    buttons.emplace_back(_kind.send_name, _send_button);
    buttons.emplace_back(QStringLiteral("btn_clear_all"), btn_clear_all);
    return buttons;
}

FolderPulseButton* PrintOrderTab::format_button(const QString& format) const
{
    for (const auto& [key, button] : btn_format)
        if (key == format)
            return button;
    return nullptr;
}

// Searches the bottom panel's own list, which is separate from btn_format though both use the same
// format keys. Returns null for an unknown format.
FolderPulseButton* PrintOrderTab::bottom_button(const QString& format) const
{
    for (const auto& [key, button] : _bottom_buttons)
        if (key == format)
            return button;
    return nullptr;
}

std::vector<PhotoGroupWidget*> PrintOrderTab::groups() const
{
    return PhotoGroupWidget::groups_in(groups_layout);
}

// Changes the mode and the widgets only, not the batch; the callers that end a batch run
// _do_send_cleanup() first.
void PrintOrderTab::_reset_to_idle()
{
    _mode = Mode::idle;
    _ui->apply_idle();
}

void PrintOrderTab::_show_view()
{
    _mode = Mode::view;
    _ui->apply_view();
}

// ---------------------------------------------------------------- layout

void PrintOrderTab::_build_idle_content(QVBoxLayout* idle_layout)
{
    _add_idle_heading(idle_layout, _kind.title, _kind.subtitle);
    auto* row = new QHBoxLayout();
    row->setSpacing(24);
    row->setAlignment(Qt::AlignCenter);
    int index = 0;
    for (const FormatColor& entry : *_kind.formats) {
        const QString fmt = QString::fromLatin1(entry.format);
        const QString color = QString::fromLatin1(entry.color);
        auto* button = new FolderPulseButton(index++);
        button->setObjectName(QStringLiteral("btn_format_") + fmt);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedSize(180, 200);
        button->setIcon(icons::load_icon(QStringLiteral("folder_thin"), 96, color));
        button->setIconSize(QSize(96, 96));
        button->setText(fmt);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setProperty("class", QStringLiteral("folderButton"));
        // The format is captured by value, as the loop variable is gone by the time of a click.
        connect(button, &FolderPulseButton::clicked, this, [this, fmt] {
            guarded_box(this, _tag("intake").c_str(), QStringLiteral("Ошибка"), [&] { _on_format_clicked(fmt); });
        });
        btn_format.emplace_back(fmt, button);
        row->addWidget(button);
    }
    auto* holder = new QWidget();
    holder->setLayout(row);
    idle_layout->addWidget(holder, 0, Qt::AlignCenter);
    idle_layout->addStretch(10);
}

void PrintOrderTab::_add_total_label(const QString& text)
{
    total_label = new QLabel(text);
    style::apply_label_class(total_label, QStringLiteral("stats"));
    total_label->setWordWrap(true);
    total_label->setObjectName(QStringLiteral("totalLabel"));
    // The rule selects by object name, so it has to match the name set just above; a renamed label
    // would lose its frame.
    total_label->setStyleSheet(QStringLiteral("QLabel#totalLabel { border: 2px solid #1473e6; border-radius: 8px; "
                                              "padding: 12px; font-size: 12pt; font-weight: bold; }"));
    zone_calc_layout->addWidget(total_label);
}

// Sets _add_button and _send_button, which named_buttons() reports under the names from _kind. All
// three buttons start hidden, and their clicks run inside guarded().
void PrintOrderTab::_build_floating_buttons()
{
    _add_button = new PulseButton(QStringLiteral("  ➕ Добавить в заказ"));
    style::apply_button_class(_add_button, QStringLiteral("primary"));
    connect(_add_button, &QPushButton::clicked, this,
            [this] { guarded(_tag("add").c_str(), [&] { _on_add_to_order(); }); });
    _add_button->hide();
    floating_bar->addWidget(_add_button);

    _send_button = new PulseButton(QStringLiteral("  📤 Отправить в печать"));
    style::apply_button_class(_send_button, QStringLiteral("primary"));
    connect(_send_button, &QPushButton::clicked, this,
            [this] { guarded(_tag("send").c_str(), [&] { _on_send_order(); }); });
    _send_button->hide();
    floating_bar->addWidget(_send_button);

    btn_clear_all = new QPushButton(QStringLiteral("  🗑 Очистить всё"));
    style::apply_button_class(btn_clear_all, QStringLiteral("tertiary"));
    connect(btn_clear_all, &QPushButton::clicked, this,
            [this] { guarded(_tag("clear").c_str(), [&] { _on_clear_all(); }); });
    btn_clear_all->hide();
    floating_bar->addWidget(btn_clear_all);
    floating_bar->add_handle();
}

void PrintOrderTab::_build_bottom_panel(QHBoxLayout* layout)
{
    // Forgets the buttons of an earlier build, so a lookup cannot return one of them; the widgets
    // themselves are not deleted here.
    _bottom_buttons.clear();
    layout->addStretch(1);
    int index = 0;
    for (const FormatColor& entry : *_kind.formats) {
        const QString fmt = QString::fromLatin1(entry.format);
        const QString color = QString::fromLatin1(entry.color);
        auto* button = new FolderPulseButton(index++);
        button->setObjectName(QStringLiteral("btn_bottom_format_") + fmt);
        button->setIcon(icons::load_icon(QStringLiteral("folder_thin"), 64, color));
        button->setText(fmt);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("class", QStringLiteral("folderButtonSmall"));
        connect(button, &FolderPulseButton::clicked, this, [this, fmt] {
            guarded_box(this, _tag("intake").c_str(), QStringLiteral("Ошибка"),
                        [&] { _on_bottom_folder_clicked(fmt); });
        });
        layout->addWidget(button);
        _bottom_buttons.emplace_back(fmt, button);
    }
    layout->addStretch(1);
}

// Scales the panel to 12% of the tab's height, at least 80 pixels, with icons of half that, at
// most 80. A tab 1000 high gets a panel of 120, icons of 60 and buttons of 80 by 110; one 500 high
// would get 60 and is raised to 80, with icons of 40.
void PrintOrderTab::_resize_bottom_panel()
{
    // A hidden panel keeps its old size, so whoever shows it has to ask for a resize afterwards,
    // as _show_taken() does.
    if (!bottom_panel || !bottom_panel->isVisible() || _bottom_buttons.empty())
        return;
    const int h = std::max(80, height() * 12 / 100);
    const int icon = std::min(80, h / 2);
    bottom_panel->setFixedHeight(h);
    for (const auto& [fmt, button] : _bottom_buttons) {
        button->setFixedSize(icon + 20, h - 10);
        button->setIconSize(QSize(icon, icon));
    }
}

void PrintOrderTab::resizeEvent(QResizeEvent* event)
{
    BaseTab::resizeEvent(event);
    _resize_bottom_panel();
}

QWidget* PrintOrderTab::_build_content_area()
{
    groups_area = new QScrollArea();
    groups_area->setWidgetResizable(true);
    groups_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    groups_widget = new QWidget();
    groups_layout = new QVBoxLayout(groups_widget);
    groups_layout->setContentsMargins(8, 8, 8, 8);
    groups_layout->setSpacing(12);
    // This stretch stays the last item of the layout for good: it pushes the groups to the top,
    // and _build_groups() inserts before it and never takes it out.
    groups_layout->addStretch(1);
    groups_area->setWidget(groups_widget);
    return groups_area;
}

// ---------------------------------------------------------------- choosing photos

void PrintOrderTab::_on_bottom_folder_clicked(const QString& fmt)
{
    _on_format_clicked(fmt);
}

// Checks the choice before anything is copied: JPEG files only, from a single folder. Each refusal
// emits intake_finished(false), so a listener is not left waiting; a click while busy is ignored
// without a signal, since the running job will report its own end.
void PrintOrderTab::_on_format_clicked(const QString& fmt)
{
    if (busy())
        return;
    const QString start = to_qstring(core::settings::get_last_dir());
    const QStringList chosen = prompt::open_file_names(this, QStringLiteral("Выберите фото ") + fmt, start,
                                                       QStringLiteral("Изображения (*.jpg *.jpeg *.JPG *.JPEG)"));
    if (chosen.isEmpty()) {
        Q_EMIT intake_finished(false);
        return;
    }
    std::vector<fs::path> valid;
    for (const QString& text : chosen) {
        const fs::path path = to_fs_path(text);
        // With the error code overload a file that has vanished or cannot be read counts as not
        // regular instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(path, ec) && core::file_names::is_jpeg_name(path.filename().native()))
            valid.push_back(path);
    }
    // Other files in a mixed choice are dropped silently; the box appears only when no JPEG
    // remains. Three JPEGs and a text file go on as three photos.
    if (valid.empty()) {
        prompt::warning(this, QStringLiteral("Нет файлов"), QStringLiteral("Выбрано 0 JPG/JPEG."));
        Q_EMIT intake_finished(false);
        return;
    }
    // Only the accepted files count here, so a dropped file from elsewhere does not cause a
    // refusal. The list is not empty at this point, hence the set has at least one folder to
    // remember below.
    std::set<fs::path> folders;
    for (const fs::path& path : valid)
        folders.insert(path.parent_path());
    if (folders.size() > 1) {
        prompt::warning(this, QStringLiteral("Разные папки"),
                        QStringLiteral("Все выбранные файлы должны быть из одной папки."));
        Q_EMIT intake_finished(false);
        return;
    }
    core::settings::set_last_dir(core::files::to_utf8(*folders.begin()));
    _take_photos(core::to_utf8(fmt), valid);
}

// Runs a change of the order model and turns its two refusals into a box. On false the end of the
// intake has already been signalled, so the caller should just return; on true nothing is
// signalled yet. Other exceptions pass through to the caller's guard.
bool PrintOrderTab::_model_accepts(const std::function<void()>& add)
{
    try {
        add();
        return true;
    } catch (const core::photo_order::OverflowError& e) {
        prompt::warning(this, QStringLiteral("Лимит превышен"), to_qstring(e.what()));
    } catch (const core::photo_order::ValueError& e) {
        prompt::warning(this, QStringLiteral("Ошибка"), to_qstring(e.what()));
    }
    Q_EMIT intake_finished(false);
    return false;
}

void PrintOrderTab::_copy_to_work(const std::string& format, const std::vector<fs::path>& files, WorkCopier copier,
                                  const std::string& unreachable)
{
    // The file count sets the dialog's range, and the job reports the number of copied files
    // against the same total.
    _step.open(this, QStringLiteral("Копирование фото..."), QStringLiteral("Загрузка"), static_cast<int>(files.size()));
    _job = jobs::run(
        this, jobs::Pool::disk,
        [files, format, copier, unreachable](const jobs::Context& ctx) {
            // The copier runs to its end inside this function, so the callback and the stop flag
            // may refer to the job's context.
            of::WorkCopyOptions options;
            const auto total = static_cast<qint64>(files.size());
            options.copied = [&](std::size_t n) { ctx.progress(static_cast<qint64>(n), total); };
            options.stop = &ctx.cancel_flag();
            of::WorkCopyResult all = copier(files, format, options);
            // Without a target folder there is no partial result to use, so the job fails with the
            // first recorded error, or with `unreachable` when none was recorded. With a folder,
            // errors of single files travel on in the result for _after_intake() to sort out.
            if (!all.target_folder)
                throw std::runtime_error(all.errors.empty() ? unreachable : all.errors.front().second);
            return all;
        },
        [this, format, files](jobs::Result<of::WorkCopyResult> result) {
            // Closed first, so that a box raised by _after_intake() does not appear beneath the
            // progress dialog.
            _step.close();
            guarded_box(this, _tag("intake").c_str(), QStringLiteral("Ошибка"),
                        [&] { _after_intake(format, files, result); });
        },
        [this](const jobs::Progress& p) { _step.set_value(static_cast<int>(p.done)); });
}

// Asks whether a list is held, not whether it prices the batch: fetching again would not help with
// a format the list lacks.
void PrintOrderTab::_load_prices_if_none()
{
    if (!_price_verdict().listed)
        _prices->load();
}

// Runs at each showing, so a load that failed earlier is tried again when the user comes back to
// the tab.
void PrintOrderTab::showEvent(QShowEvent* event)
{
    BaseTab::showEvent(event);
    guarded(_tag("prices").c_str(), [&] {
        // A list that arrived elsewhere meanwhile (the start-up load) is shown.
        _refresh_prices();
        _load_prices_if_none();
    });
}

// Ends a successful intake. The rebuild and the resize wait for the event loop, so that the view
// just switched on can be laid out and has a real width; intake_finished(true) therefore goes out
// before the new groups exist.
void PrintOrderTab::_show_taken()
{
    _load_prices_if_none();
    _show_view();
    QTimer::singleShot(0, this, [this] { guarded(_tag("rebuild").c_str(), [&] { _rebuild_view(); }); });
    QTimer::singleShot(0, this, [this] { guarded(_tag("resize").c_str(), [&] { _resize_bottom_panel(); }); });
    Q_EMIT intake_finished(true);
}

// ---------------------------------------------------------------- groups, thumbnails, preview

void PrintOrderTab::_rebuild_view()
{
    // The old loader is stopped before its tiles go; pictures it has already delivered stay in the
    // cache, and _build_groups() starts a loader for the missing ones only.
    stop_loader();
    _build_groups();
}

void PrintOrderTab::_build_groups()
{
    // Stops at one item, the trailing stretch. takeAt() passes the layout item to the caller,
    // which deletes it, while the widget is a separate object and goes through deleteLater()
    // because a signal of its own may still be on the stack.
    while (groups_layout->count() > 1) {
        QLayoutItem* item = groups_layout->takeAt(0);
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    // A viewport not laid out yet can report 0; 1000 pixels then stand in so that a column count
    // can be worked out.
    int width = groups_area->viewport()->width();
    if (width == 0)
        width = 1000;
    const int columns = photo_model::columns_for_width(width);
    QStringList new_files;
    for (const auto& [group, files] : _position_groups(columns)) {
        connect(group, &PhotoGroupWidget::tile_clicked, this,
                [this](const QString& path) { guarded(_tag("preview").c_str(), [&] { _on_tile_clicked(path); }); });
        // Placed before the stretch, which keeps the groups in the order _position_groups()
        // returned them.
        groups_layout->insertWidget(groups_layout->count() - 1, group);
        for (const QString& path : files) {
            // A cached picture is set at once, so a rebuild after a change of columns does not
            // decode it again. The misses of all groups are gathered for a single loader.
            const auto cached = _thumb_cache.constFind(path);
            if (cached == _thumb_cache.constEnd())
                new_files.append(path);
            else if (PhotoTileWidget* tile = group->tile_by_path(path))
                tile->set_thumbnail(*cached);
        }
    }
    if (!new_files.isEmpty())
        _start_thumbnails(new_files);
}

void PrintOrderTab::_start_thumbnails(const QStringList& files)
{
    // Lets go of the previous loader before `loader` is replaced. The new one is captured by the
    // handler, which lets _on_thumb_ready() tell a current picture from a late one.
    _release_loader();
    auto* next = new ThumbnailLoader(files);
    loader = next;
    connect(next, &ThumbnailLoader::thumbnail_ready, this, [this, next](int index, const QIcon& icon) {
        guarded(_tag("thumbs").c_str(), [&] { _on_thumb_ready(next, index, icon); });
    });
    next->start();
}

void PrintOrderTab::_on_thumb_ready(const ThumbnailLoader* from, int index, const QIcon& icon)
{
    // A loader let go may still have a picture on its way: it is not looked at.
    if (from != loader || index < 0 || index >= from->files.size() || icon.isNull())
        return;
    const QString& path = from->files[index];
    const QPixmap pixmap = icon.pixmap(QSize(THUMB_BOX, THUMB_BOX));
    if (pixmap.isNull())
        return;
    // Cached by path first, then given to the tiles that exist now: groups rebuilt since the
    // loader started still receive the picture.
    _thumb_cache.insert(path, pixmap);
    for (PhotoGroupWidget* group : groups())
        if (PhotoTileWidget* tile = group->tile_by_path(path))
            tile->set_thumbnail(pixmap);
}

void PrintOrderTab::_on_tile_clicked(const QString& path)
{
    // Cancels the preview of the tile clicked before, so that quick clicks do not queue up large
    // pictures. A file that cannot be read leaves the preview as it was.
    _tile_preview_job.cancel();
    _tile_preview_job = jobs::run(
        this, jobs::Pool::images,
        [path](const jobs::Context&) { return core::load_thumbnail(to_fs_path(path), PREVIEW_BOX); },
        [this](jobs::Result<QImage> result) {
            if (!result.ok() || result.value().isNull())
                return;
            const QPixmap pixmap = QPixmap::fromImage(result.value());
            if (pixmap.isNull())
                return;
            // The unscaled picture is kept as the source, and the shown one is derived from it.
            _preview_source = pixmap;
            _update_preview_scaled();
            Q_EMIT preview_shown();
        });
}

// ---------------------------------------------------------------- hand-over, sending, clearing

void PrintOrderTab::_hand_over(int steps, std::function<HandOverOutcome(const jobs::Context&)> work,
                               std::function<void(bool ok)> done)
{
    // Runs `work` on the disk pool and brings failures together in one outcome. A job that threw
    // leaves the default outcome, which has to mean "not ok", with the error text filled in.
    _step.open(this, QStringLiteral("Сохранение партии в заказ..."), QStringLiteral("Заказ"), steps);
    _job = jobs::run(
        this, jobs::Pool::disk, std::move(work),
        [this, done](jobs::Result<HandOverOutcome> result) {
            _step.close();
            HandOverOutcome outcome;
            if (result.ok())
                outcome = result.value();
            else
                outcome.error = result.error_text();
            // Photos left out do not make the hand-over fail: with 2 of 10 not copied the box
            // names the two and done(true) still follows, so the callers go on to clean up the
            // batch.
            if (!outcome.ok)
                prompt::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить партию в заказ."),
                                outcome.error);
            else if (!outcome.not_copied.isEmpty())
                prompt::warning(this, QStringLiteral("Не все фото скопированы"),
                                QStringLiteral("Эти фото не вошли в заказ:\n") +
                                    outcome.not_copied.join(QLatin1Char('\n')));
            // `done` comes before the signal, so listeners of handover_finished find the tab
            // already cleaned up and idle after a success.
            guarded(_tag("handover").c_str(), [&] { done(outcome.ok); });
            Q_EMIT handover_finished(outcome.ok);
        },
        [this](const jobs::Progress& p) {
            // The job's own total replaces the `steps` the dialog was opened with, in case the
            // work counts differently.
            _step.set_maximum(static_cast<int>(p.total));
            _step.set_value(static_cast<int>(p.done));
        });
}

void PrintOrderTab::_on_add_to_order()
{
    if (_order_empty() || busy())
        return;
    if (!_services().has_window(this))
        return;
    _prices->when_priced([this] {
        // Asked again because the step may run much later, after a wait for prices during which
        // the batch may have been emptied or a job started.
        if (_order_empty() || busy())
            return;
        // No answer means the question was dismissed: nothing has been saved yet and the batch
        // stays as it is.
        const std::optional<QString> answer = add_alert::show_add_alert(this);
        if (!answer)
            return;
        _save_to_order_folder([this, answer](bool ok) {
            if (!ok)
                return;
            // Cleanup has to follow the save, which needs the working copies. After a failed save
            // neither line is reached, so the batch remains for another try.
            _do_send_cleanup();
            _reset_to_idle();
            const QString& chosen = *answer;
            // Choosing this tab's own page means adding another batch here, so the idle page stays
            // and no switch is made.
            if (chosen != QLatin1String(_kind.page))
                _services().switch_to(this, chosen, _kind.banner_for(chosen));
        });
    });
}

void PrintOrderTab::_on_send_order()
{
    if (busy())
        return;
    // With no batch there is nothing to price or save, and the button goes straight to the order
    // flow, which may hold what was added before.
    if (_order_empty()) {
        _services().open_order_flow(this);
        return;
    }
    _prices->when_priced([this] {
        if (_order_empty() || busy())
            return;
        _save_to_order_folder([this](bool ok) {
            if (!ok)
                return;
            // The batch is put away before the order flow opens, so returning to this tab finds it
            // idle and the same photos are not handed over twice.
            _do_send_cleanup();
            _reset_to_idle();
            _services().open_order_flow(this);
        });
    });
}

void PrintOrderTab::_on_clear_all()
{
    if (_order_empty() || busy())
        return;
    if (!prompt::ask_yes_no(this, QStringLiteral("Очистить заказ?"), _clear_question(), false))
        return;
    // Nothing is changed until the question is answered with yes. The tiles are rebuilt on the
    // next turn of the event loop, after the click has been dealt with.
    _do_send_cleanup();
    _reset_to_idle();
    QTimer::singleShot(0, this, [this] { guarded(_tag("rebuild").c_str(), [&] { _rebuild_view(); }); });
}

} // namespace ui
