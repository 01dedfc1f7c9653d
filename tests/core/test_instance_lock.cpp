#include <QtTest>

#include <QLockFile>
#include <QSysInfo>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_ops.h"
#include "core/instance_lock.h"
#include "latch_rounds.h"
#include "lock_fault.h"
#include "temp_home.h"

namespace {

// Sets a file's times `seconds` into the past.
void age_by(const std::filesystem::path& file, int seconds)
{
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    now.tv_sec -= seconds;
    const struct timeval times[2] = {now, now};
    QCOMPARE(::utimes(file.c_str(), times), 0);
}

using LockState = core::instance_lock::InstanceLock::State;

// The drive the lock file is on.
enum class Drive { locks, no_locks, no_locks_no_replace };

// A lock file's record as this process writes it.
QByteArray own_record_start()
{
    std::error_code ec;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    return QByteArray::number(QCoreApplication::applicationPid()) + "\n" + QByteArray::fromStdString(program) + "\n" +
           QSysInfo::machineHostName().toUtf8() + "\n";
}

} // namespace

class TestInstanceLock final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    void a_second_instance_lock_is_refused()
    {
        const auto file = _home->path() / "lumivast.lock";
        auto first = std::make_unique<core::instance_lock::InstanceLock>(file);
        QCOMPARE(first->acquire(), LockState::acquired);
        // A lock that is old but whose owner still runs is not stale.
        const struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        QCOMPARE(::utimes(file.c_str(), old_times), 0);
        auto second = std::make_unique<core::instance_lock::InstanceLock>(file);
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
        core::instance_lock::InstanceLock third(file);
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
            core::instance_lock::InstanceLock second(file);
            QCOMPARE(second.acquire(), LockState::running_here);
        }
        QVERIFY(std::filesystem::exists(file));
        ::kill(child, SIGKILL); // dies holding the lock
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        ::close(go[1]);
        core::instance_lock::InstanceLock after(file);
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
        core::instance_lock::InstanceLock lock(file);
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

    // Two starts at the same moment, 2,000 times (fewer when the time runs
    // out on a slow machine): exactly one takes the lock, on a drive that
    // locks and on one that cannot, with no file there and with one left
    // behind. Where the drive cannot lock, both find the leftover nobody's
    // and replace it: the one that comes second must not replace the first
    // one's new file. The folder holds nothing else afterwards.
    void simultaneous_starts_one_wins_data()
    {
        QTest::addColumn<int>("drive");           // Drive
        QTest::addColumn<QByteArray>("leftover"); // "-": no file
        QTest::addColumn<int>("copies");
        const QByteArray dead = "2147480000\nlumivast\n" + QSysInfo::machineHostName().toUtf8() + "\n";
        QTest::newRow("flock") << int(Drive::locks) << QByteArray("-") << 2;
        QTest::newRow("flock, a dead process's file") << int(Drive::locks) << dead << 2;
        QTest::newRow("a drive without locks") << int(Drive::no_locks) << QByteArray("-") << 2;
        QTest::newRow("a drive without locks, a dead process's file") << int(Drive::no_locks) << dead << 2;
        QTest::newRow("a drive without locks, an empty old file") << int(Drive::no_locks) << QByteArray() << 2;
        QTest::newRow("a drive without locks, a dead process's file, three starts")
            << int(Drive::no_locks) << dead << 3;
        QTest::newRow("a drive without locks that renames over no file, a dead process's file")
            << int(Drive::no_locks_no_replace) << dead << 2;
    }
    void simultaneous_starts_one_wins()
    {
        QFETCH(int, drive);
        QFETCH(QByteArray, leftover);
        QFETCH(int, copies);
        std::optional<LockFault> fault;
        if (drive == int(Drive::no_locks))
            fault.emplace(LockFault::no_locks());
        else if (drive == int(Drive::no_locks_no_replace))
            fault.emplace(LockFault::no_locks_no_replace());
        const auto file = _home->path() / "lumivast.lock";
        int wrong = 0;
        QString first_wrong;
        LatchRounds rounds(2000, std::chrono::seconds(5));
        while (rounds.next()) {
            if (leftover != "-") {
                core::files::write_file_in_place(file, leftover.toStdString());
                age_by(file, 60);
            }
            std::atomic<int> won{0};
            std::atomic<int> failed{0};
            {
                std::vector<std::unique_ptr<core::instance_lock::InstanceLock>> locks;
                for (int i = 0; i < copies; ++i)
                    locks.push_back(std::make_unique<core::instance_lock::InstanceLock>(file));
                std::latch start(copies);
                std::vector<std::jthread> starts;
                for (const auto& lock : locks)
                    starts.emplace_back([&start, &won, &failed, lock = lock.get()] {
                        start.arrive_and_wait();
                        try {
                            if (lock->acquire() == LockState::acquired)
                                ++won;
                        } catch (const std::exception&) {
                            ++failed;
                        }
                    });
                starts.clear(); // joined before the locks go
            }
            // All given up: the winner's file went, and nothing else is left.
            std::error_code ec;
            const bool left =
                std::filesystem::directory_iterator(_home->path(), ec) != std::filesystem::directory_iterator();
            if (won != 1 || failed != 0 || left) {
                if (wrong++ == 0)
                    first_wrong = QString("round %1: %2 won, %3 failed%4")
                                      .arg(rounds.done())
                                      .arg(won.load())
                                      .arg(failed.load())
                                      .arg(left ? ", a file left in the folder" : "");
                std::filesystem::remove_all(_home->path(), ec);
                std::filesystem::create_directories(_home->path(), ec);
            }
        }
        qInfo("%s", qPrintable(rounds.summary()));
        QVERIFY2(wrong == 0, qPrintable(QString("%1 of %2 wrong; %3").arg(wrong).arg(rounds.summary(), first_wrong)));
    }

    // A copy that died taking a leftover over (where the drive cannot lock)
    // left its claim beside it: the next start takes the lock all the same
    // and removes the claim; a claim of a copy at work holds the start back.
    void a_claim_left_beside_a_leftover_data()
    {
        QTest::addColumn<QByteArray>("claim");
        QTest::addColumn<int>("age");
        QTest::addColumn<int>("state");
        const QByteArray here = QSysInfo::machineHostName().toUtf8();
        QTest::newRow("a dead copy's claim") << "2147480001\nlumivast\n" + here + "\n" << 0 << int(LockState::acquired);
        QTest::newRow("an empty old claim") << QByteArray() << 60 << int(LockState::acquired);
        QTest::newRow("a running copy's claim") << own_record_start() << 0 << int(LockState::running_here);
    }
    void a_claim_left_beside_a_leftover()
    {
        QFETCH(QByteArray, claim);
        QFETCH(int, age);
        QFETCH(int, state);
        const LockFault fault = LockFault::no_locks();
        const auto file = _home->path() / "lumivast.lock";
        core::files::write_file_in_place(file,
                                         "2147480000\nlumivast\n" + QSysInfo::machineHostName().toStdString() + "\n");
        struct stat leftover {};
        QCOMPARE(::stat(file.c_str(), &leftover), 0);
        const auto claim_file = _home->path() / ("lumivast.lock.take-" + std::to_string(leftover.st_ino));
        core::files::write_file_in_place(claim_file, claim.toStdString());
        if (age > 0)
            age_by(claim_file, age);
        {
            core::instance_lock::InstanceLock lock(file);
            LockState got{};
            QVERIFY_THROWS_NO_EXCEPTION(got = lock.acquire());
            QCOMPARE(int(got), state);
            if (state == int(LockState::acquired)) {
                QVERIFY(core::files::read_file(file)->starts_with(own_record_start().toStdString()));
                QVERIFY(!std::filesystem::exists(claim_file));
            } else {
                QCOMPARE(*core::files::read_file(claim_file), claim.toStdString());
                struct stat after {};
                QCOMPARE(::stat(file.c_str(), &after), 0);
                QCOMPARE(after.st_ino, leftover.st_ino);
            }
        }
        // Nothing else is left: the claim and the leftover (held back) aside.
        std::error_code ec;
        std::filesystem::remove(claim_file, ec);
        std::filesystem::remove(file, ec);
        QVERIFY(std::filesystem::directory_iterator(_home->path()) == std::filesystem::directory_iterator());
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
            core::instance_lock::InstanceLock lock(file);
            LockState got{};
            QVERIFY_THROWS_NO_EXCEPTION(got = lock.acquire());
            QCOMPARE(int(got), state);
            fault.reset();
            struct stat after {};
            QCOMPARE(::stat(file.c_str(), &after), 0);
            if (state == int(LockState::acquired)) {
                QVERIFY(after.st_ino != before.st_ino); // a file of its own
                QVERIFY(core::files::read_file(file)->starts_with(own_record_start().toStdString()));
                core::instance_lock::InstanceLock second(file);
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
        std::optional<core::instance_lock::InstanceLock> running;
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
            core::instance_lock::InstanceLock lock(file);
            LockState got{};
            QVERIFY_THROWS_NO_EXCEPTION(got = lock.acquire());
            QCOMPARE(int(got), state);
            if (state == int(LockState::acquired)) {
                QVERIFY(core::files::read_file(file)->starts_with(own_record_start().toStdString()));
                core::instance_lock::InstanceLock second(file);
                QCOMPARE(second.acquire(), LockState::running_here);
            }
        }
        if (state == int(LockState::acquired))
            QVERIFY(!std::filesystem::exists(file)); // given up: the file goes
        else
            QVERIFY(std::filesystem::exists(file));
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "test_instance_lock.moc"
