/*
 * Checks the removal of what earlier runs left behind: old install folders, stale thumbnail
 * folders, temporary files of cut-short writes and unfinished print-run packages. Each test builds
 * a tree in a fresh temporary home, runs one cleanup function and checks both what went and what
 * stayed, often with bait that can be reached only through a link. The functions ending in _in
 * take their folder, and the time or the pause callback, as arguments, so ages are exact and
 * retries are recorded instead of slept through. The public ones find the data folder through the
 * temporary home.
 */
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cleanup.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/stdout_capture.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace files = core::files;
namespace cleanup = core::cleanup;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {
using test_files::put;

// Sets a folder's (or a link's own) modification time.
void set_mtime(const fs::path& path, Clock::time_point when, bool link_itself = false)
{
    // The nanosecond count is split into whole seconds and a remainder. This needs a time from
    // 1970 on: a negative count with a fraction would give a negative tv_nsec, which utimensat
    // rejects.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    // With AT_SYMLINK_NOFOLLOW the link itself is dated, without it the entry the link leads to. A
    // failing QVERIFY leaves only this helper: the test is marked as failed but its next lines
    // still run.
    QVERIFY(::utimensat(AT_FDCWD, path.c_str(), times, link_itself ? AT_SYMLINK_NOFOLLOW : 0) == 0);
}
} // namespace

class TestCleanup final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    // Reads through _home, so it may be used only between init and cleanup; outside them the
    // pointer is null.
    fs::path dir() const { return _home->path(); }
    // Two levels below the temporary home, because the cleanup looks for "Lumivast.old" both here
    // and in the parent folder, and both places have to lie inside the home.
    fs::path app_dir() const { return dir() / "install" / "bin"; }
    // The pauses the cleanup asked for, in order. One test object serves all the tests, so init
    // has to empty it.
    std::vector<std::chrono::milliseconds> _pauses;
    void clean_old_folder()
    {
        // The callback notes the requested pause and returns at once, which lets the retry test
        // run without waiting.
        cleanup::detail::cleanup_old_folder_in(app_dir(),
                                               [this](std::chrono::milliseconds p) { _pauses.push_back(p); });
    }
    // A fixed moment passed in as the current time, so that a folder can be exactly 10 days old,
    // to the second.
    const Clock::time_point _now = Clock::from_time_t(1760000000);

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        _pauses.clear();
        fs::create_directories(app_dir());
    }
    // This slot has the same name as the namespace alias, yet calls such as cleanup::detail still
    // compile in the class: the lookup of a name before :: ignores functions.
    void cleanup() { _home.reset(); }

    // ---- leftover install folder ----

    void nothing_to_remove_means_no_pause()
    {
        StdoutCapture out;
        clean_old_folder();
        // A folder that is not there must not count as a failed try, or a pause would be recorded
        // here.
        QVERIFY(_pauses.empty());
        QCOMPARE(out.text(), std::string());
    }

    void old_folders_in_both_places_are_removed_without_following_links()
    {
        put(dir() / "outside" / "keep.jpg", "precious");
        put(app_dir() / "Lumivast.old" / "lib" / "a.so");
        // The link stands inside a folder that is to be removed whole. A removal that followed it
        // would delete "keep.jpg" outside, which the check of its contents would show.
        fs::create_directory_symlink(dir() / "outside", app_dir() / "Lumivast.old" / "link");
        put(app_dir().parent_path() / "Lumivast.old" / "b.so");
        StdoutCapture out;
        clean_old_folder();
        QVERIFY(!fs::exists(app_dir() / "Lumivast.old"));
        QVERIFY(!fs::exists(app_dir().parent_path() / "Lumivast.old"));
        QCOMPARE(files::read_file(dir() / "outside" / "keep.jpg").value_or(""), std::string("precious"));
        // Both folders go at the first try, so no pause may be asked for.
        QVERIFY(_pauses.empty());
        QCOMPARE(out.text(), std::string());
    }

    void an_entry_that_is_no_folder_resists_five_tries_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("plain file") << "file";
        QTest::newRow("link to a folder") << "link";
        QTest::newRow("dangling link") << "dangling";
    }
    void an_entry_that_is_no_folder_resists_five_tries()
    {
        QFETCH(QString, kind);
        // The name is the one the cleanup looks for, but what stands there is a file or a link. It
        // must not be deleted, and a link must not be followed either.
        const fs::path entry = app_dir() / "Lumivast.old";
        put(dir() / "outside" / "keep.jpg");
        if (kind == "file")
            put(entry);
        else if (kind == "link")
            fs::create_directory_symlink(dir() / "outside", entry);
        else
            fs::create_symlink(dir() / "nowhere", entry);
        put(app_dir().parent_path() / "Lumivast.old" / "b.so"); // the second candidate still goes
        StdoutCapture out;
        clean_old_folder();
        // All five pauses belong to the first candidate, since the second is a real folder that
        // goes without trouble. Together they are 2.5 seconds, here only recorded.
        QCOMPARE(_pauses, std::vector<std::chrono::milliseconds>(5, 500ms));
        // symlink_status looks at the entry itself. Plain fs::exists(entry) follows links and
        // would call the dangling link missing although it is still there.
        QVERIFY(fs::exists(fs::symlink_status(entry)));
        QVERIFY(fs::exists(dir() / "outside" / "keep.jpg"));
        QVERIFY(!fs::exists(app_dir().parent_path() / "Lumivast.old"));
        QCOMPARE(out.text(), std::string());
    }

    // ---- old thumbnail folders ----

    void stale_thumbnail_folders_go_data()
    {
        QTest::addColumn<int>("age_seconds"); // negative: in the future
        QTest::addColumn<bool>("removed");
        const int day = 86400;
        // The limit is strict: 10 days are 864000 seconds, so an age of 864001 is removed while
        // the row with exactly 864000 stays.
        QTest::newRow("10 days and 1 second") << 10 * day + 1 << true;
        QTest::newRow("a year") << 365 * day << true;
        QTest::newRow("exactly 10 days") << 10 * day << false;
        QTest::newRow("9 days") << 9 * day << false;
        // An age of -86400 seconds puts the folder's date one day after _now; such a folder is
        // kept.
        QTest::newRow("in the future") << -day << false;
    }
    void stale_thumbnail_folders_go()
    {
        QFETCH(int, age_seconds);
        QFETCH(bool, removed);
        const fs::path folder = dir() / "data" / "thumbs" / "gallery_1";
        put(folder / "t.jpg");
        // Has to come after put, because creating "t.jpg" in the folder sets the folder's
        // modification time to the present.
        set_mtime(folder, _now - std::chrono::seconds(age_seconds));
        StdoutCapture out;
        cleanup::detail::cleanup_old_gallery_thumbs_in(dir() / "data", 10, _now);
        QCOMPARE(!fs::exists(folder), removed);
        // The printed line gives only the folder's own name, not its path, and a folder that is
        // kept prints nothing.
        QCOMPARE(out.text(), removed ? std::string("[cleanup] thumbs removed: gallery_1\n") : std::string());
    }

    void only_sub_folders_of_the_thumbnail_root_are_touched()
    {
        const fs::path data = dir() / "data";
        // 400 days is far beyond the limit of 10, so whatever survives is kept for its kind or its
        // place and not for its age.
        const Clock::time_point old = _now - std::chrono::hours(24 * 400);
        put(data / "thumbs" / "old.jpg");
        set_mtime(data / "thumbs" / "old.jpg", old);
        // An account's own thumbnails lie under "galleries", outside the "thumbs" root handed to
        // the cleanup, and must stay however old they are.
        put(data / "galleries" / "17" / "thumbs" / "a" / "t.jpg");
        set_mtime(data / "galleries" / "17" / "thumbs" / "a", old);
        put(dir() / "elsewhere" / "keep.jpg");
        set_mtime(dir() / "elsewhere", old);
        fs::create_directory_symlink(dir() / "elsewhere", data / "thumbs" / "link");
        // Dates the link itself, while the folder it leads to was dated above. The link therefore
        // looks old whether or not the cleanup follows it when it reads the time.
        set_mtime(data / "thumbs" / "link", old, true);
        put(data / "thumbs" / "stale" / "deep" / "t.jpg");
        set_mtime(data / "thumbs" / "stale", old);

        StdoutCapture out;
        cleanup::detail::cleanup_old_gallery_thumbs_in(data, 10, _now);
        const std::string printed = out.text();
        QVERIFY(!fs::exists(data / "thumbs" / "stale"));
        QVERIFY(fs::exists(data / "thumbs" / "old.jpg"));
        QVERIFY(fs::exists(data / "galleries" / "17" / "thumbs" / "a" / "t.jpg"));
        QVERIFY(fs::is_symlink(data / "thumbs" / "link"));
        QVERIFY(fs::exists(dir() / "elsewhere" / "keep.jpg"));
        QVERIFY(printed.find("[cleanup] thumbs removed: stale\n") != std::string::npos);
    }

    void missing_thumbnail_root_and_the_default_age()
    {
        // At this point the home holds no thumbnail folder at all, and the call must pass over
        // that in silence.
        StdoutCapture quiet;
        cleanup::cleanup_old_gallery_thumbs();
        QCOMPARE(quiet.text(), std::string());

        const fs::path thumbs = dir() / ".config" / "Lumivast" / "thumbs";
        put(thumbs / "old" / "t.jpg");
        put(thumbs / "recent" / "t.jpg");
        // The public function takes no time argument, so these ages are counted from the real
        // clock. 11 and 9 days lie on either side of the default of 10, with a day to spare for
        // the time the test itself takes.
        set_mtime(thumbs / "old", Clock::now() - std::chrono::hours(24 * 11));
        set_mtime(thumbs / "recent", Clock::now() - std::chrono::hours(24 * 9));
        StdoutCapture out;
        cleanup::cleanup_old_gallery_thumbs();
        QCOMPARE(out.text(), std::string("[cleanup] thumbs removed: old\n"));
        QVERIFY(!fs::exists(thumbs / "old"));
        QVERIFY(fs::exists(thumbs / "recent"));
    }

    // ---- what cut-short writes left ----

    // A run killed during an atomic write leaves "<record>.json.tmp" beside
    // the record (".client_data.tmp" for the client record's backup); the
    // next start removes those in the data folder and the accounts' folders,
    // and nothing else: no record, no other name, nothing a link leads to,
    // nothing outside the data folder.
    void cut_short_writes_are_removed_at_start()
    {
        const fs::path data = TempHome::data_dir();
        const fs::path outside = dir() / "Фото клиента";
        put(outside / "keep.json.tmp", "photos' own");
        // Names ending in ".json.tmp" count at three depths: in the data folder, in an account's
        // folder and in a folder below its orders_cache. ".client_data.tmp" counts only in the
        // data folder itself.
        const std::vector<fs::path> leftovers = {
            data / "settings.json.tmp",
            data / "photo_order.json.tmp",
            data / "client.json.tmp",
            data / ".client_data.tmp",
            data / "galleries" / "42" / "orders_history.json.tmp",
            data / "galleries" / "42" / "galleries.json.tmp",
            data / "galleries" / "42" / "orders_cache" / "tok" / "orders_cache.json.tmp",
        };
        for (const fs::path& file : leftovers)
            put(file, "{\"cut");
        // Each of these is a near miss: a finished record, the backup's temporary name in an
        // account's folder, an ending other than ".json.tmp", that ending with no record name
        // before it, or a matching name in a folder that is not searched.
        const std::vector<fs::path> kept = {
            data / "settings.json",
            data / ".client_data",
            data / "galleries" / "42" / ".client_data.tmp",
            data / "photo.jpg.tmp",
            data / ".json.tmp",
            data / "galleries" / "42" / "thumbs" / "a.json.tmp",
            data / "_work" / "photo" / "b.json.tmp",
        };
        for (const fs::path& file : kept)
            put(file, "{}");
        // Makes the outside folder look like account 43. Its "keep.json.tmp" has a matching name,
        // so it survives only if the link is not followed.
        fs::create_directory_symlink(outside, data / "galleries" / "43");

        cleanup::remove_write_leftovers();

        for (const fs::path& file : leftovers)
            QVERIFY2(!fs::exists(fs::symlink_status(file)), file.c_str());
        // Requires a regular file at the path itself, so a record replaced by a link or a folder
        // would fail too.
        for (const fs::path& file : kept)
            QVERIFY2(fs::is_regular_file(fs::symlink_status(file)), file.c_str());
        QCOMPARE(*files::read_file(outside / "keep.json.tmp"), std::string("photos' own"));
        // A data folder that does not exist is no error.
        fs::remove_all(data);
        cleanup::remove_write_leftovers();
    }

    // Whatever stands at a record's temporary name stops every write of that
    // record, so it goes at start whatever it is: a folder with all it holds,
    // a link (itself: what it leads to stays), a pipe. Once it is gone the
    // record can be written again.
    void anything_at_a_temporary_name_goes_data()
    {
        QTest::addColumn<QString>("at");   // below the data folder
        QTest::addColumn<QString>("kind"); // what stands there
        const QString account = "galleries/42/galleries.json.tmp";
        QTest::newRow("an empty folder") << account << "folder";
        QTest::newRow("a folder with files and folders") << account << "full folder";
        QTest::newRow("a folder holding links to outside") << account << "folder with links";
        QTest::newRow("a link to a file outside") << account << "file link";
        QTest::newRow("a link to a folder outside") << account << "folder link";
        QTest::newRow("a dangling link") << account << "dangling link";
        QTest::newRow("a pipe") << account << "pipe";
        QTest::newRow("a folder in the data folder") << "settings.json.tmp"
                                                     << "full folder";
        QTest::newRow("a folder at the backup's") << ".client_data.tmp"
                                                  << "full folder";
        QTest::newRow("a link in an order cache") << "galleries/42/orders_cache/tok/orders_cache.json.tmp"
                                                  << "folder link";
    }
    void anything_at_a_temporary_name_goes()
    {
        QFETCH(QString, at);
        QFETCH(QString, kind);
        const fs::path data = TempHome::data_dir();
        const fs::path outside = dir() / "Фото клиента";
        // put returns the path it wrote, so the list keeps the outside files for the check that
        // they still hold "photo".
        const std::vector<fs::path> theirs = {put(outside / "a.jpg", "photo"), put(outside / "in" / "b.jpg", "photo")};
        const fs::path path = data / at.toStdString();
        // Neither the link calls nor mkfifo create parent folders, so the folder around the
        // temporary name has to exist first.
        fs::create_directories(path.parent_path());
        if (kind == "folder") {
            fs::create_directory(path);
        } else if (kind == "full folder") {
            put(path / "x", "{}");
            put(path / "deep" / "er" / "y.json", "{}");
        } else if (kind == "folder with links") {
            put(path / "x", "{}");
            fs::create_directories(path / "deep");
            // A recursive removal meets this link two levels down, where it must delete the link
            // and not enter the folder behind it.
            fs::create_directory_symlink(outside, path / "deep" / "out");
            fs::create_symlink(outside / "a.jpg", path / "a.jpg");
        } else if (kind == "file link") {
            fs::create_symlink(outside / "a.jpg", path);
        } else if (kind == "folder link") {
            fs::create_directory_symlink(outside, path);
        } else if (kind == "dangling link") {
            fs::create_symlink(outside / "gone.json", path);
        } else {
            // Opening a pipe for reading normally blocks until a writer appears, so a cleanup that
            // opened the entry instead of just unlinking it would hang here.
            QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
        }
        const fs::path record = path.parent_path() / path.stem(); // "<record>.json", or ".client_data"
        // The finished record stands right beside the temporary name and must come through with
        // the same text.
        put(record, "{\"kept\": true}");

        StdoutCapture out;
        cleanup::remove_write_leftovers();

        QVERIFY2(!fs::exists(fs::symlink_status(path)), path.c_str());
        // One line is printed for the whole entry, with its full path. A folder's contents are not
        // reported one by one.
        QCOMPARE(out.text(), "[cleanup] unfinished write removed: " + path.string() + "\n");
        for (const fs::path& file : theirs)
            QVERIFY2(test_files::text_of(file) == "photo", file.c_str());
        QCOMPARE(test_files::text_of(record), std::string("{\"kept\": true}"));
        // Shows that the record can be written again now that nothing stands at its temporary
        // name.
        core::write_json_atomic(record, core::Json{{"written", true}});
        QCOMPARE(test_files::text_of(record), std::string("{\n  \"written\": true\n}"));
    }

    // A link in the place of the accounts' folder or of an account's
    // orders_cache is not followed: the *.json.tmp where it leads stay, and
    // so does the link.
    void links_in_the_data_folder_are_not_followed_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("galleries") << "galleries";
        QTest::newRow("orders_cache") << "galleries/42/orders_cache";
    }
    void links_in_the_data_folder_are_not_followed()
    {
        QFETCH(QString, link);
        const fs::path data = TempHome::data_dir();
        const fs::path outside = dir() / "Фото клиента";
        // The names suit both rows. With "galleries" linked here, "42/b.json.tmp" and
        // "42/orders_cache/tok/c.json.tmp" sit where an account's leftovers would be; with
        // "orders_cache" linked here, "tok/d.json.tmp" does.
        const std::vector<fs::path> theirs = {outside / "a.json.tmp", outside / "42" / "b.json.tmp",
                                              outside / "42" / "orders_cache" / "tok" / "c.json.tmp",
                                              outside / "tok" / "d.json.tmp"};
        for (const fs::path& file : theirs)
            put(file, "photos' own");
        put(data / "galleries" / "42" / "galleries.json.tmp", "{\"cut");
        const fs::path at = data / link.toStdString();
        // Clears the place for the link. In the "galleries" row this also deletes the leftover
        // written just above, which is why the last check leaves that row out.
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(outside, at);

        cleanup::remove_write_leftovers();

        for (const fs::path& file : theirs)
            QVERIFY2(test_files::text_of(file) == "photos' own", file.c_str());
        QVERIFY(fs::is_symlink(fs::symlink_status(at)));
        if (link != "galleries") // the account's own leftover still goes
            QVERIFY(!fs::exists(fs::symlink_status(data / "galleries" / "42" / "galleries.json.tmp")));
    }

    // A package that a build (of any process) holds while it writes is not a
    // leftover, however old; once no one holds it, it is.
    void a_package_being_written_is_left_alone()
    {
        const fs::path data = TempHome::data_dir();
        const fs::path gallery = dir() / "Выпуск";
        const fs::path package = gallery / "Заказы" / "Тираж" / "result_all.idml.tmp";
        // Two days old, so by its date the package would count as left by an ended run; only the
        // lock taken below protects it.
        set_mtime(put(package, "PK half"), _now - 48h);
        fs::create_directories(data / "galleries" / "42");
        // The cleanup finds packages through the source_folder values in the accounts' stores, so
        // without this record it would not look into the gallery and the first check would prove
        // nothing.
        core::write_json_atomic(
            data / "galleries" / "42" / "galleries.json",
            {{"version", 1}, {"galleries", {{{"token", "t"}, {"source_folder", files::to_utf8(gallery)}}}}});
        const int held = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0);
        // A flock lock belongs to one opening of the file, so a second opening conflicts with it
        // even in the same process. The test can therefore play both the build and the cleanup.
        // LOCK_NB makes a refused lock fail at once instead of hanging.
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);

        cleanup::detail::remove_print_run_leftovers_in(data, _now);
        QCOMPARE(test_files::text_of(package), std::string("PK half"));

        ::close(held);
        // Closing the only descriptor released the lock, so the same call with the same time now
        // has to remove the package.
        cleanup::detail::remove_print_run_leftovers_in(data, _now);
        QVERIFY(!fs::exists(fs::symlink_status(package)));
    }

    // A print-run build killed while it writes leaves "result_all.idml.tmp" in
    // the gallery's own "Заказы/Тираж"; the next start removes that file of
    // every gallery the accounts' stores list, when an ended run wrote it,
    // and nothing else: no link, nothing a link leads to, no other name, no
    // store rewritten.
    void cut_short_print_runs_are_removed_at_start()
    {
        const fs::path data = TempHome::data_dir();
        const auto tirage = [this](const char* gallery) { return dir() / gallery / "Заказы" / "Тираж"; };
        // Writes an account's gallery store. The token is numbered by the galleries already in the
        // list, so the first gets "t0" and the second "t1".
        const auto store = [&data](const char* account, const std::vector<std::string>& folders) {
            core::Json galleries = core::Json::array();
            for (const std::string& folder : folders)
                galleries.push_back(
                    {{"name", "Выпуск"}, {"token", "t" + std::to_string(galleries.size())}, {"source_folder", folder}});
            fs::create_directories(data / "galleries" / account);
            core::write_json_atomic(data / "galleries" / account / "galleries.json",
                                    {{"version", 1}, {"galleries", galleries}});
        };
        const fs::path elsewhere = dir() / "Другое";
        // The two galleries are listed by different accounts, 42 and 7, so both go only if every
        // account's store is read.
        const std::vector<fs::path> leftovers = {tirage("А") / "result_all.idml.tmp",
                                                 tirage("Б") / "result_all.idml.tmp"};
        for (const fs::path& file : leftovers)
            set_mtime(put(file, "PK cut"), _now - 1h);
        // The first five lie in a listed gallery but have another name or stand one or two levels
        // too high. Those under "elsewhere" can be reached only through the links made below.
        const std::vector<fs::path> kept = {
            tirage("А") / "result_all.idml",
            tirage("А") / "book_1_Анна.json",
            tirage("А") / "other.idml.tmp",
            dir() / "А" / "Заказы" / "result_all.idml.tmp",
            dir() / "А" / "result_all.idml.tmp",
            tirage("Свежий") / "result_all.idml.tmp", // this run's build writes it
            elsewhere / "result_all.idml.tmp",
            elsewhere / "photo.jpg",
            elsewhere / "Тираж" / "result_all.idml.tmp",
        };
        for (const fs::path& file : kept)
            set_mtime(put(file, "own"), _now - 1h);
        // Replaces the hour-old date set in the loop, so it has to come after it. This package has
        // the right name and place and is kept only because its date is later than the time passed
        // in.
        set_mtime(tirage("Свежий") / "result_all.idml.tmp", _now + 1s);
        fs::create_directories(tirage("Ссылка"));
        // Links are tried at three levels: the package itself, the "Тираж" folder and the "Заказы"
        // folder. Behind each folder link a file named "result_all.idml.tmp" stands just where
        // following the link would find it.
        fs::create_symlink(elsewhere / "photo.jpg", tirage("Ссылка") / "result_all.idml.tmp");
        fs::create_directories(dir() / "Тираж-ссылка" / "Заказы");
        fs::create_directory_symlink(elsewhere, tirage("Тираж-ссылка"));
        fs::create_directories(dir() / "Заказы-ссылка");
        fs::create_directory_symlink(elsewhere, dir() / "Заказы-ссылка" / "Заказы");
        const auto path_of = [this](const char* gallery) { return files::to_utf8(dir() / gallery); };
        // The list also names a gallery that does not exist and a bare relative name; neither may
        // stop the cleanup or lead it anywhere else.
        store("42",
              {path_of("А"), path_of("Ссылка"), path_of("Тираж-ссылка"), path_of("Свежий"), path_of("Нет"), "А", ""});
        store("7", {path_of("Б"), path_of("Заказы-ссылка")});
        // A store that cannot be parsed must not keep the other accounts from being handled.
        put(data / "galleries" / "9" / "galleries.json", "{\"cut");

        cleanup::detail::remove_print_run_leftovers_in(data, _now);

        for (const fs::path& file : leftovers)
            QVERIFY2(!fs::exists(fs::symlink_status(file)), file.c_str());
        for (const fs::path& file : kept)
            QVERIFY2(test_files::text_of(file) == "own", file.c_str());
        QVERIFY(fs::is_symlink(fs::symlink_status(tirage("Ссылка") / "result_all.idml.tmp")));
        // The broken store is left alone: no backup or temporary file appears beside it, and its
        // text stays as it was.
        QCOMPARE(test_files::names_in(data / "galleries" / "9"), std::vector<std::string>({"galleries.json"}));
        QCOMPARE(test_files::text_of(data / "galleries" / "9" / "galleries.json"), std::string("{\"cut"));
        // Without a data folder there is nothing to do, and no error.
        fs::remove_all(data);
        cleanup::detail::remove_print_run_leftovers_in(data, _now);
    }
};

QTEST_GUILESS_MAIN(TestCleanup)
#include "test_cleanup.moc"
