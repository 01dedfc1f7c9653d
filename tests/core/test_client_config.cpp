/*
 * Checks how the client record is kept in two copies, "client.json" and its backup ".client_data".
 * Saving writes both, loading prefers the main copy and mends the other one from the copy it used,
 * and clearing deletes both. Most tests plant the copies by hand, call these functions and compare
 * the raw text of the files. Repairs are written on another thread, so a test has to call
 * wait_for_repairs before it judges a repaired file. The shared repair_hook lets one test hold a
 * repair just before its write.
 */
#include <QCoreApplication>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/stdout_capture.h"
#include "latch_rounds.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace files = core::files;
namespace cc = core::client_config;
using core::Json;

namespace {
// Returns 0 when stat fails. No test expects that mode, so a missing file shows up as a failed
// comparison. The mask leaves only the permission bits.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}
} // namespace

class TestClientConfig final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    // The paths are spelled out here instead of being asked from the tested code, so the tests
    // also fix where the copies live.
    fs::path data() const { return _home->path() / ".config" / "Lumivast"; }
    fs::path main_file() const { return data() / "client.json"; }
    fs::path backup() const { return data() / ".client_data"; }
    static void put(const fs::path& path, const std::string& bytes)
    {
        fs::create_directories(path.parent_path());
        files::write_file_in_place(path, bytes);
    }
    // A missing file reads as "<missing>", which differs from an empty one. Comparing the text
    // before and after a call thus also proves that an absent file stayed absent.
    static std::string text(const fs::path& path) { return files::read_file(path).value_or("<missing>"); }

    // The line break inside the address makes the tests cover escaping, and the Cyrillic values
    // show that letters are stored as they are.
    static Json record()
    {
        return Json{{"client_id", 17},
                    {"fio", "Иванова Мария"},
                    {"phone", "+7 900 000-00-00"},
                    {"email", "m@example.ru"},
                    {"address", "Москва,\nул. Ленина, 1"},
                    {"registered_at", "2026-10-19"}};
    }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup()
    {
        // The order matters: a running repair may still call the hook and write into the home, so
        // it has to end before either is taken away.
        cc::wait_for_repairs();
        cc::detail::repair_hook = nullptr;
        _home.reset();
    }

    void both_copies_live_in_the_data_folder()
    {
        QCOMPARE(cc::data_file(), main_file());
        QCOMPARE(cc::backup_file(), backup());
        QCOMPARE(cc::_get_app_dir(), data());

        // A backup beside the executable (a folder other accounts may share)
        // is never read.
        const fs::path beside_exe = fs::path(QCoreApplication::applicationDirPath().toStdString()) / ".client_data";
        // This is the test program's real folder, not the temporary home, so TempHome does not
        // clean it up.
        put(beside_exe, "{\"client_id\": 99}");
        const auto loaded = cc::load_client_data();
        // Comes before the checks because a failing QVERIFY returns from the test at once and
        // would leave the planted file behind.
        fs::remove(beside_exe);
        QVERIFY(!loaded);
        // A load that finds nothing must not create the data folder either.
        QVERIFY(!fs::exists(data()));
    }

    void save_writes_both_copies_in_the_stored_form()
    {
        QVERIFY(cc::save_client_data(record()));
        const std::string expected = "{\n"
                                     "  \"client_id\": 17,\n"
                                     "  \"fio\": \"Иванова Мария\",\n"
                                     "  \"phone\": \"+7 900 000-00-00\",\n"
                                     "  \"email\": \"m@example.ru\",\n"
                                     "  \"address\": \"Москва,\\nул. Ленина, 1\",\n"
                                     "  \"registered_at\": \"2026-10-19\"\n"
                                     "}";
        QCOMPARE(text(main_file()), expected);
        QCOMPARE(text(backup()), expected);
        // The folder and both copies are open to their owner only, since the record holds personal
        // data.
        QCOMPARE(mode_of(data()), 0700u);
        QCOMPARE(mode_of(main_file()), 0600u);
        QCOMPARE(mode_of(backup()), 0600u);
        QVERIFY(!fs::exists(main_file().string() + ".tmp"));
        QCOMPARE(cc::load_client_data(), std::optional(record()));

        // hidden changes nothing in what is written.
        QVERIFY(cc::_write_json(data() / "a", record(), true));
        QVERIFY(cc::_write_json(data() / "b", record(), false));
        QCOMPARE(text(data() / "a"), text(data() / "b"));
    }

    void save_replaces_readable_copies_with_private_ones()
    {
        put(main_file(), "{\"client_id\": 1}");
        put(backup(), "{\"client_id\": 1}");
        // Starts the main copy as readable by everyone. The save must not carry the mode of the
        // file it replaces over to the new one.
        fs::permissions(main_file(), fs::perms(0644));
        QVERIFY(cc::save_client_data(record()));
        QCOMPARE(mode_of(main_file()), 0600u);
        QCOMPARE(mode_of(backup()), 0600u);
    }

    void load_repairs_one_copy_from_the_other_data()
    {
        QTest::addColumn<QByteArray>("main");   // "-": no file
        QTest::addColumn<QByteArray>("backup"); // "-": no file
        QTest::addColumn<QString>("result");    // main, backup or none
        QTest::addColumn<QString>("rewritten"); // the copy rewritten from the other, or ""
        // r17 and r17b share an id but differ in name and spacing, so any rewrite of one from the
        // other would show in the file's text. r18 differs in its id.
        const QByteArray r17 = "{\"client_id\": 17, \"fio\": \"Петров\"}";
        const QByteArray r17b = "{\"client_id\":17,\"fio\":\"Сидоров\"}";
        const QByteArray r18 = "{\"client_id\": 18, \"fio\": \"Орлов\"}";
        QTest::newRow("neither") << QByteArray("-") << QByteArray("-") << "none"
                                 << "";
        QTest::newRow("only main") << r17 << QByteArray("-") << "main"
                                   << "backup";
        QTest::newRow("only backup") << QByteArray("-") << r17 << "backup"
                                     << "main";
        QTest::newRow("main broken") << QByteArray("{\"client_id\": 1") << r17 << "backup"
                                     << "main";
        // An object without members counts as no record, just like broken text, so the backup is
        // used.
        QTest::newRow("main empty object") << QByteArray("{}") << r17 << "backup"
                                           << "main";
        QTest::newRow("main a list") << QByteArray("[1]") << r17 << "backup"
                                     << "main";
        // The text after the mark is a complete record with id 18. Getting 17 back shows that the
        // mark alone makes the copy unreadable.
        QTest::newRow("main with a byte-order mark") << QByteArray("\xEF\xBB\xBF") + r18 << r17 << "backup"
                                                     << "main";
        QTest::newRow("backup broken") << r17 << QByteArray("nul") << "main"
                                       << "backup";
        QTest::newRow("both broken") << QByteArray("{") << QByteArray("[]") << "none"
                                     << "";
        // Both copies can be read but belong to different clients: the main one wins and the
        // backup is overwritten.
        QTest::newRow("ids 17 and 18") << r17 << r18 << "main"
                                       << "backup";
        // Only the ids are compared. With equal ids the copies may differ elsewhere and neither is
        // rewritten.
        QTest::newRow("same id, other fio: untouched") << r17 << r17b << "main"
                                                       << "";
        // A missing id differs from 17, and the main copy still wins although it is the one
        // without an id.
        QTest::newRow("id missing in main") << QByteArray("{\"fio\": \"Петров\"}") << r17 << "main"
                                            << "backup";
        QTest::newRow("id missing on both sides")
            << QByteArray("{\"fio\": \"А\"}") << QByteArray("{\"fio\": \"Б\"}") << "main"
            << "";
        // The id's type counts: the number 5 and the text "5" differ, so the backup is rewritten.
        // In the next row 5 and 5.0 are equal as numbers and nothing is written.
        QTest::newRow("5 and the text 5")
            << QByteArray("{\"client_id\": 5}") << QByteArray("{\"client_id\": \"5\"}") << "main"
            << "backup";
        QTest::newRow("5 and 5.0 are one id")
            << QByteArray("{\"client_id\": 5}") << QByteArray("{\"client_id\": 5.0}") << "main"
            << "";
    }
    void load_repairs_one_copy_from_the_other()
    {
        QFETCH(QByteArray, main);
        QFETCH(QByteArray, backup);
        QFETCH(QString, result);
        QFETCH(QString, rewritten);
        if (main != "-")
            put(main_file(), main.toStdString());
        if (backup != "-")
            put(this->backup(), backup.toStdString());
        const std::string main_before = text(main_file());
        const std::string backup_before = text(this->backup());

        const std::optional<Json> loaded = cc::load_client_data();
        // The load returns before its repair is written, so without this wait the checks below
        // would race with the writing thread.
        cc::wait_for_repairs();
        if (result == "none") {
            QVERIFY(!loaded);
        } else {
            const QByteArray& source = result == "main" ? main : backup;
            QCOMPARE(loaded, std::optional(Json::parse(source.toStdString())));
        }
        // A repaired copy holds the loaded record in the stored form, not the other copy's bytes:
        // a record planted on one line comes back indented. The copy that was not repaired must
        // keep its exact text.
        if (rewritten == "backup")
            QCOMPARE(text(this->backup()), core::dump_stored(*loaded));
        else
            QCOMPARE(text(this->backup()), backup_before);
        if (rewritten == "main")
            QCOMPARE(text(main_file()), core::dump_stored(*loaded));
        else
            QCOMPARE(text(main_file()), main_before);
        if (main == "-" && backup == "-")
            QVERIFY(!fs::exists(data()));
    }

    void failed_main_write_warns_and_the_backup_restores_it()
    {
        fs::create_directories(main_file() / "blocker"); // a folder where the main copy must go
        StdoutCapture out;
        // The result is false because the main copy failed, yet the backup must have been written
        // all the same; the load below depends on it.
        QVERIFY(!cc::save_client_data(record()));
        QCOMPARE(out.text(), std::string("[CLIENT_CONFIG] WARNING: main config NOT saved!\n"));
        QCOMPARE(text(backup()), core::dump_stored(record()));

        fs::remove_all(main_file());
        QCOMPARE(cc::load_client_data(), std::optional(record()));
        cc::wait_for_repairs();
        QCOMPARE(text(main_file()), core::dump_stored(record()));
    }

    // A load answers without waiting for the disk: the copy it repairs is
    // written on another thread. A logout or a login meanwhile is not undone
    // by that repair.
    void load_repairs_off_the_calling_thread_data()
    {
        QTest::addColumn<QString>("meanwhile"); // "", "logout" or "login"
        QTest::newRow("nothing meanwhile: the backup is written") << "";
        QTest::newRow("a logout meanwhile: nothing comes back") << "logout";
        QTest::newRow("a login meanwhile: the new record stays") << "login";
    }
    void load_repairs_off_the_calling_thread()
    {
        QFETCH(QString, meanwhile);
        put(main_file(), "{\"client_id\": 17}");
        // Shared, so that the hook's copy of the pointer and the test use one promise, which stays
        // alive as long as either needs it.
        auto reached = std::make_shared<std::promise<std::thread::id>>();
        std::promise<void> go;
        std::shared_future<void> go_future = go.get_future().share();
        // Runs on the repairing thread just before the write. set_value works only once, so no
        // more than one repair may start while this hook is installed.
        cc::detail::repair_hook = [reached, go_future](const fs::path&) {
            reached->set_value(std::this_thread::get_id());
            go_future.wait_for(std::chrono::seconds(5)); // never holds a load on this thread for ever
        };
        // Has to answer while the repair is still held. If the load repaired on this thread, the
        // hook would time out after 5 seconds and the comparison of thread ids would fail.
        QCOMPARE(cc::load_client_data(), std::optional(Json{{"client_id", 17}}));
        std::future<std::thread::id> writer = reached->get_future();
        QCOMPARE(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        QVERIFY(writer.get() != std::this_thread::get_id());
        QVERIFY(!fs::exists(backup())); // held before its write
        // The repair already carries record 17 but has not written it. The logout or login makes
        // that record out of date before go lets the repair continue.
        if (meanwhile == "logout")
            cc::clear_client_data();
        else if (meanwhile == "login")
            QVERIFY(cc::save_client_data(record()));
        // Comes before wait_for_repairs, which would otherwise sit until the hook's own 5 seconds
        // had passed.
        go.set_value();
        cc::wait_for_repairs();
        cc::detail::repair_hook = nullptr;
        if (meanwhile == "logout") {
            QVERIFY(!fs::exists(main_file()));
            QVERIFY(!fs::exists(backup()));
        } else if (meanwhile == "login") {
            QCOMPARE(text(main_file()), core::dump_stored(record()));
            QCOMPARE(text(backup()), core::dump_stored(record()));
        } else {
            QCOMPARE(text(backup()), core::dump_stored(Json{{"client_id", 17}}));
            QCOMPARE(mode_of(backup()), 0600u);
        }
    }

    // Loads on other threads (the gallery and balance jobs) started together
    // with a logout or a login as another account: whatever copies a load
    // read, its repair never brings back the older record, in either copy.
    // Loading again until the logout or login is over tries every moment of
    // it; one load each, with the backup lost (every load repairs it), is the
    // last load reading the main copy just before the login, whose repair
    // no later load replaces, however long the login's writes wait for the
    // disk. Up to 2,000 rounds, fewer when a slow disk or a busy machine
    // runs the time out.
    void load_beside_logout_or_login_data()
    {
        QTest::addColumn<bool>("login"); // false: a logout
        QTest::addColumn<bool>("one_load");
        QTest::addColumn<bool>("backup_lost");
        QTest::newRow("logout beside loads: nothing comes back") << false << false << false;
        QTest::newRow("login as another account beside loads: the new record stays") << true << false << false;
        QTest::newRow("login beside one load repairing a lost backup: the new record stays") << true << true << true;
    }
    void load_beside_logout_or_login()
    {
        QFETCH(bool, login);
        QFETCH(bool, one_load);
        QFETCH(bool, backup_lost);
        constexpr int LOADERS = 3;
        const std::string older = core::dump_stored(Json{{"client_id", 17}});
        const Json newer = Json{{"client_id", 18}};
        int brought_back = 0;
        LatchRounds rounds(2000, std::chrono::seconds(10));
        while (rounds.next()) {
            put(main_file(), older);
            if (backup_lost)
                fs::remove(backup());
            else
                put(backup(), older);
            // Counts the three loaders and this thread, so all four leave the latch together and
            // the loads overlap with the logout or login.
            std::latch start(LOADERS + 1);
            std::atomic<bool> over{false};
            std::vector<std::jthread> loaders;
            for (int i = 0; i < LOADERS; ++i)
                loaders.emplace_back([&start, &over, one_load] {
                    start.arrive_and_wait();
                    // The body runs before the condition is tested, so a loader that starts late
                    // still loads once, even when over is already set.
                    do
                        (void)cc::load_client_data();
                    while (!one_load && !over);
                });
            start.arrive_and_wait();
            if (login)
                QVERIFY(cc::save_client_data(newer));
            else
                cc::clear_client_data();
            // Setting over ends the loops, clear then joins the threads, and only after that can
            // no load start another repair, which makes the wait below cover the last one. Joining
            // before over is set would never finish.
            over = true;
            loaders.clear();
            cc::wait_for_repairs();
            if (login) {
                // After a login both copies must hold the new record; after a logout a single
                // remaining file counts as brought back. The rounds are counted rather than failed
                // at once, so the message tells how often it happened.
                if (text(main_file()) != core::dump_stored(newer) || text(backup()) != core::dump_stored(newer))
                    ++brought_back;
            } else if (fs::exists(main_file()) || fs::exists(backup())) {
                ++brought_back;
            }
        }
        // Printed on success as well, because the time limit can end the test before all the
        // rounds have run.
        qInfo("%s", qPrintable(rounds.summary()));
        QVERIFY2(brought_back == 0,
                 qPrintable(QString("brought back in %1 of %2").arg(brought_back).arg(rounds.summary())));
    }

    void failed_backup_write_is_silent()
    {
        fs::create_directories(backup() / "blocker");
        StdoutCapture out;
        // The result speaks for the main copy only, so a backup that cannot be written still gives
        // true and prints nothing.
        QVERIFY(cc::save_client_data(record()));
        QCOMPARE(out.text(), std::string());
        QCOMPARE(text(main_file()), core::dump_stored(record()));
        // The folder standing at the backup's name cannot be read as a record, so this load tries
        // a repair that fails too; the caller still gets the record.
        QCOMPARE(cc::load_client_data(), std::optional(record())); // the failed repair is no error
    }

    void undeterminable_copy_is_reported_to_the_caller()
    {
        fs::create_directories(data());
        fs::create_symlink(backup(), backup()); // a link loop: existence cannot be told
        put(main_file(), "{\"client_id\": 1}");
        // The main copy is readable, but the load must not take the backup for missing when its
        // state is unknown. The error reaches the caller instead.
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, cc::load_client_data());
    }

    void clear_deletes_what_is_there()
    {
        cc::clear_client_data(); // nothing there: nothing happens
        QVERIFY(!fs::exists(data()));

        // Only the backup exists here, so clearing has to work with one copy missing.
        put(backup(), "{\"client_id\": 3}");
        put(main_file().string() + ".tmp", "{\"client_id\": 3}"); // left by an interrupted write
        cc::clear_client_data();
        QVERIFY(!fs::exists(backup()));
        // The temporary file holds the client's data as well, so a logout has to delete it along
        // with the copies.
        QVERIFY(!fs::exists(main_file().string() + ".tmp"));
        QVERIFY(!cc::load_client_data());

        QVERIFY(cc::save_client_data(record()));
        cc::clear_client_data();
        QVERIFY(!fs::exists(main_file()) && !fs::exists(backup()));
        // Both copies have to go: if one were left, this load would return the record and write
        // the other copy again.
        QVERIFY(!cc::load_client_data());
    }
};

QTEST_GUILESS_MAIN(TestClientConfig)
#include "test_client_config.moc"
