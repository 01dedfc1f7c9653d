#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json_io.h"
#include "core/stop_flag.h"

// The lab server's order upload and the account calls beside it: packing the
// current order folder into one ZIP archive (uploader_archive.cpp), cutting it
// into chunk files and sending them through init, chunk and finish
// (uploader.cpp). Every call blocks the calling thread (the send dialog's
// upload job, never the interface thread) and keeps no state between calls.
namespace core::uploader {

namespace fs = std::filesystem;

// Bytes of one chunk of the upload (100 MiB).
inline constexpr std::int64_t CHUNK_SIZE = 104857600;
// The quantity sheet, the archive's last entry when the order has photo prints.
inline constexpr const char* SHEET_NAME = "_заказ.txt";
// The item types that the finish request accepts.
inline constexpr const char* SERVER_BOOK_TYPES[] = {"book", "photo", "canvas", "complex_book"};

// (bytes done, bytes in all) after each packed file or written chunk.
using ByteProgress = std::function<void(std::int64_t done, std::int64_t total)>;
// (stage, done, total): "archive" and "split" in bytes, "upload" in chunks,
// "finish" once with 1, 1.
using StageProgress = std::function<void(const std::string& stage, std::int64_t done, std::int64_t total)>;

// ---- the send ---------------------------------------------------------------

// How long the finish request may wait for its answer.
inline constexpr std::chrono::seconds FINISH_TIMEOUT{30};

// The send was stopped through its cancel flag before the finish request went
// out: the lab has no order from it.
class UploadCancelled final : public std::runtime_error {
public:
    UploadCancelled() : std::runtime_error("Отправка отменена") {}
};

// A lab call of the send that failed, by what went wrong. what() is the
// technical text the log gets ("/api/upload/init: HTTP 502: ...", "Server
// error 413: ...", "Network error: ...", "'upload_id'"); the send dialog
// chooses the user's words by kind() alone.
class SendError : public std::runtime_error {
public:
    enum class Kind {
        no_connection,     // the lab was not reached: the request did not go out
        no_answer,         // the request went out and no whole answer came back
        unreadable_answer, // an answer came that is not what the call expects
        server_error,      // an error status: status() and the lab's reason()
        stopped,           // the wait for the finish answer was stopped
    };
    SendError(Kind kind, const std::string& technical, std::string reason = {}, long status = 0)
        : std::runtime_error(technical), _kind(kind), _reason(std::move(reason)), _status(status)
    {}
    Kind kind() const { return _kind; }
    // no_connection, no_answer: the transport's Russian reason. server_error:
    // the lab's "detail" when its answer is a JSON object holding one, else
    // the answer's text (empty when it is not UTF-8).
    const std::string& reason() const { return _reason; }
    // server_error: the HTTP status.
    long status() const { return _status; }

private:
    Kind _kind;
    std::string _reason;
    long _status = 0;
};

// The finish request went out and did not come back with an order: an error
// status, a lost, late or unreadable answer, one that is not a JSON object,
// or a cancel while it was waiting (kind() stopped). The lab may have
// recorded the order all the same; `sent_at` is when the request left
// (system clock).
class FinishError final : public SendError {
public:
    FinishError(const SendError& cause, std::chrono::system_clock::time_point sent_at, std::string archive_name,
                std::vector<std::string> packed_folders = {})
        : SendError(cause), _sent_at(sent_at), _archive_name(std::move(archive_name)),
          _packed_folders(std::move(packed_folders))
    {}
    std::chrono::system_clock::time_point sent_at() const { return _sent_at; }
    // The archive's file name as init announced it.
    const std::string& archive_name() const { return _archive_name; }
    bool cancelled() const { return kind() == Kind::stopped; }
    // The order folder's batch folders packed into that archive (empty: not
    // known).
    const std::vector<std::string>& packed_folders() const { return _packed_folders; }

private:
    std::chrono::system_clock::time_point _sent_at;
    std::string _archive_name;
    std::vector<std::string> _packed_folders;
};

// Sends one order: packs `order_folder` into "<fio>_<YYYYmmdd_HHMMSS>.zip" in
// a private temporary folder "lumivast_order_<pid>-*" (mode 0700), cuts it
// into chunks of `chunk_size` bytes, posts init (client_id unchanged, the
// archive's name, the chunk count), every chunk in turn and finish
// (upload_id, price_total, order_name, comment, items of `order_info`), and
// returns the finish answer, a JSON object. The temporary folder is removed
// on success and on every failure; it needs about twice the archive's size,
// which is checked first. A failed lab call before the finish request throws
// SendError, its what() "/api/upload/...: HTTP <status>: <detail>", "Server
// error <status>: ...", "Network error: ...", "'upload_id'" or the HTTPS
// layer's own text; the files, the space and an incomplete installation
// (core::http::LibraryError) throw their Russian text, shown as it is; a
// raised `cancel` throws UploadCancelled (packing, splitting and every
// request watch it). Any failure of the finish request throws FinishError. Nothing is retried;
// nothing is sent after a failed call. A failed finish writes "[FINISH]
// Ошибка: ..." and "[FINISH] payload: ..." to the error stream. `order_info`
// must be null or an object (else std::invalid_argument before anything
// happens).
Json upload_order_from_folder(const fs::path& order_folder, const Json& client_id, const std::string& fio,
                              const Json& order_info, const StageProgress& progress_cb = {},
                              std::int64_t chunk_size = CHUNK_SIZE, core::StopFlag cancel = nullptr,
                              std::chrono::seconds finish_timeout = FINISH_TIMEOUT);

// Removes "lumivast_order_*" folders that ended sends left in the temporary
// folder: only real folders of the current user, never this process's nor
// those of a program still running (the process id in the name); a folder of
// the older form without a process id only when it has not changed for a
// day. Never throws; failures are logged.
void remove_stale_order_folders();

// Tests: replaces the free-space probe of the temporary folder (bytes
// available); an empty function restores the file system's answer.
void _set_space_probe(std::function<std::uint64_t(const fs::path&)> probe);

// "%Y%m%d_%H%M%S" of the local time now.
std::string _now_timestamp();
// The client's name as part of a file name: trimmed, spaces to "_", only
// letters and digits of any script, "_" and "-" kept, at most 50 characters;
// "client" when nothing is left.
std::string _sanitize_fio(const std::string& fio);
// The finish request's items made from manifest items: known types only,
// texts trimmed, whole numbers normalised, other keys dropped; an item that
// cannot be sent is dropped with a "[FINISH] " line on the error stream.
Json _finish_items(const Json& items);
std::optional<Json> _finish_item(const Json& item);

// ---- the wire ---------------------------------------------------------------

// Cuts the file into "<name>.part0000", ".part0001", ... beside it (chunk_size
// bytes each, the last one the rest; none for an empty file) and returns them
// in order. Copies in the kernel where it can, so memory stays flat. Throws
// std::filesystem::filesystem_error; chunks written so far stay.
std::vector<fs::path> split_file(const fs::path& file_path, std::int64_t chunk_size,
                                 const ByteProgress& progress_cb = {});

// POST of `payload` as JSON to the lab server's base address + `endpoint`.
// Returns the parsed answer of a status below 400; a status from 400 to 599
// throws SendError server_error "<endpoint>: HTTP <status>: <detail or
// body>", a body that is not UTF-8 or not JSON unreadable_answer, a server
// not reached no_connection and a lost or late answer no_answer, both with
// the HTTPS layer's text; core::http::CancelledError and LibraryError go on
// as they are.
Json _api_post_json(const std::string& endpoint, const Json& payload,
                    std::chrono::seconds timeout = std::chrono::seconds(30), core::StopFlag cancel = nullptr);

// One chunk as multipart/form-data (fields upload_id, chunk_index, chunk),
// with exactly the head "POST <path> HTTP/1.1", Host, Content-Type,
// Content-Length; the boundary "----LumivastBoundary" + 16 hex digits from
// the system's secure random source, new for every chunk; streamed from the
// file in 1 MiB blocks over TLS verified like every call. Returns the parsed
// answer. A chunk file name holding '"', CR or LF throws
// std::invalid_argument and a missing chunk file the file-system error, both
// before anything is sent; a status of 400 or more throws SendError
// server_error "Server error <status>: <body>"; every other failure
// "Network error: <reason>", of kind no_connection, no_answer or (a body
// that is not UTF-8 or not JSON) unreadable_answer.
// A raised `cancel` ends the request within about a second with
// core::http::CancelledError.
Json _api_post_chunk(const Json& upload_id, std::int64_t chunk_index, const fs::path& chunk_path,
                     std::chrono::seconds timeout = std::chrono::seconds(300), core::StopFlag cancel = nullptr);

// The chunk request's multipart body around the file's bytes.
struct ChunkFrame {
    std::string preamble;
    std::string epilogue;
};
ChunkFrame _chunk_frame(const std::string& boundary, const std::string& upload_id, std::int64_t chunk_index,
                        const std::string& file_name);
// "----LumivastBoundary" and 8 random bytes in lower-case hex.
std::string _new_boundary();

// ---- the archive ------------------------------------------------------------

// Packs the order folder into `target_zip` (replaced when it exists) and
// returns the archive's size. Batch folders go under top folders named after
// what was ordered (book1_21x21_medium/10р/001-00.jpg,
// photo1_10x15_glossy/10x15 фото/a_2psc.jpg, canvas1_a4/..., big_order1_glossy/...),
// photo prints carry their copy counts in their names, and an order with
// photo prints gets the quantity sheet "_заказ.txt" as its last entry.
// Every "manifest.json" and every link is left out. Entries are deflated at
// level 1, several files at once. `progress_cb` is called after each packed
// file with (bytes packed, bytes of all files). Two files that would share an
// entry name fail the build before the archive is created. Errors of the file
// system and of the ZIP layer reach the caller.
// A raised `cancel` stops the packing with core::zip::CancelledError.
// `packed_folders`, when given, gets the order folder's top-level folders
// that have files in the archive (the batches that go out).
std::int64_t create_order_zip(const fs::path& order_folder, const fs::path& target_zip,
                              const ByteProgress& progress_cb = {}, core::StopFlag cancel = nullptr,
                              std::vector<std::string>* packed_folders = nullptr);

// What create_order_zip writes: the files with their entry names in packing
// order, and the sheet's lines (empty: no sheet). Reads the folder only.
struct OrderZipPlan {
    std::vector<std::pair<fs::path, std::string>> entries;
    std::vector<std::string> sheet;
    std::uint64_t total_bytes = 0;
    std::vector<std::string> folders; // top-level folders with files packed, first-seen order
};
OrderZipPlan _plan_order_zip(const fs::path& order_folder);

// Name tokens of the top folders. _token: the value as text, trimmed,
// lower-cased, "×" and Cyrillic "х" made "x", white space removed, every
// other character outside 0-9 a-z . _ + - made "-"; "" for a false value.
std::string _token(const Json& value);
// _token of a paper code without its "fuji_" prefix.
std::string _paper_token(const Json& value);
// The non-empty values once each, in first-seen order.
std::vector<std::string> _uniq(const std::vector<std::string>& values);
// The number after the last "_" of a folder name, else `fallback`.
std::int64_t _folder_num(const std::string& name, std::int64_t fallback);
// The title of a photo-print position on the sheet ("Фотопечать 10x15 (фото, мат)").
std::string _photo_title(const Json& item);
// The sheet file: UTF-8 with a byte-order mark, every line ended by CR LF.
std::string _sheet_text(const std::vector<std::string>& lines);

// The older packer of one photobook folder: each book's cover under
// "<spreads>р/", every other file flat in the root; no "manifest.json" rule,
// links left out. A missing folder gives the 22-byte empty archive. Two files
// that would share a name (same name in two sub-folders) fail before the
// archive is created. Returns the archive's size.
std::int64_t create_zip(const fs::path& source_folder, const fs::path& target_zip,
                        const ByteProgress& progress_cb = {});

// ---- login ------------------------------------------------------------------

// Exchanges a phone number and password for the account's record
// (POST "/api/login"; the phone is trimmed, the password sent as given).
// Returns the server's JSON answer unchecked. Wrong credentials (status 401)
// throw std::invalid_argument; every other failure throws std::runtime_error
// ("Server error: ..." for an error status, "Network error: ..." when the
// server was not reached or the answer broke off); a success answer that is
// not JSON throws the JSON parser's own error.
Json login(const std::string& phone, const std::string& password,
           std::chrono::seconds timeout = std::chrono::seconds(15));

} // namespace core::uploader
