/*
 * Runs one generation from prompt ids to produced ids. Arguments are checked first, then the
 * model's mutex is taken and held until return, so the later phases have the model to themselves.
 * The prompt is fed in chunks into a fresh state, after which a loop samples from the logits,
 * reports the token and feeds it back. Cancellation and a full context are normal results with a
 * stop reason, while bad input throws EngineError.
 */
#include "runtime/engine/session/Generator.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/session/Sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vexlo::engine {

const char *stopReasonName(StopReason reason) {
    switch (reason) {
    case StopReason::EndOfSequence: return "eos";
    case StopReason::MaxNewTokens: return "max-new-tokens";
    case StopReason::ContextLength: return "context-length";
    case StopReason::Cancelled: return "cancelled";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// Rejecting null here lets generate() use the model without checking it again.
Generator::Generator(ModelPtr model) : m_model(std::move(model)) {
    if (!m_model)
        throw EngineError("No model is loaded.");
}

GenerationResult Generator::generate(const std::vector<int32_t> &prompt, const GenerationParameters &params,
                                     const std::vector<int32_t> &stopTokenIds, const CancelFlag *cancel,
                                     const TokenCallback &onToken, const PixelValues *image) {
    using Clock = std::chrono::steady_clock;
    const Architecture &arch = m_model->architecture();
    const int vocab = arch.vocabularySize();
    if (prompt.empty())
        throw EngineError("The prompt is empty.");
    for (int32_t id : prompt)
        if (id < 0 || id >= vocab)
            throw EngineError("The prompt holds the token id " + std::to_string(id) + ", outside the model's vocabulary of " +
                              std::to_string(vocab) + ".");
    // Only the presence of image tokens can be checked now; their count is compared once the
    // picture is encoded and its token number is known.
    if (image) {
        const auto token = arch.imageTokenId();
        if (!token)
            throw EngineError("This model does not read images.");
        if (std::count(prompt.begin(), prompt.end(), *token) == 0)
            throw EngineError("The prompt has no place for the image.");
    }
    if (params.maxNewTokens < 1)
        throw EngineError("The limit on new tokens must be at least 1.");
    // The negated comparisons also reject NaN, for which every >= is false; a plain "< 0" would
    // let it through.
    if (!(params.temperature >= 0.0f) || !(params.topP >= 0.0f) || !(params.minP >= 0.0f) || params.topK < 0 ||
        params.prefillStepSize < 1)
        throw EngineError("The generation parameters are out of range.");

    auto cancelled = [&] { return cancel && cancel->isCancelled(); };

    GenerationResult result;
    result.promptTokens = int(prompt.size());

    // One generation at a time per model; keep watching the cancel flag while waiting.
    std::unique_lock lock(m_model->generationMutex(), std::defer_lock);
    // Waking every 20 ms bounds how long a cancel goes unnoticed in the queue. The unique_lock
    // releases the mutex on each return and on exceptions.
    while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
        if (cancelled()) {
            result.stopReason = StopReason::Cancelled;
            return result;
        }
    }

    int64_t context = arch.contextLength();
    if (params.maxContextTokens > 0)
        context = std::min<int64_t>(context, params.maxContextTokens);
    // At least one free place is needed. With a context of 100, a prompt of 100 ids returns at
    // once, and one of 99 can produce a single token.
    if (int64_t(prompt.size()) >= context) {
        result.stopReason = StopReason::ContextLength;
        return result;
    }

    // The two lists may overlap; the ids are only searched, so duplicates do not matter.
    std::vector<int32_t> stops = m_model->eosTokenIds();
    stops.insert(stops.end(), stopTokenIds.begin(), stopTokenIds.end());
    auto isStop = [&](int32_t id) { return std::find(stops.begin(), stops.end(), id) != stops.end(); };

    ThreadPool &pool = m_model->threadPool();
    auto state = arch.newState();
    state->cancel = cancel;
    std::vector<float> logits(static_cast<size_t>(vocab));
    Sampler sampler(params);
    // Prompt plus produced ids: the sampler reads it, and its length is what counts against the
    // context.
    std::vector<int32_t> history = prompt;

    // Taken before the image is encoded, so that work counts as prefill time.
    const auto prefillStart = Clock::now();
    if (image) {
        state->image = arch.encodeImage(pool, *image, cancel);
        // A missing result is treated as a cancel, not an error.
        if (!state->image || cancelled()) {
            result.stopReason = StopReason::Cancelled;
            return result;
        }
        if (std::count(prompt.begin(), prompt.end(), *arch.imageTokenId()) != state->image->tokens)
            throw EngineError("The prompt's image tokens do not match the image.");
    }
    const int step = std::min(params.prefillStepSize, kMaxForwardChunk);
    // With a step of 512, a prompt of 1200 ids goes in as 512, 512 and 176. Sampling starts only
    // after the last chunk.
    for (size_t done = 0; done < prompt.size();) {
        if (cancelled()) {
            result.stopReason = StopReason::Cancelled;
            return result;
        }
        const int n = int(std::min<size_t>(size_t(step), prompt.size() - done));
        arch.forward(pool, *state, prompt.data() + done, n, logits.data(), false);
        done += size_t(n);
    }
    // Catches a cancel raised during the last chunk, before its logits are used. Returns up to
    // here leave both times at 0.
    if (cancelled()) {
        result.stopReason = StopReason::Cancelled;
        return result;
    }
    const auto decodeStart = Clock::now();
    result.prefillSeconds = std::chrono::duration<double>(decodeStart - prefillStart).count();

    for (;;) {
        // The flag may have been set during the forward call that ended the previous round, so it
        // is read before those logits are sampled.
        if (cancelled()) {
            result.stopReason = StopReason::Cancelled;
            break;
        }
        const int32_t token = sampler.sample(logits.data(), vocab, history);
        // Tested before the token is stored, so a stop id reaches neither the result nor onToken.
        if (isStop(token)) {
            result.stopReason = StopReason::EndOfSequence;
            break;
        }
        result.tokens.push_back(token);
        history.push_back(token);
        if (onToken)
            onToken(token);
        // The limits come after onToken, so the token that reaches one is still delivered, and
        // before forward(), so no unused step is computed. If both are reached together,
        // MaxNewTokens is reported.
        if (int(result.tokens.size()) >= params.maxNewTokens) {
            result.stopReason = StopReason::MaxNewTokens;
            break;
        }
        if (int64_t(history.size()) >= context) {
            result.stopReason = StopReason::ContextLength;
            break;
        }
        if (cancelled()) {
            result.stopReason = StopReason::Cancelled;
            break;
        }
        arch.forward(pool, *state, &token, 1, logits.data(), false);
    }
    result.decodeSeconds = std::chrono::duration<double>(Clock::now() - decodeStart).count();
    return result;
}

} // namespace vexlo::engine
