// A model's config.json bound by each architecture, quantization included.
//
// At start each model of the engine's fixtures (tests/runtime/engine/
// fixtures/<model>: the real config.json and the real tensor table, text and
// vision models) gets a model.safetensors whose header lists the real tensors
// and whose data is a hole, opened and bound once. Each input is read as
// config.json and bound, as a model folder is loaded, to the weights of the
// model its model_type names (the first model's for any other type): every
// number the architecture takes from the file meets real tensors.

#include "FuzzSupport.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <QDir>
#include <QFile>

#include <map>
#include <memory>
#include <string>

using namespace vexlo::engine;

namespace {

std::map<std::string, std::unique_ptr<WeightStore>> storesByType;
const WeightStore *fallbackStore = nullptr;

// model.safetensors with the tensors of tensors.txt ("name dtype d0,d1,..")
// and a hole for their data. The tensors' order is the file's, so each one's
// data stays aligned to its element size as in the real file.
void writeSparseModel(const QString &folder, const QByteArray &layout) {
    std::string header = "{";
    int64_t offset = 0;
    for (const QByteArray &line : layout.split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() != 3)
            continue;
        int64_t bytes = parts[1] == "BF16" || parts[1] == "F16" ? 2 : 4;
        for (const QByteArray &d : parts[2].split(','))
            bytes *= d.toLongLong();
        if (header.size() > 1)
            header += ",";
        header += "\"" + parts[0].toStdString() + "\":{\"dtype\":\"" + parts[1].toStdString() + "\",\"shape\":[" +
                  parts[2].toStdString() + "],\"data_offsets\":[" + std::to_string(offset) + "," +
                  std::to_string(offset + bytes) + "]}";
        offset += bytes;
    }
    header += "}";
    // Padded as the writers pad it, so that the data starts 8-byte aligned.
    header.append((8 - header.size() % 8) % 8, ' ');
    QFile file(folder + QStringLiteral("/model.safetensors"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    const uint64_t length = header.size();
    file.write(reinterpret_cast<const char *>(&length), 8);
    file.write(header.data(), qint64(header.size()));
    if (!file.resize(qint64(8 + header.size()) + offset))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const QString fixtures = vexlo::fuzz::sourceDir() + QStringLiteral("/tests/runtime/engine/fixtures");
    for (const QString &model : QDir(fixtures).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString source = fixtures + QLatin1Char('/') + model;
        if (!QFile::exists(source + QStringLiteral("/tensors.txt")))
            continue;
        const QString folder = vexlo::fuzz::scratchDir() + QLatin1Char('/') + model;
        QDir().mkpath(folder);
        writeSparseModel(folder, vexlo::fuzz::readFixture(source + QStringLiteral("/tensors.txt")));
        const QByteArray config = vexlo::fuzz::readFixture(source + QStringLiteral("/config.json"));
        const auto parsed = ModelConfig::parse(config.toStdString());
        auto &store = storesByType[parsed->modelType];
        store = WeightStore::open(folder.toStdString());
        if (!fallbackStore)
            fallbackStore = store.get();
        // Bound once here, outside the time limit of an input: the first bind
        // reads pages of the holes the kernel has yet to map (most of a
        // second for a vision model under the sanitizers); later binds of any
        // input find them mapped.
        (void)createArchitecture(*parsed, *store);
    }
    if (!fallbackStore)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VEXLO_FUZZ_EXPECTED_ERRORS({
        const auto config = ModelConfig::parse(std::string(reinterpret_cast<const char *>(data), size), "/model");
        const auto found = storesByType.find(config->modelType);
        const WeightStore &weights = found != storesByType.end() ? *found->second : *fallbackStore;
        const auto architecture = createArchitecture(*config, weights);
        (void)architecture->vocabularySize();
        (void)architecture->contextLength();
        (void)architecture->weightBytesPerToken();
    });
    return 0;
}
