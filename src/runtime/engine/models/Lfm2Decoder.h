#pragma once

// The LFM2 (and LFM2.5) decoder, shared by the text model and the
// vision-language model built on it: pre-norm blocks whose mixer is either a
// gated short convolution or grouped-query attention, each followed by a
// SiLU-gated feed-forward layer.
//
//   conv block:      B, C, x = in_proj(h) (thirds); y = C · conv(B · x);
//                    out_proj(y). conv is a depthwise causal convolution of
//                    conv_L_cache taps; its last conv_L_cache − 1 inputs are
//                    the layer's state between tokens.
//   attention block: q_proj, k_proj, v_proj, per-head RMSNorm of queries and
//                    keys (q_layernorm, k_layernorm), rotary positions (base
//                    rope_parameters.rope_theta, else rope_theta or theta),
//                    out_proj.
//   feed-forward:    w2(silu(w1 h) · w3 h), of width block_ff_dim (else
//                    intermediate_size), or with block_auto_adjust_ff_dim two
//                    thirds of it times block_ffn_dim_multiplier, rounded up
//                    to block_multiple_of.
//
// Which layers attend comes from "layer_types" ("conv" / "full_attention") or
// the older "full_attn_idxs". The final norm is <prefix>.embedding_norm; the
// output head is the embedding (<head> when the file carries one). The
// numbers come from the config's text settings (text_config when present).

#include "runtime/engine/models/Blocks.h"

#include <memory>
#include <string>
#include <vector>

namespace vexlo::engine {

class Lfm2Decoder {
public:
    // Binds "<prefix>.embed_tokens", "<prefix>.layers.<i>.*",
    // "<prefix>.embedding_norm" and, when present, "<head>.weight".
    Lfm2Decoder(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                const std::string &head);

    int hidden() const { return m_hidden; }
    int vocabularySize() const { return m_vocab; }
    int contextLength() const { return m_context; }
    const Embedding &embedding() const { return m_embed; }

    // Key/value caches for the attention layers, convolution state for the others.
    std::unique_ptr<InferenceState> newState() const;
    // Runs the m rows of x ([m, hidden], the chunk's input embeddings; used as
    // scratch) through the layers at state.position … and writes logits as
    // applyOutputHead does. Returns early once the state is cancelled.
    void run(ThreadPool &pool, InferenceState &state, float *x, int m, int offset, bool last, bool allLogits,
             float *logits) const;
    uint64_t weightBytesPerToken() const;

private:
    struct Layer {
        bool attends = false;
        std::vector<float> operatorNorm, ffnNorm;
        Attention attention;
        Linear inProj, outProj;
        std::vector<float> convWeight; // [channels, taps]
        Mlp mlp;
    };

    void shortConv(ThreadPool &pool, InferenceState &state, const Layer &l, float *convState, const float *xn, int m,
                   float *out) const;

    int m_hidden = 0, m_vocab = 0, m_context = 0, m_kvHeads = 0, m_headDim = 0, m_taps = 3;
    float m_eps = 1e-5f;
    Embedding m_embed;
    std::vector<Layer> m_layers;
    std::vector<float> m_norm;
    Matrix m_head;
};

} // namespace vexlo::engine
