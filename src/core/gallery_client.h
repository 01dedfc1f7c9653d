#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QFont>
#include <QImage>

#include "core/file_names.h"
#include "core/json_io.h"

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
inline constexpr int WATERMARK_ANGLE = 30;     // degrees, counter-clockwise
inline constexpr int WATERMARK_OPACITY = 51;   // alpha of the text, out of 255
inline constexpr int WATERMARK_FONT_SIZE = 22; // pixels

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
    HttpError(long status, const std::string& message) : RequestError(message), status_(status) {}
    long status() const { return status_; }

private:
    long status_ = 0;
};

// A publication that failed after the gallery was created: carries the create
// answer (token, url, expires_at) so that the caller keeps the token and a
// retry passes it back to publish_gallery, which then updates the gallery
// instead of creating a second one. what() is the cause's text.
class PublishError final : public RequestError {
public:
    PublishError(const std::string& message, Json create_answer)
        : RequestError(message), create_answer_(std::move(create_answer))
    {}
    const Json& create_answer() const { return create_answer_; }

private:
    Json create_answer_;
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
    const std::atomic_bool* cancel = nullptr;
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
void _s3_put_file(const std::string& upload_url, const std::string& data, const CallOptions& options = {});

// --- thumbnails -----------------------------------------------------------

struct Thumbnail {
    std::string bytes; // JPEG
    int width = 0;
    int height = 0;
};

// One photo as an upright JPEG fitting a `max_size` square (see
// core::images::thumbnail_file). Throws core::images::ImageError.
Thumbnail generate_thumbnail(const std::filesystem::path& src, int max_size = THUMBNAIL_MAX);

// The gallery's cache folder name: trimmed, every character that is neither a
// letter or digit of any script, "_" nor "-" made "_", at most 50
// characters, "gallery" when empty.
std::string thumbs_folder_name(const std::string& gallery_name);
// "thumbs/<folder name>" of the account folder, created when missing.
std::filesystem::path get_thumbs_dir(const Identity& identity, const std::string& gallery_name);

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
// they are; an answer without a valid token is a RequestError; any failure
// after it is a PublishError carrying the create answer.
Json publish_gallery(const Identity& identity, const Json& data, const std::filesystem::path& source_folder,
                     const ProgressCb& progress_cb = {}, const CallOptions& options = {},
                     const std::optional<Json>& created = std::nullopt);

// --- covers and vignette --------------------------------------------------

// Sends 700 px previews with kind "covers" under "<stem>.jpg"; names already
// used in this call get "_2", "_3", ... before ".jpg". Returns {"status",
// "token", "covers" (keys), "files" (names), "storage"}.
Json upload_covers(const std::string& token, const std::vector<std::filesystem::path>& files,
                   const ProgressCb& progress_cb = {}, const CallOptions& options = {});

// Sends an 1800 px preview of a JPEG or PNG file with kind "vignette"; the
// key must lie under "<token>/vignette/". Returns {"status", "token",
// "vignette", "filename", "source_path", "folder", "storage"}.
Json upload_vignette(const std::string& token, const std::filesystem::path& src_path,
                     const ProgressCb& progress_cb = {}, const CallOptions& options = {});

// --- watermark ------------------------------------------------------------

struct WatermarkResult {
    int processed = 0;                // thumbnails marked and stored back
    int total = 0;                    // photos the server listed
    std::vector<std::string> skipped; // photos with neither a local thumbnail nor a source
};

// Marks every photo of the gallery (the server's list) with `text` (trimmed;
// empty gives 0 at once, without a request) and stores it back in the
// thumbnail's place. The mark is drawn on the unmarked local thumbnail
// (made from the photo in `source_folder` and kept in the cache when
// missing), never on the stored copy, so a second run replaces the first.
WatermarkResult apply_watermark(const Identity& identity, const std::string& token, const std::string& gallery_name,
                                const std::filesystem::path& source_folder, const std::string& text,
                                const ProgressCb& progress_cb = {}, const CallOptions& options = {});

// A copy of `img` (any format) as RGB with the text grid drawn over it at
// WATERMARK_ANGLE: white at WATERMARK_OPACITY with a 1 px black outline at half
// that. Needs a QGuiApplication (fonts); throws std::runtime_error without one.
QImage apply_watermark_to_image(const QImage& img, const std::string& text);

// Horizontal and vertical steps of the grid for a text of the given size.
std::pair<int, int> _watermark_steps(int text_width, int text_height);

// The first font file of the candidates that loads (Arial on Windows, DejaVu
// Sans), at `size` pixels; else DejaVu Sans from the system, else the
// application font, at `size` pixels.
QFont _load_watermark_font(int size);

} // namespace core::gallery_client
