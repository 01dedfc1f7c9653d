#include <QtTest>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/gallery_identity_sync.h"
#include "lab_server_fixture.h"
#include "temp_home.h"
#include "test_files.h"

using core::Json;
namespace fs = std::filesystem;
namespace idsync = core::gallery_identity_sync;
namespace gc = core::gallery_client;

namespace {

// A fixed instant in whole seconds, so times written to the marker can be compared exactly as
// doubles.
const auto NOW = std::chrono::system_clock::from_time_t(1800000000);

double now_seconds()
{
    return std::chrono::duration<double>(NOW.time_since_epoch()).count();
}

// Only the clock is replaced; tests that need force or a stop flag set them on the returned copy.
idsync::BackfillOptions at_now()
{
    idsync::BackfillOptions options;
    options.clock = [] { return NOW; };
    return options;
}

// Looks at the entry itself without following links, so a dangling symlink counts as present. A
// missing path gives false instead of throwing, because the error code overload is used.
bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

class TestGalleryIdentitySync final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    LabServerFixture _lab;

    // The C-1 directory has to match the client_id written by sign_in, or the tests would look at
    // another account's marker.
    static fs::path marker() { return TempHome::data_dir() / "galleries" / "C-1" / "identity_sync.json"; }
    static void sign_in(const std::string& fio = "Анна Петрова")
    {
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", "C-1"}, {"fio", fio}}));
    }
    // Stores the given records as the account's gallery list, as written.
    static void store(const Json& galleries)
    {
        // Writes the file directly, so blank tokens, malformed tokens and wrongly typed fields
        // reach the backfill unchanged.
        test_files::put(TempHome::data_dir() / "galleries" / "C-1" / "galleries.json",
                        core::dump_stored(Json{{"version", 1}, {"galleries", galleries}}));
    }
    // A gallery created on the stand-in; its token.
    std::string created(const std::string& name)
    {
        // Created under a different client than the one sign_in stores, so C-1 and its name in a
        // later PUT can only come from the backfill.
        const Json answer = gc::create_gallery(gc::Identity{"C-0", "Старый автор"}, Json{{"name", name},
                                                                                         {"source_folder", "/photos"},
                                                                                         {"days", 5},
                                                                                         {"client_info", ""},
                                                                                         {"products", Json::array()}});
        return answer.at("token").get<std::string>();
    }
    Json puts_of(const std::string& token) const
    {
        // Falls back to an empty array when the server has recorded no puts for this gallery.
        return _lab.gallery_state(token)["gallery"].value("puts", Json::array());
    }

private Q_SLOTS:
    // Starts the server once; if this check fails, Qt Test runs none of the tests.
    void initTestCase() { QVERIFY2(_lab.start(), _lab.error()); }
    // Also runs before each data row, so a marker written by one row can't affect the next.
    void init()
    {
        _home = std::make_unique<TempHome>();
        _lab.install();
        _lab.reset();
    }
    // Drops the old home before init builds the next; assigning in init alone would construct the
    // new one while the old still existed.
    void cleanup() { _home.reset(); }

    void nobody_signed_in()
    {
        const Json result = idsync::backfill(at_now());
        QCOMPARE(result, (Json{{"ok", 0}, {"failed", 0}, {"skipped", "нет входа"}}));
        QVERIFY(!present(TempHome::data_dir() / "galleries"));
    }

    // The marker's "at" against the clock (no gallery stored: a run sends
    // nothing and writes a new marker at the clock's time).
    void marker_rule_data()
    {
        QTest::addColumn<QString>("marker");
        QTest::addColumn<bool>("runs");
        // Builds a marker offset seconds away from the frozen clock; negative means the past.
        const auto at = [](double offset) {
            return QString::fromStdString(Json{{"at", now_seconds() + offset}}.dump());
        };
        QTest::newRow("an hour ago") << at(-3600) << false;
        QTest::newRow("a second short of a day") << at(-86399) << false;
        // The limit is inclusive: an age of 86399 seconds still skips, 86400 runs.
        QTest::newRow("exactly a day") << at(-86400) << true;
        // The age here is -3600, below a day, yet the run must go ahead, so a clock once set wrong
        // can't block syncing.
        QTest::newRow("in the future") << at(3600) << true;
        // std::to_string yields a decimal string, which must be read as a time and not treated as
        // broken.
        QTest::newRow("number as text, an hour ago")
            << QString::fromStdString(Json{{"at", std::to_string(now_seconds() - 3600)}}.dump()) << false;
        QTest::newRow("text that is no number") << R"({"at": "вчера"})" << true;
        QTest::newRow("at is zero") << R"({"at": 0})" << true;
        QTest::newRow("list") << "[1, 2]" << true;
        QTest::newRow("broken") << "{\"at\": " << true;
        QTest::newRow("no marker") << "" << true;
    }
    void marker_rule()
    {
        QFETCH(QString, marker);
        QFETCH(bool, runs);
        sign_in();
        // An empty column means no file is put. The qualified call is needed because the fetched
        // variable hides the method of the same name.
        if (!marker.isEmpty())
            test_files::put(::TestGalleryIdentitySync::marker(), marker.toStdString());
        const Json result = idsync::backfill(at_now());
        // A skipped run must leave the marker text untouched, otherwise each start would push the
        // next sync further away.
        if (!runs) {
            QCOMPARE(result, (Json{{"ok", 0}, {"failed", 0}, {"skipped", "уже синхронизировано"}}));
            QCOMPARE(test_files::text_of(::TestGalleryIdentitySync::marker()), marker.toStdString());
            return;
        }
        QCOMPARE(result, (Json{{"ok", 0}, {"failed", 0}}));
        const Json written = Json::parse(test_files::text_of(::TestGalleryIdentitySync::marker()));
        QCOMPARE(written, (Json{{"at", now_seconds()}, {"ok", 0}, {"failed", 0}}));
    }

    void force_ignores_a_fresh_marker()
    {
        sign_in();
        test_files::put(marker(), Json{{"at", now_seconds() - 10}}.dump());
        idsync::BackfillOptions options = at_now();
        options.force = true;
        QCOMPARE(idsync::backfill(options), (Json{{"ok", 0}, {"failed", 0}}));
    }

    // Every stored gallery is sent in order with the author; one the server
    // no longer knows and one whose token is not valid count as failed, a
    // blank token is skipped; the store is never written.
    void sends_each_gallery_with_the_author()
    {
        sign_in();
        const std::string first = created("Первая");
        const std::string gone = created("Удалённая");
        const std::string third = created("Третья");
        // Deleted after creation, so its token is well formed but unknown to the server.
        _lab.gallery_control(Json{{"action", "delete"}, {"token", gone}});
        // Expected tally: first and third succeed, the deleted one and the malformed token fail,
        // and the blank one enters neither count, giving ok 2 and failed 2.
        const Json galleries = Json::array({
            Json{{"name", "Первая"},
                 {"token", first},
                 {"source_folder", "/p1"},
                 {"days", 9},
                 {"client_info", "инфо"},
                 {"products", Json::array({Json{{"group", "Фото"}}})},
                 {"expires_at", "2030-01-01T00:00:00Z"}},
            Json{{"name", "Пустой токен"}, {"token", "   "}},
            Json{{"name", "Удалённая"}, {"token", gone}, {"days", "abc"}},
            Json{{"name", "Плохой токен"}, {"token", "a/../b"}},
            Json{{"name", "Третья"}, {"token", " " + third + " "}, {"days", 0}, {"products", nullptr}},
        });
        store(galleries);
        const std::string before = test_files::text_of(TempHome::data_dir() / "galleries" / "C-1" / "galleries.json");

        const Json result = idsync::backfill(at_now());
        QCOMPARE(result, (Json{{"ok", 2}, {"failed", 2}}));
        // Partial failure still writes a marker, so the two failed galleries wait for the next due
        // run.
        QCOMPARE(Json::parse(test_files::text_of(marker())), (Json{{"at", now_seconds()}, {"ok", 2}, {"failed", 2}}));
        QCOMPARE(test_files::text_of(TempHome::data_dir() / "galleries" / "C-1" / "galleries.json"), before);

        // The whole body is compared: expires_at and the token are not in it, and the author
        // fields are added.
        QCOMPARE(puts_of(first), Json::array({Json{{"name", "Первая"},
                                                   {"source_folder", "/p1"},
                                                   {"days", 9},
                                                   {"client_info", "инфо"},
                                                   {"products", Json::array({Json{{"group", "Фото"}}})},
                                                   {"client_id", "C-1"},
                                                   {"client_name", "Анна Петрова"}}}));
        const Json third_puts = puts_of(third);
        QCOMPARE(third_puts.size(), std::size_t(1));
        // Defaults for unusable fields: 0 days becomes 14, null products an empty list, a missing
        // folder an empty string. The PUT arriving at all shows that spaces around the token were
        // trimmed.
        QCOMPARE(third_puts[0]["days"], Json(14));
        QCOMPARE(third_puts[0]["products"], Json::array());
        QCOMPARE(third_puts[0]["source_folder"], Json(""));

        // One PUT per gallery with a valid token.
        int sent = 0;
        for (const Json& entry : _lab.requests())
            if (entry["method"] == "PUT" && entry["path"].get<std::string>().rfind("/api/gallery/", 0) == 0)
                ++sent;
        QCOMPARE(sent, 3); // the gallery gone from the server is sent too
    }

    void all_failing_writes_no_marker()
    {
        sign_in();
        const std::string token = created("Одна");
        store(Json::array({Json{{"name", "Одна"}, {"token", token}}}));
        _lab.add_fault(Json{{"times", 1}, {"path", "/api/gallery/" + token}, {"method", "PUT"}, {"status", 500}});
        QCOMPARE(idsync::backfill(at_now()), (Json{{"ok", 0}, {"failed", 1}}));
        // Differs from an empty list, which also has ok 0 but does write a marker; here the
        // failure keeps the next run due.
        QVERIFY(!present(marker()));
    }

    // The stop flag is looked at between galleries: a raised flag sends
    // nothing more and leaves no marker, so the next start runs again.
    void stop_flag_ends_the_run()
    {
        sign_in();
        store(Json::array({Json{{"name", "Одна"}, {"token", created("Одна")}}}));
        std::atomic_bool stop{true};
        idsync::BackfillOptions options = at_now();
        options.stop = &stop;
        // The counts equal those of an empty list, so the absent marker is what tells a stopped
        // run apart.
        QCOMPARE(idsync::backfill(options), (Json{{"ok", 0}, {"failed", 0}}));
        QVERIFY(!present(marker()));
    }

    // The identity is read once: a record changed while the run waits on
    // the server does not change the author of the later PUTs.
    void identity_read_once()
    {
        sign_in("Анна Петрова");
        const std::string a = created("А");
        const std::string b = created("Б");
        store(Json::array({Json{{"name", "А"}, {"token", a}}, Json{{"name", "Б"}, {"token", b}}}));
        // Holds the first PUT for 700 ms, leaving time to change the record before the second is
        // sent.
        _lab.add_fault(Json{{"times", 1}, {"path", "/api/gallery/" + a}, {"method", "PUT"}, {"delay_ms", 700}});
        Json result;
        std::thread run([&] { result = idsync::backfill(at_now()); });
        // Waits until a PUT is logged, which means the run has already started sending and is past
        // reading the author.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const Json& entry : _lab.requests())
                    if (entry["method"] == "PUT")
                        return true;
                return false;
            }(),
            5000);
        sign_in("Другой Человек");
        // The result is written by the other thread, so it may be read only after the join.
        run.join();
        QCOMPARE(result, (Json{{"ok", 2}, {"failed", 0}}));
        QCOMPARE(puts_of(b)[0]["client_name"], Json("Анна Петрова"));
    }
};

QTEST_GUILESS_MAIN(TestGalleryIdentitySync)
#include "test_gallery_identity_sync.moc"
