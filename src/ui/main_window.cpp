#include "ui/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "core/balance.h"
#include "core/client_config.h"
#include "core/gallery_identity_sync.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/session_cleanup.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "core/version.h"
#include "ui/balance_dialog.h"
#include "ui/big_order_tab.h"
#include "ui/canvas_tab.h"
#include "ui/gallery_tab.h"
#include "ui/guard.h"
#include "ui/icons.h"
#include "ui/jobs.h"
#include "ui/order_flow.h"
#include "ui/page_tabs.h"
#include "ui/orders_tab.h"
#include "ui/prompt.h"
#include "ui/register_dialog.h"
#include "ui/photo_tab.h"
#include "ui/rename_tab.h"
#include "ui/style.h"
#include "ui/tab_base.h"
#include "ui/update_flow.h"
#include "ui/window_close_filter.h"
#include "ui/window_pages.h"

namespace ui {

namespace {

const QString MAKER_NAME = QStringLiteral("Фотолаборатория Lumivast");
const QString MAKER_SITE = QStringLiteral("https://lumivast.ru");

// The titles of the pages after the photobook page that every window has.
const QString ORDERS_TITLE = QStringLiteral("📊 Мои заказы");
const QString PHOTO_TITLE = QStringLiteral("📷 Фотопечать");
const QString CANVAS_TITLE = QStringLiteral("🎨 Холсты");
const QString BIG_ORDER_TITLE = QStringLiteral("🏫 Большая загрузка");
const QString GALLERY_TITLE = QStringLiteral("🖼️ Галереи");

QString version_text()
{
    return QString::fromUtf8(core::version::VERSION.data(), core::version::VERSION.size());
}

} // namespace

ShellServices default_shell_services()
{
    ShellServices s;
    s.load_balance = [](core::StopFlag cancel) { return core::balance::load_balance(std::chrono::seconds(5), cancel); };
    s.identity_backfill = [](core::StopFlag stop) {
        core::gallery_identity_sync::BackfillOptions options;
        options.stop = stop;
        return core::gallery_identity_sync::backfill(options);
    };
    s.open_balance_dialog = [](QWidget* parent) { open_balance_dialog(parent); };
    s.log_in_again = [] {
        RegisterDialog dialog;
        dialog.stack->setCurrentIndex(1);
        return dialog.exec() == QDialog::Accepted;
    };
    s.check_updates = [](QWidget* parent) { run_manual_update_check(parent); };
    s.clear_session_data = [] {
        // The pages find nothing of the previous run at once; the files go
        // on the disk pool (and the quit waits for that).
        core::session_cleanup::set_session_data_aside();
        jobs::run(
            QCoreApplication::instance(), jobs::Pool::disk,
            [](const jobs::Context&) {
                core::session_cleanup::remove_set_aside();
                return jobs::Void{};
            },
            [](jobs::Result<jobs::Void>) {});
    };
    s.exit_application = [](int code) { QCoreApplication::exit(code); };
    return s;
}

ShellServices& shell_services()
{
    static ShellServices services = default_shell_services();
    return services;
}

QString display_name_from_fio(const std::string& fio)
{
    const QStringList words =
        QString::fromUtf8(fio).trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.size() >= 2)
        return words[1];
    if (words.size() == 1)
        return words[0];
    return QStringLiteral("—");
}

QString balance_label_text(const std::optional<core::Json>& answer)
{
    if (!answer)
        return QStringLiteral("Ваш баланс: —");
    const core::Json& value = core::values::member(*answer, "balance");
    // Only a number is shown: a text or anything else from the server is not
    // a balance.
    if (!value.is_null() && !value.is_number())
        return QStringLiteral("Ваш баланс: —");
    const std::string text = value.is_null() ? std::string("0") : core::values::to_text(value);
    return QStringLiteral("Ваш баланс: ") + core::to_qstring(text) + QStringLiteral(" ₽");
}

QString balance_style_for(const QString& theme)
{
    const bool light = theme == QStringLiteral("light");
    const QString bg = light ? QStringLiteral("#f0f0f0") : QStringLiteral("#2b2b2b");
    const QString fg = light ? QStringLiteral("#1c1c1c") : QStringLiteral("#e0e0e0");
    return QStringLiteral("QWidget { background-color: ") + bg + QStringLiteral("; }QLabel { color: ") + fg +
           QStringLiteral("; background: transparent; }QToolButton { background: transparent; border: none; }");
}

QString corner_icon_color_for(const QString& theme)
{
    return theme == QStringLiteral("light") ? QStringLiteral("#1c1c1c") : QStringLiteral("#e0e0e0");
}

// ---------------------------------------------------------------- construction

MainWindow::MainWindow(PagesBuild pages) : QMainWindow(nullptr), _pages_build(pages)
{
    setWindowTitle(QStringLiteral("Lumivast — v") + version_text());
    resize(1400, 850);

    // The previous run's working folder, drafts and orders go before any page
    // is built, so every page starts empty.
    if (shell_services().clear_session_data)
        shell_services().clear_session_data();

    _order_flow = new OrderFlow(this);
    _order_flow->balance_loader = [] { return shell_services().load_balance; };
    connect(_order_flow, &OrderFlow::order_sent, this,
            [this](const core::Json& manifest) { guarded("order_flow", [&] { _after_order_sent(manifest); }); });
    connect(_order_flow, &OrderFlow::finished, this, &MainWindow::order_flow_finished);

    _build_ui();
    _blocked_close = std::make_unique<BlockedCloseFilter>(this, [this] { return close_while_blocked(); });

    _backfill_timer = new QTimer(this);
    _backfill_timer->setSingleShot(true);
    _backfill_timer->setInterval(BACKFILL_DELAY_MS);
    connect(_backfill_timer, &QTimer::timeout, this,
            [this] { guarded("identity", [&] { _start_identity_backfill(); }); });
    _backfill_timer->start();

    // A window that builds its later pages after the first frame asks for
    // the balance with them (ensure_pages): the request loads the network
    // library, which would only hold up that frame.
    if (!_pages_pending)
        _load_balance_on_start();

    _balance_timer = new QTimer(this);
    _balance_timer->setInterval(BALANCE_INTERVAL_MS);
    connect(_balance_timer, &QTimer::timeout, this, [this] { guarded("balance", [&] { _refresh_balance(); }); });
    _balance_timer->start();

    showMaximized();
    if (_pages_pending) {
        // The first frame is painted while the window's first expose is
        // handled; the later pages follow it in the next turn of the loop.
        if (QWindow* handle = windowHandle())
            handle->installEventFilter(this);
        QTimer::singleShot(LATER_PAGES_FALLBACK_MS, this, [this] { guarded("pages", [&] { ensure_pages(); }); });
    }
}

MainWindow::~MainWindow()
{
    _closed = true;
    if (_balance_timer)
        _balance_timer->stop();
    _balance_job.cancel();
    _stop_page_loaders();
    _stop_backfill();
}

void MainWindow::_build_ui()
{
    // The menu bar is the window's own on every system (it is never handed
    // to the desktop): said before it exists, so that Qt does not first ask
    // the session bus for a desktop-wide menu.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    QMenuBar* bar = menuBar();

    QMenu* view_menu = bar->addMenu(QStringLiteral("Вид"));
    QMenu* theme_menu = view_menu->addMenu(QStringLiteral("Тема"));
    action_theme_dark = new QAction(QStringLiteral("Тёмная"), this);
    action_theme_dark->setCheckable(true);
    connect(action_theme_dark, &QAction::triggered, this,
            [this] { guarded("theme", [&] { _on_theme_selected(QStringLiteral("dark")); }); });
    theme_menu->addAction(action_theme_dark);
    action_theme_light = new QAction(QStringLiteral("Светлая"), this);
    action_theme_light->setCheckable(true);
    connect(action_theme_light, &QAction::triggered, this,
            [this] { guarded("theme", [&] { _on_theme_selected(QStringLiteral("light")); }); });
    theme_menu->addAction(action_theme_light);
    const QString theme = style::get_current_theme();
    action_theme_dark->setChecked(theme == QStringLiteral("dark"));
    action_theme_light->setChecked(theme == QStringLiteral("light"));
    _theme_group = new QActionGroup(this);
    _theme_group->addAction(action_theme_dark);
    _theme_group->addAction(action_theme_light);
    _theme_group->setExclusive(true);

    QMenu* help_menu = bar->addMenu(QStringLiteral("Справка"));
    action_check_updates = new QAction(QStringLiteral("Проверить обновления…"), this);
    connect(action_check_updates, &QAction::triggered, this,
            [this] { guarded_box(this, "updates", QStringLiteral("Обновления"), [&] { _on_check_updates(); }); });
    help_menu->addAction(action_check_updates);
    action_about = new QAction(QStringLiteral("О программе (v") + version_text() + QStringLiteral(")"), this);
    connect(action_about, &QAction::triggered, this, [this] { guarded("about", [&] { _on_about(); }); });
    help_menu->addAction(action_about);

    balance_widget = new QWidget();
    auto* corner = new QHBoxLayout(balance_widget);
    corner->setContentsMargins(8, 0, 8, 0);
    corner->setSpacing(12);
    // Both labels show what the server sent: never read as rich text.
    label_fio = new QLabel(QStringLiteral("—"));
    label_fio->setTextFormat(Qt::PlainText);
    label_fio->setStyleSheet(
        QStringLiteral("font-weight: bold; padding: 0 4px; font-size: 10pt; background: transparent;"));
    label_fio->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    corner->addWidget(label_fio);
    corner->addStretch(1);
    label_balance = new QLabel(QStringLiteral("Ваш баланс: —"));
    label_balance->setTextFormat(Qt::PlainText);
    label_balance->setStyleSheet(QStringLiteral("padding: 0 4px; font-size: 10pt; background: transparent;"));
    label_balance->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_balance->setMinimumWidth(140);
    label_balance->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    corner->addWidget(label_balance);
    btn_wallet = new QToolButton();
    btn_wallet->setToolTip(QStringLiteral("Пополнить"));
    btn_wallet->setCursor(Qt::PointingHandCursor);
    btn_wallet->setFixedSize(28, 28);
    btn_wallet->setEnabled(static_cast<bool>(shell_services().open_balance_dialog));
    connect(btn_wallet, &QToolButton::clicked, this, [this] { guarded("balance", [&] { _on_topup_clicked(); }); });
    corner->addWidget(btn_wallet);
    btn_logout = new QToolButton();
    btn_logout->setToolTip(QStringLiteral("Выйти из аккаунта"));
    btn_logout->setCursor(Qt::PointingHandCursor);
    btn_logout->setFixedSize(28, 28);
    connect(btn_logout, &QToolButton::clicked, this, [this] {
        guarded_box(this, "logout", QStringLiteral("Выход из аккаунта"), [&] { _on_logout_clicked(); });
    });
    corner->addWidget(btn_logout);

    bar->setNativeMenuBar(false);
    bar->setFocusPolicy(Qt::NoFocus);

    auto* central = new QWidget();
    setCentralWidget(central);
    auto* main_layout = new QVBoxLayout(central);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);

    bar->setCornerWidget(balance_widget, Qt::TopRightCorner);
    _apply_balance_style();

    tabs = new PageTabs();
    main_layout->addWidget(tabs);

    // The pages are added here, each built right before it is added, in the
    // order photobooks, my orders, photo prints, canvases, big upload,
    // galleries (the last only with FEATURE_GALLERIES_ENABLED); the ones after
    // the photobooks maybe only after the first frame.

    rename_tab = new RenameTab();
    // Selecting the photobook page again resets a print run that the current
    // order already holds.
    RenameTab* books_tab = rename_tab;
    const QString books_title = QStringLiteral("📚 Фотокниги");
    if (_pages_build == PagesBuild::at_once) {
        _add_page(Page{QStringLiteral("books"),
                       books_tab,
                       [books_tab] { books_tab->reset_if_saved(); },
                       QStringLiteral("reset_if_saved"),
                       {}},
                  books_title);
        _build_later_pages();
    } else {
        _pages_pending = true;
        // The titles go on once every tab is there: each tab added lays out
        // the titles of those before it again, and the emoji in them are
        // slow to measure.
        _add_page(Page{QStringLiteral("books"),
                       books_tab,
                       [books_tab] { books_tab->reset_if_saved(); },
                       QStringLiteral("reset_if_saved"),
                       {}},
                  QString());
        QStringList titles{books_title, ORDERS_TITLE, PHOTO_TITLE, CANVAS_TITLE, BIG_ORDER_TITLE};
        if (FEATURE_GALLERIES_ENABLED)
            titles.append(GALLERY_TITLE);
        for (qsizetype i = 1; i < titles.size(); ++i) {
            auto* stand_in = new QWidget();
            _page_stand_ins.push_back(stand_in);
            tabs->addTab(stand_in, QString());
        }
        for (int i = 0; i < titles.size(); ++i)
            tabs->setTabText(i, titles[i]);
    }
    books_tab->_reset_to_idle();
}

void MainWindow::_build_later_pages()
{
    // The stand-ins go; the pages take their places in the same order, and a
    // stand-in's tab selected meanwhile is selected again as its page.
    const bool stand_in_selected =
        std::find(_page_stand_ins.begin(), _page_stand_ins.end(), tabs->currentWidget()) != _page_stand_ins.end();
    const int selected = tabs->currentIndex();
    for (QWidget* stand_in : _page_stand_ins) {
        tabs->removeTab(tabs->indexOf(stand_in));
        delete stand_in;
    }
    _page_stand_ins.clear();

    _add_orders_page();
    photo_tab = new PhotoTab();
    PhotoTab* prints_tab = photo_tab;
    _add_page(Page{QStringLiteral("photo"), prints_tab, {}, {}, [prints_tab] { prints_tab->show_add_banner(); }},
              PHOTO_TITLE);
    canvas_tab = new CanvasTab();
    CanvasTab* canvases_tab = canvas_tab;
    _add_page(Page{QStringLiteral("canvas"), canvases_tab, {}, {}, [canvases_tab] { canvases_tab->show_add_banner(); }},
              CANVAS_TITLE);
    big_order_tab = new BigOrderTab();
    BigOrderTab* big_tab = big_order_tab;
    _add_page(Page{QStringLiteral("big_order"), big_tab, {}, {}, [big_tab] { big_tab->show_add_banner(); }},
              BIG_ORDER_TITLE);
    if (shell_services().add_later_pages)
        shell_services().add_later_pages(*this);
    if (FEATURE_GALLERIES_ENABLED) {
        auto* galleries = new GalleryTab();
        gallery_tab = galleries;
        _add_page(Page{QStringLiteral("gallery"), galleries, {}, {}, {}}, GALLERY_TITLE);
    }
    // Only now: building the pages calls no page's selection hook.
    connect(tabs, &QTabWidget::currentChanged, this,
            [this](int index) { guarded("_on_tab_changed", [&] { _on_tab_changed(index); }); });
    if (stand_in_selected)
        tabs->setCurrentIndex(selected);
}

void MainWindow::ensure_pages()
{
    if (!_pages_pending || _closed)
        return;
    _pages_pending = false;
    _build_later_pages();
    _load_balance_on_start();
    Q_EMIT pages_built();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { guarded("pages", [&] { ensure_pages(); }); });
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_add_page(const Page& page, const QString& title)
{
    _pages.push_back(page);
    tabs->addTab(page.widget, title);
}

void MainWindow::_add_orders_page()
{
    // The history is asked for again each time the page is selected.
    OrdersTab* page = new OrdersTab();
    orders_tab = page;
    _add_page(Page{QString(), page, [page] { page->refresh(); }, QString(), {}}, ORDERS_TITLE);
}

// ---------------------------------------------------------------- navigation

void MainWindow::switch_to(const QString& tab_name, bool show_banner)
{
    ensure_pages();
    if (tab_name == QStringLiteral("gallery")) {
        if (FEATURE_GALLERIES_ENABLED && gallery_tab)
            tabs->setCurrentWidget(gallery_tab);
        else
            _show_galleries_disabled_alert();
        return;
    }
    if (tab_name.isEmpty())
        return;
    for (const Page& page : _pages) {
        if (page.name != tab_name)
            continue;
        const std::function<void()> banner = page.show_add_banner;
        tabs->setCurrentWidget(page.widget);
        if (show_banner && banner)
            banner();
        return;
    }
}

void MainWindow::_show_galleries_disabled_alert()
{
    prompt::information(this, QStringLiteral("Галереи"),
                        QStringLiteral("Функционал галерей пока дорабатывается. Скоро будет доступен!"));
    if (tabs->count() > 0)
        tabs->setCurrentIndex(0);
}

void MainWindow::_on_tab_changed(int index)
{
    QWidget* widget = tabs->widget(index);
    if (!widget)
        return;
    for (const Page& page : _pages) {
        if (page.widget != widget || !page.on_selected)
            continue;
        const Page current = page;
        if (current.on_selected_tag.isEmpty()) {
            current.on_selected();
        } else {
            try {
                current.on_selected();
            } catch (const std::exception& e) {
                core::log_line("_on_tab_changed", core::to_utf8(current.on_selected_tag) + ": " + e.what());
            }
        }
        return;
    }
}

// ---------------------------------------------------------------- balance corner

void MainWindow::_load_balance_on_start()
{
    if (_closed)
        return;
    // One request at a time: a tick that comes while the last one still runs
    // is skipped.
    if (_balance_pending)
        return;
    auto load = shell_services().load_balance;
    if (!load) {
        _show_balance(std::nullopt);
        return;
    }
    _balance_pending = true;
    _balance_job = jobs::run(
        this, jobs::Pool::network, [load](const jobs::Context& ctx) { return load(&ctx.cancel_flag()); },
        [this](jobs::Result<std::optional<core::Json>> result) {
            _balance_pending = false;
            if (_closed)
                return;
            // A failed request shows the placeholders and is not logged.
            _show_balance(result.ok() ? result.value() : std::nullopt);
        });
}

void MainWindow::_refresh_balance()
{
    _load_balance_on_start();
}

void MainWindow::_show_balance(const std::optional<core::Json>& answer)
{
    if (!answer) {
        label_fio->setText(QStringLiteral("—"));
        label_balance->setText(QStringLiteral("Ваш баланс: —"));
    } else {
        const core::Json& fio = core::values::member(*answer, "fio");
        label_fio->setText(display_name_from_fio(fio.is_string() ? fio.get<std::string>() : std::string()));
        label_balance->setText(balance_label_text(answer));
    }
    // The menu bar sizes its corner only when it lays itself out: give the
    // corner the room its new texts need.
    balance_widget->adjustSize();
    menuBar()->setCornerWidget(balance_widget, Qt::TopRightCorner);
    Q_EMIT balance_shown();
}

void MainWindow::_apply_balance_style()
{
    const QString theme = style::get_current_theme();
    balance_widget->setStyleSheet(balance_style_for(theme));
    // The two icons follow the theme so that they stay visible on the light bar.
    const QString color = corner_icon_color_for(theme);
    btn_wallet->setIcon(icons::load_icon(QStringLiteral("wallet"), 20, color));
    btn_logout->setIcon(icons::load_icon(QStringLiteral("logout"), 20, color));
}

void MainWindow::_on_topup_clicked()
{
    if (shell_services().open_balance_dialog)
        shell_services().open_balance_dialog(this);
}

// ---------------------------------------------------------------- menus

void MainWindow::_on_theme_selected(const QString& name)
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        style::apply_theme(*app, name);
    core::settings::set_theme(core::to_utf8(name));
    action_theme_dark->setChecked(name == QStringLiteral("dark"));
    action_theme_light->setChecked(name == QStringLiteral("light"));
    _apply_balance_style();
}

void MainWindow::_on_about()
{
    prompt::information(this, QStringLiteral("О программе"),
                        QStringLiteral("Lumivast v") + version_text() + QStringLiteral("\n\n") + MAKER_NAME +
                            QStringLiteral("\n") + MAKER_SITE);
}

void MainWindow::_on_check_updates()
{
    if (shell_services().check_updates)
        shell_services().check_updates(this);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
}

// ---------------------------------------------------------------- identity backfill

void MainWindow::_start_identity_backfill()
{
    if (_closed || _backfill_job.valid())
        return;
    auto backfill = shell_services().identity_backfill;
    if (!backfill)
        return;
    // Runs once per window; its lines go to the console from the job itself.
    const auto work = [backfill](const jobs::Context& ctx) {
        try {
            const core::Json result = backfill(&ctx.cancel_flag());
            const std::optional<std::int64_t> ok = core::values::to_int(core::values::member(result, "ok"));
            if (ok && *ok != 0)
                core::log_line("identity", "галерей привязано к клиенту: " + std::to_string(*ok));
        } catch (const std::exception& e) {
            core::log_line("identity", std::string("ошибка привязки: ") + e.what());
        } catch (...) {
            core::log_line("identity", "ошибка привязки: непредвиденная ошибка");
        }
    };
    _backfill_job =
        jobs::run(this, jobs::Pool::network, work, [this](jobs::Result<jobs::Void>) { Q_EMIT backfill_finished(); });
}

void MainWindow::_stop_backfill()
{
    if (_backfill_timer)
        _backfill_timer->stop();
    // It may be writing the account's gallery records: it ends before the
    // window does.
    _backfill_job.cancel();
    _backfill_job.wait();
}

// ---------------------------------------------------------------- close, logout

void MainWindow::_stop_page_loaders()
{
    if (!tabs)
        return;
    for (int i = 0; i < tabs->count(); ++i) {
        if (auto* tab = qobject_cast<BaseTab*>(tabs->widget(i)))
            tab->stop_loader();
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The kept order goes with the program: an unconfirmed one is not left
    // without asking (the answer that keeps the window is the default).
    if (!_retiring && !_closed && _order_flow->kept_send().attempt()) {
        const bool leave = prompt::ask_yes_no(
            this, QStringLiteral("Заказ не подтверждён"),
            QStringLiteral("Лаборатория не подтвердила получение заказа, а сохранённый заказ будет удалён при "
                           "закрытии программы.\n\nПроверьте вкладку «📊 Мои заказы». Закрыть программу?"),
            false);
        if (!leave) {
            event->ignore();
            return;
        }
    }
    if (_balance_timer)
        _balance_timer->stop();
    _closed = true;
    try {
        // Only a work page that was laid out on screen has sizes to keep; the
        // idle screen's hidden splitter keeps the stored pair.
        if (auto* tab = qobject_cast<BaseTab*>(tabs->currentWidget())) {
            if (const auto sizes = tab->splitter_sizes_to_keep())
                core::settings::set_splitter_sizes(*sizes);
        }
    } catch (const std::exception& e) {
        core::log_line("closeEvent", std::string("splitter save error: ") + e.what());
    }
    // Nothing may read the working folder or the orders while they go.
    _order_flow->close_down();
    _stop_page_loaders();
    _stop_backfill();
    guarded("closeEvent", [] {
        if (shell_services().clear_session_data)
            shell_services().clear_session_data();
    });
    // Its order folder has gone with the session's data.
    _order_flow->kept_send().clear();
    QMainWindow::closeEvent(event);
}

bool MainWindow::close_while_blocked()
{
    if (_closed || !gallery_tab || !gallery_tab->work_running())
        return false;
    core::log_line("window", "закрытие окна во время шага галереи");
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
    return true;
}

void MainWindow::_retire()
{
    // The pages of the previous account go with everything they run.
    disconnect(tabs, nullptr, this, nullptr);
    _pages.clear();
    _pages_pending = false;
    _page_stand_ins.clear(); // deleted with the tabs below
    rename_tab = nullptr;
    photo_tab = nullptr;
    canvas_tab = nullptr;
    big_order_tab = nullptr;
    orders_tab = nullptr;
    gallery_tab = nullptr;
    while (tabs->count() > 0) {
        QWidget* page = tabs->widget(0);
        tabs->removeTab(0);
        delete page;
    }
}

void MainWindow::_on_logout_clicked()
{
    // The kept order goes with the account's session, as when closing.
    if (_order_flow->kept_send().attempt() &&
        !prompt::ask_yes_no(this, QStringLiteral("Заказ не подтверждён"),
                            QStringLiteral("Лаборатория не подтвердила получение заказа, а сохранённый заказ будет "
                                           "удалён при выходе из аккаунта.\n\nПроверьте вкладку «📊 Мои заказы». "
                                           "Выйти из аккаунта?"),
                            false))
        return;
    const bool yes = prompt::ask_yes_no(
        this, QStringLiteral("Выход из аккаунта"),
        QStringLiteral("Вы уверены, что хотите выйти?\n\n"
                       "Локальные данные (галереи, кэш заказов) сохранятся и будут доступны при повторном входе."),
        false);
    if (!yes)
        return;
    core::client_config::clear_client_data();
    // Nothing of the previous account stays in view behind the login: its
    // name and balance go, and no work page shows until someone signs in.
    if (_balance_timer)
        _balance_timer->stop();
    _balance_job.cancel();
    _balance_pending = false;
    _show_balance(std::nullopt);
    tabs->hide();

    const bool logged_in = shell_services().log_in_again && shell_services().log_in_again();
    if (!logged_in) {
        prompt::information(this, QStringLiteral("Выход"),
                            QStringLiteral("Без входа приложение не может работать.\nПриложение будет закрыто."));
        if (shell_services().exit_application)
            shell_services().exit_application(0);
        return;
    }

    // The old window closes before the new one exists: that must not end the
    // application.
    const bool quit_on_last = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    _retiring = true; // the logout was confirmed already
    close();
    _retire();
    try {
        _new_window = std::make_unique<MainWindow>(_pages_build);
    } catch (...) {
        // Without a window the program cannot go on.
        report_exception("logout", std::current_exception(), nullptr, QStringLiteral("Выход из аккаунта"), true);
        QGuiApplication::setQuitOnLastWindowClosed(quit_on_last);
        if (shell_services().exit_application)
            shell_services().exit_application(1);
        return;
    }
    QGuiApplication::setQuitOnLastWindowClosed(quit_on_last);
}

// ---------------------------------------------------------------- order flow

bool MainWindow::order_flow_running() const
{
    return _order_flow->running();
}

void MainWindow::_open_order_flow(std::function<void(bool sent)> done)
{
    _order_flow->open(std::move(done));
}

void MainWindow::_after_order_sent(const core::Json& sent_manifest)
{
    _refresh_balance();
    if (!rename_tab)
        return;
    // A print run still being renamed is never wiped by sending prints or
    // canvases: the tab is reset only when its batch went with this order,
    // or when it holds nothing.
    bool in_order = false;
    const std::optional<QString>& batch_id = rename_tab->batch_id();
    if (batch_id && !batch_id->isEmpty()) {
        const std::string id = batch_id->toStdString();
        for (const core::Json& item : sent_manifest["items"]) {
            const core::Json& batch = core::values::member(item, "batch_id");
            in_order = in_order || (batch.is_string() && batch.get_ref<const std::string&>() == id);
        }
    }
    if (in_order || rename_tab->mode() == RenameTab::Mode::idle) {
        rename_tab->_cleanup_rename_after_send();
        rename_tab->_reset_to_idle();
    }
}

bool in_main_window(const QWidget* from)
{
    return from && qobject_cast<const MainWindow*>(from->window());
}

void switch_to_page(QWidget* from, const QString& tab_name, bool show_banner)
{
    if (auto* window = from ? qobject_cast<MainWindow*>(from->window()) : nullptr)
        window->switch_to(tab_name, show_banner);
}

} // namespace ui
