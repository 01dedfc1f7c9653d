#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/paths.h"
#include "idml_generator/print_run.h"
#include "ui/gallery_cards.h"
#include "ui/jobs.h"
#include "ui/step_dialog.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace ui {

// Sync indicator colours of the information zone.
inline const std::map<QString, QString> SYNC_STATUS_COLORS = {
    {QStringLiteral("not_synced"), QStringLiteral("red")},
    {QStringLiteral("syncing"), QStringLiteral("#e6b800")},
    {QStringLiteral("synced"), QStringLiteral("#2ea043")},
};

// Hands `path` to the system's opener as a file URL; false with the reason
// when the opener could not be started.
bool open_with_system(const std::filesystem::path& path, QString& error);

// What the order side calls that tests replace; the program uses the
// defaults. Interface thread only.
struct GalleryOrdersServices {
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
GalleryOrdersServices& gallery_orders_services();

// What the order side reads and changes of the shell's cards: the shell
// hands these over when it makes the panel. Called on the interface thread.
struct GalleryOrdersHost {
    // The listed cards; the card of the list's current item (null without one).
    std::function<GalleryCards&()> cards;
    std::function<GalleryCard*()> current_card;
    // The card's stored record (nothing for a card not stored).
    std::function<std::optional<core::Json>(const GalleryCard& card)> record_of;
    // The server no longer knows the card's gallery.
    std::function<bool(const GalleryCard& card)> is_dead;
    // The poll found the gallery gone (record, token, look and panel follow).
    std::function<void(const QString& card_id, const QString& token)> mark_dead;
    // A print run was built for the card; true when the gallery's term is over.
    std::function<bool(const QString& card_id, const QString& name)> mark_generated;
    // Gives the card the look of its state.
    std::function<void(const QString& card_id, bool generated, bool dead)> apply_card_state;
    // Time-outs of the gallery calls the tab starts.
    std::function<core::gallery_client::Timeouts()> call_timeouts;
};

// What the order side remembers of the orders it has seen (see the accessors
// of GalleryOrdersPanel); tests build one and hand it over.
struct GalleryOrdersMemory {
    std::set<QString> processed_orders;
    std::map<QString, core::Json> pending_orders;
    std::map<QString, QString> pending_reasons;
    std::map<QString, QString> own_photos_failed;
};

// Text of a customer name or order id that arrived as UTF-8 read as
// Windows-1252 ("ÐŸÑ€Ð¸Ð²ÐµÑ‚"), turned back into what was sent; any other
// value, and text that does not decode so, comes back unchanged.
core::Json _fix_mojibake(const core::Json& value);

// An order row's amount: whole sums without a decimal point, others in the
// shortest form that reads back the same, then " ₽".
QString _amount_text(double sum);

// The galleries tab's order side: the information zone (orders count, sync
// indicator, extension requests, orders list; the offer side's watermark
// block sits in it), the order poll, opening an order's folder and the
// print-run layout build. Galleries are polled one at a time on the network
// pool (fetch, cache file, the walk core::gallery_client::copy_orders); each
// result is applied here in turn onto the card it was asked for. It reaches
// the shell's cards only through its GalleryOrdersHost and tells its ends by
// its own signals, which the shell relays. A child of the tab (`parent`, the
// boxes' parent too); interface thread only.
class GalleryOrdersPanel final : public QObject {
    Q_OBJECT

public:
    // The sync indicator's states ("not_synced", "syncing", "synced" in
    // SYNC_STATUS_COLORS).
    enum class SyncStatus { not_synced, syncing, synced };
    Q_ENUM(SyncStatus)
    static QString sync_status_text(SyncStatus status);

    GalleryOrdersPanel(QWidget* parent, GalleryOrdersHost host);
    ~GalleryOrdersPanel() override;

    // The information zone with `watermark_block` placed under the orders.
    QWidget* _build_info_zone(QWidget* watermark_block);
    void set_sync_status(SyncStatus status);
    void _sync_all_galleries_orders();
    void _sync_current_gallery_orders();
    void _sync_one_gallery(const GalleryCard& card);
    void _refresh_orders_ui();
    void _on_edit_in_indesign(const GalleryCard& card);
    // Stops the poll and waits for it.
    void stop();

    bool poll_running() const { return _poll_busy; }
    // A print-run build is on its way (under its window-modal dialog).
    bool build_running() const { return _build_busy; }
    // The print-run build's dialog (open while it runs).
    const StepDialog& build_progress() const { return _build_dialog; }
    // Asks a running print-run build to stop, as its "Отмена" does.
    void request_build_stop();
    // Ids of the orders whose photos have all been copied.
    const std::set<QString>& processed_orders() const { return _processed_orders; }
    // Order id -> order, of the orders still open.
    const std::map<QString, core::Json>& pending_orders() const { return _pending_orders; }
    // Why an order is open, for the row click: the copier's error or the
    // photos it could not copy (ids in pending_orders), and orders whose own
    // photos failed to download (retried at every poll).
    const std::map<QString, QString>& pending_reasons() const { return _pending_reasons; }
    const std::map<QString, QString>& own_photos_failed() const { return _own_photos_failed; }
    // Bytes the copier wrote in this tab's polls (the benchmark reads it).
    std::uintmax_t bytes_copied() const { return _bytes_copied; }
    // Sets the four maps above from one value (tests and the benchmarks: a
    // state as earlier polls leave it).
    void set_memory_for_tests(GalleryOrdersMemory memory);

    // ---- widgets
    QLabel* label_orders_count = nullptr;
    QLabel* label_sync_indicator = nullptr;
    // extension requests
    QToolButton* requests_toggle = nullptr;
    QWidget* requests_body = nullptr;
    QVBoxLayout* requests_layout = nullptr;
    // orders list
    QToolButton* orders_toggle = nullptr;
    QWidget* orders_body = nullptr;
    QVBoxLayout* orders_layout = nullptr;
    QLabel* orders_empty_label = nullptr;

Q_SIGNALS:
    // One gallery's poll has been applied (ok false: its fetch failed).
    void orders_polled(const QString& name, bool ok);
    // The poll queue has run empty.
    void orders_poll_idle();
    // A print-run build has ended (ok: the package was written).
    void idml_build_finished(const QString& name, bool ok);

private:
    struct PollTarget {
        QString card_id;
        QString name;
        QString token;
        QString folder;
    };

    QWidget* _build_extension_requests_block();
    void _on_requests_toggled();
    void _rebuild_requests(const QStringList& names);
    QWidget* _build_orders_block();
    void _on_orders_toggled();
    QPushButton* _build_order_group_row(const core::Json& order_number, const std::vector<core::Json>& group_orders);
    // `order_label` is the row's "Заказ <N> (<Имя>)", the boxes' name of the order.
    void _on_order_group_clicked(const std::vector<core::Json>& group_orders, const QString& customer_name,
                                 const QString& order_label);
    void _start_next_poll();
    // One gallery's poll (gallery_client::poll_gallery), applied on the interface thread.
    void _apply_poll(const PollTarget& target, jobs::Result<core::gallery_client::GalleryPoll>& result);
    // Tells what the package lacks (the drafts skipped, the build's warnings)
    // in one box, then opens it.
    // A build's end: the package, and the gallery's orders whose book it
    // holds more than once (two drafts in the print run).
    struct BuildOutcome {
        idml::PrintRunResult run;
        std::vector<core::gallery_client::DoubledOrder> doubled;
    };
    void _finish_build(const QString& card_id, const QString& name, const std::filesystem::path& out_path,
                       jobs::Result<BuildOutcome>& result);
    // The box after a build stopped by "Отмена" or the window's close.
    void _build_stopped(const QString& name, const std::filesystem::path& out_path);

    QWidget* _parent = nullptr;
    GalleryOrdersHost _host;
    std::set<QString> _processed_orders;
    std::map<QString, core::Json> _pending_orders;
    std::map<QString, QString> _pending_reasons;
    std::map<QString, QString> _own_photos_failed;
    std::uintmax_t _bytes_copied = 0;
    std::deque<PollTarget> _poll_queue;
    jobs::Job _poll_job;
    bool _poll_busy = false;
    bool _build_busy = false;
    bool _build_stop_asked = false;
    StepDialog _build_dialog;
    jobs::Job _build_job;
};

} // namespace ui
