#include "TestSupport.h"

#include "FakeHub.h"
#include "FlowRig.h"
#include "TinyModel.h"

#include "app/LocalModelSelection.h"
#include "app/ProviderSettingsViewModel.h"
#include "capture/FlowStateMachine.h"
#include "generation/GenerationCoordinator.h"
#include "generation/PresetStore.h"
#include "localmodels/LocalModelDownloader.h"
#include "localmodels/ModelManaging.h"

using namespace vexlo;
using namespace vexlo::test;
using namespace std::chrono_literals;
using K = ActiveFlowState::Kind;

namespace {

const QString kVision = QStringLiteral("mlx-community/Qwen3-VL-2B-Instruct-4bit");
const QString kText = QStringLiteral("mlx-community/SmolLM3-3B-4bit");
// The tiny models' one answer each, whatever they are asked.
const QByteArray kVisionAnswer = "Fine.";
const QByteArray kTextAnswer = "Noted.";
// Loading and answering on the engine take a moment on a busy machine.
constexpr int kEngineMs = 60000;

} // namespace

// The local provider in Vision Image mode, through the real coordinators, the
// real model managers and the local engine on tiny checkpoints downloaded
// into the hub cache (fakes only at the platform's edges): what a pinned
// draft's refine and change of tone ask of the vision model, and a model load
// that is replaced while a draft waits for it. One test puts the rig's
// scripted runtime back, for a provider that ends in a cancel of its own.
class LocalVisionFlowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<FlowRig> rig;
    std::shared_ptr<hub::HubClient> client;
    std::unique_ptr<LocalModelDownloader> downloader;

    AppState &app() { return rig->app(); }
    FlowStateMachine &flow() { return app().flowStateMachine(); }
    GenerationCoordinator &generation() { return app().generationCoordinator(); }
    QString state() { return toString(flow().activeFlowState().kind()); }
    static QString name(K kind) { return toString(kind); }

    // The local provider chosen, both models downloaded, in the given mode;
    // the models run on the engine, or, without it, the rig's scripted
    // managers and provider stand in for them.
    void startApp(CaptureUnderstandingMode mode, bool engine = true) {
        rig = std::make_unique<FlowRig>();
        client = std::make_shared<hub::HubClient>(
            nullptr, QString(), hub::HubCache(qEnvironmentVariable("VEXLO_HUB_CACHE")), QUrl(hub->endpoint()));
        for (const QString &id : {kVision, kText}) {
            hub::SnapshotRequest download;
            download.repo = *hub::RepoId::parse(id);
            test::run(client->snapshot(download));
        }
        hub->clearRequests();
        downloader = std::make_unique<LocalModelDownloader>(client);
        Preferences &prefs = *rig->preferences;
        prefs.setValue(ProviderSettingsViewModel::providerKey, rawValue(ProviderOption::mlxLocal));
        prefs.setValue(ProviderSettingsViewModel::localModelIDKey, kText);
        prefs.setValue(ProviderSettingsViewModel::localVisionModelIDKey, kVision);
        prefs.setValue(LocalModelSelection::textDownloadCompletedKey, true);
        prefs.setValue(LocalModelSelection::visionDownloadCompletedKey, true);
        prefs.setValue(LocalModelSelection::textPromptDismissedKey, true);
        prefs.setValue(LocalModelSelection::visionPromptDismissedKey, true);
        prefs.setValue(AppState::captureUnderstandingModeKey, rawValue(mode));
        rig->configureServices = [this, engine](AppServices &services) {
            if (engine)
                services.localModels =
                    makeLocalModelRuntime({rig->preferences.get(), &rig->clock, nullptr, nullptr, nullptr, client});
            services.downloader = downloader.get();
        };
        rig->start();
        rig->frontWindow();
    }

    // Hot key and drag in Vision Image mode, Explain on the picture: its
    // draft is pinned.
    void pinnedImageDraft() {
        explainCapturedImage();
        QTRY_COMPARE_WITH_TIMEOUT(state(), name(K::copied), kEngineMs);
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        QCOMPARE(generation().outputDraft(), QString::fromUtf8(kVisionAnswer));
    }
    void explainCapturedImage() {
        rig->hotKeys->press(1);
        rig->settle();
        rig->selector->report();
        QCOMPARE(state(), name(K::choosingPreset));
        QVERIFY(rig->companion->presetPickerState->imagePayload);
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("explain_v1")), {});
        rig->settle();
    }
    static QString couldNotRun(const QString &model) {
        return QStringLiteral("Local model ") + model + " could not run. Try again or choose a different local model.";
    }

private slots:
    void initTestCase() {
        qputenv("VEXLO_ENGINE_THREADS", "1");
        hub = std::make_unique<FakeHub>();
        hub->addRepository(kVision, QString(40, 'a'), FakeHub::modelFiles(tinyVisionModelAnswering(kVisionAnswer)));
        hub->addRepository(kText, QString(40, 'b'), FakeHub::modelFiles(tinyModelAnswering(kTextAnswer)));
        QVERIFY(hub->listen());
    }
    void cleanup() {
        rig.reset();
        downloader.reset();
        client.reset();
        ManualClock::drainEvents();
    }
    void cleanupTestCase() {
        hub.reset();
        qunsetenv("VEXLO_ENGINE_THREADS");
    }

    // The refine of an image's draft sends the draft as text; the vision
    // model answers it without an image.
    void refineOfAPinnedImageDraftRunsOnTheVisionModel() {
        startApp(CaptureUnderstandingMode::visionImage);
        pinnedImageDraft();
        rig->companion->pinnedCallbacks.onRefinePinnedResult(RefineAction::shorter);
        rig->settle();
        QTRY_VERIFY_WITH_TIMEOUT(!flow().isRefining(), kEngineMs);
        QCOMPARE(rig->companion->pinnedResultState->refineErrorMessage, std::optional<QString>());
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Refined: Shorter"));
        QVERIFY2(app().latestActionDescription().startsWith(QStringLiteral("Local (MLX) • ") + kVision + " • "),
                 qPrintable(app().latestActionDescription()));
        QCOMPARE(flow().draftHistory().size(), 1);
        QCOMPARE(state(), name(K::pinnedResult));
        // The text model is not asked: the vision model does the refine.
        QCOMPARE(app().services().localModels->textModels().loadState().kind, ModelLoadState::Kind::idle);
        QCOMPARE(hub->requests().size(), 0);
    }

    // A text draft pinned, then Capture Understanding switched to Vision
    // Image: the change of tone runs on the vision model, without an image.
    void toneChangeOfAPinnedTextDraftRunsOnTheVisionModel() {
        startApp(CaptureUnderstandingMode::ocrText);
        rig->hotKeys->press(1);
        rig->settle();
        rig->selector->report();
        rig->settle();
        rig->recognizer->finish(0, {QStringLiteral("Hi Anna, can we meet on Friday?"), 0.9, 1});
        rig->settle();
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("reply_assist_v1")),
                                                       QStringLiteral("professional"));
        rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral("yes"));
        rig->companion->replyCallbacks.onGenerateReplyPreview();
        rig->settle();
        QTRY_COMPARE_WITH_TIMEOUT(state(), name(K::copied), kEngineMs);
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        QCOMPARE(generation().outputDraft(), QString::fromUtf8(kTextAnswer));

        app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        rig->settle();
        rig->companion->pinnedCallbacks.onSelectPinnedTone(QStringLiteral("casual"));
        rig->settle();
        QTRY_COMPARE_WITH_TIMEOUT(state(), name(K::copied), kEngineMs);
        QCOMPARE(generation().lastGenerationErrorMessage(), std::optional<QString>());
        QCOMPARE(generation().outputDraft(), QString::fromUtf8(kVisionAnswer));
        QCOMPARE(generation().lastGenerationToneID(), std::optional<QString>(QStringLiteral("casual")));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Text Generated"));
        QVERIFY2(app().latestActionDescription().startsWith(QStringLiteral("Local (MLX) • ") + kVision + " • "),
                 qPrintable(app().latestActionDescription()));
        // Reply pastes into the window the capture came from.
        rig->step(650ms);
        rig->step(80ms);
        QCOMPARE(state(), name(K::completed));
        QCOMPARE(rig->paste->targets.size(), 1);
    }

    // The model is unloaded each time a load of it starts (the user deleted
    // or replaced it in Settings meanwhile), both while the run warms it and
    // while the provider loads it again: the run fails as a model that could
    // not run, with Retry, which then drafts.
    void aLoadReplacedUnderTheProviderFailsTheRunWithRetry() {
        startApp(CaptureUnderstandingMode::visionImage);
        int replaced = 0;
        ModelManaging &manager = app().services().localModels->visionModels();
        QObject::connect(&manager, &ModelManaging::loadStateChanged, &manager, [&manager, &replaced] {
            if (manager.loadState().kind != ModelLoadState::Kind::loading || replaced == 2)
                return;
            ++replaced;
            QMetaObject::invokeMethod(
                &manager, [&manager] { manager.unload(); }, Qt::QueuedConnection);
        });
        explainCapturedImage();
        QTRY_COMPARE_WITH_TIMEOUT(state(), name(K::failed), kEngineMs);
        QCOMPARE(replaced, 2);
        const QString message = couldNotRun(kVision);
        QCOMPARE(generation().lastGenerationErrorMessage(), std::optional<QString>(message));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Generation Failed"));
        QCOMPARE(app().latestActionDescription(), message);
        QCOMPARE(rig->companion->recoveryActionTitle, std::optional<QString>(QStringLiteral("Retry")));
        QVERIFY(!generation().isGenerating());

        rig->companion->onRecoveryAction();
        rig->settle();
        QTRY_COMPARE_WITH_TIMEOUT(state(), name(K::copied), kEngineMs);
        QCOMPARE(generation().outputDraft(), QString::fromUtf8(kVisionAnswer));
    }

    // The same for a refine, which loads the model itself: the pinned card
    // says the model could not run and offers Retry; the draft stays.
    void aLoadReplacedUnderARefineFailsItWithRetry() {
        startApp(CaptureUnderstandingMode::visionImage);
        pinnedImageDraft();
        ModelManaging &manager = app().services().localModels->visionModels();
        manager.unload(); // idle, or the keep-alive ran out: the refine loads it
        bool replaced = false;
        QObject::connect(&manager, &ModelManaging::loadStateChanged, &manager, [&manager, &replaced] {
            if (manager.loadState().kind != ModelLoadState::Kind::loading || replaced)
                return;
            replaced = true;
            QMetaObject::invokeMethod(
                &manager, [&manager] { manager.unload(); }, Qt::QueuedConnection);
        });
        rig->companion->pinnedCallbacks.onRefinePinnedResult(RefineAction::longer);
        rig->settle();
        QTRY_VERIFY_WITH_TIMEOUT(!flow().isRefining(), kEngineMs);
        QVERIFY(replaced);
        QCOMPARE(rig->companion->pinnedResultState->refineErrorMessage, std::optional<QString>(couldNotRun(kVision)));
        QVERIFY(rig->companion->pinnedResultState->refineErrorIsRetryable);
        QCOMPARE(generation().outputDraft(), QString::fromUtf8(kVisionAnswer));
        QCOMPARE(flow().draftHistory().size(), 0);

        rig->companion->pinnedCallbacks.onRetryRefinePinnedResult();
        rig->settle();
        QTRY_VERIFY_WITH_TIMEOUT(!flow().isRefining(), kEngineMs);
        QCOMPARE(rig->companion->pinnedResultState->refineErrorMessage, std::optional<QString>());
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Refined: Longer"));
    }

    // Whatever ends a draft or a refine in a cancel that neither asked for
    // (here a provider that throws one) is a failure the user can retry,
    // never a flow left thinking or a card left refining.
    void aCancelTheWorkDidNotAskForIsAFailure() {
        startApp(CaptureUnderstandingMode::visionImage, false);
        auto &answers = rig->runtime->provider->answers;
        const auto cancelled = [](const GenerationRequest &) -> GenerationResponse { throw CancelledError(); };
        const auto answered = [](const GenerationRequest &) {
            GenerationResponse response;
            response.outputText = QStringLiteral("A draft.");
            response.providerName = QStringLiteral("Local (MLX)");
            response.modelName = kVision;
            return response;
        };
        answers = {cancelled, answered, cancelled};
        explainCapturedImage();
        QTRY_COMPARE(state(), name(K::failed));
        QCOMPARE(generation().lastGenerationErrorMessage(), std::optional<QString>(couldNotRun(kVision)));
        QVERIFY(generation().lastGenerationErrorIsRetryable());
        QCOMPARE(rig->companion->recoveryActionTitle, std::optional<QString>(QStringLiteral("Retry")));
        QVERIFY(!generation().isGenerating());

        rig->companion->onRecoveryAction();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        rig->companion->pinnedCallbacks.onRefinePinnedResult(RefineAction::shorter);
        rig->settle();
        QTRY_VERIFY(!flow().isRefining());
        QCOMPARE(rig->companion->pinnedResultState->refineErrorMessage, std::optional<QString>(couldNotRun(kVision)));
        QVERIFY(rig->companion->pinnedResultState->refineErrorIsRetryable);
        QCOMPARE(generation().outputDraft(), QStringLiteral("A draft."));
    }
};

VEXLO_TEST_CLASS(LocalVisionFlowTest)
#include "LocalVisionFlowTest.moc"
