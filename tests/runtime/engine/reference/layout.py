#!/usr/bin/env python3
"""The tensors an MLX checkpoint of a given config.json holds: name, dtype and
shape, quantized linear layers and embeddings as their weight/scales/biases
triple. The tiny writer checks its files against this list, and the
real-configuration check compares the engine's plan of each fixture with it.

  layout.py CONFIG_JSON      prints "name dtype d0,d1,..." lines, sorted
"""

import json
import sys

def lfm2_ff_dim(cfg):
    """The feed-forward width: block_ff_dim, or with block_auto_adjust_ff_dim
    two thirds of it, times block_ffn_dim_multiplier, rounded up to a multiple
    of block_multiple_of."""
    ff = cfg.get("block_ff_dim", cfg.get("intermediate_size"))
    if cfg.get("block_auto_adjust_ff_dim", False):
        ff = int(2 * ff / 3)
        mult = cfg.get("block_ffn_dim_multiplier")
        if mult is not None:
            ff = int(mult * ff)
        m = cfg.get("block_multiple_of", 256)
        ff = m * ((ff + m - 1) // m)
    return ff


def _quant(config, module):
    q = config.get("quantization") or {}
    over = q.get(module)
    if over is False:
        return None
    group, bits = q.get("group_size"), q.get("bits")
    if isinstance(over, dict):
        group, bits = over.get("group_size", group), over.get("bits", bits)
    if not bits:
        return None
    return group, bits


def _linear(out, config, module, rows, cols):
    qb = _quant(config, module)
    if qb is None:
        out.append((module + ".weight", "BF16", [rows, cols]))
        return
    group, bits = qb
    out.append((module + ".weight", "U32", [rows, cols * bits // 32]))
    out.append((module + ".scales", "BF16", [rows, cols // group]))
    out.append((module + ".biases", "BF16", [rows, cols // group]))


def _vec(out, name, size, dtype="BF16"):
    out.append((name, dtype, [size]))


def _kinds(cfg, n, default):
    return cfg.get("layer_types") or [default(i) for i in range(n)]


def smollm3(config):
    c = config
    out = []
    d, f, n = c["hidden_size"], c["intermediate_size"], c["num_hidden_layers"]
    H, Hkv = c["num_attention_heads"], c.get("num_key_value_heads", c["num_attention_heads"])
    D = c.get("head_dim") or d // H
    _linear(out, config, "model.embed_tokens", c["vocab_size"], d)
    for i in range(n):
        l = "model.layers.%d." % i
        _vec(out, l + "input_layernorm.weight", d)
        _vec(out, l + "post_attention_layernorm.weight", d)
        _linear(out, config, l + "self_attn.q_proj", H * D, d)
        _linear(out, config, l + "self_attn.k_proj", Hkv * D, d)
        _linear(out, config, l + "self_attn.v_proj", Hkv * D, d)
        _linear(out, config, l + "self_attn.o_proj", d, H * D)
        _linear(out, config, l + "mlp.gate_proj", f, d)
        _linear(out, config, l + "mlp.up_proj", f, d)
        _linear(out, config, l + "mlp.down_proj", d, f)
    _vec(out, "model.norm.weight", d)
    if not c.get("tie_word_embeddings", True):
        _linear(out, config, "lm_head", c["vocab_size"], d)
    return out


def gemma3_text(config):
    c = config
    out = []
    d, f, n = c["hidden_size"], c["intermediate_size"], c["num_hidden_layers"]
    H, Hkv, D = c["num_attention_heads"], c.get("num_key_value_heads", c["num_attention_heads"]), c.get("head_dim", 256)
    _linear(out, config, "model.embed_tokens", c["vocab_size"], d)
    for i in range(n):
        l = "model.layers.%d." % i
        for norm in ("input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                     "post_feedforward_layernorm"):
            _vec(out, l + norm + ".weight", d)
        _vec(out, l + "self_attn.q_norm.weight", D)
        _vec(out, l + "self_attn.k_norm.weight", D)
        _linear(out, config, l + "self_attn.q_proj", H * D, d)
        _linear(out, config, l + "self_attn.k_proj", Hkv * D, d)
        _linear(out, config, l + "self_attn.v_proj", Hkv * D, d)
        _linear(out, config, l + "self_attn.o_proj", d, H * D)
        _linear(out, config, l + "mlp.gate_proj", f, d)
        _linear(out, config, l + "mlp.up_proj", f, d)
        _linear(out, config, l + "mlp.down_proj", d, f)
    _vec(out, "model.norm.weight", d)
    return out


def lfm2(config):
    c = config
    out = []
    d, n = c["hidden_size"], c["num_hidden_layers"]
    f = lfm2_ff_dim(c)
    H, Hkv = c["num_attention_heads"], c.get("num_key_value_heads", c["num_attention_heads"])
    D = d // H
    full = set(c.get("full_attn_idxs") or [])
    kinds = _kinds(c, n, lambda i: "full_attention" if i in full else "conv")
    _linear(out, config, "model.embed_tokens", c["vocab_size"], d)
    for i, kind in enumerate(kinds):
        l = "model.layers.%d." % i
        _vec(out, l + "operator_norm.weight", d)
        _vec(out, l + "ffn_norm.weight", d)
        if kind == "conv":
            _linear(out, config, l + "conv.in_proj", 3 * d, d)
            out.append((l + "conv.conv.weight", "BF16", [d, c["conv_L_cache"], 1]))
            _linear(out, config, l + "conv.out_proj", d, d)
        else:
            _linear(out, config, l + "self_attn.q_proj", H * D, d)
            _linear(out, config, l + "self_attn.k_proj", Hkv * D, d)
            _linear(out, config, l + "self_attn.v_proj", Hkv * D, d)
            _linear(out, config, l + "self_attn.out_proj", d, H * D)
            _vec(out, l + "self_attn.q_layernorm.weight", D)
            _vec(out, l + "self_attn.k_layernorm.weight", D)
        _linear(out, config, l + "feed_forward.w1", f, d)
        _linear(out, config, l + "feed_forward.w3", f, d)
        _linear(out, config, l + "feed_forward.w2", d, f)
    _vec(out, "model.embedding_norm.weight", d)
    return out


def qwen3_5(config):
    c = config.get("text_config") or config
    out = []
    d, f, n = c["hidden_size"], c["intermediate_size"], c["num_hidden_layers"]
    H, Hkv, D = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    Hk, Hv, Dk, Dv = (c["linear_num_key_heads"], c["linear_num_value_heads"], c["linear_key_head_dim"],
                      c["linear_value_head_dim"])
    interval = c.get("full_attention_interval", 4)
    kinds = _kinds(c, n, lambda i: "linear_attention" if (i + 1) % interval != 0 else "full_attention")
    p = "language_model.model."
    _linear(out, config, p + "embed_tokens", c["vocab_size"], d)
    for i, kind in enumerate(kinds):
        l = "%slayers.%d." % (p, i)
        _vec(out, l + "input_layernorm.weight", d)
        _vec(out, l + "post_attention_layernorm.weight", d)
        if kind == "linear_attention":
            a = l + "linear_attn."
            conv = 2 * Hk * Dk + Hv * Dv
            _linear(out, config, a + "in_proj_qkv", conv, d)
            _linear(out, config, a + "in_proj_z", Hv * Dv, d)
            _linear(out, config, a + "in_proj_b", Hv, d)
            _linear(out, config, a + "in_proj_a", Hv, d)
            out.append((a + "conv1d.weight", "BF16", [conv, c["linear_conv_kernel_dim"], 1]))
            _vec(out, a + "dt_bias", Hv)
            _vec(out, a + "A_log", Hv, "F32")
            _vec(out, a + "norm.weight", Dv)
            _linear(out, config, a + "out_proj", d, Hv * Dv)
        else:
            a = l + "self_attn."
            _linear(out, config, a + "q_proj", 2 * H * D, d)
            _linear(out, config, a + "k_proj", Hkv * D, d)
            _linear(out, config, a + "v_proj", Hkv * D, d)
            _linear(out, config, a + "o_proj", d, H * D)
            _vec(out, a + "q_norm.weight", D)
            _vec(out, a + "k_norm.weight", D)
        _linear(out, config, l + "mlp.gate_proj", f, d)
        _linear(out, config, l + "mlp.up_proj", f, d)
        _linear(out, config, l + "mlp.down_proj", d, f)
    _vec(out, p + "norm.weight", d)
    if not c.get("tie_word_embeddings", config.get("tie_word_embeddings", False)):
        _linear(out, config, "language_model.lm_head", c["vocab_size"], d)
    return out


def qwen3_vl(config, quantized_vision=False):
    """The Qwen 3 decoder under language_model. and the vision tower under
    vision_tower.; the tower's linear layers are stored in float (bf16) unless
    quantized_vision (the config cannot tell: MLX conversions usually leave the
    tower unquantized); its patch kernel [out, T, P, P, C] and position table
    are always float."""
    c = config.get("text_config") or config
    v = config["vision_config"]
    out = []
    d, f, n = c["hidden_size"], c["intermediate_size"], c["num_hidden_layers"]
    H, Hkv = c["num_attention_heads"], c["num_key_value_heads"]
    D = c.get("head_dim") or d // H
    p = "language_model.model."
    _linear(out, config, p + "embed_tokens", c["vocab_size"], d)
    for i in range(n):
        l = "%slayers.%d." % (p, i)
        _vec(out, l + "input_layernorm.weight", d)
        _vec(out, l + "post_attention_layernorm.weight", d)
        a = l + "self_attn."
        _linear(out, config, a + "q_proj", H * D, d)
        _linear(out, config, a + "k_proj", Hkv * D, d)
        _linear(out, config, a + "v_proj", Hkv * D, d)
        _linear(out, config, a + "o_proj", d, H * D)
        _vec(out, a + "q_norm.weight", D)
        _vec(out, a + "k_norm.weight", D)
        _linear(out, config, l + "mlp.gate_proj", f, d)
        _linear(out, config, l + "mlp.up_proj", f, d)
        _linear(out, config, l + "mlp.down_proj", d, f)
    _vec(out, p + "norm.weight", d)
    if not c.get("tie_word_embeddings", config.get("tie_word_embeddings", False)):
        _linear(out, config, "language_model.lm_head", c["vocab_size"], d)

    vh, vi, M = v["hidden_size"], v["intermediate_size"], v["spatial_merge_size"]
    wide, vo = vh * M * M, v["out_hidden_size"]
    t = "vision_tower."

    def vlinear(module, rows, cols):
        if quantized_vision:
            _linear(out, config, module, rows, cols)
        else:
            out.append((module + ".weight", "BF16", [rows, cols]))
        _vec(out, module + ".bias", rows)

    out.append((t + "patch_embed.proj.weight", "BF16",
                [vh, v["temporal_patch_size"], v["patch_size"], v["patch_size"], v.get("in_channels", 3)]))
    _vec(out, t + "patch_embed.proj.bias", vh)
    out.append((t + "pos_embed.weight", "BF16", [v["num_position_embeddings"], vh]))
    for i in range(v["depth"]):
        b = "%sblocks.%d." % (t, i)
        for norm in ("norm1", "norm2"):
            _vec(out, b + norm + ".weight", vh)
            _vec(out, b + norm + ".bias", vh)
        vlinear(b + "attn.qkv", 3 * vh, vh)
        vlinear(b + "attn.proj", vh, vh)
        vlinear(b + "mlp.linear_fc1", vi, vh)
        vlinear(b + "mlp.linear_fc2", vh, vi)
    mergers = [(t + "merger.", vh)] + [("%sdeepstack_merger_list.%d." % (t, j), wide)
                                       for j in range(len(v.get("deepstack_visual_indexes") or []))]
    for m, norm in mergers:
        _vec(out, m + "norm.weight", norm)
        _vec(out, m + "norm.bias", norm)
        vlinear(m + "linear_fc1", wide, wide)
        vlinear(m + "linear_fc2", vo, wide)
    return out


def smolvlm(config):
    """The Llama decoder under language_model., the SigLIP tower under
    vision_model. and the connector's projection. Without a "quantization"
    entry every tensor is float16 (the MLX conversion's default dtype); with
    one, the decoder's linear layers and embedding are quantized as usual and
    the tower stays float16."""
    c = config.get("text_config") or config
    v = config["vision_config"]
    out = []
    d, f, n = c["hidden_size"], c["intermediate_size"], c["num_hidden_layers"]
    H = c["num_attention_heads"]
    Hkv = c.get("num_key_value_heads", H)
    D = c.get("head_dim") or d // H

    def lm_linear(module, rows, cols):
        if _quant(config, module) is None:
            out.append((module + ".weight", "F16", [rows, cols]))
        else:
            _linear(out, config, module, rows, cols)

    p = "language_model."
    lm_linear(p + "embed_tokens", c["vocab_size"], d)
    for i in range(n):
        l = "%slayers.%d." % (p, i)
        _vec(out, l + "input_layernorm.weight", d, "F16")
        _vec(out, l + "post_attention_layernorm.weight", d, "F16")
        a = l + "self_attn."
        lm_linear(a + "q_proj", H * D, d)
        lm_linear(a + "k_proj", Hkv * D, d)
        lm_linear(a + "v_proj", Hkv * D, d)
        lm_linear(a + "o_proj", d, H * D)
        lm_linear(l + "mlp.gate_proj", f, d)
        lm_linear(l + "mlp.up_proj", f, d)
        lm_linear(l + "mlp.down_proj", d, f)
    _vec(out, p + "norm.weight", d, "F16")
    if not c.get("tie_word_embeddings", config.get("tie_word_embeddings", False)):
        lm_linear(p + "lm_head", c["vocab_size"], d)

    vh, vi, P = v["hidden_size"], v["intermediate_size"], v["patch_size"]
    side = v["image_size"] // P
    s = config.get("scale_factor", 2)
    t = "vision_model."
    out.append((t + "embeddings.patch_embedding.weight", "F16", [vh, P, P, v.get("num_channels", 3)]))
    _vec(out, t + "embeddings.patch_embedding.bias", vh, "F16")
    out.append((t + "embeddings.position_embedding.weight", "F16", [side * side, vh]))
    for i in range(v["num_hidden_layers"]):
        b = "%sencoder.layers.%d." % (t, i)
        for name, rows, cols in (("self_attn.q_proj", vh, vh), ("self_attn.k_proj", vh, vh),
                                 ("self_attn.v_proj", vh, vh), ("self_attn.out_proj", vh, vh),
                                 ("mlp.fc1", vi, vh), ("mlp.fc2", vh, vi)):
            out.append((b + name + ".weight", "F16", [rows, cols]))
            _vec(out, b + name + ".bias", rows, "F16")
        for norm in ("layer_norm1", "layer_norm2"):
            _vec(out, b + norm + ".weight", vh, "F16")
            _vec(out, b + norm + ".bias", vh, "F16")
    _vec(out, t + "post_layernorm.weight", vh, "F16")
    _vec(out, t + "post_layernorm.bias", vh, "F16")
    out.append(("connector.modality_projection.proj.weight", "F16", [d, vh * s * s]))
    return out


def qwen2_5_vl(config, quantized_vision=False):
    """The Qwen 2 decoder under language_model. (q/k/v biases, no q/k norms)
    and the Qwen 2.5 vision tower under vision_tower.: RMSNorm weights only,
    a gated feed-forward with biases, a merger of ln_q and mlp.0 / mlp.2, a
    patch kernel [out, T, P, P, C] without bias. The published 4-bit
    conversion keeps the whole tower in float16, unquantized; with
    quantized_vision every tower linear layer whose input width is a whole
    number of groups is quantized and the others stay float16 (the tower's
    down_proj, 3420 wide), as the conversion's predicate does when the tower
    is not skipped."""
    c = config.get("text_config") or config
    v = config["vision_config"]
    out = []
    d, f, n = c["hidden_size"], c["intermediate_size"], c["num_hidden_layers"]
    H = c["num_attention_heads"]
    Hkv = c.get("num_key_value_heads", H)
    D = c.get("head_dim") or d // H
    p = "language_model.model."
    _linear(out, config, p + "embed_tokens", c["vocab_size"], d)
    for i in range(n):
        l = "%slayers.%d." % (p, i)
        _vec(out, l + "input_layernorm.weight", d)
        _vec(out, l + "post_attention_layernorm.weight", d)
        a = l + "self_attn."
        for name, rows in (("q_proj", H * D), ("k_proj", Hkv * D), ("v_proj", Hkv * D)):
            _linear(out, config, a + name, rows, d)
            _vec(out, a + name + ".bias", rows)
        _linear(out, config, a + "o_proj", d, H * D)
        _linear(out, config, l + "mlp.gate_proj", f, d)
        _linear(out, config, l + "mlp.up_proj", f, d)
        _linear(out, config, l + "mlp.down_proj", d, f)
    _vec(out, p + "norm.weight", d)
    if not c.get("tie_word_embeddings", config.get("tie_word_embeddings", False)):
        _linear(out, config, "language_model.lm_head", c["vocab_size"], d)

    vh, vi, M = v["hidden_size"], v["intermediate_size"], v["spatial_merge_size"]
    wide, vo = vh * M * M, v["out_hidden_size"]
    group = (config.get("quantization") or {}).get("group_size") or 64
    t = "vision_tower."

    def vlinear(module, rows, cols):
        if quantized_vision and cols % group == 0:
            _linear(out, config, module, rows, cols)
        else:
            out.append((module + ".weight", "F16", [rows, cols]))
        _vec(out, module + ".bias", rows, "F16")

    out.append((t + "patch_embed.proj.weight", "F16",
                [vh, v["temporal_patch_size"], v["patch_size"], v["patch_size"], v.get("in_channels", 3)]))
    for i in range(v["depth"]):
        b = "%sblocks.%d." % (t, i)
        _vec(out, b + "norm1.weight", vh, "F16")
        _vec(out, b + "norm2.weight", vh, "F16")
        vlinear(b + "attn.qkv", 3 * vh, vh)
        vlinear(b + "attn.proj", vh, vh)
        vlinear(b + "mlp.gate_proj", vi, vh)
        vlinear(b + "mlp.up_proj", vi, vh)
        vlinear(b + "mlp.down_proj", vh, vi)
    _vec(out, t + "merger.ln_q.weight", vh, "F16")
    vlinear(t + "merger.mlp.0", wide, wide)
    vlinear(t + "merger.mlp.2", vo, wide)
    return out


LAYOUTS = {"smollm3": smollm3, "gemma3_text": gemma3_text, "lfm2": lfm2, "qwen3_5": qwen3_5, "qwen3_vl": qwen3_vl,
           "smolvlm": smolvlm}
LAYOUTS["qwen2_5_vl"] = qwen2_5_vl


def lfm2_vl(config, quantized_vision=False):
    """The LFM2 decoder under language_model. and the SigLIP 2 tower and
    projector under vision_tower. / multi_modal_projector.; their linear layers
    are stored in float (bf16) unless quantized_vision (as for qwen3_vl), the
    position table always in float."""
    text = dict(config.get("text_config") or config)
    # Per-module entries name the decoder's modules under language_model.
    quant = config.get("quantization") or {}
    text["quantization"] = {k[len("language_model."):] if k.startswith("language_model.") else k: q
                            for k, q in quant.items()}
    out = [(("language_model." + n) if n.startswith("model.") else n, d, s) for n, d, s in lfm2(text)]
    if not text.get("tie_word_embeddings", text.get("tie_embedding", True)):
        _linear(out, config, "language_model.lm_head", text["vocab_size"], text["hidden_size"])
    v = config["vision_config"]
    vh, vi, n = v["hidden_size"], v["intermediate_size"], v["num_hidden_layers"]
    layer = config.get("vision_feature_layer", -1)
    if layer != -1:
        n = min(layer + 1, n) if layer >= 0 else n + layer + 1
    P, f = v.get("patch_size", 16), config.get("downsample_factor", 2)
    wide = vh * f * f

    def vlinear(module, rows, cols):
        if quantized_vision:
            _linear(out, config, module, rows, cols)
        else:
            out.append((module + ".weight", "BF16", [rows, cols]))
        _vec(out, module + ".bias", rows)

    def norm(name, size):
        _vec(out, name + ".weight", size)
        _vec(out, name + ".bias", size)

    t = "vision_tower."
    vlinear(t + "embeddings.patch_embedding", vh, v.get("num_channels", 3) * P * P)
    out.append((t + "embeddings.position_embedding.weight", "BF16", [v.get("num_patches", 256), vh]))
    for i in range(n):
        b = "%sencoder.layers.%d." % (t, i)
        norm(b + "layer_norm1", vh)
        norm(b + "layer_norm2", vh)
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            vlinear(b + "self_attn." + proj, vh, vh)
        vlinear(b + "mlp.fc1", vi, vh)
        vlinear(b + "mlp.fc2", vh, vi)
    norm(t + "post_layernorm", vh)
    m = "multi_modal_projector."
    if config.get("projector_use_layernorm", True):
        norm(m + "layer_norm", wide)
    vlinear(m + "linear_1", config["projector_hidden_size"], wide)
    vlinear(m + "linear_2", text["hidden_size"], config["projector_hidden_size"])
    return out


LAYOUTS["lfm2_vl"] = lfm2_vl


def layout(config, **options):
    # Hyphens in model_type read as underscores, as the engine reads them.
    return sorted(LAYOUTS[config["model_type"].replace("-", "_")](config, **options))


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)
    for name, dtype, shape in layout(cfg):
        print(name, dtype, ",".join(str(s) for s in shape))
