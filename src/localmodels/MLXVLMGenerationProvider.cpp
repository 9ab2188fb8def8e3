/*
 * Carries one request from validation to a trimmed answer in a single coroutine. generate() checks
 * the request before it looks at the cache or waits for a load, so a bad request fails early. The
 * manager's container is read only after the warm, then kept by this call until the stream ends.
 * The streaming callback and generate() share one answer object, which is read once the stream has
 * finished. The static helpers supply the limit, rules and sampling, and lean on the text provider
 * where both must behave alike.
 */
#include "localmodels/MLXVLMGenerationProvider.h"

#include "base/Logging.h"
#include "base/Preferences.h"
#include "base/Text.h"
#include "localmodels/LocalModelDescriptor.h"
#include "localmodels/LocalProviderSupport.h"
#include "localmodels/MLXGenerationProvider.h"

#include <QImage>

#include <algorithm>

VEXLO_LOGGING_CATEGORY(lcLocalVision, "LocalVision")

namespace vexlo {

using localprovider::describe;
using localprovider::GenerationUse;
using localprovider::isCancellation;

namespace {

// The answer so far, filled on the GUI thread piece by piece.
struct StreamedAnswer {
    // The pieces joined exactly as they arrive; trimming waits until the end, since a space at the
    // edge of a piece may separate two words.
    QString text;
    // Counts callback calls, not tokens or characters; 0 means that nothing has arrived yet.
    qint64 chunks = 0;
};

} // namespace

// A null hubClient is replaced by the shared client here, so m_hubClient needs no fallback later.
// The manager is held weakly, while preferences and clock are not owned and must outlive the
// provider and its running calls.
MLXVLMGenerationProvider::MLXVLMGenerationProvider(QString providerName, QString modelID,
                                                   MLXVLMModelManager *modelManager,
                                                   std::shared_ptr<hub::HubClient> hubClient, Preferences *preferences,
                                                   Clock &clock)
    : m_providerName(std::move(providerName)), m_modelID(std::move(modelID)), m_modelManager(modelManager),
      m_hubClient(hubClient ? std::move(hubClient) : hub::HubClient::shared()), m_preferences(preferences),
      m_clock(clock) {}

qint64 MLXVLMGenerationProvider::maxOutputTokens(const Preferences *preferences) {
    const std::optional<qint64> stored = preferences ? preferences->intValue(kMaxOutputTokensKey) : std::nullopt;
    if (!stored)
        return kDefaultMaxOutputTokens;
    // A stored 10 becomes 64, 10000 becomes 4096, and 2000 stays as it is.
    return std::clamp(*stored, kMinMaxOutputTokens, kMaxMaxOutputTokens);
}

QString MLXVLMGenerationProvider::systemPrompt(const GenerationRequest &request) {
    const QStringList lines{
        QStringLiteral("You are Vexlo Local Vision Rewriter."),
        QStringLiteral("Follow these rules exactly:"),
        QStringLiteral("1) Use the attached screenshot as the source of truth."),
        QStringLiteral("2) Apply the preset, tone, language, and user instructions to the visible context."),
        QStringLiteral("3) Preserve visible speaker attribution, message order, quoted content, and UI state. Do not "
                       "invent details."),
        localprovider::languageRule(request.language,
                                    QStringLiteral("4) Keep the output in the most appropriate language for the "
                                                   "visible source unless instructions request translation.")),
        QStringLiteral("5) Return only the final output requested by the preset. No preface, labels, or explanation."),
        QStringLiteral("6) Do not describe the screenshot unless the preset or user instructions ask for it."),
    };
    return lines.join(QLatin1Char('\n'));
}

// Starts from the text provider's parameters, so a change there also applies here except for these
// two fields. The cast to int relies on the caller passing a limit in range; maxOutputTokens()
// gives at most 4096.
ChatGenerationParameters MLXVLMGenerationProvider::generationParameters(qint64 maxOutputTokens) {
    ChatGenerationParameters parameters = MLXGenerationProvider::generationParameters();
    parameters.maxTokens = int(maxOutputTokens);
    parameters.temperature = 0.2;
    return parameters;
}

// Shared with the text provider: changing its input processing also changes how images are
// prepared here.
UserInputProcessing MLXVLMGenerationProvider::userInputProcessing() {
    return MLXGenerationProvider::userInputProcessing();
}

QCoro::Task<GenerationResponse> MLXVLMGenerationProvider::generate(GenerationRequest request, CancelTokenPtr token) {
    // Copies: the provider may be destroyed while the call is suspended.
    const QString modelID = m_modelID;
    const QString providerName = m_providerName;
    // Becomes null if the manager is destroyed during a suspension, so it has to be tested again
    // after an await.
    const QPointer<MLXVLMModelManager> manager = m_modelManager;
    const std::shared_ptr<hub::HubClient> hubClient = m_hubClient;
    // The preferences and the clock are not copied: both are still used after suspensions and must
    // outlive the call, even if the provider does not.
    Preferences *preferences = m_preferences;
    Clock &clock = m_clock;

    checkCancelled(token);
    // A text request (a refine or a change of tone of a draft) runs on the
    // same vision model, without an image.
    const bool textRequest = request.sourceMode == GenerationRequestSourceMode::ocrText;
    // Comes before the source checks, so a text request with a non-vision model also ends in
    // unsupportedVisionInput, even when its source is blank.
    const auto entry = LocalModelDescriptor::lookup(modelID);
    if (!entry || entry->category != LocalModelCategory::vision)
        throw GenerationProviderError::unsupportedVisionInput(
            QStringLiteral("The selected local model is not vision-capable."));
    const QString source = text::trimmed(request.sourceText);
    std::optional<QImage> image;
    if (textRequest) {
        if (source.isEmpty())
            throw GenerationProviderError::invalidRequest();
    } else {
        // The source text is not tested on this path; an image request may leave it blank.
        if (!request.imagePayload)
            throw GenerationProviderError::invalidRequest();
        // fromData reports undecodable bytes as a null QImage inside a filled optional, so
        // isNull() is the test that matters, not has_value(). The decoded image is the one handed
        // to the session later.
        image = QImage::fromData(request.imagePayload->encodedData);
        if (image->isNull())
            throw GenerationProviderError::invalidRequest();
    }

    const QDateTime startedAt = clock.now();
    // Wall time goes into the response, monotonic time into the logged durations, which a change
    // of the system clock therefore cannot distort.
    const qint64 startMs = clock.monotonicMs();
    if (textRequest) {
        qCDebug(lcLocalVision, "local vision request start model=%s sourceChars=%lld", qUtf8Printable(modelID),
                qint64(text::characterCount(source)));
    } else {
        const GenerationImagePayload &payload = *request.imagePayload;
        qCDebug(lcLocalVision, "local vision request start model=%s image=%lldx%lld bytes=%lld",
                qUtf8Printable(modelID), payload.pixelWidth, payload.pixelHeight, qint64(payload.encodedData.size()));
    }

    const auto repo = hub::RepoId::parse(modelID);
    if (!repo)
        throw GenerationProviderError::invalidRequest();

    // The model must already be on disk: this never downloads.
    QCoro::Task<> cacheCheck =
        localprovider::requireCached(hubClient, *repo, modelID, token, lcLocalVision, "local vision");
    co_await std::move(cacheCheck);
    QCoro::Task<> warm = localprovider::warmModel(manager.data(), modelID, token, clock, lcLocalVision, "local vision");
    co_await std::move(warm);

    // Other callers may have used the manager during the awaits, or it may be gone. Only a ready
    // state with exactly this id counts, so the request never runs on a different model that was
    // loaded meanwhile.
    if (!manager || !manager->loadState().isReady(modelID) || !manager->container())
        throw GenerationProviderError::invalidResponse();
    // Shared ownership keeps the container alive for this call even if the manager lets go of it
    // during the stream.
    const std::shared_ptr<RuntimeModelContainer> container = manager->container();
    // Lives in the coroutine's frame, so its destructor runs on a return and on every throw below.
    // Keep it ahead of the next await, so that the model is marked as in use before other code can
    // run.
    GenerationUse use(manager.data());

    // Read after the load, so a preference changed during a long load still applies to this
    // answer.
    const qint64 limit = maxOutputTokens(preferences);
    QString instructions;
    QString prompt;
    bool truncated = false;
    if (textRequest) {
        // The text rules, and the source shortened to the model's context as
        // the text provider shortens it.
        instructions = MLXGenerationProvider::systemPrompt(request);
        const MLXGenerationProvider::FittedRequest fitted = co_await MLXGenerationProvider::fitRequestToContext(
            request, source, instructions, container, modelID, token);
        // Fitting may suspend, so a cancel made meanwhile is caught here before a session is
        // created.
        checkCancelled(token);
        truncated = fitted.truncated;
        if (truncated)
            qCDebug(lcLocalVision, "local vision source shortened model=%s sourceChars=%lld sentChars=%lld",
                    qUtf8Printable(modelID), qint64(text::characterCount(source)),
                    qint64(text::characterCount(fitted.request.sourceText)));
        // Built from the fitted request; using the original one would send the full source again.
        prompt = fitted.request.userPrompt();
    } else {
        instructions = systemPrompt(request);
        prompt = request.userPrompt();
    }
    // A new session for each call, so no earlier conversation leaks into this answer.
    const std::unique_ptr<RuntimeChatSession> session =
        container->makeChatSession(instructions, generationParameters(limit), userInputProcessing());
    qCDebug(lcLocalVision, "local vision decode start model=%s promptChars=%lld maxTokens=%lld",
            qUtf8Printable(modelID), qint64(text::characterCount(prompt)), limit);

    auto answer = std::make_shared<StreamedAnswer>();
    // Captures copies and the shared answer but not the provider, which may be destroyed while
    // pieces still arrive. The clock is the one reference.
    std::function<void(const QString &)> onPiece = [answer, modelID, startMs, &clock](const QString &piece) {
        if (answer->chunks == 0)
            qCDebug(lcLocalVision, "local vision first token model=%s elapsedMS=%lld", qUtf8Printable(modelID),
                    clock.monotonicMs() - startMs);
        answer->text += piece;
        ++answer->chunks;
        // Tested after the increment, so 250 pieces give lines at 100 and 200.
        if (answer->chunks % kPiecesPerLogLine == 0)
            qCDebug(lcLocalVision, "local vision streaming model=%s chunks=%lld outputChars=%lld",
                    qUtf8Printable(modelID), answer->chunks, qint64(text::characterCount(answer->text)));
    };
    std::exception_ptr streamError;
    try {
        // For a text request image is still an empty optional, which tells the session that there
        // is none.
        QCoro::Task<> stream = session->streamResponse(prompt, image, std::move(onPiece), token);
        co_await std::move(stream);
    } catch (...) {
        // Kept instead of handled here, so that the test below can weigh the error and the token
        // together.
        streamError = std::current_exception();
    }
    // A cancel wins over every other outcome: if the token is cancelled, even a finished stream or
    // an unrelated error ends in CancelledError, and the text so far is dropped.
    if ((streamError && isCancellation(streamError)) || (token && token->isCancelled())) {
        qCDebug(lcLocalVision, "local vision decode cancelled model=%s chunks=%lld", qUtf8Printable(modelID),
                answer->chunks);
        throw CancelledError();
    }
    if (streamError) {
        const QString description = describe(streamError);
        qCWarning(lcLocalVision, "local vision decode failed model=%s chunks=%lld error=%s", qUtf8Printable(modelID),
                  answer->chunks, qUtf8Printable(description));
        throw GenerationProviderError::localModelLoadFailed(modelID, description);
    }

    // An answer of nothing but white space, such as a lone newline, counts as empty although
    // chunks is above 0.
    const QString output = text::trimmed(answer->text);
    if (output.isEmpty()) {
        qCWarning(lcLocalVision, "local vision decode empty response model=%s chunks=%lld", qUtf8Printable(modelID),
                  answer->chunks);
        throw GenerationProviderError::emptyResponse();
    }
    const QDateTime finishedAt = clock.now();
    qCDebug(lcLocalVision, "local vision decode complete model=%s durationMS=%lld chunks=%lld outputChars=%lld",
            qUtf8Printable(modelID), clock.monotonicMs() - startMs, answer->chunks,
            qint64(text::characterCount(output)));

    GenerationResponse response;
    response.outputText = output;
    response.providerName = providerName;
    response.modelName = modelID;
    response.timing = GenerationTimingMetadata{startedAt, finishedAt};
    // Stays false for an image request, since only the text branch sets it.
    response.sourceTextWasTruncated = truncated;
    co_return response;
}

} // namespace vexlo
