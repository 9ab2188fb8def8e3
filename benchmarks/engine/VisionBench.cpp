#include "VisionBench.h"

#include "FixtureCheckpoint.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/session/ImageInput.h"
#include "runtime/engine/session/Model.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

namespace vexlo::bench {

using namespace engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Eight independent chains of 8-lane fused multiply-adds per thread: the
// float32 peak of the cores the pool runs on.
__attribute__((target("avx2,fma"))) float fmaChains(int64_t iterations, float seed) {
    __m256 acc[8];
    for (int i = 0; i < 8; ++i)
        acc[i] = _mm256_set1_ps(seed + float(i));
    const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    for (int64_t it = 0; it < iterations; ++it)
        for (int i = 0; i < 8; ++i)
            acc[i] = _mm256_fmadd_ps(acc[i], a, b);
    __m256 sum = acc[0];
    for (int i = 1; i < 8; ++i)
        sum = _mm256_add_ps(sum, acc[i]);
    float out[8];
    _mm256_storeu_ps(out, sum);
    return out[0];
}

double measurePeakFlops(ThreadPool &pool) {
    const int64_t iterations = 20'000'000;
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        std::atomic<float> sink{0};
        const auto t = Clock::now();
        pool.parallelFor(pool.threadCount(), 1, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                sink = sink + fmaChains(iterations, float(i));
        });
        best = std::max(best, double(pool.threadCount()) * double(iterations) * 8 * 8 * 2 / since(t));
    }
    return best;
}

// PyTorch's forward of the same tower (vision-torch-<model_type>.py), within
// a time budget so that a slow peer cannot stall the whole benchmark.
std::string torchTower(const std::string &modelType, const std::string &config, int threads, const PixelValues &px) {
    const std::string script = std::string(VEXLO_BENCH_SCRIPTS) + "/vision-torch-" + modelType + ".py";
    if (!fs::exists(script))
        return "n/a";
    // Debian's python3 has python3-torch; one on PATH (pyenv, a virtual environment) may not.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // PyTorch's own threads and its BLAS's threads both held to the same count.
    const std::string count = std::to_string(threads);
    const std::string command = "OMP_NUM_THREADS=" + count + " OPENBLAS_NUM_THREADS=" + count + " timeout 900 " +
                                python + " '" + script + "' '" + config + "' " +
                                std::to_string(threads) + " " + std::to_string(px.pictures) + " " +
                                std::to_string(px.gridH) + " " + std::to_string(px.gridW) + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, p))
            out += buffer;
        pclose(p);
    }
    const auto at = out.find("torch_tower_ms=");
    if (at == std::string::npos)
        return "n/a";
    return out.substr(at + 15, out.find_first_of(" \n", at) - at - 15);
}

} // namespace

void benchVision(const std::string &fixtures, const std::string &work, int threads, int decode,
                 const std::vector<std::string> &models) {
    ThreadPool probe(threads);
    const double peak = measurePeakFlops(probe);
    std::printf("# float32 multiply-add peak=%.1f GFLOP/s on %d threads\n", peak / 1e9, threads);
    for (const auto &entry : fs::directory_iterator(fixtures)) {
        const fs::path fixture = entry.path();
        if (!fs::exists(fixture / "tensors.txt"))
            continue;
        std::string modelType = "?";
        try {
            const auto config = ModelConfig::read(fixture.string());
            modelType = config->modelType;
            if (!config->root["vision_config"].isObject() ||
                (!models.empty() && std::find(models.begin(), models.end(), modelType) == models.end()))
                continue;
            const std::string folder = work + "/" + fixture.filename().string();
            if (!fs::exists(folder + "/model.safetensors") ||
                fs::last_write_time(folder + "/model.safetensors") < fs::last_write_time(fixture / "tensors.txt"))
                writeFixtureCheckpoint(fixture.string(), folder);
            auto model = Model::load(folder, {}, LoadOptions{threads});
            const Architecture &arch = model->architecture();
            ThreadPool &pool = model->threadPool();

            Image image;
            image.width = image.height = 512;
            image.rgb.resize(512 * 512 * 3);
            std::mt19937 rng(7);
            for (auto &b : image.rgb)
                b = uint8_t(rng());
            // The fixture folder has the model's preprocessor_config.json when
            // its processor reads one; else the processor's defaults.
            const PixelValues px = arch.visionInput(fixture.string())->process(image);
            arch.encodeImage(pool, px); // touch every weight page once

            const auto t0 = Clock::now();
            auto features = arch.encodeImage(pool, px);
            const double tower = since(t0);

            // A chat-like prompt: a system and user header, the image's
            // tokens, a question (marker tokens around the image would read
            // as text tokens; their count is small beside the image's).
            std::vector<int32_t> prompt;
            for (int i = 0; i < 24; ++i)
                prompt.push_back(int32_t(1000 + i * 37));
            prompt.insert(prompt.end(), size_t(features->tokens), *arch.imageTokenId());
            for (int i = 0; i < 40; ++i)
                prompt.push_back(int32_t(2000 + i * 53));
            std::vector<float> logits(size_t(arch.vocabularySize()));
            auto state = arch.newState();
            state->image = features;
            const auto p0 = Clock::now();
            arch.forward(pool, *state, prompt.data(), int(prompt.size()), logits.data(), false);
            int32_t token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
            const double prefill = since(p0);
            const auto d0 = Clock::now();
            for (int i = 0; i < decode; ++i) {
                arch.forward(pool, *state, &token, 1, logits.data(), false);
                token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
            }
            const double decodeSeconds = since(d0);
            const double fraction = arch.visionFlops(px) / tower / peak;
            const std::string torch = torchTower(modelType, (fixture / "config.json").string(), threads, px);
            std::printf("vision %s tower_ms=%.0f torch_tower_ms=%s peak_fraction=%.2f prefill=%.1f ttft_ms=%.0f "
                        "decode=%.2f\n",
                        modelType.c_str(), tower * 1e3, torch.c_str(), fraction, double(prompt.size()) / prefill,
                        (tower + prefill) * 1e3, decode / decodeSeconds);
        } catch (const std::exception &e) {
            std::printf("vision %s failed: %s\n", modelType.c_str(), e.what());
        }
        std::fflush(stdout);
    }
}

} // namespace vexlo::bench
