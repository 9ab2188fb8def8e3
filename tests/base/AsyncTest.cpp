/*
 * Exercises the coroutine tools: spawned tasks, cancel tokens, sleeping on a clock, shared flights
 * and latches. A typical test spawns tasks, lets them start with ManualClock::drainEvents, then
 * moves a ManualClock forward by hand, so the order of steps is fixed and does not hang on real
 * time. The spawned lambdas capture the test's locals by reference, so a test has to bring its
 * tasks to their end before it returns. Two tests sleep on the system clock, and one uses real
 * threads.
 */
#include "TestSupport.h"

#include "base/Async.h"
#include "base/Clock.h"

#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace vexlo;
using namespace std::chrono_literals;

namespace {

// Counts how many copies of it were made and destroyed.
struct Counted {
    // Shared by every Counted object, so a test must set both counters back to zero before it
    // relies on them.
    static inline int made = 0;
    static inline int destroyed = 0;
    int value = 1;
    Counted() { ++made; }
    // A copy and a move both count as made, since either one creates an object that needs its own
    // destruction. The two counters match only when each object made was destroyed exactly once.
    Counted(const Counted &other) : value(other.value) { ++made; }
    Counted(Counted &&other) noexcept : value(other.value) { ++made; }
    ~Counted() { ++destroyed; }
};

// Takes fn by value so that it lives in the coroutine frame across the sleep; a reference to a
// caller's temporary could dangle by the time it is called. The clock is only pointed to and must
// outlive the task.
QCoro::Task<int> callLater(std::function<int()> fn, Clock *clock) {
    co_await clock->sleep(1ms);
    co_return fn();
}

} // namespace

class AsyncTest : public QObject {
    Q_OBJECT
private slots:
    void spawnRunsOnALaterTurnAndCanBeCancelledBeforeItStarts() {
        bool ran = false;
        bool handleStoredFirst = false;
        TaskHandle kept;
        kept = spawn([&](CancelTokenPtr token) -> QCoro::Task<> {
            // The body runs on a later turn, when the assignment to kept is already done. If spawn
            // ran it at once, kept would still be empty here and the comparison would fail.
            handleStoredFirst = kept.isSameTask(token);
            ran = true;
            co_return;
        });
        QVERIFY(!ran);
        ManualClock::drainEvents();
        QVERIFY(ran);
        QVERIFY(handleStoredFirst);

        bool cancelledRan = false;
        auto handle = spawn([&](CancelTokenPtr) -> QCoro::Task<> {
            cancelledRan = true;
            co_return;
        });
        // Cancelled before the event loop had a turn, so the body must not be entered at all, not
        // even up to its first co_await.
        handle.cancel();
        ManualClock::drainEvents();
        QVERIFY(!cancelledRan);
    }

    void sleepFollowsTheManualClockAndEndsAtOnceOnCancel() {
        ManualClock clock;
        QStringList events;
        TaskHandle slot;
        slot = spawn([&](CancelTokenPtr token) -> QCoro::Task<> {
            co_await clock.sleep(1200ms, token);
            events << QStringLiteral("slept");
            // Empties slot only if it still holds the task that owns this token. A finished task
            // can thus clear its own handle without touching a newer one.
            TaskHandle::clearIfSame(slot, token);
        });
        // The task has not started yet when this is called. For the sleep to end at exactly 1199 +
        // 1 = 1200 ms, advance has to run pending events before it moves the time.
        clock.advance(1199ms);
        QVERIFY(events.isEmpty());
        clock.advance(1ms);
        QCOMPARE(events, QStringList{QStringLiteral("slept")});
        QVERIFY(!slot.isValid());

        // A cancelled task stops waiting and never clears a newer task's handle.
        bool cancelledSeen = false;
        TaskHandle first = spawn([&](CancelTokenPtr token) -> QCoro::Task<> {
            try {
                co_await clock.sleep(900ms, token);
            } catch (const CancelledError &) {
                cancelledSeen = true;
                TaskHandle::clearIfSame(slot, token);
                // Cancellation reaches the task as an exception out of co_await. It is thrown on
                // after the cleanup so that the task still ends as cancelled.
                throw;
            }
        });
        slot = first;
        // Lets the first task reach its sleep. Without this turn the cancel would stop it before
        // it started, and the catch block would never run.
        ManualClock::drainEvents();
        TaskHandle second = spawn([](CancelTokenPtr token) -> QCoro::Task<> { co_return; });
        first.cancel();
        // Whether the catch block runs inside cancel() or on a later turn, slot must end up as
        // second: it is either cleared while it still holds first, or left alone because it
        // already holds second.
        slot = second;
        ManualClock::drainEvents();
        QVERIFY(cancelledSeen);
        QVERIFY(slot == second);
        // A cancelled sleep must also take its entry out of the clock, not leave it waiting for
        // the 900 ms to pass.
        QCOMPARE(clock.pendingCount(), 0);
    }

    void sharedFlightDeliversOneResultOrErrorToEveryCaller() {
        ManualClock clock;
        SharedFlight<int> flight;
        int starts = 0;
        auto start = [&]() -> QCoro::Task<int> {
            // Counts how often the work really begins. Three callers join while the 10 ms sleep is
            // pending, so it has to stay at 1 although each caller receives 42.
            ++starts;
            co_await clock.sleep(10ms);
            co_return 42;
        };
        QList<int> results;
        for (int i = 0; i < 3; ++i) {
            spawn([&](CancelTokenPtr) -> QCoro::Task<> { results << co_await flight.run(start); });
        }
        ManualClock::drainEvents();
        QVERIFY(flight.isRunning());
        clock.advance(10ms);
        QCOMPARE(starts, 1);
        QCOMPARE(results, (QList<int>{42, 42, 42}));
        // A finished flight holds no old result: the next run() starts its work afresh. The later
        // parts of this test rely on that, including after a flight that ended in an error.
        QVERIFY(!flight.isRunning());

        auto failing = [&]() -> QCoro::Task<int> {
            co_await clock.sleep(5ms);
            throw MessageError(QStringLiteral("load failed"));
        };
        QStringList errors;
        for (int i = 0; i < 2; ++i) {
            spawn([&](CancelTokenPtr) -> QCoro::Task<> {
                try {
                    co_await flight.run(failing);
                } catch (const MessageError &e) {
                    errors << e.description();
                }
            });
        }
        ManualClock::drainEvents();
        clock.advance(5ms);
        QCOMPARE(errors, (QStringList{QStringLiteral("load failed"), QStringLiteral("load failed")}));

        // A waiter's own cancellation stops only its wait.
        bool waiterCancelled = false;
        int value = 0;
        auto waiterToken = makeCancelToken();
        spawn([&](CancelTokenPtr) -> QCoro::Task<> {
            try {
                // The token passed to run() belongs to this wait alone. This caller is spawned
                // first, yet cancelling it must not stop the shared work, so the second caller
                // still gets 42 once 10 ms have passed.
                co_await flight.run(start, waiterToken);
            } catch (const CancelledError &) {
                waiterCancelled = true;
            }
        });
        spawn([&](CancelTokenPtr) -> QCoro::Task<> { value = co_await flight.run(start); });
        ManualClock::drainEvents();
        waiterToken->cancel();
        ManualClock::drainEvents();
        QVERIFY(waiterCancelled);
        clock.advance(10ms);
        QCOMPARE(value, 42);
    }

    void aLatchWakesEveryWaiter() {
        Latch latch;
        QStringList woke;
        for (const QString name : {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}) {
            // The name is captured by value because the loop variable is gone when the body runs
            // on a later turn. The latch and the list outlive the loop and can be captured by
            // reference.
            spawn([&, name](CancelTokenPtr) -> QCoro::Task<> {
                co_await latch;
                woke << name;
            });
        }
        ManualClock::drainEvents();
        QVERIFY(woke.isEmpty());
        latch.fire();
        QVERIFY(woke.isEmpty()); // resumed on a later turn, never inside fire()
        ManualClock::drainEvents();
        // Waiters are resumed in the order in which they began to wait.
        QCOMPARE(woke, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));

        // Waiting on a fired latch goes straight through.
        bool after = false;
        spawn([&](CancelTokenPtr) -> QCoro::Task<> {
            co_await latch;
            after = true;
        });
        ManualClock::drainEvents();
        QVERIFY(after);
    }

    void workerThreadsReadTheCancelFlagSafely() {
        // Workers poll the flag (as the engine does between tokens) and
        // register and drop callbacks while the GUI thread cancels.
        auto token = makeCancelToken();
        // Atomic because several threads can add to these counters at the same moment.
        std::atomic<int> stopped{0};
        std::atomic<int> callbacks{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) {
            workers.emplace_back([&] {
                while (!token->isCancelled()) {
                    // The registration goes out of scope at the end of each pass, so callbacks are
                    // added and removed over and over while the cancel arrives.
                    auto registration = CancelToken::onCancel(token, [&] { ++callbacks; });
                    std::this_thread::yield();
                }
                try {
                    token->throwIfCancelled();
                } catch (const CancelledError &) {
                    ++stopped;
                }
            });
        }
        std::this_thread::sleep_for(5ms);
        token->cancel();
        // All workers are joined before the first check. A failing check returns from the
        // function, and destroying a std::thread that is still joinable ends the whole program.
        for (auto &worker : workers)
            worker.join();
        // A worker leaves its loop only once the flag is set, so throwIfCancelled must then throw
        // in each one: four workers give 4.
        QCOMPARE(stopped.load(), 4);
        // A callback registered after the cancel runs at once, on the registering thread.
        bool late = false;
        auto registration = CancelToken::onCancel(token, [&] { late = true; });
        QVERIFY(late);
    }

    void aTaskIsNamedBeforeItIsAwaited() {
        // The rule of base/Async.h. Here a lambda holding a Counted becomes the
        // std::function argument of a coroutine. Written as
        //     co_await callLater([copy] { ... }, &clock);
        // g++ 12 destroys that temporary twice: one destruction more than
        // copies made (and, since std::function keeps this capture on the
        // heap, a double free). Named first, every copy is destroyed once.
        ManualClock clock;
        Counted::made = Counted::destroyed = 0;
        int result = 0;
        spawn([&](CancelTokenPtr) -> QCoro::Task<> {
            Counted held;
            held.value = 41;
            // The lambda holds its own copy of held, so value 41 gives 41 + 1 = 42 after the
            // sleep. That copy is copied or moved again on its way into the coroutine, and each of
            // those objects is counted.
            auto task = callLater([held] { return held.value + 1; }, &clock);
            result = co_await std::move(task);
        });
        ManualClock::drainEvents();
        clock.advance(1ms);
        // Gives resumed tasks another turn to finish and let go of their copies before the counts
        // are compared.
        ManualClock::drainEvents();
        QCOMPARE(result, 42);
        QCOMPARE(Counted::destroyed, Counted::made);
    }

    void runRethrowsWhatTheTaskThrows() {
        auto failing = [&]() -> QCoro::Task<int> {
            // Uses the system clock because test::run waits for the task itself, which leaves
            // nobody to move a manual clock forward.
            co_await Clock::system().sleep(1ms);
            throw MessageError(QStringLiteral("boom"));
        };
        QVERIFY_THROWS_EXCEPTION(MessageError, test::run(failing()));
        auto fine = []() -> QCoro::Task<int> { co_return 7; };
        QCOMPARE(test::run(fine()), 7);
    }

    void systemClockSleepsForReal() {
        auto token = makeCancelToken();
        bool done = false;
        spawn([&](CancelTokenPtr) -> QCoro::Task<> {
            co_await Clock::system().sleep(5ms, token);
            done = true;
        });
        // Keeps the event loop running until done is set. The limit of 2000 ms is far above the 5
        // ms sleep so that a busy machine does not fail the test.
        QTRY_VERIFY_WITH_TIMEOUT(done, 2000);
    }
};

VEXLO_TEST_CLASS(AsyncTest)
#include "AsyncTest.moc"
