/*
 * Runs work on the job pools and checks what comes back to the object that asked for it. An
 * outcome travels from the pool thread through the event loop of the receiver's thread into the
 * callback as a jobs::Result, so the cases wait with QTRY macros, which keep events moving. Flags
 * shared with the work are atomics, while variables touched just by callbacks are plain, because
 * those run on the test's own thread. The shutdown case is declared last, and Qt Test runs slots
 * in that order, so the other cases have finished with the pools by then.
 */
#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ui/jobs.h"

using namespace ui;

class TestJobs final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void result_and_error_reach_the_receiver_thread()
    {
        QObject receiver;
        std::optional<int> got;
        QThread* done_thread = nullptr;
        jobs::run(
            &receiver, jobs::Pool::disk, [](const jobs::Context&) { return 41 + 1; },
            [&](jobs::Result<int> r) {
                // Noted inside the callback and compared with the test's thread below: the work
                // may run anywhere, the callback has to come back here.
                done_thread = QThread::currentThread();
                got = r.value();
            });
        QTRY_VERIFY(got.has_value());
        QCOMPARE(*got, 42);
        QCOMPARE(done_thread, QThread::currentThread());

        QString error;
        // Starts as true so that the check below proves the callback stored a failure.
        bool ok = true;
        jobs::run(
            &receiver, jobs::Pool::network, [](const jobs::Context&) -> int { throw std::runtime_error("Нет связи"); },
            [&](jobs::Result<int> r) {
                ok = r.ok();
                error = r.error_text();
            });
        QTRY_COMPARE(error, QString("Нет связи"));
        QVERIFY(!ok);
    }

    void results_made_on_the_pools_arrive_whole()
    {
        // Many jobs ending together; each result's heap data is made on a
        // pool thread and read on this one.
        QObject receiver;
        constexpr int JOBS = 64;
        int arrived = 0;
        int whole = 0;
        for (int j = 0; j < JOBS; ++j) {
            jobs::run(
                &receiver, jobs::Pool::images,
                [j](const jobs::Context&) {
                    std::vector<std::string> names;
                    for (int i = 0; i < 200; ++i)
                        names.push_back("снимок " + std::to_string(j) + "/" + std::to_string(i));
                    return names;
                },
                [&, j](jobs::Result<std::vector<std::string>> r) {
                    ++arrived;
                    // For job 5 the last name has to end in "5/199". Size and last element
                    // together show a list that was cut short or mixed up with another job's.
                    if (r.ok() && r.value().size() == 200 && r.value().back() == "снимок " + std::to_string(j) + "/199")
                        ++whole;
                });
        }
        QTRY_COMPARE(arrived, JOBS);
        QCOMPARE(whole, JOBS);
    }

    void a_job_is_over_once_its_result_arrives()
    {
        // The job's thread is held right after it handed its outcome over, as
        // a busy machine may hold it: inside `done` the job already reads as
        // over, so a receiver that asks whether its work runs gets the truth.
        static std::atomic<bool> delivered{false};
        // A static is initialised once per process, so it is reset here. Being static also lets
        // the hook below use it without a capture.
        delivered = false;
        // The hook spins until the callback has run. Its limit of 10 seconds releases the pool
        // thread should the outcome fail to arrive.
        jobs::detail::after_hand_over_for_tests = [] {
            QDeadlineTimer limit(10000);
            while (!delivered.load() && !limit.hasExpired())
                std::this_thread::yield();
        };
        QObject receiver;
        bool running_in_done = true;
        // The handle exists before the job starts, so the callback can hold a copy of the pointer.
        // The callback needs this thread's event loop, which turns again in the wait below, and by
        // then the handle has been assigned.
        auto job = std::make_shared<jobs::Job>();
        *job = jobs::run(
            &receiver, jobs::Pool::network, [](const jobs::Context&) { return 1; },
            [&, job](jobs::Result<int>) {
                running_in_done = job->running();
                delivered = true;
            });
        // Both waits allow 20 seconds, longer than the hook's 10, so a held thread is let go
        // before the test gives up.
        QTRY_VERIFY_WITH_TIMEOUT(delivered.load(), 20000);
        QVERIFY(job->wait(20000));
        jobs::detail::after_hand_over_for_tests = nullptr;
        QVERIFY(!running_in_done);
        QVERIFY(!job->running());
    }

    void void_work_reports_completion()
    {
        QObject receiver;
        bool done = false;
        jobs::run(
            &receiver, jobs::Pool::disk, [](const jobs::Context&) {},
            [&](jobs::Result<jobs::Void> r) { done = r.ok(); });
        QTRY_VERIFY(done);
        // The watcher goes once it has delivered.
        QTRY_COMPARE(receiver.findChildren<jobs::Watcher*>().size(), qsizetype(0));
    }

    void cancelled_or_orphaned_jobs_never_call_back()
    {
        std::atomic_bool release{false};
        std::atomic_bool saw_cancel{false};
        std::atomic_bool started{false};
        bool called = false;
        // The work reports its start, is held until the test lets it go and then reads the cancel
        // flag. The test thus decides what happens before that reading.
        auto work = [&](const jobs::Context& ctx) {
            started = true;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            saw_cancel = ctx.cancelled();
            return 1;
        };
        {
            QObject receiver;
            jobs::Job job = jobs::run(&receiver, jobs::Pool::disk, work, [&](jobs::Result<int>) { called = true; });
            QTRY_VERIFY(started.load());
            QVERIFY(job.running());
            // Cancelled before the release: in the other order the work could read the flag too
            // early and finish as a normal job.
            job.cancel();
            release = true;
            QVERIFY(job.wait(5000));
            QVERIFY(saw_cancel.load());
        }
        // The flags can be reused because the first job has been waited for.
        release = false;
        saw_cancel = false;
        started = false;
        jobs::Job orphan;
        {
            auto receiver = std::make_unique<QObject>();
            orphan = jobs::run(receiver.get(), jobs::Pool::disk, work, [&](jobs::Result<int>) { called = true; });
            QTRY_VERIFY(started.load());
            receiver.reset(); // the receiver goes while the work runs
        }
        release = true;
        QVERIFY(orphan.wait(5000));
        QVERIFY(saw_cancel.load());
        // Events run for a moment longer, so that a stray callback would have its chance to arrive
        // before the final check.
        QTest::qWait(20);
        QVERIFY(!called);
    }

    void progress_is_coalesced_to_the_newest()
    {
        QObject receiver;
        QList<qint64> seen;
        bool done = false;
        jobs::run(
            &receiver, jobs::Pool::disk,
            [](const jobs::Context& ctx) {
                // The reports come in a tight loop while the receiver handles them one event at a
                // time, so older values are replaced by newer ones before they are seen.
                for (int i = 1; i <= 20000; ++i)
                    ctx.progress(i, 20000, "upload");
            },
            [&](jobs::Result<jobs::Void>) { done = true; },
            [&](const jobs::Progress& p) {
                QCOMPARE(p.stage, QString("upload"));
                seen.append(p.done);
            });
        QTRY_VERIFY(done);
        QVERIFY(!seen.isEmpty());
        QVERIFY(seen.size() < 20000);
        // Skipping values is allowed, going backwards is not: 5, 900, 20000 passes and 900, 5
        // fails.
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
    }

    void shutdown_cancels_and_drains()
    {
        QObject receiver;
        std::atomic_bool ended{false};
        std::atomic_bool started{false};
        jobs::run(
            &receiver, jobs::Pool::network,
            [&](const jobs::Context& ctx) {
                started = true;
                // Nothing but a cancel ends this loop, so the flag set after it proves that
                // shutdown() cancelled the work.
                while (!ctx.cancelled())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ended = true;
            },
            [](jobs::Result<jobs::Void>) {});
        QTRY_VERIFY(started.load());
        jobs::shutdown();
        // Checked at once and without polling: shutdown() itself has to wait until the work has
        // returned.
        QVERIFY(ended.load());
    }
};

QTEST_MAIN(TestJobs)
#include "test_jobs.moc"
