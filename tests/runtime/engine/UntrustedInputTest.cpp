// Downloaded model files that push the readers' bounds end with a result or
// an EngineError that says what went wrong, never a crash: the inputs the
// fuzz targets found (fixtures/fuzz/<target>/, as scripts/fuzz writes them)
// and bounds combined by hand. A config.json is bound, as a model folder is
// loaded, to the weights of a tiny random SmolLM3 checkpoint.

#include "TestSupport.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/models/RandomCheckpoint.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace vexlo;
using namespace vexlo::engine;

namespace {

QByteArray repeated(const char *open, int count, const char *close) {
    return QByteArray(open).repeated(count) + QByteArray(close).repeated(count);
}

// An 8-byte little-endian length and the header.
QByteArray safeTensors(const QByteArray &header) {
    QByteArray out(8, '\0');
    const uint64_t length = uint64_t(header.size());
    std::memcpy(out.data(), &length, 8);
    return out + header;
}

} // namespace

class UntrustedInputTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<WeightStore> m_weights;

    // The error's sentence, or an empty string when the input was accepted.
    QString run(const QString &kind, const QByteArray &input) {
        try {
            if (kind == QLatin1String("config")) {
                const auto config = ModelConfig::parse(input.toStdString(), m_dir.path().toStdString());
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
            for (const QString &name : folder.entryList(QDir::Files, QDir::Name))
                QTest::newRow(qPrintable(target + QLatin1Char('/') + name))
                    << (target == QLatin1String("model_config") ? "config" : "safetensors")
                    << test::readFile(folder.filePath(name)) << QString();
        }
        QTest::newRow("100000 nested brackets in config.json")
            << "config" << "{\"model_type\": \"smollm3\", \"x\": " + repeated("[", 100000, "]") + "}" << "damaged";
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
        QTest::newRow("shape whose size overflows")
            << "safetensors"
            << safeTensors(R"({"w": {"dtype": "F32", "shape": [4294967296, 4294967296, 4], "data_offsets": [0, 0]}})")
            << QString();
    }

    void endsWithAResultOrASentence() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, input);
        QFETCH(QString, fragment);
        const QString error = run(kind, input);
        if (!fragment.isEmpty())
            QVERIFY2(error.contains(fragment), qPrintable(QStringLiteral("error: “%1”").arg(error)));
        if (!error.isEmpty())
            QVERIFY2(error.trimmed().size() > 10, qPrintable(error));
    }
};

VEXLO_TEST_CLASS(UntrustedInputTest)
#include "UntrustedInputTest.moc"
