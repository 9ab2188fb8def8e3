#include "TestSupport.h"

#include "generation/GenerationTypes.h"

#include <QImage>

#include <cmath>
#include <limits>

using namespace vexlo;
using Case = GenerationProviderError::Case;

using ErrorPtr = std::shared_ptr<const GenerationProviderError>;
Q_DECLARE_METATYPE(ErrorPtr)

class GenerationTypesTest : public QObject {
    Q_OBJECT
private slots:
    void rawValuesRoundTrip() {
        QCOMPARE(rawValue(GenerationRequestSourceMode::ocrText), QStringLiteral("ocrText"));
        QCOMPARE(rawValue(GenerationRequestSourceMode::visionImage), QStringLiteral("visionImage"));
        QCOMPARE(generationRequestSourceModeFromRaw(QStringLiteral("visionImage")),
                 std::optional(GenerationRequestSourceMode::visionImage));
        QCOMPARE(generationRequestSourceModeFromRaw(QStringLiteral("ocrtext")), std::nullopt);
        QCOMPARE(rawValue(GenerationImageDetailLevel::auto_), QStringLiteral("auto"));
        QCOMPARE(generationImageDetailLevelFromRaw(QStringLiteral("auto")), std::optional(GenerationImageDetailLevel::auto_));
        QCOMPARE(generationImageDetailLevelFromRaw(QStringLiteral("high")), std::nullopt);
    }

    void errorDescriptions_data() {
        QTest::addColumn<ErrorPtr>("error");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, GenerationProviderError error, const QString &expected) {
            QTest::newRow(name) << std::make_shared<const GenerationProviderError>(error) << expected;
        };
        const double infinity = std::numeric_limits<double>::infinity();

        row("invalid key with message", GenerationProviderError::invalidAPIKey(QStringLiteral("  bad key")),
            QStringLiteral("API key rejected by provider:   bad key"));
        row("invalid key blank message", GenerationProviderError::invalidAPIKey(QStringLiteral(" \n")),
            QStringLiteral("API key was rejected. Update it in Settings."));
        row("invalid key no message", GenerationProviderError::invalidAPIKey(),
            QStringLiteral("API key was rejected. Update it in Settings."));

        row("rate limit message wins over delay", GenerationProviderError::rateLimited(30, QStringLiteral("slow down")),
            QStringLiteral("Provider rate limit reached: slow down"));
        row("rate limit 1.4 s", GenerationProviderError::rateLimited(1.4),
            QStringLiteral("Provider rate limit reached. Try again in about 1 second."));
        row("rate limit 2.5 s", GenerationProviderError::rateLimited(2.5),
            QStringLiteral("Provider rate limit reached. Try again in about 3 seconds."));
        row("rate limit 0.4 s", GenerationProviderError::rateLimited(0.4),
            QStringLiteral("Provider rate limit reached. Try again in about 0 seconds."));
        row("rate limit a day", GenerationProviderError::rateLimited(86400),
            QStringLiteral("Provider rate limit reached. Try again in about 86400 seconds."));
        row("rate limit 0 s", GenerationProviderError::rateLimited(0),
            QStringLiteral("Provider rate limit reached. Try again shortly."));
        row("rate limit negative", GenerationProviderError::rateLimited(-5),
            QStringLiteral("Provider rate limit reached. Try again shortly."));
        row("rate limit no delay", GenerationProviderError::rateLimited(),
            QStringLiteral("Provider rate limit reached. Try again shortly."));
        row("rate limit blank message", GenerationProviderError::rateLimited(std::nullopt, QStringLiteral(" \n\t")),
            QStringLiteral("Provider rate limit reached. Try again shortly."));
        row("rate limit infinite", GenerationProviderError::rateLimited(infinity),
            QStringLiteral("Provider rate limit reached. Try again shortly."));
        row("rate limit not a number",
            GenerationProviderError::rateLimited(std::numeric_limits<double>::quiet_NaN()),
            QStringLiteral("Provider rate limit reached. Try again shortly."));
        row("rate limit over a day", GenerationProviderError::rateLimited(86400.5),
            QStringLiteral("Provider rate limit reached. Try again shortly."));
        row("rate limit huge", GenerationProviderError::rateLimited(1e300),
            QStringLiteral("Provider rate limit reached. Try again shortly."));

        row("network with message", GenerationProviderError::network(502, QStringLiteral("upstream down")),
            QStringLiteral("Provider request failed (502): upstream down"));
        row("network no message", GenerationProviderError::network(502),
            QStringLiteral("Provider request failed with status code 502."));

        row("vision with message", GenerationProviderError::unsupportedVisionInput(QStringLiteral("no images")),
            QStringLiteral("This provider or model did not accept image input: no images"));
        row("vision no message", GenerationProviderError::unsupportedVisionInput(),
            QStringLiteral("This provider or model did not accept image input. Choose a vision-capable model or "
                           "switch Capture Understanding to OCR Text."));
        row("not downloaded", GenerationProviderError::localModelNotDownloaded(QStringLiteral("org/model-4bit")),
            QStringLiteral("Download a model first."));
        row("load failed with message",
            GenerationProviderError::localModelLoadFailed(QStringLiteral("org/m"), QStringLiteral("out of memory")),
            QStringLiteral("Local model org/m could not run: out of memory"));
        row("load failed no message", GenerationProviderError::localModelLoadFailed(QStringLiteral("org/m")),
            QStringLiteral("Local model org/m could not run. Try again or choose a different local model."));
        row("transport",
            GenerationProviderError::transport(std::make_shared<MessageError>(QStringLiteral("Connection refused"))),
            QStringLiteral("Network request failed: Connection refused"));
        row("transport time-out",
            GenerationProviderError::transport(std::make_shared<NetworkTransportError>(5, QStringLiteral("x"), true)),
            QStringLiteral("Network request failed: The request timed out."));
        row("missing key", GenerationProviderError::missingAPIKey(),
            QStringLiteral("OpenAI API key is missing. Add it in Settings before generating text."));
        row("invalid request", GenerationProviderError::invalidRequest(),
            QStringLiteral("Generation request is incomplete."));
        row("invalid URL", GenerationProviderError::invalidProviderURL(),
            QStringLiteral("Provider URL is invalid. Update the OpenAI-compatible URL in Settings."));
        row("empty response", GenerationProviderError::emptyResponse(),
            QStringLiteral("Provider returned an empty response. Try regenerating."));
        row("invalid response", GenerationProviderError::invalidResponse(),
            QStringLiteral("Provider returned an invalid response."));
    }

    void errorDescriptions() {
        QFETCH(ErrorPtr, error);
        QFETCH(QString, expected);
        QCOMPARE(error->description(), expected);
        QCOMPARE(QString::fromUtf8(error->what()), expected);
    }

    void errorKeepsItsCaseAndPayload() {
        const auto error = GenerationProviderError::rateLimited(12.5, QStringLiteral("m"));
        QCOMPARE(error.kind(), Case::rateLimited);
        QCOMPARE(error.retryAfterSeconds(), std::optional(12.5));
        QCOMPARE(error.message(), std::optional(QStringLiteral("m")));
        try {
            throw GenerationProviderError::network(503);
        } catch (const Error &caught) {
            const auto *typed = dynamic_cast<const GenerationProviderError *>(&caught);
            QVERIFY(typed);
            QCOMPARE(typed->kind(), Case::network);
            QCOMPARE(typed->statusCode(), 503);
        }
    }

    void payloadFromImage() {
        QImage pixel(1, 1, QImage::Format_ARGB32);
        pixel.fill(Qt::red);
        const auto payload = GenerationImagePayload::fromImage(pixel);
        QVERIFY(payload);
        QCOMPARE(payload->pixelWidth, 1);
        QCOMPARE(payload->pixelHeight, 1);
        QCOMPARE(payload->mimeType, QStringLiteral("image/png"));
        QCOMPARE(payload->detailLevel, GenerationImageDetailLevel::auto_);
        QVERIFY(payload->encodedData.startsWith("\x89PNG\r\n\x1a\n"));
        QCOMPARE(GenerationImagePayload::fromImage(pixel), payload);

        // Sizes are pixels, whatever the image's pixel ratio; nothing is scaled.
        QImage retina(40, 30, QImage::Format_RGB32);
        retina.fill(Qt::white);
        retina.setDevicePixelRatio(2.0);
        const auto hiDpi = GenerationImagePayload::fromImage(retina);
        QVERIFY(hiDpi);
        QCOMPARE(hiDpi->pixelWidth, 40);
        QCOMPARE(hiDpi->pixelHeight, 30);
        QImage decoded;
        QVERIFY(decoded.loadFromData(hiDpi->encodedData, "PNG"));
        QCOMPARE(decoded.size(), QSize(40, 30));

        QVERIFY(!GenerationImagePayload::fromImage(QImage()));
        QVERIFY(GenerationImagePayload::fromImage(pixel) != GenerationImagePayload::fromImage(retina));
    }

    void requestEquality() {
        GenerationRequest a;
        a.sourceText = QStringLiteral("Hello");
        a.preset = QStringLiteral("reply");
        a.tone = QStringLiteral("friendly");
        a.language = QStringLiteral("match source");
        GenerationRequest b = a;
        QVERIFY(a == b);
        b.instructions = QString();
        QVERIFY(a != b); // an empty instruction text is not the same as none
        a.instructions = QString();
        QVERIFY(a == b);
        b.imagePayload = GenerationImagePayload{};
        QVERIFY(a != b);

        GenerationResponse r1{QStringLiteral("out"), QStringLiteral("p"), QStringLiteral("m"), {}, false};
        GenerationResponse r2 = r1;
        QVERIFY(r1 == r2);
        r2.sourceTextWasTruncated = true;
        QVERIFY(r1 != r2);
    }
};

VEXLO_TEST_CLASS(GenerationTypesTest)
#include "GenerationTypesTest.moc"
