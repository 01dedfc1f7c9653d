#include "ui/tab_base.h"

#include <algorithm>

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QResizeEvent>
#include <QSplitter>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "core/thumbnail.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/guard.h"
#include "ui/photo_delegate.h"
#include "ui/style.h"

namespace ui {

namespace {

bool is_file_item(const TileItem& item)
{
    return item.kind && *item.kind == QStringLiteral("file");
}

} // namespace

// ---------------------------------------------------------------- tab

BaseTab::BaseTab(QWidget* parent) : QWidget(parent)
{
    model = new PhotoModel(this);
    // A new list (a rebuild, the idle screen) drops a preview still on its way.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { _drop_preview_request(); });
}

BaseTab::~BaseTab()
{
    _drop_preview_request();
    _close_progress();
    _release_loader();
}

void BaseTab::_setup_tab(WorkPage work_page)
{
    if (_set_up)
        return;
    _set_up = true;
    // The stack that holds the work page and the idle page.
    outer_stack = new QStackedLayout(this);
    outer_stack->setContentsMargins(12, 12, 12, 12);
    if (work_page == WorkPage::on_demand) {
        _build_idle_page();
        return;
    }
    _build_work_page();
    _build_idle_page();
    // Adding a page to a stacked layout that already has a current page
    // leaves that page current: the work page stays on top.
    outer_stack->setCurrentIndex(0);
    _fill_work_page();
}

void BaseTab::ensure_work_page()
{
    if (!_set_up || work_page_built())
        return;
    // It goes under the idle page, which stays on top until a mode shows it.
    _build_work_page();
    _fill_work_page();
}

void BaseTab::_fill_work_page()
{
    _build_options_zone();
    _build_floating_buttons();
    _apply_saved_splitter_sizes();
    _on_work_page_built();
}

void BaseTab::_build_idle_content(QVBoxLayout*) {}
void BaseTab::_build_options_zone() {}
void BaseTab::_build_floating_buttons() {}
QString BaseTab::_build_hint_text()
{
    return QString();
}
QList<TileItem> BaseTab::_build_items()
{
    return {};
}
void BaseTab::_build_bottom_panel(QHBoxLayout*) {}
QWidget* BaseTab::_build_content_area()
{
    return view;
}
void BaseTab::_on_clone_signal(int) {}
void BaseTab::_on_work_page_built() {}

void BaseTab::_build_work_page()
{
    // The work page: a splitter with the left column and the right panel.
    main_splitter = new QSplitter(Qt::Horizontal);
    main_splitter->setChildrenCollapsible(false);
    main_splitter->setHandleWidth(2);

    // The tile view of the photos, with the clone button on each book tile.
    view = new QListView();
    view->setModel(model);
    _photo_delegate = new PhotoDelegate(view);
    view->setItemDelegate(_photo_delegate);
    connect(_photo_delegate, &PhotoDelegate::clone_clicked, this,
            [this](int book_num) { guarded("tab", [&] { _on_clone_signal(book_num); }); });
    view->setViewMode(QListView::IconMode);
    view->setResizeMode(QListView::Adjust);
    view->setMovement(QListView::Static);
    view->setFlow(QListView::LeftToRight);
    view->setWrapping(true);
    view->setSpacing(4);
    view->setUniformItemSizes(false);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setFocusPolicy(Qt::StrongFocus);
    view->setDragEnabled(false);
    view->setAcceptDrops(false);
    view->setMinimumWidth(400);
    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex& previous) {
                guarded("preview", [&] { _on_current_changed(current, previous); });
            });
    view->installEventFilter(this);
    // Separator and header rows follow the viewport: after every new list and
    // every change of its width (a vertical scroll bar coming or going too).
    view->viewport()->installEventFilter(this);
    connect(model, &QAbstractItemModel::modelReset, this, [this] { _fit_row_width(); });

    // The left column: the tab's content area over the bottom panel.
    left_widget = new QWidget();
    left_layout = new QVBoxLayout(left_widget);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);
    content_area = _build_content_area();
    left_layout->addWidget(content_area, 1);
    // A tab with a content area of its own keeps the tile view unshown; it
    // goes with the tab all the same.
    if (content_area != view) {
        view->setParent(this);
        view->hide();
    }
    bottom_panel = new QWidget();
    bottom_panel_layout = new QHBoxLayout(bottom_panel);
    bottom_panel_layout->setContentsMargins(6, 6, 6, 6);
    bottom_panel_layout->setSpacing(8);
    _build_bottom_panel(bottom_panel_layout);
    bottom_panel->hide();
    left_layout->addWidget(bottom_panel, 0);
    main_splitter->addWidget(left_widget);

    // The floating bar, outside every layout.
    floating_bar = new FloatingBar(this);
    floating_bar->hide();

    // The right panel and its three zones: preview, calculation, hints.
    right_frame = new QFrame();
    right_frame->setObjectName(QStringLiteral("rightPanel"));
    auto* right_layout = new QVBoxLayout(right_frame);
    right_layout->setContentsMargins(8, 8, 8, 8);
    right_layout->setSpacing(4);
    right_splitter = new QSplitter(Qt::Vertical);
    right_splitter->setChildrenCollapsible(false);
    right_splitter->setHandleWidth(2);

    zone_preview = new QWidget();
    auto* preview_layout = new QVBoxLayout(zone_preview);
    preview_layout->setContentsMargins(4, 4, 4, 4);
    preview_layout->setSpacing(8);
    preview = new QLabel(QStringLiteral("Превью"));
    preview->setAlignment(Qt::AlignCenter);
    preview->setMinimumSize(200, 150);
    preview->setObjectName(QStringLiteral("previewLabel"));
    preview->setStyleSheet(QStringLiteral("QLabel#previewLabel { border-radius: 8px; font-size: 11pt; }"));
    preview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    style::apply_label_class(preview, QStringLiteral("preview"));
    preview_layout->addWidget(preview, 1);
    zone_preview->installEventFilter(this);

    zone_calc = new QWidget();
    zone_calc_layout = new QVBoxLayout(zone_calc);
    zone_calc_layout->setContentsMargins(4, 8, 4, 8);
    zone_calc_layout->setSpacing(8);

    zone_hint = new QWidget();
    auto* hint_layout = new QVBoxLayout(zone_hint);
    hint_layout->setContentsMargins(6, 6, 6, 6);
    hint_layout->setSpacing(6);
    hint_toggle = new QToolButton();
    hint_toggle->setText(QStringLiteral("Подсказки"));
    hint_toggle->setCheckable(true);
    hint_toggle->setArrowType(Qt::DownArrow);
    hint_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    hint_toggle->setProperty("class", QStringLiteral("collapseHeader"));
    hint_toggle->setStyleSheet(
        QStringLiteral("QToolButton { color: #999999; font-weight: 600; font-size: 10pt; padding: 8px 10px; "
                       "border-radius: 6px; text-align: left; }"
                       "QToolButton:hover { color: #f0f0f0; background: #3a3a3a; }"));
    connect(hint_toggle, &QToolButton::clicked, this, [this] { guarded("hint", [&] { _on_hint_toggled(); }); });
    hint_layout->addWidget(hint_toggle);
    hint = new QLabel();
    hint->setText(_build_hint_text());
    hint->setTextFormat(Qt::RichText);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hint->setTextInteractionFlags(Qt::NoTextInteraction);
    hint->setWordWrap(true);
    style::apply_label_class(hint, QStringLiteral("hint"));
    hint_layout->addWidget(hint, 0);
    hint_layout->addStretch(1);

    // The hints open or closed as saved; an unreadable setting counts as open.
    bool collapsed = false;
    try {
        collapsed = core::settings::get_hint_collapsed();
    } catch (const std::exception& e) {
        core::log_line("tab", std::string("hint state unreadable: ") + e.what());
        collapsed = false;
    }
    hint_toggle->setChecked(!collapsed);
    _apply_hint_visibility(!collapsed);

    // The zones into the right splitter, and both columns into the work page.
    right_splitter->addWidget(zone_preview);
    right_splitter->addWidget(zone_calc);
    right_splitter->addWidget(zone_hint);
    right_splitter->setStretchFactor(0, 3);
    right_splitter->setStretchFactor(1, 3);
    right_splitter->setStretchFactor(2, 1);
    right_splitter->setSizes({300, 300, 150});
    right_layout->addWidget(right_splitter);
    right_frame->setMinimumWidth(380);
    main_splitter->addWidget(right_frame);
    main_splitter->setStretchFactor(0, 3);
    main_splitter->setStretchFactor(1, 2);
    outer_stack->insertWidget(0, main_splitter);
}

void BaseTab::_build_idle_page()
{
    // The idle page: the start content over the animated background.
    idle_widget = new QWidget();
    idle_stack = new QStackedLayout(idle_widget);
    idle_stack->setStackingMode(QStackedLayout::StackAll);
    idle_background = new AnimatedIdleBackground();
    idle_stack->addWidget(idle_background);
    idle_content = new QWidget();
    auto* idle_layout = new QVBoxLayout(idle_content);
    idle_layout->setAlignment(Qt::AlignCenter);
    idle_layout->setSpacing(16);
    // Made current while still empty: making it current lays it out, and
    // its texts are measured again anyway once the window is shown, in the
    // fonts of the style sheet.
    idle_stack->addWidget(idle_content);
    idle_stack->setCurrentIndex(1);
    _build_idle_content(idle_layout);
    idle_widget->hide();
    _update_idle_animation();
    outer_stack->addWidget(idle_widget);
}

void BaseTab::_apply_saved_splitter_sizes()
{
    try {
        _saved_splitter_sizes = core::settings::get_splitter_sizes();
        main_splitter->setSizes(initial_splitter_sizes(_saved_splitter_sizes, main_splitter->width()));
    } catch (const std::exception& e) {
        core::log_line("tab", std::string("splitter sizes not applied: ") + e.what());
    }
    // Built, not shown: the sizes above act as proportions of a width that
    // is not the real one (and minimum widths bend them); they are set again
    // once the splitter is on screen.
    main_splitter->installEventFilter(this);
    connect(main_splitter, &QSplitter::splitterMoved, this, [this] { _splitter_dragged = true; });
}

void BaseTab::_fit_opening_splitter()
{
    if (_splitter_dragged || !main_splitter->isVisible() || main_splitter->width() <= 0)
        return;
    _splitter_laid_out = true;
    main_splitter->setSizes(initial_splitter_sizes(_saved_splitter_sizes, main_splitter->width()));
}

std::optional<std::vector<int>> BaseTab::splitter_sizes_to_keep() const
{
    if (!main_splitter || !_splitter_laid_out)
        return std::nullopt;
    const QList<int> sizes = main_splitter->sizes();
    if (sizes.size() != 2 || sizes[0] <= 0 || sizes[1] <= 0)
        return std::nullopt;
    return std::vector<int>{sizes[0], sizes[1]};
}

QList<int> BaseTab::initial_splitter_sizes(const std::vector<int>& saved, int width)
{
    if (saved.size() == 2 && saved[0] > 0 && saved[1] > 0)
        return {saved[0], saved[1]};
    const int total = width == 0 ? 1000 : width;
    return {static_cast<int>(total * 0.7), static_cast<int>(total * 0.3)};
}

// ---------------------------------------------------------------- thumbnails

void BaseTab::_close_progress()
{
    progress.close();
}

void BaseTab::stop_loader()
{
    if (loader && loader->is_running()) {
        loader->stop();
        loader->wait(LOADER_WAIT_MS);
    }
}

void BaseTab::_release_loader()
{
    if (!loader)
        return;
    ThumbnailLoader* old = loader;
    loader = nullptr;
    old->disconnect(this);
    if (old->is_running()) {
        old->stop();
        old->wait(LOADER_WAIT_MS);
    }
    // Deleting drops whatever it still has on its way; a decode that outlived
    // the wait ends on the pool and reports nothing. Later, because this may
    // run inside one of its own signals.
    old->deleteLater();
}

void BaseTab::_start_thumbnail_loading(const QList<TileItem>& items)
{
    QStringList paths;
    QVector<int> rows;
    for (int row = 0; row < items.size(); ++row) {
        if (is_file_item(items[row])) {
            rows.append(row);
            paths.append(items[row].path.value_or(QString()));
        }
    }
    if (rows.isEmpty())
        return;

    _close_progress();
    _release_loader();

    progress.open(this, QStringLiteral("Загрузка превью..."), QStringLiteral("Загрузка"),
                  static_cast<int>(rows.size()));

    _thumb_indices = rows;
    auto* next = new ThumbnailLoader(paths);
    loader = next;
    connect(next, &ThumbnailLoader::thumbnail_ready, this, [this, next](int index, const QIcon& icon) {
        guarded("thumbs", [&] { _on_thumbnail_ready(next, index, icon); });
    });
    connect(next, &ThumbnailLoader::finished_loading, this,
            [this, next] { guarded("thumbs", [&] { _on_loading_finished(next); }); });
    next->start();
}

void BaseTab::_on_thumbnail_ready(const ThumbnailLoader* from, int index, const QIcon& icon)
{
    if (from == nullptr || from != loader)
        return;
    if (index >= 0 && index < _thumb_indices.size()) {
        // A row that holds another file by now (renamed, replaced) keeps its tile.
        const int row = _thumb_indices[index];
        const QModelIndex at = model->index(row);
        if (at.isValid() && index < from->files.size() && at.data(ROLE_PATH).toString() == from->files[index])
            model->update_icon(row, icon);
    }
    progress.set_value(index + 1);
}

void BaseTab::_on_loading_finished(const ThumbnailLoader* from)
{
    if (from == nullptr || from != loader)
        return;
    _close_progress();
}

int BaseTab::row_width_for(int viewport_width, int spacing)
{
    // The view keeps `spacing` free on both sides of every item.
    return std::max(0, viewport_width - 2 * spacing);
}

void BaseTab::_fit_row_width()
{
    if (!view)
        return;
    model->set_viewport_width(row_width_for(view->viewport()->width(), view->spacing()));
}

void BaseTab::_rebuild_view()
{
    ensure_work_page();
    stop_loader();
    const int width = view->viewport()->width();
    model->set_columns(photo_model::columns_for_width(width));
    model->set_viewport_width(row_width_for(width, view->spacing()));
    QList<TileItem> items = _build_items();
    model->set_items(items);
    _start_thumbnail_loading(items);
}

// ---------------------------------------------------------------- preview

void BaseTab::_on_current_changed(const QModelIndex& current, const QModelIndex&)
{
    if (!current.isValid())
        return;
    if (current.data(ROLE_KIND).toString() != QStringLiteral("file"))
        return;
    const QVariant path = current.data(ROLE_PATH);
    if (!path.isValid() || path.toString().isEmpty())
        return;
    // At once: the tile's own thumbnail, enlarged, so that a key press never
    // waits for a decode; the photo replaces it when it arrives.
    const QIcon icon = current.data(ROLE_ICON).value<QIcon>();
    if (!icon.isNull()) {
        const QList<QSize> sizes = icon.availableSizes();
        const QPixmap thumbnail = icon.pixmap(sizes.isEmpty() ? QSize(THUMB_BOX, THUMB_BOX) : sizes.back(), 1.0);
        if (!thumbnail.isNull()) {
            _preview_source = thumbnail;
            _update_preview_scaled();
        }
    }
    _request_preview(path.toString());
}

void BaseTab::_request_preview(const QString& path)
{
    // One decode at a time: keys pressed faster than a photo decodes leave
    // only the newest tile waiting, so a run of keys costs one core at most.
    _preview_wanted = path;
    _preview_pending = true;
    if (!_preview_decoding)
        _start_preview_decode();
}

void BaseTab::_start_preview_decode()
{
    const QString path = _preview_wanted;
    const std::filesystem::path file = core::to_fs_path(path);
    _preview_decoding = true;
    _preview_job = jobs::run(
        this, jobs::Pool::images, [file](const jobs::Context&) { return core::load_thumbnail(file, PREVIEW_BOX); },
        [this, path](jobs::Result<QImage> result) {
            _preview_decoding = false;
            if (path != _preview_wanted) {
                // A later tile is current by now: this photo is never shown.
                _start_preview_decode();
                return;
            }
            _preview_pending = false;
            _preview_wanted.clear();
            if (!result.ok()) {
                core::log_error("preview", "preview failed: " + core::to_utf8(result.error_text()));
                return;
            }
            _show_preview_image(result.value());
        });
}

void BaseTab::_drop_preview_request()
{
    // The decode that runs ends on the pool and reports nothing.
    _preview_job.cancel();
    _preview_job = jobs::Job();
    _preview_decoding = false;
    _preview_pending = false;
    _preview_wanted.clear();
}

void BaseTab::_show_preview_image(const QImage& image)
{
    // A photo that cannot be read leaves the picture that was there.
    if (image.isNull())
        return;
    const QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull())
        return;
    _preview_source = pixmap;
    _update_preview_scaled();
}

void BaseTab::_update_preview_scaled()
{
    if (_preview_source.isNull() || !preview)
        return;
    const QSize target(std::max(preview->width(), 200), std::max(preview->height(), 150));
    preview->setPixmap(_preview_source.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// ---------------------------------------------------------------- hints, idle

void BaseTab::_on_hint_toggled()
{
    const bool expanded = hint_toggle->isChecked();
    _apply_hint_visibility(expanded);
    try {
        core::settings::set_hint_collapsed(!expanded);
    } catch (const std::exception& e) {
        core::log_line("tab", std::string("hint state not stored: ") + e.what());
    }
}

void BaseTab::_apply_hint_visibility(bool expanded)
{
    hint->setVisible(expanded);
    hint_toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
}

void BaseTab::_update_idle_animation()
{
    if (!idle_background)
        return;
    if (idle_widget->isVisible())
        idle_background->start_animation();
    else
        idle_background->stop_animation();
}

// ---------------------------------------------------------------- events

bool BaseTab::eventFilter(QObject* obj, QEvent* event)
{
    if (view && obj == view && event->type() == QEvent::KeyPress) {
        bool accepted = false;
        guarded("keys", [&] {
            keyPressEvent(static_cast<QKeyEvent*>(event));
            accepted = event->isAccepted();
        });
        if (accepted)
            return true;
        // The view decides on its own what to do with the key.
        event->accept();
    }
    if (zone_preview && obj == zone_preview && event->type() == QEvent::Resize)
        guarded("preview", [&] { _update_preview_scaled(); });
    // Before the view lays its items out again for the new width.
    if (view && obj == view->viewport() && event->type() == QEvent::Resize)
        _fit_row_width();
    if (main_splitter && obj == main_splitter && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
        guarded("tab", [&] { _fit_opening_splitter(); });
    return QWidget::eventFilter(obj, event);
}

void BaseTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (floating_bar && floating_bar->isVisible())
        floating_bar->keep_inside_parent();
    if (!view)
        return;
    const int columns = photo_model::columns_for_width(view->viewport()->width());
    if (columns != model->columns()) {
        model->set_columns(columns);
        if (model->get_mode() == QStringLiteral("grouped"))
            guarded("tab", [&] { _rebuild_view(); });
    }
}

void BaseTab::keyPressEvent(QKeyEvent* event)
{
    QWidget::keyPressEvent(event);
}

void BaseTab::closeEvent(QCloseEvent* event)
{
    stop_loader();
    try {
        if (const auto sizes = splitter_sizes_to_keep())
            core::settings::set_splitter_sizes(*sizes);
    } catch (const std::exception& e) {
        core::log_line("tab", std::string("splitter sizes not stored: ") + e.what());
    }
    QWidget::closeEvent(event);
}

void BaseTab::_add_idle_heading(QVBoxLayout* idle_layout, const QString& title, const QString& hint)
{
    idle_layout->addStretch(13);
    auto* title_label = new QLabel(title);
    style::apply_label_class(title_label, QStringLiteral("title"));
    title_label->setAlignment(Qt::AlignCenter);
    idle_layout->addWidget(title_label);
    auto* hint_label = new QLabel(hint);
    style::apply_label_class(hint_label, QStringLiteral("hint"));
    hint_label->setAlignment(Qt::AlignCenter);
    idle_layout->addWidget(hint_label);
    idle_layout->addSpacing(16);
}

} // namespace ui
