// The galleries tab's shell: the three columns, the gallery cards, creating
// a gallery, selection and the thumbnail grid, the saved galleries, deletion
// and expiry. Publication and re-share are in gallery_tab_publish.cpp.

#include "ui/gallery_tab.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStyleOptionViewItem>
#include <QAbstractItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/http.h"
#include "core/log.h"
#include "core/server_settings.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/gallery_create_dialog.h"
#include "ui/gallery_tab_records.h"
#include "ui/guard.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "ui/thumbnail_loader.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
namespace store = core::galleries_store;

namespace ui {

// Keeps the gallery data in _cards and shows it through list rows, each row carrying its card's id
// in GALLERY_CARD_ROLE as the link back. The constructor makes the offer and orders panels first,
// then the widgets that take zones from them, then the timers, and last loads the stored records.
// Selection is the hub: _on_gallery_selected fills the grid, starts an order poll and refreshes
// both panels, and creation, reload, deletion and a gallery's death lead into it. Thumbnail
// results come back with a card id and are looked up again, because the card may have gone
// meanwhile.
const char* const DELETE_BUTTON_QSS =
    "QPushButton { background: #3a1a1a; color: #ff6b6b; border: 1px solid #5a2a2a; border-radius: 4px; "
    "padding: 4px 8px; }"
    "QPushButton:hover { background: #5a2a2a; }"
    "QPushButton:disabled { background: #2a2a2a; color: #666666; border-color: #3a3a3a; }";

using core::to_fs_path;
using core::to_qstring;
using core::to_utf8;
using gallery_records::string_member;
using gallery_records::THUMBS_NAME_KEY;
using gallery_records::UNFINISHED_KEY;

namespace {

constexpr int ORDERS_POLL_MS = 60000;
// 3,600,000 ms is one hour, so a gallery may stay listed as current for up to about an hour past
// its expiry instant. A reload of the list checks too, since _load_saved_galleries runs the same
// cleanup.
constexpr int EXPIRY_CHECK_MS = 3600000;

const QString WORKSPACE_TITLE = QStringLiteral("Рабочее поле");
const QString HINT_INITIAL = QStringLiteral("Выберите галерею слева\nили создайте новую");
// Shown for an empty thumbnail folder, and again by _on_grid_loaded when the folder had files but
// not one of them gave a picture.
const QString HINT_NO_THUMBS = QStringLiteral("Опубликуйте галерею, чтобы увидеть фото.");
const QString HINT_THUMBS_ERROR = QStringLiteral("Не удалось загрузить миниатюры.");
const QString HINT_FOLDER_MISSING = QStringLiteral("Папка с фото галереи не найдена:\n%1");
const QString HINT_DEAD = QStringLiteral("Галерея удалена на сервере (404). Синхронизация отключена.");

// The expiry instant of a record, or nothing when "expires_at" is not an ISO
// 8601 date-time text with an offset ("Z" counts as +00:00).
std::optional<qint64> expiry_ms(const core::Json& record)
{
    // A missing, non-text or empty value ends here, and _days_left_of then falls back to the
    // record's "days".
    const core::Json& value = core::values::member(record, "expires_at");
    if (!value.is_string() || value.get<std::string>().empty())
        return std::nullopt;
    QString text = to_qstring(value.get<std::string>());
    // Turns an ending such as "10:00:00Z" into "10:00:00+00:00", so both spellings reach the
    // parser as an explicit offset.
    text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A text without an offset parses as local time, and its instant would then depend on the
    // machine's time zone, so it is refused. Both specs are accepted because Qt turns an offset of
    // zero seconds into Qt::UTC.
    if (!moment.isValid() || (moment.timeSpec() != Qt::OffsetFromUTC && moment.timeSpec() != Qt::UTC))
        return std::nullopt;
    return moment.toMSecsSinceEpoch();
}

} // namespace

// One instance for the whole program, made at the first call. It is returned by reference, so a
// service replaced later is what the next caller gets, as long as callers ask again instead of
// keeping a copy.
GalleryTabServices& gallery_tab_services()
{
    static GalleryTabServices services;
    return services;
}

// The expiry instant wins when the record has a readable one. Otherwise the stored "days" is
// returned as it stands, which does not shrink as time passes.
int _days_left_of(const core::Json& record, std::chrono::system_clock::time_point now)
{
    if (const std::optional<qint64> expiry = expiry_ms(record)) {
        const qint64 now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        const qint64 left = *expiry - now_ms;
        // Whole days rounded down: 36 hours left is 129,600,000 ms, and divided by 86,400,000 that
        // gives 1. With 23 hours left the result is 0, the same as for a term already over, so 0
        // alone does not mean expired.
        return left <= 0 ? 0 : static_cast<int>(left / (24LL * 3600 * 1000));
    }
    const std::int64_t days = core::values::to_int_or(core::values::member(record, "days"), 0);
    // Clamped while still 64 bits wide, so that a huge stored number cannot overflow the narrowing
    // to int. Negative counts stay negative, down to -1,000,000.
    return static_cast<int>(std::clamp<std::int64_t>(days, -1000000, 1000000));
}

// Builds the link by filling the two placeholders of the template. The token is percent-encoded by
// itself rather than the finished link, so the colon and slashes of the base address stay as they
// are.
QString _share_url(const QString& token)
{
    QString link = QString::fromUtf8(SHARE_URL_TEMPLATE);
    link.replace(QStringLiteral("{gallery}"), to_qstring(core::http::gallery_base_url()));
    link.replace(QStringLiteral("{token}"), to_qstring(core::http::percent_encode(to_utf8(token))));
    return link;
}

// ---------------------------------------------------------------- the tab

GalleryTab::GalleryTab(QWidget* parent) : QWidget(parent)
{
    GalleryOfferHost offer_host;
    // The written return type matters: without it the lambda would deduce a plain GalleryCards and
    // hand out a copy. The panel gets the member itself at each call, so it sees the new cards
    // after _load_saved_galleries has replaced the contents.
    offer_host.cards = [this]() -> GalleryCards& { return _cards; };
    offer_host.current_card = [this] { return current_card(); };
    offer_host.record_of = [this](const GalleryCard& card) { return record_of(card); };
    offer_host.update_record = [this](const char* tag, const GalleryOffer& offer, const core::Json& changes) {
        update_record(tag, offer, changes);
    };
    offer_host.trace = [this](const char* hook) { _trace(hook); };
    // Read at the moment of each call, not when the panel is made, so time-outs changed in the
    // services later still take effect.
    offer_host.call_timeouts = [] { return gallery_tab_services().timeouts; };
    _offer = new GalleryOfferPanel(this, std::move(offer_host));
    GalleryOrdersHost host;
    host.cards = [this]() -> GalleryCards& { return _cards; };
    host.current_card = [this] { return current_card(); };
    host.record_of = [this](const GalleryCard& card) { return record_of(card); };
    host.is_dead = [this](const GalleryCard& card) { return is_dead(card); };
    host.mark_dead = [this](const QString& card_id, const QString& token) { mark_dead(card_id, token); };
    host.mark_generated = [this](const QString& card_id, const QString& name) { return mark_generated(card_id, name); };
    host.apply_card_state = [this](const QString& card_id, bool generated, bool dead) {
        _apply_card_state(card_id, generated, dead);
    };
    host.call_timeouts = [] { return gallery_tab_services().timeouts; };
    _orders = new GalleryOrdersPanel(this, std::move(host));
    connect(_orders, &GalleryOrdersPanel::orders_polled, this, &GalleryTab::orders_polled);
    connect(_orders, &GalleryOrdersPanel::orders_poll_idle, this, &GalleryTab::orders_poll_idle);
    connect(_orders, &GalleryOrdersPanel::idml_build_finished, this, &GalleryTab::idml_build_finished);
    connect(_offer, &GalleryOfferPanel::media_finished, this, &GalleryTab::media_finished);
    // _orders is the context object, so Qt drops this connection with the orders panel and the
    // lambda cannot run on a deleted one. It is the offer panel's only way here to the sync
    // indicator, as the two panels do not know each other.
    connect(_offer, &GalleryOfferPanel::settings_synced, _orders,
            [this] { _orders->set_sync_status(SyncStatus::synced); });
    // Comes after both panels, because _build_right_panel asks them for their zones, and before
    // the timers and the loading, which need gallery_list and center_hint to exist.
    _build_ui();

    // While a publication runs, the timers' turns are skipped: the list and
    // the maps stay as the publication found them.
    _orders_timer = new QTimer(this);
    _orders_timer->setInterval(ORDERS_POLL_MS);
    connect(_orders_timer, &QTimer::timeout, this, [this] {
        if (publication_running())
            return;
        guarded("orders_sync", [&] { _sync_all_galleries_orders(); });
    });
    _orders_timer->start();
    _cleanup_timer = new QTimer(this);
    _cleanup_timer->setInterval(EXPIRY_CHECK_MS);
    // This turn has no publication test of its own: _cleanup_expired_galleries_ui looks at
    // work_running() and remembers a turn it had to put off. A skipped order poll needs no such
    // memory, since the next one is a minute away, while this timer's next turn is an hour away.
    connect(_cleanup_timer, &QTimer::timeout, this,
            [this] { guarded("gallery", [&] { _cleanup_expired_galleries_ui(); }); });
    _cleanup_timer->start();
    // An expiry check that waited runs once the work it waited for has ended
    // (queued: after the end's own handling).
    const auto after_work = [this] { guarded("gallery", [&] { _run_waiting_expiry_check(); }); };
    connect(this, &GalleryTab::publication_finished, this, after_work, Qt::QueuedConnection);
    connect(this, &GalleryTab::media_finished, this, after_work, Qt::QueuedConnection);
    connect(this, &GalleryTab::idml_build_finished, this, after_work, Qt::QueuedConnection);

    // Runs before the records are loaded, so that whatever the migration writes is listed at this
    // start. A failure is logged and the tab still opens with what the store holds.
    try {
        store::migrate_legacy_if_needed(gallery_tab_services().now());
    } catch (const std::exception& e) {
        core::log_line("gallery", std::string("migrate_legacy error: ") + e.what());
    }

    // Ends by selecting a row, which runs _on_gallery_selected and so already starts the selected
    // gallery's poll. The loop below leaves that card out by comparing addresses, which works
    // because current_card() points into _cards itself.
    _load_saved_galleries();
    // Every loaded gallery's orders once at start, not only the selected
    // one's (already on its way): the timer's first turn is a minute off.
    const GalleryCard* selected = current_card();
    for (const GalleryCard& card : _cards)
        if (!card.token.isEmpty() && &card != selected)
            guarded("orders_sync", [&] { _orders->_sync_one_gallery(card); });
}

// The child objects are deleted by the QWidget base destructor, after this class's own members
// such as _cards are gone. Background work that could call back into them is therefore stopped and
// waited for here first.
GalleryTab::~GalleryTab()
{
    _stop_timers();
    _stop_workers();
}

// Reports the name of a step to the hook in the services, in the order the steps run. Without a
// hook it does nothing, so the call before a step can stay in place for good.
void GalleryTab::_trace(const char* hook) const
{
    if (gallery_tab_services().hook_trace)
        gallery_tab_services().hook_trace(hook);
}

QString GalleryTab::current_gallery_name() const
{
    QListWidgetItem* item = gallery_list ? gallery_list->currentItem() : nullptr;
    return item ? item->data(Qt::UserRole).toString() : QString();
}

// Goes from the current row to its stored id and from the id to the entry in _cards. The result is
// null before the left panel exists, with no row selected, and for a row whose card has already
// left _cards, as happens for a short while during a deletion. The pointer is good only until the
// cards are reloaded or removed.
GalleryCard* GalleryTab::current_card()
{
    QListWidgetItem* item = gallery_list ? gallery_list->currentItem() : nullptr;
    return item ? _cards.find(item->data(GALLERY_CARD_ROLE).toString()) : nullptr;
}

const GalleryCard* GalleryTab::current_card() const
{
    // Reuses the lookup of the other overload, which changes nothing in the tab, so casting the
    // const away has no effect on it.
    return const_cast<GalleryTab*>(this)->current_card();
}

// Names may repeat in the list. When the selected card has the name it is taken, so an action on
// the gallery in view stays with it; otherwise the collection's own choice for that name is
// returned.
GalleryCard* GalleryTab::_card_named(const QString& name)
{
    GalleryCard* current = current_card();
    return current && current->name == name ? current : _cards.named(name);
}

// Finds a thumbnail name whose folder nobody uses. Candidates are compared by the folder name they
// turn into rather than by their text, because two different names can give one folder and would
// then mix their photos.
QString GalleryTab::_free_thumbs_name(const QString& name) const
{
    std::set<std::string> used;
    for (const GalleryCard& card : _cards)
        used.insert(gc::thumbs_folder_name(to_utf8(card.thumbs_name.isEmpty() ? card.name : card.thumbs_name)));
    // Stored records are counted besides the cards, as the list may lack one of them. A record
    // without a thumbnail name uses its gallery name, the same fallback _append_card applies.
    for (const core::Json& record : store::load_galleries()) {
        std::string thumbs = string_member(record, THUMBS_NAME_KEY);
        if (thumbs.empty())
            thumbs = string_member(record, "name");
        used.insert(gc::thumbs_folder_name(thumbs));
    }
    // A folder left by a card that was never stored (a card of an earlier
    // run, abandoned) holds that card's photos: a new card starts from an
    // empty folder of its own.
    fs::path root;
    // If the user folder cannot be determined, root stays empty and the disk test below is
    // skipped. The name is then unique among cards and records, but not checked against leftover
    // folders.
    try {
        root = store::user_dir(gc::client_identity().client_id) / "thumbs";
    } catch (const std::exception& e) {
        core::log_line("gallery", std::string("thumbs folder unknown: ") + e.what());
    }
    const auto taken = [&](const QString& candidate) {
        const std::string folder = gc::thumbs_folder_name(to_utf8(candidate));
        if (used.count(folder))
            return true;
        std::error_code ec;
        // For a folder that does not exist, is_empty sets ec and returns false, and the test of ec
        // after it turns that into "free". An existing empty folder is free as well; only one
        // known to have content counts as taken. The order matters, since ec means something only
        // after the call.
        return !root.empty() && !fs::is_empty(root / core::files::from_utf8(folder), ec) && !ec;
    };
    QString candidate = name;
    // The name itself is tried first, then numbered forms from 2 up: with "Лето" and "Лето (2)"
    // taken, the result is "Лето (3)".
    for (int n = 2; taken(candidate); ++n)
        candidate = QStringLiteral("%1 (%2)").arg(name.trimmed()).arg(n);
    return candidate;
}

// For galleries of one name the first card that has a token gives the entry. A card without a
// token does not block a published namesake further down.
GalleryNameMap GalleryTab::gallery_tokens() const
{
    GalleryNameMap tokens;
    for (const GalleryCard& card : _cards)
        if (!card.token.isEmpty() && !tokens.count(card.name))
            tokens[card.name] = card.token;
    return tokens;
}

// The first card of a name counts here even when its folder is empty or it has no token, unlike in
// gallery_tokens().
GalleryNameMap GalleryTab::gallery_folders() const
{
    GalleryNameMap folders;
    for (const GalleryCard& card : _cards)
        if (!folders.count(card.name))
            folders[card.name] = card.folder;
    return folders;
}

// Keyed by token, so namesakes stay apart. A card whose orders are still null has no entry at all,
// which keeps "nothing received yet" distinct from an empty list of orders.
std::map<QString, core::Json> GalleryTab::orders_cache() const
{
    std::map<QString, core::Json> cache;
    for (const GalleryCard& card : _cards)
        if (!card.token.isEmpty() && !card.orders.is_null())
            cache[card.token] = card.orders;
    return cache;
}

// The record token is tried first and the name only for cards marked by_name, so a published
// gallery is not confused with an older record of the same name. record_token stays filled when a
// dead card's token is cleared, which is why the record of a dead gallery can still be read. A
// card with neither has no record.
std::optional<core::Json> GalleryTab::record_of(const GalleryCard& card) const
{
    if (!card.record_token.isEmpty())
        return store::get_gallery_by_token(to_utf8(card.record_token));
    if (card.by_name)
        return store::get_gallery(to_utf8(card.name));
    return std::nullopt;
}

namespace {

// Merges `changes` into the record of the gallery whose record token is
// `record_token`, or (`by_name`) into the older record named `name` (the
// first without a valid token; a published namesake is never touched).
bool update_stored(const QString& record_token, bool by_name, const QString& name, const core::Json& changes)
{
    if (!record_token.isEmpty())
        return store::update_gallery_by_token(to_utf8(record_token), changes);
    if (by_name)
        return store::update_gallery(to_utf8(name), changes);
    // A card that has no record leaves nothing to write. That counts as success, so callers log no
    // storage error for it.
    return true;
}

} // namespace

// Finds the record through the identity the offer carries, not through the current card, so a
// selection changed while a call was running does not redirect the write. Failures go to the log
// under the caller's tag and are not passed on.
void GalleryTab::update_record(const char* tag, const GalleryOffer& offer, const core::Json& changes)
{
    bool stored = false;
    try {
        stored = update_stored(offer.record_token, offer.by_name, offer.name, changes);
    } catch (const std::exception& e) {
        core::log_line(tag, std::string("local update error: ") + e.what());
        return;
    }
    if (!stored)
        core::log_line(tag, "local update error: не удалось сохранить galleries.json");
}

// Asks the stored record, not the card, so the answer follows a flag written by an earlier run as
// well. A card without a record counts as alive.
bool GalleryTab::is_dead(const GalleryCard& card) const
{
    const std::optional<core::Json> record = record_of(card);
    return record && core::values::truthy(core::values::member(*record, "dead"));
}

// Works on a card that may have gone while the poll ran; then nothing is written. Otherwise the
// flag is stored, the token dropped and the card restyled, in that order.
void GalleryTab::mark_dead(const QString& card_id, const QString& token)
{
    (void)token;
    GalleryCard* card = _cards.find(card_id);
    if (!card)
        return;
    try {
        if (!update_stored(card->record_token, card->by_name, card->name, core::Json{{"dead", true}}))
            core::log_line("orders_sync", "mark_dead error: galleries.json не сохранён");
    } catch (const std::exception& e) {
        core::log_line("orders_sync", std::string("mark_dead error: ") + e.what());
    }
    // Cleared even when the store could not be written, so for the rest of this run the card drops
    // out of gallery_tokens() and orders_cache(). record_token is left alone, and with it the way
    // to the stored record.
    card->token.clear();
    _apply_card_state(card_id, false, true);
    // The gallery on show turns into what selecting a dead one shows: no
    // photos, the notice, no sharing.
    if (gallery_list->currentItem() && current_card() == card)
        _on_gallery_selected(gallery_list->currentItem());
}

bool GalleryTab::mark_generated(const QString& card_id, const QString& name)
{
    GalleryCard unlisted;
    unlisted.name = name;
    unlisted.by_name = true;
    const GalleryCard* card = _cards.find(card_id);
    if (!card)
        card = &unlisted;
    try {
        if (!update_stored(card->record_token, card->by_name, card->name, core::Json{{"generated", true}}))
            core::log_line("idml", "update_gallery(generated): galleries.json не сохранён");
    } catch (const std::exception& e) {
        core::log_line("idml", std::string("update_gallery(generated): ") + e.what());
    }
    // Read again after the write, so the look and the return value rest on what is stored now. A
    // missing record becomes an empty object, which reads as neither expired nor dead.
    const core::Json record = record_of(*card).value_or(core::Json::object());
    const bool expired = core::values::truthy(core::values::member(record, "expired"));
    const bool dead = expired || core::values::truthy(core::values::member(record, "dead"));
    _apply_card_state(card_id, true, dead);
    return expired;
}

// An empty name resets the panel by passing no card. When an offer is given it takes the place of
// the stored values, which is how _reload_gallery_list puts back what the user had typed.
void GalleryTab::_restore_gallery_settings(const QString& name, const core::Json* offer)
{
    if (name.isEmpty()) {
        _offer->_restore_gallery_settings(nullptr, offer);
        return;
    }
    if (const GalleryCard* card = _card_named(name)) {
        _offer->_restore_gallery_settings(card, offer);
        return;
    }
    // A gallery the list does not show (the store changed behind the list):
    // the older record of its name (one without a valid token), read only to
    // fill the panel. A published namesake is another gallery: never read.
    GalleryCard unlisted;
    unlisted.name = name;
    // The store is left unread when an offer was handed in. The local must live through the call
    // below, since the panel is given a pointer into it.
    const std::optional<core::Json> stored = offer ? std::nullopt : store::get_gallery(to_utf8(name));
    _offer->_restore_gallery_settings(&unlisted, offer ? offer : stored ? &*stored : nullptr);
}

void GalleryTab::_on_edit_in_indesign(const QString& name)
{
    if (const GalleryCard* card = _card_named(name)) {
        _orders->_on_edit_in_indesign(*card);
        return;
    }
    // A gallery the list does not show: its stored record by name.
    GalleryCard unlisted;
    unlisted.name = name;
    // Lets record_of() find the stored record by name when the panel asks for it through its host;
    // with neither this mark nor a record token it would answer that there is none.
    unlisted.by_name = true;
    _orders->_on_edit_in_indesign(unlisted);
}

bool GalleryTab::publication_running() const
{
    return _publishing;
}

// Covers the jobs that use the selection or the maps at their end. Thumbnail runs are left out:
// they report by card id, and a gallery listed again after a reload keeps its id, so they need not
// hold a reload up.
bool GalleryTab::work_running() const
{
    return _publishing || _orders->build_running() || _offer->media_running();
}

// ---------------------------------------------------------------- layout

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
    // The factors steer how a change of the window's width is shared, with the middle column
    // favoured, while setSizes gives the starting proportions 250:700:450, which Qt fits to the
    // real width. The left column keeps to the 200 to 300 pixels set in _build_left_panel whatever
    // its share.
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
    // This signal also fires for changes made in code, so setCurrentRow() in a reload or a
    // deletion runs the selection handler without a direct call. Code that wants no selection run
    // has to block the list's signals.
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
    // One button under the other: side by side the column (250 px, 200 at
    // the least) cuts the longer caption.
    auto* row = new QVBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    btn_create = new QPushButton(QStringLiteral("➕ Создать"));
    btn_create->setCursor(Qt::PointingHandCursor);
    connect(btn_create, &QPushButton::clicked, this,
            [this] { guarded("gallery", [&] { _on_create_gallery_clicked(); }); });
    row->addWidget(btn_create);
    btn_delete_active = new QPushButton(QStringLiteral("✖ Удалить выделенную"));
    btn_delete_active->setToolTip(QStringLiteral("Удалить выделенную галерею (плашку, миниатюры и кэш)"));
    btn_delete_active->setCursor(Qt::PointingHandCursor);
    btn_delete_active->setStyleSheet(QString::fromUtf8(DELETE_BUTTON_QSS));
    // Off until a row is selected; _on_gallery_selected then switches it with each selection, and
    // a deletion sets it again from what is left.
    btn_delete_active->setEnabled(false);
    connect(btn_delete_active, &QPushButton::clicked, this,
            [this] { guarded("delete_gallery", [&] { _on_delete_active_gallery_clicked(); }); });
    row->addWidget(btn_delete_active);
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
    workspace_title = new QLabel(WORKSPACE_TITLE);
    // A gallery name is typed by the user. With the label's default format a name containing
    // something like "<b>" would be read as markup instead of being shown as written.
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
    // Promises the view that every tile has the same size, so it can lay out a large gallery
    // without measuring each item. The fixed grid size on the next line keeps that promise visible
    // on screen.
    gallery_view->setUniformItemSizes(true);
    gallery_view->setGridSize(QSize(TILE_W, TILE_H));
    gallery_view->setIconSize(QSize(TILE_W - 20, TILE_H - 40));
    gallery_delegate = new PhotoDelegate(gallery_view);
    gallery_view->setItemDelegate(gallery_delegate);
    connect(gallery_view, &QListView::clicked, this,
            [this](const QModelIndex& index) { guarded("gallery", [&] { _on_thumb_clicked(index); }); });
    center_hint = new QLabel(HINT_INITIAL);
    // The hint may carry a folder path through HINT_FOLDER_MISSING, so it is shown letter for
    // letter too.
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
    // The offer panel's watermark block is built first and handed to the orders panel, which
    // places it inside its own zone. The result joins the splitter as a single widget.
    info_zone = _orders->_build_info_zone(_offer->_build_watermark_block());
    right_splitter->addWidget(info_zone);
    bottom_splitter = new QSplitter(Qt::Vertical);
    bottom_splitter->setChildrenCollapsible(false);
    bottom_splitter->setHandleWidth(4);
    products_zone = _offer->_build_products_zone();
    bottom_splitter->addWidget(products_zone);
    client_info_zone = _offer->_build_client_info_zone();
    bottom_splitter->addWidget(client_info_zone);
    bottom_splitter->setStretchFactor(0, 1);
    bottom_splitter->setStretchFactor(1, 0);
    bottom_splitter->setSizes({400, 200});
    right_splitter->addWidget(bottom_splitter);
    // With factors 0 and 1 added height goes to the lower part, while the information zone keeps
    // its size. Inside the lower part it is the products zone that grows and the client zone that
    // keeps its size.
    right_splitter->setStretchFactor(0, 0);
    right_splitter->setStretchFactor(1, 1);
    right_splitter->setSizes({200, 500});
    layout->addWidget(right_splitter);
    return panel;
}

// ---------------------------------------------------------------- cards

QWidget* GalleryTab::_build_gallery_card(const GalleryCard& gallery, const QString& end_date, int days_left)
{
    // Copied because the button handlers outlive this reference: it points into _cards, whose
    // entries go away at a reload or a removal.
    const QString name = gallery.name;
    const QString card_id = gallery.id;
    QWidget* card = build_gallery_card_widget(name, gallery.folder, end_date, days_left);
    if (auto* extend = card->findChild<QPushButton*>(QStringLiteral("extendBtn")))
        connect(extend, &QPushButton::clicked, this,
                [this, name] { guarded("gallery", [&] { _on_extend_gallery_clicked(name); }); });
    // The card is looked up by id at the click, so of two galleries with one name the button
    // builds the one it sits on. A card gone from _cards makes the click do nothing but the trace.
    if (auto* edit = card->findChild<QPushButton*>(QStringLiteral("editIdmlBtn")))
        connect(edit, &QPushButton::clicked, this, [this, card_id] {
            guarded("idml", [&] {
                _trace("_on_edit_in_indesign");
                if (const GalleryCard* listed = _cards.find(card_id))
                    _orders->_on_edit_in_indesign(*listed);
            });
        });
    return card;
}

void GalleryTab::_style_card(QWidget* card, CardState state)
{
    style_gallery_card(card, state);
}

void GalleryTab::_fit_card(QListWidgetItem* item)
{
    // Measured with the fonts its style sheets give it.
    QWidget* card = gallery_list->itemWidget(item);
    if (!card)
        return;
    // A style sheet's fonts and padding take effect when a widget is polished, which normally
    // happens at its first show. Without this the size would be computed from default fonts;
    // dropping the layout's cached sizes afterwards makes it measure anew.
    card->ensurePolished();
    for (QWidget* child : card->findChildren<QWidget*>())
        child->ensurePolished();
    if (QLayout* layout = card->layout())
        layout->invalidate();
    const QSize wanted = card->sizeHint();
    // The list sets a card inside its item less the item's padding (the
    // application's sheet pads every list item): an item only as large as
    // the card would squeeze it and cut the name's last line (an underscore
    // below the baseline) off. The list's own delegate tells how much it takes.
    QStyleOptionViewItem option;
    option.initFrom(gallery_list);
    option.widget = gallery_list;
    option.rect = QRect(QPoint(0, 0), wanted);
    // A throwaway widget that the delegate places as if it were the card, so its size shows what
    // remains inside an item of the wanted size. The item must already be in the list, because the
    // delegate is asked with its row's index.
    QWidget placed;
    gallery_list->itemDelegate()->updateEditorGeometry(&placed, option,
                                                       gallery_list->model()->index(gallery_list->row(item), 0));
    // Adds back what the delegate took away: if the card wants 200x60 and the trial widget came
    // out 192x52, the item becomes 208x68. expandedTo keeps a difference below zero from making
    // the item smaller than its card.
    item->setSizeHint(wanted + (wanted - placed.size()).expandedTo(QSize(0, 0)));
}

// The single way a card enters both _cards and the list, for stored and new galleries alike. It
// does not select the row; callers decide that, and _load_saved_galleries blocks the list's
// signals around it.
QListWidgetItem* GalleryTab::_append_card(GalleryCard gallery, int days_left, const core::Json& record)
{
    if (gallery.thumbs_name.isEmpty())
        gallery.thumbs_name = gallery.name;
    // The argument is moved from here on, so the rest of the method reads the stored entry through
    // this reference.
    const GalleryCard& added = _cards.add(std::move(gallery));
    QWidget* card = _build_gallery_card(added, QStringLiteral("до %1 дн.").arg(days_left), days_left);
    auto* item = new QListWidgetItem();
    item->setData(Qt::UserRole, added.name);
    item->setData(GALLERY_CARD_ROLE, added.id);
    // The order counts: the row gets its name and id before it enters the list, so a handler that
    // meets it can resolve it, and a widget can be attached only to an item the list already has.
    gallery_list->addItem(item);
    gallery_list->setItemWidget(item, card);
    const bool generated = core::values::truthy(core::values::member(record, "generated"));
    const bool dead = core::values::truthy(core::values::member(record, "expired")) ||
                      core::values::truthy(core::values::member(record, "dead"));
    // The new card itself, also when an upper card has the same name.
    _style_card(card, card_state(generated, dead));
    // Comes after the styling, since the measurement depends on the fonts and padding the state's
    // look brings.
    _fit_card(item);
    return item;
}

void GalleryTab::_add_gallery_card(const QString& name, int days_left, const QString& source_folder)
{
    GalleryCard card;
    card.name = name;
    card.folder = source_folder;
    // Worked out before the card is added, or the card would find its own name already in use and
    // be given a numbered folder.
    card.thumbs_name = _free_thumbs_name(name);
    QListWidgetItem* item = _append_card(std::move(card), days_left, core::Json::object());
    gallery_list->setCurrentItem(item);
    _on_gallery_selected(item, nullptr);
    gallery_empty_hint->hide();
}

// Looks by id and therefore finds the exact card among namesakes; _find_card_widget, which goes by
// name, gives the uppermost one.
QWidget* GalleryTab::_card_widget(const QString& card_id) const
{
    for (int row = 0; row < gallery_list->count(); ++row) {
        QListWidgetItem* item = gallery_list->item(row);
        if (item && item->data(GALLERY_CARD_ROLE).toString() == card_id)
            return gallery_list->itemWidget(item);
    }
    return nullptr;
}

QWidget* GalleryTab::_find_card_widget(const QString& name) const
{
    for (int row = 0; row < gallery_list->count(); ++row) {
        QListWidgetItem* item = gallery_list->item(row);
        if (item && item->data(Qt::UserRole).toString() == name)
            return gallery_list->itemWidget(item);
    }
    return nullptr;
}

// While a gallery is alive it looks normal, built print run or not. Once it is over, a gallery
// whose print run was built shows as generated and one without it as dead.
GalleryTab::CardState GalleryTab::card_state(bool generated, bool dead)
{
    if (dead)
        return generated ? CardState::generated : CardState::dead;
    return CardState::normal;
}

QString GalleryTab::card_state_text(CardState state)
{
    return gallery_card_state_text(state);
}

void GalleryTab::_apply_card_state(const QString& card_id, bool generated, bool dead)
{
    if (QWidget* card = _card_widget(card_id))
        _style_card(card, card_state(generated, dead));
}

void GalleryTab::_on_extend_gallery_clicked(const QString& name)
{
    // The lab has no call that extends a gallery: nothing may claim one was.
    core::log_line("gallery", "продление недоступно: " + to_utf8(name));
    prompt::information(this, QStringLiteral("Продлить галерею"), QStringLiteral("Продление пока недоступно."));
}

std::optional<int> GalleryTab::_ask_extend_days()
{
    prompt::IntRequest request;
    request.title = QStringLiteral("Продлить галерею");
    request.label = QStringLiteral("На сколько дней продлить галерею?");
    request.value = 10;
    request.minimum = 1;
    request.maximum = 365;
    return prompt::get_int(this, request);
}

// ---------------------------------------------------------------- creating

ThumbsWorker* GalleryTab::_running_thumbs_worker(const QString& name) const
{
    // Galleries whose names give one thumbnail folder share the worker's output.
    const std::string folder = gc::thumbs_folder_name(to_utf8(name));
    // A worker may have been deleted while its entry is still in the list, so the pointer is
    // tested before use. Workers carry the thumbnail name, not the gallery name, and callers have
    // to pass the same kind of name.
    for (const QPointer<ThumbsWorker>& worker : _thumbs_workers) {
        if (worker && worker->is_running() && gc::thumbs_folder_name(to_utf8(worker->name())) == folder)
            return worker.data();
    }
    return nullptr;
}

// Takes the new gallery's data from the service when one is set, else from the dialog, and lets
// both go through the same checks. Nothing is written to the store here: the card lives in memory
// and is marked unpublished so that a reload does not drop it.
void GalleryTab::_on_create_gallery_clicked()
{
    std::optional<core::Json> asked;
    if (gallery_tab_services().ask_new_gallery) {
        asked = gallery_tab_services().ask_new_gallery(this);
    } else {
        GalleryCreateDialog dialog(this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        asked = dialog.get_data();
    }
    if (!asked)
        return;
    // An answer that is not an object is treated as an empty one. Its name is then empty and the
    // method ends before a card is made.
    const core::Json record = asked->is_object() ? *asked : core::Json::object();
    const QString name = to_qstring(string_member(record, "name")).trimmed();
    if (name.isEmpty())
        return;
    // An absent value and a zero both arrive as 0, and both become DEFAULT_GALLERY_DAYS.
    int days = static_cast<int>(core::values::to_int_or(core::values::member(record, "days"), 0));
    if (days == 0)
        days = DEFAULT_GALLERY_DAYS;
    const QString folder = to_qstring(string_member(record, "source_folder")).trimmed();

    _add_gallery_card(name, days, folder);
    GalleryCard* card = current_card();
    // _add_gallery_card has just selected the new card, so current_card() is that card. The mark
    // and the day count are what _load_saved_galleries later uses to list it again, as no record
    // exists to supply them.
    if (card && !record_of(*card)) {
        card->unpublished = true;
        card->days = days;
    }
    core::log_line("gallery", "добавлена карточка: " + to_utf8(name) + " (" + std::to_string(days) + " дн.)");

    // Without an existing photo folder the card stays as it is: no thumbnail run starts and the
    // sync indicator is not touched.
    std::error_code ec;
    if (folder.isEmpty() || !fs::is_directory(to_fs_path(folder), ec))
        return;
    _trace("set_sync_status");
    set_sync_status(SyncStatus::syncing);
    if (card)
        _start_thumbs_worker(*card, folder);
}

// Starts one background run and records it in _thumbs_workers, where _running_thumbs_worker, the
// clean-up and the shutdown find it. The card's id goes along with the run and comes back in its
// signals, so a result still finds its card after a reload or a rename of the list.
void GalleryTab::_start_thumbs_worker(const GalleryCard& card, const QString& folder)
{
    const QString& name = card.name;
    // A worker still filling the same thumbnail folder gives way to this one,
    // which makes every thumbnail again.
    if (ThumbsWorker* older = _running_thumbs_worker(card.thumbs_name))
        older->stop();
    auto* worker = new ThumbsWorker(card.id, card.thumbs_name, to_fs_path(folder), this);
    _thumbs_worker = worker;
    _thumbs_workers.emplace_back(worker);
    connect(worker, &ThumbsWorker::finished_ok, this, [this](const QString& done) {
        guarded("gallery", [&] { _on_thumbs_ready(done); });
        // Runs after the handler so that the worker which has just reported can be collected too.
        // _on_thumbs_ready and _on_thumbs_failed get copied texts and do not touch the worker.
        _delete_finished_workers();
    });
    connect(worker, &ThumbsWorker::failed, this, [this](const QString& done, const QString& error) {
        guarded("gallery", [&] { _on_thumbs_failed(done, error); });
        _delete_finished_workers();
    });
    worker->start(gc::client_identity(), gallery_tab_services().timeouts);
    core::log_line("gallery", "thumbs worker started: " + to_utf8(name));
}

// The indicator changes for any finished run, but the grid is reloaded only when the card is the
// one on show. A card deleted meanwhile gives a null pointer and an empty name in the log.
void GalleryTab::_on_thumbs_ready(const QString& card_id)
{
    const GalleryCard* card = _cards.find(card_id);
    core::log_line("gallery", "thumbs ready: " + to_utf8(card ? card->name : QString()));
    _trace("set_sync_status");
    set_sync_status(SyncStatus::synced);
    if (card && current_card() == card)
        _load_gallery_thumbs(*card);
}

void GalleryTab::_on_thumbs_failed(const QString& card_id, const QString& error)
{
    // The card may be gone by now, so its name can be empty in the log and in the box; the error
    // is reported all the same.
    const GalleryCard* card = _cards.find(card_id);
    const QString name = card ? card->name : QString();
    core::log_line("gallery", "thumbs failed: " + to_utf8(name) + ": " + to_utf8(error));
    _trace("set_sync_status");
    set_sync_status(SyncStatus::not_synced);
    prompt::warning(this, QStringLiteral("Ошибка миниатюр"),
                    QStringLiteral("Не удалось сгенерировать миниатюры для «%1»:\n%2").arg(name, error));
}

void GalleryTab::_delete_finished_workers()
{
    // The predicate also schedules the deletion. That works because std::remove_if applies it
    // exactly once to each element.
    auto done = std::remove_if(_thumbs_workers.begin(), _thumbs_workers.end(), [](const QPointer<ThumbsWorker>& w) {
        if (!w)
            return true;
        if (w->is_running())
            return false;
        // Deferred, because this can run inside a signal the same worker is still emitting;
        // deleting it at once would pull it away beneath its own call.
        w->deleteLater();
        return true;
    });
    _thumbs_workers.erase(done, _thumbs_workers.end());
}

// The publication and the thumbnail runs are asked to stop before either is waited for, so they
// wind down side by side. Removal jobs are the exception: they are waited for without being
// cancelled.
void GalleryTab::_stop_workers()
{
    _publish_job.cancel();
    _offer->stop_workers();
    _orders->stop();
    for (const QPointer<ThumbsWorker>& worker : _thumbs_workers)
        if (worker)
            worker->stop();
    _stop_grid_loader();
    _publish_job.wait();
    for (const QPointer<ThumbsWorker>& worker : _thumbs_workers)
        if (worker)
            worker->wait();
    // A deletion's removals are short and run to their end.
    for (jobs::Job& job : _removal_jobs)
        job.wait();
    _removal_jobs.clear();
}

// ---------------------------------------------------------------- selection and the grid

void GalleryTab::_on_gallery_selected(QListWidgetItem* current, QListWidgetItem* previous)
{
    (void)previous;
    // The title comes from the row and the data from _cards, so a row whose card is missing still
    // shows its name while the grid part is skipped. With no row both are empty and the panels are
    // brought to their empty state.
    GalleryCard* card = current ? _cards.find(current->data(GALLERY_CARD_ROLE).toString()) : nullptr;
    const QString name = current ? current->data(Qt::UserRole).toString() : QString();
    if (name.isEmpty()) {
        workspace_title->setText(WORKSPACE_TITLE);
        _clear_grid();
        _show_hint(HINT_INITIAL);
    } else {
        workspace_title->setText(name);
        if (card && is_dead(*card)) {
            _apply_card_state(card->id, false, true);
            btn_share->setEnabled(false);
            _clear_grid();
            _show_hint(HINT_DEAD);
            // Dropped before the panels are refreshed below, so the card they read through their
            // hosts is already one without a token.
            card->token.clear();
            btn_delete_active->setEnabled(true);
            _trace("_refresh_orders_ui");
            _refresh_orders_ui();
            _trace("_restore_gallery_settings");
            _restore_gallery_settings(name);
            _trace("_update_watermark_btn_state");
            _update_watermark_btn_state();
            return;
        }
        if (card)
            _load_gallery_thumbs(*card);
    }
    // Follows the name alone, so the button is also on for a gallery that has not been published
    // yet.
    btn_share->setEnabled(!name.isEmpty());
    if (!name.isEmpty()) {
        _trace("_sync_current_gallery_orders");
        // The poll's answer comes later, so the refresh below draws the orders already kept on the
        // card, and the list is not blank while the network is busy.
        _sync_current_gallery_orders();
    }
    _trace("_refresh_orders_ui");
    _refresh_orders_ui();
    btn_delete_active->setEnabled(!name.isEmpty());
    if (!name.isEmpty()) {
        _trace("_restore_gallery_settings");
        _restore_gallery_settings(name);
    }
    _trace("_update_watermark_btn_state");
    _update_watermark_btn_state();
}

void GalleryTab::_show_hint(const QString& text)
{
    center_hint->setText(text);
    center_hint->show();
}

void GalleryTab::_stop_grid_loader()
{
    if (!_grid_loader)
        return;
    // Cutting the connections first keeps a loader that is winding down from reporting pictures or
    // its end to a tab that has moved on to another gallery.
    disconnect(_grid_loader, nullptr, this, nullptr);
    _grid_loader->stop();
    _grid_loader->wait(2000);
    delete _grid_loader;
    _grid_loader = nullptr;
}

// The loader goes before the model is emptied, because it addresses tiles by row number and a
// picture for the old grid could land on a new tile. Clearing _grid_card makes _on_grid_thumbnail
// turn away a late arrival.
void GalleryTab::_clear_grid()
{
    _stop_grid_loader();
    _grid_card.clear();
    _grid_unreadable.clear();
    gallery_model->set_items({});
}

// Lists the thumbnail files, shows tiles at once and leaves the pictures to a loader. A load that
// starts the loader reports thumbs_shown from _on_grid_loaded; the ways out without pictures emit
// it here, so a waiting listener hears of those too.
void GalleryTab::_load_gallery_thumbs(const GalleryCard& card)
{
    const QString& name = card.name;
    // Done before anything can fail, so no way out leaves another gallery's pictures under this
    // gallery's title.
    _clear_grid();
    fs::path dir;
    try {
        dir = gc::get_thumbs_dir(gc::client_identity(), to_utf8(card.thumbs_name));
    } catch (const std::exception& e) {
        core::log_line("gallery", std::string("thumbs error: ") + e.what());
        _show_hint(HINT_THUMBS_ERROR);
        Q_EMIT thumbs_shown(name);
        return;
    }
    // The thumbnails are "<stem>.jpg" directly in the folder (the ending as
    // written, case-sensitive), in code-point order of their paths.
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code forms do not throw. A folder that cannot be opened gives no turn of the loop,
    // and a failure partway ends it; what was gathered until then is still shown.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file_name = core::files::to_utf8(it->path().filename());
        // The length test comes first because size() - 4 is unsigned and would wrap round for a
        // shorter name, making compare throw. "a.jpg" passes, while "a.JPG" and "a.jpeg" do not.
        if (file_name.size() < 4 || file_name.compare(file_name.size() - 4, 4, ".jpg") != 0)
            continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec))
            continue;
        files.push_back(core::files::to_utf8(it->path()));
    }
    if (ec)
        core::log_line("gallery", "thumbs error: " + ec.message());
    // A directory is read in no promised order. Comparing UTF-8 text byte by byte gives code-point
    // order, which comparing QString's 16-bit units would not do for characters beyond the basic
    // plane.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        // An older version's cache of a gallery whose photos are gone: taken
        // over when it is this gallery's alone, else the missing folder is said.
        const LegacyThumbs older = _adopt_legacy_thumbs(card);
        if (older == LegacyThumbs::adopted) {
            // Goes through the whole listing again so the files just taken over are shown like any
            // others. The outer call returns right after, leaving the inner one to report the end.
            _load_gallery_thumbs(card);
            return;
        }
        _show_hint(older == LegacyThumbs::shared ? HINT_FOLDER_MISSING.arg(card.folder) : HINT_NO_THUMBS);
        _rebuild_legacy_thumbs(card);
        Q_EMIT thumbs_shown(name);
        return;
    }
    center_hint->hide();
    QList<TileItem> items;
    QStringList paths;
    items.reserve(static_cast<qsizetype>(files.size()));
    // Fills paths and items in step, so the loader's index for a path is also the row of its tile;
    // skipping a file in one of them would put pictures on the wrong tiles.
    for (const std::string& file : files) {
        const QString path = to_qstring(file);
        paths << path;
        TileItem item = TileItem::file(path, QFileInfo(path).fileName(), true);
        items.append(std::move(item));
    }
    gallery_model->set_items(std::move(items));
    gallery_view->setVisible(true);
    // Must be set before the loader starts, since _on_grid_thumbnail drops each picture while it
    // is empty.
    _grid_card = card.id;
    // Decoded off the interface thread at icon size; a result for another
    // gallery than the one shown is never applied (the loader goes first).
    _grid_loader = new ThumbnailLoader(paths);
    connect(_grid_loader, &ThumbnailLoader::thumbnail_ready, this,
            [this](int index, const QIcon& icon) { _on_grid_thumbnail(index, icon); });
    connect(_grid_loader, &ThumbnailLoader::finished_loading, this,
            [this] { guarded("gallery", [&] { _on_grid_loaded(); }); });
    _grid_loader->start();
}

// Answers three ways: none when there is nothing to take over or the photos can make new
// thumbnails, adopted when the older folder now belongs to this gallery, shared when it cannot be
// used. The caller picks its hint and next step by that.
GalleryTab::LegacyThumbs GalleryTab::_adopt_legacy_thumbs(const GalleryCard& card)
{
    const gc::Identity identity = gc::client_identity();
    if (card.folder.isEmpty() || !gc::has_thumbs_only_under_legacy_name(identity, to_utf8(card.thumbs_name)))
        return LegacyThumbs::none;
    std::error_code ec;
    if (fs::is_directory(to_fs_path(card.folder), ec))
        return LegacyThumbs::none; // made again from the photos (_rebuild_legacy_thumbs)
    // The older folder name may be another gallery's too ("Лето 2024" and
    // "Лето_2024"): then its thumbnails are not this gallery's to show.
    const std::string legacy = gc::legacy_thumbs_folder_name(to_utf8(card.thumbs_name));
    // Counts the galleries whose name leads to the same older folder, this one included, so 1
    // means it is alone and 2 or more means the folder is shared. Stored galleries are counted
    // from the records and the rest from the cards that have no record, so none is counted twice.
    int sharing = 0;
    for (const core::Json& record : store::load_galleries()) {
        std::string thumbs = string_member(record, THUMBS_NAME_KEY);
        if (thumbs.empty())
            thumbs = string_member(record, "name");
        sharing += gc::legacy_thumbs_folder_name(thumbs) == legacy ? 1 : 0;
    }
    for (const GalleryCard& other : _cards)
        if (other.record_token.isEmpty() && !other.by_name)
            sharing += gc::legacy_thumbs_folder_name(to_utf8(other.thumbs_name)) == legacy ? 1 : 0;
    if (sharing > 1) {
        core::log_line("gallery", "older thumbnails shared by " + std::to_string(sharing) +
                                      " galleries, photo folder missing: " + to_utf8(card.name));
        return LegacyThumbs::shared;
    }
    try {
        gc::take_over_legacy_thumbs(identity, to_utf8(card.thumbs_name));
        core::log_line("gallery", "older thumbnails taken over: " + to_utf8(card.name));
        return LegacyThumbs::adopted;
    } catch (const std::exception& e) {
        core::log_line("gallery", std::string("older thumbnails not taken over: ") + e.what());
        // A failed takeover is answered like a shared folder, since the caller's hint is right for
        // both: the photo folder is missing and there are no thumbnails to show.
        return LegacyThumbs::shared;
    }
}

void GalleryTab::_rebuild_legacy_thumbs(const GalleryCard& card)
{
    // An older version kept the thumbnails under a folder that two galleries
    // could share: they are never shown, but made again from this gallery's
    // own photos. The older folder stays as it is.
    const QString& name = card.name;
    // Three reasons to do nothing: this card was already rebuilt in this run, a worker is filling
    // the folder right now, or the older folder is not the only one with thumbnails.
    if (_legacy_thumbs_rebuilt.contains(card.id) || _running_thumbs_worker(card.thumbs_name) ||
        !gc::has_thumbs_only_under_legacy_name(gc::client_identity(), to_utf8(card.thumbs_name)))
        return;
    QString folder = card.folder;
    if (folder.isEmpty())
        folder = to_qstring(string_member(record_of(card).value_or(core::Json()), "source_folder"));
    std::error_code ec;
    if (folder.isEmpty() || !fs::is_directory(to_fs_path(folder), ec))
        return;
    // Noted only once a usable folder was found, so a gallery whose drive was absent gets another
    // try at a later selection. It comes before the start because the finished run reloads the
    // grid and may lead back here; if it made no files, the note is what stops a second round.
    _legacy_thumbs_rebuilt.insert(card.id);
    core::log_line("gallery", "thumbs rebuilt from the photos: " + to_utf8(name));
    _start_thumbs_worker(card, folder);
}

void GalleryTab::_on_grid_thumbnail(int index, const QIcon& icon)
{
    const GalleryCard* card = current_card();
    if (_grid_card.isEmpty() || !card || _grid_card != card->id)
        return;
    if (icon.isNull()) {
        // Kept for _on_grid_loaded instead of removing the tile now: taking out row 1 would shift
        // row 2 to 1, and the loader's next index would then hit the wrong tile.
        _grid_unreadable.push_back(index);
        return;
    }
    gallery_model->update_icon(index, icon);
}

void GalleryTab::_on_grid_loaded()
{
    const GalleryCard* card = _cards.find(_grid_card);
    const QString name = card ? card->name : QString();
    if (_grid_loader) {
        // This is called from the loader's own signal, so the object is deleted later, when
        // control is back in the event loop. Clearing the pointer at once keeps _stop_grid_loader
        // from handling it again.
        _grid_loader->deleteLater();
        _grid_loader = nullptr;
    }
    // Files that gave no picture get no tile.
    if (!_grid_unreadable.empty()) {
        // Sorted for the binary search below. With rows 0 to 4 and unreadable 3 and 1, the list
        // becomes 1, 3 and the rows 0, 2 and 4 are kept, together with the icons they already
        // have.
        std::sort(_grid_unreadable.begin(), _grid_unreadable.end());
        QList<TileItem> kept;
        const QList<TileItem>& items = gallery_model->items();
        for (int row = 0; row < items.size(); ++row)
            if (!std::binary_search(_grid_unreadable.begin(), _grid_unreadable.end(), row))
                kept.append(items[row]);
        _grid_unreadable.clear();
        gallery_model->set_items(std::move(kept));
        if (gallery_model->rowCount() == 0)
            _show_hint(HINT_NO_THUMBS);
    }
    Q_EMIT thumbs_shown(name);
}

void GalleryTab::_on_thumb_clicked(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    const QString path = index.data(ROLE_PATH).toString();
    if (path.isEmpty())
        return;
    QImageReader reader(path);
    // Turns the picture the way its orientation data says; QImageReader ignores that data unless
    // told otherwise.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        return;
    auto* dialog = new QDialog(this);
    // Nothing keeps the pointer after this method, so the dialog has to delete itself when it is
    // closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("galleryPreview"));
    dialog->setWindowTitle(QStringLiteral("Просмотр фото"));
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel();
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    QScreen* screen = dialog->screen() ? dialog->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    // Leaves 80 pixels of the screen free each way, and at least one pixel so the scaling has a
    // valid target. With 1920x1040 available the box is 1840x960; a 600x400 picture is enlarged to
    // 1440x960, and the dialog then measures 1460x980.
    const QSize box(std::max(1, available.width() - 80), std::max(1, available.height() - 80));
    const QPixmap pixmap = QPixmap::fromImage(image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    label->setPixmap(pixmap);
    dialog->resize(pixmap.width() + 20, pixmap.height() + 20);
    // Modal for the user, without a nested event loop here.
    dialog->open();
}

// ---------------------------------------------------------------- saved galleries, deletion, expiry

void GalleryTab::_load_saved_galleries(const QString& keep)
{
    // Taken once, so the expiry check and the days shown on the cards are judged by the same
    // instant.
    const auto now = gallery_tab_services().now();
    try {
        // Runs before the records are read, so a gallery whose term has just ended is listed with
        // its flag and look. No value means the list could not be saved, which is different from
        // 0, where nothing was flagged.
        const std::optional<int> flagged = store::cleanup_expired_galleries(now);
        if (!flagged)
            core::log_line("gallery", "cleanup_expired error: не удалось сохранить galleries.json");
        else if (*flagged > 0)
            core::log_line("gallery", "cleanup_expired: " + std::to_string(*flagged));
    } catch (const std::exception& e) {
        core::log_line("gallery", std::string("cleanup_expired error: ") + e.what());
    }

    const std::vector<core::Json> records = store::load_galleries();
    // An unreadable list was kept aside by the store: said once, after the
    // tab is up.
    if (std::optional<std::string> notice = store::take_store_notice())
        QTimer::singleShot(0, this, [this, text = to_qstring(*notice)] {
            prompt::warning(this, QStringLiteral("Список галерей не прочитан"), text);
        });
    // The cards listed before a reload: a gallery listed again keeps its id,
    // its orders and its place in the selection; one made in this run and
    // not yet stored stays listed.
    GalleryCards previous = std::move(_cards);
    // A moved-from object is in an unspecified state, so the member is given a fresh empty
    // collection before it is filled again.
    _cards = GalleryCards();
    _cards.continue_after(previous);
    std::set<QString> taken;
    // Matches name, kind and record token, and leaves out cards already matched. Two older records
    // of one name therefore pair with two different earlier cards in list order, rather than both
    // taking over the first one's id and orders.
    auto previous_of = [&](const GalleryCard& loaded) -> GalleryCard* {
        for (GalleryCard& card : previous) {
            if (taken.count(card.id) || card.name != loaded.name || card.by_name != loaded.by_name)
                continue;
            if (card.record_token != loaded.record_token)
                continue;
            return &card;
        }
        return nullptr;
    };
    int last_stored_row = -1;
    {
        // One selection at the end instead of one per card.
        const QSignalBlocker blocker(gallery_list);
        for (const core::Json& record : records) {
            GalleryCard card;
            card.name = to_qstring(string_member(record, "name"));
            if (card.name.isEmpty())
                continue;
            const std::string token = string_member(record, "token");
            // A missing or invalid token makes this a record that is found by name. record_of()
            // and update_stored() later choose their path by this mark.
            card.by_name = !store::is_valid_token(token);
            card.thumbs_name = to_qstring(string_member(record, THUMBS_NAME_KEY));
            if (!token.empty()) {
                if (store::is_valid_token(token)) {
                    card.token = to_qstring(token);
                    card.record_token = card.token;
                    // The whole record is kept on the card rather than a flag, for a publication
                    // that has not been completed.
                    if (core::values::truthy(core::values::member(record, UNFINISHED_KEY)))
                        card.unfinished = record;
                } else {
                    core::log_line("gallery", "неверный токен галереи «" + to_utf8(card.name) +
                                                  "» в galleries.json: галерея показана неопубликованной");
                }
            }
            if (GalleryCard* before = previous_of(card)) {
                taken.insert(before->id);
                card.id = before->id;
                card.orders = before->orders;
                // An older record that a publication could not give its
                // token: the card keeps the one it was given.
                if (card.by_name && card.token.isEmpty() && !before->token.isEmpty()) {
                    card.token = before->token;
                    card.unfinished = before->unfinished;
                }
            }
            card.folder = to_qstring(string_member(record, "source_folder"));
            const int days = _days_left_of(record, now);
            _append_card(std::move(card), days, record);
            last_stored_row = gallery_list->count() - 1;
        }
        // Galleries created in this run and not yet published stay listed.
        for (const GalleryCard& created : previous) {
            // A card its stored record listed again is not listed twice.
            if (!created.unpublished || taken.count(created.id))
                continue;
            _append_card(created, created.days, core::Json::object());
        }
    }
    if (gallery_list->count() == 0) {
        gallery_empty_hint->show();
        return;
    }
    gallery_empty_hint->hide();
    // By default the last stored gallery is selected, not a card made in this run: with three
    // stored rows and one unpublished below them that is row 2. A kept card found by the loop
    // below overrides it.
    int row = last_stored_row >= 0 ? last_stored_row : gallery_list->count() - 1;
    // The card to keep, when still listed.
    for (int i = 0; !keep.isEmpty() && i < gallery_list->count(); ++i)
        if (gallery_list->item(i)->data(GALLERY_CARD_ROLE).toString() == keep)
            row = i;
    // Setting the row that is already current emits no signal, so the handler is called directly
    // in that case; otherwise the panels and the grid would not follow the rebuilt list.
    if (gallery_list->currentRow() == row)
        _on_gallery_selected(gallery_list->item(row), nullptr);
    else
        gallery_list->setCurrentRow(row);
}

void GalleryTab::_reload_gallery_list()
{
    // The user's gallery stays selected, with the offer the panel holds.
    const GalleryCard* current = current_card();
    // The id is copied because the pointer goes stale when the cards are rebuilt.
    const QString keep = current ? current->id : QString();
    // Read before the list is cleared: clearing moves the selection away and the panel is reset
    // with it, so texts and products not yet stored would be lost.
    const core::Json typed{{"client_info", to_utf8(get_client_info())}, {"products", get_selected_products()}};
    _stop_grid_loader();
    gallery_list->clear();
    _load_saved_galleries(keep);
    // The typed offer is put back only if the same card is selected again. If it has gone, the
    // panel keeps the settings of the gallery that took its place.
    if (const GalleryCard* again = current_card(); again && !keep.isEmpty() && again->id == keep)
        _offer->_restore_gallery_settings(again, &typed);
}

void GalleryTab::_cleanup_expired_galleries_ui()
{
    // A reload under running work would change the selection and the maps
    // it reads at its end: the check waits for the work to end.
    if (work_running()) {
        // Remembered rather than dropped, for _run_waiting_expiry_check to pick up when the work
        // ends.
        _expiry_check_waiting = true;
        return;
    }
    _expiry_check_waiting = false;
    try {
        const std::optional<int> flagged = store::cleanup_expired_galleries(gallery_tab_services().now());
        if (!flagged) {
            core::log_line("gallery", "cleanup_expired timer error: не удалось сохранить galleries.json");
            return;
        }
        // With nothing newly flagged the list is left alone, so the hourly check does not disturb
        // the selection or restart the grid.
        if (*flagged <= 0)
            return;
        core::log_line("gallery", "cleanup_expired (timer): " + std::to_string(*flagged));
        _reload_gallery_list();
    } catch (const std::exception& e) {
        core::log_line("gallery", std::string("cleanup_expired timer error: ") + e.what());
    }
}

// Called after the end of each kind of work, so it tests again: when a publication ends while a
// print-run build is still going, the check goes on waiting for the build.
void GalleryTab::_run_waiting_expiry_check()
{
    if (_expiry_check_waiting && !work_running())
        _cleanup_expired_galleries_ui();
}

void GalleryTab::_on_delete_active_gallery_clicked()
{
    QListWidgetItem* asked = gallery_list->currentItem();
    if (!asked)
        return;
    const QString name = asked->data(Qt::UserRole).toString();
    // Name and id are copied before the question is shown. While that box is open the event loop
    // runs and a timer may rebuild the list, so the item behind the pointer may be gone;
    // afterwards the pointer is compared but not followed.
    const QString card_id = asked->data(GALLERY_CARD_ROLE).toString();
    if (name.isEmpty())
        return;
    // Stands in for a row whose card is not in _cards, so that the steps below can work from the
    // name.
    GalleryCard probe;
    probe.name = name;
    probe.thumbs_name = name;
    probe.by_name = true;
    // A gallery the server no longer has, or whose term is over, is no
    // longer open to clients: the question does not promise it.
    const GalleryCard* asked_card = _cards.find(card_id);
    const core::Json asked_record = record_of(asked_card ? *asked_card : probe).value_or(core::Json::object());
    const bool gone = core::values::truthy(core::values::member(asked_record, "dead")) ||
                      core::values::truthy(core::values::member(asked_record, "expired"));
    QString question = QStringLiteral("Вы точно хотите удалить активную галерею \"%1\"?\n\n"
                                      "Миниатюры, кэш заказов и данные о заказах будут удалены. Папка с исходниками и "
                                      "синхронизированные заказы в ней останутся.")
                           .arg(name);
    if (!gone)
        question += QStringLiteral(" Галерея останется доступной клиентам до окончания срока.");
    const bool yes = prompt::ask_yes_no(this, QStringLiteral("Удалить галерею"), question, false);
    if (!yes)
        return;

    // The token: the card's, else the stored record's (a dead gallery has
    // dropped it when it was selected).
    QString token;
    const GalleryCard* card = _cards.find(card_id);
    // Looked up afresh after the question and then copied, because the card leaves _cards before
    // its thumbnail name is used for the folders.
    const GalleryCard gone_card = card ? *card : probe;
    if (card)
        token = card->token;
    const std::optional<core::Json> record = record_of(gone_card);
    if (token.isEmpty() && record)
        token = to_qstring(string_member(*record, "token"));

    // The record goes first: while it stays, the gallery is listed again at
    // the next start, so it keeps its card, thumbnails and order cache.
    bool removed = true;
    // Stays true for a card that has neither a record token nor by_name: it was not stored, so
    // there is no record that could fail to go. The reason text is filled by the store, or from
    // the exception.
    std::string why;
    try {
        if (!gone_card.record_token.isEmpty())
            removed = store::remove_gallery_by_token(to_utf8(gone_card.record_token), &why);
        else if (gone_card.by_name)
            removed = store::remove_gallery(to_utf8(name), &why);
    } catch (const std::exception& e) {
        removed = false;
        why = core::files::error_text(e);
    }
    if (!removed) {
        core::log_line("delete_gallery",
                       "remove_gallery: не удалось сохранить galleries.json, галерея оставлена: " + to_utf8(name));
        prompt::warning(this, QStringLiteral("Галерея не удалена"),
                        QStringLiteral("Галерея \"%1\" не удалена: не удалось сохранить список галерей "
                                       "(galleries.json). Её миниатюры и кэш заказов оставлены.")
                            .arg(name),
                        why.empty() ? QString() : QStringLiteral("Причина: %1").arg(to_qstring(why)));
        return;
    }

    // Removes the entry that card points to, which is why that pointer is cleared next and
    // gone_card serves from here on. It also keeps the deleted gallery itself out of the sharing
    // test below.
    _cards.remove(card_id);
    card = nullptr;
    // Thumbnails another card still shows (an older list of one name) stay.
    const bool thumbs_shared = std::any_of(_cards.begin(), _cards.end(), [&](const GalleryCard& other) {
        return other.thumbs_name == gone_card.thumbs_name;
    });

    if (!token.isEmpty()) {
        if (store::is_valid_token(to_utf8(token))) {
            try {
                gc::clear_orders_cache(to_utf8(token));
            } catch (const std::exception& e) {
                core::log_line("delete_gallery", std::string("clear_orders_cache: ") + e.what());
            }
        }
    }
    const store::DeletedGalleryFolders folders = store::deleted_gallery_folders(
        thumbs_shared ? std::string() : gc::thumbs_folder_name(to_utf8(gone_card.thumbs_name)), to_utf8(token));

    // The folders go on the disk pool, after any thumbnail run still
    // writing into this gallery's folder.
    jobs::Job thumbs;
    // The run is told to stop and its job handle is kept. The wait for it takes place in the
    // removal job, so the interface does not stand still, and no thumbnail is written after the
    // folder was removed.
    if (ThumbsWorker* worker = _running_thumbs_worker(gone_card.thumbs_name)) {
        worker->stop();
        thumbs = worker->job();
    }
    // Finished removals are swept out whenever a new one is added, so the list does not grow with
    // each deletion and _stop_workers has only recent jobs to wait for.
    _removal_jobs.erase(
        std::remove_if(_removal_jobs.begin(), _removal_jobs.end(), [](const jobs::Job& job) { return !job.running(); }),
        _removal_jobs.end());
    // Holds its data by value, since the card is gone by the time it runs. gallery_deleted is
    // emitted even when the folders could not be removed, because the gallery has left the list
    // and the store either way.
    _removal_jobs.push_back(jobs::run(
        this, jobs::Pool::disk,
        [thumbs, folders](const jobs::Context&) mutable {
            thumbs.wait();
            store::remove_deleted_gallery_folders(folders);
        },
        [this, name](jobs::Result<jobs::Void> result) {
            if (!result.ok())
                core::log_line("delete_gallery", "rmtree: " + to_utf8(result.error_text()));
            Q_EMIT gallery_deleted(name);
        }));

    // The row asked about goes, even when the selection moved meanwhile.
    int row = -1;
    for (int i = 0; i < gallery_list->count(); ++i) {
        if (gallery_list->item(i) == asked) {
            row = i;
            break;
        }
    }
    // The item was not found, so the list was rebuilt while the question was open. The card keeps
    // its id through a reload, and its new row is found by that.
    if (row < 0) {
        for (int i = 0; i < gallery_list->count(); ++i) {
            if (gallery_list->item(i)->data(GALLERY_CARD_ROLE).toString() == card_id) {
                row = i;
                break;
            }
        }
    }
    if (row >= 0) {
        // The neighbour above becomes current (the one below for the first
        // row) before the row goes, so the selection runs once, for it.
        if (gallery_list->currentRow() == row && gallery_list->count() > 1)
            gallery_list->setCurrentRow(row > 0 ? row - 1 : row + 1);
        // takeItem hands the item over to the caller, so it has to be deleted here.
        delete gallery_list->takeItem(row);
    }
    gallery_empty_hint->setVisible(gallery_list->count() == 0);
    btn_delete_active->setEnabled(gallery_list->currentItem() != nullptr);
    core::log_line("delete_gallery", "removed: " + to_utf8(name));
}

// ---------------------------------------------------------------- closing

void GalleryTab::closeEvent(QCloseEvent* event)
{
    // Serves the case where the tab is a window of its own; inside another window the same check
    // is made by eventFilter. A close that goes through also stops the timers, so no new poll or
    // expiry check begins behind it.
    if (_hold_close_for_work()) {
        event->ignore();
        return;
    }
    _stop_timers();
    QWidget::closeEvent(event);
}

bool GalleryTab::_hold_close_for_work()
{
    // A step that waits on the network is stopped first; the window closes
    // once it has ended (its box shown).
    if (!_publishing && !_offer->media_running() && !_orders->build_running())
        return false;
    // A second attempt to close while the first is waiting adds no further connections; it only
    // asks the work to stop again.
    if (!_close_waiting) {
        _close_waiting = true;
        core::log_line("gallery", "закрытие окна: работа останавливается");
        const auto close_after = [this] {
            // Each end arrives separately, so all three kinds are tested again: if a publication
            // and a media call were both running, the first to end finds the other still busy and
            // leaves the closing to it.
            if (!_close_waiting || _publishing || _offer->media_running() || _orders->build_running())
                return;
            _close_waiting = false;
            QWidget* top = window();
            // Sent through the event loop, so the window closes after the current handler has
            // returned. The window is the context, which drops the call if it has been deleted by
            // then.
            QTimer::singleShot(0, top, [top] { top->close(); });
        };
        connect(this, &GalleryTab::publication_finished, this, close_after, Qt::QueuedConnection);
        connect(this, &GalleryTab::media_finished, this, close_after, Qt::QueuedConnection);
        connect(this, &GalleryTab::idml_build_finished, this, close_after, Qt::QueuedConnection);
    }
    // Comes after the connections are made, so that work which ends at once is still noticed and
    // the window does not stay open.
    request_stop();
    return true;
}

bool GalleryTab::event(QEvent* event)
{
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
        _watch_window();
    // A new theme (the application's style sheet) gives the cards its colours.
    if (event->type() == QEvent::StyleChange && gallery_list) {
        // The list test above is needed because a style change can arrive before _build_ui has
        // made it. The state is recovered from the text stored on each card, anything unknown
        // counting as normal, and the card is measured again as a new theme may change its fonts.
        for (int row = 0; row < gallery_list->count(); ++row) {
            QWidget* card = gallery_list->itemWidget(gallery_list->item(row));
            if (!card)
                continue;
            const QString state = card->property("cardState").toString();
            _style_card(card, state == card_state_text(CardState::dead)        ? CardState::dead
                              : state == card_state_text(CardState::generated) ? CardState::generated
                                                                               : CardState::normal);
            _fit_card(gallery_list->item(row));
        }
    }
    return QWidget::event(event);
}

void GalleryTab::_watch_window()
{
    // The window changes when the tab is put into another parent, so this is asked again at each
    // such event. A tab that is its own window gets closeEvent directly and needs no filter.
    QWidget* top = window();
    if (top == this || top == _watched_window)
        return;
    // Taken off the former window, or closing that one would still be held back by this tab's
    // work.
    if (_watched_window)
        _watched_window->removeEventFilter(this);
    _watched_window = top;
    top->installEventFilter(this);
}

bool GalleryTab::eventFilter(QObject* watched, QEvent* event)
{
    // Qt sends the close to the window only: the tab follows its window.
    if (watched == _watched_window && event->type() == QEvent::Close) {
        if (_hold_close_for_work()) {
            // Both steps are needed: ignoring tells Qt that the close was refused, and returning
            // true keeps the event from the window's own handler, which could accept it again.
            event->ignore();
            return true;
        }
        _stop_timers();
    }
    return QWidget::eventFilter(watched, event);
}

// May run more than once, from a close and then from the destructor; stopping a stopped timer
// changes nothing.
void GalleryTab::_stop_timers()
{
    if (_orders_timer)
        _orders_timer->stop();
    if (_cleanup_timer)
        _cleanup_timer->stop();
}

} // namespace ui
