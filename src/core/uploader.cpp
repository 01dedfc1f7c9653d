/*
 * Sends one order to the lab over HTTP and logs a customer in. A send runs on the calling thread
 * in a fixed order: pack the folder into a ZIP, cut it into chunk files, post init, post the
 * chunks one by one under the id that init returned, then post finish. The finish request is the
 * dividing line: until it leaves, a cancel means that no order exists, and afterwards a failure
 * becomes a FinishError because the outcome is unknown. The working files live in one temporary
 * folder, removed when the send ends. The only state shared between calls is the free-space probe,
 * guarded by its mutex.
 */
#include "core/uploader.h"

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/formatters.h"
#include "core/account.h"
#include "core/cleanup.h"
#include "core/curl_lib.h"
#include "core/http.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/values.h"
#include "core/zip.h"

#include <QChar>
#include <QList>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core::uploader {
namespace {

constexpr std::size_t SEND_BLOCK = 1048576;
constexpr const char* UNREADABLE_ANSWER = "не удалось прочитать ответ сервера: это не JSON";
constexpr const char* NOT_UTF8_ANSWER = "ответ сервера не в кодировке UTF-8";

using Kind = SendError::Kind;

// The kind of a failed exchange of the HTTPS layer: a server not reached, or
// a request that went out and got no whole answer.
Kind transport_kind(const http::Error& e)
{
    // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so every
    // other http::Error counts as a server not reached.
    return dynamic_cast<const http::BadAnswerError*>(&e) ? Kind::no_answer : Kind::no_connection;
}

// The lab's own words in an error answer: its "detail" when the body is a
// JSON object holding one, else the body (nothing when it is not UTF-8).
std::string lab_detail(const std::string& body)
{
    // Checked before the JSON lookup, so bytes that are not text never end up in
    // SendError::reason().
    if (!is_valid_utf8(body))
        return {};
    return http::detail_of(body).value_or(body);
}

std::string trim(const std::string& text)
{
    return file_names::trim_unicode_space(text);
}

// Call it straight after the failing system call: errno is read only here, and another call in
// between could overwrite it.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Owns one open descriptor and closes it on every way out, exceptions included; -1 means it owns
// nothing. Keep it a plain local: a copy would close the same number twice.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies `length` bytes from `in` at `offset` to the start of `out`: in the
// kernel when the file system allows, else through a 1 MiB buffer.
void copy_range(int in, std::uint64_t offset, int out, std::uint64_t length, const fs::path& source,
                const fs::path& target)
{
    // The kernel copy advances `in_off` through the pointer and moves `out` by its own file
    // position. If it gives up halfway, the buffered loop below therefore continues at the right
    // byte on both sides.
    auto in_off = static_cast<off_t>(offset);
    std::uint64_t left = length;
    bool kernel = true;
    while (left > 0 && kernel) {
        const ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, left, 0);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        // Zero means end of file although bytes are still owed: the source shrank after it was
        // measured. Without this throw the loop would spin forever.
        if (n == 0)
            throw fs::filesystem_error("архив стал короче во время разбиения", source,
                                       std::make_error_code(std::errc::io_error));
        if (errno == EINTR)
            continue;
        // These codes say that this kernel or this pair of files cannot do the copy (EXDEV: two
        // different file systems), not that data was lost, so the remaining `left` bytes go
        // through the buffer. Other errors, such as a full disk, end the copy.
        if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)
            kernel = false;
        else
            throw_errno("не удалось записать часть архива", target);
    }
    std::vector<char> buffer;
    while (left > 0) {
        // Allocated on first use, so a copy done wholly by the kernel never pays for the buffer.
        if (buffer.empty())
            buffer.resize(SEND_BLOCK);
        // pread leaves the descriptor's own position alone, which is why `in_off` is moved by hand
        // at the end of each round. The min keeps the last read inside this chunk's range.
        const ssize_t got = ::pread(in, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), in_off);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("не удалось прочитать архив", source);
        }
        if (got == 0)
            throw fs::filesystem_error("архив стал короче во время разбиения", source,
                                       std::make_error_code(std::errc::io_error));
        std::size_t put = 0;
        // write may take fewer bytes than offered; the loop sends the rest before the next read
        // overwrites the buffer.
        while (put < static_cast<std::size_t>(got)) {
            const ssize_t w = ::write(out, buffer.data() + put, static_cast<std::size_t>(got) - put);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                throw_errno("не удалось записать часть архива", target);
            }
            put += static_cast<std::size_t>(w);
        }
        in_off += got;
        left -= static_cast<std::uint64_t>(got);
    }
}

// Pads to at least four digits so that names sort in chunk order: 7 gives ".part0007". Larger
// numbers are not cut: 12345 gives ".part12345".
std::string chunk_suffix(std::int64_t index)
{
    std::string digits = std::to_string(index);
    if (digits.size() < 4)
        digits.insert(0, 4 - digits.size(), '0');
    return ".part" + digits;
}

// Shared by make_temp_dir and remove_stale_order_folders; the clean-up finds old folders only
// while both use the same prefix.
constexpr std::string_view ORDER_DIR_PREFIX = "lumivast_order_";

// The private temporary folder of one send, named after this process.
fs::path make_temp_dir()
{
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and it
    // holds the real path afterwards. Process 4321 starts from "lumivast_order_4321-XXXXXX".
    std::string pattern = files::to_utf8(fs::temp_directory_path() /
                                         (std::string(ORDER_DIR_PREFIX) + std::to_string(::getpid()) + "-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr)
        throw_errno("не удалось создать временную папку", files::from_utf8(pattern));
    return files::from_utf8(pattern);
}

// Guards g_space_probe. The probe also runs while the lock is held, so it must not call
// _set_space_probe, which would wait for the same mutex.
std::mutex g_probe_mutex;
std::function<std::uint64_t(const fs::path&)> g_space_probe;

// Throws when the temporary folder has less than `needed` bytes free.
void require_space(const fs::path& dir, std::uint64_t needed)
{
    std::uint64_t available = 0;
    {
        std::lock_guard lock(g_probe_mutex);
        if (g_space_probe) {
            available = g_space_probe(dir);
        } else {
            std::error_code ec;
            const fs::space_info space = fs::space(dir, ec);
            if (ec)
                return; // unknown: the writing itself will tell
            available = space.available;
        }
    }
    if (available >= needed)
        return;
    // Names the parent, the system's temporary folder, since that is the place where the user can
    // free space; the send's own folder is about to be removed.
    throw std::runtime_error("Недостаточно места во временной папке " + files::to_utf8(dir.parent_path()) +
                             ": для отправки заказа нужно " +
                             formatters::format_size(static_cast<std::int64_t>(needed)) + ", свободно " +
                             formatters::format_size(static_cast<std::int64_t>(available)));
}

// A trimmed type for a log line: control characters written as \xNN.
std::string quoted(const std::string& text)
{
    // Keeps a logged value on one line: a type "a", line feed, "b" comes out as 'a\x0ab'. The loop
    // variable must be unsigned: with a signed char the bytes of Cyrillic UTF-8 would be negative,
    // pass the "< 0x20" test and be escaped too.
    static const char HEX[] = "0123456789abcdef";
    std::string out = "'";
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

// Exact, case-sensitive comparison; the caller trims first, so " book " passes and "Book" does
// not.
bool is_server_type(const std::string& type)
{
    return std::any_of(std::begin(SERVER_BOOK_TYPES), std::end(SERVER_BOOK_TYPES),
                       [&](const char* known) { return type == known; });
}

// A value's text form in an order item: whole numbers in decimal, true and
// false as "True" and "False", other numbers in their shortest form.
std::string field_text(const Json& v)
{
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    if (v.is_array() || v.is_object())
        return dump_spaced(v);
    return values::to_text(v);
}

} // namespace

// ---- the send ---------------------------------------------------------------

void _set_space_probe(std::function<std::uint64_t(const fs::path&)> probe)
{
    std::lock_guard lock(g_probe_mutex);
    g_space_probe = std::move(probe);
}

std::string _now_timestamp()
{
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local struct instead of the static one behind localtime, so another
    // thread cannot change it between the two calls. The text takes 15 characters and its
    // terminator.
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
    return text;
}

std::string _sanitize_fio(const std::string& fio)
{
    // Works on whole code points rather than bytes, so a Cyrillic letter counts once towards the
    // limit and is never cut in the middle.
    const QString trimmed = QString::fromStdString(trim(fio));
    std::string out;
    int kept = 0;
    for (char32_t c : trimmed.toUcs4()) {
        // Has to come before the filter, which would drop a space. "Иванов И.И." becomes
        // "Иванов_ИИ": the space turns into "_" and the dots go.
        if (c == U' ')
            c = U'_';
        if (!(QChar::isLetterOrNumber(c) || c == U'_' || c == U'-'))
            continue;
        // Only kept characters are counted, and the 51st ends the loop before it is added.
        if (kept++ == 50)
            break;
        out += QString::fromUcs4(&c, 1).toStdString();
    }
    return out.empty() ? "client" : out;
}

// Builds a new record from the listed keys, so unknown keys of the manifest never reach the lab. A
// non-object, or an item whose type is missing, not text or blank, gives nullopt without a log
// line; an unknown type and a missing folder_name are logged.
std::optional<Json> _finish_item(const Json& item)
{
    static const char* STR_FIELDS[] = {
        "type",        "folder_name",     "package_index", "package_name",        "format",    "package",
        "spread_type", "lamination_type", "material",      "spread_distribution", "paper_type"};
    static const char* INT_FIELDS[] = {"books_count", "spreads_count", "quantity", "unit_price", "total_price"};
    if (!item.is_object())
        return std::nullopt;
    const Json& raw_type = values::member(item, "type");
    if (!raw_type.is_string())
        return std::nullopt;
    const std::string type = trim(raw_type.get<std::string>());
    if (type.empty())
        return std::nullopt;
    if (!is_server_type(type)) {
        log_error("FINISH", "пропущен item с неизвестным type=" + quoted(type));
        return std::nullopt;
    }
    Json record = Json::object();
    for (const char* key : STR_FIELDS) {
        const std::string k = key;
        // The type goes in as already trimmed and checked, not as the raw manifest value. Both
        // arms of the choice yield a temporary Json, which the reference keeps alive for this
        // round.
        const Json& v = k == "type" ? Json(type) : values::member(item, key);
        if (v.is_null())
            continue;
        // A blank text leaves the key out instead of sending "": "  21x21 " is stored as "21x21",
        // while "   " stores nothing.
        if (v.is_string()) {
            const std::string text = trim(v.get<std::string>());
            if (!text.empty())
                record[k] = text;
        } else if (k == "spread_distribution" && (v.is_object() || v.is_array())) {
            record[k] = dump_spaced(v);
        } else if (k != "folder_name") {
            // Numbers and booleans are sent as text. folder_name is excepted: any value that is
            // not a string leaves it out, and the check at the end then drops the item.
            record[k] = field_text(v);
        }
    }
    for (const char* key : INT_FIELDS) {
        const Json& v = values::member(item, key);
        // A boolean is left out rather than tried as a number, so true is not sent as a count or a
        // price. A value that to_int cannot convert only loses its key; the item still goes.
        if (v.is_null() || v.is_boolean())
            continue;
        if (const std::optional<std::int64_t> n = values::to_int(v))
            record[key] = *n;
    }
    // Tests the finished record, not the input, so a folder_name made of spaces counts as missing
    // too.
    const Json& folder = values::member(record, "folder_name");
    if (!folder.is_string() || folder.get<std::string>().empty()) {
        log_error("FINISH", "пропущен item без folder_name: type=" + quoted(type));
        return std::nullopt;
    }
    return record;
}

// Keeps the order of the items and always returns an array: a missing or wrongly typed list gives
// [], not null.
Json _finish_items(const Json& items)
{
    Json out = Json::array();
    if (!items.is_array())
        return out;
    for (const Json& item : items)
        if (std::optional<Json> record = _finish_item(item))
            out.push_back(std::move(*record));
    return out;
}

Json upload_order_from_folder(const fs::path& order_folder, const Json& client_id, const std::string& fio,
                              const Json& order_info, const StageProgress& progress_cb, std::int64_t chunk_size,
                              core::StopFlag cancel, std::chrono::seconds finish_timeout)
{
    // Both argument checks stand before the temporary folder is made, so a refused call leaves
    // nothing on disk and sends nothing.
    if (!order_info.is_null() && !order_info.is_object())
        throw std::invalid_argument("Неверные данные заказа: ожидался объект JSON");
    if (chunk_size <= 0)
        throw std::invalid_argument("Размер части архива должен быть больше нуля");
    // Turns a raised flag into UploadCancelled between the steps. It must not be used once finish
    // has been posted, as that type promises that the lab has no order.
    auto stop_if_cancelled = [cancel] {
        if (core::stop_requested(cancel))
            throw UploadCancelled();
    };
    // Makes the byte callback for one local stage. split_file takes no cancel flag, so its
    // callback is where a cancel interrupts it, after each written chunk; the packing gets the
    // flag directly. The callback refers to locals of this function and must not be kept beyond
    // the call.
    auto stage = [&progress_cb, &stop_if_cancelled](const char* name) -> ByteProgress {
        return [&progress_cb, &stop_if_cancelled, name](std::int64_t done, std::int64_t total) {
            if (progress_cb)
                progress_cb(name, done, total);
            if (std::string_view(name) == "split")
                stop_if_cancelled();
        };
    };
    stop_if_cancelled();

    fs::path tmp_dir;
    try {
        // Has its own try because the large one below starts only after Cleanup exists, and
        // Cleanup needs a folder that was really created.
        tmp_dir = make_temp_dir();
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(files::describe(e));
    }
    // Whatever happens, the temporary folder goes with everything in it.
    struct Cleanup {
        // Declared outside the try, so the folder is still there while the handler below words the
        // error. An exception escaping a destructor would end the program, so problems are only
        // logged and the send keeps its own result.
        fs::path dir;
        ~Cleanup()
        {
            try {
                for (const std::string& problem : files::remove_tree_lenient(dir))
                    log_error("upload", "временный файл не удалён: " + problem);
            } catch (const std::exception& e) {
                log_error("upload", std::string("временная папка не удалена: ") + e.what());
            }
        }
    } cleanup{tmp_dir};

    try {
        // The archive and its chunks lie side by side: about twice the order.
        std::uint64_t order_bytes = 0;
        try {
            order_bytes = files::tree_size(order_folder);
        } catch (const fs::filesystem_error&) {
            // The packing reports an unreadable order folder itself.
        }
        // Room for the archive and its chunks plus 1 MiB: an order of 300 MiB asks for 601 MiB.
        // When the size could not be read, order_bytes stays 0 and only the 1 MiB is required.
        require_space(tmp_dir, 2 * order_bytes + (1 << 20));

        const std::string zip_name = _sanitize_fio(fio) + "_" + _now_timestamp() + ".zip";
        const fs::path zip_path = tmp_dir / files::from_utf8(zip_name);
        std::vector<std::string> packed_folders;
        try {
            create_order_zip(order_folder, zip_path, stage("archive"), cancel, &packed_folders);
        } catch (const zip::CancelledError&) {
            throw UploadCancelled();
        }
        stop_if_cancelled();
        // Asked again with the real size: the archive already occupies its share, so what is still
        // needed is one more copy of it for the chunks.
        require_space(tmp_dir, fs::file_size(zip_path));
        // The number of chunks is announced by init, so the whole split has to be finished before
        // the first request. With the default size an archive of 250 MiB gives three files of 100,
        // 100 and 50 MiB.
        const std::vector<fs::path> chunks = split_file(zip_path, chunk_size, stage("split"));
        stop_if_cancelled();

        const auto total_chunks = static_cast<std::int64_t>(chunks.size());
        Json init;
        try {
            // A SendError from here passes through unchanged; only the HTTP layer's cancel is
            // renamed, since no order can exist yet.
            init =
                _api_post_json("/api/upload/init",
                               Json{{"client_id", client_id}, {"filename", zip_name}, {"total_chunks", total_chunks}},
                               std::chrono::seconds(30), cancel);
        } catch (const http::CancelledError&) {
            throw UploadCancelled();
        }
        if (!init.is_object())
            throw SendError(Kind::unreadable_answer, "/api/upload/init: ответ сервера не объект JSON");
        const Json& upload_id = values::member(init, "upload_id");
        // Without a usable id no chunk can be assigned, so null, a missing key, an object or a
        // boolean stops the send before any chunk leaves.
        if (!upload_id.is_string() && !upload_id.is_number())
            throw SendError(Kind::unreadable_answer, "'upload_id'");

        // One chunk at a time in index order; the first failure leaves the loop, so finish is
        // never posted for an incomplete archive. Progress counts chunks already answered, hence i
        // + 1. The answer's content is not used, but it has to be valid JSON.
        for (std::int64_t i = 0; i < total_chunks; ++i) {
            stop_if_cancelled();
            try {
                _api_post_chunk(upload_id, i, chunks[static_cast<std::size_t>(i)], std::chrono::seconds(300), cancel);
            } catch (const http::CancelledError&) {
                throw UploadCancelled();
            }
            if (progress_cb)
                progress_cb("upload", i + 1, total_chunks);
        }
        // The last point where a cancel still means "no order". Once finish is posted, the same
        // flag leads to a FinishError of kind stopped.
        stop_if_cancelled();

        // Null and {} are treated alike: the three order fields are sent as null and items as [].
        const bool has_info = order_info.is_object() && !order_info.empty();
        auto info = [&](const char* key) { return has_info ? values::member(order_info, key) : Json(); };
        Json payload = Json::object();
        payload["upload_id"] = upload_id;
        payload["price_total"] = info("price_total");
        payload["order_name"] = info("order_name");
        payload["comment"] = info("comment");
        payload["items"] = has_info ? _finish_items(info("items")) : Json::array();

        // From here on the lab may record the order whatever the client sees.
        const auto sent_at = std::chrono::system_clock::now();
        // Logs the cause and the complete payload, then returns the error for the caller to throw.
        // It adds the archive name and the packed folders, so whoever catches it can still tell
        // which order was in doubt.
        auto finish_failed = [&](const SendError& cause) {
            log_error("FINISH", std::string("Ошибка: ") + cause.what());
            log_error("FINISH", "payload: " + dump_spaced(payload));
            return FinishError(cause, sent_at, zip_name, packed_folders);
        };
        Json result;
        try {
            // The handlers run from special to general: SendError is a std::exception too and
            // would lose its kind and status in the last one. A LibraryError, which _api_post_json
            // lets through, ends up in that last one as no_answer.
            result = _api_post_json("/api/upload/finish", payload, finish_timeout, cancel);
        } catch (const http::CancelledError& e) {
            throw finish_failed(SendError(Kind::stopped, std::string("/api/upload/finish: ") + e.what()));
        } catch (const SendError& e) {
            throw finish_failed(e);
        } catch (const std::exception& e) {
            // Whatever it was, the request is out and no answer came.
            throw finish_failed(SendError(Kind::no_answer, e.what(), e.what()));
        }
        // Valid JSON of another shape, such as a list or null, is a doubtful outcome as well: the
        // lab did answer, so the order may exist.
        if (!result.is_object())
            throw finish_failed(SendError(Kind::unreadable_answer,
                                          "/api/upload/finish: ответ сервера не объект JSON: " + dump_compact(result)));
        if (progress_cb)
            progress_cb("finish", 1, 1);
        return result;
    } catch (const fs::filesystem_error& e) {
        // File errors of packing, splitting and the chunk size check become user-readable text
        // here. The other exception types, UploadCancelled, SendError and FinishError among them,
        // pass by unchanged.
        throw std::runtime_error(files::describe(e));
    }
}

void remove_stale_order_folders()
{
    // The older name form carries no pid: it goes only once a day old.
    cleanup::remove_stale_temp_folders(ORDER_DIR_PREFIX, "upload", "не удалось удалить папку прежней отправки",
                                       std::chrono::hours(24));
}

// ---- the wire ---------------------------------------------------------------

std::vector<fs::path> split_file(const fs::path& file_path, std::int64_t chunk_size, const ByteProgress& progress_cb)
{
    // Repeated here because split_file can be called directly. A size of 0 would give chunks of
    // length 0, and `done` would never reach `total`.
    if (chunk_size <= 0)
        throw std::invalid_argument("Размер части архива должен быть больше нуля");
    Fd in;
    in.fd = ::open(files::to_utf8(file_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        throw_errno("не удалось открыть архив", file_path);
    struct stat st {};
    // Measures the descriptor already open, so size and content come from the same file even if
    // the path is replaced meanwhile. This size fixes the split.
    if (::fstat(in.fd, &st) != 0)
        throw_errno("не удалось прочитать архив", file_path);
    const auto total = static_cast<std::uint64_t>(st.st_size);
    std::vector<fs::path> chunks;
    std::uint64_t done = 0;
    // An empty file never enters the loop and gives no chunks. With 250 bytes and a size of 100,
    // the rounds copy 100, 100 and 50 bytes from offsets 0, 100 and 200.
    for (std::int64_t index = 0; done < total; ++index) {
        fs::path chunk = file_path;
        chunk += chunk_suffix(index);
        const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk_size), total - done);
        Fd out;
        // O_TRUNC clears a leftover of the same name, O_NOFOLLOW refuses a link standing in its
        // place, and 0600 keeps the customer's pictures readable by this user alone.
        out.fd = ::open(files::to_utf8(chunk).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out.fd < 0)
            throw_errno("не удалось создать часть архива", chunk);
        copy_range(in.fd, done, out.fd, length, file_path, chunk);
        // Closed by hand because some file systems report a failed write only at close, and Fd's
        // destructor ignores that result. The field is set to -1 first, so the destructor cannot
        // close the number again.
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0)
            throw_errno("не удалось записать часть архива", chunk);
        chunks.push_back(chunk);
        done += length;
        // Called after the chunk is closed and listed. The callback may throw to cancel; the input
        // is then closed by its Fd and the chunk files stay for the caller to remove.
        if (progress_cb)
            progress_cb(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
    }
    return chunks;
}

Json _api_post_json(const std::string& endpoint, const Json& payload, std::chrono::seconds timeout,
                    core::StopFlag cancel)
{
    http::Request request;
    request.method = http::Method::Post;
    request.url = http::lab_base_url() + endpoint;
    request.body = dump_compact(payload);
    request.options.timeout = timeout;
    request.options.cancel = cancel;
    request.options.headers = {{"Content-Type", "application/json"}};
    request.own_connection = true;
    http::Response response;
    try {
        response = http::perform(request);
    } catch (const http::CancelledError&) {
        // A cancel and an incomplete installation keep their own types, since callers treat them
        // differently from a failed exchange.
        throw;
    } catch (const http::LibraryError&) {
        throw;
    } catch (const http::Error& e) {
        throw SendError(transport_kind(e), e.what(), e.what());
    }
    // Two texts are built: what() for the log, such as "/api/upload/init: HTTP 502: Bad Gateway",
    // and the shorter reason, here "Bad Gateway", which is empty when the body is not UTF-8.
    if (response.status >= 400 && response.status <= 599)
        throw SendError(Kind::server_error,
                        endpoint + ": HTTP " + std::to_string(response.status) + ": " +
                            http::detail_of(response.body).value_or(response.body),
                        lab_detail(response.body), response.status);
    // Tested before parsing, so a wrong encoding gets its own message instead of the one for
    // broken JSON.
    if (!is_valid_utf8(response.body))
        throw SendError(Kind::unreadable_answer, NOT_UTF8_ANSWER);
    try {
        return Json::parse(response.body);
    } catch (const Json::exception&) {
        // The parser's own words are English and name its internals: the
        // user reads only that the answer could not be read.
        throw SendError(Kind::unreadable_answer, UNREADABLE_ANSWER);
    }
}

std::string _new_boundary()
{
    unsigned char random[8];
    // Anything but 1 means that the bytes were not filled. The kind is no_connection because
    // nothing has been sent at this point.
    if (http::detail::curl_lib().rand_bytes(random, sizeof random) != 1)
        throw SendError(Kind::no_connection, "Network error: нет источника случайных чисел для границы запроса",
                        "нет источника случайных чисел для границы запроса");
    static const char HEX[] = "0123456789abcdef";
    std::string out = "----LumivastBoundary";
    for (const unsigned char byte : random) {
        // High half first, so byte 0xA7 becomes "a7"; 8 bytes make the 16 digits.
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
    return out;
}

// The line breaks are part of the format. The empty line ends a part's headers, so the preamble
// stops exactly where the file's bytes start, and the CR LF opening the epilogue belongs to the
// boundary, not to the file. Each use of the boundary has two dashes in front, the last one two
// more behind. file_name is inserted as it is: the caller must have ruled out quotes and line
// breaks.
ChunkFrame _chunk_frame(const std::string& boundary, const std::string& upload_id, std::int64_t chunk_index,
                        const std::string& file_name)
{
    ChunkFrame frame;
    frame.preamble = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" + upload_id +
                     "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"chunk_index\"\r\n\r\n" +
                     std::to_string(chunk_index) + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"" + file_name +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    frame.epilogue = "\r\n--" + boundary + "--\r\n";
    return frame;
}

Json _api_post_chunk(const Json& upload_id, std::int64_t chunk_index, const fs::path& chunk_path,
                     std::chrono::seconds timeout, core::StopFlag cancel)
{
    const std::string file_name = files::to_utf8(chunk_path.filename());
    // The explicit length 4 brings the NUL byte into the set; a plain C string would end before
    // it. Any of these characters would break the quoted name in the part's header.
    if (file_name.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos)
        throw std::invalid_argument("Недопустимое имя части архива: " + file_name);
    (void)fs::file_size(chunk_path); // a missing chunk fails here, before anything is sent
    // A string id is taken without JSON quotes, as the form field carries plain text; a numeric id
    // is written as text.
    const std::string id_text = upload_id.is_string() ? upload_id.get<std::string>() : values::to_text(upload_id);

    const std::string boundary = _new_boundary();
    ChunkFrame frame = _chunk_frame(boundary, id_text, chunk_index, file_name);
    http::Request request;
    request.method = http::Method::Post;
    request.url = http::lab_base_url() + "/api/upload/chunk";
    request.bare = true;
    request.send_block = SEND_BLOCK;
    request.options.timeout = timeout;
    request.options.cancel = cancel;
    request.options.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    // Sent in this order: text, file, text. The chunk goes in as a path, so its bytes are not
    // loaded here. The frame's strings are moved out and must not be used after this line.
    request.parts = {{std::move(frame.preamble), {}}, {{}, chunk_path}, {std::move(frame.epilogue), {}}};
    request.own_connection = true;
    http::Response response;
    try {
        response = http::perform(request);
    } catch (const http::CancelledError&) {
        throw;
    } catch (const http::Error& e) {
        throw SendError(transport_kind(e), std::string("Network error: ") + e.what(), e.what());
    } catch (const fs::filesystem_error& e) {
        // The chunk file failing while the request runs. It becomes a SendError, unlike the size
        // check above, whose file error leaves this method as it is.
        const std::string reason = files::describe(e);
        throw SendError(Kind::no_connection, "Network error: " + reason, reason);
    }
    if (response.status >= 400) {
        // A body that is not UTF-8 is replaced by the status, so the log line for such a 413 reads
        // "Server error 413: HTTP 413".
        const std::string body =
            is_valid_utf8(response.body) ? response.body : "HTTP " + std::to_string(response.status);
        throw SendError(Kind::server_error, "Server error " + std::to_string(response.status) + ": " + body,
                        lab_detail(response.body), response.status);
    }
    if (!is_valid_utf8(response.body))
        throw SendError(Kind::unreadable_answer, std::string("Network error: ") + NOT_UTF8_ANSWER);
    try {
        return Json::parse(response.body);
    } catch (const Json::exception&) {
        throw SendError(Kind::unreadable_answer, std::string("Network error: ") + UNREADABLE_ANSWER);
    }
}

// ---- login ------------------------------------------------------------------

Json login(const std::string& phone, const std::string& password, std::chrono::seconds timeout)
{
    http::Request request;
    request.method = http::Method::Post;
    request.body = dump_spaced(account::login_body(phone, password));
    request.options.timeout = timeout;
    request.options.headers = {{"Content-Type", "application/json"}};

    http::Response response;
    try {
        // Inside the try, so an http::Error raised while finding the server's address is worded
        // like one from the request.
        request.url = http::lab_base_url() + "/api/login";
        response = http::perform(request);
    } catch (const http::Error& e) {
        throw std::runtime_error(std::string("Network error: ") + e.what());
    }

    // The lenient parse serves the error branches, where a body may be plain text or a web page.
    // `detail` points into `parsed` and is valid only as long as that lives.
    const std::optional<Json> parsed = parse_json(response.body);
    const Json* detail = nullptr;
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("detail");
        if (it != parsed->end())
            detail = &*it;
    }
    // The separate exception type lets the caller tell wrong credentials from a failing server. A
    // "detail" that is present is used whatever its value.
    if (response.status == 401)
        throw std::invalid_argument(detail ? http::value_text(*detail) : "Неверный телефон или пароль");
    // Takes the first text with content: the account layer's message, then "detail", then the bare
    // "403". An empty or null value counts as absent here.
    if (response.status == 403) {
        std::string m = "403";
        const std::optional<Json> message = account::forbidden_message(response.body);
        if (message && values::truthy(*message))
            m = http::value_text(*message);
        else if (detail && values::truthy(*detail))
            m = http::value_text(*detail);
        throw std::runtime_error("Server error: " + m);
    }
    if (response.status >= 400 && response.status <= 599)
        throw std::runtime_error("Server error: " + (detail ? http::value_text(*detail) : response.body));
    // Parsed again with the throwing parser, because `parsed` is merely empty for a bad body and
    // would hide the reason.
    return Json::parse(response.body);
}

} // namespace core::uploader
