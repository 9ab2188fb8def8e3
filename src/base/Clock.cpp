/*
 * Implements waiting on top of one-shot timers, once with Qt timers and once with a map that is
 * stepped by hand. sleep() is written against schedule() and cancelScheduled() alone, so the same
 * coroutine code runs on both clocks. In both, a timer leaves the table before its callback runs,
 * so cancelling an id that has already fired does nothing.
 */
#include "base/Clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <unordered_map>

namespace vexlo {

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay, CancelTokenPtr token) {
    checkCancelled(token);
    Latch latch;
    const TimerId id = schedule(delay, [latch] { latch.fire(); });
    // Two events can end the wait, the timer or the token. The cancel path has to fire the latch
    // itself, because the timer it just removed no longer will.
    auto registration = CancelToken::onCancel(token, [this, id, latch] {
        cancelScheduled(id);
        latch.fire();
    });
    co_await latch;
    // The latch does not say who fired it; this second check turns a cancelled wait into an
    // exception.
    checkCancelled(token);
}

Clock &Clock::system() {
    static SystemClock clock;
    return clock;
}

struct SystemClock::Private {
    QElapsedTimer elapsed;
    TimerId nextId = 1;
    std::unordered_map<TimerId, QTimer *> timers;
};

SystemClock::SystemClock() : d(std::make_unique<Private>()) { d->elapsed.start(); }

SystemClock::~SystemClock() {
    // Timers still pending are dropped without running their callbacks.
    for (auto &[id, timer] : d->timers)
        delete timer;
}

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

qint64 SystemClock::monotonicMs() const { return d->elapsed.elapsed(); }

Clock::TimerId SystemClock::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    const TimerId id = d->nextId++;
    auto *timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, fn = std::move(fn)] {
        auto it = d->timers.find(id);
        if (it == d->timers.end())
            return;
        // The timer is still emitting timeout and owns this lambda, so it is deleted later, from
        // the event loop. Erasing the entry before fn() lets fn schedule or cancel timers freely.
        it->second->deleteLater();
        d->timers.erase(it);
        fn();
    });
    d->timers.emplace(id, timer);
    timer->start(int(std::max<qint64>(0, delay.count())));
    return id;
}

void SystemClock::cancelScheduled(TimerId id) {
    auto it = d->timers.find(id);
    if (it == d->timers.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    d->timers.erase(it);
}

ManualClock::ManualClock(QDateTime start) : m_start(std::move(start)) {}

QDateTime ManualClock::now() const { return m_start.addMSecs(m_elapsedMs); }

Clock::TimerId ManualClock::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    const TimerId id = m_nextId++;
    // A negative delay counts as 0. With 100 ms elapsed and a delay of 50, timer 7 gets the key
    // (150, 7).
    m_timers.emplace(std::make_pair(m_elapsedMs + std::max<qint64>(0, delay.count()), id), std::move(fn));
    return id;
}

void ManualClock::cancelScheduled(TimerId id) {
    // The map is sorted by due time, so finding an id takes a scan.
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->first.second == id) {
            m_timers.erase(it);
            return;
        }
    }
}

void ManualClock::drainEvents() {
    // The fixed number of rounds ends the loop even if handlers keep posting new events.
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void ManualClock::advance(std::chrono::milliseconds by) {
    const qint64 target = m_elapsedMs + by.count();
    // Tasks already queued run first, so the timers they schedule count in this step.
    drainEvents();
    while (!m_timers.empty() && m_timers.begin()->first.first <= target) {
        // Taken out before the call, since the callback may change m_timers. With timers due at
        // 100 and 250, advance(200) from 0 fires the first with the clock at 100; if that
        // schedules another 50 ms ahead, it is due at 150 and fires too. The clock ends at 200.
        auto node = m_timers.extract(m_timers.begin());
        m_elapsedMs = std::max(m_elapsedMs, node.key().first);
        node.mapped()();
        drainEvents();
    }
    m_elapsedMs = target;
    drainEvents();
}

// Shifts the start instead of the elapsed time, so the wall clock jumps while monotonicMs() and
// pending timers stay put.
void ManualClock::setNow(const QDateTime &now) { m_start = now.addMSecs(-m_elapsedMs); }

} // namespace vexlo
