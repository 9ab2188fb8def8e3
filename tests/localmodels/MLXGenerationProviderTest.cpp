/*
 * Sends requests through MLXGenerationProvider and checks what reaches the model, what comes back
 * and how failures are reported. A request passes from the provider to a real MLXModelManager,
 * which loads through a scripted runtime; the resulting container records prepared messages and
 * sessions and plays back scripted answers. The hub cache is filled with one model beforehand, so
 * other ids are not found there and the fake hub's request log shows unwanted traffic. Tests
 * script the container before a generation starts and read its records afterwards. The
 * context-fitting tests bypass the manager and hand a container straight to the provider's static
 * function.
 */
#include "TestSupport.h"

#include "LocalModelsTestSupport.h"
#include "ScriptedRuntime.h"
#include "base/Clock.h"
#include "base/Preferences.h"
#include "localmodels/MLXGenerationProvider.h"
#include "localmodels/MLXModelManager.h"
#include "localmodels/TokenizerBridge.h"

#include <QTemporaryDir>

using namespace vexlo;
using namespace std::chrono_literals;
using test::CachedModel;
using test::isCancelled;
using test::providerError;
using test::startGeneration;
using test::ScriptedContainer;
using test::ScriptedRuntime;

namespace {

const QString kModel = QStringLiteral("mlx-community/SmolLM3-3B-4bit"); // context 65,536: budget 65,024
const QString kNotDownloaded = QStringLiteral("mlx-community/gemma-3-1b-it-qat-4bit");
// A well-formed id with a namespace that is not in the catalogue, so no context budget applies to
// it.
const QString kOutsideCatalogue = QStringLiteral("acme/own-model");
// Has to match the provider's marker character for character. It is 51 UTF-16 units long, and the
// cut lengths expected below are worked out from that size.
const QString kMarker = QString(QChar(0x2026)) + " [truncated, source was longer than model context]";

// Everything except source and language is fixed, so a test can rebuild the prompt it expects by
// calling this again with the trimmed source.
GenerationRequest textRequest(const QString &source, const QString &language = QStringLiteral("English")) {
    GenerationRequest request;
    request.sourceMode = GenerationRequestSourceMode::ocrText;
    request.sourceText = source;
    request.preset = QStringLiteral("reply");
    request.tone = QStringLiteral("friendly");
    request.language = language;
    request.instructions = QStringLiteral("Keep it short.");
    return request;
}

// The source a prepared user message carries (its last part).
QString sourceOf(const std::vector<RuntimeChatMessage> &messages) {
    // Index 0 holds the system prompt and index 1 the user prompt; at() throws if there are fewer
    // messages. Everything after the first heading is taken, so this works only while the source
    // is the last part of the prompt.
    const QString content = messages.at(1).content;
    const QString head = QStringLiteral("Source text:\n");
    return content.mid(content.indexOf(head) + head.size());
}

// 100 tokens per character of source: a source fits when it has at most 650.
qint64 hundredPerCharacter(const std::vector<RuntimeChatMessage> &messages) {
    // The limit follows from the budget of 65,024 tokens: 650 characters count as 65,000, while
    // 651 would count as 65,100. A marker inside the source is counted too; the rest of the prompt
    // costs nothing here.
    return qint64(sourceOf(messages).size()) * 100;
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so no loaded
// model, scripted answer or request count carries over from one row to the next.
class MLXGenerationProviderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CachedModel> cached;
    std::shared_ptr<hub::HubClient> client;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<ManualClock> clock;
    std::shared_ptr<ScriptedRuntime> runtime;
    // Holds a plain pointer to the preferences and refers to the clock, so it is declared after
    // both and goes first on destruction.
    std::unique_ptr<MLXModelManager> manager;

    // The provider gets a plain pointer to the manager and has to be gone before cleanup() resets
    // it. A call such as provider()->generate(...) inside awaitResult() works with a temporary,
    // because the temporary lives until the whole expression has finished.
    std::unique_ptr<MLXGenerationProvider> provider(const QString &id = kModel) {
        return std::make_unique<MLXGenerationProvider>(QStringLiteral("Local (MLX)"), id, manager.get(), client,
                                                       *clock);
    }
    // The runtime hands out this same container when kModel is loaded, so answers can be scripted
    // before the load and sessions read after the generation.
    ScriptedContainer &container() { return *runtime->containerFor(kModel); }

private slots:
    void init() {
        cached = std::make_unique<CachedModel>(kModel);
        client = cached->client;
        // CachedModel leaves its client null when the fake hub cannot listen; without this check
        // the tests would go on with no cache to look in.
        QVERIFY(client);
        preferences = std::make_unique<Preferences>(cached->filePath("prefs.ini"));
        clock = std::make_unique<ManualClock>();
        runtime = std::make_shared<ScriptedRuntime>();
        // Loads finish without a call to succeed(). Tests that need to act in the middle of a load
        // switch this off first.
        runtime->completeAtOnce = true;
        manager = std::make_unique<MLXModelManager>(runtime, preferences.get(), *clock, nullptr, nullptr);
    }
    void cleanup() {
        // The manager goes first, while the preferences and clock it uses still exist; init()
        // replaces those, so a surviving manager would be left pointing at destroyed objects. The
        // client is released before the cache directory and hub it works with.
        manager.reset();
        client.reset();
        cached.reset();
        ManualClock::drainEvents();
    }

    void answersWithATrimmedDraftFromAFreshSession() {
        container().answers = {{QStringLiteral("  \n Thanks, see you then! \n")}};
        // Moves the clock off its initial reading, so startedAt matches only if it was read from
        // this clock during the call.
        clock->advance(5s);
        const QDateTime start = clock->now();
        auto result = test::awaitResult(provider()->generate(textRequest("  Are we still on for Friday?\n "), {}));
        QVERIFY(!result.error);
        const GenerationResponse &response = *result.value;
        QCOMPARE(response.outputText, QStringLiteral("Thanks, see you then!"));
        QCOMPARE(response.providerName, QStringLiteral("Local (MLX)"));
        QCOMPARE(response.modelName, kModel);
        QCOMPARE(response.timing.startedAt, start);
        QVERIFY(!response.sourceTextWasTruncated);

        QCOMPARE(container().sessions.size(), size_t(1));
        const auto &session = *container().sessions.front();
        // The source "x" differs from the one sent, yet the prompts must be equal: the system
        // prompt depends on the request's settings and not on its source.
        QCOMPARE(session.instructions, MLXGenerationProvider::systemPrompt(textRequest("x")));
        QCOMPARE(session.parameters, MLXGenerationProvider::generationParameters());
        QCOMPARE(session.processing.resize, std::optional<QSize>(QSize(512, 512)));
        // The source is sent trimmed and otherwise unchanged.
        QCOMPARE(session.prompts, QStringList{textRequest("Are we still on for Friday?").userPrompt()});
        QCOMPARE(manager->activeGenerations(), 0);
        // No keep-alive is stored, so the default of 300 s applies and the end of the generation
        // leaves the model loaded. A stored 0 would unload it at that point.
        QVERIFY(manager->isLoaded(kModel));

        // Each draft gets a session of its own.
        test::run(provider()->generate(textRequest("Again?"), {}));
        QCOMPARE(container().sessions.size(), size_t(2));
        // A single prompt in the second session shows that the first exchange was not carried into
        // it.
        QCOMPARE(container().sessions[1]->prompts.size(), 1);
    }

    void anImageRequestWithTextIsAnsweredAsText() {
        GenerationRequest request = textRequest("Lunch at noon?");
        request.sourceMode = GenerationRequestSourceMode::visionImage;
        request.imagePayload = GenerationImagePayload{QByteArray("png"), "image/png", 1, 1};
        test::run(provider()->generate(request, {}));
        // The expected prompt comes from a plain ocrText request, so the image payload must leave
        // no trace in the prompt when the request also carries text.
        QCOMPARE(container().sessions.front()->prompts, QStringList{textRequest("Lunch at noon?").userPrompt()});
    }

    // The session test compares against this same function and would not notice a changed value,
    // so the values themselves are pinned here.
    void parameters() {
        const ChatGenerationParameters p = MLXGenerationProvider::generationParameters();
        QVERIFY(!p.maxTokens && !p.maxKVSize && !p.kvBits);
        QCOMPARE(p.kvGroupSize, 64);
        QCOMPARE(p.quantizedKVStart, 0);
        QCOMPARE(p.temperature, 0.6);
        QCOMPARE(p.topP, 1.0);
        QCOMPARE(p.topK, 0);
        QCOMPARE(p.minP, 0.0);
        QVERIFY(!p.repetitionPenalty && !p.presencePenalty && !p.frequencyPenalty);
        QCOMPARE(p.repetitionContextSize, 20);
        QCOMPARE(p.presenceContextSize, 20);
        QCOMPARE(p.frequencyContextSize, 20);
        QCOMPARE(p.prefillStepSize, 512);
    }

    void systemPrompt_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("rule");
        // The language "Source" is matched after trimming and without regard to case, and an empty
        // language counts as "Source". Any other name goes trimmed into the alternative rule.
        const QString keep = "4) Keep the output in the same language as the source unless the user instructions "
                             "explicitly request translation.";
        QTest::newRow("Source") << "Source" << keep;
        QTest::newRow("source with spaces") << "  source \n" << keep;
        QTest::newRow("empty") << "" << keep;
        QTest::newRow("English") << "English"
                                 << "4) Write the output in English, unless user instructions explicitly request a "
                                    "different language.";
        QTest::newRow("trimmed") << " German\n"
                                 << "4) Write the output in German, unless user instructions explicitly request a "
                                    "different language.";
    }
    void systemPrompt() {
        QFETCH(QString, language);
        QFETCH(QString, rule);
        const QString expected = "You are Vexlo Local Rewriter.\n"
                                 "Follow these rules exactly:\n"
                                 "1) Rewrite the source text according to preset, tone, language, and user "
                                 "instructions.\n"
                                 "2) Return only the final rewritten text. No preface, labels, or explanation.\n"
                                 "3) Preserve key facts and intent. Do not invent details.\n" +
                                 rule +
                                 "\n5) Be concise and natural.\n"
                                 "6) Do not use markdown unless requested by the instructions.";
        QCOMPARE(MLXGenerationProvider::systemPrompt(textRequest("x", language)), expected);
    }

    void fitsTheSourceToTheContext_data() {
        QTest::addColumn<QString>("modelID");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("tokensPerCharacter"); // 0: never fits
        QTest::addColumn<QString>("sent");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<int>("preparations");
        const QString thousand = QString(500, 'a') + QString(500, 'z');
        QTest::newRow("fits whole") << kModel << "short source" << 100 << "short source" << false << 1;
        // With 0 tokens per character a count would come out too large, but none may be taken: 0
        // preparations means the source is passed on without asking the container.
        QTest::newRow("outside the catalogue: never shortened") << kOutsideCatalogue << thousand << 0 << thousand
                                                                << false << 0;
        // The marker takes 51 of the 650 characters, which leaves 599: 300 from the front and 299
        // from the back, the odd one going to the front. Together that is 65,000 tokens, and one
        // more character would exceed the budget.
        const int kept = 650 - int(kMarker.size()); // (kept + marker) * 100 <= 65,024
        QTest::newRow("longest middle cut that fits")
            << kModel << thousand << 100 << QString((kept + 1) / 2, 'a') + kMarker + QString(kept / 2, 'z') << true
            << 1 + 10; // the whole source, then at most floor(log2(1001)) + 1 candidates
        // Even a candidate that keeps no source text is over budget here, yet the outcome is a
        // shortened request and not an error.
        QTest::newRow("nothing fits: the marker alone") << kModel << thousand << 0 << kMarker << true << 1 + 10;
    }
    void fitsTheSourceToTheContext() {
        QFETCH(QString, modelID);
        QFETCH(QString, source);
        QFETCH(int, tokensPerCharacter);
        QFETCH(QString, sent);
        QFETCH(bool, truncated);
        QFETCH(int, preparations);
        auto scripted = std::make_shared<ScriptedContainer>(modelID);
        scripted->countTokens = [tokensPerCharacter](const std::vector<RuntimeChatMessage> &messages) -> qint64 {
            // A constant above the 65,024 budget, whatever the length, so the search runs down to
            // keeping nothing.
            if (tokensPerCharacter == 0)
                return 70000;
            return qint64(sourceOf(messages).size()) * tokensPerCharacter;
        };
        const GenerationRequest request = textRequest(source);
        const QString system = MLXGenerationProvider::systemPrompt(request);
        const auto fitted = test::run(
            MLXGenerationProvider::fitRequestToContext(request, source, system, scripted, modelID));
        QCOMPARE(fitted.request.sourceText, sent);
        QCOMPARE(fitted.truncated, truncated);
        QCOMPARE(fitted.request.sourceMode, GenerationRequestSourceMode::ocrText);
        QCOMPARE(fitted.request.instructions, request.instructions);
        // The count is an upper bound, since a search may need fewer steps. It still rules out
        // trying lengths one by one, which could take hundreds of preparations for 1,000
        // characters.
        QVERIFY(int(scripted->prepared.size()) <= preparations);
        if (!scripted->prepared.empty()) {
            // Two messages: the system prompt, then the request's prompt.
            const auto &first = scripted->prepared.front();
            QCOMPARE(first.size(), size_t(2));
            QCOMPARE(first[0].role, RuntimeChatMessage::Role::system);
            QCOMPARE(first[0].content, system);
            QCOMPARE(first[1].role, RuntimeChatMessage::Role::user);
            // The whole source is tried first, so a request that fits costs a single preparation.
            QCOMPARE(first[1].content, request.userPrompt());
        }
    }

    void theFirstCandidateOfTenCharactersKeepsThreeAndTwo() {
        auto scripted = std::make_shared<ScriptedContainer>(kModel);
        scripted->countTokens = [](const std::vector<RuntimeChatMessage> &) -> qint64 { return 70000; };
        const GenerationRequest request = textRequest("abcdefghij");
        test::run(MLXGenerationProvider::fitRequestToContext(request, "abcdefghij", "system", scripted, kModel));
        QVERIFY(scripted->prepared.size() >= 2);
        // Entry 0 is the uncut source. The search over 0 to 10 kept characters then starts in the
        // middle at 5, split into 3 from the front and 2 from the back.
        QCOMPARE(sourceOf(scripted->prepared[1]), "abc" + kMarker + "ij");
    }

    void countsUserPerceivedCharacters() {
        // Four flags of two code points each: a cut never splits one.
        const QString flags = QString::fromUtf8("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EF\U0001F1F5"
                                                "\U0001F1EE\U0001F1F9");
        // Keeping 3 of the 4 flags means 2 from the front and 1 from the back. Each flag takes
        // four UTF-16 units, so cutting by QChar would land inside one.
        QCOMPARE(MLXGenerationProvider::shortenedSource(flags, 3),
                 QString::fromUtf8("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA") + kMarker +
                     QString::fromUtf8("\U0001F1EE\U0001F1F9"));
    }

    void aShortenedSourceIsMarkedInTheResponse() {
        container().countTokens = hundredPerCharacter;
        // 1,000 characters count as 100,000 tokens against a budget of 65,024, so the provider has
        // to shorten the source before it opens the session.
        auto result = test::awaitResult(provider()->generate(textRequest(QString(1000, 'q')), {}));
        QVERIFY(!result.error);
        QVERIFY(result.value->sourceTextWasTruncated);
        QVERIFY(container().sessions.front()->prompts.front().contains(kMarker));
    }

    void failsBeforeAnyWork_data() {
        QTest::addColumn<QString>("modelID");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("failure");
        QTest::newRow("blank source") << kModel << " \n\t " << int(GenerationProviderError::Case::invalidRequest);
        QTest::newRow("id without a namespace") << "SmolLM3" << "text"
                                                << int(GenerationProviderError::Case::invalidRequest);
        QTest::newRow("not downloaded") << kNotDownloaded << "text"
                                        << int(GenerationProviderError::Case::localModelNotDownloaded);
    }
    void failsBeforeAnyWork() {
        QFETCH(QString, modelID);
        QFETCH(QString, source);
        QFETCH(int, failure);
        auto result = test::awaitResult(provider(modelID)->generate(textRequest(source), {}));
        const auto error = providerError(result.error);
        QVERIFY(error);
        QCOMPARE(int(error->kind()), failure);
        if (error->kind() == GenerationProviderError::Case::localModelNotDownloaded)
            QCOMPARE(error->modelID(), modelID);
        QVERIFY(runtime->loads.empty());
        // CachedModel clears the request log after its own download, so a single request here
        // would come from the provider or manager.
        QCOMPARE(cached->hub->requests().size(), 0); // never downloads
        QCOMPARE(manager->activeGenerations(), 0);
    }

    // A failure of the on-device model is a load failure with the model and
    // the reason, never a network failure or an invalid response.
    void modelFailuresAreReportedAsSuch_data() {
        QTest::addColumn<QString>("stage");
        QTest::newRow("warm") << "warm";
        QTest::newRow("chat") << "chat";
    }
    // The warm row leaves the load pending and fails it by hand; the chat row lets the load
    // succeed and fails the answer. Both must end in the same error kind with the original
    // sentence kept.
    void modelFailuresAreReportedAsSuch() {
        QFETCH(QString, stage);
        if (stage == "warm")
            runtime->completeAtOnce = false;
        else
            container().answers = {{{}, std::make_exception_ptr(MessageError("The model file is damaged."))}};
        // Kept in a local because startGeneration() returns while the generation may still be
        // running; a temporary provider would be destroyed at the end of that statement.
        auto generator = provider();
        auto result = startGeneration(generator->generate(textRequest("text"), {}));
        if (stage == "warm") {
            // The load has to be registered with the runtime before fail(0) can address it by
            // index.
            QTRY_COMPARE(runtime->loads.size(), size_t(1));
            runtime->fail(0, std::make_exception_ptr(MessageError("The model file is damaged.")));
        }
        QTRY_VERIFY(result->done);
        const auto error = providerError(result->error);
        QVERIFY(error);
        QCOMPARE(error->kind(), GenerationProviderError::Case::localModelLoadFailed);
        QCOMPARE(error->modelID(), kModel);
        QCOMPARE(error->message(), std::optional<QString>("The model file is damaged."));
        QCOMPARE(manager->activeGenerations(), 0);
    }

    void cancellationPassesThroughAsCancellation_data() {
        QTest::addColumn<QString>("stage");
        QTest::newRow("during the load") << "warm";
        QTest::newRow("during the answer") << "chat";
    }
    void cancellationPassesThroughAsCancellation() {
        QFETCH(QString, stage);
        if (stage == "warm")
            runtime->completeAtOnce = false;
        else
            container().answers = {{{}, {}, true}};
        auto token = makeCancelToken();
        auto generator = provider();
        auto result = startGeneration(generator->generate(textRequest("text"), token));
        // Waits until the intended stage is reached, because an earlier cancel would end the
        // generation before it and both rows would test the same path.
        if (stage == "warm")
            QTRY_COMPARE(runtime->loads.size(), size_t(1));
        else
            QTRY_COMPARE(container().sessions.size(), size_t(1));
        token->cancel();
        QTRY_VERIFY(result->done);
        // The cancellation must not be wrapped as localModelLoadFailed, although other errors from
        // these two stages are.
        QVERIFY(isCancelled(result->error));
        QCOMPARE(manager->activeGenerations(), 0);
    }

    // Unlike a failed load or answer, an error raised while the prompt is prepared keeps its own
    // type and is not turned into a GenerationProviderError.
    void aPreparationFailureIsPassedOnUnchanged() {
        container().prepareError = std::make_exception_ptr(RuntimeMissingChatTemplateError());
        auto result = test::awaitResult(provider()->generate(textRequest("text"), {}));
        try {
            std::rethrow_exception(result.error);
        } catch (const RuntimeMissingChatTemplateError &) {
        } catch (...) {
            QFAIL("expected the runtime's missing-chat-template error");
        }
        QCOMPARE(manager->activeGenerations(), 0);
        QVERIFY(manager->isLoaded(kModel)); // the model stays loaded
    }

    // The answer is trimmed before it is judged, so one made only of white space becomes an error
    // and not a successful response with empty text.
    void aBlankAnswerIsAnEmptyResponse() {
        container().answers = {{QStringLiteral(" \n\t ")}};
        auto result = test::awaitResult(provider()->generate(textRequest("text"), {}));
        const auto error = providerError(result.error);
        QVERIFY(error);
        QCOMPARE(error->kind(), GenerationProviderError::Case::emptyResponse);
        QCOMPARE(manager->activeGenerations(), 0);
    }
};

// The moc include that follows is needed because a class with Q_OBJECT is defined in this source
// file and not in a header.
VEXLO_TEST_CLASS(MLXGenerationProviderTest)
#include "MLXGenerationProviderTest.moc"
