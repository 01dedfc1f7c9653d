/*
 * Builds the real main window against a local lab server and checks, from the server's own gallery
 * state, what the background backfill sent. The shell services that init() names are stubbed,
 * while the backfill keeps its default. The test makes two galleries on the server and lists them
 * in the data folder of the configured client, where the window finds them by itself. That list
 * has to be on disk before the window is built.
 */
#include <QtTest>

#include "core/client_config.h"
#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/lab_server_fixture.h"
#include "temp_home.h"
#include "test_files.h"
#include "ui/main_window.h"

using core::Json;
namespace gc = core::gallery_client;

// The window's identity backfill with the real backfill against the stand-in:
// 2 s after the window opens, one PUT per stored gallery, with the author.
class TestGalleryBackfillWindow final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    LabServerFixture _lab;

private Q_SLOTS:
    void initTestCase() { QVERIFY2(_lab.start(), _lab.error()); }
    void init()
    {
        _home = std::make_unique<TempHome>();
        _lab.install();
        // Starts from the defaults so that a service not named below, the identity backfill among
        // them, keeps its real implementation.
        ui::ShellServices s = ui::default_shell_services();
        s.load_balance = [](core::StopFlag) -> std::optional<Json> { return std::nullopt; };
        s.add_later_pages = {};
        s.clear_session_data = [] {};
        s.exit_application = [](int) {};
        ui::shell_services() = s;
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", "C-7"}, {"fio", "Петрова Анна"}}));
    }
    void cleanup()
    {
        ui::shell_services() = ui::default_shell_services();
        _home.reset();
    }

    void one_put_per_gallery_after_opening()
    {
        Json stored = Json::array();
        std::vector<std::string> tokens;
        for (const char* name : {"Осень", "Выпуск"}) {
            // Created with an empty identity, so the author checked below has to come from the
            // window's own PUT.
            const Json created = gc::create_gallery(gc::Identity{}, Json{{"name", name},
                                                                         {"source_folder", "/photos"},
                                                                         {"days", 7},
                                                                         {"client_info", ""},
                                                                         {"products", Json::array()}});
            tokens.push_back(created.at("token").get<std::string>());
            stored.push_back(Json{{"name", name}, {"token", tokens.back()}, {"days", 7}});
        }
        test_files::put(TempHome::data_dir() / "galleries" / "C-7" / "galleries.json",
                        core::dump_stored(Json{{"version", 1}, {"galleries", stored}}));

        QElapsedTimer opened;
        opened.start();
        ui::MainWindow w;
        QSignalSpy done(&w, &ui::MainWindow::backfill_finished);
        QVERIFY(done.wait(15000));
        // The clock starts before the window is built. The bound of 1900 leaves 100 ms of slack
        // for a 2 s timer that fires a little early.
        QVERIFY(opened.elapsed() >= 1900);
        for (const std::string& token : tokens) {
            const Json puts = _lab.gallery_state(token)["gallery"].value("puts", Json::array());
            QCOMPARE(puts.size(), std::size_t(1));
            QCOMPARE(puts[0]["client_id"], Json("C-7"));
            QCOMPARE(puts[0]["client_name"], Json("Петрова Анна"));
        }
        w.close();
    }
};

QTEST_MAIN(TestGalleryBackfillWindow)
#include "test_gallery_backfill_window.moc"
