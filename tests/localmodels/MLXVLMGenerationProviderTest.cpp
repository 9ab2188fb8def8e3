/*
 * Drives the local vision provider through whole generations against a scripted runtime, with a
 * temporary model cache, a hand-moved clock and captured logs in place of real ones. init() builds
 * that set afresh, a test scripts the answers or holds the load open, and generate() then runs
 * through the model manager to a scripted session. The session records what it was given, so tests
 * compare prompts, parameters and images as well as the response or error. Log lines are compared
 * word for word in many places, so rewording one in the provider breaks tests here. The manager's
 * count of active generations shows whether a generation was ended exactly once.
 */
#include "TestSupport.h"

#include "LocalModelsTestSupport.h"
#include "LogCapture.h"
#include "ScriptedRuntime.h"
#include "base/Clock.h"
#include "base/Preferences.h"
#include "localmodels/MLXGenerationProvider.h"
#include "localmodels/MLXVLMGenerationProvider.h"
#include "localmodels/MLXVLMModelManager.h"
#include "localmodels/ModelManaging.h"

#include <QImage>
#include <QTemporaryDir>

using namespace vexlo;
using namespace std::chrono_literals;
using test::CachedModel;
using test::LogCapture;
using test::PendingGeneration;
using test::ScriptedContainer;
using test::ScriptedRuntime;

namespace {

// The one model init() puts in the cache, and the default for provider(), so a generation with it
// can load without any request to the hub.
const QString kVision = QStringLiteral("mlx-community/Qwen3-VL-2B-Instruct-4bit");
// Vision-capable but absent from the cache: it gets past the capability check and fails at the
// cache check. It also serves as the other model that displaces a pending load.
const QString kNotDownloaded = QStringLiteral("mlx-community/LFM2.5-VL-1.6B-4bit");
// A model the provider refuses with unsupportedVisionInput, for text requests as well as for
// images.
const QString kText = QStringLiteral("mlx-community/SmolLM3-3B-4bit");
const QString kNotVisionCapable = QStringLiteral("The selected local model is not vision-capable.");

// The sides differ, so swapped width and height would show, and the flat colour means one sampled
// pixel is enough to check the picture after encoding and decoding.
QImage screenshot() {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(QColor(20, 120, 200));
    return image;
}

// A complete, valid image request. Tests that need a bad one start from this and spoil a single
// part, so the failure can have only that cause.
GenerationRequest visionRequest(const QString &language = QStringLiteral("English")) {
    GenerationRequest request;
    request.sourceMode = GenerationRequestSourceMode::visionImage;
    request.imagePayload = GenerationImagePayload::fromImage(screenshot());
    request.preset = QStringLiteral("reply");
    request.tone = QStringLiteral("friendly");
    request.language = language;
    request.instructions = QStringLiteral("Keep it short.");
    return request;
}

// Builds an answer of many equal pieces, which makes the totals easy to work out: 250 pieces of
// "ab" give 500 characters.
QStringList repeated(const QString &piece, int count) {
    QStringList out;
    for (int i = 0; i < count; ++i)
        out.append(piece);
    return out;
}

} // namespace

// The fixture's members depend on each other: the manager holds raw pointers to the preferences
// and the clock, and providers hold a raw pointer to the manager. That is why init() and cleanup()
// follow a fixed order.
class MLXVLMGenerationProviderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CachedModel> cached;
    // Shared with the cached model, so cleanup() has to drop this reference as well as the cached
    // model's own.
    std::shared_ptr<hub::HubClient> client;
    std::unique_ptr<Preferences> preferences;
    // Time stands still unless a test advances it, which is why the expected log lines can say
    // durationMS=0 and elapsedMS=0.
    std::unique_ptr<ManualClock> clock;
    std::shared_ptr<ScriptedRuntime> runtime;
    std::unique_ptr<MLXVLMModelManager> manager;
    std::unique_ptr<LogCapture> log;

    // Only the model id varies between tests. The provider borrows the manager, preferences and
    // clock, so it must not be used after cleanup() has begun.
    std::unique_ptr<MLXVLMGenerationProvider> provider(const QString &id = kVision) {
        return std::make_unique<MLXVLMGenerationProvider>(QStringLiteral("Local (MLX)"), id, manager.get(), client,
                                                          preferences.get(), *clock);
    }
    // Can be called before the model is loaded, which lets a test script the answers first and
    // read the recorded sessions from the same container later.
    ScriptedContainer &container() { return *runtime->containerFor(kVision); }
    // Holds the provider's own lines. The manager logs under a separate category, read by
    // managerLines(), so the two can be checked independently.
    QStringList lines() const { return log->messages(QStringLiteral("LocalVision")); }
    QStringList managerLines() const { return log->messages(QStringLiteral("LocalVisionModel")); }

    // Runs one generation with another one already holding the model, so a
    // second end of the generation would show in the count.
    std::shared_ptr<PendingGeneration> generateBesideAnother(GenerationRequest request, CancelTokenPtr token = {},
                                                             const QString &id = kVision) {
        // The count starts at 1 for the other generation. A correct run leaves it at 1, a missing
        // end would leave 2 and a double end 0. Clearing the log afterwards keeps this begin out
        // of the lines that checkOneGenerationEnded() counts.
        manager->beginGeneration();
        log->clear();
        auto generator = provider(id);
        // The provider is a local and is destroyed on return, while the generation may still be
        // waiting for its load or its stream. The started work must therefore not depend on the
        // provider staying alive.
        return test::startGeneration(generator->generate(std::move(request), std::move(token)));
    }
    // Pass false when the generation stopped before it had the model in use: then neither a begin
    // nor an end may be logged. The final endGeneration() gives back the hold taken in
    // generateBesideAnother(), so the two helpers belong together.
    void checkOneGenerationEnded(bool used) {
        QCOMPARE(manager->activeGenerations(), 1);
        QCOMPARE(managerLines().filter("vlm generation end").size(), used ? 1 : 0);
        QCOMPARE(managerLines().filter("vlm generation begin").size(), used ? 1 : 0);
        manager->endGeneration();
    }

private slots:
    // Qt Test runs this before each test function and again for each data row, so preferences,
    // scripted answers and recorded sessions do not carry over from one row to the next.
    void init() {
        cached = std::make_unique<CachedModel>(kVision);
        client = cached->client;
        QVERIFY(client);
        preferences = std::make_unique<Preferences>(cached->filePath("prefs.ini"));
        clock = std::make_unique<ManualClock>();
        runtime = std::make_shared<ScriptedRuntime>();
        // Loads finish immediately by default. A test that has to act during a load switches this
        // off before it starts the generation.
        runtime->completeAtOnce = true;
        manager = std::make_unique<MLXVLMModelManager>(runtime, preferences.get(), *clock, nullptr, nullptr);
        log = std::make_unique<LogCapture>(QStringLiteral("com.ardelsun.vexlo."));
    }
    void cleanup() {
        // The manager goes first because it uses the other objects. The log goes last, after the
        // events are drained, so that lines written by late work still reach the capture.
        manager.reset();
        client.reset();
        cached.reset();
        ManualClock::drainEvents();
        log.reset();
    }

    void streamsATrimmedDraftFromAFreshSessionWithTheImage() {
        // In an answer, the second place holds a failure to throw, the third keeps the stream open
        // until it is cancelled, and the fourth lists the pieces. The blanks at both ends are
        // there to be trimmed, while those between pieces must survive.
        container().answers = {{{}, {}, false, {"  \n Thanks,", " see you", " then! \n"}}};
        // Moves the clock off its initial value, so startedAt can match only if it is read from
        // this clock when the call is made.
        clock->advance(5s);
        const QDateTime start = clock->now();
        const GenerationRequest request = visionRequest();
        auto result = test::awaitResult(provider()->generate(request, {}));
        QVERIFY(!result.error);
        const GenerationResponse &response = *result.value;
        QCOMPARE(response.outputText, QStringLiteral("Thanks, see you then!"));
        QCOMPARE(response.providerName, QStringLiteral("Local (MLX)"));
        QCOMPARE(response.modelName, kVision);
        QCOMPARE(response.timing.startedAt, start);
        QVERIFY(!response.sourceTextWasTruncated);

        QCOMPARE(container().sessions.size(), size_t(1));
        const auto &session = *container().sessions.front();
        // The session must get exactly the text of the static systemPrompt(), whose wording has a
        // test of its own below.
        QCOMPARE(session.instructions, MLXVLMGenerationProvider::systemPrompt(request));
        QCOMPARE(session.parameters.temperature, 0.2);
        QCOMPARE(session.parameters.maxTokens, std::optional<int>(1024));
        QCOMPARE(session.parameters.topP, 1.0);
        QCOMPARE(session.parameters.prefillStepSize, 512);
        QCOMPARE(session.processing.resize, std::optional<QSize>(QSize(512, 512))); // the model sees 512 x 512
        QCOMPARE(session.prompts, QStringList{request.userPrompt()});
        QCOMPARE(session.images.size(), size_t(1));
        QVERIFY(session.images.front());
        QCOMPARE(session.images.front()->size(), QSize(40, 30)); // the decoded capture, resized by the runtime
        // Together with the size, this shows that the picture itself reached the session undamaged
        // and not yet resized.
        QCOMPARE(session.images.front()->pixelColor(5, 5), QColor(20, 120, 200));
        // Ending the generation releases the hold but does not unload: the model stays ready for
        // the next draft.
        QCOMPARE(manager->activeGenerations(), 0);
        QVERIFY(manager->isLoaded(kVision));

        // The logged size is that of the encoded image, not of its raw pixels.
        const QString bytes = QString::number(request.imagePayload->encodedData.size());
        const QString promptChars = QString::number(request.userPrompt().size());
        // Comparing the whole list fixes the order and rules out extra lines. outputChars counts
        // the trimmed text: "Thanks, see you then!" has 21 characters, although the three pieces
        // hold more.
        QCOMPARE(
            lines(),
            (QStringList{
                "debug: local vision request start model=" + kVision + " image=40x30 bytes=" + bytes,
                "debug: local vision model warm complete model=" + kVision + " durationMS=0",
                "debug: local vision decode start model=" + kVision + " promptChars=" + promptChars + " maxTokens=1024",
                "debug: local vision first token model=" + kVision + " elapsedMS=0",
                "debug: local vision decode complete model=" + kVision + " durationMS=0 chunks=3 outputChars=21",
            }));

        // Each draft gets a session of its own.
        test::run(provider()->generate(request, {}));
        // A second session with a single prompt means that nothing of the first draft is carried
        // into the next one as chat history.
        QCOMPARE(container().sessions.size(), size_t(2));
        QCOMPARE(container().sessions[1]->prompts.size(), 1);
    }

    // The stored value is clamped to 64 through 4096, so 10 becomes 64 and 10000 becomes 4096. A
    // missing value or one that is no number falls back to 1024 rather than to a bound.
    void theOutputLimitComesFromThePreferences_data() {
        QTest::addColumn<QVariant>("stored"); // invalid: absent
        QTest::addColumn<int>("limit");
        QTest::newRow("absent") << QVariant() << 1024;
        QTest::newRow("below the floor") << QVariant(10) << 64;
        QTest::newRow("the floor") << QVariant(64) << 64;
        QTest::newRow("inside") << QVariant(2000) << 2000;
        QTest::newRow("the ceiling") << QVariant(4096) << 4096;
        QTest::newRow("above the ceiling") << QVariant(10000) << 4096;
        QTest::newRow("unreadable") << QVariant("many") << 1024;
    }
    void theOutputLimitComesFromThePreferences() {
        QFETCH(QVariant, stored);
        QFETCH(int, limit);
        // An invalid QVariant stands for a key that was never written, so nothing may be stored in
        // that row.
        if (stored.isValid())
            preferences->setValue(MLXVLMGenerationProvider::kMaxOutputTokensKey, stored);
        // The limit is checked three times: from the static function, in the parameters given to
        // the session and in the log line, so the three cannot drift apart.
        QCOMPARE(MLXVLMGenerationProvider::maxOutputTokens(preferences.get()), qint64(limit));
        test::run(provider()->generate(visionRequest(), {}));
        QCOMPARE(container().sessions.front()->parameters.maxTokens, std::optional<int>(limit));
        QVERIFY(lines().filter("local vision decode start").front().endsWith(" maxTokens=" + QString::number(limit)));
    }

    // Only rule 4 depends on the language. "source" is matched without regard to case or
    // surrounding blanks, and an empty language counts as the same choice. Any other name is
    // trimmed and written into the rule.
    void systemPrompt_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("rule");
        const QString keep = "4) Keep the output in the most appropriate language for the visible source unless "
                             "instructions request translation.";
        QTest::newRow("Source") << "Source" << keep;
        QTest::newRow("source with spaces") << "  source \n" << keep;
        QTest::newRow("empty") << "" << keep;
        QTest::newRow("German, trimmed") << " German\n"
                                         << "4) Write the output in German, unless user instructions explicitly "
                                            "request a different language.";
    }
    void systemPrompt() {
        QFETCH(QString, language);
        QFETCH(QString, rule);
        // The full prompt is spelled out instead of being built from the provider's constants, so
        // any change of wording has to be repeated here on purpose.
        const QString expected = "You are Vexlo Local Vision Rewriter.\n"
                                 "Follow these rules exactly:\n"
                                 "1) Use the attached screenshot as the source of truth.\n"
                                 "2) Apply the preset, tone, language, and user instructions to the visible context.\n"
                                 "3) Preserve visible speaker attribution, message order, quoted content, and UI "
                                 "state. Do not invent details.\n" +
                                 rule +
                                 "\n5) Return only the final output requested by the preset. No preface, labels, or "
                                 "explanation.\n"
                                 "6) Do not describe the screenshot unless the preset or user instructions ask for it.";
        QCOMPARE(MLXVLMGenerationProvider::systemPrompt(visionRequest(language)), expected);
    }

    // A text request (the refine or the change of tone of a draft in vision
    // mode) runs on the vision model without an image, under the text rules,
    // its source shortened to the model's context when it must be, with the
    // vision output limit and log lines.
    void textRequestsRunOnTheVisionModelWithoutAnImage_data() {
        // At 1000 tokens a character, 600 characters alone cost 600000 tokens, well over the
        // context of 262144. 40 characters cost 40000, which leaves room for the rest of the
        // prompt.
        QTest::addColumn<int>("sourceChars");
        QTest::addColumn<bool>("shortened");
        QTest::newRow("fits") << 40 << false;
        QTest::newRow("longer than the context") << 600 << true;
    }
    void textRequestsRunOnTheVisionModelWithoutAnImage() {
        QFETCH(int, sourceChars);
        QFETCH(bool, shortened);
        // Differs from the default of 1024, so the 300 seen in the session proves that the vision
        // preference also governs text requests.
        preferences->setValue(MLXVLMGenerationProvider::kMaxOutputTokensKey, 300);
        container().answers = {{{}, {}, false, {"Shorter", " draft. "}}};
        // About a thousand tokens a character: the catalogue's context holds
        // a prompt of some 260 characters.
        container().countTokens = [](const std::vector<RuntimeChatMessage> &messages) {
            // Only the last message costs anything, so the check on the prompt below can work from
            // the prompt's length alone.
            return qint64(messages.back().content.size()) * 1000;
        };
        GenerationRequest request;
        request.sourceMode = GenerationRequestSourceMode::ocrText;
        // The blanks around the source must not count: the log is expected to report sourceChars
        // as 40 or 600, not three more.
        request.sourceText = QStringLiteral("  ") + QString(sourceChars, QLatin1Char('w')) + QStringLiteral("\n");
        request.preset = QStringLiteral("refine");
        request.tone = QStringLiteral("shorter");
        request.language = QStringLiteral("match source");
        request.instructions = QStringLiteral("Make it shorter.");
        auto result = test::awaitResult(provider()->generate(request, {}));
        QVERIFY(!result.error);
        QCOMPARE(result.value->outputText, QStringLiteral("Shorter draft."));
        QCOMPARE(result.value->modelName, kVision);
        QCOMPARE(result.value->sourceTextWasTruncated, shortened);

        const auto &session = *container().sessions.front();
        // The rules come from the text provider, since the vision rules speak of an attached
        // screenshot that this request does not have.
        QCOMPARE(session.instructions, MLXGenerationProvider::systemPrompt(request));
        QCOMPARE(session.parameters.maxTokens, std::optional<int>(300));
        QCOMPARE(session.parameters.temperature, 0.2);
        // The session records one image entry per prompt. An entry that is null, as the next check
        // demands, means the prompt was sent without a picture.
        QCOMPARE(session.images.size(), size_t(1));
        QVERIFY(!session.images.front()); // no image at all
        const QString prompt = session.prompts.front();
        QVERIFY(prompt.startsWith(QStringLiteral("Preset: refine\nTone: shorter\n")));
        QVERIFY(prompt.contains(QStringLiteral("Source text:\n")));
        QCOMPARE(prompt.contains(MLXGenerationProvider::truncationMarker()), shortened);
        // The prompt must leave the reserved tokens free, not merely fit the context. The bound
        // holds for both rows, shortened or not.
        QVERIFY(prompt.size() * 1000 <= 262144 - MLXGenerationProvider::kReservedContextTokens);
        QCOMPARE(manager->activeGenerations(), 0);

        QStringList expected{
            "debug: local vision request start model=" + kVision + " sourceChars=" + QString::number(sourceChars),
            "debug: local vision model warm complete model=" + kVision + " durationMS=0",
            "debug: local vision decode start model=" + kVision + " promptChars=" + QString::number(prompt.size()) +
                " maxTokens=300",
            "debug: local vision first token model=" + kVision + " elapsedMS=0",
            "debug: local vision decode complete model=" + kVision + " durationMS=0 chunks=2 outputChars=14",
        };
        if (shortened) {
            // 13 is the length of "Source text:\n". The count runs from there to the end of the
            // prompt, so it includes the truncation marker and relies on the source being the last
            // part of the prompt.
            const qsizetype sent = prompt.size() - prompt.indexOf(QStringLiteral("Source text:\n")) - 13;
            // Index 2 puts the line after the warm and before the decode start: shortening needs
            // the loaded model to count tokens, and promptChars then reports the shortened prompt.
            expected.insert(2, "debug: local vision source shortened model=" + kVision + " sourceChars=" +
                                   QString::number(sourceChars) + " sentChars=" + QString::number(sent));
        }
        QCOMPARE(lines(), expected);
    }

    // A load that ends cancelled while the caller did not cancel (another
    // model was picked, or this one deleted, while the draft waited for it)
    // fails as a model that could not run, never as a cancellation.
    void aReplacedLoadFailsAsAModelThatCouldNotRun_data() {
        QTest::addColumn<QString>("replacement");
        QTest::newRow("unloaded") << "unload";
        QTest::newRow("another model warmed") << "warm another";
    }
    void aReplacedLoadFailsAsAModelThatCouldNotRun() {
        QFETCH(QString, replacement);
        runtime->completeAtOnce = false;
        auto result = generateBesideAnother(visionRequest());
        // The load has to be under way before it is replaced; otherwise there would be nothing to
        // displace and the row would test something else.
        QTRY_COMPARE(runtime->loads.size(), size_t(1));
        // Declared outside the branch so that the second warm stays referenced until the checks
        // are done.
        std::shared_ptr<test::PendingWarm> other;
        if (replacement == "unload")
            manager->unload();
        else
            other = test::startWarm(*manager, kNotDownloaded);
        QTRY_VERIFY(result->done);
        const auto error = test::providerError(result->error);
        QVERIFY(error);
        QCOMPARE(error->kind(), GenerationProviderError::Case::localModelLoadFailed);
        QCOMPARE(error->modelID(), kVision);
        QCOMPARE(error->description(),
                 "Local model " + kVision + " could not run. Try again or choose a different local model.");
        QCOMPARE(lines().last(), "warning: local vision model warm failed model=" + kVision +
                                     " error=the load was replaced or unloaded");
        // The load never finished, so the generation must not have been counted as using the
        // model.
        checkOneGenerationEnded(false);
    }

    // Checks that fail before the model is touched: no load, no download.
    void failsBeforeAnyModelWork_data() {
        QTest::addColumn<QString>("modelID");
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("message");
        // Holds the beginnings of the expected lines, because the image details and the error text
        // that follow may vary. An empty message in the column before means that the message is
        // not checked.
        QTest::addColumn<QStringList>("logged");
        using C = GenerationProviderError::Case;
        QTest::newRow("a blank text request")
            << kVision << "blank text" << int(C::invalidRequest) << "" << QStringList();
        // The capability check concerns the model, not the request: a request without an image is
        // refused too when the model is a text model.
        QTest::newRow("a text request to a text model")
            << kText << "text" << int(C::unsupportedVisionInput) << kNotVisionCapable << QStringList();
        QTest::newRow("a text model") << kText << "image" << int(C::unsupportedVisionInput) << kNotVisionCapable
                                      << QStringList();
        QTest::newRow("outside the catalogue")
            << "acme/own-vision"
            << "image" << int(C::unsupportedVisionInput) << kNotVisionCapable << QStringList();
        QTest::newRow("no image") << kVision << "no image" << int(C::invalidRequest) << "" << QStringList();
        QTest::newRow("not an image") << kVision << "not an image" << int(C::invalidRequest) << "" << QStringList();
        QTest::newRow("not downloaded")
            << kNotDownloaded << "image" << int(C::localModelNotDownloaded) << ""
            << QStringList{"debug: local vision request start model=" + kNotDownloaded, // its values: below
                           "warning: local vision cache check failed model=" + kNotDownloaded + " error="};
    }
    void failsBeforeAnyModelWork() {
        QFETCH(QString, modelID);
        QFETCH(QString, request);
        QFETCH(int, failure);
        QFETCH(QString, message);
        QFETCH(QStringList, logged);
        GenerationRequest r = visionRequest();
        if (request == "text" || request == "blank text") {
            r.sourceMode = GenerationRequestSourceMode::ocrText;
            r.imagePayload.reset();
            r.sourceText = request == "text" ? QStringLiteral("Lunch at noon?") : QStringLiteral(" \n\t");
        } else if (request == "no image") {
            r.imagePayload.reset();
        } else if (request == "not an image") {
            // The payload is still present and only its bytes are wrong, so the provider has to
            // try decoding them to notice.
            r.imagePayload->encodedData = QByteArray("this is not a picture");
        }
        auto result = test::awaitResult(provider(modelID)->generate(r, {}));
        const auto error = test::providerError(result.error);
        QVERIFY(error);
        QCOMPARE(int(error->kind()), failure);
        if (!message.isEmpty())
            QCOMPARE(error->message(), std::optional<QString>(message));
        if (error->kind() == GenerationProviderError::Case::localModelNotDownloaded)
            QCOMPARE(error->modelID(), modelID);
        const QStringList got = lines();
        // Comparing the sizes first catches extra lines and keeps the index below within both
        // lists.
        QCOMPARE(got.size(), logged.size());
        for (int i = 0; i < got.size(); ++i)
            QVERIFY2(got[i].startsWith(logged[i]), qPrintable(got[i]));
        QVERIFY(runtime->loads.empty());
        QCOMPARE(cached->hub->requests().size(), 0); // never downloads
        QCOMPARE(manager->activeGenerations(), 0);
    }

    // Every way out after the model is in use ends its generation once, and a
    // failure of the model says which model and why.
    void modelFailuresAreReportedAsSuch_data() {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("logged");
        using C = GenerationProviderError::Case;
        QTest::newRow("the load fails") << "warm" << int(C::localModelLoadFailed)
                                        << "warning: local vision model warm failed model=" + kVision +
                                               " error=The model file is damaged.";
        QTest::newRow("the stream fails after two pieces")
            << "stream" << int(C::localModelLoadFailed)
            << "warning: local vision decode failed model=" + kVision + " chunks=2 error=The model file is damaged.";
        // Blank pieces still count as chunks, hence chunks=3, but nothing is left after trimming.
        // The response is therefore reported as empty instead of being returned as a blank draft.
        QTest::newRow("a blank answer") << "blank" << int(C::emptyResponse)
                                        << "warning: local vision decode empty response model=" + kVision + " chunks=3";
        QTest::newRow("no answer at all")
            << "nothing" << int(C::emptyResponse)
            << "warning: local vision decode empty response model=" + kVision + " chunks=0";
    }
    void modelFailuresAreReportedAsSuch() {
        QFETCH(QString, stage);
        QFETCH(int, failure);
        QFETCH(QString, logged);
        // One exception serves both the load and the stream, and its text must come out unchanged
        // in the error's message and in the log.
        const auto damaged = std::make_exception_ptr(MessageError("The model file is damaged."));
        if (stage == "warm")
            runtime->completeAtOnce = false;
        else if (stage == "stream")
            container().answers = {{{}, damaged, false, {"Thanks", " for"}}};
        else if (stage == "blank")
            container().answers = {{{}, {}, false, {" ", "\n", "\t "}}};
        else
            container().answers = {{}};
        // The warm comes before generateBesideAnother(), which clears the log. The "warm" row
        // skips it because its load has to be still pending when it is made to fail.
        if (stage != "warm")
            test::run(manager->warm(kVision)); // so another generation can hold it
        auto result = generateBesideAnother(visionRequest());
        if (stage == "warm") {
            QTRY_COMPARE(runtime->loads.size(), size_t(1));
            // Fails the first recorded load, which exists only once the wait above has succeeded.
            runtime->fail(0, damaged);
        }
        QTRY_VERIFY(result->done);
        const auto error = test::providerError(result->error);
        QVERIFY(error);
        QCOMPARE(int(error->kind()), failure);
        // An empty response is no fault of the model's files, so the model id and the message are
        // checked only for load failures, which here include a stream that broke off.
        if (error->kind() == GenerationProviderError::Case::localModelLoadFailed) {
            QCOMPARE(error->modelID(), kVision);
            QCOMPARE(error->message(), std::optional<QString>("The model file is damaged."));
        }
        QCOMPARE(lines().last(), logged);
        checkOneGenerationEnded(stage != "warm");
    }

    // A cancel ends the call as a cancellation, never as a model failure.
    void cancellationPassesThroughAsCancellation_data() {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("logged"); // the last line; empty: none
        QTest::newRow("before the call") << "before"
                                         << "";
        QTest::newRow("during the load") << "warm"
                                         << "debug: local vision model warm cancelled model=" + kVision;
        QTest::newRow("before the first piece")
            << "first piece"
            << "debug: local vision decode cancelled model=" + kVision + " chunks=0";
        QTest::newRow("during the stream") << "stream"
                                           << "debug: local vision decode cancelled model=" + kVision + " chunks=2";
    }
    void cancellationPassesThroughAsCancellation() {
        QFETCH(QString, stage);
        QFETCH(QString, logged);
        if (stage == "warm")
            runtime->completeAtOnce = false;
        else
            test::run(manager->warm(kVision));
        if (stage == "first piece")
            container().answers = {{{}, {}, true}};
        else if (stage == "stream")
            container().answers = {{{}, {}, true, {"Thanks", " for"}}};
        auto token = makeCancelToken();
        // Cancelled before generate() is called, so not even the request start line may appear,
        // although the model is already warm.
        if (stage == "before")
            token->cancel();
        auto result = generateBesideAnother(visionRequest(), token);
        if (stage == "warm") {
            QTRY_COMPARE(runtime->loads.size(), size_t(1));
        } else if (stage != "before") {
            // Cancelling too early would hit an earlier stage. The session shows that decoding has
            // been reached, and for the "stream" row the first token line shows that pieces are
            // arriving.
            QTRY_COMPARE(container().sessions.size(), size_t(1));
            if (stage == "stream")
                QTRY_VERIFY(lines().filter("first token").size() == 1);
            // Gives the event loop time to deliver the second piece, as the expected line says
            // chunks=2. In the "first piece" row nothing arrives in this time, so the count stays
            // at 0.
            QTest::qWait(20);
        }
        token->cancel();
        QTRY_VERIFY(result->done);
        QVERIFY(test::isCancelled(result->error));
        if (logged.isEmpty())
            QVERIFY(lines().isEmpty());
        else
            QCOMPARE(lines().last(), logged);
        // Only the two rows cancelled while decoding had the model in use. The other two must
        // leave no begin or end behind.
        checkOneGenerationEnded(stage == "first piece" || stage == "stream");
    }

    void aLongStreamLogsEveryHundredPieces() {
        // With 250 pieces, progress lines are due at 100 and 200. The remaining 50 show up only in
        // the closing line, which gives the totals.
        container().answers = {{{}, {}, false, repeated(QStringLiteral("ab"), 250)}};
        auto result = test::awaitResult(provider()->generate(visionRequest(), {}));
        QVERIFY(!result.error);
        QCOMPARE(result.value->outputText.size(), 500);
        QCOMPARE(lines().filter("first token").size(), 1);
        QCOMPARE(lines().filter("local vision streaming"),
                 (QStringList{"debug: local vision streaming model=" + kVision + " chunks=100 outputChars=200",
                              "debug: local vision streaming model=" + kVision + " chunks=200 outputChars=400"}));
        QVERIFY(lines().last().endsWith(" chunks=250 outputChars=500"));
    }

    // The device runtime hands out this provider and this manager for vision.
    void theDeviceRuntimeDraftsVisionLocally() {
        // Built from the fixture's runtime and client but with managers of its own, so the checks
        // below ask local for its state and not the fixture's manager.
        auto local = makeLocalModelRuntime({preferences.get(), clock.get(), nullptr, nullptr, runtime, client});
        QVERIFY(dynamic_cast<MLXVLMModelManager *>(&local->visionModels()));
        // Separate managers keep the load states apart: the vision draft below loads its model
        // while the text side stays idle.
        QVERIFY(&local->visionModels() != &local->textModels());
        auto generator = local->makeVisionProvider(QStringLiteral("Local (MLX)"), kVision);
        QVERIFY(dynamic_cast<MLXVLMGenerationProvider *>(generator.get()));
        auto result = test::awaitResult(generator->generate(visionRequest(), {}));
        QVERIFY(!result.error);
        // No answer is scripted in this test, so this is the text the scripted runtime gives by
        // default.
        QCOMPARE(result.value->outputText, QStringLiteral("A draft."));
        QVERIFY(local->visionModels().isLoaded(kVision));
        QCOMPARE(local->textModels().loadState().kind, ModelLoadState::Kind::idle);
    }
};

// A Q_OBJECT class defined in a source file needs its moc output included after the definition,
// which is what the last include does.
VEXLO_TEST_CLASS(MLXVLMGenerationProviderTest)
#include "MLXVLMGenerationProviderTest.moc"
