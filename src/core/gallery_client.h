#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QFont>
#include <QImage>

#include "core/file_names.h"
#include "core/http.h"
#include "core/json_io.h"
#include "core/stop_flag.h"
#include "core/watermark.h"

// The gallery service: creating and updating a gallery on the lab server,
// pre-signed uploads to its object storage, the local thumbnail cache
// "thumbs/<folder>/<stem>.jpg" of the account folder, publishing, covers,
// the vignette preview and the watermark.
//
// Every network or image call blocks and belongs on a worker thread (the
// galleries tab runs it through ui::jobs); it takes a cancel flag, checked
// between photos and inside each request, and raises
// core::http::CancelledError when it is set. Nothing here reads or writes the
// client record or the gallery store: the identity is read on the interface
// thread as an action starts (client_identity) and passed in, and the caller
// stores what a call returns.
//
// Failures of the server or the storage are RequestError (HttpError for an
// answer status of 400 or more). Their texts show addresses cut to scheme,
// host and path, so no signature of a pre-signed address reaches a message
// box or the console; logs show tokens as their first 6 characters and "…".
namespace core::gallery_client {

inline constexpr int THUMBNAIL_MAX = 700;
inline constexpr int VIGNETTE_PREVIEW_MAX = 1800;
inline constexpr int JPEG_QUALITY = 85;
// The photo suffixes taken from a gallery's folder, compared in lower case.
inline constexpr auto IMAGE_EXTENSIONS = file_names::JPEG_SUFFIXES;
// The watermark's grid (drawn by core::watermark).
inline constexpr int WATERMARK_ANGLE = watermark::ANGLE;         // degrees, counter-clockwise
inline constexpr int WATERMARK_OPACITY = watermark::OPACITY;     // alpha of the text, out of 255
inline constexpr int WATERMARK_FONT_SIZE = watermark::FONT_SIZE; // pixels

// The lab server's base address (https, no trailing slash): the setting of
// core::http, read on each call.
std::string api_base();

class RequestError : public std::runtime_error {
public:
    explicit RequestError(const std::string& message) : std::runtime_error(message) {}
};

// An answer status of 400 or more. what() is "<status> Client Error: <reason>
// for url: <address>" (" Server Error: " from 500).
class HttpError final : public RequestError {
public:
    HttpError(long status, const std::string& message) : RequestError(message), _status(status) {}
    long status() const { return _status; }

private:
    long _status = 0;
};

// A publication that failed after the gallery was created: carries the create
// answer (token, url, expires_at) so that the caller keeps the token and a
// retry passes it back to publish_gallery, which then updates the gallery
// instead of creating a second one. what() is the cause's text.
class PublishError final : public RequestError {
public:
    PublishError(const std::string& message, Json create_answer)
        : RequestError(message), _create_answer(std::move(create_answer))
    {}
    const Json& create_answer() const { return _create_answer; }

private:
    Json _create_answer;
};

// A publication stopped while its create request was on its way: the server
// may have made the gallery (its answer never came back).
class CreationUnknownError final : public RequestError {
public:
    CreationUnknownError() : RequestError("создание галереи прервано: галерея могла быть создана на сервере") {}
};

// The signed-in photographer as the server records a gallery's author.
struct Identity {
    std::string client_id;   // the client record's client_id, trimmed
    std::string client_name; // its fio, trimmed
};

// Reads the client record (interface thread, as an action starts). A missing
// or unusable record gives both texts empty. Never throws.
Identity client_identity();

struct Timeouts {
    std::chrono::milliseconds gallery{std::chrono::seconds(30)};    // create, update, gallery fetch
    std::chrono::milliseconds upload_url{std::chrono::seconds(15)}; // pre-signed address request
    std::chrono::milliseconds storage{std::chrono::seconds(60)};    // storage PUT
};

struct CallOptions {
    core::StopFlag cancel = nullptr;
    Timeouts timeouts;
    int threads = 0; // local thumbnails made at once; 0 = one per core
};

// Called with (done, total) on the calling thread.
using ProgressCb = std::function<void(int done, int total)>;

// "abcdef…": a token as logs show it.
std::string short_token(std::string_view token);
// An address cut to scheme, host (with port) and path: no user, query or fragment.
std::string cut_url(const std::string& url);

// --- server calls ---------------------------------------------------------

// POST "/api/gallery/create" (30 s): `data`'s members in their order, then
// client_id and client_name of `identity` (overwriting members of those
// names in place). Returns the answer unchanged.
Json create_gallery(const Identity& identity, const Json& data, const CallOptions& options = {});
// PUT "/api/gallery/<token>" (30 s) with the same body. Throws RequestError
// for a token that is not valid, before anything is sent.
Json update_gallery(const Identity& identity, const std::string& token, const Json& data,
                    const CallOptions& options = {});
// POST "/api/gallery/<token>/upload-url" (15 s) with {"filename", "width"?,
// "height"?, "kind"?} (kind only when not empty). Returns the answer, which
// holds an https "upload_url" (checked) and usually a "key".
Json _get_upload_url(const std::string& token, const std::string& filename, std::optional<int> width = std::nullopt,
                     std::optional<int> height = std::nullopt, const std::string& kind = {},
                     const CallOptions& options = {});
// Bare PUT of `data` to a pre-signed https address (60 s): Host,
// Content-Length and Content-Type: image/jpeg, nothing else.
// `body_sent`, when given, is set once the whole body has gone out: a PUT
// given up after that (a stop while the storage has not answered) still
// stores the object.
void _s3_put_file(const std::string& upload_url, std::string data, const CallOptions& options = {},
                  std::atomic_bool* body_sent = nullptr);

// --- thumbnails -----------------------------------------------------------

struct Thumbnail {
    std::string bytes; // JPEG
    int width = 0;
    int height = 0;
};

// One photo as an upright JPEG fitting a `max_size` square (see
// core::images::thumbnail_file). Throws core::images::ImageError.
Thumbnail generate_thumbnail(const std::filesystem::path& src, int max_size = THUMBNAIL_MAX);

// The folder name the cache had before it told galleries apart: the name
// trimmed, every character that is neither a letter or digit of any script,
// "_" nor "-" made "_", at most 50 characters, "gallery" when empty. Two
// galleries can share it ("Лето 2024" and "Лето_2024").
std::string legacy_thumbs_folder_name(const std::string& gallery_name);
// The gallery's cache folder name: the legacy name, "_" and the first 16 hex
// digits of the SHA-256 of the trimmed name, so each gallery name of an
// account has a folder of its own.
std::string thumbs_folder_name(const std::string& gallery_name);
// "thumbs/<folder name>" of the account folder, created when missing.
std::filesystem::path get_thumbs_dir(const Identity& identity, const std::string& gallery_name);
// True when the gallery's folder holds no ".jpg" thumbnail but the folder of
// its legacy name does: a cache of an older version, which is never read (it
// may be another gallery's) and is made again from the gallery's photos.
// Makes no cache folder; false when the account folder cannot be had.
bool has_thumbs_only_under_legacy_name(const Identity& identity, const std::string& gallery_name);
// Moves the folder of the gallery's legacy name to the gallery's own name,
// over the empty folder made when it was looked for. Both are taken in the
// account's "thumbs" opened without following a link, so a link in its place
// never has folders moved behind it. Throws filesystem_error.
void take_over_legacy_thumbs(const Identity& identity, const std::string& gallery_name);

// The folder's photos: its own regular files (links to one count) whose
// suffix is ".jpg" or ".jpeg" in any case, sorted by name in code-point
// order. Names beginning with "." (resource files some systems put beside
// each photo) are left out and, when `hidden` is given, listed there.
std::vector<std::filesystem::path> select_photos(const std::filesystem::path& folder,
                                                 std::vector<std::string>* hidden = nullptr);

struct LocalThumb {
    std::filesystem::path source;
    std::filesystem::path thumb;
    int width = 0;
    int height = 0;
};

struct ThumbsRun {
    std::filesystem::path folder;     // the cache folder
    int total = 0;                    // photos selected
    std::vector<LocalThumb> made;     // thumbnails this run made and left in place, in photo order
    std::vector<std::string> skipped; // hidden names and photos that failed, in photo order
};

// Makes every photo's thumbnail again into the gallery's cache folder, on all
// cores, each written to a temporary name and renamed over "<stem>.jpg" (a cut
// run leaves no half-written thumbnail). Progress comes in photo order. A
// photo that fails is logged, counted and listed; of photos sharing a stem
// only the last one's thumbnail stays, and only it counts as made. Throws only
// when the cache folder cannot be made or the source folder listed.
ThumbsRun save_thumbs_locally(const Identity& identity, const std::string& gallery_name,
                              const std::filesystem::path& source_folder, const ProgressCb& progress_cb = {},
                              const CallOptions& options = {});

// --- publishing -----------------------------------------------------------

// Uploads one thumbnail per photo (its own file name, the thumbnail's width
// and height): the one `run` made for it when there is one, else one made
// afresh; a photo that cannot be decoded is skipped and listed. The first
// failing request ends the upload. Returns {"status": "ok", "token", "saved",
// "files", "skipped", "storage": "s3"}.
Json upload_thumbnails(const std::string& token, const std::vector<std::filesystem::path>& files, const ThumbsRun& run,
                       const ProgressCb& progress_cb = {}, const CallOptions& options = {});

// Publishes a gallery: local thumbnails, then the gallery created on the
// server (or, when `created` holds the answer of an earlier attempt that
// failed after its creation, updated under that answer's token), then the
// uploads. Progress runs through the local pass, then through the upload.
// Returns the create answer with "uploaded" (when photos were selected) and
// "skipped" (names not uploaded). Errors before the creation are thrown as
// they are; an answer without a valid token is a RequestError; any failure (a stop too)
// after it is a PublishError carrying the create answer. A stop while the
// create request is on its way waits up to 3 s more for its answer (then a
// PublishError with it, nothing more sent), else is a CreationUnknownError. Before the upload
// the progress is told (0, photos). The local
// thumbnails go to the cache of `thumbs_name` ("": the data's name). An image
// library that cannot be loaded throws images::LibraryMissingError before
// anything is made or sent.
Json publish_gallery(const Identity& identity, const Json& data, const std::filesystem::path& source_folder,
                     const ProgressCb& progress_cb = {}, const CallOptions& options = {},
                     const std::optional<Json>& created = std::nullopt, const std::string& thumbs_name = {});

// --- covers and vignette --------------------------------------------------

// Sends 700 px previews with kind "covers" under "<stem>.jpg"; names already
// used in this call get "_2", "_3", ... before ".jpg". Returns {"status",
// "token", "covers" (keys), "files" (names), "storage"}. `stored`, when
// given, gets each key as the storage takes its preview, so that a caller
// whose call failed or was stopped still knows what the storage holds (a
// preview whose whole body had gone out when the stop came counts).
Json upload_covers(const std::string& token, const std::vector<std::filesystem::path>& files,
                   const ProgressCb& progress_cb = {}, const CallOptions& options = {},
                   std::vector<std::string>* stored = nullptr);

// Sends an 1800 px preview of a JPEG or PNG file with kind "vignette"; the
// key must lie under "<token>/vignette/". Returns {"status", "token",
// "vignette", "filename", "source_path", "folder", "storage"}. `stored`, when
// given, gets the key once the storage has taken the preview, or once its
// whole body had gone out when a stop came (as upload_covers counts).
Json upload_vignette(const std::string& token, const std::filesystem::path& src_path,
                     const ProgressCb& progress_cb = {}, const CallOptions& options = {},
                     std::string* stored = nullptr);

// --- watermark ------------------------------------------------------------

struct WatermarkResult {
    int processed = 0;                // thumbnails marked and stored back
    int total = 0;                    // photos the server listed
    std::vector<std::string> marked;  // the photos marked and stored back, in the server's order
    std::vector<std::string> skipped; // photos left unmarked: neither a local thumbnail nor a usable source
    bool stopped = false;             // the stop flag ended the run: photos after `marked` were not reached
};

// A watermark run that failed after the listing: the storage holds the marks
// of `partial().marked` and the older thumbnails of the rest.
class WatermarkError final : public RequestError {
public:
    WatermarkError(const std::string& message, WatermarkResult partial)
        : RequestError(message), _partial(std::move(partial))
    {}
    const WatermarkResult& partial() const { return _partial; }

private:
    WatermarkResult _partial;
};

// Marks every photo of the gallery (the server's list) with `text` (trimmed;
// empty gives 0 at once, without a request) and stores it back in the
// thumbnail's place. The mark is drawn on an unmarked thumbnail made
// afresh from the photo in `source_folder` (and kept in the cache); the
// cached one stands in only for a photo no longer there. It is never drawn
// on the stored copy, so a second run replaces the first. The photos are
// made ready on `options.threads` threads (0: the cores less one) while the
// ready ones are sent, in the server's order.
// A failure while marking or sending is a WatermarkError with what was done
// so far; a failed listing throws as the request did. A stop is no error: the
// run returns within about a second of the flag (a stalled upload included)
// with `stopped` set and what was done so far; a photo whose mark had gone
// out whole when the stop came (the storage had not answered yet) counts as
// stored, since the storage keeps it.
WatermarkResult apply_watermark(const Identity& identity, const std::string& token, const std::string& gallery_name,
                                const std::filesystem::path& source_folder, const std::string& text,
                                const ProgressCb& progress_cb = {}, const CallOptions& options = {});

// The drawing, as core::watermark::draw, steps and load_font do it.
QImage apply_watermark_to_image(const QImage& img, const std::string& text);
std::pair<int, int> _watermark_steps(int text_width, int text_height);
QFont _load_watermark_font(int size);

// ===================================================== gallery orders
//
// The orders that clients place in a published gallery (GET
// "/api/gallery/<token>/orders"), the account's copy of the last list
// ("orders_cache/<token>/orders_cache.json" of the account folder), the order
// folders under "Заказы" beside the gallery's photos, the print-run drafts
// "Заказы/Тираж/book_<N>_<Имя>.json" and the background download of the
// clients' own photos. Fetching, copying and drafts run on the galleries
// tab's poll worker; each order's own photos download on a thread of their
// own, in a registry that the application stops at quit
// (stop_own_downloads). Console tags: "[orders_cache] ", "[sync] ",
// "[own_photos] ".

inline constexpr const char* ORDERS_CACHE_FILENAME = "orders_cache.json";
inline constexpr const char* BOOK_FILENAME = "book.json";
// The order folders' root inside the gallery's photo folder, and the print run.
inline constexpr const char* ORDERS_ROOT_DIR = "Заказы";
inline constexpr const char* TIRAGE_DIR = "Тираж";
inline constexpr const char* NO_NUMBER = "Без номера";
inline constexpr const char* NO_CUSTOMER = "Клиент";
inline constexpr const char* NO_SIZE = "Без_размера";
inline constexpr const char* NO_GROUP = "Фото";
inline constexpr int CUSTOMER_PART_CHARS = 30;

struct OrderTimeouts {
    std::chrono::milliseconds orders{std::chrono::seconds(30)};     // the order list
    std::chrono::milliseconds own_photo{std::chrono::seconds(180)}; // each wait of an own-photo download
};

// --- fetch and cache ------------------------------------------------------

// GET "/api/gallery/<token>/orders" (30 s, no headers of our own). A 404 is
// the dead answer {"token", "orders": [], "count": 0, "_dead": true}; any
// other failure throws RequestError/HttpError. Every object of a listed
// "orders" without "book" gets "book": null; anything else comes back as
// the server sent it. A token that is not valid throws before anything is sent.
Json get_orders(const std::string& token, const CallOptions& options = {}, const OrderTimeouts& timeouts = {});

// The signed-in account's cache file of the gallery, its folder created.
// Throws RequestError for a token that is not valid (before any path is
// named) and filesystem_error when the folder cannot be made.
std::filesystem::path _orders_cache_path(const std::string& token);
// Writes a shallow copy of `data` with "token" and "updated_at" (UTC, ISO
// 8601 with microseconds and "+00:00") through "orders_cache.json.tmp". A
// failed write is logged and leaves the previous file.
void save_orders_cache(const std::string& token, const Json& data);
// The stored cache, or {"token", "orders": []}.
Json load_orders_cache(const std::string& token);
// Deletes the gallery's cache file (a missing one is fine; other failures
// are logged). The folder stays.
void clear_orders_cache(const std::string& token);

// Session groups in order of first appearance, then one group per order
// without a session under "no_session:<order_id>" ("unknown" without an id);
// orders that share such a key are appended to its list. Throws
// std::invalid_argument for an element that is not an object.
using OrderGroups = std::vector<std::pair<std::string, std::vector<Json>>>;
OrderGroups group_orders_by_session(const std::vector<Json>& orders);

// --- the one naming rule of the order folders -----------------------------
// Used by the copying below and by the galleries tab, which finds an order's
// folder by deriving its name again.

// `value` with each run of white space made "_", each of < > : / \ | ? * "
// made "_", then spaces, dots and underscores cut from both ends; `fallback`
// when nothing is left.
std::string _sanitize_part(std::string_view value, std::string_view fallback = {});
// The order's "<N>": a whole number in decimal (12, "012" and 12.9 give
// "12"), "Без номера" when absent or null, else its text through
// _sanitize_part with the fallback "Без номера".
std::string order_number_str(const Json& order);
// The order's "<Имя>": customer_name trimmed, the nine characters made "_",
// white-space runs made "_", the first 30 characters, spaces, dots and
// underscores cut from both ends; "Клиент" when nothing is left.
std::string safe_name(const Json& order);
// "book", "photo", "canvas" from item_type, else from product_group
// ("фотокниг", "холст", "фото"/"сувенир"/"магнит"); nothing otherwise.
std::optional<std::string> _item_kind(const Json& item);
// The kind an item is placed as: _item_kind, else the order's product_type
// (trimmed, lower-cased) when that is one of the three kinds.
std::optional<std::string> _pos_kind(const Json& item, const Json& order);
// "Книги", "Фото", "Холсты" for the three kinds; "" for anything else.
std::string kind_folder(std::string_view kind);
// The file names of an item's "filename" (";"-separated, trimmed, empty
// pieces dropped, order and repeats kept).
std::vector<std::string> _split_filenames(std::string_view fn);
// "<N>_<Имя>": the folder of an order's photos or canvases.
std::string order_folder_name(const Json& order);
// "<N>_<Имя>_<Размер>_<Кол>шт" (without "_<Размер>" when the item has no
// size): the folder of a photobook item.
std::string book_folder_name(const Json& order, const Json& item);
// The format sub-folder of a photo ("<Тип>_<Размер>") or canvas ("<Размер>") item.
std::string format_folder_name(std::string_view kind, const Json& item);
// "Заказы/<Книги|Фото|Холсты>/<folder>" of an item inside `source_folder`
// (not created); nothing for an item without a kind or whose names fail
// the path check.
std::optional<std::filesystem::path> _book_folder(const std::filesystem::path& source_folder, std::string_view kind,
                                                  const Json& order, const Json& item);
// True for a name that may stand for one component below "Заказы": not
// empty, not "." or "..", no "/", "\", control character or NUL.
bool is_safe_component(std::string_view name);
// `source_folder`/"Заказы"/parts..., each part checked with
// is_safe_component; nothing when one fails.
std::optional<std::filesystem::path> orders_path(const std::filesystem::path& source_folder,
                                                 const std::vector<std::string>& parts);
// The last part of a name after "/" or "\".
std::string base_name(std::string_view name);

// Whether an order's "order_id" is an id the copier takes: a text, not empty,
// without white space at its ends or control characters. An order with
// another value (a number, null, a blank text) is unreadable: it is not
// copied and no draft or folder is made for it.
bool is_valid_order_id(const Json& id);

// --- copying an order into its folders -----------------------------------

struct SyncResult {
    // The order's folder (the first item's), "Заказы/Тираж" for a book
    // without items, or nothing when nothing was made (the tab then tries
    // the order again at its next poll).
    std::optional<std::filesystem::path> folder;
    // Names not found or not copied ("<name> (<reason>)"); the tab keeps
    // an order with any of them open.
    std::vector<std::string> missing;
    int copied = 0;   // files copied now
    int in_place = 0; // files already there with the source's size and time
    std::uintmax_t bytes_copied = 0;
    std::optional<std::filesystem::path> draft; // the print-run draft written
    // Why an order with a book is not complete although its photos are: its
    // draft could not be written (Russian, for the user); empty otherwise.
    std::string problem;
    // The item folders that could not be made, each once, as
    // "«Заказы/Фото/15_Анна/Фото_10x15»: <reason>"; their photos are in no
    // other list. The tab keeps an order with any of them open.
    std::vector<std::string> not_made;
    // What the user can do about `problem`, `not_made` and `missing` (a file
    // or a link to move aside, a folder to make writable, photos to put back),
    // each once, in the order met.
    std::vector<std::string> hints;
    // The stop flag cut the copy short: `folder` is then empty (the order is
    // tried again) and the files not reached are in neither count.
    bool stopped = false;
};

// Copies the photos that the order's items name from the gallery's folder
// (found directly, else through a name index of the tree that prefers files
// outside "Заказы") into the order folders, writes the order's book draft
// and starts the download of its own photos into the photobook's folder.
// The draft and the photobook folders of an order share one ending
// (tirage_draft_suffix): a photobook folder is marked with the order id
// (".order_id" inside it), and when the draft's or a folder's name is
// another order's, the next free ending is taken for both. `gallery_orders`
// (the gallery's whole list) tells whose a draft of an older version,
// which carries no id, is. An item whose folder cannot be made is not
// copied and is listed in `not_made` with the reason. Leftovers of interrupted own-photo downloads are
// removed first (remove_own_photo_leftovers). Nothing is done for an order
// without a valid id (is_valid_order_id).
// Only writes inside "<source_folder>/Заказы". Throws for field values of
// unexpected types and when a download thread cannot be started. `stop` is
// read before each file and each step of a file's copy (the file being
// copied is left out: its temporary copy goes) and while the tree is indexed.
SyncResult sync_order_photos(const Json& order, const std::filesystem::path& source_folder, StopFlag stop = nullptr,
                             const std::vector<Json>& gallery_orders = {});

// --- one gallery's walk of the order poll ------------------------------------

// What the walk did with one order.
struct OrderOutcome {
    enum class State {
        processed,  // every photo copied (and its own photos, when it has any, downloaded)
        pending,    // left open: `reason` says why (the copy's error, the photos not copied) and what to do
        own_busy,   // copied; its own photos are still downloading
        own_failed, // copied; its own photos did not download (`reason`; tried again at the next walk)
    };
    std::string id;
    Json entry; // the order as the server listed it
    State state = State::processed;
    std::string reason; // Russian, for the user
};
struct OrdersCopy {
    std::vector<OrderOutcome> outcomes; // in the walk's order
    std::uintmax_t bytes_copied = 0;
    bool stopped = false; // the stop flag ended the walk; later orders are not in `outcomes`
};

// Copies one gallery's new orders (`orders`: the gallery's whole list, its
// objects only) into their folders under `folder`, group by group
// (group_orders_by_session): a group whose orders are all in `processed` is
// passed over, and so is each order of it in `processed`; an order without a
// valid id is told in the console and left out. An order whose copy throws is
// pending with "Ошибка копирования: <reason>" and does not hold up the
// others. Blocking; `stop` is read before each order and inside its copy.
// `neighbours`: the orders of the other galleries whose folder is `folder`
// (not copied here): their drafts and book folders share its names, so they
// too tell whose a draft of an older version is.
OrdersCopy copy_orders(const std::vector<Json>& orders, const std::filesystem::path& folder,
                       const std::set<std::string>& processed, StopFlag stop = nullptr,
                       const std::vector<Json>& neighbours = {});

// --- one gallery's poll ---------------------------------------------------

// One gallery's poll as its job returns it.
struct GalleryPoll {
    bool dead = false;                  // the server no longer has the gallery (its 404); nothing else was done
    Json orders = Json::array();        // the listed orders, as stored in the cache
    bool folder_known = false;          // a gallery folder was given
    bool folder_exists = false;         // and it is a folder (else nothing was copied)
    std::vector<OrderOutcome> outcomes; // of the walk (copy_orders)
    std::uintmax_t bytes_copied = 0;
};

// One gallery's poll: fetches its orders (get_orders), stores the list in
// its cache (save_orders_cache) and, when `folder` is given and is a folder,
// walks the orders into it (copy_orders). A dead answer comes back as `dead`
// with the cache left as it was (the caller clears it). `neighbours`: the
// other galleries of the same folder, token and orders ({"orders": [...]})
// as last fetched; a null list is read from that gallery's stored cache (an
// unreadable one, or a token that is not valid, adds nothing). Throws what
// get_orders throws, and RequestError for an answer that is not a JSON
// object; the cache and the folder are then untouched. Blocking; the walk
// reads `options.cancel`.
GalleryPoll poll_gallery(const std::string& token, const std::filesystem::path& folder,
                         const std::set<std::string>& processed,
                         const std::vector<std::pair<std::string, Json>>& neighbours = {},
                         const CallOptions& options = {}, const OrderTimeouts& timeouts = {});

// An order's id as text ("" when it is missing, null or an empty text).
std::string order_id_text(const Json& order);
// An order number or other key as the console and the orders list write it:
// text as it is, whole numbers in decimal, floats in their shortest form
// (".0" when whole), True/False, None for null, else compact JSON.
std::string order_key_text(const Json& key);
// "• a\n• b" of the first 10 names, then "\n…" when there are more.
std::string listed_names(const std::vector<std::string>& names);

// --- book drafts ------------------------------------------------------------

// Placeholder names that name no photo (compared lower-cased).
bool _is_placeholder_name(std::string_view name);
// The draft's content: the order's book (every "absPath" dropped), then
// "customer" {name, phone}, "comment" and "order_id"; an order-level
// own_photos list goes in when the book carries none.
Json _book_with_customer(const Json& order);
// The photo names the order's book uses, each once: cover slots, then spreads.
std::vector<std::string> _collect_book_filenames(const Json& order);
// Writes "Заказы/Тираж/book_<N>_<Имя>.json", keeping the local paths of its
// previous content. When that name (or the photobook folder of the same
// ending) is another order's, the next free one of "..._<8 characters of the
// order id>.json", "..._<order id>.json", "..._<order id>_2.json", ... is
// taken; a name holding this order's draft is used again, and this order's
// draft under a name it can no longer use goes once the new one is written.
// A draft of an older version (no "order_id") is claimed and stamped with the
// order's id only when its content is this order's (the same customer,
// comment and photo names), without its local paths when another order of
// `gallery_orders` matches it too; any other older draft is passed over,
// since it may be the book of an order whose gallery's list is no longer
// known. An older draft of the order under a name the order leaves goes like
// its own. The path, or nothing on failure (`error`, when given, then gets
// the Russian reason, and `hint`, when given and known, what the user can do
// about it).
std::optional<std::filesystem::path>
save_order_book_to_tirage(const Json& order, const std::filesystem::path& source_folder,
                          const std::string& order_number_str, const std::string& safe_name,
                          std::string* error = nullptr, const std::vector<Json>& gallery_orders = {},
                          std::string* hint = nullptr);
// What the order's draft name and photobook folders (written, or about to be)
// add to "book_<N>_<Имя>" and book_folder_name: "" for those names
// themselves, else "_<...>".
std::string tirage_draft_suffix(const Json& order, const std::filesystem::path& source_folder,
                                const std::vector<Json>& gallery_orders = {});
// The photobook folder of the order's item as the copier names it (its
// ending included); not created. Nothing for an order without a valid id or
// when every name is another order's.
std::optional<std::filesystem::path> order_book_folder(const Json& order, const Json& item,
                                                       const std::filesystem::path& source_folder,
                                                       const std::vector<Json>& gallery_orders = {});
// The same content as "book.json" in `order_dir` (no lock, no earlier paths).
std::optional<std::filesystem::path> save_order_book(const Json& order, const std::filesystem::path& order_dir);

// --- local photo paths in drafts ------------------------------------------

using PathMap = std::map<std::string, std::string>;
// name -> absPath of every frame and cover slot that carries both.
PathMap _collect_book_abs_paths(const Json& book);
// Sets "absPath" on every frame and slot whose name is in `paths`, under the
// draft lock; the number of frames set (0: nothing written).
int _patch_book_abs_paths(const std::optional<std::filesystem::path>& book_path, const PathMap& paths);
// Own photos named in the print run's drafts whose path is missing or names
// no existing regular file, each once.
std::vector<std::string> tirage_own_photos_missing(const std::filesystem::path& tirage_dir);

// A print-run draft as the check for doubled books reads it: its file name
// and the order id it carries ("" for a draft of an older version, which
// carries none, and for one that cannot be read).
struct TirageDraft {
    std::string file;
    std::string order_id;
};
// The drafts `files` (the print run's book files) with the id each carries,
// in the order given. Blocking (reads each file).
std::vector<TirageDraft> read_tirage_drafts(const std::vector<std::filesystem::path>& files);
// An order of the gallery whose book the print run lays out more than once:
// besides its own draft (carrying its id) a draft under one of its names
// (book_<N>_<Имя> and its endings, name_suffixes) carries no id, an older
// version's draft kept since its content is not the order's any more; or
// two drafts carry its id. File names, each list in the order of `drafts`.
struct DoubledOrder {
    std::string order_id;
    Json order_number;              // as the order lists it
    std::string customer_name;      // as the order lists it
    std::vector<std::string> own;   // the drafts carrying the order's id
    std::vector<std::string> older; // the drafts of its names without an id
};
// The orders of `orders` (the gallery's list) with a book and a valid id
// that `drafts` hold more than once, in the list's order. Pure.
std::vector<DoubledOrder> orders_with_two_drafts(const std::vector<Json>& orders,
                                                 const std::vector<TirageDraft>& drafts);

// --- own-photo downloads --------------------------------------------------

// The order's own photos: its "own_photos" when a non-empty list, else its
// book's; an empty list otherwise.
Json own_photo_list(const Json& order);
// Starts the download of the order's own photos into `dest_dir` on a thread
// of the registry, unless they are complete or already downloading. A photo
// counts as there only as a non-empty file that begins like an image; it is
// taken only from a 2xx answer with such a body of at most the size cap,
// transferred into a temporary file of its own in the folder above
// `dest_dir` (no order file has its name) and then renamed into place.
void _start_own_photo_download(const Json& order, const std::filesystem::path& dest_dir,
                               const std::optional<std::filesystem::path>& book_path);
// Whether every own photo is in `dest_dir` and the draft (when the order has
// one: `book_path` given) records an existing file for each one it uses.
bool _own_photos_ready(const Json& photos, const std::filesystem::path& dest_dir,
                       const std::optional<std::filesystem::path>& book_path);
// Removes the temporary files that interrupted own-photo downloads of this
// program left in "<source_folder>/Заказы/Книги" (regular files named
// ".own_photo_" and six letters or digits, with or without ".part"; links
// and folders are left alone), except those of transfers under way. Run at
// the start of each sync_order_photos. The number removed.
int remove_own_photo_leftovers(const std::filesystem::path& source_folder);
// Order keys downloading now (sorted); whether one ended incomplete.
std::vector<std::string> pending_own_downloads();
bool own_downloads_failed(const std::string& order_id);
bool has_pending_own_downloads();
// At quit: every transfer is cancelled and the threads joined (they see the
// flag within about a second). True when all ended within `wait`.
bool stop_own_downloads(std::chrono::milliseconds wait = std::chrono::seconds(2));
// Tests: the time-out of each own-photo transfer (180 s by default), the
// size cap of one own photo (512 MiB by default; 0 restores it), the
// registry emptied (after stop_own_downloads; the cap restored too).
void _set_own_download_timeout(std::chrono::milliseconds timeout);
void _set_own_photo_max_bytes(std::uintmax_t bytes);
void _reset_own_downloads();

// Shared by the module's two source files.
namespace detail {
// Every address inside a text cut to scheme, host and path (or as `shown`
// gives it).
std::string scrub_addresses(const std::string& text, std::string (*shown)(const std::string&) = nullptr);
// Throws RequestError for a token that is not valid.
void require_token(const std::string& token);
// The lab's address of a gallery, its token percent-encoded.
std::string gallery_url(const std::string& token);
// One exchange: transport failures become RequestError, statuses of 400 or
// more HttpError, addresses cut; a cancel stays http::CancelledError.
http::Response exchange(const http::Request& request);
} // namespace detail

} // namespace core::gallery_client
