#pragma once

// The provider that writes a draft from text with a local text model: checks
// the request, makes sure the model is in the hub cache, has the text model
// manager load it, shortens the source from the middle until the prompt fits
// the model's context, and asks a fresh chat session for one whole answer
// under a fixed system prompt.
//
// Failures are GenerationProviderError: invalidRequest (blank source, a model
// id that is not "namespace/name"), localModelNotDownloaded (not in the
// cache), localModelLoadFailed with the model id and the reason (the model
// could not be loaded or could not answer; no reason when its load was
// replaced or dropped while this call waited for it), emptyResponse (a blank
// answer). A cancel of the caller's token ends the call with CancelledError
// wherever it happens. Every way out after the model is in use lowers the
// manager's use count again.
//
// Logs to "com.ardelsun.vexlo.LocalText": debug lines for the stages, warnings
// for failures.

#include "base/Clock.h"
#include "generation/GenerationTypes.h"
#include "localmodels/LanguageModelRuntime.h"
#include "localmodels/MLXModelManager.h"
#include "runtime/hub/HubClient.h"

#include <QPointer>

#include <memory>

namespace vexlo {

class MLXGenerationProvider final : public GenerationProvider {
public:
    // Tokens of the model's context kept out of the prompt's budget.
    static constexpr int kReservedContextTokens = 512;

    MLXGenerationProvider(QString providerName, QString modelID, MLXModelManager *modelManager,
                          std::shared_ptr<hub::HubClient> hubClient, Clock &clock = Clock::system());

    QString providerName() const override { return m_providerName; }
    const QString &modelID() const { return m_modelID; }
    QCoro::Task<GenerationResponse> generate(GenerationRequest request, CancelTokenPtr token) override;

    // The eight rules, the fourth chosen by the request's language.
    static QString systemPrompt(const GenerationRequest &request);
    // What stands in for the part of the source that was cut out.
    static QString truncationMarker();
    // The sampling every request uses.
    static ChatGenerationParameters generationParameters();
    static UserInputProcessing userInputProcessing();

    struct FittedRequest {
        GenerationRequest request;
        bool truncated = false;
    };
    // The request to send: rebuilt in text mode with the trimmed source, whose
    // middle gives way to the truncation marker (the longest such source that
    // fits) when the prompt would exceed the catalogue context minus 512
    // tokens. A model outside the catalogue is never shortened.
    static QCoro::Task<FittedRequest> fitRequestToContext(GenerationRequest request, QString trimmedSource,
                                                          QString systemPrompt,
                                                          std::shared_ptr<RuntimeModelContainer> container,
                                                          QString modelID, CancelTokenPtr token = {});
    // The source that keeps `kept` characters of `source` around the marker:
    // the first ceil(kept/2) and the last floor(kept/2).
    static QString shortenedSource(const QString &source, qsizetype kept);

private:
    QString m_providerName;
    QString m_modelID;
    QPointer<MLXModelManager> m_modelManager;
    std::shared_ptr<hub::HubClient> m_hubClient;
    Clock &m_clock;
};

} // namespace vexlo
