/*
 * Publishes a photo folder as a gallery: makes JPEG thumbnails on several threads, creates or
 * updates the gallery on the server, then asks the server for one upload address per picture and
 * puts the bytes there. Requests pass through exchange, which turns failures into errors whose
 * addresses are cut, while a cancel keeps its own exception type. publish_gallery runs the steps
 * in a fixed order: local thumbnails first, then the gallery record, then the uploads, so that a
 * folder that cannot be read leaves nothing on the server. Covers, the vignette and watermarked
 * thumbnails reuse the same two calls, _get_upload_url and _s3_put_file. Where an operation can
 * end halfway, what has been stored so far goes back to the caller through the exception, an out
 * parameter or a partial result.
 */
#include "core/gallery_client.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <QCryptographicHash>
#include <QString>
#include <QTemporaryFile>
#include <QUrl>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/http.h"
#include "core/images.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "core/workers.h"

namespace core::gallery_client {

namespace fs = std::filesystem;

namespace detail {

// Every address inside a text, cut to scheme, host and path.
std::string scrub_addresses(const std::string& text, std::string (*shown)(const std::string&))
{
    // A match ends at white space, a quote or an angle bracket, so an address quoted inside an
    // error text is taken without its quotes. The expression is compiled once, on first use.
    static const std::regex address(R"(https?://[^\s'"<>]+)", std::regex::icase);
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), address);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out.append(text, last, static_cast<std::size_t>(it->position()) - last);
        out += shown ? shown(it->str()) : cut_url(it->str());
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    // The rest after the last match. Without a match `last` is still 0 and the text comes back
    // whole.
    out.append(text, last, std::string::npos);
    return out;
}

// Stops a bad token before any request or path is built from it. The functions here that take a
// token call it first; apply_watermark does so after its check for a blank label.
void require_token(const std::string& token)
{
    if (!galleries_store::is_valid_token(token))
        throw RequestError("Недопустимый токен галереи");
}

std::string gallery_url(const std::string& token)
{
    return api_base() + "/api/gallery/" + http::percent_encode(token);
}

// One exchange; transport failures and error statuses become RequestError
// and HttpError with the address cut. A cancel stays http::CancelledError.
http::Response exchange(const http::Request& request)
{
    http::Response response;
    try {
        response = http::perform(request);
    } catch (const http::CancelledError&) {
        // This handler stands before the one for http::Error so that a cancel cannot be reported
        // as a failed request: callers tell a stop from an error by the exception type alone.
        throw;
    } catch (const http::Error& e) {
        // The transport's message may itself quote the address, so the message is scrubbed as well
        // as the address added at its end.
        throw RequestError(scrub_addresses(e.what()) + " for url: " + cut_url(request.url));
    }
    // Statuses below 400 go back to the caller as they are. 404 with the reason "Not Found" reads
    // "404 Client Error: Not Found for url: ...", and 500 and above read "Server Error". HttpError
    // keeps the number, so callers need not parse the text.
    if (response.status >= 400) {
        const char* kind = response.status < 500 ? " Client Error: " : " Server Error: ";
        throw HttpError(response.status, std::to_string(response.status) + kind + scrub_addresses(response.reason) +
                                             " for url: " + cut_url(request.url));
    }
    return response;
}

} // namespace detail

using detail::exchange;
using detail::gallery_url;
using detail::require_token;
using detail::scrub_addresses;

namespace {

constexpr const char* TAG = "gallery_client";
constexpr const char* THUMBS_TAG = "thumbs";
constexpr unsigned THUMBS_DIR_MODE = 0700;
// Counted in code points, not bytes: a Cyrillic letter takes two bytes in UTF-8 but counts once.
constexpr int THUMBS_FOLDER_CHARS = 50;
// Hexadecimal digits, so 16 of them keep 64 bits of the digest.
constexpr qsizetype THUMBS_DIGEST_CHARS = 16;

std::string trim(std::string_view text)
{
    return file_names::trim_unicode_space(text);
}

std::string name_of(const fs::path& path)
{
    return files::to_utf8(path.filename());
}

// Turns the caller's flag into the same exception an interrupted request raises, so a stop between
// two requests and a stop during one are handled in one place.
void check_cancel(const CallOptions& options)
{
    if (core::stop_requested(options.cancel))
        throw http::CancelledError();
}

bool is_https(std::string_view url)
{
    return file_names::lower_ascii(url.substr(0, 8)) == "https://";
}

// Sends one request and parses the answer. A null `body` sends neither a body nor a Content-Type,
// as for the GET in apply_watermark. Any JSON value is accepted as an answer, so the caller must
// check its shape. `may_repeat` stays false unless the caller knows that sending the request twice
// does no harm.
Json json_exchange(http::Method method, const std::string& url, const Json* body, std::chrono::milliseconds timeout,
                   const CallOptions& options, bool may_repeat = false)
{
    check_cancel(options);
    http::Request request;
    request.method = method;
    request.url = url;
    request.may_repeat = may_repeat;
    request.options.timeout = timeout;
    request.options.cancel = options.cancel;
    if (body) {
        request.body = dump_compact(*body);
        request.options.headers.emplace_back("Content-Type", "application/json");
    }
    const http::Response response = exchange(request);
    std::optional<Json> answer = parse_json(response.body);
    if (!answer)
        throw RequestError("ответ сервера не JSON for url: " + cut_url(url));
    return std::move(*answer);
}

// The identity is written after `data` is copied, so it wins over members of the same names in
// `data`. Data that is not an object is dropped and the body then holds the identity alone.
Json record_body(const Identity& identity, const Json& data)
{
    Json body = data.is_object() ? data : Json::object();
    body["client_id"] = identity.client_id;
    body["client_name"] = identity.client_name;
    return body;
}

// The upload address of an answer: present, text, https.
std::string upload_url_of(const Json& answer)
{
    const Json& url = values::member(answer, "upload_url");
    if (!url.is_string() || url.get<std::string>().empty())
        throw RequestError("в ответе сервера нет адреса загрузки (upload_url)");
    return url.get<std::string>();
}

// The bytes written under a temporary name in the target's folder, then
// renamed over the target; nothing is left behind on failure.
void write_replacing(const fs::path& target, const std::string& bytes)
{
    // The temporary file lies beside the target because a rename cannot cross file systems. Its
    // name starts with a dot and ends in ".tmp", so neither select_photos nor the ".jpg" test in
    // has_thumbs_only_under_legacy_name takes a leftover for a picture.
    const QString pattern = to_qpath(target.parent_path() / ("." + name_of(target))) + QStringLiteral(".XXXXXX.tmp");
    QTemporaryFile tmp(pattern);
    if (!tmp.open())
        throw fs::filesystem_error("не удалось создать временный файл", target,
                                   std::make_error_code(std::errc::io_error));
    // Writes are buffered, so a full disk may show only in the flush; a short write and a failed
    // flush both end here, before the target is touched.
    if (tmp.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) || !tmp.flush())
        throw fs::filesystem_error("не удалось записать " + tmp.errorString().toStdString(), target,
                                   std::make_error_code(std::errc::io_error));
    tmp.close();
    // The rename replaces an existing target in one step: a reader gets the old picture or the new
    // one, not half of one.
    fs::rename(to_fs_path(tmp.fileName()), target);
    // Switched off only after the rename has succeeded. Until then an exception leaves removing
    // the temporary file to the destructor of `tmp`.
    tmp.setAutoRemove(false);
}

// The label put before an error's text in the log and in Outcome::failure. It depends on the
// dynamic type, so the exception must be passed by reference and not as a sliced copy.
std::string error_kind(const std::exception& e)
{
    if (dynamic_cast<const images::ImageError*>(&e))
        return "ImageError";
    if (dynamic_cast<const fs::filesystem_error*>(&e))
        return "OSError";
    return "Error";
}

// Only the last suffix is replaced: "a.b.jpeg" gives "a.b.jpg". Different photos can share a
// result, "a.jpeg" and "a.jpg" for one, which is why save_thumbs_locally groups photos by target
// and apply_watermark counts them.
std::string jpg_name(const fs::path& source)
{
    return files::to_utf8(source.stem()) + ".jpg";
}

} // namespace

std::string api_base()
{
    return http::lab_base_url();
}

// Log lines carry this form so that the full token does not end up in the log. A token of six
// characters or fewer would appear whole.
std::string short_token(std::string_view token)
{
    return std::string(token.substr(0, 6)) + "…";
}

std::string cut_url(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    // A text that does not parse as an address with a host is still cut at its first "?" or "#".
    // With neither, find_first_of gives npos and substr returns the whole text.
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        const auto end = url.find_first_of("?#");
        return url.substr(0, end);
    }
    return parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

// Nobody signed in, a record that is not an object and a record that cannot be read all give an
// empty identity; the last is logged too. Callers therefore test for an empty client_id rather
// than catch an error.
Identity client_identity()
{
    Identity identity;
    try {
        const std::optional<Json> record = client_config::load_client_data();
        if (!record || !record->is_object())
            return identity;
        // A value that is not truthy counts as absent and gives "". Other values are turned into
        // text and trimmed, so an id stored as a number still works.
        auto text_of = [&](const char* key) {
            const Json& value = values::member(*record, key);
            return values::truthy(value) ? trim(values::to_text(value)) : std::string();
        };
        identity.client_id = text_of("client_id");
        identity.client_name = text_of("fio");
    } catch (const std::exception& e) {
        log_error(TAG, std::string("client record unreadable: ") + e.what());
        // A fresh identity rather than the one being filled, so that a failure after client_id was
        // read does not return half a record.
        return Identity{};
    }
    return identity;
}

// The request is not marked as repeatable: unlike the request for an upload address, a second
// creation could leave a second gallery behind.
Json create_gallery(const Identity& identity, const Json& data, const CallOptions& options)
{
    const Json body = record_body(identity, data);
    return json_exchange(http::Method::Post, api_base() + "/api/gallery/create", &body, options.timeouts.gallery,
                         options);
}

Json update_gallery(const Identity& identity, const std::string& token, const Json& data, const CallOptions& options)
{
    require_token(token);
    const Json body = record_body(identity, data);
    return json_exchange(http::Method::Put, gallery_url(token), &body, options.timeouts.gallery, options);
}

// Width, height and kind go into the body only when given. Photos are asked for without a kind,
// covers with "covers" and the vignette with "vignette". The whole answer is returned, not just
// the address, because upload_covers and upload_vignette also read its "key".
Json _get_upload_url(const std::string& token, const std::string& filename, std::optional<int> width,
                     std::optional<int> height, const std::string& kind, const CallOptions& options)
{
    require_token(token);
    Json body = Json::object();
    body["filename"] = filename;
    if (width)
        body["width"] = *width;
    if (height)
        body["height"] = *height;
    if (!kind.empty())
        body["kind"] = kind;
    const std::string url = gallery_url(token) + "/upload-url";
    // A second address for the same name does no harm: the request may go
    // over a kept connection.
    Json answer = json_exchange(http::Method::Post, url, &body, options.timeouts.upload_url, options, true);
    const std::string upload_url = upload_url_of(answer);
    // Refused here, before the caller starts to send a picture. Only the cut address goes into the
    // message, as the query of an upload address may be what grants the upload.
    if (!is_https(upload_url))
        throw RequestError("адрес загрузки не https: " + cut_url(upload_url));
    return answer;
}

// Takes the bytes by value, so a caller that no longer needs them can move them in. `body_sent`
// answers the one question a cancel leaves open: whether the whole body had gone out before the
// stop, in which case the storage may hold the file although no answer was seen.
void _s3_put_file(const std::string& upload_url, std::string data, const CallOptions& options,
                  std::atomic_bool* body_sent)
{
    check_cancel(options);
    if (!is_https(upload_url))
        throw RequestError("адрес загрузки не https: " + cut_url(upload_url));
    http::Request request;
    request.method = http::Method::Put;
    request.url = upload_url;
    request.bare = true;
    request.may_repeat = true; // the same bytes under the same name
    // Taken before `data` is moved into the request; afterwards its size would no longer be that
    // of the body.
    const auto size = static_cast<std::int64_t>(data.size());
    request.body = std::move(data);
    request.options.timeout = options.timeouts.storage;
    request.options.cancel = options.cancel;
    request.options.headers = {{"Content-Type", "image/jpeg"}};
    if (body_sent) {
        *body_sent = false;
        // Set once the bytes sent reach the size: with 1000 bytes, 999 leaves the flag false and
        // 1000 sets it. An empty body never sets it. The pointer is held by the callback, so the
        // caller's flag must live until the exchange ends.
        request.options.progress = [body_sent, size](std::int64_t done, std::int64_t) {
            if (size > 0 && done >= size)
                *body_sent = true;
        };
    }
    exchange(request);
}

// --------------------------------------------------------------- thumbnails

Thumbnail generate_thumbnail(const fs::path& src, int max_size)
{
    // The picture's size travels with its bytes, so that upload_thumbnails can tell the server the
    // width and height without decoding the JPEG again.
    images::Encoded encoded = images::thumbnail_file(src, max_size, JPEG_QUALITY);
    return Thumbnail{std::move(encoded.bytes), encoded.width, encoded.height};
}

// Keeps letters and digits of any script, "_" and "-", and turns each other character into "_":
// "Лето 2024" becomes "Лето_2024". The result therefore holds no path separator or dot and is
// always one plain folder name. A name that is blank after trimming gives "gallery".
std::string legacy_thumbs_folder_name(const std::string& gallery_name)
{
    const QString trimmed = QString::fromStdString(gallery_name).trimmed();
    std::u32string safe;
    // Walks code points rather than UTF-16 units, so a character outside the basic plane counts
    // once and cannot be split when the name is cut at the limit.
    for (const char32_t c : trimmed.toUcs4()) {
        if (static_cast<int>(safe.size()) == THUMBS_FOLDER_CHARS)
            break;
        safe += (QChar::isLetterOrNumber(c) || c == U'_' || c == U'-') ? c : U'_';
    }
    if (safe.empty())
        return "gallery";
    return QString::fromUcs4(safe.data(), static_cast<qsizetype>(safe.size())).toStdString();
}

std::string thumbs_folder_name(const std::string& gallery_name)
{
    // The readable part alone is shared by names such as "Лето 2024" and
    // "Лето_2024"; the digest of the whole trimmed name tells them apart.
    const QByteArray trimmed = QString::fromStdString(gallery_name).trimmed().toUtf8();
    // At most 50 characters of up to four bytes, plus "_" and 16 digits, make 217 bytes, within
    // the usual limit of 255 for a file name. The name is trimmed before hashing, so outer spaces
    // do not lead to another folder.
    const QByteArray digest = QCryptographicHash::hash(trimmed, QCryptographicHash::Sha256).toHex();
    return legacy_thumbs_folder_name(gallery_name) + "_" + digest.left(THUMBS_DIGEST_CHARS).toStdString();
}

// Creates the folder when it is missing, so merely asking for it can leave an empty folder under
// the new name. take_over_legacy_thumbs has to clear that one away before it renames.
fs::path get_thumbs_dir(const Identity& identity, const std::string& gallery_name)
{
    const fs::path dir =
        galleries_store::user_dir(identity.client_id) / "thumbs" / files::from_utf8(thumbs_folder_name(gallery_name));
    files::ensure_dir(dir, THUMBS_DIR_MODE);
    return dir;
}

// True when the folder of the present name holds no ".jpg" while the folder of the older name
// does. Looks the folders up without get_thumbs_dir, so the check does not create the thumbnail
// folder it asks about.
bool has_thumbs_only_under_legacy_name(const Identity& identity, const std::string& gallery_name)
{
    const auto holds_thumbs = [](const fs::path& dir) {
        std::error_code ec;
        // The error_code forms keep a missing folder from throwing: the iterator then equals the
        // end and the answer is false. increment(ec) is used because ++ would throw on a read
        // error; here the error ends the loop.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            const std::string name = name_of(it->path());
            if (name.ends_with(".jpg") && it->is_regular_file(type_ec))
                return true;
        }
        return false;
    };
    try {
        const fs::path root = galleries_store::user_dir(identity.client_id) / "thumbs";
        return !holds_thumbs(root / files::from_utf8(thumbs_folder_name(gallery_name))) &&
               holds_thumbs(root / files::from_utf8(legacy_thumbs_folder_name(gallery_name)));
    } catch (const std::exception& e) {
        // An account folder that cannot be made counts as nothing to take over, so the caller goes
        // on as for a new gallery.
        log_error(TAG, std::string("thumbs: account folder: ") + e.what());
        return false;
    }
}

// Renames the folder of the older name to the present one. Both names are resolved through one
// descriptor of "thumbs", so a path changed meanwhile cannot send the two steps to different
// folders. A folder is removed only when it is empty; one that holds files stays, the rename then
// fails and the caller gets filesystem_error.
void take_over_legacy_thumbs(const Identity& identity, const std::string& gallery_name)
{
    const fs::path account = galleries_store::user_dir(identity.client_id);
    const files::OpenFolder thumbs(account / "thumbs", account);
    const std::string from = legacy_thumbs_folder_name(gallery_name);
    const std::string to = thumbs_folder_name(gallery_name);
    // The empty folder made when it was looked for (a link there goes as a link).
    if (::unlinkat(thumbs.fd(), to.c_str(), 0) != 0 && errno == EISDIR)
        ::unlinkat(thumbs.fd(), to.c_str(), AT_REMOVEDIR);
    if (::renameat(thumbs.fd(), from.c_str(), thumbs.fd(), to.c_str()) != 0)
        throw fs::filesystem_error("rename", thumbs.path() / files::from_utf8(from),
                                   thumbs.path() / files::from_utf8(to),
                                   std::error_code(errno, std::generic_category()));
}

// Lists the JPEG files directly in the folder, in a fixed order that progress numbers and task
// order rely on. Names starting with a dot are not photos, but are handed back through `hidden` so
// they can be shown as skipped. A folder that cannot be opened throws.
std::vector<fs::path> select_photos(const fs::path& folder, std::vector<std::string>* hidden)
{
    std::vector<fs::path> photos;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::path& path = entry.path();
        const std::string name = name_of(path);
        if (!file_names::is_jpeg_name(name))
            continue;
        // With an error_code, an entry that vanished or cannot be examined is passed over instead
        // of ending the listing. Links are followed, so a link to a JPEG file counts as a photo.
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            continue;
        if (name.front() == '.') {
            if (hidden)
                hidden->push_back(name);
            continue;
        }
        photos.push_back(path);
    }
    // UTF-8 byte order is code-point order.
    std::sort(photos.begin(), photos.end(),
              [](const fs::path& a, const fs::path& b) { return name_of(a) < name_of(b); });
    if (hidden)
        std::sort(hidden->begin(), hidden->end());
    return photos;
}

// Makes the thumbnails on worker threads while the calling thread reports them in photo order. A
// photo that fails is logged and listed as skipped without stopping the rest. A cancel throws
// CancelledError after the workers have ended; thumbnails written by then stay in the folder.
ThumbsRun save_thumbs_locally(const Identity& identity, const std::string& gallery_name, const fs::path& source_folder,
                              const ProgressCb& progress_cb, const CallOptions& options)
{
    ThumbsRun run;
    run.folder = get_thumbs_dir(identity, gallery_name);
    std::vector<std::string> hidden;
    const std::vector<fs::path> photos = select_photos(source_folder, &hidden);
    const int count = static_cast<int>(photos.size());
    run.total = count;
    log_line(THUMBS_TAG, "save_thumbs_locally: dir=" + files::to_utf8(run.folder) + ", files=" + std::to_string(count));

    // Photos sharing a target ("a.jpeg" and "a.jpg") are one task, done in
    // photo order, so the last of them is the thumbnail that stays.
    std::vector<fs::path> targets;
    std::vector<std::vector<int>> tasks;
    // Maps a target to its index in `tasks`. Photos "a.jpeg", "a.jpg" and "b.jpg" (0, 1, 2) have
    // the targets "a.jpg", "a.jpg" and "b.jpg", which gives the tasks {0, 1} and {2}.
    std::map<fs::path, std::size_t> task_of;
    for (int i = 0; i < count; ++i) {
        targets.push_back(run.folder / files::from_utf8(jpg_name(photos[static_cast<std::size_t>(i)])));
        const auto [it, added] = task_of.emplace(targets.back(), tasks.size());
        if (added)
            tasks.emplace_back();
        tasks[it->second].push_back(i);
    }

    // `done` says the slot has been filled, whatever the result, and is what the reporting loop
    // waits for. `attempted` stays false for a photo passed over after a stop. `ok` is set only
    // once the file is in place, and `failure` has text only when an attempt threw.
    struct Outcome {
        bool done = false;
        bool attempted = false;
        bool ok = false;
        std::size_t bytes = 0;
        int width = 0;
        int height = 0;
        std::string failure;
    };
    // One slot per photo, at the photo's own index. Slots are read and written under `mutex` while
    // workers run; after join_all the calling thread reads them without it.
    std::vector<Outcome> outcomes(static_cast<std::size_t>(count));
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::size_t> next_task{0};
    std::atomic_bool stop{false};
    // Two sources of a stop: `stop` is set by join_all when this function is leaving, the other is
    // the caller's cancel.
    auto stopped = [&] { return stop.load() || core::stop_requested(options.cancel); };

    auto work = [&] {
        for (;;) {
            // The counter gives each task to exactly one worker, so two threads never write the
            // same target.
            const std::size_t t = next_task.fetch_add(1);
            if (t >= tasks.size())
                return;
            // After a stop the loop still walks the remaining photos and marks them done without
            // attempting them. Leaving early would let the reporting loop wait forever for a slot
            // nobody fills.
            for (const int i : tasks[t]) {
                Outcome outcome;
                if (!stopped()) {
                    outcome.attempted = true;
                    // An exception must not leave a worker thread; it becomes the photo's result
                    // and the worker goes on.
                    try {
                        const Thumbnail thumb = generate_thumbnail(photos[static_cast<std::size_t>(i)]);
                        write_replacing(targets[static_cast<std::size_t>(i)], thumb.bytes);
                        outcome.ok = true;
                        outcome.bytes = thumb.bytes.size();
                        outcome.width = thumb.width;
                        outcome.height = thumb.height;
                    } catch (const std::exception& e) {
                        outcome.failure = error_kind(e) + ": " + files::error_text(e);
                    }
                }
                outcome.done = true;
                std::lock_guard lock(mutex);
                outcomes[static_cast<std::size_t>(i)] = std::move(outcome);
                changed.notify_all();
            }
        }
    };

    // Never more threads than tasks: 8 requested for 3 tasks gives 3. The inner max keeps the
    // upper bound at 1 for an empty folder, as std::clamp needs its lower bound not to exceed the
    // upper one.
    const int width = std::clamp(options.threads > 0 ? options.threads : static_cast<int>(workers::cores_less(0)), 1,
                                 std::max(1, static_cast<int>(tasks.size())));
    workers::Group group;
    // The workers use this function's locals by reference, so it must not be left while they run;
    // the normal path and the catch block both come through here. `stop` is set before the join so
    // that photos not yet begun are passed over.
    auto join_all = [&] {
        stop = true;
        group.join();
    };
    try {
        // Fewer threads than asked for are enough, because the workers share one counter. With
        // none at all the loop below would wait for results that never come, hence the error. An
        // empty folder starts no thread.
        if (count > 0 && group.start(static_cast<unsigned>(width), work) == 0)
            throw std::runtime_error("не удалось запустить потоки для миниатюр");
        // Reported in photo order as the results come in.
        for (int i = 0; i < count; ++i) {
            Outcome outcome;
            {
                std::unique_lock lock(mutex);
                // Results arrive in any order, so this waits for photo i in particular. The
                // predicate is tested before sleeping, so a result that came earlier is not
                // missed.
                changed.wait(lock, [&] { return outcomes[static_cast<std::size_t>(i)].done; });
                outcome = outcomes[static_cast<std::size_t>(i)];
            }
            // A cancel ends the reports at once; photos under way are finished.
            if (!outcome.attempted || stopped())
                break;
            const std::string name = name_of(photos[static_cast<std::size_t>(i)]);
            const std::string target = files::to_utf8(targets[static_cast<std::size_t>(i)]);
            log_line(THUMBS_TAG, std::to_string(i + 1) + "/" + std::to_string(count) + ": " + name + " -> " + target);
            if (outcome.ok)
                log_line(THUMBS_TAG, "OK: " + target + " (" + std::to_string(outcome.bytes) + " bytes)");
            else
                log_error(TAG, "thumb error " + name + ": " + outcome.failure);
            // Called on the calling thread with the mutex released, so a slow callback does not
            // hold up the workers. If it throws, the catch block joins them before passing the
            // exception on.
            if (progress_cb)
                progress_cb(i + 1, count);
        }
    } catch (...) {
        join_all();
        throw;
    }
    // Must come before the results are gathered: from here on the slots are read without the lock.
    join_all();
    check_cancel(options);

    std::vector<std::string> skipped = hidden;
    for (const auto& task : tasks) {
        // The last photo of a task that succeeded owns the file.
        const auto owner =
            std::find_if(task.rbegin(), task.rend(), [&](int i) { return outcomes[static_cast<std::size_t>(i)].ok; });
        for (const int i : task) {
            const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
            if (!outcome.ok)
                skipped.push_back(name_of(photos[static_cast<std::size_t>(i)]));
        }
        // Each file is listed under the photo whose picture it holds. If photo 0 succeeded and
        // photo 1 of the same target failed, the file belongs to 0 and 1 is skipped. If both
        // succeeded, 1 owns it and 0 appears in neither list; upload_thumbnails then makes its
        // picture afresh.
        if (owner != task.rend()) {
            const auto i = static_cast<std::size_t>(*owner);
            run.made.push_back(LocalThumb{photos[i], targets[i], outcomes[i].width, outcomes[i].height});
        }
    }
    // Tasks are ordered by their first photo while the owner may be a later one, so the list is
    // sorted again.
    std::sort(run.made.begin(), run.made.end(),
              [](const LocalThumb& a, const LocalThumb& b) { return name_of(a.source) < name_of(b.source); });
    std::sort(skipped.begin(), skipped.end());
    run.skipped = std::move(skipped);
    return run;
}

// --------------------------------------------------------------- publishing

Json upload_thumbnails(const std::string& token, const std::vector<fs::path>& photos, const ThumbsRun& run,
                       const ProgressCb& progress_cb, const CallOptions& options)
{
    require_token(token);
    // Looks thumbnails up by photo path, so `photos` must be spelled as in the run's listing,
    // which holds when both come from select_photos on the same folder. The pointers refer into
    // `run`, which outlives the map.
    std::map<fs::path, const LocalThumb*> made;
    for (const LocalThumb& thumb : run.made)
        made.emplace(thumb.source, &thumb);
    const int total = static_cast<int>(photos.size());
    Json uploaded = Json::array();
    Json skipped = Json::array();
    for (int position = 1; position <= total; ++position) {
        check_cancel(options);
        const fs::path& source = photos[static_cast<std::size_t>(position - 1)];
        const std::string name = name_of(source);
        std::optional<Thumbnail> thumb;
        // A finished thumbnail is reused when its file can still be read. Otherwise, or when the
        // run did not list the photo, it is generated below, which also gives a photo that failed
        // earlier a second try.
        if (const auto it = made.find(source); it != made.end()) {
            if (std::optional<std::string> bytes = files::read_file(it->second->thumb))
                thumb = Thumbnail{std::move(*bytes), it->second->width, it->second->height};
        }
        if (!thumb && name.front() != '.') {
            try {
                thumb = generate_thumbnail(source);
            } catch (const std::exception& e) {
                log_error(TAG, "thumb error " + name + ": " + error_kind(e) + ": " + files::error_text(e));
            }
        }
        // A picture that cannot be made is only noted as skipped, whereas a failed request or
        // upload throws and ends the whole batch. Progress counts skipped photos too, so it still
        // reaches the total.
        if (!thumb) {
            skipped.push_back(name);
        } else {
            const Json answer = _get_upload_url(token, name, thumb->width, thumb->height, {}, options);
            // Only this photo's bytes are held, and handed on rather than copied.
            _s3_put_file(upload_url_of(answer), std::move(thumb->bytes), options);
            uploaded.push_back(name);
        }
        if (progress_cb)
            progress_cb(position, total);
    }
    log_line(TAG, "uploaded " + std::to_string(uploaded.size()) + " thumbs to S3 (token=" + short_token(token) + ")");
    Json summary = Json::object();
    summary["status"] = "ok";
    summary["token"] = token;
    // The count is read before the array is moved into "files" on the next line.
    summary["saved"] = uploaded.size();
    summary["files"] = std::move(uploaded);
    summary["skipped"] = std::move(skipped);
    summary["storage"] = "s3";
    return summary;
}

namespace {

// A stop while the create request is on its way: its answer is waited for
// this long still, so that a gallery the server has made keeps its token.
constexpr std::chrono::milliseconds CREATE_STOP_GRACE{3000};

// create_gallery, given up only CREATE_STOP_GRACE after the caller's stop
// (a thread of its own watches the caller's flag meanwhile).
Json create_with_grace(const Identity& identity, const Json& data, const CallOptions& options)
{
    // Without a flag to watch no stop can come, so the request runs on the calling thread with no
    // watcher.
    if (!options.cancel)
        return create_gallery(identity, data, options);
    std::atomic_bool give_up{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    workers::Group watcher;
    // The caller's flag cannot wake a condition variable, so it is looked at every 50 ms. A stop
    // first seen at 0 s lets an answer arriving after 2 s still count; from 3 s on give_up is set
    // and ends the request.
    watcher.start(1, [&] {
        std::unique_lock lock(mutex);
        std::optional<std::chrono::steady_clock::time_point> stop_seen;
        while (!done) {
            const auto now = std::chrono::steady_clock::now();
            if (!stop_seen && core::stop_requested(options.cancel))
                stop_seen = now;
            if (stop_seen && now - *stop_seen >= CREATE_STOP_GRACE) {
                give_up = true;
                return;
            }
            changed.wait_for(lock, std::chrono::milliseconds(50));
        }
    });
    // `done` is changed under the mutex so the watcher cannot check it and then sleep past the
    // notification. The join must follow before this function returns, because the watcher uses
    // its locals.
    const auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
        watcher.join();
    };
    // The request gets its own copy of the options, in which give_up replaces the caller's flag;
    // otherwise the caller's stop would end the request at once and no grace would be left.
    CallOptions own = options;
    // Without a thread to watch, the caller's flag itself stops the request.
    if (watcher.size() > 0)
        own.cancel = &give_up;
    try {
        Json answer = create_gallery(identity, data, own);
        finish();
        return answer;
    } catch (...) {
        // An exception needs the same ending as an answer: the watcher has to be joined before its
        // variables go.
        finish();
        throw;
    }
}

} // namespace

Json publish_gallery(const Identity& identity, const Json& data, const fs::path& source_folder,
                     const ProgressCb& progress_cb, const CallOptions& options, const std::optional<Json>& created,
                     const std::string& thumbs_name)
{
    // Without the image library no photo can be made: nothing is created and
    // the error names the library rather than calling the gallery published.
    images::check_available();
    // The local folder is named after `thumbs_name` when given, else the "name" in `data`, else
    // "gallery". What is sent to the server does not depend on this choice.
    const Json& name_value = values::member(data, "name");
    const std::string name = !thumbs_name.empty() ? thumbs_name
                             : name_value.is_string() && !name_value.get<std::string>().empty()
                                 ? name_value.get<std::string>()
                                 : "gallery";
    // Done before anything is sent: an unreadable folder, or a stop during this longest local
    // step, ends the call with no gallery created.
    const ThumbsRun run = save_thumbs_locally(identity, name, source_folder, progress_cb, options);

    Json answer;
    // With `created` no second gallery is made. That earlier answer supplies the token, and the
    // present `data` is sent through update_gallery below.
    if (created) {
        answer = *created;
    } else {
        // Stands outside the try block so that a stop at this point is not reported as
        // CreationUnknownError.
        check_cancel(options); // nothing sent yet: a plain stop
        try {
            answer = create_with_grace(identity, data, options);
        } catch (const http::CancelledError&) {
            // The request went out and its answer did not come in time: the
            // server may have made the gallery.
            throw CreationUnknownError();
        }
    }
    // Checked at once, since the token becomes part of the addresses used from here on. An answer
    // that is not usable ends the call as a RequestError rather than a PublishError, because there
    // is no token to keep.
    const Json& token_value = values::member(answer, "token");
    if (!token_value.is_string() || !galleries_store::is_valid_token(token_value.get<std::string>()))
        throw RequestError("Сервер не выдал корректный токен галереи");
    const std::string token = token_value.get<std::string>();
    log_line(TAG, std::string(created ? "update → " : "create → ") + short_token(token));

    // From here the gallery exists. Any std::exception in this block, a cancel included, leaves as
    // a PublishError carrying the server's answer, so the caller still learns the token.
    try {
        check_cancel(options); // a stop during the creation: the gallery is kept, nothing more is sent
        if (created)
            update_gallery(identity, token, data, options);
        std::vector<std::string> hidden;
        // The folder is listed again, so a photo added since the thumbnails were made is uploaded
        // too: upload_thumbnails finds none for it in `run` and generates it.
        const std::vector<fs::path> photos = select_photos(source_folder, &hidden);
        Json result = answer;
        Json skipped = Json::array();
        for (const std::string& entry : hidden)
            skipped.push_back(entry);
        // An empty folder is not an error: the result then has no "uploaded" member, and "skipped"
        // holds the hidden names alone.
        if (!photos.empty()) {
            // The upload begins: (0, photos) tells the caller the step changed.
            if (progress_cb)
                progress_cb(0, static_cast<int>(photos.size()));
            Json summary = upload_thumbnails(token, photos, run, progress_cb, options);
            for (const Json& entry : summary["skipped"])
                skipped.push_back(entry);
            result["uploaded"] = std::move(summary);
        }
        std::sort(skipped.begin(), skipped.end());
        result["skipped"] = std::move(skipped);
        return result;
    } catch (const std::exception& e) {
        // A stop too: the gallery exists and its token must not be lost.
        throw PublishError(files::error_text(e), answer);
    }
}

// --------------------------------------------------------------- covers, vignette

Json upload_covers(const std::string& token, const std::vector<fs::path>& covers, const ProgressCb& progress_cb,
                   const CallOptions& options, std::vector<std::string>* stored)
{
    require_token(token);
    const int total = static_cast<int>(covers.size());
    Json keys = Json::array();
    Json names = Json::array();
    // The names given out in this call. Covers may come from different folders or differ only in
    // suffix: "a.jpg" and "a.png" become "a.jpg" and "a_2.jpg". Without the number the second
    // would be uploaded under the first one's name.
    std::set<std::string> used;
    for (int i = 0; i < total; ++i) {
        check_cancel(options);
        const fs::path& file = covers[static_cast<std::size_t>(i)];
        // A cover that cannot be turned into a preview throws and ends the call, unlike a photo in
        // upload_thumbnails, which is skipped.
        const Thumbnail preview = generate_thumbnail(file, THUMBNAIL_MAX);
        const std::string stem = files::to_utf8(file.stem());
        std::string name = stem + ".jpg";
        for (int n = 2; used.count(name) != 0; ++n)
            name = stem + "_" + std::to_string(n) + ".jpg";
        used.insert(name);
        const Json answer = _get_upload_url(token, name, std::nullopt, std::nullopt, "covers", options);
        const Json& key_value = values::member(answer, "key");
        // The server's key is used when it is a non-empty text. Otherwise it is put together here:
        // token "T" and "a.jpg" give "T/covers/a.jpg".
        const std::string key = key_value.is_string() && !key_value.get<std::string>().empty()
                                    ? key_value.get<std::string>()
                                    : token + "/covers/" + name;
        std::atomic_bool body_sent{false};
        try {
            _s3_put_file(upload_url_of(answer), preview.bytes, options, &body_sent);
        } catch (const http::CancelledError&) {
            // Stopped while the storage had not answered: once the whole
            // preview has gone out the storage keeps it.
            if (body_sent && stored)
                stored->push_back(key);
            throw;
        }
        // Filled cover by cover rather than at the end, so that after an exception the caller
        // still knows which covers are in the storage.
        if (stored)
            stored->push_back(key);
        keys.push_back(key);
        names.push_back(name);
        if (progress_cb)
            progress_cb(i + 1, total);
    }
    log_line(TAG, "uploaded " + std::to_string(keys.size()) + " covers to S3 (token=" + short_token(token) + ")");
    Json result = Json::object();
    result["status"] = "ok";
    result["token"] = token;
    result["covers"] = std::move(keys);
    result["files"] = std::move(names);
    result["storage"] = "s3";
    return result;
}

Json upload_vignette(const std::string& token, const fs::path& src_path, const ProgressCb& progress_cb,
                     const CallOptions& options, std::string* stored)
{
    require_token(token);
    std::error_code ec;
    if (!fs::is_regular_file(src_path, ec))
        throw std::runtime_error("файл виньетки не найден: " + files::to_utf8(src_path));
    // Judged by the name alone, in any case of letters, so "Logo.PNG" passes. The contents are
    // tested only when the preview is made.
    const std::string suffix = file_names::lower_ascii(file_names::suffix(name_of(src_path)));
    if (suffix != ".jpg" && suffix != ".jpeg" && suffix != ".png")
        throw std::invalid_argument("Виньетка должна быть JPEG или PNG");
    check_cancel(options);
    const Thumbnail preview = generate_thumbnail(src_path, VIGNETTE_PREVIEW_MAX);
    // The preview is a JPEG whatever the source was, so a PNG is uploaded under a ".jpg" name too.
    const std::string name = files::to_utf8(src_path.stem()) + ".jpg";
    const Json answer = _get_upload_url(token, name, std::nullopt, std::nullopt, "vignette", options);
    const std::string prefix = token + "/vignette/";
    const std::string key =
        answer.is_object() && answer.contains("key") ? values::to_text(answer["key"]) : prefix + name;
    // The key must lie under "<token>/vignette/". Tested before the upload, so a server that would
    // store the picture elsewhere receives no bytes. A key shorter than the prefix compares as
    // unequal and is refused as well.
    if (key.compare(0, prefix.size(), prefix) != 0)
        throw RequestError("Сервер не принял виньетку (ключ '" + key + "'). Обновите server/main на сервере.");
    std::atomic_bool body_sent{false};
    try {
        _s3_put_file(upload_url_of(answer), preview.bytes, options, &body_sent);
    } catch (const http::CancelledError&) {
        // Stopped while the storage had not answered: once the whole
        // preview has gone out the storage keeps it.
        if (body_sent && stored)
            *stored = key;
        throw;
    }
    // Set before the path is resolved below: canonical throws if the file has gone meanwhile, and
    // the caller must know the key even then.
    if (stored)
        *stored = key;
    const fs::path source = fs::canonical(fs::absolute(src_path));
    // The key is known to begin with the token, so cutting that many characters leaves
    // "/vignette/<name>", and the log shows the shortened token in place of the full one.
    log_line(TAG, "vignette uploaded to S3: " + short_token(token) + key.substr(token.size()) +
                      " (source=" + files::to_utf8(source) + ")");
    if (progress_cb)
        progress_cb(1, 1);
    Json result = Json::object();
    result["status"] = "ok";
    result["token"] = token;
    result["vignette"] = key;
    result["filename"] = name;
    result["source_path"] = files::to_utf8(source);
    result["folder"] = files::to_utf8(source.parent_path());
    result["storage"] = "s3";
    return result;
}

// --------------------------------------------------------------- watermark

std::pair<int, int> _watermark_steps(int text_width, int text_height)
{
    return watermark::steps(text_width, text_height);
}

QFont _load_watermark_font(int size)
{
    return watermark::load_font(size);
}

QImage apply_watermark_to_image(const QImage& img, const std::string& text)
{
    return watermark::draw(img, text);
}

// Draws `text` over the thumbnails of the photos the server lists and uploads them again. A stop
// is returned as `stopped` with the counts so far, not thrown; an error during the photos throws
// WatermarkError with the same partial result. A blank text returns an empty result without any
// request.
WatermarkResult apply_watermark(const Identity& identity, const std::string& token, const std::string& gallery_name,
                                const fs::path& source_folder, const std::string& text, const ProgressCb& progress_cb,
                                const CallOptions& options)
{
    WatermarkResult result;
    const std::string label = trim(text);
    if (label.empty())
        return result;
    require_token(token);
    Json answer;
    try {
        answer = json_exchange(http::Method::Get, gallery_url(token), nullptr, options.timeouts.gallery, options);
    } catch (const http::CancelledError&) {
        result.stopped = true;
        return result;
    }
    if (!answer.is_object())
        throw RequestError("ответ сервера о галерее не объект JSON");
    const Json& listed = values::member(answer, "photos");
    // A missing or empty "photos" means a gallery without photos; any other value that is not a
    // list is an error.
    const Json photos = values::truthy(listed) ? listed : Json::array();
    if (!photos.is_array())
        throw RequestError("в ответе сервера photos не список");
    result.total = static_cast<int>(photos.size());

    const fs::path thumbs = get_thumbs_dir(identity, gallery_name);
    // A cached "<stem>.jpg" shared by several photos of the folder ("a.jpeg"
    // and "a.jpg") may hold the other one's picture: such photos are made afresh.
    std::map<std::string, int> stems;
    if (!source_folder.empty()) {
        // A folder that cannot be listed is only logged: no name then counts as shared, and the
        // cached thumbnails can still serve.
        try {
            for (const fs::path& photo : select_photos(source_folder))
                ++stems[jpg_name(photo)];
        } catch (const fs::filesystem_error& e) {
            log_error(TAG, "watermark: photo folder not listed: " + files::describe(e));
        }
    }

    // What one photo needs before it is sent: its marked JPEG, or that it is
    // left out (skipped) or not a photo at all (neither).
    struct Ready {
        // Index in the server's list. `marked` and `skipped` are never both true, and an entry
        // with neither is left out without being listed.
        int position = 0;
        bool marked = false;
        bool skipped = false;
        std::string filename;
        std::string bytes;
    };
    // Runs on several threads at once, so it only reads the shared `photos` and `stems` and leaves
    // `result` to send. A failure of one picture is noted in the returned Ready, while an
    // exception that leaves it ends the whole run.
    auto prepare = [&](int i) {
        Ready ready;
        ready.position = i;
        const Json& entry = photos[static_cast<std::size_t>(i)];
        if (!entry.is_object())
            throw RequestError("в ответе сервера запись фото не объект JSON");
        const Json& filename_value = values::member(entry, "filename");
        const Json& url_value = values::member(entry, "thumbnail_url");
        const std::string filename = filename_value.is_string() ? filename_value.get<std::string>() : std::string();
        const std::string url = url_value.is_string() ? url_value.get<std::string>() : std::string();
        ready.filename = filename;
        if (filename.empty() || url.empty())
            return ready;
        // The name comes from the server and is joined to local folders below. One with a path in
        // it could lead out of them, so the photo is skipped.
        if (!file_names::is_bare_name(filename)) {
            ready.skipped = true;
            return ready;
        }
        const std::string cached_name = jpg_name(files::from_utf8(filename));
        const fs::path cached = thumbs / files::from_utf8(cached_name);
        const auto stem = stems.find(cached_name);
        // Photos "a.jpeg" and "a.jpg" give the count 2 for "a.jpg", so the cached file cannot be
        // assigned to either of them.
        const bool shared = stem != stems.end() && stem->second > 1;
        QImage unmarked;
        std::error_code ec;
        // Galleries of one name share the cache folder, so its thumbnail may
        // be another gallery's picture: this gallery's own photo comes first,
        // the cache only stands in for a photo no longer in the folder.
        const fs::path source = source_folder.empty() ? fs::path() : source_folder / files::from_utf8(filename);
        const bool from_source = !source.empty() && fs::is_regular_file(source, ec);
        // Reached when the photo is no longer in the folder. If the cached file does not decode
        // either, no source is left and the photo is skipped.
        if (!shared && !from_source && fs::is_regular_file(cached, ec)) {
            try {
                unmarked = images::decode_rgb_file(cached);
            } catch (const images::ImageError& e) {
                log_error(TAG, "watermark: cached thumbnail unreadable " + cached_name + ": " + files::error_text(e));
            }
        }
        if (unmarked.isNull() && from_source) {
            try {
                const Thumbnail thumb = generate_thumbnail(source);
                unmarked = images::decode_rgb(thumb.bytes);
                // A shared name is not written back, as the two photos would overwrite each
                // other's picture. A failed write is only logged, because the picture in memory is
                // enough to go on.
                if (!shared) {
                    try {
                        write_replacing(cached, thumb.bytes);
                    } catch (const std::exception& e) {
                        log_error(TAG, "watermark: thumbnail not cached " + cached_name + ": " + files::error_text(e));
                    }
                }
            } catch (const images::ImageError& e) {
                log_error(TAG, "thumb error " + filename + ": ImageError: " + files::error_text(e));
            }
        }
        if (unmarked.isNull()) {
            ready.skipped = true;
            return ready;
        }
        // The label goes into the uploaded bytes alone; the cache keeps the unmarked picture. A
        // later run with another text thus starts clean instead of drawing over the first mark.
        ready.bytes = images::encode_jpeg(apply_watermark_to_image(unmarked, label), JPEG_QUALITY);
        ready.marked = true;
        return ready;
    };

    // The photos are made ready side by side on the cores (one thumbnail
    // pipeline each) while the ready ones are sent; they are still sent and
    // reported in order, and at most `window` of them wait ready ahead of
    // the one being sent.
    const int total = result.total;
    // With 4 threads requested, 10 photos give a width of 4 and a window of 8; 2 photos give 2 and
    // 4. The inner max keeps the bounds valid when there are no photos.
    const int width = std::clamp(options.threads > 0 ? options.threads : static_cast<int>(workers::cores_less(1)), 1,
                                 std::max(1, total));
    const int window = 2 * width;
    // Records the skipped and sends the marked. Because photos pass through here in order, the
    // lists in `result` follow the server's order. Progress is reported only for stored photos, so
    // its position may jump over skipped ones.
    auto send = [&](Ready ready) {
        if (ready.skipped)
            result.skipped.push_back(ready.filename);
        if (!ready.marked)
            return;
        // Asked for under the photo's own name and without a kind, just as upload_thumbnails does
        // for the plain thumbnail.
        const Json upload = _get_upload_url(token, ready.filename, std::nullopt, std::nullopt, {}, options);
        std::atomic_bool body_sent{false};
        try {
            _s3_put_file(upload_url_of(upload), ready.bytes, options, &body_sent);
        } catch (const http::CancelledError&) {
            // Stopped while the storage had not answered: once the whole mark
            // has gone out the storage keeps it, and it counts as stored.
            if (body_sent) {
                ++result.processed;
                result.marked.push_back(ready.filename);
            }
            throw;
        }
        ++result.processed;
        result.marked.push_back(ready.filename);
        if (progress_cb)
            progress_cb(ready.position + 1, result.total);
    };
    try {
        // No thread to be had: each photo is made when it is its turn.
        workers::Ordered<Ready> line(total > 0 ? static_cast<unsigned>(width) : 0, static_cast<std::size_t>(window),
                                     options.cancel, send);
        bool going = true;
        // push returning false means the line takes no more work, so the loop ends and the run
        // counts as stopped. finish is called only if all photos were accepted, and its false
        // result means a stop as well.
        for (int i = 0; going && i < total; ++i)
            going = line.push([&prepare, i](unsigned) { return prepare(i); });
        result.stopped = !going || !line.finish();
    } catch (const http::CancelledError&) {
        result.stopped = true;
    } catch (const std::exception& e) {
        // Logged before `result` is moved into the exception, which carries the names already
        // marked so the caller can tell them from the untouched ones.
        log_error(TAG, "watermark stopped after " + std::to_string(result.processed) + "/" +
                           std::to_string(result.total) + " thumbs (token=" + short_token(token) + ")");
        throw WatermarkError(files::error_text(e), std::move(result));
    }
    if (result.stopped) {
        log_line(TAG, "watermark cancelled after " + std::to_string(result.processed) + "/" +
                          std::to_string(result.total) + " thumbs (token=" + short_token(token) + ")");
        return result;
    }
    log_line(TAG, "watermark applied to " + std::to_string(result.processed) + "/" + std::to_string(result.total) +
                      " thumbs (token=" + short_token(token) + ")");
    return result;
}

} // namespace core::gallery_client
