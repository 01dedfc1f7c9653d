/*
 * Checks where the application keeps its data, where it finds its resources, and how an old data
 * folder is moved to a new one. Each test runs against real files under a fresh temporary home,
 * and most migration tests go through migrate(), which feeds the migration code its two folders
 * and a fixed clock instead of the system's. The tests lay out files, run the code once or twice,
 * then compare the returned report with what is on disk, in the log and on stdout. Fault hooks,
 * shared by the whole process, stand in for copy and listing failures, so they are cleared after
 * each test.
 */
#include <QCoreApplication>
#include <QtTest>

#include <ctime>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/stdout_capture.h"
#include "core/file_ops.h"
#include "core/paths.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace files = core::files;
namespace paths = core::paths;
using Clock = std::chrono::system_clock;

namespace {
using test_files::put;

// Formats a time in the machine's local zone, as the expected log lines, marker and folder names
// need. The zone matters for _now: in UTC it falls on 2024-01-31, one hour further east it is
// already 2024-02-01 00:59:59. Expected text therefore goes through this helper rather than being
// written out.
std::string local(Clock::time_point when, const char* pattern)
{
    std::time_t t = Clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // strftime returns the length written, or 0 when the result does not fit, so a pattern that
    // expands past 63 characters would give an empty string. The longest one used here, the
    // stamped folder name, takes 28.
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, pattern, &tm));
}
} // namespace

// Qt Test runs the private slots one by one, with init() before and cleanup() after each of them
// and each data row. A slot whose name ends in _data fills the table for the slot of the same name
// without the suffix.
class TestPaths final : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that init() can replace it for each test. dir(), legacy(), data() and
    // migrate() dereference it, so they are valid only between init() and cleanup().
    std::unique_ptr<TempHome> _home;
    fs::path dir() const { return _home->path(); }

    // A Windows-like pair of folders and a fixed clock.
    const Clock::time_point _now = Clock::from_time_t(1706745599); // 2024-01-31 23:59:59 UTC
    fs::path legacy() const { return dir() / "Roaming" / "Lumivast"; }
    fs::path data() const { return dir() / "Local" / "Lumivast"; }
    // Runs one migration as if at a program start. The three callables supply the legacy folder,
    // the data folder and the current time, in that order. Calling it twice in a test imitates two
    // starts at the same instant.
    paths::MigrationReport migrate() const
    {
        fs::path l = legacy(), d = data();
        return paths::detail::migrate_legacy_data(
            {[l] { return std::optional(l); }, [d] { return d; }, [this] { return _now; }});
    }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup()
    {
        // The hooks are global and would outlive the test that set them. Clearing them here rather
        // than at the end of a test also covers a failed QCOMPARE, which returns from the test
        // early.
        files::set_copy_fault_hook({});
        paths::detail::set_walk_fault_hook({});
        _home.reset();
    }

    // ---- data folder ----

    // Each system's rule, as a pure function of the system and its folders.
    void data_folder_rule_of_each_platform_data()
    {
        // The platform travels as an int and is cast back in the test, so the enum needs no
        // registration as a Qt meta type.
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("local_app_data");
        QTest::addColumn<QString>("expected");
        const int macos = int(paths::Platform::macos), windows = int(paths::Platform::windows),
                  gnu_linux = int(paths::Platform::gnu_linux);
        QTest::newRow("macOS") << macos << "/Users/photo"
                               << ""
                               << "/Users/photo/Library/Application Support/Lumivast";
        QTest::newRow("macOS ignores a local folder") << macos << "/Users/photo"
                                                      << "/elsewhere"
                                                      << "/Users/photo/Library/Application Support/Lumivast";
        QTest::newRow("Linux") << gnu_linux << "/home/photo"
                               << ""
                               << "/home/photo/.config/Lumivast";
        // The home folder is filled in as well, to show that the local folder takes precedence
        // over it on Windows.
        QTest::newRow("Windows, local application data") << windows << "/home/photo"
                                                         << "/c/Users/photo/AppData/Local"
                                                         << "/c/Users/photo/AppData/Local/Lumivast";
        // An empty local folder counts as absent, and the result is then the same .config path
        // under home as on Linux.
        QTest::newRow("Windows without one") << windows << "/home/photo"
                                             << ""
                                             << "/home/photo/.config/Lumivast";
    }
    // The rule takes the platform as an argument, so the macOS and Windows rows can be checked on
    // Linux too.
    void data_folder_rule_of_each_platform()
    {
        QFETCH(int, platform);
        QFETCH(QString, home);
        QFETCH(QString, local_app_data);
        QFETCH(QString, expected);
        QCOMPARE(paths::detail::app_data_dir_for(static_cast<paths::Platform>(platform), home.toStdString(),
                                                 local_app_data.toStdString()),
                 fs::path(expected.toStdString()));
    }

    // Expects a Linux build: the first comparison stops the test on another platform, where the
    // paths below would differ. Asking for the folder must only compute a path, hence the checks
    // that nothing appeared on disk, for a foreign home as well as for the temporary one.
    void data_folder_follows_home_and_touches_nothing()
    {
        QCOMPARE(paths::current_platform(), paths::Platform::gnu_linux);
        qputenv("HOME", "/Users/photo");
        QCOMPARE(paths::get_app_data_dir(), fs::path("/Users/photo/.config/Lumivast"));
        QVERIFY(!fs::exists("/Users/photo"));

        qputenv("HOME", _home->qpath().toUtf8());
        QCOMPARE(paths::get_app_data_dir(), dir() / ".config" / "Lumivast");
        QVERIFY(!fs::exists(dir() / ".config"));
    }

    // HOME unset and HOME set to an empty string must give the same answer: the home folder
    // recorded for the current user id. Only the path is asked for, so the real home is not
    // written to.
    void data_folder_without_home_uses_the_user_database()
    {
        const passwd* pw = ::getpwuid(::getuid());
        QVERIFY(pw);
        // Built before the calls under test, because getpwuid returns static storage that a later
        // lookup may overwrite.
        const fs::path expected = fs::path(pw->pw_dir) / ".config" / "Lumivast";
        qunsetenv("HOME");
        QCOMPARE(paths::get_app_data_dir(), expected);
        qputenv("HOME", "");
        QCOMPARE(paths::get_app_data_dir(), expected);
    }

    // HOME is not set here, so the expected path relies on the fixture having pointed it at dir().
    void ensure_app_data_dir_creates_a_private_folder()
    {
        const fs::path created = paths::ensure_app_data_dir();
        QCOMPARE(created, dir() / ".config" / "Lumivast");
        struct stat st {};
        QCOMPARE(::stat(created.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries. Exactly 0700 is wanted:
        // full access for the owner and none for group or others.
        QCOMPARE(st.st_mode & 0777, 0700u);
        QCOMPARE(paths::ensure_app_data_dir(), created); // existing is fine
    }

    void no_legacy_folder_on_this_system() { QVERIFY(!paths::get_legacy_app_data_dir()); }

    // ---- resources ----

    void resource_root_rule_data()
    {
        // The columns are the inputs of the rule: whether the program is packaged, where an assets
        // folder exists, and whether an unpack folder is given. The last column is a short word
        // that the test turns into a path.
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<bool>("assets_beside");
        QTest::addColumn<bool>("assets_in_resources");
        QTest::addColumn<bool>("unpacked");
        QTest::addColumn<QString>("expected");
        QTest::newRow("packaged, both: beside wins") << true << true << true << false << "MacOS";
        QTest::newRow("packaged, only Resources") << true << false << true << false << "Resources";
        // With no assets in either place the rule still answers with the executable's folder
        // instead of failing.
        QTest::newRow("packaged, neither") << true << false << false << false << "MacOS";
        QTest::newRow("development run never looks at Resources") << false << false << true << false << "MacOS";
        // An unpack folder overrides the search, although assets exist in both other places and
        // the unpack folder itself has none.
        QTest::newRow("unpack folder wins even without assets") << true << true << true << true << "unpacked";
    }
    // Builds the bundle layout on disk, since the rule looks for real assets folders. Both the
    // executable's folder and the unpack folder exist in each row; only the assets folders vary.
    void resource_root_rule()
    {
        QFETCH(bool, packaged);
        QFETCH(bool, assets_beside);
        QFETCH(bool, assets_in_resources);
        QFETCH(bool, unpacked);
        QFETCH(QString, expected);
        const fs::path contents = dir() / "Lumivast.app" / "Contents";
        const fs::path exe_dir = contents / "MacOS";
        fs::create_directories(exe_dir);
        fs::create_directories(dir() / "unpacked");
        if (assets_beside)
            fs::create_directories(exe_dir / "assets");
        if (assets_in_resources)
            fs::create_directories(contents / "Resources" / "assets");
        // Stays empty unless the row asks for it, because presence of the value, not existence of
        // the folder, is what selects it.
        std::optional<fs::path> unpack;
        if (unpacked)
            unpack = dir() / "unpacked";
        const fs::path root = paths::detail::app_root_for(exe_dir, packaged, unpack);
        const fs::path want = expected == "MacOS"       ? exe_dir
                              : expected == "Resources" ? contents / "Resources"
                                                        : dir() / "unpacked";
        QCOMPARE(root, want);
    }

    // Starting the program through a link must lead to the folder of the real file, here real and
    // not bin, or resources beside the binary would not be found. The expected side is canonical
    // as well, in case the temporary folder is itself reached through a link.
    void executable_link_resolves_to_its_target()
    {
        put(dir() / "real" / "lumivast", "binary");
        fs::create_directories(dir() / "bin");
        fs::create_symlink(dir() / "real" / "lumivast", dir() / "bin" / "lumivast");
        QCOMPARE(paths::detail::executable_dir_of(dir() / "bin" / "lumivast"), fs::canonical(dir() / "real"));
    }

    // The test program runs unpackaged, so its root is its own folder. Components can be passed as
    // a braced list or as separate arguments of mixed string types, and no components give the
    // root itself. Non-ASCII names are taken as UTF-8, as the last check shows.
    void resource_paths_join_components_under_the_running_root()
    {
        const fs::path exe_dir = fs::canonical(QCoreApplication::applicationDirPath().toStdString());
        QCOMPARE(paths::get_executable_dir(), exe_dir);
        QCOMPARE(paths::get_app_root(), exe_dir);
        QCOMPARE(paths::get_resource_path(), exe_dir);
        QCOMPARE(paths::get_resource_path({"assets", "icons"}), exe_dir / "assets" / "icons");
        QCOMPARE(paths::get_resource_path("assets", std::string("icon.ico")), exe_dir / "assets" / "icon.ico");
        QCOMPARE(paths::detail::resource_path_under(dir(), {"значки", "a.svg"}),
                 dir() / files::from_utf8("значки") / "a.svg");
    }

    // ---- legacy migration ----

    void no_legacy_platform_touches_nothing()
    {
        // Capturing starts before the call, so the empty text below proves that the migration
        // stays silent when there is nothing to do.
        StdoutCapture out;
        const paths::MigrationReport report = paths::migrate_legacy_data();
        QCOMPARE(report.status, std::string("no_legacy_platform"));
        QVERIFY(report.source.empty() && report.target.empty() && report.moved_to.empty());
        QCOMPARE(report.copied + report.skipped + report.errors, std::int64_t(0));
        QVERIFY(report.error_details.empty());
        QVERIFY(!report.error);
        QCOMPARE(out.text(), std::string());
        QVERIFY(!fs::exists(dir() / ".config"));

        // The data folder is not even asked for.
        bool asked = false;
        // Only the two folder callables are given and the clock is left at its default, as this
        // outcome is reached without a time stamp.
        const auto r = paths::detail::migrate_legacy_data({[] { return std::optional<fs::path>(); },
                                                           [&asked] {
                                                               asked = true;
                                                               return fs::path("/x");
                                                           }});
        QCOMPARE(r.status, std::string("no_legacy_platform"));
        QVERIFY(!asked);
    }

    void early_outcomes_data()
    {
        // These outcomes end before any copying. The first column names what init code in the test
        // puts at the legacy path, the second is the status expected for it.
        QTest::addColumn<QString>("legacy_kind");
        QTest::addColumn<QString>("status");
        QTest::newRow("missing legacy folder") << "missing"
                                               << "no_legacy";
        QTest::newRow("legacy path is a file") << "file"
                                               << "no_legacy";
        QTest::newRow("legacy path links to the data folder") << "link to data"
                                                              << "same_dir";
    }
    void early_outcomes()
    {
        QFETCH(QString, legacy_kind);
        QFETCH(QString, status);
        fs::create_directories(legacy().parent_path());
        if (legacy_kind == "file")
            put(legacy(), "x");
        if (legacy_kind == "link to data") {
            fs::create_directories(data());
            // Both paths now name one folder. Copying it onto itself and then moving it aside
            // would take the live data away, so it must be recognised through the link and left
            // alone.
            fs::create_directory_symlink(data(), legacy());
        }
        const auto report = migrate();
        QCOMPARE(QString::fromStdString(report.status), status);
        QCOMPARE(report.source, files::to_utf8(legacy()));
        QCOMPARE(report.target, files::to_utf8(data()));
        // Ending early leaves neither log nor marker, so a legacy folder that turns up later can
        // still be migrated. Source and target are reported all the same.
        QVERIFY(!fs::exists(data() / "_migration.log"));
        QVERIFY(!fs::exists(data() / ".migrated_from_roaming.json"));
        if (legacy_kind == "missing")
            QVERIFY(!fs::exists(data()));
    }

    // An empty folder still goes through the whole sequence, which makes it the simplest case for
    // pinning the exact text of marker, log and console output.
    void empty_legacy_folder_is_migrated_and_moved_aside()
    {
        fs::create_directories(legacy());
        StdoutCapture out;
        const auto report = migrate();
        const std::string printed = out.text();
        QCOMPARE(report.status, std::string("migrated"));
        QCOMPARE(report.copied, std::int64_t(0));
        const fs::path moved = legacy().parent_path() / "Lumivast_old";
        QCOMPARE(report.moved_to, files::to_utf8(moved));
        QVERIFY(fs::is_directory(moved));
        QVERIFY(!fs::exists(legacy()));

        // Compared byte for byte: two-space indent, no newline at the end, and a local time
        // without zone. The paths are inserted as they are, which matches JSON as long as the
        // temporary path needs no escaping.
        const std::string marker = "{\n"
                                   "  \"migrated_at\": \"" +
                                   local(_now, "%Y-%m-%dT%H:%M:%S") +
                                   "\",\n"
                                   "  \"source\": \"" +
                                   report.source +
                                   "\",\n"
                                   "  \"target\": \"" +
                                   report.target +
                                   "\",\n"
                                   "  \"copied\": 0\n"
                                   "}";
        QCOMPARE(test_files::text_of(data() / ".migrated_from_roaming.json"), marker);
        QCOMPARE(test_files::text_of(data() / "_migration.log"),
                 "[" + local(_now, "%Y-%m-%d %H:%M:%S") + "] OK: copied=0, skipped=0, source=" + report.source +
                     ", moved_to=" + report.moved_to + "\n");
        // The rename is announced first and the summary second, because the summary already names
        // the folder's new place.
        QCOMPARE(printed, "[paths] старая папка переименована: " + report.source + " -> " + report.moved_to +
                              "\n[paths] данные перенесены в " + report.target +
                              " (файлов: 0); старая папка: " + report.moved_to + "\n");
        struct stat st {};
        QCOMPARE(::stat(data().c_str(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);

        // The next start finds nothing left to do.
        QCOMPARE(migrate().status, std::string("no_legacy"));
    }

    // Of the three files reached, order.json and the target of linked.jpg are copied and
    // settings.json is skipped because the data folder has its own, giving copied=2 and skipped=1.
    // Folders are not counted, though an empty one is still created.
    void tree_is_copied_without_overwriting()
    {
        put(legacy() / "settings.json", "{\"theme\": \"light\"}");
        put(legacy() / "orders" / "2024" / "order.json", "order");
        fs::create_directories(legacy() / "empty");
        put(dir() / "outside" / "big.jpg", "outside");
        fs::create_directory_symlink(dir() / "outside", legacy() / "linked_folder");
        fs::create_symlink(dir() / "outside" / "big.jpg", legacy() / "linked.jpg");
        put(data() / "settings.json", "{\"theme\": \"dark\"}");

        const auto report = migrate();
        QCOMPARE(report.status, std::string("migrated"));
        QCOMPARE(report.copied, std::int64_t(2));
        QCOMPARE(report.skipped, std::int64_t(1));
        QCOMPARE(test_files::text_of(data() / "settings.json"), std::string("{\"theme\": \"dark\"}"));
        QCOMPARE(test_files::text_of(data() / "orders" / "2024" / "order.json"), std::string("order"));
        QVERIFY(fs::is_directory(data() / "empty"));
        // symlink_status looks at the link itself. A plain exists() follows links, so it could not
        // tell a missing entry from a copied link whose target is gone.
        QVERIFY(!fs::exists(fs::symlink_status(data() / "linked_folder")));
        // A link to a file becomes a regular file with the target's content, so the new folder
        // does not depend on where the link pointed. A link to a folder is left out instead.
        QVERIFY(!fs::is_symlink(data() / "linked.jpg"));
        QCOMPARE(test_files::text_of(data() / "linked.jpg"), std::string("outside"));
        QVERIFY(fs::exists(legacy().parent_path() / "Lumivast_old" / "orders" / "2024" / "order.json"));
    }

    void moving_aside_data()
    {
        // moved_to holds a strftime pattern, not a finished name. With _now read in UTC the
        // stamped one becomes Lumivast_old_20240131_235959, and the plain name has no percent
        // sign, so it passes through unchanged. An empty value means the folder keeps its place.
        QTest::addColumn<bool>("old_taken");
        QTest::addColumn<bool>("stamped_taken");
        QTest::addColumn<QString>("moved_to");
        QTest::newRow("first name free") << false << false << "Lumivast_old";
        QTest::newRow("Lumivast_old taken: time stamp") << true << false << "Lumivast_old_%Y%m%d_%H%M%S";
        QTest::newRow("both taken: stays") << true << true << "";
    }
    void moving_aside()
    {
        QFETCH(bool, old_taken);
        QFETCH(bool, stamped_taken);
        QFETCH(QString, moved_to);
        put(legacy() / "a.txt", "a");
        const fs::path parent = legacy().parent_path();
        const std::string stamped = "Lumivast_old_" + local(_now, "%Y%m%d_%H%M%S");
        if (old_taken)
            fs::create_directories(parent / "Lumivast_old");
        // The first name is taken by a folder and this one by a file: either kind of entry blocks
        // the name and must not be replaced.
        if (stamped_taken)
            put(parent / stamped, "");
        const auto report = migrate();
        QCOMPARE(report.status, std::string("migrated"));
        // The empty pattern is handled apart, since joining an empty name to the parent would give
        // a path instead of the empty string that the report carries.
        const std::string expected =
            moved_to.isEmpty() ? std::string() : files::to_utf8(parent / local(_now, moved_to.toUtf8().constData()));
        QCOMPARE(report.moved_to, expected);
        // The file is still at its old path exactly when no free name was found. The status stays
        // "migrated" even then, because the copying itself succeeded.
        QCOMPARE(fs::exists(legacy() / "a.txt"), moved_to.isEmpty());
        if (moved_to.isEmpty())
            QVERIFY(test_files::text_of(data() / "_migration.log").find("moved_to=-\n") != std::string::npos);
    }

    void failed_copies_make_a_partial_migration()
    {
        for (int i = 1; i <= 12; ++i)
            put(legacy() / ("f" + std::to_string(i)), "x");
        put(legacy() / "ok.txt", "ok");
        // The hook is asked about each copy target; true lets the copy go ahead and false makes it
        // fail. So f1 to f12 fail and only ok.txt arrives.
        files::set_copy_fault_hook([](const fs::path& target) { return target.filename() == "ok.txt"; });
        StdoutCapture out;
        const auto report = migrate();
        const std::string printed = out.text();
        QCOMPARE(report.status, std::string("partial"));
        QCOMPARE(report.errors, std::int64_t(12));
        QCOMPARE(report.copied, std::int64_t(1));
        // errors counts all twelve failures, but the list of details stops at ten.
        QCOMPARE(report.error_details.size(), size_t(10));
        for (const std::string& entry : report.error_details) {
            // relative to the legacy folder, then the reason
            QVERIFY2(QString::fromStdString(entry).contains(QRegularExpression("^f\\d+: \\S")), entry.c_str());
        }
        // Without the marker and with the legacy folder still in place, the next start tries
        // again.
        QVERIFY(!fs::exists(data() / ".migrated_from_roaming.json"));
        QVERIFY(fs::exists(legacy() / "f1"));
        QVERIFY(report.moved_to.empty());

        // Counts the lines printed for single files. The search resumes one character after each
        // hit, as it would otherwise find the same one forever.
        std::size_t entry_lines = 0;
        for (std::size_t at = 0; (at = printed.find("[paths] не скопировано: ", at)) != std::string::npos; ++at)
            ++entry_lines;
        QCOMPARE(entry_lines, size_t(10));
        QVERIFY(printed.find("[paths] миграция неполная: 12 ошибок, старая папка оставлена: " + report.source + "\n") !=
                std::string::npos);
        // The log line quotes only the first five details, joined as "f3: reason; f7: reason" and
        // so on. The order is taken from the report, because folder listing order is not fixed.
        // The size check above guarantees that five entries exist.
        std::string first_five;
        for (int i = 0; i < 5; ++i)
            first_five += (i ? "; " : "") + report.error_details[i];
        QCOMPARE(test_files::text_of(data() / "_migration.log"), "[" + local(_now, "%Y-%m-%d %H:%M:%S") +
                                                                     "] PARTIAL: copied=1, skipped=0, errors=12; " +
                                                                     first_five + "\n");

        // Once the fault is gone the next start copies only what is missing.
        files::set_copy_fault_hook({});
        const auto again = migrate();
        // The twelve files that failed are copied now, and ok.txt from the first run is skipped as
        // already there. The log is appended to, so it ends with two lines, one for each run.
        QCOMPARE(again.status, std::string("migrated"));
        QCOMPARE(again.copied, std::int64_t(12));
        QCOMPARE(again.skipped, std::int64_t(1));
        const std::string log = test_files::text_of(data() / "_migration.log");
        QCOMPARE(std::count(log.begin(), log.end(), '\n'), 2);
    }

    // One bad folder must not stop the rest: top.txt and fine/d.txt still arrive. The three errors
    // are for folders, namely locked, blocked and blocked/deeper; the files inside them add no
    // entries of their own.
    void unlistable_and_blocked_folders_are_error_entries()
    {
        put(legacy() / "top.txt", "t");
        put(legacy() / "locked" / "a.txt", "a");
        put(legacy() / "blocked" / "b.txt", "b");
        put(legacy() / "blocked" / "deeper" / "c.txt", "c");
        put(legacy() / "fine" / "d.txt", "d");
        put(data() / "blocked", "a file where a folder must go");
        const fs::path locked = legacy() / "locked";
        // Called with a folder about to be listed: an error code makes the listing fail and
        // nullopt lets it proceed. The path is captured by value because the hook is kept until
        // cleanup() clears it.
        paths::detail::set_walk_fault_hook([locked](const fs::path& folder) -> std::optional<std::error_code> {
            if (folder == locked)
                return std::make_error_code(std::errc::permission_denied);
            return std::nullopt;
        });
        const auto report = migrate();
        QCOMPARE(report.status, std::string("partial"));
        QCOMPARE(report.copied, std::int64_t(2));
        QCOMPARE(test_files::text_of(data() / "fine" / "d.txt"), std::string("d"));
        QCOMPARE(test_files::text_of(data() / "top.txt"), std::string("t"));
        QCOMPARE(report.errors, std::int64_t(3));
        QStringList entries;
        for (const std::string& e : report.error_details)
            entries << QString::fromStdString(e);
        // Sorting gives the entries a fixed order to index. The unlistable folder is reported by
        // its full path, whose leading slash sorts before letters. "blocked/deeper: " comes before
        // "blocked: " because a slash sorts before a colon.
        entries.sort();
        QVERIFY2(entries[1].startsWith("blocked/deeper: "), qPrintable(entries.join(" | ")));
        QVERIFY2(entries[2].startsWith("blocked: "), qPrintable(entries.join(" | ")));
        QCOMPARE(entries[0],
                 QString::fromStdString(files::to_utf8(locked) + ": " +
                                        files::reason_text(std::make_error_code(std::errc::permission_denied))));
    }

    // The marker's presence alone decides; its content here is just {}. Nothing is copied, so a
    // file the user has since deleted does not come back, but the leftover legacy folder is still
    // moved aside.
    void marker_present_means_already_migrated()
    {
        put(legacy() / "a.txt", "a");
        put(data() / ".migrated_from_roaming.json", "{}");
        const auto report = migrate();
        QCOMPARE(report.status, std::string("already_migrated"));
        QVERIFY(!fs::exists(data() / "a.txt"));
        QCOMPARE(report.moved_to, files::to_utf8(legacy().parent_path() / "Lumivast_old"));
        QVERIFY(!fs::exists(legacy()));
    }

    void failures_give_status_error()
    {
        StdoutCapture out;
        // An exception from a folder lookup must end up in the report rather than reach the
        // caller. Source and target stay empty although the legacy path was available, as the data
        // folder could not be determined.
        auto report =
            paths::detail::migrate_legacy_data({[] { return std::optional(fs::path("/legacy")); },
                                                []() -> fs::path { throw std::runtime_error("нет домашней папки"); }});
        QCOMPARE(report.status, std::string("error"));
        QCOMPARE(report.error.value_or(""), std::string("нет домашней папки"));
        QVERIFY(report.source.empty() && report.target.empty());
        QCOMPARE(out.text(), std::string("[paths] ошибка миграции данных: нет домашней папки\n"));

        // A data folder that cannot be created: the error is reported, nothing copied.
        put(legacy() / "a.txt", "a");
        // With a file at Local, the folder Local/Lumivast cannot be created. Both paths were known
        // this time, so the target is reported, and the legacy folder must keep its file.
        put(data().parent_path(), "a file where the folder must go");
        report = migrate();
        QCOMPARE(report.status, std::string("error"));
        QVERIFY(report.error && !report.error->empty());
        QCOMPARE(report.target, files::to_utf8(data()));
        QVERIFY(fs::exists(legacy() / "a.txt"));
    }
};

// Supplies a main() with a QCoreApplication and no GUI, which applicationDirPath() above needs.
// The moc output is included below because the Q_OBJECT class is declared in a source file, not a
// header.
QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
