// Gallery orders: copying an order's photos into its folders, one
// gallery's walk of the poll (copy_orders), one gallery's poll
// (poll_gallery) and the background downloads of the clients' own photos.
// Built on gallery_orders.cpp (the list, its cache, names and drafts), which
// needs nothing of this file. Part of core/gallery_client (see gallery_client.h).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <pthread.h>
#include <unistd.h>

#include <QString>
#include <QUrl>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/gallery_orders_internal.h"
#include "core/log.h"
#include "core/values.h"

namespace core::gallery_client {

namespace fs = std::filesystem;
using namespace internal;

namespace {

// Limits the log line only; the caller still gets the whole list of missing photos.
constexpr std::size_t MISSING_SHOWN = 5;
constexpr const char* MISSING_PHOTO_HINT = "Проверьте, что эти фото есть в папке с исходниками галереи.";
// Far above any camera file: a longer answer is no photo and must not fill the disk.
constexpr std::uintmax_t OWN_PHOTO_MAX_BYTES = std::uintmax_t(512) << 20;
// The temporary name of an own photo in transfer: the prefix, six characters
// of mkstemp, and ".part" while the body streams in.
constexpr const char* OWN_TEMP_PREFIX = ".own_photo_";

// ------------------------------------------------------------ copying

// A name part as a message shows it: control characters as "?".
std::string printable(const std::string& text)
{
    // Decoded first, so a control character is judged as a character and not as a byte. A line
    // break in a name then cannot split a message or a log line.
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (QChar& c : shown)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    return shown.toStdString();
}

// Sums over the folders of one sync_order_photos call. A photo counts in copied or in in_place, so
// their sum above zero means that something of the order is in its folders; bytes grows only with
// real copies.
struct CopyTotals {
    int copied = 0;
    int in_place = 0;
    std::uintmax_t bytes = 0;
};

// Compares the files behind the paths, so hard links and links to one file count as the same. An
// error, such as a target that does not exist yet, gives false and lets the copy go ahead.
bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The destination already holds the source: same size and modification time.
bool already_there(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    // Judged without following a link: a link at the target is not taken for a finished copy here,
    // even if it leads to a file with matching size and time.
    if (!fs::is_regular_file(fs::symlink_status(target, ec)))
        return false;
    const auto a = fs::file_size(source, ec);
    if (ec)
        return false;
    const auto b = fs::file_size(target, ec);
    if (ec || a != b)
        return false;
    // This works only because copies keep the source's modification time. A copy stamped with the
    // time of copying would differ at the next poll and be made again.
    const auto ta = fs::last_write_time(source, ec);
    if (ec)
        return false;
    const auto tb = fs::last_write_time(target, ec);
    return !ec && ta == tb;
}

// One call's copier: finds the gallery's photos by bare name and copies them
// into the order's folders.
class Copier final {
public:
    Copier(fs::path source_folder, StopFlag stop)
        : _source(std::move(source_folder)), _orders_root(_source / files::from_utf8(ORDERS_ROOT_DIR)), _stop(stop)
    {}

    // The stop flag was seen: the copy ended early.
    bool stopped() const { return _stopped; }
    // What the user can do about the photos not copied so far, each once.
    const std::vector<std::string>& hints() const { return _hints; }

    // The exact name directly in the source folder wins without an index. Otherwise the index,
    // built at the first such miss, is asked by lower-cased name: "IMG_1.JPG" is found as
    // "day1/img_1.jpg". The result may therefore be spelled differently from the request.
    std::optional<fs::path> find_source(const std::string& base)
    {
        std::error_code ec;
        const fs::path direct = _source / files::from_utf8(base);
        if (fs::is_regular_file(direct, ec))
            return direct;
        if (!_indexed) {
            build_index();
            // Set once for the copier's whole life: a photo added to a sub-folder later is found
            // only by the copier of the next call.
            _indexed = true;
        }
        const auto it = _index.find(lower(base));
        // The file may have gone since the index was built, so the entry is checked again before
        // it is handed out.
        if (it == _index.end() || !fs::is_regular_file(it->second, ec))
            return std::nullopt;
        return it->second;
    }

    // Returns how many of the names are in dst_dir afterwards, whether copied now or found there.
    // One photo's failure is noted and the loop goes on; only a stop ends it early. Totals and
    // missing_out are added to, not reset, so one pair serves all folders of an order.
    int copy_files(const std::vector<std::string>& names, const fs::path& dst_dir, CopyTotals& totals,
                   std::vector<std::string>& missing_out)
    {
        int count = 0;
        std::vector<std::string> missing;
        for (const std::string& name : names) {
            if (stop_requested(_stop)) {
                _stopped = true;
                break;
            }
            const std::string base = base_name(name);
            if (base.empty())
                continue;
            // The name comes from the order and becomes part of both the source and the target
            // path, so it must be a plain component before either path is built.
            if (!is_safe_component(base)) {
                missing.push_back(base + " (недопустимое имя файла)");
                continue;
            }
            const std::optional<fs::path> source = find_source(base);
            if (!source) {
                missing.push_back(base);
                add_hint(MISSING_PHOTO_HINT);
                continue;
            }
            const fs::path target = dst_dir / files::from_utf8(base);
            try {
                // The first test keeps a photo from being copied onto itself; the second makes
                // repeated polls cheap, since an unchanged photo costs only a look at its size and
                // time.
                if (same_file(*source, target) || already_there(*source, target)) {
                    ++totals.in_place;
                } else {
                    copy_replacing(*source, target, _stop);
                    ++totals.copied;
                    // A size that cannot be read leaves the byte count short but does not turn a
                    // finished copy into a failure.
                    std::error_code ec;
                    const auto size = fs::file_size(target, ec);
                    if (!ec)
                        totals.bytes += size;
                }
                ++count;
            } catch (const fs::filesystem_error& e) {
                // A stop in the middle of a copy arrives as this error code. It ends the loop
                // without listing the photo as missing, because nothing is wrong with it.
                if (e.code() == std::errc::operation_canceled) {
                    _stopped = true;
                    break;
                }
                // The copy goes through a temporary name of its own: the
                // entry names the file or the folder the user can act on.
                const std::string place = files::to_utf8(dst_dir.lexically_relative(_source));
                // The path is compared too, since the same code could come from another path, such
                // as the temporary name. Only a folder standing at the target itself gets the
                // advice to move it.
                if (e.code() == std::errc::is_a_directory && e.path1() == target) {
                    const std::string shown = "«" + place + "/" + base + "»";
                    missing.push_back(base + " (на месте файла " + shown + " папка)");
                    add_hint("Уберите или переименуйте папку " + shown + ": на её месте должен быть файл.");
                } else {
                    missing.push_back(base + " (не записан в «" + place + "»: " + files::reason_text(e.code()) + ")");
                    add_hint(folder_block_hint(FolderBlock{FolderBlock::Kind::not_made, place}));
                }
            } catch (const std::exception& e) {
                // Errors other than filesystem ones carry no path to advise on, so the photo is
                // listed with its reason but no hint is added.
                missing.push_back(base + " (" + files::error_text(e) + ")");
            }
        }
        if (_stopped)
            log_line(SYNC_TAG, files::to_utf8(dst_dir.filename()) + ": копирование прервано");
        log_line(SYNC_TAG, files::to_utf8(dst_dir.filename()) + ": скопировано " + std::to_string(count) + " из " +
                               std::to_string(names.size()));
        if (!missing.empty()) {
            // With 7 entries the line names the first 5 and ends in " …". The heading covers every
            // kind of failure, which is why entries carry their own reasons in brackets.
            std::string line = "не найдено: ";
            for (std::size_t i = 0; i < missing.size() && i < MISSING_SHOWN; ++i)
                line += (i ? ", " : "") + missing[i];
            if (missing.size() > MISSING_SHOWN)
                line += " …";
            log_line(SYNC_TAG, line);
        }
        missing_out.insert(missing_out.end(), missing.begin(), missing.end());
        return count;
    }

private:
    // Keeps the order in which hints first came up. Fifty missing photos give the same advice
    // once.
    void add_hint(const std::string& hint)
    {
        if (std::find(_hints.begin(), _hints.end(), hint) == _hints.end())
            _hints.push_back(hint);
    }

    // Copies through a hidden temporary name beside the target, renamed over it.
    static void copy_replacing(const fs::path& source, const fs::path& target, StopFlag stop)
    {
        std::error_code ec;
        // Tested before any byte is copied: a file cannot be renamed over a folder, and the error
        // raised here names the target, which copy_files relies on to tell this case from others.
        if (fs::is_directory(fs::symlink_status(target, ec)))
            throw fs::filesystem_error("на месте файла папка", target, std::make_error_code(std::errc::is_a_directory));
        // For "a.jpg" the temporary name is ".a.jpg.sync". It lies in the target's own folder so
        // that the rename stays on one filesystem and swaps the file in one step; a reader never
        // meets a half-written photo under the real name.
        const fs::path tmp = target.parent_path() / files::from_utf8("." + files::to_utf8(target.filename()) + ".sync");
        const fs::file_status tmp_status = fs::symlink_status(tmp, ec);
        // Clears what an interrupted copy left behind. A link under that name is removed itself,
        // so the copy does not write through it into another file. A folder is not touched.
        if (fs::exists(tmp_status) && !fs::is_directory(tmp_status))
            fs::remove(tmp);
        files::copy_file_preserving(source, tmp, stop);
        try {
            fs::rename(tmp, target);
        } catch (...) {
            // Uses the overload that does not throw, so a failed clean-up cannot take the place of
            // the rename's error, which is passed on.
            fs::remove(tmp, ec);
            throw;
        }
    }

    // Depth first, a folder's own files before its sub-folders; links to
    // folders are not followed. "Заказы" is walked last and only fills names
    // met nowhere else, so an earlier copy never stands in for the original.
    void build_index()
    {
        walk(_source, true);
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(_orders_root, ec)))
            walk(_orders_root, false);
    }

    // Fills the index recursively. A folder that cannot be opened is passed over, so its photos
    // count as not found and do not fail the order. skip_orders is handed down, but it matches
    // only the "Заказы" directly in the source folder.
    void walk(const fs::path& folder, bool skip_orders)
    {
        std::vector<fs::path> subfolders;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return;
        for (const fs::directory_entry& entry : it) {
            if (stop_requested(_stop))
                return;
            std::error_code sec;
            // The kind of the entry itself is taken first: a link to a folder is not a folder
            // here, which rules out endless loops. The later check follows links, so a link to a
            // photo is indexed like a photo.
            const fs::file_status link = entry.symlink_status(sec);
            if (sec)
                continue;
            if (fs::is_directory(link)) {
                // The paths match as text because both are built from _source and a name. A folder
                // called "Заказы" deeper down is walked like any other.
                if (!(skip_orders && entry.path() == _orders_root))
                    subfolders.push_back(entry.path());
                continue;
            }
            if (!fs::is_regular_file(entry.status(sec)))
                continue;
            // emplace keeps the entry already there. With "a/x.jpg" and "b/X.JPG" the key is the
            // same, and the one walked first stays.
            _index.emplace(lower(files::to_utf8(entry.path().filename())), entry.path());
        }
        for (const fs::path& sub : subfolders)
            walk(sub, skip_orders);
    }

    // Must stay declared before _orders_root: members are initialized in the order of declaration,
    // and that one is built from this one.
    fs::path _source;
    fs::path _orders_root;
    StopFlag _stop = nullptr;
    // Stays set once a stop is seen. sync_order_photos reads it after a folder and before the next
    // item, so no further item is begun.
    bool _stopped = false;
    bool _indexed = false;
    std::unordered_map<std::string, fs::path> _index;
    std::vector<std::string> _hints;
};

// of a storage address names the gallery and the order).
std::string origin_only(const std::string& url)
{
    // Keeps the scheme, the host and the port. A text that does not parse as an address with a
    // host is replaced as a whole, since there is no telling which part of it could be shown.
    const QUrl parsed(QString::fromStdString(url));
    if (!parsed.isValid() || parsed.host().isEmpty())
        return "<адрес>";
    return parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

std::string origins_only(const std::string& text)
{
    // For longer texts, such as an exception's message that quotes the address it failed on;
    // download_own_photos passes its errors through here before logging them.
    return detail::scrub_addresses(text, origin_only);
}

// The name an own photo is stored under: the last part of its "filename".
std::string own_photo_name(const Json& entry)
{
    // The download, the readiness check and the filter in sync_order_photos all go by this name,
    // so a change here must suit the three of them.
    return base_name(text_of(values::member(entry, "filename")));
}

// The entries of an own-photo list that name a photo, with that name;
// other elements are passed over.
std::vector<std::pair<std::string, const Json*>> named_entries(const Json& photos)
{
    // The pointers lead into the caller's photos: the list must outlive the result and stay
    // unchanged, so a temporary must not be passed in.
    std::vector<std::pair<std::string, const Json*>> out;
    if (!photos.is_array())
        return out;
    for (const Json& entry : photos)
        if (entry.is_object())
            if (std::string name = own_photo_name(entry); !name.empty())
                out.emplace_back(std::move(name), &entry);
    return out;
}

// The downloads of this process: the three sets of order keys under their
// lock, and the threads, which the application stops at quit. Never
// destroyed, so a thread still ending at exit finds it in place.
class Downloads final {
public:
    // A running download has its key in pending; when it ends, the key moves to ready or to failed
    // in one step under this lock. No code here takes it while holding another of the registry's
    // locks.
    std::mutex lock; // the sets only
    std::set<std::string> pending;
    std::set<std::string> failed;
    std::set<std::string> ready;

    // The temporary files of the transfers under way: a leftover of an
    // interrupted run is any other file of their pattern.
    std::mutex temps_lock;
    std::set<fs::path> temps;

    // Serves two ends: spawn refuses new threads once it is set, and the transfers under way watch
    // it through their options.
    std::atomic_bool cancel{false};
    // Three minutes, given to each transfer. Atomic because the setter may run while a download
    // thread reads it.
    std::atomic<long long> timeout_ms{180000};
    std::atomic<std::uintmax_t> max_bytes{OWN_PHOTO_MAX_BYTES};

    // Starts `body` on a new thread of the registry; false once stopping.
    bool spawn(const std::string& name, std::function<void()> body)
    {
        // Held from the check of cancel to the entry in the list. stop sets cancel under the same
        // lock, so it either finds the new thread in the list or keeps it from starting.
        std::lock_guard guard(_threads_lock);
        if (cancel.load())
            return false;
        reap();
        // Shared between the list and the thread itself: after stop has detached the thread and
        // cleared the list, the thread still has a slot to write its end into.
        auto slot = std::make_shared<Slot>();
        slot->thread = std::thread([this, slot, name, body = std::move(body)] {
            // Linux takes at most 15 bytes and a closing zero for a thread name and refuses a
            // longer one, hence the cut.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            // The body must keep its exceptions to itself: one that leaves a thread's function
            // ends the process. download_own_photos catches its own for this reason.
            body();
            std::lock_guard done_guard(_threads_lock);
            slot->done = true;
            _ended.notify_all();
        });
        _threads.push_back(std::move(slot));
        return true;
    }

    // Asks the downloads to end and waits for them up to the given time; true when all did.
    // Waiting releases the lock, which the threads need to report their end. From then on spawn
    // refuses, until reset.
    bool stop(std::chrono::milliseconds wait)
    {
        std::unique_lock guard(_threads_lock);
        cancel = true;
        const bool all = _ended.wait_for(guard, wait, [&] {
            return std::all_of(_threads.begin(), _threads.end(), [](const auto& s) { return s->done; });
        });
        for (const auto& slot : _threads) {
            if (slot->done)
                slot->thread.join();
            else
                slot->thread.detach(); // past its time: it ends on its own
        }
        // Destroying a std::thread that is neither joined nor detached ends the process; the loop
        // above has done one or the other for every slot.
        _threads.clear();
        return all;
    }

    void reset()
    {
        // The threads are ended before the sets are cleared, because a thread that finishes later
        // would put its key back into ready or failed. Only then is cancel lowered, so that new
        // downloads may start.
        stop(std::chrono::hours(1));
        std::lock_guard guard(lock);
        pending.clear();
        failed.clear();
        ready.clear();
        cancel = false;
    }

private:
    struct Slot {
        std::thread thread;
        // Read and written under _threads_lock. It is the thread's last act, so a join after
        // seeing it waits only for the thread to return.
        bool done = false;
    };

    // _threads_lock held
    void reap()
    {
        for (auto it = _threads.begin(); it != _threads.end();) {
            // Joining under the lock cannot hang: a thread seen as done has already let go of the
            // lock and takes it no more.
            if ((*it)->done) {
                (*it)->thread.join();
                it = _threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex _threads_lock;
    std::condition_variable _ended;
    std::list<std::shared_ptr<Slot>> _threads;
};

Downloads& downloads()
{
    static Downloads* registry = new Downloads();
    return *registry;
}

std::string resolved(const fs::path& path)
{
    // The real path, with links followed, is what goes into the draft. If it cannot be worked out,
    // the plain absolute path stands in for it.
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return files::to_utf8(ec ? fs::absolute(path, ec) : real);
}

// Whether a file begins like one of the image formats clients upload.
bool looks_like_image(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    // A file shorter than 16 bytes makes the read fail but still fills what there is, so the
    // length is taken from gcount. A file that cannot be opened gives an empty view, which matches
    // nothing.
    in.read(head, sizeof head);
    const std::string_view b(head, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    const auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
    using namespace std::string_view_literals;
    // The sv suffix matters: some of these openings contain a zero byte, at which an ordinary C
    // string would end and match on fewer bytes.
    if (starts("\xFF\xD8\xFF"sv) || starts("\x89PNG\r\n\x1A\n"sv) || starts("GIF87a"sv) || starts("GIF89a"sv) ||
        starts("II*\0"sv) || starts("MM\0*"sv) || starts("BM"sv))
        return true;
    // RIFF is a container that other media use too, so the type at byte 8 must agree as well; a
    // WAV file is turned away.
    if (b.size() >= 12 && starts("RIFF"sv) && b.substr(8, 4) == "WEBP"sv)
        return true;
    // Videos share this container form with HEIC and AVIF. The brand that follows "ftyp" tells
    // them apart, so an MP4 is not accepted.
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp"sv) {
        const std::string_view brand = b.substr(8, 4);
        for (std::string_view image : {"heic"sv, "heix"sv, "mif1"sv, "msf1"sv, "avif"sv})
            if (brand == image)
                return true;
    }
    return false;
}

// An own photo in place: a non-empty regular file that begins like an image.
bool usable_photo(const fs::path& path)
{
    // Decides both whether a download can be skipped and whether an order's photos are ready, so
    // the two cannot disagree. An error page saved under a photo's name fails it and is fetched
    // again.
    return regular_nonempty(path) && looks_like_image(path);
}

// Downloads one own photo to `target`. The transfer goes to a fresh file of
// its own in the folder above the order's (for a photobook "Заказы/Книги",
// which holds only the order folders, so no order file has that name) and
// is renamed into place only when the answer was a 2xx with a non-empty body
// that begins like an image; otherwise it is removed and `target` stays.
void fetch_own_photo(const std::string& url, const fs::path& target, http::Options options)
{
    // remove_own_photo_leftovers looks for abandoned files in this folder only; moving the staging
    // place means changing it there too.
    const fs::path staging = target.parent_path().parent_path();
    std::string name = (staging / (std::string(OWN_TEMP_PREFIX) + "XXXXXX")).native();
    Downloads& registry = downloads();
    {
        // Creating the file and listing it are one step under the lock. Otherwise the leftovers'
        // clean-up could see the file before it is listed and delete it under a transfer just
        // starting.
        std::lock_guard guard(registry.temps_lock);
        // mkstemp writes the chosen characters into name itself and creates the file, so two
        // transfers cannot get the same one. The descriptor is not needed, as the download opens
        // the file by its path.
        const int fd = ::mkstemp(name.data());
        if (fd < 0)
            throw fs::filesystem_error("не удалось создать временный файл", staging,
                                       std::error_code(errno, std::generic_category()));
        ::close(fd);
        registry.temps.insert(fs::path(name));
    }
    const fs::path temp(name);
    // Takes the name off the list on both ways out. It runs after the handler below has removed
    // the file, so a file still on disk is never unlisted while the transfer is at work on it.
    struct Release {
        Downloads& registry;
        const fs::path& temp;
        ~Release()
        {
            std::lock_guard guard(registry.temps_lock);
            registry.temps.erase(temp);
        }
    } release{registry, temp};
    try {
        const http::Response response = http::download_to_file(url, temp, options);
        if (response.status < 200 || response.status >= 300)
            throw std::runtime_error("сервер ответил " + std::to_string(response.status) + " без файла");
        // Checked before the image test, which an empty file would fail too, so that the message
        // tells the two cases apart.
        if (!regular_nonempty(temp))
            throw std::runtime_error("сервер прислал пустой ответ вместо фото");
        if (!looks_like_image(temp))
            throw std::runtime_error("сервер прислал не изображение");
        // The rename replaces an unusable file of that name in one step; before it, nothing has
        // touched the target.
        fs::rename(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

// The body of a download thread. It fetches what is not yet in place, records the paths in the
// draft, then judges the whole order again and files the key under ready or failed. One photo's
// error does not stop the others.
void download_own_photos(const std::string& key, const Json& photos, const fs::path& dest_dir,
                         const std::optional<fs::path>& book_path)
{
    Downloads& registry = downloads();
    {
        std::lock_guard guard(registry.lock);
        // Forgets the earlier outcome, so while the work runs the key stands in pending alone.
        registry.failed.erase(key);
        registry.ready.erase(key);
    }
    // Collects only photos that are in place, so the draft gets the paths of those even when
    // others failed.
    PathMap paths;
    std::vector<std::string> failed;
    std::string escaped;
    try {
        fs::create_directories(dest_dir);
        std::map<std::string, std::string> address_of; // name -> the address first given for it
        for (const auto& [name, entry] : named_entries(photos)) {
            const std::string url = text_of(values::member(*entry, "url"));
            try {
                if (!is_safe_component(name))
                    throw std::runtime_error("недопустимое имя файла");
                // The name is the file name, so two entries with one name would share a file.
                // "a.jpg" listed twice with one address is passed over the second time; with two
                // addresses the first is kept and the second counts as failed.
                const auto [seen, first] = address_of.emplace(name, url);
                if (!first) {
                    if (seen->second == url)
                        continue; // the same photo listed twice
                    throw std::runtime_error("два разных файла с одним именем");
                }
                const fs::path target = dest_dir / files::from_utf8(name);
                // Comes before the look at the address: a photo already in place needs none. Its
                // path is still recorded, which mends a draft written anew since the download.
                if (usable_photo(target)) {
                    paths[name] = resolved(target);
                    continue;
                }
                if (url.empty()) {
                    log_line(OWN_TAG, "нет URL для " + name + " (order " + key + ")");
                    failed.push_back(name);
                    continue;
                }
                // The first eight characters are compared without regard to case; any other scheme
                // is refused before a connection is made.
                if (file_names::lower_ascii(url.substr(0, 8)) != "https://")
                    throw std::runtime_error("адрес не https: " + origin_only(url));
                http::Options options;
                options.timeout = std::chrono::milliseconds(registry.timeout_ms.load());
                options.cancel = &registry.cancel;
                options.max_download_bytes = registry.max_bytes.load();
                fetch_own_photo(url, target, options);
                paths[name] = resolved(target);
                log_line(OWN_TAG, "скачано: " + name);
            } catch (const std::exception& e) {
                log_line(OWN_TAG, "ошибка " + name + ": " + origins_only(files::error_text(e)));
                failed.push_back(name);
            }
        }
        // Called once after the loop, so the draft is touched one time for the order and not for
        // each photo.
        const int count = _patch_book_abs_paths(book_path, paths);
        log_line(OWN_TAG, "order " + key + ": файлов " + std::to_string(paths.size()) +
                              ", absPath в book.json: " + std::to_string(count));
    } catch (const std::exception& e) {
        escaped = files::error_text(e);
    } catch (...) {
        escaped = "непредвиденная ошибка";
    }
    bool complete = false;
    try {
        // A run without errors is not enough: the files and the draft are looked at again. If the
        // draft did not take the paths, the order counts as failed and a later poll tries once
        // more.
        complete = escaped.empty() && failed.empty() && _own_photos_ready(photos, dest_dir, book_path);
    } catch (...) {
        complete = false;
    }
    {
        // Leaving pending and entering the outcome happen under one hold of the lock, so no reader
        // finds the key in none of the sets in between.
        std::lock_guard guard(registry.lock);
        registry.pending.erase(key);
        if (complete) {
            registry.failed.erase(key);
            registry.ready.insert(key);
        } else {
            registry.failed.insert(key);
            registry.ready.erase(key);
        }
    }
    if (!escaped.empty())
        log_error(OWN_TAG, "загрузка order " + key + " прервана: " + origins_only(escaped));
}

} // namespace

// ============================================================ copying

SyncResult sync_order_photos(const Json& order, const fs::path& source_folder, StopFlag stop,
                             const std::vector<Json>& gallery_orders)
{
    // Copies one order: writes the photobook draft, makes the folders and copies the photos item
    // by item, then starts the own-photo download. An early return leaves result.folder empty,
    // which copy_orders takes as "not done". A set folder alone is no success: missing, not_made
    // and problem must be empty as well.
    SyncResult result;
    const Json& book = values::member(order, "book");
    const bool has_book = values::truthy(book);
    if (order_key(order).empty() || source_folder.empty())
        return result;
    std::error_code ec;
    if (!fs::is_directory(source_folder, ec))
        return result;
    remove_own_photo_leftovers(source_folder);

    const std::string number = order_number_str(order);
    const std::string name = safe_name(order);
    // The draft and the photobook folders take one ending: an order whose
    // names another order holds gets a draft and folders of its own.
    std::optional<std::string> book_suffix;
    const std::string stem = draft_stem(number, name);
    const auto add_hint = [&result](const std::string& hint) {
        if (!hint.empty() && std::find(result.hints.begin(), result.hints.end(), hint) == result.hints.end())
            result.hints.push_back(hint);
    };
    if (has_book) {
        std::string why;
        std::string hint;
        // Written before any folder is made, since the folders take their ending from the draft's
        // name and the own-photo download needs its path.
        result.draft = save_order_book_to_tirage(order, source_folder, number, name, &why, gallery_orders, &hint);
        if (!result.draft) {
            result.problem = "Черновик фотокниги не записан в «Заказы/Тираж»: " + why;
            add_hint(hint);
            log_line(SYNC_TAG, order_key(order) + ": " + result.problem);
        } else {
            const std::string file = files::to_utf8(result.draft->filename());
            // What lies between the stem and the last five bytes is the ending: a 16-byte name
            // with a 7-byte stem leaves 4 bytes. A name with nothing between gives an empty
            // ending, which is still a choice made, unlike no value at all.
            if (file.size() >= stem.size() + 5 && file.starts_with(stem))
                book_suffix = file.substr(stem.size(), file.size() - stem.size() - 5);
        }
    }
    std::string no_book_folder; // why the photobook folders have no name
    if (!book_suffix) {
        // Reached when the order has no book or its draft was not saved. The lock covers the
        // choice, and no_book_folder receives the reason if no names can be had.
        std::lock_guard guard(book_json_lock());
        if (const std::optional<NameChoice> choice =
                choose_names(source_folder, order, stem, gallery_orders, &no_book_folder))
            book_suffix = choice->suffix;
    }
    // An item whose folder cannot be made is not copied: it is listed with
    // the reason, and the order stays open.
    const auto not_made = [&](const std::vector<std::string>& parts, const std::string& why,
                              const FolderBlock& block = {}) {
        add_hint(folder_block_hint(block));
        std::string shown = "«" + std::string(ORDERS_ROOT_DIR);
        for (const std::string& part : parts)
            shown += "/" + printable(part);
        shown += "»";
        std::string entry = shown + ": " + why;
        log_line(SYNC_TAG, order_key(order) + ": папка " + shown + " не создана: " + why);
        // Two items of one format lead to the same folder; the user sees it once.
        if (std::find(result.not_made.begin(), result.not_made.end(), entry) == result.not_made.end())
            result.not_made.push_back(std::move(entry));
    };

    const Json& items_value = values::member(order, "items");
    const Json items = items_value.is_array() ? items_value : Json::array();
    const std::optional<fs::path> tirage = orders_path(source_folder, {TIRAGE_DIR});
    if (items.empty()) {
        // A book without items has nothing to copy, so the folder of drafts counts as the result.
        // If the draft failed, result.problem is set and keeps the order open.
        if (has_book)
            result.folder = tirage;
        return result;
    }

    const Json own_list = own_photo_list(order);
    std::set<std::string> own_names;
    for (const auto& [base, entry] : named_entries(own_list))
        own_names.insert(base);

    // One copier for all items, so the source folder is indexed at most once per order and advice
    // is not repeated between items.
    Copier copier(source_folder, stop);
    CopyTotals totals;
    std::optional<fs::path> root;
    bool own_started = false;
    for (const Json& item : items) {
        if (copier.stopped() || stop_requested(stop)) {
            result.stopped = true;
            break;
        }
        if (!item.is_object())
            continue;
        const std::optional<std::string> kind = _pos_kind(item, order);
        if (!kind)
            continue;
        const std::vector<std::string> names = _split_filenames(trim(text_of(values::member(item, "filename"))));
        if (*kind == "book") {
            // The folder's mark tells whose it is.
            const std::string base = book_folder_name(order, item);
            if (!book_suffix) {
                // Two different reasons: the folder name itself cannot be used, or choose_names
                // found no free names and said why.
                const bool unsafe = !orders_path(source_folder, {kind_folder(*kind), base});
                not_made({kind_folder(*kind), base}, unsafe ? std::string(UNSAFE_FOLDER_REASON) : no_book_folder);
                continue;
            }
            const std::vector<std::string> parts{kind_folder(*kind), base + *book_suffix};
            std::string why;
            FolderBlock block;
            const std::optional<fs::path> folder = make_order_dir(source_folder, parts, &why, &block);
            if (!folder) {
                not_made(parts, why, block);
                continue;
            }
            // Done before the photos are copied, so a copy cut short leaves a folder that already
            // tells its order.
            mark_folder(*folder, order_key(order));
            // Joins the item's names with those the book uses, without repeats: a.jpg and b.jpg
            // with b.jpg and c.jpg give a, b, c. Placeholder names stand for no file and are
            // dropped.
            std::vector<std::string> for_book;
            for (const std::string& n : names)
                if (!_is_placeholder_name(n))
                    for_book.push_back(n);
            for (const std::string& n : _collect_book_filenames(order))
                if (std::find(for_book.begin(), for_book.end(), n) == for_book.end())
                    for_book.push_back(n);
            // The client's own photos are not among the gallery's sources. Left in the list, they
            // would be reported as missing and hold the order open.
            if (!own_names.empty())
                for_book.erase(std::remove_if(for_book.begin(), for_book.end(),
                                              [&](const std::string& n) { return own_names.count(base_name(n)) > 0; }),
                               for_book.end());
            if (!for_book.empty())
                copier.copy_files(for_book, *folder, totals, result.missing);
            // Goes back to the top of the loop, which marks the result as stopped; a download must
            // not start for an order that is being abandoned.
            if (copier.stopped())
                continue;
            // Once per order, into the first book folder that was made. When the book's draft was
            // not saved it is put off, as there would be no file to record the paths in.
            if (!own_started && !own_names.empty() && (result.draft || !has_book)) {
                _start_own_photo_download(order, *folder, result.draft);
                own_started = true;
            }
            if (!root)
                root = folder;
            continue;
        }
        if (names.empty())
            continue;
        const std::vector<std::string> parts{kind_folder(*kind), order_folder_name(order),
                                             format_folder_name(*kind, item)};
        std::string why;
        FolderBlock block;
        const std::optional<fs::path> sub = make_order_dir(source_folder, parts, &why, &block);
        if (!sub) {
            not_made(parts, why, block);
            continue;
        }
        // The format folder's parent is the order's folder; that is what the result points to, as
        // one order may have several formats.
        const fs::path name_dir = sub->parent_path();
        copier.copy_files(names, *sub, totals, result.missing);
        if (!root)
            root = name_dir;
    }
    result.copied = totals.copied;
    result.in_place = totals.in_place;
    result.bytes_copied = totals.bytes;
    // Totals and hints are filled in before the stop is looked at, so even a stopped result tells
    // what was done.
    for (const std::string& hint : copier.hints())
        add_hint(hint);
    if (copier.stopped() || result.stopped) {
        result.stopped = true;
        return result;
    }

    // The folder of the first item made wins, even if nothing was found to put into it. A book
    // order with no such folder falls back to the folder of drafts; any other is left without one.
    if (totals.copied + totals.in_place > 0)
        result.folder = root;
    else if (root && fs::is_directory(*root, ec))
        result.folder = root;
    else if (has_book)
        result.folder = tirage;
    return result;
}

// ============================================================ own photos

Json own_photo_list(const Json& order)
{
    // The order's own list wins over the one in its book and the two are not merged; an empty list
    // at the top falls through to the book's. Anything unusable gives an empty array, so callers
    // can loop without checks.
    const Json& own = values::member(order, "own_photos");
    if (own.is_array() && !own.empty())
        return own;
    const Json& book = values::member(order, "book");
    if (book.is_object()) {
        const Json& inner = values::member(book, "own_photos");
        if (inner.is_array() && !inner.empty())
            return inner;
    }
    return Json::array();
}

bool _own_photos_ready(const Json& photos, const fs::path& dest_dir, const std::optional<fs::path>& book_path)
{
    // An order without a book has no draft to record the photos in.
    std::optional<Json> draft = Json::object();
    // Three cases: no value means nothing to check in a draft, an empty path means a draft was
    // expected but is not there, and an unreadable draft counts as not ready.
    if (book_path) {
        if (book_path->empty())
            return false;
        draft = read_draft(*book_path);
    }
    if (!draft)
        return false;
    // The draft is wrapped under "book" because the collector expects a whole order.
    const std::vector<std::string> used_list = _collect_book_filenames(Json{{"book", *draft}});
    const std::set<std::string> used(used_list.begin(), used_list.end());
    const PathMap have = _collect_book_abs_paths(*draft);
    for (const auto& [name, entry] : named_entries(photos)) {
        if (!is_safe_component(name))
            return false;
        if (!usable_photo(dest_dir / files::from_utf8(name)))
            return false;
        // Only photos the book uses need a path in the draft; the others just have to be on disk.
        // The recorded path must lead to a file, so a draft still pointing to a folder that was
        // moved is not ready.
        if (used.count(name)) {
            const auto it = have.find(name);
            if (it == have.end() || it->second.empty() || !regular_nonempty(files::from_utf8(it->second)))
                return false;
        }
    }
    return true;
}

void _start_own_photo_download(const Json& order, const fs::path& dest_dir, const std::optional<fs::path>& book_path)
{
    const Json photos = own_photo_list(order);
    if (photos.empty())
        return;
    const std::string key = order_key(order);
    Downloads& registry = downloads();
    // Everything may be in place from an earlier run of the program. The outcome is then recorded
    // without a thread. The files are read before the lock is taken, so other callers do not wait
    // on the disk.
    if (!key.empty() && _own_photos_ready(photos, dest_dir, book_path)) {
        std::lock_guard guard(registry.lock);
        registry.ready.insert(key);
        registry.failed.erase(key);
        return;
    }
    {
        std::lock_guard guard(registry.lock);
        // The test and the entry share one hold of the lock, so two polls cannot both start the
        // order. failed is not looked at: that is how a failed download gets another try at the
        // next poll.
        if (!key.empty() && (registry.pending.count(key) || registry.ready.count(key)))
            return;
        if (!key.empty())
            registry.pending.insert(key);
    }
    bool started = false;
    try {
        // Everything is captured by value, because the thread outlives this call and the caller's
        // order.
        started = registry.spawn("own-photos-" + key.substr(0, 12), [key, photos, dest_dir, book_path] {
            download_own_photos(key, photos, dest_dir, book_path);
        });
    } catch (...) {
        std::lock_guard guard(registry.lock);
        // Starting a thread can fail for want of resources. Without taking the key back, the order
        // would look busy for as long as the program runs.
        registry.pending.erase(key);
        throw;
    }
    if (!started) {
        // The application is quitting: nothing new starts.
        std::lock_guard guard(registry.lock);
        registry.pending.erase(key);
        return;
    }
    log_line(OWN_TAG, "фоновая загрузка order " + key + ": " + std::to_string(photos.size()) + " фото -> " +
                          files::to_utf8(dest_dir));
}

// Deletes temporary files that no transfer of this process is using and returns how many went.
// sync_order_photos calls it at its start, so remains of a killed run go at the next copy.
int remove_own_photo_leftovers(const fs::path& source_folder)
{
    const std::optional<fs::path> books = orders_path(source_folder, {kind_folder("book")});
    if (!books)
        return 0;
    // Accepts the prefix with exactly six letters or digits, and ".part" after them if present:
    // ".own_photo_aB3xY9.part" is ours, ".own_photo_note.jpg" is not.
    const auto ours = [](const std::string& name) {
        const std::string_view prefix = OWN_TEMP_PREFIX;
        if (!name.starts_with(prefix))
            return false;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        if (rest.ends_with(".part"))
            rest.remove_suffix(5);
        return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
               });
    };
    Downloads& registry = downloads();
    // Held through the listing and the deletions: a transfer that is about to create its file
    // waits, so none can appear between the look at the list and the removal.
    std::lock_guard guard(registry.temps_lock);
    // "Заказы" and its "Книги" are opened without following a link: a link
    // on the way leaves whatever it points at alone.
    std::vector<files::FolderEntry> entries;
    try {
        entries = files::list_folder(*books, source_folder);
    } catch (const fs::filesystem_error&) {
        return 0;
    }
    int removed = 0;
    for (const files::FolderEntry& entry : entries) {
        const fs::path& path = entry.path;
        if (!ours(files::to_utf8(path.filename())))
            continue;
        fs::path temp = path;
        // The registry lists names without ".part", so the ending is cut before the lookup; this
        // protects the half-filled file of a running transfer as well. The comparison is by path,
        // so both sides must spell the folder alike.
        if (temp.extension() == ".part")
            temp.replace_extension();
        // Only a regular file of our own name: a link or a folder is left alone.
        if (registry.temps.count(temp) || entry.type != fs::file_type::regular)
            continue;
        try {
            if (files::remove_file(path, source_folder)) {
                ++removed;
                log_line(OWN_TAG, "удалён остаток прерванной загрузки: " + files::to_utf8(path.filename()));
            }
        } catch (const fs::filesystem_error& e) {
            // A file that cannot be removed is logged and left for the next call; it does not hold
            // up the others or the order.
            log_line(OWN_TAG, "остаток загрузки не удалён " + files::to_utf8(path.filename()) + ": " +
                                  files::reason_text(e.code()));
        }
    }
    return removed;
}

std::vector<std::string> pending_own_downloads()
{
    Downloads& registry = downloads();
    std::lock_guard guard(registry.lock);
    // A copy taken under the lock: it may be out of date as soon as it is returned.
    return std::vector<std::string>(registry.pending.begin(), registry.pending.end());
}

bool own_downloads_failed(const std::string& order_id)
{
    Downloads& registry = downloads();
    std::lock_guard guard(registry.lock);
    // Tells the outcome of the last finished download. The mark goes away when a new one begins
    // its work, so to keep it a caller must ask before starting the retry, as copy_orders does.
    return registry.failed.count(order_id) > 0;
}

bool has_pending_own_downloads()
{
    Downloads& registry = downloads();
    std::lock_guard guard(registry.lock);
    return !registry.pending.empty();
}

bool stop_own_downloads(std::chrono::milliseconds wait)
{
    // False means that some thread was still at work after the wait and was left to end on its
    // own.
    return downloads().stop(wait);
}

void _set_own_download_timeout(std::chrono::milliseconds timeout)
{
    // Read when a transfer is set up, so it applies from the next photo on, not to the one in
    // progress.
    downloads().timeout_ms = timeout.count();
}

void _set_own_photo_max_bytes(std::uintmax_t bytes)
{
    // Zero brings back the default limit; it does not mean "no limit".
    downloads().max_bytes = bytes == 0 ? OWN_PHOTO_MAX_BYTES : bytes;
}

void _reset_own_downloads()
{
    downloads().reset();
    downloads().max_bytes = OWN_PHOTO_MAX_BYTES;
}

// ============================================================ one gallery's walk

namespace {

// The names listed at most by listed_names; the rest is "…".
constexpr std::size_t MAX_NAMES_LISTED = 10;

// "True" or "False", as the console lines write a flag.
const char* true_false(bool value)
{
    return value ? "True" : "False";
}

bool downloading(const std::string& id)
{
    const std::vector<std::string> running = pending_own_downloads();
    return std::find(running.begin(), running.end(), id) != running.end();
}

} // namespace

std::string order_id_text(const Json& order)
{
    const Json& id = values::member(order, "order_id");
    // A missing, null or empty id gives the empty text, which copy_orders never looks up in
    // processed. A number is turned into text: 42 becomes "42".
    if (id.is_null() || (id.is_string() && id.get<std::string>().empty()))
        return {};
    return values::to_text(id);
}

std::string order_key_text(const Json& key)
{
    if (key.is_string())
        return key.get<std::string>();
    if (key.is_number_integer() || key.is_number_unsigned())
        return key.dump();
    if (key.is_number_float()) {
        const double value = key.get<double>();
        // A whole number keeps its ".0": 12.0 gives "12.0". The bound keeps the value well inside
        // long long, where the cast is exact; larger and fractional ones go to to_chars, which
        // writes the shortest exact form, 2.5 as "2.5".
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16)
            return std::to_string(static_cast<long long>(value)) + ".0";
        char buffer[64];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        return ec == std::errc() ? std::string(buffer, end) : QString::number(value).toStdString();
    }
    if (key.is_boolean())
        return true_false(key.get<bool>());
    if (key.is_null())
        return "None";
    return dump_compact(key);
}

std::string listed_names(const std::vector<std::string>& names)
{
    // Twelve names give ten lines with a bullet and a last line "…"; there is no line break at the
    // end.
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < MAX_NAMES_LISTED; ++i)
        text += (i ? "\n• " : "• ") + names[i];
    if (names.size() > MAX_NAMES_LISTED)
        text += "\n…";
    return text;
}

OrdersCopy copy_orders(const std::vector<Json>& orders, const fs::path& folder, const std::set<std::string>& processed,
                       StopFlag stop, const std::vector<Json>& neighbours)
{
    using State = OrderOutcome::State;
    // Walks the gallery's orders group by group and gives an outcome to those it tried to copy.
    // Orders already processed or without a valid id get none, and neither does the order in hand
    // when a stop comes.
    OrdersCopy walk;
    // This gallery's orders and the neighbours' together, so that names held by any of them are
    // seen when an order's names are chosen. Only the gallery's own are walked and copied.
    std::vector<Json> known = orders;
    known.insert(known.end(), neighbours.begin(), neighbours.end());
    const OrderGroups groups = group_orders_by_session(orders);
    for (const auto& [key, group] : groups) {
        (void)key;
        // Skipped only when all orders of the group are processed; one without an id keeps the
        // group open.
        const bool settled = std::all_of(group.begin(), group.end(), [&](const Json& order) {
            const std::string id = order_id_text(order);
            return !id.empty() && processed.count(id) > 0;
        });
        if (settled)
            continue;
        for (const Json& order : group) {
            if (stop_requested(stop)) {
                walk.stopped = true;
                return walk;
            }
            const std::string id = order_id_text(order);
            if (!id.empty() && processed.count(id))
                continue;
            // An id that is no id (the empty text and null among them) would
            // make the order a new one at every change: it is told and left
            // out. An order without the field has nothing to tell.
            if (!is_valid_order_id(values::member(order, "order_id"))) {
                if (order.contains("order_id"))
                    log_line(SYNC_TAG, "заказ " + order_key_text(values::member(order, "order_number")) +
                                           " не прочитан: недействительный order_id " +
                                           dump_compact(values::member(order, "order_id")) + ", заказ пропущен");
                continue;
            }
            OrderOutcome outcome;
            outcome.id = id;
            outcome.entry = order;
            // The copier starts a failed own-photo download again at once, so
            // an earlier failure is read before it. Own photos are listed at
            // the top of the order or in its book, as the copier reads them.
            const bool own = !own_photo_list(order).empty();
            const bool failed_before = own && own_downloads_failed(id);
            SyncResult result;
            try {
                result = sync_order_photos(order, folder, stop, known);
            } catch (const std::exception& e) {
                // One order that cannot be copied does not hold up the others.
                outcome.state = State::pending;
                outcome.reason = "Ошибка копирования: " + files::error_text(e);
                log_line(SYNC_TAG, id + ": " + outcome.reason);
                walk.outcomes.push_back(std::move(outcome));
                continue;
            }
            if (result.stopped) {
                walk.stopped = true;
                return walk;
            }
            // Added before the outcome is known: bytes copied for an order that stays open were
            // still copied.
            walk.bytes_copied += result.bytes_copied;
            if (!result.folder || !result.missing.empty() || !result.problem.empty() || !result.not_made.empty()) {
                outcome.state = State::pending;
                std::vector<std::string> lines;
                if (!result.problem.empty())
                    lines.push_back(result.problem);
                if (!result.not_made.empty())
                    lines.push_back("Не созданы папки заказа, их фото не скопированы:\n" +
                                    listed_names(result.not_made));
                if (!result.missing.empty())
                    lines.push_back("Не скопированы фото:\n" + listed_names(result.missing));
                std::vector<std::string> hints = result.hints;
                // Reached when only the folder is lacking: nothing was copied and no step gave a
                // reason, so a general line and the usual advice stand in.
                if (lines.empty()) {
                    lines.push_back("Фото заказа не найдены в папке галереи.");
                    hints.push_back(MISSING_PHOTO_HINT);
                }
                for (const std::string& line : lines)
                    outcome.reason += (outcome.reason.empty() ? "" : "\n") + line;
                // Then what the user can do; the order is copied again at each poll.
                for (std::size_t i = 0; i < hints.size(); ++i)
                    outcome.reason += (i ? "\n" : "\n\n") + hints[i];
                if (!hints.empty())
                    outcome.reason += "\nЗаказ будет скопирован при следующей проверке заказов.";
                walk.outcomes.push_back(std::move(outcome));
                continue;
            }
            if (own) {
                // pending is read before failed. A thread moves its key between them in one step,
                // so in this order a failure cannot be missed; asked the other way round, the key
                // could show up in neither.
                const bool pending = downloading(id);
                const bool failed = failed_before || (!pending && own_downloads_failed(id));
                if (pending || failed) {
                    log_line(SYNC_TAG, id + ": свои фото ещё не готовы (pending=" + true_false(downloading(id)) +
                                           ", failed=" + true_false(failed || own_downloads_failed(id)) + ")");
                    // An earlier failure outweighs a retry under way: if the last poll failed and
                    // this one has started the download again, the state is own_failed and the
                    // user keeps seeing the reason. It clears at a later poll, once the retry has
                    // succeeded.
                    outcome.state = failed ? State::own_failed : State::own_busy;
                    if (failed)
                        outcome.reason = "Свои фото покупателя не скачались (подробности в журнале «[own_photos]»); "
                                         "скачивание повторяется при каждой проверке заказов.";
                    walk.outcomes.push_back(std::move(outcome));
                    continue;
                }
            }
            // Reached only with the folder known, nothing missing and own photos, if the order has
            // them, neither running nor failed.
            outcome.state = State::processed;
            walk.outcomes.push_back(std::move(outcome));
        }
    }
    return walk;
}

GalleryPoll poll_gallery(const std::string& token, const fs::path& folder, const std::set<std::string>& processed,
                         const std::vector<std::pair<std::string, Json>>& neighbours, const CallOptions& options,
                         const OrderTimeouts& timeouts)
{
    GalleryPoll poll;
    // Fetches the list, caches it and copies the new orders. Errors of the request and an answer
    // that is no object leave as exceptions, before the cache is touched.
    const Json answer = get_orders(token, options, timeouts);
    if (!answer.is_object())
        throw RequestError("сервер прислал не список заказов");
    // Returned before the cache is written, so the list saved earlier is kept for a gallery that
    // is reported dead.
    if (values::truthy(values::member(answer, "_dead"))) {
        poll.dead = true;
        return poll;
    }
    const Json& list = values::member(answer, "orders");
    poll.orders = list.is_array() ? list : Json::array();
    // Saved ahead of the copying, which may take long or be stopped: the list is kept whatever
    // becomes of the photos.
    save_orders_cache(token, Json{{"orders", poll.orders}});
    if (folder.empty())
        return poll;
    // folder_known and folder_exists let the caller tell a gallery with no folder set from one
    // whose folder is not there now, for instance on a disk not connected.
    poll.folder_known = true;
    std::error_code ec;
    poll.folder_exists = fs::is_directory(folder, ec);
    if (!poll.folder_exists)
        return poll;
    // Elements that are not objects stay in poll.orders and in the cache, but are not handed to
    // the copier.
    std::vector<Json> entries;
    for (const Json& order : poll.orders)
        if (order.is_object())
            entries.push_back(order);
    std::vector<Json> others;
    for (const auto& [other_token, cached] : neighbours) {
        Json other = cached;
        // A neighbour given with null has not been loaded yet, so its saved list is read here. Its
        // token must be valid first, as it decides which cache is opened.
        if (other.is_null() && galleries_store::is_valid_token(other_token)) {
            try {
                other = load_orders_cache(other_token);
            } catch (const std::exception&) {
                // An unreadable cache tells nothing.
            }
        }
        const Json& orders = values::member(other, "orders");
        if (orders.is_array())
            for (const Json& order : orders)
                if (order.is_object())
                    others.push_back(order);
    }
    // The neighbours' orders are passed on for their names alone; the outcomes concern this
    // gallery's orders.
    OrdersCopy walk = copy_orders(entries, folder, processed, options.cancel, others);
    poll.outcomes = std::move(walk.outcomes);
    poll.bytes_copied = walk.bytes_copied;
    return poll;
}

} // namespace core::gallery_client
