// Qwen 2.5 VL on its tiny known-answer model: a captured image of any size
// drafts through the chat session with a template of the real model's shape,
// the windowed tower's features follow the merged grid, and configurations the
// engine cannot run are refused with a sentence naming what is wrong.

#include "TestSupport.h"
#include "TinyModel.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/session/ChatSession.h"
#include "runtime/engine/session/ImageInput.h"
#include "runtime/engine/session/Model.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <functional>

using namespace vexlo;
using namespace vexlo::engine;

using ConfigEdit = std::function<void(QJsonObject &)>;
// Lets QVariant hold an edit, which the ConfigEdit column of refusesWhatItCannotRun_data and its
// QFETCH need. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(ConfigEdit)

namespace {

// The bytes depend only on size and seed, so a failing row can be repeated exactly. With seed 3,
// byte 0 is 291 % 256 = 35 and byte 5 is (155 + 291 + 11) % 256 = 201.
Image pattern(int width, int height, int seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgb.resize(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < image.rgb.size(); ++i)
        image.rgb[i] = uint8_t((i * 31 + size_t(seed) * 97 + (i / 5) * 11) % 256);
    return image;
}

// Writes the tiny model into dir, config.json passed through edit first.
void writeModel(const QString &dir, const ConfigEdit &edit = {}) {
    for (const test::TinyModelFile &file : test::tinyQwen25VisionModelAnswering("Fine.")) {
        QByteArray content = file.content;
        // An empty edit is false, so without one config.json is written byte for byte; with one it
        // is parsed and serialized again.
        if (edit && file.path == QStringLiteral("config.json")) {
            QJsonObject config = QJsonDocument::fromJson(content).object();
            edit(config);
            content = QJsonDocument(config).toJson();
        }
        // The file is closed, and so flushed, at the end of each pass; the folder is complete when
        // the function returns and can be loaded at once.
        QFile out(QDir(dir).filePath(file.path));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
}

ConfigEdit setVision(const QString &key, const QJsonValue &value) {
    // Captured by value: the edit is stored in a test row and runs long after key and value have
    // gone.
    return [=](QJsonObject &config) {
        QJsonObject vision = config.value("vision_config").toObject();
        vision.insert(key, value);
        // toObject() gave a copy, so the changed object has to be put back or the edit would be
        // lost.
        config.insert("vision_config", vision);
    };
}

// Replaces the whole value under key and merges nothing: an edit of a nested object must give
// every member it needs.
ConfigEdit setTop(const QString &key, const QJsonValue &value) {
    return [=](QJsonObject &config) { config.insert(key, value); };
}

} // namespace

// Qt Test runs each test once per row of its _data function. Every run writes the model to its own
// temporary folder, so rows share no state and can be run singly.
class Qwen25VisionTest : public QObject {
    Q_OBJECT

private slots:
    // Sizes whose merged grid is a whole number of windows, cut mid-window,
    // one window, grown from a speck, and the capture's usual 512 × 512.
    void draftsFromAnImage_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // The expected grid counts merged patches, 28 pixels a side: 512 / 28 is 18.3, giving 18,
        // and 90 / 28 is 3.2, giving 3.
        QTest::addColumn<int>("tokensW");
        QTest::addColumn<int>("tokensH");
        QTest::newRow("512 square") << 512 << 512 << 18 << 18;
        QTest::newRow("whole windows") << 112 << 224 << 4 << 8;
        // A window is 2 × 2 tokens here, so 25 × 3 leaves a single column and a single row over.
        QTest::newRow("windows cut at the edges") << 700 << 90 << 25 << 3;
        QTest::newRow("exactly one window") << 56 << 56 << 2 << 2;
        // Smaller than one token each way, the picture is enlarged in its own 3:2 proportion to 3
        // × 2 tokens, 84 × 56 pixels.
        QTest::newRow("grown to the smallest size") << 3 << 2 << 3 << 2;
    }
    void draftsFromAnImage() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, tokensW);
        QFETCH(int, tokensH);
        QTemporaryDir dir;
        writeModel(dir.path());
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        auto tokenizer = tokenizer::Tokenizer::fromFolder(dir.path());
        const Image image = pattern(width, height, 3);

        // The tower is run on its own before the chat session, so a wrong grid shows up apart from
        // a wrong answer.
        const PixelValues px = model->architecture().visionInput(dir.path().toStdString())->process(image);
        const auto features = model->architecture().encodeImage(model->threadPool(), px);
        QCOMPARE(features->gridW, tokensW);
        QCOMPARE(features->gridH, tokensH);
        QCOMPARE(features->tokens, tokensW * tokensH);
        // Each token is a row of 32 floats: 18 × 18 tokens make 10368 values.
        QCOMPARE(features->embeddings.size(), size_t(tokensW * tokensH * 32));
        QVERIFY(features->deepstack.empty());
        for (float v : features->embeddings)
            QVERIFY(std::isfinite(v));

        GenerationParameters p;
        p.temperature = 0.2f;
        p.maxNewTokens = 40;
        ChatSession session(model, tokenizer, "Describe.", p);
        std::string streamed;
        // The typed <|image_pad|> must stay plain text; taken for a placeholder, it would claim
        // image features that do not exist.
        const auto r = session.streamResponse("what <|image_pad|> is this", image,
                                              [&](const std::string &piece) { streamed += piece; });
        QCOMPARE(QString::fromStdString(r.text), QStringLiteral("Fine."));
        QCOMPARE(streamed, r.text);
        // Stopping at the end token, not at the limit of 40, shows that the answer ended by
        // itself.
        QCOMPARE(r.generation.stopReason, StopReason::EndOfSequence);
        // A turn without a new image, while the first one is still in the history.
        QCOMPARE(QString::fromStdString(session.respond("and now?")), QStringLiteral("Fine."));
    }

    void refusesWhatItCannotRun_data() {
        QTest::addColumn<ConfigEdit>("edit");
        QTest::addColumn<QString>("message");
        // 30 pixels hold one merged patch of 28 and leave 2 over.
        QTest::newRow("window not whole merged patches")
            << setVision("window_size", 30) << "The model's window_size (30) is not a whole number of merged patches.";
        QTest::newRow("window smaller than a merged patch")
            << setVision("window_size", 14) << "The model's window_size (14) is not a whole number of merged patches.";
        QTest::newRow("another activation")
            << setVision("hidden_act", "gelu") << "The vision tower's activation “gelu” is not supported.";
        QTest::newRow("a full-attention block the tower lacks")
            << setVision("fullatt_block_indexes", QJsonArray{1, 2})
            << "The model's fullatt_block_indexes name a block the tower lacks.";
        QTest::newRow("four channels") << setVision("in_chans", 4)
                                       << "The model's vision_config describes a tower this engine cannot run.";
        // 2 + 1 + 0 covers only 3 frequencies. The type is repeated because setTop replaces all of
        // rope_scaling.
        QTest::newRow("sections that miss frequencies")
            << setTop("rope_scaling", QJsonObject{{"type", "mrope"}, {"mrope_section", QJsonArray{2, 1, 0}}})
            << "The model's mrope_section does not add up to half its head size.";
        QTest::newRow("sliding windows") << setTop("use_sliding_window", true)
                                         << "The model's sliding-window attention is not supported.";
        QTest::newRow("no image token") << setTop("image_token_id", 5000)
                                        << "The model's config.json has no valid image_token_id.";
    }
    void refusesWhatItCannotRun() {
        QFETCH(ConfigEdit, edit);
        QFETCH(QString, message);
        QTemporaryDir dir;
        writeModel(dir.path(), edit);
        try {
            // The refusal has to come from loading itself, before any image is given. Another
            // exception type is not caught here and fails the test too.
            Model::load(dir.path().toStdString(), {}, LoadOptions{1});
            QFAIL("loaded");
        } catch (const UnsupportedModelError &e) {
            QCOMPARE(QString::fromStdString(e.message()), message);
        }
    }
};

VEXLO_TEST_CLASS(Qwen25VisionTest)
#include "Qwen25VisionTest.moc"
