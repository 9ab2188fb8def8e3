/*
 * Turns a request into rewritten text through a fixed series of steps, each ending the call with
 * its own error before the next one starts. The order is binding: fitting the source counts tokens
 * with the loaded container, so it has to follow the warm, and the use count is raised before the
 * fitting so that the idle check leaves the model alone from then on. The counting and the final
 * chat receive the same system prompt, which makes the count valid for what is sent. Calls change
 * no member of the provider.
 */
#include "localmodels/MLXGenerationProvider.h"

#include "base/Logging.h"
#include "base/Text.h"
#include "localmodels/LocalModelDescriptor.h"
#include "localmodels/LocalProviderSupport.h"

VEXLO_LOGGING_CATEGORY(lcLocalText, "LocalText")

namespace vexlo {

using localprovider::describe;
using localprovider::GenerationUse;
using localprovider::isCancellation;

MLXGenerationProvider::MLXGenerationProvider(QString providerName, QString modelID, MLXModelManager *modelManager,
                                             std::shared_ptr<hub::HubClient> hubClient, Clock &clock)
    : m_providerName(std::move(providerName)), m_modelID(std::move(modelID)), m_modelManager(modelManager),
      m_hubClient(hubClient ? std::move(hubClient) : hub::HubClient::shared()), m_clock(clock) {}

QString MLXGenerationProvider::systemPrompt(const GenerationRequest &request) {
    // Both variants of this rule bring their own "4)", so the numbering is right only while it
    // stays fourth in the list below.
    const QString languageRule = localprovider::languageRule(
        request.language, QStringLiteral("4) Keep the output in the same language as the source unless the user "
                                         "instructions explicitly request translation."));
    const QStringList lines{
        QStringLiteral("You are Vexlo Local Rewriter."),
        QStringLiteral("Follow these rules exactly:"),
        QStringLiteral("1) Rewrite the source text according to preset, tone, language, and user instructions."),
        QStringLiteral("2) Return only the final rewritten text. No preface, labels, or explanation."),
        QStringLiteral("3) Preserve key facts and intent. Do not invent details."),
        languageRule,
        QStringLiteral("5) Be concise and natural."),
        QStringLiteral("6) Do not use markdown unless requested by the instructions."),
    };
    return lines.join(QLatin1Char('\n'));
}

// Sent to the model as part of the source, so its tokens count against the budget as well.
QString MLXGenerationProvider::truncationMarker() {
    return QString(QChar(0x2026)) + QStringLiteral(" [truncated, source was longer than model context]");
}

ChatGenerationParameters MLXGenerationProvider::generationParameters() {
    ChatGenerationParameters parameters;
    // No limit is set on the answer's length here; the room for it is what kReservedContextTokens
    // keeps out of the prompt.
    parameters.maxTokens = std::nullopt;
    parameters.maxKVSize = std::nullopt;
    parameters.kvBits = std::nullopt;
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.temperature = 0.6;
    parameters.topP = 1.0;
    parameters.topK = 0;
    parameters.minP = 0.0;
    parameters.repetitionPenalty = std::nullopt;
    parameters.repetitionContextSize = 20;
    parameters.presencePenalty = std::nullopt;
    parameters.presenceContextSize = 20;
    parameters.frequencyPenalty = std::nullopt;
    parameters.frequencyContextSize = 20;
    parameters.prefillStepSize = 512;
    return parameters;
}

UserInputProcessing MLXGenerationProvider::userInputProcessing() { return UserInputProcessing{QSize(512, 512)}; }

QString MLXGenerationProvider::shortenedSource(const QString &source, qsizetype kept) {
    // An odd count gives the extra character to the head: kept 5 takes the first 3 and the last 2,
    // and kept 0 leaves the marker alone.
    const qsizetype head = (kept + 1) / 2;
    const qsizetype tail = kept / 2;
    return text::prefixCharacters(source, head) + truncationMarker() + text::suffixCharacters(source, tail);
}

QCoro::Task<MLXGenerationProvider::FittedRequest>
MLXGenerationProvider::fitRequestToContext(GenerationRequest request, QString trimmedSource, QString systemPrompt,
                                           std::shared_ptr<RuntimeModelContainer> container, QString modelID,
                                           CancelTokenPtr token) {
    // Filled field by field so that an image payload or another source mode in the incoming
    // request is not carried into the text prompt.
    GenerationRequest base;
    base.sourceMode = GenerationRequestSourceMode::ocrText;
    base.sourceText = trimmedSource;
    base.imagePayload = std::nullopt;
    base.preset = request.preset;
    base.tone = request.tone;
    base.language = request.language;
    base.instructions = request.instructions;

    const auto entry = LocalModelDescriptor::lookup(modelID);
    // Without a catalogue entry there is no context length to measure against, so the source goes
    // out whole.
    if (!entry)
        co_return FittedRequest{base, false};
    // A context of 4096 leaves 3584 tokens for the prompt; one of 512 or less still gives 1, so
    // the budget never reaches zero or below.
    const qint64 budget = std::max<qint64>(entry->contextLength - kReservedContextTokens, 1);

    // Measures the whole conversation, system prompt included, since all of it has to fit. The
    // lambda is a coroutine that captures by reference and takes its source by reference, so each
    // call must be awaited here while those objects are alive.
    const auto countTokens = [&](const QString &source) -> QCoro::Task<qint64> {
        GenerationRequest candidate = base;
        candidate.sourceText = source;
        std::vector<RuntimeChatMessage> messages{
            {RuntimeChatMessage::Role::system, systemPrompt},
            {RuntimeChatMessage::Role::user, candidate.userPrompt()},
        };
        const std::vector<int> ids = co_await container->prepare(std::move(messages), token);
        co_return qint64(ids.size());
    };

    if (co_await countTokens(trimmedSource) <= budget)
        co_return FittedRequest{base, false};

    const qsizetype n = text::characterCount(trimmedSource);
    qsizetype lo = 0;
    qsizetype hi = n;
    // Remains the result when no candidate fits; the source sent is then only the marker.
    QString best = truncationMarker();
    // Binary search for the largest number of kept characters that fits, relying on the token
    // count growing with the text. With n = 10 and room for 6, it tries 5 (fits), 8 (too long), 6
    // (fits) and 7 (too long), then ends with 6 kept. Each try costs one prepare call, so a long
    // source needs few of them.
    while (lo <= hi) {
        const qsizetype mid = (lo + hi) / 2;
        const QString candidate = shortenedSource(trimmedSource, mid);
        if (co_await countTokens(candidate) <= budget) {
            best = candidate;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    GenerationRequest fitted = base;
    fitted.sourceText = best;
    co_return FittedRequest{fitted, best != trimmedSource};
}

QCoro::Task<GenerationResponse> MLXGenerationProvider::generate(GenerationRequest request, CancelTokenPtr token) {
    // Copies: the provider may be destroyed while the call is suspended.
    const QString modelID = m_modelID;
    const QString providerName = m_providerName;
    const QPointer<MLXModelManager> manager = m_modelManager;
    const std::shared_ptr<hub::HubClient> hubClient = m_hubClient;
    Clock &clock = m_clock;

    checkCancelled(token);
    const QString source = text::trimmed(request.sourceText);
    if (source.isEmpty())
        throw GenerationProviderError::invalidRequest();
    // The wall clock supplies the times in the response; the monotonic one measures the logged
    // duration, which a change of the system time must not distort. Both start before the cache
    // check, so loading the model is included.
    const QDateTime startedAt = clock.now();
    const qint64 startMs = clock.monotonicMs();

    const auto repo = hub::RepoId::parse(modelID);
    if (!repo)
        throw GenerationProviderError::invalidRequest();
    qCDebug(lcLocalText, "local text request start model=%s sourceChars=%lld", qUtf8Printable(modelID),
            qint64(text::characterCount(source)));

    // The model must already be on disk: this never downloads.
    QCoro::Task<> cacheCheck = localprovider::requireCached(hubClient, *repo, modelID, token, lcLocalText,
                                                            "local text");
    co_await std::move(cacheCheck);
    // A load failure is reported as one, with the model and the reason.
    QCoro::Task<> warm = localprovider::warmModel(manager.data(), modelID, token, clock, lcLocalText, "local text");
    co_await std::move(warm);

    // The manager may have been destroyed or moved to another model by the time this call resumes,
    // so a finished warm is not enough. Nothing suspends between this test and the GenerationUse
    // below, so on the GUI thread the model cannot be swapped in between.
    if (!manager || !manager->loadState().isReady(modelID) || !manager->container())
        throw GenerationProviderError::invalidResponse();
    // Shared ownership keeps the container object alive for this call even if the manager drops
    // its own pointer meanwhile.
    const std::shared_ptr<RuntimeModelContainer> container = manager->container();
    // Lives until the coroutine ends, so it covers the token counting as well as the answer, and
    // its destructor lowers the count on a throw too.
    GenerationUse use(manager.data());

    const QString instructions = systemPrompt(request);
    const FittedRequest fitted =
        co_await fitRequestToContext(request, source, instructions, container, modelID, token);
    checkCancelled(token);
    if (fitted.truncated)
        qCDebug(lcLocalText, "local text source shortened model=%s sourceChars=%lld sentChars=%lld",
                qUtf8Printable(modelID), qint64(text::characterCount(source)),
                qint64(text::characterCount(fitted.request.sourceText)));

    const std::unique_ptr<RuntimeChatSession> session =
        container->makeChatSession(instructions, generationParameters(), userInputProcessing());
    const QString prompt = fitted.request.userPrompt();

    QString answer;
    {
        std::exception_ptr chatError;
        try {
            answer = co_await session->respond(prompt, std::nullopt, token);
        } catch (...) {
            chatError = std::current_exception();
        }
        if (chatError) {
            // Once the token is cancelled, whatever the session throws counts as the cancel, even
            // an error of another type. Otherwise stopping a request could be logged and shown as
            // a model failure.
            if (isCancellation(chatError) || (token && token->isCancelled())) {
                qCDebug(lcLocalText, "local text decode cancelled model=%s", qUtf8Printable(modelID));
                throw CancelledError();
            }
            const QString description = describe(chatError);
            qCWarning(lcLocalText, "local text decode failed model=%s error=%s", qUtf8Printable(modelID),
                      qUtf8Printable(description));
            throw GenerationProviderError::localModelLoadFailed(modelID, description);
        }
    }
    // A session may still return an answer after the cancel; that answer is discarded here.
    checkCancelled(token);

    const QString output = text::trimmed(answer);
    // Tested after trimming, so an answer of spaces or line breaks alone counts as empty.
    if (output.isEmpty()) {
        qCWarning(lcLocalText, "local text decode empty response model=%s", qUtf8Printable(modelID));
        throw GenerationProviderError::emptyResponse();
    }
    const QDateTime finishedAt = clock.now();
    qCDebug(lcLocalText, "local text decode complete model=%s durationMS=%lld outputChars=%lld truncated=%d",
            qUtf8Printable(modelID), clock.monotonicMs() - startMs, qint64(text::characterCount(output)),
            int(fitted.truncated));

    GenerationResponse response;
    response.outputText = output;
    response.providerName = providerName;
    response.modelName = modelID;
    response.timing = GenerationTimingMetadata{startedAt, finishedAt};
    // Tells the caller that the answer rests on a source with its middle cut out.
    response.sourceTextWasTruncated = fitted.truncated;
    co_return response;
}

} // namespace vexlo
