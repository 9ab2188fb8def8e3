/*
 * Drives the vision model manager through loads, warms, generations and idle checks without real
 * weights, time or system events. The fixture builds fresh fakes before a test, the test sets its
 * preferences, and makeManager then creates the manager on top of them. Loads stay pending in the
 * scripted runtime until a test finishes them by index, while the manual clock moves the idle
 * checks. Results are read from the manager's load state and from the exact log lines it wrote.
 */
#include "TestSupport.h"

#include "LocalModelsTestSupport.h"
#include "LogCapture.h"
#include "ScriptedRuntime.h"
#include "base/Clock.h"
#include "base/Preferences.h"
#include "generation/GenerationTypes.h"
#include "localmodels/MLXModelManager.h"
#include "localmodels/MLXVLMModelManager.h"

#include <QTemporaryDir>

#include <limits>

using namespace vexlo;
using namespace std::chrono_literals;
using test::LogCapture;
using test::PendingWarm;
using test::ScriptedRuntime;
using test::startWarm;

namespace {

// The ids serve as labels: the scripted runtime makes a container for whatever id it is asked for,
// so no model has to be installed.
const QString kVision = QStringLiteral("mlx-community/Qwen3-VL-2B-Instruct-4bit");
const QString kOtherVision = QStringLiteral("mlx-community/LFM2.5-VL-1.6B-4bit");
const QString kText = QStringLiteral("mlx-community/SmolLM3-3B-4bit");

} // namespace

class MLXVLMModelManagerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // The manager gets preferences, clock, pressure and sleep as plain pointers or references, so
    // these objects must outlive it. Keep them declared before manager, so that the members'
    // reverse destruction order also respects this.
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<ManualClock> clock;
    std::shared_ptr<ScriptedRuntime> runtime;
    std::unique_ptr<test::FakeMemoryPressure> pressure;
    std::unique_ptr<test::FakeSleep> sleep;
    std::unique_ptr<MLXVLMModelManager> manager;
    std::unique_ptr<LogCapture> log;

    // Made after the test has set the preferences it needs: the interval is
    // read once, at start.
    void makeManager() {
        // Preferences written after this call can still change the keep-alive limit, but not the
        // interval of the checks.
        manager = std::make_unique<MLXVLMModelManager>(runtime, preferences.get(), *clock, pressure.get(), sleep.get());
    }

    // Brings the manager to the ready state in one step. The runtime reads completeAtOnce when the
    // load is requested, so the flag has to be set before the warm starts. The clock does not move
    // here.
    void loadReady(const QString &id) {
        runtime->completeAtOnce = true;
        auto warm = startWarm(*manager, id);
        QTRY_VERIFY(warm->done);
        QVERIFY(!warm->error);
        QVERIFY(manager->loadState().isReady(id));
        // Back to manual loads, so that a later warm in the same test stays pending until succeed
        // or fail is called.
        runtime->completeAtOnce = false;
    }

    QStringList lines() const { return log->messages(QStringLiteral("LocalVisionModel")); }

private slots:
    // Qt Test runs this before a test function and again for its further data rows, so rows share
    // no preferences, clock time or log. The manager is left out because its preferences may still
    // have to be set.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        preferences = std::make_unique<Preferences>(dir->filePath("prefs.ini"));
        clock = std::make_unique<ManualClock>();
        runtime = std::make_shared<ScriptedRuntime>();
        pressure = std::make_unique<test::FakeMemoryPressure>();
        sleep = std::make_unique<test::FakeSleep>();
        log = std::make_unique<LogCapture>(QStringLiteral("com.ardelsun.vexlo."));
    }
    // The order matters: the manager goes first because it points into the fakes, then the event
    // loop is drained while the fakes and the log still exist.
    void cleanup() {
        manager.reset();
        ManualClock::drainEvents();
        log.reset();
    }

    // A second warm of the same model joins the running load or reuses the
    // loaded model; either way there is one load and one load-started line.
    void warmingTwiceLoadsOnce_data() {
        // True starts the second warm before the load is finished, false after the first warm is
        // done. This moves the second warm's line before or after the ready line.
        QTest::addColumn<bool>("whileLoading");
        QTest::addColumn<QStringList>("expected");
        const QString started = "debug: vlm load started model=" + kVision;
        const QString ready = "debug: vlm load ready model=" + kVision;
        QTest::newRow("while the load runs")
            << true << QStringList{started, "debug: vlm warm awaiting in-flight load model=" + kVision, ready};
        QTest::newRow("after the load") << false
                                        << QStringList{started, ready,
                                                       "debug: vlm warm reused ready container model=" + kVision};
    }
    void warmingTwiceLoadsOnce() {
        QFETCH(bool, whileLoading);
        QFETCH(QStringList, expected);
        makeManager();
        auto first = startWarm(*manager, kVision);
        // The request is recorded but stays pending, since completeAtOnce is false. That leaves
        // time to inspect it and to start a second warm.
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        // The reference stays valid if more loads are recorded, because the vector holds shared
        // pointers to them.
        const auto &load = *runtime->loads.front();
        QCOMPARE(load.configuration.id, kVision);
        QCOMPARE(load.configuration.revision, QStringLiteral("main"));
        QVERIFY(!load.configuration.tokenizerSource);
        QVERIFY(!load.useLatest);
        QVERIFY(load.downloader.localOnly); // loads never fetch
        std::shared_ptr<PendingWarm> second;
        if (whileLoading)
            second = startWarm(*manager, kVision);
        runtime->succeed(0);
        // Waiting here puts a second warm started below on the reuse path instead of the joining
        // one.
        QTRY_VERIFY(first->done);
        if (!whileLoading)
            second = startWarm(*manager, kVision);
        QTRY_VERIFY(second->done);
        QVERIFY(!first->error && !second->error);
        // Checked after both warms have ended, so a load requested late by the second one would
        // show up too.
        QCOMPARE(runtime->loads.size(), size_t(1));
        QVERIFY(manager->isLoaded(kVision));
        QCOMPARE(lines(), expected);
    }

    void aFailedLoadIsLoggedWithItsReason() {
        makeManager();
        auto warm = startWarm(*manager, kVision);
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        // The stored exception is rethrown out of the pending loadContainer call. The test then
        // expects it in three places: the warm's error, the failed load state and a warning line.
        runtime->fail(0, std::make_exception_ptr(MessageError("The weights are damaged.")));
        QTRY_VERIFY(warm->done);
        QVERIFY(warm->error);
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::failed);
        QCOMPARE(manager->loadState().errorDescription, QStringLiteral("The weights are damaged."));
        QCOMPARE(lines(),
                 (QStringList{"debug: vlm load started model=" + kVision,
                              "warning: vlm load failed model=" + kVision + " error=The weights are damaged."}));
    }

    void aWarmOfAnotherModelUnloadsTheFirst() {
        makeManager();
        loadReady(kVision);
        // Drops the first model's lines, so the comparison below starts with the unload.
        log->clear();
        auto warm = startWarm(*manager, kOtherVision);
        // The first load completed at once but was recorded as index 0, so the new one is index 1.
        // The expected log order also pins that the old model is dropped before the next load
        // starts.
        QTRY_COMPARE(runtime->loads.size(), size_t(2));
        runtime->succeed(1);
        QTRY_VERIFY(warm->done);
        QCOMPARE(lines(), (QStringList{"debug: vlm unloaded", "debug: vlm load started model=" + kOtherVision,
                                       "debug: vlm load ready model=" + kOtherVision}));
    }

    void aGenerationLogsItsBeginAndEnd_data() {
        // An invalid QVariant leaves the preference unset, which tests the default instead of a
        // stored value.
        QTest::addColumn<QVariant>("keepAlive");
        QTest::addColumn<QStringList>("expected");
        const QStringList generation{"debug: vlm generation begin activeGenerations=1",
                                     "debug: vlm generation end activeGenerations=0"};
        QTest::newRow("default keep-alive: stays loaded") << QVariant() << generation;
        QTest::newRow("keep-alive 0: unloads at the end")
            << QVariant(0) << generation + QStringList{"debug: vlm unloaded"};
    }
    void aGenerationLogsItsBeginAndEnd() {
        QFETCH(QVariant, keepAlive);
        QFETCH(QStringList, expected);
        if (keepAlive.isValid())
            preferences->setValue(MLXVLMModelManager::kKeepAliveKey, keepAlive);
        makeManager();
        loadReady(kVision);
        log->clear();
        manager->beginGeneration();
        QCOMPARE(manager->activeGenerations(), 1);
        manager->endGeneration();
        QCOMPARE(manager->activeGenerations(), 0);
        // The clock has not moved since the load, so with keep-alive 0 the unload comes from
        // endGeneration itself and not from an idle check.
        QCOMPARE(lines(), expected);
    }

    // The interval is the keep-alive read at start, at least a second (so 0
    // never fires without pause) and at most what a timer can wait.
    void theIdleTestRunsAtTheKeepAliveInterval_data() {
        QTest::addColumn<QVariant>("keepAlive");
        QTest::addColumn<qint64>("intervalMs");
        // Without a preference the keep-alive is 300 s, so 300000 ms.
        QTest::newRow("absent") << QVariant() << qint64(300000);
        QTest::newRow("120 s") << QVariant(120) << qint64(120000);
        // A number stored as text is accepted, and its fraction is kept: 2.5 s gives 2500 ms.
        QTest::newRow("2.5 s") << QVariant("2.5") << qint64(2500);
        QTest::newRow("0") << QVariant(0) << qint64(1000);
        QTest::newRow("negative") << QVariant(-30) << qint64(1000);
        QTest::newRow("not a number") << QVariant("soon") << qint64(1000);
        // 1e12 s would be 1e15 ms, far above the int maximum of 2147483647 ms, so the interval is
        // capped there.
        QTest::newRow("longer than a timer waits") << QVariant(1e12) << qint64(std::numeric_limits<int>::max());
    }
    void theIdleTestRunsAtTheKeepAliveInterval() {
        QFETCH(QVariant, keepAlive);
        QFETCH(qint64, intervalMs);
        if (keepAlive.isValid())
            preferences->setValue(MLXVLMModelManager::kKeepAliveKey, keepAlive);
        makeManager();
        QCOMPARE(qint64(manager->evictionInterval().count()), intervalMs);
        // The check is already scheduled on construction, before a model is loaded. Advancing
        // three intervals, for example 360 s for a keep-alive of 120 s, lets it fire and
        // reschedule. The one-hour cap keeps the clock from running through the huge last row,
        // where no check falls due.
        QCOMPARE(clock->pendingCount(), 1);
        // One timer at a time, however long the clock runs.
        clock->advance(std::chrono::milliseconds(std::min<qint64>(intervalMs * 3, 3600000)));
        QCOMPARE(clock->pendingCount(), 1);
    }

    // Loaded at 0 s; one generation ends at 10 s.
    void anIdleModelUnloadsBetweenOneAndTwoIntervals_data() {
        QTest::addColumn<QVariant>("keepAliveAtStart");
        QTest::addColumn<QVariant>("keepAliveLater"); // invalid: unchanged
        QTest::addColumn<int>("readyUntilSeconds");
        QTest::addColumn<int>("idleAtSeconds");
        // Checks fall at 300 s and 600 s. At 300 s the model has been idle for 290 s, which is too
        // short; at 600 s it is 590 s, so it unloads.
        QTest::newRow("absent: the check at 600 s") << QVariant() << QVariant() << 599 << 600;
        QTest::newRow("120 s: the check at 240 s") << QVariant(120) << QVariant() << 239 << 240;
        // The checks keep their 60 s rhythm from the start, but compare with the new limit: at 180
        // s the idle time is 170 s, below 200, and at 240 s it is 230 s.
        QTest::newRow("raised to 200 s later: the 60 s checks wait for it")
            << QVariant(60) << QVariant(200) << 239 << 240;
        QTest::newRow("0: right when the generation ends") << QVariant(0) << QVariant() << 9 << 10;
    }
    void anIdleModelUnloadsBetweenOneAndTwoIntervals() {
        QFETCH(QVariant, keepAliveAtStart);
        QFETCH(QVariant, keepAliveLater);
        QFETCH(int, readyUntilSeconds);
        QFETCH(int, idleAtSeconds);
        if (keepAliveAtStart.isValid())
            preferences->setValue(MLXVLMModelManager::kKeepAliveKey, keepAliveAtStart);
        makeManager();
        // Set after the manager exists, so this changes the limit but not the interval.
        if (keepAliveLater.isValid())
            preferences->setValue(MLXVLMModelManager::kKeepAliveKey, keepAliveLater);
        loadReady(kVision);
        manager->beginGeneration();
        // Stops at 9 s in the keep-alive 0 row, after several one-second checks have passed during
        // the generation; the other rows go straight to 10 s.
        clock->advance(std::chrono::seconds(readyUntilSeconds < 10 ? readyUntilSeconds : 10));
        QVERIFY(manager->isLoaded(kVision)); // in use: never unloaded
        if (readyUntilSeconds < 10)
            clock->advance(std::chrono::seconds(10 - readyUntilSeconds));
        manager->endGeneration();
        // The keep-alive 0 row skips this and must be idle without further clock movement. In the
        // default row the clock goes 589 s on to 599 s, then one more second to the check.
        if (idleAtSeconds > 10) {
            clock->advance(std::chrono::seconds(readyUntilSeconds - 10));
            QVERIFY(manager->isLoaded(kVision));
            clock->advance(std::chrono::seconds(idleAtSeconds - readyUntilSeconds));
        }
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::idle);
        QVERIFY(lines().endsWith("debug: vlm unloaded"));
    }

    void memoryPressureAndSleepUnloadAsForText() {
        makeManager();
        loadReady(kVision);
        manager->beginGeneration();
        // Critical pressure unloads even while a generation is active. The endGeneration that
        // follows then meets a manager without a model.
        pressure->sendCritical();
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::idle);
        manager->endGeneration();
        loadReady(kVision);
        sleep->sendAboutToSleep();
        QCOMPARE(manager->loadState().kind, ModelLoadState::Kind::idle);
        // One unload for the pressure and one for the sleep; a third line would mean that
        // endGeneration had unloaded again.
        QCOMPARE(lines().count("debug: vlm unloaded"), 2);
    }

    // The managers do not coordinate: each holds its own model.
    void aTextAndAVisionModelStayLoadedTogether() {
        makeManager();
        // Shares the runtime and the fakes with the vision manager, so what keeps the models apart
        // is the managers' own state.
        MLXModelManager text(runtime, preferences.get(), *clock, pressure.get(), sleep.get());
        loadReady(kVision);
        // loadReady has switched this off again, and it works on the fixture's manager, so the
        // text model is warmed by hand.
        runtime->completeAtOnce = true;
        auto warm = startWarm(text, kText);
        QTRY_VERIFY(warm->done);
        QVERIFY(text.isLoaded(kText));
        QVERIFY(manager->isLoaded(kVision));
        text.unload();
        QVERIFY(manager->isLoaded(kVision));
        QVERIFY(!lines().contains("debug: vlm unloaded")); // the text manager writes no log
    }
};

VEXLO_TEST_CLASS(MLXVLMModelManagerTest)
#include "MLXVLMModelManagerTest.moc"
