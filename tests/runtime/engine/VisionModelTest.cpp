// The vision-language path on tiny random qwen3_vl checkpoints (float and
// quantized vision towers): the image input (resizes, the patch cut, pictures
// too small to cut), the image's features reaching the answer, a prompt read
// in chunks agreeing with one read whole, the rotary positions continuing after
// the image, and the refusals (a text model given an image, image tokens that
// do not match the image).

#include "TestSupport.h"
#include "TinyModel.h"
#include "VisionTestImages.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/RandomCheckpoint.h"
#include "runtime/engine/models/VisionKit.h"
#include "runtime/engine/weights/SafeTensors.h"
#include "runtime/engine/session/ChatSession.h"
#include "runtime/engine/session/Generator.h"
#include "runtime/engine/session/ImageInput.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <QDir>
#include <QFile>

#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <random>

using namespace vexlo;
using namespace vexlo::engine;
using vexlo::test::pattern;
using vexlo::test::writeFiles;

namespace {

// Runs pictures through small random qwen3_vl checkpoints written to temporary folders and checks
// what comes out at each stage. A picture goes through ImageProcessor to PixelValues and through
// encodeImage to features, which reach the text layers either by a fresh state handed to forward
// or through Generator. The helpers fix the model's size, the sampling settings and a prompt whose
// run of id 250 marks where the picture goes; that run must be as long as the processor's token
// count, 6 for the 24 × 16 picture. The patch cut and the patch kernel are tested without a model,
// the chat session with one whose answer is known.
CheckpointShape visionShape(int visionBits) {
    CheckpointShape s;
    s.modelType = "qwen3_vl";
    s.hidden = 64;
    s.heads = 4;
    s.kvHeads = 2;
    // Four heads of 24 make 96, not the hidden size of 64, so code that derives the head size as
    // hidden / heads = 16 fails on this shape.
    s.headDim = 24;
    s.intermediate = 128;
    s.vocab = 256;
    s.groupSize = 32;
    s.visionBits = visionBits;
    // With no end token, generation runs on to maxNewTokens. The checks on the number of tokens
    // rely on this, as a random model could otherwise stop early.
    s.eosTokenIds = "[]";
    return s;
}

// Temperature 0 takes the highest logit, so two runs can be compared token by token. The default
// step of 512 is longer than the prompts built here, which are then read in one piece; a smaller
// step cuts them.
GenerationParameters greedy(int tokens, int step = 512) {
    GenerationParameters p;
    p.temperature = 0.0f;
    p.maxNewTokens = tokens;
    p.prefillStepSize = step;
    return p;
}

// Four text ids, the image run, five text ids: 6 image tokens give 15 ids with the image at
// indices 4 to 9. Text on both sides lets a test see the positions before and after the image.
std::vector<int32_t> promptWithImage(int imageTokens) {
    std::vector<int32_t> ids = {1, 20, 30, 40};
    ids.insert(ids.end(), size_t(imageTokens), 250);
    for (int32_t id : {50, 60, 70, 80, 90})
        ids.push_back(id);
    return ids;
}

// Runs the prompt once and returns one row of vocabulary size. A new state per call keeps an
// earlier prompt or picture out of the comparison. The prompt needs as many image tokens as px
// yields.
std::vector<float> lastLogits(const Model &model, const std::vector<int32_t> &prompt, const PixelValues &px) {
    const Architecture &arch = model.architecture();
    auto state = arch.newState();
    // The features must be in the state before forward runs, since forward takes no picture of its
    // own.
    state->image = arch.encodeImage(model.threadPool(), px);
    std::vector<float> logits(size_t(arch.vocabularySize()));
    arch.forward(model.threadPool(), *state, prompt.data(), int(prompt.size()), logits.data(), false);
    return logits;
}

} // namespace

// The slots are independent: those that need a model write its files into their own temporary
// folder and load them from there. Qt Test pairs a slot with the _data slot of the same name and
// runs it once per row.
class VisionModelTest : public QObject {
    Q_OBJECT

private slots:
    // Patches come out one 2 × 2 merge block after another, not row by row over the whole grid.
    // The first block starts at pixels (0, 0), (0, 2), (2, 0) and (2, 2). Patch 4 tells the two
    // orders apart: it begins with the value 4 here, and in plain row order it would begin with
    // 16, pixel (2, 0).
    void cutsPatchesInMergeBlockOrder() {
        ImageProcessorConfig c;
        c.patchSize = 2;
        c.temporalPatchSize = 2;
        c.mergeSize = 2;
        // The picture has only 32 pixels. A low minimum keeps it from being enlarged, which would
        // change the values looked up below.
        c.minPixels = 1;
        // Rescale 1, mean 0 and deviation 1 leave the bytes unchanged, so the floats can be
        // compared with pixel values directly.
        c.rescale = 1.0f;
        c.mean[0] = c.mean[1] = c.mean[2] = 0.0f;
        c.std[0] = c.std[1] = c.std[2] = 1.0f;
        Image image;
        image.width = 8;
        image.height = 4;
        // A byte is y * 8 + x + 100 * ch, at most 3 * 8 + 7 + 200 = 231, so it fits without
        // wrapping and its value tells which pixel and channel it came from.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    image.rgb.push_back(uint8_t(y * 8 + x + 100 * ch));
        const PixelValues px = ImageProcessor(c).process(image);
        QCOMPARE(px.gridH, 2);
        QCOMPARE(px.gridW, 4);
        QCOMPARE(px.patchDim, 3 * 2 * 2 * 2);
        // Patch 1 is the second column of the first 2 × 2 block: pixels (0, 2).
        // Within a patch: channel, time, row, column.
        const float *p1 = px.values.data() + px.patchDim;
        // Index 2 is the patch's second row, 1 * 8 + 2 = 10. Index 4 is past the 4 pixels of the
        // first frame, and index 8 past both frames, where channel 1 begins with 100 + 2.
        QCOMPARE(p1[0], 2.0f);
        QCOMPARE(p1[1], 3.0f);
        QCOMPARE(p1[2], 10.0f);
        QCOMPARE(p1[4], 2.0f); // the repeated frame
        QCOMPARE(p1[8], 102.0f);
        // Patch 4 starts the second block: pixels (0, 4).
        QCOMPARE(px.values[size_t(4 * px.patchDim)], 4.0f);
    }

    void resizesToWhatTheTowerTakes_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("expectedWidth");
        QTest::addColumn<int>("expectedHeight");
        QTest::newRow("512 square stays") << 512 << 512 << 512 << 512;
        // Sides go to the nearest multiple of 32: 500 / 32 = 15.6 gives 16 * 32 = 512, and 300 /
        // 32 = 9.4 gives 9 * 32 = 288.
        QTest::newRow("rounded to 32") << 500 << 300 << 512 << 288;
        // 256 × 256 is exactly the minimum of 65536 pixels.
        QTest::newRow("one pixel grows to the minimum") << 1 << 1 << 256 << 256;
        QTest::newRow("a thin line") << 4000 << 1 << 4000 << 32;
        // 100000 × 32 is 3.2 million pixels, below the maximum of 16777216, so the pixel limit
        // alone would let this width through.
        QTest::newRow("a very thin line stays bounded") << 100000 << 1 << 8192 << 32;
    }
    void resizesToWhatTheTowerTakes() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, expectedWidth);
        QFETCH(int, expectedHeight);
        ImageProcessorConfig c; // 16 × 2
        c.minPixels = 65536;
        c.maxPixels = 16777216;
        int w = 0, h = 0;
        ImageProcessor(c).targetSize(width, height, w, h);
        QCOMPARE(w, expectedWidth);
        QCOMPARE(h, expectedHeight);
        // process has to arrive at the size targetSize reports. The grid counts 16-pixel patches,
        // so a width of 512 means gridW 32.
        const PixelValues px = ImageProcessor(c).process(pattern(width, height, 1));
        QCOMPARE(px.gridW * 16, w);
        QCOMPARE(px.gridH * 16, h);
    }

    // A 14 × 14 × 3 patch kernel (588 inputs, not a multiple of the vector
    // width) in both tensor layouts gives the plain product of each patch.
    void patchKernelOfAnOddWidth() {
        const int hidden = 5, channels = 3, patch = 14, dim = channels * patch * patch, patches = 3;
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-1, 1);
        std::vector<float> kernel(size_t(hidden) * size_t(dim)); // [hidden, C, P, P]
        for (auto &v : kernel)
            v = u(rng);
        // The same weights with the channel moved last: for output 0, channel 1, pixel 0 the value
        // goes from kernel[196] to mlx[1].
        std::vector<float> mlx(kernel.size()); // [hidden, P, P, C]
        for (int o = 0; o < hidden; ++o)
            for (int c = 0; c < channels; ++c)
                for (int yx = 0; yx < patch * patch; ++yx)
                    mlx[(size_t(o) * patch * patch + size_t(yx)) * channels + size_t(c)] =
                        kernel[(size_t(o) * channels + size_t(c)) * patch * patch + size_t(yx)];
        std::vector<float> bias = {0.5f, -1, 0, 2, 3};
        auto bytes = [](const std::vector<float> &v) {
            std::vector<uint8_t> b(v.size() * 4);
            std::memcpy(b.data(), v.data(), b.size());
            return b;
        };
        std::vector<float> pixels(size_t(patches) * size_t(dim));
        for (auto &v : pixels)
            v = u(rng);
        ThreadPool pool(2);
        // The expected values come from kernel in both passes, because the pixels stay channel
        // first: the binding has to make up for the other layout, which the stored shape gives
        // away.
        for (bool mlxLayout : {false, true}) {
            QTemporaryDir dir;
            const std::string d = dir.path().toStdString();
            const std::vector<int64_t> shape = mlxLayout ? std::vector<int64_t>{hidden, patch, patch, channels}
                                                         : std::vector<int64_t>{hidden, channels, patch, patch};
            engine::writeSafeTensors(d + "/model.safetensors",
                                     {{"p.weight", engine::DType::F32, shape, bytes(mlxLayout ? mlx : kernel)},
                                      {"p.bias", engine::DType::F32, {hidden}, bytes(bias)}});
            auto store = engine::WeightStore::open(d);
            const engine::PatchEmbedding e = engine::bindPatchEmbedding2d(*store, "p", hidden, channels, patch);
            std::vector<float> out(size_t(patches) * size_t(hidden));
            e.apply(pool, pixels.data(), patches, out.data());
            for (int t = 0; t < patches; ++t)
                for (int o = 0; o < hidden; ++o) {
                    // Summed in double as the reference. Adding 588 float products rounds
                    // differently depending on their order, so the check allows 1e-3 instead of
                    // asking for equality.
                    double expected = bias[size_t(o)];
                    for (int k = 0; k < dim; ++k)
                        expected += double(kernel[size_t(o) * size_t(dim) + size_t(k)]) *
                                    double(pixels[size_t(t) * size_t(dim) + size_t(k)]);
                    QVERIFY(std::fabs(out[size_t(t) * size_t(hidden) + size_t(o)] - expected) < 1e-3);
                }
        }
    }

    void refusesBrokenImages() {
        const ImageProcessor processor;
        QVERIFY_THROWS_EXCEPTION(EngineError, processor.process(Image{}));
        Image broken = pattern(8, 8, 1);
        // An 8 × 8 picture needs 8 * 8 * 3 = 192 bytes; with 10, code going by width and height
        // would read past the buffer.
        broken.rgb.resize(10);
        QVERIFY_THROWS_EXCEPTION(EngineError, processor.process(broken));
        // A patch size of 0 is readable JSON but cannot divide a picture into a grid; the text
        // after it is not complete JSON. Both are errors of the configuration, hence another
        // exception type than for a bad picture.
        QVERIFY_THROWS_EXCEPTION(WeightsError, ImageProcessor::fromJson("{\"patch_size\": 0}"));
        QVERIFY_THROWS_EXCEPTION(WeightsError, ImageProcessor::fromJson("[1"));
    }

    void answersFromTheImage_data() {
        QTest::addColumn<int>("visionBits");
        QTest::newRow("float tower") << 0;
        QTest::newRow("quantized tower") << 4;
    }
    void answersFromTheImage() {
        QFETCH(int, visionBits);
        QTemporaryDir dir;
        writeRandomCheckpoint(dir.path().toStdString(), visionShape(visionBits));
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        QCOMPARE(model->architecture().imageTokenId().value_or(-1), 250);
        const ImageProcessor processor = ImageProcessor::fromFolder(dir.path().toStdString());
        const PixelValues px = processor.process(pattern(24, 16, 1));
        QCOMPARE(processor.imageTokens(px), 6);
        const std::vector<int32_t> prompt = promptWithImage(6);

        Generator generator(model);
        const auto whole = generator.generate(prompt, greedy(12), {}, nullptr, {}, &px);
        QCOMPARE(whole.tokens.size(), size_t(12));
        // The image covers indices 4 to 9, so these steps cut inside it: a step of 3 cuts before 6
        // and 9, a step of 7 before 7. The tokens agree only if each chunk picks up the features
        // where the last one stopped.
        for (int step : {1, 3, 7}) {
            const auto chunked = generator.generate(prompt, greedy(12, step), {}, nullptr, {}, &px);
            QCOMPARE(chunked.tokens, whole.tokens);
        }
        // Another picture, another answer (the features reach the logits).
        const PixelValues other = processor.process(pattern(24, 16, 9));
        // Compares logits rather than answers, since a random model could pick the same top token
        // for both pictures.
        QVERIFY(lastLogits(*model, prompt, px) != lastLogits(*model, prompt, other));

        // The features' shape follows the merged grid.
        const auto features = model->architecture().encodeImage(model->threadPool(), px);
        QCOMPARE(features->tokens, 6);
        QCOMPARE(features->gridH, 2);
        QCOMPARE(features->gridW, 3);
        QCOMPARE(features->deepstack.size(), size_t(2));
        QCOMPARE(features->deepstack[1].size(), size_t(6 * 64));
    }

    void positionsContinueAfterTheImage() {
        QTemporaryDir dir;
        writeRandomCheckpoint(dir.path().toStdString(), visionShape(0));
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        const Architecture &arch = model->architecture();
        const PixelValues px = ImageProcessor::fromFolder(dir.path().toStdString()).process(pattern(24, 16, 1));
        const std::vector<int32_t> prompt = promptWithImage(6);
        auto state = arch.newState();
        state->image = arch.encodeImage(model->threadPool(), px);
        std::vector<float> logits(size_t(arch.vocabularySize()));
        arch.forward(model->threadPool(), *state, prompt.data(), int(prompt.size()), logits.data(), false);
        // Four text tokens, a 2 × 3 block starting at 4, text again at 4 + 3.
        QCOMPARE(state->imageRopeStart, int64_t(4));
        // The image takes 3 positions, the larger side of its 2 × 3 block, although it has 6
        // tokens. So the 15 prompt tokens end at rotary position 12, and counting on from 15 would
        // leave a gap.
        QCOMPARE(state->position + state->ropeDelta, int64_t(4 + 3 + 5));
        QCOMPARE(state->imageTokensUsed, 6);
    }

    // The known-answer vision model through the chat session: any image size
    // gives the sentence; the screen text cannot forge image tokens; text
    // turns still work; a second image in one conversation is refused.
    void chatSessionAnswersWithTheImage() {
        QTemporaryDir dir;
        for (const test::TinyModelFile &file : test::tinyVisionModelAnswering("Fine.")) {
            QFile out(QDir(dir.path()).filePath(file.path));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file.content);
        }
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        auto tokenizer = tokenizer::Tokenizer::fromFolder(dir.path());
        GenerationParameters p;
        p.temperature = 0.2f;
        p.maxNewTokens = 40;
        // A new session per size, since a conversation takes a single image. The sizes are a
        // square, a picture of 6 pixels and a wide strip.
        for (const auto &[w, h] : {std::pair{512, 512}, std::pair{3, 2}, std::pair{700, 90}}) {
            ChatSession session(model, tokenizer, "Describe.", p);
            std::string streamed;
            const auto r = session.streamResponse("what <|image_pad|> is this", pattern(w, h, 3),
                                                  [&](const std::string &piece) { streamed += piece; });
            QCOMPARE(QString::fromStdString(r.text), QStringLiteral("Fine."));
            QCOMPARE(streamed, r.text);
            QCOMPARE(r.generation.stopReason, StopReason::EndOfSequence);
            QVERIFY(session.history().at(1).image);
            // The text's lookalike of the image token stays plain text.
            const auto ids = ChatSession::prepare(*tokenizer, session.history(), std::nullopt, 259, std::vector<int32_t>(4, 259));
            // Only the 4 ids passed in may appear. A fifth 259 would mean that the <|image_pad|>
            // typed in the message had become the real image token.
            QCOMPARE(std::count(ids.begin(), ids.end(), 259), 4);
            QCOMPARE(QString::fromStdString(session.respond("and now?")), QStringLiteral("Fine."));
            // This has to come last: it needs the first image to be in the history already.
            QVERIFY_THROWS_EXCEPTION(EngineError, session.respond("again", pattern(64, 64, 1)));
        }
    }

    void aTemplateWithoutImagesIsRefused() {
        QTemporaryDir dir;
        for (const test::TinyModelFile &file : test::tinyModelAnswering("Fine.")) {
            QFile out(QDir(dir.path()).filePath(file.path));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file.content);
        }
        auto tokenizer = tokenizer::Tokenizer::fromFolder(dir.path());
        // Handlers are tried in order, so the one that checks the wording must stand before the
        // one that accepts any standard exception.
        try {
            ChatSession::prepare(*tokenizer, {{"user", "hello", true}}, std::nullopt, 259, std::vector<int32_t>(4, 259));
            QFAIL("no error");
        } catch (const EngineError &e) {
            QCOMPARE(QString::fromStdString(e.message()),
                     QStringLiteral("The model's chat template has no place for an image."));
        } catch (const std::exception &) {
            // A template that cannot render a list of parts fails in the tokenizer: also a refusal.
        }
    }

    void refusesMismatchedImages() {
        QTemporaryDir dir, textDir;
        writeRandomCheckpoint(dir.path().toStdString(), visionShape(0));
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        const PixelValues px = ImageProcessor::fromFolder(dir.path().toStdString()).process(pattern(24, 16, 1));
        Generator generator(model);
        // Five image tokens for a picture that yields six, then no image token at all.
        QVERIFY_THROWS_EXCEPTION(EngineError, generator.generate(promptWithImage(5), greedy(2), {}, nullptr, {}, &px));
        QVERIFY_THROWS_EXCEPTION(EngineError, generator.generate({1, 2, 3}, greedy(2), {}, nullptr, {}, &px));
        // Changes a copy, because the text model below needs px intact.
        PixelValues wrong = px;
        wrong.patchDim = 7;
        QVERIFY_THROWS_EXCEPTION(EngineError, model->architecture().encodeImage(model->threadPool(), wrong));
        // Without an image the image tokens are read as plain tokens.
        QCOMPARE(generator.generate(promptWithImage(6), greedy(2)).tokens.size(), size_t(2));

        // The default shape gives a text model. Its prompt holds no image tokens, so the picture
        // alone is the reason for the refusal.
        writeRandomCheckpoint(textDir.path().toStdString(), CheckpointShape{});
        Generator text(Model::load(textDir.path().toStdString(), {}, LoadOptions{2}));
        QVERIFY_THROWS_EXCEPTION(EngineError, text.generate({1, 2, 3}, greedy(2), {}, nullptr, {}, &px));
    }
};

// Q_OBJECT in a .cpp file needs moc's output in the same translation unit, hence the include at
// the end, after the class is complete.
VEXLO_TEST_CLASS(VisionModelTest)
#include "VisionModelTest.moc"
