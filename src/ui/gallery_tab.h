#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/ordered_map.hpp>

#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/paths.h"
#include "idml_generator/print_run.h"
#include "ui/gallery_card_view.h"
#include "ui/gallery_cards.h"
#include "ui/gallery_media_workers.h"
#include "ui/gallery_offer_panel.h"
#include "ui/gallery_orders_panel.h"
#include "ui/jobs.h"
#include "ui/step_dialog.h"

class QCloseEvent;
class QLabel;
class QListView;
class QListWidget;
class QListWidgetItem;
class QIcon;
class QModelIndex;
class QPushButton;
class QSplitter;
class QTimer;

namespace ui {

class PhotoDelegate;
class PhotoModel;
class ThumbnailLoader;

// ---- module constants

// A gallery's share link: "{gallery}" is the gallery site's address (the
// setting core::http::gallery_base_url), "{token}" the percent-encoded token.
inline constexpr const char* SHARE_URL_TEMPLATE = "{gallery}/g/{token}";

// The delete button of the left column.
extern const char* const DELETE_BUTTON_QSS;

// ---- module functions

// Whole days from `now` to the record's "expires_at" (ISO 8601 with an
// offset or "Z"; 0 once past); without a usable instant the record's "days"
// as a whole number, else 0.
int _days_left_of(const core::Json& record, std::chrono::system_clock::time_point now);
// The share link of a token (throws core::http::ConnectError when the gallery
// site's address is not usable).
QString _share_url(const QString& token);

// What the tab calls that tests replace; the program uses the defaults.
// Interface thread only.
struct GalleryTabServices {
    // The clock of days left and expiry.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Time-outs of the gallery calls the tab starts.
    core::gallery_client::Timeouts timeouts;
    // The create dialog: the create record, or nothing when it was cancelled.
    std::function<std::optional<core::Json>(QWidget* parent)> ask_new_gallery;
    // Told the name of each hook of the offer and order sides the shell calls
    // ("_sync_current_gallery_orders", ...), before the call; for tests.
    std::function<void(const char* hook)> hook_trace;
    // The order side's services are its own: gallery_orders_services().
};
GalleryTabServices& gallery_tab_services();

// Name-keyed maps of the tab that keep insertion order.
using GalleryNameMap = nlohmann::ordered_map<QString, QString>;

// The galleries tab: the list of the photographer's galleries (left), the
// selected gallery's thumbnail grid (middle) and its settings, offer and
// orders (right). Built by the main window without arguments; lives as long
// as the window; interface thread only. Network and long disk work run as
// jobs (thumbnails, publication, re-share, media, the order poll, the
// print-run build), each step that blocks the window under a StepDialog;
// the tab stops them and waits before it goes.
//
// The shell (this class) keeps the list and its cards (one GalleryCard
// record each), creating, publishing, selection with the thumbnail grid,
// deletion and expiry. The offer side (GalleryOfferPanel: products, client
// information, the media flow) and the order side (GalleryOrdersPanel:
// information zone, poll, orders list, print-run build) own their widgets,
// jobs and state; the shell's entries of theirs below only pass the call on.
// Each side reaches the shell only through the host the shell hands it
// (GalleryOfferHost, GalleryOrdersHost), and its signals are relayed as the
// tab's own; the offer side's settings_synced sets the order side's sync
// indicator. The folder rules of a deletion live in core::galleries_store.
// The tab's state is private: read through the accessors; tests set the
// cards up through cards() and the list, the order side's memory through
// GalleryOrdersPanel::set_memory_for_tests.
class GalleryTab final : public QWidget {
    Q_OBJECT

public:
    using MediaKind = GalleryOfferPanel::MediaKind;
    using SyncStatus = GalleryOrdersPanel::SyncStatus;

    // A gallery card's look: its "cardState" property reads "normal",
    // "generated" or "dead".
    using CardState = GalleryCardState;
    static QString card_state_text(CardState state);
    // The look of a card whose record says `generated` and `dead` (expired counts as dead).
    static CardState card_state(bool generated, bool dead);

    explicit GalleryTab(QWidget* parent = nullptr);
    ~GalleryTab() override;

    GalleryOfferPanel* offer_panel() const { return _offer; }
    GalleryOrdersPanel* orders_panel() const { return _orders; }

    // ---- the cards
    const GalleryCards& cards() const { return _cards; }
    GalleryCards& cards() { return _cards; }
    // The card of the list's current item; nothing without one.
    GalleryCard* current_card();
    const GalleryCard* current_card() const;
    // The gallery of the list's current item; empty without one.
    QString current_gallery_name() const;
    // Gallery name -> server token, of the published cards listed (the
    // first card of a name).
    GalleryNameMap gallery_tokens() const;
    // Gallery name -> photo folder, of the cards listed (the first card of a name).
    GalleryNameMap gallery_folders() const;
    // Token -> {"orders": [...]}, as the last poll of each gallery left it.
    std::map<QString, core::Json> orders_cache() const;

    // The card's stored record (nothing for a card not stored).
    std::optional<core::Json> record_of(const GalleryCard& card) const;
    // Merges `changes` into the stored record of the offer's gallery; a
    // failed write is a console line under `tag`.
    void update_record(const char* tag, const GalleryOffer& offer, const core::Json& changes);
    // The server no longer knows the card's gallery (its record says so).
    bool is_dead(const GalleryCard& card) const;
    // The poll found the gallery gone: the record flagged, the card's token
    // dropped, its look dead and, when it is on show, the panel turned into
    // what a dead gallery shows.
    void mark_dead(const QString& card_id, const QString& token);
    // A print run was built for the card: the record flagged and the look
    // "generated"; true when the gallery's term is over.
    bool mark_generated(const QString& card_id, const QString& name);
    // Told the name of each hook of the panels the shell calls.
    void _trace(const char* hook) const;

    // ---- the tab's state, as the main window, the benchmarks and tests read it
    const std::vector<ProductField>& product_fields() const { return _offer->product_fields(); }
    const std::map<QString, BookFormatValues>& book_values() const { return _offer->book_values(); }
    const std::set<QString>& processed_orders() const { return _orders->processed_orders(); }
    const std::map<QString, core::Json>& pending_orders() const { return _orders->pending_orders(); }
    const std::map<QString, QString>& pending_reasons() const { return _orders->pending_reasons(); }
    const std::map<QString, QString>& own_photos_failed() const { return _orders->own_photos_failed(); }
    std::uintmax_t bytes_copied() const { return _orders->bytes_copied(); }
    bool poll_running() const { return _orders->poll_running(); }
    bool build_running() const { return _orders->build_running(); }
    QTimer* orders_timer() const { return _orders_timer; }
    QTimer* cleanup_timer() const { return _cleanup_timer; }
    // The step dialog of a media action (open while it runs) and its latest worker.
    const StepDialog& media_progress(MediaKind kind) const { return _offer->media_progress(kind); }
    MediaWorker* media_worker(MediaKind kind) const { return _offer->media_worker(kind); }

    // ---- widgets of the shell
    QSplitter* splitter = nullptr;
    QWidget* left_panel = nullptr;
    QWidget* center_panel = nullptr;
    QWidget* right_panel = nullptr;
    QListWidget* gallery_list = nullptr;
    QLabel* gallery_empty_hint = nullptr;
    QPushButton* btn_create = nullptr;
    QPushButton* btn_delete_active = nullptr;
    QSplitter* right_splitter = nullptr;
    QSplitter* bottom_splitter = nullptr;
    QWidget* info_zone = nullptr;
    QWidget* products_zone = nullptr;
    QWidget* client_info_zone = nullptr;
    // centre panel
    QLabel* workspace_title = nullptr;
    QPushButton* btn_share = nullptr;
    PhotoModel* gallery_model = nullptr;
    QListView* gallery_view = nullptr;
    PhotoDelegate* gallery_delegate = nullptr;
    QLabel* center_hint = nullptr;

    // ---- the shell
    void _build_ui();
    QWidget* _build_left_panel();
    QWidget* _build_center_panel();
    QWidget* _build_right_panel();

    // cards
    void _add_gallery_card(const QString& name, int days_left, const QString& source_folder = {});
    QWidget* _build_gallery_card(const GalleryCard& card, const QString& end_date, int days_left);
    // The card widget of the card `card_id`; of the first card named so for `_find_card_widget`.
    QWidget* _card_widget(const QString& card_id) const;
    QWidget* _find_card_widget(const QString& name) const;
    void _apply_card_state(const QString& card_id, bool generated = false, bool dead = false);
    void _on_extend_gallery_clicked(const QString& name);
    std::optional<int> _ask_extend_days();

    // creating
    void _on_create_gallery_clicked();
    void _on_thumbs_ready(const QString& card_id);
    void _on_thumbs_failed(const QString& card_id, const QString& error);

    // publishing and sharing
    void _on_share_clicked();
    // A publication or re-share is on its way (the timers' slots skip their turn).
    bool publication_running() const;
    // Asks a running publication, re-share, media action and print-run build
    // to stop, as their "Отмена" does.
    void request_stop();
    // A publication, re-share, media action or print-run build is on its way:
    // the hourly expiry check waits for its end.
    bool work_running() const;

    // selection and the grid
    void _on_gallery_selected(QListWidgetItem* current, QListWidgetItem* previous = nullptr);
    void _load_gallery_thumbs(const GalleryCard& card);
    void _on_thumb_clicked(const QModelIndex& index);

    // saved galleries, deletion, expiry
    // Lists the stored galleries and selects the card `keep` when listed,
    // else the last stored one.
    void _load_saved_galleries(const QString& keep = {});
    // The list again from the store; the selection and the panel's offer stay.
    void _reload_gallery_list();
    void _cleanup_expired_galleries_ui();
    void _on_delete_active_gallery_clicked();

    // ---- entries of the offer side (GalleryOfferPanel)
    QString get_client_info() const { return _offer->get_client_info(); }
    core::Json get_selected_products() const { return _offer->get_selected_products(); }
    core::Json _enabled_book_products() const { return _offer->_enabled_book_products(); }
    // The offer stored for the first card named `name`, or the one in
    // `offer` when given, shown in the panel.
    void _restore_gallery_settings(const QString& name, const core::Json* offer = nullptr);
    void _update_watermark_btn_state() { _offer->_update_watermark_btn_state(); }
    void _on_upload_covers_clicked() { _offer->_on_upload_covers_clicked(); }

    // ---- entries of the order side (GalleryOrdersPanel)
    void set_sync_status(SyncStatus status) { _orders->set_sync_status(status); }
    void _sync_all_galleries_orders() { _orders->_sync_all_galleries_orders(); }
    void _sync_current_gallery_orders() { _orders->_sync_current_gallery_orders(); }
    void _refresh_orders_ui() { _orders->_refresh_orders_ui(); }
    // The print run of the first card named `name`.
    void _on_edit_in_indesign(const QString& name);

Q_SIGNALS:
    // The order side's own, relayed: one gallery's poll has been applied
    // (ok false: its fetch failed); the poll queue has run empty; a
    // print-run build has ended (ok: the package was written).
    void orders_polled(const QString& name, bool ok);
    void orders_poll_idle();
    void idml_build_finished(const QString& name, bool ok);
    // A first publication or a re-share has ended (shown to the user).
    void publication_finished(const QString& name, bool ok);
    // The thumbnail grid of `name` has been filled (or left empty).
    void thumbs_shown(const QString& name);
    // A deletion's removal of thumbnails and cache folder has ended.
    void gallery_deleted(const QString& name);
    // The offer side's own, relayed: a covers, vignette or watermark action has ended ("covers",
    // "vignette", "watermark"; ok when the media and the settings were both
    // saved).
    void media_finished(const QString& kind, const QString& name, bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    GalleryCard* _card_named(const QString& name);
    // The thumbnail cache name of a new card named `name`: the name itself
    // unless a listed card or a stored gallery makes its cache there or its
    // folder holds thumbnails already (a card never stored left them), else
    // "<name> (2)", "(3)", ... the first one free.
    QString _free_thumbs_name(const QString& name) const;
    QListWidgetItem* _append_card(GalleryCard card, int days_left, const core::Json& record);
    static void _style_card(QWidget* card, CardState state);
    void _fit_card(QListWidgetItem* item);
    void _stop_timers();
    void _stop_workers();
    void _delete_finished_workers();
    void _watch_window();
    void _start_publication(const GalleryOffer& offer, const std::optional<core::Json>& created);
    void _finish_publication(const GalleryOffer& offer, jobs::Result<core::Json>& result);
    void _open_publish_dialog(const QString& title, const QString& label, int maximum);
    void _start_reshare(const GalleryOffer& offer);
    void _request_publish_stop();
    // The publication's bar and label follow its step as the job tells it
    // (local, create, upload): the local thumbnails, the creation on
    // the server (a busy bar), the upload.
    void _on_publish_progress(int done, int total, const QString& stage);
    // A close of the window while a step waits on the network: the step is
    // asked to stop and the window closes once it has ended (true: the close
    // waits).
    bool _hold_close_for_work();
    void _clear_grid();
    void _show_hint(const QString& text);
    void _on_grid_thumbnail(int index, const QIcon& icon);
    void _on_grid_loaded();
    void _stop_grid_loader();
    ThumbsWorker* _running_thumbs_worker(const QString& name) const;
    // Makes the card's thumbnails from its folder in the background; the
    // grid shows them when the card is still selected.
    void _start_thumbs_worker(const GalleryCard& card, const QString& folder);
    // Starts that for a card whose only thumbnails lie in the folder of an
    // older version's name.
    void _rebuild_legacy_thumbs(const GalleryCard& card);
    // A card whose photo folder is gone and whose only thumbnails lie in the
    // folder of an older version's name: that folder becomes the card's when
    // no other gallery's name gives it (adopted); else the card cannot show
    // them (shared).
    enum class LegacyThumbs { none, adopted, shared };
    LegacyThumbs _adopt_legacy_thumbs(const GalleryCard& card);
    // The hourly expiry check that came while work ran, run once it has ended.
    void _run_waiting_expiry_check();

    GalleryCards _cards;
    GalleryOfferPanel* _offer = nullptr;   // child; made before the interface is built
    GalleryOrdersPanel* _orders = nullptr; // child; made before the interface is built
    QTimer* _orders_timer = nullptr;       // nothing until the interface is built
    QTimer* _cleanup_timer = nullptr;
    bool _expiry_check_waiting = false;

    std::vector<QPointer<ThumbsWorker>> _thumbs_workers;
    std::set<QString> _legacy_thumbs_rebuilt; // cards whose older thumbnails were made again once
    QPointer<ThumbsWorker> _thumbs_worker;    // started last
    ThumbnailLoader* _grid_loader = nullptr;
    QString _grid_card;                // the card the grid is loading or shows
    std::vector<int> _grid_unreadable; // rows whose file gave no picture
    std::vector<jobs::Job> _removal_jobs;
    jobs::Job _publish_job;
    StepDialog _publish_dialog;
    bool _publishing = false;
    bool _publish_stop_asked = false;
    int _publish_phase = 0;        // 0 local thumbnails, 1 creation, 2 upload
    bool _publish_resumes = false; // the gallery exists already: step 1 sends its settings
    bool _close_waiting = false;
    QPointer<QWidget> _watched_window;
};

} // namespace ui
