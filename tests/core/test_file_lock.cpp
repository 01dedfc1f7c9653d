/*
 * Runs lock_by_name against real files in a temporary home and checks the state, the errno value
 * and the descriptor that come back. Each data row pairs what stands under the name beforehand
 * with what happens at the moment of the lock; the test body builds that scene, puts its own flock
 * into fl::Calls when the row asks for one, makes a single call and compares. Contention needs no
 * second process, because a flock lock belongs to the open file and two separate opens conflict
 * even within one process.
 */
#include <QtTest>

#include <filesystem>
#include <optional>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_lock.h"
#include "core/file_ops.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace fl = core::file_lock;
using State = fl::LockedFile::State;

class TestFileLock final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What is under the name, and what happens between the open and the
    // lock, decide the outcome.
    void lock_by_name_data()
    {
        QTest::addColumn<QString>("place");     // what is there: none, file, held, folder, link, other
        QTest::addColumn<QString>("meanwhile"); // at the lock: -, no_locks, replace, remove
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("state");
        // The error stays 0 where the outcome is a finding and not a failed call, so a lock held
        // elsewhere reports held with 0.
        QTest::addColumn<int>("error");
        const int make = O_RDWR | O_CREAT;
        QTest::newRow("nothing there: made and locked") << "none"
                                                        << "-" << make << int(State::locked) << 0;
        QTest::newRow("a file nobody holds: locked") << "file"
                                                     << "-" << O_RDWR << int(State::locked) << 0;
        QTest::newRow("a file another open file holds") << "held"
                                                        << "-" << O_RDWR << int(State::held) << 0;
        QTest::newRow("a drive without locks") << "file"
                                               << "no_locks" << O_RDWR << int(State::unlockable) << ENOLCK;
        QTest::newRow("missing, not made") << "none"
                                           << "-" << O_RDWR << int(State::failed) << ENOENT;
        QTest::newRow("a link in its place: not followed") << "link"
                                                           << "-" << O_RDWR << int(State::failed) << ELOOP;
        // Opened read-only on purpose: a folder cannot be opened for writing, so O_RDWR would end
        // as failed before the type is looked at.
        QTest::newRow("a folder in its place") << "folder"
                                               << "-" << O_RDONLY << int(State::not_a_file) << 0;
        QTest::newRow("not the file looked at") << "other"
                                                << "-" << O_RDWR << int(State::not_a_file) << 0;
        QTest::newRow("replaced before the lock") << "file"
                                                  << "replace" << O_RDWR << int(State::replaced) << 0;
        QTest::newRow("removed before the lock") << "file"
                                                 << "remove" << O_RDWR << int(State::replaced) << 0;
        // The lost name outweighs the missing lock: the state is replaced, not unlockable, while
        // the error still carries ENOLCK from flock.
        QTest::newRow("removed, on a drive without locks")
            << "file"
            << "remove_no_locks" << O_RDWR << int(State::replaced) << ENOLCK;
    }
    void lock_by_name()
    {
        QFETCH(QString, place);
        QFETCH(QString, meanwhile);
        QFETCH(int, flags);
        QFETCH(int, state);
        QFETCH(int, error);
        TempHome home;
        const fs::path file = home.path() / "held.lock";
        const fs::path elsewhere = home.path() / "elsewhere";
        // Made for every row, since it serves as the link's target, as the file whose stat does
        // not match, and as the content of the replacement.
        core::files::write_file_in_place(elsewhere, "x");
        int holder = -1;
        std::optional<struct stat> expected;
        if (place == "file" || place == "held" || place == "other")
            core::files::write_file_in_place(file, "");
        if (place == "held") {
            // This descriptor must stay open until the result is checked; closing it would free
            // the lock and turn held into locked.
            holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            QVERIFY(holder >= 0);
            QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        if (place == "folder")
            fs::create_directory(file);
        if (place == "link")
            fs::create_symlink(elsewhere, file);
        if (place == "other") {
            // The stat of a different file is handed in as the expected one, so the file opened
            // under the name must be turned down.
            expected.emplace();
            QCOMPARE(::stat(elsewhere.c_str(), &*expected), 0);
        }
        fl::Calls calls;
        // lock_by_name calls this after its open, so changes made here fall exactly between the
        // open and the lock.
        if (meanwhile != "-")
            calls.flock = [&](int fd, int operation) {
                if (meanwhile == "replace") {
                    // Removing and copying gives the name a new inode. The old one stays in use
                    // through fd, so its number cannot be given to the new file.
                    fs::remove(file);
                    fs::copy_file(elsewhere, file);
                }
                // The two tests overlap for "remove_no_locks": it removes the file here and then
                // also fails below, while plain "remove" goes on to the real flock.
                if (meanwhile.startsWith("remove"))
                    fs::remove(file);
                if (meanwhile.endsWith("no_locks")) {
                    // Set after the file operations, which may change errno themselves.
                    errno = ENOLCK;
                    return -1;
                }
                return ::flock(fd, operation);
            };
        {
            // The inner scope ends the object's life before the check at the bottom, which needs
            // the lock to be free again.
            const fl::LockedFile got =
                fl::lock_by_name(AT_FDCWD, file.c_str(), flags, 0644, calls, expected ? &*expected : nullptr);
            QCOMPARE(int(got.state()), state);
            QCOMPARE(got.error(), error);
            // Every state but failed leaves an open descriptor, even held, replaced and
            // not_a_file.
            QCOMPARE(got.fd() >= 0, state != int(State::failed));
            if (state == int(State::locked)) {
                // Held: another open file of it cannot lock it.
                const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                QVERIFY(other >= 0);
                QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), -1);
                ::close(other);
            }
        }
        if (holder >= 0)
            ::close(holder);
        // Gone with the object: the lock is free again.
        if (state == int(State::locked)) {
            const int again = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            QVERIFY(again >= 0);
            QCOMPARE(::flock(again, LOCK_EX | LOCK_NB), 0);
            ::close(again);
        }
    }
};

QTEST_GUILESS_MAIN(TestFileLock)
#include "test_file_lock.moc"
