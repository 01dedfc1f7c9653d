#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include "core/json_io.h"
#include "core/stop_flag.h"
#include "ui/jobs.h"

class QAction;
class QActionGroup;
class QCloseEvent;
class QLabel;
class QResizeEvent;
class QTabWidget;
class QTimer;
class QToolButton;

namespace ui {

class BaseTab;
class BigOrderTab;
class BlockedCloseFilter;
class CanvasTab;
class GalleryTab;
class MainWindow;
class OrderFlow;
class OrdersTab;
class PhotoTab;
class RenameTab;

// Switch of the galleries page.
inline constexpr bool FEATURE_GALLERIES_ENABLED = true;

// What the window calls in other parts of the program. Each entry is filled
// with the real operation by default (or left empty until that part exists);
// tests replace entries with stand-ins. Interface thread only.
struct ShellServices {
    // The balance answer (balance, status, fio) or nothing. Runs as a
    // background job; it should return soon after `cancel` is raised.
    std::function<std::optional<core::Json>(core::StopFlag cancel)> load_balance;
    // The gallery identity backfill; its "ok" entry is read. Runs as a
    // background job; it should return soon after `stop` is raised.
    std::function<core::Json(core::StopFlag stop)> identity_backfill;
    // Builds the pages of the parts that come after the photobook page (my
    // orders, photo prints, canvases, big upload, galleries) and adds each
    // through `MainWindow::_add_page`, in that order; empty until they exist.
    std::function<void(MainWindow& window)> add_later_pages;
    // The balance top-up dialog; the wallet button is disabled without it.
    std::function<void(QWidget* parent)> open_balance_dialog;
    // The sign-up and login dialog opened on its login page; true when a
    // login or sign-up succeeded and the client record was saved.
    std::function<bool()> log_in_again;
    // The manual update check with its result boxes.
    std::function<void(QWidget* parent)> check_updates;
    // Clears the temporary data of the session (working folder, drafts,
    // orders): by default at once as far as the pages can tell, the files
    // themselves deleted by a background job.
    std::function<void()> clear_session_data;
    // Ends the application with the given exit code.
    std::function<void(int code)> exit_application;
};
ShellServices& shell_services();
ShellServices default_shell_services();

// The account corner's texts for a balance answer. The balance shows only
// when it is a JSON number (absent or null read as 0).
QString display_name_from_fio(const std::string& fio);
QString balance_label_text(const std::optional<core::Json>& answer);
// The corner's style sheet and its icon colour for a theme name.
QString balance_style_for(const QString& theme);
QString corner_icon_color_for(const QString& theme);

// The application's one top-level window: menus, the account corner, the
// work pages, the 30 s balance refresh and the background identity backfill.
// Built by the start-up (and again after a re-login); interface thread only.
// When it closes (after asking, while a send is unconfirmed) and before it
// goes it cancels the balance request and stops the backfill and waits for it.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int BALANCE_INTERVAL_MS = 30000;
    static constexpr int BACKFILL_DELAY_MS = 2000;
    // The latest the later pages wait for a first frame that does not come
    // (a window started minimized).
    static constexpr int LATER_PAGES_FALLBACK_MS = 1000;

    // When the pages after the photobook page are built: in the constructor,
    // or right after the window's first frame is on screen (the start-up:
    // the window shows sooner). Until then their tabs hold empty stand-ins
    // with their titles; anything that selects a page builds them at once.
    enum class PagesBuild { at_once, after_first_frame };

    explicit MainWindow(PagesBuild pages = PagesBuild::at_once);
    ~MainWindow() override;

    // Builds the later pages now when they are still to come.
    void ensure_pages();
    bool pages_pending() const { return _pages_pending; }

    // Selects a page by its short name ("books", "photo", "canvas",
    // "big_order", "gallery"); other names do nothing.
    void switch_to(const QString& tab_name, bool show_banner = false);

    // Menus and the account corner.
    QAction* action_theme_dark = nullptr;
    QAction* action_theme_light = nullptr;
    QActionGroup* _theme_group = nullptr;
    QAction* action_check_updates = nullptr;
    QAction* action_about = nullptr;
    QWidget* balance_widget = nullptr;
    QLabel* label_fio = nullptr;
    QLabel* label_balance = nullptr;
    QToolButton* btn_wallet = nullptr;
    QToolButton* btn_logout = nullptr;

    // The pages, in this order: photobooks, my orders, photo prints,
    // canvases, big upload, galleries.
    QTabWidget* tabs = nullptr;
    RenameTab* rename_tab = nullptr;      // the photobook page
    OrdersTab* orders_tab = nullptr;      // the order history page
    PhotoTab* photo_tab = nullptr;        // the photo print page
    CanvasTab* canvas_tab = nullptr;      // the canvas page
    BigOrderTab* big_order_tab = nullptr; // the big upload page
    GalleryTab* gallery_tab = nullptr;    // none while the galleries page is not built

    QTimer* _balance_timer = nullptr;
    QTimer* _backfill_timer = nullptr;
    // The window that replaced this one after a re-login.
    std::unique_ptr<MainWindow> _new_window;

    // A page that the window selects by name and calls back on selection.
    struct Page {
        QString name; // switch_to name, may be empty
        QWidget* widget = nullptr;
        std::function<void()> on_selected; // runs when the page becomes current
        QString on_selected_tag;           // console tag of its caught errors; empty: not caught here
        std::function<void()> show_add_banner;
    };
    // Adds a page to `tabs` and to the name table.
    void _add_page(const Page& page, const QString& title);
    // Builds the order history page and adds it (the second page).
    void _add_orders_page();

    bool balance_request_running() const { return _balance_pending; }
    bool backfill_running() const { return _backfill_job.running(); }

    void _on_tab_changed(int index);
    void _show_galleries_disabled_alert();
    void _apply_balance_style();
    void _on_theme_selected(const QString& name);
    void _on_about();
    void _on_check_updates();
    void _load_balance_on_start();
    void _refresh_balance();
    void _on_topup_clicked();
    void _on_logout_clicked();
    void _start_identity_backfill();

    // Sending the order (OrderFlow): after a send the window refreshes the
    // balance and resets the photobook tab when its print run was in the
    // order or it is idle. `done` (and order_flow_finished) get whether the
    // order was sent; a call while a flow runs ends at once with false.
    void _open_order_flow(std::function<void(bool sent)> done = {});
    bool order_flow_running() const;
    OrderFlow* order_flow() const { return _order_flow; }

    // A close of the window that the window manager asked for while a modal
    // step blocks the window (Qt itself drops it). A galleries step that
    // stops for a close (publication, re-share, media, print-run build) is
    // asked to stop, and the window closes once it has ended, as a direct
    // close does; the close is posted, so it runs after the caller returns.
    // True when the close was taken; otherwise nothing changes.
    bool close_while_blocked();

Q_SIGNALS:
    // The later pages of a window built with after_first_frame are in place.
    void pages_built();
    // A balance answer has been shown in the corner.
    void balance_shown();
    // The identity backfill has ended (not when it was stopped).
    void backfill_finished();
    // An order flow has ended; `sent` when the order went to the lab.
    void order_flow_finished(bool sent);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_ui();
    void _build_later_pages();
    void _show_balance(const std::optional<core::Json>& answer);
    void _stop_backfill();
    void _stop_page_loaders();
    void _retire();

    void _after_order_sent(const core::Json& sent_manifest);
    OrderFlow* _order_flow = nullptr; // a child

    std::vector<Page> _pages;
    PagesBuild _pages_build = PagesBuild::at_once;
    bool _pages_pending = false;
    std::vector<QWidget*> _page_stand_ins;
    jobs::Job _balance_job;
    bool _balance_pending = false;
    jobs::Job _backfill_job;
    bool _closed = false;
    bool _retiring = false; // closing for a re-login
    // Hands the window manager's close of the blocked window to close_while_blocked.
    std::unique_ptr<BlockedCloseFilter> _blocked_close;
};

} // namespace ui
