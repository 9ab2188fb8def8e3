/*
 * Drives the chat-completions client against a loopback HTTP server and checks the bytes it sends,
 * the response it builds and the error it reports. A test makes a Rig, queues replies on its
 * server, takes a provider wired to the Rig's session, manual clock and key source, and hands the
 * returned coroutine to outcomeOf. That call turns success, failure or cancellation into fields of
 * an Outcome, so assertions work on plain values. The provider gets raw pointers to the session
 * and clock, so the Rig has to outlive the running call. URL building, retry delays, refusal
 * keywords and router headers are checked through static functions without a server.
 */
#include "TestSupport.h"

#include "LoopbackHttpServer.h"

#include "app/KeychainStore.h"
#include "base/Clock.h"
#include "generation/OpenAIGenerationProvider.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

using namespace vexlo;
using namespace vexlo::test;
using namespace std::chrono_literals;
using Case = GenerationProviderError::Case;

namespace {

// A key source that counts its reads; it can also fail like a keyring.
class FakeKeySource : public APIKeyProviding {
public:
    // Returned as is: nullopt stands for no stored key, while a blank or padded string goes
    // through to the provider's own checks.
    std::optional<QString> key = QStringLiteral("sk-test");
    bool fail = false;
    // Mutable because readAPIKey is const. The count goes up before the failure branch, so failed
    // reads are counted too.
    mutable int reads = 0;

    // The throw happens inside a coroutine, so the caller meets it when it awaits the task, as it
    // would with a real asynchronous key store.
    QCoro::Task<std::optional<QString>> readAPIKey() const override {
        ++reads;
        if (fail)
            throw KeychainStoreError::unhandled(-2, QStringLiteral("denied"));
        co_return key;
    }
};

// The result of one call as values. capture sets one of response, succeeded, error, keychainError,
// cancelled or other and leaves the rest at their defaults.
struct Outcome {
    std::optional<GenerationResponse> response;
    std::optional<GenerationProviderError> error;
    std::optional<KeychainStoreError> keychainError;
    bool cancelled = false;
    bool succeeded = false; // testConnection
    QString other;

    // Case(-1) stands for "no provider error", so a comparison can run without reading an empty
    // optional. Tests compare kind() before they use error->statusCode(), because a failed
    // QCOMPARE returns from the test first.
    Case kind() const { return error ? error->kind() : Case(-1); }
    // Falls back to the text of an unexpected exception. A keychain error or a cancellation leaves
    // it empty.
    QString description() const { return error ? error->description() : other; }
};

// QCoro::waitFor never returns when the awaited task
// fails, so failures are caught inside a coroutine and handed back as values.
template <typename T>
QCoro::Task<Outcome> capture(QCoro::Task<T> task) {
    // The task was taken by value, so this coroutine's frame owns it until it has finished.
    Outcome outcome;
    // C++ takes the first handler that matches, so the error types the tests inspect stand ahead
    // of the general Error and std::exception handlers.
    try {
        // A void task has no value to store, so reaching the line after co_await is the sign of
        // success.
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome.succeeded = true;
        } else {
            outcome.response = co_await task;
        }
    } catch (const GenerationProviderError &error) {
        outcome.error = error;
    } catch (const KeychainStoreError &error) {
        outcome.keychainError = error;
    } catch (const CancelledError &) {
        outcome.cancelled = true;
    } catch (const Error &error) {
        outcome.other = QStringLiteral("unexpected: ") + error.description();
    } catch (const std::exception &error) {
        outcome.other = QStringLiteral("unexpected: ") + QString::fromUtf8(error.what());
    }
    co_return outcome;
}

// Moves the task into capture and lets run drive it to an Outcome. Tests that must act while a
// call is in flight keep the task in a variable, move the clock or cancel the token, and pass it
// here afterwards.
template <typename T>
Outcome outcomeOf(QCoro::Task<T> &&task) {
    return run(capture(std::move(task)));
}

// The preset, tone and language values appear word for word in the request bodies expected below,
// so changing one here means changing those strings too.
GenerationRequest textRequest(const QString &source = QStringLiteral("Hello, can we meet Friday?")) {
    GenerationRequest request;
    request.sourceMode = GenerationRequestSourceMode::ocrText;
    request.sourceText = source;
    request.preset = QStringLiteral("reply");
    request.tone = QStringLiteral("friendly");
    request.language = QStringLiteral("match source");
    return request;
}

GenerationImagePayload tinyPayload() {
    GenerationImagePayload payload;
    // The length is explicit: one byte for \x89 plus nine for "PNG-bytes" makes 10. The vision
    // test encodes the same ten bytes to Base64 for its expected data URL.
    payload.encodedData = QByteArray("\x89PNG-bytes", 10);
    payload.pixelWidth = 2;
    payload.pixelHeight = 1;
    return payload;
}

GenerationRequest visionRequest() {
    // The source text is left empty on purpose, which shows that an image request is accepted
    // without any text.
    GenerationRequest request = textRequest(QString());
    request.sourceMode = GenerationRequestSourceMode::visionImage;
    request.imagePayload = tinyPayload();
    return request;
}

// content is pasted in as raw JSON, so the caller supplies the quotes and escapes, while model is
// plain text and gets its quotes here.
QByteArray okBody(const QByteArray &content = "\"Sure, Friday works.\"", const QByteArray &model = "served-model") {
    return "{\"id\":\"c1\",\"model\":\"" + model + "\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
           content + "}}]}";
}

// Shared by the text and vision bodies. The connection test has a different system message and
// spells it out itself.
const QByteArray kSystemJson =
    "{\"role\":\"system\",\"content\":\"You generate concise rewritten text for Vexlo users based on preset, tone, and language instructions.\"}";

// One server, one client, one clock and one key source per test.
struct Rig {
    // Members are destroyed in reverse order, so the session goes away before the server it is
    // connected to.
    LoopbackHttpServer server;
    QNetworkAccessManager session;
    ManualClock clock;
    // Shared with the provider, so a test can set key or fail before a call and look at the read
    // count after it.
    std::shared_ptr<FakeKeySource> keys = std::make_shared<FakeKeySource>();

    // Forces direct connections. Otherwise a proxy set for the application could come between the
    // client and the loopback server.
    Rig() { session.setProxy(QNetworkProxy::NoProxy); }

    // A null baseURL selects the loopback server plus "/v1". The test is isNull, not isEmpty, so a
    // blank string such as "   " still reaches the provider and can be rejected there.
    OpenAIGenerationProvider provider(const QString &baseURL = {}, const QString &model = QStringLiteral("gpt-test")) {
        return OpenAIGenerationProvider(QStringLiteral("OpenAI-Compatible API"),
                                        baseURL.isNull() ? server.baseURL() + QStringLiteral("/v1") : baseURL, keys,
                                        model, &session, &clock);
    }
};

} // namespace

using Headers = HeaderPairs;
// Lets a whole request be a column of the failsBeforeSending table, since Qt Test stores and
// fetches table cells by meta-type.
Q_DECLARE_METATYPE(GenerationRequest)

class ProviderTest : public QObject {
    Q_OBJECT
private slots:
    // Pads the key, the base URL and the reply at once and expects clean values out of all three.
    // The body is compared byte for byte, so field order and number format are part of what is
    // fixed here.
    void sendsTheExactTextRequestAndReadsTheReply() {
        Rig rig;
        // A line break at the end is trimmed away. One in the middle makes the key invalid, as a
        // row of failsBeforeSending shows.
        rig.keys->key = QStringLiteral("sk-test\n");
        rig.server.enqueue(HttpReply::json(200, okBody("\"  Sure, Friday works. \\n\"")));
        auto provider = rig.provider(QStringLiteral("  ") + rig.server.baseURL() + QStringLiteral("/v1/  "));
        // The empty second argument means no cancel token; the time-out and cancellation tests
        // pass a real one.
        const Outcome outcome = outcomeOf(provider.generate(textRequest(), {}));

        // Has to come before the response is dereferenced, because QVERIFY2 leaves the test on
        // failure and prints the provider's error.
        QVERIFY2(outcome.response, qPrintable(outcome.description()));
        QCOMPARE(rig.server.requests().size(), 1);
        const HttpRequestRecord &sent = rig.server.requests().first();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.target, QByteArray("/v1/chat/completions"));
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer sk-test"));
        // These two headers belong to the routing service; a loopback host must not receive them.
        QVERIFY(!sent.hasHeader("HTTP-Referer"));
        QVERIFY(!sent.hasHeader("X-Title"));
        QCOMPARE(sent.body, QByteArray("{\"model\":\"gpt-test\",\"messages\":[") + kSystemJson +
                                ",{\"role\":\"user\",\"content\":\"Preset: reply\\nTone: friendly\\nLanguage: match source\\n\\nSource text:\\nHello, can we meet Friday?\"}],\"temperature\":0.4}");

        const GenerationResponse &response = *outcome.response;
        QCOMPARE(response.outputText, QStringLiteral("Sure, Friday works."));
        QCOMPARE(response.providerName, QStringLiteral("OpenAI-Compatible API"));
        QCOMPARE(response.modelName, QStringLiteral("served-model")); // the reply's model, not the configured one
        // The manual clock is not advanced here, so start and finish both equal its current time.
        // A provider that read the system time would fail this.
        QCOMPARE(response.timing.startedAt, rig.clock.now());
        QCOMPARE(response.timing.finishedAt, rig.clock.now());
        QVERIFY(!response.sourceTextWasTruncated);
    }

    void sendsTheImageBesideThePromptInVisionMode() {
        Rig rig;
        rig.server.enqueue(HttpReply::json(200, okBody()));
        auto provider = rig.provider();
        const Outcome outcome = outcomeOf(provider.generate(visionRequest(), {}));
        QVERIFY2(outcome.response, qPrintable(outcome.description()));
        // Already in JSON-escaped form: each \\n is a backslash and an n in the body, not a line
        // break. The adjacent literals join into one string.
        const QByteArray prompt =
            "Preset: reply\\nTone: friendly\\nLanguage: match source\\n\\nScreenshot source guidance:\\n"
            "Use the attached screenshot as the source of truth.\\n"
            "Preserve visible speaker attribution, message order, quoted content, selected UI context, and the latest "
            "relevant visible message.\\n"
            "Return only the final output requested by the preset. Do not describe the screenshot unless the preset "
            "or user instructions ask for it.";
        // In vision mode content becomes an array with the text part first and the image second,
        // while in text mode it is a single string.
        QCOMPARE(rig.server.requests().first().body,
                 QByteArray("{\"model\":\"gpt-test\",\"messages\":[") + kSystemJson +
                     ",{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"" + prompt +
                     "\"},{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64," +
                     QByteArray("\x89PNG-bytes", 10).toBase64() + "\",\"detail\":\"auto\"}}]}],\"temperature\":0.4}");
    }

    void connectionTestSendsTheFixedRequest() {
        Rig rig;
        // An empty choices list passes the connection test, although generate reports the same
        // reply as emptyResponse (see the "200 no choices" row).
        rig.server.enqueue(HttpReply::json(200, "{\"model\":\"m\",\"choices\":[]}"));
        auto provider = rig.provider();
        const Outcome passed = outcomeOf(provider.testConnection());
        QVERIFY2(passed.succeeded, qPrintable(passed.description()));
        const HttpRequestRecord &sent = rig.server.requests().first();
        QCOMPARE(sent.target, QByteArray("/v1/chat/completions"));
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer sk-test"));
        // Same layout as a generation request, with max_tokens added after temperature.
        QCOMPARE(sent.body,
                 QByteArray("{\"model\":\"gpt-test\",\"messages\":[{\"role\":\"system\",\"content\":\"You validate API connectivity.\"},"
                            "{\"role\":\"user\",\"content\":\"Respond with OK.\"}],\"temperature\":0.4,\"max_tokens\":4}"));

        // An empty answer passes; a body that is not a chat-completions body does not.
        rig.server.enqueue(HttpReply::json(200, "{\"model\":\"m\",\"choices\":[{\"message\":{\"content\":\"   \"}}]}"));
        QVERIFY(outcomeOf(provider.testConnection()).succeeded);
        rig.server.enqueue(HttpReply::text(200, "OK"));
        QCOMPARE(outcomeOf(provider.testConnection()).kind(), Case::invalidResponse);
        // The vision rule never applies to the test.
        rig.server.enqueue(HttpReply::json(400, "{\"error\":{\"message\":\"Image input not supported\"}}"));
        // The message mentions image input and the status is 400, which generate would report as
        // unsupportedVisionInput for an image request. Here it stays a network error with its
        // status.
        const Outcome refused = outcomeOf(provider.testConnection());
        QCOMPARE(refused.kind(), Case::network);
        QCOMPARE(refused.error->statusCode(), 400);
        // Four calls on one provider give four reads, so the key is fetched anew for each call and
        // a changed key takes effect at once.
        QCOMPARE(rig.keys->reads, 4);
    }

    // The keyReads column fixes the order of checks: request and URL problems are found with 0
    // reads, key problems after 1. A call that cannot succeed therefore does not touch the key
    // store.
    void failsBeforeSending_data() {
        QTest::addColumn<GenerationRequest>("request");
        QTest::addColumn<QString>("baseURL"); // null: the loopback server
        QTest::addColumn<QString>("key");     // null: no key stored
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("keyReads");
        // A null string, which Rig::provider turns into the loopback address. The blank URL rows
        // hold text and so pass through unchanged.
        const QString server; // null
#define row(name) QTest::newRow(name)

        // Source text and base URL are both blank here. Getting invalidRequest shows that the
        // request is checked before the URL.
        row("blank source text") << textRequest(QStringLiteral(" \n\t")) << QStringLiteral("   ") << QString("k")
                                 << int(Case::invalidRequest) << 0;
        // Takes the image away but supplies text, to show that the text is not used as a
        // substitute in vision mode.
        GenerationRequest noImage = visionRequest();
        noImage.imagePayload.reset();
        noImage.sourceText = QStringLiteral("text does not help an image request");
        row("image request without image") << noImage << server << QString("k") << int(Case::invalidRequest) << 0;
        row("blank base URL") << textRequest() << QStringLiteral("  \n ") << QString("k")
                              << int(Case::invalidProviderURL) << 0;
        // Plain http would carry the key unencrypted across the network, so it is refused for
        // hosts other than loopback.
        row("plain http to another host") << textRequest() << QStringLiteral("http://api.example.com/v1")
                                          << QString("k") << int(Case::invalidProviderURL) << 0;
        // QString() is null, which the test body turns into nullopt. The blank key in the next row
        // stays a string, yet both end as missingAPIKey.
        row("no key stored") << textRequest() << server << QString() << int(Case::missingAPIKey) << 1;
        row("blank key") << textRequest() << server << QStringLiteral("  \n") << int(Case::missingAPIKey) << 1;
        // CR LF inside a header value would begin a new header line, so the key is refused as
        // invalid before it can reach the Authorization header.
        row("key with a line break inside") << textRequest() << server << QStringLiteral("sk-a\r\nX-Injected: 1")
                                            << int(Case::invalidAPIKey) << 1;
#undef row
    }

    void failsBeforeSending() {
        QFETCH(GenerationRequest, request);
        QFETCH(QString, baseURL);
        QFETCH(QString, key);
        QFETCH(int, expected);
        QFETCH(int, keyReads);
        Rig rig;
        // Only a null cell means "no key"; a blank one is stored as it stands.
        rig.keys->key = key.isNull() ? std::nullopt : std::optional(key);
        auto provider = rig.provider(baseURL);
        const Outcome outcome = outcomeOf(provider.generate(request, {}));
        QVERIFY2(outcome.error, qPrintable(outcome.description()));
        QCOMPARE(int(outcome.kind()), expected);
        QCOMPARE(rig.keys->reads, keyReads);
        // Counts connections rather than requests, so even opening a socket would fail the test.
        QCOMPARE(rig.server.acceptedConnections(), 0);
    }

    // A key store failure must reach the caller as KeychainStoreError with its status, not wrapped
    // in a provider error. capture has a separate handler for it, so the two cannot be confused.
    // Both generate and testConnection are covered.
    void keyReadFailurePassesThroughUnchanged() {
        Rig rig;
        rig.keys->fail = true;
        auto provider = rig.provider();
        const Outcome generated = outcomeOf(provider.generate(textRequest(), {}));
        QVERIFY(generated.keychainError);
        QCOMPARE(generated.keychainError->status(), -2);
        QVERIFY(outcomeOf(provider.testConnection()).keychainError);
        QCOMPARE(rig.server.acceptedConnections(), 0);
    }

    // Fixes how a typed base address becomes the endpoint: outer whitespace goes, one trailing
    // slash goes, and the path is added unless it is already there. https is accepted for an
    // outside host, http only for loopback.
    void endpointURL_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected"); // empty: no URL

        const QString endpoint = QStringLiteral("https://api.example.com/v1/chat/completions");
        QTest::newRow("no slash") << "https://api.example.com/v1" << endpoint;
        QTest::newRow("one slash") << "https://api.example.com/v1/" << endpoint;
        QTest::newRow("already complete") << "https://api.example.com/v1/chat/completions" << endpoint;
        QTest::newRow("padded") << " \n https://api.example.com/v1/ \t" << endpoint;
        // One slash is removed and the rest kept: "/v1//" becomes "/v1/", and adding
        // "/chat/completions" gives "/v1//chat/completions".
        QTest::newRow("two slashes keep one") << "https://api.example.com/v1//"
                                              << "https://api.example.com/v1//chat/completions";
        QTest::newRow("loopback name") << "http://localhost:8080/v1" << "http://localhost:8080/v1/chat/completions";
        QTest::newRow("loopback v4 range") << "http://127.0.0.5:11434/v1"
                                           << "http://127.0.0.5:11434/v1/chat/completions";
        QTest::newRow("loopback v6") << "http://[::1]:1234/v1" << "http://[::1]:1234/v1/chat/completions";
        QTest::newRow("http elsewhere") << "http://api.example.com/v1" << "";
        // A private network address is still another machine, so http is refused.
        QTest::newRow("http private address") << "http://192.168.1.20:8080/v1" << "";
        // This host and the localhost one below begin like loopback names but are ordinary DNS
        // names. A check on the start of the string would let them through.
        QTest::newRow("http look-alike host") << "http://127.0.0.1.example.com/v1" << "";
        QTest::newRow("http localhost sub-domain") << "http://localhost.example.com/v1" << "";
        // The host is loopback, so it is the scheme alone that causes the refusal.
        QTest::newRow("other scheme") << "ftp://127.0.0.1/v1" << "";
        QTest::newRow("no host") << "https:///v1" << "";
        QTest::newRow("not a URL") << "api key goes here" << "";
        QTest::newRow("blank") << "   " << "";
    }

    void endpointURL() {
        QFETCH(QString, base);
        QFETCH(QString, expected);
        const auto url = OpenAIGenerationProvider::chatCompletionsURL(base);
        // No URL becomes a null QString, which Qt treats as equal to the empty string in the
        // table.
        QCOMPARE(url ? url->toString() : QString(), expected);
    }

    // Each row is a single server reply with the error case and full user-visible text it must
    // produce. The values streamed in a row follow the order of these columns.
    void statusMapping_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("vision");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("description");

        // Takes a Case so that rows stay readable, and casts it to int because the column holds an
        // int.
        const auto row = [](const char *name, int status, Headers headers, const QByteArray &body, bool vision,
                            Case expected, const QString &description) {
            QTest::newRow(name) << status << headers << body << vision << int(expected) << description;
        };
        // Used in three rows to show that the text alone does not decide: 400 in vision mode is
        // unsupportedVisionInput, while 400 in text mode and 404 in vision mode are network
        // errors.
        const QByteArray notSupported = "{\"error\":{\"message\":\"This model does NOT support image input.\"}}";

        row("401 padded message", 401, {}, "{\"error\":{\"message\":\"  Incorrect API key provided.  \"}}", false,
            Case::invalidAPIKey, "API key rejected by provider: Incorrect API key provided.");
        row("403 empty body", 403, {}, "", false, Case::invalidAPIKey,
            "API key was rejected. Update it in Settings.");
        // Unlike 401 and 403, a 407 says nothing about the API key, so it is a network error. The
        // body is not JSON and is shown as the message.
        row("407 proxy challenge", 407, {{"Proxy-Authenticate", "Basic realm=\"p\""}}, "no proxy here", false,
            Case::network, "Provider request failed (407): no proxy here");
        row("429 seconds", 429, {{"Retry-After", "30"}}, "", false, Case::rateLimited,
            "Provider rate limit reached. Try again in about 30 seconds.");
        // Covers three things at once: the header name matches in lower case, the padded value is
        // trimmed, and 1.4 rounds to 1 with the singular "second".
        row("429 name in any case", 429, {{"retry-after", " 1.4 "}}, "", false, Case::rateLimited,
            "Provider rate limit reached. Try again in about 1 second.");
        // The manual clock stands at 12:00:00 GMT on 1 January 2026, so this date is 60 seconds
        // ahead.
        row("429 date a minute ahead", 429, {{"Retry-After", "Thu, 01 Jan 2026 12:01:00 GMT"}}, "", false,
            Case::rateLimited, "Provider rate limit reached. Try again in about 60 seconds.");
        row("429 past date", 429, {{"Retry-After", "Thu, 01 Jan 2026 11:59:00 GMT"}}, "", false, Case::rateLimited,
            "Provider rate limit reached. Try again shortly.");
        row("429 word", 429, {{"Retry-After", "soon"}}, "", false, Case::rateLimited,
            "Provider rate limit reached. Try again shortly.");
        // "inf" is accepted by Qt's number parsing, so a finite check is needed to keep it out of
        // the message.
        row("429 infinite", 429, {{"Retry-After", "inf"}}, "", false, Case::rateLimited,
            "Provider rate limit reached. Try again shortly.");
        // 1e12 seconds is finite but more than 31,000 years, so the text falls back to "shortly"
        // instead of printing it.
        row("429 longer than a day", 429, {{"Retry-After", "1e12"}}, "", false, Case::rateLimited,
            "Provider rate limit reached. Try again shortly.");
        // The provider's own message replaces the delay text, although a usable delay was sent.
        row("429 message wins", 429, {{"Retry-After", "30"}}, "{\"error\":{\"message\":\"Slow down\"}}", false,
            Case::rateLimited, "Provider rate limit reached: Slow down");
        row("400 vision refusal", 400, {}, notSupported, true, Case::unsupportedVisionInput,
            "This provider or model did not accept image input: This model does NOT support image input.");
        // A plain-text body serves as the message too, so the keyword match also works without
        // JSON.
        row("415 vision refusal", 415, {}, "Unsupported content part", true, Case::unsupportedVisionInput,
            "This provider or model did not accept image input: Unsupported content part");
        // With no message there are no words to match, so it is not called a vision refusal, and
        // the wording without a message is used.
        row("422 vision without message", 422, {}, "", true, Case::network,
            "Provider request failed with status code 422.");
        row("400 in text mode", 400, {}, notSupported, false, Case::network,
            "Provider request failed (400): This model does NOT support image input.");
        row("404 in vision mode", 404, {}, notSupported, true, Case::network,
            "Provider request failed (404): This model does NOT support image input.");
        row("500 HTML page", 500, {{"Content-Type", "text/html"}},
            "\n  <html><body><h1>Internal Server Error</h1></body></html>\n\n", false, Case::network,
            "Provider request failed (500): <html><body><h1>Internal Server Error</h1></body></html>");
        // Valid JSON without error.message is shown as raw text rather than dropped.
        row("502 JSON of another shape", 502, {}, "{\"detail\":\"bad gateway\"}", false, Case::network,
            "Provider request failed (502): {\"detail\":\"bad gateway\"}");
        // The length is given because the data holds a zero byte, where a plain literal would be
        // cut off: 3 bytes, 7 for "garbage" and 1 more make 11. The bytes are not valid UTF-8, so
        // no message is shown.
        row("503 bytes that are not text", 503, {}, QByteArray("\xff\xfe\x00garbage\xc3", 11), false, Case::network,
            "Provider request failed with status code 503.");
        // Only the first choice counts. The usable text in the second one must not be picked up in
        // its place.
        row("200 blank first choice", 200, {},
            "{\"model\":\"m\",\"choices\":[{\"message\":{\"content\":\" \\n \"}},{\"message\":{\"content\":\"later\"}}]}", false,
            Case::emptyResponse, "Provider returned an empty response. Try regenerating.");
        row("200 no choices", 200, {}, "{\"model\":\"m\",\"choices\":[]}", false, Case::emptyResponse,
            "Provider returned an empty response. Try regenerating.");
        // Null content is a well-formed reply without text, so it is emptyResponse and not
        // invalidResponse.
        row("200 null content", 200, {}, "{\"model\":\"m\",\"choices\":[{\"message\":{\"content\":null}}]}", false,
            Case::emptyResponse, "Provider returned an empty response. Try regenerating.");
        row("200 plain text", 200, {}, "Sure!", false, Case::invalidResponse,
            "Provider returned an invalid response.");
        // The model name is required: the content is usable here, yet the reply is still invalid.
        row("200 without model", 200, {}, "{\"choices\":[{\"message\":{\"content\":\"Hi\"}}]}", false,
            Case::invalidResponse, "Provider returned an invalid response.");
        row("200 truncated JSON", 200, {}, "{\"model\":\"m\",\"choi", false, Case::invalidResponse,
            "Provider returned an invalid response.");
    }

    void statusMapping() {
        QFETCH(int, status);
        QFETCH(Headers, headers);
        QFETCH(QByteArray, body);
        QFETCH(bool, vision);
        QFETCH(int, expected);
        QFETCH(QString, description);
        Rig rig;
        HttpReply reply;
        reply.status = status;
        reply.headers = headers;
        reply.body = body;
        rig.server.enqueue(reply);
        auto provider = rig.provider();
        const Outcome outcome = outcomeOf(provider.generate(vision ? visionRequest() : textRequest(), {}));
        QVERIFY2(outcome.error, qPrintable(outcome.description()));
        QCOMPARE(int(outcome.kind()), expected);
        QCOMPARE(outcome.description(), description);
        // The status is compared for network errors only; the other cases are told apart by kind
        // and text.
        if (outcome.kind() == Case::network)
            QCOMPARE(outcome.error->statusCode(), status);
        // One request per call, so neither a 429 nor a 5xx reply makes the provider try again by
        // itself.
        QCOMPARE(rig.server.requests().size(), 1);
    }

    // Checks the parsed delay directly, counted from the manual clock's 12:00:00 GMT on 1 January
    // 2026. Numbers are taken as seconds, dates as the distance from that time.
    void retryAfter_data() {
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<double>("expected"); // -1: no delay
        QTest::newRow("none") << Headers{{"Content-Type", "x"}} << -1.0;
        QTest::newRow("fraction") << Headers{{"RETRY-AFTER", "2.5"}} << 2.5;
        QTest::newRow("first match wins") << Headers{{"Retry-After", "7"}, {"retry-after", "9"}} << 7.0;
        // A negative number is passed on as it is. It is -3 and not -1 because -1 marks "no delay"
        // in this table.
        QTest::newRow("negative number") << Headers{{"Retry-After", "-3"}} << -3.0;
        // 13:00:30 at +0100 is 12:00:30 GMT, which is 30 seconds ahead.
        QTest::newRow("date with offset") << Headers{{"Retry-After", "Thu, 01 Jan 2026 13:00:30 +0100"}} << 30.0;
        // EST is five hours behind GMT, so 07:02:00 is 12:02:00 GMT, 120 seconds ahead.
        QTest::newRow("date in US zone") << Headers{{"Retry-After", "Thu, 01 Jan 2026 07:02:00 EST"}} << 120.0;
        // A date equal to now gives no delay rather than 0; it has to lie in the future.
        QTest::newRow("date now") << Headers{{"Retry-After", "Thu, 01 Jan 2026 12:00:00 GMT"}} << -1.0;
        // Must be rejected, not rolled over into March, which would yield a delay of many weeks.
        QTest::newRow("impossible date") << Headers{{"Retry-After", "Thu, 31 Feb 2026 12:00:00 GMT"}} << -1.0;
        // The whole value has to be a number; a leading 30 is not enough.
        QTest::newRow("number with words") << Headers{{"Retry-After", "30 seconds"}} << -1.0;
        QTest::newRow("empty") << Headers{{"Retry-After", "  "}} << -1.0;
    }

    void retryAfter() {
        QFETCH(Headers, headers);
        QFETCH(double, expected);
        ManualClock clock;
        const auto delay = OpenAIGenerationProvider::parseRetryAfter(headers, clock.now());
        if (expected == -1.0)
            QCOMPARE(delay, std::nullopt);
        else
            QCOMPARE(delay, std::optional(expected));
    }

    // Matching ignores case and finds words inside a longer message. The list is broad,
    // "UNSUPPORTED" alone is enough, so generate also looks at the status and at vision mode
    // before it reports a refusal. No message at all is not a refusal.
    void visionRefusalKeywords() {
        QVERIFY(!OpenAIGenerationProvider::isUnsupportedVisionMessage(std::nullopt));
        QVERIFY(!OpenAIGenerationProvider::isUnsupportedVisionMessage(QStringLiteral("Model is overloaded")));
        for (const char *message : {"IMAGE too large", "vision disabled", "Multimodal off", "bad image_url",
                                    "Invalid content part", "UNSUPPORTED", "this is not supported"})
            QVERIFY2(OpenAIGenerationProvider::isUnsupportedVisionMessage(QString::fromUtf8(message)), message);
    }

    // The host decides: letter case does not matter, and a sub-domain such as eu.openrouter.ai
    // counts. The header count of 2 shows that nothing else is added, and other hosts get no
    // headers at all.
    void routerHeadersOnlyForTheRoutingService() {
        for (const char *url : {"https://openrouter.ai/api/v1/chat/completions",
                                "https://OpenRouter.AI/api/v1/chat/completions", "https://eu.openrouter.ai/v1"}) {
            QNetworkRequest request{QUrl(QString::fromUtf8(url))};
            OpenAIGenerationProvider::applyRouterHeaders(request);
            QCOMPARE(request.rawHeader("X-Title"), QByteArray("Vexlo"));
            QCOMPARE(request.rawHeader("HTTP-Referer"), QByteArray(OpenAIGenerationProvider::productWebAddress));
            QCOMPARE(request.rawHeaderList().size(), 2);
        }
        for (const char *url : {"https://api.example.com/v1/chat/completions", "http://127.0.0.1:9/v1"}) {
            QNetworkRequest request{QUrl(QString::fromUtf8(url))};
            OpenAIGenerationProvider::applyRouterHeaders(request);
            QVERIFY(request.rawHeaderList().isEmpty());
        }
    }

    // A 307 keeps method and body, so the second request must repeat the POST unchanged. The
    // relative target stays on the same scheme, host and port, which is why the key may be sent
    // again.
    void sameOriginRedirectIsFollowedWithTheKey() {
        Rig rig;
        rig.server.enqueue(HttpReply::redirect(307, "/v2/chat/completions"));
        rig.server.enqueue(HttpReply::json(200, okBody()));
        auto provider = rig.provider();
        const Outcome outcome = outcomeOf(provider.generate(textRequest(), {}));
        QVERIFY2(outcome.response, qPrintable(outcome.description()));
        QCOMPARE(rig.server.requests().size(), 2);
        const auto &first = rig.server.requests().at(0);
        const auto &second = rig.server.requests().at(1);
        QCOMPARE(second.method, QByteArray("POST"));
        QCOMPARE(second.target, QByteArray("/v2/chat/completions"));
        QCOMPARE(second.body, first.body);
        QCOMPARE(second.header("Authorization"), QByteArray("Bearer sk-test"));
    }

    // A 303 means the answer is to be fetched from elsewhere with GET, so the body is dropped. The
    // fetched reply is still read as a chat completion.
    void seeOtherRedirectIsFetchedWithoutTheBody() {
        Rig rig;
        rig.server.enqueue(HttpReply::redirect(303, "/v1/answers/7"));
        rig.server.enqueue(HttpReply::json(200, okBody()));
        auto provider = rig.provider();
        const Outcome outcome = outcomeOf(provider.generate(textRequest(), {}));
        QVERIFY2(outcome.response, qPrintable(outcome.description()));
        const auto &second = rig.server.requests().at(1);
        QCOMPARE(second.method, QByteArray("GET"));
        QCOMPARE(second.target, QByteArray("/v1/answers/7"));
        QVERIFY(second.body.isEmpty());
    }

    // Repeated calls must return the same manager. Its manual redirect policy keeps Qt from
    // following redirects by itself, leaving the origin check to the client code.
    void sharedSessionIsOneManagerAndCanBeReplaced() {
        QNetworkAccessManager *shared = NetworkSession::shared();
        QVERIFY(shared);
        QCOMPARE(NetworkSession::shared(), shared);
        QCOMPARE(shared->redirectPolicy(), QNetworkRequest::ManualRedirectPolicy);
        QNetworkAccessManager replacement;
        {
            // The override lasts as long as this guard, and leaving the block brings the shared
            // manager back. The replacement is declared outside, so it outlives the guard.
            NetworkSession::Override guard(&replacement);
            QCOMPARE(NetworkSession::shared(), &replacement);
        }
        QCOMPARE(NetworkSession::shared(), shared);
    }

    // The other server has a good reply waiting, so following the redirect would succeed and fail
    // the kind check. The refused redirect is reported as a network error with its own status,
    // 308, and no connection is opened to the other port.
    void redirectToAnotherOriginIsNotFollowed() {
        Rig rig;
        LoopbackHttpServer elsewhere; // another port is another origin
        elsewhere.enqueue(HttpReply::json(200, okBody()));
        rig.server.enqueue(HttpReply::redirect(308, (elsewhere.baseURL() + "/v1/chat/completions").toUtf8()));
        auto provider = rig.provider();
        const Outcome outcome = outcomeOf(provider.generate(textRequest(), {}));
        QCOMPARE(outcome.kind(), Case::network);
        QCOMPARE(outcome.error->statusCode(), 308);
        QCOMPARE(elsewhere.acceptedConnections(), 0);

        // The same server under another host name is another origin too.
        rig.server.enqueue(HttpReply::redirect(
            307, QStringLiteral("http://localhost:%1/v1/chat/completions").arg(rig.server.serverPort()).toUtf8()));
        QCOMPARE(outcomeOf(provider.generate(textRequest(), {})).kind(), Case::network);
        // Two calls, two requests: the redirect to localhost would reach this same server, so
        // following it would have made three.
        QCOMPARE(rig.server.requests().size(), 2);
    }

    // Exchanges that break before a complete HTTP reply has arrived. They must become transport
    // errors, not invalidResponse.
    void exchangeFailuresAreTransport_data() {
        QTest::addColumn<QByteArray>("raw"); // empty: close without answering
        QTest::newRow("not HTTP") << QByteArray("garbage that is not HTTP\r\n\r\n");
        QTest::newRow("closed without answer") << QByteArray();
        // Promises 500 bytes and closes after 9. The 200 status has already arrived, but a partial
        // body must not be parsed as an answer.
        QTest::newRow("body cut short")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n{\"model\":");
    }

    void exchangeFailuresAreTransport() {
        QFETCH(QByteArray, raw);
        Rig rig;
        HttpReply reply;
        reply.raw = raw.isEmpty() ? QByteArray(" ") : raw; // a lone space closes before any status line
        // A handler gives the same reply to however many requests arrive, whereas a queued reply
        // would serve one. The lambda holds its own copy.
        rig.server.setHandler([reply](const HttpRequestRecord &) { return reply; });
        auto provider = rig.provider();
        const Outcome outcome = outcomeOf(provider.generate(textRequest(), {}));
        QVERIFY2(outcome.kind() == Case::transport, qPrintable(outcome.description()));
        QVERIFY(outcome.error->underlying());
        QVERIFY(outcome.description().startsWith(QStringLiteral("Network request failed: ")));
    }

    // Port 0 lets the system choose a free port. The probe closes at the end of its block, which
    // leaves a port number with no listener behind it.
    void connectionRefusedIsTransport() {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        Rig rig;
        auto provider = rig.provider(QStringLiteral("http://127.0.0.1:%1/v1").arg(port));
        const Outcome outcome = outcomeOf(provider.generate(textRequest(), {}));
        QCOMPARE(outcome.kind(), Case::transport);
        // The cause is held through a base type, so the cast checks that it is a network error.
        // The pointer belongs to outcome.error and is valid only while outcome lives.
        const auto *underlying = dynamic_cast<const NetworkTransportError *>(outcome.error->underlying().get());
        QVERIFY(underlying);
        QCOMPARE(underlying->code(), int(QNetworkReply::ConnectionRefusedError));
        // Refusals and time-outs are both transport errors; this flag is what separates them.
        QVERIFY(!underlying->timedOut());
    }

    // Serves the fixture certificate, which the client has no reason to trust, and expects the
    // handshake to fail. A good reply is queued, so ignoring the certificate error would show up
    // as a success.
    void untrustedCertificateIsNeverIgnored() {
        QFile certificateFile(QStringLiteral(VEXLO_TEST_SOURCE_DIR "/fixtures/loopback-tls-cert.pem"));
        QFile keyFile(QStringLiteral(VEXLO_TEST_SOURCE_DIR "/fixtures/loopback-tls-key.pem"));
        QVERIFY(certificateFile.open(QIODevice::ReadOnly));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QSslCertificate certificate(certificateFile.readAll(), QSsl::Pem);
        const QSslKey key(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
        // An unreadable fixture could also break the handshake and let the test pass for the wrong
        // reason, so it is ruled out first.
        QVERIFY(!certificate.isNull() && !key.isNull());

        Rig rig;
        LoopbackHttpServer tls(certificate, key);
        tls.enqueue(HttpReply::json(200, okBody()));
        auto provider = rig.provider(tls.baseURL() + QStringLiteral("/v1"));
        const Outcome outcome = outcomeOf(provider.generate(textRequest(), {}));
        QCOMPARE(outcome.kind(), Case::transport);
        const auto *underlying = dynamic_cast<const NetworkTransportError *>(outcome.error->underlying().get());
        QVERIFY(underlying);
        QCOMPARE(underlying->code(), int(QNetworkReply::SslHandshakeFailedError));
        QCOMPARE(tls.requests().size(), 0); // the key never left the client
    }

    // The reply is held back and time moves only through the manual clock, so the 60-second limit
    // is tested without waiting. A live token is passed but not cancelled, to show that a time-out
    // is not taken for a cancellation.
    void timeOutIsTransportNotCancellation() {
        Rig rig;
        rig.server.enqueue(HttpReply::held());
        auto provider = rig.provider();
        auto task = provider.generate(textRequest(), makeCancelToken());
        // The request has to be at the server before the clock moves, so that the time-out hits a
        // call in flight.
        QVERIFY(rig.server.waitForRequests(1));
        rig.clock.advance(59s);
        // At 59 seconds the connection must still be open; the next second reaches the limit.
        QCOMPARE(rig.server.closedConnections(), 0);
        rig.clock.advance(1s);
        const Outcome outcome = outcomeOf(std::move(task));
        QCOMPARE(outcome.kind(), Case::transport);
        QVERIFY(!outcome.cancelled);
        const auto *underlying = dynamic_cast<const NetworkTransportError *>(outcome.error->underlying().get());
        QVERIFY(underlying && underlying->timedOut());
        QCOMPARE(outcome.description(), QStringLiteral("Network request failed: The request timed out."));
        // The server learns of the close a little later, so the test waits for it instead of
        // reading the count at once.
        QVERIFY(rig.server.waitForClosedConnections(1));
        // No timer may stay on the clock once the call is over.
        QCOMPARE(rig.clock.pendingCount(), 0);
    }

    void cancellingAbortsTheRequest() {
        Rig rig;
        rig.server.enqueue(HttpReply::held());
        auto provider = rig.provider();
        auto token = makeCancelToken();
        auto task = provider.generate(textRequest(), token);
        QVERIFY(rig.server.waitForRequests(1));
        // Cancelling after the request has arrived tests the abort of a running exchange, not a
        // check made before sending.
        token->cancel();
        const Outcome outcome = outcomeOf(std::move(task));
        QVERIFY(outcome.cancelled);
        QVERIFY(!outcome.error);
        QVERIFY(rig.server.waitForClosedConnections(1));
        // The 60-second timer must go away on cancellation too, or it would fire for a call that
        // has ended.
        QCOMPARE(rig.clock.pendingCount(), 0);
    }

    // Destroys the provider while its call is still running. The coroutine must therefore hold
    // what it needs itself instead of reading members through this. The Rig stays alive, since the
    // session and clock are still in use.
    void callOutlivesItsProvider() {
        Rig rig;
        rig.server.enqueue(HttpReply::json(200, okBody()));
        auto provider = std::make_unique<OpenAIGenerationProvider>(rig.provider());
        auto task = provider->generate(textRequest(), {});
        provider.reset();
        const Outcome outcome = outcomeOf(std::move(task));
        QVERIFY2(outcome.response, qPrintable(outcome.description()));
        // The name was given to the provider's constructor, so reading it back shows that the call
        // kept it after the provider was gone.
        QCOMPARE(outcome.response->providerName, QStringLiteral("OpenAI-Compatible API"));
    }
};

// The class has Q_OBJECT and is defined in a .cpp file, so its moc output has to be included after
// the definition.
VEXLO_TEST_CLASS(ProviderTest)
#include "ProviderTest.moc"
