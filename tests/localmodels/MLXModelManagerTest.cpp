/*
 * Checks the life of a loaded model in MLXModelManager: warming, sharing and replacing loads, and
 * unloading when idle, under memory pressure or before sleep. The scripted runtime keeps each load
 * pending until the test completes it by index, which lets a test act while a load is in flight. A
 * manual clock drives the idle checks, so their times can be worked out exactly. State changes are
 * recorded as text in one list, which lets a test compare their order as well as their values.
 */
#include "TestSupport.h"

#include "LocalModelsTestSupport.h"
#include "ScriptedRuntime.h"
#include "base/Clock.h"
#include "base/Preferences.h"
#include "generation/GenerationTypes.h"
#include "localmodels/MLXModelManager.h"

#include <QTemporaryDir>

#include <thread>

using namespace vexlo;
using namespace std::chrono_literals;
using test::descriptionOf;
using test::holds;
using test::ScriptedRuntime;
using test::startWarm;

namespace {

const QString kModelA = QStringLiteral("mlx-community/SmolLM3-3B-4bit");
const QString kModelB = QStringLiteral("mlx-community/gemma-3-1b-it-qat-4bit");

// Turns a state into text that can be compared as a whole. Progress is printed in its short form,
// so 0 gives "loading 0" and a quarter gives "loading 0.25".
QString describe(const ModelLoadState &s) {
    switch (s.kind) {
    case ModelLoadState::Kind::idle: return QStringLiteral("idle");
    case ModelLoadState::Kind::loading: return QStringLiteral("loading %1").arg(s.progress);
    case ModelLoadState::Kind::ready: return QStringLiteral("ready ") + s.modelID;
    case ModelLoadState::Kind::failed: return QStringLiteral("failed ") + s.errorDescription;
    }
    // Reached only for a value outside the enumeration. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a newly added kind.
    return {};
}

} // namespace

class MLXModelManagerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<ManualClock> clock;
    std::shared_ptr<ScriptedRuntime> runtime;
    std::unique_ptr<test::FakeMemoryPressure> pressure;
    std::unique_ptr<test::FakeSleep> sleep;
    // Declared after the objects it holds plain pointers to, so that it is destroyed before them.
    std::unique_ptr<MLXModelManager> manager;
    QStringList published;

    void makeManager() {
        manager = std::make_unique<MLXModelManager>(runtime, preferences.get(), *clock, pressure.get(), sleep.get());
        // The state is read when the signal arrives, so each entry is what a listener would see at
        // that moment. The connection is made after construction and records nothing from the
        // constructor.
        connect(manager.get(), &ModelManaging::loadStateChanged, this,
                [this] { published.append(describe(manager->loadState())); });
    }

    // Loads id to ready with a load that completes at once.
    void loadReady(const QString &id) {
        // Applies to this load only; it is switched back at the end so that later loads wait for
        // succeed() or fail() again.
        runtime->completeAtOnce = true;
        auto warm = startWarm(*manager, id);
        QTRY_VERIFY(warm->done);
        QVERIFY(!warm->error);
        QVERIFY(manager->loadState().isReady(id));
        runtime->completeAtOnce = false;
    }

private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        preferences = std::make_unique<Preferences>(dir->filePath("prefs.ini"));
        clock = std::make_unique<ManualClock>();
        runtime = std::make_shared<ScriptedRuntime>();
        pressure = std::make_unique<test::FakeMemoryPressure>();
        sleep = std::make_unique<test::FakeSleep>();
        // Qt Test uses one fixture object for all tests, so entries from the previous test would
        // otherwise still be in the list.
        published.clear();
        makeManager();
    }
    void cleanup() {
        // The manager must go before init() replaces the preferences, clock, pressure and sleep
        // objects it points to.
        manager.reset();
        ManualClock::drainEvents();
    }

    void loadsThroughTheCacheOnlyWithTheModelsConfiguration() {
        auto warm = startWarm(*manager, kModelA);
        // Checked without waiting: the state changes to loading within the warm call itself,
        // before the runtime is known to have received the load.
        QCOMPARE(describe(manager->loadState()), QStringLiteral("loading 0"));
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        const auto &load = *runtime->loads.front();
        QCOMPARE(load.configuration.id, kModelA);
        QCOMPARE(load.configuration.revision, QStringLiteral("main"));
        QVERIFY(!load.configuration.tokenizerSource);
        QVERIFY(load.configuration.defaultPrompt.isEmpty());
        QVERIFY(load.configuration.extraEOSTokens.isEmpty());
        QVERIFY(!load.useLatest);
        QVERIFY(load.downloader.upstream);
        QVERIFY(load.downloader.localOnly); // never downloads behind the user's back
        runtime->succeed(0);
        QTRY_VERIFY(warm->done);
        QVERIFY(!warm->error);
        // Exactly two changes are published: a load without progress reports goes straight from 0
        // to ready.
        QCOMPARE(published, (QStringList{"loading 0", "ready " + kModelA}));
        QCOMPARE(manager->container()->modelID(), kModelA);
    }

    void aModelMissingFromTheCacheFailsAsNotDownloaded() {
        auto warm = startWarm(*manager, kModelA);
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        // This is how a cache-only lookup fails. The manager translates it into an error that
        // names the model, so a caller can tell a missing download from a damaged model.
        runtime->fail(0, std::make_exception_ptr(hub::HubError(hub::HubError::Kind::NotCached, "not cached")));
        QTRY_VERIFY(warm->done);
        QVERIFY(holds<GenerationProviderError>(warm->error));
        try {
            // The holds() check above has already shown that there is an error to rethrow; passing
            // a null pointer here would be undefined behaviour.
            std::rethrow_exception(warm->error);
        } catch (const GenerationProviderError &e) {
            QCOMPARE(e.kind(), GenerationProviderError::Case::localModelNotDownloaded);
            QCOMPARE(e.modelID(), kModelA);
        }
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::failed);
    }

    void twoWarmsOfOneModelShareOneLoad_data() {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("success") << true;
        QTest::newRow("failure") << false;
    }
    // The second warm arrives while the first load is pending and must join it. Both callers then
    // get the outcome of that one load, whether it succeeds or fails.
    void twoWarmsOfOneModelShareOneLoad() {
        QFETCH(bool, succeeds);
        auto first = startWarm(*manager, kModelA);
        auto second = startWarm(*manager, kModelA);
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        if (succeeds)
            runtime->succeed(0);
        else
            runtime->fail(0, std::make_exception_ptr(MessageError("The weights are damaged.")));
        QTRY_VERIFY(first->done && second->done);
        QCOMPARE(runtime->loads.size(), size_t(1));
        if (succeeds) {
            QVERIFY(!first->error && !second->error);
            QVERIFY(manager->isLoaded(kModelA));
        } else {
            // The runtime's error reaches both callers with its own sentence. Naming the model in
            // a load failure is left to the provider.
            QCOMPARE(descriptionOf(first->error), QStringLiteral("The weights are damaged."));
            QCOMPARE(descriptionOf(second->error), QStringLiteral("The weights are damaged."));
            QCOMPARE(describe(manager->loadState()), QStringLiteral("failed The weights are damaged."));
            QVERIFY(!manager->container());
            QVERIFY(!manager->loadedModelID());
            // Nothing is retried; the next warm starts a new load.
            auto again = startWarm(*manager, kModelA);
            QTRY_COMPARE(runtime->loads.size(), size_t(2));
            runtime->succeed(1);
            QTRY_VERIFY(again->done);
            QVERIFY(!again->error);
        }
    }

    void aWarmOfTheReadyModelPublishesReadyAgainAndKeepsLastUse() {
        // With 90 s the two readings differ at the 120 s check: counted from the load the model
        // has been idle for 120 s and goes, counted from the second warm it would be 70 s and
        // stay. The check at 60 s is too early in either case.
        preferences->setValue(MLXModelManager::kKeepAliveKey, 90);
        loadReady(kModelA); // at 0 s
        clock->advance(50s);
        published.clear();
        auto warm = startWarm(*manager, kModelA);
        QTRY_VERIFY(warm->done);
        QVERIFY(!warm->error);
        QCOMPARE(published, QStringList{"ready " + kModelA});
        QCOMPARE(runtime->loads.size(), size_t(1));
        // Idle since the load, not since the second warm: the 120 s check unloads.
        clock->advance(70s);
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::idle);
    }

    void aWarmOfAnotherModelReplacesTheReadyOne() {
        loadReady(kModelA);
        published.clear();
        auto warm = startWarm(*manager, kModelB);
        // No event loop runs between the warm and this check, so the old model must be dropped and
        // the new load announced within the call.
        QCOMPARE(published, (QStringList{"idle", "loading 0"}));
        QVERIFY(!manager->container()); // dropped before the new load runs
        QTRY_COMPARE(runtime->loads.size(), size_t(2));
        // Progress comes from the runtime's own threads.
        std::thread reporter([progress = runtime->loads[1]->progress] {
            progress(0.25);
            progress(0.5);
        });
        reporter.join();
        // The reports come from another thread and need the event loop to arrive. Waiting for all
        // four entries before the load succeeds keeps "ready" from overtaking them.
        QTRY_COMPARE(published.size(), 4);
        runtime->succeed(1);
        QTRY_VERIFY(warm->done);
        QCOMPARE(published, (QStringList{"idle", "loading 0", "loading 0.25", "loading 0.5", "ready " + kModelB}));
    }

    // A load replaced by a newer one never writes over the newer one's state.
    void aReplacedLoadNeverWritesOverTheNewerLoad_data() {
        QTest::addColumn<QString>("outcome");
        QTest::newRow("replaced load completes anyway") << "success";
        QTest::newRow("replaced load fails") << "failure";
        QTest::newRow("replaced load stops on its cancel") << "cancel";
    }
    void aReplacedLoadNeverWritesOverTheNewerLoad() {
        QFETCH(QString, outcome);
        // With this set, the replaced load stays pending after its cancel, so the test can still
        // complete or fail it late. In the cancel row it ends by itself.
        runtime->ignoreCancel = outcome != "cancel";
        auto warmA = startWarm(*manager, kModelA);
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        auto progressA = runtime->loads[0]->progress;
        auto warmB = startWarm(*manager, kModelB);
        QTRY_COMPARE(runtime->loads.size(), size_t(2));
        QVERIFY(runtime->loads[0]->token->isCancelled());

        if (outcome == "success")
            runtime->succeed(0);
        else if (outcome == "failure")
            runtime->fail(0, std::make_exception_ptr(MessageError("late failure")));
        progressA(0.9); // a late report of the replaced load
        QTRY_VERIFY(warmA->done);
        // An unchanged state cannot be waited for, so pending events are run first; otherwise the
        // check could pass before a late report had its chance to do harm.
        ManualClock::drainEvents();
        QCOMPARE(describe(manager->loadState()), QStringLiteral("loading 0"));
        // The id already names the newer model while it is loading, although the container stays
        // null until the load is ready.
        QCOMPARE(manager->loadedModelID(), std::optional<QString>(kModelB));
        QVERIFY(!manager->container());
        // A late failure keeps its own error, but a late success is reported as cancelled: the
        // model it loaded is no longer wanted and must not be handed out.
        if (outcome == "failure")
            QCOMPARE(descriptionOf(warmA->error), QStringLiteral("late failure"));
        else
            QVERIFY(holds<CancelledError>(warmA->error));

        runtime->succeed(1);
        QTRY_VERIFY(warmB->done);
        QVERIFY(!warmB->error);
        QVERIFY(manager->isLoaded(kModelB));
        QCOMPARE(manager->container()->modelID(), kModelB);
    }

    void unloadCancelsTheLoadInFlight() {
        auto warm = startWarm(*manager, kModelA);
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        manager->unload();
        QTRY_VERIFY(warm->done);
        // The waiting caller gets a cancellation, and the state returns to idle and not to failed,
        // since nothing went wrong with the model.
        QVERIFY(holds<CancelledError>(warm->error));
        QCOMPARE(describe(manager->loadState()), QStringLiteral("idle"));
        QVERIFY(!manager->loadedModelID());
    }

    void keepAliveSeconds_data() {
        QTest::addColumn<QVariant>("stored"); // invalid: absent
        QTest::addColumn<double>("seconds");
        // Only an absent value gives the default of 300 s. Text that is not a number counts as 0,
        // as negative values do, and so means no keep-alive at all.
        QTest::newRow("absent") << QVariant() << 300.0;
        QTest::newRow("number") << QVariant(45) << 45.0;
        QTest::newRow("fraction text") << QVariant("12.5") << 12.5;
        QTest::newRow("zero") << QVariant(0) << 0.0;
        QTest::newRow("negative") << QVariant(-20) << 0.0;
        QTest::newRow("not a number") << QVariant("soon") << 0.0;
    }
    void keepAliveSeconds() {
        QFETCH(QVariant, stored);
        QFETCH(double, seconds);
        // An invalid variant stands for "never stored", so the key must not be written in that
        // row.
        if (stored.isValid())
            preferences->setValue(MLXModelManager::kKeepAliveKey, stored);
        QCOMPARE(manager->keepAliveSeconds(), seconds);
    }

    // Load at 0 s, one generation ending at 30 s; the idle check runs every 60 s.
    void anIdleModelUnloadsAfterTheKeepAlive_data() {
        QTest::addColumn<QVariant>("keepAlive");
        QTest::addColumn<int>("readyUntilSeconds"); // still ready here
        QTest::addColumn<int>("idleBySeconds");     // unloaded here
        // Checks fall on whole minutes after the load, while idleness counts from 30 s. With 300
        // s, the check at 300 finds 270 s idle and leaves the model, and the one at 360 finds 330
        // s and unloads it. With 120 s, the same happens at 120 (90 s idle) and 180 (150 s).
        QTest::newRow("absent: first check 300 s after the end") << QVariant() << 300 << 360;
        QTest::newRow("120 s") << QVariant(120) << 120 << 180;
        QTest::newRow("0: right when the generation ends") << QVariant(0) << 29 << 30;
        QTest::newRow("negative is 0") << QVariant(-5) << 29 << 30;
    }
    void anIdleModelUnloadsAfterTheKeepAlive() {
        QFETCH(QVariant, keepAlive);
        QFETCH(int, readyUntilSeconds);
        QFETCH(int, idleBySeconds);
        if (keepAlive.isValid())
            preferences->setValue(MLXModelManager::kKeepAliveKey, keepAlive);
        loadReady(kModelA);
        clock->advance(1s);
        manager->beginGeneration();
        clock->advance(29s);
        QVERIFY(manager->isLoaded(kModelA)); // in use: never unloaded
        manager->endGeneration();
        QCOMPARE(manager->activeGenerations(), 0);
        // A keep-alive of 0 unloads within endGeneration() itself, so the state is checked without
        // moving the clock.
        if (idleBySeconds == 30) {
            QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::idle);
            return;
        }
        clock->advance(std::chrono::seconds(readyUntilSeconds - 30));
        QVERIFY(manager->isLoaded(kModelA));
        clock->advance(std::chrono::seconds(idleBySeconds - readyUntilSeconds));
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::idle);
    }

    void aRunningGenerationHoldsOffTheIdleCheck() {
        preferences->setValue(MLXModelManager::kKeepAliveKey, 10);
        loadReady(kModelA);
        manager->beginGeneration();
        manager->beginGeneration();
        // Passes the checks at 60 s and 120 s, both far beyond the 10 s keep-alive, with two
        // generations counted as running.
        clock->advance(120s);
        manager->endGeneration();
        QVERIFY(manager->isLoaded(kModelA)); // one still runs
        manager->endGeneration();
        QVERIFY(manager->isLoaded(kModelA)); // just used
        // Reaches the check at 180 s, by which time the model has been idle for 60 s, counted from
        // the end of the last generation.
        clock->advance(60s);
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::idle);
        manager->endGeneration(); // without a raise
        // The count stops at 0. If it went to -1, the next beginGeneration() would bring it to 0
        // and a running generation would look idle.
        QCOMPARE(manager->activeGenerations(), 0);
    }

    void criticalPressureUnloadsEvenDuringAGeneration() {
        loadReady(kModelA);
        // Taken before the pressure event, as a generation would do: unloading gives up the
        // manager's reference, and this one keeps the container alive.
        auto container = manager->container();
        manager->beginGeneration();
        pressure->sendCritical();
        QCOMPARE(describe(manager->loadState()), QStringLiteral("idle"));
        QVERIFY(!manager->container());
        QVERIFY(container); // the generation keeps the container it holds
        // A generation that outlives the unload still lowers the count and must not bring the
        // state back from idle.
        manager->endGeneration();
        QCOMPARE(describe(manager->loadState()), QStringLiteral("idle"));
        QCOMPARE(manager->activeGenerations(), 0);
    }

    void criticalPressureOrSleepDuringALoadChangesNothing() {
        auto warm = startWarm(*manager, kModelA);
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        pressure->sendCritical();
        pressure->sendWarning();
        sleep->sendAboutToSleep();
        // Goes past the check that a warning schedules 30 s later, which must also leave a load in
        // progress alone.
        clock->advance(31s);
        QCOMPARE(describe(manager->loadState()), QStringLiteral("loading 0"));
        QVERIFY(!runtime->loads[0]->token->isCancelled());
        runtime->succeed(0);
        QTRY_VERIFY(warm->done);
        QVERIFY(manager->isLoaded(kModelA));
    }

    void sleepUnloadsAReadyModel() {
        loadReady(kModelA);
        // The default keep-alive of 300 s has not run out, so the unload comes from the sleep
        // notice and not from an idle check.
        sleep->sendAboutToSleep();
        QCOMPARE(describe(manager->loadState()), QStringLiteral("idle"));
    }

    // Keep-alive 10 s, loaded at 0 s; the regular check would unload at 60 s.
    void aPressureWarningRunsTheIdleCheckThirtySecondsLater_data() {
        QTest::addColumn<QList<int>>("warningsAtSeconds");
        QTest::addColumn<int>("idleAtSeconds");
        QTest::newRow("one warning") << QList<int>{5} << 35;
        // The second warning at 20 s moves the check from 35 s to 20 + 30 = 50 s. At 49.9 s the
        // model must still be loaded, which shows that the earlier check was dropped.
        QTest::newRow("a second warning restarts the wait") << QList<int>{5, 20} << 50;
    }
    void aPressureWarningRunsTheIdleCheckThirtySecondsLater() {
        QFETCH(QList<int>, warningsAtSeconds);
        QFETCH(int, idleAtSeconds);
        preferences->setValue(MLXModelManager::kKeepAliveKey, 10);
        loadReady(kModelA);
        int now = 0;
        for (int at : warningsAtSeconds) {
            clock->advance(std::chrono::seconds(at - now));
            now = at;
            pressure->sendWarning();
        }
        // Stops 100 ms short of the expected moment, which is 29,900 ms after the last warning in
        // both rows; the final 100 ms then has to trigger the unload.
        clock->advance(std::chrono::milliseconds((idleAtSeconds - now) * 1000 - 100));
        QVERIFY(manager->isLoaded(kModelA));
        clock->advance(100ms);
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::idle);
    }

    void eventsAfterTheManagerIsGoneAreIgnored() {
        auto warm = startWarm(*manager, kModelA);
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        // Copied out so that it can be called once the manager is gone, as a runtime thread might
        // do with a late report.
        auto progress = runtime->loads[0]->progress;
        manager.reset();
        progress(0.5);
        pressure->sendCritical();
        sleep->sendAboutToSleep();
        // Covers the times of two regular idle checks, neither of which may reach the destroyed
        // manager.
        clock->advance(120s);
        QTRY_VERIFY(warm->done);
        // Destroying the manager has to end the pending load as cancelled; otherwise the caller
        // would wait forever.
        QVERIFY(holds<CancelledError>(warm->error));
    }
};

VEXLO_TEST_CLASS(MLXModelManagerTest)
#include "MLXModelManagerTest.moc"
