/*
 * Builds a synthetic model folder: each usable line of tensors.txt becomes one filled tensor, and
 * all of them go into one safetensors file beside a copy of config.json. writeFixtureCheckpoint
 * fills integer tensors itself and hands float tensors to fillFloats. Both draw from one generator
 * seeded once, so inserting or reordering lines can change the random values of the tensors that
 * follow.
 */
#include "FixtureCheckpoint.h"

#include "runtime/engine/weights/DType.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vexlo::bench {

using namespace vexlo::engine;

namespace {

bool endsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The caller sizes t.bytes and keeps U32 and U8 out: whatever is neither F32 nor BF16 is stored
// here as two-byte F16.
void fillFloats(TensorData &t, std::mt19937_64 &rng) {
    const size_t n = t.bytes.size() / dtypeSize(t.dtype);
    std::normal_distribution<float> normal{0.0f, 0.02f};
    auto value = [&](size_t) {
        // The name suffix decides before the generator is touched, so constant tensors use up no
        // random numbers.
        if (endsWith(t.name, ".scales"))
            return 0.002f;
        if (endsWith(t.name, ".biases"))
            return -0.015f;
        if (endsWith(t.name, "norm.weight") || endsWith(t.name, "layernorm.weight"))
            return 1.0f;
        return normal(rng);
    };
    for (size_t i = 0; i < n; ++i) {
        const float v = value(i);
        if (t.dtype == DType::F32) {
            std::memcpy(t.bytes.data() + 4 * i, &v, 4);
        } else {
            const uint16_t h = t.dtype == DType::BF16 ? floatToBf16(v) : floatToF16(v);
            std::memcpy(t.bytes.data() + 2 * i, &h, 2);
        }
    }
}

} // namespace

uint64_t writeFixtureCheckpoint(const std::string &fixtureFolder, const std::string &outFolder, uint64_t seed) {
    std::ifstream list(fixtureFolder + "/tensors.txt");
    if (!list)
        throw std::runtime_error("No tensors.txt in " + fixtureFolder);
    std::filesystem::create_directories(outFolder);
    std::filesystem::copy_file(fixtureFolder + "/config.json", outFolder + "/config.json",
                               std::filesystem::copy_options::overwrite_existing);
    std::mt19937_64 rng(seed);
    std::vector<TensorData> tensors;
    std::string line;
    uint64_t total = 0;
    while (std::getline(list, line)) {
        std::istringstream in(line);
        std::string name, type, dims;
        // Blank and short lines fail the extraction; a longer comment such as "# a b c" is caught
        // by its first character.
        if (!(in >> name >> type >> dims) || name.empty() || name[0] == '#')
            continue;
        TensorData t;
        t.name = name;
        if (!parseDType(type, t.dtype))
            throw std::runtime_error("Unknown dtype " + type + " in tensors.txt");
        uint64_t elements = 1;
        std::stringstream ds(dims);
        std::string d;
        while (std::getline(ds, d, ',')) {
            t.shape.push_back(std::stoll(d));
            elements *= uint64_t(t.shape.back());
        }
        // A BF16 tensor with dims 128,64 has 8192 elements and takes 16384 bytes.
        t.bytes.resize(elements * dtypeSize(t.dtype));
        if (t.dtype == DType::U32 || t.dtype == DType::U8) {
            uint64_t *words = reinterpret_cast<uint64_t *>(t.bytes.data());
            for (size_t i = 0; i < t.bytes.size() / 8; ++i)
                words[i] = rng();
        } else {
            fillFloats(t, rng);
        }
        total += t.bytes.size();
        tensors.push_back(std::move(t));
    }
    // Every tensor stays in memory until this call; total counts tensor data, not the file's
    // header.
    writeSafeTensors(outFolder + "/model.safetensors", tensors);
    return total;
}

} // namespace vexlo::bench
