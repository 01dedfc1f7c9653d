#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
#include "ui/gallery_media_workers.h"
#include "ui/jobs.h"
#include "ui/step_dialog.h"

class QCheckBox;
class QCloseEvent;
class QDoubleSpinBox;
class QLabel;
class QListView;
class QListWidget;
class QListWidgetItem;
class QIcon;
class QModelIndex;
class QPushButton;
class QSplitter;
class QTimer;
// ---- offer and media
class QComboBox;
class QLineEdit;
class QSpinBox;
class QTextEdit;
class QToolButton;
class QVBoxLayout;

namespace ui {

class PhotoDelegate;
class PhotoModel;
class ThumbnailLoader;

// ---- module constants

// Sync indicator colours of the information zone.
inline const std::map<QString, QString> SYNC_STATUS_COLORS = {
    {QStringLiteral("not_synced"), QStringLiteral("red")},
    {QStringLiteral("syncing"), QStringLiteral("#e6b800")},
    {QStringLiteral("synced"), QStringLiteral("#2ea043")},
};

// Headers of the collapsible blocks (product groups, client information,
// orders, extension requests).
inline constexpr const char* COLLAPSE_HEADER_QSS =
    "QToolButton { color: #999999; font-weight: 600; font-size: 10pt; padding: 8px 10px; border-radius: 6px; "
    "text-align: left; }"
    "QToolButton:hover { color: #f0f0f0; background: #3a3a3a; }";

// Price and minimum-spread fields of the product zone.
inline constexpr const char* PRICE_SPIN_QSS =
    "QDoubleSpinBox, QSpinBox { background: rgba(150, 150, 150, 0.7); color: rgb(255, 255, 255); "
    "border: 1px solid #444444; border-radius: 4px; padding: 3px 6px; }"
    "QDoubleSpinBox:disabled, QSpinBox:disabled { background: rgba(255, 255, 255, 0.1); color: rgb(150, 150, 150); }";

inline constexpr const char* BOOK_PRICE_LABEL_QSS = "QLabel { color: #bbbbbb; font-size: 9pt; }";
inline constexpr const char* BOOK_SUMMARY_QSS = "QLabel { color: #8f8f8f; font-size: 8pt; }";

// Days left that fill a card's bar.
inline constexpr int MAX_GALLERY_DAYS = 10;
// Default minimum of paid spreads of a photobook format.
inline constexpr int DEFAULT_BOOK_MIN_SPREADS = 5;

// A gallery's share link: "{gallery}" is the gallery site's address (the
// setting core::http::gallery_base_url), "{token}" the percent-encoded token.
inline constexpr const char* SHARE_URL_TEMPLATE = "{gallery}/g/{token}";

// The card looks of the states "normal", "generated" and "dead", on the
// dark theme and on the light one.
extern const char* const GALLERY_CARD_QSS;
extern const char* const GALLERY_CARD_GENERATED_QSS;
extern const char* const GALLERY_CARD_DEAD_QSS;
extern const char* const GALLERY_CARD_LIGHT_QSS;
extern const char* const GALLERY_CARD_GENERATED_LIGHT_QSS;
extern const char* const GALLERY_CARD_DEAD_LIGHT_QSS;
// The delete button of the left column.
extern const char* const DELETE_BUTTON_QSS;

extern const char* const CLIENT_INFO_PLACEHOLDER;

// ---- module functions

// "⏱ Осталось 3 дня", "⏱ Истекла" for 0 or less.
QString _days_text(int days);
// Bar colour for a percentage of MAX_GALLERY_DAYS: green above 50, amber from
// 20, red below.
QString _progress_color(int percent);
// The bar's percentage for a number of days left (0..100).
int _days_percent(int days_left);
// Whole days from `now` to the record's "expires_at" (ISO 8601 with an
// offset or "Z"; 0 once past); without a usable instant the record's "days"
// as a whole number, else 0.
int _days_left_of(const core::Json& record, std::chrono::system_clock::time_point now);
// The share link of a token (throws core::http::ConnectError when the gallery
// site's address is not usable).
QString _share_url(const QString& token);

// ---- order side (gallery_tab_orders.cpp)

// Hands `path` to the system's opener as a file URL; false with the reason
// when the opener could not be started.
bool open_with_system(const std::filesystem::path& path, QString& error);

// Text of a customer name or order id that arrived as UTF-8 read as
// Windows-1252 ("ÐŸÑ€Ð¸Ð²ÐµÑ‚"), turned back into what was sent; any other
// value, and text that does not decode so, comes back unchanged.
core::Json _fix_mojibake(const core::Json& value);

// An order row's amount: whole sums without a decimal point, others in the
// shortest form that reads back the same, then " ₽".
QString _amount_text(double sum);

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

    // ---- the order side's services
    // Time-outs of the order list and the own-photo downloads.
    core::gallery_client::OrderTimeouts order_timeouts;
    // Shows a folder or opens a file with the system's opener, handed over
    // as a file URL (no shell, nothing waited for); false with the reason
    // when it could not be started.
    std::function<bool(const std::filesystem::path& path, QString& error)> open_path = open_with_system;
    // The folder of the IDML templates (template_21x21.idml, cover.idml,
    // spreads.idml): the program's own folder.
    std::function<std::filesystem::path()> templates_dir = [] { return core::paths::get_app_root(); };
    // The print-run build: the IDML generator's build_all_books.
    std::function<idml::PrintRunResult(const std::filesystem::path& template_path,
                                       const std::filesystem::path& tirage_dir, const std::filesystem::path& photos_dir,
                                       const std::filesystem::path& out_path, const idml::PrintRunOptions& options)>
        build_all_books = &idml::build_all_books;
};
GalleryTabServices& gallery_tab_services();

// The local thumbnails of one gallery, made on the job helper's disk pool
// (core::gallery_client::save_thumbs_locally). Owned by the tab (Qt parent),
// interface thread; reports exactly once through finished_ok or failed unless
// it was stopped. Stopping raises the job's flag, which the thumbnail run
// checks between photos; the destructor stops and waits.
class ThumbsWorker final : public QObject {
    Q_OBJECT

public:
    ThumbsWorker(QString name, std::filesystem::path source_folder, QObject* parent = nullptr);
    ~ThumbsWorker() override;

    // Starts the run with the identity read on the interface thread.
    void start(const core::gallery_client::Identity& identity, const core::gallery_client::Timeouts& timeouts = {});
    void stop();
    // Waits up to `ms` (< 0: for ever) for the run to end; true when it has.
    bool wait(int ms = -1);
    bool is_running() const { return _job.running(); }
    bool is_finished() const { return _finished; }
    // The job, for a caller that must wait for the run off the interface thread.
    jobs::Job job() const { return _job; }

    const QString& name() const { return _name; }
    const std::filesystem::path& source_folder() const { return _source_folder; }

Q_SIGNALS:
    void finished_ok(const QString& name);
    void failed(const QString& name, const QString& error);

private:
    QString _name;
    std::filesystem::path _source_folder;
    jobs::Job _job;
    bool _finished = false;
};

// One ordinary (non-photobook) product row of the product zone.
struct ProductField {
    QString group;                   // the product group's title
    QString size;                    // the row's label
    QCheckBox* check = nullptr;      // offered
    QDoubleSpinBox* price = nullptr; // price, roubles
};

// The photobook price editor's values of one format.
struct BookFormatValues {
    double cover = 0;
    double spread = 0;
    int min = DEFAULT_BOOK_MIN_SPREADS;
    bool enabled = false;
};

// ---- offer and media: module functions
// A format's record with nothing set: cover 0, spread 0, minimum
// DEFAULT_BOOK_MIN_SPREADS, off sale.
BookFormatValues _book_default_values();
// The book price cover + spread x min in whole roubles (half to even), the
// thousands separated by a space, no currency sign: "3 500".
QString _book_price_text(const BookFormatValues& values);

// Name-keyed maps of the tab that keep insertion order (the order poll walks
// the galleries in the order they were listed).
using GalleryNameMap = nlohmann::ordered_map<QString, QString>;

// The galleries tab: the list of the photographer's galleries (left), the
// selected gallery's thumbnail grid (middle) and its settings, offer and
// orders (right). Built by the main window without arguments; lives as long
// as the window; interface thread only. Network and long disk work run as
// jobs (thumbnails, publication, re-share, media, the order poll, the
// print-run build), each step that blocks the window under a StepDialog;
// the tab stops them and waits before it goes. The folder rules of a
// deletion live in core::galleries_store; the media workers in
// gallery_media_workers.h, driven by one flow whose kinds differ only in a
// table of texts and keys. The tab's state is private: read through the
// accessors, set up by tests through GalleryTabTestAccess.
//
// The class is written in three files: gallery_tab.cpp (the shell: list,
// cards, creating, publishing, selection, deletion, expiry),
// gallery_tab_offer.cpp (products, client information, the media flow) and
// gallery_tab_orders.cpp (information zone, order poll, orders list,
// print-run layout).
class GalleryTab final : public QWidget {
    Q_OBJECT

public:
    // The gallery media actions of the offer side.
    enum class MediaKind { covers, vignette, watermark };
    Q_ENUM(MediaKind)
    // "covers", "vignette", "watermark": the console tag of a media action and
    // the kind media_finished names.
    static QString media_kind_text(MediaKind kind);

    // The sync indicator's states ("not_synced", "syncing", "synced" in
    // SYNC_STATUS_COLORS).
    enum class SyncStatus { not_synced, syncing, synced };
    Q_ENUM(SyncStatus)
    // A gallery card's look: its "cardState" property reads "normal",
    // "generated" or "dead".
    enum class CardState { normal, generated, dead };
    Q_ENUM(CardState)
    static QString sync_status_text(SyncStatus status);
    static QString card_state_text(CardState state);
    // The look of a card whose record says `generated` and `dead` (expired counts as dead).
    static CardState card_state(bool generated, bool dead);

    explicit GalleryTab(QWidget* parent = nullptr);
    ~GalleryTab() override;

    // ---- the tab's state, as the main window, the benchmarks and tests read it
    const std::vector<ProductField>& product_fields() const { return _product_fields; }
    const std::map<QString, BookFormatValues>& book_values() const { return _book_values; }
    // Gallery name -> server token, of the published galleries listed.
    const GalleryNameMap& gallery_tokens() const { return _gallery_tokens; }
    // Gallery name -> photo folder, of the galleries listed.
    const GalleryNameMap& gallery_folders() const { return _gallery_folders; }
    // Ids of the orders whose photos have all been copied.
    const std::set<QString>& processed_orders() const { return _processed_orders; }
    // Order id -> order, of the orders still open.
    const std::map<QString, core::Json>& pending_orders() const { return _pending_orders; }
    // Token -> {"orders": [...]}, as the last poll of each gallery left it.
    const std::map<QString, core::Json>& orders_cache() const { return _orders_cache; }
    QTimer* orders_timer() const { return _orders_timer; }
    QTimer* cleanup_timer() const { return _cleanup_timer; }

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

    // ---- the shell (gallery_tab.cpp)
    void _build_ui();
    QWidget* _build_left_panel();
    QWidget* _build_center_panel();
    QWidget* _build_right_panel();

    // cards
    void _add_gallery_card(const QString& name, int days_left, const QString& source_folder = {});
    QWidget* _build_gallery_card(const QString& name, const QString& end_date, int days_left);
    QWidget* _find_card_widget(const QString& name) const;
    void _apply_card_state(const QString& name, bool generated = false, bool dead = false);
    void _on_extend_gallery_clicked(const QString& name);
    std::optional<int> _ask_extend_days();

    // creating
    void _on_create_gallery_clicked();
    void _on_thumbs_ready(const QString& name);
    void _on_thumbs_failed(const QString& name, const QString& error);

    // publishing and sharing
    void _on_share_clicked();
    // A publication or re-share is on its way (the timers' slots skip their turn).
    bool publication_running() const;
    // A publication, re-share, media action or print-run build is on its way:
    // the hourly expiry check waits for its end.
    bool work_running() const;

    // selection and the grid
    void _on_gallery_selected(QListWidgetItem* current, QListWidgetItem* previous = nullptr);
    void _load_gallery_thumbs(const QString& name);
    void _on_thumb_clicked(const QModelIndex& index);
    // The gallery of the list's current item; empty without one.
    QString current_gallery_name() const;

    // saved galleries, deletion, expiry
    // Lists the stored galleries and selects `keep` when listed (of two with
    // that name, the one at `keep_row`), else the last stored one.
    void _load_saved_galleries(const QString& keep = {}, int keep_row = -1);
    // The list again from the store; the selection and the panel's offer stay.
    void _reload_gallery_list();
    void _cleanup_expired_galleries_ui();
    void _on_delete_active_gallery_clicked();

    // ---- offer and media (gallery_tab_offer.cpp)
    QWidget* _build_products_zone();
    QWidget* _build_client_info_zone();
    QString get_client_info() const;
    core::Json get_selected_products() const;
    // The offer stored for `name`, or the one in `offer` ("client_info",
    // "products") when given, shown in the panel.
    void _restore_gallery_settings(const QString& name, const core::Json* offer = nullptr);
    void _update_watermark_btn_state();
    // ---- offer and media: further members below
    // products zone
    QWidget* products_content = nullptr;
    QVBoxLayout* products_layout = nullptr;
    QPushButton* _covers_btn = nullptr;
    QPushButton* _vignette_btn = nullptr;
    void _build_products();
    void _add_product_group(const QString& title, const QStringList& labels);
    QDoubleSpinBox* _make_money_spin(const QString& tooltip);
    // photobook price editor
    QComboBox* _book_combo = nullptr;
    QCheckBox* _book_enabled = nullptr;
    QDoubleSpinBox* _book_cover = nullptr;
    QDoubleSpinBox* _book_spread = nullptr;
    QSpinBox* _book_min = nullptr;
    QLabel* _book_current_label = nullptr;
    QLabel* _book_summary = nullptr;
    void _build_book_prices(QVBoxLayout* body_layout, const QString& title, const QStringList& labels);
    BookFormatValues& _book_values_of(const QString& label);
    QString _book_current_format() const;
    void _on_book_format_changed();
    void _on_book_value_changed();
    void _on_book_enabled_changed(bool checked);
    void _sync_book_price_widgets();
    void _refresh_book_price_labels();
    core::Json _enabled_book_products() const;
    void _update_covers_btn_state();
    // client information
    QToolButton* client_info_toggle = nullptr;
    QTextEdit* client_info_edit = nullptr;
    void _on_client_info_toggled();
    // The media actions: covers, vignette, watermark. Each runs the same
    // flow (gallery_tab_offer.cpp): the upload or the run under its step
    // dialog, then the gallery's settings sent, then the record's media keys
    // stored; the kinds differ only in their texts, keys and buttons.
    void _on_upload_covers_clicked();
    void _on_covers_ready(const QString& name, const QStringList& covers_keys);
    void _on_covers_failed(const QString& name, const QString& error);
    void _on_upload_vignette_clicked();
    void _on_vignette_ready(const QString& name, const QString& key, const QString& source_path);
    void _on_vignette_failed(const QString& name, const QString& error);
    void _update_vignette_btn_state(const QString& name = {});
    // watermark block (placed by the information zone)
    QLineEdit* watermark_edit = nullptr;
    QPushButton* watermark_btn = nullptr;
    QWidget* _build_watermark_block();
    std::optional<QString> _current_gallery_token() const;
    void _on_apply_watermark_clicked();
    void _on_watermark_progress(int done, int total);
    void _on_watermark_ready(const QString& name, int processed, int total, const QStringList& unmarked);
    void _on_watermark_failed(const QString& name, const QString& error);
    // The step dialog of a media action (open while it runs) and its latest worker.
    const StepDialog& media_progress(MediaKind kind) const;
    MediaWorker* media_worker(MediaKind kind) const;
    // ---- offer and media: end of members

    // ---- orders, print-run layout, requests (gallery_tab_orders.cpp)
    QWidget* _build_info_zone();
    void set_sync_status(SyncStatus status);
    void _sync_all_galleries_orders();
    void _sync_current_gallery_orders();
    void _refresh_orders_ui();
    void _on_edit_in_indesign(const QString& name);
    // ---- orders: further members below
    // information zone
    QLabel* label_orders_count = nullptr;
    QLabel* label_sync_indicator = nullptr;
    // extension requests
    QToolButton* requests_toggle = nullptr;
    QWidget* requests_body = nullptr;
    QVBoxLayout* requests_layout = nullptr;
    QWidget* _build_extension_requests_block();
    void _on_requests_toggled();
    void _rebuild_requests(const QStringList& names);
    // orders list
    QToolButton* orders_toggle = nullptr;
    QWidget* orders_body = nullptr;
    QVBoxLayout* orders_layout = nullptr;
    QLabel* orders_empty_label = nullptr;
    QWidget* _build_orders_block();
    void _on_orders_toggled();
    QPushButton* _build_order_group_row(const core::Json& order_number, const std::vector<core::Json>& group_orders);
    void _on_order_group_clicked(const std::vector<core::Json>& group_orders, const QString& customer_name);

    // The poll. Galleries are polled one at a time on the network pool
    // (fetch, cache file, copying); each result is applied here in turn. A
    // timer turn while a poll runs is skipped; a selection queues its gallery.
    void _sync_one_gallery(const QString& name, const QString& token);
    bool poll_running() const { return _poll_busy; }
    // Why an order is open, for the row click: the copier's error or the
    // photos it could not copy (ids in pending_orders), and orders whose own
    // photos failed to download (retried at every poll).
    const std::map<QString, QString>& pending_reasons() const { return _pending_reasons; }
    const std::map<QString, QString>& own_photos_failed() const { return _own_photos_failed; }
    // Bytes the copier wrote in this tab's polls (the benchmark reads it).
    std::uintmax_t bytes_copied() const { return _bytes_copied; }

    // A print-run build is on its way (under its window-modal dialog).
    bool build_running() const { return _build_busy; }

    struct PollTarget {
        QString name;
        QString token;
        QString folder;
    };
    // One copier outcome, applied on the interface thread.
    struct OrderOutcome {
        enum class State { processed, pending, own_busy, own_failed };
        QString id;
        core::Json entry;
        State state = State::processed;
        QString reason;
    };
    struct GalleryPoll {
        bool dead = false;
        core::Json orders = core::Json::array();
        bool folder_known = false;
        bool folder_exists = false;
        std::vector<OrderOutcome> outcomes;
        std::uintmax_t bytes_copied = 0;
    };

Q_SIGNALS:
    // One gallery's poll has been applied (ok false: its fetch failed).
    void orders_polled(const QString& name, bool ok);
    // The poll queue has run empty.
    void orders_poll_idle();
    // A print-run build has ended (ok: the package was written).
    void idml_build_finished(const QString& name, bool ok);

Q_SIGNALS:
    // A first publication or a re-share has ended (shown to the user).
    void publication_finished(const QString& name, bool ok);
    // The thumbnail grid of `name` has been filled (or left empty).
    void thumbs_shown(const QString& name);
    // A deletion's removal of thumbnails and cache folder has ended.
    void gallery_deleted(const QString& name);
    // ---- offer and media: a covers, vignette or watermark action has ended
    // ("covers", "vignette", "watermark"; ok when the media and the settings
    // were both saved).
    void media_finished(const QString& kind, const QString& name, bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    friend struct GalleryTabTestAccess; // tests and the benchmarks set the tab's state up through it

    // A gallery and its offer as the tab held them at the click that started
    // a publication, a re-share or a media action. The work and its end use
    // this value throughout, never the panel as it is by then: the user may
    // have selected another gallery meanwhile.
    struct GalleryOffer {
        QString name;
        QString token; // empty before the first publication
        core::gallery_client::Identity identity;
        QString source_folder;
        int days = 0;
        QString client_info;
        core::Json products = core::Json::array();
        // The settings sent: name, source_folder, days, client_info and
        // products, in this order.
        core::Json settings() const;
    };
    // The gallery `name` with the panel's offer, its token, the stored days
    // (DEFAULT_GALLERY_DAYS without them) and its folder (gallery_tab_offer.cpp).
    GalleryOffer _take_offer(const QString& name) const;

    // ---- state (created empty before the interface is built)
    std::vector<ProductField> _product_fields;
    std::map<QString, BookFormatValues> _book_values;
    QString _book_title;     // the photobook group's title
    QStringList _book_order; // its formats, in catalogue order
    GalleryNameMap _gallery_tokens;
    GalleryNameMap _gallery_folders;
    std::set<QString> _processed_orders;
    std::map<QString, core::Json> _pending_orders;
    std::map<QString, core::Json> _orders_cache;
    std::map<QString, QString> _pending_reasons;
    std::map<QString, QString> _own_photos_failed;
    std::uintmax_t _bytes_copied = 0;
    QTimer* _orders_timer = nullptr; // nothing until the interface is built
    QTimer* _cleanup_timer = nullptr;

    // ---- the order poll and the print-run build (gallery_tab_orders.cpp)
    std::deque<PollTarget> _poll_queue;
    jobs::Job _poll_job;
    bool _poll_busy = false;
    bool _build_busy = false;
    void _start_next_poll();
    void _apply_poll(const PollTarget& target, jobs::Result<GalleryPoll>& result);
    // Tells what the package lacks (the drafts skipped, the build's warnings)
    // in one box, then opens it.
    void _finish_build(const QString& name, const std::filesystem::path& out_path,
                       jobs::Result<idml::PrintRunResult>& result);

    // The shell's own helpers (gallery_tab.cpp).
    QListWidgetItem* _append_card(const QString& name, int days_left, const QString& source_folder,
                                  const core::Json& record);
    void _trace(const char* hook) const;
    static void _style_card(QWidget* card, CardState state);
    void _stop_timers();
    void _stop_workers();
    void _delete_finished_workers();
    void _watch_window();
    void _start_publication(const GalleryOffer& offer, const std::optional<core::Json>& created);
    void _finish_publication(const GalleryOffer& offer, jobs::Result<core::Json>& result);
    void _open_publish_dialog(const QString& title, const QString& label, int maximum);
    void _start_reshare(const QString& name, const QString& token, const core::Json& payload);
    void _clear_grid();
    void _show_hint(const QString& text);
    void _on_grid_thumbnail(int index, const QIcon& icon);
    void _on_grid_loaded();
    void _stop_grid_loader();
    ThumbsWorker* _running_thumbs_worker(const QString& name) const;
    // Makes the gallery's thumbnails from its folder in the background; the
    // grid shows them when the gallery is still selected.
    void _start_thumbs_worker(const QString& name, const QString& folder);
    // Starts that for a gallery whose only thumbnails lie in the folder of an
    // older version's name.
    void _rebuild_legacy_thumbs(const QString& name);

    // The hourly expiry check that came while work ran, run once it has ended.
    bool _expiry_check_waiting = false;
    void _run_waiting_expiry_check();

    // ---- the media flow (gallery_tab_offer.cpp)
    // What an upload or a run left, as one media action stores and sends it.
    struct MediaUpload {
        core::Json media = core::Json::object(); // the gallery record's new members
        core::Json sent = core::Json::object();  // what the settings sent add
        std::string put_detail;                  // the end of the console line of the PUT
        QString done_text;                       // the box text on success
        bool done_warns = false;                 // the success box is a warning (something was left out)
        QString refusal;                         // not empty: the answer is of no use; the warning's text
        std::string refusal_line;                // the console line then
    };
    StepDialog& _media_dialog(MediaKind kind);
    QPushButton* _media_button(MediaKind kind) const;
    // The token of the gallery `name` for a media action; without a gallery
    // or a token a box says why and nothing is returned.
    std::optional<QString> _media_token(MediaKind kind, const QString& name);
    // Opens the action's dialog, disables its button, keeps the offer of the
    // click for the action's end and follows the worker's failure and
    // progress; the caller connects its result and starts it.
    void _start_media(MediaKind kind, MediaWorker* worker, int maximum, const GalleryOffer& offer);
    // The bar follows the worker's photos done of total (no total: busy bar).
    void _on_media_progress(MediaKind kind, int done, int total);
    // The upload of `kind` has succeeded: the settings are sent and, once they
    // were saved, the media stored and the success shown.
    void _media_uploaded(MediaKind kind, const QString& name, const MediaUpload& upload);
    void _media_done(MediaKind kind, const QString& name, const MediaUpload& upload);
    void _refresh_media_buttons(MediaKind kind, const QString& name);
    // The end of a media action that failed: the dialog closed, the buttons
    // refreshed, the box shown. With `stored_media` the upload succeeded and
    // the settings PUT failed: the media keys are stored and "Ошибка
    // сохранения" is shown.
    void _media_failed(MediaKind kind, const QString& name, const core::Json* stored_media, const QString& error);
    void _delete_finished_media_workers();

    // The offer of each kind's running action, taken at its click.
    std::map<MediaKind, GalleryOffer> _media_offers;
    StepDialog _covers_progress;
    QPointer<CoversWorker> _covers_worker;
    QString _covers_folder;
    StepDialog _vignette_progress;
    QPointer<VignetteWorker> _vignette_worker;
    StepDialog _watermark_progress;
    QPointer<WatermarkWorker> _watermark_worker;
    // Every media worker started and not yet deleted.
    std::vector<QPointer<MediaWorker>> _media_workers;

    std::vector<QPointer<ThumbsWorker>> _thumbs_workers;
    std::set<QString> _legacy_thumbs_rebuilt; // galleries whose older thumbnails were made again once
    QPointer<ThumbsWorker> _thumbs_worker;    // started last
    ThumbnailLoader* _grid_loader = nullptr;
    QString _grid_gallery;             // the gallery the grid is loading or shows
    std::vector<int> _grid_unreadable; // rows whose file gave no picture
    std::vector<jobs::Job> _removal_jobs;
    jobs::Job _publish_job;
    StepDialog _publish_dialog;
    bool _publishing = false;
    // Create answers of publications that failed after the creation, by name:
    // the next click resumes them instead of creating a second gallery.
    std::map<QString, core::Json> _unfinished_publications;
    // Galleries created in this run and not yet published (kept by a reload).
    struct CreatedGallery {
        QString name;
        QString folder;
        int days = 0;
    };
    std::vector<CreatedGallery> _created_unpublished;
    QPointer<QWidget> _watched_window;
};

} // namespace ui
