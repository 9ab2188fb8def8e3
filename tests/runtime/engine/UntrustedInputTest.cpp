// Downloaded model files that push the readers' bounds end with a result or
// an EngineError that says what went wrong, never a crash: the inputs the
// fuzz targets found (fixtures/fuzz/<target>/, as scripts/fuzz writes them)
// and bounds combined by hand. A config.json is bound, as a model folder is
// loaded, to the weights of a tiny random SmolLM3 checkpoint.

#include "TestSupport.h"
#include "TinyModel.h"
#include "VisionTestImages.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/models/RandomCheckpoint.h"
#include "runtime/engine/session/ChatSession.h"
#include "runtime/engine/session/Lfm2VlInput.h"
#include "runtime/engine/session/SmolvlmInput.h"
#include "runtime/engine/weights/SafeTensors.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace vexlo;
using namespace vexlo::engine;

namespace {

// The image input of one of the vision models over a folder's image settings.
std::unique_ptr<VisionInput> imageInput(const QString &kind, const QByteArray &settings) {
    // Any kind not named here, such as "patch", falls through to the patch input at the end.
    // Errors in the settings may be thrown from here, so callers keep this call inside their try.
    if (kind == QLatin1String("lfm2_vl"))
        return std::make_unique<Lfm2VlImageInput>(Lfm2VlImageInput::fromJson(settings.toStdString()));
    // SmolVLM2's tower: 384-pixel pictures of 14-pixel patches, pixel shuffle 3.
    if (kind == QLatin1String("smolvlm"))
        return std::make_unique<SmolvlmInput>(SmolvlmInput::configFromJson(settings.toStdString(), 384, 14, 3));
    return std::make_unique<PatchVisionInput>(ImageProcessor::fromJson(settings.toStdString()));
}

// All the opening strings come first, then all the closing ones, so a count of 3 gives "[[[]]]":
// balanced nesting, not a list of pairs.
QByteArray repeated(const char *open, int count, const char *close) {
    return QByteArray(open).repeated(count) + QByteArray(close).repeated(count);
}

// An 8-byte little-endian length and the header.
QByteArray safeTensors(const QByteArray &header) {
    // No tensor bytes follow the header, so a tensor that claims a non-empty range of data points
    // past the end of the file.
    QByteArray out(8, '\0');
    const uint64_t length = uint64_t(header.size());
    std::memcpy(out.data(), &length, 8);
    return out + header;
}

} // namespace

class UntrustedInputTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared after the folder, so it is destroyed first and the weights are released before the
    // folder is removed.
    std::unique_ptr<WeightStore> m_weights;

    // The error's sentence, or an empty string when the input was accepted.
    QString run(const QString &kind, const QByteArray &input) {
        // Only EngineError becomes a sentence. Any other exception leaves this method and fails
        // the test, which is how a stray standard library error would show up.
        try {
            if (kind == QLatin1String("config")) {
                const auto config = ModelConfig::parse(input.toStdString(), m_dir.path().toStdString());
                // Parsing alone does not reach every bound: sizes that parse are also held against
                // the real weights, and building the architecture is where the two meet.
                const auto architecture = createArchitecture(*config, *m_weights);
                (void)architecture->vocabularySize();
            } else {
                const SafeTensorsFile file(reinterpret_cast<const uint8_t *>(input.constData()), uint64_t(input.size()),
                                           "model.safetensors");
                (void)file.tensors().size();
            }
            return {};
        } catch (const EngineError &e) {
            return e.description();
        }
    }

private slots:
    // Qt Test runs this once before the other slots, and skips them if it fails. The single-layer
    // checkpoint is written and opened here, then shared by every config row.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        CheckpointShape shape;
        shape.layers = 1;
        writeRandomCheckpoint(m_dir.path().toStdString(), shape);
        m_weights = WeightStore::open(m_dir.path().toStdString());
    }

    void endsWithAResultOrASentence_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("input");
        // The error's words; empty: either outcome, the error must have a sentence.
        QTest::addColumn<QString>("fragment");
        for (const QString &target : {QStringLiteral("model_config"), QStringLiteral("safetensors")}) {
            const QDir folder(test::fixturePath(QStringLiteral("fixtures/fuzz/") + target));
            // Each file in the folder becomes a row named after it, so a newly found input is
            // covered by dropping it in. These rows carry no fragment, because either outcome is
            // accepted.
            for (const QString &name : folder.entryList(QDir::Files, QDir::Name))
                QTest::newRow(qPrintable(target + QLatin1Char('/') + name))
                    << (target == QLatin1String("model_config") ? "config" : "safetensors")
                    << test::readFile(folder.filePath(name)) << QString();
        }
        // A parser that recurses once per bracket could run out of stack at this depth; the row
        // expects an ordinary error instead.
        QTest::newRow("100000 nested brackets in config.json")
            << "config" << "{\"model_type\": \"smollm3\", \"x\": " + repeated("[", 100000, "]") + "}" << "damaged";
        // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold. The
        // other values are far too large, negative or zero, so converting without a range check
        // would go wrong in different ways.
        QTest::newRow("sizes beyond any model")
            << "config"
            << QByteArray(R"({"model_type": "smollm3", "hidden_size": 1e30, "num_hidden_layers": 18446744073709551616,
                             "vocab_size": -1, "num_attention_heads": 0, "intermediate_size": 1e300})")
            << "config.json";
        QTest::newRow("quantization beyond any model")
            << "config"
            << QByteArray(R"({"model_type": "smollm3", "quantization": {"bits": 1e30, "group_size": -64}})") << QString();
        QTest::newRow("100000 nested brackets in a safetensors header")
            << "safetensors" << safeTensors("{\"w\": " + repeated("[", 100000, "]") + "}") << QString();
        QTest::newRow("offsets beyond 64 bits")
            << "safetensors"
            << safeTensors(R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [0, 1e30]}})") << QString();
        // 4294967296 is 2^32, so the first two dimensions multiply to 2^64, which wraps to 0 in 64
        // bits and stays 0 after the factor 4. An unchecked product would then agree with the
        // empty data range.
        QTest::newRow("shape whose size overflows")
            << "safetensors"
            << safeTensors(R"({"w": {"dtype": "F32", "shape": [4294967296, 4294967296, 4], "data_offsets": [0, 0]}})")
            << QString();
    }

    // A model folder's image settings bound the picture the vision tower is
    // given: beyond the bounds the folder is refused, naming the setting,
    // before anything of the picture's size is allocated.
    void imageSettingsAreBounded_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("fragment"); // empty: the picture is processed
        // Both prefixes leave the JSON object open; each row appends its own size limits and the
        // closing brace.
        const QByteArray qwen3 = R"({"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2, )";
        const QByteArray qwen25 = R"({"patch_size": 14, "temporal_patch_size": 2, "merge_size": 2, )";
        QTest::newRow("Qwen3-VL: a damaged download's edges, 64 × 48")
            << "patch" << qwen3 + R"("size": {"shortest_edge": 100000000, "longest_edge": 200000000}})" << 64 << 48
            << "size.longest_edge to 200000000";
        // The maximum is the same as in the published rows below, so what is refused here is the
        // minimum lying above it.
        QTest::newRow("Qwen3-VL: a minimum above the published maximum")
            << "patch" << qwen3 + R"("size": {"shortest_edge": 100000000, "longest_edge": 16777216}})" << 64 << 48
            << "size.shortest_edge (100000000) above size.longest_edge";
        // Written as 1e12 but expected in the message as a plain integer, so the sentence shows
        // the value in full.
        QTest::newRow("Qwen 2.5 VL: max_pixels beyond the bound")
            << "patch" << qwen25 + R"("min_pixels": 3136, "max_pixels": 1e12})" << 64 << 48
            << "max_pixels to 1000000000000";
        // The smallest picture, two extreme aspect ratios and a large ordinary one. Each size runs
        // through all four published settings and has to be processed without an error.
        for (const auto &[w, h] : {std::pair{1, 1}, std::pair{1, 4000}, std::pair{16383, 2}, std::pair{3840, 2160}}) {
            const QString size = QStringLiteral(", %1 × %2").arg(w).arg(h);
            QTest::newRow(qPrintable(QStringLiteral("Qwen3-VL published") + size))
                << "patch" << qwen3 + R"("size": {"shortest_edge": 65536, "longest_edge": 16777216}})" << w << h
                << QString();
            QTest::newRow(qPrintable(QStringLiteral("Qwen 2.5 VL published") + size))
                << "patch" << qwen25 + R"("min_pixels": 3136, "max_pixels": 12845056})" << w << h << QString();
            QTest::newRow(qPrintable(QStringLiteral("LFM2.5-VL published") + size))
                << "lfm2_vl" << QByteArray(R"({"min_image_tokens": 64, "max_image_tokens": 256})") << w << h
                << QString();
            QTest::newRow(qPrintable(QStringLiteral("SmolVLM2 published") + size))
                << "smolvlm" << QByteArray(R"({"size": {"longest_edge": 1536}, "max_image_size": {"longest_edge": 384}})")
                << w << h << QString();
        }
        QTest::newRow("LFM2.5-VL: max_image_tokens beyond the bound")
            << "lfm2_vl" << QByteArray(R"({"max_image_tokens": 60000})") << 64 << 48 << "max_image_tokens to 60000";
        QTest::newRow("SmolVLM2: tiles beyond the bound")
            << "smolvlm" << QByteArray(R"({"size": {"longest_edge": 4096}})") << 64 << 48
            << "size.longest_edge to 4096";
        // Without the resize, the longest edge no longer limits the picture: 4000 pixels are more
        // than ten 384-pixel tiles a side, so the patch count has to be bounded by itself.
        QTest::newRow("SmolVLM2 without the resize: a picture of too many tiles")
            << "smolvlm" << QByteArray(R"({"do_resize": false})") << 4000 << 4000 << "patches";
    }

    void imageSettingsAreBounded() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, settings);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, fragment);
        // Building the input and processing the picture share one try, since a refusal may come
        // from either.
        try {
            const auto input = imageInput(kind, settings);
            const PixelValues pixels = input->process(test::pattern(width, height, 1));
            QVERIFY2(fragment.isEmpty(), "the settings were accepted");
            QVERIFY(pixels.patches() > 0 && pixels.patches() <= kMaxImagePatches);
            // Image tokens: patches merged 2 × 2, or SmolVLM's shuffled 3 × 3.
            const int merged = kind == QLatin1String("smolvlm") ? 9 : 4;
            // largestImage() is the figure the settings promise before any picture is seen, so no
            // accepted picture may need more tokens. For example, a 384-pixel picture of 14-pixel
            // patches has 27 × 27 = 729 patches, and 729 / 9 = 81 tokens.
            QVERIFY(pixels.patches() / merged <= input->largestImage().tokens);
        } catch (const EngineError &e) {
            // A row without a fragment fails on any error, and a row with one needs its words in
            // the message; being refused for another reason does not count.
            QVERIFY2(!fragment.isEmpty() && e.description().contains(fragment), qPrintable(e.description()));
        }
    }

    // The largest picture a folder's settings allow must leave room in the
    // model's context; the tiny model's context is 8192 tokens.
    void imageTokensBeyondTheContextAreRefused() {
        QTemporaryDir dir;
        test::writeFiles(dir.path(), test::tinyVisionModelAnswering("Fine."));
        // Written after the model's own files, so these settings are the ones in force. 16777216
        // pixels over 16 × 16 patches are 65536 patches, and merged 2 × 2 they give the 16384
        // image tokens expected below.
        test::writeFiles(dir.path(), {{QStringLiteral("preprocessor_config.json"),
                                       R"({"patch_size": 16, "merge_size": 2, "size": {"longest_edge": 16777216}})"}});
        auto model = Model::load(dir.path().toStdString(), {}, LoadOptions{1});
        ChatSession session(model, tokenizer::Tokenizer::fromFolder(dir.path()));
        try {
            // The picture is only 64 × 48, so the refusal has to come from the largest size the
            // settings allow, not from this picture's own tokens.
            session.respond("what <|image_pad|> is this", test::pattern(64, 48, 1));
            QFAIL("the settings were accepted");
        } catch (const WeightsError &e) {
            QVERIFY2(e.description().contains(QStringLiteral("size.longest_edge")) &&
                         e.description().contains(QStringLiteral("16384 image tokens")),
                     qPrintable(e.description()));
        }
    }

    void endsWithAResultOrASentence() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, input);
        QFETCH(QString, fragment);
        const QString error = run(kind, input);
        // An accepted input gives an empty error, which contains no fragment, so rows with a
        // fragment also require that the input was refused.
        if (!fragment.isEmpty())
            QVERIFY2(error.contains(fragment), qPrintable(QStringLiteral("error: “%1”").arg(error)));
        // Rows without a fragment pass when accepted, but an error must be longer than 10
        // characters, so a blank or one-word message fails.
        if (!error.isEmpty())
            QVERIFY2(error.trimmed().size() > 10, qPrintable(error));
    }
};

VEXLO_TEST_CLASS(UntrustedInputTest)
#include "UntrustedInputTest.moc"
