/*
 * These tests drive ui::run with a StartupSteps table of callbacks and judge it by three things:
 * the status it returns, the steps that recorded themselves and the message boxes it asked for.
 * recording_steps() supplies a table of fakes that append to _order, and a test overrides the
 * entries it cares about. Some steps run off the interface thread, so _order is shared behind a
 * mutex. init() gives each test a fresh home and a script that answers boxes at once, and it must
 * run before any call to run(). Two tests start from the real default steps instead and replace
 * only what would need the network, a dialog or an event loop.
 */
#include <QtTest>

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QMutex>
#include <QPushButton>
#include <QThread>

#include <cstdlib>
#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/instance_lock.h"
#include "core/lab_server_fixture.h"
#include "core/paths.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "ui/app_main.h"
#include "ui/main_window.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "lock_fault.h"
#include "temp_home.h"

namespace {

// The program reads numbers the Russian way whatever the user's locale; this
// program runs in the C locale (a point as the decimal sign), set before
// anything reads it, whatever shell started it.
[[maybe_unused]] const bool g_c_locale = [] {
    ::setenv("LANG", "C", 1);
    ::setenv("LC_ALL", "C", 1);
    // The value itself means nothing; it gives the lambda a result to initialise a global with,
    // and that initialisation happens before main.
    return true;
}();

// The order matters: the data rows of the environment test index this array, and index 2 is the
// one expected to default to "1" instead of the bundle path.
const char* const VARS[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "QT_MAC_WANTS_LAYER"};

using LockState = core::instance_lock::InstanceLock::State;

} // namespace

// QtTest runs the private slots as tests. The helpers above them sit in a plain private section so
// that they are not run, and a slot ending in _data supplies the rows for the test of the same
// name.
class TestAppMain final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    QList<ui::prompt::BoxRequest> _boxes;
    QStringList _order;
    QMutex _order_lock;
    // The answers of the fake client-record and sign-up steps. They are read when the step is
    // called, so a test may set them before or after building its steps.
    bool _has_record = true;
    bool _sign_up_accepted = false;

    // Called from the interface thread and from background threads, hence the lock around the
    // append.
    void step(const QString& name)
    {
        QMutexLocker lock(&_order_lock);
        _order << name;
    }
    // Marks a step that ran on the wrong thread by changing its name: "lock" becomes "lock on the
    // interface thread", which then fails the comparison with the expected order.
    void early_step(const QString& name)
    {
        step(QThread::currentThread() == QCoreApplication::instance()->thread() ? name + " on the interface thread"
                                                                                : name);
    }

    // Every step records itself; the window is not built and the loop returns 7.
    ui::StartupSteps recording_steps()
    {
        ui::StartupSteps s;
        // The lock and what it guards run while the application object
        // connects, off the interface thread.
        s.lock_file = [this] {
            early_step("lock");
            return _home->path() / "lumivast.lock";
        };
        s.migrate_legacy_data = [this] { early_step("migrate"); };
        s.cleanup_old_folder = [this] { early_step("cleanup_old_folder"); };
        s.cleanup_old_gallery_thumbs = [this] { early_step("cleanup_thumbs"); };
        s.remove_write_leftovers = [this] { early_step("write_leftovers"); };
        s.remove_stale_order_folders = [this] {
            // The suffix has a second use here: order_without_prices() drops only the exact name
            // "leftovers", so a call on the interface thread stays in the list and breaks the
            // comparison.
            step(QThread::currentThread() == QCoreApplication::instance()->thread()
                     ? "leftovers on the interface thread"
                     : "leftovers");
        };
        s.remove_print_run_leftovers = [this](std::chrono::system_clock::time_point) {
            step(QThread::currentThread() == QCoreApplication::instance()->thread()
                     ? "print runs on the interface thread"
                     : "print runs");
        };
        s.apply_saved_theme = [this](QApplication& app) {
            // The application name has to be set before the theme is applied. A mismatch also
            // leaves this lambda before "theme" is recorded.
            QCOMPARE(app.applicationName(), QString("Lumivast"));
            step("theme");
        };
        s.set_window_icon = [this](QApplication&) { step("icon"); };
        s.load_prices = [this](core::StopFlag) { step("prices"); };
        s.has_client_record = [this] {
            step("client_record");
            return _has_record;
        };
        s.sign_up = [this] {
            step("sign_up");
            return _sign_up_accepted;
        };
        s.create_main_window = [this] {
            step("main_window");
            // A null window is enough here: run still goes on to exec.
            return std::unique_ptr<ui::MainWindow>();
        };
        s.exec = [this](QApplication&) {
            step("exec");
            // The price load runs in the background meanwhile.
            (void)QTest::qWaitFor(
                [this] {
                    QMutexLocker lock(&_order_lock);
                    return _order.contains("prices") && _order.contains("leftovers") && _order.contains("print runs");
                },
                5000);
            // Differs from 0 and 1, the statuses the tests expect for an early stop and for an
            // error, so 7 shows that the loop was reached and its status passed on.
            return 7;
        };
        return s;
    }

    // The three background steps may land anywhere among the others, so they are taken out before
    // an order is compared. The copy is made under the lock.
    QStringList order_without_prices()
    {
        QMutexLocker lock(&_order_lock);
        QStringList out = _order;
        out.removeAll("prices");
        out.removeAll("leftovers");
        out.removeAll("print runs");
        return out;
    }

    int run(const ui::StartupSteps& steps)
    {
        int argc = 1;
        char name[] = "lumivast";
        char* argv[] = {name, nullptr};
        return ui::run(argc, argv, steps);
    }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        _boxes.clear();
        _order.clear();
        _has_record = true;
        _sign_up_accepted = false;
        // Every box is recorded and answered with 0 at once, so nothing waits for a user.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return 0;
        });
    }

    // Runs after each test, failed ones too. The script goes first because it captures this and,
    // in one test, local variables; the shell services are restored because one test replaces them
    // for the whole process.
    void cleanup()
    {
        ui::prompt::set_box_script({});
        ui::shell_services() = ui::default_shell_services();
        _home.reset();
    }

    // ---- environment

    void environment_keeps_present_values_data()
    {
        // An index into VARS: the variable that is already set, to an empty string, before the
        // call.
        QTest::addColumn<int>("present");
        QTest::newRow("SSL_CERT_FILE present (empty)") << 0;
        QTest::newRow("CURL_CA_BUNDLE present (empty)") << 1;
        QTest::newRow("QT_MAC_WANTS_LAYER present (empty)") << 2;
    }

    void environment_keeps_present_values()
    {
        QFETCH(int, present);
        // Start with none of them set, whatever the shell passed on, so that just the chosen one
        // is present.
        for (const char* var : VARS)
            ::unsetenv(var);
        ::setenv(VARS[present], "", 1);
        ui::prepare_environment();
        const std::string bundle = ui::shipped_ca_bundle().string();
        QVERIFY(QString::fromStdString(bundle).endsWith("/assets/cacert.pem"));
        for (int i = 0; i < 3; ++i) {
            const char* value = std::getenv(VARS[i]);
            // Checked first because building a std::string from a null pointer is undefined.
            QVERIFY(value != nullptr);
            // With present = 1 the results are the bundle path, "" and "1": an empty value counts
            // as present and is kept, while the two missing variables are filled in.
            const std::string expected = i == present ? "" : (i == 2 ? "1" : bundle);
            QCOMPARE(std::string(value), expected);
        }
        // The environment belongs to the whole process, so the values must not carry over into
        // later tests.
        for (const char* var : VARS)
            ::unsetenv(var);
    }

    // ---- one instance

    void a_drive_without_locks_does_not_stop_the_start()
    {
        // Kept in a local variable so that it lasts through the whole run.
        const LockFault fault = LockFault::no_locks();
        QCOMPARE(run(recording_steps()), 7);
        QVERIFY(_boxes.isEmpty());
    }

    void a_lock_written_elsewhere_names_the_computer_and_the_file()
    {
        const auto file = _home->path() / "lumivast.lock";
        // The third line is the computer name that the box must quote.
        core::files::write_file_in_place(file, "4242\nlumivast\nstudio-imac\n");
        QCOMPARE(run(recording_steps()), 0);
        // No migrate or cleanup step is listed: when the lock is refused, the work it guards is
        // skipped, though the theme is still applied. The filtered background steps are not
        // checked here.
        QCOMPARE(order_without_prices(), QStringList({"lock", "theme"}));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].kind, ui::prompt::Kind::Warning);
        QCOMPARE(_boxes[0].title, QString("Lumivast уже запущен"));
        QCOMPARE(_boxes[0].text, "Программа открыта на компьютере «studio-imac»: папку данных занимает её файл "
                                 "блокировки\n" +
                                     QString::fromStdString(file.string()) +
                                     "\n\nЗакройте программу на том компьютере. Если она там не запущена, удалите "
                                     "этот файл и запустите программу снова.");
    }

    void second_start_says_so_and_stops()
    {
        const auto file = _home->path() / "lumivast.lock";
        // The holder lives in this same process, so a second lock on the file must be refused
        // between two objects, not just between two programs. It has to outlive the call to run.
        core::instance_lock::InstanceLock running(file);
        QCOMPARE(running.acquire(), LockState::acquired);
        QCOMPARE(run(recording_steps()), 0);
        QCOMPARE(order_without_prices(), QStringList({"lock", "theme"}));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Lumivast уже запущен"));
    }

    // ---- start-up order and outcomes

    void start_up_runs_its_steps_in_order()
    {
        QCOMPARE(run(recording_steps()), 7);
        // The plain names also prove that the first five steps ran off the interface thread, since
        // early_step() would have added a suffix.
        QCOMPARE(order_without_prices(),
                 QStringList({"lock", "migrate", "cleanup_old_folder", "cleanup_thumbs", "write_leftovers", "theme",
                              "icon", "client_record", "main_window", "exec"}));
        QVERIFY(_order.contains("prices"));    // fetched in the background, done before run returns
        QVERIFY(_order.contains("leftovers")); // removed in the background too
        QVERIFY(_order.contains("print runs"));
        QVERIFY(_boxes.isEmpty());
        QCOMPARE(QCoreApplication::applicationName(), QString("Lumivast"));
    }

    void cancelled_sign_up_ends_with_status_0()
    {
        _has_record = false;
        QCOMPARE(run(recording_steps()), 0);
        // Seven entries come before the record check, from "lock" to "icon", so mid(7) starts at
        // "client_record".
        QCOMPARE(order_without_prices().mid(7), QStringList({"client_record", "sign_up"}));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Регистрация отменена"));
        QCOMPARE(_boxes[0].text, QString("Без регистрации приложение не может работать.\n"
                                         "Запустите приложение снова и заполните форму."));
    }

    void accepted_sign_up_opens_the_main_window()
    {
        _has_record = false;
        _sign_up_accepted = true;
        QCOMPARE(run(recording_steps()), 7);
        QCOMPARE(order_without_prices().mid(7), QStringList({"client_record", "sign_up", "main_window", "exec"}));
        QVERIFY(_boxes.isEmpty());
    }

    void an_escaping_error_ends_with_status_1()
    {
        ui::StartupSteps steps = recording_steps();
        // This step runs off the interface thread, so the exception has to be carried back to run
        // to become status 1. It replaces the recording version, which is why the list ends at
        // "cleanup_old_folder" and neither the next cleanup nor the theme follows.
        steps.cleanup_old_gallery_thumbs = [] { throw std::runtime_error("диск недоступен"); };
        QCOMPARE(run(steps), 1);
        QCOMPARE(order_without_prices(), QStringList({"lock", "migrate", "cleanup_old_folder"}));
    }

    void a_failed_price_load_does_not_stop_the_start()
    {
        ui::StartupSteps steps = recording_steps();
        // Unlike an error in a guarded step, one in the background price load must leave the
        // status of the loop unchanged.
        steps.load_prices = [](core::StopFlag) { throw std::runtime_error("нет связи"); };
        QCOMPARE(run(steps), 7);
    }

    // What cannot be opened in the data folder ends the start with a box that
    // names the folder and the reason, before anything else is shown.
    void data_folder_errors_are_shown_data()
    {
        // Selects the obstacle to build. In the reason, %1 stands for the data folder, whose path
        // is known only once the test has its home.
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a link loop at settings.json") << "settings.json"
                                                      << "на месте файла стоит ссылка (%1/settings.json)";
        QTest::newRow("a link loop at client.json") << "client.json"
                                                    << "на месте файла стоит ссылка (%1/client.json)";
        QTest::newRow("a file in place of the folder") << ""
                                                       << "на месте папки стоит файл";
        QTest::newRow("a folder in place of the lock") << "lumivast.lock"
                                                       << "на месте файла стоит папка (%1/lumivast.lock)";
        QTest::newRow("a pipe in place of the lock")
            << "pipe"
            << "на месте файла стоит канал, сокет или устройство (%1/lumivast.lock)";
    }

    void data_folder_errors_are_shown()
    {
        QFETCH(QString, broken);
        QFETCH(QString, reason);
        const std::filesystem::path folder = core::paths::get_app_data_dir();
        if (broken.isEmpty()) {
            std::filesystem::create_directories(folder.parent_path());
            // The folder must not exist yet, so only its parent is created and a plain file takes
            // its name.
            core::files::write_file_in_place(folder, "");
        } else if (broken == "lumivast.lock") {
            std::filesystem::create_directories(folder / "lumivast.lock");
        } else if (broken == "pipe") {
            std::filesystem::create_directories(folder);
            // A blocking open of a pipe can wait for the other end, so this row also shows that
            // the start comes back with an error instead of hanging.
            QCOMPARE(::mkfifo((folder / "lumivast.lock").c_str(), 0644), 0);
        } else {
            std::filesystem::create_directories(folder);
            // The link points to its own name, for example settings.json to settings.json, so
            // resolving it can never end.
            std::filesystem::create_symlink(broken.toStdString(), folder / broken.toStdString());
        }
        // The real steps are needed here, because they are what opens the lock and the files. The
        // replacements below would let a start that missed the error run through to status 0 with
        // window set, so both checks would catch it.
        ui::StartupSteps steps = ui::default_startup_steps();
        steps.load_prices = [](core::StopFlag) {};
        bool window = false;
        steps.sign_up = [] { return true; };
        // The comma sets the flag first and then returns a null window.
        steps.create_main_window = [&] { return window = true, std::unique_ptr<ui::MainWindow>(); };
        steps.exec = [](QApplication&) { return 0; };

        QCOMPARE(run(steps), 1);
        QVERIFY(!window);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].kind, ui::prompt::Kind::Critical);
        QCOMPARE(_boxes[0].title, QString("Ошибка запуска"));
        const QString dir = QString::fromStdString(folder.string());
        // A reason without %1 comes back from arg() unchanged, so one expression serves every row.
        QCOMPARE(_boxes[0].text, "Не удалось открыть папку данных " + dir + ": " + reason.arg(dir));
    }

    // Qt's own buttons and dialogs speak Russian.
    void standard_buttons_are_russian()
    {
        QString cancel;
        ui::StartupSteps steps = recording_steps();
        // The buttons are created inside the loop step, when run has done its setup, because they
        // take their text on creation. The text is copied out since the box dies with the lambda.
        steps.exec = [&](QApplication&) {
            QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
            cancel = buttons.button(QDialogButtonBox::Cancel)->text();
            return 0;
        };
        QCOMPARE(run(steps), 0);
        QCOMPARE(cancel, QString("Отмена"));
    }

    // Number fields take a decimal comma although the system's locale is C
    // (this program runs with LANG=C, see above).
    void numbers_are_read_the_russian_way()
    {
        double typed = 0;
        ui::StartupSteps steps = recording_steps();
        steps.exec = [&](QApplication&) {
            QDoubleSpinBox price;
            price.setRange(0, 100000);
            price.setDecimals(2);
            // The spin box takes the default locale when it is created, so it must be made inside
            // run. 45.5 is exact in binary, so the comparison needs no tolerance.
            typed = price.valueFromText(QStringLiteral("45,50"));
            return 0;
        };
        QCOMPARE(run(steps), 0);
        QCOMPARE(typed, 45.5);
        // Read after run has returned: the default locale it set stays in force, for the thousands
        // gap as well as the comma.
        QCOMPARE(QLocale().toDouble(QStringLiteral("1 234,5")), 1234.5);
    }

    // A price load that waits on a stalled server does not hold up the end:
    // once the box of a cancelled sign-up is dismissed, the run is over.
    void the_end_does_not_wait_for_the_price_load()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab.install();
        lab.add_fault(core::Json{{"path", "/api/photo-prices"}, {"delay_ms", 30000}});
        // Emptied so that the last check can only see prices stored by this run.
        core::photo_prices::set_cached_prices_for_test(nullptr);
        _has_record = false;
        ui::StartupSteps steps = recording_steps();
        // The real load replaces the fake one, so that a genuine request is left hanging on the
        // 30-second delay.
        steps.load_prices = ui::default_startup_steps().load_prices;
        // Cancelling before the request is out would not test the wait, so the sign-up holds on
        // until the server has seen it.
        steps.sign_up = [&] {
            // The request is out and waits for its answer.
            (void)QTest::qWaitFor([&] { return lab.requests().size() == 1; }, 5000);
            return false;
        };
        QElapsedTimer since_box;
        // Replaces the script from init() to start the clock as the box is dismissed; the time
        // spent before that does not count.
        ui::prompt::set_box_script([&](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            since_box.start();
            return 0;
        });
        QCOMPARE(run(steps), 0);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Регистрация отменена"));
        // The limit of 2.5 seconds is far below the 30-second delay, so run cannot have waited for
        // the answer. The fake loop and its own wait are not reached on this path.
        QVERIFY2(since_box.elapsed() < 2500, qPrintable(QString::number(since_box.elapsed())));
        QCOMPARE(lab.requests().size(), std::size_t(1));
        QVERIFY(!core::photo_prices::cached_prices());
    }

    // The real steps, but no network and no loop: the saved theme, the client
    // record and the main window as the program sees them.
    void real_steps_reach_a_shown_main_window()
    {
        // Saved before the start so that the theme found afterwards shows that the saved setting
        // was applied.
        core::settings::set_theme("light");
        QVERIFY(
            core::client_config::save_client_data(core::Json{{"fio", "Без номера"}})); // no client_id: still a record
        // The window gets an empty balance instead of asking the network, so the services must be
        // in place before run creates it.
        ui::ShellServices services;
        services.load_balance = [](core::StopFlag) { return std::optional<core::Json>(); };
        ui::shell_services() = services;

        ui::StartupSteps steps = ui::default_startup_steps();
        steps.lock_file = [this] { return _home->path() / "lumivast.lock"; };
        steps.load_prices = [](core::StopFlag) {};
        bool dialog_opened = false;
        // The assignment doubles as the return value. The flag must stay false, because a saved
        // record makes the sign-up unnecessary.
        steps.sign_up = [&] { return dialog_opened = true; };
        bool shown = false;
        // Visibility is checked from inside the loop step, while run still holds the window. The
        // cast gives null for other top-level widgets, which are passed over.
        steps.exec = [&](QApplication&) {
            const QWidgetList tops = QApplication::topLevelWidgets();
            for (QWidget* top : tops)
                shown = shown || (qobject_cast<ui::MainWindow*>(top) && top->isVisible());
            return 0;
        };
        QCOMPARE(run(steps), 0);
        QVERIFY(shown);
        QVERIFY(!dialog_opened);
        QCOMPARE(ui::style::get_current_theme(), QString("light"));
        // The current theme outlives run, as the check above shows, so it is set to dark again for
        // whatever follows in this process.
        ui::style::set_current_theme("dark");
    }
};

// Supplies main, which calls init() and cleanup() around each test and each data row. The moc
// output is included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestAppMain)
#include "test_app_main.moc"
