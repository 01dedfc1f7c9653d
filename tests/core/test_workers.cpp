#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/workers.h"

namespace workers = core::workers;
using namespace std::chrono_literals;

namespace {

// Waits on the calling thread (a worker of the line, or its caller in a
// take) until `ready` holds, at most `limit`.
template <class F> bool wait_until(F ready, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

class TestWorkers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Results come in the order the tasks were given, on the caller's thread,
    // though the first task ends last; each task sees a thread index of its line.
    void results_are_taken_in_order_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::newRow("no thread") << 0u;
        QTest::newRow("one thread") << 1u;
        QTest::newRow("four threads") << 4u;
    }

    void results_are_taken_in_order()
    {
        QFETCH(unsigned, threads);
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<int> taken;
        bool on_caller = true;
        std::atomic<int> done{0};
        std::atomic<bool> index_ok{true};
        workers::Ordered<int> line(threads, 4, nullptr, [&](int value) {
            on_caller = on_caller && std::this_thread::get_id() == caller;
            taken.push_back(value);
        });
        const unsigned started = line.threads();
        QCOMPARE(started, threads);
        for (int i = 0; i < 20; ++i) {
            QVERIFY(line.push([&, i](unsigned thread) {
                if (thread >= std::max(1u, started))
                    index_ok = false;
                // With threads to spare the first task waits for the next three.
                if (i == 0 && started >= 4)
                    wait_until([&] { return done.load() >= 3; });
                ++done;
                return i * i;
            }));
        }
        QVERIFY(line.finish());
        std::vector<int> expected;
        for (int i = 0; i < 20; ++i)
            expected.push_back(i * i);
        QCOMPARE(taken, expected);
        QVERIFY(on_caller);
        QVERIFY(index_ok);
    }

    // Without a thread each task runs as it is given and is taken at once.
    void without_threads_each_task_is_taken_as_it_is_given()
    {
        std::vector<std::string> steps;
        workers::Ordered<int> line(0, 4, nullptr, [&](int i) { steps.push_back("take " + std::to_string(i)); });
        for (int i = 0; i < 3; ++i)
            QVERIFY(line.push([&, i](unsigned) {
                steps.push_back("run " + std::to_string(i));
                return i;
            }));
        QVERIFY(line.finish());
        QCOMPARE(steps, (std::vector<std::string>{"run 0", "take 0", "run 1", "take 1", "run 2", "take 2"}));
    }

    // The caller is held while `ahead` tasks wait given and not taken: while
    // result k is taken, at most k + 1 + `ahead` tasks have begun.
    void the_look_ahead_is_bounded()
    {
        constexpr int AHEAD = 3;
        std::atomic<int> given{0};
        std::atomic<int> begun{0};
        std::vector<int> begun_at_take;
        bool first_waited = false;
        bool all_begun = false;
        workers::Ordered<int> line(4, AHEAD, nullptr, [&](int) {
            // The threads are free by now: every task given begins, so one
            // given beyond the bound would show.
            if (begun_at_take.empty())
                all_begun = wait_until([&] { return begun.load() == given.load(); });
            begun_at_take.push_back(begun.load());
        });
        QCOMPARE(line.threads(), 4u);
        // The first task ends only once the bound's worth of later ones began,
        // so nothing is taken before the line is full, however fast the
        // threads or slow this one.
        for (int i = 0; i < 12; ++i) {
            ++given;
            QVERIFY(line.push([&, i](unsigned) {
                const int mine = ++begun;
                if (i == 0)
                    first_waited = wait_until([&] { return begun.load() >= AHEAD + 1; });
                return mine;
            }));
        }
        QVERIFY(line.finish());
        QVERIFY(first_waited);
        QVERIFY(all_begun);
        QCOMPARE(begun_at_take.size(), std::size_t(12));
        QCOMPARE(begun_at_take.front(), AHEAD + 1);
        for (int k = 0; k < 12; ++k)
            QVERIFY2(begun_at_take[static_cast<std::size_t>(k)] <= k + 1 + AHEAD, qPrintable(QString::number(k)));
    }

    // A stop raised while a result is taken: nothing more is taken, the calls
    // say so, and tasks not begun are left out.
    void a_stop_ends_the_taking()
    {
        std::atomic_bool stop{false};
        std::atomic<int> ran{0};
        std::vector<int> taken;
        workers::Ordered<int> line(2, 2, &stop, [&](int i) {
            taken.push_back(i);
            if (i == 2)
                stop = true;
        });
        bool going = true;
        int i = 0;
        for (; going && i < 50; ++i)
            going = line.push([&, i](unsigned) {
                ++ran;
                return i;
            });
        QVERIFY(!going);
        QVERIFY(!line.finish());
        line.stop();
        QCOMPARE(taken, (std::vector<int>{0, 1, 2}));
        QVERIFY2(ran.load() <= 2 + 1 + 2 + 1, "tasks were begun after the stop");
        QVERIFY(i < 50);
    }

    // A task's exception reaches the caller at its turn, after the results
    // before it; the line then ends cleanly.
    void an_exception_in_one_task_comes_at_its_turn_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::newRow("no thread") << 0u;
        QTest::newRow("three threads") << 3u;
    }

    void an_exception_in_one_task_comes_at_its_turn()
    {
        QFETCH(unsigned, threads);
        std::vector<int> taken;
        QString caught;
        try {
            workers::Ordered<int> line(threads, 4, nullptr, [&](int i) { taken.push_back(i); });
            for (int i = 0; i < 10; ++i)
                QVERIFY(line.push([i](unsigned) -> int {
                    if (i == 3)
                        throw std::runtime_error("кадр 3 не прочитан");
                    return i;
                }));
            QVERIFY(line.finish());
        } catch (const std::runtime_error& e) {
            caught = QString::fromUtf8(e.what());
        }
        QCOMPARE(caught, QStringLiteral("кадр 3 не прочитан"));
        QCOMPARE(taken, (std::vector<int>{0, 1, 2}));
    }
};

QTEST_GUILESS_MAIN(TestWorkers)
#include "test_workers.moc"
