"""Independent forward passes of the catalogue's text architectures, written
from what each config.json field means. Each takes the whole token sequence
and returns the logits of every position ([T, vocab], float64). No caches:
the engine's caches are what the comparison checks.

Weights are read as the MLX checkpoints store them, so norm weights are the
values the runtime multiplies by (Gemma 3 keeps its "1 + w" form in the file;
Qwen3.5's converter has already added the 1)."""

import math

import torch

from layout import lfm2_ff_dim
from ops import attention, causal_depthwise_conv, gelu_tanh, linear, rms_norm, rope, silu, swiglu


def _layer_kinds(cfg, n, names, default):
    """Per-layer kinds from `layer_types` when the config lists them, from
    `default(i)` otherwise."""
    types = cfg.get("layer_types")
    if types:
        if len(types) != n:
            raise ValueError("layer_types lists %d layers, the model has %d" % (len(types), n))
        for t in types:
            if t not in names:
                raise ValueError("unknown layer type " + t)
        return list(types)
    return [default(i) for i in range(n)]


def _head(ckpt, prefix, head_prefix, h):
    head = head_prefix + "lm_head.weight"
    if ckpt.has(head):
        return linear(h, ckpt.get(head))
    return linear(h, ckpt.get(prefix + "embed_tokens.weight"))


def _embed(ckpt, name, tokens):
    return ckpt.get(name)[torch.tensor(tokens, dtype=torch.long)]


def smollm3(ckpt, tokens):
    """A Llama decoder (pre-norm, RMSNorm, SwiGLU, grouped-query attention)
    whose layers listed 0 in `no_rope_layers` (by default every
    `no_rope_layer_interval`-th layer) use no position embedding at all."""
    cfg = ckpt.config
    n = cfg["num_hidden_layers"]
    H = cfg["num_attention_heads"]
    Hkv = cfg.get("num_key_value_heads", H)
    D = cfg.get("head_dim") or cfg["hidden_size"] // H
    eps = cfg.get("rms_norm_eps", 1e-6)
    theta = cfg.get("rope_theta", 10000.0)
    interval = cfg.get("no_rope_layer_interval", 4)
    use_rope = cfg.get("no_rope_layers") or [int((i + 1) % interval != 0) for i in range(n)]
    T = len(tokens)
    pos = list(range(T))
    p = "model."
    h = _embed(ckpt, p + "embed_tokens.weight", tokens)
    for i in range(n):
        l = "%slayers.%d." % (p, i)
        x = rms_norm(h, ckpt.get(l + "input_layernorm.weight"), eps)
        q = linear(x, ckpt.get(l + "self_attn.q_proj.weight")).view(T, H, D)
        k = linear(x, ckpt.get(l + "self_attn.k_proj.weight")).view(T, Hkv, D)
        v = linear(x, ckpt.get(l + "self_attn.v_proj.weight")).view(T, Hkv, D)
        if use_rope[i]:
            q = rope(q, pos, D, theta)
            k = rope(k, pos, D, theta)
        a = attention(q, k, v, D ** -0.5).reshape(T, H * D)
        h = h + linear(a, ckpt.get(l + "self_attn.o_proj.weight"))
        x = rms_norm(h, ckpt.get(l + "post_attention_layernorm.weight"), eps)
        h = h + swiglu(x, ckpt.get(l + "mlp.gate_proj.weight"), ckpt.get(l + "mlp.up_proj.weight"),
                       ckpt.get(l + "mlp.down_proj.weight"))
    h = rms_norm(h, ckpt.get(p + "norm.weight"), eps)
    return _head(ckpt, p, "", h)


def gemma3_text(ckpt, tokens):
    """Gemma 3: embeddings times sqrt(hidden_size) (the factor rounded to
    bfloat16, as the model computes it), RMSNorm with (1 + w), QK-norm per
    head, four norms per layer (before and after attention and MLP), GELU
    (tanh form) gated MLP, queries scaled by query_pre_attn_scalar^-1/2, and
    sliding-window layers (window `sliding_window`, rope base
    `rope_local_base_freq`) between full layers (rope base `rope_theta`,
    optional linear `rope_scaling`)."""
    cfg = ckpt.text_config()
    n = cfg["num_hidden_layers"]
    H = cfg["num_attention_heads"]
    Hkv = cfg.get("num_key_value_heads", H)
    D = cfg.get("head_dim", 256)
    hidden = cfg["hidden_size"]
    eps = cfg.get("rms_norm_eps", 1e-6)
    pattern = cfg.get("sliding_window_pattern", 6)
    kinds = _layer_kinds(cfg, n, ("sliding_attention", "full_attention"),
                         lambda i: "sliding_attention" if (i + 1) % pattern != 0 else "full_attention")
    window = cfg.get("sliding_window", 512)
    global_theta = cfg.get("rope_theta", 1000000.0)
    local_theta = cfg.get("rope_local_base_freq", 10000.0)
    scaling = cfg.get("rope_scaling") or {}
    global_factor = float(scaling.get("factor", 1.0)) if scaling.get("rope_type", scaling.get("type")) == "linear" else 1.0
    scale = cfg.get("query_pre_attn_scalar", D) ** -0.5
    T = len(tokens)
    pos = list(range(T))
    p = "model."
    # sqrt(hidden) as a bfloat16 number
    embed_scale = torch.tensor(math.sqrt(hidden), dtype=torch.float32).to(torch.bfloat16).to(torch.float64)
    h = _embed(ckpt, p + "embed_tokens.weight", tokens) * embed_scale

    def norm(x, name):
        return rms_norm(x, ckpt.get(name), eps, offset=1.0)

    for i in range(n):
        l = "%slayers.%d." % (p, i)
        sliding = kinds[i] == "sliding_attention"
        x = norm(h, l + "input_layernorm.weight")
        q = linear(x, ckpt.get(l + "self_attn.q_proj.weight")).view(T, H, D)
        k = linear(x, ckpt.get(l + "self_attn.k_proj.weight")).view(T, Hkv, D)
        v = linear(x, ckpt.get(l + "self_attn.v_proj.weight")).view(T, Hkv, D)
        q = norm(q, l + "self_attn.q_norm.weight")
        k = norm(k, l + "self_attn.k_norm.weight")
        theta = local_theta if sliding else global_theta
        factor = 1.0 if sliding else global_factor
        q = rope(q, pos, D, theta, factor)
        k = rope(k, pos, D, theta, factor)
        a = attention(q, k, v, scale, window if sliding else None).reshape(T, H * D)
        a = linear(a, ckpt.get(l + "self_attn.o_proj.weight"))
        h = h + norm(a, l + "post_attention_layernorm.weight")
        x = norm(h, l + "pre_feedforward_layernorm.weight")
        m = swiglu(x, ckpt.get(l + "mlp.gate_proj.weight"), ckpt.get(l + "mlp.up_proj.weight"),
                   ckpt.get(l + "mlp.down_proj.weight"), act=gelu_tanh)
        h = h + norm(m, l + "post_feedforward_layernorm.weight")
    h = norm(h, p + "norm.weight")
    logits = _head(ckpt, p, "", h)
    cap = cfg.get("final_logit_softcapping")
    if cap:
        logits = torch.tanh(logits / cap) * cap
    return logits


def lfm2(ckpt, tokens):
    """LFM2: pre-norm blocks whose mixer is either a gated short convolution
    (in_proj to B, C, x; B*x through a causal depthwise convolution of
    conv_L_cache taps; times C; out_proj) or grouped-query attention with
    per-head RMSNorm on queries and keys and rotary embedding; a SwiGLU
    feed-forward (w1 gate, w3 up, w2 down); the final norm is
    `embedding_norm`; the output head is the embedding."""
    cfg = ckpt.config
    n = cfg["num_hidden_layers"]
    H = cfg["num_attention_heads"]
    Hkv = cfg.get("num_key_value_heads", H)
    hidden = cfg["hidden_size"]
    D = hidden // H
    eps = cfg.get("norm_eps", 1e-5)
    theta = (cfg.get("rope_parameters") or {}).get("rope_theta", cfg.get("rope_theta", cfg.get("theta", 1000000.0)))
    full = set(cfg.get("full_attn_idxs") or [])
    kinds = _layer_kinds(cfg, n, ("conv", "full_attention"), lambda i: "full_attention" if i in full else "conv")
    T = len(tokens)
    pos = list(range(T))
    p = "model."
    h = _embed(ckpt, p + "embed_tokens.weight", tokens)
    for i in range(n):
        l = "%slayers.%d." % (p, i)
        x = rms_norm(h, ckpt.get(l + "operator_norm.weight"), eps)
        if kinds[i] == "conv":
            bcx = linear(x, ckpt.get(l + "conv.in_proj.weight"))
            b, c, xx = bcx.split(hidden, dim=-1)
            w = ckpt.get(l + "conv.conv.weight")  # [C, K, 1]
            y = c * causal_depthwise_conv(b * xx, w.reshape(w.shape[0], w.shape[1]))
            r = linear(y, ckpt.get(l + "conv.out_proj.weight"))
        else:
            q = linear(x, ckpt.get(l + "self_attn.q_proj.weight")).view(T, H, D)
            k = linear(x, ckpt.get(l + "self_attn.k_proj.weight")).view(T, Hkv, D)
            v = linear(x, ckpt.get(l + "self_attn.v_proj.weight")).view(T, Hkv, D)
            q = rms_norm(q, ckpt.get(l + "self_attn.q_layernorm.weight"), eps)
            k = rms_norm(k, ckpt.get(l + "self_attn.k_layernorm.weight"), eps)
            q = rope(q, pos, D, theta)
            k = rope(k, pos, D, theta)
            a = attention(q, k, v, D ** -0.5).reshape(T, H * D)
            r = linear(a, ckpt.get(l + "self_attn.out_proj.weight"))
        h = h + r
        x = rms_norm(h, ckpt.get(l + "ffn_norm.weight"), eps)
        h = h + swiglu(x, ckpt.get(l + "feed_forward.w1.weight"), ckpt.get(l + "feed_forward.w3.weight"),
                       ckpt.get(l + "feed_forward.w2.weight"))
    h = rms_norm(h, ckpt.get(p + "embedding_norm.weight"), eps)
    return _head(ckpt, p, "", h)


def _l2norm(x, eps=1e-6):
    return x / torch.sqrt((x * x).sum(dim=-1, keepdim=True) + eps)


def gated_delta_rule(q, k, v, g, beta):
    """The gated delta rule over time, one state S [Hv, Dv, Dk] per value
    head, starting at zero:
        S_t = g_t * S_{t-1}
        S_t = S_t + beta_t * (v_t - S_t k_t) k_t^T
        o_t = S_t q_t
    q, k [T, Hv, Dk]; v [T, Hv, Dv]; g, beta [T, Hv]."""
    T, Hv, Dk = k.shape
    Dv = v.shape[-1]
    S = torch.zeros(Hv, Dv, Dk, dtype=q.dtype)
    out = []
    for t in range(T):
        S = S * g[t][:, None, None]
        recalled = torch.einsum("hvk,hk->hv", S, k[t])
        delta = (v[t] - recalled) * beta[t][:, None]
        S = S + torch.einsum("hv,hk->hvk", delta, k[t])
        out.append(torch.einsum("hvk,hk->hv", S, q[t]))
    return torch.stack(out)


def qwen3_5(ckpt, tokens):
    """Qwen3.5 (text): pre-norm blocks, each either a gated delta-net linear
    attention layer or a gated full-attention layer, then a SwiGLU MLP.

    Linear attention: in_proj_qkv gives q, k, v (key_dim, key_dim,
    value_dim channels), run through a causal depthwise convolution of
    linear_conv_kernel_dim taps and SiLU; q and k are L2-normalised per head
    (q also scaled by Dk^-1/2); key heads serve Hv/Hk consecutive value heads;
    beta = sigmoid(in_proj_b x), g = exp(-exp(A_log) * softplus(in_proj_a x +
    dt_bias)); the gated delta rule gives o, then RMSNorm(o) * w * silu(z) per
    value head with z = in_proj_z x, then out_proj.

    Full attention: q_proj gives per head [query | gate]; per-head RMSNorm on
    queries and keys; rotary embedding over the first head_dim *
    partial_rotary_factor dimensions; the attention output times
    sigmoid(gate) goes through o_proj."""
    cfg = ckpt.text_config()
    n = cfg["num_hidden_layers"]
    hidden = cfg["hidden_size"]
    eps = cfg.get("rms_norm_eps", 1e-6)
    interval = cfg.get("full_attention_interval", 4)
    kinds = _layer_kinds(cfg, n, ("linear_attention", "full_attention"),
                         lambda i: "linear_attention" if (i + 1) % interval != 0 else "full_attention")
    H = cfg["num_attention_heads"]
    Hkv = cfg.get("num_key_value_heads", H)
    D = cfg.get("head_dim") or hidden // H
    rp = cfg.get("rope_parameters") or {}
    theta = rp.get("rope_theta", cfg.get("rope_theta", 10000000.0))
    partial = rp.get("partial_rotary_factor", cfg.get("partial_rotary_factor", 0.25))
    rot = int(D * partial)
    Hk = cfg["linear_num_key_heads"]
    Hv = cfg["linear_num_value_heads"]
    Dk = cfg["linear_key_head_dim"]
    Dv = cfg["linear_value_head_dim"]
    T = len(tokens)
    pos = list(range(T))
    p = "language_model.model."
    if not ckpt.has(p + "embed_tokens.weight"):
        p = "model."
    head_prefix = p[: -len("model.")]
    h = _embed(ckpt, p + "embed_tokens.weight", tokens)
    for i in range(n):
        l = "%slayers.%d." % (p, i)
        x = rms_norm(h, ckpt.get(l + "input_layernorm.weight"), eps)
        if kinds[i] == "linear_attention":
            a = l + "linear_attn."
            qkv = linear(x, ckpt.get(a + "in_proj_qkv.weight"))
            w = ckpt.get(a + "conv1d.weight")  # [C, K, 1]
            qkv = silu(causal_depthwise_conv(qkv, w.reshape(w.shape[0], w.shape[1])))
            q, k, v = qkv.split([Hk * Dk, Hk * Dk, Hv * Dv], dim=-1)
            q = _l2norm(q.reshape(T, Hk, Dk)) * Dk ** -0.5
            k = _l2norm(k.reshape(T, Hk, Dk))
            v = v.reshape(T, Hv, Dv)
            q = q.repeat_interleave(Hv // Hk, dim=1)
            k = k.repeat_interleave(Hv // Hk, dim=1)
            z = linear(x, ckpt.get(a + "in_proj_z.weight")).reshape(T, Hv, Dv)
            beta = torch.sigmoid(linear(x, ckpt.get(a + "in_proj_b.weight")))
            raw = linear(x, ckpt.get(a + "in_proj_a.weight")) + ckpt.get(a + "dt_bias")
            g = torch.exp(-torch.exp(ckpt.get(a + "A_log")) * torch.nn.functional.softplus(raw))
            o = gated_delta_rule(q, k, v, g, beta)
            o = rms_norm(o, ckpt.get(a + "norm.weight"), eps) * silu(z)
            r = linear(o.reshape(T, Hv * Dv), ckpt.get(a + "out_proj.weight"))
        else:
            a = l + "self_attn."
            qg = linear(x, ckpt.get(a + "q_proj.weight")).view(T, H, 2 * D)
            q, gate = qg[..., :D], qg[..., D:]
            k = linear(x, ckpt.get(a + "k_proj.weight")).view(T, Hkv, D)
            v = linear(x, ckpt.get(a + "v_proj.weight")).view(T, Hkv, D)
            q = rms_norm(q, ckpt.get(a + "q_norm.weight"), eps)
            k = rms_norm(k, ckpt.get(a + "k_norm.weight"), eps)
            q = rope(q, pos, rot, theta)
            k = rope(k, pos, rot, theta)
            o = attention(q, k, v, D ** -0.5) * torch.sigmoid(gate)
            r = linear(o.reshape(T, H * D), ckpt.get(a + "o_proj.weight"))
        h = h + r
        x = rms_norm(h, ckpt.get(l + "post_attention_layernorm.weight"), eps)
        h = h + swiglu(x, ckpt.get(l + "mlp.gate_proj.weight"), ckpt.get(l + "mlp.up_proj.weight"),
                       ckpt.get(l + "mlp.down_proj.weight"))
    h = rms_norm(h, ckpt.get(p + "norm.weight"), eps)
    return _head(ckpt, p, head_prefix, h)


ARCHITECTURES = {
    "smollm3": smollm3,
    "gemma3_text": gemma3_text,
    "lfm2": lfm2,
    "qwen3_5": qwen3_5,
}


def architecture_of(config):
    model_type = config.get("model_type")
    if model_type == "gemma3":  # the multimodal wrapper's text part
        model_type = "gemma3_text"
    if model_type not in ARCHITECTURES:
        raise ValueError("no reference for model_type %r" % model_type)
    return model_type


def forward(ckpt, tokens):
    return ARCHITECTURES[architecture_of(ckpt.config)](ckpt, tokens)


def greedy(ckpt, prompt, count):
    """The prompt's logits and `count` greedy tokens, recomputing the whole
    sequence at every step (no cache)."""
    return greedy_with(lambda tokens: forward(ckpt, tokens), prompt, count)


def greedy_with(forward_fn, prompt, count):
    """greedy() for any forward pass: forward_fn(tokens) gives the logits of
    every position."""
    tokens = list(prompt)
    logits = forward_fn(tokens)
    prompt_logits = logits
    steps = []
    for _ in range(count):
        last = logits[-1]
        top = torch.topk(last, 2)
        steps.append({"token": int(top.indices[0]), "margin": float(top.values[0] - top.values[1]),
                      "logits": last})
        tokens.append(int(top.indices[0]))
        logits = forward_fn(tokens)
    return prompt_logits, steps
