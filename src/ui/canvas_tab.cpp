#include "ui/canvas_tab.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/canvas_session.h"
#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/settings.h"
#include "core/thumbnail.h"
#include "ui/add_alert.h"
#include "ui/animated_widgets.h"
#include "ui/canvas_tab_ui.h"
#include "ui/floating_bar.h"
#include "ui/guard.h"
#include "ui/icons.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_model.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace ui {

namespace fs = std::filesystem;
namespace of = core::order_folder;
namespace co = core::canvas_order;
namespace cb = core::canvas_batch;

namespace {

QString utf8(const std::string& text)
{
    return QString::fromStdString(text);
}

QString qpath(const fs::path& path)
{
    return utf8(core::files::to_utf8(path));
}

fs::path fspath(const QString& text)
{
    return core::files::from_utf8(text.toStdString());
}

QString priced(std::int64_t count, std::int64_t unit)
{
    return QString::number(count) + QStringLiteral(" фото × ") + QString::number(unit) + QStringLiteral(" руб = ") +
           QString::number(count * unit) + QStringLiteral(" руб");
}

} // namespace

const QString CanvasTab::HINT_TEXT =
    QStringLiteral("<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → укажите папку с фото.<br>"
                   "Можно добавить несколько форматов в один заказ.</div>");

QString canvas_format_color(const QString& format)
{
    static const QHash<QString, QString> colors{{QStringLiteral("A5"), QStringLiteral("#1473e6")},
                                                {QStringLiteral("A4"), QStringLiteral("#2ea043")},
                                                {QStringLiteral("A3"), QStringLiteral("#e67e22")},
                                                {QStringLiteral("A2"), QStringLiteral("#8e44ad")}};
    return colors.value(format, QStringLiteral("#1473e6"));
}

PhotoTabServices& canvas_tab_services()
{
    static PhotoTabServices services = default_photo_tab_services();
    return services;
}

// ---------------------------------------------------------------- construction

CanvasTab::CanvasTab(QWidget* parent) : BaseTab(parent)
{
    order = core::canvas_session::load_canvas_order();
    _setup_tab();
    ui = std::make_unique<CanvasTabUI>(this);
    _reset_to_idle();
    QTimer::singleShot(0, this, [this] { guarded("canvas_resize", [&] { _resize_bottom_panel(); }); });
}

CanvasTab::~CanvasTab()
{
    _step.close();
}

std::vector<std::pair<QString, QWidget*>> CanvasTab::named_buttons() const
{
    std::vector<std::pair<QString, QWidget*>> buttons;
    for (const auto& [format, button] : btn_format)
        buttons.emplace_back(QStringLiteral("btn_format_") + format, button);
    buttons.emplace_back(QStringLiteral("btn_add"), btn_add);
    buttons.emplace_back(QStringLiteral("btn_print"), btn_print);
    buttons.emplace_back(QStringLiteral("btn_clear_all"), btn_clear_all);
    return buttons;
}

FolderPulseButton* CanvasTab::format_button(const QString& format) const
{
    for (const auto& [key, button] : btn_format)
        if (key == format)
            return button;
    return nullptr;
}

FolderPulseButton* CanvasTab::bottom_button(const QString& format) const
{
    for (const auto& [key, button] : _bottom_buttons)
        if (key == format)
            return button;
    return nullptr;
}

std::vector<PhotoGroupWidget*> CanvasTab::groups() const
{
    return PhotoGroupWidget::groups_in(groups_layout);
}

void CanvasTab::_reset_to_idle()
{
    mode = QStringLiteral("idle");
    ui->apply_idle();
}

QString CanvasTab::_build_hint_text()
{
    return HINT_TEXT;
}

// ---------------------------------------------------------------- layout

void CanvasTab::_build_idle_content(QVBoxLayout* idle_layout)
{
    _add_idle_heading(idle_layout, QStringLiteral("Холсты"), QStringLiteral("Выберите формат — укажите папку с фото."));
    auto* row = new QHBoxLayout();
    row->setSpacing(24);
    row->setAlignment(Qt::AlignCenter);
    int index = 0;
    for (const char* key : co::CANVAS_FORMATS) {
        const QString fmt = QString::fromLatin1(key);
        auto* button = new FolderPulseButton(index++);
        button->setObjectName(QStringLiteral("btn_format_") + fmt);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedSize(180, 200);
        button->setIcon(icons::load_icon(QStringLiteral("folder_thin"), 96, canvas_format_color(fmt)));
        button->setIconSize(QSize(96, 96));
        button->setText(fmt);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setProperty("class", QStringLiteral("folderButton"));
        connect(button, &FolderPulseButton::clicked, this, [this, fmt] {
            guarded_box(this, "canvas_intake", QStringLiteral("Ошибка"), [&] { _on_format_clicked(fmt); });
        });
        btn_format.emplace_back(fmt, button);
        row->addWidget(button);
    }
    auto* holder = new QWidget();
    holder->setLayout(row);
    idle_layout->addWidget(holder, 0, Qt::AlignCenter);
    idle_layout->addStretch(10);
}

void CanvasTab::_build_options_zone()
{
    auto* heading = new QLabel(QStringLiteral("Позиции в заказе:"));
    style::apply_label_class(heading, QStringLiteral("hint"));
    zone_calc_layout->addWidget(heading);

    positions_list = new QListWidget();
    positions_list->setObjectName(QStringLiteral("positionsList"));
    positions_list->setStyleSheet(
        QStringLiteral("QListWidget#positionsList { border-radius: 6px; padding: 4px; }"
                       "QListWidget#positionsList::item { padding: 6px 8px; border-radius: 4px; }"
                       "QListWidget#positionsList::item:selected { background: #1473e6; color: #ffffff; }"));
    zone_calc_layout->addWidget(positions_list, 1);
    zone_calc_layout->addSpacing(8);

    total_label = new QLabel(QStringLiteral("Всего: 0 папок, 0 холстов — 0 руб"));
    style::apply_label_class(total_label, QStringLiteral("stats"));
    total_label->setWordWrap(true);
    total_label->setObjectName(QStringLiteral("totalLabel"));
    total_label->setStyleSheet(QStringLiteral("QLabel#totalLabel { border: 2px solid #1473e6; border-radius: 8px; "
                                              "padding: 12px; font-size: 12pt; font-weight: bold; }"));
    zone_calc_layout->addWidget(total_label);
}

void CanvasTab::_build_floating_buttons()
{
    btn_add = new PulseButton(QStringLiteral("  ➕ Добавить в заказ"));
    style::apply_button_class(btn_add, QStringLiteral("primary"));
    connect(btn_add, &QPushButton::clicked, this, [this] { guarded("canvas_add", [&] { _on_add_to_order(); }); });
    btn_add->hide();
    floating_bar->addWidget(btn_add);

    btn_print = new PulseButton(QStringLiteral("  📤 Отправить в печать"));
    style::apply_button_class(btn_print, QStringLiteral("primary"));
    connect(btn_print, &QPushButton::clicked, this, [this] { guarded("canvas_send", [&] { _on_send_order(); }); });
    btn_print->hide();
    floating_bar->addWidget(btn_print);

    btn_clear_all = new QPushButton(QStringLiteral("  🗑 Очистить всё"));
    style::apply_button_class(btn_clear_all, QStringLiteral("tertiary"));
    connect(btn_clear_all, &QPushButton::clicked, this, [this] { guarded("canvas_clear", [&] { _on_clear_all(); }); });
    btn_clear_all->hide();
    floating_bar->addWidget(btn_clear_all);
    floating_bar->add_handle();
}

void CanvasTab::_build_bottom_panel(QHBoxLayout* layout)
{
    _bottom_buttons.clear();
    layout->addStretch(1);
    int index = 0;
    for (const char* key : co::CANVAS_FORMATS) {
        const QString fmt = QString::fromLatin1(key);
        auto* button = new FolderPulseButton(index++);
        button->setObjectName(QStringLiteral("btn_bottom_format_") + fmt);
        button->setIcon(icons::load_icon(QStringLiteral("folder_thin"), 64, canvas_format_color(fmt)));
        button->setText(fmt);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("class", QStringLiteral("folderButtonSmall"));
        connect(button, &FolderPulseButton::clicked, this, [this, fmt] {
            guarded_box(this, "canvas_intake", QStringLiteral("Ошибка"), [&] { _on_bottom_folder_clicked(fmt); });
        });
        layout->addWidget(button);
        _bottom_buttons.emplace_back(fmt, button);
    }
    layout->addStretch(1);
}

void CanvasTab::_resize_bottom_panel()
{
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

void CanvasTab::resizeEvent(QResizeEvent* event)
{
    BaseTab::resizeEvent(event);
    _resize_bottom_panel();
}

QWidget* CanvasTab::_build_content_area()
{
    groups_area = new QScrollArea();
    groups_area->setWidgetResizable(true);
    groups_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    groups_widget = new QWidget();
    groups_layout = new QVBoxLayout(groups_widget);
    groups_layout->setContentsMargins(8, 8, 8, 8);
    groups_layout->setSpacing(12);
    groups_layout->addStretch(1);
    groups_area->setWidget(groups_widget);
    return groups_area;
}

// ---------------------------------------------------------------- choosing photos

void CanvasTab::_on_bottom_folder_clicked(const QString& fmt)
{
    _on_format_clicked(fmt);
}

void CanvasTab::_on_format_clicked(const QString& fmt)
{
    if (busy())
        return;
    const QString start = utf8(core::settings::get_last_dir());
    const QStringList chosen = prompt::open_file_names(this, QStringLiteral("Выберите фото ") + fmt, start,
                                                       QStringLiteral("Изображения (*.jpg *.jpeg *.JPG *.JPEG)"));
    if (chosen.isEmpty()) {
        Q_EMIT intake_finished(false);
        return;
    }
    std::vector<fs::path> valid;
    for (const QString& text : chosen) {
        const fs::path path = fspath(text);
        std::error_code ec;
        if (fs::is_regular_file(path, ec) && core::file_names::is_jpeg_name(path.filename().native()))
            valid.push_back(path);
    }
    if (valid.empty()) {
        prompt::warning(this, QStringLiteral("Нет файлов"), QStringLiteral("Выбрано 0 JPG/JPEG."));
        Q_EMIT intake_finished(false);
        return;
    }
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

    // The model's refusals come before anything is copied; the photos join
    // the order only once their copies are made.
    const std::string format = fmt.toStdString();
    try {
        co::CanvasOrder trial = order;
        trial.add_position(format, valid);
    } catch (const co::OverflowError& e) {
        prompt::warning(this, QStringLiteral("Лимит превышен"), utf8(e.what()));
        Q_EMIT intake_finished(false);
        return;
    } catch (const co::ValueError& e) {
        prompt::warning(this, QStringLiteral("Ошибка"), utf8(e.what()));
        Q_EMIT intake_finished(false);
        return;
    }

    _step.open(this, QStringLiteral("Копирование фото..."), QStringLiteral("Загрузка"), static_cast<int>(valid.size()));
    _job = jobs::run(
        this, jobs::Pool::disk,
        [valid, format](const jobs::Context& ctx) {
            of::WorkCopyOptions options;
            const auto total = static_cast<qint64>(valid.size());
            options.copied = [&](std::size_t n) { ctx.progress(static_cast<qint64>(n), total); };
            options.stop = &ctx.cancel_flag();
            of::WorkCopyResult all = of::copy_canvas_files_to_work(valid, format, options);
            if (!all.target_folder)
                throw std::runtime_error(all.errors.empty() ? std::string("рабочая папка недоступна")
                                                            : all.errors.front().second);
            return all;
        },
        [this, format](jobs::Result<of::WorkCopyResult> result) {
            _step.close();
            guarded_box(this, "canvas_intake", QStringLiteral("Ошибка"), [&] { _after_intake(format, result); });
        },
        [this](const jobs::Progress& p) { _step.set_value(static_cast<int>(p.done)); });
}

void CanvasTab::_after_intake(const std::string& fmt, jobs::Result<of::WorkCopyResult>& result)
{
    if (!result.ok()) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось скопировать: ") + result.error_text());
        Q_EMIT intake_finished(false);
        return;
    }
    std::vector<fs::path> copied;
    for (const auto& [source, copy] : result.value().copied)
        copied.push_back(source);
    QStringList failed;
    for (const auto& [source, message] : result.value().errors)
        failed.append((source ? qpath(source->filename()) : QString()) + QStringLiteral(": ") + utf8(message));
    bool taken = false;
    if (!copied.empty()) {
        try {
            order.add_position(fmt, copied);
            taken = true;
        } catch (const std::exception& e) {
            // The photos went away between the copy and now: their copies
            // are not counted either.
            core::log_error("canvas_tab", std::string("photos not taken: ") + e.what());
            for (const auto& pair : result.value().copied) {
                std::error_code ec;
                fs::remove(pair.second, ec);
            }
        }
    }
    if (!failed.isEmpty())
        prompt::warning(this, QStringLiteral("Не все фото скопированы"),
                        QStringLiteral("Эти фото не добавлены в заказ:\n") + failed.join(QLatin1Char('\n')));
    if (!taken) {
        Q_EMIT intake_finished(false);
        return;
    }
    core::canvas_session::save_canvas_order(order);
    _refresh_positions_list();
    mode = QStringLiteral("view");
    ui->apply_view();
    QTimer::singleShot(0, this, [this] { guarded("canvas_rebuild", [&] { _rebuild_view(); }); });
    QTimer::singleShot(0, this, [this] { guarded("canvas_resize", [&] { _resize_bottom_panel(); }); });
    Q_EMIT intake_finished(true);
}

// ---------------------------------------------------------------- positions, groups, thumbnails

void CanvasTab::_refresh_positions_list()
{
    positions_list->clear();
    int number = 0;
    for (const co::CanvasPosition& position : order.positions) {
        const std::int64_t unit = co::unit_price_of(position.format);
        positions_list->addItem(QString::number(++number) + QStringLiteral(". ") + utf8(position.format) +
                                QStringLiteral(" — ") + qpath(position.folder.filename()) + QStringLiteral(" — ") +
                                priced(position.photo_count, unit));
    }
    total_label->setText(QStringLiteral("Всего: ") + QString::number(order.size()) + QStringLiteral(" папок, ") +
                         QString::number(order.total_canvases()) + QStringLiteral(" холстов — <b>") +
                         QString::number(order.total_price()) + QStringLiteral(" руб</b>"));
}

void CanvasTab::_rebuild_view()
{
    stop_loader();
    _build_groups();
}

void CanvasTab::_build_groups()
{
    while (groups_layout->count() > 1) {
        QLayoutItem* item = groups_layout->takeAt(0);
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const fs::path work = of::get_work_canvas_folder();
    int width = groups_area->viewport()->width();
    if (width == 0)
        width = 1000;
    const int columns = photo_model::columns_for_width(width);
    QStringList new_files;
    for (const co::CanvasPosition& position : order.positions) {
        QStringList files;
        try {
            if (of::is_bare_name(position.format))
                for (const fs::path& file : cb::working_photos(work / position.format))
                    files.append(qpath(file));
        } catch (const std::exception& e) {
            core::log_error("canvas_tab", std::string("working folder not listed: ") + e.what());
        }
        const std::int64_t unit = co::unit_price_of(position.format);
        const QString fmt = utf8(position.format);
        const QString header = fmt + QStringLiteral(" (") + qpath(position.folder.filename()) + QStringLiteral(") — ") +
                               priced(files.size(), unit);
        auto* group = new PhotoGroupWidget(fmt, header, columns, this);
        group->add_tiles(files);
        connect(group, &PhotoGroupWidget::tile_clicked, this,
                [this](const QString& path) { guarded("canvas_preview", [&] { _on_tile_clicked(path); }); });
        groups_layout->insertWidget(groups_layout->count() - 1, group);
        for (const QString& path : files) {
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

void CanvasTab::_start_thumbnails(const QStringList& files)
{
    _release_loader();
    auto* next = new ThumbnailLoader(files);
    loader = next;
    connect(next, &ThumbnailLoader::thumbnail_ready, this, [this, next](int index, const QIcon& icon) {
        guarded("canvas_thumbs", [&] { _on_thumb_ready(next, index, icon); });
    });
    next->start();
}

void CanvasTab::_on_thumb_ready(const ThumbnailLoader* from, int index, const QIcon& icon)
{
    if (index < 0 || index >= from->files.size() || icon.isNull())
        return;
    const QString& path = from->files[index];
    const QPixmap pixmap = icon.pixmap(QSize(THUMB_BOX, THUMB_BOX));
    if (pixmap.isNull())
        return;
    _thumb_cache.insert(path, pixmap);
    for (PhotoGroupWidget* group : groups())
        if (PhotoTileWidget* tile = group->tile_by_path(path))
            tile->set_thumbnail(pixmap);
}

void CanvasTab::_on_tile_clicked(const QString& path)
{
    _tile_preview_job.cancel();
    _tile_preview_job = jobs::run(
        this, jobs::Pool::images,
        [path](const jobs::Context&) { return core::load_thumbnail(fspath(path), PREVIEW_BOX); },
        [this](jobs::Result<QImage> result) {
            if (!result.ok() || result.value().isNull())
                return;
            const QPixmap pixmap = QPixmap::fromImage(result.value());
            if (pixmap.isNull())
                return;
            _preview_source = pixmap;
            _update_preview_scaled();
            Q_EMIT preview_shown();
        });
}

// ---------------------------------------------------------------- hand-over, sending, clearing

void CanvasTab::_save_to_order_folder(std::function<void(const cb::HandOverResult&)> done)
{
    if (order.is_empty() || busy())
        return;
    std::vector<cb::PlannedPosition> plan;
    for (const co::CanvasPosition& position : order.positions)
        if (of::is_bare_name(position.format))
            plan.push_back(cb::PlannedPosition{position.format, co::unit_price_of(position.format)});
    _step.open(this, QStringLiteral("Сохранение партии в заказ..."), QStringLiteral("Заказ"),
               static_cast<int>(std::max<std::int64_t>(1, order.total_canvases())));
    _job = jobs::run(
        this, jobs::Pool::disk,
        [plan](const jobs::Context& ctx) {
            cb::HandOverResult result = cb::save_to_order(
                plan, [&ctx](std::int64_t n, std::int64_t total) { ctx.progress(n, total); }, &ctx.cancel_flag());
            // The working copies are in the order now: they go here, off the
            // interface thread (the tab takes no photos while this runs).
            if (result.ok)
                of::reset_work_canvas_folder();
            return result;
        },
        [this, done](jobs::Result<cb::HandOverResult> result) {
            _step.close();
            cb::HandOverResult outcome;
            if (result.ok())
                outcome = result.value();
            else
                outcome.error = result.error_text().toStdString();
            if (!outcome.ok) {
                QString reason = utf8(outcome.error);
                for (const std::string& line : outcome.failed)
                    reason += QLatin1Char('\n') + utf8(line);
                prompt::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить партию в заказ."),
                                reason);
            }
            guarded("canvas_handover", [&] { done(outcome); });
            Q_EMIT handover_finished(outcome.ok);
        },
        [this](const jobs::Progress& p) {
            _step.set_maximum(static_cast<int>(p.total));
            _step.set_value(static_cast<int>(p.done));
        });
}

void CanvasTab::_on_add_to_order()
{
    if (order.is_empty() || busy())
        return;
    if (!canvas_tab_services().has_window(this))
        return;
    const std::optional<QString> answer = add_alert::show_add_alert(this);
    if (!answer)
        return;
    _save_to_order_folder([this, answer](const cb::HandOverResult& result) {
        if (!result.ok)
            return;
        _do_send_cleanup();
        _reset_to_idle();
        const QString& chosen = *answer;
        if (chosen == QStringLiteral("canvas"))
            _reset_to_idle();
        else
            canvas_tab_services().switch_to(this, chosen, chosen == QStringLiteral("big_order"));
    });
}

void CanvasTab::_on_send_order()
{
    if (busy())
        return;
    if (order.is_empty()) {
        canvas_tab_services().open_order_flow(this);
        return;
    }
    _save_to_order_folder([this](const cb::HandOverResult& result) {
        if (!result.ok)
            return;
        _do_send_cleanup();
        _reset_to_idle();
        canvas_tab_services().open_order_flow(this);
    });
}

void CanvasTab::_do_send_cleanup()
{
    order.clear();
    core::canvas_session::clear_canvas_order();
    // The loader reads the working folder: it goes first.
    _release_loader();
    try {
        of::reset_work_canvas_folder();
    } catch (const std::exception& e) {
        core::log_error("canvas_tab", std::string("working folder not emptied: ") + e.what());
    }
    _thumb_cache.clear();
    _refresh_positions_list();
}

void CanvasTab::_on_clear_all()
{
    if (order.is_empty() || busy())
        return;
    const QString text =
        QStringLiteral("Будет удалено ") + QString::number(order.size()) + QStringLiteral(" позиц. Продолжить?");
    if (!prompt::ask_yes_no(this, QStringLiteral("Очистить заказ?"), text, false))
        return;
    _do_send_cleanup();
    _reset_to_idle();
    QTimer::singleShot(0, this, [this] { guarded("canvas_rebuild", [&] { _rebuild_view(); }); });
}

} // namespace ui
