#include <QtTest>

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLockFile>
#include <QMutex>
#include <QPushButton>
#include <QSysInfo>
#include <QThread>

#include <cstdlib>
#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/paths.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "ui/app_main.h"
#include "ui/main_window.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "temp_home.h"

namespace {

// The program reads numbers the Russian way whatever the user's locale; this
// program runs in the C locale (a point as the decimal sign), set before
// anything reads it, whatever shell started it.
[[maybe_unused]] const bool g_c_locale = [] {
    ::setenv("LANG", "C", 1);
    ::setenv("LC_ALL", "C", 1);
    return true;
}();

const char* const VARS[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "QT_MAC_WANTS_LAYER"};

// Sets a file's times `seconds` into the past.
void age_by(const std::filesystem::path& file, int seconds)
{
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    now.tv_sec -= seconds;
    const struct timeval times[2] = {now, now};
    QCOMPARE(::utimes(file.c_str(), times), 0);
}

using LockState = ui::InstanceLock::State;

// A lock file's record as this process writes it.
QByteArray own_record_start()
{
    std::error_code ec;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    return QByteArray::number(QCoreApplication::applicationPid()) + "\n" + QByteArray::fromStdString(program) + "\n" +
           QSysInfo::machineHostName().toUtf8() + "\n";
}

// The instance lock's system calls with a fault put in while it lives.
class LockFault final {
public:
    // open(2) of the file there already fails with EACCES for writing.
    static LockFault not_writable()
    {
        LockFault fault;
        ui::detail::instance_lock_calls().open_existing = [](const char* path, int flags) {
            if ((flags & O_ACCMODE) != O_RDONLY) {
                errno = EACCES;
                return -1;
            }
            return ::open(path, flags);
        };
        return fault;
    }
    // flock(2) fails with ENOLCK, as on a drive that cannot lock.
    static LockFault no_locks()
    {
        LockFault fault;
        ui::detail::instance_lock_calls().flock = [](int, int) {
            errno = ENOLCK;
            return -1;
        };
        return fault;
    }
    LockFault(LockFault&& other) noexcept : _active(std::exchange(other._active, false)) {}
    LockFault& operator=(LockFault&&) = delete;
    ~LockFault()
    {
        if (_active)
            ui::detail::instance_lock_calls() = {};
    }

private:
    LockFault() = default;
    bool _active = true;
};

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
            return 7;
        };
        return s;
    }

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
        QCOMPARE(first->acquire(), LockState::acquired);
        // A lock that is old but whose owner still runs is not stale.
        const struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        QCOMPARE(::utimes(file.c_str(), old_times), 0);
        auto second = std::make_unique<ui::InstanceLock>(file);
        QCOMPARE(second->acquire(), LockState::running_here);
        // An older copy, which takes Qt's lock file, is refused too and
        // removes nothing.
        QLockFile older(QString::fromStdString(file.string()));
        older.setStaleLockTime(0);
        QVERIFY(!older.tryLock(0));
        QVERIFY(std::filesystem::exists(file));
        first.reset();
        QVERIFY(!std::filesystem::exists(file)); // given up: the file goes
        QCOMPARE(second->acquire(), LockState::acquired);
        second.reset();
        // While an older copy holds its lock, this one is refused.
        QVERIFY(older.tryLock(0));
        ui::InstanceLock third(file);
        QCOMPARE(third.acquire(), LockState::running_here);
        older.unlock();
        QCOMPARE(third.acquire(), LockState::acquired);
    }

    // Another process holds the lock: a start is refused while it runs, and
    // takes the lock over once it has died without giving it up.
    void a_lock_of_another_process_holds_until_it_dies()
    {
        const auto file = _home->path() / "lumivast.lock";
        int ready[2];
        int go[2];
        QCOMPARE(::pipe(ready), 0);
        QCOMPARE(::pipe(go), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Only calls that are safe after a fork of a threaded process.
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                ::_exit(1);
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char byte = 0;
        QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
        // What the holder's file records does not matter while it holds it
        // (a process of another process-id space records a number that is
        // not alive here).
        core::files::write_file_in_place(file,
                                         "2147480000\nlumivast\n" + QSysInfo::machineHostName().toStdString() + "\n");
        age_by(file, 60);
        {
            ui::InstanceLock second(file);
            QCOMPARE(second.acquire(), LockState::running_here);
        }
        QVERIFY(std::filesystem::exists(file));
        ::kill(child, SIGKILL); // dies holding the lock
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        ::close(go[1]);
        ui::InstanceLock after(file);
        QCOMPARE(after.acquire(), LockState::acquired);
        qint64 pid = 0;
        QString host, app;
        QVERIFY(QLockFile(QString::fromStdString(file.string())).getLockInfo(&pid, &host, &app));
        QCOMPARE(pid, QCoreApplication::applicationPid());
        QCOMPARE(host, QSysInfo::machineHostName());
    }

    // A lock file left behind that names no live process never blocks a start.
    void left_locks_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("age");
        QTest::addColumn<int>("state");
        const QByteArray here = QSysInfo::machineHostName().toUtf8();
        QTest::newRow("empty and old: taken over") << QByteArray() << 60 << int(LockState::acquired);
        QTest::newRow("not a lock's text: taken over") << QByteArray("\x01garbage") << 60 << int(LockState::acquired);
        QTest::newRow("empty and fresh: a copy starting") << QByteArray() << 0 << int(LockState::running_here);
        QTest::newRow("a dead process of this computer") << "2147480000\nlumivast\n" + here + "\n"
                                                         << 0 << int(LockState::acquired);
        // A process that died without giving its lock up, whose number a
        // live program now has (here, the one that runs this test).
        const pid_t parent = ::getppid();
        std::error_code ec;
        const QByteArray parent_name = QByteArray::fromStdString(
            std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec).filename().string());
        QTest::newRow("a number a live program now has")
            << QByteArray::number(qint64(parent)) + "\n" + parent_name + "\n" + here + "\n"
            << 0 << int(LockState::acquired);
        QTest::newRow("written on another computer")
            << QByteArray("4242\nlumivast\nstudio-imac\n") << 60 << int(LockState::running_elsewhere);
    }

    void left_locks()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, age);
        QFETCH(int, state);
        const auto file = _home->path() / "lumivast.lock";
        core::files::write_file_in_place(file, text.toStdString());
        if (age > 0)
            age_by(file, age);
        ui::InstanceLock lock(file);
        QCOMPARE(int(lock.acquire()), state);
        if (state == int(LockState::running_elsewhere))
            QCOMPARE(lock.other_host(), QString("studio-imac"));
        if (state == int(LockState::acquired)) {
            qint64 pid = 0;
            QString host, app;
            QLockFile reader(QString::fromStdString(file.string()));
            QVERIFY(reader.getLockInfo(&pid, &host, &app));
            QCOMPARE(pid, QCoreApplication::applicationPid());
        }
    }

    // Two starts at the same moment, 2,000 times: exactly one takes the lock,
    // on a drive that locks and on one that cannot.
    void simultaneous_starts_one_wins_data()
    {
        QTest::addColumn<bool>("no_locks");
        QTest::newRow("flock") << false;
        QTest::newRow("a drive without locks") << true;
    }
    void simultaneous_starts_one_wins()
    {
        QFETCH(bool, no_locks);
        std::optional<LockFault> fault;
        if (no_locks)
            fault.emplace(LockFault::no_locks());
        const auto file = _home->path() / "lumivast.lock";
        constexpr int PAIRS = 2000;
        int wrong = 0;
        QString first_wrong;
        for (int pair = 0; pair < PAIRS; ++pair) {
            ui::InstanceLock a(file);
            ui::InstanceLock b(file);
            std::atomic<int> won{0};
            std::atomic<int> failed{0};
            std::latch start(2);
            auto take = [&](ui::InstanceLock& lock) {
                start.arrive_and_wait();
                try {
                    if (lock.acquire() == LockState::acquired)
                        ++won;
                } catch (const std::exception&) {
                    ++failed;
                }
            };
            {
                std::jthread ta(take, std::ref(a));
                std::jthread tb(take, std::ref(b));
            }
            if (won != 1 || failed != 0) {
                if (wrong++ == 0)
                    first_wrong = QString("pair %1: %2 won, %3 failed").arg(pair).arg(won.load()).arg(failed.load());
            }
        }
        QVERIFY2(wrong == 0, qPrintable(QString("%1 of %2 pairs wrong; %3").arg(wrong).arg(PAIRS).arg(first_wrong)));
        QVERIFY(!std::filesystem::exists(file)); // every winner gave it up
    }

    // A lock file that may not be written, in a writable folder: replaced
    // when nobody holds it, left alone when a running copy does.
    void unwritable_lock_files_data()
    {
        QTest::addColumn<bool>("real_mode"); // a 0444 file in place of the injected open(2) fault
        QTest::addColumn<bool>("held");
        QTest::addColumn<int>("state");
        QTest::newRow("nobody holds it: replaced") << false << false << int(LockState::acquired);
        QTest::newRow("a running copy holds it: refused") << false << true << int(LockState::running_here);
        QTest::newRow("mode 0444, nobody holds it: replaced") << true << false << int(LockState::acquired);
    }
    void unwritable_lock_files()
    {
        QFETCH(bool, real_mode);
        QFETCH(bool, held);
        QFETCH(int, state);
        if (real_mode && ::geteuid() == 0)
            QSKIP("a file's mode does not keep the superuser from writing it");
        const auto file = _home->path() / "lumivast.lock";
        const std::string left = "2147480000\nlumivast\n" + QSysInfo::machineHostName().toStdString() + "\n";
        core::files::write_file_in_place(file, left);
        age_by(file, 60);
        struct stat before {};
        QCOMPARE(::stat(file.c_str(), &before), 0);
        const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        QVERIFY(holder >= 0);
        if (held)
            QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        std::optional<LockFault> fault;
        if (real_mode)
            QCOMPARE(::chmod(file.c_str(), 0444), 0);
        else
            fault.emplace(LockFault::not_writable());
        {
            ui::InstanceLock lock(file);
            LockState got{};
            QVERIFY_THROWS_NO_EXCEPTION(got = lock.acquire());
            QCOMPARE(int(got), state);
            fault.reset();
            struct stat after {};
            QCOMPARE(::stat(file.c_str(), &after), 0);
            if (state == int(LockState::acquired)) {
                QVERIFY(after.st_ino != before.st_ino); // a file of its own
                QVERIFY(core::files::read_file(file)->starts_with(own_record_start().toStdString()));
                ui::InstanceLock second(file);
                QCOMPARE(second.acquire(), LockState::running_here);
            } else {
                QCOMPARE(after.st_ino, before.st_ino);
                QCOMPARE(*core::files::read_file(file), left);
            }
        }
        ::close(holder);
    }

    // On a drive that cannot lock files (flock fails with ENOLCK) the start
    // goes on, and the process and computer a lock file names decide, as in
    // the older copies' lock.
    void a_drive_without_locks_data()
    {
        QTest::addColumn<QByteArray>("text"); // "running": another lock of this process holds the file
        QTest::addColumn<int>("age");
        QTest::addColumn<int>("state");
        const QByteArray here = QSysInfo::machineHostName().toUtf8();
        QTest::newRow("no file: taken") << QByteArray() << -1 << int(LockState::acquired);
        QTest::newRow("a running copy of this computer") << QByteArray("running") << 0 << int(LockState::running_here);
        QTest::newRow("a dead process of this computer") << "2147480000\nlumivast\n" + here + "\n"
                                                         << 0 << int(LockState::acquired);
        // A process that died without giving its lock up, whose number a live
        // program now has (here, the one that runs this test).
        QTest::newRow("a number another program now has")
            << QByteArray::number(QCoreApplication::applicationPid()) + "\nlumivast-not-this\n" + here + "\n"
            << 0 << int(LockState::acquired);
        QTest::newRow("written on another computer")
            << QByteArray("4242\nlumivast\nstudio-imac\n") << 60 << int(LockState::running_elsewhere);
        QTest::newRow("empty and fresh: a copy starting") << QByteArray("") << 0 << int(LockState::running_here);
        QTest::newRow("empty and old: taken over") << QByteArray("") << 60 << int(LockState::acquired);
    }
    void a_drive_without_locks()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, age);
        QFETCH(int, state);
        const LockFault fault = LockFault::no_locks();
        const auto file = _home->path() / "lumivast.lock";
        std::optional<ui::InstanceLock> running;
        if (text == "running") {
            running.emplace(file);
            LockState first{};
            QVERIFY_THROWS_NO_EXCEPTION(first = running->acquire());
            QCOMPARE(first, LockState::acquired);
        } else if (age >= 0) {
            core::files::write_file_in_place(file, text.toStdString());
            if (age > 0)
                age_by(file, age);
        }
        {
            ui::InstanceLock lock(file);
            LockState got{};
            QVERIFY_THROWS_NO_EXCEPTION(got = lock.acquire());
            QCOMPARE(int(got), state);
            if (state == int(LockState::acquired)) {
                QVERIFY(core::files::read_file(file)->starts_with(own_record_start().toStdString()));
                ui::InstanceLock second(file);
                QCOMPARE(second.acquire(), LockState::running_here);
            }
        }
        if (state == int(LockState::acquired))
            QVERIFY(!std::filesystem::exists(file)); // given up: the file goes
        else
            QVERIFY(std::filesystem::exists(file));
    }

    void a_drive_without_locks_does_not_stop_the_start()
    {
        const LockFault fault = LockFault::no_locks();
        QCOMPARE(run(recording_steps()), 7);
        QVERIFY(_boxes.isEmpty());
    }

    void a_lock_written_elsewhere_names_the_computer_and_the_file()
    {
        const auto file = _home->path() / "lumivast.lock";
        core::files::write_file_in_place(file, "4242\nlumivast\nstudio-imac\n");
        QCOMPARE(run(recording_steps()), 0);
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
        ui::InstanceLock running(file);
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
        steps.cleanup_old_gallery_thumbs = [] { throw std::runtime_error("диск недоступен"); };
        QCOMPARE(run(steps), 1);
        QCOMPARE(order_without_prices(), QStringList({"lock", "migrate", "cleanup_old_folder"}));
    }

    void a_failed_price_load_does_not_stop_the_start()
    {
        ui::StartupSteps steps = recording_steps();
        steps.load_prices = [](core::StopFlag) { throw std::runtime_error("нет связи"); };
        QCOMPARE(run(steps), 7);
    }

    // What cannot be opened in the data folder ends the start with a box that
    // names the folder and the reason, before anything else is shown.
    void data_folder_errors_are_shown_data()
    {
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
            core::files::write_file_in_place(folder, "");
        } else if (broken == "lumivast.lock") {
            std::filesystem::create_directories(folder / "lumivast.lock");
        } else if (broken == "pipe") {
            std::filesystem::create_directories(folder);
            QCOMPARE(::mkfifo((folder / "lumivast.lock").c_str(), 0644), 0);
        } else {
            std::filesystem::create_directories(folder);
            std::filesystem::create_symlink(broken.toStdString(), folder / broken.toStdString());
        }
        ui::StartupSteps steps = ui::default_startup_steps();
        steps.load_prices = [](core::StopFlag) {};
        bool window = false;
        steps.sign_up = [] { return true; };
        steps.create_main_window = [&] { return window = true, std::unique_ptr<ui::MainWindow>(); };
        steps.exec = [](QApplication&) { return 0; };

        QCOMPARE(run(steps), 1);
        QVERIFY(!window);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].kind, ui::prompt::Kind::Critical);
        QCOMPARE(_boxes[0].title, QString("Ошибка запуска"));
        const QString dir = QString::fromStdString(folder.string());
        QCOMPARE(_boxes[0].text, "Не удалось открыть папку данных " + dir + ": " + reason.arg(dir));
    }

    // Qt's own buttons and dialogs speak Russian.
    void standard_buttons_are_russian()
    {
        QString cancel;
        ui::StartupSteps steps = recording_steps();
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
            typed = price.valueFromText(QStringLiteral("45,50"));
            return 0;
        };
        QCOMPARE(run(steps), 0);
        QCOMPARE(typed, 45.5);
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
        core::photo_prices::set_cached_prices_for_test(nullptr);
        _has_record = false;
        ui::StartupSteps steps = recording_steps();
        steps.load_prices = ui::default_startup_steps().load_prices;
        steps.sign_up = [&] {
            // The request is out and waits for its answer.
            (void)QTest::qWaitFor([&] { return lab.requests().size() == 1; }, 5000);
            return false;
        };
        QElapsedTimer since_box;
        ui::prompt::set_box_script([&](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            since_box.start();
            return 0;
        });
        QCOMPARE(run(steps), 0);
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Регистрация отменена"));
        QVERIFY2(since_box.elapsed() < 2500, qPrintable(QString::number(since_box.elapsed())));
        QCOMPARE(lab.requests().size(), std::size_t(1));
        QVERIFY(!core::photo_prices::cached_prices());
    }

    // The real steps, but no network and no loop: the saved theme, the client
    // record and the main window as the program sees them.
    void real_steps_reach_a_shown_main_window()
    {
        core::settings::set_theme("light");
        QVERIFY(
            core::client_config::save_client_data(core::Json{{"fio", "Без номера"}})); // no client_id: still a record
        ui::ShellServices services;
        services.load_balance = [](core::StopFlag) { return std::optional<core::Json>(); };
        ui::shell_services() = services;

        ui::StartupSteps steps = ui::default_startup_steps();
        steps.lock_file = [this] { return _home->path() / "lumivast.lock"; };
        steps.load_prices = [](core::StopFlag) {};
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
