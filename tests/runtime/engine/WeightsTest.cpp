// Weights: affine quantization round trips, safetensors validation (damaged and
// truncated files give clear errors, never a crash), shards, and the binding of
// a layer's tensors against the shape an architecture expects.

#include "TestSupport.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/models/RandomCheckpoint.h"
#include "runtime/engine/session/Model.h"
#include "runtime/engine/weights/Quantization.h"
#include "runtime/engine/weights/SafeTensors.h"
#include "runtime/tokenizer/FastJson.h"

#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

using namespace vexlo;
using namespace vexlo::engine;

namespace {

// Feeds weight files, sound and damaged, to the loading code and checks the values it returns or
// the wording of its error. fileBytes builds a safetensors file in memory, with an 8-byte length,
// the JSON header and zeroed data, and can state a wrong length on purpose. errorOf turns a thrown
// EngineError into its message, so a test can look for the part that names the cause. The folder
// tests write a checkpoint or shards, load them, then change the files and load again, so the
// order of their steps matters.
std::vector<uint8_t> fileBytes(const std::string &header, size_t dataBytes, bool fixLength = true,
                               uint64_t lengthOverride = 0) {
    std::vector<uint8_t> out(8);
    // lengthOverride counts only when fixLength is false; otherwise the header's true size is
    // written.
    const uint64_t n = fixLength ? header.size() : lengthOverride;
    // Lowest byte first, whatever the machine's own byte order: a length of 300, 0x12c, starts
    // with the bytes 0x2c and 0x01.
    for (int i = 0; i < 8; ++i)
        out[size_t(i)] = uint8_t(n >> (8 * i));
    out.insert(out.end(), header.begin(), header.end());
    out.resize(out.size() + dataBytes, 0);
    return out;
}

// An empty result means that fn returned normally. Exceptions other than EngineError pass through
// and fail the test, so a damaged file that ends in, say, std::bad_alloc does not count as a clear
// refusal.
std::string errorOf(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const EngineError &e) {
        return e.message();
    }
    return {};
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the caller loads it. An existing file is replaced, which lets a test rewrite its index or
// config.
void writeFile(const QString &path, const std::string &text) {
    std::ofstream(path.toStdString(), std::ios::binary) << text;
}

} // namespace

class WeightsTest : public QObject {
    Q_OBJECT

private slots:
    void quantizationRoundTrip_data() {
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("group");
        // The three group sizes divide the 256 columns of the test, so no row ends in a partial
        // group. With six widths this makes 18 rows.
        for (int bits : {2, 3, 4, 5, 6, 8})
            for (int group : {32, 64, 128})
                QTest::addRow("%d-bit/%d", bits, group) << bits << group;
    }

    void quantizationRoundTrip() {
        QFETCH(int, bits);
        QFETCH(int, group);
        const int rows = 5, cols = 256;
        // A fixed seed makes a failure repeat on the next run.
        std::mt19937 rng(7);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        std::vector<float> w(size_t(rows * cols));
        for (auto &x : w)
            x = dist(rng);
        const QuantizedData q = quantizeAffine(w.data(), rows, cols, bits, group);
        // Codes are packed without gaps: at 3 bits a row takes 256 * 3 / 32 = 24 words and five
        // rows take 120. With 256 columns a row fills whole words at every width tested.
        QCOMPARE(q.words.size(), size_t(rows * cols * bits / 32));
        const Matrix m = affineView(q, rows, cols, bits, group);
        std::vector<float> back(static_cast<size_t>(cols));
        for (int r = 0; r < rows; ++r) {
            dequantizeRow(m, r, back.data());
            for (int g = 0; g < cols / group; ++g) {
                // Scales are stored one per group, row after row: with groups of 64 a row has 4,
                // so row 2, group 1 is at 2 * 4 + 1 = 9.
                const float scale = bf16ToFloat(q.scales[size_t(r * (cols / group) + g)]);
                for (int j = g * group; j < (g + 1) * group; ++j) {
                    // Within half a step (plus the rounding of the bf16 bias).
                    QVERIFY2(std::fabs(back[size_t(j)] - w[size_t(r * cols + j)]) <= 0.5f * scale + 0.02f,
                             qPrintable(QStringLiteral("row %1 col %2: %3 vs %4").arg(r).arg(j).arg(back[size_t(j)]).arg(w[size_t(r * cols + j)])));
                }
            }
            // Quantizing the dequantized row again gives the same codes.
            const QuantizedData again = quantizeAffine(back.data(), 1, cols, bits, group);
            // A matrix of one row, which is why row 0 is read from it and not r.
            const Matrix m2 = affineView(again, 1, cols, bits, group);
            std::vector<float> twice(static_cast<size_t>(cols));
            dequantizeRow(m2, 0, twice.data());
            // The comparison is on values, not on codes. Scale and bias are worked out anew from
            // the dequantized row and rounded again, so a difference of up to 0.03 is allowed.
            for (int j = 0; j < cols; ++j)
                QVERIFY(std::fabs(twice[size_t(j)] - back[size_t(j)]) <= 0.03f);
        }
    }

    void codesAreALittleEndianBitStream() {
        // Codes 0..7 at 4 bits fill one word as 0x76543210; at 8 bits, 1,2,3,4 give 0x04030201.
        const uint32_t word4 = 0x76543210u;
        // Code j starts at bit j * bits, counted from the lowest bit: code 3 at 4 bits is
        // (0x76543210 >> 12) & 0xf = 3.
        for (int j = 0; j < 8; ++j)
            QCOMPARE(affineCode(&word4, 4, j), uint32_t(j));
        // The same index over zeroed words gives 0, so the 7 found below can only come from the
        // bits set there.
        const uint32_t words3[3] = {0x00000000u, 0x00000000u, 0x00000000u};
        QCOMPARE(affineCode(words3, 3, 10), 0u);
        // 3-bit code 10 starts at bit 30 and spans two words.
        const uint32_t spanning[2] = {0xc0000000u, 0x1u};
        // Bits 30 and 31 of the first word give the low part, 3, and bit 0 of the second word adds
        // 4. Reading the first word alone would give 3.
        QCOMPARE(affineCode(spanning, 3, 10), 7u);
        const uint32_t word8 = 0x04030201u;
        for (int j = 0; j < 4; ++j)
            QCOMPARE(affineCode(&word8, 8, j), uint32_t(j + 1));
    }

    void sixteenBitFloats() {
        // The list touches the edges of the half-float format: 65504 is its largest finite value,
        // 6.1035156e-05 its smallest normal one and 5.9604645e-08 its smallest subnormal.
        for (float f : {0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f, 3.14159f}) {
            QCOMPARE(f16ToFloat(floatToF16(f)), roundTo(DType::F16, f));
            // A half float keeps 11 significant bits, so rounding to the nearest errs by at most
            // 1/2048 of the value. The added 6e-8 is for subnormals, whose step no longer shrinks
            // with the value. bf16 keeps 8 bits, hence the wider 8e-3 on the next line.
            QVERIFY(std::fabs(f16ToFloat(floatToF16(f)) - f) <= std::fabs(f) * 1e-3f + 6e-8f);
            QVERIFY(std::fabs(bf16ToFloat(floatToBf16(f)) - f) <= std::fabs(f) * 8e-3f);
        }
        // bf16 is the upper half of a 32-bit float, and 1.0f is 0x3f800000.
        QCOMPARE(floatToBf16(1.0f), uint16_t(0x3f80));
        QCOMPARE(floatToF16(1.0f), uint16_t(0x3c00));
        // A value beyond 65504 becomes infinity and is not clamped to the largest finite one.
        QVERIFY(std::isinf(f16ToFloat(floatToF16(1e6f))));
    }

    // The expected column is a part of the error message; it is empty for the row that must load.
    void damagedFiles_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("dataBytes");
        QTest::addColumn<qint64>("lengthOverride"); // -1: the header's own length
        QTest::addColumn<QString>("expected");
        // 2 × 2 floats of 4 bytes take 16 bytes, which agrees with the offsets and with 16 bytes
        // of data. Some rows below keep this header and change the stated length or the amount of
        // data instead.
        const QByteArray good = R"({"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
        QTest::newRow("valid") << good << 16 << qint64(-1) << QString();
        QTest::newRow("header length past the end") << good << 16 << qint64(1 << 20) << "header length";
        QTest::newRow("header length zero") << good << 16 << qint64(0) << "header length";
        // Adding the 8 bytes of the length field to this number overflows a signed 64-bit integer,
        // so a bounds check built on that sum could let it through.
        QTest::newRow("header length huge") << good << 16 << qint64(0x7fffffffffffffffLL) << "header length";
        QTest::newRow("not json") << QByteArray("{\"a\": [1,") << 0 << qint64(-1) << "not valid JSON";
        QTest::newRow("not an object") << QByteArray("[1,2]") << 0 << qint64(-1) << "not a JSON object";
        QTest::newRow("truncated data") << good << 8 << qint64(-1) << "past the end";
        // The range is 4 bytes long, right for one float; only its place is wrong, past the 16
        // bytes of data.
        QTest::newRow("offset past the end")
            << QByteArray(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[100,104]}})") << 16 << qint64(-1)
            << "past the end";
        // 3 * 2 elements of 4 bytes need 24 bytes, and the offsets span 16.
        QTest::newRow("wrong size for shape")
            << QByteArray(R"({"a":{"dtype":"F32","shape":[3,2],"data_offsets":[0,16]}})") << 16 << qint64(-1)
            << "needs 24";
        // The reverse case: four elements of 2 bytes need 8, less than the 16 given, so a size
        // that is too large is refused as well.
        QTest::newRow("wrong size for dtype")
            << QByteArray(R"({"a":{"dtype":"BF16","shape":[2,2],"data_offsets":[0,16]}})") << 16 << qint64(-1)
            << "needs 8";
        QTest::newRow("unknown dtype")
            << QByteArray(R"({"a":{"dtype":"F8_E9","shape":[2],"data_offsets":[0,2]}})") << 16 << qint64(-1)
            << "unknown dtype F8_E9";
        QTest::newRow("negative dim")
            << QByteArray(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})") << 16 << qint64(-1)
            << "invalid shape";
        // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits. The overflow has to be noticed while
        // multiplying, as the wrapped size looks harmless.
        QTest::newRow("shape overflow")
            << QByteArray(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})") << 16
            << qint64(-1) << "too large";
        // Shape [0] needs no bytes, while 4 - 8 is negative, or huge as an unsigned number. The
        // order of the offsets therefore has a message of its own.
        QTest::newRow("reversed offsets")
            << QByteArray(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})") << 16 << qint64(-1)
            << "ends before it begins";
        // Either tensor is valid alone; together they both claim bytes 4 to 7.
        QTest::newRow("overlapping")
            << QByteArray(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})")
            << 16 << qint64(-1) << "overlap";
        QTest::newRow("missing offsets") << QByteArray(R"({"a":{"dtype":"F32","shape":[2]}})") << 16 << qint64(-1)
                                         << "lacks its dtype";
        // The difference is 4, the size of one float, so comparing sizes alone would accept these
        // offsets.
        QTest::newRow("fractional offset")
            << QByteArray(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0.5,4.5]}})") << 16 << qint64(-1)
            << "invalid data offsets";
    }

    void damagedFiles() {
        QFETCH(QByteArray, header);
        QFETCH(int, dataBytes);
        QFETCH(qint64, lengthOverride);
        QFETCH(QString, expected);
        // For -1 the cast gives a huge number, which fileBytes ignores because fixLength is then
        // true.
        const auto bytes = fileBytes(header.toStdString(), size_t(dataBytes), lengthOverride < 0, uint64_t(lengthOverride));
        const std::string error = errorOf([&] { SafeTensorsFile file(bytes.data(), bytes.size(), "model.safetensors"); });
        if (expected.isEmpty()) {
            QCOMPARE(QString::fromStdString(error), QString());
            // The object built inside the lambda is gone by now, so the file is opened again to
            // look at its tensor.
            SafeTensorsFile file(bytes.data(), bytes.size(), "model.safetensors");
            QCOMPARE(file.find("a")->elements(), int64_t(4));
            return;
        }
        // Two things are required of the message: the name of the damaged file, and on the next
        // line the cause.
        QVERIFY2(error.find("model.safetensors is damaged") != std::string::npos, error.c_str());
        QVERIFY2(error.find(expected.toStdString()) != std::string::npos, error.c_str());
    }

    void shortFiles() {
        // Sizes below the 8 bytes of the length field. For 0 the vector's data() may be null, so
        // the size has to be checked before a byte is read.
        for (size_t n : {size_t(0), size_t(3), size_t(7)}) {
            std::vector<uint8_t> bytes(n, 0x20);
            const std::string error = errorOf([&] { SafeTensorsFile file(bytes.data(), bytes.size(), "x.safetensors"); });
            QVERIFY2(error.find("shorter than its 8-byte header length") != std::string::npos, error.c_str());
        }
    }

    void truncatedModelFolderFailsToLoad() {
        QTemporaryDir dir;
        CheckpointShape shape;
        writeRandomCheckpoint(dir.path().toStdString(), shape);
        const std::string file = dir.path().toStdString() + "/model.safetensors";
        // Cutting the end leaves the header whole, so the header still describes tensors whose
        // data is no longer all there.
        std::filesystem::resize_file(file, std::filesystem::file_size(file) - 100);
        const std::string error = errorOf([&] { Model::load(dir.path().toStdString()); });
        QVERIFY2(error.find("is damaged") != std::string::npos && error.find("truncated") != std::string::npos,
                 error.c_str());
        // config.json stays in the folder, so the second load gets past it and fails on the
        // missing weights.
        std::filesystem::remove(file);
        QVERIFY(errorOf([&] { Model::load(dir.path().toStdString()); }).find("cannot be opened") != std::string::npos);
    }

    // A copy in huge pages holds the same bytes and is validated as the mapping is.
    void copiedFileMatchesTheMapping() {
        QTemporaryDir dir;
        CheckpointShape shape;
        writeRandomCheckpoint(dir.path().toStdString(), shape);
        const std::string file = dir.path().toStdString() + "/model.safetensors";
        SafeTensorsFile mapped(file, Residency::Mapped);
        SafeTensorsFile copied(file, Residency::HugePages);
        QVERIFY(!mapped.mapping()->isCopy());
        QVERIFY(copied.mapping()->isCopy());
        QCOMPARE(copied.tensors().size(), mapped.tensors().size());
        for (const auto &[name, t] : mapped.tensors()) {
            const Tensor *c = copied.find(name);
            // The differing data pointers show that the copy has memory of its own; the byte
            // comparison that follows would otherwise compare a tensor with itself.
            QVERIFY(c && c->bytes == t.bytes && c->data != t.data);
            QVERIFY2(std::memcmp(c->data, t.data, t.bytes) == 0, name.c_str());
        }
        // A small file is never copied unless asked.
        QVERIFY(!SafeTensorsFile(file, Residency::Automatic).mapping()->isCopy());
        // The first mapping is still open over the file being shortened. Its tensors must not be
        // read after this line: on Linux, touching a mapped page past the end of the file raises
        // SIGBUS.
        std::filesystem::resize_file(file, std::filesystem::file_size(file) - 100);
        const std::string error = errorOf([&] { SafeTensorsFile damaged(file, Residency::HugePages); });
        QVERIFY2(error.find("truncated") != std::string::npos, error.c_str());
    }

    void shardedFolder() {
        QTemporaryDir dir;
        const std::string d = dir.path().toStdString();
        auto floats = [](std::vector<float> v) {
            std::vector<uint8_t> b(v.size() * 4);
            std::memcpy(b.data(), v.data(), b.size());
            return b;
        };
        // Each shard holds one tensor, so reading both values back shows that the index led to the
        // right file.
        writeSafeTensors(d + "/model-00001-of-00002.safetensors", {{"a", DType::F32, {2}, floats({1, 2})}});
        writeSafeTensors(d + "/model-00002-of-00002.safetensors", {{"b", DType::F32, {1}, floats({3})}});
        writeFile(dir.filePath("model.safetensors.index.json"),
                  R"({"metadata":{},"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})");
        std::vector<double> progress;
        auto store = WeightStore::open(d, [&](double f) { progress.push_back(f); });
        QCOMPARE(loadVector(*store, "a", 2)[1], 2.0f);
        QCOMPARE(loadVector(*store, "b", 1)[0], 3.0f);
        // Progress is reported once per shard here and ends at exactly 1.
        QCOMPARE(progress.size(), size_t(2));
        QCOMPARE(progress.back(), 1.0);

        // A tensor the index places in a shard that lacks it.
        writeFile(dir.filePath("model.safetensors.index.json"),
                  R"({"weight_map":{"a":"model-00001-of-00002.safetensors","c":"model-00002-of-00002.safetensors"}})");
        QVERIFY(errorOf([&] { WeightStore::open(d); }).find("lacks the tensor “c”") != std::string::npos);
        // A shard outside the folder is never opened.
        writeFile(dir.filePath("model.safetensors.index.json"), R"({"weight_map":{"a":"../elsewhere.safetensors"}})");
        QVERIFY(errorOf([&] { WeightStore::open(d); }).find("not a file of the model folder") != std::string::npos);
        // An absolute path needs its own case: joining it to the folder with std::filesystem drops
        // the folder altogether, without any ".." to look for.
        writeFile(dir.filePath("model.safetensors.index.json"), R"({"weight_map":{"a":"/etc/passwd"}})");
        QVERIFY(errorOf([&] { WeightStore::open(d); }).find("not a file of the model folder") != std::string::npos);
    }

    void bindingChecksShapes() {
        QTemporaryDir dir;
        CheckpointShape shape; // 4-bit, groups of 32, hidden 64
        writeRandomCheckpoint(dir.path().toStdString(), shape);
        auto store = WeightStore::open(dir.path().toStdString());
        auto config = ModelConfig::read(dir.path().toStdString());
        // At 4 bits a row of 128 inputs takes 128 * 4 / 32 = 16 words. The two refusals below both
        // expect 32 words instead, one through 256 inputs and the other through 8 bits.
        const Matrix m = bindMatrix(*store, "model.layers.0.mlp.down_proj", 64, 128, config->quantization);
        QCOMPARE(int(m.kind), int(MatrixKind::Affine));
        QCOMPARE(m.bits, 4);
        QCOMPARE(m.groupSize, 32);
        // The wrong input size for the stored words.
        const std::string wrong =
            errorOf([&] { bindMatrix(*store, "model.layers.0.mlp.down_proj", 64, 256, config->quantization); });
        QVERIFY2(wrong.find("model.layers.0.mlp.down_proj.weight") != std::string::npos, wrong.c_str());
        // config.json saying 8 bits for a 4-bit layer.
        QuantizationConfig eight;
        eight.setDefault(QuantParams{8, 32});
        QVERIFY(!errorOf([&] { bindMatrix(*store, "model.layers.0.mlp.down_proj", 64, 128, eight); }).empty());
        // Layer 9 is not in the checkpoint; the message has to give the full tensor name, with the
        // .weight that the caller left out.
        QVERIFY(errorOf([&] { bindMatrix(*store, "model.layers.9.mlp.down_proj", 64, 128, eight); })
                    .find("has no tensor “model.layers.9.mlp.down_proj.weight”") != std::string::npos);
    }

    void quantizationConfig() {
        auto config = ModelConfig::parse(
            R"({"model_type":"smollm3","quantization":{"group_size":64,"bits":4,"lm_head":{"group_size":32,"bits":8},"model.layers.0.mlp.gate":false}})");
        // A module without an entry of its own gets the default of 4 bits, an entry replaces it,
        // and false means that the module is not quantized, so forModule returns nothing to
        // dereference.
        QCOMPARE(config->quantization.forModule("model.layers.1.mlp.up_proj")->bits, 4);
        QCOMPARE(config->quantization.forModule("lm_head")->bits, 8);
        QCOMPARE(config->quantization.forModule("lm_head")->groupSize, 32);
        QVERIFY(!config->quantization.forModule("model.layers.0.mlp.gate"));
        // A width or mode that cannot be handled is refused while the config is parsed, before any
        // weights are read.
        QVERIFY(errorOf([] { ModelConfig::parse(R"({"model_type":"x","quantization":{"group_size":64,"bits":7}})"); })
                    .find("7 bits") != std::string::npos);
        QVERIFY(errorOf([] { ModelConfig::parse(R"({"model_type":"x","quantization":{"group_size":32,"bits":4,"mode":"mxfp4"}})"); })
                    .find("mxfp4") != std::string::npos);
    }

    void rotaryBaseIsReadInTheLibrarysOrder_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<double>("theta");
        // LFM2 asks with its oldest key, "theta", as the fallback.
        QTest::newRow("nested only") << R"({"rope_parameters":{"rope_type":"default","rope_theta":5000000}})" << 5e6;
        QTest::newRow("flat only") << R"({"rope_theta":2000000.0})" << 2e6;
        QTest::newRow("both, nested wins") << R"({"rope_theta":1000000.0,"rope_parameters":{"rope_theta":3000000}})"
                                          << 3e6;
        // A nested block that lacks rope_theta does not end the search: the flat key is used,
        // giving 7 and not the default.
        QTest::newRow("nested without a base") << R"({"rope_theta":7.0,"rope_parameters":{"rope_type":"default"}})"
                                              << 7.0;
        QTest::newRow("oldest key") << R"({"theta":4000000.0})" << 4e6;
        QTest::newRow("none") << R"({})" << 1e6;
    }

    void rotaryBaseIsReadInTheLibrarysOrder() {
        QFETCH(QString, json);
        QFETCH(double, theta);
        QString document = json;
        // Puts the model type right after the opening brace. The comma is left out for {}, since
        // {"model_type":"lfm2",} would not be valid JSON.
        document.insert(1, QStringLiteral("\"model_type\":\"lfm2\"%1").arg(json == QStringLiteral("{}") ? "" : ","));
        auto config = ModelConfig::parse(document.toStdString());
        // The caller supplies the last resort: ropeTheta gets the value of "theta", or 1e6 when
        // that key is missing too, and returns it only if neither rope_theta is present.
        QCOMPARE(config->ropeTheta(config->number("theta", 1e6)), theta);
    }

    void unknownArchitectureIsNamed() {
        QTemporaryDir dir;
        // The folder holds no weights, so the message also shows that the model type is judged
        // before any are opened.
        writeFile(dir.filePath("config.json"), R"({"model_type":"mamba9"})");
        const std::string error = errorOf([&] { Model::load(dir.path().toStdString()); });
        QVERIFY2(error.find("The model type “mamba9” is not supported") != std::string::npos, error.c_str());
        // The message also lists a type that is supported, which tells the user what would work.
        QVERIFY2(error.find("smollm3") != std::string::npos, error.c_str());
        writeFile(dir.filePath("config.json"), R"({"hidden_size": 3})");
        QVERIFY(errorOf([&] { Model::load(dir.path().toStdString()); }).find("model_type") != std::string::npos);
        // A folder that does not exist is reported in the same way as one without a config.json.
        QVERIFY(errorOf([&] { Model::load(dir.filePath("nothing").toStdString()); }).find("no config.json") !=
                std::string::npos);
    }
};

VEXLO_TEST_CLASS(WeightsTest)
#include "WeightsTest.moc"
