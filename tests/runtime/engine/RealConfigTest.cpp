// The catalogue's text models at their real sizes, without their weights: each
// fixture's config.json (fixtures/<model>/, see SOURCES.md) beside a sparse
// model.safetensors whose header lists the tensors the MLX conversion holds
// (fixtures/<model>/tensors.txt, written by reference/layout.py) and whose data
// is a hole. The engine reads the config, validates the header and binds every
// tensor as it would for the real download; nothing is computed.
//
// Checked: the right architecture binds with the real shapes; it reads nearly
// every byte for a token (no layer left out); and leaving out any tensor of the
// first layers or the top level, or giving one a wrong shape, is an error that
// names it.

#include "TestSupport.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vexlo::engine;

namespace {

struct Entry {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
};

QString fixtureFolder(const QString &model) {
    return QStringLiteral(VEXLO_TEST_SOURCE_DIR "/fixtures/") + model;
}

std::vector<Entry> readLayout(const QString &model) {
    QFile f(fixtureFolder(model) + QStringLiteral("/tensors.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    std::vector<Entry> out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() != 3)
            continue;
        Entry e{parts[0].toStdString(), parts[1].toStdString(), {}};
        for (const QByteArray &d : parts[2].split(','))
            e.shape.push_back(d.toLongLong());
        out.push_back(std::move(e));
    }
    return out;
}

int64_t elementSize(const std::string &dtype) { return dtype == "BF16" || dtype == "F16" ? 2 : 4; }

void copyConfig(const QString &folder, const QString &model) {
    QVERIFY(QFile::copy(fixtureFolder(model) + QStringLiteral("/config.json"), folder + QStringLiteral("/config.json")));
}

// A model.safetensors of entries whose data is a hole.
void writeSparseModel(const QString &folder, const std::vector<Entry> &entries) {
    std::string header = "{";
    int64_t offset = 0;
    for (const Entry &e : entries) {
        int64_t count = 1;
        std::string shape;
        for (int64_t d : e.shape) {
            count *= d;
            shape += (shape.empty() ? "" : ",") + std::to_string(d);
        }
        const int64_t bytes = count * elementSize(e.dtype);
        if (header.size() > 1)
            header += ",";
        header += "\"" + e.name + "\":{\"dtype\":\"" + e.dtype + "\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                  std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
        offset += bytes;
    }
    header += ",\"__metadata__\":{\"format\":\"mlx\"}}";
    while (header.size() % 8)
        header += ' ';
    const uint64_t length = header.size();
    std::string file(8, '\0');
    for (int i = 0; i < 8; ++i)
        file[size_t(i)] = char((length >> (8 * i)) & 0xff);
    file += header;
    const std::string path = (folder + QStringLiteral("/model.safetensors")).toStdString();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    const bool written = ::write(fd, file.data(), file.size()) == ssize_t(file.size()) &&
                         ::ftruncate(fd, off_t(file.size()) + off_t(offset)) == 0; // the data: a hole
    ::close(fd);
    QVERIFY(written);
}

struct Bound {
    std::unique_ptr<ModelConfig> config;
    std::unique_ptr<WeightStore> weights;
    std::unique_ptr<Architecture> architecture;
};

Bound bind(const QString &folder) {
    Bound b;
    b.config = ModelConfig::read(folder.toStdString());
    b.weights = WeightStore::open(folder.toStdString());
    b.architecture = createArchitecture(*b.config, *b.weights);
    return b;
}

// What loading reports, or "" when it succeeds.
std::string bindError(const QString &folder) {
    try {
        bind(folder);
        return {};
    } catch (const EngineError &e) {
        return e.message().empty() ? std::string("(empty message)") : e.message();
    }
}

bool probed(const std::string &name, bool firstLayerOnly) {
    // A quantized module's scales and biases are checked with its weight
    // (bindMatrix reads the three together); probing the weight is enough.
    const auto endsWith = [&](const char *suffix) {
        const std::string s(suffix);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (endsWith(".scales") || endsWith(".biases"))
        return false;
    // The first layers hold every kind of layer of these models (Qwen3.5's
    // first full-attention layer is the fourth, LFM2's the third); the rest
    // repeat them. A vision tower's blocks and mergers are bound by the same
    // few helpers: one tensor of each kind stands for the rest (every bind
    // of a tower reads its small vectors, slow on a file of holes).
    if (name.rfind("vision_tower.", 0) == 0) {
        for (const char *kind : {"patch_embed.proj.weight", "patch_embed.proj.bias", "pos_embed.weight",
                                 "blocks.0.norm1.bias", "blocks.0.attn.qkv.weight", "blocks.0.attn.qkv.bias",
                                 "blocks.0.mlp.linear_fc2.weight", "merger.linear_fc1.weight",
                                 "deepstack_merger_list.0.norm.weight", "blocks.0.norm1.weight",
                                 "blocks.0.mlp.gate_proj.weight", "blocks.0.mlp.down_proj.weight",
                                 "blocks.0.mlp.down_proj.bias", "merger.ln_q.weight", "merger.mlp.0.weight",
                                 "merger.mlp.2.bias", "embeddings.patch_embedding.weight",
                                 "embeddings.position_embedding.weight", "encoder.layers.0.layer_norm1.bias",
                                 "encoder.layers.0.self_attn.k_proj.weight", "encoder.layers.0.mlp.fc2.bias",
                                 "post_layernorm.weight"})
            if (name == std::string("vision_tower.") + kind)
                return true;
        return false;
    }
    for (const char *layer : {"layers.0.", "layers.2.", "layers.3."})
        if (name.find(layer) != std::string::npos)
            return !firstLayerOnly || std::string(layer) == "layers.0.";
    return name.find("layers.") == std::string::npos;
}

} // namespace

class RealConfigTest : public QObject {
    Q_OBJECT

private slots:
    void bindsRealShapes_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("modelType");
        QTest::addColumn<int>("vocabulary");
        QTest::addColumn<int>("context");
        // The share of the file one decoded token reads: all of it for a text
        // model; a vision model's tower runs once per image instead.
        QTest::addColumn<double>("tokenShare");
        QTest::newRow("Qwen3.5 2B") << "Qwen3.5-2B-MLX-4bit" << "qwen3_5" << 248320 << 262144 << 1.0;
        QTest::newRow("SmolLM3 3B") << "SmolLM3-3B-4bit" << "smollm3" << 128256 << 65536 << 1.0;
        QTest::newRow("LFM2.5 1.2B") << "LFM2.5-1.2B-Instruct-4bit" << "lfm2" << 65536 << 128000 << 1.0;
        QTest::newRow("Gemma 3 1B") << "gemma-3-1b-it-qat-4bit" << "gemma3_text" << 262144 << 32768 << 1.0;
        QTest::newRow("Qwen3-VL 2B") << "Qwen3-VL-2B-Instruct-4bit" << "qwen3_vl" << 151936 << 262144 << 0.54;
        QTest::newRow("SmolVLM2 2.2B") << "SmolVLM2-2.2B-Instruct-mlx" << "smolvlm" << 49280 << 8192 << 0.76;
        QTest::newRow("Qwen2.5-VL 3B") << "Qwen2.5-VL-3B-Instruct-4bit" << "qwen2_5_vl" << 151936 << 128000 << 0.56;
        QTest::newRow("LFM2.5-VL 1.6B") << "LFM2.5-VL-1.6B-4bit" << "lfm2_vl" << 65536 << 128000 << 0.54;
    }

    void bindsRealShapes() {
        QFETCH(QString, model);
        QFETCH(QString, modelType);
        QFETCH(int, vocabulary);
        QFETCH(int, context);
        QFETCH(double, tokenShare);
        if (!findArchitecture(modelType.toStdString()))
            QFAIL(qPrintable(QStringLiteral("the %1 architecture is not registered").arg(modelType)));
        const std::vector<Entry> entries = readLayout(model);
        QVERIFY2(!entries.empty(), "fixture tensors.txt missing");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        copyConfig(dir.path(), model);
        writeSparseModel(dir.path(), entries);

        Bound b;
        try {
            b = bind(dir.path());
        } catch (const EngineError &e) {
            QFAIL(e.message().c_str());
        }
        QCOMPARE(QString::fromStdString(b.config->modelType), modelType);
        QCOMPARE(b.architecture->vocabularySize(), vocabulary);
        QCOMPARE(b.architecture->contextLength(), context);
        // A token reads every layer's weights and the head (the embedding
        // when tied): close to all of the file.
        const double ratio = double(b.architecture->weightBytesPerToken()) / double(b.weights->totalBytes());
        QVERIFY2(ratio > tokenShare - 0.1 && ratio < tokenShare + 0.1, qPrintable(QString::number(ratio)));
    }

    // Some exports spell model_type with hyphens ("lfm2-vl"), at the top level
    // and in the nested configs; the model libraries read them as underscores.
    void readsModelTypesWithHyphens() {
        for (const std::string &name : architectureNames()) {
            std::string hyphenated = name;
            std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
            const auto config = ModelConfig::parse("{\"model_type\": \"" + hyphenated + "\"}");
            QCOMPARE(config->modelType, name);
            QVERIFY(findArchitecture(config->modelType));
        }

        QFile published(fixtureFolder(QStringLiteral("LFM2.5-VL-1.6B-4bit")) + QStringLiteral("/config.json"));
        QVERIFY(published.open(QIODevice::ReadOnly));
        QByteArray config = published.readAll();
        for (const char *type : {"\"lfm2_vl\"", "\"siglip2_vision_model\""})
            QVERIFY(config.contains(type));
        config.replace("\"lfm2_vl\"", "\"lfm2-vl\"").replace("\"siglip2_vision_model\"", "\"siglip2-vision-model\"");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("config.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config);
        file.close();
        writeSparseModel(dir.path(), readLayout(QStringLiteral("LFM2.5-VL-1.6B-4bit")));
        QCOMPARE(bindError(dir.path()), std::string());
    }

    void namesWhatIsMissingOrMisshapen_data() { bindsRealShapes_data(); }

    void namesWhatIsMissingOrMisshapen() {
        QFETCH(QString, model);
        QFETCH(QString, modelType);
        if (!findArchitecture(modelType.toStdString()))
            QFAIL(qPrintable(QStringLiteral("the %1 architecture is not registered").arg(modelType)));
        const std::vector<Entry> entries = readLayout(model);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        copyConfig(dir.path(), model);
        int probes = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            // Every layer of a vision model's decoder is of one kind.
            if (!probed(entries[i].name,
                        modelType == QStringLiteral("qwen3_vl") || modelType == QStringLiteral("smolvlm") ||
                            modelType == QStringLiteral("qwen2_5_vl")))
                continue;
            const std::string module = entries[i].name.substr(0, entries[i].name.rfind('.'));
            std::vector<Entry> without = entries;
            without.erase(without.begin() + std::ptrdiff_t(i));
            writeSparseModel(dir.path(), without);
            const std::string missing = bindError(dir.path());
            QVERIFY2(missing.find(module) != std::string::npos,
                     qPrintable(QStringLiteral("without %1: \"%2\"")
                                    .arg(QString::fromStdString(entries[i].name), QString::fromStdString(missing))));

            std::vector<Entry> misshapen = entries;
            misshapen[i].shape[0] += 1;
            writeSparseModel(dir.path(), misshapen);
            const std::string wrong = bindError(dir.path());
            QVERIFY2(wrong.find(module) != std::string::npos,
                     qPrintable(QStringLiteral("%1 one row longer: \"%2\"")
                                    .arg(QString::fromStdString(entries[i].name), QString::fromStdString(wrong))));
            ++probes;
        }
        QVERIFY(probes > 10);
    }
};

VEXLO_TEST_CLASS(RealConfigTest)
#include "RealConfigTest.moc"
