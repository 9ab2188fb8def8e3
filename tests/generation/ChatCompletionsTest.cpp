#include "TestSupport.h"

#include "base/Json.h"
#include "generation/ChatCompletions.h"

using namespace vexlo;

class ChatCompletionsTest : public QObject {
    Q_OBJECT
private slots:
    void encodesTextRequestInOrderWithoutTokenLimit() {
        OpenAIChatCompletionsRequest request;
        request.model = QStringLiteral("gpt-test");
        request.messages = {{QStringLiteral("system"), MessageContent::text(QStringLiteral("Be \"brief\"."))},
                            {QStringLiteral("user"), MessageContent::text(QStringLiteral("line 1\nline 2 é"))}};
        request.temperature = 0.4;
        QCOMPARE(request.encode(),
                 QByteArray("{\"model\":\"gpt-test\",\"messages\":[{\"role\":\"system\",\"content\":\"Be \\\"brief\\\".\"},"
                            "{\"role\":\"user\",\"content\":\"line 1\\nline 2 ") +
                     QStringLiteral("é").toUtf8() + QByteArray("\"}],\"temperature\":0.4}"));

        request.maxTokens = 4;
        QVERIFY(request.encode().endsWith("\"temperature\":0.4,\"max_tokens\":4}"));
    }

    void encodesImagePartsAsTypedObjects() {
        GenerationImagePayload payload;
        payload.encodedData = QByteArray("\x89PNG\x01\xff", 6);
        payload.mimeType = QStringLiteral("image/png");
        const QString url = imageDataURL(payload);
        QCOMPARE(url, QStringLiteral("data:image/png;base64,iVBORwH/"));

        OpenAIChatCompletionsRequest request;
        request.model = QStringLiteral("m");
        request.messages = {{QStringLiteral("user"),
                             MessageContent::parts({MessageContentPart::text(QStringLiteral("prompt")),
                                                    MessageContentPart::imageURL({url, QStringLiteral("auto")})})}};
        request.temperature = 0.4;
        QCOMPARE(request.encode(),
                 QByteArray("{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"prompt\"},"
                            "{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,iVBORwH/\",\"detail\":\"auto\"}}]}],"
                            "\"temperature\":0.4}"));
    }

    void decodesResponses_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QStringList>("contents"); // "<none>" for a choice without content

        QTest::newRow("complete") << QByteArray("{\"id\":\"x\",\"model\":\"m-1\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"Hi\"}},{\"message\":{\"content\":\"second\"}}],\"usage\":{}}")
                                  << true << "m-1" << QStringList{"Hi", "second"};
        QTest::newRow("empty choices") << QByteArray("{\"model\":\"m\",\"choices\":[]}") << true << "m" << QStringList{};
        QTest::newRow("no content") << QByteArray("{\"model\":\"m\",\"choices\":[{\"message\":{}}]}") << true << "m"
                                    << QStringList{"<none>"};
        QTest::newRow("null content") << QByteArray("{\"model\":\"m\",\"choices\":[{\"message\":{\"content\":null}}]}")
                                      << true << "m" << QStringList{"<none>"};
        QTest::newRow("missing model") << QByteArray("{\"choices\":[{\"message\":{\"content\":\"Hi\"}}]}") << false
                                       << "" << QStringList{};
        QTest::newRow("null model") << QByteArray("{\"model\":null,\"choices\":[]}") << false << "" << QStringList{};
        QTest::newRow("number model") << QByteArray("{\"model\":4,\"choices\":[]}") << false << "" << QStringList{};
        QTest::newRow("missing choices") << QByteArray("{\"model\":\"m\"}") << false << "" << QStringList{};
        QTest::newRow("choices not an array") << QByteArray("{\"model\":\"m\",\"choices\":{}}") << false << ""
                                              << QStringList{};
        QTest::newRow("choice without message") << QByteArray("{\"model\":\"m\",\"choices\":[{\"text\":\"Hi\"}]}")
                                                << false << "" << QStringList{};
        QTest::newRow("content as parts")
            << QByteArray("{\"model\":\"m\",\"choices\":[{\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Hi\"}]}}]}")
            << false << "" << QStringList{};
        QTest::newRow("plain text") << QByteArray("OK") << false << "" << QStringList{};
        QTest::newRow("array") << QByteArray("[]") << false << "" << QStringList{};
    }

    void decodesResponses() {
        QFETCH(QByteArray, body);
        QFETCH(bool, readable);
        QFETCH(QString, model);
        QFETCH(QStringList, contents);
        try {
            const auto response = OpenAIChatCompletionsResponse::decode(body);
            QVERIFY2(readable, "decoded a body that must be unreadable");
            QCOMPARE(response.model, model);
            QStringList seen;
            for (const auto &choice : response.choices)
                seen << choice.message.content.value_or(QStringLiteral("<none>"));
            QCOMPARE(seen, contents);
        } catch (const json::DecodeError &) {
            QVERIFY2(!readable, "failed to decode a readable body");
        }
    }

    void decodesErrorEnvelopes_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<QString>("message"); // "<none>" for no message

        QTest::newRow("message kept unchanged")
            << QByteArray("{\"error\":{\"message\":\"  Invalid key  \",\"type\":\"auth\",\"code\":401}}") << true << true
            << "  Invalid key  ";
        QTest::newRow("null error") << QByteArray("{\"error\":null}") << true << false << "<none>";
        QTest::newRow("no error") << QByteArray("{\"detail\":\"x\"}") << true << false << "<none>";
        QTest::newRow("empty error object") << QByteArray("{\"error\":{}}") << true << true << "<none>";
        QTest::newRow("null message") << QByteArray("{\"error\":{\"message\":null}}") << true << true << "<none>";
        QTest::newRow("error is a string") << QByteArray("{\"error\":\"bad\"}") << false << false << "";
        QTest::newRow("message is a number") << QByteArray("{\"error\":{\"message\":5}}") << false << false << "";
        QTest::newRow("html") << QByteArray("<html>oops</html>") << false << false << "";
    }

    void decodesErrorEnvelopes() {
        QFETCH(QByteArray, body);
        QFETCH(bool, readable);
        QFETCH(bool, hasError);
        QFETCH(QString, message);
        try {
            const auto envelope = OpenAIErrorEnvelope::decode(body);
            QVERIFY(readable);
            QCOMPARE(envelope.error.has_value(), hasError);
            if (envelope.error)
                QCOMPARE(envelope.error->message.value_or(QStringLiteral("<none>")), message);
        } catch (const json::DecodeError &) {
            QVERIFY(!readable);
        }
    }
};

VEXLO_TEST_CLASS(ChatCompletionsTest)
#include "ChatCompletionsTest.moc"
