// The galleries tab's shell: the three columns, the gallery cards, creating,
// publishing and sharing a gallery, selection and the thumbnail grid, the
// saved galleries, deletion and expiry.

#include "ui/gallery_tab.h"

#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "core/log.h"
#include "ui/guard.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/style.h"
#include "ui/thumbnail_loader.h"

namespace ui {

const char* const GALLERY_CARD_QSS = "";
const char* const GALLERY_CARD_GENERATED_QSS = "";
const char* const GALLERY_CARD_DEAD_QSS = "";
const char* const DELETE_BUTTON_QSS = "";
const char* const CLIENT_INFO_PLACEHOLDER =
    "Например: Дорогие друзья, для фотокниги нужно выбрать 22 фото: 5 портретов и 15 других. Одно общее фото. "
    "Цена указана за фотокнигу 5 разворотов. Если вы хотите купить фотографии — сделайте два разных заказа: 1 на "
    "фотокниги, 2 на фото. Спасибо!";

GalleryTabServices& gallery_tab_services()
{
    static GalleryTabServices services;
    return services;
}

QString _days_text(int days)
{
    (void)days;
    return {};
}

QString _progress_color(int percent)
{
    (void)percent;
    return {};
}

int _days_percent(int days_left)
{
    (void)days_left;
    return 0;
}

int _days_left_of(const core::Json& record, std::chrono::system_clock::time_point now)
{
    (void)record;
    (void)now;
    return 0;
}

QString _share_url(const QString& token)
{
    (void)token;
    return {};
}

// ---------------------------------------------------------------- ThumbsWorker

ThumbsWorker::ThumbsWorker(QString name, std::filesystem::path source_folder, QObject* parent)
    : QObject(parent), _name(std::move(name)), _source_folder(std::move(source_folder))
{}

ThumbsWorker::~ThumbsWorker()
{
    stop();
    wait();
}

void ThumbsWorker::start(const core::gallery_client::Identity& identity, const core::gallery_client::Timeouts& timeouts)
{
    (void)identity;
    (void)timeouts;
}

void ThumbsWorker::stop()
{
    _job.cancel();
}

bool ThumbsWorker::wait(int ms)
{
    return _job.wait(ms);
}

// ---------------------------------------------------------------- the tab

GalleryTab::GalleryTab(QWidget* parent) : QWidget(parent)
{
    _build_ui();
    _orders_timer = new QTimer(this);
    _orders_timer->setInterval(60000);
    connect(_orders_timer, &QTimer::timeout, this,
            [this] { guarded("orders_sync", [&] { _sync_all_galleries_orders(); }); });
    _orders_timer->start();
    _cleanup_timer = new QTimer(this);
    _cleanup_timer->setInterval(3600000);
    connect(_cleanup_timer, &QTimer::timeout, this,
            [this] { guarded("gallery", [&] { _cleanup_expired_galleries_ui(); }); });
    _cleanup_timer->start();
    _load_saved_galleries();
}

GalleryTab::~GalleryTab()
{
    _stop_workers();
}

void GalleryTab::_build_ui()
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(2);
    left_panel = _build_left_panel();
    splitter->addWidget(left_panel);
    center_panel = _build_center_panel();
    splitter->addWidget(center_panel);
    right_panel = _build_right_panel();
    splitter->addWidget(right_panel);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    splitter->setStretchFactor(2, 2);
    splitter->setSizes({250, 700, 450});
    layout->addWidget(splitter);
}

QWidget* GalleryTab::_build_left_panel()
{
    auto* panel = new QWidget();
    panel->setMinimumWidth(200);
    panel->setMaximumWidth(300);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("Галереи"));
    style::apply_label_class(title, QStringLiteral("title"));
    layout->addWidget(title);
    gallery_list = new QListWidget();
    gallery_list->setMinimumHeight(120);
    gallery_list->setSpacing(2);
    connect(gallery_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem* previous) {
                guarded("gallery", [&] { _on_gallery_selected(current, previous); });
            });
    layout->addWidget(gallery_list, 1);
    gallery_empty_hint = new QLabel(QStringLiteral("Галерей пока нет"));
    style::apply_label_class(gallery_empty_hint, QStringLiteral("status"));
    gallery_empty_hint->setAlignment(Qt::AlignCenter);
    gallery_empty_hint->hide();
    layout->addWidget(gallery_empty_hint);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    btn_create = new QPushButton(QStringLiteral("➕ Создать"));
    btn_create->setCursor(Qt::PointingHandCursor);
    connect(btn_create, &QPushButton::clicked, this,
            [this] { guarded("gallery", [&] { _on_create_gallery_clicked(); }); });
    row->addWidget(btn_create, 1);
    btn_delete_active = new QPushButton(QStringLiteral("✖ Удалить выделенную"));
    btn_delete_active->setToolTip(QStringLiteral("Удалить выделенную галерею (плашку, миниатюры и кэш)"));
    btn_delete_active->setCursor(Qt::PointingHandCursor);
    btn_delete_active->setStyleSheet(QString::fromUtf8(DELETE_BUTTON_QSS));
    btn_delete_active->setEnabled(false);
    connect(btn_delete_active, &QPushButton::clicked, this,
            [this] { guarded("delete_gallery", [&] { _on_delete_active_gallery_clicked(); }); });
    row->addWidget(btn_delete_active, 1);
    layout->addLayout(row);
    return panel;
}

QWidget* GalleryTab::_build_center_panel()
{
    auto* panel = new QWidget();
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(8);
    workspace_title = new QLabel(QStringLiteral("Рабочее поле"));
    workspace_title->setTextFormat(Qt::PlainText);
    style::apply_label_class(workspace_title, QStringLiteral("title"));
    title_row->addWidget(workspace_title);
    title_row->addStretch(1);
    btn_share = new QPushButton(QStringLiteral("🔗 Поделиться"));
    btn_share->setToolTip(QStringLiteral("Скопировать публичную ссылку на галерею"));
    style::apply_button_class(btn_share, QStringLiteral("secondary"));
    btn_share->setCursor(Qt::PointingHandCursor);
    btn_share->setEnabled(false);
    connect(btn_share, &QPushButton::clicked, this, [this] { guarded("share", [&] { _on_share_clicked(); }); });
    title_row->addWidget(btn_share);
    layout->addLayout(title_row);

    gallery_model = new PhotoModel(this);
    gallery_model->set_mode(QStringLiteral("flat"));
    gallery_view = new QListView();
    gallery_view->setModel(gallery_model);
    gallery_view->setViewMode(QListView::IconMode);
    gallery_view->setResizeMode(QListView::Adjust);
    gallery_view->setMovement(QListView::Static);
    gallery_view->setWrapping(true);
    gallery_view->setSpacing(6);
    gallery_view->setSelectionMode(QAbstractItemView::NoSelection);
    gallery_view->setUniformItemSizes(true);
    gallery_view->setGridSize(QSize(TILE_W, TILE_H));
    gallery_view->setIconSize(QSize(TILE_W - 20, TILE_H - 40));
    gallery_delegate = new PhotoDelegate(gallery_view);
    gallery_view->setItemDelegate(gallery_delegate);
    connect(gallery_view, &QListView::clicked, this,
            [this](const QModelIndex& index) { guarded("gallery", [&] { _on_thumb_clicked(index); }); });
    center_hint = new QLabel(QStringLiteral("Выберите галерею слева\nили создайте новую"));
    center_hint->setTextFormat(Qt::PlainText);
    style::apply_label_class(center_hint, QStringLiteral("hint"));
    center_hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(gallery_view, 1);
    layout->addWidget(center_hint);
    return panel;
}

QWidget* GalleryTab::_build_right_panel()
{
    auto* panel = new QWidget();
    panel->setMinimumWidth(350);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    right_splitter = new QSplitter(Qt::Vertical);
    right_splitter->setChildrenCollapsible(false);
    right_splitter->setHandleWidth(4);
    info_zone = _build_info_zone();
    right_splitter->addWidget(info_zone);
    bottom_splitter = new QSplitter(Qt::Vertical);
    bottom_splitter->setChildrenCollapsible(false);
    bottom_splitter->setHandleWidth(4);
    products_zone = _build_products_zone();
    bottom_splitter->addWidget(products_zone);
    client_info_zone = _build_client_info_zone();
    bottom_splitter->addWidget(client_info_zone);
    bottom_splitter->setStretchFactor(0, 1);
    bottom_splitter->setStretchFactor(1, 0);
    bottom_splitter->setSizes({400, 200});
    right_splitter->addWidget(bottom_splitter);
    right_splitter->setStretchFactor(0, 0);
    right_splitter->setStretchFactor(1, 1);
    right_splitter->setSizes({200, 500});
    layout->addWidget(right_splitter);
    return panel;
}

// ---------------------------------------------------------------- to be filled

void GalleryTab::_add_gallery_card(const QString& name, int days_left, const QString& source_folder)
{
    (void)name;
    (void)days_left;
    (void)source_folder;
}

QWidget* GalleryTab::_build_gallery_card(const QString& name, const QString& end_date, int days_left)
{
    (void)name;
    (void)end_date;
    (void)days_left;
    return nullptr;
}

QWidget* GalleryTab::_find_card_widget(const QString& name) const
{
    (void)name;
    return nullptr;
}

void GalleryTab::_apply_card_state(const QString& name, bool generated, bool dead)
{
    (void)name;
    (void)generated;
    (void)dead;
}

void GalleryTab::_on_extend_gallery_clicked(const QString& name)
{
    (void)name;
}

std::optional<int> GalleryTab::_ask_extend_days()
{
    return std::nullopt;
}

void GalleryTab::_on_create_gallery_clicked() {}
void GalleryTab::_on_thumbs_ready(const QString& name)
{
    (void)name;
}
void GalleryTab::_on_thumbs_failed(const QString& name, const QString& error)
{
    (void)name;
    (void)error;
}
void GalleryTab::_on_share_clicked() {}
bool GalleryTab::publication_running() const
{
    return _publishing;
}
void GalleryTab::_on_gallery_selected(QListWidgetItem* current, QListWidgetItem* previous)
{
    (void)current;
    (void)previous;
}
void GalleryTab::_load_gallery_thumbs(const QString& name)
{
    (void)name;
}
void GalleryTab::_on_thumb_clicked(const QModelIndex& index)
{
    (void)index;
}
QString GalleryTab::current_gallery_name() const
{
    return {};
}
void GalleryTab::_load_saved_galleries() {}
void GalleryTab::_reload_gallery_list() {}
void GalleryTab::_cleanup_expired_galleries_ui() {}
void GalleryTab::_on_delete_active_gallery_clicked() {}

void GalleryTab::closeEvent(QCloseEvent* event)
{
    _stop_timers();
    QWidget::closeEvent(event);
}

bool GalleryTab::eventFilter(QObject* watched, QEvent* event)
{
    return QWidget::eventFilter(watched, event);
}

bool GalleryTab::event(QEvent* event)
{
    return QWidget::event(event);
}

void GalleryTab::_stop_timers()
{
    if (_orders_timer)
        _orders_timer->stop();
    if (_cleanup_timer)
        _cleanup_timer->stop();
}

void GalleryTab::_stop_workers() {}

} // namespace ui
