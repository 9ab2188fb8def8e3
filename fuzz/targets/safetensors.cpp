// The safetensors header and tensor table of a downloaded model file, and the
// shard index of a sharded model.
//
// Every input is read as a whole model.safetensors from memory (the checks
// WeightStore runs on each mapped file), and every tensor's first and last
// byte is read back: an entry that points outside the buffer shows up under
// AddressSanitizer. An input that starts like JSON is also written as
// model.safetensors.index.json beside two valid shards and the folder is
// opened as the application opens a model folder.

#include "FuzzSupport.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <QDir>
#include <QFile>

using namespace vexlo::engine;

namespace {

QString shardFolder;

void touch(const Tensor &tensor) {
    if (tensor.bytes == 0)
        return;
    volatile uint8_t sink = tensor.data[0] ^ tensor.data[tensor.bytes - 1];
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    shardFolder = vexlo::fuzz::scratchDir() + QStringLiteral("/sharded");
    QDir().mkpath(shardFolder);
    const std::string folder = shardFolder.toStdString();
    writeSafeTensors(folder + "/model-00001-of-00002.safetensors",
                     {{"model.embed_tokens.weight", DType::F32, {2, 2}, std::vector<uint8_t>(16, 1)},
                      {"model.norm.weight", DType::BF16, {2}, std::vector<uint8_t>(4, 2)}});
    writeSafeTensors(folder + "/model-00002-of-00002.safetensors",
                     {{"lm_head.weight", DType::F16, {2, 3}, std::vector<uint8_t>(12, 3)},
                      {"lm_head.scales", DType::U32, {1}, std::vector<uint8_t>(4, 4)}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VEXLO_FUZZ_EXPECTED_ERRORS({
        const SafeTensorsFile file(data, size, "model.safetensors");
        for (const auto &[name, tensor] : file.tensors()) {
            touch(tensor);
            (void)tensor.describe();
        }
    });
    if (size > 0 && data[0] == '{') {
        vexlo::fuzz::writeFile(shardFolder + QStringLiteral("/model.safetensors.index.json"),
                               vexlo::fuzz::bytes(data, size));
        VEXLO_FUZZ_EXPECTED_ERRORS({
            const auto store = WeightStore::open(shardFolder.toStdString());
            for (const std::string &name : store->names())
                touch(store->require(name));
        });
    }
    return 0;
}
