// The engine runtime with images: a picture of any format becomes the
// engine's RGB (transparency flattened onto white, gray and indexed colours
// expanded, the session's resize applied), a vision checkpoint in the hub
// cache loads without a request and answers with the image, streamed, every
// vision architecture answers text alone, and a text model still refuses an
// image.

#include "TestSupport.h"

#include "FakeHub.h"
#include "TinyModel.h"
#include "localmodels/EngineLanguageModelRuntime.h"
#include "localmodels/HubBridge.h"
#include "localmodels/TransformersLoader.h"
#include "runtime/engine/EngineError.h"

#include <QTemporaryDir>

using namespace vexlo;
using test::FakeHub;

namespace {

const QString kVision = QStringLiteral("mlx-community/Qwen3-VL-2B-Instruct-4bit");
const QString kQwen25Vision = QStringLiteral("mlx-community/Qwen2.5-VL-3B-Instruct-4bit");
const QString kLfmVision = QStringLiteral("mlx-community/LFM2.5-VL-1.6B-4bit");
const QString kSmolVision = QStringLiteral("mlx-community/SmolVLM2-2.2B-Instruct-mlx");
const QString kText = QStringLiteral("mlx-community/SmolLM3-3B-4bit");

// Paints in ARGB32 and converts afterwards, so the colour's transparency is present before the
// target format has its say, and indexed images get their colour table from Qt's conversion.
QImage filled(QImage::Format format, QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image.convertToFormat(format);
}

} // namespace

// Runs the real loader and engine on tiny models served by a local fake hub. All models are
// downloaded once at the start, and the tests then load them from the cache that the environment
// points to.
class EngineVisionTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHub> hub;
    QTemporaryDir dir;
    // The environment belongs to the whole process, so the previous values are kept here and put
    // back after the last test.
    QByteArray savedCache, savedEndpoint;

    // Builds a new client, bridge and runtime for each call. The runtime is a local, so the
    // returned shared container has to work after it is gone, and tests share no loaded model.
    std::shared_ptr<RuntimeModelContainer> load(const QString &id) {
        HubBridge bridge{std::make_shared<hub::HubClient>(), true};
        ModelConfiguration configuration;
        configuration.id = id;
        auto runtime = makeEngineLanguageModelRuntime();
        return test::run(
            runtime->loadContainer(bridge, std::make_shared<TransformersLoader>(), configuration, false, {}, {}),
            std::chrono::seconds(30));
    }

private slots:
    // The order matters: the hub listens before its endpoint is asked for, and both variables are
    // set before a client is made, so that downloads go to the fake hub and into the temporary
    // cache.
    void initTestCase() {
        hub = std::make_unique<FakeHub>();
        hub->addRepository(kVision, QString(40, 'a'), FakeHub::modelFiles(test::tinyVisionModelAnswering("Fine.")));
        hub->addRepository(kText, QString(40, 'b'), FakeHub::modelFiles(test::tinyModelAnswering("Fine.")));
        hub->addRepository(kQwen25Vision, QString(40, 'c'),
                           FakeHub::modelFiles(test::tinyQwen25VisionModelAnswering("Fine.")));
        hub->addRepository(kLfmVision, QString(40, 'd'), FakeHub::modelFiles(test::tinyLfm2VlModelAnswering("Fine.")));
        hub->addRepository(kSmolVision, QString(40, 'e'),
                           FakeHub::modelFiles(test::tinySmolvlmModelAnswering("Fine.")));
        QVERIFY(hub->listen());
        qputenv("VEXLO_ENGINE_THREADS", "1");
        // Reads the old values before the next lines overwrite them. An unset variable reads as
        // empty, which the cleanup relies on.
        savedCache = qgetenv("VEXLO_HUB_CACHE");
        savedEndpoint = qgetenv("HF_ENDPOINT");
        qputenv("VEXLO_HUB_CACHE", dir.filePath("hub").toUtf8());
        qputenv("HF_ENDPOINT", hub->endpoint().toUtf8());
        hub::HubClient client;
        for (const QString &id : {kVision, kText, kQwen25Vision, kLfmVision, kSmolVision}) {
            hub::SnapshotRequest download;
            // parse() gives an optional that is dereferenced without a check, so the identifiers
            // above must stay well formed.
            download.repo = *hub::RepoId::parse(id);
            test::run(client.snapshot(download));
        }
        // Forgets the requests made by the downloads. Without this, the later check for zero
        // requests could not tell a cache load from a download.
        hub->clearRequests();
    }
    void cleanupTestCase() {
        hub.reset();
        qunsetenv("VEXLO_ENGINE_THREADS");
        qputenv("VEXLO_HUB_CACHE", savedCache);
        qputenv("HF_ENDPOINT", savedEndpoint);
        // Putting back an empty value would leave the variable defined, so it is removed again
        // when it was empty or unset before.
        if (savedCache.isEmpty())
            qunsetenv("VEXLO_HUB_CACHE");
        if (savedEndpoint.isEmpty())
            qunsetenv("HF_ENDPOINT");
    }

    void picturesBecomeRgb_data() {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("opaque rgb") << filled(QImage::Format_RGB32, {5, 4}, QColor(10, 200, 30)) << QColor(10, 200, 30);
        // Black at alpha 128 over white leaves 255 - 128 = 127 in each channel.
        QTest::newRow("half transparent on white")
            << filled(QImage::Format_ARGB32, {5, 4}, QColor(0, 0, 0, 128)) << QColor(127, 127, 127);
        // Fully transparent red must come out white: at alpha 0 nothing of the colour remains.
        QTest::newRow("premultiplied") << filled(QImage::Format_ARGB32_Premultiplied, {5, 4}, QColor(255, 0, 0, 0))
                                       << QColor(255, 255, 255);
        QTest::newRow("gray") << filled(QImage::Format_Grayscale8, {5, 4}, QColor(90, 90, 90)) << QColor(90, 90, 90);
        QTest::newRow("indexed") << filled(QImage::Format_Indexed8, {5, 4}, QColor(0, 0, 255)) << QColor(0, 0, 255);
        // A width of one pixel gives three bytes of colour, which is not a multiple of four, the
        // boundary to which QImage pads its rows.
        QTest::newRow("one pixel") << filled(QImage::Format_RGB888, {1, 1}, QColor(1, 2, 3)) << QColor(1, 2, 3);
    }
    void picturesBecomeRgb() {
        QFETCH(QImage, image);
        QFETCH(QColor, expected);
        const engine::Image out = engineImage(image);
        QCOMPARE(out.width, image.width());
        QCOMPARE(out.height, image.height());
        // Looking at the first pixel is enough because the picture has one colour. The tolerance
        // of 1 leaves room for rounding in blending and format conversion.
        QVERIFY(std::abs(int(out.rgb[0]) - expected.red()) <= 1);
        QVERIFY(std::abs(int(out.rgb[1]) - expected.green()) <= 1);
        QVERIFY(std::abs(int(out.rgb[2]) - expected.blue()) <= 1);
        // The requested size is met exactly, even though a 5 by 4 picture is not square, so the
        // proportions are not kept.
        const engine::Image resized = engineImage(image, QSize(512, 512));
        QCOMPARE(resized.width, 512);
        // Three bytes a pixel without row padding: 512 * 512 * 3 = 786432.
        QCOMPARE(resized.rgb.size(), size_t(512 * 512 * 3));
        // A null image is reported as an error and does not become an empty picture.
        QVERIFY_THROWS_EXCEPTION(engine::EngineError, engineImage(QImage()));
    }

    void aVisionModelAnswersWithTheImage() {
        auto container = load(kVision);
        ChatGenerationParameters parameters;
        parameters.temperature = 0.2;
        parameters.maxTokens = 40;
        // The size given here is the session's resize, so the 7 by 3 picture below is enlarged
        // before the model sees it.
        auto session = container->makeChatSession("Describe the picture.", parameters, {QSize(512, 512)});
        QStringList pieces;
        const QImage image = filled(QImage::Format_ARGB32, {7, 3}, QColor(200, 10, 10, 100));
        // The callback writes to a local list by reference, which holds because run() waits for
        // the response to finish.
        test::run(session->streamResponse("What is this?", image, [&](const QString &p) { pieces.append(p); }, {}),
                  std::chrono::seconds(60));
        // Joins the pieces before comparing, so the test does not depend on how the answer is
        // split up.
        QCOMPARE(pieces.join(QString()), QStringLiteral("Fine."));
        // Neither loading nor answering contacted the hub, so everything came from the cache
        // filled at the start.
        QCOMPARE(hub->requests().size(), 0);
        // Whole answers too, in a fresh session.
        auto again = container->makeChatSession("Describe the picture.", parameters, {});
        // This session has no resize, so the picture goes in at its own size. The container serves
        // a second session after the first has answered.
        QCOMPARE(test::run(again->respond("And this?", image, {}), std::chrono::seconds(60)), QStringLiteral("Fine."));
    }

    // A refine or a change of tone in vision mode asks the vision model for
    // text alone: every vision architecture answers a prompt without an
    // image, and the token count that fits a source to the context holds the
    // whole text of each turn, as the session renders it.
    void visionModelsAnswerWithoutAnImage_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("qwen3_vl") << kVision;
        QTest::newRow("qwen2_5_vl") << kQwen25Vision;
        QTest::newRow("lfm2_vl") << kLfmVision;
        QTest::newRow("smolvlm") << kSmolVision;
    }
    void visionModelsAnswerWithoutAnImage() {
        QFETCH(QString, id);
        auto container = load(id);
        ChatGenerationParameters parameters;
        parameters.temperature = 0.2;
        parameters.maxTokens = 40;
        // The resize is set although no image follows, so a session prepared for pictures must
        // accept plain text as well.
        auto session = container->makeChatSession("Rewrite the text.", parameters, {QSize(512, 512)});
        QStringList pieces;
        test::run(session->streamResponse("Source text:\nSee you then", std::nullopt,
                                          [&](const QString &p) { pieces.append(p); }, {}),
                  std::chrono::seconds(60));
        QCOMPARE(pieces.join(QString()), QStringLiteral("Fine."));

        // Counts the tokens of a system and a user turn as the container prepares them.
        // Subtracting two counts cancels the system text and the template around the turns: ",
        // Anna" adds six characters and so six tokens. If a template dropped part of the turn, the
        // difference would be smaller.
        const auto count = [&](const QString &prompt) {
            std::vector<RuntimeChatMessage> messages{{RuntimeChatMessage::Role::system, "Rewrite the text."},
                                                     {RuntimeChatMessage::Role::user, prompt}};
            // Converted to a signed type, so that a wrong order of sizes shows as a negative
            // difference and does not wrap around.
            return qint64(test::run(container->prepare(std::move(messages), {})).size());
        };
        // One byte token a letter in these tokenizers.
        QCOMPARE(count("See you then, Anna") - count("See you then"), qint64(6));
    }

    void aTextModelRefusesImages() {
        auto container = load(kText);
        auto session = container->makeChatSession(QString(), ChatGenerationParameters(), {});
        // Collects the outcome instead of letting it throw here, so the test can first check that
        // there was an error and then look at its type.
        const auto result = test::awaitResult(session->respond("Hi", QImage(4, 4, QImage::Format_RGB32), {}));
        QVERIFY(result.error);
        try {
            // An exception_ptr cannot be inspected directly; rethrowing it lets the handlers below
            // tell the expected type from others.
            std::rethrow_exception(result.error);
        } catch (const engine::UnsupportedModelError &e) {
            QCOMPARE(e.description(), QStringLiteral("This model cannot read images."));
        } catch (...) {
            // Catches everything else, so an unrelated failure is not mistaken for the refusal.
            QFAIL("another error");
        }
    }
};

VEXLO_TEST_CLASS(EngineVisionTest)
#include "EngineVisionTest.moc"
