#include "TestSupport.h"

#include "base/Async.h"
#include "base/Clock.h"

#include <QTimer>

using namespace vexlo;
using namespace std::chrono_literals;

class AsyncTest : public QObject {
    Q_OBJECT
private slots:
    void spawnRunsOnALaterTurnAndCanBeCancelledBeforeItStarts() {
        bool ran = false;
        bool handleStoredFirst = false;
        TaskHandle kept;
        kept = spawn([&](CancelTokenPtr token) -> QCoro::Task<> {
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
            TaskHandle::clearIfSame(slot, token);
        });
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
                throw;
            }
        });
        slot = first;
        ManualClock::drainEvents();
        TaskHandle second = spawn([](CancelTokenPtr token) -> QCoro::Task<> { co_return; });
        first.cancel();
        slot = second;
        ManualClock::drainEvents();
        QVERIFY(cancelledSeen);
        QVERIFY(slot == second);
        QCOMPARE(clock.pendingCount(), 0);
    }

    void sharedFlightDeliversOneResultOrErrorToEveryCaller() {
        ManualClock clock;
        SharedFlight<int> flight;
        int starts = 0;
        auto start = [&]() -> QCoro::Task<int> {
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

    void runRethrowsWhatTheTaskThrows() {
        auto failing = [&]() -> QCoro::Task<int> {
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
        QTRY_VERIFY_WITH_TIMEOUT(done, 2000);
    }
};

VEXLO_TEST_CLASS(AsyncTest)
#include "AsyncTest.moc"
