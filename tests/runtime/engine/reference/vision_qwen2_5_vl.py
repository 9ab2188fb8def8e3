"""The independent reference of the vision-language architecture qwen2_5_vl,
written from the architecture's description, in float64 and without caches,
and its tiny random checkpoints.

Image input: as qwen3_vl's (vision.pixel_values): rescale, normalize by the
preprocessor's mean and std, repeat along time, cut into patches in merge-block
order, one patch flattened as (channel, time, row, column).

Vision tower (vision_config): the patch embedding is a 3D convolution whose
kernel equals its stride, without bias. The tower works on its rows in window
order: the merged grid (t, h/M, w/M) is padded at the bottom and right to whole
windows of window_size / M / patch_size tokens a side, the windows are taken
row by row and, inside each, the real (unpadded) tokens row by row; each
token brings its M^2 patches. Each block: x += proj(attention(RMSNorm1(x))),
x += down(silu(gate(y)) * up(y)) with y = RMSNorm2(x), all linear layers with
biases, RMSNorm eps 1e-6. The blocks listed in fullatt_block_indexes attend
over the whole frame; the others only within their window. q and k are rotated
with 2D positions as in qwen3_vl (first D/4 frequencies with the patch's row,
next D/4 with its column, theta 10000, split halves). The merger RMSNorms each
patch (ln_q), joins the M^2 patches of a token and applies mlp.0, exact GELU,
mlp.2; its rows are put back in grid order.

Language model (top-level fields, or text_config): Qwen 2 (RMSNorm pre-norm,
q/k/v projections with biases and no q/k norms, grouped-query attention,
SwiGLU). Image features replace the embeddings at the image tokens. Rotary
positions are 3D as in qwen3_vl, but frequency i of the D/2 goes to time for
i < mrope_section[0], to rows for the next mrope_section[1], to columns for the
rest (contiguous sections).
"""

import json
import math
import os

import numpy as np
import torch

from ops import attention, linear, rms_norm, silu
from vision import _merge_order, _rotate, gelu_erf, pixel_values, positions

VARIANTS = {"qwen2_5_vl": False, "qwen2_5_vl (quantized tower)": True}
SEED = 17
IMAGE_TOKEN = 300


def config():
    vision = {
        "model_type": "qwen2_5_vl",
        "depth": 3,
        "hidden_size": 32,
        "intermediate_size": 76,
        "num_heads": 2,
        "out_hidden_size": 96,
        "patch_size": 4,
        "spatial_patch_size": 4,
        "temporal_patch_size": 2,
        "spatial_merge_size": 2,
        "in_chans": 3,
        "hidden_act": "silu",
        "window_size": 16,
        "fullatt_block_indexes": [1],
        "tokens_per_second": 2,
    }
    return {
        "architectures": ["Qwen2_5_VLForConditionalGeneration"],
        "model_type": "qwen2_5_vl",
        "hidden_size": 96,
        "intermediate_size": 160,
        "num_hidden_layers": 3,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "rms_norm_eps": 1e-6,
        "rope_theta": 1000000.0,
        "rope_scaling": {"type": "mrope", "mrope_section": [2, 5, 5]},
        "max_position_embeddings": 128000,
        "sliding_window": 32768,
        "use_sliding_window": False,
        "tie_word_embeddings": False,
        "vocab_size": 320,
        "eos_token_id": 2,
        "image_token_id": IMAGE_TOKEN,
        "vision_start_token_id": 301,
        "vision_end_token_id": 302,
        "vision_config": vision,
    }


def _weights(b, top, quantized_vision, group_size):
    d, f = top["hidden_size"], top["intermediate_size"]
    H, Hkv = top["num_attention_heads"], top["num_key_value_heads"]
    D = d // H
    p = "language_model.model."
    b.quantized(p + "embed_tokens", top["vocab_size"], d, spread=20.0)
    for i in range(top["num_hidden_layers"]):
        l = "%slayers.%d." % (p, i)
        b.norm(l + "input_layernorm.weight", d)
        b.norm(l + "post_attention_layernorm.weight", d)
        a = l + "self_attn."
        for name, rows, spread in (("q_proj", H * D, 2.0), ("k_proj", Hkv * D, 2.0), ("v_proj", Hkv * D, 1.0)):
            b.quantized(a + name, rows, d, spread=spread)
            b.bf16(a + name + ".bias", b.rng.normal(0.0, 0.3, size=rows))
        b.quantized(a + "o_proj", d, H * D)
        b.quantized(l + "mlp.gate_proj", f, d)
        b.quantized(l + "mlp.up_proj", f, d)
        b.quantized(l + "mlp.down_proj", d, f)
    b.norm(p + "norm.weight", d)
    b.quantized("language_model.lm_head", top["vocab_size"], d, spread=6.0)

    v = top["vision_config"]
    vh, vi, M = v["hidden_size"], v["intermediate_size"], v["spatial_merge_size"]
    wide = vh * M * M
    t = "vision_tower."

    # The tower is float16, as the published conversion keeps it.
    def linear_(module, rows, cols, spread=1.0):
        # As the conversion does: a layer whose input width is not a whole
        # number of groups stays in float.
        if quantized_vision and cols % group_size == 0:
            b.quantized(module, rows, cols, spread=spread)
        else:
            b.f16(module + ".weight", b.rng.normal(0.0, spread / np.sqrt(cols), size=(rows, cols)))
        b.f16(module + ".bias", b.rng.normal(0.0, 0.05, size=rows))

    def norm(name, size):
        b.f16(name, 1.0 + b.rng.normal(0.0, 0.15, size=size))

    P, T = v["patch_size"], v["temporal_patch_size"]
    b.f16(t + "patch_embed.proj.weight", b.rng.normal(0.0, 1.0 / np.sqrt(3 * T * P * P), size=(vh, T, P, P, 3)))
    for i in range(v["depth"]):
        blk = "%sblocks.%d." % (t, i)
        norm(blk + "norm1.weight", vh)
        norm(blk + "norm2.weight", vh)
        linear_(blk + "attn.qkv", 3 * vh, vh, spread=2.0)
        linear_(blk + "attn.proj", vh, vh)
        linear_(blk + "mlp.gate_proj", vi, vh)
        linear_(blk + "mlp.up_proj", vi, vh)
        linear_(blk + "mlp.down_proj", vh, vi)
    norm(t + "merger.ln_q.weight", vh)
    linear_(t + "merger.mlp.0", wide, wide)
    linear_(t + "merger.mlp.2", d, wide, spread=3.0)


def write(folder, quantized_vision, seed=None):
    """Writes the tiny qwen2_5_vl model (config, weights, preprocessor
    settings) into `folder` and returns its config."""
    import tiny
    from layout import layout
    from tensors import write_safetensors

    top = config()
    b = tiny._Builder(SEED if seed is None else seed)
    _weights(b, top, quantized_vision, tiny.GROUP_SIZE)
    quant = {"group_size": tiny.GROUP_SIZE, "bits": tiny.BITS}
    quant.update(b.overrides)
    top["quantization"] = quant
    stored = sorted((n, t.dtype, t.shape) for n, t in b.tensors.items())
    if stored != layout(top, quantized_vision=quantized_vision):
        raise AssertionError("the tiny qwen2_5_vl model's tensors differ from its layout")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(top, f, indent=2)
    v = top["vision_config"]
    with open(os.path.join(folder, "preprocessor_config.json"), "w", encoding="utf-8") as f:
        json.dump({"patch_size": v["patch_size"], "temporal_patch_size": v["temporal_patch_size"],
                   "merge_size": v["spatial_merge_size"], "min_pixels": 64, "max_pixels": 1 << 20,
                   "image_mean": [0.48145466, 0.4578275, 0.40821073],
                   "image_std": [0.26862954, 0.26130258, 0.27577711], "rescale_factor": 1 / 255}, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), b.tensors, {"format": "mlx"})
    return top


def window_index(grid_t, tokens_h, tokens_w, window):
    """(token order, window lengths in tokens): the merged grid padded to
    whole windows, windows row by row, the real tokens of each row by row;
    empty windows dropped."""
    pad_h = (-tokens_h) % window
    pad_w = (-tokens_w) % window
    index = torch.arange(grid_t * tokens_h * tokens_w).reshape(grid_t, tokens_h, tokens_w)
    padded = torch.nn.functional.pad(index, (0, pad_w, 0, pad_h), value=-1)
    nh, nw = (tokens_h + pad_h) // window, (tokens_w + pad_w) // window
    padded = padded.reshape(grid_t, nh, window, nw, window).permute(0, 1, 3, 2, 4).reshape(-1, window * window)
    order, lengths = [], []
    for w in padded:
        real = w[w >= 0]
        if len(real):
            order.append(real)
            lengths.append(len(real))
    return torch.cat(order), lengths


def vision_tower(ckpt, pixels, grid):
    v = ckpt.config["vision_config"]
    C, T, P, M = 3, v["temporal_patch_size"], v["patch_size"], v["spatial_merge_size"]
    hidden, heads = v["hidden_size"], v["num_heads"]
    D = hidden // heads
    p = "vision_tower."
    kernel = ckpt.get(p + "patch_embed.proj.weight").permute(0, 4, 1, 2, 3).reshape(hidden, C * T * P * P)
    x = linear(pixels, kernel)
    gt, gh, gw = grid
    rows, cols = _merge_order(gh, gw, M)
    quarter = D // 4
    inv = 10000.0 ** (-torch.arange(quarter, dtype=torch.float64) * 2.0 / (D // 2))
    angles = torch.cat([rows[:, None].double() * inv, cols[:, None].double() * inv], dim=-1).repeat(gt, 1)

    unit = M * M
    order, lengths = window_index(gt, gh // M, gw // M, v["window_size"] // M // P)
    N = x.shape[0]
    x = x.reshape(-1, unit, hidden)[order].reshape(N, hidden)
    angles = angles.reshape(-1, unit, D // 2)[order].reshape(N, D // 2)
    window_of = torch.repeat_interleave(torch.arange(len(lengths)), torch.tensor(lengths) * unit)
    frame_of = torch.div(order, (gh // M) * (gw // M), rounding_mode="floor").repeat_interleave(unit)
    full = set(v.get("fullatt_block_indexes") or [])

    for i in range(v["depth"]):
        b = "%sblocks.%d." % (p, i)
        y = rms_norm(x, ckpt.get(b + "norm1.weight"), 1e-6)
        qkv = (linear(y, ckpt.get(b + "attn.qkv.weight")) + ckpt.get(b + "attn.qkv.bias")).reshape(N, 3, heads, D)
        q, k, vv = _rotate(qkv[:, 0], angles), _rotate(qkv[:, 1], angles), qkv[:, 2]
        group = frame_of if i in full else window_of
        scores = torch.einsum("thd,shd->hts", q, k) / math.sqrt(D)
        scores = scores.masked_fill(group[:, None] != group[None, :], float("-inf"))
        a = torch.einsum("hts,shd->thd", torch.softmax(scores, dim=-1), vv).reshape(N, hidden)
        x = x + linear(a, ckpt.get(b + "attn.proj.weight")) + ckpt.get(b + "attn.proj.bias")
        y = rms_norm(x, ckpt.get(b + "norm2.weight"), 1e-6)
        gate = linear(y, ckpt.get(b + "mlp.gate_proj.weight")) + ckpt.get(b + "mlp.gate_proj.bias")
        up = linear(y, ckpt.get(b + "mlp.up_proj.weight")) + ckpt.get(b + "mlp.up_proj.bias")
        x = x + linear(silu(gate) * up, ckpt.get(b + "mlp.down_proj.weight")) + ckpt.get(b + "mlp.down_proj.bias")

    m = p + "merger."
    y = rms_norm(x, ckpt.get(m + "ln_q.weight"), 1e-6).reshape(-1, hidden * unit)
    y = gelu_erf(linear(y, ckpt.get(m + "mlp.0.weight")) + ckpt.get(m + "mlp.0.bias"))
    y = linear(y, ckpt.get(m + "mlp.2.weight")) + ckpt.get(m + "mlp.2.bias")
    return y[torch.argsort(order)]


def forward(ckpt, tokens, features, merged_grid):
    c = ckpt.text_config()
    n, H = c["num_hidden_layers"], c["num_attention_heads"]
    Hkv = c.get("num_key_value_heads", H)
    D = c["hidden_size"] // H
    eps = c.get("rms_norm_eps", 1e-6)
    theta = c.get("rope_theta", 1000000.0)
    section = c["rope_scaling"]["mrope_section"]
    T = len(tokens)
    pos = positions(ckpt, tokens, merged_grid)
    axis = [0] * section[0] + [1] * section[1] + [2] * section[2]
    inv = theta ** (-torch.arange(D // 2, dtype=torch.float64) * 2.0 / D)
    angles = pos[:, axis] * inv[None, :]

    p = "language_model.model."
    h = ckpt.get(p + "embed_tokens.weight")[torch.tensor(tokens, dtype=torch.long)].clone()
    rows = [i for i, t in enumerate(tokens) if t == ckpt.config["image_token_id"]][: features.shape[0]]
    h[rows] = features[: len(rows)]
    for i in range(n):
        l = "%slayers.%d.self_attn." % (p, i)
        x = rms_norm(h, ckpt.get("%slayers.%d.input_layernorm.weight" % (p, i)), eps)
        q = (linear(x, ckpt.get(l + "q_proj.weight")) + ckpt.get(l + "q_proj.bias")).view(T, H, D)
        k = (linear(x, ckpt.get(l + "k_proj.weight")) + ckpt.get(l + "k_proj.bias")).view(T, Hkv, D)
        v = (linear(x, ckpt.get(l + "v_proj.weight")) + ckpt.get(l + "v_proj.bias")).view(T, Hkv, D)
        a = attention(_rotate(q, angles), _rotate(k, angles), v, D ** -0.5).reshape(T, H * D)
        h = h + linear(a, ckpt.get(l + "o_proj.weight"))
        m = "%slayers.%d." % (p, i)
        x = rms_norm(h, ckpt.get(m + "post_attention_layernorm.weight"), eps)
        gate = linear(x, ckpt.get(m + "mlp.gate_proj.weight"))
        h = h + linear(silu(gate) * linear(x, ckpt.get(m + "mlp.up_proj.weight")), ckpt.get(m + "mlp.down_proj.weight"))
    h = rms_norm(h, ckpt.get(p + "norm.weight"), eps)
    head = "language_model.lm_head.weight"
    return linear(h, ckpt.get(head if ckpt.has(head) else p + "embed_tokens.weight"))


def run(ckpt, prompt, image, count):
    """Pixel values, features, the prompt's logits and `count` greedy steps
    (the whole sequence recomputed at each)."""
    pixels, grid = pixel_values(ckpt.folder, image)
    features = vision_tower(ckpt, pixels, grid)
    M = ckpt.config["vision_config"]["spatial_merge_size"]
    merged = (grid[0], grid[1] // M, grid[2] // M)
    tokens = list(prompt)
    logits = forward(ckpt, tokens, features, merged)
    prompt_logits, steps = logits, []
    for _ in range(count):
        last = logits[-1]
        top = torch.topk(last, 2)
        steps.append({"token": int(top.indices[0]), "margin": float(top.values[0] - top.values[1]), "logits": last})
        tokens.append(int(top.indices[0]))
        logits = forward(ckpt, tokens, features, merged)
    return {"pixels": pixels, "features": features, "deep": [], "prompt_logits": prompt_logits, "steps": steps}
