#include <QtTest>

#include <QLockFile>
#include <QMutex>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <sys/time.h>

#include "core/client_config.h"
#include "core/settings.h"
#include "ui/app_main.h"
#include "ui/main_window.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "temp_home.h"

namespace {

const char* const VARS[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "QT_MAC_WANTS_LAYER"};

} // namespace

class TestAppMain final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    QList<ui::prompt::BoxRequest> _boxes;
    QStringList _order;
    QMutex _order_lock;
    bool _has_record = true;
    bool _sign_up_accepted = false;

    void step(const QString& name)
    {
        QMutexLocker lock(&_order_lock);
        _order << name;
    }

    // Every step records itself; the window is not built and the loop returns 7.
    ui::StartupSteps recording_steps()
    {
        ui::StartupSteps s;
        s.lock_file = [this] {
            step("lock");
            return _home->path() / "lumivast.lock";
        };
        s.migrate_legacy_data = [this] {
            QVERIFY(QCoreApplication::instance() != nullptr); // (the test's own application)
            step("migrate");
        };
        s.cleanup_old_folder = [this] { step("cleanup_old_folder"); };
        s.cleanup_old_gallery_thumbs = [this] { step("cleanup_thumbs"); };
        s.apply_saved_theme = [this](QApplication& app) {
            QCOMPARE(app.applicationName(), QString("Lumivast"));
            step("theme");
        };
        s.set_window_icon = [this](QApplication&) { step("icon"); };
        s.load_prices = [this] { step("prices"); };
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
            return std::unique_ptr<ui::MainWindow>();
        };
        s.exec = [this](QApplication&) {
            step("exec");
            return 7;
        };
        return s;
    }

    QStringList order_without_prices()
    {
        QMutexLocker lock(&_order_lock);
        QStringList out = _order;
        out.removeAll("prices");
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
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return 0;
        });
    }

    void cleanup()
    {
        ui::prompt::set_box_script({});
        ui::shell_services() = ui::default_shell_services();
        _home.reset();
    }

    // ---- environment

    void environment_keeps_present_values_data()
    {
        QTest::addColumn<int>("present");
        QTest::newRow("SSL_CERT_FILE present (empty)") << 0;
        QTest::newRow("CURL_CA_BUNDLE present (empty)") << 1;
        QTest::newRow("QT_MAC_WANTS_LAYER present (empty)") << 2;
    }

    void environment_keeps_present_values()
    {
        QFETCH(int, present);
        for (const char* var : VARS)
            ::unsetenv(var);
        ::setenv(VARS[present], "", 1);
        ui::prepare_environment();
        const std::string bundle = ui::shipped_ca_bundle().string();
        QVERIFY(QString::fromStdString(bundle).endsWith("/assets/cacert.pem"));
        for (int i = 0; i < 3; ++i) {
            const char* value = std::getenv(VARS[i]);
            QVERIFY(value != nullptr);
            const std::string expected = i == present ? "" : (i == 2 ? "1" : bundle);
            QCOMPARE(std::string(value), expected);
        }
        for (const char* var : VARS)
            ::unsetenv(var);
    }

    // ---- one instance

    void a_second_instance_lock_is_refused()
    {
        const auto file = _home->path() / "lumivast.lock";
        auto first = std::make_unique<ui::InstanceLock>(file);
        QVERIFY(first->acquire());
        // A lock that is old but whose owner still runs is not stale.
        const struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        QCOMPARE(::utimes(file.c_str(), old_times), 0);
        ui::InstanceLock second(file);
        QVERIFY(!second.acquire());
        first.reset();
        QVERIFY(second.acquire());
    }

    void second_start_says_so_and_stops()
    {
        const auto file = _home->path() / "lumivast.lock";
        ui::InstanceLock running(file);
        QVERIFY(running.acquire());
        QCOMPARE(run(recording_steps()), 0);
        QCOMPARE(order_without_prices(), QStringList({"lock", "theme"}));
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Lumivast уже запущен"));
    }

    // ---- start-up order and outcomes

    void start_up_runs_its_steps_in_order()
    {
        QCOMPARE(run(recording_steps()), 7);
        QCOMPARE(order_without_prices(), QStringList({"lock", "migrate", "cleanup_old_folder", "cleanup_thumbs",
                                                      "theme", "icon", "client_record", "main_window", "exec"}));
        QVERIFY(_order.contains("prices")); // fetched in the background, done before run returns
        QVERIFY(_boxes.isEmpty());
        QCOMPARE(QCoreApplication::applicationName(), QString("Lumivast"));
    }

    void cancelled_sign_up_ends_with_status_0()
    {
        _has_record = false;
        QCOMPARE(run(recording_steps()), 0);
        QCOMPARE(order_without_prices().mid(6), QStringList({"client_record", "sign_up"}));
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
        QCOMPARE(order_without_prices().mid(6), QStringList({"client_record", "sign_up", "main_window", "exec"}));
        QVERIFY(_boxes.isEmpty());
    }

    void an_escaping_error_ends_with_status_1()
    {
        ui::StartupSteps steps = recording_steps();
        steps.cleanup_old_gallery_thumbs = [] { throw std::runtime_error("диск недоступен"); };
        QCOMPARE(run(steps), 1);
        QCOMPARE(order_without_prices(), QStringList({"lock", "migrate", "cleanup_old_folder"}));
    }

    void a_failed_price_load_does_not_stop_the_start()
    {
        ui::StartupSteps steps = recording_steps();
        steps.load_prices = [] { throw std::runtime_error("нет связи"); };
        QCOMPARE(run(steps), 7);
    }

    // The real steps, but no network and no loop: the saved theme, the client
    // record and the main window as the program sees them.
    void real_steps_reach_a_shown_main_window()
    {
        core::settings::set_theme("light");
        QVERIFY(
            core::client_config::save_client_data(core::Json{{"fio", "Без номера"}})); // no client_id: still a record
        ui::ShellServices services;
        services.load_balance = [] { return std::optional<core::Json>(); };
        ui::shell_services() = services;

        ui::StartupSteps steps = ui::default_startup_steps();
        steps.lock_file = [this] { return _home->path() / "lumivast.lock"; };
        steps.load_prices = [] {};
        bool dialog_opened = false;
        steps.sign_up = [&] { return dialog_opened = true; };
        bool shown = false;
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
        ui::style::set_current_theme("dark");
    }
};

QTEST_MAIN(TestAppMain)
#include "test_app_main.moc"
