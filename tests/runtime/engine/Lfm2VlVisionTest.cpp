// The LFM2-VL path on tiny checkpoints: its image input (the smart resize
// within the token budget, the row-major patch cut, the antialiased resize,
// the markers around the image tokens), the tower over several pictures, and
// a known-answer model answering through the chat session with a template of
// the real model's shape.

#include "TestSupport.h"
#include "TinyModel.h"
#include "VisionTestImages.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/session/ChatSession.h"
#include "runtime/engine/session/Lfm2VlInput.h"
#include "runtime/engine/session/Model.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

using namespace vexlo;
using namespace vexlo::engine;
using vexlo::test::pattern;
using vexlo::test::writeFiles;

namespace {

} // namespace

class Lfm2VlVisionTest : public QObject {
    Q_OBJECT

private slots:
    // The processor's arithmetic for the real settings (patches of 16, folded
    // 2 × 2, 64 to 256 image tokens).
    void resizesWithinTheTokenBudget_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("expectedWidth");
        QTest::addColumn<int>("expectedHeight");
        QTest::newRow("the capture's 512 square stays") << 512 << 512 << 512 << 512;
        QTest::newRow("small grows to 64 tokens") << 100 << 80 << 288 << 256;
        QTest::newRow("one pixel") << 1 << 1 << 256 << 256;
        QTest::newRow("rounded to 32") << 700 << 90 << 704 << 96;
        QTest::newRow("large shrinks to 256 tokens") << 640 << 480 << 576 << 416;
        QTest::newRow("a photo") << 4032 << 3024 << 576 << 416;
        QTest::newRow("tall") << 300 << 1200 << 256 << 1024;
        QTest::newRow("a very thin line stays within the budget") << 100000 << 1 << 8192 << 32;
    }
    void resizesWithinTheTokenBudget() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, expectedWidth);
        QFETCH(int, expectedHeight);
        const Lfm2VlImageInput input;
        int w = 0, h = 0;
        input.targetSize(width, height, w, h);
        QCOMPARE(w, expectedWidth);
        QCOMPARE(h, expectedHeight);
        QVERIFY((w / 32) * (h / 32) <= 256);
        if (size_t(width) * size_t(height) < 20000000) {
            const PixelValues px = input.process(pattern(width, height, 1));
            QCOMPARE(px.gridW * 16, w);
            QCOMPARE(px.gridH * 16, h);
            QCOMPARE(px.pictures, 1);
            QCOMPARE(px.values.size(), size_t(px.patches()) * size_t(px.patchDim));
        }
    }

    void cutsPatchesRowByRow() {
        Lfm2VlImageSettings s;
        s.patchSize = 2;
        s.downsample = 1;
        s.minImageTokens = 1;
        s.rescale = 1.0f;
        std::fill(std::begin(s.mean), std::end(s.mean), 0.0f);
        std::fill(std::begin(s.std), std::end(s.std), 1.0f);
        Image image;
        image.width = 4;
        image.height = 4;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                for (int c = 0; c < 3; ++c)
                    image.rgb.push_back(uint8_t(y * 4 + x + 100 * c));
        const PixelValues px = Lfm2VlImageInput(s).process(image);
        QCOMPARE(px.gridH, 2);
        QCOMPARE(px.gridW, 2);
        QCOMPARE(px.patchDim, 12);
        // Patch 1 is the second of the first row: pixels (0, 2), (0, 3), (1, 2), (1, 3);
        // in a patch rows, then columns, then channels.
        const float *p1 = px.values.data() + px.patchDim;
        const float expected[12] = {2, 102, 202, 3, 103, 203, 6, 106, 206, 7, 107, 207};
        for (int i = 0; i < 12; ++i)
            QCOMPARE(p1[i], expected[i]);
        // Patch 2 starts the second row of patches: pixel (2, 0).
        QCOMPARE(px.values[size_t(2 * px.patchDim)], 8.0f);
    }

    // A constant field stays constant and a ramp stays monotonic, growing or
    // shrinking; the same size is the identity.
    void resamplesWithTheAntialiasedFilter_data() {
        QTest::addColumn<int>("inH");
        QTest::addColumn<int>("inW");
        QTest::addColumn<int>("outH");
        QTest::addColumn<int>("outW");
        QTest::newRow("same size") << 4 << 5 << 4 << 5;
        QTest::newRow("grows") << 4 << 4 << 6 << 8;
        QTest::newRow("shrinks") << 16 << 16 << 3 << 5;
        QTest::newRow("one way each") << 8 << 8 << 20 << 3;
    }
    void resamplesWithTheAntialiasedFilter() {
        QFETCH(int, inH);
        QFETCH(int, inW);
        QFETCH(int, outH);
        QFETCH(int, outW);
        std::vector<float> constant(size_t(inH) * size_t(inW) * 2, 3.5f), ramp(size_t(inH) * size_t(inW));
        for (int y = 0; y < inH; ++y)
            for (int x = 0; x < inW; ++x)
                ramp[size_t(y) * size_t(inW) + size_t(x)] = float(x);
        std::vector<float> out(size_t(outH) * size_t(outW) * 2), line(size_t(outH) * size_t(outW));
        resampleAntialiased(constant.data(), inH, inW, 2, outH, outW, out.data());
        for (float v : out)
            QVERIFY(std::abs(v - 3.5f) < 1e-5f);
        resampleAntialiased(ramp.data(), inH, inW, 1, outH, outW, line.data());
        for (int x = 1; x < outW; ++x)
            QVERIFY(line[size_t(x)] > line[size_t(x - 1)]);
        if (inH == outH && inW == outW)
            QCOMPARE(line, ramp);
    }

    void writesTheImageBetweenItsMarkers() {
        QTemporaryDir dir;
        writeFiles(dir.path(), test::tinyLfm2VlModelAnswering("Fine."));
        auto tokenizer = tokenizer::Tokenizer::fromFolder(dir.path());
        const auto input = Lfm2VlImageInput::fromFolder(dir.path().toStdString());
        const PixelValues px = input.process(pattern(64, 96, 1)); // 6 × 4 patches: 3 × 2 tokens
        std::vector<int32_t> expected = {258, 259, 259, 259, 259, 259, 259, 260};
        QCOMPARE(input.imagePrompt(px, *tokenizer, 259), expected);
        const auto plain = Lfm2VlImageInput::fromFolder(dir.path().toStdString(), false);
        QCOMPARE(plain.imagePrompt(px, *tokenizer, 259), std::vector<int32_t>(6, 259));

        // A tokenizer without the markers cannot write the image.
        QTemporaryDir other;
        writeFiles(other.path(), test::tinyVisionModelAnswering("Fine."));
        auto qwen = tokenizer::Tokenizer::fromFolder(other.path());
        try {
            input.imagePrompt(px, *qwen, 259);
            QFAIL("no error");
        } catch (const EngineError &e) {
            QCOMPARE(QString::fromStdString(e.message()),
                     QStringLiteral("The model's tokenizer has no <|image_start|> token."));
        }
    }

    void refusesBrokenSettingsAndImages() {
        QVERIFY_THROWS_EXCEPTION(WeightsError, Lfm2VlImageInput::fromJson("{\"encoder_patch_size\": 0}"));
        QVERIFY_THROWS_EXCEPTION(WeightsError, Lfm2VlImageInput::fromJson("{\"min_image_tokens\": 9, "
                                                                          "\"max_image_tokens\": 4}"));
        QVERIFY_THROWS_EXCEPTION(WeightsError, Lfm2VlImageInput::fromJson("[1"));
        // The newer file keeps the settings under image_processor.
        QCOMPARE(
            Lfm2VlImageInput::fromJson("{\"image_processor\": {\"max_image_tokens\": 100}}").settings().maxImageTokens,
            100);
        const Lfm2VlImageInput input;
        QVERIFY_THROWS_EXCEPTION(EngineError, input.process(Image{}));
        Image broken = pattern(8, 8, 1);
        broken.rgb.resize(10);
        QVERIFY_THROWS_EXCEPTION(EngineError, input.process(broken));
    }

    // Pictures cut separately are encoded one by one: two copies of a picture
    // give its feature rows twice; pixel values that do not fit are refused.
    void encodesEachPicture() {
        QTemporaryDir dir;
        writeFiles(dir.path(), test::tinyLfm2VlModelAnswering("Fine."));
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        const Architecture &arch = model->architecture();
        const PixelValues one = arch.visionInput(dir.path().toStdString())->process(pattern(64, 96, 1));
        const auto single = arch.encodeImage(model->threadPool(), one);
        QCOMPARE(single->tokens, 6);
        QCOMPARE(single->gridH, 3); // 96 pixels high, 64 wide
        QCOMPARE(single->gridW, 2);
        QVERIFY(arch.visionFlops(one) > 0);
        PixelValues two = one;
        two.pictures = 2;
        two.values.insert(two.values.end(), one.values.begin(), one.values.end());
        const auto both = arch.encodeImage(model->threadPool(), two);
        QCOMPARE(both->tokens, 12);
        const size_t half = single->embeddings.size();
        for (size_t i = 0; i < half; ++i) {
            QVERIFY(std::abs(both->embeddings[i] - single->embeddings[i]) < 1e-4f);
            QVERIFY(std::abs(both->embeddings[half + i] - single->embeddings[i]) < 1e-4f);
        }
        QCOMPARE(arch.visionFlops(two), 2 * arch.visionFlops(one));
        PixelValues odd = one;
        odd.gridW = 3;
        odd.values.resize(size_t(6 * 3 * one.patchDim));
        QVERIFY_THROWS_EXCEPTION(EngineError, arch.encodeImage(model->threadPool(), odd));
        PixelValues shortValues = two;
        shortValues.values.pop_back();
        QVERIFY_THROWS_EXCEPTION(EngineError, arch.encodeImage(model->threadPool(), shortValues));
    }

    // The known-answer model through the chat session: any image size gives
    // the sentence, the prompt holds the image between its markers, text turns
    // still work, a second image is refused.
    void chatSessionAnswersWithTheImage() {
        QTemporaryDir dir;
        writeFiles(dir.path(), test::tinyLfm2VlModelAnswering("Fine."));
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        QCOMPARE(model->architecture().imageTokenId().value_or(-1), 259);
        auto tokenizer = tokenizer::Tokenizer::fromFolder(dir.path());
        GenerationParameters p;
        p.temperature = 0.2f;
        p.maxNewTokens = 40;
        for (const auto &[w, h] : {std::pair{512, 512}, std::pair{3, 2}, std::pair{700, 90}}) {
            ChatSession session(model, tokenizer, "Describe.", p);
            std::string streamed;
            const auto r = session.streamResponse("what <image> is this", pattern(w, h, 3),
                                                  [&](const std::string &piece) { streamed += piece; });
            QCOMPARE(QString::fromStdString(r.text), QStringLiteral("Fine."));
            QCOMPARE(streamed, r.text);
            QCOMPARE(r.generation.stopReason, StopReason::EndOfSequence);
            QVERIFY(session.history().at(1).image);
            QCOMPARE(QString::fromStdString(session.respond("and now?")), QStringLiteral("Fine."));
            QVERIFY_THROWS_EXCEPTION(EngineError, session.respond("again", pattern(64, 64, 1)));
        }
        // The expanded prompt: the screen text's lookalike of the image token
        // stays text; the one placeholder becomes start, tokens, end.
        const std::vector<int32_t> image = {258, 259, 259, 260};
        const auto ids =
            ChatSession::prepare(*tokenizer, {{"user", "what <image> is this", true}}, std::nullopt, 259, image);
        QCOMPARE(std::count(ids.begin(), ids.end(), 259), 2);
        const auto at = std::search(ids.begin(), ids.end(), image.begin(), image.end());
        QVERIFY(at != ids.end());
    }
};

VEXLO_TEST_CLASS(Lfm2VlVisionTest)
#include "Lfm2VlVisionTest.moc"
