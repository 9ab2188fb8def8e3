/*
 * Turns a generation request into a single chat-completions exchange and turns the answer, or its
 * failure, into a GenerationResponse or a thrown GenerationProviderError. generate and
 * testConnection take the same path: prepare settles the URL and key, exchange sends the body and
 * follows redirects, and the caller then checks the status before decoding. The coroutines hold
 * their own copy of Config, and the only state shared between calls is the network session and the
 * clock behind its pointers. Cancellation is checked after each wait, so a cancelled call does not
 * go on to use a result that arrived late.
 */
#include "generation/OpenAIGenerationProvider.h"

#include "base/Json.h"
#include "base/Text.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace vexlo {

namespace {

const QString kChatCompletionsPath = QStringLiteral("/chat/completions");
const QString kSystemMessage =
    QStringLiteral("You generate concise rewritten text for Vexlo users based on preset, tone, and language instructions.");
const QString kTestSystemMessage = QStringLiteral("You validate API connectivity.");
const QString kTestUserMessage = QStringLiteral("Respond with OK.");

// Redirects followed within the endpoint's origin before the last redirect
// status is reported as it is.
constexpr int kMaxRedirects = 10;

bool isLoopbackHost(const QString &host) {
    const QString lower = host.toLower();
    if (lower == QLatin1String("localhost") || lower == QLatin1String("localhost."))
        return true;
    QHostAddress address;
    if (!address.setAddress(lower))
        return false;
    return address.isLoopback();
}

bool isSameOrigin(const QUrl &a, const QUrl &b) {
    if (a.scheme().toLower() != b.scheme().toLower())
        return false;
    if (a.host().toLower() != b.host().toLower())
        return false;
    // The schemes are already known to be equal, so one default serves both URLs: https without a
    // port equals https with port 443, but differs from port 8443.
    const int defaultPort = a.scheme().toLower() == QLatin1String("https") ? 443 : 80;
    return a.port(defaultPort) == b.port(defaultPort);
}

struct HttpResult {
    int statusCode = 0;
    OpenAIGenerationProvider::HeaderList headers;
    QByteArray body;
};

// Re-armed whenever bytes move; when it runs out the reply is aborted and the
// exchange counts as timed out (not as cancelled).
struct IdleTimeout {
    // Not owned. The clock has to outlive the exchange, because disarm calls it whenever a timer
    // is pending.
    Clock *clock = nullptr;
    // Zero means that no timer is pending.
    Clock::TimerId timer = 0;
    bool fired = false;
    QPointer<QNetworkReply> reply;

    static void arm(const std::shared_ptr<IdleTimeout> &state) {
        state->disarm();
        // The scheduled callback holds only a weak reference, so a timer that outlasts its
        // exchange finds nothing to lock and does nothing.
        std::weak_ptr<IdleTimeout> weak = state;
        state->timer = state->clock->schedule(OpenAIGenerationProvider::requestTimeout, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            // The timer has already run, so its id is dropped before anything else can try to
            // cancel it. fired must be set before abort(), which can emit finished() at once and
            // lead to code that reads the flag.
            self->timer = 0;
            self->fired = true;
            if (self->reply)
                self->reply->abort();
        });
    }
    void disarm() {
        if (timer != 0)
            clock->cancelScheduled(timer);
        timer = 0;
    }
};

// Deletes the reply when the exchange step ends, unless its manager already has.
class ReplyOwner {
public:
    explicit ReplyOwner(QNetworkReply *reply) : m_reply(reply) {}
    ReplyOwner(const ReplyOwner &) = delete;
    ReplyOwner &operator=(const ReplyOwner &) = delete;
    ~ReplyOwner() {
        if (m_reply) {
            // Connections go first, so the reply no longer signals anyone while it waits for
            // deletion. deleteLater is used because this destructor may run inside one of the
            // reply's own signals, where a direct delete would destroy the sender.
            m_reply->disconnect();
            m_reply->deleteLater();
        }
    }

private:
    // Becomes null if the manager is destroyed and takes its child replies with it, which prevents
    // a second deletion.
    QPointer<QNetworkReply> m_reply;
};

std::shared_ptr<const Error> transportError(QNetworkReply *reply, bool timedOut) {
    return std::make_shared<NetworkTransportError>(int(reply->error()), reply->errorString(), timedOut);
}

// Errors below HTTP: connection, TLS, time-out, proxy (Qt numbers them 1..199).
// A 407 answer is an HTTP status like any other, though Qt files it with the
// proxy errors.
bool isConnectionError(QNetworkReply::NetworkError error) {
    // For example, a closed connection (2) is a connection error, while a 404 answer, which Qt
    // reports as 203, is not and stays an HTTP status.
    return error >= 1 && error <= 199 && error != QNetworkReply::ProxyAuthenticationRequiredError;
}

// Parameters are taken by value because the coroutine suspends: references could dangle before it
// resumes. Each turn of the loop is one request with its own reply and its own idle timer. The
// result can carry any status, including an error or a redirect that was not followed, so the
// caller has to check it.
QCoro::Task<HttpResult> exchange(OpenAIGenerationProvider::Config config, QUrl url, QByteArray authorization,
                                 QByteArray body, CancelTokenPtr token) {
    bool post = true;
    for (int redirects = 0;; ++redirects) {
        // Looked up again on every turn, since the session may have been destroyed while the
        // previous request was awaited.
        QNetworkAccessManager *session = config.session.data();
        if (!session)
            throw GenerationProviderError::transport(
                std::make_shared<NetworkTransportError>(-1, QStringLiteral("The network session is not available.")));

        QNetworkRequest request(url);
        // Qt would otherwise follow redirects by itself; manual policy hands each one to the
        // origin check below before the key is sent again.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (post)
            request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Authorization", authorization);
        OpenAIGenerationProvider::applyRouterHeaders(request);

        QNetworkReply *reply = post ? session->post(request, body) : session->get(request);
        const ReplyOwner owned(reply);

        auto timeout = std::make_shared<IdleTimeout>();
        timeout->clock = config.clock;
        timeout->reply = reply;
        IdleTimeout::arm(timeout);
        // A late progress signal must not restart the timer once it has fired. The lambda's weak
        // reference also keeps the reply's connections from extending the life of the timer state.
        auto rearm = [weak = std::weak_ptr<IdleTimeout>(timeout)] {
            if (auto self = weak.lock(); self && !self->fired)
                IdleTimeout::arm(self);
        };
        // Any of these signals restarts the full 60 seconds, so the limit is on silence and not on
        // total time: an answer that delivers some bytes every 50 seconds is not cut off.
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, rearm);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, rearm);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, rearm);
        // TLS errors are never ignored: nothing connects to sslErrors, so the
        // exchange ends with the secure-channel failure.

        try {
            QCoro::Task<QNetworkReply *> finishing = awaitReply(reply, token);
            co_await finishing;
        } catch (...) {
            // Cancellation leaves through here too. The pending timer is removed before the
            // exception travels on, so it does not stay scheduled for a request that is over.
            timeout->disarm();
            throw;
        }
        timeout->disarm();

        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Tested before the reply's own error, because abort() leaves an operation-cancelled error
        // that the next check would report as a plain transport failure with timedOut false.
        if (timeout->fired)
            throw GenerationProviderError::transport(transportError(reply, true));
        // An error alongside a valid status is usually just an HTTP answer such as 404 and passes
        // on to the caller. A connection lost midway through a 200 body has a status as well, but
        // its error number is below 200, so the partial body is rejected here.
        if (reply->error() != QNetworkReply::NoError && (!status.isValid() || isConnectionError(reply->error())))
            throw GenerationProviderError::transport(transportError(reply, false));
        if (!status.isValid())
            throw GenerationProviderError::invalidResponse();

        HttpResult result;
        result.statusCode = status.toInt();
        result.headers = reply->rawHeaderPairs();
        result.body = reply->readAll();

        // Redirects 0 to 9 are followed, which allows eleven requests in all. A redirect beyond
        // that, without a valid target or to another origin falls through and is returned with its
        // 3xx status, which the callers treat as a failure.
        if (result.statusCode >= 300 && result.statusCode < 400 && redirects < kMaxRedirects) {
            const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            if (location.isValid()) {
                const QUrl target = url.resolved(location);
                if (isSameOrigin(url, target)) {
                    // post is not set back to true, so a 307 that follows a 302 is still sent as a
                    // GET without a body.
                    if (result.statusCode == 303 || result.statusCode == 301 || result.statusCode == 302)
                        post = false; // the standard method change; 307 and 308 keep the POST and its body
                    url = target;
                    continue;
                }
            }
        }
        co_return result;
    }
}

struct Prepared {
    QUrl url;
    QByteArray authorization;
};

// The URL, then the key: both checked before anything is sent.
QCoro::Task<Prepared> prepare(const OpenAIGenerationProvider::Config &config, CancelTokenPtr token) {
    const auto url = OpenAIGenerationProvider::chatCompletionsURL(config.baseURLString);
    // Checked before the key store is touched, so a bad URL fails without reading the key.
    if (!url)
        throw GenerationProviderError::invalidProviderURL();
    if (!config.apiKeyStore)
        throw GenerationProviderError::missingAPIKey();
    QCoro::Task<std::optional<QString>> reading = config.apiKeyStore->readAPIKey();
    const std::optional<QString> stored = co_await reading;
    // readAPIKey receives no token, so a cancellation during the read is noticed only here, before
    // any request is made.
    checkCancelled(token);
    if (!stored)
        throw GenerationProviderError::missingAPIKey();
    // Trimmed before the control-character test, so a line break pasted at the end of the key does
    // no harm, while one in the middle is refused. A stored key that is blank counts as missing.
    const QString key = text::trimmed(*stored);
    if (key.isEmpty())
        throw GenerationProviderError::missingAPIKey();
    // A key with a line break or another control character inside could write
    // further header lines; no provider issues such keys.
    for (QChar c : key) {
        if (c.category() == QChar::Other_Control)
            throw GenerationProviderError::invalidAPIKey();
    }
    co_return Prepared{*url, QByteArray("Bearer ") + key.toUtf8()};
}

bool isSuccess(int statusCode) { return statusCode >= 200 && statusCode <= 299; }

QCoro::Task<GenerationResponse> runGenerate(OpenAIGenerationProvider::Config config, GenerationRequest request,
                                            CancelTokenPtr token) {
    if (!OpenAIGenerationProvider::hasUsableSource(request))
        throw GenerationProviderError::invalidRequest();
    QCoro::Task<Prepared> preparing = prepare(config, token);
    const Prepared prepared = co_await preparing;
    // Taken after the key has been read, so the reported timing covers the exchange with its
    // redirects and the decoding, but not a slow key store.
    const QDateTime startedAt = config.clock->now();

    OpenAIChatCompletionsRequest body;
    body.model = config.modelName;
    body.messages = OpenAIGenerationProvider::makeMessages(request);
    body.temperature = OpenAIGenerationProvider::temperature;
    QCoro::Task<HttpResult> sending = exchange(config, prepared.url, prepared.authorization, body.encode(), token);
    const HttpResult result = co_await sending;
    checkCancelled(token);

    if (!isSuccess(result.statusCode))
        throw OpenAIGenerationProvider::errorForStatus(
            result.statusCode, result.headers, result.body,
            request.sourceMode == GenerationRequestSourceMode::visionImage, config.clock->now());

    OpenAIChatCompletionsResponse decoded;
    try {
        decoded = OpenAIChatCompletionsResponse::decode(result.body);
    } catch (const json::DecodeError &) {
        // A body that cannot be decoded is an invalid response. One that decodes but has no
        // choices, no content or only blank text is reported below as an empty response.
        throw GenerationProviderError::invalidResponse();
    }
    if (decoded.choices.empty() || !decoded.choices.front().message.content)
        throw GenerationProviderError::emptyResponse();
    const QString output = text::trimmed(*decoded.choices.front().message.content);
    if (output.isEmpty())
        throw GenerationProviderError::emptyResponse();

    GenerationResponse response;
    response.outputText = output;
    response.providerName = config.providerName;
    // The model named in the answer, which can differ from the configured name that was sent.
    response.modelName = decoded.model;
    response.timing = GenerationTimingMetadata{startedAt, config.clock->now()};
    response.sourceTextWasTruncated = false;
    co_return response;
}

QCoro::Task<> runTestConnection(OpenAIGenerationProvider::Config config, CancelTokenPtr token) {
    QCoro::Task<Prepared> preparing = prepare(config, token);
    const Prepared prepared = co_await preparing;

    OpenAIChatCompletionsRequest body;
    body.model = config.modelName;
    body.messages = {{QStringLiteral("system"), MessageContent::text(kTestSystemMessage)},
                     {QStringLiteral("user"), MessageContent::text(kTestUserMessage)}};
    body.temperature = OpenAIGenerationProvider::temperature;
    body.maxTokens = OpenAIGenerationProvider::connectionTestMaxTokens;
    QCoro::Task<HttpResult> sending = exchange(config, prepared.url, prepared.authorization, body.encode(), token);
    const HttpResult result = co_await sending;
    checkCancelled(token);

    if (!isSuccess(result.statusCode))
        throw OpenAIGenerationProvider::errorForStatus(result.statusCode, result.headers, result.body, false,
                                                       config.clock->now());
    try {
        // Only readability matters here: the decoded value is dropped, so an answer with no
        // choices or no text still passes, unlike in runGenerate.
        OpenAIChatCompletionsResponse::decode(result.body);
    } catch (const json::DecodeError &) {
        throw GenerationProviderError::invalidResponse();
    }
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" with English names, for example
// "Wed, 21 Oct 2026 07:28:00 GMT".
std::optional<QDateTime> parseHttpDate(const QString &value) {
    static const QRegularExpression pattern(
        QStringLiteral("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d{2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       "(\\d{4}) (\\d{2}):(\\d{2}):(\\d{2}) (\\S+)$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(value);
    if (!match.hasMatch())
        return std::nullopt;
    static const QStringList months = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
    // The pattern admits only these twelve names, so the lookup succeeds: "Oct" is at index 9 and
    // gives month 10.
    const int month = int(months.indexOf(match.captured(3).toLower())) + 1;
    const QDate date(match.captured(4).toInt(), month, match.captured(2).toInt());
    const QTime time(match.captured(5).toInt(), match.captured(6).toInt(), match.captured(7).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    // Upper case is needed because both the zone table and the offset pattern below are written in
    // capitals.
    const QString zone = match.captured(8).toUpper();
    int offsetSeconds = 0;
    static const QHash<QString, int> namedZones = {
        {"GMT", 0},       {"UTC", 0},       {"UT", 0},        {"Z", 0},         {"EST", -5 * 3600}, {"EDT", -4 * 3600},
        {"CST", -6 * 3600}, {"CDT", -5 * 3600}, {"MST", -7 * 3600}, {"MDT", -6 * 3600}, {"PST", -8 * 3600}, {"PDT", -7 * 3600},
    };
    if (const auto it = namedZones.constFind(zone); it != namedZones.constEnd()) {
        offsetSeconds = *it;
    } else {
        // "GMT+02:00", "GMT-5", "UTC+0130", "+0200"
        static const QRegularExpression offset(QStringLiteral("^(?:GMT|UTC)?([+-])(\\d{1,2})(?::?(\\d{2}))?$"));
        // "GMT-5" gives 5 hours and no minutes, so -18000 seconds. "UTC+0130" gives 1 and 30, so
        // 5400.
        const auto offsetMatch = offset.match(zone);
        if (!offsetMatch.hasMatch())
            return std::nullopt;
        const int hours = offsetMatch.captured(2).toInt();
        const int minutes = offsetMatch.captured(3).isEmpty() ? 0 : offsetMatch.captured(3).toInt();
        if (hours > 18 || minutes > 59)
            return std::nullopt;
        // The sign applies to the whole sum, so "-0530" becomes -19800 seconds and not -5 hours
        // plus 30 minutes.
        offsetSeconds = (hours * 3600 + minutes * 60) * (offsetMatch.captured(1) == QLatin1String("-") ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds);
}

} // namespace

// A null clock selects the system clock, so the coroutines can use config.clock without a check.
// The braces fill Config by position, so their order must follow its declaration.
OpenAIGenerationProvider::OpenAIGenerationProvider(QString providerName, QString baseURLString,
                                                   std::shared_ptr<const APIKeyProviding> apiKeyStore,
                                                   QString modelName, QNetworkAccessManager *session, Clock *clock)
    : m_config{std::move(providerName), std::move(baseURLString), std::move(apiKeyStore), std::move(modelName),
               session, clock ? clock : &Clock::system()} {}

// Not a coroutine itself: m_config is read before this returns, and the running task keeps no
// reference to the provider.
QCoro::Task<GenerationResponse> OpenAIGenerationProvider::generate(GenerationRequest request, CancelTokenPtr token) {
    return runGenerate(m_config, std::move(request), std::move(token));
}

QCoro::Task<> OpenAIGenerationProvider::testConnection(CancelTokenPtr token) const {
    return runTestConnection(m_config, std::move(token));
}

// Only the source that the mode uses counts: an image request may have blank text, and a text
// request with an image but blank text is refused.
bool OpenAIGenerationProvider::hasUsableSource(const GenerationRequest &request) {
    if (request.sourceMode == GenerationRequestSourceMode::visionImage)
        return request.imagePayload.has_value();
    return !text::isBlank(request.sourceText);
}

std::optional<QUrl> OpenAIGenerationProvider::chatCompletionsURL(const QString &baseURLString) {
    QString text = text::trimmed(baseURLString);
    if (text.isEmpty())
        return std::nullopt;
    if (!text.endsWith(kChatCompletionsPath)) {
        if (text.endsWith(QLatin1Char('/')))
            text.chop(1);
        text += kChatCompletionsPath;
    }
    // Strict parsing rejects malformed text instead of repairing it, so a typing error is reported
    // rather than sent to a guessed address.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    // The bearer key goes only over TLS, or in clear to this computer itself.
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return url;
    if (scheme == QLatin1String("http") && isLoopbackHost(url.host()))
        return url;
    return std::nullopt;
}

std::vector<OpenAIChatCompletionsRequest::Message>
OpenAIGenerationProvider::makeMessages(const GenerationRequest &request) {
    std::vector<OpenAIChatCompletionsRequest::Message> messages;
    messages.push_back({QStringLiteral("system"), MessageContent::text(kSystemMessage)});
    const QString prompt = request.userPrompt();
    if (request.sourceMode == GenerationRequestSourceMode::visionImage) {
        // generate has already ruled this out through hasUsableSource, but the method is public
        // and would otherwise read an empty optional.
        if (!request.imagePayload)
            throw GenerationProviderError::invalidRequest();
        // Prompt and picture travel as two parts of one user message, with the picture embedded as
        // a data URL, so no separate upload is needed.
        messages.push_back(
            {QStringLiteral("user"),
             MessageContent::parts({MessageContentPart::text(prompt),
                                    MessageContentPart::imageURL(
                                        OpenAIImageURL{imageDataURL(*request.imagePayload), QStringLiteral("auto")})})});
    } else {
        messages.push_back({QStringLiteral("user"), MessageContent::text(prompt)});
    }
    return messages;
}

void OpenAIGenerationProvider::applyRouterHeaders(QNetworkRequest &request) {
    const QString host = request.url().host().toLower();
    if (host.isEmpty() || !host.contains(QLatin1String(routerHost)))
        return;
    request.setRawHeader("HTTP-Referer", productWebAddress);
    request.setRawHeader("X-Title", "Vexlo");
}

// Prefers the message inside a JSON error envelope. If the body is not such an envelope, or its
// message is absent or blank, the whole body is used as text, which keeps plain-text replies from
// proxies readable.
std::optional<QString> OpenAIGenerationProvider::errorMessageFromBody(const QByteArray &body) {
    if (body.isEmpty())
        return std::nullopt;
    try {
        const OpenAIErrorEnvelope envelope = OpenAIErrorEnvelope::decode(body);
        if (envelope.error && envelope.error->message) {
            const QString message = text::trimmed(*envelope.error->message);
            if (!message.isEmpty())
                return message;
        }
    } catch (const json::DecodeError &) {
    }
    // Stateless makes a sequence cut off at the end count as an error. Decoding happens on
    // conversion to QString, so hasError has to be asked after that line. Bytes that are not UTF-8
    // give no message.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString whole = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    const QString trimmed = text::trimmed(whole);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

bool OpenAIGenerationProvider::isUnsupportedVisionMessage(const std::optional<QString> &message) {
    if (!message)
        return false;
    // The keywords are lower case to match the lowered message. They are broad, so errorForStatus
    // consults them only for image requests with selected statuses.
    static const QStringList keywords = {"image",       "vision",      "multimodal", "image_url",
                                         "content part", "unsupported", "not support"};
    const QString lower = message->toLower();
    for (const auto &keyword : keywords) {
        if (lower.contains(keyword))
            return true;
    }
    return false;
}

// Returns the wait in seconds. The first Retry-After header decides, and a plain number is tried
// before a date.
std::optional<double> OpenAIGenerationProvider::parseRetryAfter(const HeaderList &headers, const QDateTime &now) {
    const QByteArray *found = nullptr;
    for (const auto &header : headers) {
        if (header.first.compare("Retry-After", Qt::CaseInsensitive) == 0) {
            found = &header.second;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    const QString value = text::trimmed(QString::fromLatin1(*found));
    if (value.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double seconds = value.toLatin1().toDouble(&ok);
    if (ok)
        return seconds;
    const auto date = parseHttpDate(value);
    if (!date)
        return std::nullopt;
    // With now at 07:27:30 and a date of 07:28:00 on the same day, this is 30000 ms and the result
    // is 30.0. A date that is not in the future gives no wait.
    const qint64 ms = now.msecsTo(*date);
    if (ms <= 0)
        return std::nullopt;
    return double(ms) / 1000.0;
}

GenerationProviderError OpenAIGenerationProvider::errorForStatus(int statusCode, const HeaderList &headers,
                                                                 const QByteArray &body, bool visionRequest,
                                                                 const QDateTime &now) {
    const std::optional<QString> message = errorMessageFromBody(body);
    // All three conditions are needed: the same wording on a text request, or with status 500,
    // ends as a network error.
    if (visionRequest && (statusCode == 400 || statusCode == 415 || statusCode == 422) &&
        isUnsupportedVisionMessage(message))
        return GenerationProviderError::unsupportedVisionInput(message);
    if (statusCode == 401 || statusCode == 403)
        return GenerationProviderError::invalidAPIKey(message);
    if (statusCode == 429)
        return GenerationProviderError::rateLimited(parseRetryAfter(headers, now), message);
    // Everything else lands here with its status, including redirects that exchange did not
    // follow.
    return GenerationProviderError::network(statusCode, message);
}

} // namespace vexlo
