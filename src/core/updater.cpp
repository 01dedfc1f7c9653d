/*
 * Asks the lab server whether a newer version exists, then downloads, verifies and unpacks its
 * archive and hands the result to an external updater. check_update returns the server's JSON;
 * download_update takes "url", "sha256" and "version" from it, and apply_update takes the returned
 * folder together with the same JSON. Both halves share g_last_download_dir:
 * make_private_update_dir sets it, and discard_current_download clears it after a failure, before
 * the next download and at exit. Within a download the order is fixed: transfer, checksum, check
 * of all member names and sizes, and writing last.
 */
#include "core/updater.h"

#include "core/cleanup.h"
#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "core/zip.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core::updater {
namespace fs = std::filesystem;

namespace {

// Guards both values below. It is not recursive, so it must be released before calling
// discard_current_download or is_development_run, which lock it themselves.
std::mutex g_state_mutex;
std::optional<fs::path> g_last_download_dir;
std::optional<bool> g_development_override;

// Keys of the update information as text ("" when missing); a value of
// another kind is an error of the answer, not something to guess at.
std::optional<std::string> text_member(const Json& info, const char* key)
{
    // Two outcomes stay apart here: a missing or null key gives "", a value of another kind gives
    // nullopt. download_update refuses both for "url" and "sha256".
    const Json& v = values::member(info, key);
    if (v.is_null())
        return std::string();
    if (!v.is_string())
        return std::nullopt;
    return v.get<std::string>();
}

bool starts_with_https(const std::string& url)
{
    return file_names::lower_ascii(url.substr(0, 8)) == "https://";
}

// One decimal part of a version, white space around it ignored.
std::optional<std::uint64_t> read_part(const QString& raw)
{
    const QString part = raw.trimmed();
    if (part.isEmpty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (QChar c : part) {
        // Plain ASCII digits are accepted here; QChar::isDigit would also let digits of other
        // scripts through, and the subtraction below would then give wrong values.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c.unicode() - '0');
        // Tests for overflow before multiplying. With n = 1844674407370955161 a digit 5 still fits
        // (the result is the 64-bit maximum), while for a digit 6 the right side drops to
        // 1844674407370955160 and the part is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// Turns the byte counts of the transfer into the block reports of the
// download: one report when the answer's size is known, then one per whole
// block received, and the last (partial) block when the transfer ends.
class BlockReporter {
public:
    // Callback and flag are kept by reference, so both must outlive the reporter; in
    // fetch_and_unpack they do, as the transfer blocks there.
    BlockReporter(const ProgressCb& cb, std::atomic<bool>& cancel) : _cb(cb), _cancel(cancel) {}

    // Called with running totals, not increments. For a 20000-byte archive the reports are block
    // 0, then 1 (8192) and 2 (16384); the remaining 3616 bytes wait for on_end.
    void on_bytes(std::int64_t done, std::int64_t total)
    {
        if (_failed)
            return;
        // The last positive size is kept, so a later call without a size does not wipe it.
        if (total > 0)
            _total = total;
        if (!_started) {
            // Nothing has arrived and no size is known: the opening report waits, since it would
            // have no total to show.
            if (done <= 0 && _total <= 0)
                return;
            _started = true;
            report(0);
        }
        // One call may cover several blocks; each gets its own report, so the callback sees no
        // gaps.
        while ((_blocks + 1) * DOWNLOAD_BLOCK <= done) {
            ++_blocks;
            report(_blocks);
        }
    }

    void on_end(std::int64_t size)
    {
        // Covers a transfer that ended without on_bytes having started the reports, so that the
        // sequence still begins with block 0.
        if (!_started && size > 0) {
            _started = true;
            report(0);
        }
        // Rounds up to the block holding the last byte: with size 20000 and two blocks reported,
        // block 3 follows. An exact multiple such as 16384 adds nothing.
        while (!_failed && _blocks * DOWNLOAD_BLOCK < size) {
            ++_blocks;
            report(_blocks);
        }
    }

    const std::optional<std::string>& failure() const { return _failure; }

private:
    // The hook of the download: block count, block size, announced size.
    void hook(std::int64_t block_num, std::int64_t block_size, std::int64_t total_size)
    {
        // Without an announced size the callback is not called at all, so it can divide by its
        // total.
        if (!_cb || total_size <= 0)
            return;
        // The last block usually reaches past the end: 3 * 8192 = 24576 is cut to 20000, so done
        // does not exceed total.
        _cb(std::min(block_num * block_size, total_size), total_size);
    }

    // An exception of the callback is held here instead of passing through the HTTP code that
    // called on_bytes. It becomes a stored message, and fetch_and_unpack throws it later as
    // UpdateError.
    void report(std::int64_t blocks)
    {
        if (_failed)
            return;
        try {
            hook(blocks, DOWNLOAD_BLOCK, _total);
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("ошибка в обработчике хода загрузки");
        }
    }

    void fail(const std::string& message)
    {
        _failed = true;
        _failure = message;
        // Asks the running transfer to stop, as http::Options points at this same flag. The
        // message is stored first, so it is there when the cancellation is reported.
        _cancel.store(true);
    }

    const ProgressCb& _cb;
    std::atomic<bool>& _cancel;
    std::int64_t _total = 0;
    std::int64_t _blocks = 0;
    bool _started = false;
    bool _failed = false;
    std::optional<std::string> _failure;
};

// Shared by the code that creates the folders and the code that clears old ones; if the two used
// different prefixes, leftovers would not be found.
constexpr std::string_view UPDATE_DIR_PREFIX = "Lumivast_update-";

// Removes this process's download folder, if any; failures are logged.
void discard_current_download()
{
    std::optional<fs::path> dir;
    {
        // The path is taken and cleared under the lock, the deletion runs outside it. A second
        // caller finds nothing to do, and other users of the mutex do not wait for the disk.
        std::lock_guard lock(g_state_mutex);
        dir = g_last_download_dir;
        g_last_download_dir.reset();
    }
    if (!dir)
        return;
    for (const std::string& problem : files::remove_tree_lenient(*dir))
        log_line("updater", "не удалось удалить папку загрузки: " + problem);
}

void discard_at_exit()
{
    // An exception leaving an exit handler would end the process through std::terminate, so it is
    // logged instead.
    try {
        discard_current_download();
    } catch (const std::exception& e) {
        log_error("updater", std::string("папка загрузки не удалена: ") + e.what());
    }
}

fs::path fetch_and_unpack(const std::string& url, const std::string& expected, const std::string& version,
                          const fs::path& update_dir, const ProgressCb& progress_cb,
                          std::chrono::milliseconds inactivity);
void remove_stale_folders();

fs::path make_private_update_dir()
{
    // A single folder is remembered; the previous one must go before its path is overwritten
    // below, or nothing in this process would remove it.
    discard_current_download();
    // Registered with the first download and just once, as std::atexit would otherwise add another
    // entry per download.
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(discard_at_exit); });
    // The process id in the name tells which run made the folder. mkdtemp writes its choice over
    // the XXXXXX, so the pattern must be a writable string and is read back afterwards.
    std::string pattern = files::to_utf8(fs::temp_directory_path() /
                                         (std::string(UPDATE_DIR_PREFIX) + std::to_string(::getpid()) + "-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr)
        throw fs::filesystem_error("mkdtemp", files::from_utf8(pattern),
                                   std::error_code(errno, std::generic_category()));
    fs::path dir = files::from_utf8(pattern);
    std::lock_guard lock(g_state_mutex);
    g_last_download_dir = dir;
    return dir;
}

// "Lumivast_<version>.zip" with separators taken out of the version, so the
// archive always lies directly in the update folder.
std::string archive_name(const std::string& version)
{
    // The version comes from the server's answer and may hold anything: "1.2/3" gives
    // "Lumivast_1.2_3.zip", one file name instead of a subfolder.
    std::string safe = version;
    for (char& c : safe) {
        if (c == '/' || c == '\\' || c == '\0')
            c = '_';
    }
    return "Lumivast_" + safe + ".zip";
}

// The member's path below "new", or nullopt when its name is not allowed:
// absolute, with a drive letter, or with a ".." step. "." and empty steps
// are dropped.
std::optional<fs::path> member_path(const std::string& raw_name)
{
    std::string name = raw_name;
    // Backslashes count as separators, so "..\x" is split and refused like "../x" instead of
    // passing as one odd file name.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    bool first = true;
    // The bound is inclusive: a name ending in "/" yields one more, empty step. After the last
    // step start is size + 1, which ends the loop. "a/./b//c" becomes a/b/c.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string step = name.substr(start, end - start);
        start = end + 1;
        if (first && step.size() >= 2 && std::isalpha(static_cast<unsigned char>(step[0])) && step[1] == ':')
            return std::nullopt;
        first = false;
        if (step.empty() || step == ".")
            continue;
        if (step == "..")
            return std::nullopt;
        out /= files::from_utf8(step);
    }
    // A name made of dropped steps alone, such as "./", would mean the target folder itself and is
    // refused.
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace

std::uint64_t unpack_limit(std::uint64_t archive_size)
{
    // The division comes first so that the product cannot overflow. A 1 MiB archive scales to 20
    // MiB and is raised to 64 MiB; 10 MiB gives 200 MiB; anything above about 204.8 MiB gets the
    // full 4 GiB.
    const std::uint64_t scaled =
        archive_size > UNPACK_CEILING / UNPACK_RATIO ? UNPACK_CEILING : archive_size * UNPACK_RATIO;
    return std::clamp(scaled, UNPACK_FLOOR, UNPACK_CEILING);
}

void unpack_update_archive(const fs::path& archive, const fs::path& new_dir)
{
    std::error_code ec;
    const auto size = fs::file_size(archive, ec);
    // A size that cannot be read counts as 0, which yields the 64 MiB floor; opening the archive
    // and reporting its errors is left to the other overload.
    unpack_update_archive(archive, new_dir, unpack_limit(ec ? 0 : static_cast<std::uint64_t>(size)));
}

void unpack_update_archive(const fs::path& archive, const fs::path& new_dir, std::uint64_t limit)
{
    const std::string too_big = "Ошибка распаковки: архив слишком велик";
    std::optional<zip::Reader> reader;
    try {
        reader.emplace(archive);
    } catch (const zip::ZipError& e) {
        throw UpdateError(std::string("Ошибка распаковки: ") + e.what());
    }
    const std::vector<zip::EntryInfo>& entries = reader->entries();

    // Every member is judged before anything is written: names, kinds and
    // the declared sizes, whose sum must stay within the limit.
    std::vector<fs::path> targets;
    std::uint64_t declared = 0;
    for (const zip::EntryInfo& entry : entries) {
        if (entry.unix_mode) {
            const mode_t type = static_cast<mode_t>(*entry.unix_mode) & S_IFMT;
            // A type of 0 means the archive recorded permissions without a kind; such a member is
            // let through. Links, devices, sockets and pipes are refused.
            if (type != 0 && type != S_IFREG && type != S_IFDIR)
                throw UpdateError("Ошибка распаковки: в архиве ссылка или особый файл: " + entry.name);
        }
        std::optional<fs::path> relative = member_path(entry.name);
        if (!relative)
            throw UpdateError("Ошибка распаковки: недопустимое имя в архиве: " + entry.name);
        // One target per entry, folders included: the writing loop below pairs the two lists by
        // index.
        targets.push_back(new_dir / *relative);
        if (!entry.is_directory) {
            // Compares with what remains instead of adding, so a huge declared size cannot wrap
            // around. With limit 100 and 80 declared, a member of 20 passes and one of 21 is
            // refused.
            if (entry.size > limit - std::min(declared, limit))
                throw UpdateError(too_big);
            declared += entry.size;
        }
    }

    // The bytes actually written are bounded too: a member may declare less
    // than it holds.
    std::uint64_t left = limit;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::EntryInfo& entry = entries[i];
        const fs::path& target = targets[i];
        std::error_code ec;
        if (entry.is_directory) {
            fs::create_directories(target, ec);
            if (ec)
                throw UpdateError("Ошибка распаковки: " + files::reason_text(ec) + ": " + entry.name);
            continue;
        }
        // An archive may list a file before its folder or omit the folder entry, so the parent is
        // made here.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            throw UpdateError("Ошибка распаковки: " + files::reason_text(ec) + ": " + entry.name);
        // Of the archive's permissions just the execute bits matter: any of them gives 0755,
        // otherwise 0644. Set-user-id and similar bits are not taken over.
        const unsigned mode = entry.unix_mode && (*entry.unix_mode & 0111) ? 0755 : 0644;
        try {
            // The remaining allowance is handed down and shrinks by what was written, so the limit
            // holds for all members together. Files written before a failure stay; download_update
            // removes them with the whole folder.
            left -= reader->extract(i, target, left, mode);
        } catch (const zip::LimitError&) {
            throw UpdateError(too_big);
        } catch (const zip::ZipError& e) {
            throw UpdateError(std::string("Ошибка распаковки: ") + e.what());
        }
    }
}

void discard_update_downloads()
{
    // Goes through the exit handler's function for its catch, so that a failure is logged instead
    // of reaching the caller.
    discard_at_exit();
}

void remove_stale_update_folders()
{
    try {
        remove_stale_folders();
    } catch (const std::exception& e) {
        log_error("updater", std::string("прежние загрузки не удалены: ") + e.what());
    }
}

namespace {

void remove_stale_folders()
{
    cleanup::remove_stale_temp_folders(UPDATE_DIR_PREFIX, "updater", "не удалось удалить прежнюю загрузку",
                                       std::nullopt);
}

} // namespace

namespace {

// Clears the downloaded-file mark that Windows puts on programs and
// libraries. The folder goes to PowerShell through the environment, so the
// command text is fixed. Every failure is ignored; where there is no
// PowerShell (as here) the step is skipped.
void unblock_files(const fs::path& new_dir)
{
    const QString powershell = QStandardPaths::findExecutable(QStringLiteral("powershell"));
    if (powershell.isEmpty())
        return;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUMIVAST_UPDATE_DIR"), to_qpath(new_dir));
    process.setProcessEnvironment(env);
    process.start(powershell, {QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
                               QStringLiteral("Get-ChildItem -LiteralPath $env:LUMIVAST_UPDATE_DIR -Recurse "
                                              "-Include *.exe,*.dll | Unblock-File")});
    // Waits are bounded so that a hanging helper cannot hold up the update: 5 seconds to start, 30
    // to finish. After a kill the second wait lets the child be collected before QProcess is
    // destroyed.
    if (!process.waitForStarted(5000))
        return;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Starts the updater detached, without a shell and without waiting. The
// hand-over relies on the Windows flags DETACHED_PROCESS and
// CREATE_NEW_PROCESS_GROUP; this system has neither, so the launch fails here
// before any process starts.
[[noreturn]] void launch_detached(const std::vector<std::string>& /*command_line*/, const fs::path& /*work_dir*/)
{
    // Not an UpdateError but a plain runtime_error; apply_update catches everything, clears the
    // download and passes it on unchanged.
    throw std::runtime_error("Не удалось запустить программу обновления: в этой системе нет флагов запуска "
                             "DETACHED_PROCESS и CREATE_NEW_PROCESS_GROUP");
}

} // namespace

std::string check_url()
{
    return http::lab_base_url() + "/api/check-update";
}

std::vector<std::uint64_t> _version_tuple(const Json& v)
{
    const std::vector<std::uint64_t> unreadable{0, 0, 0};
    if (!v.is_string())
        return unreadable;
    QString text = QString::fromUtf8(v.get_ref<const std::string&>());
    // Cutting at the dash makes "1.4.0-beta" read as 1, 4, 0, equal to "1.4.0": neither counts as
    // newer than the other.
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    if (dash >= 0)
        text.truncate(dash);
    std::vector<std::uint64_t> out;
    // split keeps empty parts, so "", "1..2" and "1.2." each contain one that read_part refuses,
    // and the whole version becomes 0, 0, 0.
    for (const QString& part : text.split(QLatin1Char('.'))) {
        std::optional<std::uint64_t> n = read_part(part);
        if (!n)
            return unreadable;
        out.push_back(*n);
    }
    return out;
}

bool _is_newer(const Json& remote, const Json& local)
{
    const std::vector<std::uint64_t> r = _version_tuple(remote);
    const std::vector<std::uint64_t> l = _version_tuple(local);
    // Asks whether local sorts before remote. Numbers are compared, not text: 1.10 beats 1.9.
    // 1.2.0 beats 1.2, as the longer sequence wins when the shorter is its beginning.
    return std::lexicographical_compare(l.begin(), l.end(), r.begin(), r.end());
}

std::optional<Json> check_update(const std::string& current_version, std::chrono::seconds timeout,
                                 core::StopFlag cancel)
{
    remove_stale_update_folders();
    http::Options options;
    options.timeout = timeout;
    options.user_agent = "Lumivast/" + current_version;
    options.cancel = cancel;
    Json answer;
    try {
        // The specific errors are caught first and http::Error last for whatever remains, so that
        // each cause keeps its own text.
        answer = http::get_json(check_url(), options);
    } catch (const http::CancelledError&) {
        throw UpdateError("проверка обновлений отменена");
    } catch (const http::LibraryError& e) {
        throw UpdateError(e.what());
    } catch (const http::ConnectError& e) {
        throw UpdateError(std::string("не удалось связаться с сервером: ") + e.what());
    } catch (const http::StatusError& e) {
        std::string text = "сервер ответил ошибкой " + std::to_string(e.status());
        if (e.detail() && !e.detail()->empty())
            text += ": " + *e.detail();
        throw UpdateError(text);
    } catch (const http::Error& e) {
        throw UpdateError(std::string("неверный ответ сервера: ") + e.what());
    }
    if (!answer.is_object())
        throw UpdateError("неверный ответ сервера: ожидался объект JSON");
    // An answer without "version" counts as 0.0.0, and _version_tuple gives the same for null or a
    // number: no update for a program at, say, 1.0.0.
    const Json version = answer.contains("version") ? answer["version"] : Json("0.0.0");
    if (_is_newer(version, current_version))
        return answer;
    return std::nullopt;
}

std::string _sha256(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("не удалось открыть файл: " + files::to_utf8(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> block(65536);
    for (;;) {
        // The final short read sets the stream's fail state although it delivered bytes, so gcount
        // decides what is hashed and bad() alone marks a real read error. A file of exactly 65536
        // bytes ends with a second read of 0 bytes.
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize n = in.gcount();
        if (n > 0)
            hash.addData(QByteArrayView(block.data(), static_cast<qsizetype>(n)));
        if (in.bad())
            throw std::runtime_error("не удалось прочитать файл: " + files::to_utf8(path));
        if (n == 0 || in.eof())
            break;
    }
    return hash.result().toHex().toStdString();
}

fs::path download_update(const Json& update_info, const ProgressCb& progress_cb, std::chrono::milliseconds inactivity)
{
    // Address and checksum are checked before any folder is touched: a refused answer leaves an
    // earlier download in place.
    const std::optional<std::string> url = text_member(update_info, "url");
    if (!url || url->empty())
        throw UpdateError("URL обновления не указан");
    if (!starts_with_https(*url))
        throw UpdateError("Адрес обновления должен начинаться с https://");
    const std::optional<std::string> expected_raw = text_member(update_info, "sha256");
    if (!expected_raw || expected_raw->empty())
        throw UpdateError("Сервер не передал контрольную сумму SHA-256 обновления");
    // _sha256 gives lower-case digits, so a checksum sent in capitals must be lowered to match.
    const std::string expected = file_names::lower_ascii(*expected_raw);
    const Json& version_value = values::member(update_info, "version");
    // Used for the archive's file name alone; without a version it is "Lumivast_new.zip".
    const std::string version = version_value.is_null() ? std::string("new") : values::to_text(version_value);

    remove_stale_update_folders();
    const fs::path update_dir = make_private_update_dir();
    try {
        return fetch_and_unpack(*url, expected, version, update_dir, progress_cb, inactivity);
    } catch (...) {
        // Nothing of a failed download stays behind.
        discard_current_download();
        throw;
    }
}

namespace {

fs::path fetch_and_unpack(const std::string& url, const std::string& expected, const std::string& version,
                          const fs::path& update_dir, const ProgressCb& progress_cb,
                          std::chrono::milliseconds inactivity)
{
    const fs::path archive = update_dir / files::from_utf8(archive_name(version));

    // Set by the reporter and nobody else: a download in progress stops early through this flag
    // just when the progress callback has thrown.
    std::atomic<bool> cancel{false};
    BlockReporter reporter(progress_cb, cancel);
    http::Options options;
    options.timeout = inactivity;
    options.cancel = &cancel;
    options.progress = [&reporter](std::int64_t done, std::int64_t total) { reporter.on_bytes(done, total); };
    try {
        http::download_to_file(url, archive, options);
    } catch (const http::CancelledError&) {
        throw UpdateError("Ошибка скачивания: " + reporter.failure().value_or("загрузка прервана"));
    } catch (const http::Error& e) {
        // The callback's own error takes precedence over the transfer error that may have followed
        // from it.
        if (reporter.failure())
            throw UpdateError("Ошибка скачивания: " + *reporter.failure());
        throw UpdateError(std::string("Ошибка скачивания: ") + e.what());
    }
    std::error_code ec;
    const auto size = fs::file_size(archive, ec);
    // Sent after the transfer because the last partial block is known only now; the size is read
    // from the file on disk.
    reporter.on_end(ec ? 0 : static_cast<std::int64_t>(size));
    // A callback that throws in this final report can no longer cancel the transfer, so the
    // failure has to be checked once more.
    if (reporter.failure())
        throw UpdateError("Ошибка скачивания: " + *reporter.failure());

    // Must stay ahead of the unpacking: nothing from the archive is parsed or written until its
    // bytes match the expected sum.
    const std::string computed = _sha256(archive);
    if (computed != expected) {
        fs::remove(archive, ec);
        throw UpdateError("SHA-256 не совпал.\nОжидался: " + expected + "\nПолучен: " + computed);
    }

    // apply_update recognises this process's download by the parent of this folder, so it must lie
    // directly in update_dir.
    const fs::path new_dir = update_dir / "new";
    fs::create_directories(new_dir);
    unpack_update_archive(archive, new_dir);
    unblock_files(new_dir);
    return new_dir;
}

} // namespace

std::vector<std::string> updater_command_line(const fs::path& new_dir, const Json& update_info)
{
    // The process id is this program's own, and --target is the folder it runs from. Address and
    // checksum are repeated from the JSON that the download used.
    return {files::to_utf8(new_dir / "updater.exe"),
            "--target",
            files::to_utf8(paths::get_executable_dir()),
            "--url",
            values::to_text(values::member(update_info, "url")),
            "--sha256",
            values::to_text(values::member(update_info, "sha256")),
            "--source",
            files::to_utf8(new_dir),
            "--pid",
            std::to_string(::getpid()),
            "--exe",
            "main.exe"};
}

void apply_update(const fs::path& new_dir, const Json& update_info)
{
    // The checks stand inside the try so that each refusal also clears the download. On success
    // std::_Exit skips the handlers registered with std::atexit; a normal exit would run
    // discard_at_exit and delete the folder the updater still has to read.
    try {
        if (is_development_run())
            throw UpdateError("Обновление работает только для собранного exe");
        std::error_code ec;
        if (!fs::is_directory(new_dir, ec))
            throw UpdateError("Папка обновления не найдена: " + files::to_utf8(new_dir));
        if (!fs::exists(new_dir / "updater.exe", ec))
            throw UpdateError("updater.exe не найден в " + files::to_utf8(new_dir));
        if (!values::truthy(values::member(update_info, "url")) ||
            !values::truthy(values::member(update_info, "sha256")))
            throw UpdateError("В update_info нет url или sha256");
        launch_detached(updater_command_line(new_dir, update_info), fs::temp_directory_path());
    } catch (...) {
        // A download that cannot be installed is of no further use.
        bool ours = false;
        {
            std::lock_guard lock(g_state_mutex);
            // A folder that is not from this process's last download is left alone.
            ours = g_last_download_dir && new_dir.parent_path() == *g_last_download_dir;
        }
        // Called after the lock's scope has ended, as discard_current_download takes the same
        // mutex and would deadlock inside it.
        if (ours)
            discard_current_download();
        throw;
    }
    // The external updater reads the unpacked folder after this process has
    // ended; the next update check removes it.
    std::_Exit(0);
}

bool is_development_run()
{
    std::lock_guard lock(g_state_mutex);
    // A forced answer wins over the build switch, in both directions.
    if (g_development_override)
        return *g_development_override;
#ifdef LUMIVAST_PACKAGED
    return false;
#else
    return true;
#endif
}

void set_development_run_override(std::optional<bool> value)
{
    std::lock_guard lock(g_state_mutex);
    g_development_override = value;
}

} // namespace core::updater
