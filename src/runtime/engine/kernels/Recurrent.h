#pragma once

// The gated delta rule of linear-attention layers (Qwen3.5's gated delta-net),
// run over n tokens with one state matrix per value head.
//
// Per value head h (key head h / (valueHeads / keyHeads) serves it), with the
// state S [valueDim, keyDim] carried from token to token:
//     S    ← g_t · S
//     d    ← β_t · (v_t − S k_t)          (valueDim)
//     S    ← S + d k_tᵀ
//     o_t  ← S q_t                         (valueDim)
// q and k arrive already normalised (and q scaled); g is the decay in (0, 1].
//
// Layouts: q, k [n, keyHeads, keyDim]; v and out [n, valueHeads, valueDim];
// g and beta [n, valueHeads]; state [valueHeads, valueDim, keyDim], updated in
// place. Heads are independent, so gatedDeltaRule spreads them over the pool
// and walks the tokens in order inside each.
//
// scalar::gatedDeltaHeads is the reference; the AVX2/FMA version follows the
// same order of operations per element and is chosen with the matmul's ISA
// (activeIsa(), VEXLO_ENGINE_ISA=scalar forces the portable one).

namespace vexlo::engine {

class ThreadPool;

struct DeltaRuleShape {
    int keyHeads = 0;
    int valueHeads = 0;
    int keyDim = 0;
    int valueDim = 0;
};

void gatedDeltaRule(ThreadPool &pool, const DeltaRuleShape &shape, const float *q, const float *k, const float *v,
                    const float *g, const float *beta, int n, float *state, float *out);

namespace scalar {
void gatedDeltaHeads(const DeltaRuleShape &shape, const float *q, const float *k, const float *v, const float *g,
                     const float *beta, int n, float *state, float *out, int headBegin, int headEnd);
}
namespace avx2 {
void gatedDeltaHeads(const DeltaRuleShape &shape, const float *q, const float *k, const float *v, const float *g,
                     const float *beta, int n, float *state, float *out, int headBegin, int headEnd);
}

} // namespace vexlo::engine
