#pragma once

#include <chrono>

#include <QString>

// The rounds of a test that starts threads or processes together (a latch)
// many times: `most` of them, or fewer when `budget` runs out first, so that
// a slow or busy machine ends the test in time. The first round always runs.
//
//     for (LatchRounds rounds(2000, std::chrono::seconds(15)); rounds.next();)
//         ...
class LatchRounds final {
public:
    LatchRounds(int most, std::chrono::steady_clock::duration budget)
        : _most(most), _until(std::chrono::steady_clock::now() + budget)
    {}

    // True while another round is to run; counts it.
    bool next()
    {
        if (_done >= _most || (_done > 0 && std::chrono::steady_clock::now() >= _until))
            return false;
        ++_done;
        return true;
    }
    // The rounds begun so far; the one running is done() - 1.
    int done() const { return _done; }
    int most() const { return _most; }
    // "N rounds" or "N of M rounds (the time ran out)", for a test's message.
    QString summary() const
    {
        return _done < _most ? QStringLiteral("%1 of %2 rounds (the time ran out)").arg(_done).arg(_most)
                             : QStringLiteral("%1 rounds").arg(_done);
    }

private:
    int _most;
    int _done = 0;
    std::chrono::steady_clock::time_point _until;
};
