#pragma once

// The provider that writes drafts through an OpenAI-compatible
// chat-completions endpoint: one POST per call, no retries, no streaming, no
// caching of keys or replies.
//
// The bearer key only travels over https, or over http to this computer
// (127.0.0.0/8, ::1, localhost); redirects are followed only within the
// endpoint's own origin, so the Authorization header never reaches another
// host; TLS errors are never ignored.

#include "base/Clock.h"
#include "generation/ChatCompletions.h"
#include "generation/GenerationTypes.h"
#include "generation/NetworkSession.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkRequest;

namespace vexlo {

class OpenAIGenerationProvider : public GenerationProvider {
public:
    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    static constexpr std::chrono::milliseconds requestTimeout{60'000};
    static constexpr double temperature = 0.4;
    static constexpr qint64 connectionTestMaxTokens = 4;
    // Host (any sub-domain, any letter case) of the model-routing service whose
    // requests carry the two attribution headers.
    static constexpr const char *routerHost = "openrouter.ai";
    static constexpr const char *productWebAddress = "https://vexlo.app";

    // session: the shared HTTP client (NetworkSession::shared() in the
    // application); clock: time of the responses, Retry-After dates and the
    // request time-out.
    OpenAIGenerationProvider(QString providerName, QString baseURLString,
                             std::shared_ptr<const APIKeyProviding> apiKeyStore, QString modelName,
                             QNetworkAccessManager *session = NetworkSession::shared(),
                             Clock *clock = &Clock::system());

    QString providerName() const override { return m_config.providerName; }
    const QString &baseURLString() const { return m_config.baseURLString; }
    const QString &modelName() const { return m_config.modelName; }

    // The provider's copy of its settings travels with each call, so the
    // provider object may go away while a call is in flight.
    QCoro::Task<GenerationResponse> generate(GenerationRequest request, CancelTokenPtr token) override;

    // Sends a tiny fixed request to the same endpoint with the same key;
    // returns normally when the endpoint accepted the key and answered with a
    // readable chat-completions body.
    QCoro::Task<> testConnection(CancelTokenPtr token = {}) const;

    // The steps of a call.
    static bool hasUsableSource(const GenerationRequest &request);
    // The endpoint for a configured base URL; none when it is blank, does not
    // parse, or would send the key in clear to another computer.
    static std::optional<QUrl> chatCompletionsURL(const QString &baseURLString);
    static std::vector<OpenAIChatCompletionsRequest::Message> makeMessages(const GenerationRequest &request);
    static void applyRouterHeaders(QNetworkRequest &request);
    static std::optional<QString> errorMessageFromBody(const QByteArray &body);
    static bool isUnsupportedVisionMessage(const std::optional<QString> &message);
    static std::optional<double> parseRetryAfter(const HeaderList &headers, const QDateTime &now);

    // What a status outside 200..299 means; the vision rule applies only to
    // image requests of generate.
    static GenerationProviderError errorForStatus(int statusCode, const HeaderList &headers, const QByteArray &body,
                                                  bool visionRequest, const QDateTime &now);

    struct Config {
        QString providerName;
        QString baseURLString;
        std::shared_ptr<const APIKeyProviding> apiKeyStore;
        QString modelName;
        QPointer<QNetworkAccessManager> session;
        Clock *clock = nullptr;
    };

private:
    Config m_config;
};

} // namespace vexlo
