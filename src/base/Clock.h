#pragma once

// Time for everything that waits: real time in the application, stepped time in
// tests (ManualClock), so the required delays are tested without waiting.

#include "base/Async.h"

#include <QDateTime>

#include <chrono>
#include <functional>
#include <map>

namespace vexlo {

class Clock {
public:
    using TimerId = quint64;

    virtual ~Clock() = default;
    // Wall-clock time.
    virtual QDateTime now() const = 0;
    // Monotonic milliseconds, for durations.
    virtual qint64 monotonicMs() const = 0;
    // Runs fn once after the delay, on the GUI thread. The id cancels it.
    virtual TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    virtual void cancelScheduled(TimerId id) = 0;

    // Suspends for the delay. Cancelling the token ends the wait at once with
    // CancelledError.
    QCoro::Task<> sleep(std::chrono::milliseconds delay, CancelTokenPtr token = {});

    // The process-wide real clock.
    static Clock &system();
};

class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;
    QDateTime now() const override;
    qint64 monotonicMs() const override;
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void cancelScheduled(TimerId id) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// A clock that moves only when told. advance() fires every due timer in order
// of due time, letting queued events (resumed tasks) run after each.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));
    QDateTime now() const override;
    qint64 monotonicMs() const override { return m_elapsedMs; }
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void cancelScheduled(TimerId id) override;

    void advance(std::chrono::milliseconds by);
    void setNow(const QDateTime &now);
    int pendingCount() const { return int(m_timers.size()); }

    // Runs queued events until none are left (a few rounds).
    static void drainEvents();

private:
    QDateTime m_start;
    qint64 m_elapsedMs = 0;
    TimerId m_nextId = 1;
    // (due, id) -> callback; ids keep the order of timers due at the same time.
    std::map<std::pair<qint64, TimerId>, std::function<void()>> m_timers;
};

} // namespace vexlo
