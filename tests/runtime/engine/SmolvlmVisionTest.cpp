// The tiled vision-language path (smolvlm): where the image input puts an
// image (resizes, rows and columns of tiles), the tiles and the global view it
// cuts, the prompt tokens around each picture, the refusals, and the
// known-answer model drafting from an image through the chat session with the
// real model's chat template. The numbers themselves are checked against the
// PyTorch reference (reference/compare.py).

#include "TestSupport.h"
#include "TinyModel.h"
#include "VisionTestImages.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/session/ChatSession.h"
#include "runtime/engine/session/Model.h"
#include "runtime/engine/session/SmolvlmInput.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace vexlo;
using namespace vexlo::engine;
using vexlo::test::pattern;
using vexlo::test::writeFiles;

namespace {

// The real model's settings: 384-pixel tiles of 14-pixel patches folded 3 × 3,
// images resized to a longest edge of 1536.
SmolvlmInputConfig realConfig() { return SmolvlmInputConfig{}; }

// A small one: 4-pixel tiles of 2-pixel patches, kept as they are, longest edge 8.
SmolvlmInputConfig smallConfig(int tile = 4) {
    SmolvlmInputConfig c;
    c.longestEdge = 8;
    c.tile = tile;
    c.patch = 2;
    c.scaleFactor = 1;
    c.mean[0] = c.mean[1] = c.mean[2] = 0.0f;
    c.std[0] = c.std[1] = c.std[2] = 1.0f;
    c.rescale = 1.0f;
    return c;
}

} // namespace

class SmolvlmVisionTest : public QObject {
    Q_OBJECT

private slots:
    void layout_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("split");
        QTest::addColumn<int>("resizedWidth");
        QTest::addColumn<int>("resizedHeight");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("cols");
        QTest::newRow("the captured 512 × 512") << 512 << 512 << true << 1536 << 1536 << 4 << 4;
        QTest::newRow("wide") << 512 << 256 << true << 1536 << 768 << 2 << 4;
        QTest::newRow("tall") << 300 << 600 << true << 768 << 1536 << 4 << 2;
        QTest::newRow("small, enlarged") << 100 << 100 << true << 1536 << 1536 << 4 << 4;
        QTest::newRow("a thin strip: one row") << 2000 << 10 << true << 1536 << 384 << 1 << 4;
        QTest::newRow("odd side rounded up to even") << 1000 << 333 << true << 1536 << 768 << 2 << 4;
        QTest::newRow("no splitting: the global view alone") << 512 << 512 << false << 1536 << 1536 << 0 << 0;
    }

    void layout() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, split);
        QFETCH(int, resizedWidth);
        QFETCH(int, resizedHeight);
        QFETCH(int, rows);
        QFETCH(int, cols);
        SmolvlmInputConfig c = realConfig();
        c.split = split;
        const SmolvlmLayout l = SmolvlmInput(c).layout(width, height);
        QCOMPARE(l.width, resizedWidth);
        QCOMPARE(l.height, resizedHeight);
        QCOMPARE(l.rows, rows);
        QCOMPARE(l.cols, cols);
        QCOMPARE(c.tokensPerPicture(), 81);
        QVERIFY_THROWS_EXCEPTION(EngineError, SmolvlmInput(c).layout(0, height));
    }

    // An 8 × 4 image in 4-pixel tiles: two tiles side by side, then the whole
    // image squeezed into one tile; each picture in 2-pixel patches, row by
    // row, a patch channel by channel.
    void cutsTilesThenTheGlobalView() {
        const Image image = pattern(8, 4, 1);
        const PixelValues px = SmolvlmInput(smallConfig()).process(image);
        QCOMPARE(px.pictures, 3);
        QCOMPARE(px.tileRows, 1);
        QCOMPARE(px.tileCols, 2);
        QCOMPARE(px.gridH, 2);
        QCOMPARE(px.gridW, 2);
        QCOMPARE(px.patchDim, 12);
        QCOMPARE(px.values.size(), size_t(3 * 4 * 12));
        const auto pixel = [&](const Image &from, int x, int y, int c) {
            return float(from.rgb[(size_t(y) * size_t(from.width) + size_t(x)) * 3 + size_t(c)]);
        };
        const Image global = resizeFiltered(image, 4, 4);
        for (int picture = 0; picture < 3; ++picture)
            for (int patch = 0; patch < 4; ++patch)
                for (int c = 0; c < 3; ++c)
                    for (int y = 0; y < 2; ++y)
                        for (int x = 0; x < 2; ++x) {
                            const int px0 = (patch % 2) * 2 + x, py0 = (patch / 2) * 2 + y;
                            const float want =
                                picture < 2 ? pixel(image, picture * 4 + px0, py0, c) : pixel(global, px0, py0, c);
                            const size_t at =
                                ((size_t(picture) * 4 + size_t(patch)) * 3 + size_t(c)) * 4 + size_t(y) * 2 + size_t(x);
                            QCOMPARE(px.values[at], want);
                        }
    }

    // A tile that patches do not fill (5 pixels, patches of 2): its last row
    // and column are left out, as the tower's convolution leaves them.
    void leavesTheTileRemainderOut() {
        SmolvlmInputConfig c = smallConfig(5);
        c.resize = false;
        c.split = false;
        const Image image = pattern(5, 5, 2);
        const PixelValues px = SmolvlmInput(c).process(image);
        QCOMPARE(px.pictures, 1);
        QCOMPARE(px.gridH, 2);
        QCOMPARE(px.values.size(), size_t(4 * 12));
        // The last patch's last value: pixel (3, 3), blue.
        QCOMPARE(px.values.back(), float(image.rgb[(3 * 5 + 3) * 3 + 2]));
    }

    // A reduction weighs every source pixel it covers (a triangle twice as
    // wide, renormalized inside the image); an enlargement of one pixel keeps it.
    void resizesWithAFilter() {
        Image stripes;
        stripes.width = 4;
        stripes.height = 1;
        stripes.rgb = {0, 0, 0, 200, 200, 200, 0, 0, 0, 200, 200, 200};
        const Image half = resizeFiltered(stripes, 2, 1);
        // Weights 0.75, 0.75, 0.25 of 1.75, then 0.25, 0.75, 0.75.
        QCOMPARE(half.rgb, (std::vector<uint8_t>{86, 86, 86, 114, 114, 114}));
        Image dot;
        dot.width = dot.height = 1;
        dot.rgb = {10, 20, 30};
        const Image big = resizeFiltered(dot, 3, 2);
        for (size_t i = 0; i < big.rgb.size(); ++i)
            QCOMPARE(int(big.rgb[i]), int(dot.rgb[i % 3]));
    }

    void promptWrapsEachPicture_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("cols");
        QTest::newRow("2 × 2 tiles") << 512 << 512 << 2 << 2;
        QTest::newRow("one row of two") << 64 << 20 << 1 << 2;
        QTest::newRow("tall") << 20 << 64 << 2 << 1;
    }

    void promptWrapsEachPicture() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, rows);
        QFETCH(int, cols);
        QTemporaryDir dir;
        writeFiles(dir.path(), test::tinySmolvlmModelAnswering("Fine."));
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        auto tokenizer = tokenizer::Tokenizer::fromFolder(dir.path());
        const Architecture &arch = model->architecture();
        const auto input = arch.visionInput(dir.path().toStdString());
        const PixelValues px = input->process(pattern(width, height, 3));
        QCOMPARE(px.tileRows, rows);
        QCOMPARE(px.tileCols, cols);
        const std::vector<int32_t> prompt = input->imagePrompt(px, *tokenizer, 259);
        // <fake_token_around_image> 258, <image> 259, <global-img> 260,
        // <row_r_col_c> 261 + (r - 1) · 4 + (c - 1); a line break is byte 10.
        std::vector<int32_t> want;
        for (int r = 1; r <= rows; ++r) {
            for (int c = 1; c <= cols; ++c) {
                want.insert(want.end(), {258, 261 + (r - 1) * 4 + (c - 1), 259, 259, 259, 259});
            }
            want.push_back(10);
        }
        want.insert(want.end(), {10, 258, 260, 259, 259, 259, 259, 258});
        QCOMPARE(prompt, want);
        const auto features = arch.encodeImage(model->threadPool(), px);
        QCOMPARE(int(std::count(prompt.begin(), prompt.end(), 259)), features->tokens);
    }

    void refusals() {
        QTemporaryDir dir, other;
        writeFiles(dir.path(), test::tinySmolvlmModelAnswering("Fine."));
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        const Architecture &arch = model->architecture();
        const auto input = arch.visionInput(dir.path().toStdString());
        const PixelValues px = input->process(pattern(40, 40, 1));
        // A tokenizer without the markers: the sentence names the first one missing.
        writeFiles(other.path(), test::tinyVisionModelAnswering("Fine."));
        auto plain = tokenizer::Tokenizer::fromFolder(other.path());
        try {
            input->imagePrompt(px, *plain, 259);
            QFAIL("no error");
        } catch (const EngineError &e) {
            QVERIFY2(e.message().find("<fake_token_around_image>") != std::string::npos, e.message().c_str());
        }
        // Pixel values the tower cannot read.
        PixelValues wrong = px;
        wrong.gridH += 1;
        QVERIFY_THROWS_EXCEPTION(EngineError, arch.encodeImage(model->threadPool(), wrong));
        wrong = px;
        wrong.values.pop_back();
        QVERIFY_THROWS_EXCEPTION(EngineError, arch.encodeImage(model->threadPool(), wrong));
        QVERIFY_THROWS_EXCEPTION(EngineError, input->process(Image{}));
        // Tiles of another size than the tower's pictures.
        QFile pre(QDir(dir.path()).filePath("preprocessor_config.json"));
        QVERIFY(pre.open(QIODevice::WriteOnly | QIODevice::Truncate));
        pre.write(R"({"size": {"longest_edge": 64}, "max_image_size": {"longest_edge": 30}})");
        pre.close();
        QVERIFY_THROWS_EXCEPTION(WeightsError, arch.visionInput(dir.path().toStdString()));
    }

    // The known-answer model through the chat session with the real model's
    // chat template: any image size gives the sentence, and a text turn after
    // it still works.
    void chatSessionAnswersWithTheImage() {
        QTemporaryDir dir;
        writeFiles(dir.path(), test::tinySmolvlmModelAnswering("Fine."));
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        auto tokenizer = tokenizer::Tokenizer::fromFolder(dir.path());
        GenerationParameters p;
        p.temperature = 0.2f;
        p.maxNewTokens = 40;
        for (const auto &[w, h] : {std::pair{512, 512}, std::pair{3, 2}, std::pair{700, 90}}) {
            ChatSession session(model, tokenizer, "Describe.", p);
            const auto r = session.streamResponse("what is this", pattern(w, h, 3), [](const std::string &) {});
            QCOMPARE(QString::fromStdString(r.text), QStringLiteral("Fine."));
            QCOMPARE(r.generation.stopReason, StopReason::EndOfSequence);
            QCOMPARE(QString::fromStdString(session.respond("and now?")), QStringLiteral("Fine."));
        }
        // The template's one image placeholder becomes the pictures' tokens
        // with their markers; the turns' text stays.
        const auto input = model->architecture().visionInput(dir.path().toStdString());
        const PixelValues px = input->process(pattern(512, 512, 1));
        const std::vector<int32_t> image = input->imagePrompt(px, *tokenizer, 259);
        const std::vector<int32_t> ids = ChatSession::prepare(
            *tokenizer, {{"system", "Describe.", false}, {"user", "what is this", true}}, std::nullopt, 259, image);
        QCOMPARE(std::count(ids.begin(), ids.end(), 259), std::ptrdiff_t(4 * px.pictures));
        QCOMPARE(std::search(ids.begin(), ids.end(), image.begin(), image.end()) == ids.end(), false);
        const QString text = tokenizer->decode(ids);
        QVERIFY(text.contains(QStringLiteral("what is this<end_of_utterance>\nAssistant:")));
        // The model's own template writes a turn's text only from a list of
        // parts: the system prompt must reach it as one.
        QVERIFY(text.contains(QStringLiteral("Describe.")));
    }
};

VEXLO_TEST_CLASS(SmolvlmVisionTest)
#include "SmolvlmVisionTest.moc"
