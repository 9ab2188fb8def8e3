#pragma once

// The language-model runtime as the model managers and the local providers
// see it: load a model container for a model id (through a downloader and a
// tokenizer loader the caller supplies, with progress reported from any
// thread), prepare chat messages into model input to count their tokens, and
// chat sessions with instructions and generation parameters that answer one
// prompt whole or as a stream.
//
// Every operation is started and awaited on the GUI thread; the work itself
// runs wherever the runtime puts it. Cancelling the token ends an operation
// with CancelledError; a generation sees the cancel within one token.

#include "base/Async.h"
#include "localmodels/HubBridge.h"
#include "localmodels/TransformersLoader.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vexlo {

// What identifies the model to load.
struct ModelConfiguration {
    QString id;                            // hub id "namespace/name"
    QString revision = QStringLiteral("main");
    std::optional<QString> tokenizerSource; // none: the model's own folder
    QString defaultPrompt;                 // unused by the managers (empty)
    QStringList extraEOSTokens;            // end-of-sequence tokens beyond the model's
    std::optional<QString> toolCallFormat; // none
};

// How a chat session samples its answers.
struct ChatGenerationParameters {
    std::optional<int> maxTokens;  // none: the runtime's own cap on new tokens
    std::optional<int> maxKVSize;  // none: the model's context
    std::optional<int> kvBits;     // none: the key-value cache is not quantized
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    double temperature = 0.6;
    double topP = 1.0;
    int topK = 0; // 0: off
    double minP = 0.0;
    std::optional<double> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<double> presencePenalty;
    int presenceContextSize = 20;
    std::optional<double> frequencyPenalty;
    int frequencyContextSize = 20;
    int prefillStepSize = 512;

    friend bool operator==(const ChatGenerationParameters &, const ChatGenerationParameters &) = default;
};

// How user input is prepared before it reaches the model.
struct UserInputProcessing {
    std::optional<QSize> resize; // images are resized to this size

    friend bool operator==(const UserInputProcessing &, const UserInputProcessing &) = default;
};

struct RuntimeChatMessage {
    enum class Role { system, user, assistant };
    Role role = Role::user;
    QString content;

    friend bool operator==(const RuntimeChatMessage &, const RuntimeChatMessage &) = default;
};

// One conversation with a loaded model. The session keeps its own history.
class RuntimeChatSession {
public:
    virtual ~RuntimeChatSession() = default;

    // One whole answer to the prompt (with an image, for vision models).
    virtual QCoro::Task<QString> respond(QString prompt, std::optional<QImage> image, CancelTokenPtr token) = 0;

    // The answer piece by piece: onPiece runs on the GUI thread for every piece,
    // in order, and never after the task has ended. Ends when the answer does.
    virtual QCoro::Task<> streamResponse(QString prompt, std::optional<QImage> image,
                                         std::function<void(const QString &piece)> onPiece, CancelTokenPtr token) = 0;
};

// A loaded model with its tokenizer. Shared: a generation keeps the container
// it uses alive after its manager has dropped it.
class RuntimeModelContainer {
public:
    virtual ~RuntimeModelContainer() = default;

    virtual QString modelID() const = 0;
    // The context the model runs with, in tokens.
    virtual int contextLength() const = 0;

    // The model input for messages as a chat session would send them (the
    // generation prompt appended): its token ids. Fails with the tokenizer's
    // errors (RuntimeMissingChatTemplateError for a model without a template).
    virtual QCoro::Task<std::vector<int>> prepare(std::vector<RuntimeChatMessage> messages, CancelTokenPtr token) = 0;

    virtual std::unique_ptr<RuntimeChatSession> makeChatSession(QString instructions,
                                                                ChatGenerationParameters parameters,
                                                                UserInputProcessing processing) = 0;
};

// Called with the completed fraction (0 to 1) of a load, from any thread.
using ModelLoadProgressHandler = std::function<void(double fraction)>;

class LanguageModelRuntime {
public:
    virtual ~LanguageModelRuntime() = default;

    // Resolves the model's folder through the downloader, builds its tokenizer
    // through the loader and loads the model. Failures of the downloader and
    // the loader are passed on unchanged.
    virtual QCoro::Task<std::shared_ptr<RuntimeModelContainer>>
    loadContainer(HubBridge downloader, std::shared_ptr<const RuntimeTokenizerLoader> tokenizerLoader,
                  ModelConfiguration configuration, bool useLatest, ModelLoadProgressHandler progress,
                  CancelTokenPtr token) = 0;
};

} // namespace vexlo
