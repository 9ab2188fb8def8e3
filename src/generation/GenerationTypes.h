#pragma once

// The values every draft travels in (request, response, image payload), the
// provider failure with its user-facing sentence, and the two interfaces a
// provider and its key source implement.

#include "base/Async.h"
#include "base/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QImage;

namespace vexlo {

enum class GenerationRequestSourceMode {
    ocrText,     // the source is text (recognized, typed or edited)
    visionImage, // the source is the captured image itself
};

QString rawValue(GenerationRequestSourceMode mode);
std::optional<GenerationRequestSourceMode> generationRequestSourceModeFromRaw(const QString &raw);

// The detail level of an image sent to a provider. There is one level, "auto";
// the case carries a trailing underscore because `auto` is a C++ keyword.
enum class GenerationImageDetailLevel {
    auto_,
};

QString rawValue(GenerationImageDetailLevel level);
std::optional<GenerationImageDetailLevel> generationImageDetailLevelFromRaw(const QString &raw);

struct GenerationImagePayload {
    QByteArray encodedData; // PNG
    QString mimeType = QStringLiteral("image/png");
    qint64 pixelWidth = 0;
    qint64 pixelHeight = 0;
    GenerationImageDetailLevel detailLevel = GenerationImageDetailLevel::auto_;

    // Encodes the image as PNG at its own pixel size (no scaling, no cropping).
    // None when the image is null or cannot be encoded.
    static std::optional<GenerationImagePayload> fromImage(const QImage &image);

    // Bytes, MIME type, width and height; the detail level is always auto.
    friend bool operator==(const GenerationImagePayload &a, const GenerationImagePayload &b) {
        return a.encodedData == b.encodedData && a.mimeType == b.mimeType && a.pixelWidth == b.pixelWidth &&
               a.pixelHeight == b.pixelHeight;
    }
};

struct GenerationRequest {
    GenerationRequestSourceMode sourceMode = GenerationRequestSourceMode::ocrText;
    QString sourceText;
    std::optional<GenerationImagePayload> imagePayload;
    QString preset;   // the preset's identifier
    QString tone;     // the tone's identifier
    QString language; // target-language wording
    std::optional<QString> instructions;

    // The user-message text every provider sends for this request: the
    // screenshot form for image requests, else the text form.
    QString userPrompt() const;
    // The screenshot form; used by userPrompt().
    QString screenshotUserPrompt() const;

    friend bool operator==(const GenerationRequest &, const GenerationRequest &) = default;
};

struct GenerationTimingMetadata {
    QDateTime startedAt;
    QDateTime finishedAt;

    friend bool operator==(const GenerationTimingMetadata &, const GenerationTimingMetadata &) = default;
};

struct GenerationResponse {
    QString outputText;
    QString providerName;
    QString modelName;
    GenerationTimingMetadata timing;
    bool sourceTextWasTruncated = false;

    friend bool operator==(const GenerationResponse &, const GenerationResponse &) = default;
};

// A failed exchange below HTTP: no connection, host not found, the secure
// channel refused, a time-out. Carried by GenerationProviderError::transport.
class NetworkTransportError : public Error {
public:
    // code: a QNetworkReply::NetworkError value; message: the client's text.
    NetworkTransportError(int code, QString message, bool timedOut = false)
        : m_code(code), m_message(std::move(message)), m_timedOut(timedOut) {}
    QString description() const override;
    int code() const { return m_code; }
    bool timedOut() const { return m_timedOut; }

private:
    int m_code;
    QString m_message;
    bool m_timedOut;
};

class GenerationProviderError : public Error {
public:
    enum class Case {
        invalidAPIKey,
        rateLimited,
        network,
        unsupportedVisionInput,
        localModelNotDownloaded,
        localModelLoadFailed,
        transport,
        missingAPIKey,
        invalidRequest,
        invalidProviderURL,
        emptyResponse,
        invalidResponse,
    };

    static GenerationProviderError invalidAPIKey(std::optional<QString> message = std::nullopt);
    static GenerationProviderError rateLimited(std::optional<double> retryAfterSeconds = std::nullopt,
                                               std::optional<QString> message = std::nullopt);
    static GenerationProviderError network(qint64 statusCode, std::optional<QString> message = std::nullopt);
    static GenerationProviderError unsupportedVisionInput(std::optional<QString> message = std::nullopt);
    static GenerationProviderError localModelNotDownloaded(QString modelID);
    static GenerationProviderError localModelLoadFailed(QString modelID, std::optional<QString> message = std::nullopt);
    static GenerationProviderError transport(std::shared_ptr<const Error> underlying);
    static GenerationProviderError missingAPIKey();
    static GenerationProviderError invalidRequest();
    static GenerationProviderError invalidProviderURL();
    static GenerationProviderError emptyResponse();
    static GenerationProviderError invalidResponse();

    Case kind() const { return m_case; }
    const std::optional<QString> &message() const { return m_message; }
    const std::optional<double> &retryAfterSeconds() const { return m_retryAfterSeconds; }
    qint64 statusCode() const { return m_statusCode; }
    const QString &modelID() const { return m_modelID; }
    // The underlying error of `transport` (null for every other case).
    const std::shared_ptr<const Error> &underlying() const { return m_underlying; }

    QString description() const override;

private:
    explicit GenerationProviderError(Case kind) : m_case(kind) {}

    Case m_case;
    std::optional<QString> m_message;
    std::optional<double> m_retryAfterSeconds;
    qint64 m_statusCode = 0;
    QString m_modelID;
    std::shared_ptr<const Error> m_underlying;
};

// What produces a draft: the chat-completions endpoint or a local model.
class GenerationProvider {
public:
    virtual ~GenerationProvider() = default;
    // The provider's display name (the response carries it to the caller).
    virtual QString providerName() const = 0;
    // One request, one response. Fails as a rule with GenerationProviderError;
    // callers accept any other Error too. Cancelling the token ends the call
    // with CancelledError (an HTTP exchange in flight is aborted).
    virtual QCoro::Task<GenerationResponse> generate(GenerationRequest request, CancelTokenPtr token) = 0;
};

// Where the chat-completions provider finds the API key. The read runs off the
// GUI thread (a keyring may block), so it is awaited.
class APIKeyProviding {
public:
    virtual ~APIKeyProviding() = default;
    // The stored key as stored, or none when no key is stored. Fails when the
    // key store cannot be read.
    virtual QCoro::Task<std::optional<QString>> readAPIKey() const = 0;
};

} // namespace vexlo
