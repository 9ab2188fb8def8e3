#pragma once

// Picks the next token from logits: penalties over the recent tokens, then
// greedy (temperature 0) or a draw from softmax(logits / temperature) limited
// by top-k, top-p (smallest set whose mass reaches p) and min-p (tokens at
// least minP × the top probability). Seeded, so a seed repeats a draw.

#include "runtime/engine/session/Generator.h"

#include <cstdint>
#include <random>
#include <vector>

namespace vexlo::engine {

class Sampler {
public:
    explicit Sampler(const GenerationParameters &parameters);

    // logits is modified. history: prompt and produced ids so far.
    int32_t sample(float *logits, int vocab, const std::vector<int32_t> &history);

private:
    void applyPenalties(float *logits, int vocab, const std::vector<int32_t> &history) const;
    GenerationParameters m_params;
    std::mt19937_64 m_rng;
    std::vector<std::pair<float, int32_t>> m_candidates;
};

} // namespace vexlo::engine
