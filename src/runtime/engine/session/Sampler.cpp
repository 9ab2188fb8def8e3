/*
 * Chooses one token id from a row of logits. sample() first lets applyPenalties() change the
 * logits in place, then either takes the largest or narrows a candidate list by top-k, min-p and
 * top-p and draws from what is left. The candidate list is a member, so its memory is reused
 * between calls, and each draw advances the generator; one Sampler therefore must not be used by
 * two threads at once.
 */
#include "runtime/engine/session/Sampler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

namespace vexlo::engine {

Sampler::Sampler(const GenerationParameters &parameters) : m_params(parameters) {
    m_rng.seed(parameters.seed ? *parameters.seed : std::random_device{}());
}

void Sampler::applyPenalties(float *logits, int vocab, const std::vector<int32_t> &history) const {
    // The last size entries of the history, fewer when it is shorter, and an empty range when size
    // is zero or negative.
    auto window = [&](int size) {
        const size_t n = size > 0 ? std::min(history.size(), size_t(size)) : 0;
        return std::make_pair(history.end() - std::ptrdiff_t(n), history.end());
    };
    if (m_params.repetitionPenalty && *m_params.repetitionPenalty != 1.0f) {
        const float p = *m_params.repetitionPenalty;
        auto [b, e] = window(m_params.repetitionContextSize);
        // Duplicates are removed so that a token is penalized once however often it occurred.
        std::vector<int32_t> seen(b, e);
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        // Dividing a negative logit would raise it, so negative ones are multiplied instead. With
        // a penalty of 1.3, 2.6 drops to 2.0 and -1.0 to -1.3.
        for (int32_t id : seen)
            if (id >= 0 && id < vocab)
                logits[id] = logits[id] > 0 ? logits[id] / p : logits[id] * p;
    }
    if (m_params.presencePenalty && *m_params.presencePenalty != 0.0f) {
        auto [b, e] = window(m_params.presenceContextSize);
        std::vector<int32_t> seen(b, e);
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        for (int32_t id : seen)
            if (id >= 0 && id < vocab)
                logits[id] -= *m_params.presencePenalty;
    }
    if (m_params.frequencyPenalty && *m_params.frequencyPenalty != 0.0f) {
        auto [b, e] = window(m_params.frequencyContextSize);
        // Unlike the presence penalty, this one grows with each occurrence: three occurrences at
        // 0.5 cost 1.5.
        std::unordered_map<int32_t, int> counts;
        for (auto it = b; it != e; ++it)
            ++counts[*it];
        for (auto [id, count] : counts)
            if (id >= 0 && id < vocab)
                logits[id] -= *m_params.frequencyPenalty * float(count);
    }
}

int32_t Sampler::sample(float *logits, int vocab, const std::vector<int32_t> &history) {
    applyPenalties(logits, vocab, history);
    // Greedy choice: the lowest id wins a tie, and no random number is used.
    if (m_params.temperature <= 0.0f) {
        return int32_t(std::max_element(logits, logits + vocab) - logits);
    }
    // Candidates sorted by logit (only the top k when top-k is on).
    m_candidates.clear();
    m_candidates.reserve(size_t(vocab));
    // Infinite and NaN logits are left out; they would spoil the sort and the sums. If nothing
    // remains, id 0 is returned.
    for (int i = 0; i < vocab; ++i)
        if (std::isfinite(logits[i]))
            m_candidates.emplace_back(logits[i], i);
    if (m_candidates.empty())
        return 0;
    // Equal logits are ordered by id, which keeps the candidate order, and so a seeded draw,
    // repeatable.
    auto byLogit = [](const auto &a, const auto &b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
    size_t keep = m_candidates.size();
    if (m_params.topK > 0 && size_t(m_params.topK) < keep) {
        keep = size_t(m_params.topK);
        std::partial_sort(m_candidates.begin(), m_candidates.begin() + std::ptrdiff_t(keep), m_candidates.end(), byLogit);
        m_candidates.resize(keep);
    } else if (m_params.topP > 0.0f && m_params.topP < 1.0f) {
        std::sort(m_candidates.begin(), m_candidates.end(), byLogit);
    }
    // Probabilities at the temperature (unsorted unless top-k or top-p needs order).
    float top = m_candidates.front().first;
    for (const auto &c : m_candidates)
        top = std::max(top, c.first);
    double sum = 0;
    for (auto &c : m_candidates) {
        // Subtracting the top logit makes the largest exponent 0, so exp() cannot overflow at
        // small temperatures.
        c.first = float(std::exp(double(c.first - top) / double(m_params.temperature)));
        sum += c.first;
    }
    for (auto &c : m_candidates)
        c.first = float(c.first / sum);
    // min-p: relative to the most likely token (whose probability is the largest).
    if (m_params.minP > 0.0f) {
        float best = 0;
        for (const auto &c : m_candidates)
            best = std::max(best, c.first);
        const float threshold = m_params.minP * best;
        // remove_if keeps the survivors in order, which the top-p prefix below relies on. With
        // minP 0.1 and a best probability of 0.6, anything under 0.06 goes.
        m_candidates.erase(std::remove_if(m_candidates.begin(), m_candidates.end(),
                                          [&](const auto &c) { return c.first < threshold; }),
                           m_candidates.end());
    }
    // top-p: the smallest prefix whose mass reaches p.
    if (m_params.topP > 0.0f && m_params.topP < 1.0f) {
        double mass = 0;
        size_t n = 0;
        // The token that crosses the limit is kept, so at least one always remains. For 0.5, 0.3,
        // 0.2 and p = 0.7, two stay.
        while (n < m_candidates.size()) {
            mass += m_candidates[n].first;
            ++n;
            if (mass >= double(m_params.topP))
                break;
        }
        m_candidates.resize(n);
    }
    // The filters removed probability mass, so the draw is scaled to what is left rather than to
    // 1.
    double total = 0;
    for (const auto &c : m_candidates)
        total += c.first;
    std::uniform_real_distribution<double> uniform(0.0, total);
    double r = uniform(m_rng);
    for (const auto &c : m_candidates) {
        r -= c.first;
        if (r <= 0)
            return c.second;
    }
    // Reached when rounding leaves r slightly above zero after the last subtraction.
    return m_candidates.back().second;
}

} // namespace vexlo::engine
