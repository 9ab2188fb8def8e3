/*
 * Runs drafting and streaming on a tiny model through the real local runtime, with a FakeHub
 * standing in for the model hub. initTestCase points the cache and endpoint variables at temporary
 * places and downloads two of three models; the third stays on the hub only. Each test then gets a
 * fresh runtime and an empty request log, so a model loaded by one test is not there for the next.
 * Some tests go through the text provider, others warm the model manager and open chat sessions on
 * its container directly. The environment has to be set before clients and runtimes are made, and
 * cleanupTestCase restores it.
 */
#include "TestSupport.h"

#include "FakeHub.h"
#include "LocalModelsTestSupport.h"
#include "TinyModel.h"
#include "base/Clock.h"
#include "base/Preferences.h"
#include "localmodels/EngineLanguageModelRuntime.h"
#include "localmodels/MLXGenerationProvider.h"
#include "localmodels/MLXModelManager.h"
#include "localmodels/ModelManaging.h"

#include <QTemporaryDir>

using namespace vexlo;
using test::FakeHub;
using test::providerError;

namespace {

const QString kModel = QStringLiteral("mlx-community/SmolLM3-3B-4bit");
const QString kNotDownloaded = QStringLiteral("mlx-community/LFM2.5-1.2B-Instruct-4bit");
const QString kDamaged = QStringLiteral("mlx-community/gemma-3-1b-it-qat-4bit");

// The weights are cut by 4,000 bytes before FakeHub gets them, so the hub serves the short content
// as the complete file. The download therefore succeeds and the damage shows only when the engine
// loads the model.
QList<FakeHub::File> hubFiles(const QList<test::TinyModelFile> &files, bool damageWeights = false) {
    QList<FakeHub::File> out;
    for (const auto &file : files) {
        if (file.path == "model.safetensors") {
            // A damaged file: its header promises more than the file holds.
            const QByteArray content = damageWeights ? file.content.left(file.content.size() - 4000) : file.content;
            out.append(FakeHub::lfsFile(file.path, content));
        } else {
            out.append(FakeHub::smallFile(file.path, file.content));
        }
    }
    return out;
}

GenerationRequest request(const QString &source) {
    GenerationRequest r;
    r.sourceText = source;
    r.preset = QStringLiteral("reply");
    r.tone = QStringLiteral("friendly");
    r.language = QStringLiteral("English");
    return r;
}

} // namespace

// The real runtime end to end: a tiny model in a hub cache, loaded by the
// text model manager through the engine and answered by the local provider.
class LocalEngineTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHub> hub;
    QTemporaryDir dir;
    // The values from before the test, put back in cleanupTestCase.
    QByteArray savedCache;
    QByteArray savedEndpoint;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<LocalModelRuntime> runtime;

private slots:
    void initTestCase() {
        hub = std::make_unique<FakeHub>();
        const auto files = test::tinyModelFiles();
        hub->addRepository(kModel, QString(40, 'd'), hubFiles(files));
        // The hub does offer this model, so an attempt to fetch it would succeed and show up in
        // the request log.
        hub->addRepository(kNotDownloaded, QString(40, 'e'), hubFiles(files));
        hub->addRepository(kDamaged, QString(40, 'f'), hubFiles(files, true));
        QVERIFY(hub->listen());
        // One worker is plenty for a model this small, and it leaves the other
        // tests that run beside this one their cores.
        qputenv("VEXLO_ENGINE_THREADS", "1");
        savedCache = qgetenv("VEXLO_HUB_CACHE");
        savedEndpoint = qgetenv("HF_ENDPOINT");
        // The client below is built without arguments and takes its cache and endpoint from these
        // variables, so they must be set first.
        qputenv("VEXLO_HUB_CACHE", dir.filePath("hub").toUtf8());
        qputenv("HF_ENDPOINT", hub->endpoint().toUtf8());
        // What the model downloader would have fetched before.
        hub::HubClient client;
        // kNotDownloaded is left out on purpose: its test needs a model that the hub has and the
        // cache lacks.
        for (const QString &id : {kModel, kDamaged}) {
            hub::SnapshotRequest download;
            download.repo = *hub::RepoId::parse(id);
            test::run(client.snapshot(download));
        }
        preferences = std::make_unique<Preferences>(dir.filePath("prefs.ini"));
    }
    void cleanupTestCase() {
        runtime.reset();
        hub.reset();
        qunsetenv("VEXLO_ENGINE_THREADS");
        qputenv("VEXLO_HUB_CACHE", savedCache);
        qputenv("HF_ENDPOINT", savedEndpoint);
        // qgetenv gives an empty array for an unset variable as well as for an empty one, so an
        // empty saved value is removed rather than left set to nothing.
        if (savedCache.isEmpty())
            qunsetenv("VEXLO_HUB_CACHE");
        if (savedEndpoint.isEmpty())
            qunsetenv("HF_ENDPOINT");
    }
    void init() {
        // Only the preferences are supplied; the other five dependencies are null. A new runtime
        // starts with no model loaded, which the checks on the load state rely on.
        runtime = makeLocalModelRuntime({preferences.get(), nullptr, nullptr, nullptr, nullptr, nullptr});
        // Drops the requests made by the downloads in initTestCase, so that a count of 0 in a test
        // speaks for that test alone.
        hub->clearRequests();
    }
    void cleanup() { runtime.reset(); }

    void draftsAResponseWithTheTinyModel() {
        QStringList states;
        // The state is read back from the manager at each signal. Only the first and last entries
        // are checked, so repeated signals in between do no harm.
        connect(&runtime->textModels(), &ModelManaging::loadStateChanged, this, [&] {
            const auto s = runtime->textModels().loadState();
            states.append(s.kind == ModelLoadState::Kind::ready ? "ready" : s.kind == ModelLoadState::Kind::loading ? "loading" : "other");
        });
        auto provider = runtime->makeTextProvider(QStringLiteral("Local (MLX)"), kModel);
        // 4,096 tokens take a few seconds on a slow machine.
        auto result = test::awaitResult(provider->generate(request("Can we move the call to Thursday?"), {}),
                                        std::chrono::minutes(3));
        if (result.error)
            QFAIL(qPrintable(providerError(result.error) ? providerError(result.error)->description()
                                                          : QStringLiteral("another error")));
        const GenerationResponse &response = *result.value;
        QVERIFY(!response.outputText.isEmpty());
        QCOMPARE(response.modelName, kModel);
        QVERIFY(!response.sourceTextWasTruncated);
        QVERIFY(runtime->textModels().isLoaded(kModel));
        QCOMPARE(states.first(), QStringLiteral("loading"));
        QCOMPARE(states.last(), QStringLiteral("ready"));
        // The model never ends its answer: the engine's cap of 4,096 new tokens
        // did (each token is one byte, shown as at most three).
        const qsizetype bytes = response.outputText.toUtf8().size();
        // The upper limit is 3 * 4096 = 12,288 bytes. The lower one rules out an answer that broke
        // off early.
        QVERIFY2(bytes > 1000 && bytes <= 3 * 4096, qPrintable(QString::number(bytes)));
        // The model was loaded from the cache without asking the hub, not even for a newer
        // revision.
        QCOMPARE(hub->requests().size(), 0);
    }

    void noLimitOnOutputTokensIsTheEnginesCap() {
        // The provider's parameters set no output limit, and the conversion turns that into 4,096
        // new tokens.
        const auto none = engineGenerationParameters(MLXGenerationProvider::generationParameters());
        QCOMPARE(none.maxNewTokens, 4096);
        QCOMPARE(none.temperature, 0.6f);
        QCOMPARE(none.topP, 1.0f);
        QCOMPARE(none.topK, 0);
        QCOMPARE(none.prefillStepSize, 512);
        QVERIFY(!none.repetitionPenalty);
        ChatGenerationParameters limited;
        limited.maxTokens = 100;
        // A limit that is given passes through unchanged, here 100.
        QCOMPARE(engineGenerationParameters(limited).maxNewTokens, 100);
    }

    void aCancelStopsTheStreamWithinAFewTokens() {
        // container() is reached through the concrete manager class. static_cast checks nothing at
        // run time, so this holds only while the runtime's text manager is an MLXModelManager.
        auto &manager = static_cast<MLXModelManager &>(runtime->textModels());
        // The container is used directly below, without a provider to load the model first, so the
        // warm-up has to finish before it.
        test::run(manager.warm(kModel));
        auto session = manager.container()->makeChatSession(QStringLiteral("Be brief."),
                                                            MLXGenerationProvider::generationParameters(), {});
        auto token = makeCancelToken();
        QString received;
        auto result = test::awaitResult(session->streamResponse(
            QStringLiteral("Hello"), std::nullopt,
            [&](const QString &piece) {
                // Stored before the cancel, so the text is not empty even if no further piece
                // arrives.
                received += piece;
                token->cancel();
            },
            token));
        QVERIFY(result.error);
        try {
            std::rethrow_exception(result.error);
        } catch (const CancelledError &) {
        } catch (...) {
            QFAIL("expected a cancellation");
        }
        QVERIFY(!received.isEmpty());
        // A few pieces may still follow the cancel, so the bound is loose. Uncancelled, this model
        // runs on to the cap of 4,096 tokens, well past 1,000 bytes.
        QVERIFY2(received.toUtf8().size() < 1000, qPrintable(QString::number(received.toUtf8().size())));
    }

    void aStreamHandsOutTheWholeAnswerInOrder() {
        auto &manager = static_cast<MLXModelManager &>(runtime->textModels());
        test::run(manager.warm(kModel));
        ChatGenerationParameters greedy = MLXGenerationProvider::generationParameters();
        // At temperature 0 the most likely token is taken at each step, so two sessions with the
        // same prompt give the same text and can be compared. The limit of 300 tokens keeps both
        // runs short.
        greedy.temperature = 0;
        greedy.maxTokens = 300;
        auto whole = manager.container()->makeChatSession(QStringLiteral("Be brief."), greedy, {});
        const QString answer = test::run(whole->respond(QStringLiteral("Hello"), std::nullopt, {}));
        // A second session, so that the first question and answer are not part of its
        // conversation.
        auto streamed = manager.container()->makeChatSession(QStringLiteral("Be brief."), greedy, {});
        QStringList pieces;
        test::run(streamed->streamResponse(
            QStringLiteral("Hello"), std::nullopt, [&](const QString &piece) { pieces.append(piece); }, {}));
        // More than one piece is needed, or the join below would say nothing about order.
        QVERIFY(pieces.size() > 1);
        QCOMPARE(pieces.join(QString()), answer);
    }

    void aModelThatIsNotDownloadedIsNeverFetched() {
        auto provider = runtime->makeTextProvider(QStringLiteral("Local (MLX)"), kNotDownloaded);
        auto viaProvider = test::awaitResult(provider->generate(request("text"), {}));
        QCOMPARE(providerError(viaProvider.error)->kind(), GenerationProviderError::Case::localModelNotDownloaded);
        // The manager is asked directly as well, since a caller can warm a model without going
        // through a provider.
        auto viaWarm = test::awaitResult(runtime->textModels().warm(kNotDownloaded));
        const auto error = providerError(viaWarm.error);
        QVERIFY(error);
        QCOMPARE(error->kind(), GenerationProviderError::Case::localModelNotDownloaded);
        QCOMPARE(error->modelID(), kNotDownloaded);
        QCOMPARE(runtime->textModels().loadState().kind, ModelLoadState::Kind::failed);
        // Neither the provider nor the warm-up turned to the hub, although it could have served
        // the model.
        QCOMPARE(hub->requests().size(), 0);
    }

    void damagedWeightsAreALoadFailureWithTheReason() {
        auto provider = runtime->makeTextProvider(QStringLiteral("Local (MLX)"), kDamaged);
        auto result = test::awaitResult(provider->generate(request("text"), {}));
        const auto error = providerError(result.error);
        QVERIFY(error);
        // The files are in the cache, so this must be told apart from a model that is not
        // downloaded. The message has to carry a reason along with the model id.
        QCOMPARE(error->kind(), GenerationProviderError::Case::localModelLoadFailed);
        QCOMPARE(error->modelID(), kDamaged);
        QVERIFY(error->message() && !error->message()->isEmpty());
        QCOMPARE(runtime->textModels().loadState().kind, ModelLoadState::Kind::failed);
    }
};

VEXLO_TEST_CLASS(LocalEngineTest)
#include "LocalEngineTest.moc"
