#include "localmodels/MLXGenerationProvider.h"

#include "base/Logging.h"
#include "base/Text.h"
#include "localmodels/LocalModelDescriptor.h"

VEXLO_LOGGING_CATEGORY(lcLocalText, "LocalText")

namespace vexlo {

namespace {

// The sentence of any failure, for localModelLoadFailed.
QString describe(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.description();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

bool isCancellation(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Lowers the manager's use count once, however the generation ends.
class GenerationUse {
public:
    explicit GenerationUse(QPointer<MLXModelManager> manager) : m_manager(std::move(manager)) {
        if (m_manager)
            m_manager->beginGeneration();
    }
    ~GenerationUse() {
        if (m_manager)
            m_manager->endGeneration();
    }
    GenerationUse(const GenerationUse &) = delete;
    GenerationUse &operator=(const GenerationUse &) = delete;

private:
    QPointer<MLXModelManager> m_manager;
};

struct WarmWait {
    Latch latch;
    bool done = false;
    std::exception_ptr error;
};

QCoro::Task<> runWarm(QPointer<MLXModelManager> manager, QString modelID, std::shared_ptr<WarmWait> wait) {
    try {
        if (!manager)
            throw GenerationProviderError::localModelLoadFailed(modelID, QStringLiteral("The model manager is gone."));
        co_await manager->warm(modelID);
    } catch (...) {
        wait->error = std::current_exception();
    }
    wait->done = true;
    wait->latch.fire();
}

// Warms the model; a cancel of the caller stops the wait at once (the shared
// load goes on for whoever else waits on it).
QCoro::Task<> warmUnlessCancelled(QPointer<MLXModelManager> manager, QString modelID, CancelTokenPtr token) {
    checkCancelled(token);
    auto wait = std::make_shared<WarmWait>();
    runWarm(manager, modelID, wait);
    if (!wait->done) {
        Latch latch = wait->latch;
        auto registration = CancelToken::onCancel(token, [latch] { latch.fire(); });
        co_await latch;
    }
    checkCancelled(token);
    if (wait->error)
        std::rethrow_exception(wait->error);
}

} // namespace

MLXGenerationProvider::MLXGenerationProvider(QString providerName, QString modelID, MLXModelManager *modelManager,
                                             std::shared_ptr<hub::HubClient> hubClient, Clock &clock)
    : m_providerName(std::move(providerName)), m_modelID(std::move(modelID)), m_modelManager(modelManager),
      m_hubClient(hubClient ? std::move(hubClient) : hub::HubClient::shared()), m_clock(clock) {}

QString MLXGenerationProvider::systemPrompt(const GenerationRequest &request) {
    const QString language = text::trimmed(request.language);
    QString languageRule;
    if (!language.isEmpty() && language.compare(QLatin1String("source"), Qt::CaseInsensitive) != 0)
        languageRule = QStringLiteral("4) Write the output in ") + language +
                       QStringLiteral(", unless user instructions explicitly request a different language.");
    else
        languageRule = QStringLiteral(
            "4) Keep the output in the same language as the source unless the user instructions explicitly request "
            "translation.");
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

QString MLXGenerationProvider::truncationMarker() {
    return QString(QChar(0x2026)) + QStringLiteral(" [truncated, source was longer than model context]");
}

ChatGenerationParameters MLXGenerationProvider::generationParameters() {
    ChatGenerationParameters parameters;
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
    const qsizetype head = (kept + 1) / 2;
    const qsizetype tail = kept / 2;
    return text::prefixCharacters(source, head) + truncationMarker() + text::suffixCharacters(source, tail);
}

QCoro::Task<MLXGenerationProvider::FittedRequest>
MLXGenerationProvider::fitRequestToContext(GenerationRequest request, QString trimmedSource, QString systemPrompt,
                                           std::shared_ptr<RuntimeModelContainer> container, QString modelID,
                                           CancelTokenPtr token) {
    GenerationRequest base;
    base.sourceMode = GenerationRequestSourceMode::ocrText;
    base.sourceText = trimmedSource;
    base.imagePayload = std::nullopt;
    base.preset = request.preset;
    base.tone = request.tone;
    base.language = request.language;
    base.instructions = request.instructions;

    const auto entry = LocalModelDescriptor::lookup(modelID);
    if (!entry)
        co_return FittedRequest{base, false};
    const qint64 budget = std::max<qint64>(entry->contextLength - kReservedContextTokens, 1);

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
    QString best = truncationMarker();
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
    const QDateTime startedAt = clock.now();
    const qint64 startMs = clock.monotonicMs();

    const auto repo = hub::RepoId::parse(modelID);
    if (!repo)
        throw GenerationProviderError::invalidRequest();
    qCDebug(lcLocalText, "local text request start model=%s sourceChars=%lld", qUtf8Printable(modelID),
            qint64(text::characterCount(source)));

    // The model must already be on disk: this never downloads.
    {
        std::exception_ptr cacheError;
        try {
            hub::SnapshotRequest snapshot;
            snapshot.repo = *repo;
            snapshot.revision = QStringLiteral("main");
            snapshot.localOnly = true;
            snapshot.maxParallelTransfers = 8;
            co_await hubClient->snapshot(std::move(snapshot), token);
        } catch (...) {
            cacheError = std::current_exception();
        }
        checkCancelled(token);
        if (cacheError) {
            qCWarning(lcLocalText, "local text cache check failed model=%s error=%s", qUtf8Printable(modelID),
                      qUtf8Printable(describe(cacheError)));
            throw GenerationProviderError::localModelNotDownloaded(modelID);
        }
    }

    // A load failure is reported as one, with the model and the reason.
    {
        std::exception_ptr warmError;
        const qint64 warmStartMs = clock.monotonicMs();
        try {
            co_await warmUnlessCancelled(manager, modelID, token);
        } catch (...) {
            warmError = std::current_exception();
        }
        if (warmError) {
            if (isCancellation(warmError)) {
                qCDebug(lcLocalText, "local text model warm cancelled model=%s", qUtf8Printable(modelID));
                throw CancelledError();
            }
            try {
                std::rethrow_exception(warmError);
            } catch (const GenerationProviderError &error) {
                // The model vanished from the cache between the check and the load.
                if (error.kind() == GenerationProviderError::Case::localModelNotDownloaded ||
                    error.kind() == GenerationProviderError::Case::localModelLoadFailed) {
                    qCWarning(lcLocalText, "local text model warm failed model=%s error=%s",
                              qUtf8Printable(modelID), qUtf8Printable(error.description()));
                    throw;
                }
            } catch (...) {
            }
            const QString description = describe(warmError);
            qCWarning(lcLocalText, "local text model warm failed model=%s error=%s", qUtf8Printable(modelID),
                      qUtf8Printable(description));
            throw GenerationProviderError::localModelLoadFailed(modelID, description);
        }
        qCDebug(lcLocalText, "local text model warm complete model=%s durationMS=%lld", qUtf8Printable(modelID),
                clock.monotonicMs() - warmStartMs);
    }

    if (!manager || !manager->loadState().isReady(modelID) || !manager->container())
        throw GenerationProviderError::invalidResponse();
    const std::shared_ptr<RuntimeModelContainer> container = manager->container();
    GenerationUse use(manager);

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
    checkCancelled(token);

    const QString output = text::trimmed(answer);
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
    response.sourceTextWasTruncated = fitted.truncated;
    co_return response;
}

} // namespace vexlo
