/*
 * Converts the source mode and the detail level to raw strings and back, encodes an image into a
 * PNG payload, and builds provider failures and words them for the user. A failure starts in a
 * factory, which sets the case and the fields that belong to it; description() later switches on
 * the case and takes from those fields what its sentence needs. A failure below HTTP travels as a
 * shared underlying error, whose own description() supplies the end of the sentence. Fields a
 * factory does not set keep their defaults, so a new case needs both a factory and a branch in
 * description().
 */
#include "generation/GenerationTypes.h"

#include "base/Text.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <cmath>

namespace vexlo {

// These strings must stay equal to the ones generationRequestSourceModeFromRaw() compares with, or
// a value written here would not read back.
QString rawValue(GenerationRequestSourceMode mode) {
    switch (mode) {
    case GenerationRequestSourceMode::ocrText:
        return QStringLiteral("ocrText");
    case GenerationRequestSourceMode::visionImage:
        return QStringLiteral("visionImage");
    }
    // Reached just for a value outside the enum, such as one made by a cast. The null string reads
    // back as none.
    return {};
}

// The comparison is exact and case-sensitive: "OCRText" or an empty string gives none, and the
// caller picks the fallback.
std::optional<GenerationRequestSourceMode> generationRequestSourceModeFromRaw(const QString &raw) {
    if (raw == QLatin1String("ocrText"))
        return GenerationRequestSourceMode::ocrText;
    if (raw == QLatin1String("visionImage"))
        return GenerationRequestSourceMode::visionImage;
    return std::nullopt;
}

// The argument is ignored because there is a single level; a second one would need a switch here
// and a branch in the reader below.
QString rawValue(GenerationImageDetailLevel) { return QStringLiteral("auto"); }

std::optional<GenerationImageDetailLevel> generationImageDetailLevelFromRaw(const QString &raw) {
    if (raw == QLatin1String("auto"))
        return GenerationImageDetailLevel::auto_;
    return std::nullopt;
}

std::optional<GenerationImagePayload> GenerationImagePayload::fromImage(const QImage &image) {
    if (image.isNull())
        return std::nullopt;
    // The buffer writes straight into this array through a pointer, so the array is declared first
    // and outlives it.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return std::nullopt;
    // The format is named because a buffer has no file name to derive it from. It must agree with
    // the MIME type set below.
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return std::nullopt;
    buffer.close();
    GenerationImagePayload payload;
    payload.encodedData = bytes;
    payload.mimeType = QStringLiteral("image/png");
    // QImage sizes are in pixels whatever its device pixel ratio.
    payload.pixelWidth = image.width();
    payload.pixelHeight = image.height();
    payload.detailLevel = GenerationImageDetailLevel::auto_;
    return payload;
}

// A time-out wins over the message, even when the client supplied one. A blank message falls back
// to the code: code 3 with "  " gives "The network connection failed (error 3)."
QString NetworkTransportError::description() const {
    if (m_timedOut)
        return QStringLiteral("The request timed out.");
    if (text::isBlank(m_message))
        return QStringLiteral("The network connection failed (error %1).").arg(m_code);
    return m_message;
}

// The message is stored as it comes, blank or not; description() decides whether it is fit to
// show.
GenerationProviderError GenerationProviderError::invalidAPIKey(std::optional<QString> message) {
    GenerationProviderError e(Case::invalidAPIKey);
    e.m_message = std::move(message);
    return e;
}

// The delay is stored without a range check, so retryAfterSeconds() returns exactly what was
// passed in, negative or not finite included. Just the wording in description() filters it.
GenerationProviderError GenerationProviderError::rateLimited(std::optional<double> retryAfterSeconds,
                                                             std::optional<QString> message) {
    GenerationProviderError e(Case::rateLimited);
    e.m_retryAfterSeconds = retryAfterSeconds;
    e.m_message = std::move(message);
    return e;
}

GenerationProviderError GenerationProviderError::network(qint64 statusCode, std::optional<QString> message) {
    GenerationProviderError e(Case::network);
    e.m_statusCode = statusCode;
    e.m_message = std::move(message);
    return e;
}

GenerationProviderError GenerationProviderError::unsupportedVisionInput(std::optional<QString> message) {
    GenerationProviderError e(Case::unsupportedVisionInput);
    e.m_message = std::move(message);
    return e;
}

GenerationProviderError GenerationProviderError::localModelNotDownloaded(QString modelID) {
    GenerationProviderError e(Case::localModelNotDownloaded);
    e.m_modelID = std::move(modelID);
    return e;
}

GenerationProviderError GenerationProviderError::localModelLoadFailed(QString modelID,
                                                                      std::optional<QString> message) {
    GenerationProviderError e(Case::localModelLoadFailed);
    e.m_modelID = std::move(modelID);
    e.m_message = std::move(message);
    return e;
}

// Ownership is shared, so copies of this failure refer to the same underlying error. A null
// pointer is accepted and worded as "unknown error".
GenerationProviderError GenerationProviderError::transport(std::shared_ptr<const Error> underlying) {
    GenerationProviderError e(Case::transport);
    e.m_underlying = std::move(underlying);
    return e;
}

GenerationProviderError GenerationProviderError::missingAPIKey() { return GenerationProviderError(Case::missingAPIKey); }
GenerationProviderError GenerationProviderError::invalidRequest() { return GenerationProviderError(Case::invalidRequest); }
GenerationProviderError GenerationProviderError::invalidProviderURL() {
    return GenerationProviderError(Case::invalidProviderURL);
}
GenerationProviderError GenerationProviderError::emptyResponse() { return GenerationProviderError(Case::emptyResponse); }
GenerationProviderError GenerationProviderError::invalidResponse() {
    return GenerationProviderError(Case::invalidResponse);
}

namespace {

// A message counts when it is there and not blank; it is then shown as given.
bool isPresent(const std::optional<QString> &message) { return message && !text::isBlank(*message); }

// The longest wait the rate-limit sentence names in seconds; anything longer
// (or not a finite number) is shown as "shortly".
constexpr double kLongestShownRetryDelay = 24.0 * 60.0 * 60.0;

} // namespace

// Where a case has both a message and a fixed sentence, a present message takes precedence and the
// fixed sentence is the fallback.
QString GenerationProviderError::description() const {
    switch (m_case) {
    case Case::invalidAPIKey:
        if (isPresent(m_message))
            return QStringLiteral("API key rejected by provider: ") + *m_message;
        return QStringLiteral("API key was rejected. Update it in Settings.");
    case Case::rateLimited:
        if (isPresent(m_message))
            return QStringLiteral("Provider rate limit reached: ") + *m_message;
        // A provider message has already returned above, so the delay shows just without one. The
        // tests run in order: there must be a value before it is read, and it must be finite and
        // within the limit before it is rounded to an integer. 1.4 gives "about 1 second.", 90.5
        // gives "about 91 seconds.", 86400 is still named, and 86401 falls through to "shortly".
        if (m_retryAfterSeconds && std::isfinite(*m_retryAfterSeconds) && *m_retryAfterSeconds > 0 &&
            *m_retryAfterSeconds <= kLongestShownRetryDelay) {
            const qint64 seconds = text::roundHalfAwayFromZero(*m_retryAfterSeconds);
            return QStringLiteral("Provider rate limit reached. Try again in about ") + QString::number(seconds) +
                   QStringLiteral(" second") + (seconds == 1 ? QString() : QStringLiteral("s")) +
                   QStringLiteral(".");
        }
        return QStringLiteral("Provider rate limit reached. Try again shortly.");
    case Case::network:
        // Status 503 with the message "busy" reads "Provider request failed (503): busy"; with a
        // blank message it reads "Provider request failed with status code 503."
        if (isPresent(m_message))
            return QStringLiteral("Provider request failed (") + QString::number(m_statusCode) +
                   QStringLiteral("): ") + *m_message;
        return QStringLiteral("Provider request failed with status code ") + QString::number(m_statusCode) +
               QStringLiteral(".");
    case Case::unsupportedVisionInput:
        if (isPresent(m_message))
            return QStringLiteral("This provider or model did not accept image input: ") + *m_message;
        return QStringLiteral("This provider or model did not accept image input. Choose a vision-capable model "
                              "or switch Capture Understanding to OCR Text.");
    // The sentence leaves out the model ID, which callers can still get from modelID().
    case Case::localModelNotDownloaded:
        return QStringLiteral("Download a model first.");
    case Case::localModelLoadFailed:
        if (isPresent(m_message))
            return QStringLiteral("Local model ") + m_modelID + QStringLiteral(" could not run: ") + *m_message;
        return QStringLiteral("Local model ") + m_modelID +
               QStringLiteral(" could not run. Try again or choose a different local model.");
    case Case::transport:
        return QStringLiteral("Network request failed: ") +
               (m_underlying ? m_underlying->description() : QStringLiteral("unknown error"));
    case Case::missingAPIKey:
        return QStringLiteral("OpenAI API key is missing. Add it in Settings before generating text.");
    case Case::invalidRequest:
        return QStringLiteral("Generation request is incomplete.");
    case Case::invalidProviderURL:
        return QStringLiteral("Provider URL is invalid. Update the OpenAI-compatible URL in Settings.");
    case Case::emptyResponse:
        return QStringLiteral("Provider returned an empty response. Try regenerating.");
    case Case::invalidResponse:
        return QStringLiteral("Provider returned an invalid response.");
    }
    return {};
}

} // namespace vexlo
