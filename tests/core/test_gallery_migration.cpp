#include <QtTest>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "stdout_capture.h"
#include "temp_home.h"
#include "test_files.h"

using core::Json;
namespace fs = std::filesystem;
namespace store = core::galleries_store;
using test_files::put;
using test_files::text_of;

namespace {

// 2026-03-04 05:06:07 UTC
const auto STAMP_TIME = std::chrono::system_clock::from_time_t(1772600767);
const std::string STAMP = "20260304_050607";

bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

class TestGalleryMigration final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;

    static fs::path data() { return TempHome::data_dir(); }
    static fs::path account() { return data() / "galleries" / "C-1"; }
    static void sign_in(const std::string& id)
    {
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", id}, {"fio", "Анна"}}));
    }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    void nobody_signed_in_changes_nothing()
    {
        put(data() / "galleries.json", "{}");
        put(data() / "galleries" / "tok1" / "orders_cache.json", "{}");
        store::migrate_legacy_if_needed(STAMP_TIME);
        QCOMPARE(text_of(data() / "galleries.json"), std::string("{}"));
        QVERIFY(present(data() / "galleries" / "tok1" / "orders_cache.json"));
        QVERIFY(!present(data() / "galleries" / "_anonymous"));
    }

    // The two older JSON files: copied when the account has none and moved
    // aside with one stamp; the account's own file is never replaced.
    void json_files_copied_then_moved_aside()
    {
        sign_in("C-1");
        put(data() / "galleries.json", R"({"galleries": [{"name": "Старая"}]})");
        put(data() / "orders_history.json", "[1]");
        put(account() / "orders_history.json", "[2]");
        StdoutCapture out;
        store::migrate_legacy_if_needed(STAMP_TIME);
        const std::string log = out.text();
        QCOMPARE(text_of(account() / "galleries.json"), std::string(R"({"galleries": [{"name": "Старая"}]})"));
        QCOMPARE(text_of(account() / "orders_history.json"), std::string("[2]"));
        QVERIFY(!present(data() / "galleries.json"));
        QVERIFY(!present(data() / "orders_history.json"));
        QVERIFY(present(data() / ("galleries.json.old_" + STAMP)));
        QCOMPARE(text_of(data() / ("orders_history.json.old_" + STAMP)), std::string("[1]"));
        QCOMPARE(std::count(log.begin(), log.end(), '\n'), 1);
        QVERIFY2(log.rfind("[gallery] старые файлы галерей перенесены в папку аккаунта C-1: galleries.json", 0) == 0,
                 log.c_str());

        // A second call finds nothing left to do.
        StdoutCapture again;
        store::migrate_legacy_if_needed(STAMP_TIME + std::chrono::hours(1));
        QCOMPARE(again.text(), std::string());
        QVERIFY(present(data() / ("galleries.json.old_" + STAMP)));
    }

    // A gallery list whose copy fails (text that is not UTF-8) stays where it
    // is, so nothing of it is lost; a later call tries again.
    void failed_copy_keeps_the_older_file()
    {
        sign_in("C-1");
        put(data() / "galleries.json", "\xff\xfe{}");
        store::migrate_legacy_if_needed(STAMP_TIME);
        QVERIFY(present(data() / "galleries.json"));
        QVERIFY(!present(account() / "galleries.json"));
        QVERIFY(!present(data() / ("galleries.json.old_" + STAMP)));
    }

    void thumbs_renamed_or_dropped_data()
    {
        QTest::addColumn<bool>("account_has_thumbs");
        QTest::newRow("account without thumbs: renamed into place") << false;
        QTest::newRow("account with thumbs: older deleted") << true;
    }
    void thumbs_renamed_or_dropped()
    {
        QFETCH(bool, account_has_thumbs);
        sign_in("C-1");
        put(data() / "thumbs" / "Осень" / "a.jpg", "old");
        if (account_has_thumbs)
            put(account() / "thumbs" / "Осень" / "a.jpg", "mine");
        store::migrate_legacy_if_needed(STAMP_TIME);
        QVERIFY(!present(data() / "thumbs"));
        QCOMPARE(text_of(account() / "thumbs" / "Осень" / "a.jpg"), std::string(account_has_thumbs ? "mine" : "old"));
    }

    // An older folder that cannot be renamed (another file system) is copied,
    // then removed; a copy that fails leaves it whole, says why, and takes
    // nothing half-made into the account, so the next start moves it.
    void folders_that_cannot_be_renamed_data()
    {
        QTest::addColumn<QString>("older"); // below the data folder
        QTest::addColumn<QString>("mine");  // below the account folder
        QTest::addColumn<bool>("copy_fails");
        QTest::addColumn<QString>("reason");
        QTest::newRow("thumbs/, copied") << "thumbs"
                                         << "thumbs" << false << "";
        QTest::newRow("thumbs/, the copy fails")
            << "thumbs"
            << "thumbs" << true << "[gallery] старые миниатюры не перенесены в папку аккаунта и остались в ";
        QTest::newRow("an order cache, the copy fails")
            << "galleries/tokC"
            << "orders_cache/tokC" << true << "[gallery] старый кэш заказов не перенесён в папку аккаунта и остался в ";
    }
    void folders_that_cannot_be_renamed()
    {
        QFETCH(QString, older);
        QFETCH(QString, mine);
        QFETCH(bool, copy_fails);
        QFETCH(QString, reason);
        sign_in("C-1");
        const fs::path from = data() / older.toStdString();
        const fs::path to = account() / mine.toStdString();
        const std::vector<std::string> files{"orders_cache.json", "Осень/a.jpg", "Осень/b.jpg"};
        for (const std::string& file : files)
            put(from / file, "old " + file);
        store::detail::set_rename_fault_hook(
            [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); });
        int copies = 0;
        core::files::set_copy_fault_hook([&](const fs::path&) { return !copy_fails || ++copies < 2; });
        const auto unhook = qScopeGuard([] {
            store::detail::set_rename_fault_hook({});
            core::files::set_copy_fault_hook({});
        });
        std::string text;
        {
            StdoutCapture log;
            store::migrate_legacy_if_needed(STAMP_TIME);
            text = log.text();
        }
        if (!copy_fails) {
            QVERIFY(!present(from));
            for (const std::string& file : files)
                QCOMPARE(text_of(to / file), "old " + file);
            return;
        }
        for (const std::string& file : files)
            QCOMPARE(text_of(from / file), "old " + file);
        QVERIFY(!present(to));
        QVERIFY2(text.find(reason.toStdString() + from.string() + ": ") != std::string::npos, text.c_str());

        // The next start, whose copy goes through, moves it whole.
        core::files::set_copy_fault_hook({});
        store::migrate_legacy_if_needed(STAMP_TIME);
        QVERIFY(!present(from));
        for (const std::string& file : files)
            QCOMPARE(text_of(to / file), "old " + file);
    }

    // Entries of galleries/ as rows: only an older order cache moves.
    void order_cache_entries_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("moves");
        QTest::newRow("token folder with a cache") << "tokA1" << QStringList{"orders_cache.json"} << true;
        QTest::newRow("folder without a cache file") << "tokA2" << QStringList{"notes.txt"} << false;
        QTest::newRow("numeric account folder")
            << "1042" << QStringList{"galleries.json", "orders_cache.json"} << false;
        QTest::newRow("account folder with orders_cache/")
            << "2042" << QStringList{"orders_cache/x/orders_cache.json", "orders_cache.json"} << false;
        QTest::newRow("account folder with thumbs/")
            << "3042" << QStringList{"thumbs/a.jpg", "orders_cache.json"} << false;
        QTest::newRow("account folder with history")
            << "4042" << QStringList{"orders_history.json", "orders_cache.json"} << false;
        QTest::newRow("underscore folder") << "_anonymous" << QStringList{"orders_cache.json"} << false;
        QTest::newRow("UUID folder, upper case")
            << "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D" << QStringList{"orders_cache.json"} << false;
        QTest::newRow("name that is no token") << "tok a" << QStringList{"orders_cache.json"} << false;
    }
    void order_cache_entries()
    {
        QFETCH(QString, entry);
        QFETCH(QStringList, files);
        QFETCH(bool, moves);
        sign_in("C-1");
        const fs::path older = data() / "galleries" / entry.toStdString();
        for (const QString& file : files)
            put(older / file.toStdString(), "{}");
        store::migrate_legacy_if_needed(STAMP_TIME);
        QCOMPARE(!present(older), moves);
        QCOMPARE(present(account() / "orders_cache" / entry.toStdString() / "orders_cache.json"), moves);
    }

    void order_cache_already_in_the_account_is_kept()
    {
        sign_in("C-1");
        put(data() / "galleries" / "tokB" / "orders_cache.json", "older");
        put(account() / "orders_cache" / "tokB" / "orders_cache.json", "mine");
        store::migrate_legacy_if_needed(STAMP_TIME);
        QVERIFY(!present(data() / "galleries" / "tokB"));
        QCOMPARE(text_of(account() / "orders_cache" / "tokB" / "orders_cache.json"), std::string("mine"));
    }

    // The signed-in account's own folder is never taken for an older cache,
    // whatever it holds.
    void own_folder_left_alone()
    {
        sign_in("C-1");
        put(account() / "orders_cache.json", "{}");
        store::migrate_legacy_if_needed(STAMP_TIME);
        QVERIFY(present(account() / "orders_cache.json"));
    }
};

QTEST_GUILESS_MAIN(TestGalleryMigration)
#include "test_gallery_migration.moc"
