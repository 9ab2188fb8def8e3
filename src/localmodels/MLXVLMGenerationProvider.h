#pragma once

// The provider that writes a draft from the captured image itself with a
// local vision-language model: checks the request and that the model is a
// catalogue vision model, decodes the image, makes sure the model is in the
// hub cache, has the vision model manager load it, and streams the answer of
// a fresh chat session under a fixed system prompt, with the image resized to
// 512 x 512 pixels for the model and at most maxOutputTokens() new tokens.
// Nothing of an image request is shortened; the answer is trimmed.
//
// A text request (in vision mode, the refine or the change of tone of a
// draft) runs on the same vision model without an image: under the text
// provider's system prompt, its source shortened from the middle to the
// model's context as the text provider does it, and otherwise as an image
// request (the same limit, stream, log lines and failures).
//
// Failures are GenerationProviderError: invalidRequest (no image or one that
// does not decode, a blank text source, a model id that is not
// "namespace/name"), unsupportedVisionInput (not a catalogue vision model),
// localModelNotDownloaded (not in the cache), localModelLoadFailed with the
// model id and the reason (the model could not be loaded, its load was
// replaced or dropped while this call waited for it, or it could not answer),
// invalidResponse (no model after the warm), emptyResponse (a blank answer).
// Only a cancel of the caller's token ends the call with CancelledError. Every
// way out after the model is in use ends the manager's generation exactly
// once.
//
// Logs its stages to "com.ardelsun.vexlo.LocalVision" (debug; failures as
// warnings): the first piece of the answer, then every 100th.

#include "base/Clock.h"
#include "generation/GenerationTypes.h"
#include "localmodels/LanguageModelRuntime.h"
#include "localmodels/MLXVLMModelManager.h"
#include "runtime/hub/HubClient.h"

#include <QPointer>

#include <memory>

namespace vexlo {

class Preferences;

class MLXVLMGenerationProvider final : public GenerationProvider {
public:
    static inline const QString kMaxOutputTokensKey = QStringLiteral("settings.localVisionMaxOutputTokens");
    static constexpr qint64 kDefaultMaxOutputTokens = 1024;
    static constexpr qint64 kMinMaxOutputTokens = 64;
    static constexpr qint64 kMaxMaxOutputTokens = 4096;
    // A streaming log line every so many pieces.
    static constexpr qint64 kPiecesPerLogLine = 100;

    // preferences may be null (the default output limit).
    MLXVLMGenerationProvider(QString providerName, QString modelID, MLXVLMModelManager *modelManager,
                             std::shared_ptr<hub::HubClient> hubClient, Preferences *preferences,
                             Clock &clock = Clock::system());

    QString providerName() const override { return m_providerName; }
    const QString &modelID() const { return m_modelID; }
    QCoro::Task<GenerationResponse> generate(GenerationRequest request, CancelTokenPtr token) override;

    // The output-token limit: 1024 without a stored value (or an unreadable
    // one), else the stored value clamped to 64...4096.
    static qint64 maxOutputTokens(const Preferences *preferences);
    // The eight rules, the fourth chosen by the request's language.
    static QString systemPrompt(const GenerationRequest &request);
    // The text provider's sampling at temperature 0.2 with the output limit.
    static ChatGenerationParameters generationParameters(qint64 maxOutputTokens);
    static UserInputProcessing userInputProcessing();

private:
    QString m_providerName;
    QString m_modelID;
    QPointer<MLXVLMModelManager> m_modelManager;
    std::shared_ptr<hub::HubClient> m_hubClient;
    Preferences *m_preferences;
    Clock &m_clock;
};

} // namespace vexlo
