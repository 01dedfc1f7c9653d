/*
 * Drives the manual update check and the download-and-install flow against a local lab server,
 * with message boxes replaced by a script. The script set in init() records each box in _boxes,
 * together with the state of the progress window at that moment. Check tests prepare the server's
 * answer or a fault, start the check and let the event loop run until a box arrives. Install tests
 * usually serve an archive through published() and then call install(), which waits for the flow's
 * outcome. Two tests put in a script of their own to count timer ticks.
 */
#include <QtTest>

#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>

#include <zip.h>

#include <memory>
#include <optional>

#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/updater.h"
#include "ui/dialogs.h"
#include "ui/prompt.h"
#include "ui/update_flow.h"

using core::Json;
namespace fs = std::filesystem;

namespace {

// The flow hands out no pointer to its window, so it is looked up among the top-level widgets. A
// hidden dialog that still exists does not count. The result is null when none is visible, and the
// caller does not own it.
ui::UpdateProgressDialog* shown_progress_dialog()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<ui::UpdateProgressDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

// Writes an archive with one member to `where` and returns its bytes, or an empty string if the
// file cannot be read back. ZIP_TRUNCATE lets later rows reuse the same path.
std::string zip_with(const fs::path& where, const std::string& member)
{
    int error = 0;
    zip_t* za = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // libzip does not copy this buffer and reads it only in zip_close(), so it must outlive that
    // call.
    static const std::string data = "MZ";
    zip_file_add(za, member.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
    zip_close(za);
    return core::files::read_file(where).value_or("");
}

} // namespace

class TestUpdateFlow final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;
    QTemporaryDir _tmp;
    // One box as it was seen. A progress_value of -1 means that no progress window was visible,
    // which tells it apart from a real 0.
    struct Seen {
        QString line;
        bool progress_visible = false;
        QString progress_title;
        QString progress_status;
        int progress_value = -1;
    };
    QList<Seen> _boxes;

    // Set by install(): true if, right after the flow was started, there was no outcome, no box,
    // and the progress window was up.
    bool _returned_at_once = false;

    // Runs the install flow to its end. The flow itself returns at once, with
    // its window up and no box yet, and reports by the event loop.
    std::optional<ui::jobs::Result<bool>> install(const Json& info)
    {
        // The callback shares ownership of the outcome, because it may still fire after the wait
        // below has given up and this function has returned.
        auto outcome = std::make_shared<std::optional<ui::jobs::Result<bool>>>();
        ui::_show_progress_and_apply(info, nullptr, [outcome](ui::jobs::Result<bool> r) { *outcome = std::move(r); });
        // Has to be read before the wait, as that runs the event loop and lets the flow move on.
        _returned_at_once = !outcome->has_value() && _boxes.isEmpty() && shown_progress_dialog();
        (void)QTest::qWaitFor([&] { return outcome->has_value(); }, 20000);
        // Empty if the flow did not report within 20 seconds, so callers test the optional before
        // looking at the result inside.
        return *outcome;
    }

    // An update the stand-in serves: an archive holding `member`.
    Json published(const std::string& member, const Json& extra = Json::object())
    {
        // The hash below is taken from the same bytes that are put in the served folder, so the
        // download matches its sha256.
        const std::string bytes = zip_with(fs::path(_tmp.path().toStdString()) / "u.zip", member);
        fs::create_directories(_lab.state_dir() / "updates");
        core::files::write_file_in_place(_lab.state_dir() / "updates" / "u.zip", bytes);
        Json info{{"version", "2.1.0"},
                  {"url", _lab.base_url() + "/updates/u.zip"},
                  {"sha256", QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
                                 .toHex()
                                 .toStdString()}};
        // Merged last, so a key in `extra` replaces the default of the same name.
        info.update(extra);
        return info;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once before all tests. If the server does not start, the failure here makes Qt Test
        // skip the test functions.
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
    }
    void init()
    {
        _boxes.clear();
        _lab.reset();
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            // Indexed by the number of the box kind, so the names must stay in the order of that
            // enum. A recorded line reads kind, title and text joined by "|", such as
            // "information|Обновлений нет|...".
            const char* kinds[] = {"information", "warning", "critical", "question"};
            Seen seen;
            seen.line = QString(kinds[static_cast<int>(r.kind)]) + "|" + r.title + "|" + r.text;
            if (auto* d = shown_progress_dialog()) {
                seen.progress_visible = true;
                seen.progress_title = d->windowTitle();
                seen.progress_status = d->status->text();
                seen.progress_value = d->progress->value();
            }
            _boxes.append(seen);
            return 0;
        });
    }
    void cleanup()
    {
        // The scripts capture this object or the locals of a test by reference. Removing them
        // here, even after a failed check, keeps a dead local from being reached by a later box.
        ui::prompt::set_box_script({});
        core::updater::set_development_run_override(std::nullopt);
    }

    void menu_check_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("box");
        // The running version is 2.0.5, so an equal answer means no update, while 2.1.0 in the
        // next row is newer. That row also shows that "mandatory" still gives a plain information
        // box and that url and sha256 are not needed for it.
        QTest::newRow("same version") << QByteArray("{\"version\": \"2.0.5\", \"url\": \"\", \"sha256\": \"\"}")
                                      << "information|Обновлений нет|У вас последняя версия: 2.0.5.";
        QTest::newRow("newer version")
            << QByteArray("{\"version\": \"2.1.0\", \"mandatory\": true}")
            << "information|Доступно обновление|Доступна новая версия 2.1.0.\nТекущая: 2.0.5.\n\n"
               "Установите новую версию вручную: программа не обновляется сама.";
    }
    void menu_check()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, box);
        core::write_json_atomic(_lab.state_dir() / "update.json", Json::parse(answer.toStdString()));
        QVERIFY(ui::run_manual_update_check(nullptr));
        QVERIFY(_boxes.isEmpty()); // the answer comes by the event loop, never within the call
        QTRY_COMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].line, box);
        QCOMPARE(_lab.requests().size(), std::size_t(1));
    }

    // A failed check says so and why; it never claims there is no update.
    void menu_check_failure_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("box");
        // The two rows fail at different points: the first on the HTTP status, the second on a 200
        // whose body is valid JSON but an array.
        QTest::newRow("error status") << QByteArray("{\"status\": 500, \"body\": \"{}\"}")
                                      << "warning|Проверка обновлений|Не удалось проверить обновления.\n\n"
                                         "Причина: сервер ответил ошибкой 500";
        QTest::newRow("not an object") << QByteArray("{\"status\": 200, \"body\": \"[]\"}")
                                       << "warning|Проверка обновлений|Не удалось проверить обновления.\n\n"
                                          "Причина: неверный ответ сервера: ожидался объект JSON";
    }
    void menu_check_failure()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QString, box);
        Json f = Json::parse(fault.toStdString());
        // The path is the same for every row, so it is added here and the rows hold only the
        // answer.
        f["path"] = "/api/check-update";
        _lab.add_fault(f);
        QVERIFY(ui::run_manual_update_check(nullptr));
        QTRY_COMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].line, box);
    }

    // The interface goes on while the server takes its time, and a second
    // click meanwhile sends no second request.
    void menu_check_runs_beside_the_interface()
    {
        core::write_json_atomic(_lab.state_dir() / "update.json", Json{{"version", "2.0.5"}});
        _lab.add_fault(Json{{"path", "/api/check-update"}, {"delay_ms", 400}});
        QWidget window;
        window.show();
        int ticks = 0;
        QTimer timer;
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        timer.start();
        int ticks_at_box = -1;
        // Replaces the recorder from init(), since the tick count has to be taken at the moment
        // the box appears.
        ui::prompt::set_box_script([&](const ui::prompt::BoxRequest& r) {
            ticks_at_box = ticks;
            _boxes.append(Seen{r.title, false, {}, {}, -1});
            return 0;
        });
        QVERIFY(ui::run_manual_update_check(&window));
        // False means that no check was started because the window's first one is still waiting.
        QVERIFY(!ui::run_manual_update_check(&window));
        QTRY_COMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].line, QString("Обновлений нет"));
        // A 400 ms delay with a 20 ms timer gives about 20 ticks if the event loop keeps running.
        // Asking for 5 leaves room for a slow machine, while a blocked interface would give almost
        // none.
        QVERIFY2(ticks_at_box >= 5, qPrintable(QString::number(ticks_at_box)));
        QCOMPARE(_lab.requests().size(), std::size_t(1));
        // Once answered, the next click checks again.
        QVERIFY(ui::run_manual_update_check(&window));
        QTRY_COMPARE(_boxes.size(), 2);
        QCOMPARE(_lab.requests().size(), std::size_t(2));
    }

    // A window closed or gone before the answer gets no box, and does not
    // hold up checks of other windows.
    void menu_check_of_a_closed_window_shows_nothing()
    {
        core::write_json_atomic(_lab.state_dir() / "update.json", Json{{"version", "2.0.5"}});
        _lab.add_fault(Json{{"path", "/api/check-update"}, {"delay_ms", 300}, {"times", -1}});
        // Two ways for a window to leave: `closed` is closed but its object lives on, `gone` is
        // destroyed outright.
        auto closed = std::make_unique<QWidget>();
        closed->show();
        auto gone = std::make_unique<QWidget>();
        gone->show();
        QVERIFY(ui::run_manual_update_check(closed.get()));
        QVERIFY(ui::run_manual_update_check(gone.get()));
        // Waits until both requests have reached the server, so the windows go away while their
        // answers are pending and not before the checks began.
        QTRY_COMPARE(_lab.requests().size(), std::size_t(2));
        closed->close();
        gone.reset();
        // The closed window's check ends without a box; then it may check again.
        QTRY_VERIFY(!closed->findChild<QObject*>("lumivast_update_check"));
        // This proves something only after the check object has gone; before that, a box could
        // still be on its way.
        QVERIFY(_boxes.isEmpty());
        closed->show();
        QVERIFY(ui::run_manual_update_check(closed.get()));
        // A count of one also shows that neither of the earlier checks left a late box behind.
        QTRY_COMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].line, QString("information|Обновлений нет|У вас последняя версия: 2.0.5."));
    }

    void failed_download_hides_the_window_first()
    {
        const Json info{
            {"version", "2.1.0"}, {"mandatory", true}, {"url", "http://example.org/u.zip"}, {"sha256", "ab"}};
        const auto outcome = install(info);
        QVERIFY(_returned_at_once);
        // The user has already been told by the box, so the caller gets a successful result
        // holding false, not an error.
        QVERIFY(outcome && outcome->ok() && !outcome->value());
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].line, QString("critical|Обновление не установлено|Не удалось загрузить обновление.\n\n"
                                         "Причина: Адрес обновления должен начинаться с https://\n\n"
                                         "Приложение продолжит работу в текущей версии (2.0.5)."));
        // The progress window is gone before this box opens, unlike in refused_install(), where it
        // stays up behind the box.
        QVERIFY(!_boxes[0].progress_visible);
        QVERIFY(!shown_progress_dialog());
    }

    void refused_install_data()
    {
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<QString>("box");
        // Both rows share the reason; "mandatory" changes the box kind, the title and the closing
        // advice.
        const QString reason = "Не удалось установить обновление:\n\nОбновление работает только для собранного exe";
        QTest::newRow("mandatory") << true
                                   << "warning|Критическое обновление не установлено|" + reason +
                                          "\n\nПерезапустите приложение.";
        QTest::newRow("optional") << false << "critical|Ошибка обновления|" + reason;
    }
    void refused_install()
    {
        QFETCH(bool, mandatory);
        QFETCH(QString, box);
        // Treated as a development run, the flow downloads the archive in full and is then refused
        // at the install step.
        core::updater::set_development_run_override(true);
        Json info = published("updater.exe");
        if (mandatory)
            info["mandatory"] = true; // without the key the update is optional
        const auto outcome = install(info);
        QVERIFY(outcome && outcome->ok() && !outcome->value());
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].line, box);
        // The window still shows the install step while the box is up, then goes.
        QVERIFY(_boxes[0].progress_visible);
        QCOMPARE(_boxes[0].progress_status, QString("Установка..."));
        QCOMPARE(_boxes[0].progress_value, 100);
        QCOMPARE(_boxes[0].progress_title, mandatory ? QString("Критическое обновление") : QString("Обновление"));
        QVERIFY(!shown_progress_dialog());
    }

    // The download waits for the server beside the interface, which goes on.
    void download_runs_beside_the_interface()
    {
        core::updater::set_development_run_override(true);
        const Json info = published("updater.exe");
        _lab.add_fault(Json{{"path", "/updates/u.zip"}, {"delay_ms", 400}});
        int ticks = 0;
        QTimer timer;
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        timer.start();
        int ticks_at_box = -1;
        int progress_at_box = -1;
        // Records the progress value as well as the ticks. Either one stays at -1 if its moment
        // never comes, which fails the checks below.
        ui::prompt::set_box_script([&](const ui::prompt::BoxRequest& r) {
            ticks_at_box = ticks;
            if (auto* d = shown_progress_dialog())
                progress_at_box = d->progress->value();
            _boxes.append(Seen{r.title, false, {}, {}, -1});
            return 0;
        });
        const auto outcome = install(info);
        QVERIFY(_returned_at_once);
        QVERIFY(outcome && outcome->ok() && !outcome->value());
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].line, QString("Ошибка обновления"));
        // The box belongs to the install step, so the delayed download must have completed by
        // then.
        QCOMPARE(progress_at_box, 100);
        QVERIFY2(ticks_at_box >= 5, qPrintable(QString::number(ticks_at_box)));
    }

    void failed_launch_reaches_the_caller_and_the_window_goes()
    {
        // With the override false the flow gets past the development-run refusal and on to the
        // launch, which fails here.
        core::updater::set_development_run_override(false);
        const Json info = published("updater.exe");
        const auto outcome = install(info);
        QVERIFY(outcome && !outcome->ok());
        // The result carries an exception pointer. Rethrowing it is the way to check its type, and
        // a class derived from std::runtime_error passes too.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, std::rethrow_exception(outcome->error()));
        // Unlike a refused install, this failure is left to the caller to report, so the flow must
        // show no box of its own.
        QVERIFY(_boxes.isEmpty());
        QVERIFY(!shown_progress_dialog());
    }
};

QTEST_MAIN(TestUpdateFlow)
#include "test_update_flow.moc"
