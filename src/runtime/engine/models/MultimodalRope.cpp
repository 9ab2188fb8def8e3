/*
 * Shares the rotary frequencies out between three axes once per model, then turns each chunk's
 * tokens into angles with that table. place() keeps its progress through the picture in the
 * InferenceState, so the image block may be split between chunks, which must come in order. It
 * reads state.position but leaves moving it to the caller.
 */
#include "runtime/engine/models/MultimodalRope.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Ops.h"

#include <algorithm>
#include <cstring>

namespace vexlo::engine {

MultimodalRope MultimodalRope::fromConfig(const ModelConfig &config, int headDim, double theta,
                                          std::vector<int64_t> section, bool interleaved) {
    namespace fj = tokenizer::fastjson;
    // The first key that holds an object settles both settings, even if it lacks one of them; the
    // two objects are never mixed.
    for (const char *key : {"rope_parameters", "rope_scaling"}) {
        const fj::Value v = config.value(key);
        if (!v.isObject())
            continue;
        if (v["mrope_section"].isArray()) {
            if (v["mrope_section"].size() != 3)
                throw UnsupportedModelError("The model's mrope_section does not have three entries.");
            for (size_t i = 0; i < 3; ++i)
                section[i] = v["mrope_section"].at(i).toInt(-1);
        }
        if (v["mrope_interleaved"].isBool())
            interleaved = v["mrope_interleaved"].toBool();
        break;
    }
    const int half = headDim / 2;
    // Negative entries are tested on their own because {10, -2, 0} would still add up to 8.
    if (section[0] < 0 || section[1] < 0 || section[2] < 0 || section[0] + section[1] + section[2] != half)
        throw UnsupportedModelError("The model's mrope_section does not add up to half its head size.");
    MultimodalRope r;
    r.freq = ropeFrequencies(headDim, theta);
    r.axis.assign(size_t(half), 0);
    for (int i = 0; i < half; ++i) {
        // Interleaved with sections {4, 2, 2}, the axes come out as 0 1 2 0 1 2 0 0: i = 7 is past
        // 3 · 2, so it stays with time.
        if (interleaved) {
            if (i % 3 == 1 && i < 3 * section[1])
                r.axis[size_t(i)] = 1;
            else if (i % 3 == 2 && i < 3 * section[2])
                r.axis[size_t(i)] = 2;
        } else if (i >= section[0]) {
            r.axis[size_t(i)] = i < section[0] + section[1] ? 1 : 2;
        }
    }
    return r;
}

void MultimodalRope::place(InferenceState &state, int32_t imageToken, const int32_t *ids, int m, int hidden, float *x,
                           float *angles, int *imageRow) const {
    const size_t h = size_t(hidden);
    const int half = int(freq.size());
    const VisionFeatures *image = state.image.get();
    for (int t = 0; t < m; ++t) {
        const int64_t index = state.position + t;
        int64_t pos[3];
        imageRow[t] = -1;
        if (ids[t] == imageToken && image && state.imageTokensUsed < image->tokens) {
            const int k = state.imageTokensUsed++;
            if (k == 0)
                state.imageRopeStart = index + state.ropeDelta;
            // With a 1 × 2 × 3 grid and s = 5, token k = 4 gets (5, 6, 6).
            const int plane = image->gridH * image->gridW;
            const int64_t s = state.imageRopeStart;
            pos[0] = s + k / plane;
            pos[1] = s + (k / image->gridW) % image->gridH;
            pos[2] = s + k % image->gridW;
            // If that block began at index 5, its last index is 10 and the delta becomes 5 + 3 -
            // 11 = -3, so the text at index 11 continues at 8.
            if (k + 1 == image->tokens)
                state.ropeDelta = s + std::max({image->gridT, image->gridH, image->gridW}) - (index + 1);
            std::memcpy(x + size_t(t) * h, image->embeddings.data() + size_t(k) * h, h * sizeof(float));
            imageRow[t] = k;
        } else {
            pos[0] = pos[1] = pos[2] = index + state.ropeDelta;
        }
        float *a = angles + size_t(t) * size_t(half);
        for (int i = 0; i < half; ++i)
            a[i] = float(pos[axis[size_t(i)]]) * freq[size_t(i)];
    }
}

} // namespace vexlo::engine
